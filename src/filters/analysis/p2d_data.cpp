/*
 * Reads, writes and edits the track file, which is a 16-byte header, then a 24-byte calibration
 * block, then rows times columns point records stored frame-major. Each free function moves one
 * block through a FILE and reports failure by returning 0 and setting g_P2dLastError. CP2dData
 * chains these functions in Load and Save, and Load checks the header's counts against the file
 * size before it allocates anything. A header whose mark differs from kP2dMark has its own fields
 * and the later info and point fields byte-reversed as they are read, while writing uses the
 * native order. Table edits build a new point block filled with (-1, -1), which P2dPointPresent
 * treats as absent.
 */
#include "filters/analysis/p2d_data.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/atomic_save.h"

// Read and write failures set this code; Reset and P2dReadPoints also clear it to 0.
int32_t g_P2dLastError = 0;

namespace {

// Fill value for new records: its coordinates are negative, so P2dPointPresent reports no point.
const P2dPoint kNoPoint = {-1.0, -1.0};

// Reverses the byte order of one value in place by swapping byte i with byte sizeof(T) - 1 - i up
// to the middle; for example, the bytes 44 33 22 11 become 11 22 33 44.
template <typename T>
void Reverse(T* value) {
    unsigned char* b = reinterpret_cast<unsigned char*>(value);
    for (size_t i = 0; i < sizeof(T) / 2; ++i) {
        const unsigned char t = b[i];
        b[i] = b[sizeof(T) - 1 - i];
        b[sizeof(T) - 1 - i] = t;
    }
}

// Bytes of `count` records, or false when they would not fit the allocator.
bool RecordBytes(uint64_t count, size_t* bytes) {
    // Refuses counts whose byte total would overflow size_t, so the multiplication below cannot
    // wrap.
    if (count > SIZE_MAX / sizeof(P2dPoint)) return false;
    *bytes = static_cast<size_t>(count) * sizeof(P2dPoint);
    return true;
}

// Returns a malloc'd block of count records, each set to kNoPoint, or null for a zero count, an
// oversized count or a failed allocation; the block is released with std::free.
P2dPoint* AllocatePoints(uint64_t count) {
    size_t bytes = 0;
    if (count == 0 || !RecordBytes(count, &bytes)) return nullptr;
    P2dPoint* p = static_cast<P2dPoint*>(std::malloc(bytes));
    if (!p) return nullptr;
    for (uint64_t i = 0; i < count; ++i) p[i] = kNoPoint;
    return p;
}

}  // namespace

// NaN, infinities and the (-1, -1) fill all count as absent, while (0, 0) is present.
bool P2dPointPresent(const P2dPoint& point) {
    return std::isfinite(point.x) && std::isfinite(point.y) && point.x >= 0.0 && point.y >= 0.0;
}

std::string P2dUnitText(const P2dInfo& info) {
    size_t n = 0;
    while (n < sizeof(info.unit) && info.unit[n]) ++n;
    return std::string(info.unit, n);
}

void P2dSetUnitText(P2dInfo* info, const char* utf8) {
    if (!info) return;
    // Zeroing first leaves the stored text NUL-terminated and padded whatever length is copied,
    // and a null source leaves an empty unit.
    std::memset(info->unit, 0, sizeof(info->unit));
    if (!utf8) return;
    size_t n = 0;
    while (n < sizeof(info->unit) - 1 && utf8[n]) ++n;
    // When the text goes on, do not end inside a character: step back over
    // continuation bytes to the start of the one that was cut.
    if (utf8[n] && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) {
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    }
    // Example: ten ASCII bytes followed by a three-byte character leave n at 11, on a continuation
    // byte; stepping back stops at the lead byte, so n = 10 and only the ASCII part is copied.
    std::memcpy(info->unit, utf8, n);
}

bool P2dCountsHeld(const P2dHeader& header, uint64_t fileSize) {
    // Checked first so that the subtraction below cannot underflow.
    if (fileSize < sizeof(P2dHeader) + sizeof(P2dInfo)) return false;
    if (header.columns == 0) return header.rows <= kP2dMaxRowsWithoutColumns;
    if (header.rows == 0) return false;
    // The product is taken in 64 bits, so two counts near 2^32 cannot wrap.
    const uint64_t count = static_cast<uint64_t>(header.columns) * header.rows;
    // Dividing the spare bytes by the record size, rather than multiplying the count, avoids
    // overflow; example: 2 columns x 3 rows need 6 records, so the file must be at least 40 + 96 =
    // 136 bytes.
    return (fileSize - sizeof(P2dHeader) - sizeof(P2dInfo)) / sizeof(P2dPoint) >= count;
}

