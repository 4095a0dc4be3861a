// The calibration, play range and image save settings dialogs on the
// offscreen driver, driven by injected clicks and typed characters in both
// languages; message boxes are answered through the modal-start hook.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "filters/analysis/sequence_run.h"
#include "media/support/prompt_script.h"
#include "media/codec.h"
#include "platform/plat_messages.h"
#include "platform/utf8.h"
#include "toolkit/fg_file_select.h"
#include "support/testsupport.h"
#include "toolkit/support/file_select_answer.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;

// Posts a click at the midpoint of the control's rectangle, then pumps so its handler has run.
void Click(CFgUIDialog& dialog, const CFgUIObj& control) {
    PlatPostTestClick(dialog.window, control.x + control.width / 2, control.y + control.height / 2);
    kvtest::Pump();
}

// Replaces an edit's text as a user does: a click at its end, Backspace
// over what is there, then the new characters.
void Type(CFgUIDialog& dialog, const CFgUIEdit& edit, const std::wstring& text) {
    PlatPostTestClick(dialog.window, edit.x + edit.width - 2, edit.y + edit.height / 2);
    // 24 Backspaces clear at most 24 characters, so a longer existing text would keep its
    // beginning.
    for (int k = 0; k < 24; ++k) kvtest::PostTypedKey(dialog.window, kvtest::kVkBack, 8);
    kvtest::PostText(dialog.window, text);
    kvtest::Pump();
}

// A null text reads as empty, so checks can compare with L"".
std::wstring Text(const CFgUIEdit& edit) { return edit.GetText() ? edit.GetText() : L""; }

// The ASSERT returns only from this helper, so an empty capture is never saved while the test goes
// on.
void Screenshot(CFgUIDialog& dialog, const std::string& name) {
    const PlatFrame frame = kvtest::CaptureFrame(dialog, dialog);
    ASSERT_GT(frame.width, 0);
    kvtest::SaveScreenshot(frame, name);
}

class DialogsTest : public MainScreenTest {
protected:
    // A control point of the main window over image pixel (ix, iy).
    bool PointOver(int32_t ix, int32_t iy, int32_t* cx, int32_t* cy) {
        // pictureRect is read as x, y, width, height. Every control pixel in it is mapped through
        // ControlToImage, and the first one, scanning rows from the top-left, whose image pixel is
        // (ix, iy) is returned. The mapping works in place, hence the copies px and py.
        const int32_t* r = screen->pictureRect;
        for (int32_t y = r[1]; y < r[1] + r[3]; ++y)
            for (int32_t x = r[0]; x < r[0] + r[2]; ++x) {
                int32_t px = x, py = y;
                if (screen->picture.ControlToImage(&px, &py) && px == ix && py == iy) {
                    *cx = x;
                    *cy = y;
                    return true;
                }
            }
        // False when no control pixel of the picture maps to the asked image pixel.
        return false;
    }
    void ClickImage(int32_t ix, int32_t iy, bool right = false) {
        int32_t cx = 0, cy = 0;
        ASSERT_TRUE(PointOver(ix, iy, &cx, &cy));
        const uint32_t w = screen->window;
        // The button's down and up messages go to the same point, making one click.
        PlatPostTestMouse(w, right ? kPlatMsgRButtonDown : kPlatMsgLButtonDown, cx, cy);
        PlatPostTestMouse(w, right ? kPlatMsgRButtonUp : kPlatMsgLButtonUp, cx, cy);
        kvtest::Pump();
    }
    // A 100-frame MJPG AVI made by ffmpeg.
    std::string Movie100() {
        // A 64x48 test pattern, 100 frames at 30 frames per second, encoded as MJPEG.
        const std::string path = fx.dir().file("hundred.avi");
        EXPECT_EQ(kvtest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 100 "
                                     "-c:v mjpeg -q:v 3 " + kvtest::ShellQuote(path)),
                  0);
        return path;
    }
};

// --- calibration ---

