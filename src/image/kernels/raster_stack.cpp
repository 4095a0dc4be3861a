/*
 * Draws lines and a chart circle point by point through octant thunks, doubles images by repeating
 * pixels, and accumulates aligned frames on a grid `scale` times finer than the frames. The thunks
 * turn a stepper's (major, minor) displacement into image coordinates in one of eight octants.
 * ImgFrameStackCreate builds the templates and the enlarged first frame before it adds that frame.
 * ImgFrameStackAdd aligns each frame, finds a fine-cell offset and adds its R, G, B into sums and
 * hits. ImgFrameStackResolve fills empty cells from neighbours, divides the sums into the output
 * and frees the stack. Row work goes to the pool, and each row writes only its own cells.
 */
#include "image/kernels/raster_stack.h"
#include "image/kernels/raster_stack_rows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "image/kernels/align.h"
#include "image/kernels/kernel_frame.h"
#include "image/pool.h"
#include "image/scratch.h"

void PlotGrayPixel(int32_t x, int32_t y, PlotGrayContext* context) {
    if (!context || !context->image || !context->image->buffer) return;
    context->image->buffer->SetPixelGray8(x, y, context->grey);
}

namespace {

// Image points outside 32-bit coordinates lie outside every image.
void Plot(int64_t x, int64_t y, PlotGrayContext* context) {
    // ox + a can leave the 32-bit range, so such points are dropped here, before the narrowing
    // casts.
    if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return;
    PlotGrayPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), context);
}

}  // namespace

// Each thunk maps a displacement (a along the major axis, b along the minor one) into one octant:
// ImgOctantPlot3 at origin (10, 10) with a = 3, b = 1 plots (9, 13).
void ImgOctantPlot1(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* c) { Plot(ox + a, oy + b, c); }
void ImgOctantPlot2(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* c) { Plot(ox + b, oy + a, c); }
void ImgOctantPlot3(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* c) { Plot(ox - b, oy + a, c); }
void ImgOctantPlot4(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* c) { Plot(ox - a, oy + b, c); }
void ImgOctantPlot5(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* c) { Plot(ox - a, oy - b, c); }
void ImgOctantPlot6(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* c) { Plot(ox - b, oy - a, c); }
void ImgOctantPlot7(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* c) { Plot(ox + b, oy - a, c); }
void ImgOctantPlot8(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* c) { Plot(ox + a, oy - b, c); }

// Plots n points from both ends at once, (i, j) from the start and (i2, j2) from the end, moving
// inward. Trace for n = 5, m = 3, with e starting at 2: (0,0) and (4,2); e reaches 4, so j = j2 =
// 1; then (1,1) and (3,1); then (2,1) twice, and the loop breaks.
void ImgLineStepper(int32_t ox, int32_t oy, int64_t n, int64_t m, ImgOctantPlotFn thunk, PlotGrayContext* context) {
    if (n < 1 || m < 1 || m > n) return;
    // The error term counts the n - 1 steps along the major axis against
    // the m - 1 along the minor one, so both halves meet in the middle.
    int64_t j = 0, i2 = n - 1, j2 = m - 1, e = (n - 1) >> 1;
    for (int64_t i = 0; i < n; ++i) {
        thunk(ox, oy, i, j, context);
        thunk(ox, oy, i2, j2, context);
        // Stops once the two ends meet or are adjacent, so no point is plotted past the middle.
        if (j2 - j < 2 && i2 - i < 2) break;
        e += m - 1;
        if (e >= n - 1) {
            e -= n - 1;
            j += 1;
            j2 -= 1;
        }
        i2 -= 1;
    }
}

// Differences are taken in 64 bits, so endpoints at opposite ends of the int32 range do not
// overflow. Steps always start at (x0, y0). Equal endpoints give n = m = 1, which plots that one
// point twice.
void ImgDrawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, PlotGrayContext* context) {
    const int64_t dx = int64_t{x1} - x0, dy = int64_t{y1} - y0;
    const bool right = dx >= 0, down = dy >= 0;
    const int64_t ax = right ? dx : -dx, ay = down ? dy : -dy;
    if (ax >= ay) {
        // Indexed [right][down]: (0,0) to (-5,2) has right false, down true and ax 5 >= ay 2, so
        // ImgOctantPlot4 plots (-a, +b).
        static constexpr ImgOctantPlotFn kThunks[2][2] = {{ImgOctantPlot5, ImgOctantPlot4}, {ImgOctantPlot8, ImgOctantPlot1}};
        ImgLineStepper(x0, y0, ax + 1, ay + 1, kThunks[right][down], context);
    } else {
        static constexpr ImgOctantPlotFn kThunks[2][2] = {{ImgOctantPlot6, ImgOctantPlot3}, {ImgOctantPlot7, ImgOctantPlot2}};
        ImgLineStepper(x0, y0, ay + 1, ax + 1, kThunks[right][down], context);
    }
}

