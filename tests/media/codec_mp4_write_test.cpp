// MP4 writing: files checked by ffprobe, decoded by ffmpeg as our reader
// decodes them, luma quality against the source, the box layout by a box
// walker of its own, grey sources, bit rates, long intervals and failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>

#include "media/codec.h"
#include "media/i420.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// With the options' last field at 30 in the first test, the box walker expects these 40 frames to
// hold sync samples 1 and 31, so a count of 30 or fewer frames would change its expected output.
constexpr uint64_t kW = 640, kH = 480, kFrames = 40;

// A moving scene with smooth shading and sharp edges, as a camera might see.
std::string Scene(uint64_t w, uint64_t h, uint64_t frames) {
    // Frames are packed RGB, three bytes a pixel, one after another; `p` runs on across frame
    // boundaries, so the loops must cover every byte exactly once.
    std::string rgb(w * h * 3 * frames, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(rgb.data());
    for (uint64_t k = 0; k < frames; ++k) {
        for (uint64_t y = 0; y < h; ++y) {
            for (uint64_t x = 0; x < w; ++x, p += 3) {
                // Adding 4·k to x slides the whole pattern, disc included, four pixels left each
                // frame, so consecutive frames differ but stay predictable.
                const double fx = static_cast<double>(x) + 4.0 * static_cast<double>(k), fy = static_cast<double>(y);
                // The shade stays within 70 .. 170, so the channel values below stay within 0 ..
                // 255 and the casts to uint8_t never wrap.
                const double shade = 120 + 50 * std::sin(fx / 41.0) * std::cos(fy / 29.0);
                const bool disc = (fx - 300) * (fx - 300) + (fy - 240) * (fy - 240) < 90.0 * 90.0;
                // Worked bounds: red is at most 170 + 60 = 230; green at most 136 + 479/8 ≈ 196 at
                // 480 rows; blue is 40 inside the disc and 85 .. 185 outside.
                p[0] = static_cast<uint8_t>(shade + (disc ? 60 : 0));
                p[1] = static_cast<uint8_t>(shade * 0.8 + static_cast<double>(y) / 8);
                p[2] = static_cast<uint8_t>(disc ? 40 : 255 - shade);
            }
        }
    }
    return rgb;
}

// Writes the frames through the facade; the close result.
int32_t WriteMovie(const std::string& path, uint64_t w, uint64_t h, uint64_t bpp, uint64_t interval,
                   const std::string& pixels, const codec_write_options* options) {
    // The info takes the depth in bytes per pixel and the interval in microseconds.
    codec_file_info info{kCodecKindMovie, 1, 0, bpp, w, h, interval};
    codec_file* f = codec_file_create(Wide(path).c_str(), &info, options);
    // -1 tells a refused creation apart from the 0 or 1 that close returns.
    if (!f) return -1;
    const uint64_t bytes = w * h * bpp;
    // Only whole frames are written; trailing bytes short of a frame are ignored, and each write
    // must return 1.
    for (uint64_t at = 0; at + bytes <= pixels.size(); at += bytes)
        EXPECT_EQ(codec_file_write_frame(f, 0, 0, pixels.data() + at), 1);
    // The close result is what the tests check: 1 for a completed file, 0 when the file could not
    // be finished, as with /dev/full below.
    return codec_file_close(f);
}

std::string Probe(const std::string& path) {
    std::string out;
    // The command's exit status is ignored; callers search the captured key=value lines, such as
    // nb_read_packets from -count_packets, with find.
    kvtest::RunCommand("ffprobe -v error -count_packets -show_streams " + kvtest::ShellQuote(path), &out);
    return out;
}

// Boxes, sample table and media of a written file, checked in python.
const char* kBoxWalker = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
def boxes(at, end):
    while at < end:
        size, kind = struct.unpack('>I4s', data[at:at + 8])
        # Every box of a file below 4 GiB has a 32-bit size.
        assert size >= 8, (kind, size)
        yield kind.decode(), at + 8, at + size
        at += size
    assert at == end
top = {k: (a, e) for k, a, e in boxes(0, len(data))}
assert list(top) == ['ftyp', 'free', 'mdat', 'moov'], list(top)
assert data[:32] == struct.pack('>I4s4sI4s4s4s4s', 32, b'ftyp', b'isom', 512, b'isom', b'iso2', b'avc1', b'mp41')
assert top['free'] == (40, 40)
mdat_at, mdat_end = top['mdat']
assert mdat_at == 48 and (mdat_end - mdat_at) % 8 == 0
def find(kind, at, end):
    for k, a, e in boxes(at, end):
        if k == kind:
            return a, e
        inner = {'moov': 0, 'trak': 0, 'mdia': 0, 'minf': 0, 'stbl': 0, 'stsd': 8, 'avc1': 78}.get(k)
        if inner is not None:
            r = find(kind, a + inner, e)
            if r:
                return r
a, e = find('stco', *top['moov'])
assert struct.unpack('>III', data[a:a + 12]) == (0, 1, 48)
a, e = find('stsz', *top['moov'])
count = struct.unpack('>I', data[a + 8:a + 12])[0]
sizes = struct.unpack('>%dI' % count, data[a + 12:a + 12 + 4 * count])
a, e = find('stss', *top['moov'])
sync = list(struct.unpack('>%dI' % struct.unpack('>I', data[a + 4:a + 8])[0], data[a + 8:e]))
a, e = find('mdhd', *top['moov'])
timescale = struct.unpack('>I', data[a + 12:a + 16])[0]
a, e = find('stts', *top['moov'])
stts = struct.unpack('>II', data[a + 8:a + 16]) if e - a >= 16 else ()
# The configuration's profile, compatibility and level are its SPS's; the
# sample entry says BT.709 in limited range.
a, e = find('avcC', *top['moov'])
sps_length = struct.unpack('>H', data[a + 6:a + 8])[0]
sps = data[a + 8:a + 8 + sps_length]
assert data[a + 1:a + 4] == sps[1:4], (data[a + 1:a + 4].hex(), sps.hex())
a, e = find('colr', *top['moov'])
assert data[a:e] == b'nclx' + struct.pack('>HHHB', 1, 1, 1, 0), data[a:e].hex()
# The colour signalling of a sequence parameter set (Baseline, as the
# encoder writes it): video format, full range, primaries, transfer, matrix.
def sps_colour(nal):
    rbsp, zeros = bytearray(), 0
    for byte in nal[1:]:
        if zeros >= 2 and byte == 3:
            zeros = 0
            continue
        zeros = zeros + 1 if byte == 0 else 0
        rbsp.append(byte)
    bits, pos = ''.join(format(b, '08b') for b in rbsp), [24]
    def u(n):
        pos[0] += n
        return int(bits[pos[0] - n:pos[0]], 2) if n else 0
    def ue():
        lead = bits.index('1', pos[0]) - pos[0]
        pos[0] += lead + 1
        return (1 << lead) - 1 + u(lead)
    assert rbsp[0] == 66, rbsp[0]
    ue(); ue()                   # SPS id, frame number bits
    order = ue()
    if order == 0:
        ue()
    elif order == 1:
        u(1); ue(); ue()
        for _ in range(ue()):
            ue()
    ue(); u(1); ue(); ue()       # references, gaps, width, height
    if not u(1):                 # frames only
        u(1)
    u(1)                         # direct 8x8
    if u(1):                     # cropping
        ue(); ue(); ue(); ue()
    if not u(1):                 # VUI
        return None
    if u(1) and u(8) == 255:     # aspect ratio
        u(32)
    if u(1):                     # overscan
        u(1)
    if not u(1):                 # video signal type
        return None
    video_format, full = u(3), u(1)
    return (video_format, full, u(8), u(8), u(8)) if u(1) else (video_format, full)
assert sps_colour(sps) == (5, 0, 1, 1, 1), sps_colour(sps)
# Samples follow each other from 48; the sync ones hold IDR slices; every
# parameter set they repeat signals the same colours.
at, idr = 48, []
for n, size in enumerate(sizes):
    end, types = at + size, []
    while at < end:
        length = struct.unpack('>I', data[at:at + 4])[0]
        types.append(data[at + 4] & 31)
        if types[-1] == 7:
            assert sps_colour(data[at + 4:at + 4 + length]) == (5, 0, 1, 1, 1), n
        at += 4 + length
    assert at == end
    if 5 in types:
        idr.append(n + 1)
assert at <= mdat_end and mdat_end - at < 8
print(count, timescale, *stts, 'sync', *sync, 'idr', *idr)
)";

