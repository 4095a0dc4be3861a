// Numbered sequences: naming and counting, reading every frame, writing a
// run of files and reading it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::FacadeReadStill;
using kvmedia::FacadeWriteStill;
using kvmedia::Wide;

namespace {

// A 3 x 2 grey picture whose every pixel holds `value`.
void WriteFlat(const std::string& path, uint8_t value, uint64_t width = 3) {
    // One byte per pixel over two rows, so the default width of 3 gives 6 bytes, the size the 3 x
    // 2 reads below expect.
    std::string px(width * 2, static_cast<char>(value));
    // An ASSERT in a void helper returns only from the helper, so a failed write is reported here
    // and the test goes on to fail at a later check.
    ASSERT_EQ(FacadeWriteStill(path, width, 2, 1, px.data()), 1) << path;
}

// Both names are taken inside `dir` and widened for the codec's wide-character API; a refused run
// comes back as nullptr.
codec_file* OpenSequence(const kvtest::TempDir& dir, const std::string& first, const std::string& last) {
    return codec_sequence_open(Wide(dir.file(first)).c_str(), Wide(dir.file(last)).c_str());
}

TEST(CodecSequence, OpenCountsAndNamesFrames) {
    kvtest::TempDir dir("seqopen");
    // Two runs over the same numbers 8 to 12: four-digit names hold n * 10 (80 to 120, still
    // within a byte) and plain names hold n, so the first pixel read shows which run and which end
    // was opened.
    for (int n = 8; n <= 12; ++n) {
        char name[32];
        snprintf(name, sizeof name, "img%04d.png", n);
        WriteFlat(dir.file(name), static_cast<uint8_t>(n * 10));
        WriteFlat(dir.file("img" + std::to_string(n) + ".png"), static_cast<uint8_t>(n));
    }
    struct Case {
        const char* first;
        const char* last;
        uint64_t frames;       // 0: refused
        uint64_t first_value;  // pixel value of frame 0
    };
    // With the names given last first, the run still starts at the lower number, e.g. img0010 ..
    // img0009 gives 2 frames whose first is img0009, so its pixel is 90.
    const Case cases[] = {
        {"img0008.png", "img0012.png", 5, 80}, {"img8.png", "img12.png", 5, 8},
        // Chosen the last first: the same run.
        {"img0012.png", "img0008.png", 5, 80}, {"img12.png", "img8.png", 5, 8}, {"img0010.png", "img0009.png", 2, 90},
        {"img08.png", "img123.png", 0, 0},      // widths differ with a leading zero
        {"img123.png", "img08.png", 0, 0},      // ... on the last name's side
        {"img0008.png", "img0012.jpg", 0, 0},   // other suffix
        {"img0008.png", "pic0012.png", 0, 0},   // other prefix
        {"img.png", "img.png", 0, 0},           // no number
        {"img0007.png", "img0012.png", 0, 0},   // the first file does not exist
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " .. " + c.last);
        codec_file* f = OpenSequence(dir, c.first, c.last);
        if (c.frames == 0) {
            EXPECT_EQ(f, nullptr);
            // Closing here also releases a file that was opened against the expectation, so one
            // failed case does not leak into the next.
            codec_file_close(f);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->mode, 3u);
        EXPECT_EQ(f->info.kind, 1u);
        EXPECT_EQ(f->format, 1u);
        EXPECT_EQ(f->info.frame_count, c.frames);
        uint8_t px[6] = {};
        // The third argument is the frame index, and px holds exactly one 3 x 2 grey frame.
        ASSERT_EQ(codec_file_read_frame(f, 0, 0, 0, px), 1);
        EXPECT_EQ(px[0], c.first_value);
        // An index equal to frame_count is one past the last frame and is refused.
        EXPECT_EQ(codec_file_read_frame(f, 0, c.frames, 0, px), 0) << "past the last frame";
        // The run's files by frame, the first file first.
        const std::string stem = c.first_value == 80 ? "img0008" : c.first_value == 8 ? "img8" : "img0009";
        ASSERT_NE(codec_sequence_file_name(f, 0), nullptr);
        EXPECT_EQ(std::wstring(codec_sequence_file_name(f, 0)), Wide(dir.file(stem + ".png")));
        EXPECT_NE(codec_sequence_file_name(f, c.frames - 1), nullptr) << "the last file";
        // Names, like frames, end at frame_count - 1.
        EXPECT_EQ(codec_sequence_file_name(f, c.frames), nullptr);
        EXPECT_EQ(codec_file_close(f), 1);
    }
}

