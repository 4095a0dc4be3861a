/*
 * Implements binary morphology on an image region: expansion, shrinking, borders, hole filling,
 * thinning, whisker shaving and expansion that keeps objects apart. Most operations build a
 * foreground bit mask of the clipped region, work out which mask pixels change, and paint only
 * those pixels back into the image in the foreground or background colour. PaintRows is the shared
 * row driver: it builds a padded three-row Neighbourhood per row and combines neighbour words 32
 * pixels at a time, with a vector path for the first words. Thinning alternates a candidate pass
 * and a delete pass over a shared ImgThinJob, and shaving edits a copy of the region before
 * pasting it back.
 */
#include "image/kernels/morphology.h"
#include "image/kernels/morphology_rows.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "image/kernels/kernel_frame.h"
#include "image/kernels/simd_vec.h"

// Indexed by a NeighbourCode value; ImgBinaryThinCandidateRows tests one bit of the entry per
// sub-pass, bits 4 to 7 under 8-connectivity and bits 0 to 3 under 4.
const uint8_t g_ImgThinTable[256] = {
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x11, 0x00, 0x40, 0x50, 0x55, 0x00, 0x00, 0x50, 0x55,  // 0x
    0x00, 0x00, 0x90, 0x90, 0x80, 0x00, 0x99, 0x99, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x10, 0x11,  // 1x
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x40, 0x44, 0x50, 0x55, 0x00, 0x04, 0x50, 0x55,  // 2x
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x09, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x10, 0x11,  // 3x
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x60, 0x40, 0x40, 0x00, 0x00, 0x40, 0x40,  // 4x
    0xA0, 0x00, 0x80, 0x80, 0xA0, 0x00, 0x80, 0x80, 0x20, 0x20, 0x00, 0x00, 0x20, 0x20, 0x00, 0x00,  // 5x
    0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66, 0x66, 0x40, 0x44, 0x06, 0x06, 0x40, 0x44,  // 6x
    0xA0, 0x00, 0x80, 0x80, 0xA0, 0x00, 0x80, 0x80, 0x20, 0x20, 0x00, 0x00, 0x20, 0x20, 0x00, 0x00,  // 7x
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x05,  // 8x
    0x80, 0x00, 0x90, 0x90, 0x88, 0x08, 0x99, 0x99, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x10, 0x11,  // 9x
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x05, 0x00, 0x04, 0x00, 0x05,  // Ax
    0x00, 0x00, 0x00, 0x00, 0x08, 0x08, 0x09, 0x09, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x10, 0x11,  // Bx
    0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x60, 0x40, 0x40, 0x00, 0x00, 0x40, 0x40,  // Cx
    0xAA, 0x0A, 0x80, 0x80, 0xAA, 0x0A, 0x88, 0x88, 0x20, 0x20, 0x00, 0x00, 0x20, 0x20, 0x00, 0x00,  // Dx
    0x22, 0x02, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x66, 0x66, 0x40, 0x44, 0x06, 0x06, 0x40, 0x44,  // Ex
    0xAA, 0x0A, 0x80, 0x80, 0xAA, 0x0A, 0x88, 0x88, 0x22, 0x22, 0x00, 0x00, 0x22, 0x22, 0x00, 0x00,  // Fx
};