TEST_F(DialogsTest, CalibrationOpensWithTheCommittedScaleInBothLanguages) {
    // Judging by the checks below, the scale is length per pixel: 0.05 opens as 1 pixel and 0.05,
    // and an axis of 1 selects the first radio of the y group.
    screen->calibration.SetCalibration(0.05, 1, L"mm");
    for (const wchar_t* language : {L"en", L"jp"}) {
        screen->SetLanguage(language);
        screen->MenuCommand(g_ConfigMenuItem, 20001);
        CCalibrationUI& c = screen->calibration;
        ASSERT_TRUE(c.IsOpen());
        EXPECT_EQ(Text(c.pixelsEdit), L"1");
        EXPECT_EQ(Text(c.lengthEdit), L"0.05");
        EXPECT_EQ(Text(c.unitEdit), L"mm");
        EXPECT_EQ(c.yDownRadio.GetGroupSelection(), 0);
        EXPECT_STREQ(c.title, std::wcscmp(language, L"jp") == 0 ? L"キャリブレーション設定" : L"Calibration");
        // The size is the same in both languages.
        EXPECT_EQ(c.width, 280u);
        EXPECT_EQ(c.height, 176u);
        Screenshot(c, std::string("calibration-") + (language[0] == L'j' ? "jp" : "en"));
        // Closing and destroying the dialog lets the next iteration's menu command open it anew
        // under the new language.
        c.QueryClose();
        c.Destroy();
    }
    // A scale too small for "%lf" is shown whole.
    screen->calibration.SetCalibration(1.4e-6, -1, L"m");
    screen->calibration.Show(screen.get());
    EXPECT_EQ(Text(screen->calibration.lengthEdit), L"0.0000014");
    // An axis of -1 selects the second radio of the y group.
    EXPECT_EQ(screen->calibration.yDownRadio.GetGroupSelection(), 1);
}

TEST_F(DialogsTest, CalibrationSetCommitsAndReRunsTheChain) {
    // A 40x30 solid picture gives the chain an image to run over.
    screen->OpenFile(W(fx.Solid("cal.png", 40, 30, 10, 20, 30)).c_str());
    ProbeFilter* probe = AddProbe();
    screen->SetLanguage(L"en");
    screen->MenuCommand(g_ConfigMenuItem, 20001);
    CCalibrationUI& c = screen->calibration;
    Type(c, c.pixelsEdit, L"200");
    Type(c, c.lengthEdit, L"10");
    Type(c, c.unitEdit, L"cm");
    Click(c, c.yUpRadio);
    // The run count is taken just before SET, so any further run must come from the commit.
    const int runs = probe->runs;
    Click(c, c.setButton);
    // 10 / 200 = 0.05, and yUp gives an axis of -1.
    EXPECT_EQ(c.scale, 0.05);
    EXPECT_EQ(c.axisY, -1);
    EXPECT_STREQ(c.unit, L"cm");
    EXPECT_EQ(screen->sidePanel.calibScale, 0.05);
    EXPECT_EQ(screen->sidePanel.calibAxisY, -1);
    EXPECT_EQ(probe->calibScale, 0.05);
    EXPECT_GT(probe->runs, runs);
    EXPECT_TRUE(c.IsOpen());

    // Refused: text, zero, infinities and not-a-number; nothing changes.
    kvtest::ModalAnswers answers;
    // Each pair is (pixels, length). Besides the refusals the comment above names, 1e300 / 1e-320
    // exceeds the largest double and overflows to infinity, and a negative pixel count is also
    // refused. Every pair brings the same length message, even when the bad value is in the pixels
    // edit.
    const wchar_t* bad[][2] = {{L"200", L"abc"}, {L"0", L"10"}, {L"1", L"inf"}, {L"nan", L"1"},
                               {L"1e-320", L"1e300"}, {L"-5", L"1"}};
    for (const auto& b : bad) {
        Type(c, c.pixelsEdit, b[0]);
        Type(c, c.lengthEdit, b[1]);
        Click(c, c.setButton);
    }
    ASSERT_EQ(answers.messages.size(), 6u);
    for (const std::wstring& m : answers.messages) EXPECT_EQ(m, L"the length value is incorrect");
    EXPECT_EQ(c.scale, 0.05);
    EXPECT_EQ(screen->sidePanel.calibScale, 0.05);
    // The dialog stays open across the switch, and its next message comes in Japanese.
    screen->SetLanguage(L"jp");
    Type(c, c.lengthEdit, L"abc");
    Click(c, c.setButton);
    ASSERT_EQ(answers.messages.size(), 7u);
    EXPECT_EQ(answers.messages[6], L"長さの値が間違っています");
}

