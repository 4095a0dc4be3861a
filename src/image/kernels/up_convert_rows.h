// The up-conversion's mean pass: its job and row worker.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

// Job of the mean pass; item i is row i.
struct ImgUpConvertJob {
    const CImgBuff* copy;  // source: the image after the two convolutions
    CImgBuff* image;       // destination
    int32_t width;
};
// Each pixel becomes the mean of its 3 x 3 window (the pixels inside the
// image) when that lies within 512 (16-bit) or 131072 (32-bit) of it in
// every channel.
void ImgUpConvertMeanRows(void* job, uint64_t first, uint64_t count);
