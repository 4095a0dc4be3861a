// The chain controller: filter initialisation, chain editing, broadcasts and
// chain switching, and runs on the worker thread (group tags, run variables,
// working components, coalescing, synchronous requests, shutdown).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "filters/core/filterctrl.h"
#include "filters/core/spectrum_stack.h"
#include "image/imgbuff.h"
#include "image/pool.h"
#include "support/bounded.h"
#include "support/recording_filter.h"
#include "support/watchdog.h"
#include "toolkit/fg_screen.h"

namespace {

using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

// Gives a non-null parent pointer that the tests only pass along and compare; none of the shown
// code reads through it.
CFgScreen* FakeParent() { return reinterpret_cast<CFgScreen*>(0x1000); }

using kvtest::Signal;

// Ends the program, naming the test, when a step deadlocks instead of
// hanging it.
class Watchdog : public kvtest::Watchdog {
public:
    Watchdog() : kvtest::Watchdog("the controller's calls") {}
};

// Counts the runs that the worker reports.
class CountingCtrl : public CFilterCtrl {
public:
    // Stops the worker in the derived destructor, while mutex_ and cv_ still exist, so a run
    // ending during destruction cannot reach OnFrameDone after these members are gone.
    ~CountingCtrl() override { StopWorker(); }
    // Called once for each finished run. Counting under mutex_ and notifying cv_ lets WaitDone, on
    // another thread, wake as soon as the count is reached.
    void OnFrameDone() override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++done_;
        cv_.notify_all();
    }
    ::testing::AssertionResult WaitDone(int n, std::chrono::milliseconds limit = kvtest::kWaitLimit) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate form rechecks done_ after every wakeup, so a spurious wakeup or a notify
        // for an earlier run cannot end the wait early.
        if (cv_.wait_for(hold, limit, [&] { return done_ >= n; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << n << " runs to end; "
                                             << done_ << " ended";
    }
    // Reads done_ under the same mutex that OnFrameDone takes on the worker thread.
    int Done() {
        std::lock_guard<std::mutex> hold(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int done_ = 0;
};

// The ASSERT only returns from this void helper, so a caller whose Create fails goes on with
// whatever image it has, and its test is marked failed.
void MakeGray(CImgBuff& image, int32_t w, int32_t h, uint8_t value) {
    ASSERT_EQ(image.buffer->Create(w, h, kImgGray8), 1);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) image.buffer->SetPixelGray8(x, y, value);
}

// v starts at 0, so a read that writes nothing, such as from an empty image, gives 0.
uint8_t Gray(const CImgBuff& image, int32_t x = 0, int32_t y = 0) {
    uint8_t v = 0;
    image.buffer->GetPixelGray8(x, y, &v);
    return v;
}

// Hands ownership of the new filter to the controller. The returned pointer stays valid only until
// the controller deletes the filter, on removal or destruction. EXPECT rather than ASSERT lets the
// helper still return it.
RecordingFilter* Add(CFilterCtrl& ctrl, const std::string& tag, CallLog* log, bool ui = false) {
    auto* f = new RecordingFilter(tag, log, ui);
    EXPECT_EQ(ctrl.AddFilter(f, nullptr), 1);
    return f;
}

// A freshly built controller already has its worker running, the language "jp", and owner pointing
// at itself.
TEST(FilterCtrl, StartsItsWorker) {
    CFilterCtrl ctrl;
    EXPECT_EQ(ctrl.threadRunning, 1u);
    EXPECT_EQ(ctrl.language, L"jp");
    EXPECT_EQ(ctrl.owner, &ctrl);
}

// Checks the order in which AddFilter hands the controller's stored settings to a new filter:
// size, language, guide colour, calibration, enable, and then, because the third argument marks it
// a UI filter, showing its UI under uiParent.
TEST(FilterCtrl, AddFilterInitialisesInOrder) {
    CallLog log;
    CFilterCtrl ctrl;
    ctrl.SetSourceFormat(640, 480, 3, 10);
    ctrl.SetGuideColor(0.0, 1.0, 0.0);
    ctrl.SetCalibration(0.25, -1, L"mm");
    ctrl.SetLanguage(L"en");
    ctrl.uiParent = FakeParent();
    auto* f = new RecordingFilter("f", &log, true);
    // Prefilled with 99, so the test can tell that AddFilter writes the index; the first filter of
    // a chain gets 0.
    uint64_t index = 99;
    ASSERT_EQ(ctrl.AddFilter(f, &index), 1);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(log.Take(), (Calls{"f.OnSize(640x480x3x10)", "f.OnLang(en)", "f.OnGuideColor(0.000000,1.000000,0.000000)",
                                 "f.OnCalib(0.250000,-1,mm)", "f.OnEnable(1)", "f.ShowUi(1)(parent)"}));
    EXPECT_EQ(f->owner, &ctrl);
    EXPECT_EQ(f->enabled, 1u);
    EXPECT_EQ(f->visible, 1u);
    EXPECT_EQ(f->uiParent, FakeParent());
    EXPECT_EQ(f->language, L"en");
    EXPECT_EQ(f->width, 640u);
    EXPECT_EQ(f->calibAxisY, -1);
    EXPECT_STREQ(f->calibUnit, L"mm");
    // A null filter is refused with 0 and nothing is added.
    EXPECT_EQ(ctrl.AddFilter(nullptr, nullptr), 0);
}

TEST(FilterCtrl, RemoveSwapAndSelect) {
    CallLog log;
    CFilterCtrl ctrl;
    RecordingFilter* a = Add(ctrl, "a", &log, true);
    RecordingFilter* b = Add(ctrl, "b", &log);
    RecordingFilter* c = Add(ctrl, "c", &log);
    // Discards the calls made while adding the three filters, so only the edits below are
    // compared.
    log.Take();
    FilterChain& chain = ctrl.chains[0];
    // With three filters, index 3 is out of range and selection fails.
    EXPECT_EQ(ctrl.SelectFilter(3), 0);
    ASSERT_EQ(ctrl.SelectFilter(1), 1);
    EXPECT_EQ(chain.selected, b);
    // A swap fails if either index is out of range.
    EXPECT_EQ(ctrl.SwapFilters(0, 3), 0);
    ASSERT_EQ(ctrl.SwapFilters(0, 1), 1);  // selection follows b
    EXPECT_EQ(chain.filters, (std::vector<CImgFilter*>{b, a, c}));
    EXPECT_EQ(chain.selectedIndex, 0u);
    // Swapping an index with itself succeeds and leaves the order b, a, c.
    ASSERT_EQ(ctrl.SwapFilters(2, 2), 1);

    ASSERT_EQ(ctrl.SelectFilter(1), 1);  // a, the middle one of three
    EXPECT_EQ(ctrl.RemoveFilter(3), 0);
    ASSERT_EQ(ctrl.RemoveFilter(1), 1);
    // a was added as a UI filter, so its UI is hidden with a null parent before it is deleted.
    EXPECT_EQ(log.Take(), (Calls{"a.ShowUi(0)(null)", "a.delete"}));
    // The chain is now b, c. The selected index stays 1 and therefore selects c, the filter that
    // moved into it.
    EXPECT_EQ(chain.selected, c);  // moved into index 1
    EXPECT_EQ(chain.selectedIndex, 1u);
    // When the removed selected filter was the last one, no filter moves into its place, so the
    // selection is cleared and the index reset to 0.
    ASSERT_EQ(ctrl.RemoveFilter(1), 1);  // the selected last one
    EXPECT_EQ(chain.selected, nullptr);
    EXPECT_EQ(chain.selectedIndex, 0u);
    ASSERT_EQ(ctrl.SelectFilter(0), 1);
    ASSERT_EQ(ctrl.RemoveFilter(0), 1);
    EXPECT_EQ(chain.Count(), 0u);
    EXPECT_EQ(chain.filters.capacity(), 0u);  // the array is released
}

// Removing a filter before the selected one shifts selectedIndex down from 2 to 1, so it still
// names c.
TEST(FilterCtrl, SelectionKeepsItsFilterWhenAnEarlierOneGoes) {
    CFilterCtrl ctrl;
    Add(ctrl, "a", nullptr);
    Add(ctrl, "b", nullptr);
    RecordingFilter* c = Add(ctrl, "c", nullptr);
    ctrl.SelectFilter(2);
    ctrl.RemoveFilter(0);
    EXPECT_EQ(ctrl.chains[0].selected, c);
    EXPECT_EQ(ctrl.chains[0].filters[ctrl.chains[0].selectedIndex], c);
}

TEST(FilterCtrl, RemoveAllFilters) {
    CallLog log;
    CFilterCtrl ctrl;
    // Chains 0 to 3 each get one filter; SelectChain(4) fails in a later test, so these are all
    // the chains.
    for (int32_t n = 0; n < 4; ++n) {
        ASSERT_EQ(ctrl.SelectChain(n), 1);
        Add(ctrl, "f" + std::to_string(n), &log);
    }
    ctrl.SelectChain(1);
    // With argument 0 only the active chain, 1, is emptied. With 1, every chain is emptied and the
    // active chain stays as it was.
    ctrl.RemoveAllFilters(0);
    EXPECT_EQ(ctrl.chains[1].Count(), 0u);
    EXPECT_EQ(ctrl.chains[0].Count(), 1u);
    ctrl.RemoveAllFilters(1);
    for (const FilterChain& chain : ctrl.chains) EXPECT_EQ(chain.Count(), 0u);
    EXPECT_EQ(ctrl.activeChain, 1);
    Calls calls = log.Take();
    // Every filter is deleted exactly once, whether its chain was emptied by the first call or the
    // second.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "f0.delete"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "f3.delete"), 1);
}

TEST(FilterCtrl, DestructionDeletesEveryFilter) {
    CallLog log;
    {
        CFilterCtrl ctrl;
        // a is in chain 0 and b in chain 3. The destructor deletes both, first hiding a's UI
        // because a was added as a UI filter.
        Add(ctrl, "a", &log, true);
        ctrl.SelectChain(3);
        Add(ctrl, "b", &log);
        log.Take();
    }
    EXPECT_EQ(log.Take(), (Calls{"a.ShowUi(0)(null)", "a.delete", "b.delete"}));
}

TEST(FilterCtrl, BroadcastsReachTheActiveChain) {
    CallLog log;
    CFilterCtrl ctrl;
    RecordingFilter* f = Add(ctrl, "f", &log);
    log.Take();
    // Neither a null nor an empty language reaches the filter; the expected log holds only
    // OnLang(en).
    ctrl.SetLanguage(nullptr);
    ctrl.SetLanguage(L"");
    ctrl.SetLanguage(L"en");
    ctrl.SetGuideColor(0.0, 0.0, 1.0);
    ctrl.SetCalibration(2.0, -1, L"cm");
    // The null unit reaches the filter as null, which leaves the filter's unit empty (checked
    // below). The controller keeps its previous "cm".
    ctrl.SetCalibration(3.0, 1, nullptr);  // the controller keeps "cm"
    ctrl.SetSourceFormat(8, 6, 1, 2);
    // Any nonzero value reaches the filters as 1, as the expected EnableUi(1) shows.
    ctrl.EnableUi(5);
    EXPECT_EQ(log.Take(),
              (Calls{"f.OnLang(en)", "f.OnGuideColor(0.000000,0.000000,1.000000)", "f.OnCalib(2.000000,-1,cm)",
                     "f.OnCalib(3.000000,1,null)", "f.OnSize(8x6x1x2)", "f.EnableUi(1)"}));
    EXPECT_STREQ(ctrl.calibUnit, L"cm");
    EXPECT_STREQ(f->calibUnit, L"");
    EXPECT_EQ(f->guideBlue, 1.0);
    // ChangeCalibration updates only the controller's own values; no filter hears of it, so the
    // log stays empty.
    ctrl.ChangeCalibration(5.0, -1, L"px");  // the controller only
    EXPECT_EQ(ctrl.calibScale, 5.0);
    EXPECT_TRUE(log.Take().empty());
}

// Every chain's filters catch up with what was broadcast while another
// chain was active: the format, and also language, guide colour and
// calibration, each only when it changed.
TEST(FilterCtrl, SelectChainBringsFiltersUpToDate) {
    CallLog log;
    CFilterCtrl ctrl;
    // Only chains 0 to 3 exist; 4 and -1 are refused.
    EXPECT_EQ(ctrl.SelectChain(4), 0);
    EXPECT_EQ(ctrl.SelectChain(-1), 0);
    Add(ctrl, "a", &log);
    ctrl.SetSourceFormat(10, 10, 1, 1);
    ctrl.SelectChain(2);
    RecordingFilter* x = Add(ctrl, "x", &log);
    ctrl.SelectChain(0);
    log.Take();
    // Switching back and forth with nothing broadcast in between calls no filter, because nothing
    // has changed for either chain.
    ctrl.SelectChain(2);
    ctrl.SelectChain(0);
    EXPECT_TRUE(log.Take().empty());

    // These broadcasts reach only chain 0's filter a. Chain 2's x gets all four when its chain is
    // selected, in the order size, language, guide colour, calibration.
    ctrl.SetSourceFormat(20, 10, 3, 1);
    ctrl.SetLanguage(L"en");
    ctrl.SetGuideColor(0.0, 0.0, 1.0);
    ctrl.SetCalibration(2.0, -1, L"cm");
    log.Take();
    ctrl.SelectChain(2);
    EXPECT_EQ(log.Take(), (Calls{"x.OnSize(20x10x3x1)", "x.OnLang(en)", "x.OnGuideColor(0.000000,0.000000,1.000000)",
                                 "x.OnCalib(2.000000,-1,cm)"}));
    EXPECT_EQ(x->language, L"en");
    EXPECT_EQ(x->calibAxisY, -1);
    ctrl.SelectChain(0);
    // a hears the colour at once. x hears only the colour on the next switch, since nothing else
    // has changed since its last catch-up.
    ctrl.SetGuideColor(1.0, 1.0, 1.0);
    ctrl.SelectChain(2);
    EXPECT_EQ(log.Take(),
              (Calls{"a.OnGuideColor(1.000000,1.000000,1.000000)", "x.OnGuideColor(1.000000,1.000000,1.000000)"}));
}

TEST(FilterCtrl, LockUiSwitchesTheOthersOff) {
    CallLog log;
    CFilterCtrl ctrl;
    Add(ctrl, "a", &log);
    RecordingFilter* b = Add(ctrl, "b", &log);
    Add(ctrl, "c", &log);
    log.Take();
    // Locking on b disables every other filter in the chain and enables b. Unlocking enables them
    // all again, b included.
    ctrl.LockUi(1, b);
    EXPECT_EQ(log.Take(), (Calls{"a.OnEnable(0)", "b.OnEnable(1)", "c.OnEnable(0)"}));
    ctrl.LockUi(0, b);
    EXPECT_EQ(log.Take(), (Calls{"a.OnEnable(1)", "b.OnEnable(1)", "c.OnEnable(1)"}));
    for (CImgFilter* f : ctrl.chains[0].filters) EXPECT_EQ(f->enabled, 1u);
}

TEST(FilterCtrl, GroupTagsSwitchLaterFiltersOffAndOn) {
    CallLog log;
    CountingCtrl ctrl;
    Add(ctrl, "a", &log);
    // A kind-1 filter acts as a group tag and never runs itself. While the last tag seen is
    // disabled, the filters after it are skipped, so b does not run. The enabled "on" tag lets c
    // run again.
    Add(ctrl, "off", &log)->kind = 1;
    ctrl.chains[0].filters.back()->enabled = 0;
    Add(ctrl, "b", &log);
    Add(ctrl, "on", &log)->kind = 1;
    Add(ctrl, "c", &log);
    // d is skipped because it is disabled itself, although its group is on.
    Add(ctrl, "d", &log)->enabled = 0;
    Add(ctrl, "e", &log);
    log.Take();
    CImgBuff source, result;
    MakeGray(source, 2, 2, 9);
    // The last argument 0 makes the request synchronous, so the log and the result can be checked
    // as soon as it returns.
    ctrl.RequestRun(&result, &source, 7, 0);
    EXPECT_EQ(log.Take(), (Calls{"a.Filter", "c.Filter", "e.Filter"}));
    EXPECT_EQ(ctrl.Done(), 1);  // the frame-done hook ran before the return
    // None of the filters changes pixels, so the result carries the source's value 9.
    EXPECT_EQ(Gray(result), 9);
}

TEST(FilterCtrl, RunVariablesFlowToLaterFiltersAndAreRestored) {
    CountingCtrl ctrl;
    RecordingFilter* first = Add(ctrl, "first", nullptr);
    RecordingFilter* second = Add(ctrl, "second", nullptr);
    // The first step overwrites the run variables through its pointers. The second filter receives
    // these values rather than the defaults.
    first->onStep = [](CImgBuff*, int64_t* x, int64_t* y, int64_t* w, int64_t* h, uint32_t* connect, uint32_t* bg,
                       uint32_t*, uint32_t*) {
        *x = 2, *y = 3, *w = 4, *h = 5;
        *connect = 4;
        *bg = 0;
    };
    CImgBuff source, result;
    MakeGray(source, 16, 12, 1);
    ctrl.RequestRun(&result, &source, 11, 0);
    ASSERT_EQ(second->steps.size(), 1u);
    const FilterStep& s = second->steps[0];
    // The frame number given to RequestRun reaches every step.
    EXPECT_EQ(s.frame, 11u);
    EXPECT_EQ(std::vector<int64_t>({s.x, s.y, s.w, s.h}), std::vector<int64_t>({2, 3, 4, 5}));
    EXPECT_EQ(s.connect, 4u);
    EXPECT_EQ(s.bg, 0u);
    // The region is stored as inclusive corners: x1 = x + w - 1 = 2 + 4 - 1 = 5, and y1 = 3 + 5 -
    // 1 = 7.
    EXPECT_EQ(std::vector<int32_t>({ctrl.regionX0, ctrl.regionY0, ctrl.regionX1, ctrl.regionY1}),
              std::vector<int32_t>({2, 3, 5, 7}));
    // A step's changes to connect and bg last only for that run; the controller keeps 8 and 1.
    EXPECT_EQ(ctrl.connect, 8u);
    EXPECT_EQ(ctrl.bg, 1u);

    first->onStep = nullptr;
    ctrl.RequestRun(&result, &source, 12, 0);
    ASSERT_EQ(first->steps.size(), 2u);
    const FilterStep& t = first->steps[1];
    // Without changes the variables cover the whole 16 x 12 frame, and the stored region becomes
    // 0, 0, 15, 11.
    EXPECT_EQ(std::vector<int64_t>({t.x, t.y, t.w, t.h}), std::vector<int64_t>({0, 0, 16, 12}));
    EXPECT_EQ(t.connect, 8u);
    EXPECT_EQ(t.bg, 1u);
    // An 8-bit grey frame gives working format 0 and one byte per channel.
    EXPECT_EQ(t.workFormat, 0u);
    EXPECT_EQ(t.channelBytes, 1u);
    EXPECT_EQ(std::vector<int32_t>({ctrl.regionX0, ctrl.regionY0, ctrl.regionX1, ctrl.regionY1}),
              std::vector<int32_t>({0, 0, 15, 11}));
}

TEST(FilterCtrl, WorkingComponentIsWrittenBackAndDepthRestored) {
    CountingCtrl ctrl;
    RecordingFilter* select = Add(ctrl, "select", nullptr);
    RecordingFilter* flatten = Add(ctrl, "flatten", nullptr);
    select->onStep = [](CImgBuff*, int64_t*, int64_t*, int64_t*, int64_t*, uint32_t*, uint32_t*, uint32_t* wf,
                        uint32_t*) { *wf = 5; };  // saturation
    flatten->onStep = [](CImgBuff* image, int64_t*, int64_t*, int64_t*, int64_t*, uint32_t*, uint32_t*, uint32_t*,
                         uint32_t*) {
        for (int32_t y = 0; y < image->buffer->height; ++y)
            for (int32_t x = 0; x < image->buffer->width; ++x) image->buffer->SetPixelGray16(x, y, 0);
    };
    CImgBuff source, result;
    ASSERT_EQ(source.buffer->Create(3, 2, kImgRgb8), 1);
    source.buffer->SetPixelRgb8(0, 0, 200, 100, 50);
    source.buffer->SetPixelRgb8(1, 0, 0, 0, 255);
    source.buffer->SetPixelRgb8(2, 1, 10, 20, 30);
    ctrl.RequestRun(&result, &source, 0, 0);
    ASSERT_EQ(flatten->steps.size(), 1u);
    // The next filter works on one 16-bit plane, as wide as the frame, rather than on the 8-bit
    // RGB pixels.
    EXPECT_EQ(flatten->steps[0].format, kImgGray16);  // 16-bit S of the 48-bit frame
    EXPECT_EQ(flatten->steps[0].workFormat, 5u);
    EXPECT_EQ(flatten->steps[0].width, 3);
    ASSERT_EQ(result.buffer->format, kImgRgb8);  // back to 8 bits per channel
    // Saturation 0 leaves the grey of the pixel's value (its largest channel).
    const int expected[3][2] = {{200, 0}, {255, 0}, {0, 30}};
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 3; ++x) {
            uint8_t r, g, b;
            result.buffer->GetPixelRgb8(x, y, &r, &g, &b);
            EXPECT_EQ(r, expected[x][y]);
            EXPECT_EQ(g, expected[x][y]);
            EXPECT_EQ(b, expected[x][y]);
        }
    }
}

TEST(FilterCtrl, ChannelDepthFollowsTheRunVariable) {
    const struct {
        bool announce;
        int32_t format;
    } cases[] = {{true, kImgRgb16}, {false, kImgRgb8}};
    for (const auto& c : cases) {
        CountingCtrl ctrl;
        RecordingFilter* up = Add(ctrl, "up", nullptr);
        RecordingFilter* after = Add(ctrl, "after", nullptr);
        const bool announce = c.announce;
        up->onStep = [announce](CImgBuff* image, int64_t*, int64_t*, int64_t*, int64_t*, uint32_t*, uint32_t*,
                                uint32_t*, uint32_t* channelBytes) {
            image->buffer->ConvertFormat(kImgRgb16);
            if (announce) *channelBytes = 2;
        };
        CImgBuff source, result;
        ASSERT_EQ(source.buffer->Create(2, 2, kImgRgb8), 1);
        source.buffer->SetPixelRgb8(1, 1, 1, 2, 3);
        ctrl.RequestRun(&result, &source, 0, 0);
        // at() throws if "after" never ran, which fails the test instead of reading past the end.
        EXPECT_EQ(after->steps.at(0).channelBytes, c.announce ? 2u : 1u);
        EXPECT_EQ(result.buffer->format, c.format);
        uint16_t r, g, b;
        result.buffer->GetPixelRgb16(1, 1, &r, &g, &b);
        // Either way the pixel 1, 2, 3 reads as 257, 514, 771: each 8-bit value times 257 in 16
        // bits.
        EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({257, 514, 771}));
    }
}

