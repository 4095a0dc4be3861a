// The histogram's row job and workers.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"
#include "platform/kernel.h"

// Job of the histogram row workers; item i is row y0 + i. Each chunk counts
// into its own bins and adds them to `bins` once, under `lock`.
struct HistogramJob {
    CImgBuff* image;
    int32_t x0, y0, x1, y1;
    uint64_t* bins;  // 256
    CriticalSection* lock;
};

// Row workers of the four modes: brightness (the 8-bit grey reading), and
// the red, green and blue channel of the 8-bit RGB reading. Grey images
// count their 8-bit level in every mode.
void ImgHistogramBrightnessRows(void* job, uint64_t first, uint64_t count);
void ImgHistogramRedRows(void* job, uint64_t first, uint64_t count);
void ImgHistogramGreenRows(void* job, uint64_t first, uint64_t count);
void ImgHistogramBlueRows(void* job, uint64_t first, uint64_t count);
