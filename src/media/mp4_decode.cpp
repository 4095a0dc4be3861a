// Decoding: samples read and fed to a decoder in start-code form, and a
// frame brought into the decoder, going on from the last sample it decoded
// or starting again at the frame's key frame.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "media/mp4_colour.h"
#include "media/mp4_read.h"

// A parameter set the stream gives in-band that its frames cannot be
// shown by: the decoder would take it, or give pictures of other colours.
KV_CODEC_REASON(kMp4ColourChange, kCodecOpenUnsupported, "mp4.colour_change",
                L"動画の途中で色の表し方（行列、範囲）が変わっています",
                L"The movie's colour description (matrix, range) changes within the track");

namespace {

// The latest sample before `sample` known to hold an IDR picture, or
// UINT32_MAX.
uint32_t IdrBefore(Mp4Reader* r, uint32_t sample) {
    return sample == 0 ? UINT32_MAX : Mp4IdrAtOrBefore(r, sample - 1);
}

// An in-band sequence parameter set held to the track's first: the frames
// after it cannot be shown when it asks for another depth, sampling, frame
// structure or a profile the decoder does not decode (which the decoder
// would drop, or decode otherwise than the track was opened for), or when
// its colours convert otherwise than the track's.
void NoteSequence(const Mp4Reader* r, Mp4Decoding* d, const uint8_t* nal, uint64_t size) {
    H264SequenceInfo info;
    if (!r->sequence_known || !h264_parse_sps(nal, size, &info)) return;
    const H264SequenceInfo& track = r->sequence;
    auto note = [d](const CodecReason& reason, uint32_t a, uint32_t b, uint32_t c = 0, uint32_t e = 0) {
        if (d->changed) return;
        d->changed = &reason;
        d->changed_seen[0] = a;
        d->changed_seen[1] = b;
        d->changed_seen[2] = c;
        d->changed_seen[3] = e;
    };
    if (info.luma_depth != 8 || info.chroma_depth != 8) note(kMp4HighDepth, info.luma_depth, info.chroma_depth);
    else if (info.chroma_format != track.chroma_format) note(kMp4Chroma, info.chroma_format, track.chroma_format);
    else if (!info.frames_only) note(kMp4Interlaced, 0, 0);
    else if (h264_profile_not_decoded(info)) note(kMp4Profile, info.profile, track.profile);
    else if (mp4_sequence_matrix(info, r->colr) != r->colour) {
        // The colours as they take effect, the stream's word before the
        // sample entry's: what is said is what changed, never a value
        // the stream did not set.
        bool full, track_full;
        const uint32_t matrix = mp4_sequence_colours(info, r->colr, &full);
        const uint32_t track_matrix = mp4_sequence_colours(track, r->colr, &track_full);
        note(kMp4ColourChange, matrix, track_matrix, full, track_full);
    }
}

// What a concealing decoder reports of the stream's faults, which it made
// up for; anything else (no memory, a bad call) fails its decode too.
constexpr int kConcealedStates = dsFramePending | dsRefLost | dsBitstreamError | dsDepLayerLost | dsNoParamSets |
                                 dsDataErrorConcealed;

bool Decoded(const H264Decoder& h, int state) {
    return state == 0 || (h.conceals && (state & ~kConcealedStates) == 0);
}

bool ReserveFeed(Mp4Decoding* d, uint64_t size) {
    if (size <= d->feed_capacity) return true;
    uint8_t* grown = static_cast<uint8_t*>(realloc(d->feed, size));
    if (!grown) return false;
    d->feed = grown;
    d->feed_capacity = size;
    return true;
}


// One sample (after the parameter sets when `first`) in start-code form.
// A sample found to hold an IDR picture is one a decode can start at.
// The sample cannot be fed: why, with the values at fault.
bool Refuse(Mp4Decoding* d, const CodecReason& why, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t e = 0) {
    d->refusal = &why;
    d->refusal_seen[0] = a;
    d->refusal_seen[1] = b;
    d->refusal_seen[2] = c;
    d->refusal_seen[3] = e;
    return false;
}

uint32_t Clip32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

bool LoadAccessUnit(Mp4Reader* r, Mp4Decoding* d, uint32_t index, bool first, uint64_t* size) {
    const Mp4Sample& s = r->samples[index];
    // A decode's first sample, and one that passes into another sample
    // description, take that description's parameter sets first.
    const Mp4Description* own = Mp4ShownDescription(r, index);
    if (!own) return Refuse(d, kMp4OtherEntry, index + 1);
    const bool sets = first || (index > 0 && r->samples[index - 1].description != s.description);
    const uint64_t prefix = sets ? own->prefix_size : 0;
    const uint64_t total = prefix + s.size;
    if (total > INT32_MAX) return Refuse(d, kMp4SampleTooLarge, index + 1, s.size);
    if (!ReserveFeed(d, total)) return Refuse(d, kCodecReasonNoMemory, index + 1);
    memcpy(d->feed, r->prefix + own->prefix_at, prefix);
    if (!Mp4ReadAt(r, s.offset, d->feed + prefix, s.size)) return Refuse(d, kMp4SampleUnread, index + 1, s.size);
    bool idr = false;
    for (uint64_t at = 0; at < total;) {
        // Byte counts within the sample (the parameter sets before it are
        // the reader's own).
        const uint32_t in_sample = Clip32(at - (at < prefix ? at : prefix));
        if (total - at < 4) return Refuse(d, kMp4NalLengthCut, index + 1, Clip32(total - at), in_sample, s.size);
        const uint64_t length = Mp4Be32(d->feed + at);
        if (length > total - at - 4)
            return Refuse(d, kMp4NalPastSample, index + 1, Clip32(length), in_sample, s.size);
        d->feed[at] = d->feed[at + 1] = d->feed[at + 2] = 0;
        d->feed[at + 3] = 1;
        if (length > 0) {
            const uint8_t* nal = d->feed + at + 4;
            idr = idr || (nal[0] & 0x1F) == 5;
            // The prefix's own sets are the track's.
            if ((nal[0] & 0x1F) == 7 && at >= prefix) NoteSequence(r, d, nal, length);
        }
        at += 4 + length;
    }
    if (idr) r->samples[index].entry = kMp4EntryIdr;
    *size = total;
    return true;
}

}  // namespace

