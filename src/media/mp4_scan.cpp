// The frame scan: every planned frame decoded once in order, which decides
// the frames that can be read and where each one's decode starts (an IDR
// picture, or a recovery point proven by a trial decoder). The check after
// the open runs it on a copy of the reader's tables.
#include <atomic>
#include <cstring>

#include "media/mp4_read.h"

namespace {

// What the scan decides once every frame was tried (or it was stopped):
// each frame starts at the latest IDR picture known at or before it, or at
// a later recovery point proven for it; before the first IDR picture of a
// track that opens at a recovery point, at that point, concealing. Frames
// that failed keep their place.
void FinishScan(Mp4Reader* r) {
    bool opening = r->recovery_start != UINT32_MAX;
    uint32_t idr = opening ? r->recovery_start : 0;
    for (uint32_t s = 0, k = 0; s < r->sample_count; ++s) {
        if (r->samples[s].entry == kMp4EntryIdr) {
            idr = s;
            opening = false;
        }
        if (s < r->lead_in) continue;
        Mp4PlanEntry& p = r->plan[k++];
        const bool later = p.proven != UINT32_MAX && p.proven > idr;
        p.recovers = later || opening;
        p.key = later ? p.proven : idr;
    }
    Mp4ForgetPicture(r);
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

// Decides frame k of a scan on decoder d, by the reads' rule, and runs the
// trials; returns the last frame decided. A sample that cannot be decoded
// decides every later frame up to the next IDR picture: the sequential
// decode fails through them alike.
uint32_t ScanFrame(Mp4Reader* r, Mp4Decoding* d, Trials* trials, uint32_t k) {
    Mp4DecodeHow how;
    how.fall_back = true;
    const bool decoded = Mp4DecodeFrame(r, d, k, how);
    RunTrials(r, trials, k, decoded, d->decoder);
    uint32_t last;
    Mp4FrameDecided(r, d, k, decoded, &last);
    return last;
}

}  // namespace

// The scan in frame order with the reader's decoder: every planned frame
// decoded once, until `stop` is set.
void Mp4ScanFrames(Mp4Reader* r, const std::atomic<bool>* stop) {
    Trials trials;
    for (uint32_t k = 0; k < r->planned && !stop->load(std::memory_order_relaxed);) {
        Mp4FrameKey(r, k);
        k = ScanFrame(r, r, &trials, k) + 1;
    }
    FinishScan(r);
}
