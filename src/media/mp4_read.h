// The MP4 reader's files, in the order a call goes through them.
//
// Opening a movie (codec_mp4_open):
//   codec_mp4.cpp          the entry points: open, read and close, and the
//                          facade's MP4 dispatchers;
//   mp4_box.cpp            the box tree;
//   mp4_sample_table.cpp   the video track's tables: its size, timing,
//                          sample descriptions with their parameter sets,
//                          samples and where decodes may start, and the plan
//                          of frames they make;
//   mp4_colour.cpp         how its pictures convert to RGB: the stream's
//                          colour signalling, else the sample entry's;
//   mp4_decode.cpp         its first picture decoded (as a read decodes);
//   mp4_check.cpp          the check after the open started, on a thread of
//                          its own: where decodes may start, B slices past
//                          the open's look, and the recovery points proven;
//   mp4_scan.cpp           the check's frame scan, which proves them: every
//                          frame decoded once in order.
// Reading a frame (codec_mp4_read_frame, in codec_mp4.cpp, which first
// takes what the check learnt):
//   mp4_decode.cpp         a decoder chosen, samples fed to it, and the frame
//                          brought into it from its key frame or the last one;
//   mp4_verdict.cpp        what a decode decides about a frame, by one rule
//                          for the reads, the open and the check, and why
//                          it fails;
//   mp4_keep.cpp           the pictures kept on the way, for reading back;
//   mp4_picture_store.cpp  their memory, whose pages a thread of its own
//                          touches ahead of the decode that fills them.
// Below them: h264.cpp (the library and its decoders), h264_syntax.cpp
// (parameter sets, slice headers and SEI messages read) and i420.cpp (the
// pictures converted to RGB).
//
// What these parts share, below the reader of mp4.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/mp4.h"

inline uint16_t Mp4Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Mp4Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t Mp4Be64(const uint8_t* p) { return (static_cast<uint64_t>(Mp4Be32(p)) << 32) | Mp4Be32(p + 4); }

// A stream with B-frames: refused by the tables (composition offsets that
// differ, a stream that says it reorders) and by the slices of its first
// samples; B slices found later by the check make their frames unreadable.
extern const CodecReason kMp4BFrames;
// Kinds of stream the reader does not take, found in the first sequence
// parameter set at the open or in one given in-band later.
extern const CodecReason kMp4HighDepth;
extern const CodecReason kMp4Chroma;
extern const CodecReason kMp4Interlaced;
extern const CodecReason kMp4Profile;
// Frames that are no picture of this movie's: another size, other colours,
// samples of another sample description.
extern const CodecReason kMp4SizeChange;
extern const CodecReason kMp4ColourChange;
extern const CodecReason kMp4OtherEntry;
// Frames of a track that opens at a recovery point, before its first whole
// picture.
extern const CodecReason kMp4BeforeRecovery;
// Samples that cannot be decoded (mp4_verdict.cpp): the reader's own check
// of a sample's NAL units or bytes, or the decoder's refusal.
extern const CodecReason kMp4NalPastSample;
extern const CodecReason kMp4NalLengthCut;
extern const CodecReason kMp4SampleUnread;
extern const CodecReason kMp4SampleTooLarge;
extern const CodecReason kMp4DecoderRefused;
extern const CodecReason kMp4NoPicture;

// ---------------------------------------------------------------------------
// The tables (mp4_sample_table.cpp).

// Frames are the decoded picture with its rows resampled to the output
// width; false, with the reason, when the output size is no view of a
// picture of this size. `what` names where that size comes from.
bool Mp4ShowsPicture(const Mp4Reader* r, uint64_t picture_width, uint64_t picture_height, const char* what);
// Looks once at a sync sample's NAL units: whether a decode can start there
// (an IDR picture, or a recovery point to prove).
void Mp4PeekEntry(Mp4Reader* r, uint32_t sample);
// The sample's description when its pictures are this movie's, whose
// parameter sets a decode gives before it when it starts there or comes
// from a sample of another description; null when the sample cannot be
// read (its description is of another size, coding or depth, or none).
const Mp4Description* Mp4ShownDescription(const Mp4Reader* r, uint32_t sample);
// Says why a sample of such a description cannot be read, as the read's
// reason, naming what differs and both sizes; false for a sample that
// Mp4ShownDescription gives.
bool Mp4SayDescription(const Mp4Reader* r, uint32_t sample);
// The latest sample at or before `sample` holding an IDR picture, looking
// at the sync samples on the way; UINT32_MAX for none.
uint32_t Mp4IdrAtOrBefore(Mp4Reader* r, uint32_t sample);
// Where the frame's decode starts, looked for when first needed.
uint32_t Mp4FrameKey(Mp4Reader* r, uint32_t frame);
// The sample's first slice is a B slice.
bool Mp4SampleHasBSlice(const Mp4Reader* r, uint32_t sample);
// Samples the open looks at for B slices; the check looks at the rest.
constexpr uint32_t kMp4OpenSliceLook = 300;

// ---------------------------------------------------------------------------
// The frame scan (mp4_scan.cpp), run by the check after the open on a copy
// of the reader's tables.

// Decodes every planned frame once in order, deciding which can be read and
// the recovery points proven for them; stops early when `stop` is set.
void Mp4ScanFrames(Mp4Reader* r, const std::atomic<bool>* stop);

// ---------------------------------------------------------------------------
// The check after the open (mp4_check.cpp).

