// "Pseudo-color": the tables against numpy (presets, gradients, SET with
// and without preserved luminance), undo, chain runs over every format
// behind a rectangle, settings lists, ".lut" files and the panel's clicks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filters/core/cfgfile.h"
#include "filters/processing/lf_lut.h"
#include "filters/processing/lf_rect.h"
#include "filters/processing/support/fake_host.h"
#include "image/colour.h"
#include "image/pool.h"
#include "platform/plat_messages.h"
#include "platform/utf8.h"
#include "support/testsupport.h"
#include "toolkit/support/file_select_answer.h"
#include "toolkit/support/ui_input.h"

namespace {

// Flattens the three channel tables into 768 values in red, green, blue order. This is the order
// that numpy's ravel of a (3, 256) array prints, so the two sides compare as whole vectors.
std::vector<int> Table(const CLfLut& f) {
    std::vector<int> t;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) t.push_back(f.lut[c][i]);
    return t;
}

// numpy's tables, one per line as 768 numbers (red, green, blue).
std::vector<std::vector<int>> NumpyTables(const std::string& script, const std::vector<std::string>& args) {
    std::string out;
    // The script runs after the pixel rules module, so it can call srgb_to_xyz, xyz_to_lab and
    // their inverses.
    std::string rules = kvtest::ReadFileBytes(std::string(KV_SOURCE_DIR) + "/tests/image/oracle/pixel_rules.py");
    // Its functions only, not its own report.
    const size_t mainCall = rules.find("if __name__ == \"__main__\":");
    // 26 is the length of the main-guard text; "if False:" keeps the guarded block valid Python
    // that never runs.
    if (mainCall != std::string::npos) rules.replace(mainCall, 26, "if False:");
    // EXPECT rather than ASSERT lets a failed script still return what it printed; the caller's
    // size check then fails.
    EXPECT_EQ(kvtest::RunPython(rules + "\n" + script, args, &out), 0);
    std::vector<std::vector<int>> tables;
    std::istringstream lines(out);
    std::string line;
    // Each printed line becomes one table, so the count of tables equals the count of show() or
    // print calls.
    while (std::getline(lines, line)) {
        std::istringstream values(line);
        std::vector<int> t;
        int v;
        while (values >> v) t.push_back(v);
        tables.push_back(t);
    }
    return tables;
}

// interp places level i at p = i / 255 * (n - 1) among the anchors and blends the two nearest,
// truncating and capping at 255. steps gives level i colour min(int(i / (255 / n)), n - 1); for
// four greys, level 63 gives 63 / 63.75 = 0.99 and colour 0, while level 64 gives 1.004 and grey
// 85. The eleven lines come out in print order: presets 101 to 104, one to three palette colours,
// 256 colours, then SET without and with luminance.
const char* kTableModel = R"(
import sys, math
import numpy as np
def interp(anchors):
    n = len(anchors)
    out = np.zeros((3, 256), dtype=np.int64)
    for i in range(256):
        p = i / 255 * (n - 1)
        k = int(p)
        for c in range(3):
            if p == k or k >= n - 1:
                out[c][i] = anchors[min(k, n - 1)][c]
            else:
                f = p - k
                out[c][i] = min(255, math.trunc(anchors[k + 1][c] * f + anchors[k][c] * (1 - f)))
    return out
def steps(colours):
    n = len(colours)
    out = np.zeros((3, 256), dtype=np.int64)
    for i in range(256):
        k = min(int(i / (255 / n)), n - 1)
        for c in range(3):
            out[c][i] = colours[k][c]
    return out
def show(t):
    print(' '.join(str(int(v)) for v in t.ravel()))
