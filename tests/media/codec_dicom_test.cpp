// DICOM stills: files from dcmtk's converters read as dcm2pnm decodes them,
// files of a small test writer (each accepted by dcmdump) read as written,
// and the files the reader must refuse.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "media/codec.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// A small writer of explicit-VR little-endian files: image() gives a whole
// file of the given geometry and pixel data.
const char* kWriterScript = R"(
import os, struct, subprocess, sys
import numpy as np
out = sys.argv[1]
rng = np.random.default_rng(11)
LONG = {b'OB', b'OD', b'OF', b'OL', b'OV', b'OW', b'SQ', b'SV', b'UC', b'UN', b'UR', b'UT', b'UV'}
manifest = []

def el(g, e, vr, value=b'', undefined=False):
    if len(value) % 2:
        value += b'\0' if vr in (b'UI', b'OB', b'UN') else b' '
    n = 0xFFFFFFFF if undefined else len(value)
    if vr in LONG:
        return struct.pack('<HH2sHI', g, e, vr, 0, n) + value
    return struct.pack('<HH2sH', g, e, vr, n) + value

def us(g, e, v):
    return el(g, e, b'US', struct.pack('<H', v))

def item(body):
    return struct.pack('<HHI', 0xFFFE, 0xE000, 0xFFFFFFFF) + body + struct.pack('<HHI', 0xFFFE, 0xE00D, 0)

SEQ_END = struct.pack('<HHI', 0xFFFE, 0xE0DD, 0)

def meta(ts=b'1.2.840.10008.1.2.1'):
    body = (el(2, 1, b'OB', b'\0\1') + el(2, 2, b'UI', b'1.2.840.10008.5.1.4.1.1.7') + el(2, 3, b'UI', b'1.2.3.4') +
            el(2, 0x10, b'UI', ts) + el(2, 0x12, b'UI', b'1.2.3.5'))
    return b'\0' * 128 + b'DICM' + el(2, 0, b'UL', struct.pack('<I', len(body))) + body

def image(rows, cols, ba, bs, spp, pixels, frames=1, planar=None, between=b'', rows_again=None, count_one=False):
    # frames: the Number of Frames written (none for None, or for 1 unless count_one).
    ds = el(8, 0x16, b'UI', b'1.2.840.10008.5.1.4.1.1.7') + el(8, 0x18, b'UI', b'1.2.3.4') + el(0x10, 0x10, b'PN', b'Test')
    ds += us(0x28, 2, spp) + el(0x28, 4, b'CS', b'MONOCHROME2' if spp == 1 else b'RGB')
    if planar is not None:
        ds += us(0x28, 6, planar)
    if frames is not None and (frames > 1 or count_one):
        ds += el(0x28, 8, b'IS', str(frames).encode())
    ds += us(0x28, 0x10, rows)
    if rows_again is not None:
        ds += us(0x28, 0x10, rows_again)
    ds += us(0x28, 0x11, cols) + us(0x28, 0x100, ba) + us(0x28, 0x101, bs) + us(0x28, 0x102, bs - 1) + us(0x28, 0x103, 0)
    ds += between + el(0x7FE0, 0x10, b'OW' if ba == 16 else b'OB', pixels)
    return meta() + ds

)";

// Writes the fixtures and manifest.txt: one line per file with its name, the
// bytes per pixel and frame count it opens with (0 0 for a refused file)
// and whether dcmdump takes it without error (1, or - when not asked).
// Expected frames go to <name>.expect.
const char* kFixtureScript = R"(
def save(name, data, expect=None, bpp=0, frames=0, dump=True, reason='-'):
    open(os.path.join(out, name + '.dcm'), 'wb').write(data)
    if expect is not None:
        open(os.path.join(out, name + '.expect'), 'wb').write(expect)
    manifest.append('%s %d %d %s %s' % (name, bpp, frames, '1' if dump else '-', reason))

