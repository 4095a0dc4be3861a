/*
 * Test helpers for MP4 that make reference movies with ffmpeg or GStreamer and keep them in the
 * test cache under their recipe. They also produce YUV and RGB oracles for decoded frames and a
 * small box tree for editing files. Mp4File::Read parses bytes into Box nodes, recursing into a
 * fixed set of container types, and Write serialises the tree with sizes recomputed, so a test can
 * read a movie, Find a box, change its data or children and write it back. LogProgress is a
 * progress callback that records each call in a ProgressLog and can ask the operation to stop.
 */
#include "media/support/mp4_support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "support/testsupport.h"

namespace kvmp4 {

// stdin comes from /dev/null and all output is discarded; the result is true only on exit status
// 0.
bool Ffmpeg(const std::string& args) {
    return kvtest::RunCommand("ffmpeg -nostdin -v error -y " + args + " </dev/null >/dev/null 2>&1") == 0;
}

// The first video stream is decoded to planar 4:2:0 bytes through a file in a temporary directory;
// empty when ffmpeg fails.
std::string FfmpegYuv(const std::string& path) {
    kvtest::TempDir dir("yuv");
    const std::string out = dir.file("frames.yuv");
    if (!Ffmpeg("-i " + kvtest::ShellQuote(path) + " -map 0:v:0 -f rawvideo -pix_fmt yuv420p " + kvtest::ShellQuote(out))) return {};
    return kvtest::ReadFileBytes(out);
}

// make must write the file at the path it is given and return true on success; recipe goes to
// CachedFile together with the name.
std::string Cached(const std::string& name, const std::string& recipe, const std::string& extension,
                   const std::function<bool(const std::string&)>& make) {
    return kvtest::CachedFile("mp4", name, recipe, extension, make);
}

std::string CachedMovie(const std::string& name, const std::string& args) {
    // The container is forced with -f mp4 instead of being taken from the output name.
    return Cached(name, args, "mp4", [&args](const std::string& part) { return Ffmpeg(args + " -f mp4 " + kvtest::ShellQuote(part)); });
}

// Default picture options for the first half of a joined movie: 96x64, 4:2:0 and no B-frames.
const std::vector<std::string> kJoinedFirst = {"-s", "96x64", "-pix_fmt", "yuv420p", "-bf", "0"};

// Encodes the same 50-frame test source twice as raw H.264, using first and then second as extra
// options. It then appends the two streams byte for byte and copies the result into MP4 without
// re-encoding, so the stream parameters change halfway. The cache recipe is both option lists
// joined by spaces.
std::string JoinedMovie(const std::string& name, const std::vector<std::string>& second,
                        const std::vector<std::string>& first) {
    // ffmpeg's global options are put in front of each argument vector.
    auto ffmpeg = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
        return kvtest::RunArgv(args) == 0;
    };
    std::string recipe;
    for (const std::string& a : first) recipe += a + " ";
    for (const std::string& a : second) recipe += a + " ";
    return Cached("change-" + name, recipe, "mp4", [&](const std::string& part) {
        const std::string a = part + ".a.h264", b = part + ".b.h264", joined = part + ".h264";
        auto stream = [&ffmpeg](const std::vector<std::string>& picture, const std::string& out) {
            std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=rate=25:size=96x64", "-frames:v", "50"};
            // With a keyframe every 25 frames and repeat-headers=1, every keyframe carries its own
            // SPS and PPS, so the second half still decodes after the join.
            args.insert(args.end(), {"-c:v", "libx264", "-g", "25", "-x264-params", "repeat-headers=1"});
            args.insert(args.end(), picture.begin(), picture.end());
            args.insert(args.end(), {"-f", "h264", out});
            return ffmpeg(args);
        };
        bool ok = stream(first, a) && stream(second, b);
        // && stops at the first step that fails, but the temporary streams are removed either way.
        ok = ok && kvtest::WriteFileBytes(joined, kvtest::ReadFileBytes(a) + kvtest::ReadFileBytes(b));
        // A raw H.264 stream has no timing of its own, so -framerate gives it 25 frames per
        // second.
        ok = ok && ffmpeg({"-framerate", "25", "-f", "h264", "-i", joined, "-c", "copy", "-f", "mp4", part});
        for (const std::string& p : {a, b, joined}) unlink(p.c_str());
        return ok;
    });
}

