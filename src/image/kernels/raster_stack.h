// Lines and the chart circle plotted point by point, the twice-as-large
// copy of an image, and the stack that adds aligned frames on a grid twice
// as fine as the frames.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

// Where the rasterisers plot: an image and a grey level.
struct PlotGrayContext {
    CImgBuff* image;
    uint8_t grey;
};
// The line from (x0, y0) to (x1, y1), both ends included.
void ImgDrawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, PlotGrayContext* context);
// The radius-128 circle of a 256 x 256 chart, spanning columns and rows
// 0 to 255. Returns 1.
int32_t ImgDrawChartCircle(PlotGrayContext* context);

// Replaces the image by its twice-as-large copy, each pixel repeated over
// 2 x 2, every format through 8-bit R, G, B. 1 done; 0 for an empty image
// or no memory (image unchanged).
int32_t ImgEnlarge2x(CImgBuff* image);

// The frame stack: two reference areas of the first frame, the first frame
// enlarged (the output's size and format), and sums of R, G, B and hits on
// the fine grid of (scale x width) x (scale x height) cells.
struct FrameStack {
    CImgBuff* template1;
    CImgBuff* template2;
    CImgBuff* workFrame;
    CImgBuff* enlargedTemplate1;
    uint32_t sampling;
    int32_t ref1x, ref1y, ref2x, ref2y;
    int32_t width, height;
    int32_t scale;
    uint32_t* sumR;
    uint32_t* sumG;
    uint32_t* sumB;
    uint32_t* hits;
};
// A stack holding `frame` (a copy of it is aligned and added; the frame is
// not changed), or null: an empty frame, no two reference areas of 32 x 32
// within a 32-pixel margin, no memory, or the frame not added.
FrameStack* ImgFrameStackCreate(const CImgBuff* frame);
// Aligns the frame in place to the stack's reference areas (uncovered
// pixels take the fill grey level) and adds its pixels at their sub-pixel
// corrected cells. 1 added; 0 refused (another size or format outside
// 1-9, the alignment failed): nothing added, the frame maybe aligned.
int32_t ImgFrameStackAdd(FrameStack* stack, CImgBuff* frame, uint8_t fill);
// Fills the cells no frame reached from their neighbours, pass by pass,
// writes the mean of every cell into `output` (the first frame enlarged, in
// its format) and frees the stack. 1 done; 0 for a null stack or output
// (the stack is freed all the same) or no memory.
int32_t ImgFrameStackResolve(FrameStack* stack, CImgBuff* output);
