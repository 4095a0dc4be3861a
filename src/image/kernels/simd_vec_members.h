// The members of every vector width, written once: simd_vec.h includes this
// file in the body of each width's struct, with KV_VEC_BITS (128, 256 or
// 512) and KV_M (the member's attribute, with the width's target) defined.
// Where the three widths spell a step alike but for the intrinsics' prefix
// and suffix, KV_W and KV_WSI name them; where the instructions differ
// (AVX-512 compares into masks, blends by masks, packs across lanes), the
// member says so by width, so that each member gives one result at every
// width (the members' table test holds each to plain arithmetic at every
// level).
//
// Members every width has. I: integer vector; D: doubles. Lanes are named by
// their width: 16-bit lanes (Add16 ...), 32-bit lanes (Add32 ...), 64-bit
// lanes (Add64 ...). Loads and stores are unaligned. Widening loads read
// kBytes / 2 (to 16-bit lanes from bytes, to 32-bit lanes from 16-bit
// samples) or kBytes / 4 samples (to 32-bit lanes from bytes); narrowing
// stores write as many, each lane read as signed and saturated to the
// sample's range (-5 gives 0, 300 gives 255 in a byte).
//
// No include guard: included once per width, inside the struct.

#if KV_VEC_BITS == 128
#define KV_W(op) _mm_##op
#define KV_WSI(op) _mm_##op##_si128
using I = __m128i;
using D = __m128d;
#elif KV_VEC_BITS == 256
#define KV_W(op) _mm256_##op
#define KV_WSI(op) _mm256_##op##_si256
using I = __m256i;
using D = __m256d;
#elif KV_VEC_BITS == 512
#define KV_W(op) _mm512_##op
#define KV_WSI(op) _mm512_##op##_si512
using I = __m512i;
using D = __m512d;
#else
#error "KV_VEC_BITS must be 128, 256 or 512"
#endif

static constexpr int kBytes = KV_VEC_BITS / 8;
static constexpr int kDoubles = kBytes / 8;

// The lanes of I read as signed integers of 8 to 64 bits, for the
// comparisons written once in the compiler's vector arithmetic.
using S8 = int8_t __attribute__((vector_size(kBytes)));
using S16 = int16_t __attribute__((vector_size(kBytes)));
using S32 = int32_t __attribute__((vector_size(kBytes)));
using S64 = int64_t __attribute__((vector_size(kBytes)));

KV_M I Load(const void* p) { return KV_WSI(loadu)(static_cast<const I*>(p)); }
KV_M void Store(void* p, I v) { KV_WSI(storeu)(static_cast<I*>(p), v); }
KV_M I Zero() { return KV_WSI(setzero)(); }
KV_M I Set16(int16_t v) { return KV_W(set1_epi16)(v); }
KV_M I Set32(int32_t v) { return KV_W(set1_epi32)(v); }

// Unsigned order of samples of type T.
template <class T>
KV_M I Min(I a, I b) {
    if constexpr (sizeof(T) == 1) return KV_W(min_epu8)(a, b);
    else if constexpr (sizeof(T) == 2) return KV_W(min_epu16)(a, b);
    else return KV_W(min_epu32)(a, b);
}
template <class T>
KV_M I Max(I a, I b) {
    if constexpr (sizeof(T) == 1) return KV_W(max_epu8)(a, b);
    else if constexpr (sizeof(T) == 2) return KV_W(max_epu16)(a, b);
    else return KV_W(max_epu32)(a, b);
}

KV_M I Add16(I a, I b) { return KV_W(add_epi16)(a, b); }
KV_M I Sub16(I a, I b) { return KV_W(sub_epi16)(a, b); }
KV_M I Mul16(I a, I b) { return KV_W(mullo_epi16)(a, b); }
// v, its value hidden from the compiler: a product by a constant kept
// opaque stays one multiplication, where the compiler would build it from
// shifts and adds (four instructions for 41 at AVX2, which took a tenth
// of a loop's time).
KV_M I Opaque(I v) {
    asm("" : "+v"(v));
    return v;
}
KV_M I MaxSigned16(I a, I b) { return KV_W(max_epi16)(a, b); }
KV_M I MinSigned16(I a, I b) { return KV_W(min_epi16)(a, b); }
KV_M I MulHiU16(I a, I b) { return KV_W(mulhi_epu16)(a, b); }
KV_M I ShiftRight16(I a, int n) { return KV_W(srl_epi16)(a, _mm_cvtsi32_si128(n)); }
KV_M I Add32(I a, I b) { return KV_W(add_epi32)(a, b); }
KV_M I Sub32(I a, I b) { return KV_W(sub_epi32)(a, b); }
KV_M I Mul32(I a, I b) { return KV_W(mullo_epi32)(a, b); }
KV_M I MaxSigned32(I a, I b) { return KV_W(max_epi32)(a, b); }
KV_M I MinSigned32(I a, I b) { return KV_W(min_epi32)(a, b); }
KV_M I ShiftRight32(I a, int n) { return KV_W(srl_epi32)(a, _mm_cvtsi32_si128(n)); }
// The upper 32 bits of the unsigned products.
KV_M I MulHiU32(I a, I b) {
    const I even = KV_W(srli_epi64)(KV_W(mul_epu32)(a, b), 32);
    const I odd = KV_W(mul_epu32)(KV_W(srli_epi64)(a, 32), KV_W(srli_epi64)(b, 32));
#if KV_VEC_BITS == 128
    return _mm_blend_epi16(even, odd, 0xCC);
#elif KV_VEC_BITS == 256
    return _mm256_blend_epi32(even, odd, 0xAA);
#else
    return _mm512_mask_blend_epi32(0xAAAA, even, odd);
#endif
}

