// Crafted MP4 files: sizes, counts and offsets that pass their boxes or the
// file are refused, valid layouts that are easy to mishandle are read.
// Edits start from a small libx264 movie whose media data precedes "moov".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/i420.h"
#include "media/mp4.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;
using kvmp4::Be16;
using kvmp4::Be32;
using kvmp4::Box;
using kvmp4::GetBe32;
using kvmp4::Mp4File;
using kvmp4::PutBe32;

namespace {

// 64 x 48 matches the testsrc2 size. 12 frames is 30 frames per second for 0.4 seconds.
constexpr uint64_t kW = 64, kH = 48, kFrames = 12;

// The movie is built once. Its bytes, its frames decoded to RGB by the facade, and its I420 planes
// are kept as references. Each test parses a fresh copy, edits boxes or bytes, writes the result
// to one shared path and compares what the facade reads.
class Mp4Crafted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir("mp4box");
        // Baseline profile, no B-frames and a keyframe interval of at most 4.
        const std::string movie = kvmp4::CachedMovie(
            "small", "-f lavfi -i testsrc2=size=64x48:rate=30:duration=0.4 -c:v libx264 -pix_fmt yuv420p "
                     "-profile:v baseline -bf 0 -g 4");
        // When ffmpeg fails, the reference pointers stay null and SetUp fails each test instead of
        // letting it dereference them.
        ok_ = !movie.empty();
        if (!ok_) return;
        original_ = new std::string(kvtest::ReadFileBytes(movie));
        frames_ = new std::string(ReadFrames(movie, nullptr));
        yuv_ = new std::string(kvmp4::CachedYuv(movie));
        // 64 * 48 * 3 * 12 = 110592 RGB bytes and 64 * 48 * 3 / 2 * 12 = 55296 I420 bytes; any
        // other size means the references are unusable.
        ok_ = frames_->size() == kW * kH * 3 * kFrames && yuv_->size() == kW * kH * 3 / 2 * kFrames;
    }
    // The pointers may still be null when the movie was not made, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete original_;
        delete frames_;
        delete yuv_;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_) << "ffmpeg could not make the movie"; }

    // Every frame of the file through the facade; empty when it is refused.
    static std::string ReadFrames(const std::string& path, codec_file_info* info) {
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        if (!f) return {};
        if (info) *info = f->info;
        // The frame buffer is sized from the opened file's info, so an edited track header changes
        // the output size.
        std::string all, frame(f->info.width * f->info.height * 3, '\0');
        for (uint64_t k = 0; k < f->info.frame_count; ++k) {
            // A failed read appends a marker and then the buffer left over from the last frame, so
            // the result cannot equal the reference.
            if (codec_file_read_frame(f, 0, k, 0, frame.data()) != 1) all += "<failed>";
            all += frame;
        }
        codec_file_close(f);
        return all;
    }

    // A fresh parse of the original bytes, so no edit carries over from one case to the next.
    static Mp4File Parsed() {
        Mp4File m;
        EXPECT_TRUE(m.Read(*original_));
        return m;
    }
    // Every edit overwrites the same file, so a path is valid only until the next call.
    static std::string Write(const std::string& bytes) {
        const std::string path = dir_->file("edited.mp4");
        EXPECT_TRUE(kvtest::WriteFileBytes(path, bytes));
        return path;
    }

    static kvtest::TempDir* dir_;
    static bool ok_;
    static std::string* original_;
    static std::string* frames_;
    static std::string* yuv_;
};
kvtest::TempDir* Mp4Crafted::dir_ = nullptr;
bool Mp4Crafted::ok_ = false;
std::string* Mp4Crafted::original_ = nullptr;
std::string* Mp4Crafted::frames_ = nullptr;
std::string* Mp4Crafted::yuv_ = nullptr;

// A chain of `depth` nested boxes of one container type around a leaf.
std::unique_ptr<Box> Chain(const std::string& type, int depth) {
    // The top box is the first of `depth` containers, and the loop descends through each child
    // that Add returns. Chain("dinf", 28) is 28 nested dinf boxes around one free leaf.
    auto top = std::make_unique<Box>();
    top->type = type;
    top->container = true;
    Box* b = top.get();
    for (int i = 1; i < depth; ++i) b = b->Add(type, "", true);
    b->Add("free", "xxxx");
    return top;
}