// Starts the check on a thread of its own, on a copy of the reader's
// tables; nothing when the copy cannot be made (the reader then learns
// everything when first needed).
void Mp4StartCheck(Mp4Reader* r);
// Takes what the check has learnt into the reader's tables (on the
// reader's thread, before a read).
void Mp4TakeCheck(Mp4Reader* r);
// Stops the check and waits for its thread.
void Mp4EndCheck(Mp4Reader* r);
// Called before each sample a decoder takes: false on the check's thread
// once its movie is closing (the decode stops there); true elsewhere.
bool Mp4CheckGoesOn();

// ---------------------------------------------------------------------------
// Decoding (mp4_decode.cpp).

// What a frame read tells of its decode: each attempt announces the
// pictures it will decode (phase 1), each decoded picture is reported
// (phase 0), and a zero answer of the callback cancels the read.
struct Mp4ReadProgress {
    codec_progress_fn fn = nullptr;
    void* context = nullptr;
    uint64_t done = 0, total = 0;
    bool cancelled = false;
    void Announce(uint64_t pictures) {
        done = 0;
        total = pictures;
        if (fn) fn(0, total, 1, context);
    }
    bool Decoded() {
        ++done;
        if (fn && !fn(done, total, 0, context)) cancelled = true;
        return !cancelled;
    }
};

// How a frame is brought into a decoder.
struct Mp4DecodeHow {
    bool keep = false;       // keep the last pictures on the way of a start again
    bool backward = false;   // reading backward: keep them even for a run of one picture
    bool fall_back = false;  // when the start fails, start once more at the IDR picture before it
    bool lead = false;       // keep the first pictures of a run that goes on forward
    Mp4ReadProgress* progress = nullptr;
};

// The samples whose pictures a run that ends at `target` keeps: from `from`
// (never before the run's first sample) to the target; for a run from a
// recovery point (`recovery` is its sample; UINT32_MAX for a run from an
// IDR picture) only those of frames proven from it. The pictures of the
// first `lead` samples from `from` stay before those nearer the target.
struct Mp4Keep {
    uint32_t from, target;
    uint32_t recovery;
    uint32_t lead;
};

// Frees a decoder and its feed buffer.
void Mp4FreeDecoding(Mp4Decoding* d);
// The decoder holds no picture to show.
void Mp4ForgetPicture(Mp4Decoding* d);
// Reads without moving the file's position (pread): the check after the
// open reads the same file through a descriptor of its own.
bool Mp4ReadAt(const Mp4Reader* r, uint64_t offset, uint8_t* out, uint64_t size);
// Announces an attempt's pictures when a read reports its progress.
void Mp4Announce(Mp4ReadProgress* progress, uint64_t pictures);
// Decodes samples first .. last with the current decoder and holds the
// picture of the last one; with `keep`, the pictures of its window are
// copied as they come.
bool Mp4Feed(Mp4Reader* r, Mp4Decoding* d, uint32_t first, uint32_t last, const Mp4Keep* keep,
             Mp4ReadProgress* progress = nullptr);
// The reader's decoder a read of the frame takes: the one holding its
// picture, else the nearest that goes on to it, else one to start again.
Mp4Decoding* Mp4ChooseDecoding(Mp4Reader* r, uint32_t frame);
// Brings the planned frame's picture into the decoder.
bool Mp4DecodeFrame(Mp4Reader* r, Mp4Decoding* d, uint32_t frame, const Mp4DecodeHow& how);

// ---------------------------------------------------------------------------
// Pictures kept (mp4_keep.cpp).

// The last pictures of a run from `first` to `target` that the slots hold.
Mp4Keep Mp4KeepWindow(const Mp4Reader* r, uint32_t first, uint32_t target, uint32_t recovery);
// A run that goes on forward from the frame in hand: the first half of
// the slots for its first pictures, the rest for its last.
Mp4Keep Mp4RunWindow(const Mp4Reader* r, uint32_t first, uint32_t target, uint32_t recovery);
// Keeps the decoder's picture of `sample` (the scene shown when a long read
// begins), which no run then gives up until the next read.
void Mp4KeepShown(Mp4Reader* r, const Mp4Decoding* d, uint32_t sample);
// Has the memory the window's pictures will take touched ahead of the run.
void Mp4KeepAhead(Mp4Reader* r, const Mp4Keep& keep);
// Copies a picture the decoder gave, when its sample lies in the window and
// is not kept yet.
void Mp4KeepPicture(Mp4Reader* r, const Mp4Keep& keep, uint8_t* const planes[3], const SBufferInfo& info);

// ---------------------------------------------------------------------------
// The entry points (codec_mp4.cpp).

// Frees the reader with everything it holds and closes its file; null is
// ignored.
void Mp4FreeReader(Mp4Reader* r);

// ---------------------------------------------------------------------------
// What a decode decides about a frame (mp4_verdict.cpp): one rule for the
// reads and the check after the open.

// After frame `frame` was brought into `d` (`decoded`) or failed (not
// cancelled): true when its picture is one of this movie's; else the frame
// is marked unreadable with why, and a sample the decode could not pass
// marks the frames from it up to the next IDR picture too (`last` is the
// last frame so decided).
bool Mp4FrameDecided(Mp4Reader* r, Mp4Decoding* d, uint32_t frame, bool decoded, uint32_t* last);
// Looks for B slices past the open's look up to the end of the group of
// `sample` (UINT32_MAX: every sample), from where the last look ended;
// marks the frames the first one found takes. Stops early when `stop` is set.
void Mp4LookForBSlices(Mp4Reader* r, uint32_t sample, const std::atomic<bool>* stop);
// Marks the frames from the group of the first B slice found (b_first).
void Mp4MarkBFrames(Mp4Reader* r);
// Records why the frame cannot be read as the reason of this read.
void Mp4SayWhy(const Mp4Reader* r, uint32_t frame);
