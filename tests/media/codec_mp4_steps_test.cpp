// Steps around a jump in an MP4 movie: a jump keeps the pictures it decodes
// on its way, so that the steps back from its target decode nothing; a
// jump cancelled elsewhere leaves the scene shown its decoder, so that the
// next step from it decodes one picture, and the cancelled read its own, so
// that asking for its target again decodes only what is missing. Counted
// in samples fed to the decoders; every picture against ffmpeg's decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/codec.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"

using kvmedia::Wide;

namespace {

constexpr uint64_t kW = 64, kH = 48, kBytes = kW * kH * 3, kPicture = kW * kH * 3 / 2;

// Two groups of 60 frames: IDR pictures at 0 and 60 only.
std::string TwoGroups() {
    return kvmp4::CachedMovie("steps-twogroups",
                              "-f lavfi -i testsrc2=size=64x48:rate=30:duration=4 -c:v libx264 -pix_fmt yuv420p "
                              "-profile:v high -bf 0 -x264-params keyint=60:min-keyint=60:scenecut=0");
}

struct Reader {
    codec_file* f = nullptr;
    const std::string* expected = nullptr;
    explicit Reader(const std::string& movie, const std::string* frames) : expected(frames) {
        f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
    }
    ~Reader() {
        if (f) codec_file_close(f);
    }
    // Reads frame k, cancelled after `stop_after` pictures; the samples the
    // read fed to the decoders, or UINT64_MAX when its result is not
    // `expect` or its picture not ffmpeg's.
    uint64_t Read(uint64_t k, int32_t expect = 1, size_t stop_after = SIZE_MAX) {
        kvmp4::ProgressLog log;
        log.stop_after = stop_after;
        std::string frame(kBytes, '\0');
        const uint64_t before = f->mp4_reader->fed_samples;
        const int32_t got = codec_file_read_frame_progress(f, 0, k, frame.data(), kvmp4::LogProgress, &log);
        if (got != expect || (got == 1 && frame != expected->substr(k * kBytes, kBytes))) return UINT64_MAX;
        return f->mp4_reader->fed_samples - before;
    }
};

struct Bound {
    const char* name;
    uint64_t bytes;
};
const Bound kBounds[] = {{"the default bound", UINT64_MAX}, {"a bound of ten pictures", 10 * kPicture}};

// Each jump keeps the pictures before its target: going on forward in its
// group, starting again in another group, and backward. Its first step back
// decodes nothing, with the default bound and with a bound of ten pictures
// (a run forward keeps its first five and its last five there).
TEST(Mp4Steps, AJumpKeepsThePicturesBeforeItsTarget) {
    const std::string movie = TwoGroups();
    ASSERT_FALSE(movie.empty());
    const std::string expected = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), kW, kH, 2, false);
    ASSERT_EQ(expected.size(), 120 * kBytes);
    for (const Bound& bound : kBounds) {
        SCOPED_TRACE(bound.name);
        mp4_set_picture_cache_bytes_for_testing(bound.bytes);
        Reader r(movie, &expected);
        ASSERT_NE(r.f, nullptr);
        const struct {
            const char* what;
            uint64_t target, fed;  // samples the jump feeds
        } jumps[] = {
            {"forward into another group", 110, 51},
            {"backward into another group", 30, 31},
            {"forward in the group of the frame shown", 50, 20},
        };
        for (const auto& jump : jumps) {
            SCOPED_TRACE(jump.what);
            EXPECT_EQ(r.Read(jump.target), jump.fed);
            // The first steps back find their pictures (with ten slots, one
            // holds the frame shown before the jump, the first five the
            // run's first pictures).
            for (uint64_t k = jump.target - 1; k + 3 >= jump.target; --k) EXPECT_EQ(r.Read(k), 0u) << k;
            // The jump's target itself is kept too.
            EXPECT_EQ(r.Read(jump.target), 0u);
        }
        // The scene shown before a jump keeps its picture, even when the
        // jump goes on with its decoder past more pictures than there are
        // slots: from 63, reached by a step, to 90 and back.
        EXPECT_LE(r.f->mp4_reader->picture_bytes, bound.bytes == UINT64_MAX ? kMp4PictureCacheBytes : bound.bytes);
        Reader again(movie, &expected);
        ASSERT_NE(again.f, nullptr);
        EXPECT_EQ(again.Read(62), 3u);
        EXPECT_EQ(again.Read(63), 1u);
        EXPECT_EQ(again.Read(90), 27u);
        EXPECT_EQ(again.Read(63), 0u);
    }
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

