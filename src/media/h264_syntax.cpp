// Reading the few fields of H.264 parameter sets and slice headers that
// decide whether a stream can be shown by the reader and how: its sampling,
// depth, frame structure, picture reordering and colour signalling, and
// each slice's type.
#include <cstring>

#include "media/h264.h"

namespace {

// Bits of a NAL unit's payload with the emulation prevention bytes
// (0x000003) taken out. Reading past the end sets `failed` and gives zeros.
class BitReader {
public:
    BitReader(const uint8_t* nal, uint64_t size, uint64_t limit) {
        uint32_t zeros = 0;
        for (uint64_t i = 1; i < size && size_ < limit; ++i) {  // byte 0 is the NAL header
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            rbsp_[size_++] = nal[i];
        }
    }
    uint32_t Bit() {
        if (at_ >= 8 * size_) {
            failed = true;
            return 0;
        }
        const uint32_t bit = (rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1u;
        ++at_;
        return bit;
    }
    uint32_t Bits(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i) v = (v << 1) | Bit();
        return v;
    }
    // Exp-Golomb codes; a code longer than 32 bits fails.
    uint32_t Ue() {
        uint32_t zeros = 0;
        while (Bit() == 0) {
            if (failed || ++zeros > 31) {
                failed = true;
                return 0;
            }
        }
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    // Whole bytes left to read.
    uint64_t BytesLeft() const { return at_ >= 8 * size_ ? 0 : (8 * size_ - at_) / 8; }
    bool failed = false;

private:
    uint8_t rbsp_[kH264SyntaxBytes] = {};
    uint64_t size_ = 0;
    uint64_t at_ = 0;
};

void SkipScalingList(BitReader& b, uint32_t size) {
    int32_t last = 8, next = 8;
    for (uint32_t j = 0; j < size && !b.failed; ++j) {
        if (next != 0) next = static_cast<int32_t>((last + static_cast<int64_t>(b.Se()) + 256) & 255);
        last = next == 0 ? last : next;
    }
}

void SkipHrd(BitReader& b) {
    const uint32_t count = b.Ue() + 1;
    b.Bits(8);  // bit rate and buffer size scales
    for (uint32_t i = 0; i < count && i < 32 && !b.failed; ++i) {
        b.Ue();
        b.Ue();
        b.Bit();
    }
    b.Bits(20);  // four delay and offset lengths
}

bool HasChromaFields(uint32_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
        return true;
    }
    return false;
}

}  // namespace

int32_t h264_parse_sps(const uint8_t* nal, uint64_t size, H264SequenceInfo* out) {
    memset(out, 0, sizeof *out);
    if (!nal || size < 4 || (nal[0] & 0x1F) != 7) return 0;
    BitReader b(nal, size, kH264SyntaxBytes);
    out->profile = b.Bits(8);
    out->constraints = static_cast<uint8_t>(b.Bits(8));
    b.Bits(8);  // level
    b.Ue();      // parameter set id
    out->chroma_format = 1;
    out->luma_depth = out->chroma_depth = 8;
    if (HasChromaFields(out->profile)) {
        out->chroma_format = b.Ue();
        if (out->chroma_format == 3) b.Bit();
        out->luma_depth = b.Ue() + 8;
        out->chroma_depth = b.Ue() + 8;
        out->lossless = static_cast<uint8_t>(b.Bit());
        if (b.Bit()) {
            for (uint32_t i = 0; i < (out->chroma_format != 3 ? 8u : 12u) && !b.failed; ++i)
                if (b.Bit()) SkipScalingList(b, i < 6 ? 16 : 64);
        }
    }
    b.Ue();  // frame number bits
    const uint32_t order_type = b.Ue();
    if (order_type == 0) {
        b.Ue();
    } else if (order_type == 1) {
        b.Bit();
        b.Se();
        b.Se();
        // At most 255 offsets: past that the set is broken, and reading on
        // from the wrong bit would make up every field after it.
        const uint32_t cycle = b.Ue();
        if (cycle > 255) return 0;
        for (uint32_t i = 0; i < cycle && !b.failed; ++i) b.Se();
    }
    b.Ue();   // reference frames
    b.Bit();  // gaps allowed
    b.Ue();   // width and height in macroblocks
    b.Ue();
    out->frames_only = static_cast<uint8_t>(b.Bit());
    if (!out->frames_only) b.Bit();
    b.Bit();  // direct 8 × 8 inference
    if (b.Bit()) {
        for (int i = 0; i < 4; ++i) b.Ue();
    }
    if (b.failed) return 0;
    // Order type 2 puts pictures out in decoding order: nothing is reordered.
    if (order_type == 2) out->reorder_known = 1;
    if (!b.Bit()) return 1;  // no usability information
    if (b.Bit() && b.Bits(8) == 255) b.Bits(32);  // aspect ratio
    if (b.Bit()) b.Bit();                          // overscan
    if (b.Bit()) {  // video signal type: format, range and colour description
        b.Bits(3);
        const uint32_t full = b.Bit();
        const uint32_t described = b.Bit();
        uint32_t matrix = 0;
        if (described) {
            b.Bits(16);  // colour primaries and transfer characteristics
            matrix = b.Bits(8);
        }
        if (b.failed) return 1;
        out->range_signalled = 1;
        out->full_range = static_cast<uint8_t>(full);
        out->matrix_signalled = static_cast<uint8_t>(described);
        out->matrix = static_cast<uint8_t>(matrix);
    }
    if (b.Bit()) {  // chroma location
        b.Ue();
        b.Ue();
    }
    if (b.Bit()) {  // timing
        b.Bits(32);
        b.Bits(32);
        b.Bit();
    }
    const uint32_t nal_hrd = b.Bit();
    if (nal_hrd) SkipHrd(b);
    const uint32_t vcl_hrd = b.Bit();
    if (vcl_hrd) SkipHrd(b);
    if (nal_hrd || vcl_hrd) b.Bit();
    b.Bit();  // picture structure
    if (b.Bit()) {
        b.Bit();
        for (int i = 0; i < 4; ++i) b.Ue();
        const uint32_t reorder = b.Ue();
        b.Ue();
        if (!b.failed) {
            out->reorder_known = 1;
            out->reorder_frames = reorder;
        }
    }
    return 1;
}

