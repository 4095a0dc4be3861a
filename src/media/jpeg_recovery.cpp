// The JPEG decode rule: which of libjpeg's errors and warnings fail a
// picture, the reason each gives, and the header and row reading every
// decoder shares.
#include "media/jpeg_recovery.h"

#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "media/codec_reason.h"
#include "media/jpeg_private.h"
#include "media/jpeg_short_scan.h"

KV_CODEC_REASON(kJpegCut, kCodecOpenDamaged, "jpeg.cut", L"JPEG の画像データが途中で終わっています",
                L"The JPEG picture data ends before the picture is complete");
KV_CODEC_REASON(kJpegCorruptData, kCodecOpenDamaged, "jpeg.corrupt_data", L"JPEG の画像データが壊れています",
                L"The JPEG picture data is corrupt");
KV_CODEC_REASON(kJpegStructure, kCodecOpenDamaged, "jpeg.structure", L"JPEG のファイル構造が壊れています",
                L"The JPEG file structure is broken");
KV_CODEC_REASON(kJpegProcess, kCodecOpenUnsupported, "jpeg.process",
                L"この符号化方式 (精度・可逆圧縮など) の JPEG は読めません",
                L"JPEG pictures of this coding process (precision, lossless and the like) are not read");
KV_CODEC_REASON(kJpegColour, kCodecOpenUnsupported, "jpeg.colour", L"この色空間の JPEG は読めません",
                L"JPEG pictures of this colour space are not read");
KV_CODEC_REASON(kJpegTooLarge, kCodecOpenDamaged, "jpeg.size_vs_data",
                L"ヘッダーの画像サイズに対してデータが少なすぎます",
                L"The header declares a picture larger than its data could code");

namespace {

JpegErrors* ErrorsOf(j_common_ptr cinfo) { return reinterpret_cast<JpegErrors*>(cinfo->err); }

// libjpeg's text for the message in hand, as the reason's detail.
void RefuseWithMessage(j_common_ptr cinfo, const CodecReason& reason) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    codec_refuse_library(reason, "libjpeg", text);
}

// Errors of a valid picture the library does not decode.
bool UnsupportedProcess(int code) {
    switch (code) {
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_NOT_COMPILED:
    case JERR_ARITH_NOTIMPL:
    case JERR_CCIR601_NOTIMPL:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_COMPONENT_COUNT:
    case JERR_EMPTY_IMAGE:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW: return true;
    default: return false;
    }
}

// A scan that stopped early passes only when it stops as OpenCV's MJPEG
// writer stops it, at the end of the picture the decoder was given whole.
bool ShortScanAccepted(j_common_ptr cinfo) {
    const JpegErrors* errors = ErrorsOf(cinfo);
    if (!cinfo->is_decompressor || !errors->data || errors->scan_data == 0 || errors->scan_data > errors->size)
        return false;
    return JpegShortScanAccepted(*reinterpret_cast<j_decompress_ptr>(cinfo), errors->data, errors->scan_data,
                                 errors->size);
}

// Bytes between the segments of the header, before the first scan (stray
// bytes or an FF 00 pair after a segment, as Photoshop and some cameras
// leave them): libjpeg passes over them to the next marker, and they code
// no part of the picture. Once the first scan has begun, bytes before a
// marker are coded data the decoder did not take (blocks lost to damage,
// whose rest is left over), and fail the decode.
bool BetweenHeaderSegments(j_common_ptr cinfo) {
    return cinfo->is_decompressor && ErrorsOf(cinfo)->scan_data == 0;
}

// The output the library's defaults give a frame header's components, once
// its scan header is read: what the caller's test of the kind looks at.
jpeg_decompress_struct AsItsDefaultsGiveIt(const jpeg_decompress_struct& c) {
    jpeg_decompress_struct frame = c;
    frame.output_components = frame.out_color_components = c.num_components;
    switch (c.num_components) {
    case 1: frame.jpeg_color_space = frame.out_color_space = JCS_GRAYSCALE; break;
    case 3:
        frame.jpeg_color_space = c.saw_Adobe_marker && c.Adobe_transform == 0 ? JCS_RGB : JCS_YCbCr;
        frame.out_color_space = JCS_RGB;
        break;
    case 4:
        frame.jpeg_color_space = c.saw_Adobe_marker && c.Adobe_transform == 2 ? JCS_YCCK : JCS_CMYK;
        frame.out_color_space = JCS_CMYK;
        break;
    default: frame.jpeg_color_space = frame.out_color_space = JCS_UNKNOWN; break;
    }
    return frame;
}

