// Why a file does not open: well-formed files of kinds the readers do not
// take are "not supported", also when cut in the data that would not be
// decoded; files of kinds they take, cut short, are "damaged".
// Every file is made by the tools that write such files (ffmpeg,
// ImageMagick, libtiff's tools, dcmtk), and each of those tools reads it
// back, so each row is a valid file of its kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/imgbuff.h"
#include "media/codec.h"
#include "media/codec_avi.h"
#include "media/codec_reason.h"
#include "media/h264.h"
#include "media/image_module.h"
#include "media/support/media_support.h"
#include "media/support/mp4_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// Writes a DICOM file of explicit VR little endian with pydicom:
// write_dicom(path, pixel bytes, rows, columns, ...) with the picture's
// fields and any others by keyword.
const char* kPydicomWriter = R"(
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom import uid

def write_dicom(path, pixels, rows, columns, photometric='MONOCHROME2', samples=1, allocated=8, stored=None,
                frames=None, planar=0, **more):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = uid.generate_uid()
    meta.TransferSyntaxUID = uid.ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Modality = 'OT'
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel, ds.PhotometricInterpretation = samples, photometric
    if samples > 1:
        ds.PlanarConfiguration = planar
    if frames:
        ds.NumberOfFrames = frames
    ds.BitsAllocated = allocated
    ds.BitsStored = stored or allocated
    ds.HighBit, ds.PixelRepresentation = ds.BitsStored - 1, 0
    for key, value in more.items():
        setattr(ds, key, value)
    ds.PixelData = pixels
    ds.save_as(path, write_like_original=False)
)";

// Writes the files and manifest.txt: one line per file (or numbered run,
// its two names joined by "+") with the category it is refused for
// ("unsupported" or "damaged") and the key of its reason. Files of kinds
// the readers do not take are made by the tools that write such files
// (ffmpeg, ImageMagick, libtiff's tools, dcmtk, PIL, pydicom) and read back
// by one of those tools, so each is a valid file of its kind; the damaged
// ones are such files cut short or broken in one structure.
const char* kFixtureScript = R"(
import os, struct, subprocess, sys, zlib
import numpy as np
from PIL import Image
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(3)
manifest = []

def run(*args):
    # Files are named from the fixture folder: tiffcp reads "name,N" as page
    # N of "name", so a comma in the folder's path would cut it.
    args = [os.path.relpath(a, out) if a.startswith(out + os.sep) else a for a in args]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=out)

def readable(*args):
    # The maker's own reader takes the file.
    run(*args)

def row(name, category, key):
    manifest.append('%s %s %s' % (name, category, key))

def write(name, data):
    open(p(name), 'wb').write(data)

def cut(name, source, keep, key):
    data = open(p(source), 'rb').read()
    write(name, data[:int(len(data) * keep)])
    row(name, 'damaged', key)

W, H = 38, 24
open(p('grey.pgm'), 'wb').write(b'P5 %d %d 65535\n' % (W, H) + rng.integers(0, 65536, (H, W)).astype('>u2').tobytes())
noise = rng.integers(0, 256, (H, W, 3)).astype('u1')
open(p('colour.ppm'), 'wb').write(b'P6 %d %d 255\n' % (W, H) + noise.tobytes())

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
tiff_rows = (('planar', 'planar'), ('planar_lzw', 'planar'), ('grey10', 'packing'), ('grey10_lzw', 'packing'),
             ('grey10_packbits', 'packing'), ('grey14', 'packing'), ('grey14_lzw', 'packing'),
             ('grey14_packbits', 'packing'), ('lab', 'colour_space'), ('rgb4', 'depth'), ('half', 'sample_format'),
             ('deflate', 'compression'))
# One tiffinfo reads them all; it fails when any one does not read.
readable('tiffinfo', '-D', *[p(name + '.tif') for name, _ in tiff_rows])
for name, reason in tiff_rows:
    row(name + '.tif', 'unsupported', 'tiff.' + reason)
cut('planar_cut.tif', 'planar.tif', 0.6, 'tiff.chain_past_end')
cut('grey10_cut.tif', 'grey10.tif', 0.6, 'tiff.chain_past_end')

# BMP: run-length encoded rows (ImageMagick writes RLE8; RLE4 is encoded
# here, runs of two alternating indices, and decoded by ImageMagick), rows
# stored top down, an OS/2 2.x header, a PNG inside, 2-bit pixels; then
# broken ones.
def bmp(name, info, table, data):
    offset = 14 + len(info) + len(table)
    write(name, b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + info + table + data)

def info40(width, height, bits, compression, size, colours=0, header=40):
    fields = struct.pack('<IiiHHIIiiII', header, width, height, 1, bits, compression, size, 2835, 2835, colours, 0)
    return fields + b'\0' * (header - 40)