TEST_F(DialogsTest, CalibrationPointsFromClicksOnThePicture) {
    screen->OpenFile(W(fx.Solid("points.png", 40, 30, 10, 20, 30)).c_str());
    AddProbe();
    screen->MenuCommand(g_ConfigMenuItem, 20001);
    CCalibrationUI& c = screen->calibration;
    ClickImage(10, 10);
    ClickImage(13, 14);
    // (10, 10) to (13, 14) is sqrt(9 + 16) = 5 pixels.
    EXPECT_EQ(c.pointCount, 2);
    EXPECT_EQ(Text(c.pixelsEdit), L"5");
    EXPECT_EQ(c.editPixels, 5.0);
    ClickImage(20, 20);  // a third click is ignored
    EXPECT_EQ(c.pointCount, 2);
    EXPECT_EQ(c.pointX[1], 13);
    ClickImage(5, 5, true);  // a right click removes the last point
    EXPECT_EQ(c.pointCount, 1);
    ClickImage(16, 18);
    EXPECT_EQ(c.pointCount, 2);
    // (10, 10) to (16, 18) is sqrt(36 + 64) = 10 pixels; the right click kept the first point.
    EXPECT_EQ(Text(c.pixelsEdit), L"10");
    // No filter saw a click while calibrating.
    for (const std::string& line : log) EXPECT_EQ(line.find("down"), std::string::npos) << line;
    Screenshot(*screen, "calibration-points");
    // Distances beyond 46,340 pixels do not overflow.
    c.pointCount = 0;
    c.AddPoint(0, 0);
    c.AddPoint(50000, 0);
    // 50000 squared is 2.5e9, above the largest 32-bit int, yet the distance comes out as 50000.
    EXPECT_EQ(c.editPixels, 50000.0);
    // Closed, the clicks reach the filter again.
    c.QueryClose();
    c.Destroy();
    log.clear();
    ClickImage(3, 3);
    ASSERT_FALSE(log.empty());
    // Once the dialog is closed, the first logged event is the left-button down at image (3, 3).
    EXPECT_EQ(log[0], "ldown 3,3 f0");
}

TEST_F(DialogsTest, CalibrationOutsideChangeAndLanguageSwitch) {
    screen->SetLanguage(L"en");
    screen->MenuCommand(g_ConfigMenuItem, 20001);
    CCalibrationUI& c = screen->calibration;
    Type(c, c.lengthEdit, L"7");
    // A filter changes the calibration: committed, the edits keep the user's.
    screen->sidePanel.ChangeCalibration(0.5, -1, L"in");
    EXPECT_EQ(c.scale, 0.5);
    EXPECT_EQ(c.axisY, -1);
    // The committed change does not overwrite the user's uncommitted edit.
    EXPECT_EQ(Text(c.lengthEdit), L"7");
    EXPECT_EQ(c.yDownRadio.GetGroupSelection(), 0);
    EXPECT_EQ(screen->sidePanel.calibScale, 0.5);
    // The language switch re-opens it at the same place.
    const int32_t x = c.x, y = c.y;
    screen->SetLanguage(L"jp");
    ASSERT_TRUE(c.IsOpen());
    EXPECT_STREQ(c.title, L"キャリブレーション設定");
    EXPECT_EQ(c.setButton.label, L"設定");
    // placed is 1, so the re-opened dialog keeps its position instead of being placed anew.
    EXPECT_EQ(c.placed, 1u);
    EXPECT_EQ(c.x, x);
    EXPECT_EQ(c.y, y);
}

// --- play range ---