// No format is forced here, so args must choose one unless ffmpeg can take it from the path.
std::string CachedFfmpeg(const std::string& name, const std::string& args, const std::string& extension) {
    return Cached(name, args, extension, [&args](const std::string& part) { return Ffmpeg(args + " " + kvtest::ShellQuote(part)); });
}

// pipeline is the source part, and a filesink that writes to the given path is appended to it.
std::string CachedGst(const std::string& name, const std::string& pipeline, const std::string& extension) {
    return Cached(name, pipeline, extension, [&pipeline](const std::string& part) {
        return kvtest::RunCommand("gst-launch-1.0 -q " + pipeline + " ! filesink location=" + kvtest::ShellQuote(part) + " </dev/null >/dev/null 2>&1") == 0;
    });
}

std::string GstRemux(const std::string& name, const std::string& movie) {
    // An empty movie path gives empty text without running GStreamer; otherwise the H.264 track is
    // demuxed, parsed and muxed again.
    if (movie.empty()) return {};
    return CachedGst(name, "filesrc location=" + kvtest::ShellQuote(movie) + " ! qtdemux ! h264parse ! mp4mux", "mp4");
}

// A 160x120 Mandelbrot source for 3 s with a keyframe interval of 25, periodic intra refresh
// instead of IDR frames, and no B-frames.
std::string IntraRefreshMovie() {
    return CachedMovie("refresh",
                       "-f lavfi -i mandelbrot=size=160x120:rate=25,format=yuv420p -t 3 -c:v libx264 -pix_fmt yuv420p "
                       "-bf 0 -x264-params intra-refresh=1:keyint=25");
}

// 1.2 s at 25 fps is 30 frames of random luma with neutral chroma; keyint 300 is longer than the
// movie, so any key pictures after the first come only from scene-cut detection.
std::string IntraNoiseMovie() {
    return CachedMovie("noise",
                       "-f lavfi -i \"nullsrc=s=64x48:r=25:d=1.2,geq=lum='random(1)*255':cb=128:cr=128\" -c:v libx264 "
                       "-pix_fmt yuv420p -bf 0 -x264-params keyint=300:min-keyint=300:scenecut=100");
}

// Eight sources of 20 frames each are concatenated into 160 frames. keyint 100 keeps regular
// keyframes sparse, which leaves the seven source changes to scene-cut detection with a threshold
// of 40.
std::string SceneCutsMovie() {
    std::string args;
    for (const char* source : {"testsrc2", "mandelbrot", "smptebars", "cellauto", "testsrc", "rgbtestsrc", "life",
                               "smptehdbars"})
        args += std::string(" -f lavfi -i ") + source + "=size=96x64:rate=25";
    args += " -filter_complex \"";
    std::string inputs;
    for (int i = 0; i < 8; ++i) {
        const std::string label = "[s" + std::to_string(i) + "]";
        // Input i becomes [si] after the trim; for example, [0]trim=end_frame=20[s0];
        args += "[" + std::to_string(i) + "]trim=end_frame=20" + label + ";";
        inputs += label;
    }
    args += inputs + "concat=n=8,format=yuv420p\" -c:v libx264 -pix_fmt yuv420p -bf 0 "
            "-x264-params keyint=100:min-keyint=100:scenecut=40";
    return CachedMovie("scenes", args);
}

// The YUV is cached beside the movie as movie.yuv. A new one is written under a temporary name and
// then published, and an empty decode is returned without being cached.
std::string CachedYuv(const std::string& movie) {
    const std::string path = movie + ".yuv";
    if (access(path.c_str(), R_OK) == 0) return kvtest::ReadFileBytes(path);
    const std::string yuv = FfmpegYuv(movie);
    const std::string part = kvtest::CacheTemporaryName(path);
    if (!yuv.empty() && kvtest::WriteFileBytes(part, yuv)) kvtest::CachePublish(part, path);
    return yuv;
}

