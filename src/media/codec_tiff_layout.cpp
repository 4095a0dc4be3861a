// The layout of one TIFF page, decided from its own directory: which
// samples it holds and how they are stored, or the reason it cannot be
// read. Tags the format gives a default take it; a layout the format
// allows and this reader does not decode is "not supported", a directory
// that contradicts itself or the file "damaged", and each says which.
#include <cstdio>
#include <cstring>

#include "media/codec_tiff.h"

// Layouts the format allows that the reader does not decode.
KV_CODEC_REASON(kTiffTiled, kCodecOpenUnsupported, "tiff.tiled", L"タイル分割のTIFFは読めません",
                L"Tiled TIFF pages are not read");
KV_CODEC_REASON(kTiffCompression, kCodecOpenUnsupported, "tiff.compression", L"この圧縮方式のTIFFは読めません",
                L"This TIFF compression is not read");
KV_CODEC_REASON(kTiffPlanar, kCodecOpenUnsupported, "tiff.planar", L"色ごとに面を分けて格納したTIFFは読めません",
                L"TIFF samples stored in separate planes are not read");
KV_CODEC_REASON(kTiffPredictor, kCodecOpenUnsupported, "tiff.predictor",
                L"この予測方式(Predictor)のTIFFは読めません", L"This TIFF predictor is not read for these samples");
KV_CODEC_REASON(kTiffColourSpace, kCodecOpenUnsupported, "tiff.colour_space", L"この色空間のTIFFは読めません",
                L"This TIFF colour space is not read");
KV_CODEC_REASON(kTiffDepth, kCodecOpenUnsupported, "tiff.depth", L"このビット深度のTIFFは読めません",
                L"This TIFF sample depth is not read");
KV_CODEC_REASON(kTiffUnequal, kCodecOpenUnsupported, "tiff.unequal_samples",
                L"ビット深度や形式の異なるサンプルが混在するTIFFは読めません",
                L"TIFF samples of unequal depths or formats are not read");
KV_CODEC_REASON(kTiffSampleFormat, kCodecOpenUnsupported, "tiff.sample_format",
                L"このサンプル形式(SampleFormat)のTIFFは読めません", L"This TIFF sample format is not read");
KV_CODEC_REASON(kTiffPacking, kCodecOpenUnsupported, "tiff.packing",
                L"10・14ビットのサンプルはカメラの格納形式のものだけ読めます",
                L"TIFF samples of 10 or 14 bits are read only in camera layouts");
KV_CODEC_REASON(kTiffLayoutUnproven, kCodecOpenUnsupported, "tiff.layout_unproven",
                L"10・14ビットのサンプルの格納形式を判別できません",
                L"The layout of the 10- or 14-bit samples cannot be told");
KV_CODEC_REASON(kTiffNoPhotometric, kCodecOpenUnsupported, "tiff.photometric_missing",
                L"PhotometricInterpretationがなく、複数のサンプルの色空間がわかりません",
                L"Without PhotometricInterpretation the colour space of several samples is unknown");

// Directories that contradict themselves or the file.
KV_CODEC_REASON(kTiffTagMissing, kCodecOpenDamaged, "tiff.tag_missing", L"TIFFに必要なタグがありません",
                L"A tag the TIFF page needs is missing");
KV_CODEC_REASON(kTiffTagValue, kCodecOpenDamaged, "tiff.tag_value",
                L"TIFFのタグの値の型か範囲が不正です",
                L"A TIFF tag has a value of the wrong type or out of range");
KV_CODEC_REASON(kTiffValuesPastEnd, kCodecOpenDamaged, "tiff.values_past_end",
                L"TIFFのタグの値がファイルの終わりを越えています",
                L"A TIFF tag's values run past the end of the file");
KV_CODEC_REASON(kTiffSize, kCodecOpenDamaged, "tiff.size", L"TIFFの画像サイズが0か、大きすぎます",
                L"The TIFF page's size is zero or too large");
KV_CODEC_REASON(kTiffSamples, kCodecOpenDamaged, "tiff.samples",
                L"TIFFのサンプル数が色空間に合っていません",
                L"The number of samples does not fit the TIFF page's colour space");
