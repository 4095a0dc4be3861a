// MP4 (ISO base media) files with one H.264 video track: the box tree, the
// reader and the writer below the facade's MP4 dispatchers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "media/codec.h"
#include "media/h264.h"
#include "media/mp4_picture_store.h"

constexpr uint32_t Mp4Type(const char (&name)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8) | static_cast<uint8_t>(name[3]);
}

struct I420Matrix;

// One box of the tree. Siblings are linked in file order.
struct Mp4Box {
    uint32_t type;
    uint64_t size;         // of the data: box size minus header
    uint64_t offset;       // of the box in the file
    uint64_t data_offset;  // of its data
    Mp4Box* parent;
    Mp4Box* first_child;
    Mp4Box* last_child;
    Mp4Box* next;
};

// Nesting deeper than this fails the level that would hold it.
constexpr uint32_t kMp4MaxDepth = 32;
// A file with more boxes than this is refused.
constexpr uint64_t kMp4MaxBoxes = 1u << 20;

// A top-level box that is no container (the media data) and runs past the
// end of the file: the file is cut in it. `header_at` tells a box header
// the file ends in (UINT64_MAX for none): a file without its movie box
// that ends so was cut in the box that followed.
struct Mp4BoxCut {
    bool cut;
    uint32_t type;
    uint64_t at;    // of the box
    uint64_t size;  // it declares
    uint64_t room;  // the file has left for it
    uint64_t header_at;
};
// A box cut short: it runs past the end of the file or of its parent.
extern const CodecReason kMp4BoxPastEnd;
// Records a top-level box header cut short as the open's reason; false
// when there is one.
bool mp4_box_refuse_cut_header(const Mp4BoxCut& cut);

// Parses the file's boxes (file_size bytes from offset 0) into a list of
// top-level boxes; null when the file is refused or holds no box. With
// `cut` given, a top-level box that is no container and runs past the end
// of the file is kept with its data clipped to the file and told in *cut
// (cut->cut false when there is none), so that what the movie is can be
// judged before the cut is; without, such a box refuses the file.
Mp4Box* mp4_box_parse(FILE* file, uint64_t file_size, Mp4BoxCut* cut = nullptr);
// Records a cut box as the open's reason; false when there is one, true
// when the file holds its boxes whole.
bool mp4_box_refuse_cut(const Mp4BoxCut& cut);
// Frees a list of boxes with all their children.
void mp4_box_free(Mp4Box* list);
// The first box of the type in pre-order among the list and its descendants.
Mp4Box* mp4_box_find(Mp4Box* list, uint32_t type);
// Reads `size` bytes at `at` of the box's data; 0 when they pass the data
// or cannot be read.
int32_t mp4_box_read(FILE* file, const Mp4Box* box, uint64_t at, void* out, uint64_t size);

// The output size (from the track header) may be at most this many times
// the picture's width and height; a larger one refuses the file.
constexpr uint64_t kMp4MaxStretch = 4;

// Where a decode may start. A decoder can be started only at an IDR
// picture; at a recovery point (a sync sample without an IDR picture: the
// start of an intra refresh, an I picture that is not an IDR picture) only
// a decoder that conceals missing references can start, and its pictures
// are shown only where the check after the open found them equal to the
// sequential decode's.
enum : uint8_t {
    kMp4EntryNone = 0,
    kMp4EntryIdr = 1,
    kMp4EntryRecovery = 2,
};

struct Mp4Sample {
    uint64_t offset;
    uint32_t size;
    uint8_t sync;    // listed in the sync-sample table (every sample without one)
    uint8_t entry;   // kMp4Entry*: an IDR picture as soon as one is found in it
    uint8_t peeked;  // a sync sample whose NAL units were looked at: `entry` is known
    uint8_t description;  // its sample description (0-based), kMp4NoDescription for one the table lacks
};

// Sample descriptions a track may have; a sample naming a later one (or
// one the table does not hold) cannot be read.
constexpr uint32_t kMp4MaxDescriptions = 255;
constexpr uint8_t kMp4NoDescription = 255;

