// Neighbourhood filters: the 3 x 3 double-weight convolution over the whole
// image, the N x N integer convolution and the N x N median over a region.
// Each output sees unfiltered neighbours: samples are read from a copy of
// the region and results written into the image, except for the 3 x 3
// median of formats filtered as stored, which runs in one pass over the
// image keeping only the source rows it still needs. Windows are clipped
// to the region.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

// Weighted 3 x 3 sum of every sample divided by the sum of the weights that
// fall inside the image (at least 1.0), truncated and clamped. Grey and RGB
// samples, HSV's and CMYK's first three (K kept) are filtered as stored; XYZ
// through its 32-bit RGB rendering. `reserved` is not read. 1, or 0 for an
// empty image or no memory (image unchanged).
int32_t ImgConvolve3x3(CImgBuff* image, uintptr_t reserved, const double* kernel);
// N x N integer convolution (N odd) of the region (null: whole image),
// divided by the in-window weight sum when normalising (only when it is
// above 1) or else by `divisor`, truncated toward zero and clamped. Colour
// windows are read through the RGB accessors; HSV, CMYK and XYZ results are
// stored back through the RGB setters. 0 for an even or zero N, a divisor
// of 0 or less without normalising, a refused region or no memory.
int32_t ImgConvolve(CImgBuff* image, uint64_t n, const int32_t* kernel, int32_t normalise, int32_t divisor, const ImgRect* region);
// N x N median (N odd) of the region, channel by channel; a window cut by
// the region's border takes the upper of its two middle values. 0 for an
// even or zero N, a refused region, no memory for the copy (or the saved
// rows), or when a row worker got no memory (its rows then stay
// unfiltered).
int32_t ImgMedian(CImgBuff* image, uint64_t n, const ImgRect* region);

// The interiors of the rows (3 x 3 and 5 x 5 medians and integer windows of
// 8- and 16-bit samples, the 3 x 3 double weights) run in vector registers
// at every vector level (simd_vec.h), bit for bit as the plain code.
