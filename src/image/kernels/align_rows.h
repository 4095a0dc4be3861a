// The tile scoring's row job and worker, shared by align.cpp alone.
#pragma once

#include <cstdint>

#include "image/kernels/align.h"

// Job of ImgScoreTilesRows: tile (row r, column c) is record
// r x columns + c, its top-left corner at (x0 + c x tileWidth,
// y0 + r x tileHeight).
struct ScoreTilesJob {
    const CImgBuff* frame;
    TileScore* tiles;
    int32_t x0, y0;
    int32_t columns;
    int32_t tileWidth, tileHeight;
};
void ImgScoreTilesRows(void* job, uint64_t first, uint64_t count);