// Why the samples of a sample description are no pictures of this movie's:
// another size, another coding, or another depth or sampling.
enum : uint8_t {
    kMp4DescriptionShown = 0,
    kMp4DescriptionSize = 1,
    kMp4DescriptionCoding = 2,
    kMp4DescriptionDepth = 3,
};

// One sample description (sample entry) of the track: its coding and
// picture size, and the parameter sets a decode gives before its first
// sample and wherever the samples pass into it from another description
// (a part of the reader's prefix). Plain data: copied as bytes.
struct Mp4Description {
    uint32_t type;           // "avc1", "avc3" or another coding
    uint32_t width, height;  // of its pictures: the entry's, else the track header's
    uint32_t prefix_at, prefix_size;
    uint8_t refused;         // kMp4Description*: why its samples cannot be read
    uint32_t values[3];      // of a refused depth: luma and chroma bits, chroma_format_idc
    const char* what;        // of a refused coding when it is no other type: the kind, as said
};

// Frame k shows `sample` and decoding starts at `key`: the latest IDR
// picture at or before it (looked for when the frame is first read), or a
// later recovery point that the check after the open proved for the frame
// (`recovers`). A frame that cannot be decoded keeps its place and reads
// fail for it, saying why (`why`, with the values at fault in `seen`).
struct Mp4PlanEntry {
    uint32_t sample;
    uint32_t key;      // kMp4KeyUnknown until first needed
    uint8_t usable;
    uint8_t recovers;  // the key is a recovery point: decoded with concealment
    uint32_t proven;   // during the check: the latest recovery point proven for the frame, UINT32_MAX for none
    const struct CodecReason* why;  // null: no reason known
    uint32_t seen[4];
};
constexpr uint32_t kMp4KeyUnknown = UINT32_MAX;

// A decoder and what feeding it takes: the reader's own and its spares,
// and those of the check after the open.
struct Mp4Decoding {
    H264Decoder decoder;
    uint8_t* feed;  // one access unit in start-code form
    uint64_t feed_capacity;
    uint64_t fed_samples;     // samples given to the decoder so far
    uint32_t refused_sample;  // the sample the last feed failed on; UINT32_MAX for none
    uint32_t run_key;         // the sample the decoder was last started at
    // Why the last feed failed: the reader's own check of a sample or the
    // decoder's refusal, with the values at fault; null for none.
    const struct CodecReason* refusal;
    uint32_t refusal_seen[4];
    // The reader's own decoders: counted into the reader's fed_samples, and
    // chosen for a read by what they hold.
    uint8_t reader_owned;
    uint8_t parked;      // holds a cancelled read's way to its target
    uint64_t used;       // the reader's clock when it last gave a picture or was cancelled
    // An in-band parameter set of this run that the track's pictures
    // cannot be shown with (another depth, sampling or profile, other
    // colours): the reason and its values; null for none.
    const struct CodecReason* changed;
    uint32_t changed_seen[4];
};

// Decoders a reader keeps besides its own: the scene shown, a cancelled
// read and a new read each keep theirs.
constexpr uint32_t kMp4SpareDecoders = 2;

// A decoded picture kept for reading back: tight I420 planes (Y of width ×
// height, then U and V of half the width and height, rounded up).
struct Mp4Picture {
    uint8_t* bytes;  // its slot in the reader's picture store; null until the slot is first used
    uint64_t capacity;
    uint32_t sample;  // the sample it shows, when `bytes` is set
    uint32_t width, height;
};

// Reading backward keeps the pictures decoded on the way to the frame asked
// for, so that the next steps back need no decoding: at most this many
// bytes of pictures per open movie (129 pictures of 1920 × 1080). Pictures
// cannot restart the decoder, so each step back past them decodes again
// from the key frame: with n pictures kept, stepping back through a group
// of g frames decodes about g / 2n + 1/2 samples a step (under 1.5 for
// 1080p groups of 250 frames).
constexpr uint64_t kMp4PictureCacheBytes = 384ull << 20;
// Test seam: readers opened from now on keep at most `bytes` of pictures;
// UINT64_MAX restores kMp4PictureCacheBytes.
void mp4_set_picture_cache_bytes_for_testing(uint64_t bytes);

// What a sample entry's "colr" box says of colours: its matrix, and its
// range for "nclx".
struct Mp4ColourBox {
    bool matrix_known, range_known;
    uint32_t matrix;
    bool full_range;
};

