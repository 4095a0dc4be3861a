// A TIFF page's strips decoded into the frame. Strips go to the worker
// pool; each is read from the file a piece at a time and decoded straight
// into the frame where the page's rows are the frame's rows, else a row at
// a time through one row of scratch, so decoding needs no page-sized
// buffer beside the frame. A strip the file no longer holds (it shrank
// since it was opened), or whose codes end before its rows, fails the
// read: its rows are never made up.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/kernels/simd_vec.h"
#include "image/pool.h"
#include "media/codec_tiff.h"

KV_CODEC_REASON(kTiffStripCodes, kCodecOpenDamaged, "tiff.strip_codes",
                L"TIFFのストリップの圧縮データが行の途中で終わっています",
                L"A TIFF strip's compressed data ends before its rows");
KV_CODEC_REASON(kTiffReadFailed, kCodecOpenDamaged, "tiff.read_failed",
                L"開いた後でファイルが短くなったか、読めなくなりました",
                L"The file was cut short or could not be read after it was opened");

namespace {

// Each byte value with its bits in the opposite order.
constexpr std::array<uint8_t, 256> kReversedBits = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) v |= 0x80u >> b;
        table[i] = static_cast<uint8_t>(v);
    }
    return table;
}();

// Bytes stored least significant bit first (FillOrder 2) as the decoders
// and converters take them. The order is that of the stored bytes: of the
// compressed data, or of the samples when uncompressed.
void ReverseBits(uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) p[i] = kReversedBits[p[i]];
}

// Bytes read from the file at a time for compressed strips.
constexpr uint64_t kPieceBytes = 64 * 1024;
// Rows of an uncompressed page read at a time for conversion, in bytes.
constexpr uint64_t kPlainBlockBytes = 256 * 1024;

// One strip's compressed bytes, handed out a piece at a time.
class StripInput {
public:
    StripInput(const TiffSource& source, uint64_t offset, uint64_t bytes, bool reverse, uint8_t* buffer)
        : source_(source), offset_(offset), left_(bytes), reverse_(reverse), buffer_(buffer) {}

    // The next piece; 0 at the end of the strip or where the file cannot
    // give it (failed()).
    uint64_t Next(const uint8_t** piece) {
        if (left_ == 0) return 0;
        const uint64_t n = left_ < kPieceBytes ? left_ : kPieceBytes;
        if (!source_.Read(offset_, n, buffer_)) {
            failed_ = true;
            left_ = 0;
            return 0;
        }
        if (reverse_) ReverseBits(buffer_, n);
        offset_ += n;
        left_ -= n;
        *piece = buffer_;
        return n;
    }
    uint64_t left() const { return left_; }
    bool failed() const { return failed_; }

private:
    const TiffSource& source_;
    uint64_t offset_;
    uint64_t left_;
    bool reverse_;
    uint8_t* buffer_;
    bool failed_ = false;
};

// LZW as TIFF uses it: codes most significant bit first from 9 bits wide,
// 256 clears the table, 257 ends the strip; the width grows when the next
// free code reaches 2^width - 1. Old writers stored codes least
// significant bit first and grew the width one code later, at 2^width;
// libtiff reads their strips, which begin with a clear code that puts a 0
// byte first and sets the low bit of the second, and so does this.
// Decoding stops at the end code, the end of
// the input or a code above the next free one. Every string is the string
// of an earlier code plus one byte, so each code's string is a span of the
// bytes decoded since the last clear, and a copy. Decoding a whole strip
// into one block (the frame's rows) those bytes are the block's own; read a
// row at a time they are kept in an arena, the strings one after another
// and the 256 single bytes before them. The arena holds at most the strings
// of one table's growth, a few MiB at worst.
class LzwDecoder {
public:
    LzwDecoder() = default;
    ~LzwDecoder() { free(arena_); }
    LzwDecoder(const LzwDecoder&) = delete;
    LzwDecoder& operator=(const LzwDecoder&) = delete;

