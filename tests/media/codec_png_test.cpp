// PNG stills: files made by ImageMagick read as OpenCV decodes them, files we
// write read back by independent tools, and broken files refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media/codec.h"
#include "media/codec_formats.h"
#include "media/codec_mem.h"
#include "media/codec_reason.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Convert;
using kvmedia::FacadeReadStill;
using kvmedia::FacadeWriteStill;
using kvmedia::OpenCvPixels;
using kvmedia::Wide;

namespace {

struct PngCase {
    const char* name;
    const char* source;  // base8.png or base16.png
    const char* args;    // conversion of the source
    int bit_depth;
    int color_type;
    uint64_t bpp;
};

const PngCase kPngCases[] = {
    {"grey8", "base8.png", "-colorspace Gray", 8, 0, 1},
    {"grey16", "base16.png", "-colorspace Gray -depth 16", 16, 0, 2},
    {"grey4", "base8.png", "-colorspace Gray -depth 4", 4, 0, 1},
    {"grey2", "base8.png", "-colorspace Gray -depth 2", 2, 0, 1},
    {"grey1", "base8.png", "-colorspace Gray -threshold 50%", 1, 0, 1},
    {"rgb8", "base8.png", "", 8, 2, 3},
    {"rgb16", "base16.png", "-depth 16", 16, 2, 6},
    {"palette8", "base8.png", "-colors 40", 8, 3, 3},
    {"palette4", "base8.png", "-colors 12", 4, 3, 3},
    {"greyalpha8", "base8.png", "-colorspace Gray ( base8.png -channel R -separate ) -compose CopyOpacity -composite",
     8, 4, 1},
    {"greyalpha16", "base16.png",
     "-colorspace Gray -depth 16 ( base16.png -channel R -separate ) -compose CopyOpacity -composite", 16, 4, 2},
    {"rgba8", "base8.png", "( base8.png -channel G -separate ) -compose CopyOpacity -composite", 8, 6, 3},
    {"rgba16", "base16.png", "-depth 16 ( base16.png -channel G -separate ) -compose CopyOpacity -composite", 16, 6,
     6},
};

class PngFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir("png");
        ASSERT_TRUE(Convert("-size 37x23 -seed 3 plasma:fractal -depth 8 " + kvtest::ShellQuote(dir_->file("base8.png"))));
        ASSERT_TRUE(Convert("-size 37x23 -seed 3 plasma:fractal -depth 16 " + kvtest::ShellQuote(dir_->file("base16.png"))));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->file(name); }
    static kvtest::TempDir* dir_;
};
kvtest::TempDir* PngFixtures::dir_ = nullptr;

TEST_F(PngFixtures, ReadsEveryLayoutAsOpenCvDecodesIt) {
    std::vector<kvmedia::OpenCvRequest> requests;
    for (const PngCase& c : kPngCases) {
        SCOPED_TRACE(c.name);
        std::string path = File(std::string(c.name) + ".png");
        std::string args = std::string(c.args);
        for (const char* base : {"base8.png", "base16.png"})
            for (size_t p = 0; (p = args.find(base, p)) != std::string::npos; p += File(base).size() + 2)
                args.replace(p, strlen(base), kvtest::ShellQuote(File(base)));
        // Parentheses reach convert through the shell escaped.
        for (size_t p = 0; (p = args.find_first_of("()", p)) != std::string::npos; p += 2) args.insert(p, "\\");
        ASSERT_TRUE(Convert(kvtest::ShellQuote(File(c.source)) + " " + args + " -define png:color-type=" +
                            std::to_string(c.color_type) + " -define png:bit-depth=" + std::to_string(c.bit_depth) +
                            " " + kvtest::ShellQuote(path)));
        std::string bytes = kvtest::ReadFileBytes(path);
        ASSERT_GT(bytes.size(), 26u);
        ASSERT_EQ(bytes[24], c.bit_depth) << "fixture has another bit depth";
        ASSERT_EQ(bytes[25], c.color_type) << "fixture has another colour type";
        requests.push_back({path, (c.bpp == 3 || c.bpp == 6) ? 3 : 1});
    }
    std::vector<std::string> expected = OpenCvPixels(requests);
    for (size_t i = 0; i < std::size(kPngCases); ++i) {
        const PngCase& c = kPngCases[i];
        SCOPED_TRACE(c.name);
        codec_file_info info{};
        std::string ours = FacadeReadStill(requests[i].path, &info);
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(info.kind, 1u);
        EXPECT_EQ(info.image_count, 1u);
        EXPECT_EQ(info.frame_count, 1u);
        EXPECT_EQ(info.width, 37u);
        EXPECT_EQ(info.height, 23u);
        EXPECT_EQ(info.bytes_per_pixel, c.bpp);
        EXPECT_EQ(info.frame_interval, 0u);
        ASSERT_EQ(expected[i].size(), ours.size());
        EXPECT_TRUE(expected[i] == ours);
    }
}

