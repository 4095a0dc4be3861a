// BMP stills: files from ImageMagick and ffmpeg read as OpenCV decodes
// them (16-bit ones as ffmpeg does), crafted bitmaps for the layouts and
// the broken files that tools do not make, and written files read back by
// identify and OpenCV.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <set>

#include "media/codec.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::FacadeReadStill;
using kvmedia::FacadeWriteStill;
using kvmedia::Wide;

namespace {

// Checks the BMP reader and writer against other tools. Pixels read through FacadeReadStill are
// compared with OpenCV's, ffmpeg's, PIL's or ImageMagick's decoding of the same file. The files
// come from three sources: tool commands run on a generated picture, Python scripts that pack odd
// layouts with struct, and MakeBmp and MakeCoreBmp, which build Windows and OS/2 1.x bitmaps byte
// by byte so a test can change one field of a good file. Reads meant to fail must return no
// pixels, and LastOpenReasonKey, asked right after, must give the expected reason. Written files
// are checked for size, zero padding and a round trip through the reader, identify and OpenCV, and
// codec_file_create must write nothing before close.
struct ToolCase {
    const char* name;
    const char* command;  // %s: the source PNG, %o: the bitmap made
    uint64_t bpp;         // of the frame we read
};

// Each command turns the PNG into one BMP layout. bpp is 1 only for ffmpeg's gray output; the
// palette and monochrome files still read as 3 bytes a pixel. The order here is the order of the
// requests and of the expected buffers below, which are matched by index.
const ToolCase kToolCases[] = {
    {"im_bmp3_rgb", "convert %s BMP3:%o", 3},
    {"im_bmp_v5_rgb", "convert %s BMP:%o", 3},
    {"im_bmp3_palette", "convert %s -colors 40 -type Palette -compress none BMP3:%o", 3},
    {"im_bmp_v5_alpha", "convert %s -alpha set -channel A -evaluate set 50% +channel BMP:%o", 3},
    {"ff_rgb555", "ffmpeg -v error -i %s -pix_fmt rgb555le -y %o", 3},
    {"ff_rgb565", "ffmpeg -v error -i %s -pix_fmt rgb565le -y %o", 3},
    {"ff_bgra", "ffmpeg -v error -i %s -pix_fmt bgra -y %o", 3},
    {"ff_bgr24", "ffmpeg -v error -i %s -pix_fmt bgr24 -y %o", 3},
    {"ff_pal8", "ffmpeg -v error -i %s -pix_fmt pal8 -y %o", 3},
    {"ff_gray", "ffmpeg -v error -i %s -pix_fmt gray -y %o", 1},
    {"ff_monob", "ffmpeg -v error -i %s -pix_fmt monob -y %o", 3},
};

// Puts the shell-quoted source and output paths in place of the first %s and the first %o. Both
// markers must be in the pattern: otherwise find returns npos and std::string::replace throws
// std::out_of_range. The 50% in the alpha command is followed by a space, so neither search
// matches it.
std::string Fill(std::string pattern, const std::string& source, const std::string& output) {
    pattern.replace(pattern.find("%s"), 2, kvtest::ShellQuote(source));
    pattern.replace(pattern.find("%o"), 2, kvtest::ShellQuote(output));
    return pattern;
}

TEST(BmpTools, FilesOfImageMagickAndFfmpegReadAsOpenCvDecodesThem) {
    kvtest::TempDir dir("bmptools");
    const std::string source = dir.file("source.png");
    // One plasma picture, 37 by 23 with a fixed seed, is the source of every case. Its odd width
    // gives rows that need padding at every depth but 32 bits: for example 111 bytes of 24-bit
    // pixels pad to 112.
    ASSERT_TRUE(kvmedia::Convert("-size 37x23 -seed 5 plasma:fractal -depth 8 " + kvtest::ShellQuote(source)));
    std::vector<kvmedia::OpenCvRequest> requests;
    for (const ToolCase& c : kToolCases) {
        const std::string path = dir.file(std::string(c.name) + ".bmp");
        // stderr is discarded, so a failing tool shows only its case name through the exit-code
        // check.
        ASSERT_EQ(kvtest::RunCommand(Fill(c.command, source, path) + " 2>/dev/null"), 0) << c.name;
        // OpenCV is asked for one channel for the grey file and three for all others, the layout
        // the reader must give back.
        requests.push_back({path, c.bpp == 1 ? 1 : 3});
    }
    // expected[i] holds OpenCV's pixels for kToolCases[i]; the loop below replaces only the two
    // 16-bit entries.
    std::vector<std::string> expected = kvmedia::OpenCvPixels(requests);
    // OpenCV widens 5- and 6-bit fields by a shift alone (31 reads 248);
    // ffmpeg, which wrote these, reads them at full scale, as ImageMagick
    // and PIL do.
    for (size_t i = 0; i < std::size(kToolCases); ++i) {
        const std::string name = kToolCases[i].name;
        if (name != "ff_rgb555" && name != "ff_rgb565") continue;
        // ffmpeg decodes its own file to raw rgb24 on standard output, and that output becomes
        // expected[i] in place of OpenCV's bytes. For a 5-bit field of 31 that is 255 rather than
        // 248.
        ASSERT_EQ(kvtest::RunCommand("ffmpeg -v error -i " + kvtest::ShellQuote(requests[i].path) + " -f rawvideo -pix_fmt rgb24 -",
                                     &expected[i]),
                  0);
    }
    for (size_t i = 0; i < std::size(kToolCases); ++i) {
        SCOPED_TRACE(kToolCases[i].name);
        codec_file_info info{};
        // Each case must give one frame of the source's 37 by 23, with the bytes per pixel from
        // the table.
        std::string ours = FacadeReadStill(requests[i].path, &info);
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(info.frame_count, 1u);
        EXPECT_EQ(info.width, 37u);
        EXPECT_EQ(info.height, 23u);
        EXPECT_EQ(info.bytes_per_pixel, kToolCases[i].bpp);
        // Compared as a bool, so a failure reports the comparison and does not print the frame's
        // bytes.
        EXPECT_TRUE(ours == expected[i]);
    }
}

// OS/2 1.x bitmaps (12-byte core header: 16-bit width and height, colour
// tables of 3-byte entries) as GraphicsMagick writes them (BMP2), read as
// PIL decodes them. The picture is wider than 255 pixels, so both bytes of
// the width count.
TEST(BmpTools, Os2BitmapsOfGraphicsMagickReadAsPilDecodesThem) {
    // The script calls gm, so the test fails here, before the script runs, when GraphicsMagick is
    // not installed.
    ASSERT_TRUE(kvtest::HaveTool("gm"));
    kvtest::TempDir dir("bmpos2");
    // The script draws a 300 by 23 gradient as a PPM and has gm write it as five BMP2 files. It
    // asserts from bytes 14 to 18 that each file has the 12-byte core header, and stores PIL's RGB
    // decoding beside each file as .bmp.rgb. names.txt pairs each name with the bit count read
    // from bytes 24 and 25: that field follows the 14-byte file header and the header's size,
    // width, height and planes (14+4+2+2+2 = 24).
    const char* script = R"(
import os, struct, subprocess, sys
import numpy as np
from PIL import Image
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
W, H = 300, 23
y, x = np.mgrid[0:H, 0:W]
rgb = np.dstack([(x * 255 // W), (y * 255 // H), ((x * 7 + y * 13) % 256)]).astype('u1')
open(p('src.ppm'), 'wb').write(b'P6 %d %d 255\n' % (W, H) + rgb.tobytes())
names = []
for name, options in (('rgb24', []), ('pal8', ['-colors', '200']), ('pal4', ['-colors', '16']),
                      ('pal1', ['-colors', '2']), ('grey8', ['-colorspace', 'gray', '-colors', '256', '-type', 'Palette'])):
    path = p(name + '.bmp')
    subprocess.run(['gm', 'convert', p('src.ppm')] + options + ['BMP2:' + path], check=True)
    data = open(path, 'rb').read()
    assert struct.unpack('<I', data[14:18])[0] == 12, name  # the core header
    im = Image.open(path)
    im.load()
    open(path + '.rgb', 'wb').write(np.asarray(im.convert('RGB')).tobytes())
    names.append('%s %d' % (name, struct.unpack('<H', data[24:26])[0]))
open(p('names.txt'), 'w').write('\n'.join(names) + '\n')
)";
    // The temp directory is the script's only argument, sys.argv[1]; a failed assert or a gm error
    // (check=True) makes the exit nonzero.
    ASSERT_EQ(kvtest::RunPython(script, {dir.path()}, nullptr), 0);
    std::ifstream names(dir.file("names.txt"));
    std::string name;
    int bits, checked = 0;
    std::set<int> depths;
    // Depths are read from the files because gm chooses the bit count from the colours it is asked
    // for; only their set is required below.
    while (names >> name >> bits) {
        SCOPED_TRACE(name);
        codec_file_info info{};
        const std::string ours = FacadeReadStill(dir.file(name + ".bmp"), &info);
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(info.width, 300u);
        EXPECT_EQ(info.height, 23u);
        // All five, the grey palette file included, are expected at 3 bytes a pixel.
        EXPECT_EQ(info.bytes_per_pixel, 3u);
        EXPECT_TRUE(ours == kvtest::ReadFileBytes(dir.file(name + ".bmp.rgb")));
        depths.insert(bits);
        ++checked;
    }
    // The five files must between them cover 1, 4, 8 and 24 bits, so two of them share a depth.
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(depths, (std::set<int>{1, 4, 8, 24}));
}

// Layouts other writers use, written byte by byte here: PIL and ImageMagick
// both read the files, and the pixels we read are theirs. OS/2 1.x bitmaps
// whose palette is shorter than the bits can name (the pixels start at the
// data offset, the palette fills the bytes before it) and a 24-bit bitmap
// with a colour table it does not use; OS/2 2.x bitmaps with the whole
// 64-byte header, uncompressed (their palette as PIL reads it: 4 bytes an
// entry, where ImageMagick takes 3). And valid bitmaps we do not read or must
// not make up pixels for: OS/2 2.x headers of other sizes and OS/2's own
// compressions are not supported, an index past the palette is damaged.
TEST(BmpTools, LayoutsOfOtherWritersReadAsPilAndImageMagickReadThem) {
    // The script runs ImageMagick's convert as a second oracle beside PIL.
    ASSERT_TRUE(kvtest::HaveTool("convert"));
    kvtest::TempDir dir("bmplayouts");
    // The script packs each layout with struct. rows_of pads each bottom-up row to whole 32-bit
    // words, packs 4-bit indices high nibble first and 1-bit ones with packbits; for W = 37 at 8
    // bits a row is (296+31)//32×4 = 40 bytes. core writes the 12-byte header with 3-byte entries,
    // and windows pads its info header with zeros to header_size. Files both oracles read get a
    // .rgb of PIL's pixels and a 'read' line in manifest.txt; the others get the reason key the
    // reader must report.
    const char* script = R"(
import os, struct, subprocess, sys
import numpy as np
from PIL import Image
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(8)
W, H = 37, 23
manifest = []

def rows_of(indices, bits):
    stride = (bits * W + 31) // 32 * 4
    data = b''
    for y in range(H - 1, -1, -1):
        r = indices[y].astype('u1')
        if bits == 4:
            r = np.append(r, [0] * (len(r) % 2)).astype('u1')
            r = (r[0::2] << 4) | r[1::2]
        elif bits == 1:
            r = np.packbits(r)
        data += r.tobytes() + b'\0' * (stride - len(r))
    return data

def core(name, bits, entries):
    table = b''.join(bytes([(e * 37) % 256, (e * 91) % 256, (e * 13) % 256]) for e in range(entries))
    rows = rows_of(rng.integers(0, entries, (H, W)), bits)
    offset = 14 + 12 + len(table)
    open(p(name), 'wb').write(b'BM' + struct.pack('<IHHI', offset + len(rows), 0, 0, offset) +
                              struct.pack('<IHHHH', 12, W, H, 1, bits) + table + rows)

def windows(name, bits, table, rows, colours_used, header_size=40, compression=0):
    info = struct.pack('<IiiHHIIiiII', header_size, W, H, 1, bits, compression, len(rows), 2835, 2835, colours_used, 0)
    info += b'\0' * (header_size - len(info))
    offset = 14 + len(info) + len(table)
    open(p(name), 'wb').write(b'BM' + struct.pack('<IHHI', offset + len(rows), 0, 0, offset) + info + table + rows)

pixels = rng.integers(0, 256, (H, W, 3)).astype('u1')
rgb_rows = rows_of(np.zeros((H, W)), 24)
stride = (24 * W + 31) // 32 * 4
rgb_rows = b''.join(pixels[y, :, ::-1].tobytes() + b'\0' * (stride - 3 * W) for y in range(H - 1, -1, -1))

core('os2_pal8_short.bmp', 8, 20)
core('os2_pal4_short.bmp', 4, 5)
core('os2_pal1_short.bmp', 1, 1)
windows('rgb24_table300.bmp', 24, bytes(rng.integers(0, 256, 1200).astype('u1')), rgb_rows, 300)
# OS/2 2.x with the 64-byte header: its first 40 bytes as Windows lays
# them out, B, G, R and a reserved byte per palette entry.
windows('os2v2_64.bmp', 24, b'', rgb_rows, 0, header_size=64)
pal256 = b''.join(bytes([(e * 7) % 256, (e * 53) % 256, (e * 29) % 256, 0]) for e in range(256))
windows('os2v2_pal8_64.bmp', 8, pal256, rows_of(rng.integers(0, 256, (H, W)), 8), 0, header_size=64)
for name in ('os2_pal8_short', 'os2_pal4_short', 'os2_pal1_short', 'rgb24_table300', 'os2v2_64', 'os2v2_pal8_64'):
    im = Image.open(p(name + '.bmp'))
    pil = np.asarray(im.convert('RGB')).tobytes()
    magick = subprocess.run(['convert', p(name + '.bmp'), '-depth', '8', 'rgb:-'], check=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    # The two oracles agree, but for the OS/2 2.x palette, whose entries
    # ImageMagick takes as 3 bytes (OS/2 1.x's) and PIL as the 4 they are.
    assert pil == magick or name == 'os2v2_pal8_64', name
    open(p(name + '.rgb'), 'wb').write(pil)
    manifest.append(name + ' read')

# OS/2 2.x: its RLE24 compression (4), which a Windows header would take
# for a JPEG inside, and the header's 16-byte short form.
windows('os2v2_rle24.bmp', 24, b'', rgb_rows, 0, header_size=64, compression=4)
manifest.append('os2v2_rle24 bmp.compression')
info = struct.pack('<IiiHH', 16, W, H, 1, 24)
open(p('os2v2_16.bmp'), 'wb').write(b'BM' + struct.pack('<IHHI', 30 + len(rgb_rows), 0, 0, 30) + info + rgb_rows)
manifest.append('os2v2_16 bmp.header_size')
# 101 palette entries, indices up to 255: PIL reads it, inventing black
# for the indices past the palette.
table = b''.join(bytes([e, 255 - e, 2 * e % 256, 0]) for e in range(101))
windows('pal101.bmp', 8, table, rows_of(rng.integers(0, 256, (H, W)), 8), 101)
Image.open(p('pal101.bmp')).load()
manifest.append('pal101 bmp.palette_index')
# A palette that declares 255 colours and stores 256 before the pixels:
# the colours are the 255 declared, as PIL takes them. Pixels naming those
# read; a pixel naming the 256th entry is past the palette (PIL makes up a
# colour for it, not the stored entry's).
table = b''.join(bytes([e, (e * 37) % 256, 255 - e, 0]) for e in range(256))
windows('pal255_stores256.bmp', 8, table, rows_of(rng.integers(0, 255, (H, W)), 8), 255)
im = Image.open(p('pal255_stores256.bmp'))
open(p('pal255_stores256.rgb'), 'wb').write(np.asarray(im.convert('RGB')).tobytes())
manifest.append('pal255_stores256 read')
named = rng.integers(0, 255, (H, W))
named[0, 0] = 255
windows('pal255_names255.bmp', 8, table, rows_of(named, 8), 255)
assert np.asarray(Image.open(p('pal255_names255.bmp')).convert('RGB'))[0, 0].tolist() != [0, 219, 255]
manifest.append('pal255_names255 bmp.palette_index')
open(p('manifest.txt'), 'w').write('\n'.join(manifest) + '\n')
)";
    // A failing assert in the script, such as the two oracles disagreeing, makes this exit
    // nonzero.
    ASSERT_EQ(kvtest::RunPython(script, {dir.path()}, nullptr), 0);
    std::ifstream manifest(dir.file("manifest.txt"));
    std::string name, want;
    int rows = 0;
    // Each manifest line is a file name and either 'read' or the reason key the refusal must
    // carry.
    while (manifest >> name >> want) {
        SCOPED_TRACE(name);
        ++rows;
        codec_file_info info{};
        const std::string ours = FacadeReadStill(dir.file(name + ".bmp"), &info);
        // A refused file must give no pixels and exactly the listed reason key, asked right after
        // the read.
        if (want != "read") {
            EXPECT_TRUE(ours.empty());
            EXPECT_EQ(kvmedia::LastOpenReasonKey(), want);
            continue;
        }
        // On failure the reason key is printed, to show why a file meant to read was refused.
        ASSERT_FALSE(ours.empty()) << kvmedia::LastOpenReasonKey();
        EXPECT_EQ(info.width, 37u);
        EXPECT_EQ(info.height, 23u);
        EXPECT_EQ(info.bytes_per_pixel, 3u);
        EXPECT_TRUE(ours == kvtest::ReadFileBytes(dir.file(name + ".rgb")));
    }
    // Six files are read in the script's loop and five are written after it. The count fails if
    // the script wrote fewer manifest lines.
    EXPECT_EQ(rows, 11);
}

// A bitmap made byte by byte.
struct BmpSpec {
    // The defaults, 3 by 2 at 24 bits, give 9-byte rows padded to 12, so 24 bytes of rows make a
    // whole bitmap.
    int32_t width = 3;
    // Written as a signed 32-bit value, so a negative height gives a top-down bitmap.
    int32_t height = 2;
    uint16_t bits = 24;
    // Written as given: MakeBmp never checks it against bits, so a test can pair any compression
    // with any depth.
    uint32_t compression = 0;
    // Written as the header's size field. At least 40 bytes of header are always written, so a
    // smaller value gives a header that claims fewer bytes than it takes.
    uint32_t header_size = 40;
    // Written into the header as given; it need not match the number of palette entries stored.
    uint32_t colours_used = 0;
    std::vector<uint32_t> palette;  // 0x00RRGGBB, written B, G, R, 0
    std::vector<uint32_t> masks;    // written after a 40-byte header, else inside a longer one
    // The gap is filled with 0x55 bytes, which the reader must step over to reach the pixels.
    uint32_t gap = 0;               // bytes between the palette and the pixels, named by the data offset
    bool data_offset_at_end = false;  // the data offset names the end of the file
    // Signed, and added after the offset is chosen. -1 puts the data offset one byte before the
    // pixels or, with data_offset_at_end, at the file's last byte.
    int32_t data_offset_moved = 0;    // then moved by this many bytes
    // Written as stored, with no padding added. Its length is also the header's image size and is
    // added to the file size.
    std::string rows;               // stored rows, bottom row first
};

// Writes the low bytes of v, least significant first, keeping only the count asked for: Le(0x0821,
// 2) is 21 08 and Le(0x00332211, 3) is 11 22 33.
std::string Le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

std::string MakeBmp(const BmpSpec& s) {
    // The 40-byte Windows info header, in order: size, width, height, one plane, bits,
    // compression, image size (the stored rows' length), 8 zero bytes for both resolutions,
    // colours used, and zero important colours. That is 4+4+4+2+2+4+4+8+4+4 = 40 bytes.
    std::string info = Le(s.header_size, 4) + Le(static_cast<uint32_t>(s.width), 4) +
                       Le(static_cast<uint32_t>(s.height), 4) + Le(1, 2) + Le(s.bits, 2) + Le(s.compression, 4) +
                       Le(static_cast<uint32_t>(s.rows.size()), 4) + Le(0, 8) + Le(s.colours_used, 4) + Le(0, 4);
    std::string masks;
    for (uint32_t m : s.masks) masks += Le(m, 4);
    // A header longer than 40 bytes holds the masks itself and is then padded with 0x77 bytes to
    // header_size. Otherwise the masks follow the 40 bytes, and a header_size below 40 still
    // leaves all 40 written.
    if (s.header_size > 40) {
        info += masks;
        masks.clear();
        info.resize(s.header_size, '\x77');
    }
    std::string palette;
    // Le(p, 3) writes 0x00RRGGBB as B, G, R, and the added zero byte makes each entry 4 bytes.
    for (uint32_t p : s.palette) palette += Le(p, 3) + '\0';
    // Where the pixels really start: for the default spec this is 14 + 40 = 54, in a file of 54 +
    // 24 = 78 bytes.
    const uint32_t offset = static_cast<uint32_t>(14 + info.size() + masks.size() + palette.size() + s.gap);
    const uint32_t size = offset + static_cast<uint32_t>(s.rows.size());
    // Only the value written in the file header moves. The rows stay right after the gap, so a
    // test can point the data offset elsewhere and see where the reader takes the pixels from.
    const uint32_t data_offset = (s.data_offset_at_end ? size : offset) + s.data_offset_moved;
    std::string file = "BM" + Le(size, 4) + Le(0, 4) + Le(data_offset, 4);
    // The file header is the magic BM, the file size, four reserved zero bytes and the data
    // offset; the other parts follow in file order.
    return file + info + masks + palette + std::string(s.gap, '\x55') + s.rows;
}

// Each test writes its bitmaps into one temporary directory. Read rewrites c.bmp on each call, so
// a spec's file lasts only until the next Read.
class BmpCrafted : public ::testing::Test {
protected:
    kvtest::TempDir dir_{"bmpcraft"};
    // Writes the spec's bytes and reads them back through the facade, filling info when one is
    // passed. A failed write is recorded as a test failure, but the read still runs.
    std::string Read(const BmpSpec& spec, codec_file_info* info = nullptr) {
        const std::string path = dir_.file("c.bmp");
        EXPECT_TRUE(kvtest::WriteFileBytes(path, MakeBmp(spec)));
        return FacadeReadStill(path, info);
    }
};

TEST_F(BmpCrafted, LayoutsReadAsStored) {
    struct Case {
        const char* why;
        BmpSpec spec;
        std::string pixels;  // the frame read, R, G, B
    };
    // Builds a default BmpSpec and lets the lambda change it, so each case names only what
    // differs.
    auto spec = [](auto change) {
        BmpSpec s;
        change(s);
        return s;
    };
    // Two pixels of 8 bits naming a palette of two colours.
    auto two_colours = [&](auto change) {
        return spec([&](BmpSpec& s) {
            s.bits = 8;
            s.width = 2;
            s.height = 1;
            s.colours_used = 2;
            s.palette = {0x102030, 0x405060};
            // Pixel 0 names entry 1 and pixel 1 entry 0, so a read that swapped or shifted them
            // would give other colours. The two zero bytes pad the 2-byte row to 4.
            s.rows = std::string("\x01\x00\0\0", 4);
            change(s);
        });
    };
    std::string bits1;
    // Expected frame for the 1-bit case: the bytes A5 40 begin with the bits 1010010101, one for
    // each of the ten pixels. A 1 gives three FF bytes (white) and a 0 gives three zero bytes
    // (black).
    for (int bit : {1, 0, 1, 0, 0, 1, 0, 1, 0, 1}) bits1 += std::string(3, bit ? '\xff' : '\0');
    const Case cases[] = {
        {"24 bits of width 3: 12-byte rows whose padding is ignored", spec([](BmpSpec& s) {
             // Rows are stored bottom first as B, G, R, so the second 12 bytes are the top row and
             // the frame starts 0C 0B 0A.
             s.rows = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\xee\xee\xee", 12) +
                      std::string("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\xdd\xdd\xdd", 12);
         }),
         std::string("\x0c\x0b\x0a\x0f\x0e\x0d\x12\x11\x10\x03\x02\x01\x06\x05\x04\x09\x08\x07", 18)},
        {"1 bit, black and white, is RGB", spec([](BmpSpec& s) {
             s.bits = 1;
             s.width = 10;
             s.height = 1;
             s.palette = {0x000000, 0xFFFFFF};
             // Only the top 10 bits of A5 40 are pixels; the rest of the second byte and the last
             // two bytes are padding.
             s.rows = std::string("\xa5\x40\0\0", 4);
         }),
         bits1},
        {"16 bits without bit fields: 5 bits a channel, their bits repeated to full scale", spec([](BmpSpec& s) {
             s.bits = 16;
             s.width = 3;
             s.height = 1;
             // With 5 bits a channel, 0x0C63 holds 3 in every channel. 00011 with its top three
             // bits repeated below it is 00011000, which is 0x18, and 31 reads 255.
             s.rows = std::string("\xff\x7f\x1f\x7c\x63\x0c\0\0", 8);  // 0x7FFF, 0x7C1F, 0x0C63
         }),
         std::string("\xff\xff\xff\xff\x00\xff\x18\x18\x18", 9)},
        {"4 bits with all sixteen entries, the last one named", spec([](BmpSpec& s) {
             s.bits = 4;
             s.width = 2;
             s.height = 1;
             s.colours_used = 16;
             // Entry i is R = i, G = 2i, B = 3i, so pixel 15 reads 0F 1E 2D.
             for (uint32_t i = 0; i < 16; ++i) s.palette.push_back(0x010203 * i);
             // High nibble first: F is pixel 0 and 1 is pixel 1.
             s.rows = std::string("\xf1\0\0\0", 4);
         }),
         std::string("\x0f\x1e\x2d\x01\x02\x03", 6)},
        {"8 bits with all 256 entries, the last one named", spec([](BmpSpec& s) {
             s.bits = 8;
             s.width = 2;
             s.height = 1;
             s.colours_used = 256;
             // Entry i is R = i, G = 0, B = 7, so index 255, the last entry, reads FF 00 07.
             for (uint32_t i = 0; i < 256; ++i) s.palette.push_back(0x010000 * i + 0x7);
             s.rows = std::string("\xff\x01\0\0", 4);
         }),
         std::string("\xff\x00\x07\x01\x00\x07", 6)},
        {"1 bit with both entries, the second one named", spec([](BmpSpec& s) {
             s.bits = 1;
             s.width = 2;
             s.height = 1;
             s.colours_used = 2;
             s.palette = {0x102030, 0x405060};
             // 0x40 starts with the bits 0 1, so the second pixel names entry 1.
             s.rows = std::string("\x40\0\0\0", 4);
         }),
         std::string("\x10\x20\x30\x40\x50\x60", 6)},
        {"a data offset at the end of the file: the pixels follow the palette",
         two_colours([](BmpSpec& s) { s.data_offset_at_end = true; }), std::string("\x40\x50\x60\x10\x20\x30", 6)},
        {"a data offset one byte inside the palette: the pixels follow the palette",
         two_colours([](BmpSpec& s) { s.data_offset_moved = -1; }), std::string("\x40\x50\x60\x10\x20\x30", 6)},
        {"4 bits with three entries, the padding nibble past them", spec([](BmpSpec& s) {
             s.bits = 4;
             s.width = 3;
             s.height = 1;
             s.colours_used = 3;
             s.palette = {0x102030, 0x405060, 0x708090};
             // The nibbles are pixels 0, 2 and 1, then a padding nibble of F. The frame holds
             // three pixels, so the fourth nibble is never looked up in the three-entry palette.
             s.rows = std::string("\x02\x1f\0\0", 4);
         }),
         std::string("\x10\x20\x30\x70\x80\x90\x40\x50\x60", 9)},
        {"32 bits, fields inside a 124-byte header, a gap the data offset names", spec([](BmpSpec& s) {
             s.bits = 32;
             s.width = 1;
             s.height = 1;
             s.compression = 3;
             s.header_size = 124;
             // Red is the low byte and blue the third, so the pixel 0x00332211 reads 11 22 33.
             s.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
             // The masks sit inside the 124-byte header, so with the 6 gap bytes the data offset
             // is 14 + 124 + 6 = 144.
             s.gap = 6;
             s.rows = Le(0x00332211, 4);
         }),
         std::string("\x11\x22\x33", 3)},
        {"16 bits, 5-6-5 fields after a 40-byte header, a zero mask reading 0", spec([](BmpSpec& s) {
             s.bits = 16;
             s.width = 2;
             s.height = 1;
             s.compression = 3;
             s.masks = {0xF800, 0x07E0, 0};
             // In 0x0821, red is 1 of 5 bits and reads 8, green is 1 of 6 bits and reads 4, and
             // the zero blue mask reads 0. 0xFFFF reads FF FF 00.
             s.rows = Le(0xFFFF, 2) + Le(0x0821, 2);
         }),
         std::string("\xff\xff\x00\x08\x04\x00", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        codec_file_info info{};
        EXPECT_EQ(Read(c.spec, &info), c.pixels);
        // Every case here is read as colour, the black and white one too.
        EXPECT_EQ(info.bytes_per_pixel, 3u);
    }
}

// Bit fields of every width from 1 to 32 bits, where bmpsuite's files put
// them (rgb32-7187: 7, 18 and 7 bits; rgba32-61754: 6, 17 and 5 with a
// 4-bit alpha; rgba16-1924; rgb16-880, whose blue mask is 0) and at the
// edges (a 16-bit field filling a 16-bit pixel, a 32-bit one). Each 8-bit
// value is written into its field as bmpsuite writes it, round(v x (2^n -
// 1) / 255), and a field of 8 bits or more gives it back exactly. Narrower
// fields hold only values whose full-scale value is whole (0 and the top,
// and 21 and 42 of 6 bits), which any reading to 8 bits gives exactly. A
// zero mask reads 0, as ImageMagick shows it; alpha bits are not read.
TEST_F(BmpCrafted, BitFieldsOfEveryWidthGiveBackTheValuesWrittenInThem) {
    struct Case {
        const char* why;
        uint16_t bits;
        uint32_t header_size;
        std::vector<uint32_t> masks;  // red, green, blue, and alpha where the header holds it
    };
    // Masks go after a 40-byte header and inside any longer one. The 56-, 108- and 124-byte cases
    // carry a fourth, alpha, mask; the 52-byte case carries three.
    const Case cases[] = {
        {"7, 18 and 7 bits", 32, 40, {0xFE000000, 0x01FFFF80, 0x0000007F}},
        {"6, 17 and 5 bits and a 4-bit alpha", 32, 124, {0x0FC00000, 0x003FFFE0, 0x0000001F, 0xF0000000}},
        {"10 bits each and a 2-bit alpha", 32, 56, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}},
        {"1, 9 and 2 bits and a 4-bit alpha", 16, 124, {0x0800, 0x01FF, 0x0600, 0xF000}},
        {"8, 8 and a zero blue mask", 16, 40, {0xFF00, 0x00FF, 0}},
        {"a 16-bit field filling the pixel", 16, 40, {0xFFFF, 0, 0}},
        {"a 32-bit field filling the pixel", 32, 52, {0, 0xFFFFFFFF, 0}},
        {"16, 8 and 8 bits from the top", 32, 40, {0xFFFF0000, 0x0000FF00, 0x000000FF}},
        {"4, 2 and 1 bits", 16, 40, {0x000F, 0x0030, 0x0040}},
        {"3, 5 and 6 bits", 16, 108, {0x0007, 0x00F8, 0x3F00, 0}},
    };
    // A fixed seed keeps the pixel values the same on every run.
    std::mt19937 random(1924);
    // 13 pixels wide: 16-bit rows take 26 bytes padded to 28, and 32-bit rows take 52 with no
    // padding.
    const uint64_t w = 13, h = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        BmpSpec spec;
        spec.bits = c.bits;
        spec.width = static_cast<int32_t>(w);
        spec.height = static_cast<int32_t>(h);
        spec.compression = 3;
        spec.header_size = c.header_size;
        spec.masks = c.masks;
        const uint64_t stride = (c.bits * w + 31) / 32 * 4;
        std::string rows(stride * h, '\0');
        std::string expected(w * h * 3, '\0');
        for (uint64_t y = 0; y < h; ++y) {
            for (uint64_t x = 0; x < w; ++x) {
                // Alpha bits are random wherever an alpha mask is given, and they must not change
                // the colours read.
                uint64_t pixel = c.masks.size() > 3 ? random() & c.masks[3] : 0;  // alpha, not read
                for (int ch = 0; ch < 3; ++ch) {
                    const uint32_t mask = c.masks[ch];
                    const int n = std::popcount(mask);
                    // A zero mask adds nothing to the pixel and leaves the expected byte 0.
                    if (n == 0) continue;
                    const uint64_t top = (uint64_t{1} << n) - 1;
                    uint64_t field;
                    uint8_t value;
                    if (n >= 8) {
                        value = static_cast<uint8_t>(random());
                        // Rounds value × top / 255 to the nearest whole number using integers
                        // only. For 10 bits and value 200, (400 × 1023 + 255) / 510 = 802, and 802
                        // × 255 / 1023 ≈ 199.9 rounds back to 200.
                        field = (2 * value * top + 255) / 510;
                    } else {
                        std::vector<uint64_t> whole;
                        for (uint64_t q = 0; q <= top; ++q)
                            if (q * 255 % top == 0) whole.push_back(q);
                        field = whole[random() % whole.size()];
                        value = static_cast<uint8_t>(field * 255 / top);
                    }
                    // Shifts the field to the mask's lowest set bit. Each mask here is one
                    // contiguous run, so the field fills it exactly.
                    pixel |= field << std::countr_zero(mask);
                    expected[(y * w + x) * 3 + ch] = static_cast<char>(value);
                }
                // Rows are stored bottom first, so frame row y is stored row h−1−y. 16- and 32-bit
                // pixels start on whole bytes, at x × bits / 8.
                rows.replace((h - 1 - y) * stride + x * c.bits / 8, c.bits / 8, Le(pixel, c.bits / 8));
            }
        }
        spec.rows = rows;
        codec_file_info info{};
        EXPECT_EQ(Read(spec, &info), expected);
        EXPECT_EQ(info.bytes_per_pixel, 3u);
    }
    // ImageMagick shows the zero mask as 0 too.
    BmpSpec zero;
    zero.bits = 16;
    zero.width = 2;
    zero.height = 1;
    zero.compression = 3;
    zero.masks = {0xFF00, 0x00FF, 0};
    // Red takes the high byte and green the low, so 0x8001 is red 0x80 and green 0x01, and blue is
    // 0 in both pixels.
    zero.rows = Le(0xFFFF, 2) + Le(0x8001, 2);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir_.file("zero.bmp"), MakeBmp(zero)));
    // ImageMagick writes its 8-bit RGB decoding to zero.rgb, which is then compared with the fixed
    // bytes.
    ASSERT_EQ(kvtest::RunArgv({"convert", dir_.file("zero.bmp"), "-depth", "8", "rgb:" + dir_.file("zero.rgb")}), 0);
    EXPECT_EQ(kvtest::ReadFileBytes(dir_.file("zero.rgb")), std::string("\xff\xff\x00\x80\x01\x00", 6));
    EXPECT_EQ(FacadeReadStill(dir_.file("zero.bmp")), std::string("\xff\xff\x00\x80\x01\x00", 6));
}

// Only an 8-bit bitmap with all 256 entries (i, i, i) is grey.
TEST_F(BmpCrafted, GreyNeedsTheWholeRamp) {
    BmpSpec s;
    s.bits = 8;
    s.width = 4;
    s.height = 1;
    // Entry i is (i, i, i) for all 256 indices, and colours_used stays 0, so the 8 bits alone set
    // the palette's size.
    for (uint32_t i = 0; i < 256; ++i) s.palette.push_back(i * 0x010101);
    s.rows = std::string("\x00\x10\x80\xff", 4);
    codec_file_info info{};
    // A grey frame has one byte a pixel, equal to the stored indices.
    EXPECT_EQ(Read(s, &info), s.rows);
    EXPECT_EQ(info.bytes_per_pixel, 1u);

    // One blue byte off, 7 7 8, makes the palette not grey, and the four pixels come back as 12
    // bytes.
    s.palette[7] = 0x070708;
    EXPECT_EQ(Read(s, &info).size(), 12u);
    EXPECT_EQ(info.bytes_per_pixel, 3u);

    // Sixteen grey entries are not the ramp.
    s.palette.resize(16);
    s.palette[7] = 0x070707;
    s.colours_used = 16;
    s.rows = std::string("\x00\x05\x07\x0f", 4);
    EXPECT_EQ(Read(s, &info), std::string("\0\0\0\x05\x05\x05\x07\x07\x07\x0f\x0f\x0f", 12));
    EXPECT_EQ(info.bytes_per_pixel, 3u);
}

// Each refused bitmap names its reason: the kinds not read are "not
// supported", the broken ones "damaged", and no pixel is made up.
TEST_F(BmpCrafted, RefusedFiles) {
    BmpSpec good;
    good.rows = std::string(2 * 12, '\x40');
    // The unchanged spec must read, so each case's refusal comes from the one field it changes.
    ASSERT_FALSE(Read(good).empty());
    struct Case {
        const char* why;
        BmpSpec spec;
        const char* reason;
    };
    auto with = [&](auto change) {
        BmpSpec s = good;
        change(s);
        return s;
    };
    // 16-bit pixels through these bit fields.
    auto fields16 = [&](std::vector<uint32_t> masks) {
        return with([&](BmpSpec& s) {
            s.bits = 16;
            s.compression = 3;
            // The rows stay good's 24 bytes, more than two 16-bit rows of 3 pixels need (8 bytes
            // each), so only the masks can cause the refusal.
            s.masks = masks;
        });
    };
    const Case cases[] = {
        {"top-down", with([](BmpSpec& s) { s.height = -2; }), "bmp.top_down"},
        {"top-down and cut short", with([](BmpSpec& s) {
             s.height = -2;
             // The expected reason stays top_down even with the rows cut short.
             s.rows.pop_back();
         }),
         "bmp.top_down"},
        {"zero width", with([](BmpSpec& s) { s.width = 0; }), "bmp.header"},
        {"run lengths of 8 bits", with([](BmpSpec& s) {
             s.bits = 8;
             s.compression = 1;
         }),
         "bmp.rle"},
        {"run lengths of 4 bits", with([](BmpSpec& s) {
             s.bits = 4;
             s.compression = 2;
         }),
         "bmp.rle"},
        {"run lengths of 8 bits at 4 bits", with([](BmpSpec& s) {
             // Compression 1 at 4 bits reports bmp.header, not bmp.rle, since that run-length kind
             // does not go with the depth.
             s.bits = 4;
             s.compression = 1;
         }),
         "bmp.header"},
        {"a JPEG picture inside", with([](BmpSpec& s) {
             s.bits = 0;
             s.compression = 4;
         }),
         "bmp.compression"},
        {"bit fields with alpha", with([](BmpSpec& s) {
             s.bits = 32;
             s.compression = 6;
             // At 32 bits a row of 3 pixels is 12 bytes, so 24 stored bytes still cover both rows.
             s.rows.resize(2 * 12);
         }),
         "bmp.compression"},
        {"compression 9", with([](BmpSpec& s) { s.compression = 9; }), "bmp.header"},
        {"bit fields at 24 bits", with([](BmpSpec& s) {
             s.compression = 3;
             s.masks = {0xFF0000, 0xFF00, 0xFF};
         }),
         "bmp.header"},
        {"bit fields at 8 bits", with([](BmpSpec& s) {
             s.bits = 8;
             s.compression = 3;
             s.masks = {0xE0, 0x1C, 0x3};
         }),
         "bmp.header"},
        {"bit fields with a gap", fields16({0x0F0F, 0x00F0, 0}), "bmp.fields"},
        {"bit fields sharing one bit", fields16({0xF800, 0x0FE0, 0x001F}), "bmp.fields"},
        {"green and blue fields sharing one bit", fields16({0xF800, 0x07E0, 0x003F}), "bmp.fields"},
        {"a bit field one bit past a 16-bit pixel", fields16({0x18000, 0x03E0, 0x001F}), "bmp.fields"},
        {"2 bits", with([](BmpSpec& s) { s.bits = 2; }), "bmp.depth"},
        {"3 bits", with([](BmpSpec& s) { s.bits = 3; }), "bmp.header"},
        {"header of 12 bytes holding a 40-byte one", with([](BmpSpec& s) { s.header_size = 12; }), "bmp.header"},
        {"header of 11 bytes", with([](BmpSpec& s) { s.header_size = 11; }), "bmp.header"},
        {"header of 44 bytes", with([](BmpSpec& s) { s.header_size = 44; }), "bmp.header_size"},
        {"header of 200 bytes", with([](BmpSpec& s) { s.header_size = 200; }), "bmp.header_size"},
        {"more colours than 4 bits hold", with([](BmpSpec& s) {
             s.bits = 4;
             s.colours_used = 17;
             // All 17 entries are stored as well as declared, so the refusal comes from the count
             // and not from a cut palette.
             s.palette.assign(17, 0);
         }),
         "bmp.palette_size"},
        {"more than 256 colours", with([](BmpSpec& s) {
             s.bits = 8;
             s.colours_used = 257;
             s.palette.assign(257, 0);
         }),
         "bmp.palette_size"},
        {"an index past the palette", with([](BmpSpec& s) {
             s.bits = 4;
             s.width = 3;
             s.colours_used = 3;
             s.palette = {0x102030, 0x405060, 0x708090};
             // The bottom row names 0, 2 and 1; the top row names 0, 1 and 3, and 3 is past the
             // three entries. Each row's fourth nibble is padding.
             s.rows = std::string("\x02\x10\0\0\x01\x30\0\0", 8);
         }),
         "bmp.palette_index"},
        // A palette one entry short of what the bits name, the missing
        // entry named by the last pixel: the check runs below a full
        // palette, at every depth.
        {"8 bits, 255 colours, index 255", with([](BmpSpec& s) {
             s.bits = 8;
             s.width = 2;
             s.height = 1;
             s.colours_used = 255;
             s.palette.assign(255, 0x102030);
             // Pixels 254 and 255: the second names index 255, one past the 255 declared colours
             // (0 to 254).
             s.rows = std::string("\xfe\xff\0\0", 4);
         }),
         "bmp.palette_index"},
        {"4 bits, 15 colours, index 15", with([](BmpSpec& s) {
             s.bits = 4;
             s.width = 2;
             s.height = 1;
             s.colours_used = 15;
             s.palette.assign(15, 0x102030);
             // 0xEF is pixel 14 then pixel 15.
             s.rows = std::string("\xef\0\0\0", 4);
         }),
         "bmp.palette_index"},
        {"1 bit, 1 colour, index 1", with([](BmpSpec& s) {
             s.bits = 1;
             s.width = 2;
             s.height = 1;
             s.colours_used = 1;
             s.palette = {0x102030};
             // 0x40 is pixel 0 then pixel 1.
             s.rows = std::string("\x40\0\0\0", 4);
         }),
         "bmp.palette_index"},
        {"rows past the end of the file", with([](BmpSpec& s) { s.rows.pop_back(); }), "bmp.cut"},
        // The data offset names the file's last byte: the rows from there
        // run past the end, and none are taken from before it.
        {"a data offset at the last byte", with([](BmpSpec& s) {
             s.data_offset_at_end = true;
             // The good file is 78 bytes, so the data offset is 77, and 24 bytes of rows from
             // there would need a file of 101 bytes.
             s.data_offset_moved = -1;
         }),
         "bmp.cut"},
        {"a size whose rows cannot be in the file", with([](BmpSpec& s) {
             s.width = 0x7FFFFFFF;
             // Each row takes (24 × 2,147,483,647 + 31) / 32 × 4 = 6,442,450,944 bytes.
             // 2,147,483,647 such rows come to about 1.4 × 10^19 bytes, beyond the signed 64-bit
             // range, against 24 bytes stored.
             s.height = 0x7FFFFFFF;
         }),
         "bmp.cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(Read(c.spec).empty());
        EXPECT_EQ(kvmedia::LastOpenReasonKey(), c.reason);
    }
    std::string bytes = MakeBmp(good);
    // Only the magic changes, and the reason is file.contents rather than a bmp key.
    bytes[0] = 'X';
    ASSERT_TRUE(kvtest::WriteFileBytes(dir_.file("magic.bmp"), bytes));
    EXPECT_TRUE(FacadeReadStill(dir_.file("magic.bmp")).empty());
    EXPECT_EQ(kvmedia::LastOpenReasonKey(), "file.contents");
    // A header cut short.
    ASSERT_TRUE(kvtest::WriteFileBytes(dir_.file("short.bmp"), MakeBmp(good).substr(0, 30)));
    EXPECT_TRUE(FacadeReadStill(dir_.file("short.bmp")).empty());
    EXPECT_EQ(kvmedia::LastOpenReasonKey(), "bmp.cut");
}

// An OS/2 1.x bitmap made byte by byte: the 12-byte core header (16-bit
// width and height, planes, bits) and 3-byte colour table entries.
std::string MakeCoreBmp(uint16_t width, uint16_t height, uint16_t bits, const std::vector<uint32_t>& palette,
                        const std::string& rows, uint32_t gap = 0) {
    // Each colour is written B, G, R with no fourth byte, the OS/2 1.x entry size.
    std::string table;
    for (uint32_t c : palette) table += Le(c, 3);
    // The 14-byte file header and the 12-byte core header come first. The pixels start after the
    // table and the gap, and the data offset names that point.
    const uint32_t offset = static_cast<uint32_t>(14 + 12 + table.size() + gap);
    // Width and height take 16 bits each here, against MakeBmp's 32-bit fields.
    return "BM" + Le(offset + rows.size(), 4) + Le(0, 4) + Le(offset, 4) + Le(12, 4) + Le(width, 2) +
           Le(height, 2) + Le(1, 2) + Le(bits, 2) + table + std::string(gap, '\x55') + rows;
}

TEST_F(BmpCrafted, Os2CoreHeaderLayoutsAndRefusals) {
    // Every read in this test rewrites os2.bmp.
    auto read = [&](const std::string& bytes, codec_file_info* info = nullptr) {
        EXPECT_TRUE(kvtest::WriteFileBytes(dir_.file("os2.bmp"), bytes));
        return FacadeReadStill(dir_.file("os2.bmp"), info);
    };
    codec_file_info info{};
    // The whole grey ramp: grey, the pixel is the index.
    std::vector<uint32_t> ramp;
    for (uint32_t i = 0; i < 256; ++i) ramp.push_back(i * 0x010101u);
    // Rows of 3 bytes are padded to 4 and stored bottom first, so the top row 01 02 03 comes out
    // first, one byte a pixel.
    EXPECT_EQ(read(MakeCoreBmp(3, 2, 8, ramp, std::string("\x07\x08\x09\0\x01\x02\x03\0", 8)), &info),
              std::string("\x01\x02\x03\x07\x08\x09", 6));
    EXPECT_EQ(info.bytes_per_pixel, 1u);
    // 1 bit, 260 pixels wide (both bytes of the width), entries B, G, R.
    std::string row(36, '\0');
    row[0] = '\x80';
    row[32] = '\x80';  // pixel 256
    // Entry 1 (0x605040) reads 60 50 40 for pixels 0 and 256; every other pixel names entry 0 and
    // reads 30 20 10.
    std::string expected(260 * 3, '\x10');
    for (size_t i = 0; i < expected.size(); i += 3) expected.replace(i, 3, "\x30\x20\x10");
    expected.replace(0, 3, "\x60\x50\x40");
    expected.replace(256 * 3, 3, "\x60\x50\x40");
    EXPECT_EQ(read(MakeCoreBmp(260, 1, 1, {0x302010, 0x605040}, row), &info), expected);
    EXPECT_EQ(info.width, 260u);
    EXPECT_EQ(info.bytes_per_pixel, 3u);
    // 24 bits after a gap that the data offset names.
    EXPECT_EQ(read(MakeCoreBmp(1, 1, 24, {}, std::string("\x01\x02\x03\0", 4), 5)), std::string("\x03\x02\x01", 3));

    // A palette shorter than the bits can name, ending where the pixels
    // start: three of sixteen entries.
    EXPECT_EQ(read(MakeCoreBmp(3, 1, 4, {0x010203, 0x040506, 0x070809}, std::string("\x21\x00\0\0", 4)), &info),
              std::string("\x07\x08\x09\x04\x05\x06\x01\x02\x03", 9));

    struct Case {
        const char* why;
        std::string bytes;
        const char* reason;
    };
    // A 256-entry table needs 768 bytes and the cut file keeps 100 of them. Two 24-bit rows of 3
    // pixels take 12 bytes each, so 23 bytes is one short.
    const Case refused[] = {
        {"16 bits, which the core header does not hold", MakeCoreBmp(2, 1, 16, {}, std::string(4, '\0')),
         "bmp.header"},
        {"32 bits", MakeCoreBmp(1, 1, 32, {}, std::string(4, '\0')), "bmp.header"},
        {"zero height", MakeCoreBmp(1, 0, 24, {}, ""), "bmp.header"},
        {"a colour table cut short", MakeCoreBmp(1, 1, 8, ramp, std::string(4, '\0')).substr(0, 14 + 12 + 100),
         "bmp.cut"},
        {"rows cut short", MakeCoreBmp(3, 2, 24, {}, std::string(23, '\0')), "bmp.cut"},
        {"a core header cut short", MakeCoreBmp(3, 2, 24, {}, std::string(24, '\0')).substr(0, 20), "bmp.cut"},
        {"an index past a short palette", MakeCoreBmp(3, 1, 4, {0x010203, 0x040506}, std::string("\x21\x00\0\0", 4)),
         "bmp.palette_index"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(read(c.bytes).empty());
        // Every refusal of a core-header file is reported as damaged, whatever its key.
        EXPECT_EQ(codec_last_open_error(), kCodecOpenDamaged);
        EXPECT_EQ(kvmedia::LastOpenReasonKey(), c.reason);
    }
}

TEST(BmpWriter, WrittenFilesReadBackInOtherTools) {
    kvtest::TempDir dir("bmpw");
    const uint64_t w = 29, h = 17;  // rows of 29 and 87 bytes: both padded
    std::vector<kvmedia::OpenCvRequest> requests;
    std::vector<std::string> written;
    for (uint64_t bpp : {1u, 3u}) {
        SCOPED_TRACE(bpp);
        const std::string path = dir.file("w" + std::to_string(bpp) + ".bmp");
        const std::string pixels = kvmedia::Pattern(w * h * bpp, static_cast<uint32_t>(bpp));
        // FacadeWriteStill returns 1 when the file is written.
        ASSERT_EQ(FacadeWriteStill(path, w, h, bpp, pixels.data()), 1);
        std::string described;
        // Only identify's first two fields, the size, are checked; the type and bmp:format fields
        // are printed but not compared.
        ASSERT_EQ(kvtest::RunCommand("identify -format '%w %h %[type] %[bmp:format]' " + kvtest::ShellQuote(path), &described), 0);
        EXPECT_EQ(described.substr(0, 6), "29 17 ");
        const std::string bytes = kvtest::ReadFileBytes(path);
        // Rows pad to 4 bytes: 29 grey bytes become 32, and 87 colour bytes become 88.
        const uint64_t stride = (w * bpp + 3) / 4 * 4;
        // 54 is the 14-byte file header plus the 40-byte info header. The grey file adds a
        // 256-entry palette of 4 bytes each, 1024 more, giving 1078. The files then come to 1078 +
        // 32 × 17 = 1622 and 54 + 88 × 17 = 1550 bytes.
        const uint64_t offset = bpp == 1 ? 1078 : 54;
        ASSERT_EQ(bytes.size(), offset + stride * h);
        // Padding bytes are 0.
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t i = w * bpp; i < stride; ++i) EXPECT_EQ(bytes[offset + y * stride + i], 0);
        codec_file_info info{};
        // Reading back must give the written bytes and the same bytes per pixel, so the grey file
        // stays one byte a pixel.
        EXPECT_TRUE(FacadeReadStill(path, &info) == pixels);
        EXPECT_EQ(info.bytes_per_pixel, bpp);
        requests.push_back({path, static_cast<int>(bpp)});
        written.push_back(pixels);
    }
    // OpenCV decodes both files in one call; decoded[i] pairs with written[i].
    std::vector<std::string> decoded = kvmedia::OpenCvPixels(requests);
    for (size_t i = 0; i < written.size(); ++i) EXPECT_TRUE(decoded[i] == written[i]) << i;
}

TEST(BmpWriter, CreateRefusals) {
    kvtest::TempDir dir("bmprefuse");
    const std::wstring path = Wide(dir.file("r.bmp"));
    struct Case {
        const char* why;
        codec_file_info info;
    };
    // Each case differs from the accepted info below in one or two fields. The 4 GiB case is 40000
    // × 40000 × 3 = 4,800,000,000 bytes of pixels, past 4,294,967,296. The width case is 2^31 =
    // 2,147,483,648 at one byte a pixel.
    const Case cases[] = {
        {"16-bit grey", {kCodecKindStill, 1, 1, 2, 4, 4, 0}},
        {"48-bit colour", {kCodecKindStill, 1, 1, 6, 4, 4, 0}},
        {"two frames", {kCodecKindStill, 1, 2, 3, 4, 4, 0}},
        {"a file of 4 GiB or more", {kCodecKindStill, 1, 1, 3, 40000, 40000, 0}},
        {"a width beyond 31 bits", {kCodecKindStill, 1, 1, 1, 1ull << 31, 1, 0}},
    };
    for (const Case& c : cases) {
        // A refused create must return nullptr; that null is then passed to close as well.
        codec_file* f = codec_file_create(path.c_str(), &c.info, nullptr);
        EXPECT_EQ(f, nullptr) << c.why;
        codec_file_close(f);
    }
    // Nothing reaches the disk before close.
    codec_file_info info{kCodecKindStill, 1, 1, 3, 4, 4, 0};
    codec_file* f = codec_file_create(path.c_str(), &info, nullptr);
    ASSERT_NE(f, nullptr);
    // After a successful create the file does not exist yet; it appears only once close returns 1.
    EXPECT_NE(access(dir.file("r.bmp").c_str(), F_OK), 0);
    EXPECT_EQ(codec_file_close(f), 1);
    EXPECT_EQ(access(dir.file("r.bmp").c_str(), F_OK), 0);
}

}  // namespace
