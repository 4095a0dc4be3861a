// Every command that writes a file, each over targets that hold other
// bytes, run four ways: with writes failing (the file size limit), with the
// flush to the disk failing, cancelled midway where the command can be
// cancelled, and to the end. A failure or a cancel leaves every old byte and
// no temporary or partial file and is never reported as saved; a completed
// save flushed each file before it took its target's place and then the
// folder, and reads back equal. A scan of the
// sources finds every place that creates a file, so a new writer that does
// not go through the shared temporary-and-rename road fails here.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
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
#include "filters/analysis/csv_viewer.h"
#include "filters/analysis/lf_anti_shake.h"
#include "filters/analysis/lf_bg_create.h"
#include "filters/analysis/lf_ptv.h"
#include "filters/analysis/lf_strobe_photo.h"
#include "filters/analysis/lf_track2d.h"
#include "filters/analysis/p2d_data.h"
#include "filters/core/cfgfile.h"
#include "filters/processing/lf_color_map.h"
#include "filters/processing/lf_filter.h"
#include "filters/processing/lf_lut.h"
#include "app/support/main_screen_fixture.h"
#include "media/frame_output.h"
#include "platform/atomic_save.h"
#include "platform/plat_signals.h"
#include "platform/plat_window.h"
#include "support/testsupport.h"
#include "toolkit/fg_msgbox.h"
#include "toolkit/fg_progress_box.h"
#include "toolkit/support/file_select_answer.h"
#include "toolkit/support/ui_input.h"

