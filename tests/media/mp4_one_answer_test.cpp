// One answer for a frame, whenever it is read: a read that reaches a frame
// before the check after the open has (the check held back) says what the
// check would learn of it — B slices past the open's look, a parameter set
// the track cannot show, a sample that cannot be decoded — in the same
// words, and gives ffmpeg's picture where there is one. A frame that
// cannot be decoded says why, and the frames it takes with it cost no
// decoding once known. The check keeps its promises: what a read found
// stays found, and a close stops it at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/h264.h"
#include "media/mp4.h"
#include "media/mp4_read.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace one_answer {

// What a read of a frame answered: the picture, or the reason in both
// languages.
struct Answer {
    int32_t result = -2;
    std::string pixels, key, detail, detail_japanese;
    bool operator==(const Answer& o) const {
        return result == o.result && pixels == o.pixels && key == o.key && detail == o.detail &&
               detail_japanese == o.detail_japanese;
    }
};

std::string Describe(const Answer& a) {
    if (a.result == 1) return "a picture";
    return "result " + std::to_string(a.result) + ", " + (a.key.empty() ? "no reason" : a.key) + " (" + a.detail +
           ")";
}

Answer Read(codec_file* f, uint64_t k) {
    Answer a;
    std::string frame(f->info.width * f->info.height * 3, '\1');
    codec_refusal_clear();
    a.result = codec_file_read_frame(f, 0, k, 0, frame.data());
    if (a.result == 1) {
        a.pixels = frame;
    } else if (const CodecReason* why = codec_refusal()) {
        a.key = why->key;
        a.detail = codec_refusal_detail();
        a.detail_japanese = codec_refusal_detail_japanese();
        if (frame != std::string(frame.size(), '\0')) a.pixels = "not zeros";
    }
    return a;
}

// The movie with its boxes edited, or its file bytes edited where the
// samples lie (offsets from our own table parse of the unedited file).
std::string Edited(const std::string& movie, const std::string& path, const std::function<bool(kvmp4::Mp4File&)>& boxes,
                   const std::function<void(std::string&, const Mp4Reader*)>& bytes = nullptr) {
    std::string file = kvtest::ReadFileBytes(movie);
    if (file.empty()) return {};
    if (bytes) {
        FILE* f = fopen(movie.c_str(), "rb");
        Mp4Reader* r = f ? mp4_reader_parse(f) : nullptr;
        if (!r) {
            if (f) fclose(f);
            return {};
        }
        bytes(file, r);
        codec_mp4_close(r);
        fclose(f);
    }
    kvmp4::Mp4File m;
    if (!m.Read(file) || (boxes && !boxes(m))) return {};
    return kvtest::WriteFileBytes(path, m.Write()) ? path : std::string();
}

// A P picture listed as a sync sample (1-based): the movie has a place a
// decode might start without an IDR picture, so the check decodes every
// frame to prove it (it proves nothing: such a start never meets the
// sequential decode), and what the check learns by decoding is tested too.
bool AddRecoveryPoint(kvmp4::Mp4File& m, uint32_t sample) {
    kvmp4::Box* stss = m.Find("stss");
    if (!stss) return false;
    std::vector<uint32_t> numbers;
    const uint32_t count = kvmp4::GetBe32(stss->data, 4);
    for (uint32_t i = 0; i < count; ++i) numbers.push_back(kvmp4::GetBe32(stss->data, 8 + 4 * i));
    numbers.push_back(sample);
    std::sort(numbers.begin(), numbers.end());
    stss->data = stss->data.substr(0, 4) + kvmp4::Be32(static_cast<uint32_t>(numbers.size()));
    for (uint32_t n : numbers) stss->data += kvmp4::Be32(n);
    return true;
}

bool NoOffsets(kvmp4::Mp4File& m) {
    if (kvmp4::Box* ctts = m.Find("ctts")) ctts->type = "free";
    return true;
}

// 300 frames of 64 x 48 in groups of 100 (IDR pictures at 0, 100, 200).
std::string Groups() {
    return kvmp4::CachedMovie("answer-groups",
                              "-f lavfi -i testsrc2=size=64x48:rate=25:duration=12 -c:v libx264 -pix_fmt yuv420p "
                              "-profile:v high -bf 0 -x264-params keyint=100:min-keyint=100:scenecut=0");
}

constexpr uint32_t kBroken = 150;  // the sample damaged in Groups()