    void Start(StripInput* in) {
        in_ = in;
        piece_left_ = in->Next(&piece_);
        old_style_ = piece_left_ >= 2 && piece_[0] == 0 && (piece_[1] & 1) != 0;
        bitbuf_ = 0;
        have_ = 0;
        width_ = 9;
        next_ = 258;
        after_clear_ = true;
        ended_ = false;
        used_ = 256;
        pending_left_ = 0;
        prev_length_ = 0;
    }

    // The strip's next n bytes into out; the bytes written, fewer than n
    // when the codes end or memory ran out (no_memory()).
    uint64_t Read(uint8_t* out, uint64_t n) { return old_style_ ? Run<kArena, true>(out, n) : Run<kArena, false>(out, n); }
    // The strip's first n bytes into out, in one call after Start.
    uint64_t ReadWhole(uint8_t* out, uint64_t n) {
        return old_style_ ? Run<kWhole, true>(out, n) : Run<kWhole, false>(out, n);
    }
    // Counts the strip's bytes up to `most` without storing them.
    uint64_t Count(uint64_t most) {
        return old_style_ ? Run<kCount, true>(nullptr, most) : Run<kCount, false>(nullptr, most);
    }
    bool no_memory() const { return no_memory_; }

private:
    enum Mode { kCount, kArena, kWhole };
    static constexpr uint64_t kSlack = 16;  // room for a 16-byte copy past a string's end

    // Room in the arena for `bytes` more and the slack.
    bool Reserve(uint64_t bytes) {
        const uint64_t need = used_ + bytes + kSlack;
        if (need <= capacity_) return true;
        uint64_t grown = capacity_ ? capacity_ : 64 * 1024;
        while (grown < need) grown *= 2;
        uint8_t* arena = static_cast<uint8_t*>(realloc(arena_, grown));
        if (!arena) return false;
        if (!arena_)
            for (unsigned c = 0; c < 256; ++c) arena[c] = static_cast<uint8_t>(c);
        arena_ = arena;
        capacity_ = grown;
        return true;
    }

    // Copies n bytes that lie `gap` bytes before `to` (n may exceed the gap:
    // the copy then repeats what it wrote); 16 at once for short strings
    // where `room` allows.
    static void Copy(uint8_t* to, const uint8_t* from, uint64_t n, uint64_t room, uint64_t gap) {
        if (gap >= n) {
            if (n <= 16 && room >= 16 && gap >= 16) {
                memcpy(to, from, 16);
            } else {
                memcpy(to, from, n);
            }
        } else {
            for (uint64_t i = 0; i < n; ++i) to[i] = from[i];
        }
    }