KV_M I LoadBytesTo16(const uint8_t* p) {
#if KV_VEC_BITS == 128
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
#elif KV_VEC_BITS == 256
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#else
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
#endif
}
template <class T>
KV_M I LoadTo32(const T* p) {
#if KV_VEC_BITS == 128
    if constexpr (sizeof(T) == 1) {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(v));
    } else {
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
#elif KV_VEC_BITS == 256
    if constexpr (sizeof(T) == 1) return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    else return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
#else
    if constexpr (sizeof(T) == 1) return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    else return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
#endif
}
// To bytes through signed 16-bit lanes (a pack to unsigned ones would
// read 32768 .. 65535 as negative in the second pack). AVX-512 takes
// negative lanes to 0 first: its conversions saturate unsigned lanes.
KV_M void Store16ToBytes(uint8_t* p, I v) {
#if KV_VEC_BITS == 128
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
#elif KV_VEC_BITS == 256
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
#else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtusepi16_epi8(_mm512_max_epi16(v, _mm512_setzero_si512())));
#endif
}
template <class T>
KV_M void Store32To(T* p, I v) {
#if KV_VEC_BITS == 128
    if constexpr (sizeof(T) == 1) {
        const __m128i w = _mm_packs_epi32(v, v);
        const int32_t b = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
        std::memcpy(p, &b, 4);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(v, v));
    }
#elif KV_VEC_BITS == 256
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    if constexpr (sizeof(T) == 1) {
        const __m128i w = _mm_packs_epi32(lo, hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(lo, hi));
    }
#else
    const __m512i u = _mm512_max_epi32(v, _mm512_setzero_si512());
    if constexpr (sizeof(T) == 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtusepi32_epi8(u));
    else _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtusepi32_epi16(u));
#endif
}

KV_M D SetD(double v) { return KV_W(set1_pd)(v); }
KV_M D AddD(D a, D b) { return KV_W(add_pd)(a, b); }
KV_M D MulD(D a, D b) { return KV_W(mul_pd)(a, b); }
KV_M D DivD(D a, D b) { return KV_W(div_pd)(a, b); }
// NaN in a gives b.
KV_M D MaxD(D a, D b) { return KV_W(max_pd)(a, b); }
KV_M D MinD(D a, D b) { return KV_W(min_pd)(a, b); }
KV_M D SubD(D a, D b) { return KV_W(sub_pd)(a, b); }
KV_M D LoadDoubles(const double* p) { return KV_W(loadu_pd)(p); }

// Doubles truncated toward zero, and rounded down (as whole doubles).
KV_M D TruncD(D v) {
#if KV_VEC_BITS == 512
    return _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#else
    return KV_W(round_pd)(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
#endif
}
KV_M D FloorD(D v) {
#if KV_VEC_BITS == 512
    return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
#else
    return KV_W(round_pd)(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
#endif
}

// 64-bit lanes, and the bits of doubles read as them.
KV_M I Set64(int64_t v) {
#if KV_VEC_BITS == 512
    return _mm512_set1_epi64(v);
#else
    return KV_W(set1_epi64x)(v);
#endif
}
KV_M I Add64(I a, I b) { return KV_W(add_epi64)(a, b); }
KV_M I Sub64(I a, I b) { return KV_W(sub_epi64)(a, b); }
KV_M I ShiftLeft64(I a, int n) { return KV_W(sll_epi64)(a, _mm_cvtsi32_si128(n)); }
KV_M I ShiftRight64(I a, int n) { return KV_W(srl_epi64)(a, _mm_cvtsi32_si128(n)); }
// All ones in the 64-bit lanes where a > b (signed), else 0.
KV_M I Greater64(I a, I b) { return I(S64(a) > S64(b)); }
KV_M I BitsOfD(D v) { return KV_WSI(castpd)(v); }
// The way back of BitsOfD: the 64-bit lanes read as doubles.
KV_M D DoublesOfBits(I v) {
#if KV_VEC_BITS == 128
    return _mm_castsi128_pd(v);
#elif KV_VEC_BITS == 256
    return _mm256_castsi256_pd(v);
#else
    return _mm512_castsi512_pd(v);
#endif
}
// Bit i: the top bit of 64-bit lane i.
KV_M uint32_t TopBits64(I v) {
#if KV_VEC_BITS == 128
    return static_cast<uint32_t>(_mm_movemask_pd(_mm_castsi128_pd(v)));
#elif KV_VEC_BITS == 256
    return static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(v)));
#else
    return static_cast<uint32_t>(_mm512_movepi64_mask(v));
#endif
}
// table[index] of each 64-bit lane.
KV_M I Gather64(const uint64_t* table, I index) {
#if KV_VEC_BITS == 128
    return _mm_set_epi64x(static_cast<int64_t>(table[_mm_extract_epi64(index, 1)]), static_cast<int64_t>(table[_mm_cvtsi128_si64(index)]));
#elif KV_VEC_BITS == 256
    return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table), index, 8);