// The cases: a movie, ffmpeg's pictures its readable frames must equal,
// and the frames asked for, each a picture (ffmpeg's frame index) or the
// reason expected.
struct Case {
    std::string name, movie, oracle_movie;
    uint64_t width, height;
    struct Frame {
        uint64_t frame;
        const char* key;  // null: ffmpeg's picture of the frame
        std::string detail = {};  // checked where not empty
    };
    std::vector<Frame> frames;
};

std::vector<Case> Cases(kvtest::TempDir& dir) {
    std::vector<Case> cases;
    // 400 frames without B-frames, then 200 with, muxed from Annex B with
    // -c copy and no composition offsets: the B slices start past the
    // open's look.
    const std::string late_b = kvmp4::JoinedMovie(
        "answer-late-b", {"-s", "96x64", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "250", "-frames:v", "200"},
        {"-s", "96x64", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "250", "-frames:v", "400"});
    cases.push_back({"B slices from frame 400", Edited(late_b, dir.file("late_b.mp4"), NoOffsets), late_b, 96, 64,
                     {{453, "mp4.b_frames", "from sample 403"}, {400, "mp4.b_frames"}, {599, "mp4.b_frames"}, {399, nullptr},
                      {300, nullptr}}});
    // A second stream of 10 bits or another size from frame 50 (groups of
    // 25), with a recovery point to prove, so that the check decodes.
    const auto recovery = [](kvmp4::Mp4File& m) { return AddRecoveryPoint(m, 6); };
    const std::string depth = kvmp4::JoinedMovie(
        "another depth", {"-s", "96x64", "-pix_fmt", "yuv420p10le", "-profile:v", "high10", "-bf", "0"});
    cases.push_back({"10 bits from frame 50", Edited(depth, dir.file("depth.mp4"), recovery), depth, 96, 64,
                     {{60, "mp4.depth", "luma of 10 bits, chroma of 10 bits"},
                      {99, "mp4.depth", "luma of 10 bits, chroma of 10 bits"},
                      {50, "mp4.depth", "luma of 10 bits, chroma of 10 bits"},
                      {49, nullptr},
                      {30, nullptr}}});
    const std::string size = kvmp4::JoinedMovie("another size", {"-s", "128x96", "-pix_fmt", "yuv420p", "-bf", "0"});
    cases.push_back({"128 x 96 from frame 50", Edited(size, dir.file("size.mp4"), recovery), size, 96, 64,
                     {{60, "mp4.size_change", "a picture of 128 x 96 in a movie of 96 x 64"},
                      {75, "mp4.size_change", "a picture of 128 x 96 in a movie of 96 x 64"},
                      {49, nullptr},
                      {10, nullptr}}});
    // One sample damaged in the middle of a group: zeroed, or its first
    // NAL length running past the sample.
    const std::string groups = Groups();
    const auto recovery11 = [](kvmp4::Mp4File& m) { return AddRecoveryPoint(m, 11); };
    const std::string zeroed = Edited(groups, dir.file("zeroed.mp4"), recovery11, [](std::string& f, const Mp4Reader* r) {
        f.replace(r->samples[kBroken].offset, r->samples[kBroken].size, std::string(r->samples[kBroken].size, '\0'));
    });
    uint32_t broken_size = 0;
    const std::string past = Edited(groups, dir.file("past.mp4"), recovery11, [&](std::string& f, const Mp4Reader* r) {
        f.replace(r->samples[kBroken].offset, 4, kvmp4::Be32(0x7FFFFFF0));
        broken_size = r->samples[kBroken].size;
    });
    const std::vector<Case::Frame> after_broken = {{199, nullptr}, {200, nullptr}, {149, nullptr}, {99, nullptr}};
    // The decoder takes the zeroed sample without a picture, and refuses
    // the next one, which refers to it.
    Case z{"sample 151 zeroed", zeroed, groups, 64, 48,
           {{170, "mp4.decoder_refused", "sample 152 (decoder state 0x2)"}, {150, "mp4.no_picture", "sample 151"}, {151, "mp4.decoder_refused"}}};
    z.frames.insert(z.frames.end(), after_broken.begin() + 1, after_broken.end());
    cases.push_back(z);
    const std::string past_detail = "sample 151: a NAL unit of 2147483632 bytes at byte 0 of " + std::to_string(broken_size);
    Case p{"sample 151's NAL length past its end", past, groups, 64, 48,
           {{170, "mp4.nal_past_sample", past_detail}, {150, "mp4.nal_past_sample", past_detail},
            {199, "mp4.nal_past_sample", past_detail}}};
    p.frames.insert(p.frames.end(), after_broken.begin() + 1, after_broken.end());
    cases.push_back(p);
    return cases;
}

