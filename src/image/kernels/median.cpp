// The N x N median over a region: a comparator network per window in
// vector registers for 3 x 3 and 5 x 5 (sorted columns shared along the
// row), a selection for larger windows and those cut by the border, and
// the 3 x 3 median of formats filtered as stored in one pass in place.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "image/kernels/convolve.h"
#include "image/kernels/kernel_frame.h"
#include "image/kernels/neighbour_rows.h"
#include "image/kernels/simd_vec.h"
#include "image/simd_level.h"

namespace {

using namespace neighbour;

// ---- median ----

// A comparator network that leaves the median of `count` values at wire
// count / 2: Batcher's odd-even merge sort over the next power of two (the
// extra wires hold the type's maximum, which sorts after every value),
// keeping only the comparators the middle wire depends on.
struct MedianNetwork {
    int wires = 0;
    int middle = 0;
    std::vector<uint8_t> a, b;
};

MedianNetwork MakeNetwork(int count) {
    MedianNetwork net;
    int n = 1;
    while (n < count) n *= 2;
    net.wires = n;
    net.middle = count / 2;
    std::vector<std::pair<int, int>> all;
    for (int p = 1; p < n; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < k && i + j + k < n; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) all.emplace_back(i + j, i + j + k);
    std::vector<bool> live(static_cast<size_t>(n));
    live[static_cast<size_t>(net.middle)] = true;
    std::vector<std::pair<int, int>> kept;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (!live[static_cast<size_t>(it->first)] && !live[static_cast<size_t>(it->second)]) continue;
        live[static_cast<size_t>(it->first)] = live[static_cast<size_t>(it->second)] = true;
        kept.push_back(*it);
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        net.a.push_back(static_cast<uint8_t>(it->first));
        net.b.push_back(static_cast<uint8_t>(it->second));
    }
    return net;
}

const MedianNetwork* NetworkFor(uint64_t n) {
    static const MedianNetwork k3 = MakeNetwork(9), k5 = MakeNetwork(25), k7 = MakeNetwork(49);
    return n == 3 ? &k3 : n == 5 ? &k5 : n == 7 ? &k7 : nullptr;
}

constexpr int kLanes = 64;

// Runs the network over kLanes windows at once, one lane per sample.
template <class T>
struct RunNetworkLoop {
    static void Loop(T (*v)[kLanes], const uint8_t* a, const uint8_t* b, size_t pairs) {
        for (size_t p = 0; p < pairs; ++p) {
            T* __restrict x = v[a[p]];
            T* __restrict y = v[b[p]];
            for (int l = 0; l < kLanes; ++l) {
                const T lo = x[l] < y[l] ? x[l] : y[l], hi = x[l] < y[l] ? y[l] : x[l];
                x[l] = lo;
                y[l] = hi;
            }
        }
    }
};
template <class T>
void RunNetwork(T (*v)[kLanes], const uint8_t* a, const uint8_t* b, size_t pairs) {
    ImgSimdLoop<RunNetworkLoop<T>>(v, a, b, pairs);
}

template <class T>
inline T Min(T a, T b) { return a < b ? a : b; }
template <class T>
inline T Max(T a, T b) { return a < b ? b : a; }
template <class T>
inline T Med3(T a, T b, T c) { return Max(Min(a, b), Min(Max(a, b), c)); }

// Each sample's column of three (rows above, at and below) sorted.
template <class T>
struct SortColumns3Loop {
    static void Loop(const T* a, const T* b, const T* c, T* lo, T* mid, T* hi, int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            const T x = a[i], y = b[i], z = c[i];
            lo[i] = Min(Min(x, y), z);
            hi[i] = Max(Max(x, y), z);
            mid[i] = Med3(x, y, z);
        }
    }
};
template <class T>
void SortColumns3(const T* a, const T* b, const T* c, T* lo, T* mid, T* hi, int64_t count) {
    ImgSimdLoop<SortColumns3Loop<T>>(a, b, c, lo, mid, hi, count);
}

