// Vector code written once for every width.
//
// How a kernel is written for several widths:
//  1. Write the loop as a static member template `template <class V> static
//     bool Run(...)` of a kernel struct, using only the members of V below
//     (V::Load, V::Min<T>, V::Add32 ...) and V::kBytes for the step. No
//     intrinsic appears in it, and nothing in it has a target attribute.
//     Its arguments are pointers and numbers (they are passed by value);
//     its helpers take vectors by const reference.
//  2. Call it through ImgSimdRun<Kernel>(level, args...), with the level read
//     once per call of the row worker from ImgSimdLevel(). It runs the
//     kernel's instance for VecAvx512, VecAvx2 or VecSse4 and returns Run's
//     result (false where a span is too short for a vector), or false at the
//     scalar level: the caller then runs its plain code.
//  3. The instance for each width is made by one entry function carrying that
//     width's target attribute and `flatten`, which inlines the kernel and the
//     members of V into it: each instance is compiled for its own instruction
//     set, and no code of a wider one leaks into it.
//  4. The plain code stays the reference: every vector path gives its results
//     bit for bit (same operations in the same order where they round; exact
//     integer steps where the plain code's result is provably exact). Its
//     tests run every level of kvtest::SimdLevels() under kvtest::SimdCap, on
//     widths around every vector length.
// A new member goes into all three widths at once; where a width lacks the
// instruction, the member builds the step from those it has (as VecAvx2 and
// VecSse4 do for unsigned 32-bit samples in doubles).
//
// Clang (the fuzz build) cannot inline the members into a kernel compiled
// without their target, so there ImgSimdRun always returns false; so too
// without optimisation (below).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/simd_level.h"

// Without optimisation GCC does not flatten the entries, and a kernel
// compiled without a target would pass its vectors to the members in the
// other convention: unoptimised builds (-O0) run the plain code. A build may
// also leave the widths out itself (-DKV_SIMD_WIDTHS=0); the level tests
// then fail, as no level's code runs.
#if !defined(KV_SIMD_WIDTHS)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__OPTIMIZE__)
#define KV_SIMD_WIDTHS 1
#else
#define KV_SIMD_WIDTHS 0
#endif
#endif

#define KV_SIMD_TARGET_SSE4 "sse2,ssse3,sse4.1,sse4.2,popcnt"
#define KV_SIMD_TARGET_AVX2 KV_SIMD_TARGET_SSE4 ",avx,avx2,fma,bmi,bmi2,f16c,lzcnt"
#define KV_SIMD_TARGET_AVX512 KV_SIMD_TARGET_AVX2 ",avx512f,avx512bw,avx512cd,avx512dq,avx512vl"

#define KV_SIMD_MEMBER(t) __attribute__((target(t))) static inline

// A kernel's own helpers have no target until the entry inlines them, so
// they take vectors by const reference: by value GCC notes an ABI change
// for calls that never remain. Its warning of the same for the members'
// results is off here.
#pragma GCC diagnostic ignored "-Wpsabi"

// GCC 12's AVX-512 headers fill unused lanes from a variable initialised by
// itself, which -Wuninitialized reports where the intrinsics inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Members every width has. I: integer vector; D: doubles. Lanes are named by
// their width: 16-bit lanes (Add16 ...), 32-bit lanes (Add32 ...), 64-bit
// lanes (Add64 ...). Loads and stores are unaligned. Widening loads read
// kBytes / 2 (to 16-bit lanes from bytes, to 32-bit lanes from 16-bit
// samples) or kBytes / 4 samples (to 32-bit lanes from bytes); narrowing
// stores write as many, each lane read as signed and saturated to the
// sample's range (-5 gives 0, 300 gives 255 in a byte).
//
// Every member gives the same result at every width for every input (the
// members' table test holds each to plain arithmetic at every level);
// where one width's instructions differ from another's (saturating packs
// against truncating conversions, a blend by bytes' top bits against one
// by bits), the member mends it.

// Three vectors of elements of `size` bytes (one per channel) interleaved,
// first element of each channel first: each 128-bit lane of each channel
// goes into three 16-byte blocks of the output. Element e of channel c is
// output element 3e + c: block (3e + c) / E at slot (3e + c) % E, with E
// elements a block. 3 is invertible modulo E, so a byte shuffle of each
// channel puts every element at its slot (`shuffle`), and the three channels
// then fill each slot once across the three blocks: block k takes channel
// c's bytes where takes[k][c] is set (also as bits, `takesBits`). Tables
// hold four lanes alike, for every width.
template <int size>
struct ImgInterleave3 {
    static constexpr int kElements = 16 / size;
    int8_t shuffle[3][64] = {};
    int8_t takes[3][3][64] = {};
    uint64_t takesBits[3][3] = {};
    // 512 bits: output vector k holds blocks 4k .. 4k + 3 of the output,
    // block q being block q % 3 of lane q / 3; its 64-bit words are gathered
    // from blocks 0 and 1 (gather[k][0]), then that and block 2 (gather[k][1]).
    int64_t gather[3][2][8] = {};
    // The way back (LoadInterleaved3): channel c's slots gathered from the
    // blocks as `takes` marks them, then element e taken from its slot.
    int8_t unshuffle[3][64] = {};
    constexpr ImgInterleave3() {
        for (int c = 0; c < 3; ++c)
            for (int e = 0; e < kElements; ++e) {
                const int at = 3 * e + c, block = at / kElements, slot = at % kElements;
                for (int b = 0; b < size; ++b)
                    for (int lane = 0; lane < 4; ++lane) {
                        shuffle[c][16 * lane + slot * size + b] = static_cast<int8_t>(e * size + b);
                        unshuffle[c][16 * lane + e * size + b] = static_cast<int8_t>(slot * size + b);
                        takes[block][c][16 * lane + slot * size + b] = -1;
                        takesBits[block][c] |= uint64_t(1) << (16 * lane + slot * size + b);
                    }
            }
        for (int k = 0; k < 3; ++k)
            for (int slot = 0; slot < 4; ++slot) {
                const int q = 4 * k + slot, lane = q / 3, from = q % 3;
                for (int h = 0; h < 2; ++h) {
                    gather[k][0][2 * slot + h] = (from == 1 ? 8 : 0) + 2 * lane + h;
                    gather[k][1][2 * slot + h] = from == 2 ? 8 + 2 * lane + h : 2 * slot + h;
                }
            }
    }
};
template <int size>
inline constexpr ImgInterleave3<size> kImgInterleave3{};

