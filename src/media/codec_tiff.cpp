// TIFF files, read by our own code: the facade's entry points.
//
// The first page decides the document: its size and format are the
// frames'. When it cannot be read the file is refused with its reason.
// Every later page of that size whose layout the reader takes is a frame,
// converted to the first page's format where its own differs; a page of
// another size, or of a layout the reader does not take, is left out.
// Either way each page's fate is kept for the page notes. A chain of
// directories that breaks after good pages opens those, and the break is
// noted after them. A stack that
// ImageJ or tifffile wrote as one directory for frames stored one after
// another opens all its frames, at offsets computed past 4 GiB too.
// Signed samples read offset by half their range, so their order is kept.
// Between reads only the page records are kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/codec_formats.h"
#include "media/codec_memory.h"
#include "media/codec_tiff.h"

KV_CODEC_REASON(kTiffHeader, kCodecOpenDamaged, "tiff.header", L"TIFFのヘッダーが壊れています",
                L"The TIFF header is broken");
KV_CODEC_REASON(kTiffBigTiff, kCodecOpenUnsupported, "tiff.bigtiff", L"BigTIFF(64ビットのオフセット)は読めません",
                L"BigTIFF (64-bit offsets) is not read");
KV_CODEC_REASON(kTiffNoDirectory, kCodecOpenDamaged, "tiff.no_directory", L"TIFFに画像ディレクトリーがありません",
                L"The TIFF file holds no image directory");
KV_CODEC_REASON(kTiffPastFourGiB, kCodecOpenUnsupported, "tiff.past_4gib",
                L"4GiBを超えるTIFFはImageJやtifffileのスタックだけ読めます",
                L"TIFF files past 4 GiB are read only as ImageJ or tifffile stacks");
KV_CODEC_REASON(kTiffPageSize, kCodecOpenUnsupported, "tiff.page_size", L"最初のページと大きさが違います",
                L"The page is of another size than the first page");
KV_CODEC_REASON(kTiffFrameMemory, kCodecOpenNoMemory, "tiff.frame_memory",
                L"1枚の画像がこのコンピューターのメモリーに収まりません",
                L"One frame of this file does not fit in this computer's memory");

namespace {

void FreeReader(CodecTiffReader* r) {
    if (r->source.fd >= 0) close(r->source.fd);
    free(r->pages);
    free(r->notes);
    free(r);
}

// The reason recorded for page `index` (none: the general one for a broken
// file), as its note keeps it.
void NoteRefusal(TiffNote* note) {
    note->fate = kCodecPageLeftOut;
    note->reason = codec_refusal() ? codec_refusal() : &kCodecReasonDamaged;
    snprintf(note->detail, sizeof note->detail, "%s", codec_refusal() ? codec_refusal_detail() : "");
    snprintf(note->detail_japanese, sizeof note->detail_japanese, "%s",
             codec_refusal() ? codec_refusal_detail_japanese() : "");
}

// A later page that makes the whole file fail: its reason, said of it.
void SayPage(uint32_t index) { codec_refusal_prefix("page %u", index + 1); }

// Decides every directory's page; false when the file cannot be opened
// (its reason recorded).
bool DecidePages(CodecTiffReader& r, const uint32_t* offsets) {
    TiffNote& first_note = r.notes[0];
    if (!TiffDecidePage(r, offsets[0], 0, &r.pages[0])) return false;
    const TiffPage& first = r.pages[0];
    const uint64_t bpp = TiffFrameBytesPerPixel(first);
    first_note = {kCodecPageFrame, 0, bpp, nullptr, "", ""};
    r.page_count = 1;
    for (uint32_t i = 1; i < r.directory_count; ++i) {
        TiffNote& note = r.notes[i];
        TiffPage* page = &r.pages[r.page_count];
        if (!TiffDecidePage(r, offsets[i], i, page)) {
            if (r.damaged) {
                SayPage(i);
                return false;
            }
            NoteRefusal(&note);
            codec_refusal_clear();
            continue;
        }
        if (page->width != first.width || page->height != first.height) {
            note = {kCodecPageLeftOut, 0, 0, &kTiffPageSize, "", ""};
            snprintf(note.detail, sizeof note.detail, "%u x %u", page->width, page->height);
            memcpy(note.detail_japanese, note.detail, sizeof note.detail);
            continue;
        }
        const uint64_t own = TiffFrameBytesPerPixel(*page);
        note = {own == bpp ? kCodecPageFrame : kCodecPageConverted, r.page_count, own, nullptr, "", ""};
        ++r.page_count;
    }
    return true;
}

// The page record of frame k.
TiffPage FramePage(const CodecTiffReader& r, uint64_t k) {
    if (k < r.page_count) return r.pages[k];
    TiffPage page = r.pages[0];
    page.shift = k * r.stack_stride;
    return page;
}

}  // namespace

