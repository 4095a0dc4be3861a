// Every file writer korvane has against the readers users have: ffprobe and
// ffmpeg, ImageMagick, tifffile, PIL, OpenCV, GStreamer (gst-discoverer-1.0
// and a decode pipeline) and, for the ozt container, numpy over its layout.
// The writers are found from the code's own lists (the writable extensions,
// the depths each writer takes, the AVI frame codecs, the image modules'
// pixel formats), so a new writer or depth gets a row or fails here. Each
// reader must see the same frame count, rate and pixels: lossless files
// exactly, lossy ones within 3 levels of our own read-back (GStreamer on
// H.264 within 8: its chroma upsampling is its own). A reader that cannot
// take a kind at all says why in the table instead.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/imgbuff.h"
#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/frame_output.h"
#include "media/image_module.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kW = 64, kH = 48, kFrames = 3;
constexpr uint64_t kMovieInterval = 33367;  // 29.97 frames a second
constexpr uint64_t kModuleTime = 40;        // ms: the module interface's unit
constexpr uint64_t kStillDepths[] = {1, 2, 3, 4, 6, 12};

// One written file (or numbered run) and how it was made.
struct Row {
    std::string key;   // "<extension> <mode> <depth>[ <variant>]"
    std::string ext;
    std::string mode;  // still, pages, sequence, movie, module
    uint64_t bpp = 0;
    uint32_t avi_codec = 0;
    bool opendml = false;
    int32_t pixel_format = 0;  // module rows
    uint64_t frames = 1;
    uint64_t interval = 0;  // µs
    bool lossy = false;
    std::string file;   // the file, or the first of a numbered run
    std::string last;   // the last of a numbered run
};

