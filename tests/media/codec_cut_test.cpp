// A structure cut short is said to be cut: whole files of BMP, TIFF and AVI
// (written by ImageMagick, GraphicsMagick, ffmpeg, tifffile, libtiff and our
// writers) cut inside every structure the test finds in them (chunks and
// lists, headers, masks, palettes, directories, tag values, strips, frames).
// What each cut must give is taken from where the test cut, by the test's
// own map of the file: inside the headers and the first picture, refused
// as damaged for the structure the file ends inside (named in the detail);
// past the first frame or page, opened with the frames that lie wholly
// before the cut, each as the whole file gives it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/codec_reason.h"
#include "media/support/avi_support.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// Maps each file and lists the cuts: one line per cut, tab-separated: the
// file, the bytes kept, what the open must give ("open N": N frames; else
// the keys of the reasons it may give, joined by "|"), and a text the
// reason's detail must hold ("" for any).
const char* kCutScript = R"(
import os, struct, subprocess, sys
import numpy as np
from PIL import Image
import tifffile
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(79)
lines = []

def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def expect(name, cut, what, detail=''):
    lines.append('%s\t%d\t%s\t%s' % (name, cut, what, detail))

def inside(start, end):
    # Cuts inside [start, end): its first byte kept, its middle, all but
    # its last byte.
    return sorted({c for c in (start + 1, (start + end) // 2, end - 1) if start < c < end})

W, H = 37, 23
noise = rng.integers(0, 256, (H, W, 3)).astype('u1')
Image.fromarray(noise).save(p('source.ppm'))

# ---- AVI: every chunk and list, cut in its header, its data and its last
# byte. Before the first video frame is whole: cut short, naming the
# innermost chunk the file ends inside; from there on, the frames whole
# before the cut.
def avi_chunks(data):
    chunks = []  # (fourcc, offset, size, end)
    def walk(start, end):
        at = start
        while at + 8 <= end:
            cc, size = data[at:at + 4], struct.unpack_from('<I', data, at + 4)[0]
            chunks.append((cc.decode('latin1'), at, size, at + 8 + size))
            if cc in (b'RIFF', b'LIST'):
                walk(at + 12, at + 8 + size)
            at += 8 + size + (size & 1)
    walk(0, len(data))
    return chunks

def avi(name, video):
    data = open(p(name), 'rb').read()
    chunks = avi_chunks(data)
    frames = [c[3] for c in chunks if c[0] in (video + 'db', video + 'dc')]
    assert frames
    cuts = set()
    for cc, at, size, end in chunks:
        cuts.update((at + 4, at + 7, at + 8, at + 11 if cc in ('RIFF', 'LIST') else at + 9))
        cuts.update(inside(at + 8, end))
        cuts.add(end)
    cuts.update(f - 1 for f in frames)
    for cut in sorted(c for c in cuts if 0 < c < len(data)):
        if cut < 12:
            expect(name, cut, 'file.contents')
        elif cut >= frames[0]:
            expect(name, cut, 'open %d' % sum(f <= cut for f in frames))
        else:
            cc, at, size, end = [c for c in chunks if c[1] < cut < c[3]][-1]
            if cut - at < 8:
                detail = 'a chunk header at byte %d, %d of its 8 bytes' % (at, cut - at)
            else:
                detail = "'%s' at byte %d declares %d bytes, %d follow" % (cc, at, size, cut - at - 8)
            expect(name, cut, 'avi.cut', detail)

run('ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=64x48:r=10', '-frames:v', '4', '-c:v', 'mjpeg',
    p('mjpeg.avi'))
avi('mjpeg.avi', '00')
run('ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'sine=d=0.4', '-f', 'lavfi', '-i', 'testsrc2=s=30x20:r=10:d=0.4',
    '-map', '0:a', '-map', '1:v', '-c:a', 'pcm_s16le', '-c:v', 'rawvideo', '-pix_fmt', 'pal8', p('sound_pal8.avi'))
avi('sound_pal8.avi', '01')
avi('odml.avi', '00')  # ours, continued as OpenDML: indx, odml, ix00, AVIX

# ---- BMP: the file header, the information header, the masks, the
# palette, the gap the data offset names and the pixel rows; each cut says
# which it fell in (the file header until the header's size is read).
def bmp(name):
    data = open(p(name), 'rb').read()
    header = struct.unpack_from('<I', data, 14)[0]
    offset = struct.unpack_from('<I', data, 10)[0]
    indexed = header == 12 or struct.unpack_from('<H', data, 28)[0] <= 8
    masks = header == 40 and struct.unpack_from('<I', data, 30)[0] == 3
    regions = [(0, 14, 'file header'), (14, 14 + header, 'information header')]
    at = 14 + header
    if masks:
        regions.append((at, at + 12, 'bit-field masks'))
        at += 12
    if offset > at:
        regions.append((at, offset, 'palette' if indexed else 'pixel rows'))
    regions.append((offset, len(data), 'rows'))
    for start, end, what in regions:
        for cut in inside(start, end) + [start]:
            if cut >= 2:
                # Rows the file cannot hold are said, with the bytes it
                # holds of them, before any is read.
                said = 'bytes of pixel rows, %d in the file' % (cut - start) if what == 'rows' else what
                expect(name, cut, 'bmp.cut', 'file header' if cut < 18 else said)

run('convert', p('source.ppm'), '-colors', '100', '-type', 'Palette', '-compress', 'none', 'BMP3:' + p('im_pal8.bmp'))
run('convert', p('source.ppm'), 'BMP:' + p('im_v5.bmp'))
run('ffmpeg', '-v', 'error', '-i', p('source.ppm'), '-pix_fmt', 'rgb565le', p('ff_565.bmp'))
run('gm', 'convert', p('source.ppm'), '-colors', '16', 'BMP2:' + p('gm_os2.bmp'))
for name in ('im_pal8', 'im_v5', 'ff_565', 'gm_os2'):
    Image.open(p(name + '.bmp')).load()
    bmp(name + '.bmp')

# ---- TIFF: the header, every directory, every run of tag values stored
# apart and every strip, wherever the writer put them (tifffile puts every
# page's strips before the later directories, libtiff each page's strips
# before its directory). The first page the cut leaves incomplete decides:
# the first page's directory cut is a chain that runs past the end, its
# values or strips are past the end; a later page's directory or the
# values the reader uses cut leave the pages before it, its strips cut
# make the file damaged.
USED = {256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 284, 317, 320, 339}
def tiff(name):
    data = open(p(name), 'rb').read()
    pages = tifffile.TiffFile(p(name)).pages
    order = '<' if data[:2] == b'II' else '>'
    structures = []  # per page: its directory, the values it uses, its strips
    for page in pages:
        count = struct.unpack(order + 'H', data[page.offset:page.offset + 2])[0]
        structures.append(([(page.offset, page.offset + 2 + 12 * count + 4)],
                           [(t.valueoffset, t.valueoffset + t.valuebytecount) for t in page.tags.values()
                            if t.valuebytecount > 4 and t.code in USED],
                           [(o, o + n) for o, n in zip(page.dataoffsets, page.databytecounts)]))
    def verdict(cut):
        if cut < 4:
            return 'file.contents'
        if cut < 8:
            return 'tiff.header'
        for k, parts in enumerate(structures):
            for part, (first, later) in enumerate((('tiff.chain_past_end', 'open'),
                                                  ('tiff.values_past_end|tiff.strips_past_end', 'open'),
                                                  ('tiff.values_past_end|tiff.strips_past_end',
                                                   'tiff.strips_past_end'))):
                if any(end > cut for _, end in parts[part]):
                    what = first if k == 0 else later
                    return 'open %d' % k if what == 'open' else what
        raise AssertionError(cut)
    cuts = {3, 4, 7}
    for parts in structures:
        for start, end in sum(parts, []):
            cuts.update(inside(start, end) + [start])
    for cut in sorted(c for c in cuts if c < len(data)):
        expect(name, cut, verdict(cut))

frames = np.stack([noise, noise[::-1], noise[:, ::-1]])
tifffile.imwrite(p('tifffile.tif'), frames, photometric='rgb', rowsperstrip=8, metadata=None)
run('tiffcp', '-c', 'lzw:2', '-r', '6', p('tifffile.tif'), p('libtiff_lzw.tif'))
run('tiffinfo', '-D', p('libtiff_lzw.tif'))
for name in ('tifffile', 'libtiff_lzw', 'ours'):
    tiff(name + '.tif')

open(p('cuts.txt'), 'w').write('\n'.join(lines) + '\n')
)";

// One line of cuts.txt. bytes is how many bytes of the file are kept from its start. expect is
// either "open N" or one or more reason keys joined by '|'. detail is text the reason's detail
// must contain; it is "" for any detail, and find("") always matches.
struct Cut {
    uint64_t bytes;
    std::string expect;
    std::string detail;
};

// Our own AVI continued as OpenDML (segments of at most 8 KiB) and our own
// three-page TIFF.
void WriteOurs(const kvtest::TempDir& dir) {
    // Each frame is w * h * 3 = 384 bytes, so 40 frames hold 15360 bytes of pixels. That is more
    // than the 8 << 10 = 8192 given in the options, so the file must go on past its first RIFF;
    // the script then maps and cuts those later structures too.
    constexpr uint32_t w = 16, h = 8;
    AviWriterOptions options{0, kAviRaw, 0, 0, 8 << 10};
    AviStream* s = codec_avi_create(dir.file("odml.avi").c_str(), w, h, 24, 40000, &options);
    ASSERT_NE(s, nullptr);
    for (uint32_t f = 0; f < 40; ++f) {
        // Each frame's pattern gets its own second argument, f + 1, so frames are not all built
        // the same way.
        const std::string frame = kvmedia::Pattern(w * h * 3, f + 1);
        ASSERT_EQ(codec_avi_write_one(s, frame.data()), 1);
    }
    ASSERT_EQ(codec_avi_close(s), 1);
    codec_file_info info{kCodecKindStill, 1, 3, 3, 21, 13, 0};
    codec_file* t = codec_file_create(Wide(dir.file("ours.tif")).c_str(), &info, nullptr);
    ASSERT_NE(t, nullptr);
    // Three frames of 21 * 13 * 3 = 819 bytes each are written; tiff() maps these as the pages of
    // ours.tif.
    for (uint32_t f = 0; f < 3; ++f) {
        const std::string frame = kvmedia::Pattern(21 * 13 * 3, f + 7);
        ASSERT_EQ(codec_file_write_frame(t, 0, 0, frame.data()), 1);
    }
    ASSERT_EQ(codec_file_close(t), 1);
}

TEST(CodecCut, EveryStructureCutShortIsSaidCutOrLeavesTheFramesBeforeIt) {
    // The script calls each of these tools with check=True. Asserting them here first names a
    // missing tool instead of leaving only a nonzero script exit.
    for (const char* tool : {"ffmpeg", "convert", "gm", "tiffcp", "tiffinfo"})
        ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    kvtest::TempDir dir("cuts");
    // odml.avi and ours.tif must exist before the script runs, because the script maps and cuts
    // them alongside the tool-written files.
    WriteOurs(dir);
    // The script writes every fixture and cuts.txt into dir. Any failed tool run or failed assert
    // in it gives a nonzero exit.
    ASSERT_EQ(kvtest::RunPython(kCutScript, {dir.path()}, nullptr), 0);
    std::map<std::string, std::vector<Cut>> files;
    std::ifstream list(dir.file("cuts.txt"));
    // Each line splits on tabs into four fields. The detail field is last; when it is empty,
    // c.detail stays "".
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string name, bytes;
        Cut c;
        std::getline(fields, name, '\t');
        std::getline(fields, bytes, '\t');
        std::getline(fields, c.expect, '\t');
        std::getline(fields, c.detail, '\t');
        // stoull throws on a field that is not a number, which ends the test with an exception
        // rather than a wrong count.
        c.bytes = std::stoull(bytes);
        // Cuts are grouped per file. std::map keeps the files in name order, and each file's cuts
        // stay in the script's sorted order.
        files[name].push_back(c);
    }
    // Three AVIs (mjpeg, sound_pal8, odml), four BMPs and three TIFFs make 10. A file that yielded
    // no cut line would be missing from the map.
    ASSERT_EQ(files.size(), 10u);
    size_t cuts = 0;
    for (const auto& [name, list] : files) {
        SCOPED_TRACE(name);
        const std::string bytes = kvtest::ReadFileBytes(dir.file(name));
        codec_file_info info{};
        // The uncut file's full read is the reference. Every frame an opened cut gives must match
        // the frame at the same place here.
        const std::string whole = kvavi::FacadeReadAll(dir.file(name), &info);
        ASSERT_GT(info.frame_count, 0u);
        ASSERT_FALSE(whole.empty());
        // The reference treats all frames as the same size: the whole read divided by the frame
        // count. For example, 4 frames in 1200 bytes make 300 bytes per frame.
        const uint64_t frame_bytes = whole.size() / info.frame_count;
        // The suffix is taken from the last '.', so "im_v5.bmp" gives ".bmp". Each cut is written
        // as "cut" plus that suffix, replacing the previous cut of the same kind.
        const std::string ext = name.substr(name.rfind('.'));
        for (const Cut& c : list) {
            SCOPED_TRACE("cut at byte " + std::to_string(c.bytes) + " of " + std::to_string(bytes.size()));
            ++cuts;
            // The script keeps only cuts below the file length, so each cut is a strict prefix. A
            // cut equal to the size would be the whole file.
            ASSERT_LT(c.bytes, bytes.size());
            ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("cut" + ext), bytes.substr(0, c.bytes)));
            codec_file_info cut_info{};
            const std::string read = kvavi::FacadeReadAll(dir.file("cut" + ext), &cut_info);
            // A refused open must leave frame_count at 0, which the refusal branch below checks.
            const uint64_t frames = cut_info.frame_count;
            // rfind with position 0 only tests whether the string starts with "open ":
            // expectations of a frame count take this branch, and reason lists do not.
            if (c.expect.rfind("open ", 0) == 0) {
                // substr(5) drops "open ", so "open 3" expects 3. The reason key is printed so a
                // refusal where frames were expected shows its cause.
                EXPECT_EQ(frames, std::stoull(c.expect.substr(5))) << kvmedia::LastOpenReasonKey();
                // The frames of a cut must be the leading frames of the whole read, byte for byte.
                // With 3 frames of 300 bytes, read must equal the first 900 bytes of whole.
                EXPECT_TRUE(read == whole.substr(0, frames * frame_bytes));
                continue;
            }
            // From here the cut must be refused, so no frame may be reported.
            EXPECT_EQ(frames, 0u);
            const std::string key = kvmedia::LastOpenReasonKey();
            // Wrapping both the list and the key in '|' matches whole keys only.
            // "|tiff.values_past_end|tiff.strips_past_end|" contains "|tiff.strips_past_end|", but
            // a shorter key such as "tiff.strips" would not match.
            EXPECT_NE(("|" + c.expect + "|").find("|" + key + "|"), std::string::npos)
                << key << " (" << codec_last_open_detail() << "), not " << c.expect;
            // The detail must contain the expected text as a substring. For AVI that is the chunk
            // and its byte counts; for BMP it is the region the cut fell in.
            EXPECT_NE(std::string(codec_last_open_detail()).find(c.detail), std::string::npos)
                << codec_last_open_detail() << ", not " << c.detail;
        }
    }
    // A lower bound on the cuts tried, so a script whose maps found few structures cannot pass
    // with few checks.
    EXPECT_GT(cuts, 600u);
}

}  // namespace
