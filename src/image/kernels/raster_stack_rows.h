// The rasterisers' octant steps and the enlargement's and stack's row
// jobs and workers.
#pragma once

#include <cstdint>

#include "image/kernels/raster_stack.h"

// Writes the grey level at (x, y) through the 8-bit grey setter (any
// format); points outside the image are ignored.
void PlotGrayPixel(int32_t x, int32_t y, PlotGrayContext* context);

// Octant thunks: origin (ox, oy), a along the major axis, b along the minor
// one, to the image points (ox + a, oy + b), (ox + b, oy + a),
// (ox - b, oy + a), (ox - a, oy + b), (ox - a, oy - b), (ox - b, oy - a),
// (ox + b, oy - a), (ox + a, oy - b).
using ImgOctantPlotFn = void (*)(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);
void ImgOctantPlot1(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);
void ImgOctantPlot2(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);
void ImgOctantPlot3(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);
void ImgOctantPlot4(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);
void ImgOctantPlot5(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);
void ImgOctantPlot6(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);
void ImgOctantPlot7(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);
void ImgOctantPlot8(int32_t ox, int32_t oy, int64_t a, int64_t b, PlotGrayContext* context);

// n points along the major axis and m along the minor one (n >= m >= 1),
// drawn from both ends towards the middle.
void ImgLineStepper(int32_t ox, int32_t oy, int64_t n, int64_t m, ImgOctantPlotFn thunk, PlotGrayContext* context);

// One eighth of the radius-128 circle about (ox, oy): 91 steps.
void ImgChartArcOctant(int32_t ox, int32_t oy, ImgOctantPlotFn thunk, PlotGrayContext* context);

// Job of ImgEnlarge2xRows: source rows.
struct Enlarge2xJob {
    const C_ImgBuff* source;
    C_ImgBuff* destination;
};
void ImgEnlarge2xRows(void* job, uint64_t first, uint64_t count);

// Job of the fill passes and of the division.
struct FrameStackJob {
    FrameStack* stack;
    C_ImgBuff* output;
    uint8_t* source;  // per cell: 1 where it holds a value the passes may spread
    uint8_t* filled;  // per cell: set by the current pass
};
void ImgFrameStackFillRows(void* job, uint64_t first, uint64_t count);
void ImgFrameStackDivideRows(void* job, uint64_t first, uint64_t count);