#else
    return _mm512_i64gather_epi64(index, table, 8);
#endif
}
// The low three bytes of each 64-bit lane, one lane after another:
// 3 x kDoubles bytes.
KV_M void Store3BytesOf64(uint8_t* p, I v) {
#if KV_VEC_BITS == 128
    const int64_t b = _mm_cvtsi128_si64(_mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)));
    std::memcpy(p, &b, 6);
#elif KV_VEC_BITS == 256
    const __m256i six = _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                                                0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m128i twelve = _mm_or_si128(_mm256_castsi256_si128(six), _mm_slli_si128(_mm256_extracti128_si256(six, 1), 6));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), twelve);
    const int32_t last = _mm_extract_epi32(twelve, 2);
    std::memcpy(p + 8, &last, 4);
#else
    const __m128i twelve = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i packed = _mm256_shuffle_epi8(_mm512_cvtepi64_epi32(v), _mm256_broadcastsi128_si256(twelve));
    _mm_mask_storeu_epi8(p, 0x0FFF, _mm256_castsi256_si128(packed));
    _mm_mask_storeu_epi8(p + 12, 0x0FFF, _mm256_extracti128_si256(packed, 1));
#endif
}

// Absolute values and arithmetic shifts of 16- and 32-bit lanes; all ones
// in the 16-bit lanes where a > b (signed), else 0 (as Greater32 below);
// the bytes of `yes` where the top bit of `mask`'s byte is set, of `no`
// elsewhere (masks from comparisons set all bits or none).
KV_M I Abs16(I a) { return KV_W(abs_epi16)(a); }
KV_M I Abs32(I a) { return KV_W(abs_epi32)(a); }
KV_M I Greater16(I a, I b) { return I(S16(a) > S16(b)); }
KV_M I ShiftRightSigned16(I a, int n) { return KV_W(sra_epi16)(a, _mm_cvtsi32_si128(n)); }
KV_M I ShiftRightSigned32(I a, int n) { return KV_W(sra_epi32)(a, _mm_cvtsi32_si128(n)); }
KV_M I Select(I mask, I yes, I no) {
#if KV_VEC_BITS == 512
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(mask), no, yes);
#else
    return KV_W(blendv_epi8)(no, yes, mask);
#endif
}

// The 16-bit lanes of b where bit i % 8 of kMask is set (lane i), of a
// elsewhere.
template <int kMask>
KV_M I Blend16(I a, I b) {
#if KV_VEC_BITS == 512
    return _mm512_mask_blend_epi16(static_cast<__mmask32>(uint32_t(kMask & 0xFF) * 0x01010101u), a, b);
#else
    return KV_W(blend_epi16)(a, b, kMask);
#endif
}

// Three vectors of samples of T interleaved (a[0] b[0] c[0] a[1] ...):
// 3 x kBytes bytes (ImgInterleave3). Wider than 128 bits: the blocks of
// every lane, then put in the order of the output.
template <class T>
KV_M void StoreInterleaved3(T* p, I a, I b, I c) {
    constexpr const ImgInterleave3<sizeof(T)>& t = kImgInterleave3<sizeof(T)>;
    const I s[3] = {KV_W(shuffle_epi8)(a, Load(t.shuffle[0])), KV_W(shuffle_epi8)(b, Load(t.shuffle[1])),
                    KV_W(shuffle_epi8)(c, Load(t.shuffle[2]))};
#if KV_VEC_BITS == 128
    for (int k = 0; k < 3; ++k)
        Store(reinterpret_cast<__m128i*>(p) + k, _mm_blendv_epi8(_mm_blendv_epi8(s[0], s[1], Load(t.takes[k][1])), s[2], Load(t.takes[k][2])));
#elif KV_VEC_BITS == 256
    I block[3];
    for (int k = 0; k < 3; ++k)
        block[k] = _mm256_blendv_epi8(_mm256_blendv_epi8(s[0], s[1], Load(t.takes[k][1])), s[2], Load(t.takes[k][2]));
    __m256i* out = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(block[0], block[1], 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(block[2], block[0], 0x30));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(block[1], block[2], 0x31));
#else
    I block[3];
    for (int k = 0; k < 3; ++k)
        block[k] = _mm512_mask_blend_epi8(t.takesBits[k][2], _mm512_mask_blend_epi8(t.takesBits[k][1], s[0], s[1]), s[2]);
    for (int k = 0; k < 3; ++k) {
        const I two = _mm512_permutex2var_epi64(block[0], Load(t.gather[k][0]), block[1]);
        Store(reinterpret_cast<__m512i*>(p) + k, _mm512_permutex2var_epi64(two, Load(t.gather[k][1]), block[2]));
    }
