// Why a file does not open: well-formed files of kinds the readers do not
// take are "not supported", and the same files cut short are "damaged".
// Every file is made by the tools that write such files (ffmpeg,
// ImageMagick, libtiff's tools, dcmtk), and each of those tools reads it
// back, so each row is a valid file of its kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "image/imgbuff.h"
#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/image_module.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// Writes the files and manifest.txt: one line per file with the reason it
// is refused for ("unsupported" or "damaged", with ":" and the reader's
// reason key where the row names it).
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
for name, reason in (('planar', 'planar'), ('planar_lzw', 'planar'), ('grey10', 'packing'),
                     ('grey10_lzw', 'packing'), ('grey10_packbits', 'packing'), ('grey14', 'packing'),
                     ('grey14_lzw', 'packing'), ('grey14_packbits', 'packing'), ('lab', 'colour_space'),
                     ('rgb4', 'depth'), ('half', 'sample_format'), ('deflate', 'compression')):
    readable('tiffinfo', '-D', p(name + '.tif'))
    row(name + '.tif', 'unsupported:tiff.' + reason)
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
        const size_t colon = reason.find(':');
        const std::string kind = reason.substr(0, colon);
        EXPECT_EQ(codec_last_open_error(), kind == "damaged" ? kCodecOpenDamaged : kCodecOpenUnsupported);
        if (colon != std::string::npos) {
            ASSERT_NE(codec_last_open_reason(), nullptr);
            EXPECT_EQ(codec_last_open_reason()->key, reason.substr(colon + 1));
        }
        ++(kind == "damaged" ? damaged : unsupported);
    }
    EXPECT_EQ(unsupported, 24);
    EXPECT_EQ(damaged, 6);
}

// Files of every reader cut inside their pixel data (or whose pixel data
// the file does not hold whole), each made whole by a tool that writes such
// files. manifest.txt: one line per file with its name, the frames that lie
// whole before the cut and its kind (still or movie).
const char* kCutScript = R"(
import os, struct, subprocess, sys
import numpy as np
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(5)
manifest = []

def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def cut(name, source, at, whole_frames, how):
    """The first `at` bytes of `source`; `whole_frames` frames lie before the cut."""
    data = open(p(source), 'rb').read()
    assert 0 < at < len(data), (name, at, len(data))
    open(p(name), 'wb').write(data[:at])
    manifest.append('%s %d %s' % (name, whole_frames, how))

W, H = 37, 23
noise = rng.integers(0, 256, (H, W, 3)).astype('u1')
yy, xx = np.mgrid[0:H, 0:W]
smooth = np.stack([xx * 6, yy * 9, 255 - xx * 3 - yy * 4], -1).clip(0, 255).astype('u1')
open(p('noise.ppm'), 'wb').write(b'P6 %d %d 255\n' % (W, H) + noise.tobytes())

from PIL import Image
import tifffile, pydicom

