// The order of a reader's verdicts: a file of a kind the reader does not
// decode is "not supported", with that reader's own reason, however it is
// cut in the data that would not be decoded; the cut never makes it
// "damaged". One table over every reader: each file is written by a peer
// (tifffile, PIL, ImageMagick, cjpeg, dcmtk, pydicom, ffmpeg) or byte by
// byte here, read back whole by a peer where one reads it, and then cut by
// the test at several points inside its picture data.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/codec.h"
#include "media/codec_reason.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

namespace {

// A cjpeg picture of three components made one of two: its third taken
// out of the frame and scan headers (a colour space no reader takes).
const char* kTwoComponentsScript = R"(
def two_components(jpeg, sof, sos):
    two = bytearray(jpeg)
    del two[sos + 4 + 1 + 2 * 2:sos + 4 + 1 + 3 * 2]
    two[sos + 3] -= 2
    two[sos + 4] = 2
    del two[sof + 10 + 3 * 2:sof + 10 + 3 * 3]
    two[sof + 3] -= 3
    two[sof + 9] = 2
    return two
)";

// Writes the files and order.txt: one line per file (or numbered run, its
// two names joined by "+") with the reader it tests, the key of the reason
// its whole file is refused for, and the bytes [start, end) of the data the
// reader would not decode, where the test cuts it.
const char* kVerdictOrderScript = R"(
import os, struct, subprocess, sys
import numpy as np
from PIL import Image
import tifffile
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom import uid
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(67)
rows = []

def run(*args):
    args = [os.path.relpath(a, out) if a.startswith(out + os.sep) else a for a in args]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=out)

def row(reader, name, key, start, end):
    assert 0 < start < end <= os.path.getsize(p(name.split('+')[0])), (name, start, end)
    rows.append('%s %s %s %d %d' % (reader, name, key, start, end))

def write(name, data):
    open(p(name), 'wb').write(data)

W, H = 38, 24
noise = rng.integers(0, 256, (H, W, 3)).astype('u1')

# TIFF: tifffile and PIL write the directory before the strips, so a cut in
# the strips keeps it. Samples in planes, Deflate strips, half floats, and
# CIE L*a*b*.
def tiff_row(name, key):
    page = tifffile.TiffFile(p(name)).pages[0]
    start = min(page.dataoffsets)
    assert page.offset < start
    row('tiff', name, key, start, max(o + n for o, n in zip(page.dataoffsets, page.databytecounts)))
tifffile.imwrite(p('planar.tif'), noise, photometric='rgb', planarconfig='separate', rowsperstrip=4)
tiff_row('planar.tif', 'tiff.planar')
tifffile.imwrite(p('deflate.tif'), noise, photometric='rgb', compression='zlib')
tiff_row('deflate.tif', 'tiff.compression')
tifffile.imwrite(p('half.tif'), noise[:, :, 0].astype('float16'))
tiff_row('half.tif', 'tiff.sample_format')
Image.fromarray(noise).convert('LAB').save(p('lab.tif'))
tiff_row('lab.tif', 'tiff.colour_space')
for name in ('planar', 'deflate', 'half', 'lab'):
    tifffile.imread(p(name + '.tif'))

# A numbered run of such files: the run is refused for its first file's
# reason.
for n in (1, 2):
    tifffile.imwrite(p('run_%04d.tif' % n), noise, photometric='rgb', planarconfig='separate', rowsperstrip=4)
page = tifffile.TiffFile(p('run_0001.tif')).pages[0]
row('sequence', 'run_0001.tif+run_0002.tif', 'tiff.planar', min(page.dataoffsets), os.path.getsize(p('run_0001.tif')))

# BMP: run lengths of 8 bits (ImageMagick's), of 4 bits, rows stored top
# down, a PNG inside, 2-bit pixels, bit fields with alpha (byte by byte).
def bmp(name, info, table, data):
    offset = 14 + len(info) + len(table)
    write(name, b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + info + table + data)
def info40(width, height, bits, compression, size, colours=0):
    return struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, compression, size, 2835, 2835, colours, 0)
def bmp_row(name, key):
    data = open(p(name), 'rb').read()
    row('bmp', name, key, struct.unpack('<I', data[10:14])[0], len(data))
Image.fromarray(noise).save(p('colour.ppm'))
run('convert', p('colour.ppm'), '-colors', '200', '-type', 'Palette', '-compress', 'RLE',
    'BMP3:' + p('rle8.bmp'))
