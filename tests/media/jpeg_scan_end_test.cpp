// Where a JPEG picture's damage lies, against pictures of their writers:
// OpenCV's (frames of its MJPEG writer, stills of cv2.imencode), PIL's and
// cjpeg's, each cut at every byte of its last row of blocks and of its last
// 300 bytes, with and without an end marker after the cut, and with zeros
// or random bytes written over part of its coded data; OpenCV's own short
// scans; stray bytes between header segments; and a picture for each of
// libjpeg's warnings about damaged data (support/jpeg_cases.py makes them
// all, each verdict from how the case was made). Stills and MJPEG frames
// take one rule: a picture reads exactly as its peer decodes it when whole,
// when its only fault lies between its header segments, or when it stops
// as OpenCV's writer stops its scans, and fails otherwise; a still names the
// reason ("jpeg.cut" for data that ends with the file, "jpeg.corrupt_data"
// with libjpeg's own message for the rest).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "media/codec.h"
#include "media/codec_mem.h"
#include "media/codec_reason.h"
#include "media/support/avi_support.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

struct Case {
    std::string name, picture, kind, verdict, reason;
    int channels = 0, mcu_x = 0, mcu_y = 0;
    std::string message;
};

class JpegScanEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir("jpeg_scan_end");
        if (!kvtest::HaveTool("djpeg") || !kvtest::HaveTool("cjpeg")) return;
        const std::string script =
            kvtest::ReadFileBytes(std::string(KV_SOURCE_DIR) + "/tests/media/support/jpeg_cases.py");
        std::string output;
        if (script.empty() || kvtest::RunPython(script, {dir_->path()}, &output) != 0) {
            ADD_FAILURE() << "the cases were not made: " << output;
            return;
        }
        std::ifstream in(dir_->file("cases.tsv"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Case c;
            std::string channels, x, y;
            std::getline(fields, c.name, '\t');
            std::getline(fields, c.picture, '\t');
            std::getline(fields, c.kind, '\t');
            std::getline(fields, c.verdict, '\t');
            std::getline(fields, c.reason, '\t');
            std::getline(fields, channels, '\t');
            std::getline(fields, x, '\t');
            std::getline(fields, y, '\t');
            std::getline(fields, c.message, '\t');
            c.channels = std::stoi(channels);
            c.mcu_x = std::stoi(x);
            c.mcu_y = std::stoi(y);
            cases_->push_back(c);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        cases_->clear();
    }
    void SetUp() override {
        KV_NEED_TOOLS("djpeg", "cjpeg");
        ASSERT_FALSE(cases_->empty());
    }
    static std::string File(const std::string& name) { return dir_->file(name); }
    static std::string Bytes(const std::string& name) { return kvtest::ReadFileBytes(File(name)); }

    // A read picture as the case expects it: its peer's decode of the same
    // bytes and, for a cut that reads, the whole picture's pixels outside
    // its last MCU (and the pixel row and column before it, which the
    // smoothed colour upsampling draws from it).
    static void ExpectPixels(const Case& c, const std::string& got) {
        EXPECT_TRUE(got == Bytes(c.name + ".rgb")) << c.name << ": not the peer's decode";
        if (c.kind != "cut_eoi") return;
        const std::string whole = Bytes(c.picture + ".whole.rgb"), jpeg = Bytes(c.name);
        ASSERT_EQ(got.size(), whole.size());
        uint32_t w = 0, h = 0;
        codec_jpeg_mem_probe(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &w, &h);
        const int width = static_cast<int>(w), height = static_cast<int>(h);
        ASSERT_EQ(size_t(width) * height * c.channels, whole.size());
        int outside = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (x < c.mcu_x - 1 || y < c.mcu_y - 1)
                    for (int ch = 0; ch < c.channels; ++ch) {
                        const size_t i = (size_t(y) * width + x) * c.channels + ch;
                        outside += got[i] != whole[i];
                    }
        EXPECT_EQ(outside, 0) << c.name << ": pixels outside the last MCU differ from the whole picture";
    }

    static kvtest::TempDir* dir_;
    static std::vector<Case>* cases_;
};
kvtest::TempDir* JpegScanEnd::dir_ = nullptr;
std::vector<Case>* JpegScanEnd::cases_ = new std::vector<Case>;

