// Stacks stored as one directory. ImageJ, and tifffile after it, write a
// stack as a directory whose description declares N frames, stored one
// after another from its first strip; below 4 GiB ImageJ adds a directory
// for each further frame, above it (and tifffile when asked to truncate)
// only the first stays.
#include <cstring>

#include "media/codec_tiff.h"

namespace {

constexpr uint64_t kMostFrames = 0x7FFFFFFF;

// Steps past `key` (with its quotes) followed by a colon in a JSON text,
// and the blanks after the colon; false when no such key stands there.
bool JsonValue(TiffCursor& text, const char* key) {
    text.Seek(0);
    while (text.Find(key)) {
        const uint64_t after = text.position();
        text.SkipBlanks();
        if (text.Take(":")) {
            text.SkipBlanks();
            return true;
        }
        text.Seek(after);
    }
    return false;
}

// The frames the description of the first page `p` declares, or 0.
// ImageJ says "images=N" on a line of its own after its "ImageJ=" line;
// tifffile's truncated files say {"truncated": true, "shape": [...]}, the
// shape ending in the page's height, width and (more than one) samples, the
// frames being the product of the dimensions before those.
uint64_t DeclaredFrames(const TiffSource& source, uint32_t directory, const TiffPage& p) {
    TiffDirectory d;
    if (!TiffReadDirectory(source, directory, &d)) return 0;
    const TiffEntry& e = d.entry[TiffDirectory::kDescription];
    if (!d.present[TiffDirectory::kDescription] || d.bad[TiffDirectory::kDescription] || e.type != 2) return 0;
    TiffCursor text(source, e);
    text.EndAtNul();
    uint64_t n = 0;
    if (text.Take("ImageJ=")) {
        if (!text.Find("\nimages=") || !text.Number(kMostFrames, &n)) return 0;
        return text.AtEnd() || text.Peek() == '\n' ? n : 0;
    }
    if (!text.Take("{")) return 0;
    if (!JsonValue(text, "\"truncated\"") || !text.Take("true")) return 0;
    if (!JsonValue(text, "\"shape\"") || !text.Take("[")) return 0;
    uint64_t dims[32];
    uint32_t count = 0;
    for (;;) {
        text.SkipBlanks();
        if (count == 32 || !text.Number(kMostFrames, &dims[count])) return 0;
        ++count;
        text.SkipBlanks();
        if (text.Take(",")) continue;
        if (text.Take("]")) break;
        return 0;
    }
    const uint32_t page_dims = p.samples > 1 ? 3 : 2;
    if (count < page_dims || dims[count - page_dims] != p.height || dims[count - page_dims + 1] != p.width ||
        (page_dims == 3 && dims[count - 1] != p.samples))
        return 0;
    n = 1;
    for (uint32_t i = 0; i + page_dims < count; ++i)
        if (__builtin_mul_overflow(n, dims[i], &n) || n > kMostFrames) return 0;
    return n;
}

uint32_t FirstStrip(const TiffSource& source, const TiffPage& p) {
    uint32_t v = 0;
    TiffEntryValue(source, p.strip_offsets, 0, &v);
    return v;
}

}  // namespace

// The stack is taken only where the file proves it: the first page is
// uncompressed, its strips lie one after another, the file holds all N
// frames, no directory lies among them, and the pages the chain gives are
// the stack's first frames.
uint64_t TiffStackFrames(const CodecTiffReader& r, const uint32_t* directories, uint32_t directory_count) {
    const TiffSource& source = r.source;
    const TiffPage& p = r.pages[0];
    if (p.index != 0 || p.compression != 1) return 0;
    const uint64_t n = DeclaredFrames(source, directories[0], p);
    if (n < 2) return 0;
    const uint64_t base = FirstStrip(source, p);
    TiffCursor offsets(source, p.strip_offsets), counts(source, p.strip_bytes);
    for (uint32_t s = 0; s < p.strip_count; ++s) {
        uint32_t o, b;
        if (!offsets.Integer(p.strip_offsets.type, &o) || !counts.Integer(p.strip_bytes.type, &b) ||
            o != base + uint64_t{s} * p.rows_per_strip * p.row_bytes || b != TiffStripRows(p, s) * p.row_bytes)
            return 0;
    }
    const uint64_t frame = p.row_bytes * p.height;
    uint64_t end;
    if (frame == 0 || __builtin_mul_overflow(frame, n, &end) || __builtin_add_overflow(end, base, &end) ||
        end > source.size)
        return 0;
    for (uint32_t i = 0; i < directory_count; ++i)
        if (directories[i] >= base && directories[i] < end) return 0;
    for (uint32_t i = 1; i < r.page_count && i < n; ++i) {
        const TiffPage& q = r.pages[i];
        if (q.index != i || q.compression != 1 || FirstStrip(source, q) != base + i * frame) return 0;
    }
    return n;
}