// Each case's frames read at once after the open, the check held back
// before its first step; again after the check; and on a handle whose check
// ended before the first read: the same answers, ffmpeg's pictures or the
// reasons expected.
TEST(Mp4OneAnswer, AFrameSaysTheSameWhoeverReachesItFirst) {
    kvtest::TempDir dir("mp4_one_answer");
    for (const Case& c : Cases(dir)) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.movie.empty()) << "ffmpeg could not make the movie";
        const uint64_t bytes = c.width * c.height * 3;
        const std::string oracle = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(c.oracle_movie), static_cast<int>(c.width),
                                                        static_cast<int>(c.height), 2, false);
        ASSERT_GT(oracle.size(), 0u);

        mp4_hold_check_for_testing(true);
        codec_file* first = codec_file_open(Wide(c.movie).c_str(), nullptr, nullptr);
        ASSERT_NE(first, nullptr) << codec_last_open_detail();
        const uint64_t checked = mp4_check_samples_for_testing();
        std::vector<Answer> fresh;
        for (const Case::Frame& fr : c.frames) fresh.push_back(Read(first, fr.frame));
        EXPECT_EQ(mp4_check_samples_for_testing(), checked) << "the check was held back";
        mp4_hold_check_for_testing(false);
        ASSERT_TRUE(mp4_check_wait_for_testing(first->mp4_reader, 120000)) << "the check did not end";
        std::vector<Answer> again;
        for (const Case::Frame& fr : c.frames) again.push_back(Read(first, fr.frame));
        codec_file_close(first);

        codec_file* late = codec_file_open(Wide(c.movie).c_str(), nullptr, nullptr);
        ASSERT_NE(late, nullptr);
        ASSERT_TRUE(mp4_check_wait_for_testing(late->mp4_reader, 120000)) << "the check did not end";
        std::vector<Answer> checked_first;
        for (const Case::Frame& fr : c.frames) checked_first.push_back(Read(late, fr.frame));
        codec_file_close(late);

        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Case::Frame& fr = c.frames[i];
            SCOPED_TRACE("frame " + std::to_string(fr.frame) + ": fresh " + Describe(fresh[i]) + "; after the check " +
                         Describe(again[i]) + "; checked first " + Describe(checked_first[i]));
            EXPECT_TRUE(fresh[i] == again[i]);
            EXPECT_TRUE(fresh[i] == checked_first[i]);
            if (!fr.key) {
                ASSERT_LE((fr.frame + 1) * bytes, oracle.size());
                EXPECT_EQ(fresh[i].result, 1);
                EXPECT_TRUE(fresh[i].pixels == oracle.substr(fr.frame * bytes, bytes)) << "not ffmpeg's picture";
                continue;
            }
            EXPECT_EQ(fresh[i].result, 0);
            EXPECT_EQ(fresh[i].key, fr.key);
            EXPECT_TRUE(fresh[i].pixels.empty()) << "a failed read gives zeros";
            if (!fr.detail.empty()) EXPECT_EQ(fresh[i].detail, fr.detail);
            // Said in Japanese too, by the table of details.
            EXPECT_FALSE(fresh[i].detail_japanese.empty());
            EXPECT_NE(fresh[i].detail_japanese, fresh[i].detail);
        }
    }
}

