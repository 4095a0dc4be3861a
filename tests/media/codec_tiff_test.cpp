// TIFF stills: files from ImageMagick and libtiff's tools read as their
// stored samples say, crafted files with broken structure refused or read
// as far as they hold, and written files checked by tiffinfo, tiffdump and
// ImageMagick.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/codec_tiff.h"
#include "media/support/media_support.h"
#include "media/support/tiff_bytes.h"
#include "platform/plat_signals.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// Every frame of a file through the facade; empty when it does not open.
std::vector<std::string> ReadFrames(const std::string& path, codec_file_info* info = nullptr) {
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    if (!f) return {};
    if (info) *info = f->info;
    std::vector<std::string> frames;
    for (uint64_t i = 0; i < f->info.frame_count; ++i) {
        std::string pixels(f->info.width * f->info.height * f->info.bytes_per_pixel, '\x5a');
        EXPECT_EQ(codec_file_read_frame(f, 0, i, 0, pixels.data()), 1) << path << " frame " << i;
        frames.push_back(pixels);
    }
    codec_file_close(f);
    return frames;
}

// Where two byte strings first differ, for messages.
std::string FirstDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(uint8_t(a[i])) + " vs " +
                   std::to_string(uint8_t(b[i]));
    return "equal";
}

// Makes the ImageMagick and tiffcp fixtures and their expected frames from
// the stored samples (each layout through the reader's value table), and
// lists them in manifest.txt: file, bytes per pixel, frames, expected file.
const char* kFixtureScript = R"(
import os, struct, subprocess, sys
import numpy as np
out = sys.argv[1]
rng = np.random.default_rng(5)
W, H = 37, 23

def run(*args):
    # Files are named from the fixture folder: tiffcp reads "name,N" as page
    # N of "name", so a comma in the folder's path would cut it.
    args = [os.path.relpath(a, out) if a.startswith(out + os.sep) else a for a in args]
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL, cwd=out)

def pnm(name, a, maxval=255):
    path = os.path.join(out, name)
    a = np.asarray(a)
    dt = '>u2' if maxval > 255 else 'u1'
    if a.ndim == 2:
        head = b'P5 %d %d %d\n' % (a.shape[1], a.shape[0], maxval)
    elif a.shape[2] == 3:
        head = b'P6 %d %d %d\n' % (a.shape[1], a.shape[0], maxval)
    else:
        head = b'P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL %d\nTUPLTYPE RGB_ALPHA\nENDHDR\n' % (a.shape[1], a.shape[0], maxval)
    open(path, 'wb').write(head + a.astype(dt).tobytes())
    return path

def strips(path):
    # The samples of the first directory of an uncompressed file, strip after strip.
    b = open(path, 'rb').read()
    o = '<' if b[:2] == b'II' else '>'
    ifd = struct.unpack(o + 'I', b[4:8])[0]
    n = struct.unpack(o + 'H', b[ifd:ifd + 2])[0]
    tags = {}
    for i in range(n):
        tag, typ, cnt, val = struct.unpack(o + 'HHI4s', b[ifd + 2 + 12 * i: ifd + 14 + 12 * i])
        size = {3: 2, 4: 4}.get(typ, 1)
        data = val if size * cnt <= 4 else b[struct.unpack(o + 'I', val)[0]:][:size * cnt]
        tags[tag] = struct.unpack(o + ('H' if size == 2 else 'I' if size == 4 else 'B') * cnt, data[:size * cnt])
    return o, b''.join(b[s:s + c] for s, c in zip(tags[273], tags[279]))

def u16(a): return np.asarray(a).astype('<u2').tobytes()

def cmyk_rgb(c):
    c = c.astype(np.int64)
    k = c[..., 3:4]
    v = c[..., :3] * (255 - k) // 255 + k
    return (255 - np.minimum(v, 255)).astype(np.uint8).tobytes()

def float_u32(f):
    f = np.nan_to_num(f.astype(np.float64), nan=0.0)
    v = (np.clip(f, 0, 1) * 4294967295.0).astype(np.uint64)
    return v.astype('<u4').tobytes()

grey1 = rng.integers(0, 2, (H, W)) * 255
grey4 = rng.integers(0, 16, (H, W)) * 17
grey8 = rng.integers(0, 256, (H, W))
grey16 = rng.integers(0, 65536, (H, W))
rgb8 = rng.integers(0, 256, (H, W, 3))
rgb16 = rng.integers(0, 65536, (H, W, 3))
pal16 = rng.integers(0, 256, (16, 3))[rng.integers(0, 16, (H, W))]
pal200 = rng.integers(0, 256, (200, 3))[rng.integers(0, 200, (H, W))]
pages = [rng.integers(0, 256, (H, W)) for _ in range(3)]
rgba = np.dstack([rgb8, rng.integers(0, 256, (H, W))])

# name, sources, convert arguments, bytes per pixel, predictor applies,
# expected frames (bytes, or a function of the uncompressed file)
cases = [
    ('grey1', [pnm('g1.pgm', grey1)], ['-depth', '1'], 1, False, grey1.astype(np.uint8).tobytes()),
    ('grey4', [pnm('g4.pgm', grey4)], ['-depth', '4'], 1, False, grey4.astype(np.uint8).tobytes()),
    ('grey8', [pnm('g8.pgm', grey8)], ['-depth', '8'], 1, True, grey8.astype(np.uint8).tobytes()),
    ('white8', [pnm('w8.pgm', grey8)], ['-depth', '8', '-define', 'tiff:photometric=min-is-white'], 1, True,
     grey8.astype(np.uint8).tobytes()),
    ('grey16', [pnm('g16.pgm', grey16, 65535)], ['-depth', '16'], 2, True, u16(grey16)),
    ('grey12', [pnm('g12.pgm', grey16, 65535)], ['-depth', '12'], 2, False, 'pairs'),
    ('rgb8', [pnm('c8.ppm', rgb8)], ['-depth', '8'], 3, True, rgb8.astype(np.uint8).tobytes()),
    ('rgb16', [pnm('c16.ppm', rgb16, 65535)], ['-depth', '16'], 6, True, u16(rgb16)),
    ('rgba8', [pnm('a8.pam', rgba)], ['-depth', '8'], 3, True, rgb8.astype(np.uint8).tobytes()),
    ('palette4', [pnm('p4.ppm', pal16)], ['-type', 'Palette'], 3, False, pal16.astype(np.uint8).tobytes()),
    ('palette8', [pnm('p8.ppm', pal200)], ['-type', 'Palette'], 3, False, pal200.astype(np.uint8).tobytes()),
    ('cmyk', [pnm('k8.ppm', rgb8)], ['-colorspace', 'CMYK', '-depth', '8'], 3, True, 'cmyk'),
    ('float', [pnm('f32.pgm', grey16, 65535)], ['-define', 'quantum:format=floating-point', '-depth', '32'], 4,
     False, 'float'),
    ('pages', [pnm('s%d.pgm' % i, p) for i, p in enumerate(pages)], ['-depth', '8'], 1, True,
     b''.join(p.astype(np.uint8).tobytes() for p in pages)),
]

