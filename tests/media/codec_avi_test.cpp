// AVI reading: files made by ffmpeg read frame-exact against ffmpeg's own
// decode (djpeg for MJPG frames, numpy for I420), and crafted files (broken
// counts, sizes, offsets, nesting, rates, truncation) read as far as they
// are sound and refused where they are not.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "media/avi_riff.h"
#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/codec_reason.h"
#include "media/support/avi_support.h"
#include "media/support/media_support.h"
#include "support/simd_levels.h"
#include "support/testsupport.h"

using kvavi::Build;
using kvavi::Chunk;
using kvavi::FacadeReadAll;
using kvavi::Ffmpeg;
using kvavi::FfmpegFrames;
using kvavi::FindChunk;
using kvavi::FramesOf;
using kvavi::Get32;
using kvavi::HdrlOf;
using kvavi::Idx1Entry;
using kvavi::Set32;
using kvmedia::Convert;
using kvmedia::Wide;

namespace {

constexpr int kFrames = 4;

class AviRead : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new kvtest::TempDir("avi_read"); }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->file(name); }
    // testsrc2 movies of kFrames frames made by one ffmpeg run: each output
    // is (file name, output options).
    static void MakeAll(int w, int h, const std::vector<std::pair<std::string, std::string>>& outputs) {
        std::string args = "-f lavfi -i testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=25";
        for (const auto& [name, options] : outputs)
            args += " -map 0 -frames " + std::to_string(kFrames) + " " + options + " " + kvtest::ShellQuote(File(name));
        ASSERT_TRUE(Ffmpeg(args));
    }
    static std::string Make(const std::string& name, int w, int h, const std::string& options) {
        MakeAll(w, h, {{name, options}});
        return File(name);
    }
    static std::string Bytes(const std::string& path) { return kvtest::ReadFileBytes(path); }
    static std::string Save(const std::string& name, const std::string& bytes) {
        EXPECT_TRUE(kvtest::WriteFileBytes(File(name), bytes));
        return File(name);
    }
    static kvtest::TempDir* dir_;
};
kvtest::TempDir* AviRead::dir_ = nullptr;

