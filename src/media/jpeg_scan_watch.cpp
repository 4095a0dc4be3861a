// The source and progress monitor that watch a picture's scans, and the
// watch over the MCUs of its arithmetic-coded scans.
#include "media/jpeg_scan_watch.h"

#include <cstring>

#include <jerror.h>

#include "media/jpeg_private.h"

namespace {

// The bytes an arithmetic decoder holds ahead of the bit it decodes: its
// code register's 16 bits and up to 7 more of the byte it fetched last,
// rounded up. An MCU decoded with no more zero bytes handed out than this
// may still be decoded from the scan's own last bytes.
constexpr uint32_t kReadAhead = 3;

// More zero bytes than one block's decoding could take (a decision shifts
// the code by at most 16 bits, and a block takes a few thousand decisions
// at the most): a reader of the data that is not the MCU decoder (a marker
// reader looking for the marker) is given the marker then, never zeros
// without end.
constexpr uint32_t kMostZerosPerBlock = 16384;

JpegScanWatch* WatchOf(j_decompress_ptr cinfo) { return reinterpret_cast<JpegScanWatch*>(cinfo->src); }

// A marker begins at `i`: an FF byte, any fill FF bytes, and a code that is
// not 00 (FF 00 codes a data byte FF).
bool MarkerAt(const JpegScanWatch& w, uint64_t i) {
    if (i >= w.size || w.data[i] != 0xFF) return false;
    uint64_t j = i + 1;
    while (j < w.size && w.data[j] == 0xFF) ++j;
    return j < w.size && w.data[j] != 0x00;
}

// Just past the code of the marker at `i`.
uint64_t MarkerEnd(const JpegScanWatch& w, uint64_t i) {
    uint64_t j = i + 1;
    while (w.data[j] == 0xFF) ++j;
    return j + 1;
}

// The first marker at or after `from`, or the end of the data.
uint64_t NextMarker(const JpegScanWatch& w, uint64_t from) {
    for (uint64_t i = from; i < w.size;) {
        const void* ff = memchr(w.data + i, 0xFF, w.size - i);
        if (!ff) break;
        i = static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - w.data);
        if (MarkerAt(w, i)) return i;
        ++i;
    }
    return w.size;
}

void InitSource(j_decompress_ptr) {}

void TermSource(j_decompress_ptr) {}

// Hands out the data of an arithmetic-coded picture (and any picture's
// header, until its frame header says how it is coded) up to the next
// marker, so that every read of a marker comes here: while an arithmetic scan has MCUs left the decoder gets a
// zero byte instead (what it would supply itself), counted; a restart
// marker due is handed out as it is. Past the end of the data, as libjpeg's
// memory source: a warning that the file ends, then an end marker.
boolean FillInput(j_decompress_ptr cinfo) {
    static const JOCTET kZero[1] = {0};
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    JpegScanWatch* w = WatchOf(cinfo);
    jpeg_source_mgr& s = w->source;
    if (w->at >= w->size) {
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s.next_input_byte = kEnd;
        s.bytes_in_buffer = sizeof kEnd;
        return TRUE;
    }
    uint64_t end;
    if (JpegSawFrameHeader(cinfo) && !cinfo->arith_code) {
        // A Huffman-coded picture: nothing to watch. The rest of the data
        // at once, as libjpeg's memory source hands it out (its decoder
        // reads ahead as far as a buffer lets it).
        end = w->size;
    } else if (MarkerAt(*w, w->at)) {
        if (w->zero_fill && w->zeros_in_mcu < kMostZerosPerBlock * static_cast<uint32_t>(cinfo->blocks_in_MCU)) {
            ++w->zeros;
            ++w->zeros_in_mcu;
            s.next_input_byte = kZero;
            s.bytes_in_buffer = sizeof kZero;
            return TRUE;
        }
        end = MarkerEnd(*w, w->at);
        if (w->restart) {
            // The marker read, the next interval's data follows.
            w->restart = false;
            w->zero_fill = true;
            w->zeros = 0;
        }
    } else {
        end = NextMarker(*w, w->at);
    }
    s.next_input_byte = w->data + w->at;
    s.bytes_in_buffer = static_cast<size_t>(end - w->at);
    w->at = end;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr* s = cinfo->src;
    if (count <= 0) return;
    while (count > static_cast<long>(s->bytes_in_buffer)) {
        count -= static_cast<long>(s->bytes_in_buffer);
        (*s->fill_input_buffer)(cinfo);
    }
    s->next_input_byte += count;
    s->bytes_in_buffer -= static_cast<size_t>(count);
}

// A refinement of the DC coefficient codes one bit a block at a fixed
// probability: a run of zero bytes holds such bits as likely as any.
bool DcRefinement(const jpeg_decompress_struct& c) { return c.progressive_mode && c.Ss == 0 && c.Ah != 0; }

