// MP4 tracks at the reader's edges, against ffmpeg's decodes: several
// sample descriptions (GStreamer's remux, which writes an unused first
// one; two encodes spliced, in either order), parameter sets in the
// samples ("avc3"), and a track cut within an intra refresh, which opens
// at its first recovery point. Frames of a description of another size,
// coding or depth, and those before the first whole picture, keep their
// places and say why they cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "media/codec.h"
#include "media/codec_formats.h"
#include "media/codec_reason.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

constexpr int kW = 64, kH = 48;
constexpr uint64_t kBytes = uint64_t{kW} * kH * 3;

std::string X264(const std::string& source, const std::string& options) {
    return "-f lavfi -i " + source + " -c:v libx264 -bf 0 -g 25 " + options;
}

// Two encodes of 25 frames each (an IDR picture first) of other content
// and other parameter sets: A with CABAC, B with CAVLC (another picture
// parameter set, whose slices A's set cannot decode).
std::string MovieA() {
    return kvmp4::CachedMovie("entries_a", X264("testsrc2=size=64x48:rate=25:duration=1", "-pix_fmt yuv420p"));
}
std::string MovieB(const std::string& kind) {
    if (kind == "cavlc")
        return kvmp4::CachedMovie("entries_b",
                                  X264("mandelbrot=size=64x48:rate=25,format=yuv420p", "-t 1 -pix_fmt yuv420p -coder 0"));
    if (kind == "size")
        return kvmp4::CachedMovie("entries_b_size", X264("mandelbrot=size=96x64:rate=25", "-t 1 -pix_fmt yuv420p"));
    if (kind == "depth")
        return kvmp4::CachedMovie("entries_b_depth",
                                  X264("mandelbrot=size=64x48:rate=25", "-t 1 -pix_fmt yuv420p10le -profile:v high10"));
    return kvmp4::CachedMovie("entries_b_hevc", "-f lavfi -i mandelbrot=size=64x48:rate=25 -t 1 -c:v libx265 -pix_fmt "
                                                "yuv420p -x265-params log-level=none:bframes=0:keyint=25");
}

// The samples of a movie, in order.
std::vector<std::string> Samples(kvmp4::Mp4File& m, const std::string& bytes) {
    const std::string& stsz = m.Find("stsz")->data;
    const std::string& stsc = m.Find("stsc")->data;
    const std::string& stco = m.Find("stco")->data;
    const uint32_t count = kvmp4::GetBe32(stsz, 8), runs = kvmp4::GetBe32(stsc, 4), chunks = kvmp4::GetBe32(stco, 4);
    std::vector<std::string> samples;
    for (uint32_t run = 0; run < runs; ++run) {
        const uint32_t first = kvmp4::GetBe32(stsc, 8 + 12 * run), per = kvmp4::GetBe32(stsc, 12 + 12 * run);
        const uint32_t end = run + 1 < runs ? kvmp4::GetBe32(stsc, 20 + 12 * run) : chunks + 1;
        for (uint32_t chunk = first; chunk < end; ++chunk) {
            uint32_t at = kvmp4::GetBe32(stco, 8 + 4 * (chunk - 1));
            for (uint32_t k = 0; k < per && samples.size() < count; ++k) {
                const uint32_t size = kvmp4::GetBe32(stsz, 12 + 4 * samples.size());
                samples.push_back(bytes.substr(at, size));
                at += size;
            }
        }
    }
    return samples;
}