#endif
}
// kDoubles samples as doubles, exactly.
template <class T>
KV_M D LoadDoubles(const T* p) {
#if KV_VEC_BITS == 128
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
#elif KV_VEC_BITS == 256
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
#else
    if constexpr (sizeof(T) == 1) return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    else if constexpr (sizeof(T) == 2) return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    else return _mm512_cvtepu32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
#endif
}
// kDoubles values truncated toward zero, held to 0 .. the top of T
// (NaN gives 0).
template <class T>
KV_M void StoreDoubles(T* p, D v) {
    v = KV_W(min_pd)(KV_W(max_pd)(v, KV_W(setzero_pd)()), KV_W(set1_pd)(static_cast<double>(T(~T(0)))));
#if KV_VEC_BITS == 512
    const __m256i q = _mm512_cvttpd_epu32(v);
    if constexpr (sizeof(T) == 1) _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi8(q));
    else if constexpr (sizeof(T) == 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtepi32_epi16(q));
    else _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), q);
#else
    // Below AVX-512 the conversion is to signed lanes: values of 2^31 and
    // above are moved down by 2^32 first (their low 32 bits are kept).
    if constexpr (sizeof(T) == 4) {
#if KV_VEC_BITS == 128
        D t = _mm_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        t = _mm_sub_pd(t, _mm_and_pd(_mm_cmpge_pd(t, _mm_set1_pd(2147483648.0)), _mm_set1_pd(4294967296.0)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_cvttpd_epi32(t));
#else
        D t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        t = _mm256_sub_pd(t, _mm256_and_pd(_mm256_cmp_pd(t, _mm256_set1_pd(2147483648.0), _CMP_GE_OQ), _mm256_set1_pd(4294967296.0)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvttpd_epi32(t));
#endif
    } else {
        const __m128i w = _mm_packus_epi32(KV_W(cvttpd_epi32)(v), _mm_setzero_si128());
        if constexpr (sizeof(T) == 1) {
            const auto b = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(w, w)));
            std::memcpy(p, &b, kDoubles);
        } else {
            const int64_t b = _mm_cvtsi128_si64(w);
            std::memcpy(p, &b, 2 * kDoubles);
        }
    }