B, K, W = (0, 0, 255), (0, 0, 0), (255, 255, 255)
C, G, Y, R = (0, 255, 255), (0, 255, 0), (255, 255, 0), (255, 0, 0)
show(interp([K, B, C, G, Y, R, W]))
show(interp([B, C, G, Y, R]))
show(steps([(round(k * 255 / 7),) * 3 for k in range(8)]))
show(steps([(round(k * 255 / 3),) * 3 for k in range(4)]))
pal = [(255, 0, 0), (0, 0, 255), (10, 200, 30)]
many = [((k * 7) % 256, (k * 13) % 256, (255 - k) % 256) for k in range(256)]
show(interp(pal[:1]))
show(interp(pal[:2]))
show(steps(pal[:2]))
show(interp(pal))
show(interp(many))
# SET: levels 40..90 with (200, 60, 20), identity elsewhere, with and without luminance
ident = np.array([list(range(256))] * 3)
plain = ident.copy()
plain[:, 40:91] = np.array([[200], [60], [20]])
show(plain)
lum = ident.copy()
x, y, z = srgb_to_xyz(200 / 255, 60 / 255, 20 / 255)
l, a, b = xyz_to_lab(x, y, z)
for i in range(40, 91):
    rgb = xyz_to_srgb(*lab_to_xyz(100 * i / 255, a, b))
    for c in range(3):
        lum[c][i] = math.trunc(rgb[c] * 4294967295) >> 24
show(lum)
)";

// Each test gets its own FakeHost, which records the host calls a filter makes.
class LutTest : public testing::Test {
protected:
    // Drains messages posted during the test before the fixture and its host are destroyed.
    void TearDown() override { kvtest::Pump(); }
    FakeHost host;
    CLfLut* Add() { return static_cast<CLfLut*>(host.Add(CreateLfLut())); }
    // A palette entry of the given colour, selected.
    static void Pick(CLfLut* f, int k, uint8_t r, uint8_t g, uint8_t b) {
        // The entry is selected first, so the three component setters write into entry k.
        f->SelectPaletteEntry(k);
        f->SetPaletteComponent(0, r);
        f->SetPaletteComponent(1, g);
        f->SetPaletteComponent(2, b);
    }
};

