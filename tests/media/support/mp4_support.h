// Helpers of the MP4 tests: movies made by ffmpeg, its decodes as oracles,
// and a small box editor of its own for crafted files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kvmp4 {

// The progress reports of an open, as (done, total, phase); LogProgress is
// the callback that records them into the ProgressLog its context points
// to, and answers "stop" after stop_after reports of phase 0.
struct ProgressLog {
    std::vector<std::tuple<uint64_t, uint64_t, int32_t>> calls;
    size_t stop_after = SIZE_MAX;  // phase-0 calls that return 1
};
int32_t LogProgress(uint64_t done, uint64_t total, int32_t phase, void* context);

// Runs ffmpeg quietly with the arguments; true on success.
bool Ffmpeg(const std::string& args);

// A movie made once by ffmpeg from the arguments (inputs and options; the
// output path is added) and kept in the tests' cache (kvtest::CacheDir)
// for later runs; its path, or an empty text on failure.
std::string CachedMovie(const std::string& name, const std::string& args);
// A file made once by `make` (which writes the temporary path it is given)
// and kept in the tests' cache under the name, the recipe's hash and the
// extension, so that a changed recipe makes a new file; its path, or an
// empty text when `make` fails.
std::string Cached(const std::string& name, const std::string& recipe, const std::string& extension,
                   const std::function<bool(const std::string&)>& make);
// A file made once by ffmpeg from the arguments (inputs, options and the
// output format; the output path is added), kept like CachedMovie under a
// name with the extension given; empty on failure.
std::string CachedFfmpeg(const std::string& name, const std::string& args, const std::string& extension);
// A file made once by gst-launch-1.0 from a pipeline that ends in the
// file's bytes (a muxer; "! filesink location=..." is added), kept like
// CachedMovie under a name with the extension given; empty on failure.
std::string CachedGst(const std::string& name, const std::string& pipeline, const std::string& extension);
// GStreamer's remux of an MP4 (qtdemux ! h264parse ! mp4mux), which lists
// every I picture as a sync sample; kept like CachedMovie.
std::string GstRemux(const std::string& name, const std::string& movie);

// libx264 movies whose sync samples are not all IDR pictures, each made
// once: 75 frames of 160 × 120 with intra refresh (a recovery point every
// 25 frames, one IDR picture); 30 frames of 64 × 48 noise (every picture but
// two an I picture, none but the first an IDR picture: ffmpeg lists no sync
// sample past the first, GStreamer's remux every I picture).
std::string IntraRefreshMovie();
std::string IntraNoiseMovie();
// A libx264 movie of 96 × 64 pixels, eight scenes of 20 frames (-bf 0):
// x264 puts an IDR picture at most every 51 frames (0, 60 and 120) and an
// I picture that is not an IDR picture at the other cuts; made once.
std::string SceneCutsMovie();

// Two libx264 streams at 25 frames a second (50 frames each unless the
// options say otherwise with -frames:v), every group of 25 frames (unless
// -g says otherwise) starting with its parameter sets, made from
// testsrc2 at 96 x 64, joined as one H.264 stream and muxed by ffmpeg with
// -c copy (the sample entry holds the first stream's sets); made once and
// kept as "change-<name>".
extern const std::vector<std::string> kJoinedFirst;  // 96 x 64, yuv420p, no B-frames
std::string JoinedMovie(const std::string& name, const std::vector<std::string>& second,
                        const std::vector<std::string>& first = kJoinedFirst);

// FfmpegYuv of such a movie, kept beside it.
std::string CachedYuv(const std::string& movie);

// The video of a movie decoded by ffmpeg as I420 frames (tight planes of
// the coded picture after cropping); empty on failure.
std::string FfmpegYuv(const std::string& path);

// Numpy's RGB of I420 frames with the codecs' integer formulas, the
// coefficients derived from the Kr and Kb of the matrix code (as H.264
// numbers them; unspecified reads as BT.601) in limited or full range.
std::string NumpyRgbOfYuv(const std::string& yuv, int width, int height, uint32_t matrix, bool full_range);
// The same for several sets of frames in one run of python (whose start
// costs more than the conversions); an empty text for each on failure.
struct YuvFrames {
    std::string yuv;
    int width = 0, height = 0;
    uint32_t matrix = 2;
    bool full_range = false;
};
std::vector<std::string> NumpyRgbOfYuvAll(const std::vector<YuvFrames>& jobs);

// One box of a file being edited: a leaf keeps its data, a container its
// header bytes (the fields before its child boxes) and children.
struct Box {
    std::string type;
    std::string data;  // leaf data, or a container's leading fields
    bool container = false;
    bool large = false;  // written with a 64-bit size, as it was read
    std::vector<std::unique_ptr<Box>> children;

    Box* Find(const std::string& t);  // pre-order, itself excluded
    Box* Add(const std::string& t, const std::string& data, bool container = false);
};

// The boxes of an MP4 file, parsing moov, trak, mdia, minf, stbl, dinf,
// edts, udta, stsd (8 leading bytes) and avc1 (78 leading bytes) as
// containers; Write gives the file back with every size recomputed (32-bit
// sizes, 64-bit where needed). Media data must come before "moov" for
// edits to keep sample offsets.
struct Mp4File {
    std::vector<std::unique_ptr<Box>> top;
    bool Read(const std::string& bytes);
    std::string Write() const;
    Box* Find(const std::string& t);
};

std::string Be32(uint32_t v);
std::string Be16(uint32_t v);
uint32_t GetBe32(const std::string& s, size_t at);
void PutBe32(std::string& s, size_t at, uint32_t v);

}  // namespace kvmp4
