// The whole-pixel scan of one window of template matching: every position
// of the window scored on the pool, the best kept by the search's order.
#pragma once

#include <cstdint>

#include "image/imgbuff.h"
#include "image/kernels/template_match.h"

// The best position of one scan.
struct MatchCandidate {
    bool found = false;
    int32_t x = 0, y = 0;
    double score = 0.0;
};

// Scans the clipped window (x0, y0)-(x1, y1) of level image a, whose pixel
// (0, 0) stands for level position (ax, ay), for template b: the lowest
// score, then the nearest to (rx, ry), then the earliest in row-major
// order. False when no position scored or memory ran out.
bool MatchScanWindow(const CImgBuff* a, int32_t ax, int32_t ay, const CImgBuff* b, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t rx,
                     int32_t ry, int32_t method, int32_t sampling, MatchCancelFn cancel, void* user, MatchCandidate* out);