// A PNG of a few pixels written byte by byte, for layouts that tools do not
// make on request.
std::string RawPng(int width, int height, int depth, int color_type, const std::string& plte,
                   const std::string& raw_rows) {
    static const char* script = R"(
import sys, struct, zlib
w, h, depth, ctype = (int(v) for v in sys.argv[1:5])
plte = bytes.fromhex(sys.argv[5]); rows = bytes.fromhex(sys.argv[6])
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ctype, 0, 0, 0))
if plte: png += chunk(b'PLTE', plte)
png += chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
sys.stdout.write(png.hex())
)";
    auto hex = [](const std::string& s) {
        static const char* digits = "0123456789abcdef";
        std::string h;
        for (unsigned char c : s) h += {digits[c >> 4], digits[c & 15]};
        return h;
    };
    std::string out;
    if (kvtest::RunPython(script,
                          {std::to_string(width), std::to_string(height), std::to_string(depth),
                           std::to_string(color_type), hex(plte), hex(raw_rows)},
                          &out) != 0)
        return {};
    std::string bytes;
    for (size_t i = 0; i + 1 < out.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Palette images whose indices do or do not run past their PLTE, by bit
// depth. ImageMagick complains of an invalid colormap index exactly for the
// ones past it; those are damaged, the others read through their palette as
// PIL reads them.
TEST_F(PngFixtures, PaletteIndexPastThePaletteIsDamaged) {
    struct PaletteCase {
        const char* name;
        int depth;
        int entries;
        std::string rows;  // filter byte 0, then the packed indices of a 4 x 2 image
        bool past;
    };
    const PaletteCase cases[] = {
        {"4bit_inside", 4, 10, std::string("\0\x19\x90\0\x01\x23", 6), false},
        {"4bit_past", 4, 10, std::string("\0\x1c\x9f\0\x01\x23", 6), true},
        {"4bit_one_past", 4, 10, std::string("\0\x19\x90\0\x01\x2a", 6), true},
        {"8bit_last_row_past", 8, 3, std::string("\0\0\1\2\1\0\2\2\1\3", 10), true},
        {"2bit_inside", 2, 4, std::string("\0\x1b\0\xe4", 4), false},
        {"1bit_one_colour", 1, 1, std::string("\0\x00\0\x10", 4), true},
        // One entry short of what the bits name, the missing one named by
        // one pixel; and the palette full, its last entry named.
        {"8bit_one_short", 8, 255, std::string("\0\0\1\2\3\0\4\5\xfe\xff", 10), true},
        {"8bit_full", 8, 256, std::string("\0\0\1\2\3\0\4\5\xfe\xff", 10), false},
        {"4bit_one_short", 4, 15, std::string("\0\x01\x23\0\x45\xef", 6), true},
        {"4bit_full", 4, 16, std::string("\0\x01\x23\0\x45\xef", 6), false},
        {"2bit_one_short", 2, 3, std::string("\0\x1b\0\xe4", 4), true},
        {"1bit_full", 1, 2, std::string("\0\x50\0\xa0", 4), false},
    };
    for (const PaletteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string plte;
        for (int i = 0; i < c.entries; ++i) plte += {char(10 + i), char(100 + i), char(200 + i)};
        const std::string png = RawPng(4, 2, c.depth, 3, plte, c.rows);
        ASSERT_FALSE(png.empty());
        const std::string path = File(std::string(c.name) + ".png");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, png));
        std::string magick;
        kvtest::RunCommand("convert " + kvtest::ShellQuote(path) + " rgb:/dev/null 2>&1", &magick);
        ASSERT_EQ(magick.find("invalid colormap index") != std::string::npos, c.past) << magick;
        const std::string ours = FacadeReadStill(path);
        if (c.past) {
            EXPECT_TRUE(ours.empty());
            EXPECT_EQ(kvmedia::LastOpenReasonKey(), "png.palette_index");
            EXPECT_EQ(codec_last_open_error(), kCodecOpenDamaged);
            continue;
        }
        std::string pil;
        ASSERT_EQ(kvtest::RunPython("import sys\nfrom PIL import Image\n"
                                    "sys.stdout.write(Image.open(sys.argv[1]).convert('RGB').tobytes().hex())",
                                    {path}, &pil),
                  0);
        std::string expected;
        for (size_t i = 0; i + 1 < pil.size(); i += 2)
            expected.push_back(static_cast<char>(std::stoi(pil.substr(i, 2), nullptr, 16)));
        EXPECT_TRUE(ours == expected);
    }
}