// stsc with the given runs of (first chunk, samples per chunk).
std::string SampleToChunk(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
    // stsc payload: a zero version/flags word, the entry count, then per run the first chunk, the
    // samples per chunk and a sample description index fixed at 1.
    std::string d = Be32(0) + Be32(static_cast<uint32_t>(runs.size()));
    for (const auto& r : runs) d += Be32(r.first) + Be32(r.second) + Be32(1);
    return d;
}

// Each edit breaks one count, size, offset or depth so that it passes its own box, the file or a
// limit. The facade must then refuse to open the file, which leaves ReadFrames empty.
TEST_F(Mp4Crafted, TablesThatPassTheirBoxesOrTheFileAreRefused) {
    const struct {
        const char* what;
        std::function<void(Mp4File&)> edit;
    } cases[] = {
        {"track header of 83 bytes", [](Mp4File& m) { m.Find("tkhd")->data.resize(83); }},
        {"version 1 track header of 95 bytes",
         [](Mp4File& m) {
             // A version 1 tkhd: version/flags, 64-bit creation and modification times, the track
             // ID and reserved word taken from version 0 offset 12, and a 64-bit duration. Taking
             // 59 of the 60 remaining bytes gives 95 instead of 96.
             std::string& d = m.Find("tkhd")->data;
             d = std::string("\x01\0\0\x03", 4) + std::string(16, '\0') + d.substr(12, 8) + std::string(8, '\0') +
                 d.substr(24, 59);
         }},
        {"more sizes than stsz holds", [](Mp4File& m) { PutBe32(m.Find("stsz")->data, 8, 1000); }},
        {"sample count above the file size",
         [](Mp4File& m) {
             // Version/flags, a uniform size of 1 and a count of 0x7FFFFFFF: about 2 GB of samples
             // in a file far smaller.
             std::string& d = m.Find("stsz")->data;
             d = Be32(0) + Be32(1) + Be32(0x7FFFFFFF);
         }},
        {"no samples", [](Mp4File& m) { m.Find("stsz")->data = Be32(0) + Be32(0) + Be32(0); }},
        {"a sample of 0 bytes", [](Mp4File& m) { PutBe32(m.Find("stsz")->data, 12 + 4 * 3, 0); }},
        {"0 samples per chunk", [](Mp4File& m) { m.Find("stsc")->data = SampleToChunk({{1, 0}}); }},
        {"first chunk 0", [](Mp4File& m) { m.Find("stsc")->data = SampleToChunk({{0, 12}}); }},
        {"first chunks not increasing",
         [](Mp4File& m) { m.Find("stsc")->data = SampleToChunk({{1, 6}, {1, 6}}); }},
        {"runs needing chunks past the table", [](Mp4File& m) { m.Find("stsc")->data = SampleToChunk({{1, 6}}); }},
        {"more runs than stsc holds", [](Mp4File& m) { PutBe32(m.Find("stsc")->data, 4, 2); }},
        {"more chunks than stco holds", [](Mp4File& m) { PutBe32(m.Find("stco")->data, 4, 2); }},
        {"chunk past the file", [](Mp4File& m) { PutBe32(m.Find("stco")->data, 8, 0xFFFFFF00u); }},
        {"no chunk table", [](Mp4File& m) { m.Find("stco")->type = "junk"; }},
        {"timescale 0", [](Mp4File& m) { PutBe32(m.Find("mdhd")->data, 12, 0); }},
        {"more durations than stts holds", [](Mp4File& m) { PutBe32(m.Find("stts")->data, 4, 1000); }},
        {"SPS passing avcC", [](Mp4File& m) { m.Find("avcC")->data.replace(6, 2, Be16(0xFFFF)); }},
        {"PPS passing avcC",
         [](Mp4File& m) {
             // In avcC, bytes 6 and 7 hold the SPS length. The byte after the SPS counts the PPS,
             // and the PPS length follows it at 8 + length + 1.
             std::string& d = m.Find("avcC")->data;
             const size_t pps = 8 + (static_cast<uint8_t>(d[6]) << 8 | static_cast<uint8_t>(d[7])) + 1;
             d.replace(pps, 2, Be16(0x7FFF));
         }},
        {"avcC cut after the SPS",
         [](Mp4File& m) {
             // Cutting at 8 + SPS length ends the record where the PPS count would begin.
             std::string& d = m.Find("avcC")->data;
             d.resize(8 + (static_cast<uint8_t>(d[6]) << 8 | static_cast<uint8_t>(d[7])));
         }},
        {"2-byte NAL lengths", [](Mp4File& m) { m.Find("avcC")->data[4] = static_cast<char>(0xFD); }},
        {"avc1 without avcC first", [](Mp4File& m) { m.Find("avcC")->type = "avcX"; }},
        {"more sync samples than samples", [](Mp4File& m) { PutBe32(m.Find("stss")->data, 4, 13); }},
        {"composition offsets that differ",
         [](Mp4File& m) {
             // 6 samples at offset 0 and 6 at offset 512.
             m.Find("stbl")->Add("ctts", Be32(0) + Be32(2) + Be32(6) + Be32(0) + Be32(6) + Be32(512));
         }},
        {"nesting of 33 levels",
         [](Mp4File& m) { m.Find("minf")->children.push_back(Chain("dinf", 28)); }},
    };
    // Each case starts from an unedited parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mp4File m = Parsed();
        c.edit(m);
        EXPECT_TRUE(ReadFrames(Write(m.Write()), nullptr).empty());
    }
}

