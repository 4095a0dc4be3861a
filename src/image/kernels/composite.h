// Composing a colour image from up to four grey channel images in one of
// seven colour spaces (the composite dialog's result).
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

enum : int32_t {
    kCompositeRgb = 0,
    kCompositeHsv = 1,
    kCompositeCmy = 2,
    kCompositeCmyk = 3,
    kCompositeXyz = 4,
    kCompositeLab = 5,
    kCompositeLch = 6,
};

// Composes `result` from the channel images (rows 0-2, and 3 for CMYK;
// empty channels are skipped) in colour space `space`; 0 when no channel
// holds an image or the result cannot be made (the result is then empty).
int32_t ComposeChannels(const CImgBuff* const channels[4], int32_t space, CImgBuff* result);