    // The decoder's state is worked on in locals, which the compiler keeps
    // in registers: stores through the output could otherwise alias it.
    template <Mode kMode, bool kOldStyle>
    __attribute__((noinline)) uint64_t Run(uint8_t* __restrict out, uint64_t n) {
        uint64_t done = 0;
        if constexpr (kMode == kArena) {
            if (pending_left_ > 0) {
                const uint64_t k = pending_left_ < n ? pending_left_ : n;
                memcpy(out, arena_ + pending_at_, k);
                pending_at_ += k;
                pending_left_ -= k;
                done = k;
            }
            if (!arena_ && !Reserve(0)) {
                no_memory_ = true;
                return done;
            }
        }
        const uint8_t* piece = piece_;
        uint64_t piece_left = piece_left_, bitbuf = bitbuf_, prev_where = prev_where_, prev_length = prev_length_;
        unsigned have = have_, width = width_, next = next_;
        bool after_clear = after_clear_, ended = ended_;
        // A whole strip's table lives on the stack, where it costs no
        // register to reach.
        uint64_t whole_where[kMode == kWhole ? 4096 : 1];
        uint32_t whole_length[kMode == kWhole ? 4096 : 1];
        uint64_t* const where = kMode == kWhole ? whole_where : where_;
        uint32_t* const length = kMode == kWhole ? whole_length : length_;
        // Codes are decoded piece by piece of the input: the loop over a
        // piece calls nothing, so its state stays in registers.
        bool starved = false;
        while (!ended) {
            while (done < n) {
                if (have < width) {
                    while (have <= 56 && piece_left > 0) {
                        bitbuf |= uint64_t{*piece++} << (kOldStyle ? have : 56 - have);
                        have += 8;
                        --piece_left;
                    }
                    if (have < width) {
                        starved = true;
                        break;
                    }
                }
                unsigned code;
                if constexpr (kOldStyle) {
                    code = static_cast<unsigned>(bitbuf & ((1u << width) - 1u));
                    bitbuf >>= width;
                } else {
                    code = static_cast<unsigned>(bitbuf >> (64 - width));
                    bitbuf <<= width;
                }
                have -= width;
                if (code == 256) {
                    width = 9;
                    next = 258;
                    after_clear = true;
                    used_ = 256;
                    continue;
                }
                if (code == 257 || (code > 255 && (after_clear || code > next))) {
                    ended = true;
                    break;
                }
                const uint64_t len = code < 256 ? 1 : code == next ? prev_length + 1 : length[code];
                uint64_t at = 0;  // where the string now stands: in the block, or in the arena
                if constexpr (kMode == kWhole) {
                    const uint64_t room = n - done;
                    const uint64_t k = len < room ? len : room;
                    if (code < 256) {
                        out[done] = static_cast<uint8_t>(code);
                    } else {
                        const uint64_t from = code == next ? prev_where : where[code];
                        Copy(out + done, out + from, k, room, done - from);
                    }
                    at = done;
                    done += k;
                } else if constexpr (kMode == kArena) {
                    const uint64_t from = code < 256 ? code : where[code];
                    if (next < 4096) {
                        // While the table grows each string follows the one
                        // before it, so that the next entry (that string and
                        // this one's first byte) is a span too.
                        if (!Reserve(len)) {
                            no_memory_ = true;
                            ended = true;
                            break;
                        }
                        const uint64_t source = code == next ? prev_where : from;
                        Copy(arena_ + used_, arena_ + source, len, kSlack + len, used_ - source);
                        at = used_;
                        used_ += len;
                    } else {
                        at = from;
                    }
                    const uint64_t room = n - done;
                    if (len <= room) {
                        Copy(out + done, arena_ + at, len, room, UINT64_MAX);
                        done += len;
                    } else {
                        memcpy(out + done, arena_ + at, room);
                        pending_at_ = at + room;
                        pending_left_ = len - room;
                        done = n;
                    }
                } else {
                    done += len < n - done ? len : n - done;
                }
                if (!after_clear && next < 4096) {
                    where[next] = prev_where;
                    length[next] = static_cast<uint32_t>(prev_length + 1);
                    ++next;
                    if (next == (1u << width) - (kOldStyle ? 0u : 1u) && width < 12) ++width;
                }
                after_clear = false;
                prev_where = at;
                prev_length = len;
            }
            if (!starved || done >= n) break;
            starved = false;
            piece_left = in_->Next(&piece);
            if (piece_left == 0) break;
        }
        piece_ = piece;
        piece_left_ = piece_left;
        bitbuf_ = bitbuf;
        have_ = have;
        width_ = width;
        next_ = next;
        after_clear_ = after_clear;
        ended_ = ended;
        prev_where_ = prev_where;
        prev_length_ = prev_length;
        return done;
    }

    StripInput* in_ = nullptr;
    const uint8_t* piece_ = nullptr;
    uint64_t piece_left_ = 0;
    uint64_t bitbuf_ = 0;  // pending bits: at the top, or at the bottom for old-style codes
    unsigned have_ = 0;    // pending bit count
    unsigned width_ = 9;
    unsigned next_ = 258;
    bool after_clear_ = true;
    bool ended_ = false;
    bool no_memory_ = false;
    bool old_style_ = false;  // the strip's codes are least significant bit first
    uint64_t where_[4096];  // each code's string: in the block, or in the arena
    uint32_t length_[4096];
    uint64_t prev_where_ = 0;
    uint64_t prev_length_ = 0;
    uint8_t* arena_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t used_ = 256;
    // The rest of a string the last call had no room for.
    uint64_t pending_at_ = 0;
    uint64_t pending_left_ = 0;
};