TEST(FilterCtrl, GreyFrameThroughLightnessLeavesAsRgb) {
    CountingCtrl ctrl;
    RecordingFilter* select = Add(ctrl, "select", nullptr);
    RecordingFilter* seen = Add(ctrl, "seen", nullptr);
    select->onStep = [](CImgBuff*, int64_t*, int64_t*, int64_t*, int64_t*, uint32_t*, uint32_t*, uint32_t* wf,
                        uint32_t*) { *wf = 17; };
    CImgBuff source, result;
    MakeGray(source, 2, 2, 128);
    ctrl.RequestRun(&result, &source, 0, 0);
    EXPECT_EQ(seen->steps.at(0).format, kImgGray32);
    EXPECT_EQ(result.buffer->format, kImgRgb8);
    uint8_t r, g, b;
    result.buffer->GetPixelRgb8(0, 0, &r, &g, &b);
    EXPECT_NEAR(r, 128, 1);
    EXPECT_NEAR(g, 128, 1);
    EXPECT_NEAR(b, 128, 1);
}

// A filter that empties the frame and asks for a component in one step
// leaves the next filter an empty working image.
TEST(FilterCtrl, ComponentOfAnEmptiedFrameIsEmpty) {
    CountingCtrl ctrl;
    RecordingFilter* select = Add(ctrl, "select", nullptr);
    RecordingFilter* back = Add(ctrl, "back", nullptr);
    RecordingFilter* seen = Add(ctrl, "seen", nullptr);
    // select asks for component 1, back returns to the frame with 0, and seen frees the pixels and
    // asks for component 2 in the same step.
    select->onStep = [](CImgBuff*, int64_t*, int64_t*, int64_t*, int64_t*, uint32_t*, uint32_t*, uint32_t* wf,
                        uint32_t*) { *wf = 1; };
    back->onStep = [](CImgBuff*, int64_t*, int64_t*, int64_t*, int64_t*, uint32_t*, uint32_t*, uint32_t* wf,
                       uint32_t*) { *wf = 0; };  // back on the frame for the next filter
    seen->onStep = [](CImgBuff* image, int64_t*, int64_t*, int64_t*, int64_t*, uint32_t*, uint32_t*, uint32_t* wf,
                      uint32_t*) {
        image->FreePixels();
        *wf = 2;
    };
    RecordingFilter* last = Add(ctrl, "last", nullptr);
    CImgBuff source, result;
    MakeGray(source, 2, 2, 5);
    ctrl.RequestRun(&result, &source, 0, 0);
    // The component of an 8-bit grey frame is itself 8-bit grey.
    EXPECT_EQ(back->steps.at(0).format, kImgGray8);  // the component of the grey frame
    EXPECT_EQ(last->steps.at(0).format, kImgFormatNone);
    EXPECT_EQ(last->steps.at(0).workFormat, 2u);
    EXPECT_EQ(result.buffer->format, kImgFormatNone);
}

