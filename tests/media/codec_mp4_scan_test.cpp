// MP4 reading on more than one thread and backward: the open scan on the
// worker pool decides every frame as the scan in order does, a cancel stops
// its threads at once, the H.264 library's count holds under threads, and
// frames read backward or in any order from kept pictures equal the
// sequential read within the memory bound, and a start again at a key
// frame keeps the decoder.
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

#include "image/pool.h"
#include "media/codec.h"
#include "media/codec_formats.h"
#include "media/mp4.h"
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

// Everything the open decided: the result and its reason, and for an open
// movie the frame plan, the samples a decode can start at and how the scan
// ran.
struct Decisions {
    bool opened = false;
    uint32_t reason = 0;
    std::vector<uint32_t> plan;  // sample, key, usable, recovers per frame
    std::vector<uint8_t> entries;
    uint32_t threads = 0;
    bool operator==(const Decisions& o) const {
        return opened == o.opened && reason == o.reason && plan == o.plan && entries == o.entries;
    }
};

// Phase 1 first, a report for every frame in order, phase 2 last.
void ExpectEveryFrameReported(const kvmp4::ProgressLog& log) {
    ASSERT_GE(log.calls.size(), 2u);
    const uint64_t total = std::get<1>(log.calls.front());
    EXPECT_EQ(log.calls.front(), std::make_tuple(uint64_t{0}, total, 1));
    ASSERT_EQ(log.calls.size(), total + 2);
    for (uint64_t k = 1; k <= total; ++k) EXPECT_EQ(log.calls[k], std::make_tuple(k, total, 0));
    EXPECT_EQ(log.calls.back(), std::make_tuple(total, total, 2));
}

Decisions Open(const std::string& path, kvmp4::ProgressLog* log) {
    Decisions d;
    codec_file* f = codec_file_open(Wide(path).c_str(), kvmp4::LogProgress, log);
    d.reason = codec_last_open_error();
    if (!f) return d;
    d.opened = true;
    const Mp4Reader* r = f->mp4_reader;
    for (uint32_t k = 0; k < r->planned; ++k) {
        d.plan.push_back(r->plan[k].sample);
        d.plan.push_back(r->plan[k].key);
        d.plan.push_back(r->plan[k].usable);
        d.plan.push_back(r->plan[k].recovers);
    }
    for (uint32_t s = 0; s < r->sample_count; ++s) d.entries.push_back(r->samples[s].entry);
    d.threads = r->scan_threads;
    codec_file_close(f);
    return d;
}

// The worker pool started for the test with `threads` threads.
class PoolThreads {
public:
    PoolThreads() { PoolStart(); }
    ~PoolThreads() {
        PoolSetThreadCount(PoolGetProcessorCount());
        PoolStop();
    }
    uint64_t Most() const { return std::min<uint64_t>(4, PoolGetProcessorCount()); }
};