// ---- 128 bits: SSE4.1 / SSE4.2 ----
struct VecSse4 {
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_SSE4)
    using I = __m128i;
    using D = __m128d;
    static constexpr int kBytes = 16;
    static constexpr int kDoubles = 2;

    KV_M I Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    KV_M void Store(void* p, I v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    KV_M I Zero() { return _mm_setzero_si128(); }
    KV_M I Set16(int16_t v) { return _mm_set1_epi16(v); }
    KV_M I Set32(int32_t v) { return _mm_set1_epi32(v); }

    // Unsigned order of samples of type T.
    template <class T>
    KV_M I Min(I a, I b) {
        if constexpr (sizeof(T) == 1) return _mm_min_epu8(a, b);
        else if constexpr (sizeof(T) == 2) return _mm_min_epu16(a, b);
        else return _mm_min_epu32(a, b);
    }
    template <class T>
    KV_M I Max(I a, I b) {
        if constexpr (sizeof(T) == 1) return _mm_max_epu8(a, b);
        else if constexpr (sizeof(T) == 2) return _mm_max_epu16(a, b);
        else return _mm_max_epu32(a, b);
    }

    KV_M I Add16(I a, I b) { return _mm_add_epi16(a, b); }
    KV_M I Sub16(I a, I b) { return _mm_sub_epi16(a, b); }
    KV_M I Mul16(I a, I b) { return _mm_mullo_epi16(a, b); }
    KV_M I MaxSigned16(I a, I b) { return _mm_max_epi16(a, b); }
    KV_M I MinSigned16(I a, I b) { return _mm_min_epi16(a, b); }
    KV_M I MulHiU16(I a, I b) { return _mm_mulhi_epu16(a, b); }
    KV_M I ShiftRight16(I a, int n) { return _mm_srl_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I Add32(I a, I b) { return _mm_add_epi32(a, b); }
    KV_M I Sub32(I a, I b) { return _mm_sub_epi32(a, b); }
    KV_M I Mul32(I a, I b) { return _mm_mullo_epi32(a, b); }
    KV_M I MaxSigned32(I a, I b) { return _mm_max_epi32(a, b); }
    KV_M I MinSigned32(I a, I b) { return _mm_min_epi32(a, b); }
    KV_M I ShiftRight32(I a, int n) { return _mm_srl_epi32(a, _mm_cvtsi32_si128(n)); }
    // The upper 32 bits of the unsigned products.
    KV_M I MulHiU32(I a, I b) {
        const __m128i even = _mm_srli_epi64(_mm_mul_epu32(a, b), 32);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_blend_epi16(even, odd, 0xCC);
    }

    KV_M I LoadBytesTo16(const uint8_t* p) { return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
    template <class T>
    KV_M I LoadTo32(const T* p) {
        if constexpr (sizeof(T) == 1) {
            int32_t v;
            std::memcpy(&v, p, 4);
            return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(v));
        } else {
            return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        }
    }
    KV_M void Store16ToBytes(uint8_t* p, I v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); }
    // To bytes through signed 16-bit lanes (a pack to unsigned ones would
    // read 32768 .. 65535 as negative in the second pack).
    template <class T>
    KV_M void Store32To(T* p, I v) {
        if constexpr (sizeof(T) == 1) {
            const __m128i w = _mm_packs_epi32(v, v);
            const int32_t b = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
            std::memcpy(p, &b, 4);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(v, v));
        }
    }

    KV_M D SetD(double v) { return _mm_set1_pd(v); }
    KV_M D AddD(D a, D b) { return _mm_add_pd(a, b); }
    KV_M D MulD(D a, D b) { return _mm_mul_pd(a, b); }
    KV_M D DivD(D a, D b) { return _mm_div_pd(a, b); }
    // NaN in a gives b.
    KV_M D MaxD(D a, D b) { return _mm_max_pd(a, b); }
    KV_M D MinD(D a, D b) { return _mm_min_pd(a, b); }
    KV_M D SubD(D a, D b) { return _mm_sub_pd(a, b); }
    KV_M D LoadDoubles(const double* p) { return _mm_loadu_pd(p); }

    // 64-bit lanes, and the bits of doubles read as them.
    KV_M I Set64(int64_t v) { return _mm_set1_epi64x(v); }
    KV_M I Add64(I a, I b) { return _mm_add_epi64(a, b); }
    KV_M I Sub64(I a, I b) { return _mm_sub_epi64(a, b); }
    KV_M I ShiftLeft64(I a, int n) { return _mm_sll_epi64(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftRight64(I a, int n) { return _mm_srl_epi64(a, _mm_cvtsi32_si128(n)); }
    // All ones in the 64-bit lanes where a > b (signed), else 0.
    KV_M I Greater64(I a, I b) { return _mm_cmpgt_epi64(a, b); }
    KV_M I BitsOfD(D v) { return _mm_castpd_si128(v); }
    // table[index] of each 64-bit lane.
    KV_M I Gather64(const uint64_t* table, I index) {
        return _mm_set_epi64x(static_cast<int64_t>(table[_mm_extract_epi64(index, 1)]), static_cast<int64_t>(table[_mm_cvtsi128_si64(index)]));
    }
    // The low three bytes of each 64-bit lane, one lane after another:
    // 3 x kDoubles bytes.
    KV_M void Store3BytesOf64(uint8_t* p, I v) {
        const int64_t b = _mm_cvtsi128_si64(_mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)));
        std::memcpy(p, &b, 6);
    }

    // Absolute values and arithmetic shifts of 16- and 32-bit lanes; all ones
    // in the 16-bit lanes where a > b (signed), else 0 (as Greater32 below);
    // the bytes of `yes` where the top bit of `mask`'s byte is set, of `no`
    // elsewhere (masks from comparisons set all bits or none).
    KV_M I Abs16(I a) { return _mm_abs_epi16(a); }
    KV_M I Abs32(I a) { return _mm_abs_epi32(a); }
    KV_M I Greater16(I a, I b) { return _mm_cmpgt_epi16(a, b); }
    KV_M I ShiftRightSigned16(I a, int n) { return _mm_sra_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftRightSigned32(I a, int n) { return _mm_sra_epi32(a, _mm_cvtsi32_si128(n)); }
    KV_M I Select(I mask, I yes, I no) { return _mm_blendv_epi8(no, yes, mask); }

    // Three vectors of samples of T interleaved (a[0] b[0] c[0] a[1] ...):
    // 3 x kBytes bytes (ImgInterleave3).
    template <class T>
    KV_M void StoreInterleaved3(T* p, I a, I b, I c) {
        constexpr const ImgInterleave3<sizeof(T)>& t = kImgInterleave3<sizeof(T)>;
        const I s[3] = {_mm_shuffle_epi8(a, Load(t.shuffle[0])), _mm_shuffle_epi8(b, Load(t.shuffle[1])), _mm_shuffle_epi8(c, Load(t.shuffle[2]))};
        for (int k = 0; k < 3; ++k)
            Store(reinterpret_cast<__m128i*>(p) + k, _mm_blendv_epi8(_mm_blendv_epi8(s[0], s[1], Load(t.takes[k][1])), s[2], Load(t.takes[k][2])));
    }
    // kDoubles samples as doubles, exactly.
    template <class T>
    KV_M D LoadDoubles(const T* p) {
        if constexpr (sizeof(T) == 1) {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return _mm_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
        } else if constexpr (sizeof(T) == 2) {
            int32_t v;
            std::memcpy(&v, p, 4);
            return _mm_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_cvtsi32_si128(v)));
        } else {
            const __m128i x = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi32(INT32_MIN));
            return _mm_add_pd(_mm_cvtepi32_pd(x), _mm_set1_pd(2147483648.0));
        }
    }
    // kDoubles values truncated toward zero, held to 0 .. the top of T
    // (NaN gives 0).
    template <class T>
    KV_M void StoreDoubles(T* p, D v) {
        v = _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(static_cast<double>(T(~T(0)))));
        if constexpr (sizeof(T) == 4) {
            D t = _mm_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            t = _mm_sub_pd(t, _mm_and_pd(_mm_cmpge_pd(t, _mm_set1_pd(2147483648.0)), _mm_set1_pd(4294967296.0)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_cvttpd_epi32(t));
        } else {
            const __m128i w = _mm_packus_epi32(_mm_cvttpd_epi32(v), _mm_setzero_si128());
            if constexpr (sizeof(T) == 1) {
                const uint16_t b = static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_packus_epi16(w, w)));
                std::memcpy(p, &b, 2);
            } else {
                const int32_t b = _mm_cvtsi128_si32(w);
                std::memcpy(p, &b, 4);
            }
        }
    }
    // Bits, in lanes of any width; shifts of 16- and 32-bit lanes.
    KV_M I And(I a, I b) { return _mm_and_si128(a, b); }
    KV_M I Or(I a, I b) { return _mm_or_si128(a, b); }
    KV_M I Xor(I a, I b) { return _mm_xor_si128(a, b); }
    KV_M I ShiftLeft16(I a, int n) { return _mm_sll_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftLeft32(I a, int n) { return _mm_sll_epi32(a, _mm_cvtsi32_si128(n)); }
    // All ones in the 32-bit lanes where a == b, or a > b (signed); else 0.
    KV_M I Equal32(I a, I b) { return _mm_cmpeq_epi32(a, b); }
    KV_M I Greater32(I a, I b) { return _mm_cmpgt_epi32(a, b); }
    // Bit i: the top bit of 32-bit lane i.
    KV_M uint32_t TopBits32(I v) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(v))); }
    // table[index[i]] for the bytes i of index that Widen16To32Lo (Hi)
    // takes from LoadBytesTo16(index), each by a load of its own: a gather
    // instruction is slower on many processors than its loads one by one.
    KV_M I LookupBytes32Lo(const int32_t* t, const uint8_t* i) { return _mm_setr_epi32(t[i[0]], t[i[1]], t[i[2]], t[i[3]]); }
    KV_M I LookupBytes32Hi(const int32_t* t, const uint8_t* i) { return _mm_setr_epi32(t[i[4]], t[i[5]], t[i[6]], t[i[7]]); }
    // kBytes / 2 32-bit values: hi << 16 | lo of 16-bit lane i at p[i].
    KV_M void StoreZip16(uint32_t* p, I lo, I hi) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi16(lo, hi));
    }
    // 16-bit lanes 0-3 (Lo) or 4-7 (Hi) of each 128-bit block as 32-bit
    // lanes; Narrow32To16 puts such a pair back in order (values below 65536).
    KV_M I Widen16To32Lo(I a) { return _mm_unpacklo_epi16(a, _mm_setzero_si128()); }
    KV_M I Widen16To32Hi(I a) { return _mm_unpackhi_epi16(a, _mm_setzero_si128()); }
    KV_M I Narrow32To16(I lo, I hi) { return _mm_packus_epi32(lo, hi); }
    // All ones in the 16-bit lanes where a == b; else 0.
    KV_M I Equal16(I a, I b) { return _mm_cmpeq_epi16(a, b); }
    // Bit i: the top bit of 16-bit lane i.
    KV_M uint32_t TopBits16(I v) { return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(v, _mm_setzero_si128()))); }
    // Bytes: all ones where a == b, else 0; bit i of TopBits8: the top bit
    // of byte i (kBytes bits).
    KV_M I Set8(int8_t v) { return _mm_set1_epi8(v); }
    KV_M I Sub8(I a, I b) { return _mm_sub_epi8(a, b); }
    KV_M I Equal8(I a, I b) { return _mm_cmpeq_epi8(a, b); }
    KV_M uint64_t TopBits8(I v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
    // Byte i of each 128-bit block: byte index[i] (0-15) of the same block,
    // 0 where index[i] has its top bit set.
    KV_M I ShuffleBlockBytes(I v, I index) { return _mm_shuffle_epi8(v, index); }
    // Bytes 0-7 (Lo) or 8-15 (Hi) of each 128-bit block as 16-bit lanes;
    // Narrow16To8 puts such a pair back in order (values below 256).
    KV_M I Widen8To16Lo(I a) { return _mm_unpacklo_epi8(a, _mm_setzero_si128()); }
    KV_M I Widen8To16Hi(I a) { return _mm_unpackhi_epi8(a, _mm_setzero_si128()); }
    KV_M I Narrow16To8(I lo, I hi) { return _mm_packus_epi16(lo, hi); }
    // 16-bit lanes of a and b in turn (a0 b0 a1 b1 ..), from lanes 0-3 (Lo)
    // or 4-7 (Hi) of each 128-bit block.
    KV_M I Interleave16Lo(I a, I b) { return _mm_unpacklo_epi16(a, b); }
    KV_M I Interleave16Hi(I a, I b) { return _mm_unpackhi_epi16(a, b); }
    // 32-bit lane i: a[2i] b[2i] + a[2i+1] b[2i+1] of signed 16-bit lanes.
    KV_M I MulAddPairs16(I a, I b) { return _mm_madd_epi16(a, b); }
    // 64-bit lane i: the sum of |a - b| over its eight unsigned bytes.
    KV_M I SumAbsDiff8(I a, I b) { return _mm_sad_epu8(a, b); }
    // The low half of lo, then the low half of hi (kBytes / 2 bytes each).
    KV_M I JoinLowHalves(I lo, I hi) { return _mm_unpacklo_epi64(lo, hi); }
    // kBytes / 2 bytes from lo, then kBytes / 2 bytes from hi: what
    // JoinLowHalves(Load(lo), Load(hi)) gives, reading only those bytes.
    KV_M I LoadHalves(const void* lo, const void* hi) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(static_cast<const __m128i*>(lo)), _mm_loadl_epi64(static_cast<const __m128i*>(hi)));
    }
    // The first n bytes (0 <= n <= kBytes) from p, zeros after; reads no
    // more than kBytes bytes (AVX-512 only the n).
    KV_M I LoadFirst(const void* p, int n) {
        const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)), _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        return _mm_and_si128(_mm_loadu_si128(static_cast<const __m128i*>(p)), keep);
    }
    // The sum of the 64-bit lanes (modulo 2^64), and the exact sum of the
    // signed 32-bit lanes.
    KV_M int64_t SumLanes64(I v) {
        return static_cast<int64_t>(static_cast<uint64_t>(_mm_cvtsi128_si64(v)) + static_cast<uint64_t>(_mm_extract_epi64(v, 1)));
    }
    KV_M int64_t SumLanesSigned32(I v) { return SumLanes64(_mm_add_epi64(_mm_cvtepi32_epi64(v), _mm_cvtepi32_epi64(_mm_unpackhi_epi64(v, v)))); }
    // 16-byte block k of the vector loaded from p + k x stride (kBytes / 16
    // blocks): groups of pixels spaced along a row, one group a block.
    KV_M I LoadBlocks(const void* p, ptrdiff_t stride) {
        (void)stride;
        return Load(p);
    }
    // floor(a / b) of 32-bit lanes holding integers 0 <= a < 2^24 and
    // 1 <= b < 2^24, through single precision: both are exact floats, and
    // the rounded quotient never reaches the integer n above the true one.
    // a / b = n - r / b with r >= 1 and n b = a + r < 2^24 + r, so r / b
    // exceeds n / 2^24, more than half the spacing of floats below n
    // (but for r = 1, n b = 2^24, where b is a power of two and the
    // quotient exact). Other lanes give what the conversions give, alike
    // at every width.
    KV_M I Divide24(I a, I b) { return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(a), _mm_cvtepi32_ps(b))); }
    // Three vectors of samples of T from 3 x kBytes interleaved bytes
    // (a[0] b[0] c[0] a[1] ...): the way back of StoreInterleaved3.
    template <class T>
    KV_M void LoadInterleaved3(const T* p, I& a, I& b, I& c) {
        constexpr const ImgInterleave3<sizeof(T)>& t = kImgInterleave3<sizeof(T)>;
        const I block[3] = {Load(p), Load(reinterpret_cast<const uint8_t*>(p) + 16), Load(reinterpret_cast<const uint8_t*>(p) + 32)};
        I* out[3] = {&a, &b, &c};
        for (int ch = 0; ch < 3; ++ch)
            *out[ch] = _mm_shuffle_epi8(_mm_blendv_epi8(_mm_blendv_epi8(block[0], block[1], Load(t.takes[1][ch])), block[2], Load(t.takes[2][ch])),
                                        Load(t.unshuffle[ch]));
    }
