// The video track's tables: its output size, frame interval and parameter
// sets, where its samples lie, which of them a decode can start at, and the
// plan of frames they make; the kinds of stream the reader does not take
// are refused here, before any sample is decoded.
#include <sys/types.h>

#include <algorithm>
#include <vector>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "media/mp4_colour.h"
#include "media/mp4_read.h"

// What is cut short or inconsistent in a movie the reader refuses as
// damaged: each check names the structure it found at fault, and the value
// in the detail.
KV_CODEC_REASON(kMp4NoMovie, kCodecOpenDamaged, "mp4.no_movie",
                L"MP4にムービーボックス（moov）がありません（録画が終わっていないか、ファイルが途中で切れています）",
                L"The MP4 has no movie box (moov): the recording was not finished or the file was cut short");
KV_CODEC_REASON(kMp4NoMediaData, kCodecOpenDamaged, "mp4.no_media_data",
                L"MP4にメディアデータボックス（mdat）がありません",
                L"The MP4 has no media data box (mdat)");
KV_CODEC_REASON(kMp4TrackHeader, kCodecOpenDamaged, "mp4.track_header",
                L"MP4のトラックヘッダー（tkhd）が途中で切れています",
                L"A track header (tkhd) of the MP4 is cut short");
KV_CODEC_REASON(kMp4TrackSize, kCodecOpenDamaged, "mp4.track_size",
                L"映像トラックの画像サイズがないか、画像の大きさと合いません",
                L"The video track's picture size is missing or does not fit its pictures");
KV_CODEC_REASON(kMp4SampleEntry, kCodecOpenDamaged, "mp4.sample_entry",
                L"映像トラックのサンプル記述（stsd、avc1）がないか、途中で切れています",
                L"The video track's sample description (stsd, avc1) is missing or cut short");
KV_CODEC_REASON(kMp4ParameterSets, kCodecOpenDamaged, "mp4.parameter_sets",
                L"H.264のパラメーターセット（avcC）がないか、壊れています",
                L"The H.264 parameter sets (avcC) are missing or broken");
KV_CODEC_REASON(kMp4Timing, kCodecOpenDamaged, "mp4.timing",
                L"映像トラックの時間の情報（mdhdのタイムスケール、sttsの長さ）がないか、壊れています",
                L"The video track's timing (mdhd timescale, stts durations) is missing or broken");
KV_CODEC_REASON(kMp4SampleSizes, kCodecOpenDamaged, "mp4.sample_sizes",
                L"映像トラックのサンプルサイズ表（stsz）がないか、途中で切れているか、矛盾しています",
                L"The video track's sample size table (stsz) is missing, cut short or inconsistent");
KV_CODEC_REASON(kMp4Chunks, kCodecOpenDamaged, "mp4.chunks",
                L"映像トラックのチャンク表（stsc、stco）がないか、途中で切れているか、矛盾しています",
                L"The video track's chunk tables (stsc, stco) are missing, cut short or inconsistent");
KV_CODEC_REASON(kMp4SamplesPastEnd, kCodecOpenDamaged, "mp4.samples_past_end",
                L"動画のフレームのデータがファイルの終わりを越えています（ファイルが途中で切れているか、チャンクの位置が壊れています）",
                L"Frames of the movie lie past the end of the file (it was cut short, or its chunk offsets are broken)");
KV_CODEC_REASON(kMp4SyncSamples, kCodecOpenDamaged, "mp4.sync_samples",
                L"映像トラックのキーフレーム表（stss）が途中で切れているか、矛盾しています",
                L"The video track's key frame table (stss) is cut short or inconsistent");
KV_CODEC_REASON(kMp4Composition, kCodecOpenDamaged, "mp4.composition",
                L"映像トラックの表示時刻のずれの表（ctts）が途中で切れています",
                L"The video track's composition offset table (ctts) is cut short");
KV_CODEC_REASON(kMp4HighDepth, kCodecOpenUnsupported, "mp4.depth",
                L"8ビットより深いH.264（High 10など）には対応していません",
                L"H.264 of more than 8 bits (High 10 and the like) is not supported");
KV_CODEC_REASON(kMp4Chroma, kCodecOpenUnsupported, "mp4.chroma",
                L"4:2:0以外のH.264（4:2:2、4:4:4、モノクロ）には対応していません",
                L"H.264 other than 4:2:0 (4:2:2, 4:4:4, monochrome) is not supported");
KV_CODEC_REASON(kMp4Interlaced, kCodecOpenUnsupported, "mp4.interlaced",
                L"インターレースのH.264には対応していません",
                L"Interlaced H.264 is not supported");
KV_CODEC_REASON(kMp4NalLength, kCodecOpenUnsupported, "mp4.nal_length",
                L"NAL長が1または2バイトのMP4には対応していません",
                L"MP4 with 1- or 2-byte NAL lengths is not supported");
KV_CODEC_REASON(kMp4BFrames, kCodecOpenUnsupported, "mp4.b_frames",
                L"Bフレームを含むMP4には対応していません（-bf 0 で再エンコードしてください）",
                L"MP4 with B-frames is not supported (re-encode with -bf 0)");
KV_CODEC_REASON(kMp4Fragmented, kCodecOpenUnsupported, "mp4.fragmented",
                L"フラグメント化されたMP4には対応していません",
                L"Fragmented MP4 is not supported");
KV_CODEC_REASON(kMp4NoVideo, kCodecOpenUnsupported, "mp4.no_video",
                L"映像トラックのないMP4です",
                L"The MP4 holds no video track");
KV_CODEC_REASON(kMp4Profile, kCodecOpenUnsupported, "mp4.profile",
                L"このプロファイルのH.264には対応していません（読めるのはBaseline、Main、Highです）",
                L"H.264 of this profile is not supported (Baseline, Main and High are read)");
KV_CODEC_REASON(kMp4OtherCoding, kCodecOpenUnsupported, "mp4.coding",
                L"H.264以外の符号化（HEVC、MPEG-4 Part 2など）には対応していません",
                L"Codings other than H.264 (HEVC, MPEG-4 Part 2 and others) are not supported");
// Frames of a sample description whose pictures are no pictures of this
// movie's: of another size, coding, depth or sampling.
KV_CODEC_REASON(kMp4OtherEntry, kCodecOpenUnsupported, "mp4.other_entry",
                L"このフレームは動画の最初のフレームと大きさ、符号化またはビット深度の違うサンプル記述に属しています",
                L"This frame belongs to a sample description of another size, coding or depth than the movie's first frame");
