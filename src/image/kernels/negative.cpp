#include "image/kernels/negative.h"

#include "image/kernels/kernel_frame.h"
#include "image/kernels/simd_vec.h"

namespace {

// The complement of n bytes: a loop the compiler vectorises at each level
// (as fast as hand-written vectors: the step is bound by memory).
struct NegateBytesLoop {
    static void Loop(uint8_t* p, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
    }
};
void NegateBytes(uint8_t* p, uint64_t n) {
    ImgSimdLoop<NegateBytesLoop>(p, n);
}

// Grey and RGB at any depth: the complement of every channel is the
// complement of every byte.
bool BytewiseFormat(int32_t format) { return format != kImgCmyk8 && format != kImgHsv16 && format != kImgXyz; }

// One-thread cost per pixel: bytes complemented in place take 0.01-0.08 ns
// a pixel (0.03-0.26 in a region's part rows), the formats converted
// through the accessors about 24. A particle cut's negative stays on the
// calling thread.
double NegatePixelNanos(int32_t format) { return BytewiseFormat(format) ? 0.1 : 24.0; }

struct NegateJob {
    CImgBuff* image;
    int32_t x0, y0, x1, y1;
};

void NegateRow(const NegateJob& job, int32_t y) {
    C_ImgBuff& b = *job.image->buffer;
    switch (b.format) {
        case kImgCmyk8:
            for (int32_t x = job.x0; x <= job.x1; ++x) {
                uint8_t r, g, bl;
                b.GetPixelRgb8(x, y, &r, &g, &bl);
                b.SetPixelRgb8(x, y, 255 - r, 255 - g, 255 - bl);
            }
            return;
        case kImgHsv16:
            for (int32_t x = job.x0; x <= job.x1; ++x) {
                uint16_t r, g, bl;
                b.GetPixelRgb16(x, y, &r, &g, &bl);
                b.SetPixelRgb16(x, y, 65535 - r, 65535 - g, 65535 - bl);
            }
            return;
        case kImgXyz:
            for (int32_t x = job.x0; x <= job.x1; ++x) {
                uint32_t r, g, bl;
                b.GetPixelRgb32(x, y, &r, &g, &bl);
                b.SetPixelRgb32(x, y, ~r, ~g, ~bl);
            }
            return;
        default:
            NegateBytes(b.PixelAt(job.x0, y), static_cast<uint64_t>(job.x1 - job.x0 + 1) * static_cast<uint64_t>(b.BytesPerPixel()));
            return;
    }
}

}  // namespace

int32_t ImgNegate(CImgBuff* image, const ImgRect* roi) {
    if (!image || !image->buffer) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, roi)) return 0;
    const NegateJob job{image, r.x0, r.y0, r.x1, r.y1};
    C_ImgBuff& b = *image->buffer;
    if (BytewiseFormat(b.format) && r.x0 == 0 && r.x1 == b.width - 1) {
        // Whole rows lie back to back: each work range is one block.
        const uint64_t rowBytes = static_cast<uint64_t>(b.width) * static_cast<uint64_t>(b.BytesPerPixel());
        auto rows = [&](uint64_t first, uint64_t count) { NegateBytes(b.PixelAt(0, r.y0 + static_cast<int32_t>(first)), count * rowBytes); };
        PoolParallelRunWork(static_cast<uint64_t>(r.y1 - r.y0 + 1), ImgRegionWork(r, NegatePixelNanos(b.format)), 1, rows);
        return 1;
    }
    ImgForEachRegionRow(r, NegatePixelNanos(b.format), [&](int32_t y) { NegateRow(job, y); });
    return 1;
}