// The spectrum preset: level i takes the wavelength 400 + trunc(301 i / 255)
// nm; numpy converts that wavelength's CIE values to sRGB by the pixel
// rules and keeps the top 8 bits of each 32-bit component.
TEST_F(LutTest, SpectrumPresetAgainstNumpy) {
    // Needs python3 with numpy, since the expected tables come from numpy.
    KV_NEED_TOOLS("python3:numpy");
    kvtest::TempDir dir("lut_spectrum");
    const std::string cie = dir.file("cie.txt");
    std::string text;
    // Writes the 302 wavelengths 400 to 701 nm, one line each. The script's index (301 i) // 255
    // runs from 0 at level 0 to 301 at level 255, so it always lands on a line. %.17g round-trips
    // each double exactly.
    for (int nm = 400; nm <= 701; ++nm) {
        double x, y, z;
        ImgWavelengthToXyz(nm, &x, &y, &z);
        char line[96];
        std::snprintf(line, sizeof line, "%.17g %.17g %.17g\n", x, y, z);
        text += line;
    }
    ASSERT_TRUE(kvtest::WriteFileBytes(cie, text));
    const auto expected = NumpyTables(R"(
import sys, math
cie = [tuple(float(v) for v in line.split()) for line in open(sys.argv[1])]
out = [[0] * 256 for _ in range(3)]
for i in range(256):
    rgb = xyz_to_srgb(*cie[(301 * i) // 255])
    for c in range(3):
        out[c][i] = math.trunc(rgb[c] * 4294967295) >> 24
print(' '.join(str(v) for row in out for v in row))
)",
                                      {cie});
    // The script prints a single line of 768 values.
    ASSERT_EQ(expected.size(), 1u);
    CLfLut* f = Add();
    f->Preset(105);
    EXPECT_EQ(Table(*f), expected[0]);
    // Spectrum channels differ, so the grey flag is cleared.
    EXPECT_EQ(f->grey.load(), 0u);
}

TEST_F(LutTest, TablesAgainstNumpy) {
    KV_NEED_TOOLS("python3:numpy");
    const auto expected = NumpyTables(kTableModel, {});
    // Eleven tables, in the order kTableModel prints them.
    ASSERT_EQ(expected.size(), 11u);
    CLfLut* f = Add();
    // Presets 101 to 104 map onto the first four numpy tables in turn.
    for (int id = 101; id <= 104; ++id) {
        f->Preset(id);
        EXPECT_EQ(Table(*f), expected[static_cast<size_t>(id - 101)]) << id;
    }
    f->Preset(101);
    // Level 128 of preset 101 lies at p = 3.012, just past green toward yellow. The red blend is
    // close to 3, and the table's truncation gives the 2 pinned here.
    EXPECT_EQ(std::vector<int>({f->lut[0][128], f->lut[1][128], f->lut[2][128]}), std::vector<int>({2, 255, 0}));
    f->Preset(104);
    // Preset 104 is the four-grey step table: level 63 is still step 0 and level 64 is step 1,
    // which is round(255 / 3) = 85.
    EXPECT_EQ(f->lut[0][63], 0);
    EXPECT_EQ(f->lut[0][64], 85);
    // Spectrum: 400 nm is dark, the middle green-dominated.
    f->Preset(105);
    // Level 100 takes 400 + trunc(30100 / 255) = 518 nm.
    EXPECT_GT(f->lut[1][100], f->lut[2][100]);
    EXPECT_EQ(f->grey.load(), 0u);

    const uint8_t pal[3][3] = {{255, 0, 0}, {0, 0, 255}, {10, 200, 30}};
    // Resets the table and palette list, flips interpolation only when it differs from the wanted
    // mode, then adds the first n palette colours.
    auto gradientOf = [&](int n, bool interpolate) {
        f->ResetLut();
        if (f->interpolate != (interpolate ? 1u : 0u)) f->InterpolateToggled(interpolate);
        for (int k = 0; k < n; ++k) {
            Pick(f, k, pal[k][0], pal[k][1], pal[k][2]);
            f->AddColour();
        }
        return Table(*f);
    };
    // With one colour both models give a constant table: interp always has p = 0, and steps always
    // picks colour 0.
    EXPECT_EQ(gradientOf(1, true), expected[4]);
    EXPECT_EQ(gradientOf(1, false), expected[4]);
    EXPECT_EQ(gradientOf(2, true), expected[5]);
    EXPECT_EQ(gradientOf(2, false), expected[6]);
    // Toggling interpolation rebuilds the table from the already stored two-colour list.
    f->InterpolateToggled(1);  // the same list, now interpolated
    EXPECT_EQ(Table(*f), expected[5]);
    EXPECT_EQ(gradientOf(3, true), expected[7]);
    f->ResetLut();
    // Entry 3 is rewritten and added 256 times, filling the list to its 256-colour capacity.
    for (int k = 0; k < 256; ++k) {
        Pick(f, 3, static_cast<uint8_t>((k * 7) % 256), static_cast<uint8_t>((k * 13) % 256),
             static_cast<uint8_t>((255 - k) % 256));
        f->AddColour();
    }
    EXPECT_EQ(Table(*f), expected[8]);
    Pick(f, 3, 1, 2, 3);
    f->AddColour();  // a 257th colour is ignored
    EXPECT_EQ(f->gradientCount, 256u);
    EXPECT_EQ(Table(*f), expected[8]);

    // Each pass paints levels 40 to 90 inclusive with entry 5's colour. preserve 0 compares with
    // table 9 (flat colour) and preserve 1 with table 10 (same a and b, lightness following the
    // level).
    for (uint32_t preserve : {0u, 1u}) {
        f->ResetLut();
        Pick(f, 5, 200, 60, 20);
        f->preserveLuminance = preserve;
        f->rangeBar.Notify(40, 90);
        f->SetRange();
        EXPECT_EQ(Table(*f), expected[9 + preserve]) << "preserve " << preserve;
    }
}

// The calls are cleared after both presets, so only the undos are recorded.
TEST_F(LutTest, UndoTwiceGivesTheSameBackup) {
    CLfLut* f = Add();
    f->Preset(102);
    const std::vector<int> thermal = Table(*f);
    f->Preset(104);
    host.calls.clear();
    f->Undo();
    EXPECT_EQ(Table(*f), thermal);
    // A second undo restores the same backup again instead of swapping back to preset 104; each
    // undo asks for one Refilter(0).
    f->Undo();
    EXPECT_EQ(Table(*f), thermal);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"Refilter(0)", "Refilter(0)"}));
}