run('convert', p('rle8.bmp'), 'ppm:/dev/null')
bmp_row('rle8.bmp', 'bmp.rle')
data = b''.join(bytes([W, (y % 16) << 4 | (y + 3) % 16, 0, 0]) for y in range(H)) + b'\0\1'
bmp('rle4.bmp', info40(W, H, 4, 2, len(data), 16), bytes(range(64)), data)
run('convert', p('rle4.bmp'), 'ppm:/dev/null')
bmp_row('rle4.bmp', 'bmp.rle')
stride = (24 * W + 31) // 32 * 4
top_rows = b''.join(noise[y, :, ::-1].tobytes() + b'\0' * (stride - 3 * W) for y in range(H))
bmp('top_down.bmp', info40(W, -H, 24, 0, len(top_rows)), b'', top_rows)
Image.open(p('top_down.bmp')).load()
bmp_row('top_down.bmp', 'bmp.top_down')
Image.fromarray(noise).save(p('inside.png'))
inside = open(p('inside.png'), 'rb').read()
bmp('png_inside.bmp', info40(W, H, 0, 5, len(inside)), b'', inside)
bmp_row('png_inside.bmp', 'bmp.compression')
row2 = (2 * W + 31) // 32 * 4
bits2 = bytes([0x1B]) * (row2 * H)
bmp('bits2.bmp', info40(W, H, 2, 0, len(bits2), 4), bytes(range(16)), bits2)
bmp_row('bits2.bmp', 'bmp.depth')
alpha = bytes(4 * W * H)
bmp('alpha_fields.bmp', info40(W, H, 32, 6, len(alpha)) + struct.pack('<IIII', 0xFF0000, 0xFF00, 0xFF, 0xFF000000),
    b'', alpha)
bmp_row('alpha_fields.bmp', 'bmp.compression')

