/*
 * Replaces each pixel of a region of an image, in place, with one component of its colour. The
 * component is grey, a channel or its complement, an HSV part, a CMYK ink, X, Y or Z, L*, a*, b*,
 * chroma or hue angle. It is written either as grey levels or, with `colourise`, as a colour that
 * shows only that component. ImgExtractComponent checks the request, fixes the region and runs
 * ComponentRow once per row with one shared, read-only ComponentJob. ComponentRow gives 8-bit RGB
 * rows to direct byte rules: vector helpers, scalar tails and a lazily built L* table. Every other
 * case goes to GenericRow, which reads and writes through the Group accessors of the buffer's
 * depth.
 */
#include "image/kernels/component_extract.h"

#include <algorithm>
#include <cmath>

#include "image/colour.h"
#include "image/kernels/kernel_frame.h"
#include "image/kernels/rgb8_sums_vec.h"
#include "image/kernels/simd_vec.h"

namespace {

// Used only to wrap the hue angle into the range from 0 to 2π.
constexpr double kTwoPi = 6.283185307179586;

// One request, shared by every row; x0..x1 and y0..y1 are inclusive bounds, so loops run with <=
// on x1.
struct ComponentJob {
    CImgBuff* image;
    int32_t colourise;
    int32_t code;
    int32_t x0, y0, x1, y1;
};

// The accessors of a depth group.
template <int Bits>
struct Group;

// Each specialisation forwards to the buffer's getters and setters of one channel depth. kTop is
// the full scale that complements and ink colours are built from.
template <>
struct Group<8> {
    static constexpr uint32_t kTop = 255;
    static uint32_t Grey(const C_ImgBuff& b, int32_t x, int32_t y) {
        uint8_t v = 0;
        b.GetPixelGray8(x, y, &v);
        return v;
    }
    static void Rgb(const C_ImgBuff& b, int32_t x, int32_t y, uint32_t* c) {
        uint8_t r = 0, g = 0, bl = 0;
        b.GetPixelRgb8(x, y, &r, &g, &bl);
        c[0] = r, c[1] = g, c[2] = bl;
    }
    static void SetGrey(C_ImgBuff& b, int32_t x, int32_t y, uint32_t v) { b.SetPixelGray8(x, y, static_cast<uint8_t>(v)); }
    static void SetRgb(C_ImgBuff& b, int32_t x, int32_t y, uint32_t r, uint32_t g, uint32_t bl) {
        b.SetPixelRgb8(x, y, static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(bl));
    }
};

template <>
struct Group<16> {
    static constexpr uint32_t kTop = 65535;
    static uint32_t Grey(const C_ImgBuff& b, int32_t x, int32_t y) {
        uint16_t v = 0;
        b.GetPixelGray16(x, y, &v);
        return v;
    }
    static void Rgb(const C_ImgBuff& b, int32_t x, int32_t y, uint32_t* c) {
        uint16_t r = 0, g = 0, bl = 0;
        b.GetPixelRgb16(x, y, &r, &g, &bl);
        c[0] = r, c[1] = g, c[2] = bl;
    }
    static void SetGrey(C_ImgBuff& b, int32_t x, int32_t y, uint32_t v) { b.SetPixelGray16(x, y, static_cast<uint16_t>(v)); }
    static void SetRgb(C_ImgBuff& b, int32_t x, int32_t y, uint32_t r, uint32_t g, uint32_t bl) {
        b.SetPixelRgb16(x, y, static_cast<uint16_t>(r), static_cast<uint16_t>(g), static_cast<uint16_t>(bl));
    }
};

template <>
struct Group<32> {
    static constexpr uint32_t kTop = 4294967295u;
    static uint32_t Grey(const C_ImgBuff& b, int32_t x, int32_t y) {
        uint32_t v = 0;
        b.GetPixelGray32(x, y, &v);
        return v;
    }
    static void Rgb(const C_ImgBuff& b, int32_t x, int32_t y, uint32_t* c) { b.GetPixelRgb32(x, y, &c[0], &c[1], &c[2]); }
    static void SetGrey(C_ImgBuff& b, int32_t x, int32_t y, uint32_t v) { b.SetPixelGray32(x, y, v); }
    static void SetRgb(C_ImgBuff& b, int32_t x, int32_t y, uint32_t r, uint32_t g, uint32_t bl) { b.SetPixelRgb32(x, y, r, g, bl); }
};

// Any format of the group, pixel by pixel through the accessors.
template <int Bits>
void GenericRow(const ComponentJob& job, int32_t y) {
    using G = Group<Bits>;
    // Full scale of the depth: 255, 65535 or 2^32 - 1.
    constexpr uint32_t top = G::kTop;
    C_ImgBuff& b = *job.image->buffer;
    const int32_t code = job.code;
    const bool colour = job.colourise != 0;
    for (int32_t x = job.x0; x <= job.x1; ++x) {
        uint32_t c[3];
        switch (code) {
            case kComponentGrey:
                G::SetGrey(b, x, y, G::Grey(b, x, y));
                break;
            case kComponentRed:
            case kComponentGreen:
            case kComponentBlue: {
                G::Rgb(b, x, y, c);
                const int ch = code - kComponentRed;
                if (colour) G::SetRgb(b, x, y, ch == 0 ? c[0] : 0, ch == 1 ? c[1] : 0, ch == 2 ? c[2] : 0);
                else G::SetGrey(b, x, y, c[ch]);
                break;
            }
            case kComponentHue:
            case kComponentSaturation:
            case kComponentValue:
                // 8- and 16-bit formats both go through the 16-bit HSV accessors. A colourised hue
                // is shown at full saturation and value. A colourised saturation is shown with hue
                // 0 at full value.
                if constexpr (Bits < 32) {
                    uint16_t h = 0, s = 0, v = 0;
                    b.GetPixelHsv16(x, y, &h, &s, &v);
                    if (code == kComponentValue || !colour) b.SetPixelGray16(x, y, code == kComponentHue ? h : code == kComponentSaturation ? s : v);
                    else if (code == kComponentHue) b.SetPixelHsv16(x, y, h, 65535, 65535);
                    else b.SetPixelHsv16(x, y, 0, s, 65535);
                } else {
                    // The 32-bit group has no HSV accessors used here, so it converts RGB to HSV
                    // and back itself.
                    uint32_t h, s, v;
                    G::Rgb(b, x, y, c);
                    ImgRgb32ToHsv32(c[0], c[1], c[2], &h, &s, &v);
                    if (code == kComponentValue || !colour) {
                        b.SetPixelGray32(x, y, code == kComponentHue ? h : code == kComponentSaturation ? s : v);
                    } else {
                        ImgHsv32ToRgb32(code == kComponentHue ? h : 0, code == kComponentHue ? top : s, top, &c[0], &c[1], &c[2]);
                        b.SetPixelRgb32(x, y, c[0], c[1], c[2]);
                    }
                }
                break;
            case kComponentComplementRed:
            case kComponentComplementGreen:
            case kComponentComplementBlue: {
                G::Rgb(b, x, y, c);
                const int ch = code - kComponentComplementRed;
                if (colour) G::SetRgb(b, x, y, ch == 0 ? c[0] : top, ch == 1 ? c[1] : top, ch == 2 ? c[2] : top);
                else G::SetGrey(b, x, y, top - c[ch]);
                break;
            }
            case kComponentCyan:
            case kComponentMagenta:
            case kComponentYellow:
            case kComponentBlack: {
                const int ink = code - kComponentCyan;
                // Only 8-bit formats read inks through the CMYK accessor. Deeper ones derive them
                // from RGB, with K = top - max and each ink = max - channel.
                if constexpr (Bits == 8) {
                    uint8_t k[4] = {0, 0, 0, 0};
                    b.GetPixelCmyk8(x, y, &k[0], &k[1], &k[2], &k[3]);
                    if (colour) b.SetPixelCmyk8(x, y, ink == 0 ? k[0] : 0, ink == 1 ? k[1] : 0, ink == 2 ? k[2] : 0, ink == 3 ? k[3] : 0);
                    else G::SetGrey(b, x, y, k[ink]);
                } else {
                    // K takes all of the part common to the three inks.
                    G::Rgb(b, x, y, c);
                    const uint32_t mx = std::max(c[0], std::max(c[1], c[2]));
                    // Example at 16 bits for (65535, 32768, 0): max 65535 gives K 0, C 0, M 32767
                    // and Y 65535.
                    const uint32_t v = ink == 3 ? top - mx : mx - c[ink];
                    if (!colour) G::SetGrey(b, x, y, v);
                    else if (ink == 3) G::SetRgb(b, x, y, top - v, top - v, top - v);
                    else G::SetRgb(b, x, y, ink == 0 ? top - v : top, ink == 1 ? top - v : top, ink == 2 ? top - v : top);
                }
                break;
            }
            // Every code not matched above lands here. This relies on X, Y and Z being consecutive
            // codes below those of L*, a*, b*, chroma and hue.
            default: {
                double xyz[3], l, a, bb;
                b.GetPixelXyz(x, y, &xyz[0], &xyz[1], &xyz[2]);
                if (code <= kComponentZ) {
                    const int ch = code - kComponentX;
                    if (colour) b.SetPixelXyz(x, y, ch == 0 ? xyz[0] : 0.0, ch == 1 ? xyz[1] : 0.0, ch == 2 ? xyz[2] : 0.0);
                    else b.SetPixelGray32(x, y, ImgEncodeXyzU32(xyz[ch]));
                    break;
                }
                ImgXyzToLab(xyz[0], xyz[1], xyz[2], &l, &a, &bb);
                switch (code) {
                    case kComponentLightness:
                        if (colour) b.SetPixelLab(x, y, l, 0.0, 0.0);
                        else b.SetPixelGray32(x, y, ImgEncodeLightnessU32(l));
                        break;
                    case kComponentA:
                        // A colourised a* is shown at a fixed lightness of 50 with b* 0, and a
                        // colourised b* likewise with a* 0.
                        if (colour) b.SetPixelLab(x, y, 50.0, a, 0.0);
                        else b.SetPixelGray32(x, y, ImgEncodeAbU32(a));
                        break;
                    case kComponentB:
                        if (colour) b.SetPixelLab(x, y, 50.0, 0.0, bb);
                        else b.SetPixelGray32(x, y, ImgEncodeAbU32(bb));
                        break;
                    case kComponentChroma: {
                        const double chroma = std::sqrt(a * a + bb * bb);
                        // Colourised chroma is shown at lightness 100 and hue 0.
                        if (colour) b.SetPixelLch(x, y, 100.0, chroma, 0.0);
                        else b.SetPixelGray32(x, y, ImgEncodeChromaU32(chroma));
                        break;
                    }
                    default: {
                        // atan2 returns a value in (-π, π]. A negative angle gains 2π, so -π/2
                        // becomes 3π/2. NaN fails both loop tests, so the loops end.
                        double h = std::atan2(bb, a);  // NaN stays NaN and encodes as 0
                        while (h > kTwoPi) h -= kTwoPi;
                        while (h < 0.0) h += kTwoPi;
                        // Colourised hue uses a fixed lightness 50 and chroma 135, so only the hue
                        // varies.
                        if (colour) b.SetPixelLch(x, y, 50.0, 135.0, h);
                        else b.SetPixelGray32(x, y, ImgEncodeHueU32(h));
                        break;
                    }
                }
                break;
            }
        }
    }
}

// ---- RGB8 rows in place ----

// The 8-bit grey of L*: the top byte of the encoded lightness of the Y of
// an sRGB colour, which depends on Y alone and grows with it. Y is summed
// from per-channel terms exactly as the sRGB conversion sums them; the byte
// comes from a table of Y intervals, each holding at most one step of the
// byte, with the step's Y found by bisection on the same arithmetic. Y
// within a hair of a step or an interval's start is converted in full.
class LightnessTable {
public:
    // The intervals have width 1/4096 over [0, 1). The last one stretches to the Y of white when
    // that exceeds 1.
    static constexpr int kBins = 4096;

