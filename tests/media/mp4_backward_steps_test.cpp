// Stepping backward through a group of pictures costs within twice a
// forward step, counted in samples decoded and decoders made: the first
// step back decodes the group once and keeps its pictures, the steps after
// read them; a group longer than the pictures kept decodes again only
// where the kept ones run out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "media/codec.h"
#include "media/h264.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace backward_steps {

struct Pass {
    uint64_t samples = 0;    // fed to the reader's decoders over the pass
    uint64_t decoders = 0;   // made over the pass
    uint64_t largest = 0;    // samples of the costliest step
    uint64_t failed = 0;     // reads that failed
};

// Steps from `from` to `to` (either way) on a fresh handle that shows `start`.
Pass Steps(const std::string& movie, uint64_t start, uint64_t from, uint64_t to) {
    Pass p;
    codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
    if (!f) {
        p.failed = 1;
        return p;
    }
    std::string frame(f->info.width * f->info.height * 3, '\0');
    if (codec_file_read_frame(f, 0, start, 0, frame.data()) != 1) ++p.failed;
    const uint64_t samples = f->mp4_reader->fed_samples, decoders = h264_decoders_made();
    for (uint64_t k = from;; k = from < to ? k + 1 : k - 1) {
        const uint64_t before = f->mp4_reader->fed_samples;
        if (codec_file_read_frame(f, 0, k, 0, frame.data()) != 1) ++p.failed;
        p.largest = std::max(p.largest, f->mp4_reader->fed_samples - before);
        if (k == to) break;
    }
    p.samples = f->mp4_reader->fed_samples - samples;
    p.decoders = h264_decoders_made() - decoders;
    codec_file_close(f);
    return p;
}

// Groups of 60 frames (as phones record; High profile, whose decoder holds
// pictures back) and of 250 (libx264's default, Baseline),
// the pictures kept bounded as at 1080p (129 pictures): the group of 60 is
// kept whole; stepping back through 250 decodes about 250 / 258 + 1/2
// samples a step.
TEST(Mp4BackwardSteps, AGroupSteppedBackwardCostsWithinTwiceAForwardStep) {
    const struct {
        const char* name;
        uint64_t group;
        const char* args;
    } cases[] = {
        {"groups of 60", 60,
         "-f lavfi -i testsrc2=size=96x64:rate=30:duration=6 -c:v libx264 -pix_fmt yuv420p -profile:v high -bf 0 "
         "-x264-params keyint=60:min-keyint=60:scenecut=0"},
        {"groups of 250", 250,
         "-f lavfi -i testsrc2=size=96x64:rate=30:duration=17 -c:v libx264 -pix_fmt yuv420p -profile:v baseline -bf 0 "
         "-x264-params keyint=250:min-keyint=250:scenecut=0"},
    };
    constexpr uint64_t kPicture = 96 * 64 * 3 / 2, kSlots1080p = kMp4PictureCacheBytes / (1920 * 1080 * 3 / 2);
    mp4_set_picture_cache_bytes_for_testing(kSlots1080p * kPicture);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string movie = kvmp4::CachedMovie(std::string("backward-") + std::to_string(c.group), c.args);
        ASSERT_FALSE(movie.empty());
        const uint64_t g = c.group, first = g, last = 2 * g - 1;
        // Forward from the group's IDR picture to its last frame; backward
        // from the next IDR picture down to the group's.
        const Pass forward = Steps(movie, first, first + 1, last);
        const Pass backward = Steps(movie, last + 1, last, first);
        EXPECT_EQ(forward.failed + backward.failed, 0u);
        EXPECT_EQ(forward.largest, 1u);
        const uint64_t forward_steps = last - first, backward_steps = last - first + 1;
        // Per step, backward within twice forward, with no decoder made (a
        // new one's first touch of memory can cost more than its run): the
        // decoders in hand start again.
        EXPECT_LE(backward.samples * forward_steps, 2 * forward.samples * backward_steps)
            << backward.samples << " samples over " << backward_steps << " steps back, " << forward.samples
            << " over " << forward_steps << " forward";
        EXPECT_EQ(backward.decoders, 0u);
        EXPECT_EQ(forward.decoders, 0u);
        if (g <= kSlots1080p) EXPECT_EQ(backward.samples, g) << "the group decoded once";
    }
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

}  // namespace backward_steps
