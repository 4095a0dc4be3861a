/*
 * Shared helpers for the media tests: a UTF-8 to wide conversion for facade paths, and wrappers
 * that run ImageMagick, OpenCV and djpeg as reference decoders. They also read or write a single
 * frame through the facade, probe the facade's extension lookup, make a seeded byte pattern and
 * check a JPEG for a libjpeg short-scan warning. The external tools run as child processes, and
 * their failure shows as false or empty text.
 */
#include "media/support/media_support.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "media/codec_reason.h"
#include "support/testsupport.h"

namespace kvmedia {

// The lead byte gives the count of continuation bytes, each of which adds six bits; for example,
// 0xC3 0xA9 gives (0x03<<6)|0x29 = 0xE9. A sequence cut off at the end uses only the bytes that
// are present.
std::wstring Wide(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

bool Convert(const std::string& args) { return kvtest::RunCommand("convert " + args + " 2>/dev/null") == 0; }

// All requests go to one Python run, which writes each decoded array beside its file as path.cv.
// The results are read back in request order, and a failed run makes every result empty. Colour
// images are reversed from BGR with alpha dropped, or reduced to channel 0 when one channel is
// asked for, and gray images are stacked three times when three channels are asked for.
std::vector<std::string> OpenCvPixels(const std::vector<OpenCvRequest>& files) {
    static const char* script = R"(
import sys, cv2, numpy as np
args = sys.argv[1:]
for path, want in zip(args[0::2], args[1::2]):
    a = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if a is None:
        continue
    if a.ndim == 3:
        a = a[:, :, 0] if want == '1' else a[:, :, 2::-1]
    elif want == '3':
        a = np.dstack([a, a, a])
    np.ascontiguousarray(a).tofile(path + '.cv')
)";
    std::vector<std::string> args;
    for (const OpenCvRequest& f : files) {
        args.push_back(f.path);
        args.push_back(std::to_string(f.channels));
    }
    std::vector<std::string> out;
    bool ran = kvtest::RunPython(script, args, nullptr) == 0;
    for (const OpenCvRequest& f : files) out.push_back(ran ? kvtest::ReadFileBytes(f.path + ".cv") : std::string());
    return out;
}

std::string DjpegPixels(const std::string& path, int* width, int* height, int* channels) {
    std::string pnm;
    // djpeg writes P5 for grayscale and P6 for colour.
    if (kvtest::RunCommand("djpeg -pnm " + kvtest::ShellQuote(path) + " 2>/dev/null", &pnm) != 0) return {};
    std::istringstream in(pnm);
    std::string magic;
    int maxval = 0;
    in >> magic >> *width >> *height >> maxval;
    // Only 8-bit samples are accepted; width and height may already be set when this fails.
    if (!in || maxval != 255 || (magic != "P5" && magic != "P6")) return {};
    // This skips the single whitespace byte after maxval, so tellg points at the first sample.
    in.get();
    *channels = magic == "P5" ? 1 : 3;
    return pnm.substr(static_cast<size_t>(in.tellg()));
}

// The buffer is sized from the opened info, and the file is closed before a zero read result turns
// into empty text.
std::string FacadeReadStill(const std::string& path, codec_file_info* info) {
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    if (!f) return {};
    if (info) *info = f->info;
    std::string pixels(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
    int32_t ok = codec_file_read_frame(f, 0, 0, 0, pixels.data());
    codec_file_close(f);
    return ok ? pixels : std::string();
}

std::string LastOpenReasonKey() {
    const CodecReason* reason = codec_last_open_reason();
    return reason ? reason->key : "";
}

// A still has one frame and no interval; the result is 1 only when both the write and the close
// succeed.
int32_t FacadeWriteStill(const std::string& path, uint64_t width, uint64_t height, uint64_t bpp, const void* pixels,
                         const codec_write_options* options) {
    codec_file_info info{kCodecKindStill, 1, 1, bpp, width, height, 0};
    codec_file* f = codec_file_create(Wide(path).c_str(), &info, options);
    if (!f) return 0;
    int32_t written = codec_file_write_frame(f, 0, 0, pixels);
    int32_t closed = codec_file_close(f);
    return written && closed;
}

// Tries all 36^3 + 36^4 = 46656 + 1679616 names of the form a.xxx and a.xxxx and keeps the ones
// the lookup accepts.
std::set<std::string> FacadeExtensions() {
    std::set<std::string> found;
    const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int n = sizeof kChars - 1;
    for (int length : {3, 4}) {
        int total = 1;
        for (int i = 0; i < length; ++i) total *= n;
        // This leaves room for 'a.', four characters and the terminator.
        wchar_t path[8] = L"a.";
        for (int code = 0; code < total; ++code) {
            int c = code;
            // This counts in base 36 with the last character changing fastest; for example, code
            // 37 at length 3 gives 'abb'.
            for (int i = length - 1; i >= 0; --i, c /= n) path[2 + i] = static_cast<wchar_t>(kChars[c % n]);
            path[2 + length] = L'\0';
            uint64_t format = 0;
            if (codec_extension_lookup(path, 2 + length, &format) != kCodecKindNone) {
                std::string e;
                for (int i = 0; i < length; ++i) e += static_cast<char>(path[2 + i]);
                found.insert(e);
            }
        }
    }
    return found;
}

// A xorshift generator whose seed is multiplied by an odd constant and then incremented, so seed 0
// starts from state 1; each byte is the top eight bits of the state.
std::string Pattern(size_t bytes, uint32_t seed) {
    std::string s(bytes, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// True when libjpeg, as djpeg runs it, decodes the JPEG with the warning that
// its scan data ended before the last blocks were complete ("premature end
// of data segment").
bool JpegWarnsOfAShortScan(const std::string& jpeg) {
    // The error manager and cinfo share one struct, so the callback, which only receives cinfo,
    // reaches warned by subtracting cinfo's offset.
    struct Decoder {
        jpeg_error_mgr error;
        jpeg_decompress_struct cinfo;
        bool warned = false;
    } d;
    d.cinfo.err = jpeg_std_error(&d.error);
    // Negative levels are warnings, and only JWRN_HIT_MARKER sets the flag; because this replaces
    // emit_message, no message is printed.
    d.error.emit_message = [](j_common_ptr c, int level) {
        if (level < 0 && c->err->msg_code == JWRN_HIT_MARKER)
            reinterpret_cast<Decoder*>(reinterpret_cast<char*>(c) - offsetof(Decoder, cinfo))->warned = true;
    };
    jpeg_create_decompress(&d.cinfo);
    jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&d.cinfo, TRUE);
    jpeg_start_decompress(&d.cinfo);
    std::vector<uint8_t> row(d.cinfo.output_width * d.cinfo.output_components);
    // Every scanline is read and thrown away, so the decoder takes in all the scan data and
    // reaches the point where a short scan shows.
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d.cinfo, &r, 1);
    }
    jpeg_finish_decompress(&d.cinfo);
    jpeg_destroy_decompress(&d.cinfo);
    return d.warned;
}

}  // namespace kvmedia
