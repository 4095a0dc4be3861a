// AVI reading: the stream format from "strf" and "strh", the frame index
// from the OpenDML super index, "idx1" or a scan of the frame chunks, the
// per-codec frame decoders, and the facade's dispatchers. Every offset and
// size taken from the file is checked against the file before it is used.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "image/kernels/simd_vec.h"
#include "image/pool.h"
#include "media/codec_avi.h"
#include "media/codec_formats.h"
#include "media/codec_mem.h"
#include "media/codec_reason.h"
#include "media/i420.h"

KV_CODEC_REASON(kAviCodec, kCodecOpenUnsupported, "avi.codec", L"この圧縮方式の AVI フレームは読めません",
                L"AVI frames of this compression are not read");
KV_CODEC_REASON(kAviDepth, kCodecOpenUnsupported, "avi.depth", L"このビット数の AVI フレームは読めません",
                L"AVI frames of this bit depth are not read");
KV_CODEC_REASON(kAviNoPalette, kCodecOpenUnsupported, "avi.no_palette",
                L"8 ビットの非圧縮フレームにカラーテーブルがなく、表示できません",
                L"Uncompressed 8-bit frames without their colour table cannot be shown");
KV_CODEC_REASON(kAviNoVideo, kCodecOpenUnsupported, "avi.no_video",
                L"映像のストリームがありません (音声などだけの AVI です)",
                L"The AVI holds no video stream (sound or other data only)");
KV_CODEC_REASON(kAviStreamNumber, kCodecOpenUnsupported, "avi.stream_number",
                L"映像のストリーム番号が 99 を超えています", L"The video stream is numbered above 99");
KV_CODEC_REASON(kAviFrameFormat, kCodecOpenUnsupported, "avi.frame_format",
                L"フレームの画像の形式 (色空間・ビット数) が読めません",
                L"The pictures of the frames are of a colour space or depth that is not read");
KV_CODEC_REASON(kAviCut, kCodecOpenDamaged, "avi.cut", L"AVI ファイルが途中で切れています",
                L"The AVI file is cut short");
KV_CODEC_REASON(kAviHeaders, kCodecOpenDamaged, "avi.headers", L"AVI のストリームヘッダーがないか壊れています",
                L"The AVI stream headers are missing or broken");
KV_CODEC_REASON(kAviFormat, kCodecOpenDamaged, "avi.format", L"AVI の映像フォーマットが短いか、画像の大きさがありません",
                L"The AVI video format is too short or declares no picture size");
KV_CODEC_REASON(kAviRate, kCodecOpenDamaged, "avi.rate", L"AVI のフレームレートが 0 です",
                L"The AVI frame rate is zero");
KV_CODEC_REASON(kAviNoFrames, kCodecOpenDamaged, "avi.no_frames", L"映像のフレームがファイルにありません",
                L"No frame of the video stream is in the file");
KV_CODEC_REASON(kAviFirstFrame, kCodecOpenDamaged, "avi.first_frame", L"最初のフレームを読めません",
                L"The first frame cannot be read");
KV_CODEC_REASON(kAviFrameSize, kCodecOpenDamaged, "avi.frame_size",
                L"フレームの画像の大きさが映像フォーマットの大きさと違います",
                L"The frames' pictures differ in size from the video format");
KV_CODEC_REASON(kAviFramesPastFile, kCodecOpenDamaged, "avi.frames_past_file",
                L"フォーマットの示すフレームがファイルに収まりません",
                L"Frames of the size the format declares cannot fit in the file");

