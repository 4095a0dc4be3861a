// Placing an image in a plane, scaled and turned about its own centre and
// moved, into a new image just large enough to hold it, with a mask of how
// much of each output pixel it covers.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

struct ImgWorkPlane;

// Places the source scaled by `scale`, turned by `angle` degrees (clockwise
// as displayed) about its centre ((width - 1) / 2, (height - 1) / 2) and
// moved by (dx, dy); renders it into `output` (re-created at the box size,
// the source's format) and `mask` (8-bit grey, 255 where the output pixel
// lies wholly on the placed image, 0 where wholly off it), and writes the
// plane position of the output's top-left pixel. Bilinear samples from the
// neighbours that lie inside the source, weighted by their share. 1 done;
// 0 refused: no source, a non-finite angle, scale or offset, an empty box
// or one beyond 32-bit coordinates, no memory (the output's pixels then
// released).
int32_t ImgOverlapTransform(const CImgBuff* source, double dx, double dy, double angle, double scale, CImgBuff* output, CImgBuff* mask,
                            int32_t* outX0, int32_t* outY0);