int32_t codec_tiff_open(codec_file* file, const char* path) {
    CodecTiffReader* r = static_cast<CodecTiffReader*>(calloc(1, sizeof(CodecTiffReader)));
    if (!r) {
        codec_refuse(kCodecReasonNoMemory);
        return 0;
    }
    r->source.fd = -1;
    uint32_t* offsets = nullptr;
    auto fail = [&]() {
        free(offsets);
        FreeReader(r);
        return 0;
    };
    r->source.fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (r->source.fd < 0 || fstat(r->source.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail();
    r->source.size = static_cast<uint64_t>(st.st_size);
    // The byte order and the magic tell a BigTIFF, however the file is cut
    // after them.
    uint8_t head[8] = {};
    const uint64_t held = r->source.size < 8 ? r->source.size : 8;
    if (held < 2 || !r->source.Read(0, held, head)) {
        codec_refuse(kTiffHeader, "the file is shorter than a header");
        return fail();
    }
    if (memcmp(head, "II", 2) != 0 && memcmp(head, "MM", 2) != 0) {
        codec_refuse(kTiffHeader, "no byte order");
        return fail();
    }
    r->source.big_endian = head[0] == 'M';
    if (held >= 4 && r->source.Get16(head + 2) == 43) {
        codec_refuse(kTiffBigTiff);
        return fail();
    }
    if (held < 8) {
        codec_refuse(kTiffHeader, "the file is shorter than a header");
        return fail();
    }
    r->probe_budget = r->source.size;
    // A chain that breaks after good directories gives those; the break
    // is noted after them, as a page left out.
    bool cut = false;
    offsets = TiffWalkDirectories(r->source, &r->directory_count, &cut);
    if (!offsets) {
        if (!cut) {
            codec_refuse(kTiffNoDirectory);
        } else {
            // The file ends inside the first directory: the entries before
            // the cut may name a layout not read, which the cut does not
            // make damaged.
            const uint32_t first = r->source.Get32(head + 4);
            codec_refusal_clear();
            if (!TiffCutDirectoryNotSupported(*r, first)) TiffRefuseChainPastEnd(r->source, 1, first);
        }
        return fail();
    }
    r->note_count = r->directory_count + (cut ? 1 : 0);
    r->pages = static_cast<TiffPage*>(calloc(r->directory_count, sizeof(TiffPage)));
    r->notes = static_cast<TiffNote*>(calloc(r->note_count, sizeof(TiffNote)));
    if (!r->pages || !r->notes) {
        codec_refuse(kCodecReasonNoMemory);
        return fail();
    }
    if (cut) {
        NoteRefusal(&r->notes[r->directory_count]);
        codec_refusal_clear();
    }
    if (!DecidePages(*r, offsets)) return fail();
    const uint64_t stack = TiffStackFrames(*r, offsets, r->directory_count);
    r->frame_count = r->page_count;
    if (stack > r->page_count) {
        r->frame_count = stack;
        r->stack_stride = r->pages[0].row_bytes * r->pages[0].height;
    }
    if (r->source.size >= kTiffFourGiB && stack == 0) {
        codec_refuse(kTiffPastFourGiB);
        return fail();
    }
    const TiffPage& first = r->pages[0];
    const uint64_t bpp = TiffFrameBytesPerPixel(first);
    uint64_t frame_bytes;
    if (__builtin_mul_overflow(uint64_t{first.width} * first.height, bpp, &frame_bytes) ||
        !CodecMemoryHolds(frame_bytes)) {
        codec_refusef(kTiffFrameMemory, "%u x %u x %llu bytes", first.width, first.height,
                      static_cast<unsigned long long>(bpp));
        return fail();
    }
    free(offsets);
    file->info.image_count = 1;
    file->info.frame_count = r->frame_count;
    file->info.bytes_per_pixel = bpp;
    file->info.width = first.width;
    file->info.height = first.height;
    file->info.frame_interval = 0;
    file->tiff_reader = r;
    return 1;
}

int32_t codec_tiff_read(codec_file* file, uint64_t image, uint64_t first, uint64_t count, void* buffer) {
    const CodecTiffReader* r = file->tiff_reader;
    if (!r || image != 0 || !buffer || first > r->frame_count || count > r->frame_count - first) return 0;
    const uint64_t bpp = file->info.bytes_per_pixel;
    const uint64_t frame_bytes = file->info.width * file->info.height * bpp;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    bool ok = true;
    for (uint64_t i = 0; i < count; ++i) {
        const TiffPage page = FramePage(*r, first + i);
        ok = TiffReadPage(*r, page, bpp, out + i * frame_bytes) && ok;
    }
    return ok ? 1 : 0;
}

uint64_t codec_tiff_page_notes(const codec_file* file, codec_page_note* notes, uint64_t capacity) {
    const CodecTiffReader* r = file->tiff_reader;
    if (!r) return 0;
    for (uint64_t i = 0; i < r->note_count && i < capacity; ++i) {
        const TiffNote& n = r->notes[i];
        notes[i].fate = n.fate;
        notes[i].frame = n.frame;
        notes[i].bytes_per_pixel = n.bytes_per_pixel;
        notes[i].reason = n.reason;
        memcpy(notes[i].detail, n.detail, sizeof notes[i].detail);
        memcpy(notes[i].detail_japanese, n.detail_japanese, sizeof notes[i].detail_japanese);
    }
    return r->note_count;
}

int32_t codec_tiff_close(codec_file* file) {
    if (CodecTiffReader* r = file->tiff_reader) {
        FreeReader(r);
        file->tiff_reader = nullptr;
    }
    return codec_tiff_close_writer(file);
}
