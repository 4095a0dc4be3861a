// Equalisation's parts, in the order a frame goes through them:
//
//   equalize.cpp             the entry: the region cut out (or, 8-bit grey,
//                            flattened where it lies), colour regions split
//                            into channels, and each grey image sent down
//                            one of the two roads below;
//   equalize_records.cpp     the road by records, for every depth and size:
//                            a record per pixel sorted in rank order, the
//                            levels handed out along it;
//   equalize_flat8.cpp       the 8-bit road by classes of neighbourhood (no
//                            record per pixel), step by step (its state
//                            in equalize_passes.h, part by part):
//     equalize_sample.cpp      a sample of rows picks coarse or exact classes
//                              and what the passes look for;
//     equalize_count_pass.cpp  first pass: each band of rows counts its
//                              pixels per class (equalize_class_rows.cpp
//                              computes a row's classes);
//     equalize_walk.cpp        the classes walked in rank order: each gets
//                              its level, or is cut by a share boundary;
//     equalize_level_pass.cpp  second pass by class table: each pixel takes
//                              its class's level, cut classes followed pixel
//                              by pixel (equalize_block_events.cpp: where);
//     equalize_step_pass.cpp   the same by steps, with no class table
//                              (equalize_step_rows.cpp maps a row);
//   equalize_kept.cpp        the memory kept from call to call, and the test
//                            seams below.
//
// What the parts share: equalize_classes.h (the classes), equalize_passes.h
// (the bands and the state of each pass), equalize_steps.h (the steps).
//
// Threads: the 8-bit road cuts the rows into one band per pool thread,
// bands of at least kBandPixels (coarse classes: from the third band on,
// kCoarseBandPixels; BandCount, equalize_flat8.cpp; BandRows gives a
// band's rows), and each pass runs a band a worker; the walk and the
// shares run on the calling thread (the walk of several bands in two
// halves of the levels, one a thread: WalkClasses, equalize_walk.cpp).
// The road by records cuts rows into up to 64 bands for its counts and
// sorts its buckets a work item each (RankRecords, equalize_records.cpp).
// Ties: pixels of one level are ranked by neighbourhood first; equal
// neighbourhoods by position, which the 8-bit road keeps by handing each
// band its first rank of every cut class (FollowCutClasses,
// equalize_flat8.cpp) and each pixel the next rank in scan order
// (Cursor, equalize_classes.h; StraddleRows for coarse classes), and the
// road by records by sorts that keep row-major order (a counting sort by
// level, radix sorts by key: RankRecords, equalize_records.cpp).
#pragma once

#include <cstdint>

#include "image/imgbuff.h"

namespace equalize {

// 8-bit grey images that FlattenGray8 takes.
bool RanksByClasses(int32_t format, int32_t width, int32_t height);
// Flattens an 8-bit grey image of at least 3 x 3 and fewer than 2^32 pixels
// (row y at pixels + y * stride) with equal shares, in place. 0 when memory
// runs out (image unchanged).
int32_t FlattenGray8(uint8_t* pixels, int32_t w, int32_t h, uint64_t stride);

// The 8-bit road cuts a frame into one band of rows per pool thread, each
// band of at least kBandPixels: a frame under twice as many runs on the
// calling thread alone. Coarse classes pay more for each band than exact
// ones, whose counters come zero: tables of counters cleared and summed,
// the table copied, and one more band whose counters the walk reads from
// another thread's cache. Their second band pays off from kBandPixels
// each, as the first split halves both passes; every further one needs
// kCoarseBandPixels.
constexpr uint64_t kBandPixels = uint64_t{1} << 17;
constexpr uint64_t kCoarseBandPixels = uint64_t{1} << 19;

// Flattens a whole grey image (format 1, 2 or 3) by sorting a record of
// each pixel in rank order. 0 when memory runs out (image unchanged).
int32_t FlattenByRecords(C_ImgBuff& b);

// The road a call took (RoadCountForTesting), each kept for the content
// it serves:
enum class Road {
    // Records sorted in rank order: 16- and 32-bit images and 8-bit ones
    // too small for classes; it takes every depth and size, at about fifty
    // times the cost of the classes on an 8-bit frame.
    kRecords,
    // 8-bit coarse classes (level and neighbourhood sum / 8), second pass by
    // class table: noise, where most pixels have an exact class of their
    // own and exact counters would not stay in cache.
    kCoarse,
    // 8-bit exact classes, second pass by class table: few levels, flat
    // areas, levels cut by many share boundaries.
    kExact,
    // 8-bit exact classes, second pass by steps (from AVX2 up, rows of 66
    // pixels and more): smooth content, where every level is cut by four
    // share boundaries at most and comparisons of sums replace the table.
    kSteps,
    // Noted besides kExact or kSteps: flat areas, rows of long runs of one
    // class counted (and, by class table, written) run by run.
    kRuns,
    // Noted besides kCoarse: the first pass counts in four tables (pixel x
    // in table x % 4), where neighbours often share a class; otherwise in
    // one.
    kFourTables,
};
constexpr int kRoadCount = 6;
void NoteRoad(Road road);

// Test seams. The n-th allocation of kept memory from now (1: the next)
// fails, 0 none; from the first use on, new blocks are filled with a
// pattern, so that a call that trusts memory it did not write goes wrong
// visibly. Every calling thread gives back what it keeps as its next call
// starts. The allocations of kept memory tried so far; the calls that took
// each road.
void FailScratchAllocationForTesting(uint64_t n);
void ReleaseScratchForTesting();
uint64_t ScratchAllocationsForTesting();
uint64_t RoadCountForTesting(Road road);
// Test seam: the least pixels of a band of either kind of classes (0:
// kBandPixels and kCoarseBandPixels again), so that small frames are cut
// into a band per thread too.
void SetBandPixelsForTesting(uint64_t pixels);
// Test seam: the bands the last frame of the 8-bit road was cut into.
uint64_t LastBandsForTesting();

}  // namespace equalize

// One pixel of an image ranked by records.
struct ImgRankRecord {
    uint32_t level;  // grey level at the image's depth
    int32_t key;     // neighbourhood contrast, ImgNeighbourContrast
    uint32_t x;
    uint32_t y;
};
// The mean of the neighbours inside the image (read at 32 bits) minus the
// pixel's own level at the image's depth, truncated and clamped to i32.
int32_t ImgNeighbourContrast(const C_ImgBuff& image, int32_t x, int32_t y);
// -2 when a ranks before b (greater level, then greater key), 2 after, 0 equal.
int32_t CompareRankRecords(const ImgRankRecord* a, const ImgRankRecord* b);
