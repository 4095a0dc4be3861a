#include "image/kernels/equalize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/kernels/kernel_frame.h"
#include "image/kernels/simd_vec.h"
#include "image/pool.h"
#include "image/simd_level.h"

namespace {

// A buffer kept from call to call; grows, never shrinks. Buffers from
// 1 MiB up are backed by transparent huge pages where the system offers
// them: the class tables are read at random, and one huge page spares the
// lookups of hundreds of small ones.
template <class T>
class Kept {
public:
    ~Kept() { std::free(data_); }
    // `fresh` (may be null) tells whether the memory is new (contents
    // undefined) rather than kept.
    T* Get(uint64_t count, bool* fresh = nullptr) {
        if (fresh) *fresh = false;
        if (count > size_) {
            std::free(data_);
            data_ = nullptr;
            size_ = 0;
            if (count > (SIZE_MAX >> 22) / sizeof(T)) return nullptr;
            const uint64_t bytes = count * sizeof(T);
            constexpr uint64_t kHuge = uint64_t{1} << 21;
            if (bytes >= (uint64_t{1} << 18)) {
                const uint64_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
                data_ = static_cast<T*>(std::aligned_alloc(kHuge, rounded));
                if (data_) madvise(data_, rounded, MADV_HUGEPAGE);
            } else {
                data_ = static_cast<T*>(std::aligned_alloc(64, (bytes + 63) & ~uint64_t{63}));
            }
            if (data_) size_ = count;
            if (fresh) *fresh = true;
        }
        return data_;
    }

private:
    T* data_ = nullptr;
    uint64_t size_ = 0;
};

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
};

// Sorts the buckets of the range that are not large, with a scratch array
// of the largest of them that stays in cache from bucket to bucket. Without
// memory for it the standard stable sort gives the same order.
template <class Item>
void ImgSortBucketsRows(void* ctx, uint64_t first, uint64_t count) {
    const BucketSortJob& job = *static_cast<const BucketSortJob*>(ctx);
    uint64_t largest = 0;
    for (uint64_t k = first; k < first + count; ++k) {
        const uint64_t size = job.edges[k + 1] - job.edges[k];
        if (size < job.large) largest = std::max(largest, size);
    }
    // Kept by each thread (the pool's workers run these) from call to call.
    thread_local Kept<uint64_t> keptCounts;
    thread_local Kept<Item> keptScratch;
    uint64_t* counts = keptCounts.Get(kDigitValues);
    Item* scratch = keptScratch.Get(std::max<uint64_t>(largest, 1));
    for (uint64_t k = first; k < first + count; ++k) {
        Item* at = static_cast<Item*>(job.records) + job.edges[k];
        const uint64_t size = job.edges[k + 1] - job.edges[k];
        if (size >= job.large) continue;
        if (counts && scratch) RadixSortRank(at, scratch, size, 1, counts);
        else std::stable_sort(at, at + size, [](const Item& a, const Item& b) { return RanksAfter(b, a); });
    }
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

struct ChannelJob {
    CImgBuff* source;   // colour image
    CImgBuff* channel;  // grey image of the same size
    int32_t c;          // 0 R, 1 G, 2 B
};

// Channel c of the colour pixels of row y at the channel image's depth.
void ImgExtractChannelRows(const ChannelJob& job, int32_t y) {
    const C_ImgBuff& s = *job.source->buffer;
    C_ImgBuff& d = *job.channel->buffer;
    const int32_t w = s.width;
    switch (d.format) {
        case kImgGray8: {
            uint8_t rgb[3 * kImgSpanPixels];
            uint8_t* out = d.PixelAt(0, y);
            for (int32_t x = 0; x < w; x += kImgSpanPixels) {
                const int32_t n = std::min(kImgSpanPixels, w - x);
                ImgReadRgb8Span(s, x, y, n, rgb);
                for (int32_t k = 0; k < n; ++k) out[x + k] = rgb[3 * k + job.c];
            }
            return;
        }
        case kImgGray16: {
            uint16_t rgb[3 * kImgSpanPixels];
            uint16_t* out = reinterpret_cast<uint16_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; x += kImgSpanPixels) {
                const int32_t n = std::min(kImgSpanPixels, w - x);
                ImgReadRgb16Span(s, x, y, n, rgb);
                for (int32_t k = 0; k < n; ++k) out[x + k] = rgb[3 * k + job.c];
            }
            return;
        }
        default: {
            uint32_t* out = reinterpret_cast<uint32_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) {
                uint32_t rgb[3] = {0, 0, 0};
                if (s.format == kImgRgb32) std::memcpy(rgb, s.PixelAt(x, y), sizeof rgb);
                else s.GetPixelRgb32(x, y, &rgb[0], &rgb[1], &rgb[2]);
                out[x] = rgb[job.c];
            }
            return;
        }
    }
}

// Puts the channel image's levels back as channel c of the colour pixels.
void ImgInsertChannelRows(const ChannelJob& job, int32_t y) {
    C_ImgBuff& s = *job.source->buffer;
    const C_ImgBuff& d = *job.channel->buffer;
    const int32_t w = s.width, c = job.c;
    switch (s.format) {
        case kImgRgb8: {
            uint8_t* p = s.PixelAt(0, y);
            const uint8_t* v = d.PixelAt(0, y);
            for (int32_t x = 0; x < w; ++x) p[3 * x + c] = v[x];
            return;
        }
        case kImgRgb16: {
            uint16_t* p = reinterpret_cast<uint16_t*>(s.PixelAt(0, y));
            const uint16_t* v = reinterpret_cast<const uint16_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) p[3 * x + c] = v[x];
            return;
        }
        case kImgRgb32: {
            uint32_t* p = reinterpret_cast<uint32_t*>(s.PixelAt(0, y));
            const uint32_t* v = reinterpret_cast<const uint32_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) p[3 * x + c] = v[x];
            return;
        }
        case kImgCmyk8: {
            const uint8_t* v = d.PixelAt(0, y);
            for (int32_t x = 0; x < w; ++x) {
                uint8_t rgb[3];
                s.GetPixelRgb8(x, y, &rgb[0], &rgb[1], &rgb[2]);
                rgb[c] = v[x];
                s.SetPixelRgb8(x, y, rgb[0], rgb[1], rgb[2]);
            }
            return;
        }
        case kImgHsv16: {
            const uint16_t* v = reinterpret_cast<const uint16_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) {
                uint16_t rgb[3];
                s.GetPixelRgb16(x, y, &rgb[0], &rgb[1], &rgb[2]);
                rgb[c] = v[x];
                s.SetPixelRgb16(x, y, rgb[0], rgb[1], rgb[2]);
            }
            return;
        }
        default: {  // XYZ
            const uint32_t* v = reinterpret_cast<const uint32_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) {
                uint32_t rgb[3];
                s.GetPixelRgb32(x, y, &rgb[0], &rgb[1], &rgb[2]);
                rgb[c] = v[x];
                s.SetPixelRgb32(x, y, rgb[0], rgb[1], rgb[2]);
            }
            return;
        }
    }
}

template <class Row>
void ForEachRow(const ChannelJob& job, Row row) {
    auto rows = [&](uint64_t first, uint64_t count) {
        for (uint64_t i = first; i < first + count; ++i) row(job, static_cast<int32_t>(i));
    };
    PoolParallelRun(static_cast<uint64_t>(job.source->buffer->height), rows);
}

