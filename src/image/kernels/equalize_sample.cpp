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
// few rows (ascending), and runs are looked for where the sample has long
// ones.
bool ChooseExact(const uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, uint32_t* tracked,
                 uint64_t* trackedCount, bool* runs, bool* repeats) {
    if (w < kBlock + 2) return false;
    const uint64_t wu = static_cast<uint64_t>(w), rows = std::min<uint64_t>(kSampleRows, static_cast<uint64_t>(h) - 2);
    // The counters are kept zero from call to call: each call clears the
    // ones it counted, not the whole table (half a megabyte).
    bool fresh = false;
    uint16_t* count = scratch.sample.Get(kExactClasses, &fresh);
    if (count && fresh) std::fill(count, count + kExactClasses, uint16_t{0});
    uint32_t* idx = scratch.sampleIdx.Get(rows * wu);
    uint16_t* column = scratch.column.Get(wu);
    if (!count || !idx || !column) return false;
    uint64_t starts = 0, saturated = 0, distinct = 0, lines = 0;
    uint64_t lineSeen[kExactClasses / 16 / 64] = {};  // cache lines of 16 exact counters
    for (uint64_t i = 0; i < rows; ++i) {
        const uint8_t* row = pixels + (1 + i * (static_cast<uint64_t>(h) - 2) / rows) * stride;
        uint32_t* out = idx + i * wu;
        ExactInner(row - stride, row, row + stride, w, out, column);
        for (int32_t x = 1; x + 1 < w; ++x) {
            const uint32_t k = out[x];
            const bool sat = ((k & 1023) ^ Swizzle(k >> 10)) == kExactSat;
            starts += x == 1 || k != out[x - 1];
            saturated += sat;
            // The saturated classes (often half of a noisy frame) say
            // nothing of the others' number.
            distinct += count[k] == 0 && !sat;
            const uint64_t line = k >> 4, bit = uint64_t{1} << (line & 63);
            lines += !sat && !(lineSeen[line >> 6] & bit);
            lineSeen[line >> 6] |= sat ? 0 : bit;
            count[k] = static_cast<uint16_t>(std::min(count[k] + 1, 65535));
        }
    }
    const uint64_t n = rows * (wu - 2);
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
    // Classes of more than about a 4096th of the pixels, each once (exact
    // classes); every counter cleared.
    const uint32_t least = static_cast<uint32_t>(std::max<uint64_t>(4, n / 4096));
    for (uint64_t i = 0; i < rows; ++i)
        for (int32_t x = 1; x + 1 < w; ++x) {
            const uint32_t k = idx[i * wu + static_cast<uint64_t>(x)];
            if (exact && count[k] >= least && *trackedCount < kMaxTracked) tracked[(*trackedCount)++] = k;
            count[k] = 0;
        }
    if (exact) std::sort(tracked, tracked + *trackedCount);
    return exact;
}

}  // namespace

void ChooseClasses(const uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, Sample* sample) {
    sample->trackedCount = 0;
    sample->runs = false;
    bool repeats = true;
    sample->exact = ChooseExact(pixels, w, h, stride, scratch, sample->tracked, &sample->trackedCount, &sample->runs, &repeats);
    sample->coarseTables = repeats ? 4 : 2;
    if (sample->exact) return;
    // Coarse classes: the saturated class of every level is noted.
    for (uint32_t v = 0; v < 256; ++v) sample->tracked[v] = kSat << 8 | v;
    sample->trackedCount = 256;
    sample->runs = false;
}

}  // namespace equalize::flat8
