// MP4 reading: libx264 movies made by ffmpeg read frame for frame as
// ffmpeg decodes them, frame-exact random access, the scan's progress, and
// files that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "media/codec.h"
#include "media/codec_formats.h"
#include "media/codec_reason.h"
#include "media/h264.h"
#include "media/mp4.h"
#include "media/mp4_read.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

constexpr const char* kSource = "-f lavfi -i testsrc2=size=320x240:rate=30:duration=2";
constexpr const char* kX264 = " -c:v libx264 -pix_fmt yuv420p ";
constexpr const char* kBaseline = "-profile:v baseline -bf 0 -g 30";
// Mean absolute difference of the display-width frames from ffmpeg's: the
// luma of the two resamplers differs by about 1.3, the chroma (which ours
// interpolates at the luma's positions) by more; the cut picture differs
// by about 25 in luma alone.
constexpr double kScaleTolerance = 8.0;

// The libx264 movies, each made on first use.
std::string Movie(const std::string& name) {
    std::string args;
    if (name == "base") args = std::string(kSource) + kX264 + kBaseline;
    if (name == "main") args = std::string(kSource) + kX264 + "-profile:v main -bf 0";
    if (name == "high") args = std::string(kSource) + kX264 + "-profile:v high -bf 0";
    if (name == "bframes") args = std::string(kSource) + kX264 + "-profile:v high -bf 2";
    if (name == "intra") args = std::string(kSource) + kX264 + "-g 1";
    if (name == "audio")
        args = "-f lavfi -i sine=frequency=440:duration=2 " + std::string(kSource) + " -map 0:a -map 1:v -c:a aac" +
               kX264 + kBaseline;
    if (name == "onegop")
        args = "-f lavfi -i testsrc2=size=64x48:rate=30:duration=2" + std::string(kX264) +
               "-profile:v baseline -bf 0 -x264-params keyint=600:scenecut=0";
    if (name == "rows180") args = "-f lavfi -i testsrc2=size=320x180:rate=30:duration=2" + std::string(kX264) + kBaseline;
    // Valid movies of kinds the reader does not take.
    if (name == "fragmented") args = std::string(kSource) + kX264 + kBaseline + " -movflags frag_keyframe+empty_moov";
    if (name == "high10") args = std::string(kSource) + " -c:v libx264 -pix_fmt yuv420p10le -profile:v high10 -bf 0";
    if (name == "high444") args = std::string(kSource) + " -c:v libx264 -pix_fmt yuv444p -profile:v high444 -bf 0";
    // Lossless coding: x264 writes High 4:4:4 Predictive even at 4:2:0.
    if (name == "lossless") args = std::string(kSource) + " -c:v libx264 -pix_fmt yuv420p -qp 0 -bf 0";
    if (name == "interlaced") args = std::string(kSource) + kX264 + "-flags +ildct+ilme -bf 0";
    if (name == "hevc") args = std::string(kSource) + " -c:v libx265 -pix_fmt yuv420p -tag:v hvc1";
    if (name == "mpeg4") args = std::string(kSource) + " -c:v mpeg4";
    if (name == "sound") args = "-f lavfi -i sine=frequency=440:duration=1 -c:a aac";
    // A movie of 10-frame groups and the same cut by ffmpeg without decoding:
    // its edit list hides the pictures between the key frame and the cut.
    if (name == "gop10")
        args = "-f lavfi -i testsrc2=size=64x48:rate=30:duration=2" + std::string(kX264) + "-profile:v baseline -bf 0 -g 10";
    if (name == "cut") args = "-ss 0.5 -i " + kvtest::ShellQuote(Movie("gop10")) + " -c copy";
    if (name == "ntsc") args = "-f lavfi -i testsrc2=size=64x48:rate=30000/1001:duration=1" + std::string(kX264) + kBaseline;
    if (name == "film") args = "-f lavfi -i testsrc2=size=64x48:rate=24000/1001:duration=1" + std::string(kX264) + kBaseline;
    if (name == "pal") args = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1" + std::string(kX264) + kBaseline;
    // Pixels that are not square: the track header's width is the display
    // width, narrower (34 coded, 24 shown) or wider (24 coded, 48 shown).
    if (name == "narrow")
        args = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1,gblur=sigma=3,scale=34:18" + std::string(kX264) + "-bf 0";
    if (name == "wide")
        args = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1,gblur=sigma=3,scale=24:18,setsar=2" + std::string(kX264) + "-bf 0";
    const std::string path = kvmp4::CachedMovie(name, args);
    EXPECT_FALSE(path.empty()) << "ffmpeg could not make " << name;
    return path;
}

// The decoder's current picture as tight I420 planes.
std::string HeldYuv(const Mp4Reader* r) {
    const H264Decoder& d = r->decoder;
    std::string out;
    for (uint32_t row = 0; row < d.height; ++row) out.append(reinterpret_cast<const char*>(d.y) + row * d.y_stride, d.width);
    for (const uint8_t* plane : {d.u, d.v})
        for (uint32_t row = 0; row < (d.height + 1) / 2; ++row)
            out.append(reinterpret_cast<const char*>(plane) + row * d.uv_stride, (d.width + 1) / 2);
    return out;
}

// Every frame read in order, as RGB and as the decoder's I420 picture.
void ReadAll(codec_file* f, std::string* rgb, std::string* yuv) {
    const uint64_t bytes = f->info.width * f->info.height * 3;
    std::string frame(bytes, '\0');
    for (uint64_t k = 0; k < f->info.frame_count; ++k) {
        ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1) << "frame " << k;
        rgb->append(frame);
        if (yuv) yuv->append(HeldYuv(f->mp4_reader));
    }
}

