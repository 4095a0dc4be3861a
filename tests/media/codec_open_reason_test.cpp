// Why a file does not open: well-formed files of kinds the readers do not
// take are "not supported", and the same files cut short are "damaged".
// Every file is made by the tools that write such files (ffmpeg,
// ImageMagick, libtiff's tools, dcmtk), and each of those tools reads it
// back, so each row is a valid file of its kind.
#include <gtest/gtest.h>

#include <fstream>

#include "media/codec.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// Writes the files and manifest.txt: one line per file with the reason it
// is refused for ("unsupported" or "damaged").
const char* kFixtureScript = R"(
import os, struct, subprocess, sys
import numpy as np
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(3)
manifest = []

def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def readable(*args):
    # The maker's own reader takes the file.
    run(*args)

def row(name, reason):
    manifest.append('%s %s' % (name, reason))

def cut(name, source, keep):
    data = open(p(source), 'rb').read()
    open(p(name), 'wb').write(data[:int(len(data) * keep)])
    row(name, 'damaged')

W, H = 38, 24
open(p('grey.pgm'), 'wb').write(b'P5 %d %d 65535\n' % (W, H) + rng.integers(0, 65536, (H, W)).astype('>u2').tobytes())
open(p('colour.ppm'), 'wb').write(b'P6 %d %d 255\n' % (W, H) + rng.integers(0, 256, (H, W, 3)).astype('u1').tobytes())

# TIFF: samples in planes, the format's own 10- and 14-bit packing, other
# colour spaces and depths, other compressions.
run('convert', p('colour.ppm'), '-depth', '8', '-compress', 'none', p('rgb.tif'))
run('tiffcp', '-p', 'separate', p('rgb.tif'), p('planar.tif'))
run('tiffcp', '-p', 'separate', '-c', 'lzw', p('rgb.tif'), p('planar_lzw.tif'))
for bits in (10, 14):
    run('convert', p('grey.pgm'), '-depth', str(bits), '-compress', 'none', p('grey%d.tif' % bits))
    run('tiffcp', '-c', 'lzw', p('grey%d.tif' % bits), p('grey%d_lzw.tif' % bits))
    run('tiffcp', '-c', 'packbits', p('grey%d.tif' % bits), p('grey%d_packbits.tif' % bits))
run('convert', p('colour.ppm'), '-colorspace', 'Lab', '-compress', 'none', p('lab.tif'))
run('convert', p('colour.ppm'), '-depth', '4', '-compress', 'none', p('rgb4.tif'))
# ImageMagick stores half floats with a predictor tag libtiff refuses (and
# says so); tiffcp drops it.
subprocess.run(['convert', p('grey.pgm'), '-define', 'quantum:format=floating-point', '-depth', '16',
                p('half_src.tif')], stderr=subprocess.DEVNULL)
run('tiffcp', '-c', 'none', p('half_src.tif'), p('half.tif'))
run('convert', p('grey.pgm'), '-compress', 'zip', p('deflate.tif'))
for name in ('planar', 'planar_lzw', 'grey10', 'grey10_lzw', 'grey10_packbits', 'grey14', 'grey14_lzw',
             'grey14_packbits', 'lab', 'rgb4', 'half', 'deflate'):
    readable('tiffinfo', '-D', p(name + '.tif'))
    row(name + '.tif', 'unsupported')
cut('planar_cut.tif', 'planar.tif', 0.6)
cut('grey10_cut.tif', 'grey10.tif', 0.6)

