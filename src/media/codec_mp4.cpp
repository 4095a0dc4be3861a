// MP4 reading's entry points: a movie opened (its tables and its first
// picture, then the check after the open started), a frame read (from the
// pictures kept, else decoded on the decoder that gets there soonest) and
// closed; and the facade's MP4 dispatchers for reading and writing.
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "media/codec_bytes.h"
#include "media/codec_formats.h"
#include "media/i420.h"
#include "media/mp4_read.h"

KV_CODEC_REASON(kMp4NoFrame, kCodecOpenDamaged, "mp4.no_frame",
                L"動画のどのフレームもデコードできません",
                L"No frame of the movie can be decoded");
// Frames that are no pictures of this movie: the movie's size is its first
// picture's.
KV_CODEC_REASON(kMp4SizeChange, kCodecOpenUnsupported, "mp4.size_change",
                L"動画の途中で画像の大きさが変わっています",
                L"The movie's pictures change size within the track");

void Mp4FreeReader(Mp4Reader* r) {
    if (!r) return;
    Mp4EndCheck(r);
    Mp4FreeDecoding(r);
    for (Mp4Decoding& d : r->spares) Mp4FreeDecoding(&d);
    if (r->file) fclose(r->file);
    mp4_box_free(r->boxes);
    free(r->samples);
    free(r->plan);
    free(r->prefix);
    free(r->descriptions);
    mp4_picture_store_release(&r->picture_store);
    free(r->pictures);
    free(r->picture_of);
    free(r);
}

namespace {

std::atomic<uint32_t> g_SpareDecoders{kMp4SpareDecoders};

}  // namespace

void mp4_set_spare_decoders_for_testing(uint32_t count) {
    g_SpareDecoders.store(count > kMp4SpareDecoders ? kMp4SpareDecoders : count);
}

namespace {

// The first frame that decodes, whose picture gives the movie's size: frame
// 0, else the first of each later group. Its picture stays in the decoder
// for the first read. False, with the reason, when none decodes or the
// track's size is no view of its pictures.
bool DecodeFirstPicture(Mp4Reader* r) {
    Mp4DecodeHow how;
    how.fall_back = true;
    for (uint32_t k = 0; k < r->planned;) {
        // Frames known unreadable from the tables (before a track's
        // opening recovery point is whole) are passed over.
        if (!r->plan[k].usable) {
            ++k;
            continue;
        }
        if (Mp4DecodeFrame(r, r, k, how)) {
            r->picture_width = r->decoder.width;
            r->picture_height = r->decoder.height;
            return Mp4ShowsPicture(r, r->picture_width, r->picture_height, "pictures");
        }
        uint32_t last;
        Mp4FrameDecided(r, r, k, false, &last);
        Mp4ForgetPicture(r);
        uint32_t next = last + 1;
        for (; next < r->planned; ++next) {
            Mp4PeekEntry(r, r->plan[next].sample);
            if (r->samples[r->plan[next].sample].entry == kMp4EntryIdr) break;
        }
        k = next;
    }
    codec_refuse(kMp4NoFrame);
    return false;
}

}  // namespace

Mp4Reader* codec_mp4_open(const char* path, codec_progress_fn, void*) {
    uint64_t size;
    FILE* file = path ? CodecOpenRegularFile(path, &size) : nullptr;
    if (!file) return nullptr;
    Mp4Reader* r = mp4_reader_parse(file);
    if (!r) {
        fclose(file);
        return nullptr;
    }
    r->file = file;
    r->keep_shown = UINT32_MAX;
    r->spare_count = g_SpareDecoders.load();
    for (Mp4Decoding& d : r->spares) {
        d.reader_owned = 1;
        d.refused_sample = UINT32_MAX;
    }
    if (!h264_decoder_reset(&r->decoder)) {
        codec_refuse(kCodecReasonNoMemory, "no H.264 decoder");
        Mp4FreeReader(r);
        return nullptr;
    }
    if (!DecodeFirstPicture(r)) {
        Mp4FreeReader(r);
        return nullptr;
    }
    Mp4StartCheck(r);
    return r;
}

