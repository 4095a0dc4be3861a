// Every reader against files the tools users have write: PIL, tifffile,
// pydicom, OpenCV, GraphicsMagick, ImageMagick, GStreamer, ffmpeg, libtiff,
// libjpeg and dcmtk. support/tool_files.py writes the files and, for each,
// the frames as a tool decodes it (in korvane's depth: signed samples
// offset by half their range, floats taken as 0 ... 1, I420 and H.264
// pictures converted with the matrix and range the file says, BT.601 in
// limited range where it says nothing) or the reason korvane must
// give: "not supported" for a valid file of a kind it does not take,
// "damaged" only for one cut short. Each file that opens must have the
// tool's frame count and size and its frames, read in order and out of
// order.
//
// The kinds come from the code: every extension the facade opens (all
// names of three and four letters and digits are asked) and every AVI
// frame codec of the reader's list must have a row, so a new kind fails
// here until a tool's file of it is added. Cases no tool here can write are
// tested elsewhere in this program, and the table checks that those tests
// exist.
//
// The whole table is one test, so that the tools run once under ctest too.
// KV_READERS_TABLE=1 prints every row with its result.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/codec_reason.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

struct Row {
    std::string path, writer, decoder, expect;
    uint64_t bpp = 0, frames = 0, width = 0, height = 0;
    std::string want;
    uint64_t tolerance = 0;
    std::string note;
};

std::vector<Row> ReadManifest(const std::string& path) {
    std::vector<Row> rows;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() != 11) {
            ADD_FAILURE() << "manifest line of " << f.size() << " fields: " << line;
            continue;
        }
        Row r;
        r.path = f[0];
        r.writer = f[1];
        r.decoder = f[2];
        r.expect = f[3];
        r.bpp = std::stoull(f[4]);
        r.frames = std::stoull(f[5]);
        r.width = std::stoull(f[6]);
        r.height = std::stoull(f[7]);
        r.want = f[8];
        r.tolerance = std::stoull(f[9]);
        r.note = f[10] == "-" ? "" : f[10];
        rows.push_back(r);
    }
    return rows;
}