// RGB of I420 planes as numpy computes it: BT.601 in limited range (an AVI
// says nothing of its colours, and ffmpeg and GStreamer read it so), the
// coefficients from Kr 0.299 and Kb 0.114 times 1000 rounded, Y' = Y - 16,
// chroma from (x/2, y/2) of planes ceil(w/2) x ceil(h/2), divisions
// truncated.
std::string NumpyI420(const std::string& planes_path, int w, int h) {
    static const char* script = R"(
import sys, numpy as np
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cw, ch = (w + 1) // 2, (h + 1) // 2
frame = w * h + 2 * cw * ch
raw = np.fromfile(path, dtype=np.uint8)
out = []
def tdiv(a): return np.where(a < 0, -((-a) // 1000), a // 1000)
kr, kb = 0.299, 0.114
kg, cs = 1 - kr - kb, 255 / 224
k = lambda x: int(np.floor(1000 * x + 0.5))
a, rv, gu, gv, bu = k(255 / 219), k(cs * 2 * (1 - kr)), k(cs * 2 * (1 - kb) * kb / kg), k(cs * 2 * (1 - kr) * kr / kg), k(cs * 2 * (1 - kb))
for f in range(len(raw) // frame):
    p = raw[f * frame:(f + 1) * frame].astype(np.int64)
    y = p[:w * h].reshape(h, w) - 16
    u = p[w * h:w * h + cw * ch].reshape(ch, cw) - 128
    v = p[w * h + cw * ch:].reshape(ch, cw) - 128
    u = np.repeat(np.repeat(u, 2, 0), 2, 1)[:h, :w]
    v = np.repeat(np.repeat(v, 2, 0), 2, 1)[:h, :w]
    rgb = np.dstack([tdiv(a * y + rv * v), tdiv(a * y - gu * u - gv * v), tdiv(a * y + bu * u)])
    out.append(np.clip(rgb, 0, 255).astype(np.uint8))
np.concatenate(out).tofile(path + '.rgb')
)";
    if (kvtest::RunPython(script, {planes_path, std::to_string(w), std::to_string(h)}, nullptr) != 0) return {};
    return kvtest::ReadFileBytes(planes_path + ".rgb");
}

struct Made {
    const char* name;
    const char* options;
    const char* expected;  // ffmpeg pixel format of the expected frames, "djpeg" or "i420"
};

TEST_F(AviRead, FfmpegMoviesReadFrameExact) {
    const Made cases[] = {
        {"bgr24", "-c:v rawvideo -pix_fmt bgr24", "rgb24"},
        {"bgra", "-c:v rawvideo -pix_fmt bgra", "rgb24"},
        {"pal8", "-c:v rawvideo -pix_fmt pal8", "rgb24"},
        {"png", "-c:v png -vtag 'png '", "rgb24"},
        {"mjpg", "-c:v mjpeg -q:v 4", "djpeg"},
        {"i420", "-c:v rawvideo -pix_fmt yuv420p", "yuv420p"},
    };
    const std::pair<int, int> sizes[] = {{64, 48}, {62, 46}};
    auto name = [](const Made& c, int w) { return std::string(c.name) + "_" + std::to_string(w) + ".avi"; };
    // One ffmpeg run makes the movies of a size, one decodes them all.
    std::string decode;
    for (const auto& [w, h] : sizes) {
        std::vector<std::pair<std::string, std::string>> outputs;
        for (const Made& c : cases) outputs.push_back({name(c, w), c.options});
        MakeAll(w, h, outputs);
        for (const Made& c : cases) {
            const std::string avi = File(name(c, w));
            decode += " -i " + kvtest::ShellQuote(avi);
        }
    }
    int input = 0;
    std::string maps;
    for (const auto& [w, h] : sizes) {
        for (const Made& c : cases) {
            const std::string avi = File(name(c, w));
            const std::string in = std::to_string(input++);
            if (std::string(c.expected) == "djpeg") {
                maps += " -map " + in + " -c:v copy -f image2 " + kvtest::ShellQuote(avi + "_%03d.jpg");
            } else {
                maps += " -map " + in + " -f rawvideo -pix_fmt " + c.expected + " " + kvtest::ShellQuote(avi + ".raw");
            }
        }
    }
    ASSERT_TRUE(Ffmpeg(decode + maps));

    for (const auto& [w, h] : sizes) {
        for (const Made& c : cases) {
            const std::string avi = File(name(c, w));
            SCOPED_TRACE(avi);
            std::string expected;
            if (std::string(c.expected) == "djpeg") {
                for (int i = 1; i <= kFrames; ++i) {
                    char jpg[24];
                    snprintf(jpg, sizeof jpg, "_%03d.jpg", i);
                    int fw, fh, channels;
                    expected += kvmedia::DjpegPixels(avi + jpg, &fw, &fh, &channels);
                }
            } else if (std::string(c.expected) == "yuv420p") {
                expected = NumpyI420(avi + ".raw", w, h);
            } else {
                expected = kvtest::ReadFileBytes(avi + ".raw");
            }
            ASSERT_EQ(expected.size(), size_t(w) * h * 3 * kFrames);
            codec_file_info info{};
            const std::string ours = FacadeReadAll(avi, &info);
            EXPECT_EQ(info.kind, kCodecKindMovie);
            EXPECT_EQ(info.frame_count, uint64_t(kFrames));
            EXPECT_EQ(info.width, uint64_t(w));
            EXPECT_EQ(info.height, uint64_t(h));
            EXPECT_EQ(info.bytes_per_pixel, 3u);
            EXPECT_EQ(info.frame_interval, 40000u);
            EXPECT_TRUE(ours == expected);
        }
    }
}

// Uncompressed frames of odd widths as their writers lay them out: ffmpeg
// stores I420 planes tight, GStreamer's avimux pads each plane's rows to 4
// bytes (and the luma plane to an even number of rows: a 97 x 61 frame is
// 9,424 bytes, 8,955 tight), both pad DIB rows to 4 bytes. Each reads as
// its writer's own toolkit decodes it: GStreamer's I420 through its
// demuxer into lossless FFV1, which ffmpeg hands back as tight planes.
TEST_F(AviRead, UncompressedFramesOfOddWidthsReadAsTheirWritersDecodeThem) {
    KV_NEED_TOOLS("gst-launch-1.0", "gst:avenc_ffv1");
    const int w = 97, h = 61, frames = 3;
    auto gst = [&](const std::string& pipeline) {
        return kvtest::RunCommand("gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1") == 0;
    };
    const std::string source = "videotestsrc num-buffers=" + std::to_string(frames) +
                               " pattern=smpte ! video/x-raw,width=97,height=61,framerate=25/1,format=";
    for (const char* format : {"I420", "BGR", "BGRx"}) {
        const std::string avi = File(std::string("gst_") + format + ".avi");
        ASSERT_TRUE(gst(source + format + " ! avimux ! filesink location=" + kvtest::ShellQuote(avi)));
    }
    ASSERT_TRUE(gst("filesrc location=" + kvtest::ShellQuote(File("gst_I420.avi")) + " ! avidemux ! avenc_ffv1 ! matroskamux ! filesink location=" + kvtest::ShellQuote(File("gst_I420.mkv"))));
    ASSERT_TRUE(Ffmpeg("-i " + kvtest::ShellQuote(File("gst_I420.mkv")) + " -f rawvideo -pix_fmt yuv420p " + kvtest::ShellQuote(File("gst_I420.yuv"))));
    // The case at stake: GStreamer's chunks hold the padded planes.
    EXPECT_EQ(kvavi::FramesOf(Bytes(File("gst_I420.avi")))[0].data.size(), 9424u);
    const std::string ffmpeg_source =
        "-f lavfi -i testsrc=s=97x61:r=25 -frames " + std::to_string(frames) + " -c:v rawvideo ";
    ASSERT_TRUE(Ffmpeg(ffmpeg_source + "-pix_fmt yuv420p -vtag I420 " + kvtest::ShellQuote(File("ff_I420.avi"))));
    ASSERT_TRUE(Ffmpeg("-i " + kvtest::ShellQuote(File("ff_I420.avi")) + " -f rawvideo -pix_fmt yuv420p " + kvtest::ShellQuote(File("ff_I420.yuv"))));
    for (const char* format : {"bgr24", "bgra", "pal8"})
        ASSERT_TRUE(Ffmpeg(ffmpeg_source + "-pix_fmt " + format + " " + kvtest::ShellQuote(File(std::string("ff_") + format + ".avi"))));
    const std::pair<const char*, std::string> cases[] = {
        {"gst_I420.avi", NumpyI420(File("gst_I420.yuv"), w, h)},
        {"ff_I420.avi", NumpyI420(File("ff_I420.yuv"), w, h)},
        {"gst_BGR.avi", FfmpegFrames(File("gst_BGR.avi"), "rgb24")},
        {"gst_BGRx.avi", FfmpegFrames(File("gst_BGRx.avi"), "rgb24")},
        {"ff_bgr24.avi", FfmpegFrames(File("ff_bgr24.avi"), "rgb24")},
        {"ff_bgra.avi", FfmpegFrames(File("ff_bgra.avi"), "rgb24")},
        {"ff_pal8.avi", FfmpegFrames(File("ff_pal8.avi"), "rgb24")},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(expected.size(), size_t(w) * h * 3 * frames);
        codec_file_info info{};
        const std::string ours = FacadeReadAll(File(name), &info);
        EXPECT_EQ(info.width, uint64_t(w));
        EXPECT_EQ(info.height, uint64_t(h));
        EXPECT_TRUE(ours == expected);
    }
}

TEST_F(AviRead, GreyJpegFramesOfAColourStreamReadAsGrey) {
    // Grey JPEGs muxed as they are: ffmpeg declares the stream 24-bit.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=s=62x46:r=25 -frames 3 -pix_fmt gray " + kvtest::ShellQuote(File("g%d.pgm"))));
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(kvtest::RunCommand("cjpeg -grayscale -outfile " + kvtest::ShellQuote(File("g" + n + ".jpg")) + " " + kvtest::ShellQuote(File("g" + n + ".pgm"))), 0);
    }
    const std::string avi = File("grey_mjpg.avi");
    ASSERT_TRUE(Ffmpeg("-framerate 25 -i " + kvtest::ShellQuote(File("g%d.jpg")) + " -c:v copy " + kvtest::ShellQuote(avi)));
    ASSERT_EQ(Get32(Bytes(avi), FindChunk(Bytes(avi), "strf") + 8 + 12) >> 16, 24u);
    std::string expected;
    for (int i = 1; i <= 3; ++i) {
        int w, h, ch;
        expected += kvmedia::DjpegPixels(File("g" + std::to_string(i) + ".jpg"), &w, &h, &ch);
        ASSERT_EQ(ch, 1);
    }
    codec_file_info info{};
    const std::string ours = FacadeReadAll(avi, &info);
    EXPECT_EQ(info.bytes_per_pixel, 1u);
    EXPECT_EQ(info.frame_count, 3u);
    EXPECT_TRUE(ours == expected);
}

// A movie whose first stream is sound: its video stream (stream 1, chunks
// "01dc" or "01db") is read as ffmpeg decodes it.
TEST_F(AviRead, VideoStreamAfterASoundStream) {
    // Four frames at 25 fps after half a second of sound.
    const std::string inputs =
        "-f lavfi -i sine=d=0.5 -f lavfi -i testsrc2=s=62x46:r=25:d=0.16 -map 0:a -map 1:v -c:a pcm_s16le";
    ASSERT_TRUE(Ffmpeg(inputs + " -c:v rawvideo -pix_fmt bgr24 " + kvtest::ShellQuote(File("sound_raw.avi"))));
    ASSERT_TRUE(Ffmpeg(inputs + " -c:v rawvideo -pix_fmt yuv420p " + kvtest::ShellQuote(File("sound_i420.avi"))));
    for (const char* name : {"sound_raw.avi", "sound_i420.avi"}) {
        SCOPED_TRACE(name);
        const std::string bytes = Bytes(File(name));
        ASSERT_NE(FindChunk(bytes, "01dc"), std::string::npos);
        codec_file_info info{};
        const std::string ours = FacadeReadAll(File(name), &info);
        EXPECT_EQ(info.frame_count, uint64_t(kFrames));
        EXPECT_EQ(info.frame_interval, 40000u);
        if (std::string(name) == "sound_raw.avi") {
            EXPECT_TRUE(ours == FfmpegFrames(File(name), "rgb24"));
        } else {
            ASSERT_TRUE(Ffmpeg("-i " + kvtest::ShellQuote(File(name)) + " -f rawvideo -pix_fmt yuv420p " + kvtest::ShellQuote(File("sound_i420.yuv"))));
            EXPECT_TRUE(ours == NumpyI420(File("sound_i420.yuv"), 62, 46));
        }
    }
}

TEST_F(AviRead, RateAndRefusedStreams) {
    MakeAll(64, 48, {{"ntsc.avi", "-c:v mjpeg -r 30000/1001"},
                     {"y800.avi", "-c:v rawvideo -pix_fmt gray"},
                     {"mpng.avi", "-c:v png"},
                     {"grey_png.avi", "-c:v png -pix_fmt gray -vtag 'png '"}});
    codec_file_info info{};
    EXPECT_FALSE(FacadeReadAll(File("ntsc.avi"), &info).empty());
    EXPECT_EQ(info.frame_interval, 33367u);  // 1001 / 30000 s
    // ffmpeg's own tags for grey raw and PNG frames, and grey PNG streams
    // declared with 40 bits, are not frames this reader takes.
    for (const char* name : {"y800.avi", "mpng.avi", "grey_png.avi"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(codec_file_open(Wide(File(name)).c_str(), nullptr, nullptr), nullptr);
    }
}

// OpenCV's own MJPEG writer: some of its frames end a scan a few bits early
// (libjpeg warns "premature end of data segment" and completes them with
// zeros), and its grey movies have an 8-bit format without a colour table.
// Every frame reads, exact against OpenCV's decode of the frame's JPEG
// (libjpeg-turbo, as here), grey movies as grey; the frame count is
// OpenCV's own (its ffmpeg reader's).
TEST_F(AviRead, OpenCvMjpegMoviesReadAsLibjpegDecodesTheirFrames) {
    const char* script = R"(
import os, struct, sys
import cv2
import numpy as np
out = sys.argv[1]

def quiet(call):
    # libjpeg's warnings on the standard error stream: the frames that warn
    # are what the test is about.
    saved = os.dup(2)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    try:
        call()
    finally:
        os.dup2(saved, 2)
        os.close(saved)

rng = np.random.default_rng(1)
for name, colour, count in (('opencv_colour.avi', True, 30), ('opencv_grey.avi', False, 60)):
    path = out + '/' + name
    w = cv2.VideoWriter(path, cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*'MJPG'), 25, (64, 48), colour)
    assert w.isOpened()
    for i in range(count):
        img = rng.integers(0, 256, (48, 64, 3) if colour else (48, 64), dtype=np.uint8)
        w.write(cv2.GaussianBlur(img, (5, 5), 0))
    w.release()
    data = open(path, 'rb').read()
    at, frames = data.find(b'movi') + 4, []
    while at + 8 <= len(data) and data[at:at + 4] != b'idx1':
        size = struct.unpack('<I', data[at + 4:at + 8])[0]
        if data[at:at + 4] == b'00dc':
            jpeg = np.frombuffer(data[at + 8:at + 8 + size], np.uint8)
            quiet(lambda: frames.append(cv2.imdecode(jpeg, cv2.IMREAD_COLOR if colour else cv2.IMREAD_GRAYSCALE)))
            f = frames.pop()
            frames.append(f[:, :, ::-1] if colour else f)
        at += 8 + size + (size & 1)
    open(path + '.expect', 'wb').write(b''.join(np.ascontiguousarray(f).tobytes() for f in frames))
    cap, read = cv2.VideoCapture(path), [0]
    def count():
        while cap.read()[0]:
            read[0] += 1
    quiet(count)
    read = read[0]
    open(path + '.count', 'w').write('%d %d' % (len(frames), read))
)";
    ASSERT_EQ(kvtest::RunPython(script, {File("")}, nullptr), 0);
    int short_scans = 0;
    for (auto [name, bpp] : {std::pair{"opencv_colour.avi", 3u}, std::pair{"opencv_grey.avi", 1u}}) {
        SCOPED_TRACE(name);
        const std::string path = File(name);
        const std::string counts = Bytes(path + ".count");
        const uint64_t chunks = std::stoull(counts), opencv_frames = std::stoull(counts.substr(counts.find(' ')));
        for (const Chunk& c : FramesOf(Bytes(path))) short_scans += kvmedia::JpegWarnsOfAShortScan(c.data);
        codec_file_info info{};
        const std::string ours = FacadeReadAll(path, &info);
        EXPECT_EQ(info.frame_count, opencv_frames);
        EXPECT_EQ(info.frame_count, chunks);
        EXPECT_EQ(info.bytes_per_pixel, bpp);
        ASSERT_FALSE(ours.empty()) << "a frame failed to read";
        EXPECT_TRUE(ours == Bytes(path + ".expect"));
    }
    // The case at stake is there: frames that end a scan early.
    EXPECT_GT(short_scans, 0);
}