#endif
}
// kDoubles pixels of three channels, each sample as StoreDoubles stores
// it, pixel by pixel (a[0] b[0] c[0] a[1] ...): 3 x kDoubles samples. The
// 256-bit widths put the bytes and words in order in registers; the others
// store through the stack.
template <class T>
KV_M void StoreDoubles3(T* p, D a, D b, D c) {
#if KV_VEC_BITS == 256
    constexpr double kTop = static_cast<double>(T(~T(0)));
    const D in[3] = {a, b, c};
    __m128i v[3];
    for (int ch = 0; ch < 3; ++ch) {
        const D m = _mm256_min_pd(_mm256_max_pd(in[ch], _mm256_setzero_pd()), _mm256_set1_pd(kTop));
        if constexpr (sizeof(T) == 4) {
            // Above the int32 range: the whole part moved down by 2^31
            // (exact), converted, and moved back in the top bit.
            const D whole = _mm256_round_pd(m, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            v[ch] = _mm_xor_si128(_mm256_cvttpd_epi32(_mm256_sub_pd(whole, _mm256_set1_pd(2147483648.0))), _mm_set1_epi32(INT32_MIN));
        } else {
            v[ch] = _mm256_cvttpd_epi32(m);
        }
    }
    if constexpr (sizeof(T) == 1) {
        // Bytes a0-a3 b0-b3 c0-c3 put in pixel order.
        const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(v[0], v[1]), _mm_packus_epi32(v[2], v[2]));
        const __m128i px = _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), px);
        const int32_t last = _mm_extract_epi32(px, 2);
        std::memcpy(p + 8, &last, 4);
    } else if constexpr (sizeof(T) == 2) {
        // Words a0-a3 b0-b3 and c0-c3 put in pixel order: a0 b0 c0 a1 b1
        // c1 a2 b2, then c2 a3 b3 c3.
        const __m128i ab = _mm_packus_epi32(v[0], v[1]), cc = _mm_packus_epi32(v[2], v[2]);
        const __m128i lo = _mm_or_si128(_mm_shuffle_epi8(ab, _mm_setr_epi8(0, 1, 8, 9, -1, -1, 2, 3, 10, 11, -1, -1, 4, 5, 12, 13)),
                                        _mm_shuffle_epi8(cc, _mm_setr_epi8(-1, -1, -1, -1, 0, 1, -1, -1, -1, -1, 2, 3, -1, -1, -1, -1)));
        const __m128i hi = _mm_or_si128(_mm_shuffle_epi8(ab, _mm_setr_epi8(-1, -1, 6, 7, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                                        _mm_shuffle_epi8(cc, _mm_setr_epi8(4, 5, -1, -1, -1, -1, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 8), hi);
    } else {
        alignas(16) uint32_t planes[3][4];
        for (int ch = 0; ch < 3; ++ch) _mm_store_si128(reinterpret_cast<__m128i*>(planes[ch]), v[ch]);
        for (int i = 0; i < 4; ++i)
            for (int ch = 0; ch < 3; ++ch) p[3 * i + ch] = planes[ch][i];
    }
#else
    T planes[3][kDoubles];
    StoreDoubles(planes[0], a);
    StoreDoubles(planes[1], b);
    StoreDoubles(planes[2], c);
    for (int i = 0; i < kDoubles; ++i)
        for (int ch = 0; ch < 3; ++ch) p[3 * i + ch] = planes[ch][i];
#endif
}
// Bits, in lanes of any width; shifts of 16- and 32-bit lanes.
KV_M I And(I a, I b) { return KV_WSI(and)(a, b); }
KV_M I Or(I a, I b) { return KV_WSI(or)(a, b); }
KV_M I Xor(I a, I b) { return KV_WSI(xor)(a, b); }
KV_M I ShiftLeft16(I a, int n) { return KV_W(sll_epi16)(a, _mm_cvtsi32_si128(n)); }
KV_M I ShiftLeft32(I a, int n) { return KV_W(sll_epi32)(a, _mm_cvtsi32_si128(n)); }
// All ones in the 32-bit lanes where a == b, or a > b (signed); else 0.
KV_M I Equal32(I a, I b) { return I(S32(a) == S32(b)); }
KV_M I Greater32(I a, I b) { return I(S32(a) > S32(b)); }
// Bit i: the top bit of 32-bit lane i.
KV_M uint32_t TopBits32(I v) {
#if KV_VEC_BITS == 512
    return static_cast<uint32_t>(_mm512_movepi32_mask(v));
#elif KV_VEC_BITS == 256
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
#else
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(v)));
#endif
}
// table[index[i]] for the bytes i of index that Widen16To32Lo (Hi)
// takes from LoadBytesTo16(index), each a 64-bit entry split: its low 32
// bits returned, its high 32 bits to *high. Each entry by a load of its
// own (a gather instruction is slower on many processors than its loads
// one by one); the pairs of entries come apart by one shuffle a half,
// which takes, in each 128-bit block, the low (high) words of a's two
// entries, then b's.
KV_M I LookupBytes64Lo(const uint64_t* t, const uint8_t* i, I* high) {
    const auto e = [&](int k) { return static_cast<int64_t>(t[i[k]]); };
#if KV_VEC_BITS == 128
    const __m128 a = _mm_castsi128_ps(_mm_set_epi64x(e(1), e(0))), b = _mm_castsi128_ps(_mm_set_epi64x(e(3), e(2)));
    *high = _mm_castps_si128(_mm_shuffle_ps(a, b, 0xDD));
    return _mm_castps_si128(_mm_shuffle_ps(a, b, 0x88));
#elif KV_VEC_BITS == 256
    const __m256 a = _mm256_castsi256_ps(_mm256_setr_epi64x(e(0), e(1), e(8), e(9)));
    const __m256 b = _mm256_castsi256_ps(_mm256_setr_epi64x(e(2), e(3), e(10), e(11)));
    *high = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));
    return _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
#else
    const __m512 a = _mm512_castsi512_ps(_mm512_setr_epi64(e(0), e(1), e(8), e(9), e(16), e(17), e(24), e(25)));
    const __m512 b = _mm512_castsi512_ps(_mm512_setr_epi64(e(2), e(3), e(10), e(11), e(18), e(19), e(26), e(27)));
    *high = _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0xDD));
    return _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0x88));
#endif
}
// The Hi bytes are the Lo ones four on.
KV_M I LookupBytes64Hi(const uint64_t* t, const uint8_t* i, I* high) { return LookupBytes64Lo(t, i + 4, high); }
// kBytes / 2 32-bit values: hi << 16 | lo of 16-bit lane i at p[i]. The
// unpacks work within 128-bit blocks: wider, their blocks go out in turn.
KV_M void StoreZip16(uint32_t* p, I lo, I hi) {
    const I a = KV_W(unpacklo_epi16)(lo, hi), b = KV_W(unpackhi_epi16)(lo, hi);
#if KV_VEC_BITS == 128
    Store(p, a);
    Store(p + 4, b);
#elif KV_VEC_BITS == 256
    Store(p, _mm256_permute2x128_si256(a, b, 0x20));
    Store(p + 8, _mm256_permute2x128_si256(a, b, 0x31));
#else
    Store(p, _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), b));
    Store(p + 16, _mm512_permutex2var_epi64(a, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), b));
#endif
}
// 16-bit lanes 0-3 (Lo) or 4-7 (Hi) of each 128-bit block as 32-bit
// lanes; Narrow32To16 puts such a pair back in order (values below 65536).
KV_M I Widen16To32Lo(I a) { return KV_W(unpacklo_epi16)(a, Zero()); }
KV_M I Widen16To32Hi(I a) { return KV_W(unpackhi_epi16)(a, Zero()); }
KV_M I Narrow32To16(I lo, I hi) { return KV_W(packus_epi32)(lo, hi); }
// The same with signed 16-bit lanes: each 32-bit lane held to -32768 .. 32767.
KV_M I NarrowSigned32To16(I lo, I hi) { return KV_W(packs_epi32)(lo, hi); }
// All ones in the 16-bit lanes where a == b; else 0.
KV_M I Equal16(I a, I b) { return I(S16(a) == S16(b)); }
// Bit i: the top bit of 16-bit lane i.
KV_M uint32_t TopBits16(I v) {
#if KV_VEC_BITS == 128
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(v, _mm_setzero_si128())));
#elif KV_VEC_BITS == 256
    // The pack works within 128-bit halves: lanes 0-7 land in bits 0-7, lanes 8-15 in bits 16-23.
    const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(v, _mm256_setzero_si256())));
    return (m & 0xFF) | (m >> 8 & 0xFF00);
