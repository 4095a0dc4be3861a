// Packed 24-bit RGB to and from planar I420, with the exact integer
// formulas of the codecs: RGB to I420 as BT.709 in limited range (what the
// MP4 writer signals), I420 to RGB with the matrix and range a stream
// signals. Rows are spread over the worker pool.
#pragma once

#include <cstdint>

// How a picture's Y'CbCr samples become R'G'B': the coefficients of its
// matrix and range, scaled by 1000. With Y' = Y - luma_offset, U' = U - 128
// and V' = V - 128, each channel is its sum divided by 1000 (truncated) and
// clamped to 0 .. 255:
//   R = luma Y' + red_v V'
//   G = luma Y' - green_u U' - green_v V'
//   B = luma Y' + blue_u U'
struct I420Matrix {
    int32_t luma;         // 1164 in limited range (255 / 219), 1000 in full range
    int32_t luma_offset;  // 16 in limited range, 0 in full range
    int32_t red_v, green_u, green_v, blue_u;
};

// The conversion for a matrix_coefficients code, as H.264 streams and the
// MP4 "colr" box number them, in limited (16-235) or full range: 1 BT.709,
// 4 FCC, 5 and 6 BT.601, 7 SMPTE 240M, 9 and 10 BT.2020 (the constant
// luminance form taken as its matrix, as ffmpeg converts it); unspecified
// (2) and reserved codes (3, 15 and above) take BT.601, as ffmpeg and
// OpenCV read pictures that say nothing. Null for the codes whose samples
// are no Kr/Kb matrix of R'G'B': 0 (G, B and R in the planes), 8 (YCgCo)
// and 11 to 14.
const I420Matrix* i420_matrix(uint32_t matrix_coefficients, bool full_range);
// Matrix codes.
enum : uint32_t {
    kI420MatrixBt709 = 1,
    kI420MatrixUnspecified = 2,
    kI420MatrixBt601 = 6,
};

// Y of every pixel; U and V of the (width / 2) × (height / 2) complete 2 × 2
// blocks. The planes are tight: strides width and width / 2.
void rgb_to_i420(uint64_t width, uint64_t height, const uint8_t* rgb, uint8_t* y, uint8_t* u, uint8_t* v);

// Fills width × height RGB pixels (tight rows) from a decoded picture of
// picture_width × picture_height pixels. Each row is resampled to the
// output width (a movie whose pixels are not square shows its whole picture
// at its display width); output rows past the picture are black. Rows wider
// than the Y stride convert the stride's pixels and are black beyond.
// The samples convert with `matrix`.
void i420_to_rgb_rows(uint64_t width, uint64_t height, uint64_t picture_width, uint64_t picture_height,
                      const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, uint64_t y_stride,
                      uint64_t uv_stride, const I420Matrix& matrix);

// Test seam: 0 keeps the conversions on scalar code, 1 lets them use the
// processor's vector instructions (the default).
