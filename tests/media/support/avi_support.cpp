/*
 * Test helpers for AVI that run ffmpeg and ffprobe as reference decoders, read and write whole
 * movies through the codec facade, and build or take apart RIFF files by hand. Build lays out a
 * RIFF 'AVI ' body from a complete hdrl list, a movi list of chunks and an optional idx1 index,
 * padding each chunk to an even size. MoviOffsets gives the offsets those same chunks get, counted
 * from the 'movi' fourcc as idx1 entries count them. HdrlOf and FramesOf do the reverse on an
 * existing file, so a test can take a file apart, change it and rebuild it, and Get32 and Set32
 * patch little-endian words in place.
 */
#include "media/support/avi_support.h"

#include <sstream>

#include "media/support/media_support.h"
#include "support/testsupport.h"

namespace kvavi {

// The arguments reach the shell unquoted, so callers quote paths themselves; -y overwrites
// outputs, and the result is true only on exit status 0.
bool Ffmpeg(const std::string& args) {
    return kvtest::RunCommand("ffmpeg -nostdin -v error -y " + args + " 2>/dev/null") == 0;
}

// The decoded video frames come back concatenated as raw pix_fmt samples read from stdout; a
// failed run gives empty text.
std::string FfmpegFrames(const std::string& path, const std::string& pix_fmt) {
    std::string out;
    if (kvtest::RunCommand("ffmpeg -nostdin -v error -i " + kvtest::ShellQuote(path) + " -f rawvideo -pix_fmt " + pix_fmt + " - 2>/dev/null",
                           &out) != 0)
        return {};
    return out;
}

// -count_frames makes ffprobe decode the whole first video stream so nb_read_frames is a counted
// value, and nw=1 prints each field as a bare key=value line. ok stays false only when ffprobe
// fails; fields missing from the output keep their defaults.
Probe FfprobeVideo(const std::string& path) {
    Probe p;
    std::string out;
    if (kvtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                           "stream=nb_read_frames,width,height,r_frame_rate,codec_name -of default=nw=1 " + kvtest::ShellQuote(path) + " 2>/dev/null",
                           &out) != 0)
        return p;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // std::stoull throws on a value that is not a number.
        if (key == "nb_read_frames") p.frames = std::stoull(value);
        if (key == "width") p.width = std::stoull(value);
        if (key == "height") p.height = std::stoull(value);
        // The rate stays in ffprobe's fraction form, such as 25/1.
        if (key == "r_frame_rate") p.rate = value;
        if (key == "codec_name") p.codec = value;
    }
    p.ok = true;
    return p;
}

// Frames are stored back to back in index order, each width*height*bytes_per_pixel bytes; for
// example 4x2 pixels at 3 bytes per pixel is 24 bytes, so frame i starts at 24*i.
std::string FacadeReadAll(const std::string& path, codec_file_info* info) {
    codec_file* f = codec_file_open(kvmedia::Wide(path).c_str(), nullptr, nullptr);
    if (!f) return {};
    if (info) *info = f->info;
    const uint64_t frame = f->info.width * f->info.height * f->info.bytes_per_pixel;
    std::string all(frame * f->info.frame_count, '\0');
    bool ok = true;
    // The loop stops at the first read that does not return 1, and that one failure discards the
    // whole buffer.
    for (uint64_t i = 0; i < f->info.frame_count && ok; ++i)
        ok = codec_file_read_frame(f, 0, i, 0, all.data() + i * frame) == 1;
    codec_file_close(f);
    return ok ? all : std::string();
}

// frames holds whole frames back to back; the result is the close result, or 0 when creation or
// any write failed.
int32_t FacadeWriteMovie(const std::string& path, uint64_t width, uint64_t height, uint64_t bpp, uint64_t interval,
                         const std::string& frames, uint32_t avi_codec, uint32_t quality) {
    codec_file_info info{kCodecKindMovie, 1, 0, bpp, width, height, interval};
    codec_write_options options{quality, avi_codec, 0, 0, 0, 0};
    codec_file* f = codec_file_create(kvmedia::Wide(path).c_str(), &info, &options);
    if (!f) return 0;
    const uint64_t frame = width * height * bpp;
    bool ok = true;
    // Only whole frames are written, so a remainder shorter than one frame is ignored; writing
    // goes on after a failed frame, and ok is still left false.
    for (uint64_t at = 0; at + frame <= frames.size(); at += frame)
        ok = codec_file_write_frame(f, 0, 0, frames.data() + at) == 1 && ok;
    const int32_t closed = codec_file_close(f);
    return ok ? closed : 0;
}

uint32_t Get32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

void Set32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Returns the first match at or after from, or npos; it matches anywhere in the bytes, not only at
// chunk boundaries.
size_t FindChunk(const std::string& bytes, const char* fourcc, size_t from) { return bytes.find(fourcc, from, 4); }

namespace {

std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    Set32(s, 0, v);
    return s;
}

// The stored size excludes the pad byte that follows odd-sized data.
std::string ChunkBytes(const std::string& fourcc, const std::string& data) {
    std::string s = fourcc + Le32(static_cast<uint32_t>(data.size())) + data;
    if (data.size() & 1) s.push_back('\0');
    return s;
}

}  // namespace

// at starts at 4 to skip the 'movi' fourcc, and each chunk adds its 8-byte header plus padded
// data; for example, chunks of 5 and 6 bytes get offsets 4 and 18.
std::vector<uint32_t> MoviOffsets(const std::vector<Chunk>& chunks) {
    std::vector<uint32_t> offsets;
    uint32_t at = 4;
    for (const Chunk& c : chunks) {
        offsets.push_back(at);
        at += 8 + static_cast<uint32_t>(c.data.size() + (c.data.size() & 1));
    }
    return offsets;
}

// The movi LIST size counts the 'movi' fourcc plus every padded chunk. Each idx1 entry is 16
// bytes: the ckid, flags of 16 (the keyframe flag), the offset and the size.
std::string Build(const std::string& hdrl, const std::vector<Chunk>& chunks, const std::vector<Idx1Entry>* idx1) {
    std::string movi = "movi";
    for (const Chunk& c : chunks) movi += ChunkBytes(c.fourcc, c.data);
    std::string body = "AVI " + hdrl + "LIST" + Le32(static_cast<uint32_t>(movi.size())) + movi;
    if (idx1) {
        std::string entries;
        for (const Idx1Entry& e : *idx1) entries += e.ckid + Le32(16) + Le32(e.offset) + Le32(e.size);
        body += ChunkBytes("idx1", entries);
    }
    // The RIFF size counts everything after the size word, starting with 'AVI '.
    return "RIFF" + Le32(static_cast<uint32_t>(body.size())) + body;
}

std::string HdrlOf(const std::string& file) {
    // The LIST header sits 8 bytes before its list type, and its size plus 8 covers the whole
    // chunk.
    const size_t at = file.find("hdrl") - 8;
    return file.substr(at, 8 + Get32(file, at + 4));
}

// Chunks are read from 12 bytes past the LIST header (the header plus 'movi'), stepping over pad
// bytes. A nested LIST comes back as a single chunk and is not opened.
std::vector<Chunk> FramesOf(const std::string& file) {
    std::vector<Chunk> chunks;
    const size_t list = file.find("movi") - 8;
    const size_t end = list + 8 + Get32(file, list + 4);
    for (size_t at = list + 12; at + 8 <= end;) {
        const uint32_t size = Get32(file, at + 4);
        chunks.push_back(Chunk{file.substr(at, 4), file.substr(at + 8, size)});
        at += 8 + size + (size & 1);
    }
    return chunks;
}

}  // namespace kvavi
