// Equalisation by records, for every depth and size: each pixel's level and
// neighbourhood key in a record (a compact item for 8- and 16-bit images),
// a counting sort by level into buckets, radix sorts of the buckets, and the
// levels handed out in rank order as shares or as steps. Also the
// neighbourhood key and the rank order of two records.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "image/kernels/equalize_flatten.h"
#include "image/kernels/equalize_kept.h"
#include "image/pool.h"

namespace {

using equalize::Kept;

// The level of a grey pixel at its depth, and at 32 bits.
uint32_t GrayLevel(const C_ImgBuff& b, int32_t x, int32_t y) {
    const uint8_t* p = b.PixelAt(x, y);
    switch (b.format) {
        case kImgGray8: return *p;
        case kImgGray16: return *reinterpret_cast<const uint16_t*>(p);
        default: return *reinterpret_cast<const uint32_t*>(p);
    }
}
uint32_t Widen32(int32_t format, uint32_t v) {
    return format == kImgGray8 ? v * 16843009u : format == kImgGray16 ? v * 65537u : v;
}

// The rank order as one number: greater ranks first.
inline uint64_t RankKey(const ImgRankRecord& r) {
    return (static_cast<uint64_t>(r.level) << 32) | (static_cast<uint32_t>(r.key) ^ 0x80000000u);
}

// 8- and 16-bit images of at most 2^32 pixels are sorted in compact items:
// the key, shortened by CompactKey, in the high half, the pixel's row-major
// index in the low half. The level needs no place: all items of a bucket
// share it. Other images are sorted in whole records.
using RankItem = uint64_t;

// Where two 8- or 16-bit pixels of one level have different keys below
// saturation, their neighbourhood means differ by at least a 64th of the
// widening factor (the means are sums over at most eight neighbours), so
// the keys differ by more than 2^18 or 2^9 and the bits below never decide
// their order. A saturated key may lie only 1 above an unsaturated one, so
// it gets a value of its own above all the others. The keys of these depths
// never reach the lower bound.
template <class T>
uint32_t CompactKey(int32_t key) {
    static_assert(sizeof(T) <= 2);
    constexpr uint32_t drop = sizeof(T) == 1 ? 18 : 9;
    if (key == INT32_MAX) return (0xFFFFFFFFu >> drop) + 1;
    return (static_cast<uint32_t>(key) ^ 0x80000000u) >> drop;
}
inline uint64_t RankKey(RankItem item) { return item & 0xFFFFFFFF00000000u; }
inline uint64_t PixelIndex(const C_ImgBuff& b, const ImgRankRecord& r) {
    return static_cast<uint64_t>(r.y) * static_cast<uint64_t>(b.width) + r.x;
}
inline uint64_t PixelIndex(const C_ImgBuff&, RankItem item) { return item & 0xFFFFFFFFu; }
inline bool RanksAfter(const ImgRankRecord& a, const ImgRankRecord& b) { return CompareRankRecords(&a, &b) > 0; }
inline bool RanksAfter(RankItem a, RankItem b) { return RankKey(a) < RankKey(b); }

template <class T>
void Put(ImgRankRecord* to, uint32_t level, int32_t key, int32_t x, int32_t y, uint64_t) {
    *to = ImgRankRecord{level, key, static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
}
template <class T>
void Put(RankItem* to, uint32_t, int32_t key, int32_t, int32_t, uint64_t index) {
    static_assert(sizeof(T) <= 2);
    *to = (static_cast<uint64_t>(CompactKey<T>(key)) << 32) | index;
}

// Pixels are counted and placed by row bands: the records of every band go
// to the buckets of their first sort digit (the level for 8- and 16-bit
// images, its top 16 bits for 32-bit ones), each band's share of a bucket
// after those of the bands above it. Buckets follow each other greater
// digit first, so the records are then in rank order but for the order
// inside each bucket, and the same as a stable sort would leave them.
template <class T>
constexpr uint32_t kDigitShift = sizeof(T) == 4 ? 16 : 0;
template <class T>
constexpr uint64_t kBuckets = sizeof(T) == 1 ? 256 : 65536;

struct RankRecordsJob {
    const C_ImgBuff* image;
    int32_t width, height;
    void* records;  // ImgRankRecord or RankItem array
    bool compact;   // RankItem
    uint64_t rowsPerBand;
    uint64_t* slots;  // per band and bucket: the count, then the next free record
};

// mean(neighbours) - level, truncated and clamped to i32.
int32_t ContrastKey(uint64_t sum, int count, uint32_t level) {
    const double mean = count ? static_cast<double>(sum) / count : 0.0;
    const double d = std::trunc(mean - static_cast<double>(level));
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(d);
}

template <class T>
void CountBand(const RankRecordsJob& job, uint64_t band) {
    uint64_t* count = job.slots + band * kBuckets<T>;
    const uint64_t y1 = std::min<uint64_t>(static_cast<uint64_t>(job.height), (band + 1) * job.rowsPerBand);
    for (uint64_t y = band * job.rowsPerBand; y < y1; ++y) {
        const T* row = reinterpret_cast<const T*>(job.image->PixelAt(0, static_cast<int32_t>(y)));
        for (int32_t x = 0; x < job.width; ++x) ++count[row[x] >> kDigitShift<T>];
    }
}

// Counts the pixels of each band per bucket.
void ImgCountLevelsRows(void* ctx, uint64_t first, uint64_t count) {
    const RankRecordsJob& job = *static_cast<const RankRecordsJob*>(ctx);
    for (uint64_t band = first; band < first + count; ++band) {
        switch (job.image->format) {
            case kImgGray8: CountBand<uint8_t>(job, band); break;
            case kImgGray16: CountBand<uint16_t>(job, band); break;
            default: CountBand<uint32_t>(job, band); break;
        }
    }
}

// One row's records, each put in the next free place of its bucket: pixels
// with all eight neighbours inside are summed straight from the three rows;
// the border goes through ImgNeighbourContrast.
template <class T, class Item>
void RankRow(const RankRecordsJob& job, int32_t y, uint64_t* slot) {
    constexpr uint64_t widen = sizeof(T) == 1 ? 16843009u : sizeof(T) == 2 ? 65537u : 1u;
    const C_ImgBuff& b = *job.image;
    const int32_t w = job.width;
    Item* records = static_cast<Item*>(job.records);
    const T* row = reinterpret_cast<const T*>(b.PixelAt(0, y));
    const uint64_t rowIndex = static_cast<uint64_t>(y) * static_cast<uint64_t>(w);
    const auto put = [&](int32_t x, int32_t key) { Put<T>(records + slot[row[x] >> kDigitShift<T>]++, row[x], key, x, y, rowIndex + x); };
    if (y == 0 || y == job.height - 1 || w < 3) {
        for (int32_t x = 0; x < w; ++x) put(x, ImgNeighbourContrast(b, x, y));
        return;
    }
    const T* up = row - w;
    const T* down = row + w;
    put(0, ImgNeighbourContrast(b, 0, y));
    for (int32_t x = 1; x < w - 1; ++x) {
        const uint64_t sum = static_cast<uint64_t>(up[x - 1]) + up[x] + up[x + 1] + row[x - 1] + row[x + 1] + down[x - 1] +
                             down[x] + down[x + 1];
        // mean - level = (sum - 8 level) / 8 exactly; integer division
        // truncates toward zero as the key does.
        const int64_t key = (static_cast<int64_t>(sum * widen) - 8 * static_cast<int64_t>(row[x])) / 8;
        put(x, key >= INT32_MAX ? INT32_MAX : key <= INT32_MIN ? INT32_MIN : static_cast<int32_t>(key));
    }
    put(w - 1, ImgNeighbourContrast(b, w - 1, y));
}

template <class Item>
void RankBand(const RankRecordsJob& job, uint64_t band) {
    const uint64_t y1 = std::min<uint64_t>(static_cast<uint64_t>(job.height), (band + 1) * job.rowsPerBand);
    for (uint64_t y = band * job.rowsPerBand; y < y1; ++y) {
        const int32_t yy = static_cast<int32_t>(y);
        if (job.image->format == kImgGray8) RankRow<uint8_t, Item>(job, yy, job.slots + band * kBuckets<uint8_t>);
        else if (job.image->format == kImgGray16) RankRow<uint16_t, Item>(job, yy, job.slots + band * kBuckets<uint16_t>);
        else if constexpr (std::is_same_v<Item, ImgRankRecord>) RankRow<uint32_t, Item>(job, yy, job.slots + band * kBuckets<uint32_t>);
    }
}

void ImgRankRecordsRows(void* ctx, uint64_t first, uint64_t count) {
    const RankRecordsJob& job = *static_cast<const RankRecordsJob*>(ctx);
    for (uint64_t band = first; band < first + count; ++band) {
        if (job.compact) RankBand<RankItem>(job, band);
        else RankBand<ImgRankRecord>(job, band);
    }
}

// Buckets this small are sorted by insertion.
constexpr uint64_t kInsertionSort = 24;
// Chunks of a large bucket sorted over the pool.
constexpr uint64_t kSortChunks = 32;
// Widest radix digit, in bits, and its number of counters: narrow digits
// keep the scatter of each pass within a few hundred cache lines.
constexpr uint32_t kDigitBits = 8;
constexpr uint64_t kDigitValues = uint64_t{1} << kDigitBits;

// Stable sort of recs[0, n) in rank order by least-significant-digit radix
// passes over the bits of RankKey in which the records differ; `scratch`
// holds n records, `counts` kDigitValues per chunk. The
// records are cut into `chunks` pieces, counted and scattered on the pool
// (inline for one chunk, or when called from a worker).
template <class Item>
void RadixSortRank(Item* recs, Item* scratch, uint64_t n, uint64_t chunks, uint64_t* counts) {
    if (n <= kInsertionSort) {
        for (uint64_t i = 1; i < n; ++i) {
            const Item r = recs[i];
            uint64_t j = i;
            for (; j > 0 && RanksAfter(recs[j - 1], r); --j) recs[j] = recs[j - 1];
            recs[j] = r;
        }
        return;
    }
    chunks = std::max<uint64_t>(1, std::min(chunks, n / 4096));
    const auto begin = [&](uint64_t c) { return c * n / chunks; };
    // Bits in which some keys differ: counts[c * kDigitValues] and the next
    // counter take each chunk's AND and OR of its keys.
    auto varying = [&](uint64_t first, uint64_t count) {
        for (uint64_t c = first; c < first + count; ++c) {
            uint64_t all = ~uint64_t{0}, any = 0;
            for (uint64_t i = begin(c); i < begin(c + 1); ++i) {
                all &= RankKey(recs[i]);
                any |= RankKey(recs[i]);
            }
            counts[c * kDigitValues] = all;
            counts[c * kDigitValues + 1] = any;
        }
    };
    PoolParallelRun(chunks, varying);
    uint64_t all = ~uint64_t{0}, any = 0;
    for (uint64_t c = 0; c < chunks; ++c) {
        all &= counts[c * kDigitValues];
        any |= counts[c * kDigitValues + 1];
    }
    const uint64_t differ = all ^ any;
    if (differ == 0) return;
    // The bits from the lowest to the highest differing one, in as few
    // passes as digits allow, the digits equally wide.
    const uint32_t lo = static_cast<uint32_t>(std::countr_zero(differ)), hi = 63 - static_cast<uint32_t>(std::countl_zero(differ));
    const uint32_t passes = (hi - lo + kDigitBits) / kDigitBits, bits = (hi - lo + passes) / passes;
    const uint64_t values = uint64_t{1} << bits, mask = values - 1;
    Item* src = recs;
    Item* dst = scratch;
    for (uint32_t pass = 0; pass < passes; ++pass) {
        const uint32_t shift = lo + pass * bits;
        // Digit 0 for the greatest bits: the greater keys come first.
        const auto digit = [shift, mask](const Item& r) { return mask - ((RankKey(r) >> shift) & mask); };
        auto count = [&](uint64_t first, uint64_t cn) {
            for (uint64_t c = first; c < first + cn; ++c) {
                uint64_t* h = counts + c * kDigitValues;
                std::fill(h, h + values, 0);
                for (uint64_t i = begin(c); i < begin(c + 1); ++i) ++h[digit(src[i])];
            }
        };
        PoolParallelRun(chunks, count);
        uint64_t at = 0;
        for (uint64_t d = 0; d < values; ++d) {
            for (uint64_t c = 0; c < chunks; ++c) {
                const uint64_t k = counts[c * kDigitValues + d];
                counts[c * kDigitValues + d] = at;
                at += k;
            }
        }
        auto scatter = [&](uint64_t first, uint64_t cn) {
            for (uint64_t c = first; c < first + cn; ++c) {
                uint64_t* next = counts + c * kDigitValues;
                for (uint64_t i = begin(c); i < begin(c + 1); ++i) dst[next[digit(src[i])]++] = src[i];
            }
        };
        PoolParallelRun(chunks, scatter);
        std::swap(src, dst);
    }
    if (src != recs) PoolParallelCopy(recs, src, n * sizeof(Item));
}

struct BucketSortJob {
    void* records;          // ImgRankRecord or RankItem array
    const uint64_t* edges;  // bucket k in rank order holds records edges[k] .. edges[k+1]-1
    uint64_t large;         // buckets of this size and more are left to the caller
    uint64_t largestSmall;  // the largest bucket below `large`
};

// Sorts the buckets of the range that are not large, with a scratch array
// that stays in cache from bucket to bucket, of the largest such bucket of
// the call (whichever thread takes it: ranges run in no fixed order).
// Without memory for it the standard stable sort gives the same order.
template <class Item>
void ImgSortBucketsRows(void* ctx, uint64_t first, uint64_t count) {
    const BucketSortJob& job = *static_cast<const BucketSortJob*>(ctx);
    // Kept by each thread (the pool's workers run these) from call to call,
    // within the bound.
    thread_local Kept<uint64_t> keptCounts;
    thread_local Kept<Item> keptScratch;
    uint64_t* counts = keptCounts.Get(kDigitValues);
    Item* scratch = keptScratch.Get(std::max<uint64_t>(job.largestSmall, 1));
    for (uint64_t k = first; k < first + count; ++k) {
        Item* at = static_cast<Item*>(job.records) + job.edges[k];
        const uint64_t size = job.edges[k + 1] - job.edges[k];
        if (size >= job.large) continue;
        if (counts && scratch) RadixSortRank(at, scratch, size, 1, counts);
        else std::stable_sort(at, at + size, [](const Item& a, const Item& b) { return RanksAfter(b, a); });
    }
    equalize::KeepOrRelease(counts && scratch, keptCounts, keptScratch);
}

void WriteLevel(uint8_t* p, int32_t format, uint32_t level) {
    switch (format) {
        case kImgGray8: *p = static_cast<uint8_t>(level); break;
        case kImgGray16: *reinterpret_cast<uint16_t*>(p) = static_cast<uint16_t>(level); break;
        default: *reinterpret_cast<uint32_t*>(p) = level; break;
    }
}

template <class Item>
void WriteLevel(C_ImgBuff& b, const Item& r, uint32_t level) {
    WriteLevel(b.pixels + PixelIndex(b, r) * static_cast<uint64_t>(b.BytesPerPixel()), b.format, level);
}

struct ShareJob {
    C_ImgBuff* image;
    const void* sorted;      // ImgRankRecord or RankItem array
    const uint64_t* bounds;  // level top - j goes to records bounds[j] .. bounds[j+1]-1
    uint32_t top;
};

template <class T, class Item>
void WriteShare(const ShareJob& job, uint64_t j) {
    const T level = static_cast<T>(job.top - j);
    const C_ImgBuff& b = *job.image;
    T* pixels = reinterpret_cast<T*>(b.pixels);
    const Item* sorted = static_cast<const Item*>(job.sorted);
    for (uint64_t i = job.bounds[j]; i < job.bounds[j + 1]; ++i) pixels[PixelIndex(b, sorted[i])] = level;
}

// Writes the levels of their shares to the records' pixels; every pixel
// is written once, so the levels go out in parallel.
template <class Item>
void ImgWriteSharesRows(void* ctx, uint64_t first, uint64_t count) {
    const ShareJob& job = *static_cast<const ShareJob*>(ctx);
    for (uint64_t j = first; j < first + count; ++j) {
        if (job.image->format == kImgGray8) WriteShare<uint8_t, Item>(job, j);
        else WriteShare<uint16_t, Item>(job, j);
    }
}

// Equal shares: levels from `top` down to 0, each taking the next
// trunc(carried fraction + quantum) records. `bounds` holds top + 2
// entries.
template <class Item>
uint64_t AssignShares(C_ImgBuff& b, const Item* sorted, uint64_t n, uint32_t top, uint64_t* bounds) {
    const double quantum = static_cast<double>(n) / (static_cast<double>(top) + 1.0);
    double r = 0.0;
    uint64_t done = 0;
    bounds[0] = 0;
    for (uint64_t j = 0; j <= top; ++j) {
        r += quantum;
        const double k = std::trunc(r);
        r -= k;
        done += std::min<uint64_t>(static_cast<uint64_t>(k), n - done);
        bounds[j + 1] = done;
    }
    ShareJob job{&b, sorted, bounds, top};
    PoolParallelFor(ImgWriteSharesRows<Item>, &job, static_cast<uint64_t>(top) + 1);
    return done;
}

// Spread levels: from `top` down in steps of (top + 1) / n, the fraction
// carried from step to step.
template <class Item>
uint64_t AssignSteps(C_ImgBuff& b, const Item* sorted, uint64_t n, uint32_t top) {
    const double step = (static_cast<double>(top) + 1.0) / static_cast<double>(n);
    double f = 0.0;
    int64_t level = top;
    uint64_t done = 0;
    while (true) {
        WriteLevel(b, sorted[done++], static_cast<uint32_t>(level));
        if (done == n) break;
        const double t = f + step;
        const double whole = std::trunc(t);
        if (static_cast<double>(level) - whole < 0.0) break;
        f = t - whole;
        level -= static_cast<int64_t>(whole);
    }
    return done;
}

}  // namespace

int32_t ImgNeighbourContrast(const C_ImgBuff& image, int32_t x, int32_t y) {
    static constexpr int kOffsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    uint64_t sum = 0;
    int count = 0;
    for (const auto& o : kOffsets) {
        const int64_t nx = static_cast<int64_t>(x) + o[0], ny = static_cast<int64_t>(y) + o[1];
        if (nx < 0 || ny < 0 || nx >= image.width || ny >= image.height) continue;
        sum += Widen32(image.format, GrayLevel(image, static_cast<int32_t>(nx), static_cast<int32_t>(ny)));
        ++count;
    }
    return ContrastKey(sum, count, GrayLevel(image, x, y));
}

int32_t CompareRankRecords(const ImgRankRecord* a, const ImgRankRecord* b) {
    const uint64_t ka = RankKey(*a), kb = RankKey(*b);
    return ka > kb ? -2 : ka < kb ? 2 : 0;
}

namespace {

// Records in rank order: the pixels are counted per band and bucket, then
// placed into their buckets (a stable counting sort by the first digit),
// and each bucket is sorted by the whole key. Small buckets are sorted one
// per work item; a bucket too large for one thread's fair share is sorted
// over the pool by itself. 0 when memory runs out.
// What the road keeps on the calling thread from call to call.
template <class Item>
struct RecordsScratch {
    Kept<Item> records, sortRoom;
    Kept<uint64_t> slots, edges, counts, bounds;
    uint64_t releaseSeen = 0;  // ReleaseAsked
    void KeepOrRelease(bool ok) { equalize::KeepOrRelease(ok, records, sortRoom, slots, edges, counts, bounds); }
};

template <class T, class Item>
int32_t RankRecords(const C_ImgBuff& b, Item* records, RecordsScratch<Item>& kept) {
    const uint64_t width = static_cast<uint64_t>(b.width), height = static_cast<uint64_t>(b.height), n = width * height;
    constexpr uint64_t buckets = kBuckets<T>;
    // Enough bands to share the work, few enough that counting them per
    // bucket stays cheap against the pixels.
    const uint64_t bands = std::clamp<uint64_t>(n / (4 * buckets), 1, std::min<uint64_t>(height, sizeof(T) == 1 ? 64 : 16));
    const uint64_t rowsPerBand = (height + bands - 1) / bands;
    uint64_t* slots = kept.slots.Get(bands * buckets);
    uint64_t* edges = kept.edges.Get(buckets + 1);
    uint64_t* counts = kept.counts.Get(kDigitValues * kSortChunks);
    if (!slots || !edges || !counts) return 0;
    std::fill(slots, slots + bands * buckets, uint64_t{0});
    RankRecordsJob job{&b, b.width, b.height, records, std::is_same_v<Item, RankItem>, rowsPerBand, slots};
    PoolParallelFor(ImgCountLevelsRows, &job, (height + rowsPerBand - 1) / rowsPerBand);
    uint64_t at = 0;
    for (uint64_t k = 0; k < buckets; ++k) {
        edges[k] = at;
        for (uint64_t band = 0; band < bands; ++band) {
            uint64_t& slot = slots[band * buckets + (buckets - 1 - k)];
            const uint64_t c = slot;
            slot = at;
            at += c;
        }
    }
    edges[buckets] = at;
    PoolParallelFor(ImgRankRecordsRows, &job, (height + rowsPerBand - 1) / rowsPerBand);

    const uint64_t threads = std::max<uint64_t>(1, g_PoolThreadCount.load());
    const uint64_t large = std::max<uint64_t>(65536, n / (2 * threads));
    uint64_t largest = 0, largestSmall = 0;
    for (uint64_t k = 0; k < buckets; ++k) {
        const uint64_t size = edges[k + 1] - edges[k];
        largest = std::max(largest, size);
        if (size < large) largestSmall = std::max(largestSmall, size);
    }
    Item* scratch = largest >= large ? kept.sortRoom.Get(largest) : nullptr;
    if (largest >= large && !scratch) return 0;
    BucketSortJob sortJob{records, edges, large, largestSmall};
    PoolParallelFor(ImgSortBucketsRows<Item>, &sortJob, buckets);
    for (uint64_t k = 0; k < buckets; ++k) {
        const uint64_t e = edges[k], size = edges[k + 1] - e;
        if (size >= large) RadixSortRank(records + e, scratch, size, kSortChunks, counts);
    }
    return 1;
}

// Ranks the image's pixels in `Item`s and hands out the levels.
template <class Item>
int32_t FlattenAs(C_ImgBuff& b) {
    const uint64_t n = static_cast<uint64_t>(b.width) * static_cast<uint64_t>(b.height);
    if (n > SIZE_MAX / (2 * sizeof(Item))) return 0;  // records and the sort's scratch
    thread_local RecordsScratch<Item> kept;
    if (equalize::ReleaseAsked(&kept.releaseSeen)) kept.KeepOrRelease(false);
    Item* records = kept.records.Get(n);
    const uint32_t top = b.format == kImgGray8 ? 255u : b.format == kImgGray16 ? 65535u : 4294967295u;
    const bool shares = b.format != kImgGray32 && n > top;
    uint64_t* bounds = shares ? kept.bounds.Get(top + 2ull) : nullptr;
    const bool ranked = records && (!shares || bounds) &&
                        (b.format == kImgGray8    ? RankRecords<uint8_t>(b, records, kept)
                         : b.format == kImgGray16 ? RankRecords<uint16_t>(b, records, kept)
                                                  : RankRecords<uint32_t>(b, records, kept));
    if (ranked) {
        const uint64_t done = shares ? AssignShares(b, records, n, top, bounds) : AssignSteps(b, records, n, top);
        for (uint64_t i = done; i < n; ++i) WriteLevel(b, records[i], 0);
    }
    kept.KeepOrRelease(ranked);
    return ranked ? 1 : 0;
}

}  // namespace

int32_t equalize::FlattenByRecords(C_ImgBuff& b) {
    NoteRoad(Road::kRecords);
    const uint64_t n = static_cast<uint64_t>(b.width) * static_cast<uint64_t>(b.height);
    if (b.format != kImgGray32 && n <= uint64_t{1} << 32) return FlattenAs<RankItem>(b);
    return FlattenAs<ImgRankRecord>(b);
}