// Checks the magic byte by byte, so the test does not depend on host order, then swaps version,
// columns and rows when the stored mark is foreign.
int32_t P2dReadHeader(FILE* file, P2dHeader* header) {
    if (!header || !file) {
        g_P2dLastError = kP2dBadArgument;
        return 0;
    }
    if (std::fread(header, 1, sizeof(*header), file) != sizeof(*header)) {
        g_P2dLastError = kP2dIo;
        return 0;
    }
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&header->magic);
    if (b[0] != 'P' || b[1] != '2' || b[2] != 'D' || b[3] != 0) {
        g_P2dLastError = kP2dNotTrackFile;
        return 0;
    }
    // The mark is kept as read, so the caller can pass it to P2dReadInfo and P2dReadPoints and
    // have those blocks swapped the same way.
    if (header->mark != kP2dMark) {
        Reverse(&header->version);
        Reverse(&header->columns);
        Reverse(&header->rows);
    }
    // Tested after any swap, so a version 1 file in foreign byte order is accepted; anything above
    // 1 fails with kP2dVersion.
    if (header->version > 1) {
        g_P2dLastError = kP2dVersion;
        return 0;
    }
    return 1;
}

// Writes a copy with the mark and version forced to kP2dMark and 1, so the file always declares
// the writer's byte order.
int32_t P2dWriteHeader(FILE* file, const P2dHeader* header) {
    if (!header || !file) {
        g_P2dLastError = kP2dBadArgument;
        return 0;
    }
    P2dHeader copy = *header;
    copy.mark = kP2dMark;
    copy.version = 1;
    if (std::fwrite(&copy, 1, sizeof(copy), file) != sizeof(copy)) {
        g_P2dLastError = kP2dIo;
        return 0;
    }
    return 1;
}

// mark is the header's mark; when it is foreign, scale and yDirection are byte-reversed, while the
// unit is single bytes and needs no swap.
int32_t P2dReadInfo(FILE* file, P2dInfo* info, uint16_t mark) {
    if (!info || !file) {
        g_P2dLastError = kP2dBadArgument;
        return 0;
    }
    if (std::fread(info, 1, sizeof(*info), file) != sizeof(*info)) {
        g_P2dLastError = kP2dIo;
        return 0;
    }
    if (mark != kP2dMark) {
        Reverse(&info->scale);
        Reverse(&info->yDirection);
    }
    return 1;
}

int32_t P2dWriteInfo(FILE* file, const P2dInfo* info) {
    if (!info || !file) {
        g_P2dLastError = kP2dBadArgument;
        return 0;
    }
    if (std::fwrite(info, 1, sizeof(*info), file) != sizeof(*info)) {
        g_P2dLastError = kP2dIo;
        return 0;
    }
    return 1;
}

int32_t P2dReadPoints(FILE* file, uint64_t count, P2dPoint* points, uint16_t mark) {
    // Cleared on entry, so a successful read leaves 0 behind.
    g_P2dLastError = 0;
    if (!file || !points || count == 0) {
        g_P2dLastError = kP2dBadArgument;
        return 0;
    }
    // In native order all records are read with a single fread.
    if (mark == kP2dMark) {
        size_t bytes = 0;
        if (!RecordBytes(count, &bytes) || std::fread(points, sizeof(P2dPoint), count, file) != count) {
            g_P2dLastError = kP2dIo;
            return 0;
        }
        return 1;
    }
    // In foreign order each record is read and swapped on its own, and each double is reversed
    // separately.
    for (uint64_t i = 0; i < count; ++i) {
        if (std::fread(&points[i], sizeof(P2dPoint), 1, file) != 1) {
            g_P2dLastError = kP2dIo;
            return 0;
        }
        Reverse(&points[i].x);
        Reverse(&points[i].y);
    }
    return 1;
}

// Records are written in native order with no swapping.
int32_t P2dWritePoints(FILE* file, uint64_t count, const P2dPoint* points) {
    if (!file || !points || count == 0) {
        g_P2dLastError = kP2dBadArgument;
        return 0;
    }
    if (std::fwrite(points, sizeof(P2dPoint), count, file) != count) {
        g_P2dLastError = kP2dIo;
        return 0;
    }
    return 1;
}

CP2dData::CP2dData() { Reset(); }

CP2dData::~CP2dData() { Reset(); }

// Nulling the pointer keeps the rule that points is null when the table holds no records.
void CP2dData::FreePoints() {
    std::free(points);
    points = nullptr;
}

// Returns the table to 0 x 0 with the native mark, version 1, scale 1 and yDirection 1, and clears
// both the member error code and the global one.
void CP2dData::Reset() {
    FreePoints();
    header = P2dHeader{};
    header.magic = kP2dMagic;
    header.mark = kP2dMark;
    header.version = 1;
    info = P2dInfo{};
    info.scale = 1.0;
    info.yDirection = 1;
    error = 0;
    g_P2dLastError = 0;
}