TEST_F(PngFixtures, SixteenBitSamplesAreBigEndian) {
    // 16-bit grey with alpha: the sample bytes 0x12 0x34 read as 0x1234.
    std::string png = RawPng(2, 1, 16, 4, "", std::string("\0\x12\x34\xff\xff\xab\xcd\0\0", 9));
    ASSERT_TRUE(kvtest::WriteFileBytes(File("ga16raw.png"), png));
    std::string grey = FacadeReadStill(File("ga16raw.png"));
    ASSERT_EQ(grey.size(), 4u);
    uint16_t v[2];
    memcpy(v, grey.data(), 4);
    EXPECT_EQ(v[0], 0x1234);
    EXPECT_EQ(v[1], 0xabcd);
}

// The kind of libpng's crashers/huge_*_chunk.png: a signature, a 1 x 1 grey
// IHDR and a chunk of `type` that declares 1 GiB, 57 bytes in all.
std::string HugeChunkPng(const char* type) {
    const std::string head = RawPng(1, 1, 8, 0, "", std::string(2, '\0')).substr(0, 33);
    return head + std::string("\x40\0\0\0", 4) + type + std::string(16, '\0');
}

const char* const kHugeChunkTypes[] = {"iTXt", "pCAL", "sCAL", "sPLT", "tEXt", "zTXt", "IDAT", "abCd"};

// Every road that hands PNG data to libpng: a still's open, the direct
// decode of a numbered sequence's frame, and an AVI's PNG frame probed and
// decoded in memory. Each gives "refused" when it refuses the data.
struct PngRoad {
    const char* name;
    bool (*refuses)(const std::string& path, const std::string& bytes);
};

const PngRoad kPngRoads[] = {
    {"still open",
     [](const std::string& path, const std::string&) {
         codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
         codec_file_close(f);
         return !f && codec_last_open_reason() && std::string(codec_last_open_reason()->key) == "png.cut";
     }},
    {"sequence frame",
     [](const std::string& path, const std::string&) {
         const codec_file_info expect{kCodecKindStill, 1, 1, 1, 1, 1, 0};
         uint8_t pixel = 0;
         return codec_png_read_into(path.c_str(), &expect, &pixel) == 0;
     }},
    {"AVI frame probe",
     [](const std::string&, const std::string& bytes) {
         return codec_png_mem_probe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == -1;
     }},
    {"AVI frame decode",
     [](const std::string&, const std::string& bytes) {
         uint8_t pixel = 0;
         return codec_png_mem_decode_into(1, 1, 1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                          &pixel) == 0;
     }},
};

// Files built chunk by chunk at each bound of the reader: the chunk walk
// and its end (bytes after IEND are no part of the picture), a chunk that
// ends at the file's last byte and one that runs one byte past it, a chunk
// head that just fits, a walk that has lost its way (a text chunk one byte
// longer than it says, garbage after the signature, a chunk type of a
// byte just outside the letters and one of the letters at their ends), the greatest picture
// size read and one more, and the rows a file's bytes can hold. A file that
// reads reads as PIL decodes it.
const char* kPngEdgesScript = R"(
import io, os, struct, sys, zlib
import numpy as np
from PIL import Image
out = sys.argv[1]
rows = []
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
SIG = b'\x89PNG\r\n\x1a\n'
def ihdr(w, h, depth=8, ctype=0):
    return chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ctype, 0, 0, 0))
