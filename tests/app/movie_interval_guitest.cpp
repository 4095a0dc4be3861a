// Every movie korvane writes from a document keeps the document's interval:
// at the document's own playback speed its own interval to the microsecond
// (29.97 frames a second stays 33,367 µs), at a speed the user set that
// speed. One table over the roads that write a movie (File > Save video to
// AVI, MP4 and the ozt module; a filter's movie output through the output
// helpers, as anti-shake writes it), and a scan of the sources that finds
// every place a movie's interval is set, so that a new one must take the
// same road.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "filters/analysis/lf_anti_shake.h"
#include "image/imgbuff.h"
#include "media/codec.h"
#include "media/image_module.h"
#include "support/testsupport.h"
#include "toolkit/support/file_select_answer.h"

namespace {

using namespace kvapptest;
namespace fs = std::filesystem;

// A document: a movie of grainy frames (anti-shake finds its reference
// points in them) at `interval` µs, written as AVI or through the module.
std::string WriteDocument(const std::string& path, uint64_t interval) {
    constexpr uint64_t w = 96, h = 64, frames = 3;
    std::string pixels(w * h * 3, '\0');
    uint32_t seed = 12345;
    const bool module = path.size() > 4 && path.substr(path.size() - 4) == ".ozt";
    ImageModuleStream* stream = nullptr;
    codec_file* file = nullptr;
    if (module) {
        stream = CreateModuleStream(W(path).c_str(), kModuleStreamMovie, w, h, 24, frames, interval / 1000);
        EXPECT_NE(stream, nullptr) << path;
    } else {
        codec_file_info info{kCodecKindMovie, 1, frames, 3, w, h, interval};
        file = codec_file_create(W(path).c_str(), &info, nullptr);
        EXPECT_NE(file, nullptr) << path;
    }
    for (uint64_t k = 0; k < frames; ++k) {
        for (char& c : pixels) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 24);
        }
        const int32_t written = stream ? WriteModulePixels(stream, pixels.data())
                                       : file ? codec_file_write_frame(file, 0, 0, pixels.data()) : 0;
        EXPECT_EQ(written, 1);
    }
    const int32_t closed = stream ? CloseModuleStream(stream) : file ? codec_file_close(file) : 0;
    EXPECT_EQ(closed, 1);
    return path;
}

// A movie's interval in µs as korvane reads it (the module's time in ms).
uint64_t IntervalOf(const std::string& path) {
    if (path.size() > 4 && path.substr(path.size() - 4) == ".ozt") {
        auto* s = static_cast<ImageModuleStream*>(calloc(1, sizeof(ImageModuleStream)));
        s->module = FindImageModule(L"ozt");
        if (!s->module || !OpenModuleStream(s, W(path).c_str())) {
            DiscardModuleStream(s);
            return 0;
        }
        const uint64_t us = s->time * 1000;
        CloseModuleStream(s);
        return us;
    }
    codec_file* f = codec_file_open(W(path).c_str(), nullptr, nullptr);
    if (!f) return 0;
    const uint64_t us = f->info.frame_interval;
    codec_file_close(f);
    return us;
}

class MovieInterval : public MainScreenTest {};

TEST_F(MovieInterval, EverySavedMovieKeepsTheDocumentsInterval) {
    screen->SetLanguage(L"en");
    ASSERT_NE(FindImageModule(L"ozt"), nullptr);
    const std::string ntsc = WriteDocument(fx.dir().file("ntsc.avi"), 33367);   // 29.97 fps
    const std::string odd = WriteDocument(fx.dir().file("odd.avi"), 33600);     // 29.76 fps
    const std::string module = WriteDocument(fx.dir().file("doc.ozt"), 40000);  // the module's 40 ms
    const std::vector<std::string> stills = fx.Sequence("seq", 3, 96, 64);

    enum Road { kSaveVideo, kAntiShake };
    struct Case {
        const char* document;  // "ntsc", "odd", "module" or "sequence"
        int32_t speed;         // View menu id: 299 the document's own, 200..206 a set speed
        Road road;
        const char* extension;
        uint64_t expected;  // µs as the written movie holds it
    } const cases[] = {
        // At the document's own speed: its interval, to the microsecond.
        {"ntsc", 299, kSaveVideo, "avi", 33367},
        {"ntsc", 299, kSaveVideo, "mp4", 33367},
        {"ntsc", 299, kAntiShake, "avi", 33367},
        {"ntsc", 299, kAntiShake, "mp4", 33367},
        // The module interface counts milliseconds: the nearest one.
        {"ntsc", 299, kSaveVideo, "ozt", 33000},
        {"odd", 299, kSaveVideo, "ozt", 34000},
        {"odd", 299, kAntiShake, "ozt", 34000},
        {"odd", 299, kSaveVideo, "avi", 33600},
        {"module", 299, kSaveVideo, "avi", 40000},
        // At a speed the user set: that speed.
        {"ntsc", 203, kSaveVideo, "avi", 33000},
        {"ntsc", 203, kAntiShake, "avi", 33000},
        {"ntsc", 206, kSaveVideo, "mp4", 10000},
        {"module", 200, kSaveVideo, "ozt", 333000},
        // A document without an interval plays at the set speed.
        {"sequence", 299, kSaveVideo, "avi", 33000},
        {"sequence", 204, kAntiShake, "avi", 20000},
    };
    CLfAntiShake* steady = nullptr;
    int n = 0;
    for (const Case& c : cases) {
        const std::string what = std::string(c.document) + " at speed " + std::to_string(c.speed) + " by " +
                                 (c.road == kSaveVideo ? "Save video" : "anti-shake") + " to ." + c.extension;
        SCOPED_TRACE(what);
        const std::string doc = c.document;
        if (doc == "sequence") {
            screen->OpenSequenceFiles(W(stills[0]).c_str(), W(stills[2]).c_str());
        } else {
            screen->OpenFile(W(doc == "ntsc" ? ntsc : doc == "odd" ? odd : module).c_str());
        }
        ASSERT_EQ(screen->sceneBar.sceneCount, 3u);
        screen->MenuCommand(g_ViewMenuItem, c.speed);
        const std::string out = fx.dir().file("out" + std::to_string(++n) + "." + c.extension);
        if (c.road == kSaveVideo) {
            kvtest::ModalAnswers answers({W(out)});
            screen->MenuCommand(g_FileMenuItem, 5);
            ASSERT_EQ(answers.messages, std::vector<std::wstring>{L"saved"});
        } else {
            if (!steady) {
                steady = static_cast<CLfAntiShake*>(CreateLfAntiShake());
                ASSERT_EQ(screen->AddFilterToChain(steady, 1), 1);
            }
            kvtest::ModalAnswers answers({W(out)});
            steady->Run(true);
        }
        EXPECT_EQ(IntervalOf(out), c.expected);
    }
    // The hook through which a filter or plug-in asks for the interval.
    screen->OpenFile(W(ntsc).c_str());
    screen->MenuCommand(g_ViewMenuItem, 299);
    EXPECT_EQ(screen->sidePanel.GetFrameInterval(), 33367u);
    screen->MenuCommand(g_ViewMenuItem, 205);
    EXPECT_EQ(screen->sidePanel.GetFrameInterval(), 16000u);
}

