// Colour arithmetic on plain numbers: sRGB <-> XYZ (D65), L*a*b*, HSV at
// 16 and 32 bits, the 32-bit component encodings and wavelength -> XYZ.
#include "image/colour.h"
#include "image/simd_level.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

const double g_LabInverseDelta = 6.0 / 29.0;
const double g_LabInverseOffset = 4.0 / 29.0;
const double g_LabInverseSlope = 108.0 / 841.0;

namespace {

constexpr double kU32Max = 4294967295.0;
constexpr double kTwoPi = 6.283185307179586;

// Reference white on the 0..100 scale.
constexpr double kWhiteX = 95.0489;
constexpr double kWhiteY = 100.0;
constexpr double kWhiteZ = 108.884;

double Linearise(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// Companding followed by the clamp to [0, 1]; NaN counts as 0.
double Compand(double v) {
    double c = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
    if (!(c > 0.0)) return 0.0;
    return c > 1.0 ? 1.0 : c;
}

double LabF(double t) {
    constexpr double kEpsilon = 216.0 / 24389.0;
    return t > kEpsilon ? std::pow(t, 1.0 / 3.0) : t / g_LabInverseSlope + g_LabInverseOffset;
}

double LabFInverse(double t) {
    return t > g_LabInverseDelta ? t * t * t : (t - g_LabInverseOffset) * g_LabInverseSlope;
}

// Truncation toward zero into 0 .. maximum, decided in double so that no
// out-of-range or NaN value reaches the integer conversion.
uint32_t TruncU32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= kU32Max) return 4294967295u;
    return static_cast<uint32_t>(v);
}

uint16_t RoundU16(double v) {
    v += 0.5;
    if (!(v > 0.0)) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<uint16_t>(v);
}

uint32_t RoundU32(double v) { return TruncU32(v + 0.5); }

uint32_t Encode(double v, double lo, double hi) {
    if (!(v > lo)) v = lo;  // NaN encodes as the low end
    if (v > hi) v = hi;
    return TruncU32((v - lo) / (hi - lo) * kU32Max);
}

double Decode(uint32_t code, double lo, double hi) { return code / kU32Max * (hi - lo) + lo; }

template <class T>
void Put(T* out, T v) {
    if (out) *out = v;
}

}  // namespace

void ImgSrgbToXyz(double r, double g, double b, double* x, double* y, double* z) {
    double lr = Linearise(r), lg = Linearise(g), lb = Linearise(b);
    *x = 0.4124564 * lr + 0.3575761 * lg + 0.1804375 * lb;
    *y = 0.2126729 * lr + 0.7151522 * lg + 0.072175 * lb;
    *z = 0.0193339 * lr + 0.119192 * lg + 0.9503041 * lb;
}

void ImgXyzToLinearRgb(double x, double y, double z, double* r, double* g, double* b) {
    *r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    *g = -0.969266 * x + 1.8760108 * y + 0.041556 * z;
    *b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
}

double ImgSrgbCompand(double v) { return Compand(v); }

void ImgXyzToSrgb(double x, double y, double z, double* r, double* g, double* b) {
    double lin[3];
    ImgXyzToLinearRgb(x, y, z, &lin[0], &lin[1], &lin[2]);
    *r = Compand(lin[0]);
    *g = Compand(lin[1]);
    *b = Compand(lin[2]);
}

namespace {

uint8_t Srgb8Exact(double v) { return static_cast<uint8_t>(TruncU32(Compand(v) * kU32Max) >> 24); }

// The byte is a non-decreasing function of v, so it changes at 255 linear
// values. thresholds[i] is the least double where it reaches i, found by
// bisection over the ordered bit patterns of the doubles in [0, 1], so the
// table gives exactly the byte the curve gives. bucket[] holds the byte at
// the start of each of 4096 equal steps of v; the curve rises at most 3307
// bytes per unit, so at most one threshold lies inside a step.
struct Srgb8Table {
    double thresholds[257];
    uint8_t bucket[4097];
    // For the vector loops: bucket[] as 32-bit integers, and in each step
    // the threshold that lies inside it (2.0 where none does), so that both
    // are found from the step alone.
    int32_t wideBucket[4097];
    double stepThreshold[4096];
    Srgb8Table() {
        thresholds[0] = -1.0;
        for (int i = 1; i <= 255; ++i) {
            uint64_t lo = 0, hi = 0x3FF0000000000000ull;  // the bits of 0.0 and 1.0
            while (lo < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                double v;
                std::memcpy(&v, &mid, sizeof v);
                if (Srgb8Exact(v) >= i) hi = mid;
                else lo = mid + 1;
            }
            std::memcpy(&thresholds[i], &lo, sizeof lo);
        }
        thresholds[256] = 2.0;
        for (int k = 0; k <= 4096; ++k) wideBucket[k] = bucket[k] = Srgb8Exact(k / 4096.0);
        for (int k = 0; k < 4096; ++k) {
            const double next = bucket[k] < 255 ? thresholds[bucket[k] + 1] : 2.0;
            stepThreshold[k] = next < (k + 1) / 4096.0 ? next : 2.0;
        }
    }
};

const Srgb8Table& Srgb8() {
    static const Srgb8Table table;
    return table;
}

}  // namespace