std::string Ext(const std::string& word) {
    std::string e;
    for (char c : word) e += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

std::vector<std::string> Words(const wchar_t* list) {
    std::vector<std::string> words;
    std::string w;
    for (const wchar_t* p = list; p && *p; ++p) {
        if (*p == L' ') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += static_cast<char>(*p);
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

// Frame k of a row: smooth for lossy codings, every level for lossless ones.
std::string Frame(const Row& r, uint64_t k, uint64_t bytes_per_pixel) {
    std::string px(kW * kH * bytes_per_pixel, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(px.data());
    const uint64_t channels = (bytes_per_pixel == 3 || bytes_per_pixel == 6 || bytes_per_pixel == 12) ? 3 : 1;
    const uint64_t sample = bytes_per_pixel / channels;
    for (uint64_t y = 0; y < kH; ++y)
        for (uint64_t x = 0; x < kW; ++x)
            for (uint64_t c = 0; c < channels; ++c) {
                uint64_t v;
                if (r.lossy) {
                    // 8 bits only: shades between 40 and 215.
                    const uint64_t shade[3] = {40 + 2 * x + 5 * k, 60 + 2 * y + 3 * k, 200 - x - y};
                    v = channels == 1 ? 40 + x + y + 7 * k : shade[c];
                } else {
                    const uint64_t i = (y * kW + x) * channels + c;
                    v = (i * 2654435761u + k * 40503u + c * 977u) ^ (i << 7);
                }
                uint8_t* s = p + ((y * kW + x) * channels + c) * sample;
                for (uint64_t b = 0; b < sample; ++b) s[b] = static_cast<uint8_t>(v >> (8 * (b % 8)) ^ b);
            }
    return px;
}

uint64_t ModuleBytes(int32_t format) {
    static const uint64_t kBytes[8] = {0, 1, 2, 4, 3, 6, 12, 24};
    return format >= 1 && format <= 7 ? kBytes[format] : 0;
}

class WritersInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* keep = std::getenv("KV_INTEROP_KEEP");
        if (keep && *keep) {
            folder_ = keep;
            fs::create_directories(folder_);
        } else {
            dir_ = new kvtest::TempDir("interop");
            folder_ = dir_->path();
        }
        fs::create_directories(folder_ + "/plugin");
        fs::copy_file(std::string(KV_BINARY_DIR) + "/bin/plugin/ozt.wim", folder_ + "/plugin/ozt.wim",
                      fs::copy_options::overwrite_existing);
        LoadImageModules(Wide(folder_ + "/plugin").c_str());
    }
    static void TearDownTestSuite() {
        UnloadImageModules();
        delete dir_;
        dir_ = nullptr;
    }
    static std::string Path(const std::string& name) { return folder_ + "/" + name; }

    static kvtest::TempDir* dir_;
    static std::string folder_;
};
kvtest::TempDir* WritersInterop::dir_ = nullptr;
std::string WritersInterop::folder_;

// Whether the facade's writer for `ext` takes a file of this description.
bool FacadeTakes(const std::string& probe, const codec_file_info& info, const codec_write_options& options) {
    codec_file* f = codec_file_create(Wide(probe).c_str(), &info, &options);
    if (!f) return false;
    codec_file_close(f);
    std::remove(probe.c_str());
    return true;
}

// Every writer, each depth it takes and each of its variants, from the
// code's own lists.
std::vector<Row> EnumerateWriters(const std::string& probe_folder) {
    std::vector<Row> rows;
    std::set<std::string> identities;
    codec_write_options options{};
    options.jpeg_quality = 90;
    options.mp4_bitrate = 5000000;
    for (const std::string& word : Words(GetWritableExtensionList())) {
        const std::string ext = Ext(word);
        const std::wstring probe_name = Wide(probe_folder + "/probe." + ext);
        uint64_t format = 0;
        const uint64_t kind = codec_extension_lookup(probe_name.c_str(), probe_name.size(), &format);
        ImageModule* module = FindImageModule(Wide(ext).c_str());
        // One writer serves its synonyms (tif and tiff, jpg and jpeg); an
        // image module claims an extension before the built-in writers.
        const std::string identity = module ? "module " + ext : std::to_string(kind) + ":" + std::to_string(format);
        if (!identities.insert(identity).second) continue;
        const std::string probe = probe_folder + "/probe." + ext;
        if (module) {
            const uint32_t caps = GetImageModuleCaps(Wide(probe).c_str());
            for (int32_t f = 1; f <= 7; ++f) {
                if (!(caps & (1u << (f - 1)))) continue;
                Row r;
                r.ext = ext;
                r.mode = "module";
                r.pixel_format = f;
                r.bpp = ModuleBytes(f);
                r.frames = kFrames;
                r.interval = kModuleTime * 1000;
                r.key = ext + " movie " + std::to_string(r.bpp);
                rows.push_back(r);
            }
            continue;
        }
        if (kind == kCodecKindStill) {
            bool sequence = false;
            for (uint64_t bpp : kStillDepths) {
                codec_file_info info{kCodecKindStill, 1, 1, bpp, kW, kH, 0};
                if (!FacadeTakes(probe, info, options)) continue;
                Row r;
                r.ext = ext;
                r.bpp = bpp;
                r.lossy = format == kCodecJpeg;
                r.mode = "still";
                r.key = ext + " still " + std::to_string(bpp);
                rows.push_back(r);
                if (IsMultiFrameExtension(Wide(ext).c_str())) {
                    r.mode = "pages";
                    r.frames = kFrames;
                    r.key = ext + " pages " + std::to_string(bpp);
                    rows.push_back(r);
                }
                // A numbered run writes each file with the same writer: one
                // depth of each shows the run.
                if (!sequence) {
                    sequence = true;
                    r.mode = "sequence";
                    r.frames = kFrames;
                    r.key = ext + " sequence " + std::to_string(bpp);
                    rows.push_back(r);
                }
            }
        } else if (kind == kCodecKindMovie) {
            // Frame codecs the writer takes, counted up until one is refused.
            const uint32_t codecs = format == kCodecAvi ? 16 : 1;
            for (uint32_t c = 0; c < codecs; ++c) {
                codec_write_options o = options;
                o.avi_codec = c;
                bool any = false;
                for (uint64_t bpp : kStillDepths) {
                    codec_file_info info{kCodecKindMovie, 1, kFrames, bpp, kW, kH, kMovieInterval};
                    if (!FacadeTakes(probe, info, o)) continue;
                    any = true;
                    static const char* const kAviCodecs[] = {"raw", "mjpg", "png"};
                    Row r;
                    r.ext = ext;
                    r.mode = "movie";
                    r.bpp = bpp;
                    r.avi_codec = c;
                    r.frames = kFrames;
                    r.interval = kMovieInterval;
                    r.lossy = format == kCodecMp4 || (format == kCodecAvi && c == kAviMjpg);
                    r.key = ext + " movie " + std::to_string(bpp);
                    if (format == kCodecAvi) r.key += std::string(" ") + (c < 3 ? kAviCodecs[c] : "codec?");
                    rows.push_back(r);
                }
                if (!any) break;
            }
        } else {
            Row r;
            r.ext = ext;
            r.key = ext + " unknown";
            rows.push_back(r);
        }
    }
    // OpenDML: the AVI writer past its RIFF limit, made small by the test seam.
    Row odml;
    odml.ext = "avi";
    odml.mode = "movie";
    odml.bpp = 3;
    odml.opendml = true;
    odml.frames = 8;
    odml.interval = kMovieInterval;
    odml.key = "avi movie 3 raw opendml";
    rows.push_back(odml);
    return rows;
}

// Writes the row's file(s) and the source frames; false on failure.
bool WriteRow(Row& r, const std::string& folder, std::string* source) {
    codec_write_options options{};
    options.jpeg_quality = 90;
    options.avi_codec = r.avi_codec;
    options.mp4_bitrate = 5000000;
    std::string stem = r.key;
    for (char& c : stem)
        if (c == ' ') c = '_';
    source->clear();
    for (uint64_t k = 0; k < r.frames; ++k) *source += Frame(r, k, r.bpp);
    const uint64_t frame_bytes = kW * kH * r.bpp;
    auto frame = [&](uint64_t k) { return source->data() + k * frame_bytes; };
    if (r.mode == "sequence") {
        r.file = folder + "/" + stem + "_0001." + r.ext;
        r.last = folder + "/" + stem + "_0003." + r.ext;
        codec_file_info info{kCodecKindStill, 1, r.frames, r.bpp, kW, kH, 0};
        codec_file* f = codec_sequence_create(Wide(r.file).c_str(), &info, &options);
        if (!f) return false;
        bool ok = true;
        for (uint64_t k = 0; k < r.frames; ++k) ok = ok && codec_file_write_frame(f, 0, 0, frame(k)) == 1;
        return codec_file_close(f) == 1 && ok;
    }
    r.file = folder + "/" + stem + "." + r.ext;
    if (r.mode == "module") {
        ImageModuleStream* s = CreateModuleStream(Wide(r.file).c_str(), kModuleStreamMovie, kW, kH,
                                                  static_cast<uint16_t>(r.bpp * 8), r.frames, kModuleTime);
        if (!s) return false;
        bool ok = true;
        for (uint64_t k = 0; k < r.frames; ++k) ok = ok && WriteModulePixels(s, frame(k)) == 1;
        if (!CloseModuleStream(s)) {
            DiscardModuleStream(s);
            return false;
        }
        return ok;
    }
    if (r.opendml) {
        AviWriterOptions o{0, 0, 0, 0, 40000};
        AviStream* s = codec_avi_create(r.file.c_str(), kW, kH, 24, r.interval, &o);
        if (!s) return false;
        bool ok = true;
        for (uint64_t k = 0; k < r.frames; ++k) ok = ok && codec_avi_write_one(s, frame(k)) == 1;
        return codec_avi_close(s) == 1 && ok;
    }
    codec_file_info info{r.mode == "movie" ? kCodecKindMovie : kCodecKindStill, 1, r.frames, r.bpp, kW, kH, r.interval};
    codec_file* f = codec_file_create(Wide(r.file).c_str(), &info, &options);
    if (!f) return false;
    bool ok = true;
    for (uint64_t k = 0; k < r.frames; ++k) ok = ok && codec_file_write_frame(f, 0, 0, frame(k)) == 1;
    return codec_file_close(f) == 1 && ok;
}

// Reads the row back as korvane opens it; the frames' bytes, the frame
// count and interval through the out arguments.
bool ReadBack(const Row& r, std::string* pixels, uint64_t* frames, uint64_t* interval) {
    pixels->clear();
    if (r.mode == "module") {
        ImageModuleStream* s = static_cast<ImageModuleStream*>(calloc(1, sizeof(ImageModuleStream)));
        s->module = FindImageModule(Wide(r.ext).c_str());
        if (!OpenModuleStream(s, Wide(r.file).c_str())) {
            DiscardModuleStream(s);
            return false;
        }
        *frames = s->frames;
        *interval = s->time * 1000;
        CImgBuff image;
        bool ok = true;
        for (uint64_t k = 0; k < s->frames && ok; ++k) {
            ok = ReadModuleFrame(s, &image, k) == 1;
            if (ok)
                pixels->append(reinterpret_cast<const char*>(image.buffer->pixels),
                               kW * kH * image.buffer->BytesPerPixel());
        }
        return CloseModuleStream(s) == 1 && ok;
    }
    codec_file* f = r.mode == "sequence" ? codec_sequence_open(Wide(r.file).c_str(), Wide(r.last).c_str())
                                         : codec_file_open(Wide(r.file).c_str(), nullptr, nullptr);
    if (!f) return false;
    *frames = f->info.frame_count;
    *interval = f->info.frame_interval;
    const uint64_t bytes = f->info.width * f->info.height * f->info.bytes_per_pixel;
    std::string frame(bytes, '\0');
    bool ok = f->info.width == kW && f->info.height == kH;
    for (uint64_t k = 0; k < *frames && ok; ++k) {
        ok = codec_file_read_frame(f, 0, k, 0, frame.data()) == 1;
        pixels->append(frame);
    }
    codec_file_close(f);
    return ok;
}

}  // namespace

// The table's rows: every writer with every depth and variant it takes.
// A writer the code gains (a format, a depth, a frame codec, a module's
// pixel format) changes the enumeration and fails here until it has a row
// and the readers' script knows how each tool reads it.
const char* const kKnownRows[] = {
    "avi movie 1 raw",  "avi movie 3 raw",  "avi movie 1 mjpg", "avi movie 3 mjpg", "avi movie 1 png",
    "avi movie 3 png",  "avi movie 3 raw opendml",
    "mp4 movie 1",      "mp4 movie 3",
    "tif still 1",      "tif still 2",      "tif still 3",      "tif still 4",      "tif still 6",
    "tif still 12",     "tif pages 1",      "tif pages 2",      "tif pages 3",      "tif pages 4",
    "tif pages 6",      "tif pages 12",     "tif sequence 1",
    "jpg still 1",      "jpg still 3",      "jpg sequence 1",
    "png still 1",      "png still 2",      "png still 3",      "png still 6",      "png sequence 1",
    "bmp still 1",      "bmp still 3",      "bmp sequence 1",
    "ozt movie 1",      "ozt movie 2",      "ozt movie 3",      "ozt movie 4",      "ozt movie 6",
    "ozt movie 12",     "ozt movie 24",
};
const char* const kReaders[] = {"ffmpeg", "ImageMagick", "tifffile", "PIL", "OpenCV", "GStreamer", "numpy"};

TEST_F(WritersInterop, EveryWriterReadsAlikeInTheToolsUsersHave) {
    KV_NEED_TOOLS("ffmpeg", "ffprobe", "convert", "gst-launch-1.0", "gst-discoverer-1.0", "python3:tifffile",
                  "python3:PIL", "python3:cv2", "python3:numpy");
    ASSERT_NE(g_ImageModules, nullptr) << "the ozt module did not load";

    std::vector<Row> rows = EnumerateWriters(folder_);
    std::set<std::string> enumerated, known(std::begin(kKnownRows), std::end(kKnownRows));
    for (const Row& r : rows) {
        enumerated.insert(r.key);
        EXPECT_TRUE(known.count(r.key)) << "a writer without a row in the readers' table: " << r.key;
    }
    for (const std::string& k : known) EXPECT_TRUE(enumerated.count(k)) << "a row no writer makes any more: " << k;

    std::ostringstream manifest;
    for (Row& r : rows) {
        SCOPED_TRACE(r.key);
        std::string source;
        ASSERT_TRUE(WriteRow(r, folder_, &source));
        std::string ours;
        uint64_t frames = 0, interval = 0;
        ASSERT_TRUE(ReadBack(r, &ours, &frames, &interval));
        EXPECT_EQ(frames, r.frames);
        EXPECT_EQ(interval, r.interval);
        std::string stem = r.key;
        for (char& c : stem)
            if (c == ' ') c = '_';
        kvtest::WriteFileBytes(Path(stem + ".source"), source);
        kvtest::WriteFileBytes(Path(stem + ".ours"), ours);
        // Lossless files read back as written, but for 32-bit samples, which
        // TIFF stores as floats: the readers are held to those floats.
        if (!r.lossy && r.bpp != 4 && r.bpp != 12) {
            EXPECT_TRUE(ours == source);
        }
        manifest << r.key << '\t' << r.ext << '\t' << r.mode << '\t' << r.bpp << '\t' << r.frames << '\t'
                 << r.interval << '\t' << (r.lossy ? 1 : 0) << '\t' << r.file << '\t' << r.last << '\t'
                 << Path(stem + ".source") << '\t' << Path(stem + ".ours") << '\n';
    }
    kvtest::WriteFileBytes(Path("manifest.tsv"), manifest.str());
    fs::create_directories(Path("readers"));
    const std::string script =
        kvtest::ReadFileBytes(std::string(KV_SOURCE_DIR) + "/tests/media/support/interop_readers.py");
    std::string out;
    ASSERT_EQ(kvtest::RunPython(script, {Path("manifest.tsv"), Path("readers")}, &out), 0) << out;

    // key -> reader -> result
    std::map<std::string, std::map<std::string, std::string>> table;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        ASSERT_NE(b, std::string::npos) << line;
        const std::string key = line.substr(0, a), reader = line.substr(a + 1, b - a - 1);
        EXPECT_TRUE(table[key].emplace(reader, line.substr(b + 1)).second) << "twice: " << line;
    }
    std::printf("writer \\ reader");
    for (const char* reader : kReaders) std::printf(" | %s", reader);
    std::printf("\n");
    for (const Row& r : rows) {
        std::printf("%s", r.key.c_str());
        for (const char* reader : kReaders) {
            const auto found = table[r.key].find(reader);
            ASSERT_NE(found, table[r.key].end()) << r.key << " has no result from " << reader;
            const std::string& result = found->second;
            EXPECT_EQ(result.rfind("FAIL", 0), std::string::npos) << r.key << " in " << reader << ": " << result;
            std::printf(" | %s", result.c_str());
        }
        std::printf("\n");
    }
}