R, C = 7, 5
g8 = rng.integers(0, 256, (R, C), dtype=np.uint8)
save('grey8', image(R, C, 8, 8, 1, g8.tobytes()), g8.tobytes(), 1, 1)
g16 = rng.integers(0, 65536, (R, C)).astype('<u2')
save('grey16', image(R, C, 16, 16, 1, g16.tobytes()), g16.tobytes(), 2, 1)
g12 = rng.integers(0, 4096, (R, C)).astype('<u2')
g12[0, 0] = 0x0FFF
save('grey12', image(R, C, 16, 12, 1, g12.tobytes()), (g12 << 4).astype('<u2').tobytes(), 2, 1)
multi = rng.integers(0, 256, (3, R, C), dtype=np.uint8)
# A remainder shorter than a frame is left.
save('multiframe', image(R, C, 8, 8, 1, multi.tobytes() + b'\1\2', frames=3), multi.tobytes(), 1, 3)
rgb8 = rng.integers(0, 256, (R, C, 3), dtype=np.uint8)
save('rgb8', image(R, C, 8, 8, 3, rgb8.tobytes(), planar=0), rgb8.tobytes(), 3, 1)
save('rgb8planar', image(R, C, 8, 8, 3, rgb8.transpose(2, 0, 1).tobytes(), planar=1), rgb8.tobytes(), 3, 1)
rgb16 = rng.integers(0, 65536, (R, C, 3)).astype('<u2')
save('rgb16planar', image(R, C, 16, 16, 3, rgb16.transpose(2, 0, 1).tobytes(), planar=1), rgb16.tobytes(), 6, 1)
# Planar configuration counts for colour only.
save('grey8planar', image(R, C, 8, 8, 1, g8.tobytes(), planar=1), g8.tobytes(), 1, 1, dump=False)
# A long text, and an icon in nested sequences of undefined length whose
# Rows differ from the image's.
inner = el(8, 0x1140, b'SQ', item(el(8, 0x1150, b'UI', b'1.2.840.10008.5.1.4.1.1.7')) + SEQ_END, undefined=True)
icon = item(inner + us(0x28, 2, 1) + el(0x28, 4, b'CS', b'MONOCHROME2') + us(0x28, 0x10, 4) + us(0x28, 0x11, 4) +
            us(0x28, 0x100, 8) + us(0x28, 0x101, 8) + us(0x28, 0x102, 7) + us(0x28, 0x103, 0) +
            el(0x7FE0, 0x10, b'OB', bytes(range(16))))
between = el(0x40, 0xA160, b'UT', b'text ' * 80) + el(0x88, 0x200, b'SQ', icon + SEQ_END, undefined=True)
save('icon', image(R, C, 8, 8, 1, g8.tobytes(), between=between), g8.tobytes(), 1, 1)

good = image(R, C, 8, 8, 1, g8.tobytes())
save('no_dicm', good[:128] + b'DICX' + good[132:], dump=False, reason='file.contents')
save('rows_twice', image(R, C, 8, 8, 1, g8.tobytes(), rows_again=R + 1), dump=False, reason='dicom.geometry_changes')
save('truncated', good[:-3], dump=False, reason='dicom.cut')
save('short_frame', image(R, C, 8, 8, 1, g8.tobytes()[:-1]), dump=False, reason='dicom.no_frame')
save('bits12', image(R, C, 12, 12, 1, g8.tobytes()), dump=False, reason='dicom.value')
save('samples2', image(R, C, 8, 8, 2, g8.tobytes() * 2), dump=False, reason='dicom.value')
save('big_endian', meta(b'1.2.840.10008.1.2.2') + good[len(meta()):], dump=False, reason='dicom.big_endian')

# Each bound at its edge: the value a field may take, and one past it.
# Number of Frames exactly the frames held, and one more.
save('frames_held', image(R, C, 8, 8, 1, multi.tobytes(), frames=3), multi.tobytes(), 1, 3)
save('frames_one_more', image(R, C, 8, 8, 1, multi.tobytes(), frames=4), dump=False, reason='dicom.frames_declared')
# Pixel data ending at the file's last byte (every whole file above), and
# declaring one byte more than the file holds.
save('pixels_one_past', good[:-1], dump=False, reason='dicom.cut')
# Photometric Interpretation of 16 bytes, the most a code string holds,
# and of 18.
save('photometric16', image(R, C, 8, 8, 1, g8.tobytes()).replace(b'MONOCHROME2 ', b'MONOCHROME2     ')
     .replace(struct.pack('<HH2sH', 0x28, 4, b'CS', 12), struct.pack('<HH2sH', 0x28, 4, b'CS', 16)), g8.tobytes(), 1, 1)