TEST(Mp4Movies, LibX264MoviesReadAsFfmpegDecodesThem) {
    const struct {
        const char* name;
        uint64_t width, height;
    } cases[] = {
        {"base", 320, 240},
        {"high", 320, 240},
        {"audio", 320, 240},
        {"rows180", 320, 180},
        {"intra", 320, 240},  // every frame a key frame, without a sync-sample table
    };
    // numpy's RGB of ffmpeg's pictures, at and around the key frames, one
    // run for each size.
    const uint64_t checked[] = {0, 1, 29, 30, 59};
    std::string yuv_by_size[2], ours_by_size[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codec_file* f = codec_file_open(Wide(Movie(c.name)).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.kind, kCodecKindMovie);
        EXPECT_EQ(f->info.width, c.width);
        EXPECT_EQ(f->info.height, c.height);
        EXPECT_EQ(f->info.bytes_per_pixel, 3u);
        EXPECT_EQ(f->info.frame_count, 60u);
        EXPECT_EQ(f->info.frame_interval, 33333u);
        std::string rgb, yuv;
        ReadAll(f, &rgb, &yuv);
        EXPECT_EQ(codec_file_close(f), 1);
        const std::string expected_yuv = kvmp4::CachedYuv(Movie(c.name));
        ASSERT_EQ(expected_yuv.size(), c.width * c.height * 3 / 2 * 60);
        EXPECT_TRUE(yuv == expected_yuv);
        const int size = c.height == 240 ? 0 : 1;
        const uint64_t yuv_bytes = c.width * c.height * 3 / 2, rgb_bytes = c.width * c.height * 3;
        for (uint64_t k : checked) {
            yuv_by_size[size] += expected_yuv.substr(k * yuv_bytes, yuv_bytes);
            ours_by_size[size] += rgb.substr(k * rgb_bytes, rgb_bytes);
        }
    }
    // The movies say nothing of their colours: BT.601 in limited range.
    const std::vector<std::string> numpy =
        kvmp4::NumpyRgbOfYuvAll({{yuv_by_size[0], 320, 240, 2, false}, {yuv_by_size[1], 320, 180, 2, false}});
    for (int size = 0; size < 2; ++size) {
        const std::string& expected = numpy[size];
        EXPECT_EQ(expected.size(), ours_by_size[size].size());
        EXPECT_TRUE(ours_by_size[size] == expected) << "size " << size;
    }
}

// The movie with its composition offsets hidden: the "ctts" box becomes
// "free", as some muxers leave B-frames without offsets.
std::string WithoutOffsets(const std::string& movie, const std::string& path) {
    kvmp4::Mp4File m;
    if (!m.Read(kvtest::ReadFileBytes(movie)) || !m.Find("ctts")) return {};
    m.Find("ctts")->type = "free";
    return kvtest::WriteFileBytes(path, m.Write()) ? path : std::string();
}

// The movie with its configuration box changed by `edit`.
std::string WithConfiguration(const std::string& movie, const std::string& path,
                              const std::function<void(std::string&)>& edit) {
    kvmp4::Mp4File m;
    if (!m.Read(kvtest::ReadFileBytes(movie)) || !m.Find("avcC")) return {};
    edit(m.Find("avcC")->data);
    return kvtest::WriteFileBytes(path, m.Write()) ? path : std::string();
}

// avcC: 6 header bytes, the SPS after its 2-byte length, the PPS count,
// the PPS after its length. Each set given twice.
void TwoSequenceSets(std::string& d) {
    const size_t sps = 2 + (static_cast<uint8_t>(d[6]) << 8 | static_cast<uint8_t>(d[7]));
    d[5] = static_cast<char>(0xE2);
    d.insert(6, d.substr(6, sps));
}
void TwoPictureSets(std::string& d) {
    const size_t count = 6 + 2 + (static_cast<uint8_t>(d[6]) << 8 | static_cast<uint8_t>(d[7]));
    d[count] = 2;
    const size_t pps = 2 + (static_cast<uint8_t>(d[count + 1]) << 8 | static_cast<uint8_t>(d[count + 2]));
    d.insert(count + 1, d.substr(count + 1, pps));
}

// Configurations of several parameter sets give the decoder all of them:
// the movie reads as with one of each.
TEST(Mp4Movies, ConfigurationsOfSeveralParameterSetsRead) {
    kvtest::TempDir dir("mp4_sets");
    codec_file* f = codec_file_open(Wide(Movie("base")).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    std::string expected;
    ReadAll(f, &expected, nullptr);
    codec_file_close(f);
    for (const auto& edit : {TwoSequenceSets, TwoPictureSets}) {
        const std::string path = WithConfiguration(Movie("base"), dir.file("sets.mp4"), edit);
        ASSERT_FALSE(path.empty());
        f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.frame_count, 60u);
        std::string read;
        ReadAll(f, &read, nullptr);
        EXPECT_TRUE(read == expected);
        codec_file_close(f);
    }
}

// The movie with the boxes of type `type` changed by `edit`; empty when the
// movie has none.
std::string WithBox(const std::string& movie, const std::string& path, const std::string& type,
                    const std::function<void(kvmp4::Box&)>& edit) {
    kvmp4::Mp4File m;
    if (!m.Read(kvtest::ReadFileBytes(movie)) || !m.Find(type)) return {};
    edit(*m.Find(type));
    return kvtest::WriteFileBytes(path, m.Write()) ? path : std::string();
}

// A leaf box's data with the big-endian word at `at` set to `value`.
std::function<void(kvmp4::Box&)> SetWord(size_t at, uint32_t value) {
    return [at, value](kvmp4::Box& b) { kvmp4::PutBe32(b.data, at, value); };
}

// A box of the type around the data.
std::string BoxBytes(const std::string& type, const std::string& data) {
    return kvmp4::Be32(static_cast<uint32_t>(8 + data.size())) + type + data;
}

// Reasons shown by tests of their own.
const std::map<std::string, const char*> kReasonsElsewhere = {
    {"mp4.matrix", "Mp4Movies.PicturesConvertWithTheMatrixAndRangeTheirFileSays"},
    {"mp4.size_change", "Mp4StreamChanges.FramesThatAreNoPicturesOfTheMovieCannotBeRead"},
    {"mp4.colour_change", "Mp4StreamChanges.FramesThatAreNoPicturesOfTheMovieCannotBeRead"},
    {"mp4.other_entry", "Mp4Entries.EveryDescriptionReadsWithItsOwnParameterSetsAndEveryTrackFromItsFirstWholePicture"},
    {"mp4.before_recovery",
     "Mp4Entries.EveryDescriptionReadsWithItsOwnParameterSetsAndEveryTrackFromItsFirstWholePicture"},
    {"mp4.nal_past_sample", "Mp4OneAnswer.EveryCheckOfASampleSaysWhyWithItsCounts"},
    {"mp4.nal_length_cut", "Mp4OneAnswer.EveryCheckOfASampleSaysWhyWithItsCounts"},
    {"mp4.sample_unread", "Mp4OneAnswer.EveryCheckOfASampleSaysWhyWithItsCounts"},
    {"mp4.sample_size", "Mp4OneAnswer.EveryCheckOfASampleSaysWhyWithItsCounts"},
    {"mp4.decoder_refused", "Mp4OneAnswer.AFrameSaysTheSameWhoeverReachesItFirst"},
    {"mp4.no_picture", "Mp4OneAnswer.AFrameSaysTheSameWhoeverReachesItFirst"},
};