int32_t ChannelFormat(int32_t format) {
    if (ImgFormatIn(ImgFormat8BitMask, format)) return kImgGray8;
    if (ImgFormatIn(ImgFormat16BitMask, format)) return kImgGray16;
    return kImgGray32;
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
template <class T, class Item>
int32_t RankRecords(const C_ImgBuff& b, Item* records) {
    const uint64_t width = static_cast<uint64_t>(b.width), height = static_cast<uint64_t>(b.height), n = width * height;
    constexpr uint64_t buckets = kBuckets<T>;
    // Enough bands to share the work, few enough that counting them per
    // bucket stays cheap against the pixels.
    const uint64_t bands = std::clamp<uint64_t>(n / (4 * buckets), 1, std::min<uint64_t>(height, sizeof(T) == 1 ? 64 : 16));
    const uint64_t rowsPerBand = (height + bands - 1) / bands;
    thread_local Kept<uint64_t> keptSlots, keptEdges, keptCounts;
    thread_local Kept<Item> keptScratch;
    uint64_t* slots = keptSlots.Get(bands * buckets);
    uint64_t* edges = keptEdges.Get(buckets + 1);
    uint64_t* counts = keptCounts.Get(kDigitValues * kSortChunks);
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
    uint64_t largest = 0;
    for (uint64_t k = 0; k < buckets; ++k) largest = std::max(largest, edges[k + 1] - edges[k]);
    Item* scratch = largest >= large ? keptScratch.Get(largest) : nullptr;
    if (largest >= large && !scratch) return 0;
    BucketSortJob sortJob{records, edges, large};
    PoolParallelFor(ImgSortBucketsRows<Item>, &sortJob, buckets);
    for (uint64_t k = 0; k < buckets; ++k) {
        const uint64_t e = edges[k], size = edges[k + 1] - e;
        if (size >= large) RadixSortRank(records + e, scratch, size, kSortChunks, counts);
    }
    return 1;
}

// ---- 8-bit grey images with equal shares ----
//
// Inside one level L the rank order is that of the neighbourhood mean m: the
// key is trunc(m * 16843009 - L), and two means of at most eight neighbours
// that differ do so by at least a 40th of a level, far more than the
// truncation and L take; equal means give equal keys. Only the saturation
// of the key merges means: every m above 127.5 (and 127.5 itself at L = 0)
// has the greatest key; m is never negative, so the least is never reached.
// In 120ths of a level (exact for 8, 5 and 3 neighbours) the fine class of a
// pixel inside its level is F = 120 m, or one class above all others for the
// saturated keys, greater first, ties by position. An inner pixel has
// F = 15 s, s the sum of its eight neighbours.
//
// No record is sorted and nothing per pixel is stored. A first pass counts
// the pixels per class, band by band; walked in rank order, the classes
// take consecutive ranks, and a class whose ranks all fall into one share
// gets that share's level at once. A second pass computes the classes again
// and writes the levels in place. Only the classes that a share boundary
// cuts (one per boundary at most) need their pixels ranked one by one.
//
// Two class resolutions give the same result at different costs, chosen
// from a sample of rows:
// - exact: a class per level and fine class (for the inner pixels, per sum
//   s; edge pixels whose F is not a multiple of 15 are ranked apart). Every
//   class then ranks its pixels by scan order alone. Suits frames where few
//   classes occur (flat areas, few levels, smooth gradients): their
//   counters stay in cache, and runs of one class along a row (flat areas)
//   are counted and written run by run.
// - coarse: a class per level and F / 120, whose counters stay in cache
//   whatever the content (noise). A cut class other than the saturated one
//   may hold several fine classes: its pixels are listed with their fine
//   class and placed after the second pass. There are few of them where
//   classes are many.
// Classes ranked by scan order that hold many pixels have their counts
// noted every few rows in the first pass, so that the second pass follows
// their pixels one by one only in the blocks of rows where a share boundary
// falls among them.
namespace flat8 {

// Coarse classes: a << 8 | level, a = F / 120, kSat for the saturated keys;
// sub = F - 120 a. The first pass counts them in four tables, pixel x in
// table x % 4, so that runs of one class add to four counters in turn
// rather than wait on one.
constexpr uint32_t kSat = 128;
constexpr uint32_t kCoarseClasses = (kSat + 1) << 8;
// The four tables lie kCoarseStride apart, a distance that keeps neighbour
// classes in tables next to each other ((a, L) and (a - 1, L)) from
// sharing the low bits of their addresses, where a load would wait on an
// unrelated store.
constexpr uint32_t kCoarseStride = kCoarseClasses + 128;
// Exact classes: L << 10 | (s ^ Swizzle(L)), s = kExactSat for the
// saturated keys, kApartSlot (never walked) for edge pixels ranked apart.
// The swizzle keeps the counters of levels far apart (regular contents)
// from sharing the low bits of their addresses, where a load would wait on
// an unrelated store.
constexpr uint32_t kExactSat = 1021;
constexpr uint32_t kApartSlot = 1023;
constexpr uint32_t kExactClasses = 256 << 10;
inline uint32_t Swizzle(uint32_t level) { return level * 41 & 1023; }
inline uint32_t ExactClass(uint32_t level, uint32_t s) { return level << 10 | (s ^ Swizzle(level)); }

constexpr uint32_t kMaxStraddle = 256;  // cut classes: at most one per share boundary
constexpr uint32_t kMaxTracked = 1024;  // classes whose counts are noted every few rows
// Table entries: a level, or a cut class (its number in the low byte),
// marked when its pixels rank by scan order alone.
constexpr uint16_t kStraddle = 0x8000;
constexpr uint16_t kByPosition = 0x4000;

inline bool SaturatedF(uint32_t f, uint32_t level) { return f >= (level == 0 ? 15300u : 15301u); }

// An edge pixel (3 or 5 neighbours; `up` or `down` null at the top or
// bottom row): its F.
inline uint32_t EdgeF(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, int32_t x) {
    int32_t sum = 0, count = 0;
    const uint8_t* rows[3] = {up, row, down};
    for (int32_t dy = 0; dy < 3; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            const int32_t nx = x + dx;
            if (!rows[dy] || (dy == 1 && dx == 0) || nx < 0 || nx >= w) continue;
            sum += rows[dy][nx];
            ++count;
        }
    return static_cast<uint32_t>(120 / count * sum);
}

inline void CoarseEdge(uint32_t f, uint32_t level, uint16_t* idx, uint8_t* sub) {
    if (SaturatedF(f, level)) {
        *idx = static_cast<uint16_t>(kSat << 8 | level);
        *sub = 0;
        return;
    }
    const uint32_t a = f / 120;
    *idx = static_cast<uint16_t>(a << 8 | level);
    *sub = static_cast<uint8_t>(f - 120 * a);
}
// The exact class of an edge pixel; false for one ranked apart.
inline bool ExactEdge(uint32_t f, uint32_t level, uint32_t* idx) {
    const bool apart = !SaturatedF(f, level) && f % 15 != 0;
    *idx = ExactClass(level, SaturatedF(f, level) ? kExactSat : apart ? kApartSlot : f / 15);
    return !apart;
}

// Inner pixels 1 .. w-2 of an inner row (w >= kBlock + 2) in 16-bit lanes,
// kBlock at a time (the last block overlapping the one before; whole
// blocks keep the vector loops free of scalar tails): column sums first,
// then three of them less the pixel itself give s. Saturated from
// F >= 15301 (15300 at level 0), that is s >= 1021 (1020).
constexpr int32_t kBlock = 32;
template <class Block>
inline void Blocks(int32_t from, int32_t to, Block&& block) {
    int32_t x = from;
    for (; x + kBlock <= to; x += kBlock) block(x);
    if (x < to) block(to - kBlock);
}
inline void ColumnSums(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* column) {
    Blocks(0, w, [&](int32_t x0) {
        for (int32_t x = x0; x < x0 + kBlock; ++x) column[x] = static_cast<uint16_t>(up[x] + row[x] + down[x]);
    });
}
template <bool kSub>
inline void CoarseInnerOf(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                          uint16_t* column) {
    ColumnSums(up, row, down, w, column);
    Blocks(1, w - 1, [&](int32_t x0) {
        for (int32_t x = x0; x < x0 + kBlock; ++x) {
            const uint16_t s = static_cast<uint16_t>(column[x - 1] + column[x] + column[x + 1] - row[x]);
            const uint16_t level = row[x];
            const bool sat = static_cast<uint16_t>(s + (level == 0)) >= 1021;
            idx[x] = static_cast<uint16_t>((sat ? kSat : s >> 3) << 8 | level);
            if constexpr (kSub) sub[x] = sat ? 0 : static_cast<uint8_t>(15 * (s & 7));
        }
    });
}
inline void CoarseInnerPlain(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                             uint16_t* column) {
    if (sub) CoarseInnerOf<true>(up, row, down, w, idx, sub, column);
    else CoarseInnerOf<false>(up, row, down, w, idx, nullptr, column);
}
inline void ExactInnerPlain(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint32_t* idx, uint16_t* column) {
    ColumnSums(up, row, down, w, column);
    Blocks(1, w - 1, [&](int32_t x0) {
        for (int32_t x = x0; x < x0 + kBlock; ++x) {
            const uint16_t s = static_cast<uint16_t>(column[x - 1] + column[x] + column[x + 1] - row[x]);
            const uint16_t level = row[x];
            const bool sat = static_cast<uint16_t>(s + (level == 0)) >= kExactSat;
            // In 16-bit halves: L >> 6 above, (L & 63) << 10 | swizzled s below.
            const uint16_t lo = static_cast<uint16_t>((level & 63) << 10 | ((sat ? kExactSat : s) ^ (level * 41 & 1023)));
            idx[x] = static_cast<uint32_t>(level >> 6) << 16 | lo;
        }
    });
}

// The same in vector registers, one source for every width (simd_vec.h):
// the noisy frames that take exact classes spend much of their time here.
// Column sums in 16-bit lanes over the whole row, then the inner pixels
// kBytes / 2 at a time (the last block overlapping the one before). The
// saturated sums: m = min(s + z, kExactSat), z = 1 at level 0, is
// kExactSat where the plain code saturates, else s + z, from which z is
// taken back.
template <class V>
inline void VecColumnSums(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* column) {
    constexpr int32_t n = V::kBytes / 2;
    for (int32_t x = 0; x < w; x += n) {
        const int32_t x0 = std::min(x, w - n);
        V::Store(column + x0, V::Add16(V::Add16(V::LoadBytesTo16(up + x0), V::LoadBytesTo16(row + x0)), V::LoadBytesTo16(down + x0)));
    }
}
// Sum s of the eight neighbours of pixels x0 .. x0 + kBytes/2 - 1, their
// levels, and the sum as the classes take it (capped).
template <class V>
inline void VecSums(const uint8_t* row, const uint16_t* column, int32_t x0, typename V::I* s, typename V::I* level,
                    typename V::I* capped) {
    using I = typename V::I;
    const I one = V::Set16(1), sat = V::Set16(static_cast<int16_t>(kExactSat));
    *level = V::LoadBytesTo16(row + x0);
    *s = V::Sub16(V::Add16(V::Add16(V::Load(column + x0 - 1), V::Load(column + x0)), V::Load(column + x0 + 1)), *level);
    const I z = V::Sub16(one, V::template Min<uint16_t>(*level, one));
    const I m = V::template Min<uint16_t>(V::Add16(*s, z), sat);
    *capped = V::Sub16(m, V::template Min<uint16_t>(z, V::Sub16(sat, m)));
}
struct ExactInnerKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint32_t* idx, uint16_t* column) {
        using I = typename V::I;
        constexpr int32_t n = V::kBytes / 2;
        if (w < n + 2) return false;
        VecColumnSums<V>(up, row, down, w, column);
        const I m41 = V::Set16(41), m1023 = V::Set16(1023), m63 = V::Set16(63);
        for (int32_t x = 1; x < w - 1; x += n) {
            const int32_t x0 = std::min(x, w - 1 - n);
            I s, level, capped;
            VecSums<V>(row, column, x0, &s, &level, &capped);
            const I low = V::Xor(capped, V::And(V::Mul16(level, m41), m1023));
            V::StoreZip16(idx + x0, V::Or(V::ShiftLeft16(V::And(level, m63), 10), low), V::ShiftRight16(level, 6));
        }
        return true;
    }
};
// Coarse classes: a = s >> 3, or kSat where saturated; the fine class
// 15 (s & 7), 0 where saturated.
struct CoarseInnerKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                    uint16_t* column) {
        using I = typename V::I;
        constexpr int32_t n = V::kBytes / 2;
        if (w < n + 2) return false;
        VecColumnSums<V>(up, row, down, w, column);
        const I one = V::Set16(1), sat = V::Set16(static_cast<int16_t>(kExactSat)), seven = V::Set16(7), fifteen = V::Set16(15);
        for (int32_t x = 1; x < w - 1; x += n) {
            const int32_t x0 = std::min(x, w - 1 - n);
            I s, level, capped;
            VecSums<V>(row, column, x0, &s, &level, &capped);
            const I open = V::template Min<uint16_t>(V::Sub16(sat, capped), one);  // 1 unless saturated
            const I a = V::Add16(V::Mul16(V::ShiftRight16(s, 3), open), V::ShiftLeft16(V::Sub16(one, open), 7));
            V::Store(idx + x0, V::Or(V::ShiftLeft16(a, 8), level));
            if (sub) V::Store16ToBytes(sub + x0, V::Mul16(V::Mul16(V::And(s, seven), fifteen), open));
        }
        return true;
    }
};
inline void CoarseInner(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx, uint8_t* sub,
                        uint16_t* column) {
    if (!ImgSimdRun<CoarseInnerKernel>(ImgSimdLevel(), up, row, down, w, idx, sub, column)) CoarseInnerPlain(up, row, down, w, idx, sub, column);
}
inline void ExactInner(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint32_t* idx, uint16_t* column) {
    if (!ImgSimdRun<ExactInnerKernel>(ImgSimdLevel(), up, row, down, w, idx, column)) ExactInnerPlain(up, row, down, w, idx, column);
}

// The classes of a row from its own levels and those of the rows above and
// below (null outside the image). Coarse classes go to idx16 with their
// fine classes in `sub` (may be null, then `edge` takes them), exact ones
// to idx32. `apart(x, f)` is called for each edge pixel ranked apart.
template <bool kExact, class Apart>
inline void RowClasses(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, uint16_t* idx16, uint32_t* idx32,
                       uint8_t* sub, uint8_t* edge, uint16_t* column, Apart&& apart) {
    const auto one = [&](int32_t x) {
        const uint32_t f = EdgeF(up, row, down, w, x);
        if constexpr (kExact) {
            if (!ExactEdge(f, row[x], idx32 + x)) apart(x, f);
        } else {
            CoarseEdge(f, row[x], idx16 + x, (sub ? sub : edge) + x);
        }
    };
    if (!up || !down || w < kBlock + 2) {
        // Narrow rows: every pixel counts its neighbours as an edge pixel
        // does, which gives the inner ones their eight.
        for (int32_t x = 0; x < w; ++x) one(x);
        return;
    }
    one(0);
    if constexpr (kExact) ExactInner(up, row, down, w, idx32, column);
    else CoarseInner(up, row, down, w, idx16, sub, column);
    one(w - 1);
}