// True when every block of the MCU just decoded holds the same
// coefficients of the scan's band (Ss to Se) as the block before it in its
// component: what a coder's zeros decode to once its model expects the
// blocks it has seen. Keeps each component's last block.
bool Repeats(const jpeg_decompress_struct& c, JpegScanWatch* w, JBLOCKROW* blocks) {
    const size_t band = sizeof(JCOEF) * static_cast<size_t>(c.Se - c.Ss + 1);
    bool repeats = true;
    for (int b = 0; b < c.blocks_in_MCU; ++b) {
        JCOEF* last = w->last_block[c.MCU_membership[b]];
        const JCOEF* block = &blocks[b][0][c.Ss];
        repeats = repeats && memcmp(last + c.Ss, block, band) == 0;
        memcpy(last + c.Ss, block, band);
    }
    return repeats;
}

// The library's MCU decoder of an arithmetic scan, watched: an MCU whose
// decoding took more zero bytes than the read-ahead must repeat the blocks
// before it, else the decode fails as a Huffman decode fails that meets a
// marker early.
boolean WatchedDecodeMcu(j_decompress_ptr cinfo, JBLOCKROW* blocks) {
    JpegScanWatch* w = WatchOf(cinfo);
    const uint64_t index = w->decoded++;
    const bool restart = cinfo->restart_interval != 0 && index > 0 && index % cinfo->restart_interval == 0;
    if (restart) {
        // The decoder reads the restart marker first (the source then
        // counts the new interval's zeros), and its predictions start
        // afresh.
        w->restart = true;
        w->zero_fill = false;
        memset(w->last_block, 0, sizeof w->last_block);
    } else {
        w->zero_fill = true;
    }
    w->zeros_in_mcu = 0;
    const boolean result = w->decode_mcu(cinfo, blocks);
    const bool repeats = Repeats(*cinfo, w, blocks);
    if (w->zeros > kReadAhead && !DcRefinement(*cinfo) && !repeats) WARNMS(cinfo, JWRN_HIT_MARKER);
    if (w->decoded == w->mcus) w->zero_fill = false;  // the scan's marker follows
    return result;
}

void StartScan(j_decompress_ptr cinfo, JpegScanWatch* w) {
    w->scan = cinfo->input_scan_number;
    w->mcus = uint64_t{cinfo->MCUs_per_row} * cinfo->MCU_rows_in_scan;
    w->decoded = 0;
    w->zeros = 0;
    w->zero_fill = false;
    w->restart = false;
    memset(w->last_block, 0, sizeof w->last_block);
    for (int i = 0; i < cinfo->comps_in_scan; ++i)
        if (cinfo->cur_comp_info[i]) w->components_coded |= 1u << cinfo->cur_comp_info[i]->component_index;
    if (!cinfo->arith_code) return;
    // Each scan of a progressive picture has a decoder of its kind.
    const JpegMcuDecoder own = JpegMcuDecoderOf(cinfo);
    if (own != WatchedDecodeMcu) {
        w->decode_mcu = own;
        JpegSetMcuDecoder(cinfo, WatchedDecodeMcu);
    }
}

// Called before each step of the input: after a scan header has been read
// and the scan's decoder chosen, before its first MCU.
void OnProgress(j_common_ptr common) {
    if (!common->is_decompressor) return;
    j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(common);
    JpegScanWatch* w = WatchOf(cinfo);
    if (cinfo->entropy && cinfo->input_scan_number != w->scan) StartScan(cinfo, w);
}

}  // namespace

void JpegWatchScans(j_decompress_ptr cinfo, JpegScanWatch* watch, const uint8_t* data, uint64_t size) {
    memset(watch, 0, sizeof *watch);
    watch->data = data;
    watch->size = size;
    watch->source.init_source = InitSource;
    watch->source.fill_input_buffer = FillInput;
    watch->source.skip_input_data = SkipInput;
    watch->source.resync_to_restart = jpeg_resync_to_restart;
    watch->source.term_source = TermSource;
    watch->progress.progress_monitor = OnProgress;
    cinfo->src = &watch->source;
    cinfo->progress = &watch->progress;
}

bool JpegScansComplete(const jpeg_decompress_struct& c, const JpegScanWatch& watch, int* component) {
    for (int ci = 0; ci < c.num_components; ++ci) {
        bool complete = true;
        if (c.progressive_mode) {
            complete = c.coef_bits != nullptr;
            for (int k = 0; complete && k < DCTSIZE2; ++k) complete = c.coef_bits[ci][k] == 0;
        } else {
            complete = ci < 32 && (watch.components_coded >> ci & 1u);
        }
        if (!complete) {
            *component = ci;
            return false;
        }
    }
    return true;
}