// ---- Crafted files ---------------------------------------------------------

class AviCrafted : public AviRead {
protected:
    // A 64 x 48 MJPG movie and its frames as read here (exact against djpeg
    // above), and a 62 x 46 raw 24-bit top-down movie and its frames as
    // ffmpeg decodes them; made when first asked for.
    static const std::string& Mjpg() {
        if (mjpg_.empty()) {
            mjpg_ = Bytes(Make("base_mjpg.avi", 64, 48, "-c:v mjpeg"));
            mjpg_frames_ = FacadeReadAll(File("base_mjpg.avi"));
        }
        return mjpg_;
    }
    static const std::string& MjpgFrames() { return Mjpg(), mjpg_frames_; }
    static const std::string& Raw() {
        if (raw_.empty()) {
            raw_ = Bytes(Make("base_raw.avi", 62, 46, "-c:v rawvideo -pix_fmt bgr24"));
            raw_frames_ = FfmpegFrames(File("base_raw.avi"), "rgb24");
        }
        return raw_;
    }
    static const std::string& RawFrames() { return Raw(), raw_frames_; }
    // Frames read from crafted bytes; -1 when the open fails.
    static int64_t Read(const std::string& name, const std::string& bytes, std::string* frames = nullptr,
                        codec_file_info* info = nullptr) {
        codec_file_info local{};
        codec_file_info* i = info ? info : &local;
        const std::string path = Save(name, bytes);
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        if (!f) return -1;
        *i = f->info;
        codec_file_close(f);
        std::string all = FacadeReadAll(path);
        if (frames) *frames = all;
        return static_cast<int64_t>(i->frame_count);
    }
    static std::string mjpg_, raw_, mjpg_frames_, raw_frames_;
};
std::string AviCrafted::mjpg_, AviCrafted::raw_, AviCrafted::mjpg_frames_, AviCrafted::raw_frames_;

std::string Frames(const std::string& all, uint64_t frame_bytes, std::initializer_list<int> which) {
    std::string out;
    for (int i : which) out += all.substr(i * frame_bytes, frame_bytes);
    return out;
}

// An "idx1" entry for each chunk, as the chunks would lie in the movie.
std::vector<Idx1Entry> Idx1Of(const std::vector<Chunk>& chunks) {
    const std::vector<uint32_t> at = kvavi::MoviOffsets(chunks);
    std::vector<Idx1Entry> idx1;
    for (size_t i = 0; i < chunks.size(); ++i)
        idx1.push_back(Idx1Entry{chunks[i].fourcc, at[i], static_cast<uint32_t>(chunks[i].data.size())});
    return idx1;
}

TEST_F(AviCrafted, HeaderCountsAboveAndBelowTheTruth) {
    const uint64_t fb = 64 * 48 * 3;
    std::string frames;
    for (uint32_t declared : {2u, 100u}) {
        std::string b = Mjpg();
        Set32(b, FindChunk(b, "avih") + 8 + 16, declared);
        SCOPED_TRACE(declared);
        EXPECT_EQ(Read("count.avi", b, &frames), declared < kFrames ? int64_t(declared) : int64_t(kFrames));
        EXPECT_TRUE(frames == MjpgFrames().substr(0, fb * std::min<uint32_t>(declared, kFrames)));
    }
}

TEST_F(AviCrafted, ZeroLengthChunksAndEntriesAreLeftOut) {
    const uint64_t fb = 64 * 48 * 3;
    const std::string hdrl = HdrlOf(Mjpg());
    std::vector<Chunk> chunks = FramesOf(Mjpg());
    chunks.insert(chunks.begin() + 1, Chunk{"00dc", ""});
    chunks.insert(chunks.begin() + 3, Chunk{"01wb", "audio"});
    std::vector<Idx1Entry> idx1 = Idx1Of(chunks);
    std::string frames;
    // With "idx1", and by the chunk scan without it.
    EXPECT_EQ(Read("zero_idx1.avi", Build(hdrl, chunks, &idx1), &frames), kFrames);
    EXPECT_TRUE(frames == MjpgFrames());
    EXPECT_EQ(Read("zero_scan.avi", Build(hdrl, chunks, nullptr), &frames), kFrames);
    EXPECT_TRUE(frames == MjpgFrames());
    // An entry of size 0 drops its frame; one of its sizes counts the header.
    idx1[2].size = 0;
    idx1[0].size += 8;
    EXPECT_EQ(Read("zero_entry.avi", Build(hdrl, chunks, &idx1), &frames), kFrames - 1);
    EXPECT_TRUE(frames == Frames(MjpgFrames(), fb, {0, 2, 3}));
}

TEST_F(AviCrafted, Idx1OffsetsPastTheEndAreDropped) {
    const uint64_t fb = 64 * 48 * 3;
    const std::string hdrl = HdrlOf(Mjpg());
    const std::vector<Chunk> chunks = FramesOf(Mjpg());
    std::vector<Idx1Entry> idx1 = Idx1Of(chunks);
    idx1[1].offset = 0x7FFFFFF0;
    std::string frames;
    EXPECT_EQ(Read("past.avi", Build(hdrl, chunks, &idx1), &frames), kFrames - 1);
    EXPECT_TRUE(frames == Frames(MjpgFrames(), fb, {0, 2, 3}));
    // Absolute offsets (the chunk id found where the first entry points).
    const size_t movi = Build(hdrl, chunks, nullptr).find("movi");
    for (Idx1Entry& e : idx1) e.offset += static_cast<uint32_t>(movi);
    idx1[1].offset = 0xFFFFFFF0;
    EXPECT_EQ(Read("absolute.avi", Build(hdrl, chunks, &idx1), &frames), kFrames - 1);
    EXPECT_TRUE(frames == Frames(MjpgFrames(), fb, {0, 2, 3}));
}