const char* h264_profile_not_decoded(const H264SequenceInfo& info) {
    const bool baseline_constraints = (info.constraints & 0x80) != 0;
    const bool intra = (info.constraints & 0x10) != 0;  // constraint_set3_flag: the Intra profiles
    switch (info.profile) {
    case 66:
    case 77: return nullptr;
    case 100: return info.lossless ? "High with transform bypass (lossless)" : nullptr;
    case 88: return baseline_constraints ? nullptr : "Extended";
    case 44: return "CAVLC 4:4:4 Intra";
    case 83: return "Scalable Baseline";
    case 86: return "Scalable High";
    case 110: return intra ? "High 10 Intra" : "High 10";
    case 118: return "Multiview High";
    case 122: return intra ? "High 4:2:2 Intra" : "High 4:2:2";
    case 128: return "Stereo High";
    case 134: return "MFC High";
    case 135: return "MFC Depth High";
    case 138: return "Multiview Depth High";
    case 139: return "Enhanced Multiview Depth High";
    case 144: return "High 4:4:4";
    case 244: return intra ? "High 4:4:4 Intra" : "High 4:4:4 Predictive";
    }
    return "unknown";
}

int32_t h264_slice_type(const uint8_t* nal, uint64_t size) {
    if (!nal || size < 2) return -1;
    const uint32_t type = nal[0] & 0x1F;
    if (type != 1 && type != 5) return -1;
    // The first macroblock's number and the type lie in the first bytes.
    BitReader b(nal, size, 16);
    b.Ue();
    const uint32_t slice_type = b.Ue();
    return b.failed || slice_type > 9 ? -1 : static_cast<int32_t>(slice_type % 5);
}

int32_t h264_recovery_frames(const uint8_t* nal, uint64_t size) {
    if (!nal || size < 2 || (nal[0] & 0x1F) != 6) return -1;
    BitReader b(nal, size, kH264SyntaxBytes);
    // Messages of (type, size, payload) until the trailing bits.
    while (b.BytesLeft() > 1 && !b.failed) {
        uint32_t type = 0, length = 0, byte;
        do type += (byte = b.Bits(8)); while (byte == 0xFF && !b.failed);
        do length += (byte = b.Bits(8)); while (byte == 0xFF && !b.failed);
        if (b.failed) return -1;
        if (type == 6) {
            const uint32_t frames = b.Ue();
            return b.failed || frames > INT32_MAX ? -1 : static_cast<int32_t>(frames);
        }
        if (length > b.BytesLeft()) return -1;
        for (uint32_t i = 0; i < length; ++i) b.Bits(8);
    }
    return -1;
}