#undef KV_M
};

// ---- 256 bits: AVX2 and FMA ----
struct VecAvx2 {
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX2)
    using I = __m256i;
    using D = __m256d;
    static constexpr int kBytes = 32;
    static constexpr int kDoubles = 4;

    KV_M I Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    KV_M void Store(void* p, I v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    KV_M I Zero() { return _mm256_setzero_si256(); }
    KV_M I Set16(int16_t v) { return _mm256_set1_epi16(v); }
    KV_M I Set32(int32_t v) { return _mm256_set1_epi32(v); }

    template <class T>
    KV_M I Min(I a, I b) {
        if constexpr (sizeof(T) == 1) return _mm256_min_epu8(a, b);
        else if constexpr (sizeof(T) == 2) return _mm256_min_epu16(a, b);
        else return _mm256_min_epu32(a, b);
    }
    template <class T>
    KV_M I Max(I a, I b) {
        if constexpr (sizeof(T) == 1) return _mm256_max_epu8(a, b);
        else if constexpr (sizeof(T) == 2) return _mm256_max_epu16(a, b);
        else return _mm256_max_epu32(a, b);
    }

    KV_M I Add16(I a, I b) { return _mm256_add_epi16(a, b); }
    KV_M I Sub16(I a, I b) { return _mm256_sub_epi16(a, b); }
    KV_M I Mul16(I a, I b) { return _mm256_mullo_epi16(a, b); }
    KV_M I MaxSigned16(I a, I b) { return _mm256_max_epi16(a, b); }
    KV_M I MinSigned16(I a, I b) { return _mm256_min_epi16(a, b); }
    KV_M I MulHiU16(I a, I b) { return _mm256_mulhi_epu16(a, b); }
    KV_M I ShiftRight16(I a, int n) { return _mm256_srl_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I Add32(I a, I b) { return _mm256_add_epi32(a, b); }
    KV_M I Sub32(I a, I b) { return _mm256_sub_epi32(a, b); }
    KV_M I Mul32(I a, I b) { return _mm256_mullo_epi32(a, b); }
    KV_M I MaxSigned32(I a, I b) { return _mm256_max_epi32(a, b); }
    KV_M I MinSigned32(I a, I b) { return _mm256_min_epi32(a, b); }
    KV_M I ShiftRight32(I a, int n) { return _mm256_srl_epi32(a, _mm_cvtsi32_si128(n)); }
    KV_M I MulHiU32(I a, I b) {
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(a, b), 32);
        const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
        return _mm256_blend_epi32(even, odd, 0xAA);
    }

    KV_M I LoadBytesTo16(const uint8_t* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
    template <class T>
    KV_M I LoadTo32(const T* p) {
        if constexpr (sizeof(T) == 1) return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        else return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    KV_M void Store16ToBytes(uint8_t* p, I v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
    template <class T>
    KV_M void Store32To(T* p, I v) {
        const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
        if constexpr (sizeof(T) == 1) {
            const __m128i w = _mm_packs_epi32(lo, hi);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(lo, hi));
        }
    }

    KV_M D SetD(double v) { return _mm256_set1_pd(v); }
    KV_M D AddD(D a, D b) { return _mm256_add_pd(a, b); }
    KV_M D MulD(D a, D b) { return _mm256_mul_pd(a, b); }
    KV_M D DivD(D a, D b) { return _mm256_div_pd(a, b); }
    KV_M D MaxD(D a, D b) { return _mm256_max_pd(a, b); }
    KV_M D MinD(D a, D b) { return _mm256_min_pd(a, b); }
    KV_M D SubD(D a, D b) { return _mm256_sub_pd(a, b); }
    KV_M D LoadDoubles(const double* p) { return _mm256_loadu_pd(p); }

    KV_M I Set64(int64_t v) { return _mm256_set1_epi64x(v); }
    KV_M I Add64(I a, I b) { return _mm256_add_epi64(a, b); }
    KV_M I Sub64(I a, I b) { return _mm256_sub_epi64(a, b); }
    KV_M I ShiftLeft64(I a, int n) { return _mm256_sll_epi64(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftRight64(I a, int n) { return _mm256_srl_epi64(a, _mm_cvtsi32_si128(n)); }
    KV_M I Greater64(I a, I b) { return _mm256_cmpgt_epi64(a, b); }
    KV_M I BitsOfD(D v) { return _mm256_castpd_si256(v); }
    KV_M I Gather64(const uint64_t* table, I index) {
        return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table), index, 8);
    }
    KV_M void Store3BytesOf64(uint8_t* p, I v) {
        const __m256i six = _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                                                    0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        const __m128i twelve = _mm_or_si128(_mm256_castsi256_si128(six), _mm_slli_si128(_mm256_extracti128_si256(six, 1), 6));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), twelve);
        const int32_t last = _mm_extract_epi32(twelve, 2);
        std::memcpy(p + 8, &last, 4);
    }

    KV_M I Abs16(I a) { return _mm256_abs_epi16(a); }
    KV_M I Abs32(I a) { return _mm256_abs_epi32(a); }
    KV_M I Greater16(I a, I b) { return _mm256_cmpgt_epi16(a, b); }
    KV_M I ShiftRightSigned16(I a, int n) { return _mm256_sra_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftRightSigned32(I a, int n) { return _mm256_sra_epi32(a, _mm_cvtsi32_si128(n)); }
    KV_M I Select(I mask, I yes, I no) { return _mm256_blendv_epi8(no, yes, mask); }

    // Blocks of both lanes, then in the order of the output: lane 0's
    // three blocks, lane 1's.
    template <class T>
    KV_M void StoreInterleaved3(T* p, I a, I b, I c) {
        constexpr const ImgInterleave3<sizeof(T)>& t = kImgInterleave3<sizeof(T)>;
        const I s[3] = {_mm256_shuffle_epi8(a, Load(t.shuffle[0])), _mm256_shuffle_epi8(b, Load(t.shuffle[1])),
                        _mm256_shuffle_epi8(c, Load(t.shuffle[2]))};
        I block[3];
        for (int k = 0; k < 3; ++k)
            block[k] = _mm256_blendv_epi8(_mm256_blendv_epi8(s[0], s[1], Load(t.takes[k][1])), s[2], Load(t.takes[k][2]));
        __m256i* out = reinterpret_cast<__m256i*>(p);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(block[0], block[1], 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(block[2], block[0], 0x30));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(block[1], block[2], 0x31));
    }
    template <class T>
    KV_M D LoadDoubles(const T* p) {
        if constexpr (sizeof(T) == 1) {
            int32_t v;
            std::memcpy(&v, p, 4);
            return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
        } else if constexpr (sizeof(T) == 2) {
            return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        } else {
            const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi32(INT32_MIN));
            return _mm256_add_pd(_mm256_cvtepi32_pd(x), _mm256_set1_pd(2147483648.0));
        }
    }
    template <class T>
    KV_M void StoreDoubles(T* p, D v) {
        v = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(static_cast<double>(T(~T(0)))));
        if constexpr (sizeof(T) == 4) {
            D t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            t = _mm256_sub_pd(t, _mm256_and_pd(_mm256_cmp_pd(t, _mm256_set1_pd(2147483648.0), _CMP_GE_OQ), _mm256_set1_pd(4294967296.0)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvttpd_epi32(t));
        } else {
            const __m128i w = _mm_packus_epi32(_mm256_cvttpd_epi32(v), _mm_setzero_si128());
            if constexpr (sizeof(T) == 1) {
                const int32_t b = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
                std::memcpy(p, &b, 4);
            } else {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(p), w);
            }
        }
    }
    KV_M I And(I a, I b) { return _mm256_and_si256(a, b); }
    KV_M I Or(I a, I b) { return _mm256_or_si256(a, b); }
    KV_M I Xor(I a, I b) { return _mm256_xor_si256(a, b); }
    KV_M I ShiftLeft16(I a, int n) { return _mm256_sll_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftLeft32(I a, int n) { return _mm256_sll_epi32(a, _mm_cvtsi32_si128(n)); }
    KV_M I Equal32(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
    KV_M I Greater32(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
    KV_M uint32_t TopBits32(I v) { return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v))); }
    KV_M I LookupBytes32Lo(const int32_t* t, const uint8_t* i) {
        return _mm256_setr_epi32(t[i[0]], t[i[1]], t[i[2]], t[i[3]], t[i[8]], t[i[9]], t[i[10]], t[i[11]]);
    }
    KV_M I LookupBytes32Hi(const int32_t* t, const uint8_t* i) {
        return _mm256_setr_epi32(t[i[4]], t[i[5]], t[i[6]], t[i[7]], t[i[12]], t[i[13]], t[i[14]], t[i[15]]);
    }
    KV_M void StoreZip16(uint32_t* p, I lo, I hi) {
        // The unpacks work within 128-bit halves: their halves go out in turn.
        const __m256i a = _mm256_unpacklo_epi16(lo, hi), b = _mm256_unpackhi_epi16(lo, hi);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 8), _mm256_permute2x128_si256(a, b, 0x31));
    }
    KV_M I Widen16To32Lo(I a) { return _mm256_unpacklo_epi16(a, _mm256_setzero_si256()); }
    KV_M I Widen16To32Hi(I a) { return _mm256_unpackhi_epi16(a, _mm256_setzero_si256()); }
    KV_M I Narrow32To16(I lo, I hi) { return _mm256_packus_epi32(lo, hi); }
    KV_M I Equal16(I a, I b) { return _mm256_cmpeq_epi16(a, b); }
    KV_M uint32_t TopBits16(I v) {
        // The pack works within 128-bit halves: lanes 0-7 land in bits 0-7, lanes 8-15 in bits 16-23.
        const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(v, _mm256_setzero_si256())));
        return (m & 0xFF) | (m >> 8 & 0xFF00);
    }
    KV_M I Set8(int8_t v) { return _mm256_set1_epi8(v); }
    KV_M I Sub8(I a, I b) { return _mm256_sub_epi8(a, b); }
    KV_M I Equal8(I a, I b) { return _mm256_cmpeq_epi8(a, b); }
    KV_M uint64_t TopBits8(I v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
    KV_M I ShuffleBlockBytes(I v, I index) { return _mm256_shuffle_epi8(v, index); }
    KV_M I Widen8To16Lo(I a) { return _mm256_unpacklo_epi8(a, _mm256_setzero_si256()); }
    KV_M I Widen8To16Hi(I a) { return _mm256_unpackhi_epi8(a, _mm256_setzero_si256()); }
    KV_M I Narrow16To8(I lo, I hi) { return _mm256_packus_epi16(lo, hi); }
    KV_M I Interleave16Lo(I a, I b) { return _mm256_unpacklo_epi16(a, b); }
    KV_M I Interleave16Hi(I a, I b) { return _mm256_unpackhi_epi16(a, b); }
    KV_M I MulAddPairs16(I a, I b) { return _mm256_madd_epi16(a, b); }
    KV_M I SumAbsDiff8(I a, I b) { return _mm256_sad_epu8(a, b); }
    KV_M I JoinLowHalves(I lo, I hi) { return _mm256_permute2x128_si256(lo, hi, 0x20); }
    KV_M I LoadHalves(const void* lo, const void* hi) {
        return _mm256_loadu2_m128i(static_cast<const __m128i*>(hi), static_cast<const __m128i*>(lo));
    }
    KV_M I LoadFirst(const void* p, int n) {
        const __m256i iota = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                              26, 27, 28, 29, 30, 31);
        return _mm256_and_si256(_mm256_loadu_si256(static_cast<const __m256i*>(p)), _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n)), iota));
    }
    KV_M int64_t SumLanes64(I v) {
        return VecSse4::SumLanes64(_mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
    KV_M int64_t SumLanesSigned32(I v) {
        return SumLanes64(_mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)), _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1))));
    }
    KV_M I LoadBlocks(const void* p, ptrdiff_t stride) {
        const __m128i* q = static_cast<const __m128i*>(p);
        return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(reinterpret_cast<const uint8_t*>(q) + stride), q);
    }
    KV_M I Divide24(I a, I b) { return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(a), _mm256_cvtepi32_ps(b))); }
    // Memory blocks 0-2 hold lane 0's three blocks, 3-5 lane 1's (as
    // StoreInterleaved3 wrote them).
    template <class T>
    KV_M void LoadInterleaved3(const T* p, I& a, I& b, I& c) {
        constexpr const ImgInterleave3<sizeof(T)>& t = kImgInterleave3<sizeof(T)>;
        const __m128i* q = reinterpret_cast<const __m128i*>(p);
        const I block[3] = {_mm256_loadu2_m128i(q + 3, q), _mm256_loadu2_m128i(q + 4, q + 1), _mm256_loadu2_m128i(q + 5, q + 2)};
        I* out[3] = {&a, &b, &c};
        for (int ch = 0; ch < 3; ++ch)
            *out[ch] = _mm256_shuffle_epi8(
                _mm256_blendv_epi8(_mm256_blendv_epi8(block[0], block[1], Load(t.takes[1][ch])), block[2], Load(t.takes[2][ch])),
                Load(t.unshuffle[ch]));
    }