TEST_F(AviCrafted, TruncatedFiles) {
    // Cut inside the header: refused.
    EXPECT_EQ(Read("cut_header.avi", Mjpg().substr(0, FindChunk(Mjpg(), "strf") + 20)), -1);
    EXPECT_EQ(Read("cut_strh.avi", Mjpg().substr(0, FindChunk(Mjpg(), "strh") + 12)), -1);
    // Cut inside the third frame: the frames before the cut read.
    const std::vector<Chunk> chunks = FramesOf(Raw());
    const size_t third = Raw().find("movi") + 4 + 2 * (8 + chunks[0].data.size());
    std::string frames;
    EXPECT_EQ(Read("cut_movi.avi", Raw().substr(0, third + 100), &frames), 2);
    EXPECT_TRUE(frames == RawFrames().substr(0, 2 * 62 * 46 * 3));
    // A recording that stopped before its sizes and counts were written.
    std::string open_ended = Raw().substr(0, third + 100);
    Set32(open_ended, 4, 0);
    Set32(open_ended, open_ended.find("movi") - 4, 0);
    Set32(open_ended, FindChunk(open_ended, "avih") + 8 + 16, 0);
    EXPECT_EQ(Read("open_ended.avi", open_ended, &frames), 2);
    EXPECT_TRUE(frames == RawFrames().substr(0, 2 * 62 * 46 * 3));
}

TEST_F(AviCrafted, StructureOutsideTheMovie) {
    // Bytes after the last RIFF chunk that are not one are ignored.
    EXPECT_EQ(Read("trailing.avi", Mjpg() + "trailing garbage"), kFrames);
    // A file that does not start with "RIFF" has no header to find.
    EXPECT_EQ(Read("not_riff.avi", "JUNK" + Mjpg().substr(4)), -1);
    // Lists nested past 32 levels are refused; 30 levels are fine.
    for (int depth : {30, 40}) {
        std::string inner = "JUNK" + std::string(4, '\0');
        for (int i = 0; i < depth; ++i) {
            std::string l = "LIST" + std::string(4, '\0') + "deep" + inner;
            Set32(l, 4, static_cast<uint32_t>(l.size() - 8));
            inner = l;
        }
        std::string hdrl = HdrlOf(Mjpg());
        hdrl += inner;
        Set32(hdrl, 4, static_cast<uint32_t>(hdrl.size() - 8));
        SCOPED_TRACE(depth);
        EXPECT_EQ(Read("deep.avi", Build(hdrl, FramesOf(Mjpg()), nullptr)), depth < 32 ? kFrames : -1);
    }
}

TEST_F(AviCrafted, FrameRates) {
    struct Case {
        uint32_t scale, rate;
        int64_t interval;  // -1: refused
    };
    // dwScale / dwRate seconds to the nearest microsecond.
    const Case cases[] = {{1, 25, 40000},     {2, 1, 2000000},     {1001, 30000, 33367}, {1001, 24000, 41708},
                          {1, 3, 333333},     {2, 3, 666667},      {1, 2000000, 1},      {1, 3000000, 1},
                          {0, 25, -1},        {1, 0, -1},          {3, 2, 1500000},      {33367, 1000000, 33367}};
    for (const Case& c : cases) {
        std::string b = Mjpg();
        const size_t strh = FindChunk(b, "strh") + 8;
        Set32(b, strh + 20, c.scale);
        Set32(b, strh + 24, c.rate);
        codec_file_info info{};
        SCOPED_TRACE(c.interval);
        const int64_t n = Read("rate.avi", b, nullptr, &info);
        if (c.interval < 0) {
            EXPECT_EQ(n, -1);
        } else {
            EXPECT_EQ(info.frame_interval, uint64_t(c.interval));
        }
    }
    // Without a video stream header there is no rate.
    std::string b = Mjpg();
    memcpy(&b[FindChunk(b, "strh") + 8], "auds", 4);
    EXPECT_EQ(Read("no_vids.avi", b), -1);
}

TEST_F(AviCrafted, PalettesAndBitmapHeaders) {
    const std::string pal8 = Bytes(Make("pal.avi", 62, 46, "-c:v rawvideo -pix_fmt pal8"));
    const std::string pal8_frames = FfmpegFrames(File("pal.avi"), "rgb24");
    std::string frames;
    codec_file_info info{};
    // More than 256 colours: the palette holds the first 256.
    std::string b = pal8;
    const size_t bi = FindChunk(b, "strf") + 8;
    Set32(b, bi + 32, 300);
    EXPECT_EQ(Read("clr300.avi", b, &frames, &info), kFrames);
    EXPECT_EQ(info.bytes_per_pixel, 3u);
    EXPECT_TRUE(frames == pal8_frames);
    // A grey palette gives 1 byte a pixel, through the palette.
    b = pal8;
    for (int i = 0; i < 256; ++i) Set32(b, bi + 40 + 4 * i, static_cast<uint32_t>(255 - i) * 0x010101u);
    EXPECT_EQ(Read("grey_pal.avi", b, &frames, &info), kFrames);
    EXPECT_EQ(info.bytes_per_pixel, 1u);
    const std::vector<Chunk> chunks = FramesOf(pal8);
    ASSERT_EQ(frames.size(), size_t(62 * 46 * kFrames));
    bool inverted = true;
    for (int f = 0; f < kFrames; ++f)
        for (int y = 0; y < 46; ++y)
            for (int x = 0; x < 62; ++x)
                inverted &= uint8_t(frames[(f * 46 + y) * 62 + x]) == 255 - uint8_t(chunks[f].data[y * 64 + x]);
    EXPECT_TRUE(inverted);
    // Bottom-up rows give the same picture as top-down ones.
    b = Raw();
    const size_t rbi = FindChunk(b, "strf") + 8;
    Set32(b, rbi + 8, 46);
    std::vector<Chunk> flipped = FramesOf(b);
    for (Chunk& c : flipped) {
        std::string rows;
        for (int y = 45; y >= 0; --y) rows += c.data.substr(y * 188, 188);
        c.data = rows;
    }
    EXPECT_EQ(Read("bottom_up.avi", Build(HdrlOf(b), flipped, nullptr), &frames), kFrames);
    EXPECT_TRUE(frames == RawFrames());
    // Raw frames shorter than the picture fail to read, the others read.
    flipped[1].data.resize(100);
    codec_file* f = codec_file_open(Wide(Save("short_raw.avi", Build(HdrlOf(b), flipped, nullptr))).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    std::string one(62 * 46 * 3, '\0');
    EXPECT_EQ(codec_file_read_frame(f, 0, 0, 0, one.data()), 1);
    EXPECT_EQ(codec_file_read_frame(f, 0, 1, 0, one.data()), 0);
    EXPECT_EQ(codec_file_read_frame(f, 0, 2, 0, one.data()), 1);
    EXPECT_TRUE(one == RawFrames().substr(2 * 62 * 46 * 3, 62 * 46 * 3));
    codec_file_close(f);
}

// A "hdrl" list whose stream format ("strf") stores the given colour table
// (B, G, R, reserved entries) after its 40-byte bitmap header in place of
// its own: the chunk and list sizes follow.
std::string WithColourTable(std::string hdrl, const std::string& table) {
    const size_t strf = FindChunk(hdrl, "strf");
    const uint32_t old_size = Get32(hdrl, strf + 4);
    hdrl.replace(strf + 8 + 40, old_size - 40, table);
    const uint32_t new_size = static_cast<uint32_t>(40 + table.size());
    Set32(hdrl, strf + 4, new_size);
    const size_t strl = hdrl.find("strl");
    Set32(hdrl, strl - 4, Get32(hdrl, strl - 4) - old_size + new_size);
    Set32(hdrl, 4, Get32(hdrl, 4) - old_size + new_size);
    return hdrl;
}

// A "hdrl" list whose stream format keeps only its 40-byte bitmap header,
// with the bit count given.
std::string FormatWithoutColourTable(const std::string& with_table, uint16_t bits) {
    std::string hdrl = WithColourTable(with_table, "");
    const size_t strf = FindChunk(hdrl, "strf");
    hdrl[strf + 8 + 14] = static_cast<char>(bits);
    hdrl[strf + 8 + 15] = static_cast<char>(bits >> 8);
    return hdrl;
}

// An 8-bit stream's colours are the entries its format stores, whatever
// count biClrUsed declares (0 meaning 256): pixels of index 255 show the
// stored entry 255 when 255 are declared, and an entry one short of 256
// leaves index 255 black, as ffmpeg decodes these files. Every index
// appears in the frames; every stored entry differs from black.
TEST_F(AviCrafted, ColourTableIsWhatTheFormatStores) {
    const std::string pal8 = Bytes(Make("pal_stored.avi", 62, 46, "-c:v rawvideo -pix_fmt pal8"));
    std::vector<Chunk> frames = FramesOf(pal8);
    // Stored rows of 64 bytes; frame 0 holds index 255 at stored row 4, x 7
    // (4 x 62 + 7), shown as row 4 of a top-down stream, else as row 41.
    const std::string format = HdrlOf(pal8);
    const bool top_down = static_cast<int32_t>(Get32(format, FindChunk(format, "strf") + 8 + 8)) < 0;
    const size_t row_255 = top_down ? 4 : 41;
    for (size_t f = 0; f < frames.size(); ++f)
        for (size_t r = 0; r < 46; ++r)
            for (size_t x = 0; x < 62; ++x) frames[f].data[r * 64 + x] = static_cast<char>((r * 62 + x + 5 * f) & 255);
    struct Case {
        const char* name;
        uint32_t declared;
        uint32_t stored;
        bool grey;
    } const cases[] = {
        {"declared0_stored256", 0, 256, false},   {"declared255_stored256", 255, 256, false},
        {"declared256_stored256", 256, 256, false}, {"declared256_stored255", 256, 255, false},
        {"declared0_stored255", 0, 255, false},   {"declared255_stored255", 255, 255, false},
        {"declared1_stored256", 1, 256, false},   {"grey_declared255_stored256", 255, 256, true},
        {"grey_declared0_stored255", 0, 255, true},
    };
    std::vector<std::string> names;
    std::string decode;
    for (const Case& c : cases) {
        std::string table;
        for (uint32_t i = 0; i < c.stored; ++i) {
            const uint8_t bgr[3] = {static_cast<uint8_t>(c.grey ? 255 - i / 2 : 255 - i),
                                    static_cast<uint8_t>(c.grey ? 255 - i / 2 : i * 37 + 1),
                                    static_cast<uint8_t>(c.grey ? 255 - i / 2 : i | 1)};
            table += std::string(reinterpret_cast<const char*>(bgr), 3) + '\0';
        }
        std::string hdrl = WithColourTable(format, table);
        Set32(hdrl, FindChunk(hdrl, "strf") + 8 + 32, c.declared);
        const std::string name = std::string(c.name) + ".avi";
        Save(name, Build(hdrl, frames, nullptr));
        decode += " -i " + kvtest::ShellQuote(File(name));
        names.push_back(name);
    }
    // One ffmpeg run decodes them all.
    std::string maps;
    for (size_t i = 0; i < names.size(); ++i)
        maps += " -map " + std::to_string(i) + ":v -f rawvideo -pix_fmt rgb24 " + kvtest::ShellQuote(File(names[i] + ".rgb"));
    ASSERT_TRUE(Ffmpeg(decode + maps));
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string theirs = Bytes(File(names[i] + ".rgb"));
        ASSERT_EQ(theirs.size(), size_t(62 * 46 * 3 * kFrames));
        codec_file_info info{};
        std::string ours;
        ASSERT_EQ(Read("read_" + names[i], Bytes(File(names[i])), &ours, &info), kFrames);
        if (cases[i].grey) {
            // A grey table gives 1 byte a pixel: ffmpeg's R.
            EXPECT_EQ(info.bytes_per_pixel, 1u);
            std::string red;
            for (size_t p = 0; p < theirs.size(); p += 3) red += theirs[p];
            EXPECT_TRUE(ours == red);
        } else {
            EXPECT_EQ(info.bytes_per_pixel, 3u);
            EXPECT_TRUE(ours == theirs);
        }
        // The stored entry 255 shows; its pixels are black when it is not
        // stored.
        const size_t at = (row_255 * 62 + 7) * (cases[i].grey ? 1 : 3);
        EXPECT_EQ(ours[at] != 0, cases[i].stored == 256);
    }
}

