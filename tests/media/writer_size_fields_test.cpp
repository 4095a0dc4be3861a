// Every size and offset field our AVI and MP4 writers write, checked by an
// independent walker against each format's own rule (a RIFF chunk's size
// counts its data; an "idx1" or "ix00" entry's size is the chunk's data
// alone; a box takes a 32-bit size unless it passes 4 GiB), over a table of
// files that reach every field: grey with its palette, RGB of odd width,
// compressed chunks of odd size, OpenDML segments, H.264 of both depths.
// Also: files in the older forms (entry sizes counting the chunk header,
// 64-bit box sizes) still read as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Pattern;
using kvmedia::Wide;

namespace {

struct Case {
    const char* name;
    uint32_t width, height, bits;
    uint32_t codec;       // AVI frame codec; UINT32_MAX for MP4
    uint32_t riff_limit;  // AVI: 0, or small to reach OpenDML
    uint32_t frames;
};

constexpr uint32_t kMp4 = UINT32_MAX;
const Case kCases[] = {
    {"grey_raw.avi", 63, 5, 8, kAviRaw, 0, 4},
    {"rgb_raw.avi", 63, 5, 24, kAviRaw, 0, 4},
    {"grey_mjpg.avi", 33, 17, 8, kAviMjpg, 0, 6},
    {"rgb_png.avi", 33, 17, 24, kAviPng, 0, 6},
    {"grey_odml.avi", 64, 48, 8, kAviRaw, 20000, 9},
    {"rgb_mjpg_odml.avi", 64, 48, 24, kAviMjpg, 16000, 16},
    {"grey.mp4", 64, 48, 8, kMp4, 0, 5},
    {"rgb.mp4", 64, 48, 24, kMp4, 0, 5},
};

// Frames with grain, so that compressed chunks vary in size (odd ones too).
std::string Frames(const Case& c) {
    const size_t bytes = size_t(c.width) * c.height * (c.bits / 8);
    std::string all;
    for (uint32_t f = 0; f < c.frames; ++f) {
        std::string p = Pattern(bytes, f + 1);
        for (size_t i = 0; i < bytes; ++i)
            p[i] = static_cast<char>((i % c.width) * 3 + f * 11 + (static_cast<uint8_t>(p[i]) & 31));
        all += p;
    }
    return all;
}

bool Write(const Case& c, const std::string& path, const std::string& pixels) {
    const size_t bytes = size_t(c.width) * c.height * (c.bits / 8);
    if (c.codec == kMp4) {
        codec_file_info info{kCodecKindMovie, 1, c.frames, c.bits / 8, c.width, c.height, 33367};
        codec_write_options options{};
        options.mp4_bitrate = 2000000;
        options.mp4_key_interval = 2;
        codec_file* f = codec_file_create(Wide(path).c_str(), &info, &options);
        if (!f) return false;
        bool ok = true;
        for (uint32_t k = 0; k < c.frames; ++k) ok = ok && codec_file_write_frame(f, 0, 0, pixels.data() + k * bytes);
        return codec_file_close(f) == 1 && ok;
    }
    AviWriterOptions options{0, c.codec, 0, 80, c.riff_limit};
    AviStream* s = codec_avi_create(path.c_str(), c.width, c.height, c.bits, 33367, &options);
    if (!s) return false;
    bool ok = true;
    for (uint32_t k = 0; k < c.frames; ++k) ok = ok && codec_avi_write_one(s, pixels.data() + k * bytes) == 1;
    return codec_avi_close(s) == 1 && ok;
}

std::string ReadAll(const std::string& path, codec_file_info* info) {
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    if (!f) return "";
    *info = f->info;
    const size_t bytes = f->info.width * f->info.height * f->info.bytes_per_pixel;
    std::string all, frame(bytes, '\0');
    for (uint64_t k = 0; k < f->info.frame_count; ++k) {
        if (codec_file_read_frame(f, 0, k, 0, frame.data()) != 1) break;
        all += frame;
    }
    codec_file_close(f);
    return all;
}

uint32_t Le32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
void PutLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t Be32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

class WriterSizeFields : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir("sizefields");
        for (const Case& c : kCases) {
            pixels_[c.name] = Frames(c);
            written_[c.name] = Write(c, dir_->file(c.name), pixels_[c.name]);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static kvtest::TempDir* dir_;
    static std::map<std::string, std::string> pixels_;
    static std::map<std::string, bool> written_;
};
kvtest::TempDir* WriterSizeFields::dir_ = nullptr;
std::map<std::string, std::string> WriterSizeFields::pixels_;
std::map<std::string, bool> WriterSizeFields::written_;

TEST_F(WriterSizeFields, EverySizeAndOffsetFollowsTheFormatsRule) {
    KV_NEED_TOOLS("python3");
    std::vector<std::string> args;
    for (const Case& c : kCases) {
        ASSERT_TRUE(written_[c.name]) << c.name;
        args.push_back(dir_->file(c.name));
    }
    const std::string script = kvtest::ReadFileBytes(std::string(KV_SOURCE_DIR) + "/tests/media/support/size_fields.py");
    std::string out;
    ASSERT_EQ(kvtest::RunPython(script, args, &out), 0) << out;
    std::map<std::string, std::set<std::string>> fields;  // file -> fields checked
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        ASSERT_NE(b, std::string::npos) << line;
        fields[line.substr(0, a)].insert(line.substr(a + 1, b - a - 1));
        EXPECT_EQ(line.substr(b + 1), "ok") << line;
    }
    // The table reaches every field kind: the indexes of both AVI forms,
    // pad bytes, the OpenDML headers, the boxes of the H.264 track.
    const std::map<std::string, std::vector<std::string>> reached = {
        {"grey_raw.avi", {"idx1 entry size (the data alone)", "strf size (header and palette)", "raw frame chunk size"}},
        {"rgb_raw.avi", {"idx1 entry offset", "biSizeImage", "JUNK size (to the movi list)"}},
        {"grey_mjpg.avi", {"chunk pad byte", "idx1 entry size (the data alone)"}},
        {"grey_odml.avi",
         {"ix00 entry size (the data alone)", "ix00 qwBaseOffset (its RIFF chunk)", "indx entry size (the whole ix00)",
          "indx entry duration (its frames)", "dmlh dwTotalFrames (all frames)", "avih dwTotalFrames (first RIFF)",
          "idx1 entry size (the data alone)"}},
        {"rgb_mjpg_odml.avi", {"chunk pad byte", "ix00 entry offset (to the data)", "indx size"}},
        {"rgb.mp4",
         {"box size form (32-bit unless past 4 GiB)", "stco chunk offset (the media data)", "avcC size (its parameter sets)",
          "colr size (nclx)", "sample size (its NAL units with their lengths)", "mvhd duration (in its timescale)"}},
    };
    for (const auto& [file, kinds] : reached)
        for (const std::string& kind : kinds) EXPECT_TRUE(fields[file].count(kind)) << file << ": " << kind;
}

