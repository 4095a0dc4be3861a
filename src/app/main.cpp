// Program entry: korvane [FILE | FIRST LAST]. One file opens as File > Open
// image does; two open the numbered sequence from FIRST to LAST.
#include <cstdio>
#include <cwchar>
#include <new>
#include <string>

#include "app/main_screen.h"
#include "image/imgbuff.h"
#include "image/pool.h"
#include "platform/plat_signals.h"
#include "platform/plat_window.h"
#include "platform/utf8.h"
#include "toolkit/fg_loop.h"

namespace {

// What the user is told of each step of making the main window. The
// language setting is not read yet: English, then Japanese.
struct StepWords {
    PlatWindowStep step;
    const char* english;
    const char* japanese;
};
constexpr StepWords kStepWords[] = {
    {kPlatStepVideoInit, "starting the video system (the display)", "ビデオシステム (ディスプレイ) の起動"},
    {kPlatStepWindow, "creating the window", "ウィンドウの作成"},
    {kPlatStepGlContext, "creating the OpenGL context", "OpenGL コンテキストの作成"},
    {kPlatStepMakeCurrent, "making the OpenGL context current", "OpenGL コンテキストの有効化"},
};

// Says which step of making the main window failed and SDL's reason, on
// stderr and, where a display can show one, in a box that needs no OpenGL.
void ReportNoMainWindow(const PlatWindowFailure& failure) {
    std::string english = "an unknown step", japanese = "不明な段階";
    for (const StepWords& words : kStepWords)
        if (words.step == failure.step) english = words.english, japanese = words.japanese;
    const std::string reason = failure.step == kPlatStepNone ? std::string("-") : failure.reason;
    const std::string lines[] = {
        "the main window cannot be created: " + english + " failed: " + reason,
        "メインウィンドウを作成できません: " + japanese + "に失敗しました: " + reason,
    };
    for (const std::string& line : lines) std::fprintf(stderr, "korvane: %s\n", line.c_str());
    std::fflush(stderr);
    PlatShowErrorBox("korvane", (lines[0] + "\n" + lines[1]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // A write that fails must fail as a write, never end the program: first,
    // before any thread exists.
    PlatIgnoreWriteSignals();
    ImgKeepHeapPages();
    PoolStart();
    CMainScreen* screen = new (std::nothrow) CMainScreen;
    if (!screen) {
        PoolStop();
        return 0;
    }
    std::swprintf(screen->baseTitle, 64, L"korvane 1.11.0");
    // A main window without its OpenGL context would stay blank: a failed
    // step while it is made (the first paint included) ends the program too.
    PlatClearWindowFailure();
    const bool created = screen->Create(-1, -1, 640, 500, screen->baseTitle, kFgStyleResizable, nullptr) != 0;
    const PlatWindowFailure failure = PlatGetWindowFailure();
    if (!created || failure.step != kPlatStepNone) {
        delete screen;
        ReportNoMainWindow(failure);
        PoolStop();
        return 1;
    }
    screen->Layout();
    screen->UpdateTitle();
    // The window is the main screen from now on: a close while the document
    // of the command line opens (its error box waiting for a click) ends
    // the program, instead of destroying the window and leaving it running.
    g_MainScreen = screen;
    // Plug-ins left out and a settings file that could not be read.
    screen->ShowStartupNotice();
    if (argc == 2) {
        screen->OpenFile(PlatUtf8ToWide(argv[1]).c_str());
    } else if (argc >= 3) {
        screen->OpenSequenceFiles(PlatUtf8ToWide(argv[1]).c_str(), PlatUtf8ToWide(argv[2]).c_str());
    }
    FgRunMessageLoop(screen);
    delete screen;
    PoolStop();
    return 0;
}