namespace {

bool ValidImage(const CImgBuff* image) {
    return image && image->buffer && ImgFormatValid(image->buffer->format) && image->buffer->pixels;
}

// Common start: connectivity, clipped region and its foreground mask.
BitMask* Start(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region, ImgRect* r) {
    // Any other connectivity is rejected before the image is touched.
    if (connectivity != 4 && connectivity != 8) return nullptr;
    if (!ValidImage(image) || !ImgGetRoi(r, image, region)) return nullptr;
    // The mask is region-sized, with its bit (0, 0) at (r->x0, r->y0); the caller must destroy it.
    return ImgForegroundMask(image, background, r->x0, r->y0, r->x1, r->y1);
}

// The bytes of one word's set bits (MSB first) set to v, without branches.
struct PaintWord8Loop {
    static void Loop(uint8_t* p, uint32_t bits, int32_t n, uint8_t v) {
        for (int32_t k = 0; k < n; ++k) {
            // Pixel k is bit 31 - k, and m is 0xFF when it is set and 0 otherwise; for bits
            // 0x80000000 and n 2, byte 0 becomes v and byte 1 keeps its value.
            const uint8_t m = static_cast<uint8_t>(0u - ((bits << k) >> 31));
            p[k] = static_cast<uint8_t>((p[k] & ~m) | (v & m));
        }
    }
};
void PaintWord8(uint8_t* p, uint32_t bits, int32_t n, uint8_t v) {
    ImgSimdLoop<PaintWord8Loop>(p, bits, n, v);
}

// The bytes of whole 64-pixel groups with set bits blended, a vector at a
// time: every byte picks its word byte from the group's two words (the
// first pixel is the top bit of the first word) and tests its own bit.
// Sets *done to the pixels done; the rest goes word by word.
struct PaintGroups8 {
    // Pixel L of a group: byte 3 - L / 8 of the 64-bit pair (7 - .. for the
    // second word), bit 7 - L % 8 of it.
    static constexpr uint8_t kPick[64] = {3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                          7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6, 5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4};
    template <class V>
    static bool Run(uint8_t* p, const uint32_t* bits, int32_t n, uint8_t v, int32_t* done) {
        using I = typename V::I;
        // Each byte lane holds the single bit that lane tests, so And followed by Equal8 turns a
        // set pixel bit into an all-ones byte for Select.
        const I bit = V::Set64(static_cast<int64_t>(0x0102040810204080ull));
        const I value = V::Set8(static_cast<int8_t>(v));
        const int32_t groups = n >> 6;
        for (int32_t g = 0; g < groups; ++g) {
            // The first word goes in the low half, which is where kPick's byte numbers look for
            // it.
            const uint64_t w = static_cast<uint64_t>(bits[2 * g + 1]) << 32 | bits[2 * g];
            // A group with no set bits leaves its 64 bytes untouched and skips the loads and
            // stores.
            if (!w) continue;
            const I pair = V::Set64(static_cast<int64_t>(w));
            for (int32_t o = 0; o < 64; o += V::kBytes) {
                // Set64 repeats the pair in every 64-bit lane, so the in-block shuffle finds it
                // whatever the vector width.
                const I spread = V::ShuffleBlockBytes(pair, V::Load(kPick + o));
                const I set = V::Equal8(V::And(spread, bit), bit);
                uint8_t* at = p + 64 * g + o;
                V::Store(at, V::Select(set, value, V::Load(at)));
            }
        }
        *done = 64 * groups;
        return true;
    }
};

// Paints the pixels whose bits are set (n bits from the row's start) white
// or black, as the 8-bit grey setter renders 255 and 0 in the format.
void PaintBits(C_ImgBuff& b, int32_t x0, int32_t y, const uint32_t* bits, int32_t n, bool white) {
    // Rounds up to whole words: n 70 gives 3 words, the last holding 6 valid bits.
    const uint32_t words = static_cast<uint32_t>(n + 31) >> 5;
    if (b.format == kImgGray8) {
        uint8_t* p = b.PixelAt(x0, y);
        int32_t done = 0;
        ImgSimdRun<PaintGroups8>(ImgSimdLevel(), p, bits, n, static_cast<uint8_t>(white ? 255 : 0), &done);
        // done starts at 0, so the word loop covers the whole row unless the vector run sets it;
        // with n 70 and done 64 it starts at word 2 and paints min(32, 6) pixels.
        for (uint32_t i = static_cast<uint32_t>(done) >> 5; i < words; ++i)
            if (bits[i]) PaintWord8(p + 32 * i, bits[i], std::min(32, n - static_cast<int32_t>(32 * i)), white ? 255 : 0);
        return;
    }
    // Other formats go through level spans; clear bits get kImgLevelKeep so that those pixels keep
    // their value.
    uint8_t levels[kImgSpanPixels];
    for (int32_t c = 0; c < n; c += kImgSpanPixels) {
        const int32_t m = std::min(kImgSpanPixels, n - c);
        bool any = false;
        for (int32_t i = 0; i < m; ++i) {
            const bool set = ImgBitTest(bits, c + i);
            levels[i] = set ? (white ? kImgLevelWhite : kImgLevelBlack) : kImgLevelKeep;
            any |= set;
        }
        // A span with no set bit is not written at all.
        if (any) ImgWriteLevelsSpan(b, x0 + c, y, m, levels);
    }
}

// Rows of a mask seen with their neighbours: bit x of Left() is bit x - 1
// of the row, of Right() bit x + 1; outside the mask everything is clear.
// The rows are copies with a clear word on either side, so that the words
// at the ends need no test.
struct RowView {
    const uint32_t* r;  // r[-1] and r[n] are 0
    // At, Left and Right are all read through r, so r[-1] and r[n] must stay clear for Left and
    // Right to treat pixels outside the row as clear.
    uint32_t At(uint32_t i) const { return r[i]; }
    uint32_t Left(uint32_t i) const { return (r[i] >> 1) | ((r - 1)[i] << 31); }
    uint32_t Right(uint32_t i) const { return (r[i] << 1) | ((r + 1)[i] >> 31); }
};

struct Neighbourhood {
    RowView up, cur, down;
    uint32_t n;     // words per row
    uint32_t tail;  // valid bits of the last word
    // `rows` holds three rows of n + 2 words.
    Neighbourhood(const BitMask* m, int32_t y, uint32_t* rows) : n(ImgBitMaskWordsPerRow(m)) {
        const auto copy = [&](uint32_t* to, int32_t row) {
            to[0] = to[n + 1] = 0;
            if (row < 0 || row >= m->height) std::fill(to + 1, to + 1 + n, 0u);
            else std::copy(ImgBitMaskRow(m, row), ImgBitMaskRow(m, row) + n, to + 1);
            return to + 1;
        };
        up = RowView{copy(rows, y - 1)};
        cur = RowView{copy(rows + (n + 2), y)};
        down = RowView{copy(rows + 2 * (n + 2), y + 1)};
        // For width 70, 70 & 31 is 6 and the mask keeps the top 6 bits; a width that is a multiple
        // of 32 takes all ones, which also avoids a shift by 32.
        tail = (m->width & 31) ? 0xFFFFFFFFu << (32 - (m->width & 31)) : 0xFFFFFFFFu;
    }
    // Some neighbour set (8 or the 4 edge neighbours).
    uint32_t Any(uint32_t i, bool eight) const {
        // Left and Right carry bits across word borders through the neighbouring words, so pixel
        // 31 of one word sees pixel 32 in the next.
        const uint32_t side = cur.Left(i) | cur.Right(i);
        if (!eight) return up.At(i) | down.At(i) | side;
        return up.At(i) | up.Left(i) | up.Right(i) | down.At(i) | down.Left(i) | down.Right(i) | side;
    }
    // Every neighbour set.
    uint32_t All(uint32_t i, bool eight) const {
        const uint32_t side = cur.Left(i) & cur.Right(i);
        if (!eight) return up.At(i) & down.At(i) & side;
        return up.At(i) & up.Left(i) & up.Right(i) & down.At(i) & down.Left(i) & down.Right(i) & side;
    }
};

// The words of expansion (some neighbour set, the pixel clear) or shrinking
// (the pixel set, some neighbour clear), a vector of words at a time, as
// Neighbourhood::Any and All form them (the views' padding words make the
// loads at the ends safe). Sets *done to the words done and ORs them into
// *any.
template <bool kExpand>
struct NeighbourWords {
    // A row view's words at i with their left and right neighbours' bits.
    template <class V>
    struct Views {
        // Loading at v.r + i - 1 and v.r + i + 1 gives every lane its own preceding and following
        // word, so the one-bit carries cross both lane and vector borders.
        typename V::I at, left, right;
        Views(const RowView& v, uint32_t i)
            : at(V::Load(v.r + i)),
              left(V::Or(V::ShiftRight32(at, 1), V::ShiftLeft32(V::Load(v.r + i - 1), 31))),
              right(V::Or(V::ShiftLeft32(at, 1), V::ShiftRight32(V::Load(v.r + i + 1), 31))) {}
    };
    template <class V>
    static bool Run(const Neighbourhood* nb, bool eight, uint32_t* out, uint32_t* any, uint32_t* done) {
        using I = typename V::I;
        constexpr uint32_t kWords = V::kBytes / 4;
        const I ones = V::Set32(-1);
        I seen = V::Zero();
        uint32_t i = 0;
        // Only whole vectors are done here; the remaining words, fewer than kWords, are left to
        // the caller's scalar loop.
        for (; i + kWords <= nb->n; i += kWords) {
            const Views<V> u(nb->up, i), c(nb->cur, i), d(nb->down, i);
            I w;
            if (kExpand) {
                w = V::Or(V::Or(u.at, d.at), V::Or(c.left, c.right));
                if (eight) w = V::Or(w, V::Or(V::Or(u.left, u.right), V::Or(d.left, d.right)));
                // Xor with all ones is a bitwise NOT: the neighbour union is kept only where the
                // pixel itself is clear.
                w = V::And(w, V::Xor(c.at, ones));
            } else {
                w = V::And(V::And(u.at, d.at), V::And(c.left, c.right));
                if (eight) w = V::And(w, V::And(V::And(u.left, u.right), V::And(d.left, d.right)));
                // Keeps set pixels whose neighbours are not all set, the same as cur & ~All.
                w = V::And(c.at, V::Xor(w, ones));
            }
            V::Store(out + i, w);
            seen = V::Or(seen, w);
        }
        uint32_t words[kWords];
        V::Store(words, seen);
        for (uint32_t k = 0; k < kWords; ++k) *any |= words[k];
        *done = i;
        return true;
    }
};

// Runs f(image row y, mask row my, result words) over the rows on the pool
// and paints the words of each row; `vector` (0, or 1 for expansion and 2
// for shrinking at `eight`) runs the first words on the vector path.
template <class F>
void PaintRows(CImgBuff* image, const BitMask* m, const ImgRect& r, bool white, F&& f, int vector = 0, bool eight = false) {
    const uint32_t words = ImgBitMaskWordsPerRow(m);
    const int32_t level = ImgSimdLevel();
    // 0.03-2.7 ns a pixel at one thread, the most where most pixels are
    // painted: a tracking box's mask stays on the calling thread.
    constexpr double kPaintPixelNanos = 1.5;
    ImgForEachRegionRow(r, kPaintPixelNanos, [&](int32_t y) {
        const int32_t my = y - r.y0;
        constexpr uint32_t kLocal = 256;
        // The stack buffer holds three padded neighbourhood rows plus the output row for masks up
        // to 256 words (8192 pixels) wide; wider masks use the heap vector.
        uint32_t local[4 * (kLocal + 2)];
        std::vector<uint32_t> heap(words > kLocal ? 4 * (words + 2) : 0);
        uint32_t* rows = words > kLocal ? heap.data() : local;
        // The output row follows the three padded rows, so both buffers are sized 4 * (words + 2).
        uint32_t* out = rows + 3 * (words + 2);
        const Neighbourhood nb(m, my, rows);
        uint32_t any = 0, i = 0;
        if (vector == 1) ImgSimdRun<NeighbourWords<true>>(level, &nb, eight, out, &any, &i);
        if (vector == 2) ImgSimdRun<NeighbourWords<false>>(level, &nb, eight, out, &any, &i);
        // i continues from the words the vector path finished, or from 0 when vector is 0.
        for (; i < words; ++i) {
            out[i] = f(nb, i);
            any |= out[i];
        }
        // Left can shift the last real pixel into the padding bits past the width, so those bits
        // are cleared before painting.
        out[words - 1] &= nb.tail;
        // A row where nothing changes is not painted.
        if (any) PaintBits(*image->buffer, r.x0, y, out, m->width, white);
    });
}

}  // namespace