uint8_t ImgLinearToSrgb8(double v) {
    if (!(v > 0.0)) return Srgb8Exact(v);
    if (v >= 1.0) return 255;
    const Srgb8Table& t = Srgb8();
    uint32_t b = t.bucket[static_cast<int>(v * 4096.0)];
    while (b < 255 && v >= t.thresholds[b + 1]) ++b;
    return static_cast<uint8_t>(b);
}

namespace {

#if defined(__x86_64__)
// The scalar matrix rounds every product and sum; in a GNU dialect GCC
// would fuse a product and a sum of vector intrinsics into one rounding.
#if defined(__clang__)
#define KV_COLOUR_AVX512 __attribute__((target("avx512f,avx512vl")))
#else
#define KV_COLOUR_AVX512 __attribute__((target("avx512f,avx512vl"), optimize("fp-contract=off")))
#endif

bool HaveAvx512() { return ImgSimdLevel() >= kImgSimdAvx512; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// ImgLinearToSrgb8 of eight values: the bucket's byte, one more where the
// value reaches the threshold inside its step (a step holds at most one),
// 0 for values not above 0 (NaN included), 255 from 1 up.
KV_COLOUR_AVX512 __m256i Srgb8Lanes(__m512d v, const Srgb8Table& t) {
    const __mmask8 above = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_GT_OQ);
    const __mmask8 below1 = _mm512_cmp_pd_mask(v, _mm512_set1_pd(1.0), _CMP_LT_OQ);
    const __mmask8 mid = above & below1;
    const __m256i k = _mm512_cvttpd_epi32(_mm512_maskz_mul_pd(mid, v, _mm512_set1_pd(4096.0)));
    __m256i b = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), mid, k, t.wideBucket, 4);
    const __m512d next = _mm512_mask_i32gather_pd(_mm512_set1_pd(2.0), mid, k, t.stepThreshold, 8);
    const __mmask8 reach = _mm512_mask_cmp_pd_mask(mid, v, next, _CMP_GE_OQ);
    b = _mm256_mask_add_epi32(b, reach, b, _mm256_set1_epi32(1));
    return _mm256_mask_mov_epi32(b, above & static_cast<__mmask8>(~below1), _mm256_set1_epi32(255));
}

// Eight pixels of ImgXyzToSrgb8Row.
KV_COLOUR_AVX512 void XyzToSrgb8Lanes(const double* x, const double* y, const double* z, uint8_t* rgb, const Srgb8Table& t) {
    const __m512d X = _mm512_loadu_pd(x), Y = _mm512_loadu_pd(y), Z = _mm512_loadu_pd(z);
    const __m512d r = _mm512_sub_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(3.2404542), X), _mm512_mul_pd(_mm512_set1_pd(1.5371385), Y)),
                                    _mm512_mul_pd(_mm512_set1_pd(0.4985314), Z));
    const __m512d g = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(-0.969266), X), _mm512_mul_pd(_mm512_set1_pd(1.8760108), Y)),
                                    _mm512_mul_pd(_mm512_set1_pd(0.041556), Z));
    const __m512d b = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(0.0556434), X), _mm512_mul_pd(_mm512_set1_pd(0.2040259), Y)),
                                    _mm512_mul_pd(_mm512_set1_pd(1.0572252), Z));
    alignas(32) int32_t bytes[3][8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes[0]), Srgb8Lanes(r, t));
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes[1]), Srgb8Lanes(g, t));
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes[2]), Srgb8Lanes(b, t));
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(bytes[c][i]);
}

#pragma GCC diagnostic pop
#endif

}  // namespace