// A header that ends before its first scan, after its whole frame header
// named a kind of picture the decoder does not take (a precision other than 8 bits,
// a number of components the caller does not take): refused for that kind,
// as the whole picture is, since none of it would be decoded.
void RefuseKindOfCutHeader(j_decompress_ptr c) {
    // Only a whole frame header says what it holds: in one cut short, the
    // bytes after the cut (an end marker put there) would be taken for its
    // fields.
    if (!JpegSawFrameHeader(c)) return;
    if (c->data_precision != 0 && c->data_precision != BITS_IN_JSAMPLE) {
        jpeg_error_mgr* err = c->err;
        const int code = err->msg_code, value = err->msg_parm.i[0];
        err->msg_code = JERR_BAD_PRECISION;
        err->msg_parm.i[0] = c->data_precision;
        RefuseWithMessage(reinterpret_cast<j_common_ptr>(c), kJpegProcess);
        err->msg_code = code;
        err->msg_parm.i[0] = value;
        return;
    }
    const JpegTakes takes = ErrorsOf(reinterpret_cast<j_common_ptr>(c))->takes;
    if (c->num_components == 0 || !takes) return;
    const jpeg_decompress_struct frame = AsItsDefaultsGiveIt(*c);
    if (!takes(frame)) JpegRefuseColourSpace(frame);
}

// An error of the library ends the decode. In the header, before the
// first scan, once a whole frame header has named a kind of picture not
// decoded, the picture is refused for that kind whatever the error (an end
// marker where the scan header belongs, a table cut short): none of its
// data would be decoded.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
    jmp_buf* recovery = static_cast<jmp_buf*>(cinfo->client_data);
    if (!recovery) abort();  // unreachable: the glue makes no library call without a recovery point
    if (cinfo->is_decompressor) {
        const int code = cinfo->err->msg_code;
        if (code == JERR_OUT_OF_MEMORY) {
            codec_refuse(kCodecReasonNoMemory);
        } else {
            if (BetweenHeaderSegments(cinfo)) RefuseKindOfCutHeader(reinterpret_cast<j_decompress_ptr>(cinfo));
            RefuseWithMessage(cinfo, UnsupportedProcess(code) ? kJpegProcess : kJpegStructure);
        }
    }
    longjmp(*recovery, 1);
}

// Warnings about the compressed data fail the decode: the library would go
// on with rows it makes up (zeros where the data stops, grey or garbled
// blocks where it is corrupt). Other warnings (an unknown JFIF version, an
// Adobe transform code) and trace messages stay quiet.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
        if (BetweenHeaderSegments(cinfo)) RefuseKindOfCutHeader(reinterpret_cast<j_decompress_ptr>(cinfo));
        if (cinfo->is_decompressor) RefuseWithMessage(cinfo, kJpegCut);
        break;
    case JWRN_EXTRANEOUS_DATA:
        if (BetweenHeaderSegments(cinfo)) return;
        if (cinfo->is_decompressor) RefuseWithMessage(cinfo, kJpegCorruptData);
        break;
    case JWRN_HIT_MARKER:
        if (ShortScanAccepted(cinfo)) return;
        [[fallthrough]];
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_BOGUS_ICC:
        if (cinfo->is_decompressor) RefuseWithMessage(cinfo, kJpegCorruptData);
        break;
    default: return;
    }
    jmp_buf* recovery = static_cast<jmp_buf*>(cinfo->client_data);
    if (!recovery) abort();  // unreachable, as for errors
    longjmp(*recovery, 1);
}