// Valid movies of kinds the reader does not take are refused as not
// supported, and movies broken in one structure each as damaged, each
// naming its reason; so is a movie opened without the H.264 library. Every
// reason of the reader has a row here or a test of its own.
TEST(Mp4Movies, KindsTheReaderDoesNotTakeAreRefusedAsNotSupported) {
    kvtest::TempDir dir("mp4_kinds");
    const std::string base = Movie("base");
    const std::string whole = kvtest::ReadFileBytes(base);
    auto bytes = [&dir](const std::string& name, const std::string& data) {
        const std::string path = dir.file(name);
        return kvtest::WriteFileBytes(path, data) ? path : std::string();
    };
    // ffmpeg writes the movie box after the media data: a recording that
    // stopped before it has none, and the media data box of one cut in the
    // middle runs past the end.
    size_t movie_box = 0;
    for (size_t at = 0; at + 8 <= whole.size(); at += kvmp4::GetBe32(whole, at))
        if (whole.compare(at + 4, 4, "moov") == 0) movie_box = at;
    ASSERT_GT(movie_box, whole.size() / 2);
    std::string nested = BoxBytes("free", "");
    for (int i = 0; i < 40; ++i) nested = BoxBytes("trak", nested);
    const struct {
        std::string path;
        const char* key;
        bool without_library = false;
    } cases[] = {
        {Movie("bframes"), "mp4.b_frames"},
        {WithoutOffsets(Movie("bframes"), dir.file("no_ctts.mp4")), "mp4.b_frames"},
        {Movie("fragmented"), "mp4.fragmented"},
        {Movie("high10"), "mp4.depth"},
        {Movie("high444"), "mp4.chroma"},
        {Movie("interlaced"), "mp4.interlaced"},
        {Movie("lossless"), "mp4.profile"},
        // A kind not read is not supported whether or not its samples lie
        // in the file.
        {WithBox(Movie("lossless"), dir.file("lossless_cut.mp4"), "stco",
                 SetWord(8, static_cast<uint32_t>(kvtest::ReadFileBytes(Movie("lossless")).size()))),
         "mp4.profile"},
        {WithBox(Movie("bframes"), dir.file("bframes_cut.mp4"), "stco",
                 SetWord(8, static_cast<uint32_t>(kvtest::ReadFileBytes(Movie("bframes")).size()))),
         "mp4.b_frames"},
        {Movie("hevc"), "mp4.coding"},
        {Movie("mpeg4"), "mp4.coding"},
        {Movie("sound"), "mp4.no_video"},
        {WithConfiguration(base, dir.file("len2.mp4"), [](std::string& d) { d[4] = static_cast<char>(0xFD); }),
         "mp4.nal_length"},
        {base, "mp4.h264_library", true},
        // Damaged: the box tree.
        {bytes("cut_short.mp4", whole.substr(0, whole.size() / 2)), "mp4.box_past_end"},
        {bytes("nested.mp4", BoxBytes("ftyp", "isom") + nested), "mp4.box_tree"},
        {bytes("header.mp4", kvmp4::Be32(4) + whole.substr(4)), "mp4.box_header"},
        {bytes("no_moov.mp4", whole.substr(0, movie_box)), "mp4.no_movie"},
        {WithBox(base, dir.file("no_mdat.mp4"), "mdat", [](kvmp4::Box& b) { b.type = "free"; }), "mp4.no_media_data"},
        // The track and its sample tables.
        {WithBox(base, dir.file("tkhd.mp4"), "tkhd", [](kvmp4::Box& b) { b.data.resize(40); }), "mp4.track_header"},
        {WithBox(base, dir.file("width.mp4"), "tkhd", SetWord(76, 0)), "mp4.track_size"},
        {WithBox(base, dir.file("stsd.mp4"), "stsd", [](kvmp4::Box& b) { b.children.clear(); }), "mp4.sample_entry"},
        {WithConfiguration(base, dir.file("avcc.mp4"), [](std::string& d) { d.resize(9); }), "mp4.parameter_sets"},
        {WithBox(base, dir.file("mdhd.mp4"), "mdhd", SetWord(12, 0)), "mp4.timing"},
        {WithBox(base, dir.file("stsz.mp4"), "stsz", SetWord(12, 0)), "mp4.sample_sizes"},
        {WithBox(base, dir.file("stsc.mp4"), "stsc", SetWord(8, 0)), "mp4.chunks"},
        {WithBox(base, dir.file("stco.mp4"), "stco", SetWord(8, static_cast<uint32_t>(whole.size()))),
         "mp4.samples_past_end"},
        {WithBox(base, dir.file("stss.mp4"), "stss", SetWord(4, 0)), "mp4.sync_samples"},
        {WithBox(Movie("bframes"), dir.file("ctts.mp4"), "ctts", [](kvmp4::Box& b) { b.data.resize(12); }),
         "mp4.composition"},
        {WithBox(base, dir.file("pictures.mp4"), "mdat", [](kvmp4::Box& b) { b.data.assign(b.data.size(), '\xff'); }),
         "mp4.no_frame"},
    };
    std::set<std::string> given;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_FALSE(c.path.empty());
        if (c.without_library) h264_library_set_path_for_testing(dir.file("libopenh264.so.7").c_str());
        EXPECT_EQ(codec_file_open(Wide(c.path).c_str(), nullptr, nullptr), nullptr);
        h264_library_set_path_for_testing(nullptr);
        EXPECT_EQ(kvmedia::LastOpenReasonKey(), c.key) << codec_last_open_detail();
        ASSERT_NE(codec_last_open_reason(), nullptr);
        EXPECT_EQ(codec_last_open_error(), codec_last_open_reason()->category);
        EXPECT_EQ(g_H264.references, 0u);
        given.insert(c.key);
    }
    // The profile refused is named.
    EXPECT_EQ(codec_file_open(Wide(Movie("lossless")).c_str(), nullptr, nullptr), nullptr);
    EXPECT_STREQ(codec_last_open_detail(), "High 4:4:4 Predictive (profile_idc 244)");
    // Every reason of the reader is given by a row or shown elsewhere.
    size_t count = 0;
    const CodecReason* const* reasons = codec_reasons(&count);
    for (size_t i = 0; i < count; ++i) {
        const std::string key = reasons[i]->key;
        if (key.rfind("mp4.", 0) != 0) continue;
        EXPECT_TRUE(given.count(key) || kReasonsElsewhere.count(key)) << key << " has no row";
    }
}