// Sets every clear pixel that has a foreground neighbour in the region to the foreground colour,
// using the mask taken before any painting, so the growth is one pixel. Returns 0 on bad
// connectivity, image or region and 1 otherwise.
int32_t ImgBinaryExpand(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region) {
    ImgRect r;
    BitMask* m = Start(image, connectivity, background, region, &r);
    if (!m) return 0;
    const bool eight = connectivity == 8;
    // The foreground colour is white when background is 0 and black otherwise.
    PaintRows(
        image, m, r, background == 0, [&](const Neighbourhood& nb, uint32_t i) { return nb.Any(i, eight) & ~nb.cur.At(i); }, 1, eight);
    ImgBitMaskDestroy(m);
    return 1;
}

// Paints in the background colour every set pixel of the caller's mask that has a clear neighbour,
// which shrinks the objects by one pixel. The mask must match the inclusive rectangle exactly, and
// that rectangle must lie inside the image. Pixels outside the mask count as clear, so foreground
// pixels on the rectangle's edge are always removed. Does nothing on invalid input.
void ImgBinaryShrink(const BitMask* mask, CImgBuff* image, int32_t connectivity, uint32_t background, int32_t x0, int32_t y0,
                     int32_t x1, int32_t y1) {
    if (!mask || (connectivity != 4 && connectivity != 8) || !ValidImage(image)) return;
    const C_ImgBuff& b = *image->buffer;
    if (x0 > x1 || y0 > y1 || x0 < 0 || y0 < 0 || x1 >= b.width || y1 >= b.height) return;
    // Example: the rectangle (10, 20)-(19, 29) needs a 10 by 10 mask.
    if (mask->width != x1 - x0 + 1 || mask->height != y1 - y0 + 1) return;
    const bool eight = connectivity == 8;
    PaintRows(image, mask, ImgRect{x0, y0, x1, y1}, background != 0,
              [&](const Neighbourhood& nb, uint32_t i) { return nb.cur.At(i) & ~nb.All(i, eight); }, 2, eight);
}

