// The check after the open: what only the whole stream tells is learnt on
// a thread of its own while the movie is shown, on a copy of the reader's
// tables with a file descriptor and decoders of its own, so that it never
// touches what the reader uses. It looks at every sync sample (where a
// decode can start), at the slices past the open's look (B slices), and,
// where the movie has recovery points, decodes every frame once to prove
// them. The reader takes what it learnt before its next read, on its own
// thread; until then a decode starts at the IDR picture before its frame,
// and a frame that cannot be decoded is found when it is read.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "media/mp4_read.h"

struct Mp4Check {
    Mp4Reader* copy = nullptr;  // the thread's own; freed by it
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> closing{false};  // the movie's close has begun
    std::atomic<bool> news{false};  // something learnt that the reader has not taken
    std::mutex lock;                // guards what follows; taken alone
    std::condition_variable changed;
    bool finished = false;
    bool entries_ready = false, entries_taken = false;
    std::vector<uint8_t> entries;  // per sample: kMp4Entry*
    bool slices_ready = false, slices_taken = false;
    uint32_t b_looked = 0, b_first = 0;  // as the reader keeps them
    bool plan_ready = false, plan_taken = false;
    std::vector<Mp4PlanEntry> plan;
};

namespace {

// The check gives way to the reads, which the user waits for.
constexpr int kCheckNice = 10;

// The check running on this thread; null on every other thread.
thread_local Mp4Check* t_Check = nullptr;
// Samples the checks decoded, and of them those after their close began.
std::atomic<uint64_t> g_CheckSamples{0}, g_SamplesAfterClose{0};
// Checks wait before their first step and before each sample they decode
// while this is set (tests); changed under g_HoldLock, which is taken alone.
std::mutex g_HoldLock;
std::condition_variable g_HoldChanged;
std::atomic<bool> g_Held{false};

template <class T>
T* Duplicate(const T* from, uint64_t count) {
    T* to = static_cast<T*>(malloc(count ? count * sizeof(T) : 1));
    if (to && count) memcpy(to, from, count * sizeof(T));
    return to;
}

// A reader of its own for the check: a whole copy of the reader's fields,
// so that what the reader knows is known to the check, field for field,
// with its own copies of the tables and the parameter sets, no decoder,
// picture or box of the reader's, and the file opened again through the
// reader's descriptor (the same file, whatever has since become of its
// name). Null when it cannot be made.
Mp4Reader* CopyTables(const Mp4Reader* r) {
    Mp4Reader* c = static_cast<Mp4Reader*>(calloc(1, sizeof(Mp4Reader)));
    if (!c) return nullptr;
    *c = *r;
    // What is the reader's own: its decoders, kept pictures, boxes, file,
    // reads and check.
    static_cast<Mp4Decoding&>(*c) = Mp4Decoding{};
    c->refused_sample = UINT32_MAX;
    for (Mp4Decoding& d : c->spares) d = Mp4Decoding{};
    c->spare_count = 0;
    c->file = nullptr;
    c->boxes = nullptr;
    c->track = nullptr;
    c->picture_bound = c->picture_bytes = 0;
    c->pictures = nullptr;
    c->picture_store = Mp4PictureStore{};
    c->picture_slots = c->picture_kept = 0;
    c->picture_of = nullptr;
    c->last_read = 0;
    c->keep_shown = UINT32_MAX;
    c->clock = 0;
    c->check = nullptr;
    c->samples = Duplicate(r->samples, r->sample_count);
    c->plan = Duplicate(r->plan, r->planned);
    c->prefix = Duplicate(r->prefix, r->prefix_size);
    c->descriptions = Duplicate(r->descriptions, r->description_count);
    const int fd = dup(fileno(r->file));
    c->file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fd >= 0 && !c->file) close(fd);
    if (!c->samples || !c->plan || !c->prefix || !c->descriptions || !c->file) {
        Mp4FreeReader(c);
        return nullptr;
    }
    return c;
}

void Publish(Mp4Check* c, const std::function<void()>& what) {
    {
        std::lock_guard<std::mutex> hold(c->lock);
        what();
    }
    c->news.store(true, std::memory_order_release);
    c->changed.notify_all();
}

bool Stopped(const Mp4Check* c) { return c->stop.load(std::memory_order_relaxed); }

// Waits while a test holds the checks back; a close lets the check go.
void WaitWhileHeld(const Mp4Check* c) {
    if (!g_Held.load()) return;
    std::unique_lock<std::mutex> hold(g_HoldLock);
    g_HoldChanged.wait(hold, [c] { return !g_Held.load() || Stopped(c) || c->closing.load(); });
}