// The median of nine from three sorted columns: the median of the largest
// low, the middle middle and the smallest high.
template <class T>
struct Median9Loop {
    static void Loop(const T* lo, const T* mid, const T* hi, T* out, int64_t count, int64_t stride) {
        for (int64_t i = 0; i < count; ++i) {
            const T l = Max(Max(lo[i - stride], lo[i]), lo[i + stride]);
            const T h = Min(Min(hi[i - stride], hi[i]), hi[i + stride]);
            const T m = Med3(mid[i - stride], mid[i], mid[i + stride]);
            out[i] = Med3(l, m, h);
        }
    }
};
template <class T>
void Median9(const T* lo, const T* mid, const T* hi, T* out, int64_t count, int64_t stride) {
    ImgSimdLoop<Median9Loop<T>>(lo, mid, hi, out, count, stride);
}
// ---- median in vector registers ----
//
// The windows of a row share their columns: each column of the window's M
// rows (N, or fewer where the region's top or bottom cuts the windows) is
// sorted once (ranks into M rows of scratch), and each window's median is
// taken from the N sorted columns around it. For 3 x 3 that is the median
// of the largest low, the middle middle and the smallest high. Otherwise a
// comparator network made below: the ranks are sorted across the columns
// as well, which leaves a few cells that can hold the median (a cell with
// at least count / 2 cells known to be greater or smaller cannot), and
// the window's median is the matching one of those.

// Sorting networks of 1 to 5 values.
constexpr int kSortSize[6] = {0, 0, 1, 3, 5, 9};
constexpr int kSort[6][9][2] = {{},
                                {},
                                {{0, 1}},
                                {{0, 1}, {1, 2}, {0, 1}},
                                {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}},
                                {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {1, 4}, {0, 3}, {0, 2}, {1, 3}, {1, 2}}};

// A network over registers (column j, rank k) = j M + k: op 0 orders a
// pair (smaller into a, greater into b), op 1 only takes the smaller into
// a, op 2 only the greater into b. The median ends in register `middle`.
struct SortedColumnsNetwork {
    int size = 0;
    int middle = 0;
    uint8_t a[320] = {}, b[320] = {}, op[320] = {};
    bool proven = false;  // it gave the median of every valid 0-1 input
};

