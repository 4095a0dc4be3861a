// The placement's geometry, row job and workers.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

struct ImgWorkPlane;

// The placement: source centre, offset, the turn and its inverse, the scale
// and its inverse.
struct OverlapGeometry {
    double cx, cy;
    double dx, dy;
    double sinA, cosA;
    double s;
    double sinNeg, cosNeg;
    double invS;
};

// Job of the row workers: output rows first .. first + count - 1, columns
// 0 .. width - 1.
struct OverlapTransformJob {
    const CImgBuff* source;
    CImgBuff* output;
    CImgBuff* mask;
    OverlapGeometry geometry;
    int32_t minX, minY;
    int32_t width, height;
    const ImgWorkPlane* plane;  // the source as its accessor reads it
};
void ImgOverlapTransformGray8Rows(void* job, uint64_t first, uint64_t count);
void ImgOverlapTransformGray16Rows(void* job, uint64_t first, uint64_t count);
void ImgOverlapTransformGray32Rows(void* job, uint64_t first, uint64_t count);
void ImgOverlapTransformRgb8Rows(void* job, uint64_t first, uint64_t count);
void ImgOverlapTransformRgb16Rows(void* job, uint64_t first, uint64_t count);
void ImgOverlapTransformRgb32Rows(void* job, uint64_t first, uint64_t count);

// The box of the placed corners, each extreme rounded away from zero (a
// positive non-integer up, a negative one down). True when minX < maxX and
// minY < maxY and the box lies within 32-bit coordinates.
bool ImgOverlapBounds(const OverlapGeometry& g, int32_t width, int32_t height, int32_t* minX, int32_t* minY, int32_t* maxX,
                      int32_t* maxY);
