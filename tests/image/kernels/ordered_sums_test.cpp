// Floating-point sums shared out over the pool come out the same, bit for
// bit, at every thread count, on pools of every size and on every run.
//
// One row per caller of the ordered-sum road (PoolOrderedSums /
// PoolSumBlocks); the rows must match the callers named in the sources, and
// every merge of per-range results under a shared lock or atomic outside the
// road must be in the list of merges that are exact in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/source_text.h"

#include "image/kernels/colour_lut.h"
#include "image/pool.h"
#include "image/pool_sums.h"
#include "support/kernel_test_util.h"

namespace {

// --- the callers and what each gives ---

// A grey16 frame of 16 x 16 blocks of 12 x 9 pixels, each block 40000 with
// d of its pixels one above or one below. Blocks pair up (+d, -d), so the
// mean of the block means is exactly 40000 and only the order of the
// additions decides whether their sum in doubles falls just below it (and
// the truncated estimate to 39999).
CImgBuff& WhiteFrame() {
    static CImgBuff frame;
    static const bool made = [] {
        CImgBuff& f = frame;
        constexpr int32_t kBw = 12, kBh = 9, kW = 16 * kBw, kH = 16 * kBh;
        std::mt19937 random(7);
        std::vector<int32_t> d(256);
        for (int32_t i = 0; i < 128; ++i) {
            d[2 * i] = static_cast<int32_t>(random() % 107) + 1;
            d[2 * i + 1] = -d[2 * i];
        }
        std::shuffle(d.begin(), d.end(), random);
        std::vector<uint16_t> v(static_cast<size_t>(kW) * kH, 40000);
        for (int32_t k = 0; k < 256; ++k) {
            const int32_t x0 = (k % 16) * kBw, y0 = (k / 16) * kBh;
            for (int32_t j = 0; j < std::abs(d[k]); ++j)
                v[static_cast<size_t>(y0 + j / kBw) * kW + x0 + j % kBw] = static_cast<uint16_t>(d[k] > 0 ? 40001 : 39999);
        }
        return ktest::MakeFrom(f, kW, kH, kImgGray16, v);
    }();
    EXPECT_TRUE(made);
    return frame;
}

struct Row {
    const char* place;  // the name the caller gives the road
    std::function<std::vector<double>()> run;
};

std::vector<Row> Rows() {
    return {
        {"white balance blocks",
         [] {
             double rgb[3] = {-1, -1, -1};
             int32_t used = 0;
             ImgEstimateWhiteBalance(&WhiteFrame(), &rgb[0], &rgb[1], &rgb[2], 60, 40, &used);
             return std::vector<double>{rgb[0], rgb[1], rgb[2], static_cast<double>(used)};
         }},
    };
}

// --- the sources ---

using kvtest::WithoutComments;

// Every source file under src/, relative path and text without comments.
std::map<std::string, std::string> Sources() {
    std::map<std::string, std::string> files;
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "src";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        files[std::filesystem::relative(entry.path(), root).generic_string()] = WithoutComments(text.str());
    }
    return files;
}

// The merges of per-range results through a lock or an atomic that the
// workers share, which give the same result in any order: integers, bits,
// extremes, and bests under a total order. A new one (or one gone) fails
// the test: a floating-point merge belongs on the road, with a row above.
struct ExactMerge {
    const char* file;
    const char* text;  // the line, trimmed
    const char* why;
};
const ExactMerge kExactMerges[] = {
    {"image/kernels/image_compare.cpp", "CriticalSectionLock hold(*job.lock);", "64-bit integer sums of the samples, squares, products, |a - b|"},
    {"image/kernels/colour_lut.cpp", "CriticalSectionLock hold(*lock);", "white balance: integer row sums, below 2^53"},
    {"image/kernels/colour_lut.cpp", "CriticalSectionLock hold(*cache->lock);", "the colour cache's cells, no merge"},
    {"image/kernels/colour_lut.cpp", "CriticalSectionLock hold(*cache->lock);", "the colour cache's cells, no merge"},
    {"image/kernels/histogram_levels.cpp", "CriticalSectionLock hold(*job.lock);", "integer bin counts"},
    {"image/kernels/particles.cpp", "CriticalSectionLock hold(*job.lock);", "OR of marker bits"},
    {"image/kernels/fft_core.cpp", "CriticalSectionLock hold(*job->lock);", "largest magnitude"},
    {"image/kernels/image_fft.cpp",
     "while (bits > seen && !job->bits.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {", "largest power"},
    {"image/kernels/template_scan.cpp", "CriticalSectionLock hold(*job.lock);", "best by score, distance, y, x"},
    {"image/kernels/template_patterns.cpp", "if (job.lock) job.lock->Enter();", "best by score, then lowest index"},
    {"filters/processing/lf_color_map.cpp", "std::lock_guard<std::mutex> hold(*job.lock);", "integer cell counts and their maximum"},
};

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// --- pools of several sizes ---

class OrderedSums : public ::testing::Test {
protected:
    // The pool as the other tests of the program left it, put back after.
    static void SetUpTestSuite() {
        starts_ = g_PoolStartCount.load();
        while (g_PoolStartCount.load() != 0) PoolStop();
        processors_ = PoolGetProcessorCount();
        threads_ = g_PoolThreadCount.load();
    }
    static void TearDownTestSuite() {
        while (g_PoolStartCount.load() != 0) PoolStop();
        PoolSetProcessorCountForTesting(processors_);
        PoolSetThreadCount(threads_);
        for (uint64_t i = 0; i < starts_; ++i) PoolStart();
    }