// The accessors' model: v = grey8, then SetPixelGray8(lut red) for a grey
// table, SetPixelRgb8(lut) for a colour one (grey images widened first).
TEST_F(LutTest, ChainRunsOverEveryFormatInsideTheRectangleOnly) {
    // Runs with one thread and with every processor, so the split of rows between pool threads is
    // checked too.
    PoolStart();
    for (uint64_t threads : {uint64_t{1}, PoolGetProcessorCount()}) {
        PoolSetThreadCount(threads);
        // Preset 0 leaves the identity grey table, 101 is a colour table and 103 a grey step
        // table.
        for (int preset : {0, 101, 103}) {
            // One chain for every format and rectangle of a preset: making
            // a chain's panels costs far more than its run on 16x12 pixels.
            FakeHost h;
            auto* rect = static_cast<CLfRect*>(h.Add(CreateLfRect()));
            auto* f = static_cast<CLfLut*>(h.Add(CreateLfLut()));
            if (preset) f->Preset(preset);
            // Formats 1 to 9 are each run against three rectangles.
            for (int32_t format = 1; format <= 9; ++format)
                for (const CLfRect::Rect& rc : {CLfRect::Rect{1, 2, 3, 9, 7}, CLfRect::Rect{1, 10, 6, 50, 50},
                                                CLfRect::Rect{1, 30, 30, 5, 5}}) {
                    SCOPED_TRACE(testing::Message() << "threads " << threads << " preset " << preset << " format "
                                                    << format << " x " << rc.x);
                    CImgBuff image, expected;
                    ASSERT_TRUE(image.buffer->Create(16, 12, format));
                    for (int32_t y = 0; y < 12; ++y)
                        for (int32_t x = 0; x < 16; ++x)
                            image.buffer->SetPixelRgb8(x, y, static_cast<uint8_t>(x * 16), static_cast<uint8_t>(y * 20),
                                                       static_cast<uint8_t>((x * y * 7) % 256));
                    // The expected image is copied before the run, because the chain changes image
                    // in place.
                    ASSERT_TRUE(expected.CopyFrom(&image));
                    rect->Set(rc);
                    // Only preset 101 among the three is a colour table.
                    const bool grey = preset != 101;
                    C_ImgBuff& e = *expected.buffer;
                    // A colour table turns a grey image into RGB of the same depth. The widened
                    // array is indexed by the grey format's number, and entry 0 is unused.
                    if (!grey && format <= kImgGray32) {
                        const uint32_t widened[4] = {0, kImgRgb8, kImgRgb16, kImgRgb32};
                        ASSERT_TRUE(e.ConvertFormat(widened[format]));
                    }
                    // The bounds clip the rectangle to the 16x12 image, so a rectangle that runs
                    // past or lies outside the image changes only the pixels it covers.
                    for (int32_t y = static_cast<int32_t>(rc.y); y < 12 && y < static_cast<int32_t>(rc.y + rc.h); ++y)
                        for (int32_t x = static_cast<int32_t>(rc.x); x < 16 && x < static_cast<int32_t>(rc.x + rc.w); ++x) {
                            uint8_t v;
                            // Every format is read as an 8-bit grey level, which then indexes the
                            // table.
                            e.GetPixelGray8(x, y, &v);
                            if (grey)
                                e.SetPixelGray8(x, y, f->lut[0][v]);
                            else
                                e.SetPixelRgb8(x, y, f->lut[0][v], f->lut[1][v], f->lut[2][v]);
                        }
                    h.RunChain(&image, 0);
                    // Formats are compared before the bytes, so memcmp uses one bytes-per-pixel
                    // size for both buffers.
                    ASSERT_EQ(image.buffer->format, e.format);
                    ASSERT_EQ(std::memcmp(image.buffer->pixels, e.pixels, 16 * 12 * static_cast<size_t>(e.BytesPerPixel())),
                              0);
                }
        }
    }
    PoolStop();
}

