// No code of the program is compiled for an instruction set of its own
// outside the vector headers: a function with a target attribute (or a
// target pragma) runs whatever the level in force says, past KV_SIMD and the
// tests' caps. Vector code is written with the members of simd_vec.h and run
// through ImgSimdRun, or compiled per level by KV_LEVELLED_ROW, or picked by
// ImgLanesPick; those headers alone name targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/source_text.h"

namespace {

// The headers that hold the vector idioms and name targets for them.
const std::vector<std::string> kVectorHeaders = {
    "image/kernels/simd_vec.h",       // the Vec* widths and ImgSimdRun's entries
    "image/simd_level.h",             // KV_LEVELLED_ROW's copies
    "image/kernels/resample_simd.h",  // ImgLanesPick's lanes
};

// Files still to be rewritten in one of those idioms: each names targets
// for raw intrinsics behind its own level checks. The list is exact (a file
// rewritten and still listed fails too), so it only shrinks.
const std::vector<std::string> kNotYetRewritten = {
};

using kvtest::WithoutComments;

// Whether the source text names an instruction-set target: a target
// attribute (GNU or standard spelling, alone or in a list, with a literal or
// a macro), a target pragma, or the vector headers' own target macros.
bool NamesTarget(const std::string& source) {
    static const std::regex attribute(R"((__attribute__\s*\(\([^;{}]*|gnu::)\b_*target_*\s*\()");
    static const std::regex literal(R"(\b_*target_*\s*\(\s*")");
    static const std::regex pragma(R"(#\s*pragma\s+GCC\s+(target|push_options))");
    static const std::regex macros(R"(\bKV_SIMD_(MEMBER|TARGET_\w+)\b)");
    const std::string s = WithoutComments(source);
    return std::regex_search(s, attribute) || std::regex_search(s, literal) || std::regex_search(s, pragma) ||
           std::regex_search(s, macros);
}

TEST(TargetAttribute, RecognisesEverySpelling) {
    struct Case {
        const char* text;
        bool names;
    };
    const Case cases[] = {
        {R"(__attribute__((target("avx2"))) void F();)", true},
        {R"(__attribute__((always_inline, target("avx512f,avx512bw"))) inline void F();)", true},
        {R"(__attribute__((__target__("ssse3"))) void F();)", true},
        {R"([[gnu::target("avx2")]] void F();)", true},
        {"#define KV_AVX2 __attribute__((target(\"avx2\"), always_inline)) inline", true},
        {"#define KV_AT(t) __attribute__((target(t)))", true},
        {"#pragma GCC target(\"avx2\")", true},
        {"#pragma GCC push_options", true},
        {"KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX2) I Load(const void* p);", true},
        // Not targets: a variable of that name, words in comments and text.
        {"MallocText target(path ? WideToUtf8(path) : nullptr);", false},
        {"// __attribute__((target(\"avx2\"))) was here", false},
        {"/* target(\"avx2\") */ int x;", false},
        {"const char* s = \"aim at the target (left)\";", false},
        {"add_custom_target(kv_tests)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(NamesTarget(c.text), c.names) << c.text;
}

TEST(TargetAttribute, OnlyTheVectorHeadersNameTargets) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "src";
    std::vector<std::string> naming;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".hpp" && ext != ".cc") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (NamesTarget(text.str())) naming.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::vector<std::string> expected = kVectorHeaders;
    expected.insert(expected.end(), kNotYetRewritten.begin(), kNotYetRewritten.end());
    std::sort(naming.begin(), naming.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(naming, expected) << "code compiled for a target of its own, past the vector level";
}

}  // namespace