# JPEG: cjpeg's picture with its third component taken out of the frame
# and scan headers (two components: a colour space no reader takes), large
# enough that its cut data could not code its blocks; and one marked as a
# lossless process.
yy, xx = np.mgrid[0:2048, 0:2048]
Image.fromarray(np.stack([xx // 8, yy // 8, (xx + yy) // 16], -1).astype('u1')).save(p('big.ppm'))
run('cjpeg', '-quality', '50', '-outfile', p('big.jpg'), p('big.ppm'))
jpeg = open(p('big.jpg'), 'rb').read()
sof, sos = jpeg.find(b'\xff\xc0'), jpeg.find(b'\xff\xda')
assert jpeg[sof + 9] == 3 and jpeg[sos + 4] == 3
two = two_components(jpeg, sof, sos)
write('two_components.jpg', bytes(two))
scan = two.find(b'\xff\xda')
row('jpeg', 'two_components.jpg', 'jpeg.colour', scan + 2 + (two[scan + 2] << 8 | two[scan + 3]), len(two) - 2)
lossless = bytearray(jpeg)
lossless[sof + 1] = 0xC3
write('lossless.jpg', bytes(lossless))
row('jpeg', 'lossless.jpg', 'jpeg.process', sos + 2 + (jpeg[sos + 2] << 8 | jpeg[sos + 3]), len(jpeg) - 2)

# PNG: PIL's picture wider than libpng reads; cut in its picture data.
Image.new('L', (1000001, 2), 7).save(p('wide.png'))
wide = open(p('wide.png'), 'rb').read()
idat = wide.find(b'IDAT')
row('png', 'wide.png', 'png.dimensions', idat + 4, idat + 4 + struct.unpack('>I', wide[idat - 4:idat])[0])

# DICOM: JPEG-compressed pixel data (dcmtk's img2dcm), luminance and
# chrominance samples and ARGB (pydicom); cut in the pixel data.
def write_dicom(name, pixels, photometric, samples):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = uid.SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = uid.generate_uid()
    meta.TransferSyntaxUID = uid.ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = 'OT'
    ds.Rows, ds.Columns = H, W
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = photometric
    ds.PlanarConfiguration = 0
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = pixels
    ds.save_as(p(name), write_like_original=False)
def dicom_row(name, key):
    data = open(p(name), 'rb').read()
    tag = data.rfind(b'\xe0\x7f\x10\x00')
    row('dicom', name, key, tag + 12, len(data))
Image.fromarray(noise).save(p('colour.jpg'), quality=90)
run('img2dcm', p('colour.jpg'), p('jpeg.dcm'))
dicom_row('jpeg.dcm', 'dicom.compressed')
write_dicom('ybr.dcm', rng.integers(16, 240, H * W * 2).astype('u1').tobytes(), 'YBR_FULL_422', 3)
dicom_row('ybr.dcm', 'dicom.ybr')
write_dicom('argb.dcm', rng.integers(0, 256, H * W * 4).astype('u1').tobytes(), 'ARGB', 4)
dicom_row('argb.dcm', 'dicom.samples')
for name in ('jpeg', 'ybr', 'argb'):
    pydicom.dcmread(p(name + '.dcm'))

# AVI: frame codecs, raw depths and frame pictures not read (ffmpeg), cut in
# their frames.
def movi(name):
    data = open(p(name), 'rb').read()
    at = data.find(b'movi')
    return at + 4, at + struct.unpack('<I', data[at - 4:at])[0]
src = ['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=64x48:r=10', '-frames:v', '10']
for name, codec, key in (('y800', ['rawvideo', '-pix_fmt', 'gray'], 'avi.codec'),
                         ('rgb555', ['rawvideo', '-pix_fmt', 'rgb555le'], 'avi.depth'),
                         ('h264', ['libx264', '-pix_fmt', 'yuv420p'], 'avi.codec')):
    run(*src, '-c:v', *codec, p(name + '.avi'))
    run('ffprobe', '-v', 'error', p(name + '.avi'))
    row('avi', name + '.avi', key, *movi(name + '.avi'))
# PNG frames of 16 bits: the kind is told by the first frame's picture,
# which the cuts keep whole.
run(*src, '-c:v', 'png', '-pix_fmt', 'rgb48be', '-vtag', 'png ', p('png16.avi'))
run('ffprobe', '-v', 'error', p('png16.avi'))
start, end = movi('png16.avi')
data = open(p('png16.avi'), 'rb').read()
first = struct.unpack('<I', data[start + 4:start + 8])[0]
row('avi', 'png16.avi', 'avi.frame_format', start + 8 + first + first % 2, end)

# MP4: H.264 the reader does not decode (4:4:4 chroma, and the lossless
# transform bypass of -qp 0 at 4:2:0), with the movie box first; cut in
# the media data.
def mdat(name):
    data = open(p(name), 'rb').read()
    at = data.find(b'mdat')
    assert data.find(b'moov') < at
    return at + 4, at - 4 + struct.unpack('>I', data[at - 4:at])[0]
for name, pix, key in (('lossless444', 'yuv444p', 'mp4.chroma'), ('lossless420', 'yuv420p', 'mp4.profile')):
    run(*src, '-c:v', 'libx264', '-qp', '0', '-pix_fmt', pix, '-movflags', '+faststart', p(name + '.mp4'))
    run('ffprobe', '-v', 'error', p(name + '.mp4'))
    row('mp4', name + '.mp4', key, *mdat(name + '.mp4'))

open(p('order.txt'), 'w').write('\n'.join(rows) + '\n')
)";

struct Row {
    std::string reader, name, key;
    uint64_t start = 0, end = 0;
};

// Opens the row's file, or its numbered run ("first+last"), and gives the
// category and key of its refusal ("opened" when it opens).
std::pair<uint32_t, std::string> Verdict(const kvtest::TempDir& dir, const std::string& name) {
    const size_t plus = name.find('+');
    codec_file* f = plus == std::string::npos
                        ? codec_file_open(kvmedia::Wide(dir.file(name)).c_str(), nullptr, nullptr)
                        : codec_sequence_open(kvmedia::Wide(dir.file(name.substr(0, plus))).c_str(),
                                              kvmedia::Wide(dir.file(name.substr(plus + 1))).c_str());
    if (f) {
        codec_file_close(f);
        return {0, "opened"};
    }
    return {codec_last_open_error(), kvmedia::LastOpenReasonKey()};
}

// The places inside [start, end) where a row's file is cut: just past the
// start, at a third and two thirds, and one byte short of the end.
std::vector<uint64_t> CutPoints(uint64_t start, uint64_t end) {
    std::set<uint64_t> at = {start + 1, start + (end - start) / 3, start + 2 * (end - start) / 3, end - 1};
    std::vector<uint64_t> points;
    for (uint64_t c : at)
        if (c > start && c < end) points.push_back(c);
    return points;
}

TEST(CodecVerdictOrder, AKindNotReadIsNotSupportedWhereverItsDataIsCut) {
    for (const char* tool : {"ffmpeg", "ffprobe", "convert", "cjpeg", "img2dcm"})
        ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    kvtest::TempDir dir("verdict_order");
    ASSERT_EQ(kvtest::RunPython(std::string(kTwoComponentsScript) + kVerdictOrderScript, {dir.path()}, nullptr), 0);
    std::ifstream list(dir.file("order.txt"));
    std::vector<Row> rows;
    Row r;
    while (list >> r.reader >> r.name >> r.key >> r.start >> r.end) rows.push_back(r);
    ASSERT_GT(rows.size(), 15u);

    std::set<std::string> readers_with_rows;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        readers_with_rows.insert(row.reader);
        // The whole file: of a kind its reader does not take.
        const auto whole = Verdict(dir, row.name);
        EXPECT_EQ(whole.first, kCodecOpenUnsupported) << whole.second;
        EXPECT_EQ(whole.second, row.key);
        // Cut in the data that would not be decoded: the same verdict.
        const size_t plus = row.name.find('+');
        const std::string first = plus == std::string::npos ? row.name : row.name.substr(0, plus);
        const std::string bytes = kvtest::ReadFileBytes(dir.file(first));
        ASSERT_EQ(bytes.size() >= row.end, true);
        std::vector<std::string> names = {first};
        if (plus != std::string::npos) names.push_back(row.name.substr(plus + 1));
        for (uint64_t cut : CutPoints(row.start, row.end)) {
            SCOPED_TRACE("cut at byte " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
            for (const std::string& n : names) {
                const std::string own = kvtest::ReadFileBytes(dir.file(n));
                ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("cut_" + n), own.substr(0, cut)));
            }
            const std::string cut_name =
                plus == std::string::npos ? "cut_" + first : "cut_" + first + "+cut_" + names[1];
            const auto verdict = Verdict(dir, cut_name);
            EXPECT_EQ(verdict.first, kCodecOpenUnsupported) << verdict.second << ": " << codec_last_open_detail();
            EXPECT_EQ(verdict.second, row.key) << codec_last_open_detail();
            if (row.reader != "jpeg") continue;
            // The same cut with an end marker after it.
            ASSERT_TRUE(kvtest::WriteFileBytes(dir.file(cut_name), bytes.substr(0, cut) + "\xff\xd9"));
            const auto closed = Verdict(dir, cut_name);
            EXPECT_EQ(closed.first, kCodecOpenUnsupported) << "end marker appended: " << closed.second;
            EXPECT_EQ(closed.second, row.key) << "end marker appended: " << codec_last_open_detail();
        }
    }

    // Every reader that declares a reason has rows: a reader added without
    // one fails here.
    size_t count = 0;
    const CodecReason* const* reasons = codec_reasons(&count);
    std::set<std::string> readers;
    for (size_t i = 0; i < count; ++i) {
        const std::string key = reasons[i]->key;
        const std::string reader = key.substr(0, key.find('.'));
        if (reader != "file") readers.insert(reader);  // the facade's own
    }
    for (const std::string& reader : readers) EXPECT_TRUE(readers_with_rows.count(reader)) << reader << " has no row";
    EXPECT_GE(readers.size(), 8u);
}