// Built from the row sorts and Batcher's odd-even merge sort of the
// candidate cells (padded to a power of two with wires holding the
// maximum), by the 0-1 principle: every valid input with 0 and 1 values
// (each column 0...0 1...1) is run through the network at once, bit by
// bit. A comparator that never finds its pair out of order is dropped; one
// that always does only renames its wires; of the rest only what the
// median depends on is kept, and of each comparator only the side it needs.
constexpr SortedColumnsNetwork MakeSortedColumnsNetwork(int n, int m) {
    constexpr int kWires = 64, kMaxWords = (7776 + 63) / 64;  // 6^5 inputs at most
    const int cells = n * m, target = cells / 2;
    int cases = 1;
    for (int j = 0; j < n; ++j) cases *= m + 1;
    const int words = (cases + 63) / 64;
    uint64_t w[kWires][kMaxWords] = {};
    for (int c = 0; c < cases; ++c)
        for (int j = 0, t = c; j < n; ++j, t /= m + 1)
            for (int k = t % (m + 1); k < m; ++k) w[j * m + k][c / 64] |= uint64_t(1) << (c % 64);
    // Candidates (rank i, column j), and how many cells are below for sure.
    int cand[32] = {}, candidates = 0, below = 0;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            if ((m - i) * (n - j) - 1 >= cells - target) {
                ++below;
            } else if ((i + 1) * (j + 1) - 1 < target + 1) {
                cand[candidates++] = j * m + i;
            }
        }
    int padded = 1;
    while (padded < candidates) padded *= 2;
    for (int x = cells; candidates < padded; ++x) {
        for (int c = 0; c < cases; ++c) w[x][c / 64] |= uint64_t(1) << (c % 64);
        cand[candidates++] = x;
    }
    // The network: each rank sorted across the columns, then Batcher's
    // sort of the candidate wires.
    int ca[320] = {}, cb[320] = {}, total = 0;
    for (int i = 0; i < m; ++i)
        for (int c = 0; c < kSortSize[n]; ++c) {
            ca[total] = kSort[n][c][0] * m + i;
            cb[total++] = kSort[n][c][1] * m + i;
        }
    for (int p = 1; p < padded; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < padded; j += 2 * k)
                for (int i = 0; i < k && i + j + k < padded; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                        ca[total] = cand[i + j];
                        cb[total++] = cand[i + j + k];
                    }
    // Run it on every valid input; wires map to registers.
    int reg[kWires] = {}, ra[320] = {}, rb[320] = {}, real = 0;
    for (int x = 0; x < kWires; ++x) reg[x] = x;
    for (int c = 0; c < total; ++c) {
        uint64_t* x = w[ca[c]];
        uint64_t* y = w[cb[c]];
        bool outOfOrder = false, always = true;
        for (int i = 0; i < words; ++i) {
            const uint64_t valid = i == words - 1 && cases % 64 ? (uint64_t(1) << (cases % 64)) - 1 : ~uint64_t(0);
            if (x[i] & ~y[i] & valid) outOfOrder = true;
            if (~x[i] & y[i] & valid) always = false;
        }
        if (!outOfOrder) continue;
        if (always) {
            for (int i = 0; i < words; ++i) {
                const uint64_t t = x[i];
                x[i] = y[i];
                y[i] = t;
            }
            const int t = reg[ca[c]];
            reg[ca[c]] = reg[cb[c]];
            reg[cb[c]] = t;
            continue;
        }
        for (int i = 0; i < words; ++i) {
            const uint64_t lo = x[i] & y[i], hi = x[i] | y[i];
            x[i] = lo;
            y[i] = hi;
        }
        ra[real] = reg[ca[c]];
        rb[real++] = reg[cb[c]];
    }
    // What the median depends on, from the end.
    SortedColumnsNetwork net;
    net.middle = reg[cand[target - below]];
    // By the 0-1 principle, the network gives the median of every input
    // with sorted columns when it does so for each 0-1 one: 1 exactly where
    // at most `target` of the cells are 0.
    net.proven = true;
    for (int c = 0; c < cases; ++c) {
        int zeros = 0;
        for (int j = 0, t = c; j < n; ++j, t /= m + 1) zeros += t % (m + 1);
        const bool one = (w[cand[target - below]][c / 64] >> (c % 64)) & 1;
        if (one != (zeros <= target)) net.proven = false;
    }
    bool live[kWires] = {};
    live[net.middle] = true;
    int keep[320] = {}, kept = 0;
    for (int c = real - 1; c >= 0; --c) {
        const bool la = live[ra[c]], lb = live[rb[c]];
        if (!la && !lb) continue;
        keep[kept++] = c;
        net.op[c] = la && lb ? 0 : la ? 1 : 2;
        live[ra[c]] = live[rb[c]] = true;
    }
    for (int i = kept - 1; i >= 0; --i) {
        const int c = keep[i];
        net.a[net.size] = static_cast<uint8_t>(ra[c]);
        net.b[net.size] = static_cast<uint8_t>(rb[c]);
        net.op[net.size] = net.op[c];
        ++net.size;
    }
    return net;
}

// Made only where a vector path uses it.
template <int N, int M>
[[maybe_unused]] constexpr SortedColumnsNetwork kSortedColumns = MakeSortedColumnsNetwork(N, M);

// A comparator with both sides needed, smaller into a.
template <class V, class T>
inline void Order(typename V::I& a, typename V::I& b) {
    const typename V::I lo = V::template Min<T>(a, b);
    b = V::template Max<T>(a, b);
    a = lo;
}

template <class V, class T>
inline typename V::I Median3(const typename V::I& a, const typename V::I& b, const typename V::I& c) {
    return V::template Max<T>(V::template Min<T>(a, b), V::template Min<T>(V::template Max<T>(a, b), c));
}

