// MP4 movies at 1080p, each beside its peer in the same run:
// - two libx264 baseline movies of 600 frames (8 Mb/s), one with a key frame
//   every 250 frames (libx264's default) and one every 60 (2 s, as phones
//   record): the open (the tables and the first picture; bench_mp4_jump
//   prints it over reading every frame) against reading all frames one
//   after another through the facade and against OpenCV's VideoCapture
//   open; sequential reads against a bare OpenH264 decode loop
//   on the same samples and against ffmpeg's decode to RGB with as many
//   threads as ours;
// - frame steps through a whole group of pictures of the 250-frame movie,
//   the movie opened again for every pass as a user opens a file: forward
//   from its key frame to its last frame, and backward from the next key
//   frame down to its key frame, against OpenCV's VideoCapture seeking;
//   backward with the picture memory an earlier reader of the process left
//   (warm) and with fresh memory each pass (cold: first touch of every page
//   the kept pictures take), with huge pages and without;
//   each pass's page faults counted, and whether the kept pictures' memory
//   got huge pages (its AnonHugePages);
// - the first touch of fresh memory on this machine, per 4 KiB page, in
//   4 KiB pages and in huge pages, the huge pages both just freed by the
//   process and after some idle seconds (a virtual machine may have handed
//   free memory back to its host by then, and takes it back on the first
//   touch), so that the cold rows can be told from the code;
// - a decode started again at the group's key frame with a new decoder and
//   with the decoder of the run before, kept: what the first step back
//   pays beside its decode;
// - RGB ↔ I420 against OpenCV's cvtColor, with one and all threads;
// - encoding through the facade against a bare OpenH264 EncodeFrame loop on
//   the same frames, with libx264's ultrafast rate printed beside them.
// Arguments of the form threads: 1 and the processor count; run the
// one-thread rows pinned (taskset -c 2) and the others on as many cores.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "image/pool.h"
#include "media/codec.h"
#include "media/h264.h"
#include "media/i420.h"
#include "media/mp4.h"
#include "media/mp4_picture_store.h"

#ifdef KV_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif
#ifdef KV_HAVE_VIDEOIO
#include <opencv2/videoio.hpp>
#endif

namespace {

constexpr uint64_t kW = 1920, kH = 1080, kMovieFrames = 600, kEncodeFrames = 30;
// The group of pictures the steps go through: frames 250 .. 499 of the
// movie with a key frame every 250 frames.
constexpr uint64_t kGroupFirst = 250, kGroupLast = 499;

std::string g_dir;
std::string MoviePath() { return g_dir + "/movie.mp4"; }  // key frame every 250 frames
std::string ShortGopPath() { return g_dir + "/gop60.mp4"; }  // ... every 60 frames
std::string RgbPath() { return g_dir + "/frames.rgb"; }
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::vector<uint8_t> g_rgb;   // kEncodeFrames frames of the movie as RGB
std::vector<uint8_t> g_i420;  // ... and as I420 by rgb_to_i420
std::vector<std::vector<uint8_t>> g_units;  // the movie's samples in start-code form
size_t g_prefixBytes = 0;                   // of the parameter sets before the first sample

bool Run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Real seconds of an ffmpeg run with -benchmark, the best of three.
double FfmpegSeconds(const std::string& args) {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        FILE* p = popen(("ffmpeg -nostdin -hide_banner -benchmark " + args + " 2>&1").c_str(), "r");
        if (!p) return 0;
        char line[512];
        double rtime = 0;
        while (fgets(line, sizeof line, p))
            if (const char* r = strstr(line, "rtime=")) rtime = atof(r + 6);
        pclose(p);
        if (rtime > 0 && (best == 0 || rtime < best)) best = rtime;
    }
    return best;
}

bool LoadSamples() {
    FILE* f = fopen(MoviePath().c_str(), "rb");
    if (!f) return false;
    Mp4Reader* r = mp4_reader_parse(f);
    if (!r) {
        fclose(f);
        return false;
    }
    g_prefixBytes = r->prefix_size;
    for (uint32_t i = 0; i < r->sample_count; ++i) {
        const Mp4Sample& s = r->samples[i];
        // The parameter sets before the first sample, as the reader feeds them.
        const size_t at = i == 0 ? r->prefix_size : 0;
        std::vector<uint8_t> unit(at + size_t{s.size});
        memcpy(unit.data(), r->prefix, at);
        if (fseeko(f, static_cast<off_t>(s.offset), SEEK_SET) != 0 || fread(unit.data() + at, 1, s.size, f) != s.size)
            return false;
        for (size_t n = 0; n + 4 <= unit.size();) {
            const size_t length = (size_t(unit[n]) << 24) | (unit[n + 1] << 16) | (unit[n + 2] << 8) | unit[n + 3];
            unit[n] = unit[n + 1] = unit[n + 2] = 0;
            unit[n + 3] = 1;
            n += 4 + length;
        }
        g_units.push_back(std::move(unit));
    }
    codec_mp4_close(r);
    fclose(f);
    return true;
}