KV_CODEC_REASON(kTiffColourMap, kCodecOpenDamaged, "tiff.colour_map",
                L"TIFFのカラーマップがないか、大きさが合っていません",
                L"The TIFF colour map is missing or of the wrong size");
KV_CODEC_REASON(kTiffStripTables, kCodecOpenDamaged, "tiff.strip_tables",
                L"TIFFのストリップの表が画像に合っていません",
                L"The TIFF strip tables do not fit the page");
KV_CODEC_REASON(kTiffStripsPastEnd, kCodecOpenDamaged, "tiff.strips_past_end",
                L"TIFFのストリップがファイルの終わりを越えています",
                L"TIFF strips run past the end of the file");
KV_CODEC_REASON(kTiffPageBytes, kCodecOpenDamaged, "tiff.page_bytes",
                L"TIFFのページがファイルに収まる以上の画素を宣言しています",
                L"The TIFF page declares more pixels than the file can hold");

bool TiffRefuseTag(const TiffSource& source, const TiffDirectory& d, int slot) {
    if (d.past_end[slot]) {
        const TiffEntry& e = d.entry[slot];
        return codec_refusef(kTiffValuesPastEnd, "%s: %llu bytes at byte %llu, file of %llu bytes", TiffTagName(slot),
                             static_cast<unsigned long long>(uint64_t{TiffTypeBytes(e.type)} * e.count),
                             static_cast<unsigned long long>(e.values), static_cast<unsigned long long>(source.size));
    }
    return codec_refusef(kTiffTagValue, "%s", TiffTagName(slot));
}

namespace {

using D = TiffDirectory;

constexpr uint64_t kMaxDimension = 0x7FFFFFFF;

// Sample formats.
constexpr uint32_t kUnsigned = 1;
constexpr uint32_t kSigned = 2;
constexpr uint32_t kFloat = 3;
constexpr uint32_t kUntyped = 4;  // data of no stated type: taken as unsigned

const char* CompressionName(uint32_t c) {
    switch (c) {
    case 2: return " (CCITT modified Huffman)";
    case 3: return " (CCITT Group 3)";
    case 4: return " (CCITT Group 4)";
    case 6: return " (old-style JPEG)";
    case 7: return " (JPEG)";
    case 8:
    case 32946: return " (Deflate)";
    case 32809: return " (ThunderScan)";
    case 32895: return " (IT8 CT)";
    case 32908:
    case 32909: return " (Pixar)";
    case 34661: return " (JBIG)";
    case 34676:
    case 34677: return " (SGILog)";
    case 34712: return " (JPEG 2000)";
    case 34887: return " (LERC)";
    case 34925: return " (LZMA)";
    case 50000: return " (Zstandard)";
    case 50001: return " (WebP)";
    case 50002: return " (JPEG XL)";
    }
    return "";
}

const char* PhotometricName(uint32_t p) {
    switch (p) {
    case 6: return " (YCbCr)";
    case 8: return " (CIE L*a*b*)";
    case 9: return " (ICC L*a*b*)";
    case 10: return " (ITU L*a*b*)";
    case 32803: return " (colour filter array)";
    case 32844: return " (LogL)";
    case 32845: return " (LogLuv)";
    case 51177: return " (depth)";
    }
    return "";
}

const char* SampleFormatName(uint32_t f) {
    switch (f) {
    case 5: return " (complex integer)";
    case 6: return " (complex float)";
    }
    return "";
}

// A tag that holds one value per sample (bits per sample, sample format):
// its first value, or `fallback` when absent. Every value of the page's
// `samples` that the tag holds must be equal; samples of different depths
// or formats are a layout the reader does not take (`unequal` set).
bool UniformTag(const TiffSource& s, const TiffDirectory& d, int slot, uint32_t fallback, uint32_t samples,
                uint32_t* value, bool* unequal) {
    *unequal = false;
    if (!TiffIntegerTag(s, d, slot, fallback, value)) return false;
    if (!d.present[slot]) return true;
    TiffCursor values(s, d.entry[slot]);
    for (uint32_t i = 0; i < samples && !values.AtEnd(); ++i) {
        uint32_t v;
        if (!values.Integer(d.entry[slot].type, &v)) return false;
        if (v != *value) *unequal = true;
    }
    return true;
}

uint64_t PackedRowBytes(uint64_t width, uint32_t bits) { return (width * bits + 7) / 8; }

// The verdict on a page under construction: the reader, the directory, and
// where a page of a layout not taken goes.
struct Decision {
    CodecTiffReader& r;
    const TiffDirectory& d;
    TiffPage* p;