// A Baseline SPS of picture-order type 1 with `offsets` offsets of 0 in its
// cycle, 4 reference frames, 40 x 30 macroblocks of frames only, and no
// usability information. Every field's code is written here, bit by bit.
std::string SpsWithOrderCycle(uint32_t offsets) {
    std::string bits;
    auto u = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits += ((v >> i) & 1) ? '1' : '0';
    };
    auto ue = [&](uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int n = 0;
        while ((x >> (n + 1)) != 0) ++n;
        bits += std::string(n, '0');
        u(static_cast<uint32_t>(x), n + 1);
    };
    u(66, 8);   // profile
    u(0, 8);    // constraint flags
    u(30, 8);   // level
    ue(0);      // parameter set id
    ue(0);      // frame number bits - 4
    ue(1);      // picture-order type 1
    u(0, 1);    // delta always zero
    ue(0);      // offset for non-reference pictures (se 0)
    ue(0);      // offset from top to bottom field (se 0)
    ue(offsets);
    for (uint32_t i = 0; i < offsets; ++i) ue(0);
    ue(4);      // reference frames
    u(0, 1);    // gaps
    ue(39);     // width in macroblocks - 1
    ue(29);     // height in map units - 1
    u(1, 1);    // frames only
    u(1, 1);    // direct 8 x 8 inference
    u(0, 1);    // no cropping
    u(0, 1);    // no usability information
    u(1, 1);    // stop bit
    while (bits.size() % 8) bits += '0';
    std::string nal(1, '\x67');
    for (size_t i = 0; i < bits.size(); i += 8) nal += static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2));
    return nal;
}

// An SPS holds at most 255 picture-order offsets. A set that claims more is
// broken, and its parse stops there (the decoder is left to judge it)
// instead of reading every later field from the wrong bit, which could make
// such a set look like a stream of fields: "not supported".
TEST(H264Syntax, MoreThan255PictureOrderOffsetsStopTheParse) {
    H264SequenceInfo info;
    const std::string most = SpsWithOrderCycle(255);
    ASSERT_EQ(h264_parse_sps(reinterpret_cast<const uint8_t*>(most.data()), most.size(), &info), 1);
    EXPECT_EQ(info.profile, 66u);
    EXPECT_EQ(info.chroma_format, 1u);
    EXPECT_EQ(info.luma_depth, 8u);
    EXPECT_EQ(info.frames_only, 1);
    EXPECT_EQ(info.reorder_known, 0);
    for (uint32_t offsets : {256u, 300u, 4000u}) {
        SCOPED_TRACE(offsets);
        const std::string more = SpsWithOrderCycle(offsets);
        EXPECT_EQ(h264_parse_sps(reinterpret_cast<const uint8_t*>(more.data()), more.size(), &info), 0);
    }
}

// The parameter set fields the reader decides on, as ffprobe reports them:
// profile, sampling and depth (its pixel format), fields, and the number of
// pictures reordered (its "has_b_frames"); and the type of every slice in
// decoding order, as ffprobe gives each picture's type.
TEST(Mp4Movies, ParameterSetsAndSliceTypesReadAsFfprobeReportsThem) {
    const struct {
        const char* name;
        uint32_t profile, chroma, depth;
        bool fields;
    } cases[] = {
        {"base", 66, 1, 8, false},    {"high", 100, 1, 8, false},    {"bframes", 100, 1, 8, false},
        {"high10", 110, 1, 10, false}, {"high444", 244, 3, 8, false}, {"interlaced", 100, 1, 8, true},
    };
    kvtest::TempDir dir("h264_syntax");
    // Every movie's stream as ffmpeg extracts it, in one run of ffmpeg.
    std::string inputs, outputs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        inputs += " -i " + kvtest::ShellQuote(Movie(cases[i].name));
        outputs += " -map " + n + ":v:0 -c copy -bsf:v h264_mp4toannexb -f h264 " +
                   kvtest::ShellQuote(dir.file(std::string(cases[i].name) + ".h264"));
    }
    ASSERT_TRUE(kvmp4::Ffmpeg(inputs + outputs));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string movie = Movie(c.name);
        // ffprobe's reorder depth and picture types, in one run: "stream,<has_b_frames>"
        // and "frame,<pkt_pos>,<pict_type>" lines.
        std::string reorder;
        std::vector<std::pair<long long, char>> frames;
        std::string probe;
        kvtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=has_b_frames:frame=pkt_pos,pict_type -of csv " +
                               kvtest::ShellQuote(movie),
                           &probe);
        std::istringstream probed(probe);
        for (std::string line; std::getline(probed, line);) {
            if (line.rfind("stream,", 0) == 0) reorder = line.substr(7);
            const size_t comma = line.find(',', 6);
            if (line.rfind("frame,", 0) != 0 || comma == std::string::npos || comma + 1 >= line.size()) continue;
            frames.emplace_back(std::atoll(line.c_str() + 6), line[comma + 1]);
        }
        const std::string bytes = kvtest::ReadFileBytes(dir.file(std::string(c.name) + ".h264"));
        // NAL units between start codes.
        std::vector<std::string> units;
        for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos;) {
            const size_t begin = at + 3;
            at = bytes.find(std::string("\0\0\1", 3), begin);
            std::string unit = bytes.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
            while (!unit.empty() && unit.back() == 0) unit.pop_back();
            units.push_back(unit);
        }
        std::string types;
        bool have_sps = false;
        for (const std::string& u : units) {
            const uint8_t* nal = reinterpret_cast<const uint8_t*>(u.data());
            if (u.empty()) continue;
            if ((nal[0] & 0x1F) == 7 && !have_sps) {
                have_sps = true;
                H264SequenceInfo info;
                ASSERT_EQ(h264_parse_sps(nal, u.size(), &info), 1);
                EXPECT_EQ(info.profile, c.profile);
                EXPECT_EQ(info.chroma_format, c.chroma);
                EXPECT_EQ(info.luma_depth, c.depth);
                EXPECT_EQ(info.chroma_depth, c.depth);
                EXPECT_EQ(info.frames_only, c.fields ? 0 : 1);
                ASSERT_FALSE(reorder.empty()) << probe;
                EXPECT_EQ(info.reorder_known, 1);
                EXPECT_EQ(info.reorder_frames, static_cast<uint32_t>(std::atoi(reorder.c_str()))) << reorder;
            }
            const int32_t type = h264_slice_type(nal, u.size());
            // First slices of pictures only (first macroblock 0: the first bit set).
            if (type >= 0 && u.size() > 1 && (nal[1] & 0x80)) types += "PBI"[type];
        }
        EXPECT_TRUE(have_sps);
        // ffprobe's picture types, in decoding order: the order of the
        // samples in the file.
        std::stable_sort(frames.begin(), frames.end());
        std::string expected;
        for (const auto& f : frames) expected += f.second;
        EXPECT_EQ(types, expected);
        if (std::string(c.name) == "bframes") {
            EXPECT_NE(types.find('B'), std::string::npos);
        }
    }
}

