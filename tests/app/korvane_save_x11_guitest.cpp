// Saving in the program itself under X, driven by xdotool as a user drives
// it: a full path typed over the name the file selection offers lands where
// the field says, for Save image and Save multi file; and a save that runs
// into the file-size limit the program was started under fails as a save,
// with its message, instead of ending the program.
//
// Where to click comes from a twin of the program's main screen made in this
// process from the same code and fonts before the program starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "image/pool.h"
#include "platform/plat_signals.h"
#include "platform/utf8.h"
#include "support/testsupport.h"
#include "support/x11_program.h"
#include "toolkit/fg_file_select.h"
#include "toolkit/fg_loop.h"

namespace {

namespace fs = std::filesystem;

using kvx11::Point;

// Where a user clicks, in each window's own pixels.
struct Plan {
    bool japanese = false;
    Point fileTitle;  // the File menu's title on the main screen
    Point fileOk;     // "OK" of the file selection
};

bool MakePlan(const std::string& config, Plan* plan) {
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    PoolStart();
    bool ok = false;
    {
        CMainScreen screen;
        if (screen.Create(-1, -1, 640, 500, L"korvane twin", kFgStyleResizable, nullptr)) {
            screen.Layout();
            FgPumpMessages();
            plan->japanese = screen.Japanese();
            const wchar_t* file = plan->japanese ? L"ファイル" : L"File";
            for (int32_t i = 0; i < screen.menuBar.ItemCount(); ++i) {
                const FgMenuBarItem& bar = screen.menuBar.items[static_cast<size_t>(i)];
                if (bar.label != file) continue;
                plan->fileTitle = {screen.menuBar.x + 8 + (bar.x0 + bar.x1) / 2,
                                   screen.menuBar.y + screen.menuBar.barHeight / 2};
                ok = true;
            }
            CFgFileSelectScreen files;
            plan->fileOk = {files.okButton.x + files.okButton.width / 2, files.okButton.y + files.okButton.height / 2};
        }
    }
    PoolStop();
    return ok;
}

// The program, started as a user starts it, with what a session of it needs.
class Session {
public:
    // `fileSizeLimit` 0: none.
    Session(const std::string& dir, const std::string& document, rlim_t fileSizeLimit = 0) {
        pid_ = fork();
        if (pid_ != 0) return;
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", dir.c_str(), 1);
        // The program starts as from a shell: every signal of its own set-up
        // at the system's default (this test process may have set them).
        size_t count = 0;
        const PlatQuietSignal* quiet = PlatQuietSignals(&count);
        for (size_t i = 0; i < count; ++i) signal(quiet[i].number, SIG_DFL);
        if (fileSizeLimit) {
            // As `ulimit -f` in the shell that starts it.
            struct rlimit limit {};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = fileSizeLimit;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execl(kvx11::Program().c_str(), "korvane", document.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ~Session() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool Alive() const { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }
    // How the program ended, once Alive() said it had.
    std::string Ending() const {
        if (WIFSIGNALED(status_)) return std::string("killed by signal ") + strsignal(WTERMSIG(status_));
        return "exited with " + std::to_string(WEXITSTATUS(status_));
    }
    // Closes the main window; the exit status, -1 when it did not end.
    int Close(const std::string& main) {
        if (!kvx11::SendDeleteWindow(std::strtoul(main.c_str(), nullptr, 10))) return -1;
        const int status = kvx11::WaitForExit(pid_, 30);
        pid_ = 0;
        return status;
    }

private:
    pid_t pid_ = -1;
    mutable int status_ = 0;
};

void Shot(const std::string& name) {
    kvtest::RunCommand("import -window root " + kvtest::ShellQuote(kvtest::ScreenshotDir() + "/korvane-x11-save-" + name + ".png"));
}

// Every name in a folder (hidden ones too).
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, error)) names.insert(e.path().filename());
    return names;
}

bool Ready(std::string* why) {
    *why = kvtest::MissingTools({"xdotool", "import", "convert", "ffmpeg"});
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (!std::getenv("DISPLAY") || !driver || std::string(driver) != "x11")
        *why += std::string(why->empty() ? "" : "; ") + "no X display with SDL on x11 (ctest runs this under scripts/x11_test_run.sh)";
    return why->empty();
}

constexpr int32_t kSaveImageRow = 1, kSaveMultiFileRow = 5;

// A three-scene movie "disc.avi": the file selection offers "disc.png" for
// Save image and for Save multi file, with the caret before it. A full path
// typed there lists its folders as the '/'s come and keeps every typed
// character in order, in front of the offered name; what OK saves is the
// folder listed and the name the field shows, nothing else anywhere.
TEST(KorvaneX11Save, AFullPathTypedOverTheOfferedNameSavesWhatTheFieldShows) {
    std::string why;
    if (!Ready(&why)) KV_ORACLE_MISSING(why);
    // The paths typed are under a folder xdotool can type.
    kvtest::TempDir dir("korvane_x11_save", kvtest::TypedTempRoot());
    const std::string in = dir.path() + "/in", out = dir.path() + "/out";
    fs::create_directories(in);
    fs::create_directories(out);
    ASSERT_EQ(kvtest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 3 "
                                 "-c:v mjpeg -q:v 3 " + kvtest::ShellQuote(in + "/disc.avi")),
              0);
    Plan plan;
    ASSERT_TRUE(MakePlan(dir.path() + "/twin-config", &plan));
    const std::set<std::string> rootBefore = Names("/");

