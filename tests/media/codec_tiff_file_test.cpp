// The TIFF reader against its file and its memory: a file cut short while
// it is open fails the frames it lost and reads the others as before, and
// a large frame from a small compressed file decodes into the frame alone,
// or is refused as "not enough memory" where the machine cannot hold it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/support/media_support.h"
#include "media/support/tiff_bytes.h"
#include "support/testsupport.h"

using kvmedia::Field;
using kvmedia::LzwCodes;
using kvmedia::PageFields;
using kvmedia::TiffBytes;
using kvmedia::Wide;

namespace {

// A page of every road a frame is read by, each page's directory after its
// samples: uncompressed in the frame's own layout, 1-bit and 16-bit grey
// and a palette converted, LZW, and strips in a table of their own.
// Returns the offsets where each page's samples start.
std::vector<uint32_t> WritePages(TiffBytes& t, uint32_t w, uint32_t h) {
    std::vector<uint32_t> starts;
    auto page = [&](uint32_t bits, uint32_t photometric, const std::string& data, std::vector<Field> extra) {
        const uint32_t at = t.Blob(data);
        starts.push_back(at);
        t.Directory(PageFields(w, h, bits, photometric, {at}, {static_cast<uint32_t>(data.size())}, h, extra));
    };
    page(8, 1, kvmedia::Pattern(w * h, 1), {});
    page(1, 1, kvmedia::Pattern(w * h / 8, 2), {});
    page(8, 1, LzwCodes().Clear().Literals(kvmedia::Pattern(w * h, 3)).End().bytes(), {{259, 3, {5}}});
    page(8, 1, kvmedia::Pattern(w * h, 4), {});
    std::vector<uint32_t> map(3 * 16);
    for (uint32_t i = 0; i < map.size(); ++i) map[i] = i * 1361;
    page(4, 3, kvmedia::Pattern(w * h / 2, 5), {{320, 3, map}});
    page(16, 1, kvmedia::Pattern(w * h * 2, 6), {});
    // Four strips, their tables after the samples.
    const std::string data = kvmedia::Pattern(w * h, 7);
    const uint32_t at = t.Blob(data);
    starts.push_back(at);
    const uint32_t q = w * h / 4;
    t.Directory(PageFields(w, h, 8, 1, {at, at + q, at + 2 * q, at + 3 * q}, {q, q, q, q}, h / 4));
    return starts;
}

// A file that another program cuts short while it is open: the frames
// whose bytes are gone fail to read, every time and in any order, and
// never read as zeros or as what they were; the frames before the cut
// read as before. Nothing of the file is reached through a mapping, so
// nothing ends the program.
TEST(TiffShrink, FramesPastTheCutFailAndTheRestReadAsBefore) {
    kvtest::TempDir dir("tiff_shrink");
    const uint32_t w = 256, h = 256;  // pages of 64 KiB: the cut leaves whole memory pages behind it
    TiffBytes t;
    const std::vector<uint32_t> starts = WritePages(t, w, h);
    const std::string path = dir.file("shrinks.tif");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, t.bytes()));
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->info.frame_count, starts.size());
    ASSERT_EQ(f->info.bytes_per_pixel, 1u);
    const uint64_t frame_bytes = uint64_t{w} * h;
    std::vector<std::string> before;
    for (uint64_t k = 0; k < f->info.frame_count; ++k) {
        before.emplace_back(frame_bytes, '\0');
        ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, before.back().data()), 1) << k;
    }
    // Cut in the middle of the fourth page's samples.
    const uint64_t whole = 3;
    ASSERT_EQ(truncate(path.c_str(), starts[whole] + frame_bytes / 2), 0);
    for (int round = 0; round < 2; ++round) {
        for (uint64_t k = f->info.frame_count; k-- > 0;) {
            SCOPED_TRACE("frame " + std::to_string(k));
            std::string frame(frame_bytes, '\x5a');
            codec_refusal_clear();
            const int32_t read = codec_file_read_frame(f, 0, k, 0, frame.data());
            if (k < whole) {
                EXPECT_EQ(read, 1);
                EXPECT_TRUE(frame == before[k]);
                continue;
            }
            EXPECT_EQ(read, 0) << "a frame the file lost read as if whole";
            ASSERT_NE(codec_refusal(), nullptr);
            EXPECT_STREQ(codec_refusal()->key, "tiff.read_failed");
        }
    }
    codec_file_close(f);
}