bool MakeFixtures() {
    char pattern[] = "/tmp/bench_mp4_XXXXXX";
    if (!mkdtemp(pattern)) return false;
    g_dir = pattern;
    for (const auto& [path, gop] : {std::pair{MoviePath(), 250}, std::pair{ShortGopPath(), 60}})
        if (!Run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                 std::to_string(kMovieFrames) + " -c:v libx264 -profile:v baseline -bf 0 -g " + std::to_string(gop) +
                 " -x264-params scenecut=0 -b:v 8M -maxrate 8M -bufsize 8M -pix_fmt yuv420p '" + path + "'"))
            return false;
    if (!Run("ffmpeg -nostdin -y -i '" + MoviePath() + "' -frames:v " + std::to_string(kEncodeFrames) +
             " -f rawvideo -pix_fmt rgb24 '" + RgbPath() + "'"))
        return false;
    g_rgb.resize(kW * kH * 3 * kEncodeFrames);
    FILE* f = fopen(RgbPath().c_str(), "rb");
    if (!f || fread(g_rgb.data(), 1, g_rgb.size(), f) != g_rgb.size()) return false;
    fclose(f);
    g_i420.resize(kW * kH * 3 / 2 * kEncodeFrames);
    for (uint64_t k = 0; k < kEncodeFrames; ++k) {
        uint8_t* y = g_i420.data() + k * kW * kH * 3 / 2;
        rgb_to_i420(kW, kH, g_rgb.data() + k * kW * kH * 3, y, y + kW * kH, y + kW * kH * 5 / 4);
    }
    return h264_library_acquire() && LoadSamples();
}

std::string PathOf(int movie) { return movie == 0 ? MoviePath() : ShortGopPath(); }

void Mp4Open(benchmark::State& state, int movie) {
    for (auto _ : state) {
        codec_file* f = codec_file_open(Wide(PathOf(movie)).c_str(), nullptr, nullptr);
        if (!f || f->info.frame_count != kMovieFrames) state.SkipWithError("open failed");
        codec_file_close(f);
    }
}

// Every frame read one after another, from a movie opened before.
void Mp4ReadAll(benchmark::State& state, int movie) {
    codec_file* f = codec_file_open(Wide(PathOf(movie)).c_str(), nullptr, nullptr);
    if (!f) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> frame(kW * kH * 3);
    for (auto _ : state)
        for (uint64_t k = 0; k < kMovieFrames; ++k)
            if (!codec_file_read_frame(f, 0, k, 0, frame.data())) state.SkipWithError("read failed");
    codec_file_close(f);
    state.counters["fps"] = benchmark::Counter(kMovieFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Mp4Open(benchmark::State& state) { Mp4Open(state, 0); }
void BM_Mp4OpenShortGop(benchmark::State& state) { Mp4Open(state, 1); }
void BM_Mp4ReadSequential(benchmark::State& state) { Mp4ReadAll(state, 0); }
void BM_Mp4ReadShortGop(benchmark::State& state) { Mp4ReadAll(state, 1); }

// How a pass of steps runs: forward, or backward with the picture memory
// left by the pass before (warm), or with fresh memory (cold) in huge pages
// or in 4 KiB pages.
enum class Steps { kForward, kBackward, kBackwardCold, kBackwardCold4k };

// The row running; per row, each timed pass's time and first step in ms,
// and its page faults.
std::string g_row;
struct Passes {
    std::vector<double> ms, first_ms, faults;
};
std::map<std::string, Passes> g_passes;
// Of the kept pictures' memory after the last cold pass: bytes mapped and
// in huge pages.
uint64_t g_storeBytes = 0, g_storeHuge = 0;

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

uint64_t PageFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_minflt + u.ru_majflt);
}

// The mapping of `bytes` in /proc/self/smaps (the idle picture memory a
// closed reader left): its size and its AnonHugePages, in bytes.
void StoreMapping(uint64_t bytes, uint64_t* size, uint64_t* huge) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in = false;
    while (std::getline(smaps, line)) {
        unsigned long long kb = 0;
        if (sscanf(line.c_str(), "Size: %llu kB", &kb) == 1) {
            in = kb * 1024 == bytes;
            if (in) *size = kb * 1024;
        } else if (in && sscanf(line.c_str(), "AnonHugePages: %llu kB", &kb) == 1) {
            *huge = kb * 1024;
            return;
        }
    }
}