save('photometric18', image(R, C, 8, 8, 1, g8.tobytes()).replace(b'MONOCHROME2 ', b'MONOCHROME2       ')
     .replace(struct.pack('<HH2sH', 0x28, 4, b'CS', 12), struct.pack('<HH2sH', 0x28, 4, b'CS', 18)), dump=False,
     reason='dicom.value')
# A code string of an odd length (no DICOM writer's, but a file's bytes):
# one past the most a code string holds.
photometric = struct.pack('<HH2sH', 0x28, 4, b'CS', 12) + b'MONOCHROME2 '
save('photometric17', image(R, C, 8, 8, 1, g8.tobytes()).replace(
    photometric, struct.pack('<HH2sH', 0x28, 4, b'CS', 17) + b'MONOCHROME2      '), dump=False, reason='dicom.value')
# A transfer syntax of 64 bytes, the most a UID holds, and of 65 and 66.
def with_syntax(uid):
    body = good[len(meta()):]
    return meta(uid) + body
save('syntax64', with_syntax(b'1.2.840.10008.1.2.1'.ljust(64, b'\0')), g8.tobytes(), 1, 1)
odd = meta(b'1.2.840.10008.1.2.1'.ljust(64, b'\0'))
odd = odd.replace(struct.pack('<HH2sH', 2, 0x10, b'UI', 64), struct.pack('<HH2sH', 2, 0x10, b'UI', 65))
save('syntax65', odd[:-len(el(2, 0x12, b'UI', b'1.2.3.5'))] + b'\0' + el(2, 0x12, b'UI', b'1.2.3.5') + good[len(meta()):],
     dump=False, reason='dicom.value')
save('syntax66', with_syntax(b'1.2.840.10008.1.2.1'.ljust(66, b'\0')), dump=False, reason='dicom.value')
# Sequences nested as deep as the reader follows them (64 levels of
# sequences and items: the 33rd sequence without items), and one deeper
# (that sequence with an item).
def nested(n, inner_item):
    body = el(8, 0x1140, b'SQ', (item(el(8, 0x1150, b'UI', b'1.2.3')) if inner_item else b'') + SEQ_END,
              undefined=True)
    for _ in range(n - 1):
        body = el(8, 0x1140, b'SQ', item(body) + SEQ_END, undefined=True)
    return body
save('nested64', image(R, C, 8, 8, 1, g8.tobytes(), between=nested(33, False)), g8.tobytes(), 1, 1, dump=False)
save('nested65', image(R, C, 8, 8, 1, g8.tobytes(), between=nested(33, True)), dump=False, reason='dicom.sequence')
# A value representation is two capital letters: A and Z, the ends of the
# range, read in either place, in the data set and in a sequence's item;
# the byte just past either end, in either place, is no value
# representation. The element's reserved word and 32-bit length are written
# so that a reader taking an unknown representation's length in 16 bits
# (pydicom) and one taking it in 32 (dcmtk) land on the same next element.
def private_vr(vr):
    return el(9, 0x10, b'LO', b'KV') + struct.pack('<HH2sHI', 9, 0x1000, vr, 6, 2) + b'ab'
def in_item(body):
    return el(8, 0x1140, b'SQ', item(body) + SEQ_END, undefined=True)
save('vr_AZ', image(R, C, 8, 8, 1, g8.tobytes(), between=private_vr(b'AZ')), g8.tobytes(), 1, 1)
save('vr_ZA_in_item', image(R, C, 8, 8, 1, g8.tobytes(), between=in_item(private_vr(b'ZA'))), g8.tobytes(), 1, 1)
for name, vr in (('vr_past_Z_first', b'[A'), ('vr_past_Z_second', b'A['), ('vr_before_A_first', b'@A'),
                 ('vr_before_A_second', b'A@')):
    save(name, image(R, C, 8, 8, 1, g8.tobytes(), between=private_vr(vr)), dump=False, reason='dicom.vr')