TEST_F(JpegScanEnd, StillsReadWholeOrAsTheirWritersWroteThemAndElseFailWithTheirReason) {
    std::map<std::string, int> read_cuts, kinds;
    for (const Case& c : *cases_) {
        SCOPED_TRACE(c.name);
        std::string verdict = "read", key, detail, pixels;
        codec_file* f = codec_file_open(Wide(File(c.name)).c_str(), nullptr, nullptr);
        if (!f) {
            verdict = "fail";
            key = codec_last_open_reason() ? codec_last_open_reason()->key : "";
            detail = codec_last_open_detail();
        } else {
            pixels.assign(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
            codec_refusal_clear();
            if (codec_file_read_frame(f, 0, 0, 0, pixels.data()) != 1) {
                verdict = "fail";
                key = codec_refusal() ? codec_refusal()->key : "";
                detail = codec_refusal_detail();
            }
            codec_file_close(f);
        }
        if (c.verdict != "either") {
            EXPECT_EQ(verdict, c.verdict);
        }
        if (c.verdict == "fail") {
            EXPECT_EQ(key, c.reason);
            if (c.message != "-") {
                EXPECT_EQ(detail, "libjpeg: " + c.message);
            }
        } else if (verdict == "read") {
            ExpectPixels(c, pixels);
            if (c.kind == "cut_eoi") ++read_cuts[c.picture];
        }
        ++kinds[c.kind + " " + c.verdict];
    }
    // Every kind of case is there, in each verdict it may take.
    for (const char* kind : {"cut fail", "cut_eoi fail", "cut_eoi read", "cut_eoi either", "short read",
                             "damage fail", "header read", "warning fail"})
        EXPECT_GT(kinds[kind], 0) << kind;
    for (const auto& [picture, count] : read_cuts) std::printf("%s: %d closed cuts read\n", picture.c_str(), count);
}

// The same bytes as frames of OpenCV's own MJPEG movies: each case of the
// movie's size one frame, after a whole first frame. The frames that fail
// leave the movie readable and the frames after them read.
TEST_F(JpegScanEnd, MjpegFramesTakeTheSameRule) {
    for (auto [label, channels] : {std::pair{"colour", 3}, std::pair{"grey", 1}}) {
        SCOPED_TRACE(label);
        const std::string movie = Bytes(std::string("opencv_") + label + ".avi");
        std::string hdrl = kvavi::HdrlOf(movie);
        // Frames as many as the movie holds: the counts of the headers say 0.
        kvavi::Set32(hdrl, kvavi::FindChunk(hdrl, "avih") + 8 + 16, 0);
        kvavi::Set32(hdrl, kvavi::FindChunk(hdrl, "dmlh") + 8, 0);
        std::vector<kvavi::Chunk> chunks = {kvavi::FramesOf(movie).front()};
        std::vector<const Case*> frames;
        const uint32_t movie_width = 48, movie_height = 32;
        for (const Case& c : *cases_) {
            const std::string jpeg = Bytes(c.name);
            uint32_t width = 0, height = 0;
            const auto* bytes = reinterpret_cast<const uint8_t*>(jpeg.data());
            codec_jpeg_mem_probe(bytes, jpeg.size(), &width, &height);
            if (c.channels != channels || width != movie_width || height != movie_height) continue;
            chunks.push_back({"00dc", jpeg});
            frames.push_back(&c);
        }
        const std::string path = File(std::string("cases_") + label + ".avi");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, kvavi::Build(hdrl, chunks, nullptr)));
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->info.frame_count, chunks.size());
        ASSERT_EQ(f->info.bytes_per_pixel, uint64_t(channels));
        std::string pixels(f->info.width * f->info.height * channels, '\0');
        // Backwards: each read after a failed one.
        for (size_t k = frames.size(); k > 0; --k) {
            const Case& c = *frames[k - 1];
            SCOPED_TRACE(c.name);
            const bool read = codec_file_read_frame(f, 0, k, 0, pixels.data()) == 1;
            if (c.verdict != "either") {
                EXPECT_EQ(read ? "read" : "fail", c.verdict);
            }
            if (read && c.verdict == "read") ExpectPixels(c, pixels);
        }
        codec_file_close(f);
    }
}

