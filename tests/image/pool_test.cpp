#include "image/pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/bounded.h"

static bool operator==(const PoolRange& a, const PoolRange& b) { return a.first == b.first && a.count == b.count; }

namespace {

struct Dispatch {
    std::vector<PoolRange> slots;
    std::vector<PoolRange> queued;  // from the read position up to the end marker or Q
    bool endMarker = false;         // the queue ended on a {0, 0} entry before Q
    uint64_t queueNext = 0;
    uint64_t outstanding = 0;
};

std::mutex g_RecordLock;
std::vector<Dispatch> g_Dispatches;

void RecordDispatch(const PoolDispatchInfo& info) {
    Dispatch d;
    d.slots.assign(info.slots, info.slots + info.slotCount);
    d.queueNext = info.queueNext;
    d.outstanding = info.outstanding;
    if (info.queueNext != 0) {
        uint64_t i = info.queueNext;
        for (; i < info.queueCapacity && info.queue[i].count != 0; ++i) d.queued.push_back(info.queue[i]);
        d.endMarker = i < info.queueCapacity;
    }
    std::lock_guard<std::mutex> lock(g_RecordLock);
    g_Dispatches.push_back(d);
}

std::vector<Dispatch> TakeDispatches() {
    std::lock_guard<std::mutex> lock(g_RecordLock);
    std::vector<Dispatch> out;
    out.swap(g_Dispatches);
    return out;
}

void StopPoolCompletely() {
    while (g_PoolStartCount.load() != 0) PoolStop();
}

int CountThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The thread count once it has stopped changing (joined threads leave /proc
// with a small delay).
int StableThreadCount() {
    int n = CountThreads();
    for (int same = 0, i = 0; same < 3 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int m = CountThreads();
        same = m == n ? same + 1 : 0;
        n = m;
    }
    return n;
}

// Threads that were joined may linger in /proc for a moment: poll briefly.
int ThreadsSettle(int expected) {
    int n = CountThreads();
    for (int i = 0; i < 200 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = CountThreads();
    }
    return n;
}

// Counts how often each index ran and on which thread.
struct CountJob {
    std::vector<std::atomic<int>> hits;
    std::vector<std::thread::id> thread;
    explicit CountJob(uint64_t n) : hits(n), thread(n) {}
};

void CountRows(void* ctx, uint64_t first, uint64_t count) {
    CountJob* job = static_cast<CountJob*>(ctx);
    for (uint64_t i = first; i < first + count; ++i) {
        job->hits[i].fetch_add(1);
        job->thread[i] = std::this_thread::get_id();
    }
}

// Every test runs on a freshly started pool with P = 8, T = 8, whatever the
// machine has, and leaves the pool stopped with the real processor count.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        StopPoolCompletely();
        ASSERT_EQ(PoolSetProcessorCountForTesting(8), 1);
        TakeDispatches();
        PoolSetDispatchHookForTesting(RecordDispatch);
        ASSERT_EQ(PoolStart(), 1);
    }
    void TearDown() override {
        PoolSetDispatchHookForTesting(nullptr);
        PoolFailWorkerForTesting(UINT64_MAX);
        StopPoolCompletely();
        PoolSetProcessorCountForTesting(PlatGetProcessorCount());
    }
};

std::vector<PoolRange> Singles(uint64_t from, uint64_t to) {
    std::vector<PoolRange> v;
    for (uint64_t i = from; i < to; ++i) v.push_back({i, 1});
    return v;
}

// Checks a call over [0, n) that `job` counted: every index ran once, and
// the call either ran inline on the caller (`distributed` false: nothing
// dispatched) or was dispatched once with these ranges in the slots and
// the queue. The dispatch, for further checks; none when inline or failed.
std::optional<Dispatch> ExpectRanges(const CountJob& job, bool distributed, const std::vector<PoolRange>& slots,
                                     const std::vector<PoolRange>& queued) {
    for (uint64_t i = 0; i < job.hits.size(); ++i)
        if (job.hits[i].load() != 1) {
            ADD_FAILURE() << "index " << i << " ran " << job.hits[i].load() << " times";
            return std::nullopt;
        }
    std::vector<Dispatch> d = TakeDispatches();
    if (!distributed) {
        EXPECT_TRUE(d.empty());
        for (uint64_t i = 0; i < job.thread.size(); ++i) EXPECT_EQ(job.thread[i], std::this_thread::get_id());
        return std::nullopt;
    }
    if (d.size() != 1u) {
        ADD_FAILURE() << d.size() << " dispatches, 1 expected";
        return std::nullopt;
    }
    EXPECT_EQ(d[0].slots, slots);
    EXPECT_EQ(d[0].queued, queued);
    return d[0];
}

