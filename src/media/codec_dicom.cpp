// DICOM files, read only: Part 10 files in explicit-VR little-endian with
// uncompressed pixel data of 8 or 16 bits allocated and 1 or 3 samples per
// pixel, grey or RGB. The frames are those Number of Frames declares (every
// whole frame of the pixel data when it does not say). Values are read as
// stored: no Modality LUT (Rescale Slope and Intercept), no inversion of
// MONOCHROME1. Signed samples (Pixel Representation 1) keep their order:
// value + 2^(bits allocated - 1), in the unsigned format of their width.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/codec_bytes.h"
#include "media/codec_formats.h"
#include "media/codec_reason.h"

struct CodecDicom {
    uint16_t columns;
    uint16_t rows;
    uint16_t bits_allocated;
    uint16_t bits_stored;
    uint16_t layout;  // 0 grey; 1 colour, samples interleaved; 2 colour in planes
    uint16_t is_signed;  // Pixel Representation 1: two's complement samples
    uint64_t frame_count;
    uint64_t frame_bytes;
    uint8_t* frames;  // frame_count frames of frame_bytes each
};

namespace {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
constexpr int kMaxNesting = 64;

// Encodings and pictures of kinds not read.
KV_CODEC_REASON(kDicomImplicitVr, kCodecOpenUnsupported, "dicom.implicit_vr",
                L"暗黙的VRで書かれたDICOMには対応していません",
                L"DICOM in implicit VR is not supported");
KV_CODEC_REASON(kDicomBigEndian, kCodecOpenUnsupported, "dicom.big_endian",
                L"ビッグエンディアンで書かれたDICOMには対応していません",
                L"DICOM in big endian is not supported");
KV_CODEC_REASON(kDicomCompressed, kCodecOpenUnsupported, "dicom.compressed",
                L"画素データが圧縮されたDICOM（JPEG、RLEなど）には対応していません",
                L"DICOM with compressed pixel data (JPEG, RLE and others) is not supported");
KV_CODEC_REASON(kDicomTransferSyntax, kCodecOpenUnsupported, "dicom.transfer_syntax",
                L"この転送構文のDICOMには対応していません",
                L"DICOM of this transfer syntax is not supported");
KV_CODEC_REASON(kDicomYbr, kCodecOpenUnsupported, "dicom.ybr",
                L"輝度と色差（YBR）で書かれたDICOMには対応していません",
                L"DICOM of luminance and chrominance samples (YBR) is not supported");
KV_CODEC_REASON(kDicomPalette, kCodecOpenUnsupported, "dicom.palette",
                L"パレットカラーのDICOMには対応していません",
                L"Palette colour DICOM is not supported");
KV_CODEC_REASON(kDicomPhotometric, kCodecOpenUnsupported, "dicom.photometric",
                L"この色空間のDICOMには対応していません",
                L"DICOM of this colour space is not supported");
KV_CODEC_REASON(kDicomSamples, kCodecOpenUnsupported, "dicom.samples",
                L"この画素あたりのサンプル数のDICOMには対応していません",
                L"DICOM with this many samples per pixel is not supported");
KV_CODEC_REASON(kDicomOneBit, kCodecOpenUnsupported, "dicom.one_bit",
                L"1ビットのDICOM（セグメンテーション）には対応していません",
                L"DICOM of 1 bit a sample (segmentations) is not supported");
KV_CODEC_REASON(kDicomBitsAllocated, kCodecOpenUnsupported, "dicom.bits_allocated",
                L"このビット数を割り当てたサンプルのDICOMには対応していません",
                L"DICOM with samples of this many bits allocated is not supported");
KV_CODEC_REASON(kDicomBitsStored, kCodecOpenUnsupported, "dicom.bits_stored",
                L"このビット数を格納したサンプルのDICOMには対応していません",
                L"DICOM with samples of this many bits stored is not supported");
KV_CODEC_REASON(kDicomNoPicture, kCodecOpenUnsupported, "dicom.no_picture",
                L"画像を含まないDICOMファイルです（レポート、波形、DICOMDIRなど）",
                L"The DICOM file holds no picture (a report, a waveform, a DICOMDIR)");
// Files cut short or inconsistent.
KV_CODEC_REASON(kDicomCut, kCodecOpenDamaged, "dicom.cut",
                L"要素の途中でファイルが終わっています",
                L"The file ends inside an element");
KV_CODEC_REASON(kDicomValue, kCodecOpenDamaged, "dicom.value",
                L"画像の項目にDICOMで許されない値があります",
                L"A picture field holds a value DICOM does not allow");
KV_CODEC_REASON(kDicomGeometryChanges, kCodecOpenDamaged, "dicom.geometry_changes",
                L"画像の項目が異なる値で二度書かれています",
                L"A picture field is given twice with different values");
KV_CODEC_REASON(kDicomFramesDeclared, kCodecOpenDamaged, "dicom.frames_declared",
                L"フレーム数（Number of Frames）が画素データにあるフレームより多くなっています",
                L"Number of Frames declares more frames than the pixel data holds");
KV_CODEC_REASON(kDicomNoGeometry, kCodecOpenDamaged, "dicom.no_geometry",
                L"行数、列数、割り当てビット数のどれかが書かれていません",
                L"Rows, Columns or Bits Allocated is missing");
KV_CODEC_REASON(kDicomNoPixelData, kCodecOpenDamaged, "dicom.no_pixel_data",
                L"画像の項目はありますが、画素データがありません",
                L"The file describes a picture but holds no pixel data");
KV_CODEC_REASON(kDicomNoFrame, kCodecOpenDamaged, "dicom.no_frame",
                L"画素データに1フレーム分のデータがありません",
                L"The pixel data holds less than one frame");
KV_CODEC_REASON(kDicomNoTransferSyntax, kCodecOpenDamaged, "dicom.no_transfer_syntax",
                L"ファイルメタ情報に転送構文 (0002,0010) がなく、データセットを読み取れません",
                L"The file meta information names no transfer syntax (0002,0010), and the data set cannot be read");
KV_CODEC_REASON(kDicomNoVr, kCodecOpenDamaged, "dicom.vr",
                L"値表現（VR）があるべき位置にない要素があります",
                L"An element has no value representation (VR) where its encoding puts one");
KV_CODEC_REASON(kDicomSequence, kCodecOpenDamaged, "dicom.sequence",
                L"シーケンスまたはアイテムの区切りが正しくありません",
                L"A sequence or item is not delimited as DICOM requires");


// Two bytes that can be a value representation: two capital letters.
bool IsVr(uint8_t a, uint8_t b) { return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z'; }

// Value representations whose length is 32 bits, after two reserved bytes.
bool LongLength(const char vr[2]) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : kLong)
        if (vr[0] == v[0] && vr[1] == v[1]) return true;
    return false;
}