def grey(w, h, seed=1):
    px = np.random.default_rng(seed).integers(0, 256, (h, w), dtype=np.uint8)
    raw = b''.join(b'\0' + px[y].tobytes() for y in range(h))
    return SIG + ihdr(w, h) + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
def row(name, data, verdict, detail='-'):
    open(os.path.join(out, name + '.png'), 'wb').write(data)
    if verdict == 'read':
        img = np.asarray(Image.open(os.path.join(out, name + '.png')).convert('L'))
        open(os.path.join(out, name + '.expect'), 'wb').write(img.tobytes())
    rows.append('%s\t%s\t%s' % (name, verdict, detail))

base = grey(7, 5)
size = len(base)
row('whole', base, 'read')
row('after_iend', base + b'trailing bytes after the end chunk', 'read')
row('iend_crc_short', base[:-1], 'png.cut', 'chunk IEND at byte %d declares 0 bytes; the file has %d' % (size - 12, size - 1))
row('iend_head_only', base[:-4], 'png.cut', 'chunk IEND at byte %d declares 0 bytes; the file has %d' % (size - 12, size - 4))
row('iend_head_short', base[:-5], 'png.cut', 'libpng:')
text = chunk(b'tEXt', b'Comment\0written by the test')
with_text = SIG + ihdr(7, 5) + text + base[33:]
row('text', with_text, 'read')
longer = bytearray(with_text)
longer[33:37] = struct.pack('>I', len(text) - 12 + 1)
row('text_one_longer', bytes(longer), 'png.structure',
    'no chunk begins at byte %d, where chunk tEXt at byte 33 ends' % (33 + len(text) + 1))
row('garbage_after_signature', SIG + bytes(range(0x80, 0xC0)), 'png.structure',
    'no chunk begins at byte 8, after the signature')
# A chunk type is four letters: an ancillary chunk of the letters at each
# end of both ranges (A, Z, a, z) reads, and the byte just outside a range
# in any of its four places is no chunk type. PIL refuses those, as libpng
# does.
def with_chunk(kind):
    return SIG + ihdr(7, 5) + chunk(kind, b'private data') + base[33:]
def pil_refuses(data):
    try:
        Image.open(io.BytesIO(data)).load()
        return False
    except Exception:  # PIL's "broken PNG file", or no image identified
        return True
assert not pil_refuses(with_chunk(b'aZAz'))
row('type_letters_at_bounds', with_chunk(b'aZAz'), 'read')
for name, kind in (('type_before_a', b'`ZAz'), ('type_after_Z', b'a[Az'), ('type_before_A', b'aZ@z'),
                   ('type_after_z', b'aZA{')):
    assert pil_refuses(with_chunk(kind)), kind
    row(name, with_chunk(kind), 'png.structure', 'no chunk begins at byte 33, where chunk IHDR at byte 8 ends')
idat = base[33:-12]
row('idat_last', SIG + ihdr(7, 5) + idat, 'png.cut', 'libpng:')
past = bytearray(SIG + ihdr(7, 5) + idat)
past[33:37] = struct.pack('>I', len(idat) - 12 + 1)
row('idat_last_one_past', bytes(past), 'png.cut',
    'chunk IDAT at byte 33 declares %d bytes; the file has %d' % (len(idat) - 11, len(past)))
# The greatest width and height libpng reads, and one more.
for name, w, h in (('wide', 1000000, 2), ('tall', 1, 1000000)):
    row(name + '_most', grey(w, h), 'read')
for name, w, h in (('wide', 1000001, 2), ('tall', 1, 1000001)):
    row(name + '_one_more', SIG + ihdr(w, h) + chunk(b'IDAT', zlib.compress(b'\0' * 16)) + chunk(b'IEND', b''),
        'png.dimensions', '%d x %d' % (w, h))
# Rows of 1032 bytes (a filter byte and 1031 samples), deflate's most
# expansion: a file of S bytes can hold S rows, not S + 1. Its text chunk
# makes the file exactly S bytes.
def rows_of(height, size):
    head = SIG + ihdr(1031, height)
    tail = chunk(b'IDAT', zlib.compress(b'\0' * 1032 * 4)) + chunk(b'IEND', b'')
    pad = size - len(head) - len(tail) - 12
    return head + chunk(b'tEXt', b'Comment\0' + b'x' * (pad - 8)) + tail
