/*
 * Provides packed bit masks, MSB first with each row padded to 32-bit words, and the routines
 * built on them. These are bit and range edits with forward and backward bit searches, and a
 * span-based seed fill that tests each position once and queues pending spans in a growable ring.
 * They also include parallel builders that set bits where a pixel's grey lies in a range or where
 * it differs from a background level. A connected-component extractor clears runs from a mask as
 * it collects them. Large masks take their words from the pixel pool and small ones from the heap;
 * destroying a mask repeats the same size test, so a mask's size must not change after creation.
 */
#include "image/bitmask.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/kernels/simd_vec.h"
#include "image/pool.h"

// ---- masks ----

namespace {

// The words of a mask of a large frame are a frame-sized work buffer: they
// come from the pixel-block allocator, whose cache gives the next mask of
// the same size the same pages (a mask made per call from the heap is
// mapped and faulted in afresh). Small masks stay on the heap.
constexpr uint64_t kBlockWordsBytes = kPoolBulkBytes;

// Packing a pixel's test into a mask bit, at one thread: 8-bit grey packs
// a span at a time (0.02-0.13 ns a pixel), other formats read their pixels
// (0.5-3). A mask of a tracking box or a particle cut stays on the
// calling thread.
double MaskPixelNanos(int32_t format) { return format == kImgGray8 ? 0.1 : 1.5; }

// Words per row times rows. pitch is the width rounded up to a multiple of 32, so width 70 gives
// pitch 96 and 3 words per row.
uint64_t WordCount(const BitMask* m) { return static_cast<uint64_t>(m->pitch >> 5) * static_cast<uint64_t>(m->height); }

// Returns null for a non-positive size or when either allocation fails. clear matters only for
// pool-backed words; heap words always come from calloc and start at zero.
BitMask* CreateMask(int32_t width, int32_t height, bool clear) {
    if (width < 1 || height < 1) return nullptr;
    BitMask* m = static_cast<BitMask*>(std::malloc(sizeof(BitMask)));
    if (!m) return nullptr;
    m->width = width;
    m->height = height;
    m->pitch = (static_cast<uint32_t>(width) + 31u) & ~31u;
    const uint64_t words = WordCount(m);
    // ImgBitMaskDestroy repeats this size test to pick the matching free, so pitch and height must
    // stay as created.
    if (words * sizeof(uint32_t) >= kBlockWordsBytes)
        m->words = reinterpret_cast<uint32_t*>(clear ? ImgAllocPixels(words, sizeof(uint32_t))
                                                     : ImgAllocPixelsUncleared(words, sizeof(uint32_t)));
    else
        m->words = static_cast<uint32_t*>(std::calloc(words, sizeof(uint32_t)));
    if (!m->words) {
        std::free(m);
        return nullptr;
    }
    return m;
}

}  // namespace

BitMask* ImgBitMaskCreate(int32_t width, int32_t height) { return CreateMask(width, height, true); }

// The words are left uncleared because the copy overwrites all of them.
BitMask* ImgBitMaskClone(const BitMask* mask) {
    if (!mask) return nullptr;
    BitMask* m = CreateMask(mask->width, mask->height, false);
    if (!m) return nullptr;
    PoolParallelCopy(m->words, mask->words, WordCount(mask) * sizeof(uint32_t));
    return m;
}

BitMask* ImgBitMaskComplement(const BitMask* mask) {
    // Every word of every row is written below.
    BitMask* c = CreateMask(mask->width, mask->height, false);
    if (!c) return nullptr;
    const uint32_t words = ImgBitMaskWordsPerRow(mask);
    // tail keeps only the bits of real pixels in a row's last word, so the padding stays 0 after
    // inversion. Width 70 leaves 6 pixels in the last word, giving tail = 0xFFFFFFFF << 26.
    const uint32_t tail = (mask->width & 31) ? 0xFFFFFFFFu << (32 - (mask->width & 31)) : 0xFFFFFFFFu;
    for (int32_t y = 0; y < mask->height; ++y) {
        const uint32_t* s = ImgBitMaskRow(mask, y);
        uint32_t* d = ImgBitMaskRow(c, y);
        for (uint32_t i = 0; i < words; ++i) d[i] = ~s[i];
        d[words - 1] &= tail;
    }
    return c;
}

void ImgBitMaskDestroy(BitMask* mask) {
    if (!mask) return;
    if (WordCount(mask) * sizeof(uint32_t) >= kBlockWordsBytes) ImgFreePixels(reinterpret_cast<uint8_t*>(mask->words));
    else std::free(mask->words);
    std::free(mask);
}