// Where runs of one exact class begin along a row: bit x % 64 of word
// x / 64 (pixel 0 always); idx[-1] and idx[w .. w + kIdxPad - 1] must be
// readable. Returns the number of runs.
// kIdxPad: the room on either side of a row of exact classes.
constexpr uint64_t kIdxPad = 16;
inline uint32_t RunStartsPlain(const uint32_t* idx, int32_t w, uint64_t* starts) {
    uint32_t runs = 0;
    for (int32_t x0 = 0; x0 < w; x0 += 64) {
        uint64_t m = 0;
        const int32_t n = std::min(64, w - x0);
        for (int32_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(x0 + i == 0 || idx[x0 + i] != idx[x0 + i - 1]) << i;
        starts[x0 >> 6] = m;
        runs += static_cast<uint32_t>(std::popcount(m));
    }
    return runs;
}
// The same kBytes / 4 pixels at a time (at most 16: within the padding).
struct RunStartsKernel {
    template <class V>
    static bool Run(const uint32_t* idx, int32_t w, uint64_t* starts, uint32_t* runs) {
        constexpr int32_t n = V::kBytes / 4;
        static_assert(64 % n == 0 && n <= static_cast<int32_t>(kIdxPad));
        *runs = 0;
        for (int32_t x0 = 0; x0 < w; x0 += 64) {
            uint64_t m = 0;
            for (int32_t i = 0; i < 64 && x0 + i < w; i += n) {
                const uint64_t same = V::TopBits32(V::Equal32(V::Load(idx + x0 + i), V::Load(idx + x0 + i - 1)));
                m |= (~same & ((uint64_t{1} << n) - 1)) << i;
            }
            const int32_t left = std::min(64, w - x0);
            if (left < 64) m &= (uint64_t{1} << left) - 1;
            if (x0 == 0) m |= 1;
            starts[x0 >> 6] = m;
            *runs += static_cast<uint32_t>(std::popcount(m));
        }
        return true;
    }
};
inline uint32_t RunStarts(const uint32_t* idx, int32_t w, uint64_t* starts) {
    uint32_t runs = 0;
    return ImgSimdRun<RunStartsKernel>(ImgSimdLevel(), idx, w, starts, &runs) ? runs : RunStartsPlain(idx, w, starts);
}

// Calls fn(begin, end) for each run of a row whose starts are marked.
template <class Fn>
inline void ForRuns(const uint64_t* starts, int32_t w, Fn&& fn) {
    int32_t begin = 0;
    for (int32_t word = 0; word << 6 < w; ++word) {
        uint64_t m = starts[word] & (word == 0 ? ~uint64_t{1} : ~uint64_t{0});
        while (m) {
            const int32_t x = word << 6 | std::countr_zero(m);
            m &= m - 1;
            fn(begin, x);
            begin = x;
        }
    }
    fn(begin, w);
}

// Runs are worth following one by one where they are this long on average.
constexpr uint32_t kRunLength = 3;

// Hands out the levels of rank order: the level of rank r is 255 - j for
// bounds[j] <= r < bounds[j + 1], 0 from `done` on. Ranks asked for must
// not fall.
struct LevelOfRank {
    const uint64_t* bounds;
    uint64_t done;
    uint32_t j = 0;
    uint8_t operator()(uint64_t r) {
        if (r >= done) return 0;
        while (bounds[j + 1] <= r) ++j;
        return static_cast<uint8_t>(255 - j);
    }
};

// Ranks that rise from pixel to pixel: the share changes only where a
// boundary is passed. `bound` is the first rank of the next share.
struct Cursor {
    uint64_t rank, bound;
    uint32_t j;  // share: level 255 - j, 0 from 256 (past `done`) on
    uint8_t level;
    void Start(uint64_t r, const uint64_t* bounds) {
        rank = r;
        j = 0;
        bound = bounds[1];
        level = 255;
        Advance(bounds);
    }
    void Advance(const uint64_t* bounds) {
        while (rank >= bound) {
            ++j;
            level = j < 256 ? static_cast<uint8_t>(255 - j) : 0;
            bound = j < 256 ? bounds[j + 1] : UINT64_MAX;
        }
    }
};

// An edge pixel ranked apart (exact classes): place, level, F, and its
// output level once ranked.
struct Apart {
    uint64_t place;
    uint16_t level, f;
    uint8_t out;
};

// Everything a call needs beyond its stack, kept by each calling thread so
// that a steady run of frames allocates nothing.
struct Scratch {
    Kept<uint32_t> counts;     // per band: its counters
    Kept<uint32_t> total;      // per class: the bands' sums
    Kept<uint32_t> snapshots;  // per band and block of rows: the band's counts of the tracked classes so far
    Kept<uint8_t> edges;       // per band: its first and last rows as they were
    Kept<uint16_t> idx16;      // per band: two rows of coarse classes
    Kept<uint32_t> idx32;      // per band: two rows of exact classes, each with room on both sides
    Kept<uint64_t> starts;     // per band: one row of run starts
    Kept<uint8_t> sub;         // per band: two rows of fine classes inside the coarse ones, one of scratch
    Kept<uint16_t> column;     // per band: one row of column sums
    Kept<uint32_t> list;       // per band: one row of positions
    Kept<uint16_t> tables;     // per class: level or cut class; then per band (from two bands on) its own copy
    Kept<uint64_t> items;      // listed pixels of cut coarse classes: place << 7 | fine class
    Kept<uint64_t> perBand;    // per band and cut class: first rank in the band, next item, first entry
    Kept<Cursor> cursors;      // per band and cut class
    Kept<uint64_t> events;     // per band: block << 16 | cut class
    Kept<Apart> apart;         // per band: edge pixels ranked apart; then all of them in rank order
    Kept<uint64_t> apartCount; // per band
    Kept<uint8_t> seen;        // the sample: one bit per exact class (kept clear)
    Kept<uint16_t> sample;     // the sample: per exact class its count (kept at zero)
    Kept<uint32_t> sampleIdx;  // the sample's classes
    Kept<uint8_t> rowCopies;   // per band: two rows as they were (levels as steps)
    Kept<uint64_t> marks;      // per band: one row of pixels to follow (levels as steps)
};

struct StepTables;
// Which road maps the inner pixels by steps: byte permutes, a vector
// level's lookups by lane, or none (the class table instead).
enum class StepRoad { kNone, kBytePermutes, kLanes };
struct StepClass;


struct Job {
    uint8_t* pixels;  // row y at pixels + y * stride, levels written in place
    uint64_t stride;
    int32_t w, h;
    uint64_t rowsPerBand;
    uint64_t blockRows;  // rows between notes of the tracked classes
    uint64_t blocksPerBand;
    uint32_t* counts;
    uint64_t countStride;  // entries per band in `counts`
    uint32_t* snapshots;
    const uint32_t* tracked;
    uint64_t trackedCount;
    uint8_t* edges;
    uint16_t* idx16;
    uint32_t* idx32;
    uint64_t* starts;
    uint8_t* sub;
    uint16_t* column;
    uint32_t* list;
    Apart* apart;
    uint64_t apartPerBand;
    uint64_t* apartCount;
    const uint16_t* table;  // per class: its level, or kStraddle (| kByPosition) | cut class
    uint16_t* tables;       // per band: its own copy (null with one band: it changes `table`)
    uint64_t classes;
    // Cut classes.
    uint64_t straddling;
    const uint32_t* straddlingClass;
    const uint64_t* bounds;  // share boundaries in rank order (LevelOfRank)
    uint64_t done;
    const uint16_t* bandState;  // per band and cut class: its first entry in the band (a level, or its own table entry)
    const uint64_t* bandRank;   // per band and cut class: first rank in the band
    const int32_t* trackedOf;   // per cut class: its tracked number, or -1
    Cursor* cursors;            // per band and cut class
    const uint64_t* eventBegin; // per band, and one past the last
    const uint64_t* events;     // block << 16 | cut class: a block where it changes level
    uint64_t* items;
    uint64_t* next;  // per band and cut class: its next item
    // Entries between bands in `next` and `cursors`: whole cache lines
    // apart, so that bands do not share one.
    uint64_t bandStride, cursorStride;
    bool runs;       // look for runs of one exact class along the rows
    // Levels as steps (StepRows).
    const StepTables* steps;
    StepRoad stepRoad;             // how the inner pixels are mapped
    int32_t simdLevel;             // the vector level of the call
    uint32_t stepK;                // boundaries per level at most
    const StepClass* stepClass;    // per cut class
    const uint64_t* bandEnd;       // per band and cut class: one past its last rank in the band
    uint8_t* rowCopies;            // per band: two rows
    uint64_t* marks;               // per band: one row of marks
};

inline void BandRows(const Job& job, uint64_t band, uint64_t* y0, uint64_t* y1) {
    *y0 = band * job.rowsPerBand;
    *y1 = std::min<uint64_t>(static_cast<uint64_t>(job.h), *y0 + job.rowsPerBand);
}
inline bool BlockEnds(const Job& job, uint64_t y, uint64_t y0, uint64_t y1) {
    return (y - y0) % job.blockRows == job.blockRows - 1 || y + 1 == y1;
}
// At the end of a block, each class followed in it (its events from `from`
// to `to`) takes the level its cursor has reached: take(class, level).
template <class Take>
inline void SettleBlockEvents(const Job& job, const uint64_t* from, const uint64_t* to, Cursor* cursors, Take&& take) {
    for (const uint64_t* e = from; e < to; ++e) {
        const uint32_t s = static_cast<uint32_t>(*e & 0xFFFF);
        Cursor& c = cursors[s];
        c.Advance(job.bounds);
        take(s, c.level);
    }
}
// The band's rows of exact classes: two, each kIdxPad in.
inline uint32_t* ExactRow(const Job& job, uint64_t band, int i) {
    return job.idx32 + (2 * band + static_cast<uint64_t>(i)) * (static_cast<uint64_t>(job.w) + 2 * kIdxPad) + kIdxPad;
}

// First pass: the band's class counts, the notes of the tracked classes,
// the edge pixels ranked apart, and copies of its first and last rows.
template <bool kExact>
void CountRows(void* ctx, uint64_t first, uint64_t count) {
    const Job& job = *static_cast<const Job*>(ctx);
    const uint64_t w = static_cast<uint64_t>(job.w), h = static_cast<uint64_t>(job.h);
    for (uint64_t band = first; band < first + count; ++band) {
        uint64_t y0, y1;
        BandRows(job, band, &y0, &y1);
        uint8_t* edges = job.edges + 2 * band * w;
        std::memcpy(edges, job.pixels + y0 * job.stride, w);
        std::memcpy(edges + w, job.pixels + (y1 - 1) * job.stride, w);
        uint32_t* c0 = job.counts + band * job.countStride;
        std::fill(c0, c0 + job.countStride, 0u);
        uint16_t* idx16 = kExact ? nullptr : job.idx16 + 2 * band * w;
        uint32_t* idx32 = kExact ? ExactRow(job, band, 0) : nullptr;
        uint64_t* starts = kExact ? job.starts + band * ((w + 63) / 64) : nullptr;
        uint8_t* scratch = job.sub + 3 * band * w;
        uint16_t* column = job.column + band * w;
        uint32_t* snap = job.snapshots + band * job.blocksPerBand * job.trackedCount;
        Apart* apart = job.apart ? job.apart + band * job.apartPerBand : nullptr;
        uint64_t apartCount = 0;
        const int32_t wi = job.w;
        if (kExact) {
            idx32[-1] = UINT32_MAX;  // no class: pixel 0 begins a run
            std::fill(idx32 + wi, idx32 + wi + kIdxPad, UINT32_MAX);
        }
        for (uint64_t y = y0; y < y1; ++y) {
            const uint8_t* row = job.pixels + y * job.stride;
            const uint64_t at = y * job.stride;
            RowClasses<kExact>(y == 0 ? nullptr : row - job.stride, row, y + 1 == h ? nullptr : row + job.stride, wi, idx16, idx32,
                               nullptr, scratch, column, [&](int32_t x, uint32_t f) {
                                   apart[apartCount++] = Apart{at + static_cast<uint64_t>(x), row[x], static_cast<uint16_t>(f), 0};
                               });
            if constexpr (kExact) {
                // Long runs (flat areas) add once per run.
                if (job.runs && RunStarts(idx32, wi, starts) * kRunLength < static_cast<uint32_t>(wi)) {
                    ForRuns(starts, wi, [&](int32_t b, int32_t e) { c0[idx32[b]] += static_cast<uint32_t>(e - b); });
                } else {
                    for (int32_t x = 0; x < wi; ++x) ++c0[idx32[x]];
                }
            } else {
                uint32_t *c1 = c0 + kCoarseStride, *c2 = c1 + kCoarseStride, *c3 = c2 + kCoarseStride;
                int32_t x = 0;
                for (; x + 4 <= wi; x += 4) {
                    ++c0[idx16[x]];
                    ++c1[idx16[x + 1]];
                    ++c2[idx16[x + 2]];
                    ++c3[idx16[x + 3]];
                }
                for (; x < wi; ++x) ++c0[idx16[x]];
            }
            if (BlockEnds(job, y, y0, y1)) {
                uint32_t* note = snap + (y - y0) / job.blockRows * job.trackedCount;
                for (uint64_t t = 0; t < job.trackedCount; ++t) {
                    const uint32_t k = job.tracked[t];
                    if constexpr (kExact) {
                        note[t] = c0[k];
                    } else {
                        constexpr uint32_t n = kCoarseStride;
                        note[t] = c0[k] + c0[k + n] + c0[k + 2 * n] + c0[k + 3 * n];
                    }
                }
            }
        }
        if constexpr (!kExact) {
            constexpr uint32_t n = kCoarseStride;
            for (uint32_t k = 0; k < kCoarseClasses; ++k) c0[k] += c0[k + n] + c0[k + 2 * n] + c0[k + 3 * n];
        }
        if (job.apartCount) job.apartCount[band] = apartCount;
    }
}

struct SumJob {
    uint32_t* total;  // per class
    const uint32_t* counts;
    uint64_t countStride, bands, classes, chunk;
};
// The bands' counts summed per class, by ranges of classes.
void SumRows(void* ctx, uint64_t first, uint64_t count) {
    const SumJob& job = *static_cast<const SumJob*>(ctx);
    for (uint64_t c = first; c < first + count; ++c) {
        const uint64_t k0 = c * job.chunk, k1 = std::min(job.classes, k0 + job.chunk);
        std::memcpy(job.total + k0, job.counts + k0, (k1 - k0) * sizeof(uint32_t));
        for (uint64_t band = 1; band < job.bands; ++band) {
            const uint32_t* b = job.counts + band * job.countStride;
            for (uint64_t k = k0; k < k1; ++k) job.total[k] += b[k];
        }
    }
}

// Runs fn(y, idx16, idx32, sub) on each row of the band with the classes of
// its pixels as they were, while fn overwrites the rows: the classes of the
// next row are made before fn writes this one, and those at the band's ends
// from the copies of the rows outside the band, which other bands
// overwrite.
template <bool kExact, class RowFn>
void ForBandRows(const Job& job, uint64_t band, RowFn&& fn) {
    const uint64_t w = static_cast<uint64_t>(job.w), h = static_cast<uint64_t>(job.h);
    uint64_t y0, y1;
    BandRows(job, band, &y0, &y1);
    uint16_t* idx16[2] = {nullptr, nullptr};
    uint32_t* idx32[2] = {nullptr, nullptr};
    if constexpr (kExact) {
        for (int i = 0; i < 2; ++i) {
            idx32[i] = ExactRow(job, band, i);
            idx32[i][-1] = UINT32_MAX;  // no class: pixel 0 begins a run
            std::fill(idx32[i] + w, idx32[i] + w + kIdxPad, UINT32_MAX);
        }
    } else {
        idx16[0] = job.idx16 + 2 * band * w, idx16[1] = idx16[0] + w;
    }
    uint8_t* sub[2] = {job.sub + 3 * band * w, job.sub + 3 * band * w + w};
    uint8_t* scratch = job.sub + 3 * band * w + 2 * w;
    uint16_t* column = job.column + band * w;
    const uint8_t* above = y0 == 0 ? nullptr : job.edges + 2 * (band - 1) * w + w;  // last row of the band above
    const uint8_t* below = y1 == h ? nullptr : job.edges + 2 * (band + 1) * w;      // first row of the band below
    const auto classes = [&](uint64_t y, int i) {
        const uint8_t* row = job.pixels + y * job.stride;
        const uint8_t* up = y == y0 ? above : row - job.stride;
        const uint8_t* down = y + 1 == y1 ? below : row + job.stride;
        RowClasses<kExact>(up, row, down, job.w, idx16[i], idx32[i], job.items ? sub[i] : nullptr, scratch, column,
                           [](int32_t, uint32_t) {});
    };
    classes(y0, 0);
    for (uint64_t y = y0; y < y1; ++y) {
        const int i = static_cast<int>((y - y0) & 1);
        if (y + 1 < y1) classes(y + 1, i ^ 1);
        fn(y, idx16[i], idx32[i], sub[i]);
    }
}

// Fills out[0 .. n) with v; may write up to 16 bytes when n <= 16 and
// `room` (bytes writable from out) allows, which later runs overwrite.
inline void FillRun(uint8_t* out, uint32_t n, uint8_t v, uint64_t room) {
    if (n <= 16 && room >= 16) {
        const uint64_t word = 0x0101010101010101ull * v;
        std::memcpy(out, &word, 8);
        std::memcpy(out + 8, &word, 8);
        return;
    }
    std::memset(out, v, n);
}

// Second pass: every pixel takes its entry in the band's table; the pixels
// of cut classes followed one by one are listed and mended after.
template <bool kExact>
void LevelRows(void* ctx, uint64_t first, uint64_t count) {
    const Job& job = *static_cast<const Job*>(ctx);
    for (uint64_t band = first; band < first + count; ++band) {
        uint64_t* next = job.next ? job.next + band * job.bandStride : nullptr;
        uint32_t* list = job.list + band * static_cast<uint64_t>(job.w);
        uint64_t* starts = kExact ? job.starts + band * ((static_cast<uint64_t>(job.w) + 63) / 64) : nullptr;
        Cursor* cursors = job.cursors + band * job.cursorStride;
        const uint64_t* bandRank = job.bandRank + band * job.straddling;
        const uint32_t* snap = job.snapshots + band * job.blocksPerBand * job.trackedCount;
        uint64_t y0, y1;
        BandRows(job, band, &y0, &y1);
        // The band's entries of its cut classes: a class ranked by position
        // takes the level of its next rank, and goes through its cursor only
        // where a share boundary falls among its pixels.
        uint16_t* table = const_cast<uint16_t*>(job.table);
        if (job.tables) {
            table = job.tables + band * job.classes;
            std::memcpy(table, job.table, job.classes * sizeof(uint16_t));
        }
        const uint16_t* state = job.bandState + band * job.straddling;
        const auto set = [&](uint64_t s, uint16_t e) { table[job.straddlingClass[s]] = e; };
        for (uint64_t s = 0; s < job.straddling; ++s) {
            set(s, state[s]);
            if (state[s] >= kStraddle) cursors[s].Start(bandRank[s], job.bounds);
        }
        const uint64_t* event = job.events + job.eventBegin[band];
        const uint64_t* const eventEnd = job.events + job.eventBegin[band + 1];
        const uint64_t* blockEvents = event;
        ForBandRows<kExact>(job, band, [&](uint64_t y, const uint16_t* idx16, const uint32_t* idx32, const uint8_t* sub) {
            const uint64_t block = (y - y0) / job.blockRows;
            if ((y - y0) % job.blockRows == 0) {
                // Classes whose share changes in this block: followed one
                // by one from the block's first rank of theirs.
                blockEvents = event;
                for (; event < eventEnd && *event >> 16 == block; ++event) {
                    const uint32_t s = static_cast<uint32_t>(*event & 0xFFFF);
                    const uint64_t before = block > 0 ? snap[(block - 1) * job.trackedCount + static_cast<uint64_t>(job.trackedOf[s])] : 0;
                    cursors[s].Start(bandRank[s] + before, job.bounds);
                    set(s, static_cast<uint16_t>(kStraddle | kByPosition | s));
                }
            }
            // Locals: the stores could otherwise be taken to change the job.
            const int32_t w = job.w;
            const uint64_t at = y * job.stride;
            uint8_t* out = job.pixels + at;
            const auto entry = [&](int32_t x) -> uint32_t { return kExact ? table[idx32[x]] : table[idx16[x]]; };
            // The ranks of `n` pixels of a followed class from x on.
            const auto follow = [&](uint32_t t, uint32_t x, uint32_t n) {
                if (!(t & kByPosition)) {
                    job.items[next[t & 0xFF]++] = (at + x) << 7 | sub[x];
                    return;
                }
                Cursor& c = cursors[t & 0xFF];
                while (n) {
                    if (c.rank >= c.bound) c.Advance(job.bounds);
                    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n, c.bound - c.rank));
                    if (take == 1) out[x] = c.level;
                    else std::memset(out + x, c.level, take);
                    c.rank += take;
                    x += take;
                    n -= take;
                }
            };
            if (kExact && job.runs && RunStarts(idx32, w, starts) * kRunLength < static_cast<uint32_t>(w)) {
                // Long runs (flat areas) are written run by run.
                ForRuns(starts, w, [&](int32_t b, int32_t e) {
                    const uint32_t v = entry(b);
                    if (v < kStraddle) FillRun(out + b, static_cast<uint32_t>(e - b), static_cast<uint8_t>(v), static_cast<uint64_t>(w - b));
                    else follow(v, static_cast<uint32_t>(b), static_cast<uint32_t>(e - b));
                });
            } else {
                // Eight pixels go at a time and are listed only when one of
                // them is followed (few are), which keeps the listing out of
                // the common path.
                uint32_t m = 0;
                int32_t x0 = 0;
                for (; x0 + 8 <= w; x0 += 8) {
                    uint32_t any = 0;
                    for (int32_t i = 0; i < 8; ++i) {
                        const uint32_t v = entry(x0 + i);
                        out[x0 + i] = static_cast<uint8_t>(v);
                        any |= v;
                    }
                    if (any < kStraddle) continue;
                    for (int32_t i = 0; i < 8; ++i) {
                        list[m] = static_cast<uint32_t>(x0 + i);
                        m += entry(x0 + i) >= kStraddle;
                    }
                }
                for (int32_t x = x0; x < w; ++x) {
                    const uint32_t v = entry(x);
                    out[x] = static_cast<uint8_t>(v);
                    list[m] = static_cast<uint32_t>(x);
                    m += v >= kStraddle;
                }
                for (uint32_t i = 0; i < m; ++i) follow(entry(static_cast<int32_t>(list[i])), list[i], 1);
            }
            if (BlockEnds(job, y, y0, y1)) {
                SettleBlockEvents(job, blockEvents, event, cursors, set);
                blockEvents = event;
            }
        });
    }
}