// Leaves one free page of the address space right below a page that
// cannot be read, where the next mapping of one page goes (a probe shows
// it does): a read one byte past such a mapping faults.
void GuardThePageAfterTheNextMapping() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (int tries = 0; tries < 64; ++tries) {
        auto* region = static_cast<uint8_t*>(mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (region == MAP_FAILED) _exit(3);
        mprotect(region + 2 * page, page, PROT_NONE);
        munmap(region + page, page);
        void* probe = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe == region + page) {
            munmap(probe, page);
            return;
        }
        // Another hole lay higher: the probe keeps it filled; try again.
    }
    _exit(3);
}

// A description whose text is the file's last bytes, with no NUL after
// it, and whose JSON stops right after a key: the scan of the text stops
// at its end. The file is 4096 bytes, and the page after it cannot be
// read, so a reader that mapped the file and looked one byte further
// would fault. (The file is also a fuzzing regression input.)
TEST(TiffBounds, ADescriptionThatEndsTheFileIsReadNoFurther) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own mappings may take the page the guard leaves; the plain build runs this";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path =
        std::string(KV_SOURCE_DIR) + "/tests/fuzz/regressions/tiff/description_ends_the_file.tif";
    ASSERT_EQ(kvtest::ReadFileBytes(path).size(), 4096u);
    EXPECT_EXIT(
        {
            GuardThePageAfterTheNextMapping();
            codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
            if (!f) _exit(4);
            std::string frame(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
            const int32_t read = codec_file_read_frame(f, 0, 0, 0, frame.data());
            _exit(read == 1 && f->info.frame_count == 1 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// The current size of the process's address space.
uint64_t AddressSpace() {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long kib = 0;
    while (status && fgets(line, sizeof line, status))
        if (sscanf(line, "VmSize: %llu", &kib) == 1) break;
    if (status) fclose(status);
    return uint64_t{kib} * 1024;
}

// Limits the process's address space to what it holds now and `more`.
void LimitAddressSpace(uint64_t more) {
    const rlimit limit{AddressSpace() + more, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
}

// An LZW page of grey with an extra sample, `w` x `h` pixels of 7, in one
// strip: a few KiB of codes that decode to twice the frame's bytes. The
// codes make strings one byte longer each until the table is full, then
// repeat its longest.
std::string LargePage(uint32_t w, uint32_t h) {
    const uint64_t bytes = uint64_t{w} * h * 2;
    LzwCodes codes;
    codes.Clear().Code(7);
    uint64_t made = 1, length = 1;
    unsigned next = 258;
    while (next < 4096 && made + length + 1 <= bytes) {
        codes.Code(next++);
        made += ++length;
    }
    while (made + length <= bytes) {
        codes.Code(4095);
        made += length;
    }
    codes.Literals(std::string(bytes - made, '\7')).End();
    const std::string data = codes.bytes();
    TiffBytes t;
    const uint32_t at = t.Blob(data);
    t.Directory(PageFields(w, h, 8, 1, {at}, {static_cast<uint32_t>(data.size())}, h,
                           {{258, 3, {8, 8}}, {259, 3, {5}}, {277, 3, {2}}, {338, 3, {2}}}));
    return t.bytes();
}

// A 32 MiB frame from an LZW strip of 64 MiB of samples: decoding it takes
// the frame and little more (a row and the decoder's own), so it reads
// within the frame and 48 MiB beside what the process holds; a page of
// scratch would not. With no room for the frame at all the file is
// refused as "not enough memory" when it opens. Each runs in a process of
// its own, whose address space is limited.
TEST(TiffMemory, LargeFramesDecodeWithoutAPageOfScratchOrAreRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs an unlimited address space";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kvtest::TempDir dir("tiff_memory");
    const uint32_t w = 4096, h = 8192;
    const std::string path = dir.file("large.tif");
    const std::string bytes = LargePage(w, h);
    ASSERT_LT(bytes.size(), 64u * 1024);
    ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes));
    const uint64_t frame_bytes = uint64_t{w} * h;
    EXPECT_EXIT(
        {
            LimitAddressSpace(frame_bytes + (uint64_t{48} << 20));
            codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
            if (!f) _exit(4);
            uint8_t* frame = static_cast<uint8_t*>(malloc(frame_bytes));
            if (!frame) _exit(5);
            const bool read = codec_file_read_frame(f, 0, 0, 0, frame) == 1;
            const bool sevens = frame[0] == 7 && frame[frame_bytes / 2] == 7 && frame[frame_bytes - 1] == 7;
            _exit(read ? (sevens ? 0 : 7) : 6);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            LimitAddressSpace(frame_bytes / 4);
            codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
            const CodecReason* reason = codec_last_open_reason();
            _exit(f ? 4 : !reason ? 5 : strcmp(reason->key, "tiff.frame_memory") != 0 ? 6
                       : codec_last_open_error() != kCodecOpenNoMemory ? 7 : 0);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
