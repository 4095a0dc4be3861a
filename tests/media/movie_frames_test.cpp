// Every way a movie frame is reached gives the frame of the sequential
// read: a table of the ways the program reaches frames (the first read
// after opening, jumps, steps back, steps forward after stepping back, reads
// after a cancelled jump) over movies from every writer the tests can run
// (ffmpeg's libx264 with and without intra refresh and scene cuts,
// GStreamer's remux, openh264enc, MJPEG AVI from OpenCV and ffmpeg, I420 AVI
// from GStreamer at widths that are no multiple of 4). Each read gives the
// sequential read's frame, or fails exactly where that read fails; and the
// sequential read itself is the writer's own decode of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "media/codec.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// How a row's sequential read is checked against the writer's decode.
enum class Oracle {
    kFfmpegI420,    // ffmpeg's pictures in numpy's BT.601 limited-range RGB: exactly
    kJpegFrames,    // each frame's JPEG data decoded by libjpeg (through PIL): exactly
    kGstreamerRgb,  // GStreamer's own RGB: within a few levels (its rounding)
};

struct Writer {
    const char* name;
    std::function<std::string()> make;  // the file's path; empty when it cannot be made
    Oracle oracle;
};

std::string GstAvi(const std::string& name, const std::string& caps) {
    return kvmp4::CachedGst(name, "videotestsrc num-buffers=12 pattern=smpte ! " + caps + ",framerate=25/1 ! avimux",
                            "avi");
}

// OpenCV's VideoWriter with its MJPG codec, 20 frames of a moving gradient.
std::string OpenCvMjpeg(const std::string& name, int width, int height) {
    const char* script = R"(
import sys
import cv2
import numpy as np
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = cv2.VideoWriter(path, cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*'MJPG'), 25, (w, h))
assert out.isOpened()
y, x = np.mgrid[0:h, 0:w]
for k in range(20):
    frame = np.dstack([(x * 5 + k * 9) % 256, (y * 7 + k * 3) % 256, ((x + y) * 3 + k * 11) % 256])
    out.write(frame.astype(np.uint8))
out.release()
)";
    const std::string recipe = script + std::to_string(width) + "x" + std::to_string(height);
    return kvmp4::Cached(name, recipe, "avi", [script, width, height](const std::string& path) {
        // OpenCV picks its container by the name's extension.
        const std::string avi = path + ".avi";
        return kvtest::RunPython(script, {avi, std::to_string(width), std::to_string(height)}, nullptr) == 0 &&
               rename(avi.c_str(), path.c_str()) == 0;
    });
}

std::vector<Writer> Writers() {
    const std::string x264 = " -c:v libx264 -pix_fmt yuv420p -bf 0 ";
    return {
        {"ffmpeg libx264",
         [x264] {
             return kvmp4::CachedMovie("table_x264",
                                       "-f lavfi -i testsrc2=size=96x64:rate=25:duration=1.6" + x264 + "-g 12");
         },
         Oracle::kFfmpegI420},
        {"ffmpeg libx264, intra refresh", kvmp4::IntraRefreshMovie, Oracle::kFfmpegI420},
        {"ffmpeg libx264, scene cuts", kvmp4::SceneCutsMovie, Oracle::kFfmpegI420},
        {"GStreamer remux of scene cuts", [] { return kvmp4::GstRemux("scenes", kvmp4::SceneCutsMovie()); },
         Oracle::kFfmpegI420},
        {"GStreamer remux of I pictures", [] { return kvmp4::GstRemux("noise", kvmp4::IntraNoiseMovie()); },
         Oracle::kFfmpegI420},
        {"GStreamer openh264enc",
         [] {
             return kvmp4::CachedGst("table_openh264",
                                     "videotestsrc num-buffers=40 pattern=ball ! "
                                     "video/x-raw,width=96,height=64,framerate=25/1 ! openh264enc gop-size=10 ! "
                                     "h264parse ! mp4mux",
                                     "mp4");
         },
         Oracle::kFfmpegI420},
        {"OpenCV MJPEG AVI", [] { return OpenCvMjpeg("table_opencv", 96, 64); }, Oracle::kJpegFrames},
        {"OpenCV MJPEG AVI, odd size", [] { return OpenCvMjpeg("table_opencv_odd", 97, 61); }, Oracle::kJpegFrames},
        {"ffmpeg MJPEG AVI",
         [] {
             return kvmp4::CachedFfmpeg(
                 "table_mjpeg", "-f lavfi -i testsrc2=size=96x64:rate=25:duration=0.8 -c:v mjpeg -q:v 3 -f avi", "avi");
         },
         Oracle::kJpegFrames},
        // GStreamer's avimux pads every plane's rows to 4 bytes.
        {"GStreamer I420 AVI, 97 × 61", [] { return GstAvi("table_i420_97", "video/x-raw,format=I420,width=97,height=61"); },
         Oracle::kGstreamerRgb},
        {"GStreamer I420 AVI, 98 × 62", [] { return GstAvi("table_i420_98", "video/x-raw,format=I420,width=98,height=62"); },
         Oracle::kGstreamerRgb},
        {"GStreamer I420 AVI, 96 × 64", [] { return GstAvi("table_i420_96", "video/x-raw,format=I420,width=96,height=64"); },
         Oracle::kGstreamerRgb},
    };
}

