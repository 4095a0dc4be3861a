// BMP files, read and written by our own code.
//
// The reader takes uncompressed and bit-field Windows bitmaps of 1, 4, 8,
// 16, 24 and 32 bits per pixel, OS/2 1.x bitmaps (12-byte core header)
// of 1, 4, 8 and 24 bits and uncompressed OS/2 2.x bitmaps (64-byte
// header), and keeps the stored rows as they are; a
// frame is decoded from them on read, as 8-bit grey for 8-bit files with
// the full grey palette and as 24-bit RGB otherwise. Every index names an
// entry of the palette (checked at open), so no pixel is made up. The
// writer keeps the one frame in memory and writes the whole file when the
// handle closes.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/codec_bytes.h"
#include "media/codec_formats.h"
#include "media/codec_reason.h"

struct CodecBitmap {
    uint32_t width;
    uint32_t height;
    uint16_t bits;         // per pixel as stored
    uint32_t colours;      // palette entries read
    uint8_t palette[256][3];  // R, G, B; entries not read stay black
    uint32_t mask[3];      // red, green, blue fields, normalised to bit 0
    uint32_t shift[3];     // right shift that brings each field to bit 0
    int32_t scale[3];      // field width - 8: >= 0 shifts right, < 0 widens to full scale
    uint64_t stride;       // bytes per stored row
    uint8_t* rows;         // stored rows, bottom row first
    char* path;            // writing: the file made at close
};

namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kCoreHeaderBytes = 12;  // OS/2 1.x
constexpr uint32_t kOs2HeaderBytes = 64;   // OS/2 2.x, whole

void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

uint64_t RowStride(uint64_t bits, uint64_t width) { return (bits * width + 31) / 32 * 4; }

void FreeBitmap(CodecBitmap* b) {
    if (!b) return;
    free(b->rows);
    free(b->path);
    free(b);
}

// Derives the shift, field and scale of one channel from its mask, whose
// bits are contiguous (checked before); a zero mask gives a channel that
// reads 0, as ImageMagick shows it.
void SetChannel(CodecBitmap* b, int c, uint32_t mask) {
    if (mask == 0) {
        b->mask[c] = b->shift[c] = 0;
        b->scale[c] = 0;
        return;
    }
    const uint32_t shift = static_cast<uint32_t>(std::countr_zero(mask));
    const uint32_t field = mask >> shift;
    b->mask[c] = field;
    b->shift[c] = shift;
    b->scale[c] = std::popcount(field) - 8;
}

uint8_t Channel(const CodecBitmap& b, int c, uint32_t value) {
    uint32_t v = (value >> b.shift[c]) & b.mask[c];
    // A field of 8 bits or more keeps its top 8 (18-bit fields as well as
    // 16-bit ones), as bmpsuite's reference pictures show them.
    if (b.scale[c] >= 0) return static_cast<uint8_t>(v >> b.scale[c]);
    // A field narrower than 8 bits reaches full scale by repeating its bits
    // below it (5-bit 31 reads 255, 3 reads 24), as ImageMagick, ffmpeg and
    // PIL widen 16-bit bitmaps; a plain shift would leave white at 248.
    const int width = 8 + b.scale[c];
    v <<= 8 - width;
    uint32_t wide = v;
    for (int s = width; s < 8; s += width) wide |= v >> s;
    return static_cast<uint8_t>(wide);
}

KV_CODEC_REASON(kBmpCut, kCodecOpenDamaged, "bmp.cut",
                L"ファイルが途中で切れています（ヘッダー、パレット、画素の行のどれかが足りません）",
                L"The file ends before its headers, palette or pixel rows do");
KV_CODEC_REASON(kBmpHeader, kCodecOpenDamaged, "bmp.header",
                L"ヘッダーにビットマップとしてありえない値があります",
                L"The header holds a value no bitmap has");
KV_CODEC_REASON(kBmpHeaderSize, kCodecOpenUnsupported, "bmp.header_size",
                L"この大きさのヘッダーのBMPには対応していません",
                L"BMP with a header of this size is not supported");
KV_CODEC_REASON(kBmpTopDown, kCodecOpenUnsupported, "bmp.top_down",
                L"行が上から下へ並んだBMP（高さが負の値）には対応していません",
                L"BMP with its rows stored top down (a negative height) is not supported");
KV_CODEC_REASON(kBmpRle, kCodecOpenUnsupported, "bmp.rle",
                L"ランレングス圧縮のBMPには対応していません",
                L"Run-length encoded BMP is not supported");