// The movie with its sample entry's "colr" boxes replaced by one holding
// `payload` (none when empty).
std::string WithColr(const std::string& movie, const std::string& path, const std::string& payload) {
    kvmp4::Mp4File m;
    if (!m.Read(kvtest::ReadFileBytes(movie)) || !m.Find("avc1")) return {};
    auto& entries = m.Find("avc1")->children;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& b) { return b->type == "colr"; }),
                  entries.end());
    if (!payload.empty()) m.Find("avc1")->Add("colr", payload);
    return kvtest::WriteFileBytes(path, m.Write()) ? path : std::string();
}
std::string Nclx(uint32_t matrix, bool full) {
    return "nclx" + kvmp4::Be16(2) + kvmp4::Be16(2) + kvmp4::Be16(matrix) + std::string(1, full ? '\x80' : '\0');
}

// Pictures convert with the matrix and range their file says, decided as
// ffmpeg decides: the stream's colour description and video signal type
// first, the sample entry's "colr" box where the stream says nothing, and
// BT.601 in limited range where neither does. Each movie reads exactly as
// numpy converts ffmpeg's decoded planes with that matrix, and within the
// rounding of ffmpeg's own RGB; matrices that are no Kr/Kb matrix (YCgCo,
// G-B-R planes) are not supported.
TEST(Mp4Movies, PicturesConvertWithTheMatrixAndRangeTheirFileSays) {
    const std::string source = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.12 -c:v libx264 -bf 0 ";
    auto movie = [&](const std::string& name, const std::string& args) {
        const std::string path = kvmp4::CachedMovie("colour_" + name, source + args);
        EXPECT_FALSE(path.empty()) << name;
        return path;
    };
    const std::string unmarked = movie("unmarked", "-pix_fmt yuv420p");
    const std::string bt709 = movie("bt709", "-pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709");
    const std::string full_only = movie("full_only", "-pix_fmt yuvj420p -color_range pc");
    const std::string primaries_only = movie("primaries_only", "-pix_fmt yuv420p -color_primaries bt709");
    kvtest::TempDir dir("mp4_colour");
    const struct {
        const char* what;
        std::string path;
        uint32_t matrix;  // 0 with `refused`
        bool full;
        bool refused;
    } cases[] = {
        {"unmarked", unmarked, 2, false, false},
        {"stream BT.709", bt709, 1, false, false},
        {"stream BT.470BG", movie("bt470bg", "-pix_fmt yuv420p -colorspace bt470bg"), 5, false, false},
        {"stream SMPTE 170M", movie("smpte170m", "-pix_fmt yuv420p -colorspace smpte170m"), 6, false, false},
        {"stream FCC", movie("fcc", "-pix_fmt yuv420p -colorspace fcc"), 4, false, false},
        {"stream SMPTE 240M", movie("smpte240m", "-pix_fmt yuv420p -colorspace smpte240m"), 7, false, false},
        {"stream BT.2020", movie("bt2020", "-pix_fmt yuv420p -colorspace bt2020nc"), 9, false, false},
        {"stream BT.709, full range", movie("bt709_full", "-pix_fmt yuvj420p -color_range pc -colorspace bt709"), 1,
         true, false},
        {"stream full range alone", full_only, 2, true, false},
        {"stream YCgCo", movie("ycgco", "-pix_fmt yuv420p -colorspace ycgco"), 0, false, true},
        // The stream's word over the box's.
        {"stream BT.709, box BT.601 full", WithColr(bt709, dir.file("a.mp4"), Nclx(5, true)), 1, false, false},
        {"box BT.709", WithColr(unmarked, dir.file("b.mp4"), Nclx(1, false)), 1, false, false},
        {"box BT.709 full", WithColr(unmarked, dir.file("b2.mp4"), Nclx(1, true)), 1, true, false},
        {"stream full range, box BT.709 limited", WithColr(full_only, dir.file("c.mp4"), Nclx(1, false)), 1, true,
         false},
        {"stream matrix unspecified, box BT.709", WithColr(primaries_only, dir.file("d.mp4"), Nclx(1, false)), 2,
         false, false},
        {"box nclc BT.709",
         WithColr(unmarked, dir.file("nclc.mp4"), "nclc" + kvmp4::Be16(1) + kvmp4::Be16(1) + kvmp4::Be16(1)), 1, false,
         false},
        {"box G, B, R planes", WithColr(unmarked, dir.file("gbr.mp4"), Nclx(0, false)), 0, false, true},
    };
    // What ffmpeg decodes of each movie read, in one run of ffmpeg (its start
    // costs more than these decodes): its planes in the stream's own range,
    // and its RGB; numpy's RGB of those planes, in one run of python.
    kvtest::TempDir out("mp4_colour_decodes");
    std::string inputs, outputs;
    std::vector<size_t> read;
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_FALSE(cases[i].path.empty()) << cases[i].what;
        if (cases[i].refused) continue;
        const std::string n = std::to_string(read.size());
        inputs += " -i " + kvtest::ShellQuote(cases[i].path);
        outputs += " -map " + n + ":v -f rawvideo " + kvtest::ShellQuote(out.file(n + ".yuv")) + " -map " + n +
                   ":v -f rawvideo -pix_fmt rgb24 " + kvtest::ShellQuote(out.file(n + ".rgb"));
        read.push_back(i);
    }
    ASSERT_TRUE(kvmp4::Ffmpeg(inputs + outputs));
    std::vector<kvmp4::YuvFrames> planes;
    for (size_t n = 0; n < read.size(); ++n)
        planes.push_back({kvtest::ReadFileBytes(out.file(std::to_string(n) + ".yuv")), 64, 48, cases[read[n]].matrix,
                          cases[read[n]].full});
    const std::vector<std::string> numpy = kvmp4::NumpyRgbOfYuvAll(planes);
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        codec_file* f = codec_file_open(Wide(c.path).c_str(), nullptr, nullptr);
        if (c.refused) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(codec_last_open_error(), kCodecOpenUnsupported);
            EXPECT_EQ(kvmedia::LastOpenReasonKey(), "mp4.matrix");
            codec_file_close(f);
            continue;
        }
        ASSERT_NE(f, nullptr);
        std::string ours;
        ReadAll(f, &ours, nullptr);
        const uint64_t frames = f->info.frame_count;
        codec_file_close(f);
        const std::string& expected = numpy[n];
        ASSERT_EQ(expected.size(), 64u * 48 * 3 * frames);
        EXPECT_TRUE(ours == expected);
        const std::string theirs = kvtest::ReadFileBytes(out.file(std::to_string(n++) + ".rgb"));
        ASSERT_EQ(theirs.size(), ours.size());
        int largest = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            largest = std::max(largest, std::abs(static_cast<uint8_t>(ours[i]) - static_cast<uint8_t>(theirs[i])));
        // ffmpeg rounds where we truncate, and its fixed point is coarser;
        // a wrong range, or BT.709 for BT.601, is 15 levels away and more.
        EXPECT_LE(largest, 4);
    }
    EXPECT_EQ(n, read.size());
}