// An 8-bit format without its colour table: compressed frames say
// themselves whether they are grey or colour (OpenCV's grey MJPEG movies
// are made so), and read; raw 8-bit pixels cannot be shown without their
// palette: not supported, the file is whole.
TEST_F(AviCrafted, EightBitFormatsWithoutAColourTable) {
    std::string frames;
    codec_file_info info{};
    const std::string mjpg = Build(FormatWithoutColourTable(HdrlOf(Mjpg()), 8), FramesOf(Mjpg()), nullptr);
    EXPECT_EQ(Read("mjpg8_no_table.avi", mjpg, &frames, &info), kFrames);
    EXPECT_EQ(info.bytes_per_pixel, 3u);  // its frames are colour
    EXPECT_TRUE(frames == MjpgFrames());

    const std::string pal8 = Bytes(Make("pal_no_table.avi", 62, 46, "-c:v rawvideo -pix_fmt pal8"));
    const std::string raw = Build(FormatWithoutColourTable(HdrlOf(pal8), 8), FramesOf(pal8), nullptr);
    EXPECT_EQ(Read("raw8_no_table.avi", raw), -1);
    EXPECT_EQ(codec_last_open_error(), kCodecOpenUnsupported);
}

// Every refusal of the reader names its reason (the key below), whole
// files of kinds it does not take as "not supported", broken ones as
// "damaged" with what is broken; the files come from ffmpeg or are made
// from its movies with one field or chunk changed.
TEST_F(AviCrafted, EveryRefusalNamesItsReason) {
    MakeAll(64, 48, {{"y800.avi", "-c:v rawvideo -pix_fmt gray"},
                     {"rgb555.avi", "-c:v rawvideo -pix_fmt rgb555le"},
                     {"h264.avi", "-c:v libx264 -pix_fmt yuv420p"},
                     {"mpng.avi", "-c:v png"},
                     {"pal8.avi", "-c:v rawvideo -pix_fmt pal8"},
                     {"png24.avi", "-c:v png -vtag 'png '"},
                     {"png48.avi", "-c:v png -pix_fmt rgb48be -vtag 'png '"}});
    ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=d=0.5 -c:a pcm_s16le " + kvtest::ShellQuote(File("sound.avi"))));
    ASSERT_TRUE(Convert("-size 64x48 xc:orange -colorspace CMYK " + kvtest::ShellQuote(File("cmyk.jpg"))));
    const std::string mjpg = Mjpg(), hdrl = HdrlOf(Mjpg());
    const size_t bi = FindChunk(hdrl, "strf") + 8, strh = FindChunk(hdrl, "strh") + 8;
    const std::vector<Chunk> frames = FramesOf(mjpg);
    auto with_hdrl = [&](const std::function<void(std::string&)>& change) {
        std::string h = hdrl;
        change(h);
        return Build(h, frames, nullptr);
    };
    auto with_first_frame = [&](const std::string& data) {
        std::vector<Chunk> c = frames;
        c[0].data = data;
        return Build(hdrl, c, nullptr);
    };
    std::string twelve_bit = frames[0].data;
    twelve_bit[twelve_bit.find("\xff\xc0") + 4] = 12;  // SOF sample precision
    const std::string y800 = Bytes(File("y800.avi")), pal8 = Bytes(File("pal8.avi"));
    const std::string png24 = Bytes(File("png24.avi"));
    std::vector<Chunk> nested = frames;
    nested.push_back({"RIFF", "AVIXLIST"});
    // A hundred sound streams before the video: its chunks would be "100dc".
    std::string hundred = hdrl;
    {
        std::string strl = "LIST" + std::string(4, '\0') + "strlstrh" + std::string(4, '\0') + "auds";
        strl += std::string(52, '\0');
        Set32(strl, 4, static_cast<uint32_t>(strl.size() - 8));
        Set32(strl, 16, 56);
        std::string streams;
        for (int i = 0; i < 100; ++i) streams += strl;
        const size_t avih = FindChunk(hundred, "avih");
        hundred.insert(avih + 8 + Get32(hundred, avih + 4), streams);
        Set32(hundred, 4, Get32(hundred, 4) + static_cast<uint32_t>(streams.size()));
    }
    struct Case {
        std::string name, bytes;
        const char* key;
    };
    const Case cases[] = {
        {"y800.avi", y800, "avi.codec"},
        {"rgb555.avi", Bytes(File("rgb555.avi")), "avi.depth"},
        {"h264.avi", Bytes(File("h264.avi")), "avi.codec"},
        {"mpng.avi", Bytes(File("mpng.avi")), "avi.codec"},
        {"sound.avi", Bytes(File("sound.avi")), "avi.no_video"},
        {"pal8_no_table.avi", Build(FormatWithoutColourTable(HdrlOf(pal8), 8), FramesOf(pal8), nullptr),
         "avi.no_palette"},
        // A kind not read is not supported though the file be cut in its
        // frames; a file without video cut short may have lost its video.
        {"y800_cut.avi", y800.substr(0, y800.size() / 2), "avi.codec"},
        {"sound_cut.avi", Bytes(File("sound.avi")).substr(0, Bytes(File("sound.avi")).size() / 2), "avi.cut"},
        {"width_0.avi", with_hdrl([&](std::string& h) { Set32(h, bi + 4, 0); }), "avi.format"},
        {"rate_0.avi", with_hdrl([&](std::string& h) { Set32(h, strh + 24, 0); }), "avi.rate"},
        {"no_format.avi", with_hdrl([&](std::string& h) { h.replace(bi - 8, 4, "strz"); }), "avi.headers"},
        {"no_frames.avi", Build(hdrl, {}, nullptr), "avi.no_frames"},
        {"nested_riff.avi", Build(hdrl, nested, nullptr), "avi.structure"},
        {"other_size.avi", with_hdrl([&](std::string& h) { Set32(h, bi + 4, 32); }), "avi.frame_size"},
        {"huge_raw.avi",
         Build([&] {
             std::string h = HdrlOf(Raw());
             const size_t rbi = FindChunk(h, "strf") + 8;
             Set32(h, rbi + 4, 60000);
             Set32(h, rbi + 8, 60000);
             return h;
         }(), FramesOf(Raw()), nullptr),
         "avi.frames_past_file"},
        {"cmyk_frames.avi", with_first_frame(Bytes(File("cmyk.jpg"))), "avi.frame_format"},
        {"png48_frames.avi", Build(HdrlOf(png24), FramesOf(Bytes(File("png48.avi"))), nullptr), "avi.frame_format"},
        {"png_garbage.avi",
         [&] {
             std::vector<Chunk> c = FramesOf(png24);
             c[0].data = std::string(64, 'x');
             return Build(HdrlOf(png24), c, nullptr);
         }(),
         "avi.first_frame"},
        {"twelve_bit_frames.avi", with_first_frame(twelve_bit), "jpeg.process"},
        {"stream_100.avi", Build(hundred, frames, nullptr), "avi.stream_number"},
    };
    std::set<std::string> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.name, c.bytes), -1);
        ASSERT_NE(codec_last_open_reason(), nullptr);
        EXPECT_STREQ(codec_last_open_reason()->key, c.key) << codec_last_open_detail();
        keys.insert(c.key);
    }
    // Every reason of the reader has its row.
    size_t count = 0;
    const CodecReason* const* reasons = codec_reasons(&count);
    for (size_t i = 0; i < count; ++i)
        if (std::string(reasons[i]->key).rfind("avi.", 0) == 0) {
            EXPECT_TRUE(keys.count(reasons[i]->key)) << reasons[i]->key << " has no row";
        }
}