// One temporary directory is shared by every test in the suite; names such as size.mp4 and
// interval.mp4 are overwritten from case to case.
class Mp4Writing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir("mp4write");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, while dir_ is set.
    static std::string File(const std::string& name) { return dir_->file(name); }
    static kvtest::TempDir* dir_;
};
kvtest::TempDir* Mp4Writing::dir_ = nullptr;

TEST_F(Mp4Writing, WrittenMoviesPassFfprobeAndDecodeInFfmpegAsInOurReader) {
    const codec_write_options options{0, 0, 0, 0, 0, 30};
    const std::string path = File("rgb.mp4");
    const std::string scene = Scene(kW, kH, kFrames);
    // Frames of 640 × 480 RGB, one every 33,333 µs.
    ASSERT_EQ(WriteMovie(path, kW, kH, 3, 33333, scene, &options), 1);

    const std::string probe = Probe(path);
    // r_frame_rate is ffprobe's reduced timescale-over-delta; 1,000,000 and 33,333 share no
    // factor, so the interval shows through unchanged.
    for (const char* line : {"codec_name=h264", "width=640", "height=480", "r_frame_rate=1000000/33333", "nb_read_packets=40"})
        EXPECT_NE(probe.find(line), std::string::npos) << line << "\n" << probe;

    std::string walk;
    // Any failed assert in the walker gives a non-zero status, and its traceback lands in `walk`
    // for the failure message.
    ASSERT_EQ(kvtest::RunPython(kBoxWalker, {path}, &walk), 0) << walk;
    // Reading the walker's line: 40 samples, timescale 1,000,000, a first time-to-sample entry of
    // 40 samples lasting 33,333 each, sync samples 1 and 31, and IDR slices found in exactly those
    // samples.
    EXPECT_EQ(walk, "40 1000000 40 33333 sync 1 31 idr 1 31\n");

    // ffmpeg's decode equals ours, frame for frame.
    const std::string expected = kvmp4::FfmpegYuv(path);
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->info.frame_count, kFrames);
    EXPECT_EQ(f->info.frame_interval, 33333u);
    std::string ours, frame(kW * kH * 3, '\0');
    for (uint64_t k = 0; k < kFrames; ++k) {
        // After each read the comparison takes the decoder's own Y, U and V planes rather than the
        // RGB frame, so it checks the decode itself, not the colour conversion.
        ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1);
        const H264Decoder& d = f->mp4_reader->decoder;
        // Rows are copied one at a time because a stride can exceed the width; this drops any
        // padding so the planes are packed as in ffmpeg's output.
        for (uint32_t r = 0; r < d.height; ++r) ours.append(reinterpret_cast<const char*>(d.y) + r * d.y_stride, d.width);
        // Chroma planes are half width and half height: 320 × 240 each here.
        for (const uint8_t* plane : {d.u, d.v})
            for (uint32_t r = 0; r < d.height / 2; ++r)
                ours.append(reinterpret_cast<const char*>(plane) + r * d.uv_stride, d.width / 2);
    }
    codec_file_close(f);
    // EXPECT_TRUE keeps a failure from printing both strings of 40 × 460,800 = 18,432,000 bytes.
    EXPECT_TRUE(ours == expected);

    // Luma against the source's own I420 at the default bit rate.
    std::string reference(kW * kH * 3 / 2 * kFrames, '\0');
    for (uint64_t k = 0; k < kFrames; ++k) {
        // Each I420 frame is 460,800 bytes: Y at 0, U at 307,200 and V at 384,000, each chroma
        // plane holding 76,800 bytes.
        uint8_t* y = reinterpret_cast<uint8_t*>(reference.data()) + k * kW * kH * 3 / 2;
        rgb_to_i420(kW, kH, reinterpret_cast<const uint8_t*>(scene.data()) + k * kW * kH * 3, y, y + kW * kH,
                    y + kW * kH * 5 / 4);
    }
    ASSERT_TRUE(kvtest::WriteFileBytes(File("reference.yuv"), reference));
    std::string psnr;
    // The raw reference is the first input and the movie the second; grep keeps every y: value and
    // tail the last one, the summary luma PSNR.
    kvtest::RunCommand("ffmpeg -nostdin -v info -f rawvideo -pix_fmt yuv420p -s 640x480 -framerate 30 -i " + kvtest::ShellQuote(File("reference.yuv")) + " -i " + kvtest::ShellQuote(path) + " -lavfi psnr -f null - 2>&1 | grep -o 'y:[0-9.]*' | tail -1",
                       &psnr);
    // Anything shorter than "y:" and one digit means ffmpeg printed no summary.
    ASSERT_GT(psnr.size(), 2u) << "no PSNR from ffmpeg";
    // atof skips the "y:" prefix; the average luma PSNR must reach 40 dB.
    EXPECT_GE(std::atof(psnr.c_str() + 2), 40.0) << psnr;
}