// Frame intervals are the sample duration over the timescale, rounded to
// the microsecond, as ffprobe gives the rate.
TEST(Mp4Movies, FrameIntervalsOfFractionalRatesAreRoundedMicroseconds) {
    const struct {
        const char* name;
        uint64_t interval;
    } cases[] = {{"ntsc", 33367}, {"film", 41708}, {"pal", 40000}, {"base", 33333}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rate;
        kvtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 " + kvtest::ShellQuote(Movie(c.name)),
                           &rate);
        const double num = std::atof(rate.c_str()), den = std::atof(rate.c_str() + rate.find('/') + 1);
        ASSERT_GT(num, 0.0) << rate;
        EXPECT_EQ(c.interval, static_cast<uint64_t>(std::llround(1e6 * den / num))) << rate;
        codec_file* f = codec_file_open(Wide(Movie(c.name)).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.frame_interval, c.interval);
        codec_file_close(f);
    }
}

// One edit that starts past the first sample: the pictures before its start
// are decoded as references but are no frames, as ffmpeg shows the movie.
TEST(Mp4Movies, AnEditThatStartsLaterHidesTheLeadIn) {
    const std::string cut = Movie("cut");
    const std::string expected = kvmp4::CachedYuv(cut);
    const uint64_t yuv_bytes = 64 * 48 * 3 / 2, bytes = 64 * 48 * 3;
    ASSERT_EQ(expected.size() % yuv_bytes, 0u);
    const uint64_t shown = expected.size() / yuv_bytes;
    codec_file* f = codec_file_open(Wide(cut).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_LT(shown, f->mp4_reader->sample_count);
    EXPECT_EQ(f->info.frame_count, shown);
    std::string rgb, yuv;
    ReadAll(f, &rgb, &yuv);
    EXPECT_TRUE(yuv == expected);
    // Any order reads the same frames.
    std::vector<uint64_t> order(shown);
    for (uint64_t k = 0; k < shown; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    std::string frame(bytes, '\0');
    uint64_t wrong = 0;
    for (uint64_t k : order) {
        ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1);
        if (frame != rgb.substr(k * bytes, bytes)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(codec_file_read_frame(f, 0, shown, 0, frame.data()), 0);
    codec_file_close(f);
}

// Pixels that are not square: every frame is the whole picture resampled to
// the track header's display width, as ffmpeg's scale filter shows it.
TEST(Mp4Movies, ThePictureIsResampledToTheDisplayWidth) {
    const struct {
        const char* name;
        uint64_t width, height;
    } cases[] = {{"narrow", 24, 18}, {"wide", 48, 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string movie = Movie(c.name);
        codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.width, c.width);
        EXPECT_EQ(f->info.height, c.height);
        std::string ours;
        ReadAll(f, &ours, nullptr);
        codec_file_close(f);
        kvtest::TempDir dir("mp4_scaled");
        const std::string scaled = dir.file("scaled.yuv");
        ASSERT_TRUE(kvmp4::Ffmpeg("-i " + kvtest::ShellQuote(movie) + " -vf scale=" + std::to_string(c.width) + ":" +
                                  std::to_string(c.height) + ":flags=bilinear -f rawvideo -pix_fmt yuv420p " + kvtest::ShellQuote(scaled)));
        const std::string expected =
            kvmp4::NumpyRgbOfYuv(kvtest::ReadFileBytes(scaled), static_cast<int>(c.width), static_cast<int>(c.height), 2,
                                 false);
        ASSERT_EQ(expected.size(), ours.size());
        // Linear interpolation of two samples against ffmpeg's bilinear
        // filter, which averages more samples when it narrows, on a
        // blurred pattern: close on average, never the picture cut.
        double sum = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            sum += std::abs(static_cast<int>(static_cast<uint8_t>(ours[i])) - static_cast<uint8_t>(expected[i]));
        EXPECT_LT(sum / static_cast<double>(ours.size()), kScaleTolerance);
    }
}

// A track without a sync-sample table whose samples are not all IDR
// pictures (the table dropped from a movie of 30-frame groups, and from the
// cut movie whose first frame follows its key frame) finds its key frames in
// the stream: it reads as the movie with its table, in any order.
TEST(Mp4Movies, WithoutASyncTableTheKeyFramesAreTheIdrPictures) {
    const struct {
        const char* name;
        uint64_t width, height;
    } cases[] = {{"base", 320, 240}, {"cut", 64, 48}};
    kvtest::TempDir dir("mp4_nostss");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvmp4::Mp4File m;
        ASSERT_TRUE(m.Read(kvtest::ReadFileBytes(Movie(c.name))));
        ASSERT_NE(m.Find("stss"), nullptr);
        m.Find("stss")->type = "free";
        const std::string path = dir.file(std::string(c.name) + ".mp4");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, m.Write()));
        codec_file* f = codec_file_open(Wide(Movie(c.name)).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        std::string expected;
        ReadAll(f, &expected, nullptr);
        std::vector<uint32_t> keys;
        for (uint32_t k = 0; k < f->mp4_reader->planned; ++k) keys.push_back(Mp4FrameKey(f->mp4_reader, k));
        const uint64_t frames = f->info.frame_count;
        codec_file_close(f);
        f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->info.frame_count, frames);
        const uint64_t bytes = c.width * c.height * 3;
        std::string frame(bytes, '\0');
        uint64_t wrong = 0;
        for (uint64_t k : {uint64_t{40}, uint64_t{3}, frames - 1, uint64_t{30}, uint64_t{29}, uint64_t{0}, uint64_t{31}}) {
            ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1);
            if (frame != expected.substr(k * bytes, bytes)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
        std::string sequential;
        ReadAll(f, &sequential, nullptr);
        EXPECT_TRUE(sequential == expected);
        // The key frames found in the stream are those the table listed.
        for (uint32_t k = 0; k < keys.size(); ++k) EXPECT_EQ(Mp4FrameKey(f->mp4_reader, k), keys[k]) << k;
        codec_file_close(f);
    }
}

// Above the Baseline profile the decoder holds pictures back even without
// B-frames: a jump must still give the frame asked for, not the one before.
TEST(Mp4Movies, FramesReadInAnyOrderEqualTheSequentialDecode) {
    const uint64_t bytes = 320 * 240 * 3;
    // Backwards across the key frame at 30, forwards across it, a random
    // order, and each frame twice in a row.
    std::vector<uint64_t> order = {59, 31, 30, 29, 0, 28, 29, 30, 31, 45, 12, 44, 13};
    std::vector<uint64_t> shuffled(60);
    for (uint64_t k = 0; k < 60; ++k) shuffled[k] = k;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    order.insert(order.end(), shuffled.begin(), shuffled.end());
    for (const char* name : {"high", "main", "base", "intra"}) {
        SCOPED_TRACE(name);
        codec_file* f = codec_file_open(Wide(Movie(name)).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        std::string sequential;
        ReadAll(f, &sequential, nullptr);
        ASSERT_EQ(sequential.size(), 60 * bytes);
        std::string frame(bytes, '\0');
        uint64_t wrong = 0;
        for (uint64_t k : order) {
            for (int twice = 0; twice < 2; ++twice) {
                ASSERT_EQ(codec_file_read_frame(f, 0, k, 0, frame.data()), 1);
                if (frame != sequential.substr(k * bytes, bytes)) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u) << "of " << 2 * order.size() << " reads";
        // The next frame continues the decoder (or finds its picture kept
        // from a step backward); the same frame is not decoded again.
        ASSERT_EQ(codec_file_read_frame(f, 0, 10, 0, frame.data()), 1);
        const ISVCDecoder* decoder = f->mp4_reader->decoder.decoder;
        uint64_t fed = f->mp4_reader->fed_samples;
        ASSERT_EQ(codec_file_read_frame(f, 0, 11, 0, frame.data()), 1);
        EXPECT_EQ(f->mp4_reader->decoder.decoder, decoder);
        EXPECT_LE(f->mp4_reader->fed_samples - fed, 1u);
        EXPECT_TRUE(frame == sequential.substr(11 * bytes, bytes));
        fed = f->mp4_reader->fed_samples;
        ASSERT_EQ(codec_file_read_frame(f, 0, 11, 0, frame.data()), 1);
        EXPECT_EQ(f->mp4_reader->fed_samples, fed);
        EXPECT_TRUE(frame == sequential.substr(11 * bytes, bytes));
        // Frames past the end are refused.
        EXPECT_EQ(codec_file_read_frame(f, 0, 60, 0, frame.data()), 0);
        EXPECT_EQ(codec_mp4_read_frames(f, 0, 59, 2, frame.data()), 0);
        EXPECT_EQ(codec_mp4_read_frames(f, 1, 0, 1, frame.data()), 0);
        EXPECT_EQ(codec_mp4_read_frames(f, 0, 60, 0, frame.data()), 1);
        EXPECT_EQ(codec_file_close(f), 1);
    }
}

// One damaged sample in a movie of one group of pictures: the frames before
// it read as before, it and every later frame keep their place and fail,
// and reading them all decodes each sample about once (not again from the
// key frame for every later frame): a frame whose own sample fails takes
// the rest of its group with it.
TEST(Mp4Movies, ADamagedSampleFailsTheRestOfItsGroupInOnePass) {
    const std::string movie = Movie("onegop");
    codec_file* f = codec_file_open(Wide(movie).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->info.frame_count, 60u);
    std::string honest;
    ReadAll(f, &honest, nullptr);
    const Mp4Sample damaged = f->mp4_reader->samples[10];
    for (uint32_t k = 1; k < 60; ++k) ASSERT_EQ(f->mp4_reader->samples[k].sync, 0) << k;
    codec_file_close(f);
    const uint64_t bytes = 64 * 48 * 3;

    const struct {
        const char* why;
        uint32_t at;  // bytes into the sample
        std::string with;
    } cases[] = {
        {"a NAL length past the sample", 0, kvmp4::Be32(0x7FFFFFF0)},
        {"a NAL header of a forbidden form", 4, std::string(1, '\xFF')},
    };
    kvtest::TempDir dir("mp4_damaged");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string file = kvtest::ReadFileBytes(movie);
        file.replace(damaged.offset + c.at, c.with.size(), c.with);
        const std::string path = dir.file("damaged.mp4");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, file));
        f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.frame_count, 60u);
        std::string frame(bytes, '\1');
        for (uint64_t k = 0; k < 60; ++k) {
            const int32_t read = codec_file_read_frame(f, 0, k, 0, frame.data());
            EXPECT_EQ(read, k < 10 ? 1 : 0) << k;
            EXPECT_TRUE(frame == (k < 10 ? honest.substr(k * bytes, bytes) : std::string(bytes, '\0'))) << k;
        }
        // Failing frames are not decoded again: 0 .. 10 once, 10 once more
        // from the key frame when the read that reached it failed.
        EXPECT_LE(f->mp4_reader->fed_samples, 11u + 11u);
        codec_file_close(f);
    }
}