// Chunks of n = 100 over Q = 16: c = 6, r = 4, so four chunks of 7 first.
std::vector<PoolRange> Chunks100() {
    std::vector<PoolRange> v;
    for (uint64_t k = 0, first = 0; k < 16; ++k) {
        const uint64_t c = k < 4 ? 7 : 6;
        v.push_back({first, c});
        first += c;
    }
    return v;
}

TEST_F(PoolTest, DispatchTableWithEightProcessors) {
    const std::vector<PoolRange> chunks100 = Chunks100();
    struct Case {
        uint64_t n;
        bool distributed;
        std::vector<PoolRange> slots, queued;
        bool endMarker;
        uint64_t outstanding;
    } cases[] = {
        // The caller is one of the T threads: T - 1 workers get a range
        // each, and the caller starts on the first queued one.
        {0, false, {}, {}, false, 0},
        {1, false, {}, {}, false, 0},
        {2, true, Singles(0, 1), Singles(1, 2), true, 2},
        {5, true, Singles(0, 4), Singles(4, 5), true, 5},
        {8, true, Singles(0, 7), Singles(7, 8), true, 8},
        {12, true, Singles(0, 7), Singles(7, 12), true, 12},
        {15, true, Singles(0, 7), Singles(7, 15), true, 15},
        {16, true, Singles(0, 7), Singles(7, 16), false, 16},
        {100, true, {chunks100.begin(), chunks100.begin() + 7}, {chunks100.begin() + 7, chunks100.end()}, false, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        CountJob job(c.n);
        EXPECT_EQ(PoolParallelFor(CountRows, &job, c.n), 1);
        const std::optional<Dispatch> d = ExpectRanges(job, c.distributed, c.slots, c.queued);
        if (!d) continue;
        EXPECT_EQ(d->endMarker, c.endMarker);
        EXPECT_EQ(d->queueNext, c.slots.size());
        EXPECT_EQ(d->outstanding, c.outstanding);
    }
}

// A call whose work is given takes only the threads the work pays for
// (kPoolThreadWork each) and ranges of at least its grain: inline below two
// threads, two ranges per thread taken, and the plain cut with every thread.
TEST_F(PoolTest, WorkAndGrainLimitTheThreadsOfACall) {
    constexpr uint64_t W = kPoolThreadWork;
    const std::vector<PoolRange> chunks100 = Chunks100();
    struct Case {
        uint64_t threads, n, work, grain;
        std::vector<PoolRange> slots, queued;  // both empty: run inline
    } cases[] = {
        // Too little work for a second thread, whatever n and the threads.
        {8, 100, 0, 1, {}, {}},
        {8, 100, 2 * W - 1, 1, {}, {}},
        {2, 4, W, 1, {}, {}},
        // Work for two: two ranges each, the first n mod 4 one longer.
        {8, 10, 2 * W, 1, {{0, 3}}, {{3, 3}, {6, 2}, {8, 2}}},
        {8, 3, 2 * W, 1, {{0, 1}}, {{1, 1}, {2, 1}}},
        // Work for three of eight: six ranges.
        {8, 12, 3 * W + 5, 0, {{0, 2}, {2, 2}}, {{4, 2}, {6, 2}, {8, 2}, {10, 2}}},
        // Work for every thread: cut as PoolParallelFor cuts.
        {8, 100, 8 * W, 1, {chunks100.begin(), chunks100.begin() + 7}, {chunks100.begin() + 7, chunks100.end()}},
        {2, 100, 1000 * W, 1, {chunks100[0]}, {chunks100.begin() + 1, chunks100.end()}},
        // The grain bounds threads and ranges: 33 / 8 = 4 ranges on two
        // threads of two, 9 / 5 = 1 runs inline.
        {2, 33, 1000 * W, 8, {{0, 9}}, {{9, 8}, {17, 8}, {25, 8}}},
        {8, 33, 1000 * W, 8, {{0, 9}, {9, 8}, {17, 8}}, {{25, 8}}},
        {8, 9, 1000 * W, 5, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("T = " + std::to_string(c.threads) + ", n = " + std::to_string(c.n) + ", work = " + std::to_string(c.work) +
                     ", grain = " + std::to_string(c.grain));
        ASSERT_EQ(PoolSetThreadCount(c.threads), 1);
        CountJob job(c.n);
        EXPECT_EQ(PoolParallelForWork(CountRows, &job, c.n, c.work, c.grain), 1);
        const std::optional<Dispatch> d = ExpectRanges(job, !c.slots.empty(), c.slots, c.queued);
        if (d) {
            EXPECT_EQ(d->outstanding, c.slots.size() + c.queued.size());
        }
    }
}

TEST_F(PoolTest, EveryIndexOnceForLargeAndOddCounts) {
    for (uint64_t t : {8u, 3u, 2u}) {
        ASSERT_EQ(PoolSetThreadCount(t), 1);
        for (uint64_t n : {2u, 7u, 17u, 31u, 1000u, 65537u}) {
            SCOPED_TRACE("T = " + std::to_string(t) + ", n = " + std::to_string(n));
            CountJob job(n);
            PoolParallelFor(CountRows, &job, n);
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(job.hits[i].load(), 1) << i;
            // No more threads than T run the call, the caller's included.
            std::vector<std::thread::id> threads(job.thread.begin(), job.thread.end());
            std::sort(threads.begin(), threads.end());
            EXPECT_LE(uint64_t(std::unique(threads.begin(), threads.end()) - threads.begin()), t);
            std::vector<Dispatch> d = TakeDispatches();
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0].slots.size(), std::min<uint64_t>(n, t) - 1);
            // With fewer threads than processors the chunk count stays 2P.
            if (n >= 16) {
                EXPECT_EQ(d[0].slots.size() + d[0].queued.size(), 16u);
            }
        }
    }
}

