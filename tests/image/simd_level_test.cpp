// The vector level: its names, the cap, and that every vector dispatch of
// the program asks it (none reads the processor's features itself, which
// would slip past KV_SIMD and the tests' caps).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/simd_level.h"
#include "support/simd_levels.h"
#include "support/testsupport.h"

namespace {

TEST(SimdLevel, NamesAndCaps) {
    for (int32_t level = kImgSimdScalar; level <= kImgSimdAvx512; ++level)
        EXPECT_EQ(ImgSimdParse(ImgSimdName(level)), level);
    EXPECT_EQ(ImgSimdParse("avx"), -1);
    EXPECT_EQ(ImgSimdParse(nullptr), -1);
    const int32_t top = kvtest::SimdTop();
    EXPECT_LE(top, ImgSimdProcessor());
    for (int32_t level : kvtest::SimdLevels()) {
        kvtest::SimdCap cap(level);
        EXPECT_EQ(ImgSimdLevel(), level);
        if (level < kImgSimdAvx512) {
            EXPECT_FALSE(ImgSimdAvx512Vbmi());
            EXPECT_FALSE(ImgSimdAvx512Vnni());
        }
    }
    EXPECT_EQ(ImgSimdLevel(), top);
    // A cap above the processor's gives the processor's.
    kvtest::SimdCap above(kImgSimdAvx512);
    EXPECT_EQ(ImgSimdLevel(), ImgSimdProcessor());
}

TEST(SimdLevel, EnvironmentCapsTheProgram) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* name : {"scalar", "sse4", "avx2"}) {
        std::string out;
        const std::string command = std::string("KV_SIMD=") + name + " '" + self +
                                    "' --gtest_filter=SimdLevel.ReportLevel 2>&1";
        ASSERT_EQ(kvtest::RunCommand(command, &out), 0) << out;
        const int32_t expect = std::min(ImgSimdParse(name), ImgSimdProcessor());
        EXPECT_NE(out.find(std::string("level in force: ") + ImgSimdName(expect)), std::string::npos) << out;
    }
    std::string out;
    ASSERT_EQ(kvtest::RunCommand("KV_SIMD=sse9 '" + self + "' --gtest_filter=SimdLevel.ReportLevel 2>&1", &out), 0);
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

}  // namespace