// OpenCV's grey MJPEG movie of random frames, against the frames the test
// gave its writer. That writer scales grey samples by 4 about 128 (its grey
// pictures have four times the contrast of the frames given) and so meets
// coefficients too large for its Huffman tables, which it writes without
// their code: libjpeg loses the blocks from there on, finishes the scan
// early and warns of the rest as bytes before the end marker. A frame reads
// exactly when it is the writer's picture (every block the frame given,
// four times the contrast), as OpenCV decodes it; a frame whose blocks
// libjpeg lost cannot be read, though OpenCV shows what it made of them.
TEST(JpegOpenCvGreyMovie, AFrameReadsExactlyWhenItIsTheWritersPicture) {
    KV_NEED_TOOLS("djpeg", "cjpeg");
    kvtest::TempDir dir("jpeg_opencv_grey");
    const std::string script = R"(
import os, struct, sys
import cv2
import numpy as np
out = sys.argv[1]
W, H, N = 96, 64, 30
rng = np.random.default_rng(67)
frames = [rng.integers(0, 256, (H, W), dtype=np.uint8) for _ in range(N)]
path = os.path.join(out, 'grey.avi')
w = cv2.VideoWriter(path, cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*'MJPG'), 25, (W, H), False)
assert w.isOpened()
for f in frames:
    w.write(f)
w.release()
movie = open(path, 'rb').read()
at, chunks = movie.find(b'movi') + 4, []
while movie[at:at + 4] != b'idx1':
    size = struct.unpack('<I', movie[at + 4:at + 8])[0]
    if movie[at:at + 4] == b'00dc':
        chunks.append(movie[at + 8:at + 8 + size])
    at += 8 + size + (size & 1)
assert len(chunks) == N
decoded, verdicts = [], []
for frame, chunk in zip(frames, chunks):
    saved = os.dup(2)
    with open(os.path.join(out, 'stderr.txt'), 'w+b') as err:
        os.dup2(err.fileno(), 2)
        try:
            img = cv2.imdecode(np.frombuffer(chunk, np.uint8), cv2.IMREAD_GRAYSCALE)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        err.seek(0)
        warned = b'extraneous bytes' in err.read()
    decoded.append(img.tobytes())
    # The writer's picture: the frame given at four times the contrast.
    given = np.clip(frame.astype(int) * 4 - 384, 0, 255)
    blocks = np.abs(img.astype(int) - given).reshape(H // 8, 8, W // 8, 8).mean(axis=(1, 3))
    writers = bool((blocks <= 30).all())
    verdicts.append(('writer' if writers else 'lost') + (' warned' if warned else ''))
open(os.path.join(out, 'opencv.raw'), 'wb').write(b''.join(decoded))
open(os.path.join(out, 'verdicts.txt'), 'w').write('\n'.join(verdicts) + '\n')
)";
    std::string output;
    ASSERT_EQ(kvtest::RunPython(script, {dir.path()}, &output), 0) << output;
    const std::string opencv = kvtest::ReadFileBytes(dir.file("opencv.raw"));
    std::istringstream lines(kvtest::ReadFileBytes(dir.file("verdicts.txt")));
    std::vector<std::string> verdicts;
    for (std::string line; std::getline(lines, line);) verdicts.push_back(line);
    ASSERT_EQ(verdicts.size(), 30u);

    codec_file* f = codec_file_open(Wide(dir.file("grey.avi")).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->info.frame_count, 30u);
    ASSERT_EQ(f->info.bytes_per_pixel, 1u);
    const size_t frame_bytes = 96 * 64;
    std::string pixels(frame_bytes, '\0');
    std::map<std::string, int> seen;
    for (size_t k = 0; k < verdicts.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k) + ": " + verdicts[k]);
        const bool writers = verdicts[k].rfind("writer", 0) == 0;
        const bool read = codec_file_read_frame(f, 0, k, 0, pixels.data()) == 1;
        EXPECT_EQ(read, writers);
        if (read && writers) {
            EXPECT_TRUE(pixels == opencv.substr(k * frame_bytes, frame_bytes));
        }
        ++seen[verdicts[k]];
    }
    codec_file_close(f);
    // Both kinds are there, and every frame libjpeg warned of bytes left
    // before the end marker is one whose blocks it lost.
    EXPECT_GT(seen["writer"], 0);
    EXPECT_GT(seen["lost warned"], 0);
    EXPECT_EQ(seen["writer warned"], 0);
}

