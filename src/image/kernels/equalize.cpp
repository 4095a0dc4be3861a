// Histogram equalisation's entry points: a region cut out and flattened
// (grey regions directly, colour regions channel by channel) and pasted
// back; a grey image sent down the road that suits it; and the channel
// images taken out of and put back into a colour image.
#include "image/kernels/equalize.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image/kernels/equalize_flatten.h"
#include "image/kernels/equalize_kept.h"
#include "image/kernels/kernel_frame.h"
#include "image/pool.h"

namespace {

struct ChannelJob {
    CImgBuff* source;   // colour image
    CImgBuff* channel;  // grey image of the same size
    int32_t c;          // 0 R, 1 G, 2 B
};

// Channel c of the colour pixels of row y at the channel image's depth.
void ImgExtractChannelRows(const ChannelJob& job, int32_t y) {
    const C_ImgBuff& s = *job.source->buffer;
    C_ImgBuff& d = *job.channel->buffer;
    const int32_t w = s.width;
    switch (d.format) {
        case kImgGray8: {
            uint8_t rgb[3 * kImgSpanPixels];
            uint8_t* out = d.PixelAt(0, y);
            for (int32_t x = 0; x < w; x += kImgSpanPixels) {
                const int32_t n = std::min(kImgSpanPixels, w - x);
                ImgReadRgb8Span(s, x, y, n, rgb);
                for (int32_t k = 0; k < n; ++k) out[x + k] = rgb[3 * k + job.c];
            }
            return;
        }
        case kImgGray16: {
            uint16_t rgb[3 * kImgSpanPixels];
            uint16_t* out = reinterpret_cast<uint16_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; x += kImgSpanPixels) {
                const int32_t n = std::min(kImgSpanPixels, w - x);
                ImgReadRgb16Span(s, x, y, n, rgb);
                for (int32_t k = 0; k < n; ++k) out[x + k] = rgb[3 * k + job.c];
            }
            return;
        }
        default: {
            uint32_t* out = reinterpret_cast<uint32_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) {
                uint32_t rgb[3] = {0, 0, 0};
                if (s.format == kImgRgb32) std::memcpy(rgb, s.PixelAt(x, y), sizeof rgb);
                else s.GetPixelRgb32(x, y, &rgb[0], &rgb[1], &rgb[2]);
                out[x] = rgb[job.c];
            }
            return;
        }
    }
}

// Puts the channel image's levels back as channel c of the colour pixels.
void ImgInsertChannelRows(const ChannelJob& job, int32_t y) {
    C_ImgBuff& s = *job.source->buffer;
    const C_ImgBuff& d = *job.channel->buffer;
    const int32_t w = s.width, c = job.c;
    switch (s.format) {
        case kImgRgb8: {
            uint8_t* p = s.PixelAt(0, y);
            const uint8_t* v = d.PixelAt(0, y);
            for (int32_t x = 0; x < w; ++x) p[3 * x + c] = v[x];
            return;
        }
        case kImgRgb16: {
            uint16_t* p = reinterpret_cast<uint16_t*>(s.PixelAt(0, y));
            const uint16_t* v = reinterpret_cast<const uint16_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) p[3 * x + c] = v[x];
            return;
        }
        case kImgRgb32: {
            uint32_t* p = reinterpret_cast<uint32_t*>(s.PixelAt(0, y));
            const uint32_t* v = reinterpret_cast<const uint32_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) p[3 * x + c] = v[x];
            return;
        }
        case kImgCmyk8: {
            const uint8_t* v = d.PixelAt(0, y);
            for (int32_t x = 0; x < w; ++x) {
                uint8_t rgb[3];
                s.GetPixelRgb8(x, y, &rgb[0], &rgb[1], &rgb[2]);
                rgb[c] = v[x];
                s.SetPixelRgb8(x, y, rgb[0], rgb[1], rgb[2]);
            }
            return;
        }
        case kImgHsv16: {
            const uint16_t* v = reinterpret_cast<const uint16_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) {
                uint16_t rgb[3];
                s.GetPixelRgb16(x, y, &rgb[0], &rgb[1], &rgb[2]);
                rgb[c] = v[x];
                s.SetPixelRgb16(x, y, rgb[0], rgb[1], rgb[2]);
            }
            return;
        }
        default: {  // XYZ
            const uint32_t* v = reinterpret_cast<const uint32_t*>(d.PixelAt(0, y));
            for (int32_t x = 0; x < w; ++x) {
                uint32_t rgb[3];
                s.GetPixelRgb32(x, y, &rgb[0], &rgb[1], &rgb[2]);
                rgb[c] = v[x];
                s.SetPixelRgb32(x, y, rgb[0], rgb[1], rgb[2]);
            }
            return;
        }
    }
}

