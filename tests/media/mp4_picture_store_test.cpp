// The memory of the pictures an MP4 reader keeps for reading backward: a
// store touches no more than the slots it holds, stays within the reader's
// bound, and passes to the next reader of the process, whose steps back
// give ffmpeg's pictures from memory an earlier reader wrote; pages touched
// ahead of the copies on the store's thread leave the copies' bytes as they
// were written, stop when the store is released, and go on from where they
// stopped in the next store.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/codec.h"
#include "media/mp4.h"
#include "media/mp4_picture_store.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "image/pool.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// Two seconds of ffmpeg's test picture at w × h, 30 frames a second in
// groups of 30 (libx264, no B-frames), kept under `name`, and ffmpeg's RGB
// of its frames; the path is empty when the movie could not be made.
struct GroupMovie {
    std::string path, expected;
};
GroupMovie MovieInGroupsOf30(const std::string& name, int w, int h) {
    GroupMovie m;
    m.path = kvmp4::CachedMovie(name, "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                          ":rate=30:duration=2 -c:v libx264 -pix_fmt yuv420p -profile:v high -bf 0 -g 30");
    if (!m.path.empty()) m.expected = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(m.path), w, h, 2, false);
    return m;
}

uint64_t Round(uint64_t bytes) { return (bytes + kMp4StoreAlignment - 1) / kMp4StoreAlignment * kMp4StoreAlignment; }

// Bytes of [base, base + bytes) backed by memory; SIZE_MAX when any of it
// is not mapped.
uint64_t Resident(const uint8_t* base, uint64_t bytes) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((bytes + page - 1) / page);
    if (mincore(const_cast<uint8_t*>(base), bytes, in.data()) != 0) return SIZE_MAX;
    return page * static_cast<uint64_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// Steps a reader back from the last frame to the first, then forward, then
// back again, so that the slots are reused many times over. Counts the
// frames that differ from `expected` and the reads after which `fault`
// finds the reader's memory out of bounds; `held` keeps the most bytes of
// pictures kept so far (the pages a store may have touched).
struct Steps {
    uint64_t wrong = 0, over = 0;
};
template <class Fault>
Steps StepBackAndForth(codec_file* f, const std::string& expected, uint64_t frames, uint64_t* held, Fault fault) {
    const uint64_t bytes = expected.size() / frames;
    const Mp4Reader* r = f->mp4_reader;
    std::string frame(bytes, '\0');
    std::vector<uint64_t> order;
    for (uint64_t k = frames; k-- > 0;) order.push_back(k);
    for (uint64_t k = 0; k < frames; ++k) order.push_back(k);
    for (uint64_t k = frames; k-- > 0;) order.push_back(k);
    Steps steps;
    for (uint64_t k : order) {
        if (codec_file_read_frame(f, 0, k, 0, frame.data()) != 1 ||
            frame.compare(0, bytes, expected, k * bytes, bytes) != 0)
            ++steps.wrong;
        *held = std::max(*held, r->picture_bytes);
        if (fault(*r)) ++steps.over;
    }
    return steps;
}

// A store maps without touching, at a huge-page boundary, in whole huge
// pages; a release hands the mapping on to the next store that fits in it;
// of two idle mappings the process keeps the larger and unmaps the other.
TEST(Mp4PictureStore, MappingsAreTakenUntouchedAndPassedOn) {
    mp4_picture_store_trim();
    Mp4PictureStore a{}, b{};
    ASSERT_TRUE(mp4_picture_store_lay(&a, 1000, 5000));  // 5,000,000 bytes: three huge pages
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.base) % kMp4StoreAlignment, 0u);
    EXPECT_EQ(a.mapped, Round(5000000));
    EXPECT_EQ(Resident(a.base, a.mapped), 0u);
    mp4_picture_store_slot(&a, 4999)[999] = 1;
    EXPECT_GT(Resident(a.base, a.mapped), 0u);
    uint8_t* const first = a.base;

    // Laid out again within its mapping: kept; beyond it: a new one.
    ASSERT_TRUE(mp4_picture_store_lay(&a, 2000, 2500));
    EXPECT_EQ(a.base, first);
    mp4_picture_store_release(&a);
    EXPECT_EQ(a.base, nullptr);
    EXPECT_EQ(mp4_picture_store_idle_bytes(), Round(5000000));
    // The next store takes the idle mapping, its touched page with it.
    ASSERT_TRUE(mp4_picture_store_lay(&b, 100, 10));
    EXPECT_EQ(b.base, first);
    EXPECT_EQ(mp4_picture_store_idle_bytes(), 0u);
    EXPECT_EQ(mp4_picture_store_slot(&b, 0), first);
    EXPECT_EQ(first[4999 * 1000 + 999], 1);

    // Two released: the larger stays, the smaller is unmapped.
    ASSERT_TRUE(mp4_picture_store_lay(&a, 1 << 20, 3));  // no idle mapping: a new one
    EXPECT_NE(a.base, first);
    uint8_t* const small = a.base;
    const uint64_t small_bytes = a.mapped;
    mp4_picture_store_release(&b);
    mp4_picture_store_release(&a);
    EXPECT_EQ(mp4_picture_store_idle_bytes(), Round(5000000));
    EXPECT_EQ(Resident(small, small_bytes), SIZE_MAX);
    EXPECT_NE(Resident(first, Round(5000000)), SIZE_MAX);

    // Sizes that do not fit leave the store empty.
    EXPECT_FALSE(mp4_picture_store_lay(&a, UINT64_MAX / 2, 3));
    EXPECT_FALSE(mp4_picture_store_lay(&a, 0, 3));
    EXPECT_EQ(a.base, nullptr);
    mp4_picture_store_trim();
    EXPECT_EQ(mp4_picture_store_idle_bytes(), 0u);
}