// Whole JPEG pictures of several writers and their cuts, with the verdict
// each cut must get, from where the test cut and from what a peer decoder
// (PIL) shows of the cut bytes. Usage: script <folder>.
//
// Writes into the folder:
//   <name>.jpg        every whole picture
//   <name>.rgb        PIL's decode of it (R, G, B or grey)
//   pictures.txt      name width height components kind: kind "cut" for the
//                     natural pictures whose every byte the test cuts, "edge"
//                     for those it cuts at the last 40 bytes of each scan,
//                     "whole" for the pictures that must read whole (their
//                     last blocks repeat: flat, striped, a ramp of even steps)
//   cuts.txt          name cut verdict, one line per cut of a picture:
//                     its bytes up to `cut`, then an end marker; verdict
//                     "fail" where PIL's decode differs from the whole
//                     picture's outside its last MCU (the cut took data of
//                     an earlier MCU) or PIL refuses it, "either" where it
//                     does not, or where an arithmetic scan loses fewer than
//                     its decoder's 4 bytes of read-ahead (a coder drops the
//                     zero bytes that end its code, so those bytes can hold
//                     nothing a decoder needs).
const char* kCutCasesScript = R"(
import io, os, subprocess, sys
import numpy as np
import cv2
from PIL import Image

out = sys.argv[1]
p = lambda name: os.path.join(out, name)
pictures, cuts = [], []


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def decode(data):
    try:
        img = Image.open(io.BytesIO(data))
        img = img.convert('L' if img.mode == 'L' else 'RGB')
        return np.asarray(img).astype(np.int16)
    except Exception:
        return None


def frame(data):
    """(width, height, MCU width, MCU height, arithmetic) from the frame header."""
    at = 2
    while True:
        while data[at] == 0xFF:
            at += 1
        marker, n = data[at], data[at + 1] << 8 | data[at + 2]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            body = data[at + 3:at + 1 + n]
            h, w, count = body[1] << 8 | body[2], body[3] << 8 | body[4], body[5]
            hs = [body[7 + 3 * c] >> 4 for c in range(count)]
            vs = [body[7 + 3 * c] & 15 for c in range(count)]
            return w, h, 8 * max(hs), 8 * max(vs), marker >= 0xC9
        at += 1 + n


def scan_ends(data):
    """Where each scan's coded data ends: the marker after it."""
    ends, at = [], data.index(b'\xff\xda')
    while at >= 0:
        at += 2 + (data[at + 2] << 8 | data[at + 3])
        while not (data[at] == 0xFF and data[at + 1] not in (0x00, 0xFF) and not 0xD0 <= data[at + 1] <= 0xD7):
            at += 1
        ends.append(at)
        at = data.find(b'\xff\xda', at)
    return ends