// Files whose index entries count the 8-byte chunk header, as this writer
// once wrote them, read exactly as files that count the data alone.
TEST_F(WriterSizeFields, AviIndexesCountingTheChunkHeaderStillRead) {
    for (const char* name : {"grey_raw.avi", "grey_mjpg.avi", "rgb_png.avi", "grey_odml.avi"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(written_[name]);
        std::string bytes = kvtest::ReadFileBytes(dir_->file(name));
        const size_t idx1 = bytes.find("idx1");
        ASSERT_NE(idx1, std::string::npos);
        const uint32_t n = Le32(bytes, idx1 + 4) / 16;
        ASSERT_GT(n, 0u);
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = idx1 + 8 + 16 * i + 12;
            PutLe32(bytes, at, Le32(bytes, at) + 8);
        }
        const std::string old_form = dir_->file(std::string("old_") + name);
        ASSERT_TRUE(kvtest::WriteFileBytes(old_form, bytes));
        codec_file_info now{}, before{};
        const std::string frames = ReadAll(dir_->file(name), &now);
        EXPECT_FALSE(frames.empty());
        EXPECT_TRUE(ReadAll(old_form, &before) == frames);
        EXPECT_EQ(before.frame_count, now.frame_count);
    }
}

// Media data past 4 GiB: the "free" box kept before the 32-bit header
// becomes the 64-bit header, the media stay where they are. Made sparse from
// a small file; our reader and ffprobe read it, and both header forms give
// the same frames.
TEST_F(WriterSizeFields, MediaPastFourGigabytesTakeTheReservedLargeSize) {
    uint8_t head[16];
    mp4_mdat_header(0xFFFFFFFFull, head);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 16), std::string("\0\0\0\x08" "free\xff\xff\xff\xff" "mdat", 16));
    mp4_mdat_header(0x100000000ull, head);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 16),
              std::string("\0\0\0\x01" "mdat\0\0\0\x01\0\0\0\x08", 16));

    ASSERT_TRUE(written_["rgb.mp4"]);
    const std::string bytes = kvtest::ReadFileBytes(dir_->file("rgb.mp4"));
    ASSERT_EQ(bytes.substr(36, 4), "free");
    ASSERT_EQ(bytes.substr(44, 4), "mdat");
    const uint64_t moov_at = 40 + Be32(bytes, 40);
    ASSERT_EQ(bytes.substr(moov_at + 4, 4), "moov");
    // The movie box moved 5 GiB on; the media data between hold zeros.
    const uint64_t big_moov_at = 5ull << 30;
    std::string front = bytes.substr(0, moov_at);
    mp4_mdat_header(big_moov_at - 40, head);
    front.replace(32, 16, std::string(reinterpret_cast<char*>(head), 16));
    EXPECT_EQ(Be32(front, 32), 1u);
    const std::string path = dir_->file("big.mp4");
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const std::string moov = bytes.substr(moov_at);
    EXPECT_EQ(pwrite(fd, front.data(), front.size(), 0), static_cast<ssize_t>(front.size()));
    EXPECT_EQ(pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(big_moov_at)), static_cast<ssize_t>(moov.size()));
    close(fd);
    codec_file_info small{}, large{};
    const std::string frames = ReadAll(dir_->file("rgb.mp4"), &small);
    EXPECT_FALSE(frames.empty());
    EXPECT_TRUE(ReadAll(path, &large) == frames);
    EXPECT_EQ(large.frame_count, 5u);
    KV_NEED_TOOLS("ffprobe");
    std::string out;
    kvtest::RunCommand("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets "
                       "-of csv=p=0 " + kvtest::ShellQuote(path),
                       &out);
    EXPECT_EQ(out, "5\n");
    unlink(path.c_str());
}

}  // namespace
