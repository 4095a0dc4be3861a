// MP4 reading on more than one thread and backward: the check after the
// open learns what reading in order finds and stops when the movie is
// closed, the H.264 library's count holds under threads, frames read
// backward or in any order from kept pictures equal the sequential read
// within the memory bound, and a start again at a key frame keeps the
// decoder.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "media/codec.h"
#include "media/codec_formats.h"
#include "media/mp4.h"
#include "media/mp4_read.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"
#include "support/bounded.h"

using kvmedia::Wide;

namespace {

constexpr const char* kX264 = " -c:v libx264 -pix_fmt yuv420p ";
constexpr const char* kTiny = "-f lavfi -i testsrc2=size=64x48:rate=30:duration=2";

std::string Movie(const std::string& name) {
    std::string args;
    // Groups of 10 frames, Baseline and High (which holds pictures back).
    if (name == "gop10") args = std::string(kTiny) + kX264 + "-profile:v baseline -bf 0 -g 10";
    if (name == "gop10high") args = std::string(kTiny) + kX264 + "-profile:v high -bf 0 -g 10";
    if (name == "intra") args = std::string(kTiny) + kX264 + "-g 1";
    if (name == "cut") args = "-ss 0.5 -i " + kvtest::ShellQuote(Movie("gop10")) + " -c copy";
    if (name == "bframes") args = std::string(kTiny) + kX264 + "-profile:v high -bf 2 -g 10";
    // Groups of 100 frames, and the same cut 2 s in: 60 pictures decoded
    // before the first frame.
    if (name == "long")
        args = "-f lavfi -i testsrc2=size=64x48:rate=30:duration=7" + std::string(kX264) +
               "-profile:v baseline -bf 0 -x264-params keyint=100:scenecut=0";
    if (name == "longhigh")
        args = "-f lavfi -i testsrc2=size=64x48:rate=30:duration=7" + std::string(kX264) +
               "-profile:v high -bf 0 -x264-params keyint=100:scenecut=0";
    if (name == "longcut") args = "-ss 2 -i " + kvtest::ShellQuote(Movie("long")) + " -c copy";
    // 600 frames in groups of 30, large enough that a frame takes a while.
    if (name == "many")
        args = "-f lavfi -i testsrc2=size=640x360:rate=30:duration=20" + std::string(kX264) +
               "-preset ultrafast -profile:v baseline -bf 0 -g 30";
    const std::string path = kvmp4::CachedMovie(name, args);
    EXPECT_FALSE(path.empty()) << "ffmpeg could not make " << name;
    return path;
}

// The movie with its boxes changed by `edit`, written to `path`.
std::string Edited(const std::string& movie, const std::string& path,
                   const std::function<bool(kvmp4::Mp4File&)>& edit) {
    kvmp4::Mp4File m;
    if (!m.Read(kvtest::ReadFileBytes(movie)) || !edit(m)) return {};
    return kvtest::WriteFileBytes(path, m.Write()) ? path : std::string();
}

bool DropSyncTable(kvmp4::Mp4File& m) {
    if (!m.Find("stss")) return false;
    m.Find("stss")->type = "free";
    return true;
}

// Adds sync entries for P pictures (1-based sample numbers), as muxers mark
// recovery points: key frames that hold no IDR picture.
std::function<bool(kvmp4::Mp4File&)> AddSyncSamples(std::vector<uint32_t> extra) {
    return [extra](kvmp4::Mp4File& m) {
        kvmp4::Box* stss = m.Find("stss");
        if (!stss) return false;
        std::vector<uint32_t> numbers;
        const uint32_t count = kvmp4::GetBe32(stss->data, 4);
        for (uint32_t i = 0; i < count; ++i) numbers.push_back(kvmp4::GetBe32(stss->data, 8 + 4 * i));
        numbers.insert(numbers.end(), extra.begin(), extra.end());
        std::sort(numbers.begin(), numbers.end());
        stss->data = stss->data.substr(0, 4) + kvmp4::Be32(static_cast<uint32_t>(numbers.size()));
        for (uint32_t n : numbers) stss->data += kvmp4::Be32(n);
        return true;
    };
}

// Bits of an RBSP, read and written most significant first.
struct Bits {
    std::string bytes;
    size_t at = 0;
    uint32_t Bit() {
        const uint32_t b = (static_cast<uint8_t>(bytes[at / 8]) >> (7 - at % 8)) & 1;
        ++at;
        return b;
    }
    uint32_t Read(int n) {
        uint32_t v = 0;
        while (n-- > 0) v = v << 1 | Bit();
        return v;
    }
    uint32_t Ue() {
        int zeros = 0;
        while (Bit() == 0) ++zeros;
        return (1u << zeros) - 1 + Read(zeros);
    }
};

// The sequence parameter set without its video usability information, so
// that it no longer states how many pictures the stream reorders: the
// fields up to the flag are copied bit for bit, the flag cleared and the
// RBSP ended. Emulation prevention bytes are taken out and put back.
std::string WithoutVui(const std::string& nal) {
    Bits in;
    for (size_t i = 1; i < nal.size(); ++i) {
        if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
        in.bytes += nal[i];
    }
    const uint32_t profile = in.Read(8);
    in.Read(16);
    in.Ue();
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        if (in.Ue() == 3) in.Read(1);
        in.Ue();
        in.Ue();
        in.Read(1);
        if (in.Read(1)) return {};  // scaling matrices: not written by libx264's defaults
    }
    in.Ue();
    const uint32_t poc = in.Ue();
    if (poc == 0) in.Ue();
    if (poc == 1) return {};
    in.Ue();
    in.Read(1);
    in.Ue();
    in.Ue();
    if (!in.Read(1)) in.Read(1);
    in.Read(1);
    if (in.Read(1))
        for (int i = 0; i < 4; ++i) in.Ue();
    const size_t vui_flag = in.at;
    std::string out;
    uint32_t acc = 0;
    int n = 0;
    auto put = [&](uint32_t bit) {
        acc = acc << 1 | bit;
        if (++n == 8) {
            out += static_cast<char>(acc);
            acc = 0;
            n = 0;
        }
    };
    in.at = 0;
    for (size_t i = 0; i < vui_flag; ++i) put(in.Bit());
    put(0);  // no VUI
    put(1);  // RBSP stop bit
    while (n != 0) put(0);
    std::string escaped(1, nal[0]);
    for (char c : out) {
        if (escaped.size() >= 3 && escaped[escaped.size() - 1] == 0 && escaped[escaped.size() - 2] == 0 &&
            static_cast<uint8_t>(c) <= 3)
            escaped += '\3';
        escaped += c;
    }
    return escaped;
}