// Frames of a track that starts at a recovery point (cut within an intra
// refresh, no IDR picture before it) before its first whole picture.
KV_CODEC_REASON(kMp4BeforeRecovery, kCodecOpenDamaged, "mp4.before_recovery",
                L"動画がリカバリーポイントから始まっていて（IDRピクチャーがありません）、このフレームの画像はまだ完全ではありません",
                L"The movie starts at a recovery point (no IDR picture before it) and this frame's picture is not whole yet");

namespace {

// The box's whole data on the heap (a box never passes the file, so its
// size is bounded by it); null, with the reason, when it cannot be read.
uint8_t* LoadBox(FILE* file, const Mp4Box* box) {
    uint8_t* data = static_cast<uint8_t*>(malloc(box->size ? box->size : 1));
    if (!data) codec_refuse(kCodecReasonNoMemory);
    if (data && !mp4_box_read(file, box, 0, data, box->size)) {
        // Inside the file as it was measured: the file was cut short since
        // (or the disk failed).
        codec_refuse(kMp4BoxPastEnd, "a box of the file cannot be read");
        free(data);
        return nullptr;
    }
    return data;
}

// A box's data with its size, freed on leaving scope.
struct BoxData {
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
    ~BoxData() { free(bytes); }
    bool Load(FILE* file, const Mp4Box* box) {
        if (!box) return false;
        bytes = LoadBox(file, box);
        size = box->size;
        return bytes != nullptr;
    }
    // `count` entries of `entry` bytes from `at` lie within the data.
    bool Holds(uint64_t at, uint64_t count, uint64_t entry) const {
        return at <= size && count <= (size - at) / entry;
    }
};

// The next box in pre-order after `box`.
Mp4Box* NextPreOrder(Mp4Box* box) {
    if (box->first_child) return box->first_child;
    for (; box; box = box->parent)
        if (box->next) return box->next;
    return nullptr;
}

// The first "trak" holding a track header with volume 0. `cut` tells
// whether a track header too short to say its volume was passed over.
Mp4Box* FindVideoTrack(Mp4Reader* r, BoxData& header, uint64_t* cut) {
    *cut = UINT64_MAX;
    for (Mp4Box* b = r->boxes; b; b = NextPreOrder(b)) {
        if (b->type != Mp4Type("tkhd")) continue;
        BoxData d;
        if (!d.Load(r->file, b)) continue;
        const bool v1 = d.size >= 1 && d.bytes[0] != 0;
        // Width and height end the header: 84 bytes, 96 in version 1.
        if (d.size < (v1 ? 96u : 84u)) {
            if (*cut == UINT64_MAX) *cut = d.size;
            continue;
        }
        if (Mp4Be16(d.bytes + (v1 ? 48 : 36)) != 0) continue;
        Mp4Box* trak = b->parent;
        while (trak && trak->type != Mp4Type("trak")) trak = trak->parent;
        if (!trak) continue;
        header.bytes = d.bytes;
        header.size = d.size;
        d.bytes = nullptr;
        return trak;
    }
    return nullptr;
}

Mp4Box* InTrack(Mp4Reader* r, const char (&name)[5]) { return mp4_box_find(r->track->first_child, Mp4Type(name)); }

// Frame interval from the media timescale and the first 100 or more
// samples' durations, in microseconds rounded to the nearest (a 29.97 fps
// track of 1001 units at 30000 a second is 33,367 µs, not 33,366).
bool ReadInterval(Mp4Reader* r) {
    BoxData mdhd;
    if (!mdhd.Load(r->file, InTrack(r, "mdhd"))) return codec_refusef(kMp4Timing, "no media header (mdhd)");
    const bool v1 = mdhd.size >= 1 && mdhd.bytes[0] != 0;
    if (mdhd.size < (v1 ? 24u : 16u)) return codec_refusef(kMp4Timing, "mdhd of %" PRIu64 " bytes", mdhd.size);
    const uint64_t timescale = Mp4Be32(mdhd.bytes + (v1 ? 20 : 12));
    if (timescale == 0) return codec_refusef(kMp4Timing, "timescale 0");
    unsigned __int128 duration = 0;
    uint64_t samples = 0;
    Mp4Box* stts_box = InTrack(r, "stts");
    if (stts_box) {
        BoxData stts;
        if (!stts.Load(r->file, stts_box) || !stts.Holds(4, 1, 4))
            return codec_refusef(kMp4Timing, "stts of %" PRIu64 " bytes", stts_box->size);
        const uint32_t entries = Mp4Be32(stts.bytes + 4);
        if (!stts.Holds(8, entries, 8))
            return codec_refusef(kMp4Timing, "stts of %" PRIu64 " bytes for %" PRIu32 " entries", stts.size, entries);
        for (uint32_t i = 0; i < entries && samples < 100; ++i) {
            const uint32_t count = Mp4Be32(stts.bytes + 8 + 8 * static_cast<uint64_t>(i));
            duration += static_cast<unsigned __int128>(count) * Mp4Be32(stts.bytes + 12 + 8 * static_cast<uint64_t>(i));
            samples += count;
        }
    }
    unsigned __int128 interval = timescale;
    if (samples != 0) {
        const unsigned __int128 units = static_cast<unsigned __int128>(timescale) * samples;
        interval = (duration * 2000000u + units) / (2 * units);
    }
    if (interval == 0 || interval > UINT32_MAX)
        return codec_refusef(kMp4Timing, "a frame interval of %s", interval == 0 ? "0" : "more than an hour");
    r->interval = static_cast<uint32_t>(interval);
    return true;
}

bool ReadSampleSizes(Mp4Reader* r) {
    Mp4Box* box = InTrack(r, "stsz");
    const bool compact = !box;
    if (compact) box = InTrack(r, "stz2");
    BoxData d;
    if (!box) return codec_refusef(kMp4SampleSizes, "no stsz");
    if (!d.Load(r->file, box) || d.size < 12) return codec_refusef(kMp4SampleSizes, "stsz of %" PRIu64 " bytes", box->size);
    const uint32_t count = Mp4Be32(d.bytes + 8);
    // Every sample holds at least one byte of the file.
    if (count == 0) return codec_refusef(kMp4SampleSizes, "no samples");
    if (count > r->file_size)
        return codec_refusef(kMp4SampleSizes, "%" PRIu32 " samples in %" PRIu64 " bytes", count, r->file_size);
    r->sample_count = count;
    r->samples = static_cast<Mp4Sample*>(calloc(count, sizeof(Mp4Sample)));
    r->plan = static_cast<Mp4PlanEntry*>(calloc(count, sizeof(Mp4PlanEntry)));
    if (!r->samples || !r->plan) {
        codec_refuse(kCodecReasonNoMemory);
        return false;
    }
    auto cut = [&d, count] {
        return codec_refusef(kMp4SampleSizes, "%" PRIu64 " bytes for %" PRIu32 " sizes", d.size, count);
    };
    if (!compact) {
        const uint32_t fixed = Mp4Be32(d.bytes + 4);
        if (fixed == 0 && !d.Holds(12, count, 4)) return cut();
        for (uint32_t i = 0; i < count; ++i)
            r->samples[i].size = fixed ? fixed : Mp4Be32(d.bytes + 12 + 4 * static_cast<uint64_t>(i));
    } else {
        const uint8_t field = d.bytes[7];
        if (field == 16 && !d.Holds(12, count, 2)) return cut();
        if (field == 8 && !d.Holds(12, count, 1)) return cut();
        if (field == 4 && !d.Holds(12, count / 2 + count % 2, 1)) return cut();
        if (field != 16 && field != 8 && field != 4) return codec_refusef(kMp4SampleSizes, "stz2 field of %u bits", field);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = d.bytes + 12;
            uint32_t size;
            if (field == 16) {
                size = Mp4Be16(e + 2 * static_cast<uint64_t>(i));
            } else if (field == 8) {
                size = e[i];
            } else {
                size = (i % 2 == 0) ? e[i / 2] >> 4 : e[i / 2] & 15u;
            }
            r->samples[i].size = size;
        }
    }
    for (uint32_t i = 0; i < count; ++i)
        if (r->samples[i].size == 0) return codec_refusef(kMp4SampleSizes, "sample %" PRIu32 " of 0 bytes", i + 1);
    return true;
}

