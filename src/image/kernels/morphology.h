// Binary morphology: expansion, exclusive expansion, degeneracy, thinning,
// whisker shaving, border and hole fill. A binary image is any image read
// against a background level (black with the flag clear, the format's
// maximum with it set); every other pixel is object. Results are painted as
// pure black or white; object pixels an operation does not touch keep their
// values. Neighbourhoods never reach outside the rectangle: a neighbour
// outside counts as background. Connectivity (4 or 8) is the objects'.
#pragma once

#include <cstdint>

#include "image/bitmask.h"
#include "image/imgbuff.h"

// Region: null for the whole image. 1 done, 0 refused or out of memory.
int32_t ImgBinaryExpand(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region);
// One layer removed; `mask` is the foreground mask of the (clipped)
// rectangle, made by the caller with the same background flag.
void ImgBinaryShrink(const BitMask* mask, CImgBuff* image, int32_t connectivity, uint32_t background, int32_t x0, int32_t y0,
                     int32_t x1, int32_t y1);
// Objects grow by one pixel without touching each other; the earlier object
// in raster order wins a contested pixel. The rectangle is already clipped.
int32_t ImgBinaryExpandExclusive(CImgBuff* image, int32_t connectivity, uint32_t background, int32_t x0, int32_t y0, int32_t x1,
                                 int32_t y1);
int32_t ImgBinaryThin(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region);
// Removes branches shorter than `length` pixels between an end point and a
// junction. The length is capped at the region's pixel count, which no
// whisker exceeds.
int32_t ImgBinaryShave(CImgBuff* image, uint64_t length, int32_t connectivity, uint32_t background, const ImgRect* region);
int32_t ImgBinaryBorder(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region);
int32_t ImgBinaryFillHoles(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region);