# PNG: the cut falls in the middle of the image data.
Image.fromarray(noise).save(p('pil.png'))
d = open(p('pil.png'), 'rb').read()
i = d.find(b'IDAT')
cut('png_in_idat.png', 'pil.png', i + 4 + struct.unpack('>I', d[i - 4:i])[0] // 2, 0, 'still')

# JPEG: in the middle of the scan.
Image.fromarray(smooth).save(p('pil.jpg'), quality=90)
d = open(p('pil.jpg'), 'rb').read()
i = d.find(b'\xff\xda')
cut('jpeg_in_scan.jpg', 'pil.jpg', (i + len(d)) // 2, 0, 'still')
Image.fromarray(smooth).save(p('progressive.jpeg'), quality=90, progressive=True)
d = open(p('progressive.jpeg'), 'rb').read()
i = d.find(b'\xff\xda')
cut('jpeg_progressive_in_scans.jpeg', 'progressive.jpeg', (i + len(d)) // 2, 0, 'still')

# TIFF: one strip, a strip a row, LZW and PackBits strips, the last of
# three pages; and a strip whose byte count runs past the end.
def strip_cut(name, source, writer, page=-1):
    with tifffile.TiffFile(p(source)) as t:
        pg = t.pages[page]
        at = pg.dataoffsets[-1] + pg.databytecounts[-1] // 2
    cut(name, source, at, 0, 'still')

tifffile.imwrite(p('one_strip.tif'), noise, photometric='rgb', rowsperstrip=H)
strip_cut('tiff_one_strip.tif', 'one_strip.tif', 'tifffile')
tifffile.imwrite(p('row_strips.tif'), noise, photometric='rgb', rowsperstrip=1)
with tifffile.TiffFile(p('row_strips.tif')) as t:
    at = t.pages[0].dataoffsets[H // 2] + 7
cut('tiff_row_strips.tif', 'row_strips.tif', at, 0, 'still')
for comp in ('lzw', 'packbits'):
    Image.fromarray(noise).save(p(comp + '.tif'), compression='tiff_' + comp if comp == 'lzw' else comp)
    strip_cut('tiff_%s.%s' % (comp, 'tiff' if comp == 'lzw' else 'tif'), comp + '.tif', 'PIL')
pages = rng.integers(0, 256, (3, H, W)).astype('u1')
tifffile.imwrite(p('pages.tif'), pages, photometric='minisblack')
strip_cut('tiff_last_page.tif', 'pages.tif', 'tifffile', 2)
# Strips whose data the file does not hold although the file is larger
# than the page: a row's strip moved to the end of the file, and an LZW
# strip whose byte count stops in the middle of its codes.
d = bytearray(open(p('row_strips.tif'), 'rb').read())
with tifffile.TiffFile(p('row_strips.tif')) as t:
    tag = t.pages[0].tags['StripOffsets']
    assert tag.dtype == 4 and tag.count == H
    at = tag.valueoffset + 4 * (H // 2)
    d[at:at + 4] = struct.pack('<I', len(d) - W)
open(p('tiff_strip_past_end.tif'), 'wb').write(d)
manifest.append('tiff_strip_past_end.tif 0 still')
d = bytearray(open(p('lzw.tif'), 'rb').read())
with tifffile.TiffFile(p('lzw.tif')) as t:
    tag = t.pages[0].tags['StripByteCounts']
    assert tag.count == 1 and len(d) > 3 * W * H
    value = t.pages[0].databytecounts[0] // 2
    fmt = '<I' if tag.dtype == 4 else '<H'
    d[tag.valueoffset:tag.valueoffset + struct.calcsize(fmt)] = struct.pack(fmt, value)
open(p('tiff_lzw_count_halved.tif'), 'wb').write(d)
manifest.append('tiff_lzw_count_halved.tif 0 still')

# BMP: in the middle of the rows.
Image.fromarray(noise).save(p('pil.bmp'))
d = open(p('pil.bmp'), 'rb').read()
cut('bmp_in_rows.bmp', 'pil.bmp', (struct.unpack('<I', d[10:14])[0] + len(d)) // 2, 0, 'still')

# DICOM: in the middle of the pixel data of one frame and of the last of
# four; and Number of Frames declaring more frames than the data holds.
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom import uid
def dicom(name, pixels, frames=None):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = uid.generate_uid()
    meta.TransferSyntaxUID = uid.ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Modality = 'OT'
    ds.Rows, ds.Columns = H, W
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    if frames:
        ds.NumberOfFrames = frames
    ds.BitsAllocated = ds.BitsStored = 16
    ds.HighBit, ds.PixelRepresentation = 15, 0
    ds.PixelData = pixels.astype('<u2').tobytes()
    ds.save_as(p(name), write_like_original=False)
grey16 = rng.integers(0, 65536, (4, H, W)).astype('u2')
dicom('one.dcm', grey16[0])
d = open(p('one.dcm'), 'rb').read()
cut('dicom_one_frame.dcm', 'one.dcm', len(d) - H * W, 0, 'still')
dicom('four.dcm', grey16, 4)
d = open(p('four.dcm'), 'rb').read()
cut('dicom_last_frame.dcm', 'four.dcm', len(d) - H * W, 3, 'still')
dicom('dicom_frames_declared.dcm', grey16[:3], 4)
pydicom.dcmread(p('dicom_frames_declared.dcm'))
manifest.append('dicom_frames_declared.dcm 0 still')

# AVI: raw, I420, MJPEG and PNG frames, cut in the middle of the last
# frame's data (its index at the end goes with it).
MW, MH = 64, 48
src = ['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=%dx%d:r=10' % (MW, MH), '-frames:v', '5']
run(*src, '-c:v', 'rawvideo', '-pix_fmt', 'bgr24', p('raw.avi'))
run(*src, '-c:v', 'rawvideo', '-pix_fmt', 'yuv420p', '-vtag', 'I420', p('i420.avi'))
run(*src, '-c:v', 'mjpeg', '-q:v', '3', p('mjpeg.avi'))
run(*src, '-c:v', 'png', '-vtag', 'png ', p('png.avi'))
for kind in ('raw', 'i420', 'mjpeg', 'png'):
    d = open(p(kind + '.avi'), 'rb').read()
    at, last = d.find(b'movi') + 4, None
    while at + 8 <= len(d) and d[at:at + 4] != b'idx1':
        size = struct.unpack('<I', d[at + 4:at + 8])[0]
        if d[at + 2:at + 4] in (b'dc', b'db'):
            last = (at + 8, size)
        at += 8 + size + (size & 1)
    cut('avi_%s.avi' % kind, kind + '.avi', last[0] + last[1] // 2, 4, 'movie')

# MP4: the media data after the movie box, cut in the middle of the last sample.
run(*src, '-c:v', 'libx264', '-bf', '0', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', p('h264.mp4'))
packets = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=pos,size',
                          '-of', 'csv=p=0', p('h264.mp4')], check=True, stdout=subprocess.PIPE).stdout.split()
pos, size = map(int, packets[-1].split(b','))
cut('mp4_last_sample.mp4', 'h264.mp4', pos + size // 2, 4, 'movie')

# ozt: three frames, cut in the middle of the last.
frames = rng.integers(0, 256, (3, H, W, 3)).astype('u1')
open(p('three.ozt'), 'wb').write(b'OZT\0LH\0' + bytes([24]) + struct.pack('<IIII', W, H, 3, 40000) + frames.tobytes())
cut('ozt_last_frame.ozt', 'three.ozt', 24 + 2 * W * H * 3 + W * H, 2, 'movie')
open(p('manifest.txt'), 'w').write('\n'.join(manifest) + '\n')
)";

// What one reader gives for a file cut inside its pixel data: "damaged",
// or for a movie the frames read ("r") and failed ("-"), in order. A cut
// frame never reads as zeros, nor as the frame before it.
std::string CutResult(const std::string& path, const std::wstring& extension) {
    if (extension == L"ozt") {
        ImageModuleStream* s = static_cast<ImageModuleStream*>(calloc(1, sizeof(ImageModuleStream)));
        s->module = FindImageModule(L"ozt");
        if (!s->module || !OpenModuleStream(s, Wide(path).c_str())) {
            DiscardModuleStream(s);
            return "damaged";
        }
        std::string frames;
        CImgBuff image;
        for (uint64_t k = 0; k < s->frames; ++k) frames += ReadModuleFrame(s, &image, k) ? "r" : "-";
        CloseModuleStream(s);
        return frames;
    }
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    if (!f) return codec_last_open_error() == kCodecOpenDamaged ? "damaged" : "refused, not as damaged";
    std::string frame(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
    std::string frames;
    // The last frame first: a failed read leaves the reader usable.
    const bool last = codec_file_read_frame(f, 0, f->info.frame_count - 1, 0, frame.data()) == 1;
    for (uint64_t k = 0; k < f->info.frame_count; ++k)
        frames += codec_file_read_frame(f, 0, k, 0, frame.data()) == 1 ? "r" : "-";
    if (last != (frames.back() == 'r')) frames += " (the last frame read differently first)";
    codec_file_close(f);
    return frames;
}

// Such a file is refused as damaged, or, where the cut is found only when
// a frame is read, opens with the frames before the cut and fails to read
// every later one (the main screen then says the still is damaged, or that
// the movie's frame cannot be read). No reader makes up the missing pixels.
// Every extension the facade opens and the ozt module have a row.
TEST(CodecOpenReason, FilesCutInsideTheirPixelDataAreDamagedOrTheirCutFramesFail) {
    for (const char* tool : {"ffmpeg", "ffprobe", "tiffcp"}) ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    kvtest::TempDir dir("cut_pixels");
    ASSERT_EQ(kvtest::RunPython(kCutScript, {dir.path()}, nullptr), 0);
    std::filesystem::copy_file(std::string(KV_BINARY_DIR) + "/bin/plugin/ozt.wim", dir.file("ozt.wim"));
    ASSERT_EQ(LoadImageModules(Wide(dir.path()).c_str()), 1);
    std::ifstream manifest(dir.file("manifest.txt"));
    std::string name, kind;
    uint64_t whole = 0;
    std::set<std::string> with_rows;
    int rows = 0;
    while (manifest >> name >> whole >> kind) {
        ++rows;
        const std::string extension = name.substr(name.rfind('.') + 1);
        with_rows.insert(extension);
        const std::string got = CutResult(dir.file(name), Wide(extension));
        if (got == "damaged") continue;
        // The frames before the cut read, and no frame past them does.
        const std::string want =
            std::string(whole, 'r') + std::string(got.size() > whole ? got.size() - whole : 0, '-');
        EXPECT_TRUE(got.size() >= whole && got == want) << name << " (" << kind << "): frames read \"" << got
                                                        << "\", not \"damaged\" nor \"" << want << "\"";
    }
    UnloadImageModules();
    EXPECT_EQ(rows, 20);
    for (const std::string& e : kvmedia::FacadeExtensions()) EXPECT_TRUE(with_rows.count(e)) << "no cut file of ." << e;
    EXPECT_TRUE(with_rows.count("ozt")) << "no cut file of the ozt module";
}

}  // namespace
