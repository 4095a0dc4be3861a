// What a decode decides about a frame, by one rule for the reads and for
// the check after the open, so that a frame gives the same answer whoever
// reaches it first: B slices past the open's look, a picture that is no
// picture of this movie, a sample that cannot be decoded and the frames
// it takes with it; and how a frame that cannot be read says why.
#include <atomic>
#include <cinttypes>

#include "media/mp4_read.h"

// A sample the reader's own check of its NAL units refuses.
KV_CODEC_REASON(kMp4NalPastSample, kCodecOpenDamaged, "mp4.nal_past_sample",
                L"サンプルの NAL ユニットの長さがサンプルの終わりを越えています",
                L"A NAL unit's length runs past the end of its sample");
KV_CODEC_REASON(kMp4NalLengthCut, kCodecOpenDamaged, "mp4.nal_length_cut",
                L"サンプルの終わりに NAL ユニットの長さを読むだけのバイトがありません",
                L"A sample ends with too few bytes for a NAL unit's length");
KV_CODEC_REASON(kMp4SampleUnread, kCodecOpenDamaged, "mp4.sample_unread",
                L"サンプルをファイルから読み込めません",
                L"A sample cannot be read from the file");
KV_CODEC_REASON(kMp4SampleTooLarge, kCodecOpenUnsupported, "mp4.sample_size",
                L"サンプルが H.264 デコーダーの扱える大きさを超えています",
                L"A sample is larger than the H.264 decoder takes");
// A sample the decoder refuses, or whose picture it does not give.
KV_CODEC_REASON(kMp4DecoderRefused, kCodecOpenDamaged, "mp4.decoder_refused",
                L"H.264 デコーダーがサンプルをデコードできません",
                L"The H.264 decoder cannot decode a sample");
KV_CODEC_REASON(kMp4NoPicture, kCodecOpenDamaged, "mp4.no_picture",
                L"H.264 デコーダーがフレームのサンプルの画像を出しません",
                L"The H.264 decoder gives no picture for the frame's sample");

namespace {

// The frame cannot be read, for `why`: a reason found first stands.
void Mark(Mp4PlanEntry& p, const CodecReason* why, const uint32_t seen[4]) {
    if (!p.usable && p.why) return;
    p.usable = 0;
    p.why = why;
    for (int i = 0; i < 4; ++i) p.seen[i] = seen[i];
}

// Marks the frames after `frame` up to the next IDR picture (the last one
// in `last`): a decode fails through them as it failed at the frame, and
// their pictures are of the sequence the frame's is.
void MarkToNextIdr(Mp4Reader* r, uint32_t frame, const Mp4PlanEntry& p, uint32_t* last) {
    for (uint32_t next = frame + 1; next < r->planned; ++next) {
        Mp4PeekEntry(r, r->plan[next].sample);
        if (r->samples[r->plan[next].sample].entry == kMp4EntryIdr) break;
        Mark(r->plan[next], p.why, p.seen);
        *last = next;
    }
}

}  // namespace

bool Mp4FrameDecided(Mp4Reader* r, Mp4Decoding* d, uint32_t frame, bool decoded, uint32_t* last) {
    *last = frame;
    Mp4PlanEntry& p = r->plan[frame];
    const H264Decoder& h = d->decoder;
    if (decoded) {
        // A parameter set on the way the track's pictures cannot be shown
        // with, or a picture of another size: no picture of this movie, nor
        // are the next ones up to the IDR picture that may change that
        // (the sequence a picture belongs to changes only there).
        if (d->changed) {
            Mark(p, d->changed, d->changed_seen);
        } else if (!r->picture_width || (h.width == r->picture_width && h.height == r->picture_height)) {
            return true;
        } else {
            const uint32_t seen[4] = {h.width, h.height, 0, 0};
            Mark(p, &kMp4SizeChange, seen);
        }
        MarkToNextIdr(r, frame, p, last);
        return false;
    }
    const uint32_t no_picture[4] = {p.sample + 1, 0, 0, 0};
    if (d->changed) Mark(p, d->changed, d->changed_seen);
    else if (d->refusal) Mark(p, d->refusal, d->refusal_seen);
    else Mark(p, &kMp4NoPicture, no_picture);
    // A sample the decode cannot pass takes every frame from it up to the
    // next IDR picture with it: the sequential decode fails through them
    // alike, and a read of any of them learns so at once. The decoder's
    // state after it is not trusted.
    const uint32_t j = d->refused_sample;
    if (j == UINT32_MAX || j > p.sample || d->refusal == &kCodecReasonNoMemory) return false;
    Mp4ForgetPicture(d);
    const uint32_t from = j < r->lead_in ? 0 : j - r->lead_in;
    for (uint32_t k = from; k < frame; ++k) Mark(r->plan[k], p.why, p.seen);
    MarkToNextIdr(r, frame, p, last);
    return false;
}

void Mp4MarkBFrames(Mp4Reader* r) {
    if (!r->b_first) return;
    const uint32_t idr = Mp4IdrAtOrBefore(r, r->b_first - 1);
    const uint32_t start = idr == UINT32_MAX || idr < r->lead_in ? r->lead_in : idr;
    const uint32_t seen[4] = {r->b_first, 0, 0, 0};
    for (uint32_t k = start - r->lead_in; k < r->planned; ++k) Mark(r->plan[k], &kMp4BFrames, seen);
}