#else
    return static_cast<uint32_t>(_mm512_movepi16_mask(v));
#endif
}
// Running sums of the 16-bit lanes (modulo 2^16): lane i the sum of lanes
// 0 .. i; each 128-bit block in three shifted adds, then each block's total
// carried into the blocks after it.
KV_M I RunningSums16(I v) {
#if KV_VEC_BITS == 128
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    return _mm_add_epi16(v, _mm_slli_si128(v, 8));
#elif KV_VEC_BITS == 256
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
    // Block 0's total in every lane of block 0, moved to block 1.
    const __m256i total = _mm256_unpackhi_epi64(_mm256_shufflehi_epi16(v, 0xFF), _mm256_shufflehi_epi16(v, 0xFF));
    return _mm256_add_epi16(v, _mm256_permute2x128_si256(total, total, 0x08));
#else
    v = _mm512_add_epi16(v, _mm512_bslli_epi128(v, 2));
    v = _mm512_add_epi16(v, _mm512_bslli_epi128(v, 4));
    v = _mm512_add_epi16(v, _mm512_bslli_epi128(v, 8));
    // Each block's total in all its lanes, moved one block up, then the
    // sums of those over the blocks below.
    const __m512i totals = _mm512_unpackhi_epi64(_mm512_shufflehi_epi16(v, 0xFF), _mm512_shufflehi_epi16(v, 0xFF));
    __m512i below = _mm512_alignr_epi64(totals, _mm512_setzero_si512(), 6);
    below = _mm512_add_epi16(below, _mm512_alignr_epi64(below, _mm512_setzero_si512(), 6));
    below = _mm512_add_epi16(below, _mm512_alignr_epi64(below, _mm512_setzero_si512(), 4));
    return _mm512_add_epi16(v, below);
#endif
}
// Every 16-bit lane the last one's value.
KV_M I BroadcastLast16(I v) {
#if KV_VEC_BITS == 128
    return _mm_shuffle_epi8(v, _mm_set1_epi16(0x0F0E));
#elif KV_VEC_BITS == 256
    return _mm256_permute4x64_epi64(_mm256_shufflehi_epi16(v, 0xFF), 0xFF);
#else
    return _mm512_permutexvar_epi16(_mm512_set1_epi16(31), v);
#endif
}
// Bytes: all ones where a == b, else 0; bit i of TopBits8: the top bit
// of byte i (kBytes bits).
KV_M I Set8(int8_t v) { return KV_W(set1_epi8)(v); }
KV_M I Sub8(I a, I b) { return KV_W(sub_epi8)(a, b); }
KV_M I Equal8(I a, I b) { return I(S8(a) == S8(b)); }
// All ones in the bytes where a > b (signed), else 0.
KV_M I Greater8(I a, I b) { return I(S8(a) > S8(b)); }
KV_M uint64_t TopBits8(I v) {
#if KV_VEC_BITS == 512
    return _mm512_movepi8_mask(v);
#else
    return static_cast<uint32_t>(KV_W(movemask_epi8)(v));
#endif
}
// Byte i of each 128-bit block: byte index[i] (0-15) of the same block,
// 0 where index[i] has its top bit set.
KV_M I ShuffleBlockBytes(I v, I index) { return KV_W(shuffle_epi8)(v, index); }
// The 16 bytes at p in every 128-bit block.
KV_M I BroadcastBlock(const void* p) {
    const __m128i block = _mm_loadu_si128(static_cast<const __m128i*>(p));
#if KV_VEC_BITS == 128
    return block;
#elif KV_VEC_BITS == 256
    return _mm256_broadcastsi128_si256(block);
#else
    return _mm512_broadcast_i32x4(block);
#endif
}
// The least unsigned byte of the vector: the blocks folded into one, its
// halves into eight bytes, and those widened for the least of 16-bit lanes.
KV_M uint32_t MinBytes(I v) {
#if KV_VEC_BITS == 128
    __m128i q = v;
#elif KV_VEC_BITS == 256
    __m128i q = _mm_min_epu8(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
#else
    const __m256i h = _mm256_min_epu8(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    __m128i q = _mm_min_epu8(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
#endif
    q = _mm_min_epu8(q, _mm_srli_si128(q, 8));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_cvtepu8_epi16(q)))) & 0xFFFF;
}
// Bytes 0-7 (Lo) or 8-15 (Hi) of each 128-bit block as 16-bit lanes;
// Narrow16To8 puts such a pair back in order (values below 256).
KV_M I Widen8To16Lo(I a) { return KV_W(unpacklo_epi8)(a, Zero()); }
KV_M I Widen8To16Hi(I a) { return KV_W(unpackhi_epi8)(a, Zero()); }
KV_M I Narrow16To8(I lo, I hi) { return KV_W(packus_epi16)(lo, hi); }
// 16-bit lanes of a and b in turn (a0 b0 a1 b1 ..), from lanes 0-3 (Lo)
// or 4-7 (Hi) of each 128-bit block.
KV_M I Interleave16Lo(I a, I b) { return KV_W(unpacklo_epi16)(a, b); }
KV_M I Interleave16Hi(I a, I b) { return KV_W(unpackhi_epi16)(a, b); }
// 32-bit lane i: a[2i] b[2i] + a[2i+1] b[2i+1] of signed 16-bit lanes.
KV_M I MulAddPairs16(I a, I b) { return KV_W(madd_epi16)(a, b); }
// 64-bit lane i: the sum of |a - b| over its eight unsigned bytes.
KV_M I SumAbsDiff8(I a, I b) { return KV_W(sad_epu8)(a, b); }
// The low half of lo, then the low half of hi (kBytes / 2 bytes each).
KV_M I JoinLowHalves(I lo, I hi) {
#if KV_VEC_BITS == 128
    return _mm_unpacklo_epi64(lo, hi);
#elif KV_VEC_BITS == 256
    return _mm256_permute2x128_si256(lo, hi, 0x20);
#else
    return _mm512_inserti64x4(lo, _mm512_castsi512_si256(hi), 1);
#endif
}
// The even 64-bit lanes, then the odd ones: lanes 0, 2, 4 .. in the lower
// half, 1, 3, 5 .. in the upper half.
KV_M I Deinterleave64(I v) {
#if KV_VEC_BITS == 128
    return v;
#elif KV_VEC_BITS == 256
    return _mm256_permute4x64_epi64(v, 0xD8);
#else
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), v);
#endif
}
// The two halves of the vector swapped.
KV_M I SwapHalves(I v) {
#if KV_VEC_BITS == 128
    return _mm_shuffle_epi32(v, 0x4E);
#elif KV_VEC_BITS == 256
    return _mm256_permute2x128_si256(v, v, 0x01);
#else
    return _mm512_shuffle_i64x2(v, v, 0x4E);
#endif
}
// kBytes / 2 bytes from lo, then kBytes / 2 bytes from hi: what
// JoinLowHalves(Load(lo), Load(hi)) gives, reading only those bytes.
KV_M I LoadHalves(const void* lo, const void* hi) {
#if KV_VEC_BITS == 128
    return _mm_unpacklo_epi64(_mm_loadl_epi64(static_cast<const __m128i*>(lo)), _mm_loadl_epi64(static_cast<const __m128i*>(hi)));
#elif KV_VEC_BITS == 256
    return _mm256_loadu2_m128i(static_cast<const __m128i*>(hi), static_cast<const __m128i*>(lo));
#else
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(static_cast<const __m256i*>(lo))),
                              _mm256_loadu_si256(static_cast<const __m256i*>(hi)), 1);