manifest = []
for name, sources, args, bpp, predictor, expect in cases:
    for order in ('ii', 'mm'):
        base = os.path.join(out, '%s_%s' % (name, order))
        endian = ['-endian', 'MSB'] if order == 'mm' else ['-endian', 'LSB']
        if name == 'float':
            # ImageMagick stores floats uncompressed with a predictor tag
            # that libtiff refuses; tiffcp drops it.
            run('convert', *sources, *args, *endian, '-compress', 'lzw', base + '_src.tif')
            run('tiffcp', '-B' if order == 'mm' else '-L', '-c', 'none', base + '_src.tif', base + '_none.tif')
        else:
            run('convert', *sources, *args, *endian, '-compress', 'none', base + '_none.tif')
        o, raw = strips(base + '_none.tif')
        if expect == 'pairs':
            b = np.frombuffer(raw, np.uint8).reshape(H, -1).astype(np.uint16)
            padded = np.zeros((H, (W + 1) // 2 * 3), np.uint16)
            padded[:, :b.shape[1]] = b
            t = padded.reshape(H, -1, 3)
            v = np.dstack([(t[:, :, 0] << 4) | (t[:, :, 1] >> 4), ((t[:, :, 1] & 15) << 8) | t[:, :, 2]])
            data = u16(v.reshape(H, -1)[:, :W] * 16)
        elif expect == 'cmyk':
            data = cmyk_rgb(np.frombuffer(raw, np.uint8).reshape(H, W, 4))
        elif expect == 'float':
            data = float_u32(np.frombuffer(raw, o + 'f4'))
        else:
            data = expect
        open(base + '.expect', 'wb').write(data)
        frames = len(sources)
        variants = [('none', None, None), ('lzw', 'lzw', None), ('packbits', 'packbits', None)]
        if predictor:
            variants.append(('lzw2', 'lzw:2', None))
        # Bytes stored least significant bit first (FillOrder 2).
        variants += [('lsb_none', 'none', 'lsb2msb'), ('lsb_lzw', 'lzw', 'lsb2msb'),
                     ('lsb_packbits', 'packbits', 'lsb2msb')]
        for suffix, method, fill in variants:
            path = base + '_' + suffix + '.tif'
            if method:
                run('tiffcp', *(['-B'] if order == 'mm' else ['-L']), *(['-f', fill] if fill else []), '-c', method,
                    base + '_none.tif', path)
            # Named from the fixture folder: the manifest is read as words,
            # and the folder's path may hold blanks.
            manifest.append('%s %d %d %s' % (os.path.relpath(path, out), bpp, frames, os.path.relpath(base + '.expect', out)))
open(os.path.join(out, 'manifest.txt'), 'w').write('\n'.join(manifest) + '\n')
)";

// 10-bit samples in 12-bit pairs and 14-bit samples in two bytes, in both
// byte orders, with the frames they read as (v x 64 and v x 4).
const char* kCameraScript = R"(
import struct, sys
import numpy as np
out = sys.argv[1]
rng = np.random.default_rng(7)
w, h = 37, 5
for order, name in (('<', 'ii'), ('>', 'mm')):
    for bits in (10, 14):
        v = rng.integers(0, 1 << bits, (h, w))
        if bits == 10:
            p = np.zeros((h, w + 1), np.uint16)
            p[:, :w] = v
            a, b = p[:, 0::2], p[:, 1::2]
            packed = np.stack([a >> 4, ((a & 15) << 4) | (b >> 8), b & 255], axis=2).astype(np.uint8).reshape(h, -1)
            data = packed[:, :w // 2 * 3 + w % 2 * 2].tobytes()
            expect = v * 64
        else:
            data = v.astype(order + 'u2').tobytes()
            expect = v * 4
        data += b'\0' * (len(data) % 2)
        entries = [(256, 4, w), (257, 4, h), (258, 3, bits), (259, 3, 1), (262, 3, 1), (273, 4, 8),
                   (277, 3, 1), (278, 4, h), (279, 4, len(data))]
        f = (b'II' if order == '<' else b'MM') + struct.pack(order + 'HI', 42, 8 + len(data)) + data
        f += struct.pack(order + 'H', len(entries))
        for tag, typ, val in entries:
            f += struct.pack(order + ('HHIHH' if typ == 3 else 'HHII'), tag, typ, 1, val, *([0] if typ == 3 else []))
        f += struct.pack(order + 'I', 0)
        open('%s/g%d_%s.tif' % (out, bits, name), 'wb').write(f)
        open('%s/g%d_%s.expect' % (out, bits, name), 'wb').write(expect.astype('<u2').tobytes())
)";

class TiffFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir("tiff");
        ASSERT_EQ(kvtest::RunPython(kFixtureScript, {dir_->path()}, nullptr), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->file(name); }
    static kvtest::TempDir* dir_;
};
kvtest::TempDir* TiffFixtures::dir_ = nullptr;

TEST_F(TiffFixtures, ReadsEveryLayoutOrderAndCompressionAsStored) {
    std::ifstream manifest(File("manifest.txt"));
    std::string path, expect_path;
    uint64_t bpp, frames;
    int checked = 0;
    while (manifest >> path >> bpp >> frames >> expect_path) {
        SCOPED_TRACE(path);
        const std::string expected = kvtest::ReadFileBytes(File(expect_path));
        codec_file_info info{};
        std::vector<std::string> got = ReadFrames(File(path), &info);
        ASSERT_EQ(got.size(), frames);
        EXPECT_EQ(info.kind, 1u);
        EXPECT_EQ(info.image_count, 1u);
        EXPECT_EQ(info.bytes_per_pixel, bpp);
        EXPECT_EQ(info.width, 37u);
        EXPECT_EQ(info.height, 23u);
        EXPECT_EQ(info.frame_interval, 0u);
        std::string all;
        for (const std::string& f : got) all += f;
        EXPECT_TRUE(all == expected) << FirstDifference(all, expected);
        ++checked;
    }
    EXPECT_GE(checked, 100);
}