// The store's thread touches pages ahead while the copies write into the
// same slots: every byte written stays, the whole span asked for ends up
// touched, a released store stops its thread and hands on what it touched,
// and a span too small for a thread starts none.
TEST(Mp4PictureStore, PagesTouchedAheadKeepTheCopiesBytes) {
    if (PoolGetProcessorCount() < 2) GTEST_SKIP() << "pages are touched ahead only with two processors or more";
    constexpr uint64_t kSlot = 1 << 20, kSlots = 64, kBytes = kSlot * kSlots;
    mp4_picture_store_trim();
    Mp4PictureStore a{};
    mp4_picture_store_touch_ahead(&a, kBytes, kBytes);
    ASSERT_NE(a.base, nullptr);
    ASSERT_NE(a.fill, nullptr);
    uint8_t* const base = a.base;
    ASSERT_TRUE(mp4_picture_store_lay(&a, kSlot, kSlots));
    EXPECT_EQ(a.base, base);
    // Written from the back, so that the copies and the thread meet midway.
    for (uint64_t i = kSlots; i-- > 0;)
        memset(mp4_picture_store_slot(&a, static_cast<uint32_t>(i)), int(i * 7 + 1), kSlot);
    ASSERT_TRUE(kvtest::WaitFor("the pages touched ahead", [&] { return mp4_picture_store_touched(&a) == kBytes; }));
    EXPECT_EQ(Resident(a.base, a.mapped), kBytes);
    auto intact = [&](const Mp4PictureStore& s) {
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < kSlots; ++i) {
            const uint8_t* p = mp4_picture_store_slot(&s, static_cast<uint32_t>(i));
            for (uint64_t k = 0; k < kSlot; k += 509) wrong += p[k] != uint8_t(i * 7 + 1);
        }
        return wrong;
    };
    EXPECT_EQ(intact(a), 0u);
    // The next store takes the mapping as touched: nothing left to touch.
    mp4_picture_store_release(&a);
    Mp4PictureStore b{};
    ASSERT_TRUE(mp4_picture_store_lay(&b, kSlot, kSlots));
    EXPECT_EQ(b.base, base);
    EXPECT_EQ(mp4_picture_store_touched(&b), kBytes);
    mp4_picture_store_touch_ahead(&b, kBytes, kBytes);
    EXPECT_EQ(b.fill, nullptr);
    EXPECT_EQ(intact(b), 0u);
    mp4_picture_store_release(&b);
    mp4_picture_store_trim();

    // Released at once: the thread stops; the next store goes on from
    // where it stopped to the end.
    Mp4PictureStore c{};
    mp4_picture_store_touch_ahead(&c, 4 * kBytes, 4 * kBytes);
    ASSERT_NE(c.fill, nullptr);
    mp4_picture_store_release(&c);
    EXPECT_EQ(c.fill, nullptr);
    EXPECT_EQ(mp4_picture_store_idle_bytes(), 4 * kBytes);
    Mp4PictureStore d{};
    mp4_picture_store_touch_ahead(&d, 4 * kBytes, 4 * kBytes);
    ASSERT_TRUE(kvtest::WaitFor("the rest touched", [&] { return mp4_picture_store_touched(&d) == 4 * kBytes; }));
    EXPECT_EQ(Resident(d.base, d.mapped), 4 * kBytes);
    mp4_picture_store_release(&d);
    mp4_picture_store_trim();

    // A span the copies touch as fast: mapped, no thread.
    Mp4PictureStore e{};
    mp4_picture_store_touch_ahead(&e, kBytes, 2 * kMp4StoreAlignment);
    EXPECT_NE(e.base, nullptr);
    EXPECT_EQ(e.fill, nullptr);
    mp4_picture_store_release(&e);
    mp4_picture_store_trim();
}