namespace {

constexpr uint32_t kList = RiffFourcc("LIST");
constexpr uint32_t kStrf = RiffFourcc("strf");
constexpr uint32_t kStrh = RiffFourcc("strh");
constexpr uint32_t kVids = RiffFourcc("vids");
constexpr uint32_t kAvih = RiffFourcc("avih");
constexpr uint32_t kDmlh = RiffFourcc("dmlh");
constexpr uint32_t kIdx1 = RiffFourcc("idx1");
constexpr uint32_t kIndx = RiffFourcc("indx");
constexpr uint32_t kMovi = RiffFourcc("movi");
constexpr uint32_t kAvix = RiffFourcc("AVIX");
constexpr uint32_t kStrl = RiffFourcc("strl");
constexpr uint32_t kMjpgTag = RiffFourcc("MJPG");
constexpr uint32_t kPngTag = RiffFourcc("png ");
constexpr uint32_t kI420Tag = RiffFourcc("I420");

// The id of a chunk of stream `n` (0 .. 99): its two-digit number and two
// letters ("01dc"), or, for an index, two letters and the number ("ix01").
uint32_t StreamChunkId(uint32_t n, char a, char b, bool number_first) {
    const char digits[2] = {static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
    const char text[5] = {number_first ? digits[0] : a, number_first ? digits[1] : b, number_first ? a : digits[0],
                          number_first ? b : digits[1], 0};
    return RiffFourcc(text);
}

uint32_t VideoChunkDb(const AviStream* s) { return StreamChunkId(s->video_stream, 'd', 'b', true); }
uint32_t VideoChunkDc(const AviStream* s) { return StreamChunkId(s->video_stream, 'd', 'c', true); }

bool IsVideoChunk(const AviStream* s, uint32_t id) { return id == VideoChunkDb(s) || id == VideoChunkDc(s); }

// Refuses the file as cut short, naming the chunk it ends inside.
bool RefuseCut(const RiffFile* f) {
    const RiffCut& c = f->cut;
    if (!c.found)
        return codec_refusef(kAviCut, "the file ends after %llu bytes", static_cast<unsigned long long>(f->size));
    const uint64_t held = f->size - c.offset;
    if (held < 8)
        return codec_refusef(kAviCut, "a chunk header at byte %llu, %llu of its 8 bytes in the file",
                             static_cast<unsigned long long>(c.offset), static_cast<unsigned long long>(held));
    char name[5];
    return codec_refusef(kAviCut, "'%s' at byte %llu declares %llu bytes, %llu follow in the file",
                         RiffFourccText(c.fourcc, name), static_cast<unsigned long long>(c.offset),
                         static_cast<unsigned long long>(c.size), static_cast<unsigned long long>(held - 8));
}

// Records why the open fails and returns false. A stream of a kind the
// reader does not take makes the file "not supported" even when the file
// is cut short: what told the kind was read whole, and the cut lies in
// frames that would not be decoded. A header or a video stream that is
// missing yields to the cut, which may be what took it: the file is then
// damaged, cut short.
bool Refuse(const AviStream* s, const CodecReason& reason, const char* detail = nullptr) {
    if ((&reason == &kAviNoVideo || &reason == &kAviHeaders) && s->riff->cut.found) return RefuseCut(s->riff);
    codec_refuse(reason, detail);
    return false;
}

// The same with a detail formatted as printf does.
template <class... Args>
bool Refuse(const AviStream* s, const CodecReason& reason, const char* format, Args... args) {
    if ((&reason == &kAviNoVideo || &reason == &kAviHeaders) && s->riff->cut.found) return RefuseCut(s->riff);
    return codec_refusef(reason, format, args...);
}

// ---- Stream format -------------------------------------------------------

// The frame codec of a stream format's compression and bit count, or the
// reason it is not read: a stream of another codec, or of raw pixels of
// another depth (16-bit, 1-bit, 4-bit), is well formed but not read.
bool FrameCodec(AviStream* s, uint32_t compression, uint32_t bit_count) {
    const bool whole_bytes = bit_count == 8 || bit_count == 24 || bit_count == 32;
    if (compression == 0 && (whole_bytes || bit_count == 12)) {
        s->codec = kAviRaw;
    } else if ((compression == 4 || compression == kMjpgTag) && whole_bytes) {
        s->codec = kAviMjpg;
    } else if ((compression == 5 || compression == kPngTag) && whole_bytes) {
        s->codec = kAviPng;
    } else if (compression == kI420Tag && bit_count == 12) {
        s->codec = kAviI420;
    } else {
        char name[5];
        const char* what = compression == 0   ? "uncompressed"
                           : compression == 4 ? "MJPG"
                           : compression == 5 ? "PNG"
                                              : nullptr;
        if (compression == kMjpgTag || compression == kPngTag || compression == kI420Tag)
            what = RiffFourccText(compression, name);
        if (what) return Refuse(s, kAviDepth, "%s frames of %u bits", what, bit_count);
        if (compression < 256) return Refuse(s, kAviCodec, "compression %u", compression);
        return Refuse(s, kAviCodec, "FourCC '%s'", RiffFourccText(compression, name));
    }
    return true;
}

// A video stream header's handler names a codec the reader does not take:
// a FourCC of printable characters other than the names of the kinds read
// (raw pixels as "DIB ", "RGB " or "RAW ", MJPG, PNG and I420, in either
// case). Writers name their codec there as in the format ("H264", "Y800"),
// or name none (0); the format decides wherever it is whole.
bool HandlerNotRead(uint32_t handler) {
    char text[5];
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(handler >> (8 * i));
        if (c < 0x20 || c > 0x7E) return false;
        text[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    text[4] = 0;
    for (const char* read : {"DIB ", "RGB ", "RAW ", "MJPG", "PNG ", "I420"})
        if (strcmp(text, read) == 0) return false;
    return true;
}

// The file ends inside the video stream's headers: "not supported" when
// what the file holds of them names a kind the reader does not take, its
// format's compression and bit count, else its header's handler; else
// cut short. `header` is the stream header's data as far as the file
// holds it (at least its type), `format` the format's (null when none).
bool RefuseCutStream(AviStream* s, const uint8_t* header, uint64_t header_bytes, const uint8_t* format,
                     uint64_t format_bytes) {
    if (format && format_bytes >= 20 && !FrameCodec(s, CodecLe32(format + 16), CodecLe16(format + 14))) return false;
    if (!format || format_bytes < 20) {
        const uint32_t handler = header_bytes >= 8 ? CodecLe32(header + 4) : 0;
        char name[5];
        if (HandlerNotRead(handler)) return codec_refusef(kAviCodec, "FourCC '%s'", RiffFourccText(handler, name));
    }
    return RefuseCut(s->riff);
}

// The stream header ("strh") and format ("strf") of the first video stream,
// and its number. Streams are numbered in the order of their "strl" lists;
// a file whose headers stand outside such lists has its first video header
// and its first format taken as stream 0. A file whose streams are all of
// other kinds (sound only) is not a movie the reader takes. A video
// stream whose headers the file ends inside is judged by what it holds of
// them.
bool FindVideoStream(AviStream* s, const RiffChunk** strh, const RiffChunk** strf) {
    const RiffFile* f = s->riff;
    const RiffCut& cut = f->cut;
    uint8_t type[4];
    uint8_t head[56], format[40];
    uint32_t number = 0;
    bool listed = false;
    for (const RiffChunk* l = riff_find_first(f, kList, kStrl); l; l = riff_find(l, kList, kStrl), ++number) {
        listed = true;
        const RiffChunk* header = nullptr;
        const RiffChunk* format_chunk = nullptr;
        for (const RiffChunk* c = l->first_child; c; c = c->next) {
            if (c->fourcc == kStrh && !header) header = c;
            if (c->fourcc == kStrf && !format_chunk) format_chunk = c;
        }
        const bool cut_here = cut.found && (cut.parent == l || (cut.offset == l->offset && cut.fourcc == kList));
        if (!header) {
            // The file ends inside this list's stream header.
            if (!cut_here || cut.fourcc != kStrh) continue;
            const uint64_t held = riff_cut_data(f, head, sizeof head);
            if (held < 4 || CodecLe32(head) != kVids) continue;
            if (number > 99) return Refuse(s, kAviStreamNumber, "stream %u", number);
            return RefuseCutStream(s, head, held, nullptr, 0);
        }
        if (!riff_read_data(f, header, 0, type, 4) || CodecLe32(type) != kVids) continue;
        if (number > 99) return Refuse(s, kAviStreamNumber, "stream %u", number);
        if (!format_chunk) {
            if (!cut_here) return Refuse(s, kAviHeaders, "the video stream has no format chunk");
            const uint64_t held = std::min<uint64_t>(header->size, sizeof head);
            if (!riff_read_data(f, header, 0, head, held)) return RefuseCut(f);
            const uint64_t format_held = cut.fourcc == kStrf ? riff_cut_data(f, format, sizeof format) : 0;
            return RefuseCutStream(s, head, held, cut.fourcc == kStrf ? format : nullptr, format_held);
        }
        *strh = header;
        *strf = format_chunk;
        s->video_stream = number;
        return true;
    }
    if (listed) return Refuse(s, kAviNoVideo);
    bool headers = false;
    for (const RiffChunk* c = riff_find_first(f, kStrh, 0); c; c = riff_find(c, kStrh, 0)) {
        if (!riff_read_data(f, c, 0, type, 4)) return Refuse(s, kAviHeaders, "a stream header of %u bytes", c->size);
        headers = true;
        if (CodecLe32(type) != kVids) continue;
        *strh = c;
        *strf = riff_find_first(f, kStrf, 0);
        s->video_stream = 0;
        return *strf ? true : Refuse(s, kAviHeaders, "the video stream has no format chunk");
    }
    return headers ? Refuse(s, kAviNoVideo) : Refuse(s, kAviHeaders, "no stream header");
}

// Bitmap header, palette and frame codec of the video stream's format.
bool ReadFormat(AviStream* s, const RiffChunk* strf) {
    const RiffFile* f = s->riff;
    uint8_t bi[40];
    if (strf->size < 40 || !riff_read_data(f, strf, 0, bi, 40))
        return Refuse(s, kAviFormat, "a format of %u bytes", strf->size);
    const int32_t width = static_cast<int32_t>(CodecLe32(bi + 4));
    int64_t height = static_cast<int32_t>(CodecLe32(bi + 8));
    const uint32_t bit_count = CodecLe16(bi + 14);
    const uint32_t compression = CodecLe32(bi + 16);
    // The codec first: a stream of a kind not read is not supported
    // whatever else its format holds.
    if (!FrameCodec(s, compression, bit_count)) return false;
    if (width < 1 || height == 0 || height == INT32_MIN)
        return Refuse(s, kAviFormat, "width %d, height %lld", width, static_cast<long long>(height));
    if (height < 0) {
        s->top_down = 1;
        height = -height;
    }
    s->width = static_cast<uint32_t>(width);
    s->height = static_cast<uint32_t>(height);
    s->bit_count = bit_count;
    s->stride = ((static_cast<uint64_t>(bit_count) * s->width + 7) / 8 + 3) & ~uint64_t{3};

    if (bit_count == 8) {
        // The colour table is the entries the format stores after its
        // bitmap header, whatever count biClrUsed declares: writers declare
        // 255 and store 256, or declare 0 and store fewer, and every pixel
        // whose entry is stored shows that entry (as ffmpeg shows it). More
        // than 256 cannot be indexed by 8-bit pixels: the rest are cut.
        const uint32_t colours = std::min<uint32_t>((strf->size - 40) / 4, 256);
        if (colours == 0) {
            // Compressed frames say themselves whether they are grey or
            // colour (the first-frame probe sets the palette), so a format
            // without a colour table is whole: OpenCV writes its grey MJPEG
            // streams so. Raw 8-bit pixels without their palette cannot be
            // shown.
            if (s->codec == kAviMjpg || s->codec == kAviPng) return true;
            return Refuse(s, kAviNoPalette, "a format of %u bytes", strf->size);
        }
        uint8_t entries[1024];
        if (!riff_read_data(f, strf, 40, entries, 4 * colours))
            return Refuse(s, kAviFormat, "an unreadable colour table");
        s->grey = 1;
        for (uint32_t i = 0; i < colours; ++i) {
            const uint8_t* e = entries + 4 * i;  // blue, green, red, reserved
            s->palette[i] = AviRgb{e[2], e[1], e[0]};
            if (e[0] != e[1] || e[1] != e[2]) s->grey = 0;
        }
    }
    return true;
}

// Frame interval of the video stream header: dwScale / dwRate seconds, to
// the nearest microsecond (30000/1001 fps: 33,367 us).
bool ReadRate(AviStream* s, const RiffChunk* strh) {
    uint8_t h[28];
    if (!riff_read_data(s->riff, strh, 0, h, 28))
        return Refuse(s, kAviHeaders, "a video stream header of %u bytes", strh->size);
    const uint64_t scale = CodecLe32(h + 20);
    const uint64_t rate = CodecLe32(h + 24);
    if (scale == 0 || rate == 0)
        return Refuse(s, kAviRate, "rate %llu / scale %llu", static_cast<unsigned long long>(rate),
                      static_cast<unsigned long long>(scale));
    s->frame_interval = (scale * 1000000 + rate / 2) / rate;
    // Past a million frames a second the interval would read 0, which no
    // caller can play: the shortest interval stands for it.
    if (s->frame_interval == 0) s->frame_interval = 1;
    return true;
}

bool ReadStreamHeaders(AviStream* s) {
    const RiffChunk* strh = nullptr;
    const RiffChunk* strf = nullptr;
    return FindVideoStream(s, &strh, &strf) && ReadFormat(s, strf) && ReadRate(s, strh);
}

bool IsOpenDml(const RiffFile* f) {
    for (const RiffChunk* c = f->first; c; c = c->next)
        if (c->list_type == kAvix) return true;
    return false;
}

// The whole data of a chunk; null (with the reason) when it cannot be
// read. Chunks lie inside the file, so the size is bounded by it.
uint8_t* LoadChunk(const RiffFile* f, const RiffChunk* c) {
    uint8_t* data = static_cast<uint8_t*>(malloc(c->size ? c->size : 1));
    if (!data) {
        codec_refuse(kCodecReasonNoMemory);
    } else if (!riff_read_data(f, c, 0, data, c->size)) {
        codec_refuse(kAviCut);
        free(data);
        return nullptr;
    }
    return data;
}

// Frames the headers declare: the OpenDML total, else (in a file without
// further RIFF segments, whose "avih" counts all frames) the main header's,
// else the video entries of "idx1". 0 when none says.
uint64_t DeclaredFrames(const AviStream* s, const uint8_t* idx1, uint64_t idx1_size) {
    const RiffFile* f = s->riff;
    uint8_t v[4];
    if (const RiffChunk* c = riff_find_first(f, kDmlh, 0); c && riff_read_data(f, c, 0, v, 4) && CodecLe32(v))
        return CodecLe32(v);
    if (IsOpenDml(f)) return 0;
    if (const RiffChunk* c = riff_find_first(f, kAvih, 0); c && riff_read_data(f, c, 16, v, 4) && CodecLe32(v))
        return CodecLe32(v);
    uint64_t frames = 0;
    for (uint64_t i = 0; i + 16 <= idx1_size; i += 16)
        if (IsVideoChunk(s, CodecLe32(idx1 + i))) ++frames;
    return frames;
}

// ---- Frame index ---------------------------------------------------------

struct IndexBuild {
    AviStream* s;
    uint64_t limit;  // entries wanted at most
    bool Full() const { return s->index.count >= limit; }
    // Adds a frame whose data lies wholly inside the file; empty frames
    // and frames past the end are left out.
    bool Add(uint64_t offset, uint64_t size, bool sized_by_header) {
        const uint64_t file_size = s->riff->size;
        if (size == 0 || offset >= file_size) return true;
        if (sized_by_header) {
            size = std::min(size, file_size - offset);
        } else if (size > file_size - offset) {
            return true;
        }
        return s->index.Append(AviIndexEntry{offset, static_cast<uint32_t>(size), sized_by_header ? 1u : 0u});
    }
};

// OpenDML: the super index "indx" of the video stream and the standard
// indexes "ix00" it points at. False when there is no usable super index
// or a standard index is broken.
bool IndexFromOpenDml(IndexBuild& b) {
    const RiffFile* f = b.s->riff;
    const RiffChunk* indx = riff_find_first(f, kIndx, 0);
    uint8_t h[24];
    for (; indx; indx = riff_find(indx, kIndx, 0))
        if (riff_read_data(f, indx, 0, h, 24) && IsVideoChunk(b.s, CodecLe32(h + 8))) break;
    if (!indx) return false;
    const uint64_t entries = std::min<uint64_t>(CodecLe32(h + 4), (indx->size - 24) / 16);
    if (entries == 0) return false;
    uint8_t* super = LoadChunk(f, indx);
    if (!super) return false;
    bool ok = true;
    for (uint64_t e = 0; ok && e < entries && !b.Full(); ++e) {
        const uint8_t* se = super + 24 + 16 * e;
        const uint64_t at = RiffLe64(se);
        const uint32_t super_size = CodecLe32(se + 8);
        uint8_t ix[32];
        if (at > f->size || f->size - at < 32 || !riff_read_at(f, at, ix, 32)) {
            ok = false;
            break;
        }
        const uint64_t size = CodecLe32(ix + 4);
        const uint64_t n = CodecLe32(ix + 12);
        const uint64_t base = RiffLe64(ix + 20);
        if (CodecLe32(ix) != StreamChunkId(b.s->video_stream, 'i', 'x', false) || size > super_size || n == 0 ||
            size < 24 + 8 * n || !IsVideoChunk(b.s, CodecLe32(ix + 16)) || size > f->size - at - 8) {
            ok = false;
            break;
        }
        uint8_t* pairs = static_cast<uint8_t*>(malloc(8 * n));
        ok = pairs && riff_read_at(f, at + 32, pairs, 8 * n);
        for (uint64_t i = 0; ok && i < n && !b.Full(); ++i) {
            const uint64_t offset = base + CodecLe32(pairs + 8 * i);
            // Bit 31 of the size marks frames that are not key frames.
            const uint64_t bytes = CodecLe32(pairs + 8 * i + 4) & 0x7FFFFFFFu;
            if (offset < base) continue;  // wrapped
            ok = b.Add(offset, bytes, false);
        }
        free(pairs);
    }
    free(super);
    return ok && b.s->index.count > 0;
}

bool ChunkIdAt(const RiffFile* f, uint64_t offset) {
    uint8_t id[4];
    if (offset > f->size || f->size - offset < 4 || !riff_read_at(f, offset, id, 4)) return false;
    auto pair = [&](const char* t) { return id[2] == t[0] && id[3] == t[1]; };
    return (id[0] == 'i' && id[1] == 'x') || pair("db") || pair("dc") || pair("wb") || pair("tx");
}

// "idx1": offsets absolute or relative to the word "movi", told apart by
// the chunk id found where the first entry points. The data size of a
// frame is the one in its chunk header, bounded by the entry's size: some
// writers count the header in the entry, others do not.
bool IndexFromIdx1(IndexBuild& b, const uint8_t* idx1, uint64_t idx1_size) {
    const RiffFile* f = b.s->riff;
    if (idx1_size < 16) return false;
    const uint64_t first = CodecLe32(idx1 + 8);
    uint64_t base = 0;
    if (!ChunkIdAt(f, first)) {
        const RiffChunk* movi = riff_find_first(f, kList, kMovi);
        if (!movi || !ChunkIdAt(f, movi->offset + 8 + first)) return false;
        base = movi->offset + 8;
    }
    for (uint64_t i = 0; i + 16 <= idx1_size && !b.Full(); i += 16) {
        const uint8_t* e = idx1 + i;
        if (!IsVideoChunk(b.s, CodecLe32(e))) continue;
        if (!b.Add(base + CodecLe32(e + 8) + 8, CodecLe32(e + 12), true)) return false;
    }
    return b.s->index.count > 0;
}

// Every "db" chunk of the video stream in file order, else every "dc"
// one. False when memory runs out.
bool IndexFromScan(IndexBuild& b, bool* found) {
    const RiffFile* f = b.s->riff;
    *found = false;
    for (uint32_t id : {VideoChunkDb(b.s), VideoChunkDc(b.s)}) {
        for (const RiffChunk* c = riff_find_first(f, id, 0); c && !b.Full(); c = riff_find(c, id, 0)) {
            *found = true;
            if (!b.Add(c->offset + 8, c->size, false)) return false;
        }
        if (*found) return true;
    }
    return true;
}

// Builds the index by the first way that applies. The declared frame count
// bounds it (0: as many as are found, which a recording that stopped before
// its headers were finished needs); frames found empty are left out, so the
// stream's frame count is the number of frames indexed.
bool BuildIndex(AviStream* s) {
    const RiffFile* f = s->riff;
    const RiffChunk* idx1_chunk = riff_find_first(f, kIdx1, 0);
    uint8_t* idx1 = nullptr;
    uint64_t idx1_size = 0;
    if (idx1_chunk) {
        idx1 = LoadChunk(f, idx1_chunk);
        if (!idx1) return false;
        idx1_size = idx1_chunk->size;
    }
    // Every frame takes at least its 8-byte chunk header.
    const uint64_t most = std::min<uint64_t>(f->size / 8, UINT32_MAX);
    const uint64_t declared = DeclaredFrames(s, idx1, idx1_size);
    IndexBuild b{s, declared ? std::min(declared, most) : most};

    bool ok = true;
    bool done = IsOpenDml(f) ? IndexFromOpenDml(b) : idx1 && IndexFromIdx1(b, idx1, idx1_size);
    free(idx1);
    if (!done) {
        s->index.count = 0;
        bool found;
        ok = IndexFromScan(b, &found);
        if (!ok) codec_refuse(kCodecReasonNoMemory);
        // Without any frame chunk the file is no movie, unless its headers
        // say it has no frames and it is whole.
        if (ok && !found && (declared || f->cut.found)) {
            if (f->cut.found) {
                RefuseCut(f);
            } else {
                codec_refuse(kAviNoFrames);
            }
            ok = false;
        }
    }
    s->frame_count = static_cast<uint32_t>(s->index.count);
    return ok;
}

// ---- Frame data ----------------------------------------------------------

bool GrowScratch(AviStream* s, uint64_t bytes) {
    if (bytes <= s->scratch_size) return true;
    uint8_t* more = static_cast<uint8_t*>(realloc(s->scratch, bytes));
    if (!more) return false;
    s->scratch = more;
    s->scratch_size = bytes;
    return true;
}

// Exact data size of entry n.
bool EntrySize(const AviStream* s, uint32_t n, uint64_t* size) {
    const AviIndexEntry& e = s->index.items[n];
    *size = e.size;
    if (!e.sized_by_header) return true;
    uint8_t header[8];
    if (!riff_read_at(s->riff, e.offset - 8, header, 8)) return false;
    *size = std::min<uint64_t>(*size, CodecLe32(header + 4));
    return *size > 0;
}

// Entry n's data read whole into the scratch buffer.
bool LoadFrame(AviStream* s, uint32_t n, const uint8_t** data, uint64_t* size) {
    const AviIndexEntry& e = s->index.items[n];
    if (!e.sized_by_header) {
        if (!GrowScratch(s, e.size) || !riff_read_at(s->riff, e.offset, s->scratch, e.size)) return false;
        *data = s->scratch;
        *size = e.size;
        return true;
    }
    // The chunk header and the data in one read.
    if (!GrowScratch(s, uint64_t{e.size} + 8) || !riff_read_at(s->riff, e.offset - 8, s->scratch, uint64_t{e.size} + 8))
        return false;
    *data = s->scratch + 8;
    *size = std::min<uint64_t>(e.size, CodecLe32(s->scratch + 4));
    return *size > 0;
}

// ---- Raw frame layouts ---------------------------------------------------

// Where the rows of an uncompressed frame lie in its chunk. Writers differ:
// a DIB's rows are padded to 4 bytes by the format's own rule; I420 planes
// come tight from ffmpeg, and from GStreamer's avimux with every plane's
// rows padded to 4 bytes and the luma plane to an even number of rows (its
// default video layout). One rule for every raw frame: the chunk's size
// tells the layout, exactly the padded size or exactly the tight size; a
// chunk of any other size is no frame the reader can lay out.
struct RawLayout {
    uint64_t stride;         // bytes from one stored (luma) row to the next
    uint64_t chroma_stride;  // I420: bytes from one U or V row to the next
    uint64_t u, v;           // I420: where the U and V planes begin
    uint64_t size;           // bytes of the frame
};

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// The layout with rows padded to `align` bytes (and, for I420 in that
// layout, the luma plane to an even number of rows).
RawLayout RawLayoutAligned(const AviStream& s, uint64_t align) {
    const uint64_t w = s.width, h = s.height;
    RawLayout l{};
    if (s.bit_count == 12) {
        const uint64_t chroma_rows = (h + 1) / 2;
        l.stride = RoundUp(w, align);
        l.chroma_stride = RoundUp((w + 1) / 2, align);
        l.u = l.stride * (align > 1 ? RoundUp(h, 2) : h);
        l.v = l.u + l.chroma_stride * chroma_rows;
        l.size = l.v + l.chroma_stride * chroma_rows;
    } else {
        l.stride = RoundUp(w * (s.bit_count / 8), align);
        l.size = l.stride * h;
    }
    return l;
}

bool RawLayoutOfSize(const AviStream& s, uint64_t size, RawLayout* layout) {
    for (uint64_t align : {4u, 1u}) {
        *layout = RawLayoutAligned(s, align);
        if (size == layout->size) return true;
    }
    return false;
}

// ---- Row converters ------------------------------------------------------

// What 8-bit pixels become: indices as stored, the palette's R (grey
// streams) or the palette's R, G, B.
enum class Out { Index, Grey, Rgb };

// Stored 24-bit rows to RGB, V::kBytes pixels per step: the channels apart
// and back in the other order. Sets *done to the pixels done.
struct BgrToRgbVec {
    template <class V>
    static bool Run(const uint8_t* in, uint8_t* out, uint32_t width, uint32_t* done) {
        using I = typename V::I;
        uint32_t x = 0;
        for (; x + V::kBytes <= width; x += V::kBytes) {
            I b, g, r;
            V::LoadInterleaved3(in + 3 * x, b, g, r);
            V::StoreInterleaved3(out + 3 * x, r, g, b);
        }
        *done = x;
        return true;
    }
};

void BgrToRgb(const uint8_t* in, uint8_t* out, uint32_t width) {
    uint32_t x = 0;
    ImgSimdRun<BgrToRgbVec>(ImgSimdLevel(), in, out, width, &x);
    for (; x < width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
    }
}

// Stored 32-bit rows to RGB: a loop the compiler vectorises (its AVX2 copy
// is as fast as byte shuffles were; its AVX-512 one is not, so there is none).
struct BgrxToRgbLoop {
    static void Loop(const uint8_t* __restrict in, uint8_t* __restrict out, uint32_t width) {
        for (uint32_t x = 0; x < width; ++x) {
            out[3 * x] = in[4 * x + 2];
            out[3 * x + 1] = in[4 * x + 1];
            out[3 * x + 2] = in[4 * x];
        }
    }
};
void BgrxToRgb(const uint8_t* __restrict in, uint8_t* __restrict out, uint32_t width) {
    ImgSimdLoop<BgrxToRgbLoop>(in, out, width);
}

}  // namespace

void AviSwapRedBlue(const uint8_t* in, uint8_t* out, uint32_t width) {
    BgrToRgb(in, out, width);
}

namespace {

// One stored row of a raw frame into one output row.
void ConvertRawRow(const AviStream& s, Out out, const uint8_t* in, uint8_t* dest) {
    const uint32_t w = s.width;
    switch (s.bit_count) {
    case 24: AviSwapRedBlue(in, dest, w); return;
    case 32: BgrxToRgb(in, dest, w); return;
    default: break;
    }
    if (out == Out::Index || (out == Out::Grey && s.identity_palette)) {
        memcpy(dest, in, w);
    } else if (out == Out::Grey) {
        for (uint32_t x = 0; x < w; ++x) dest[x] = s.palette[in[x]].r;
    } else {
        for (uint32_t x = 0; x < w; ++x, dest += 3) memcpy(dest, &s.palette[in[x]], 3);
    }
}

// Stored rows, read per band of rows into a buffer of the worker's own that
// stays in cache while it is converted.
struct RawJob {
    const AviStream* s;
    Out out;
    uint64_t data;  // file offset of the first stored row
    uint64_t stride;  // bytes from one stored row to the next
    uint8_t* dest;
    uint64_t dest_row;
    uint32_t band_rows;
    std::atomic<bool> failed;
};

struct BandBuffer {
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    ~BandBuffer() { free(bytes); }
    uint8_t* Get(uint64_t want) {
        if (want > size) {
            uint8_t* more = static_cast<uint8_t*>(realloc(bytes, want));
            if (!more) return nullptr;
            bytes = more;
            size = want;
        }
        return bytes;
    }
};

void RawBands(void* ctx, uint64_t first, uint64_t count) {
    RawJob& job = *static_cast<RawJob*>(ctx);
    const AviStream& s = *job.s;
    thread_local BandBuffer buffer;
    for (uint64_t band = first; band < first + count && !job.failed.load(std::memory_order_relaxed); ++band) {
        const uint64_t y0 = band * job.band_rows;
        const uint64_t rows = std::min<uint64_t>(job.band_rows, s.height - y0);
        // Output rows y0 .. y0 + rows - 1 are stored rows y0 .. (top-down)
        // or height - y0 - rows .. height - y0 - 1 (bottom-up).
        const uint64_t stored = s.top_down ? y0 : s.height - y0 - rows;
        uint8_t* in = buffer.Get(rows * job.stride);
        if (!in || !riff_read_at(s.riff, job.data + stored * job.stride, in, rows * job.stride)) {
            job.failed = true;
            return;
        }
        for (uint64_t r = 0; r < rows; ++r) {
            const uint64_t y = y0 + r;
            const uint64_t from = s.top_down ? r : rows - 1 - r;
            ConvertRawRow(s, job.out, in + from * job.stride, job.dest + y * job.dest_row);
        }
    }
}

uint64_t OutBytesPerPixel(const AviStream& s, Out out) {
    if (s.bit_count != 8) return 3;
    return out == Out::Rgb ? 3 : 1;
}

bool ReadRaw(AviStream* s, uint32_t n, Out out, uint8_t* dest) {
    uint64_t size;
    RawLayout layout;
    if (!EntrySize(s, n, &size) || !RawLayoutOfSize(*s, size, &layout)) return false;
    RawJob job{s, out, s->index.items[n].offset, layout.stride, dest, s->width * OutBytesPerPixel(*s, out), 1, {false}};
    // Bands of about 256 KiB.
    job.band_rows = static_cast<uint32_t>(std::clamp<uint64_t>((256u << 10) / layout.stride, 1, s->height));
    PoolParallelFor(RawBands, &job, (s->height + job.band_rows - 1) / job.band_rows);
    return !job.failed;
}

// I420 planes: Y of width x height, then U and V of ceil(width/2) x
// ceil(height/2) each, rows top-down, laid out as the chunk's size says.
// An AVI says nothing of its pictures' matrix or range: they convert as
// BT.601 in limited range, as ffmpeg and GStreamer read them.
bool ReadI420(AviStream* s, uint32_t n, uint8_t* dest) {
    uint64_t size;
    RawLayout layout;
    if (!EntrySize(s, n, &size) || !RawLayoutOfSize(*s, size, &layout)) return false;
    if (!GrowScratch(s, size) || !riff_read_at(s->riff, s->index.items[n].offset, s->scratch, size)) return false;
    const uint8_t* y = s->scratch;
    i420_to_rgb_rows(s->width, s->height, s->width, s->height, y, y + layout.u, y + layout.v, dest, layout.stride,
                     layout.chroma_stride, *i420_matrix(kI420MatrixUnspecified, false));
    return true;
}

// Frame n decoded by its codec into `dest`.
bool DecodeFrameData(AviStream* s, uint32_t n, Out out, uint8_t* dest) {
    switch (s->codec) {
    case kAviRaw:
    case kAviI420:
        if (s->bit_count == 12) return ReadI420(s, n, dest);
        return ReadRaw(s, n, out, dest);
    case kAviMjpg:
    case kAviPng: {
        // Grey pictures set the grey flag and the identity palette at open.
        const uint32_t channels = s->bit_count == 8 ? 1 : 3;
        if (channels == 1 && out == Out::Rgb) return false;
        const uint8_t* data;
        uint64_t size;
        if (!LoadFrame(s, n, &data, &size)) return false;
        if (s->codec == kAviMjpg) return codec_jpeg_mem_decode_into(s->width, s->height, channels, data, size, dest);
        return codec_png_mem_decode_into(s->width, s->height, channels, data, size, dest);
    }
    }
    return false;
}

// Records why frame n could not be read, where its decoder said nothing:
// its chunk runs past the end of the file, or it holds a picture of
// another size than the movie's (a raw frame: a chunk of another size),
// which is never resampled nor shown as another size.
void SayWhyFrameFailed(AviStream* s, uint32_t n) {
    const AviIndexEntry& e = s->index.items[n];
    const uint64_t held = s->riff->size - e.offset;  // entries start inside the file
    uint8_t header[8];
    if (!riff_read_at(s->riff, e.offset - 8, header, 8)) {
        codec_refusef(kAviCut, "frame %u: the file no longer holds it", n + 1);
        return;
    }
    if (CodecLe32(header + 4) > held) {
        codec_refusef(kAviCut, "frame %u: its chunk declares %llu bytes, %llu in the file", n + 1,
                      static_cast<unsigned long long>(CodecLe32(header + 4)), static_cast<unsigned long long>(held));
        return;
    }
    if (s->codec == kAviRaw || s->codec == kAviI420) {
        uint64_t size;
        RawLayout layout;
        if (!EntrySize(s, n, &size) || RawLayoutOfSize(*s, size, &layout)) return;
        // Rows padded to 4 bytes or packed: one size where the two agree.
        const auto padded = static_cast<unsigned long long>(RawLayoutAligned(*s, 4).size);
        const auto packed = static_cast<unsigned long long>(RawLayoutAligned(*s, 1).size);
        if (padded == packed) {
            codec_refusef(kAviFrameSize, "frame %u: a chunk of %llu bytes, where %ux%u frames take %llu", n + 1,
                          static_cast<unsigned long long>(size), s->width, s->height, padded);
        } else {
            codec_refusef(kAviFrameSize, "frame %u: a chunk of %llu bytes, where %ux%u frames take %llu or %llu", n + 1,
                          static_cast<unsigned long long>(size), s->width, s->height, padded, packed);
        }
        return;
    }
    const uint8_t* data;
    uint64_t size;
    if (!LoadFrame(s, n, &data, &size)) return;
    uint32_t width = 0, height = 0;
    if (s->codec == kAviMjpg) {
        codec_jpeg_mem_probe(data, size, &width, &height);
    } else {
        codec_png_mem_probe(data, size, &width, &height);
    }
    if (width != 0 && height != 0 && (width != s->width || height != s->height))
        codec_refusef(kAviFrameSize, "frame %u is a %ux%u picture in a %ux%u movie", n + 1, width, height, s->width,
                      s->height);
}

// Decodes frame n into `dest`; false, with the reason recorded, when it
// cannot be read.
bool DecodeFrame(AviStream* s, uint32_t n, Out out, uint8_t* dest) {
    if (n >= s->frame_count || !s->index.items) return false;
    const bool ok = DecodeFrameData(s, n, out, dest);
    if (!ok && !codec_refusal()) SayWhyFrameFailed(s, n);
    return ok;
}

// The first frame of an MJPG or PNG stream tells whether its pictures are
// grey (8 bits, with the identity palette) or colour (24 bits). Its own
// size must be the stream's: frames of another size cannot be decoded, and
// a format that claims more only makes the caller allocate for nothing.
bool ProbeFirstFrame(AviStream* s) {
    if ((s->codec != kAviMjpg && s->codec != kAviPng) || s->frame_count == 0) return true;
    const uint8_t* data;
    uint64_t size;
    if (!LoadFrame(s, 0, &data, &size)) return Refuse(s, kAviFirstFrame);
    bool grey;
    uint32_t width = 0, height = 0;
    if (s->codec == kAviMjpg) {
        // A damaged header gives the JPEG reader's own reason first.
        const uint32_t components = codec_jpeg_mem_probe(data, size, &width, &height);
        if (components == 0) return Refuse(s, kAviFrameFormat, "JPEG pictures neither grey nor RGB (CMYK, YCCK)");
        grey = components == 1;
    } else {
        uint32_t depth = 0;
        const int32_t type = codec_png_mem_probe(data, size, &width, &height, &depth);
        if (type < 0) return Refuse(s, kAviFirstFrame, "its PNG header cannot be read");
        if (depth != 8) return Refuse(s, kAviFrameFormat, "PNG pictures of %u bits", depth);
        grey = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA;
    }
    if (width != s->width || height != s->height)
        return Refuse(s, kAviFrameSize, "%ux%u pictures in a %ux%u format", width, height, s->width, s->height);
    s->bit_count = grey ? 8 : 24;
    s->grey = grey ? 1 : 0;
    if (grey)
        for (int v = 0; v < 256; ++v) s->palette[v] = AviRgb{uint8_t(v), uint8_t(v), uint8_t(v)};
    return true;
}

// A stream whose frames cannot fit the file is refused before anyone
// allocates a frame of its size: raw frames are stored whole, and a
// compressed picture takes at least a bit per block of 32 x 32 pixels.
bool FrameFitsFile(const AviStream* s) {
    if (s->frame_count == 0) return true;
    const uint64_t file_size = s->riff->size;
    const bool fits = s->codec == kAviMjpg || s->codec == kAviPng ? uint64_t{s->width} * s->height / 8192 <= file_size
                                                                   : RawLayoutAligned(*s, 1).size <= file_size;
    return fits ? true : Refuse(s, kAviFramesPastFile, "%ux%u frames in %llu bytes", s->width, s->height,
                                static_cast<unsigned long long>(file_size));
}

void FreeReader(AviStream* s) {
    riff_close(s->riff);
    s->index.Free();
    free(s->scratch);
    free(s);
}

uint64_t FacadeBytesPerPixel(const AviStream* s) { return s->bit_count == 8 && s->grey ? 1 : 3; }

}  // namespace

AviStream* codec_avi_open(const char* path) {
    if (!path || !*path) return nullptr;
    AviStream* s = static_cast<AviStream*>(calloc(1, sizeof(AviStream)));
    if (!s) {
        codec_refuse(kCodecReasonNoMemory);
        return nullptr;
    }
    s->riff = riff_open(path);
    if (!s->riff || !ReadStreamHeaders(s) || !BuildIndex(s) || !ProbeFirstFrame(s) || !FrameFitsFile(s)) {
        FreeReader(s);
        return nullptr;
    }
    s->identity_palette = 1;
    for (int v = 0; v < 256; ++v)
        if (s->palette[v].r != v) s->identity_palette = 0;
    return s;
}

int32_t codec_avi_close(AviStream* stream) {
    if (!stream) return 1;
    if (stream->writer) return codec_avi_finish_writer(stream);
    FreeReader(stream);
    return 1;
}

int32_t codec_avi_open_file(codec_file* file, const char* path) {
    AviStream* s = codec_avi_open(path);
    if (!s) return 0;
    file->info.image_count = 1;
    file->info.frame_count = s->frame_count;
    file->info.bytes_per_pixel = FacadeBytesPerPixel(s);
    file->info.width = s->width;
    file->info.height = s->height;
    file->info.frame_interval = s->frame_interval;
    file->avi_reader = s;
    return 1;
}

int32_t codec_avi_read_frames(codec_file* file, uint64_t image, uint64_t first, uint64_t count, void* buffer) {
    AviStream* s = file->avi_reader;
    if (!s || image != 0 || !buffer || first > s->frame_count || count > s->frame_count - first) return 0;
    // 8-bit frames come out through the palette: grey, or R, G, B.
    const Out out = s->bit_count != 8 ? Out::Index : s->grey ? Out::Grey : Out::Rgb;
    const uint64_t frame_bytes = uint64_t{s->width} * s->height * FacadeBytesPerPixel(s);
    uint8_t* dest = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i)
        if (!DecodeFrame(s, static_cast<uint32_t>(first + i), out, dest + i * frame_bytes)) return 0;
    return 1;
}

int32_t codec_avi_close_file(codec_file* file) {
    int32_t result = 1;
    if (file->avi_reader) {
        codec_avi_close(file->avi_reader);
        file->avi_reader = nullptr;
    }
    if (file->avi_writer) {
        result = codec_avi_close(file->avi_writer);
        file->avi_writer = nullptr;
    }
    return result;
}
