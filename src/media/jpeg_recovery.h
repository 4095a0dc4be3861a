// libjpeg's error handling shared by the JPEG codecs, and the one road by
// which every JPEG picture is decoded: the still reader and the in-memory
// frame decoder read their header and rows through it, so one rule decides
// what damage fails a picture.
//
// The error manager is the library's standard one with two routines of our
// own: errors jump to a recovery point instead of ending the process, and
// every warning that says the compressed data is cut short or corrupt fails
// the decode too, so that no picture is shown with rows the library made up.
// Two exceptions: bytes between the header's segments, before the first
// scan, which code nothing of the picture, and a scan that stops exactly as
// OpenCV's MJPEG writer stops it (jpeg_short_scan.h). The source that
// hands libjpeg the data watches each scan (jpeg_scan_watch.h); what the
// library keeps private is reached only through jpeg_private.h. A failed decode names its reason on the
// shared road (codec_refuse): "jpeg.cut", "jpeg.corrupt_data" with
// libjpeg's own message as the detail, and so on.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "media/jpeg_scan_watch.h"

// The caller's test of the output a header works out (colour space and
// components): true for a picture of a kind it decodes.
using JpegTakes = bool (*)(const jpeg_decompress_struct& cinfo);

// The error manager of one library object, and what its routines need to
// know of the picture being decoded.
struct JpegErrors {
    jpeg_error_mgr pub;     // first: the library's pointer is to it
    const uint8_t* data;    // the whole compressed picture a decoder reads
    uint64_t size;
    uint64_t scan_data;     // where its first scan's coded data begins, once the header is read
    JpegTakes takes;        // the kinds of picture the decoder takes
    JpegScanWatch scans;    // the decoder's source, watching each scan
};

// Fills `errors` as the library's standard manager with the recovering
// routines and returns the pointer the library object takes.
jpeg_error_mgr* JpegErrorManager(JpegErrors* errors);

// Runs `calls` behind a recovery point: a library error ends them and gives
// false. The jump skips destructors, so `calls` keeps no objects that have
// them.
template <class Calls>
bool JpegGuarded(j_common_ptr cinfo, Calls calls) {
    jmp_buf recovery;
    cinfo->client_data = &recovery;
    if (setjmp(recovery)) {
        cinfo->client_data = nullptr;
        return false;
    }
    calls();
    cinfo->client_data = nullptr;
    return true;
}

// Inside JpegGuarded: reads the header of the compressed picture in memory
// (kept by the caller until the decoder is done with it) up to its first
// scan, notes where the scan's data begins and works out the output size.
// A picture of a kind the caller does not take gives false before any of
// its data is judged: the caller refuses that kind with its own reason,
// whether or not the data is whole, since none of it would be decoded.
// That holds too for a header cut short once its whole frame header names
// such a kind (a precision other than 8 bits, a number of components the caller
// does not take). For one it takes, a header that declares more blocks than
// the data could code fails as damaged before anything picture-sized is
// allocated.
bool JpegReadHeader(j_decompress_ptr cinfo, const uint8_t* data, uint64_t size, JpegTakes takes);

// Inside JpegGuarded, after jpeg_start_decompress: decodes every row into
// `pixels`, rows of `stride` bytes, then reads the rest of the picture up
// to its end marker, so that damage after the last row fails the decode as
// well, and so does an end marker before every component is coded
// (JpegScansComplete). CMYK output is converted to R, G, B through `cmyk_row` (a row of
// width x 4 bytes); other outputs pass null.
void JpegReadRows(j_decompress_ptr cinfo, uint8_t* pixels, uint64_t stride, uint8_t* cmyk_row);

// Refuses a picture whose output colour space the still reader does not
// take (anything but grey, RGB and CMYK), naming it. Returns false.
bool JpegRefuseColourSpace(const jpeg_decompress_struct& cinfo);