uint64_t ThreadsOfProcess() {
    uint64_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST(Mp4Scan, OnThePoolEveryFrameIsDecidedAsInOrder) {
    PoolThreads pool;
    if (pool.Most() < 2) GTEST_SKIP() << "one processor: the pool runs nothing at once";
    kvtest::TempDir dir("mp4_scan");
    const struct {
        std::string name, path;
        uint32_t groups;  // groups of pictures the pool scans; 0: refused
    } cases[] = {
        {"groups of 10", Movie("gop10"), 6},
        {"groups of 10, High profile", Movie("gop10high"), 6},
        {"all intra, no sync table", Movie("intra"), 60},
        {"no sync table", Edited(Movie("gop10"), dir.file("nostss.mp4"), DropSyncTable), 6},
        {"edit lead-in", Movie("cut"), 5},
        {"edit lead-in, no sync table", Edited(Movie("cut"), dir.file("cutnostss.mp4"), DropSyncTable), 5},
        // Key frames without an IDR picture: a new decoder cannot start there.
        {"sync P pictures", Edited(Movie("gop10"), dir.file("recovery.mp4"), AddSyncSamples({16, 36, 37})), 6},
        // A P picture and an IDR picture damaged: the rest of their groups go.
        {"damaged", Damaged(Movie("gop10"), dir.file("damaged.mp4"), {23}, {40}), 5},
        {"damaged, no sync table",
         Damaged(Edited(Movie("gop10"), dir.file("nostss2.mp4"), DropSyncTable), dir.file("damaged2.mp4"), {23}, {40}),
         5},
        {"damaged after a sync P picture",
         Damaged(Edited(Movie("gop10"), dir.file("recovery2.mp4"), AddSyncSamples({16})), dir.file("damaged3.mp4"),
                 {12}, {}),
         6},
        {"damaged all intra", Damaged(Movie("intra"), dir.file("damaged4.mp4"), {5}, {6}), 58},
        // I pictures that are not IDR pictures listed as sync samples: the
        // recovery points proven in each group.
        {"I pictures listed by GStreamer", kvmp4::GstRemux("scenes", kvmp4::SceneCutsMovie()), 3},
        {"B slices the tables hide", Edited(Movie("bframes"), dir.file("hidden_b.mp4"), HideBFrames), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.empty());
        kvmp4::ProgressLog in_order, on_pool;
        ASSERT_EQ(PoolSetThreadCount(1), 1);
        const Decisions expected = Open(c.path, &in_order);
        ASSERT_EQ(PoolSetThreadCount(pool.Most()), 1);
        const Decisions got = Open(c.path, &on_pool);
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(got.plan.size(), expected.plan.size());
        EXPECT_EQ(expected.opened, c.groups != 0);
        EXPECT_EQ(expected.threads, expected.opened ? 1u : 0u);
        if (c.groups) {
            EXPECT_EQ(got.threads, std::min<uint64_t>(c.groups, pool.Most()));
        } else {
            EXPECT_EQ(expected.reason, kCodecOpenUnsupported);
        }
        ExpectEveryFrameReported(in_order);
        ExpectEveryFrameReported(on_pool);
    }
}

// A cancel from the progress callback ends the scan with the frames not
// decided yet kept as planned; every thread the scan used is back (or gone)
// when the open returns, after about as many frames as there are threads.
TEST(Mp4Scan, ACancelStopsTheThreadsAtOnce) {
    PoolThreads pool;
    if (pool.Most() < 2) GTEST_SKIP() << "one processor: the pool runs nothing at once";
    ASSERT_EQ(PoolSetThreadCount(pool.Most()), 1);
    const std::string movie = Movie("many");
    codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->info.frame_count, 600u);
    const uint64_t bytes = 640 * 360 * 3;
    std::string frames;
    for (uint64_t k : {0, 299, 599}) {
        std::string frame(bytes, '\0');
        ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1);
        frames += frame;
    }
    codec_file_close(f);

    const uint64_t threads = ThreadsOfProcess();
    kvmp4::ProgressLog log;
    log.stop_after = 1;
    f = codec_file_open(Wide(movie).c_str(), kvmp4::LogProgress, &log);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ThreadsOfProcess(), threads);
    EXPECT_GT(f->mp4_reader->scan_threads, 1u);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[1], std::make_tuple(uint64_t{1}, uint64_t{600}, 0));
    EXPECT_EQ(log.calls[2], std::make_tuple(uint64_t{600}, uint64_t{600}, 2));
    // A frame at a time after the cancel, however busy the machine: far
    // fewer than the movie's frames.
    EXPECT_LT(f->mp4_reader->fed_samples, 300u);
    EXPECT_EQ(f->info.frame_count, 600u);
    std::string again;
    for (uint64_t k : {0, 299, 599}) {
        std::string frame(bytes, '\0');
        ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1);
        again += frame;
    }
    EXPECT_TRUE(again == frames);
    codec_file_close(f);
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
                ++steps_in[r->plan[k].key];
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
            // the steps through a group decode once per that many.
            uint64_t runs = 0;
            for (const auto& [key, n] : steps_in) runs += keepable ? (n + keepable - 1) / keepable : n;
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
        EXPECT_EQ(h264_decoders_made(), made);
        // The reads did start again: many samples fed for each.
        EXPECT_GT(f->mp4_reader->fed_samples - fed, 10 * order.size());
        codec_file_close(f);
    }
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}

}  // namespace
