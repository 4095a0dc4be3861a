// The media facade: opening, reading, creating, writing and closing files of
// the built-in formats, dispatched by the extension's format code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <string>

#include "media/codec_formats.h"
#include "media/codec_reason.h"
#include "media/open_documents.h"
#include "platform/utf8.h"

// Unregisters the handle from the open-document list, then frees the strings it owns and the
// handle itself. Every failure path in open and create ends here, as does close, so members left
// unset must still be null; calloc guarantees that.
void codec_file_free(codec_file* file) {
    OpenDocumentRemove(file);
    free(file->name_format);
    free(file->name_buffer);
    free(file->wide_path);
    free(file->ansi_path);
    free(file);
}

namespace {

// Releases the codec state of the handle; 0 when a written file could not be
// completed.
int32_t CloseCodec(codec_file* file) {
    // Still formats without a close routine here fall through to 1, so closing them always reports
    // success.
    if (file->info.kind == kCodecKindStill) {
        switch (file->format) {
        case kCodecPng: return codec_png_close(file);
        case kCodecJpeg: return codec_jpeg_close(file);
        case kCodecTiff: return codec_tiff_close(file);
        case kCodecBmp: return codec_bmp_close(file);
        case kCodecDicom: return codec_dicom_close(file);
        }
        return 1;
    }
    if (file->info.kind == kCodecKindMovie) {
        // Only movie handles whose format is AVI or MP4 reach a codec; any other movie format also
        // returns 1.
        if (file->format == kCodecAvi) return codec_avi_close_file(file);
        if (file->format == kCodecMp4) return codec_mp4_close_file(file);
    }
    return 1;
}

int32_t OpenStill(codec_file* file, const char* path) {
    switch (file->format) {
    case kCodecPng: return codec_png_open(file, path);
    case kCodecJpeg: return codec_jpeg_open(file, path);
    case kCodecTiff: return codec_tiff_open(file, path);
    case kCodecBmp: return codec_bmp_open(file, path);
    case kCodecDicom: return codec_dicom_open(file, path);
    }
    // Unknown still formats return 0, which the caller treats as a failed open.
    return 0;
}

int32_t CreateStill(codec_file* file, const char* path) {
    switch (file->format) {
    case kCodecPng: return codec_png_create(file, path);
    case kCodecJpeg: return codec_jpeg_create(file, path);
    case kCodecTiff: return codec_tiff_create(file, path);
    case kCodecBmp: return codec_bmp_create(file, path);
    }
    // DICOM has no create routine, so creating a .dcm path returns 0 and the handle is freed.
    return 0;  // DICOM is read only
}

// Kind and format of a path of at least four characters with a known extension.
uint64_t LookupPath(const wchar_t* path, uint64_t* format) {
    if (!path) return kCodecKindNone;
    size_t length = wcslen(path);
    // Shorter paths, such as "a.b" with three characters, are refused before the extension table
    // is consulted.
    if (length < 4) return kCodecKindNone;
    return codec_extension_lookup(path, length, format);
}

// The last open's outcome on this thread: its reason (null after a
// success) and the reason's detail.
thread_local const CodecReason* t_open_reason = nullptr;
// The detail strings belong to the thread and are overwritten by its next open, so pointers
// returned from them should not be kept past that.
thread_local std::string t_open_detail;
thread_local std::string t_open_detail_japanese;

// Records the extension of a path whose extension names no format, as the
// detail that tells the user which one it is.
void RefuseExtension(const wchar_t* path) {
    const wchar_t* name = path;
    // The name starts after the last '/', so a dot in a directory name is not taken for the
    // extension.
    for (const wchar_t* c = path; *c; ++c)
        if (*c == L'/') name = c + 1;
    const wchar_t* dot = wcsrchr(name, L'.');
    // No dot, a leading dot as in ".hidden", or a dot at the very end all count as having no
    // extension.
    if (!dot || dot == name || !dot[1]) {
        codec_refuse(kCodecReasonUnknownKind, "no extension");
        return;
    }
    // Copies at most 24 wide characters, dot included, so "dir/photo.xyz" records ".xyz".
    std::wstring wide(dot, wcsnlen(dot, 24));
    const std::string extension = PlatWideToUtf8(wide.c_str());
    codec_refusef(kCodecReasonUnknownKind, "%s", extension.c_str());
}

// True for a file of no bytes: it says so rather than that its contents
// are of another format.
bool FileEmpty(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    // Empty only when the first read hits end-of-file without a read error. A file that cannot be
    // opened is not reported as empty.
    const bool empty = fgetc(f) == EOF && !ferror(f);
    fclose(f);
    return empty;
}

// True when the first bytes of the file are those of its format: a file
// whose contents are of another kind than its extension says is not taken
// for a damaged one.
bool SignatureMatches(const char* path, uint64_t kind, uint64_t format) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    // The buffer is zero-filled, so bytes past a short read compare as zero. Each check also tests
    // `got` before trusting the bytes.
    uint8_t head[136] = {};
    const size_t got = fread(head, 1, sizeof head, f);
    fclose(f);
    if (kind == kCodecKindMovie) {
        // AVI is a RIFF container whose form type, at offset 8, is "AVI ". Any movie format other
        // than AVI is checked as MP4.
        if (format == kCodecAvi) return got >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "AVI ", 4) == 0;
        // An MP4 starts with a box: a 32-bit size and a four-letter type.
        if (got < 8) return false;
        // Bytes 4 to 7 must be printable ASCII, 0x20 to 0x7E. The size field in bytes 0 to 3 is
        // not checked.
        for (int i = 4; i < 8; ++i)
            if (head[i] < 0x20 || head[i] > 0x7E) return false;
        return true;
    }
    switch (format) {
    case kCodecPng: return got >= 8 && memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
    case kCodecJpeg: return got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    case kCodecTiff:
        return got >= 4 && (memcmp(head, "II*\0", 4) == 0 || memcmp(head, "MM\0*", 4) == 0);
    case kCodecBmp: return got >= 2 && head[0] == 'B' && head[1] == 'M';
    // A DICOM file has a 128-byte preamble followed by "DICM", so 132 bytes are needed.
    case kCodecDicom: return got >= 132 && memcmp(head + 128, "DICM", 4) == 0;
    }
    return false;
}