// B-frames that neither composition offsets nor the sequence parameter set
// tell of: only the slices found by the scan do.
bool HideBFrames(kvmp4::Mp4File& m) {
    kvmp4::Box* avcc = m.Find("avcC");
    if (!m.Find("ctts") || !avcc) return false;
    m.Find("ctts")->type = "free";
    std::string& d = avcc->data;
    const size_t length = static_cast<uint8_t>(d[6]) << 8 | static_cast<uint8_t>(d[7]);
    const std::string sps = WithoutVui(d.substr(8, length));
    if (sps.empty()) return false;
    d = d.substr(0, 6) + kvmp4::Be16(static_cast<uint32_t>(sps.size())) + sps + d.substr(8 + length);
    return true;
}

// The movie with some samples damaged (0-based): their first NAL length
// pointing past the sample, or their first NAL header of a forbidden form.
std::string Damaged(const std::string& movie, const std::string& path, std::vector<uint32_t> past_end,
                    std::vector<uint32_t> forbidden) {
    FILE* f = fopen(movie.c_str(), "rb");
    if (!f) return {};
    Mp4Reader* r = mp4_reader_parse(f);
    if (!r) {
        fclose(f);
        return {};
    }
    std::string file = kvtest::ReadFileBytes(movie);
    for (uint32_t s : past_end) file.replace(r->samples[s].offset, 4, kvmp4::Be32(0x7FFFFFF0));
    for (uint32_t s : forbidden) file[r->samples[s].offset + 4] = '\xFF';
    codec_mp4_close(r);
    fclose(f);
    return kvtest::WriteFileBytes(path, file) ? path : std::string();
}