// ---- Levels as steps (exact classes) ----
//
// Within one level the output falls by one at each share boundary that the
// level's ranks pass, and ranks fall as the neighbourhood sum s does. So a
// level L cut by few boundaries maps its pixels by comparisons alone: the
// level of its first rank, less one for every boundary i of L with
// s < u_i(L); u_i is the sum of the first class past the boundary plus
// one, or the sum of the class that the boundary cuts (followed pixel by
// pixel where its level is not settled). The second pass then needs no
// class table: on processors with byte permutes the tables by level sit in
// registers and 64 pixels go at a time.
constexpr int kMaxSteps = 4;
struct StepTables {
    uint8_t base[256];             // level of the first rank of each level
    uint8_t lo[kMaxSteps][256];    // low byte of u_i
    uint8_t hs[kMaxSteps][256];    // high bits of u_i, | kStepSettled unless the pixels of sum u_i are followed
    uint8_t cls[kMaxSteps][256];   // the cut class of boundary i (where it cuts one)
    // The same per level in two words for processors without byte
    // permutes, which look them up by level in 32-bit lanes: base | f0 << 8
    // | f1 << 19, and f2 | f3 << 11, f_i = u_i | 1024 where settled. The
    // lanes compare sums capped at 1021, or at 1020 at level 0 (where the
    // sums from 1020 on saturate), so level 0 finds its saturated class and
    // the bound above it one lower.
    int32_t packed[2][256];
};
constexpr uint8_t kStepSettled = 0x40;

inline void StepPack(StepTables& t, uint32_t level) {
    uint32_t f[kMaxSteps];
    for (int i = 0; i < kMaxSteps; ++i) {
        const uint32_t hs = t.hs[i][level];
        uint32_t u = (hs & (kStepSettled - 1)) << 8 | t.lo[i][level];
        if (level == 0 && u > kExactSat - 1) --u;
        f[i] = u | (hs & kStepSettled ? 1024u : 0u);
    }
    t.packed[0][level] = static_cast<int32_t>(t.base[level] | f[0] << 8 | f[1] << 19);
    t.packed[1][level] = static_cast<int32_t>(f[2] | f[3] << 11);
}

// A cut class: its level and sum, its boundaries (slots first .. first +
// count - 1 of its level) and the level of its first rank.
struct StepClass {
    uint8_t level, first, count, top;
    uint16_t s;
};