#undef KV_M
};

// ---- 512 bits: AVX-512 F, BW, DQ, VL ----
struct VecAvx512 {
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX512)
    using I = __m512i;
    using D = __m512d;
    static constexpr int kBytes = 64;
    static constexpr int kDoubles = 8;

    KV_M I Load(const void* p) { return _mm512_loadu_si512(p); }
    KV_M void Store(void* p, I v) { _mm512_storeu_si512(p, v); }
    KV_M I Zero() { return _mm512_setzero_si512(); }
    KV_M I Set16(int16_t v) { return _mm512_set1_epi16(v); }
    KV_M I Set32(int32_t v) { return _mm512_set1_epi32(v); }

    template <class T>
    KV_M I Min(I a, I b) {
        if constexpr (sizeof(T) == 1) return _mm512_min_epu8(a, b);
        else if constexpr (sizeof(T) == 2) return _mm512_min_epu16(a, b);
        else return _mm512_min_epu32(a, b);
    }
    template <class T>
    KV_M I Max(I a, I b) {
        if constexpr (sizeof(T) == 1) return _mm512_max_epu8(a, b);
        else if constexpr (sizeof(T) == 2) return _mm512_max_epu16(a, b);
        else return _mm512_max_epu32(a, b);
    }

    KV_M I Add16(I a, I b) { return _mm512_add_epi16(a, b); }
    KV_M I Sub16(I a, I b) { return _mm512_sub_epi16(a, b); }
    KV_M I Mul16(I a, I b) { return _mm512_mullo_epi16(a, b); }
    KV_M I MaxSigned16(I a, I b) { return _mm512_max_epi16(a, b); }
    KV_M I MinSigned16(I a, I b) { return _mm512_min_epi16(a, b); }
    KV_M I MulHiU16(I a, I b) { return _mm512_mulhi_epu16(a, b); }
    KV_M I ShiftRight16(I a, int n) { return _mm512_srl_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I Add32(I a, I b) { return _mm512_add_epi32(a, b); }
    KV_M I Sub32(I a, I b) { return _mm512_sub_epi32(a, b); }
    KV_M I Mul32(I a, I b) { return _mm512_mullo_epi32(a, b); }
    KV_M I MaxSigned32(I a, I b) { return _mm512_max_epi32(a, b); }
    KV_M I MinSigned32(I a, I b) { return _mm512_min_epi32(a, b); }
    KV_M I ShiftRight32(I a, int n) { return _mm512_srl_epi32(a, _mm_cvtsi32_si128(n)); }
    KV_M I MulHiU32(I a, I b) {
        const __m512i even = _mm512_srli_epi64(_mm512_mul_epu32(a, b), 32);
        const __m512i odd = _mm512_mul_epu32(_mm512_srli_epi64(a, 32), _mm512_srli_epi64(b, 32));
        return _mm512_mask_blend_epi32(0xAAAA, even, odd);
    }

    KV_M I LoadBytesTo16(const uint8_t* p) { return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
    template <class T>
    KV_M I LoadTo32(const T* p) {
        if constexpr (sizeof(T) == 1) return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        else return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    // Negative lanes to 0 first: the conversions saturate unsigned lanes.
    KV_M void Store16ToBytes(uint8_t* p, I v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtusepi16_epi8(_mm512_max_epi16(v, _mm512_setzero_si512())));
    }
    template <class T>
    KV_M void Store32To(T* p, I v) {
        const __m512i u = _mm512_max_epi32(v, _mm512_setzero_si512());
        if constexpr (sizeof(T) == 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtusepi32_epi8(u));
        else _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtusepi32_epi16(u));
    }

    KV_M D SetD(double v) { return _mm512_set1_pd(v); }
    KV_M D AddD(D a, D b) { return _mm512_add_pd(a, b); }
    KV_M D MulD(D a, D b) { return _mm512_mul_pd(a, b); }
    KV_M D DivD(D a, D b) { return _mm512_div_pd(a, b); }
    KV_M D MaxD(D a, D b) { return _mm512_max_pd(a, b); }
    KV_M D MinD(D a, D b) { return _mm512_min_pd(a, b); }
    KV_M D SubD(D a, D b) { return _mm512_sub_pd(a, b); }
    KV_M D LoadDoubles(const double* p) { return _mm512_loadu_pd(p); }

    KV_M I Set64(int64_t v) { return _mm512_set1_epi64(v); }
    KV_M I Add64(I a, I b) { return _mm512_add_epi64(a, b); }
    KV_M I Sub64(I a, I b) { return _mm512_sub_epi64(a, b); }
    KV_M I ShiftLeft64(I a, int n) { return _mm512_sll_epi64(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftRight64(I a, int n) { return _mm512_srl_epi64(a, _mm_cvtsi32_si128(n)); }
    KV_M I Greater64(I a, I b) { return _mm512_movm_epi64(_mm512_cmpgt_epi64_mask(a, b)); }
    KV_M I BitsOfD(D v) { return _mm512_castpd_si512(v); }
    KV_M I Gather64(const uint64_t* table, I index) { return _mm512_i64gather_epi64(index, table, 8); }
    KV_M void Store3BytesOf64(uint8_t* p, I v) {
        const __m128i twelve = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        const __m256i packed = _mm256_shuffle_epi8(_mm512_cvtepi64_epi32(v), _mm256_broadcastsi128_si256(twelve));
        _mm_mask_storeu_epi8(p, 0x0FFF, _mm256_castsi256_si128(packed));
        _mm_mask_storeu_epi8(p + 12, 0x0FFF, _mm256_extracti128_si256(packed, 1));
    }

    KV_M I Abs16(I a) { return _mm512_abs_epi16(a); }
    KV_M I Abs32(I a) { return _mm512_abs_epi32(a); }
    KV_M I Greater16(I a, I b) { return _mm512_movm_epi16(_mm512_cmpgt_epi16_mask(a, b)); }
    KV_M I ShiftRightSigned16(I a, int n) { return _mm512_sra_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftRightSigned32(I a, int n) { return _mm512_sra_epi32(a, _mm_cvtsi32_si128(n)); }
    // By each byte's top bit, as the blends of the other widths.
    KV_M I Select(I mask, I yes, I no) { return _mm512_mask_blend_epi8(_mm512_movepi8_mask(mask), no, yes); }

    // Blocks of the four lanes, then in the order of the output.
    template <class T>
    KV_M void StoreInterleaved3(T* p, I a, I b, I c) {
        constexpr const ImgInterleave3<sizeof(T)>& t = kImgInterleave3<sizeof(T)>;
        const I s[3] = {_mm512_shuffle_epi8(a, Load(t.shuffle[0])), _mm512_shuffle_epi8(b, Load(t.shuffle[1])), _mm512_shuffle_epi8(c, Load(t.shuffle[2]))};
        I block[3];
        for (int k = 0; k < 3; ++k)
            block[k] = _mm512_mask_blend_epi8(t.takesBits[k][2], _mm512_mask_blend_epi8(t.takesBits[k][1], s[0], s[1]), s[2]);
        for (int k = 0; k < 3; ++k) {
            const I two = _mm512_permutex2var_epi64(block[0], Load(t.gather[k][0]), block[1]);
            Store(reinterpret_cast<__m512i*>(p) + k, _mm512_permutex2var_epi64(two, Load(t.gather[k][1]), block[2]));
        }
    }
    template <class T>
    KV_M D LoadDoubles(const T* p) {
        if constexpr (sizeof(T) == 1) return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        else if constexpr (sizeof(T) == 2) return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        else return _mm512_cvtepu32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    template <class T>
    KV_M void StoreDoubles(T* p, D v) {
        v = _mm512_min_pd(_mm512_max_pd(v, _mm512_setzero_pd()), _mm512_set1_pd(static_cast<double>(T(~T(0)))));
        const __m256i q = _mm512_cvttpd_epu32(v);
        if constexpr (sizeof(T) == 1) _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi8(q));
        else if constexpr (sizeof(T) == 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi16(q));
        else _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), q);
    }
    KV_M I And(I a, I b) { return _mm512_and_si512(a, b); }
    KV_M I Or(I a, I b) { return _mm512_or_si512(a, b); }
    KV_M I Xor(I a, I b) { return _mm512_xor_si512(a, b); }
    KV_M I ShiftLeft16(I a, int n) { return _mm512_sll_epi16(a, _mm_cvtsi32_si128(n)); }
    KV_M I ShiftLeft32(I a, int n) { return _mm512_sll_epi32(a, _mm_cvtsi32_si128(n)); }
    KV_M I Equal32(I a, I b) { return _mm512_movm_epi32(_mm512_cmpeq_epi32_mask(a, b)); }
    KV_M I Greater32(I a, I b) { return _mm512_movm_epi32(_mm512_cmpgt_epi32_mask(a, b)); }
    KV_M uint32_t TopBits32(I v) { return static_cast<uint32_t>(_mm512_movepi32_mask(v)); }
    KV_M I LookupBytes32Lo(const int32_t* t, const uint8_t* i) {
        return _mm512_setr_epi32(t[i[0]], t[i[1]], t[i[2]], t[i[3]], t[i[8]], t[i[9]], t[i[10]], t[i[11]], t[i[16]], t[i[17]], t[i[18]],
                                 t[i[19]], t[i[24]], t[i[25]], t[i[26]], t[i[27]]);
    }
    KV_M I LookupBytes32Hi(const int32_t* t, const uint8_t* i) {
        return _mm512_setr_epi32(t[i[4]], t[i[5]], t[i[6]], t[i[7]], t[i[12]], t[i[13]], t[i[14]], t[i[15]], t[i[20]], t[i[21]], t[i[22]],
                                 t[i[23]], t[i[28]], t[i[29]], t[i[30]], t[i[31]]);
    }
    KV_M void StoreZip16(uint32_t* p, I lo, I hi) {
        // The unpacks work within 128-bit quarters: their quarters go out in turn.
        const __m512i a = _mm512_unpacklo_epi16(lo, hi), b = _mm512_unpackhi_epi16(lo, hi);
        _mm512_storeu_si512(p, _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), b));
        _mm512_storeu_si512(p + 16, _mm512_permutex2var_epi64(a, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), b));
    }
    KV_M I Widen16To32Lo(I a) { return _mm512_unpacklo_epi16(a, _mm512_setzero_si512()); }
    KV_M I Widen16To32Hi(I a) { return _mm512_unpackhi_epi16(a, _mm512_setzero_si512()); }
    KV_M I Narrow32To16(I lo, I hi) { return _mm512_packus_epi32(lo, hi); }
    KV_M I Equal16(I a, I b) { return _mm512_movm_epi16(_mm512_cmpeq_epi16_mask(a, b)); }
    KV_M uint32_t TopBits16(I v) { return static_cast<uint32_t>(_mm512_movepi16_mask(v)); }
    KV_M I Set8(int8_t v) { return _mm512_set1_epi8(v); }
    KV_M I Sub8(I a, I b) { return _mm512_sub_epi8(a, b); }
    KV_M I Equal8(I a, I b) { return _mm512_movm_epi8(_mm512_cmpeq_epi8_mask(a, b)); }
    KV_M uint64_t TopBits8(I v) { return _mm512_movepi8_mask(v); }
    KV_M I ShuffleBlockBytes(I v, I index) { return _mm512_shuffle_epi8(v, index); }
    KV_M I Widen8To16Lo(I a) { return _mm512_unpacklo_epi8(a, _mm512_setzero_si512()); }
    KV_M I Widen8To16Hi(I a) { return _mm512_unpackhi_epi8(a, _mm512_setzero_si512()); }
    KV_M I Narrow16To8(I lo, I hi) { return _mm512_packus_epi16(lo, hi); }
    KV_M I Interleave16Lo(I a, I b) { return _mm512_unpacklo_epi16(a, b); }
    KV_M I Interleave16Hi(I a, I b) { return _mm512_unpackhi_epi16(a, b); }
    KV_M I MulAddPairs16(I a, I b) { return _mm512_madd_epi16(a, b); }
    KV_M I SumAbsDiff8(I a, I b) { return _mm512_sad_epu8(a, b); }
    KV_M I JoinLowHalves(I lo, I hi) { return _mm512_inserti64x4(lo, _mm512_castsi512_si256(hi), 1); }
    KV_M I LoadHalves(const void* lo, const void* hi) {
        return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(static_cast<const __m256i*>(lo))),
                                  _mm256_loadu_si256(static_cast<const __m256i*>(hi)), 1);
    }
    KV_M I LoadFirst(const void* p, int n) { return _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n)), p); }
    // Without the reduction intrinsics, whose helpers make GCC 12 warn.
    KV_M int64_t SumLanes64(I v) {
        const __m256i t = _mm256_add_epi64(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
        return VecSse4::SumLanes64(_mm_add_epi64(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)));
    }
    KV_M int64_t SumLanesSigned32(I v) {
        return SumLanes64(_mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(v)), _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(v, 1))));
    }
    KV_M I LoadBlocks(const void* p, ptrdiff_t stride) {
        const uint8_t* q = static_cast<const uint8_t*>(p);
        const auto block = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k * stride)); };
        const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(block(0)), block(1), 1);
        const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(block(2)), block(3), 1);
        return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
    }
    KV_M I Divide24(I a, I b) { return _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(a), _mm512_cvtepi32_ps(b))); }
    // Memory block q is block q % 3 of lane q / 3.
    template <class T>
    KV_M void LoadInterleaved3(const T* p, I& a, I& b, I& c) {
        constexpr const ImgInterleave3<sizeof(T)>& t = kImgInterleave3<sizeof(T)>;
        const __m128i* q = reinterpret_cast<const __m128i*>(p);
        I block[3];
        for (int k = 0; k < 3; ++k) {
            const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(q + k)), _mm_loadu_si128(q + 3 + k), 1);
            const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(q + 6 + k)), _mm_loadu_si128(q + 9 + k), 1);
            block[k] = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
        }
        I* out[3] = {&a, &b, &c};
        for (int ch = 0; ch < 3; ++ch)
            *out[ch] = _mm512_shuffle_epi8(
                _mm512_mask_blend_epi8(t.takesBits[2][ch], _mm512_mask_blend_epi8(t.takesBits[1][ch], block[0], block[1]), block[2]),
                Load(t.unshuffle[ch]));
    }