save('vr_past_Z_in_item', image(R, C, 8, 8, 1, g8.tobytes(), between=in_item(private_vr(b'Z['))), dump=False,
     reason='dicom.vr')
# Bits Stored 8 and 16 read, 7 and 17 do not; Bits Allocated 24 and
# Samples per Pixel 4 are kinds not read; Planar Configuration 2 and Pixel
# Representation 2 are no values DICOM has.
save('stored8of16', image(R, C, 16, 8, 1, (g8.astype('<u2')).tobytes()), (g8.astype('<u2') << 8).astype('<u2').tobytes(), 2, 1)
save('stored7', image(R, C, 8, 7, 1, (g8 >> 1).tobytes()), dump=False, reason='dicom.bits_stored')
save('stored17', image(R, C, 16, 17, 1, g16.tobytes()), dump=False, reason='dicom.bits_stored')
save('allocated24', image(R, C, 24, 24, 1, bytes(3 * R * C)), dump=False, reason='dicom.bits_allocated')
save('samples4', image(R, C, 8, 8, 4, bytes(4 * R * C)), dump=False, reason='dicom.samples')
save('planar2', image(R, C, 8, 8, 3, rgb8.tobytes(), planar=2), dump=False, reason='dicom.value')

# Files whose meta information names no transfer syntax: the data set's
# encoding is found from its first element (dcmdump reads each whole). In
# implicit VR with sequences of undefined length and no picture (as
# pydicom's meta_missing_tsyntax.dcm), not a picture; in implicit VR with
# pixel data, not read; in explicit VR, read; cut inside a sequence, it
# cannot be read without the syntax.
def implicit_el(g, e, value):
    if len(value) % 2:
        value += b'\0'
    return struct.pack('<HHI', g, e, len(value)) + value
def implicit_seq(g, e, *items):
    body = b''.join(struct.pack('<HHI', 0xFFFE, 0xE000, 0xFFFFFFFF) + i + struct.pack('<HHI', 0xFFFE, 0xE00D, 0)
                    for i in items)
    return struct.pack('<HHI', g, e, 0xFFFFFFFF) + body + SEQ_END
bare = (el(2, 1, b'OB', b'\0\1') + el(2, 2, b'UI', b'1.2.840.10008.5.1.4.1.1.88.11') + el(2, 3, b'UI', b'1.2.3.4') +
        el(2, 0x12, b'UI', b'1.2.3.5'))
bare_meta = b'\0' * 128 + b'DICM' + el(2, 0, b'UL', struct.pack('<I', len(bare))) + bare
report = (implicit_el(8, 0x16, b'1.2.840.10008.5.1.4.1.1.88.11') + implicit_el(8, 0x18, b'1.2.3.4') +
          implicit_el(0x10, 0x10, b'Test^Patient') +
          implicit_seq(0x40, 0xA730,
                       implicit_el(0x40, 0xA010, b'CONTAINS') +
                       implicit_seq(0x40, 0xA043, implicit_el(8, 0x100, b'121071') + implicit_el(8, 0x102, b'DCM')),
                       implicit_el(0x40, 0xA160, b'a finding')) +
          implicit_el(0x40, 0xA491, b'COMPLETE'))
save('no_syntax_report', bare_meta + report, reason='dicom.no_picture')
picture = (implicit_el(0x28, 2, struct.pack('<H', 1)) + implicit_el(0x28, 4, b'MONOCHROME2') +
           implicit_el(0x28, 0x10, struct.pack('<H', R)) + implicit_el(0x28, 0x11, struct.pack('<H', C)) +
           implicit_el(0x28, 0x100, struct.pack('<H', 8)) + implicit_el(0x28, 0x101, struct.pack('<H', 8)) +
           implicit_el(0x28, 0x102, struct.pack('<H', 7)) + implicit_el(0x28, 0x103, struct.pack('<H', 0)) +
           implicit_el(0x7FE0, 0x10, g8.tobytes()))
save('no_syntax_implicit_picture', bare_meta + report[:-len(implicit_el(0x40, 0xA491, b'COMPLETE'))] + picture,
     reason='dicom.implicit_vr')