// Medians of the windows of N columns (N 3 or 5) and M rows (N, or fewer
// where the region cuts them) of one row: rows[0 .. M - 1] are the window's
// rows, `stride` samples a pixel (all filtered); results for s0 .. s1 - 1
// into out; `ranks`: room for M rows of samples as long as the row. False
// when the span is shorter than a vector.
template <class T, int N, int M>
struct MedianRows {
    static constexpr const SortedColumnsNetwork& kNet = kSortedColumns<N, M>;

    template <class V>
    static bool Run(const T* const* rows, T* ranks, T* out, int64_t s0, int64_t s1, int64_t stride) {
        static_assert(kNet.proven);
        using I = typename V::I;
        constexpr int64_t kStep = V::kBytes / sizeof(T);
        if (s1 - s0 < kStep) return false;
        // Each block's columns (and its halo's) sorted, rank k at ranks + k
        // span, then the block's windows from them.
        constexpr int64_t kHalo = N / 2, kBlock = kBlockBytes / sizeof(T);
        const int64_t span = std::min(kBlock, s1 - s0) + 2 * kHalo * stride;
        ForEachBlock(s0, s1, kBlock, kStep, [&](int64_t b0, int64_t b1) {
            T* base = ranks - (b0 - kHalo * stride);
            ForEachVector(b0 - kHalo * stride, b1 + kHalo * stride, kStep, [&](int64_t s) {
                I v[M];
                for (int k = 0; k < M; ++k) v[k] = V::Load(rows[k] + s);
                for (int c = 0; c < kSortSize[M]; ++c) Order<V, T>(v[kSort[M][c][0]], v[kSort[M][c][1]]);
                for (int k = 0; k < M; ++k) V::Store(base + k * span + s, v[k]);
            });
            const auto rank = [&](int k, int64_t s, int dx) { return V::Load(base + k * span + s + dx * stride); };
            ForEachVector(b0, b1, kStep, [&](int64_t s) {
                if constexpr (N == 3 && M == 3) {
                    const I lo = V::template Max<T>(V::template Max<T>(rank(0, s, -1), rank(0, s, 0)), rank(0, s, 1));
                    const I hi = V::template Min<T>(V::template Min<T>(rank(2, s, -1), rank(2, s, 0)), rank(2, s, 1));
                    const I mid = Median3<V, T>(rank(1, s, -1), rank(1, s, 0), rank(1, s, 1));
                    V::Store(out + s, Median3<V, T>(lo, mid, hi));
                } else {
                    I v[N * M];
                    for (int j = 0; j < N; ++j)
                        for (int k = 0; k < M; ++k) v[j * M + k] = rank(k, s, j - N / 2);
                    Network<V>(v, std::make_index_sequence<kNet.size>());
                    V::Store(out + s, v[kNet.middle]);
                }
            });
        });
        return true;
    }

    template <class V, size_t... C>
    static inline void Network(typename V::I* v, std::index_sequence<C...>) {
        (Step<V, C>(v), ...);
    }
    template <class V, size_t C>
    static inline void Step(typename V::I* v) {
        constexpr int a = kNet.a[C], b = kNet.b[C];
        if constexpr (kNet.op[C] == 0) Order<V, T>(v[a], v[b]);
        else if constexpr (kNet.op[C] == 1) v[a] = V::template Min<T>(v[a], v[b]);
        else v[b] = V::template Max<T>(v[a], v[b]);
    }
};


// The upper middle of n values, reordering them: small windows (those cut
// by the region's border) by insertion, larger ones by selection.
template <class T>
T UpperMiddle(T* a, size_t n) {
    if (n > 32) {
        std::nth_element(a, a + n / 2, a + n);
        return a[n / 2];
    }
    for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && a[j] < a[j - 1]; --j) std::swap(a[j], a[j - 1]);
    return a[n / 2];
}