TEST(CodecSequence, ReadsEveryFrameAndFailsOnlyTheBadOnes) {
    kvtest::TempDir dir("seqread");
    // PNG frames are decoded straight into the frame, other kinds through
    // a still's open: both roads hold every check.
    for (const std::string ext : {".png", ".bmp"}) {
        SCOPED_TRACE(ext);
        // Frames 98 and 99 match the first file's 3 x 2 grey layout and should read.
        WriteFlat(dir.file("s098" + ext), 98);
        WriteFlat(dir.file("s099" + ext), 99);
        // The first file sets the run's layout, so this 4-pixel-wide frame cannot be read as a
        // 3-wide frame.
        WriteFlat(dir.file("s100" + ext), 100, 4);  // another width
        // s101 is missing: a gap
        WriteFlat(dir.file("s102" + ext), 102);
        const std::string taller(3 * 3, '\x67'), colour(3 * 2 * 3, '\x68');
        ASSERT_EQ(FacadeWriteStill(dir.file("s103" + ext), 3, 3, 1, taller.data()), 1);  // another height
        ASSERT_EQ(FacadeWriteStill(dir.file("s104" + ext), 3, 2, 3, colour.data()), 1);  // colour in a grey run
        WriteFlat(dir.file("s105" + ext), 105);
        // The run spans 98 to 105, eight numbers, and the missing s101 still counts as a frame.
        codec_file* f = OpenSequence(dir, "s098" + ext, "s105" + ext);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->info.frame_count, 8u);
        // A value of -1 marks a frame whose read must fail: the wider s100, the missing s101, the
        // taller s103 and the colour s104.
        const int expected[8] = {98, 99, -1, -1, 102, -1, -1, 105};
        for (uint64_t i = 0; i < 8; ++i) {
            // Room for the largest frame of the run, so that a frame read
            // at its own size shows as a read, not as an overrun.
            uint8_t px[3 * 3 * 3] = {};
            int32_t ok = codec_file_read_frame(f, 0, i, 0, px);
            EXPECT_EQ(ok, expected[i] >= 0) << i;
            if (ok) {
                // px[5] is the last pixel of a 3 x 2 grey frame, so this checks the whole frame
                // was filled, not only its start.
                EXPECT_EQ(px[5], expected[i]) << i;
            }
        }
        EXPECT_EQ(codec_file_close(f), 1);
    }

    // A file of two pages among single pages is no frame of the run.
    const std::string px(3 * 2, '\x30');
    for (const char* name : {"t1.tif", "t3.tif"}) ASSERT_EQ(FacadeWriteStill(dir.file(name), 3, 2, 1, px.data()), 1);
    // A still of 2 frames, 1 byte per pixel, 3 x 2 pixels; the two writes below make t2.tif hold
    // two pages.
    codec_file_info info{kCodecKindStill, 1, 2, 1, 3, 2, 0};
    codec_file* pages = codec_file_create(Wide(dir.file("t2.tif")).c_str(), &info, nullptr);
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(codec_file_write_frame(pages, 0, 0, px.data()), 1);
    ASSERT_EQ(codec_file_write_frame(pages, 0, 0, px.data()), 1);
    ASSERT_EQ(codec_file_close(pages), 1);
    codec_file* f = OpenSequence(dir, "t1.tif", "t3.tif");
    ASSERT_NE(f, nullptr);
    for (uint64_t i = 0; i < 3; ++i) {
        uint8_t frame[2 * 6] = {};
        // Only the middle frame, t2, has two pages and fails; the single-page files on either side
        // still read.
        EXPECT_EQ(codec_file_read_frame(f, 0, i, 0, frame), i == 1 ? 0 : 1) << i;
    }
    EXPECT_EQ(codec_file_close(f), 1);

    // The run's first file sets its layout: two pages there, or a movie
    // even of one frame, and there is no run.
    info = {kCodecKindMovie, 1, 1, 1, 4, 2, 40000};
    codec_file* movie = codec_file_create(Wide(dir.file("m1.avi")).c_str(), &info, nullptr);
    ASSERT_NE(movie, nullptr);
    const std::string movie_px(4 * 2, '\x40');
    ASSERT_EQ(codec_file_write_frame(movie, 0, 0, movie_px.data()), 1);
    ASSERT_EQ(codec_file_close(movie), 1);
    // RunArgv returns the command's exit status, 0 when the copy succeeds.
    ASSERT_EQ(kvtest::RunArgv({"cp", dir.file("m1.avi"), dir.file("m2.avi")}), 0);
    for (const auto& [first, last] : {std::pair{"t2.tif", "t3.tif"}, std::pair{"m1.avi", "m2.avi"}}) {
        SCOPED_TRACE(first);
        codec_file* single = codec_file_open(Wide(dir.file(first)).c_str(), nullptr, nullptr);
        ASSERT_NE(single, nullptr) << "the file alone opens";
        codec_file_close(single);
        // Each first file opens alone, as checked just above, yet as the first of a run it is
        // refused with the reason key sequence.frames.
        EXPECT_EQ(OpenSequence(dir, first, last), nullptr);
        ASSERT_NE(codec_last_open_reason(), nullptr);
        EXPECT_STREQ(codec_last_open_reason()->key, "sequence.frames");
    }
}

