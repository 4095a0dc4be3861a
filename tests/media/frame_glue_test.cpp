// Image frames into and out of media files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>

#include "image/imgbuff.h"
#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/frame_glue.h"
#include "media/image_module.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

TEST(FrameGlue, PixelFormatTable) {
    const int32_t expected[13] = {0, 1, 2, 4, 3, 0, 5, 0, 0, 0, 0, 0, 6};
    for (int bpp = 0; bpp <= 12; ++bpp) {
        EXPECT_EQ(g_FramePixelFormat[bpp], expected[bpp]) << bpp;
        if (expected[bpp]) {
            // Each nonzero entry must map back through ImgFormatBytes to its own index, so the
            // table and the format sizes agree; the zero entries are bytes-per-pixel values with
            // no image format.
            EXPECT_EQ(ImgFormatBytes(expected[bpp]), bpp);
        }
    }
}

TEST(FrameGlue, GetFrameInfo) {
    CImgBuff image;
    codec_file_info info;
    // Filling with 0xab first shows that GetFrameInfo on an image with no buffer writes zero into
    // every field rather than leaving the old bytes.
    memset(&info, 0xab, sizeof info);
    EXPECT_EQ(image.GetFrameInfo(&info), 0);
    const codec_file_info zero{};
    EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
    ASSERT_EQ(image.buffer->Create(640, 480, kImgRgb16), 1);
    EXPECT_EQ(image.GetFrameInfo(&info), 1);
    // A 640 by 480 RGB16 image describes itself as kind 1 with one frame, 6 bytes per pixel and
    // its own width and height.
    const codec_file_info rgb16{1, 1, 1, 6, 640, 480, 0};
    EXPECT_EQ(memcmp(&info, &rgb16, sizeof info), 0);
}

// A handle that only describes frames: the glue must refuse it before
// touching any codec or allocating.
codec_file Described(uint64_t kind, uint64_t bpp, uint64_t width, uint64_t height) {
    // The remaining fields start zeroed by value-initialisation, so only info, format and mode
    // carry meaning for the glue.
    codec_file f{};
    f.info = {kind, 1, 1, bpp, width, height, 0};
    f.format = kCodecPng;
    f.mode = kCodecModeRead;
    return f;
}

TEST(FrameGlue, ReadFrameRefusesBeforeAllocating) {
    struct Case {
        const char* why;
        codec_file file;
    };
    // Each case is rejected by the file's description alone: bytes per pixel that map to format 0
    // (5 and 0) or fall past the 13-entry table (24), a kind other than 1, or a size that does not
    // fit a positive i32. The height (1<<32)+2 cast to int32 gives 2, so a check done after the
    // cast would pass.
    const Case cases[] = {
        {"5 bytes per pixel", Described(1, 5, 8, 8)},
        {"24 bytes per pixel", Described(1, 24, 8, 8)},
        {"no bytes per pixel", Described(1, 0, 8, 8)},
        {"kind 0", Described(0, 1, 8, 8)},
        {"kind 3", Described(3, 1, 8, 8)},
        {"width beyond i32", Described(1, 1, 1ull << 32, 1)},
        {"height truncating to a small i32", Described(1, 3, 4, (1ull << 32) + 2)},
        {"zero width", Described(1, 1, 0, 8)},
    };
    for (const Case& c : cases) {
        CImgBuff image;
        ASSERT_EQ(image.buffer->Create(2, 2, kImgGray8), 1);
        codec_file f = c.file;
        EXPECT_EQ(image.ReadFrame(&f, 0), 0) << c.why;
        // Width 2 is the size made before the call, so a refused read neither reallocated nor
        // resized the image.
        EXPECT_EQ(image.buffer->width, 2) << c.why << ": the image must stay as it was";
    }
    CImgBuff image;
    // A null file is refused even when the image has no buffer yet.
    EXPECT_EQ(image.ReadFrame(nullptr, 0), 0);
}