uint64_t ThreadsOfProcess() {
    uint64_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Every frame read in an order, with its result: the picture, or empty for
// a frame that cannot be read.
std::vector<std::string> ReadEach(codec_file* f, const std::vector<uint64_t>& order) {
    std::vector<std::string> frames(f->info.frame_count);
    const uint64_t bytes = f->info.width * f->info.height * 3;
    for (uint64_t k : order) {
        std::string frame(bytes, '\0');
        if (codec_file_read_frame(f, 0, k, 0, frame.data()) == 1) frames[k] = frame;
    }
    return frames;
}

// What the check after the open learns is what reading tells: with the
// check switched off, every frame read in order (the sequential decode)
// gives the oracle. With it, the frames it found unreadable are those, and
// every frame, read backward from the end (starting at the recovery points
// it proved), gives the same picture or fails alike. The open itself
// decodes one picture and refuses B slices of the first samples.
TEST(Mp4Check, LearnsWhatReadingInOrderFinds) {
    kvtest::TempDir dir("mp4_check");
    const struct {
        std::string name, path;
        bool recovery;  // the movie has recovery points that the check proves
    } cases[] = {
        {"groups of 10", Movie("gop10"), false},
        {"groups of 10, High profile", Movie("gop10high"), false},
        {"all intra, no sync table", Movie("intra"), false},
        {"no sync table", Edited(Movie("gop10"), dir.file("nostss.mp4"), DropSyncTable), false},
        {"edit lead-in", Movie("cut"), false},
        {"edit lead-in, no sync table", Edited(Movie("cut"), dir.file("cutnostss.mp4"), DropSyncTable), false},
        // Key frames without an IDR picture: a new decoder cannot start
        // there, and a concealing one never meets the sequential decode
        // before the next IDR picture: nothing is proven.
        {"sync P pictures", Edited(Movie("gop10"), dir.file("recovery.mp4"), AddSyncSamples({16, 36, 37})), false},
        // A P picture and an IDR picture damaged: the rest of their groups go.
        {"damaged", Damaged(Movie("gop10"), dir.file("damaged.mp4"), {23}, {40}), false},
        {"damaged, no sync table",
         Damaged(Edited(Movie("gop10"), dir.file("nostss2.mp4"), DropSyncTable), dir.file("damaged2.mp4"), {23}, {40}),
         false},
        {"damaged after a sync P picture",
         Damaged(Edited(Movie("gop10"), dir.file("recovery2.mp4"), AddSyncSamples({16})), dir.file("damaged3.mp4"),
                 {12}, {}),
         false},
        {"damaged all intra", Damaged(Movie("intra"), dir.file("damaged4.mp4"), {5}, {6}), false},
        // I pictures that are not IDR pictures listed as sync samples: the
        // recovery points proven in each group.
        {"I pictures listed by GStreamer", kvmp4::GstRemux("scenes", kvmp4::SceneCutsMovie()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.empty());
        mp4_set_check_for_testing(false);
        codec_file* f = codec_file_open(Wide(c.path).c_str(), nullptr, nullptr);
        mp4_set_check_for_testing(true);
        ASSERT_NE(f, nullptr);
        std::vector<uint64_t> order(f->info.frame_count);
        for (uint64_t k = 0; k < order.size(); ++k) order[k] = k;
        const std::vector<std::string> expected = ReadEach(f, order);
        codec_file_close(f);

        kvmp4::ProgressLog log;
        f = codec_file_open(Wide(c.path).c_str(), kvmp4::LogProgress, &log);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(log.calls.empty());
        // The open decodes the first frame (after the edit's lead-in).
        EXPECT_LE(f->mp4_reader->fed_samples, 1u + f->mp4_reader->lead_in);
        ASSERT_TRUE(mp4_check_wait_for_testing(f->mp4_reader, 120000)) << "the check after the open did not end";
        const Mp4Reader* r = f->mp4_reader;
        uint32_t proven = 0, wrong_usable = 0;
        for (uint32_t k = 0; k < r->planned; ++k) {
            proven += r->plan[k].recovers;
            if (!r->plan[k].usable && !expected[k].empty()) ++wrong_usable;
        }
        EXPECT_EQ(wrong_usable, 0u);
        EXPECT_EQ(proven > 0, c.recovery);
        std::reverse(order.begin(), order.end());
        const std::vector<std::string> got = ReadEach(f, order);
        uint32_t wrong = 0;
        for (uint64_t k = 0; k < got.size(); ++k)
            if (got[k] != expected[k]) ++wrong;
        EXPECT_EQ(wrong, 0u) << "of " << got.size();
        codec_file_close(f);
    }
    // B slices the tables hide, in the first samples: refused at the open.
    const std::string hidden = Edited(Movie("bframes"), dir.file("hidden_b.mp4"), HideBFrames);
    EXPECT_EQ(codec_file_open(Wide(hidden).c_str(), nullptr, nullptr), nullptr);
    EXPECT_EQ(kvmedia::LastOpenReasonKey(), "mp4.b_frames");
}

// Closing a movie stops its check at once, with every thread it used gone
// and the library's count back: the check of a 600-frame movie with
// recovery points to prove is stopped long before it could have decoded
// the movie, which the reader's own count does not see.
TEST(Mp4Check, CloseStopsTheCheckAtOnce) {
    kvtest::TempDir dir("mp4_check_close");
    const std::string movie = Edited(Movie("many"), dir.file("many.mp4"), AddSyncSamples({16, 46, 76, 106}));
    ASSERT_FALSE(movie.empty());
    const uint64_t threads = ThreadsOfProcess();
    for (int i = 0; i < 3; ++i) {
        codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.frame_count, 600u);
        EXPECT_EQ(f->mp4_reader->fed_samples, 1u);
        EXPECT_NE(f->mp4_reader->check, nullptr);
        EXPECT_EQ(codec_file_close(f), 1);
        EXPECT_EQ(ThreadsOfProcess(), threads);
        EXPECT_EQ(g_H264.references, 0u);
    }
}

// Movies are opened and closed on any thread, and decoders made on the
// pool's: the library's count stays exact when many threads take and give
// references at once.
TEST(Mp4Scan, TheLibraryCountHoldsUnderThreads) {
    ASSERT_EQ(g_H264.references, 0u);
    ASSERT_EQ(h264_library_acquire(), 1);
    std::vector<std::unique_ptr<kvtest::TestThread>> threads;
    std::atomic<uint32_t> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.push_back(std::make_unique<kvtest::TestThread>("a thread's acquires and releases", [&failures] {
            for (int i = 0; i < 20000; ++i) {
                if (!h264_library_acquire()) ++failures;
                h264_library_release();
            }
        }));
    for (auto& t : threads) t->Join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(g_H264.references, 1u);
    h264_library_release();
    EXPECT_EQ(g_H264.references, 0u);
    EXPECT_EQ(g_H264.handle, nullptr);
}

// Reads that go backward or jump keep the pictures decoded on the way;
// every read equals the sequential read (itself numpy's RGB of ffmpeg's
// decode), with no picture kept, a few (a bound of exactly 7 pictures, and
// one byte less), and the default bound, and the kept pictures never pass
// the bound. Stepping back through a group decodes each sample about once
// for every window of kept pictures, not once for every step.
TEST(Mp4Reading, BackwardAndRandomReadsEqualTheSequentialRead) {
    const uint64_t picture = 64 * 48 + 2 * 32 * 24;
    const uint64_t bounds[] = {0, 7 * picture, 7 * picture - 1, kMp4PictureCacheBytes};
    const std::string movies[] = {Movie("long"), Movie("longhigh"), Movie("longcut")};
    const uint64_t bytes = 64 * 48 * 3;
    for (const std::string& movie : movies) {
        SCOPED_TRACE(movie);
        const std::string expected = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), 64, 48, 2, false);
        mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
        codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        const uint64_t frames = f->info.frame_count;
        ASSERT_EQ(expected.size(), frames * bytes);
        std::string sequential, frame(bytes, '\0');
        for (uint64_t k = 0; k < frames; ++k) {
            ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1);
            sequential += frame;
        }
        EXPECT_TRUE(sequential == expected);
        codec_file_close(f);

        std::vector<uint64_t> shuffled(frames);
        for (uint64_t k = 0; k < frames; ++k) shuffled[k] = k;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
        shuffled.resize(40);
        for (uint64_t bound : bounds) {
            SCOPED_TRACE(bound);
            mp4_set_picture_cache_bytes_for_testing(bound);
            f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
            ASSERT_NE(f, nullptr);
            const Mp4Reader* r = f->mp4_reader;
            const uint64_t slots = std::min<uint64_t>(bound / picture, r->sample_count);
            // Pictures of the lead-in are never frames and never kept.
            const uint64_t keepable = std::min<uint64_t>(slots, r->sample_count - r->lead_in);
            uint64_t wrong = 0, over = 0;
            auto read = [&](uint64_t k) {
                if (codec_file_read_frame(f, 0, k, 0, frame.data()) != 1 ||
                    frame != sequential.substr(k * bytes, bytes))
                    ++wrong;
                if (r->picture_bytes > bound || r->picture_kept > slots) ++over;
            };
            // Backward from the last frame (the first read, a jump), stepping
            // back over two groups.
            read(frames - 1);
            const uint64_t fed = r->fed_samples;
            // Per group (its key sample), the steps back taken in it, and
            // the steps that decoded.
            std::map<uint32_t, uint64_t> steps_in;
            uint64_t decoding_steps = 0;
            for (uint64_t k = frames - 1; k-- > 0;) {
                const uint64_t before = r->fed_samples;
                read(k);
                ++steps_in[Mp4FrameKey(f->mp4_reader, static_cast<uint32_t>(k))];
                if (r->fed_samples != before) ++decoding_steps;
            }
            const uint64_t stepped = r->fed_samples - fed;
            // Forward again, then 40 frames in a random order.
            for (uint64_t k = 0; k < frames; ++k) read(k);
            for (uint64_t k : shuffled) read(k);
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(over, 0u);
            EXPECT_LE(r->picture_kept, keepable);
            if (slots < frames - 1) {
                EXPECT_EQ(r->picture_kept, slots);
            }
            // A step back that decodes keeps the pictures of as many steps
            // as there are slots (the run's own, never given up for those of
            // an earlier run that lie nearer its end but were shown before):
            // the steps through a group decode once per that many. The jump
            // to the last frame kept the pictures before it: the first steps
            // back from it decode nothing.
            uint64_t runs = 0;
            const uint32_t last_group = Mp4FrameKey(f->mp4_reader, static_cast<uint32_t>(frames - 1));
            for (const auto& [key, n] : steps_in) {
                const uint64_t left = key == last_group && keepable ? n - std::min<uint64_t>(n, keepable - 1) : n;
                runs += keepable ? (left + keepable - 1) / keepable : left;
            }
            EXPECT_EQ(decoding_steps, runs);
            // Each window of kept pictures decodes its group up to it once.
            const uint64_t groups = (r->sample_count + 99) / 100;
            if (slots > 0) {
                EXPECT_LE(stepped, groups * 100 * ((100 + slots - 1) / slots)) << "of " << frames;
            }
            if (slots >= r->sample_count) {
                EXPECT_LE(stepped, r->sample_count);
            }
            codec_file_close(f);
        }
    }
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}