# BMP: run-length encoded rows. ImageMagick writes RLE8; RLE4 is encoded
# here (runs of two alternating indices) and decoded by ImageMagick.
run('convert', p('colour.ppm'), '-colors', '200', '-type', 'Palette', '-compress', 'RLE', 'BMP3:' + p('rle8.bmp'))
data = b''
for y in range(H):
    for x in range(0, W, 19):
        data += bytes([min(19, W - x), (y % 16) << 4 | (x // 19 + 3) % 16])
    data += b'\0\0'
data += b'\0\1'
palette = b''.join(bytes([i * 16, 255 - i * 16, i * 8, 0]) for i in range(16))
info = struct.pack('<IiiHHIIiiII', 40, W, H, 1, 4, 2, len(data), 2835, 2835, 16, 0)
head = struct.pack('<2sIHHI', b'BM', 14 + 40 + 64 + len(data), 0, 0, 14 + 40 + 64)
open(p('rle4.bmp'), 'wb').write(head + info + palette + data)
for name in ('rle8', 'rle4'):
    readable('convert', p(name + '.bmp'), 'ppm:/dev/null')
    row(name + '.bmp', 'unsupported')
cut('rle8_cut.bmp', 'rle8.bmp', 0.5)

# AVI: frame codecs and raw depths not read, and a file of sound alone.
src = ['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=64x48:r=10', '-frames:v', '5']
run(*src, '-c:v', 'rawvideo', '-pix_fmt', 'gray', p('y800.avi'))
run(*src, '-c:v', 'rawvideo', '-pix_fmt', 'rgb555le', p('rgb555.avi'))
run(*src, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', p('h264.avi'))
run('ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'sine=d=0.5', '-c:a', 'pcm_s16le', p('sound.avi'))
for name in ('y800', 'rgb555', 'h264', 'sound'):
    readable('ffprobe', '-v', 'error', p(name + '.avi'))
    row(name + '.avi', 'unsupported')
cut('y800_cut.avi', 'y800.avi', 0.5)

# DICOM: luminance and chrominance samples (full and horizontally halved),
# 1-bit segmentations, and files without pixel data.
run('convert', p('colour.ppm'), '-quality', '90', p('colour.jpg'))
run('convert', p('grey.pgm'), '-depth', '8', '-quality', '90', p('grey.jpg'))
run('img2dcm', p('colour.jpg'), p('colour_jpeg.dcm'))
run('img2dcm', p('grey.jpg'), p('grey_jpeg.dcm'))
run('dcmdjpeg', '+cn', p('colour_jpeg.dcm'), p('ybr_full.dcm'))
run('dcmdjpeg', p('grey_jpeg.dcm'), p('grey.dcm'))
ybr = rng.integers(16, 240, (H, W // 2, 4)).astype('u1').tobytes()  # Y0 Y1 Cb Cr for each pair
open(p('ybr422.raw'), 'wb').write(ybr)
run('cp', p('ybr_full.dcm'), p('ybr_422.dcm'))
run('dcmodify', '-nb', '-m', '(0028,0004)=YBR_FULL_422', '-mf', '(7fe0,0010)=' + p('ybr422.raw'), p('ybr_422.dcm'))
bits = np.packbits(rng.integers(0, 2, H * W).astype('u1'), bitorder='little').tobytes()
open(p('bits.raw'), 'wb').write(bits + b'\0' * (len(bits) % 2))
run('cp', p('grey.dcm'), p('segmentation.dcm'))
run('dcmodify', '-nb', '-m', '(0028,0100)=1', '-m', '(0028,0101)=1', '-m', '(0028,0102)=0',
    '-mf', '(7fe0,0010)=' + p('bits.raw'), p('segmentation.dcm'))
open(p('sr.dump'), 'w').write('''(0008,0016) UI =ComprehensiveSRStorage
(0008,0018) UI [1.2.3.4.5]
(0008,0060) CS [SR]
(0010,0010) PN [Test^Report]
(0040,a040) CS [CONTAINER]
(0040,a050) CS [SEPARATE]
''')
run('dump2dcm', '--write-xfer-little', p('sr.dump'), p('report.dcm'))
open(p('wave.dump'), 'w').write('''(0008,0016) UI [1.2.840.10008.5.1.4.1.1.9.1.1]
(0008,0018) UI [1.2.3.4.6]
(0008,0060) CS [ECG]
(5400,0100) SQ (Sequence with undefined length)
  (fffe,e000) na (Item with undefined length)
    (003a,0005) US 1
    (003a,0010) UL 4
    (003a,001a) DS [500]
    (5400,1004) US 16
    (5400,1006) CS [SS]
    (5400,1010) OW 0000\\0001\\0002\\0003
  (fffe,e00d) na (ItemDelimitationItem)
(fffe,e0dd) na (SequenceDelimitationItem)
''')
run('dump2dcm', '--write-xfer-little', p('wave.dump'), p('waveform.dcm'))
os.makedirs(p('dir'))
run('cp', p('grey.dcm'), p('dir/IMG1'))
run('dcmodify', '-nb', '-i', '(0008,0060)=OT', p('dir/IMG1'))
subprocess.run(['dcmmkdir', '-Pgp', '+I', 'IMG1'], cwd=p('dir'), check=True, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
run('cp', p('dir/DICOMDIR'), p('dicomdir.dcm'))
for name in ('ybr_full', 'ybr_422', 'segmentation'):
    readable('dcm2pnm', p(name + '.dcm'), p(name + '.pnm'))
for name in ('ybr_full', 'ybr_422', 'segmentation', 'report', 'waveform', 'dicomdir'):
    readable('dcmdump', '-q', '-E', p(name + '.dcm'))
    row(name + '.dcm', 'unsupported')
cut('ybr_422_cut.dcm', 'ybr_422.dcm', 0.6)
cut('report_cut.dcm', 'report.dcm', 0.7)
open(p('manifest.txt'), 'w').write('\n'.join(manifest) + '\n')
)";

TEST(CodecOpenReason, ValidFilesOfKindsNotReadAreUnsupportedAndCutOnesDamaged) {
    for (const char* tool : {"ffmpeg", "convert", "tiffcp", "img2dcm", "dcmodify", "dump2dcm", "dcmmkdir"})
        ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    kvtest::TempDir dir("open_reason");
    ASSERT_EQ(kvtest::RunPython(kFixtureScript, {dir.path()}, nullptr), 0);
    std::ifstream manifest(dir.file("manifest.txt"));
    std::string name, reason;
    int unsupported = 0, damaged = 0;
    while (manifest >> name >> reason) {
        SCOPED_TRACE(name);
        codec_file* f = codec_file_open(Wide(dir.file(name)).c_str(), nullptr, nullptr);
        EXPECT_EQ(f, nullptr);
        codec_file_close(f);
        EXPECT_EQ(codec_last_open_error(), reason == "damaged" ? kCodecOpenDamaged : kCodecOpenUnsupported);
        ++(reason == "damaged" ? damaged : unsupported);
    }
    EXPECT_EQ(unsupported, 24);
    EXPECT_EQ(damaged, 6);
}

}  // namespace