TEST_F(AviCrafted, I420FramesOfOddSize) {
    // 5 x 3: chroma planes of 3 x 2.
    const int w = 5, h = 3, need = w * h + 2 * 3 * 2;
    std::string hdrl = HdrlOf(Bytes(Make("i420_base.avi", 64, 48, "-c:v rawvideo -pix_fmt yuv420p")));
    const size_t bi = FindChunk(hdrl, "strf") + 8;
    Set32(hdrl, bi + 4, w);
    Set32(hdrl, bi + 8, h);
    const std::string planes = kvmedia::Pattern(2 * need, 7);
    std::vector<Chunk> chunks = {{"00dc", planes.substr(0, need)}, {"00dc", planes.substr(need, need - 1)}};
    ASSERT_TRUE(kvtest::WriteFileBytes(File("odd.yuv"), planes.substr(0, need)));
    const std::string expected = NumpyI420(File("odd.yuv"), w, h);
    ASSERT_EQ(expected.size(), size_t(w * h * 3));
    codec_file* f = codec_file_open(Wide(Save("odd_i420.avi", Build(hdrl, chunks, nullptr))).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->info.frame_count, 2u);
    std::string one(w * h * 3, '\0');
    EXPECT_EQ(codec_file_read_frame(f, 0, 0, 0, one.data()), 1);
    EXPECT_TRUE(one == expected);
    EXPECT_EQ(codec_file_read_frame(f, 0, 1, 0, one.data()), 0);  // one byte short
    codec_file_close(f);
}

// One rule for every kind of uncompressed frame: the chunk's size tells
// how its rows lie, exactly the size of rows padded to 4 bytes (I420: each
// plane's rows, and the luma plane to an even number of rows, as
// GStreamer's avimux writes them) or exactly the tight size; a chunk of any
// other size fails to read. Each kind at 5 x 3 pixels, the frames made
// from known pixels in each layout.
TEST_F(AviCrafted, TheChunkSizeTellsTheLayoutOfUncompressedFrames) {
    const int w = 5, h = 3;
    const std::string pixels = kvmedia::Pattern(size_t(w) * h * 4, 3);
    std::string grey(size_t(w) * h * 8, '\0');
    ASSERT_EQ(kvavi::FacadeWriteMovie(File("grey8_base.avi"), w + 1, h + 1, 1, 40000, grey, 0), 1);
    struct Kind {
        const char* name;
        std::string base;  // a movie of the kind, for its headers
        uint32_t bytes;    // per pixel; 0 for I420
    };
    const Kind kinds[] = {
        {"grey8", Bytes(File("grey8_base.avi")), 1},
        {"bgr24", Bytes(Make("bgr24_base.avi", 64, 48, "-c:v rawvideo -pix_fmt bgr24")), 3},
        {"bgra", Bytes(Make("bgra_base.avi", 64, 48, "-c:v rawvideo -pix_fmt bgra")), 4},
        {"i420", Bytes(Make("i420_base.avi", 64, 48, "-c:v rawvideo -pix_fmt yuv420p -vtag I420")), 0},
    };
    auto pad = [](const std::string& rows, size_t row, size_t stride, size_t count) {
        std::string out;
        for (size_t r = 0; r < count; ++r) out += rows.substr(r * row, row) + std::string(stride - row, '\0');
        return out;
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::string hdrl = HdrlOf(k.base);
        const size_t bi = FindChunk(hdrl, "strf") + 8;
        const bool top_down = static_cast<int32_t>(Get32(hdrl, bi + 8)) < 0;
        // Frames as many as the file holds.
        Set32(hdrl, FindChunk(hdrl, "avih") + 8 + 16, 0);
        if (FindChunk(hdrl, "dmlh") != std::string::npos) Set32(hdrl, FindChunk(hdrl, "dmlh") + 8, 0);
        Set32(hdrl, bi + 4, w);
        Set32(hdrl, bi + 8, top_down ? static_cast<uint32_t>(-h) : h);
        std::string tight, padded, expected;
        if (k.bytes == 0) {
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            const std::string y = pixels.substr(0, w * h), u = pixels.substr(w * h, cw * ch),
                              v = pixels.substr(w * h + cw * ch, cw * ch);
            tight = y + u + v;
            padded = pad(y, w, 8, h) + std::string(8, '\0') + pad(u, cw, 4, ch) + pad(v, cw, 4, ch);
            ASSERT_TRUE(kvtest::WriteFileBytes(File("layout.yuv"), tight));
            expected = NumpyI420(File("layout.yuv"), w, h);
        } else {
            // Stored rows run bottom-up unless the height is negative.
            const size_t row = size_t(w) * k.bytes, stride = (row + 3) / 4 * 4;
            for (int r = 0; r < h; ++r) {
                const int y = top_down ? r : h - 1 - r;
                tight += pixels.substr(y * row, row);
            }
            padded = pad(tight, row, stride, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const char* p = pixels.data() + y * row + x * k.bytes;
                    expected += k.bytes == 1 ? std::string(1, p[0]) : std::string{p[2], p[1], p[0]};
                }
        }
        // Padded, tight, and one byte more or less than either.
        const std::vector<Chunk> chunks = {{"00db", padded},
                                           {"00db", tight},
                                           {"00db", padded + '\0'},
                                           {"00db", tight.substr(0, tight.size() - 1)},
                                           {"00db", padded.substr(0, padded.size() - 1)},
                                           {"00db", tight + '\0'}};
        const std::string path = Save(std::string(k.name) + "_layout.avi", Build(hdrl, chunks, nullptr));
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->info.frame_count, chunks.size());
        // A chunk of another size names its own size against the sizes the
        // two layouts take, each once: one where they are the same.
        const std::string sizes = padded.size() == tight.size()
                                      ? std::to_string(padded.size())
                                      : std::to_string(padded.size()) + " or " + std::to_string(tight.size());
        std::string frame(expected.size(), '\0'), verdicts;
        for (size_t i = 0; i < chunks.size(); ++i) {
            codec_refusal_clear();
            const bool read = codec_file_read_frame(f, 0, i, 0, frame.data()) == 1;
            verdicts += read ? "r" : "-";
            if (read) {
                EXPECT_TRUE(frame == expected) << "frame " << i;
                continue;
            }
            ASSERT_NE(codec_refusal(), nullptr);
            EXPECT_STREQ(codec_refusal()->key, "avi.frame_size");
            EXPECT_EQ(std::string(codec_refusal_detail()), "frame " + std::to_string(i + 1) + ": a chunk of " +
                                                               std::to_string(chunks[i].data.size()) +
                                                               " bytes, where 5x3 frames take " + sizes);
        }
        codec_file_close(f);
        // (32-bit rows are whole words: there the two layouts are one.)
        EXPECT_EQ(verdicts, "rr----");
        EXPECT_EQ(padded.size() == tight.size(), k.bytes == 4);
    }
}