// Both counts zero is refused before the old table is discarded; a table with only one count zero
// keeps no block; a failed allocation leaves an empty table with kP2dNoMemory.
int32_t CP2dData::Create(uint32_t columns, uint32_t rows) {
    error = 0;
    if (columns == 0 && rows == 0) {
        error = kP2dBadArgument;
        return 0;
    }
    Reset();
    if (columns && rows) {
        points = AllocatePoints(static_cast<uint64_t>(columns) * rows);
        if (!points) {
            error = kP2dNoMemory;
            return 0;
        }
    }
    header.columns = columns;
    header.rows = rows;
    return 1;
}

// Returns the new column's index, which is the old column count, or -1 with kP2dNoMemory.
int32_t CP2dData::AddColumn() {
    error = 0;
    const uint32_t columns = header.columns, rows = header.rows;
    if (columns == UINT32_MAX) {
        error = kP2dNoMemory;
        return -1;
    }
    // The index is returned as i32: a column beyond that cannot be reported.
    if (columns > static_cast<uint32_t>(INT32_MAX)) {
        error = kP2dNoMemory;
        return -1;
    }
    // With no frames there are no records to move, so only the count grows.
    if (rows == 0) {
        header.columns = columns + 1;
        return static_cast<int32_t>(columns);
    }
    P2dPoint* block = AllocatePoints(static_cast<uint64_t>(columns + 1) * rows);
    if (!block) {
        error = kP2dNoMemory;
        return -1;
    }
    // Each row is copied to the wider stride and its last slot stays as fill; example: with 2
    // columns, row 1 moves from records 2-3 to 3-4 and record 5 stays (-1, -1).
    if (points) {
        for (uint64_t r = 0; r < rows; ++r)
            std::memcpy(block + r * (columns + 1), points + r * columns, columns * sizeof(P2dPoint));
    }
    FreePoints();
    points = block;
    header.columns = columns + 1;
    return static_cast<int32_t>(columns);
}

// Keeps the first min(old, new) frames and fills any added ones; frame-major storage makes the
// kept frames one contiguous prefix, which a single memcpy copies.
int32_t CP2dData::SetRows(uint32_t rows) {
    error = 0;
    const uint32_t oldRows = header.rows, columns = header.columns;
    if (rows == oldRows) return 1;
    if (rows == 0) {
        FreePoints();
        header.rows = 0;
        return 1;
    }
    // Without columns there are no records, so only the count changes.
    if (columns == 0) {
        header.rows = rows;
        return 1;
    }
    P2dPoint* block = AllocatePoints(static_cast<uint64_t>(columns) * rows);
    if (!block) {
        error = kP2dNoMemory;
        return 0;
    }
    const uint64_t keep = oldRows < rows ? oldRows : rows;
    if (points && keep) std::memcpy(block, points, keep * columns * sizeof(P2dPoint));
    FreePoints();
    points = block;
    header.rows = rows;
    return 1;
}

int32_t CP2dData::RemoveColumn(uint32_t index) {
    error = 0;
    const uint32_t columns = header.columns, rows = header.rows;
    if (index >= columns) {
        error = kP2dBadArgument;
        return 1;
    }
    if (rows == 0) {
        header.columns = columns - 1;
        return 1;
    }
    // Removing the only column leaves no records, so the block is freed.
    if (columns == 1) {
        FreePoints();
        header.columns = 0;
        return 1;
    }
    P2dPoint* block = AllocatePoints(static_cast<uint64_t>(columns - 1) * rows);
    if (!block) {
        error = kP2dNoMemory;
        return 1;
    }
    for (uint64_t r = 0; r < rows; ++r) {
        const P2dPoint* from = points + r * columns;
        P2dPoint* to = block + r * (columns - 1);
        std::memcpy(to, from, index * sizeof(P2dPoint));
        // Example: with 4 columns and index 1, each row copies record 0, then records 2-3 to
        // positions 1-2.
        std::memcpy(to + index, from + index + 1, (columns - 1 - index) * sizeof(P2dPoint));
    }
    FreePoints();
    points = block;
    header.columns = columns - 1;
    return 1;
}

