// The link between a media frame's bytes per pixel and an image format.
#pragma once

#include <cstdint>

#include "media/codec.h"

class CImgBuff;

// Pixel format for bytes per pixel 0 .. 12; 0 where no format fits.
extern const int32_t g_FramePixelFormat[13];

// CImgBuff::ReadFrame with the progress of a long decode
// (codec_file_read_frame_progress; `progress` is called on the reading
// thread): 1 read, 0 failed, -1 cancelled. A frame not read leaves the
// image at the frame's size and zeroed.
int32_t ReadFrameWithProgress(CImgBuff* image, codec_file* file, uint64_t index, codec_progress_fn progress,
                              void* context);