def save(name, data, kind, near_ends=False):
    open(p(name + '.jpg'), 'wb').write(data)
    whole = decode(data)
    assert whole is not None, name
    open(p(name + '.rgb'), 'wb').write(whole.astype(np.uint8).tobytes())
    w, h, mw, mh, arith = frame(data)
    pictures.append('%s %d %d %d %s' % (name, w, h, 1 if whole.ndim == 2 else 3, kind))
    if kind == 'whole':
        return
    last_x, last_y = (w - 1) // mw * mw, (h - 1) // mh * mh
    outside = np.ones((h, w), bool)
    outside[last_y - 1:, last_x - 1:] = False  # the smoothed upsampling reaches a pixel out
    ends = scan_ends(data)
    points = range(2, len(data) - 2)
    if near_ends:
        points = sorted({c for end in ends for c in range(max(2, end - 40), end + 1)})
    for cut in points:
        verdict = 'either'
        shown = decode(data[:cut] + b'\xff\xd9')
        if shown is None:
            verdict = 'fail'
        else:
            differs = shown != whole
            if differs.ndim == 3:
                differs = differs.any(axis=2)
            if (differs & outside).any():
                verdict = 'fail'
        if verdict == 'fail' and arith and any(0 < end - cut < 4 for end in ends):
            verdict = 'either'
        cuts.append('%s %d %s' % (name, cut, verdict))


rng = np.random.default_rng(23)
W, H = 48, 40
rgb = np.ascontiguousarray(cv2.GaussianBlur(rng.integers(0, 256, (H, W, 3), dtype=np.uint8), (5, 5), 0))
Image.fromarray(rgb).save(p('natural.ppm'))
Image.fromarray(rgb[:, :, 1]).save(p('natural.pgm'))
for name, args, source in (
        ('cjpeg', [], 'natural.ppm'), ('cjpeg_progressive', ['-progressive'], 'natural.ppm'),
        ('cjpeg_arithmetic', ['-arithmetic'], 'natural.ppm'),
        ('cjpeg_arithmetic_progressive', ['-arithmetic', '-progressive'], 'natural.ppm'),
        ('cjpeg_arithmetic_grey', ['-arithmetic'], 'natural.pgm'),
        ('cjpeg_arithmetic_restarts', ['-arithmetic', '-restart', '2B'], 'natural.ppm'),
        ('cjpeg_arithmetic_progressive_444', ['-arithmetic', '-progressive', '-sample', '1x1'], 'natural.ppm')):
    run('cjpeg', *args, '-outfile', p(name + '.jpg'), p(source))
    save(name, open(p(name + '.jpg'), 'rb').read(), 'cut')
for name, kwargs in (('pil', {}), ('pil_progressive', {'progressive': True})):
    buf = io.BytesIO()
    Image.fromarray(rgb).save(buf, 'JPEG', quality=90, **kwargs)
    save(name, buf.getvalue(), 'cut')
for name, params in (('opencv', []), ('opencv_progressive', [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])):
    save(name, cv2.imencode('.jpg', rgb[:, :, ::-1], params)[1].tobytes(), 'cut')
for name, args in (('imagemagick', []), ('imagemagick_progressive', ['-interlace', 'JPEG'])):
    run('convert', p('natural.ppm'), *args, p(name + '.jpg'))
    save(name, open(p(name + '.jpg'), 'rb').read(), 'cut')

# More arithmetic pictures, cut near the end of each scan only: where the
# decoder's read-ahead meets the data an earlier MCU lost.
for k in range(16):
    h, w = int(rng.integers(16, 48)), int(rng.integers(16, 64))
    img = np.ascontiguousarray(cv2.GaussianBlur(rng.integers(0, 256, (h, w, 3), dtype=np.uint8), (3, 3), 0))
    Image.fromarray(img).save(p('edge.ppm'))
    name = 'cjpeg_arithmetic_edge_%d' % k
    run('cjpeg', '-arithmetic', *(['-progressive'] if k % 2 else []), '-outfile', p(name + '.jpg'), p('edge.ppm'))
    save(name, open(p(name + '.jpg'), 'rb').read(), 'edge', near_ends=True)

# Arithmetic pictures whose last blocks repeat, which a coder codes in the
# zero bytes it drops: they read whole. A flat picture, flat below a
# natural top, stripes, and a ramp whose DC steps are even, so that its
# refinement bits are all zeros while its blocks differ.
flat = np.full((64, 96, 3), 77, np.uint8)
half = np.concatenate([cv2.GaussianBlur(rng.integers(0, 256, (32, 96, 3), dtype=np.uint8), (5, 5), 0),
                       np.zeros((32, 96, 3), np.uint8)])