TEST_F(DialogsTest, PlayRangeOverAHundredFrameMovie) {
    const std::string movie = Movie100();
    screen->OpenFile(W(movie).c_str());
    ASSERT_TRUE(screen->movieFile);
    // Each of the 100 frames is one scene.
    ASSERT_EQ(screen->sceneBar.sceneCount, 100u);
    screen->SetLanguage(L"en");
    screen->MenuCommand(g_ViewMenuItem, 20004);
    CPlayEditUI& p = screen->playEdit;
    ASSERT_TRUE(p.IsOpen());
    // The end edit is 1-based and defaults to the last frame, 100.
    EXPECT_EQ(Text(p.endEdit), L"100");
    kvtest::ModalAnswers answers;
    struct Case {
        const wchar_t *start, *end, *step;
        const wchar_t* message;  // null: accepted
        uint64_t scenes;
    };
    // Start 11, end 20 and step 3 give frames 11, 14, 17 and 20: four scenes, shown below as
    // 0-based frames 10-19. A step of 99 over 1-100 still gives the two frames 1 and 100, but a
    // step of 100 leaves only one, which is refused. A refused row leaves the previous row's scene
    // count in place.
    const Case cases[] = {
        {L"11", L"20", L"3", nullptr, 4},
        {L"1", L"100", L"1", nullptr, 100},
        {L"1", L"101", L"1", L"that's beyond the scope of the video", 100},
        {L"1", L"100", L"100", L"that's beyond the scope of the video", 100},
        {L"1", L"100", L"99", nullptr, 2},
        {L"5", L"4", L"1", L"the value you entered is incorrect", 2},
        {L"1", L"10", L"0", L"the value you entered is incorrect", 2},
        {L"x", L"10", L"1", L"the value you entered is incorrect", 2},
    };
    for (const Case& c : cases) {
        // Labels any failure with the row's start, end and step.
        SCOPED_TRACE(PlatWideToUtf8((std::wstring(c.start) + L"," + c.end + L"," + c.step).c_str()));
        const size_t before = answers.messages.size();
        Type(p, p.startEdit, c.start);
        Type(p, p.endEdit, c.end);
        Type(p, p.stepEdit, c.step);
        Click(p, p.setButton);
        if (c.message) {
            ASSERT_EQ(answers.messages.size(), before + 1);
            EXPECT_EQ(answers.messages.back(), c.message);
        } else {
            EXPECT_EQ(answers.messages.size(), before);
        }
        EXPECT_EQ(screen->sceneBar.sceneCount, c.scenes);
        if (std::wstring(c.start) == L"11") {
            EXPECT_EQ(screen->playRangeSet, 1u);
            const uint64_t frames[4] = {10, 13, 16, 19};
            for (uint64_t k = 0; k < 4; ++k) {
                screen->sceneBar.SetPosition(k);
                EXPECT_EQ(screen->currentFrame, frames[k]);
            }
        }
        // Only the whole movie at step 1 clears the play-range flag.
        if (std::wstring(c.step) == L"1" && std::wstring(c.end) == L"100") { EXPECT_EQ(screen->playRangeSet, 0u); }
    }
    // The refused rows after it leave the last accepted step, 99, committed.
    EXPECT_EQ(p.rangeStep, 99u);
    // COPY takes the frame shown; RESET shows the whole movie but applies nothing.
    Type(p, p.startEdit, L"1");
    Type(p, p.endEdit, L"100");
    Type(p, p.stepEdit, L"1");
    Click(p, p.setButton);
    // Scene 40 is 0-based, so COPY writes the 1-based frame 41.
    screen->sceneBar.SetPosition(40);
    Click(p, p.startCopy);
    EXPECT_EQ(Text(p.startEdit), L"41");
    EXPECT_EQ(p.editStart, 41u);
    // Copying the end as well makes the range 41-41, a single scene.
    Click(p, p.endCopy);
    Click(p, p.setButton);
    EXPECT_EQ(screen->sceneBar.sceneCount, 1u);
    // RESET refills the edits but commits nothing, so the scene count stays 1 until the next SET.
    Click(p, p.resetButton);
    EXPECT_EQ(Text(p.startEdit), L"1");
    EXPECT_EQ(Text(p.endEdit), L"100");
    EXPECT_EQ(Text(p.stepEdit), L"1");
    EXPECT_EQ(screen->sceneBar.sceneCount, 1u);
    Click(p, p.setButton);
    EXPECT_EQ(screen->sceneBar.sceneCount, 100u);
    Screenshot(p, "play-range-en");
    screen->SetLanguage(L"jp");
    ASSERT_TRUE(p.IsOpen());
    EXPECT_STREQ(p.title, L"動画再生設定");
    Screenshot(p, "play-range-jp");
}