    Session program(dir.path(), in + "/disc.avi");
    const std::string main = kvx11::FindWindow(program.pid(), "korvane 1.11.0");
    ASSERT_FALSE(main.empty()) << "no main window";
    ASSERT_TRUE(kvx11::WaitForTitle(main, "disc.avi"));
    const std::string title = plan.japanese ? "保存するファイル名を選択" : "select file name to save";
    auto confirmSaved = [&](const std::string& name) {
        const std::string box = kvx11::FindWindow(program.pid(), plan.japanese ? "確認" : "confirmation");
        if (box.empty()) return false;
        Shot(name);
        return kvx11::Xdo("xdotool windowfocus --sync " + box + " key space") &&
               kvx11::WaitForWindowGone(program.pid(), box, "the saved notice");
    };

    // Save image: the path typed in front of "disc.png".
    std::string files = kvx11::ChooseFromMenu(program.pid(), main, plan.fileTitle, kSaveImageRow, title);
    ASSERT_FALSE(files.empty()) << "Save image opened no file selection";
    Shot("image-offered");
    ASSERT_TRUE(kvx11::Xdo("xdotool windowfocus --sync " + files + " && xdotool type --delay 40 " + kvtest::ShellQuote(out + "/fsX.png")));
    Shot("image-typed");
    ASSERT_TRUE(kvx11::Xdo(kvx11::MouseAt(files, plan.fileOk) + " click 1"));
    ASSERT_TRUE(confirmSaved("image-saved")) << "no saved notice";
    ASSERT_TRUE(kvx11::WaitForWindowGone(program.pid(), files, "the file selection"));
    EXPECT_EQ(Names(out), (std::set<std::string>{"fsX.pngdisc.png"}));

    // Save multi file: a numbered name typed in front of "disc.png", and the
    // offered name deleted after it: the caret stood right after the typing.
    files = kvx11::ChooseFromMenu(program.pid(), main, plan.fileTitle, kSaveMultiFileRow, title);
    ASSERT_FALSE(files.empty()) << "Save multi file opened no file selection";
    Shot("sequence-offered");
    ASSERT_TRUE(kvx11::Xdo("xdotool windowfocus --sync " + files + " && xdotool type --delay 40 " + kvtest::ShellQuote(out + "/seq_001.png") + " && xdotool key --delay 40 Delete Delete Delete Delete Delete Delete Delete Delete"));
    Shot("sequence-typed");
    ASSERT_TRUE(kvx11::Xdo(kvx11::MouseAt(files, plan.fileOk) + " click 1"));
    ASSERT_TRUE(confirmSaved("sequence-saved")) << "no saved notice";
    EXPECT_EQ(Names(out),
              (std::set<std::string>{"fsX.pngdisc.png", "seq_001.png", "seq_002.png", "seq_003.png"}));
    EXPECT_EQ(Names(in), (std::set<std::string>{"disc.avi"}));
    EXPECT_EQ(Names("/"), rootBefore) << "a file was written in the root folder";
    ASSERT_TRUE(program.Alive());
    EXPECT_EQ(program.Close(main), 0);