KV_CODEC_REASON(kBmpCompression, kCodecOpenUnsupported, "bmp.compression",
                L"この圧縮方式のBMPには対応していません",
                L"BMP of this compression is not supported");
KV_CODEC_REASON(kBmpDepth, kCodecOpenUnsupported, "bmp.depth",
                L"このビット数の画素のBMPには対応していません",
                L"BMP with pixels of this many bits is not supported");
KV_CODEC_REASON(kBmpFields, kCodecOpenUnsupported, "bmp.fields",
                L"重なる、とぎれる、または画素の外にはみ出すビットフィールドのBMPには対応していません",
                L"BMP whose bit fields overlap, have gaps or lie outside the pixel is not supported");
KV_CODEC_REASON(kBmpPaletteSize, kCodecOpenDamaged, "bmp.palette_size",
                L"パレットの色数が画素のビット数で表せる数を超えています",
                L"The palette holds more colours than the pixels' bits can name");
KV_CODEC_REASON(kBmpPaletteIndex, kCodecOpenDamaged, "bmp.palette_index",
                L"パレットにない色を指す画素があります",
                L"A pixel names a colour past the end of the palette");

// The fields of the information header the reader uses, from a Windows
// header or an OS/2 1.x core header (12 bytes: 16-bit width and height, no
// compression, 3-byte colour table entries).
struct InfoFields {
    uint32_t header_size;
    int64_t width;
    int64_t height;
    uint16_t planes;
    uint16_t bits;
    uint32_t compression;
    uint32_t colours_used;
    uint32_t entry_bytes;  // of a colour table entry
    bool os2;              // an OS/2 2.x header: compressions 3 and 4 are OS/2's own
};

// Windows information headers: the 40-byte one and the versions that
// extend it (52 and 56 bytes with the masks inside, 108 and 124).
bool WindowsHeaderSize(uint32_t size) {
    return size == kInfoHeaderBytes || size == 52 || size == 56 || size == 108 || size == 124;
}

// Where a Windows header's compression ends: the fields up to it tell the
// bitmap's kind.
constexpr uint32_t kKindFieldsBytes = 20;

// Reads the file header and as much of the information header as the file
// holds; false, with the reason, on a header size the reader does not know
// or a file that ends before the fields that tell the bitmap's kind (a
// file of another magic is no bitmap: the facade tells that). A header cut
// after those fields is the caller's to say, once the kind is judged.
bool ReadHeaders(FILE* f, uint8_t (&head)[kFileHeaderBytes + kInfoHeaderBytes], InfoFields* i) {
    memset(head, 0, sizeof head);
    const size_t got = fread(head, 1, sizeof head, f);
    if (got < 2 || head[0] != 'B' || head[1] != 'M') return false;
    if (got < kFileHeaderBytes + 4) return codec_refusef(kBmpCut, "file header");
    const uint8_t* info = head + kFileHeaderBytes;
    const uint32_t held = static_cast<uint32_t>(got - kFileHeaderBytes);  // at most 40
    i->header_size = CodecLe32(info);
    if (i->header_size < kCoreHeaderBytes) return codec_refusef(kBmpHeader, "a header of %u bytes", i->header_size);
    if (i->header_size == kCoreHeaderBytes) {
        if (held < kCoreHeaderBytes) return codec_refusef(kBmpCut, "information header");
        i->width = CodecLe16(info + 4);
        i->height = CodecLe16(info + 6);
        i->planes = CodecLe16(info + 8);
        i->bits = CodecLe16(info + 10);
        i->compression = 0;
        i->colours_used = 0;
        i->entry_bytes = 3;
        return true;
    }
    // OS/2 2.x headers are 16 to 64 bytes long; their first 40 bytes are
    // laid out as a Windows header's, but their compressions 3 and 4 mean
    // other things. The whole 64-byte header, which OS/2 and the tools
    // that write its bitmaps use, is read; shorter ones leave fields to
    // defaults no file states, so no layout is guessed.
    i->os2 = i->header_size == kOs2HeaderBytes;
    if (!WindowsHeaderSize(i->header_size) && !i->os2) {
        if (i->header_size >= 16 && i->header_size <= 64)
            return codec_refusef(kBmpHeaderSize, "a header of %u bytes, as OS/2 2.x writes", i->header_size);
        return codec_refusef(kBmpHeaderSize, "a header of %u bytes", i->header_size);
    }
    if (held < kKindFieldsBytes) return codec_refusef(kBmpCut, "information header");
    i->width = static_cast<int32_t>(CodecLe32(info + 4));
    i->height = static_cast<int32_t>(CodecLe32(info + 8));
    i->planes = CodecLe16(info + 12);
    i->bits = CodecLe16(info + 14);
    i->compression = CodecLe32(info + 16);
    i->colours_used = CodecLe32(info + 32);
    i->entry_bytes = 4;
    return true;
}