// The pictures are BT.709 in limited range: the file says so, in the
// sequence parameter set and the sample entry, so that ffmpeg shows our
// colours (the box walker checks both places byte for byte).
TEST_F(Mp4Writing, ColoursAreSignalledAsBt709LimitedRange) {
    KV_NEED_TOOLS("ffprobe");
    for (uint64_t bpp : {1u, 3u}) {
        SCOPED_TRACE(bpp);
        const std::string path = File("colour" + std::to_string(bpp) + ".mp4");
        std::string frames = Scene(64, 48, 3);
        if (bpp == 1) {
            std::string grey;
            // The grey frame takes the red byte of each pixel: 64 × 48 × 3 frames gives 9,216
            // bytes.
            for (size_t i = 0; i < frames.size(); i += 3) grey += frames[i];
            frames = grey;
        }
        // A null options pointer writes with the defaults.
        ASSERT_EQ(WriteMovie(path, 64, 48, bpp, 33367, frames, nullptr), 1);
        std::string out;
        kvtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                           "stream=color_range,color_space,color_transfer,color_primaries -of default=nw=1 " + kvtest::ShellQuote(path),
                           &out);
        // In ffprobe's terms, color_range=tv is limited range.
        EXPECT_EQ(out, "color_range=tv\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
        std::string walk;
        EXPECT_EQ(kvtest::RunPython(kBoxWalker, {path}, &walk), 0) << walk;
    }
    // Noise at a rate far too low: the encoder skips frames and the writer
    // raises the rate again and again; every parameter set the encoder
    // makes anew still says BT.709.
    const std::string path = File("raised.mp4");
    codec_file_info info{kCodecKindMovie, 1, 0, 3, 320, 240, 33367};
    // Unlike the earlier options, this one sets the fifth field to 20,000 and the last field to 4.
    const codec_write_options options{0, 0, 0, 0, 20000, 4};
    codec_file* f = codec_file_create(Wide(path).c_str(), &info, &options);
    ASSERT_NE(f, nullptr);
    std::string noise = kvmedia::Pattern(320 * 240 * 3 * 8, 7);
    int written = 0;
    // The sum counts the writes that returned 1; the expectation only requires more than 4 over
    // the 8 noise frames.
    for (int k = 0; k < 8; ++k) written += codec_file_write_frame(f, 0, 0, noise.data() + k * 320 * 240 * 3);
    ASSERT_EQ(codec_file_close(f), 1);
    EXPECT_GT(written, 4);
    std::string walk;
    // The walker decodes the colour fields of every parameter set repeated in the samples, so each
    // one the encoder makes anew is checked too.
    EXPECT_EQ(kvtest::RunPython(kBoxWalker, {path}, &walk), 0) << walk;
}