void ImgXyzToSrgb8Row(const double* x, const double* y, const double* z, int64_t n, uint8_t* rgb) {
    int64_t i = 0;
#if defined(__x86_64__)
    if (HaveAvx512()) {
        const Srgb8Table& t = Srgb8();
        for (; i + 8 <= n; i += 8) XyzToSrgb8Lanes(x + i, y + i, z + i, rgb + 3 * i, t);
    }
#endif
    for (; i < n; ++i) {
        double lin[3];
        ImgXyzToLinearRgb(x[i], y[i], z[i], &lin[0], &lin[1], &lin[2]);
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = ImgLinearToSrgb8(lin[c]);
    }
}

void ImgLchToLab(double l, double c, double h, double* outL, double* a, double* b) {
    if (!std::isfinite(h)) h = 0.0;
    if (std::fabs(h) > 64.0 * 6.2831853) h = std::fmod(h, 6.2831853);
    while (h > 3.14159265) h -= 6.2831853;
    while (h < -3.14159265) h += 6.2831853;
    if (c < 0.0) c = 0.0;
    Put(outL, l);
    Put(a, c * std::cos(h));
    Put(b, c * std::sin(h));
}

int32_t ImgXyzToLab(double x, double y, double z, double* l, double* a, double* bb) {
    double fx = LabF(x * 100.0 / kWhiteX);
    double fy = LabF(y * 100.0 / kWhiteY);
    double fz = LabF(z * 100.0 / kWhiteZ);
    Put(l, 116.0 * fy - 16.0);
    Put(a, 500.0 * (fx - fy));
    Put(bb, 200.0 * (fy - fz));
    return 1;
}

void ImgLabToXyz(double l, double a, double bb, double* x, double* y, double* z) {
    double fy = (l + 16.0) / 116.0;
    double fx = fy + a / 500.0;
    double fz = fy - bb / 200.0;
    Put(x, LabFInverse(fx) * kWhiteX / 100.0);
    Put(y, LabFInverse(fy));
    Put(z, LabFInverse(fz) * kWhiteZ / 100.0);
}

void ImgRgb32ToXyz(uint32_t r, uint32_t g, uint32_t b, double* x, double* y, double* z) {
    double cx, cy, cz;
    ImgSrgbToXyz(r / kU32Max, g / kU32Max, b / kU32Max, &cx, &cy, &cz);
    Put(x, cx);
    Put(y, cy);
    Put(z, cz);
}

void ImgXyzToRgb32(double x, double y, double z, uint32_t* r, uint32_t* g, uint32_t* b) {
    double cr, cg, cb;
    ImgXyzToSrgb(x, y, z, &cr, &cg, &cb);
    Put(r, TruncU32(cr * kU32Max));
    Put(g, TruncU32(cg * kU32Max));
    Put(b, TruncU32(cb * kU32Max));
}

void ImgRgb16ToHsv16(uint16_t r, uint16_t g, uint16_t b, uint16_t* h, uint16_t* s, uint16_t* v) {
    int32_t mx = r > g ? r : g;
    if (b > mx) mx = b;
    int32_t mn = r < g ? r : g;
    if (b < mn) mn = b;
    int32_t d = mx - mn;
    int32_t hue = 0;
    if (d != 0) {
        if (r == mx) {
            hue = ((g - b) * 10922 / d + 65535) % 65535;
        } else if (g == mx) {
            hue = (b - r) * 10922 / d + 21844;
        } else {
            hue = (r - g) * 10922 / d + 43688;
        }
    }
    Put(h, static_cast<uint16_t>(hue));
    Put(s, static_cast<uint16_t>(mx == 0 ? 0u : static_cast<uint32_t>(d) * 65534u / static_cast<uint32_t>(mx)));
    Put(v, static_cast<uint16_t>(mx));
}