// A frame whose file cannot be read says why, as the open of a still would.
TEST(CodecSequence, AFrameThatFailsNamesItsReason) {
    kvtest::TempDir dir("seqreason");
    WriteFlat(dir.file("r1.png"), 1);
    WriteFlat(dir.file("r2.png"), 2);
    std::string cut = kvtest::ReadFileBytes(dir.file("r2.png"));
    // Cutting 20 bytes off r2's end makes r3 a PNG cut short inside its picture data.
    cut.resize(cut.size() - 20);  // into the picture data
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("r3.png"), cut));
    codec_file* f = OpenSequence(dir, "r1.png", "r3.png");
    ASSERT_NE(f, nullptr);
    uint8_t px[6] = {};
    // Clearing first keeps a reason left by an earlier call from being taken for this read's.
    codec_refusal_clear();
    EXPECT_EQ(codec_file_read_frame(f, 0, 1, 0, px), 1);
    // A read that succeeds leaves no refusal behind.
    EXPECT_EQ(codec_refusal(), nullptr);
    EXPECT_EQ(codec_file_read_frame(f, 0, 2, 0, px), 0);
    ASSERT_NE(codec_refusal(), nullptr);
    EXPECT_STREQ(codec_refusal()->key, "png.cut");
    EXPECT_EQ(codec_file_close(f), 1);
}

TEST(CodecSequence, WideDigitFieldsAndOverflowAreRefused) {
    kvtest::TempDir dir("seqwide");
    const std::string nineteen = "0000000000000000001";
    WriteFlat(dir.file("w" + nineteen + ".png"), 1);
    codec_file* f = OpenSequence(dir, "w" + nineteen + ".png", "w" + nineteen + ".png");
    // A 19-digit field holding 1 is accepted; the same number padded to 20 digits is refused
    // below, both on open and on create.
    ASSERT_NE(f, nullptr) << "19 digits fit";
    EXPECT_EQ(codec_file_close(f), 1);
    WriteFlat(dir.file("w0" + nineteen + ".png"), 1);
    EXPECT_EQ(OpenSequence(dir, "w0" + nineteen + ".png", "w0" + nineteen + ".png"), nullptr);

    codec_file_info info{kCodecKindStill, 1, 3, 1, 3, 2, 0};
    EXPECT_EQ(codec_sequence_create(Wide(dir.file("w09999999999999999999.png")).c_str(), &info, nullptr), nullptr);
    // 9999999999999999999 + 2^64 - 1 files would pass the end of u64; the
    // most files that end at its last number are taken, one more is not.
    info.frame_count = UINT64_MAX;
    EXPECT_EQ(codec_sequence_create(Wide(dir.file("w9999999999999999999.png")).c_str(), &info, nullptr), nullptr);
    // UINT64_MAX - 9999999999999999999 + 1 = 8446744073709551617 frames end exactly at UINT64_MAX
    // (first + count - 1), so they are taken; one frame more would need UINT64_MAX + 1.
    info.frame_count = UINT64_MAX - 9999999999999999999ull + 1;
    codec_file* most = codec_sequence_create(Wide(dir.file("w9999999999999999999.png")).c_str(), &info, nullptr);
    EXPECT_NE(most, nullptr);
    EXPECT_EQ(codec_file_close(most), 1);
    info.frame_count += 1;
    EXPECT_EQ(codec_sequence_create(Wide(dir.file("w9999999999999999999.png")).c_str(), &info, nullptr), nullptr);
    // A run of zero files is refused even with a valid numbered name.
    info.frame_count = 0;
    EXPECT_EQ(codec_sequence_create(Wide(dir.file("w1.png")).c_str(), &info, nullptr), nullptr);
}

