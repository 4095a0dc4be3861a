// Depth up-conversion: a grey or RGB image raised to 16 or 32 bits per
// channel, with the coarse steps of the old depth smoothed over.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

// Converts to 16 or 32 bits per channel; a depth reached from a smaller one
// is smoothed. 1 done (also when the image already has that depth); 0 for
// other bits or a format outside 1-6 (image unchanged), or when a step
// failed (earlier steps stay applied).
int32_t ImgUpConvertDepth(CImgBuff* image, uint32_t bits);