// Places the samples in their chunks: runs of (first chunk, samples per
// chunk, sample description), the last run going on until every sample has
// a place.
bool ReadSampleOffsets(Mp4Reader* r) {
    BoxData stsc, chunks;
    Mp4Box* sc = InTrack(r, "stsc");
    if (!sc) return codec_refusef(kMp4Chunks, "no stsc");
    if (!stsc.Load(r->file, sc) || !stsc.Holds(4, 1, 4)) return codec_refusef(kMp4Chunks, "stsc of %" PRIu64 " bytes", sc->size);
    Mp4Box* co = InTrack(r, "stco");
    const bool wide = !co;
    if (wide) co = InTrack(r, "co64");
    if (!co) return codec_refusef(kMp4Chunks, "no stco");
    if (!chunks.Load(r->file, co) || !chunks.Holds(4, 1, 4))
        return codec_refusef(kMp4Chunks, "%s of %" PRIu64 " bytes", wide ? "co64" : "stco", co->size);
    const uint32_t runs = Mp4Be32(stsc.bytes + 4);
    const uint32_t chunk_count = Mp4Be32(chunks.bytes + 4);
    if (runs == 0) return codec_refusef(kMp4Chunks, "stsc without runs");
    if (!stsc.Holds(8, runs, 12))
        return codec_refusef(kMp4Chunks, "stsc of %" PRIu64 " bytes for %" PRIu32 " runs", stsc.size, runs);
    if (!chunks.Holds(8, chunk_count, wide ? 8 : 4))
        return codec_refusef(kMp4Chunks, "%s of %" PRIu64 " bytes for %" PRIu32 " chunks", wide ? "co64" : "stco",
                             chunks.size, chunk_count);
    uint32_t sample = 0;
    for (uint32_t run = 0; run < runs && sample < r->sample_count; ++run) {
        const uint8_t* e = stsc.bytes + 8 + 12 * static_cast<uint64_t>(run);
        const uint64_t first = Mp4Be32(e), per_chunk = Mp4Be32(e + 4);
        // A description the table does not hold is read as none.
        const uint32_t number = Mp4Be32(e + 8);
        const uint8_t description = number >= 1 && number <= r->description_count
                                        ? static_cast<uint8_t>(number - 1) : kMp4NoDescription;
        if (first == 0 || per_chunk == 0)
            return codec_refusef(kMp4Chunks, "stsc run %" PRIu32 ": first chunk %" PRIu64 ", %" PRIu64 " samples a chunk",
                                 run + 1, first, per_chunk);
        if (run > 0 && first <= Mp4Be32(e - 12))
            return codec_refusef(kMp4Chunks, "stsc run %" PRIu32 " starts at chunk %" PRIu64 ", not after %" PRIu32,
                                 run + 1, first, Mp4Be32(e - 12));
        const uint64_t end = run + 1 < runs ? Mp4Be32(e + 12) : UINT64_MAX;
        for (uint64_t chunk = first; chunk < end && sample < r->sample_count; ++chunk) {
            if (chunk > chunk_count)
                return codec_refusef(kMp4Chunks, "sample %" PRIu32 " in chunk %" PRIu64 " of %" PRIu32, sample + 1, chunk,
                                     chunk_count);
            const uint8_t* c = chunks.bytes + 8 + (chunk - 1) * (wide ? 8 : 4);
            uint64_t offset = wide ? Mp4Be64(c) : Mp4Be32(c);
            for (uint64_t k = 0; k < per_chunk && sample < r->sample_count; ++k, ++sample) {
                const uint64_t size = r->samples[sample].size;
                if (offset > r->file_size || size > r->file_size - offset)
                    return codec_refusef(kMp4SamplesPastEnd,
                                         "sample %" PRIu32 ": %" PRIu64 " bytes at %" PRIu64 ", the file %" PRIu64 " bytes",
                                         sample + 1, size, offset, r->file_size);
                r->samples[sample].offset = offset;
                r->samples[sample].description = description;
                offset += size;
            }
        }
    }
    if (sample != r->sample_count)
        return codec_refusef(kMp4Chunks, "chunks for %" PRIu32 " of %" PRIu32 " samples", sample, r->sample_count);
    return true;
}

// One parameter set of "avcC" at `at`: a 2-byte length and an SPS or PPS
// NAL unit (`what`, number `index` counting from 1). Appends it to the
// prefix with a 4-byte length.
bool TakeParameterSet(const BoxData& avcc, uint64_t at, uint64_t* next, uint8_t* prefix, uint32_t* prefix_size,
                      const char* what, uint32_t index) {
    if (!avcc.Holds(at, 1, 2)) return codec_refusef(kMp4ParameterSets, "%s %" PRIu32 " cut short", what, index);
    const uint32_t length = Mp4Be16(avcc.bytes + at);
    if (length == 0 || !avcc.Holds(at + 2, length, 1))
        return codec_refusef(kMp4ParameterSets, "%s %" PRIu32 " of %" PRIu32 " bytes, %" PRIu64 " left", what, index,
                             length, avcc.size - at - 2);
    const uint8_t nal = avcc.bytes[at + 2];
    if ((nal & 0x80) != 0 || ((nal & 0x1F) != 7 && (nal & 0x1F) != 8))
        return codec_refusef(kMp4ParameterSets, "%s %" PRIu32 " is a NAL unit of type %u", what, index, nal & 0x1Fu);
    uint8_t* p = prefix + *prefix_size;
    p[0] = 0;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    memcpy(p + 4, avcc.bytes + at + 2, length);
    *prefix_size += 4 + length;
    *next = at + 2 + length;
    return true;
}

