// The turn's row job and workers.
#pragma once

#include <cstdint>

#include "image/kernels/rotate_scale.h"

// Job of the rotation row workers; read only.
struct RotateScaleJob {
    const ImgWorkPlane* scratch;  // the image before the call, read
    CImgBuff* image;              // written
    int32_t cx, cy;               // source point brought to the output centre
    int32_t ox, oy;               // output centre ((width - 1) / 2, (height - 1) / 2)
    int32_t mirror;
    double sinT, cosT;
    double invScale;
    int32_t x0, y0, x1, y1;  // output rectangle: the whole image
    uint16_t whiteOutside;   // > 0: what comes from outside is the channel maximum
};
// Row workers by accessor: image rows first .. first + count - 1.
void ImgRotateScaleGray8Rows(void* job, uint64_t first, uint64_t count);
void ImgRotateScaleGray16Rows(void* job, uint64_t first, uint64_t count);
void ImgRotateScaleGray32Rows(void* job, uint64_t first, uint64_t count);
void ImgRotateScaleRgb8Rows(void* job, uint64_t first, uint64_t count);
void ImgRotateScaleRgb16Rows(void* job, uint64_t first, uint64_t count);
void ImgRotateScaleRgb32Rows(void* job, uint64_t first, uint64_t count);