// PackBits: a header byte n from 0 to 127 copies the next n + 1 bytes, -1
// to -127 repeats the next byte 1 - n times, -128 is skipped. A run starts
// only while two bytes of input are left; a copy cut by the end of the
// input gives what is there.
class PackBitsDecoder {
public:
    void Start(StripInput* in) {
        in_ = in;
        piece_left_ = 0;
        literal_left_ = 0;
        repeat_left_ = 0;
    }

    // The strip's next n bytes into out (null: counted only); the bytes
    // given, fewer than n when the data ends.
    uint64_t Read(uint8_t* out, uint64_t n) {
        uint64_t done = 0;
        while (done < n) {
            if (literal_left_ > 0) {
                if (piece_left_ == 0 && (piece_left_ = in_->Next(&piece_)) == 0) break;
                uint64_t k = literal_left_ < n - done ? literal_left_ : n - done;
                if (k > piece_left_) k = piece_left_;
                if (out) memcpy(out + done, piece_, k);
                piece_ += k;
                piece_left_ -= k;
                literal_left_ -= static_cast<uint32_t>(k);
                done += k;
                continue;
            }
            if (repeat_left_ > 0) {
                const uint64_t k = repeat_left_ < n - done ? repeat_left_ : n - done;
                if (out) memset(out + done, repeat_byte_, k);
                repeat_left_ -= static_cast<uint32_t>(k);
                done += k;
                continue;
            }
            if (piece_left_ + in_->left() < 2) break;
            const int header = static_cast<int8_t>(NextByte());
            if (header >= 0) {
                literal_left_ = static_cast<uint32_t>(header) + 1;
            } else if (header != -128) {
                repeat_byte_ = NextByte();
                repeat_left_ = static_cast<uint32_t>(1 - header);
            }
        }
        return done;
    }

private:
    // A byte the caller knows is there.
    uint8_t NextByte() {
        if (piece_left_ == 0) piece_left_ = in_->Next(&piece_);
        if (piece_left_ == 0) return 0;
        --piece_left_;
        return *piece_++;
    }

    StripInput* in_ = nullptr;
    const uint8_t* piece_ = nullptr;
    uint64_t piece_left_ = 0;
    uint32_t literal_left_ = 0;
    uint32_t repeat_left_ = 0;
    uint8_t repeat_byte_ = 0;
};

// One decoder of either kind for a page's strips.
class StripDecoder {
public:
    explicit StripDecoder(uint16_t compression) : lzw_(compression == 5) {}
    void Start(StripInput* in) {
        in_ = in;
        if (lzw_) {
            lzw.Start(in);
        } else {
            packbits.Start(in);
        }
    }
    uint64_t Read(uint8_t* out, uint64_t n) { return lzw_ ? lzw.Read(out, n) : packbits.Read(out, n); }
    uint64_t ReadWhole(uint8_t* out, uint64_t n) { return lzw_ ? lzw.ReadWhole(out, n) : packbits.Read(out, n); }
    uint64_t Count(uint64_t most) { return lzw_ ? lzw.Count(most) : packbits.Read(nullptr, most); }
    bool no_memory() const { return lzw_ && lzw.no_memory(); }
    bool file_failed() const { return in_->failed(); }

private:
    bool lzw_;
    StripInput* in_ = nullptr;
    LzwDecoder lzw;
    PackBitsDecoder packbits;
};

// ---------------------------------------------------------------------------
// The horizontal predictor.

