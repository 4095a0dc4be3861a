// The colour-table extraction's row job and workers.
#pragma once

#include <cstdint>

#include "image/kernels/hsv_range.h"

// Job of the table row workers.
struct ColorTableJob {
    CImgBuff* image;
    const ColorRangeTable* table;
    uint32_t fill;
    uint32_t grey;
    int32_t x0, y0, x1, y1;
};
void ImgExtractByTableGray8Rows(void* job, uint64_t first, uint64_t count);  // ColorTableJob
void ImgExtractByTableRgb8Rows(void* job, uint64_t first, uint64_t count);  // ColorTableJob