// Every check the reader makes of a sample before the decoder has it says
// why the frame cannot be read, naming the sample and the byte counts at
// fault, in both languages: a NAL length past the sample, too few bytes
// left for a length, bytes the file no longer holds (cut after the open),
// a sample larger than the decoder takes (its size changed in the table:
// no file holds one).
TEST(Mp4OneAnswer, EveryCheckOfASampleSaysWhyWithItsCounts) {
    kvtest::TempDir dir("mp4_sample_checks");
    const std::string groups = Groups();
    ASSERT_FALSE(groups.empty());
    uint64_t offset = 0;
    uint32_t size = 0;
    {
        FILE* f = fopen(groups.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        Mp4Reader* r = mp4_reader_parse(f);
        ASSERT_NE(r, nullptr);
        offset = r->samples[kBroken].offset;
        size = r->samples[kBroken].size;
        codec_mp4_close(r);
        fclose(f);
    }
    ASSERT_GT(size, 8u);
    const std::string n = std::to_string(size);
    const struct {
        const char* name;
        std::function<void(std::string&)> damage;       // the file's bytes
        std::function<void(codec_file*, const std::string&)> after_open;
        const char* key;
        std::string detail;
    } cases[] = {
        {"a NAL length past the sample", [&](std::string& f) { f.replace(offset, 4, kvmp4::Be32(size - 3)); }, nullptr,
         "mp4.nal_past_sample", "sample 151: a NAL unit of " + std::to_string(size - 3) + " bytes at byte 0 of " + n},
        {"two bytes left for a length", [&](std::string& f) { f.replace(offset, 4, kvmp4::Be32(size - 6)); }, nullptr,
         "mp4.nal_length_cut", "sample 151: 2 bytes left at byte " + std::to_string(size - 2) + " of " + n},
        {"the file cut after the open", nullptr,
         [&](codec_file*, const std::string& path) { ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(offset + 10)), 0); },
         "mp4.sample_unread", "sample 151 of " + n + " bytes"},
        {"a sample of 2 GiB", nullptr,
         [](codec_file* f, const std::string&) { f->mp4_reader->samples[kBroken].size = 0x80000000u; },
         "mp4.sample_size", "sample 151 of 2147483648 bytes"},
    };
    mp4_set_check_for_testing(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = kvtest::ReadFileBytes(groups);
        if (c.damage) c.damage(bytes);
        const std::string path = dir.file(std::string(c.name) + ".mp4");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes));
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        if (c.after_open) c.after_open(f, path);
        EXPECT_EQ(Read(f, 149).result, 1);
        const Answer a = Read(f, 150);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.key, c.key);
        EXPECT_EQ(a.detail, c.detail);
        EXPECT_FALSE(a.detail_japanese.empty());
        EXPECT_NE(a.detail_japanese, a.detail);
        // The frames after it up to the next IDR picture say the same.
        const Answer later = Read(f, 199);
        EXPECT_EQ(later.key, c.key);
        EXPECT_EQ(later.detail, c.detail);
        codec_file_close(f);
    }
    mp4_set_check_for_testing(true);
}

// Samples the reader's decoders were fed by a read.
uint64_t Fed(codec_file* f, uint64_t k, int32_t* result = nullptr) {
    const uint64_t before = f->mp4_reader->fed_samples;
    std::string frame(f->info.width * f->info.height * 3, '\0');
    const int32_t read = codec_file_read_frame(f, 0, k, 0, frame.data());
    if (result) *result = read;
    return f->mp4_reader->fed_samples - before;
}

// Around a sample that cannot be decoded, once a read found it: stepping
// onto the frames it takes with it (to the next IDR picture), across them
// and back costs at most three forward steps (one sample each), never
// the group again; a first read that lands among them learns it all.
TEST(Mp4OneAnswer, StepsAroundABrokenSampleCostAtMostThreeForwardSteps) {
    kvtest::TempDir dir("mp4_broken_steps");
    const std::string groups = Groups();
    ASSERT_FALSE(groups.empty());
    const struct {
        const char* name;
        std::function<void(std::string&, const Mp4Reader*)> damage;
    } cases[] = {
        {"zeroed",
         [](std::string& f, const Mp4Reader* r) {
             f.replace(r->samples[kBroken].offset, r->samples[kBroken].size,
                       std::string(r->samples[kBroken].size, '\0'));
         }},
        {"NAL length past the sample",
         [](std::string& f, const Mp4Reader* r) { f.replace(r->samples[kBroken].offset, 4, kvmp4::Be32(0x7FFFFFF0)); }},
    };
    mp4_set_check_for_testing(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string movie = Edited(groups, dir.file(std::string(c.name) + ".mp4"), nullptr, c.damage);
        ASSERT_FALSE(movie.empty());
        codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        Fed(f, 140);
        uint64_t forward = 0;
        for (uint64_t k = 141; k < kBroken; ++k) forward = std::max(forward, Fed(f, k));
        EXPECT_EQ(forward, 1u) << "a forward step decodes one sample";
        // Forward onto the broken frames and across to the next IDR
        // picture, then back onto them.
        int32_t result = 0;
        std::vector<uint64_t> costly;
        for (uint64_t k = kBroken; k <= 200; ++k) {
            if (Fed(f, k, &result) > 3 * forward) costly.push_back(k);
            EXPECT_EQ(result, k < 200 ? 0 : 1) << "frame " << k;
        }
        for (uint64_t k = 200; k-- > kBroken;)
            if (Fed(f, k, &result) > 3 * forward) costly.push_back(k);
        EXPECT_TRUE(costly.empty()) << costly.size() << " costly steps, the first onto frame " << costly[0];
        codec_file_close(f);

        // A first read that lands among them decodes the group once; the
        // steps after it, forward and back to the sample that failed, cost
        // no more than forward steps.
        f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_LE(Fed(f, 170, &result), 71u) << "the group decoded once at most";
        EXPECT_EQ(result, 0);
        costly.clear();
        for (uint64_t k = 171; k <= 200; ++k)
            if (Fed(f, k) > 3 * forward) costly.push_back(k);
        for (uint64_t k = 169; k > kBroken; --k)
            if (Fed(f, k) > 3 * forward) costly.push_back(k);
        EXPECT_TRUE(costly.empty()) << costly.size() << " costly steps, the first onto frame " << costly[0];
        codec_file_close(f);
    }
    mp4_set_check_for_testing(true);
}