struct Parser {
    FILE* f;
    uint64_t size;  // of the file
    uint64_t at;    // position in it

    // Both fail, as a file cut short, when the file ends first.
    bool Read(void* out, uint64_t n) {
        if (n > size - at || fread(out, 1, n, f) != n) return Cut(n);
        at += n;
        return true;
    }
    bool Skip(uint64_t n) {
        if (n > size - at || fseeko(f, static_cast<off_t>(at + n), SEEK_SET) != 0) return Cut(n);
        at += n;
        return true;
    }
    bool Cut(uint64_t n) const {
        return codec_refusef(kDicomCut, "%llu bytes wanted at byte %llu of %llu", static_cast<unsigned long long>(n),
                             static_cast<unsigned long long>(at), static_cast<unsigned long long>(size));
    }
};

struct Element {
    uint16_t group = 0;
    uint16_t element = 0;
    char vr[2] = {};
    uint32_t length = 0;
};

// How the data set after the file meta information is encoded.
enum class Encoding {
    kUnknown,        // not yet known: no transfer syntax read before the data set
    kExplicit,       // explicit VR little endian, as the transfer syntax says
    kFoundExplicit,  // found so where no transfer syntax says
    kFoundImplicit,  // implicit VR little endian, found so where no transfer syntax says
};