// Steps through the group of frames 250 .. 499 of a freshly opened movie,
// each pass timed whole: forward from the group's key frame (shown before
// the pass), or backward from the next key frame (shown before the pass)
// down to the group's key frame. A warm pass first runs one untimed pass
// when no reader has left picture memory yet.
// The group a pass steps through: frames first .. last of a movie (PathOf).
struct StepGroup {
    int movie;
    uint64_t first, last;
};
constexpr StepGroup kGop250Group{0, kGroupFirst, kGroupLast}, kGop60Group{1, 60, 119};

void Mp4Steps(benchmark::State& state, Steps steps, const StepGroup& group = kGop250Group) {
    const bool backward = steps != Steps::kForward;
    std::vector<uint8_t> frame(kW * kH * 3);
    auto pass = [&](bool timed) {
        if (steps == Steps::kBackwardCold || steps == Steps::kBackwardCold4k) mp4_picture_store_trim();
        mp4_picture_store_use_huge_pages(steps != Steps::kBackwardCold4k);
        codec_file* f = codec_file_open(Wide(PathOf(group.movie)).c_str(), nullptr, nullptr);
        if (!f || !codec_file_read_frame(f, 0, backward ? group.last + 1 : group.first, 0, frame.data())) {
            state.SkipWithError("open failed");
            codec_file_close(f);
            return false;
        }
        if (timed) state.ResumeTiming();
        const uint64_t faults = PageFaults();
        const auto start = std::chrono::steady_clock::now();
        auto first = start;
        const uint64_t from = backward ? group.last : group.first + 1, to = backward ? group.first : group.last;
        for (uint64_t k = from;; k = backward ? k - 1 : k + 1) {
            if (!codec_file_read_frame(f, 0, k, 0, frame.data())) state.SkipWithError("read failed");
            if (k == from) first = std::chrono::steady_clock::now();
            if (k == to) break;
        }
        const auto end = std::chrono::steady_clock::now();
        const uint64_t faulted = PageFaults() - faults;
        if (timed) state.PauseTiming();
        codec_file_close(f);
        mp4_picture_store_use_huge_pages(true);
        if (timed) {
            Passes& p = g_passes[g_row];
            p.ms.push_back(Ms(end - start));
            p.first_ms.push_back(Ms(first - start));
            p.faults.push_back(static_cast<double>(faulted));
            if (steps == Steps::kBackwardCold) {
                g_storeBytes = g_storeHuge = 0;
                StoreMapping(mp4_picture_store_idle_bytes(), &g_storeBytes, &g_storeHuge);
            }
        }
        return true;
    };
    if (steps == Steps::kBackward && mp4_picture_store_idle_bytes() == 0 && !pass(false)) return;
    for (auto _ : state) {
        state.PauseTiming();
        if (!pass(true)) break;
        state.ResumeTiming();
    }
}
void BM_Mp4StepForward(benchmark::State& state) { Mp4Steps(state, Steps::kForward); }
void BM_Mp4StepBackward(benchmark::State& state) { Mp4Steps(state, Steps::kBackward); }
void BM_Mp4StepBackwardCold(benchmark::State& state) { Mp4Steps(state, Steps::kBackwardCold); }
void BM_Mp4StepBackwardCold4k(benchmark::State& state) { Mp4Steps(state, Steps::kBackwardCold4k); }
// The same through a group of 60 frames (as phones record): 59 steps
// forward (61 .. 119), 60 backward (119 .. 60).
void BM_Mp4StepForwardGop60(benchmark::State& state) { Mp4Steps(state, Steps::kForward, kGop60Group); }
void BM_Mp4StepBackwardGop60(benchmark::State& state) { Mp4Steps(state, Steps::kBackward, kGop60Group); }
// Steps in a pass: 249 forward (251 .. 499), 250 backward (499 .. 250).
constexpr double kForwardSteps = kGroupLast - kGroupFirst, kBackwardSteps = kGroupLast - kGroupFirst + 1;