// Bytes stored least significant bit first (FillOrder 2), as raw2tiff
// writes them by default and tiffcp on request, at every depth: each file
// reads as ImageMagick decodes it.
TEST(TiffFillOrder, ReadsAsImageMagickDecodes) {
    kvtest::TempDir dir("fill_order");
    ASSERT_EQ(kvtest::RunPython(R"(
import sys, numpy as np
out = sys.argv[1]
rng = np.random.default_rng(9)
rng.integers(0, 256, 64 * 48).astype('u1').tofile(out + '/g8.raw')
rng.integers(0, 65536, 64 * 48).astype('<u2').tofile(out + '/g16.raw')
open(out + '/g.pgm', 'wb').write(b'P5 61 43 65535\n' + rng.integers(0, 65536, (43, 61)).astype('>u2').tobytes())
)",
                                {dir.path()}, nullptr),
              0);
    struct Case {
        const char* name;
        const char* make;  // shell command; $D is the folder
        uint64_t bpp;
    };
    const Case cases[] = {
        {"white8", "raw2tiff -p miniswhite -d byte -w 64 -l 48 $D/g8.raw $D/white8.tif", 1},
        {"grey8_lzw", "raw2tiff -c lzw -d byte -w 64 -l 48 $D/g8.raw $D/grey8_lzw.tif", 1},
        {"grey8_none", "raw2tiff -c none -d byte -w 64 -l 48 -r 7 $D/g8.raw $D/grey8_none.tif", 1},
        {"grey16_lzw", "raw2tiff -c lzw -d short -w 64 -l 48 $D/g16.raw $D/grey16_lzw.tif", 2},
        {"grey16_packbits", "raw2tiff -c packbits -d short -w 64 -l 48 $D/g16.raw $D/grey16_packbits.tif", 2},
        {"grey1", "convert $D/g.pgm -depth 1 $D/g1.tif && tiffcp -f lsb2msb -c packbits $D/g1.tif $D/grey1.tif", 1},
        {"grey1_none", "convert $D/g.pgm -depth 1 $D/g1n.tif && tiffcp -f lsb2msb -c none $D/g1n.tif $D/grey1_none.tif",
         1},
        {"grey4", "convert $D/g.pgm -depth 4 $D/g4.tif && tiffcp -f lsb2msb -c lzw $D/g4.tif $D/grey4.tif", 1},
        {"grey2", "convert $D/g.pgm -depth 2 $D/g2.tif && tiffcp -f lsb2msb -c none $D/g2.tif $D/grey2.tif", 1},
        {"palette4",
         "convert $D/g.pgm -depth 8 -colors 16 -type Palette $D/p4.tif && tiffcp -f lsb2msb -c lzw $D/p4.tif "
         "$D/palette4.tif",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string make = c.make;
        // Run in the folder, its files named from there: tiffcp reads
        // "name,N" as page N of "name", so a comma in the path would cut it.
        for (size_t at; (at = make.find("$D/")) != std::string::npos;) make.erase(at, 3);
        ASSERT_EQ(kvtest::RunCommand("cd " + kvtest::ShellQuote(dir.path()) + " && " + make + " 2>/dev/null"), 0);
        const std::string path = dir.file(std::string(c.name) + ".tif");
        std::string fill;
        ASSERT_EQ(kvtest::RunCommand("tiffinfo " + kvtest::ShellQuote(path) + " 2>/dev/null | grep FillOrder", &fill), 0);
        EXPECT_NE(fill.find("lsb-to-msb"), std::string::npos) << fill;
        // Colour maps hold 16-bit values: their high bytes are the 8-bit ones.
        std::string im;
        const std::string format = c.bpp == 3 ? "rgb" : "gray";
        ASSERT_EQ(kvtest::RunCommand("convert " + kvtest::ShellQuote(path) + " -depth " + (c.bpp == 1 ? "8 " : "16 -endian LSB ") +
                                         format + ":-",
                                     &im),
                  0);
        if (c.bpp == 3) {
            for (size_t i = 0; i < im.size() / 2; ++i) im[i] = im[2 * i + 1];
            im.resize(im.size() / 2);
        }
        codec_file_info info{};
        std::vector<std::string> got = ReadFrames(path, &info);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(info.bytes_per_pixel, c.bpp);
        EXPECT_TRUE(got[0] == im) << FirstDifference(got[0], im);
    }
}

// ---------------------------------------------------------------------------
// Crafted files.

using kvmedia::Field;
using kvmedia::GreyPage;
using kvmedia::LzwCodes;
using kvmedia::PageFields;
using kvmedia::TiffBytes;

class TiffCrafted : public ::testing::Test {
protected:
    kvtest::TempDir dir_{"tiffcraft"};
    std::string Save(TiffBytes& t, const std::string& name) {
        std::string path = dir_.file(name);
        EXPECT_TRUE(kvtest::WriteFileBytes(path, t.bytes()));
        return path;
    }
};

// What became of each page: "frame", "converted" or the key of the
// reason it was left out for.
std::vector<std::string> PageFates(codec_file* f) {
    std::vector<codec_page_note> notes(codec_file_page_notes(f, nullptr, 0));
    codec_file_page_notes(f, notes.data(), notes.size());
    std::vector<std::string> fates;
    for (const codec_page_note& n : notes)
        fates.push_back(n.fate == kCodecPageFrame       ? "frame"
                        : n.fate == kCodecPageConverted ? "converted"
                        : n.reason                      ? n.reason->key
                                                        : "left out without a reason");
    return fates;
}

std::string ReasonKey() { return codec_last_open_reason() ? codec_last_open_reason()->key : "none"; }