// The header of one element; false at the end of the file or a short
// header. The file meta information (group 0002) is always explicit VR; a
// data set whose encoding no transfer syntax gave is found from its first
// element: explicit where a value representation follows the tag, else
// implicit, as DICOM readers take such files.
bool ReadElement(Parser& p, Element* e, Encoding* encoding) {
    uint8_t head[8];
    if (!p.Read(head, 8)) return false;
    e->group = CodecLe16(head);
    e->element = CodecLe16(head + 2);
    if (e->group != 0x0002 && *encoding == Encoding::kUnknown)
        *encoding = IsVr(head[4], head[5]) ? Encoding::kFoundExplicit : Encoding::kFoundImplicit;
    if (e->group != 0x0002 && *encoding == Encoding::kFoundImplicit) {
        e->vr[0] = e->vr[1] = ' ';
        e->length = CodecLe32(head + 4);
        return true;
    }
    // Where no value representation stands, the parse has lost its way
    // (or the data set is not encoded as its syntax says): what would be
    // read as a length is none.
    if (!IsVr(head[4], head[5]))
        return codec_refusef(kDicomNoVr, "(%04X,%04X) at byte %llu", e->group, e->element,
                             static_cast<unsigned long long>(p.at - 8));
    e->vr[0] = static_cast<char>(head[4]);
    e->vr[1] = static_cast<char>(head[5]);
    if (!LongLength(e->vr)) {
        e->length = CodecLe16(head + 6);
        return true;
    }
    uint8_t length[4];
    if (!p.Read(length, 4)) return false;
    e->length = CodecLe32(length);
    return true;
}

bool SkipItemElements(Parser& p, int depth, bool implicit);

// Skips the items of a sequence of undefined length, up to and including
// its own delimiter: nested sequences end at theirs. The items of a
// sequence stored as UN hold implicit-VR elements.
bool SkipSequence(Parser& p, int depth, bool implicit) {
    if (depth > kMaxNesting) return codec_refusef(kDicomSequence, "nested more than %d deep", kMaxNesting);
    for (;;) {
        uint8_t head[8];
        if (!p.Read(head, 8)) return false;
        const uint16_t group = CodecLe16(head), element = CodecLe16(head + 2);
        const uint32_t length = CodecLe32(head + 4);
        if (element == 0xE0DD && group == 0xFFFE) return true;  // sequence delimiter
        if (group != 0xFFFE || element != 0xE000)
            return codec_refusef(kDicomSequence, "(%04X,%04X) where an item or the delimiter belongs", group,
                                 element);
        if (length == kUndefinedLength) {
            if (!SkipItemElements(p, depth + 1, implicit)) return false;
        } else if (!p.Skip(length)) {
            return false;
        }
    }
}

// Skips the elements of an item of undefined length, up to and including
// its delimiter.
bool SkipItemElements(Parser& p, int depth, bool implicit) {
    if (depth > kMaxNesting) return codec_refusef(kDicomSequence, "nested more than %d deep", kMaxNesting);
    for (;;) {
        uint8_t tag[4];
        if (!p.Read(tag, 4)) return false;
        if (CodecLe16(tag) == 0xFFFE && CodecLe16(tag + 2) == 0xE00D) return p.Skip(4);  // item delimiter
        uint8_t rest[4];
        if (!p.Read(rest, 4)) return false;
        char vr[2] = {static_cast<char>(rest[0]), static_cast<char>(rest[1])};
        uint32_t length;
        bool inner_implicit = implicit;
        if (!implicit && !IsVr(rest[0], rest[1]))
            return codec_refusef(kDicomNoVr, "(%04X,%04X) at byte %llu", CodecLe16(tag), CodecLe16(tag + 2),
                                 static_cast<unsigned long long>(p.at - 8));
        if (implicit) {
            length = CodecLe32(rest);
        } else if (LongLength(vr)) {
            uint8_t l[4];
            if (!p.Read(l, 4)) return false;
            length = CodecLe32(l);
            inner_implicit = vr[0] == 'U' && vr[1] == 'N';
        } else {
            length = CodecLe16(rest + 2);
        }
        if (length == kUndefinedLength) {
            if (!SkipSequence(p, depth + 1, inner_implicit)) return false;
        } else if (!p.Skip(length)) {
            return false;
        }
    }
}