const char* const kChannelNames[3] = {"red", "green", "blue"};

// True when the first `known` bit-field masks (the file may end among
// them) can be read as they are: each one's bits contiguous and inside a
// pixel of `bits` bits, no two sharing a bit. A zero mask is a channel
// that reads 0.
bool FieldsRead(const uint32_t (&masks)[3], int known, uint16_t bits) {
    for (int c = 0; c < known; ++c) {
        const uint32_t m = masks[c];
        if (bits < 32 && (m >> bits) != 0)
            return codec_refusef(kBmpFields, "the %s field 0x%08X lies outside %u-bit pixels", kChannelNames[c], m,
                                 bits);
        const uint32_t field = m == 0 ? 0 : m >> std::countr_zero(m);
        if ((field & (field + 1)) != 0)
            return codec_refusef(kBmpFields, "the %s field 0x%08X has gaps", kChannelNames[c], m);
        for (int o = 0; o < c; ++o)
            if ((masks[o] & m) != 0)
                return codec_refusef(kBmpFields, "the %s and %s fields overlap (0x%08X, 0x%08X)", kChannelNames[o],
                                     kChannelNames[c], masks[o], m);
    }
    return true;
}

// True for a bitmap of a layout the reader reads; otherwise false with the
// reason. A well-formed bitmap of a kind not read is not supported whether
// or not its pixel data lies whole inside the file: the headers told its
// kind, and a cut in data that would not be decoded says nothing more.
bool LayoutRead(const InfoFields& i) {
    const bool core = i.header_size == kCoreHeaderBytes;
    if (i.planes != 1) return codec_refusef(kBmpHeader, "%u planes", i.planes);
    if (i.width <= 0) return codec_refusef(kBmpHeader, "width %lld", static_cast<long long>(i.width));
    if (i.height == 0 || i.height == INT32_MIN)
        return codec_refusef(kBmpHeader, "height %lld", static_cast<long long>(i.height));
    const uint16_t bits = i.bits;
    const bool depth_read = core ? bits == 1 || bits == 4 || bits == 8 || bits == 24
                                 : bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    // Windows CE's 2-bit bitmaps and 64-bit ones are bitmaps still.
    const bool depth_known = depth_read || (!core && (bits == 2 || bits == 64));
    if (!depth_known && i.compression != 4 && i.compression != 5)
        return codec_refusef(kBmpHeader, "%u bits per pixel", bits);
    auto refuse = [](const CodecReason& reason, const char* detail) {
        codec_refuse(reason, detail);
        return false;
    };
    if (i.os2 && (i.compression == 3 || i.compression == 4))
        return refuse(kBmpCompression, i.compression == 3 ? "OS/2 Huffman 1D" : "OS/2 RLE24");
    if (i.os2 && i.compression > 4) return codec_refusef(kBmpHeader, "compression %u", i.compression);
    switch (i.compression) {
    case 0: break;
    case 3:
        if (bits != 16 && bits != 32 && depth_known) return codec_refusef(kBmpHeader, "bit fields at %u bits", bits);
        break;
    case 1:
    case 2: {
        const uint16_t rle_bits = i.compression == 1 ? 8 : 4;
        if (bits != rle_bits) return codec_refusef(kBmpHeader, "RLE%u at %u bits", rle_bits, bits);
        return refuse(kBmpRle, i.compression == 1 ? "RLE8" : "RLE4");
    }
    case 4: return refuse(kBmpCompression, "a JPEG picture inside");
    case 5: return refuse(kBmpCompression, "a PNG picture inside");
    case 6:
        if (bits != 16 && bits != 32) return codec_refusef(kBmpHeader, "bit fields with alpha at %u bits", bits);
        return refuse(kBmpCompression, "bit fields with alpha");
    case 11:
    case 12:
    case 13: return refuse(kBmpCompression, "CMYK");
    default: return codec_refusef(kBmpHeader, "compression %u", i.compression);
    }
    if (!depth_read) {
        char detail[32];
        snprintf(detail, sizeof detail, "%u bits per pixel", bits);
        return refuse(kBmpDepth, detail);
    }
    if (i.height < 0) return refuse(kBmpTopDown, nullptr);
    return true;
}

