// The TIFF reader's parts, in the order they read a file:
//
//   codec_tiff_directory.cpp  the file and its directories: every byte read
//                             with pread, every run of tag values or text
//                             scanned through one bounded cursor, every
//                             tag's default;
//   codec_tiff_layout.cpp     the layout each page holds, decided page by
//                             page, or the reason it cannot be read;
//   codec_tiff_samples.cpp    a page's raw rows to the frame's values;
//   codec_tiff_strips.cpp     a page's strips decoded into the frame;
//   codec_tiff_stack.cpp      stacks stored as one directory;
//   codec_tiff.cpp            the facade's entry points and the record of
//                             what became of each page;
//   codec_tiff_write.cpp      the writer.
//
// The file is never mapped: a file cut short while it is open (a camera
// still writing, a copy replaced) fails the reads of the bytes it lost.
#pragma once

#include <cstdint>

#include "media/codec.h"
#include "media/codec_reason.h"

// ---------------------------------------------------------------------------
// The file.

struct TiffSource {
    int fd = -1;
    uint64_t size = 0;  // when it was opened
    bool big_endian = false;

    // Bytes [offset, offset + n) of the file; false when the file does not
    // hold them (any more) or cannot be read.
    bool Read(uint64_t offset, uint64_t n, void* out) const;
    uint16_t Get16(const uint8_t* p) const;
    uint32_t Get32(const uint8_t* p) const;
};

// Files from this size on are read only as stacks, whose frames' offsets
// are computed: the offsets the format stores have 32 bits.
constexpr uint64_t kTiffFourGiB = uint64_t{1} << 32;

// One directory entry: its type, count and where its values lie in the
// file (in the entry itself when they fit in four bytes).
struct TiffEntry {
    uint16_t type;
    uint32_t count;
    uint64_t values;
};

// Bytes of one value of a field type; 0 for types of no known size.
uint32_t TiffTypeBytes(uint16_t type);

// The tags of one directory that the reader uses.
struct TiffDirectory {
    enum Slot {
        kWidth,
        kHeight,
        kBits,
        kCompression,
        kPhotometric,
        kFillOrder,
        kDescription,
        kStripOffsets,
        kSamples,
        kRowsPerStrip,
        kStripBytes,
        kPlanar,
        kPredictor,
        kColourMap,
        kTileWidth,
        kTileLength,
        kTileOffsets,
        kSampleFormat,
        kSlots
    };
    uint32_t offset;
    TiffEntry entry[kSlots];
    bool present[kSlots];
    bool bad[kSlots];       // values outside the file or of a type of no known size
    bool past_end[kSlots];  // ... and of those, values that run past the end of the file
    // A directory the file ends inside: only the entries before the cut
    // were read, and a tag above the last one read may have been cut off.
    bool cut;
    uint16_t last_tag;  // the highest tag read
};

// The tag of a slot, as a detail names it: "ImageWidth (256)".
const char* TiffTagName(int slot);
// The tag number of a slot.
uint16_t TiffSlotTag(int slot);

// A damaged file whose chain of directories runs past its end.
extern const CodecReason kTiffChainPastEnd;

// Records why the tag in `slot` cannot be used (its values run past the
// end of the file, or are of a type or value the reader cannot take).
// Always false, so a check can end in `return TiffRefuseTag(...)`.
bool TiffRefuseTag(const TiffSource& source, const TiffDirectory& d, int slot);

// Reads the directory at `offset`, which the walk found whole in the file;
// false when the file no longer gives it. With `partial`, a directory the
// file ends inside gives the entries that lie whole before its end.
bool TiffReadDirectory(const TiffSource& source, uint32_t offset, TiffDirectory* directory, bool partial = false);

// Records that the chain runs past the end of the file at directory
// `number` (from 1), which stands at `offset`.
void TiffRefuseChainPastEnd(const TiffSource& source, uint32_t number, uint32_t offset);

// Offsets of the directories of the chain, in chain order, into a new
// (malloc) array; null for none. A chain that runs past the end of the
// file sets `cut` and records why (codec_refuse): the directories before
// the break are given; one that loops back just ends.
uint32_t* TiffWalkDirectories(const TiffSource& source, uint32_t* count, bool* cut);