// One of three directories changed one way at a time. As a later page it
// is a frame, converted to the first page's format, or left out with its
// reason, and the pages after it keep their place; as the first page it
// decides the file: a page that cannot be read refuses the file with its
// reason, never opening as the pages after it.
TEST_F(TiffCrafted, EveryPageIsAFrameConvertedOrLeftOutWithItsReason) {
    const std::string px = kvmedia::Pattern(6 * 4, 1);
    struct Case {
        const char* why;
        std::vector<Field> change;
        const char* fate;  // "frame", "converted" or the reason's key
    };
    const Case cases[] = {
        {"plain", {}, "frame"},
        {"rows per strip 0 means the height", {{278, 4, {0}}}, "frame"},
        {"rows per strip above the height", {{278, 3, {900}}}, "frame"},
        {"no rows per strip: one strip", {{278, 4, {}}}, "frame"},
        {"no photometric, one sample: black is zero", {{262, 3, {}}}, "frame"},
        {"predictor of an uncompressed page ignored", {{317, 3, {2}}}, "frame"},
        {"resolution with its unit", {{282, 5, {72}}, {283, 5, {72}}, {296, 3, {2}}}, "frame"},
        {"resolution unit without resolutions", {{296, 3, {2}}}, "frame"},
        {"description starting ImageJ", {{270, 2, {'I', 'm', 'a', 'g', 'e', 'J', '=', 0}}}, "frame"},
        {"grey of 4 bits", {{258, 3, {4}}, {279, 4, {12}}}, "frame"},
        {"grey of 16 bits", {{258, 3, {16}}, {279, 4, {48}}}, "converted"},
        {"RGB", {{262, 3, {2}}, {258, 3, {8, 8, 8}}, {277, 3, {3}}, {279, 4, {72}}}, "converted"},
        {"no photometric, two samples", {{262, 3, {}}, {258, 3, {8, 8}}, {277, 3, {2}}}, "tiff.photometric_missing"},
        {"YCbCr", {{262, 3, {6}}}, "tiff.colour_space"},
        {"JPEG compression", {{259, 3, {7}}}, "tiff.compression"},
        {"deflate compression", {{259, 3, {8}}}, "tiff.compression"},
        {"CCITT Group 4", {{258, 3, {1}}, {259, 3, {4}}}, "tiff.compression"},
        {"tiled", {{322, 3, {16}}, {323, 3, {16}}}, "tiff.tiled"},
        {"floating-point predictor", {{259, 3, {5}}, {317, 3, {3}}}, "tiff.predictor"},
        {"predictor over 4-bit samples", {{258, 3, {4}}, {259, 3, {5}}, {317, 3, {2}}}, "tiff.predictor"},
        {"predictor over 32-bit samples", {{258, 3, {32}}, {259, 3, {5}}, {317, 3, {2}}}, "tiff.predictor"},
        {"grey of 6 bits", {{258, 3, {6}}}, "tiff.depth"},
        {"float of 16 bits", {{258, 3, {16}}, {339, 3, {3}}}, "tiff.sample_format"},
        {"RGB of 2 samples", {{262, 3, {2}}, {258, 3, {8, 8}}, {277, 3, {2}}}, "tiff.samples"},
        {"RGB of unequal bits", {{262, 3, {2}}, {258, 3, {8, 8, 16}}, {277, 3, {3}}}, "tiff.unequal_samples"},
        {"grey with an extra sample of another depth", {{258, 3, {8, 16}}, {277, 3, {2}}}, "tiff.unequal_samples"},
        {"RGB with an extra sample of another depth", {{262, 3, {2}}, {258, 3, {8, 8, 8, 16}}, {277, 3, {4}}},
         "tiff.unequal_samples"},
        {"samples of unequal formats", {{258, 3, {8, 8}}, {277, 3, {2}}, {339, 3, {1, 2}}}, "tiff.unequal_samples"},
        {"complex integer samples", {{258, 3, {32}}, {339, 3, {5}}}, "tiff.sample_format"},
        {"signed 4-bit samples", {{258, 3, {4}}, {339, 3, {2}}}, "tiff.sample_format"},
        {"RGB of 12 bits", {{262, 3, {2}}, {258, 3, {12, 12, 12}}, {277, 3, {3}}}, "tiff.depth"},
        {"RGB in planes", {{262, 3, {2}}, {258, 3, {8, 8, 8}}, {277, 3, {3}}, {284, 3, {2}}}, "tiff.planar"},
        {"CMYK of 3 samples", {{262, 3, {5}}, {277, 3, {3}}}, "tiff.samples"},
        {"palette of 3 bits", {{262, 3, {3}}, {258, 3, {3}}, {320, 3, std::vector<uint32_t>(24, 0)}}, "tiff.depth"},
        {"palette without its map", {{262, 3, {3}}}, "tiff.colour_map"},
        {"palette map of the wrong size", {{262, 3, {3}}, {320, 3, std::vector<uint32_t>(3 * 255, 0)}},
         "tiff.colour_map"},
        {"no strip byte counts", {{279, 4, {}}}, "tiff.tag_missing"},
        {"no width", {{256, 4, {}}}, "tiff.tag_missing"},
        {"strip tables of unequal counts", {{279, 4, {24, 0}}}, "tiff.strip_tables"},
        {"fewer strips than rows need", {{278, 4, {1}}, {273, 4, {8, 8}}, {279, 4, {6, 6}}}, "tiff.strip_tables"},
        {"width 0", {{256, 4, {0}}}, "tiff.size"},
        {"width above 2^31 - 1", {{256, 4, {0x80000000u}}}, "tiff.size"},
        {"width as a rational", {{256, 5, {6}}}, "tiff.tag_value"},
        {"another size", {{256, 4, {5}}}, "tiff.page_size"},
    };
    for (const Case& c : cases) {
        for (int changed : {1, 0}) {
            SCOPED_TRACE(std::string(c.why) + (changed ? " (second page)" : " (first page)"));
            TiffBytes t;
            uint32_t data = t.Blob(px + px + px);
            std::vector<Field> change = c.change;
            // Strip offsets written as 8 stand for the shared data.
            for (Field& f : change)
                if (f.tag == 273)
                    for (uint32_t& v : f.values) v = data;
            for (int page = 0; page < 3; ++page)
                t.Directory(PageFields(6, 4, 8, 1, {data}, {24}, 4, page == changed ? change : std::vector<Field>{}));
            codec_file* f = codec_file_open(Wide(Save(t, "three.tif")).c_str(), nullptr, nullptr);
            const std::string fate = c.fate;
            const bool left_out = fate != "frame" && fate != "converted";
            if (changed == 0 && left_out && fate != "tiff.page_size") {
                EXPECT_EQ(f, nullptr) << "opened as the pages after the first";
                EXPECT_EQ(ReasonKey(), fate);
                codec_file_close(f);
                continue;
            }
            ASSERT_NE(f, nullptr) << ReasonKey();
            std::vector<std::string> want = {"frame", "frame", "frame"};
            want[changed] = fate;
            if (changed == 0 && fate == "converted") want = {"frame", "converted", "converted"};
            if (changed == 0 && fate == "tiff.page_size") want = {"frame", "tiff.page_size", "tiff.page_size"};
            EXPECT_EQ(PageFates(f), want);
            const uint64_t frames = std::count(want.begin(), want.end(), "frame") +
                                    std::count(want.begin(), want.end(), "converted");
            EXPECT_EQ(f->info.frame_count, frames);
            EXPECT_EQ(f->info.width, changed == 0 && fate == "tiff.page_size" ? 5u : 6u);
            if (changed == 1) {
                EXPECT_EQ(f->info.bytes_per_pixel, 1u);
                // The last page keeps its pixels whatever became of the one before.
                std::string last(24, '\0');
                EXPECT_EQ(codec_file_read_frame(f, 0, frames - 1, 0, last.data()), 1);
                EXPECT_EQ(last, px);
            }
            codec_file_close(f);
        }
    }
}

TEST_F(TiffCrafted, CameraPagesOfTenAndFourteenBits) {
    ASSERT_EQ(kvtest::RunPython(kCameraScript, {dir_.path()}, nullptr), 0);
    for (const char* name : {"g10_ii", "g10_mm", "g14_ii", "g14_mm"}) {
        SCOPED_TRACE(name);
        codec_file_info info{};
        std::vector<std::string> got = ReadFrames(dir_.file(std::string(name) + ".tif"), &info);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(info.bytes_per_pixel, 2u);
        const std::string expected = kvtest::ReadFileBytes(dir_.file(std::string(name) + ".expect"));
        EXPECT_TRUE(got[0] == expected) << FirstDifference(got[0], expected);
    }
}

TEST_F(TiffCrafted, ChainsThatLoopOrLeaveTheFileEnd) {
    const std::string px = kvmedia::Pattern(4 * 3, 2);
    {
        TiffBytes t;
        uint32_t first = GreyPage(t, 4, 3, px);
        uint32_t second = GreyPage(t, 4, 3, px);
        t.Set32(t.NextField(second), first);
        EXPECT_EQ(ReadFrames(Save(t, "loop.tif")).size(), 2u);
    }
    {
        TiffBytes t;
        uint32_t only = GreyPage(t, 4, 3, px);
        t.Set32(t.NextField(only), only);
        EXPECT_EQ(ReadFrames(Save(t, "self.tif")).size(), 1u);
    }
    // A chain that goes on past the end of the file lost its pages there:
    // the pages before the break open, and the break is noted after them.
    const std::string other = kvmedia::Pattern(4 * 3, 5);
    auto broken = [&](TiffBytes& t, const char* name) {
        SCOPED_TRACE(name);
        codec_file* f = codec_file_open(Wide(Save(t, name)).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr) << ReasonKey();
        EXPECT_EQ(f->info.frame_count, 2u);
        EXPECT_EQ(PageFates(f), (std::vector<std::string>{"frame", "frame", "tiff.chain_past_end"}));
        codec_page_note notes[3] = {};
        ASSERT_EQ(codec_file_page_notes(f, notes, 3), 3u);
        EXPECT_NE(std::string(notes[2].detail).find("directory 3"), std::string::npos) << notes[2].detail;
        std::string frames(24, '\0');
        EXPECT_EQ(codec_file_read_frame(f, 0, 0, 0, frames.data()), 1);
        EXPECT_EQ(codec_file_read_frame(f, 0, 1, 0, frames.data() + 12), 1);
        EXPECT_EQ(frames, px + other);
        codec_file_close(f);
    };
    {
        TiffBytes t;
        GreyPage(t, 4, 3, px);
        uint32_t second = GreyPage(t, 4, 3, other);
        t.Set32(t.NextField(second), 0xFFFFFFF0u);
        broken(t, "beyond.tif");
    }
    {
        // The third directory's entries run past the end of the file.
        TiffBytes t;
        GreyPage(t, 4, 3, px);
        GreyPage(t, 4, 3, other);
        uint32_t third = GreyPage(t, 4, 3, px);
        t.bytes().resize(third + 30);
        broken(t, "cut.tif");
    }
    {
        // A first directory offset outside the file opens nothing.
        TiffBytes t;
        GreyPage(t, 4, 3, px);
        t.Set32(4, 1u << 30);
        EXPECT_TRUE(ReadFrames(Save(t, "nofirst.tif")).empty());
        EXPECT_EQ(ReasonKey(), "tiff.chain_past_end");
    }
}

