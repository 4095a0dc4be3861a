// The vector level: its names, the cap, and that every vector dispatch of
// the program asks it (none reads the processor's features itself, which
// would slip past KV_SIMD and the tests' caps).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/simd_level.h"
#include "support/simd_levels.h"
#include "support/testsupport.h"

namespace {

TEST(SimdLevel, NamesAndCaps) {
    for (int32_t level = kImgSimdScalar; level < kImgSimdLevels; ++level)
        EXPECT_EQ(ImgSimdParse(ImgSimdName(level)), level);
    EXPECT_EQ(ImgSimdParse("avx"), -1);
    EXPECT_EQ(ImgSimdParse(nullptr), -1);
    const int32_t top = kvtest::SimdTop();
    EXPECT_LE(top, ImgSimdProcessor());
    for (int32_t level : kvtest::SimdLevels()) {
        kvtest::SimdCap cap(level);
        EXPECT_EQ(ImgSimdLevel(), level);
        // The extensions only at their own level: capped at AVX-512, the
        // kernels with roads for them run their plain AVX-512 code.
        if (level < kImgSimdAvx512Ext) {
            EXPECT_FALSE(ImgSimdAvx512Vbmi());
            EXPECT_FALSE(ImgSimdAvx512Vnni());
        }
    }
    EXPECT_EQ(ImgSimdLevel(), top);
    // A cap above the processor's gives the processor's.
    kvtest::SimdCap above(kImgSimdAvx512Ext);
    EXPECT_EQ(ImgSimdLevel(), ImgSimdProcessor());
}

// The processor's extensions make a level of their own, so that a processor
// with them runs, under a cap, the AVX-512 code of one without them.
TEST(SimdLevel, ExtensionsAreALevelOfTheirOwn) {
    const std::string flags = [] {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("flags", 0) == 0) return line + " ";
        return std::string();
    }();
    const auto has = [&](const char* flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
    const bool avx512 = has("avx512f") && has("avx512bw") && has("avx512cd") && has("avx512dq") && has("avx512vl");
    const bool ext = avx512 && (has("avx512vbmi") || has("avx512_vnni") || has("avx512vnni"));
    if (has("avx2") && has("fma") && has("bmi2"))
        EXPECT_EQ(ImgSimdProcessor(), ext ? kImgSimdAvx512Ext : avx512 ? kImgSimdAvx512 : kImgSimdAvx2);
    if (ImgSimdProcessor() == kImgSimdAvx512Ext && kvtest::SimdTop() == kImgSimdAvx512Ext) {
        const std::vector<int32_t> levels = kvtest::SimdLevels();
        EXPECT_EQ(levels[0], kImgSimdAvx512Ext);
        EXPECT_EQ(levels[1], kImgSimdAvx512);
        kvtest::SimdCap cap(kImgSimdAvx512Ext);
        EXPECT_EQ(ImgSimdAvx512Vbmi(), has("avx512vbmi"));
        EXPECT_EQ(ImgSimdAvx512Vnni(), has("avx512_vnni") || has("avx512vnni"));
    }
}

// The count of vector code run: off, nothing is counted; a counter open
// counts each note by level, done or declined, from any thread.
TEST(SimdLevel, RunsAreCountedWhileACounterIsOpen) {
    const ImgSimdRuns before = ImgSimdRunsSoFar();
    ImgSimdNote(kImgSimdAvx2, true);
    EXPECT_EQ(ImgSimdRunsSoFar().done[kImgSimdAvx2], before.done[kImgSimdAvx2]) << "counted while off";
    kvtest::SimdRuns runs;
    std::thread other([] {
        ImgSimdNote(kImgSimdAvx2, true);
        ImgSimdNote(kImgSimdAvx2, false);
        ImgSimdNote(kImgSimdScalar, true);
    });
    other.join();
    ImgSimdNote(kImgSimdSse4, true);
    EXPECT_EQ(runs.Done(kImgSimdAvx2), 1u);
    EXPECT_EQ(runs.Declined(kImgSimdAvx2), 1u);
    EXPECT_EQ(runs.Done(kImgSimdSse4), 1u);
    EXPECT_EQ(runs.Done(kImgSimdScalar), 0u) << "the scalar level runs no vector code";
    EXPECT_FALSE(runs.Ran(kImgSimdSse4)) << "code of another level ran too";
    EXPECT_FALSE(runs.Ran(kImgSimdAvx512));
    EXPECT_FALSE(runs.Ran(kImgSimdScalar));
}

TEST(SimdLevel, EnvironmentCapsTheProgram) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* name : {"scalar", "sse4", "avx2", "avx512"}) {
        std::string out;
        const std::string command = std::string("KV_SIMD=") + name + " " + kvtest::ShellQuote(self) + " --gtest_filter=SimdLevel.ReportLevel 2>&1";
        ASSERT_EQ(kvtest::RunCommand(command, &out), 0) << out;
        const int32_t expect = std::min(ImgSimdParse(name), ImgSimdProcessor());
        EXPECT_NE(out.find(std::string("level in force: ") + ImgSimdName(expect)), std::string::npos) << out;
    }
    std::string out;
    ASSERT_EQ(kvtest::RunCommand("KV_SIMD=sse9 " + kvtest::ShellQuote(self) + " --gtest_filter=SimdLevel.ReportLevel 2>&1", &out), 0);
    EXPECT_NE(out.find("KV_SIMD=sse9 is none of"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("level in force: ") + ImgSimdName(ImgSimdProcessor())), std::string::npos) << out;
}

// Run by the test above in a program of its own.
TEST(SimdLevel, ReportLevel) { std::printf("level in force: %s\n", ImgSimdName(ImgSimdLevel())); }

// Every source file that picks code by the processor's features does so
// through the level; only the level's own file reads the features, and no
// loop is cloned for the loader to choose (KV_LEVELLED_ROW instead).
TEST(SimdLevel, EveryDispatchAsksTheLevel) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "src";
    std::vector<std::string> readers, cloned;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".c") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        const bool reads = s.find("__builtin_cpu_supports") != std::string::npos ||
                           s.find("__builtin_cpu_is") != std::string::npos || s.find("<cpuid.h>") != std::string::npos;
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        if (reads) readers.push_back(name);
        if (s.find("target_clones") != std::string::npos || s.find("ifunc") != std::string::npos)
            cloned.push_back(name);
    }
    EXPECT_EQ(readers, std::vector<std::string>{"image/simd_level.cpp"});
    std::sort(cloned.begin(), cloned.end());
    EXPECT_EQ(cloned, std::vector<std::string>{}) << "loops cloned past the level";
}

// Tests cap the level only through kvtest::SimdCap, which puts the cap back
// however its scope ends: a cap set by hand and left in force by a failed
// assertion would leave the rest of the program testing one level only.
TEST(SimdLevel, TestsCapOnlyThroughSimdCap) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "tests";
    const std::string call = std::string("ImgSimd") + "SetCap";  // not this file's own text
    std::vector<std::string> raw;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".cc") continue;
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        if (name == "support/simd_levels.h") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(call) != std::string::npos) raw.push_back(name);
    }
    std::sort(raw.begin(), raw.end());
    EXPECT_EQ(raw, std::vector<std::string>{}) << "caps set by hand";
}

}  // namespace
