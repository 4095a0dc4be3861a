// No code of the program is compiled for an instruction set of its own
// outside the vector headers: a function with a target attribute (or a
// target pragma) runs whatever the level in force says, past KV_SIMD and the
// tests' caps. Vector code is written with the members of simd_vec.h and run
// through ImgSimdRun; those headers alone name targets, and they alone hold
// intrinsics: the members are the one place each instruction is named.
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
    "image/kernels/simd_vec.h",  // the Vec* widths and ImgSimdRun's entries
    "image/simd_level.h",        // the one spelling of each level's target
    "image/simd_level.cpp",      // the detection, which checks every feature a target names
};

// Files still to be rewritten in one of those idioms: each names targets
// for raw intrinsics behind its own level checks. The list is exact (a file
// rewritten and still listed fails too), so it only shrinks.
const std::vector<std::string> kNotYetRewritten = {
};

using kvtest::WithoutComments;

// The files that hold intrinsics: the members, written once for every width,
// and the widths' extensions.
const std::vector<std::string> kIntrinsicHeaders = {
    "image/kernels/simd_vec.h",
    "image/kernels/simd_vec_members.h",
};

// Files whose vector code is still to be written with the members (each
// runs raw intrinsics). The list is exact, so it only shrinks.
const std::vector<std::string> kIntrinsicsNotYetMembers = {
};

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

// Whether the source text uses intrinsics: their header, their vector types,
// an intrinsic or builtin of the instruction sets (but the spin-wait's
// pause, which is no vector code), or the compiler's vector shuffles.
bool UsesIntrinsics(const std::string& source) {
    static const std::regex header(R"(#\s*include\s*<\w*intrin\.h>)");
    static const std::regex names(
        R"(\b(_mm(256|512)?_\w+|__m(64|128|256|512)[idh]?|__builtin_ia32_(?!pause\b)\w+|__builtin_shuffle(vector)?)\b)");
    const std::string s = WithoutComments(source);
    return std::regex_search(s, header) || std::regex_search(s, names);
}

TEST(TargetAttribute, RecognisesIntrinsics) {
    struct Case {
        const char* text;
        bool uses;
    };
    const Case cases[] = {
        {"#include <immintrin.h>", true},
        {"#include <emmintrin.h>", true},
        {"__m128i v = _mm_setzero_si128();", true},
        {"const __m256d d = x;", true},
        {"return _mm512_add_epi32(a, b);", true},
        {"__m512i v;", true},
        {"auto r = __builtin_ia32_pmulhuw128(a, b);", true},
        {"const Lanes t = __builtin_shufflevector(a, b, 0, 4, 2, 6);", true},
        {"v = __builtin_shuffle(a, b, mask);", true},
        // Not intrinsics: the members, words in comments, other builtins.
        {"return V::Add32(a, b);", false},
        {"// _mm_add_epi16 was here", false},
        {"const uint16_t v = __builtin_bswap16(a);", false},
        {"__builtin_ia32_pause();", false},
        {"int summary_mm_ = 0;", false},
    };
    for (const Case& c : cases) EXPECT_EQ(UsesIntrinsics(c.text), c.uses) << c.text;
}

// The files under src whose text `test` holds, relative to src.
std::vector<std::string> SourcesWhere(bool (*test)(const std::string&)) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "src";
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".hpp" && ext != ".cc") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (test(text.str())) found.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(TargetAttribute, OnlyTheVectorHeadersHoldIntrinsics) {
    std::vector<std::string> expected = kIntrinsicHeaders;
    expected.insert(expected.end(), kIntrinsicsNotYetMembers.begin(), kIntrinsicsNotYetMembers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SourcesWhere(UsesIntrinsics), expected) << "intrinsics outside the vector members";
}

TEST(TargetAttribute, OnlyTheVectorHeadersNameTargets) {
    std::vector<std::string> naming = SourcesWhere(NamesTarget);
    std::vector<std::string> expected = kVectorHeaders;
    expected.insert(expected.end(), kNotYetRewritten.begin(), kNotYetRewritten.end());
    std::sort(naming.begin(), naming.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(naming, expected) << "code compiled for a target of its own, past the vector level";
}

}  // namespace