// Moves the values of `tag` in the first directory to the end of the file
// and cuts the file one byte short of their end, as a file cut while it was
// written ends.
void CutInsideValues(TiffBytes& t, uint16_t tag) {
    std::string& b = t.bytes();
    uint32_t dir;
    memcpy(&dir, &b[4], 4);
    uint16_t entries;
    memcpy(&entries, &b[dir], 2);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t e = dir + 2 + 12 * i;
        uint16_t entry_tag, type;
        uint32_t count, offset;
        memcpy(&entry_tag, &b[e], 2);
        memcpy(&type, &b[e + 2], 2);
        memcpy(&count, &b[e + 4], 4);
        memcpy(&offset, &b[e + 8], 4);
        if (entry_tag != tag) continue;
        const uint32_t size = count * (type == 3 ? 2 : type == 2 ? 1 : 4);
        ASSERT_GT(size, 4u) << "the values must lie out of line";
        const std::string values = b.substr(offset, size);
        if (b.size() % 2) b.push_back('\0');
        t.Set32(e + 8, static_cast<uint32_t>(b.size()));
        b += values;
        b.pop_back();
        return;
    }
    FAIL() << "no tag " << tag;
}

// Every tag the reader takes, its values running past the end of the file
// by one byte (as libtiff's palette-1c-4b.tiff cut by one byte ends inside
// its colour map), is refused for that: the values run past the end, the
// tag named. The table is walked by the reader's own list of tags, so a
// tag added to it without a case here fails. Tiles are not read, whatever
// their tags hold; a description is not needed to read the page.
TEST_F(TiffCrafted, TagValuesPastTheEndOfTheFileAreSaidSo) {
    const std::map<uint16_t, Field> fields = {
        {256, {256, 4, {6, 6}}},       {257, {257, 4, {4, 4}}},           {258, {258, 3, {4, 4, 4}}},
        {259, {259, 3, {1, 1, 1}}},    {262, {262, 3, {3, 3, 3}}},        {266, {266, 3, {1, 1, 1}}},
        {270, {270, 2, {'a', 'b', 'c', 'd', 'e', 0}}},                      {273, {273, 4, {8, 8}}},
        {277, {277, 3, {1, 1, 1}}},    {278, {278, 4, {4, 4}}},           {279, {279, 4, {12, 12}}},
        {284, {284, 3, {1, 1, 1}}},    {317, {317, 3, {1, 1, 1}}},        {320, {320, 3, {}}},
        {322, {322, 4, {16, 16}}},     {323, {323, 4, {16, 16}}},         {324, {324, 4, {8, 8}}},
        {339, {339, 3, {1, 1, 1}}},
    };
    const std::map<uint16_t, std::string> otherwise = {
        {270, "opened"}, {322, "tiff.tiled"}, {323, "opened"}, {324, "tiff.tiled"}};
    std::vector<uint32_t> map(48);
    for (uint32_t i = 0; i < 48; ++i) map[i] = i * 1361;
    const std::string px = kvmedia::Pattern(12, 4);  // 6 x 4 indices of 4 bits
    for (int slot = 0; slot < TiffDirectory::kSlots; ++slot) {
        const std::string name = TiffTagName(slot);
        SCOPED_TRACE(name);
        const uint16_t tag = static_cast<uint16_t>(std::stoi(name.substr(name.find('(') + 1)));
        const auto field = fields.find(tag);
        ASSERT_NE(field, fields.end()) << "no case for this tag";
        TiffBytes t;
        const uint32_t data = t.Blob(px);
        Field f = field->second;
        if (tag == 320) f.values = map;
        if (tag == 273 || tag == 324)
            for (uint32_t& v : f.values) v = data;
        t.Directory(PageFields(6, 4, 4, 3, {data}, {12}, 4, {{320, 3, map}, f}));
        CutInsideValues(t, tag);
        codec_file* file = codec_file_open(Wide(Save(t, "values.tif")).c_str(), nullptr, nullptr);
        const std::string got = file ? "opened" : ReasonKey();
        const auto other = otherwise.find(tag);
        EXPECT_EQ(got, other == otherwise.end() ? "tiff.values_past_end" : other->second);
        if (!file && got == "tiff.values_past_end") {
            EXPECT_EQ(codec_last_open_error(), kCodecOpenDamaged);
            EXPECT_EQ(std::string(codec_last_open_detail()).rfind(name + ":", 0), 0u) << codec_last_open_detail();
        }
        codec_file_close(file);
    }
}

// At most 65,536 directories are walked.
TEST_F(TiffCrafted, ChainOfMoreThan65536Directories) {
    TiffBytes t;
    uint32_t data = t.Blob("\x07\x08");
    std::vector<Field> fields = PageFields(2, 1, 8, 1, {data}, {2}, 1);
    for (int i = 0; i < 65540; ++i) t.Directory(fields);
    codec_file* f = codec_file_open(Wide(Save(t, "many.tif")).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->info.frame_count, 65536u);
    uint8_t px[2] = {};
    EXPECT_EQ(codec_file_read_frame(f, 0, 65535, 0, px), 1);
    EXPECT_EQ(px[0], 7);
    EXPECT_EQ(px[1], 8);
    codec_file_close(f);
}

