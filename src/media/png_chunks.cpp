// The walk of a PNG's chunks against the size of the data that holds them.
#include "media/png_chunks.h"

#include <cstring>

#include <zlib.h>

namespace {

// A chunk type is four ASCII letters.
bool IsChunkType(const uint8_t* type) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = type[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

void Name(const uint8_t* type, char out[5]) {
    for (int i = 0; i < 4; ++i) out[i] = type[i] >= 0x20 && type[i] < 0x7f ? static_cast<char>(type[i]) : '?';
    out[4] = '\0';
}

// True when the chunk whose length field lies at `at` has the checksum its
// length puts after its data.
bool ChecksumMatches(const void* source, PngBytesAt read, uint64_t at, uint64_t length) {
    uint8_t buffer[65536];
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t done = 0, total = 4 + length; done < total;) {
        const uint64_t n = total - done < sizeof buffer ? total - done : sizeof buffer;
        if (!read(source, at + 4 + done, buffer, n)) return false;
        crc = crc32(crc, buffer, static_cast<uInt>(n));
        done += n;
    }
    uint8_t stored[4];
    if (!read(source, at + 8 + length, stored, 4)) return false;
    return crc == (uLong{stored[0]} << 24 | uLong{stored[1]} << 16 | uLong{stored[2]} << 8 | stored[3]);
}

}  // namespace

bool PngChunksInside(const void* source, PngBytesAt read, uint64_t size, PngChunkOverrun* overrun) {
    uint64_t at = 8, previous_length = 0;
    uint8_t head[8];
    overrun->previous[0] = '\0';
    overrun->previous_at = 0;
    while (size >= 8 && at <= size - 8 && read(source, at, head, 8)) {
        const uint64_t length = uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 | uint64_t{head[2]} << 8 | head[3];
        const uint64_t left = size - at - 8;  // after the length and the type
        Name(head + 4, overrun->type);
        overrun->at = at;
        overrun->length = length;
        const bool fits = length <= left && left - length >= 4;
        if (at == 8) {
            overrun->lost = memcmp(head + 4, "IHDR", 4) != 0;
        } else {
            overrun->lost = !IsChunkType(head + 4) ||
                            (!fits && !ChecksumMatches(source, read, overrun->previous_at, previous_length));
        }
        if (overrun->lost || !fits) return false;
        if (memcmp(head + 4, "IEND", 4) == 0) break;
        memcpy(overrun->previous, overrun->type, sizeof overrun->previous);
        overrun->previous_at = at;
        previous_length = length;
        at += 12 + length;
    }
    return true;
}