// The decoder shows 8-bit 4:2:0 frames only: other depths and samplings
// (High 10, 4:2:2 and 4:4:4 profiles, grey), streams of fields and the
// profiles it does not decode (lossless High 4:4:4 Predictive even at
// 4:2:0) are valid kinds the reader does not take. The reason, with the
// profile's name in `profile`; null for a sequence the reader takes.
const CodecReason* SequenceNotTaken(const H264SequenceInfo& info, const char** profile) {
    *profile = nullptr;
    if (info.luma_depth != 8 || info.chroma_depth != 8) return &kMp4HighDepth;
    if (info.chroma_format != 1) return &kMp4Chroma;
    if (!info.frames_only) return &kMp4Interlaced;
    *profile = h264_profile_not_decoded(info);
    return *profile ? &kMp4Profile : nullptr;
}

// The movie's first sequence, refused when the reader does not take it. A
// set that cannot be parsed is left to the decoder.
bool DecoderTakesSequence(const uint8_t* sps, uint64_t size) {
    H264SequenceInfo info;
    if (!h264_parse_sps(sps, size, &info)) return true;
    const char* profile;
    const CodecReason* reason = SequenceNotTaken(info, &profile);
    if (reason == &kMp4Profile) return codec_refusef(kMp4Profile, "%s (profile_idc %u)", profile, info.profile);
    if (reason) codec_refuse(*reason);
    return reason == nullptr;
}

bool IsH264Entry(uint32_t type) { return type == Mp4Type("avc1") || type == Mp4Type("avc3"); }

bool GrowPrefix(Mp4Reader* r, uint64_t more) {
    uint8_t* grown = static_cast<uint8_t*>(realloc(r->prefix, r->prefix_size + more));
    if (!grown) {
        codec_refuse(kCodecReasonNoMemory);
        return false;
    }
    r->prefix = grown;
    return true;
}

// Appends the parameter sets of an H.264 sample entry's "avcC" to the
// prefix: every sequence and picture parameter set goes to the decoder
// before the entry's first sample. The entry's first sequence is refused
// when the decoder does not take it. An "avc3" entry may give its sets in
// the samples only: `in_band` tells that it has no sequence in the box.
bool ReadParameterSets(Mp4Reader* r, const Mp4Box* entry, bool* in_band) {
    Mp4Box* box = entry->first_child;
    BoxData avcc;
    *in_band = false;
    if (!box || box->type != Mp4Type("avcC")) return codec_refusef(kMp4ParameterSets, "no avcC");
    if (!avcc.Load(r->file, box) || avcc.size < 6)
        return codec_refusef(kMp4ParameterSets, "avcC of %" PRIu64 " bytes", box->size);
    // Samples carry 4-byte NAL lengths; 1 or 2 bytes are valid but not read.
    if ((avcc.bytes[4] & 3) != 3) {
        codec_refuse(kMp4NalLength);
        return false;
    }
    const bool avc3 = entry->type == Mp4Type("avc3");
    // Each set takes 2 more length bytes than in the box.
    if (!GrowPrefix(r, avcc.size + 2 * (31 + 255) + 4)) return false;
    const uint32_t sequences = avcc.bytes[5] & 0x1Fu;
    if (sequences == 0 && avc3) {
        *in_band = true;
        return true;
    }
    if (sequences == 0) return codec_refusef(kMp4ParameterSets, "no sequence parameter set");
    uint64_t at = 6;
    for (uint32_t i = 0; i < sequences; ++i) {
        const uint32_t start = r->prefix_size;
        if (!TakeParameterSet(avcc, at, &at, r->prefix, &r->prefix_size, "sequence parameter set", i + 1)) return false;
        if (i == 0 && !DecoderTakesSequence(r->prefix + start + 4, r->prefix_size - start - 4)) return false;
    }
    if (avc3 && (!avcc.Holds(at, 1, 1) || avcc.bytes[at] == 0)) return true;
    if (!avcc.Holds(at, 1, 1) || avcc.bytes[at] == 0) return codec_refusef(kMp4ParameterSets, "no picture parameter set");
    const uint32_t pictures = avcc.bytes[at++];
    for (uint32_t i = 0; i < pictures; ++i)
        if (!TakeParameterSet(avcc, at, &at, r->prefix, &r->prefix_size, "picture parameter set", i + 1)) return false;
    return true;
}

// An "avc3" track whose sample entry holds no parameter sets: those the
// movie's first sample gives in-band (before its first slice) are taken
// as the entry's, as they would have been given in the box.
bool TakeInBandSets(Mp4Reader* r) {
    uint32_t first = 0;
    while (first < r->sample_count && r->samples[first].description != r->description) ++first;
    if (first == r->sample_count) return codec_refusef(kMp4ParameterSets, "no sequence parameter set");
    const Mp4Sample& s = r->samples[first];
    std::vector<uint8_t> bytes(s.size);
    if (!Mp4ReadAt(r, s.offset, bytes.data(), s.size)) {
        codec_refuse(kMp4BoxPastEnd, "a box of the file cannot be read");
        return false;
    }
    // Each set keeps its 4-byte length.
    if (!GrowPrefix(r, s.size)) return false;
    bool sequence = false;
    for (uint64_t at = 0; s.size - at >= 4;) {
        const uint64_t length = Mp4Be32(bytes.data() + at);
        if (length > s.size - at - 4) break;
        const uint8_t* nal = bytes.data() + at + 4;
        const uint8_t type = length > 0 ? nal[0] & 0x1F : 0;
        if (type >= 1 && type <= 5) break;
        if (type == 7 || type == 8) {
            const uint32_t start = r->prefix_size;
            uint8_t* p = r->prefix + start;
            p[0] = p[1] = 0;
            p[2] = static_cast<uint8_t>(length >> 8);
            p[3] = static_cast<uint8_t>(length);
            memcpy(p + 4, nal, length);
            r->prefix_size += 4 + static_cast<uint32_t>(length);
            // The sequence comes first in the prefix, as in the box.
            if (type == 7 && !sequence) {
                if (!DecoderTakesSequence(nal, length)) return false;
                sequence = true;
                if (start != 0) std::rotate(r->prefix, r->prefix + start, r->prefix + r->prefix_size);
            }
        }
        at += 4 + length;
    }
    if (!sequence) return codec_refusef(kMp4ParameterSets, "no sequence parameter set");
    return true;
}