TEST(FilterCtrl, InvalidImageRunsNothing) {
    CallLog log;
    CountingCtrl ctrl;
    Add(ctrl, "a", &log);
    log.Take();
    // A value no run would store, so the test can tell that no region is recorded for an empty
    // source.
    ctrl.regionX1 = 42;
    CImgBuff empty, result;
    // The result is filled first, so the test can tell it was replaced by the empty copy.
    MakeGray(result, 2, 2, 1);
    ctrl.RequestRun(&result, &empty, 0, 0);
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(ctrl.regionX1, 42);
    EXPECT_EQ(result.buffer->format, kImgFormatNone);  // an unchanged copy of the source
}

TEST(FilterCtrl, EveryRunEmptiesTheSpectrumStack) {
    // Static so the capture-free lambda can reach it; atomic because the hook may be called from
    // the worker thread.
    static std::atomic<int> clears{0};
    clears = 0;
    SetSpectrumStackClear([] { ++clears; });
    {
        CountingCtrl ctrl;
        CImgBuff source, result;
        MakeGray(source, 1, 1, 0);
        ctrl.RequestRun(&result, &source, 0, 0);
        ctrl.RequestRun(&result, &source, 0, 0);
    }
    // Clears the hook after the controller is gone, so later tests do not count into clears.
    SetSpectrumStackClear(nullptr);
    // One clear for each of the two runs, although no filter was added.
    EXPECT_EQ(clears, 2);
}