run('convert', p('colour.ppm'), '-colors', '200', '-type', 'Palette', '-compress', 'RLE', 'BMP3:' + p('rle8.bmp'))
data = b''
for y in range(H):
    for x in range(0, W, 19):
        data += bytes([min(19, W - x), (y % 16) << 4 | (x // 19 + 3) % 16])
    data += b'\0\0'
data += b'\0\1'
palette = b''.join(bytes([i * 16, 255 - i * 16, i * 8, 0]) for i in range(16))
bmp('rle4.bmp', info40(W, H, 4, 2, len(data), 16), palette, data)
for name in ('rle8', 'rle4'):
    readable('convert', p(name + '.bmp'), 'ppm:/dev/null')
    row(name + '.bmp', 'unsupported', 'bmp.rle')
stride = (24 * W + 31) // 32 * 4
rgb_rows = b''.join(noise[y, :, ::-1].tobytes() + b'\0' * (stride - 3 * W) for y in range(H - 1, -1, -1))
bmp('rgb.bmp', info40(W, H, 24, 0, len(rgb_rows)), b'', rgb_rows)
readable('convert', p('rgb.bmp'), 'ppm:/dev/null')
cut('rgb_cut.bmp', 'rgb.bmp', 0.5, 'bmp.cut')
# A kind not read stays not supported when the file is cut in its rows.
cut('rle8_cut.bmp', 'rle8.bmp', 0.5, 'bmp.rle')
manifest[-1] = manifest[-1].replace('damaged', 'unsupported')
top_rows = b''.join(noise[y, :, ::-1].tobytes() + b'\0' * (stride - 3 * W) for y in range(H))
bmp('top_down.bmp', info40(W, -H, 24, 0, len(top_rows)), b'', top_rows)
readable('convert', p('top_down.bmp'), 'ppm:/dev/null')
row('top_down.bmp', 'unsupported', 'bmp.top_down')
bmp('header48.bmp', info40(W, H, 24, 0, len(rgb_rows), header=48), b'', rgb_rows)
row('header48.bmp', 'unsupported', 'bmp.header_size')
Image.fromarray(noise).save(p('good.png'))
inside = open(p('good.png'), 'rb').read()
bmp('png_inside.bmp', info40(W, H, 0, 5, len(inside)), b'', inside)
row('png_inside.bmp', 'unsupported', 'bmp.compression')
row2 = (2 * W + 31) // 32 * 4
bits2 = b''.join(bytes([0x1B] * ((W + 3) // 4)) + b'\0' * (row2 - (W + 3) // 4) for y in range(H))
bmp('bits2.bmp', info40(W, H, 2, 0, len(bits2), 4), bytes(range(16)), bits2)
row('bits2.bmp', 'unsupported', 'bmp.depth')
field_rows = bytes((16 * W + 31) // 32 * 4 * H)
bmp('fields_gap.bmp', info40(W, H, 16, 3, len(field_rows)) + struct.pack('<III', 0xF00F, 0x0F0, 0x0), b'', field_rows)
row('fields_gap.bmp', 'unsupported', 'bmp.fields')
planes = bytearray(open(p('top_down.bmp'), 'rb').read())
planes[22:28] = struct.pack('<iH', H, 3)
write('planes.bmp', bytes(planes))
row('planes.bmp', 'damaged', 'bmp.header')
indices = rng.integers(0, 256, (H, W)).astype('u1')
pal_rows = b''.join(indices[y].tobytes() + b'\0' * ((W + 3) // 4 * 4 - W) for y in range(H - 1, -1, -1))
bmp('colours300.bmp', info40(W, H, 8, 0, len(pal_rows), 300), bytes(1200), pal_rows)
row('colours300.bmp', 'damaged', 'bmp.palette_size')
bmp('pal101.bmp', info40(W, H, 8, 0, len(pal_rows), 101), bytes(range(101)) * 4, pal_rows)
Image.open(p('pal101.bmp')).load()  # PIL shows the indices past the palette black
row('pal101.bmp', 'damaged', 'bmp.palette_index')

# PNG: a file cut in its picture data or before its end chunk, a chunk
# whose checksum fails, broken compressed data, a header PNG does not
# allow, a header declaring more pixels than the data can hold; and a
# valid file wider than libpng reads.
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

def png(ihdr, idat, plte=b''):
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + (chunk(b'PLTE', plte) if plte else b'') + \
        chunk(b'IDAT', idat) + chunk(b'IEND', b'')

good = open(p('good.png'), 'rb').read()
idat = good.find(b'IDAT')
write('png_cut.png', good[:idat + 4 + struct.unpack('>I', good[idat - 4:idat])[0] // 2])
row('png_cut.png', 'damaged', 'png.cut')
write('png_no_end.png', good[:good.find(b'IEND') - 4])
row('png_no_end.png', 'damaged', 'png.cut')
crc = bytearray(good)
crc[idat + 4 + struct.unpack('>I', good[idat - 4:idat])[0]] ^= 0x55
write('png_crc.png', bytes(crc))
row('png_crc.png', 'damaged', 'png.crc')
stream = zlib.compress(b''.join(b'\0' + noise[y].tobytes() for y in range(H)))
ihdr = lambda w, h, depth, kind: struct.pack('>IIBBBBB', w, h, depth, kind, 0, 0, 0)
write('png_data.png', png(ihdr(W, H, 8, 2), stream[:2] + b'\xff' + stream[3:]))  # a block of the reserved type
row('png_data.png', 'damaged', 'png.data')
write('png_header.png', png(ihdr(W, H, 3, 2), stream))
row('png_header.png', 'damaged', 'png.structure')
write('png_palette_index.png', png(ihdr(2, 1, 8, 3), zlib.compress(b'\0\0\5'), bytes(6)))
row('png_palette_index.png', 'damaged', 'png.palette_index')
write('png_size.png', png(ihdr(60000, 60000, 8, 2), stream))
row('png_size.png', 'damaged', 'png.size')
wide = 1000001
write('png_wide.png', png(ihdr(wide, 1, 8, 0), zlib.compress(bytes(wide + 1), 9)))
Image.open(p('png_wide.png')).load()
row('png_wide.png', 'unsupported', 'png.dimensions')

# AVI: frame codecs and raw depths not read, and a file of sound alone,
# all from one ffmpeg (each output the same bytes as from a run of its own).
video = ['-map', '0:v', '-frames:v', '5']
run('ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=64x48:r=10', '-f', 'lavfi', '-i', 'sine=d=0.5',
    *video, '-c:v', 'rawvideo', '-pix_fmt', 'gray', p('y800.avi'),
    *video, '-c:v', 'rawvideo', '-pix_fmt', 'rgb555le', p('rgb555.avi'),
    *video, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', p('h264.avi'),
    '-map', '1:a', '-c:a', 'pcm_s16le', p('sound.avi'))
avi_rows = (('y800', 'avi.codec'), ('rgb555', 'avi.depth'), ('h264', 'avi.codec'), ('sound', 'avi.no_video'))
# One ffmpeg opens and decodes them all; it fails when any one does not open.
inputs = [a for name, _ in avi_rows for a in ('-i', p(name + '.avi'))]
maps = [a for i in range(len(avi_rows)) for a in ('-map', str(i))]
readable('ffmpeg', '-v', 'error', *inputs, *maps, '-f', 'null', '-')
for name, key in avi_rows:
    row(name + '.avi', 'unsupported', key)
cut('sound_cut.avi', 'sound.avi', 0.5, 'avi.cut')
# A kind not read stays not supported when the file is cut in its frames.
cut('y800_cut.avi', 'y800.avi', 0.5, 'avi.codec')
manifest[-1] = manifest[-1].replace('damaged', 'unsupported')

# DICOM: other encodings, compressed pixel data, luminance and chrominance
# samples (full and horizontally halved), palette and retired colour
# spaces, 1-bit segmentations, depths not read and files without a
# picture; then files broken in one structure each.
run('convert', p('colour.ppm'), '-quality', '90', p('colour.jpg'))
run('convert', p('grey.pgm'), '-depth', '8', '-quality', '90', p('grey.jpg'))
run('img2dcm', p('colour.jpg'), p('colour_jpeg.dcm'))
run('img2dcm', p('grey.jpg'), p('grey_jpeg.dcm'))
run('dcmdjpeg', '+cn', p('colour_jpeg.dcm'), p('ybr_full.dcm'))
run('dcmdjpeg', p('grey_jpeg.dcm'), p('grey.dcm'))
run('dcmdjpeg', p('colour_jpeg.dcm'), p('rgb.dcm'))
run('dcmconv', '+ti', p('grey.dcm'), p('implicit.dcm'))
run('dcmconv', '+tb', p('grey.dcm'), p('big_endian.dcm'))
run('dcmconv', '+td', p('grey.dcm'), p('deflated.dcm'))
run('dcmcrle', p('grey.dcm'), p('rle.dcm'))
ybr = rng.integers(16, 240, (H, W // 2, 4)).astype('u1').tobytes()  # Y0 Y1 Cb Cr for each pair
open(p('ybr422.raw'), 'wb').write(ybr)
run('cp', p('ybr_full.dcm'), p('ybr_422.dcm'))
run('dcmodify', '-nb', '-m', '(0028,0004)=YBR_FULL_422', '-mf', '(7fe0,0010)=' + p('ybr422.raw'), p('ybr_422.dcm'))
run('cp', p('rgb.dcm'), p('hsv.dcm'))
run('dcmodify', '-nb', '-m', '(0028,0004)=HSV', p('hsv.dcm'))
bits = np.packbits(rng.integers(0, 2, H * W).astype('u1'), bitorder='little').tobytes()
open(p('bits.raw'), 'wb').write(bits + b'\0' * (len(bits) % 2))
run('cp', p('grey.dcm'), p('segmentation.dcm'))
run('dcmodify', '-nb', '-m', '(0028,0100)=1', '-m', '(0028,0101)=1', '-m', '(0028,0102)=0',
    '-mf', '(7fe0,0010)=' + p('bits.raw'), p('segmentation.dcm'))
run('cp', p('grey.dcm'), p('no_pixel_data.dcm'))
run('dcmodify', '-nb', '-e', '(7fe0,0010)', p('no_pixel_data.dcm'))

dicom = lambda name, pixels, *more, **fields: write_dicom(p(name), pixels, H, W, *more, **fields)

lut = [256, 0, 16]
dicom('palette.dcm', rng.integers(0, 256, H * W).astype('u1').tobytes(), 'PALETTE COLOR',
      RedPaletteColorLookupTableDescriptor=lut, GreenPaletteColorLookupTableDescriptor=lut,
      BluePaletteColorLookupTableDescriptor=lut,
      RedPaletteColorLookupTableData=(np.arange(256, dtype='<u2') * 256).tobytes(),
      GreenPaletteColorLookupTableData=((255 - np.arange(256, dtype='<u2')) * 256).tobytes(),
      BluePaletteColorLookupTableData=np.zeros(256, dtype='<u2').tobytes())
dicom('argb.dcm', rng.integers(0, 256, H * W * 4).astype('u1').tobytes(), 'ARGB', samples=4)
dicom('bits32.dcm', rng.integers(0, 1 << 31, H * W).astype('<u4').tobytes(), allocated=32)
dicom('stored6.dcm', rng.integers(0, 64, H * W).astype('u1').tobytes(), stored=6)
grey16 = rng.integers(0, 65536, (4, H, W)).astype('<u2')
dicom('frames_declared.dcm', grey16[:3].tobytes(), allocated=16, frames=4)
dicom('multi_001.dcm', grey16.tobytes(), allocated=16, frames=4)
dicom('planar2.dcm', noise.tobytes(), 'RGB', samples=3, planar=2)
for name in ('palette', 'argb', 'bits32', 'stored6', 'frames_declared', 'multi_001', 'planar2'):
    pydicom.dcmread(p(name + '.dcm'))

# Elements written one by one, for structures no writer breaks.
LONG = {b'OB', b'OW', b'SQ', b'UN', b'UT'}
def el(g, e, vr, value=b'', undefined=False):
    if len(value) % 2:
        value += b'\0'
    n = 0xFFFFFFFF if undefined else len(value)
    if vr in LONG:
        return struct.pack('<HH2sHI', g, e, vr, 0, n) + value
    return struct.pack('<HH2sH', g, e, vr, n) + value
us = lambda e, v: el(0x28, e, b'US', struct.pack('<H', v))
def part10(body):
    meta = el(2, 1, b'OB', b'\0\1') + el(2, 0x10, b'UI', b'1.2.840.10008.1.2.1')
    return b'\0' * 128 + b'DICM' + el(2, 0, b'UL', struct.pack('<I', len(meta))) + meta + body
picture = us(2, 1) + el(0x28, 4, b'CS', b'MONOCHROME2') + us(0x10, 3) + us(0x11, 2) + us(0x100, 8) + us(0x101, 8)
write('rows_twice.dcm', part10(picture + us(0x10, 4) + el(0x7FE0, 0x10, b'OB', bytes(6))))
write('no_geometry.dcm', part10(us(2, 1) + us(0x10, 3) + us(0x100, 8) + el(0x7FE0, 0x10, b'OB', bytes(6))))
write('no_frame.dcm', part10(picture + el(0x7FE0, 0x10, b'OB', bytes(4))))
item = struct.pack('<HHI', 0xFFFE, 0xE000, 4) + b'abcd'
write('bad_item.dcm', part10(el(0x40, 0x275, b'SQ', item + struct.pack('<HHI', 0x0008, 0x0010, 0), undefined=True) +
                             picture + el(0x7FE0, 0x10, b'OB', bytes(6))))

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
for name in ('ybr_full', 'ybr_422', 'segmentation', 'bits32', 'stored6', 'palette'):
    readable('dcm2pnm', p(name + '.dcm'), p(name + '.pnm'))
dicom_rows = (('implicit', 'implicit_vr'), ('big_endian', 'big_endian'), ('deflated', 'transfer_syntax'),
              ('colour_jpeg', 'compressed'), ('rle', 'compressed'), ('ybr_full', 'ybr'), ('ybr_422', 'ybr'),
              ('palette', 'palette'), ('hsv', 'photometric'), ('argb', 'samples'),
              ('segmentation', 'one_bit'), ('bits32', 'bits_allocated'), ('stored6', 'bits_stored'),
              ('report', 'no_picture'), ('waveform', 'no_picture'), ('dicomdir', 'no_picture'))
# One dcmdump reads them all; it fails when any one does not read.
readable('dcmdump', '-q', '-E', *[p(name + '.dcm') for name, _ in dicom_rows])
for name, key in dicom_rows:
    row(name + '.dcm', 'unsupported', 'dicom.' + key)
for name, key in (('no_pixel_data', 'no_pixel_data'), ('frames_declared', 'frames_declared'), ('planar2', 'value'),
                  ('rows_twice', 'geometry_changes'), ('no_geometry', 'no_geometry'), ('no_frame', 'no_frame'),
                  ('bad_item', 'sequence')):
    row(name + '.dcm', 'damaged', 'dicom.' + key)
# A picture of a kind not read is not supported, though it be cut short or
# its data set be written in implicit VR under a JPEG transfer syntax (as
# pydicom's SC_rgb_jpeg.dcm is); a file that may yet hold a picture is
# damaged when cut.
def unsupported_cut(name, source, keep, key):
    cut(name, source, keep, key)
    manifest[-1] = manifest[-1].replace('damaged', 'unsupported')
unsupported_cut('ybr_422_cut.dcm', 'ybr_422.dcm', 0.6, 'dicom.ybr')
unsupported_cut('colour_jpeg_cut.dcm', 'colour_jpeg.dcm', 0.6, 'dicom.compressed')
cut('report_cut.dcm', 'report.dcm', 0.7, 'dicom.cut')
jpeg_meta = el(2, 1, b'OB', b'\0\1') + el(2, 0x10, b'UI', b'1.2.840.10008.1.2.4.50')
implicit = lambda g, e, value: struct.pack('<HHI', g, e, len(value)) + value
jpeg_bytes = open(p('colour.jpg'), 'rb').read()
fragments = struct.pack('<HHI', 0xFFFE, 0xE000, 0) + struct.pack('<HHI', 0xFFFE, 0xE000, len(jpeg_bytes) + len(jpeg_bytes) % 2) + \
    jpeg_bytes + b'\0' * (len(jpeg_bytes) % 2) + struct.pack('<HHI', 0xFFFE, 0xE0DD, 0)
write('jpeg_implicit.dcm', b'\0' * 128 + b'DICM' + el(2, 0, b'UL', struct.pack('<I', len(jpeg_meta))) + jpeg_meta +
      implicit(8, 0x60, b'OT') + implicit(0x28, 2, struct.pack('<H', 3)) + implicit(0x28, 4, b'YBR_FULL_422') +
      implicit(0x28, 0x10, struct.pack('<H', H)) + implicit(0x28, 0x11, struct.pack('<H', W)) +
      implicit(0x28, 0x100, struct.pack('<H', 8)) + struct.pack('<HHI', 0x7FE0, 0x10, 0xFFFFFFFF) + fragments)
pydicom.dcmread(p('jpeg_implicit.dcm'))
row('jpeg_implicit.dcm', 'unsupported', 'dicom.compressed')
# Without a transfer syntax the data set's encoding is found from its first
# element: an implicit one that breaks off inside a sequence cannot be read
# without the syntax. An element of an explicit data set without its value
# representation is named.
def meta_of(body):
    return b'\0' * 128 + b'DICM' + el(2, 0, b'UL', struct.pack('<I', len(body))) + body
bare_meta = el(2, 1, b'OB', b'\0\1') + el(2, 2, b'UI', b'1.2.840.10008.5.1.4.1.1.7')
write('no_syntax_cut.dcm', meta_of(bare_meta) + implicit(8, 0x60, b'OT') +
      struct.pack('<HHI', 8, 0x1140, 0xFFFFFFFF) + struct.pack('<HHI', 0xFFFE, 0xE000, 0xFFFFFFFF) +
      implicit(8, 0x1150, b'1.2.840.10008.5.1.4.1.1.7\0'))
row('no_syntax_cut.dcm', 'damaged', 'dicom.no_transfer_syntax')
write('no_vr.dcm', meta_of(bare_meta + el(2, 0x10, b'UI', b'1.2.840.10008.1.2.1')) + el(8, 0x60, b'CS', b'OT') +
      implicit(0x28, 0x10, struct.pack('<H', H)))
row('no_vr.dcm', 'damaged', 'dicom.vr')
own = os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files', 'SC_rgb_jpeg.dcm')
if os.path.exists(own):
    write('sc_rgb_jpeg.dcm', open(own, 'rb').read())
    row('sc_rgb_jpeg.dcm', 'unsupported', 'dicom.compressed')

# Numbered runs: two names that make none, and a first file of several
# frames; and a file that is no picture of its extension's kind.
run('cp', p('good.png'), p('run_0001.png'))
row('run_0001.png+other.png', 'unsupported', 'sequence.names')
row('multi_001.dcm+multi_003.dcm', 'unsupported', 'sequence.frames')
write('text.png', b'only words')
row('text.png', 'unsupported', 'file.contents')
open(p('manifest.txt'), 'w').write('\n'.join(manifest) + '\n')
)";

// The readers whose every reason a row of the table must give, and those
// whose own tests prove each of their reasons by a file that gives it (the
// test that does so). Every reader that declares a reason is in one list.
const char* const kReadersWithRows[] = {"bmp", "png", "dicom", "sequence"};
// Maps a reader's key prefix, the text before the first '.' of a reason key, to the name of
// another test. The first test does not look for rows for these readers' reasons. It only asks
// kvtest::TestExists for the named test, so renaming or deleting that test fails here. Adding a
// reader to this map takes its reasons out of the row check.
const std::map<std::string, const char*> kReadersWithTablesOfTheirOwn = {
    {"tiff", "TiffReasons.EveryReasonComesFromAFileThatCallsForIt"},
    {"jpeg", "JpegFixtures.EveryRefusalNamesItsReason"},
    {"avi", "AviCrafted.EveryRefusalNamesItsReason"},
    {"mp4", "Mp4Movies.KindsTheReaderDoesNotTakeAreRefusedAsNotSupported"},
};

// Opens the row's file, or its numbered run ("first+last").
codec_file* OpenRow(const kvtest::TempDir& dir, const std::string& name) {
    // A numbered run is written in the manifest as its first and last names joined by '+'. For
    // "run_0001.png+other.png", find gives 12, which splits it into "run_0001.png" and
    // "other.png". A name without '+' is a single file.
    const size_t plus = name.find('+');
    // A single file opens through codec_file_open with both trailing arguments null. Its path is
    // resolved inside the fixture folder and widened by Wide, because the facade takes wide
    // strings.
    if (plus == std::string::npos) return codec_file_open(Wide(dir.file(name)).c_str(), nullptr, nullptr);
    // substr(0, plus) is the run's first file and substr(plus + 1) its last. Both are resolved in
    // the same folder before codec_sequence_open tries to make one run of them.
    return codec_sequence_open(Wide(dir.file(name.substr(0, plus))).c_str(),
                               Wide(dir.file(name.substr(plus + 1))).c_str());
}

// Finds a reason by a linear search of the facade's reason table, comparing each entry's key with
// the manifest's key by content. It returns null when no entry has that key, and the caller turns
// that into a failed assertion that names the key.
const CodecReason* FindReason(const std::string& key) {
    size_t count = 0;
    // codec_reasons sets count and returns an array of that many reason pointers; the loop reads
    // no further than count.
    const CodecReason* const* list = codec_reasons(&count);
    for (size_t i = 0; i < count; ++i)
        if (key == list[i]->key) return list[i];
    // Reached only when every one of the count entries differs from key, including when the table
    // is empty.
    return nullptr;
}

// Every row is refused for its reason, and every reason of the readers
// listed above is given by some row: a refusal added without a row fails.
TEST(CodecOpenReason, EveryRefusalNamesItsReasonAndEveryReasonHasARow) {
    // The fixture script runs these command-line tools with check=True. Asserting here first gives
    // a failure that names the missing tool instead of a Python traceback. The script also calls
    // tools that are not in this list.
    for (const char* tool :
         {"ffmpeg", "convert", "tiffcp", "img2dcm", "dcmodify", "dcmconv", "dcmcrle", "dump2dcm", "dcmmkdir"})
        ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    // The temporary folder holds every fixture and manifest.txt. Its path goes to the script as
    // sys.argv[1], and the script runs each tool with that folder as its working directory.
    kvtest::TempDir dir("open_reason");
    // The pydicom writer is put in front of the fixture script so that write_dicom is defined
    // before the script's dicom helper calls it. The script exits 0 only when every tool run and
    // every read-back by a maker's reader succeeds, so a non-zero result means the rows would not
    // be valid files of their kinds.
    ASSERT_EQ(kvtest::RunPython(std::string(kPydicomWriter) + kFixtureScript, {dir.path()}, nullptr), 0);
    // manifest.txt holds one line per row: a name (or a run joined by '+'), "unsupported" or
    // "damaged", and the expected reason key. Names hold no spaces, so reading by whitespace
    // splits each line into exactly these three fields.
    std::ifstream manifest(dir.file("manifest.txt"));
    std::string name, category, key;
    std::set<std::string> given;
    int rows = 0;
    // The loop ends at end of file, or at the first line that does not give three fields.
    while (manifest >> name >> category >> key) {
        // SCOPED_TRACE adds the row's name to every failure reported in this pass of the loop, so
        // a mismatch points at its file.
        SCOPED_TRACE(name);
        ++rows;
        // Every row is a file that must be refused, so its open has to return null.
        codec_file* f = OpenRow(dir, name);
        EXPECT_EQ(f, nullptr);
        // Closed even though a null is expected, so that a row that does open wrongly does not
        // keep its file open through the rows after it.
        codec_file_close(f);
        // The manifest's category picks the expected open error. "damaged" expects
        // kCodecOpenDamaged, and any other word expects kCodecOpenUnsupported. A cut file of a
        // kind not read is written as "unsupported" by the script, so it must not be reported as
        // damaged.
        EXPECT_EQ(codec_last_open_error(), category == "damaged" ? kCodecOpenDamaged : kCodecOpenUnsupported);
        // The reason key must match the manifest's exactly. The reader's detail text is printed
        // only when it does not, to show what the reader found instead.
        EXPECT_EQ(kvmedia::LastOpenReasonKey(), key) << codec_last_open_detail();
        // The key must name an entry of the reason table. A reader that reports a key missing from
        // the table stops this row with an assertion.
        const CodecReason* reason = FindReason(key);
        ASSERT_NE(reason, nullptr) << "no reason named " << key;
        // The table's category for the key must agree with the error the open reported, so a
        // reason declared as damaged cannot be given with an unsupported error, or the other way
        // round.
        EXPECT_EQ(reason->category, codec_last_open_error()) << key;
        // given collects every key some row produced; the coverage loop below checks each declared
        // reason against it.
        given.insert(key);
    }
    // pydicom's own SC_rgb_jpeg.dcm is a row where pydicom ships it.
    EXPECT_TRUE(rows == 72 || rows == 73) << rows;
    // The reason table is walked a second time, now to require that each declared reason of a
    // reader without its own test is given by some row.
    size_t count = 0;
    const CodecReason* const* list = codec_reasons(&count);
    int listed = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string k = list[i]->key;
        // The reader is the key up to its first '.', so "bmp.rle" gives "bmp" and
        // "dicom.no_picture" gives "dicom". A key without '.' makes find return npos, and substr
        // then takes the whole key.
        const std::string reader = k.substr(0, k.find('.'));
        // Keys of the "file" prefix are skipped, so they are neither required to have a row nor
        // counted in listed.
        if (reader == "file") continue;  // the facade's own, given by rows above and CodecReasons
        // A reader listed as having its own table is checked only for that test's existence, and
        // its keys are not counted in listed.
        const auto elsewhere = kReadersWithTablesOfTheirOwn.find(reader);
        if (elsewhere != kReadersWithTablesOfTheirOwn.end()) {
            EXPECT_TRUE(kvtest::TestExists(elsewhere->second)) << k << ": " << elsewhere->second << " is gone";
            continue;
        }
        // Any other reader must be one of kReadersWithRows. A reason from a reader in neither list
        // fails here, so a new reader has to be added to one list or the other.
        EXPECT_TRUE(std::find(std::begin(kReadersWithRows), std::end(kReadersWithRows), reader) !=
                    std::end(kReadersWithRows))
            << k << ": a reason of a reader without a table";
        // listed counts only the reasons checked against rows, those of bmp, png, dicom and
        // sequence.
        ++listed;
        // A reason with no row that produced it fails here, which is how a refusal added to a
        // reader without a matching fixture is caught.
        EXPECT_TRUE(given.count(k)) << "no row gives the reason " << k;
    }
    // More than 30 reasons must have been checked. This keeps the loop from passing when the table
    // comes back empty or the key prefixes stop splitting as expected.
    EXPECT_GT(listed, 30);
}

// Small files of every reader, cut at every byte and with every byte
// changed: each opens and reads, or is refused for a reason of its own
// reader (or as no file of its kind, or for memory); no refusal falls back
// on the general "damaged". A still that opens but whose picture does not
// read names its reader's reason too; frames of movies may fail to read
// (the picture says so), but never crash. The files are our writers' and
// those of the tools that write each format; larger ones are changed at
// every byte of their first and last 512 and at a fixed sample between.
const char* kSmallFilesScript = R"(
import os, struct, subprocess, sys, zlib
import numpy as np
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
def write(name, data):
    open(p(name), 'wb').write(data)
def run(*args):
    # Files are named from the fixture folder: tiffcp reads "name,N" as page
    # N of "name", so a comma in the folder's path would cut it.
    args = [os.path.relpath(a, out) if a.startswith(out + os.sep) else a for a in args]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=out)
# An 8-bit bitmap of four colours and an OS/2 1.x one of 4 bits.
info = struct.pack('<IiiHHIIiiII', 40, 5, 3, 1, 8, 0, 24, 0, 0, 4, 0)
write('small_palette.bmp', b'BM' + struct.pack('<IHHI', 54 + 16 + 24, 0, 0, 70) + info + bytes(range(16)) +
      bytes([0, 1, 2, 3, 2, 0, 0, 0, 1, 1, 3, 0, 0, 0, 0, 0, 3, 2, 1, 0, 0, 0, 0, 0]))
write('small_core.bmp', b'BM' + struct.pack('<IHHI', 46, 0, 0, 38) + struct.pack('<IHHHH', 12, 3, 2, 1, 4) +
      bytes(range(12)) + b'\x01\x20\0\0\x12\x00\0\0')
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
write('small.png', b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 3, 2, 8, 3, 0, 0, 0)) +
      chunk(b'PLTE', bytes(range(9))) + chunk(b'IDAT', zlib.compress(b'\0\0\1\2\0\2\1\0')) + chunk(b'IEND', b''))
# A picture after a sequence of undefined length.
def el(g, e, vr, value, undefined=False):
    n = 0xFFFFFFFF if undefined else len(value)
    if vr in (b'OB', b'SQ'):
        return struct.pack('<HH2sHI', g, e, vr, 0, n) + value
    return struct.pack('<HH2sH', g, e, vr, n) + value
us = lambda e, v: el(0x28, e, b'US', struct.pack('<H', v))
meta = el(2, 1, b'OB', b'\0\1') + el(2, 0x10, b'UI', b'1.2.840.10008.1.2.1\0')
item = struct.pack('<HHI', 0xFFFE, 0xE000, 4) + b'abcd'
body = (el(0x40, 0x275, b'SQ', item + struct.pack('<HHI', 0xFFFE, 0xE0DD, 0), undefined=True) + us(2, 1) +
        el(0x28, 4, b'CS', b'MONOCHROME2 ') + us(0x10, 3) + us(0x11, 2) + us(0x100, 8) + us(0x101, 8) +
        el(0x7FE0, 0x10, b'OB', bytes(range(6))))
write('small.dcm', b'\0' * 128 + b'DICM' + el(2, 0, b'UL', struct.pack('<I', len(meta))) + meta + body)

from PIL import Image
import tifffile
rng = np.random.default_rng(11)
rgb = rng.integers(0, 256, (3, 4, 3)).astype('u1')
yy, xx = np.mgrid[0:16, 0:16]
smooth = np.stack([xx * 15, yy * 15, 255 - xx * 8 - yy * 7], -1).clip(0, 255).astype('u1')
# TIFF: tifffile's RGB and two pages of 16-bit grey, PIL's LZW and
# PackBits, libtiff's LZW with a predictor.
tifffile.imwrite(p('tifffile_rgb.tif'), rgb, photometric='rgb')
tifffile.imwrite(p('tifffile_pages.tif'), rng.integers(0, 65536, (2, 2, 3)).astype('u2'), photometric='minisblack')
Image.fromarray(rgb).save(p('pil_lzw.tif'), compression='tiff_lzw')
Image.fromarray(rgb[:, :, 0]).save(p('pil_packbits.tif'), compression='packbits')
run('tiffcp', '-c', 'lzw:2', p('pil_packbits.tif'), p('tiffcp_predictor.tif'))
# JPEG: PIL's baseline colour (4:2:0), progressive and grey pictures.
Image.fromarray(smooth).save(p('pil.jpg'), quality=50)
Image.fromarray(smooth).save(p('pil_progressive.jpg'), quality=50, progressive=True)
Image.fromarray(smooth[:8, :8, 1]).save(p('pil_grey.jpg'), quality=50)
# AVI and MP4: ffmpeg's raw and MJPEG frames, and libx264 with its movie
# box first; one ffmpeg writes the three.
run('ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=16x16:r=10',
    '-frames:v', '2', '-c:v', 'rawvideo', '-pix_fmt', 'bgr24', p('ffmpeg_raw.avi'),
    '-frames:v', '2', '-c:v', 'mjpeg', '-q:v', '20', p('ffmpeg_mjpeg.avi'),
    '-frames:v', '2', '-c:v', 'libx264', '-bf', '0', '-pix_fmt', 'yuv420p', '-x264-params', 'no-info=1',
    '-movflags', '+faststart', p('ffmpeg_x264.mp4'))
)";

// Writes a file of `frames` frames through the facade: our writers' files.
bool WriteOurs(const std::string& path, uint64_t kind, uint64_t width, uint64_t height, uint64_t bpp,
               uint64_t frames, const codec_write_options* options = nullptr) {
    // Stills are declared with one frame whatever frames says, and with 0 in the last field, where
    // movies get 100000. The callers below pass frames = 1 for every still, so the write loop
    // writes the same count the header declares.
    const codec_file_info info{kind, 1, kind == kCodecKindStill ? 1u : frames, bpp, width, height,
                               kind == kCodecKindStill ? 0u : 100000u};
    // A null from codec_file_create is reported as false, which the callers' ASSERT_TRUE turns
    // into a failure for that file.
    codec_file* f = codec_file_create(Wide(path).c_str(), &info, options);
    if (!f) return false;
    bool written = true;
    // Each frame is written even after an earlier write fails. The call comes before "&& written",
    // so it is never skipped, and written stays false once any write has returned something other
    // than 1.
    for (uint64_t k = 0; k < frames; ++k) {
        // Each frame's pixels are a Pattern of width * height * bpp bytes, seeded with the frame
        // number plus one, so frames differ. For ours_raw.avi, 4 x 2 x 3 gives 24 bytes per frame,
        // seeds 1 and 2.
        const std::string pixels = kvmedia::Pattern(width * height * bpp, static_cast<uint32_t>(k + 1));
        written = codec_file_write_frame(f, 0, 0, pixels.data()) == 1 && written;
    }
    // The file counts as written only if close also returns 1, since close is where the writer
    // finishes the file.
    return codec_file_close(f) == 1 && written;
}

// The bytes of a file that are changed: every one of a small file; of a
// larger one, the first and last 512 and every seventh between (those of
// the tables at either end, and a sample of what lies in the middle). The
// coded pictures of an MP4 (its top-level "mdat") reach the decoder alone,
// and each open decodes: every sixteenth of those. A thinned run
// (kvtest::ThinFactor, the sanitizer trees, where each open costs tens of
// times more) keeps every byte of the first and last 512 of each still,
// where its tables are, and changes that many times fewer of the rest: of
// the movies, and of the stills' middles.
std::vector<size_t> Positions(const std::string& name, const std::string& bytes) {
    // Picks which byte offsets of a fixture the mutation test changes. The choice depends on
    // whether the file is an MP4, where its top-level mdat payload lies, and kvtest::ThinFactor.
    const size_t size = bytes.size();
    // Only the ".mp4" suffix marks a movie here. AVI files go through the same rule as stills:
    // every byte when small, else both 512-byte ends and every seventh.
    const bool movie = name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0;
    // media and media_end both start at size, an empty range, so an MP4 without an mdat box, and
    // every other file, has no mdat sampling.
    size_t media = size, media_end = size;
    // Walks the top-level boxes. Each one starts with a 32-bit big-endian size that counts its own
    // 8-byte header, then its four-letter type, and the loop needs those 8 bytes to be present.
    for (size_t at = 0; movie && at + 8 <= size;) {
        const size_t box = kvmp4::GetBe32(bytes, at);
        // A size under 8 would keep at from moving past the header (a zero size would loop
        // forever), and a size past the end would leave the file, so either one stops the walk.
        if (box < 8 || box > size - at) break;
        // The payload of an mdat box starts after its 8-byte header and ends where the box does.
        // If the file holds more than one mdat, the last one found is used.
        if (bytes.compare(at + 4, 4, "mdat") == 0) {
            media = at + 8;
            media_end = at + box;
        }
        at += box;
    }
    // ThinFactor is 1 in a normal run and larger in the thinned runs. It divides how many offsets
    // are taken outside the stills' two 512-byte ends.
    const size_t thin = kvtest::ThinFactor();
    std::vector<size_t> positions;
    for (size_t i = 0; i < size; ++i) {
        // With thin 1, every 16th mdat byte and every other MP4 byte are taken. Other files of up
        // to 2048 bytes are taken whole; larger ones keep the first and last 512 and every 7th
        // byte between. With thin 4, mdat keeps every 64th byte, the rest of an MP4 every 4th, and
        // any still, even a small one, keeps both ends plus every 28th.
        const bool sampled = i >= media && i < media_end ? i % (16 * thin) == 0
                             : movie                     ? i % thin == 0
                                                         : (size <= 2048 && thin == 1) || i < 512 || i >= size - 512 ||
                                                               i % (7 * thin) == 0;
        if (sampled) positions.push_back(i);
    }
    return positions;
}

// The reason prefix of the reader of a file's extension.
std::string ReaderOf(const std::string& name) {
    // The extension is the text after the last '.'. A name without '.' makes rfind give npos, and
    // npos + 1 wraps to 0, so the whole name is used.
    const std::string extension = name.substr(name.rfind('.') + 1);
    // Only the three extensions whose reason prefix differs from the extension are mapped. Every
    // other extension is its own prefix, so "bmp" gives "bmp." and "mp4" gives "mp4.", while
    // "tiff" and "jpeg" also land on "tiff." and "jpeg.".
    if (extension == "dcm") return "dicom.";
    if (extension == "tif") return "tiff.";
    if (extension == "jpg") return "jpeg.";
    return extension + ".";
}

// A reason of the reader, or of the decoder of its frames: the AVI reader
// decodes its first frame at open through the JPEG and PNG decoders, which
// say what they find in it.
bool OwnReason(const std::string& own, const std::string& key) {
    // rfind(own, 0) == 0 is a prefix test: it only looks for own at offset 0, so "bmp.rle" matches
    // "bmp." and "png.bmp" does not.
    if (key.rfind(own, 0) == 0) return true;
    // An AVI file's first frame goes through the JPEG or PNG decoder at open, so an AVI refusal
    // may carry those decoders' prefixes. No other reader is allowed another's prefix.
    return own == "avi." && (key.rfind("jpeg.", 0) == 0 || key.rfind("png.", 0) == 0);
}

// Each fixture first has to open whole. Then, for each chosen offset, the test opens three changed
// copies: one cut to that length, one with the byte's bits inverted and one with the byte set to
// zero. Each copy must either open or be refused with an allowed key.
TEST(CodecOpenReason, BrokenFilesOfEveryReaderNameTheirReaderReason) {
    // Only these two tools are called by the small-files script; the Python libraries it imports
    // are not checked here.
    for (const char* tool : {"ffmpeg", "tiffcp"}) ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    kvtest::TempDir dir("open_reason_mutate");
    // The script writes the third-party fixtures; the WriteOurs calls below add the facade's own
    // writers' files to the same folder.
    ASSERT_EQ(kvtest::RunPython(kSmallFilesScript, {dir.path()}, nullptr), 0);
    // The options are value-initialised, and only avi_codec is set, to MJPG, for ours_mjpeg.avi.
    // Every other WriteOurs call passes null and so takes the writer's defaults.
    codec_write_options mjpeg{};
    mjpeg.avi_codec = kAviMjpg;
    // The sizes are kept tiny so that each file falls under the 2048-byte whole-file rule of
    // Positions. ours_rgb48.tif, for example, is 3 x 2 pixels of 6 bytes, 36 bytes of pixels.
    ASSERT_TRUE(WriteOurs(dir.file("ours_grey.tif"), kCodecKindStill, 5, 3, 1, 1));
    ASSERT_TRUE(WriteOurs(dir.file("ours_rgb48.tif"), kCodecKindStill, 3, 2, 6, 1));
    ASSERT_TRUE(WriteOurs(dir.file("ours.jpg"), kCodecKindStill, 9, 7, 3, 1));
    ASSERT_TRUE(WriteOurs(dir.file("ours.png"), kCodecKindStill, 3, 2, 2, 1));
    ASSERT_TRUE(WriteOurs(dir.file("ours.bmp"), kCodecKindStill, 3, 2, 3, 1));
    ASSERT_TRUE(WriteOurs(dir.file("ours_raw.avi"), kCodecKindMovie, 4, 2, 3, 2));
    ASSERT_TRUE(WriteOurs(dir.file("ours_mjpeg.avi"), kCodecKindMovie, 8, 8, 3, 2, &mjpeg));
    ASSERT_TRUE(WriteOurs(dir.file("ours.mp4"), kCodecKindMovie, 16, 16, 3, 2));
    // Pictures of stills read at open or at the first read; a still whose
    // reader reads its picture at open reads whenever it opens.
    const std::set<std::string> reads_at_open = {"bmp.", "png.", "dicom."};
    // At least one file per extension the facade opens. The loop at the end checks this through
    // ReaderOf, so adding an extension to the facade without a file here fails that check.
    const std::string files[] = {
        "small_palette.bmp", "small_core.bmp", "ours.bmp", "small.png", "ours.png", "small.dcm",
        "tifffile_rgb.tif", "tifffile_pages.tif", "pil_lzw.tif", "pil_packbits.tif", "tiffcp_predictor.tif",
        "ours_grey.tif", "ours_rgb48.tif", "pil.jpg", "pil_progressive.jpg", "pil_grey.jpg", "ours.jpg",
        "ffmpeg_raw.avi", "ffmpeg_mjpeg.avi", "ours_raw.avi", "ours_mjpeg.avi", "ffmpeg_x264.mp4", "ours.mp4"};
    // The changed files, tens of thousands written and opened once each, go
    // to memory where the system has a memory file system: on a disk their
    // writes cost more than the opens under test.
    std::error_code shm_error;
    // /dev/shm is used only when it is a directory and writable. The error_code form of
    // is_directory keeps a failing check from throwing; it just gives false.
    const bool shm = std::filesystem::is_directory("/dev/shm", shm_error) && access("/dev/shm", W_OK) == 0;
    // Otherwise the changed files go under kvtest::TempRoot like the other temporary folders.
    const kvtest::TempDir scratch("open_reason_changed", shm ? std::string("/dev/shm") : kvtest::TempRoot());
    // readers gathers the reason prefix of every fixture, for the extension coverage check after
    // the loop.
    std::set<std::string> readers;
    // tried counts every open of a changed copy; the closing check needs enough of them.
    int tried = 0;
    // The H.264 library stays loaded between the movies' opens.
    struct LibraryHeld {
        // The acquire's result is kept so that release is called only when acquire returned 1.
        const bool held = h264_library_acquire() == 1;
        // The destructor runs when the test's scope ends, including on an early return from a
        // failed ASSERT, so the library is not left held.
        ~LibraryHeld() {
            if (held) h264_library_release();
        }
    } library;
    for (const std::string& name : files) {
        // An empty read means the fixture was not written, which the ASSERT reports by name before
        // any offsets are taken.
        const std::string whole = kvtest::ReadFileBytes(dir.file(name));
        ASSERT_FALSE(whole.empty()) << name;
        const std::string own = ReaderOf(name);
        readers.insert(own);
        // One scratch path per extension, such as "mutated.bmp", is reused for every copy. It
        // keeps the source's extension, which the expected reason prefix from ReaderOf depends on.
        const std::string path = scratch.file("mutated" + name.substr(name.rfind('.')));
        // The unchanged file has to open first, so any refusal of a changed copy is due to that
        // one change and not to the fixture.
        codec_file* f = codec_file_open(Wide(dir.file(name)).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr) << name << ": " << kvmedia::LastOpenReasonKey();
        codec_file_close(f);
        // failures counts rejected outcomes for the current fixture. Once it reaches 10, every
        // remaining copy of that fixture is skipped, while the next fixture starts again from
        // zero.
        int failures = 0;
        for (size_t at : Positions(name, whole)) {
            // At offset 0 the cut copy is empty, and only then is "file.empty" allowed. A byte
            // that is already zero makes the zeroed copy equal to the original, which has to open.
            // Inverting turns 0x42 into 0xBD.
            std::string flipped = whole, zeroed = whole;
            flipped[at] = static_cast<char>(flipped[at] ^ 0xFF);
            zeroed[at] = 0;
            for (const std::string& bytes : {whole.substr(0, at), flipped, zeroed}) {
                if (failures >= 10) break;  // enough to tell what fails
                // A new file each time: ext4 writes a file truncated and
                // written again out to the disk when it is closed.
                std::remove(path.c_str());
                // A failed write stops the whole test, since later opens would read stale data.
                ASSERT_TRUE(kvtest::WriteFileBytes(path, bytes));
                ++tried;
                // Each copy is opened as a new file through the same path as the real files, so
                // the extension picks the reader.
                f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
                if (!f) {
                    const std::string k = kvmedia::LastOpenReasonKey();
                    // Allowed refusals are the fixture's own reader's keys (for AVI, also JPEG and
                    // PNG ones), "file.contents" for a copy taken as no file of its kind, and
                    // "file.memory". Anything else, such as the general "damaged" fallback, fails.
                    const bool named = OwnReason(own, k) || k == "file.contents" || k == "file.memory" ||
                                       (bytes.empty() && k == "file.empty");
                    EXPECT_TRUE(named) << name << " byte " << at << ": " << k << " (" << codec_last_open_detail() << ")";
                    // failures only grows when a refusal's key is not allowed, so allowed refusals
                    // never end a fixture early.
                    failures += !named;
                    continue;
                }
                // The frame buffer is sized from the info the copy reports at open, as width times
                // height times bytes per pixel.
                std::string frame(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
                // Only a one-frame still has its picture checked. The last refusal is cleared
                // first so that the key read after the call belongs to this read, not to an
                // earlier open.
                if (f->info.kind == kCodecKindStill && f->info.frame_count == 1) {
                    codec_refusal_clear();
                    const bool read = codec_file_read_frame(f, 0, 0, 0, frame.data()) == 1;
                    // "no reason" stands in when the read left no refusal. That string never
                    // starts with a reader prefix, so such a failed read is never allowed.
                    const std::string k = codec_refusal() ? codec_refusal()->key : "no reason";
                    // A failed read is allowed only for readers that decode later than open, and
                    // only with their own prefix. For bmp, png and dicom the picture is already
                    // decoded at open, so an open copy that does not read fails.
                    const bool named = read || (!reads_at_open.count(own) && k.rfind(own, 0) == 0);
                    EXPECT_TRUE(named) << name << " byte " << at << ": the picture did not read (" << k << ")";
                    failures += !named;
                } else {
                    // Movies and multi-frame stills such as tifffile_pages.tif read every frame,
                    // and the results are ignored. They must only return, not crash, whatever a
                    // changed byte did.
                    for (uint64_t k = 0; k < f->info.frame_count; ++k) codec_file_read_frame(f, 0, k, 0, frame.data());
                }
                codec_file_close(f);
            }
        }
    }
    // Each extension e is mapped through ReaderOf("file." + e), so "tif" is found as "tiff." and
    // "dcm" as "dicom.".
    for (const std::string& e : kvmedia::FacadeExtensions())
        EXPECT_TRUE(readers.count(ReaderOf("file." + e))) << "no small file of the reader of ." << e;
    // The count scales down with the thinning: more than 10000 opens with thin 1, more than 1000
    // with thin 10.
    EXPECT_GT(tried, 10000 / static_cast<int>(kvtest::ThinFactor()));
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
    # Files are named from the fixture folder: tiffcp reads "name,N" as page
    # N of "name", so a comma in the folder's path would cut it.
    args = [os.path.relpath(a, out) if a.startswith(out + os.sep) else a for a in args]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=out)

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
def strip_cut(name, source, writer, page=-1, whole=0):
    with tifffile.TiffFile(p(source)) as t:
        pg = t.pages[page]
        at = pg.dataoffsets[-1] + pg.databytecounts[-1] // 2
    cut(name, source, at, whole, 'still')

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
# tifffile writes the directories of the later pages after all the pixel
# data: the cut takes them, and the chain breaks after page 1, which opens.
strip_cut('tiff_last_page.tif', 'pages.tif', 'tifffile', 2, 1)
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
def dicom(name, pixels, frames=None):
    write_dicom(p(name), pixels.astype('<u2').tobytes(), H, W, allocated=16, frames=frames)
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
# frame's data (its index at the end goes with it). One ffmpeg writes
# these and the MP4 below.
MW, MH = 64, 48
five = ['-frames:v', '5']
run('ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=%dx%d:r=10' % (MW, MH),
    *five, '-c:v', 'rawvideo', '-pix_fmt', 'bgr24', p('raw.avi'),
    *five, '-c:v', 'rawvideo', '-pix_fmt', 'yuv420p', '-vtag', 'I420', p('i420.avi'),
    *five, '-c:v', 'mjpeg', '-q:v', '3', p('mjpeg.avi'),
    *five, '-c:v', 'png', '-vtag', 'png ', p('png.avi'),
    *five, '-c:v', 'libx264', '-bf', '0', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', p('h264.mp4'))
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
    // ozt files are not opened through the facade. They go through the ozt image module loaded by
    // the test, frame by frame.
    if (extension == L"ozt") {
        // The stream is zero-filled by calloc before its module is set, so its fields start at
        // zero before OpenModuleStream fills them.
        ImageModuleStream* s = static_cast<ImageModuleStream*>(calloc(1, sizeof(ImageModuleStream)));
        s->module = FindImageModule(L"ozt");
        // A missing module and a refused open both count as "damaged". DiscardModuleStream is
        // called on both paths to free the stream that was never opened.
        if (!s->module || !OpenModuleStream(s, Wide(path).c_str())) {
            DiscardModuleStream(s);
            return "damaged";
        }
        std::string frames;
        CImgBuff image;
        // Each frame in order adds "r" when it reads and "-" when it does not. three.ozt, cut
        // halfway into its third frame with two whole before it, should give "rr-".
        for (uint64_t k = 0; k < s->frames; ++k) frames += ReadModuleFrame(s, &image, k) ? "r" : "-";
        CloseModuleStream(s);
        return frames;
    }
    // Other kinds go through the facade and are named by their extension there.
    codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
    // A refusal with any other error returns a string that can equal neither "damaged" nor any
    // expected run of 'r' and '-', so the test fails and prints it.
    if (!f) return codec_last_open_error() == kCodecOpenDamaged ? "damaged" : "refused, not as damaged";
    // One frame's buffer is reused for every read; only whether each read returns 1 is used.
    std::string frame(f->info.width * f->info.height * f->info.bytes_per_pixel, '\0');
    std::string frames;
    // The last frame first: a failed read leaves the reader usable.
    const bool last = codec_file_read_frame(f, 0, f->info.frame_count - 1, 0, frame.data()) == 1;
    // After the last frame, every frame is read from the first onward, so the last frame is read
    // twice: once cold and once after the frames before it.
    for (uint64_t k = 0; k < f->info.frame_count; ++k)
        frames += codec_file_read_frame(f, 0, k, 0, frame.data()) == 1 ? "r" : "-";
    // If the last frame's two reads disagree, a note is appended. The result then cannot match the
    // expected string, and the note appears in the failure message.
    if (last != (frames.back() == 'r')) frames += " (the last frame read differently first)";
    // Closed only after both passes of reads.
    codec_file_close(f);
    return frames;
}

// Such a file is refused as damaged, or, where the cut is found only when
// a frame is read, opens with the frames before the cut and fails to read
// every later one (the main screen then says the still is damaged, or that
// the movie's frame cannot be read). No reader makes up the missing pixels.
// Every extension the facade opens and the ozt module have a row.
TEST(CodecOpenReason, FilesCutInsideTheirPixelDataAreDamagedOrTheirCutFramesFail) {
    // The cut script calls ffprobe as well, to find the last MP4 sample's offset and size.
    for (const char* tool : {"ffmpeg", "ffprobe", "tiffcp"}) ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    kvtest::TempDir dir("cut_pixels");
    // The pydicom writer is put first because the cut script's dicom helper calls write_dicom.
    ASSERT_EQ(kvtest::RunPython(std::string(kPydicomWriter) + kCutScript, {dir.path()}, nullptr), 0);
    // The ozt module is copied from the build tree's plugin folder into the fixture folder, and
    // LoadImageModules is pointed there.
    std::filesystem::copy_file(std::string(KV_BINARY_DIR) + "/bin/plugin/ozt.wim", dir.file("ozt.wim"));
    // Loading has to return 1; without the module, the ozt row would read as "damaged" in
    // CutResult and pass without testing anything.
    ASSERT_EQ(LoadImageModules(Wide(dir.path()).c_str()), 1);
    std::ifstream manifest(dir.file("manifest.txt"));
    std::string name, kind;
    uint64_t whole = 0;
    std::set<std::string> with_rows;
    int rows = 0;
    // Each manifest line gives a name, the number of frames lying whole before the cut, and
    // "still" or "movie".
    while (manifest >> name >> whole >> kind) {
        ++rows;
        // The extension is taken as written, so "tiff_lzw.tiff" gives "tiff" and
        // "jpeg_progressive_in_scans.jpeg" gives "jpeg". with_rows then holds both spellings of
        // those kinds.
        const std::string extension = name.substr(name.rfind('.') + 1);
        with_rows.insert(extension);
        const std::string got = CutResult(dir.file(name), Wide(extension));
        // "damaged" is accepted for any row, still or movie, whatever the frame count.
        if (got == "damaged") continue;
        // The frames before the cut read, and no frame past them does.
        const std::string want =
            std::string(whole, 'r') + std::string(got.size() > whole ? got.size() - whole : 0, '-');
        // Whole frames must read and every later one fail. An AVI cut in its fifth frame with
        // whole 4 must give "rrrr-"; "rrrrr" shows made-up pixels, and "rrr-" shows a whole frame
        // that was lost. A still with whole 0 must give "-".
        EXPECT_TRUE(got.size() >= whole && got == want) << name << " (" << kind << "): frames read \"" << got
                                                        << "\", not \"damaged\" nor \"" << want << "\"";
    }
    // The modules are unloaded before the counts are checked, so the library state does not carry
    // into later tests when those checks fail.
    UnloadImageModules();
    // The cut script writes twenty rows: one PNG, two JPEG, seven TIFF, one BMP, three DICOM, four
    // AVI, one MP4 and one ozt.
    EXPECT_EQ(rows, 20);
    // Every extension the facade opens needs a cut file, matched by its exact spelling in
    // with_rows.
    for (const std::string& e : kvmedia::FacadeExtensions()) EXPECT_TRUE(with_rows.count(e)) << "no cut file of ." << e;
    EXPECT_TRUE(with_rows.count("ozt")) << "no cut file of the ozt module";
}

}  // namespace