// The reason a path that a reader refused gives: what keeps the file from
// being read at all, else the reader's own unless the contents are of
// another kind than the extension says.
const CodecReason& FailureReason(const wchar_t* path, uint64_t kind, uint64_t format, const char* narrow) {
    // Checked first: a missing file outranks every other reason, including an unknown extension.
    if (!path || !codec_file_exists(path)) return kCodecReasonMissing;
    if (kind == kCodecKindNone || !narrow) {
        // Drops any refusal from an earlier step so that only the extension detail recorded next
        // remains.
        codec_refusal_clear();
        RefuseExtension(path);
        return kCodecReasonUnknownKind;
    }
    // An empty file is reported as such, ahead of whatever the reader said about it.
    if (FileEmpty(narrow)) return kCodecReasonEmpty;
    const CodecReason* found = codec_refusal();
    // The reader's reason is kept unless it only says "damaged". In that case the signature
    // decides whether the file is really of another kind.
    if (found && found->category != kCodecOpenDamaged) return *found;
    if (!SignatureMatches(narrow, kind, format)) return kCodecReasonOtherContents;
    return found ? *found : kCodecReasonDamaged;
}

bool FrameGeometryValid(const codec_file_info& info) {
    // Zero width or height, or a pixel size the codecs reject, makes every frame read and write
    // fail before a codec is called.
    return info.width != 0 && info.height != 0 && codec_valid_bytes_per_pixel(info.bytes_per_pixel);
}

}  // namespace

void codec_open_begin() {
    // Resets both the codec's refusal and this thread's outcome, so a later query never sees an
    // earlier open's reason.
    codec_refusal_clear();
    t_open_reason = nullptr;
    t_open_detail.clear();
    t_open_detail_japanese.clear();
}

void codec_open_fail(const CodecReason& reason) {
    // The detail is copied only when the reason is the very object the codec refused with,
    // compared by address. A reason supplied here, such as a memory failure, carries an empty
    // detail.
    const bool own = &reason == codec_refusal();
    t_open_detail = own ? codec_refusal_detail() : "";
    t_open_detail_japanese = own ? codec_refusal_detail_japanese() : "";
    t_open_reason = &reason;
}

// Returns the reason's category, or the success code once an open has succeeded.
uint32_t codec_last_open_error() { return t_open_reason ? t_open_reason->category : kCodecOpenOk; }

