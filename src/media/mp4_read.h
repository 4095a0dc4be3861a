// The MP4 reader's parts, in the order they read a movie:
//
//   mp4_box.cpp           the box tree;
//   mp4_sample_table.cpp  the video track's tables: its size, timing,
//                         parameter sets, samples and where decodes may
//                         start, and the plan of frames they make;
//   mp4_scan.cpp          the open scan: every frame decoded once, in order
//                         or by groups of pictures on the worker pool;
//   mp4_decode.cpp        samples fed to a decoder, and a frame brought
//                         into it from its key frame or from the last one;
//   mp4_keep.cpp          the pictures kept on the way, for reading back;
//   codec_mp4.cpp         the entry points: open, read, close, and the
//                         facade's MP4 dispatchers.
//
// What these parts share, below the reader of mp4.h.
#pragma once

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
// differ, a stream that says it reorders) and by the scan (B slices).
extern const CodecReason kMp4BFrames;

// ---------------------------------------------------------------------------
// The tables (mp4_sample_table.cpp).

// Frames are the decoded picture with its rows resampled to the output
// width; false, with the reason, when the output size is no view of a
// picture of this size. `what` names where that size comes from.
bool Mp4ShowsPicture(const Mp4Reader* r, uint64_t picture_width, uint64_t picture_height, const char* what);

// ---------------------------------------------------------------------------
// The open scan (mp4_scan.cpp).

// Decodes every planned frame once (phase 1, a report per frame, phase 2):
// on the worker pool when it runs two threads or more and the movie has two
// groups of pictures or more, else in order. False, with the reason, when
// the movie is refused.
bool Mp4ScanFrames(Mp4Reader* r, codec_progress_fn progress, void* context);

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

// How a frame is brought into the decoder.
struct Mp4DecodeHow {
    bool keep = false;       // keep the pictures on the way (reading backward)
    bool fall_back = false;  // when the start fails, start once more at the IDR picture before it
    bool lead = false;       // keep the first pictures of a run that goes on forward
    Mp4ReadProgress* progress = nullptr;
};

// The samples whose pictures a run that ends at `target` keeps: from `from`
// (never before the run's first sample) to the target; for a run from a
// recovery point (`recovery` is its sample; UINT32_MAX for a run from an
// IDR picture) only those of frames proven from it.
struct Mp4Keep {
    uint32_t from, target;
    uint32_t recovery;
};

// Frees a decoder and its feed buffer.
void Mp4FreeDecoding(Mp4Decoding* d);
// The decoder holds no picture to show.
void Mp4ForgetPicture(Mp4Decoding* d);
// Reads without moving the file's position, so that the threads of the
// open scan share the file.
bool Mp4ReadAt(const Mp4Reader* r, uint64_t offset, uint8_t* out, uint64_t size);
// Announces an attempt's pictures when a read reports its progress.
void Mp4Announce(Mp4ReadProgress* progress, uint64_t pictures);
// Decodes samples first .. last with the current decoder and holds the
// picture of the last one; with `keep`, the pictures of its window are
// copied as they come.
bool Mp4Feed(Mp4Reader* r, Mp4Decoding* d, uint32_t first, uint32_t last, const Mp4Keep* keep,
             Mp4ReadProgress* progress = nullptr);
// Brings the planned frame's picture into the decoder.
bool Mp4DecodeFrame(Mp4Reader* r, Mp4Decoding* d, uint32_t frame, const Mp4DecodeHow& how);

// ---------------------------------------------------------------------------
// Pictures kept (mp4_keep.cpp).

// The last pictures of a run from `first` to `target` that the slots hold.
Mp4Keep Mp4KeepWindow(const Mp4Reader* r, uint32_t first, uint32_t target, uint32_t recovery);
// The first pictures of a run that goes on forward from the frame in hand.
Mp4Keep Mp4LeadWindow(const Mp4Reader* r, uint32_t first, uint32_t target, uint32_t recovery);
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