// A filter that blocks its first step until released.
struct Blocker {
    Signal entered, release;
    std::atomic<bool> inStep{false};
    // Only the first step blocks. The flag is held in a shared_ptr so that every copy of the
    // lambda shares it without the lambda being mutable.
    void Attach(RecordingFilter* f) {
        f->onStep = [this, first = std::make_shared<bool>(true)](CImgBuff*, int64_t*, int64_t*, int64_t*, int64_t*,
                                                                 uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
            if (!*first) return;
            *first = false;
            // inStep lets the tests check that an edit returned only after the step had ended.
            inStep = true;
            entered.Raise();
            EXPECT_TRUE(release.Wait("the test to release the first step"));
            // Keeps the step open a little after the release, so an edit that did not wait would
            // still see inStep set.
            std::this_thread::sleep_for(20ms);
            inStep = false;
        };
    }
};

// Requests made during a run coalesce into one run of the latest, and
// each run delivers into the target that was current when it started.
TEST(FilterCtrl, RequestsCoalesceAndKeepTheirTargets) {
    Watchdog watchdog;
    CountingCtrl ctrl;
    RecordingFilter* f = Add(ctrl, "f", nullptr);
    Blocker blocker;
    blocker.Attach(f);
    CImgBuff src1, src2, src3, resA, resB;
    MakeGray(src1, 2, 2, 1);
    MakeGray(src2, 2, 2, 2);
    MakeGray(src3, 2, 2, 3);
    // The last argument 1 makes the request return at once. Waiting for the step to be entered
    // makes the next two requests arrive during the run.
    ctrl.RequestRun(&resA, &src1, 1, 1);
    ASSERT_TRUE(blocker.entered.Wait("the filter's first step"));
    // Both requests arrive while frame 1 runs. Only the later one, frame 3 into resB, runs after
    // it, so src2's frame never runs.
    ctrl.RequestRun(&resB, &src2, 2, 1);
    ctrl.RequestRun(&resB, &src3, 3, 1);
    blocker.release.Raise();
    ASSERT_TRUE(ctrl.WaitDone(2));
    // Waits a little longer to show that no third run follows the coalesced one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ctrl.Done(), 2);
    ASSERT_EQ(f->steps.size(), 2u);
    EXPECT_EQ(f->steps[0].frame, 1u);
    EXPECT_EQ(f->steps[1].frame, 3u);
    // Holds the controller's lock while reading the results, as the UI thread does in
    // EditWhileHoldingTheLockDuringARun.
    ctrl.lock.Enter();
    EXPECT_EQ(Gray(resA), 1);
    EXPECT_EQ(Gray(resB), 3);
    ctrl.lock.Leave();
}

