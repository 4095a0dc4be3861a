// The OpenH264 binding: loading and unloading by reference count, and the
// encoder and decoder objects as the MP4 reader and writer use them.
#include "media/h264.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "media/codec_reason.h"
#include "media/mp4.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/utf8.h"

H264Library g_H264;

// Without the library no MP4 movie can be read, whatever the file holds:
// the user installs it (the system's package, or the file beside the
// program).
KV_CODEC_REASON(kH264LibraryMissing, kCodecOpenUnsupported, "mp4.h264_library",
                L"H.264ライブラリ（OpenH264）が見つからないか使えないため、MP4動画を読めません。インストールしてください",
                L"The H.264 library OpenH264 is missing or unusable, so MP4 movies cannot be read: install it");

namespace {

// Guards the reference count with the loading and unloading it decides:
// readers and writers are opened and closed on any thread, and decoders are
// made on the threads of the checks after the opens while their reader
// holds a reference.
std::mutex g_H264Lock;

char g_TestPath[4096];

// Counted for tests: decoders are made on the checks' threads too.
std::atomic<uint64_t> g_DecodersMade{0};

// The lowest rate the encoder is offered when it refuses the one asked for.
constexpr uint64_t kLowestBitrate = 10000;

void ClearEntryPoints() {
    g_H264.create_encoder = nullptr;
    g_H264.destroy_encoder = nullptr;
    g_H264.decoder_capability = nullptr;
    g_H264.create_decoder = nullptr;
    g_H264.destroy_decoder = nullptr;
    g_H264.codec_version = nullptr;
    g_H264.codec_version_ex = nullptr;
}

template <class F>
void Lookup(void* library, const char* name, F*& entry) {
    entry = reinterpret_cast<F*>(PlatGetProcAddress(library, name));
}

// Loads one file that may be the library, through the check every library
// passes; a file that is there but refused is named with its reason on
// standard error, and `refused` set.
void* LoadCandidate(const std::string& path, bool* refused) {
    PlatLibraryProblem problem;
    void* library = PlatLoadLibraryChecked(path.c_str(), &problem);
    if (!library && problem.fault != kPlatLibMissing) {
        *refused = true;
        PlatLeaveOutLibrary(nullptr, "H.264 library", PlatUtf8ToWide(path.c_str()), problem);
    }
    return library;
}

// The library beside the program, else the system's, found by its full path
// as the loader would find it by its name.
void* OpenLibraryFile(bool* refused) {
    if (g_TestPath[0]) return LoadCandidate(g_TestPath, refused);
    void* library = LoadCandidate(std::string(program_folder()) + "/" H264_LIBRARY_NAME, refused);
    if (library) return library;
    const std::string system = PlatFindSystemLibrary(H264_LIBRARY_NAME);
    return system.empty() ? nullptr : LoadCandidate(system, refused);
}

// Loads the library and its entry points; a library without the create and
// destroy functions would be called through null pointers, so it is refused.
// Either failure names its reason.
bool LoadLibrary() {
    ClearEntryPoints();
    bool refused = false;
    void* library = OpenLibraryFile(&refused);
    if (!library && refused) return codec_refusef(kH264LibraryMissing, "%s refused", H264_LIBRARY_NAME);
    if (!library) return codec_refusef(kH264LibraryMissing, "%s not found", H264_LIBRARY_NAME);
    Lookup(library, "WelsCreateSVCEncoder", g_H264.create_encoder);
    Lookup(library, "WelsDestroySVCEncoder", g_H264.destroy_encoder);
    Lookup(library, "WelsGetDecoderCapability", g_H264.decoder_capability);
    Lookup(library, "WelsCreateDecoder", g_H264.create_decoder);
    Lookup(library, "WelsDestroyDecoder", g_H264.destroy_decoder);
    Lookup(library, "WelsGetCodecVersion", g_H264.codec_version);
    Lookup(library, "WelsGetCodecVersionEx", g_H264.codec_version_ex);
    if (!g_H264.create_encoder || !g_H264.destroy_encoder || !g_H264.create_decoder || !g_H264.destroy_decoder) {
        const char* lacking = !g_H264.create_encoder    ? "WelsCreateSVCEncoder"
                              : !g_H264.destroy_encoder ? "WelsDestroySVCEncoder"
                              : !g_H264.create_decoder  ? "WelsCreateDecoder"
                                                        : "WelsDestroyDecoder";
        ClearEntryPoints();
        PlatFreeLibrary(library);
        return codec_refusef(kH264LibraryMissing, "%s lacks %s", H264_LIBRARY_NAME, lacking);
    }
    g_H264.handle = library;
    return true;
}

}  // namespace

