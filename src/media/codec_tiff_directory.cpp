// The TIFF file and its directories: bytes read with pread, the directory
// chain walked inside the file, the tags the reader uses and their values
// scanned through one bounded cursor.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "media/codec_tiff.h"

KV_CODEC_REASON(kTiffChainPastEnd, kCodecOpenDamaged, "tiff.chain_past_end",
                L"画像ディレクトリーの連なりがファイルの終わりを越えています",
                L"The chain of image directories runs past the end of the file");

// Loops because pread may return fewer bytes than asked; a wrapped offset, or one beyond what
// off_t can hold, fails before any call is made.
bool TiffSource::Read(uint64_t offset, uint64_t n, void* out) const {
    uint8_t* to = static_cast<uint8_t*>(out);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t at = offset + done;
        if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) return false;
        const ssize_t k = pread(fd, to + done, n - done, static_cast<off_t>(at));
        // pread returns 0 once the file ends, so a file that shrank since it was opened stops here
        // instead of spinning.
        if (k <= 0) return false;  // the end of a file that shrank, or an error
        done += static_cast<uint64_t>(k);
    }
    return true;
}

// The bytes are copied out, so p may have any alignment; they are swapped only when the file is
// big-endian.
uint16_t TiffSource::Get16(const uint8_t* p) const {
    uint16_t v;
    memcpy(&v, p, 2);
    return big_endian ? __builtin_bswap16(v) : v;
}

uint32_t TiffSource::Get32(const uint8_t* p) const {
    uint32_t v;
    memcpy(&v, p, 4);
    return big_endian ? __builtin_bswap32(v) : v;
}

// A size of 0 makes TiffReadDirectory mark the tag bad and gives a cursor over the entry a length
// of 0, so every read of its values fails.
uint32_t TiffTypeBytes(uint16_t type) {
    switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
        return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
        return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
        return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
        return 8;
    }
    return 0;
}

namespace {

// Caps both the walk and the size of the set that detects loops, so a long chain of small
// directories cannot make the open grow without bound.
constexpr uint32_t kMaxDirectories = 65536;

struct TagSlot {
    uint16_t tag;
    const char* name;
};

// In slot order.
constexpr TagSlot kSlots[TiffDirectory::kSlots] = {
    {256, "ImageWidth (256)"},       {257, "ImageLength (257)"},  {258, "BitsPerSample (258)"},
    {259, "Compression (259)"},      {262, "PhotometricInterpretation (262)"},
    {266, "FillOrder (266)"},        {270, "ImageDescription (270)"},
    {273, "StripOffsets (273)"},     {277, "SamplesPerPixel (277)"},
    {278, "RowsPerStrip (278)"},     {279, "StripByteCounts (279)"},
    {284, "PlanarConfiguration (284)"}, {317, "Predictor (317)"},
    {320, "ColorMap (320)"},         {322, "TileWidth (322)"},    {323, "TileLength (323)"},
    {324, "TileOffsets (324)"},      {339, "SampleFormat (339)"},
};

// A linear search is enough for the 18 slots; a tag the reader does not use gives -1.
int SlotOfTag(uint16_t tag) {
    for (int i = 0; i < TiffDirectory::kSlots; ++i)
        if (kSlots[i].tag == tag) return i;
    return -1;
}

// Offsets of directories seen so far, to stop at a chain that loops. Sized
// for the most directories a file of its size can hold apart.
class OffsetSet {
public:
    explicit OffsetSet(uint64_t file_size) {
        // The smallest directory (a count of 0 plus its link) takes 6 bytes, so size / 6 + 1
        // bounds the distinct offsets. The table is grown to at least twice that, so it stays at
        // most half full: a 96-byte file gives 17, and the mask goes 15, 31, 63, giving 64 slots.
        const uint64_t most = file_size / 6 + 1 < kMaxDirectories ? file_size / 6 + 1 : kMaxDirectories;
        while (mask_ + 1 < 2 * most) mask_ = mask_ * 2 + 1;
    }
    ~OffsetSet() { free(slots_); }
    OffsetSet(const OffsetSet&) = delete;
    OffsetSet& operator=(const OffsetSet&) = delete;
    // False when the offset was there already or memory ran out.
    bool Insert(uint32_t offset) {
        if (!slots_) {
            // Allocated on the first insert; a failed calloc reads as a repeat and ends the walk.
            slots_ = static_cast<uint32_t*>(calloc(mask_ + 1, sizeof(uint32_t)));
            if (!slots_) return false;
        }
        // Multiplicative hashing with linear probing; a zero slot is empty, which works because
        // offset 0 is never inserted.
        uint32_t i = static_cast<uint32_t>((offset * uint64_t{2654435761u}) >> 7) & mask_;
        while (slots_[i] != 0) {
            if (slots_[i] == offset) return false;
            i = (i + 1) & mask_;
        }
        slots_[i] = offset;  // never 0: offset 0 ends the chain
        return true;
    }

private:
    uint32_t mask_ = 15;
    uint32_t* slots_ = nullptr;
};

}  // namespace