TEST(FilterCtrl, SynchronousRequestWaitsForThePendingRun) {
    Watchdog watchdog;
    CountingCtrl ctrl;
    RecordingFilter* f = Add(ctrl, "f", nullptr);
    Blocker blocker;
    blocker.Attach(f);
    CImgBuff src1, src2, res;
    MakeGray(src1, 2, 2, 1);
    MakeGray(src2, 2, 2, 2);
    ctrl.RequestRun(&res, &src1, 1, 1);
    ASSERT_TRUE(blocker.entered.Wait("the filter's first step"));
    // The release has to come from another thread, because the synchronous request below blocks
    // the test thread until both runs are done.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        blocker.release.Raise();
    });
    ctrl.RequestRun(&res, &src2, 2, 0);
    releaser.join();
    // Both runs have ended by the time the synchronous request returns, so no WaitDone is needed.
    EXPECT_EQ(ctrl.Done(), 2);
    ASSERT_EQ(f->steps.size(), 2u);
    EXPECT_EQ(f->steps[1].frame, 2u);
    EXPECT_EQ(Gray(res), 2);
}

// Chain edits and broadcasts wait until the run in progress has ended.
TEST(FilterCtrl, EditsWaitForTheRunInProgress) {
    Watchdog watchdog;
    CallLog log;
    CImgBuff src, res;  // outlive the controller: its worker writes res
    CountingCtrl ctrl;
    RecordingFilter* f = Add(ctrl, "f", &log);
    log.Take();
    Blocker blocker;
    blocker.Attach(f);
    MakeGray(src, 2, 2, 1);
    ctrl.RequestRun(&res, &src, 1, 1);
    ASSERT_TRUE(blocker.entered.Wait("the filter's first step"));
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        blocker.release.Raise();
    });
    // The broadcast blocks until the step held by the blocker has finished, so inStep is already
    // false when it returns.
    ctrl.SetGuideColor(0.0, 1.0, 0.0);
    EXPECT_FALSE(blocker.inStep);
    // The removal also waits for the run, so the log begins with the step and ends with the
    // deletion.
    ASSERT_EQ(ctrl.RemoveFilter(0), 1);
    releaser.join();
    Calls calls = log.Take();
    EXPECT_EQ(calls.front(), "f.Filter");
    EXPECT_EQ(calls.back(), "f.delete");
}

