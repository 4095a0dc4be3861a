// Which tests run vector code: when KV_SIMD_SUITES_DIR names a folder, each
// test of the program that ran vector code (done or declined, on any
// thread) at one level leaves a file there that holds its gtest filter
// ("Suite.Name"; "Suite.*" for what a suite's set-up ran). The reruns of
// the image and kernel programs under a capped level (KV_SIMD=avx2, scalar)
// run only those: a test that ran no vector code would run the same code
// again, and one that ran the code of several levels compares the levels
// itself (it capped the level in turn) and has run what a cap would run.
// SimdLevel, the suite of the levels and their counters themselves, is
// recorded whole without being watched: its cases need the counters
// closed, and it checks what a cap does at the program's start.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "image/simd_level.h"

namespace kvtest {

class SimdSuiteRecorder : public ::testing::EmptyTestEventListener {
public:
    static constexpr const char* kProcessorLevelFile = "processor-level";

    explicit SimdSuiteRecorder(std::string folder) : folder_(std::move(folder)) {}

    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        watched_ = std::string(suite.name()) != "SimdLevel";
        if (!watched_) return Record(std::string(suite.name()) + ".*");
        ImgSimdCountRuns(true);
        mark_ = ImgSimdRunsSoFar();
        outside_ = {};
    }
    void OnTestStart(const ::testing::TestInfo&) override {
        if (watched_) Take(&outside_);
    }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (!watched_) return;
        ImgSimdRuns ran{};
        Take(&ran);
        if (OneLevel(ran)) Record(std::string(test.test_suite_name()) + "." + test.name());
    }
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
        if (!watched_) return;
        Take(&outside_);
        ImgSimdCountRuns(false);
        if (OneLevel(outside_)) Record(std::string(suite.name()) + ".*");
    }

    // Appends the recorder to the program's listeners when the variable
    // is set; called once from a static initialiser of the program.
    static bool Install() {
        const char* folder = std::getenv("KV_SIMD_SUITES_DIR");
        if (!folder || !folder[0]) return false;
        // The processor's best level, for the reruns: a cap at that very
        // level would run again what the suites ran. The name holds no '.',
        // so no test's filter file takes it.
        std::ofstream(std::string(folder) + "/" + kProcessorLevelFile) << ImgSimdName(ImgSimdProcessor());
        ::testing::UnitTest::GetInstance()->listeners().Append(new SimdSuiteRecorder(folder));
        return true;
    }

private:
    // Adds the runs since the last mark to `runs`, and marks now.
    void Take(ImgSimdRuns* runs) {
        const ImgSimdRuns now = ImgSimdRunsSoFar();
        for (int32_t level = 0; level < kImgSimdLevels; ++level) {
            runs->done[level] += now.done[level] - mark_.done[level];
            runs->declined[level] += now.declined[level] - mark_.declined[level];
        }
        mark_ = now;
    }
    // Vector code of exactly one level ran.
    static bool OneLevel(const ImgSimdRuns& runs) {
        int levels = 0;
        for (int32_t level = kImgSimdSse4; level < kImgSimdLevels; ++level)
            levels += runs.done[level] + runs.declined[level] != 0;
        return levels == 1;
    }
    void Record(const std::string& filter) {
        std::string file = filter;  // a parameterised test's name holds '/'
        for (char& c : file)
            if (c == '/') c = '@';
        std::ofstream(folder_ + "/" + file) << filter;
    }

    std::string folder_;
    bool watched_ = false;
    ImgSimdRuns mark_{};
    ImgSimdRuns outside_{};
};

}  // namespace kvtest