    const TiffSource& s() const { return r.source; }

    // A page of a layout the reader does not take is "not supported",
    // whether or not its strips lie whole inside the file: they would not
    // be decoded, so a cut among them says nothing of what is read. Always
    // false.
    template <class... Args>
    bool Unsupported(const CodecReason& reason, const char* format, Args... args) {
        if constexpr (sizeof...(Args) == 0) {
            return codec_refusef(reason, "%s", format);
        } else {
            return codec_refusef(reason, format, args...);
        }
    }

    // A strip that cannot give its pixels makes the whole file damaged.
    bool Cut(uint32_t strip, uint64_t offset, uint64_t bytes) {
        r.damaged = true;
        codec_refusef(kTiffStripsPastEnd, "strip %u: %llu bytes at %llu, file of %llu bytes", strip + 1,
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(s().size));
        return true;
    }

    // True when the tag of `slot` is read, or known to be absent: the
    // directory was read whole, or a higher tag was read from it.
    bool Known(int slot) const { return !d.cut || d.present[slot] || d.last_tag > TiffSlotTag(slot); }

    bool Decide();
    bool Layout(uint32_t photometric);
    bool Tables();
    bool CameraLayout();
    bool Inside();
};

// Fills the sample layout from the photometric interpretation.
bool Decision::Layout(uint32_t photometric) {
    uint32_t bits, samples, format;
    uint32_t fallback_samples = 1;
    if (photometric == 2) fallback_samples = 3;
    if (photometric == 5) fallback_samples = 4;
    bool unequal;
    if (!TiffIntegerTag(s(), d, D::kSamples, fallback_samples, &samples))
        return TiffRefuseTag(s(), d, D::kSamples);
    if (samples == 0) return codec_refusef(kTiffTagValue, "SamplesPerPixel 0");
    if (!UniformTag(s(), d, D::kSampleFormat, kUnsigned, samples, &format, &unequal))
        return TiffRefuseTag(s(), d, D::kSampleFormat);
    if (unequal) return Unsupported(kTiffUnequal, "SampleFormat differs between samples");
    if (format == kUntyped) format = kUnsigned;
    if (format != kUnsigned && format != kSigned && format != kFloat)
        return Unsupported(kTiffSampleFormat, "SampleFormat %u%s", format, SampleFormatName(format));
    if (!UniformTag(s(), d, D::kBits, 1, samples, &bits, &unequal))
        return TiffRefuseTag(s(), d, D::kBits);
    if (unequal) return Unsupported(kTiffUnequal, "BitsPerSample differs between samples");
    if (bits < 1 || bits > 64) return codec_refusef(kTiffTagValue, "BitsPerSample %u", bits);
    const bool is_float = format == kFloat;
    const uint64_t w = p->width;
    switch (photometric) {
    case 0:
    case 1:
    case 34892: {  // linear raw: grey
        p->invert = photometric == 0;
        switch (bits) {
        case 1: p->kind = kTiffGrey1; break;
        case 2: p->kind = kTiffGrey2; break;
        case 4: p->kind = kTiffGrey4; break;
        case 8: p->kind = kTiffGrey8; break;
        case 10: p->kind = kTiffGrey10; break;
        case 12: p->kind = kTiffGrey12; break;
        case 14: p->kind = kTiffGrey14; break;
        case 16: p->kind = kTiffGrey16; break;
        case 32: p->kind = is_float ? kTiffGreyFloat : kTiffGrey32; break;
        default: return Unsupported(kTiffDepth, "grey of %u bits", bits);
        }
        if (bits == 8 || bits == 16 || bits == 32) {
            // Extra samples (alpha) are stepped over.
            p->pixel_bytes = bits / 8 * samples;
            p->row_bytes = w * p->pixel_bytes;
        } else {
            if (samples != 1) return Unsupported(kTiffDepth, "grey of %u bits with %u samples", bits, samples);
            if (bits == 10 || bits == 12) {
                p->row_bytes = w / 2 * 3 + w % 2 * 2;
            } else if (bits == 14) {
                p->row_bytes = w * 2;
            } else {
                p->row_bytes = PackedRowBytes(w, bits);
            }
        }
        break;
    }
    case 2:
        if (samples < 3) return codec_refusef(kTiffSamples, "RGB of %u samples", samples);
        switch (bits) {
        case 8: p->kind = kTiffRgb8; break;
        case 16: p->kind = kTiffRgb16; break;
        case 32: p->kind = is_float ? kTiffRgbFloat : kTiffRgb32; break;
        default: return Unsupported(kTiffDepth, "RGB of %u bits", bits);
        }
        p->pixel_bytes = bits / 8 * samples;
        p->row_bytes = w * p->pixel_bytes;
        break;
    case 3: {
        if (samples != 1 || (bits != 1 && bits != 2 && bits != 4 && bits != 8))
            return Unsupported(kTiffDepth, "palette of %u bits, %u samples", bits, samples);
        const TiffEntry& map = d.entry[D::kColourMap];
        if (!d.present[D::kColourMap]) return codec_refusef(kTiffColourMap, "no ColorMap (320)");
        if (d.bad[D::kColourMap]) return TiffRefuseTag(s(), d, D::kColourMap);
        if (map.type != 3 || map.count != 3u << bits)
            return codec_refusef(kTiffColourMap, "%u values for %u-bit indices, not %u", map.count, bits, 3u << bits);
        p->kind = kTiffPalette;
        p->colour_map = map;
        p->pixel_bytes = bits == 8 ? 1 : 0;  // indices of 8 bits are bytes the predictor can difference
        p->row_bytes = PackedRowBytes(w, bits);
        break;
    }
    case 4:
        if (samples != 1) return codec_refusef(kTiffSamples, "transparency mask of %u samples", samples);
        bits = 1;
        p->kind = kTiffMask;
        p->row_bytes = PackedRowBytes(w, 1);
        break;
    case 5:
        if (samples < 4) return codec_refusef(kTiffSamples, "CMYK of %u samples", samples);
        if (bits != 8) return Unsupported(kTiffDepth, "CMYK of %u bits", bits);
        p->kind = kTiffCmyk8;
        p->pixel_bytes = samples;
        p->row_bytes = w * samples;
        break;
    default:
        return Unsupported(kTiffColourSpace, "PhotometricInterpretation %u%s", photometric,
                           PhotometricName(photometric));
    }
    if (is_float && p->kind != kTiffGreyFloat && p->kind != kTiffRgbFloat)
        return Unsupported(kTiffSampleFormat, "float samples of %u bits", bits);
    // Signed samples are taken for grey and RGB of 8, 16 and 32 bits; other
    // depths, indices, masks and inks are not.
    const bool whole_bytes = p->kind == kTiffGrey8 || p->kind == kTiffGrey16 || p->kind == kTiffGrey32 ||
                             p->kind == kTiffRgb8 || p->kind == kTiffRgb16 || p->kind == kTiffRgb32;
    if (format == kSigned && !whole_bytes)
        return Unsupported(kTiffSampleFormat, "signed samples of %u bits%s", bits,
                           p->kind == kTiffPalette ? " as palette indices" : "");
    // A signed sample of b bits reads as value + 2^(b-1) in the unsigned
    // range of its width, keeping the order of the values: flipping the
    // top bit of the two's complement does that.
    p->sign = format == kSigned ? 1u << (bits - 1) : 0;
    p->bits = static_cast<uint16_t>(bits);
    p->samples = static_cast<uint16_t>(samples);
    return true;
}

// The strip tables: one offset and one byte count for every strip the rows
// need.
bool Decision::Tables() {
    const TiffEntry& offsets = d.entry[D::kStripOffsets];
    const TiffEntry& counts = d.entry[D::kStripBytes];
    for (int slot : {D::kStripOffsets, D::kStripBytes})
        if (d.bad[slot] || !TiffIsIntegerEntry(d.entry[slot]))
            return TiffRefuseTag(s(), d, slot);
    if (offsets.count != counts.count)
        return codec_refusef(kTiffStripTables, "%u offsets, %u byte counts", offsets.count, counts.count);
    if (offsets.count < p->strip_count)
        return codec_refusef(kTiffStripTables, "%u strips for %u rows of %u", offsets.count, p->height,
                             p->rows_per_strip);
    p->strip_offsets = offsets;
    p->strip_bytes = counts;
    return true;
}

// Every strip inside the file: an uncompressed one with all its rows (its
// byte count may declare more than they need), a compressed one with every
// byte its count declares. A file cut short, or whose counts give a strip
// fewer bytes than its rows, has pixels it cannot give: it is damaged,
// never read as rows of 0.
bool Decision::Inside() {
    TiffCursor at(s(), p->strip_offsets), bytes(s(), p->strip_bytes);
    for (uint32_t i = 0; i < p->strip_count; ++i) {
        uint32_t o, n;
        if (!at.Integer(p->strip_offsets.type, &o) || !bytes.Integer(p->strip_bytes.type, &n))
            return codec_refusef(kTiffTagValue, "%s", TiffTagName(D::kStripOffsets));
        const uint64_t need = p->compression == 1 ? TiffStripRows(*p, i) * p->row_bytes : n;
        if (n == 0 || n < need) {
            r.damaged = true;
            return codec_refusef(kTiffStripTables, "strip %u of %u bytes for %llu", i + 1, n,
                          static_cast<unsigned long long>(need));
        }
        if (o > s().size || need > s().size - o) {
            Cut(i, o, need);
            return false;
        }
    }
    return true;
}

// True when a 10- or 14-bit page holds the camera layout (10-bit samples in
// 12-bit pairs, 14-bit samples in two bytes) rather than the format's own
// packing, ceil(width x bits / 8) bytes a row, which the reader does not
// take. The camera rows are the longer ones, so the page's first strip must
// hold at least its rows in the camera layout: an uncompressed strip's byte
// count tells, a compressed strip is counted through its codes without
// being stored. Where both layouts give rows of the same length the page
// cannot tell them apart and is not taken. Each page is decided on its
// own; no more compressed bytes than the file holds are counted at open,
// so that no file makes its opening slow, and a page past that is not
// taken.
bool Decision::CameraLayout() {
    const uint64_t packed = PackedRowBytes(p->width, p->bits);
    if (packed >= p->row_bytes)
        return Unsupported(kTiffLayoutUnproven, "%u bits, %u wide: both layouts give rows of %llu bytes", p->bits,
                           p->width, static_cast<unsigned long long>(packed));
    const uint64_t camera = TiffStripRows(*p, 0) * p->row_bytes;
    uint32_t first_bytes = 0;
    TiffEntryValue(s(), p->strip_bytes, 0, &first_bytes);
    uint64_t count = first_bytes;
    if (p->compression != 1) {
        if (first_bytes > r.probe_budget)
            return Unsupported(kTiffLayoutUnproven, "%u bits: the open has counted the file's bytes once", p->bits);
        r.probe_budget -= first_bytes;
        if (!TiffCountFirstStrip(s(), *p, camera, &count)) {
            r.damaged = true;
            return codec_refusef(kTiffStripsPastEnd, "strip 1 cannot be read");
        }
    }
    if (count < camera)
        return Unsupported(kTiffPacking, "%u bits packed as TIFF packs them", p->bits);
    return true;
}

}  // namespace