// A Huffman-coded scan spends at least one bit on every MCU, so the data
// must hold at least one byte per eight MCUs. This refuses headers that
// declare a huge picture over a few bytes before anything is allocated (a
// progressive picture's coefficient buffers are as large as the picture).
bool SizePlausible(const jpeg_decompress_struct& c, uint64_t size) {
    if (c.arith_code) return true;
    const uint64_t mcu_w = 8u * static_cast<uint64_t>(c.max_h_samp_factor);
    const uint64_t mcu_h = 8u * static_cast<uint64_t>(c.max_v_samp_factor);
    const uint64_t mcus = ((c.image_width + mcu_w - 1) / mcu_w) * ((c.image_height + mcu_h - 1) / mcu_h);
    return mcus <= size * 8u;
}

// Inverted (Adobe) CMYK as the decoder delivers it, to RGB.
void CmykRowToRgb(const uint8_t* cmyk, uint8_t* rgb, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        const uint32_t k = cmyk[3];
        rgb[0] = static_cast<uint8_t>(k - (255u - cmyk[0]) * k / 255u);
        rgb[1] = static_cast<uint8_t>(k - (255u - cmyk[1]) * k / 255u);
        rgb[2] = static_cast<uint8_t>(k - (255u - cmyk[2]) * k / 255u);
    }
}

}  // namespace

jpeg_error_mgr* JpegErrorManager(JpegErrors* errors) {
    jpeg_std_error(&errors->pub);
    errors->pub.error_exit = JpegErrorExit;
    errors->pub.emit_message = JpegEmitMessage;
    errors->data = nullptr;
    errors->size = 0;
    errors->scan_data = 0;
    return &errors->pub;
}

bool JpegReadHeader(j_decompress_ptr cinfo, const uint8_t* data, uint64_t size, JpegTakes takes) {
    JpegErrors* errors = ErrorsOf(reinterpret_cast<j_common_ptr>(cinfo));
    errors->data = data;
    errors->size = size;
    errors->scan_data = 0;
    errors->takes = takes;
    if (!data || size == 0) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    JpegWatchScans(cinfo, &errors->scans, data, size);
    jpeg_read_header(cinfo, TRUE);
    errors->scan_data = static_cast<uint64_t>(cinfo->src->next_input_byte - data);
    jpeg_calc_output_dimensions(cinfo);
    if (!takes(*cinfo)) return false;
    if (!SizePlausible(*cinfo, size)) {
        codec_refuse(kJpegTooLarge);
        ERREXIT(cinfo, JERR_IMAGE_TOO_BIG);
    }
    return true;
}

void JpegReadRows(j_decompress_ptr c, uint8_t* pixels, uint64_t stride, uint8_t* cmyk_row) {
    constexpr JDIMENSION kBatch = 16;
    JSAMPROW rows[kBatch];
    while (c->output_scanline < c->output_height) {
        const JDIMENSION first = c->output_scanline;
        JDIMENSION want = c->output_height - first < kBatch ? c->output_height - first : kBatch;
        if (cmyk_row) want = 1;
        for (JDIMENSION i = 0; i < want; ++i) rows[i] = cmyk_row ? cmyk_row : pixels + stride * (first + i);
        const JDIMENSION got = jpeg_read_scanlines(c, rows, want);
        if (got == 0) ERREXIT(c, JERR_BAD_STATE);
        if (cmyk_row) CmykRowToRgb(cmyk_row, pixels + stride * first, c->output_width);
    }
    // Every scan is read by now (a picture of several scans is read whole
    // before its first row); the library frees what the scans left when it
    // finishes.
    int component = 0;
    if (!JpegScansComplete(*c, ErrorsOf(reinterpret_cast<j_common_ptr>(c))->scans, &component)) {
        codec_refusef(kJpegCut, "the picture ends after scan %d, before component %d is complete",
                      c->input_scan_number, component + 1);
        ERREXIT(c, JERR_BAD_STATE);
    }
    jpeg_finish_decompress(c);
}

bool JpegRefuseColourSpace(const jpeg_decompress_struct& c) {
    static const char* const kNames[] = {"unknown", "grey", "RGB", "YCbCr", "CMYK", "YCCK"};
    const int space = c.jpeg_color_space;
    return codec_refusef(kJpegColour, "%s, %d components", space >= 0 && space < 6 ? kNames[space] : "extended",
                         c.num_components);
}