struct Mp4Reader : Mp4Decoding {
    FILE* file;
    uint64_t file_size;
    Mp4Box* boxes;
    Mp4BoxCut cut;           // the media data cut short, judged after what the movie is
    Mp4Box* track;           // the video "trak"
    uint32_t width, height;  // output size, from the track header
    uint32_t coded_width, coded_height;
    uint32_t interval;  // µs
    uint32_t sample_count;
    Mp4Sample* samples;
    uint8_t* prefix;  // SPS and PPS, each after a 4-byte big-endian length: every description's, the movie's first
    uint32_t prefix_size;
    Mp4Description* descriptions;  // the track's sample descriptions, in the table's order
    uint32_t description_count;
    uint32_t description;  // the movie's: that of its first sample, whose pictures the others are held to
    // A track whose first sync sample is a recovery point (no IDR picture
    // before it): that sample, where decodes up to the first IDR picture
    // start, concealing; its pictures are whole from `recovered` on (the
    // recovery point's count of frames). UINT32_MAX for none.
    uint32_t recovery_start;
    uint32_t recovered;
    Mp4PlanEntry* plan;
    uint32_t planned;  // frames in the plan
    uint32_t usable;   // frames reported to the facade: all planned ones
    uint32_t lead_in;  // samples before the edit's start: decoded, never shown
    uint8_t all_sync;     // no sync-sample table: every sample is a sync sample
    uint8_t has_offsets;  // the track has composition offsets ("ctts")
    // B slices past the open's look, looked for by reads and the check
    // alike: samples up to `b_looked` looked at, and the first found + 1
    // (0 for none).
    uint32_t b_looked;
    uint32_t b_first;
    const I420Matrix* colour;  // how the pictures convert to RGB
    // Pictures kept for reading backward.
    uint64_t picture_bound;  // bytes they may take
    uint64_t picture_bytes;  // bytes they take
    Mp4Picture* pictures;
    Mp4PictureStore picture_store;  // their memory
    uint32_t picture_slots;  // slots; their number is fixed by the first picture kept
    uint32_t picture_kept;   // slots in use: the first ones
    uint32_t* picture_of;    // per sample: its slot + 1; 0 = not kept
    uint32_t last_read;      // the sample of the frame read last + 1; 0 = none
    uint32_t keep_shown;     // a kept picture no run gives up: the scene shown when a long read began; UINT32_MAX for none
    // The decoders besides the reader's own, and the clock of their use.
    Mp4Decoding spares[kMp4SpareDecoders];
    uint32_t spare_count;  // of them in use: kMp4SpareDecoders unless a test says fewer
    uint64_t clock;
    // The size of the movie's pictures: the first one's, decoded at the
    // open. A picture of another size is no frame of this movie.
    uint32_t picture_width, picture_height;
    // The first sequence parameter set's fields, which in-band sets are
    // held to; `colr` what the sample entry says of colours.
    H264SequenceInfo sequence;
    uint8_t sequence_known;
    Mp4ColourBox colr;
    // The check after the open (mp4_check.cpp); null for none.
    struct Mp4Check* check;
};

// Reads boxes and sample tables (no decoder, no picture). Null when the
// file is refused; the file stays the caller's and is not kept.
Mp4Reader* mp4_reader_parse(FILE* file);
// Opens a movie: its tables, and its first picture decoded; what only the
// whole stream tells is learnt by a check on a thread of its own after the
// open (mp4_check.cpp). `progress` is not called: nothing at the open
// takes long.
Mp4Reader* codec_mp4_open(const char* path, codec_progress_fn progress, void* context);
// Test seam: waits up to `milliseconds` for the check after the open to end
// and takes what it learnt into the reader's tables; false when it has not
// ended by then.
bool mp4_check_wait_for_testing(Mp4Reader* reader, uint64_t milliseconds);
// Test seam: readers opened from now on keep at most `count` spare
// decoders (UINT32_MAX restores kMp4SpareDecoders); with none, one decoder
// goes back and forth, and every jump away from the frame it holds decodes.
void mp4_set_spare_decoders_for_testing(uint32_t count);
// Test seam: movies opened from now on start no check (false) or do (true,
// the default); without it every frame learns where its decode starts and
// whether it decodes when it is first read.
void mp4_set_check_for_testing(bool on);
// Test seam: checks started from now on wait before their first step while
// `hold` is set (a close still stops them at once); false lets them go.
void mp4_hold_check_for_testing(bool hold);
// Test seam: samples the checks have decoded since their movie's close
// began, counted over the process.
uint64_t mp4_check_samples_after_close_for_testing();
// Test seam: samples the checks have decoded, counted over the process.
uint64_t mp4_check_samples_for_testing();
// out receives width × height × 3 bytes (R, G, B, top row first); zeros and
// 0 when the frame cannot be decoded.
int32_t codec_mp4_read_frame(Mp4Reader* reader, uint64_t frame, void* out, uint64_t out_size);
void codec_mp4_close(Mp4Reader* reader);

