// Every reason the TIFF reader gives, each from a file that calls for it:
// the open's refusal, a later page's note, or a frame that cannot be read.
// The table is checked against the reasons the reader declares, so a new
// reason without a file that gives it fails here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/support/media_support.h"
#include "media/support/tiff_bytes.h"
#include "support/testsupport.h"

using kvmedia::Field;
using kvmedia::GreyPage;
using kvmedia::LzwCodes;
using kvmedia::PageFields;
using kvmedia::TiffBytes;
using kvmedia::Wide;

namespace {

// Where a reason shows.
enum Where { kOpen, kSecondPage, kRead };

struct Case {
    const char* key;
    Where where;
    std::function<std::string()> bytes;  // the file
};

constexpr uint32_t kW = 6, kH = 4;

// A file of one 6 x 4 grey page changed by `change` (a strip offset written
// as 8 stands for its samples), followed by a plain page of the same size
// (or after one, `second`).
std::string Changed(std::vector<Field> change, bool second = false) {
    const std::string px = kvmedia::Pattern(kW * kH * 4, 1);
    TiffBytes t;
    const uint32_t data = t.Blob(px);
    for (Field& f : change)
        if (f.tag == 273)
            for (uint32_t& v : f.values)
                if (v == 8) v = data;
    if (second) GreyPage(t, kW, kH, px.substr(0, kW * kH));
    t.Directory(PageFields(kW, kH, 8, 1, {data}, {kW * kH}, kH, change));
    if (!second) GreyPage(t, kW, kH, px.substr(0, kW * kH));
    return t.bytes();
}

std::string Header(const std::string& magic, uint32_t first) {
    TiffBytes t;
    std::string b = "II" + magic;
    b += t.Bytes32(first);
    return b;
}

std::vector<Case> Cases() {
    return {
        {"tiff.header", kOpen, [] { return std::string("II*\0\x08\0", 6); }},
        {"tiff.bigtiff", kOpen, [] { return Header(std::string("+\0", 2), 8) + std::string(8, '\0'); }},
        {"tiff.no_directory", kOpen, [] { return Header(std::string("*\0", 2), 0); }},
        {"tiff.chain_past_end", kOpen, [] { return Header(std::string("*\0", 2), 1000); }},
        {"tiff.tiled", kOpen, [] { return Changed({{322, 3, {16}}, {323, 3, {16}}}); }},
        {"tiff.compression", kOpen, [] { return Changed({{259, 3, {4}}}); }},
        {"tiff.planar", kOpen,
         [] { return Changed({{262, 3, {2}}, {258, 3, {8, 8, 8}}, {277, 3, {3}}, {284, 3, {2}}}); }},
        {"tiff.predictor", kOpen, [] { return Changed({{259, 3, {5}}, {317, 3, {3}}}); }},
        {"tiff.colour_space", kOpen, [] { return Changed({{262, 3, {6}}}); }},
        {"tiff.depth", kOpen, [] { return Changed({{258, 3, {6}}}); }},
        {"tiff.unequal_samples", kOpen, [] { return Changed({{258, 3, {8, 16}}, {277, 3, {2}}}); }},
        {"tiff.sample_format", kOpen, [] { return Changed({{258, 3, {32}}, {339, 3, {5}}}); }},
        {"tiff.photometric_missing", kOpen, [] { return Changed({{262, 3, {}}, {258, 3, {8, 8}}, {277, 3, {2}}}); }},
        // 10-bit rows of 6 pixels: 8 bytes packed as the format packs
        // them, 9 in the camera layout; of 2 pixels, 3 bytes either way.
        {"tiff.packing", kOpen, [] { return Changed({{258, 3, {10}}, {279, 4, {8 * kH}}}); }},
        {"tiff.layout_unproven", kOpen, [] { return Changed({{256, 4, {2}}, {258, 3, {10}}, {279, 4, {3 * kH}}}); }},
        {"tiff.tag_missing", kOpen, [] { return Changed({{273, 4, {}}}); }},
        {"tiff.tag_value", kOpen, [] { return Changed({{257, 5, {4}}}); }},
        {"tiff.size", kOpen, [] { return Changed({{257, 4, {0}}}); }},
        {"tiff.samples", kOpen, [] { return Changed({{262, 3, {2}}, {258, 3, {8, 8}}, {277, 3, {2}}}); }},
        {"tiff.colour_map", kOpen, [] { return Changed({{262, 3, {3}}}); }},
        {"tiff.strip_tables", kOpen, [] { return Changed({{279, 4, {kW * kH, 1}}}); }},
        {"tiff.strips_past_end", kOpen, [] { return Changed({{273, 4, {0x7FFFFF00u}}}); }},
        // 20000 x 20000 samples from a few bytes of LZW.
        {"tiff.page_bytes", kOpen,
         [] { return Changed({{256, 4, {20000}}, {257, 4, {20000}}, {259, 3, {5}}, {278, 4, {20000}}}); }},
        {"tiff.page_size", kSecondPage, [] { return Changed({{256, 4, {5}}}, true); }},
        {"tiff.strip_codes", kRead,
         [] {
             const std::string codes = LzwCodes().Clear().Literals("abc").End().bytes();
             TiffBytes t;
             const uint32_t at = t.Blob(codes);
             t.Directory(PageFields(kW, kH, 8, 1, {at}, {uint32_t(codes.size())}, kH, {{259, 3, {5}}}));
             return t.bytes();
         }},
    };
}

// Reasons shown by tests of their own.
const std::map<std::string, const char*> kElsewhere = {
    {"tiff.past_4gib", "TiffInterop.LayoutsNotTakenAreNotSupported"},
    {"tiff.read_failed", "TiffShrink.FramesPastTheCutFailAndTheRestReadAsBefore"},
    {"tiff.frame_memory", "TiffMemory.LargeFramesDecodeWithoutAPageOfScratchOrAreRefused"},
    {"tiff.values_past_end", "TiffCrafted.TagValuesPastTheEndOfTheFileAreSaidSo"},
};

std::string KeyOf(const CodecReason* r) { return r ? r->key : "no reason"; }

TEST(TiffReasons, EveryReasonComesFromAFileThatCallsForIt) {
    kvtest::TempDir dir("tiff_reasons");
    std::set<std::string> given;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.key);
        const std::string path = dir.file(std::string(c.key) + ".tif");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, c.bytes()));
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        std::string got;
        if (c.where == kOpen) {
            EXPECT_EQ(f, nullptr);
            got = KeyOf(codec_last_open_reason());
            if (codec_last_open_reason()) {
                EXPECT_EQ(codec_last_open_error(), codec_last_open_reason()->category);
            }
        } else if (f && c.where == kSecondPage) {
            codec_page_note notes[2] = {};
            EXPECT_EQ(codec_file_page_notes(f, notes, 2), 2u);
            EXPECT_EQ(notes[0].fate, kCodecPageFrame);
            EXPECT_EQ(notes[1].fate, kCodecPageLeftOut);
            got = KeyOf(notes[1].reason);
        } else if (f) {
            std::string frame(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
            codec_refusal_clear();
            EXPECT_EQ(codec_file_read_frame(f, 0, 0, 0, frame.data()), 0);
            got = KeyOf(codec_refusal());
        }
        codec_file_close(f);
        EXPECT_EQ(got, c.key);
        given.insert(c.key);
    }
    // Every reason the reader declares is in the table or shown elsewhere.
    size_t count = 0;
    const CodecReason* const* reasons = codec_reasons(&count);
    int tiff = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string key = reasons[i]->key;
        if (key.rfind("tiff.", 0) != 0) continue;
        ++tiff;
        const auto other = kElsewhere.find(key);
        if (other != kElsewhere.end())
            EXPECT_TRUE(kvtest::TestExists(other->second)) << key << ": " << other->second << " is gone";
        else
            EXPECT_TRUE(given.count(key)) << key << " has no file that gives it";
    }
    EXPECT_EQ(tiff, static_cast<int>(given.size() + kElsewhere.size()));
}

}  // namespace