// A's samples, then B's, one a chunk, B's sample entry the second
// description (the first with `b_first`), as a muxer that met new
// parameter sets writes them. The track is A's (its size and timing).
// Without `b_sync` B's IDR picture is no sync sample: a decode then goes
// from A's samples into B's.
std::string Splice(const std::string& a, const std::string& b, bool b_first, bool b_sync) {
    const std::string a_bytes = kvtest::ReadFileBytes(a), b_bytes = kvtest::ReadFileBytes(b);
    kvmp4::Mp4File ma, mb;
    if (!ma.Read(a_bytes) || !mb.Read(b_bytes)) return {};
    const std::vector<std::string> sa = Samples(ma, a_bytes), sb = Samples(mb, b_bytes);
    kvmp4::Box* stsd = ma.Find("stsd");
    kvmp4::Box* b_stsd = mb.Find("stsd");
    if (!stsd || !b_stsd || stsd->children.size() != 1 || b_stsd->children.size() != 1) return {};
    stsd->children.insert(b_first ? stsd->children.begin() : stsd->children.end(), std::move(b_stsd->children[0]));
    kvmp4::PutBe32(stsd->data, 4, 2);
    const uint32_t n = static_cast<uint32_t>(sa.size() + sb.size());
    std::string sizes = kvmp4::Be32(0) + kvmp4::Be32(0) + kvmp4::Be32(n), media;
    for (const auto* list : {&sa, &sb})
        for (const std::string& s : *list) {
            sizes += kvmp4::Be32(static_cast<uint32_t>(s.size()));
            media += s;
        }
    ma.Find("stsz")->data = sizes;
    ma.Find("stts")->data = kvmp4::Be32(0) + kvmp4::Be32(1) + kvmp4::Be32(n) + kvmp4::Be32(512);
    ma.Find("stss")->data = b_sync ? kvmp4::Be32(0) + kvmp4::Be32(2) + kvmp4::Be32(1) +
                                         kvmp4::Be32(static_cast<uint32_t>(sa.size()) + 1)
                                   : kvmp4::Be32(0) + kvmp4::Be32(1) + kvmp4::Be32(1);
    const uint32_t a_description = b_first ? 2 : 1, b_description = b_first ? 1 : 2;
    ma.Find("stsc")->data = kvmp4::Be32(0) + kvmp4::Be32(2) + kvmp4::Be32(1) + kvmp4::Be32(1) +
                            kvmp4::Be32(a_description) + kvmp4::Be32(static_cast<uint32_t>(sa.size()) + 1) +
                            kvmp4::Be32(1) + kvmp4::Be32(b_description);
    // No edit list: it would end with A's duration.
    kvmp4::Box* trak = ma.Find("trak");
    trak->children.erase(std::remove_if(trak->children.begin(), trak->children.end(),
                                        [](const auto& c) { return c->type == "edts"; }),
                         trak->children.end());
    kvmp4::Box* mdat = nullptr;
    size_t before = 0;
    for (auto& box : ma.top) {
        if (box->type == "mdat") {
            mdat = box.get();
            break;
        }
        ++before;
    }
    if (!mdat || mdat->large) return {};
    mdat->data = media;
    std::string offsets = kvmp4::Be32(0) + kvmp4::Be32(n);
    for (uint32_t i = 0; i < n; ++i) offsets += kvmp4::Be32(0);
    ma.Find("stco")->data = offsets;
    // The media data's place: after the boxes before it, which the chunk
    // offsets do not change.
    std::string written = ma.Write();
    uint64_t at = 0;
    for (size_t i = 0; i < before; ++i) at += kvmp4::GetBe32(written, at);
    at += 8;
    std::string& stco = ma.Find("stco")->data;
    for (uint32_t i = 0; i < n; ++i) {
        kvmp4::PutBe32(stco, 8 + 4 * i, static_cast<uint32_t>(at));
        at += i < sa.size() ? sa[i].size() : sb[i - sa.size()].size();
    }
    return ma.Write();
}

std::string SplicedMovie(const std::string& name, const std::string& b_kind, bool b_first, bool b_sync = true) {
    const std::string a = MovieA(), b = MovieB(b_kind);
    if (a.empty() || b.empty()) return {};
    return kvmp4::Cached(name,
                         "splice 1 " + a + " " + b + (b_first ? " b first" : "") + (b_sync ? "" : " b not sync"), "mp4",
                         [&](const std::string& path) {
                             const std::string bytes = Splice(a, b, b_first, b_sync);
                             return !bytes.empty() && kvtest::WriteFileBytes(path, bytes);
                         });
}

// GStreamer's remux of a movie whose sample entry's picture parameter set
// ends in one more byte (a zero) than the same set in its first sample
// (as a muxer of an Annex B stream can leave it): h264parse meets the set
// again and mp4mux writes a second sample description, which every sample
// uses, after the first, which none does.
std::string TwoEntryRemux() {
    const std::string stream = kvmp4::CachedFfmpeg(
        "entries_stream", X264("testsrc2=size=64x48:rate=25:duration=2", "-pix_fmt yuv420p -f h264"), "h264");
    if (stream.empty()) return {};
    const std::string inband = kvmp4::CachedMovie("entries_inband", "-framerate 25 -f h264 -i " +
                                                                        kvtest::ShellQuote(stream) + " -c copy");
    if (inband.empty()) return {};
    const std::string source = kvmp4::Cached("entries_pps", "pps + 00 of " + inband, "mp4", [&](const std::string& path) {
        kvmp4::Mp4File m;
        if (!m.Read(kvtest::ReadFileBytes(inband))) return false;
        std::string& avcc = m.Find("avcC")->data;
        const size_t pps = 8 + (static_cast<uint8_t>(avcc[6]) << 8 | static_cast<uint8_t>(avcc[7])) + 1;
        const uint32_t length = static_cast<uint8_t>(avcc[pps]) << 8 | static_cast<uint8_t>(avcc[pps + 1]);
        avcc.insert(pps + 2 + length, 1, '\0');
        avcc.replace(pps, 2, kvmp4::Be16(length + 1));
        return kvtest::WriteFileBytes(path, m.Write());
    });
    return kvmp4::GstRemux("entries_remux", source);
}