// Writes each job's YUV to inN.yuv and passes six arguments per job to one Python run: input,
// output, width, height, matrix and range. It then reads outN.rgb back in job order. If an input
// cannot be written or the run fails, every result is empty, and no jobs means no run. The script
// uses coefficients rounded to thousandths, repeats each chroma sample over 2x2 pixels, and
// truncates toward zero before clipping to 0..255.
std::vector<std::string> NumpyRgbOfYuvAll(const std::vector<YuvFrames>& jobs) {
    kvtest::TempDir dir("rgb");
    std::vector<std::string> args;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const YuvFrames& j = jobs[i];
        const std::string in = dir.file("in" + std::to_string(i) + ".yuv");
        if (!kvtest::WriteFileBytes(in, j.yuv)) return std::vector<std::string>(jobs.size());
        args.insert(args.end(), {in, dir.file("out" + std::to_string(i) + ".rgb"), std::to_string(j.width),
                                 std::to_string(j.height), std::to_string(j.matrix), j.full_range ? "1" : "0"});
    }
    // One python for every job: its start costs more than the conversions.
    const char* script = R"(
import sys
import numpy as np
def convert(src, dst, w, h, matrix, full):
    # Kr and Kb of the matrix codes; unspecified (2) and reserved ones read as BT.601.
    kr, kb = {1: (0.2126, 0.0722), 4: (0.30, 0.11), 7: (0.212, 0.087), 9: (0.2627, 0.0593),
              10: (0.2627, 0.0593)}.get(matrix, (0.299, 0.114))
    kg = 1 - kr - kb
    ys, cs = (1.0, 1.0) if full else (255 / 219, 255 / 224)
    r = lambda x: int(np.floor(1000 * x + 0.5))
    a, rv, gu, gv, bu = r(ys), r(cs * 2 * (1 - kr)), r(cs * 2 * (1 - kb) * kb / kg), r(cs * 2 * (1 - kr) * kr / kg), r(cs * 2 * (1 - kb))
    cw, ch = (w + 1) // 2, (h + 1) // 2
    frame = w * h + 2 * cw * ch
    data = np.fromfile(src, dtype=np.uint8)
    out = []
    for k in range(len(data) // frame):
        f = data[k * frame:(k + 1) * frame].astype(np.int64)
        y = f[:w * h].reshape(h, w) - (0 if full else 16)
        u = f[w * h:w * h + cw * ch].reshape(ch, cw).repeat(2, 0).repeat(2, 1)[:h, :w] - 128
        v = f[w * h + cw * ch:].reshape(ch, cw).repeat(2, 0).repeat(2, 1)[:h, :w] - 128
        def byte(n):
            q = np.sign(n) * (np.abs(n) // 1000)
            return np.clip(q, 0, 255).astype(np.uint8)
        rgb = np.stack([byte(a * y + rv * v), byte(a * y - gu * u - gv * v), byte(a * y + bu * u)], -1)
        out.append(rgb.tobytes())
    open(dst, 'wb').write(b''.join(out))
a = sys.argv[1:]
for i in range(0, len(a), 6):
    convert(a[i], a[i + 1], int(a[i + 2]), int(a[i + 3]), int(a[i + 4]), int(a[i + 5]))
)";
    std::vector<std::string> out(jobs.size());
    if (jobs.empty() || kvtest::RunPython(script, args, nullptr) != 0) return out;
    // args[i * 6 + 1] is the output path of job i.
    for (size_t i = 0; i < jobs.size(); ++i) out[i] = kvtest::ReadFileBytes(args[i * 6 + 1]);
    return out;
}

// The single-job form; it gives empty text on any failure.
std::string NumpyRgbOfYuv(const std::string& yuv, int width, int height, uint32_t matrix, bool full_range) {
    return NumpyRgbOfYuvAll({{yuv, width, height, matrix, full_range}})[0];
}

// Most significant byte first, the order MP4 box fields use.
std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
// The low 16 bits of v, most significant byte first.
std::string Be16(uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
uint32_t GetBe32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint8_t>(s[at + 3]);
}
void PutBe32(std::string& s, size_t at, uint32_t v) { s.replace(at, 4, Be32(v)); }