// A frame a read found it cannot read stays so, with its reason, when the
// check's plan (which says it decodes) arrives; the check's own reasons
// arrive with its plan.
TEST(Mp4OneAnswer, TheChecksPlanNeverUndoesWhatAReadFound) {
    kvtest::TempDir dir("mp4_check_merge");
    const std::string movie = Edited(Groups(), dir.file("recovery.mp4"),
                                     [](kvmp4::Mp4File& m) { return AddRecoveryPoint(m, 11); });
    ASSERT_FALSE(movie.empty());
    mp4_hold_check_for_testing(true);
    codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // What a read would have found of frame 120 (the scan finds it decodes).
    Mp4PlanEntry& p = f->mp4_reader->plan[120];
    p.usable = 0;
    p.why = &kMp4DecoderRefused;
    p.seen[0] = 121;
    p.seen[1] = 0x10;
    mp4_hold_check_for_testing(false);
    ASSERT_TRUE(mp4_check_wait_for_testing(f->mp4_reader, 120000));
    const Answer a = Read(f, 120);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.key, "mp4.decoder_refused");
    EXPECT_EQ(a.detail, "sample 121 (decoder state 0x10)");
    EXPECT_EQ(Read(f, 121).result, 1);
    codec_file_close(f);
}

// A close stops the check at once: held before its first step or in the
// middle of its decoding, it decodes no sample after the close begins.
TEST(Mp4OneAnswer, ACloseStopsTheCheckAtOnce) {
    kvtest::TempDir dir("mp4_check_close_count");
    const std::string movie = Edited(Groups(), dir.file("recovery.mp4"),
                                     [](kvmp4::Mp4File& m) { return AddRecoveryPoint(m, 11); });
    ASSERT_FALSE(movie.empty());
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "held while decoding" : "held before its first step");
        mp4_hold_check_for_testing(!started);
        codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        if (started) {
            const uint64_t before = mp4_check_samples_for_testing();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (mp4_check_samples_for_testing() == before && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_GT(mp4_check_samples_for_testing(), before) << "the check did not start decoding";
            mp4_hold_check_for_testing(true);
        }
        const uint64_t after_close = mp4_check_samples_after_close_for_testing();
        codec_file_close(f);
        mp4_hold_check_for_testing(false);
        EXPECT_EQ(mp4_check_samples_after_close_for_testing(), after_close);
    }
}

// A decoder that concealed errors (started at a recovery point) is never
// kept for a start again at an IDR picture, nor one whose decode failed:
// it would make up the pictures a damaged sample lost. One that decoded
// without fault is kept.
TEST(Mp4OneAnswer, AConcealingDecoderIsNotKeptForAStartAgain) {
    ASSERT_TRUE(h264_library_acquire());
    const struct {
        const char* name;
        bool conceal, failed, kept;
    } cases[] = {
        {"concealing", true, false, false},
        {"failed", false, true, false},
        {"sound", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Decoder d{};
        ASSERT_TRUE(h264_decoder_reset(&d, c.conceal));
        d.failed = c.failed ? 1 : 0;
        const uint64_t made = h264_decoders_made();
        ASSERT_TRUE(h264_decoder_restart(&d));
        EXPECT_EQ(h264_decoders_made() == made, c.kept);
        EXPECT_EQ(d.conceals, 0u);
        h264_decoder_destroy(&d);
    }
    h264_library_release();
}

}  // namespace one_answer