row('rows_at_most', rows_of(3000, 3000), 'not png.size')
row('rows_one_more', rows_of(3001, 3000), 'png.size', '3001 rows of 1031 bytes in a file of 3000 bytes')
open(os.path.join(out, 'rows.tsv'), 'w').write('\n'.join(rows) + '\n')
)";

TEST_F(PngFixtures, EveryBoundOfTheReaderHoldsAtItsEdge) {
    kvtest::TempDir dir("png_edges");
    std::string output;
    ASSERT_EQ(kvtest::RunPython(kPngEdgesScript, {dir.path()}, &output), 0) << output;
    std::ifstream list(dir.file("rows.tsv"));
    int rows = 0;
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string name, verdict, detail;
        std::getline(fields, name, '\t');
        std::getline(fields, verdict, '\t');
        std::getline(fields, detail, '\t');
        SCOPED_TRACE(name);
        ++rows;
        codec_file_info info{};
        const std::string pixels = FacadeReadStill(dir.file(name + ".png"), &info);
        if (verdict == "read") {
            EXPECT_TRUE(pixels == kvtest::ReadFileBytes(dir.file(name + ".expect")));
            continue;
        }
        EXPECT_TRUE(pixels.empty());
        EXPECT_EQ(codec_last_open_error(), verdict == "png.dimensions" ? kCodecOpenUnsupported : kCodecOpenDamaged);
        if (verdict.rfind("not ", 0) == 0) {
            EXPECT_NE(kvmedia::LastOpenReasonKey(), verdict.substr(4)) << codec_last_open_detail();
            continue;
        }
        EXPECT_EQ(kvmedia::LastOpenReasonKey(), verdict) << codec_last_open_detail();
        if (detail == "libpng:") {
            EXPECT_EQ(std::string(codec_last_open_detail()).rfind(detail, 0), 0u) << codec_last_open_detail();
        } else if (detail != "-") {
            EXPECT_EQ(codec_last_open_detail(), detail);
        }
    }
    EXPECT_EQ(rows, 21);
}

// KiB of the process's peak address space (VmPeak).
uint64_t PeakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7));
    return 0;
}

// Run only as a process of its own by the test below, whose address-space
// peak starts afresh: takes every huge-chunk file of the folder
// KV_PNG_ROAD_DIR through road KV_PNG_ROAD and prints how many it refused,
// the milliseconds that took and how far the peak grew meanwhile.
TEST(PngRoadChild, TakesTheFilesThroughOneRoad) {
    const char* dir = getenv("KV_PNG_ROAD_DIR");
    const char* road = getenv("KV_PNG_ROAD");
    if (!dir || !road) GTEST_SKIP() << "run by PngFixtures.HugeChunksAreRefusedWithoutTheirAllocation";
    const PngRoad& r = kPngRoads[std::stoi(road)];
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* type : kHugeChunkTypes) {
        const std::string path = std::string(dir) + "/huge_" + type + "_chunk.png";
        files.push_back({path, kvtest::ReadFileBytes(path)});
    }
    const uint64_t peak = PeakKiB();
    const auto start = std::chrono::steady_clock::now();
    int refused = 0;
    for (const auto& [path, bytes] : files) refused += r.refuses(path, bytes) ? 1 : 0;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    printf("ROAD %d %lld %llu\n", refused, ms, static_cast<unsigned long long>(PeakKiB() - peak));
}

