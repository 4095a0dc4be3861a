// The chain of the filters with the largest work buffers, on a controller's
// active chain: zoom (a turn and a scale), projective transformation,
// binary exclusive expansion (twice), 5 x 5 median and depth
// up-conversion. A steady run of it over large frames must make no new
// memory (the steady-chain test and benchmark).
#pragma once

#include <cstdint>

#include "filters/core/filterctrl.h"
#include "filters/processing/lf_atrans.h"
#include "filters/processing/lf_binary.h"
#include "filters/processing/lf_filter.h"
#include "filters/processing/lf_ptrans.h"
#include "filters/processing/lf_up_conv.h"

namespace kvtest {

// Adds the five filters for frames of width x height; false when one could
// not be added.
inline bool AddHeavyChain(CFilterCtrl& ctrl, int32_t width, int32_t height) {
    uint64_t index = 0;
    auto* zoom = static_cast<CLfAtrans*>(CreateLfAtrans());
    if (!ctrl.AddFilter(zoom, &index)) return false;
    CLfAtrans::Applied turn;
    turn.enable = 1;
    turn.a = {width * 15 / 100, height * 13 / 100};
    turn.b = {width * 78 / 100, height * 57 / 100};
    turn.sizeW = width;
    turn.sizeH = height;
    CLfAtrans::TransformFromDiagonal(width, height, turn.a, turn.b, &turn.transform);
    zoom->Set(turn);

    auto* projective = static_cast<CLfPtrans*>(CreateLfPtrans());
    if (!ctrl.AddFilter(projective, &index)) return false;
    projective->focal.Set(8);
    projective->pixelUm.Set(5);
    projective->pan.Set(12);
    projective->tilt.Set(-8);
    projective->zoom.Set(1.1);
    projective->ApplyCamera();

    auto* binary = static_cast<CLfBinary*>(CreateLfBinary());
    if (!ctrl.AddFilter(binary, &index)) return false;
    binary->type.Set(CLfBinary::ExclusiveExpansion);
    binary->repeat.Set(2);

    auto* median = static_cast<CLfFilter*>(CreateLfFilter());
    if (!ctrl.AddFilter(median, &index)) return false;
    median->panelSize = 5;
    median->grid.size = 5;
    median->panelType = 1;
    median->ApplyEdits();

    CImgFilter* up = CreateLfUpConv();
    return up && ctrl.AddFilter(up, &index);
}

}  // namespace kvtest