int32_t h264_library_acquire() {
    std::lock_guard<std::mutex> hold(g_H264Lock);
    if (g_H264.references == UINT64_MAX) return 0;
    if (++g_H264.references == 1 && !LoadLibrary()) {
        --g_H264.references;
        return 0;
    }
    return 1;
}

void h264_library_release() {
    std::lock_guard<std::mutex> hold(g_H264Lock);
    if (g_H264.references == 0) return;
    if (--g_H264.references != 0) return;
    PlatFreeLibrary(g_H264.handle);
    g_H264.handle = nullptr;
    ClearEntryPoints();
}

const char* program_folder() {
    static char folder[4096];
    if (!folder[0]) {
        char* utf8 = FgWideToAnsi(FgGetExeDir());
        if (utf8 && strlen(utf8) < sizeof folder) strcpy(folder, utf8);
        free(utf8);
    }
    return folder;
}

void h264_library_set_path_for_testing(const char* path) {
    g_TestPath[0] = '\0';
    if (path && strlen(path) < sizeof g_TestPath) strcpy(g_TestPath, path);
}

void h264_decoder_destroy(H264Decoder* state) {
    if (state->decoder) {
        state->decoder->Uninitialize();
        if (g_H264.destroy_decoder) g_H264.destroy_decoder(state->decoder);
    }
    memset(state, 0, sizeof *state);
}

// The library's own decoding threads (DECODER_OPTION_NUM_OF_THREADS) are
// left off: in version 2.3.1 they decode some pictures otherwise than one
// thread does (an IDR picture of a 1080p libx264 movie off by up to 23
// levels) and can deadlock when pictures are flushed one at a time.
int32_t h264_decoder_reset(H264Decoder* state, bool conceal) {
    h264_decoder_destroy(state);
    ISVCDecoder* decoder = nullptr;
    if (!g_H264.create_decoder || g_H264.create_decoder(&decoder) != 0 || !decoder) return 0;
    g_DecodersMade.fetch_add(1, std::memory_order_relaxed);
    int quiet = WELS_LOG_QUIET;
    decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam params;
    memset(&params, 0, sizeof params);
    params.sVideoProperty.size = sizeof params.sVideoProperty;
    params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder->Initialize(&params);
    if (conceal) {
        int method = ERROR_CON_SLICE_COPY;
        if (decoder->SetOption(DECODER_OPTION_ERROR_CON_IDC, &method) != 0) {
            decoder->Uninitialize();
            g_H264.destroy_decoder(decoder);
            return 0;
        }
    }
    state->decoder = decoder;
    state->conceals = conceal ? 1 : 0;
    return 1;
}