// Undoes horizontal differencing over one decoded row in the file's order.
void UndoPredictor(const TiffPage& pg, bool big, uint8_t* row) {
    const uint64_t stride = pg.pixel_bytes / (pg.bits / 8);  // samples per pixel
    const uint64_t samples = uint64_t{pg.width} * stride;
    if (pg.bits == 8) {
        for (uint64_t i = stride; i < samples; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
        return;
    }
    for (uint64_t i = stride; i < samples; ++i) {
        uint16_t a, b;
        memcpy(&a, row + 2 * i, 2);
        memcpy(&b, row + 2 * (i - stride), 2);
        if (big) {
            a = __builtin_bswap16(a);
            b = __builtin_bswap16(b);
        }
        uint16_t v = static_cast<uint16_t>(a + b);
        if (big) v = __builtin_bswap16(v);
        memcpy(row + 2 * i, &v, 2);
    }
}

// Running sums of a row of 16-bit samples, whole vectors of it: each
// vector's own sums plus the last sum of the vector before. *done: the
// samples summed.
struct RunningSums16Row {
    template <class V>
    static bool Run(uint8_t* row, uint64_t samples, uint64_t* done) {
        using I = typename V::I;
        constexpr uint64_t kStep = V::kBytes / 2;
        I carry = V::Zero();
        uint64_t i = 0;
        for (; i + kStep <= samples; i += kStep) {
            const I v = V::Add16(V::RunningSums16(V::Load(row + 2 * i)), carry);
            V::Store(row + 2 * i, v);
            carry = V::BroadcastLast16(v);
        }
        *done = i;
        return true;
    }
};

// Undoes the predictor over native 16-bit rows (already in machine order).
void UndoPredictorNative16(const TiffPage& pg, uint8_t* row) {
    const uint64_t stride = pg.samples;
    const uint64_t samples = uint64_t{pg.width} * stride;
    uint16_t prev[4] = {};
    if (stride == 1) {
        // Running sums a vector at a time (RunningSums16), then one by one
        // from the last sum stored.
        uint64_t i = 0;
        ImgSimdRun<RunningSums16Row>(ImgSimdLevel(), row, samples, &i);
        uint16_t sum = 0;
        if (i > 0) memcpy(&sum, row + 2 * (i - 1), 2);
        for (; i < samples; ++i) {
            uint16_t v;
            memcpy(&v, row + 2 * i, 2);
            sum = static_cast<uint16_t>(sum + v);
            memcpy(row + 2 * i, &sum, 2);
        }
        return;
    }
    if (stride <= 4) {
        // Running sums kept in registers; loads and stores through memcpy.
        memcpy(prev, row, 2 * stride);
        for (uint64_t i = stride; i < samples; i += stride) {
            for (uint64_t c = 0; c < stride; ++c) {
                uint16_t v;
                memcpy(&v, row + 2 * (i + c), 2);
                prev[c] = static_cast<uint16_t>(prev[c] + v);
                memcpy(row + 2 * (i + c), &prev[c], 2);
            }
        }
        return;
    }
    UndoPredictor(pg, false, row);
}

void UndoPredictorRow(const TiffPage& pg, bool big, uint8_t* row) {
    if (pg.predictor != 2) return;
    if (pg.bits == 16 && !big) {
        UndoPredictorNative16(pg, row);
    } else {
        UndoPredictor(pg, big, row);
    }
}

// ---------------------------------------------------------------------------
// Reading one page.

// Why a page's read failed; the first failure found stands.
enum Failure : int {
    kFine = 0,
    kCodesEnded,  // a strip's codes end before its rows
    kFileShort,   // the file no longer gives a strip's bytes
    kNoMemory,
};

struct PageJob {
    const CodecTiffReader* reader;
    const TiffPage* page;
    uint64_t bpp;
    uint8_t* frame;
    uint64_t frame_row;  // width x bpp
    bool same_layout;
    const uint64_t* offsets;  // each strip's, in the file, the page's shift added
    const uint64_t* bytes;
    const uint16_t* map;  // palette pages' colour map
    std::atomic<int> failure{kFine};
    std::atomic<uint64_t> failed_strip{0};

    void Fail(Failure why, uint64_t strip) {
        int fine = kFine;
        if (failure.compare_exchange_strong(fine, why)) failed_strip = strip;
    }
};

// Uncompressed rows first .. first + count - 1: read into the frame when
// the layouts agree, else a block of rows at a time and converted.
void ReadPlainRows(void* ctx, uint64_t first, uint64_t count) {
    PageJob& job = *static_cast<PageJob*>(ctx);
    const TiffSource& source = job.reader->source;
    const TiffPage& pg = *job.page;
    uint8_t* block = nullptr;
    uint64_t block_rows = 0;
    if (!job.same_layout) {
        block_rows = kPlainBlockBytes / pg.row_bytes;
        if (block_rows == 0) block_rows = 1;
        if (block_rows > count) block_rows = count;
        block = static_cast<uint8_t*>(malloc(block_rows * pg.row_bytes));
        if (!block) {
            job.Fail(kNoMemory, first / pg.rows_per_strip);
            memset(job.frame + first * job.frame_row, 0, count * job.frame_row);
            return;
        }
    }
    const uint64_t end = first + count;
    for (uint64_t y = first; y < end;) {
        const uint64_t s = y / pg.rows_per_strip;
        const uint64_t in_strip = y % pg.rows_per_strip;
        uint64_t n = TiffStripRows(pg, s) - in_strip;  // rows of this strip in the range
        if (n > end - y) n = end - y;
        if (block && n > block_rows) n = block_rows;
        const uint64_t offset = job.offsets[s] + in_strip * pg.row_bytes;
        uint8_t* dest = job.frame + y * job.frame_row;
        uint8_t* raw = block ? block : dest;
        if (!source.Read(offset, n * pg.row_bytes, raw)) {
            job.Fail(kFileShort, s);
            memset(dest, 0, (end - y) * job.frame_row);
            break;
        }
        if (pg.reverse_bits) ReverseBits(raw, n * pg.row_bytes);
        for (uint64_t i = 0; i < n; ++i) {
            if (block) {
                TiffConvertRow(pg, source.big_endian, job.map, block + i * pg.row_bytes, job.bpp,
                               dest + i * job.frame_row);
            } else {
                TiffFixRowInPlace(pg, source.big_endian, dest + i * job.frame_row);
            }
        }
        y += n;
    }
    free(block);
}

// Compressed strips first .. first + count - 1: decoded into the frame when
// the layouts agree, else a row at a time and converted.
void ReadCodedStrips(void* ctx, uint64_t first, uint64_t count) {
    PageJob& job = *static_cast<PageJob*>(ctx);
    const TiffSource& source = job.reader->source;
    const TiffPage& pg = *job.page;
    const bool big = source.big_endian;
    uint8_t* piece = static_cast<uint8_t*>(malloc(kPieceBytes));
    uint8_t* row = job.same_layout ? nullptr : static_cast<uint8_t*>(malloc(pg.row_bytes));
    StripDecoder* decoder = new (std::nothrow) StripDecoder(pg.compression);
    for (uint64_t s = first; s < first + count; ++s) {
        const uint64_t rows = TiffStripRows(pg, s);
        uint8_t* dest = job.frame + s * pg.rows_per_strip * job.frame_row;
        if (!piece || (!job.same_layout && !row) || !decoder) {
            job.Fail(kNoMemory, s);
            memset(dest, 0, rows * job.frame_row);
            continue;
        }
        StripInput input(source, job.offsets[s], job.bytes[s], pg.reverse_bits, piece);
        decoder->Start(&input);
        uint64_t rows_done = 0;
        if (job.same_layout) {
            rows_done = decoder->ReadWhole(dest, rows * pg.row_bytes) / pg.row_bytes;
            for (uint64_t i = 0; i < rows_done; ++i) {
                UndoPredictorRow(pg, big, dest + i * pg.row_bytes);
                TiffFixRowInPlace(pg, big, dest + i * pg.row_bytes);
            }
        } else {
            for (; rows_done < rows && decoder->Read(row, pg.row_bytes) == pg.row_bytes; ++rows_done) {
                UndoPredictorRow(pg, big, row);
                TiffConvertRow(pg, big, job.map, row, job.bpp, dest + rows_done * job.frame_row);
            }
        }
        if (rows_done < rows) {
            job.Fail(decoder->file_failed() ? kFileShort : decoder->no_memory() ? kNoMemory : kCodesEnded, s);
            memset(dest + rows_done * job.frame_row, 0, (rows - rows_done) * job.frame_row);
        }
    }
    delete decoder;
    free(row);
    free(piece);
}

// Both strip tables of a page with its shift added, into new arrays.
bool LoadStrips(const TiffSource& source, const TiffPage& pg, uint64_t** offsets, uint64_t** bytes) {
    *offsets = static_cast<uint64_t*>(malloc(pg.strip_count * sizeof(uint64_t)));
    *bytes = static_cast<uint64_t*>(malloc(pg.strip_count * sizeof(uint64_t)));
    if (!*offsets || !*bytes) return false;
    TiffCursor at(source, pg.strip_offsets), count(source, pg.strip_bytes);
    for (uint32_t s = 0; s < pg.strip_count; ++s) {
        uint32_t o, n;
        if (!at.Integer(pg.strip_offsets.type, &o) || !count.Integer(pg.strip_bytes.type, &n)) return false;
        (*offsets)[s] = o + pg.shift;
        (*bytes)[s] = n;
    }
    return true;
}

}  // namespace