// A slot out of range gives an empty name and tag 0 instead of reading past the table.
const char* TiffTagName(int slot) { return slot >= 0 && slot < TiffDirectory::kSlots ? kSlots[slot].name : ""; }

uint16_t TiffSlotTag(int slot) { return slot >= 0 && slot < TiffDirectory::kSlots ? kSlots[slot].tag : 0; }

uint32_t* TiffWalkDirectories(const TiffSource& source, uint32_t* count, bool* cut) {
    *count = 0;
    *cut = false;
    uint32_t capacity = 16;
    uint32_t* offsets = static_cast<uint32_t*>(malloc(capacity * sizeof(uint32_t)));
    if (!offsets) {
        codec_refuse(kCodecReasonNoMemory);
        return nullptr;
    }
    OffsetSet seen(source.size);
    uint8_t field[4];
    // The first directory's offset sits at bytes 4 to 7 of the header; a header that cannot be
    // read gives 0, so the chain is empty and not cut.
    uint32_t offset = source.Read(4, 4, field) ? source.Get32(field) : 0;
    while (offset != 0 && *count < kMaxDirectories) {
        uint8_t head[2];
        if (uint64_t{offset} + 2 > source.size || !source.Read(offset, 2, head)) {
            *cut = true;
            break;
        }
        // A repeated offset means the chain loops: the walk stops quietly, with the directories
        // before the repeat and `cut` left false.
        if (!seen.Insert(offset)) break;
        // Entry count, 12-byte entries, then the 4-byte link to the next directory: at offset 8
        // with 10 entries, end is 8 + 2 + 120 + 4 = 134 and the link is read from bytes 130 to
        // 133.
        const uint64_t end = uint64_t{offset} + 2 + uint64_t{source.Get16(head)} * 12 + 4;
        if (end > source.size || !source.Read(end - 4, 4, field)) {
            *cut = true;
            break;
        }
        if (*count == capacity) {
            uint32_t* grown = static_cast<uint32_t*>(realloc(offsets, 2 * capacity * sizeof(uint32_t)));
            // When the array cannot grow, the walk stops and returns the offsets gathered so far.
            if (!grown) break;
            offsets = grown;
            capacity *= 2;
        }
        offsets[(*count)++] = offset;
        offset = source.Get32(field);
    }
    // The reason names the broken directory by its 1-based number, the one after those kept, and
    // the offset that failed.
    if (*cut) TiffRefuseChainPastEnd(source, *count + 1, offset);
    if (*count == 0) {
        free(offsets);
        return nullptr;
    }
    return offsets;
}

void TiffRefuseChainPastEnd(const TiffSource& source, uint32_t number, uint32_t offset) {
    codec_refusef(kTiffChainPastEnd, "directory %u at byte %u, file of %llu bytes", number, offset,
                  static_cast<unsigned long long>(source.size));
}