int32_t CP2dData::RemoveLeadingColumns(uint32_t count) {
    error = 0;
    const uint32_t columns = header.columns, rows = header.rows;
    const uint32_t removed = std::min(count, columns);
    if (removed == 0) return 1;
    // left is the new row stride; example: 3 columns minus 1 gives left 2, and row 0's records 1-2
    // move to 0-1 over their own source, which is why memmove is used; the block keeps its old
    // size.
    const uint32_t left = columns - removed;
    if (rows == 0 || left == 0) {
        FreePoints();
        header.columns = left;
        return 1;
    }
    // Compacted in place, row after row: each row's kept records move to
    // an address at or below where they were, so nothing is overwritten
    // before it is moved and no memory is needed.
    for (uint64_t r = 0; r < rows; ++r)
        std::memmove(points + r * left, points + r * columns + removed, left * sizeof(P2dPoint));
    header.columns = left;
    return 1;
}

// Frame f, column c is record f x columns + c, computed in 64 bits; example: with 3 columns, frame
// 2, column 1 is record 7.
int32_t CP2dData::GetPoint(uint32_t frame, uint32_t column, P2dPoint* point) {
    error = 0;
    if (!point || !points || frame >= header.rows || column >= header.columns) {
        error = kP2dBadArgument;
        return 0;
    }
    *point = points[static_cast<uint64_t>(frame) * header.columns + column];
    return 1;
}

// Uses the same bounds and index as GetPoint.
int32_t CP2dData::SetPoint(uint32_t frame, uint32_t column, const P2dPoint& point) {
    error = 0;
    if (!points || frame >= header.rows || column >= header.columns) {
        error = kP2dBadArgument;
        return 0;
    }
    points[static_cast<uint64_t>(frame) * header.columns + column] = point;
    return 1;
}

// On any failure the file is closed, the table is reset, and the code is stored in both error and
// g_P2dLastError.
int32_t CP2dData::Load(const char* path) {
    Reset();
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        error = kP2dIo;
        return 0;
    }
    auto fail = [&](uint32_t code) {
        std::fclose(file);
        Reset();
        error = code;
        g_P2dLastError = static_cast<int32_t>(code);
        return 0;
    };
    P2dHeader fileHeader{};
    // The code is passed into fail by value, because Reset inside fail clears g_P2dLastError.
    if (!P2dReadHeader(file, &fileHeader)) return fail(static_cast<uint32_t>(g_P2dLastError));
    const uint64_t count = static_cast<uint64_t>(fileHeader.columns) * fileHeader.rows;
    // The counts are read from the file and cannot be trusted: the file must
    // hold a record for every column of every row before any memory is
    // taken or any target made for them. Frames without columns take no
    // memory here: they load as no target over those frames.
    {
        struct stat st {};
        // The size is taken from the open handle, so it describes the file being read.
        if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return fail(kP2dIo);
        if (!P2dCountsHeld(fileHeader, static_cast<uint64_t>(st.st_size))) return fail(kP2dIo);
    }
    // Create resets the table and allocates the records; a 0 x 0 header fails here with
    // kP2dBadArgument.
    if (!Create(fileHeader.columns, fileHeader.rows)) return fail(error);
    if (!P2dReadInfo(file, &info, fileHeader.mark)) return fail(static_cast<uint32_t>(g_P2dLastError));
    // A count of 0, meaning frames without columns, leaves points null and reads nothing.
    if (count && !P2dReadPoints(file, count, points, fileHeader.mark))
        return fail(static_cast<uint32_t>(g_P2dLastError));
    std::fclose(file);
    // The data in memory is now in native order, so the header carries the native mark and version
    // 1 for a later Save.
    header.mark = kP2dMark;
    header.version = 1;
    return 1;
}

int32_t CP2dData::Save(const char* path) {
    error = 0;
    const uint64_t count = static_cast<uint64_t>(header.columns) * header.rows;
    // A table with no records is refused with kP2dNothingToSave.
    if (count == 0 || !points) {
        error = kP2dNothingToSave;
        return 0;
    }
    if (!path || !*path) {
        error = kP2dIo;
        g_P2dLastError = kP2dIo;
        return 0;
    }
    // Written beside the target and renamed over it only when complete, so
    // a failed save leaves the old file as it was.
    AtomicSave save;
    FILE* file = save.BeginUtf8(path) ? std::fopen(save.TemporaryPathUtf8().c_str(), "wb") : nullptr;
    if (!file) {
        error = kP2dIo;
        g_P2dLastError = kP2dIo;
        return 0;
    }
    bool ok = P2dWriteHeader(file, &header) && P2dWriteInfo(file, &info) && P2dWritePoints(file, count, points);
    // fflush and fclose run even after a failed write, so the handle is always closed, and their
    // failures also fail the save.
    ok = (std::fflush(file) == 0) && ok;
    ok = (std::fclose(file) == 0) && ok;
    if (!ok || !save.Commit()) {
        error = kP2dIo;
        g_P2dLastError = kP2dIo;
        return 0;
    }
    return 1;
}
