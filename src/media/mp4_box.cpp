// The box tree of an MP4 file. Every box must lie within its parent (the
// top level within the file); sizes are 64-bit throughout.
#include <sys/types.h>

#include <cinttypes>
#include <cstdlib>

#include "media/codec_reason.h"
#include "media/mp4.h"

KV_CODEC_REASON(kMp4BoxPastEnd, kCodecOpenDamaged, "mp4.box_past_end",
                L"MP4のボックスがファイルまたは親ボックスの終わりを越えています（ファイルが途中で切れている可能性があります）",
                L"A box of the MP4 runs past the end of the file or of the box that holds it (the file may be cut short)");
KV_CODEC_REASON(kMp4BoxTree, kCodecOpenDamaged, "mp4.box_tree",
                L"MP4のボックスの入れ子が深すぎるか、ボックスが多すぎます",
                L"The MP4's boxes are nested too deeply or are too many");
KV_CODEC_REASON(kMp4BoxHeader, kCodecOpenDamaged, "mp4.box_header",
                L"MP4の最初のボックスの見出しが壊れています",
                L"The first box header of the MP4 is broken");

namespace {

// Boxes whose data is a list of boxes.
bool IsContainer(uint32_t type) {
    switch (type) {
    case Mp4Type("moov"): case Mp4Type("trak"): case Mp4Type("edts"): case Mp4Type("mdia"):
    case Mp4Type("minf"): case Mp4Type("dinf"): case Mp4Type("stbl"): case Mp4Type("udta"):
    case Mp4Type("mvex"): case Mp4Type("moof"): case Mp4Type("traf"): case Mp4Type("mfra"):
    case Mp4Type("strk"): case Mp4Type("ipro"): case Mp4Type("sinf"): case Mp4Type("fiin"):
    case Mp4Type("paen"): case Mp4Type("meco"):
        return true;
    }
    return false;
}

// Containers the reader never looks into: a fault inside one ends that
// container only, and the rest of the file is still read.
bool IsOptional(uint32_t type) {
    switch (type) {
    case Mp4Type("udta"): case Mp4Type("ipro"): case Mp4Type("sinf"): case Mp4Type("fiin"):
    case Mp4Type("paen"): case Mp4Type("meco"): case Mp4Type("strk"): case Mp4Type("mfra"):
    case Mp4Type("moof"): case Mp4Type("traf"): case Mp4Type("mvex"):
        return true;
    }
    return false;
}

uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool ReadAt(FILE* file, uint64_t at, void* out, uint64_t size) {
    if (at > static_cast<uint64_t>(INT64_MAX)) return false;
    if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    return fread(out, 1, size, file) == size;
}

// What failed a level: the first fault found, told when the whole parse
// fails (a fault inside a container the reader never looks into is
// forgotten with that container).
enum Fault { kNoFault, kPastEnd, kTooDeep, kTooMany, kNoMemory };

struct Parser {
    FILE* file;
    uint64_t boxes;
    Fault fault;
    uint32_t type;       // of the box at fault
    uint64_t at;         // its offset
    uint64_t size;       // its size
    uint64_t room;       // the bytes its parent (or the file) has left for it
    Mp4BoxCut* cut;      // where a top-level data box cut short is kept, or null
};

bool Fail(Parser& p, Fault fault, uint32_t type, uint64_t at, uint64_t size, uint64_t room) {
    p.fault = fault;
    p.type = type;
    p.at = at;
    p.size = size;
    p.room = room;
    return false;
}

// A box type as text: its four characters, or the number when one is not
// printable.
void TypeText(uint32_t type, char out[16]) {
    bool printable = true;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint32_t c = (type >> shift) & 0xFF;
        printable = printable && c >= 0x20 && c <= 0x7E;
    }
    if (printable) {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
        out[4] = 0;
    } else {
        snprintf(out, 16, "0x%08" PRIx32, type);
    }
}

void RefusePastEnd(uint32_t type, uint64_t at, uint64_t size, uint64_t room) {
    char text[16];
    TypeText(type, text);
    codec_refusef(kMp4BoxPastEnd, "'%s' at %" PRIu64 ": %" PRIu64 " bytes, %" PRIu64 " left", text, at, size, room);
}

// Names the fault of a parse that failed on the shared road.
void Refuse(const Parser& p) {
    char type[16];
    TypeText(p.type, type);
    switch (p.fault) {
    case kPastEnd: RefusePastEnd(p.type, p.at, p.size, p.room); break;
    case kTooDeep:
        codec_refusef(kMp4BoxTree, "'%s' at %" PRIu64 " nested deeper than %" PRIu32 " levels", type, p.at,
                      kMp4MaxDepth);
        break;
    case kTooMany: codec_refusef(kMp4BoxTree, "more than %" PRIu64 " boxes", kMp4MaxBoxes); break;
    case kNoMemory: codec_refuse(kCodecReasonNoMemory); break;
    case kNoFault: break;
    }
}

void Append(Mp4Box* parent, Mp4Box* box) {
    box->parent = parent;
    if (parent->last_child) {
        parent->last_child->next = box;
    } else {
        parent->first_child = box;
    }
    parent->last_child = box;
}