// True when the file was read whole: header, palette or masks, and rows.
bool ReadBitmap(FILE* f, uint64_t file_size, CodecBitmap* b) {
    uint8_t head[kFileHeaderBytes + kInfoHeaderBytes];
    InfoFields i{};
    if (!ReadHeaders(f, head, &i)) return false;
    const uint32_t data_offset = CodecLe32(head + 10);
    if (!LayoutRead(i)) return false;
    const bool core = i.header_size == kCoreHeaderBytes;
    const uint16_t bits = i.bits;
    b->width = static_cast<uint32_t>(i.width);
    b->height = static_cast<uint32_t>(i.height);
    b->bits = bits;
    b->stride = RowStride(bits, b->width);

    // Bit-field masks lie in the header from byte 40 when it is that long,
    // else right after it; the bytes of a longer header are skipped. Masks
    // the reader does not take make the file not supported however it is
    // cut after them.
    uint64_t at = kFileHeaderBytes + (core ? kCoreHeaderBytes : kInfoHeaderBytes);
    const uint64_t header_end = uint64_t{kFileHeaderBytes} + i.header_size;
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return codec_refusef(kBmpCut, "information header");
    if (i.compression == 3) {
        uint8_t extra[12] = {};
        const size_t got = fread(extra, 1, sizeof extra, f);
        const uint32_t masks[3] = {CodecLe32(extra), CodecLe32(extra + 4), CodecLe32(extra + 8)};
        if (!FieldsRead(masks, static_cast<int>(got / 4), bits)) return false;
        if (header_end > file_size) return codec_refusef(kBmpCut, "information header");
        if (got != sizeof extra) return codec_refusef(kBmpCut, "bit-field masks");
        at += sizeof extra;
        for (int c = 0; c < 3; ++c) SetChannel(b, c, masks[c]);
    } else {
        if (header_end > file_size) return codec_refusef(kBmpCut, "information header");
        // Without bit fields 16-bit pixels hold 5 bits a channel, 32-bit
        // ones 8.
        const uint32_t masks[3] = {bits == 16 ? 0x7C00u : 0xFF0000u, bits == 16 ? 0x03E0u : 0x00FF00u,
                                   bits == 16 ? 0x001Fu : 0x0000FFu};
        for (int c = 0; c < 3; ++c) SetChannel(b, c, masks[c]);
    }
    if (at < header_end) {
        if (fseeko(f, static_cast<off_t>(header_end), SEEK_SET) != 0) return codec_refusef(kBmpCut, "header");
        at = header_end;
    }
    // Where the pixels may start: past the palette of an indexed bitmap;
    // any colour table of a deeper one is not used, so right after the
    // header (and masks).
    uint64_t pixels_earliest = at;
    const uint32_t size = i.entry_bytes;  // B, G, R, and a reserved byte after a Windows header
    if (bits <= 8) {
        const uint32_t most = 1u << bits;
        uint32_t colours = i.colours_used ? i.colours_used : most;
        if (colours > most) return codec_refusef(kBmpPaletteSize, "%u colours at %u bits", colours, bits);
        // An OS/2 1.x palette ends where the pixels start: it may hold
        // fewer entries than the bits can name.
        if (core && data_offset >= at && data_offset < at + uint64_t{colours} * size)
            colours = static_cast<uint32_t>((data_offset - at) / size);
        uint8_t entries[256 * 4];
        if (fread(entries, size, colours, f) != colours) return codec_refusef(kBmpCut, "palette");
        for (uint32_t e = 0; e < colours; ++e) {
            b->palette[e][0] = entries[size * e + 2];
            b->palette[e][1] = entries[size * e + 1];
            b->palette[e][2] = entries[size * e];
        }
        b->colours = colours;
        at += uint64_t{colours} * size;
        pixels_earliest = at;
    } else {
        at += uint64_t{i.colours_used} * size;
    }

    // The pixels start at the data offset when that lies inside the file
    // where they may start, else right after the palette or colour table.
    if (data_offset >= pixels_earliest && data_offset < file_size) at = data_offset;
    uint64_t data_bytes;
    if (__builtin_mul_overflow(b->stride, uint64_t{b->height}, &data_bytes) || at > file_size ||
        data_bytes > file_size - at)
        return codec_refusef(kBmpCut, "%llu bytes of pixel rows, %llu in the file",
                             static_cast<unsigned long long>(b->stride) * b->height,
                             static_cast<unsigned long long>(at < file_size ? file_size - at : 0));
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return codec_refusef(kBmpCut, "pixel rows");
    b->rows = static_cast<uint8_t*>(malloc(data_bytes ? data_bytes : 1));
    if (!b->rows) {
        codec_refuse(kCodecReasonNoMemory);
        return false;
    }
    if (fread(b->rows, 1, data_bytes, f) != data_bytes) return codec_refusef(kBmpCut, "pixel rows");
    return true;
}