TEST_F(AviCrafted, PngFrameWithoutItsEnd) {
    const std::string png = Bytes(Make("png_base.avi", 64, 48, "-c:v png -vtag 'png '"));
    std::vector<Chunk> chunks = FramesOf(png);
    for (Chunk& c : chunks) c.data.resize(c.data.size() - 8);
    std::string frames;
    EXPECT_EQ(Read("png_short.avi", Build(HdrlOf(png), chunks, nullptr), &frames), kFrames);
    EXPECT_TRUE(frames == FfmpegFrames(File("png_base.avi"), "rgb24"));
}

// The stream format's bounds at their edges: a format of 40 bytes holds
// the bitmap header, one of 39 does not; the colour table of an 8-bit raw
// stream is the whole entries its format holds, whatever it declares: one
// short of 256 reads them, a format of 44 bytes holds one entry and one of
// 43 none (no colour table); a pixel past a table of fewer than 256 entries
// reads as ffmpeg reads it.
TEST_F(AviCrafted, FormatAndColourTableAtTheirEdges) {
    // The hdrl with the format's data cut to `size` bytes (and its pad).
    auto format_of = [](std::string hdrl, uint32_t size) {
        const size_t strf = FindChunk(hdrl, "strf");
        const uint32_t old_size = Get32(hdrl, strf + 4);
        const uint32_t old_bytes = old_size + (old_size & 1), new_bytes = size + (size & 1);
        hdrl.replace(strf + 8, old_bytes, hdrl.substr(strf + 8, size) + std::string(new_bytes - size, '\0'));
        Set32(hdrl, strf + 4, size);
        const uint32_t dropped = old_bytes - new_bytes;
        const size_t strl = hdrl.find("strl");
        Set32(hdrl, strl - 4, Get32(hdrl, strl - 4) - dropped);
        Set32(hdrl, 4, Get32(hdrl, 4) - dropped);
        return hdrl;
    };
    const std::string pal8 = Bytes(Make("pal_edge.avi", 62, 46, "-c:v rawvideo -pix_fmt pal8"));
    const std::string pal8_frames = FfmpegFrames(File("pal_edge.avi"), "rgb24");
    const std::string hdrl = HdrlOf(pal8);
    const uint32_t colours = Get32(hdrl, FindChunk(hdrl, "strf") + 8 + 32);
    ASSERT_EQ(colours == 0 ? 256 : colours, 256u);
    std::string frames;
    EXPECT_EQ(Read("table_full.avi", Build(format_of(hdrl, 40 + 4 * 256), FramesOf(pal8), nullptr), &frames),
              kFrames);
    EXPECT_TRUE(frames == pal8_frames);
    // A table one entry short of what it declares reads the entries it
    // holds, as ffmpeg reads it.
    EXPECT_EQ(Read("table_short.avi", Build(format_of(hdrl, 40 + 4 * 255), FramesOf(pal8), nullptr), &frames),
              kFrames);
    EXPECT_TRUE(frames == FfmpegFrames(File("table_short.avi"), "rgb24"));
    // (Its one entry made a colour: a grey one would give grey pixels.)
    std::string coloured = hdrl;
    Set32(coloured, FindChunk(coloured, "strf") + 8 + 40, 0x00123456);
    EXPECT_EQ(Read("table_one.avi", Build(format_of(coloured, 44), FramesOf(pal8), nullptr), &frames), kFrames);
    EXPECT_TRUE(frames == FfmpegFrames(File("table_one.avi"), "rgb24"));
    EXPECT_EQ(Read("table_none.avi", Build(format_of(hdrl, 43), FramesOf(pal8), nullptr)), -1);
    EXPECT_EQ(kvmedia::LastOpenReasonKey(), "avi.no_palette");
    // A table that declares and holds one entry short of what 8 bits name,
    // a pixel of every frame naming the entry past it: it reads as ffmpeg
    // reads it, that pixel black; with the full table the same pixels read
    // the last entry the file gives.
    std::vector<Chunk> named = FramesOf(pal8);
    for (Chunk& c : named) c.data[0] = '\xff';
    std::string one_short = format_of(hdrl, 40 + 4 * 255);
    Set32(one_short, FindChunk(one_short, "strf") + 8 + 32, 255);
    for (const auto& [name, h] : {std::pair{"table_255_named.avi", one_short},
                                  std::pair{"table_256_named.avi", format_of(hdrl, 40 + 4 * 256)}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Read(name, Build(h, named, nullptr), &frames), kFrames);
        EXPECT_TRUE(frames == FfmpegFrames(File(name), "rgb24"));
    }
    const std::string mjpg = HdrlOf(Mjpg());
    EXPECT_EQ(Read("format_40.avi", Build(format_of(mjpg, 40), FramesOf(Mjpg()), nullptr), &frames), kFrames);
    EXPECT_TRUE(frames == MjpgFrames());
    EXPECT_EQ(Read("format_39.avi", Build(format_of(mjpg, 39), FramesOf(Mjpg()), nullptr)), -1);
    EXPECT_EQ(kvmedia::LastOpenReasonKey(), "avi.format");
}