// Reads a run of the file's bytes front to back: the values of one tag or
// the text of one. Nothing is read before the run's start or past its end
// (nor past the file's): a read that cannot be made says so, and the bytes
// are fetched a piece at a time, so a long run costs no more memory than a
// piece. Every scan of tag values or text goes through one of these.
class TiffCursor {
public:
    TiffCursor(const TiffSource& source, uint64_t offset, uint64_t length);
    // The values of an entry.
    TiffCursor(const TiffSource& source, const TiffEntry& entry);

    uint64_t length() const { return length_; }
    uint64_t position() const { return position_; }
    bool AtEnd() const { return position_ >= length_; }
    // False, and nothing moves, past the end.
    bool Seek(uint64_t position);

    // The byte at the position, or -1 at the end or where the file cannot
    // give it.
    int Peek();
    // One BYTE, SHORT or LONG value of `type` in the file's order.
    bool Integer(uint16_t type, uint32_t* value);

    // Text. The run ends at its first NUL from here on.
    void EndAtNul();
    // Steps past `text` when it comes next.
    bool Take(const char* text);
    // Steps past the next place where `text` stands; false when nowhere.
    bool Find(const char* text);
    void SkipBlanks();
    // A decimal number of at most `most`; false (the position past its
    // digits) for none or one above it.
    bool Number(uint64_t most, uint64_t* n);

private:
    int At(uint64_t position);

    const TiffSource* source_;
    uint64_t start_;
    uint64_t length_;
    uint64_t position_ = 0;
    uint8_t piece_[1024];
    uint64_t piece_at_ = 0;  // run position of piece_[0]
    uint64_t piece_bytes_ = 0;
};

// Value i of an integer entry (BYTE, SHORT or LONG); false past its count
// or where the file cannot give it.
bool TiffEntryValue(const TiffSource& source, const TiffEntry& entry, uint32_t i, uint32_t* value);
bool TiffIsIntegerEntry(const TiffEntry& entry);

// The first value of an optional integer tag, `fallback` when it is
// absent; false when it is present but unusable.
bool TiffIntegerTag(const TiffSource& source, const TiffDirectory& d, int slot, uint32_t fallback, uint32_t* value);

// ---------------------------------------------------------------------------
// Pages.

// Sample layouts of a page.
enum TiffKind : uint8_t {
    kTiffGrey1,
    kTiffGrey2,
    kTiffGrey4,
    kTiffGrey8,
    kTiffGrey10,  // 10-bit samples in 12-bit pairs
    kTiffGrey12,  // two samples in three bytes, most significant bits first
    kTiffGrey14,  // one sample in two bytes
    kTiffGrey16,
    kTiffGrey32,
    kTiffGreyFloat,
    kTiffMask,  // transparency mask, 1 bit
    kTiffRgb8,
    kTiffRgb16,
    kTiffRgb32,
    kTiffRgbFloat,
    kTiffPalette,
    kTiffCmyk8,
};

inline bool TiffIsGreyKind(uint8_t kind) { return kind <= kTiffMask; }

// One readable directory.
struct TiffPage {
    uint32_t index;  // position among the directories
    uint16_t compression;
    uint16_t predictor;  // 1 or 2 (compressed pages only)
    uint8_t kind;
    bool invert;        // white is zero
    bool reverse_bits;  // FillOrder 2: the strips' bytes hold their bits least significant first
    uint16_t bits;
    uint16_t samples;  // per pixel
    uint32_t width;
    uint32_t height;
    uint32_t rows_per_strip;
    uint32_t strip_count;  // strips that hold rows
    TiffEntry strip_offsets;
    TiffEntry strip_bytes;
    TiffEntry colour_map;  // palette pages: 3 x 2^bits entries
    uint32_t pixel_bytes;  // byte-aligned layouts: bytes from one pixel to the next
    uint32_t sign;  // signed samples: their top bit, flipped as each sample is read; else 0
    uint64_t row_bytes;
    uint64_t shift;  // added to every strip offset: frames of a stack lie one after another
};