// Stepping back through a movie of 160 × 120 pixels in groups of 30 frames
// under bounds of a few pictures, some pictures (not a whole number of them
// and not of huge pages), and the default bound: every frame is ffmpeg's;
// the kept pictures never pass the bound; the store touches no more than
// the slots that were used, however often they are reused; and a reader
// opened after the movie was closed reads the same frames from the memory
// the closed one wrote.
TEST(Mp4PictureStore, StepsBackAfterReopeningGiveFfmpegsPicturesWithinTheBound) {
    const GroupMovie m = MovieInGroupsOf30("store_gop30", 160, 120);
    ASSERT_FALSE(m.path.empty());
    const std::string &movie = m.path, &expected = m.expected;
    const uint64_t bytes = 160 * 120 * 3, picture = 160 * 120 * 3 / 2;
    const uint64_t frames = expected.size() / bytes;
    ASSERT_EQ(frames, 60u);
    const uint64_t bounds[] = {3 * picture, 13 * picture - 1, kMp4PictureCacheBytes};
    mp4_picture_store_trim();
    for (uint64_t bound : bounds) {
        SCOPED_TRACE(bound);
        mp4_set_picture_cache_bytes_for_testing(bound);
        const uint8_t* previous = nullptr;
        uint64_t held = 0;  // the most bytes of pictures kept so far: the pages a store may have touched
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
            ASSERT_NE(f, nullptr);
            const Mp4Reader* r = f->mp4_reader;
            ASSERT_EQ(f->info.frame_count, frames);
            const uint64_t slots = std::min<uint64_t>(bound / picture, r->sample_count);
            const Steps steps = StepBackAndForth(f, expected, frames, &held, [&](const Mp4Reader& read) {
                const Mp4PictureStore& s = read.picture_store;
                return read.picture_bytes > bound || read.picture_kept > slots || s.stride * s.slots > bound ||
                       s.mapped > Round(bound) || (s.base && Resident(s.base, s.mapped) > Round(held));
            });
            EXPECT_EQ(steps.wrong, 0u);
            EXPECT_EQ(steps.over, 0u);
            // Every slot the bound allows is in use, and no more: the last
            // frame is kept only when a run forward kept its first pictures.
            EXPECT_GE(r->picture_kept, std::min(slots, frames - 1));
            EXPECT_LE(r->picture_kept, slots);
            const Mp4PictureStore& s = r->picture_store;
            ASSERT_NE(s.base, nullptr);
            EXPECT_EQ(s.stride, picture);
            EXPECT_EQ(s.slots, slots);
            // The whole movie fits the default bound: no more is mapped.
            EXPECT_EQ(s.mapped, Round(slots * picture));
            // The second reader writes its pictures where the first did.
            if (pass == 1) {
                EXPECT_EQ(s.base, previous);
            }
            previous = s.base;
            codec_file_close(f);
            EXPECT_EQ(mp4_picture_store_idle_bytes(), Round(slots * picture));
        }
        mp4_picture_store_trim();
    }
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

// Pictures large enough for the store's thread to touch ahead (640 × 360,
// groups of 30): stepping back and forth, every frame is ffmpeg's, and the
// pages touched never pass the slots the reads have used; a reader opened
// again finds the pages touched.
TEST(Mp4PictureStore, PagesTouchedAheadOfStepsBackStayWithinTheSlotsUsed) {
    if (PoolGetProcessorCount() < 2) GTEST_SKIP() << "pages are touched ahead only with two processors or more";
    const GroupMovie m = MovieInGroupsOf30("store_gop30_360p", 640, 360);
    ASSERT_FALSE(m.path.empty());
    const std::string &movie = m.path, &expected = m.expected;
    const uint64_t bytes = 640 * 360 * 3, picture = 640 * 360 * 3 / 2;
    const uint64_t frames = expected.size() / bytes;
    ASSERT_EQ(frames, 60u);
    mp4_picture_store_trim();
    mp4_set_picture_cache_bytes_for_testing(40 * picture);
    uint64_t held = 0;  // the most bytes of pictures kept so far, by either reader
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        const Mp4Reader* r = f->mp4_reader;
        bool ahead = false;
        const Steps steps = StepBackAndForth(f, expected, frames, &held, [&](const Mp4Reader& read) {
            const Mp4PictureStore& s = read.picture_store;
            ahead = ahead || s.fill;
            return s.base && (Resident(s.base, s.mapped) > Round(held) || mp4_picture_store_touched(&s) > Round(held));
        });
        EXPECT_EQ(steps.wrong, 0u);
        EXPECT_EQ(steps.over, 0u);
        EXPECT_EQ(r->picture_kept, 40u);
        // The first reader touches ahead; the second finds its pages touched.
        EXPECT_EQ(ahead, pass == 0);
        codec_file_close(f);
    }
    mp4_picture_store_trim();
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

}  // namespace