// The first touch of `pages` fresh 4 KiB pages: one byte written in each
// page of a new mapping, advised to use huge pages or not. Memory the
// process has just freed is mapped again at once; after `idle` seconds a
// virtual machine may have given it back to its host. The kernel hands out
// the free pages it has not given back first, so the idle row touches as
// much as the kept pictures may take.
constexpr uint64_t kTouchPages = 8192, kBoundPages = kMp4PictureCacheBytes >> 12;
void PageTouch(benchmark::State& state, bool huge, uint64_t pages = kTouchPages, unsigned idle = 0) {
    const uint64_t bytes = pages << 12;
    for (auto _ : state) {
        state.PauseTiming();
        if (idle) sleep(idle);
        // A huge page maps only at a 2 MiB boundary: map more and start at one.
        void* raw = mmap(nullptr, bytes + kMp4StoreAlignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + kMp4StoreAlignment - 1) &
                                                ~(kMp4StoreAlignment - 1));
        madvise(p, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        state.ResumeTiming();
        for (uint64_t i = 0; i < bytes; i += 4096) p[i] = 1;
        benchmark::ClobberMemory();
        state.PauseTiming();
        munmap(raw, bytes + kMp4StoreAlignment);
        state.ResumeTiming();
    }
}
void BM_PageTouch4k(benchmark::State& state) { PageTouch(state, false); }
void BM_PageTouchHuge(benchmark::State& state) { PageTouch(state, true); }
// Where the guest reports free pages to its host, free blocks of 8 MiB go
// back about two seconds after they are freed.
void BM_PageTouchHugeIdle(benchmark::State& state) { PageTouch(state, true, kBoundPages, 4); }

#ifdef KV_HAVE_VIDEOIO
// OpenCV's VideoCapture (its FFmpeg back end) on the same movie.
void CvOpen(benchmark::State& state, int movie) {
    for (auto _ : state) {
        cv::VideoCapture capture(PathOf(movie), cv::CAP_FFMPEG);
        if (!capture.isOpened()) state.SkipWithError("VideoCapture failed");
    }
}
void BM_CvOpen(benchmark::State& state) { CvOpen(state, 0); }
void BM_CvOpenShortGop(benchmark::State& state) { CvOpen(state, 1); }

// Forward: one grab and retrieve per step from the group's key frame;
// backward: a seek to each frame before it is read, from frame 499 down
// over the first kCvBackwardSteps steps (each seek decodes from the key
// frame, so the whole group would take minutes).
constexpr uint64_t kCvBackwardSteps = 20;
void CvSteps(benchmark::State& state, bool backward) {
    cv::Mat frame;
    for (auto _ : state) {
        state.PauseTiming();
        cv::VideoCapture capture(MoviePath(), cv::CAP_FFMPEG);
        capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(backward ? kGroupLast + 1 : kGroupFirst));
        if (!capture.read(frame)) state.SkipWithError("VideoCapture failed");
        state.ResumeTiming();
        if (backward) {
            for (uint64_t k = kGroupLast + 1; k-- > kGroupLast + 1 - kCvBackwardSteps;) {
                capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(k));
                if (!capture.read(frame)) state.SkipWithError("read failed");
            }
        } else {
            for (uint64_t k = kGroupFirst + 1; k <= kGroupLast; ++k)
                if (!capture.read(frame)) state.SkipWithError("read failed");
        }
    }
}
void BM_CvStepForward(benchmark::State& state) { CvSteps(state, false); }
void BM_CvStepBackward(benchmark::State& state) { CvSteps(state, true); }
#endif

// OpenH264 alone on the same samples: a new decoder, every sample decoded.
void BM_BareDecode(benchmark::State& state) {
    for (auto _ : state) {
        H264Decoder d{};
        if (!h264_decoder_reset(&d)) state.SkipWithError("no decoder");
        for (const auto& unit : g_units) {
            uint8_t* planes[3] = {};
            SBufferInfo info;
            memset(&info, 0, sizeof info);
            if (d.decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info) != 0 ||
                info.iBufferStatus != 1)
                state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(planes[0]);
        }
        h264_decoder_destroy(&d);
    }
    state.counters["fps"] = benchmark::Counter(kMovieFrames, benchmark::Counter::kIsIterationInvariantRate);
}