// Keeps the first value of a geometry field; a later different one fails.
bool KeepSame(uint16_t* field, uint16_t element, uint16_t value) {
    if (*field != 0 && *field != value)
        return codec_refusef(kDicomGeometryChanges, "(0028,%04X) %u, then %u", element, *field, value);
    *field = value;
    return true;
}

struct Header {
    uint16_t samples = 0;  // per pixel; 0 = not given
    uint16_t planar = 0;  // counts for colour only
    uint64_t frames = 0;  // Number of Frames; 0 = not given
    bool pixel_data = false;
};

bool BadValue(uint16_t element, uint16_t value) {
    return codec_refusef(kDicomValue, "(0028,%04X) %u", element, value);
}

// Group 0028 elements of length 2. Depths and sample counts the format
// allows but the reader does not take (1-bit segmentations, 32-bit doses,
// fewer than 8 bits stored, the retired four-sample colour spaces) end the
// parse: the file is not supported, whatever the parts after them hold.
bool TakeImageElement(CodecDicom* d, Header* h, uint16_t element, uint16_t value) {
    switch (element) {
    case 0x0002:
        if (value == 4) return codec_refusef(kDicomSamples, "Samples per Pixel %u", value);
        if (value != 1 && value != 3) return BadValue(element, value);
        if (h->samples != 0 && h->samples != value)
            return codec_refusef(kDicomGeometryChanges, "(0028,0002) %u, then %u", h->samples, value);
        h->samples = value;
        return true;
    case 0x0006:
        if (value > 1) return BadValue(element, value);
        h->planar = value;
        return true;
    case 0x0010: return KeepSame(&d->rows, element, value);
    case 0x0011: return KeepSame(&d->columns, element, value);
    case 0x0100:
        if (value == 8 || value == 16) return KeepSame(&d->bits_allocated, element, value);
        if (value == 1) return codec_refusef(kDicomOneBit, "Bits Allocated %u", value);
        if (value % 8 == 0 && value > 0 && value <= 64)
            return codec_refusef(kDicomBitsAllocated, "Bits Allocated %u", value);
        return BadValue(element, value);
    case 0x0101:
        if (value >= 8 && value <= 16) return KeepSame(&d->bits_stored, element, value);
        if (value < 1 || value > 64) return BadValue(element, value);
        return codec_refusef(kDicomBitsStored, "Bits Stored %u", value);
    case 0x0103:  // Pixel Representation: 0 unsigned, 1 two's complement
        if (value > 1) return BadValue(element, value);
        d->is_signed = value;
        return true;
    }
    return true;
}

// The text value of a short element, without its padding.
bool ReadText(Parser& p, const Element& e, char* text, uint32_t room) {
    uint32_t length = e.length;
    if (length >= room)
        return codec_refusef(kDicomValue, "(%04X,%04X) of %u bytes", e.group, e.element, length);
    if (!p.Read(text, length)) return false;
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) --length;
    text[length] = '\0';
    return true;
}

// Photometric interpretations read: grey and RGB samples. Luminance and
// chrominance (YBR_*), palette indices and the retired colour spaces are
// well formed but not read: false, the file not supported.
bool TakePhotometric(const char* text) {
    if (strcmp(text, "MONOCHROME1") == 0 || strcmp(text, "MONOCHROME2") == 0 || strcmp(text, "RGB") == 0) return true;
    const CodecReason& reason = strncmp(text, "YBR_", 4) == 0            ? kDicomYbr
                                : strcmp(text, "PALETTE COLOR") == 0 ? kDicomPalette
                                                                     : kDicomPhotometric;
    return codec_refusef(reason, "%s", text);
}

