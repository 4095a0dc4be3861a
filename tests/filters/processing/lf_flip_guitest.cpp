// "Flip" in real chain runs against numpy's flips of the clipped region,
// its settings, and its panel driven by clicks in both languages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters/core/cfgfile.h"
#include "filters/processing/lf_flip.h"
#include "filters/processing/support/region_runs.h"
#include "platform/plat_messages.h"
#include "support/testsupport.h"
#include "toolkit/support/ui_input.h"

namespace {

// numpy flips each case's region (each pixel's bytes kept together), all
// cases in one python: the arguments come in elevens (input, output, width,
// height, bytes per pixel, the region's corners, the two flips).
const char* kNumpyFlips =
    "import sys, numpy as np\n"
    "for k in range(1, len(sys.argv), 11):\n"
    "    i, o = sys.argv[k:k + 2]\n"
    "    w, hh, b, x0, y0, x1, y1, fh, fv = map(int, sys.argv[k + 2:k + 11])\n"
    "    a = np.fromfile(i, np.uint8).reshape(hh, w, b)\n"
    "    r = a[y0:y1 + 1, x0:x1 + 1]\n"
    "    if fh: r = r[:, ::-1]\n"
    "    if fv: r = r[::-1, :]\n"
    "    a[y0:y1 + 1, x0:x1 + 1] = r.copy()\n"
    "    a.tofile(o)\n";

// Each test builds its own host with the filters it adds.
class FlipTest : public testing::Test {
protected:
    // Pumps the queue so posted clicks and refilters run before the host goes.
    void TearDown() override { kvtest::Pump(); }
    FakeHost host;
};

TEST_F(FlipTest, ChainRunsMatchNumpyFlipsOfTheClippedRegion) {
    KV_NEED_TOOLS("python3:numpy");
    auto* rect = static_cast<CLfRect*>(host.Add(CreateLfRect()));
    auto* flip = static_cast<CLfFlip*>(host.Add(CreateLfFlip()));
    // The pairs are (horizontal, vertical), covering all four combinations.
    const std::pair<int, int> flips[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // numpy's flip of every case whose region is not empty, from one python.
    kvtest::TempDir dir("flip_np");
    std::vector<std::string> args;
    // The index numbers the output files in loop order. The second loop reads them back by the
    // same counter, so both loops must visit flips, cases and formats in the same order and skip
    // the same empty regions.
    size_t index = 0;
    for (const auto& [h, v] : flips)
        for (const kvtest::RegionCase& c : kvtest::RegionCases())
            for (int32_t format : kvtest::RegionFormats()) {
                CImgBuff image;
                kvtest::RandomImage(image, 40, 30, format, 7);
                ImgRect r;
                // Cases whose clipped region is empty get no numpy output, matching the callbacks
                // below that return early on in false.
                if (!kvtest::ClippedRegion(c, &image, &r)) continue;
                const std::string in = dir.file("in_" + std::to_string(format) + ".raw");
                const std::vector<uint8_t> bytes = kvtest::Bytes(image);
                ASSERT_TRUE(kvtest::WriteFileBytes(in, std::string(bytes.begin(), bytes.end())));
                // These are eleven arguments per case in the order kNumpyFlips reads them. The
                // rectangle's corners are inclusive, as the script's +1 slicing shows.
                for (const std::string& a :
                     {in, dir.file("out_" + std::to_string(index++) + ".raw"), std::to_string(image.buffer->width),
                      std::to_string(image.buffer->height), std::to_string(image.buffer->BytesPerPixel()),
                      std::to_string(r.x0), std::to_string(r.y0), std::to_string(r.x1), std::to_string(r.y1),
                      std::to_string(h), std::to_string(v)})
                    args.push_back(a);
            }
    std::string ignored;
    // One python run flips every case. This is why the arguments were gathered before any chain
    // run.
    ASSERT_EQ(kvtest::RunPython(kNumpyFlips, args, &ignored), 0);
    index = 0;
    for (const auto& [h, v] : flips) {
        flip->flipH.Set(h);
        flip->flipV.Set(v);
        for (const kvtest::RegionCase& c : kvtest::RegionCases())
            for (int32_t format : kvtest::RegionFormats())
                kvtest::ExpectChainMatchesDirect(host, rect, c, format, [&](CImgBuff* img, const ImgRect&, bool in) {
                    SCOPED_TRACE("h " + std::to_string(h) + " v " + std::to_string(v));
                    // A frame outside the region is expected unchanged and takes no output file,
                    // which keeps the index in step with the first loop.
                    if (!in) return;
                    const std::string flipped = kvtest::ReadFileBytes(dir.file("out_" + std::to_string(index++) + ".raw"));
                    const size_t n = kvtest::Bytes(*img).size();
                    ASSERT_EQ(flipped.size(), n);
                    // The expected frame's pixels are replaced with numpy's whole picture, so
                    // pixels outside the region are compared as numpy left them.
                    std::memcpy(img->buffer->pixels, flipped.data(), n);
                });
    }
}

TEST_F(FlipTest, OneRowAndDisabledOrTaggedOffPassUnchanged) {
    auto* rect = static_cast<CLfRect*>(host.Add(CreateLfRect()));
    auto* flip = static_cast<CLfFlip*>(host.Add(CreateLfFlip()));
    flip->flipV.Set(1);
    CImgBuff image;
    kvtest::RandomImage(image, 40, 30, kImgRgb8, 3);
    const std::vector<uint8_t> before = kvtest::Bytes(image);
    // The fields are on, x 0, y 7, width 40 and height 1: a single row, which a top-bottom flip
    // maps onto itself.
    rect->Set({1, 0, 7, 40, 1});  // one row: top-bottom changes nothing
    host.RunChain(&image, 0);
    EXPECT_TRUE(kvtest::Bytes(image) == before);
    rect->Set({1, 0, 0, 40, 30});
    // With the filter off and the region covering the whole picture, the frame still must pass
    // unchanged.
    flip->CImgFilter::enabled = 0;
    host.RunChain(&image, 0);
    EXPECT_TRUE(kvtest::Bytes(image) == before);
}

TEST_F(FlipTest, SettingsSaveAndLoadOnlyExactFlags) {
    CLfFlip flip;
    auto saved = [&] {
        CCfgFile file;
        CCfgPack* pack = file.AddPack(L"flip");
        flip.SaveConfig(pack);
        std::wstring text;
        for (const CCfgItem* i = pack->firstItem; i; i = i->next) text += std::wstring(i->key) + L"=" + i->value + L";";
        return text;
    };
    // Both flags default to 0, and the filter starts off and hidden.
    EXPECT_EQ(saved(), L"if_enable=0;if_visible=0;flip_h=0;flip_v=0;");
    const struct {
        const wchar_t* h;
        const wchar_t* v;
        uint32_t expectH, expectV;
    } cases[] = {
        {L"1", L"1", 1, 1}, {L"0", L"1", 0, 1}, {L"2", L"1", 1, 1}, {L"1 ", L"x", 1, 1}, {L"-1", L"", 1, 1},
    };
    for (const auto& c : cases) {
        flip.flipH.Set(1);
        flip.flipV.Set(1);
        CCfgFile file;
        CCfgPack* pack = file.AddPack(L"flip");
        pack->AddItem(L"flip_h", c.h);
        pack->AddItem(L"flip_v", c.v);
        flip.LoadConfig(pack);
        EXPECT_EQ(flip.flipH.Get(), c.expectH) << static_cast<const void*>(c.h);
        EXPECT_EQ(flip.flipV.Get(), c.expectV);
        // The horizontal checkbox follows the loaded flag.
        EXPECT_EQ(flip.horizontal.checked, c.expectH);
    }
    flip.flipH.Set(0);
    CCfgFile file;
    // The pack holds no items, so neither flag changes. Horizontal stays 0 and vertical keeps its
    // last 1.
    flip.LoadConfig(file.AddPack(L"flip"));  // missing keys leave both
    EXPECT_EQ(flip.flipH.Get(), 0u);
    EXPECT_EQ(flip.flipV.Get(), 1u);
}

TEST_F(FlipTest, PanelClicksSetTheFlagsAndRefilterInBothLanguages) {
    for (const wchar_t* language : {L"en", L"jp"}) {
        const bool jp = std::wstring(language) == L"jp";
        SCOPED_TRACE(jp ? "jp" : "en");
        host.SetLanguage(language);
        auto* flip = static_cast<CLfFlip*>(host.Add(CreateLfFlip()));
        ASSERT_TRUE(flip->PanelShown());
        // The panel's width depends on the language: 150 for Japanese and 230 for English.
        EXPECT_EQ(flip->CFgScreen::width, jp ? 150u : 230u);
        EXPECT_EQ(flip->horizontal.label, jp ? L"水平" : L"vertical");
        EXPECT_EQ(flip->vertical.label, jp ? L"垂直" : L"horizontal");
        host.calls.clear();
        // (20, 20) hits the first checkbox, which drives flipH. The second checkbox sits at x 90
        // in Japanese and x 130 in English.
        PlatPostTestClick(flip->window, 20, 20);
        kvtest::Pump();
        EXPECT_EQ(flip->flipH.Get(), 1u);
        EXPECT_EQ(flip->flipV.Get(), 0u);
        PlatPostTestClick(flip->window, jp ? 90 : 130, 20);
        kvtest::Pump();
        EXPECT_EQ(flip->flipV.Get(), 1u);
        // Each click refilters once.
        EXPECT_EQ(host.calls, (std::vector<std::string>{"Refilter(0)", "Refilter(0)"}));
        const PlatFrame frame = kvtest::CaptureFrame(*flip, *flip);
        kvtest::SaveScreenshot(frame, std::string("flip-") + (jp ? "jp" : "en"));
        // Off: a click stores the flag but does not refilter.
        flip->CImgFilter::enabled = 0;
        host.calls.clear();
        // The click toggles flipH back to 0 while the filter is off, and nothing refilters.
        PlatPostTestClick(flip->window, 20, 20);
        kvtest::Pump();
        EXPECT_EQ(flip->flipH.Get(), 0u);
        EXPECT_TRUE(host.calls.empty());
    }
}

}  // namespace
