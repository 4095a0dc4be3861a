// The short-scan rule: the writer's header recognised, then the scan's coded
// data walked code by code with the decoder's own Huffman tables and MCU
// layout to where it runs out, and the lengths in which the picture could
// be completed from there counted over those tables. It runs only after
// libjpeg has warned that a scan stopped early.
#include "media/jpeg_short_scan.h"

namespace {

constexpr int kEoi = 0xD9;
// The bits OpenCV's writer drops: one 32-bit word.
constexpr uint64_t kDroppedBits = 32;

// How OpenCV's MJPEG writer opens every picture: the start marker and a
// JFIF segment of version 1.02 without a thumbnail.
constexpr uint8_t kWriterOpening[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                      0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

// The writer's header: its opening, then one or more quantisation table
// segments, one or more Huffman table segments, the baseline frame and the
// scan header ending where the scan's data begins; no other segment and no
// byte between them.
bool WrittenByOpenCvsMjpegWriter(const uint8_t* data, uint64_t scan) {
    constexpr uint64_t kOpening = sizeof kWriterOpening;
    if (scan <= kOpening) return false;
    for (uint64_t i = 0; i < kOpening; ++i)
        if (data[i] != kWriterOpening[i]) return false;
    static constexpr int kOrder[] = {0xDB, 0xC4, 0xC0, 0xDA};
    int phase = 0, in_phase = 0;
    uint64_t at = kOpening;
    while (at + 4 <= scan) {
        if (data[at] != 0xFF) return false;
        const int marker = data[at + 1];
        if (marker != kOrder[phase]) {
            // Each kind in turn, at least once.
            if (phase == 3 || in_phase == 0 || marker != kOrder[phase + 1]) return false;
            ++phase;
            in_phase = 0;
        }
        // The tables may come in several segments; the frame header once.
        if (++in_phase > 1 && phase >= 2) return false;
        at += 2 + (uint64_t{data[at + 2]} << 8 | data[at + 3]);
        if (marker == 0xDA) return at == scan;
    }
    return false;
}

// The coded data of a scan: bytes up to its marker, an FF byte stored as
// FF 00 (libjpeg also takes FF FF .. 00 as one FF), fill FF bytes before a
// marker belonging to the marker.
struct ScanExtent {
    uint64_t end = 0;       // stuffed bytes before the marker
    uint64_t unstuffed = 0;  // data bytes they hold
    int marker = -1;         // the marker that ends the data, -1 when the buffer ends first
};

ScanExtent FindScanEnd(const uint8_t* scan, uint64_t size) {
    ScanExtent e;
    uint64_t i = 0;
    while (i < size) {
        if (scan[i] != 0xFF) {
            ++e.unstuffed;
            ++i;
            continue;
        }
        uint64_t j = i + 1;
        while (j < size && scan[j] == 0xFF) ++j;
        if (j < size && scan[j] == 0x00) {
            ++e.unstuffed;
            i = j + 1;
            continue;
        }
        if (j < size) e.marker = scan[j];
        break;
    }
    e.end = i;
    return e;
}

// The data's bits, most significant first, FF 00 read as FF.
class BitReader {
public:
    BitReader(const uint8_t* data, uint64_t end) : data_(data), end_(end) {}
    // False when the data has run out.
    bool Next(uint32_t* bit) {
        if (left_ == 0) {
            if (at_ >= end_) return false;
            byte_ = data_[at_];
            if (byte_ == 0xFF) {
                // FindScanEnd found the 00 that ends this run before `end_`.
                while (data_[at_] == 0xFF) ++at_;
            }
            ++at_;
            left_ = 8;
        }
        *bit = (byte_ >> --left_) & 1u;
        return true;
    }
    // Skips up to `bits` bits; how many of them the data still held.
    int Skip(int bits) {
        uint32_t bit;
        for (int i = 0; i < bits; ++i)
            if (!Next(&bit)) return i;
        return bits;
    }

private:
    const uint8_t* data_;
    uint64_t end_;
    uint64_t at_ = 0;
    uint32_t byte_ = 0;
    int left_ = 0;
};

enum : int { kRanOut = -1, kBadCode = -2 };

// A set of bit counts of 0 to 32, bit n standing for n bits: the lengths in
// which some coding over the picture's tables completes what is left.
using Lengths = uint64_t;
constexpr Lengths kAllLengths = (Lengths{1} << (kDroppedBits + 1)) - 1;

// Every length of `set` made longer by `bits`.
Lengths Longer(Lengths set, uint64_t bits) { return bits > kDroppedBits ? 0 : (set << bits) & kAllLengths; }

// Every sum of a length of `a` and one of `b`.
Lengths Sums(Lengths a, Lengths b) {
    Lengths sums = 0;
    for (uint64_t n = 0; n <= kDroppedBits; ++n)
        if (a >> n & 1) sums |= Longer(b, n);
    return sums;
}

// A Huffman table as canonical codes (the JPEG standard's decoding
// procedure), with each symbol's code kept to count completions.
struct HuffmanCodes {
    int32_t maxcode[17];
    int32_t offset[17];
    const UINT8* values = nullptr;
    int count = 0;
    uint16_t code_of[256];  // by position in `values`
    uint8_t length_of[256];

    bool Build(const JHUFF_TBL* table) {
        if (!table) return false;
        values = table->huffval;
        int32_t code = 0, index = 0;
        for (int length = 1; length <= 16; ++length) {
            const int32_t n = table->bits[length];
            offset[length] = index - code;
            if (index + n > 256 || code + n > (int32_t{1} << length)) return false;
            for (int32_t i = 0; i < n; ++i) {
                code_of[index + i] = static_cast<uint16_t>(code + i);
                length_of[index + i] = static_cast<uint8_t>(length);
            }
            index += n;
            code += n;
            maxcode[length] = n ? code - 1 : -1;
            code <<= 1;
        }
        count = index;
        return count != 0;
    }

    // The next symbol, kRanOut (with the code's bits read so far in
    // *prefix / *prefix_length) or kBadCode.
    int Decode(BitReader& bits, int32_t* prefix, int* prefix_length) const {
        int32_t code = 0;
        for (int length = 1; length <= 16; ++length) {
            uint32_t bit;
            if (!bits.Next(&bit)) {
                *prefix = code;
                *prefix_length = length - 1;
                return kRanOut;
            }
            code = code << 1 | static_cast<int32_t>(bit);
            if (code <= maxcode[length]) return values[code + offset[length]];
        }
        return kBadCode;
    }

    // The lengths that finish a code begun with `prefix` (of
    // `prefix_length` bits) and then whatever `after(symbol)` takes.
    template <class After>
    Lengths Finish(int32_t prefix, int prefix_length, After after) const {
        Lengths set = 0;
        for (int i = 0; i < count; ++i) {
            const int length = length_of[i];
            if (length < prefix_length || (code_of[i] >> (length - prefix_length)) != prefix) continue;
            set |= Longer(after(values[i]), static_cast<uint64_t>(length - prefix_length));
        }
        return set;
    }
};

// The lengths that end a block whose coefficients before `k` are decoded,
// by each k of 1..64 (64: the block is complete), over one AC table.
struct BlockEnds {
    Lengths from[65];

    void Build(const HuffmanCodes& ac) {
        from[64] = 1;
        for (int k = 63; k >= 1; --k) {
            from[k] = 0;
            for (int i = 0; i < ac.count; ++i) from[k] |= Longer(After(ac.values[i], k), ac.length_of[i]);
        }
    }
    // The lengths a symbol read at coefficient `k` asks for after its code:
    // its value's bits, then the end of the block.
    Lengths After(int rs, int k) const {
        const int run = rs >> 4, size = rs & 15;
        if (size == 0 && run != 15) return 1;  // end of block
        const int next = k + run + 1;
        return next > 64 ? 0 : Longer(from[next], static_cast<uint64_t>(size));
    }
};

// A block's codes walked as libjpeg's sequential decoder reads them; when
// the data runs out, the lengths that would complete the block.
struct BlockWalk {
    int result = 0;          // 0 complete, kRanOut, kBadCode
    Lengths to_complete = 0;  // when kRanOut
};

BlockWalk WalkBlock(BitReader& bits, const HuffmanCodes& dc, const HuffmanCodes& ac, const BlockEnds& ends) {
    BlockWalk w;
    int32_t prefix = 0;
    int prefix_length = 0;
    const int size = dc.Decode(bits, &prefix, &prefix_length);
    if (size == kRanOut) {
        w.result = kRanOut;
        w.to_complete = dc.Finish(prefix, prefix_length, [&](int s) { return Longer(ends.from[1], s & 15); });
        return w;
    }
    if (size < 0 || size > 15) {
        w.result = kBadCode;
        return w;
    }
    if (const int held = bits.Skip(size); held < size) {
        w.result = kRanOut;
        w.to_complete = Longer(ends.from[1], static_cast<uint64_t>(size - held));
        return w;
    }
    for (int k = 1; k < 64;) {
        const int rs = ac.Decode(bits, &prefix, &prefix_length);
        if (rs == kRanOut) {
            w.result = kRanOut;
            w.to_complete = ac.Finish(prefix, prefix_length, [&](int s) { return ends.After(s, k); });
            return w;
        }
        if (rs < 0) {
            w.result = rs;
            return w;
        }
        const int run = rs >> 4, bits_of_value = rs & 15;
        if (bits_of_value == 0 && run != 15) break;
        if (const int held = bits.Skip(bits_of_value); held < bits_of_value) {
            w.result = kRanOut;
            const int next = k + run + 1;
            w.to_complete = next > 64 ? 0 : Longer(ends.from[next], static_cast<uint64_t>(bits_of_value - held));
            return w;
        }
        k += run + 1;
    }
    return w;
}

// The lengths a whole block can take over these tables.
Lengths WholeBlock(const HuffmanCodes& dc, const BlockEnds& ends) {
    return dc.Finish(0, 0, [&](int s) { return Longer(ends.from[1], s & 15); });
}

}  // namespace

bool JpegShortScanAccepted(const jpeg_decompress_struct& c, const uint8_t* data, uint64_t scan, uint64_t size) {
    if (scan == 0 || scan > size || !WrittenByOpenCvsMjpegWriter(data, scan)) return false;
    if (c.progressive_mode || c.arith_code || c.restart_interval != 0 || c.comps_in_scan != c.num_components ||
        c.blocks_in_MCU < 1 || c.blocks_in_MCU > D_MAX_BLOCKS_IN_MCU)
        return false;
    const ScanExtent extent = FindScanEnd(data + scan, size - scan);
    if (extent.marker != kEoi || extent.unstuffed % 4 != 0) return false;

    HuffmanCodes dc[D_MAX_BLOCKS_IN_MCU], ac[D_MAX_BLOCKS_IN_MCU];
    BlockEnds ends[D_MAX_BLOCKS_IN_MCU];
    for (int b = 0; b < c.blocks_in_MCU; ++b) {
        const int member = c.MCU_membership[b];
        if (member < 0 || member >= c.comps_in_scan) return false;
        const jpeg_component_info* comp = c.cur_comp_info[member];
        if (!comp || comp->dc_tbl_no < 0 || comp->dc_tbl_no >= NUM_HUFF_TBLS || comp->ac_tbl_no < 0 ||
            comp->ac_tbl_no >= NUM_HUFF_TBLS || !dc[b].Build(c.dc_huff_tbl_ptrs[comp->dc_tbl_no]) ||
            !ac[b].Build(c.ac_huff_tbl_ptrs[comp->ac_tbl_no]))
            return false;
        ends[b].Build(ac[b]);
    }

    const uint64_t mcus = uint64_t{c.MCUs_per_row} * c.MCU_rows_in_scan;
    BitReader bits(data + scan, extent.end);
    for (uint64_t mcu = 0; mcu < mcus; ++mcu) {
        for (int b = 0; b < c.blocks_in_MCU; ++b) {
            const BlockWalk walked = WalkBlock(bits, dc[b], ac[b], ends[b]);
            if (walked.result == 0) continue;
            if (walked.result == kBadCode || mcu + 1 != mcus) return false;
            // Ran out inside the last MCU: what the writer dropped is
            // exactly one word, so some coding of the rest of this block
            // and of every block after it must take exactly that many bits.
            Lengths missing = walked.to_complete;
            for (int later = b + 1; later < c.blocks_in_MCU; ++later)
                missing = Sums(missing, WholeBlock(dc[later], ends[later]));
            return (missing >> kDroppedBits) & 1;
        }
    }
    // Every MCU is whole: the data did not run out where libjpeg said.
    return false;
}
