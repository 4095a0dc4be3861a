// Streams whose parameter sets change within the track: two libx264
// streams written with their parameter sets in-band, joined and muxed by
// ffmpeg as one track. The first stream's pictures read as ffmpeg decodes
// them; the second's are no pictures of this movie (another size, depth or
// colour description): they keep their place and cannot be read, each
// read saying why with the values at fault, in whatever order they are
// read, and they never pass for the movie's pictures.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

const std::vector<std::string> kFirst = kvmp4::kJoinedFirst;

std::string Joined(const std::string& name, const std::vector<std::string>& second,
                   const std::vector<std::string>& first = kFirst) {
    return kvmp4::JoinedMovie(name, second, first);
}

TEST(Mp4StreamChanges, FramesThatAreNoPicturesOfTheMovieCannotBeRead) {
    const struct {
        const char* name;
        std::vector<std::string> second;
        const char* key;
        const char* detail;
    } cases[] = {
        {"another size", {"-s", "128x96", "-pix_fmt", "yuv420p", "-bf", "0"}, "mp4.size_change",
         "a picture of 128 x 96 in a movie of 96 x 64"},
        {"another depth", {"-s", "96x64", "-pix_fmt", "yuv420p10le", "-profile:v", "high10", "-bf", "0"}, "mp4.depth",
         "luma of 10 bits, chroma of 10 bits"},
        {"other colours",
         {"-s", "96x64", "-pix_fmt", "yuv420p", "-bf", "0", "-colorspace", "bt709", "-color_primaries", "bt709",
          "-color_trc", "bt709"},
         "mp4.colour_change", "matrix_coefficients 1 in a track of 2"},
        // The range alone: said as what changed, never as a matrix the
        // stream did not set.
        {"another range", {"-s", "96x64", "-pix_fmt", "yuv420p", "-bf", "0", "-color_range", "pc"},
         "mp4.colour_change", "full range in a track of limited range"},
    };
    constexpr uint64_t kW = 96, kH = 64, kBytes = kW * kH * 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string movie = Joined(c.name, c.second);
        ASSERT_FALSE(movie.empty()) << "ffmpeg could not make the movie";
        // ffmpeg's decode of the first stream's frames.
        const std::string yuv = kvmp4::FfmpegYuv(movie).substr(0, 50 * kW * kH * 3 / 2);
        const std::string expected = kvmp4::NumpyRgbOfYuv(yuv, kW, kH, 2, false);
        ASSERT_EQ(expected.size(), 50 * kBytes);
        // In order, backward from the end, and in a random order, each on a
        // handle of its own: a jump keeps no picture of the second stream
        // for the steps after it.
        std::vector<std::vector<uint64_t>> orders(3);
        for (uint64_t k = 0; k < 100; ++k) orders[0].push_back(k);
        for (uint64_t k = 100; k-- > 0;) orders[1].push_back(k);
        orders[2] = orders[0];
        std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(3));
        for (const std::vector<uint64_t>& order : orders) {
            codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
            ASSERT_NE(f, nullptr) << codec_last_open_detail();
            EXPECT_EQ(f->info.frame_count, 100u);
            EXPECT_EQ(f->info.width, kW);
            EXPECT_EQ(f->info.height, kH);
            uint64_t wrong = 0, unsaid = 0;
            for (uint64_t k : order) {
                std::string frame(kBytes, '\1');
                const int32_t read = codec_file_read_frame(f, 0, k, 0, frame.data());
                if (k < 50) {
                    if (read != 1 || frame != expected.substr(k * kBytes, kBytes)) ++wrong;
                    continue;
                }
                if (read != 0 || frame != std::string(kBytes, '\0')) ++wrong;
                if (!codec_refusal() || codec_refusal()->key != std::string(c.key) ||
                    codec_refusal_detail() != std::string(c.detail))
                    ++unsaid;
            }
            EXPECT_EQ(wrong, 0u) << "of " << order.size() << " reads from frame " << order[0];
            EXPECT_EQ(unsaid, 0u) << "last said: " << (codec_refusal() ? codec_refusal()->key : "nothing") << ", "
                                  << codec_refusal_detail();
            codec_file_close(f);
        }
    }
}

