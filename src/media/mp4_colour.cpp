// The colour signalling of an MP4 video track: the H.264 stream's video
// usability information and the sample entry's "colr" box.
#include "media/mp4_colour.h"


#include "media/codec_formats.h"
#include "media/codec_reason.h"
#include "media/mp4.h"

namespace {

KV_CODEC_REASON(kMp4Matrix, kCodecOpenUnsupported, "mp4.matrix",
                L"この色の表し方（YCgCo、GBRなど、BT規格のRGB行列でないもの）には対応していません",
                L"Pictures coded as YCgCo, G-B-R planes or another matrix that is no BT matrix of R, G and B are not supported");

uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The first "colr" box of type "nclx" or "nclc" among the boxes after the
// sample entry's 78 bytes of fields (the configuration box and those after
// it). A box that cannot be read ends the look: nothing is known from it.
Mp4ColourBox ReadColr(FILE* file, const Mp4Box* entry) {
    Mp4ColourBox c{};
    constexpr uint64_t kFields = 78;
    for (uint64_t at = kFields; entry && entry->size >= at && entry->size - at >= 8;) {
        uint8_t head[8];
        if (!mp4_box_read(file, entry, at, head, 8)) break;
        const uint64_t size = Be32(head);
        if (size < 8 || size > entry->size - at) break;  // 64-bit and open-ended sizes are no sample entry's
        if (Be32(head + 4) == Mp4Type("colr") && size >= 8 + 10) {
            uint8_t body[11] = {};
            const uint64_t body_size = size - 8 < sizeof body ? size - 8 : sizeof body;
            if (!mp4_box_read(file, entry, at + 8, body, body_size)) break;
            const uint32_t type = Be32(body);
            if (type == Mp4Type("nclx") && body_size >= 11) {
                c.matrix_known = c.range_known = true;
                c.matrix = (static_cast<uint32_t>(body[8]) << 8) | body[9];
                c.full_range = (body[10] & 0x80) != 0;
                return c;
            }
            if (type == Mp4Type("nclc")) {
                c.matrix_known = true;
                c.matrix = (static_cast<uint32_t>(body[8]) << 8) | body[9];
                return c;
            }
        }
        at += size;
    }
    return c;
}

}  // namespace

Mp4ColourBox mp4_colour_box(FILE* file, const Mp4Box* entry) { return ReadColr(file, entry); }

namespace {

uint32_t MatrixOf(const H264SequenceInfo& info, const Mp4ColourBox& box, bool* full) {
    uint32_t matrix = kI420MatrixUnspecified;
    bool full_range = false;
    if (info.matrix_signalled) {
        matrix = info.matrix;
    } else if (box.matrix_known) {
        matrix = box.matrix;
    }
    if (info.range_signalled) {
        full_range = info.full_range != 0;
    } else if (box.range_known) {
        full_range = box.full_range;
    }
    *full = full_range;
    return matrix;
}

}  // namespace

uint32_t mp4_sequence_colours(const H264SequenceInfo& info, const Mp4ColourBox& box, bool* full_range) {
    return MatrixOf(info, box, full_range);
}

const I420Matrix* mp4_sequence_matrix(const H264SequenceInfo& info, const Mp4ColourBox& box) {
    bool full;
    const uint32_t matrix = MatrixOf(info, box, &full);
    return i420_matrix(matrix, full);
}

const I420Matrix* mp4_track_matrix(FILE* file, const Mp4Box* entry, const uint8_t* sps, uint64_t sps_size) {
    H264SequenceInfo info{};
    if (!sps || !h264_parse_sps(sps, sps_size, &info)) info = H264SequenceInfo{};
    bool full_range;
    const uint32_t matrix = MatrixOf(info, ReadColr(file, entry), &full_range);
    const I420Matrix* m = i420_matrix(matrix, full_range);
    if (!m) codec_refusef(kMp4Matrix, "matrix_coefficients %u", static_cast<unsigned>(matrix));
    return m;
}
