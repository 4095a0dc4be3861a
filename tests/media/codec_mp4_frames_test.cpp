// MP4 frames where they belong: movies whose sync-sample table lists
// pictures that are not IDR pictures (x264's intra refresh, GStreamer's
// remux of I pictures) read right after jumps and steps back, starting at
// recovery points once the check after the open proved them; and frames
// that cannot be decoded
// keep their place (frame k stays sample k) and fail to read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "media/codec.h"
#include "media/codec_formats.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

constexpr const char* kX264 = " -c:v libx264 -pix_fmt yuv420p -bf 0 ";

std::string Movie(const std::string& name) {
    std::string args;
    if (name == "plain") args = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4" + std::string(kX264) + "-g 50";
    // The P picture 30 taken out of the stream, the rest muxed again at 25
    // frames a second: 99 samples, one every 40 ms.
    if (name == "lost") {
        const std::string stream = kvmp4::CachedFfmpeg(
            "lost", "-i " + kvtest::ShellQuote(Movie("plain")) + " -c copy -bsf:v 'noise=drop=eq(n\\,30)' -f h264", "h264");
        args = "-framerate 25 -f h264 -i " + kvtest::ShellQuote(stream) + " -c copy";
    }
    if (name == "six") args = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=0.24" + std::string(kX264) + "-g 3";
    const std::string path = kvmp4::CachedMovie(name, args);
    EXPECT_FALSE(path.empty()) << "ffmpeg could not make " << name;
    return path;
}

// ffmpeg's decode of the movie, as RGB with numpy (the movies say nothing
// of their colours: BT.601 in limited range).
std::string Expected(const std::string& movie, int width, int height) {
    return kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), width, height, 2, false);
}

// Reads frame k; an empty text when the read fails (its buffer then all
// zeros, as the facade promises).
std::string Read(codec_file* f, uint64_t k) {
    std::string frame(f->info.width * f->info.height * 3, '\1');
    if (codec_file_read_frame(f, 0, k, 0, frame.data()) == 1) return frame;
    EXPECT_TRUE(frame == std::string(frame.size(), '\0')) << "a failed read of frame " << k << " leaves no zeros";
    return {};
}

// The pictures a progress read of frame k decodes.
uint64_t PicturesFor(codec_file* f, uint64_t k) {
    kvmp4::ProgressLog log;
    std::string frame(f->info.width * f->info.height * 3, '\0');
    EXPECT_EQ(codec_file_read_frame_progress(f, 0, k, frame.data(), kvmp4::LogProgress, &log), 1);
    return log.calls.empty() ? 0 : std::get<1>(log.calls.front());
}