const CodecReason* codec_last_open_reason() { return t_open_reason; }

const char* codec_last_open_detail() { return t_open_detail.c_str(); }

const char* codec_last_open_detail_japanese() { return t_open_detail_japanese.c_str(); }

// Fails with null and records a reason on this thread. The progress callback and context are
// passed only to the MP4 reader.
codec_file* codec_file_open(const wchar_t* path, codec_progress_fn progress, void* context) {
    codec_open_begin();
    uint64_t format = 0;
    uint64_t kind = LookupPath(path, &format);
    if (kind == kCodecKindNone) {
        codec_open_fail(FailureReason(path, kind, format, nullptr));
        return nullptr;
    }
    // A path that cannot be converted to the narrow form is reported as missing.
    char* narrow = codec_path_to_ansi(path);
    if (!narrow) {
        codec_open_fail(kCodecReasonMissing);
        return nullptr;
    }
    // calloc zeroes the handle, so the path and name pointers start null for codec_file_free.
    codec_file* file = static_cast<codec_file*>(calloc(1, sizeof(codec_file)));
    if (!file) {
        free(narrow);
        codec_open_fail(kCodecReasonNoMemory);
        return nullptr;
    }
    file->info.kind = kind;
    file->format = format;
    file->mode = kCodecModeRead;
    int32_t ok;
    if (kind == kCodecKindStill) {
        ok = OpenStill(file, narrow);
    } else if (format == kCodecAvi) {
        ok = codec_avi_open_file(file, narrow);
    } else {
        ok = codec_mp4_open_file(file, narrow, progress, context);
    }
    // The reason must be worked out before `narrow` is freed, because FileEmpty and
    // SignatureMatches reopen the file through it.
    if (!ok) codec_open_fail(FailureReason(path, kind, format, narrow));
    free(narrow);
    if (!ok) {
        codec_file_free(file);
        return nullptr;
    }
    // Clears the refusals the probing codecs may have left, so they do not leak into the next open
    // on this thread.
    codec_refusal_clear();
    // Paired with OpenDocumentRemove in codec_file_free. Only a successful open is registered.
    OpenDocumentAdd(file, path);
    return file;
}

uint64_t codec_file_page_notes(const codec_file* file, codec_page_note* notes, uint64_t capacity) {
    // Page notes exist only for TIFF opened for reading. Every other case returns 0 notes.
    if (!file || file->info.kind != kCodecKindStill || file->mode != kCodecModeRead) return 0;
    if (file->format == kCodecTiff) return codec_tiff_page_notes(file, notes, capacity);
    return 0;
}

// The fourth argument is ignored; exactly one frame is read, hence the count of 1 passed to each
// codec.
int32_t codec_file_read_frame(codec_file* file, uint64_t image, uint64_t frame, uint64_t, void* buffer) {
    if (!file || file->info.kind == kCodecKindNone || !buffer) return 0;
    if (image >= file->info.image_count || frame >= file->info.frame_count) return 0;
    if (!FrameGeometryValid(file->info)) return 0;
    if (file->info.kind == kCodecKindStill) {
        // Sequence reading is checked before plain read mode and takes only the frame index.
        if (file->mode == kCodecModeSequenceRead) return codec_sequence_read(file, frame, buffer);
        if (file->mode != kCodecModeRead) return 0;
        switch (file->format) {
        case kCodecPng: return codec_png_read(file, image, frame, 1, buffer);
        case kCodecJpeg: return codec_jpeg_read(file, image, frame, 1, buffer);
        case kCodecTiff: return codec_tiff_read(file, image, frame, 1, buffer);
        case kCodecBmp: return codec_bmp_read(file, image, frame, 1, buffer);
        case kCodecDicom: return codec_dicom_read(file, image, frame, 1, buffer);
        }
        return 0;
    }
    // A movie needs a nonzero frame interval to be readable frame by frame.
    if (file->info.kind != kCodecKindMovie || file->info.frame_interval == 0 || file->mode != kCodecModeRead) return 0;
    if (file->format == kCodecAvi) return codec_avi_read_frames(file, image, frame, 1, buffer);
    if (file->format == kCodecMp4) return codec_mp4_read_frames(file, image, frame, 1, buffer);
    return 0;
}