// Walks one eighth of the radius-128 circle: a runs 0 to 90 and y drops by one whenever y - 1
// brings a*a + y*y nearer 16384. At a = 0, 127*127 misses 16384 by 255 and 128*128 by 0, so (0,
// 128) is plotted first.
void ImgChartArcOctant(int32_t ox, int32_t oy, ImgOctantPlotFn thunk, PlotGrayContext* context) {
    int64_t y = 128;
    for (int64_t a = 0; a <= 90; ++a) {
        if (std::llabs(a * a + (y - 1) * (y - 1) - 16384) < std::llabs(a * a + y * y - 16384)) y -= 1;
        thunk(ox, oy, a, y, context);
    }
}

// The four centres sit half a pixel apart so the circle spans 0 to 255 on both axes:
// ImgOctantPlot2 from (127,127) starts at (255,127), and ImgOctantPlot7 from (127,128) starts at
// (255,128).
int32_t ImgDrawChartCircle(PlotGrayContext* context) {
    ImgChartArcOctant(127, 127, ImgOctantPlot2, context);
    ImgChartArcOctant(127, 127, ImgOctantPlot1, context);
    ImgChartArcOctant(128, 127, ImgOctantPlot4, context);
    ImgChartArcOctant(128, 127, ImgOctantPlot3, context);
    ImgChartArcOctant(128, 128, ImgOctantPlot6, context);
    ImgChartArcOctant(128, 128, ImgOctantPlot5, context);
    ImgChartArcOctant(127, 128, ImgOctantPlot8, context);
    ImgChartArcOctant(127, 128, ImgOctantPlot7, context);
    return 1;
}

// Source row y writes only destination rows 2y and 2y + 1, so pool workers never share pixels.
void ImgEnlarge2xRows(void* ctx, uint64_t first, uint64_t count) {
    const Enlarge2xJob& job = *static_cast<const Enlarge2xJob*>(ctx);
    const C_ImgBuff& s = *job.source;
    C_ImgBuff& d = *job.destination;
    const int32_t bpp = d.BytesPerPixel();
    uint8_t rgb[3 * kImgSpanPixels];
    for (uint64_t i = first; i < first + count; ++i) {
        const int32_t y = static_cast<int32_t>(i);
        for (int32_t x0 = 0; x0 < s.width; x0 += kImgSpanPixels) {
            const int32_t n = std::min(kImgSpanPixels, s.width - x0);
            ImgReadRgb8Span(s, x0, y, n, rgb);
            for (int32_t k = 0; k < n; ++k) {
                // One pixel through the setter, its bytes repeated over 2 x 2.
                const int32_t x = 2 * (x0 + k);
                uint8_t* p00 = d.PixelAt(x, 2 * y);
                // The setter writes the pixel in the destination format first. The copies then
                // repeat those bytes, so the right neighbour must be filled before the two-pixel
                // copy to the row below.
                d.SetPixelRgb8(x, 2 * y, rgb[3 * k], rgb[3 * k + 1], rgb[3 * k + 2]);
                std::memcpy(p00 + bpp, p00, static_cast<size_t>(bpp));
                std::memcpy(d.PixelAt(x, 2 * y + 1), p00, 2 * static_cast<size_t>(bpp));
            }
        }
    }
}

int32_t ImgEnlarge2x(CImgBuff* image) {
    if (!image || !image->buffer || !ImgFormatValid(image->buffer->format) || !image->buffer->pixels) return 0;
    C_ImgBuff& b = *image->buffer;
    // Both doubled sizes must fit in int32_t. The image's pixels are replaced only after every row
    // is written.
    if (b.width > INT32_MAX / 2 || b.height > INT32_MAX / 2) return 0;
    C_ImgBuff larger;
    if (!larger.Create(2 * b.width, 2 * b.height, b.format)) return 0;
    Enlarge2xJob job{&b, &larger};
    PoolParallelFor(ImgEnlarge2xRows, &job, static_cast<uint64_t>(b.height));
    b.TakePixels(&larger);
    return 1;
}