// What the open knows of one directory, kept for the page notes.
struct TiffNote {
    uint32_t fate;  // kCodecPageFrame, kCodecPageConverted or kCodecPageLeftOut
    uint64_t frame;
    uint64_t bytes_per_pixel;
    const CodecReason* reason;
    char detail[sizeof(codec_page_note::detail)];
    char detail_japanese[sizeof(codec_page_note::detail_japanese)];
};

struct CodecTiffReader {
    TiffSource source;
    TiffPage* pages;  // the frames' pages, in file order
    uint32_t page_count;
    TiffNote* notes;  // one per directory, and one for a chain that breaks
    uint32_t directory_count;
    uint32_t note_count;  // directory_count, plus one when the chain breaks after them
    uint64_t frame_count;   // the pages, or the frames of a stack
    uint64_t stack_stride;  // a stack's frames: bytes from one frame to the next; 0 for the pages
    uint64_t probe_budget;  // compressed bytes still to be decoded at open to tell 10- and 14-bit layouts apart
    bool damaged;  // a page's strips cannot give its pixels, or the directory chain runs past the file's end
};

// Decides the layout of the directory at `offset` (position `index` in the
// chain): true with the page filled, else false with the reason recorded
// (codec_refuse). A page whose strips cannot give its pixels (past the
// end of the file, or fewer bytes than its rows) also sets r.damaged: the
// whole file is damaged.
bool TiffDecidePage(CodecTiffReader& r, uint32_t offset, uint32_t index, TiffPage* page);

// True, with the reason recorded, when the entries of a directory the file
// ends inside (the first one) name a layout the reader does not take: such
// a file is not supported however it is cut after them. False, with nothing
// recorded, when they do not tell.
bool TiffCutDirectoryNotSupported(CodecTiffReader& r, uint32_t offset);

// Bytes per pixel of the frame a page makes of itself.
uint64_t TiffFrameBytesPerPixel(const TiffPage& p);

// Rows of strip s of a page (the last one holds what is left).
uint32_t TiffStripRows(const TiffPage& p, uint64_t s);

// The most bytes compressed data of `bytes` can decode to.
uint64_t TiffDecodedBound(uint16_t compression, uint64_t bytes);

// The bytes the first strip of a compressed page decodes to, counted up to
// `most` without storing them; false when the file cannot give the strip.
bool TiffCountFirstStrip(const TiffSource& source, const TiffPage& p, uint64_t most, uint64_t* count);

// ---------------------------------------------------------------------------
// Samples: `n` pixels from pixel `x0` of a raw row of page `pg` to frame
// pixels of `bpp` bytes. `map` holds a palette page's colour map (3 x
// 2^bits native 16-bit entries, reds, greens, blues), else null.
void TiffConvertRow(const TiffPage& pg, bool big, const uint16_t* map, const uint8_t* row, uint64_t bpp,
                    uint8_t* dest);
// Pages whose raw rows already are the frame's rows but for byte order,
// inversion or float samples, which TiffFixRowInPlace puts right.
bool TiffSameLayout(const TiffPage& pg, uint64_t bpp);
void TiffFixRowInPlace(const TiffPage& pg, bool big, uint8_t* row);

// ---------------------------------------------------------------------------
// Strips.

// Decodes page `pg` into `frame` (`bpp` bytes a pixel). False when a strip
// cannot be read whole, with the reason recorded (codec_refuse) on the
// calling thread.
bool TiffReadPage(const CodecTiffReader& r, const TiffPage& pg, uint64_t bpp, uint8_t* frame);

// ---------------------------------------------------------------------------
// Writing (codec_tiff_write.cpp): closes the file being written, if any; 0
// when it could not be completed.
int32_t codec_tiff_close_writer(codec_file* file);

// ---------------------------------------------------------------------------
// Stacks.

// The frames of a stack stored as one directory (ImageJ's and tifffile's),
// or 0 where the file does not prove one.
uint64_t TiffStackFrames(const CodecTiffReader& r, const uint32_t* directories, uint32_t directory_count);