// A null mask or out-of-range position returns 0 and changes nothing; 1 means the bit was written.
int32_t ImgBitMaskSet(BitMask* mask, int32_t x, int32_t y, uint32_t value) {
    if (!mask || x < 0 || y < 0 || x >= mask->width || y >= mask->height) return 0;
    uint32_t* row = ImgBitMaskRow(mask, y);
    if (value) {
        ImgBitSet(row, x);
    } else {
        ImgBitClear(row, x);
    }
    return 1;
}

int32_t ImgBitMaskGet(const BitMask* mask, int32_t x, int32_t y) {
    if (!mask || x < 0 || y < 0 || x >= mask->width || y >= mask->height) return 0;
    return ImgBitTest(ImgBitMaskRow(mask, y), x) ? 1 : 0;
}

namespace {

// Bits first .. last of one word (positions within the word, MSB first).
inline uint32_t WordBits(int32_t first, int32_t last) {
    // For first 4 and last 7: 0x0FFFFFFF & 0xFF000000 = 0x0F000000, which is bits 4 to 7 counted
    // from the top.
    return (0xFFFFFFFFu >> first) & (0xFFFFFFFFu << (31 - last));
}

}  // namespace

// Sets bits first..last inclusive, MSB first; an empty range does nothing. For 30..65 it sets bits
// 30-31 of word 0, all of word 1, and bits 0-1 of word 2.
void ImgBitRowSetRange(uint32_t* row, int32_t first, int32_t last) {
    if (first > last) return;
    int32_t w0 = first >> 5, w1 = last >> 5;
    if (w0 == w1) {
        row[w0] |= WordBits(first & 31, last & 31);
        return;
    }
    row[w0] |= 0xFFFFFFFFu >> (first & 31);
    for (int32_t w = w0 + 1; w < w1; ++w) row[w] = 0xFFFFFFFFu;
    row[w1] |= 0xFFFFFFFFu << (31 - (last & 31));
}

// Uses the same word split as ImgBitRowSetRange, clearing the bits instead.
void ImgBitRowClearRange(uint32_t* row, int32_t first, int32_t last) {
    if (first > last) return;
    int32_t w0 = first >> 5, w1 = last >> 5;
    if (w0 == w1) {
        row[w0] &= ~WordBits(first & 31, last & 31);
        return;
    }
    row[w0] &= ~(0xFFFFFFFFu >> (first & 31));
    for (int32_t w = w0 + 1; w < w1; ++w) row[w] = 0;
    row[w1] &= ~(0xFFFFFFFFu << (31 - (last & 31)));
}

namespace {

// Finds the first set bit (kSet) or clear bit at or after x and no later than limit, otherwise -1.
// Clear bits are found by inverting each word, bits before x in its word are masked off, and clz
// turns the top-first order into a position.
template <bool kSet>
int32_t NextBit(const uint32_t* row, int32_t x, int32_t limit) {
    if (x > limit) return -1;
    int32_t w = x >> 5;
    const int32_t lastWord = limit >> 5;
    uint32_t bits = (kSet ? row[w] : ~row[w]) & (0xFFFFFFFFu >> (x & 31));
    while (!bits) {
        if (++w > lastWord) return -1;
        bits = kSet ? row[w] : ~row[w];
    }
    const int32_t r = (w << 5) + __builtin_clz(bits);
    // The word scan can find a bit past limit in the last word, including inverted padding bits,
    // so the position is checked again here.
    return r <= limit ? r : -1;
}

}  // namespace

int32_t ImgBitRowNextSet(const uint32_t* row, int32_t x, int32_t limit) { return NextBit<true>(row, x, limit); }
int32_t ImgBitRowNextClear(const uint32_t* row, int32_t x, int32_t limit) { return NextBit<false>(row, x, limit); }

// Mirrors the forward search for clear bits, walking down from x to limit (limit <= x). ctz finds
// the lowest bit, which is the highest position in MSB-first order.
int32_t ImgBitRowPrevClear(const uint32_t* row, int32_t x, int32_t limit) {
    if (x < limit) return -1;
    int32_t w = x >> 5;
    const int32_t firstWord = limit >> 5;
    uint32_t bits = ~row[w] & (0xFFFFFFFFu << (31 - (x & 31)));
    while (!bits) {
        if (--w < firstWord) return -1;
        bits = ~row[w];
    }
    const int32_t r = (w << 5) + 31 - __builtin_ctz(bits);
    return r >= limit ? r : -1;
}

