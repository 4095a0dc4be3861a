// The sample of rows that chooses how 8-bit equalisation classes the
// pixels: exact classes where few occur (flat areas, few levels, smooth
// gradients: their counters stay in cache), coarse ones where most pixels
// have a class of their own (noise); and what the passes look for: runs of
// one class (flat areas), the classes large enough to note every few rows.
#include <algorithm>
#include <cstdint>

#include "image/kernels/equalize_passes.h"
#include "image/pool.h"

namespace equalize::flat8 {
namespace {

// Rows of the sample that picks the class resolution.
constexpr uint64_t kSampleRows = 8;

// Sample parts that mark their classes on the pool's threads, each in a
// bitmap of its own.
constexpr uint64_t kSampleParts = 4;

// Whether exact classes suit the image, judged from a sample of its inner
// rows: they do unless most pixels of the sample (other than saturated
// ones) have a class of their own (noise), whose counters would not stay
// in cache. Then the classes
// that hold many of the sample's pixels are the ones to note every few
// rows (ascending), and runs are looked for where the sample has long ones.
// The sample's rows are classed and marked in parts on the pool; the
// classes seen are those of any part's bitmap.
bool ChooseExact(const uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, uint32_t* tracked,
                 uint64_t* trackedCount, bool* runs, bool* repeats) {
    if (w < kBlock + 2) return false;
    const uint64_t wu = static_cast<uint64_t>(w), rows = std::min<uint64_t>(kSampleRows, static_cast<uint64_t>(h) - 2);
    // More parts than threads: the caller takes those of a worker that is
    // slow to wake.
    const uint64_t parts = g_PoolThreadCount.load() > 1 ? std::min<uint64_t>(rows, kSampleParts) : 1;
    constexpr uint64_t kWords = kExactClasses / 64;
    bool freshSeen = false, freshCount = false;
    uint64_t* seen = scratch.seen.Get(parts * kWords, &freshSeen);
    uint16_t* count = scratch.sample.Get(kExactClasses, &freshCount);
    uint32_t* idx = scratch.sampleIdx.Get(rows * wu);
    uint16_t* column = scratch.column.Get(parts * wu);
    // Both are cleared when made and kept clear: a call clears its bitmaps
    // whole and the counts it made.
    if (seen && freshSeen) std::fill(seen, seen + parts * kWords, uint64_t{0});
    if (count && freshCount) std::fill(count, count + kExactClasses, uint16_t{0});
    if (!seen || !count || !idx || !column) return false;
    struct PartTotals {
        uint64_t starts, saturated;
    } totals[kSampleParts] = {};
    auto mark = [&](uint64_t first, uint64_t number) {
        for (uint64_t part = first; part < first + number; ++part) {
            uint64_t* bits = seen + part * kWords;
            uint64_t starts = 0, saturated = 0;
            for (uint64_t done = part * rows / parts; done < (part + 1) * rows / parts; ++done) {
                const uint64_t y = 1 + done * (static_cast<uint64_t>(h) - 2) / rows;
                const uint8_t* row = pixels + y * stride;
                uint32_t* out = idx + done * wu;
                ExactInner(row - stride, row, row + stride, w, out, column + part * wu);
                for (int32_t x = 1; x + 1 < w; ++x) {
                    const uint32_t k = out[x];
                    starts += x == 1 || k != out[x - 1];
                    saturated += ((k & 1023) ^ Swizzle(k >> 10)) == kExactSat;
                    bits[k >> 6] |= uint64_t{1} << (k & 63);
                }
            }
            totals[part] = PartTotals{starts, saturated};
        }
    };
    PoolParallelRun(parts, mark);
    uint64_t starts = 0, saturated = 0, distinct = 0;
    const uint64_t n = rows * (wu - 2), done = rows;
    for (uint64_t part = 0; part < parts; ++part) starts += totals[part].starts, saturated += totals[part].saturated;
    // The saturated classes (often half of a noisy frame) say nothing of
    // the others' number.
    const auto anyPart = [&](uint64_t word) {
        uint64_t any = seen[word];
        for (uint64_t part = 1; part < parts; ++part) any |= seen[part * kWords + word];
        return any;
    };
    for (uint64_t i = 0; i < kWords; ++i) distinct += BitsSet(anyPart(i));
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t k = ExactClass(v, kExactSat);
        distinct -= anyPart(k >> 6) >> (k & 63) & 1;
    }
    std::fill(seen, seen + parts * kWords, uint64_t{0});
    const bool exact = distinct * 4 <= (n - saturated) * 3;
    // Runs of one class (flat areas) long enough to count and write run by
    // run.
    *runs = starts * kRunLength < n;
    // Neighbours that share a class more than now and then (coarse
    // classes): counted in four tables in turn.
    *repeats = starts * 8 < n * 7;
    const auto each = [&](auto&& fn) {
        for (uint64_t i = 0; i < done; ++i)
            for (int32_t x = 1; x + 1 < w; ++x) fn(idx[i * wu + static_cast<uint64_t>(x)]);
    };
    if (exact) {
        // Classes of more than about a 4096th of the pixels.
        each([&](uint32_t k) { count[k] = static_cast<uint16_t>(std::min(count[k] + 1, 65535)); });
        const uint32_t least = static_cast<uint32_t>(std::max<uint64_t>(4, n / 4096));
        each([&](uint32_t k) {
            if (count[k] >= least && *trackedCount < kMaxTracked) tracked[(*trackedCount)++] = k;
            count[k] = 0;
        });
        std::sort(tracked, tracked + *trackedCount);
    }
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
