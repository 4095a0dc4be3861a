// A language switch repaints every open screen whole: with filter panels
// open over each other and a main-screen dialog open, every frame a panel
// or dialog shows once it is made again is whole, and every screen paints
// whole once more when the switch is over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/filter_registry.h"
#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "filters/processing/dialog_filter.h"
#include "platform/plat_window.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;

uint32_t IdOf(const wchar_t* english) {
    for (uint32_t id = kFilterRegistryFirst; id < kFilterRegistryFirst + kFilterRegistryCount; ++id)
        if (std::wstring(FilterMenuName(id, L"en")) == english) return id;
    return 0;
}

size_t DifferentPixels(const PlatFrame& a, const PlatFrame& b) {
    if (a.width != b.width || a.height != b.height) return static_cast<size_t>(-1);
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.rgba.size(); i += 4)
        if (a.rgba[i] != b.rgba[i] || a.rgba[i + 1] != b.rgba[i + 1] || a.rgba[i + 2] != b.rgba[i + 2]) ++n;
    return n;
}

class LanguageSwitchTest : public MainScreenTest {
protected:
    void TearDown() override {
        PlatCaptureEverySwap(false);
        MainScreenTest::TearDown();
    }
};

TEST_F(LanguageSwitchTest, EveryOpenScreenShowsItsWholeFrameAfterTheSwitch) {
    ASSERT_EQ(BuildFilterRegistry(), 1);
    screen->OpenFile(W(fx.Solid("switch.png", 64, 48, 200, 120, 40)).c_str());
    screen->SetLanguage(L"en");
    std::vector<CDialogFilterBase*> panels;
    for (const wchar_t* name : {L"Gamma", L"Flip", L"Bayer convert"}) {
        CImgFilter* f = CreateFilterById(IdOf(name));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(screen->AddFilterToChain(f, 0), 1);
        panels.push_back(dynamic_cast<CDialogFilterBase*>(f));
        ASSERT_NE(panels.back(), nullptr);
    }
    // The panels open centred on the main screen, over each other.
    screen->calibration.Show(screen.get());
    kvtest::Pump();
    for (const wchar_t* to : {L"jp", L"en", L"jp"}) {
        const std::string lang = PlatWideToUtf8(to);
        PlatCaptureEverySwap(true);
        screen->SetLanguage(to);
        // What each screen shows from here on was drawn after the switch
        // was over: every screen paints once more, whole.
        std::vector<std::pair<CFgUIDialog*, std::string>> open = {{screen.get(), "main screen"},
                                                                   {&screen->calibration, "calibration"}};
        for (CDialogFilterBase* p : panels) open.emplace_back(p, PlatWideToUtf8(p->GetName(L"en")));
        std::vector<std::vector<PlatFrame>> during;
        for (auto& entry : open) during.push_back(PlatTakeEverySwapFrames(entry.first->window));
        kvtest::Pump();
        for (size_t k = 0; k < open.size(); ++k) {
            auto& [dialog, name] = open[k];
            SCOPED_TRACE(name + " after switching to " + lang);
            ASSERT_NE(dialog->window, 0u);
            std::vector<PlatFrame> after = PlatTakeEverySwapFrames(dialog->window);
            EXPECT_FALSE(after.empty()) << "not painted again once the switch was over";
            const PlatFrame whole = kvtest::CaptureFrame(*dialog, *dialog);
            // A panel made again shows only whole frames, its first one too.
            std::vector<PlatFrame> shown = after;
            if (dialog != screen.get()) shown.insert(shown.begin(), during[k].begin(), during[k].end());
            for (size_t f = 0; f < shown.size(); ++f) {
                const size_t differ = DifferentPixels(shown[f], whole);
                EXPECT_EQ(differ, 0u) << "frame " << f << " of " << shown.size();
                if (differ)
                    kvtest::SaveScreenshot(shown[f], "switch-" + lang + "-" + std::to_string(k) + "-frame-" +
                                                         std::to_string(f));
            }
        }
        PlatCaptureEverySwap(false);
    }
}

}  // namespace
