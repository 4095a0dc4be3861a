// JPEG still files: read through the shared decode road (jpeg_recovery.h)
// from the file's bytes in memory, written through libjpeg's stdio
// destination.
//
// Library errors leave through a recovery point: the exit routine jumps to
// the jmp_buf that the library object's client data points at. Every call
// into the library (object creation too) runs inside JpegGuarded, which
// sets that point first and clears it afterwards.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <jerror.h>
#include <jpeglib.h>

#include "media/codec_formats.h"
#include "media/codec_reason.h"
#include "media/jpeg_recovery.h"

struct CodecJpegReader {
    JpegErrors errors;
    jpeg_decompress_struct cinfo;
    uint8_t* data;  // the whole file
    uint64_t size;
    bool failed;   // a library error left the decoder in an unknown state
    bool started;  // decompression started: the decoder's buffers exist
    bool decoded;  // the picture was read once: a new read starts from the header
};

struct CodecJpegWriter {
    JpegErrors errors;
    jpeg_compress_struct cinfo;
    FILE* stream;
    bool failed;
};

namespace {

void FreeReader(CodecJpegReader* r) {
    jpeg_destroy_decompress(&r->cinfo);
    free(r->data);
    free(r);
}

// The whole file in memory; false (with the reason) when it cannot be read.
// An empty file is no JPEG (the facade tells so); one whose bytes cannot
// all be read (an error of the disk, or a file cut short while it is read)
// cannot be read.
bool LoadFile(CodecJpegReader* r, const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    struct stat st;
    bool ok = fstat(fileno(f), &st) == 0 && st.st_size > 0;
    if (ok) {
        r->size = static_cast<uint64_t>(st.st_size);
        r->data = static_cast<uint8_t*>(malloc(r->size));
        if (!r->data) codec_refuse(kCodecReasonNoMemory);
        ok = r->data && fread(r->data, 1, r->size, f) == r->size;
        if (r->data && !ok) codec_refuse(kCodecReasonMissing, "the bytes of the file cannot all be read");
    }
    fclose(f);
    return ok;
}

// The output colour spaces the still reader decodes: grey, RGB, and CMYK
// converted to RGB.
bool StillTakes(const jpeg_decompress_struct& c) {
    return c.out_color_space == JCS_GRAYSCALE || c.out_color_space == JCS_RGB || c.out_color_space == JCS_CMYK;
}

// Reads the header from the start of the file and works out the output
// size; false on a library error or an implausible size, and for a colour
// space the reader does not take (refused as such, however much of the
// data is there). Nothing picture-sized is allocated yet: a progressive
// file's coefficient buffers, as large as the picture, come with the start
// of decompression, which waits for the first read.
bool ReadHeader(CodecJpegReader* r) {
    r->started = false;
    bool taken = false;
    const bool read = JpegGuarded(reinterpret_cast<j_common_ptr>(&r->cinfo),
                                  [&]() { taken = JpegReadHeader(&r->cinfo, r->data, r->size, StillTakes); });
    if (read && !taken) JpegRefuseColourSpace(r->cinfo);
    return read && taken;
}

bool StartDecompress(CodecJpegReader* r) {
    r->started = JpegGuarded(reinterpret_cast<j_common_ptr>(&r->cinfo), [&]() { jpeg_start_decompress(&r->cinfo); });
    return r->started;
}

bool CreateDecompress(CodecJpegReader* r) {
    r->cinfo.err = JpegErrorManager(&r->errors);
    return JpegGuarded(reinterpret_cast<j_common_ptr>(&r->cinfo), [&]() { jpeg_create_decompress(&r->cinfo); });
}

bool CreateCompress(CodecJpegWriter* w) {
    w->cinfo.err = JpegErrorManager(&w->errors);
    return JpegGuarded(reinterpret_cast<j_common_ptr>(&w->cinfo), [&]() { jpeg_create_compress(&w->cinfo); });
}

// Decodes every row into `buffer`, and the picture's end after them.
// `cmyk_row` is the caller's temporary row for CMYK files, else null.
bool DecodeRows(CodecJpegReader* r, uint8_t* buffer, uint8_t* cmyk_row) {
    return JpegGuarded(reinterpret_cast<j_common_ptr>(&r->cinfo), [&]() {
        jpeg_decompress_struct& c = r->cinfo;
        JpegReadRows(&c, buffer, static_cast<uint64_t>(c.output_width) * (cmyk_row ? 3u : c.output_components),
                     cmyk_row);
    });
}

bool SameOutput(const jpeg_decompress_struct& c, const codec_file_info& info, J_COLOR_SPACE space) {
    return c.output_width == info.width && c.output_height == info.height && c.out_color_space == space;
}

bool StartCompress(CodecJpegWriter* w, const codec_file& file) {
    return JpegGuarded(reinterpret_cast<j_common_ptr>(&w->cinfo), [&]() {
        jpeg_compress_struct& c = w->cinfo;
        jpeg_stdio_dest(&c, w->stream);
        c.image_width = static_cast<JDIMENSION>(file.info.width);
        c.image_height = static_cast<JDIMENSION>(file.info.height);
        c.input_components = static_cast<int>(file.info.bytes_per_pixel);
        c.in_color_space = file.info.bytes_per_pixel == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, static_cast<int>(file.options.jpeg_quality), TRUE);
        jpeg_start_compress(&c, TRUE);
    });
}

