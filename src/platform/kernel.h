// Kernel services of the platform layer: locks, events, ticks, sleeping and
// the processor count, in the shape the rest of the system expects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Where a section stands in the project's lock order: g_GlLock (kGl) before
// any texture's or filter's own lock (kAfterGl); other sections are outside
// it (kFree). Builds with assertions check the order: a thread that holds a
// kAfterGl section and then waits for the kGl section, which it does not
// hold yet, ends the program with a word on stderr, as that wait deadlocks
// against a thread that takes the two in order.
enum class LockRank : uint8_t { kFree, kGl, kAfterGl };

// Ends the program, naming the lock-order fault.
[[noreturn]] void LockOrderFault(const char* what);

// A critical section is recursive: the owning thread may enter it again.
class CriticalSection {
public:
    CriticalSection() = default;
    explicit CriticalSection(LockRank rank) : rank_(rank) {}

    void Enter() {
        CheckOrder();
        mutex_.lock();
        Entered();
    }
    void Leave() {
        Count(-1);
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool TryEnter() {
        if (!mutex_.try_lock()) return false;
        Entered();
        return true;
    }
    // Leaves every level the calling thread holds and returns how many (0
    // when it holds none), for a wait that must not keep the section.
    uint32_t LeaveAll() {
        if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
        const uint32_t levels = depth_;
        for (uint32_t i = 0; i < levels; ++i) Leave();
        return levels;
    }
    // Enters the section `levels` times (what LeaveAll returned).
    void EnterLevels(uint32_t levels) {
        for (uint32_t i = 0; i < levels; ++i) Enter();
    }
    // Whether the calling thread holds a section of that rank; always false
    // in builds without assertions.
    static bool HeldByThisThread(LockRank rank) {
#ifndef NDEBUG
        return Levels(rank) > 0;
#else
        (void)rank;
        return false;
#endif
    }

private:
    void Entered() {
        if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        Count(1);
    }
#ifndef NDEBUG
    // Levels of sections of each rank the calling thread holds.
    static int32_t& Levels(LockRank rank) {
        thread_local int32_t levels[3] = {};
        return levels[static_cast<uint8_t>(rank)];
    }
    void CheckOrder() const {
        if (rank_ == LockRank::kGl && Levels(LockRank::kAfterGl) > 0 &&
            owner_.load(std::memory_order_relaxed) != std::this_thread::get_id())
            LockOrderFault("g_GlLock waited for while holding a texture's or filter's own lock (g_GlLock comes first)");
    }
    void Count(int32_t step) const { Levels(rank_) += step; }
#else
    void CheckOrder() const {}
    void Count(int32_t) const {}
#endif

    std::recursive_mutex mutex_;
    // Written by the owning thread only; another thread never reads its
    // own id here, so a relaxed read answers "do I hold it" exactly.
    std::atomic<std::thread::id> owner_{};
    uint32_t depth_ = 0;
    const LockRank rank_ = LockRank::kFree;
};

// Scoped Enter/Leave.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~CriticalSectionLock() { cs_.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& cs_;
};

// An auto-reset event: Set releases exactly one waiter (or the next one to
// wait), then the event is clear again.
class AutoResetEvent {
public:
    void Set();
    void Reset();
    // Waits until set; timeoutMs < 0 waits forever. True when it was set.
    bool Wait(int64_t timeoutMs = -1);
    // Sets `other`, then waits on this event, as one step for the caller.
    bool SetAndWait(AutoResetEvent& other, int64_t timeoutMs = -1);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Milliseconds of a monotonic clock.
uint64_t PlatGetTickCount();
// Sleeps the calling thread; 0 yields the rest of its time slice.
void PlatSleep(uint32_t milliseconds);
// Processors this process may run on (sched_getaffinity), at least 1.
uint64_t PlatGetProcessorCount();