// The last strip holds the rows that are left, and an uncompressed strip
// may declare more bytes than its rows need, past the end of the file.
// Strips whose rows the file does not hold are no rows of 0: a strip
// outside the file, or an uncompressed one whose count ends in its rows,
// makes the file damaged; a compressed one whose codes end early fails the
// read.
TEST_F(TiffCrafted, StripsTheFileDoesNotHoldAreDamaged) {
    const uint32_t w = 5, h = 7;  // rows per strip 2: strips of 2, 2, 2 and 1 rows
    const std::string px = kvmedia::Pattern(w * h, 3);
    enum Change { kWhole, kOutside, kCountEndsInARow, kLastCountPastTheEnd };
    for (uint32_t compression : {1u, 5u, 32773u}) {
        for (Change change : {kWhole, kOutside, kCountEndsInARow, kLastCountPastTheEnd}) {
            SCOPED_TRACE(std::to_string(compression) + " change " + std::to_string(change));
            TiffBytes t;
            std::vector<uint32_t> offsets, counts;
            for (uint32_t s = 0; s < 4; ++s) {
                std::string rows = px.substr(s * 2 * w, s == 3 ? w : 2 * w);
                std::string coded = rows;
                if (compression == 5) coded = LzwCodes().Clear().Literals(rows).End().bytes();
                if (compression == 32773) coded = std::string(1, char(rows.size() - 1)) + rows;
                offsets.push_back(t.Blob(coded));
                counts.push_back(static_cast<uint32_t>(coded.size()));
            }
            if (change == kOutside) offsets[1] = 0x7FFFFF00u;
            if (change == kCountEndsInARow) counts[2] = compression == 1 ? w + 3 : counts[2] / 2;
            const uint32_t directory = t.Directory(PageFields(w, h, 8, 1, offsets, counts, 2, {{259, 3, {compression}}}));
            if (change == kLastCountPastTheEnd) {
                if (compression != 1) continue;
                // The last strip is moved to the end of the file and declares
                // a whole strip of two rows: the one row it holds is there.
                auto values = [&](uint16_t tag) {  // where a tag's out-of-line values lie
                    for (uint32_t e = directory + 2;; e += 12) {
                        uint16_t entry_tag;
                        uint32_t at;
                        memcpy(&entry_tag, &t.bytes()[e], 2);
                        memcpy(&at, &t.bytes()[e + 8], 4);
                        if (entry_tag == tag) return at;
                    }
                };
                const uint32_t offsets_at = values(273), counts_at = values(279);
                t.Set32(offsets_at + 12, t.Blob(px.substr(6 * w)));
                t.Set32(counts_at + 12, 2 * w);
            }
            const std::string path = Save(t, "strips.tif");
            codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
            if (change == kOutside || (change == kCountEndsInARow && compression == 1)) {
                EXPECT_EQ(f, nullptr);
                EXPECT_EQ(codec_last_open_error(), kCodecOpenDamaged);
                codec_file_close(f);
                continue;
            }
            ASSERT_NE(f, nullptr);
            std::string frame(w * h, '\x5a');
            const int32_t read = codec_file_read_frame(f, 0, 0, 0, frame.data());
            codec_file_close(f);
            if (change == kCountEndsInARow) {
                EXPECT_EQ(read, 0);
            } else {
                EXPECT_EQ(read, 1);
                EXPECT_TRUE(frame == px) << FirstDifference(frame, px);
            }
        }
    }
}