// Each bound at its exact edge, both ways: what is equal to the limit
// opens, one past it is refused with the reason that names the bound. The
// last sample ending exactly at the end of the file (here in the movie box
// after the media data: its picture then fails alone) and one byte past
// it; sizes, sync entries and chunks exactly as many as the table holds
// and one more; a box exactly as long as its parent holds and one byte
// longer; a file ending exactly after the media data, and one ending in
// the header of the box that followed.
TEST_F(Mp4Crafted, BoundsHoldAtTheirExactEdges) {
    // Size of the original bytes. Only the sample-size edits below rely on it, and they leave the
    // written length unchanged.
    const uint64_t file_size = original_->size();
    // The offset of the last sample: the one chunk's start plus the sizes before it.
    Mp4File probe = Parsed();
    ASSERT_EQ(GetBe32(probe.Find("stco")->data, 4), 1u) << "the movie's samples lie in one chunk";
    // The last sample's offset is the chunk start plus the sizes of the first 11 samples.
    uint64_t last_offset = GetBe32(probe.Find("stco")->data, 8);
    for (int i = 0; i < 11; ++i) last_offset += GetBe32(probe.Find("stsz")->data, 12 + 4 * i);
    // Start of the last "moov" header: its 32-bit size sits 4 bytes before the type.
    const size_t moov_at = original_->rfind("moov") - 4;
    // Sets the 12th size, at 12 + 4 * 11. A size of file_size - last_offset makes the sample end
    // exactly at the end of the file, running through the movie box.
    auto last_size = [&](uint64_t size) {
        return [size](Mp4File& m) { PutBe32(m.Find("stsz")->data, 12 + 4 * 11, static_cast<uint32_t>(size)); };
    };
    // Always writes the 12 entries 1..12, so a count of 13 claims one more than is stored.
    auto every_sync = [](uint32_t count) {
        return [count](Mp4File& m) {
            std::string d = Be32(0) + Be32(count);
            for (uint32_t i = 1; i <= 12; ++i) d += Be32(i);
            m.Find("stss")->data = d;
        };
    };
    auto sizes = [](uint32_t count) { return [count](Mp4File& m) { PutBe32(m.Find("stsz")->data, 8, count); }; };
    auto chunks = [](uint32_t count) { return [count](Mp4File& m) { PutBe32(m.Find("stco")->data, 4, count); }; };
    const struct {
        const char* what;
        std::function<void(Mp4File&)> edit;
        std::function<void(std::string&)> bytes;  // applied to the written file
        const char* key;                          // "" when it opens
    } cases[] = {
        {"the last sample ending at the end of the file", last_size(file_size - last_offset), nullptr, ""},
        {"the last sample one byte past it", last_size(file_size - last_offset + 1), nullptr, "mp4.samples_past_end"},
        {"as many sizes as stsz holds", sizes(12), nullptr, ""},
        {"one size more", sizes(13), nullptr, "mp4.sample_sizes"},
        {"every sample a sync sample", every_sync(12), nullptr, ""},
        {"one sync entry more than the table holds", every_sync(13), nullptr, "mp4.sync_samples"},
        {"as many chunks as stco holds", chunks(1), nullptr, ""},
        {"one chunk more", chunks(2), nullptr, "mp4.chunks"},
        {"stss as long as stbl holds", nullptr, [](std::string&) {}, ""},
        {"stss one byte longer than stbl holds", nullptr,
         [](std::string& b) {
             // The stss header starts 4 bytes before its type. One more in its size carries it a
             // byte past its parent.
             const size_t at = b.find("stss") - 4;
             PutBe32(b, at, GetBe32(b, at) + 1);
         },
         "mp4.box_past_end"},
        {"the file ending after the media data", nullptr, [moov_at](std::string& b) { b.resize(moov_at); },
         "mp4.no_movie"},
        {"the file ending in the next box's header", nullptr, [moov_at](std::string& b) { b.resize(moov_at + 7); },
         "mp4.box_past_end"},
        {"in its 64-bit size", nullptr,
         [moov_at](std::string& b) {
             // Size 1 means a 64-bit size follows the type, giving a 16-byte header. Cutting at
             // moov_at + 15 leaves it a byte short, as moov_at + 7 does for the 8-byte header
             // above.
             PutBe32(b, moov_at, 1);
             b.resize(moov_at + 15);
         },
         "mp4.box_past_end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mp4File m = Parsed();
        if (c.edit) c.edit(m);
        std::string bytes = m.Write();
        if (c.bytes) c.bytes(bytes);
        // A refusal must carry the named reason. A file that opens must hold all 12 frames and
        // decode its first frame as the reference does.
        codec_file* f = codec_file_open(Wide(Write(bytes)).c_str(), nullptr, nullptr);
        EXPECT_EQ(f != nullptr, c.key[0] == '\0') << kvmedia::LastOpenReasonKey() << ": " << codec_last_open_detail();
        if (!f) {
            EXPECT_EQ(kvmedia::LastOpenReasonKey(), c.key) << codec_last_open_detail();
            continue;
        }
        EXPECT_EQ(f->info.frame_count, kFrames);
        std::string frame(kW * kH * 3, '\0');
        EXPECT_EQ(codec_file_read_frame(f, 0, 0, 0, frame.data()), 1);
        EXPECT_TRUE(frame == frames_->substr(0, frame.size()));
        codec_file_close(f);
    }
}

// Each edit is a less usual but valid form of the same tables or boxes, and every frame must read
// as the reference.
TEST_F(Mp4Crafted, ValidLayoutsAreRead) {
    const struct {
        const char* what;
        std::function<void(Mp4File&)> edit;
    } cases[] = {
        {"version 1 track header",
         [](Mp4File& m) {
             // Taking all 60 bytes after the version 0 prefix gives a 96-byte version 1 header.
             std::string& d = m.Find("tkhd")->data;
             d = std::string("\x01\0\0\x03", 4) + std::string(16, '\0') + d.substr(12, 8) + std::string(8, '\0') +
                 d.substr(24, 60);
         }},
        {"64-bit chunk offsets",
         [](Mp4File& m) {
             // co64 keeps the one chunk: version/flags, count 1, then the old 32-bit offset as a
             // 64-bit value with a zero high word.
             Box* co = m.Find("stco");
             const uint32_t offset = GetBe32(co->data, 8);
             co->type = "co64";
             co->data = Be32(0) + Be32(1) + Be32(0) + Be32(offset);
         }},
        {"16-bit sizes in stz2",
         [](Mp4File& m) {
             // stz2: version/flags 0, a word whose low byte is the field size 16, the count 12,
             // then each stsz size stored in 16 bits.
             Box* sizes = m.Find("stsz");
             std::string d = Be32(0) + Be32(16) + Be32(12);
             for (int i = 0; i < 12; ++i) d += Be16(GetBe32(sizes->data, 12 + 4 * i));
             sizes->type = "stz2";
             sizes->data = d;
         }},
        {"one sample per chunk",
         [](Mp4File& m) {
             // Twelve chunks of one sample each. Each offset is the first chunk's start plus the
             // sizes before it, so samples keep their bytes.
             const uint32_t at = GetBe32(m.Find("stco")->data, 8);
             std::string offsets = Be32(0) + Be32(12);
             uint32_t offset = at;
             for (int i = 0; i < 12; ++i) {
                 offsets += Be32(offset);
                 offset += GetBe32(m.Find("stsz")->data, 12 + 4 * i);
             }
             m.Find("stco")->data = offsets;
             m.Find("stsc")->data = SampleToChunk({{1, 1}});
         }},
        {"sync entries 0 and past the count ignored",
         [](Mp4File& m) {
             // The count grows by 2 to cover the appended entries 0 and 9999, neither naming one
             // of the 12 samples.
             std::string& d = m.Find("stss")->data;
             PutBe32(d, 4, GetBe32(d, 4) + 2);
             d += Be32(0) + Be32(9999);
         }},
        {"equal composition offsets",
         [](Mp4File& m) { m.Find("stbl")->Add("ctts", Be32(0) + Be32(1) + Be32(12) + Be32(512)); }},
        {"nesting of 32 levels", [](Mp4File& m) { m.Find("minf")->children.push_back(Chain("dinf", 27)); }},
        {"deep nesting inside user data", [](Mp4File& m) { m.Find("udta")->children.push_back(Chain("udta", 60)); }},
        {"user data whose first child has a bad size",
         [](Mp4File& m) { m.Find("moov")->Add("udta", Be32(3) + "bad!", true); }},
        {"skip and wide holding a track, cprt holding no boxes",
         [](Mp4File& m) {
             // Read as containers, the empty track would be the video track.
             const std::string track = Be32(8 + 92) + "trak" + Be32(92) + "tkhd" + std::string(84, '\0');
             // Both boxes are inserted at the front of moov, ahead of the real track. The cprt
             // payload is a size far past its box, followed by text.
             auto& moov = m.Find("moov")->children;
             for (const char* type : {"skip", "wide"}) {
                 auto box = std::make_unique<Box>();
                 box->type = type;
                 box->data = track;
                 moov.insert(moov.begin(), std::move(box));
             }
             m.Find("udta")->Add("cprt", Be32(0x7FFFFFFF) + "(c)");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mp4File m = Parsed();
        c.edit(m);
        const std::string bytes = m.Write();
        EXPECT_TRUE(ReadFrames(Write(bytes), nullptr) == *frames_);
    }
}

// At the top level a size of 0 is accepted and runs to the end of the file. Losing one byte of the
// last box refuses the file.
TEST_F(Mp4Crafted, TopLevelSizesFollowTheFile) {
    Mp4File m = Parsed();
    std::string bytes = m.Write();
    const size_t moov = bytes.rfind("moov") - 4;
    // The last box may run to the end of the file with size 0.
    std::string to_end = bytes;
    PutBe32(to_end, moov, 0);
    EXPECT_TRUE(ReadFrames(Write(to_end), nullptr) == *frames_);
    // A box that passes the end of the file is refused.
    EXPECT_TRUE(ReadFrames(Write(bytes.substr(0, bytes.size() - 1)), nullptr).empty());
}

TEST_F(Mp4Crafted, StreamTimesAreSummedIn64Bits) {
    // 12 durations of 10^8 at 3 × 10^9 per second pass 2^32 together.
    Mp4File m = Parsed();
    // The timescale in a version 0 mdhd sits at byte 12. 3 x 10^9 still fits in 32 bits.
    PutBe32(m.Find("mdhd")->data, 12, 3000000000u);
    // One stts run: 12 samples of duration 10^8 each.
    m.Find("stts")->data = Be32(0) + Be32(1) + Be32(12) + Be32(100000000);
    codec_file_info info{};
    EXPECT_TRUE(ReadFrames(Write(m.Write()), &info) == *frames_);
    // 10^8 / (3 x 10^9) s is 1/30 s, 33333 microseconds after rounding down.
    EXPECT_EQ(info.frame_interval, 33333u);
}

// Media data past 2 GB, with a 64-bit "mdat" size: written sparse.
TEST_F(Mp4Crafted, BoxesBeyondTwoGigabytesAreRead) {
    // The "free" box just before "mdat" gives 16 bytes, room for a 64-bit mdat header, so the
    // media bytes and the chunk offsets that point at them stay where they were.
    Mp4File m = Parsed();
    std::string bytes = m.Write();
    const size_t free_at = bytes.find("free") - 4, mdat_at = bytes.find("mdat") - 4;
    ASSERT_EQ(mdat_at, free_at + 8);
    // Media data ends where the 32-bit mdat size reaches, and the movie box follows.
    const uint64_t media_end = mdat_at + GetBe32(bytes, mdat_at);
    const uint64_t big = 3ull << 30;
    const std::string moov = bytes.substr(media_end);
    std::string head = bytes.substr(0, media_end);
    // "free" and the 32-bit header become one 16-byte header.
    head.replace(free_at, 16, Be32(1) + "mdat" + Be32(static_cast<uint32_t>((big - free_at) >> 32)) +
                                   Be32(static_cast<uint32_t>(big - free_at)));
    const std::string path = dir_->file("big.mp4");
    // Writing the movie box at 3 GiB with pwrite leaves a hole, so the file takes little disk
    // space.
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(big)), static_cast<ssize_t>(moov.size()));
    close(fd);
    EXPECT_TRUE(ReadFrames(path, nullptr) == *frames_);
    // The file is removed before the directory is dropped.
    unlink(path.c_str());
}

// The track header's size against the decoded picture: rows are resampled
// to its width, wider or narrower, and rows below the picture are black.
TEST_F(Mp4Crafted, OutputSizeFollowsTheTrackHeader) {
    // Cases cover a narrower output, a taller one with black rows, and wider ones with the height
    // halved or kept.
    const struct {
        uint32_t width, height;
    } cases[] = {{48, 48}, {64, 64}, {80, 40}, {100, 48}};
    // I420 planes per frame: 64 * 48 luma bytes, then a quarter of that for U and for V; frame k
    // starts at k * 4608.
    const uint8_t* y = reinterpret_cast<const uint8_t*>(yuv_->data());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        Mp4File m = Parsed();
        // tkhd width and height at bytes 76 and 80, in 16.16 fixed point.
        PutBe32(m.Find("tkhd")->data, 76, c.width << 16);
        PutBe32(m.Find("tkhd")->data, 80, c.height << 16);
        codec_file_info info{};
        const std::string frames = ReadFrames(Write(m.Write()), &info);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        std::string expected;
        for (uint64_t k = 0; k < kFrames; ++k) {
            std::string frame(c.width * c.height * 3, '\0');
            const uint8_t* p = y + k * kW * kH * 3 / 2;
            // U follows the 3072 luma bytes, and V starts at 3072 * 5 / 4 = 3840. Strides are 64
            // and 32.
            i420_to_rgb_rows(c.width, c.height, kW, kH, p, p + kW * kH, p + kW * kH * 5 / 4,
                             reinterpret_cast<uint8_t*>(frame.data()), kW, kW / 2,
                             *i420_matrix(kI420MatrixUnspecified, false));
            expected += frame;
        }
        EXPECT_TRUE(frames == expected);
    }
}