bool DecodeOrderIsDisplayOrder(Mp4Reader* r, int64_t* composition_offset);

// What the track's first sequence and its sample entry tell: the colours
// of its pictures and whether they are shown in decode order.
bool ReadSequence(Mp4Reader* r, const Mp4Box* entry, int64_t* composition_offset) {
    r->sequence_known =
        static_cast<uint8_t>(h264_parse_sps(r->prefix + 4, Mp4Be32(r->prefix), &r->sequence) != 0);
    return (r->colour = mp4_track_matrix(r->file, entry, r->prefix + 4, Mp4Be32(r->prefix))) != nullptr &&
           DecodeOrderIsDisplayOrder(r, composition_offset);
}

// The picture size a sample entry declares, the track header's where it
// says 0; false when the entry is too short to say.
bool EntrySize(const Mp4Reader* r, const Mp4Box* entry, uint32_t* width, uint32_t* height) {
    uint8_t coded[4];
    if (!mp4_box_read(r->file, entry, 24, coded, 4)) return false;
    *width = Mp4Be16(coded) ? Mp4Be16(coded) : r->width;
    *height = Mp4Be16(coded + 2) ? Mp4Be16(coded + 2) : r->height;
    return true;
}

// Judges another sample description against the movie's: its samples are
// read, with its own parameter sets, unless it is of another coding, size
// or depth (or its parameter sets cannot be read).
bool JudgeDescription(Mp4Reader* r, const Mp4Box* entry, Mp4Description* d) {
    const Mp4Description& movie = r->descriptions[r->description];
    d->type = entry->type;
    if (!EntrySize(r, entry, &d->width, &d->height)) d->width = d->height = 0;
    if (!IsH264Entry(entry->type)) {
        d->refused = kMp4DescriptionCoding;
        return true;
    }
    if (d->width != movie.width || d->height != movie.height) {
        d->refused = kMp4DescriptionSize;
        return true;
    }
    d->prefix_at = r->prefix_size;
    bool in_band;
    const bool read = ReadParameterSets(r, entry, &in_band);
    d->prefix_size = r->prefix_size - d->prefix_at;
    if (!read) {
        // A reason of the entry's, not the movie's.
        const CodecReason* why = codec_refusal();
        codec_refusal_clear();
        if (why == &kCodecReasonNoMemory) return codec_refuse(kCodecReasonNoMemory), false;
        d->refused = why == &kMp4HighDepth || why == &kMp4Chroma ? kMp4DescriptionDepth : kMp4DescriptionCoding;
        d->what = why == &kMp4NalLength ? "1- or 2-byte NAL lengths"
                  : why == &kMp4Interlaced ? "interlaced H.264"
                  : why == &kMp4Profile ? "another profile"
                                        : "parameter sets that cannot be read";
    }
    H264SequenceInfo info;
    if (d->prefix_size >= 4 && h264_parse_sps(r->prefix + d->prefix_at + 4, Mp4Be32(r->prefix + d->prefix_at), &info)) {
        d->values[0] = info.luma_depth;
        d->values[1] = info.chroma_depth;
        d->values[2] = info.chroma_format;
        const char* profile;
        if (d->refused == kMp4DescriptionCoding && SequenceNotTaken(info, &profile) == &kMp4Profile) d->what = profile;
    }
    return true;
}

// The track's sample descriptions: the movie's (whose parameter sets are
// in the prefix already, first) and each other one judged against it.
bool ReadDescriptions(Mp4Reader* r, const Mp4Box* movie_entry) {
    const Mp4Box* stsd = InTrack(r, "stsd");
    r->descriptions = static_cast<Mp4Description*>(calloc(r->description_count, sizeof(Mp4Description)));
    if (!r->descriptions) {
        codec_refuse(kCodecReasonNoMemory);
        return false;
    }
    Mp4Description& movie = r->descriptions[r->description];
    movie.type = movie_entry->type;
    movie.width = r->coded_width;
    movie.height = r->coded_height;
    movie.prefix_size = r->prefix_size;
    uint32_t i = 0;
    for (const Mp4Box* e = stsd->first_child; e && i < r->description_count; e = e->next, ++i)
        if (i != r->description && !JudgeDescription(r, e, &r->descriptions[i])) return false;
    return true;
}

// The sample entry of the movie's first sample, which the track's others
// are held to: the description the first run of the chunk table names
// (the first of the table when it names none there); null for none.
// Counts the descriptions.
Mp4Box* MovieEntry(Mp4Reader* r) {
    Mp4Box* stsd = InTrack(r, "stsd");
    if (!stsd) return nullptr;
    r->description_count = 0;
    for (Mp4Box* e = stsd->first_child; e && r->description_count < kMp4MaxDescriptions; e = e->next)
        ++r->description_count;
    uint32_t number = 1;
    BoxData stsc;
    Mp4Box* sc = InTrack(r, "stsc");
    if (sc && stsc.Load(r->file, sc) && stsc.Holds(4, 1, 4) && Mp4Be32(stsc.bytes + 4) > 0 && stsc.Holds(8, 1, 12)) {
        const uint32_t named = Mp4Be32(stsc.bytes + 16);
        if (named >= 1 && named <= r->description_count) number = named;
    } else {
        codec_refusal_clear();
    }
    r->description = number - 1;
    Mp4Box* e = stsd->first_child;
    for (uint32_t i = 1; e && i < number; ++i) e = e->next;
    return e;
}

// A track without a sync-sample table has every sample a sync sample (an
// all-intra stream). Which sync samples a decode can start at, the stream
// tells (FindEntries).
bool ReadSyncSamples(Mp4Reader* r) {
    Mp4Box* box = InTrack(r, "stss");
    if (!box) {
        r->all_sync = 1;
        for (uint32_t i = 0; i < r->sample_count; ++i) r->samples[i].sync = 1;
        return true;
    }
    BoxData stss;
    if (!stss.Load(r->file, box) || !stss.Holds(4, 1, 4))
        return codec_refusef(kMp4SyncSamples, "stss of %" PRIu64 " bytes", box->size);
    const uint32_t count = Mp4Be32(stss.bytes + 4);
    if (count == 0 || count > r->sample_count)
        return codec_refusef(kMp4SyncSamples, "%" PRIu32 " key frames of %" PRIu32 " samples", count, r->sample_count);
    if (!stss.Holds(8, count, 4))
        return codec_refusef(kMp4SyncSamples, "stss of %" PRIu64 " bytes for %" PRIu32 " entries", stss.size, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = Mp4Be32(stss.bytes + 8 + 4 * static_cast<uint64_t>(i));
        if (number >= 1 && number <= r->sample_count) r->samples[number - 1].sync = 1;
    }
    return true;
}