// Where an entry of a directory stands.
uint32_t EntryOf(TiffBytes& t, uint32_t directory, uint16_t tag) {
    uint16_t count;
    memcpy(&count, &t.bytes()[directory], 2);
    for (uint32_t e = directory + 2; e < directory + 2 + 12u * count; e += 12) {
        uint16_t entry_tag;
        memcpy(&entry_tag, &t.bytes()[e], 2);
        if (entry_tag == tag) return e;
    }
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

// Every bound of the strips, the directories and the colour map held at
// its edge: a structure that ends at the file's last byte reads, one that
// ends a byte past it is damaged; a strip's byte count equal to its rows
// reads, one short is damaged (more than its rows is no fault); strip
// tables with an entry for every strip read, one short are damaged; a
// colour map of exactly 2^bits colours reads, one colour short or over is
// damaged.
TEST_F(TiffCrafted, BoundsHeldAtTheirEdges) {
    const uint32_t w = 6, h = 4;
    const std::string px = kvmedia::Pattern(w * h, 11);
    // One strip after its directory, at the very end of the file; its
    // count `extra` bytes more than it holds.
    auto strip_last = [&](uint32_t compression, int32_t extra) {
        TiffBytes t;
        const std::string coded = compression == 5 ? LzwCodes().Clear().Literals(px).End().bytes() : px;
        const uint32_t dir = t.Directory(PageFields(w, h, 8, 1, {0}, {uint32_t(coded.size() + extra)}, h,
                                                    {{259, 3, {compression}}}));
        t.Set32(EntryOf(t, dir, 273) + 8, t.Blob(coded));
        return t.bytes();
    };
    // The page with its strip first and its directory last.
    auto directory_last = [&](std::vector<Field> extra) {
        TiffBytes t;
        GreyPage(t, w, h, px, std::move(extra));
        return t.bytes();
    };
    // A 4-bit palette page whose colour map of `colours` colours stands at
    // the end of the file.
    std::vector<uint32_t> map;
    for (uint32_t i = 0; i < 48; ++i) map.push_back(i * 1361);
    const std::string indices = kvmedia::Pattern(w * h / 2, 12);
    auto palette = [&](uint32_t colours) {
        TiffBytes t;
        const uint32_t data = t.Blob(indices);
        const uint32_t dir =
            t.Directory(PageFields(w, h, 4, 3, {data}, {uint32_t(indices.size())}, h, {{320, 3, {0, 0, 0}}}));
        std::string values;
        for (uint32_t i = 0; i < 3 * colours; ++i) values += t.Bytes16(static_cast<uint16_t>(map[i % 48]));
        const uint32_t entry = EntryOf(t, dir, 320);
        t.Set32(entry + 4, 3 * colours);
        t.Set32(entry + 8, t.Blob(values));
        return t.bytes();
    };
    const std::string whole = strip_last(1, 0);
    struct Case {
        const char* why;
        std::string bytes;
        const char* key;  // "read": opens and reads
    };
    const Case cases[] = {
        {"an uncompressed strip ending at the last byte", whole, "read"},
        {"an uncompressed strip ending one byte past it", whole.substr(0, whole.size() - 1), "tiff.strips_past_end"},
        {"an LZW strip ending at the last byte", strip_last(5, 0), "read"},
        {"an LZW strip ending one byte past it", strip_last(5, 0).substr(0, strip_last(5, 0).size() - 1),
         "tiff.strips_past_end"},
        {"a count declaring a byte past the end, the rows inside", strip_last(1, 1), "read"},
        {"a count one byte short of the rows", strip_last(1, -1), "tiff.strip_tables"},
        {"a directory ending at the last byte", directory_last({}), "read"},
        {"a directory ending one byte past it", directory_last({}).substr(0, directory_last({}).size() - 1),
         "tiff.chain_past_end"},
        {"an entry for each of two strips", directory_last({{278, 4, {2}}, {273, 4, {8, 20}}, {279, 4, {12, 12}}}),
         "read"},
        {"one entry for two strips", directory_last({{278, 4, {2}}}), "tiff.strip_tables"},
        {"a colour map of 16 colours, ending at the last byte", palette(16), "read"},
        {"the colour map ending one byte past it", palette(16).substr(0, palette(16).size() - 1),
         "tiff.values_past_end"},
        {"a colour map one colour short", palette(15), "tiff.colour_map"},
        {"a colour map one colour over", palette(17), "tiff.colour_map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = dir_.file("edge.tif");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, c.bytes));
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        if (std::string(c.key) != "read") {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(ReasonKey(), c.key) << codec_last_open_detail();
            EXPECT_EQ(codec_last_open_error(), kCodecOpenDamaged);
            codec_file_close(f);
            continue;
        }
        ASSERT_NE(f, nullptr) << ReasonKey() << ": " << codec_last_open_detail();
        std::string frame(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
        EXPECT_EQ(codec_file_read_frame(f, 0, 0, 0, frame.data()), 1);
        if (f->info.bytes_per_pixel == 1) {
            EXPECT_TRUE(frame == px) << FirstDifference(frame, px);
        } else {
            // Each 4-bit index through its colour map entry's high byte.
            for (uint32_t i = 0; i < w * h; ++i) {
                const uint8_t index = (static_cast<uint8_t>(indices[i / 2]) >> (i % 2 ? 0 : 4)) & 15;
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(static_cast<uint8_t>(frame[3 * i + c]), map[(c * 16 + index) % 48] >> 8) << i;
            }
        }
        codec_file_close(f);
    }
}

// A first directory cut short is judged by the entries before the cut only
// where they tell: a transparency mask takes no depth from BitsPerSample,
// so a directory cut before its PhotometricInterpretation says nothing of
// what its 3 bits mean, and is damaged, not a grey of 3 bits not read.
TEST_F(TiffCrafted, ADirectoryCutBeforeItsColourSpaceTellsNoKind) {
    TiffBytes t;
    const std::string mask(4, '\xA5');  // 8 x 4 pixels of 1 bit
    const uint32_t data = t.Blob(mask);
    const uint32_t dir = t.Directory(PageFields(8, 4, 3, 4, {data}, {4}, 4, {{259, 3, {1}}}));
    const std::string whole = t.bytes();
    ASSERT_EQ(ReadFrames(Save(t, "mask.tif")).size(), 1u) << ReasonKey();
    // Cut after its fourth entry, Compression (259).
    t.bytes() = whole.substr(0, dir + 2 + 12 * 4);
    EXPECT_TRUE(ReadFrames(Save(t, "mask_cut.tif")).empty());
    EXPECT_EQ(ReasonKey(), "tiff.chain_past_end");
}

// LZW: output stops when the strip's rows are full, at a code above the
// next free one, and at the end of the input; a code equal to the next
// free one repeats the previous string and its first byte. A strip whose
// output stops before its rows are full fails the read.
TEST_F(TiffCrafted, LzwStreamsEndAtTheStripOrAtABadCode) {
    struct Case {
        const char* why;
        std::string stream;
        std::string pixels;  // the 4 x 3 page read; empty when the read fails
    };
    const std::string long_run = kvmedia::Pattern(500, 9);
    const Case cases[] = {
        {"more data than rows", LzwCodes().Clear().Literals(long_run).End().bytes(), long_run.substr(0, 12)},
        {"no clear code first", LzwCodes().Literals("abcdefghijkl").bytes(), "abcdefghijkl"},
        {"code above the next free one", LzwCodes().Clear().Literals("abcdef").Code(300).Literals("ghi").bytes(), ""},
        {"string code after a clear", LzwCodes().Clear().Code(258).Literals("abc").bytes(), ""},
        {"next free code repeats", LzwCodes().Clear().Literals("ab").Code(259).Code(258).Literals("xy").End().bytes(),
         ""},
        {"next free code repeats, rows full",
         LzwCodes().Clear().Literals("ab").Code(259).Code(258).Literals("xyzwuv").End().bytes(), "abbbabxyzwuv"},
        // 48 bits: the clear code and four literals, and a part of the fifth.
        {"input ends", LzwCodes().Clear().Literals("abcde").bytes().substr(0, 6), ""},
        {"clear in the middle", LzwCodes().Clear().Literals("abc").Clear().Literals("defghijkl").End().bytes(),
         "abcdefghijkl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TiffBytes t;
        uint32_t data = t.Blob(c.stream);
        t.Directory(PageFields(4, 3, 8, 1, {data}, {static_cast<uint32_t>(c.stream.size())}, 3, {{259, 3, {5}}}));
        codec_file* f = codec_file_open(Wide(Save(t, "lzw.tif")).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        std::string frame(12, '\x5a');
        EXPECT_EQ(codec_file_read_frame(f, 0, 0, 0, frame.data()), c.pixels.empty() ? 0 : 1);
        codec_file_close(f);
        if (!c.pixels.empty()) {
            EXPECT_EQ(frame, c.pixels);
        }
    }
}

TEST_F(TiffCrafted, SixteenBitOrderAndWhiteIsZero) {
    for (uint32_t photometric : {1u, 0u}) {
        TiffBytes t(true);
        uint32_t data = t.Blob(std::string("\x12\x34\xff\x00", 4));
        t.Directory(PageFields(2, 1, 16, photometric, {data}, {4}, 1));
        codec_file_info info{};
        std::vector<std::string> frames = ReadFrames(Save(t, "mm16.tif"), &info);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(info.bytes_per_pixel, 2u);
        uint16_t v[2];
        memcpy(v, frames[0].data(), 4);
        EXPECT_EQ(v[0], photometric ? 0x1234 : 0xEDCB);
        EXPECT_EQ(v[1], photometric ? 0xFF00 : 0x00FF);
    }
}

// Float samples are clamped to 0 .. 1 (NaN as 0) before scaling, and
// before 1 - v on white-is-zero pages.
TEST_F(TiffCrafted, FloatSamplesOutsideTheRange) {
    const float samples[] = {0.5f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), 0.0f, 1.0f, 0.25f};
    for (uint32_t photometric : {1u, 0u}) {
        TiffBytes t;
        uint32_t data = t.Blob(std::string(reinterpret_cast<const char*>(samples), sizeof samples));
        t.Directory(PageFields(8, 1, 32, photometric, {data}, {sizeof samples}, 1, {{339, 3, {3}}}));
        codec_file_info info{};
        std::vector<std::string> frames = ReadFrames(Save(t, "float.tif"), &info);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(info.bytes_per_pixel, 4u);
        uint32_t v[8];
        memcpy(v, frames[0].data(), sizeof v);
        const uint32_t expected[] = {2147483647u, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 1073741823u};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(v[i], photometric ? expected[i] : 0xFFFFFFFFu - expected[i]) << "sample " << i;
    }
}

TEST_F(TiffCrafted, PaletteIndicesThroughTheColourMap) {
    // 4-bit palette: the last index takes the map's last red, green and blue.
    std::vector<uint32_t> map(48);
    for (uint32_t i = 0; i < 48; ++i) map[i] = 0x0101u * (i * 5);
    TiffBytes t;
    uint32_t data = t.Blob(std::string("\x0f\xf0\x12", 3));
    t.Directory(PageFields(5, 1, 4, 3, {data}, {3}, 1, {{320, 3, map}}));
    codec_file_info info{};
    std::vector<std::string> frames = ReadFrames(Save(t, "pal.tif"), &info);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(info.bytes_per_pixel, 3u);
    auto rgb = [&](uint32_t index) {
        return std::string{char(index * 5), char((16 + index) * 5), char((32 + index) * 5)};
    };
    EXPECT_EQ(frames[0], rgb(0) + rgb(15) + rgb(15) + rgb(0) + rgb(1));
}

// A colour page read into a grey frame: its grey is weighted from the
// 16-bit R, G and B; pages of the first one's size only.
TEST_F(TiffCrafted, ColourPagesInAGreyFile) {
    TiffBytes t;
    uint32_t grey = t.Blob(std::string("\x10\x00\x20\x00", 4));
    t.Directory(PageFields(2, 1, 16, 1, {grey}, {4}, 1));
    const uint16_t rgb16[6] = {1000, 2000, 3000, 5000, 5000, 5000};
    uint32_t colour = t.Blob(std::string(reinterpret_cast<const char*>(rgb16), 12));
    t.Directory(PageFields(2, 1, 16, 2, {colour}, {12}, 1, {{258, 3, {16, 16, 16}}, {277, 3, {3}}}));
    std::vector<std::string> frames = ReadFrames(Save(t, "mixed.tif"));
    ASSERT_EQ(frames.size(), 2u);
    uint16_t v[2];
    memcpy(v, frames[1].data(), 4);
    EXPECT_EQ(v[0], (299 * 1000 + 587 * 2000 + 114 * 3000 + 500) / 1000);
    EXPECT_EQ(v[1], 5000);
}

// ---------------------------------------------------------------------------
// Writing.

struct WriteCase {
    uint64_t bpp;
    const char* im_format;  // ImageMagick's raw reading of the file
    const char* im_args;
};

TEST(TiffWriter, WrittenFilesPassTiffinfoAndReadBackInImageMagick) {
    kvtest::TempDir dir("tiffw");
    const uint64_t w = 13, h = 9;
    const WriteCase cases[] = {
        {1, "gray", "-depth 8"},
        {2, "gray", "-depth 16 -endian LSB"},
        {3, "rgb", "-depth 8"},
        {6, "rgb", "-depth 16 -endian LSB"},
        {4, "gray", "-define quantum:format=floating-point -depth 32 -endian LSB"},
        {12, "rgb", "-define quantum:format=floating-point -depth 32 -endian LSB"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.bpp);
        const std::string path = dir.file("w" + std::to_string(c.bpp) + ".tif");
        const std::string pixels = kvmedia::Pattern(w * h * c.bpp, static_cast<uint32_t>(c.bpp));
        ASSERT_EQ(kvmedia::FacadeWriteStill(path, w, h, c.bpp, pixels.data()), 1);
        std::string warnings;
        EXPECT_EQ(kvtest::RunCommand("tiffinfo " + kvtest::ShellQuote(path) + " 2>&1 >/dev/null", &warnings), 0);
        EXPECT_EQ(warnings, "");
        std::string im;
        ASSERT_EQ(kvtest::RunCommand("convert " + kvtest::ShellQuote(path) + " " + c.im_args + " " + c.im_format + ":-", &im), 0);
        std::vector<std::string> ours = ReadFrames(path);
        ASSERT_EQ(ours.size(), 1u);
        if (c.bpp == 4 || c.bpp == 12) {
            // 32-bit samples travel as floats of v / (2^32 - 1); ImageMagick
            // keeps 16 bits of them.
            ASSERT_EQ(im.size(), pixels.size());
            for (size_t i = 0; i < pixels.size(); i += 4) {
                uint32_t v, back;
                float f;
                memcpy(&v, &pixels[i], 4);
                memcpy(&f, &im[i], 4);
                memcpy(&back, &ours[0][i], 4);
                const double value = v / 4294967295.0;
                ASSERT_NEAR(f, value, 1.0 / 65535) << i;
                ASSERT_NEAR(double(back), double(v), 4294967295.0 * 1.2e-7) << i;
            }
        } else {
            EXPECT_TRUE(im == pixels);
            EXPECT_TRUE(ours[0] == pixels);
        }
    }
}

// Three RGB pages: each directory before its data, each linked to the next,
// the last to none.
TEST(TiffWriter, PagesLieWhereTheLayoutPutsThem) {
    kvtest::TempDir dir("tiffpages");
    const uint64_t w = 7, h = 5;
    const std::string path = dir.file("three.tif");
    codec_file_info info{kCodecKindStill, 1, 3, 3, w, h, 0};
    codec_file* f = codec_file_create(Wide(path).c_str(), &info, nullptr);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> pages;
    for (uint32_t i = 0; i < 3; ++i) {
        pages.push_back(kvmedia::Pattern(w * h * 3, 20 + i));
        EXPECT_EQ(codec_file_write_frame(f, 0, 0, pages.back().data()), 1);
    }
    EXPECT_EQ(codec_file_close(f), 1);

    std::string dump;
    ASSERT_EQ(kvtest::RunCommand("tiffdump " + kvtest::ShellQuote(path), &dump), 0);
    const uint64_t page = 138 + w * h * 3;
    for (uint64_t i = 0; i < 3; ++i) {
        const uint64_t at = 8 + i * page;
        const uint64_t next = i < 2 ? at + page : 0;
        std::ostringstream line;
        line << "Directory " << i << ": offset " << at << " (0x" << std::hex << at << std::dec << ") next " << next;
        EXPECT_NE(dump.find(line.str()), std::string::npos) << line.str() << "\n" << dump;
        std::ostringstream strip;
        strip << "StripOffsets (273) LONG (4) 1<" << at + 138 << ">";
        EXPECT_NE(dump.find(strip.str()), std::string::npos) << strip.str();
    }
    EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 3<8 8 8>"), std::string::npos);
    EXPECT_NE(dump.find("SampleFormat (339) SHORT (3) 3<1 1 1>"), std::string::npos);

    std::string im;
    ASSERT_EQ(kvtest::RunCommand("convert " + kvtest::ShellQuote(path) + " -depth 8 rgb:-", &im), 0);
    EXPECT_TRUE(im == pages[0] + pages[1] + pages[2]);
    std::vector<std::string> ours = ReadFrames(path);
    EXPECT_EQ(ours, pages);
}

// A page that cannot be written whole stays out of the chain: the file
// still holds the pages before it, and nothing points at the broken one.
TEST(TiffWriter, APageCutShortIsNotLinked) {
    kvtest::TempDir dir("tiffcut");
    const std::string path = dir.file("cut.tif");
    const uint64_t w = 64, h = 64;
    const std::string first = kvmedia::Pattern(w * h, 1), second = kvmedia::Pattern(w * h, 2);
    codec_file_info info{kCodecKindStill, 1, 2, 1, w, h, 0};
    codec_file* f = codec_file_create(Wide(path).c_str(), &info, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(codec_file_write_frame(f, 0, 0, first.data()), 1);

    // The file may not grow past the first page and half of the second.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ASSERT_TRUE(PlatIgnoreWriteSignals());  // as the program's start-up does
    struct rlimit limit = old_limit;
    limit.rlim_cur = 8 + 2 * (126 + w * h) - w * h / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The frame is larger than the stream's buffer, so it goes out at once.
    const int32_t written = codec_file_write_frame(f, 0, 0, second.data());
    // What the stream still buffers of the cut page may fail the close too.
    codec_file_close(f);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_EQ(written, 0);

    std::string warnings;
    EXPECT_EQ(kvtest::RunCommand("tiffinfo " + kvtest::ShellQuote(path) + " 2>&1 >/dev/null", &warnings), 0);
    EXPECT_EQ(warnings, "");
    std::vector<std::string> ours = ReadFrames(path);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(ours[0] == first);
}

TEST(TiffWriter, SizesBeyondThirtyTwoBitsAreRefused) {
    kvtest::TempDir dir("tiffbig");
    // 65536 x 65536 x 1 is one byte more than a strip count can hold.
    codec_file_info info{kCodecKindStill, 1, 1, 1, 65536, 65536, 0};
    codec_file* f = codec_file_create(Wide(dir.file("big.tif")).c_str(), &info, nullptr);
    ASSERT_NE(f, nullptr);
    uint8_t px = 0;
    EXPECT_EQ(codec_file_write_frame(f, 0, 0, &px), 0);
    EXPECT_EQ(codec_file_close(f), 1);
}

}  // namespace