int32_t ImgBinaryBorder(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region) {
    ImgRect r;
    BitMask* m = Start(image, connectivity, background, region, &r);
    if (!m) return 0;
    // Interior: all four edge neighbours under 8-connectivity, all eight under 4.
    const bool eight = connectivity == 4;
    // Interior pixels are painted in the background colour.
    PaintRows(image, m, r, background != 0, [&](const Neighbourhood& nb, uint32_t i) { return nb.cur.At(i) & nb.All(i, eight); });
    // The other foreground pixels are painted in the foreground colour. Both passes read only m,
    // so the first pass's painting does not change what the second one selects.
    PaintRows(image, m, r, background == 0, [&](const Neighbourhood& nb, uint32_t i) { return nb.cur.At(i) & ~nb.All(i, eight); });
    ImgBitMaskDestroy(m);
    return 1;
}

// Paints in the foreground colour every background pixel that cannot be reached from the region's
// border, so enclosed holes become foreground. Returns 0 if the mask or its complement cannot be
// made or a flood fails, and in that case nothing is painted.
int32_t ImgBinaryFillHoles(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region) {
    ImgRect r;
    BitMask* m = Start(image, connectivity, background, region, &r);
    if (!m) return 0;
    // The background reached from the rectangle's border, at the other
    // connectivity, is taken out of `open`; what stays is enclosed.
    BitMask* open = ImgBitMaskComplement(m);
    if (!open) {
        ImgBitMaskDestroy(m);
        return 0;
    }
    // Holes are traced at the complementary connectivity, so objects with 8-connected walls do not
    // leak through their diagonal gaps.
    const int32_t other = connectivity == 8 ? 4 : 8, w = m->width, h = m->height;
    ImgBitRunList runs;
    bool ok = true;
    const auto from = [&](int32_t x, int32_t y) {
        // Pixels already taken by an earlier flood are skipped, so corners visited twice and a
        // 1-pixel-wide region are handled. After one failure every later call returns at once.
        if (!ok || !ImgBitTest(ImgBitMaskRow(open, y), x)) return;
        runs.count = 0;
        ok = ImgBitMaskTakeComponent(open, x, y, other, 0, 0, w - 1, h - 1, &runs) >= 0;
    };
    // Seeds every pixel of the left and right columns and then of the top and bottom rows.
    for (int32_t y = 0; y < h; ++y) {
        from(0, y);
        from(w - 1, y);
    }
    for (int32_t x = 0; x < w; ++x) {
        from(x, 0);
        from(x, h - 1);
    }
    // Whatever is still set in open is enclosed background; the lambda passes those bits through
    // unchanged.
    if (ok) PaintRows(image, open, r, background == 0, [&](const Neighbourhood& nb, uint32_t i) { return nb.cur.At(i); });
    ImgBitMaskDestroy(open);
    ImgBitMaskDestroy(m);
    return ok ? 1 : 0;
}