    // term_ holds the Y of each channel level with the other channels at 0. Y() then sums three
    // table entries instead of converting a colour.
    LightnessTable() {
        for (int v = 0; v < 256; ++v) {
            double x, z;
            ImgSrgbToXyz(v / 255.0, 0.0, 0.0, &x, &term_[0][v], &z);
            ImgSrgbToXyz(0.0, v / 255.0, 0.0, &x, &term_[1][v], &z);
            ImgSrgbToXyz(0.0, 0.0, v / 255.0, &x, &term_[2][v], &z);
        }
        // The Y of white can exceed 1 by rounding, and the last interval's upper end is widened to
        // include it.
        const double top = Y(255, 255, 255);
        for (int i = 0; i < kBins; ++i) {
            const double lo = static_cast<double>(i) / kBins;
            const double hi = i + 1 == kBins ? std::max(top, 1.0) : static_cast<double>(i + 1) / kBins;
            base_[i] = Byte(lo);
            step_[i] = INFINITY;
            slow_[i] = 0;
            const uint8_t end = Byte(hi);
            // When the byte is the same at both ends, step_ stays infinite and Lookup always
            // returns base_.
            if (end == base_[i]) continue;
            // A jump of more than one byte inside an interval cannot be stored as one step, so
            // Lookup converts that interval in full.
            if (end != base_[i] + 1) {
                slow_[i] = 1;
                continue;
            }
            // Smallest Y in (lo, hi] whose byte is past the base.
            double a = lo, b = hi;
            // The search keeps Byte(a) at the base and Byte(b) past it. It stops when the midpoint
            // no longer falls strictly between a and b, which leaves b as the step. This relies on
            // the byte growing with Y.
            while (true) {
                const double m = a + (b - a) / 2;
                if (m <= a || m >= b) break;
                (Byte(m) > base_[i] ? b : a) = m;
            }
            step_[i] = b;
        }
    }