unsigned Index(const uint8_t* row, uint64_t x, unsigned bits) {
    const uint64_t bit = x * bits;
    return (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
}

// True when every pixel of an indexed bitmap names an entry of its palette:
// a colour past the palette is no colour the file gives.
bool IndicesInPalette(const CodecBitmap& b) {
    if (b.bits > 8 || b.colours >= (1u << b.bits)) return true;
    for (uint64_t y = 0; y < b.height; ++y) {
        const uint8_t* row = b.rows + y * b.stride;
        for (uint64_t x = 0; x < b.width; ++x) {
            const unsigned index = Index(row, x, b.bits);
            if (index >= b.colours)
                return codec_refusef(kBmpPaletteIndex, "index %u, a palette of %u colours", index, b.colours);
        }
    }
    return true;
}

// An 8-bit bitmap whose 256 palette entries all are (i, i, i).
bool IsGreyRamp(const CodecBitmap& b) {
    if (b.bits != 8 || b.colours != 256) return false;
    for (uint32_t i = 0; i < 256; ++i)
        if (b.palette[i][0] != i || b.palette[i][1] != i || b.palette[i][2] != i) return false;
    return true;
}

// 16- or 32-bit pixels through the channel masks.
template <int Bytes>
void BitFieldRow(const CodecBitmap& b, const uint8_t* src, uint8_t* dest) {
    for (uint64_t x = 0; x < b.width; ++x, dest += 3, src += Bytes) {
        const uint32_t v = Bytes == 2 ? CodecLe16(src) : CodecLe32(src);
        for (int c = 0; c < 3; ++c) dest[c] = Channel(b, c, v);
    }
}

// One stored row as frame pixels: indices for grey files, else R, G, B.
void DecodeRow(const CodecBitmap& b, const uint8_t* src, uint8_t* dest, bool grey) {
    const uint64_t w = b.width;
    switch (b.bits) {
    case 1:
    case 4:
    case 8:
        if (grey) {
            memcpy(dest, src, w);
            return;
        }
        for (uint64_t x = 0; x < w; ++x, dest += 3) memcpy(dest, b.palette[Index(src, x, b.bits)], 3);
        return;
    case 16: BitFieldRow<2>(b, src, dest); return;
    case 24:
        for (uint64_t x = 0; x < w; ++x, dest += 3, src += 3) {
            dest[0] = src[2];
            dest[1] = src[1];
            dest[2] = src[0];
        }
        return;
    case 32: BitFieldRow<4>(b, src, dest); return;
    }
}

bool WriteAll(FILE* f, const void* data, size_t n) { return fwrite(data, 1, n, f) == n; }

}  // namespace

int32_t codec_bmp_open(codec_file* file, const char* path) {
    uint64_t size;
    FILE* f = CodecOpenRegularFile(path, &size);
    if (!f) return 0;
    CodecBitmap* b = static_cast<CodecBitmap*>(calloc(1, sizeof(CodecBitmap)));
    if (!b) codec_refuse(kCodecReasonNoMemory);
    const bool ok = b && ReadBitmap(f, size, b) && IndicesInPalette(*b);
    fclose(f);
    if (!ok) {
        FreeBitmap(b);
        return 0;
    }
    file->info.image_count = 1;
    file->info.frame_count = 1;
    file->info.bytes_per_pixel = IsGreyRamp(*b) ? 1 : 3;
    file->info.width = b->width;
    file->info.height = b->height;
    file->info.frame_interval = 0;
    file->bmp_reader = b;
    return 1;
}

int32_t codec_bmp_read(codec_file* file, uint64_t image, uint64_t first, uint64_t count, void* buffer) {
    const CodecBitmap* b = file->bmp_reader;
    if (!b || image != 0 || first != 0 || count > 1) return 0;
    if (count == 0) return 1;
    const bool grey = file->info.bytes_per_pixel == 1;
    const uint64_t out_stride = uint64_t{b->width} * file->info.bytes_per_pixel;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint64_t y = 0; y < b->height; ++y)
        DecodeRow(*b, b->rows + (b->height - 1 - y) * b->stride, out + y * out_stride, grey);
    return 1;
}