TEST_F(LutTest, SettingsListsAndFlags) {
    CLfLut* f = Add();
    CCfgFile saved;
    CCfgPack* pack = saved.AddPack(L"pseudo-color");
    // A fresh filter saves the identity table and the default 16-entry palette.
    f->SaveConfig(pack);
    std::string identity;
    for (int i = 0; i < 256; ++i) identity += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(std::wstring(CfgFindValue(pack, L"LUT_R")), std::wstring(identity.begin(), identity.end()));
    EXPECT_STREQ(CfgFindValue(pack, L"PAL_R"), L"0,255,255,0,0,0,255,255,85,107,36,73,109,146,182,219");
    EXPECT_STREQ(CfgFindValue(pack, L"PRESERVE_LUMINANCE"), L"1");
    EXPECT_STREQ(CfgFindValue(pack, L"INTERPOLATE"), L"1");
    std::wstring three00;
    // 300 values counting down from 255 and wrapping: only the first 256 fit the table, so entry
    // 10 holds 245.
    for (int i = 0; i < 300; ++i) three00 += (i ? L"," : L"") + std::to_wstring(255 - i % 256);
    const struct {
        const char* name;
        const wchar_t* key;
        std::wstring value;
        std::vector<int> firstRed;  // entries 0..3 of the red LUT after loading
    } cases[] = {
        {"ten values", L"LUT_R", L"9,9,9,9,9,9,9,9,9,9", {9, 9, 9, 9}},
        {"third value 300", L"LUT_R", L"7,8,300,5", {7, 8, 2, 3}},
        {"negative stops", L"LUT_R", L"7,-1,5", {7, 1, 2, 3}},
        {"300 values: the table's size bounds reading", L"LUT_R", three00, {255, 254, 253, 252}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f->ResetLut();
        CCfgFile file;
        CCfgPack* p = file.AddPack(L"pseudo-color");
        p->AddItem(c.key, c.value.c_str());
        host.calls.clear();
        f->LoadConfig(p);
        EXPECT_EQ(std::vector<int>(f->lut[0], f->lut[0] + 4), c.firstRed);
        // Entry 10 lies past every short list, so it keeps the identity value 10.
        EXPECT_EQ(f->lut[0][10], c.value == three00 ? 245 : 10);
        EXPECT_TRUE(host.calls.empty());  // loading does not rerun
    }
    // Of these three texts only "0" clears both flags; the preserve checkbox follows the loaded
    // value.
    for (const auto& [text, value] : std::vector<std::pair<const wchar_t*, uint32_t>>{{L"yes", 1}, {L"0", 0}, {L"", 1}}) {
        CCfgFile file;
        CCfgPack* p = file.AddPack(L"pseudo-color");
        p->AddItem(L"PRESERVE_LUMINANCE", text);
        p->AddItem(L"INTERPOLATE", text);
        f->LoadConfig(p);
        EXPECT_EQ(f->preserveLuminance, value);
        EXPECT_EQ(f->interpolate, value);
        EXPECT_EQ(f->preserveCheck.checked, value);
    }
    // A colour list makes the flag colour; grey again once all three agree.
    CCfgFile file;
    CCfgPack* p = file.AddPack(L"pseudo-color");
    // Green level 0 becomes 200 while red stays 0, so the channels no longer agree.
    p->AddItem(L"LUT_G", L"200");
    f->LoadConfig(p);
    EXPECT_EQ(f->grey.load(), 0u);
}

TEST_F(LutTest, LutFilesThroughThePanelMenu) {
    host.SetLanguage(L"en");
    CLfLut* f = Add();
    kvtest::TempDir dir("lf_lut_files");
    const std::string path = dir.file("thermal.lut");
    const std::wstring wpath = PlatUtf8ToWide(path.c_str());
    // Preset 101's table, which the saved file must reproduce.
    f->Preset(101);
    const std::vector<int> thermal = Table(*f);
    {
        kvtest::ModalAnswers answers({wpath});
        // Command 2 saves to the path the modal answer supplies and reports "saved".
        f->MenuCommand(2);
        EXPECT_EQ(answers.messages, std::vector<std::wstring>{L"saved"});
    }
    const std::string text = kvtest::ReadFileBytes(path);
    // rfind from position 0 is a starts-with test. Preset 101 begins with black and blue anchors,
    // so red starts with zeros.
    EXPECT_EQ(text.rfind("[pseudo-color] {\n lut_ver 1\n if_enable 1\n if_visible 1\n LUT_R 0,0,0,0,0,0,0,0,0,0,0,0,0,", 0), 0u);
    EXPECT_NE(text.find("\n INTERPOLATE 1\n}\n"), std::string::npos);
    f->ResetLut();
    {
        kvtest::ModalAnswers answers({wpath});
        host.calls.clear();
        // Command 1 loads from the answered path without a message and ends by asking for a
        // refilter.
        f->MenuCommand(1);
        EXPECT_TRUE(answers.messages.empty());
        EXPECT_EQ(Table(*f), thermal);
        EXPECT_EQ(host.calls.back(), "Refilter(0)");
    }
    const struct {
        const char* version;
        bool loaded;
    } versions[] = {{"0", true}, {"1", true}, {"x", true}, {"2", false}, {"-1", false}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.version);
        std::string edited = text;
        // 9 is the length of "lut_ver 1".
        edited.replace(edited.find("lut_ver 1"), 9, std::string("lut_ver ") + v.version);
        ASSERT_TRUE(kvtest::WriteFileBytes(path, edited));
        f->ResetLut();
        kvtest::ModalAnswers answers({wpath});
        f->MenuCommand(1);
        // The table was reset before loading, so matching preset 101 means the file was read.
        EXPECT_EQ(Table(*f) == thermal, v.loaded);
        if (!v.loaded) {
            EXPECT_EQ(answers.messages,
                      std::vector<std::wstring>{L"It is a file created with a newer version and can not be read"});
        }
    }
}

