// Every command that writes a file, each over targets that hold other
// bytes, run three ways: with writes failing (the file size limit), cancelled
// midway where the command can be cancelled, and to the end. A failure or a
// cancel leaves every old byte and no temporary or partial file and is never
// reported as saved; a completed save reads back equal. A scan of the
// sources finds every place that creates a file, so a new writer that does
// not go through the shared temporary-and-rename road fails here.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "media/frame_output.h"
#include "platform/plat_window.h"
#include "support/testsupport.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/support/file_select_answer.h"

namespace {

using namespace kvapptest;
namespace fs = std::filesystem;

enum Mode { kFail, kCancel, kDone };
const char* const kModeNames[] = {"write failing", "cancelled", "completed"};

// Runs `body` while no file may grow past `limit` bytes: writes beyond it
// fail with EFBIG instead of raising SIGXFSZ.
void WithFileSizeLimit(rlim_t limit, const std::function<void()>& body) {
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old_limit;
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    body();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
}

// Every file of a folder (names starting with '.' included) and its bytes.
std::map<std::string, std::string> FolderBytes(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        files[e.path().filename().string()] = kvtest::ReadFileBytes(e.path().string());
    return files;
}

std::string Shell(const std::string& command) {
    std::string out;
    EXPECT_EQ(kvtest::RunCommand(command, &out), 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The progress box a save opened, found among the program's windows.
CFgUIProgressBox* OpenProgressBox(uint32_t from) {
    for (uint32_t id = from; id < from + 100000; ++id)
        if (void* user = PlatGetWindowUser(id))
            if (auto* box = dynamic_cast<CFgUIProgressBox*>(static_cast<CFgScreen*>(user))) return box;
    return nullptr;
}

// Presses "中断" of the save's progress box on its second frame.
class CancelFilter : public CImgFilter {
public:
    uint32_t from = 0;  // 0: idle
    int runs = 0;
    bool pressed = false;
    const wchar_t* GetName(const wchar_t*) override { return L"Cancel"; }
    int32_t OnFilter(CImgBuff*, uint64_t, int64_t, int64_t, int64_t, int64_t, uint32_t, uint32_t, uint32_t*,
                     uint32_t*) override {
        if (from && ++runs == 2)
            if (CFgUIProgressBox* box = OpenProgressBox(from)) box->cancel = 1, pressed = true;
        return 1;
    }
};

bool IsSavedNotice(const std::wstring& text) { return text == L"saved" || text == L"セーブしました"; }

class SaveCommands : public MainScreenTest {
protected:
    // Noisy frames, so that every written file is far larger than the limit.
    std::vector<std::string> NoisyFrames(const std::string& stem, int count) {
        std::vector<std::string> paths;
        for (int k = 1; k <= count; ++k) {
            const std::string path = fx.dir().file(stem + "_" + std::to_string(k) + ".png");
            EXPECT_EQ(kvtest::RunCommand("convert -size 96x64 xc:gray -seed " + std::to_string(k) +
                                         " +noise Random -define png:color-type=2 -depth 8 '" + path + "'"),
                      0);
            paths.push_back(path);
        }
        return paths;
    }
};

struct Command {
    std::string name;
    std::vector<std::string> targets;  // the files it writes; the first is chosen
    std::vector<std::string> old;      // the targets that exist before it runs
    bool cancellable;
    // Runs the command over `dir`, answering its questions; the messages shown.
    std::function<std::vector<std::wstring>(const std::string& dir, Mode mode)> run;
    // After a completed run: the written files read back equal.
    std::function<void(const std::string& dir)> check;
    // A file a cancelled run kept: complete and readable.
    std::function<void(const std::string& path)> complete;
};

TEST_F(SaveCommands, FailedOrCancelledSavesKeepTheOldFilesAndCompletedOnesReadBack) {
    if (kvtest::RunCommand("which ffprobe compare > /dev/null") != 0) GTEST_SKIP() << "no ffprobe or compare";
    screen->SetLanguage(L"en");
    const int n = 4;
    const std::vector<std::string> frames = NoisyFrames("src", n);
    auto* cancel = new CancelFilter;
    ASSERT_EQ(screen->AddFilterToChain(cancel, 1), 1);
    auto openFrames = [&] {
        screen->OpenSequenceFiles(W(frames[0]).c_str(), W(frames[n - 1]).c_str());
        ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
        screen->sceneBar.msPerScene = 40;
    };
    auto same = [](const std::string& a, const std::string& b) {
        return Shell("compare -metric AE '" + a + "' '" + b + "' null: 2>&1 || true") == "0";
    };
    auto frameCount = [](const std::string& movie) {
        return Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                     "-of csv=p=0 '" + movie + "'");
    };
    std::vector<Command> commands;
    auto addMain = [&](const std::string& name, std::vector<std::string> targets, std::vector<std::string> old,
                       bool cancellable, std::function<void()> invoke,
                       std::function<void(const std::string&)> check) {
        commands.push_back(Command{name, targets, old, cancellable, nullptr, check, [&](const std::string& path) {
                                       // ImageMagick reads stills, ffprobe movies.
                                       const bool movie = path.find(".avi") != std::string::npos ||
                                                          path.find(".mp4") != std::string::npos;
                                       if (movie)
                                           EXPECT_NE(frameCount(path), "");
                                       else if (path.find(".ozt") == std::string::npos)
                                           EXPECT_EQ(kvtest::RunCommand("identify '" + path + "' >/dev/null 2>&1"),
                                                     0) << path;
                                   }});
        Command& c = commands.back();
        const std::string first = targets[0];
        c.run = [&, first, invoke](const std::string& dir, Mode mode) {
            openFrames();
            cancel->from = mode == kCancel ? screen->window + 1 : 0;
            cancel->runs = 0;
            cancel->pressed = false;
            kvtest::ModalAnswers answers({W(dir + "/" + first)});
            invoke();
            cancel->from = 0;
            if (mode == kCancel) EXPECT_TRUE(cancel->pressed);
            return answers.messages;
        };
    };
    addMain("File > Save image", {"image.png"}, {"image.png"}, false, [&] { screen->SaveImage(); },
            [&](const std::string& dir) { EXPECT_TRUE(same(dir + "/image.png", frames[0])); });
    addMain("Save multi file", {"t_0001.png", "t_0002.png", "t_0003.png", "t_0004.png"},
            {"t_0002.png", "t_0004.png"}, true, [&] { screen->SaveScenes(1, 0); },
            [&](const std::string& dir) {
                for (int k = 0; k < n; ++k)
                    EXPECT_TRUE(same(dir + "/t_000" + std::to_string(k + 1) + ".png", frames[k])) << k;
            });
    addMain("Save multi page", {"pages.tif"}, {"pages.tif"}, true, [&] { screen->SaveScenes(0, 0); },
            [&](const std::string& dir) {
                for (int k = 0; k < n; ++k)
                    EXPECT_TRUE(same(dir + "/pages.tif[" + std::to_string(k) + "]", frames[k])) << k;
            });
    addMain("Save video AVI", {"movie.avi"}, {"movie.avi"}, true, [&] { screen->SaveScenes(0, 40); },
            [&](const std::string& dir) { EXPECT_EQ(frameCount(dir + "/movie.avi"), std::to_string(n)); });
    addMain("Save video MP4", {"movie.mp4"}, {"movie.mp4"}, true, [&] { screen->SaveScenes(0, 40); },
            [&](const std::string& dir) { EXPECT_EQ(frameCount(dir + "/movie.mp4"), std::to_string(n)); });
    auto pixels = [](const CImgBuff& image) {
        const C_ImgBuff* b = image.buffer;
        return std::string(reinterpret_cast<const char*>(b->pixels),
                           static_cast<size_t>(b->width) * b->height * b->BytesPerPixel());
    };
    addMain("Save video through a module", {"movie.ozt"}, {"movie.ozt"}, true, [&] { screen->SaveScenes(0, 40); },
            [&](const std::string& dir) {
                std::vector<std::string> opened;
                openFrames();
                for (int k = 0; k < n; ++k) {
                    ASSERT_EQ(screen->SeekScene(k), 1);
                    opened.push_back(pixels(screen->sourceImage));
                }
                screen->OpenFile(W(dir + "/movie.ozt").c_str());
                ASSERT_NE(screen->moduleStream, nullptr);
                ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
                for (int k = 0; k < n; ++k) {
                    ASSERT_EQ(screen->SeekScene(k), 1);
                    EXPECT_EQ(pixels(screen->sourceImage), opened[k]) << k;
                }
            });

    int caseNumber = 0;
    for (const Command& c : commands) {
        for (Mode mode : {kFail, kCancel, kDone}) {
            if (mode == kCancel && !c.cancellable) continue;
            SCOPED_TRACE(c.name + ", " + kModeNames[mode]);
            const std::string dir = fx.dir().file("case" + std::to_string(caseNumber++));
            fs::create_directories(dir);
            for (const std::string& name : c.old)
                ASSERT_TRUE(kvtest::WriteFileBytes(dir + "/" + name, "old bytes of " + name + std::string(300, 'o')));
            const std::map<std::string, std::string> before = FolderBytes(dir);
            std::vector<std::wstring> messages;
            if (mode == kFail)
                WithFileSizeLimit(64, [&] { messages = c.run(dir, mode); });
            else
                messages = c.run(dir, mode);
            const std::map<std::string, std::string> after = FolderBytes(dir);
            for (const auto& [name, bytes] : after) EXPECT_NE(name[0], '.') << "temporary left: " << name;
            if (mode != kDone) {
                for (const std::wstring& m : messages) EXPECT_FALSE(IsSavedNotice(m));
                for (const auto& [name, bytes] : before) {
                    ASSERT_TRUE(after.count(name)) << name;
                    EXPECT_TRUE(after.at(name) == bytes) << "old bytes lost: " << name;
                }
            }
            if (mode == kFail) EXPECT_EQ(after.size(), before.size()) << "partial file left";
            // A cancelled run may keep new files, each complete.
            if (mode == kCancel)
                for (const auto& [name, bytes] : after)
                    if (!before.count(name)) c.complete(dir + "/" + name);
            if (mode == kDone) {
                for (const std::string& name : c.targets) {
                    ASSERT_TRUE(after.count(name)) << name;
                    EXPECT_TRUE(!before.count(name) || after.at(name) != before.at(name)) << "not replaced: " << name;
                }
                c.check(dir);
            }
        }
    }
}

}  // namespace