    double Y(uint8_t r, uint8_t g, uint8_t b) const { return term_[0][r] + term_[1][g] + term_[2][b]; }

    static uint8_t Byte(double y) {
        double l;
        ImgXyzToLab(0.0, y, 0.0, &l, nullptr, nullptr);
        return static_cast<uint8_t>(ImgEncodeLightnessU32(l) >> 24);
    }

    uint8_t Lookup(double y) const {
        // Example: y = 0.3 gives i = 1228 (0.3 × 4096 = 1228.8). A Y of 1 or a little above is
        // clamped into the last interval.
        const int i = std::min(static_cast<int>(y * kBins), kBins - 1);
        const double lo = static_cast<double>(i) / kBins, step = step_[i];
        // Near an interval's start or its step, the summed Y and the bisection's arithmetic could
        // round to different bytes, so the exact conversion decides.
        if (slow_[i] || y - lo <= 1e-12 || std::fabs(y - step) <= 1e-12) return Byte(y);
        return static_cast<uint8_t>(base_[i] + (y >= step ? 1 : 0));
    }

private:
    double term_[3][256];
    double step_[kBins];
    uint8_t base_[kBins];
    uint8_t slow_[kBins];
};

// Built on the first call (the static initialisation runs once even with many threads) and never
// deleted, so the reference stays valid.
const LightnessTable& Lightness() {
    static const LightnessTable* table = new LightnessTable;
    return *table;
}


// Grey of RGB8 pixels in place, a vector of pixels at a time; sets *done
// to the pixels done.
struct GreyRgb8 {
    // Handles only whole vectors of V::kBytes pixels, 3 × kBytes bytes each. The remaining pixels
    // are reported through *done for the caller's scalar tail.
    template <class V>
    static bool Run(uint8_t* p, int32_t n, int32_t* done) {
        int32_t i = 0;
        for (; i + V::kBytes <= n; i += V::kBytes, p += 3 * V::kBytes) {
            const typename V::I y = ImgGreyOfRgb8<V>(p);
            V::StoreInterleaved3(p, y, y, y);
        }
        *done = i;
        return true;
    }
};

// Saturation (max - min) x 65534 / max, top byte, of RGB8 pixels in place:
// the dividend d x 65534 and the maximum m are below 2^24, which Divide24
// divides exactly. A maximum of 0 divides by 1 (d is 0 there).
struct SaturationRgb8 {
    // The top bytes of the quotients of one quarter of the pixels (32-bit lanes).
    template <class V>
    static typename V::I Quarter(const typename V::I& m, const typename V::I& d) {
        // Example: max 200, min 50. d × 65534 = 9830100, below 2^24; divided by 200 this gives
        // 49150, and 49150 >> 8 = 191, the same byte as the scalar rule.
        return V::ShiftRight32(V::Divide24(V::Mul32(d, V::Set32(65534)), V::MaxSigned32(m, V::Set32(1))), 8);
    }
    template <class V>
    static bool Run(uint8_t* p, int32_t n, int32_t* done) {
        using I = typename V::I;
        int32_t i = 0;
        for (; i + V::kBytes <= n; i += V::kBytes, p += 3 * V::kBytes) {
            I r, g, b;
            V::LoadInterleaved3(p, r, g, b);
            const I mx = V::template Max<uint8_t>(r, V::template Max<uint8_t>(g, b));
            const I d = V::Sub8(mx, V::template Min<uint8_t>(r, V::template Min<uint8_t>(g, b)));
            // Widening 8 to 16 to 32 bits splits the vector into four quarters of 32-bit lanes.
            // The 8-bit results, at most 65534 >> 8 = 255, are narrowed back in the same order.
            const I m16[2] = {V::Widen8To16Lo(mx), V::Widen8To16Hi(mx)}, d16[2] = {V::Widen8To16Lo(d), V::Widen8To16Hi(d)};
            I s16[2];
            for (int h = 0; h < 2; ++h)
                s16[h] = V::Narrow32To16(Quarter<V>(V::Widen16To32Lo(m16[h]), V::Widen16To32Lo(d16[h])),
                                         Quarter<V>(V::Widen16To32Hi(m16[h]), V::Widen16To32Hi(d16[h])));
            const I s = V::Narrow16To8(s16[0], s16[1]);
            V::StoreInterleaved3(p, s, s, s);
        }
        *done = i;
        return true;
    }
};

// Codes with a direct RGB8 rule; false sends the row to the generic path.
struct Rgb8RowLoop {
    // ImgSimdLoop entry point; `taken` carries Row's answer back to Rgb8Row.
    static void Loop(const ComponentJob* job, int32_t y, bool* taken) { *taken = Row(*job, y); }
    static bool Row(const ComponentJob& job, int32_t y) {
        // Points at pixel x0 of row y; each RGB8 pixel takes 3 bytes.
        uint8_t* p = job.image->buffer->PixelAt(job.x0, y);
        const int32_t n = job.x1 - job.x0 + 1;
        const bool colour = job.colourise != 0;
        switch (job.code) {
            case kComponentGrey: {
                int32_t i = 0;
                ImgSimdRun<GreyRgb8>(ImgSimdLevel(), p, n, &i);
                p += 3 * i;
                // Pixels left after the vector part get the scalar weighted grey.
                for (; i < n; ++i, p += 3) p[0] = p[1] = p[2] = static_cast<uint8_t>(ImgGrayWeighted32(p[0], p[1], p[2]));
                return true;
            }
            case kComponentRed:
            case kComponentGreen:
            case kComponentBlue: {
                const int ch = job.code - kComponentRed;
                if (colour) {
                    for (int32_t i = 0; i < n; ++i, p += 3)
                        for (int k = 0; k < 3; ++k) p[k] = k == ch ? p[k] : 0;
                } else {
                    for (int32_t i = 0; i < n; ++i, p += 3) p[0] = p[1] = p[2] = p[ch];
                }
                return true;
            }
            case kComponentSaturation:
                // Colourised saturation falls through to GenericRow<8>, which goes through HSV16.
                if (colour) return false;
                // S of the widened channels is d x 65534 / max of the 8-bit ones.
                {
                    int32_t i = 0;
                    ImgSimdRun<SaturationRgb8>(ImgSimdLevel(), p, n, &i);
                    p += 3 * i;
                    for (; i < n; ++i, p += 3) {
                    const uint32_t mx = std::max(p[0], std::max(p[1], p[2])), mn = std::min(p[0], std::min(p[1], p[2]));
                        // A black pixel (max 0) gets saturation 0 instead of a division by zero.
                        p[0] = p[1] = p[2] = static_cast<uint8_t>(mx == 0 ? 0 : ((mx - mn) * 65534u / mx) >> 8);
                    }
                }
                return true;
            case kComponentValue:
                // V of HSV is the largest channel.
                for (int32_t i = 0; i < n; ++i, p += 3) p[0] = p[1] = p[2] = std::max(p[0], std::max(p[1], p[2]));
                return true;
            case kComponentComplementRed:
            case kComponentComplementGreen:
            case kComponentComplementBlue: {
                const int ch = job.code - kComponentComplementRed;
                if (colour) {
                    for (int32_t i = 0; i < n; ++i, p += 3)
                        for (int k = 0; k < 3; ++k) p[k] = k == ch ? p[k] : 255;
                } else {
                    for (int32_t i = 0; i < n; ++i, p += 3) p[0] = p[1] = p[2] = static_cast<uint8_t>(255 - p[ch]);
                }
                return true;
            }
            case kComponentCyan:
            case kComponentMagenta:
            case kComponentYellow:
            case kComponentBlack: {
                // Colourised inks are left to the generic path. Grey inks follow its RGB rule:
                // (255, 128, 0) gives C 0, M 127, Y 255 and K 0.
                if (colour) return false;
                const int ink = job.code - kComponentCyan;
                for (int32_t i = 0; i < n; ++i, p += 3) {
                    const uint8_t mx = std::max(p[0], std::max(p[1], p[2]));
                    p[0] = p[1] = p[2] = static_cast<uint8_t>(ink == 3 ? 255 - mx : mx - p[ink]);
                }
                return true;
            }
            // Hue, X, Y, Z and the L*a*b*-based codes have no rule here. ComponentRow then tries
            // the lightness table, then GenericRow.
            default:
                return false;
        }
    }
};
bool Rgb8Row(const ComponentJob& job, int32_t y) {
    bool taken = false;
    ImgSimdLoop<Rgb8RowLoop>(&job, y, &taken);
    return taken;
}

// Grey L* of RGB8 pixels through the shared table: one table sum and usually one table lookup per
// pixel.
void LightnessRgb8Row(const ComponentJob& job, int32_t y) {
    const LightnessTable& t = Lightness();
    uint8_t* p = job.image->buffer->PixelAt(job.x0, y);
    for (int32_t x = job.x0; x <= job.x1; ++x, p += 3) p[0] = p[1] = p[2] = t.Lookup(t.Y(p[0], p[1], p[2]));
}

// Only RGB8 has byte paths. Any format outside the 8- and 16-bit masks is handled with the 32-bit
// accessors.
void ComponentRow(const ComponentJob& job, int32_t y) {
    const int32_t format = job.image->buffer->format;
    if (format == kImgRgb8) {
        if (Rgb8Row(job, y)) return;
        // Colourised lightness in RGB8 goes on to GenericRow<8>.
        if (job.code == kComponentLightness && !job.colourise) return LightnessRgb8Row(job, y);
    }
    if (ImgFormatIn(ImgFormat8BitMask, format)) GenericRow<8>(job, y);
    else if (ImgFormatIn(ImgFormat16BitMask, format)) GenericRow<16>(job, y);
    else GenericRow<32>(job, y);
}

}  // namespace

