// The analysis filters' runs over the frames of an open movie, when a frame
// cannot be read: every run that tells of it (skipped, stopped, or a save
// that failed) says on the next line why the first frame it lost was lost,
// in the language chosen, where the movie's reader said; where the reader
// said nothing of that frame, the plain message alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/main_screen.h"
#include "app/support/main_screen_fixture.h"
#include "app/support/size_changing_movie.h"
#include "filters/analysis/lf_anti_shake.h"
#include "filters/analysis/lf_bg_create.h"
#include "filters/analysis/lf_piv.h"
#include "filters/analysis/lf_ptv.h"
#include "filters/analysis/lf_strobe_photo.h"
#include "media/codec.h"
#include "media/mp4.h"
#include "platform/utf8.h"
#include "support/testsupport.h"
#include "toolkit/support/file_select_answer.h"

namespace {

using namespace kvapptest;

// One run of a filter that meets an unreadable frame, and its message with
// `n` for the number of the first frame lost (from 1) and `list` for every
// frame lost.
struct RunRow {
    const char* name;
    CImgFilter* (*create)();
    std::function<void(CImgFilter*)> run;
    const char* target;  // the file chosen when the run saves; "" none
    std::function<std::wstring(bool japanese, const std::wstring& n, const std::wstring& list)> message;
};

std::wstring Stopped(bool jp, const std::wstring& n, const std::wstring&) {
    return jp ? L"フレーム " + n + L" を読み込めませんでした。処理を中止しました"
              : L"frame " + n + L" could not be read; the run stopped";
}

std::wstring NotSaved(bool jp, const std::wstring& n, const std::wstring&) {
    return jp ? L"セーブできませんでした (フレーム " + n + L" を読み込めません)"
              : L"saving failed (frame " + n + L" cannot be read)";
}

std::wstring Skipped(bool jp, const std::wstring&, const std::wstring& list) {
    return jp ? L"読み込めなかったフレーム " + list + L" を飛ばしました"
              : L"frames " + list + L" could not be read and were skipped";
}

const RunRow kRuns[] = {
    {"PTV tracking", CreateLfPtv, [](CImgFilter* f) { static_cast<CLfPtv*>(f)->Track(); }, "", Skipped},
    {"PIV", CreateLfPiv, [](CImgFilter* f) { static_cast<CLfPiv*>(f)->Execute(); }, "", Stopped},
    {"strobe photo", CreateLfStrobePhoto, [](CImgFilter* f) { static_cast<CLfStrobePhoto*>(f)->Exec(); }, "",
     Stopped},
    {"anti-shake's composite shown", CreateLfAntiShake,
     [](CImgFilter* f) {
         static_cast<CLfAntiShake*>(f)->sel.Set(1);
         static_cast<CLfAntiShake*>(f)->Run(false);
     },
     "", Stopped},
    {"anti-shake's composite saved", CreateLfAntiShake,
     [](CImgFilter* f) {
         static_cast<CLfAntiShake*>(f)->sel.Set(1);
         static_cast<CLfAntiShake*>(f)->Run(true);
     },
     "mean.png", NotSaved},
    {"anti-shake's steadied movie", CreateLfAntiShake, [](CImgFilter* f) { static_cast<CLfAntiShake*>(f)->Run(true); },
     "steady.avi", NotSaved},
    {"background generation", CreateLfBgCreate, [](CImgFilter* f) { static_cast<CLfBgCreate*>(f)->SaveCommand(); },
     "bg.png", NotSaved},
};

class RunLostFrame : public MainScreenTest {
protected:
    // The messages a run shows, with a filter of its own alone in the chain.
    std::vector<std::wstring> Messages(const RunRow& row, const std::string& dir) {
        CImgFilter* f = row.create();
        EXPECT_EQ(screen->AddFilterToChain(f, 1), 1);
        std::vector<std::wstring> shown;
        {
            kvtest::ModalAnswers answers(row.target[0] ? std::vector<std::wstring>{W(dir + "/" + row.target)}
                                                       : std::vector<std::wstring>{});
            row.run(f);
            shown = answers.messages;
        }
        screen->sidePanel.RemoveAllFilters(0);
        return shown;
    }
};

TEST_F(RunLostFrame, EveryRunSaysWhyItsFirstLostFrameWasLost) {
    const auto [movie, damaged] = SizeChangingMovieAndCopy(fx.dir());
    ASSERT_FALSE(movie.empty());

    // Frames 5 to 8 are of the second size: the reader says why.
    screen->OpenFile(W(movie).c_str());
    ASSERT_NE(screen->movieFile, nullptr);
    ASSERT_EQ(screen->sceneBar.sceneCount, 8u);
    int caseNumber = 0;
    for (const wchar_t* language : {L"en", L"jp"}) {
        const bool jp = language[0] == L'j';
        screen->SetLanguage(language);
        const std::wstring why = jp ? kSizeChangeJapanese : kSizeChangeEnglish;
        for (const RunRow& row : kRuns) {
            SCOPED_TRACE(std::string(row.name) + ", " + PlatWideToUtf8(language));
            const std::string dir = fx.dir().file("grows" + std::to_string(caseNumber++));
            std::filesystem::create_directories(dir);
            ASSERT_EQ(screen->SeekScene(0), 1);
            EXPECT_EQ(Messages(row, dir),
                      (std::vector<std::wstring>{row.message(jp, L"5", L"5, 6, 7, 8") + L"\n" + why}));
        }
    }
    // The host tells a frame's reason only for the frame in hand that failed.
    ASSERT_EQ(screen->SeekScene(5), 1);
    EXPECT_EQ(screen->sidePanel.FrameFailureReason(5, L"en"), kSizeChangeEnglish);
    EXPECT_EQ(screen->sidePanel.FrameFailureReason(5, L"jp"), kSizeChangeJapanese);
    EXPECT_EQ(screen->sidePanel.FrameFailureReason(4, L"en"), L"");
    ASSERT_EQ(screen->SeekScene(1), 1);
    EXPECT_EQ(screen->sidePanel.FrameFailureReason(5, L"en"), L"");

    // The third frame damaged after the open (the fourth, which depends on
    // it, is lost too): each run names it with the reason its reader gives,
    // the sample and its byte counts, though the picture in hand said why of
    // frame 6 and the frames from the fifth on have a reason of their own.
    screen->OpenFile(W(damaged).c_str());
    ASSERT_NE(screen->movieFile, nullptr);
    // A NAL length past the sample.
    Overwrite(damaged, screen->movieFile->mp4_reader->samples[2].offset, std::string("\xff\xff\xff\xff", 4));
    const std::wstring pastSample = L"A NAL unit's length runs past the end of its sample (sample 3: ";
    for (const wchar_t* language : {L"en", L"jp"}) {
        const bool jp = language[0] == L'j';
        screen->SetLanguage(language);
        ASSERT_EQ(screen->SeekScene(2), 1);
        const std::wstring why = screen->FrameFailureReason();
        ASSERT_FALSE(why.empty());
        EXPECT_EQ(why.substr(0, pastSample.size()) == pastSample, !jp);
        for (const RunRow& row : kRuns) {
            SCOPED_TRACE(std::string(row.name) + ", damaged, " + PlatWideToUtf8(language));
            const std::string dir = fx.dir().file("damaged" + std::to_string(caseNumber++));
            std::filesystem::create_directories(dir);
            ASSERT_EQ(screen->SeekScene(5), 1);
            ASSERT_FALSE(screen->FrameFailureReason().empty());
            EXPECT_EQ(Messages(row, dir),
                      (std::vector<std::wstring>{row.message(jp, L"3", L"3, 4, 5, 6, 7, 8") + L"\n" + why}));
        }
    }
}

}  // namespace