// Frames are shown in decode order, so a track whose composition offsets
// differ (B-frames, shown in another order) cannot be read. A track without
// offsets whose stream says it reorders pictures holds B-frames all the
// same (the open and the check after it also look for B slices). The common composition offset
// goes to `offset`.
bool DecodeOrderIsDisplayOrder(Mp4Reader* r, int64_t* composition_offset) {
    *composition_offset = 0;
    Mp4Box* box = InTrack(r, "ctts");
    if (!box) {
        H264SequenceInfo info;
        if (h264_parse_sps(r->prefix + 4, Mp4Be32(r->prefix), &info) && info.reorder_known &&
            info.reorder_frames > 0) {
            codec_refuse(kMp4BFrames);
            return false;
        }
        return true;
    }
    r->has_offsets = 1;
    BoxData ctts;
    if (!ctts.Load(r->file, box) || !ctts.Holds(4, 1, 4))
        return codec_refusef(kMp4Composition, "ctts of %" PRIu64 " bytes", box->size);
    const uint32_t entries = Mp4Be32(ctts.bytes + 4);
    if (!ctts.Holds(8, entries, 8))
        return codec_refusef(kMp4Composition, "ctts of %" PRIu64 " bytes for %" PRIu32 " entries", ctts.size, entries);
    bool seen = false;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = ctts.bytes + 8 + 8 * static_cast<uint64_t>(i);
        if (Mp4Be32(e) == 0) continue;
        if (seen && Mp4Be32(e + 4) != offset) {
            codec_refuse(kMp4BFrames);
            return false;
        }
        seen = true;
        offset = Mp4Be32(e + 4);
    }
    // Version 1 offsets are signed.
    *composition_offset = ctts.bytes[0] != 0 ? static_cast<int32_t>(offset) : static_cast<int64_t>(offset);
    return true;
}

// A single edit that starts past the first sample hides the samples shown
// before its start: they are decoded as references but are not frames.
// Other edit lists are not applied.
bool ReadEditStart(Mp4Reader* r, int64_t composition_offset) {
    Mp4Box* edts = mp4_box_find(r->track->first_child, Mp4Type("edts"));
    Mp4Box* box = edts ? mp4_box_find(edts->first_child, Mp4Type("elst")) : nullptr;
    BoxData elst;
    if (!box || !elst.Load(r->file, box) || !elst.Holds(4, 1, 4)) return true;
    const bool v1 = elst.bytes[0] != 0;
    if (Mp4Be32(elst.bytes + 4) != 1 || !elst.Holds(8, 1, v1 ? 20 : 12)) return true;
    const uint8_t* e = elst.bytes + 8;
    const int64_t start = v1 ? static_cast<int64_t>(Mp4Be64(e + 8)) : static_cast<int32_t>(Mp4Be32(e + 4));
    if (Mp4Be32(e + (v1 ? 16 : 8)) != 0x00010000 || start <= composition_offset) return true;
    BoxData stts;
    if (!stts.Load(r->file, InTrack(r, "stts")) || !stts.Holds(4, 1, 4)) return true;
    const uint32_t entries = Mp4Be32(stts.bytes + 4);
    if (!stts.Holds(8, entries, 8)) return true;
    // Samples whose composition time lies before the start.
    int64_t time = composition_offset;
    uint32_t hidden = 0;
    for (uint32_t i = 0; i < entries && time < start && hidden < r->sample_count; ++i) {
        const uint32_t count = Mp4Be32(stts.bytes + 8 + 8 * static_cast<uint64_t>(i));
        const uint32_t delta = Mp4Be32(stts.bytes + 12 + 8 * static_cast<uint64_t>(i));
        for (uint32_t k = 0; k < count && time < start && hidden < r->sample_count; ++k, ++hidden) time += delta;
    }
    if (hidden < r->sample_count) r->lead_in = hidden;
    return true;
}

// A character of a box type as text: '?' for one that is not printable.
char EntryChar(uint32_t type, int i) {
    const char c = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
    return c >= 0x20 && c <= 0x7E ? c : '?';
}

// Valid files of kinds the reader does not take: fragmented movies (their
// samples lie in movie fragments), movies without a video track, and video
// of another coding than H.264 ("avc1" or "avc3").
// A file without a movie box, or whose only track headers are cut short,
// has no track to read either: it is damaged. `cut` is the size of the
// first track header too short to read (UINT64_MAX for none).
bool NoteKindNotRead(Mp4Reader* r, uint64_t cut, Mp4Box** entry) {
    *entry = nullptr;
    if (mp4_box_find(r->boxes, Mp4Type("mvex")) || mp4_box_find(r->boxes, Mp4Type("moof"))) {
        codec_refuse(kMp4Fragmented);
        return true;
    }
    if (!r->track) {
        if (!mp4_box_find(r->boxes, Mp4Type("moov"))) {
            // A movie box after media data cut short went with the cut, as
            // did one whose header the file ends in.
            if (mp4_box_refuse_cut(r->cut) && mp4_box_refuse_cut_header(r->cut)) codec_refuse(kMp4NoMovie);
        } else if (cut != UINT64_MAX) {
            codec_refusef(kMp4TrackHeader, "tkhd of %" PRIu64 " bytes", cut);
        } else {
            codec_refuse(kMp4NoVideo);
        }
        return true;
    }
    // The movie's pictures are those of its first sample's description.
    *entry = MovieEntry(r);
    if (*entry && !IsH264Entry((*entry)->type)) {
        char type[5];
        for (int i = 0; i < 4; ++i) type[i] = EntryChar((*entry)->type, i);
        type[4] = 0;
        codec_refusef(kMp4OtherCoding, "'%s'", type);
        return true;
    }
    return false;
}