// A start again at an IDR picture goes on with the reader's own decoder (a
// new one would first-touch its picture memory again). With no picture
// kept, reads that jump between the ends of the movie and then step back
// through it start again at nearly every frame: each gives ffmpeg's
// picture, in the Baseline movie and in the High one (whose decoder holds
// pictures back), and no decoder is made.
TEST(Mp4Reading, StartsAgainKeepTheDecoderAndGiveFfmpegsPictures) {
    const uint64_t bytes = 64 * 48 * 3;
    for (const std::string& movie : {Movie("long"), Movie("longhigh")}) {
        SCOPED_TRACE(movie);
        const std::string expected = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), 64, 48, 2, false);
        mp4_set_picture_cache_bytes_for_testing(0);
        codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        const uint64_t frames = f->info.frame_count;
        ASSERT_EQ(expected.size(), frames * bytes);
        std::vector<uint64_t> order;
        for (uint64_t i = 0; i < frames / 2; ++i) {
            order.push_back(frames - 1 - i);
            order.push_back(i);
        }
        for (uint64_t k = frames; k-- > 0;) order.push_back(k);
        const uint64_t made = h264_decoders_made(), fed = f->mp4_reader->fed_samples;
        std::string frame(bytes, '\0');
        uint64_t wrong = 0;
        for (uint64_t k : order)
            if (codec_file_read_frame(f, 0, k, 0, frame.data()) != 1 || frame != expected.substr(k * bytes, bytes))
                ++wrong;
        EXPECT_EQ(wrong, 0u) << "of " << order.size() << " reads";
        // Besides the reader's own, its spare decoders are made once each.
        EXPECT_LE(h264_decoders_made(), made + kMp4SpareDecoders);
        // The reads did start again: many samples fed for each.
        EXPECT_GT(f->mp4_reader->fed_samples - fed, 10 * order.size());
        codec_file_close(f);
    }
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

}  // namespace