// Sizes packed in 8 and 4 bits (high nibble first) and the offsets that
// follow from them, read from the tables alone.
TEST_F(Mp4Crafted, CompactSizesOf8And4Bits) {
    // The packed sizes no longer match the real frames, so only the parsed tables are checked,
    // never the pictures.
    for (uint32_t field : {8u, 4u}) {
        SCOPED_TRACE(field);
        Mp4File m = Parsed();
        // Field size, then 12 entries: 12 bytes at 8 bits or 6 bytes at 4 bits.
        std::string d = Be32(0) + Be32(field) + Be32(12);
        for (uint32_t i = 0; i < 12; i += 2) {
            const uint32_t a = 1 + i, b = 2 + i;  // sizes 1 .. 12
            if (field == 8) {
                d += std::string{static_cast<char>(a), static_cast<char>(b)};
            } else {
                // Sizes 1..12 fit in a nibble. Each byte holds an odd-numbered size in its high
                // half and the next size in its low half.
                d += static_cast<char>((a << 4) | b);
            }
        }
        m.Find("stsz")->type = "stz2";
        m.Find("stz2")->data = d;
        const std::string bytes = m.Write();
        // The reader parses the written bytes in memory through a FILE stream.
        FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
        Mp4Reader* r = mp4_reader_parse(f);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->sample_count, 12u);
        // Each later offset is the first one plus the sizes before it: 0, 1, 3, 6, ...
        uint64_t offset = r->samples[0].offset;
        for (uint32_t i = 0; i < 12; ++i) {
            EXPECT_EQ(r->samples[i].size, i + 1);
            EXPECT_EQ(r->samples[i].offset, offset);
            offset += i + 1;
        }
        // The reader is closed before the stream it reads from.
        codec_mp4_close(r);
        fclose(f);
    }
}

