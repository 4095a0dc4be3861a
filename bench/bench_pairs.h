// Timing two operations in pairs on a shared machine: each pair runs A and
// B back to back (in alternating order), each after its own preparation
// outside the timing, so that a load that comes and goes falls on both
// sides of most pairs. The table gives each side's median time with its
// range and the median of the pairs' ratios A / B with their quartiles.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace kvbench {

struct PairTimes {
    double a[3] = {0, 0, 0};      // A's median, shortest, longest (ms)
    double b[3] = {0, 0, 0};      // the same of B
    double ratio[3] = {0, 0, 0};  // median, first and third quartile of A / B
};

inline double PairMs(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

// Runs prep(); a() and prep(); b() `pairs` times after one untimed pair.
template <class Prep, class A, class B>
PairTimes TimePairs(int pairs, Prep&& prep, A&& a, B&& b) {
    std::vector<double> ta, tb, r;
    const auto one = [&](bool first) {
        prep();
        const auto t0 = std::chrono::steady_clock::now();
        if (first) a();
        else b();
        return PairMs(t0);
    };
    one(true), one(false);
    for (int p = 0; p < pairs; ++p) {
        double x, y;
        if (p & 1) y = one(false), x = one(true);
        else x = one(true), y = one(false);
        ta.push_back(x), tb.push_back(y), r.push_back(x / y);
    }
    PairTimes out;
    const auto at = [](std::vector<double>& v, size_t k) {
        std::nth_element(v.begin(), v.begin() + k, v.end());
        return v[k];
    };
    const size_t n = r.size();
    out.a[0] = at(ta, n / 2), out.a[1] = *std::min_element(ta.begin(), ta.end()), out.a[2] = *std::max_element(ta.begin(), ta.end());
    out.b[0] = at(tb, n / 2), out.b[1] = *std::min_element(tb.begin(), tb.end()), out.b[2] = *std::max_element(tb.begin(), tb.end());
    out.ratio[0] = at(r, n / 2), out.ratio[1] = at(r, n / 4), out.ratio[2] = at(r, 3 * n / 4);
    return out;
}

inline void PrintPairsHeader(const char* a, const char* b) {
    std::printf("\n%-40s %24s %24s %22s\n", "pairs", (std::string(a) + " ms (range)").c_str(), (std::string(b) + " ms (range)").c_str(),
                "ratio (quartiles)");
}

inline void PrintPairs(const std::string& label, const PairTimes& t) {
    char a[64], b[64], r[64];
    std::snprintf(a, sizeof a, "%.3f (%.3f-%.3f)", t.a[0], t.a[1], t.a[2]);
    std::snprintf(b, sizeof b, "%.3f (%.3f-%.3f)", t.b[0], t.b[1], t.b[2]);
    std::snprintf(r, sizeof r, "%.3f (%.3f-%.3f)", t.ratio[0], t.ratio[1], t.ratio[2]);
    std::printf("%-40s %24s %24s %22s\n", label.c_str(), a, b, r);
    std::fflush(stdout);
}

}  // namespace kvbench