// The writer's own decode of the file as tight RGB frames.
std::string OracleFrames(const std::string& path, Oracle oracle, int width, int height) {
    kvtest::TempDir dir("oracle");
    const std::string out = dir.file("frames.raw");
    switch (oracle) {
    case Oracle::kFfmpegI420: return kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(path), width, height, 2, false);
    case Oracle::kJpegFrames: {
        // The video chunks of the first RIFF list, in order.
        const char* script = R"(
import io
import struct
import sys
from PIL import Image
data = open(sys.argv[1], 'rb').read()
at, out = data.find(b'movi') + 4, open(sys.argv[2], 'wb')
while at + 8 <= len(data) and data[at:at + 4] != b'idx1':
    size = struct.unpack('<I', data[at + 4:at + 8])[0]
    if data[at + 2:at + 4] in (b'dc', b'db') and size > 0:
        out.write(Image.open(io.BytesIO(data[at + 8:at + 8 + size])).convert('RGB').tobytes())
    at += 8 + size + (size & 1)
)";
        if (kvtest::RunPython(script, {path, out}, nullptr) != 0) return {};
        return kvtest::ReadFileBytes(out);
    }
    case Oracle::kGstreamerRgb: {
        // RGBx keeps the rows tight (RGB rows are padded to 4 bytes).
        if (kvtest::RunCommand("gst-launch-1.0 -q filesrc location=" + kvtest::ShellQuote(path) + " ! avidemux ! videoconvert ! video/x-raw,format=RGBx ! filesink location=" + kvtest::ShellQuote(out) + " >/dev/null 2>&1") != 0)
            return {};
        const std::string rgbx = kvtest::ReadFileBytes(out);
        std::string rgb;
        for (size_t i = 0; i + 4 <= rgbx.size(); i += 4) rgb.append(rgbx, i, 3);
        return rgb;
    }
    }
    return {};
}

// Mean absolute difference of two frames.
double MeanDifference(const std::string& a, const std::string& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]));
    return sum / static_cast<double>(a.size());
}

// One open movie read through the facade; a failed read is an empty text.
struct Movie {
    codec_file* file = nullptr;
    uint64_t frames = 0, bytes = 0;
    explicit Movie(const std::string& path) {
        file = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        if (file) {
            frames = file->info.frame_count;
            bytes = file->info.width * file->info.height * file->info.bytes_per_pixel;
        }
    }
    ~Movie() {
        if (file) codec_file_close(file);
    }
    std::string Read(uint64_t k) const {
        std::string frame(bytes, '\0');
        return codec_file_read_frame(file, 0, k, 0, frame.data()) == 1 ? frame : std::string();
    }
};

int32_t CancelAtOnce(uint64_t, uint64_t, int32_t phase, void*) { return phase == 0 ? 0 : 1; }

