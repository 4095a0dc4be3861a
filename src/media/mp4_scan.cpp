// The open scan: every planned frame decoded once, which decides the frames
// that can be read, where each one's decode starts (an IDR picture, or a
// recovery point proven by a trial decoder) and the picture size; in frame
// order on the caller's thread, or by groups of pictures on the worker pool.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "image/pool.h"
#include "media/mp4_read.h"

KV_CODEC_REASON(kMp4NoFrame, kCodecOpenDamaged, "mp4.no_frame",
                L"動画のどのフレームもデコードできません",
                L"No frame of the movie can be decoded");

namespace {

// What the scan decides once every frame was tried (or it was cancelled):
// a first picture that the output size does not show refuses the file
// (the sample description misstated its size); so does a stream with B
// slices but no composition offsets, and one of which no frame decodes.
// Each frame starts at the latest IDR picture known at or before it, or at
// a later recovery point proven for it. Frames that failed keep their place.
bool FinishScan(Mp4Reader* r, bool refused) {
    if (refused) return false;
    // B slices without composition offsets are shown out of order.
    if (r->saw_b_slice && !r->has_offsets) {
        codec_refuse(kMp4BFrames);
        return false;
    }
    bool any = false;
    uint32_t idr = 0;
    for (uint32_t s = 0, k = 0; s < r->sample_count; ++s) {
        if (r->samples[s].entry == kMp4EntryIdr) idr = s;
        if (s < r->lead_in) continue;
        Mp4PlanEntry& p = r->plan[k++];
        p.recovers = p.proven != UINT32_MAX && p.proven > idr;
        p.key = p.recovers ? p.proven : idr;
        any = any || p.usable;
    }
    Mp4ForgetPicture(r);
    if (!any) codec_refuse(kMp4NoFrame);
    return any;
}

// Trials of the recovery points a scan meets. At each one a concealing
// decoder starts and is fed along with the scan's own; where its picture
// equals the scan's, the frame is proven to read from that point. A trial
// ends when a later one is proven, when its pictures part from the scan's
// after they met, at an IDR picture (a start there needs no trial) and
// where the scan fails (there is nothing to compare). At most two run at
// once (each a decoder's memory, on every thread of the scan): one that met
// the scan and the newest, which takes the place of an older one that has
// not met it yet.
constexpr uint32_t kMaxTrials = 2;

struct Trial {
    Mp4Decoding d{};
    uint32_t start = 0;
    bool met = false;
};

struct Trials {
    Trial live[kMaxTrials];
    uint32_t count = 0;
    ~Trials() { End(count); }
    // Ends the first n trials (the oldest).
    void End(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) Mp4FreeDecoding(&live[i].d);
        for (uint32_t i = n; i < count; ++i) live[i - n] = live[i];
        for (uint32_t i = count - n; i < count; ++i) live[i] = Trial{};
        count -= n;
    }
    void EndOne(uint32_t i) {
        Trial gone = live[i];
        for (uint32_t j = i + 1; j < count; ++j) live[j - 1] = live[j];
        live[--count] = Trial{};
        Mp4FreeDecoding(&gone.d);
    }
};

bool SamePicture(const H264Decoder& a, const H264Decoder& b) {
    if (!a.y || !b.y || a.width != b.width || a.height != b.height) return false;
    for (uint32_t row = 0; row < a.height; ++row)
        if (memcmp(a.y + static_cast<uint64_t>(row) * a.y_stride, b.y + static_cast<uint64_t>(row) * b.y_stride, a.width))
            return false;
    const uint32_t cw = (a.width + 1) / 2;
    for (uint32_t row = 0; row < (a.height + 1) / 2; ++row) {
        const uint64_t at = static_cast<uint64_t>(row) * a.uv_stride, bt = static_cast<uint64_t>(row) * b.uv_stride;
        if (memcmp(a.u + at, b.u + bt, cw) || memcmp(a.v + at, b.v + bt, cw)) return false;
    }
    return true;
}