// Back-to-back calls reuse one job record on the caller's stack, as kernels
// do: a call must return only once every range, queued ones included, has
// finished, or a late worker would read the next call's job.
struct FinishJob {
    uint64_t n;
    std::atomic<uint64_t> finished;
};

void FinishRows(void* ctx, uint64_t first, uint64_t count) {
    FinishJob* job = static_cast<FinishJob*>(ctx);
    for (uint64_t i = first; i < first + count; ++i) {
        volatile uint64_t spin = (i * 7919) % 97;
        while (spin > 0) spin = spin - 1;
    }
    job->finished.fetch_add(count);
}

TEST_F(PoolTest, CallsReturnOnlyAfterEveryRangeFinished) {
    FinishJob job;
    for (int round = 0; round < 3000; ++round) {
        job.n = 2 + static_cast<uint64_t>(round * 37) % 300;
        job.finished.store(0);
        PoolParallelFor(FinishRows, &job, job.n);
        ASSERT_EQ(job.finished.load(), job.n) << "round " << round;
    }
}

TEST_F(PoolTest, OneThreadRunsInline) {
    ASSERT_EQ(PoolSetThreadCount(1), 1);
    CountJob job(1000);
    PoolParallelFor(CountRows, &job, 1000);
    for (uint64_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(job.hits[i].load(), 1);
        ASSERT_EQ(job.thread[i], std::this_thread::get_id());
    }
    EXPECT_TRUE(TakeDispatches().empty());
}

TEST_F(PoolTest, SetThreadCountRefusals) {
    EXPECT_EQ(PoolSetThreadCount(0), 0);
    EXPECT_EQ(PoolSetThreadCount(9), 0);
    EXPECT_EQ(g_PoolThreadCount.load(), 8u);
    EXPECT_EQ(PoolSetThreadCount(8), 1);
    // Refused while a call distributes work.
    std::atomic<int32_t> duringCall{-1};
    auto f = [&](uint64_t first, uint64_t) {
        if (first == 0) duringCall = PoolSetThreadCount(4);
    };
    PoolParallelRun(4, f);
    EXPECT_EQ(duringCall.load(), 0);
    EXPECT_EQ(g_PoolThreadCount.load(), 8u);
}