    // What was saved are pictures of the movie's size.
    std::string sizes;
    kvtest::RunCommand("identify -format '%w %h\\n' " + kvtest::ShellQuote(out + "/fsX.pngdisc.png") + " " + kvtest::ShellQuote(out + "/seq_001.png") + " " + kvtest::ShellQuote(out + "/seq_003.png"),
                       &sizes);
    EXPECT_EQ(sizes, "64 48\n64 48\n64 48\n");
}

// Started under a file-size limit smaller than the picture, Save image over
// the picture itself: the write fails as a write. The program says "saving
// failed", lives on, keeps the old file byte for byte and leaves no
// temporary; its window closes as always.
TEST(KorvaneX11Save, AWritePastTheFileSizeLimitFailsAsASaveAndTheProgramLives) {
    std::string why;
    if (!Ready(&why)) KV_ORACLE_MISSING(why);
    kvtest::TempDir dir("korvane_x11_fsize");
    const std::string in = dir.path() + "/in";
    fs::create_directories(in);
    const std::string picture = in + "/big.png";
    ASSERT_EQ(kvtest::RunCommand("convert -size 160x120 xc:gray -seed 5 +noise Random -define png:color-type=2 " + kvtest::ShellQuote(picture)),
              0);
    const std::string before = kvtest::ReadFileBytes(picture);
    constexpr rlim_t kLimit = 4096;
    ASSERT_GT(before.size(), 4 * kLimit);
    Plan plan;
    ASSERT_TRUE(MakePlan(dir.path() + "/twin-config", &plan));

    Session program(dir.path(), picture, kLimit);
    const std::string main = kvx11::FindWindow(program.pid(), "korvane 1.11.0");
    ASSERT_FALSE(main.empty()) << "no main window";
    ASSERT_TRUE(kvx11::WaitForTitle(main, "big.png"));
    const std::string files = kvx11::ChooseFromMenu(program.pid(), main, plan.fileTitle, kSaveImageRow,
                                     plan.japanese ? "保存するファイル名を選択" : "select file name to save");
    ASSERT_FALSE(files.empty()) << "Save image opened no file selection";
    // The name offered is the picture's own: OK, then "yes" to overwriting.
    ASSERT_TRUE(kvx11::Xdo(kvx11::MouseAt(files, plan.fileOk) + " click 1"));
    const std::string question = kvx11::FindWindow(program.pid(), plan.japanese ? "確認" : "confirmation");
    ASSERT_FALSE(question.empty()) << "no overwrite question";
    ASSERT_TRUE(kvx11::Xdo("xdotool windowfocus --sync " + question + " key --delay 60 Tab space"));
    std::string error;
    const ::testing::AssertionResult failed = kvx11::WaitForWindow(
        program.pid(), plan.japanese ? "エラー" : "error", &error, std::chrono::seconds(30));
    Shot("limit-error");
    ASSERT_TRUE(program.Alive()) << "the program ended during the save: " << program.Ending();
    ASSERT_TRUE(failed) << "no error message";
    EXPECT_EQ(kvtest::ReadFileBytes(picture), before) << "the old file changed";
    EXPECT_EQ(Names(in), (std::set<std::string>{"big.png"})) << "a temporary was left";
    ASSERT_TRUE(kvx11::Xdo("xdotool windowfocus --sync " + error + " key space"));
    ASSERT_TRUE(kvx11::WaitForWindowGone(program.pid(), error, "the error message"));
    EXPECT_TRUE(program.Alive());
    EXPECT_EQ(program.Close(main), 0);
}

}  // namespace
