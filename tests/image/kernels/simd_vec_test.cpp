// The vector members of simd_vec.h against plain arithmetic, at every vector
// level the processor runs: a member of one name gives the same result at
// every width, for every input (values out of a narrowing store's range,
// NaN, shifts past the lane, masks with only some bits set), and writes
// nothing past what it says. The table holds every member the header
// declares; a member added without a row fails here. The members of the
// VBMI and VNNI extensions (VecAvx512Vbmi, VecAvx512Vnni) have rows of
// their own, run through their entries at the level that allows them, where
// the processor has them. A member that joins halves of a vector gives its
// result for the width it runs at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/kernels/simd_vec.h"
#include "support/simd_levels.h"

namespace simdvectest {

// 64 bytes in: one AVX-512 vector, two AVX2 ones, four SSE4 ones; up to
// 192 bytes out (three vectors interleaved).
constexpr int kIn = 64, kOut = 192;

// The three 64-byte inputs are 64-aligned, so an aligned vector load at every width starts on a
// boundary. Check copies a, b and c one after another into mixed, draws shift from 0 to 69, and
// fills table64 with random 64-bit entries.
struct Inputs {
    alignas(64) uint8_t a[kIn], b[kIn], c[kIn];
    // 192 bytes read as three channels interleaved: a, b and c one after another.
    alignas(64) uint8_t mixed[kOut];
    int shift;
    uint64_t table64[64];
};

// Each value selects one case in Members::Run and the matching case in Plain. The values below
// kOps are members every width has, and the ones from kOps up belong to a single extension.
enum Op : int {
    kLoadStore, kZero, kSet16, kSet32,
    kMin8, kMin16, kMin32, kMax8, kMax16, kMax32,
    kAdd16, kSub16, kMul16, kMaxSigned16, kMinSigned16, kMulHiU16, kShiftRight16,
    kAdd32, kSub32, kMul32, kMaxSigned32, kMinSigned32, kShiftRight32, kMulHiU32,
    kLoadBytesTo16, kLoadTo32From8, kLoadTo32From16, kStore16ToBytes, kStore32To8, kStore32To16,
    kSetD, kAddD, kMulD, kDivD, kMaxD, kMinD, kSubD, kLoadDoubles, kLoadDoublesFrom8, kLoadDoublesFrom16, kLoadDoublesFrom32,
    kSet64, kAdd64, kSub64, kShiftLeft64, kShiftRight64, kGreater64, kBitsOfD, kGather64, kStore3BytesOf64,
    kAbs16, kAbs32, kGreater16, kShiftRightSigned16, kShiftRightSigned32, kSelect,
    kStoreInterleaved3Of8, kStoreInterleaved3Of16, kStoreInterleaved3Of32, kStoreDoublesTo8, kStoreDoublesTo16, kStoreDoublesTo32,
    kAnd, kOr, kXor, kShiftLeft16, kShiftLeft32, kEqual32, kGreater32, kTopBits32, kStoreZip16,
    kLookupBytes64Lo, kLookupBytes64LoHigh, kLookupBytes64Hi, kLookupBytes64HiHigh,
    kWiden16To32Lo, kWiden16To32Hi, kNarrow32To16, kEqual16, kTopBits16,
    kSet8, kSub8, kEqual8, kGreater8, kTopBits8, kShuffleBlockBytes, kWiden8To16Lo, kWiden8To16Hi, kNarrow16To8,
    kInterleave16Lo, kInterleave16Hi, kMulAddPairs16, kLoadInterleaved3Of8, kLoadInterleaved3Of16, kLoadInterleaved3Of32,
    kSumAbsDiff8, kJoinLowHalves,
    kLoadBlocks, kDivide24, kDivide24JustBelow,
    kLoadHalves, kSumLanes64, kSumLanesSigned32, kLoadFirst,
    kTruncD, kFloorD, kDoublesOfBits, kTopBits64, kBlend16, kRunningSums16, kBroadcastLast16,
    kStoreDoubles3To8, kStoreDoubles3To16, kStoreDoubles3To32, kDeinterleave64, kSwapHalves, kNarrowSigned32To16,
    kStoreD, kStreamD, kInterleaveLoD, kInterleaveHiD, kJoinLowHalvesD, kJoinHighHalvesD, kReversePairsD,
    kBroadcastBlock, kMinBytes, kOpaque,
    kOps,
    // The members of the extensions, after those of every width.
    kPermuteBytes2 = kOps,
    kDotAddBytes4,
    kAllOps
};

// Each op over the 64 bytes in, a vector at a time.
struct Members {
    // Run goes through the 64 inputs in 64 / K chunks: four at 16 bytes, two at 32 and one at 64.
    // Each op writes a chunk's share where the whole 64-byte plain result would put it. Run
    // returns false for an op the width lacks, which Check turns into a failure.
    template <class V>
    static bool Run(int op, const Inputs* in, uint8_t* out) {
        using I = typename V::I;
        constexpr int K = V::kBytes, kD = V::kDoubles, chunks = kIn / K;
        const int n = in->shift;
        uint64_t bits = 0;
        for (int k = 0; k < chunks; ++k) {
            const uint8_t *pa = in->a + k * K, *pb = in->b + k * K, *pc = in->c + k * K;
            const I a = V::Load(pa), b = V::Load(pb), c = V::Load(pc);
            // da and db are the same bytes as a and b, read as doubles.
            const auto da = V::LoadDoubles(reinterpret_cast<const double*>(pa));
            const auto db = V::LoadDoubles(reinterpret_cast<const double*>(pb));
            // Ops that keep the vector size write chunk k at out + k K. Ops that narrow, widen or
            // interleave compute their own offsets.
            uint8_t* o = out + k * K;
            const auto put = [&](const I& v) { V::Store(o, v); };
            switch (op) {
                case kLoadStore: put(a); break;
                case kOpaque: put(V::Opaque(a)); break;
                case kZero: put(V::Zero()); break;
                // The 16-bit value comes from b's first two bytes, low byte first, which matches
                // Plain's Lane<u16>(b, 0).
                case kSet16: put(V::Set16(static_cast<int16_t>(in->b[0] | in->b[1] << 8))); break;
                case kSet32: put(V::Set32(static_cast<int32_t>(in->b[0] | in->b[1] << 8 | in->b[2] << 16 | uint32_t(in->b[3]) << 24))); break;
                case kMin8: put(V::template Min<uint8_t>(a, b)); break;
                case kMin16: put(V::template Min<uint16_t>(a, b)); break;
                case kMin32: put(V::template Min<uint32_t>(a, b)); break;
                case kMax8: put(V::template Max<uint8_t>(a, b)); break;
                case kMax16: put(V::template Max<uint16_t>(a, b)); break;
                case kMax32: put(V::template Max<uint32_t>(a, b)); break;
                case kAdd16: put(V::Add16(a, b)); break;
                case kSub16: put(V::Sub16(a, b)); break;
                case kMul16: put(V::Mul16(a, b)); break;
                case kMaxSigned16: put(V::MaxSigned16(a, b)); break;
                case kMinSigned16: put(V::MinSigned16(a, b)); break;
                case kMulHiU16: put(V::MulHiU16(a, b)); break;
                case kShiftRight16: put(V::ShiftRight16(a, n)); break;
                case kAdd32: put(V::Add32(a, b)); break;
                case kSub32: put(V::Sub32(a, b)); break;
                case kMul32: put(V::Mul32(a, b)); break;
                case kMaxSigned32: put(V::MaxSigned32(a, b)); break;
                case kMinSigned32: put(V::MinSigned32(a, b)); break;
                case kShiftRight32: put(V::ShiftRight32(a, n)); break;
                case kMulHiU32: put(V::MulHiU32(a, b)); break;
                // Widening loads: K / 2 or K / 4 samples in, a vector out.
                case kLoadBytesTo16: put(V::LoadBytesTo16(in->a + k * K / 2)); break;
                case kLoadTo32From8: put(V::template LoadTo32<uint8_t>(in->a + k * K / 4)); break;
                case kLoadTo32From16: put(V::template LoadTo32<uint16_t>(reinterpret_cast<const uint16_t*>(in->a) + k * K / 4)); break;
                // Narrowing stores: a vector in, K / 2 or K / 4 samples out.
                case kStore16ToBytes: V::Store16ToBytes(out + k * K / 2, a); break;
                case kStore32To8: V::template Store32To<uint8_t>(out + k * K / 4, a); break;
                case kStore32To16: V::template Store32To<uint16_t>(reinterpret_cast<uint16_t*>(out) + k * K / 4, a); break;
                case kSetD: {
                    double v;
                    std::memcpy(&v, in->b, 8);
                    // The broadcast double is compared through its bits, so NaN payloads and -0.0
                    // count.
                    put(V::BitsOfD(V::SetD(v)));
                    break;
                }
                case kAddD: put(V::BitsOfD(V::AddD(da, db))); break;
                case kMulD: put(V::BitsOfD(V::MulD(da, db))); break;
                case kDivD: put(V::BitsOfD(V::DivD(da, db))); break;
                case kMaxD: put(V::BitsOfD(V::MaxD(da, db))); break;
                case kMinD: put(V::BitsOfD(V::MinD(da, db))); break;
                case kSubD: put(V::BitsOfD(V::SubD(da, db))); break;
                case kLoadDoubles: put(V::BitsOfD(da)); break;
                // kDoubles samples in, a vector of doubles out.
                case kLoadDoublesFrom8: put(V::BitsOfD(V::LoadDoubles(in->a + k * kD))); break;
                case kLoadDoublesFrom16: put(V::BitsOfD(V::LoadDoubles(reinterpret_cast<const uint16_t*>(in->a) + k * kD))); break;
                case kLoadDoublesFrom32: put(V::BitsOfD(V::LoadDoubles(reinterpret_cast<const uint32_t*>(in->a) + k * kD))); break;
                case kSet64: {
                    int64_t v;
                    std::memcpy(&v, in->b, 8);
                    put(V::Set64(v));
                    break;
                }
                case kAdd64: put(V::Add64(a, b)); break;
                case kSub64: put(V::Sub64(a, b)); break;
                case kShiftLeft64: put(V::ShiftLeft64(a, n)); break;
                case kShiftRight64: put(V::ShiftRight64(a, n)); break;
                case kGreater64: put(V::Greater64(a, b)); break;
                case kBitsOfD: put(V::BitsOfD(da)); break;
                // Masking each 64-bit index to 63 keeps the gather inside table64.
                case kGather64: put(V::Gather64(in->table64, V::And(a, V::Set64(63)))); break;
                // Each 64-bit lane gives 3 bytes, so a chunk of kD lanes writes 3 kD bytes.
                case kStore3BytesOf64: V::Store3BytesOf64(out + k * 3 * kD, a); break;
                case kAbs16: put(V::Abs16(a)); break;
                case kAbs32: put(V::Abs32(a)); break;
                case kGreater16: put(V::Greater16(a, b)); break;
                case kShiftRightSigned16: put(V::ShiftRightSigned16(a, n)); break;
                case kShiftRightSigned32: put(V::ShiftRightSigned32(a, n)); break;
                // c is the mask; Plain takes a where c's byte has its top bit set and b elsewhere.
                case kSelect: put(V::Select(c, a, b)); break;
                // Three vectors in, 3 K bytes out.
                case kStoreInterleaved3Of8: V::template StoreInterleaved3<uint8_t>(out + 3 * k * K, a, b, c); break;
                case kStoreInterleaved3Of16:
                    V::template StoreInterleaved3<uint16_t>(reinterpret_cast<uint16_t*>(out + 3 * k * K), a, b, c);
                    break;
                case kStoreInterleaved3Of32:
                    V::template StoreInterleaved3<uint32_t>(reinterpret_cast<uint32_t*>(out + 3 * k * K), a, b, c);
                    break;
                // kDoubles doubles in, as many samples out.
                case kStoreDoublesTo8: V::StoreDoubles(out + k * kD, da); break;
                case kStoreDoublesTo16: V::StoreDoubles(reinterpret_cast<uint16_t*>(out) + k * kD, da); break;
                case kStoreDoublesTo32: V::StoreDoubles(reinterpret_cast<uint32_t*>(out) + k * kD, da); break;
                case kAnd: put(V::And(a, b)); break;
                case kOr: put(V::Or(a, b)); break;
                case kXor: put(V::Xor(a, b)); break;
                case kShiftLeft16: put(V::ShiftLeft16(a, n)); break;
                case kShiftLeft32: put(V::ShiftLeft32(a, n)); break;
                case kEqual32: put(V::Equal32(a, b)); break;
                case kGreater32: put(V::Greater32(a, b)); break;
                // The bits of all chunks, in one word.
                case kTopBits32: bits |= V::TopBits32(a) << (k * K / 4); break;
                case kTopBits16: bits |= V::TopBits16(a) << (k * K / 2); break;
                // Byte indices below the table's 64 entries, K / 2 of them a
                // vector: the entries' low words, or (High) their high words.
                case kLookupBytes64Lo:
                case kLookupBytes64LoHigh:
                case kLookupBytes64Hi:
                case kLookupBytes64HiHigh: {
                    // The indices are masked to 63 so that every byte indexes table64.
                    uint8_t index[kIn];
                    for (int i = 0; i < kIn; ++i) index[i] = in->a[i] & 63;
                    // Each chunk consumes K / 2 index bytes, the count one vector of 32-bit
                    // results needs.
                    const uint8_t* at = index + k * K / 2;
                    I high;
                    const I low = op == kLookupBytes64Lo || op == kLookupBytes64LoHigh ? V::LookupBytes64Lo(in->table64, at, &high)
                                                                                      : V::LookupBytes64Hi(in->table64, at, &high);
                    // The four ops share this code. Lo and Hi pick the member, and the plain or
                    // High name picks which of its two results is stored.
                    put(op == kLookupBytes64Lo || op == kLookupBytes64Hi ? low : high);
                    break;
                }
                // K / 2 words out.
                case kStoreZip16: V::StoreZip16(reinterpret_cast<uint32_t*>(out) + k * K / 2, a, b); break;
                case kWiden16To32Lo: put(V::Widen16To32Lo(a)); break;
                case kWiden16To32Hi: put(V::Widen16To32Hi(a)); break;
                case kNarrow32To16: put(V::Narrow32To16(a, b)); break;
                case kEqual16: put(V::Equal16(a, b)); break;
                case kSet8: put(V::Set8(static_cast<int8_t>(in->b[0]))); break;
                case kSub8: put(V::Sub8(a, b)); break;
                case kEqual8: put(V::Equal8(a, b)); break;
                case kGreater8: put(V::Greater8(a, b)); break;
                case kTopBits8: bits |= V::TopBits8(a) << (k * K); break;
                // Indices 0-15, some with the top bit set.
                case kShuffleBlockBytes: put(V::ShuffleBlockBytes(a, V::And(b, V::Set8(static_cast<int8_t>(0x8F))))); break;
                case kWiden8To16Lo: put(V::Widen8To16Lo(a)); break;
                case kWiden8To16Hi: put(V::Widen8To16Hi(a)); break;
                case kNarrow16To8: put(V::Narrow16To8(a, b)); break;
                case kInterleave16Lo: put(V::Interleave16Lo(a, b)); break;
                case kInterleave16Hi: put(V::Interleave16Hi(a, b)); break;
                case kMulAddPairs16: put(V::MulAddPairs16(a, b)); break;
                // 3 K bytes in; the three channels out one after another,
                // each kIn bytes.
                case kLoadInterleaved3Of8:
                case kLoadInterleaved3Of16:
                case kLoadInterleaved3Of32: {
                    // Each chunk reads 3 K bytes of the mixed input.
                    const uint8_t* p = in->mixed + 3 * k * K;
                    I x, y, z;
                    if (op == kLoadInterleaved3Of8) V::template LoadInterleaved3<uint8_t>(p, x, y, z);
                    else if (op == kLoadInterleaved3Of16) V::template LoadInterleaved3<uint16_t>(reinterpret_cast<const uint16_t*>(p), x, y, z);
                    else V::template LoadInterleaved3<uint32_t>(reinterpret_cast<const uint32_t*>(p), x, y, z);
                    // The three channels go to three 64-byte stretches of out, which fill all kOut
                    // = 192 bytes.
                    V::Store(out + k * K, x);
                    V::Store(out + kIn + k * K, y);
                    V::Store(out + 2 * kIn + k * K, z);
                    break;
                }
                case kSumAbsDiff8: put(V::SumAbsDiff8(a, b)); break;
                case kJoinLowHalves: put(V::JoinLowHalves(a, b)); break;
                case kLoadHalves: put(V::LoadHalves(pa, pb)); break;
                // n from 0 to kBytes.
                case kLoadFirst: put(V::LoadFirst(pa, n % (K + 1))); break;
                // A vector's sum in its first 8 bytes, zeros after.
                case kSumLanes64:
                case kSumLanesSigned32: {
                    // The sum goes in the chunk's first 8 bytes and the rest is zeroed, which
                    // matches Plain's per-vector layout.
                    const int64_t sum = op == kSumLanes64 ? V::SumLanes64(a) : V::SumLanesSigned32(a);
                    put(V::Zero());
                    std::memcpy(o, &sum, 8);
                    break;
                }
                // Blocks 16, 32 or 48 bytes apart from the mixed bytes.
                case kLoadBlocks: {
                    // The stride is 16, 32 or 48. The furthest read is four blocks at stride 48,
                    // which ends at byte 160 of the 192 mixed bytes.
                    const int stride = 16 * (1 + n % 3);
                    put(V::LoadBlocks(in->mixed + stride * (k * K / 16), stride));
                    break;
                }
                // Lanes of 24 bits, divisors from 1; then quotients just
                // below an integer: (b' x q - 1) / b' with b' below 2^16, q below 256.
                case kDivide24: {
                    const I bits24 = V::Set32(0xFFFFFF);
                    // Both operands are masked to 24 bits, which is non-negative as signed, so
                    // MaxSigned32 with 1 keeps every divisor at least 1.
                    put(V::Divide24(V::And(a, bits24), V::MaxSigned32(V::And(b, bits24), V::Set32(1))));
                    break;
                }
                case kDivide24JustBelow: {
                    const I divisor = V::MaxSigned32(V::And(b, V::Set32(0xFFFF)), V::Set32(1));
                    // Example: divisor 7 and a byte of 3 give 7 * 3 - 1 = 20, and 20 / 7 = 2, just
                    // below 3. A byte of 0 gives -1, which the mask makes 0xFFFFFF.
                    const I dividend = V::And(V::Sub32(V::Mul32(divisor, V::And(a, V::Set32(0xFF))), V::Set32(1)), V::Set32(0xFFFFFF));
                    put(V::Divide24(dividend, divisor));
                    break;
                }
                case kTruncD: put(V::BitsOfD(V::TruncD(da))); break;
                case kFloorD: put(V::BitsOfD(V::FloorD(da))); break;
                case kDoublesOfBits: put(V::BitsOfD(V::DoublesOfBits(a))); break;
                case kTopBits64: bits |= uint64_t(V::TopBits64(a)) << (k * K / 8); break;
                // Some lanes of each eight from b.
                case kBlend16: put(V::template Blend16<0x96>(a, b)); break;
                case kRunningSums16: put(V::RunningSums16(a)); break;
                case kBroadcastLast16: put(V::BroadcastLast16(a)); break;
                case kDeinterleave64: put(V::Deinterleave64(a)); break;
                case kNarrowSigned32To16: put(V::NarrowSigned32To16(a, b)); break;
                case kSwapHalves: put(V::SwapHalves(a)); break;
                // Three vectors of doubles: a, b and c read as doubles; 3 kD samples out.
                case kStoreDoubles3To8:
                case kStoreDoubles3To16:
                case kStoreDoubles3To32: {
                    // The third vector of doubles reads c's bytes, as da and db read a's and b's.
                    const auto dc = V::LoadDoubles(reinterpret_cast<const double*>(pc));
                    if (op == kStoreDoubles3To8) V::StoreDoubles3(out + 3 * k * kD, da, db, dc);
                    else if (op == kStoreDoubles3To16) V::StoreDoubles3(reinterpret_cast<uint16_t*>(out) + 3 * k * kD, da, db, dc);
                    else V::StoreDoubles3(reinterpret_cast<uint32_t*>(out) + 3 * k * kD, da, db, dc);
                    break;
                }
                case kStoreD: V::StoreD(reinterpret_cast<double*>(o), da); break;
                // The out vectors are aligned to the width.
                case kStreamD:
                    V::StreamD(reinterpret_cast<double*>(o), da);
                    V::StreamFence();
                    break;
                case kInterleaveLoD: put(V::BitsOfD(V::InterleaveLoD(da, db))); break;
                case kInterleaveHiD: put(V::BitsOfD(V::InterleaveHiD(da, db))); break;
                case kJoinLowHalvesD: put(V::BitsOfD(V::JoinLowHalvesD(da, db))); break;
                case kJoinHighHalvesD: put(V::BitsOfD(V::JoinHighHalvesD(da, db))); break;
                case kReversePairsD: put(V::BitsOfD(V::ReversePairsD(da))); break;
                // One of the mixed bytes' first eight blocks in every block.
                case kBroadcastBlock: put(V::BroadcastBlock(in->mixed + 16 * (n % 8))); break;
                // The least byte of (a ^ b) | 64 (edge values hold many
                // zeros) in the vector's first four bytes, zeros after.
                case kMinBytes: {
                    // Edge inputs often make a ^ b zero. Or-ing in 64 lifts each byte to at least
                    // 64, so the minimum depends on more than one zero byte.
                    const uint32_t least = V::MinBytes(V::Or(V::Xor(a, b), V::Set8(64)));
                    put(V::Zero());
                    std::memcpy(o, &least, 4);
                    break;
                }
                // Only the VBMI width has it: a index, b lo, c hi.
                case kPermuteBytes2:
                    // The requires-expression chooses at compile time. A width without the member
                    // returns false, so only the extension's own runner can pass this op.
                    if constexpr (requires(I v) { V::PermuteBytes2(v, v, v); }) put(V::PermuteBytes2(b, a, c));
                    else return false;
                    break;
                // Only the VNNI width has it: c the sums.
                case kDotAddBytes4:
                    if constexpr (requires(I v) { V::DotAddBytes4(v, v, v); }) put(V::DotAddBytes4(c, a, b));
                    else return false;
                    break;
                default: return false;
            }
        }
        // TopBits ops store nothing per chunk. The gathered word fills out's first 4 bytes, or 8
        // for the 64 bits of TopBits8, and the rest stays 0xEE as it does in Plain.
        if (op == kTopBits32 || op == kTopBits16 || op == kTopBits64) std::memcpy(out, &bits, 4);
        if (op == kTopBits8) std::memcpy(out, &bits, 8);
        return true;
    }
};

// The same with at most 256-bit vectors.
struct MembersIn256Bits : Members {
    // Check passes 32 as the vector width for these runs, so Plain groups its per-vector results
    // by 32 bytes.
    static constexpr int kMaxBytes = 32;
};

// Plain lanes of the inputs.
template <class T>
T Lane(const uint8_t* p, int i) {
    // memcpy reads a lane at any offset with no alignment or aliasing concern.
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}
template <class T>
void SetLane(uint8_t* p, int i, T v) {
    std::memcpy(p + i * sizeof(T), &v, sizeof(T));
}
template <class T, class F>
void Lanes(uint8_t* out, F f) {
    for (int i = 0; i < kIn / int(sizeof(T)); ++i) SetLane<T>(out, i, f(i));
}
template <class T>
T Saturate(int64_t v) {
    // Negative values become 0 and values above the type's top become that top. For example, 300
    // gives 255 as a byte.
    return static_cast<T>(std::min<int64_t>(std::max<int64_t>(v, 0), std::numeric_limits<T>::max()));
}
template <class T>
T StoredDouble(double v) {
    // NaN and values at or below zero give 0, and values at or above the maximum give the maximum.
    // Anything else truncates: 254.5 gives 254 as a byte, and 255.9 gives 255 by the second rule.
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// The result of op by plain arithmetic for vectors of `bytes`; bytes not
// written stay 0xEE.
void Plain(int op, const Inputs& in, uint8_t* out, int bytes) {
    // Plain computes all 64 input bytes at once. bytes, the vector width, matters only for ops
    // whose results group by vector, such as LoadHalves, SumLanes64 or SwapHalves.
    const uint8_t *a = in.a, *b = in.b, *c = in.c;
    const int n = in.shift;
    using i16 = int16_t;
    using u16 = uint16_t;
    using i32 = int32_t;
    using u32 = uint32_t;
    using i64 = int64_t;
    using u64 = uint64_t;
    const auto A16 = [&](int i) { return Lane<u16>(a, i); };
    const auto B16 = [&](int i) { return Lane<u16>(b, i); };
    const auto A32 = [&](int i) { return Lane<u32>(a, i); };
    const auto B32 = [&](int i) { return Lane<u32>(b, i); };
    const auto A64 = [&](int i) { return Lane<u64>(a, i); };
    const auto B64 = [&](int i) { return Lane<u64>(b, i); };
    const auto AD = [&](int i) { return Lane<double>(a, i); };
    const auto BD = [&](int i) { return Lane<double>(b, i); };
    // A true comparison gives an all-ones lane, and narrower lanes take its low bits.
    const auto ones = [](bool t) { return t ? ~u64{0} : u64{0}; };
    switch (op) {
        // These ops all return a's bytes unchanged.
        case kLoadStore: case kOpaque: case kLoadDoubles: case kBitsOfD: case kStoreD: case kStreamD: std::memcpy(out, a, kIn); break;
        case kZero: std::memset(out, 0, kIn); break;
        case kSet16: Lanes<u16>(out, [&](int) { return B16(0); }); break;
        case kSet32: Lanes<u32>(out, [&](int) { return B32(0); }); break;
        case kMin8: Lanes<uint8_t>(out, [&](int i) { return std::min(a[i], b[i]); }); break;
        case kMin16: Lanes<u16>(out, [&](int i) { return std::min(A16(i), B16(i)); }); break;
        case kMin32: Lanes<u32>(out, [&](int i) { return std::min(A32(i), B32(i)); }); break;
        case kMax8: Lanes<uint8_t>(out, [&](int i) { return std::max(a[i], b[i]); }); break;
        case kMax16: Lanes<u16>(out, [&](int i) { return std::max(A16(i), B16(i)); }); break;
        case kMax32: Lanes<u32>(out, [&](int i) { return std::max(A32(i), B32(i)); }); break;
        case kAdd16: Lanes<u16>(out, [&](int i) { return u16(A16(i) + B16(i)); }); break;
        case kSub16: Lanes<u16>(out, [&](int i) { return u16(A16(i) - B16(i)); }); break;
        case kMul16: Lanes<u16>(out, [&](int i) { return u16(u32(A16(i)) * B16(i)); }); break;
        case kMaxSigned16: Lanes<i16>(out, [&](int i) { return std::max(i16(A16(i)), i16(B16(i))); }); break;
        case kMinSigned16: Lanes<i16>(out, [&](int i) { return std::min(i16(A16(i)), i16(B16(i))); }); break;
        case kMulHiU16: Lanes<u16>(out, [&](int i) { return u16(u32(A16(i)) * B16(i) >> 16); }); break;
        // A shift of 16 or more clears the lane. The signed shift below caps at 15 instead, which
        // fills the lane with its sign.
        case kShiftRight16: Lanes<u16>(out, [&](int i) { return n >= 16 ? u16(0) : u16(A16(i) >> n); }); break;
        case kShiftLeft16: Lanes<u16>(out, [&](int i) { return n >= 16 ? u16(0) : u16(A16(i) << n); }); break;
        case kShiftRightSigned16: Lanes<i16>(out, [&](int i) { return i16(i16(A16(i)) >> std::min(n, 15)); }); break;
        case kAdd32: Lanes<u32>(out, [&](int i) { return A32(i) + B32(i); }); break;
        case kSub32: Lanes<u32>(out, [&](int i) { return A32(i) - B32(i); }); break;
        case kMul32: Lanes<u32>(out, [&](int i) { return A32(i) * B32(i); }); break;
        case kMaxSigned32: Lanes<i32>(out, [&](int i) { return std::max(i32(A32(i)), i32(B32(i))); }); break;
        case kMinSigned32: Lanes<i32>(out, [&](int i) { return std::min(i32(A32(i)), i32(B32(i))); }); break;
        case kShiftRight32: Lanes<u32>(out, [&](int i) { return n >= 32 ? 0u : A32(i) >> n; }); break;
        case kShiftLeft32: Lanes<u32>(out, [&](int i) { return n >= 32 ? 0u : A32(i) << n; }); break;
        case kShiftRightSigned32: Lanes<i32>(out, [&](int i) { return i32(A32(i)) >> std::min(n, 31); }); break;
        case kMulHiU32: Lanes<u32>(out, [&](int i) { return u32(u64(A32(i)) * B32(i) >> 32); }); break;
        case kLoadBytesTo16: Lanes<u16>(out, [&](int i) { return u16(a[i]); }); break;
        case kLoadTo32From8: Lanes<u32>(out, [&](int i) { return u32(a[i]); }); break;
        case kLoadTo32From16: Lanes<u32>(out, [&](int i) { return u32(A16(i)); }); break;
        case kStore16ToBytes:
            // Lanes are read as signed before saturating, so 0xFFFF gives 0, not 255.
            for (int i = 0; i < kIn / 2; ++i) out[i] = Saturate<uint8_t>(i16(A16(i)));
            break;
        case kStore32To8:
            for (int i = 0; i < kIn / 4; ++i) out[i] = Saturate<uint8_t>(i32(A32(i)));
            break;
        case kStore32To16:
            for (int i = 0; i < kIn / 4; ++i) SetLane<u16>(out, i, Saturate<u16>(i32(A32(i))));
            break;
        case kSetD: Lanes<double>(out, [&](int) { return BD(0); }); break;
        case kAddD: Lanes<double>(out, [&](int i) { return AD(i) + BD(i); }); break;
        case kMulD: Lanes<double>(out, [&](int i) { return AD(i) * BD(i); }); break;
        case kDivD: Lanes<double>(out, [&](int i) { return AD(i) / BD(i); }); break;
        case kSubD: Lanes<double>(out, [&](int i) { return AD(i) - BD(i); }); break;
        // NaN in either, or equal: the second.
        case kMaxD: Lanes<double>(out, [&](int i) { return AD(i) > BD(i) ? AD(i) : BD(i); }); break;
        case kMinD: Lanes<double>(out, [&](int i) { return AD(i) < BD(i) ? AD(i) : BD(i); }); break;
        case kLoadDoublesFrom8: Lanes<double>(out, [&](int i) { return double(a[i]); }); break;
        case kLoadDoublesFrom16: Lanes<double>(out, [&](int i) { return double(A16(i)); }); break;
        case kLoadDoublesFrom32: Lanes<double>(out, [&](int i) { return double(A32(i)); }); break;
        case kSet64: Lanes<u64>(out, [&](int) { return B64(0); }); break;
        case kAdd64: Lanes<u64>(out, [&](int i) { return A64(i) + B64(i); }); break;
        case kSub64: Lanes<u64>(out, [&](int i) { return A64(i) - B64(i); }); break;
        case kShiftLeft64: Lanes<u64>(out, [&](int i) { return n >= 64 ? 0 : A64(i) << n; }); break;
        case kShiftRight64: Lanes<u64>(out, [&](int i) { return n >= 64 ? 0 : A64(i) >> n; }); break;
        case kGreater64: Lanes<u64>(out, [&](int i) { return ones(i64(A64(i)) > i64(B64(i))); }); break;
        // Like Run's mask, & 63 keeps each index inside table64.
        case kGather64: Lanes<u64>(out, [&](int i) { return in.table64[A64(i) & 63]; }); break;
        case kStore3BytesOf64:
            for (int i = 0; i < kIn / 8; ++i) std::memcpy(out + 3 * i, a + 8 * i, 3);
            break;
        // -32768 has no positive 16-bit form; its absolute value 32768 stores as 0x8000.
        case kAbs16: Lanes<u16>(out, [&](int i) { return u16(std::abs(int32_t(i16(A16(i))))); }); break;
        // llabs on the 64-bit value makes INT32_MIN give 2^31, stored as 0x80000000.
        case kAbs32: Lanes<u32>(out, [&](int i) { return u32(std::llabs(i64(i32(A32(i))))); }); break;
        case kGreater16: Lanes<u16>(out, [&](int i) { return u16(ones(i16(A16(i)) > i16(B16(i)))); }); break;
        case kGreater32: Lanes<u32>(out, [&](int i) { return u32(ones(i32(A32(i)) > i32(B32(i)))); }); break;
        case kEqual16: Lanes<u16>(out, [&](int i) { return u16(ones(A16(i) == B16(i))); }); break;
        case kEqual32: Lanes<u32>(out, [&](int i) { return u32(ones(A32(i) == B32(i))); }); break;
        case kSelect: Lanes<uint8_t>(out, [&](int i) { return c[i] & 0x80 ? a[i] : b[i]; }); break;
        case kStoreInterleaved3Of8:
        case kStoreInterleaved3Of16:
        case kStoreInterleaved3Of32: {
            // size is the sample width in bytes; element e of channel ch goes to sample 3e + ch.
            const int size = op == kStoreInterleaved3Of8 ? 1 : op == kStoreInterleaved3Of16 ? 2 : 4;
            const uint8_t* from[3] = {a, b, c};
            for (int e = 0; e < kIn / size; ++e)
                for (int ch = 0; ch < 3; ++ch) std::memcpy(out + (3 * e + ch) * size, from[ch] + e * size, size);
            break;
        }
        case kStoreDoublesTo8:
            // 64 bytes of doubles give 8 samples, so out holds 8, 16 or 32 bytes.
            for (int i = 0; i < kIn / 8; ++i) out[i] = StoredDouble<uint8_t>(AD(i));
            break;
        case kStoreDoublesTo16:
            for (int i = 0; i < kIn / 8; ++i) SetLane<u16>(out, i, StoredDouble<u16>(AD(i)));
            break;
        case kStoreDoublesTo32:
            for (int i = 0; i < kIn / 8; ++i) SetLane<u32>(out, i, StoredDouble<u32>(AD(i)));
            break;
        case kAnd: Lanes<uint8_t>(out, [&](int i) { return uint8_t(a[i] & b[i]); }); break;
        case kOr: Lanes<uint8_t>(out, [&](int i) { return uint8_t(a[i] | b[i]); }); break;
        case kXor: Lanes<uint8_t>(out, [&](int i) { return uint8_t(a[i] ^ b[i]); }); break;
        case kTopBits32: {
            u32 bits = 0;
            for (int i = 0; i < kIn / 4; ++i) bits |= (A32(i) >> 31) << i;
            std::memcpy(out, &bits, 4);
            break;
        }
        case kTopBits16: {
            u32 bits = 0;
            for (int i = 0; i < kIn / 2; ++i) bits |= u32(A16(i) >> 15) << i;
            std::memcpy(out, &bits, 4);
            break;
        }
        // Lane i: the entry of the byte that widening lane i of each 128-bit
        // block (Widen16To32Lo or Hi) takes from the bytes as 16-bit lanes.
        case kLookupBytes64Lo: Lanes<u32>(out, [&](int i) { return u32(in.table64[a[8 * (i / 4) + i % 4] & 63]); }); break;
        case kLookupBytes64LoHigh: Lanes<u32>(out, [&](int i) { return u32(in.table64[a[8 * (i / 4) + i % 4] & 63] >> 32); }); break;
        case kLookupBytes64Hi: Lanes<u32>(out, [&](int i) { return u32(in.table64[a[8 * (i / 4) + 4 + i % 4] & 63]); }); break;
        case kLookupBytes64HiHigh: Lanes<u32>(out, [&](int i) { return u32(in.table64[a[8 * (i / 4) + 4 + i % 4] & 63] >> 32); }); break;
        case kStoreZip16:
            // Each 32-bit lane holds a's 16-bit lane low and b's high.
            for (int i = 0; i < kIn / 2; ++i) SetLane<u32>(out, i, u32(B16(i)) << 16 | A16(i));
            break;
        // Within each 128-bit block: its 16-bit lanes 0-3 (Lo) or 4-7 (Hi);
        // the narrowing puts four of each back, saturated, lo first.
        case kWiden16To32Lo: Lanes<u32>(out, [&](int i) { return u32(A16(8 * (i / 4) + i % 4)); }); break;
        case kWiden16To32Hi: Lanes<u32>(out, [&](int i) { return u32(A16(8 * (i / 4) + 4 + i % 4)); }); break;
        case kNarrow32To16:
            // Example: lanes 0 to 3 take a's 32-bit lanes 0 to 3 and lanes 4 to 7 take b's. Lane 8
            // starts the next block with a's lane 4.
            Lanes<u16>(out, [&](int i) { return Saturate<u16>(i32(i % 8 < 4 ? A32(4 * (i / 8) + i % 4) : B32(4 * (i / 8) + i % 4))); });
            break;
        case kSet8: Lanes<uint8_t>(out, [&](int) { return b[0]; }); break;
        case kSub8: Lanes<uint8_t>(out, [&](int i) { return uint8_t(a[i] - b[i]); }); break;
        case kEqual8: Lanes<uint8_t>(out, [&](int i) { return uint8_t(ones(a[i] == b[i])); }); break;
        case kGreater8: Lanes<uint8_t>(out, [&](int i) { return uint8_t(ones(int8_t(a[i]) > int8_t(b[i]))); }); break;
        case kTopBits8: {
            u64 bits = 0;
            for (int i = 0; i < kIn; ++i) bits |= u64(a[i] >> 7) << i;
            std::memcpy(out, &bits, 8);
            break;
        }
        // Within each 16-byte block; the index's top bit gives 0.
        case kShuffleBlockBytes:
            Lanes<uint8_t>(out, [&](int i) {
                // The 0x8F mask matches Run's index. Any index of 128 or more has its top bit set
                // and gives 0.
                const int index = b[i] & 0x8F;
                return index >= 128 ? uint8_t(0) : a[16 * (i / 16) + index];
            });
            break;
        // Within each 128-bit block: its bytes 0-7 (Lo) or 8-15 (Hi); the
        // narrowing puts eight 16-bit lanes of each back, saturated, lo first.
        case kWiden8To16Lo: Lanes<u16>(out, [&](int i) { return u16(a[16 * (i / 8) + i % 8]); }); break;
        case kWiden8To16Hi: Lanes<u16>(out, [&](int i) { return u16(a[16 * (i / 8) + 8 + i % 8]); }); break;
        case kNarrow16To8:
            Lanes<uint8_t>(out, [&](int i) {
                // Example: byte 17 is in block 1 and comes from a's lane 9; byte 25 comes from b's
                // lane 9.
                const int lane = 8 * (i / 16) + i % 8;
                return Saturate<uint8_t>(i16(i % 16 < 8 ? A16(lane) : B16(lane)));
            });
            break;
        // Within each 128-bit block: a0 b0 a1 b1 .. of its 16-bit lanes 0-3
        // (Lo) or 4-7 (Hi).
        case kInterleave16Lo:
        case kInterleave16Hi:
            Lanes<u16>(out, [&](int i) {
                // Example: Lo lane 5 is odd and takes b's lane 2; Hi lane 5 takes b's lane 6.
                const int lane = 8 * (i / 8) + (op == kInterleave16Hi ? 4 : 0) + i % 8 / 2;
                return i % 2 ? B16(lane) : A16(lane);
            });
            break;
        case kMulAddPairs16:
            Lanes<u32>(out, [&](int i) {
                // Two products of -32768 by -32768 sum to 2^31, which overflows int32 and would be
                // undefined there. In 64 bits it stays exact before being cut to 32 bits.
                const i64 sum = i64(i16(A16(2 * i))) * i16(B16(2 * i)) + i64(i16(A16(2 * i + 1))) * i16(B16(2 * i + 1));
                return u32(uint64_t(sum));
            });
            break;
        // Element e of channel ch is element 3e + ch of the mixed bytes.
        case kLoadInterleaved3Of8:
        case kLoadInterleaved3Of16:
        case kLoadInterleaved3Of32: {
            const int size = op == kLoadInterleaved3Of8 ? 1 : op == kLoadInterleaved3Of16 ? 2 : 4;
            for (int ch = 0; ch < 3; ++ch)
                for (int e = 0; e < kIn / size; ++e) std::memcpy(out + ch * kIn + e * size, in.mixed + (3 * e + ch) * size, size);
            break;
        }
        case kSumAbsDiff8:
            Lanes<u64>(out, [&](int i) {
                u64 sum = 0;
                for (int j = 0; j < 8; ++j) sum += u64(std::abs(int(a[8 * i + j]) - int(b[8 * i + j])));
                return sum;
            });
            break;
        // Each vector: the first half of a's, then the first half of b's.
        case kJoinLowHalves:
        case kLoadHalves:
            Lanes<uint8_t>(out, [&](int i) {
                // Example with 16-byte vectors: byte 20 has base 16 and offset 4, so it takes
                // a[20]. Byte 28 has offset 12, so it takes b[20].
                const int base = i / bytes * bytes, at = i % bytes;
                return at < bytes / 2 ? a[base + at] : b[base + at - bytes / 2];
            });
            break;
        case kDotAddBytes4:
            Lanes<u32>(out, [&](int i) {
                i64 sum = i64(Lane<u32>(c, i));
                // a's bytes count unsigned and b's signed, and four products add to c's lane,
                // wrapping to 32 bits.
                for (int j = 0; j < 4; ++j) sum += i64(a[4 * i + j]) * int8_t(b[4 * i + j]);
                return u32(uint64_t(sum));
            });
            break;
        case kLoadFirst:
            // In each vector, the first n % (bytes + 1) bytes come from a and the rest are zero.
            // Run's K equals bytes for the same result.
            Lanes<uint8_t>(out, [&](int i) { return i % bytes < n % (bytes + 1) ? a[i] : uint8_t{0}; });
            break;
        case kSumLanes64:
        case kSumLanesSigned32:
            std::memset(out, 0, kIn);
            // Each vector's sum goes to the vector's first 8 bytes. Signed 32-bit lanes are
            // sign-extended before adding.
            for (int v = 0; v < kIn / bytes; ++v) {
                const uint8_t* p = a + v * bytes;
                u64 sum = 0;
                if (op == kSumLanes64)
                    for (int i = 0; i < bytes / 8; ++i) sum += Lane<u64>(p, i);
                else
                    for (int i = 0; i < bytes / 4; ++i) sum += u64(i64(Lane<i32>(p, i)));
                std::memcpy(out + v * bytes, &sum, 8);
            }
            break;
        case kLoadBlocks: {
            const int stride = 16 * (1 + n % 3);
            for (int i = 0; i < kIn; ++i) out[i] = in.mixed[stride * (i / 16) + i % 16];
            break;
        }
        case kDivide24: Lanes<u32>(out, [&](int i) { return (A32(i) & 0xFFFFFF) / std::max<u32>(B32(i) & 0xFFFFFF, 1); }); break;
        case kDivide24JustBelow:
            Lanes<u32>(out, [&](int i) {
                const u32 divisor = std::max<u32>(B32(i) & 0xFFFF, 1);
                return ((divisor * (A32(i) & 0xFF) - 1) & 0xFFFFFF) / divisor;
            });
            break;
        case kTruncD: Lanes<double>(out, [&](int i) { return std::trunc(AD(i)); }); break;
        case kFloorD: Lanes<double>(out, [&](int i) { return std::floor(AD(i)); }); break;
        case kDoublesOfBits: std::memcpy(out, a, kIn); break;
        case kTopBits64: {
            u32 bits = 0;
            for (int i = 0; i < kIn / 8; ++i) bits |= u32(A64(i) >> 63) << i;
            std::memcpy(out, &bits, 4);
            break;
        }
        // As in Run, bit i % 8 of 0x96 picks b.
        case kBlend16: Lanes<u16>(out, [&](int i) { return (0x96 >> (i % 8)) & 1 ? B16(i) : A16(i); }); break;
        // Within each vector of `bytes`.
        case kRunningSums16:
            Lanes<u16>(out, [&](int i) {
                u16 sum = 0;
                // The sum runs from the first 16-bit lane of lane i's own vector up to lane i,
                // wrapping at 16 bits.
                for (int j = i / (bytes / 2) * (bytes / 2); j <= i; ++j) sum = u16(sum + A16(j));
                return sum;
            });
            break;
        // Every lane takes the last 16-bit lane of its vector.
        case kBroadcastLast16: Lanes<u16>(out, [&](int i) { return A16((i / (bytes / 2) + 1) * (bytes / 2) - 1); }); break;
        // Within each vector of `bytes`: its 64-bit lanes, the even ones
        // first; its halves swapped.
        case kDeinterleave64:
            Lanes<u64>(out, [&](int i) {
                // Example with 32-byte vectors: n is 4, and the lanes come from 0, 2, 1, 3.
                const int n = bytes / 8, base = i / n * n, at = i % n;
                return A64(base + (at < n / 2 ? 2 * at : 2 * (at - n / 2) + 1));
            });
            break;
        case kNarrowSigned32To16:
            Lanes<i16>(out, [&](int i) {
                const i32 v = i32(i % 8 < 4 ? A32(4 * (i / 8) + i % 4) : B32(4 * (i / 8) + i % 4));
                return i16(std::clamp<i32>(v, -32768, 32767));
            });
            break;
        // Each byte takes the one half a vector away within its own vector.
        case kSwapHalves: Lanes<uint8_t>(out, [&](int i) { return a[i / bytes * bytes + (i % bytes + bytes / 2) % bytes]; }); break;
        // Doubles: of each 128-bit block of a and b in turn; within each
        // vector of `bytes`, the halves of a and b joined; its pairs reversed.
        case kInterleaveLoD: Lanes<double>(out, [&](int i) { return i % 2 ? BD(i - 1) : AD(i); }); break;
        // Hi gives a1 b1 per pair.
        case kInterleaveHiD: Lanes<double>(out, [&](int i) { return i % 2 ? BD(i) : AD(i + 1); }); break;
        case kJoinLowHalvesD:
        case kJoinHighHalvesD:
            Lanes<double>(out, [&](int i) {
                // Example with 32-byte vectors: Low gives a0 a1 b0 b1 and High gives a2 a3 b2 b3.
                const int n = bytes / 8, base = i / n * n, at = i % n, half = op == kJoinHighHalvesD ? n / 2 : 0;
                return at < n / 2 ? AD(base + half + at) : BD(base + half + at - n / 2);
            });
            break;
        case kReversePairsD:
            Lanes<double>(out, [&](int i) {
                const int n = bytes / 8, base = i / n * n, at = i % n;
                // Example with 64-byte vectors: lanes 0 and 1 take 6 and 7. With 16 bytes n / 2 -
                // 1 is 0, which leaves the lanes as they are.
                return AD(base + (n / 2 - 1 - at / 2) * 2 + at % 2);
            });
            break;
        // Pixel i: the doubles of lane i of a, b and c, stored.
        case kStoreDoubles3To8:
        case kStoreDoubles3To16:
        case kStoreDoubles3To32: {
            const auto CD = [&](int i) { return Lane<double>(c, i); };
            for (int i = 0; i < kIn / 8; ++i) {
                // Pixel i's three channels come from lane i of a, b and c, each stored as
                // StoredDouble would.
                const double v[3] = {AD(i), BD(i), CD(i)};
                for (int ch = 0; ch < 3; ++ch) {
                    if (op == kStoreDoubles3To8) out[3 * i + ch] = StoredDouble<uint8_t>(v[ch]);
                    else if (op == kStoreDoubles3To16) SetLane<u16>(out, 3 * i + ch, StoredDouble<u16>(v[ch]));
                    else SetLane<u32>(out, 3 * i + ch, StoredDouble<u32>(v[ch]));
                }
            }
            break;
        }
        case kBroadcastBlock:
            for (int i = 0; i < kIn; ++i) out[i] = in.mixed[16 * (n % 8) + i % 16];
            break;
        case kMinBytes:
            std::memset(out, 0, kIn);
            for (int v = 0; v < kIn / bytes; ++v) {
                u32 least = 255;
                // The least byte starts at 255; every candidate is at least 64 after the or.
                for (int i = v * bytes; i < (v + 1) * bytes; ++i) least = std::min<u32>(least, (a[i] ^ b[i]) | 64);
                std::memcpy(out + v * bytes, &least, 4);
            }
            break;
        // Byte i: byte a[i] % 128 of b (0-63) then c (64-127).
        case kPermuteBytes2:
            Lanes<uint8_t>(out, [&](int i) {
                const int at = a[i] % 128;
                return at < 64 ? b[at] : c[at - 64];
            });
            break;
        default: break;
    }
}

// The names of the members of the table, as the header declares them.
const std::set<std::string>& TableNames() {
    // One name stands for all variants of a member, so Min covers kMin8 to kMin32.
    // TheTableHoldsEveryMember compares this set with the names found in simd_vec_members.h.
    static const std::set<std::string> names = {
        "Load", "Store", "Zero", "Set16", "Set32", "Min", "Max", "Add16", "Sub16", "Mul16", "MaxSigned16", "MinSigned16", "MulHiU16",
        "ShiftRight16", "Add32", "Sub32", "Mul32", "MaxSigned32", "MinSigned32", "ShiftRight32", "MulHiU32", "LoadBytesTo16", "LoadTo32",
        "Store16ToBytes", "Store32To", "SetD", "AddD", "MulD", "DivD", "MaxD", "MinD", "SubD", "LoadDoubles", "Set64", "Add64", "Sub64",
        "ShiftLeft64", "ShiftRight64", "Greater64", "BitsOfD", "Gather64", "Store3BytesOf64", "Abs16", "Abs32", "Greater16",
        "ShiftRightSigned16", "ShiftRightSigned32", "Select", "StoreInterleaved3", "StoreDoubles", "And", "Or", "Xor", "ShiftLeft16",
        "ShiftLeft32", "Equal32", "Greater32", "TopBits32", "StoreZip16",
        "LookupBytes64Lo", "LookupBytes64Hi", "Widen16To32Lo", "Widen16To32Hi", "Narrow32To16",
        "Equal16", "TopBits16", "Set8", "Sub8", "Equal8", "Greater8", "TopBits8", "ShuffleBlockBytes", "Widen8To16Lo", "Widen8To16Hi", "Narrow16To8",
        "Interleave16Lo", "Interleave16Hi", "MulAddPairs16", "LoadInterleaved3", "SumAbsDiff8", "JoinLowHalves",
        "LoadBlocks", "Divide24", "LoadHalves", "SumLanes64", "SumLanesSigned32", "LoadFirst", "TruncD", "FloorD", "DoublesOfBits",
        "TopBits64", "Blend16", "RunningSums16", "BroadcastLast16", "StoreDoubles3",
        "Deinterleave64", "SwapHalves", "NarrowSigned32To16", "StoreD", "StreamD", "StreamFence", "InterleaveLoD", "InterleaveHiD",
        "JoinLowHalvesD", "JoinHighHalvesD", "ReversePairsD", "BroadcastBlock", "MinBytes", "Opaque"};
    return names;
}

// The members of each extension, which every width's members are not.
const std::map<std::string, std::set<std::string>>& ExtensionNames() {
    // Each extension struct's name maps to the members only it declares, which the header scan
    // must match exactly.
    static const std::map<std::string, std::set<std::string>> names = {{"VecAvx512Vbmi", {"PermuteBytes2"}},
                                                                        {"VecAvx512Vnni", {"DotAddBytes4"}}};
    return names;
}

// Lanes of `kind` bytes (or doubles) filled from values at and around the
// edges of each type's range, and at random.
constexpr int kDoubleLanes = 9;
void Fill(uint8_t* p, std::mt19937& rng, int kind) {
    // Only a value's first kind bytes in memory are copied, so at 1 byte 256 and 0 give the same
    // lane.
    static const int64_t edges[] = {0, 1, -1, 2, 127, 128, 255, 256, 300, -5, 32767, 32768, 40000, 65535, 65536, 70000,
                                    INT32_MAX, INT32_MIN, int64_t(1) << 40, -(int64_t(1) << 40), INT64_MAX, INT64_MIN};
    static const double doubles[] = {0.0, -0.0, 0.5, 0.999, 1.0, 254.5, 255.0, 255.9, 256.0, 300.7, -0.5, -3.0, 65535.4, 65536.0, 70000.0,
                                     2147483647.0, 2147483648.0, 4294967295.0, 4294967295.9, 4294967296.0, 5e9, -1e300, 1e300,
                                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN(), 1.0 / 3.0, 1e-310};
    for (int at = 0; at < kIn;) {
        if (kind == kDoubleLanes) {
            // Two draws in three come from the edge doubles, and the rest are a random 32-bit
            // integer divided by 7.
            const double v = rng() % 3 ? doubles[rng() % std::size(doubles)] : double(int32_t(rng())) / 7.0;
            std::memcpy(p + at, &v, 8);
            at += 8;
            continue;
        }
        // mt19937 draws 32 bits, so two draws make a full 64-bit random value.
        const int64_t v = rng() % 3 ? edges[rng() % std::size(edges)] : int64_t(uint64_t(rng()) << 32 | rng());
        std::memcpy(p + at, &v, kind);
        at += kind;
    }
}

// Byte for byte; the doubles of arithmetic may differ only in which NaN
// they give (the compiler may swap the plain code's operands).
bool SameBytes(int op, uint8_t* got, const uint8_t* want) {
    // Only arithmetic, truncation and floor get the NaN allowance. Min and max must match exactly,
    // since Plain fixes which operand they return.
    if (op == kAddD || op == kMulD || op == kDivD || op == kSubD || op == kTruncD || op == kFloorD)
        for (int i = 0; i < kIn / 8; ++i)
            if (std::isnan(Lane<double>(got, i)) && std::isnan(Lane<double>(want, i))) std::memcpy(got + 8 * i, want + 8 * i, 8);
    // All 192 bytes are compared, so a write past an op's stated output shows as a byte that is
    // not 0xEE.
    return std::memcmp(got, want, kOut) == 0;
}

// A space after every 8 bytes lines up 64-bit lanes in failure messages.
std::string Hex(const uint8_t* p, int n) {
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
        if (i % 8 == 7) s += ' ';
    }
    return s;
}

// Op `op` on lanes of `kind`, eight times, through `run` (one level's
// code) against plain arithmetic.
template <class R>
void Check(int op, int kind, const char* where, int bytes, std::mt19937& rng, R run) {
    // Trials stop after the first mismatch, which keeps one broken op from flooding the output.
    bool same = true;
    for (int trial = 0; trial < 8 && same; ++trial) {
        Inputs in;
        Fill(in.a, rng, kind);
        Fill(in.b, rng, kind);
        // c is always filled bytewise, which suits Select's mask and the byte sums of
        // DotAddBytes4.
        Fill(in.c, rng, 1);
        std::memcpy(in.mixed, in.a, kIn);
        std::memcpy(in.mixed + kIn, in.b, kIn);
        std::memcpy(in.mixed + 2 * kIn, in.c, kIn);
        // Shifts from 0 to 69 include counts at and past each lane width up to 64.
        in.shift = static_cast<int>(rng() % 70);
        for (uint64_t& t : in.table64) t = uint64_t(rng()) << 32 | rng();
        alignas(64) uint8_t got[kOut], want[kOut];
        // Both buffers start at 0xEE, so bytes neither side writes still compare equal.
        std::memset(got, 0xEE, kOut);
        std::memset(want, 0xEE, kOut);
        // An assertion failure returns from Check, and a false here means the width had no code
        // for the op.
        ASSERT_TRUE(run(op, static_cast<const Inputs*>(&in), static_cast<uint8_t*>(got))) << "no code of " << where << " for op " << op;
        Plain(op, in, want, bytes);
        same = SameBytes(op, got, want);
        EXPECT_TRUE(same) << "op " << op << " at " << where << " shift " << in.shift << "\na    " << Hex(in.a, kIn) << "\nb    "
                          << Hex(in.b, kIn) << "\nc    " << Hex(in.c, kIn) << "\ngot  " << Hex(got, kOut) << "\nwant "
                          << Hex(want, kOut);
    }
}

// Every member at every vector level against plain arithmetic, on lanes of
// every size: 1, 2, 4 and 8 bytes of edge values and noise, and doubles.
// Where the level allows VBMI or VNNI, its entry runs every member too, its
// own ones with them (the other extension's decline).
TEST(SimdVec, EveryMemberGivesThePlainResultAtEveryLevel) {
    // A fixed seed makes every run draw the same inputs.
    std::mt19937 rng(69);
    int levels = 0, vbmiLevels = 0, vnniLevels = 0;
    for (int32_t level : kvtest::SimdLevels()) {
        // The scalar level has no vector members to test.
        if (level == kImgSimdScalar) continue;
        ++levels;
        // The cap holds dispatch at this level for the loop body.
        kvtest::SimdCap cap(level);
        {
            // The bytes passed to Plain follow the level: 64 for AVX-512 and up, 32 for AVX2, 16
            // below. runs.Ran(level) then confirms that dispatch reached this level.
            kvtest::SimdRuns runs;
            for (int op = 0; op < kOps; ++op)
                for (int kind : {1, 2, 4, 8, kDoubleLanes})
                    Check(op, kind, ImgSimdName(level), level >= kImgSimdAvx512 ? 64 : level == kImgSimdAvx2 ? 32 : 16, rng,
                          [level](int o, const Inputs* in, uint8_t* out) { return ImgSimdRun<Members>(level, o, in, out); });
            EXPECT_TRUE(runs.Ran(level));
        }
        // The 256-bit width with AVX-512's instructions, for kernels that
        // ask for it.
        if (level >= kImgSimdAvx512) {
            kvtest::SimdRuns runs;
            for (int op = 0; op < kOps; ++op)
                for (int kind : {1, 2, 4, 8, kDoubleLanes})
                    Check(op, kind, "avx512 in 256 bits", 32, rng,
                          [level](int o, const Inputs* in, uint8_t* out) { return ImgSimdRun<MembersIn256Bits>(level, o, in, out); });
            EXPECT_TRUE(runs.Ran(level));
        }
        // VBMI should be reported only at kImgSimdAvx512Ext, and vbmiLevels counts the levels
        // where it was.
        if (ImgSimdAvx512Vbmi()) {
            EXPECT_EQ(level, kImgSimdAvx512Ext) << "VBMI in force at " << ImgSimdName(level);
            ++vbmiLevels;
            for (int op = 0; op < kAllOps; ++op) {
                // The VNNI op returns false here, which Check would report as missing code.
                if (op == kDotAddBytes4) continue;
                for (int kind : {1, 2, 4, 8, kDoubleLanes})
                    Check(op, kind, "avx512 vbmi", 64, rng,
                          [](int o, const Inputs* in, uint8_t* out) { return ImgSimdRunVbmi<Members>(o, in, out); });
            }
        }
        if (ImgSimdAvx512Vnni()) {
            EXPECT_EQ(level, kImgSimdAvx512Ext) << "VNNI in force at " << ImgSimdName(level);
            ++vnniLevels;
            kvtest::SimdRuns runs;
            for (int op = 0; op < kAllOps; ++op) {
                // The VBMI op is skipped here for the same reason.
                if (op == kPermuteBytes2) continue;
                for (int kind : {1, 2, 4, 8, kDoubleLanes})
                    Check(op, kind, "avx512 vnni", 64, rng,
                          [](int o, const Inputs* in, uint8_t* out) { return ImgSimdRunVnni<Members>(o, in, out); });
            }
            EXPECT_TRUE(runs.Ran(kImgSimdAvx512Ext));
        }
    }
    // The skip comes after the loop, so a processor with no vector level reports a skip rather
    // than a pass.
    if (levels == 0) GTEST_SKIP() << "no vector level on this processor";
#if defined(__x86_64__)
    // The extension's rows ran wherever the processor and the level allow them.
    const bool vbmi = kvtest::SimdTop() >= kImgSimdAvx512Ext && __builtin_cpu_supports("avx512vbmi");
    EXPECT_EQ(vbmiLevels, vbmi ? 1 : 0);
    const bool vnni = kvtest::SimdTop() >= kImgSimdAvx512Ext && __builtin_cpu_supports("avx512vnni");
    EXPECT_EQ(vnniLevels, vnni ? 1 : 0);
#endif
}

// The table holds every member, and every width has them all: the members
// are written once (simd_vec_members.h), each width's struct in simd_vec.h
// is that file and declares none of its own, and each extension (a struct
// built on a width) has its own, none of them a width's.
TEST(SimdVec, TheTableHoldsEveryMember) {
    const std::filesystem::path dir = std::filesystem::path(KV_SOURCE_DIR) / "src/image/kernels";
    // The name before the first '(' after "KV_M " on each line that is not
    // a comment or a macro's definition.
    const auto declared = [](const std::string& line, std::string* name) {
        const size_t m = line.find("KV_M ");
        const size_t text = line.find_first_not_of(' ');
        // Lines without "KV_M ", #define lines and lines whose text starts with // declare
        // nothing.
        if (m == std::string::npos || line.find("#define") != std::string::npos || line.compare(text, 2, "//") == 0) return false;
        const size_t open = line.find('(', m);
        if (open == std::string::npos) return false;
        size_t start = open;
        while (start > m && (std::isalnum(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '_')) --start;
        *name = line.substr(start, open - start);
        return true;
    };
    std::ifstream members(dir / "simd_vec_members.h");
    ASSERT_TRUE(members.good());
    std::set<std::string> written;
    std::string line, name;
    while (std::getline(members, line))
        if (declared(line, &name)) written.insert(name);
    // The header's members and the table must match exactly, so a member added to the header
    // without a row fails here.
    EXPECT_EQ(written, TableNames());

    std::ifstream file(dir / "simd_vec.h");
    ASSERT_TRUE(file.good());
    std::map<std::string, std::set<std::string>> byWidth, byExtension;
    std::map<std::string, std::set<std::string>>* into = nullptr;
    std::set<std::string> including;
    std::string width;
    while (std::getline(file, line)) {
        // A line starting with "struct Vec" opens a struct. Its name runs from index 7, just after
        // "struct ", to the first space, colon or brace, so "struct VecAvx2 {" gives VecAvx2.
        if (line.rfind("struct Vec", 0) == 0) {
            const size_t end = line.find_first_of(" :{", 7);
            width = line.substr(7, end - 7);
            // A colon marks a struct built on another, which counts as an extension; any other
            // struct counts as a width.
            into = line.find(':') == std::string::npos ? &byWidth : &byExtension;
            (*into)[width];
        }
        // The include counts only inside a width's struct, and it marks that width as taking the
        // shared members.
        if (into == &byWidth && line.find("#include \"image/kernels/simd_vec_members.h\"") != std::string::npos) including.insert(width);
        // Declarations go to the struct most recently opened, so a width that declares its own
        // member shows up non-empty.
        if (into != nullptr && declared(line, &name)) (*into)[width].insert(name);
    }
    // The header must hold exactly four width structs.
    EXPECT_EQ(byWidth.size(), 4u);
    for (const auto& [w, own] : byWidth) {
        EXPECT_EQ(including.count(w), 1u) << w << " is not the members of simd_vec_members.h";
        EXPECT_TRUE(own.empty()) << w << " declares members of its own";
    }
    // Each extension must declare exactly its listed members, and none of them may share a name
    // with the table's.
    EXPECT_EQ(byExtension, ExtensionNames());
    for (const auto& [extension, names] : ExtensionNames())
        for (const std::string& n : names) EXPECT_EQ(TableNames().count(n), 0u) << extension << " " << n;
}

}  // namespace simdvectest