TEST(FrameGlue, WriteFrameNeedsTheFileFormat) {
    struct Case {
        const char* why;
        int32_t format;
        codec_file file;
    };
    // The image is always 4 by 4. Each case differs from the file either in the pixel format the
    // file's bytes per pixel stand for, in width, or in kind.
    const Case cases[] = {
        {"grey16 image into a 3-byte file", kImgGray16, Described(1, 3, 4, 4)},
        {"CMYK image into a grey32 file", kImgCmyk8, Described(1, 4, 4, 4)},
        {"HSV image into an RGB16 file", kImgHsv16, Described(1, 6, 4, 4)},
        {"other width", kImgGray8, Described(1, 1, 5, 4)},
        {"movie kind 0", kImgGray8, Described(0, 1, 4, 4)},
    };
    for (const Case& c : cases) {
        CImgBuff image;
        ASSERT_EQ(image.buffer->Create(4, 4, c.format), 1);
        codec_file f = c.file;
        // Described builds read handles, so the mode is switched here so that WriteFrame refuses
        // for the listed reason and not for the mode.
        f.mode = kCodecModeWrite;
        EXPECT_EQ(image.WriteFrame(&f), 0) << c.why;
    }
    CImgBuff empty;
    // Writing an empty image to a null file returns 0.
    EXPECT_EQ(empty.WriteFrame(nullptr), 0);
}