std::string Avc3Movie() {
    const std::string source = kvmp4::CachedMovie("entries_avc3_source",
                                                  X264("testsrc2=size=64x48:rate=25:duration=2", "-pix_fmt yuv420p"));
    if (source.empty()) return {};
    return kvmp4::CachedGst("entries_avc3",
                            "filesrc location=" + kvtest::ShellQuote(source) +
                                " ! qtdemux ! h264parse ! video/x-h264,stream-format=avc3 ! mp4mux",
                            "mp4");
}

// x264's intra refresh cut with -c copy at its recovery point of 1 s: no
// IDR picture, a recovery point whose message says the pictures are whole
// 8 frames on, and another 25 frames later.
std::string RecoveryCut() {
    const std::string refresh = kvmp4::IntraRefreshMovie();
    if (refresh.empty()) return {};
    return kvmp4::CachedMovie("entries_refresh_cut", "-ss 1 -i " + kvtest::ShellQuote(refresh) + " -c copy");
}

std::string Rgb(const std::string& movie, int width, int height) {
    return kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), width, height, 2, false);
}

// A frame the reader must give (ffmpeg's picture) or refuse (the reason's
// key and detail).
struct Frame {
    std::string rgb;
    std::string key, detail;
};

std::vector<Frame> Shown(const std::string& rgb, uint64_t bytes) {
    std::vector<Frame> frames;
    for (uint64_t at = 0; at + bytes <= rgb.size(); at += bytes) frames.push_back({rgb.substr(at, bytes), "", ""});
    return frames;
}

std::vector<Frame> Refused(uint64_t first, uint64_t count, const std::string& key,
                           const std::function<std::string(uint64_t)>& detail) {
    std::vector<Frame> frames;
    for (uint64_t k = first; k < first + count; ++k) frames.push_back({"", key, detail(k)});
    return frames;
}