namespace {

// The frame cannot be read: zeros in `out`, and the reason said.
int32_t FailFrame(Mp4Reader* r, uint32_t frame, uint8_t* out, uint64_t bytes) {
    memset(out, 0, bytes);
    r->plan[frame].usable = 0;
    Mp4SayWhy(r, frame);
    return 0;
}

// The decoding whose picture is that of `sample`, or null.
Mp4Decoding* Holding(Mp4Reader* r, uint32_t sample) {
    if (r->decoder.y && r->decoder.last_sample == static_cast<uint64_t>(sample) + 1) return r;
    for (Mp4Decoding& d : r->spares)
        if (d.decoder.y && d.decoder.last_sample == static_cast<uint64_t>(sample) + 1) return &d;
    return nullptr;
}

// A read that decodes more than the step from the scene shown keeps the
// scene's picture first, for the step back to it.
void KeepSceneShown(Mp4Reader* r, uint32_t shown, uint32_t target) {
    r->keep_shown = UINT32_MAX;
    if (shown == UINT32_MAX || (target <= shown + 1 && target + 1 >= shown)) return;
    if (Mp4Decoding* d = Holding(r, shown)) Mp4KeepShown(r, d, shown);
    if (r->picture_of && r->picture_of[shown]) r->keep_shown = shown;
}

void Convert(const Mp4Reader* r, const H264Decoder& d, uint8_t* rgb) {
    i420_to_rgb_rows(r->width, r->height, d.width, d.height, d.y, d.u, d.v, rgb, d.y_stride, d.uv_stride, *r->colour);
}

// A frame read: 1 read, 0 failed (zeros in `out`), -1 cancelled through
// `progress` (the decoder goes on later from the sample it stopped after;
// the frame stays as it was planned).
int32_t ReadFrame(Mp4Reader* r, uint64_t frame, void* out, uint64_t out_size, Mp4ReadProgress* progress) {
    if (!r || !out) return 0;
    const uint64_t bytes = static_cast<uint64_t>(r->width) * r->height * 3;
    if (out_size < bytes) return 0;
    uint8_t* rgb = static_cast<uint8_t*>(out);
    if (frame >= r->planned) {
        memset(out, 0, bytes);
        return 0;
    }
    Mp4TakeCheck(r);
    const uint32_t k = static_cast<uint32_t>(frame);
    Mp4PlanEntry& plan = r->plan[k];
    // What the check would learn of the frame's group, learnt now.
    Mp4LookForBSlices(r, plan.sample, nullptr);
    // A frame found unreadable fails at once, leaving the decoders as they were.
    if (!plan.usable || !Mp4ShownDescription(r, plan.sample)) {
        Mp4Announce(progress, 0);
        return FailFrame(r, k, rgb, bytes);
    }
    const uint32_t t = plan.sample;
    const uint32_t shown = r->last_read ? r->last_read - 1 : UINT32_MAX;
    // A frame before the one read last: reading backward.
    const bool backward = t + 1ull < r->last_read;
    if (const uint32_t slot = r->picture_of ? r->picture_of[t] : 0) {
        Mp4Announce(progress, 0);
        r->last_read = t + 1;
        const Mp4Picture& p = r->pictures[slot - 1];
        const uint64_t w = p.width, cw = (w + 1) / 2, ch = (p.height + 1) / 2;
        const uint8_t* y = p.bytes;
        i420_to_rgb_rows(r->width, r->height, w, p.height, y, y + w * p.height, y + w * p.height + cw * ch, rgb, w, cw,
                         *r->colour);
        return 1;
    }
    Mp4Decoding* d = Mp4ChooseDecoding(r, k);
    KeepSceneShown(r, shown, t);
    Mp4DecodeHow how;
    how.keep = true;
    how.backward = backward;
    how.lead = true;
    how.fall_back = true;
    how.progress = progress;
    r->last_read = t + 1;
    const bool decoded = Mp4DecodeFrame(r, d, k, how);
    d->used = ++r->clock;
    uint32_t last;
    if (decoded) {
        d->parked = 0;
        if (!Mp4FrameDecided(r, d, k, true, &last)) return FailFrame(r, k, rgb, bytes);
        Convert(r, d->decoder, rgb);
        return 1;
    }
    if (progress && progress->cancelled) {
        // What the read decoded stays: the decoder goes on from the sample
        // it stopped after, kept for that until a start again needs it more
        // than the scene shown's, and the pictures it kept stay kept.
        d->decoder.y = d->decoder.u = d->decoder.v = nullptr;
        d->parked = 1;
        r->last_read = shown == UINT32_MAX ? 0 : shown + 1;
        return -1;
    }
    // Why, and the frames after it that fail alike: known from now on.
    Mp4FrameDecided(r, d, k, false, &last);
    return FailFrame(r, k, rgb, bytes);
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