// Number of Frames, an integer string; 0 when it is not one.
uint64_t ParseFrameCount(const char* text) {
    while (*text == ' ') ++text;
    if (*text == '+') ++text;
    uint64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + static_cast<uint64_t>(*text - '0');
        if (n > 0xFFFFFFFFu) return 0;
    }
    return *text == '\0' ? n : 0;
}

// Takes the transfer syntax: explicit VR little endian is read. Any other
// ends the parse with its reason: a file of a kind not read is not
// supported before anything after it is judged. (Writers do not always
// encode the data set as the syntax says: a JPEG file's may be in implicit
// VR, which parsed as explicit would look broken.)
bool TakeTransferSyntax(Parser& p, const Element& e) {
    char uid[65];
    if (e.length > 64) return codec_refusef(kDicomValue, "(0002,0010) of %u bytes", e.length);
    uint32_t length = e.length;
    if (!p.Read(uid, length)) return false;
    while (length > 0 && (uid[length - 1] == '\0' || uid[length - 1] == ' ')) --length;
    uid[length] = '\0';
    if (strcmp(uid, "1.2.840.10008.1.2.1") == 0) return true;
    const bool compressed = strncmp(uid, "1.2.840.10008.1.2.4.", 20) == 0 || strcmp(uid, "1.2.840.10008.1.2.5") == 0;
    const CodecReason& reason = compressed                                 ? kDicomCompressed
                                : strcmp(uid, "1.2.840.10008.1.2") == 0     ? kDicomImplicitVr
                                : strcmp(uid, "1.2.840.10008.1.2.2") == 0 ? kDicomBigEndian
                                                                          : kDicomTransferSyntax;
    return codec_refusef(reason, "transfer syntax %s", uid);
}

// Takes the whole frames of a pixel data element of defined length.
bool TakeFrames(Parser& p, CodecDicom* d, const Header& h, uint32_t length) {
    if (d->columns == 0 || d->rows == 0 || d->bits_allocated < 8)
        return codec_refusef(kDicomNoGeometry, "%s before the pixel data",
                             d->rows == 0 ? "Rows" : d->columns == 0 ? "Columns" : "Bits Allocated");
    const bool colour = h.samples == 3;
    d->layout = colour ? (h.planar == 1 ? 2 : 1) : 0;
    const uint64_t frame_bytes = uint64_t{d->bits_allocated} / 8 * (colour ? 3 : 1) * d->columns * d->rows;
    if (d->frames && frame_bytes != d->frame_bytes)
        return codec_refusef(kDicomGeometryChanges, "frames of %llu, then %llu bytes",
                             static_cast<unsigned long long>(d->frame_bytes),
                             static_cast<unsigned long long>(frame_bytes));
    // The element must lie in the file before anything is allocated.
    if (length > p.size - p.at) return p.Cut(length);
    // The value's length is even: an odd count of pixel bytes is followed
    // by a pad byte, which is no frame. Only frames of one byte could take
    // it for one when the file does not say how many frames it holds.
    uint64_t frames = length / frame_bytes;
    // Number of Frames declaring more frames than the data holds: the
    // missing ones are not made up.
    if (h.frames > frames)
        return codec_refusef(kDicomFramesDeclared, "%llu declared, %llu held",
                             static_cast<unsigned long long>(h.frames), static_cast<unsigned long long>(frames));
    if (h.frames != 0) frames = h.frames;
    if (h.frames == 0 && frame_bytes == 1 && length % 2 == 0 && frames > 0) --frames;
    if (frames > 0) {
        uint8_t* grown = static_cast<uint8_t*>(realloc(d->frames, (d->frame_count + frames) * frame_bytes));
        if (!grown) {
            codec_refuse(kCodecReasonNoMemory);
            return false;
        }
        d->frames = grown;
        if (!p.Read(d->frames + d->frame_count * frame_bytes, frames * frame_bytes)) return false;
        d->frame_count += frames;
    }
    d->frame_bytes = frame_bytes;
    return p.Skip(length - frames * frame_bytes);
}

