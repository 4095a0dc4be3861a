// A cancelled MP4 frame read keeps what it decoded: the decoder goes on
// from the sample it stopped after, and the pictures a run forward kept on
// its way are found again by the next step, within the picture bound. The
// samples fed to the decoder are counted.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "media/codec.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"

using kvmedia::Wide;

namespace {

constexpr uint64_t kW = 64, kH = 48, kFrames = 60;
constexpr uint64_t kBytes = kW * kH * 3;

// One key frame for the whole movie: every jump forward goes on from the
// frame in hand, every jump back starts again at frame 0.
std::string OneGroup() {
    return kvmp4::CachedMovie("cancel-onegop",
                              "-f lavfi -i testsrc2=size=64x48:rate=30:duration=2 -c:v libx264 -pix_fmt yuv420p "
                              "-profile:v baseline -bf 0 -x264-params keyint=600:scenecut=0");
}

struct Reader {
    codec_file* f = nullptr;
    std::string frame = std::string(kBytes, '\0');
    const std::string* sequential = nullptr;
    ~Reader() {
        if (f) codec_file_close(f);
    }
    uint64_t Fed() const { return f->mp4_reader->fed_samples; }
    // Reads frame k, stopped after `stop_after` pictures; the samples it fed.
    uint64_t Read(uint64_t k, int32_t expect, size_t stop_after = SIZE_MAX) {
        kvmp4::ProgressLog log;
        log.stop_after = stop_after;
        const uint64_t before = Fed();
        EXPECT_EQ(codec_file_read_frame_progress(f, 0, k, frame.data(), kvmp4::LogProgress, &log), expect) << k;
        if (expect == 1) {
            EXPECT_TRUE(frame == sequential->substr(k * kBytes, kBytes)) << "frame " << k;
        }
        return Fed() - before;
    }
};

TEST(Mp4CancelledRead, AStepAfterACancelDecodesOnlyWhatIsMissing) {
    const std::string movie = OneGroup();
    ASSERT_FALSE(movie.empty());
    // The oracle: every frame read in order by a handle of its own.
    std::string sequential;
    {
        codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->info.frame_count, kFrames);
        std::string frame(kBytes, '\0');
        for (uint64_t k = 0; k < kFrames; ++k) {
            ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1);
            sequential += frame;
        }
        codec_file_close(f);
    }
    const uint64_t picture = kW * kH * 3 / 2;
    struct Row {
        const char* name;
        uint64_t bound;      // picture cache bytes
        uint64_t cachedTo;   // the last frame a step forward finds kept
    };
    // A run forward keeps its first pictures while slots are free, and past
    // them half the slots for its first and the rest for its last.
    const Row rows[] = {
        {"the default bound", UINT64_MAX, 25},
        {"a bound of ten pictures", 10 * picture, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mp4_set_picture_cache_bytes_for_testing(row.bound);
        Reader r;
        r.sequential = &sequential;
        r.f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(r.f, nullptr);
        // The open decoded frame 0 and holds it: 5 goes on from there.
        ASSERT_EQ(r.Read(5, 1), 5u);
        // A jump to 50 cancelled after 20 pictures: the decoder took 6 .. 25.
        EXPECT_EQ(r.Read(50, -1, 20), 20u);
        // The steps forward from the frame in hand find their pictures.
        for (uint64_t k = 6; k <= row.cachedTo; ++k) EXPECT_EQ(r.Read(k, 1), 0u) << "frame " << k;
        EXPECT_LE(r.f->mp4_reader->picture_bytes, row.bound == UINT64_MAX ? kMp4PictureCacheBytes : row.bound);
        // The jump again goes on from where the cancel stopped it.
        EXPECT_EQ(r.Read(50, 1), 25u);
    }

    // From the last frame, reached by a jump that kept ten pictures (its
    // first five and last five), a jump back (from frame 0 again)
    // cancelled after 10 pictures: a read forward goes on from the tenth.
    mp4_set_picture_cache_bytes_for_testing(10 * picture);
    Reader back;
    back.sequential = &sequential;
    back.f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
    ASSERT_NE(back.f, nullptr);
    ASSERT_EQ(back.Read(59, 1), 59u);
    EXPECT_EQ(back.Read(40, -1, 10), 10u);
    EXPECT_EQ(back.Read(30, 1), 21u);
    // Redirected twice on its way, as the frame reader redirects a read
    // for the newest scene asked for: each part is decoded once.
    EXPECT_EQ(back.Read(45, -1, 5), 5u);
    EXPECT_EQ(back.Read(55, -1, 5), 5u);
    EXPECT_EQ(back.Read(57, 1), 57u - 40u);
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

}  // namespace