// ---- seed fill ----

namespace {

// Visited bits are stored relative to the fill box's corner (x0, y0).
bool VisitedTest(const SeedFill* f, int32_t x, int32_t y) {
    return ImgBitTest(ImgBitMaskRow(f->visited, y - f->y0), x - f->x0);
}
void VisitedMark(SeedFill* f, int32_t x, int32_t y) { ImgBitSet(ImgBitMaskRow(f->visited, y - f->y0), x - f->x0); }

// Doubles the ring; a wrapped ring moves its upper part to the new end.
int32_t GrowStack(SeedFillSpanStack* s) {
    // A zero capacity, or one whose double would not fit in 32 bits, cannot grow.
    if (s->capacity == 0 || s->capacity > 0x7FFFFFFFu) return 0;
    const uint32_t old = s->capacity;
    SeedFillSpan* e = static_cast<SeedFillSpan*>(std::realloc(s->entries, static_cast<uint64_t>(old) * 2 * sizeof(SeedFillSpan)));
    if (!e) return 0;
    s->entries = e;
    s->capacity = old * 2;
    // When the live entries wrap (write < read), the part from read to the old end moves to the
    // end of the doubled buffer. Capacity 4 with read 3 and write 2 becomes capacity 8 with read
    // 7, keeping the order 7, 0, 1.
    if (s->write < s->read) {
        std::memmove(e + s->read + old, e + s->read, static_cast<uint64_t>(old - s->read) * sizeof(SeedFillSpan));
        s->read += static_cast<int32_t>(old);
    }
    return 1;
}

// Under 4-connectivity the shortest pending span is taken next.
void PickShortest(SeedFillSpanStack* s) {
    // Every pending span is scanned each time, so each pick is linear in the queue length.
    if (s->read == s->write) return;
    int32_t best = s->read;
    for (int32_t i = s->read; i != s->write; i = (i + 1) % static_cast<int32_t>(s->capacity)) {
        if (s->entries[i].last - s->entries[i].first < s->entries[best].last - s->entries[best].first) best = i;
    }
    std::swap(s->entries[best], s->entries[s->read]);
}

}  // namespace

// Returns null for connectivity other than 4 or 8, for an inverted box, or for a box wider or
// taller than INT32_MAX.
SeedFill* ImgSeedFillCreate(int32_t x0, int32_t y0, int32_t x1, int32_t y1, SeedFillTest test, int32_t connectivity,
                            uint64_t user) {
    if (connectivity != 4 && connectivity != 8) return nullptr;
    if (x0 > x1 || y0 > y1) return nullptr;
    const int64_t w = static_cast<int64_t>(x1) - x0 + 1, h = static_cast<int64_t>(y1) - y0 + 1;
    if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return nullptr;
    SeedFill* f = static_cast<SeedFill*>(std::calloc(1, sizeof(SeedFill)));
    if (!f) return nullptr;
    f->stack = static_cast<SeedFillSpanStack*>(std::calloc(1, sizeof(SeedFillSpanStack)));
    const int64_t m = std::min(w, h);
    // The ring holds capacity - 1 spans, because it counts as full when write + 1 == read. A 10 x
    // 7 box gives m = 7 and capacity 2 * 4 + 1 = 9; GrowStack doubles it when needed.
    const uint64_t capacity = 2 * static_cast<uint64_t>((m + 1) / 2) + 1;
    if (f->stack) {
        f->stack->entries = static_cast<SeedFillSpan*>(std::malloc(capacity * sizeof(SeedFillSpan)));
        f->stack->capacity = static_cast<uint32_t>(capacity);
    }
    f->visited = ImgBitMaskCreate(static_cast<int32_t>(w), static_cast<int32_t>(h));
    // ImgSeedFillDestroy copes with a partly built fill because calloc left the missing pointers
    // null.
    if (!f->stack || !f->stack->entries || !f->visited) {
        ImgSeedFillDestroy(f);
        return nullptr;
    }
    f->x0 = x0;
    f->y0 = y0;
    f->x1 = x1;
    f->y1 = y1;
    // Spans run along x when the box is no wider than it is tall, and along y otherwise, so they
    // follow the shorter side.
    f->orientation = w <= h ? 0 : 1;
    f->diagonal = connectivity == 8 ? 1 : 0;
    f->test = test;
    f->user = user;
    return f;
}

void ImgSeedFillDestroy(SeedFill* fill) {
    if (!fill) return;
    if (fill->stack) std::free(fill->stack->entries);
    std::free(fill->stack);
    ImgBitMaskDestroy(fill->visited);
    std::free(fill);
}