// ---- thinning ----

namespace {

// Packs the 8 neighbours into a byte, top row first and left to right with the centre skipped: NW
// is bit 7 and SE bit 0. For example, only N and S set gives 0x40 | 0x02 = 0x42.
uint32_t NeighbourCode(const BitMask* m, int32_t x, int32_t y) {
    const auto at = [&](int32_t dx, int32_t dy) -> uint32_t { return ImgBitMaskGet(m, x + dx, y + dy) ? 1u : 0u; };
    return at(-1, -1) << 7 | at(0, -1) << 6 | at(1, -1) << 5 | at(-1, 0) << 4 | at(1, 0) << 3 | at(-1, 1) << 2 | at(0, 1) << 1 |
           at(1, 1);
}

}  // namespace

// Fills candidate rows [first, first + count) from the mask as it was at the start of the
// sub-pass; it only reads job.mask, so rows can run in parallel.
void ImgBinaryThinCandidateRows(void* ctx, uint64_t first, uint64_t count) {
    ImgThinJob& job = *static_cast<ImgThinJob*>(ctx);
    // For example, sub-pass 2 selects bit 0x40 under 8-connectivity and bit 0x04 under 4.
    const uint8_t bit = static_cast<uint8_t>(1u << (job.connectivity == 8 ? 4 + job.subPass : job.subPass));
    const int32_t w = job.mask->width;
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t y = static_cast<int32_t>(i);
        const uint32_t* row = ImgBitMaskRow(job.mask, y);
        uint32_t* cand = ImgBitMaskRow(job.candidates, y);
        // The whole row is cleared first, so bits left over from the previous sub-pass cannot
        // stay.
        std::fill(cand, cand + ImgBitMaskWordsPerRow(job.candidates), 0u);
        // Only set pixels are visited, by jumping from one set bit to the next.
        for (int32_t x = ImgBitRowNextSet(row, 0, w - 1); x >= 0; x = ImgBitRowNextSet(row, x + 1, w - 1))
            if (g_ImgThinTable[NeighbourCode(job.mask, x, y)] & bit) ImgBitSet(cand, x);
    }
}