TEST(FrameGlue, ImagesRoundTripThroughFiles) {
    kvtest::TempDir dir("glue");
    for (int32_t format : {kImgGray8, kImgGray16, kImgRgb8, kImgRgb16}) {
        SCOPED_TRACE(format);
        CImgBuff image;
        ASSERT_EQ(image.buffer->Create(13, 7, format), 1);
        // The pattern is seeded with the format value, so each format writes different bytes; the
        // size is 13 * 7 pixels times that format's bytes per pixel.
        std::string pattern = kvmedia::Pattern(13 * 7 * ImgFormatBytes(format), static_cast<uint32_t>(format));
        memcpy(image.buffer->pixels, pattern.data(), pattern.size());
        codec_file_info info;
        // The file is created from the image's own description, so its bytes per pixel and size
        // match what WriteFrame requires.
        ASSERT_EQ(image.GetFrameInfo(&info), 1);
        std::wstring path = Wide(dir.file("f" + std::to_string(format) + ".png"));
        codec_file* out = codec_file_create(path.c_str(), &info, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(image.WriteFrame(out), 1);
        EXPECT_EQ(codec_file_close(out), 1);

        codec_file* in = codec_file_open(path.c_str(), nullptr, nullptr);
        ASSERT_NE(in, nullptr);
        CImgBuff back;
        EXPECT_EQ(back.ReadFrame(in, 0), 1);
        CImgBuff past;
        // Frame index 1 is past the only frame of a still, so this read must fail while the file
        // stays open for the close below.
        EXPECT_EQ(past.ReadFrame(in, 1), 0) << "a still has one frame";
        EXPECT_EQ(codec_file_close(in), 1);
        EXPECT_EQ(back.buffer->format, format);
        EXPECT_EQ(back.buffer->width, 13);
        EXPECT_EQ(back.buffer->height, 7);
        // The round trip holds only if format, size and every pixel byte survive the PNG file.
        EXPECT_EQ(memcmp(back.buffer->pixels, pattern.data(), pattern.size()), 0);
    }
}

// A movie of `frames` frames written through the facade (AVI frame codec
// or MP4 by the extension); frame k is the pattern of seed k.
void WriteMovie(const std::string& path, uint64_t width, uint64_t height, uint64_t bpp, uint64_t frames,
                uint32_t avi_codec) {
    // The frame count goes into the third field, and bpp, width and height follow in the same
    // order Described uses.
    const codec_file_info info{kCodecKindMovie, 1, frames, bpp, width, height, 40000};
    const codec_write_options options{90, avi_codec, 0, 0, 2000000, 1};
    codec_file* f = codec_file_create(Wide(path).c_str(), &info, &options);
    ASSERT_NE(f, nullptr) << path;
    // Each frame's byte count is width * height * bpp, and its seed is k, so every frame differs
    // from the others.
    for (uint64_t k = 0; k < frames; ++k) {
        const std::string pixels = kvmedia::Pattern(width * height * bpp, static_cast<uint32_t>(k));
        ASSERT_EQ(codec_file_write_frame(f, 0, 0, pixels.data()), 1) << path;
    }
    ASSERT_EQ(codec_file_close(f), 1) << path;
}

// An explicit-VR little-endian DICOM file of 8-bit grey frames.
std::string DicomFile(uint16_t rows, uint16_t columns, const std::string& pixels) {
    // A DICOM Part 10 file starts with a 128-byte preamble followed by the "DICM" magic.
    std::string d(128, '\0');
    d += "DICM";
    auto element = [&](uint16_t g, uint16_t e, const char* vr, const std::string& value) {
        // Each element header is the group and element numbers, each little-endian, followed by
        // the two-letter VR.
        const char head[] = {char(g), char(g >> 8), char(e), char(e >> 8), vr[0], vr[1]};
        d.append(head, 6);
        const uint32_t n = static_cast<uint32_t>(value.size());
        // Explicit-VR elements whose VR starts with 'O' (here OB) take two reserved zero bytes and
        // a 32-bit length; the others take a 16-bit length.
        if (vr[0] == 'O') {
            const char length[] = {0, 0, char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
            d.append(length, 6);
        } else {
            const char length[] = {char(n), char(n >> 8)};
            d.append(length, 2);
        }
        d += value;
    };
    auto us = [&](uint16_t e, uint16_t v) { element(0x28, e, "US", std::string{char(v), char(v >> 8)}); };
    // The transfer syntax UID is 19 characters, padded with a '\0' to an even 20, as DICOM values
    // must be.
    element(2, 0x10, "UI", std::string("1.2.840.10008.1.2.1", 19) + '\0');
    // Group 0x28 elements: samples per pixel 1, rows, columns, and 8 bits allocated and stored,
    // which gives one byte per grey pixel.
    us(2, 1);
    us(0x10, rows);
    us(0x11, columns);
    us(0x100, 8);
    us(0x101, 8);
    element(0x7FE0, 0x10, "OB", pixels);
    return d;
}

// Every reader's failed frame read leaves the image as any failed read
// does: at the frame's size and format, every byte zero. Neither the frame
// that was in it before, nor what a reader wrote before it failed, nor the
// bytes of an uncleared block are left. One row per reader of the facade
// (and the image-module host), with the ways a read fails after a good
// open: a frame past the end, data cut short (after the open too: a disk
// or a copy that went away), a damaged frame.
TEST(FrameGlue, FailedReadsLeaveTheFrameSizedImageZeroedForEveryReader) {
    namespace fs = std::filesystem;
    kvtest::TempDir dir("glue_fail");
    fs::create_directory(dir.file("plugin"));
    // The module is copied into a private plugin directory so that LoadImageModules finds only it,
    // and the temporary directory removes it afterwards.
    fs::copy_file(std::string(KV_BINARY_DIR) + "/bin/plugin/ozt.wim", dir.file("plugin/ozt.wim"));
    ASSERT_EQ(LoadImageModules(Wide(dir.file("plugin")).c_str()), 1);

    const uint64_t w = 32, h = 24;
    auto still = [&](const std::string& name, uint64_t bpp) {
        const std::string path = dir.file(name);
        const std::string pixels = kvmedia::Pattern(w * h * bpp, 3);
        EXPECT_EQ(kvmedia::FacadeWriteStill(path, w, h, bpp, pixels.data()), 1) << name;
        return path;
    };
    // cut returns a deferred action that truncates the file to the fraction keep of its size; for
    // example 0.6 of a 1000-byte file leaves 600 bytes.
    auto cut = [](const std::string& path, double keep) {
        return [path, keep] {
            const auto size = fs::file_size(path);
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(static_cast<double>(size) * keep)), 0);
        };
    };
    // Three numbered stills of identical size and pattern form the sequence that one row opens
    // from seq_01 to seq_03.
    still("seq_01.png", 3);
    still("seq_02.png", 3);
    still("seq_03.png", 3);
    WriteMovie(dir.file("raw.avi"), w, h, 3, 4, kAviRaw);
    WriteMovie(dir.file("mjpg.avi"), w, h, 3, 4, kAviMjpg);
    // Larger than a stream buffer, so that a read after the cut reaches the disk.
    WriteMovie(dir.file("clip.mp4"), 160, 120, 3, 4, 0);
    // The pixel data holds 2 * w * h bytes, two frames' worth, so frame index 2 is past the end.
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("grey.dcm"), DicomFile(h, w, kvmedia::Pattern(2 * w * h, 5))));
    {
        ImageModuleStream* out = CreateModuleStream(Wide(dir.file("clip.ozt")).c_str(), kModuleStreamMovie, w, h, 24, 4, 40);
        ASSERT_NE(out, nullptr);
        for (int k = 0; k < 4; ++k) {
            CImgBuff frame;
            ASSERT_TRUE(frame.buffer->Create(static_cast<int32_t>(w), static_cast<int32_t>(h), kImgRgb8));
            // Frame k is filled with the single byte value 40 * k + 1, giving 1, 41, 81 and 121
            // for the four frames.
            std::memset(frame.buffer->pixels, 40 * k + 1, w * h * 3);
            ASSERT_EQ(WriteModuleFrame(out, &frame), 1);
        }
        ASSERT_EQ(CloseModuleStream(out), 1);
    }
    // The third MJPEG frame's data damaged: its start-of-image marker gone.
    {
        std::string avi = kvtest::ReadFileBytes(dir.file("mjpg.avi"));
        size_t at = 0;
        // The search starts one byte past the previous match, so at ends on the third "00dc" chunk
        // id.
        for (int k = 0; k < 3; ++k) at = avi.find("00dc", at + 1);
        ASSERT_NE(at, std::string::npos);
        // The chunk id and its 4-byte size take 8 bytes, so the frame's first two data bytes, its
        // start-of-image marker, are zeroed.
        avi[at + 8] = 0;
        avi[at + 9] = 0;
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("mjpg_damaged.avi"), avi));
    }

    // A JPEG whose header is whole and whose picture data stops halfway:
    // it opens, and its read fails.
    const std::string cut_jpeg = dir.file("cut.jpg");
    {
        const std::string jpeg = kvtest::ReadFileBytes(still("whole.jpg", 3));
        // 0xFF 0xDA is the JPEG start-of-scan marker. Everything before it, plus half of what
        // follows, is kept, so the header parses and the picture data runs out.
        const size_t scan = jpeg.find("\xff\xda");
        ASSERT_NE(scan, std::string::npos);
        ASSERT_TRUE(kvtest::WriteFileBytes(cut_jpeg, jpeg.substr(0, scan + (jpeg.size() - scan) / 2)));
    }

    struct Row {
        const char* name;
        std::string path;
        uint64_t frame;                // whose read fails
        std::function<void()> damage;  // after the open
        bool module = false;
        std::string last = {};         // of a numbered sequence
    };
    const Row rows[] = {
        {"PNG, a frame past the end", still("a.png", 3), 1, {}},
        {"PNG grey 16, a frame past the end", still("b.png", 2), 1, {}},
        {"JPEG, a frame past the end", still("a.jpg", 3), 1, {}},
        {"JPEG, the data cut short after the header", cut_jpeg, 0, {}},
        {"TIFF, a frame past the end", still("a.tif", 6), 1, {}},
        {"BMP, a frame past the end", still("a.bmp", 1), 1, {}},
        {"DICOM, a frame past the end", dir.file("grey.dcm"), 2, {}},
        {"AVI raw, a frame past the end", dir.file("raw.avi"), 4, {}},
        {"AVI raw, cut after the open", dir.file("raw.avi"), 3, cut(dir.file("raw.avi"), 0.6)},
        {"AVI MJPEG, a damaged frame", dir.file("mjpg_damaged.avi"), 2, {}},
        {"MP4, a frame past the end", dir.file("clip.mp4"), 4, {}},
        {"MP4, cut after the open", dir.file("clip.mp4"), 1, cut(dir.file("clip.mp4"), 0.1)},
        {"numbered PNG files, one damaged", dir.file("seq_01.png"), 1,
         [&] { ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("seq_02.png"), "\x89PNG\r\n\x1a\n damaged")); },
         false, dir.file("seq_03.png")},
        {"image module, a frame past the end", dir.file("clip.ozt"), 4, {}, true},
        {"image module, cut after the open", dir.file("clip.ozt"), 3, cut(dir.file("clip.ozt"), 0.7), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int32_t width, height, format;
        codec_file* f = nullptr;
        ImageModuleStream* stream = nullptr;
        if (r.module) {
            // The stream is zero-filled by calloc and only its module is set before
            // OpenModuleStream fills in the rest.
            stream = static_cast<ImageModuleStream*>(calloc(1, sizeof(ImageModuleStream)));
            stream->module = FindImageModule(L"ozt");
            ASSERT_EQ(OpenModuleStream(stream, Wide(r.path).c_str()), 1);
            width = static_cast<int32_t>(stream->width);
            height = static_cast<int32_t>(stream->height);
            format = ImageModuleFormatOfBits(stream->bits);
        } else {
            f = r.last.empty() ? codec_file_open(Wide(r.path).c_str(), nullptr, nullptr)
                               : codec_sequence_open(Wide(r.path).c_str(), Wide(r.last).c_str());
            ASSERT_NE(f, nullptr);
            width = static_cast<int32_t>(f->info.width);
            height = static_cast<int32_t>(f->info.height);
            // A codec file's format comes from the same table the glue uses, so the checks below
            // expect the format the reader should produce.
            format = g_FramePixelFormat[f->info.bytes_per_pixel];
        }
        // Damage comes after the open, so the open saw a whole file and only the frame read meets
        // the cut or overwritten data.
        if (r.damage) r.damage();
        auto read = [&](CImgBuff* image) {
            return r.module ? ReadModuleFrame(stream, image, r.frame) : image->ReadFrame(f, r.frame);
        };
        // Into an image of the frame's size holding another frame, and into
        // a new one.
        CImgBuff before;
        ASSERT_EQ(before.buffer->Create(width, height, format), 1);
        // The product is computed in 64 bits so that width * height * bytes per pixel cannot
        // overflow int.
        const uint64_t bytes = static_cast<uint64_t>(width) * height * ImgFormatBytes(format);
        // 0xAB marks the bytes of the other frame. Any of them left after the failed read breaks
        // the all-zero check.
        std::memset(before.buffer->pixels, 0xAB, bytes);
        CImgBuff fresh;
        // The same failing frame is read twice: once into an image already at the frame's size,
        // and once into one that has no buffer.
        for (CImgBuff* image : {&before, &fresh}) {
            EXPECT_EQ(read(image), 0);
            const C_ImgBuff* b = image->buffer;
            ASSERT_NE(b->pixels, nullptr);
            EXPECT_EQ(b->width, width);
            EXPECT_EQ(b->height, height);
            EXPECT_EQ(b->format, format);
            EXPECT_TRUE(std::all_of(b->pixels, b->pixels + bytes, [](uint8_t v) { return v == 0; }))
                << (image == &before ? "after another frame" : "new image");
        }
        // A stream that fails to close is released through DiscardModuleStream instead.
        if (stream && !CloseModuleStream(stream)) DiscardModuleStream(stream);
        codec_file_close(f);
    }
    // The modules are unloaded only after every stream opened from them has been closed or
    // discarded.
    UnloadImageModules();
}

}  // namespace