// The box parser alone on bytes in memory.
Mp4Box* ParseBytes(const std::string& bytes) {
    FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    // The byte count bounds the top level, so sizes past it are refused.
    Mp4Box* boxes = mp4_box_parse(f, bytes.size());
    fclose(f);
    return boxes;
}

// 20 is the 16-byte 64-bit header plus 4 payload bytes, and 15 falls below that header. 13 passes
// the 12-byte file and 7 is below 8. A 13-byte child leaves moov's 20 by one. Inside udta, and
// after a good leaf, a bad size ends that level without refusing the tree.
TEST(Mp4BoxTree, SizesAndNesting) {
    const std::string leaf = Be32(12) + "free" + "abcd";
    const struct {
        const char* what;
        std::string bytes;
        bool parsed;
    } cases[] = {
        {"one leaf", leaf, true},
        {"64-bit size", Be32(1) + "free" + Be32(0) + Be32(20) + "abcd", true},
        {"64-bit size below its header", Be32(1) + "free" + Be32(0) + Be32(15) + "abcd", false},
        {"size 0 runs to the end", Be32(0) + "mdat" + "abcdefgh", true},
        {"size past the file", Be32(13) + "free" + "abcd", false},
        {"size below the header", Be32(7) + "free" + "abcd", false},
        {"size past the parent", Be32(20) + "moov" + Be32(13) + "free" + "abcd", false},
        {"bad size inside user data", Be32(20) + "udta" + Be32(13) + "free" + "abcd", true},
        {"a later bad size ends the level", leaf + Be32(5) + "free", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mp4Box* boxes = ParseBytes(c.bytes);
        EXPECT_EQ(boxes != nullptr, c.parsed);
        mp4_box_free(boxes);
    }
}

// Offsets: moov 0, trak 8, its tkhd 16, udta 24, its tkhd 32, top-level tkhd 40.
TEST(Mp4BoxTree, PreOrderLookup) {
    // moov { trak { tkhd } udta { tkhd } } tkhd
    const std::string tkhd = Be32(8) + "tkhd";
    const std::string trak = Be32(16) + "trak" + tkhd;
    const std::string udta = Be32(16) + "udta" + tkhd;
    const std::string bytes = Be32(8 + 32) + "moov" + trak + udta + tkhd;
    Mp4Box* boxes = ParseBytes(bytes);
    ASSERT_NE(boxes, nullptr);
    // The search goes depth first, so trak's tkhd at 16 comes before udta's and before the later
    // top-level sibling.
    Mp4Box* first = mp4_box_find(boxes, Mp4Type("tkhd"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->offset, 16u);
    EXPECT_EQ(first->parent->type, Mp4Type("trak"));
    // A search may start inside the tree; starting at udta's child returns that box itself at 32.
    EXPECT_EQ(mp4_box_find(boxes->first_child->next->first_child, Mp4Type("tkhd"))->offset, 32u);
    // Top-level boxes are chained through next, so moov's sibling is the tkhd at 40.
    EXPECT_EQ(boxes->next->offset, 40u);
    mp4_box_free(boxes);
}

}  // namespace
