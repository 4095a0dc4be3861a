// The one place that reaches into libjpeg's private structures (jpegint.h),
// which the library's API does not promise to keep: whether a frame header
// has been read, and the entropy decoder's MCU routine, which the scan watch
// wraps. Their layout is that of libjpeg-turbo 2.x; configuring the build
// compiles jpeg_private.cpp against the installed library first and stops
// with a message naming what differs, so a library of another layout never
// reaches a build.
#pragma once

#include <cstdio>

#include <jpeglib.h>

// The entropy decoder's routine that decodes one MCU of the scan in hand.
using JpegMcuDecoder = boolean (*)(j_decompress_ptr cinfo, JBLOCKROW* blocks);

// True once the marker reader has read a whole frame header (SOF).
bool JpegSawFrameHeader(j_decompress_ptr cinfo);

// The scan's MCU decoder; null before the library has chosen one.
JpegMcuDecoder JpegMcuDecoderOf(j_decompress_ptr cinfo);

// Makes `decoder` the scan's MCU decoder; the library has chosen one.
void JpegSetMcuDecoder(j_decompress_ptr cinfo, JpegMcuDecoder decoder);
