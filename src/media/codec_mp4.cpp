// MP4 reading's entry points: a movie opened (its tables, then the open
// scan), a frame read (from the pictures kept, else decoded) and closed;
// and the facade's MP4 dispatchers for reading and writing.
#include <cstdlib>
#include <cstring>

#include "media/codec_bytes.h"
#include "media/codec_formats.h"
#include "media/i420.h"
#include "media/mp4_read.h"

void Mp4FreeReader(Mp4Reader* r) {
    if (!r) return;
    Mp4FreeDecoding(r);
    if (r->file) fclose(r->file);
    mp4_box_free(r->boxes);
    free(r->samples);
    free(r->plan);
    free(r->prefix);
    mp4_picture_store_release(&r->picture_store);
    free(r->pictures);
    free(r->picture_of);
    free(r);
}

Mp4Reader* codec_mp4_open(const char* path, codec_progress_fn progress, void* context) {
    uint64_t size;
    FILE* file = path ? CodecOpenRegularFile(path, &size) : nullptr;
    if (!file) return nullptr;
    Mp4Reader* r = mp4_reader_parse(file);
    if (!r) {
        fclose(file);
        return nullptr;
    }
    r->file = file;
    if (!h264_decoder_reset(&r->decoder)) {
        codec_refuse(kCodecReasonNoMemory, "no H.264 decoder");
        Mp4FreeReader(r);
        return nullptr;
    }
    if (!Mp4ScanFrames(r, progress, context)) {
        Mp4FreeReader(r);
        return nullptr;
    }
    return r;
}

namespace {

// A frame read: 1 read, 0 failed (zeros in `out`), -1 cancelled through
// `progress` (the decoder goes on later from the sample it stopped after;
// the frame stays as it was planned).
int32_t ReadFrame(Mp4Reader* r, uint64_t frame, void* out, uint64_t out_size, Mp4ReadProgress* progress) {
    if (!r || !out) return 0;
    const uint64_t bytes = static_cast<uint64_t>(r->width) * r->height * 3;
    if (out_size < bytes) return 0;
    uint8_t* rgb = static_cast<uint8_t*>(out);
    // A frame the scan could not decode fails at once, leaving the decoder
    // as it was.
    if (frame < r->planned && !r->plan[frame].usable) {
        Mp4Announce(progress, 0);
        memset(out, 0, bytes);
        return 0;
    }
    if (frame < r->planned) {
        const uint32_t t = r->plan[frame].sample;
        // A frame before the one read last: reading backward.
        const bool backward = t + 1ull < r->last_read;
        const uint32_t last_read = r->last_read;
        r->last_read = t + 1;
        if (const uint32_t slot = r->picture_of ? r->picture_of[t] : 0) {
            Mp4Announce(progress, 0);
            const Mp4Picture& p = r->pictures[slot - 1];
            const uint64_t w = p.width, cw = (w + 1) / 2, ch = (p.height + 1) / 2;
            const uint8_t* y = p.bytes;
            i420_to_rgb_rows(r->width, r->height, w, p.height, y, y + w * p.height, y + w * p.height + cw * ch, rgb, w,
                             cw, *r->colour);
            return 1;
        }
        Mp4DecodeHow how;
        how.keep = backward;
        how.lead = true;
        how.fall_back = true;
        how.progress = progress;
        if (Mp4DecodeFrame(r, r, static_cast<uint32_t>(frame), how)) {
            const H264Decoder& d = r->decoder;
            i420_to_rgb_rows(r->width, r->height, d.width, d.height, d.y, d.u, d.v, rgb, d.y_stride, d.uv_stride,
                             *r->colour);
            return 1;
        }
        if (progress && progress->cancelled) {
            // What the read decoded stays: the decoder goes on from the
            // sample it stopped after, and the pictures it kept stay kept.
            r->decoder.y = r->decoder.u = r->decoder.v = nullptr;
            r->last_read = last_read;
            return -1;
        }
    }
    memset(out, 0, bytes);
    Mp4ForgetPicture(r);
    if (frame < r->planned) r->plan[frame].usable = 0;
    return 0;
}

}  // namespace

int32_t codec_mp4_read_frame(Mp4Reader* r, uint64_t frame, void* out, uint64_t out_size) {
    return ReadFrame(r, frame, out, out_size, nullptr);
}

void codec_mp4_close(Mp4Reader* reader) { Mp4FreeReader(reader); }

int32_t codec_mp4_open_file(codec_file* file, const char* path, codec_progress_fn progress, void* context) {
    if (!h264_library_acquire()) return 0;
    Mp4Reader* r = codec_mp4_open(path, progress, context);
    if (!r) {
        h264_library_release();
        return 0;
    }
    file->mp4_reader = r;
    file->info.image_count = 1;
    file->info.frame_count = r->usable;
    file->info.bytes_per_pixel = 3;
    file->info.width = r->width;
    file->info.height = r->height;
    file->info.frame_interval = r->interval;
    return 1;
}

int32_t codec_mp4_read_frames(codec_file* file, uint64_t image, uint64_t first, uint64_t count, void* buffer) {
    Mp4Reader* r = file->mp4_reader;
    if (!r || image != 0 || first > r->usable || count > r->usable - first) return 0;
    const uint64_t bytes = static_cast<uint64_t>(r->width) * r->height * 3;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int32_t result = 1;
    for (uint64_t i = 0; i < count; ++i)
        if (!codec_mp4_read_frame(r, first + i, out + i * bytes, bytes)) result = 0;
    return result;
}

int32_t codec_mp4_read_frame_progress(codec_file* file, uint64_t frame, void* buffer, codec_progress_fn progress,
                                      void* context) {
    Mp4Reader* r = file->mp4_reader;
    if (!r || frame >= r->usable) return 0;
    Mp4ReadProgress report;
    report.fn = progress;
    report.context = context;
    const int32_t result = ReadFrame(r, frame, buffer, static_cast<uint64_t>(r->width) * r->height * 3, &report);
    if (progress) progress(report.done, report.total, 2, context);
    return result;
}

int32_t codec_mp4_create_file(codec_file* file, const char* path) {
    if (!h264_library_acquire()) return 0;
    const Mp4WriterOptions options{file->options.mp4_quality, file->options.mp4_bitrate,
                                   file->options.mp4_key_interval};
    const uint64_t bpp = file->info.bytes_per_pixel;
    Mp4Writer* w = bpp <= 3 ? codec_mp4_create(path, file->info.width, file->info.height,
                                               static_cast<uint32_t>(bpp * 8), file->info.frame_interval, &options)
                            : nullptr;
    if (!w) {
        h264_library_release();
        return 0;
    }
    file->mp4_writer = w;
    return 1;
}

int32_t codec_mp4_write_frames(codec_file* file, uint64_t image, uint64_t count, const void* buffer) {
    if (!file->mp4_writer || image != 0) return 0;
    return codec_mp4_write(file->mp4_writer, count, buffer);
}

int32_t codec_mp4_close_file(codec_file* file) {
    int32_t result = 1;
    if (file->mp4_reader) {
        codec_mp4_close(file->mp4_reader);
        file->mp4_reader = nullptr;
        h264_library_release();
    }
    if (file->mp4_writer) {
        result = codec_mp4_close_writer(file->mp4_writer);
        file->mp4_writer = nullptr;
        h264_library_release();
    }
    return result;
}