#endif
}
// The first n bytes (0 <= n <= kBytes) from p, zeros after; reads no
// more than kBytes bytes (AVX-512 only the n).
KV_M I LoadFirst(const void* p, int n) {
#if KV_VEC_BITS == 512
    return _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n)), p);
#elif KV_VEC_BITS == 256
    const __m256i iota = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                          27, 28, 29, 30, 31);
    return _mm256_and_si256(Load(p), _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n)), iota));
#else
    const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_and_si128(Load(p), _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)), iota));
#endif
}
// The sum of the 64-bit lanes (modulo 2^64), and the exact sum of the
// signed 32-bit lanes.
KV_M int64_t SumLanes64(I v) {
#if KV_VEC_BITS == 512
    const __m256i t = _mm256_add_epi64(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    const __m128i u = _mm_add_epi64(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
#elif KV_VEC_BITS == 256
    const __m128i u = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
#else
    const __m128i u = v;
#endif
    return static_cast<int64_t>(static_cast<uint64_t>(_mm_cvtsi128_si64(u)) + static_cast<uint64_t>(_mm_extract_epi64(u, 1)));
}
KV_M int64_t SumLanesSigned32(I v) {
#if KV_VEC_BITS == 128
    return SumLanes64(_mm_add_epi64(_mm_cvtepi32_epi64(v), _mm_cvtepi32_epi64(_mm_unpackhi_epi64(v, v))));
#elif KV_VEC_BITS == 256
    return SumLanes64(_mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)), _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1))));
#else
    return SumLanes64(_mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(v)), _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(v, 1))));
#endif
}
// 16-byte block k of the vector loaded from p + k x stride (kBytes / 16
// blocks): groups of pixels spaced along a row, one group a block.
KV_M I LoadBlocks(const void* p, ptrdiff_t stride) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    [[maybe_unused]] const auto block = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k * stride)); };
#if KV_VEC_BITS == 128
    return Load(q);