// Grows one span from (x, y) along the fill's span axis and queues it. A position outside the box,
// already visited, or failing the test reports the one-point span [a, a], queues nothing and still
// returns 1. Returns 0 only when the queue could not grow.
int32_t ImgSeedFillSpan(SeedFill* fill, int32_t x, int32_t y, int32_t* first, int32_t* last) {
    const bool alongX = fill->orientation == 0;
    const int32_t a = alongX ? x : y, b = alongX ? y : x;
    int32_t lo = a, hi = a;
    const auto report = [&] {
        if (first) *first = lo;
        if (last) *last = hi;
    };
    if (x < fill->x0 || x > fill->x1 || y < fill->y0 || y > fill->y1 || VisitedTest(fill, x, y)) {
        report();
        return 1;
    }
    // The seed is marked before it is tested, so a failing position is never tested again either.
    VisitedMark(fill, x, y);
    if (!fill->test(x, y, fill->user, fill->visited)) {
        report();
        return 1;
    }
    const int32_t lower = alongX ? fill->x0 : fill->y0, upper = alongX ? fill->x1 : fill->y1;
    // The walk stops at a visited position without testing it, so that no
    // position is tested twice.
    const auto accept = [&](int32_t p) {
        const int32_t px = alongX ? p : b, py = alongX ? b : p;
        if (VisitedTest(fill, px, py)) return false;
        VisitedMark(fill, px, py);
        return fill->test(px, py, fill->user, fill->visited) != 0;
    };
    for (int32_t p = a - 1; p >= lower && accept(p); --p) lo = p;
    for (int32_t p = a + 1; p <= upper && accept(p); ++p) hi = p;
    report();
    SeedFillSpanStack* s = fill->stack;
    // When the ring is full it is doubled first. A failed doubling returns 0 after lo and hi have
    // already been reported and the span marked visited.
    if ((static_cast<uint32_t>(s->write) + 1) % s->capacity == static_cast<uint32_t>(s->read) && !GrowStack(s)) return 0;
    s->entries[s->write] = SeedFillSpan{lo, hi, b};
    s->write = static_cast<int32_t>((static_cast<uint32_t>(s->write) + 1) % s->capacity);
    return 1;
}

// Pops spans until the queue is empty, returning 1, or until a push fails, returning 0. Each
// popped span scans the lines on both sides of it. Each call reports the end of the span it
// covered, so the scan resumes just after that end.
int32_t ImgSeedFillRun(SeedFill* fill) {
    SeedFillSpanStack* s = fill->stack;
    const int32_t d = fill->diagonal ? 1 : 0;
    for (;;) {
        if (!fill->diagonal && s->capacity) PickShortest(s);
        if (s->capacity == 0 || s->read == s->write) return 1;
        const SeedFillSpan span = s->entries[s->read];
        s->read = static_cast<int32_t>((static_cast<uint32_t>(s->read) + 1) % s->capacity);
        for (int32_t line : {span.line - 1, span.line + 1}) {
            // With 8-connectivity the scan reaches one position beyond each end to catch diagonal
            // neighbours, and int64 keeps first - 1 and last + 1 from overflowing. Lines outside
            // the box stop at ImgSeedFillSpan's bounds check.
            for (int64_t p = static_cast<int64_t>(span.first) - d; p <= static_cast<int64_t>(span.last) + d;) {
                int32_t lo, hi;
                const int32_t q = static_cast<int32_t>(p);
                if (!(fill->orientation == 0 ? ImgSeedFillSpan(fill, q, line, &lo, &hi) : ImgSeedFillSpan(fill, line, q, &lo, &hi)))
                    return 0;
                p = static_cast<int64_t>(hi) + 1;
            }
        }
    }
}

// A seed that fails its test queues nothing, so the run ends at once with 1.
int32_t ImgSeedFillFrom(SeedFill* fill, int32_t x, int32_t y) {
    if (!fill || !fill->visited) return 0;
    ImgSeedFillSpan(fill, x, y, nullptr, nullptr);
    return ImgSeedFillRun(fill);
}

// ---- range and foreground masks ----

