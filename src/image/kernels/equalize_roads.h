// The roads by which equalisation ranks a grey image and hands out its
// levels: the 8-bit road by classes of neighbourhood (no record per pixel),
// and the road by records sorted in rank order, which takes every depth and
// size.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

namespace equalize {

// 8-bit grey images that FlattenGray8 takes.
bool RanksByClasses(int32_t format, int32_t width, int32_t height);
// Flattens an 8-bit grey image of at least 3 x 3 and fewer than 2^32 pixels
// (row y at pixels + y * stride) with equal shares, in place. 0 when memory
// runs out (image unchanged).
int32_t FlattenGray8(uint8_t* pixels, int32_t w, int32_t h, uint64_t stride);

// Flattens a whole grey image (format 1, 2 or 3) by sorting a record of
// each pixel in rank order. 0 when memory runs out (image unchanged).
int32_t FlattenByRecords(C_ImgBuff& b);

}  // namespace equalize