// The user-interface thread may hold the lock (writing the source, reading
// the result) and then edit or broadcast while a run is in progress: the
// edit waits for the run, which records its region only after leaving the
// chain.
TEST(FilterCtrl, EditWhileHoldingTheLockDuringARun) {
    Watchdog watchdog;
    CallLog log;
    CImgBuff src, res;
    CountingCtrl ctrl;
    RecordingFilter* f = Add(ctrl, "f", &log);
    log.Take();
    Blocker blocker;
    blocker.Attach(f);
    MakeGray(src, 3, 2, 1);
    ctrl.RequestRun(&res, &src, 1, 1);
    ASSERT_TRUE(blocker.entered.Wait("the filter's first step"));
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        blocker.release.Raise();
    });
    // The test thread holds the lock during the run. The broadcast must still wait for the run
    // rather than deadlock or interleave with the step.
    ctrl.lock.Enter();
    ctrl.SetGuideColor(0.0, 0.0, 1.0);
    EXPECT_FALSE(blocker.inStep);
    ctrl.lock.Leave();
    releaser.join();
    ASSERT_TRUE(ctrl.WaitDone(1));
    EXPECT_EQ(log.Take(), (Calls{"f.Filter", "f.OnGuideColor(0.000000,0.000000,1.000000)"}));
    CriticalSectionLock hold(ctrl.lock);
    // Recorded after the run left the chain: for the 3 x 2 frame, x1 = 3 - 1 = 2 and y1 = 2 - 1 =
    // 1.
    EXPECT_EQ(ctrl.regionX1, 2);
    EXPECT_EQ(ctrl.regionY1, 1);
}

// A synchronous request made while the caller holds the lock (here twice)
// lets the worker take it for the run and gives every level back.
TEST(FilterCtrl, SynchronousRequestWhileHoldingTheLock) {
    Watchdog watchdog;
    CountingCtrl ctrl;
    RecordingFilter* f = Add(ctrl, "f", nullptr);
    CImgBuff src, res;
    MakeGray(src, 2, 2, 5);
    // The lock is entered twice. The worker can still take it for the run, and LeaveAll later
    // reports both levels as still held.
    ctrl.lock.Enter();
    ctrl.lock.Enter();
    ctrl.RequestRun(&res, &src, 3, 0);
    ASSERT_EQ(f->steps.size(), 1u);
    EXPECT_EQ(f->steps[0].frame, 3u);
    EXPECT_EQ(Gray(res), 5);
    EXPECT_EQ(ctrl.lock.LeaveAll(), 2u);
}