namespace {

// Packs n predicates (pixel i of the span -> bit x0 + i) into a mask row
// whose bits x0 .. x0 + n - 1 are clear; x0 is a multiple of 32.
template <class Pred>
void PackBits(uint32_t* row, int32_t x0, int32_t n, Pred&& pred) {
    uint32_t* w = row + (x0 >> 5);
    int32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint32_t word = 0;
        for (int32_t k = 0; k < 32; ++k) word |= static_cast<uint32_t>(pred(i + k) ? 1u : 0u) << (31 - k);
        *w++ = word;
    }
    // The last partial word is assigned as a whole, so its bits past n become 0.
    if (i < n) {
        uint32_t word = 0;
        for (int32_t k = 0; i + k < n; ++k) word |= static_cast<uint32_t>(pred(i + k) ? 1u : 0u) << (31 - k);
        *w = word;
    }
}

// Bytes in [low, high] to bits, a vector at a time, whole words only: the
// bytes of each 16-byte block are reversed before their top bits are taken,
// so that a word's two halves come out swapped and one rotation puts the
// first pixel in the word's top bit. Sets *done to the pixels done.
struct PackByteRangeWords {
    static constexpr int8_t kReverse[64] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10,
                                            9,  8,  7,  6,  5,  4,  3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4,
                                            3,  2,  1,  0,  15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    template <class V>
    static bool Run(uint32_t* row, const uint8_t* p, int32_t n, uint8_t low, uint8_t high, int32_t* done) {
        using I = typename V::I;
        // Range test by wrap-around: p - low wraps high for values below low, and min(a, span) ==
        // a holds only when a <= high - low. With low 10 and high 20, p = 5 gives 251 (outside)
        // and p = 15 gives 5 (inside).
        const I lo = V::Set8(static_cast<int8_t>(low)), span = V::Set8(static_cast<int8_t>(high - low));
        const I reverse = V::Load(kReverse);
        // Only whole 32-pixel words are packed here; the caller packs whatever remains.
        const int32_t whole = n & ~31;
        uint64_t bits = 0;
        int32_t filled = 0, i = 0;
        for (; i + V::kBytes <= whole; i += V::kBytes) {
            const I a = V::Sub8(V::Load(p + i), lo);
            bits |= V::TopBits8(V::ShuffleBlockBytes(V::Equal8(V::template Min<uint8_t>(a, span), a), reverse)) << filled;
            // Bits gather in a 64-bit buffer and are written out 32 at a time, whatever the vector
            // width.
            for (filled += V::kBytes; filled >= 32; filled -= 32, bits >>= 32) {
                const uint32_t h = static_cast<uint32_t>(bits);
                *row++ = h >> 16 | h << 16;
            }
        }
        *done = i;
        return true;
    }
};

// The vector pass reports in i how many pixels it packed, and PackBits finishes from there with
// the same wrap-around test.
void PackByteRange(uint32_t* row, const uint8_t* p, int32_t n, uint8_t low, uint8_t high) {
    int32_t i = 0;
    ImgSimdRun<PackByteRangeWords>(ImgSimdLevel(), row, p, n, low, high, &i);
    if (i < n) PackBits(row, i, n - i, [&](int32_t k) { return static_cast<uint8_t>(p[i + k] - low) <= static_cast<uint8_t>(high - low); });
}

template <class T>
const T* Samples(const C_ImgBuff& b, int32_t x, int32_t y) {
    return reinterpret_cast<const T*>(b.PixelAt(x, y));
}

}  // namespace

// Maps a format to its sample group's bit depth: 8, 16, or 32 for every other format.
int32_t ImgFormatGroupBits(int32_t format) {
    if (ImgFormatIn(ImgFormat8BitMask, format)) return 8;
    if (ImgFormatIn(ImgFormat16BitMask, format)) return 16;
    return 32;
}

uint32_t ImgFormatGroupMax(int32_t format) {
    const int32_t bits = ImgFormatGroupBits(format);
    return bits == 8 ? 255u : bits == 16 ? 65535u : 0xFFFFFFFFu;
}