// Removes the candidates of rows [first, first + count) from the mask and paints them in the
// background colour; it touches only its own rows.
void ImgBinaryThinDeleteRows(void* ctx, uint64_t first, uint64_t count) {
    ImgThinJob& job = *static_cast<ImgThinJob*>(ctx);
    const int32_t w = job.mask->width;
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t y = static_cast<int32_t>(i);
        const uint32_t* cand = ImgBitMaskRow(job.candidates, y);
        uint32_t* row = ImgBitMaskRow(job.mask, y);
        bool any = false;
        for (uint32_t k = 0; k < ImgBitMaskWordsPerRow(job.mask); ++k) {
            row[k] &= ~cand[k];
            any |= cand[k] != 0;
        }
        if (!any) continue;
        // job.x0 and job.y0 turn mask coordinates back into image coordinates.
        PaintBits(*job.image->buffer, job.x0, job.y0 + y, cand, w, job.background != 0);
        // Any row with deletions flags the sub-pass as changed; only the value 1 is stored, so the
        // order between threads does not matter.
        job.changed.store(1, std::memory_order_relaxed);
    }
}

// Thins the region's foreground by repeating four sub-passes until a whole round deletes nothing.
// Each sub-pass first marks every deletable pixel and then deletes them all, so no pixel's test
// sees deletions from the same sub-pass. Returns 0 on bad input or if the candidate mask cannot be
// made, and 1 otherwise.
int32_t ImgBinaryThin(CImgBuff* image, int32_t connectivity, uint32_t background, const ImgRect* region) {
    ImgRect r;
    BitMask* m = Start(image, connectivity, background, region, &r);
    if (!m) return 0;
    BitMask* cand = ImgBitMaskCreate(m->width, m->height);
    if (!cand) {
        ImgBitMaskDestroy(m);
        return 0;
    }
    ImgThinJob job{image, m, cand, 0, 0, connectivity, r.x0, r.y0, r.x1, r.y1, static_cast<uint8_t>(background ? 255 : 0)};
    const uint64_t rows = static_cast<uint64_t>(m->height);
    for (bool again = true; again;) {
        again = false;
        for (int32_t k = 0; k < 4; ++k) {
            job.subPass = k;
            // The candidate phase must finish before any row is deleted, because each candidate
            // test reads the rows above and below.
            PoolParallelFor(ImgBinaryThinCandidateRows, &job, rows);
            // The flag is reset before each delete phase, so it reports only that sub-pass.
            job.changed.store(0);
            PoolParallelFor(ImgBinaryThinDeleteRows, &job, rows);
            again |= job.changed.load() != 0;
        }
    }
    ImgBitMaskDestroy(cand);
    ImgBitMaskDestroy(m);
    return 1;
}

// ---- whisker shaving ----