save('no_syntax_explicit', bare_meta + good[len(meta()):], g8.tobytes(), 1, 1)
save('no_syntax_cut', (bare_meta + report)[:len(bare_meta) + len(report) - 30], dump=False,
     reason='dicom.no_transfer_syntax')

# dcmtk's converters; frames as dcm2pnm writes them.
def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def pnm_pixels(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    return data[pos + 1:]

p = lambda name: os.path.join(out, name)
run('convert', '-size', '37x23', '-seed', '5', 'plasma:fractal', '-depth', '8', p('src.png'))
run('convert', p('src.png'), 'BMP3:' + p('src.bmp'))
run('convert', p('src.png'), '-quality', '90', p('colour.jpg'))
run('convert', p('src.png'), '-colorspace', 'Gray', '-quality', '90', p('grey.jpg'))
run('img2dcm', '-i', 'BMP', p('src.bmp'), p('from_bmp.dcm'))
run('img2dcm', p('colour.jpg'), p('jpeg_colour.dcm'))
run('img2dcm', p('grey.jpg'), p('jpeg_grey.dcm'))
run('dcmdjpeg', p('jpeg_colour.dcm'), p('plain_colour.dcm'))
run('dcmdjpeg', p('jpeg_grey.dcm'), p('plain_grey.dcm'))
run('dcmconv', '+ti', p('from_bmp.dcm'), p('implicit.dcm'))
for name, bpp in (('from_bmp', 3), ('plain_colour', 3), ('plain_grey', 1)):
    run('dcm2pnm', p(name + '.dcm'), p(name + '.pnm'))
    open(p(name + '.expect'), 'wb').write(pnm_pixels(p(name + '.pnm')))
    manifest.append('%s %d 1 1 -' % (name, bpp))
for name, reason in (('jpeg_colour', 'dicom.compressed'), ('jpeg_grey', 'dicom.compressed'),
                     ('implicit', 'dicom.implicit_vr')):
    manifest.append('%s 0 0 - %s' % (name, reason))
open(p('manifest.txt'), 'w').write('\n'.join(manifest) + '\n')
)";

TEST(DicomFiles, ReadAsWrittenOrRefused) {
    kvtest::TempDir dir("dicom");
    // The fixture script calls image(), el(), meta(), rng, out and manifest, which are all defined
    // in the writer script. The two only run as one concatenated program; the writer alone writes
    // nothing.
    ASSERT_EQ(kvtest::RunPython(std::string(kWriterScript) + kFixtureScript, {dir.path()}, nullptr), 0);
    std::ifstream manifest(dir.file("manifest.txt"));
    std::string name, dump, reason;
    uint64_t bpp, frames;
    int opened = 0, refused = 0;
    // Every manifest line has five fields, with "-" standing for an absent reason or an unasked
    // dcmdump, so the stream always reads whole lines. The loop ends at end of file or at the
    // first line missing a field.
    while (manifest >> name >> bpp >> frames >> dump >> reason) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name + ".dcm");
        // Only files marked "1" are checked with dcmdump. The redirection order "2>&1 >/dev/null"
        // sends stderr into the captured output and stdout to /dev/null, so errors holds only
        // dcmdump's complaints and must be empty.
        if (dump == "1") {
            std::string errors;
            EXPECT_EQ(kvtest::RunCommand("dcmdump -q " + kvtest::ShellQuote(path) + " 2>&1 >/dev/null", &errors), 0);
            EXPECT_EQ(errors, "");
        }
        codec_file* f = codec_file_open(Wide(path).c_str(), nullptr, nullptr);
        // A bytes-per-pixel of 0 in the manifest marks a file the reader must refuse.
        if (bpp == 0) {
            EXPECT_EQ(f, nullptr);
            codec_file_close(f);
            // The key of the failed open must equal the reason the fixture was written to provoke,
            // such as "dicom.cut" for the file missing its last three bytes.
            EXPECT_EQ(kvmedia::LastOpenReasonKey(), reason);
            ++refused;
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.kind, 1u);
        EXPECT_EQ(f->info.bytes_per_pixel, bpp);
        EXPECT_EQ(f->info.frame_count, frames);
        // Every file here is a still, so no frame interval is expected.
        EXPECT_EQ(f->info.frame_interval, 0u);
        // For example, grey16 is 7 rows of 5 columns at 2 bytes, giving 70 bytes per frame;
        // rgb16planar at 6 bytes per pixel gives 210.
        const uint64_t frame_bytes = f->info.width * f->info.height * bpp;
        std::string all(frame_bytes * frames, '\0');
        for (uint64_t i = 0; i < frames; ++i)
            EXPECT_EQ(codec_file_read_frame(f, 0, i, 0, &all[i * frame_bytes]), 1);
        // Asking for the frame just past the last must return 0, so a count one too low would not
        // go unnoticed.
        EXPECT_EQ(codec_file_read_frame(f, 0, frames, 0, &all[0]), 0);
        codec_file_close(f);
        // The expected bytes are the reader's output, not always the stored ones. grey12's stored
        // 0x0FFF is expected as 0xFFF0, shifted up by 4; rgb8planar's planes are expected
        // interleaved. multiframe's trailing two bytes belong to no expected frame.
        EXPECT_TRUE(all == kvtest::ReadFileBytes(dir.file(name + ".expect")));
        ++opened;
    }
    // 20 files open: the nine from grey8 to icon, plus frames_held, photometric16, syntax64,
    // nested64, the two vr files, stored8of16, no_syntax_explicit and the three dcm2pnm files. The
    // other 30 are refused.
    EXPECT_EQ(opened, 20);
    EXPECT_EQ(refused, 30);
}