TEST_F(Mp4Writing, GreyFramesWriteTheFileOfTheirGreyColourFrames) {
    const uint64_t w = 96, h = 64, frames = 4;
    const std::string scene = Scene(w, h, frames);
    std::string grey(w * h * frames, '\0'), rgb;
    for (size_t i = 0; i < grey.size(); ++i) {
        // Grey takes the green byte, and the RGB copy repeats it in all three channels.
        grey[i] = scene[i * 3 + 1];
        rgb.append(3, grey[i]);
    }
    const codec_write_options options{0, 0, 0, 0, 2000000, 2};
    ASSERT_EQ(WriteMovie(File("grey8.mp4"), w, h, 1, 40000, grey, &options), 1);
    ASSERT_EQ(WriteMovie(File("grey24.mp4"), w, h, 3, 40000, rgb, &options), 1);
    // cmp -s exits 0 only for identical files, so an 8-bit grey source and its R = G = B copy must
    // encode byte for byte alike.
    EXPECT_EQ(kvtest::RunCommand("cmp -s " + kvtest::ShellQuote(File("grey8.mp4")) + " " + kvtest::ShellQuote(File("grey24.mp4"))), 0);
}

// Sizes the track or the encoder cannot take are refused at creation and
// leave no file; the sizes at the encoder's limits are written and read by
// ffprobe.
TEST_F(Mp4Writing, SizesAndDepthsTheTrackCannotHoldAreRefused) {
    // Each refused case lies beside a taken one: odd sides, depths other than 1 and 3, sides below
    // 16, and 4080 × 2320, whose 9,465,600 pixels exceed the 9,437,184 of the taken 4096 × 2304
    // though neither side is larger.
    const struct {
        uint64_t w, h, bpp;
        bool taken;
    } cases[] = {
        {641, 480, 3, false}, {640, 481, 3, false}, {640, 480, 2, false}, {640, 480, 6, false},
        {70000, 2, 1, false}, {2, 2, 3, false},     {14, 16, 3, false},   {16, 14, 1, false},
        {4096, 2306, 3, false}, {2306, 4096, 3, false}, {4080, 2320, 3, false}, {65534, 146, 1, false},
        {16, 16, 3, true},    {4096, 2304, 1, true}, {2304, 4096, 1, true}, {65534, 16, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " x " << c.bpp);
        const std::string path = File("size.mp4");
        // Removing the previous case's file lets the access check tell whether this creation left
        // one.
        unlink(path.c_str());
        codec_file_info info{kCodecKindMovie, 1, 0, c.bpp, c.w, c.h, 33333};
        codec_file* f = codec_file_create(Wide(path).c_str(), &info, nullptr);
        if (!c.taken) {
            EXPECT_EQ(f, nullptr);
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused creation left a file";
            // A refused creation must leave the H.264 library's reference count at zero.
            EXPECT_EQ(g_H264.references, 0u);
            // Closes a wrongly accepted file so that later cases start clean.
            if (f) codec_file_close(f);
            continue;
        }
        ASSERT_NE(f, nullptr);
        // One uniform frame of value 0x60 is enough for ffprobe to report the size and a single
        // packet.
        const std::string frame(c.w * c.h * c.bpp, '\x60');
        EXPECT_EQ(codec_file_write_frame(f, 0, 0, frame.data()), 1);
        EXPECT_EQ(codec_file_close(f), 1);
        const std::string probe = Probe(path);
        for (const std::string& line : {"width=" + std::to_string(c.w), "height=" + std::to_string(c.h), std::string("nb_read_packets=1")})
            EXPECT_NE(probe.find(line), std::string::npos) << line << "\n" << probe;
    }
}