// Parses at most `limit` boxes from `start` within `budget` bytes as the
// children of `parent`, at nesting `depth` (1 = top level). A header that
// cannot be read or a size that cannot be a box ends the level; a box that
// passes the budget, a box nested beyond the limit or too many boxes fail it.
bool ParseLevel(Parser& p, uint64_t start, uint64_t budget, Mp4Box* parent, uint32_t depth, uint64_t limit) {
    const bool top = depth == 1;
    uint64_t at = start;
    const uint64_t end = start + budget;
    for (uint64_t n = 0; n < limit && end - at >= 8; ++n) {
        uint8_t header[16];
        if (!ReadAt(p.file, at, header, 8)) break;
        uint64_t size = Be32(header);
        uint64_t header_size = 8;
        if (size == 1) {
            if (end - at < 16 && top && p.cut) p.cut->header_at = at;
            if (end - at < 16 || !ReadAt(p.file, at + 8, header + 8, 8)) break;
            size = (static_cast<uint64_t>(Be32(header + 8)) << 32) | Be32(header + 12);
            header_size = 16;
        } else if (size == 0) {
            if (!top) break;
            size = end - at;  // the last box of the file runs to its end
        }
        if (size < header_size) break;
        const uint32_t type = Be32(header + 4);
        if (size > end - at && top && p.cut && !IsContainer(type)) {
            *p.cut = Mp4BoxCut{true, type, at, size, end - at, p.cut->header_at};
            size = end - at;  // the last box: it holds what the file has left
        }
        if (size > end - at) return Fail(p, kPastEnd, type, at, size, end - at);
        if (depth > kMp4MaxDepth) return Fail(p, kTooDeep, type, at, size, end - at);
        if (++p.boxes > kMp4MaxBoxes) return Fail(p, kTooMany, type, at, size, end - at);
        Mp4Box* box = static_cast<Mp4Box*>(calloc(1, sizeof(Mp4Box)));
        if (!box) return Fail(p, kNoMemory, type, at, size, end - at);
        box->type = type;
        box->offset = at;
        box->data_offset = at + header_size;
        box->size = size - header_size;
        Append(parent, box);

        bool ok = true;
        if (IsContainer(box->type)) {
            ok = ParseLevel(p, box->data_offset, box->size, box, depth + 1, UINT64_MAX);
        } else if (box->type == Mp4Type("stsd")) {
            // Version, flags and entry count, then the sample entries.
            if (box->size >= 8) ok = ParseLevel(p, box->data_offset + 8, box->size - 8, box, depth + 1, UINT64_MAX);
        } else if (box->type == Mp4Type("avc1") || box->type == Mp4Type("avc3")) {
            // 78 bytes of visual sample entry, then the configuration box
            // (avc3: parameter sets may also come in the samples).
            if (box->size >= 78 + 8) ok = ParseLevel(p, box->data_offset + 78, box->size - 78, box, depth + 1, 1);
        }
        if (!ok && !IsOptional(box->type)) return false;
        if (!ok) p.fault = kNoFault;
        at += size;
    }
    // The file ends within a box header.
    if (top && p.cut && at < end && end - at < 8) p.cut->header_at = at;
    return true;
}

// Names the fault of a file whose first box header ends the parse before
// any box: a size smaller than the header, or a 64-bit size that the file
// does not hold.
void RefuseFirstHeader(FILE* file, uint64_t file_size) {
    uint8_t head[16] = {};
    const uint64_t got = file_size < 16 ? file_size : 16;
    if (got < 8 || !ReadAt(file, 0, head, got)) {
        codec_refuse(kMp4BoxHeader, "the header cannot be read");
    } else if (Be32(head) != 1) {
        codec_refusef(kMp4BoxHeader, "size %" PRIu32, Be32(head));
    } else if (got < 16) {
        codec_refuse(kMp4BoxHeader, "its 64-bit size is cut short");
    } else {
        codec_refusef(kMp4BoxHeader, "64-bit size %" PRIu64, (uint64_t{Be32(head + 8)} << 32) | Be32(head + 12));
    }
}

}  // namespace

Mp4Box* mp4_box_parse(FILE* file, uint64_t file_size, Mp4BoxCut* cut) {
    if (!file) return nullptr;
    if (cut) *cut = Mp4BoxCut{false, 0, 0, 0, 0, UINT64_MAX};
    Mp4Box root{};
    Parser p{file, 0, kNoFault, 0, 0, 0, 0, cut};
    const bool ok = ParseLevel(p, 0, file_size, &root, 1, UINT64_MAX);
    if (!ok || !root.first_child) {
        if (!ok) {
            Refuse(p);
        } else {
            RefuseFirstHeader(file, file_size);
        }
        mp4_box_free(root.first_child);
        return nullptr;
    }
    for (Mp4Box* b = root.first_child; b; b = b->next) b->parent = nullptr;
    return root.first_child;
}

bool mp4_box_refuse_cut_header(const Mp4BoxCut& cut) {
    if (cut.header_at == UINT64_MAX) return true;
    codec_refusef(kMp4BoxPastEnd, "a box header at %" PRIu64 " cut short", cut.header_at);
    return false;
}

bool mp4_box_refuse_cut(const Mp4BoxCut& cut) {
    if (!cut.cut) return true;
    RefusePastEnd(cut.type, cut.at, cut.size, cut.room);
    return false;
}

void mp4_box_free(Mp4Box* list) {
    while (list) {
        Mp4Box* next = list->next;
        mp4_box_free(list->first_child);
        free(list);
        list = next;
    }
}

Mp4Box* mp4_box_find(Mp4Box* list, uint32_t type) {
    for (Mp4Box* b = list; b; b = b->next) {
        if (b->type == type) return b;
        if (Mp4Box* found = mp4_box_find(b->first_child, type)) return found;
    }
    return nullptr;
}

int32_t mp4_box_read(FILE* file, const Mp4Box* box, uint64_t at, void* out, uint64_t size) {
    if (!box || at > box->size || size > box->size - at) return 0;
    return ReadAt(file, box->data_offset + at, out, size) ? 1 : 0;
}
