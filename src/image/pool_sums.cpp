// Block sums over the pool, added in block order (see pool_sums.h).
#include "image/pool_sums.h"

#include <atomic>
#include <memory>
#include <new>

#include "image/pool.h"

namespace {

std::atomic<PoolSumHook> g_PoolSumHook{nullptr};

struct SumBlocksJob {
    PoolSumBlockFn fn;
    void* ctx;
    uint64_t n;
    uint64_t block;
    uint32_t width;
    double* slots;  // width per block, zeroed
};

// Pool worker over block indices: each block into its own slot.
void SumBlocksRange(void* ctx, uint64_t first, uint64_t count) {
    const SumBlocksJob& job = *static_cast<const SumBlocksJob*>(ctx);
    for (uint64_t b = first; b < first + count; ++b) {
        const uint64_t i0 = b * job.block;
        const uint64_t size = job.n - i0 < job.block ? job.n - i0 : job.block;
        job.fn(job.ctx, i0, size, job.slots + b * job.width);
    }
}

}  // namespace

int32_t PoolSumBlocks(const char* place, PoolSumBlockFn fn, void* ctx, uint64_t n, uint64_t block, uint32_t width,
                      double* totals) {
    if (PoolSumHook hook = g_PoolSumHook.load(std::memory_order_relaxed)) hook(place);
    if (width == 0) return 1;
    for (uint32_t k = 0; k < width; ++k) totals[k] = 0.0;
    if (n == 0) return 1;
    if (block == 0) block = n;
    const uint64_t blocks = n / block + (n % block != 0 ? 1 : 0);
    if (blocks == 1) {
        fn(ctx, 0, n, totals);
        return 1;
    }
    if (blocks > UINT64_MAX / sizeof(double) / width) return 0;
    std::unique_ptr<double[]> slots(new (std::nothrow) double[blocks * width]());
    if (!slots) return 0;
    SumBlocksJob job{fn, ctx, n, block, width, slots.get()};
    PoolParallelFor(SumBlocksRange, &job, blocks);
    // Block 0's slot first, so that a total of one block is that block's sum.
    for (uint32_t k = 0; k < width; ++k) {
        double t = slots[k];
        for (uint64_t b = 1; b < blocks; ++b) t += slots[b * width + k];
        totals[k] = t;
    }
    return 1;
}

void PoolSetSumHookForTesting(PoolSumHook hook) { g_PoolSumHook.store(hook); }