#undef KV_M
};

// ---- 512 bits with AVX-512 VBMI: byte permutes across the vector ----
//
// A kernel whose vector road needs byte permutes is written for this width
// alone and run through ImgSimdRunVbmi below, which runs it only where the
// level in force allows VBMI (ImgSimdAvx512Vbmi()).
struct VecAvx512Vbmi : VecAvx512 {
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX512 ",avx512vbmi")
    // Byte i: byte index[i] % 128 of the 128 bytes lo (0-63) and hi (64-127).
    KV_M I PermuteBytes2(I lo, I index, I hi) { return _mm512_permutex2var_epi8(lo, index, hi); }
#undef KV_M
};

// ---- 512 bits with AVX-512 VNNI: byte dot products ----
//
// Run through ImgSimdRunVnni below, where the level in force allows VNNI
// (ImgSimdAvx512Vnni()).
struct VecAvx512Vnni : VecAvx512 {
#define KV_M KV_SIMD_MEMBER(KV_SIMD_TARGET_AVX512 ",avx512vnni")
    // 32-bit lane i: acc + the four products of unsigned byte a[4i + j]
    // with signed byte b[4i + j], without saturation.
    KV_M I DotAddBytes4(I acc, I a, I b) { return _mm512_dpbusd_epi32(acc, a, b); }
#undef KV_M
};