// A chunk that declares more bytes than the file holds is refused as cut
// before anything of its size is allocated, whatever its type and on every
// road: libpng allocates a text or calibration chunk's declared length
// before it reads the chunk. Each road runs in a process of its own (this
// binary again), so that its peak address space shows any such
// allocation.
TEST_F(PngFixtures, HugeChunksAreRefusedWithoutTheirAllocation) {
    for (const char* type : kHugeChunkTypes) {
        SCOPED_TRACE(type);
        const std::string png = HugeChunkPng(type);
        ASSERT_EQ(png.size(), 57u);
        const std::string path = File(std::string("huge_") + type + "_chunk.png");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, png));
        // The verdict and its detail, here.
        EXPECT_TRUE(FacadeReadStill(path).empty());
        EXPECT_EQ(kvmedia::LastOpenReasonKey(), "png.cut");
        EXPECT_NE(std::string(codec_last_open_detail()).find(type), std::string::npos) << codec_last_open_detail();
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    for (size_t road = 0; road < std::size(kPngRoads); ++road) {
        SCOPED_TRACE(kPngRoads[road].name);
        std::string out;
        ASSERT_EQ(kvtest::RunCommand("KV_PNG_ROAD_DIR=" + kvtest::ShellQuote(File("")) + " KV_PNG_ROAD=" + std::to_string(road) + " " + kvtest::ShellQuote(self) + " --gtest_filter=PngRoadChild.TakesTheFilesThroughOneRoad",
                                     &out),
                  0)
            << out;
        const size_t at = out.find("ROAD ");
        ASSERT_NE(at, std::string::npos) << out;
        std::istringstream fields(out.substr(at + 5));
        int refused = -1;
        long long ms = -1;
        unsigned long long grown_kib = 0;
        fields >> refused >> ms >> grown_kib;
        EXPECT_EQ(refused, static_cast<int>(std::size(kHugeChunkTypes)));
        EXPECT_LT(grown_kib, 64u << 10) << "the peak address space grew by " << grown_kib << " KiB";
    }
}

TEST_F(PngFixtures, WrittenFilesReadRightByOtherTools) {
    KV_NEED_TOOLS("identify", "pngcheck");
    struct WriteCase {
        uint64_t bpp;
        const char* type;  // identify's %[type]
        int depth;
    };
    const WriteCase cases[] = {{1, "Grayscale", 8}, {2, "Grayscale", 16}, {3, "TrueColor", 8}, {6, "TrueColor", 16}};
    const uint64_t w = 29, h = 17;
    std::vector<std::string> written;
    std::vector<kvmedia::OpenCvRequest> requests;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.bpp);
        std::string pixels = kvmedia::Pattern(w * h * c.bpp, static_cast<uint32_t>(c.bpp));
        std::string path = File("out" + std::to_string(c.bpp) + ".png");
        ASSERT_EQ(FacadeWriteStill(path, w, h, c.bpp, pixels.data()), 1);
        std::string described;
        ASSERT_EQ(kvtest::RunCommand("identify -format '%w %h %z %[type]' " + kvtest::ShellQuote(path), &described), 0);
        EXPECT_EQ(described, "29 17 " + std::to_string(c.depth) + " " + c.type);
        EXPECT_EQ(kvtest::RunCommand("pngcheck -q " + kvtest::ShellQuote(path)), 0);
        EXPECT_TRUE(FacadeReadStill(path) == pixels);
        written.push_back(pixels);
        requests.push_back({path, (c.bpp == 3 || c.bpp == 6) ? 3 : 1});
    }
    std::vector<std::string> decoded = OpenCvPixels(requests);
    for (size_t i = 0; i < written.size(); ++i) EXPECT_TRUE(decoded[i] == written[i]) << cases[i].bpp;
}

TEST_F(PngFixtures, CreateRefusesLayoutsWithoutPngForm) {
    uint8_t px[12] = {};
    for (uint64_t bpp : {4u, 12u}) EXPECT_EQ(FacadeWriteStill(File("no.png"), 1, 1, bpp, px), 0) << bpp;
    codec_file_info two_frames{kCodecKindStill, 1, 2, 1, 4, 4, 0};
    EXPECT_EQ(codec_file_create(Wide(File("two.png")).c_str(), &two_frames, nullptr), nullptr);
}

// A second frame into a one-picture file fails and leaves the first intact.
TEST_F(PngFixtures, OneFramePerFile) {
    codec_file_info info{kCodecKindStill, 1, 1, 1, 3, 2, 0};
    codec_file* f = codec_file_create(Wide(File("one.png")).c_str(), &info, nullptr);
    ASSERT_NE(f, nullptr);
    const uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {};
    EXPECT_EQ(codec_file_write_frame(f, 0, 0, a), 1);
    EXPECT_EQ(codec_file_write_frame(f, 0, 0, b), 0);
    EXPECT_EQ(codec_file_close(f), 1);
    EXPECT_EQ(FacadeReadStill(File("one.png")), std::string(reinterpret_cast<const char*>(a), 6));
}

}  // namespace
