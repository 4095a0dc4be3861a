// The one short scan a JPEG decode accepts: what OpenCV's MJPEG writer
// makes. That writer collects its entropy-coded bits in 32-bit words and,
// when a picture's bits fill a whole number of words, drops the last word:
// the frame's scan stops exactly 32 bits before its end, at the end marker.
// libjpeg then warns ("premature end of data segment") and completes the
// last blocks with zero bits, and every libjpeg-based reader (OpenCV's own
// included) shows such a frame so; its pixels differ from the picture
// written only inside its last MCU.
//
// Every other scan that stops early is damage (a file cut short and closed
// with a marker, a stray marker in the data, a picture of any other writer
// that stops early) and fails the decode.
#pragma once

#include <cstdint>

#include <jpeglib.h>

// Called when libjpeg has run out of the first scan's data. True when the
// scan stops as that writer stops it:
// - the header is the one that writer makes, byte for byte up to the
//   tables: its JFIF segment, then quantisation tables, Huffman tables,
//   the baseline frame and the scan, each in its own segment, nothing else;
// - the picture's only scan: sequential Huffman coding of every component,
//   without restart markers, followed by the end-of-image marker;
// - its coded data, unstuffed, is a whole number of 32-bit words;
// - the data runs out inside the scan's last MCU, every earlier MCU
//   complete and well coded, and the rest of that MCU can be coded over the
//   picture's own tables in exactly 32 bits: the word that was dropped
//   (every length a coding of the rest could take is counted, code by code).
// `data` is the whole picture of `size` bytes and `scan` the offset of the
// scan's first coded byte; `cinfo` is the decoder that ran out (its tables
// and MCU layout are read, nothing is changed).
bool JpegShortScanAccepted(const jpeg_decompress_struct& cinfo, const uint8_t* data, uint64_t scan, uint64_t size);