TEST_F(PoolTest, NestedCallRunsInlineOnTheWorker) {
    std::atomic<int> innerOk{0}, innerTotal{0};
    auto outer = [&](uint64_t first, uint64_t count) {
        for (uint64_t i = first; i < first + count; ++i) {
            CountJob inner(50);
            PoolParallelFor(CountRows, &inner, 50);
            bool ok = true;
            for (uint64_t k = 0; k < 50; ++k)
                ok = ok && inner.hits[k].load() == 1 && inner.thread[k] == std::this_thread::get_id();
            innerOk += ok;
            innerTotal += 1;
        }
    };
    PoolParallelRun(40, outer);
    EXPECT_EQ(innerTotal.load(), 40);
    EXPECT_EQ(innerOk.load(), 40);
    EXPECT_EQ(TakeDispatches().size(), 1u);  // only the outer call was distributed
}

TEST_F(PoolTest, SecondCallerRunsInlineWhileTheFirstDistributes) {
    std::atomic<bool> firstRunning{false}, secondDone{false};
    auto slow = [&](uint64_t, uint64_t) {
        firstRunning = true;
        EXPECT_TRUE(kvtest::WaitFor("the second caller's run", [&] { return secondDone.load(); }, kvtest::kWaitLimit,
                                    std::chrono::milliseconds(0)));
    };
    kvtest::TestThread a("the first caller's run", [&] { PoolParallelRun(8, slow); });
    ASSERT_TRUE(kvtest::WaitFor("the first caller's run to start", [&] { return firstRunning.load(); },
                                kvtest::kWaitLimit, std::chrono::milliseconds(0)));
    CountJob job(100);
    PoolParallelFor(CountRows, &job, 100);
    secondDone = true;
    a.Join();
    for (uint64_t i = 0; i < 100; ++i) {
        EXPECT_EQ(job.hits[i].load(), 1);
        EXPECT_EQ(job.thread[i], std::this_thread::get_id());
    }
    EXPECT_EQ(TakeDispatches().size(), 1u);
}

TEST_F(PoolTest, StartsAndStopsAreCounted) {
    const int threadsRunning = StableThreadCount();
    EXPECT_EQ(g_PoolStartCount.load(), 1u);
    EXPECT_EQ(PoolStart(), 1);
    EXPECT_EQ(g_PoolStartCount.load(), 2u);
    EXPECT_EQ(ThreadsSettle(threadsRunning), threadsRunning);  // a second start makes no threads
    PoolStop();
    EXPECT_EQ(g_PoolStartCount.load(), 1u);
    CountJob job(10);
    PoolParallelFor(CountRows, &job, 10);
    EXPECT_EQ(TakeDispatches().size(), 1u);  // still running
    PoolStop();
    EXPECT_EQ(g_PoolStartCount.load(), 0u);
    EXPECT_EQ(ThreadsSettle(threadsRunning - 8), threadsRunning - 8);  // the workers were joined
    PoolParallelFor(CountRows, &job, 10);
    EXPECT_TRUE(TakeDispatches().empty());  // no pool: inline
    PoolStop();                             // unmatched stop does nothing
    EXPECT_EQ(g_PoolStartCount.load(), 0u);
}

// Two ranges of one call that each wait, with a generous limit, until both
// have started: they can only meet if they run at the same time.
struct Meeting {
    std::atomic<int> started{0};
    std::thread::id thread[2];
    bool met[2] = {false, false};
    void Meet(uint64_t i) {
        thread[i] = std::this_thread::get_id();
        started.fetch_add(1);
        met[i] = kvtest::WaitFor("the other range to start", [this] { return started.load() == 2; }, kvtest::kWaitLimit,
                                 std::chrono::milliseconds(0));
    }
};

// Waits for a flag with a generous limit.
::testing::AssertionResult Await(const std::string& what, const std::atomic<bool>& flag) {
    return kvtest::WaitFor(what, [&] { return flag.load(); }, kvtest::kWaitLimit, std::chrono::milliseconds(1));
}