TEST_F(DialogsTest, PlayRangeOfAStillStaysOneScene) {
    screen->OpenFile(W(fx.Solid("still.png", 20, 20, 1, 2, 3)).c_str());
    screen->SetLanguage(L"en");
    screen->playEdit.Show(screen.get());
    CPlayEditUI& p = screen->playEdit;
    kvtest::ModalAnswers answers;
    // On a still, RESET sets the end to 1.
    Click(p, p.resetButton);
    EXPECT_EQ(Text(p.endEdit), L"1");
    Type(p, p.endEdit, L"2");
    Click(p, p.setButton);
    ASSERT_EQ(answers.messages.size(), 1u);
    EXPECT_EQ(answers.messages[0], L"that's beyond the scope of the video");
    // A still has no scenes to step over: even its whole range is refused.
    Type(p, p.endEdit, L"1");
    Click(p, p.setButton);
    EXPECT_EQ(answers.messages.size(), 2u);
    EXPECT_EQ(screen->sceneBar.sceneCount, 1u);
    EXPECT_EQ(screen->playRangeSet, 0u);
    // Opening a sequence resets the dialog to its scene count.
    const std::vector<std::string> seq = fx.Sequence("r", 4);
    // Opening the sequence refills the edits even though the dialog was left open.
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[3]).c_str());
    EXPECT_EQ(Text(p.endEdit), L"4");
    EXPECT_EQ(p.rangeEnd, 4u);
}

// A filter's run locks the main screen and every dialog, the composite
// too: a play range SET mid-run would change the frames under the run.
// When the run ends inside a busy lock, that lock holds all but the composite.
TEST_F(DialogsTest, RunLockDisablesEveryDialogUntilTheRunEnds) {
    screen->SetLanguage(L"en");
    const std::vector<std::string> seq = fx.Sequence("k", 4);
    screen->OpenSequenceFiles(W(seq[0]).c_str(), W(seq[3]).c_str());
    ProbeFilter* filter = AddProbe();
    CPlayEditUI& p = screen->playEdit;
    screen->calibration.Show(screen.get());
    p.Show(screen.get());
    screen->saveSettings.Show(screen.get());
    screen->composite.Show(screen.get());
    // The main screen is checked as a dialog too.
    const std::initializer_list<CFgUIDialog*> dialogs{screen.get(), &screen->calibration, &p, &screen->saveSettings,
                                                      &screen->composite};
    {
        // The run lasts until the end of this block.
        CSequenceRun run(filter);
        ASSERT_EQ(run.Begin(nullptr, nullptr), CSequenceRun::kStarted);
        for (CFgUIDialog* d : dialogs) {
            // Both enabled members are checked, the CFgScreen one and the CFgUICtrl one.
            EXPECT_EQ(d->CFgScreen::enabled, 0u) << PlatWideToUtf8(d->title);
            EXPECT_EQ(d->CFgUICtrl::enabled, 0u) << PlatWideToUtf8(d->title);
        }
        // A SET while locked changes neither the play range nor the scene count.
        Type(p, p.endEdit, L"2");
        Click(p, p.setButton);
        EXPECT_EQ(screen->playRangeSet, 0u);
        EXPECT_EQ(screen->sceneBar.sceneCount, 4u);
        // Taken before the run ends, so the busy lock outlives it and is released by the
        // UnlockDialogs below.
        screen->LockDialogs();
    }
    for (CFgUIDialog* d : dialogs)
        EXPECT_EQ(d->CFgScreen::enabled, d == &screen->composite ? 1u : 0u) << PlatWideToUtf8(d->title);
    screen->UnlockDialogs();
    for (CFgUIDialog* d : dialogs) EXPECT_EQ(d->CFgScreen::enabled, 1u) << PlatWideToUtf8(d->title);
    Type(p, p.endEdit, L"2");
    Click(p, p.setButton);
    EXPECT_EQ(screen->sceneBar.sceneCount, 2u);
}

// --- image save settings ---

