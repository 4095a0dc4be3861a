// A PNG's list of chunks checked against the bytes that hold it, before
// libpng reads them: libpng allocates a chunk's declared length before it
// reads the chunk, so a length past the end of the file or frame would
// cost that much memory (and time) before the read fails. Every road that
// hands PNG data to libpng walks the list here first.
#pragma once

#include <cstdint>

// The first chunk that runs past the end: its type (unprintable bytes as
// '?'), where its length field lies and the length it declares.
struct PngChunkOverrun {
    char type[5];
    uint64_t at;
    uint64_t length;
};

// Copies the 8 bytes at `offset` of the PNG data into `out`; false where
// they cannot be read.
using PngBytesAt = bool (*)(const void* source, uint64_t offset, uint8_t* out);

// Walks the chunks of `size` bytes of PNG data from byte 8 (past the
// signature) to IEND. False, with the chunk in `overrun`, when a chunk's
// length, type, data and checksum do not fit in what is left; true
// otherwise, also where the data ends between two chunks (libpng then says
// what is missing).
bool PngChunksInside(const void* source, PngBytesAt read, uint64_t size, PngChunkOverrun* overrun);