TEST_F(PoolTest, TwoRangesRunAtOnceOnTheCallerAndOneWorker) {
    // Two threads are the caller and one worker: the caller does not only
    // wait while two workers share the work. Pauses between the calls let
    // the workers fall asleep, so that each call wakes one.
    ASSERT_EQ(PoolSetThreadCount(2), 1);
    for (int call = 0; call < 10; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        Meeting m;
        auto f = [&m](uint64_t first, uint64_t count) {
            for (uint64_t i = first; i < first + count; ++i) m.Meet(i);
        };
        PoolParallelRun(2, f);
        EXPECT_TRUE(m.met[0] && m.met[1]);
        EXPECT_NE(m.thread[0], m.thread[1]);
        EXPECT_TRUE(m.thread[0] == std::this_thread::get_id() || m.thread[1] == std::this_thread::get_id());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_F(PoolTest, LastStopLetsTheCallInFlightFinish) {
    // The range that meets the stop runs on a worker, then on the thread
    // that made the call.
    for (bool onCaller : {false, true}) {
        SCOPED_TRACE(onCaller ? "on the caller" : "on a worker");
        if (g_PoolStartCount.load() == 0) {
            ASSERT_EQ(PoolStart(), 1);
        }
        ASSERT_EQ(PoolSetThreadCount(2), 1);
        const int threads = StableThreadCount();
        std::atomic<bool> inCall{false};
        std::atomic<int32_t> lazyStart{-1};
        std::atomic<int> innerInline{0};
        std::thread::id callerId;
        Meeting m;
        CountJob outer(2);
        auto work = [&](uint64_t first, uint64_t count) {
            for (uint64_t i = first; i < first + count; ++i) {
                m.Meet(i);  // one range on each thread
                if ((std::this_thread::get_id() == callerId) == onCaller) {
                    inCall = true;
                    // the stop has begun
                    EXPECT_TRUE(kvtest::WaitFor("the stop to begin", [] { return g_PoolStartCount.load() == 0; },
                                                kvtest::kWaitLimit, std::chrono::milliseconds(0)));
                    // What an image constructed inside a range does at this moment.
                    lazyStart = PoolStart();
                    CountJob inner(10);
                    PoolParallelFor(CountRows, &inner, 10);
                    innerInline = inner.thread[9] == std::this_thread::get_id();
                }
                CountRows(&outer, i, 1);
            }
        };
        kvtest::TestThread caller("the call in flight", [&] {
            callerId = std::this_thread::get_id();
            PoolParallelRun(2, work);
        });
        EXPECT_TRUE(Await("a range in the call", inCall));
        PoolStop();
        caller.Join();
        EXPECT_EQ(lazyStart.load(), 1);
        EXPECT_EQ(innerInline.load(), 1);
        for (uint64_t i = 0; i < 2; ++i) EXPECT_EQ(outer.hits[i].load(), 1);
        EXPECT_EQ(g_PoolStartCount.load(), 0u);
        EXPECT_EQ(ThreadsSettle(threads - 8), threads - 8);
    }
}

TEST_F(PoolTest, SingleProcessorNeedsNoPool) {
    StopPoolCompletely();
    const int threads = StableThreadCount();
    ASSERT_EQ(PoolSetProcessorCountForTesting(1), 1);
    EXPECT_EQ(PoolStart(), 1);
    EXPECT_EQ(g_PoolStartCount.load(), 0u);
    EXPECT_EQ(ThreadsSettle(threads), threads);
    CountJob job(100);
    PoolParallelFor(CountRows, &job, 100);
    for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(job.thread[i], std::this_thread::get_id());
    PoolStop();
    EXPECT_EQ(g_PoolStartCount.load(), 0u);
}

TEST_F(PoolTest, ProcessorCountIsFixedWhileRunning) {
    EXPECT_EQ(PoolSetProcessorCountForTesting(4), 0);
    EXPECT_EQ(PoolGetProcessorCount(), 8u);
}

TEST_F(PoolTest, FailedStartStopsTheWorkersItMade) {
    StopPoolCompletely();
    const int threads = StableThreadCount();
    PoolFailWorkerForTesting(5);  // workers 0-4 start, the sixth fails
    EXPECT_EQ(PoolStart(), 0);
    EXPECT_EQ(g_PoolStartCount.load(), 0u);
    EXPECT_EQ(ThreadsSettle(threads), threads);
    CountJob job(64);
    PoolParallelFor(CountRows, &job, 64);
    for (uint64_t i = 0; i < 64; ++i) {
        EXPECT_EQ(job.hits[i].load(), 1);
        EXPECT_EQ(job.thread[i], std::this_thread::get_id());
    }
    // The next start succeeds from a clean state.
    PoolFailWorkerForTesting(UINT64_MAX);
    EXPECT_EQ(PoolStart(), 1);
    EXPECT_EQ(ThreadsSettle(threads + 8), threads + 8);
    PoolParallelFor(CountRows, &job, 64);
    EXPECT_EQ(TakeDispatches().size(), 1u);
}

TEST_F(PoolTest, CopyAndZeroGoToThePoolFromOneMebibyte) {
    const uint64_t sizes[] = {kPoolBulkBytes - 1, kPoolBulkBytes, kPoolBulkBytes + 12345};
    for (uint64_t n : sizes) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> src(n), dst(n, 0xEE);
        for (uint64_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        EXPECT_EQ(PoolParallelCopy(dst.data(), src.data(), n), dst.data());
        EXPECT_EQ(std::memcmp(dst.data(), src.data(), n), 0);
        EXPECT_EQ(PoolParallelZero(dst.data(), n), dst.data());
        EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), static_cast<std::ptrdiff_t>(n));
        std::vector<Dispatch> d = TakeDispatches();
        if (n < kPoolBulkBytes) {
            EXPECT_TRUE(d.empty());
        } else {
            ASSERT_EQ(d.size(), 2u);  // one copy, one fill, each in 2P chunks
            EXPECT_EQ(d[0].outstanding, 16u);
            EXPECT_EQ(d[1].outstanding, 16u);
        }
    }
    EXPECT_EQ(PoolParallelCopy(nullptr, nullptr, 0), nullptr);
}