// Writes n grey values from (x0, y) in the format's own sample scale, with no rescaling between
// groups. Grey formats are copied, RGB ones take the weighted grey, and the rest go through their
// group's grey accessor.
void ImgReadGroupGraySpan(const C_ImgBuff& b, int32_t x0, int32_t y, int32_t n, uint32_t* out) {
    switch (b.format) {
        case kImgGray8: {
            const uint8_t* s = Samples<uint8_t>(b, x0, y);
            for (int32_t i = 0; i < n; ++i) out[i] = s[i];
            return;
        }
        case kImgGray16: {
            const uint16_t* s = Samples<uint16_t>(b, x0, y);
            for (int32_t i = 0; i < n; ++i) out[i] = s[i];
            return;
        }
        case kImgGray32:
            std::memcpy(out, b.PixelAt(x0, y), static_cast<size_t>(n) * 4);
            return;
        case kImgRgb8: {
            const uint8_t* s = Samples<uint8_t>(b, x0, y);
            for (int32_t i = 0; i < n; ++i, s += 3) out[i] = ImgGrayWeighted(s[0], s[1], s[2]);
            return;
        }
        case kImgRgb16: {
            const uint16_t* s = Samples<uint16_t>(b, x0, y);
            for (int32_t i = 0; i < n; ++i, s += 3) out[i] = ImgGrayWeighted(s[0], s[1], s[2]);
            return;
        }
        case kImgRgb32: {
            const uint32_t* s = Samples<uint32_t>(b, x0, y);
            for (int32_t i = 0; i < n; ++i, s += 3) out[i] = ImgGrayWeighted(s[0], s[1], s[2]);
            return;
        }
        case kImgCmyk8:
            for (int32_t i = 0; i < n; ++i) {
                uint8_t v = 0;
                b.GetPixelGray8(x0 + i, y, &v);
                out[i] = v;
            }
            return;
        case kImgHsv16:
            for (int32_t i = 0; i < n; ++i) {
                uint16_t v = 0;
                b.GetPixelGray16(x0 + i, y, &v);
                out[i] = v;
            }
            return;
        // Each output is zeroed before the read, so a failed read leaves 0.
        default:
            for (int32_t i = 0; i < n; ++i) {
                out[i] = 0;
                b.GetPixelGray32(x0 + i, y, &out[i]);
            }
            return;
    }
}

namespace {

struct RangeJob {
    const C_ImgBuff* image;
    BitMask* mask;
    uint32_t low, high;
};

}  // namespace

void ImgRangeMaskRows(void* ctx, uint64_t first, uint64_t count) {
    const RangeJob& job = *static_cast<const RangeJob*>(ctx);
    const C_ImgBuff& b = *job.image;
    const int32_t w = job.mask->width;
    // Spans of 1024 start every chunk on a word boundary, which PackBits and PackByteRange
    // require.
    constexpr int32_t kSpan = 1024;  // a multiple of 32
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t y = static_cast<int32_t>(i);
        uint32_t* row = ImgBitMaskRow(job.mask, y);
        for (int32_t x = 0; x < w; x += kSpan) {
            const int32_t n = std::min(kSpan, w - x);
            if (b.format == kImgGray8) {
                PackByteRange(row + (x >> 5), b.PixelAt(x, y), n, static_cast<uint8_t>(job.low), static_cast<uint8_t>(job.high));
            } else {
                // This stack buffer holds one span of grey values, 4 KB.
                uint32_t v[kSpan];
                ImgReadGroupGraySpan(b, x, y, n, v);
                PackBits(row, x, n, [&](int32_t k) { return v[k] >= job.low && v[k] <= job.high; });
            }
        }
    }
}

// Builds a mask covering (0,0)..(x1,y1) with a bit set wherever the pixel's grey lies in [low,
// high]. The output is zeroed first, so a return of 0 leaves no mask held; release it with
// ImgRangeMaskRelease.
int32_t ImgRangeMaskCreate(RangeMask* rangeMask, const CImgBuff* image, int32_t x1, int32_t y1, uint32_t low, uint32_t high) {
    if (!rangeMask) return 0;
    *rangeMask = RangeMask{nullptr, nullptr, 0, 0, 0, 0};
    if (!image || !image->buffer || !ImgFormatValid(image->buffer->format) || !image->buffer->pixels) return 0;
    const C_ImgBuff& b = *image->buffer;
    if (x1 < 0 || y1 < 0 || x1 >= b.width || y1 >= b.height) return 0;
    const uint32_t top = ImgFormatGroupMax(b.format);
    rangeMask->width = x1 + 1;
    rangeMask->height = y1 + 1;
    rangeMask->mask = ImgBitMaskCreate(x1 + 1, y1 + 1);
    if (!rangeMask->mask) return 0;
    // An empty range, or one that starts above the format's maximum, still returns 1 with an
    // all-clear mask.
    if (low > high || low > top) return 1;  // nothing lies in the range
    // high is clamped to the group maximum, so 1000 becomes 255 for an 8-bit format; this keeps
    // the byte casts in the rows exact.
    RangeJob job{&b, rangeMask->mask, low, std::min(high, top)};
    // Rows are split across the pool using a work estimate from the mask's size and the per-pixel
    // cost.
    PoolParallelForWork(ImgRangeMaskRows, &job, static_cast<uint64_t>(y1) + 1,
                        PoolRowsWork(static_cast<uint64_t>(y1) + 1, static_cast<uint64_t>(x1) + 1, MaskPixelNanos(b.format)), 1);
    return 1;
}