uint32_t TiffStripRows(const TiffPage& p, uint64_t s) {
    const uint64_t first = s * p.rows_per_strip;
    const uint64_t left = p.height - first;
    return static_cast<uint32_t>(left < p.rows_per_strip ? left : p.rows_per_strip);
}

uint64_t TiffDecodedBound(uint16_t compression, uint64_t bytes) {
    // An LZW code of at least 9 bits gives a string of at most 4096 bytes;
    // a PackBits run of 2 bytes gives at most 128.
    if (compression == 5) return (bytes * 8 / 9 + 1) * 4096;
    return bytes / 2 * 128 + 128;
}

namespace {

bool ReadablePhotometric(uint32_t p) { return p <= 5 || p == 34892; }

// The layouts the reader does not take are judged first (tiles, the
// compression, the colour space, samples in planes, then the samples
// themselves), before what the page needs to be read: a page of a kind
// not read is not supported however the rest of its directory or file is
// cut. In a directory the file ends inside, a judgement that needs a tag
// the cut may have taken is not made: false, with no reason recorded.
bool Decision::Decide() {
    const TiffSource& s = r.source;
    if (d.present[D::kTileWidth] || d.present[D::kTileOffsets]) {
        uint32_t tw = 0, th = 0;
        TiffIntegerTag(s, d, D::kTileWidth, 0, &tw);
        TiffIntegerTag(s, d, D::kTileLength, 0, &th);
        return codec_refusef(kTiffTiled, "tiles of %u x %u", tw, th);
    }
    if (!Known(D::kCompression)) return false;
    uint32_t compression;
    if (!TiffIntegerTag(s, d, D::kCompression, 1, &compression)) return TiffRefuseTag(s, d, D::kCompression);
    if (compression != 1 && compression != 5 && compression != 32773)
        return Unsupported(kTiffCompression, "Compression %u%s", compression, CompressionName(compression));

    // Without PhotometricInterpretation one sample reads as black is zero,
    // as ImageJ and tifffile read it; the colour space of several samples
    // cannot be told.
    if (!Known(D::kPhotometric)) return false;
    uint32_t photometric = 1;
    if (d.present[D::kPhotometric]) {
        if (!TiffIntegerTag(s, d, D::kPhotometric, 1, &photometric)) return TiffRefuseTag(s, d, D::kPhotometric);
        if (!ReadablePhotometric(photometric))
            return Unsupported(kTiffColourSpace, "PhotometricInterpretation %u%s", photometric,
                               PhotometricName(photometric));
    } else {
        uint32_t samples;
        if (!TiffIntegerTag(s, d, D::kSamples, 1, &samples)) return TiffRefuseTag(s, d, D::kSamples);
        if (samples > 1) return Unsupported(kTiffNoPhotometric, "%u samples", samples);
    }
    uint32_t planar;
    if (!TiffIntegerTag(s, d, D::kPlanar, 1, &planar)) return TiffRefuseTag(s, d, D::kPlanar);
    if (planar == 2) {
        uint32_t samples;
        if (!TiffIntegerTag(s, d, D::kSamples, photometric == 2 ? 3 : photometric == 5 ? 4 : 1, &samples))
            return TiffRefuseTag(s, d, D::kSamples);
        if (samples > 1) return Unsupported(kTiffPlanar, "PlanarConfiguration 2");
    }

    // Tags a directory cut short may have lost are not missing.
    if (!d.cut)
        for (int required : {D::kWidth, D::kHeight, D::kStripOffsets, D::kStripBytes})
            if (!d.present[required]) return codec_refusef(kTiffTagMissing, "%s", TiffTagName(required));
    // RowsPerStrip defaults to 2^32 - 1: the whole page in one strip.
    uint32_t predictor, width, height, rows, fill_order;
    const struct {
        int slot;
        uint32_t fallback;
        uint32_t* value;
    } tags[] = {{D::kPredictor, 1, &predictor},
                {D::kWidth, 0, &width},                {D::kHeight, 0, &height},
                {D::kRowsPerStrip, 0xFFFFFFFFu, &rows}, {D::kFillOrder, 1, &fill_order}};
    for (const auto& t : tags)
        if (!TiffIntegerTag(s, d, t.slot, t.fallback, t.value))
            return TiffRefuseTag(s, d, t.slot);
    if (!d.cut && (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension))
        return codec_refusef(kTiffSize, "%u x %u", width, height);
    p->width = width;
    p->height = height;
    p->compression = static_cast<uint16_t>(compression);
    p->reverse_bits = fill_order == 2;

    if (!Layout(photometric)) return false;
    // Uncompressed strips hold raw samples whatever the predictor says.
    p->predictor = 1;
    if (compression != 1 && predictor != 1) {
        // The horizontal predictor over samples of other depths (32-bit
        // integers or floats, as libtiff writes them) and the floating-point
        // one are well formed, only not undone here.
        const bool applies = p->kind == kTiffGrey8 || p->kind == kTiffGrey16 || p->kind == kTiffRgb8 ||
                             p->kind == kTiffRgb16 || p->kind == kTiffCmyk8 ||
                             (p->kind == kTiffPalette && p->bits == 8);
        if (predictor == 3) return Unsupported(kTiffPredictor, "Predictor 3 (floating point)");
        if (predictor != 2) return codec_refusef(kTiffTagValue, "Predictor %u", predictor);
        if (!applies) return Unsupported(kTiffPredictor, "Predictor 2 over %u-bit samples", p->bits);
        p->predictor = 2;
    }
    if (d.cut) return false;
    uint64_t page_bytes;
    if (__builtin_mul_overflow(p->row_bytes, uint64_t{height}, &page_bytes) || page_bytes > (uint64_t{1} << 62))
        return codec_refusef(kTiffSize, "%u x %u", width, height);

    p->rows_per_strip = rows == 0 || rows > height ? height : rows;
    p->strip_count = static_cast<uint32_t>((uint64_t{height} + p->rows_per_strip - 1) / p->rows_per_strip);
    if (!Tables()) return false;
    if ((p->kind == kTiffGrey10 || p->kind == kTiffGrey14) && !CameraLayout()) return false;
    if (!Inside()) return false;

    // The page's samples must be able to come from the file: stored whole
    // when uncompressed, and within the largest expansion of the file's
    // bytes when compressed. A page the whole file cannot fill (its strips
    // overlapping) is refused before anyone allocates a frame of its size.
    const uint64_t most = compression == 1 ? s.size : TiffDecodedBound(p->compression, s.size);
    if (page_bytes > most) {
        r.damaged = true;
        return codec_refusef(kTiffPageBytes, "%llu bytes of samples from a file of %llu bytes",
                      static_cast<unsigned long long>(page_bytes), static_cast<unsigned long long>(s.size));
    }
    return true;
}

}  // namespace