// The trials' step at frame k, after the scan's decoder decoded it (its
// picture in `scan`) or failed.
void RunTrials(Mp4Reader* r, Trials* trials, uint32_t k, bool decoded, const H264Decoder& scan) {
    Mp4PlanEntry& frame = r->plan[k];
    const uint8_t entry = r->samples[frame.sample].entry;
    if (!decoded || entry == kMp4EntryIdr) {
        trials->End(trials->count);
        return;
    }
    if (entry == kMp4EntryRecovery) {
        if (trials->count == kMaxTrials) {
            // The oldest that has not met the scan goes, else the oldest.
            uint32_t gone = 0;
            while (gone < trials->count && trials->live[gone].met) ++gone;
            trials->EndOne(gone < trials->count ? gone : 0);
        }
        Trial& t = trials->live[trials->count];
        t.start = frame.sample;
        if (h264_decoder_reset(&t.d.decoder, true)) {
            t.d.run_key = t.start;
            ++trials->count;
        } else {
            Mp4FreeDecoding(&t.d);
        }
    }
    for (uint32_t i = 0; i < trials->count;) {
        Trial& t = trials->live[i];
        const bool shown = Mp4Feed(r, &t.d, frame.sample, frame.sample, nullptr);
        if (shown && SamePicture(t.d.decoder, scan)) {
            t.met = true;
            frame.proven = t.start;
            // Every earlier trial is behind this one now.
            trials->End(i);
            i = 1;
        } else if (t.met) {
            trials->EndOne(i);
        } else {
            ++i;
        }
    }
}

// Decides frame k of a scan on decoder d and runs the trials; returns the
// last frame decided. A frame whose own sample cannot be decoded decides
// every later frame up to the next IDR picture known (before `end`): the
// sequential decode fails through them alike.
uint32_t ScanFrame(Mp4Reader* r, Mp4Decoding* d, Trials* trials, uint32_t k, uint32_t end) {
    uint32_t last = k;
    d->refused_sample = UINT32_MAX;
    const bool decoded = Mp4DecodeFrame(r, d, k, Mp4DecodeHow{});
    RunTrials(r, trials, k, decoded, d->decoder);
    if (!decoded) {
        r->plan[k].usable = 0;
        Mp4ForgetPicture(d);
        if (d->refused_sample == r->plan[k].sample)
            while (last + 1 < end && r->samples[r->plan[last + 1].sample].entry != kMp4EntryIdr)
                r->plan[++last].usable = 0;
    }
    return last;
}

// The scan in frame order with the reader's decoder: every planned frame
// decoded once; a zero result of the callback stops the scan with the rest
// kept as planned.
bool ScanInOrder(Mp4Reader* r, codec_progress_fn progress, void* context) {
    const uint32_t total = r->planned;
    r->scan_threads = 1;
    Trials trials;
    bool sized = false, refused = false, cancelled = false;
    for (uint32_t k = 0; k < total && !cancelled && !refused; ++k) {
        const uint32_t last = ScanFrame(r, r, &trials, k, total);
        if (!sized && r->plan[k].usable) {
            // The sample description may misstate the picture's size; the
            // first picture decoded tells it.
            sized = true;
            refused = !Mp4ShowsPicture(r, r->decoder.width, r->decoder.height, "pictures");
        }
        for (; k < last && !cancelled; ++k)
            if (progress && !progress(static_cast<uint64_t>(k) + 1, total, 0, context)) cancelled = true;
        if (progress && !cancelled && !progress(static_cast<uint64_t>(k) + 1, total, 0, context)) cancelled = true;
    }
    if (progress) progress(total, total, 2, context);
    return FinishScan(r, refused);
}

// The open scan on the worker pool. An IDR picture leaves nothing of what
// the decoder did before it, so a group of pictures from a sync sample that
// holds one decodes alike on any decoder: the groups go to the pool's
// threads, longest first, each thread with one decoder for the groups it
// takes. Every frame is decided as the scan in order decides it. The
// caller's thread meanwhile reports progress, one frame after another, and
// takes the callback's cancel.
struct FirstPicture {
    uint32_t frame = UINT32_MAX;  // the group's first frame decoded
    uint32_t width = 0, height = 0;
};

struct GroupScan {
    Mp4Reader* r = nullptr;
    std::vector<uint32_t> starts;     // first frame of each group, then the frame count
    std::vector<uint32_t> order;      // the groups, longest first
    std::vector<FirstPicture> first;  // per group
    std::atomic<uint32_t> next{0};    // position in `order` of the next group to take
    std::atomic<uint32_t> stop{0};    // set by a cancel
    std::mutex lock;                  // guards what follows
    std::condition_variable changed;
    uint64_t settled = 0;  // frames decided
    bool finished = false;
    uint64_t fed = 0;   // samples the threads fed
    uint8_t saw_b = 0;  // a B slice the threads loaded
};

// Frame 0 and the frames whose sample is a sync sample holding an IDR
// picture start the groups.
void FindGroups(Mp4Reader* r, std::vector<uint32_t>* starts) {
    starts->push_back(0);
    for (uint32_t k = 1; k < r->planned; ++k)
        if (r->samples[r->plan[k].sample].entry == kMp4EntryIdr) starts->push_back(k);
    starts->push_back(r->planned);
}