bool Parse(Parser& p, CodecDicom* d, Encoding* encoding) {
    uint8_t mark[4];
    if (!p.Skip(128) || !p.Read(mark, 4) || memcmp(mark, "DICM", 4) != 0) return false;
    Header h;
    Element e;
    while (p.at < p.size) {
        if (!ReadElement(p, &e, encoding)) return false;
        if (e.group == 0x0002 && e.element == 0x0010) {
            if (!TakeTransferSyntax(p, e)) return false;
            *encoding = Encoding::kExplicit;
            continue;
        }
        if (e.group == 0x0028 && (e.element == 0x0004 || e.element == 0x0008)) {
            char text[17];
            if (!ReadText(p, e, text, sizeof text)) return false;
            if (e.element == 0x0004 && !TakePhotometric(text)) return false;
            if (e.element == 0x0008) h.frames = ParseFrameCount(text);
            continue;
        }
        if (e.group == 0x0028 && e.length == 2) {
            uint8_t v[2];
            if (!p.Read(v, 2) || !TakeImageElement(d, &h, e.element, CodecLe16(v))) return false;
            continue;
        }
        if (e.group == 0x7FE0 && e.element == 0x0010) {
            h.pixel_data = true;
            // Found without a transfer syntax: the pictures of implicit VR
            // are not read, as when the syntax says so.
            if (*encoding == Encoding::kFoundImplicit)
                return codec_refusef(kDicomImplicitVr, "no transfer syntax (0002,0010); the data set is in implicit VR");
            // Compressed pixel data comes in items (fragments) up to a
            // sequence delimiter: not read, whatever follows.
            if (e.length == kUndefinedLength) return codec_refusef(kDicomCompressed, "pixel data in fragments");
            if (!TakeFrames(p, d, h, e.length)) {
                return false;
            }
            continue;
        }
        if (e.length == kUndefinedLength) {
            const bool implicit_items = *encoding == Encoding::kFoundImplicit || (e.vr[0] == 'U' && e.vr[1] == 'N');
            if (!SkipSequence(p, 0, implicit_items)) return false;
        } else if (!p.Skip(e.length)) {
            return false;
        }
    }
    // Read whole: a file that is no picture at all (a structured report, a
    // waveform, a DICOMDIR) is not supported rather than damaged.
    if (!h.pixel_data && d->rows == 0 && d->columns == 0) {
        codec_refuse(kDicomNoPicture);
        return false;
    }
    if (!h.pixel_data) return codec_refusef(kDicomNoPixelData, "%u x %u pixels described", d->columns, d->rows);
    if (d->bits_stored == 0) d->bits_stored = d->bits_allocated;
    if (d->columns == 0 || d->rows == 0 || d->bits_allocated == 0)
        return codec_refusef(kDicomNoGeometry, "%s", d->rows == 0 ? "Rows" : d->columns == 0 ? "Columns" : "Bits Allocated");
    if (d->frame_count == 0)
        return codec_refusef(kDicomNoFrame, "a frame is %llu bytes", static_cast<unsigned long long>(d->frame_bytes));
    return true;
}

void FreeDicom(CodecDicom* d) {
    if (!d) return;
    free(d->frames);
    free(d);
}

// A stored sample as read: the low `bits` bits (Bits Stored, the high bit
// taken as bits - 1) of a sample `width` bits wide. Signed samples are
// sign-extended from `bits` and moved up by half the width's range, so that
// -2^(bits-1) .. 2^(bits-1) - 1 keep their order in 0 .. 2^width - 1;
// unsigned 16-bit samples of fewer bits are moved to the top of the word.
uint32_t SampleValue(uint32_t raw, uint32_t width, uint32_t bits, bool is_signed) {
    if (bits > width) bits = width;
    const uint32_t mask = (1u << bits) - 1u;
    if (is_signed) {
        const int32_t value = static_cast<int32_t>((raw & mask) ^ (1u << (bits - 1))) - (1 << (bits - 1));
        return static_cast<uint32_t>(value + (1 << (width - 1))) & ((1u << width) - 1u);
    }
    if (width == 16 && bits < 16) return ((raw & mask) << (16u - bits)) & 0xFFFFu;
    return raw;
}