template <class T>
void MedianRange(ImgNeighbourJob& job, const uint32_t* xyz, uint64_t first, uint64_t count) {
    const C_ImgBuff& src = *job.copy->buffer;
    C_ImgBuff& dst = *job.image->buffer;
    const Layout lay = xyz ? Layout{32, 3, 3} : LayoutOf(src.format);
    const int64_t wc = src.width, hc = src.height;
    const uint64_t h = job.n / 2;
    // Windows never reach beyond the copy: arrays of the clipped size.
    const uint64_t aw = std::min<uint64_t>(job.n, static_cast<uint64_t>(wc)), ah = std::min<uint64_t>(job.n, static_cast<uint64_t>(hc));
    T* arrays = static_cast<T*>(std::malloc(aw * ah * lay.channels * sizeof(T)));
    const MedianNetwork* net = NetworkFor(job.n);
    std::vector<T> lanes(net ? static_cast<size_t>(net->wires) * kLanes : 0);
    std::vector<T> rowOut(xyz ? static_cast<size_t>(wc) * lay.stride : 0), columns;
    if (!arrays) {
        job.result.store(0);
        return;
    }
    // One pixel, its window clipped to the copy.
    const auto clipped = [&](int64_t r, int64_t c, T* out) {
        const int64_t r0 = std::max<int64_t>(0, r - static_cast<int64_t>(std::min<uint64_t>(h, hc)));
        const int64_t r1 = std::min<int64_t>(hc - 1, r + static_cast<int64_t>(std::min<uint64_t>(h, hc)));
        const int64_t c0 = std::max<int64_t>(0, c - static_cast<int64_t>(std::min<uint64_t>(h, wc)));
        const int64_t c1 = std::min<int64_t>(wc - 1, c + static_cast<int64_t>(std::min<uint64_t>(h, wc)));
        const size_t n = static_cast<size_t>((r1 - r0 + 1) * (c1 - c0 + 1));
        for (int ch = 0; ch < lay.channels; ++ch) {
            T* a = arrays + ch * aw * ah;
            size_t k = 0;
            for (int64_t yy = r0; yy <= r1; ++yy) {
                const T* row = SampleRow<T>(src, xyz, static_cast<int32_t>(yy));
                for (int64_t xx = c0; xx <= c1; ++xx) a[k++] = row[xx * lay.stride + ch];
            }
            out[ch] = UpperMiddle(a, n);
        }
    };
    const int64_t hw = static_cast<int64_t>(std::min<uint64_t>(h, static_cast<uint64_t>(wc)));
    const bool wideEnough = net && wc >= 2 * hw + 1;
    const int32_t level = ImgSimdLevel();
    const bool vectors = level != kImgSimdScalar && (job.n == 3 || job.n == 5) && lay.stride == lay.channels;
    std::vector<T> ranks;
    for (uint64_t i = first; i < first + count; ++i) {
        const int64_t r = static_cast<int64_t>(i);
        const int32_t y = job.y0 + static_cast<int32_t>(r);
        // Results go straight into the image's row, which still holds the
        // copy's samples (samples left unfiltered keep them); XYZ through
        // its RGB rendering.
        T* out = DestSamples<T>(dst, job.x0, y);
        if (xyz) {
            out = rowOut.data();
            std::memcpy(out, SampleRow<T>(src, xyz, static_cast<int32_t>(r)), rowOut.size() * sizeof(T));
        }
        int64_t c = 0;
        const int64_t n = static_cast<int64_t>(job.n), stride = lay.stride;
        const int64_t s0 = hw * stride;
        int64_t s1 = (wc - hw) * stride;
        // The vector paths, for windows whole in width: each window's
        // sorted columns of its rows inside the region (n, or fewer at the
        // region's top and bottom) from scratch.
        const int64_t above = std::min<int64_t>(r, n / 2), rowsIn = above + std::min<int64_t>(hc - 1 - r, n / 2) + 1;
        const auto run = [&](auto kernel) {
            const T* rows[5];
            for (int64_t dy = 0; dy < rowsIn; ++dy) rows[dy] = SampleRow<T>(src, xyz, static_cast<int32_t>(r - above + dy));
            const int64_t total = wc * stride;
            if (ranks.size() < static_cast<size_t>(rowsIn * total)) ranks.resize(static_cast<size_t>(rowsIn * total));
            return ImgSimdRun<decltype(kernel)>(level, static_cast<const T* const*>(rows), ranks.data(), out, s0, s1, stride);
        };
        bool done = false;
        if (vectors && wideEnough) {
            if (n == 3) {
                done = rowsIn == 3 ? run(MedianRows<T, 3, 3>()) : rowsIn == 2 ? run(MedianRows<T, 3, 2>()) : run(MedianRows<T, 3, 1>());
            } else {
                switch (rowsIn) {
                    case 5: done = run(MedianRows<T, 5, 5>()); break;
                    case 4: done = run(MedianRows<T, 5, 4>()); break;
                    case 3: done = run(MedianRows<T, 5, 3>()); break;
                    case 2: done = run(MedianRows<T, 5, 2>()); break;
                    default: done = run(MedianRows<T, 5, 1>()); break;
                }
            }
        }
        if (!done && wideEnough && r >= hw && r + hw < hc) {
            // Whole windows: the network over runs of samples, the window
            // cells read as shifted copies of the rows.
            if (n == 3 && stride == lay.channels) {
                const int64_t total = wc * stride;
                if (columns.size() < static_cast<size_t>(3 * total)) columns.resize(static_cast<size_t>(3 * total));
                T *lo = columns.data(), *mid = lo + total, *hi = mid + total;
                SortColumns3<T>(SampleRow<T>(src, xyz, static_cast<int32_t>(r - 1)), SampleRow<T>(src, xyz, static_cast<int32_t>(r)),
                                SampleRow<T>(src, xyz, static_cast<int32_t>(r + 1)), lo, mid, hi, total);
                Median9<T>(lo + s0, mid + s0, hi + s0, out + s0, s1 - s0, stride);
                s1 = s0;  // the network below has nothing left to do
            }
            T (*v)[kLanes] = reinterpret_cast<T (*)[kLanes]>(lanes.data());
            for (int w = static_cast<int>(n * n); w < net->wires; ++w) std::fill(v[w], v[w] + kLanes, static_cast<T>(~T(0)));
            for (int64_t s = s0; s < s1; s += kLanes) {
                const int64_t m = std::min<int64_t>(kLanes, s1 - s);
                for (int64_t dy = 0; dy < n; ++dy) {
                    const T* row = SampleRow<T>(src, xyz, static_cast<int32_t>(r - hw + dy));
                    for (int64_t dx = 0; dx < n; ++dx)
                        std::memcpy(v[dy * n + dx], row + s + (dx - hw) * stride, static_cast<size_t>(m) * sizeof(T));
                }
                RunNetwork<T>(v, net->a.data(), net->b.data(), net->a.size());
                for (int64_t l = 0; l < m; ++l)
                    if ((s + l) % stride < lay.channels) out[s + l] = v[net->middle][l];
            }
            done = true;
        }
        if (done) {
            for (c = 0; c < hw; ++c) clipped(r, c, out + c * lay.stride);
            for (c = wc - hw; c < wc; ++c) clipped(r, c, out + c * lay.stride);
        } else {
            for (c = 0; c < wc; ++c) clipped(r, c, out + c * lay.stride);
        }
        if (xyz)
            for (int64_t k = 0; k < wc; ++k)
                dst.SetPixelRgb32(job.x0 + static_cast<int32_t>(k), y, out[3 * k], out[3 * k + 1], out[3 * k + 2]);
    }
    std::free(arrays);
}

