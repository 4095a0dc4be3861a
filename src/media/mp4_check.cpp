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
    std::atomic<bool> news{false};  // something learnt that the reader has not taken
    std::mutex lock;                // guards what follows; taken alone
    std::condition_variable changed;
    bool finished = false;
    bool entries_ready = false, entries_taken = false;
    std::vector<uint8_t> entries;  // per sample: kMp4Entry*
    bool slices_ready = false, slices_taken = false;
    uint32_t b_sample = UINT32_MAX;  // the first sample past the open's look with a B slice
    bool plan_ready = false, plan_taken = false;
    std::vector<Mp4PlanEntry> plan;
};

namespace {

// The check gives way to the reads, which the user waits for.
constexpr int kCheckNice = 10;

template <class T>
T* Duplicate(const T* from, uint64_t count) {
    T* to = static_cast<T*>(malloc(count ? count * sizeof(T) : 1));
    if (to && count) memcpy(to, from, count * sizeof(T));
    return to;
}

// A reader of its own for the check: the tables and the parameter sets,
// and the file opened again through the reader's descriptor (the same
// file, whatever has since become of its name). Null when it cannot be
// made.
Mp4Reader* CopyTables(const Mp4Reader* r) {
    Mp4Reader* c = static_cast<Mp4Reader*>(calloc(1, sizeof(Mp4Reader)));
    if (!c) return nullptr;
    c->file_size = r->file_size;
    c->width = r->width;
    c->height = r->height;
    c->coded_width = r->coded_width;
    c->coded_height = r->coded_height;
    c->interval = r->interval;
    c->sample_count = r->sample_count;
    c->prefix_size = r->prefix_size;
    c->planned = r->planned;
    c->usable = r->usable;
    c->lead_in = r->lead_in;
    c->all_sync = r->all_sync;
    c->has_offsets = r->has_offsets;
    c->colour = r->colour;
    c->colr = r->colr;
    c->refused_sample = UINT32_MAX;
    c->keep_shown = UINT32_MAX;
    c->samples = Duplicate(r->samples, r->sample_count);
    c->plan = Duplicate(r->plan, r->planned);
    c->prefix = Duplicate(r->prefix, r->prefix_size);
    c->descriptions = Duplicate(r->descriptions, r->description_count);
    c->description_count = r->description_count;
    c->description = r->description;
    c->recovery_start = r->recovery_start;
    c->recovered = r->recovered;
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

void Run(Mp4Check* c) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kCheckNice);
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
    uint32_t b_sample = UINT32_MAX;
    for (uint32_t s = kMp4OpenSliceLook; !r->has_offsets && s < r->sample_count && !Stopped(c); ++s)
        if (Mp4SampleHasBSlice(r, s)) {
            b_sample = s;
            break;
        }
    if (!Stopped(c)) {
        Publish(c, [c, b_sample] {
            c->b_sample = b_sample;
            c->slices_ready = true;
        });
    }
    // Recovery points are proven by the frame scan, which is the only part
    // of the check that decodes.
    if (recovery && b_sample == UINT32_MAX && !Stopped(c)) {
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

// B slices past the open's look: the frames from the group that holds the
// first one cannot be shown in their order.
void TakeSlices(Mp4Reader* r, Mp4Check* c) {
    c->slices_taken = true;
    if (c->b_sample == UINT32_MAX) return;
    const uint32_t idr = Mp4IdrAtOrBefore(r, c->b_sample);
    const uint32_t start = idr == UINT32_MAX || idr < r->lead_in ? r->lead_in : idr;
    for (uint32_t k = start - r->lead_in; k < r->planned; ++k) {
        Mp4PlanEntry& p = r->plan[k];
        if (!p.usable) continue;
        p.usable = 0;
        p.why = &kMp4BFrames;
        p.seen[0] = c->b_sample + 1;
    }
}

// The frames the scan found it cannot decode, and where each decode starts.
void TakePlan(Mp4Reader* r, Mp4Check* c) {
    c->plan_taken = true;
    for (uint32_t k = 0; k < r->planned && k < c->plan.size(); ++k) {
        Mp4PlanEntry& p = r->plan[k];
        const Mp4PlanEntry& learnt = c->plan[k];
        if (!p.usable) continue;
        p.usable = learnt.usable;
        p.key = learnt.key;
        p.recovers = learnt.recovers;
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