// Returns 1 when done. Returns 0 for a missing image or buffer, a code above the hue angle,
// colourise on a format outside RGB8..CMYK8, a region that cannot be fixed, or a code below grey.
int32_t ImgExtractComponent(CImgBuff* image, int32_t code, int32_t colourise, const ImgRect* region) {
    if (!image || !image->buffer || code > kComponentHueAngle) return 0;
    const int32_t format = image->buffer->format;
    // Grey formats are those from Gray8 to Gray32 in the format numbering.
    const bool mono = format >= kImgGray8 && format <= kImgGray32;
    if (colourise && !(format >= kImgRgb8 && format <= kImgCmyk8)) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, region)) return 0;
    // Grey, R, G, B and V of a grey pixel are the pixel itself.
    if (!colourise && mono &&
        (code == kComponentGrey || code == kComponentRed || code == kComponentGreen || code == kComponentBlue || code == kComponentValue))
        return 1;
    if (code < kComponentGrey) return 0;
    const ComponentJob job{image, colourise, code, r.x0, r.y0, r.x1, r.y1};
    // 0.3-1 ns a pixel at one thread (the suite's regions).
    constexpr double kComponentPixelNanos = 1.0;
    // Each call writes only pixels x0..x1 of its own row y, so rows do not depend on one another.
    ImgForEachRegionRow(r, kComponentPixelNanos, [&](int32_t y) { ComponentRow(job, y); });
    return 1;
}
