// The cross sums of template matching's correlation (the sum of window
// sample times template sample over the template, at every position of a
// window) through the FFT, where that costs less than the direct sums and
// its rounding provably leaves every sum exact. The scan
// (template_scan.cpp) asks MatchPrepareCrossSums for the whole window's
// table before it splits the rows over the pool, and reads the table in
// place of the direct product sums (template_score.cpp). On a large window
// the transforms take long, so they ask the search's cancel test between
// their stages (template_cancel.h).
#pragma once

#include <cstdint>

class MatchCancelCheck;

// Integer samples of a window or a template: `channels` samples of a pixel
// side by side, `bytes` (1 or 2) each, rows `stride` samples apart.
struct MatchCrossInput {
    const void* data = nullptr;
    int32_t bytes = 1;
    int64_t stride = 0;
    int32_t width = 0, height = 0;  // pixels
    int32_t channels = 1;
};

// out[y * cols + x] = sum over channels c, rows j < b.height and columns
// i < b.width of a(x + i, y + j, c) * b(i, j, c), for the cols x rows
// positions where b lies inside a (cols = a.width - b.width + 1, rows
// likewise). Exact: false, with out untouched, when the bound of the FFT's
// rounding does not keep every sum within 0.25 of its integer, when memory
// cannot be had or the inputs do not agree (the caller then sums directly),
// or when `cancel` (null: none) says stop: it is asked before each step of
// faulting in the pages of planes made for the call alone, before each
// channel's transform of the window and of the template, before each batch
// of rows of the products and each batch of lines of the columns' and the
// rows' inverse, and a last time before `out` is written.
bool MatchFftCrossSums(const MatchCrossInput& a, const MatchCrossInput& b, uint64_t* out, MatchCancelCheck* cancel = nullptr);
// The most points of the products or of a pass of the inverse done between
// two asks of the cancel test (but at least a few whole lines).
constexpr uint64_t kMatchFftBatchPoints = uint64_t{1} << 18;

// The bound of the FFT road's rounding on any one cross sum, given the two
// inputs' 2-norms and the transform's points (a power of two).
double MatchFftRoundingBound(double normA, double normB, uint64_t points);

// Whether the FFT road costs less than the direct sums for a scan of
// `positions` positions of a template of `samples` samples (`channels` per
// pixel) over a region of regionWidth x regionHeight pixels, at the vector
// level in force; windows of few positions always stay direct.
bool MatchFftPays(int64_t positions, int64_t samples, int32_t regionWidth, int32_t regionHeight, int32_t channels);

// The cross sums of a scan's correlation over columns x rows positions by
// the FFT, into s->cross, where the road is chosen (the cost rule or the
// tests' choice) and exact; false leaves the scan to the direct sums, or,
// when `cancel` says stop, tells the scan not to start.
struct MatchSamples;
bool MatchPrepareCrossSums(MatchSamples* s, int32_t columns, int32_t rows, MatchCancelCheck* cancel);

// Tests choose the road: kMatchCrossChoose (the cost rule; the default),
// kMatchCrossDirect or kMatchCrossFft (wherever the samples allow it);
// KV_MATCH_CROSS=direct or fft in the environment sets it at start (for
// timing each road). Returns the choice before.
enum : int32_t { kMatchCrossChoose = 0, kMatchCrossDirect = 1, kMatchCrossFft = 2 };
int32_t MatchSetCrossRoad(int32_t road);
int32_t MatchCrossRoad();
// How many scans took the FFT road since the program started (the tests
// check that their cases reach it).
uint64_t MatchFftScans();
void MatchCountFftScan();