// The interval is kept in microseconds exactly: ffprobe gives its rate and
// our reader reads it back; durations past 32 bits take 64-bit headers.
TEST_F(Mp4Writing, IntervalsAreKeptInMicroseconds) {
    const struct {
        uint64_t interval;
        const char* rate;  // ffprobe's
        const char* shown;
        uint64_t frames;
    } cases[] = {
        {33367, "r_frame_rate=1000000/33367", "29.97 fps", 3},
        {40000, "r_frame_rate=25/1", "25 fps", 3},
        {1000, "r_frame_rate=1000/1", "1k fps", 3},
        // 6 × 858,993,459 units of 1 / 200,000 s pass 32 bits.
        {UINT32_MAX, "r_frame_rate=200000/858993459", nullptr, 6},
    };
    const uint64_t w = 32, h = 32;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        const std::string path = File("interval.mp4");
        ASSERT_EQ(WriteMovie(path, w, h, 3, c.interval, Scene(w, h, c.frames), nullptr), 1);
        const std::string probe = Probe(path);
        // Worked rates: 40,000 µs reduces 1,000,000/40,000 to 25/1; UINT32_MAX shares only the
        // factor 5 with 1,000,000, giving 200,000/858,993,459.
        EXPECT_NE(probe.find(c.rate), std::string::npos) << probe;
        // A null `shown` skips only the summary check; the rate and duration are still checked.
        if (c.shown) {
            std::string summary;
            kvtest::RunCommand("ffprobe -hide_banner " + kvtest::ShellQuote(path) + " 2>&1", &summary);
            EXPECT_NE(summary.find(c.shown), std::string::npos) << summary;
        }
        // The frames' whole time, in seconds.
        char duration[64];
        // Worked durations: 3 × 33,367 µs gives duration=0.100101, and 6 × 4,294,967,295 µs gives
        // duration=25769.803770.
        snprintf(duration, sizeof duration, "duration=%.6f",
                 static_cast<double>(c.frames) * static_cast<double>(c.interval) / 1e6);
        EXPECT_NE(probe.find(duration), std::string::npos) << duration << "\n" << probe;
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        // The reader hands back the interval in microseconds, UINT32_MAX included.
        EXPECT_EQ(f->info.frame_interval, c.interval);
        EXPECT_EQ(f->info.frame_count, c.frames);
        codec_file_close(f);
    }
}

