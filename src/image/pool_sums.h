// Floating-point sums over the worker pool that come out the same, bit for
// bit, at every thread count, on every processor count and in whatever
// order the workers finish.
//
// Adding doubles is not associative: a total made of per-range partial sums
// depends on where the ranges were cut and on the order the partials were
// added. Here the indices [0, n) are cut into fixed blocks of `block`
// indices counted from 0 (a cut that depends on n and block alone), each
// block's terms are added in index order into a slot of its own, and the
// slots are then added in block order on the calling thread.
#pragma once

#include <cstdint>

// Adds the terms of indices first .. first+count-1, in index order, to
// sums[0 .. width). Called once per block, on any thread.
using PoolSumBlockFn = void (*)(void* ctx, uint64_t first, uint64_t count, double* sums);

// Writes totals[0 .. width) and returns 1; 0 (totals untouched) when the
// slots cannot be allocated. `place` names the caller with a string literal:
// every caller is listed by it in the determinism test, which reads them from
// the sources. A single block runs inline into totals, without slots.
int32_t PoolSumBlocks(const char* place, PoolSumBlockFn fn, void* ctx, uint64_t n, uint64_t block, uint32_t width,
                      double* totals);

// The same with a callable f(first, count, sums).
template <class F>
int32_t PoolOrderedSums(const char* place, uint64_t n, uint64_t block, uint32_t width, F& f, double* totals) {
    return PoolSumBlocks(
        place, [](void* ctx, uint64_t first, uint64_t count, double* sums) { (*static_cast<F*>(ctx))(first, count, sums); },
        &f, n, block, width, totals);
}

// Test seam: called with `place` at the start of every sum (null switches
// it off), so that a test sees which caller ran.
using PoolSumHook = void (*)(const char* place);
void PoolSetSumHookForTesting(PoolSumHook hook);