namespace {

// The deleter for every failure path in ImgFrameStackCreate and for ImgFrameStackResolve.
// FrameStack{} starts every pointer null, so a stack freed part-built deletes only what was made.
void FreeStack(FrameStack* s) {
    if (!s) return;
    delete s->template1;
    delete s->template2;
    delete s->workFrame;
    delete s->enlargedTemplate1;
    // The sums are frame-sized work buffers of the pixel-block allocator,
    // whose cache gives the next run of the same size the same pages.
    for (uint32_t* sums : {s->sumR, s->sumG, s->sumB, s->hits}) ImgFreePixels(reinterpret_cast<uint8_t*>(sums));
    delete s;
}

// Computed in 64 bits: scale 2 on 3000 x 2000 frames gives 24,000,000 cells.
uint64_t Cells(const FrameStack& s) {
    return static_cast<uint64_t>(s.scale) * static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.scale) *
           static_cast<uint64_t>(s.height);
}

// Enlarged once per doubling of the scale.
bool EnlargeByScale(CImgBuff* image, int32_t scale) {
    // Scale 2 enlarges once and scale 4 twice (4, then 2).
    for (int32_t s = scale; s > 1; s /= 2)
        if (!ImgEnlarge2x(image)) return false;
    return true;
}

}  // namespace

FrameStack* ImgFrameStackCreate(const CImgBuff* frame) {
    if (!frame || !frame->buffer || !ImgFormatValid(frame->buffer->format) || !frame->buffer->pixels) return nullptr;
    const C_ImgBuff& f = *frame->buffer;
    if (f.width < 1 || f.height < 1) return nullptr;
    std::unique_ptr<FrameStack, void (*)(FrameStack*)> s(new (std::nothrow) FrameStack{}, FreeStack);
    if (!s) return nullptr;
    // The templates, references and enlarged copies must exist before the first frame is added,
    // because the add aligns against them.
    s->sampling = 1;
    s->width = f.width;
    s->height = f.height;
    s->scale = 2;
    const uint64_t cells = Cells(*s);
    // Keeps cells times four bytes within size_t.
    if (cells > SIZE_MAX / sizeof(uint32_t)) return nullptr;
    s->sumR = reinterpret_cast<uint32_t*>(ImgAllocPixels(cells, sizeof(uint32_t)));
    s->sumG = reinterpret_cast<uint32_t*>(ImgAllocPixels(cells, sizeof(uint32_t)));
    s->sumB = reinterpret_cast<uint32_t*>(ImgAllocPixels(cells, sizeof(uint32_t)));
    s->hits = reinterpret_cast<uint32_t*>(ImgAllocPixels(cells, sizeof(uint32_t)));
    s->template1 = new (std::nothrow) CImgBuff;
    s->template2 = new (std::nothrow) CImgBuff;
    s->workFrame = new (std::nothrow) CImgBuff;
    s->enlargedTemplate1 = new (std::nothrow) CImgBuff;
    if (!s->sumR || !s->sumG || !s->sumB || !s->hits || !s->template1 || !s->template2 || !s->workFrame || !s->enlargedTemplate1)
        return nullptr;

    // Two reference areas of 32 x 32 within a 32-pixel margin.
    TileScore a, b;
    if (!ImgFindReferenceArea(frame, 32, 32, f.width - 32, f.height - 32, 32, 32, &a, &b)) return nullptr;
    s->ref1x = a.x0;
    s->ref1y = a.y0;
    s->ref2x = b.x0;
    s->ref2y = b.y0;
    // The reference coordinates are the areas' top-left corners, and the templates are cut from
    // the unaligned first frame.
    if (!frame->ExtractRect(s->template1, a.x0, a.y0, a.x1, a.y1) || !frame->ExtractRect(s->template2, b.x0, b.y0, b.x1, b.y1)) return nullptr;
    s->enlargedTemplate1->CopyFrom(s->template1);
    s->workFrame->CopyFrom(frame);
    if (!EnlargeByScale(s->enlargedTemplate1, s->scale) || !EnlargeByScale(s->workFrame, s->scale)) return nullptr;

    // The first frame itself, through a copy that its alignment may change.
    CImgBuff first;
    first.CopyFrom(frame);
    // Checks that the copy really holds the frame before adding it.
    if (!first.buffer || first.buffer->format != f.format || !ImgFrameStackAdd(s.get(), &first, 0)) return nullptr;
    return s.release();
}