// A data set read without a transfer syntax that does not parse: what is
// missing is the syntax, which would say how to read it, not the file's
// end. A refusal for a kind not read stands.
void RefuseWithoutTransferSyntax(const Parser& p, Encoding encoding) {
    const CodecReason* found = codec_refusal();
    if (found && found->category != kCodecOpenDamaged) return;
    codec_refusal_clear();
    codec_refusef(kDicomNoTransferSyntax, "no transfer syntax (0002,0010); read as %s, the data set stops at byte %llu",
                  encoding == Encoding::kFoundImplicit ? "implicit VR" : "explicit VR",
                  static_cast<unsigned long long>(p.at));
}

}  // namespace

int32_t codec_dicom_open(codec_file* file, const char* path) {
    uint64_t size;
    FILE* f = CodecOpenRegularFile(path, &size);
    if (!f) return 0;
    CodecDicom* d = static_cast<CodecDicom*>(calloc(1, sizeof(CodecDicom)));
    if (!d) codec_refuse(kCodecReasonNoMemory);
    Parser p{f, size, 0};
    Encoding encoding = Encoding::kUnknown;
    const bool ok = d && Parse(p, d, &encoding);
    fclose(f);
    if (!ok && (encoding == Encoding::kFoundExplicit || encoding == Encoding::kFoundImplicit))
        RefuseWithoutTransferSyntax(p, encoding);
    if (!ok) {
        FreeDicom(d);
        return 0;
    }
    file->info.image_count = 1;
    file->info.frame_count = d->frame_count;
    file->info.bytes_per_pixel = uint64_t{d->bits_allocated} / 8 * (d->layout ? 3 : 1);
    file->info.width = d->columns;
    file->info.height = d->rows;
    file->info.frame_interval = 0;
    file->dicom_reader = d;
    return 1;
}

int32_t codec_dicom_read(codec_file* file, uint64_t image, uint64_t first, uint64_t count, void* buffer) {
    const CodecDicom* d = file->dicom_reader;
    if (!d || image != 0 || first > d->frame_count || count > d->frame_count - first) return 0;
    const uint64_t pixels = uint64_t{d->columns} * d->rows;
    const uint64_t sample_bytes = d->bits_allocated / 8u;
    const uint64_t samples = pixels * (d->layout ? 3u : 1u);
    // Colour samples are kept as stored unless signed; grey ones take their
    // Bits Stored.
    const bool convert = d->is_signed || (d->layout == 0 && sample_bytes == 2 && d->bits_stored < 16);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i, out += d->frame_bytes) {
        const uint8_t* src = d->frames + (first + i) * d->frame_bytes;
        if (d->layout == 2) {
            // R, G and B planes one after another, interleaved.
            const uint64_t plane = pixels * sample_bytes;
            for (uint64_t x = 0; x < pixels; ++x)
                for (uint64_t c = 0; c < 3; ++c)
                    memcpy(out + (3 * x + c) * sample_bytes, src + c * plane + x * sample_bytes, sample_bytes);
        } else {
            memcpy(out, src, d->frame_bytes);
        }
        if (!convert) continue;
        if (sample_bytes == 1) {
            for (uint64_t x = 0; x < samples; ++x) out[x] = static_cast<uint8_t>(SampleValue(out[x], 8, d->bits_stored, true));
            continue;
        }
        for (uint64_t x = 0; x < samples; ++x) {
            const uint16_t v = static_cast<uint16_t>(SampleValue(CodecLe16(out + 2 * x), 16, d->bits_stored, d->is_signed));
            memcpy(out + 2 * x, &v, 2);
        }
    }
    return 1;
}

int32_t codec_dicom_close(codec_file* file) {
    FreeDicom(file->dicom_reader);
    file->dicom_reader = nullptr;
    return 1;
}