// The pixels of a cut class either follow their cursor or take one level:
// top - m, the first m of its boundaries passed.
inline void StepFollow(StepTables& t, const StepClass& c) {
    for (uint32_t i = c.first; i < c.first + c.count; ++i) {
        t.lo[i][c.level] = static_cast<uint8_t>(c.s & 0xFF);
        t.hs[i][c.level] = static_cast<uint8_t>(c.s >> 8);
    }
    StepPack(t, c.level);
}
inline void StepSettle(StepTables& t, const StepClass& c, uint8_t level) {
    const uint32_t m = static_cast<uint32_t>(c.top - level);
    for (uint32_t i = 0; i < c.count; ++i) {
        const uint32_t u = c.s + (i < m ? 1u : 0u);
        t.lo[c.first + i][c.level] = static_cast<uint8_t>(u & 0xFF);
        t.hs[c.first + i][c.level] = static_cast<uint8_t>(u >> 8 | kStepSettled);
    }
    StepPack(t, c.level);
}
// The level of a pixel of level L and sum s; *cut gets the cut class whose
// pixels are followed, or -1.
inline uint32_t StepLevel(const StepTables& t, uint32_t steps, uint32_t level, uint32_t s, int32_t* cut) {
    uint32_t out = t.base[level];
    *cut = -1;
    for (uint32_t i = 0; i < steps; ++i) {
        const uint32_t hs = t.hs[i][level], u = (hs & (kStepSettled - 1)) << 8 | t.lo[i][level];
        out -= s < u;
        if (s == u && !(hs & kStepSettled)) *cut = t.cls[i][level];
    }
    return out;
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Inner pixels 1 .. w-2 of an inner row (w >= 66), 64 at a time (the last
// block overlapping the one before): their levels to `out`, and the pixels
// to follow marked in `marks` (bit x % 64 of word x / 64, cleared first).
// `row` and `up` must not be `out`. Whether any is marked.
template <int kSteps>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool StepRowAvx512(const uint8_t* up, const uint8_t* row,
                                                                          const uint8_t* down, int32_t w,
                                                                          const StepTables& t, uint8_t* out,
                                                                          uint16_t* column, uint64_t* marks) {
    for (int32_t x = 0; x < w; x += 32) {
        const int32_t x0 = std::min(x, w - 32);
        const __m512i u = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + x0)));
        const __m512i r = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x0)));
        const __m512i d = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(down + x0)));
        _mm512_storeu_si512(column + x0, _mm512_add_epi16(_mm512_add_epi16(u, r), d));
    }
    std::fill(marks, marks + (w + 63) / 64 + 1, uint64_t{0});
    __m512i base[4], lo[kSteps][4], hs[kSteps][4];
    for (int j = 0; j < 4; ++j) {
        base[j] = _mm512_loadu_si512(t.base + 64 * j);
        for (int i = 0; i < kSteps; ++i) {
            lo[i][j] = _mm512_loadu_si512(t.lo[i] + 64 * j);
            hs[i][j] = _mm512_loadu_si512(t.hs[i] + 64 * j);
        }
    }
    const __m512i one16 = _mm512_set1_epi16(1), sat = _mm512_set1_epi16(static_cast<int16_t>(kExactSat));
    const __m512i one8 = _mm512_set1_epi8(1), high = _mm512_set1_epi8(kStepSettled - 1);
    alignas(64) uint8_t evenOdd[2][64];
    for (int i = 0; i < 64; ++i) evenOdd[0][i] = static_cast<uint8_t>(2 * i), evenOdd[1][i] = static_cast<uint8_t>(2 * i + 1);
    const __m512i even = _mm512_load_si512(evenOdd[0]), odd = _mm512_load_si512(evenOdd[1]);
    __mmask64 any = 0;
    for (int32_t x = 1; x < w - 1; x += 64) {
        const int32_t x0 = std::min(x, w - 1 - 64);
        const __m512i level = _mm512_loadu_si512(row + x0);
        __m512i s[2];
        for (int half = 0; half < 2; ++half) {
            const int32_t at = x0 + 32 * half;
            const __m512i l16 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at)));
            const __m512i sum = _mm512_sub_epi16(
                _mm512_add_epi16(_mm512_add_epi16(_mm512_loadu_si512(column + at - 1), _mm512_loadu_si512(column + at)),
                                 _mm512_loadu_si512(column + at + 1)),
                l16);
            const __m512i bumped = _mm512_mask_add_epi16(sum, _mm512_cmpeq_epi16_mask(l16, _mm512_setzero_si512()), sum, one16);
            s[half] = _mm512_mask_mov_epi16(sum, _mm512_cmpge_epu16_mask(bumped, sat), sat);
        }
        const __m512i sLo = _mm512_permutex2var_epi8(s[0], even, s[1]), sHi = _mm512_permutex2var_epi8(s[0], odd, s[1]);
        const __mmask64 upper = _mm512_movepi8_mask(level);
        // Tables of 256 bytes by level: two permutes of 128, picked by bit 7.
#define KV_STEP_LOOKUP(table)                                                                  \
    _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8((table)[0], level, (table)[1]), \
                           _mm512_permutex2var_epi8((table)[2], level, (table)[3]))
        __m512i res = KV_STEP_LOOKUP(base);
        __mmask64 follow = 0;
        for (int i = 0; i < kSteps; ++i) {
            const __m512i uLo = KV_STEP_LOOKUP(lo[i]), uHs = KV_STEP_LOOKUP(hs[i]), uHi = _mm512_and_si512(uHs, high);
            const __mmask64 eqLo = _mm512_cmpeq_epi8_mask(sLo, uLo);
            const __mmask64 below = _mm512_cmplt_epu8_mask(sHi, uHi) | (_mm512_cmpeq_epi8_mask(sHi, uHi) & _mm512_cmplt_epu8_mask(sLo, uLo));
            res = _mm512_mask_sub_epi8(res, below, res, one8);
            follow |= _mm512_cmpeq_epi8_mask(sHi, uHs) & eqLo;
        }
        _mm512_storeu_si512(out + x0, res);
        const uint32_t word = static_cast<uint32_t>(x0) >> 6, shift = static_cast<uint32_t>(x0) & 63;
        marks[word] |= static_cast<uint64_t>(follow) << shift;
        if (shift) marks[word + 1] |= static_cast<uint64_t>(follow) >> (64 - shift);
        any |= follow;
    }
    return any != 0;
#undef KV_STEP_LOOKUP
}
#pragma GCC diagnostic pop
#endif

// The same for every vector width (simd_vec.h) in 16-bit lanes, kBytes / 2
// pixels at a time: each pixel looks up its level's words of the tables in
// 32-bit lanes (one gather per half for up to two boundaries, two for
// more), whose fields come back to 16-bit lanes for the comparisons. With
// s the sum capped as StepTables says, a boundary with field f = u | 1024
// (settled) is passed where s < u, and marks the pixel to follow where
// s == f, that is s == u and not settled.
template <int kSteps>
struct StepRowKernel {
    template <class V>
    static bool Run(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, const StepTables* t, uint8_t* out,
                    uint16_t* column, uint64_t* marks, bool* marked) {
        using I = typename V::I;
        constexpr int32_t n = V::kBytes / 2;
        if (w < n + 2) return false;
        VecColumnSums<V>(up, row, down, w, column);
        std::fill(marks, marks + (w + 63) / 64 + 1, uint64_t{0});
        const I below = V::Set16(static_cast<int16_t>(kExactSat - 1)), sat = V::Set16(static_cast<int16_t>(kExactSat)),
                value = V::Set16(1023), low8 = V::Set32(255), field = V::Set32(2047);
        uint64_t any = 0, gathered = 0;
        uint32_t wordAt = 0;
        const auto step = [&](const I& f, const I& s, I* res, I* follow) {
            *res = V::Add16(*res, V::Greater16(V::And(f, value), s));  // -1 where passed
            *follow = V::Or(*follow, V::Equal16(f, s));
        };
        for (int32_t x = 1; x < w - 1; x += n) {
            const int32_t x0 = std::min(x, w - 1 - n);
            const I level = V::LoadBytesTo16(row + x0);
            const I sum = V::Sub16(V::Add16(V::Add16(V::Load(column + x0 - 1), V::Load(column + x0)), V::Load(column + x0 + 1)), level);
            const I s = V::template Min<uint16_t>(sum, V::template Min<uint16_t>(V::Add16(level, below), sat));
            // The words of the two halves (as the widening splits them),
            // their fields narrowed back into the pixels' order.
            const I lo = V::Widen16To32Lo(level), hi = V::Widen16To32Hi(level);
            const I a0 = V::Gather32(t->packed[0], lo), a1 = V::Gather32(t->packed[0], hi);
            I res = V::Narrow32To16(V::And(a0, low8), V::And(a1, low8)), follow = V::Zero();
            step(V::Narrow32To16(V::And(V::ShiftRight32(a0, 8), field), V::And(V::ShiftRight32(a1, 8), field)), s, &res, &follow);
            if constexpr (kSteps > 1) step(V::Narrow32To16(V::ShiftRight32(a0, 19), V::ShiftRight32(a1, 19)), s, &res, &follow);
            if constexpr (kSteps > 2) {
                const I b0 = V::Gather32(t->packed[1], lo), b1 = V::Gather32(t->packed[1], hi);
                step(V::Narrow32To16(V::And(b0, field), V::And(b1, field)), s, &res, &follow);
                if constexpr (kSteps > 3) step(V::Narrow32To16(V::ShiftRight32(b0, 11), V::ShiftRight32(b1, 11)), s, &res, &follow);
            }
            V::Store16ToBytes(out + x0, res);
            // The marks of a word gather in a register, which goes out when
            // the blocks move on to the next word: no branch on whether a
            // block marks any (a few in every row do, at random), and no
            // store waits on the one before.
            const uint64_t bits = V::TopBits16(follow);
            const uint32_t word = static_cast<uint32_t>(x0) >> 6, shift = static_cast<uint32_t>(x0) & 63;
            if (word != wordAt) {
                marks[wordAt] |= gathered;
                gathered = 0;
                wordAt = word;
            }
            gathered |= bits << shift;
            if (shift + n > 64) marks[word + 1] |= bits >> (64 - shift);
            any |= bits;
        }
        marks[wordAt] |= gathered;
        *marked = any != 0;
        return true;
    }
};

inline StepRoad StepRoadInForce(int32_t level) {
#if defined(__x86_64__)
    if (ImgSimdAvx512Vbmi()) return StepRoad::kBytePermutes;
#endif
    return KV_SIMD_WIDTHS && level >= kImgSimdAvx2 ? StepRoad::kLanes : StepRoad::kNone;
}
// The same in plain code, for a row the vector code declines: each pixel's
// level by StepLevel, marked where its boundary's class is followed.
inline bool StepRowPlain(uint32_t steps, const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w, const StepTables& t,
                         uint8_t* out, uint16_t* column, uint64_t* marks) {
    for (int32_t x = 0; x < w; ++x) column[x] = static_cast<uint16_t>(up[x] + row[x] + down[x]);
    std::fill(marks, marks + (w + 63) / 64 + 1, uint64_t{0});
    bool any = false;
    for (int32_t x = 1; x < w - 1; ++x) {
        const uint32_t level = row[x], s = static_cast<uint32_t>(column[x - 1] + column[x] + column[x + 1] - level);
        int32_t cut;
        out[x] = static_cast<uint8_t>(StepLevel(t, steps, level, s + (level == 0) >= kExactSat ? kExactSat : s, &cut));
        if (cut >= 0) {
            marks[x >> 6] |= uint64_t{1} << (x & 63);
            any = true;
        }
    }
    return any;
}
template <int kSteps>
inline bool StepRowOf(StepRoad road, int32_t level, const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t w,
                      const StepTables& t, uint8_t* out, uint16_t* column, uint64_t* marks) {
#if defined(__x86_64__)
    if (road == StepRoad::kBytePermutes) {
        ImgSimdNote(level, true);
        return StepRowAvx512<kSteps>(up, row, down, w, t, out, column, marks);
    }
#endif
    bool marked = false;
    if (!ImgSimdRun<StepRowKernel<kSteps>>(level, up, row, down, w, &t, out, column, marks, &marked))
        return StepRowPlain(kSteps, up, row, down, w, t, out, column, marks);
    return marked;
}
// Inner pixels 1 .. w-2 of an inner row: their levels to `out`, the pixels
// to follow marked in `marks`; whether any is marked.
inline bool StepRowInner(StepRoad road, int32_t level, uint32_t steps, const uint8_t* up, const uint8_t* row, const uint8_t* down,
                         int32_t w, const StepTables& t, uint8_t* out, uint16_t* column, uint64_t* marks) {
    switch (steps) {
        case 1: return StepRowOf<1>(road, level, up, row, down, w, t, out, column, marks);
        case 2: return StepRowOf<2>(road, level, up, row, down, w, t, out, column, marks);
        case 3: return StepRowOf<3>(road, level, up, row, down, w, t, out, column, marks);
        default: return StepRowOf<4>(road, level, up, row, down, w, t, out, column, marks);
    }
}
// Rows this narrow keep to the class table.
constexpr int32_t kStepMinWidth = 66;