// The open reads the tables and decodes one picture, the first frame's,
// whatever the movie's length, and reports no progress: a movie four
// times as long decodes no more at its open. Its first read decodes
// nothing more.
TEST(Mp4Movies, TheOpenDecodesOnlyTheFirstPicture) {
    const uint64_t bytes = 64 * 48 * 3;
    for (const char* name : {"short", "long"}) {
        SCOPED_TRACE(name);
        const std::string movie = kvmp4::CachedMovie(
            std::string("open-") + name,
            std::string("-f lavfi -i testsrc2=size=64x48:rate=30:duration=") + (name[0] == 's' ? "2" : "8") +
                " -c:v libx264 -pix_fmt yuv420p -profile:v high -bf 0 -g 30");
        ASSERT_FALSE(movie.empty());
        const std::string expected = kvmp4::NumpyRgbOfYuv(kvmp4::CachedYuv(movie), 64, 48, 2, false);
        kvmp4::ProgressLog log;
        codec_file* f = codec_file_open(Wide(movie).c_str(), kvmp4::LogProgress, &log);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.frame_count, name[0] == 's' ? 60u : 240u);
        EXPECT_TRUE(log.calls.empty());
        EXPECT_EQ(f->mp4_reader->fed_samples, 1u);
        std::string frame(bytes, '\0');
        ASSERT_EQ(codec_file_read_frame(f, 0, 0, 0, frame.data()), 1);
        EXPECT_EQ(f->mp4_reader->fed_samples, 1u);
        EXPECT_TRUE(frame == expected.substr(0, bytes));
        // The last frame, then every frame in order, read as ffmpeg decodes them.
        ASSERT_EQ(codec_file_read_frame(f, 0, f->info.frame_count - 1, 0, frame.data()), 1);
        EXPECT_TRUE(frame == expected.substr((f->info.frame_count - 1) * bytes, bytes));
        std::string all;
        ReadAll(f, &all, nullptr);
        EXPECT_TRUE(all == expected);
        codec_file_close(f);
    }
}

}  // namespace