bool CompressRows(CodecJpegWriter* w, const uint8_t* pixels) {
    return JpegGuarded(reinterpret_cast<j_common_ptr>(&w->cinfo), [&]() {
        jpeg_compress_struct& c = w->cinfo;
        const uint64_t stride = static_cast<uint64_t>(c.image_width) * static_cast<uint64_t>(c.input_components);
        while (c.next_scanline < c.image_height) {
            // The library only reads the rows it is given.
            JSAMPROW row = const_cast<uint8_t*>(pixels + stride * c.next_scanline);
            jpeg_write_scanlines(&c, &row, 1);
        }
    });
}

bool FinishCompress(CodecJpegWriter* w) {
    return JpegGuarded(reinterpret_cast<j_common_ptr>(&w->cinfo), [&]() {
        jpeg_finish_compress(&w->cinfo);
    });
}

}  // namespace

int32_t codec_jpeg_open(codec_file* file, const char* path) {
    CodecJpegReader* r = static_cast<CodecJpegReader*>(calloc(1, sizeof(CodecJpegReader)));
    if (!r) {
        codec_refuse(kCodecReasonNoMemory);
        return 0;
    }
    // Making the decompressor fails only for want of memory.
    const bool created = CreateDecompress(r);
    if (!created) codec_refuse(kCodecReasonNoMemory);
    if (!created || !LoadFile(r, path) || !ReadHeader(r)) {
        FreeReader(r);
        return 0;
    }
    const jpeg_decompress_struct& c = r->cinfo;
    file->info.image_count = 1;
    file->info.frame_count = 1;
    file->info.width = c.output_width;
    file->info.height = c.output_height;
    file->info.bytes_per_pixel = c.out_color_space == JCS_CMYK ? 3 : static_cast<uint64_t>(c.output_components);
    file->jpeg_reader = r;
    return 1;
}

int32_t codec_jpeg_read(codec_file* file, uint64_t image, uint64_t first, uint64_t count, void* buffer) {
    CodecJpegReader* r = file->jpeg_reader;
    if (!r || image != 0 || first != 0 || count > 1) return 0;
    if (count == 0) return 1;
    jpeg_decompress_struct& c = r->cinfo;
    if (r->failed || r->decoded) {
        // Decoded (or failed) before: decode the file again from its start.
        J_COLOR_SPACE space = c.out_color_space;
        jpeg_abort_decompress(&c);
        r->decoded = false;
        r->failed = !ReadHeader(r) || !SameOutput(c, file->info, space);
        if (r->failed) return 0;
    }
    if (!r->started && !StartDecompress(r)) {
        r->failed = true;
        return 0;
    }
    uint8_t* cmyk_row = nullptr;
    if (c.out_color_space == JCS_CMYK) {
        cmyk_row = static_cast<uint8_t*>(malloc(static_cast<size_t>(c.output_width) * 4u));
        if (!cmyk_row) {
            codec_refuse(kCodecReasonNoMemory);
            return 0;
        }
    }
    const bool ok = DecodeRows(r, static_cast<uint8_t*>(buffer), cmyk_row);
    free(cmyk_row);
    r->decoded = true;
    r->started = false;
    if (!ok) r->failed = true;
    return ok ? 1 : 0;
}

int32_t codec_jpeg_create(codec_file* file, const char* path) {
    const codec_file_info& info = file->info;
    if (info.frame_count != 1 || (info.bytes_per_pixel != 1 && info.bytes_per_pixel != 3)) return 0;
    if (info.width > JPEG_MAX_DIMENSION || info.height > JPEG_MAX_DIMENSION) return 0;
    CodecJpegWriter* w = static_cast<CodecJpegWriter*>(calloc(1, sizeof(CodecJpegWriter)));
    if (!w) return 0;
    if (CreateCompress(w)) {
        // Writes the path it is given: callers pass the temporary of an
        // AtomicSave, renamed over the target once the file is complete.
        w->stream = fopen(path, "wb");
        if (w->stream && StartCompress(w, *file)) {
            file->jpeg_writer = w;
            return 1;
        }
    }
    jpeg_destroy_compress(&w->cinfo);
    if (w->stream) fclose(w->stream);
    free(w);
    return 0;
}

int32_t codec_jpeg_write(codec_file* file, uint64_t image, uint64_t count, const void* buffer) {
    CodecJpegWriter* w = file->jpeg_writer;
    if (!w || image != 0 || count > 1) return 0;
    if (count == 0) return 1;
    // The file holds one picture.
    if (w->failed || w->cinfo.next_scanline != 0) return 0;
    if (!CompressRows(w, static_cast<const uint8_t*>(buffer))) {
        w->failed = true;
        return 0;
    }
    return 1;
}

int32_t codec_jpeg_close(codec_file* file) {
    int32_t result = 1;
    if (CodecJpegReader* r = file->jpeg_reader) {
        FreeReader(r);
        file->jpeg_reader = nullptr;
    }
    if (CodecJpegWriter* w = file->jpeg_writer) {
        // Finishing fails when the picture is incomplete or a write fails.
        if (w->failed || !FinishCompress(w)) result = 0;
        jpeg_destroy_compress(&w->cinfo);
        if (fclose(w->stream) != 0) result = 0;
        free(w);
        file->jpeg_writer = nullptr;
    }
    return result;
}