// The library's decoder keeps its picture memory from one picture to the
// next; a new decoder allocates it again, zeroed, and the first touch of
// those pages costs more than a group of pictures decodes on some
// machines. A decoder whose last decode went well is therefore kept: an
// IDR picture leaves nothing of what the decoder did before it, and the
// pictures it still holds back for display order are let out first, so
// that none of them comes out after the new run's. A decoder that failed
// is not trusted to recover as a new one would (the frame scan decided its
// frames with a new one), nor is one that conceals.
int32_t h264_decoder_restart(H264Decoder* state) {
    ISVCDecoder* decoder = state->decoder;
    if (!decoder || state->conceals || state->failed) return h264_decoder_reset(state);
    for (int held = 0; held < kH264MaxHeldPictures; ++held) {
        uint8_t* planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info;
        memset(&info, 0, sizeof info);
        if (decoder->FlushFrame(planes, &info) != 0 || info.iBufferStatus != 1) break;
    }
    int remaining = -1;
    if (decoder->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining) != 0 || remaining != 0)
        return h264_decoder_reset(state);
    state->last_sample = 0;
    state->y = state->u = state->v = nullptr;
    state->failed = 0;
    return 1;
}

uint64_t h264_decoders_made() { return g_DecodersMade.load(std::memory_order_relaxed); }

void h264_encoder_params(ISVCEncoder* encoder, const Mp4Writer* writer, uint32_t bitrate, SEncParamExt* params) {
    memset(params, 0, sizeof *params);
    encoder->GetDefaultParams(params);
    const int width = static_cast<int>(writer->width), height = static_cast<int>(writer->height);
    const int rate = static_cast<int>(bitrate > INT32_MAX ? INT32_MAX : bitrate);
    const float fps = 1000000.0f / static_cast<float>(writer->interval);
    params->iUsageType = CAMERA_VIDEO_REAL_TIME;
    params->iPicWidth = width;
    params->iPicHeight = height;
    params->iTargetBitrate = rate;
    params->iRCMode = RC_QUALITY_MODE;
    params->fMaxFrameRate = fps;
    // One spatial layer, as the base parameters would make it.
    params->iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = params->sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = fps;
    layer.iSpatialBitrate = rate;
    // The pictures are BT.709 in limited range (rgb_to_i420): the sequence
    // parameter set says so, or players take them as BT.601.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;
}

ISVCEncoder* h264_encoder_create(const Mp4Writer* writer, uint32_t* bitrate) {
    ISVCEncoder* encoder = nullptr;
    if (!g_H264.create_encoder || g_H264.create_encoder(&encoder) != 0 || !encoder) return nullptr;
    // Quiet before Initialize, which otherwise prints a warning.
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt params;
    h264_encoder_params(encoder, writer, *bitrate, &params);
    const uint64_t requested = *bitrate > INT32_MAX ? INT32_MAX : *bitrate;
    if (encoder->InitializeExt(&params) != 0) {
        // Lower multiples of a tenth of the maximum, from the one below the
        // first at or above the requested rate down to the tenth itself.
        const uint64_t step = writer->max_bitrate / 10;
        bool initialised = false;
        if (step > 0) {
            uint64_t top = step;
            while (top < *bitrate && top < writer->max_bitrate) top += step;
            for (uint64_t rate = top - step; rate >= step && !initialised; rate -= step) {
                *bitrate = static_cast<uint32_t>(rate > INT32_MAX ? INT32_MAX : rate);
                h264_encoder_params(encoder, writer, *bitrate, &params);
                initialised = encoder->InitializeExt(&params) == 0;
            }
        }
        // The library caps the rate by its highest level, which may lie
        // below every such multiple at high frame rates: halve instead.
        for (uint64_t rate = requested / 2; rate >= kLowestBitrate && !initialised; rate /= 2) {
            *bitrate = static_cast<uint32_t>(rate);
            h264_encoder_params(encoder, writer, *bitrate, &params);
            initialised = encoder->InitializeExt(&params) == 0;
        }
        if (!initialised) {
            g_H264.destroy_encoder(encoder);
            return nullptr;
        }
    }
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params);
    return encoder;
}

void h264_encoder_destroy(ISVCEncoder* encoder) {
    if (!encoder) return;
    encoder->Uninitialize();
    if (g_H264.destroy_encoder) g_H264.destroy_encoder(encoder);
}
