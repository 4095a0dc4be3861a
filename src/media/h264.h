// The H.264 library binding: OpenH264 is loaded at run time when the first
// MP4 reader or writer needs it and unloaded when the last one is closed.
// Also the creation and configuration of its encoder and decoder objects.
// The reference count and the loading are guarded by a lock: movies are
// opened and closed on any thread, and the check after an open makes
// decoders on a thread of its own. Encoders and decoders may be made and destroyed on
// any thread while a reference is held; each object is used by one thread
// at a time.
#pragma once

#include <cstdint>

#include <wels/codec_api.h>

struct Mp4Writer;

// The library file: "libopenh264.so.7" from the program folder first, then
// by that name from the system's library path.
#define H264_LIBRARY_NAME "libopenh264.so.7"

// The process-wide binding. Only the create and destroy entry points are
// called; a library without all four of them is refused.
struct H264Library {
    uint64_t references;  // MP4 readers and writers alive, plus one being opened
    void* handle;
    int (*create_encoder)(ISVCEncoder**);     // WelsCreateSVCEncoder
    void (*destroy_encoder)(ISVCEncoder*);    // WelsDestroySVCEncoder
    int (*decoder_capability)(SDecoderCapability*);  // WelsGetDecoderCapability
    long (*create_decoder)(ISVCDecoder**);    // WelsCreateDecoder
    void (*destroy_decoder)(ISVCDecoder*);    // WelsDestroyDecoder
    OpenH264Version (*codec_version)();       // WelsGetCodecVersion
    void (*codec_version_ex)(OpenH264Version*);  // WelsGetCodecVersionEx
};
extern H264Library g_H264;

// Counts one more user; the first loads the library. 0, with the count as
// it was, when the library cannot be loaded or lacks an entry point; the
// refusal names the reason "mp4.h264_library" (media/codec_reason.h).
int32_t h264_library_acquire();
// Counts one user less (nothing at 0); the last unloads the library.
void h264_library_release();

// The folder of the running program in UTF-8, without a trailing '/'
// except for the root.
const char* program_folder();

// Test seam: load this library file (an absolute path) instead of the
// program folder's or the system's; null restores the normal search.
void h264_library_set_path_for_testing(const char* path);

// A decoder object and the picture it last gave: its planes stay valid until
// the decoder is next called.
struct H264Decoder {
    ISVCDecoder* decoder;
    uint64_t last_sample;  // last decoded sample + 1; 0 = none
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    uint32_t y_stride;
    uint32_t uv_stride;
    uint32_t width;   // of the decoded picture, after cropping
    uint32_t height;
    uint8_t conceals;  // made with error concealment
    uint8_t failed;    // its last decode failed: a start again makes a new decoder
};

// Destroys the decoder object, if any, clears the state and creates a new
// decoder for an AVC bitstream. 1/0. Error concealment is off unless
// `conceal`: a concealing decoder makes up what references it lacks (it can
// start at a picture that is not an IDR picture), so its pictures are only
// shown where they were found equal to those of a decoder without it.
int32_t h264_decoder_reset(H264Decoder* state, bool conceal = false);
// Destroys the decoder object, if any, and clears the state.
void h264_decoder_destroy(H264Decoder* state);
// Makes the decoder ready to decode again from an IDR picture (the caller
// starts it at one), keeping the decoder object and the picture memory it
// has touched unless it conceals or its last decode failed: the pictures
// it still holds back are let out and dropped. Otherwise, and when the
// library still holds pictures, as h264_decoder_reset. 1/0.
int32_t h264_decoder_restart(H264Decoder* state);
// Decoder objects the library made so far in the process.
uint64_t h264_decoders_made();
// Pictures the decoder may hold back before it gives the one wanted: no
// more than its picture buffer holds.
constexpr int kH264MaxHeldPictures = 17;

// The encoder's parameters for the writer at the given bit rate: the
// library's defaults with the picture size, rate and frame rate, one spatial
// layer, and the colour signalling of the pictures rgb_to_i420 makes (BT.709
// primaries, transfer and matrix, limited range).
void h264_encoder_params(ISVCEncoder* encoder, const Mp4Writer* writer, uint32_t bitrate, SEncParamExt* params);
// Creates and initialises an encoder for the writer. When the bit rate is
// refused, lower multiples of a tenth of the writer's maximum are tried; the
// rate used is returned through `bitrate`. Null on failure.
ISVCEncoder* h264_encoder_create(const Mp4Writer* writer, uint32_t* bitrate);
// Uninitialises and destroys an encoder; null is ignored.
void h264_encoder_destroy(ISVCEncoder* encoder);

// The fields of a sequence parameter set the reader decides on.
struct H264SequenceInfo {
    uint32_t profile;        // profile_idc
    uint8_t constraints;     // constraint_set0_flag (top bit) to constraint_set5_flag and two reserved bits
    uint8_t lossless;        // qpprime_y_zero_transform_bypass_flag: macroblocks of qP 0 coded without transform
    uint32_t chroma_format;  // 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4
    uint32_t luma_depth, chroma_depth;  // bits
    uint8_t frames_only;     // 0 for a stream that may hold fields (interlaced)
    uint8_t reorder_known;   // the stream states how many pictures it reorders
    uint32_t reorder_frames; // ... that many (B-frames shown after later pictures)
    uint8_t range_signalled;   // video_signal_type_present_flag
    uint8_t full_range;        // video_full_range_flag
    uint8_t matrix_signalled;  // colour_description_present_flag
    uint8_t matrix;            // matrix_coefficients
};
// Parameter sets and slice headers are read from at most this many bytes.
constexpr uint64_t kH264SyntaxBytes = 4096;
// Parses an SPS NAL unit (header byte first, emulation prevention bytes in
// place); 1 when the fields up to the frame cropping could be read.
int32_t h264_parse_sps(const uint8_t* nal, uint64_t size, H264SequenceInfo* out);
// The profile of a sequence when the decoder cannot decode its streams,
// named as the standard names it ("High 4:4:4 Predictive"); null for the
// profiles it decodes: Constrained Baseline and Baseline, Main, High, and
// Extended streams that keep to Baseline's constraints. The decoder drops
// the sequence parameter sets of other profiles, so their pictures would
// only fail; nor does it decode the transform bypass of lossless coding.
const char* h264_profile_not_decoded(const H264SequenceInfo& info);
// The type of a coded slice NAL unit (types 1 and 5) modulo 5: 0 P, 1 B,
// 2 I, 3 SP, 4 SI; -1 for other units or an unreadable header.
int32_t h264_slice_type(const uint8_t* nal, uint64_t size);
// The recovery_frame_cnt of a recovery point message in an SEI NAL unit
// (header byte first): the pictures are whole from that many frames after
// the recovery point on; -1 when the unit holds no such message.
int32_t h264_recovery_frames(const uint8_t* nal, uint64_t size);