#pragma GCC diagnostic pop

// ---- the entries and the dispatch ----

#if KV_SIMD_WIDTHS
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_SSE4), flatten)) bool ImgSimdRunSse4(A... a) {
    return K::template Run<VecSse4>(a...);
}
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_AVX2), flatten)) bool ImgSimdRunAvx2(A... a) {
    return K::template Run<VecAvx2>(a...);
}
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_AVX512), flatten)) bool ImgSimdRunAvx512(A... a) {
    return K::template Run<VecAvx512>(a...);
}
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_AVX512 ",avx512vbmi"), flatten)) bool ImgSimdRunAvx512Vbmi(A... a) {
    return K::template Run<VecAvx512Vbmi>(a...);
}
template <class K, class... A>
__attribute__((target(KV_SIMD_TARGET_AVX512 ",avx512vnni"), flatten)) bool ImgSimdRunAvx512Vnni(A... a) {
    return K::template Run<VecAvx512Vnni>(a...);
}
#endif

// Runs kernel K's instance for `level` (ImgSimdLevel(), read by the caller;
// the AVX-512 instance serves kImgSimdAvx512Ext too) and returns what it
// returns (true: done); false at the scalar level, where the caller runs its
// plain code.
// Each run is noted (ImgSimdNote) with the level and whether the kernel took
// the span, so that the tests see which level's code ran and which spans
// it declined.
template <class K, class... A>
inline bool ImgSimdRun(int32_t level, A... a) {
#if KV_SIMD_WIDTHS
    bool done;
    switch (level) {
        case kImgSimdAvx512Ext:
        case kImgSimdAvx512: done = ImgSimdRunAvx512<K>(a...); break;
        case kImgSimdAvx2: done = ImgSimdRunAvx2<K>(a...); break;
        case kImgSimdSse4: done = ImgSimdRunSse4<K>(a...); break;
        default: return false;
    }
    ImgSimdNote(level, done);
    return done;
#else
    (void)level;
    ((void)a, ...);
    return false;
#endif
}

// Runs kernel K's instance for VecAvx512Vbmi where the level in force has
// AVX-512 VBMI, and returns what it returns; false elsewhere, where the
// caller runs its other road. A run is noted as one of that level's.
template <class K, class... A>
inline bool ImgSimdRunVbmi(A... a) {
#if KV_SIMD_WIDTHS
    if (ImgSimdAvx512Vbmi()) {
        const bool done = ImgSimdRunAvx512Vbmi<K>(a...);
        ImgSimdNote(kImgSimdAvx512Ext, done);
        return done;
    }
#endif
    ((void)a, ...);
    return false;
}

// Runs kernel K's instance for VecAvx512Vnni where the level in force has
// AVX-512 VNNI, noted as that level's run, and returns what it returns;
// false elsewhere, where the caller runs its other road.
template <class K, class... A>
inline bool ImgSimdRunVnni(A... a) {
#if KV_SIMD_WIDTHS
    if (ImgSimdAvx512Vnni()) {
        const bool done = ImgSimdRunAvx512Vnni<K>(a...);
        ImgSimdNote(kImgSimdAvx512Ext, done);
        return done;
    }
#endif
    ((void)a, ...);
    return false;
}
