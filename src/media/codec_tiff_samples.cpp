// A TIFF page's raw rows to the frame's values. Each converter turns the
// `n` pixels from pixel `x0` of a raw row into grey or RGB values at 8, 16
// or 32 bits. Every layout has a value at every depth: a deeper one keeps
// its high bits (a 16-bit sample in an 8-bit frame reads v >> 8), a
// shallower one is spread over the range (8-bit v reads v x 257 in 16
// bits), so a page converted to another page's format is never made of
// zeros.
#include <bit>
#include <cstring>

#include "media/codec_tiff.h"

namespace {

// Upper bound on pixels per ConvertChunk call: the stack buffers below hold kChunk or 3 × kChunk
// values, and TiffConvertRow never passes more than kChunk pixels at once.
constexpr uint64_t kChunk = 2048;  // pixels converted at a time

// memcpy reads the two bytes from any alignment; with big set they are swapped, so bytes 12 34
// read as 0x1234 on a little-endian host.
uint16_t Load16(const uint8_t* p, bool big) {
    uint16_t v;
    memcpy(&v, p, 2);
    return big ? __builtin_bswap16(v) : v;
}

uint32_t Load32(const uint8_t* p, bool big) {
    uint32_t v;
    memcpy(&v, p, 4);
    return big ? __builtin_bswap32(v) : v;
}

// Maps 0 .. 1 onto the full 32-bit range. NaN fails every comparison, so it takes the first
// branch. The product is formed in double, e.g. 0.5 gives 2147483647.5, truncated to 2147483647.
uint32_t FloatToU32(float f) {
    if (!(f > 0.0f)) return 0;  // also NaN
    if (f >= 1.0f) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(static_cast<double>(f) * 4294967295.0);
}

// The byte order is fixed first, then the 32 bits are reinterpreted as a float.
float LoadFloat(const uint8_t* p, bool big) { return std::bit_cast<float>(Load32(p, big)); }

// Samples are packed from the high bit down, and `bits` must divide 8 so that a sample never
// straddles a byte. For bits 2 and x 5: bit 10, byte 1, shift 8 - 2 - 2 = 4, mask 3.
unsigned PackedValue(const uint8_t* row, uint64_t x, unsigned bits) {
    const uint64_t bit = x * bits;
    return (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
}

// Sample x of a row of 12-bit pairs: the first of a pair is byte 0 and the
// high half of byte 1, the second the low half of byte 1 and byte 2.
unsigned PairValue(const uint8_t* row, uint64_t x) {
    // Three bytes per pair: for x 3, p is row + 3 and the odd branch joins the low half of p[1]
    // with p[2].
    const uint8_t* p = row + x / 2 * 3;
    return x % 2 == 0 ? (unsigned{p[0]} << 4) | (p[1] >> 4) : ((p[1] & 15u) << 8) | p[2];
}

// Every whole-byte sample is read through these: signed ones come out
// offset by half their range (pg.sign is 0 for unsigned samples).
uint32_t Sample8(const TiffPage& pg, const uint8_t* p) { return p[0] ^ pg.sign; }
uint32_t Sample16(const TiffPage& pg, const uint8_t* p, bool big) { return Load16(p, big) ^ pg.sign; }
uint32_t Sample32(const TiffPage& pg, const uint8_t* p, bool big) { return Load32(p, big) ^ pg.sign; }

// Declared ahead because GreyRow16 hands 32-bit kinds to it, while GreyRow32 hands narrower kinds
// back to GreyRow16.
void GreyRow32(const TiffPage& pg, bool big, const uint8_t* s, uint64_t x0, uint64_t n, uint32_t* d);

void GreyRow16(const TiffPage& pg, bool big, const uint8_t* s, uint64_t x0, uint64_t n, uint16_t* d) {
    const uint32_t step = pg.pixel_bytes;
    switch (pg.kind) {
    case kTiffGrey1:
    case kTiffMask:
        // A set bit becomes full white and a clear bit black.
        for (uint64_t i = 0; i < n; ++i) d[i] = PackedValue(s, x0 + i, 1) ? 65535 : 0;
        break;
    case kTiffGrey2:
        // 3 × 85 = 255 and 255 × 257 = 65535, so 0..3 spread evenly over the 16-bit range.
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(PackedValue(s, x0 + i, 2) * 85 * 257);
        break;
    case kTiffGrey4:
        // 15 × 17 × 257 = 65535.
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(PackedValue(s, x0 + i, 4) * 17 * 257);
        break;
    case kTiffGrey8:
        // The stride is pixel_bytes, so extra samples after the first are skipped. 255 × 257 gives
        // 65535.
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(Sample8(pg, s + (x0 + i) * step) * 257);
        break;
    case kTiffGrey10:
        // Only the low 10 of the 12 bits are kept, then moved to the top: 1023 << 6 = 65472.
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>((PairValue(s, x0 + i) & 0x3FF) << 6);
        break;
    case kTiffGrey12:
        // The 12 bits move to the top: 4095 << 4 = 65520.
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(PairValue(s, x0 + i) << 4);
        break;
    case kTiffGrey14:
        // Read as 2-byte words: the low 14 bits move to the top, e.g. 0x3FFF becomes 0xFFFC.
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>((Load16(s + (x0 + i) * 2, big) & 0x3FFF) << 2);
        break;
    case kTiffGrey16:
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(Sample16(pg, s + (x0 + i) * step, big));
        break;
    default: {  // 32-bit samples: their high half, inverted with them
        uint32_t wide[kChunk];
        GreyRow32(pg, big, s, x0, n, wide);
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(wide[i] >> 16);
        // Returns early: GreyRow32 has already applied inversion, so the shared flip below must
        // not run a second time.
        return;
    }
    }
    // Mask kinds are never inverted; every other kind handled by the switch is flipped as 65535 -
    // v.
    if (pg.invert && pg.kind != kTiffMask)
        for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint16_t>(65535 - d[i]);
}

// Goes through 16 bits and keeps the high byte, so 8-bit input round-trips: 200 × 257 = 51400, and
// 51400 >> 8 = 200.
void GreyRow8(const TiffPage& pg, bool big, const uint8_t* s, uint64_t x0, uint64_t n, uint8_t* d) {
    uint16_t grey[kChunk];
    GreyRow16(pg, big, s, x0, n, grey);
    for (uint64_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(grey[i] >> 8);
}

void GreyRow32(const TiffPage& pg, bool big, const uint8_t* s, uint64_t x0, uint64_t n, uint32_t* d) {
    const uint32_t step = pg.pixel_bytes;
    if (pg.kind == kTiffGrey32) {
        // XOR with all ones equals 0xFFFFFFFF - v.
        const uint32_t flip = pg.invert ? 0xFFFFFFFFu : 0;
        for (uint64_t i = 0; i < n; ++i) d[i] = Sample32(pg, s + (x0 + i) * step, big) ^ flip;
    } else if (pg.kind == kTiffGreyFloat) {
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t v = FloatToU32(LoadFloat(s + (x0 + i) * step, big));
            // Clamped first: 1 - v stays inside 0 .. 1.
            d[i] = pg.invert ? 0xFFFFFFFFu - v : v;
        }
    } else {
        uint16_t grey[kChunk];
        GreyRow16(pg, big, s, x0, n, grey);
        // × 65537 copies the 16 bits into both halves: 0xFFFF becomes 0xFFFFFFFF, 0x1234 becomes
        // 0x12341234.
        for (uint64_t i = 0; i < n; ++i) d[i] = grey[i] * 65537u;
    }
}

// 8-bit CMYK to one RGB channel.
uint32_t CmykChannel(uint32_t ink, uint32_t k) {
    // Ink 100 with k 50: 100 × 205 / 255 = 80, + 50 = 130, so the channel is 125.
    uint32_t v = ink * (255 - k) / 255 + k;
    return 255 - (v > 255 ? 255 : v);
}

// Declared ahead because RgbRow16 and RgbRow32 each fall back on the other.
void RgbRow32(const TiffPage& pg, bool big, const uint16_t* map, const uint8_t* s, uint64_t x0, uint64_t n,
              uint32_t* d);

void RgbRow16(const TiffPage& pg, bool big, const uint16_t* map, const uint8_t* s, uint64_t x0, uint64_t n,
              uint16_t* d) {
    const uint32_t step = pg.pixel_bytes;
    switch (pg.kind) {
    case kTiffRgb8:
        for (uint64_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                d[3 * i + c] = static_cast<uint16_t>(Sample8(pg, s + (x0 + i) * step + c) * 257);
        return;
    case kTiffRgb16:
        for (uint64_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                d[3 * i + c] = static_cast<uint16_t>(Sample16(pg, s + (x0 + i) * step + 2 * c, big));
        return;
    // The map holds three planes of 2^bits 16-bit entries: all reds, then greens, then blues. With
    // 4 bits, the green of index 5 is map[16 + 5]. Entries are copied unscaled.
    case kTiffPalette: {
        const uint64_t entries = uint64_t{1} << pg.bits;
        for (uint64_t i = 0; i < n; ++i) {
            const unsigned index = PackedValue(s, x0 + i, pg.bits);
            for (int c = 0; c < 3; ++c) d[3 * i + c] = map[c * entries + index];
        }
        return;
    }
    // The fourth byte is K; the stride skips any samples after it.
    case kTiffCmyk8:
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* p = s + (x0 + i) * step;
            for (int c = 0; c < 3; ++c) d[3 * i + c] = static_cast<uint16_t>(CmykChannel(p[c], p[3]) * 257);
        }
        return;
    }
    // 32-bit samples: their high halves.
    uint32_t wide[3 * kChunk];
    // Reached by the 32-bit and float RGB kinds, which RgbRow32 handles directly.
    RgbRow32(pg, big, map, s, x0, n, wide);
    for (uint64_t i = 0; i < 3 * n; ++i) d[i] = static_cast<uint16_t>(wide[i] >> 16);
}

void RgbRow8(const TiffPage& pg, bool big, const uint16_t* map, const uint8_t* s, uint64_t x0, uint64_t n,
             uint8_t* d) {
    // Three unsigned bytes per pixel already match the frame, so they are copied as they stand.
    if (pg.kind == kTiffRgb8 && pg.samples == 3 && pg.sign == 0) {
        memcpy(d, s + x0 * 3, n * 3);
        return;
    }
    uint16_t rgb[3 * kChunk];
    RgbRow16(pg, big, map, s, x0, n, rgb);
    for (uint64_t i = 0; i < 3 * n; ++i) d[i] = static_cast<uint8_t>(rgb[i] >> 8);
}

void RgbRow32(const TiffPage& pg, bool big, const uint16_t* map, const uint8_t* s, uint64_t x0, uint64_t n,
              uint32_t* d) {
    const uint32_t step = pg.pixel_bytes;
    switch (pg.kind) {
    case kTiffRgb32:
        for (uint64_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) d[3 * i + c] = Sample32(pg, s + (x0 + i) * step + 4 * c, big);
        return;
    case kTiffRgbFloat:
        for (uint64_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) d[3 * i + c] = FloatToU32(LoadFloat(s + (x0 + i) * step + 4 * c, big));
        return;
    }
    // Every other kind is built at 16 bits and spread to 32 by × 65537.
    uint16_t mid[3 * kChunk];
    RgbRow16(pg, big, map, s, x0, n, mid);
    for (uint64_t i = 0; i < 3 * n; ++i) d[i] = mid[i] * 65537u;
}

// Luma weights 0.299, 0.587 and 0.114; + 500 rounds to nearest. Equal channels are returned
// unchanged, so grey stored as RGB survives exactly. Pure red 255 gives (76245 + 500) / 1000 = 76.
// Inputs are at most 16 bits, so 1000 × 65535 fits in 32 bits.
template <class T>
T Weighted(T r, T g, T b) {
    if (r == g && g == b) return r;
    return static_cast<T>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Converts pixels x0 .. x0 + n - 1 of a raw row into `d`, `bpp` bytes per
// frame pixel.
void ConvertChunk(const TiffPage& pg, bool big, const uint16_t* map, const uint8_t* s, uint64_t x0, uint64_t n,
                  uint64_t bpp, uint8_t* d) {
    // Decides whether the page goes through the grey or the RGB converters.
    const bool grey = TiffIsGreyKind(pg.kind);
    uint8_t narrow[3 * kChunk];
    uint16_t mid[3 * kChunk];
    uint32_t wide[3 * kChunk];
    // bpp selects the frame format: 1 grey 8, 2 grey 16, 3 RGB 8, 4 grey 32, 6 RGB 16, 12 RGB 32.
    // Any other value writes nothing.
    switch (bpp) {
    case 1:
        if (grey) {
            GreyRow8(pg, big, s, x0, n, d);
            return;
        }
        RgbRow8(pg, big, map, s, x0, n, narrow);
        for (uint64_t i = 0; i < n; ++i) d[i] = Weighted<uint8_t>(narrow[3 * i], narrow[3 * i + 1], narrow[3 * i + 2]);
        return;
    case 2:
        if (grey) {
            GreyRow16(pg, big, s, x0, n, mid);
        } else {
            RgbRow16(pg, big, map, s, x0, n, mid);
            // Written in place: pixel i's result goes to mid[i], and later pixels read from 3j >
            // i, which has not been overwritten yet.
            for (uint64_t i = 0; i < n; ++i) mid[i] = Weighted<uint16_t>(mid[3 * i], mid[3 * i + 1], mid[3 * i + 2]);
        }
        // memcpy because d carries no alignment for 16-bit stores.
        memcpy(d, mid, n * 2);
        return;
    case 3:
        if (!grey) {
            RgbRow8(pg, big, map, s, x0, n, d);
            return;
        }
        GreyRow8(pg, big, s, x0, n, narrow);
        for (uint64_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = narrow[i];
        return;
    case 4:
        if (grey) {
            GreyRow32(pg, big, s, x0, n, wide);
        } else {
            RgbRow16(pg, big, map, s, x0, n, mid);
            for (uint64_t i = 0; i < n; ++i)
                wide[i] = Weighted<uint32_t>(mid[3 * i], mid[3 * i + 1], mid[3 * i + 2]) * 65537u;
        }
        memcpy(d, wide, n * 4);
        return;
    case 6:
        if (grey) {
            // With n 4, the greys sit at 8..11; pixel 0 fills 0..2, and pixel 3 reads 11 before
            // filling 9..11.
            GreyRow16(pg, big, s, x0, n, mid + 2 * n);  // spread forwards: pixel i's source lies past its outputs
            for (uint64_t i = 0; i < n; ++i) mid[3 * i] = mid[3 * i + 1] = mid[3 * i + 2] = mid[2 * n + i];
        } else {
            RgbRow16(pg, big, map, s, x0, n, mid);
        }
        memcpy(d, mid, n * 6);
        return;
    case 12:
        if (grey) {
            // The same forward spread as the 6-byte case, with 32-bit values.
            GreyRow32(pg, big, s, x0, n, wide + 2 * n);
            for (uint64_t i = 0; i < n; ++i) wide[3 * i] = wide[3 * i + 1] = wide[3 * i + 2] = wide[2 * n + i];
        } else {
            RgbRow32(pg, big, map, s, x0, n, wide);
        }
        memcpy(d, wide, n * 12);
        return;
    }
}

}  // namespace

// dest must hold width × bpp bytes. Width 5000 runs chunks of 2048, 2048 and 904 pixels; width 0
// converts nothing.
void TiffConvertRow(const TiffPage& pg, bool big, const uint16_t* map, const uint8_t* row, uint64_t bpp,
                    uint8_t* dest) {
    for (uint64_t x0 = 0; x0 < pg.width; x0 += kChunk) {
        const uint64_t n = pg.width - x0 < kChunk ? pg.width - x0 : kChunk;
        ConvertChunk(pg, big, map, row, x0, n, bpp, dest + x0 * bpp);
    }
}

// True only for the kinds and frame sizes that TiffFixRowInPlace rewrites. Float kinds pair with 4
// or 12 bytes because that rewrite turns them into 32-bit integers. Requiring 1 or 3 samples rules
// out pixels with extra samples.
bool TiffSameLayout(const TiffPage& pg, uint64_t bpp) {
    switch (pg.kind) {
    case kTiffGrey8: return bpp == 1 && pg.samples == 1;
    case kTiffGrey16: return bpp == 2 && pg.samples == 1;
    case kTiffGrey32:
    case kTiffGreyFloat: return bpp == 4 && pg.samples == 1;
    case kTiffRgb8: return bpp == 3 && pg.samples == 3;
    case kTiffRgb16: return bpp == 6 && pg.samples == 3;
    case kTiffRgb32:
    case kTiffRgbFloat: return bpp == 12 && pg.samples == 3;
    }
    return false;
}

void TiffFixRowInPlace(const TiffPage& pg, bool big, uint8_t* row) {
    // Widened before multiplying so that width × samples cannot overflow 32 bits.
    const uint64_t samples = uint64_t{pg.width} * pg.samples;
    // Signed samples' top bits and white-is-zero inversion in one flip.
    switch (pg.kind) {
    case kTiffGrey8:
    case kTiffRgb8: {
        // XOR is associative, so a single flip applies both the sign offset and the inversion.
        const uint8_t flip = static_cast<uint8_t>(pg.sign ^ (pg.invert ? 0xFFu : 0u));
        if (flip)
            for (uint64_t i = 0; i < samples; ++i) row[i] ^= flip;
        return;
    }
    case kTiffGrey16:
    case kTiffRgb16: {
        const uint16_t flip = static_cast<uint16_t>(pg.sign ^ (pg.invert ? 0xFFFFu : 0u));
        // A little-endian row with nothing to flip is already in host order and is left alone.
        if (big || flip) {
            for (uint64_t i = 0; i < samples; ++i) {
                uint16_t v = static_cast<uint16_t>(Load16(row + 2 * i, big) ^ flip);
                memcpy(row + 2 * i, &v, 2);
            }
        }
        return;
    }
    case kTiffGrey32:
    case kTiffRgb32: {
        const uint32_t flip = pg.sign ^ (pg.invert ? 0xFFFFFFFFu : 0u);
        if (big || flip) {
            for (uint64_t i = 0; i < samples; ++i) {
                uint32_t v = Load32(row + 4 * i, big) ^ flip;
                memcpy(row + 4 * i, &v, 4);
            }
        }
        return;
    }
    case kTiffGreyFloat:
    case kTiffRgbFloat:
        for (uint64_t i = 0; i < samples; ++i) {
            uint32_t v = FloatToU32(LoadFloat(row + 4 * i, big));
            // Inverted after clamping, as in GreyRow32, so the result stays within range.
            if (pg.invert) v = 0xFFFFFFFFu - v;
            memcpy(row + 4 * i, &v, 4);
        }
        return;
    }
}