// Second pass by steps: LevelRows without a class table.
void StepRows(void* ctx, uint64_t first, uint64_t count) {
    const Job& job = *static_cast<const Job*>(ctx);
    const uint64_t w = static_cast<uint64_t>(job.w), h = static_cast<uint64_t>(job.h);
    const int32_t wi = job.w;
    for (uint64_t band = first; band < first + count; ++band) {
        uint64_t y0, y1;
        BandRows(job, band, &y0, &y1);
        StepTables t = *job.steps;
        Cursor* cursors = job.cursors + band * job.cursorStride;
        const uint64_t* bandRank = job.bandRank + band * job.straddling;
        const uint64_t* bandEnd = job.bandEnd + band * job.straddling;
        const uint32_t* snap = job.snapshots + band * job.blocksPerBand * job.trackedCount;
        // Per cut class: followed, or its level; a followed class not tracked
        // takes its level as a whole once its cursor has passed its last
        // boundary in the band.
        bool followed[kMaxStraddle];
        uint8_t settled[kMaxStraddle];
        const auto settle = [&](uint64_t s, uint8_t level) {
            followed[s] = false;
            settled[s] = level;
            StepSettle(t, job.stepClass[s], level);
        };
        const auto follow = [&](uint64_t s, uint64_t rank) {
            followed[s] = true;
            cursors[s].Start(rank, job.bounds);
            StepFollow(t, job.stepClass[s]);
        };
        const uint16_t* state = job.bandState + band * job.straddling;
        for (uint64_t s = 0; s < job.straddling; ++s) {
            if (state[s] >= kStraddle) follow(s, bandRank[s]);
            else settle(s, static_cast<uint8_t>(state[s]));
        }
        // One pixel of cut class s.
        const auto take = [&](uint64_t s) -> uint8_t {
            if (!followed[s]) return settled[s];
            Cursor& c = cursors[s];
            if (c.rank >= c.bound) c.Advance(job.bounds);
            const uint8_t level = c.level;
            ++c.rank;
            if (job.trackedOf[s] < 0) {
                if (c.rank >= c.bound) c.Advance(job.bounds);
                if (c.bound >= bandEnd[s]) settle(s, c.level);
            }
            return level;
        };
        uint8_t* copies = job.rowCopies + 2 * band * w;
        uint64_t* marks = job.marks + band * ((w + 63) / 64 + 1);
        uint16_t* column = job.column + band * w;
        const uint8_t* above = y0 == 0 ? nullptr : job.edges + 2 * (band - 1) * w + w;  // last row of the band above
        const uint8_t* below = y1 == h ? nullptr : job.edges + 2 * (band + 1) * w;      // first row of the band below
        const uint64_t* event = job.events + job.eventBegin[band];
        const uint64_t* const eventEnd = job.events + job.eventBegin[band + 1];
        const uint64_t* blockEvents = event;
        for (uint64_t y = y0; y < y1; ++y) {
            const uint64_t block = (y - y0) / job.blockRows;
            if ((y - y0) % job.blockRows == 0) {
                blockEvents = event;
                for (; event < eventEnd && *event >> 16 == block; ++event) {
                    const uint32_t s = static_cast<uint32_t>(*event & 0xFFFF);
                    const uint64_t before = block > 0 ? snap[(block - 1) * job.trackedCount + static_cast<uint64_t>(job.trackedOf[s])] : 0;
                    follow(s, bandRank[s] + before);
                }
            }
            // The row as it was (the rows around it read it after it is
            // written), and the row above as it was.
            uint8_t* out = job.pixels + y * job.stride;
            uint8_t* row = copies + ((y - y0) & 1) * w;
            std::memcpy(row, out, w);
            const uint8_t* up = y == y0 ? above : copies + ((y - y0 + 1) & 1) * w;
            const uint8_t* down = y + 1 == y1 ? below : out + job.stride;
            const auto edge = [&](int32_t x) {
                const uint32_t f = EdgeF(up, row, down, wi, x), level = row[x];
                const bool sat = SaturatedF(f, level);
                if (!sat && f % 15 != 0) return;  // ranked apart: mended after
                int32_t cut;
                const uint32_t v = StepLevel(t, job.stepK, level, sat ? kExactSat : f / 15, &cut);
                out[x] = cut < 0 ? static_cast<uint8_t>(v) : take(static_cast<uint64_t>(cut));
            };
            if (!up || !down) {
                for (int32_t x = 0; x < wi; ++x) edge(x);
            } else {
                const bool marked = StepRowInner(job.stepRoad, job.simdLevel, job.stepK, up, row, down, wi, t, out, column, marks);
                edge(0);
                if (marked) {
                    for (uint64_t word = 0; word <= w / 64; ++word) {
                        for (uint64_t m = marks[word]; m; m &= m - 1) {
                            const uint64_t x = word << 6 | static_cast<uint64_t>(std::countr_zero(m));
                            const uint32_t s = static_cast<uint32_t>(column[x - 1] + column[x] + column[x + 1] - row[x]);
                            const uint32_t level = row[x];
                            // The class may have taken its level on the way.
                            int32_t cut;
                            const uint32_t v = StepLevel(t, job.stepK, level, s + (level == 0) >= kExactSat ? kExactSat : s, &cut);
                            out[x] = cut < 0 ? static_cast<uint8_t>(v) : take(static_cast<uint64_t>(cut));
                        }
                    }
                }
                edge(wi - 1);
            }
            if (BlockEnds(job, y, y0, y1)) {
                SettleBlockEvents(job, blockEvents, event, cursors, settle);
                blockEvents = event;
            }
        }
    }
}

struct StraddleJob {
    const uint64_t* bounds;
    uint64_t done;
    const uint64_t* itemBegin;  // per cut class, and one past the last
    const uint64_t* rankBase;   // per cut class: its first rank
    const uint64_t* items;
    uint8_t* out;
};

// The listed pixels of each cut coarse class ranked by fine class (greater
// first), then by scan order, which the items keep.
void StraddleRows(void* ctx, uint64_t first, uint64_t count) {
    constexpr uint32_t kFineMask = 127;
    const StraddleJob& job = *static_cast<const StraddleJob*>(ctx);
    for (uint64_t k = first; k < first + count; ++k) {
        const uint64_t b = job.itemBegin[k], e = job.itemBegin[k + 1];
        if (b == e) continue;
        uint64_t place[kFineMask + 1] = {};
        for (uint64_t i = b; i < e; ++i) ++place[job.items[i] & kFineMask];
        uint64_t at = job.rankBase[k];
        for (int32_t f = kFineMask; f >= 0; --f) {
            const uint64_t c = place[f];
            place[f] = at;
            at += c;
        }
        // Ranks rise within each fine class: each keeps the share of its
        // next rank, which only moves forward.
        uint32_t share[kFineMask + 1];
        LevelOfRank level{job.bounds, job.done};
        for (int32_t f = kFineMask; f >= 0; --f) {
            level(place[f]);
            share[f] = level.j;
        }
        for (uint64_t i = b; i < e; ++i) {
            const uint64_t item = job.items[i];
            const uint32_t f = static_cast<uint32_t>(item & kFineMask);
            const uint64_t r = place[f]++;
            uint32_t j = share[f];
            while (j < 256 && job.bounds[j + 1] <= r) ++j;
            share[f] = j;
            job.out[item >> 7] = r >= job.done ? 0 : static_cast<uint8_t>(255 - j);
        }
    }
}

struct LevelJob {
    uint8_t* pixels;  // row y at pixels + y * stride
    uint64_t w, stride, rowsPerChunk, h;
    const uint8_t* lut;  // level by level, when no level is cut by a share boundary
};

void MapLevelRows(void* ctx, uint64_t first, uint64_t count) {
    const LevelJob& job = *static_cast<const LevelJob*>(ctx);
    uint8_t lut[256];
    std::memcpy(lut, job.lut, sizeof lut);
    for (uint64_t c = first; c < first + count; ++c) {
        for (uint64_t y = c * job.rowsPerChunk; y < std::min(job.h, (c + 1) * job.rowsPerChunk); ++y) {
            uint8_t* p = job.pixels + y * job.stride;
            for (uint64_t x = 0; x < job.w; ++x) p[x] = lut[p[x]];
        }
    }
}

// Rows of the sample that picks the class resolution.
constexpr uint64_t kSampleRows = 8;

// Whether exact classes suit the image, judged from a sample of its inner
// rows: they do unless most pixels of the sample (other than saturated
// ones) have a class of their own (noise), whose counters would not stay
// in cache. Then the classes
// that hold many of the sample's pixels are the ones to note every few
// rows (ascending), and runs are looked for where the sample has long ones.
bool ChooseExact(const uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, Scratch& scratch, uint32_t* tracked,
                 uint64_t* trackedCount, bool* runs) {
    *trackedCount = 0;
    *runs = false;
    if (w < kBlock + 2) return false;
    const uint64_t wu = static_cast<uint64_t>(w), rows = std::min<uint64_t>(kSampleRows, static_cast<uint64_t>(h) - 2);
    bool freshSeen = false, freshCount = false;
    uint8_t* seen = scratch.seen.Get(kExactClasses / 8, &freshSeen);
    uint16_t* count = scratch.sample.Get(kExactClasses, &freshCount);
    uint32_t* idx = scratch.sampleIdx.Get(rows * wu);
    uint16_t* column = scratch.column.Get(wu);
    // Both tables are cleared when made and kept clear: a call clears only
    // what it marked.
    if (seen && freshSeen) std::fill(seen, seen + kExactClasses / 8, uint8_t{0});
    if (count && freshCount) std::fill(count, count + kExactClasses, uint16_t{0});
    if (!seen || !count || !idx || !column) return false;
    uint64_t distinct = 0, n = 0, done = 0, starts = 0, saturated = 0;
    for (; done < rows; ++done) {
        const uint64_t y = 1 + done * (static_cast<uint64_t>(h) - 2) / rows;
        const uint8_t* row = pixels + y * stride;
        uint32_t* out = idx + done * wu;
        ExactInner(row - stride, row, row + stride, w, out, column);
        for (int32_t x = 1; x + 1 < w; ++x) {
            const uint32_t k = out[x];
            starts += x == 1 || k != out[x - 1];
            // The saturated classes (often half of a noisy frame) say
            // nothing of the others' number.
            const bool sat = ((k & 1023) ^ Swizzle(k >> 10)) == kExactSat;
            saturated += sat;
            distinct += !sat && !(seen[k >> 3] >> (k & 7) & 1);
            seen[k >> 3] = static_cast<uint8_t>(seen[k >> 3] | 1 << (k & 7));
        }
        n += wu - 2;
    }
    const bool exact = distinct * 4 <= (n - saturated) * 3;
    // Runs of one class (flat areas) long enough to count and write run by
    // run.
    *runs = starts * kRunLength < n;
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
    each([&](uint32_t k) { seen[k >> 3] = 0; });
    return exact;
}

}  // namespace flat8