// The ways a frame is reached: each a sequence of reads on one open movie,
// with what each read gave.
struct Way {
    const char* name;
    std::function<void(const std::string& path, uint64_t frames,
                       const std::function<void(uint64_t k, const std::string& got)>& check)>
        run;
};

std::vector<Way> Ways() {
    using Check = std::function<void(uint64_t, const std::string&)>;
    return {
        {"first read after opening",
         [](const std::string& path, uint64_t n, const Check& check) {
             for (uint64_t k : {n - 1, n / 2, uint64_t{1}}) {
                 Movie m(path);
                 check(k, m.Read(k));
             }
         }},
        {"jumps",
         [](const std::string& path, uint64_t n, const Check& check) {
             Movie m(path);
             std::vector<uint64_t> order(n);
             for (uint64_t k = 0; k < n; ++k) order[k] = k;
             std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(n)));
             for (uint64_t k : order) check(k, m.Read(k));
         }},
        {"steps back, then forward",
         [](const std::string& path, uint64_t n, const Check& check) {
             Movie m(path);
             for (uint64_t k = n; k-- > 0;) check(k, m.Read(k));
             for (uint64_t k = 0; k < n; ++k) check(k, m.Read(k));
         }},
        {"after a cancelled jump",
         [](const std::string& path, uint64_t n, const Check& check) {
             // From the middle a jump to the end is cancelled (or, where a
             // read cannot be cancelled, done); the scene stays, then steps
             // on from there and jumps again.
             Movie m(path);
             const uint64_t at = n / 2;
             check(at, m.Read(at));
             std::string frame(m.bytes, '\0');
             const int32_t result =
                 codec_file_read_frame_progress(m.file, 0, n - 1, frame.data(), CancelAtOnce, nullptr);
             if (result == 1) check(n - 1, frame);
             if (result == 0) check(n - 1, {});
             for (uint64_t k : {at, at + 1, at - 1, n - 1, uint64_t{0}}) check(k, m.Read(k));
         }},
    };
}

TEST(MovieFrames, EveryWayToAFrameGivesTheSequentialRead) {
    KV_NEED_TOOLS("ffmpeg", "gst-launch-1.0");
    for (const Writer& w : Writers()) {
        SCOPED_TRACE(w.name);
        const std::string path = w.make();
        if (path.empty()) {
            ADD_FAILURE() << "the file could not be made";
            continue;
        }
        std::ostringstream faults;
        std::vector<std::string> sequential;
        {
            Movie m(path);
            if (!m.file) {
                faults << "does not open; ";
            } else {
                for (uint64_t k = 0; k < m.frames; ++k) sequential.push_back(m.Read(k));
                const int width = static_cast<int>(m.file->info.width), height = static_cast<int>(m.file->info.height);
                const std::string own = OracleFrames(path, w.oracle, width, height);
                if (own.size() != m.frames * m.bytes) faults << "the writer's decode has another frame count; ";
                const double tolerance = w.oracle == Oracle::kGstreamerRgb ? 3 : 0;
                for (uint64_t k = 0; k < sequential.size() && own.size() == m.frames * m.bytes; ++k) {
                    const std::string theirs = own.substr(k * m.bytes, m.bytes);
                    if (sequential[k].empty()) {
                        faults << "frame " << k << " does not read; ";
                    } else if (MeanDifference(sequential[k], theirs) > tolerance) {
                        faults << "frame " << k << " is " << MeanDifference(sequential[k], theirs)
                               << " levels from the writer's decode; ";
                    }
                }
            }
        }
        for (const Way& way : Ways()) {
            if (sequential.size() < 3) break;
            uint64_t reads = 0, wrong = 0;
            way.run(path, sequential.size(), [&](uint64_t k, const std::string& got) {
                ++reads;
                if (got != sequential[k]) ++wrong;
            });
            if (wrong) faults << way.name << ": " << wrong << " of " << reads << " reads differ; ";
        }
        EXPECT_TRUE(faults.str().empty()) << faults.str();
    }
}

}  // namespace