namespace {

using namespace kvapptest;
namespace fs = std::filesystem;

// The four ways every command is run, in the order the loop at the end tries them; kCancel is
// tried only for commands marked cancellable, and the values index kModeNames.
enum Mode { kFail, kFlushFail, kCancel, kDone };
// Names in the order of Mode, used only to label each case in the failure trace.
const char* const kModeNames[] = {"write failing", "flush failing", "cancelled", "completed"};

// The flushes of a commit, in order: a file (its path) or a folder.
struct Flushes {
    // One entry per flush the seam saw, in call order; the bool is true for a folder flush, so a
    // rename can be inferred from a folder entry following a file entry.
    std::vector<std::pair<std::string, bool>> calls;  // path, folder
    // Set only in the flush-failing mode: every file flush then fails with EIO, while folder
    // flushes still succeed and are recorded.
    bool failFiles = false;
    // Installed as the sync hook with the Flushes object as `user`; the first argument is not
    // used. The call is recorded before any failure is returned, so even a failed flush shows up
    // in `calls`, which the flush-failing checks need.
    static int32_t Hook(int, const char* path, int32_t folder, void* user) {
        auto* self = static_cast<Flushes*>(user);
        self->calls.emplace_back(path, folder != 0);
        if (self->failFiles && !folder) {
            errno = EIO;
            return -1;
        }
        return 0;  // the flush itself is not what is tested here
    }
};

// Sets the flush seam for as long as it lives.
class FlushWatch {
public:
    // Installs Flushes::Hook with this Flushes object as user data and keeps whatever hook was set
    // before.
    explicit FlushWatch(Flushes* flushes) { previous_ = AtomicSaveSetSyncHook(&Flushes::Hook, flushes); }
    // Puts the earlier hook back when the watch goes out of scope, so no hook outlives the run it
    // was set for.
    ~FlushWatch() { AtomicSaveSetSyncHook(previous_, nullptr); }

private:
    // The hook that was set before this watch, restored by the destructor.
    AtomicSaveSyncHook previous_ = nullptr;
};

// Runs `body` while no file may grow past `limit` bytes. The program's own
// start-up makes writes beyond it fail with EFBIG instead of raising SIGXFSZ.
void WithFileSizeLimit(rlim_t limit, const std::function<void()>& body) {
    // The current limit is kept so the same soft and hard values can be put back after `body`.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Without this, a write past the limit would raise SIGXFSZ and end the test process instead of
    // returning EFBIG to the writer.
    ASSERT_TRUE(PlatIgnoreWriteSignals());
    // Only the soft limit changes; the hard limit stays as it was, which is what lets the later
    // setrlimit raise the soft limit back.
    struct rlimit limited = old_limit;
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // A fatal assertion inside `body` only returns from `body`, so the limit is still restored
    // below.
    body();
    // Restored only after `body` returns; an ASSERT above this line returns early with the limit
    // unchanged, since it is only lowered after all three of them pass.
    setrlimit(RLIMIT_FSIZE, &old_limit);
}

// Every file of a folder (names starting with '.' included) and its bytes.
std::map<std::string, std::string> FolderBytes(const std::string& folder) {
    // Keys are paths relative to `folder`, so a nested target such as "korvane/korvane.cfg" is
    // compared by the same key before and after a run.
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files[fs::relative(e.path(), folder).string()] = kvtest::ReadFileBytes(e.path().string());
    return files;
}

// Runs a shell command, expects exit status 0, and trims trailing newlines and spaces so that the
// output can be compared with plain strings such as "0" or a frame count.
std::string Shell(const std::string& command) {
    std::string out;
    EXPECT_EQ(kvtest::RunCommand(command, &out), 0) << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The progress box a save opened, found among the program's windows.
CFgUIProgressBox* OpenProgressBox(uint32_t from) {
    // Scans 100000 window ids starting at `from` and returns the first one whose user pointer is a
    // progress box; nullptr when none is open yet, which lets the caller try again on a later
    // frame.
    for (uint32_t id = from; id < from + 100000; ++id)
        if (void* user = PlatGetWindowUser(id))
            if (auto* box = dynamic_cast<CFgUIProgressBox*>(static_cast<CFgScreen*>(user))) return box;
    return nullptr;
}

// Cancels the run in progress from its second frame on: `press` is what
// the user's cancel does for the command at hand, false while there is no
// run to cancel yet.
class CancelFilter : public CImgFilter {
public:
    // Set by runWith only in the cancel mode; while it is empty, OnFilter does nothing but return.
    std::function<bool()> press;  // empty: idle
    // Counts the frames filtered while `press` is set, so the first frame of a run is never the
    // one that cancels.
    int runs = 0;
    // Latches once `press` reports success, so a run is cancelled only once even though later
    // frames still pass through the filter.
    bool pressed = false;
    // The name the chain shows for this filter.
    const wchar_t* GetName(const wchar_t*) override { return L"Cancel"; }
    // Called for each frame the chain processes, including frames a save is reading; it returns 1
    // every time, so it never makes a frame fail by itself.
    int32_t OnFilter(CImgBuff*, uint64_t, int64_t, int64_t, int64_t, int64_t, uint32_t, uint32_t, uint32_t*,
                     uint32_t*) override {
        // From the second run on, until the run to cancel is there.
        if (press && !pressed && ++runs >= 2) pressed = press();
        return 1;
    }
};

// Exact match on the saved notice in either language; a failure message never equals it.
bool IsSavedNotice(const std::wstring& text) { return text == L"saved" || text == L"セーブしました"; }

// Main-screen fixture with helpers shared by the save tests below.
class SaveCommands : public MainScreenTest {
protected:
    // A filter of the chain, added the first time a command needs it.
    template <typename T>
    T* ChainFilter(T*& slot, CImgFilter* (*create)()) {
        // The slot stays null until the first command that needs this filter; after that, the same
        // instance is reused. Anti-shake and its composite therefore share the one filter held in
        // `steady`.
        if (!slot) {
            // The factory's filter is cast to the concrete type the slot holds, so the command can
            // call that type's own save methods.
            slot = static_cast<T*>(create());
            // The filter is added with the argument 1, and that call is expected to return 1, the
            // same value the test's cancel filter is added with.
            EXPECT_EQ(screen->AddFilterToChain(slot, 1), 1);
        }
        // Returns the slot's filter, which is the same object on every later call with the same
        // slot.
        return slot;
    }
    // Noisy frames, so that every written file is far larger than the limit.
    std::vector<std::string> NoisyFrames(const std::string& stem, int count) {
        // Paths are "<stem>_1.png" to "<stem>_<count>.png". The frames are RGB 96x64 random noise,
        // seeded with k, so each frame differs from the others and none compresses below the
        // 16-byte limit.
        std::vector<std::string> paths;
        // Frame numbers start at 1 and run to `count`, matching the path names above.
        for (int k = 1; k <= count; ++k) {
            const std::string path = fx.dir().file(stem + "_" + std::to_string(k) + ".png");
            // ImageMagick's convert must exit 0; a failure here leaves a missing frame and shows
            // up as a wrong scene count when the frames are opened.
            EXPECT_EQ(kvtest::RunCommand("convert -size 96x64 xc:gray -seed " + std::to_string(k) +
                                         " +noise Random -define png:color-type=2 -depth 8 " + kvtest::ShellQuote(path)),
                      0);
            paths.push_back(path);
        }
        return paths;
    }
};

// One command under test: its target names are relative to the case folder, and the loop at the
// end runs it in each mode and judges the folder it leaves.
struct Command {
    std::string name;
    // Only the first name is given to the file selection; the others are names the command derives
    // from it, such as numbered siblings.
    std::vector<std::string> targets;  // the files it writes; the first is chosen
    // A subset of `targets` that is pre-filled with old bytes. With only some targets present, a
    // completed run must both replace old files and create new ones.
    std::vector<std::string> old;      // the targets that exist before it runs
    // When false, the cancel mode is skipped for this command.
    bool cancellable;
    // Runs the command over `dir`, answering its questions; the messages shown.
    std::function<std::vector<std::wstring>(const std::string& dir, Mode mode)> run;
    // After a completed run: the written files read back equal.
    std::function<void(const std::string& dir)> check;
    // A file a cancelled run kept: complete and readable.
    std::function<void(const std::string& path)> complete;
};

// Runs every command in every mode, each in a fresh case folder, then checks what the folder holds
// afterwards against what it held before.
TEST_F(SaveCommands, FailedOrCancelledSavesKeepTheOldFilesAndCompletedOnesReadBack) {
    // Both tools are needed: ffprobe reads the movies back and ImageMagick's compare checks the
    // stills.
    KV_NEED_TOOLS("ffprobe", "compare");
    // English, so that the "failed" check on completed runs matches the message text.
    screen->SetLanguage(L"en");
    // Four frames; every multi-frame check below expects n frames or n files.
    const int n = 4;
    const std::vector<std::string> frames = NoisyFrames("src", n);
    // Added to the chain once, so every command that processes frames passes through it.
    auto* cancel = new CancelFilter;
    ASSERT_EQ(screen->AddFilterToChain(cancel, 1), 1);
    // Opens frames[0] to frames[n-1] as a four-scene document at 40 ms per scene; each main
    // command runs on a freshly opened document.
    auto openFrames = [&] {
        screen->OpenSequenceFiles(W(frames[0]).c_str(), W(frames[n - 1]).c_str());
        ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
        screen->sceneBar.msPerScene = 40;
    };
    // compare prints the count of differing pixels on stderr, hence the 2>&1. It exits nonzero
    // when the images differ, and `|| true` keeps Shell's exit-0 expectation; the images are equal
    // only when the output is exactly "0".
    auto same = [](const std::string& a, const std::string& b) {
        return Shell("compare -metric AE " + kvtest::ShellQuote(a) + " " + kvtest::ShellQuote(b) + " null: 2>&1 || true") == "0";
    };
    // Decodes the first video stream and returns its frame count as text, for example "4" for a
    // complete four-scene movie.
    auto frameCount = [](const std::string& movie) {
        return Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                     "-of csv=p=0 " + kvtest::ShellQuote(movie));
    };
    // Runs a command with its file chosen and every question answered
    // with the first button, cancelling it in the cancel mode.
    auto runWith = [&](Mode mode, const std::wstring& chosen, const std::function<void()>& invoke,
                       const std::function<bool()>& press) {
        // Outside the cancel mode the filter gets no press, so the run cannot be cut short by it.
        cancel->press = mode == kCancel ? press : nullptr;
        // The count and the latch start again for every run, because the same filter serves every
        // case.
        cancel->runs = 0;
        cancel->pressed = false;
        // Answers the file selection with `chosen` and any other question with its first button,
        // and collects the messages shown while it lives.
        kvtest::ModalAnswers answers({chosen});
        invoke();
        // Cleared before the checks, which may run the chain again, for example when the module
        // check reopens the frames.
        cancel->press = nullptr;
        if (mode == kCancel) {
            // A cancel case only counts if the press really happened during the run.
            EXPECT_TRUE(cancel->pressed);
        }
        // The messages are copied out before `answers` is destroyed at the end of the lambda.
        return answers.messages;
    };
    // Filled by addMain and add; each element is run in up to four modes by the loop at the end.
    std::vector<Command> commands;
    // Adds a command of the main screen: its run opens the frames and chooses dir/targets[0]; its
    // `complete` check picks a reader by file extension.
    auto addMain = [&](const std::string& name, std::vector<std::string> targets, std::vector<std::string> old,
                       bool cancellable, std::function<void()> invoke,
                       std::function<void(const std::string&)> check) {
        // Movies must give a frame count, and other files except .ozt must pass ImageMagick's
        // identify; a kept .ozt file is not read back in the cancel mode.
        commands.push_back(Command{name, targets, old, cancellable, nullptr, check, [&](const std::string& path) {
                                       // ImageMagick reads stills, ffprobe movies.
                                       const bool movie = path.find(".avi") != std::string::npos ||
                                                          path.find(".mp4") != std::string::npos;
                                       if (movie) {
                                           EXPECT_NE(frameCount(path), "");
                                       } else if (path.find(".ozt") == std::string::npos) {
                                           EXPECT_EQ(kvtest::RunCommand("identify " + kvtest::ShellQuote(path) + " >/dev/null 2>&1"),
                                                     0) << path;
                                       }
                                   }});
        // The new element is filled in right away, before any later push_back can move it.
        Command& c = commands.back();
        // Copied, since the run lambda outlives addMain's `targets` parameter.
        const std::string first = targets[0];
        // `first` and `invoke` are captured by value because addMain's parameters end when it
        // returns.
        c.run = [&, first, invoke](const std::string& dir, Mode mode) {
            openFrames();
            // "中断" of the progress box the save opened.
            const uint32_t from = screen->window + 1;
            return runWith(mode, W(dir + "/" + first), invoke, [from] {
                CFgUIProgressBox* box = OpenProgressBox(from);
                // Sets the box's cancel flag. Returning whether a box was found makes the filter
                // try again on the next frame if the box is not open yet.
                if (box) box->cancel = 1;
                return box != nullptr;
            });
        };
    };
    // The document opens on its first scene, so the saved image must match frames[0] pixel for
    // pixel.
    addMain("File > Save image", {"image.png"}, {"image.png"}, false, [&] { screen->SaveImage(); },
            [&](const std::string& dir) { EXPECT_TRUE(same(dir + "/image.png", frames[0])); });
    // SaveScenes(1, 0) writes one numbered file per scene; t_0001 and t_0003 are new, while t_0002
    // and t_0004 replace old bytes.
    addMain("Save multi file", {"t_0001.png", "t_0002.png", "t_0003.png", "t_0004.png"},
            {"t_0002.png", "t_0004.png"}, true, [&] { screen->SaveScenes(1, 0); },
            [&](const std::string& dir) {
                for (int k = 0; k < n; ++k)
                    EXPECT_TRUE(same(dir + "/t_000" + std::to_string(k + 1) + ".png", frames[k])) << k;
            });
    // SaveScenes(0, 0) writes one TIFF with a page per scene; "pages.tif[k]" is ImageMagick's
    // syntax for page k, counted from 0.
    addMain("Save multi page", {"pages.tif"}, {"pages.tif"}, true, [&] { screen->SaveScenes(0, 0); },
            [&](const std::string& dir) {
                for (int k = 0; k < n; ++k)
                    EXPECT_TRUE(same(dir + "/pages.tif[" + std::to_string(k) + "]", frames[k])) << k;
            });
    // The AVI, MP4 and module commands make the same call; only the chosen name differs, and each
    // must hold n frames.
    addMain("Save video AVI", {"movie.avi"}, {"movie.avi"}, true, [&] { screen->SaveScenes(0, 40); },
            [&](const std::string& dir) { EXPECT_EQ(frameCount(dir + "/movie.avi"), std::to_string(n)); });
    addMain("Save video MP4", {"movie.mp4"}, {"movie.mp4"}, true, [&] { screen->SaveScenes(0, 40); },
            [&](const std::string& dir) { EXPECT_EQ(frameCount(dir + "/movie.mp4"), std::to_string(n)); });
    // The raw pixel bytes, width × height × bytes per pixel, for byte-exact comparisons; a 96x64
    // frame at 3 bytes per pixel gives 18432 bytes.
    auto pixels = [](const CImgBuff& image) {
        const C_ImgBuff* b = image.buffer;
        return std::string(reinterpret_cast<const char*>(b->pixels),
                           static_cast<size_t>(b->width) * b->height * b->BytesPerPixel());
    };
    // A lossless round trip: the check records each original scene's pixels, opens movie.ozt, and
    // expects byte-equal pixels scene by scene.
    addMain("Save video through a module", {"movie.ozt"}, {"movie.ozt"}, true, [&] { screen->SaveScenes(0, 40); },
            [&](const std::string& dir) {
                std::vector<std::string> opened;
                // Reopened so the recorded pixels come from the original frames and not from
                // whatever the document last showed.
                openFrames();
                for (int k = 0; k < n; ++k) {
                    ASSERT_EQ(screen->SeekScene(k), 1);
                    opened.push_back(pixels(screen->sourceImage));
                }
                screen->OpenFile(W(dir + "/movie.ozt").c_str());
                // A null stream means the file did not open through a module, so the pixel
                // comparison would be meaningless.
                ASSERT_NE(screen->moduleStream, nullptr);
                ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
                for (int k = 0; k < n; ++k) {
                    ASSERT_EQ(screen->SeekScene(k), 1);
                    EXPECT_EQ(pixels(screen->sourceImage), opened[k]) << k;
                }
            });

    // The other commands: each found as the user finds it (a menu, a panel
    // button), with the filters it needs added to the chain when first run.
    auto readable = [](const std::string& path) {
        CImgBuff back;
        EXPECT_EQ(LoadImageFile(&back, W(path).c_str(), nullptr, nullptr), 1) << path;
    };
    // Adds a command whose run the caller supplies; files that a cancelled run kept are checked
    // with `readable`.
    auto add = [&](const std::string& name, std::vector<std::string> targets, std::vector<std::string> old,
                   bool cancellable, std::function<std::vector<std::wstring>(const std::string&, Mode)> run,
                   std::function<void(const std::string&)> check) {
        commands.push_back(Command{name, targets, old, cancellable, run, check, readable});
    };
    // Asserts that the file loads, then compares its raw pixels with `expected`.
    auto equalImage = [&](const std::string& path, const CImgBuff& expected) {
        CImgBuff back;
        ASSERT_EQ(LoadImageFile(&back, W(path).c_str(), nullptr, nullptr), 1) << path;
        EXPECT_EQ(pixels(back), pixels(expected)) << path;
    };
    // Section names in file order; empty when the load fails, which the checks treat as
    // unreadable.
    auto cfgSections = [](const std::string& path) {
        CCfgFile file;
        std::vector<std::wstring> names;
        if (file.Load(W(path).c_str()))
            for (const CCfgPack* p = file.firstPack; p; p = p->next) names.push_back(p->name);
        return names;
    };
    // A generic wrapper so the command lambdas can reach the fixture's member template through the
    // captured `this`.
    auto filter = [&](auto*& slot, CImgFilter* (*create)()) { return ChainFilter(slot, create); };
    // A run's own CANCEL: its start button while the run lasts.
    auto pressButton = [](auto* f) {
        // The button callback is invoked with the button and its data, as a click would. Returning
        // false before the run has started makes CancelFilter try again on the next frame.
        return [f] {
            if (!f->Running()) return false;
            f->saveButton.callback(&f->saveButton, f->saveButton.data);
            return true;
        };
    };

    // The list must start with a "korvane" section and hold one more section for each filter in
    // the active chain.
    add("Save filter list", {"list.ifl"}, {"list.ifl"}, false,
        [&](const std::string& dir, Mode mode) {
            return runWith(mode, W(dir + "/list.ifl"), [&] { screen->SaveFilterListCommand(); }, nullptr);
        },
        [&](const std::string& dir) {
            const std::vector<std::wstring> sections = cfgSections(dir + "/list.ifl");
            ASSERT_FALSE(sections.empty());
            EXPECT_EQ(sections[0], L"korvane");
            EXPECT_EQ(sections.size(), 1 + screen->sidePanel.chains[screen->sidePanel.activeChain].filters.size());
        });
    // No file is chosen: the target lies under XDG_CONFIG_HOME, which each run points at its case
    // folder.
    add("the settings file", {"korvane/korvane.cfg"}, {"korvane/korvane.cfg"}, false,
        [&](const std::string& dir, Mode mode) {
            // The earlier value is kept so the rest of the test sees the original config folder
            // again.
            const std::string kept = std::getenv("XDG_CONFIG_HOME");
            setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
            // The empty answer stands for the file selection, which this command does not open.
            std::vector<std::wstring> messages = runWith(mode, L"", [&] { screen->SaveSettings(); }, nullptr);
            setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
            return messages;
        },
        [&](const std::string& dir) {
            EXPECT_EQ(cfgSections(dir + "/korvane/korvane.cfg"), std::vector<std::wstring>{L"korvane"});
        });
    // A table window whose CSV command is tested; it is destroyed at the very end of the test.
    CCsvViewer table;
    ASSERT_EQ(table.Create(-1, -1, 300, 300, L"table", 1, nullptr), 1);
    table.SetLanguage(L"en");
    // A 3 × 3 grid with one header row and one header column, whose text comes from the callback
    // below.
    ASSERT_EQ(table.grid.SetSize(3, 3, 0), 1);
    ASSERT_EQ(table.grid.SetHeaderRows(1, 1, 0), 1);
    // Returns the cell at column c and row r from a fixed table; the empty top-left cell gives the
    // CSV's leading comma.
    table.grid.textCallback = [](uint64_t c, uint64_t r, int32_t*, double*, double*, double*, void*) -> const wchar_t* {
        static const wchar_t* const cells[3][3] = {{L"", L"x", L"y"}, {L"1", L"10.5", L"20.25"}, {L"2", L"a", L"b"}};
        return cells[r][c];
    };
    add("a table window's CSV", {"table.csv"}, {"table.csv"}, false,
        [&](const std::string& dir, Mode mode) {
            return runWith(mode, W(dir + "/table.csv"), [&] { table.SaveCsvCommand(); }, nullptr);
        },
        [&](const std::string& dir) {
            // Cells are joined by commas, and each row, the last one included, ends with "\n".
            EXPECT_EQ(kvtest::ReadFileBytes(dir + "/table.csv"), ",x,y\n1,10.5,20.25\n2,a,b\n");
        });
    CLfTrack2d* track = nullptr;
    add("the 2D tracker's track file", {"track.p2d"}, {"track.p2d"}, false,
        [&](const std::string& dir, Mode mode) {
            // The filter is created and added to the chain on the first run and reused by the
            // later modes.
            CLfTrack2d* f = filter(track, CreateLfTrack2dHsv);
            {
                // Two targets over the frames.
                CriticalSectionLock hold(f->lock);
                // Two columns by n rows; the point at row k and column c is (10.5 + k, 20.25 +
                // 7c), so row 3, column 1 holds (13.5, 27.25). Every value is exact in binary,
                // which is why the check compares doubles with EXPECT_EQ.
                EXPECT_EQ(f->table.Create(2, n), 1);
                for (int k = 0; k < n; ++k)
                    for (uint32_t c = 0; c < 2; ++c) f->table.SetPoint(k, c, P2dPoint{10.5 + k, 20.25 + 7 * c});
            }
            return runWith(mode, W(dir + "/track.p2d"), [f] { f->SaveTrackFile(); }, nullptr);
        },
        [&](const std::string& dir) {
            CP2dData back;
            // The track file must load back with the same column and row counts before any point
            // is compared.
            ASSERT_EQ(back.Load((dir + "/track.p2d").c_str()), 1);
            ASSERT_EQ(back.Columns(), 2u);
            ASSERT_EQ(back.Rows(), static_cast<uint32_t>(n));
            for (int k = 0; k < n; ++k)
                for (uint32_t c = 0; c < 2; ++c) {
                    P2dPoint p{};
                    ASSERT_EQ(back.GetPoint(k, c, &p), 1);
                    EXPECT_EQ(p.x, 10.5 + k);
                    EXPECT_EQ(p.y, 20.25 + 7 * c);
                }
        });
    CLfPtv* ptv = nullptr;
    add("PTV's track file", {"ptv.p2d"}, {"ptv.p2d"}, false,
        [&](const std::string& dir, Mode mode) {
            // The filter is created and added on the first run, then reused by the later modes.
            CLfPtv* f = filter(ptv, CreateLfPtv);
            // One track through every frame.
            f->store.Clear();
            // One frame slot per scene, so the track can hold a particle for each of the n frames.
            EXPECT_EQ(f->store.SetFrames(n), 1);
            // A particle is added on each frame; the check expects column 0 to read back as (3.5 +
            // k, 4.75), for example (5.5, 4.75) at k = 2.
            for (int k = 0; k < n; ++k) EXPECT_GE(f->store.AddParticle(k, Particle{0, 1, 3.5 + k, 4.75}), 0);
            return runWith(mode, W(dir + "/ptv.p2d"), [f] { f->SaveTrackFile(); }, nullptr);
        },
        [&](const std::string& dir) {
            CP2dData back;
            // The file must load back with one column and n rows before the points are compared.
            ASSERT_EQ(back.Load((dir + "/ptv.p2d").c_str()), 1);
            ASSERT_EQ(back.Columns(), 1u);
            ASSERT_EQ(back.Rows(), static_cast<uint32_t>(n));
            for (int k = 0; k < n; ++k) {
                P2dPoint p{};
                ASSERT_EQ(back.GetPoint(k, 0, &p), 1);
                EXPECT_EQ(p.x, 3.5 + k);
                EXPECT_EQ(p.y, 4.75);
            }
        });
    CLfFilter* kernel = nullptr;
    add("the kernel file (.fmx)", {"kernel.fmx"}, {"kernel.fmx"}, false,
        [&](const std::string& dir, Mode mode) {
            CLfFilter* f = filter(kernel, CreateLfFilter);
            // Menu entry 2 of the filter is the command under test; the saved file must hold
            // exactly one section named after the filter's id.
            return runWith(mode, W(dir + "/kernel.fmx"), [f] { f->OnMenu(2); }, nullptr);
        },
        [&](const std::string& dir) {
            EXPECT_EQ(cfgSections(dir + "/kernel.fmx"), std::vector<std::wstring>{kernel->GetId()});
        });
    CLfLut* lut = nullptr;
    add("the LUT file (.lut)", {"table.lut"}, {"table.lut"}, false,
        [&](const std::string& dir, Mode mode) {
            CLfLut* f = filter(lut, CreateLfLut);
            // Menu entry 2, checked the same way as the kernel file: a single section named after
            // the filter's id.
            return runWith(mode, W(dir + "/table.lut"), [f] { f->MenuCommand(2); }, nullptr);
        },
        [&](const std::string& dir) {
            EXPECT_EQ(cfgSections(dir + "/table.lut"), std::vector<std::wstring>{lut->GetId()});
        });
    add("the composite's result", {"composite.png"}, {"composite.png"}, false,
        [&](const std::string& dir, Mode mode) {
            openFrames();
            // The composite window is shown and its result copied from the main result image, so
            // the saved file has known pixels to compare with.
            screen->composite.Show(screen.get());
            EXPECT_NE(screen->composite.result.CopyFrom(&screen->resultImage), nullptr);
            return runWith(mode, W(dir + "/composite.png"), [&] { screen->composite.SaveResult(); }, nullptr);
        },
        [&](const std::string& dir) { equalImage(dir + "/composite.png", screen->composite.result); });
    CLfStrobePhoto* strobe = nullptr;
    add("strobe photo", {"strobe.png"}, {"strobe.png"}, false,
        [&](const std::string& dir, Mode mode) {
            openFrames();
            CLfStrobePhoto* f = filter(strobe, CreateLfStrobePhoto);
            {
                // Exec runs under its own answers with none given, so every question gets the
                // first button and no file is chosen here.
                kvtest::ModalAnswers answers;
                f->Exec();
            }
            // Only Save meets the mode's answers and cancel press; the composite it writes comes
            // from the Exec above.
            return runWith(mode, W(dir + "/strobe.png"), [f] { f->Save(); }, nullptr);
        },
        [&](const std::string& dir) {
            CImgBuff composite;
            // The check compares the saved file with the composite the filter holds after its run.
            strobe->CopyComposite(&composite);
            equalImage(dir + "/strobe.png", composite);
        });
    CLfBgCreate* bg = nullptr;
    add("background generation", {"bg.png"}, {"bg.png"}, true,
        [&](const std::string& dir, Mode mode) {
            openFrames();
            CLfBgCreate* f = filter(bg, CreateLfBgCreate);
            // Cancelled through the filter's own button, once its run is under way.
            return runWith(mode, W(dir + "/bg.png"), [f] { f->SaveCommand(); }, pressButton(f));
        },
        [&](const std::string& dir) { readable(dir + "/bg.png"); });
    CLfColorMap* map = nullptr;
    add("colour map", {"map.png"}, {"map.png"}, false,
        [&](const std::string& dir, Mode mode) {
            openFrames();
            CLfColorMap* f = filter(map, CreateLfColorMap);
            // The chain runs once on scene 0 before the save; the check compares the file with the
            // filter's chart image.
            screen->RunFilterChain(0);
            return runWith(mode, W(dir + "/map.png"), [f] { f->SaveImage(); }, nullptr);
        },
        [&](const std::string& dir) {
            CImgBuff chart;
            ASSERT_TRUE(map->ChartImage(&chart));
            equalImage(dir + "/map.png", chart);
        });
    CLfAntiShake* steady = nullptr;
    add("anti-shake", {"as0001.png", "as0002.png", "as0003.png", "as0004.png"}, {"as0002.png"}, true,
        [&](const std::string& dir, Mode mode) {
            openFrames();
            CLfAntiShake* f = filter(steady, CreateLfAntiShake);
            // Choosing as0001.png makes the run write four numbered files; only as0002.png exists
            // beforehand.
            return runWith(mode, W(dir + "/as0001.png"), [f] { f->Run(true); }, pressButton(f));
        },
        [&](const std::string& dir) {
            for (int k = 1; k <= n; ++k) readable(dir + "/as000" + std::to_string(k) + ".png");
        });

    add("anti-shake composite", {"mean.png"}, {"mean.png"}, true,
        [&](const std::string& dir, Mode mode) {
            openFrames();
            CLfAntiShake* f = filter(steady, CreateLfAntiShake);
            // `sel` is set to 1 for this run only and put back to 0 afterwards, because the plain
            // anti-shake command shares this filter through `steady`.
            f->sel.Set(1);
            std::vector<std::wstring> messages =
                runWith(mode, W(dir + "/mean.png"), [f] { f->Run(true); }, pressButton(f));
            f->sel.Set(0);
            return messages;
        },
        [&](const std::string& dir) { readable(dir + "/mean.png"); });

    // Every command and mode pair gets its own folder: case0, case1, and so on.
    int caseNumber = 0;
    for (const Command& c : commands) {
        for (Mode mode : {kFail, kFlushFail, kCancel, kDone}) {
            // Non-cancellable commands run in three modes only.
            if (mode == kCancel && !c.cancellable) continue;
            SCOPED_TRACE(c.name + ", " + kModeNames[mode]);
            const std::string dir = fx.dir().file("case" + std::to_string(caseNumber++));
            fs::create_directories(dir);
            // Each old file holds "old bytes of <name>" followed by 300 'o's; parent folders are
            // made first for nested targets such as the settings file.
            for (const std::string& name : c.old) {
                fs::create_directories(fs::path(dir + "/" + name).parent_path());
                // These bytes are written before any limit or hook is set, so old files are always
                // complete.
                ASSERT_TRUE(kvtest::WriteFileBytes(dir + "/" + name, "old bytes of " + name + std::string(300, 'o')));
            }
            // Taken before the run; every later check compares against this map.
            const std::map<std::string, std::string> before = FolderBytes(dir);
            std::vector<std::wstring> messages;
            Flushes flushes;
            // In the completed and cancelled modes, the hook records flushes but lets them
            // succeed.
            flushes.failFiles = mode == kFlushFail;
            if (mode == kFail) {
                // A limit of 16 bytes: the old files already exist, and every new file is far
                // larger, so its writes fail. No flush hook is installed in this mode.
                WithFileSizeLimit(16, [&] { messages = c.run(dir, mode); });
            } else {
                // The watch is destroyed right after the run, putting the earlier hook back.
                FlushWatch watch(&flushes);
                messages = c.run(dir, mode);
            }
            const std::map<std::string, std::string> after = FolderBytes(dir);
            // A leftover name starting with '.' is a temporary; the old files never start with
            // '.', so any match comes from the run.
            for (const auto& [name, bytes] : after)
                EXPECT_EQ(fs::path(name).filename().string()[0] == '.', false) << "temporary left: " << name;
            // In every mode but completion, no saved notice may appear and each old file must keep
            // its exact bytes.
            if (mode != kDone) {
                for (const std::wstring& m : messages) EXPECT_FALSE(IsSavedNotice(m));
                for (const auto& [name, bytes] : before) {
                    ASSERT_TRUE(after.count(name)) << name;
                    EXPECT_TRUE(after.at(name) == bytes) << "old bytes lost: " << name;
                }
            }
            // Failed runs may add nothing at all, not even a partial file; a cancelled run may add
            // complete files, which are checked below.
            if (mode == kFail || mode == kFlushFail) {
                EXPECT_EQ(after.size(), before.size()) << "partial file left";
            }
            if (mode == kFlushFail) {
                // At least one file flush must have been tried, or the failure was never reached.
                EXPECT_FALSE(flushes.calls.empty()) << "nothing was flushed";
                // The folder is flushed only after a rename; with no folder entry recorded, no
                // temporary took its target's place.
                for (const auto& [path, folder] : flushes.calls) EXPECT_FALSE(folder) << "renamed after a failed flush";
            }
            // A cancelled run may keep new files, each complete.
            if (mode == kCancel)
                for (const auto& [name, bytes] : after)
                    if (!before.count(name)) c.complete(dir + "/" + name);
            // A completed run shows no failure message, and each target exists with bytes
            // differing from the old filler.
            if (mode == kDone) {
                for (const std::wstring& m : messages)
                    EXPECT_EQ(m.find(L"failed"), std::wstring::npos) << PlatWideToUtf8(m.c_str());
                for (const std::string& name : c.targets) {
                    ASSERT_TRUE(after.count(name)) << name;
                    EXPECT_TRUE(!before.count(name) || after.at(name) != before.at(name)) << "not replaced: " << name;
                    // Its temporary ".<stem>.XXXXXX<ext>" beside it was flushed, and
                    // the folder after that.
                    const fs::path target = fs::path(dir) / name;
                    // For target "image.png", the stem is ".image." and the extension ".png"; a
                    // temporary such as ".image.XXXXXX.png" has length 7 + 6 + 4 = 17.
                    const std::string stem = "." + target.stem().string() + ".";
                    const std::string ext = target.extension().string();
                    // Both positions start at the list's size, which means "not found" for the two
                    // expectations below.
                    size_t fileAt = flushes.calls.size(), folderAt = flushes.calls.size();
                    for (size_t i = 0; i < flushes.calls.size(); ++i) {
                        const fs::path p(flushes.calls[i].first);
                        const std::string file = p.filename().string();
                        // The first file flush of a matching temporary in the target's folder is
                        // taken; later matches leave fileAt unchanged.
                        if (!flushes.calls[i].second && p.parent_path() == target.parent_path() &&
                            file.rfind(stem, 0) == 0 && file.size() == stem.size() + 6 + ext.size() &&
                            file.compare(file.size() - ext.size(), ext.size(), ext) == 0 && fileAt == flushes.calls.size())
                            fileAt = i;
                        // A flush of the target's folder that comes after that file flush; the
                        // last such one is kept.
                        if (flushes.calls[i].second && p == target.parent_path() && i > fileAt) folderAt = i;
                    }
                    EXPECT_LT(fileAt, flushes.calls.size()) << "not flushed before its rename: " << name;
                    EXPECT_LT(folderAt, flushes.calls.size()) << "its folder not flushed after the rename: " << name;
                }
                // The read-back checks run only after every target and flush order has passed.
                c.check(dir);
            }
        }
    }
    // Destroys the table window made before the commands.
    table.Destroy();
}

// Every save that reads the document's frames, when one of them cannot be
// read: the one message that names the frame, in either language, and the
// files as a failed save leaves them (the old target kept, nothing new).
TEST_F(SaveCommands, EverySaveThatMeetsAFrameItCannotReadNamesIt) {
    // Four frames, the third of which becomes unreadable in each case.
    const int n = 4;
    const std::vector<std::string> frames = NoisyFrames("lost", n);
    // The third frame's bytes are kept so each case can restore it before opening, and the test
    // restores it at the end.
    const std::string third = kvtest::ReadFileBytes(frames[2]);
    CLfAntiShake* steady = nullptr;
    CLfBgCreate* bg = nullptr;
    struct Road {
        std::string name;
        std::string target;  // chosen in the file selection; an older file stands there
        std::function<void()> run;
    };
    // Each road saves the whole document, so it must read frame 3 and fail on it.
    const Road roads[] = {
        {"Save video AVI", "movie.avi", [&] { screen->SaveScenes(0, 40); }},
        {"Save video MP4", "movie.mp4", [&] { screen->SaveScenes(0, 40); }},
        {"Save video through a module", "movie.ozt", [&] { screen->SaveScenes(0, 40); }},
        {"Save multi file", "t_0001.png", [&] { screen->SaveScenes(1, 0); }},
        {"Save multi page", "pages.tif", [&] { screen->SaveScenes(0, 0); }},
        {"anti-shake's steadied movie", "steady.avi", [&] { ChainFilter(steady, CreateLfAntiShake)->Run(true); }},
        {"anti-shake's composite", "mean.png",
         [&] {
             CLfAntiShake* f = ChainFilter(steady, CreateLfAntiShake);
             f->sel.Set(1);
             f->Run(true);
             f->sel.Set(0);
         }},
        {"background generation", "bg.png", [&] { ChainFilter(bg, CreateLfBgCreate)->SaveCommand(); }},
    };
    int caseNumber = 0;
    for (const wchar_t* language : {L"en", L"jp"}) {
        screen->SetLanguage(language);
        // Frames are numbered from 1 in the message, so frames[2] is "frame 3".
        const std::wstring expected = std::wstring(language) == L"jp"
                                          ? L"セーブできませんでした (フレーム 3 を読み込めません)"
                                          : L"saving failed (frame 3 cannot be read)";
        for (const Road& road : roads) {
            SCOPED_TRACE(road.name + ", " + PlatWideToUtf8(language));
            const std::string dir = fx.dir().file("lost" + std::to_string(caseNumber++));
            fs::create_directories(dir);
            // An older file stands at the target; the failed save must leave it as the only file
            // in the folder.
            ASSERT_TRUE(kvtest::WriteFileBytes(dir + "/" + road.target, "old bytes"));
            // The third frame becomes unreadable once the document is open.
            ASSERT_TRUE(kvtest::WriteFileBytes(frames[2], third));
            screen->OpenSequenceFiles(W(frames[0]).c_str(), W(frames[n - 1]).c_str());
            ASSERT_EQ(screen->sceneBar.sceneCount, static_cast<uint64_t>(n));
            screen->sceneBar.msPerScene = 40;
            ASSERT_TRUE(kvtest::WriteFileBytes(frames[2], "not a picture"));
            std::vector<std::wstring> messages;
            {
                // Answers the file selection with the road's target; the messages are copied
                // before the answers go out of scope.
                kvtest::ModalAnswers answers({W(dir + "/" + road.target)});
                road.run();
                messages = answers.messages;
            }
            ASSERT_FALSE(messages.empty());
            // The naming message must be the last one shown, worded exactly as `expected`.
            EXPECT_EQ(messages.back(), expected);
            for (const std::wstring& m : messages) EXPECT_FALSE(IsSavedNotice(m));
            // Exactly one file remains, with its old bytes: no temporary and no new file.
            EXPECT_EQ(FolderBytes(dir), (std::map<std::string, std::string>{{road.target, "old bytes"}}));
        }
    }
    // Leaves the frame readable for whatever runs after this test.
    ASSERT_TRUE(kvtest::WriteFileBytes(frames[2], third));
}

// The save's message, seen as the user sees it, in both languages.
TEST_F(SaveCommands, AFrameThatCannotBeReadInTheSaveMessage) {
    // Three frames; the second one is broken after the open, so the message must say frame 2.
    const std::vector<std::string> frames = NoisyFrames("shown", 3);
    screen->OpenSequenceFiles(W(frames[0]).c_str(), W(frames[2]).c_str());
    ASSERT_TRUE(kvtest::WriteFileBytes(frames[1], "not a picture"));
    for (const wchar_t* language : {L"en", L"jp"}) {
        screen->SetLanguage(language);
        // State for the hook: the hook it replaced, the answers to pass on, the screenshot name,
        // and whether a message box was seen.
        struct Shot {
            FgModalStartHook answer;
            kvtest::ModalAnswers* answers;
            std::string name;
            bool taken = false;
        };
        // A fresh set of answers for each language, so `messages` holds that language's messages
        // only.
        kvtest::ModalAnswers answers({W(fx.dir().file("shown.avi"))});
        Shot shot{nullptr, &answers, std::string("save-frame-not-read-") + PlatWideToUtf8(language)};
        // The returned previous hook is kept and called from the new one, so ModalAnswers still
        // answers every modal after the screenshot.
        shot.answer = FgSetModalStartHook(
            [](CFgScreen* modal, void* user) {
                auto* self = static_cast<Shot*>(user);
                if (auto* box = dynamic_cast<CMsgboxScreen*>(modal)) {
                    // Each message box is captured as the user sees it, under a name that carries
                    // the language.
                    kvtest::SaveScreenshot(kvtest::CaptureFrame(*box, *box), self->name);
                    self->taken = true;
                }
                // The previous hook receives the ModalAnswers object as its user data.
                self->answer(modal, self->answers);
            },
            &shot);
        screen->SaveScenes(0, 40);
        // Puts the earlier hook back, with the ModalAnswers object as user data.
        FgSetModalStartHook(shot.answer, &answers);
        EXPECT_TRUE(shot.taken);
        ASSERT_EQ(answers.messages.size(), 1u);
        // " 2 " with spaces matches the frame number on its own, not as part of a larger number.
        EXPECT_NE(answers.messages[0].find(L" 2 "), std::wstring::npos) << PlatWideToUtf8(answers.messages[0].c_str());
    }
    // From the scene that cannot be read itself: said before any file is chosen.
    screen->SetLanguage(L"en");
    // Scene index 1 is the second frame, the unreadable one.
    ASSERT_EQ(screen->SeekScene(1), 1);
    kvtest::ModalAnswers answers;
    screen->SaveScenes(0, 40);
    // No file selection was opened: the failure is reported before any target is chosen.
    EXPECT_TRUE(answers.startFolders.empty());
    EXPECT_EQ(answers.messages, (std::vector<std::wstring>{L"saving failed (frame 2 cannot be read)"}));
}

// Every place in the sources that creates, truncates or renames a file,
// by file and kind, with the reason it is safe. Writers of whole files that
// replace what the user chose go through AtomicSave (written beside, renamed
// when complete); the codecs and modules write the path they are given, which
// their callers take from an AtomicSave. A new place fails this test until it
// is listed here with its reason.
TEST(SaveRoads, EveryPlaceThatCreatesAFileIsKnown) {
    // Each kind is a regular expression over one source line. The fopen kind needs a mode
    // containing w, a or +, so "r" is not counted and "r+" is.
    struct Kind {
        const char* name;
        const char* pattern;
    } const kinds[] = {
        {"fopen for writing", R"(\bfopen\s*\([^;]*,\s*"[^"]*[wa+][^"]*"\s*\))"},
        {"open creating", R"(\bopen\s*\([^;]*O_(CREAT|TRUNC|WRONLY|RDWR))"},
        {"file stream", R"(\b(ofstream|fstream)\b)"},
        {"rename, link or truncate",
         R"(\b(rename|renameat2?|link|symlink|creat|mkstemps?|mkostemps?|tmpfile|ftruncate|truncate|copy_file|)"
         R"(resize_file)\s*\()"},
        {"codec create", R"(\bcodec_(file|sequence|png|jpeg|tiff|bmp|avi|mp4)_create\s*\()"},
        {"module create", R"(\b(CreateModuleStream|em_create)\s*\()"},
    };
    // A known place: a file, a kind, how many matches it must have, and why it is allowed.
    struct Known {
        const char* file;
        const char* kind;
        // The count is compared exactly; with -1 the pair only has to be listed.
        int count;  // -1: any number (a writer another change is reworking)
        const char* why;
    } const known[] = {
        {"app/main_screen_save.cpp", "codec create", 3, "the result and the scenes, into AtomicSave temporaries"},
        {"app/main_screen_save.cpp", "module create", 3, "the result and the scenes, into AtomicSave temporaries"},
        {"app/main_screen_settings.cpp", "fopen for writing", 1, "the settings file, into an AtomicSave temporary"},
        {"filters/analysis/p2d_data.cpp", "fopen for writing", 1, "the 2D tracker's track file, AtomicSave"},
        {"filters/analysis/ptv_outputs.cpp", "fopen for writing", 1, "PTV's track file, AtomicSave"},
        {"filters/core/cfgfile.cpp", "fopen for writing", 1, "filter lists, .fmx and .lut files, AtomicSave"},
        {"toolkit/fg_cell.cpp", "fopen for writing", 1, "every table window's CSV, AtomicSave"},
        {"filters/core/lf_plugin.cpp", "module create", 1, "a filter plug-in's instance: no file"},
        {"media/frame_output.cpp", "codec create", 2, "the output helpers, into AtomicSave temporaries"},
        {"media/frame_output.cpp", "module create", 2, "the output helpers, into AtomicSave temporaries"},
        {"media/codec_sequence.cpp", "codec create", 2, "numbered files, each into an AtomicSave temporary"},
        {"media/image_module.cpp", "module create", 3, "the path its caller gives; numbered files into temporaries"},
        {"media/image_module.h", "module create", 1, "declaration"},
        {"media/codec.h", "codec create", 2, "declarations"},
        {"media/codec_formats.h", "codec create", 4, "declarations"},
        {"media/codec_avi.h", "codec create", 1, "declaration"},
        {"media/mp4.h", "codec create", -1, "declaration"},
        {"media/codec_file.cpp", "codec create", 5, "the facade: dispatch to the writers"},
        {"media/codec_png.cpp", "codec create", 1, "writes the path given"},
        {"media/codec_png.cpp", "fopen for writing", 1, "writes the path given"},
        {"media/codec_jpeg.cpp", "codec create", 1, "writes the path given"},
        {"media/codec_jpeg.cpp", "fopen for writing", 1, "writes the path given"},
        {"media/codec_tiff_write.cpp", "codec create", 1, "writes the path given"},
        {"media/codec_tiff_write.cpp", "fopen for writing", 1, "writes the path given"},
        {"media/codec_bmp.cpp", "codec create", 1, "writes the path given"},
        {"media/codec_bmp.cpp", "fopen for writing", 1, "writes the path given"},
        {"media/codec_avi_write.cpp", "codec create", 2, "writes the path given"},
        {"media/codec_avi_write.cpp", "open creating", 1, "writes the path given"},
        {"media/codec_avi_write.cpp", "rename, link or truncate", 1, "trims its own file at the close"},
        {"media/codec_mp4.cpp", "codec create", -1, "the facade's entry to the MP4 writer"},
        {"media/codec_mp4_write.cpp", "codec create", -1, "writes the path given"},
        {"media/codec_mp4_write.cpp", "fopen for writing", -1, "writes the path given"},
        {"media/codec_mp4_write.cpp", "rename, link or truncate", -1, "trims its own file at the close"},
        {"modules/ozt/ozt.cpp", "module create", 1, "the module's create entry: writes the path the host gives"},
        {"modules/ozt/ozt.cpp", "fopen for writing", 1, "writes the path the host gives"},
        {"modules/ozt/ozt.cpp", "rename, link or truncate", 1, "trims its own file at the close"},
        {"platform/atomic_save.cpp", "rename, link or truncate", 2, "the shared road: the temporary and the rename"},
    };
    // Compiled once, in the order of `kinds`, so patterns[i] belongs to kinds[i].
    std::vector<std::regex> patterns;
    for (const Kind& k : kinds) patterns.emplace_back(k.pattern, std::regex::optimize);
    // Match counts keyed by file path relative to src and kind name.
    std::map<std::pair<std::string, std::string>, int> found;
    const fs::path src = fs::path(KV_SOURCE_DIR) / "src";
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
        const std::string ext = e.path().extension().string();
        // Only C and C++ sources and headers are scanned.
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".cc")) continue;
        const std::string file = fs::relative(e.path(), src).string();
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            // Everything from the first "//" is dropped, so calls in line comments are not
            // counted.
            line = line.substr(0, line.find("//"));
            // Include lines are skipped; otherwise "#include <fstream>" would count as a file
            // stream.
            if (line.find("#include") != std::string::npos) continue;
            // A cheap filter: every pattern needs '(' except the stream kind, whose matches all
            // contain "stream".
            if (line.find('(') == std::string::npos && line.find("stream") == std::string::npos) continue;
            // Every match counts, so two calls on one line add two.
            for (size_t i = 0; i < std::size(kinds); ++i)
                for (auto it = std::sregex_iterator(line.begin(), line.end(), patterns[i]);
                     it != std::sregex_iterator(); ++it)
                    ++found[{file, kinds[i].name}];
        }
    }
    std::set<std::pair<std::string, std::string>> listed;
    for (const Known& k : known) {
        listed.insert({k.file, k.kind});
        // A listed place with no match counts as 0, so a place that disappeared fails its exact
        // count too.
        const int count = found.count({k.file, k.kind}) ? found.at({k.file, k.kind}) : 0;
        if (k.count >= 0) {
            EXPECT_EQ(count, k.count) << k.file << ": " << k.kind << " (" << k.why << ")";
        }
    }
    // Any file and kind pair found but not listed fails, with a message naming the file and the
    // count.
    for (const auto& [where, count] : found)
        EXPECT_TRUE(listed.count(where)) << where.first << ": " << count << " new place(s) of kind '" << where.second
                                         << "': write through AtomicSave and list it here with the reason";
    // Outside the codecs and modules, whoever opens a file for writing takes
    // its path from an AtomicSave.
    for (const Known& k : known) {
        const std::string file = k.file;
        // Files under media/ and modules/ write the path they are given and are exempt from this
        // check.
        const bool codec = file.rfind("media/", 0) == 0 || file.rfind("modules/", 0) == 0;
        if (std::string(k.kind) != "fopen for writing" || codec) continue;
        // Every other file listed for fopen must contain the text "AtomicSave save".
        EXPECT_NE(kvtest::ReadFileBytes((src / file).string()).find("AtomicSave save"), std::string::npos) << file;
    }
}

}  // namespace