stripes = np.zeros((64, 96, 3), np.uint8)
stripes[::8] = 255
ramp = np.repeat(np.repeat(100 + 2 * (np.arange(12) % 12), 8)[None, :], 64, axis=0).astype(np.uint8)
ramp = np.stack([ramp] * 3, axis=-1)
for label, img in (('flat', flat), ('flat_below', half), ('stripes', stripes), ('even_ramp', ramp)):
    Image.fromarray(img).save(p(label + '.ppm'))
    for suffix, args in (('', []), ('_progressive', ['-progressive']), ('_restarts', ['-restart', '1']),
                         ('_progressive_444', ['-progressive', '-sample', '1x1'])):
        name = 'whole_' + label + suffix
        run('cjpeg', '-arithmetic', *args, '-outfile', p(name + '.jpg'), p(label + '.ppm'))
        save(name, open(p(name + '.jpg'), 'rb').read(), 'whole')

open(p('pictures.txt'), 'w').write('\n'.join(pictures) + '\n')
open(p('cuts.txt'), 'w').write('\n'.join(cuts) + '\n')
)";

struct CutPicture {
    std::string name, kind, bytes, pixels;
    uint32_t width = 0, height = 0, components = 0;
};

// One JPEG road's verdict on `data`: true when it reads, with its pixels;
// false with the reason's category. The memory road is the AVI frames'.
bool ReadsInMemory(const CutPicture& p, const std::string& data, std::string* pixels, uint32_t* category) {
    pixels->assign(size_t(p.width) * p.height * p.components, '\0');
    codec_refusal_clear();
    const bool read = codec_jpeg_mem_decode_into(p.width, p.height, p.components,
                                                 reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                                 reinterpret_cast<uint8_t*>(pixels->data())) == 1;
    *category = codec_refusal() ? codec_refusal()->category : 0;
    return read;
}

bool ReadsAsAStill(const std::string& path, std::string* pixels, uint32_t* category) {
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    if (!f) {
        *category = codec_last_open_error();
        return false;
    }
    pixels->assign(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
    codec_refusal_clear();
    const bool read = codec_file_read_frame(f, 0, 0, 0, pixels->data()) == 1;
    *category = codec_refusal() ? codec_refusal()->category : 0;
    codec_file_close(f);
    return read;
}

// Every writer's picture cut at every byte, an end marker after the cut:
// a cut that takes data of an MCU before the last (PIL shows other pixels
// there) fails as damaged, for arithmetic coding as for Huffman coding,
// sequential and progressive, with restart intervals or without; the same
// cut without the end marker fails too; the whole picture reads as PIL
// decodes it. Arithmetic pictures whose last blocks repeat (coded in the
// zeros a coder drops) read whole. The memory road (AVI frames) decodes
// every cut, the still road every eleventh and each that may read; both
// give one verdict.
TEST(JpegCutAnywhere, ACutThatTakesDataOfAnEarlierMcuFailsForEveryCoding) {
    for (const char* tool : {"cjpeg", "convert"}) ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    kvtest::TempDir dir("jpeg_cut_anywhere");
    std::string output;
    ASSERT_EQ(kvtest::RunPython(kCutCasesScript, {dir.path()}, &output), 0) << output;
    std::map<std::string, CutPicture> pictures;
    std::ifstream list(dir.file("pictures.txt"));
    for (CutPicture p; list >> p.name >> p.width >> p.height >> p.components >> p.kind;) {
        p.bytes = kvtest::ReadFileBytes(dir.file(p.name + ".jpg"));
        p.pixels = kvtest::ReadFileBytes(dir.file(p.name + ".rgb"));
        pictures[p.name] = p;
    }
    ASSERT_GE(pictures.size(), 20u);
    std::string pixels;
    uint32_t category = 0;
    for (const auto& [name, p] : pictures) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ReadsInMemory(p, p.bytes, &pixels, &category));
        EXPECT_TRUE(pixels == p.pixels);
        EXPECT_TRUE(ReadsAsAStill(dir.file(name + ".jpg"), &pixels, &category));
        EXPECT_TRUE(pixels == p.pixels);
    }
    std::ifstream cuts(dir.file("cuts.txt"));
    std::map<std::string, int> failed, may_read, read;
    std::string name, verdict;
    uint64_t cut = 0;
    int line = 0;
    while (cuts >> name >> cut >> verdict) {
        const CutPicture& p = pictures.at(name);
        SCOPED_TRACE(name + " cut at byte " + std::to_string(cut) + " of " + std::to_string(p.bytes.size()));
        const std::string closed = p.bytes.substr(0, cut) + "\xff\xd9";
        const bool reads = ReadsInMemory(p, closed, &pixels, &category);
        if (verdict == "fail") {
            EXPECT_FALSE(reads);
            ++failed[name];
        } else {
            ++may_read[name];
        }
        if (!reads) {
            EXPECT_EQ(category, kCodecOpenDamaged);
        } else {
            ++read[name];
        }
        EXPECT_FALSE(ReadsInMemory(p, p.bytes.substr(0, cut), &pixels, &category));
        EXPECT_EQ(category, kCodecOpenDamaged);
        if (++line % 11 == 0 || verdict != "fail") {
            const std::string path = dir.file("cut.jpg");
            ASSERT_TRUE(kvtest::WriteFileBytes(path, closed));
            std::string still;
            EXPECT_EQ(ReadsAsAStill(path, &still, &category), reads);
            if (!reads) { EXPECT_EQ(category, kCodecOpenDamaged); }
        }
    }
    // Most cuts of a picture cut at every byte must fail.
    for (const auto& [n, p] : pictures)
        if (p.kind != "whole") {
            if (p.kind == "cut") { EXPECT_GT(failed[n], 10 * may_read[n]) << n; }
            std::printf("%s: %d cuts fail, %d of %d that may read read\n", n.c_str(), failed[n], read[n],
                        may_read[n]);
        }
}