// ---- 3 x 3 median in one pass, in place ----
//
// The region is filtered straight from the image into the image, row by
// row: each worker takes bands of rows, and keeps only the source rows it
// still needs and may already have overwritten. A band's first row reads
// the row above it and its last row the row below it, which neighbouring
// bands write; those rows are saved before any band runs. Within a band
// the source of the row being written is copied into a ring of two rows
// first, and is the row above for the next one.
struct Median3Job {
    CImgBuff* image;
    int32_t x0, y0;
    int64_t width, height;   // the region
    int64_t bands;
    int64_t samples;         // samples of a region row
    const void* edges;       // per band: the row above it, the row below it
    std::atomic<int32_t> result{1};
};

int64_t BandStart(const Median3Job& job, int64_t k) { return job.height * k / job.bands; }

// One pixel of a band's row whose window is cut by the region's left or
// right border: the upper middle of its cells, channel by channel.
template <class T>
void CutWindow(const T* const* rows, int64_t rowsIn, int64_t width, int64_t c, int64_t stride, T* out) {
    const int64_t c0 = std::max<int64_t>(0, c - 1), c1 = std::min<int64_t>(width - 1, c + 1);
    for (int64_t ch = 0; ch < stride; ++ch) {
        T a[9];
        size_t k = 0;
        for (int64_t dy = 0; dy < rowsIn; ++dy)
            for (int64_t x = c0; x <= c1; ++x) a[k++] = rows[dy][x * stride + ch];
        out[c * stride + ch] = UpperMiddle(a, k);
    }
}