namespace {

// Saves one erased pixel's position and colour so that a whisker can be put back.
struct Whisker {
    int32_t x, y;
    uint32_t r, g, b;
};

// The eight directions clockwise from north; even indexes are the four edge neighbours.
const int32_t kDirX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
const int32_t kDirY[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

struct ShaveImage {
    C_ImgBuff* b;
    uint32_t bg;
    bool eight;
    // Pixels outside the buffer count as background, so edge pixels have fewer neighbours.
    bool Object(int32_t x, int32_t y) const {
        if (!b->Contains(x, y)) return false;
        uint32_t v;
        b->GetPixelGray32(x, y, &v);
        return v != bg;
    }
    // Returns 0 for a background pixel and otherwise its object neighbours, edge neighbours only
    // unless eight is set.
    int32_t Count(int32_t x, int32_t y) const {
        if (!Object(x, y)) return 0;
        int32_t n = 0;
        for (int32_t d = 0; d < 8; ++d)
            if ((eight || d % 2 == 0) && Object(x + kDirX[d], y + kDirY[d])) ++n;
        return n;
    }
};

}  // namespace

// Removes whiskers, which are chains that run from an end point into a junction in at most
// `length` steps. Each chain is erased while it is followed; it stays erased only if the walk
// reaches a pixel with more than one neighbour. Chains that end on their own or run longer are
// restored. The work is done on a copy of the region, which is then pasted back.
int32_t ImgBinaryShave(CImgBuff* image, uint64_t length, int32_t connectivity, uint32_t background, const ImgRect* region) {
    if (!ValidImage(image) || (connectivity != 4 && connectivity != 8)) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, region)) return 0;
    CImgBuff scratch;
    if (!scratch.buffer || !image->ExtractRect(&scratch, r.x0, r.y0, r.x1, r.y1)) return 0;
    // No whisker is longer than the region has pixels: that caps the records.
    const uint64_t pixels = static_cast<uint64_t>(r.x1 - r.x0 + 1) * static_cast<uint64_t>(r.y1 - r.y0 + 1);
    const uint64_t n = std::min(length, pixels);
    Whisker local[256];
    Whisker* rec = local;
    // Up to 255 records use the stack array; more are allocated, after checking that the byte
    // count fits in size_t.
    if (n + 1 > 256) {
        if (n + 1 > SIZE_MAX / sizeof(Whisker)) return 0;
        rec = static_cast<Whisker*>(std::malloc((n + 1) * sizeof(Whisker)));
        if (!rec) return 0;
    }
    C_ImgBuff& b = *scratch.buffer;
    // Object pixels are those whose 32-bit grey value differs from the background, which is all
    // ones or zero.
    const ShaveImage s{&b, background ? 0xFFFFFFFFu : 0u, connectivity == 8};
    const int32_t w = b.width, h = b.height;
    int64_t cursor = 0;
    const int64_t total = static_cast<int64_t>(w) * h;
    for (;;) {
        // The next end point (exactly one neighbour) in raster order.
        int64_t at = cursor;
        while (at < total && s.Count(static_cast<int32_t>(at % w), static_cast<int32_t>(at / w)) != 1) ++at;
        if (at >= total) break;
        int32_t x = static_cast<int32_t>(at % w), y = static_cast<int32_t>(at / w);
        // d becomes the direction of the end point's first neighbour in clockwise order.
        int32_t d = 0;
        while (d < 8 && !s.Object(x + kDirX[d], y + kDirY[d])) ++d;
        uint64_t erased = 0;
        bool restore = true;
        for (uint64_t i = 0; i < n; ++i) {
            const int32_t c = s.Count(x, y);
            // A pixel with two or more neighbours left is a junction: it is kept, and the chain
            // before it stays erased.
            if (c > 1) {
                restore = false;
                break;
            }
            // After the last pixel of a free-standing chain is erased, the next position has no
            // object left, so the walk stops and the chain is restored.
            if (c == 0) break;
            Whisker& wr = rec[erased++];
            wr.x = x;
            wr.y = y;
            b.GetPixelRgb32(x, y, &wr.r, &wr.g, &wr.b);
            // Erasing the pixel before moving on means the next pixel no longer counts it as a
            // neighbour, so a plain chain pixel shows a count of 1.
            b.SetPixelGray32(x, y, s.bg);
            // Keeps going straight when it can.
            if (d < 8 && s.Object(x + kDirX[d], y + kDirY[d])) {
                x += kDirX[d];
                y += kDirY[d];
            } else {
                // Otherwise it tries the turns from d - 3 to d + 3, which never includes going
                // straight back; for d 2 (east) the order is NW, N, NE, E, SE, S, SW. If no
                // neighbour is found, the position stays on the erased pixel and the next count
                // ends the walk.
                for (int32_t k = -3; k <= 3; ++k) {
                    const int32_t e = (d + 8 + k) & 7;
                    if (s.Object(x + kDirX[e], y + kDirY[e])) {
                        d = e;
                        x += kDirX[e];
                        y += kDirY[e];
                        break;
                    }
                }
            }
        }
        if (restore)
            for (uint64_t i = 0; i < erased; ++i) b.SetPixelRgb32(rec[i].x, rec[i].y, rec[i].r, rec[i].g, rec[i].b);
        // The scan resumes just after this end point, so a restored chain's end point is not
        // visited again.
        cursor = at + 1;
    }
    if (rec != local) std::free(rec);
    image->PasteImage(&scratch, static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0));
    return 1;
}

// ---- exclusive expansion ----