void ImgRangeMaskRelease(RangeMask* rangeMask) {
    if (!rangeMask) return;
    ImgBitMaskDestroy(rangeMask->mask);
    ImgBitMaskDestroy(rangeMask->second);
    // Nulling both pointers makes a second release do nothing.
    rangeMask->mask = rangeMask->second = nullptr;
}

namespace {

struct ForegroundJob {
    const C_ImgBuff* image;
    BitMask* mask;
    int32_t x0, y0;
    uint32_t inverted;
};

// Sets a bit wherever any channel differs from the background, which is 0 or, when inverted, the
// group maximum. Mask row my maps to image row y0 + my.
void ForegroundRows(void* ctx, uint64_t first, uint64_t count) {
    const ForegroundJob& job = *static_cast<const ForegroundJob*>(ctx);
    const C_ImgBuff& b = *job.image;
    const int32_t w = job.mask->width;
    const bool inv = job.inverted != 0;
    const uint32_t bg8 = inv ? 255u : 0u, bg16 = inv ? 65535u : 0u, bg32 = inv ? 0xFFFFFFFFu : 0u;
    constexpr int32_t kSpan = 512;
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t my = static_cast<int32_t>(i), y = job.y0 + my;
        uint32_t* row = ImgBitMaskRow(job.mask, my);
        for (int32_t mx = 0; mx < w; mx += kSpan) {
            const int32_t n = std::min(kSpan, w - mx), x = job.x0 + mx;
            switch (b.format) {
                case kImgGray8:
                    // Differs from 0: [1, 255]; from 255: [0, 254].
                    PackByteRange(row + (mx >> 5), b.PixelAt(x, y), n, inv ? 0 : 1, inv ? 254 : 255);
                    break;
                case kImgGray16: {
                    const uint16_t* s = Samples<uint16_t>(b, x, y);
                    PackBits(row, mx, n, [&](int32_t k) { return s[k] != bg16; });
                    break;
                }
                case kImgGray32: {
                    const uint32_t* s = Samples<uint32_t>(b, x, y);
                    PackBits(row, mx, n, [&](int32_t k) { return s[k] != bg32; });
                    break;
                }
                case kImgRgb8: {
                    const uint8_t* s = Samples<uint8_t>(b, x, y);
                    PackBits(row, mx, n, [&](int32_t k) { return (s[3 * k] != bg8) | (s[3 * k + 1] != bg8) | (s[3 * k + 2] != bg8); });
                    break;
                }
                case kImgRgb16: {
                    const uint16_t* s = Samples<uint16_t>(b, x, y);
                    PackBits(row, mx, n, [&](int32_t k) { return (s[3 * k] != bg16) | (s[3 * k + 1] != bg16) | (s[3 * k + 2] != bg16); });
                    break;
                }
                case kImgRgb32: {
                    const uint32_t* s = Samples<uint32_t>(b, x, y);
                    PackBits(row, mx, n, [&](int32_t k) { return (s[3 * k] != bg32) | (s[3 * k + 1] != bg32) | (s[3 * k + 2] != bg32); });
                    break;
                }
                // CMYK, HSV and the remaining formats are read through RGB accessors and compared
                // channel by channel.
                case kImgCmyk8: {
                    PackBits(row, mx, n, [&](int32_t k) {
                        uint8_t r, g, bl;
                        b.GetPixelRgb8(x + k, y, &r, &g, &bl);
                        return r != bg8 || g != bg8 || bl != bg8;
                    });
                    break;
                }
                case kImgHsv16: {
                    PackBits(row, mx, n, [&](int32_t k) {
                        uint16_t r, g, bl;
                        b.GetPixelRgb16(x + k, y, &r, &g, &bl);
                        return r != bg16 || g != bg16 || bl != bg16;
                    });
                    break;
                }
                default: {  // XYZ
                    PackBits(row, mx, n, [&](int32_t k) {
                        uint32_t r, g, bl;
                        b.GetPixelRgb32(x + k, y, &r, &g, &bl);
                        return r != bg32 || g != bg32 || bl != bg32;
                    });
                    break;
                }
            }
        }
    }
}

}  // namespace