void Run(Mp4Check* c) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kCheckNice);
    t_Check = c;
    WaitWhileHeld(c);
    Mp4Reader* r = c->copy;
    bool recovery = false;
    for (uint32_t s = 0; s < r->sample_count && !Stopped(c); ++s) {
        Mp4PeekEntry(r, s);
        recovery = recovery || r->samples[s].entry == kMp4EntryRecovery;
    }
    if (!Stopped(c)) {
        Publish(c, [c, r] {
            c->entries.resize(r->sample_count);
            for (uint32_t s = 0; s < r->sample_count; ++s) c->entries[s] = r->samples[s].entry;
            c->entries_ready = true;
        });
    }
    // The reads' own look, over every sample.
    Mp4LookForBSlices(r, UINT32_MAX, &c->stop);
    if (!Stopped(c)) {
        Publish(c, [c, r] {
            c->b_looked = r->b_looked;
            c->b_first = r->b_first;
            c->slices_ready = true;
        });
    }
    // Recovery points are proven by the frame scan, which is the only part
    // of the check that decodes.
    if (recovery && !r->b_first && !Stopped(c)) {
        Mp4ScanFrames(r, &c->stop);
        if (!Stopped(c)) {
            Publish(c, [c, r] {
                c->plan.assign(r->plan, r->plan + r->planned);
                c->plan_ready = true;
            });
        }
    }
    c->copy = nullptr;
    Mp4FreeReader(r);
    Publish(c, [c] { c->finished = true; });
}

}  // namespace

namespace {
std::atomic<bool> g_CheckOn{true};
}  // namespace

void mp4_set_check_for_testing(bool on) { g_CheckOn.store(on); }

void Mp4StartCheck(Mp4Reader* r) {
    if (!g_CheckOn.load()) return;
    Mp4Check* c = new (std::nothrow) Mp4Check;
    if (!c) return;
    c->copy = CopyTables(r);
    if (!c->copy) {
        delete c;
        return;
    }
    try {
        c->thread = std::thread(Run, c);
    } catch (const std::system_error&) {
        Mp4FreeReader(c->copy);
        delete c;
        return;
    }
    r->check = c;
}

namespace {

void TakeEntries(Mp4Reader* r, Mp4Check* c) {
    for (uint32_t s = 0; s < r->sample_count; ++s) {
        Mp4Sample& sample = r->samples[s];
        if (c->entries[s] == kMp4EntryIdr || sample.entry == kMp4EntryNone) sample.entry = c->entries[s];
        if (sample.sync) sample.peeked = 1;
    }
    c->entries_taken = true;
    c->entries = std::vector<uint8_t>();
}

// B slices past the open's look: the first one found, which a read that
// looked as far found too, takes its frames by the reads' rule.
void TakeSlices(Mp4Reader* r, Mp4Check* c) {
    c->slices_taken = true;
    if (c->b_looked <= r->b_looked) return;
    r->b_looked = c->b_looked;
    if (!r->b_first) r->b_first = c->b_first;
    Mp4MarkBFrames(r);
}

// The frames the scan found it cannot decode, and where each decode starts.
void TakePlan(Mp4Reader* r, Mp4Check* c) {
    c->plan_taken = true;
    for (uint32_t k = 0; k < r->planned && k < c->plan.size(); ++k) {
        Mp4PlanEntry& p = r->plan[k];
        const Mp4PlanEntry& learnt = c->plan[k];
        // A frame a read found unreadable stays so, with its reason.
        if (!p.usable) continue;
        p.usable = learnt.usable;
        p.key = learnt.key;
        p.recovers = learnt.recovers;
        p.why = learnt.why;
        for (int i = 0; i < 4; ++i) p.seen[i] = learnt.seen[i];
    }
    c->plan = std::vector<Mp4PlanEntry>();
}

}  // namespace

void Mp4TakeCheck(Mp4Reader* r) {
    Mp4Check* c = r->check;
    if (!c || !c->news.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(c->lock);
    c->news.store(false, std::memory_order_relaxed);
    if (c->entries_ready && !c->entries_taken) TakeEntries(r, c);
    if (c->slices_ready && !c->slices_taken) TakeSlices(r, c);
    if (c->plan_ready && !c->plan_taken) TakePlan(r, c);
}

void Mp4EndCheck(Mp4Reader* r) {
    Mp4Check* c = r->check;
    if (!c) return;
    c->stop.store(true);
    c->closing.store(true);
    {
        // A check held back by a test goes too.
        std::lock_guard<std::mutex> hold(g_HoldLock);
    }
    g_HoldChanged.notify_all();
    if (c->thread.joinable()) c->thread.join();
    if (c->copy) Mp4FreeReader(c->copy);
    delete c;
    r->check = nullptr;
}

bool mp4_check_wait_for_testing(Mp4Reader* r, uint64_t milliseconds) {
    Mp4Check* c = r->check;
    if (!c) return true;
    {
        std::unique_lock<std::mutex> hold(c->lock);
        if (!c->changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [c] { return c->finished; }))
            return false;
    }
    Mp4TakeCheck(r);
    return true;
}

void mp4_hold_check_for_testing(bool hold) {
    {
        std::lock_guard<std::mutex> lock(g_HoldLock);
        g_Held.store(hold);
    }
    g_HoldChanged.notify_all();
}

bool Mp4CheckGoesOn() {
    Mp4Check* c = t_Check;
    if (!c) return true;
    WaitWhileHeld(c);
    if (Stopped(c)) return false;
    g_CheckSamples.fetch_add(1, std::memory_order_relaxed);
    if (c->closing.load()) g_SamplesAfterClose.fetch_add(1, std::memory_order_relaxed);
    return true;
}

uint64_t mp4_check_samples_for_testing() { return g_CheckSamples.load(); }

uint64_t mp4_check_samples_after_close_for_testing() { return g_SamplesAfterClose.load(); }
