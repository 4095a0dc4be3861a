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

// Per sample description (1-based; index 0 unused): whether its samples
// need other parameter sets than the first description's, whose sets the
// reader gives the decoder. A description of another coding, or whose
// configuration differs from the first's, does; a copy of the first does not.
std::vector<uint8_t> ForeignDescriptions(Mp4Reader* r) {
    std::vector<uint8_t> foreign(1, 0);
    Mp4Box* stsd = InTrack(r, "stsd");
    Mp4Box* first = stsd ? stsd->first_child : nullptr;
    BoxData first_config;
    if (first && first->first_child) first_config.Load(r->file, first->first_child);
    for (Mp4Box* e = first; e; e = e->next) {
        bool same = e == first;
        if (!same && e->type == first->type && e->first_child && e->first_child->type == Mp4Type("avcC")) {
            BoxData config;
            same = config.Load(r->file, e->first_child) && config.size == first_config.size &&
                   memcmp(config.bytes, first_config.bytes, config.size) == 0;
        }
        foreign.push_back(same ? 0 : 1);
    }
    return foreign;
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
    const std::vector<uint8_t> foreign = ForeignDescriptions(r);
    uint32_t sample = 0;
    for (uint32_t run = 0; run < runs && sample < r->sample_count; ++run) {
        const uint8_t* e = stsc.bytes + 8 + 12 * static_cast<uint64_t>(run);
        const uint64_t first = Mp4Be32(e), per_chunk = Mp4Be32(e + 4);
        // A description the table does not hold is none of the first's.
        const uint32_t description = Mp4Be32(e + 8);
        const uint8_t other = description < foreign.size() ? foreign[description] : 1;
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
                r->samples[sample].foreign = other;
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
// 4:2:0) are valid kinds the reader does not take. A set that cannot be
// parsed is left to the decoder.
bool DecoderTakesSequence(const uint8_t* sps, uint64_t size) {
    H264SequenceInfo info;
    if (!h264_parse_sps(sps, size, &info)) return true;
    if (info.luma_depth != 8 || info.chroma_depth != 8) {
        codec_refuse(kMp4HighDepth);
        return false;
    }
    if (info.chroma_format != 1) {
        codec_refuse(kMp4Chroma);
        return false;
    }
    if (!info.frames_only) {
        codec_refuse(kMp4Interlaced);
        return false;
    }
    if (const char* profile = h264_profile_not_decoded(info))
        return codec_refusef(kMp4Profile, "%s (profile_idc %u)", profile, info.profile);
    return true;
}

bool ReadParameterSets(Mp4Reader* r, Mp4Box* avc1) {
    Mp4Box* box = avc1->first_child;
    BoxData avcc;
    if (!box || box->type != Mp4Type("avcC")) return codec_refusef(kMp4ParameterSets, "no avcC");
    if (!avcc.Load(r->file, box) || avcc.size < 6)
        return codec_refusef(kMp4ParameterSets, "avcC of %" PRIu64 " bytes", box->size);
    // Samples carry 4-byte NAL lengths; 1 or 2 bytes are valid but not read.
    if ((avcc.bytes[4] & 3) != 3) {
        codec_refuse(kMp4NalLength);
        return false;
    }
    // Every sequence and picture parameter set goes to the decoder before
    // the first sample; each takes 2 more length bytes than in the box.
    const uint32_t sequences = avcc.bytes[5] & 0x1Fu;
    if (sequences == 0) return codec_refusef(kMp4ParameterSets, "no sequence parameter set");
    r->prefix = static_cast<uint8_t*>(malloc(avcc.size + 2 * (31 + 255) + 4));
    if (!r->prefix) {
        codec_refuse(kCodecReasonNoMemory);
        return false;
    }
    uint64_t at = 6;
    for (uint32_t i = 0; i < sequences; ++i) {
        const uint32_t start = r->prefix_size;
        if (!TakeParameterSet(avcc, at, &at, r->prefix, &r->prefix_size, "sequence parameter set", i + 1)) return false;
        if (!DecoderTakesSequence(r->prefix + start + 4, r->prefix_size - start - 4)) return false;
        if (i == 0)
            r->sequence_known = static_cast<uint8_t>(
                h264_parse_sps(r->prefix + start + 4, r->prefix_size - start - 4, &r->sequence) != 0);
    }
    if (!avcc.Holds(at, 1, 1) || avcc.bytes[at] == 0) return codec_refusef(kMp4ParameterSets, "no picture parameter set");
    const uint32_t pictures = avcc.bytes[at++];
    for (uint32_t i = 0; i < pictures; ++i)
        if (!TakeParameterSet(avcc, at, &at, r->prefix, &r->prefix_size, "picture parameter set", i + 1)) return false;
    return true;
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

// Valid files of kinds the reader does not take: fragmented movies (their
// samples lie in movie fragments), movies without a video track, and video
// of another coding than H.264 with its parameter sets in the sample entry.
// A file without a movie box, or whose only track headers are cut short,
// has no track to read either: it is damaged. `cut` is the size of the
// first track header too short to read (UINT64_MAX for none).
bool NoteKindNotRead(Mp4Reader* r, uint64_t cut) {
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
    Mp4Box* stsd = InTrack(r, "stsd");
    if (stsd && stsd->first_child && stsd->first_child->type != Mp4Type("avc1")) {
        codec_refuse(kMp4OtherCoding);
        return true;
    }
    return false;
}

bool ParseTables(Mp4Reader* r) {
    BoxData tkhd;
    uint64_t cut;
    r->track = FindVideoTrack(r, tkhd, &cut);
    if (NoteKindNotRead(r, cut)) return false;
    if (!mp4_box_find(r->boxes, Mp4Type("mdat"))) {
        codec_refuse(kMp4NoMediaData);
        return false;
    }
    const bool v1 = tkhd.bytes[0] != 0;
    r->width = Mp4Be16(tkhd.bytes + (v1 ? 88 : 76));
    r->height = Mp4Be16(tkhd.bytes + (v1 ? 92 : 80));
    if (r->width == 0 || r->height == 0)
        return codec_refusef(kMp4TrackSize, "tkhd %" PRIu32 " x %" PRIu32, r->width, r->height);
    Mp4Box* avc1 = InTrack(r, "avc1");
    uint8_t coded[4];
    if (!avc1) return codec_refusef(kMp4SampleEntry, InTrack(r, "stsd") ? "no sample entry" : "no stsd");
    if (!mp4_box_read(r->file, avc1, 24, coded, 4))
        return codec_refusef(kMp4SampleEntry, "avc1 of %" PRIu64 " bytes", avc1->size);
    r->coded_width = Mp4Be16(coded) ? Mp4Be16(coded) : r->width;
    r->coded_height = Mp4Be16(coded + 2) ? Mp4Be16(coded + 2) : r->height;
    if (!Mp4ShowsPicture(r, r->coded_width, r->coded_height, "avc1")) return false;
    int64_t composition_offset = 0;
    // What the stream is (its coding, colours and order) is judged before
    // the sample tables and before a cut in the media data: a movie of a
    // kind not read is not supported whether or not its samples lie whole
    // in the file.
    r->colr = mp4_colour_box(r->file, avc1);
    return ReadParameterSets(r, avc1) &&
           (r->colour = mp4_track_matrix(r->file, avc1, r->prefix + 4, Mp4Be32(r->prefix))) != nullptr &&
           DecodeOrderIsDisplayOrder(r, &composition_offset) && mp4_box_refuse_cut(r->cut) && ReadSampleSizes(r) &&
           ReadInterval(r) && ReadSampleOffsets(r) && ReadSyncSamples(r) && ReadEditStart(r, composition_offset);
}

// Frame k shows sample k after the edit's lead-in; where its decode starts
// is looked for when it is first read (Mp4FrameKey).
void PlanFrames(Mp4Reader* r) {
    for (uint32_t s = r->lead_in; s < r->sample_count; ++s)
        r->plan[s - r->lead_in] = {s, kMp4KeyUnknown, 1, 0, UINT32_MAX, nullptr, {0, 0}};
    r->planned = r->sample_count - r->lead_in;
    r->usable = r->planned;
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

void Mp4FindEntries(Mp4Reader* r) {
    for (uint32_t i = 0; i < r->sample_count; ++i) Mp4PeekEntry(r, i);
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
        }
    }
    return UINT32_MAX;
}

uint32_t Mp4FrameKey(Mp4Reader* r, uint32_t frame) {
    Mp4PlanEntry& p = r->plan[frame];
    if (p.key == kMp4KeyUnknown) {
        const uint32_t idr = Mp4IdrAtOrBefore(r, p.sample);
        p.key = idr == UINT32_MAX ? 0 : idr;
    }
    return p.key;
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
    const bool ok = r->boxes && ParseTables(r) && FirstSlicesInOrder(r);
    r->file = nullptr;
    if (!ok) {
        Mp4FreeReader(r);
        return nullptr;
    }
    PlanFrames(r);
    return r;
}