std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Extension(const std::string& path) {
    std::string e = path.substr(path.rfind('.') + 1);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

std::string ReasonText(uint32_t reason) {
    switch (reason) {
    case kCodecOpenOk: return "opened";
    case kCodecOpenUnreadable: return "unreadable";
    case kCodecOpenUnsupported: return "not supported";
    case kCodecOpenDamaged: return "damaged";
    }
    return "?";
}

// The largest difference between two frames' samples (of 1, 2 or 4 bytes,
// little-endian), or -1 when their sizes differ.
int64_t LargestDifference(const std::string& a, const std::string& b, uint64_t sample_bytes, uint64_t* where) {
    if (a.size() != b.size()) return -1;
    int64_t largest = 0;
    for (size_t i = 0; i + sample_bytes <= a.size(); i += sample_bytes) {
        uint64_t x = 0, y = 0;
        for (uint64_t k = 0; k < sample_bytes; ++k) {
            x |= uint64_t{static_cast<uint8_t>(a[i + k])} << (8 * k);
            y |= uint64_t{static_cast<uint8_t>(b[i + k])} << (8 * k);
        }
        const int64_t d = x > y ? int64_t(x - y) : int64_t(y - x);
        if (d > largest) {
            largest = d;
            *where = i / sample_bytes;
        }
    }
    return largest;
}

uint64_t SampleBytes(uint64_t bpp) { return bpp == 3 ? 1 : bpp == 6 ? 2 : bpp == 12 ? 4 : bpp; }

// Checks one row; the result text for the table, "" with `failure` set
// when the row does not hold. `avi_codecs` collects the frame codecs of the
// AVI files opened.
std::string CheckRow(const Row& r, std::string* failure, std::set<uint32_t>* avi_codecs) {
    codec_file* f = codec_file_open(Wide(r.path).c_str(), nullptr, nullptr);
    const uint32_t reason = codec_last_open_error();
    if (r.expect != "equal") {
        // "unsupported" or "damaged", with ":" and the reason's key where the row names it.
        const size_t colon = r.expect.find(':');
        const std::string kind = r.expect.substr(0, colon);
        const std::string key = colon == std::string::npos ? "" : r.expect.substr(colon + 1);
        const uint32_t want = kind == "damaged" ? kCodecOpenDamaged : kCodecOpenUnsupported;
        const CodecReason* given = codec_last_open_reason();
        if (f) {
            *failure = "opened (" + std::to_string(f->info.frame_count) + " frames of " +
                       std::to_string(f->info.bytes_per_pixel) + " bytes), not refused as \"" + ReasonText(want) +
                       "\"";
            codec_file_close(f);
        } else if (reason != want) {
            *failure = std::string("refused as \"") + ReasonText(reason) + "\", not as \"" + ReasonText(want) + "\"";
        } else if (!key.empty() && (!given || key != given->key)) {
            *failure = std::string("refused for ") + (given ? given->key : "no reason") + ", not for " + key;
        }
        return ReasonText(want) + (key.empty() ? "" : " (" + key + ")");
    }
    if (!f) {
        *failure = std::string("refused as \"") + ReasonText(reason) + "\"";
        return "";
    }
    if (f->info.kind == kCodecKindMovie && f->format == kCodecAvi && f->avi_reader)
        avi_codecs->insert(f->avi_reader->codec);
    const codec_file_info info = f->info;
    std::ostringstream why;
    if (info.bytes_per_pixel != r.bpp) why << info.bytes_per_pixel << " bytes per pixel, not " << r.bpp << "; ";
    if (info.frame_count != r.frames) why << info.frame_count << " frames, not " << r.frames << "; ";
    if (info.width != r.width || info.height != r.height)
        why << info.width << " x " << info.height << ", not " << r.width << " x " << r.height << "; ";
    int64_t largest = 0;
    if (why.str().empty()) {
        const std::string want = kvtest::ReadFileBytes(r.want);
        const uint64_t frame_bytes = info.width * info.height * info.bytes_per_pixel;
        std::string frame(frame_bytes, '\0');
        // In order, then the last and the first again on their own.
        std::vector<uint64_t> order;
        for (uint64_t k = 0; k < info.frame_count; ++k) order.push_back(k);
        if (info.frame_count > 1) order.insert(order.end(), {info.frame_count - 1, 0});
        for (uint64_t k : order) {
            if (codec_file_read_frame(f, 0, k, 0, frame.data()) != 1) {
                why << "frame " << k << " not read; ";
                continue;
            }
            uint64_t at = 0;
            const int64_t d =
                LargestDifference(frame, want.substr(k * frame_bytes, frame_bytes), SampleBytes(r.bpp), &at);
            if (d < 0) {
                why << "the expected frames are " << want.size() << " bytes; ";
                break;
            }
            if (uint64_t(d) > r.tolerance) {
                why << "frame " << k << " differs by " << d << " at sample " << at << " (" << r.tolerance
                    << " allowed); ";
                break;
            }
            if (d > largest) largest = d;
        }
    }
    codec_file_close(f);
    *failure = why.str();
    if (failure->size() >= 2) failure->resize(failure->size() - 2);  // the last "; "
    if (!failure->empty()) return "";
    std::string result = largest == 0 ? "equal" : "within " + std::to_string(largest);
    return result + " (frames " + std::to_string(info.frame_count) + ", bytes a pixel " +
           std::to_string(info.bytes_per_pixel) + ")";
}

// The AVI reader's frame codecs, from the list in its header.
std::map<uint32_t, std::string> AviFrameCodecs() {
    const std::string header = kvtest::ReadFileBytes(std::string(KV_SOURCE_DIR) + "/src/media/codec_avi.h");
    const size_t from = header.find("// Frame codecs.");
    const size_t to = header.find("};", from);
    std::map<uint32_t, std::string> codecs;
    if (from == std::string::npos || to == std::string::npos) return codecs;
    const std::string list = header.substr(from, to - from);
    const std::regex entry(R"((kAvi\w+)\s*=\s*(\d+))");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator(); ++it)
        codecs[static_cast<uint32_t>(std::stoul((*it)[2]))] = (*it)[1];
    return codecs;
}

