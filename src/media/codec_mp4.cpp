// MP4 reading: the first video track's H.264 samples ("avc1" with "avcC")
// decoded from the right key frame and converted to RGB; and the facade's
// MP4 dispatchers for reading and writing.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "image/pool.h"
#include "media/codec_bytes.h"
#include "media/codec_formats.h"
#include "media/i420.h"
#include "media/mp4.h"
#include "media/mp4_colour.h"
#include "media/codec_reason.h"

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4); }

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

// The box's whole data on the heap (a box never passes the file, so its
// size is bounded by it); null, with the reason, when it cannot be read.
uint8_t* LoadBox(FILE* file, const Mp4Box* box) {
    uint8_t* data = static_cast<uint8_t*>(malloc(box->size ? box->size : 1));
    if (!data) codec_refuse(kCodecReasonNoMemory);
    if (data && !mp4_box_read(file, box, 0, data, box->size)) {
        // Inside the file, so an error of the disk or a file cut short
        // since it was measured.
        codec_refuse(kCodecReasonMissing, "a box of the file cannot be read");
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
        if (Be16(d.bytes + (v1 ? 48 : 36)) != 0) continue;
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
    const uint64_t timescale = Be32(mdhd.bytes + (v1 ? 20 : 12));
    if (timescale == 0) return codec_refusef(kMp4Timing, "timescale 0");
    unsigned __int128 duration = 0;
    uint64_t samples = 0;
    Mp4Box* stts_box = InTrack(r, "stts");
    if (stts_box) {
        BoxData stts;
        if (!stts.Load(r->file, stts_box) || !stts.Holds(4, 1, 4))
            return codec_refusef(kMp4Timing, "stts of %" PRIu64 " bytes", stts_box->size);
        const uint32_t entries = Be32(stts.bytes + 4);
        if (!stts.Holds(8, entries, 8))
            return codec_refusef(kMp4Timing, "stts of %" PRIu64 " bytes for %" PRIu32 " entries", stts.size, entries);
        for (uint32_t i = 0; i < entries && samples < 100; ++i) {
            const uint32_t count = Be32(stts.bytes + 8 + 8 * static_cast<uint64_t>(i));
            duration += static_cast<unsigned __int128>(count) * Be32(stts.bytes + 12 + 8 * static_cast<uint64_t>(i));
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
    const uint32_t count = Be32(d.bytes + 8);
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
        const uint32_t fixed = Be32(d.bytes + 4);
        if (fixed == 0 && !d.Holds(12, count, 4)) return cut();
        for (uint32_t i = 0; i < count; ++i)
            r->samples[i].size = fixed ? fixed : Be32(d.bytes + 12 + 4 * static_cast<uint64_t>(i));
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
                size = Be16(e + 2 * static_cast<uint64_t>(i));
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
// chunk), the last run going on until every sample has a place.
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
    const uint32_t runs = Be32(stsc.bytes + 4);
    const uint32_t chunk_count = Be32(chunks.bytes + 4);
    if (runs == 0) return codec_refusef(kMp4Chunks, "stsc without runs");
    if (!stsc.Holds(8, runs, 12))
        return codec_refusef(kMp4Chunks, "stsc of %" PRIu64 " bytes for %" PRIu32 " runs", stsc.size, runs);
    if (!chunks.Holds(8, chunk_count, wide ? 8 : 4))
        return codec_refusef(kMp4Chunks, "%s of %" PRIu64 " bytes for %" PRIu32 " chunks", wide ? "co64" : "stco",
                             chunks.size, chunk_count);
    uint32_t sample = 0;
    for (uint32_t run = 0; run < runs && sample < r->sample_count; ++run) {
        const uint8_t* e = stsc.bytes + 8 + 12 * static_cast<uint64_t>(run);
        const uint64_t first = Be32(e), per_chunk = Be32(e + 4);
        if (first == 0 || per_chunk == 0)
            return codec_refusef(kMp4Chunks, "stsc run %" PRIu32 ": first chunk %" PRIu64 ", %" PRIu64 " samples a chunk",
                                 run + 1, first, per_chunk);
        if (run > 0 && first <= Be32(e - 12))
            return codec_refusef(kMp4Chunks, "stsc run %" PRIu32 " starts at chunk %" PRIu64 ", not after %" PRIu32,
                                 run + 1, first, Be32(e - 12));
        const uint64_t end = run + 1 < runs ? Be32(e + 12) : UINT64_MAX;
        for (uint64_t chunk = first; chunk < end && sample < r->sample_count; ++chunk) {
            if (chunk > chunk_count)
                return codec_refusef(kMp4Chunks, "sample %" PRIu32 " in chunk %" PRIu64 " of %" PRIu32, sample + 1, chunk,
                                     chunk_count);
            const uint8_t* c = chunks.bytes + 8 + (chunk - 1) * (wide ? 8 : 4);
            uint64_t offset = wide ? Be64(c) : Be32(c);
            for (uint64_t k = 0; k < per_chunk && sample < r->sample_count; ++k, ++sample) {
                const uint64_t size = r->samples[sample].size;
                if (offset > r->file_size || size > r->file_size - offset)
                    return codec_refusef(kMp4SamplesPastEnd,
                                         "sample %" PRIu32 ": %" PRIu64 " bytes at %" PRIu64 ", the file %" PRIu64 " bytes",
                                         sample + 1, size, offset, r->file_size);
                r->samples[sample].offset = offset;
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
    const uint32_t length = Be16(avcc.bytes + at);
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
KV_CODEC_REASON(kMp4NoFrame, kCodecOpenDamaged, "mp4.no_frame",
                L"動画のどのフレームもデコードできません",
                L"No frame of the movie can be decoded");
KV_CODEC_REASON(kMp4Profile, kCodecOpenUnsupported, "mp4.profile",
                L"このプロファイルのH.264には対応していません（読めるのはBaseline、Main、Highです）",
                L"H.264 of this profile is not supported (Baseline, Main and High are read)");
KV_CODEC_REASON(kMp4OtherCoding, kCodecOpenUnsupported, "mp4.coding",
                L"H.264以外の符号化（HEVC、MPEG-4 Part 2など）には対応していません",
                L"Codings other than H.264 (HEVC, MPEG-4 Part 2 and others) are not supported");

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
    const uint32_t count = Be32(stss.bytes + 4);
    if (count == 0 || count > r->sample_count)
        return codec_refusef(kMp4SyncSamples, "%" PRIu32 " key frames of %" PRIu32 " samples", count, r->sample_count);
    if (!stss.Holds(8, count, 4))
        return codec_refusef(kMp4SyncSamples, "stss of %" PRIu64 " bytes for %" PRIu32 " entries", stss.size, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = Be32(stss.bytes + 8 + 4 * static_cast<uint64_t>(i));
        if (number >= 1 && number <= r->sample_count) r->samples[number - 1].sync = 1;
    }
    return true;
}

// Frames are shown in decode order, so a track whose composition offsets
// differ (B-frames, shown in another order) cannot be read. A track without
// offsets whose stream says it reorders pictures holds B-frames all the
// same (the scan also looks for B slices). The common composition offset
// goes to `offset`.
bool DecodeOrderIsDisplayOrder(Mp4Reader* r, int64_t* composition_offset) {
    *composition_offset = 0;
    Mp4Box* box = InTrack(r, "ctts");
    if (!box) {
        H264SequenceInfo info;
        if (h264_parse_sps(r->prefix + 4, Be32(r->prefix), &info) && info.reorder_known &&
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
    const uint32_t entries = Be32(ctts.bytes + 4);
    if (!ctts.Holds(8, entries, 8))
        return codec_refusef(kMp4Composition, "ctts of %" PRIu64 " bytes for %" PRIu32 " entries", ctts.size, entries);
    bool seen = false;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = ctts.bytes + 8 + 8 * static_cast<uint64_t>(i);
        if (Be32(e) == 0) continue;
        if (seen && Be32(e + 4) != offset) {
            codec_refuse(kMp4BFrames);
            return false;
        }
        seen = true;
        offset = Be32(e + 4);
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
    if (Be32(elst.bytes + 4) != 1 || !elst.Holds(8, 1, v1 ? 20 : 12)) return true;
    const uint8_t* e = elst.bytes + 8;
    const int64_t start = v1 ? static_cast<int64_t>(Be64(e + 8)) : static_cast<int32_t>(Be32(e + 4));
    if (Be32(e + (v1 ? 16 : 8)) != 0x00010000 || start <= composition_offset) return true;
    BoxData stts;
    if (!stts.Load(r->file, InTrack(r, "stts")) || !stts.Holds(4, 1, 4)) return true;
    const uint32_t entries = Be32(stts.bytes + 4);
    if (!stts.Holds(8, entries, 8)) return true;
    // Samples whose composition time lies before the start.
    int64_t time = composition_offset;
    uint32_t hidden = 0;
    for (uint32_t i = 0; i < entries && time < start && hidden < r->sample_count; ++i) {
        const uint32_t count = Be32(stts.bytes + 8 + 8 * static_cast<uint64_t>(i));
        const uint32_t delta = Be32(stts.bytes + 12 + 8 * static_cast<uint64_t>(i));
        for (uint32_t k = 0; k < count && time < start && hidden < r->sample_count; ++k, ++hidden) time += delta;
    }
    if (hidden < r->sample_count) r->lead_in = hidden;
    return true;
}

void FreeDecoding(Mp4Decoding* d) {
    h264_decoder_destroy(&d->decoder);
    free(d->feed);
    d->feed = nullptr;
    d->feed_capacity = 0;
}

void FreeReader(Mp4Reader* r) {
    if (!r) return;
    FreeDecoding(r);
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

// Frames are the decoded picture with its rows resampled to the
// output width and black rows past its height. An output size beyond
// kMp4MaxStretch times the picture's in either direction is no view of the
// picture but a header asking the caller for memory the stream cannot fill.
// `what` names where the picture's size comes from.
bool ShowsPicture(const Mp4Reader* r, uint64_t picture_width, uint64_t picture_height, const char* what) {
    if (r->width <= kMp4MaxStretch * picture_width && r->height <= kMp4MaxStretch * picture_height) return true;
    return codec_refusef(kMp4TrackSize, "tkhd %" PRIu32 " x %" PRIu32 ", %s %" PRIu64 " x %" PRIu64, r->width,
                         r->height, what, picture_width, picture_height);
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
            // A movie box after media data cut short went with the cut.
            if (mp4_box_refuse_cut(r->cut)) codec_refuse(kMp4NoMovie);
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
    r->width = Be16(tkhd.bytes + (v1 ? 88 : 76));
    r->height = Be16(tkhd.bytes + (v1 ? 92 : 80));
    if (r->width == 0 || r->height == 0)
        return codec_refusef(kMp4TrackSize, "tkhd %" PRIu32 " x %" PRIu32, r->width, r->height);
    Mp4Box* avc1 = InTrack(r, "avc1");
    uint8_t coded[4];
    if (!avc1) return codec_refusef(kMp4SampleEntry, InTrack(r, "stsd") ? "no sample entry" : "no stsd");
    if (!mp4_box_read(r->file, avc1, 24, coded, 4))
        return codec_refusef(kMp4SampleEntry, "avc1 of %" PRIu64 " bytes", avc1->size);
    r->coded_width = Be16(coded) ? Be16(coded) : r->width;
    r->coded_height = Be16(coded + 2) ? Be16(coded + 2) : r->height;
    if (!ShowsPicture(r, r->coded_width, r->coded_height, "avc1")) return false;
    int64_t composition_offset = 0;
    // What the stream is (its coding, colours and order) is judged before
    // the sample tables and before a cut in the media data: a movie of a
    // kind not read is not supported whether or not its samples lie whole
    // in the file.
    return ReadParameterSets(r, avc1) &&
           (r->colour = mp4_track_matrix(r->file, avc1, r->prefix + 4, Be32(r->prefix))) != nullptr &&
           DecodeOrderIsDisplayOrder(r, &composition_offset) && mp4_box_refuse_cut(r->cut) && ReadSampleSizes(r) &&
           ReadInterval(r) && ReadSampleOffsets(r) && ReadSyncSamples(r) && ReadEditStart(r, composition_offset);
}

// Frame k shows sample k after the edit's lead-in, decoded from the latest
// IDR picture at or before it (sample 0 when there is none).
void PlanFrames(Mp4Reader* r) {
    uint32_t key = 0;
    for (uint32_t s = 0; s < r->sample_count; ++s) {
        if (r->samples[s].entry == kMp4EntryIdr) key = s;
        if (s >= r->lead_in) r->plan[s - r->lead_in] = {s, key, 1, 0, UINT32_MAX};
    }
    r->planned = r->sample_count - r->lead_in;
    r->usable = r->planned;
}

// The latest sample before `sample` known to hold an IDR picture, or
// UINT32_MAX.
uint32_t IdrBefore(const Mp4Reader* r, uint32_t sample) {
    for (uint32_t i = sample; i-- > 0;)
        if (r->samples[i].entry == kMp4EntryIdr) return i;
    return UINT32_MAX;
}

void ForgetPicture(Mp4Decoding* d) {
    d->decoder.last_sample = 0;
    d->decoder.y = d->decoder.u = d->decoder.v = nullptr;
}

bool ReserveFeed(Mp4Decoding* d, uint64_t size) {
    if (size <= d->feed_capacity) return true;
    uint8_t* grown = static_cast<uint8_t*>(realloc(d->feed, size));
    if (!grown) return false;
    d->feed = grown;
    d->feed_capacity = size;
    return true;
}

// Reads without moving the file's position, so that the threads of the
// open scan share the file.
bool ReadAt(const Mp4Reader* r, uint64_t offset, uint8_t* out, uint64_t size) {
    const int fd = fileno(r->file);
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

// One sample (after the parameter sets when `first`) in start-code form.
// A sample found to hold an IDR picture is one a decode can start at.
bool LoadAccessUnit(Mp4Reader* r, Mp4Decoding* d, uint32_t index, bool first, uint64_t* size) {
    const Mp4Sample& s = r->samples[index];
    const uint64_t prefix = first ? r->prefix_size : 0;
    const uint64_t total = prefix + s.size;
    if (total > INT32_MAX || !ReserveFeed(d, total)) return false;
    memcpy(d->feed, r->prefix, prefix);
    if (!ReadAt(r, s.offset, d->feed + prefix, s.size)) return false;
    bool idr = false;
    for (uint64_t at = 0; at < total;) {
        if (total - at < 4) return false;
        const uint64_t length = Be32(d->feed + at);
        if (length > total - at - 4) return false;
        d->feed[at] = d->feed[at + 1] = d->feed[at + 2] = 0;
        d->feed[at + 3] = 1;
        if (length > 0) {
            const uint8_t* nal = d->feed + at + 4;
            idr = idr || (nal[0] & 0x1F) == 5;
            if (h264_slice_type(nal, length) == 1) d->saw_b_slice = 1;
        }
        at += 4 + length;
    }
    if (idr) r->samples[index].entry = kMp4EntryIdr;
    *size = total;
    return true;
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
        if (left < 4 || !ReadAt(r, s.offset + at, head, peek)) return false;
        const uint64_t length = Be32(head);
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

// Marks the sync samples a decode can start at: those holding an IDR
// picture, and as recovery points the others; without a sync-sample table
// only I pictures are taken for recovery points (every P picture would
// otherwise be tried).
void FindEntries(Mp4Reader* r) {
    for (uint32_t i = 0; i < r->sample_count; ++i) {
        Mp4Sample& s = r->samples[i];
        bool idr;
        int32_t slice;
        if (!s.sync || !PeekSample(r, i, &idr, &slice)) continue;
        if (idr) {
            s.entry = kMp4EntryIdr;
        } else if (!r->all_sync || slice == 2) {
            s.entry = kMp4EntryRecovery;
        }
    }
}

uint64_t PictureBytes(uint64_t width, uint64_t height) {
    return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
}

// The samples whose pictures a run that ends at `target` keeps: from `from`
// (never before the run's first sample) to the target; for a run from a
// recovery point (`recovery` is its sample; UINT32_MAX for a run from an
// IDR picture) only those of frames proven from it.
struct Mp4Keep {
    uint32_t from, target;
    uint32_t recovery;
};

// The last pictures of a run from `first` to `target` that the slots hold
// (before any is kept, as many as the sample entry's size allows), never
// those of the edit's lead-in, which are no frames.
Mp4Keep KeepWindow(const Mp4Reader* r, uint32_t first, uint32_t target, uint32_t recovery) {
    uint64_t slots = r->picture_slots;
    if (!r->picture_of) slots = r->picture_bound / PictureBytes(r->coded_width, r->coded_height);
    if (first < r->lead_in) first = r->lead_in;
    if (first > target) return {target + 1, target, recovery};
    const uint64_t run = static_cast<uint64_t>(target) - first + 1;
    return {static_cast<uint32_t>(static_cast<uint64_t>(target) + 1 - (slots < run ? slots : run)), target, recovery};
}

// A stream whose pictures grow past the slots: the slots are laid out
// again for the larger size (fewer of them), dropping the pictures they
// held. False when none is left.
bool LayOutAgain(Mp4Reader* r, uint64_t bytes) {
    for (uint32_t i = 0; i < r->picture_kept; ++i) r->picture_of[r->pictures[i].sample] = 0;
    r->picture_kept = 0;
    r->picture_bytes = 0;
    const uint64_t slots = r->picture_bound / bytes;
    if (slots < r->picture_slots) r->picture_slots = static_cast<uint32_t>(slots);
    if (r->picture_slots && mp4_picture_store_lay(&r->picture_store, bytes, r->picture_slots)) return true;
    r->picture_slots = 0;
    return false;
}

// The first pictures of a run that goes on forward from the frame in hand
// (as many as the slots hold): a read cancelled or redirected on its way
// leaves them where the next step forward finds them.
Mp4Keep LeadWindow(const Mp4Reader* r, uint32_t first, uint32_t target, uint32_t recovery) {
    uint64_t slots = r->picture_slots;
    if (!r->picture_of) slots = r->picture_bound / PictureBytes(r->coded_width, r->coded_height);
    if (first < r->lead_in) first = r->lead_in;
    if (first > target || slots == 0) return {target + 1, target, recovery};
    const uint64_t run = static_cast<uint64_t>(target) - first + 1;
    return {first, static_cast<uint32_t>(first + (slots < run ? slots : run) - 1), recovery};
}

// A slot for the picture of `sample`: an unused one while the bound allows,
// else the one whose picture lies farthest from the target, when that is
// farther than this one. Null when the picture is not worth a slot. Slots
// are reused, never freed, so the store's memory is touched once.
Mp4Picture* PictureSlot(Mp4Reader* r, uint32_t target, uint32_t sample, uint64_t bytes) {
    auto distance = [target](uint32_t s) { return s > target ? s - target : target - s; };
    if (!r->picture_slots || (bytes > r->picture_store.stride && !LayOutAgain(r, bytes))) return nullptr;
    const uint64_t stride = r->picture_store.stride;
    if (r->picture_kept < r->picture_slots && r->picture_bytes + stride <= r->picture_bound) {
        Mp4Picture* p = &r->pictures[r->picture_kept];
        p->bytes = mp4_picture_store_slot(&r->picture_store, r->picture_kept);
        p->capacity = stride;
        r->picture_bytes += stride;
        ++r->picture_kept;
        return p;
    }
    Mp4Picture* far = nullptr;
    for (uint32_t i = 0; i < r->picture_kept; ++i)
        if (!far || distance(r->pictures[i].sample) > distance(far->sample)) far = &r->pictures[i];
    if (!far || distance(far->sample) <= distance(sample)) return nullptr;
    r->picture_of[far->sample] = 0;
    return far;
}

// Copies a picture the decoder gave, when its sample lies in the window and
// is not kept yet. Slots are made with the first picture: as many as the
// bound holds of its size, and no more than there are samples.
void KeepPicture(Mp4Reader* r, const Mp4Keep& keep, uint8_t* const planes[3], const SBufferInfo& info) {
    if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return;
    const unsigned long long sample = info.uiOutYuvTimeStamp;
    if (sample < keep.from || sample > keep.target) return;
    if (keep.recovery != UINT32_MAX) {
        const Mp4PlanEntry& frame = r->plan[sample - r->lead_in];
        if (!frame.usable || !frame.recovers || frame.key != keep.recovery) return;
    }
    const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    if (b.iWidth <= 0 || b.iHeight <= 0 || b.iStride[0] < b.iWidth || b.iStride[1] < (b.iWidth + 1) / 2) return;
    const uint64_t w = static_cast<uint64_t>(b.iWidth), h = static_cast<uint64_t>(b.iHeight);
    const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2, bytes = PictureBytes(w, h);
    if (!r->picture_of) {
        const uint64_t slots = r->picture_bound / bytes;
        r->picture_of = static_cast<uint32_t*>(calloc(r->sample_count, sizeof(uint32_t)));
        r->picture_slots = static_cast<uint32_t>(slots < r->sample_count ? slots : r->sample_count);
        r->pictures = static_cast<Mp4Picture*>(calloc(r->picture_slots ? r->picture_slots : 1, sizeof(Mp4Picture)));
        if (!r->picture_of || !r->pictures ||
            (r->picture_slots && !mp4_picture_store_lay(&r->picture_store, bytes, r->picture_slots))) {
            free(r->picture_of);
            free(r->pictures);
            r->picture_of = nullptr;
            r->pictures = nullptr;
            r->picture_slots = 0;
            r->picture_bound = 0;
            return;
        }
    }
    if (r->picture_of[sample]) return;
    Mp4Picture* p = PictureSlot(r, keep.target, static_cast<uint32_t>(sample), bytes);
    if (!p) return;
    uint8_t* out = p->bytes;
    for (uint64_t row = 0; row < h; ++row, out += w) memcpy(out, planes[0] + row * b.iStride[0], w);
    for (int plane = 1; plane <= 2; ++plane)
        for (uint64_t row = 0; row < ch; ++row, out += cw) memcpy(out, planes[plane] + row * b.iStride[1], cw);
    p->sample = static_cast<uint32_t>(sample);
    p->width = static_cast<uint32_t>(w);
    p->height = static_cast<uint32_t>(h);
    r->picture_of[sample] = static_cast<uint32_t>(p - r->pictures) + 1;
}

// Pictures the decoder may hold back before it gives the one wanted: no
// more than its picture buffer holds.
constexpr int kMaxHeldPictures = 17;

// What a concealing decoder reports of the stream's faults, which it made
// up for; anything else (no memory, a bad call) fails its decode too.
constexpr int kConcealedStates = dsFramePending | dsRefLost | dsBitstreamError | dsDepLayerLost | dsNoParamSets |
                                 dsDataErrorConcealed;

bool Decoded(const H264Decoder& h, int state) {
    return state == 0 || (h.conceals && (state & ~kConcealedStates) == 0);
}

// What a frame read tells of its decode: each attempt announces the
// pictures it will decode (phase 1), each decoded picture is reported
// (phase 0), and a zero answer of the callback cancels the read.
struct ReadProgress {
    codec_progress_fn fn = nullptr;
    void* context = nullptr;
    uint64_t done = 0, total = 0;
    bool cancelled = false;
    void Announce(uint64_t pictures) {
        done = 0;
        total = pictures;
        if (fn) fn(0, total, 1, context);
    }
    bool Decoded() {
        ++done;
        if (fn && !fn(done, total, 0, context)) cancelled = true;
        return !cancelled;
    }
};

// Announces an attempt's pictures when a read reports its progress.
void Announce(ReadProgress* progress, uint64_t pictures) {
    if (progress) progress->Announce(pictures);
}

// Decodes samples first .. last with the current decoder and holds the
// picture of the last one. Each sample goes in stamped with its index, so
// the picture that comes out is known: above the Baseline profile the
// decoder keeps pictures back to put them in display order (even in a
// stream without B-frames), and a picture given after a sample may be an
// earlier sample's. Pictures held back are flushed out until the last
// sample's own comes. With `keep`, the pictures of its window are copied
// as they come.
bool Feed(Mp4Reader* r, Mp4Decoding* d, uint32_t first, uint32_t last, const Mp4Keep* keep,
          ReadProgress* progress = nullptr) {
    ISVCDecoder* decoder = d->decoder.decoder;
    if (!decoder) return false;
    ForgetPicture(d);
    SBufferInfo info;
    uint8_t* planes[3];
    d->refused_sample = UINT32_MAX;
    for (uint32_t i = first; i <= last; ++i) {
        uint64_t size;
        memset(&info, 0, sizeof info);
        info.uiInBsTimeStamp = i;
        planes[0] = planes[1] = planes[2] = nullptr;
        d->refused_sample = i;
        if (!LoadAccessUnit(r, d, i, i == first, &size)) return false;
        ++d->fed_samples;
        if (!Decoded(d->decoder, decoder->DecodeFrameNoDelay(d->feed, static_cast<int>(size), planes, &info)))
            return false;
        d->refused_sample = UINT32_MAX;
        if (keep) KeepPicture(r, *keep, planes, info);
        if (progress && !progress->Decoded()) {
            // Cancelled: the decoder has taken sample i and goes on from
            // there (it holds no picture to show).
            d->decoder.last_sample = static_cast<uint64_t>(i) + 1;
            return false;
        }
    }
    for (int flushes = 0; info.iBufferStatus != 1 || info.uiOutYuvTimeStamp != last; ++flushes) {
        if (flushes == kMaxHeldPictures) return false;
        memset(&info, 0, sizeof info);
        planes[0] = planes[1] = planes[2] = nullptr;
        if (!Decoded(d->decoder, decoder->FlushFrame(planes, &info)) || info.iBufferStatus != 1) return false;
        if (keep) KeepPicture(r, *keep, planes, info);
    }
    const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    if (!planes[0] || !planes[1] || !planes[2] || b.iWidth <= 0 || b.iHeight <= 0 || b.iStride[0] <= 0 ||
        b.iStride[1] <= 0)
        return false;
    H264Decoder& h = d->decoder;
    h.y = planes[0];
    h.u = planes[1];
    h.v = planes[2];
    h.y_stride = static_cast<uint32_t>(b.iStride[0]);
    h.uv_stride = static_cast<uint32_t>(b.iStride[1]);
    h.width = static_cast<uint32_t>(b.iWidth);
    h.height = static_cast<uint32_t>(b.iHeight);
    h.last_sample = static_cast<uint64_t>(last) + 1;
    return true;
}

// Feeds samples first .. last one at a time to a decoder started at a
// recovery point, exactly as the open scan's trial of that point fed them
// (its pictures are shown only where they were found equal to the
// sequential decode's, so a read must make them the same way): a sample
// whose picture does not come is passed over. True when the last one's
// picture came.
bool Recover(Mp4Reader* r, Mp4Decoding* d, uint32_t first, uint32_t last, const Mp4Keep* keep,
             ReadProgress* progress) {
    bool shown = false;
    for (uint32_t i = first; i <= last; ++i) {
        shown = Feed(r, d, i, i, keep, progress);
        if (progress && progress->cancelled) return false;
    }
    return shown;
}

// How a frame is brought into the decoder.
struct DecodeHow {
    bool keep = false;       // keep the pictures on the way (reading backward)
    bool fall_back = false;  // when the start fails, start once more at the IDR picture before it
    bool lead = false;       // keep the first pictures of a run that goes on forward
    ReadProgress* progress = nullptr;
};

// Starts the decoder again at `key` (concealing at a recovery point) and
// decodes up to `target`.
bool Restart(Mp4Reader* r, Mp4Decoding* d, uint32_t key, uint32_t target, bool recovers, const DecodeHow& how) {
    Announce(how.progress, static_cast<uint64_t>(target) - key + 1);
    if (!h264_decoder_reset(&d->decoder, recovers)) return false;
    d->run_key = key;
    const Mp4Keep window = KeepWindow(r, key, target, recovers ? key : UINT32_MAX);
    const Mp4Keep* keep = how.keep ? &window : nullptr;
    return recovers ? Recover(r, d, key, target, keep, how.progress) : Feed(r, d, key, target, keep, how.progress);
}

bool Cancelled(const DecodeHow& how) { return how.progress && how.progress->cancelled; }

// Brings the planned frame's picture into the decoder. A decoder started at
// an IDR picture gives the sequential decode's pictures, so it goes on from
// its last sample when that feeds no more samples than starting again; one
// started at a recovery point goes on only to frames proven from that
// point. With `keep`, a run that starts again keeps the last pictures on
// its way (reading backward: the next steps back find their pictures
// there).
bool DecodeFrame(Mp4Reader* r, Mp4Decoding* d, uint32_t frame, const DecodeHow& how) {
    Mp4PlanEntry& plan = r->plan[frame];
    const uint32_t t = plan.sample, s = plan.key;
    if (t >= r->sample_count || s > t) return false;
    H264Decoder& h = d->decoder;
    if (h.decoder && h.y && h.last_sample == static_cast<uint64_t>(t) + 1) {
        Announce(how.progress, 0);
        return true;
    }
    if (h.decoder && h.last_sample >= 1 && h.last_sample - 1 < t) {
        const uint32_t l = static_cast<uint32_t>(h.last_sample - 1);
        const bool goes_on = h.conceals ? plan.recovers && d->run_key == s : s <= static_cast<uint64_t>(l) + 1;
        if (goes_on) {
            Announce(how.progress, t - l);
            // A step of one sample keeps nothing: playing copies no pictures.
            const Mp4Keep window = LeadWindow(r, l + 1, t, h.conceals ? s : UINT32_MAX);
            const Mp4Keep* keep = how.lead && t - l > 1 ? &window : nullptr;
            if (h.conceals ? Recover(r, d, l + 1, t, keep, how.progress) : Feed(r, d, l + 1, t, keep, how.progress))
                return true;
            if (Cancelled(how)) return false;
        }
    }
    if (Restart(r, d, s, t, plan.recovers, how)) return true;
    if (Cancelled(how) || !how.fall_back) return false;
    // The picture started at may itself be damaged.
    const uint32_t earlier = IdrBefore(r, s);
    if (earlier == UINT32_MAX) return false;
    plan.key = earlier;
    plan.recovers = 0;
    return Restart(r, d, earlier, t, false, how);
}

// What the scan decides once every frame was tried (or it was cancelled):
// a first picture that the output size does not show refuses the file
// (the sample description misstated its size); so does a stream with B
// slices but no composition offsets, and one of which no frame decodes.
// Each frame starts at the latest IDR picture known at or before it, or at
// a later recovery point proven for it. Frames that failed keep their place.
bool FinishScan(Mp4Reader* r, bool refused) {
    if (refused) return false;
    // B slices without composition offsets are shown out of order.
    if (r->saw_b_slice && !r->has_offsets) {
        codec_refuse(kMp4BFrames);
        return false;
    }
    bool any = false;
    uint32_t idr = 0;
    for (uint32_t s = 0, k = 0; s < r->sample_count; ++s) {
        if (r->samples[s].entry == kMp4EntryIdr) idr = s;
        if (s < r->lead_in) continue;
        Mp4PlanEntry& p = r->plan[k++];
        p.recovers = p.proven != UINT32_MAX && p.proven > idr;
        p.key = p.recovers ? p.proven : idr;
        any = any || p.usable;
    }
    ForgetPicture(r);
    if (!any) codec_refuse(kMp4NoFrame);
    return any;
}

// Trials of the recovery points a scan meets. At each one a concealing
// decoder starts and is fed along with the scan's own; where its picture
// equals the scan's, the frame is proven to read from that point. A trial
// ends when a later one is proven, when its pictures part from the scan's
// after they met, at an IDR picture (a start there needs no trial) and
// where the scan fails (there is nothing to compare). At most two run at
// once (each a decoder's memory, on every thread of the scan): one that met
// the scan and the newest, which takes the place of an older one that has
// not met it yet.
constexpr uint32_t kMaxTrials = 2;

struct Trial {
    Mp4Decoding d{};
    uint32_t start = 0;
    bool met = false;
};

struct Trials {
    Trial live[kMaxTrials];
    uint32_t count = 0;
    ~Trials() { End(count); }
    // Ends the first n trials (the oldest).
    void End(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) FreeDecoding(&live[i].d);
        for (uint32_t i = n; i < count; ++i) live[i - n] = live[i];
        for (uint32_t i = count - n; i < count; ++i) live[i] = Trial{};
        count -= n;
    }
    void EndOne(uint32_t i) {
        Trial gone = live[i];
        for (uint32_t j = i + 1; j < count; ++j) live[j - 1] = live[j];
        live[--count] = Trial{};
        FreeDecoding(&gone.d);
    }
};

bool SamePicture(const H264Decoder& a, const H264Decoder& b) {
    if (!a.y || !b.y || a.width != b.width || a.height != b.height) return false;
    for (uint32_t row = 0; row < a.height; ++row)
        if (memcmp(a.y + static_cast<uint64_t>(row) * a.y_stride, b.y + static_cast<uint64_t>(row) * b.y_stride, a.width))
            return false;
    const uint32_t cw = (a.width + 1) / 2;
    for (uint32_t row = 0; row < (a.height + 1) / 2; ++row) {
        const uint64_t at = static_cast<uint64_t>(row) * a.uv_stride, bt = static_cast<uint64_t>(row) * b.uv_stride;
        if (memcmp(a.u + at, b.u + bt, cw) || memcmp(a.v + at, b.v + bt, cw)) return false;
    }
    return true;
}

// The trials' step at frame k, after the scan's decoder decoded it (its
// picture in `scan`) or failed.
void RunTrials(Mp4Reader* r, Trials* trials, uint32_t k, bool decoded, const H264Decoder& scan) {
    Mp4PlanEntry& frame = r->plan[k];
    const uint8_t entry = r->samples[frame.sample].entry;
    if (!decoded || entry == kMp4EntryIdr) {
        trials->End(trials->count);
        return;
    }
    if (entry == kMp4EntryRecovery) {
        if (trials->count == kMaxTrials) {
            // The oldest that has not met the scan goes, else the oldest.
            uint32_t gone = 0;
            while (gone < trials->count && trials->live[gone].met) ++gone;
            trials->EndOne(gone < trials->count ? gone : 0);
        }
        Trial& t = trials->live[trials->count];
        t.start = frame.sample;
        if (h264_decoder_reset(&t.d.decoder, true)) {
            t.d.run_key = t.start;
            ++trials->count;
        } else {
            FreeDecoding(&t.d);
        }
    }
    for (uint32_t i = 0; i < trials->count;) {
        Trial& t = trials->live[i];
        const bool shown = Feed(r, &t.d, frame.sample, frame.sample, nullptr);
        if (shown && SamePicture(t.d.decoder, scan)) {
            t.met = true;
            frame.proven = t.start;
            // Every earlier trial is behind this one now.
            trials->End(i);
            i = 1;
        } else if (t.met) {
            trials->EndOne(i);
        } else {
            ++i;
        }
    }
}

// Decides frame k of a scan on decoder d and runs the trials; returns the
// last frame decided. A frame whose own sample cannot be decoded decides
// every later frame up to the next IDR picture known (before `end`): the
// sequential decode fails through them alike.
uint32_t ScanFrame(Mp4Reader* r, Mp4Decoding* d, Trials* trials, uint32_t k, uint32_t end) {
    uint32_t last = k;
    d->refused_sample = UINT32_MAX;
    const bool decoded = DecodeFrame(r, d, k, DecodeHow{});
    RunTrials(r, trials, k, decoded, d->decoder);
    if (!decoded) {
        r->plan[k].usable = 0;
        ForgetPicture(d);
        if (d->refused_sample == r->plan[k].sample)
            while (last + 1 < end && r->samples[r->plan[last + 1].sample].entry != kMp4EntryIdr)
                r->plan[++last].usable = 0;
    }
    return last;
}

// The scan in frame order with the reader's decoder: every planned frame
// decoded once; a zero result of the callback stops the scan with the rest
// kept as planned.
bool ScanInOrder(Mp4Reader* r, codec_progress_fn progress, void* context) {
    const uint32_t total = r->planned;
    r->scan_threads = 1;
    Trials trials;
    bool sized = false, refused = false, cancelled = false;
    for (uint32_t k = 0; k < total && !cancelled && !refused; ++k) {
        const uint32_t last = ScanFrame(r, r, &trials, k, total);
        if (!sized && r->plan[k].usable) {
            // The sample description may misstate the picture's size; the
            // first picture decoded tells it.
            sized = true;
            refused = !ShowsPicture(r, r->decoder.width, r->decoder.height, "pictures");
        }
        for (; k < last && !cancelled; ++k)
            if (progress && !progress(static_cast<uint64_t>(k) + 1, total, 0, context)) cancelled = true;
        if (progress && !cancelled && !progress(static_cast<uint64_t>(k) + 1, total, 0, context)) cancelled = true;
    }
    if (progress) progress(total, total, 2, context);
    return FinishScan(r, refused);
}

// The open scan on the worker pool. An IDR picture leaves nothing of what
// the decoder did before it, so a group of pictures from a sync sample that
// holds one decodes alike on any decoder: the groups go to the pool's
// threads, longest first, each thread with one decoder for the groups it
// takes. Every frame is decided as the scan in order decides it. The
// caller's thread meanwhile reports progress, one frame after another, and
// takes the callback's cancel.
struct FirstPicture {
    uint32_t frame = UINT32_MAX;  // the group's first frame decoded
    uint32_t width = 0, height = 0;
};

struct GroupScan {
    Mp4Reader* r = nullptr;
    std::vector<uint32_t> starts;     // first frame of each group, then the frame count
    std::vector<uint32_t> order;      // the groups, longest first
    std::vector<FirstPicture> first;  // per group
    std::atomic<uint32_t> next{0};    // position in `order` of the next group to take
    std::atomic<uint32_t> stop{0};    // set by a cancel
    std::mutex lock;                  // guards what follows
    std::condition_variable changed;
    uint64_t settled = 0;  // frames decided
    bool finished = false;
    uint64_t fed = 0;   // samples the threads fed
    uint8_t saw_b = 0;  // a B slice the threads loaded
};

// Frame 0 and the frames whose sample is a sync sample holding an IDR
// picture start the groups.
void FindGroups(Mp4Reader* r, std::vector<uint32_t>* starts) {
    starts->push_back(0);
    for (uint32_t k = 1; k < r->planned; ++k)
        if (r->samples[r->plan[k].sample].entry == kMp4EntryIdr) starts->push_back(k);
    starts->push_back(r->planned);
}

void ScanGroup(GroupScan* job, Mp4Decoding* d, uint32_t g) {
    Mp4Reader* r = job->r;
    const uint32_t begin = job->starts[g], end = job->starts[g + 1];
    // The scan in order goes on into an IDR picture with the decoder of the
    // frame before when that frame was decoded, and with a new decoder when
    // it failed: this thread's decoder does the same after its last frame,
    // taken as the sample just before.
    if (begin > 0 && d->decoder.decoder && d->decoder.last_sample != 0) {
        d->decoder.last_sample = r->plan[begin].sample;
    } else {
        ForgetPicture(d);
    }
    Trials trials;
    for (uint32_t k = begin; k < end && !job->stop.load(std::memory_order_relaxed);) {
        const uint32_t last = ScanFrame(r, d, &trials, k, end);
        if (r->plan[k].usable && job->first[g].frame == UINT32_MAX)
            job->first[g] = {k, d->decoder.width, d->decoder.height};
        {
            std::lock_guard<std::mutex> hold(job->lock);
            job->settled += last - k + 1;
        }
        job->changed.notify_one();
        k = last + 1;
    }
}

// One index per thread; run inline, the first index takes every group.
void ScanGroupsOnThread(void* context, uint64_t, uint64_t count) {
    GroupScan* job = static_cast<GroupScan*>(context);
    for (uint64_t i = 0; i < count; ++i) {
        Mp4Decoding d{};
        d.refused_sample = UINT32_MAX;
        while (!job->stop.load(std::memory_order_relaxed)) {
            const uint32_t n = job->next.fetch_add(1);
            if (n >= job->order.size()) break;
            ScanGroup(job, &d, job->order[n]);
        }
        FreeDecoding(&d);
        std::lock_guard<std::mutex> hold(job->lock);
        job->fed += d.fed_samples;
        job->saw_b = static_cast<uint8_t>(job->saw_b | d.saw_b_slice);
    }
}

bool ScanGroups(Mp4Reader* r, GroupScan& job, uint64_t threads, codec_progress_fn progress, void* context) {
    const uint32_t total = r->planned;
    const size_t groups = job.starts.size() - 1;
    job.r = r;
    job.first.resize(groups);
    job.order.resize(groups);
    for (uint32_t g = 0; g < groups; ++g) job.order[g] = g;
    std::stable_sort(job.order.begin(), job.order.end(), [&job](uint32_t a, uint32_t b) {
        return job.starts[a + 1] - job.starts[a] > job.starts[b + 1] - job.starts[b];
    });
    if (threads > groups) threads = groups;
    r->scan_threads = static_cast<uint32_t>(threads);
    // The pool's caller waits for all of it: a thread of its own calls it,
    // so that this one can report.
    auto run = [&job, threads] {
        PoolParallelFor(ScanGroupsOnThread, &job, threads);
        std::lock_guard<std::mutex> hold(job.lock);
        job.finished = true;
        job.changed.notify_all();
    };
    std::thread runner;
    try {
        runner = std::thread(run);
    } catch (...) {
        run();  // no thread to be had: the groups run here, reported after
    }
    uint64_t reported = 0;
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> hold(job.lock);
        for (;;) {
            while (progress && !cancelled && reported < job.settled) {
                const uint64_t done = ++reported;
                hold.unlock();
                if (!progress(done, total, 0, context)) {
                    cancelled = true;
                    job.stop.store(1);
                }
                hold.lock();
            }
            if (job.finished) break;
            job.changed.wait(hold);
        }
    }
    if (runner.joinable()) runner.join();
    r->fed_samples += job.fed;
    r->saw_b_slice = static_cast<uint8_t>(r->saw_b_slice | job.saw_b);
    if (progress) progress(total, total, 2, context);
    // The first picture in frame order is the one the scan in order sizes by.
    bool refused = false;
    for (const FirstPicture& p : job.first) {
        if (p.frame == UINT32_MAX) continue;
        refused = !ShowsPicture(r, p.width, p.height, "pictures");
        break;
    }
    return FinishScan(r, refused);
}

// Decodes every planned frame once (phase 1, a report per frame, phase 2):
// on the worker pool when it runs two threads or more and the movie has two
// groups of pictures or more, else in order.
bool ScanFrames(Mp4Reader* r, codec_progress_fn progress, void* context) {
    const uint32_t total = r->planned;
    if (progress) progress(0, total, 1, context);
    const uint64_t threads = g_PoolThreadCount.load();
    if (threads >= 2 && g_PoolStartCount.load() > 0 && total >= 2) {
        GroupScan job;
        FindGroups(r, &job.starts);
        if (job.starts.size() > 2) return ScanGroups(r, job, threads, progress, context);
    }
    return ScanInOrder(r, progress, context);
}

std::atomic<uint64_t> g_PictureCacheBytes{kMp4PictureCacheBytes};

}  // namespace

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
    const bool ok = r->boxes && ParseTables(r);
    if (ok) FindEntries(r);
    r->file = nullptr;
    if (!ok) {
        FreeReader(r);
        return nullptr;
    }
    PlanFrames(r);
    return r;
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
        FreeReader(r);
        return nullptr;
    }
    if (!ScanFrames(r, progress, context)) {
        FreeReader(r);
        return nullptr;
    }
    return r;
}

namespace {

// A frame read: 1 read, 0 failed (zeros in `out`), -1 cancelled through
// `progress` (the decoder goes on later from the sample it stopped after;
// the frame stays as it was planned).
int32_t ReadFrame(Mp4Reader* r, uint64_t frame, void* out, uint64_t out_size, ReadProgress* progress) {
    if (!r || !out) return 0;
    const uint64_t bytes = static_cast<uint64_t>(r->width) * r->height * 3;
    if (out_size < bytes) return 0;
    uint8_t* rgb = static_cast<uint8_t*>(out);
    // A frame the scan could not decode fails at once, leaving the decoder
    // as it was.
    if (frame < r->planned && !r->plan[frame].usable) {
        Announce(progress, 0);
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
            Announce(progress, 0);
            const Mp4Picture& p = r->pictures[slot - 1];
            const uint64_t w = p.width, cw = (w + 1) / 2, ch = (p.height + 1) / 2;
            const uint8_t* y = p.bytes;
            i420_to_rgb_rows(r->width, r->height, w, p.height, y, y + w * p.height, y + w * p.height + cw * ch, rgb, w,
                             cw, *r->colour);
            return 1;
        }
        DecodeHow how;
        how.keep = backward;
        how.lead = true;
        how.fall_back = true;
        how.progress = progress;
        if (DecodeFrame(r, r, static_cast<uint32_t>(frame), how)) {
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
    ForgetPicture(r);
    if (frame < r->planned) r->plan[frame].usable = 0;
    return 0;
}

}  // namespace

int32_t codec_mp4_read_frame(Mp4Reader* r, uint64_t frame, void* out, uint64_t out_size) {
    return ReadFrame(r, frame, out, out_size, nullptr);
}

void codec_mp4_close(Mp4Reader* reader) { FreeReader(reader); }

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
    ReadProgress report;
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