bool TiffCountFirstStrip(const TiffSource& source, const TiffPage& p, uint64_t most, uint64_t* count) {
    uint32_t offset, bytes;
    if (!TiffEntryValue(source, p.strip_offsets, 0, &offset) || !TiffEntryValue(source, p.strip_bytes, 0, &bytes))
        return false;
    uint8_t* piece = static_cast<uint8_t*>(malloc(kPieceBytes));
    StripDecoder* decoder = new (std::nothrow) StripDecoder(p.compression);
    bool ok = piece && decoder;
    if (ok) {
        StripInput input(source, offset, bytes, p.reverse_bits, piece);
        decoder->Start(&input);
        *count = decoder->Count(most);
        ok = !input.failed();
    }
    delete decoder;
    free(piece);
    return ok;
}

bool TiffReadPage(const CodecTiffReader& r, const TiffPage& pg, uint64_t bpp, uint8_t* frame) {
    PageJob job;
    job.reader = &r;
    job.page = &pg;
    job.bpp = bpp;
    job.frame = frame;
    job.frame_row = uint64_t{pg.width} * bpp;
    job.same_layout = TiffSameLayout(pg, bpp);
    uint64_t* offsets = nullptr;
    uint64_t* bytes = nullptr;
    uint16_t map[3 * 256];
    bool ready = LoadStrips(r.source, pg, &offsets, &bytes);
    Failure why = ready ? kFine : offsets && bytes ? kFileShort : kNoMemory;
    if (ready && pg.kind == kTiffPalette) {
        TiffCursor values(r.source, pg.colour_map);
        uint32_t v = 0;
        for (uint32_t i = 0; i < pg.colour_map.count && ready; ++i) {
            ready = values.Integer(3, &v);
            map[i] = static_cast<uint16_t>(v);
        }
        if (!ready) why = kFileShort;
    }
    if (ready) {
        job.offsets = offsets;
        job.bytes = bytes;
        job.map = map;
        if (pg.compression == 1) {
            PoolParallelFor(ReadPlainRows, &job, pg.height);
        } else {
            PoolParallelFor(ReadCodedStrips, &job, pg.strip_count);
        }
        why = static_cast<Failure>(job.failure.load());
    }
    free(offsets);
    free(bytes);
    if (why == kFine) return true;
    if (why == kNoMemory) return codec_refusef(kCodecReasonNoMemory, "page %u", pg.index + 1);
    return codec_refusef(why == kCodesEnded ? kTiffStripCodes : kTiffReadFailed, "page %u, strip %llu", pg.index + 1,
                         static_cast<unsigned long long>(job.failed_strip.load() + 1));
}