// The same order at the headers: once the fields that name a kind the
// reader does not take are read, the file is not supported however the rest
// is cut, inside its headers too. Each row's file is cut at every byte from
// the end of those fields up to its picture data (or, in a long run of
// headers, at every byte of its first and last 512 and at a stride between).
const char* kReaderHeadersScript = R"(
import os, struct, subprocess, sys
import numpy as np
from PIL import Image
import tifffile
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(80)
rows = []

def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def row(reader, name, key, start, end):
    assert 0 < start < end <= os.path.getsize(p(name)), (name, start, end)
    rows.append('%s %s %s %d %d' % (reader, name, key, start, end))

W, H = 38, 24
# Noise of 200 colours, also as a palette picture, which ImageMagick keeps
# as it is where quantizing would cost it a second a file.
colours = rng.integers(0, 256, (200, 3)).astype('u1')
indices = rng.integers(0, 200, (H, W)).astype('u1')
noise = colours[indices]
palette = Image.fromarray(indices, 'P')
palette.putpalette(colours.tobytes())
palette.save(p('palette.png'))

# BMP: the kind is told by the header's size, depth and compression (file
# bytes 14 to 34), and by the bit-field masks that follow. ImageMagick's
# run lengths behind a 40-byte and a 124-byte header, and bitmaps made
# byte by byte: run lengths of 4 bits, rows top down, a JPEG and a PNG
# inside, 2 and 64 bits, bit fields with alpha, OS/2 2.x RLE24 and
# Huffman, and bit fields with a gap or overlapping (after the mask that
# tells).
def data_offset(name):
    return struct.unpack('<I', open(p(name), 'rb').read()[10:14])[0]