template <class T>
void Median3Band(Median3Job& job, int64_t k, T* ring, T* scratch) {
    C_ImgBuff& img = *job.image->buffer;
    const int64_t a = BandStart(job, k), b = BandStart(job, k + 1), total = job.samples;
    const int64_t stride = total / job.width;
    const T* edges = static_cast<const T*>(job.edges) + 2 * k * total;
    const int32_t level = ImgSimdLevel();
    for (int64_t r = a; r < b; ++r) {
        T* out = DestSamples<T>(img, job.x0, job.y0 + static_cast<int32_t>(r));
        T* cur = ring + (r % 2) * total;
        std::memcpy(cur, out, static_cast<size_t>(total) * sizeof(T));
        const T* rows[3];
        int64_t rowsIn = 0;
        if (r > 0) rows[rowsIn++] = r == a ? edges : ring + ((r + 1) % 2) * total;
        rows[rowsIn++] = cur;
        if (r + 1 < job.height)
            rows[rowsIn++] = r + 1 == b ? edges + total : DestSamples<T>(img, job.x0, job.y0 + static_cast<int32_t>(r + 1));
        const int64_t s0 = stride, s1 = total - stride;
        const auto run = [&](auto kernel) {
            return ImgSimdRun<decltype(kernel)>(level, static_cast<const T* const*>(rows), scratch, out, s0, s1, stride);
        };
        bool done = level != kImgSimdScalar &&
                    (rowsIn == 3 ? run(MedianRows<T, 3, 3>()) : rowsIn == 2 ? run(MedianRows<T, 3, 2>()) : run(MedianRows<T, 3, 1>()));
        if (!done && rowsIn == 3) {
            T *lo = scratch, *mid = lo + total, *hi = mid + total;
            SortColumns3<T>(rows[0], rows[1], rows[2], lo, mid, hi, total);
            Median9<T>(lo + s0, mid + s0, hi + s0, out + s0, s1 - s0, stride);
            done = true;
        }
        if (done) {
            CutWindow<T>(rows, rowsIn, job.width, 0, stride, out);
            CutWindow<T>(rows, rowsIn, job.width, job.width - 1, stride, out);
        } else {
            for (int64_t c = 0; c < job.width; ++c) CutWindow<T>(rows, rowsIn, job.width, c, stride, out);
        }
    }
}

template <class T>
void Median3Bands(Median3Job& job, uint64_t first, uint64_t count) {
    const int64_t total = job.samples;
    // Two source rows, and the column sorts of a row (or the vector
    // path's ranks, blocks of it at most).
    T* ring = static_cast<T*>(std::malloc(static_cast<size_t>(5 * total) * sizeof(T)));
    if (!ring) {
        job.result.store(0);
        return;
    }
    for (uint64_t k = first; k < first + count; ++k) Median3Band<T>(job, static_cast<int64_t>(k), ring, ring + 2 * total);
    std::free(ring);
}