// Cases of the table no tool here writes, and the tests of this program
// that hold them.
struct Elsewhere {
    const char* what;
    const char* test;  // suite.name
};
const Elsewhere kElsewhere[] = {
    {"an ImageJ stack past 4 GiB (tifffile, sparse)", "TiffInterop.StackPastFourGiBReadsEveryFrame"},
    {"an SPS with more than 255 picture-order offsets (x264 and OpenH264 write picture-order type 0 or 2 only)",
     "H264Syntax.MoreThan255PictureOrderOffsetsStopTheParse"},
    {"a failed JPEG read leaves the frame zeroed (a reader's failure, not a file of a tool)",
     "FrameGlue.FailedReadsLeaveTheFrameSizedImageZeroedForEveryReader"},
    {"a TIFF cut short while it is open", "TiffShrink.FramesPastTheCutFailAndTheRestReadAsBefore"},
    {"a small LZW TIFF of a large frame (decoded without a page of scratch; a frame the machine cannot hold)",
     "TiffMemory.LargeFramesDecodeWithoutAPageOfScratchOrAreRefused"},
};

TEST(ReadersInterop, FilesOfTheToolsReadAsTheToolsReadThemOrAreRefusedWithTheirReason) {
    KV_NEED_TOOLS("gm", "convert", "gst-launch-1.0", "ffmpeg", "tiffcp", "tiffinfo", "cjpeg", "djpeg", "img2dcm", "dcmconv", "dcm2pnm");
    kvtest::TempDir dir("readers_interop");
    const std::string script =
        kvtest::ReadFileBytes(std::string(KV_SOURCE_DIR) + "/tests/media/support/tool_files.py");
    ASSERT_FALSE(script.empty());
    std::string output;
    ASSERT_EQ(kvtest::RunPython(script + "\n", {dir.path()}, &output), 0) << "the tools' files were not all made";
    const std::vector<Row> rows = ReadManifest(dir.file("manifest.tsv"));
    ASSERT_FALSE(rows.empty());

    std::vector<std::string> failures;
    std::set<uint32_t> avi_codecs;
    std::map<std::string, int> counts;
    std::ostringstream table;
    for (const Row& r : rows) {
        std::string failure;
        const std::string result = CheckRow(r, &failure, &avi_codecs);
        const std::string line =
            Name(r.path) + " (" + r.writer + (r.decoder == "-" ? "" : "; read by " + r.decoder) + "): ";
        if (!failure.empty()) {
            failures.push_back(line + failure);
            table << "FAIL " << line << failure << "\n";
            continue;
        }
        ++counts[result.rfind("within", 0) == 0 ? "within tolerance" : result.substr(0, result.find(" ("))];
        table << "ok   " << line << result << (r.note.empty() ? "" : " -- " + r.note) << "\n";
    }
    std::string all_failures;
    for (const std::string& f : failures) all_failures += "\n  " + f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << rows.size() << " rows do not hold:" << all_failures;
    const char* show = std::getenv("KV_READERS_TABLE");
    if (show && *show) std::printf("%s", table.str().c_str());
    std::printf("[ table    ] %zu rows:", rows.size());
    for (const auto& [what, n] : counts) std::printf(" %d %s;", n, what.c_str());
    std::printf(" %zu failed\n", failures.size());

    // Every kind the facade opens has a row.
    std::set<std::string> with_rows;
    for (const Row& r : rows) with_rows.insert(Extension(r.path));
    const std::set<std::string> extensions = kvmedia::FacadeExtensions();
    EXPECT_GE(extensions.size(), 9u);
    for (const std::string& e : extensions) EXPECT_TRUE(with_rows.count(e)) << "no file of a tool for ." << e;
    // And every frame codec of the AVI reader.
    const std::map<uint32_t, std::string> codecs = AviFrameCodecs();
    EXPECT_GE(codecs.size(), 4u) << "the AVI reader's list of frame codecs was not found";
    for (const auto& [code, name] : codecs) EXPECT_TRUE(avi_codecs.count(code)) << "no AVI file of a tool in " << name;

    for (const Elsewhere& e : kElsewhere) EXPECT_TRUE(kvtest::TestExists(e.test)) << e.what << ": " << e.test << " is gone";
}

}  // namespace