// Returns null for an invalid image or a box not fully inside it. Otherwise the mask has the box's
// size, with bit (0,0) at image pixel (x0, y0).
BitMask* ImgForegroundMask(const CImgBuff* image, uint32_t inverted, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (!image || !image->buffer || !ImgFormatValid(image->buffer->format) || !image->buffer->pixels) return nullptr;
    const C_ImgBuff& b = *image->buffer;
    if (x0 > x1 || y0 > y1 || x0 < 0 || y0 < 0 || x1 >= b.width || y1 >= b.height) return nullptr;
    BitMask* m = ImgBitMaskCreate(x1 - x0 + 1, y1 - y0 + 1);
    if (!m) return nullptr;
    ForegroundJob job{&b, m, x0, y0, inverted};
    PoolParallelForWork(ForegroundRows, &job, static_cast<uint64_t>(y1 - y0) + 1,
                        PoolRowsWork(static_cast<uint64_t>(y1 - y0) + 1, static_cast<uint64_t>(x1 - x0) + 1, MaskPixelNanos(b.format)), 1);
    return m;
}

// ---- run flood ----

ImgBitRunList::~ImgBitRunList() { std::free(runs); }

// The capacity doubles, starting at 256; if growth fails, Push returns false and the list is
// unchanged.
bool ImgBitRunList::Push(int32_t y, int32_t x0, int32_t x1) {
    if (count == capacity) {
        const uint64_t grown = capacity ? capacity * 2 : 256;
        ImgBitRun* r = static_cast<ImgBitRun*>(std::realloc(runs, grown * sizeof(ImgBitRun)));
        if (!r) return false;
        runs = r;
        capacity = grown;
    }
    runs[count++] = ImgBitRun{y, x0, x1};
    return true;
}

// Collects the set pixels connected to (x, y) within the box, clamped to the mask, and appends
// them to out as row runs. Each run is cleared from the mask as it is taken, so no pixel is taken
// twice. Returns the pixel count, 0 when the seed is outside the box or clear, and -1 when out of
// memory, with the runs taken so far cleared and listed.
int64_t ImgBitMaskTakeComponent(BitMask* mask, int32_t x, int32_t y, int32_t connectivity, int32_t bx0, int32_t by0,
                                int32_t bx1, int32_t by1, ImgBitRunList* out) {
    bx0 = std::max(bx0, 0);
    by0 = std::max(by0, 0);
    bx1 = std::min(bx1, mask->width - 1);
    by1 = std::min(by1, mask->height - 1);
    if (x < bx0 || x > bx1 || y < by0 || y > by1) return 0;
    uint32_t* row = ImgBitMaskRow(mask, y);
    if (!ImgBitTest(row, x)) return 0;
    // Takes the run through (px, py), which is set; false when out of memory.
    int64_t pixels = 0;
    const auto take = [&](uint32_t* r, int32_t px, int32_t py) {
        const int32_t before = ImgBitRowPrevClear(r, px, bx0);
        const int32_t after = ImgBitRowNextClear(r, px, bx1);
        // The run reaches the bits next to the nearest clear ones, or the box edges when no clear
        // bit is found.
        const int32_t s = before < 0 ? bx0 : before + 1, e = after < 0 ? bx1 : after - 1;
        ImgBitRowClearRange(r, s, e);
        pixels += e - s + 1;
        return out->Push(py, s, e);
    };
    // Runs already in out from earlier calls are left alone; only this call's runs are expanded.
    const uint64_t start = out->count;
    if (!take(row, x, y)) return -1;
    const int32_t d = connectivity == 8 ? 1 : 0;
    // The list is also the queue: every run is taken once and then examined once.
    for (uint64_t i = start; i < out->count; ++i) {
        // Copied out because take may reallocate runs.
        const ImgBitRun run = out->runs[i];
        for (int32_t ny : {run.y - 1, run.y + 1}) {
            if (ny < by0 || ny > by1) continue;
            uint32_t* nrow = ImgBitMaskRow(mask, ny);
            // With 8-connectivity the neighbour search reaches one pixel past each end of the run.
            const int32_t limit = std::min(bx1, run.x1 + d);
            for (int32_t p = ImgBitRowNextSet(nrow, std::max(bx0, run.x0 - d), limit); p >= 0;
                 p = ImgBitRowNextSet(nrow, p, limit)) {
                if (!take(nrow, p, ny)) return -1;
                // The bit right after a taken run is clear or beyond the box, so the search
                // resumes two past its end: a run 10..14 restarts at 16.
                p = out->runs[out->count - 1].x1 + 2;
                if (p > limit) break;
            }
        }
    }
    return pixels;
}