// Frames of the smallest pictures: the pad byte that makes an odd count of
// pixel bytes even is no frame. Files of the writer above (with and without
// Number of Frames) and of dcmtk's converters; dcm2pnm's frames are the
// oracle, their count and their pixels.
TEST(DicomFiles, FrameCountsOfSmallPicturesAsDcmtkReadsThem) {
    kvtest::TempDir dir("dicom_frames");
    // The writer pads an odd pixel count with a zero byte, so a 1x1 8-bit picture stores 2 bytes
    // and three 1x1 frames store 4. Those pads must not count as frames. The (2, 2, 8, 1, 2, 1)
    // case stores two frames but declares one, and dcm2pnm's count decides which one the reader
    // must give.
    const char* script = R"(
rng = np.random.default_rng(4)
names = []
# rows, columns, bits, samples, frames stored, Number of Frames written
for r, c, ba, spp, n, declared in ((1, 1, 8, 1, 1, None), (1, 1, 8, 1, 3, 3), (1, 1, 8, 1, 2, 2), (1, 3, 8, 1, 1, None),
                                   (3, 3, 8, 1, 1, None), (1, 1, 16, 1, 1, None), (1, 1, 8, 3, 1, None),
                                   (5, 7, 8, 1, 3, 3), (2, 2, 8, 1, 2, 1), (1, 1, 8, 1, 5, 5)):
    px = rng.integers(0, 1 << ba, (n, r, c, spp)).astype('<u2' if ba == 16 else 'u1').tobytes()
    name = 'w%dx%d_%d_%d_%d' % (r, c, ba, spp, n)
    planar = 0 if spp == 3 else None
    data = image(r, c, ba, ba, spp, px, frames=declared, planar=planar, count_one=True)
    open(os.path.join(out, name + '.dcm'), 'wb').write(data)
    names.append(name)
for w, h in ((1, 1), (3, 1), (1, 3), (5, 5)):
    base = os.path.join(out, 'd%dx%d' % (w, h))
    subprocess.run(['convert', '-size', '%dx%d' % (w, h), 'xc:gray40', '-depth', '8', '-quality', '95', base + '.jpg'],
                   check=True)
    subprocess.run(['img2dcm', base + '.jpg', base + '_jpeg.dcm'], check=True)
    subprocess.run(['dcmdjpeg', base + '_jpeg.dcm', base + '.dcm'], check=True)
    names.append('d%dx%d' % (w, h))
for name in names:
    os.makedirs(os.path.join(out, name))
    subprocess.run(['dcm2pnm', '+Fa', os.path.join(out, name + '.dcm'), os.path.join(out, name, 'f')], check=True)
open(os.path.join(out, 'names.txt'), 'w').write('\n'.join(names) + '\n')
)";
    // image() and el() come from the writer script, so it runs ahead of this one.
    ASSERT_EQ(kvtest::RunPython(std::string(kWriterScript) + script, {dir.path()}, nullptr), 0);
    std::ifstream names(dir.file("names.txt"));
    std::string name;
    int checked = 0;
    while (names >> name) {
        SCOPED_TRACE(name);
        auto frame_file = [&](uint64_t i, const char* ext) {
            return dir.file(name + "/f." + std::to_string(i) + ext);
        };
        auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
        uint64_t frames = 0;
        while (exists(frame_file(frames, ".pgm")) || exists(frame_file(frames, ".ppm"))) ++frames;
        ASSERT_GT(frames, 0u);
        codec_file* f = codec_file_open(Wide(dir.file(name + ".dcm")).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        // The reader's count must equal dcm2pnm's. This holds for the padded pictures and for the
        // file whose Number of Frames is less than the frames stored.
        EXPECT_EQ(f->info.frame_count, frames);
        // Only frames of one byte per pixel are compared by content; the 16-bit and colour files
        // are checked by frame count alone.
        const bool grey8 = f->info.bytes_per_pixel == 1;
        const uint64_t frame_bytes = f->info.width * f->info.height * f->info.bytes_per_pixel;
        // Bounding the loop by both counts keeps a count that already failed above from reading
        // frames past either side's last.
        for (uint64_t i = 0; grey8 && i < f->info.frame_count && i < frames; ++i) {
            std::string ours(frame_bytes, '\0');
            ASSERT_EQ(codec_file_read_frame(f, 0, i, 0, ours.data()), 1);
            const std::string pgm = kvtest::ReadFileBytes(frame_file(i, ".pgm"));
            ASSERT_GE(pgm.size(), frame_bytes);
            // A PGM file ends with its pixel bytes, so the last frame_bytes bytes skip a header of
            // any length. For example, a 5x7 frame is compared with the file's final 35 bytes.
            EXPECT_EQ(ours, pgm.substr(pgm.size() - frame_bytes)) << "frame " << i;
        }
        codec_file_close(f);
        ++checked;
    }
    // Ten files from the writer plus four converted by dcmtk make 14.
    EXPECT_EQ(checked, 14);
}

