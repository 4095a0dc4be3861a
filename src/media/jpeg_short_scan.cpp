// The short-scan rule: the scan's coded data walked code by code with the
// decoder's own Huffman tables and MCU layout, to find where it runs out.
// It runs only after libjpeg has warned that a scan stopped early.
#include "media/jpeg_short_scan.h"

namespace {

constexpr int kEoi = 0xD9;
// The bits OpenCV's writer drops: one 32-bit word.
constexpr uint64_t kDroppedBits = 32;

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
    bool Skip(int bits) {
        uint32_t bit;
        for (int i = 0; i < bits; ++i)
            if (!Next(&bit)) return false;
        return true;
    }

private:
    const uint8_t* data_;
    uint64_t end_;
    uint64_t at_ = 0;
    uint32_t byte_ = 0;
    int left_ = 0;
};

enum : int { kRanOut = -1, kBadCode = -2 };

// A Huffman table as canonical codes (the JPEG standard's decoding
// procedure), and the fewest bits any of its codes takes.
struct HuffmanCodes {
    int32_t maxcode[17];
    int32_t offset[17];
    const UINT8* values = nullptr;
    int shortest = 0;        // shortest code
    int shortest_dc = 0;     // shortest code plus the extra bits its value asks for (DC tables)

    bool Build(const JHUFF_TBL* table) {
        if (!table) return false;
        values = table->huffval;
        int32_t code = 0, index = 0;
        shortest = shortest_dc = 0;
        for (int length = 1; length <= 16; ++length) {
            const int32_t count = table->bits[length];
            offset[length] = index - code;
            for (int32_t i = 0; i < count; ++i) {
                const int cost = length + (table->huffval[index + i] & 15);
                if (!shortest_dc || cost < shortest_dc) shortest_dc = cost;
            }
            if (count && !shortest) shortest = length;
            index += count;
            code += count;
            maxcode[length] = count ? code - 1 : -1;
            if (index > 256 || code > (int32_t{1} << length)) return false;
            code <<= 1;
        }
        return shortest != 0;
    }

    // The next symbol, kRanOut or kBadCode.
    int Decode(BitReader& bits) const {
        int32_t code = 0;
        for (int length = 1; length <= 16; ++length) {
            uint32_t bit;
            if (!bits.Next(&bit)) return kRanOut;
            code = code << 1 | static_cast<int32_t>(bit);
            if (code <= maxcode[length]) return values[code + offset[length]];
        }
        return kBadCode;
    }
};

// Walks one block's codes as libjpeg's sequential decoder reads them:
// 0 complete, else kRanOut or kBadCode.
int WalkBlock(BitReader& bits, const HuffmanCodes& dc, const HuffmanCodes& ac) {
    const int size = dc.Decode(bits);
    if (size < 0) return size;
    if (size > 15) return kBadCode;
    if (!bits.Skip(size)) return kRanOut;
    for (int k = 1; k < 64; ++k) {
        const int rs = ac.Decode(bits);
        if (rs < 0) return rs;
        const int run = rs >> 4, bits_of_value = rs & 15;
        if (bits_of_value) {
            k += run;
            if (!bits.Skip(bits_of_value)) return kRanOut;
        } else {
            if (run != 15) break;
            k += 15;
        }
    }
    return 0;
}

}  // namespace

bool JpegShortScanAccepted(const jpeg_decompress_struct& c, const uint8_t* scan, uint64_t bytes) {
    if (c.progressive_mode || c.arith_code || c.restart_interval != 0 || c.comps_in_scan != c.num_components ||
        c.blocks_in_MCU < 1 || c.blocks_in_MCU > D_MAX_BLOCKS_IN_MCU)
        return false;
    const ScanExtent extent = FindScanEnd(scan, bytes);
    if (extent.marker != kEoi || extent.unstuffed % 4 != 0) return false;

    HuffmanCodes dc[D_MAX_BLOCKS_IN_MCU], ac[D_MAX_BLOCKS_IN_MCU];
    for (int b = 0; b < c.blocks_in_MCU; ++b) {
        const int member = c.MCU_membership[b];
        if (member < 0 || member >= c.comps_in_scan) return false;
        const jpeg_component_info* comp = c.cur_comp_info[member];
        if (!comp || comp->dc_tbl_no < 0 || comp->dc_tbl_no >= NUM_HUFF_TBLS || comp->ac_tbl_no < 0 ||
            comp->ac_tbl_no >= NUM_HUFF_TBLS || !dc[b].Build(c.dc_huff_tbl_ptrs[comp->dc_tbl_no]) ||
            !ac[b].Build(c.ac_huff_tbl_ptrs[comp->ac_tbl_no]))
            return false;
    }

    const uint64_t mcus = uint64_t{c.MCUs_per_row} * c.MCU_rows_in_scan;
    BitReader bits(scan, extent.end);
    for (uint64_t mcu = 0; mcu < mcus; ++mcu) {
        for (int b = 0; b < c.blocks_in_MCU; ++b) {
            const int walked = WalkBlock(bits, dc[b], ac[b]);
            if (walked == 0) continue;
            if (walked == kBadCode || mcu + 1 != mcus) return false;
            // Ran out inside the last MCU: at least one more bit for this
            // block, and a DC value and one AC code for each block after it.
            uint64_t least = 1;
            for (int later = b + 1; later < c.blocks_in_MCU; ++later)
                least += static_cast<uint64_t>(dc[later].shortest_dc + ac[later].shortest);
            return least <= kDroppedBits;
        }
    }
    // Every MCU is whole: the data did not run out where libjpeg said.
    return false;
}
