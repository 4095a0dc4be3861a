/*
 * Loads a PNG file whole through libpng and copies its pixels out as 8-bit RGBA. Load reads and
 * checks the 8-byte signature itself, then ReadWhole reads the rest, stripping 16-bit samples to 8
 * and unpacking low-bit samples to a byte each, and leaves the rows in the info structure. Width,
 * Height and CopyRgba read those structures until the next Load or Free; Load frees the previous
 * image first, and a failed load leaves no image.
 */
#include "toolkit/fg_png.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace {

// The largest width or height accepted, passed to png_set_user_limits.
constexpr png_uint_32 kMaxSide = 16384;

// Warnings are dropped; errors still leave through longjmp.
void QuietWarning(png_structp, png_const_charp) {}

// libpng leaves through longjmp on any error: only plain locals may live in
// this frame, so the caller owns the file and the structures.
bool ReadWhole(png_structp png, png_infop info, FILE* file) {
    // setjmp returns nonzero when libpng jumps back after an error; the caller then closes the
    // file and frees the structures.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    // Load has already read the 8 signature bytes, so libpng is told they are consumed.
    png_set_sig_bytes(png, 8);
    // The toolkit's pictures are small; a header claiming more is refused
    // before the rows are allocated.
    png_set_user_limits(png, kMaxSide, kMaxSide);
    // The side chunks the toolkit never uses are skipped unread: libpng only
    // warns about one whose length is beyond its limit and would allocate
    // what a damaged length claims (gigabytes).
    static const png_byte kUnused[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                      "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    // Each entry is four letters and a zero, so the entry count is the array's size divided by 5.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnused, static_cast<int>(sizeof kUnused / 5));
    // PACKING gives 1, 2 and 4-bit samples one byte each, which the per-byte indexing in CopyRgba
    // relies on.
    png_read_png(png, info, PNG_TRANSFORM_STRIP_16 | PNG_TRANSFORM_PACKING, nullptr);
    return true;
}

}  // namespace

CFgPngLoader::~CFgPngLoader() { Free(); }

void CFgPngLoader::Free() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    // Both pointers are cleared so that Width, Height and CopyRgba see no image after a free.
    png = nullptr;
    info = nullptr;
}

int32_t CFgPngLoader::Load(const wchar_t* path) {
    Free();
    if (!path) return 0;
    char* name = FgWideToAnsi(path);
    // An empty name, a failed conversion or a name over 1023 bytes opens nothing.
    FILE* file = name && name[0] && std::strlen(name) <= 1023 ? std::fopen(name, "rb") : nullptr;
    std::free(name);
    if (!file) return 0;
    png_byte signature[8];
    // A short file or a wrong signature is refused before any libpng structure is made.
    if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        std::fclose(file);
        return 0;
    }
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, QuietWarning);
    if (png) info = png_create_info_struct(png);
    // The file is closed whatever the outcome; libpng needs it only during png_read_png.
    bool ok = png && info && ReadWhole(png, info, file);
    std::fclose(file);
    if (!ok) {
        Free();
        return 0;
    }
    return 1;
}

uint32_t CFgPngLoader::Width() const { return png && info ? png_get_image_width(png, info) : 0; }
uint32_t CFgPngLoader::Height() const { return png && info ? png_get_image_height(png, info) : 0; }

int32_t CFgPngLoader::CopyRgba(uint8_t* destination, uint64_t size) const {
    if (!png || !info || !destination) return 0;
    const uint64_t width = png_get_image_width(png, info);
    const uint64_t height = png_get_image_height(png, info);
    // A size of 0 skips the length check; otherwise width * height * 4 bytes are required, 400 for
    // a 10x10 image.
    if (size != 0 && size < width * height * 4) return 0;
    const int type = png_get_color_type(png, info);
    png_bytepp rows = png_get_rows(png, info);
    if (!rows) return 0;
    png_colorp palette = nullptr;
    int paletteCount = 0;
    // A palette image without a PLTE chunk gets a count of 0, so every pixel falls back to opaque
    // black.
    if (type == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &palette, &paletteCount) != PNG_INFO_PLTE)
        paletteCount = 0;
    // Any other color type returns 0 without writing.
    if (type != PNG_COLOR_TYPE_GRAY && type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_PALETTE &&
        type != PNG_COLOR_TYPE_GRAY_ALPHA && type != PNG_COLOR_TYPE_RGBA)
        return 0;
    uint8_t* out = destination;
    for (uint64_t y = 0; y < height; ++y) {
        const png_bytep row = rows[y];
        switch (type) {
        case PNG_COLOR_TYPE_GRAY:
            for (uint64_t x = 0; x < width; ++x, out += 4) {
                out[0] = out[1] = out[2] = row[x];
                out[3] = 255;
            }
            break;
        case PNG_COLOR_TYPE_RGB:
            for (uint64_t x = 0; x < width; ++x, out += 4) {
                out[0] = row[3 * x];
                out[1] = row[3 * x + 1];
                out[2] = row[3 * x + 2];
                out[3] = 255;
            }
            break;
        case PNG_COLOR_TYPE_PALETTE:
            // An index beyond the palette shows as opaque black.
            for (uint64_t x = 0; x < width; ++x, out += 4) {
                const bool inside = row[x] < paletteCount;
                out[0] = inside ? palette[row[x]].red : 0;
                out[1] = inside ? palette[row[x]].green : 0;
                out[2] = inside ? palette[row[x]].blue : 0;
                out[3] = 255;
            }
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            for (uint64_t x = 0; x < width; ++x, out += 4) {
                out[0] = out[1] = out[2] = row[2 * x];
                out[3] = row[2 * x + 1];
            }
            break;
        default:
            // RGBA rows already hold 4 bytes per pixel and are copied as they are.
            std::memcpy(out, row, width * 4);
            out += width * 4;
            break;
        }
    }
    return 1;
}