    // f's result with a running pool of every size in `sizes` (and the
    // machine's), at thread counts 1, 2, 3, 4 and the pool's size, each
    // `runs` times; each result named by the pool and thread counts.
    template <class F>
    static std::vector<std::pair<std::string, std::vector<double>>> Everywhere(F&& f, int runs) {
        std::set<uint64_t> sizes{2, 3, 5, 8, processors_};
        std::vector<std::pair<std::string, std::vector<double>>> out;
        for (uint64_t p : sizes) {
            EXPECT_EQ(PoolSetProcessorCountForTesting(p), 1);
            EXPECT_EQ(PoolStart(), 1);
            for (uint64_t t : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, p}) {
                if (t > p) continue;
                EXPECT_EQ(PoolSetThreadCount(t), 1);
                for (int r = 0; r < runs; ++r)
                    out.emplace_back("pool " + std::to_string(p) + ", threads " + std::to_string(t) + ", run " + std::to_string(r), f());
            }
            PoolStop();
        }
        return out;
    }

    static uint64_t starts_, processors_, threads_;
};
uint64_t OrderedSums::starts_ = 0;
uint64_t OrderedSums::processors_ = 0;
uint64_t OrderedSums::threads_ = 0;

std::mutex g_SeenLock;
std::set<std::string> g_Seen;

TEST_F(OrderedSums, EveryPlaceGivesTheSameBitsEverywhere) {
    PoolSetSumHookForTesting([](const char* place) {
        std::lock_guard<std::mutex> hold(g_SeenLock);
        g_Seen.insert(place);
    });
    for (const Row& row : Rows()) {
        g_Seen.clear();
        const auto results = Everywhere(row.run, 4);
        ASSERT_FALSE(results.empty());
        const std::vector<double>& first = results.front().second;
        size_t differing = 0;
        for (const auto& [where, values] : results) {
            ASSERT_EQ(values.size(), first.size());
            if (std::memcmp(values.data(), first.data(), first.size() * sizeof(double)) == 0) continue;
            if (++differing <= 3) {
                std::ostringstream shown;
                shown.precision(17);
                for (size_t i = 0; i < values.size(); ++i) shown << " " << values[i] << (values[i] == first[i] ? "" : " (differs)");
                ADD_FAILURE() << row.place << ", " << where << ":" << shown.str();
            }
        }
        EXPECT_EQ(differing, 0u) << row.place << ": results that differ from " << results.front().first;
        EXPECT_EQ(g_Seen, std::set<std::string>{row.place}) << row.place << " did not go through the ordered sums alone";
    }
    PoolSetSumHookForTesting(nullptr);
}

TEST(OrderedSumsSources, EveryCallerHasARow) {
    static const std::regex call(R"(\bPool(OrderedSums|SumBlocks)\s*\()");
    static const std::regex named(R"(\bPool(?:OrderedSums|SumBlocks)\s*\(\s*"([^"]*)\")");
    std::set<std::string> places;
    for (const auto& [file, text] : Sources()) {
        if (file == "image/pool_sums.h" || file == "image/pool_sums.cpp") continue;
        const auto calls = std::distance(std::sregex_iterator(text.begin(), text.end(), call), std::sregex_iterator());
        long literal = 0;
        for (auto m = std::sregex_iterator(text.begin(), text.end(), named); m != std::sregex_iterator(); ++m, ++literal)
            EXPECT_TRUE(places.insert((*m)[1].str()).second) << "two callers named \"" << (*m)[1].str() << "\"";
        EXPECT_EQ(calls, literal) << file << ": a caller of the ordered sums without a literal name";
    }
    std::set<std::string> rows;
    for (const Row& row : Rows()) rows.insert(row.place);
    EXPECT_EQ(places, rows) << "each caller of the ordered sums needs one row in Rows(), named as in the call";
}

TEST(OrderedSumsSources, MergesOutsideTheRoadAreExact) {
    // A lock reached through a pointer (a job's), a pool lock entered by
    // hand, a compare-exchange on a job's atomic, or a floating atomic.
    static const std::regex merge(
        R"(CriticalSectionLock\s+\w+\(\s*\*|lock_guard<std::mutex>\s+\w+\(\s*\*|\bjob(\.|->)lock->Enter\(\)|(job|ctx)(\.|->)\w+\.compare_exchange_\w+|atomic<\s*(double|float|long double)\s*>)");
    std::map<std::pair<std::string, std::string>, int> found, listed;
    for (const auto& [file, text] : Sources()) {
        if (file.rfind("platform/", 0) == 0 || file == "image/pool.cpp") continue;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, merge)) ++found[{file, Trim(line)}];
    }
    for (const ExactMerge& m : kExactMerges) ++listed[{m.file, m.text}];
    std::set<std::pair<std::string, std::string>> lines;
    for (const auto& [where, n] : found) lines.insert(where);
    for (const auto& [where, n] : listed) lines.insert(where);
    for (const auto& where : lines)
        EXPECT_EQ(found[where], listed[where])
            << where.first << ": \"" << where.second << "\" found " << found[where] << " times, listed " << listed[where]
            << ": a floating-point merge goes through PoolOrderedSums with a row in Rows(), an exact one into kExactMerges";
}

}  // namespace