// A request made before the worker has first gone to wait is served. The
// worker is held up on its way there: its private image starts the pool,
// and a start waits while the last stop of the pool waits for a parallel
// run in flight.
TEST(FilterCtrl, RequestBeforeTheWorkerFirstWaitsIsServed) {
    // With one processor there is no pool whose stop could hold the worker up, so the test cannot
    // build its case.
    if (PoolGetProcessorCount() < 2) GTEST_SKIP() << "one processor: no pool to hold the worker up";
    Watchdog watchdog;
    CImgBuff src, res;  // the pool runs from here on
    MakeGray(src, 2, 2, 7);
    ASSERT_GE(g_PoolStartCount.load(), 1u);
    Signal inRun, endRun;
    // Only the piece starting at 0 blocks, which keeps the parallel run in flight until endRun is
    // raised.
    auto job = [&](uint64_t first, uint64_t) {
        if (first != 0) return;
        inRun.Raise();
        EXPECT_TRUE(endRun.Wait("the test to end the parallel run"));
    };
    kvtest::TestThread runner("the parallel run", [&] { PoolParallelRun(2, job); });
    ASSERT_TRUE(inRun.Wait("the parallel run to start"));
    while (g_PoolStartCount.load() > 1) PoolStop();
    // The last stop runs on its own thread because it waits for the blocked parallel run.
    kvtest::TestThread stopper("the pool's last stop", [] { PoolStop(); });
    // Polls every 1 ms until the count reaches 0, meaning the last stop has begun and is waiting.
    ASSERT_TRUE(kvtest::WaitFor("the pool's last stop to begin", [] { return g_PoolStartCount.load() == 0; },
                                kvtest::kWaitLimit, 1ms));
    {
        CountingCtrl ctrl;  // its worker now waits for the pool to stop
        // The request is made while the worker is still held up in the pool's start, before it
        // first waits for work.
        ctrl.RequestRun(&res, &src, 1, 1);
        // Ending the parallel run lets the stop finish and the worker's start go on. The request
        // made earlier must still produce one run.
        endRun.Raise();
        runner.Join();
        stopper.Join();
        EXPECT_TRUE(ctrl.WaitDone(1));
    }
    EXPECT_EQ(Gray(res), 7);
}

// A filter that asks for a synchronous re-run while it is being shown
// (inside an edit) gets the run without deadlock.
TEST(FilterCtrl, SynchronousRequestFromInsideAnEdit) {
    Watchdog watchdog;
    struct ShowRuns : RecordingFilter {
        using RecordingFilter::RecordingFilter;
        CImgBuff* src = nullptr;
        CImgBuff* res = nullptr;
        void ShowUi(int32_t show, CFgScreen* parent) override {
            RecordingFilter::ShowUi(show, parent);
            // owner was set before the UI was shown (see AddFilterInitialisesInOrder). The
            // synchronous run therefore happens inside AddFilter, and the step is already recorded
            // when AddFilter returns.
            if (show) owner->RequestRun(res, src, 4, 0);
        }
    };
    CountingCtrl ctrl;
    CImgBuff src, res;
    MakeGray(src, 2, 2, 6);
    auto* f = new ShowRuns("f", nullptr, true);
    f->src = &src;
    f->res = &res;
    ASSERT_EQ(ctrl.AddFilter(f, nullptr), 1);
    ASSERT_EQ(f->steps.size(), 1u);
    EXPECT_EQ(f->steps[0].frame, 4u);
    EXPECT_EQ(Gray(res), 6);
}

// A synchronous request made on the worker thread (a filter step asking
// for a re-run) cannot wait for itself: it is served as the next run.
TEST(FilterCtrl, SynchronousRequestFromTheWorkerIsQueued) {
    Watchdog watchdog;
    CountingCtrl ctrl;
    RecordingFilter* f = Add(ctrl, "f", nullptr);
    CImgBuff src, res;
    MakeGray(src, 2, 2, 1);
    // asked is captured by value, and the lambda is mutable, so only the first step makes the
    // request; otherwise every run would ask for another.
    f->onStep = [&, asked = false](CImgBuff*, int64_t*, int64_t*, int64_t*, int64_t*, uint32_t*, uint32_t*, uint32_t*,
                                   uint32_t*) mutable {
        if (asked) return;
        asked = true;
        // Made on the worker thread itself, so the request cannot wait for its own run. It
        // returns, and frame 9 runs next.
        ctrl.RequestRun(&res, &src, 9, 0);
    };
    ctrl.RequestRun(&res, &src, 8, 1);
    ASSERT_TRUE(ctrl.WaitDone(2));
    ASSERT_EQ(f->steps.size(), 2u);
    EXPECT_EQ(f->steps[1].frame, 9u);
}

// Destroying the controller while a run is in flight lets the run end,
// joins the worker, and only then deletes the filters.
TEST(FilterCtrl, DestructionDuringARun) {
    Watchdog watchdog;
    CallLog log;
    Blocker blocker;
    CImgBuff src, res;
    MakeGray(src, 4, 4, 1);
    std::thread releaser;
    {
        // Built with new so the test can destroy it at a chosen moment, while the first step is
        // still blocked.
        auto* ctrl = new CountingCtrl;
        RecordingFilter* f = Add(*ctrl, "f", &log);
        log.Take();
        blocker.Attach(f);
        ctrl->RequestRun(&res, &src, 1, 1);
        ASSERT_TRUE(blocker.entered.Wait("the filter's first step"));
        ctrl->RequestRun(&res, &src, 2, 1);  // pending: dropped at shutdown
        releaser = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            blocker.release.Raise();
        });
        // Blocks until the released step ends and the worker is joined. The pending frame 2 never
        // runs, so the log shows one step followed by the deletion.
        delete ctrl;
    }
    releaser.join();
    EXPECT_EQ(log.Take(), (Calls{"f.Filter", "f.delete"}));
}