void ImgHsv16ToRgb16(uint16_t h, uint16_t s, uint16_t v, uint16_t* r, uint16_t* g, uint16_t* b) {
    if (s == 0) {
        Put(r, v);
        Put(g, v);
        Put(b, v);
        return;
    }
    double hh = h / 10922.0;
    int i = static_cast<int>(hh);
    double f = hh - i;
    double ss = s / 65534.0;
    uint16_t p = RoundU16((1.0 - ss) * v);
    uint16_t q = RoundU16((1.0 - ss * f) * v);
    uint16_t t = RoundU16((1.0 - (1.0 - f) * ss) * v);
    uint16_t c[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    const uint16_t* o = c[i % 6];
    Put(r, o[0]);
    Put(g, o[1]);
    Put(b, o[2]);
}

void ImgRgb32ToHsv32(uint32_t r, uint32_t g, uint32_t b, uint32_t* h, uint32_t* s, uint32_t* v) {
    uint32_t mx = r > g ? r : g;
    if (b > mx) mx = b;
    uint32_t mn = r < g ? r : g;
    if (b < mn) mn = b;
    double d = static_cast<double>(mx) - mn;
    uint32_t hue = 0;
    if (mx != mn) {
        if (r == mx) {
            // The sum lies in (0, 2 x 4294967295), so the truncation is in range.
            uint64_t t = static_cast<uint64_t>((static_cast<double>(g) - b) * 715827882.0 / d + kU32Max);
            hue = static_cast<uint32_t>(t % 4294967295u);
        } else if (g == mx) {
            int64_t t = static_cast<int64_t>((static_cast<double>(b) - r) * 715827882.0 / d);
            hue = static_cast<uint32_t>(t + 1431655764);
        } else {
            int64_t t = static_cast<int64_t>((static_cast<double>(r) - g) * 715827882.0 / d);
            hue = static_cast<uint32_t>(t + 2863311528);
        }
    }
    Put(h, hue);
    Put(s, mx == 0 ? 0u : TruncU32(d * 4294967294.0 / mx));
    Put(v, mx);
}

void ImgHsv32ToRgb32(uint32_t h, uint32_t s, uint32_t v, uint32_t* r, uint32_t* g, uint32_t* b) {
    if (s == 0) {
        Put(r, v);
        Put(g, v);
        Put(b, v);
        return;
    }
    double hh = h / 715827882.0;
    int i = static_cast<int>(hh);
    double f = hh - i;
    double ss = s / 4294967294.0;
    uint32_t p = RoundU32((1.0 - ss) * v);
    uint32_t q = RoundU32((1.0 - ss * f) * v);
    uint32_t t = RoundU32((1.0 - (1.0 - f) * ss) * v);
    uint32_t c[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    const uint32_t* o = c[i % 6];
    Put(r, o[0]);
    Put(g, o[1]);
    Put(b, o[2]);
}

uint32_t ImgEncodeXyzU32(double v) { return Encode(v, 0.0, 1.1); }
uint32_t ImgEncodeLightnessU32(double v) { return Encode(v, 0.0, 100.0); }
uint32_t ImgEncodeAbU32(double v) { return Encode(v, -128.0, 127.0); }
uint32_t ImgEncodeChromaU32(double v) { return Encode(v, 0.0, 135.0); }

uint32_t ImgEncodeHueU32(double v) {
    // The hue is wrapped, not clamped. Angles far outside one turn are first
    // reduced with fmod so that the step-wise wrap below stays short; angles
    // within a few turns wrap exactly as by repeated steps. NaN and infinity
    // have no angle and encode as 0.
    if (!std::isfinite(v)) return 0;
    if (std::fabs(v) > 64.0 * kTwoPi) v = std::fmod(v, kTwoPi);
    while (v > kTwoPi) v -= kTwoPi;
    while (v < 0.0) v += kTwoPi;
    return TruncU32(v / kTwoPi * kU32Max);
}

double ImgDecodeXyzU32(uint32_t code) { return Decode(code, 0.0, 1.1); }
double ImgDecodeLightnessU32(uint32_t code) { return Decode(code, 0.0, 100.0); }
double ImgDecodeAbU32(uint32_t code) { return Decode(code, -128.0, 127.0); }
double ImgDecodeChromaU32(uint32_t code) { return Decode(code, 0.0, 135.0); }
double ImgDecodeHueU32(uint32_t code) { return Decode(code, 0.0, kTwoPi); }

void ImgWavelengthToXyz(double nm, double* x, double* y, double* z) {
    double cx = 0.0, cy = 0.0, cz = 0.0;
    // Beyond 831 nm (and for NaN) every entry involved is missing.
    if (nm >= 0.0 && nm < 831.0) {
        uint32_t i = static_cast<uint32_t>(nm);
        auto entry = [](const double* table, int64_t k) { return k >= 0 && k < kCieTableSize ? table[k] : 0.0; };
        int64_t k = static_cast<int64_t>(i) - 360;
        if (nm == i) {
            cx = entry(g_CieXBar, k);
            cy = entry(g_CieYBar, k);
            cz = entry(g_CieZBar, k);
        } else {
            double f = nm - i;
            cx = entry(g_CieXBar, k) * (1.0 - f) + entry(g_CieXBar, k + 1) * f;
            cy = entry(g_CieYBar, k) * (1.0 - f) + entry(g_CieYBar, k + 1) * f;
            cz = entry(g_CieZBar, k) * (1.0 - f) + entry(g_CieZBar, k + 1) * f;
        }
    }
    Put(x, cx);
    Put(y, cy);
    Put(z, cz);
}