void ScanGroup(GroupScan* job, Mp4Decoding* d, uint32_t g) {
    Mp4Reader* r = job->r;
    const uint32_t begin = job->starts[g], end = job->starts[g + 1];
    // The scan in order goes on into an IDR picture with the decoder of the
    // frame before when that frame was decoded, and with a new decoder when
    // it failed: this thread's decoder does the same after its last frame,
    // taken as the sample just before.
    if (begin > 0 && d->decoder.decoder && d->decoder.last_sample != 0) {
        d->decoder.last_sample = r->plan[begin].sample;
    } else {
        Mp4ForgetPicture(d);
    }
    Trials trials;
    for (uint32_t k = begin; k < end && !job->stop.load(std::memory_order_relaxed);) {
        const uint32_t last = ScanFrame(r, d, &trials, k, end);
        if (r->plan[k].usable && job->first[g].frame == UINT32_MAX)
            job->first[g] = {k, d->decoder.width, d->decoder.height};
        {
            std::lock_guard<std::mutex> hold(job->lock);
            job->settled += last - k + 1;
        }
        job->changed.notify_one();
        k = last + 1;
    }
}

// One index per thread; run inline, the first index takes every group.
void ScanGroupsOnThread(void* context, uint64_t, uint64_t count) {
    GroupScan* job = static_cast<GroupScan*>(context);
    for (uint64_t i = 0; i < count; ++i) {
        Mp4Decoding d{};
        d.refused_sample = UINT32_MAX;
        while (!job->stop.load(std::memory_order_relaxed)) {
            const uint32_t n = job->next.fetch_add(1);
            if (n >= job->order.size()) break;
            ScanGroup(job, &d, job->order[n]);
        }
        Mp4FreeDecoding(&d);
        std::lock_guard<std::mutex> hold(job->lock);
        job->fed += d.fed_samples;
        job->saw_b = static_cast<uint8_t>(job->saw_b | d.saw_b_slice);
    }
}

bool ScanGroups(Mp4Reader* r, GroupScan& job, uint64_t threads, codec_progress_fn progress, void* context) {
    const uint32_t total = r->planned;
    const size_t groups = job.starts.size() - 1;
    job.r = r;
    job.first.resize(groups);
    job.order.resize(groups);
    for (uint32_t g = 0; g < groups; ++g) job.order[g] = g;
    std::stable_sort(job.order.begin(), job.order.end(), [&job](uint32_t a, uint32_t b) {
        return job.starts[a + 1] - job.starts[a] > job.starts[b + 1] - job.starts[b];
    });
    if (threads > groups) threads = groups;
    r->scan_threads = static_cast<uint32_t>(threads);
    // The pool's caller waits for all of it: a thread of its own calls it,
    // so that this one can report.
    auto run = [&job, threads] {
        PoolParallelFor(ScanGroupsOnThread, &job, threads);
        std::lock_guard<std::mutex> hold(job.lock);
        job.finished = true;
        job.changed.notify_all();
    };
    std::thread runner;
    try {
        runner = std::thread(run);
    } catch (...) {
        run();  // no thread to be had: the groups run here, reported after
    }
    uint64_t reported = 0;
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> hold(job.lock);
        for (;;) {
            while (progress && !cancelled && reported < job.settled) {
                const uint64_t done = ++reported;
                hold.unlock();
                if (!progress(done, total, 0, context)) {
                    cancelled = true;
                    job.stop.store(1);
                }
                hold.lock();
            }
            if (job.finished) break;
            job.changed.wait(hold);
        }
    }
    if (runner.joinable()) runner.join();
    r->fed_samples += job.fed;
    r->saw_b_slice = static_cast<uint8_t>(r->saw_b_slice | job.saw_b);
    if (progress) progress(total, total, 2, context);
    // The first picture in frame order is the one the scan in order sizes by.
    bool refused = false;
    for (const FirstPicture& p : job.first) {
        if (p.frame == UINT32_MAX) continue;
        refused = !Mp4ShowsPicture(r, p.width, p.height, "pictures");
        break;
    }
    return FinishScan(r, refused);
}

}  // namespace

// Decodes every planned frame once (phase 1, a report per frame, phase 2):
// on the worker pool when it runs two threads or more and the movie has two
// groups of pictures or more, else in order.
bool Mp4ScanFrames(Mp4Reader* r, codec_progress_fn progress, void* context) {
    const uint32_t total = r->planned;
    if (progress) progress(0, total, 1, context);
    const uint64_t threads = g_PoolThreadCount.load();
    if (threads >= 2 && g_PoolStartCount.load() > 0 && total >= 2) {
        GroupScan job;
        FindGroups(r, &job.starts);
        if (job.starts.size() > 2) return ScanGroups(r, job, threads, progress, context);
    }
    return ScanInOrder(r, progress, context);
}
