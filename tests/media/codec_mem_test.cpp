// In-memory JPEG and PNG frames: pictures made by cjpeg and ImageMagick
// decode as djpeg and OpenCV decode them; sizes, layouts and damage that do
// not fit the frame are refused; encoded frames decode back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media/codec_avi.h"
#include "media/codec_mem.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Convert;
using kvmedia::OpenCvPixels;

namespace {

// Fixture shared by every test in the suite: one temporary directory and a 61 x 35 plasma picture
// that each test encodes from. Neither 61 nor 35 is a multiple of 8, so the JPEG decoders always
// meet partial blocks at the right and bottom edges.
class MemCodecs : public ::testing::Test {
protected:
    // Runs once before the suite. The fixed seed makes the plasma, and so every expected pixel,
    // the same on each run.
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir("mem");
        ASSERT_TRUE(Convert("-size 61x35 -seed 5 plasma:fractal -depth 8 " + kvtest::ShellQuote(dir_->file("base.ppm"))));
    }
    // The directory and everything written into it are dropped once, after the suite's last test.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Path of a file inside the shared directory.
    static std::string File(const std::string& name) { return dir_->file(name); }
    // Whole file as a byte string, ready to hand to the in-memory decoders.
    static std::string Bytes(const std::string& name) { return kvtest::ReadFileBytes(File(name)); }
    static kvtest::TempDir* dir_;
};
kvtest::TempDir* MemCodecs::dir_ = nullptr;

using Pixels = std::unique_ptr<uint8_t, decltype(&free)>;
// Views a string's bytes as the decoders' input; the string must outlive the call.
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Copies n bytes of a decoder's result into a string. A null result gives an empty string, so
// comparing it with the expected pixels fails instead of crashing.
std::string Text(const uint8_t* p, size_t n) { return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string(); }