// Flattens an 8-bit grey image of at least 3 x 3 and fewer than 2^32 pixels
// (row y at pixels + y * stride) with equal shares, in place, in exact or
// coarse classes; `tracked` (ascending) are noted every few rows; with
// `runs` (exact classes) rows of long runs of one class are counted and
// written run by run. 0 when memory runs out (image unchanged).
template <bool kExact>
int32_t FlattenGray8As(uint8_t* pixels, int32_t w, int32_t h, uint64_t stride, flat8::Scratch& scratch, const uint32_t* tracked,
                       uint64_t trackedCount, bool runs) {
    using namespace flat8;
    constexpr uint32_t kClasses = kExact ? kExactClasses : kCoarseClasses;
    const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const uint64_t wu = static_cast<uint64_t>(w), hu = static_cast<uint64_t>(h);
    const uint64_t threads = std::max<uint64_t>(1, g_PoolThreadCount.load());
    const uint64_t bands = std::min<uint64_t>(hu, threads);
    const uint64_t rowsPerBand = (hu + bands - 1) / bands;
    const uint64_t used = (hu + rowsPerBand - 1) / rowsPerBand;

    // The equal shares, as AssignShares hands them out.
    uint64_t bounds[257];
    const double quantum = static_cast<double>(n) / 256.0;
    double carried = 0.0;
    uint64_t done = 0;
    bounds[0] = 0;
    for (uint32_t j = 0; j <= 255; ++j) {
        carried += quantum;
        const double k = std::trunc(carried);
        carried -= k;
        done += std::min<uint64_t>(static_cast<uint64_t>(k), n - done);
        bounds[j + 1] = done;
    }

    Job job{};
    job.pixels = pixels;
    job.stride = stride;
    job.w = w;
    job.h = h;
    job.rowsPerBand = rowsPerBand;
    // Notes cost about a 32nd of the pixels' own counting.
    job.blockRows = std::max<uint64_t>(1, trackedCount * 32 / wu);
    job.blocksPerBand = (rowsPerBand + job.blockRows - 1) / job.blockRows;
    job.countStride = kExact ? kExactClasses : 4 * kCoarseStride;
    job.counts = scratch.counts.Get(used * job.countStride);
    job.tracked = tracked;
    job.trackedCount = trackedCount;
    job.snapshots = scratch.snapshots.Get(std::max<uint64_t>(1, used * job.blocksPerBand * trackedCount));
    job.edges = scratch.edges.Get(2 * used * wu);
    if (kExact) {
        job.idx32 = scratch.idx32.Get(2 * used * (wu + 2 * kIdxPad));
        job.starts = scratch.starts.Get(used * ((wu + 63) / 64));
    } else {
        job.idx16 = scratch.idx16.Get(2 * used * wu);
    }
    job.sub = scratch.sub.Get(3 * used * wu);
    job.column = scratch.column.Get(used * wu);
    job.list = scratch.list.Get(used * wu);
    job.classes = kClasses;
    // A copy of the table per band (from two on), which the band changes.
    const bool copies = used > 1;
    uint16_t* table = scratch.tables.Get((copies ? used + 1 : 1) * kClasses);
    job.table = table;
    job.tables = copies ? table + kClasses : nullptr;
    job.bounds = bounds;
    job.done = done;
    job.runs = runs;
    if (kExact) {
        job.apartPerBand = 2 * rowsPerBand + 2 * wu;
        job.apart = scratch.apart.Get(2 * used * job.apartPerBand);
        job.apartCount = scratch.apartCount.Get(used);
        if (!job.apart || !job.apartCount || !job.idx32 || !job.starts) return 0;
    }
    if (!job.counts || !job.snapshots || !job.edges || !(job.idx16 || job.idx32) || !job.sub || !job.column || !job.list || !table)
        return 0;
    PoolParallelFor(CountRows<kExact>, &job, used);
    const uint32_t* total = job.counts;
    if (used > 1) {
        uint32_t* sum = scratch.total.Get(kClasses);
        if (!sum) return 0;
        const uint64_t chunks = std::min<uint64_t>(4 * threads, kClasses / 1024);
        SumJob sj{sum, job.counts, job.countStride, used, kClasses, (kClasses + chunks - 1) / chunks};
        PoolParallelFor(SumRows, &sj, chunks);
        total = sum;
    }
    const auto bandCount = [&](uint64_t band, uint32_t k) -> uint64_t { return job.counts[band * job.countStride + k]; };
    // Exact classes: per level its pixels (but those ranked apart) and the
    // blocks of eight classes (as they lie) that hold any, so that the
    // walks below pass over the many empty classes quickly.
    uint64_t levelTotal[256];
    uint64_t blocks[512];
    if (kExact) {
        for (uint32_t v = 0; v < 256; ++v) {
            const uint32_t* row = total + (v << 10);
            uint64_t sum = 0, bits[2] = {0, 0};
            for (uint32_t b = 0; b < 128; ++b) {
                const uint32_t* at = row + 8 * b;
                uint32_t any = 0, part = 0;
                for (int i = 0; i < 8; ++i) any |= at[i], part += at[i];
                sum += part;
                bits[b >> 6] |= static_cast<uint64_t>(any != 0) << (b & 63);
            }
            levelTotal[v] = sum - row[kApartSlot ^ Swizzle(v)];
            blocks[2 * v] = bits[0];
            blocks[2 * v + 1] = bits[1];
        }
    }

    // Edge pixels ranked apart (exact classes), by level and F, greater
    // first, then by position.
    Apart* apart = nullptr;
    uint64_t apartTotal = 0;
    uint64_t apartBegin[257] = {};  // per level, greatest first
    if (kExact) {
        uint64_t perLevel[256] = {};
        for (uint64_t band = 0; band < used; ++band)
            for (uint64_t i = 0; i < job.apartCount[band]; ++i) ++perLevel[job.apart[band * job.apartPerBand + i].level];
        for (uint32_t i = 0; i < 256; ++i) apartBegin[i + 1] = apartBegin[i] + perLevel[255 - i];
        apartTotal = apartBegin[256];
        apart = job.apart + used * job.apartPerBand;
        uint64_t at[256];
        for (uint32_t i = 0; i < 256; ++i) at[255 - i] = apartBegin[i];
        for (uint64_t band = 0; band < used; ++band)
            for (uint64_t i = 0; i < job.apartCount[band]; ++i) {
                const Apart& a = job.apart[band * job.apartPerBand + i];
                apart[at[a.level]++] = a;
            }
        // By F, greater first, keeping the order of position (a level has
        // few of them: insertion, which allocates nothing).
        for (uint32_t i = 0; i < 256; ++i)
            for (uint64_t k = apartBegin[i] + 1; k < apartBegin[i + 1]; ++k) {
                const Apart a = apart[k];
                uint64_t j = k;
                for (; j > apartBegin[i] && apart[j - 1].f < a.f; --j) apart[j] = apart[j - 1];
                apart[j] = a;
            }
    }
    // The classes of level v, greatest first: fn(class, s).
    // The classes of level v, greatest first: fn(class, s); skipped(s0)
    // stands for the empty classes of s0 .. s0 + 7 passed over together.
    const auto levelClasses = [&](uint32_t v, auto&& fn, auto&& skipped) {
        if constexpr (kExact) {
            // Most classes are empty: eight sums whose classes lie together
            // (the swizzle keeps them so) are passed over at once where
            // none holds a pixel.
            const uint32_t swizzle = Swizzle(v);
            for (uint32_t g = 128; g-- > 0;) {
                const uint32_t b = (8 * g ^ swizzle) >> 3;  // where the classes of sums 8 g .. 8 g + 7 lie
                if (g < 127 && !(blocks[2 * v + (b >> 6)] >> (b & 63) & 1)) {
                    skipped(8 * g);
                    continue;
                }
                for (uint32_t s = std::min(8 * g + 7, kExactSat) + 1; s-- > 8 * g;) fn(ExactClass(v, s), s);
            }
        } else {
            for (uint32_t a = kSat + 1; a-- > 0;) fn(a << 8 | v, a);
        }
    };

    // When no level is cut by a share boundary, the neighbourhoods decide
    // nothing: every level goes to one share.
    {
        uint8_t lut[256] = {};
        LevelOfRank level{bounds, done};
        uint64_t rank = 0;
        bool cut = false;
        for (uint32_t v = 256; v-- > 0 && !cut;) {
            uint64_t c = apartBegin[255 - v + 1] - apartBegin[255 - v];
            if constexpr (kExact) {
                c += levelTotal[v];
            } else {
                levelClasses(v, [&](uint32_t k, uint32_t) { c += total[k]; }, [](uint32_t) {});
            }
            if (c == 0) continue;
            lut[v] = level(rank);
            cut = level(rank + c - 1) != lut[v];
            rank += c;
        }
        if (!cut) {
            const uint64_t chunks = std::min<uint64_t>(4 * threads, std::max<uint64_t>(1, n >> 16));
            const uint64_t rows = (hu + chunks - 1) / chunks;
            LevelJob levels{pixels, wu, stride, rows, hu, lut};
            PoolParallelFor(MapLevelRows, &levels, (hu + rows - 1) / rows);
            return 1;
        }
    }

    // Classes in rank order: each takes the next ranks; one whose first and
    // last rank get the same level takes that level.
    uint32_t straddlingClass[kMaxStraddle];
    uint64_t rankBase[kMaxStraddle + 1];
    uint64_t sc = 0;
    // The same as steps (exact classes): per level the boundaries among its
    // ranks, each with the sum u below which its pixels have passed it.
    StepTables steps;
    StepClass stepClass[kMaxStraddle];
    uint32_t stepK = 0;
    const int32_t simdLevel = ImgSimdLevel();
    const StepRoad road = StepRoadInForce(simdLevel);
    bool stepsFit = kExact && road != StepRoad::kNone && w >= kStepMinWidth;
    if (stepsFit) {
        std::fill(&steps.lo[0][0], &steps.lo[0][0] + sizeof steps.lo, uint8_t{0});
        std::fill(&steps.hs[0][0], &steps.hs[0][0] + sizeof steps.hs, kStepSettled);
        std::fill(&steps.cls[0][0], &steps.cls[0][0] + sizeof steps.cls, uint8_t{0});
    }
    {
        LevelOfRank level{bounds, done};
        uint64_t rank = 0;
        uint32_t boundary = 1;  // the next share boundary, bounds[boundary]
        for (uint32_t v = 256; v-- > 0;) {
            uint32_t slots = 0;
            const auto slot = [&](uint32_t u, uint64_t cut) {
                if (slots == kMaxSteps) {
                    stepsFit = false;
                    return;
                }
                steps.lo[slots][v] = static_cast<uint8_t>(u & 0xFF);
                steps.hs[slots][v] = static_cast<uint8_t>(u >> 8 | kStepSettled);
                steps.cls[slots][v] = static_cast<uint8_t>(cut);
                ++slots;
            };
            if (stepsFit) {
                steps.base[v] = level(rank);
                while (boundary < 256 && bounds[boundary] <= rank) ++boundary;
            }
            uint64_t a = apartBegin[255 - v];
            const uint64_t a1 = apartBegin[255 - v + 1];
            // Edge pixels ranked apart whose F lies above 15 s (those of
            // F 15 s + 1 .. 15 s + 14 come before the class of s): one class
            // per F, ranked by position.
            const auto apartAbove = [&](uint32_t s) {
                while (a < a1 && apart[a].f > 15 * s) {
                    uint64_t e = a;
                    while (e < a1 && apart[e].f == apart[a].f) ++e;
                    for (; a < e; ++a) apart[a].out = level(rank++);
                }
            };
            levelClasses(
                v,
                [&](uint32_t k, uint32_t s) {
                    if (kExact && s != kExactSat) apartAbove(s);
                    const uint64_t c = total[k];
                    if (c == 0) return;
                    const uint8_t first = level(rank);
                    if (stepsFit) {
                        // Boundaries up to the class's first rank: passed
                        // below s + 1; inside it: below s, and it is cut.
                        for (; boundary < 256 && bounds[boundary] <= rank; ++boundary) slot(s + 1, 0);
                        if (boundary < 256 && bounds[boundary] < rank + c) {
                            stepClass[sc] = StepClass{static_cast<uint8_t>(v), static_cast<uint8_t>(slots), 0, first,
                                                      static_cast<uint16_t>(s)};
                            for (; boundary < 256 && bounds[boundary] < rank + c; ++boundary) slot(s, sc);
                            stepClass[sc].count = static_cast<uint8_t>(slots - stepClass[sc].first);
                        }
                    }
                    if (first == level(rank + c - 1)) {
                        table[k] = first;
                    } else {
                        const bool byPosition = kExact || k >> 8 == kSat;
                        table[k] = static_cast<uint16_t>(kStraddle | (byPosition ? kByPosition : 0) | sc);
                        straddlingClass[sc] = k;
                        rankBase[sc] = rank;
                        ++sc;
                    }
                    rank += c;
                },
                apartAbove);
            if (kExact) table[ExactClass(v, kApartSlot)] = 0;  // mended after the second pass
            // Boundaries among the last edge pixels ranked apart pass no
            // class of the level: they need no slot.
            stepK = std::max(stepK, slots);
        }
    }
    job.straddling = sc;
    job.straddlingClass = straddlingClass;

    // Per band and cut class: its first rank in the band, the entry it
    // starts with there (its level, or the cut class's own entry to follow
    // it pixel by pixel), its next item (listed classes); per cut class its
    // tracked number.
    job.bandStride = (sc + 7) / 8 * 8 + 8;
    job.cursorStride = (sc + 7) / 8 * 8 + 8;
    uint64_t* perBand = scratch.perBand.Get(2 * used * sc + used * job.bandStride + used * sc / 4 + 1);
    Cursor* cursors = scratch.cursors.Get(used * job.cursorStride);
    uint64_t* eventBegin = scratch.events.Get(used + 1 + 257 * used);
    if (!perBand || !cursors || !eventBegin) return 0;
    uint64_t* bandRank = perBand;
    uint64_t* next = perBand + used * sc;
    uint64_t* bandEnd = next + used * job.bandStride;
    uint16_t* bandState = reinterpret_cast<uint16_t*>(bandEnd + used * sc);
    int32_t trackedOf[kMaxStraddle];
    uint64_t itemBegin[kMaxStraddle + 1];
    uint64_t itemCount = 0;
    for (uint64_t s = 0; s < sc; ++s) {
        const uint32_t k = straddlingClass[s];
        const bool byPosition = table[k] & kByPosition;
        const uint32_t* found = std::lower_bound(tracked, tracked + trackedCount, k);
        trackedOf[s] = found != tracked + trackedCount && *found == k ? static_cast<int32_t>(found - tracked) : -1;
        itemBegin[s] = itemCount;
        uint64_t r = rankBase[s];
        for (uint64_t band = 0; band < used; ++band) {
            const uint64_t c = bandCount(band, k);
            bandRank[band * sc + s] = r;
            next[band * job.bandStride + s] = itemCount;
            LevelOfRank level{bounds, done};
            const uint8_t first = level(r);
            const bool follow = !byPosition || (c && first != level(r + c - 1) && trackedOf[s] < 0);
            bandState[band * sc + s] = follow ? table[k] : first;
            r += c;
            bandEnd[band * sc + s] = r;
            if (!byPosition) itemCount += c;
        }
    }
    itemBegin[sc] = itemCount;
    job.bandRank = bandRank;
    job.bandState = bandState;
    job.cursors = cursors;
    job.trackedOf = trackedOf;
    // The blocks of each band where a tracked class ranked by position
    // changes level: the block holding the first rank of every share that
    // begins among the band's ranks of the class (the block's note passes
    // it).
    uint64_t* events = eventBegin + used + 1;
    uint64_t eventCount = 0;
    for (uint64_t band = 0; band < used; ++band) {
        eventBegin[band] = eventCount;
        const uint64_t y0 = band * rowsPerBand, y1 = std::min<uint64_t>(hu, y0 + rowsPerBand);
        const uint64_t blocks = (y1 - y0 + job.blockRows - 1) / job.blockRows;
        const uint32_t* snap = job.snapshots + band * job.blocksPerBand * trackedCount;
        for (uint64_t s = 0; s < sc; ++s) {
            if (!(table[straddlingClass[s]] & kByPosition) || trackedOf[s] < 0) continue;
            const uint64_t t = static_cast<uint64_t>(trackedOf[s]);
            const uint64_t r = bandRank[band * sc + s], c = bandCount(band, straddlingClass[s]);
            uint32_t j = 0;
            while (j < 256 && bounds[j + 1] <= r) ++j;
            while (j < 256 && bounds[j + 1] < r + c) {
                const uint64_t passed = bounds[j + 1] - r;  // pixels of the band before the boundary
                uint64_t lo = 0, hi = blocks - 1;            // first block whose note exceeds `passed`
                while (lo < hi) {
                    const uint64_t mid = lo + (hi - lo) / 2;
                    if (snap[mid * trackedCount + t] > passed) hi = mid;
                    else lo = mid + 1;
                }
                events[eventCount++] = lo << 16 | s;
                const uint64_t after = r + snap[lo * trackedCount + t];
                while (j < 256 && bounds[j + 1] <= after) ++j;
            }
        }
        std::sort(events + eventBegin[band], events + eventCount);
    }
    eventBegin[used] = eventCount;
    job.eventBegin = eventBegin;
    job.events = events;
    if (itemCount) {
        job.items = scratch.items.Get(itemCount);
        if (!job.items) return 0;
        job.next = next;
    }
    if (kExact && stepsFit) {
        for (uint32_t v = 0; v < 256; ++v) StepPack(steps, v);
        job.steps = &steps;
        job.stepRoad = road;
        job.simdLevel = simdLevel;
        job.stepK = stepK;
        job.stepClass = stepClass;
        job.bandEnd = bandEnd;
        job.rowCopies = scratch.rowCopies.Get(2 * used * wu);
        job.marks = scratch.marks.Get(used * ((wu + 63) / 64 + 1));
        if (!job.rowCopies || !job.marks) return 0;
        PoolParallelFor(StepRows, &job, used);
    } else {
        PoolParallelFor(LevelRows<kExact>, &job, used);
    }
    if (itemCount) {
        StraddleJob sj{bounds, done, itemBegin, rankBase, job.items, pixels};
        PoolParallelFor(StraddleRows, &sj, sc);
    }
    for (uint64_t i = 0; i < apartTotal; ++i) pixels[apart[i].place] = apart[i].out;
    return 1;
}