int32_t ImgFrameStackAdd(FrameStack* stack, CImgBuff* frame, uint8_t fill) {
    if (!stack || !frame || !frame->buffer || !ImgFormatValid(frame->buffer->format) || !frame->buffer->pixels) return 0;
    FrameStack& s = *stack;
    C_ImgBuff& f = *frame->buffer;
    if (f.width != s.width || f.height != s.height) return 0;
    const CImgBuff* templates[2] = {s.template1, s.template2};
    const int32_t rx[2] = {s.ref1x, s.ref2x}, ry[2] = {s.ref1y, s.ref2y};
    if (!ImgAlignTwoPoints(s.scale != 1, frame, templates, rx, ry, 32, fill, static_cast<int32_t>(s.sampling))) return 0;

    // The remaining fraction in fine cells, from template 1 in the aligned
    // frame enlarged.
    int32_t ox = 0, oy = 0;
    // The offset is searched within scale - 1 fine cells around the enlarged reference and clamped
    // to that range. With scale 2, dx = 0.6 rounds to ox = 1, so frame pixel x lands on cell 2x -
    // 1.
    if (s.scale >= 2) {
        CImgBuff enlarged;
        enlarged.CopyFrom(frame);
        if (!enlarged.buffer || enlarged.buffer->format != f.format || !EnlargeByScale(&enlarged, s.scale)) return 0;
        double dx = 0, dy = 0;
        if (!ImgRefinePointOffset(&enlarged, s.enlargedTemplate1, s.scale * s.ref1x, s.scale * s.ref1y, s.scale - 1, &dx, &dy,
                                  static_cast<int32_t>(s.sampling)))
            return 0;
        const double limit = s.scale - 1;
        ox = static_cast<int32_t>(std::clamp(std::round(dx), -limit, limit));
        oy = static_cast<int32_t>(std::clamp(std::round(dy), -limit, limit));
    }
    // Each frame row lands on its own fine row: the rows go to the pool.
    const int64_t gridW = int64_t{s.scale} * s.width;
    auto rows = [&](uint64_t first, uint64_t count) {
        uint8_t rgb[3 * kImgSpanPixels];
        for (uint64_t i = first; i < first + count; ++i) {
            const int32_t y = static_cast<int32_t>(i);
            // Since |oy| is at most scale - 1, the largest cy is scale x (height - 1) + scale - 1,
            // still inside the grid, so only negative cells need skipping.
            const int64_t cy = int64_t{s.scale} * y - oy;
            if (cy < 0) continue;
            for (int32_t x0 = 0; x0 < f.width; x0 += kImgSpanPixels) {
                const int32_t n = std::min(kImgSpanPixels, f.width - x0);
                ImgReadRgb8Span(f, x0, y, n, rgb);
                for (int32_t k = 0; k < n; ++k) {
                    const int64_t cx = int64_t{s.scale} * (x0 + k) - ox;
                    if (cx < 0) continue;
                    const uint64_t cell = static_cast<uint64_t>(cy * gridW + cx);
                    // Each frame adds at most 255 per channel and 1 hit to a cell.
                    s.sumR[cell] += rgb[3 * k];
                    s.sumG[cell] += rgb[3 * k + 1];
                    s.sumB[cell] += rgb[3 * k + 2];
                    s.hits[cell] += 1;
                }
            }
        }
    };
    PoolParallelRun(static_cast<uint64_t>(s.height), rows);
    return 1;
}