TEST_F(Mp4Writing, BitRatesFollowQualityWithoutWrapping) {
    const struct {
        uint64_t w, h, interval;
        uint32_t quality, bitrate;
        uint64_t max;
        uint32_t target;
    } cases[] = {
        {640, 480, 33333, 100, 0, 110592000, 11059200},
        {640, 480, 33333, 0, 0, 110592000, 5000000},
        {640, 480, 33333, 0, 750000, 110592000, 750000},
        {640, 480, 33333, 500, 0, 110592000, 110592000},
        // 1024 × 1024 at 1000 frames a second passes 32 bits; the encoder takes at most INT32_MAX.
        {1024, 1024, 1000, 101, 0, 12582912000ull, INT32_MAX},
        {1024, 1024, 1000, 50, 0, 12582912000ull, 629145600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " quality " << c.quality);
        const Mp4WriterOptions options{c.quality, c.bitrate, 0};
        // The writer is made directly, with the depth in bits (24) and a plain path, not through
        // codec_file_create.
        Mp4Writer* w = codec_mp4_create(File("rate.mp4").c_str(), c.w, c.h, 24, c.interval, &options);
        ASSERT_NE(w, nullptr);
        // The maximum equals the raw I420 rate, 12 bits a pixel: 640 × 480 × 12 × 30 = 110,592,000
        // and 1024 × 1024 × 12 × 1000 = 12,582,912,000, the second past 32 bits.
        EXPECT_EQ(w->max_bitrate, c.max);
        // The test holds a reference on the H.264 library from before the first write until after
        // close, and releases it each case.
        ASSERT_EQ(h264_library_acquire(), 1);
        const std::string frame(c.w * c.h * 3, '\x40');
        EXPECT_EQ(codec_mp4_write(w, 1, frame.data()), 1);
        // Rates above the encoder's highest level are lowered until it takes them.
        if (c.max < INT32_MAX) {
            // Below INT32_MAX the rate must match exactly: quality 0 with no rate gives 5,000,000,
            // a given rate is kept, and quality 500 reaches the maximum.
            EXPECT_EQ(w->base_bitrate, c.target);
        } else {
            // Above it, the rate the encoder took must lie between a sixteenth of INT32_MAX and
            // INT32_MAX.
            EXPECT_LE(w->base_bitrate, c.target);
            EXPECT_GE(w->base_bitrate, c.target / 16);
        }
        EXPECT_EQ(codec_mp4_close_writer(w), 1);
        h264_library_release();
    }
}

