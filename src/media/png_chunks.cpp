// The walk of a PNG's chunks against the size of the data that holds them.
#include "media/png_chunks.h"

#include <cstring>

bool PngChunksInside(const void* source, PngBytesAt read, uint64_t size, PngChunkOverrun* overrun) {
    uint64_t at = 8;
    uint8_t head[8];
    while (size >= 8 && at <= size - 8 && read(source, at, head)) {
        const uint64_t length = uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 | uint64_t{head[2]} << 8 | head[3];
        const uint64_t left = size - at - 8;  // after the length and the type
        if (length > left || left - length < 4) {
            for (int i = 0; i < 4; ++i) {
                const uint8_t c = head[4 + i];
                overrun->type[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
            }
            overrun->type[4] = '\0';
            overrun->at = at;
            overrun->length = length;
            return false;
        }
        if (memcmp(head + 4, "IEND", 4) == 0) break;
        at += 12 + length;
    }
    return true;
}