TEST_F(DialogsTest, SaveSettingsChecksAndCommits) {
    screen->SetLanguage(L"en");
    std::wcscpy(screen->saveSettings.extension, L"jpeg");
    screen->MenuCommand(g_ConfigMenuItem, 20002);
    CEncodeUI& e = screen->saveSettings;
    ASSERT_TRUE(e.IsOpen());
    // A committed extension none of the four shows png.
    EXPECT_EQ(e.extensionRadio[0].GetGroupSelection(), 2);
    EXPECT_EQ(Text(e.bpsEdit), L"5000000");
    EXPECT_EQ(Text(e.jpegEdit), L"75");
    Screenshot(e, "save-settings-en");
    kvtest::ModalAnswers answers;
    struct Case {
        const wchar_t *jpeg, *quality, *bps, *key;
        const wchar_t* message;
    };
    // Each row is wrong in one field only, and the fields before it are valid, which gives the
    // order of the checks: JPEG quality 1-100, MP4 quality 1-101, bps, then keyframe. The JPEG
    // quality stays 75 until the last row commits all four values.
    const Case cases[] = {
        {L"0", L"25", L"1", L"1", L"Jpg quality should be in the range of 1-100"},
        {L"101", L"25", L"1", L"1", L"Jpg quality should be in the range of 1-100"},
        {L"100", L"102", L"1", L"1", L"Mp4 quality should be in the range of 1-101"},
        {L"100", L"0", L"1", L"1", L"Mp4 quality should be in the range of 1-101"},
        {L"100", L"101", L"0", L"1", L"bps, Please set a value of 1 or more"},
        {L"100", L"101", L"1", L"abc", L"keyframe, Please set a value of 1 or more"},
        {L"100", L"101", L"-1", L"30", nullptr},
    };
    for (const Case& c : cases) {
        const size_t before = answers.messages.size();
        Type(e, e.jpegEdit, c.jpeg);
        Type(e, e.qualityEdit, c.quality);
        Type(e, e.bpsEdit, c.bps);
        Type(e, e.keyFrameEdit, c.key);
        Click(e, e.setButton);
        if (c.message) {
            ASSERT_EQ(answers.messages.size(), before + 1) << c.message;
            EXPECT_EQ(answers.messages.back(), c.message);
            EXPECT_EQ(e.jpegQuality, 75u);
        } else {
            EXPECT_EQ(answers.messages.size(), before);
        }
    }
    EXPECT_EQ(e.jpegQuality, 100u);
    EXPECT_EQ(e.mp4Quality, 101u);
    EXPECT_EQ(e.mp4Bps, 4294967295u);  // "-1" as a 32-bit strtoul reads it
    EXPECT_EQ(e.mp4KeyFrame, 30u);
    EXPECT_STREQ(e.extension, L"png");
    // Bit-rate mode: no quality for the writers; key frames off: no interval.
    codec_write_options o{};
    screen->sidePanel.GetEncodeSettings(&o);
    EXPECT_EQ(o.jpeg_quality, 100u);
    // An MP4 quality of 0 follows from the bit-rate mode, and the interval of 30 is there because
    // key frames are on.
    EXPECT_EQ(o.mp4_quality, 0u);
    EXPECT_EQ(o.mp4_key_interval, 30u);
    Click(e, e.rateRadio[1]);
    Click(e, e.keyFrameCheck);
    Click(e, e.codecRadio[2]);
    // extensionRadio[3] commits as "tif".
    Click(e, e.extensionRadio[3]);
    Click(e, e.guideCheck);
    Click(e, e.areaCheck);
    Click(e, e.pathRadio[1]);
    screen->sidePanel.GetEncodeSettings(&o);
    EXPECT_EQ(o.mp4_quality, 0u);  // not committed yet
    Click(e, e.setButton);
    screen->sidePanel.GetEncodeSettings(&o);
    EXPECT_EQ(o.mp4_quality, 101u);
    // Turning key frames off gives an interval of 0, and the second rate radio passes the quality
    // through.
    EXPECT_EQ(o.mp4_key_interval, 0u);
    EXPECT_EQ(o.avi_codec, 2u);
    EXPECT_STREQ(e.extension, L"tif");
    EXPECT_EQ(e.saveWithGuide, 1u);
    EXPECT_EQ(e.saveSelectedArea, 1u);
    EXPECT_EQ(e.pathPolicy, 1u);
    // Japanese messages and labels; edits abandoned without SET are lost.
    screen->SetLanguage(L"jp");
    ASSERT_TRUE(e.IsOpen());
    EXPECT_STREQ(e.title, L"画像保存設定");
    Screenshot(e, "save-settings-jp");
    Type(e, e.jpegEdit, L"0");
    Click(e, e.setButton);
    // The same range message, now in Japanese.
    EXPECT_EQ(answers.messages.back(), L"JPG品質は1-100の範囲の値を設定してください");
    e.QueryClose();
    e.Destroy();
    // Re-opened, the edit shows the committed 100 rather than the "0" abandoned above.
    e.Show(screen.get());
    EXPECT_EQ(Text(e.jpegEdit), L"100");
}