TEST_F(LutTest, PanelClicksPagesAndMenus) {
    for (const wchar_t* language : {L"en", L"jp"}) {
        const bool jp = std::wcscmp(language, L"jp") == 0;
        FakeHost h;
        h.SetLanguage(language);
        auto* f = static_cast<CLfLut*>(h.Add(CreateLfLut()));
        ASSERT_TRUE(f->PanelShown());
        const int32_t m = f->MenuHeight();
        // Default menu height of 22; the tabs are 120 high and open on the automatic page.
        ASSERT_EQ(m, 22);
        EXPECT_EQ(f->tabs.height, 120);
        EXPECT_EQ(f->tabs.current, CLfLut::kPageAuto);
        const std::wstring menu = f->menuBar.items.at(0).menuText;
        // Only the Japanese menu text contains "105".
        EXPECT_EQ(menu.find(L"105") != std::wstring::npos, jp);
        EXPECT_EQ(menu.rfind(jp ? L"LUTを開く\t1\n" : L"Open LUT\t1\n", 0), 0u);

        // The LUT bar: x 263 undoes, 264 does not.
        f->Preset(104);
        f->Preset(103);
        PlatPostTestClick(f->window, 263, m + 20);
        kvtest::Pump();
        EXPECT_EQ(f->lut[0][64], 85);  // back to preset 104
        f->Preset(103);
        PlatPostTestClick(f->window, 264, m + 20);
        kvtest::Pump();
        // x 264 misses the undo control, so preset 103 stays. Eight grey steps give level 64 step
        // int(64 / 31.875) = 2, which is round(2 * 255 / 7) = 73.
        EXPECT_EQ(f->lut[0][64], 73);
        // Swatches: 15 is hit, the gaps are not.
        int32_t sx, sy;
        // Offset 29 from swatch 15's corner is still inside it. The default red of entry 15 is 219
        // (see PAL_R), shown on the slider and in its text.
        CLfLut::SwatchPosition(15, m, &sx, &sy);
        PlatPostTestClick(f->window, sx + 29, sy + 29);
        kvtest::Pump();
        EXPECT_EQ(f->selected, 15);
        EXPECT_EQ(f->sliders[0].position, 219);
        EXPECT_EQ(f->sliderValues[0].text, L"219");
        CLfLut::SwatchPosition(1, m, &sx, &sy);
        // A swatch spans offsets 0 to 29 from its corner; offset 30 and the pixel before a corner
        // fall in gaps.
        PlatPostTestClick(f->window, sx - 1, sy + 5);  // the gap after swatch 0
        kvtest::Pump();
        EXPECT_EQ(f->selected, 15);
        PlatPostTestClick(f->window, sx + 30, sy + 5);  // the gap after swatch 1
        kvtest::Pump();
        EXPECT_EQ(f->selected, 15);
        PlatPostTestClick(f->window, sx, sy);
        kvtest::Pump();
        EXPECT_EQ(f->selected, 1);
        f->Preset(101);
        kvtest::SaveScreenshot(kvtest::CaptureFrame(*f, *f), std::string("pseudo-color-") + (jp ? "jp" : "en"));

        // Picture clicks: ignored on pages 0 and 2; on page 1 the next run
        // sets the range to the 5 x 5 neighbourhood's extremes.
        CImgBuff image;
        ASSERT_TRUE(image.buffer->Create(20, 20, kImgGray8));
        // Pixel (x, y) holds x + 10 y. The 5x5 neighbourhood of (10, 10) spans 8 to 12 on each
        // axis, giving a range from 8 + 80 = 88 to 12 + 120 = 132.
        for (int i = 0; i < 400; ++i) image.buffer->pixels[i] = static_cast<uint8_t>(i % 20 + 10 * (i / 20));
        for (int page : {0, 2}) {
            f->tabs.SelectTab(page, 0);
            h.calls.clear();
            // Pages 0 and 2 ignore picture clicks, so no host call is made.
            f->OnLButtonDown(int64_t{10}, int64_t{10}, 0);
            EXPECT_TRUE(h.calls.empty());
        }
        f->tabs.SelectTab(CLfLut::kPageManual, 0);
        f->OnLButtonDown(int64_t{10}, int64_t{10}, 0);
        EXPECT_EQ(h.calls, std::vector<std::string>{"Refilter(0)"});
        f->ResetLut();
        h.RunChain(&image, 0);
        // Pumped so the range labels show the new values before they are read.
        kvtest::Pump();
        EXPECT_EQ(f->rangeBar.low, 8 + 80);
        EXPECT_EQ(f->rangeBar.high, 12 + 120);
        EXPECT_EQ(f->fromLabel.text, L"88");
        EXPECT_EQ(f->toLabel.text, L"132");
        kvtest::SaveScreenshot(kvtest::CaptureFrame(*f, *f), std::string("pseudo-color-manual-") + (jp ? "jp" : "en"));
    }
}

