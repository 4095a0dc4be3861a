// A PNG's list of chunks checked against the bytes that hold it, before
// libpng reads them: libpng allocates a chunk's declared length before it
// reads the chunk, so a length past the end of the file or frame would
// cost that much memory (and time) before the read fails. Every road that
// hands PNG data to libpng walks the list here first.
#pragma once

#include <cstdint>

// Where the walk stopped: the first chunk that runs past the end (its type,
// unprintable bytes as '?', where its length field lies and the length it
// declares), or the place where no chunk begins (`lost`): the bytes there
// hold no chunk type (four letters) or run past the end while the chunk
// before, named in `previous`, does not end where its length says (its
// checksum does not match there), or the data after the signature is no
// header chunk.
struct PngChunkOverrun {
    char type[5];
    uint64_t at;
    uint64_t length;
    bool lost;
    char previous[5];  // "" when `at` is just past the signature
    uint64_t previous_at;
};

// Copies the `count` bytes at `offset` of the PNG data into `out` (the
// walk asks only for bytes inside the data); false where they cannot be
// read.
using PngBytesAt = bool (*)(const void* source, uint64_t offset, uint8_t* out, uint64_t count);

// Walks the chunks of `size` bytes of PNG data from byte 8 (past the
// signature) to IEND; what follows IEND is no part of the picture. False,
// with the place in `overrun`, when a chunk's length, type, data and
// checksum do not fit in what is left, or no chunk begins where one must
// (checksums are read only then, of the chunk before);
// true otherwise, also where the data ends between two chunks (libpng then
// says what is missing).
bool PngChunksInside(const void* source, PngBytesAt read, uint64_t size, PngChunkOverrun* overrun);