std::vector<Frame> Join(std::vector<Frame> a, const std::vector<Frame>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What reading frame k gives against what it must: "" when they agree.
std::string Mismatch(codec_file* f, uint64_t k, const Frame& want, uint64_t bytes) {
    std::string got(bytes, '\1');
    const int32_t read = codec_file_read_frame(f, 0, k, 0, got.data());
    if (!want.rgb.empty()) {
        if (read != 1) return "not read (" + std::string(codec_refusal() ? codec_refusal()->key : "no reason") + ")";
        return got == want.rgb ? "" : "other pixels than ffmpeg's";
    }
    if (read != 0) return "read, where it cannot be";
    if (got != std::string(bytes, '\0')) return "refused without zeros";
    const std::string key = codec_refusal() ? codec_refusal()->key : "";
    if (key != want.key || codec_refusal_detail() != want.detail)
        return "refused as " + key + " \"" + codec_refusal_detail() + "\", not " + want.key + " \"" + want.detail + "\"";
    return "";
}

TEST(Mp4Entries, EveryDescriptionReadsWithItsOwnParameterSetsAndEveryTrackFromItsFirstWholePicture) {
    KV_NEED_TOOLS("ffmpeg", "python3:numpy", "gst-launch-1.0", "gst:qtdemux", "gst:h264parse", "gst:mp4mux");
    const std::string a_rgb = Rgb(MovieA(), kW, kH);
    ASSERT_EQ(a_rgb.size(), 25 * kBytes);
    const std::vector<Frame> a = Shown(a_rgb, kBytes);
    auto other = [](const std::string& what, int description = 2) {
        return [what, description](uint64_t k) {
            return "sample " + std::to_string(k + 1) + " of sample description " + std::to_string(description) + ": " +
                   what;
        };
    };
    const std::string recovery_cut = RecoveryCut();
    const std::string refresh_rgb = Rgb(recovery_cut, 160, 120);
    // ffmpeg shows 42 of the 50 frames: those from the picture the recovery
    // point names whole.
    ASSERT_EQ(refresh_rgb.size(), 42 * 160 * 120 * 3u);
    const struct {
        const char* name;
        std::string movie;
        int width, height;
        std::vector<Frame> frames;
    } cases[] = {
        {"GStreamer's remux: an unused first description", TwoEntryRemux(), kW, kH, {}},
        {"two descriptions of other parameter sets", SplicedMovie("entries_cavlc", "cavlc", false), kW, kH,
         Join(a, Shown(Rgb(MovieB("cavlc"), kW, kH), kBytes))},
        {"the same, the second used first", SplicedMovie("entries_cavlc_first", "cavlc", true), kW, kH,
         Join(a, Shown(Rgb(MovieB("cavlc"), kW, kH), kBytes))},
        {"the same, no sync sample where the second starts", SplicedMovie("entries_cavlc_on", "cavlc", false, false),
         kW, kH, Join(a, Shown(Rgb(MovieB("cavlc"), kW, kH), kBytes))},
        {"a second description of another size", SplicedMovie("entries_size", "size", false), kW, kH,
         Join(a, Refused(25, 25, "mp4.other_entry", other("pictures of 96 x 64 in a movie of 64 x 48")))},
        {"the same, listed first", SplicedMovie("entries_size_first", "size", true), kW, kH,
         Join(a, Refused(25, 25, "mp4.other_entry", other("pictures of 96 x 64 in a movie of 64 x 48", 1)))},
        {"a second description of another depth", SplicedMovie("entries_depth", "depth", false), kW, kH,
         Join(a, Refused(25, 25, "mp4.other_entry",
                         other("luma of 10 bits, chroma of 10 bits, chroma_format_idc 1, 64 x 48 in a movie of 64 x 48")))},
        {"a second description of another coding", SplicedMovie("entries_hevc", "hevc", false), kW, kH,
         Join(a, Refused(25, 25, "mp4.other_entry", other("another coding in 'hev1', 64 x 48, in a movie of 'avc1', 64 x 48")))},
        {"parameter sets in the samples (avc3)", Avc3Movie(), kW, kH, {}},
        {"intra refresh cut at a recovery point", recovery_cut, 160, 120,
         Join(Refused(0, 8, "mp4.before_recovery",
                      [](uint64_t) { return std::string("a recovery point at sample 1, whole pictures from sample 9"); }),
              Shown(refresh_rgb, 160 * 120 * 3))},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.movie.empty()) << "the movie could not be made";
        const uint64_t bytes = static_cast<uint64_t>(c.width) * c.height * 3;
        // ffmpeg reads every frame of the GStreamer movies.
        if (c.frames.empty()) c.frames = Shown(Rgb(c.movie, c.width, c.height), bytes);
        ASSERT_EQ(c.frames.size(), 50u);
        // The last frame first (a decode from the start), in order, backward,
        // then jumps; on a fresh handle at once after the open, and again
        // once the check after it has ended.
        std::vector<uint64_t> order{49};
        for (uint64_t k = 0; k < 50; ++k) order.push_back(k);
        for (uint64_t k = 50; k-- > 0;) order.push_back(k);
        std::vector<uint64_t> jumps(order.begin() + 1, order.begin() + 51);
        std::shuffle(jumps.begin(), jumps.end(), std::mt19937(7));
        order.insert(order.end(), jumps.begin(), jumps.end());
        for (const bool checked : {false, true}) {
            SCOPED_TRACE(checked ? "after the check" : "at once after the open");
            codec_file* f = codec_file_open(Wide(c.movie).c_str(), nullptr, nullptr);
            ASSERT_NE(f, nullptr) << kvmedia::LastOpenReasonKey() << ": " << codec_last_open_detail();
            ASSERT_EQ(f->info.frame_count, 50u);
            ASSERT_EQ(f->info.width, static_cast<uint64_t>(c.width));
            if (checked) {
                ASSERT_TRUE(mp4_check_wait_for_testing(f->mp4_reader, 120000)) << "the check after the open did not end";
            }
            std::string first;
            uint64_t wrong = 0;
            for (uint64_t k : order) {
                const std::string why = Mismatch(f, k, c.frames[k], bytes);
                if (why.empty()) continue;
                if (first.empty()) first = "frame " + std::to_string(k) + ": " + why;
                ++wrong;
            }
            EXPECT_EQ(wrong, 0u) << "of " << order.size() << " reads; first " << first;
            codec_file_close(f);
        }
    }
}

}  // namespace