void Mp4FreeDecoding(Mp4Decoding* d) {
    h264_decoder_destroy(&d->decoder);
    free(d->feed);
    d->feed = nullptr;
    d->feed_capacity = 0;
}

void Mp4ForgetPicture(Mp4Decoding* d) {
    d->decoder.last_sample = 0;
    d->decoder.y = d->decoder.u = d->decoder.v = nullptr;
}

// Reads without moving the file's position (pread): the check after the
// open reads the same file through a descriptor of its own.
bool Mp4ReadAt(const Mp4Reader* r, uint64_t offset, uint8_t* out, uint64_t size) {
    const int fd = fileno(r->file);
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

// Announces an attempt's pictures when a read reports its progress.
void Mp4Announce(Mp4ReadProgress* progress, uint64_t pictures) {
    if (progress) progress->Announce(pictures);
}

// Decodes samples first .. last with the current decoder and holds the
// picture of the last one. Each sample goes in stamped with its index, so
// the picture that comes out is known: above the Baseline profile the
// decoder keeps pictures back to put them in display order (even in a
// stream without B-frames), and a picture given after a sample may be an
// earlier sample's. Pictures held back are flushed out until the last
// sample's own comes. With `keep`, the pictures of its window are copied
// as they come.
bool Mp4Feed(Mp4Reader* r, Mp4Decoding* d, uint32_t first, uint32_t last, const Mp4Keep* keep,
             Mp4ReadProgress* progress) {
    d->refused_sample = UINT32_MAX;
    d->refusal = nullptr;
    ISVCDecoder* decoder = d->decoder.decoder;
    if (!decoder) return false;
    Mp4ForgetPicture(d);
    d->decoder.failed = 1;
    SBufferInfo info;
    uint8_t* planes[3];
    for (uint32_t i = first; i <= last; ++i) {
        uint64_t size;
        memset(&info, 0, sizeof info);
        info.uiInBsTimeStamp = i;
        planes[0] = planes[1] = planes[2] = nullptr;
        // A check whose movie is closing stops before its next sample.
        if (!Mp4CheckGoesOn()) return false;
        d->refused_sample = i;
        if (!LoadAccessUnit(r, d, i, i == first, &size)) return false;
        ++d->fed_samples;
        if (d->reader_owned) ++r->fed_samples;
        const int state = decoder->DecodeFrameNoDelay(d->feed, static_cast<int>(size), planes, &info);
        if (!Decoded(d->decoder, state)) return Refuse(d, kMp4DecoderRefused, i + 1, static_cast<uint32_t>(state));
        d->refused_sample = UINT32_MAX;
        if (keep && !d->changed) Mp4KeepPicture(r, *keep, planes, info);
        if (progress && !progress->Decoded()) {
            // Cancelled: the decoder has taken sample i and goes on from
            // there (it holds no picture to show).
            d->decoder.last_sample = static_cast<uint64_t>(i) + 1;
            d->decoder.failed = 0;
            return false;
        }
    }
    // Every sample was taken but the last one's picture does not come: the
    // decoder goes on from there (the next sample needs no start again).
    auto no_picture = [d, last] {
        d->decoder.last_sample = static_cast<uint64_t>(last) + 1;
        return Refuse(d, kMp4NoPicture, last + 1);
    };
    for (int flushes = 0; info.iBufferStatus != 1 || info.uiOutYuvTimeStamp != last; ++flushes) {
        if (flushes == kH264MaxHeldPictures) return no_picture();
        memset(&info, 0, sizeof info);
        planes[0] = planes[1] = planes[2] = nullptr;
        if (!Decoded(d->decoder, decoder->FlushFrame(planes, &info)) || info.iBufferStatus != 1) return no_picture();
        if (keep && !d->changed) Mp4KeepPicture(r, *keep, planes, info);
    }
    const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    if (!planes[0] || !planes[1] || !planes[2] || b.iWidth <= 0 || b.iHeight <= 0 || b.iStride[0] <= 0 ||
        b.iStride[1] <= 0)
        return no_picture();
    H264Decoder& h = d->decoder;
    h.y = planes[0];
    h.u = planes[1];
    h.v = planes[2];
    h.y_stride = static_cast<uint32_t>(b.iStride[0]);
    h.uv_stride = static_cast<uint32_t>(b.iStride[1]);
    h.width = static_cast<uint32_t>(b.iWidth);
    h.height = static_cast<uint32_t>(b.iHeight);
    h.last_sample = static_cast<uint64_t>(last) + 1;
    h.failed = 0;
    return true;
}

namespace {

// Feeds samples first .. last one at a time to a decoder started at a
// recovery point, exactly as the frame scan's trial of that point fed them
// (its pictures are shown only where they were found equal to the
// sequential decode's, so a read must make them the same way): a sample
// whose picture does not come is passed over. True when the last one's
// picture came.
bool Recover(Mp4Reader* r, Mp4Decoding* d, uint32_t first, uint32_t last, const Mp4Keep* keep,
             Mp4ReadProgress* progress) {
    bool shown = false;
    for (uint32_t i = first; i <= last; ++i) {
        shown = Mp4Feed(r, d, i, i, keep, progress);
        if (progress && progress->cancelled) return false;
    }
    return shown;
}

// Starts the decoder again at `key` (concealing at a recovery point) and
// decodes up to `target`.
bool Restart(Mp4Reader* r, Mp4Decoding* d, uint32_t key, uint32_t target, bool recovers, const Mp4DecodeHow& how) {
    Mp4Announce(how.progress, static_cast<uint64_t>(target) - key + 1);
    // A start at an IDR picture goes on with the decoder in hand; one at a
    // recovery point needs a new, concealing decoder, and one at a sample
    // not known to hold an IDR picture (a movie's first) a new decoder,
    // which has no references to take the place of those it lacks.
    const bool idr = r->samples[key].entry == kMp4EntryIdr;
    if (!(recovers ? h264_decoder_reset(&d->decoder, true)
                   : idr ? h264_decoder_restart(&d->decoder) : h264_decoder_reset(&d->decoder)))
        return false;
    d->run_key = key;
    d->changed = nullptr;
    d->parked = 0;
    // A jump keeps the last pictures before its target, a step back those
    // before the frame it comes to; a step of one picture keeps nothing.
    const Mp4Keep window = Mp4KeepWindow(r, key, target, recovers ? key : UINT32_MAX);
    const Mp4Keep* keep = how.keep && (target > key || how.backward) ? &window : nullptr;
    if (keep) Mp4KeepAhead(r, *keep);
    return recovers ? Recover(r, d, key, target, keep, how.progress) : Mp4Feed(r, d, key, target, keep, how.progress);
}

bool Cancelled(const Mp4DecodeHow& how) { return how.progress && how.progress->cancelled; }

}  // namespace

namespace {

// The decoder holds the frame's picture.
bool Holds(const Mp4Decoding* d, uint32_t sample) {
    const H264Decoder& h = d->decoder;
    return h.decoder && h.y && h.last_sample == static_cast<uint64_t>(sample) + 1;
}

// The decoder can go on to the frame: it stands before it in the frame's
// group (from an IDR picture, or from the frame's proven recovery point).
bool GoesOn(const Mp4Decoding* d, const Mp4PlanEntry& plan) {
    const H264Decoder& h = d->decoder;
    if (!h.decoder || h.last_sample < 1 || h.last_sample - 1 >= plan.sample) return false;
    return h.conceals ? plan.recovers && d->run_key == plan.key : plan.key <= h.last_sample;
}

}  // namespace

Mp4Decoding* Mp4ChooseDecoding(Mp4Reader* r, uint32_t frame) {
    Mp4PlanEntry& plan = r->plan[frame];
    Mp4FrameKey(r, frame);
    Mp4Decoding* all[1 + kMp4SpareDecoders] = {r};
    const uint32_t count = 1 + (r->spare_count < kMp4SpareDecoders ? r->spare_count : kMp4SpareDecoders);
    for (uint32_t i = 1; i < count; ++i) all[i] = &r->spares[i - 1];
    for (uint32_t i = 0; i < count; ++i)
        if (Holds(all[i], plan.sample)) return all[i];
    // The nearest that goes on.
    Mp4Decoding* best = nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (GoesOn(all[i], plan) && (!best || all[i]->decoder.last_sample > best->decoder.last_sample)) best = all[i];
    if (best) return best;
    // A start again takes a decoder that holds neither the scene shown nor
    // the way of a cancelled read to its target, else the cancelled read's;
    // among equals one already made (a new decoder's memory is touched
    // afresh, which can cost more than the run it decodes), and the one
    // used longest ago. A step back of one frame from an IDR run may take
    // the scene shown's decoder: its run ends one sample before the scene,
    // and goes on to it and past it as the scene's decoder would.
    const bool step_back = plan.sample + 2ull == r->last_read && !plan.recovers;
    auto rank = [r, step_back](const Mp4Decoding* d) {
        const bool shown = d->decoder.y && d->decoder.last_sample == r->last_read;
        return (shown && !(step_back && !d->decoder.conceals) ? 2 : 0) + (d->parked ? 1 : 0);
    };
    auto before = [&rank](const Mp4Decoding* a, const Mp4Decoding* b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        const bool made_a = a->decoder.decoder != nullptr, made_b = b->decoder.decoder != nullptr;
        if (made_a != made_b) return made_a;
        return a->used < b->used;
    };
    best = all[0];
    for (uint32_t i = 1; i < count; ++i)
        if (before(all[i], best)) best = all[i];
    return best;
}

// Brings the planned frame's picture into the decoder. A decoder started at
// an IDR picture gives the sequential decode's pictures, so it goes on from
// its last sample when that feeds no more samples than starting again; one
// started at a recovery point goes on only to frames proven from that
// point. With `keep`, a run that starts again keeps the last pictures on
// its way (reading backward: the next steps back find their pictures
// there).
bool Mp4DecodeFrame(Mp4Reader* r, Mp4Decoding* d, uint32_t frame, const Mp4DecodeHow& how) {
    Mp4PlanEntry& plan = r->plan[frame];
    const uint32_t t = plan.sample, s = Mp4FrameKey(r, frame);
    if (t >= r->sample_count || s > t) return false;
    H264Decoder& h = d->decoder;
    if (Holds(d, t)) {
        Mp4Announce(how.progress, 0);
        return true;
    }
    if (GoesOn(d, plan)) {
        const uint32_t l = static_cast<uint32_t>(h.last_sample - 1);
        Mp4Announce(how.progress, t - l);
        // A jump forward keeps the first pictures of its way (a cancel
        // leaves them to the steps from the scene shown) and the last (for
        // the steps back from its target); a step of one sample keeps
        // nothing: playing copies no pictures.
        const Mp4Keep window = Mp4RunWindow(r, l + 1, t, h.conceals ? s : UINT32_MAX);
        const Mp4Keep* keep = how.lead && t - l > 1 ? &window : nullptr;
        if (keep) Mp4KeepAhead(r, *keep);
        // A decoder that goes on gives what a start again would, sample for
        // sample: where it fails, a start again fails alike, and decoding
        // the group again would only cost.
        return h.conceals ? Recover(r, d, l + 1, t, keep, how.progress)
                          : Mp4Feed(r, d, l + 1, t, keep, how.progress);
    }
    if (Restart(r, d, s, t, plan.recovers, how)) return true;
    if (Cancelled(how) || !how.fall_back) return false;
    // The picture started at may itself be damaged; a sample after it that
    // cannot be decoded fails from any start.
    if (d->refused_sample != UINT32_MAX && d->refused_sample != s) return false;
    const uint32_t earlier = IdrBefore(r, s);
    if (earlier == UINT32_MAX) return false;
    plan.key = earlier;
    plan.recovers = 0;
    return Restart(r, d, earlier, t, false, how);
}
