// The thinning's decision table, row job and workers.
#pragma once

#include <atomic>
#include <cstdint>

#include "image/bitmask.h"
#include "image/imgbuff.h"

// 256 entries by neighbour code (TL, T, TR, L, R, BL, B, BR as bits 7 .. 0):
// bit k deletes the centre in sub-pass k under 4-connectivity, bit 4 + k
// under 8-connectivity.
extern const uint8_t g_ImgThinTable[256];

// Job of the thinning row workers; item i is region row y0 + i.
struct ImgThinJob {
    CImgBuff* image;
    BitMask* mask;
    BitMask* candidates;
    int32_t subPass;
    std::atomic<int32_t> changed;  // only ever raised to 1
    int32_t connectivity;
    int32_t x0, y0, x1, y1;
    uint8_t background;
};
void ImgBinaryThinCandidateRows(void* job, uint64_t first, uint64_t count);
void ImgBinaryThinDeleteRows(void* job, uint64_t first, uint64_t count);