void ImgMedian3Bands(void* ctx, uint64_t first, uint64_t count) {
    Median3Job& job = *static_cast<Median3Job*>(ctx);
    switch (LayoutOf(job.image->buffer->format).bits) {
        case 8: Median3Bands<uint8_t>(job, first, count); break;
        case 16: Median3Bands<uint16_t>(job, first, count); break;
        default: Median3Bands<uint32_t>(job, first, count); break;
    }
}

// The 3 x 3 median of a region at least 3 wide whose samples are all
// filtered as stored (not CMYK, not XYZ). -1 when it does not apply.
int32_t Median3InPlace(CImgBuff* image, const ImgRect& r) {
    C_ImgBuff& img = *image->buffer;
    const Layout lay = LayoutOf(img.format);
    if (img.format == kImgXyz || lay.stride != lay.channels || r.x1 - r.x0 + 1 < 3) return -1;
    Median3Job job;
    job.image = image;
    job.x0 = r.x0;
    job.y0 = r.y0;
    job.width = r.x1 - r.x0 + 1;
    job.height = r.y1 - r.y0 + 1;
    const int64_t threads = static_cast<int64_t>(g_PoolThreadCount.load());
    job.bands = std::min<int64_t>(job.height, threads > 1 ? 4 * threads : 1);
    job.samples = job.width * lay.stride;
    const size_t rowBytes = static_cast<size_t>(job.samples) * static_cast<size_t>(lay.bits / 8);
    uint8_t* edges = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(2 * job.bands) * rowBytes));
    if (!edges) return 0;
    for (int64_t k = 0; k < job.bands; ++k) {
        const int64_t a = BandStart(job, k), b = BandStart(job, k + 1);
        if (a > 0) std::memcpy(edges + 2 * k * rowBytes, img.PixelAt(r.x0, r.y0 + static_cast<int32_t>(a - 1)), rowBytes);
        if (b < job.height) std::memcpy(edges + (2 * k + 1) * rowBytes, img.PixelAt(r.x0, r.y0 + static_cast<int32_t>(b)), rowBytes);
    }
    job.edges = edges;
    PoolParallelFor(ImgMedian3Bands, &job, static_cast<uint64_t>(job.bands));
    std::free(edges);
    return job.result.load();
}

}  // namespace

void ImgMedianRows(void* ctx, uint64_t first, uint64_t count) {
    ImgNeighbourJob& job = *static_cast<ImgNeighbourJob*>(ctx);
    const C_ImgBuff& src = *job.copy->buffer;
    const uint32_t* xyz = src.format == kImgXyz ? job.xyzRgb : nullptr;
    if (src.format == kImgXyz && !xyz) {
        job.result.store(0);
        return;
    }
    switch (LayoutOf(src.format).bits) {
        case 8: MedianRange<uint8_t>(job, xyz, first, count); break;
        case 16: MedianRange<uint16_t>(job, xyz, first, count); break;
        default: MedianRange<uint32_t>(job, xyz, first, count); break;
    }
}

int32_t ImgMedian(CImgBuff* image, uint64_t n, const ImgRect* region) {
    if (n == 0 || n % 2 == 0) return 0;
    if (!ValidImage(image)) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, region)) return 0;
    if (n == 3) {
        const int32_t done = Median3InPlace(image, r);
        if (done >= 0) return done;
    }
    CImgBuff copy;
    if (!copy.buffer || !image->ExtractRect(&copy, r.x0, r.y0, r.x1, r.y1)) return 0;
    std::vector<uint32_t> xyz;
    if (copy.buffer->format == kImgXyz) XyzRgb(*copy.buffer, &xyz);
    ImgNeighbourJob job{image, &copy, n, nullptr, r.x0, r.y0, r.x1, r.y1, {1}, xyz.data()};
    PoolParallelFor(ImgMedianRows, &job, static_cast<uint64_t>(r.y1 - r.y0 + 1));
    return job.result.load();
}