struct Mp4WriterOptions {
    uint32_t quality;  // 0 explicit bit rate, 1 .. 100 per mille of the maximum, 101 and above the maximum
    uint32_t bitrate;  // bits per second
    uint32_t key_interval;  // frames; 0 leaves key frames to the encoder
};

struct Mp4WriterSample {
    uint32_t size;
    uint32_t sync;
};

struct Mp4Writer {
    uint32_t width, height;  // even
    uint32_t bit_count;      // 8 or 24
    uint32_t interval;       // µs
    uint8_t grey;
    uint8_t palette[256][3];  // grey ramp for 8-bit frames
    uint64_t rgb_size;        // w × h × 3
    uint64_t i420_size;       // w × h × 3 / 2
    uint64_t max_bitrate;     // M = (1,000,000 / interval) × i420 size × 8
    uint32_t quality, bitrate, key_interval;
    uint32_t base_bitrate, current_bitrate, peak_bitrate;
    ISVCEncoder* encoder;
    FILE* file;
    uint64_t position;     // current end of the media data
    uint64_t mdat_size;      // with its 8-byte header
    uint64_t mdat_header_at; // file offset of the "free" box and the mdat header (16 bytes)
    uint64_t media_start;    // file offset of the first media byte
    Mp4WriterSample* samples;
    uint64_t sample_count;
    uint64_t sample_capacity;
    uint64_t sync_count;
    uint8_t* sps;  // 2-byte big-endian length and the NAL unit
    uint32_t sps_size;
    uint8_t* pps;
    uint32_t pps_size;
    uint8_t* rgb;   // one frame as RGB
    uint8_t* i420;  // ... and as I420
    uint8_t force_idr;  // the next frame is asked to be an IDR frame
};

// The encoder's picture limits: at least one macroblock (16 pixels) each
// way and at most the frame of its highest level (36,864 macroblocks, e.g.
// 4096 × 2304).
constexpr uint64_t kMp4MinSide = 16;
constexpr uint64_t kMp4MaxMacroblocks = 36864;
// 1 for a frame size the writer and its encoder take: even, within the
// encoder's limits.
int32_t mp4_writer_size_supported(uint64_t width, uint64_t height);

// Null, with no file made, for a size mp4_writer_size_supported refuses.
Mp4Writer* codec_mp4_create(const char* path, uint64_t width, uint64_t height, uint32_t bit_count,
                            uint64_t interval, const Mp4WriterOptions* options);
// Encodes `count` frames of w × h × bit count / 8 bytes each; 1/0. A failed
// frame leaves the file as it was before it.
int32_t codec_mp4_write(Mp4Writer* writer, uint64_t count, const void* pixels);
// The 16 bytes before the media data for an "mdat" of `mdat_size` bytes
// counted from its 8-byte header: an 8-byte "free" box and the 32-bit
// header, or, past 4 GiB, the 64-bit header over both.
void mp4_mdat_header(uint64_t mdat_size, uint8_t header[16]);
// Writes the movie box and closes; 0 when the file could not be completed.
int32_t codec_mp4_close_writer(Mp4Writer* writer);

// Test seam: writing sample number `sample` (counting from 0) fails once at
// least `bytes` of it have reached the file; UINT64_MAX switches it off.
void codec_mp4_fail_sample_for_testing(uint64_t sample, uint64_t bytes);