namespace {

// These are the payload bytes of a container that come before its child boxes. For stsd that is
// version, flags and entry count (8 bytes); for an avc1 sample entry it is 78 bytes of fixed
// fields before its extension boxes.
size_t LeadingBytes(const std::string& type) {
    if (type == "stsd") return 8;
    if (type == "avc1") return 78;
    return 0;
}

// The payload of these types, after their leading bytes, is parsed as child boxes; any other box
// keeps its payload as opaque data.
bool IsContainer(const std::string& type) {
    for (const char* t : {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "udta", "stsd", "avc1"})
        if (type == t) return true;
    return false;
}

// Size 1 means a 64-bit size follows the type, and size 0 means the box runs to the end of the
// enclosing range. The final check fails only when 1 to 7 bytes are left over, because no box may
// pass end.
bool ParseBoxes(const std::string& bytes, size_t at, size_t end, std::vector<std::unique_ptr<Box>>& out) {
    while (at + 8 <= end) {
        uint64_t size = GetBe32(bytes, at);
        size_t header = 8;
        if (size == 1) {
            size = (static_cast<uint64_t>(GetBe32(bytes, at + 8)) << 32) | GetBe32(bytes, at + 12);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        // For example, a box of size 24 at offset 100 in a range that ends at 120 fails, since 24
        // > 20.
        if (size < header || size > end - at) return false;
        auto box = std::make_unique<Box>();
        box->type = bytes.substr(at + 4, 4);
        box->container = IsContainer(box->type);
        box->large = header == 16;
        const size_t data = at + header, data_end = at + size;
        // A container keeps only its leading bytes as data, and its children must fill the rest
        // exactly.
        if (box->container) {
            const size_t lead = LeadingBytes(box->type);
            if (lead > data_end - data) return false;
            box->data = bytes.substr(data, lead);
            if (!ParseBoxes(bytes, data + lead, data_end, box->children)) return false;
        } else {
            box->data = bytes.substr(data, data_end - data);
        }
        out.push_back(std::move(box));
        at += size;
    }
    return at == end;
}

// Sizes are recomputed from the data and the serialised children. The header is 8 bytes unless the
// box was read with a 64-bit size or does not fit in 32 bits; then it is size 1 plus a 64-bit
// size. A size-0 box is written with its real size.
std::string WriteBox(const Box& b) {
    std::string body = b.data;
    for (const auto& c : b.children) body += WriteBox(*c);
    if (!b.large && body.size() + 8 <= 0xFFFFFFFFu) return Be32(static_cast<uint32_t>(body.size() + 8)) + b.type + body;
    const uint64_t size = body.size() + 16;
    return Be32(1) + b.type + Be32(static_cast<uint32_t>(size >> 32)) + Be32(static_cast<uint32_t>(size)) + body;
}

// Depth-first: each box is checked before its children, and an earlier subtree before later
// siblings, so the first match in file order wins.
Box* FindIn(const std::vector<std::unique_ptr<Box>>& list, const std::string& t) {
    for (const auto& b : list) {
        if (b->type == t) return b.get();
        if (Box* f = FindIn(b->children, t)) return f;
    }
    return nullptr;
}

}  // namespace

// Only the descendants are searched, not this box itself.
Box* Box::Find(const std::string& t) { return FindIn(children, t); }

// The pointer stays valid while the child is held, because the vector moves the unique_ptr and not
// the Box.
Box* Box::Add(const std::string& t, const std::string& d, bool c) {
    auto box = std::make_unique<Box>();
    box->type = t;
    box->data = d;
    box->container = c;
    children.push_back(std::move(box));
    return children.back().get();
}

// Any earlier tree is replaced; on failure, top keeps the top-level boxes parsed before the error.
bool Mp4File::Read(const std::string& bytes) {
    top.clear();
    return ParseBoxes(bytes, 0, bytes.size(), top);
}

std::string Mp4File::Write() const {
    std::string out;
    for (const auto& b : top) out += WriteBox(*b);
    return out;
}

Box* Mp4File::Find(const std::string& t) { return FindIn(top, t); }

// Every call is recorded. Phase-0 calls count stop_after down and return 0 when it reaches zero,
// and other phases always continue; for example, stop_after 2 lets the first phase-0 call continue
// and stops on the second.
int32_t LogProgress(uint64_t done, uint64_t total, int32_t phase, void* context) {
    auto* log = static_cast<ProgressLog*>(context);
    log->calls.emplace_back(done, total, phase);
    if (phase != 0) return 1;
    return --log->stop_after == 0 ? 0 : 1;
}

}  // namespace kvmp4