int32_t codec_file_read_frame_progress(codec_file* file, uint64_t image, uint64_t frame, void* buffer,
                                       codec_progress_fn progress, void* context) {
    // Progress is used only for an MP4 opened for reading that passes every check
    // codec_file_read_frame would make. The image index is not passed on.
    if (progress && file && file->info.kind == kCodecKindMovie && file->format == kCodecMp4 &&
        file->mode == kCodecModeRead && image < file->info.image_count && frame < file->info.frame_count && buffer &&
        FrameGeometryValid(file->info) && file->info.frame_interval != 0)
        return codec_mp4_read_frame_progress(file, frame, buffer, progress, context);
    // Every other case reads without progress, so the callback is silently unused.
    return codec_file_read_frame(file, image, frame, 0, buffer);
}

// Unlike open, create records no reason on this thread; a failure only returns null.
codec_file* codec_file_create(const wchar_t* path, const codec_file_info* info, const codec_write_options* options) {
    uint64_t format;
    uint64_t kind = LookupPath(path, &format);
    if (kind == kCodecKindNone || !info) return nullptr;
    if (info->width == 0 || info->height == 0 || info->bytes_per_pixel == 0) return nullptr;
    // A movie needs at least one image and a nonzero frame interval.
    if (kind == kCodecKindMovie && (info->image_count == 0 || info->frame_interval == 0)) return nullptr;
    // A still needs exactly one image, at least one frame and no interval. For example,
    // image_count 1 with frame_count 3 passes as a multi-page still.
    if (kind == kCodecKindStill && (info->image_count != 1 || info->frame_count == 0 || info->frame_interval != 0))
        return nullptr;

    codec_file* file = static_cast<codec_file*>(calloc(1, sizeof(codec_file)));
    if (!file) return nullptr;
    file->ansi_path = codec_path_to_ansi(path);
    file->wide_path = wcsdup(path);
    if (!file->ansi_path || !file->wide_path) {
        codec_file_free(file);
        return nullptr;
    }
    file->info = *info;
    file->info.kind = kind;
    file->format = format;
    file->mode = kCodecModeWrite;
    if (options) file->options = *options;
    // Zero means "unset": without options, or with quality 0, JPEG quality becomes 75.
    if (file->options.jpeg_quality == 0) file->options.jpeg_quality = 75;

    int32_t ok;
    if (kind == kCodecKindStill) {
        ok = CreateStill(file, file->ansi_path);
    } else if (format == kCodecAvi) {
        ok = codec_avi_create_file(file, file->ansi_path);
    } else {
        ok = codec_mp4_create_file(file, file->ansi_path);
    }
    if (!ok) {
        codec_file_free(file);
        return nullptr;
    }
    return file;
}

// The third argument is ignored. Each call hands one frame of `image` to the codec, which keeps
// its own position.
int32_t codec_file_write_frame(codec_file* file, uint64_t image, uint64_t, const void* buffer) {
    if (!file || file->info.kind == kCodecKindNone || !buffer) return 0;
    if (image >= file->info.image_count || !FrameGeometryValid(file->info)) return 0;
    if (file->info.kind == kCodecKindStill) {
        // Sequence writing takes precedence over plain write mode and receives only the buffer.
        if (file->mode == kCodecModeSequenceWrite) return codec_sequence_write(file, buffer);
        if (file->mode != kCodecModeWrite) return 0;
        switch (file->format) {
        case kCodecPng: return codec_png_write(file, image, 1, buffer);
        case kCodecJpeg: return codec_jpeg_write(file, image, 1, buffer);
        case kCodecTiff: return codec_tiff_write(file, image, 1, buffer);
        case kCodecBmp: return codec_bmp_write(file, image, 1, buffer);
        }
        // DICOM and any unknown still format cannot be written and return 0.
        return 0;
    }
    if (file->info.kind != kCodecKindMovie || file->info.frame_interval == 0 || file->mode != kCodecModeWrite) return 0;
    if (file->format == kCodecAvi) return codec_avi_write_frame(file, image, 1, buffer);
    if (file->format == kCodecMp4) return codec_mp4_write_frames(file, image, 1, buffer);
    return 0;
}

int32_t codec_file_close(codec_file* file) {
    if (!file) return 0;
    // The codec result is taken before the handle is freed; a null handle returns 0.
    int32_t result = CloseCodec(file);
    codec_file_free(file);
    return result;
}