// A decode started again at the group's key frame, as the first step back
// starts it: the key frame decoded (with the parameter sets before it) by
// a decoder made anew, whose picture memory is allocated and touched
// again, and by the decoder of the run before, kept (h264_decoder_restart).
void DecoderStart(benchmark::State& state, bool kept) {
    std::vector<uint8_t> key(g_units[0].begin(), g_units[0].begin() + static_cast<ptrdiff_t>(g_prefixBytes));
    key.insert(key.end(), g_units[kGroupFirst].begin(), g_units[kGroupFirst].end());
    H264Decoder d{};
    auto decode = [&d](const std::vector<uint8_t>& unit) {
        uint8_t* planes[3] = {};
        SBufferInfo info;
        memset(&info, 0, sizeof info);
        bool shown = d.decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info) == 0;
        for (int flushes = 0; shown && info.iBufferStatus != 1 && flushes < kH264MaxHeldPictures; ++flushes)
            shown = d.decoder->FlushFrame(planes, &info) == 0;
        d.last_sample = 1;
        return shown && info.iBufferStatus == 1;
    };
    // The run before: the key frame and the group's next pictures.
    if (!h264_decoder_reset(&d) || !decode(key)) state.SkipWithError("no decoder");
    for (auto _ : state) {
        state.PauseTiming();
        for (uint64_t k = kGroupFirst + 1; k < kGroupFirst + 4; ++k) decode(g_units[k]);
        state.ResumeTiming();
        if (!(kept ? h264_decoder_restart(&d) : h264_decoder_reset(&d)) || !decode(key))
            state.SkipWithError("decode failed");
    }
    h264_decoder_destroy(&d);
}
void BM_DecoderStartNew(benchmark::State& state) { DecoderStart(state, false); }
void BM_DecoderStartKept(benchmark::State& state) { DecoderStart(state, true); }