TEST_F(Mp4Writing, IntervalsAboveASecondCountMicroseconds) {
    const uint64_t w = 64, h = 48;
    const std::string frames = Scene(w, h, 3);
    ASSERT_EQ(WriteMovie(File("slow.mp4"), w, h, 3, 2000000, frames, nullptr), 1);
    std::string walk;
    ASSERT_EQ(kvtest::RunPython(kBoxWalker, {File("slow.mp4")}, &walk), 0) << walk;
    // Three samples at timescale 1, one entry of three samples lasting 2 each: 2,000,000 µs is
    // written as 2 seconds.
    EXPECT_EQ(walk.substr(0, walk.find(" sync")), "3 1 3 2");
    EXPECT_NE(Probe(File("slow.mp4")).find("avg_frame_rate=1/2"), std::string::npos);
    codec_file* f = codec_file_open(Wide(File("slow.mp4")).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // The reader still reports the interval as 2,000,000 µs.
    EXPECT_EQ(f->info.frame_interval, 2000000u);
    EXPECT_EQ(f->info.frame_count, 3u);
    codec_file_close(f);
}

// A frame that fails halfway leaves nothing behind: the samples after it
// start where it started and the next one is a key frame.
TEST_F(Mp4Writing, AFailedFrameLeavesTheFileAsBefore) {
    const uint64_t w = 160, h = 120, frames = 10;
    const std::string pixels = Scene(w, h, frames);
    const uint64_t bytes = w * h * 3;
    codec_file_info info{kCodecKindMovie, 1, 0, 3, w, h, 33333};
    codec_file* f = codec_file_create(Wide(File("failed.mp4")).c_str(), &info, nullptr);
    ASSERT_NE(f, nullptr);
    for (uint64_t k = 0; k < frames; ++k) {
        // At frame 5 a failure is armed and the write returns 0; the same frame is then written
        // again and must succeed.
        if (k == 5) {
            codec_mp4_fail_sample_for_testing(5, 40);
            EXPECT_EQ(codec_file_write_frame(f, 0, 0, pixels.data() + k * bytes), 0);
        }
        EXPECT_EQ(codec_file_write_frame(f, 0, 0, pixels.data() + k * bytes), 1);
    }
    ASSERT_EQ(codec_file_close(f), 1);
    std::string walk;
    ASSERT_EQ(kvtest::RunPython(kBoxWalker, {File("failed.mp4")}, &walk), 0) << walk;
    // Ten samples, with sync and IDR at 1 and 6: the sample after the failed write is the retried
    // frame 5, and it is a key frame.
    EXPECT_EQ(walk, "10 1000000 10 33333 sync 1 6 idr 1 6\n");
    // ffmpeg decodes every frame without a complaint, as our reader does.
    std::string errors;
    // With -v error and stderr redirected, any output at all means ffmpeg found something wrong.
    kvtest::RunCommand("ffmpeg -nostdin -v error -i " + kvtest::ShellQuote(File("failed.mp4")) + " -f null - 2>&1", &errors);
    EXPECT_EQ(errors, "");
    f = codec_file_open(Wide(File("failed.mp4")).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->info.frame_count, frames);
    codec_file_close(f);
}

TEST_F(Mp4Writing, CloseReportsAFileThatCouldNotBeCompleted) {
    // Every write to /dev/full fails once the stream's buffer is flushed.
    const std::string full = File("full.mp4");
    // The link makes the writer open /dev/full, where writes fail with no space.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    codec_file_info info{kCodecKindMovie, 1, 0, 3, 64, 48, 33333};
    codec_file* f = codec_file_create(Wide(full).c_str(), &info, nullptr);
    ASSERT_NE(f, nullptr);
    const std::string frames = Scene(64, 48, 2);
    // These results are not checked: data still buffered may be accepted before anything reaches
    // the device.
    codec_file_write_frame(f, 0, 0, frames.data());
    codec_file_write_frame(f, 0, 0, frames.data() + 64 * 48 * 3);
    // Close must report the failure as 0.
    EXPECT_EQ(codec_file_close(f), 0);
    // Even a failed close leaves the library's reference count at zero.
    EXPECT_EQ(g_H264.references, 0u);
}

}  // namespace
