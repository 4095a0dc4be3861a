/*
 * Removes whole objects from a region of a binary image. A bit mask marks each region pixel whose
 * grey reading differs from the background level. Each object is then taken out of the mask as a
 * connected component, which yields its pixel count and runs. Chosen objects are painted in the
 * background colour. ImgRemoveObjectsBySize chooses objects by pixel count; ImgEraseEdgeObjects
 * chooses those that touch selected edges of the region.
 */
#include "image/kernels/object_removal.h"

#include <algorithm>
#include <cstring>

#include "image/bitmask.h"
#include "image/kernels/kernel_frame.h"

namespace {

bool ValidImage(const CImgBuff* image) {
    return image && image->buffer && ImgFormatValid(image->buffer->format) && image->buffer->pixels;
}

// The region's pixels whose grey value (8- or 16-bit reading) differs from
// `background`, bit (x - x0, y - y0).
BitMask* ObjectMask(const CImgBuff* image, const ImgRect& r, bool eightBit, uint32_t background) {
    // One bit per region pixel; a failed allocation returns null, which both callers report as 0.
    BitMask* m = ImgBitMaskCreate(r.x1 - r.x0 + 1, r.y1 - r.y0 + 1);
    if (!m) return nullptr;
    const C_ImgBuff& b = *image->buffer;
    // 1.2-2.2 ns a pixel at one thread (8- and 16-bit readings).
    constexpr double kMaskPixelNanos = 1.8;
    // Each row job writes only its own mask row, so rows can run in parallel.
    ImgForEachRegionRow(r, kMaskPixelNanos, [&](int32_t y) {
        uint32_t* row = ImgBitMaskRow(m, y - r.y0);
        // The row is read in spans into a stack buffer; the last span is shortened to the pixels
        // left.
        for (int32_t x = r.x0; x <= r.x1; x += kImgSpanPixels) {
            const int32_t n = std::min(kImgSpanPixels, r.x1 - x + 1);
            if (eightBit) {
                uint8_t v[kImgSpanPixels];
                ImgReadGray8Span(b, x, y, n, v);
                for (int32_t k = 0; k < n; ++k)
                    if (v[k] != background) ImgBitSet(row, x - r.x0 + k);
            } else {
                uint16_t v[kImgSpanPixels];
                ImgReadGray16Span(b, x, y, n, v);
                for (int32_t k = 0; k < n; ++k)
                    if (v[k] != background) ImgBitSet(row, x - r.x0 + k);
            }
        }
    });
    return m;
}

// Paints the runs (mask coordinates) black or white: the grey setters'
// 0 and full scale in the image's format.
void PaintRuns(C_ImgBuff& b, const ImgBitRunList& runs, int32_t x0, int32_t y0, bool white) {
    // The run list is in mask coordinates, so x0 and y0 shift each run onto the image.
    uint8_t levels[kImgSpanPixels];
    std::memset(levels, white ? kImgLevelWhite : kImgLevelBlack, sizeof levels);
    for (uint64_t i = 0; i < runs.count; ++i) {
        const ImgBitRun& run = runs.runs[i];
        // A run longer than a span is written in span-sized pieces: with a span of S pixels, a run
        // of S + 10 is written as S, then 10.
        for (int32_t x = run.x0; x <= run.x1; x += kImgSpanPixels)
            ImgWriteLevelsSpan(b, x0 + x, y0 + run.y, std::min(kImgSpanPixels, run.x1 - x + 1), levels);
    }
}

}  // namespace

int32_t ImgRemoveObjectsBySize(CImgBuff* image, uint32_t minimum, uint32_t maximum, int32_t connectivity, uint32_t inverted,
                               const ImgRect* region) {
    if (connectivity != 4 && connectivity != 8) return 0;
    // With both limits 0, no size test below can match, so the image is left as it is.
    if (minimum == 0 && maximum == 0) return 1;
    if (!ValidImage(image)) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, region)) return 0;
    const bool eightBit = ImgFormatIn(ImgFormat8BitMask, image->buffer->format);
    // The background is the full scale of the grey reading used, 8- or 16-bit, when inverted.
    const uint32_t background = inverted ? (eightBit ? 255u : 65535u) : 0u;
    BitMask* m = ObjectMask(image, r, eightBit, background);
    if (!m) return 0;
    int32_t result = 1;
    ImgBitRunList runs;
    const int32_t w = m->width, h = m->height;
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* row = ImgBitMaskRow(m, y);
        // Taking a component clears its bits, so the scan from x + 1 finds only objects not yet
        // counted; a negative result ends the row.
        for (int32_t x = ImgBitRowNextSet(row, 0, w - 1); x >= 0; x = ImgBitRowNextSet(row, x + 1, w - 1)) {
            runs.count = 0;
            // A negative count means the component could not be taken.
            const int64_t count = ImgBitMaskTakeComponent(m, x, y, connectivity, 0, 0, w - 1, h - 1, &runs);
            if (count < 0) {
                result = 0;
                break;
            }
            // Both limits are inclusive: with minimum 10 and maximum 500, objects of 10 or fewer
            // pixels and of 500 or more are painted, and 11 to 499 stay.
            if ((minimum != 0 && count <= minimum) || (maximum != 0 && count >= maximum))
                PaintRuns(*image->buffer, runs, r.x0, r.y0, background != 0);
        }
    }
    ImgBitMaskDestroy(m);
    return result;
}

int32_t ImgEraseEdgeObjects(CImgBuff* image, uint32_t left, uint32_t top, uint32_t right, uint32_t bottom, int32_t connectivity,
                            uint32_t inverted, const ImgRect* region) {
    if (connectivity != 4 && connectivity != 8) return 0;
    if (!ValidImage(image)) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, region)) return 0;
    // Only the 8-bit reading is used here, so inverted means 255.
    const uint32_t background = inverted ? 255u : 0u;
    BitMask* m = ObjectMask(image, r, true, background);
    if (!m) return 0;
    const int32_t w = m->width, h = m->height;
    ImgBitRunList runs;
    // An object erased from one edge reads as background at the later ones.
    const auto erase = [&](int32_t x, int32_t y) {
        runs.count = 0;
        // Once a take fails, ok turns false and every later edge loop stops.
        if (ImgBitMaskTakeComponent(m, x, y, connectivity, 0, 0, w - 1, h - 1, &runs) < 0) return false;
        PaintRuns(*image->buffer, runs, r.x0, r.y0, background != 0);
        return true;
    };
    bool ok = true;
    if (left)
        for (int32_t y = 0; y < h && ok; ++y) ok = erase(0, y);
    if (right)
        for (int32_t y = 0; y < h && ok; ++y) ok = erase(w - 1, y);
    if (top)
        for (int32_t x = 0; x < w && ok; ++x) ok = erase(x, 0);
    if (bottom)
        for (int32_t x = 0; x < w && ok; ++x) ok = erase(x, h - 1);
    // The mask is freed on the failure path as well.
    ImgBitMaskDestroy(m);
    return ok ? 1 : 0;
}