// Each cjpeg variant must probe to its component count and decode byte for byte as djpeg does.
// This holds only at exactly 61 x 35; any other requested size, a wrong layout, a truncated file
// or CMYK gives nothing.
TEST_F(MemCodecs, JpegDecodesAsDjpegAtItsOwnSizeOnly) {
    struct Case {
        const char* name;
        const char* command;
        uint32_t components;
    };
    const Case cases[] = {
        {"grey.jpg", "cjpeg -grayscale -outfile %o %s", 1},
        {"colour.jpg", "cjpeg -quality 80 -outfile %o %s", 3},
        {"progressive.jpg", "cjpeg -progressive -outfile %o %s", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = c.command;
        command.replace(command.find("%o"), 2, kvtest::ShellQuote(File(c.name)));
        command.replace(command.find("%s"), 2, kvtest::ShellQuote(File("base.ppm")));
        ASSERT_EQ(kvtest::RunCommand(command), 0);
        const std::string jpeg = Bytes(c.name);
        int w, h, channels;
        const std::string expected = kvmedia::DjpegPixels(File(c.name), &w, &h, &channels);
        // The probe returns 1 for greyscale and 3 for colour.
        EXPECT_EQ(codec_jpeg_mem_probe(Data(jpeg), jpeg.size()), c.components);
        // The decoder returns a malloc'd buffer, freed through Pixels.
        Pixels right(codec_jpeg_mem_decode(61, 35, Data(jpeg), jpeg.size()), free);
        EXPECT_TRUE(Text(right.get(), 61 * 35 * c.components) == expected);
        // Each size is off by one in a single dimension, and each is refused, so the requested
        // size must equal the file's exactly.
        for (auto [ww, hh] : {std::pair{60u, 35u}, std::pair{62u, 35u}, std::pair{61u, 34u}})
            EXPECT_EQ(Pixels(codec_jpeg_mem_decode(ww, hh, Data(jpeg), jpeg.size()), free), nullptr);
        // A buffer of the other layout is refused.
        std::string other(61 * 35 * 3, '\0');
        // 4 - components swaps 1 and 3. The buffer holds 3 channels, enough for either layout, so
        // the 0 comes from the layout mismatch, not from the buffer's room.
        EXPECT_EQ(codec_jpeg_mem_decode_into(61, 35, 4 - c.components, Data(jpeg), jpeg.size(),
                                             reinterpret_cast<uint8_t*>(other.data())),
                  0);
        // Cut short: the picture is incomplete.
        EXPECT_EQ(Pixels(codec_jpeg_mem_decode(61, 35, Data(jpeg), jpeg.size() / 2), free), nullptr);
    }
    // An ImageMagick CMYK JPEG probes as 0 and decodes to null.
    ASSERT_TRUE(Convert(kvtest::ShellQuote(File("base.ppm")) + " -colorspace CMYK " + kvtest::ShellQuote(File("cmyk.jpg"))));
    const std::string cmyk = Bytes("cmyk.jpg");
    EXPECT_EQ(codec_jpeg_mem_probe(Data(cmyk), cmyk.size()), 0u);
    EXPECT_EQ(Pixels(codec_jpeg_mem_decode(61, 35, Data(cmyk), cmyk.size()), free), nullptr);
    // Null or zero-length input yields null from decode and 0 from probe.
    EXPECT_EQ(Pixels(codec_jpeg_mem_decode(61, 35, nullptr, 0), free), nullptr);
    EXPECT_EQ(codec_jpeg_mem_probe(Data(cmyk), 0), 0u);
}

// Grey and grey+alpha files decode only through the grey entry point, and RGB, RGBA and palette
// files only through the RGB one. 16-bit and 4-bit samples are refused by both. Alpha is dropped,
// matching OpenCV asked for 1 or 3 channels.
TEST_F(MemCodecs, PngDecodesAsOpenCvInEachLayout) {
    struct Case {
        const char* name;
        const char* options;  // ImageMagick
        uint32_t channels;    // 0: refused by both decoders
    };
    const Case cases[] = {
        {"grey.png", "-colorspace Gray -depth 8 -define png:color-type=0", 1},
        {"grey_alpha.png", "-colorspace Gray -alpha set -depth 8 -define png:color-type=4", 1},
        {"rgb.png", "-depth 8 -define png:color-type=2", 3},
        {"rgba.png", "-alpha set -depth 8 -define png:color-type=6", 3},
        {"palette.png", "-colors 10 -define png:color-type=3 -define png:bit-depth=8", 3},
        {"rgb16.png", "-depth 16 -define png:bit-depth=16", 0},
        {"grey4.png", "-colorspace Gray -depth 4 -define png:color-type=0 -define png:bit-depth=4", 0},
    };
    // All files go to OpenCV in one call. Refused cases still ask for 3 channels so expected[i]
    // stays aligned with cases[i]; their result is never compared.
    std::vector<kvmedia::OpenCvRequest> requests;
    for (const Case& c : cases) {
        ASSERT_TRUE(Convert(kvtest::ShellQuote(File("base.ppm")) + " " + c.options + " " + kvtest::ShellQuote(File(c.name)))) << c.name;
        requests.push_back({File(c.name), c.channels ? static_cast<int>(c.channels) : 3});
    }
    const std::vector<std::string> expected = OpenCvPixels(requests);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string png = Bytes(c.name);
        Pixels grey(codec_png_mem_decode_gray(61, 35, Data(png), png.size()), free);
        Pixels rgb(codec_png_mem_decode_rgb(61, 35, Data(png), png.size()), free);
        // For an accepted file exactly one of the two decoders gives pixels; for a refused file
        // both give null.
        EXPECT_EQ(grey != nullptr, c.channels == 1);
        EXPECT_EQ(rgb != nullptr, c.channels == 3);
        if (c.channels == 0) continue;
        EXPECT_TRUE(Text(c.channels == 1 ? grey.get() : rgb.get(), 61 * 35 * c.channels) == expected[i]);
        // The signature is never read; the size must be the frame's.
        png.replace(1, 3, "XYZ");
        // The decoder chosen for the layout still gives OpenCV's pixels after the signature bytes
        // are overwritten.
        Pixels damaged(c.channels == 1 ? codec_png_mem_decode_gray(61, 35, Data(png), png.size())
                                       : codec_png_mem_decode_rgb(61, 35, Data(png), png.size()),
                       free);
        EXPECT_TRUE(Text(damaged.get(), 61 * 35 * c.channels) == expected[i]);
        // The frame must match the file's header size exactly, whichever entry point is used.
        EXPECT_EQ(Pixels(codec_png_mem_decode_rgb(60, 35, Data(png), png.size()), free), nullptr);
        EXPECT_EQ(Pixels(codec_png_mem_decode_gray(61, 36, Data(png), png.size()), free), nullptr);
        // Cut inside the picture data: the read callback runs dry.
        EXPECT_EQ(Pixels(codec_png_mem_decode_rgb(61, 35, Data(png), png.size() / 2), free), nullptr);
    }
}