bool TiffDecidePage(CodecTiffReader& r, uint32_t offset, uint32_t index, TiffPage* p) {
    memset(p, 0, sizeof *p);
    p->index = index;
    TiffDirectory d;
    if (!TiffReadDirectory(r.source, offset, &d)) {
        r.damaged = true;
        return codec_refusef(kTiffChainPastEnd, "directory %u at byte %u cannot be read", index + 1, offset);
    }
    Decision v{r, d, p};
    return v.Decide();
}

bool TiffCutDirectoryNotSupported(CodecTiffReader& r, uint32_t offset) {
    TiffDirectory d;
    if (!TiffReadDirectory(r.source, offset, &d, true)) return false;
    d.cut = true;  // its entries may be whole, its link to the next one is not
    TiffPage page;
    memset(&page, 0, sizeof page);
    Decision v{r, d, &page};
    const bool damaged = r.damaged;
    v.Decide();
    r.damaged = damaged;
    if (codec_refusal() && codec_refusal()->category == kCodecOpenUnsupported) return true;
    codec_refusal_clear();
    return false;
}


uint64_t TiffFrameBytesPerPixel(const TiffPage& p) {
    switch (p.kind) {
    case kTiffGrey1:
    case kTiffGrey2:
    case kTiffGrey4:
    case kTiffGrey8: return 1;
    case kTiffGrey10:
    case kTiffGrey12:
    case kTiffGrey14:
    case kTiffGrey16: return 2;
    case kTiffGrey32:
    case kTiffGreyFloat: return 4;
    case kTiffRgb16: return 6;
    case kTiffRgb32:
    case kTiffRgbFloat: return 12;
    }
    return 3;  // RGB 8, palette, mask, CMYK
}
