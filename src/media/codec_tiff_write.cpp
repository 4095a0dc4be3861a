// TIFF files written by our own code: one uncompressed little-endian page
// per frame, its directory first, then the samples as one strip. A page is
// linked into the chain only once it is complete.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/codec_formats.h"

static_assert(std::endian::native == std::endian::little, "the writer stores native samples as little-endian");

struct CodecTiffWriter {
    FILE* stream;
    uint64_t position;       // where the next page starts
    uint64_t link_position;  // the last page's next-directory field
    bool wrote_page;
};

namespace {

void Put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

void PutEntry(uint8_t*& p, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Put16(p, tag);
    Put16(p + 2, type);
    Put32(p + 4, count);
    Put32(p + 8, 0);
    if (type == 3 && count == 1) {
        Put16(p + 8, static_cast<uint16_t>(value));
    } else {
        Put32(p + 8, value);
    }
    p += 12;
}

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint64_t kDirectoryBytes = 2 + 10 * 12 + 4;

// The directory of a page at `pos` and, for RGB pages, its two value tables.
uint64_t BuildDirectory(uint8_t* out, uint64_t pos, uint64_t width, uint64_t height, uint64_t bpp) {
    const bool rgb = bpp == 3 || bpp == 6 || bpp == 12;
    const uint32_t sample_bits = static_cast<uint32_t>(rgb ? 8 * bpp / 3 : 8 * bpp);
    const uint32_t sample_format = sample_bits == 32 ? 3 : 1;
    const uint32_t tables = static_cast<uint32_t>(pos + kDirectoryBytes);
    const uint32_t data = static_cast<uint32_t>(pos + kDirectoryBytes + (rgb ? 12 : 0));
    uint8_t* p = out;
    Put16(p, 10);
    p += 2;
    PutEntry(p, 256, kLong, 1, static_cast<uint32_t>(width));
    PutEntry(p, 257, kLong, 1, static_cast<uint32_t>(height));
    PutEntry(p, 258, kShort, rgb ? 3 : 1, rgb ? tables : sample_bits);
    PutEntry(p, 259, kShort, 1, 1);
    PutEntry(p, 262, kShort, 1, rgb ? 2 : 1);
    PutEntry(p, 273, kLong, 1, data);
    PutEntry(p, 277, kShort, 1, rgb ? 3 : 1);
    PutEntry(p, 278, kLong, 1, static_cast<uint32_t>(height));
    PutEntry(p, 279, kLong, 1, static_cast<uint32_t>(width * height * bpp));
    PutEntry(p, 339, kShort, rgb ? 3 : 1, rgb ? tables + 6 : sample_format);
    Put32(p, 0);  // next directory
    p += 4;
    if (rgb) {
        for (int i = 0; i < 3; ++i, p += 2) Put16(p, static_cast<uint16_t>(sample_bits));
        for (int i = 0; i < 3; ++i, p += 2) Put16(p, static_cast<uint16_t>(sample_format));
    }
    return static_cast<uint64_t>(p - out);
}

// 32-bit samples go out as floats of value / (2^32 - 1).
bool WriteFloatSamples(FILE* f, const uint8_t* samples, uint64_t count) {
    float chunk[4096];
    while (count > 0) {
        const uint64_t n = count < 4096 ? count : 4096;
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t v;
            memcpy(&v, samples + 4 * i, 4);
            chunk[i] = static_cast<float>(v / 4294967295.0);
        }
        if (fwrite(chunk, 4, n, f) != n) return false;
        samples += 4 * n;
        count -= n;
    }
    return true;
}

bool WritePage(CodecTiffWriter* w, const codec_file_info& info, const uint8_t* pixels) {
    const uint64_t bpp = info.bytes_per_pixel;
    if (!codec_valid_bytes_per_pixel(bpp)) return false;
    const uint64_t limit = 0xFFFFFFFFu;
    uint64_t data_bytes;
    if (info.width > limit || info.height > limit || __builtin_mul_overflow(info.width, info.height, &data_bytes) ||
        __builtin_mul_overflow(data_bytes, bpp, &data_bytes) || data_bytes > limit)
        return false;
    uint8_t directory[kDirectoryBytes + 12];
    const uint64_t pos = w->position;
    const uint64_t head = BuildDirectory(directory, pos, info.width, info.height, bpp);
    const uint64_t end = pos + head + data_bytes;
    if (end > limit) return false;
    // Seeking flushes the stream: only after a link was written or a page failed.
    if (ftello(w->stream) != static_cast<off_t>(pos) && fseeko(w->stream, static_cast<off_t>(pos), SEEK_SET) != 0)
        return false;
    if (fwrite(directory, 1, head, w->stream) != head) return false;
    if (bpp == 4 || bpp == 12) {
        if (!WriteFloatSamples(w->stream, pixels, data_bytes / 4)) return false;
    } else if (fwrite(pixels, 1, data_bytes, w->stream) != data_bytes) {
        return false;
    }
    // Only a complete page joins the chain.
    if (w->wrote_page) {
        uint8_t link[4];
        Put32(link, static_cast<uint32_t>(pos));
        if (fseeko(w->stream, static_cast<off_t>(w->link_position), SEEK_SET) != 0 ||
            fwrite(link, 1, 4, w->stream) != 4)
            return false;
    }
    w->link_position = pos + kDirectoryBytes - 4;
    w->position = end;
    w->wrote_page = true;
    return true;
}

}  // namespace

int32_t codec_tiff_create(codec_file* file, const char* path) {
    if (!codec_valid_bytes_per_pixel(file->info.bytes_per_pixel)) return 0;
    CodecTiffWriter* w = static_cast<CodecTiffWriter*>(calloc(1, sizeof(CodecTiffWriter)));
    if (!w) return 0;
    // Writes the path it is given: callers pass the temporary of an
    // AtomicSave, renamed over the target once the file is complete.
    w->stream = fopen(path, "wb");
    static const uint8_t kHeader[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    if (!w->stream || fwrite(kHeader, 1, 8, w->stream) != 8) {
        if (w->stream) fclose(w->stream);
        free(w);
        return 0;
    }
    w->position = 8;
    file->tiff_writer = w;
    return 1;
}

int32_t codec_tiff_write(codec_file* file, uint64_t image, uint64_t count, const void* buffer) {
    CodecTiffWriter* w = file->tiff_writer;
    if (!w || image != 0 || !buffer) return 0;
    const codec_file_info& info = file->info;
    const uint64_t frame_bytes = info.width * info.height * info.bytes_per_pixel;
    const uint8_t* pixels = static_cast<const uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i)
        if (!WritePage(w, info, pixels + i * frame_bytes)) return 0;
    return 1;
}

int32_t codec_tiff_close_writer(codec_file* file) {
    CodecTiffWriter* w = file->tiff_writer;
    if (!w) return 1;
    const int32_t result = fclose(w->stream) == 0 ? 1 : 0;
    free(w);
    file->tiff_writer = nullptr;
    return result;
}
