// libjpeg's private structures, reached here only. The assertions below
// state the layout the readers rely on; the build's configure step compiles
// this file alone against the installed library and fails with its
// message when one does not hold.
#include "media/jpeg_private.h"

#include <cstddef>
#include <type_traits>

#include <jpegint.h>

#if !defined(LIBJPEG_TURBO_VERSION_NUMBER)
#error "libjpeg-turbo 2.x is required: the installed jpeglib.h is another libjpeg"
#elif LIBJPEG_TURBO_VERSION_NUMBER < 2000000 || LIBJPEG_TURBO_VERSION_NUMBER >= 3000000
#error "libjpeg-turbo 2.x is required: the installed one is of another series (jconfig.h's LIBJPEG_TURBO_VERSION)"
#endif
static_assert(JPEG_LIB_VERSION == 62, "libjpeg-turbo built with the libjpeg 6b API (JPEG_LIB_VERSION 62) is required");
static_assert(std::is_same_v<decltype(jpeg_entropy_decoder::decode_mcu), JpegMcuDecoder> &&
                  offsetof(jpeg_entropy_decoder, decode_mcu) == sizeof(void (*)()),
              "jpeg_entropy_decoder::decode_mcu is not the second member of the type the scan watch wraps");
static_assert(std::is_same_v<decltype(jpeg_marker_reader::saw_SOF), boolean> &&
                  offsetof(jpeg_marker_reader, saw_SOF) == 3 * sizeof(void (*)()) + sizeof(boolean),
              "jpeg_marker_reader::saw_SOF is not the boolean after saw_SOI");

bool JpegSawFrameHeader(j_decompress_ptr cinfo) { return cinfo->marker && cinfo->marker->saw_SOF; }

JpegMcuDecoder JpegMcuDecoderOf(j_decompress_ptr cinfo) {
    return cinfo->entropy ? cinfo->entropy->decode_mcu : nullptr;
}

void JpegSetMcuDecoder(j_decompress_ptr cinfo, JpegMcuDecoder decoder) { cinfo->entropy->decode_mcu = decoder; }