TEST_F(LutTest, NoTabsWithAVeryTallMenuFont) {
    CLfLut* f = Add();
    f->ShowUi(0, nullptr);
    f->tabs.height = 5;
    f->font.height = 134;
    // Font 134 gives a menu of 142, as the default font 14 gives 22: the font height plus 8 in
    // both cases.
    EXPECT_EQ(f->MenuHeight(), 142);
    f->ShowUi(1, nullptr);
    // The tabs do not fit under so tall a menu, so they are not placed and keep the height set
    // above.
    EXPECT_EQ(f->tabs.height, 5);  // not placed
    f->font.height = 14;
}

TEST_F(LutTest, GreyImagesBecomeColourAfterAColourSet) {
    for (int32_t format : {kImgGray8, kImgGray16}) {
        FakeHost h;
        auto* f = static_cast<CLfLut*>(h.Add(CreateLfLut()));
        // Entry 2 of the default palette is (255, 0, 0).
        f->SelectPaletteEntry(2);  // red
        // Painting one colour over the default range makes the channels differ and clears the grey
        // flag.
        f->SetRange();
        EXPECT_EQ(f->grey.load(), 0u);
        CImgBuff image;
        ASSERT_TRUE(image.buffer->Create(4, 4, format));
        h.RunChain(&image, 0);
        // The grey image is widened to RGB of the same depth before the table is applied.
        EXPECT_EQ(image.buffer->format, format == kImgGray8 ? kImgRgb8 : kImgRgb16);
    }
}

}  // namespace