def bmp(name, info, table, data):
    offset = 14 + len(info) + len(table)
    open(p(name), 'wb').write(b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + info + table + data)
def info(width, height, bits, compression, size, colours=0, header=40, masks=b''):
    fields = struct.pack('<IiiHHIIiiII', header, width, height, 1, bits, compression, size, 2835, 2835, colours, 0)
    return (fields + masks + b'\0' * header)[:max(header, 40 + len(masks))]
run('convert', p('palette.png'), '-compress', 'RLE', 'BMP3:' + p('rle8.bmp'))
run('convert', p('palette.png'), '-compress', 'RLE', 'BMP:' + p('rle8_v5.bmp'))
for name in ('rle8', 'rle8_v5'):
    assert struct.unpack('<HI', open(p(name + '.bmp'), 'rb').read()[28:34]) == (8, 1), name
    run('convert', p(name + '.bmp'), 'ppm:/dev/null')
    row('bmp', name + '.bmp', 'bmp.rle', 34, data_offset(name + '.bmp'))
rle4 = b''.join(bytes([W, (y % 16) << 4 | (y + 3) % 16, 0, 0]) for y in range(H)) + b'\0\1'
bmp('rle4.bmp', info(W, H, 4, 2, len(rle4), 16), bytes(range(64)), rle4)
row('bmp', 'rle4.bmp', 'bmp.rle', 34, 54 + 64)
stride = (24 * W + 31) // 32 * 4
top_rows = b''.join(noise[y, :, ::-1].tobytes() + b'\0' * (stride - 3 * W) for y in range(H))
bmp('top_down.bmp', info(W, -H, 24, 0, len(top_rows)), b'', top_rows)
Image.open(p('top_down.bmp')).load()
row('bmp', 'top_down.bmp', 'bmp.top_down', 34, 54)
Image.fromarray(noise).save(p('inside.png'))
Image.fromarray(noise).save(p('inside.jpg'))
for kind, compression in (('png', 5), ('jpg', 4)):
    picture = open(p('inside.' + kind), 'rb').read()
    bmp(kind + '_inside.bmp', info(W, H, 0, compression, len(picture)), b'', picture)
    row('bmp', kind + '_inside.bmp', 'bmp.compression', 34, 54)