template <class Row>
void ForEachRow(const ChannelJob& job, Row row) {
    auto rows = [&](uint64_t first, uint64_t count) {
        for (uint64_t i = first; i < first + count; ++i) row(job, static_cast<int32_t>(i));
    };
    PoolParallelRun(static_cast<uint64_t>(job.source->buffer->height), rows);
}

int32_t ChannelFormat(int32_t format) {
    if (ImgFormatIn(ImgFormat8BitMask, format)) return kImgGray8;
    if (ImgFormatIn(ImgFormat16BitMask, format)) return kImgGray16;
    return kImgGray32;
}

}  // namespace

int32_t ImgFlattenGray(CImgBuff* image, int32_t width, int32_t height) {
    if (!image || !image->buffer) return 0;
    C_ImgBuff& b = *image->buffer;
    if (b.format < kImgGray8 || b.format > kImgGray32 || !b.pixels || width < 1 || height < 1 || width != b.width ||
        height != b.height)
        return 0;
    if (equalize::RanksByClasses(b.format, width, height))
        return equalize::FlattenGray8(b.pixels, b.width, b.height, static_cast<uint64_t>(b.width));
    return equalize::FlattenByRecords(b);
}

int32_t ImgExtractChannel(CImgBuff* source, CImgBuff* channel, int32_t c) {
    if (!source || !source->buffer || !channel || !channel->buffer || c < 1 || c > 3) return 0;
    const C_ImgBuff& s = *source->buffer;
    if (!ImgFormatValid(s.format) || !channel->buffer->Create(s.width, s.height, ChannelFormat(s.format))) return 0;
    ForEachRow(ChannelJob{source, channel, c - 1}, ImgExtractChannelRows);
    return 1;
}

namespace {

// A region's copy, flattened and pasted back (colour regions channel by
// channel through `channel`).
int32_t FlattenCopy(CImgBuff* image, const ImgRect& r, CImgBuff& work, CImgBuff& channel) {
    if (!work.buffer || !image->ExtractRect(&work, r.x0, r.y0, r.x1, r.y1)) return 0;
    const C_ImgBuff& wb = *work.buffer;
    if (!ImgFormatValid(wb.format)) return 0;
    if (wb.format <= kImgGray32) {
        if (!ImgFlattenGray(&work, wb.width, wb.height)) return 0;
        return image->PasteImage(&work, static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0)) ? 1 : 0;
    }
    if (!channel.buffer) return 0;
    for (int32_t c = 1; c <= 3; ++c) {
        if (!ImgExtractChannel(&work, &channel, c)) return 0;
        if (!ImgFlattenGray(&channel, wb.width, wb.height)) return 0;
        ForEachRow(ChannelJob{&work, &channel, c - 1}, ImgInsertChannelRows);
    }
    return image->PasteImage(&work, static_cast<uint32_t>(r.x0), static_cast<uint32_t>(r.y0)) ? 1 : 0;
}

// An image kept from call to call while it is within the bound.
void KeepWithinBound(CImgBuff& kept) {
    const C_ImgBuff* b = kept.buffer;
    if (b && static_cast<uint64_t>(b->width) * static_cast<uint64_t>(b->height) * static_cast<uint64_t>(b->BytesPerPixel()) >
                 equalize::kKeptMostBytes)
        kept.buffer->FreePixels();
}

}  // namespace

int32_t ImgFlattenHistogram(CImgBuff* image, const ImgRect* roi) {
    if (!image || !image->buffer) return 0;
    ImgRect r;
    if (!ImgGetRoi(&r, image, roi)) return 0;
    // An 8-bit grey region is flattened where it lies.
    C_ImgBuff& ib = *image->buffer;
    if (ib.pixels && equalize::RanksByClasses(ib.format, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1))
        return equalize::FlattenGray8(ib.PixelAt(r.x0, r.y0), r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, static_cast<uint64_t>(ib.width));
    // The region's copy and the channel image are kept by each calling
    // thread: a steady run of frames of one size allocates nothing.
    thread_local CImgBuff work;
    thread_local CImgBuff channel;
    const int32_t done = FlattenCopy(image, r, work, channel);
    KeepWithinBound(work);
    KeepWithinBound(channel);
    return done;
}