// Flattens an 8-bit grey image of at least 3 x 3 and fewer than 2^32 pixels
// (row y at pixels + y * stride) with equal shares, in place. 0 when memory
// runs out (image unchanged).
int32_t FlattenGray8(uint8_t* pixels, int32_t w, int32_t h, uint64_t stride) {
    thread_local flat8::Scratch scratch;
    uint32_t tracked[flat8::kMaxTracked];
    uint64_t trackedCount = 0;
    bool runs = false;
    if (flat8::ChooseExact(pixels, w, h, stride, scratch, tracked, &trackedCount, &runs))
        return FlattenGray8As<true>(pixels, w, h, stride, scratch, tracked, trackedCount, runs);
    // Coarse classes: the saturated class of every level is noted.
    for (uint32_t v = 0; v < 256; ++v) tracked[v] = flat8::kSat << 8 | v;
    return FlattenGray8As<false>(pixels, w, h, stride, scratch, tracked, 256, false);
}

// 8-bit grey images that FlattenGray8 takes.
bool RanksByClasses(int32_t format, int32_t width, int32_t height) {
    const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return format == kImgGray8 && width >= 3 && height >= 3 && n >= 256 && n < uint64_t{1} << 32;
}

// Ranks the image's pixels in `Item`s and hands out the levels.
template <class Item>
int32_t FlattenAs(C_ImgBuff& b) {
    const uint64_t n = static_cast<uint64_t>(b.width) * static_cast<uint64_t>(b.height);
    if (n > SIZE_MAX / (2 * sizeof(Item))) return 0;  // records and the sort's scratch
    thread_local Kept<Item> keptRecords;
    thread_local Kept<uint64_t> keptBounds;
    Item* records = keptRecords.Get(n);
    const uint32_t top = b.format == kImgGray8 ? 255u : b.format == kImgGray16 ? 65535u : 4294967295u;
    const bool shares = b.format != kImgGray32 && n > top;
    uint64_t* bounds = shares ? keptBounds.Get(top + 2ull) : nullptr;
    if (!records || (shares && !bounds)) return 0;
    const int32_t ranked = b.format == kImgGray8    ? RankRecords<uint8_t>(b, records)
                           : b.format == kImgGray16 ? RankRecords<uint16_t>(b, records)
                                                    : RankRecords<uint32_t>(b, records);
    if (!ranked) return 0;
    const uint64_t done = shares ? AssignShares(b, records, n, top, bounds) : AssignSteps(b, records, n, top);
    for (uint64_t i = done; i < n; ++i) WriteLevel(b, records[i], 0);
    return 1;
}

}  // namespace

int32_t ImgFlattenGray(CImgBuff* image, int32_t width, int32_t height) {
    if (!image || !image->buffer) return 0;
    C_ImgBuff& b = *image->buffer;
    if (b.format < kImgGray8 || b.format > kImgGray32 || !b.pixels || width < 1 || height < 1 || width != b.width ||
        height != b.height)
        return 0;
    const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (RanksByClasses(b.format, width, height)) return FlattenGray8(b.pixels, b.width, b.height, static_cast<uint64_t>(b.width));
    if (b.format != kImgGray32 && n <= uint64_t{1} << 32) return FlattenAs<RankItem>(b);
    return FlattenAs<ImgRankRecord>(b);
}

int32_t ImgExtractChannel(CImgBuff* source, CImgBuff* channel, int32_t c) {
    if (!source || !source->buffer || !channel || !channel->buffer || c < 1 || c > 3) return 0;
    const C_ImgBuff& s = *source->buffer;
    if (!ImgFormatValid(s.format) || !channel->buffer->Create(s.width, s.height, ChannelFormat(s.format))) return 0;
    ForEachRow(ChannelJob{source, channel, c - 1}, ImgExtractChannelRows);
    return 1;
}

int32_t ImgFlattenHistogram(CImgBuff* image, const ImgRect* roi) {
    if (!image || !image->buffer) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, roi)) return 0;
    // An 8-bit grey region is flattened where it lies.
    C_ImgBuff& ib = *image->buffer;
    if (ib.pixels && RanksByClasses(ib.format, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1))
        return FlattenGray8(ib.PixelAt(r.x0, r.y0), r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, static_cast<uint64_t>(ib.width));
    // The region's copy and the channel image are kept by each calling
    // thread: a steady run of frames of one size allocates nothing.
    thread_local CImgBuff work;
    thread_local CImgBuff channel;
    if (!work.buffer || !image->ExtractRect(&work, r.x0, r.y0, r.x1, r.y1)) return 0;
    const C_ImgBuff& wb = *work.buffer;
    if (!ImgFormatValid(wb.format)) return 0;
    if (wb.format <= kImgGray32) {
        if (!ImgFlattenGray(&work, wb.width, wb.height)) return 0;
        return image->PasteImage(&work, static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0)) ? 1 : 0;
    }
    if (!channel.buffer) return 0;
    for (int32_t c = 1; c <= 3; ++c) {
        if (!ImgExtractChannel(&work, &channel, c)) return 0;
        if (!ImgFlattenGray(&channel, wb.width, wb.height)) return 0;
        ForEachRow(ChannelJob{&work, &channel, c - 1}, ImgInsertChannelRows);
    }
    return image->PasteImage(&work, static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0)) ? 1 : 0;
}