// Every decoder of JPEG data takes the rule above: only the shared road
// gives libjpeg its data (through the source that watches the scans) and
// reads its header, so a new reader of JPEG data cannot skip the rule (a
// new place that does fails here).
TEST(JpegDecodeRoad, OnlyTheSharedRoadFeedsLibjpeg) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "src";
    std::vector<std::string> feeders;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        const std::string s = kvtest::ReadFileBytes(entry.path().string());
        for (const char* call : {"jpeg_read_header", "jpeg_mem_src", "jpeg_stdio_src", "jpeg_read_scanlines",
                                 "jpeg_read_raw_data", "jpeg_read_coefficients", "jpeg_source_mgr"})
            if (s.find(call) != std::string::npos) {
                feeders.push_back(std::filesystem::relative(entry.path(), root).string());
                break;
            }
    }
    std::sort(feeders.begin(), feeders.end());
    EXPECT_EQ(feeders, (std::vector<std::string>{"media/jpeg_recovery.cpp", "media/jpeg_scan_watch.cpp",
                                               "media/jpeg_scan_watch.h"}));
}

// libjpeg's private structures (jpegint.h: the decoder's modules behind the
// pointers of the public record) are reached in one place, whose layout
// the configure step checks against the installed library: a new place that
// includes the header or follows one of those pointers fails here.
TEST(JpegDecodeRoad, OnlyOnePlaceReachesLibjpegsPrivateStructures) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "src";
    std::vector<std::string> reaching;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        const std::string s = kvtest::ReadFileBytes(entry.path().string());
        for (const char* use : {"jpegint.h", "->master->", "->main->", "->coef->", "->post->", "->inputctl->",
                                "->marker->", "->entropy->", "->idct->", "->upsample->", "->cconvert->",
                                "->cquantize->"})
            if (s.find(use) != std::string::npos) {
                reaching.push_back(std::filesystem::relative(entry.path(), root).string());
                break;
            }
    }
    std::sort(reaching.begin(), reaching.end());
    EXPECT_EQ(reaching, (std::vector<std::string>{"media/jpeg_private.cpp", "media/jpeg_private.h"}));
}

}  // namespace