TEST_F(PoolTest, FillKernelUsesTheLowByte) {
    uint8_t buf[8] = {};
    PoolFillJob job{buf, 0x1234AB};
    PoolFillKernel(&job, 2, 4);
    const uint8_t want[8] = {0, 0, 0xAB, 0xAB, 0xAB, 0xAB, 0, 0};
    EXPECT_EQ(std::memcmp(buf, want, 8), 0);
}

TEST_F(PoolTest, ConcurrentLazyStartsAreSafe) {
    PoolSetDispatchHookForTesting(nullptr);
    for (int round = 0; round < 5; ++round) {
        StopPoolCompletely();
        const int threads = StableThreadCount();
        constexpr int kCallers = 12;
        std::atomic<int> starts{0}, bad{0};
        std::atomic<bool> go{false};
        std::vector<std::unique_ptr<kvtest::TestThread>> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.push_back(std::make_unique<kvtest::TestThread>("a caller's start and run", [&] {
                EXPECT_TRUE(kvtest::WaitFor("the go", [&] { return go.load(); }, kvtest::kWaitLimit,
                                            std::chrono::milliseconds(0)));
                if (PoolStart() == 1) starts++;
                // When PoolParallelFor returns, every index must be done:
                // the job lives on this stack.
                CountJob job(257);
                PoolParallelFor(CountRows, &job, 257);
                for (uint64_t i = 0; i < 257; ++i) bad += job.hits[i].load() != 1;
            }));
        }
        go = true;
        for (auto& t : callers) t->Join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(starts.load(), kCallers);
        EXPECT_EQ(g_PoolStartCount.load(), static_cast<uint64_t>(kCallers));
        EXPECT_EQ(ThreadsSettle(threads + 8), threads + 8);
        StopPoolCompletely();
        EXPECT_EQ(ThreadsSettle(threads), threads);
    }
}

TEST(PoolCriticalSection, NewCriticalSectionIsRecursive) {
    CriticalSection* cs = PoolNewCriticalSection();
    ASSERT_NE(cs, nullptr);
    cs->Enter();
    EXPECT_TRUE(cs->TryEnter());
    cs->Leave();
    cs->Leave();
    delete cs;
}

}  // namespace