bits2 = bytes([0x1B]) * ((2 * W + 31) // 32 * 4 * H)
bmp('bits2.bmp', info(W, H, 2, 0, len(bits2), 4), bytes(range(16)), bits2)
row('bmp', 'bits2.bmp', 'bmp.depth', 34, 54 + 16)
bits64 = bytes(8 * W * H)
bmp('bits64.bmp', info(W, H, 64, 0, len(bits64), header=124), b'', bits64)
row('bmp', 'bits64.bmp', 'bmp.depth', 34, 14 + 124)
alpha = bytes(4 * W * H)
bmp('alpha_fields.bmp', info(W, H, 32, 6, len(alpha), header=56,
                             masks=struct.pack('<IIII', 0xFF0000, 0xFF00, 0xFF, 0xFF000000)), b'', alpha)
row('bmp', 'alpha_fields.bmp', 'bmp.compression', 34, 14 + 56)
for compression, bits in ((4, 24), (3, 1)):
    name = 'os2_%d.bmp' % compression
    bmp(name, info(W, H, bits, compression, len(top_rows), header=64), b'', top_rows)
    row('bmp', name, 'bmp.compression', 34, 14 + 64)
fields = bytes((16 * W + 31) // 32 * 4 * H)
bmp('gap.bmp', info(W, H, 16, 3, len(fields)), struct.pack('<III', 0x0F0F, 0x00F0, 0), fields)
row('bmp', 'gap.bmp', 'bmp.fields', 54 + 4, 54 + 12)
bmp('overlap_v5.bmp', info(W, H, 16, 3, len(fields), header=124, masks=struct.pack('<III', 0xF800, 0x0FE0, 0x1F)),
    b'', fields)
row('bmp', 'overlap_v5.bmp', 'bmp.fields', 54 + 8, 14 + 124)

# TIFF: the directory (tifffile's and PIL's stand before the strips), cut
# after the entry that names a layout not read: Deflate, samples in planes,
# tiles, CIE L*a*b* and half floats; and a BigTIFF after its magic.
def tiff_row(name, key, tag):
    page = tifffile.TiffFile(p(name)).pages[0]
    data = open(p(name), 'rb').read()
    big = '<' if data[:2] == b'II' else '>'
    count = struct.unpack(big + 'H', data[page.offset:page.offset + 2])[0]
    tags = [struct.unpack(big + 'H', data[page.offset + 2 + 12 * i:page.offset + 4 + 12 * i])[0] for i in range(count)]
    end = page.offset + 2 + 12 * (tags.index(tag) + 1)
    row('tiff', name, key, end, min(page.dataoffsets))
tifffile.imwrite(p('deflate.tif'), noise, photometric='rgb', compression='zlib')
tiff_row('deflate.tif', 'tiff.compression', 259)
tifffile.imwrite(p('planar.tif'), noise, photometric='rgb', planarconfig='separate', rowsperstrip=4)
tiff_row('planar.tif', 'tiff.planar', 284)
tifffile.imwrite(p('tiled.tif'), noise, photometric='rgb', tile=(16, 16))
tiff_row('tiled.tif', 'tiff.tiled', 322)
Image.fromarray(noise).convert('LAB').save(p('lab.tif'))
tiff_row('lab.tif', 'tiff.colour_space', 262)
tifffile.imwrite(p('half.tif'), noise[:, :, 0].astype('float16'))
tiff_row('half.tif', 'tiff.sample_format', 339)
tifffile.imwrite(p('big.tif'), noise, photometric='rgb', bigtiff=True)
row('tiff', 'big.tif', 'tiff.bigtiff', 4, min(tifffile.TiffFile(p('big.tif')).pages[0].dataoffsets))
for name in ('deflate', 'planar', 'tiled', 'lab', 'half', 'big'):
    tifffile.imread(p(name + '.tif'))

# AVI: a stream header whose handler names another codec (ffmpeg writes its
# H.264 and grey raw frames so), cut after the handler; raw frames of 16
# bits, told only by the format's bit count, cut after it. The cuts run to
# the frames.
def chunk(data, fourcc):
    return data.find(fourcc.encode())
src = ['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=64x48:r=10', '-frames:v', '4']
for name, codec, key, field in (('h264', ['libx264', '-pix_fmt', 'yuv420p'], 'avi.codec', ('strh', 8)),
                                ('y800', ['rawvideo', '-pix_fmt', 'gray'], 'avi.codec', ('strh', 8)),
                                ('rgb555', ['rawvideo', '-pix_fmt', 'rgb555le'], 'avi.depth', ('strf', 20))):
    run(*src, '-c:v', *codec, p(name + '.avi'))
    data = open(p(name + '.avi'), 'rb').read()
    row('avi', name + '.avi', key, chunk(data, field[0]) + 8 + field[1], chunk(data, 'movi') + 4)

open(p('headers.txt'), 'w').write('\n'.join(rows) + '\n')
)";

// Every byte of [start, end) as a place to cut, or, in a long span, every
// byte of its first and last 512 and a stride of 61 between.
std::vector<uint64_t> EveryCut(uint64_t start, uint64_t end) {
    std::vector<uint64_t> at;
    for (uint64_t c = start; c < end; c += c - start < 512 || end - c <= 512 ? 1 : 61) at.push_back(c);
    return at;
}

TEST(CodecVerdictOrder, AKindNotReadIsNotSupportedWhereverItsHeadersAreCut) {
    for (const char* tool : {"ffmpeg", "convert"}) ASSERT_TRUE(kvtest::HaveTool(tool)) << tool;
    kvtest::TempDir dir("header_order");
    ASSERT_EQ(kvtest::RunPython(kReaderHeadersScript, {dir.path()}, nullptr), 0);
    std::ifstream list(dir.file("headers.txt"));
    std::vector<Row> rows;
    Row r;
    while (list >> r.reader >> r.name >> r.key >> r.start >> r.end) rows.push_back(r);
    ASSERT_EQ(rows.size(), 22u);
    std::set<std::string> readers;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        readers.insert(row.reader);
        const auto whole = Verdict(dir, row.name);
        EXPECT_EQ(whole.first, kCodecOpenUnsupported) << whole.second;
        EXPECT_EQ(whole.second, row.key);
        const std::string bytes = kvtest::ReadFileBytes(dir.file(row.name));
        const std::string ext = row.name.substr(row.name.rfind('.'));
        int wrong = 0;
        for (uint64_t cut : EveryCut(row.start, row.end)) {
            ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("cut" + ext), bytes.substr(0, cut)));
            const auto verdict = Verdict(dir, "cut" + ext);
            if (verdict.first == kCodecOpenUnsupported && verdict.second == row.key) continue;
            // One message a row is enough to tell what went wrong.
            if (++wrong == 1)
                ADD_FAILURE() << "cut at byte " << cut << " of " << bytes.size() << ": " << verdict.second << ": "
                              << codec_last_open_detail();
        }
        EXPECT_EQ(wrong, 0);
        // One byte short of those fields the kind is not told yet.
        ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("cut" + ext), bytes.substr(0, row.start - 1)));
        EXPECT_NE(Verdict(dir, "cut" + ext).second, row.key) << "cut at byte " << row.start - 1;
    }
    EXPECT_EQ(readers, (std::set<std::string>{"bmp", "tiff", "avi"}));
}