int32_t codec_bmp_create(codec_file* file, const char* path) {
    const codec_file_info& info = file->info;
    if (info.frame_count != 1 || (info.bytes_per_pixel != 1 && info.bytes_per_pixel != 3)) return 0;
    if (info.width > 0x7FFFFFFF || info.height > 0x7FFFFFFF) return 0;
    const uint16_t bits = static_cast<uint16_t>(info.bytes_per_pixel * 8);
    const uint64_t stride = RowStride(bits, info.width);
    const uint64_t palette = bits == 8 ? 256 * 4 : 0;
    uint64_t data;
    if (__builtin_mul_overflow(stride, info.height, &data) ||
        data > 0xFFFFFFFFull - kFileHeaderBytes - kInfoHeaderBytes - palette)
        return 0;  // the file size field holds less than 4 GiB
    CodecBitmap* b = static_cast<CodecBitmap*>(calloc(1, sizeof(CodecBitmap)));
    if (!b) return 0;
    b->rows = static_cast<uint8_t*>(calloc(data ? data : 1, 1));
    b->path = strdup(path);  // nothing reaches the disk before close
    if (!b->rows || !b->path) {
        FreeBitmap(b);
        return 0;
    }
    b->width = static_cast<uint32_t>(info.width);
    b->height = static_cast<uint32_t>(info.height);
    b->bits = bits;
    b->stride = stride;
    if (bits == 8) {
        b->colours = 256;
        for (uint32_t i = 0; i < 256; ++i) b->palette[i][0] = b->palette[i][1] = b->palette[i][2] = static_cast<uint8_t>(i);
    }
    file->bmp_writer = b;
    return 1;
}

int32_t codec_bmp_write(codec_file* file, uint64_t image, uint64_t count, const void* buffer) {
    CodecBitmap* b = file->bmp_writer;
    if (!b || image != 0 || count > 1) return 0;
    if (count == 0) return 1;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    const uint64_t w = b->width;
    for (uint64_t y = 0; y < b->height; ++y) {
        uint8_t* row = b->rows + (b->height - 1 - y) * b->stride;
        if (b->bits == 8) {
            memcpy(row, in + y * w, w);
            continue;
        }
        const uint8_t* src = in + y * w * 3;
        for (uint64_t x = 0; x < w; ++x, row += 3, src += 3) {
            row[0] = src[2];
            row[1] = src[1];
            row[2] = src[0];
        }
    }
    return 1;
}

int32_t codec_bmp_close(codec_file* file) {
    if (CodecBitmap* b = file->bmp_reader) {
        FreeBitmap(b);
        file->bmp_reader = nullptr;
    }
    CodecBitmap* b = file->bmp_writer;
    if (!b) return 1;
    file->bmp_writer = nullptr;
    const uint32_t palette_bytes = b->bits == 8 ? 256 * 4 : 0;
    const uint64_t data_bytes = b->stride * b->height;
    const uint32_t data_offset = kFileHeaderBytes + kInfoHeaderBytes + palette_bytes;
    uint8_t head[kFileHeaderBytes + kInfoHeaderBytes] = {'B', 'M'};
    PutLe32(head + 2, static_cast<uint32_t>(data_offset + data_bytes));
    PutLe32(head + 10, data_offset);
    uint8_t* info = head + kFileHeaderBytes;
    PutLe32(info, kInfoHeaderBytes);
    PutLe32(info + 4, b->width);
    PutLe32(info + 8, b->height);
    PutLe16(info + 12, 1);
    PutLe16(info + 14, b->bits);
    PutLe32(info + 20, static_cast<uint32_t>(data_bytes));
    uint8_t entries[256 * 4] = {};
    for (uint32_t i = 0; i < 256; ++i) {
        entries[4 * i] = b->palette[i][2];
        entries[4 * i + 1] = b->palette[i][1];
        entries[4 * i + 2] = b->palette[i][0];
    }
    bool ok = false;
    // Writes the path it is given: callers pass the temporary of an
    // AtomicSave, renamed over the target once the file is complete.
    if (FILE* f = fopen(b->path, "wb")) {
        ok = WriteAll(f, head, sizeof head) && WriteAll(f, entries, palette_bytes) && WriteAll(f, b->rows, data_bytes);
        ok = fclose(f) == 0 && ok;
    }
    FreeBitmap(b);
    return ok ? 1 : 0;
}