bool ParseTables(Mp4Reader* r) {
    BoxData tkhd;
    uint64_t cut;
    Mp4Box* entry;
    r->track = FindVideoTrack(r, tkhd, &cut);
    if (NoteKindNotRead(r, cut, &entry)) return false;
    if (!mp4_box_find(r->boxes, Mp4Type("mdat"))) {
        codec_refuse(kMp4NoMediaData);
        return false;
    }
    const bool v1 = tkhd.bytes[0] != 0;
    r->width = Mp4Be16(tkhd.bytes + (v1 ? 88 : 76));
    r->height = Mp4Be16(tkhd.bytes + (v1 ? 92 : 80));
    if (r->width == 0 || r->height == 0)
        return codec_refusef(kMp4TrackSize, "tkhd %" PRIu32 " x %" PRIu32, r->width, r->height);
    if (!entry) return codec_refusef(kMp4SampleEntry, InTrack(r, "stsd") ? "no sample entry" : "no stsd");
    const char* entry_name = entry->type == Mp4Type("avc3") ? "avc3" : "avc1";
    if (!EntrySize(r, entry, &r->coded_width, &r->coded_height))
        return codec_refusef(kMp4SampleEntry, "%s of %" PRIu64 " bytes", entry_name, entry->size);
    if (!Mp4ShowsPicture(r, r->coded_width, r->coded_height, entry_name)) return false;
    int64_t composition_offset = 0;
    // What the stream is (its coding, colours and order) is judged before
    // the sample tables and before a cut in the media data: a movie of a
    // kind not read is not supported whether or not its samples lie whole
    // in the file. An "avc3" track that gives its parameter sets only in
    // its samples is judged once the first sample is found.
    r->colr = mp4_colour_box(r->file, entry);
    bool in_band = false;
    return ReadParameterSets(r, entry, &in_band) && (in_band || ReadSequence(r, entry, &composition_offset)) &&
           mp4_box_refuse_cut(r->cut) && ReadSampleSizes(r) && ReadInterval(r) && ReadSampleOffsets(r) &&
           (!in_band || (TakeInBandSets(r) && ReadSequence(r, entry, &composition_offset))) &&
           ReadDescriptions(r, entry) && ReadSyncSamples(r) && ReadEditStart(r, composition_offset);
}

// Frame k shows sample k after the edit's lead-in; where its decode starts
// is looked for when it is first read (Mp4FrameKey).
void PlanFrames(Mp4Reader* r) {
    for (uint32_t s = r->lead_in; s < r->sample_count; ++s)
        r->plan[s - r->lead_in] = {s, kMp4KeyUnknown, 1, 0, UINT32_MAX, nullptr, {0, 0}};
    r->planned = r->sample_count - r->lead_in;
    r->usable = r->planned;
}

// The count of frames a recovery point's SEI gives (the pictures are
// whole from that many frames on); 0 for an I picture without one, -1 for
// a sample that says neither.
int64_t RecoveryFrames(const Mp4Reader* r, uint32_t index) {
    const Mp4Sample& s = r->samples[index];
    uint8_t head[5];
    for (uint64_t at = 0; s.size - at >= 5;) {
        if (!Mp4ReadAt(r, s.offset + at, head, 5)) return -1;
        const uint64_t length = Mp4Be32(head);
        if (length == 0 || length > s.size - at - 4) return -1;
        const uint8_t type = head[4] & 0x1F;
        if (type == 6) {
            std::vector<uint8_t> sei(std::min<uint64_t>(length, kH264SyntaxBytes));
            if (!Mp4ReadAt(r, s.offset + at + 4, sei.data(), sei.size())) return -1;
            const int32_t frames = h264_recovery_frames(sei.data(), sei.size());
            if (frames >= 0) return frames;
        }
        if (type == 1 || type == 5) {
            uint8_t slice[16];
            const uint64_t n = std::min<uint64_t>(length, sizeof slice);
            return Mp4ReadAt(r, s.offset + at + 4, slice, n) && h264_slice_type(slice, n) == 2 ? 0 : -1;
        }
        at += 4 + length;
    }
    return -1;
}

// A track whose first sync sample is a recovery point, with no IDR
// picture before it (a movie cut within an intra refresh), opens there, as
// ffmpeg opens it: its decodes start there, concealing what the pictures
// before it held, and the frames before the picture the recovery point
// names whole keep their places and cannot be read.
void PlanOpening(Mp4Reader* r) {
    r->recovery_start = UINT32_MAX;
    uint32_t first = 0;
    while (first < r->sample_count && !r->samples[first].sync) ++first;
    if (first == r->sample_count) return;
    Mp4PeekEntry(r, first);
    if (r->samples[first].entry != kMp4EntryRecovery) return;
    const int64_t frames = RecoveryFrames(r, first);
    if (frames < 0) return;
    r->recovery_start = first;
    r->recovered = static_cast<uint32_t>(std::min<uint64_t>(first + static_cast<uint64_t>(frames), r->sample_count));
    for (uint32_t k = 0; k < r->planned && r->plan[k].sample < r->recovered; ++k) {
        Mp4PlanEntry& p = r->plan[k];
        p.usable = 0;
        p.why = &kMp4BeforeRecovery;
        p.seen[0] = first + 1;
        p.seen[1] = r->recovered + 1;
    }
}


// What a sample's NAL units tell without loading it whole: whether one is
// a slice of an IDR picture, and the type of its first slice (-1 for none
// read). False when its NAL lengths do not fit the sample.
bool PeekSample(const Mp4Reader* r, uint32_t index, bool* idr, int32_t* first_slice) {
    const Mp4Sample& s = r->samples[index];
    *idr = false;
    *first_slice = -1;
    uint8_t head[20];
    for (uint64_t at = 0; at < s.size;) {
        const uint64_t left = s.size - at;
        const uint64_t peek = left < sizeof head ? left : sizeof head;
        if (left < 4 || !Mp4ReadAt(r, s.offset + at, head, peek)) return false;
        const uint64_t length = Mp4Be32(head);
        if (length > left - 4) return false;
        if (length > 0) {
            const uint8_t type = head[4] & 0x1F;
            *idr = *idr || type == 5;
            if (*first_slice < 0 && (type == 1 || type == 5))
                *first_slice = h264_slice_type(head + 4, std::min<uint64_t>(length, peek - 4));
        }
        at += 4 + length;
    }
    return true;
}

std::atomic<uint64_t> g_PictureCacheBytes{kMp4PictureCacheBytes};

// A stream with B slices in its first samples and no composition offsets
// to put its pictures in order is refused at the open; the check after it
// looks at the rest.
bool FirstSlicesInOrder(const Mp4Reader* r) {
    if (r->has_offsets) return true;
    const uint32_t end = r->sample_count < kMp4OpenSliceLook ? r->sample_count : kMp4OpenSliceLook;
    for (uint32_t i = 0; i < end; ++i)
        if (Mp4SampleHasBSlice(r, i)) return codec_refusef(kMp4BFrames, "sample %" PRIu32, i + 1);
    return true;
}

}  // namespace

// Marks a sync sample as a place a decode can start at: holding an IDR
// picture, or else a recovery point; without a sync-sample table only I
// pictures are taken for recovery points (every P picture would otherwise
// be tried). Each sample is looked at once.
void Mp4PeekEntry(Mp4Reader* r, uint32_t index) {
    Mp4Sample& s = r->samples[index];
    if (!s.sync || s.peeked) return;
    s.peeked = 1;
    bool idr;
    int32_t slice;
    if (!PeekSample(r, index, &idr, &slice)) return;
    if (idr) {
        s.entry = kMp4EntryIdr;
    } else if (s.entry == kMp4EntryNone && (!r->all_sync || slice == 2)) {
        s.entry = kMp4EntryRecovery;
    }
}

