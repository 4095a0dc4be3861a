// Where a JPEG picture's coded data may end: OpenCV's pictures (frames of
// its MJPEG writer, stills of cv2.imencode) cut at every byte of their last
// row of blocks and a few before, with and without an end marker after the
// cut, OpenCV's own short scans, and a picture for each of libjpeg's
// warnings about damaged data (support/jpeg_cases.py makes them all and
// tells which cuts stop as OpenCV's writer stops its scans). Stills and
// MJPEG frames take one rule: they read exactly as OpenCV decodes them only
// when whole or stopped as that writer stops them, and fail otherwise; a
// still names the reason ("jpeg.cut" for data that ends with the file,
// "jpeg.corrupt_data" with libjpeg's own message for the rest).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/support/avi_support.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// The width of every picture jpeg_cases.py makes.
constexpr int kWidth = 48;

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
        for (const char* tool : {"djpeg", "cjpeg"})
            if (!kvtest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
        ASSERT_FALSE(cases_->empty());
    }
    static std::string File(const std::string& name) { return dir_->file(name); }
    static std::string Bytes(const std::string& name) { return kvtest::ReadFileBytes(File(name)); }

    // A read picture as the case expects it: OpenCV's decode of the same
    // bytes and, for a cut that reads, the whole picture's pixels outside
    // its last MCU (and the pixel row and column before it, which the
    // smoothed colour upsampling draws from it).
    static void ExpectPixels(const Case& c, const std::string& got) {
        EXPECT_TRUE(got == Bytes(c.name + ".rgb")) << c.name << ": not OpenCV's decode";
        if (c.kind != "cut_eoi") return;
        const std::string whole = Bytes(c.picture + ".whole.rgb");
        ASSERT_EQ(got.size(), whole.size());
        const int width = kWidth, height = static_cast<int>(whole.size() / (kWidth * c.channels));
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

TEST_F(JpegScanEnd, StillsReadWholeOrAsOpenCvsWriterStopsItsScansAndElseFailWithTheirReason) {
    std::map<std::string, int> read_cuts;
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
        EXPECT_EQ(verdict, c.verdict);
        if (c.verdict == "fail") {
            EXPECT_EQ(key, c.reason);
            if (c.message != "-") {
                EXPECT_EQ(detail, "libjpeg: " + c.message);
            }
        } else if (verdict == "read") {
            ExpectPixels(c, pixels);
            if (c.kind == "cut_eoi") ++read_cuts[c.picture];
        }
    }
    for (const auto& [picture, count] : read_cuts) std::printf("%s: %d closed cuts read\n", picture.c_str(), count);
}

// The same bytes as frames of OpenCV's own MJPEG movies: each case one
// frame, after a whole first frame. The frames that fail leave the movie
// readable and the frames after them read.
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
        for (const Case& c : *cases_) {
            if (c.channels != channels) continue;
            chunks.push_back({"00dc", Bytes(c.name)});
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
            EXPECT_EQ(read ? "read" : "fail", c.verdict);
            if (read && c.verdict == "read") ExpectPixels(c, pixels);
        }
        codec_file_close(f);
    }
}

// Every decoder of JPEG data takes the rule above: only the shared road
// gives libjpeg its data and reads its header, so a new reader of JPEG
// data cannot skip the rule (a new place that does fails here).
TEST(JpegDecodeRoad, OnlyTheSharedRoadFeedsLibjpeg) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "src";
    std::vector<std::string> feeders;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        const std::string s = kvtest::ReadFileBytes(entry.path().string());
        for (const char* call : {"jpeg_read_header", "jpeg_mem_src", "jpeg_stdio_src", "jpeg_read_scanlines",
                                 "jpeg_read_raw_data", "jpeg_read_coefficients"})
            if (s.find(call) != std::string::npos) {
                feeders.push_back(std::filesystem::relative(entry.path(), root).string());
                break;
            }
    }
    EXPECT_EQ(feeders, std::vector<std::string>{"media/jpeg_recovery.cpp"});
}

}  // namespace