// JPEG, PNG and DICOM files whose headers name a kind the reader does not
// take, and where: one line per file with its reader, the key of the
// reason its whole file is refused for, the byte just past the field that
// names the kind, and the end of the header it stands in.
const char* kHeaderOrderScript = R"(
import os, struct, subprocess, sys, zlib
import numpy as np
from PIL import Image
out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(71)
rows = []
def row(reader, name, key, field_end, header_end):
    rows.append('%s %s %s %d %d' % (reader, name, key, field_end, header_end))
W, H = 38, 24
Image.fromarray(rng.integers(0, 256, (H, W, 3)).astype('u1')).save(p('colour.ppm'))
subprocess.run(['cjpeg', '-outfile', p('colour.jpg'), p('colour.ppm')], check=True)
jpeg = open(p('colour.jpg'), 'rb').read()
sof, sos = jpeg.find(b'\xff\xc0'), jpeg.find(b'\xff\xda')
sof_end = sof + 2 + (jpeg[sof + 2] << 8 | jpeg[sof + 3])
scan = sos + 2 + (jpeg[sos + 2] << 8 | jpeg[sos + 3])
# JPEG: a frame header of 12-bit precision, or of two components (the
# third taken out of the frame and scan headers), named once the whole
# frame header is read; a lossless process, named by its marker.
twelve = bytearray(jpeg)
twelve[sof + 4] = 12
open(p('precision12.jpg'), 'wb').write(bytes(twelve))
row('jpeg', 'precision12.jpg', 'jpeg.process', sof_end, scan)
two = two_components(jpeg, sof, sos)
open(p('two_components.jpg'), 'wb').write(bytes(two))
row('jpeg', 'two_components.jpg', 'jpeg.colour', sof_end - 3, two.find(b'\xff\xda') + 2 + 10)
lossless = bytearray(jpeg)
lossless[sof + 1] = 0xC3
open(p('lossless.jpg'), 'wb').write(bytes(lossless))
row('jpeg', 'lossless.jpg', 'jpeg.process', sof + 2, scan)
# PNG: a width or a height past the most libpng reads, named by its field.
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
for name, w, h, end in (('wide.png', 1000001, 2, 20), ('tall.png', 2, 1000001, 24)):
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(b'\0' * 64)) + chunk(b'IEND', b'')
    open(p(name), 'wb').write(data)
    row('png', name, 'png.dimensions', end, 33)
# DICOM: a JPEG transfer syntax, named once its value is read; YBR samples,
# once Photometric Interpretation is; and pixel data in an implicit-VR data
# set without a transfer syntax, once the pixel data element's header is.
def el(g, e, vr, value):
    if len(value) % 2:
        value += b'\0' if vr == b'UI' else b' '
    if vr in (b'OB', b'OW', b'UN', b'SQ'):
        return struct.pack('<HH2sHI', g, e, vr, 0, len(value)) + value
    return struct.pack('<HH2sH', g, e, vr, len(value)) + value
def implicit(g, e, value):
    return struct.pack('<HHI', g, e, len(value)) + value
def dicom(name, meta_body, data_set):
    data = b'\0' * 128 + b'DICM' + el(2, 0, b'UL', struct.pack('<I', len(meta_body))) + meta_body + data_set
    open(p(name), 'wb').write(data)
    return data
pixels = rng.integers(0, 256, H * W).astype('u1').tobytes()
meta = el(2, 1, b'OB', b'\0\1') + el(2, 2, b'UI', b'1.2.840.10008.5.1.4.1.1.7')
geometry = lambda f: f(0x28, 0x10, struct.pack('<H', H)) + f(0x28, 0x11, struct.pack('<H', W)) + \
    f(0x28, 0x100, struct.pack('<H', 8)) + f(0x28, 0x101, struct.pack('<H', 8))