TEST(CodecSequence, CreateNamesFiles) {
    struct Case {
        const char* name;
        uint64_t count;
        std::vector<std::string> files;  // empty: refused
    };
    // A leading zero fixes the field's width while a plain number may grow: out98 reaches out100,
    // but out09 with 100 files needs 108, three digits, and is refused, while 91 files end at
    // out99. Only the last digit run is counted, so 50%-1 counts from 1, and numbers past 32 bits,
    // such as 4294967296, still count on.
    const Case cases[] = {
        {"out0098.png", 3, {"out0098.png", "out0099.png", "out0100.png"}},
        {"out98.png", 3, {"out98.png", "out99.png", "out100.png"}},
        {"out09.png", 100, {}},  // 108 needs three digits
        {"out09.png", 91, {"out09.png", "out99.png"}},
        {"out.png", 2, {}},
        {"out7.gif", 2, {}},
        {"50%-1.png", 2, {"50%-1.png", "50%-2.png"}},
        {"n4294967296.png", 2, {"n4294967296.png", "n4294967297.png"}},
        {"n09999999999.jpg", 2, {"n09999999999.jpg", "n10000000000.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so the file count below sees only this case's files.
        kvtest::TempDir dir("seqcreate");
        codec_file_info info{kCodecKindStill, 1, c.count, 1, 3, 2, 0};
        codec_file* f = codec_sequence_create(Wide(dir.file(c.name)).c_str(), &info, nullptr);
        if (c.files.empty()) {
            EXPECT_EQ(f, nullptr);
            codec_file_close(f);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->mode, 4u);
        for (uint64_t i = 0; i < c.count; ++i) {
            // Each frame gets its own value i.
            std::string px(6, static_cast<char>(i));
            EXPECT_EQ(codec_file_write_frame(f, 0, 0, px.data()), 1) << i;
        }
        uint8_t extra[6] = {};
        // After count frames a further write is refused rather than making another file.
        EXPECT_EQ(codec_file_write_frame(f, 0, 0, extra), 0) << "one file more than asked";
        EXPECT_EQ(codec_file_close(f), 1);
        for (const std::string& file : c.files) EXPECT_EQ(codec_file_exists(Wide(dir.file(file)).c_str()), 1) << file;
        std::string listing;
        kvtest::RunCommand("ls " + kvtest::ShellQuote(dir.path()) + " | wc -l", &listing);
        // The directory holds exactly count files, so the refused extra write left none behind.
        EXPECT_EQ(std::stoul(listing), c.count);
    }
}

TEST(CodecSequence, WrittenSequenceReadsBack) {
    kvtest::TempDir dir("seqround");
    const uint64_t w = 5, h = 4, count = 4;
    for (const char* ext : {".png", ".jpg"}) {
        SCOPED_TRACE(ext);
        codec_file_info info{kCodecKindStill, 1, count, 3, w, h, 0};
        // Only the option values shown here are used; the rest stay zero.
        codec_write_options options{100, 0, 0, 0, 0, 0};
        // f000 gives a padded three-digit field, so the four frames are f000 to f003, the range
        // opened below.
        codec_file* out = codec_sequence_create(Wide(dir.file(std::string("f000") + ext)).c_str(), &info, &options);
        ASSERT_NE(out, nullptr);
        for (uint64_t i = 0; i < count; ++i) {
            // Frames are flat colours 40, 90, 140 and 190, far enough apart that a frame read in
            // the wrong place shows.
            std::string px(w * h * 3, static_cast<char>(40 + i * 50));
            ASSERT_EQ(codec_file_write_frame(out, 0, 0, px.data()), 1);
        }
        ASSERT_EQ(codec_file_close(out), 1);
        codec_file* in = codec_sequence_open(Wide(dir.file(std::string("f000") + ext)).c_str(),
                                             Wide(dir.file(std::string("f003") + ext)).c_str());
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(in->info.frame_count, count);
        ASSERT_EQ(in->info.bytes_per_pixel, 3u);
        for (uint64_t i = 0; i < count; ++i) {
            std::string px(w * h * 3, '\0');
            ASSERT_EQ(codec_file_read_frame(in, 0, i, 0, px.data()), 1);
            // px[7] is the second pixel's green byte; the margin of 1 leaves room for JPEG's lossy
            // coding of a flat colour.
            EXPECT_NEAR(static_cast<uint8_t>(px[7]), 40 + i * 50, 1) << i;
        }
        EXPECT_EQ(codec_file_close(in), 1);
    }
}

// Frames of every PNG layout (those read straight into the frame and those
// converted) read as each file does alone; a frame cut short fails alone.
TEST(CodecSequence, PngLayoutsReadAsTheirStills) {
    kvtest::TempDir dir("seqpng");
    const std::string source = dir.file("source.png");
    // ImageMagick draws a swirled 37 x 23 gradient, so pixels differ across the picture and a
    // misplaced row or column changes the frame.
    ASSERT_EQ(kvtest::RunCommand("convert -size 37x23 gradient:red-blue -swirl 120 -depth 8 PNG24:" +
                                 kvtest::ShellQuote(source)),
              0);
    struct Layout {
        const char* name;
        const char* options;
        uint64_t bpp;
    };
    // bpp is the bytes per pixel the reader gives each layout: 16-bit RGB gives 6, and palette and
    // alpha files read as 3-byte RGB.
    const Layout layouts[] = {
        {"rgb", "PNG24:", 3},
        {"rgb_interlaced", "-interlace PNG PNG24:", 3},
        {"grey", "-colorspace Gray -define png:color-type=0 -define png:bit-depth=8 PNG:", 1},
        {"grey_interlaced", "-colorspace Gray -define png:color-type=0 -define png:bit-depth=8 -interlace PNG PNG:", 1},
        {"rgb16", "PNG48:", 6},
        {"palette", "-colors 40 PNG8:", 3},
        {"rgba", "-alpha set PNG32:", 3},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string base = std::string(layout.name) + "_";
        for (int n = 0; n < 3; ++n) {
            const std::string out = dir.file(base + std::to_string(n) + ".png");
            // Frame 1 is flipped and frame 2 flopped, so no frame equals its neighbour.
            const std::string flip = n == 1 ? " -flip" : n == 2 ? " -flop" : "";
            ASSERT_EQ(kvtest::RunCommand("convert " + kvtest::ShellQuote(source) + flip + " " + layout.options +
                                         kvtest::ShellQuote(out)),
                      0);
        }
        // The last frame is cut short.
        const std::string cut = dir.file(base + "2.png");
        std::string bytes;
        {
            std::ifstream in(cut, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // A file over 200 bytes still has something left after losing 120.
        ASSERT_GT(bytes.size(), 200u);
        std::ofstream(cut, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size() - 120);
        codec_file* in = OpenSequence(dir, base + "0.png", base + "2.png");
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(in->info.bytes_per_pixel, layout.bpp);
        for (int n = 0; n < 2; ++n) {
            codec_file_info info{};
            const std::string still = FacadeReadStill(dir.file(base + std::to_string(n) + ".png"), &info);
            ASSERT_EQ(still.size(), 37u * 23u * layout.bpp) << n;
            // Filling with 0x55 makes any byte the read leaves unwritten show as a difference from
            // the still.
            std::string frame(still.size(), '\x55');
            ASSERT_EQ(codec_file_read_frame(in, 0, n, 0, frame.data()), 1) << n;
            EXPECT_EQ(frame, still) << n;
        }
        std::string frame(37u * 23u * layout.bpp, '\0');
        // Only the cut frame fails; frames 0 and 1 of the same open run read in full above.
        EXPECT_EQ(codec_file_read_frame(in, 0, 2, 0, frame.data()), 0);
        EXPECT_EQ(codec_file_close(in), 1);
    }
}

}  // namespace