TEST(Mp4Frames, SyncSamplesThatAreNotIdrPicturesAreReachedFromEveryDirection) {
    const struct {
        const char* name;
        std::string movie;
        int width, height;
        uint64_t frames;
        uint64_t most;  // pictures a jump to the last frame decodes
    } cases[] = {
        // Recovery points every 25 frames, proven where the refresh is done.
        {"intra refresh", kvmp4::IntraRefreshMovie(), 160, 120, 75, 50},
        // Every I picture a sync sample, and IDR pictures at 0, 60 and 120.
        {"scene cuts remuxed by GStreamer", kvmp4::GstRemux("scenes", kvmp4::SceneCutsMovie()), 96, 64, 160, 20},
        {"noise remuxed by GStreamer", kvmp4::GstRemux("noise", kvmp4::IntraNoiseMovie()), 64, 48, 30, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.movie.empty());
        const std::string expected = Expected(c.movie, c.width, c.height);
        const uint64_t bytes = static_cast<uint64_t>(c.width) * c.height * 3;
        ASSERT_EQ(expected.size(), c.frames * bytes);
        auto frame = [&](uint64_t k) { return expected.substr(k * bytes, bytes); };

        // In order, backward from the end, forward again, then jumps.
        codec_file* f = codec_file_open(Wide(c.movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->info.frame_count, c.frames);
        std::vector<uint64_t> order;
        for (uint64_t k = 0; k < c.frames; ++k) order.push_back(k);
        for (uint64_t k = c.frames; k-- > 0;) order.push_back(k);
        for (uint64_t k = 0; k < c.frames; ++k) order.push_back(k);
        std::vector<uint64_t> jumps(order.begin(), order.begin() + c.frames);
        std::shuffle(jumps.begin(), jumps.end(), std::mt19937(5));
        order.insert(order.end(), jumps.begin(), jumps.end());
        uint64_t wrong = 0;
        for (uint64_t k : order)
            if (Read(f, k) != frame(k)) ++wrong;
        EXPECT_EQ(wrong, 0u) << "of " << order.size() << " reads";
        codec_file_close(f);

        // Once the check after the open has proven the recovery points, a
        // jump from the first frame to the last starts near it.
        f = codec_file_open(Wide(c.movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(mp4_check_wait_for_testing(f->mp4_reader, 120000)) << "the check after the open did not end";
        EXPECT_EQ(Read(f, 0), frame(0));
        EXPECT_LE(PicturesFor(f, c.frames - 1), c.most);
        EXPECT_EQ(Read(f, c.frames - 1), frame(c.frames - 1));
        codec_file_close(f);

        // Read at once, before or while the check proves anything, every
        // frame reads from an IDR picture, backward from the end.
        f = codec_file_open(Wide(c.movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        wrong = 0;
        for (uint64_t k = c.frames; k-- > 0;)
            if (Read(f, k) != frame(k)) ++wrong;
        EXPECT_EQ(wrong, 0u);
        codec_file_close(f);
    }
}

// The movie with the second half of sample `index`'s last NAL unit zeroed,
// as if its bytes were lost.
std::string Cut(const std::string& movie, uint32_t index, const std::string& path) {
    FILE* file = fopen(movie.c_str(), "rb");
    Mp4Reader* r = file ? mp4_reader_parse(file) : nullptr;
    if (file) fclose(file);
    if (!r) return {};
    std::string bytes = kvtest::ReadFileBytes(movie);
    const Mp4Sample s = r->samples[index];
    codec_mp4_close(r);
    uint64_t last = 0, length = 0;
    for (uint64_t at = 0; at + 4 <= s.size; at += 4 + length) {
        last = at;
        length = kvmp4::GetBe32(bytes, s.offset + at);
    }
    for (uint64_t i = last + 4 + length / 2; i < last + 4 + length; ++i) bytes[s.offset + i] = '\0';
    return kvtest::WriteFileBytes(path, bytes) ? path : std::string();
}

// Frame k stays sample k, with its time: a lost P picture (ffmpeg conceals
// it and gives 99 frames) and a cut second picture fail where they and the
// pictures that depend on them are, and every other frame reads as ffmpeg
// decodes it at the same number, in any order.
TEST(Mp4Frames, FramesThatCannotBeDecodedKeepTheirPlace) {
    kvtest::TempDir dir("mp4_frames");
    const struct {
        const char* name;
        std::string movie;
        std::string honest;  // decoded by ffmpeg for the frames that read
        uint64_t frames, first_failing, last_failing;
    } cases[] = {
        {"a lost P picture", Movie("lost"), Movie("lost"), 99, 30, 48},
        {"the second picture cut", Cut(Movie("six"), 1, dir.file("cut.mp4")), Movie("six"), 6, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.movie.empty());
        const std::string expected = Expected(c.honest, 160, 120);
        const uint64_t bytes = 160 * 120 * 3;
        ASSERT_EQ(expected.size(), c.frames * bytes);
        codec_file* f = codec_file_open(Wide(c.movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.frame_count, c.frames);
        EXPECT_EQ(f->info.frame_interval, 40000u);
        std::vector<uint64_t> order;
        for (uint64_t k = 0; k < c.frames; ++k) order.push_back(k);
        for (uint64_t k = c.frames; k-- > 0;) order.push_back(k);
        std::shuffle(order.begin() + c.frames, order.end(), std::mt19937(9));
        uint64_t wrong = 0;
        for (uint64_t k : order) {
            const bool fails = k >= c.first_failing && k <= c.last_failing;
            if (Read(f, k) != (fails ? std::string() : expected.substr(k * bytes, bytes))) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "of " << order.size() << " reads";
        codec_file_close(f);
    }
}

// The movie of six frames with its first sample taken out: its first two
// frames are P pictures whose reference is not in the file, and the third
// is an IDR picture. A decode started at the first frame starts a new
// decoder, whatever the decoder in hand decoded before (references of
// another group would make up a picture): the first two frames cannot be
// read, in any order, and the others read as ffmpeg decodes them.
TEST(Mp4Frames, AStartNotAtAnIdrPictureTakesANewDecoder) {
    kvtest::TempDir dir("mp4_noidr");
    const std::string six = Movie("six");
    ASSERT_FALSE(six.empty());
    kvmp4::Mp4File m;
    ASSERT_TRUE(m.Read(kvtest::ReadFileBytes(six)));
    ASSERT_EQ(kvmp4::GetBe32(m.Find("stco")->data, 4), 1u) << "the movie's samples lie in one chunk";
    std::string& sizes = m.Find("stsz")->data;
    ASSERT_EQ(kvmp4::GetBe32(sizes, 8), 6u);
    const uint32_t first = kvmp4::GetBe32(sizes, 12);
    sizes = sizes.substr(0, 8) + kvmp4::Be32(5) + sizes.substr(16);
    kvmp4::PutBe32(m.Find("stco")->data, 8, kvmp4::GetBe32(m.Find("stco")->data, 8) + first);
    // Sync samples 1 and 4 of six: only the second is left, as sample 3.
    m.Find("stss")->data = kvmp4::Be32(0) + kvmp4::Be32(1) + kvmp4::Be32(3);
    const std::string path = dir.file("noidr.mp4");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, m.Write()));
    const std::string expected = Expected(six, 160, 120);
    const uint64_t bytes = 160 * 120 * 3;
    ASSERT_EQ(expected.size(), 6 * bytes);
    const struct {
        const char* order;
        std::vector<uint64_t> frames;
    } orders[] = {
        {"the IDR picture first", {2, 1, 0, 3, 4, 1, 0}},
        {"from the end", {4, 0, 3, 1, 2, 0}},
        {"in order", {0, 1, 2, 3, 4}},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(o.order);
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->info.frame_count, 5u);
        uint64_t wrong = 0;
        for (uint64_t k : o.frames)
            if (Read(f, k) != (k < 2 ? std::string() : expected.substr((k + 1) * bytes, bytes))) ++wrong;
        EXPECT_EQ(wrong, 0u);
        codec_file_close(f);
    }
}

}  // namespace