// The frames from the group that holds the first B slice past the open's
// look cannot be shown in their order. A read of a frame looks up to the
// end of the frame's group (a B slice later in it takes the frame too);
// the check looks at every sample. Both find the same first sample.
void Mp4LookForBSlices(Mp4Reader* r, uint32_t sample, const std::atomic<bool>* stop) {
    if (r->has_offsets || r->b_first) return;
    uint32_t s = r->b_looked > kMp4OpenSliceLook ? r->b_looked : kMp4OpenSliceLook;
    for (; s < r->sample_count; ++s) {
        if (stop && stop->load(std::memory_order_relaxed)) break;
        if (s > sample && r->samples[s].sync) {
            Mp4PeekEntry(r, s);
            if (r->samples[s].entry == kMp4EntryIdr) break;
        }
        if (Mp4SampleHasBSlice(r, s)) {
            r->b_first = s + 1;
            ++s;
            break;
        }
    }
    if (s > r->b_looked) r->b_looked = s;
    Mp4MarkBFrames(r);
}

// Says why the frame cannot be read, as the reason of this read, with the
// values at fault.
void Mp4SayWhy(const Mp4Reader* r, uint32_t frame) {
    const Mp4PlanEntry& p = r->plan[frame];
    const CodecReason* why = p.why;
    const uint32_t* v = p.seen;
    // A sample of a description the movie does not show says what differs.
    if (Mp4SayDescription(r, p.sample)) return;
    codec_refusal_clear();
    if (!why) {
        codec_refusef(kMp4NoPicture, "sample %" PRIu32, p.sample + 1);
    } else if (why == &kMp4SizeChange) {
        codec_refusef(kMp4SizeChange, "a picture of %" PRIu32 " x %" PRIu32 " in a movie of %" PRIu32 " x %" PRIu32,
                      v[0], v[1], r->picture_width, r->picture_height);
    } else if (why == &kMp4BeforeRecovery) {
        codec_refusef(kMp4BeforeRecovery, "a recovery point at sample %" PRIu32 ", whole pictures from sample %" PRIu32,
                      v[0], v[1]);
    } else if (why == &kMp4BFrames) {
        codec_refusef(kMp4BFrames, "from sample %" PRIu32, v[0]);
    } else if (why == &kMp4HighDepth) {
        codec_refusef(kMp4HighDepth, "luma of %" PRIu32 " bits, chroma of %" PRIu32 " bits", v[0], v[1]);
    } else if (why == &kMp4Chroma) {
        codec_refusef(kMp4Chroma, "chroma_format_idc %" PRIu32 " in a track of %" PRIu32, v[0], v[1]);
    } else if (why == &kMp4Profile) {
        codec_refusef(kMp4Profile, "profile_idc %" PRIu32 " in a track of %" PRIu32, v[0], v[1]);
    } else if (why == &kMp4ColourChange) {
        // What changed, as it takes effect: the matrix (v[0] in a track of
        // v[1]) and the range (full when v[2], in a track of full when v[3]).
        const char* range = v[2] ? "full" : "limited";
        const char* track_range = v[3] ? "full" : "limited";
        const bool matrix = v[0] != v[1], full = v[2] != v[3];
        if (matrix && full)
            codec_refusef(kMp4ColourChange,
                          "matrix_coefficients %" PRIu32 " in a track of %" PRIu32 ", %s range in a track of %s range",
                          v[0], v[1], range, track_range);
        else if (full)
            codec_refusef(kMp4ColourChange, "%s range in a track of %s range", range, track_range);
        else
            codec_refusef(kMp4ColourChange, "matrix_coefficients %" PRIu32 " in a track of %" PRIu32, v[0], v[1]);
    } else if (why == &kMp4NalPastSample) {
        codec_refusef(kMp4NalPastSample, "sample %" PRIu32 ": a NAL unit of %" PRIu32 " bytes at byte %" PRIu32
                      " of %" PRIu32, v[0], v[1], v[2], v[3]);
    } else if (why == &kMp4NalLengthCut) {
        codec_refusef(kMp4NalLengthCut, "sample %" PRIu32 ": %" PRIu32 " bytes left at byte %" PRIu32 " of %" PRIu32,
                      v[0], v[1], v[2], v[3]);
    } else if (why == &kMp4SampleUnread || why == &kMp4SampleTooLarge) {
        codec_refusef(*why, "sample %" PRIu32 " of %" PRIu32 " bytes", v[0], v[1]);
    } else if (why == &kMp4DecoderRefused) {
        codec_refusef(kMp4DecoderRefused, "sample %" PRIu32 " (decoder state 0x%" PRIX32 ")", v[0], v[1]);
    } else if (why == &kMp4NoPicture || why == &kMp4OtherEntry || why == &kCodecReasonNoMemory) {
        codec_refusef(*why, "sample %" PRIu32, v[0]);
    } else {
        codec_refuse(*why);
    }
}