// A frame whose picture is of another size than the movie's is never
// resampled nor shown as another size: it cannot be read, and its reason
// names both sizes. ffprobe tells each frame's size; the frames of the
// movie's size read as the movie they came from gives them.
TEST_F(AviCrafted, FramesOfAnotherSizeCannotBeReadAndNameBothSizes) {
    struct Case {
        const char* name;
        const char* options;
        int other_width, other_height;  // of the third frame: one of the two differs
    };
    const Case cases[] = {{"mjpeg", "-c:v mjpeg", 48, 48}, {"png", "-c:v png -vtag 'png '", 64, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        MakeAll(64, 48, {{name + "_64.avi", c.options}});
        MakeAll(c.other_width, c.other_height, {{name + "_48.avi", c.options}});
        const std::string base = Bytes(File(name + "_64.avi"));
        std::vector<Chunk> frames = FramesOf(base);
        frames[2] = FramesOf(Bytes(File(name + "_48.avi")))[2];
        const std::string mixed = Save(name + "_mixed.avi", Build(HdrlOf(base), frames, nullptr));
        std::string sizes;
        ASSERT_EQ(kvtest::RunArgv({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "frame=width,height", "-of", "csv=p=0", mixed},
                                  &sizes),
                  0);
        const std::string whole = FacadeReadAll(File(name + "_64.avi"));
        ASSERT_EQ(whole.size(), 64u * 48 * 3 * kFrames);
        codec_file* f = codec_file_open(Wide(mixed).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->info.frame_count, uint64_t(kFrames));
        std::istringstream lines(sizes);
        std::string line;
        for (uint32_t i = 0; i < kFrames && std::getline(lines, line); ++i) {
            SCOPED_TRACE(i);
            const std::string frame_size = line.substr(0, line.find(',')) + "x" + line.substr(line.find(',') + 1);
            std::string frame(64 * 48 * 3, '\0');
            codec_refusal_clear();
            const int32_t read = codec_file_read_frame(f, 0, i, 0, frame.data());
            if (frame_size == "64x48") {
                EXPECT_EQ(read, 1);
                EXPECT_TRUE(frame == whole.substr(i * frame.size(), frame.size()));
                continue;
            }
            EXPECT_EQ(frame_size, std::to_string(c.other_width) + "x" + std::to_string(c.other_height));
            EXPECT_EQ(read, 0);
            ASSERT_NE(codec_refusal(), nullptr);
            EXPECT_STREQ(codec_refusal()->key, "avi.frame_size");
            EXPECT_EQ(std::string(codec_refusal_detail()),
                      "frame " + std::to_string(i + 1) + " is a " + frame_size + " picture in a 64x48 movie");
        }
        codec_file_close(f);
    }
    // Raw frames have no picture to tell: a chunk of another size is a
    // frame of another size, which says its size and the movie's.
    std::vector<Chunk> raw = FramesOf(Raw());
    raw[1].data.resize(60 * 46 * 3);
    const std::string path = Save("raw_mixed.avi", Build(HdrlOf(Raw()), raw, nullptr));
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    std::string frame(62 * 46 * 3, '\0');
    codec_refusal_clear();
    EXPECT_EQ(codec_file_read_frame(f, 0, 1, 0, frame.data()), 0);
    ASSERT_NE(codec_refusal(), nullptr);
    EXPECT_STREQ(codec_refusal()->key, "avi.frame_size");
    EXPECT_NE(std::string(codec_refusal_detail()).find("frame 2: a chunk of 8280 bytes, where 62x46 frames"),
              std::string::npos)
        << codec_refusal_detail();
    EXPECT_EQ(codec_file_read_frame(f, 0, 2, 0, frame.data()), 1);
    EXPECT_TRUE(frame == RawFrames().substr(2 * frame.size(), frame.size()));
    codec_file_close(f);
}

// The index's bounds at their edges. An "idx1" entry is indexed while its
// data starts inside the file, its size only a bound that the chunk's own
// header narrows; an OpenDML entry while its data lies wholly inside.
TEST_F(AviCrafted, IndexEntriesAtTheEndOfTheFile) {
    const std::string hdrl = HdrlOf(Mjpg());
    const std::vector<Chunk> chunks = FramesOf(Mjpg());
    std::vector<Idx1Entry> idx1 = Idx1Of(chunks);
    // The last frame's size as a bound: exactly, counting the header, and
    // far past the end of the file; the chunk's header tells.
    for (uint32_t extra : {0u, 8u, 0x7FFF0000u}) {
        SCOPED_TRACE(extra);
        std::vector<Idx1Entry> e = idx1;
        e.back().size += extra;
        std::string frames;
        EXPECT_EQ(Read("bound.avi", Build(hdrl, chunks, &e), &frames), kFrames);
        EXPECT_TRUE(frames == MjpgFrames());
    }
    // An entry whose data starts at the last byte of the file is a frame
    // that cannot be read, and says so; one byte further, no frame. The
    // main header declares no count: the entries do.
    idx1.push_back(Idx1Entry{"00dc", 0, 100});
    std::string uncounted = hdrl;
    Set32(uncounted, FindChunk(uncounted, "avih") + 8 + 16, 0);
    std::string bytes = Build(uncounted, chunks, &idx1);
    const uint32_t base = static_cast<uint32_t>(bytes.find("movi"));
    for (uint32_t past : {0u, 1u}) {
        SCOPED_TRACE(past);
        Set32(bytes, bytes.size() - 8, static_cast<uint32_t>(bytes.size()) - 1 + past - 8 - base);
        codec_file_info info{};
        EXPECT_EQ(Read("last_byte.avi", bytes, nullptr, &info), kFrames + (past ? 0 : 1));
        if (past) continue;
        codec_file* f = codec_file_open(Wide(File("last_byte.avi")).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        std::string frame(64 * 48 * 3, '\0');
        codec_refusal_clear();
        EXPECT_EQ(codec_file_read_frame(f, 0, kFrames, 0, frame.data()), 0);
        ASSERT_NE(codec_refusal(), nullptr);
        EXPECT_EQ(codec_refusal()->category, kCodecOpenDamaged) << codec_refusal()->key;
        codec_file_close(f);
    }

    // OpenDML: our writer's segments of 8 KiB; the last entry of the last
    // standard index made to end at the file's last byte, then one past.
    const std::string odml = File("odml_edge.avi");
    AviWriterOptions options{0, kAviRaw, 0, 0, 8 << 10};
    AviStream* s = codec_avi_create(odml.c_str(), 16, 8, 24, 40000, &options);
    ASSERT_NE(s, nullptr);
    for (uint32_t i = 0; i < 40; ++i) {
        const std::string frame = kvmedia::Pattern(16 * 8 * 3, i);
        ASSERT_EQ(codec_avi_write_one(s, frame.data()), 1);
    }
    ASSERT_EQ(codec_avi_close(s), 1);
    std::string od = Bytes(odml);
    const size_t ix = od.rfind("ix00");
    ASSERT_NE(od.find("AVIX"), std::string::npos);
    const uint64_t ix_base = Get32(od, ix + 20) | uint64_t{Get32(od, ix + 24)} << 32;
    const uint32_t n = Get32(od, ix + 12);
    const size_t last = ix + 32 + 8 * (n - 1);
    for (uint32_t past : {0u, 1u}) {
        SCOPED_TRACE(past);
        Set32(od, last + 4, static_cast<uint32_t>(od.size() - (ix_base + Get32(od, last)) + past));
        EXPECT_EQ(Read("odml_edge_cut.avi", od), 40 - int64_t(past));
    }
    // The last standard index, the file's last chunk, listing one frame
    // less than its segment holds: taken while its chunk ends at the file's
    // last byte; declaring one byte more, it is broken and the frames are
    // found by walking the chunks.
    od = Bytes(odml);
    Set32(od, ix + 12, n - 1);
    ASSERT_EQ(ix + 8 + Get32(od, ix + 4), od.size());
    EXPECT_EQ(Read("odml_ix_edge.avi", od), 39);
    Set32(od, ix + 4, Get32(od, ix + 4) + 1);
    EXPECT_EQ(Read("odml_ix_edge.avi", od), 40);
}

TEST_F(AviCrafted, ChunkTreeWalk) {
    RiffFile* f = riff_open(Save("tree.avi", Mjpg()).c_str());
    ASSERT_NE(f, nullptr);
    RiffChunk* movi = riff_find_first(f, RiffFourcc("LIST"), RiffFourcc("movi"));
    ASSERT_NE(movi, nullptr);
    EXPECT_EQ(movi->offset, Mjpg().find("movi") - 8);
    int frames = 0;
    for (RiffChunk* c = riff_find(movi, RiffFourcc("00dc"), 0); c; c = riff_find(c, RiffFourcc("00dc"), 0)) ++frames;
    EXPECT_EQ(frames, kFrames);
    RiffChunk* strh = riff_find_first(f, RiffFourcc("strh"), 0);
    ASSERT_NE(strh, nullptr);
    EXPECT_EQ(riff_seek_data(f, strh, 0), 0);
    char type[4];
    ASSERT_EQ(fread(type, 1, 4, f->stream), 4u);
    EXPECT_EQ(memcmp(type, "vids", 4), 0);
    EXPECT_NE(riff_seek_data(f, strh, strh->size), 0);
    uint8_t past[8];
    EXPECT_EQ(riff_read_data(f, strh, strh->size - 4, past, 8), 0);
    riff_close(f);
}

// The stored rows' blue-green-red to red-green-blue, at every vector level,
// on widths around every vector length: each pixel's first and last bytes
// trade places, and nothing past the row is written.
TEST(AviRows, SwapRedBlueAtEveryLevel) {
    for (uint32_t w = 1; w <= 200; ++w) {
        std::vector<uint8_t> in(3 * w), expected(3 * w + 16, 0xA5);
        for (uint32_t i = 0; i < 3 * w; ++i) in[i] = static_cast<uint8_t>(i * 37 + w);
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) expected[3 * x + c] = in[3 * x + 2 - c];
        for (int32_t level : kvtest::SimdLevels()) {
            kvtest::SimdCap cap(level);
            std::vector<uint8_t> out(3 * w + 16, 0xA5);
            AviSwapRedBlue(in.data(), out.data(), w);
            ASSERT_TRUE(out == expected) << "width " << w << " at " << ImgSimdName(level);
        }
    }
}

}  // namespace