#elif KV_VEC_BITS == 256
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(q + stride), reinterpret_cast<const __m128i*>(q));
#else
    const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(block(0)), block(1), 1);
    const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(block(2)), block(3), 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
#endif
}
// floor(a / b) of 32-bit lanes holding integers 0 <= a < 2^24 and
// 1 <= b < 2^24, through single precision: both are exact floats, and
// the rounded quotient never reaches the integer n above the true one.
// a / b = n - r / b with r >= 1 and n b = a + r < 2^24 + r, so r / b
// exceeds n / 2^24, more than half the spacing of floats below n
// (but for r = 1, n b = 2^24, where b is a power of two and the
// quotient exact). Other lanes give what the conversions give, alike
// at every width.
KV_M I Divide24(I a, I b) { return KV_W(cvttps_epi32)(KV_W(div_ps)(KV_W(cvtepi32_ps)(a), KV_W(cvtepi32_ps)(b))); }
// Three vectors of samples of T from 3 x kBytes interleaved bytes
// (a[0] b[0] c[0] a[1] ...): the way back of StoreInterleaved3. Wider
// than 128 bits the memory's blocks are the lanes' blocks in turn: block
// q is block q % 3 of lane q / 3.
template <class T>
KV_M void LoadInterleaved3(const T* p, I& a, I& b, I& c) {
    constexpr const ImgInterleave3<sizeof(T)>& t = kImgInterleave3<sizeof(T)>;
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    I* out[3] = {&a, &b, &c};
#if KV_VEC_BITS == 128
    const I block[3] = {Load(q), Load(q + 1), Load(q + 2)};
    for (int ch = 0; ch < 3; ++ch)
        *out[ch] = _mm_shuffle_epi8(_mm_blendv_epi8(_mm_blendv_epi8(block[0], block[1], Load(t.takes[1][ch])), block[2], Load(t.takes[2][ch])),
                                    Load(t.unshuffle[ch]));
#elif KV_VEC_BITS == 256
    const I block[3] = {_mm256_loadu2_m128i(q + 3, q), _mm256_loadu2_m128i(q + 4, q + 1), _mm256_loadu2_m128i(q + 5, q + 2)};
    for (int ch = 0; ch < 3; ++ch)
        *out[ch] = _mm256_shuffle_epi8(
            _mm256_blendv_epi8(_mm256_blendv_epi8(block[0], block[1], Load(t.takes[1][ch])), block[2], Load(t.takes[2][ch])),
            Load(t.unshuffle[ch]));
#else
    I block[3];
    for (int k = 0; k < 3; ++k) {
        const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(q + k)), _mm_loadu_si128(q + 3 + k), 1);
        const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(q + 6 + k)), _mm_loadu_si128(q + 9 + k), 1);
        block[k] = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
    }
    for (int ch = 0; ch < 3; ++ch)
        *out[ch] = _mm512_shuffle_epi8(
            _mm512_mask_blend_epi8(t.takesBits[2][ch], _mm512_mask_blend_epi8(t.takesBits[1][ch], block[0], block[1]), block[2]),
            Load(t.unshuffle[ch]));
#endif
}

// Doubles stored (unaligned), and stored past the caches (non-temporal)
// to p aligned to kBytes; StreamFence orders a run of such stores before
// the stores after it (their lines are then visible to other threads).
KV_M void StoreD(double* p, D v) { KV_W(storeu_pd)(p, v); }
KV_M void StreamD(double* p, D v) { KV_W(stream_pd)(p, v); }
KV_M void StreamFence() { _mm_sfence(); }
// Doubles of a and b in turn, from the first (Lo) or the second (Hi)
// double of each 128-bit block: a0 b0 a2 b2 ... and a1 b1 a3 b3 ...
KV_M D InterleaveLoD(D a, D b) { return KV_W(unpacklo_pd)(a, b); }
KV_M D InterleaveHiD(D a, D b) { return KV_W(unpackhi_pd)(a, b); }
// The low half of a, then the low half of b; the high halves alike.
KV_M D JoinLowHalvesD(D a, D b) {
#if KV_VEC_BITS == 128
    return _mm_unpacklo_pd(a, b);
#elif KV_VEC_BITS == 256
    return _mm256_insertf128_pd(a, _mm256_castpd256_pd128(b), 1);
#else
    return _mm512_shuffle_f64x2(a, b, 0x44);
#endif
}
KV_M D JoinHighHalvesD(D a, D b) {
#if KV_VEC_BITS == 128
    return _mm_unpackhi_pd(a, b);
#elif KV_VEC_BITS == 256
    return _mm256_permute2f128_pd(a, b, 0x31);
#else
    return _mm512_shuffle_f64x2(a, b, 0xEE);
#endif
}
// The 128-bit blocks (pairs of doubles, complex numbers) in reverse order.
KV_M D ReversePairsD(D v) {
#if KV_VEC_BITS == 128
    return v;
#elif KV_VEC_BITS == 256
    return _mm256_permute2f128_pd(v, v, 0x01);
#else
    return _mm512_shuffle_f64x2(v, v, 0x1B);
#endif
}

#undef KV_W
#undef KV_WSI