// Reads only source cells and writes only non-source cells of its own row, so rows can run in
// parallel.
void ImgFrameStackFillRows(void* ctx, uint64_t first, uint64_t count) {
    const FrameStackJob& job = *static_cast<const FrameStackJob*>(ctx);
    const FrameStack& s = *job.stack;
    const int64_t w = int64_t{s.scale} * s.width, h = int64_t{s.scale} * s.height;
    // Neighbours in order with their weights: corners 1, sides 2.
    static constexpr int kDx[8] = {-1, 0, 1, 1, 1, 0, -1, -1}, kDy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
    static constexpr uint32_t kWeight[8] = {1, 2, 1, 2, 1, 2, 1, 2};
    for (uint64_t r = first; r < first + count; ++r) {
        const int64_t y = static_cast<int64_t>(r);
        for (int64_t x = 0; x < w; ++x) {
            const uint64_t cell = static_cast<uint64_t>(y * w + x);
            if (job.source[cell]) continue;
            for (int q = 0; q < 8; ++q) {
                const int64_t nx = x + kDx[q], ny = y + kDy[q];
                if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
                const uint64_t n = static_cast<uint64_t>(ny * w + nx);
                if (!job.source[n]) continue;
                // Every source cell has at least 1 hit: either it had hits at the start, or a fill
                // added a weight of at least 1.
                const uint32_t hits = s.hits[n];
                // Adds the neighbour's truncated mean times its weight. A side mean of 100 (weight
                // 2) plus a corner mean of 40 (weight 1) gives sum 240 and hits 3, so a mean of
                // 80.
                s.sumR[cell] += s.sumR[n] / hits * kWeight[q];
                s.sumG[cell] += s.sumG[n] / hits * kWeight[q];
                s.sumB[cell] += s.sumB[n] / hits * kWeight[q];
                s.hits[cell] += kWeight[q];
                job.filled[cell] = 1;
            }
        }
    }
}

// Integer division truncates, so a sum of 301 over 2 hits writes 150. Cells with no hits keep the
// output's existing pixel.
void ImgFrameStackDivideRows(void* ctx, uint64_t first, uint64_t count) {
    const FrameStackJob& job = *static_cast<const FrameStackJob*>(ctx);
    const FrameStack& s = *job.stack;
    C_ImgBuff& out = *job.output;
    const int64_t w = int64_t{s.scale} * s.width;
    for (uint64_t r = first; r < first + count; ++r) {
        const int32_t y = static_cast<int32_t>(r);
        for (int64_t x = 0; x < w; ++x) {
            const uint64_t cell = static_cast<uint64_t>(int64_t{y} * w + x);
            const uint32_t h = s.hits[cell];
            if (h == 0) continue;
            out.SetPixelRgb8(static_cast<int32_t>(x), y, static_cast<uint8_t>(s.sumR[cell] / h), static_cast<uint8_t>(s.sumG[cell] / h),
                             static_cast<uint8_t>(s.sumB[cell] / h));
        }
    }
}

int32_t ImgFrameStackResolve(FrameStack* stack, CImgBuff* output) {
    if (!stack) return 0;
    // Ownership is taken before any check, so the stack is freed on every return.
    std::unique_ptr<FrameStack, void (*)(FrameStack*)> own(stack, FreeStack);
    if (!output || !output->buffer) return 0;
    FrameStack& s = *stack;
    if (s.scale >= 2) {
        // The enlarged first frame already has the grid's size and format, and it supplies any
        // cell left unfilled.
        output->CopyFrom(s.workFrame);
    } else if (!output->buffer->Create(s.width, s.height, s.template1->buffer->format)) {
        return 0;
    }
    if (!output->buffer->pixels) return 0;
    const uint64_t cells = Cells(s);
    const uint64_t rows = static_cast<uint64_t>(s.scale) * static_cast<uint64_t>(s.height);
    if (s.scale >= 2) {
        ImgScratch<uint8_t> source(cells), filled;
        if (!source || !filled.ResetZeroed(cells)) return 0;
        // A cell is a source when some frame reached it; each pass fills the empty cells next to
        // sources.
        for (uint64_t c = 0; c < cells; ++c) source[c] = s.hits[c] != 0;
        FrameStackJob job{stack, output->buffer, source.data(), filled.data()};
        // Passes until no cell is left unfilled, or a pass fills nothing
        // (no cell has hits at all).
        for (;;) {
            PoolParallelFor(ImgFrameStackFillRows, &job, rows);
            uint64_t newly = 0, unfilled = 0;
            for (uint64_t c = 0; c < cells; ++c) {
                // Cells filled in this pass become sources for the next one, so gaps close one
                // ring per pass.
                if (filled[c]) {
                    source[c] = 1;
                    filled[c] = 0;
                    ++newly;
                } else if (!source[c]) {
                    ++unfilled;
                }
            }
            if (unfilled == 0 || newly == 0) break;
        }
    }
    FrameStackJob job{stack, output->buffer, nullptr, nullptr};
    PoolParallelFor(ImgFrameStackDivideRows, &job, rows);
    return 1;
}