bool TiffReadDirectory(const TiffSource& source, uint32_t offset, TiffDirectory* d, bool partial) {
    memset(d, 0, sizeof *d);
    d->offset = offset;
    uint8_t head[2];
    if (!source.Read(offset, 2, head)) return false;
    uint32_t entries = source.Get16(head);
    if (partial) {
        // No underflow: the walk checked that offset + 2 lies within the file. For a file of 100
        // bytes and a directory at 50, (100 - 50 - 2) / 12 = 4 whole entries are kept.
        const uint64_t whole = (source.size - offset - 2) / 12;  // the walk found the count inside the file
        if (whole < entries) {
            entries = static_cast<uint32_t>(whole);
            d->cut = true;
        }
    }
    // The entries, a piece at a time.
    uint8_t piece[12 * 64];
    // Entries are read 64 at a time, so the stack buffer stays at 768 bytes however many the count
    // declares.
    for (uint32_t first = 0; first < entries; first += 64) {
        const uint32_t n = entries - first < 64 ? entries - first : 64;
        const uint64_t at = uint64_t{offset} + 2 + 12 * uint64_t{first};
        if (!source.Read(at, 12 * uint64_t{n}, piece)) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = piece + 12 * i;
            const uint16_t tag = source.Get16(e);
            // Every tag counts, not just the ones used, so Decision::Known can infer that a used
            // tag below the highest one read is absent from a cut directory.
            if (tag > d->last_tag) d->last_tag = tag;
            const int slot = SlotOfTag(tag);
            if (slot < 0 || d->present[slot]) continue;  // the first of repeated tags counts
            TiffEntry& entry = d->entry[slot];
            entry.type = source.Get16(e + 2);
            entry.count = source.Get32(e + 4);
            d->present[slot] = true;
            // Computed in 64 bits, since a count near 2^32 times 8 bytes would overflow 32. A
            // total of 0 comes from an unknown type or a count of 0.
            const uint64_t total = uint64_t{TiffTypeBytes(entry.type)} * entry.count;
            if (total == 0) {
                d->bad[slot] = true;
            } else if (total <= 4) {
                // Values of at most four bytes lie in the entry's own last four bytes, so their
                // file offset is computed instead of read.
                entry.values = at + 12 * uint64_t{i} + 8;
            } else {
                entry.values = source.Get32(e + 8);
                // The stored offset has 32 bits and total fits in 36, so the sum cannot wrap in 64
                // bits.
                d->past_end[slot] = entry.values + total > source.size;
                d->bad[slot] = d->past_end[slot];
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The cursor.

TiffCursor::TiffCursor(const TiffSource& source, uint64_t offset, uint64_t length)
    : source_(&source), start_(offset), length_(length) {}

TiffCursor::TiffCursor(const TiffSource& source, const TiffEntry& entry)
    : source_(&source), start_(entry.values), length_(uint64_t{TiffTypeBytes(entry.type)} * entry.count) {}

bool TiffCursor::Seek(uint64_t position) {
    if (position > length_) return false;
    position_ = position;
    return true;
}

// Fetches a window of up to 1024 bytes starting at the position asked for, so scans going forward
// rarely read again. A failed read leaves the window empty, so the next call tries again.
int TiffCursor::At(uint64_t position) {
    if (position >= length_) return -1;
    if (position < piece_at_ || position >= piece_at_ + piece_bytes_) {
        const uint64_t left = length_ - position;
        const uint64_t n = left < sizeof piece_ ? left : sizeof piece_;
        piece_bytes_ = 0;
        if (!source_->Read(start_ + position, n, piece_)) return -1;
        piece_at_ = position;
        piece_bytes_ = n;
    }
    return piece_[position - piece_at_];
}

int TiffCursor::Peek() { return At(position_); }

bool TiffCursor::Integer(uint16_t type, uint32_t* value) {
    const uint32_t size = type == 1 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 0;
    // The first test keeps length_ - position_ from wrapping; a value that does not fit whole
    // before the end is refused with the position left unmoved.
    if (size == 0 || position_ > length_ || length_ - position_ < size) return false;
    uint8_t b[4];
    for (uint32_t i = 0; i < size; ++i) {
        const int c = At(position_ + i);
        if (c < 0) return false;
        b[i] = static_cast<uint8_t>(c);
    }
    position_ += size;
    *value = size == 1 ? b[0] : size == 2 ? source_->Get16(b) : source_->Get32(b);
    return true;
}

// A byte that cannot be read (-1) ends the text as a NUL does, so later Take and Find stop there.
void TiffCursor::EndAtNul() {
    for (uint64_t i = position_; i < length_; ++i) {
        const int c = At(i);
        if (c <= 0) {  // a NUL, or where the file ends
            length_ = i;
            return;
        }
    }
}

// At gives -1 past the end, which never equals a character, so a match cut off by the end fails; a
// failure leaves the position where it was.
bool TiffCursor::Take(const char* text) {
    const uint64_t n = strlen(text);
    for (uint64_t i = 0; i < n; ++i)
        if (At(position_ + i) != static_cast<unsigned char>(text[i])) return false;
    position_ += n;
    return true;
}

// Tries each start in turn; on failure the cursor is left at its end, so AtEnd holds.
bool TiffCursor::Find(const char* text) {
    for (uint64_t at = position_; at < length_; ++at) {
        position_ = at;
        if (Take(text)) return true;
    }
    position_ = length_;
    return false;
}

void TiffCursor::SkipBlanks() {
    while (Peek() == ' ') ++position_;
}

// Stops at the first digit that takes the value above `most`: with most 255, "300" ends with n
// 300, the position past its three digits, and false.
bool TiffCursor::Number(uint64_t most, uint64_t* n) {
    const uint64_t start = position_;
    *n = 0;
    for (int c = Peek(); c >= '0' && c <= '9'; c = Peek()) {
        *n = *n * 10 + static_cast<uint64_t>(c - '0');
        ++position_;
        if (*n > most) return false;
    }
    return position_ > start;
}

// ---------------------------------------------------------------------------
// Values.

bool TiffIsIntegerEntry(const TiffEntry& e) { return e.type == 1 || e.type == 3 || e.type == 4; }

// Each call builds its own cursor and seeks to i times the value size, so value i of a SHORT entry
// lies at byte 2 × i of its values.
bool TiffEntryValue(const TiffSource& source, const TiffEntry& entry, uint32_t i, uint32_t* value) {
    if (!TiffIsIntegerEntry(entry) || i >= entry.count) return false;
    TiffCursor cursor(source, entry);
    return cursor.Seek(uint64_t{i} * TiffTypeBytes(entry.type)) && cursor.Integer(entry.type, value);
}

// An absent tag gives the fallback; a present one that is bad or not BYTE, SHORT or LONG gives
// false.
bool TiffIntegerTag(const TiffSource& source, const TiffDirectory& d, int slot, uint32_t fallback, uint32_t* value) {
    if (!d.present[slot]) {
        *value = fallback;
        return true;
    }
    return !d.bad[slot] && TiffEntryValue(source, d.entry[slot], 0, value);
}