// --- busy lock ---

TEST_F(DialogsTest, BusyLockDisablesTheThreeDialogs) {
    screen->calibration.Show(screen.get());
    screen->playEdit.Show(screen.get());
    screen->saveSettings.Show(screen.get());
    // Locks nest: after two locks, the first UnlockDialogs leaves everything disabled and the
    // second enables it again.
    screen->LockDialogs();
    screen->LockDialogs();
    for (CFgUIDialog* d : std::initializer_list<CFgUIDialog*>{screen.get(), &screen->calibration, &screen->playEdit,
                                                             &screen->saveSettings}) {
        EXPECT_EQ(d->CFgUICtrl::enabled, 0u);
        EXPECT_EQ(d->CFgScreen::enabled, 0u);
    }
    // The lock reaches the controls inside a dialog too.
    EXPECT_EQ(screen->calibration.setButton.enabled, 0u);
    screen->UnlockDialogs();
    EXPECT_EQ(screen->playEdit.CFgUICtrl::enabled, 0u);
    screen->UnlockDialogs();
    for (CFgUIDialog* d : std::initializer_list<CFgUIDialog*>{screen.get(), &screen->calibration, &screen->playEdit,
                                                             &screen->saveSettings})
        EXPECT_EQ(d->CFgUICtrl::enabled, 1u);
    EXPECT_EQ(screen->saveSettings.setButton.enabled, 1u);
}

// Every helper that answers a file selection for a test fails that test at
// once when the selection refuses the path it typed (here a folder that does
// not exist), naming the path, and the selection ends unchosen: none leaves
// it open until the test program is killed.
TEST(AnswerHelpers, ARefusedPathFailsTheTestAtOnce) {
    kvtest::TempDir dir("refused");
    // The folder under the temporary directory is never made, so the path is refused.
    const std::wstring refused = PlatUtf8ToWide((dir.path() + "/missing/x.png").c_str());
    const struct {
        const char* helper;
        std::function<int32_t(wchar_t*)> choose;  // FgSelectFile under the helper
    } helpers[] = {
        {"kvtest::ModalAnswers",
         [&](wchar_t* path) {
             // The helper lives only for this one FgSelectFile call.
             kvtest::ModalAnswers answers({refused});
             return FgSelectFile(path, kFgPathMax + 1, nullptr, nullptr);
         }},
        {"kvmedia::PromptScript",
         [&](wchar_t* path) {
             kvmedia::PromptScript script({kvmedia::Choose(refused)});
             return FgSelectFile(path, kFgPathMax + 1, nullptr, nullptr);
         }},
    };
    for (const auto& h : helpers) {
        SCOPED_TRACE(h.helper);
        // The sentinel shows that a refused selection leaves the buffer untouched.
        wchar_t path[kFgPathMax + 1] = L"unchanged";
        int32_t chosen = -1;
        testing::TestPartResultArray failures;
        {
            // The gtest reporter collects the failures raised on this thread into `failures`
            // instead of failing this test, so the helper's expected failure can be counted and
            // read.
            testing::ScopedFakeTestPartResultReporter trap(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            chosen = h.choose(path);
        }
        // 0 means that nothing was chosen.
        EXPECT_EQ(chosen, 0);
        EXPECT_STREQ(path, L"unchanged");
        ASSERT_EQ(failures.size(), 1);
        const std::string message = failures.GetTestPartResult(0).message();
        EXPECT_NE(message.find("refused '" + PlatWideToUtf8(refused.c_str()) + "'"), std::string::npos) << message;
        // The refusal names the bounded wait that decided it.
        EXPECT_NE(message.find("for the file selection to close"), std::string::npos) << message;
    }
}

}  // namespace