int32_t ImgBinaryExpandExclusive(CImgBuff* image, int32_t connectivity, uint32_t background, int32_t x0, int32_t y0, int32_t x1,
                                 int32_t y1) {
    // Grows each object by one pixel, in raster order of the objects, but never onto a pixel that
    // would make it touch another object or what earlier objects have already gained. The image is
    // painted as it goes. Returns 0 if a mask cannot be made or a component cannot be taken.
    if (connectivity != 4 && connectivity != 8) return 0;
    // Mask coordinates are relative to (x0, y0), and that offset is added back when painting.
    BitMask* pending = ImgForegroundMask(image, background, x0, y0, x1, y1);
    if (!pending) return 0;
    // grown collects all objects plus the pixels gained so far; object holds only the component
    // being processed.
    BitMask* grown = ImgBitMaskClone(pending);
    BitMask* object = ImgBitMaskCreate(pending->width, pending->height);
    if (!grown || !object) {
        ImgBitMaskDestroy(pending);
        ImgBitMaskDestroy(grown);
        ImgBitMaskDestroy(object);
        return 0;
    }
    const int32_t w = pending->width, h = pending->height;
    const bool eight = connectivity == 8;
    // Bounds-checked neighbour test shared by both sets; diagonals count only under
    // 8-connectivity.
    const auto touches = [&](const auto& isSet, int32_t x, int32_t y) {
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if ((dx == 0 && dy == 0) || (!eight && dx != 0 && dy != 0)) continue;
                const int32_t nx = x + dx, ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < w && ny < h && isSet(nx, ny)) return true;
            }
        return false;
    };
    const auto inObject = [&](int32_t x, int32_t y) { return ImgBitTest(ImgBitMaskRow(object, y), x); };
    // Every other object, with what earlier objects gained in this call.
    const auto inOthers = [&](int32_t x, int32_t y) { return ImgBitTest(ImgBitMaskRow(grown, y), x) && !inObject(x, y); };
    ImgBitRunList runs;
    std::vector<std::pair<int32_t, int32_t>> gained;
    // Gains are painted white on a zero background and black otherwise.
    const uint8_t paint = background ? 0 : 255;
    int32_t result = 1;
    for (int32_t y = 0; y < h && result; ++y) {
        const uint32_t* row = ImgBitMaskRow(pending, y);
        for (int32_t x = ImgBitRowNextSet(row, 0, w - 1); x >= 0; x = ImgBitRowNextSet(row, x + 1, w - 1)) {
            runs.count = 0;
            // The loop relies on the component leaving pending once taken, so the row scan then
            // moves on to the next object.
            if (ImgBitMaskTakeComponent(pending, x, y, connectivity, 0, 0, w - 1, h - 1, &runs) < 0) {
                result = 0;
                break;
            }
            int32_t bx0 = x, by0 = y, bx1 = x, by1 = y;
            for (uint64_t i = 0; i < runs.count; ++i) {
                const ImgBitRun& run = runs.runs[i];
                ImgBitRowSetRange(ImgBitMaskRow(object, run.y), run.x0, run.x1);
                bx0 = std::min(bx0, run.x0);
                bx1 = std::max(bx1, run.x1);
                by0 = std::min(by0, run.y);
                by1 = std::max(by1, run.y);
            }
            // The bounding box is widened by one pixel, clipped to the mask, so it holds the whole
            // ring. For a single pixel at (5, 5) under 4-connectivity the ring is (5, 4), (4, 5),
            // (6, 5) and (5, 6).
            bx0 = std::max(bx0 - 1, 0);
            by0 = std::max(by0 - 1, 0);
            bx1 = std::min(bx1 + 1, w - 1);
            by1 = std::min(by1 + 1, h - 1);
            // Gains are collected first and applied afterwards; applying them at once would put
            // them in grown outside object, and inOthers would then count them as another object
            // for this object's own ring.
            gained.clear();
            for (int32_t ry = by0; ry <= by1; ++ry)
                for (int32_t rx = bx0; rx <= bx1; ++rx) {
                    if (inObject(rx, ry) || !touches(inObject, rx, ry)) continue;  // not on the ring
                    if (!inOthers(rx, ry) && touches(inOthers, rx, ry)) continue;  // would touch another object
                    gained.emplace_back(rx, ry);
                }
            for (const auto& [gx, gy] : gained) {
                ImgBitSet(ImgBitMaskRow(grown, gy), gx);
                image->buffer->SetPixelGray8(x0 + gx, y0 + gy, paint);
            }
            // object is cleared again so that it holds only the next component.
            for (uint64_t i = 0; i < runs.count; ++i)
                ImgBitRowClearRange(ImgBitMaskRow(object, runs.runs[i].y), runs.runs[i].x0, runs.runs[i].x1);
        }
    }
    ImgBitMaskDestroy(pending);
    ImgBitMaskDestroy(grown);
    ImgBitMaskDestroy(object);
    // On failure the objects already processed stay painted.
    return result;
}