// B slices that neither the tables nor the sample entry's parameter sets
// tell of, past the samples the open looks at: 325 frames without, then 50
// with B-frames (their composition offsets taken out). The movie opens; the
// check after the open finds them, and the frames from the group that
// holds the first cannot be read, saying so; the frames before read as
// ffmpeg decodes them.
TEST(Mp4StreamChanges, BSlicesPastTheOpensLookAreFoundByTheCheck) {
    const std::string joined = Joined("late-b", {"-s", "96x64", "-pix_fmt", "yuv420p", "-bf", "2"},
                                      {"-s", "96x64", "-pix_fmt", "yuv420p", "-bf", "0", "-frames:v", "325"});
    ASSERT_FALSE(joined.empty()) << "ffmpeg could not make the movie";
    kvmp4::Mp4File m;
    ASSERT_TRUE(m.Read(kvtest::ReadFileBytes(joined)));
    if (kvmp4::Box* ctts = m.Find("ctts")) ctts->type = "free";
    kvtest::TempDir dir("mp4_late_b");
    const std::string path = dir.file("late_b.mp4");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, m.Write()));
    constexpr uint64_t kW = 96, kH = 64, kBytes = kW * kH * 3;
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr) << codec_last_open_detail();
    ASSERT_EQ(f->info.frame_count, 375u);
    ASSERT_TRUE(mp4_check_wait_for_testing(f->mp4_reader, 120000)) << "the check after the open did not end";
    const std::string yuv = kvmp4::FfmpegYuv(joined).substr(0, 325 * kW * kH * 3 / 2);
    const std::string expected = kvmp4::NumpyRgbOfYuv(yuv, kW, kH, 2, false);
    ASSERT_EQ(expected.size(), 325 * kBytes);
    uint64_t wrong = 0, unsaid = 0;
    for (uint64_t k : {uint64_t{324}, uint64_t{0}, uint64_t{360}, uint64_t{325}, uint64_t{374}, uint64_t{300}}) {
        std::string frame(kBytes, '\1');
        const int32_t read = codec_file_read_frame(f, 0, k, 0, frame.data());
        if (k < 325) {
            if (read != 1 || frame != expected.substr(k * kBytes, kBytes)) ++wrong;
        } else {
            if (read != 0) ++wrong;
            if (!codec_refusal() || codec_refusal()->key != std::string("mp4.b_frames")) ++unsaid;
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(unsaid, 0u);
    codec_file_close(f);
}

std::unique_ptr<kvmp4::Box> Copy(const kvmp4::Box& b) {
    auto c = std::make_unique<kvmp4::Box>();
    c->type = b.type;
    c->data = b.data;
    c->container = b.container;
    c->large = b.large;
    for (const auto& child : b.children) c->children.push_back(Copy(*child));
    return c;
}

// A second sample description whose configuration differs from the
// first's (its level changed), used by the samples of the second group (one
// sample a chunk): their frames read with its parameter sets, as those of
// a second description that copies the first do. (Descriptions of another
// size, coding or depth: Mp4Entries.)
TEST(Mp4StreamChanges, SamplesOfAnotherSampleDescriptionReadWithItsParameterSets) {
    const std::string movie = kvmp4::CachedMovie(
        "entries", "-f lavfi -i testsrc2=size=96x64:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p -bf 0 -g 25");
    ASSERT_FALSE(movie.empty());
    constexpr uint64_t kW = 96, kH = 64, kBytes = kW * kH * 3;
    const std::string expected = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), kW, kH, 2, false);
    ASSERT_EQ(expected.size(), 50 * kBytes);
    kvtest::TempDir dir("mp4_entries");
    for (const bool differs : {true, false}) {
        SCOPED_TRACE(differs ? "other parameter sets" : "a copy of the first");
        kvmp4::Mp4File m;
        ASSERT_TRUE(m.Read(kvtest::ReadFileBytes(movie)));
        kvmp4::Box* stsd = m.Find("stsd");
        kvmp4::Box* avc1 = m.Find("avc1");
        ASSERT_TRUE(stsd && avc1 && avc1->Find("avcC"));
        auto second = Copy(*avc1);
        if (differs) second->Find("avcC")->data[3] = static_cast<char>(second->Find("avcC")->data[3] + 1);
        stsd->children.push_back(std::move(second));
        kvmp4::PutBe32(stsd->data, 4, 2);
        // One sample a chunk; the second group's chunks of the second description.
        const std::string& sizes = m.Find("stsz")->data;
        ASSERT_EQ(kvmp4::GetBe32(m.Find("stco")->data, 4), 1u);
        uint32_t offset = kvmp4::GetBe32(m.Find("stco")->data, 8);
        std::string offsets = kvmp4::Be32(0) + kvmp4::Be32(50);
        for (int i = 0; i < 50; ++i) {
            offsets += kvmp4::Be32(offset);
            offset += kvmp4::GetBe32(sizes, 12 + 4 * i);
        }
        m.Find("stco")->data = offsets;
        m.Find("stsc")->data = kvmp4::Be32(0) + kvmp4::Be32(2) + kvmp4::Be32(1) + kvmp4::Be32(1) + kvmp4::Be32(1) +
                               kvmp4::Be32(26) + kvmp4::Be32(1) + kvmp4::Be32(2);
        const std::string path = dir.file(differs ? "other.mp4" : "copy.mp4");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, m.Write()));
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr) << codec_last_open_detail();
        ASSERT_EQ(f->info.frame_count, 50u);
        uint64_t wrong = 0;
        for (uint64_t k : {uint64_t{49}, uint64_t{0}, uint64_t{30}, uint64_t{24}, uint64_t{25}, uint64_t{10}}) {
            std::string frame(kBytes, '\1');
            const int32_t read = codec_file_read_frame(f, 0, k, 0, frame.data());
            if (read != 1 || frame != expected.substr(k * kBytes, kBytes)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
        codec_file_close(f);
    }
}

}  // namespace