// A frame on the way whose decode start is known already tells it for the
// frames after it up to the next IDR picture, so that the look back from
// each new frame stops there.
uint32_t Mp4IdrAtOrBefore(Mp4Reader* r, uint32_t sample) {
    for (uint32_t i = sample + 1; i-- > 0;) {
        Mp4PeekEntry(r, i);
        if (r->samples[i].entry == kMp4EntryIdr) return i;
        if (i >= r->lead_in && i < sample && r->plan) {
            const Mp4PlanEntry& known = r->plan[i - r->lead_in];
            if (known.key != kMp4KeyUnknown && !known.recovers && known.usable &&
                r->samples[known.key].entry == kMp4EntryIdr)
                return known.key;
            // A frame that decodes from the track's opening recovery point
            // has no IDR picture before it.
            if (known.key == r->recovery_start && known.recovers && known.key != kMp4KeyUnknown) return UINT32_MAX;
        }
    }
    return UINT32_MAX;
}

// Without an IDR picture before it, a frame of a track that opens at a
// recovery point decodes from there, concealing; any other from the start.
uint32_t Mp4FrameKey(Mp4Reader* r, uint32_t frame) {
    Mp4PlanEntry& p = r->plan[frame];
    if (p.key == kMp4KeyUnknown) {
        const uint32_t idr = Mp4IdrAtOrBefore(r, p.sample);
        const bool opening = idr == UINT32_MAX && r->recovery_start != UINT32_MAX && r->recovery_start <= p.sample;
        p.key = idr != UINT32_MAX ? idr : opening ? r->recovery_start : 0;
        if (opening) p.recovers = 1;
    }
    return p.key;
}

const Mp4Description* Mp4ShownDescription(const Mp4Reader* r, uint32_t sample) {
    const uint8_t d = r->samples[sample].description;
    if (d >= r->description_count || !r->descriptions) return nullptr;
    return r->descriptions[d].refused == kMp4DescriptionShown ? &r->descriptions[d] : nullptr;
}

bool Mp4SayDescription(const Mp4Reader* r, uint32_t sample) {
    if (Mp4ShownDescription(r, sample)) return false;
    codec_refusal_clear();
    const uint32_t n = sample + 1, number = r->samples[sample].description + 1u;
    if (r->samples[sample].description >= r->description_count || !r->descriptions) {
        codec_refusef(kMp4OtherEntry, "sample %" PRIu32 " of sample description %" PRIu32 ", of %" PRIu32 " in the table",
                      n, number, r->description_count);
        return true;
    }
    const Mp4Description& d = r->descriptions[number - 1];
    const Mp4Description& movie = r->descriptions[r->description];
    char type[5], movie_type[5];
    for (int i = 0; i < 4; ++i) {
        type[i] = EntryChar(d.type, i);
        movie_type[i] = EntryChar(movie.type, i);
    }
    type[4] = movie_type[4] = 0;
    switch (d.refused) {
    case kMp4DescriptionSize:
        codec_refusef(kMp4OtherEntry,
                      "sample %" PRIu32 " of sample description %" PRIu32 ": pictures of %" PRIu32 " x %" PRIu32
                      " in a movie of %" PRIu32 " x %" PRIu32,
                      n, number, d.width, d.height, movie.width, movie.height);
        break;
    case kMp4DescriptionDepth:
        codec_refusef(kMp4OtherEntry,
                      "sample %" PRIu32 " of sample description %" PRIu32 ": luma of %" PRIu32 " bits, chroma of %" PRIu32
                      " bits, chroma_format_idc %" PRIu32 ", %" PRIu32 " x %" PRIu32 " in a movie of %" PRIu32 " x %" PRIu32,
                      n, number, d.values[0], d.values[1], d.values[2], d.width, d.height, movie.width, movie.height);
        break;
    default:
        codec_refusef(kMp4OtherEntry,
                      "sample %" PRIu32 " of sample description %" PRIu32 ": %s in '%s', %" PRIu32 " x %" PRIu32
                      ", in a movie of '%s', %" PRIu32 " x %" PRIu32,
                      n, number, d.what ? d.what : "another coding", type, d.width, d.height, movie_type, movie.width,
                      movie.height);
        break;
    }
    return true;
}

bool Mp4SampleHasBSlice(const Mp4Reader* r, uint32_t index) {
    bool idr;
    int32_t slice;
    return PeekSample(r, index, &idr, &slice) && slice == 1;
}

// Frames are the decoded picture with its rows resampled to the
// output width and black rows past its height. An output size beyond
// kMp4MaxStretch times the picture's in either direction is no view of the
// picture but a header asking the caller for memory the stream cannot fill.
// `what` names where the picture's size comes from.
bool Mp4ShowsPicture(const Mp4Reader* r, uint64_t picture_width, uint64_t picture_height, const char* what) {
    if (r->width <= kMp4MaxStretch * picture_width && r->height <= kMp4MaxStretch * picture_height) return true;
    return codec_refusef(kMp4TrackSize, "tkhd %" PRIu32 " x %" PRIu32 ", %s %" PRIu64 " x %" PRIu64, r->width,
                         r->height, what, picture_width, picture_height);
}

void mp4_set_picture_cache_bytes_for_testing(uint64_t bytes) {
    g_PictureCacheBytes.store(bytes == UINT64_MAX ? kMp4PictureCacheBytes : bytes);
}

Mp4Reader* mp4_reader_parse(FILE* file) {
    if (!file || fseeko(file, 0, SEEK_END) != 0) return nullptr;
    const off_t size = ftello(file);
    if (size <= 0) {
        codec_refuse(kMp4NoMovie, "an empty file");
        return nullptr;
    }
    Mp4Reader* r = static_cast<Mp4Reader*>(calloc(1, sizeof(Mp4Reader)));
    if (!r) {
        codec_refuse(kCodecReasonNoMemory);
        return nullptr;
    }
    r->file = file;
    r->file_size = static_cast<uint64_t>(size);
    r->refused_sample = UINT32_MAX;
    r->picture_bound = g_PictureCacheBytes.load();
    r->boxes = mp4_box_parse(file, r->file_size, &r->cut);
    r->recovery_start = UINT32_MAX;
    const bool ok = r->boxes && ParseTables(r) && FirstSlicesInOrder(r);
    if (ok) {
        PlanFrames(r);
        PlanOpening(r);
    }
    r->file = nullptr;
    if (!ok) {
        Mp4FreeReader(r);
        return nullptr;
    }
    return r;
}