// A frame read with progress announces the pictures its decode goes
// through, reports each, and ends with phase 2; a cancel returns -1 and the
// movie reads on as before, from any frame.
TEST(Mp4Movies, AFrameReadReportsItsDecodeAndCanBeCancelled) {
    using Call = std::tuple<uint64_t, uint64_t, int32_t>;
    // No pictures kept for reading backward: every read decodes.
    mp4_set_picture_cache_bytes_for_testing(0);
    codec_file* f = codec_file_open(Wide(Movie("base")).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    std::string sequential;
    ReadAll(f, &sequential, nullptr);
    const uint64_t bytes = 320 * 240 * 3;
    std::string frame(bytes, '\0');
    auto read = [&](uint64_t k, size_t stop_after) {
        kvmp4::ProgressLog log;
        log.stop_after = stop_after;
        const int32_t result = codec_file_read_frame_progress(f, 0, k, frame.data(), kvmp4::LogProgress, &log);
        if (result == 1) {
            EXPECT_TRUE(frame == sequential.substr(k * bytes, bytes)) << "frame " << k;
        }
        return std::make_pair(result, log.calls);
    };
    // From frame 0, on a handle opened anew, a jump to 59 decodes from the
    // key frame at 30.
    codec_file_close(f);
    f = codec_file_open(Wide(Movie("base")).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(codec_file_read_frame(f, 0, 0, 0, frame.data()), 1);
    auto [result, calls] = read(59, SIZE_MAX);
    EXPECT_EQ(result, 1);
    ASSERT_EQ(calls.size(), 32u);
    EXPECT_EQ(calls.front(), Call(0, 30, 1));
    for (uint64_t k = 1; k <= 30; ++k) EXPECT_EQ(calls[k], Call(k, 30, 0));
    EXPECT_EQ(calls.back(), Call(30, 30, 2));
    // The same frame again decodes nothing.
    std::tie(result, calls) = read(59, SIZE_MAX);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(calls, (std::vector<Call>{Call(0, 0, 1), Call(0, 0, 2)}));

    // A cancelled jump back to 29 (29 pictures on from frame 0, whose
    // decoder the jump to 59 left there) stops at once.
    std::tie(result, calls) = read(29, 10);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[10], Call(10, 29, 0));
    EXPECT_EQ(calls.back(), Call(10, 29, 2));
    EXPECT_EQ(f->info.frame_count, 60u);
    // Then the frame it stayed on, the next one, the one cancelled and a
    // jump read as before; the cancel left no frame unreadable.
    for (uint64_t k : {59, 58, 29, 30, 5, 6}) {
        std::tie(result, calls) = read(k, SIZE_MAX);
        EXPECT_EQ(result, 1) << k;
    }
    // Each read after the cancel reports the pictures it decodes: 6 follows
    // 5 with one.
    EXPECT_EQ(calls.front(), Call(0, 1, 1));
    EXPECT_EQ(calls.size(), 3u);
    // Without a callback it is the plain read.
    EXPECT_EQ(codec_file_read_frame_progress(f, 0, 7, frame.data(), nullptr, nullptr), 1);
    EXPECT_TRUE(frame == sequential.substr(7 * bytes, bytes));
    EXPECT_EQ(codec_file_read_frame_progress(f, 0, 60, frame.data(), kvmp4::LogProgress, nullptr), 0);
    codec_file_close(f);
    mp4_set_picture_cache_bytes_for_testing(UINT64_MAX);
}