// At frame 111 (the second group), a jump back to 50 cancelled after 20
// pictures, then a step forward to 112: one picture, on the decoder the
// scene shown kept; the step back to 111 decodes nothing (its picture was
// kept when the jump began); asking for 50 again goes on from the 20th
// picture. With no picture kept at all, the decoders alone keep the step
// forward and the jump again as cheap.
TEST(Mp4Steps, ACancelledJumpLeavesTheSceneShownSteppable) {
    const std::string movie = TwoGroups();
    ASSERT_FALSE(movie.empty());
    const std::string expected = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), kW, kH, 2, false);
    ASSERT_EQ(expected.size(), 120 * kBytes);
    const Bound bounds[] = {kBounds[0], kBounds[1], {"no picture kept", 0}};
    for (const Bound& bound : bounds) {
        SCOPED_TRACE(bound.name);
        mp4_set_picture_cache_bytes_for_testing(bound.bytes);
        Reader r(movie, &expected);
        ASSERT_NE(r.f, nullptr);
        // 111 comes by a step, which keeps no picture.
        ASSERT_EQ(r.Read(110), 51u);
        ASSERT_EQ(r.Read(111), 1u);
        EXPECT_EQ(r.Read(50, -1, 20), 20u);
        EXPECT_EQ(r.Read(112), 1u);
        if (bound.bytes != 0) {
            EXPECT_EQ(r.Read(111), 0u);
        } else {
            EXPECT_NE(r.Read(111), UINT64_MAX);
        }
        // Only what the cancel left: samples 20 .. 50.
        EXPECT_EQ(r.Read(50), 31u);
        // A jump into the second group again, cancelled: the scene shown
        // (50) steps on with one picture.
        EXPECT_EQ(r.Read(119, -1, 5), 5u);
        EXPECT_EQ(r.Read(51), 1u);
    }
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

// Reads cancelled one after another never take the scene shown's decoder
// while another will do, and a start again takes the decoder of none of
// them before a cancelled read's: at 110, jumps to 50, 70 and 5, each
// cancelled, leave the step to 111 one picture; after a jump that ends
// elsewhere (to 70) and one more start again (to 5), the first cancelled
// read still goes on from where it stopped.
TEST(Mp4Steps, DecodersAreTakenScenesShownLastCancelledReadsBefore) {
    const std::string movie = TwoGroups();
    ASSERT_FALSE(movie.empty());
    const std::string expected = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), kW, kH, 2, false);
    ASSERT_EQ(expected.size(), 120 * kBytes);
    mp4_set_picture_cache_bytes_for_testing(0);
    {
        Reader r(movie, &expected);
        ASSERT_NE(r.f, nullptr);
        ASSERT_EQ(r.Read(110), 51u);
        EXPECT_EQ(r.Read(50, -1, 20), 20u);
        EXPECT_EQ(r.Read(70, -1, 5), 5u);
        EXPECT_EQ(r.Read(5, -1, 3), 3u);
        EXPECT_EQ(r.Read(111), 1u);
    }
    {
        Reader r(movie, &expected);
        ASSERT_NE(r.f, nullptr);
        ASSERT_EQ(r.Read(110), 51u);
        EXPECT_EQ(r.Read(50, -1, 20), 20u);
        EXPECT_EQ(r.Read(111), 1u);
        EXPECT_EQ(r.Read(70), 11u);
        EXPECT_EQ(r.Read(5), 6u);
        EXPECT_EQ(r.Read(50), 31u);
    }
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

}  // namespace