// Every place in the sources that gives a movie its interval: where a
// movie's description gets its interval, where a module's movie stream is
// created, and the output helpers' movie roads. Each takes the document's
// interval through CMainScreen::MovieFrameInterval (the side panel's
// GetFrameInterval for filters) and a module's milliseconds through
// ModuleMovieTime. A new place fails until it is listed here.
TEST(MovieIntervalRoads, EveryMovieIntervalComesFromTheDocument) {
    struct Known {
        const char* file;
        const char* pattern;
        int count;
        const char* road;  // what each statement must hold (or "" for none)
    } const known[] = {
        {"app/main_screen_save.cpp", "frame_interval =", 1, "MovieFrameInterval("},
        {"app/main_screen_save.cpp", "CreateModuleStream(", 3, ""},
        {"app/main_screen_save.cpp", "ModuleMovieTime(", 1, "MovieFrameInterval("},
        {"app/main_screen_save.cpp", "MovieFrameInterval(", 3, ""},
        {"app/side_panel.cpp", "GetFrameInterval()", 1, ""},
        {"app/side_panel.cpp", "MovieFrameInterval(", 1, ""},
        {"filters/analysis/lf_anti_shake.cpp", "SaveFramesAs(", 1, "GetFrameInterval()"},
        {"filters/analysis/lf_anti_shake.cpp", "GetFrameInterval()", 1, "SaveFramesAs("},
        {"media/frame_output.cpp", "frame_interval =", 1, ""},
        {"media/frame_output.cpp", "CreateModuleStream(", 2, ""},
        {"media/frame_output.cpp", "ModuleMovieTime(", 2, ""},
        {"media/frame_output.cpp", "OpenFrameOutput(", 3, ""},
        {"media/frame_output.cpp", "SaveFramesAs(", 1, "uint64_t interval"},
    };
    // Module streams are created for stills (no time) or with the road's time.
    const std::regex module_stream(R"(CreateModuleStream\(([^;]*);)");
    const char* const patterns[] = {"frame_interval =", "CreateModuleStream(", "ModuleMovieTime(",
                                    "GetFrameInterval()", "MovieFrameInterval(", "SaveFramesAs(", "OpenFrameOutput("};
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> found;  // statements
    const fs::path src = fs::path(KV_SOURCE_DIR) / "src";
    for (const char* folder : {"app", "filters", "media/frame_output.cpp"}) {
        const fs::path root = src / folder;
        std::vector<fs::path> files;
        if (fs::is_regular_file(root)) {
            files.push_back(root);
        } else {
            for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file() && e.path().extension() == ".cpp") files.push_back(e.path());
        }
        for (const fs::path& path : files) {
            const std::string file = fs::relative(path, src).string();
            std::string text;
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);) text += line.substr(0, line.find("//")) + "\n";
            for (const char* pattern : patterns)
                for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
                    // The statement around the match: back to the previous
                    // statement's end, on to this one's.
                    const size_t begin = text.find_last_of(";{}", at) + 1, end = text.find(';', at);
                    found[{file, pattern}].push_back(text.substr(begin, end - begin));
                }
        }
    }
    std::set<std::pair<std::string, std::string>> listed;
    for (const Known& k : known) {
        listed.insert({k.file, k.pattern});
        const auto& statements = found[{k.file, k.pattern}];
        EXPECT_EQ(static_cast<int>(statements.size()), k.count) << k.file << ": " << k.pattern;
        for (const std::string& s : statements) {
            if (k.road[0]) {
                EXPECT_NE(s.find(k.road), std::string::npos) << k.file << ": " << s;
            }
            // A module stream: a still, or a time that took the road.
            if (std::string(k.pattern) == "CreateModuleStream(") {
                EXPECT_TRUE(s.find("kModuleStreamStill") != std::string::npos ||
                            s.find("ModuleMovieTime(") != std::string::npos || s.find(", time)") != std::string::npos)
                    << k.file << ": " << s;
            }
        }
    }
    for (const auto& [where, statements] : found)
        EXPECT_TRUE(listed.count(where)) << where.first << ": " << statements.size() << " new place(s) of '"
                                         << where.second << "': give the movie the document's interval through "
                                         << "MovieFrameInterval (and ModuleMovieTime for modules), then list it";
}

}  // namespace