TEST(FilterCtrl, StoppedWorkerServesNoRequests) {
    Watchdog watchdog;
    CallLog log;
    CFilterCtrl ctrl;
    Add(ctrl, "f", &log);
    log.Take();
    // Once the worker is stopped threadRunning is 0. A synchronous request then returns without
    // running any filter instead of waiting for ever.
    ctrl.StopWorker();
    EXPECT_EQ(ctrl.threadRunning, 0u);
    CImgBuff src, res;
    MakeGray(src, 2, 2, 1);
    ctrl.RequestRun(&res, &src, 1, 0);  // returns instead of waiting
    EXPECT_TRUE(log.Take().empty());
}

TEST(FilterCtrl, OverlayConverters) {
    OverlaySetScreenTarget(nullptr);
    // With neither a screen nor a texture target set, both converters give 0.
    OverlaySetTextureTarget(0, 0);
    EXPECT_EQ(OverlayPixelToGlX(10), 0.0);
    EXPECT_EQ(OverlayPixelToGlY(10), 0.0);

    OverlaySetTextureTarget(256, 128);
    // For a texture 256 wide, pixel x maps to 2x/256 - 1 + 1/256, so 0 maps to -1 + 1/256. In the
    // 128 rows, row 64 maps to 0 + 1/128 the same way.
    EXPECT_DOUBLE_EQ(OverlayPixelToGlX(0), -1.0 + 1.0 / 256);
    EXPECT_DOUBLE_EQ(OverlayPixelToGlY(64), 0.0 + 1.0 / 128);
    double x = 128.9, y = -0.5;
    OverlayPixelToGl(&x, &y);  // whole pixels 128 and 0
    EXPECT_DOUBLE_EQ(x, 1.0 / 256);
    EXPECT_DOUBLE_EQ(y, -1.0 + 1.0 / 128);
    // Null pointers are accepted and nothing is written.
    OverlayPixelToGl(nullptr, nullptr);

    CFgScreen screen;
    screen.width = 200;
    screen.height = 100;
    OverlaySetScreenTarget(&screen);
    // With both targets set, the 256-wide texture is used rather than the 200-wide screen.
    EXPECT_DOUBLE_EQ(OverlayPixelToGlX(50), (50.0 - 128) / 128 + 1.0 / 256);  // a capture takes precedence
    OverlaySetTextureTarget(0, 0);
    // Pixel 100 on the 200-wide screen maps to 2 * 100 / 200 - 1 + 1/200 = 1/200.
    EXPECT_DOUBLE_EQ(OverlayPixelToGlX(100), 1.0 / 200);
    EXPECT_DOUBLE_EQ(OverlayPixelToGlY(0), 1.0 - 0.5 / 100);  // rows run downwards
    // Row 100 of 100 maps to 1 - 2 - 0.005 = -1.005, below the bottom edge.
    EXPECT_DOUBLE_EQ(OverlayPixelToGlY(100), -1.0 - 0.5 / 100);
    OverlaySetScreenTarget(nullptr);
}

TEST(FilterCtrl, DrawOverlaysAsksEnabledFiltersOnly) {
    struct Overlay : CImgFilter {
        std::vector<int32_t>* seen = nullptr;
        int32_t tag = 0;
        void OnOverlayView(OverlayToGlFn toX, OverlayToGlFn toY, CFgScreen*, CFgFont*, int32_t dx0, int32_t, int32_t,
                           int32_t, int32_t, int32_t, int32_t, int32_t, int32_t zoom) override {
            // Each filter receives the overlay converter functions themselves.
            EXPECT_EQ(toX, &OverlayPixelToGlX);
            EXPECT_EQ(toY, &OverlayPixelToGlY);
            seen->push_back(tag * 100 + dx0 + zoom);
        }
    };
    std::vector<int32_t> seen;
    CFilterCtrl ctrl;
    for (int32_t tag = 1; tag <= 3; ++tag) {
        auto* f = new Overlay;
        f->seen = &seen;
        f->tag = tag;
        ctrl.AddFilter(f, nullptr);
    }
    // The middle filter, tag 2, is disabled, so it must not be asked to draw.
    ctrl.chains[0].filters[1]->enabled = 0;
    CFgScreen screen;
    ctrl.DrawOverlays(&screen, nullptr, 0, 0, 9, 9, 0, 0, 9, 9, 1);  // no OpenGL context yet
    EXPECT_TRUE(seen.empty());
    screen.context = &seen;                                          // stands for a context; never used
    // A display rectangle whose left edge, 5, is past its right edge, 4, asks no filter. The same
    // holds for an image rectangle whose top is below its bottom.
    ctrl.DrawOverlays(&screen, nullptr, 5, 0, 4, 9, 0, 0, 9, 9, 1);  // reversed display rectangle
    ctrl.DrawOverlays(&screen, nullptr, 0, 0, 9, 9, 0, 9, 9, 0, 1);  // reversed image rectangle
    EXPECT_TRUE(seen.empty());
    ctrl.DrawOverlays(&screen, nullptr, 5, 0, 9, 9, 0, 0, 9, 9, 2);
    // Each entry is tag * 100 + dx0 + zoom: 1 * 100 + 5 + 2 = 107 and 3 * 100 + 5 + 2 = 307.
    // Disabled tag 2 is missing.
    EXPECT_EQ(seen, (std::vector<int32_t>{107, 307}));
    // Cleared before the screen goes out of scope, since the pointer refers to a local vector.
    screen.context = nullptr;
}

}  // namespace
