// The sample of rows that chooses how 8-bit equalisation classes the
// pixels: exact classes where few occur (flat areas, few levels, smooth
// gradients: their counters stay in cache), coarse ones where most pixels
// have a class of their own (noise); and what the passes look for: runs of
// one class (flat areas), the classes large enough to note every few rows.
#include <algorithm>
#include <cstdint>

#include "image/kernels/equalize_passes.h"

namespace equalize::flat8 {
namespace {

// Rows of the sample that picks the class resolution.
constexpr uint64_t kSampleRows = 8;

// Whether exact classes suit the image, judged from a sample of its inner
// rows: they do unless most pixels of the sample (other than saturated
// ones) have a class of their own and those classes lie in many cache
// lines of counters (noise), which would not stay in cache. Then the
// classes that hold many of the sample's pixels are the ones to note every
// few rows (ascending, the heavy ones apart), and runs are looked for where
// the sample has long ones.
bool ChooseExact(const uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, uint32_t (*tracked)[kMaxTracked],
                 uint64_t* trackedCount, bool* runs, bool* repeats, uint64_t* levels) {
    if (w < kBlock + 2) return false;
    const uint64_t wu = static_cast<uint64_t>(w), rows = std::min<uint64_t>(kSampleRows, static_cast<uint64_t>(h) - 2);
    const uint64_t n = rows * (wu - 2);
    // The inner pixels' classes row after row, then sorted (in the second
    // half), so that each class's pixels lie together: a table of counters
    // by class would be read at random, missing the cache at most pixels.
    uint32_t* keys = scratch.sampleIdx.Get(2 * n + wu + (wu + 1) / 2);
    if (!keys) return false;
    uint32_t* row0 = keys + 2 * n;
    uint16_t* column = reinterpret_cast<uint16_t*>(row0 + wu);
    const auto saturatedClass = [](uint32_t k) { return ((k & 1023) ^ Swizzle(k >> 10)) == kExactSat; };
    uint64_t starts = 0, saturated = 0;
    uint32_t lowCount[512] = {}, highCount[512] = {};
    for (uint64_t i = 0; i < rows; ++i) {
        const uint8_t* row = pixels + (1 + i * (static_cast<uint64_t>(h) - 2) / rows) * stride;
        ExactInner(row - stride, row, row + stride, w, row0, column);
        uint32_t* out = keys + i * (wu - 2);
        for (int32_t x = 1; x + 1 < w; ++x) {
            const uint32_t k = row0[x];
            out[x - 1] = k;
            starts += x == 1 || k != row0[x - 1];
            saturated += saturatedClass(k);
            ++lowCount[k & 511];
            ++highCount[k >> 9];
        }
    }
    // Sorted by the low nine bits of the class, then (keeping that order)
    // by the high nine.
    uint32_t* sorted = keys + n;
    uint32_t lowAt = 0, highAt = 0;
    for (uint32_t b = 0; b < 512; ++b) {
        const uint32_t l = lowCount[b], hc = highCount[b];
        lowCount[b] = lowAt, highCount[b] = highAt;
        lowAt += l, highAt += hc;
    }
    for (uint64_t i = 0; i < n; ++i) sorted[lowCount[keys[i] & 511]++] = keys[i];
    for (uint64_t i = 0; i < n; ++i) keys[highCount[sorted[i] >> 9]++] = sorted[i];
    // Each class once: the classes of more than about a 4096th of the
    // pixels (ascending), the classes and the cache lines of 16 counters
    // that hold any. The saturated classes (often half of a noisy frame)
    // say nothing of the others' number.
    const uint64_t least = std::max<uint64_t>(4, n / 4096), heavy = std::max<uint64_t>(least, n / 64);
    uint64_t distinct = 0, lines = 0;
    uint32_t lastLine = UINT32_MAX;
    for (uint64_t i = 0; i < n;) {
        const uint32_t k = keys[i];
        uint64_t e = i + 1;
        while (e < n && keys[e] == k) ++e;
        levels[k >> 16] |= uint64_t{1} << (k >> 10 & 63);
        const int tier = e - i >= heavy ? kHeavy : 0;
        if (e - i >= least && trackedCount[tier] < kMaxTracked) tracked[tier][trackedCount[tier]++] = k;
        i = e;
        if (saturatedClass(k)) continue;
        ++distinct;
        lines += k >> 4 != lastLine;
        lastLine = k >> 4;
    }
    // Exact classes where the sample's classes repeat, or where they lie in
    // few cache lines of counters (levels with neighbourhoods of a narrow
    // spread: the sample of a small frame repeats few of them, yet their
    // counters stay in cache).
    const bool exact = distinct * 4 <= (n - saturated) * 3 || lines * 4 <= n - saturated;
    // Runs of one class (flat areas) long enough to count and write run by
    // run.
    *runs = starts * kRunLength < n;
    // Neighbours that share a class more than now and then (coarse
    // classes): counted in four tables in turn.
    *repeats = starts * 8 < n * 7;
    if (!exact) std::fill(trackedCount, trackedCount + kTiers, uint64_t{0});
    return exact;
}

}  // namespace

void ChooseClasses(const uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, Sample* sample) {
    std::fill(std::begin(sample->trackedCount), std::end(sample->trackedCount), uint64_t{0});
    sample->runs = false;
    bool repeats = true;
    std::fill(std::begin(sample->levels), std::end(sample->levels), uint64_t{0});
    sample->exact = ChooseExact(pixels, w, h, stride, scratch, sample->tracked, sample->trackedCount, &sample->runs, &repeats,
                                sample->levels);
    sample->coarseTables = repeats ? 4 : 1;
    if (sample->exact) return;
    // Coarse classes: the saturated class of every level is noted.
    for (uint32_t v = 0; v < 256; ++v) sample->tracked[0][v] = kSat << 8 | v;
    sample->trackedCount[0] = 256;
    sample->runs = false;
}

}  // namespace equalize::flat8