us = lambda g, e, v: el(g, e, b'US', v)
data = dicom('jpeg_syntax.dcm', meta + el(2, 0x10, b'UI', b'1.2.840.10008.1.2.4.50'),
             el(0x28, 2, b'US', struct.pack('<H', 1)) + geometry(us) + el(0x7FE0, 0x10, b'OB', pixels))
end = data.find(b'1.2.840.10008.1.2.4.50') + 22
row('dicom', 'jpeg_syntax.dcm', 'dicom.compressed', end, data.find(b'\xe0\x7f\x10\x00'))
data = dicom('ybr.dcm', meta + el(2, 0x10, b'UI', b'1.2.840.10008.1.2.1'),
             el(0x28, 2, b'US', struct.pack('<H', 3)) + el(0x28, 4, b'CS', b'YBR_FULL') + geometry(us) +
             el(0x7FE0, 0x10, b'OB', pixels * 3))
end = data.find(b'YBR_FULL') + 8
row('dicom', 'ybr.dcm', 'dicom.ybr', end, data.find(b'\xe0\x7f\x10\x00'))
data = dicom('implicit_no_syntax.dcm', meta, implicit(8, 0x60, b'OT') + geometry(implicit) +
             implicit(0x7FE0, 0x10, pixels))
end = data.find(b'\xe0\x7f\x10\x00') + 8
row('dicom', 'implicit_no_syntax.dcm', 'dicom.implicit_vr', end, len(data))
open(p('order.txt'), 'w').write('\n'.join(rows) + '\n')
)";

// A header that names a kind the reader does not take is "not supported"
// as soon as the field that names it is read, however the rest is cut:
// cut right after that field and anywhere up to the end of the header
// (or of the file), the verdict is the whole file's; cut one or three
// bytes before the field ends, the file is only damaged. A JPEG's cuts are
// tried again with an end marker after them.
TEST(CodecVerdictOrder, AKindNamedInAHeaderIsNotSupportedOnceItsFieldIsRead) {
    ASSERT_TRUE(kvtest::HaveTool("cjpeg"));
    kvtest::TempDir dir("verdict_order_headers");
    ASSERT_EQ(kvtest::RunPython(std::string(kTwoComponentsScript) + kHeaderOrderScript, {dir.path()}, nullptr), 0);
    std::ifstream list(dir.file("order.txt"));
    Row r;
    int rows = 0;
    while (list >> r.reader >> r.name >> r.key >> r.start >> r.end) {
        SCOPED_TRACE(r.name);
        ++rows;
        const auto whole = Verdict(dir, r.name);
        EXPECT_EQ(whole.first, kCodecOpenUnsupported) << whole.second;
        EXPECT_EQ(whole.second, r.key);
        const std::string bytes = kvtest::ReadFileBytes(dir.file(r.name));
        std::vector<uint64_t> cuts = {r.start - 3, r.start - 1, r.start};
        for (uint64_t c : CutPoints(r.start, r.end)) cuts.push_back(c);
        for (uint64_t cut : cuts) {
            // A JPEG cut again with an end marker after the cut: the decoder
            // then meets a marker where it reads on (a scan header, a table)
            // rather than the end of its data, and the verdict is the same.
            // (One byte short of the end of a frame header, the header's own
            // length would take the marker's first byte for its last field.)
            std::vector<std::string> endings = {""};
            if (r.reader == "jpeg" && cut != r.start - 1) endings.push_back("\xff\xd9");
            for (const std::string& ending : endings) {
                SCOPED_TRACE("cut at byte " + std::to_string(cut) + " of " + std::to_string(bytes.size()) +
                             (ending.empty() ? "" : ", an end marker after it"));
                ASSERT_TRUE(kvtest::WriteFileBytes(dir.file("cut_" + r.name), bytes.substr(0, cut) + ending));
                const auto verdict = Verdict(dir, "cut_" + r.name);
                if (cut < r.start) {
                    EXPECT_EQ(verdict.first, kCodecOpenDamaged) << verdict.second << ": " << codec_last_open_detail();
                } else {
                    EXPECT_EQ(verdict.first, kCodecOpenUnsupported)
                        << verdict.second << ": " << codec_last_open_detail();
                    EXPECT_EQ(verdict.second, r.key) << codec_last_open_detail();
                }
            }
        }
    }
    EXPECT_EQ(rows, 8);
}

}  // namespace