// Signed samples (Pixel Representation 1), as CT images store them: files
// written by pydicom, the oracle pydicom's own decode. pydicom gives the
// stored word as a signed integer without looking at Bits Stored, so the
// oracle sign-extends from Bits Stored itself (the bits above it are not
// the sample's: one file has them zero, another a copy of the sign), then
// adds 2^(bits allocated - 1): the reader's unsigned value of the same
// width, in the same order.
const char* kSignedScript = R"(
import os, sys
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
out = sys.argv[1]
rng = np.random.default_rng(7)
lines = []

def write(name, stored, ba, bs, frames=1, samples=1, representation=1):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Modality = 'CT'
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = 'MONOCHROME2' if samples == 1 else 'RGB'
    if samples == 3:
        ds.PlanarConfiguration = 0
    ds.Rows, ds.Columns = stored.shape[1], stored.shape[2]
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = ba, bs, bs - 1
    ds.PixelRepresentation = representation
    ds.RescaleSlope, ds.RescaleIntercept = 1, -1024
    ds.PixelData = stored.tobytes()
    path = os.path.join(out, name + '.dcm')
    ds.save_as(path, write_like_original=False)
    if representation > 1:
        lines.append('%s 0 0' % name)
        return
    decoded = pydicom.dcmread(path).pixel_array.astype(np.int64).reshape(stored.shape)
    mask = (1 << bs) - 1
    value = decoded & mask
    value = np.where(value >= 1 << (bs - 1), value - (1 << bs), value)
    expect = (value + (1 << (ba - 1))).astype('<u2' if ba == 16 else 'u1')
    open(os.path.join(out, name + '.expect'), 'wb').write(expect.tobytes())
    lines.append('%s %d %d' % (name, ba // 8 * samples, frames))

R, C = 6, 9
# Both ends of each range first, then values of a CT slice.
v12 = rng.integers(-2048, 2048, (1, R, C))
v12.flat[:4] = (-2048, 2047, -1, 0)
write('ct12_zero_above', (v12 & 0x0FFF).astype('<u2'), 16, 12)
write('ct12_sign_above', v12.astype('<i2'), 16, 12)
v16 = rng.integers(-32768, 32768, (1, R, C))
v16.flat[:4] = (-32768, 32767, -1, 0)
write('ct16', v16.astype('<i2'), 16, 16)
v8 = rng.integers(-128, 128, (1, R, C))
v8.flat[:4] = (-128, 127, -1, 0)
write('signed8', v8.astype('i1'), 8, 8)
multi = rng.integers(-1024, 3072, (3, R, C))
write('ct12_frames', multi.astype('<i2'), 16, 12, frames=3)
rgb = rng.integers(-32768, 32768, (1, R, C, 3))
write('rgb16', rgb.astype('<i2'), 16, 16, samples=3)
write('representation2', v16.astype('<i2'), 16, 16, representation=2)
open(os.path.join(out, 'manifest.txt'), 'w').write('\n'.join(lines) + '\n')
)";

TEST(DicomFiles, SignedSamplesKeepTheirOrderAsPydicomDecodesThem) {
    kvtest::TempDir dir("dicom_signed");
    // This script is run alone; it writes with pydicom and needs none of the writer's helpers.
    ASSERT_EQ(kvtest::RunPython(kSignedScript, {dir.path()}, nullptr), 0);
    std::ifstream manifest(dir.file("manifest.txt"));
    std::string name;
    uint64_t bpp, frames;
    int checked = 0;
    // Each line holds a name, bytes per pixel and frames. representation2 is listed as "0 0" and
    // has no .expect file.
    while (manifest >> name >> bpp >> frames) {
        SCOPED_TRACE(name);
        codec_file* f = codec_file_open(Wide(dir.file(name + ".dcm")).c_str(), nullptr, nullptr);
        // checked counts every file, including the refused one, so the total below is 7.
        ++checked;
        // A Pixel Representation of 2 must be refused with "dicom.value".
        if (bpp == 0) {
            EXPECT_EQ(f, nullptr);
            codec_file_close(f);
            EXPECT_EQ(kvmedia::LastOpenReasonKey(), "dicom.value");
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->info.bytes_per_pixel, bpp);
        // This is an assert, not an expectation, because the buffer below is sized from frames.
        ASSERT_EQ(f->info.frame_count, frames);
        const uint64_t frame_bytes = f->info.width * f->info.height * bpp;
        std::string all(frame_bytes * frames, '\0');
        for (uint64_t i = 0; i < frames; ++i)
            EXPECT_EQ(codec_file_read_frame(f, 0, i, 0, &all[i * frame_bytes]), 1);
        codec_file_close(f);
        // Each sample must be the oracle's value shifted up by 2^(bits allocated - 1). For rgb16
        // that is 6 bytes per pixel, the three samples in stored order.
        EXPECT_TRUE(all == kvtest::ReadFileBytes(dir.file(name + ".expect")));
        // The ends of the range: -2048 reads 30720, +2047 reads 34815 in 16
        // bits; -128 and +127 read 0 and 255 in 8.
        if (name.rfind("ct12_", 0) == 0 && name != "ct12_frames") {
            uint16_t first[2];
            // Copying into uint16_t reads the first two samples as 16-bit words without reading
            // through a char pointer.
            memcpy(first, all.data(), 4);
            EXPECT_EQ(first[0], 30720);
            EXPECT_EQ(first[1], 34815);
        }
        // The first four samples are -128, 127, -1 and 0. Adding 128 gives 0, 255, 127 and 128, so
        // the reader's order follows the signed order.
        if (name == "signed8") {
            EXPECT_EQ(static_cast<uint8_t>(all[0]), 0);
            EXPECT_EQ(static_cast<uint8_t>(all[1]), 255);
            EXPECT_EQ(static_cast<uint8_t>(all[2]), 127);
            EXPECT_EQ(static_cast<uint8_t>(all[3]), 128);
        }
    }
    // Seven files are written: six are opened and one is refused.
    EXPECT_EQ(checked, 7);
}

}  // namespace