void BM_RgbToI420(benchmark::State& state) {
    std::vector<uint8_t> out(kW * kH * 3 / 2);
    for (auto _ : state) {
        rgb_to_i420(kW, kH, g_rgb.data(), out.data(), out.data() + kW * kH, out.data() + kW * kH * 5 / 4);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_I420ToRgb(benchmark::State& state) {
    std::vector<uint8_t> out(kW * kH * 3);
    const uint8_t* y = g_i420.data();
    for (auto _ : state) {
        i420_to_rgb_rows(kW, kH, kW, kH, y, y + kW * kH, y + kW * kH * 5 / 4, out.data(), kW, kW / 2,
                         *i420_matrix(kI420MatrixBt709, false));
        benchmark::DoNotOptimize(out.data());
    }
}

#ifdef KV_HAVE_OPENCV
void BM_CvRgbToI420(benchmark::State& state) {
    const cv::Mat rgb(static_cast<int>(kH), static_cast<int>(kW), CV_8UC3, g_rgb.data());
    cv::Mat out(static_cast<int>(kH * 3 / 2), static_cast<int>(kW), CV_8UC1);
    for (auto _ : state) {
        cv::cvtColor(rgb, out, cv::COLOR_RGB2YUV_I420);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_CvI420ToRgb(benchmark::State& state) {
    const cv::Mat yuv(static_cast<int>(kH * 3 / 2), static_cast<int>(kW), CV_8UC1, g_i420.data());
    cv::Mat out(static_cast<int>(kH), static_cast<int>(kW), CV_8UC3);
    for (auto _ : state) {
        cv::cvtColor(yuv, out, cv::COLOR_YUV2RGB_I420);
        benchmark::DoNotOptimize(out.data);
    }
}
#else
// Registered only with OpenCV; kept so that the pairs build without it.
void BM_CvRgbToI420(benchmark::State& state) { state.SkipWithError("no OpenCV"); }
void BM_CvI420ToRgb(benchmark::State& state) { state.SkipWithError("no OpenCV"); }
#endif

// Encoding the frames through the facade: conversion, encoder and file.
void BM_Mp4Encode(benchmark::State& state) {
    const std::wstring path = Wide(g_dir + "/written.mp4");
    for (auto _ : state) {
        codec_file_info info{kCodecKindMovie, 1, 0, 3, kW, kH, 33333};
        codec_file* f = codec_file_create(path.c_str(), &info, nullptr);
        for (uint64_t k = 0; f && k < kEncodeFrames; ++k)
            if (!codec_file_write_frame(f, 0, 0, g_rgb.data() + k * kW * kH * 3)) state.SkipWithError("write failed");
        if (!codec_file_close(f)) state.SkipWithError("close failed");
    }
    state.counters["fps"] = benchmark::Counter(kEncodeFrames, benchmark::Counter::kIsIterationInvariantRate);
}

// OpenH264 alone on the same frames in I420, with the writer's settings.
void BM_BareEncode(benchmark::State& state) {
    Mp4Writer setup{};
    setup.width = kW;
    setup.height = kH;
    setup.interval = 33333;
    setup.max_bitrate = 30ull * kW * kH * 3 / 2 * 8;
    for (auto _ : state) {
        uint32_t rate = 5000000;
        ISVCEncoder* e = h264_encoder_create(&setup, &rate);
        if (!e) {
            state.SkipWithError("no encoder");
            break;
        }
        for (uint64_t k = 0; k < kEncodeFrames; ++k) {
            uint8_t* y = g_i420.data() + k * kW * kH * 3 / 2;
            SSourcePicture pic;
            memset(&pic, 0, sizeof pic);
            pic.iColorFormat = videoFormatI420;
            pic.iStride[0] = kW;
            pic.iStride[1] = pic.iStride[2] = kW / 2;
            pic.pData[0] = y;
            pic.pData[1] = y + kW * kH;
            pic.pData[2] = y + kW * kH * 5 / 4;
            pic.iPicWidth = kW;
            pic.iPicHeight = kH;
            SFrameBSInfo bs;
            memset(&bs, 0, sizeof bs);
            if (e->EncodeFrame(&pic, &bs) != 0) state.SkipWithError("encode failed");
            benchmark::DoNotOptimize(bs.iFrameSizeInBytes);
        }
        h264_encoder_destroy(e);
    }
    state.counters["fps"] = benchmark::Counter(kEncodeFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void PrintRatio(const std::string& what, double ours, double peer) {
    if (ours > 0 && peer > 0) printf("%-58s %.3f\n", what.c_str(), ours / peer);
}

}  // namespace

// A benchmark of whole runs (each iteration one pass), `passes` times, keeping the shortest.
void Register(const std::string& name, void (*run)(benchmark::State&), uint64_t threads, int passes = 3) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [run, threads, name](benchmark::State& s) {
                                     g_row = name;
                                     kvbench::SetThreads(threads);
                                     run(s);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(passes)
        ->ComputeStatistics("min", kvbench::Shortest)
        ->ReportAggregatesOnly(true);
}

int main(int argc, char** argv) {
    PoolStart();
    if (!MakeFixtures()) {
        fprintf(stderr, "could not make the 1080p movie (ffmpeg with libx264 and OpenH264 needed)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    const uint64_t all = PoolGetProcessorCount();
    const std::vector<uint64_t> counts = all == 1 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{1, all};
    for (uint64_t t : counts) {
        const std::string threads = "/t" + std::to_string(t);
        Register("mp4_open/gop250" + threads, BM_Mp4Open, t);
        Register("mp4_read/gop250" + threads, BM_Mp4ReadSequential, t);
        Register("mp4_open/gop60" + threads, BM_Mp4OpenShortGop, t);
        Register("mp4_read/gop60" + threads, BM_Mp4ReadShortGop, t);
        Register("mp4_encode" + threads, BM_Mp4Encode, t);
    }
    // The steps' ratios take the median of five passes of each row. The
    // passes of the rows and thread counts take turns, one of each per
    // round, so that a change in the machine's load over the minutes they
    // take falls on every row alike: a ratio of two rows, or of one row at
    // two thread counts, compares passes run seconds apart. The cold rows
    // go first in a round, so that the warm backward pass finds the memory
    // a pass in huge pages left, as a reader after a reader does.
    using Row = std::pair<const char*, void (*)(benchmark::State&)>;
    const Row steps[] = {{"mp4_step_backward_cold4k", BM_Mp4StepBackwardCold4k},
                         {"mp4_step_backward_cold", BM_Mp4StepBackwardCold},
                         {"mp4_step_forward", BM_Mp4StepForward},
                         {"mp4_step_backward", BM_Mp4StepBackward},
                         {"mp4_step_forward_gop60", BM_Mp4StepForwardGop60},
                         {"mp4_step_backward_gop60", BM_Mp4StepBackwardGop60}};
    for (int round = 0; round < 5; ++round)
        for (const auto& [row, run] : steps)
            for (uint64_t t : counts) Register(std::string(row) + "/t" + std::to_string(t), run, t, 1);
#ifdef KV_HAVE_VIDEOIO
    Register("cv_open/gop250", BM_CvOpen, 1);
    Register("cv_open/gop60", BM_CvOpenShortGop, 1);
    Register("cv_step_forward", BM_CvStepForward, 1);
    Register("cv_step_backward", BM_CvStepBackward, 1);
#endif
    Register("page_touch/4k", BM_PageTouch4k, 1);
    Register("page_touch/huge", BM_PageTouchHuge, 1);
    Register("page_touch/huge_idle", BM_PageTouchHugeIdle, 1);
    Register("decoder_start/new", BM_DecoderStartNew, 1);
    Register("decoder_start/kept", BM_DecoderStartKept, 1);
    Register("bare_decode", BM_BareDecode, 1);
    Register("bare_encode", BM_BareEncode, 1);
    kvbench::Pairs pairs;
    pairs.Add("rgb_to_i420", "1920x1080", BM_RgbToI420, BM_CvRgbToI420);
    pairs.Add("i420_to_rgb_rows", "1920x1080", BM_I420ToRgb, BM_CvI420ToRgb);
    kvbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    pairs.Print(reporter);

    // ffmpeg's own decode to RGB and libx264's ultrafast encode, in ms, with
    // the same thread counts as ours: each ratio divides by the peer at the
    // same number of threads.
    auto ffmpegDecode = [](uint64_t t) {
        return 1000 * FfmpegSeconds("-threads " + std::to_string(t) + " -i '" + MoviePath() +
                                    "' -pix_fmt rgb24 -f null -");
    };
    auto x264Encode = [](uint64_t t) {
        return 1000 * FfmpegSeconds("-f rawvideo -pix_fmt rgb24 -s 1920x1080 -r 30 -i '" + RgbPath() +
                                    "' -c:v libx264 -preset ultrafast -threads " + std::to_string(t) +
                                    " -pix_fmt yuv420p -f null -");
    };
    const double ffmpeg_decode = ffmpegDecode(1), ffmpeg_decode_all = all == 1 ? ffmpeg_decode : ffmpegDecode(all);
    const double x264_encode = x264Encode(1), x264_encode_all = all == 1 ? x264_encode : x264Encode(all);
    printf("\nmovie ratios (ours / peer, time: below 1 means ours is faster)\n");
    for (uint64_t t : counts) {
        const std::string threads = "/t" + std::to_string(t);
        const double ffmpeg = t == 1 ? ffmpeg_decode : ffmpeg_decode_all;
        const std::string peer = "ffmpeg -threads " + std::to_string(t);
        printf("-- %llu thread%s\n", static_cast<unsigned long long>(t), t == 1 ? "" : "s");
        for (const char* movie : {"gop250", "gop60"}) {
            const std::string m = std::string("/") + movie;
            PrintRatio(std::string("open / sequential read of all frames, ") + movie + " (goal <= 0.4)",
                       reporter.Time("mp4_open" + m + threads), reporter.Time("mp4_read" + m + threads));
            PrintRatio(std::string("open / OpenCV VideoCapture open, ") + movie,
                       reporter.Time("mp4_open" + m + threads), reporter.Time("cv_open" + m));
        }
        // Per step, the median pass of each row.
        auto step = [&](const std::string& row) {
            const auto it = g_passes.find(row + threads);
            const double steps = row == "mp4_step_forward"          ? kForwardSteps
                                 : row == "mp4_step_forward_gop60"  ? 59
                                 : row == "mp4_step_backward_gop60" ? 60
                                                                    : kBackwardSteps;
            return it == g_passes.end() ? 0.0 : Median(it->second.ms) / steps;
        };
        const double forward = step("mp4_step_forward"), backward = step("mp4_step_backward");
        printf("%-58s %.2f ms / %.2f ms\n", "step forward / backward through a 250-frame group", forward, backward);
        PrintRatio("backward step / forward step (goal <= 2)", backward, forward);
        const double forward60 = step("mp4_step_forward_gop60"), backward60 = step("mp4_step_backward_gop60");
        printf("%-58s %.2f ms / %.2f ms\n", "step forward / backward through a 60-frame group", forward60, backward60);
        PrintRatio("backward step / forward step, 60-frame group (goal <= 2)", backward60, forward60);
        // The first step back decodes the group from its key frame: 250
        // pictures, each as dear as a forward step.
        for (const char* row : {"", "_cold", "_cold4k"}) {
            const std::string name = std::string("mp4_step_backward") + row;
            const std::string what = *row == 0 ? "" : strcmp(row, "_cold") == 0 ? ", fresh memory in huge pages"
                                                                                  : ", fresh memory in 4 KiB pages";
            if (*row) PrintRatio("backward step / forward step" + what, step(name), forward);
            const auto it = g_passes.find(name + threads);
            if (it == g_passes.end()) continue;
            PrintRatio("first backward step / decode of its 250 frames" + what, Median(it->second.first_ms),
                       forward * kBackwardSteps);
            printf("%-58s %.0f\n", ("page faults of a backward pass" + what).c_str(), Median(it->second.faults));
        }
        if (const auto it = g_passes.find("mp4_step_forward" + threads); it != g_passes.end())
            printf("%-58s %.0f\n", "page faults of a forward pass", Median(it->second.faults));
        // What a cold pass pays beyond a warm one, per 4 KiB of its faults.
        for (const char* row : {"_cold", "_cold4k"}) {
            const auto it = g_passes.find(std::string("mp4_step_backward") + row + threads);
            if (it == g_passes.end() || backward <= 0) continue;
            const double extra = (step(std::string("mp4_step_backward") + row) - backward) * kBackwardSteps;
            const std::string what = std::string("cold pass beyond warm, per 4 KiB of the bound") +
                                     (strcmp(row, "_cold") == 0 ? ", huge pages" : ", 4 KiB pages");
            printf("%-58s %.2f us\n", what.c_str(), extra * 1000 / kBoundPages);
        }
#ifdef KV_HAVE_VIDEOIO
        PrintRatio("forward step / OpenCV forward step", forward, reporter.Time("cv_step_forward") / kForwardSteps);
        PrintRatio("backward step / OpenCV backward step (seek)", backward,
                   reporter.Time("cv_step_backward") / kCvBackwardSteps);
#endif
        PrintRatio("sequential read / " + peer + " decode to RGB", reporter.Time("mp4_read/gop250" + threads), ffmpeg);
        // OpenH264's bare loops run on one thread whatever ours has.
        PrintRatio("sequential read / bare OpenH264 decode (one thread)", reporter.Time("mp4_read/gop250" + threads),
                   reporter.Time("bare_decode"));
        PrintRatio("facade encode / bare OpenH264 EncodeFrame (one thread)", reporter.Time("mp4_encode" + threads),
                   reporter.Time("bare_encode"));
    }
    // The machine's first touch, to tell it from the code in the cold rows.
    const double touch = reporter.Time("page_touch/4k") * 1000 / kTouchPages;
    const double touch_huge = reporter.Time("page_touch/huge") * 1000 / kTouchPages;
    const double touch_idle = reporter.Time("page_touch/huge_idle") * 1000 / kBoundPages;
    printf("\nfirst touch of a fresh 4 KiB page: %.2f us (%.2f us a 4 KiB page in huge pages just freed, %.2f us "
           "after 4 s idle)\n",
           touch, touch_huge, touch_idle);
    printf("... of the %llu MiB picture bound: %.2f s (%.2f s in huge pages just freed, %.2f s after 4 s idle)\n",
           static_cast<unsigned long long>(kMp4PictureCacheBytes >> 20), touch * (kMp4PictureCacheBytes >> 12) / 1e6,
           touch_huge * (kMp4PictureCacheBytes >> 12) / 1e6, touch_idle * (kMp4PictureCacheBytes >> 12) / 1e6);
    if (g_storeBytes)
        printf("kept pictures' memory after a cold pass: %llu MiB mapped, %llu MiB in huge pages\n",
               static_cast<unsigned long long>(g_storeBytes >> 20), static_cast<unsigned long long>(g_storeHuge >> 20));
    printf("a start at the key frame: %.1f ms with a new decoder, %.1f ms with the decoder kept\n",
           reporter.Time("decoder_start/new"), reporter.Time("decoder_start/kept"));
    const double read_all = reporter.Time("mp4_read/gop250/t" + std::to_string(all));
    if (read_all > 0) printf("sequential read, all threads: %.1f frames/s\n", kMovieFrames * 1000.0 / read_all);
    if (ffmpeg_decode > 0)
        printf("ffmpeg -threads 1 decode to RGB: %.1f frames/s\n", kMovieFrames * 1000.0 / ffmpeg_decode);
    if (all > 1 && ffmpeg_decode_all > 0)
        printf("ffmpeg -threads %llu decode to RGB: %.1f frames/s\n", static_cast<unsigned long long>(all),
               kMovieFrames * 1000.0 / ffmpeg_decode_all);
    const double encode_all = reporter.Time("mp4_encode/t" + std::to_string(all));
    if (encode_all > 0) printf("facade encode, all threads: %.1f frames/s\n", kEncodeFrames * 1000.0 / encode_all);
    if (x264_encode > 0)
        printf("libx264 -preset ultrafast -threads 1: %.1f frames/s\n", kEncodeFrames * 1000.0 / x264_encode);
    if (all > 1 && x264_encode_all > 0)
        printf("libx264 -preset ultrafast -threads %llu: %.1f frames/s\n", static_cast<unsigned long long>(all),
               kEncodeFrames * 1000.0 / x264_encode_all);
    h264_library_release();
    Run("rm -rf '" + g_dir + "'");
    benchmark::Shutdown();
    PoolStop();
    return 0;
}