// A frame whose pixel names a colour past its palette is damaged: no colour
// is made up for it. Indices inside the palette read through it.
TEST_F(MemCodecs, PaletteIndicesPastThePaletteFailTheFrame) {
    // 4 x 1, palette of two entries: indices 0, 1, 2, 255, then 1, 0, 1, 0.
    static const char* script = R"(
import sys, struct, zlib
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
for name, rows in ((sys.argv[1], [0, 0, 1, 2, 255]), (sys.argv[2], [0, 1, 0, 1, 0])):
    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 4, 1, 8, 3, 0, 0, 0))
    png += chunk(b'PLTE', bytes([10, 20, 30, 40, 50, 60])) + chunk(b'IDAT', zlib.compress(bytes(rows)))
    png += chunk(b'IEND', b'')
    open(name, 'wb').write(png)
)";
    // The script writes two 4 x 1 palette PNGs. The first byte of each row list is the PNG filter
    // type (0, none), and the remaining four are the pixel indices.
    ASSERT_EQ(kvtest::RunPython(script, {File("short_palette.png"), File("inside_palette.png")}, nullptr), 0);
    const std::string past = Bytes("short_palette.png");
    // Indices 2 and 255 lie past the two-entry palette, so the whole frame is refused.
    EXPECT_EQ(Pixels(codec_png_mem_decode_rgb(4, 1, Data(past), past.size()), free), nullptr);
    const std::string inside = Bytes("inside_palette.png");
    // Indices 1, 0, 1, 0 give the two palette colours alternately: 4 pixels of 3 bytes, 12 bytes
    // in all.
    Pixels rgb(codec_png_mem_decode_rgb(4, 1, Data(inside), inside.size()), free);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(Text(rgb.get(), 12), std::string("\x28\x32\x3c\x0a\x14\x1e\x28\x32\x3c\x0a\x14\x1e", 12));
}

// For 8-bit grey and 24-bit colour frames, PNG encoding must be lossless: OpenCV and the in-memory
// decoder both return the source bytes. JPEG is lossy, so its decode is compared with djpeg's
// decode of the same bytes rather than with the source.
TEST_F(MemCodecs, EncodedFramesDecodeBack) {
    for (uint32_t bits : {8u, 24u}) {
        SCOPED_TRACE(bits);
        AviStream s{};
        s.width = 61;
        s.height = 35;
        s.bit_count = bits;
        // The palette maps index v to grey (v, v, v), so in 8-bit frames the stored values are
        // grey levels.
        s.grey = bits == 8;
        for (int v = 0; v < 256; ++v) s.palette[v] = AviRgb{uint8_t(v), uint8_t(v), uint8_t(v)};
        s.jpeg_quality = 90;
        const uint32_t channels = bits / 8;
        const std::string pixels = kvmedia::Pattern(61 * 35 * channels, bits);
        // Both encoders set the size of the buffer they return through this out-parameter.
        uint64_t size = 0;
        Pixels png(codec_png_mem_encode(&s, Data(pixels), &size), free);
        ASSERT_NE(png, nullptr);
        ASSERT_TRUE(kvtest::WriteFileBytes(File("encoded.png"), Text(png.get(), size)));
        EXPECT_TRUE(OpenCvPixels({{File("encoded.png"), static_cast<int>(channels)}})[0] == pixels);
        // The same buffer receives the PNG decode and then the JPEG decode.
        std::string back(pixels.size(), '\0');
        EXPECT_EQ(codec_png_mem_decode_into(61, 35, channels, png.get(), size, reinterpret_cast<uint8_t*>(back.data())), 1);
        EXPECT_TRUE(back == pixels);

        Pixels jpeg(codec_jpeg_mem_encode(&s, Data(pixels), &size), free);
        ASSERT_NE(jpeg, nullptr);
        ASSERT_TRUE(kvtest::WriteFileBytes(File("encoded.jpg"), Text(jpeg.get(), size)));
        int w, h, c;
        const std::string djpeg = kvmedia::DjpegPixels(File("encoded.jpg"), &w, &h, &c);
        EXPECT_EQ(uint32_t(c), channels);
        EXPECT_EQ(codec_jpeg_mem_decode_into(61, 35, channels, jpeg.get(), size, reinterpret_cast<uint8_t*>(back.data())),
                  1);
        EXPECT_TRUE(back == djpeg);
    }
}

}  // namespace
