// What libjpeg does not say of a picture's coded data, watched while it
// decodes.
//
// An arithmetic decoder that meets a marker before its scan's last MCU
// supplies zero bits until the scan ends, as the JPEG standard has it (an
// encoder drops the zero bytes that end its code), and warns of nothing. A
// scan cut short, an end marker after it, so decodes as a whole picture. The
// watch tells the two apart by what the zeros decode to: the source hands
// the decoder the zero bytes itself, in place of the marker, and counts
// them; an MCU decoded with more zero bytes than a decoder reads ahead of
// its last coded bit must repeat the blocks before it (each block the same
// coefficients as the one before it in its component), as the blocks are
// that an encoder codes in the zeros it drops: its model, which expects
// them, gives them almost no bits. The zeros after a cut decode to blocks
// that do not repeat. Refinements of the DC coefficient, one bit a block at
// a fixed probability, are passed over: a run of zeros holds such bits as
// likely as any. A cut whose zeros decode to repeated blocks cannot be told
// from a picture whose last blocks repeat, and a cut within the last bytes
// of a scan (the read-ahead) from a whole one.
//
// A picture whose scans end before every component is coded (a sequential
// picture of several scans, a progressive one before every coefficient is
// refined to its last bit) is told by JpegScansComplete.
#pragma once

#include <cstdint>

#include <jpeglib.h>

struct JpegScanWatch {
    jpeg_source_mgr source;  // first: the library's source pointer is to it
    jpeg_progress_mgr progress;
    const uint8_t* data;
    uint64_t size;
    uint64_t at;  // where the next buffer the source hands out begins
    // The scan being decoded.
    int scan;  // the library's scan number (input_scan_number)
    boolean (*decode_mcu)(j_decompress_ptr, JBLOCKROW*);  // the library's own
    uint64_t mcus;     // in the scan
    uint64_t decoded;  // MCUs decoded so far
    bool zero_fill;    // an arithmetic scan with MCUs left: a marker is answered with a zero byte
    bool restart;      // a restart marker is due: handed out as it is, then zero fill again
    uint32_t zeros;    // zero bytes handed out in this restart interval
    uint32_t zeros_in_mcu;  // ... while decoding the MCU in hand
    JCOEF last_block[MAX_COMPS_IN_SCAN][DCTSIZE2];  // each component's last block decoded
    uint32_t components_coded;  // bit per component index, over all scans
};

// Before jpeg_read_header: makes `watch` the decoder's source over the
// picture's `size` bytes at `data` (kept by the caller until the decoder is
// done with them) and its progress monitor, which watches every scan. Data
// that ends without a marker is met as libjpeg's memory source meets it: a
// warning that the file ends, then an end marker.
void JpegWatchScans(j_decompress_ptr cinfo, JpegScanWatch* watch, const uint8_t* data, uint64_t size);

// After the last row is read, before the decompression is finished (which
// frees the record of the scans): false when the scans read leave
// a component uncoded, or a coefficient of a progressive picture short of
// its last bit; `component` names it.
bool JpegScansComplete(const jpeg_decompress_struct& cinfo, const JpegScanWatch& watch, int* component);
