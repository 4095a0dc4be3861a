// The vector level: its names, the cap, and that every vector dispatch of
// the program asks it (none reads the processor's features itself, which
// would slip past KV_SIMD and the tests' caps).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

// The kernel's "flags" line of /proc/cpuinfo with a space after it, so
// that " name " finds a whole flag; empty where there is none.
std::string CpuInfoFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("flags", 0) == 0) return line + " ";
    return std::string();
}

// The processor's extensions make a level of their own, so that a processor
// with them runs, under a cap, the AVX-512 code of one without them.
TEST(SimdLevel, ExtensionsAreALevelOfTheirOwn) {
    const std::string flags = CpuInfoFlags();
    const auto has = [&](const char* flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
    const bool avx512 = has("avx512f") && has("avx512bw") && has("avx512cd") && has("avx512dq") && has("avx512vl");
    const bool ext = avx512 && (has("avx512vbmi") || has("avx512_vnni") || has("avx512vnni"));
    if (has("avx2") && has("fma") && has("bmi2")) {
        EXPECT_EQ(ImgSimdProcessor(), ext ? kImgSimdAvx512Ext : avx512 ? kImgSimdAvx512 : kImgSimdAvx2);
    }
    if (ImgSimdProcessor() == kImgSimdAvx512Ext && kvtest::SimdTop() == kImgSimdAvx512Ext) {
        const std::vector<int32_t> levels = kvtest::SimdLevels();
        EXPECT_EQ(levels[0], kImgSimdAvx512Ext);
        EXPECT_EQ(levels[1], kImgSimdAvx512);
        kvtest::SimdCap cap(kImgSimdAvx512Ext);
        EXPECT_EQ(ImgSimdAvx512Vbmi(), has("avx512vbmi"));
        EXPECT_EQ(ImgSimdAvx512Vnni(), has("avx512_vnni") || has("avx512vnni"));
    }
}

// The features a target string names.
std::vector<std::string> FeaturesOf(const char* target) {
    std::vector<std::string> names;
    std::stringstream list(target);
    std::string name;
    while (std::getline(list, name, ',')) names.push_back(name);
    return names;
}

// The targets the vector code is compiled for: each level's, and the
// AVX-512 extensions'.
struct Target {
    const char* name;
    const char* features;
    int32_t level;  // the level a processor with all of them has at least
};
const Target kTargets[] = {
    {"sse4", KV_SIMD_TARGET_SSE4, kImgSimdSse4},
    {"avx2", KV_SIMD_TARGET_AVX2, kImgSimdAvx2},
    {"avx512", KV_SIMD_TARGET_AVX512, kImgSimdAvx512},
    {"avx512 vbmi", KV_SIMD_TARGET_AVX512_VBMI, kImgSimdAvx512Ext},
    {"avx512 vnni", KV_SIMD_TARGET_AVX512_VNNI, kImgSimdAvx512Ext},
};

// Each level's target is the level below's and more, the extensions AVX-512's.
TEST(SimdLevel, TargetsBuildOnEachOther) {
    for (int32_t level = kImgSimdSse4; level < kImgSimdLevels; ++level) ASSERT_NE(ImgSimdTarget(level), nullptr) << level;
    EXPECT_EQ(ImgSimdTarget(kImgSimdScalar), nullptr);
    EXPECT_STREQ(ImgSimdTarget(kImgSimdAvx512Ext), KV_SIMD_TARGET_AVX512);
    for (int32_t level = kImgSimdAvx2; level <= kImgSimdAvx512; ++level) {
        const std::string below = ImgSimdTarget(level - 1), here = ImgSimdTarget(level);
        EXPECT_EQ(here.rfind(below + ",", 0), 0u) << here;
    }
}

// The detection reads every feature a target names, from the processor's
// own report: each is known to it, agrees with the compiler's run-time
// check (which also asks the system which registers it saves) and with the
// kernel's flags in /proc/cpuinfo where the kernel lists them (a kernel in
// a virtual machine may list fewer), and taken away takes the level below
// the target's.
TEST(SimdLevel, DetectionChecksEveryFeatureOfEveryTarget) {
#define KV_COMPILER_SAYS(name) {name, __builtin_cpu_supports(name) != 0}
    const std::map<std::string, bool> compiler = {
        KV_COMPILER_SAYS("sse2"),     KV_COMPILER_SAYS("ssse3"),    KV_COMPILER_SAYS("sse4.1"),     KV_COMPILER_SAYS("sse4.2"),
        KV_COMPILER_SAYS("popcnt"),   KV_COMPILER_SAYS("avx"),      KV_COMPILER_SAYS("avx2"),       KV_COMPILER_SAYS("fma"),
        KV_COMPILER_SAYS("bmi"),      KV_COMPILER_SAYS("bmi2"),     KV_COMPILER_SAYS("f16c"),       KV_COMPILER_SAYS("lzcnt"),
        KV_COMPILER_SAYS("avx512f"),  KV_COMPILER_SAYS("avx512bw"), KV_COMPILER_SAYS("avx512cd"),   KV_COMPILER_SAYS("avx512dq"),
        KV_COMPILER_SAYS("avx512vl"), KV_COMPILER_SAYS("avx512vbmi"), KV_COMPILER_SAYS("avx512vnni"),
    };
#undef KV_COMPILER_SAYS
    // The kernel's names of the flags, where they differ from the compiler's.
    const std::map<std::string, std::vector<std::string>> flagNames = {
        {"sse4.1", {"sse4_1"}}, {"sse4.2", {"sse4_2"}}, {"bmi", {"bmi1"}}, {"lzcnt", {"abm", "lzcnt"}}, {"avx512vnni", {"avx512_vnni"}}};
    const std::string flags = CpuInfoFlags();
    const auto flagged = [&](const std::string& feature) {
        const auto it = flagNames.find(feature);
        for (const std::string& flag : it == flagNames.end() ? std::vector<std::string>{feature} : it->second)
            if (flags.find(" " + flag + " ") != std::string::npos) return true;
        return false;
    };
    const int32_t processor = ImgSimdProcessor();
    for (const Target& t : kTargets) {
        bool all = true;
        for (const std::string& f : FeaturesOf(t.features)) {
            const int32_t has = ImgSimdHasFeature(f.c_str());
            EXPECT_NE(has, -1) << t.name << ": the detection does not know " << f;
            ASSERT_EQ(compiler.count(f), 1u) << t.name << ": a feature the test does not know: " << f;
            EXPECT_EQ(has == 1, compiler.at(f)) << t.name << ": " << f;
            if (flagged(f)) { EXPECT_EQ(has, 1) << t.name << ": " << f << " listed in /proc/cpuinfo"; }
            all = all && has == 1;
            // Without the feature the processor is below this target's level
            // (the extensions: below it unless the other extension holds).
            if (processor >= t.level && t.level < kImgSimdAvx512Ext) {
                EXPECT_LT(ImgSimdProcessorWithout(f.c_str()), t.level) << t.name << " without " << f;
            }
        }
        if (all) { EXPECT_GE(processor, t.level) << t.name; }
        if (t.level <= kImgSimdAvx512 && !all) { EXPECT_LT(processor, t.level) << t.name; }
    }
    // The extension level stands on either extension, so it is lost only
    // with both, or with a feature of AVX-512.
    if (processor == kImgSimdAvx512Ext) {
        const bool vbmi = ImgSimdHasFeature("avx512vbmi") == 1, vnni = ImgSimdHasFeature("avx512vnni") == 1;
        EXPECT_EQ(ImgSimdProcessorWithout("avx512vbmi"), vnni ? kImgSimdAvx512Ext : kImgSimdAvx512);
        EXPECT_EQ(ImgSimdProcessorWithout("avx512vnni"), vbmi ? kImgSimdAvx512Ext : kImgSimdAvx512);
    }
    EXPECT_EQ(ImgSimdHasFeature("sse9"), -1);
    EXPECT_EQ(ImgSimdHasFeature(nullptr), -1);
    EXPECT_EQ(ImgSimdProcessorWithout("sse9"), processor);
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
// through the level: one file reads the features (the platform's CPUID
// reader), only the level's own file asks it for code's sake, and no loop
// is cloned for the loader to choose (KV_LEVELLED_ROW instead). The library
// finder asks it too, for the loader's glibc-hwcaps folders: it follows the
// loader's choice, which KV_SIMD does not cap.
TEST(SimdLevel, EveryDispatchAsksTheLevel) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "src";
    std::vector<std::string> readers, askers, cloned;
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
        if (s.find("PlatCpuHasFeature") != std::string::npos && name.rfind("platform/cpu_features.", 0) != 0) askers.push_back(name);
        if (s.find("target_clones") != std::string::npos || s.find("ifunc") != std::string::npos)
            cloned.push_back(name);
    }
    std::sort(readers.begin(), readers.end());
    EXPECT_EQ(readers, (std::vector<std::string>{"platform/cpu_features.cpp"}));
    std::sort(askers.begin(), askers.end());
    EXPECT_EQ(askers, (std::vector<std::string>{"image/simd_level.cpp", "platform/dynlib_find.cpp"}));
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
