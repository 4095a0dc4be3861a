# Writes the files of the readers' interop table with the tools users have
# (PIL, tifffile, pydicom, OpenCV, GraphicsMagick, ImageMagick, GStreamer,
# ffmpeg, libtiff, libjpeg, dcmtk) and, for each file, what korvane must
# give: the frames as that tool decodes them, in korvane's layout, or the
# reason it refuses the file. Argument: the folder to write into. It writes
# manifest.tsv, one line per file with tab-separated fields:
#
#   file, writer, what decodes it (or reads it, for a refusal; "-" for
#   none), expectation, bytes per pixel, frames, width, height, file of the
#   expected frames, largest difference allowed (in sample levels), note
#
# The expectation is "equal" (the frames; a tolerance above 0 says why in
# the note), "unsupported" or "damaged", the last two followed by ":" and
# the key of the reader's reason where the row names it. Expected frames are tight rows, top
# row first, R, G, B, little-endian samples, in korvane's depth: signed
# samples offset by half their range, float samples taken as 0 ... 1 to 32
# bits, H.264 and I420 pictures converted with the integer formulas of the
# MP4 and AVI readers in the matrix and range the file says (BT.601 in
# limited range where it says nothing), or as the tool itself converts them.
import os
import struct
import subprocess
import sys

import numpy as np

out = sys.argv[1]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(8)
rows = []

# Stills have odd sizes (row padding, odd chroma); movies are 64 x 48, the
# smallest GStreamer takes that keeps its RGB rows unpadded.
W, H = 37, 23
MW, MH, MF = 64, 48, 6


def run(*args, **kwargs):
    # Files are named from the fixture folder: tiffcp reads "name,N" as page
    # N of "name", so a comma in the folder's path would cut it.
    args = [os.path.relpath(a, out) if isinstance(a, str) and a.startswith(out + os.sep) else a for a in args]
    kwargs.setdefault('cwd', out)
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if r.returncode != 0:
        raise RuntimeError('%s: %s' % (' '.join(map(str, args)), r.stderr.decode(errors='replace')))
    return r.stdout


def row(name, writer, decoder, expect, frames=None, bpp=0, tolerance=0, note=''):
    """A file and what korvane gives: `frames` (N, H, W[, 3]) in korvane's
    layout for "equal" rows."""
    want, count, height, width = '-', 0, 0, 0
    if expect == 'equal':
        frames = np.asarray(frames)
        assert frames.ndim in (3, 4), (name, frames.shape)
        count, height, width = frames.shape[:3]
        want = p(name + '.want')
        frames.astype(frames.dtype.newbyteorder('<')).tofile(want)
    rows.append('\t'.join([p(name), writer, decoder, expect, str(bpp), str(count), str(width), str(height), want,
                           str(tolerance), note or '-']))


def cut(name, source, writer, keep=0.6):
    data = open(p(source), 'rb').read()
    open(p(name), 'wb').write(data[:int(len(data) * keep)])
    row(name, '%s, cut to %d%%' % (writer, keep * 100), '-', 'damaged')


def u32_of_float(f):
    return (np.clip(np.nan_to_num(f.astype(np.float64)), 0, 1) * 4294967295.0).astype(np.uint64).astype(np.uint32)


def yuv_to_rgb(y, u, v, matrix=2, full=False):
    """RGB of I420 planes as the readers convert them: the coefficients of
    the matrix code (H.264's numbers; unspecified reads as BT.601) and
    range, times 1000 and rounded, each chroma sample serving its 2 x 2
    block, each sum divided by 1000 toward zero."""
    kr, kb = {1: (0.2126, 0.0722), 4: (0.30, 0.11), 7: (0.212, 0.087), 9: (0.2627, 0.0593),
              10: (0.2627, 0.0593)}.get(matrix, (0.299, 0.114))
    kg = 1 - kr - kb
    ys, cs = (1.0, 1.0) if full else (255 / 219, 255 / 224)
    r = lambda x: int(np.floor(1000 * x + 0.5))
    a, rv, gu, gv, bu = r(ys), r(cs * 2 * (1 - kr)), r(cs * 2 * (1 - kb) * kb / kg), r(cs * 2 * (1 - kr) * kr / kg), \
        r(cs * 2 * (1 - kb))
    h, w = y.shape
    y = y.astype(np.int64) - (0 if full else 16)
    u = u.astype(np.int64).repeat(2, 0).repeat(2, 1)[:h, :w] - 128
    v = v.astype(np.int64).repeat(2, 0).repeat(2, 1)[:h, :w] - 128
    byte = lambda n: np.clip(np.sign(n) * (np.abs(n) // 1000), 0, 255).astype(np.uint8)
    return np.stack([byte(a * y + rv * v), byte(a * y - gu * u - gv * v), byte(a * y + bu * u)], -1)


def i420_frames(raw, w, h, matrix=2, full=False):
    size = w * h * 3 // 2
    assert len(raw) % size == 0, len(raw)
    a = np.frombuffer(raw, np.uint8)
    out = []
    for k in range(len(raw) // size):
        f = a[k * size:(k + 1) * size]
        out.append(yuv_to_rgb(f[:w * h].reshape(h, w), f[w * h:w * h * 5 // 4].reshape(h // 2, w // 2),
                              f[w * h * 5 // 4:].reshape(h // 2, w // 2), matrix, full))
    return np.array(out)


def avi_frames(path):
    """The data of the video chunks of an AVI's first RIFF list, in order."""
    data = open(path, 'rb').read()
    at, frames = data.find(b'movi') + 4, []
    while at + 8 <= len(data) and data[at:at + 4] != b'idx1':
        size = struct.unpack('<I', data[at + 4:at + 8])[0]
        if data[at + 2:at + 4] in (b'dc', b'db'):
            frames.append(data[at + 8:at + 8 + size])
        at += 8 + size + (size & 1)
    return frames


def grey_of(a):
    """A decode given as RGB of a grey picture, as one channel."""
    assert np.array_equal(a[..., 0], a[..., 1]) and np.array_equal(a[..., 0], a[..., 2])
    return a[..., 0]


noise_rgb = rng.integers(0, 256, (H, W, 3)).astype(np.uint8)
noise_grey = rng.integers(0, 256, (H, W)).astype(np.uint8)
noise16 = rng.integers(0, 65536, (H, W)).astype(np.uint16)
# Smooth pictures for lossy codings, so that a fault shows above their noise.
yy, xx = np.mgrid[0:H, 0:W]
smooth_rgb = np.stack([xx * 6, yy * 9, 255 - xx * 3 - yy * 4], -1).clip(0, 255).astype(np.uint8)
open(p('noise.ppm'), 'wb').write(b'P6 %d %d 255\n' % (W, H) + noise_rgb.tobytes())
open(p('noise.pgm'), 'wb').write(b'P5 %d %d 255\n' % (W, H) + noise_grey.tobytes())
open(p('smooth.ppm'), 'wb').write(b'P6 %d %d 255\n' % (W, H) + smooth_rgb.tobytes())


# ---------------------------------------------------------------------------
# PIL: PNG modes, TIFF compressions and pages, BMP depths, JPEG kinds. Each
# file is decoded by PIL itself.
def make_pil():
    from PIL import Image, ImageSequence

    def decode(name):
        return [np.asarray(f.copy()) for f in ImageSequence.Iterator(Image.open(p(name)))]

    pal = Image.fromarray(noise_rgb).quantize(200)
    bw = Image.fromarray(noise_grey > 127)
    la = Image.fromarray(np.dstack([noise_grey, noise_grey[::-1, ::-1]]), 'LA')
    rgba = Image.fromarray(np.dstack([noise_rgb, noise_grey]), 'RGBA')
    i16 = Image.fromarray(noise16)
    assert i16.mode == 'I;16' and bw.mode == '1' and pal.mode == 'P'

    # PNG: every mode PIL writes. Alpha is dropped, palettes expanded.
    for mode, image, bpp in (('1', bw, 1), ('L', Image.fromarray(noise_grey), 1), ('LA', la, 1), ('P', pal, 3),
                             ('RGB', Image.fromarray(noise_rgb), 3), ('RGBA', rgba, 3), ('I16', i16, 2)):
        name = 'pil_%s.png' % mode.lower()
        image.save(p(name))
        if mode == 'P':
            frames = [np.asarray(Image.open(p(name)).convert('RGB'))]
        else:
            frames = decode(name)
        if mode == '1':
            frames = [f.astype(np.uint8) * 255 for f in frames]
        if mode in ('LA', 'RGBA'):
            frames = [f[..., :-1] if mode == 'RGBA' else f[..., 0] for f in frames]
        if mode == 'I16':
            frames = [f.astype(np.uint16) for f in frames]
        row(name, 'PIL', 'PIL', 'equal', frames, bpp)
    cut('pil_rgb_cut.png', 'pil_rgb.png', 'PIL')

    # TIFF: PIL's compressions. Deflate and Group 4 are not read.
    rgb = Image.fromarray(noise_rgb)
    for comp in ('raw', 'tiff_lzw', 'packbits'):
        name = 'pil_rgb_%s.tif' % comp.replace('tiff_', '')
        rgb.save(p(name), compression=comp)
        row(name, 'PIL', 'PIL', 'equal', decode(name), 3)
    rgb.save(p('pil_rgb_deflate.tif'), compression='tiff_deflate')
    row('pil_rgb_deflate.tif', 'PIL', 'PIL', 'unsupported:tiff.compression', note='Deflate is not read (README)')
    bw.save(p('pil_1_group4.tif'), compression='group4')
    row('pil_1_group4.tif', 'PIL', 'PIL', 'unsupported:tiff.compression', note='Group 4 is not read (README)')
    bw.save(p('pil_1.tif'))
    row('pil_1.tif', 'PIL', 'PIL', 'equal', [f.astype(np.uint8) * 255 for f in decode('pil_1.tif')], 1)
    Image.fromarray(noise_grey).save(p('pil_l_lzw.tif'), compression='tiff_lzw')
    row('pil_l_lzw.tif', 'PIL', 'PIL', 'equal', decode('pil_l_lzw.tif'), 1)
    i16.save(p('pil_i16.tif'))
    row('pil_i16.tif', 'PIL', 'PIL', 'equal', decode('pil_i16.tif'), 2)
    pal.save(p('pil_p.tif'))
    row('pil_p.tif', 'PIL', 'PIL', 'equal', [np.asarray(Image.open(p('pil_p.tif')).convert('RGB'))], 3)
    floats = rng.uniform(-0.25, 1.25, (H, W)).astype(np.float32)
    Image.fromarray(floats, 'F').save(p('pil_f.tif'))
    row('pil_f.tif', 'PIL', 'PIL', 'equal', [u32_of_float(f) for f in decode('pil_f.tif')], 4,
        note='float samples taken as 0 ... 1 and clipped (README)')
    # Pages: three of one size, LZW.
    pages = [Image.fromarray(np.roll(noise_rgb, 5 * k, axis=1)) for k in range(3)]
    pages[0].save(p('pil_pages.tif'), save_all=True, append_images=pages[1:], compression='tiff_lzw')
    row('pil_pages.tif', 'PIL', 'PIL', 'equal', decode('pil_pages.tif'), 3)
    cmyk = Image.fromarray(noise_rgb).convert('CMYK')
    cmyk.save(p('pil_cmyk.tif'))
    row('pil_cmyk.tif', 'PIL', 'PIL', 'equal', [np.asarray(Image.open(p('pil_cmyk.tif')).convert('RGB'))], 3)

    # BMP: 1, 8 (grey and colour palettes), 24 and 32 bits.
    for mode, image, bpp in (('1', bw, 3), ('L', Image.fromarray(noise_grey), 1), ('P', pal, 3),
                             ('RGB', rgb, 3), ('RGBA', rgba, 3)):
        name = 'pil_%s.bmp' % mode.lower()
        image.save(p(name))
        frames = [np.asarray(Image.open(p(name)).convert('RGB'))]
        if bpp == 1:
            frames = [grey_of(f) for f in frames]
        row(name, 'PIL', 'PIL', 'equal', frames, bpp,
            note='8-bit grey: the palette is the full grey ramp' if bpp == 1 else '')

    # JPEG: grey, colour, progressive, CMYK.
    smooth = Image.fromarray(smooth_rgb)
    smooth.convert('L').save(p('pil_l.jpg'), quality=90)
    row('pil_l.jpg', 'PIL', 'PIL (libjpeg)', 'equal', decode('pil_l.jpg'), 1)
    smooth.save(p('pil_rgb.jpg'), quality=90)
    row('pil_rgb.jpg', 'PIL', 'PIL (libjpeg)', 'equal', decode('pil_rgb.jpg'), 3)
    smooth.save(p('pil_progressive.jpeg'), quality=90, progressive=True)
    row('pil_progressive.jpeg', 'PIL', 'PIL (libjpeg)', 'equal', decode('pil_progressive.jpeg'), 3)
    smooth.convert('CMYK').save(p('pil_cmyk.jpg'), quality=95)
    row('pil_cmyk.jpg', 'PIL', 'PIL (libjpeg), its CMYK to RGB', 'equal',
        [np.asarray(Image.open(p('pil_cmyk.jpg')).convert('RGB'))], 3, 1,
        'PIL rounds the products of the inks, korvane truncates them')
    cut('pil_rgb_cut.jpg', 'pil_rgb.jpg', 'PIL')


# ---------------------------------------------------------------------------
# tifffile: signed samples, stacks, ImageJ's layout, byte orders and the
# layouts the reader does not take. Decoded by tifffile.
def make_tifffile():
    import tifffile

    def decode(name):
        with tifffile.TiffFile(p(name)) as tf:
            return np.array([pg.asarray() for pg in tf.pages])

    for dt, bpp in (('i1', 1), ('i2', 2), ('i4', 4)):
        info = np.iinfo(dt)
        a = rng.integers(info.min, info.max, (H, W), endpoint=True).astype(dt)
        a.reshape(-1)[:4] = [info.min, info.max, -1, 0]
        name = 'tifffile_int%d.tif' % (info.bits)
        tifffile.imwrite(p(name), a)
        d = decode(name).astype(np.int64) + (1 << (info.bits - 1))
        row(name, 'tifffile', 'tifffile', 'equal', d.astype('u%d' % (info.bits // 8)), bpp,
            note='signed: value + 2^(bits-1)')
    a = rng.integers(-32768, 32767, (H, W, 3), endpoint=True).astype('i2')
    tifffile.imwrite(p('tifffile_int16_rgb.tif'), a, photometric='rgb')
    row('tifffile_int16_rgb.tif', 'tifffile', 'tifffile', 'equal',
        (decode('tifffile_int16_rgb.tif').astype(np.int64) + 32768).astype(np.uint16), 6,
        note='signed: value + 2^(bits-1)')

    N = 5
    stacks = (('u8', rng.integers(0, 256, (N, H, W)).astype('u1'), 1),
              ('u16', rng.integers(0, 65536, (N, H, W)).astype('u2'), 2),
              ('f32', rng.uniform(-0.25, 1.25, (N, H, W)).astype('f4'), 4))
    for tag, a, bpp in stacks:
        for kind, kwargs in (('stack', dict(photometric='minisblack')), ('imagej', dict(imagej=True)),
                             ('imagej_one_directory', dict(imagej=True, truncate=True))):
            name = 'tifffile_%s_%s.%s' % (kind, tag, 'tiff' if kind == 'stack' else 'tif')
            tifffile.imwrite(p(name), a, **kwargs)
            d = tifffile.imread(p(name))
            assert d.shape == a.shape, (name, d.shape)
            row(name, 'tifffile', 'tifffile', 'equal', u32_of_float(d) if tag == 'f32' else d, bpp,
                note='float samples taken as 0 ... 1 and clipped (README)' if tag == 'f32' else '')
    a = rng.integers(0, 65536, (3, H, W)).astype('u2')
    tifffile.imwrite(p('tifffile_big_endian_u16.tif'), a, byteorder='>', photometric='minisblack')
    row('tifffile_big_endian_u16.tif', 'tifffile', 'tifffile', 'equal', decode('tifffile_big_endian_u16.tif'), 2)
    rgb16 = rng.integers(0, 65536, (H, W, 3)).astype('u2')
    tifffile.imwrite(p('tifffile_rgb16.tif'), rgb16, photometric='rgb')
    row('tifffile_rgb16.tif', 'tifffile', 'tifffile', 'equal', decode('tifffile_rgb16.tif'), 6)
    refused = (('tifffile_tiled.tif', dict(tile=(16, 16)), 'tiled', 'tiled pages are not read (README)'),
               ('tifffile_planar.tif', dict(planarconfig='separate', photometric='rgb'), 'planar',
                'samples in planes are not read (README)'),
               ('tifffile_bigtiff.tif', dict(bigtiff=True), 'bigtiff', 'BigTIFF is not read (README)'),
               ('tifffile_zlib.tif', dict(compression='zlib'), 'compression', 'Deflate is not read (README)'))
    for name, kwargs, reason, note in refused:
        tifffile.imwrite(p(name), rng.integers(0, 256, (H, W, 3)).astype('u1'), **kwargs)
        row(name, 'tifffile', 'tifffile', 'unsupported:tiff.' + reason, note=note)


# ---------------------------------------------------------------------------
# TIFF layouts that libtiff reads and korvane does not take: 10- and 14-bit
# samples packed as the format packs them (ImageMagick writes them), one
# large strip and 17 pages; samples of unequal depths, which no tool here
# writes (libtiff refuses them too), written field by field.
def make_tiff_layouts():
    for bits in (10, 14):
        bands = np.where(np.arange(2048)[:, None] // 64 % 2 == 1, 65535, 0) + np.zeros((1, 2048), np.int64)
        open(p('bands.pgm'), 'wb').write(b'P5 2048 2048 65535\n' + bands.astype('>u2').tobytes())
        name = 'im_packed%d_one_strip.tif' % bits
        run('convert', p('bands.pgm'), '-depth', str(bits), '-compress', 'RLE', '-define',
            'tiff:rows-per-strip=2048', p(name))
        run('tiffinfo', '-D', p(name))
        row(name, 'ImageMagick', 'libtiff (tiffinfo -D)', 'unsupported:tiff.packing',
            note='%d-bit samples in the format\'s own packing are not read (README)' % bits)
        name = 'im_packed%d_pages17.tif' % bits
        run('convert', p('noise.pgm'), '-duplicate', '16', '-depth', str(bits), '-compress', 'LZW', p(name))
        run('tiffinfo', '-D', p(name))
        row(name, 'ImageMagick', 'libtiff (tiffinfo -D)', 'unsupported:tiff.packing',
            note='17 pages of %d-bit samples in the format\'s own packing are not read (README)' % bits)
    os.remove(p('bands.pgm'))

    def write_tiff(path, bits, samples, photometric, data):
        tags = [(256, 4, [W]), (257, 4, [H]), (258, 3, bits), (259, 3, [1]), (262, 3, [photometric]),
                (273, 4, [8]), (277, 3, [samples]), (278, 4, [H]), (279, 4, [len(data)]), (338, 3, [2])]
        body = bytearray(b'II*\0' + struct.pack('<I', 8 + len(data)) + data)
        extra = bytearray()
        entries = b''
        table_at = 8 + len(data) + 2 + 12 * len(tags) + 4
        for tag, typ, values in tags:
            raw = struct.pack('<' + ('H' if typ == 3 else 'I') * len(values), *values)
            if len(raw) > 4:
                entries += struct.pack('<HHII', tag, typ, len(values), table_at + len(extra))
                extra += raw
            else:
                entries += struct.pack('<HHI', tag, typ, len(values)) + raw.ljust(4, b'\0')
        open(path, 'wb').write(bytes(body + struct.pack('<H', len(tags)) + entries + b'\0\0\0\0' + extra))

    # libtiff's predictors: the horizontal one over 16-bit samples is
    # undone; over 32-bit integers and floats, and the floating-point one,
    # they are not.
    from PIL import Image
    tifffile_write = __import__('tifffile').imwrite
    tifffile_write(p('u16.tif'), noise16)
    tifffile_write(p('i32.tif'), rng.integers(-2**31, 2**31 - 1, (H, W)).astype('i4'))
    tifffile_write(p('f32.tif'), rng.uniform(0, 1, (H, W)).astype('f4'))
    run('tiffcp', '-c', 'lzw:2', p('u16.tif'), p('tiffcp_u16_lzw_predictor.tif'))
    row('tiffcp_u16_lzw_predictor.tif', 'libtiff (tiffcp)', 'PIL (libtiff)', 'equal',
        [np.asarray(Image.open(p('tiffcp_u16_lzw_predictor.tif'))).astype(np.uint16)], 2)
    for name, source, scheme in (('tiffcp_i32_lzw_predictor.tif', 'i32.tif', 'lzw:2'),
                                 ('tiffcp_f32_lzw_predictor.tif', 'f32.tif', 'lzw:2'),
                                 ('tiffcp_f32_lzw_float_predictor.tif', 'f32.tif', 'lzw:3')):
        run('tiffcp', '-c', scheme, p(source), p(name))
        run('tiffinfo', '-D', p(name))
        row(name, 'libtiff (tiffcp)', 'libtiff (tiffinfo -D)', 'unsupported:tiff.predictor',
            note='the predictor over 32-bit samples and the floating-point one are not undone (README)')

    for name, bits, samples, photometric in (('unequal_grey_16_8.tif', [16, 8], 2, 1),
                                             ('unequal_rgb_8_8_8_16.tif', [8, 8, 8, 16], 4, 2)):
        write_tiff(p(name), bits, samples, photometric, bytes(W * H * 5))
        r = subprocess.run(['tiffinfo', '-D', p(name)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        assert r.returncode != 0 or b'rror' in r.stderr, name
        row(name, 'by hand (no tool here writes it)', 'libtiff refuses it', 'unsupported:tiff.unequal_samples',
            note='samples of unequal depths are not read (README)')


# ---------------------------------------------------------------------------
# TIFF pages: files without the tags that have defaults, a first page that
# cannot be read, pages of other sizes, compressions, depths and colours,
# hyperstacks, and a description that ends the file. Decoded by the tool
# that wrote them.
def make_tiff_pages():
    import tifffile
    from PIL import Image, ImageSequence

    def decode(name):
        with tifffile.TiffFile(p(name)) as tf:
            return np.array([pg.asarray() for pg in tf.pages])

    def drop_tags(name, tags):
        """Takes `tags` out of every directory, as writers that leave them
        out make the file."""
        d = bytearray(open(p(name), 'rb').read())
        o = '<' if d[:2] == b'II' else '>'
        at = struct.unpack_from(o + 'I', d, 4)[0]
        while at:
            n = struct.unpack_from(o + 'H', d, at)[0]
            entries = [bytes(d[at + 2 + 12 * i:at + 14 + 12 * i]) for i in range(n)]
            following = struct.unpack_from(o + 'I', d, at + 2 + 12 * n)[0]
            kept = [e for e in entries if struct.unpack_from(o + 'H', e)[0] not in tags]
            block = struct.pack(o + 'H', len(kept)) + b''.join(kept) + struct.pack(o + 'I', following)
            d[at:at + 6 + 12 * n] = block.ljust(6 + 12 * n, b'\0')
            at = following
        open(p(name), 'wb').write(bytes(d))

    def luma(c):
        c = c.astype(np.int64)
        r, g, b = c[..., 0], c[..., 1], c[..., 2]
        return np.where((r == g) & (g == b), r, (299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)

    # Without RowsPerStrip (the whole page one strip) and without
    # PhotometricInterpretation (one sample: black is zero).
    a = rng.integers(-32768, 32767, (10, 10), endpoint=True).astype('i2')
    tifffile.imwrite(p('tifffile_i16_no_rows_no_photometric.tif'), a)
    drop_tags('tifffile_i16_no_rows_no_photometric.tif', {262, 278})
    row('tifffile_i16_no_rows_no_photometric.tif', 'tifffile, RowsPerStrip and Photometric left out', 'tifffile',
        'equal', (decode('tifffile_i16_no_rows_no_photometric.tif').astype(np.int64) + 32768).astype(np.uint16), 2,
        note='one strip; one sample without Photometric is black-is-zero (README)')
    f32 = rng.uniform(-0.25, 1.25, (128, 128)).astype('f4')
    tifffile.imwrite(p('tifffile_f32_no_rows.tif'), f32)
    drop_tags('tifffile_f32_no_rows.tif', {278})
    row('tifffile_f32_no_rows.tif', 'tifffile, RowsPerStrip left out', 'tifffile', 'equal',
        u32_of_float(decode('tifffile_f32_no_rows.tif')), 4)
    tifffile.imwrite(p('tifffile_rgba_no_photometric.tif'), rng.integers(0, 256, (43, 55, 4)).astype('u1'),
                     photometric='rgb', extrasamples=['unassalpha'])
    drop_tags('tifffile_rgba_no_photometric.tif', {262})
    assert decode('tifffile_rgba_no_photometric.tif').shape == (1, 43, 55, 4)
    row('tifffile_rgba_no_photometric.tif', 'tifffile, Photometric left out', 'tifffile',
        'unsupported:tiff.photometric_missing', note='four samples without Photometric: no colour space')
    # Palette, float and grey pages, LZW: the palette page sets RGB frames.
    pal = Image.fromarray(noise_rgb).quantize(200)
    floats = rng.uniform(-0.25, 1.25, (H, W)).astype(np.float32)
    pal.save(p('pil_palette_float_grey_no_rows.tif'), save_all=True, compression='tiff_lzw',
             append_images=[Image.fromarray(floats, 'F'), Image.fromarray(noise_grey)])
    drop_tags('pil_palette_float_grey_no_rows.tif', {278})
    pages = [f.copy() for f in ImageSequence.Iterator(Image.open(p('pil_palette_float_grey_no_rows.tif')))]
    assert [f.mode for f in pages] == ['P', 'F', 'L']
    grey_rgb = lambda g: np.repeat(g[..., None], 3, axis=2)
    row('pil_palette_float_grey_no_rows.tif', 'PIL, RowsPerStrip left out', 'PIL', 'equal',
        [np.asarray(pages[0].convert('RGB')), grey_rgb((u32_of_float(np.asarray(pages[1])) >> 24).astype(np.uint8)),
         grey_rgb(np.asarray(pages[2]))], 3, note='float and grey pages converted to the palette page\'s RGB')

    # A first page that cannot be read refuses the file, whatever follows.
    run('convert', p('noise.pgm'), '-threshold', '50%', '-type', 'bilevel', '-compress', 'Group4', p('g4.tif'))
    run('convert', p('noise.pgm'), '-compress', 'RLE', p('packbits.tif'))
    run('tiffcp', p('g4.tif'), p('packbits.tif'), p('tiffcp_group4_then_packbits.tif'))
    run('tiffinfo', '-D', p('tiffcp_group4_then_packbits.tif'))
    row('tiffcp_group4_then_packbits.tif', 'ImageMagick, pages joined by tiffcp', 'libtiff (tiffinfo -D)',
        'unsupported:tiff.compression', note='the first page decides the file (README)')

    # Pages of another size or compression are left out; pages of another
    # depth or colour converted to the first page's.
    sizes = [rng.integers(0, 256, (s, s)).astype('u1') for s in (10, 10, 20)]
    with tifffile.TiffWriter(p('tifffile_sizes_10_10_20.tif')) as tw:
        for q in sizes:
            tw.write(q, photometric='minisblack')
    row('tifffile_sizes_10_10_20.tif', 'tifffile', 'tifffile', 'equal', sizes[:2], 1,
        note='the page of another size is left out (README)')
    images = [Image.fromarray(rng.integers(0, 256, (h, w)).astype('u1')) for h, w in ((H, W), (H + 4, W), (H, W + 3))]
    images[0].save(p('pil_three_sizes.tif'), save_all=True, append_images=images[1:])
    row('pil_three_sizes.tif', 'PIL', 'PIL', 'equal', [np.asarray(images[0])], 1,
        note='pages of other sizes are left out (README)')
    four = [rng.integers(0, 256, (H, W)).astype('u1') for _ in range(4)]
    with tifffile.TiffWriter(p('tifffile_deflate_page2.tif')) as tw:
        for k, q in enumerate(four):
            tw.write(q, photometric='minisblack', compression='zlib' if k == 1 else None)
    row('tifffile_deflate_page2.tif', 'tifffile', 'tifffile', 'equal', [four[0], four[2], four[3]], 1,
        note='the Deflate page is left out (README)')
    u16 = rng.integers(0, 65536, (H, W)).astype('u2')
    colour = rng.integers(0, 256, (H, W, 3)).astype('u1')
    with tifffile.TiffWriter(p('tifffile_grey8_u16_rgb.tif')) as tw:
        tw.write(four[0], photometric='minisblack')
        tw.write(u16, photometric='minisblack')
        tw.write(colour, photometric='rgb')
    d = [pg.asarray() for pg in tifffile.TiffFile(p('tifffile_grey8_u16_rgb.tif')).pages]
    row('tifffile_grey8_u16_rgb.tif', 'tifffile', 'tifffile', 'equal', [d[0], (d[1] >> 8).astype('u1'), luma(d[2])],
        1, note='a 16-bit page in an 8-bit file reads v >> 8, an RGB page its grey (README)')

    # Hyperstacks: every plane a frame in file order, channel fastest.
    planes = rng.integers(0, 65536, (2, 4, 3, H, W)).astype('u2')
    tifffile.imwrite(p('tifffile_imagej_hyperstack.tif'), planes, imagej=True, metadata={'axes': 'TZCYX'})
    tifffile.imwrite(p('tifffile_ome_tzcyx.ome.tif'), planes, ome=True, metadata={'axes': 'TZCYX'})
    for name in ('tifffile_imagej_hyperstack.tif', 'tifffile_ome_tzcyx.ome.tif'):
        d = decode(name)
        assert np.array_equal(d, planes.reshape(-1, H, W)), name
        row(name, 'tifffile', 'tifffile', 'equal', d, 2, note='planes in file order: channel, slice, time (README)')

    # A description that is the file's last bytes, with no NUL after it.
    text = b'{"truncated": true, "shape":'
    data = bytearray(b'II*\0' + struct.pack('<I', 8 + W * H) + noise_grey.tobytes())
    tags = [(256, 4, W), (257, 4, H), (258, 3, 8), (259, 3, 1), (262, 3, 1), (270, 2, None), (273, 4, 8),
            (277, 3, 1), (278, 4, H), (279, 4, W * H)]
    at = len(data) + 2 + 12 * len(tags) + 4
    data += struct.pack('<H', len(tags))
    for tag, typ, value in tags:
        if tag == 270:
            data += struct.pack('<HHII', tag, typ, len(text), at)
        else:
            data += struct.pack('<HHI', tag, typ, 1) + struct.pack('<H' if typ == 3 else '<I', value).ljust(4, b'\0')
    data += b'\0\0\0\0' + text
    open(p('description_at_end.tif'), 'wb').write(bytes(data))
    row('description_at_end.tif', 'by hand', 'tifffile', 'equal', decode('description_at_end.tif'), 1,
        note='the description is scanned no further than its bytes')


# ---------------------------------------------------------------------------
# GraphicsMagick and ImageMagick: OS/2 bitmaps, 4- and 16-bit and
# run-length BMP, 32-bit BMP with alpha, interlaced 16-bit PNG, progressive
# and CMYK JPEG. Each is decoded by the tool that wrote it.
def make_magick():
    def decode(tool, name, channels, depth=8):
        raw = run(*tool, p(name), '-depth', str(depth), '-endian', 'MSB', ('rgb:-' if channels == 3 else 'gray:-'))
        a = np.frombuffer(raw, '>u2' if depth == 16 else np.uint8)
        return a.reshape((1, -1, W, 3) if channels == 3 else (1, -1, W)).astype('u2' if depth == 16 else 'u1')

    gm, im = ('gm', 'convert'), ('convert',)
    # OS/2 1.x bitmaps: GraphicsMagick's BMP2 writes 24 bits, and an 8-bit
    # palette for fewer colours, a 1-bit one for two.
    run('gm', 'convert', p('noise.ppm'), 'BMP2:' + p('gm_os2_24.bmp'))
    run('gm', 'convert', p('noise.ppm'), '-colors', '200', 'BMP2:' + p('gm_os2_8.bmp'))
    run('gm', 'convert', p('noise.ppm'), '-colors', '16', 'BMP2:' + p('gm_os2_4.bmp'))
    run('gm', 'convert', p('noise.pgm'), '-monochrome', 'BMP2:' + p('gm_os2_1.bmp'))
    for name, bits in (('gm_os2_24.bmp', 24), ('gm_os2_8.bmp', 8), ('gm_os2_4.bmp', 4), ('gm_os2_1.bmp', 1)):
        head = open(p(name), 'rb').read()
        assert struct.unpack('<IHHHH', head[14:26])[0] == 12 and struct.unpack('<H', head[24:26])[0] == bits, name
        row(name, 'GraphicsMagick', 'GraphicsMagick', 'equal', decode(gm, name, 3), 3)
    run('convert', p('noise.ppm'), '-colors', '16', 'BMP3:' + p('im_4.bmp'))
    assert struct.unpack('<H', open(p('im_4.bmp'), 'rb').read()[28:30])[0] == 4
    row('im_4.bmp', 'ImageMagick', 'ImageMagick', 'equal', decode(im, 'im_4.bmp', 3), 3)
    # 16-bit bit fields: channels of 4, 5 and 6 bits widened to 8.
    for subtype in ('RGB565', 'RGB555', 'ARGB4444', 'ARGB1555'):
        name = 'im_%s.bmp' % subtype.lower()
        run('convert', p('noise.ppm'), *(['-alpha', 'set'] if subtype.startswith('A') else []), '-define',
            'bmp:subtype=' + subtype, p(name))
        assert struct.unpack('<H', open(p(name), 'rb').read()[28:30])[0] == 16, name
        d, decoder, note = decode(im, name, 3), 'ImageMagick', 'alpha is dropped' if subtype.startswith('A') else ''
        if subtype == 'ARGB4444':
            # ImageMagick (and ffmpeg) widen 4-bit fields as v x 16, so that
            # 15 reads 240; korvane repeats the bits, as for 5- and 6-bit
            # fields and 4-bit grey (v x 17).
            assert d.max() == 240 and not (d % 16).any()
            d, decoder = d + d // 16, 'ImageMagick, its v x 16 as v x 17'
            note = 'alpha is dropped; 4-bit fields reach full scale (ImageMagick and ffmpeg stop at 240)'
        row(name, 'ImageMagick', decoder, 'equal', d, 3, note=note)
    # Grey of 2 and 4 bits widened to 8.
    for bits in (2, 4):
        for ext in ('png', 'tif'):
            name = 'im_grey%d.%s' % (bits, ext)
            run('convert', p('noise.pgm'), '-depth', str(bits), *(['-define', 'png:bit-depth=%d' % bits, '-define',
                'png:color-type=0'] if ext == 'png' else ['-compress', 'none']), p(name))
            row(name, 'ImageMagick', 'ImageMagick', 'equal', decode(im, name, 1), 1)
    run('convert', p('noise.ppm'), p('noise.pgm'), '-alpha', 'off', '-compose', 'CopyOpacity', '-composite',
        p('im_argb.bmp'))
    row('im_argb.bmp', 'ImageMagick', 'ImageMagick', 'equal', decode(im, 'im_argb.bmp', 3), 3,
        note='alpha is dropped')
    run('convert', p('noise.ppm'), '-colors', '200', '-compress', 'RLE', 'BMP3:' + p('im_rle8.bmp'))
    row('im_rle8.bmp', 'ImageMagick', 'ImageMagick', 'unsupported', note='run-length BMP is not read (README)')
    # PNG: 16-bit RGB, interlaced.
    rgb16 = rng.integers(0, 65536, (H, W, 3)).astype('>u2')
    open(p('noise16.ppm'), 'wb').write(b'P6 %d %d 65535\n' % (W, H) + rgb16.tobytes())
    run('convert', p('noise16.ppm'), '-interlace', 'PNG', p('im_rgb16_interlaced.png'))
    row('im_rgb16_interlaced.png', 'ImageMagick', 'ImageMagick', 'equal',
        decode(im, 'im_rgb16_interlaced.png', 3, 16), 6)
    # JPEG: progressive and CMYK.
    run('convert', p('smooth.ppm'), '-quality', '90', '-interlace', 'Plane', p('im_progressive.jpg'))
    row('im_progressive.jpg', 'ImageMagick', 'ImageMagick', 'equal', decode(im, 'im_progressive.jpg', 3), 3)
    run('cjpeg', '-arithmetic', '-outfile', p('cjpeg_arithmetic.jpg'), p('smooth.ppm'))
    data = run('djpeg', '-pnm', p('cjpeg_arithmetic.jpg'))
    row('cjpeg_arithmetic.jpg', 'libjpeg (cjpeg)', 'libjpeg (djpeg)', 'equal',
        np.frombuffer(data[len(data) - W * H * 3:], np.uint8).reshape(1, H, W, 3), 3)
    run('convert', p('smooth.ppm'), '-colorspace', 'CMYK', '-quality', '95', p('im_cmyk.jpg'))
    row('im_cmyk.jpg', 'ImageMagick', 'ImageMagick', 'equal', decode(im, 'im_cmyk.jpg', 3), 3, 1,
        'ImageMagick rounds the products of the inks, korvane truncates them')


# ---------------------------------------------------------------------------
# OpenCV: its own MJPEG writer (colour and grey), decoded by its own
# reader; its PNG, TIFF and BMP stills, decoded by imread.
def make_opencv():
    import cv2
    # Blurred noise: among 30 such frames OpenCV's writer ends some scans a
    # few bits short ("premature end of data segment" in libjpeg's words).
    frames = [cv2.GaussianBlur(rng.integers(0, 256, (MH, MW, 3)).astype(np.uint8), (5, 5), 0) for _ in range(30)]
    shorts = 0
    for colour in (True, False):
        name = 'opencv_mjpeg_%s.avi' % ('colour' if colour else 'grey')
        w = cv2.VideoWriter(p(name), cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*'MJPG'), 25, (MW, MH), colour)
        assert w.isOpened()
        for f in frames:
            w.write(f[..., ::-1] if colour else cv2.cvtColor(f, cv2.COLOR_RGB2GRAY))
        w.release()
        c = cv2.VideoCapture(p(name), cv2.CAP_OPENCV_MJPEG)
        got = []
        # libjpeg's warnings go to the standard error stream: counted below.
        saved = os.dup(2)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
        try:
            while True:
                ok, f = c.read()
                if not ok:
                    break
                got.append(f[..., ::-1] if colour else grey_of(f))
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        c.release()
        short = sum(b'remature end' in subprocess.run(['djpeg', '-outfile', os.devnull], input=jpeg,
                                                       stderr=subprocess.PIPE).stderr
                    for jpeg in avi_frames(p(name)))
        shorts += short
        row(name, 'OpenCV', 'OpenCV (its MJPEG reader)', 'equal', got, 3 if colour else 1,
            note='%d of %d frames end their scan a few bits short' % (short, len(got)))
    assert shorts > 0, 'no frame of OpenCV\'s writer ends its scan short: the rows miss that case'
    for name, image, bpp in (('opencv_rgb16.png', np.dstack([noise16] * 3) // [1, 3, 7], 6),
                             ('opencv_grey16.tif', noise16, 2),
                             ('opencv_rgb.tif', noise_rgb, 3),
                             ('opencv_grey.bmp', noise_grey, 1),
                             ('opencv_rgb.bmp', noise_rgb, 3)):
        image = image.astype(np.uint16 if bpp in (2, 6) else np.uint8)
        cv2.imwrite(p(name), image[..., ::-1] if image.ndim == 3 else image)
        d = cv2.imread(p(name), cv2.IMREAD_UNCHANGED)
        row(name, 'OpenCV', 'OpenCV', 'equal', [d[..., ::-1] if d.ndim == 3 else d], bpp)
    f32 = rng.uniform(-0.25, 1.25, (H, W)).astype(np.float32)
    cv2.imwrite(p('opencv_f32.tif'), f32)
    d = cv2.imread(p('opencv_f32.tif'), cv2.IMREAD_UNCHANGED)
    row('opencv_f32.tif', 'OpenCV', 'OpenCV', 'equal', [u32_of_float(d)], 4,
        note='float samples taken as 0 ... 1 and clipped (README)')


# ---------------------------------------------------------------------------
# GStreamer: avimux with raw and JPEG frames, mp4mux with x264enc's H.264.
# Expected frames come from GStreamer's own demuxers and decoders: raw
# frames converted to RGB by videoconvert, JPEG frames decoded by libjpeg
# (through PIL; GStreamer's jpegdec hands out I420 only), I420 frames and
# H.264 pictures as GStreamer decodes them (I420) with the readers' integer
# conversion in the matrix GStreamer's own RGB takes (BT.601).
def make_gstreamer():
    from PIL import Image

    def gst(*pipeline):
        # gst-launch takes the pipeline as words: its files are named from
        # the fixture folder (the working folder of run), whose path may hold
        # blanks.
        run('gst-launch-1.0', '-q', *' '.join(pipeline).replace(out + os.sep, '').split())

    source = ('videotestsrc num-buffers=%d pattern=smpte ! video/x-raw,width=%d,height=%d,framerate=25/1'
              % (MF, MW, MH))

    def own_rgb(name, want):
        # How far GStreamer's own RGB lies from that: videoconvert takes
        # BT.601 at this size, as the stream signals or by default, and
        # rounds where the readers truncate.
        gst('filesrc location=' + p(name), '! decodebin ! videoconvert ! video/x-raw,format=RGB',
            '! filesink location=' + p(name + '.rgb'))
        rgb = frames_of(open(p(name + '.rgb'), 'rb').read(), 3)
        d = np.abs(rgb.astype(np.int64) - want)
        # The same matrix within videoconvert's coarser fixed point: another
        # matrix is 30 levels away and more.
        assert d.max() <= 8, (name, d.max())
        return 'GStreamer\'s own RGB (BT.601) is up to %d levels off, %.1f on average' % (d.max(), d.mean())

    def frames_of(raw, channels):
        a = np.frombuffer(raw, np.uint8)
        return a.reshape(-1, MH, MW, channels) if channels > 1 else a.reshape(-1, MH, MW)

    for fmt in ('BGR', 'BGRx', 'I420', 'GRAY8', 'YUY2'):
        name = 'gst_raw_%s.avi' % fmt.lower()
        gst(source + ',format=' + fmt, '! avimux ! filesink location=' + p(name))
        if fmt in ('BGR', 'BGRx'):
            gst('filesrc location=' + p(name), '! avidemux ! videoconvert ! video/x-raw,format=RGB',
                '! filesink location=' + p(name + '.rgb'))
            row(name, 'GStreamer', 'GStreamer (avidemux, videoconvert)', 'equal',
                frames_of(open(p(name + '.rgb'), 'rb').read(), 3), 3)
        elif fmt == 'I420':
            gst('filesrc location=' + p(name), '! avidemux ! video/x-raw,format=I420',
                '! filesink location=' + p(name + '.yuv'))
            want = i420_frames(open(p(name + '.yuv'), 'rb').read(), MW, MH)
            row(name, 'GStreamer', 'GStreamer (avidemux), BT.601', 'equal', want, 3,
                note='an AVI says nothing of its colours: BT.601 limited range (README); ' + own_rgb(name, want))
        else:
            tag = {'GRAY8': 'Y800', 'YUY2': 'YUY2'}[fmt]
            row(name, 'GStreamer', '-', 'unsupported', note='%s raw frames are not read (README)' % tag)
    name = 'gst_mjpeg.avi'
    gst(source, '! jpegenc ! avimux ! filesink location=' + p(name))
    os.makedirs(p('gst_mjpeg'))
    gst('filesrc location=' + p(name), '! avidemux ! multifilesink location=' + p('gst_mjpeg/%03d.jpg'))
    jpegs = sorted(os.listdir(p('gst_mjpeg')))
    row(name, 'GStreamer', 'GStreamer (avidemux), libjpeg', 'equal',
        [np.asarray(Image.open(p('gst_mjpeg/' + j)).convert('RGB')) for j in jpegs], 3)
    name = 'gst_mjpeg_grey.avi'
    gst(source + ',format=GRAY8', '! jpegenc ! avimux ! filesink location=' + p(name))
    os.makedirs(p('gst_mjpeg_grey'))
    gst('filesrc location=' + p(name), '! avidemux ! multifilesink location=' + p('gst_mjpeg_grey/%03d.jpg'))
    jpegs = sorted(os.listdir(p('gst_mjpeg_grey')))
    row(name, 'GStreamer', 'GStreamer (avidemux), libjpeg', 'equal',
        [np.asarray(Image.open(p('gst_mjpeg_grey/' + j))) for j in jpegs], 1)
    for tag, encoder, mux, expect, note in (
            ('h264', 'x264enc bframes=0', 'mp4mux', 'equal',
             'x264enc signals BT.601; pictures converted so (README)'),
            ('h264_bframes', 'x264enc bframes=2', 'mp4mux', 'unsupported', 'B-frames are not read (README)'),
            ('h264_fragmented', 'x264enc bframes=0', 'mp4mux fragment-duration=80', 'unsupported',
             'fragmented MP4 is not read (README)')):
        name = 'gst_%s.mp4' % tag
        gst(source + ',format=I420', '!', encoder, '! h264parse !', mux, '! filesink location=' + p(name))
        if expect == 'equal':
            gst('filesrc location=' + p(name), '! qtdemux ! h264parse ! avdec_h264 ! video/x-raw,format=I420',
                '! filesink location=' + p(name + '.yuv'))
            # The matrix x264enc signals, as ffprobe reads it.
            space = run('ffprobe', '-v', 'error', '-select_streams', 'v', '-show_entries', 'stream=color_space',
                        '-of', 'csv=p=0', p(name)).decode().strip()
            assert space in ('smpte170m', 'bt470bg'), space
            want = i420_frames(open(p(name + '.yuv'), 'rb').read(), MW, MH, 6)
            row(name, 'GStreamer', 'GStreamer (qtdemux, avdec_h264), BT.601', 'equal', want, 3,
                note=note + '; ' + own_rgb(name, want))
        else:
            row(name, 'GStreamer', '-', 'unsupported', note=note)


# ---------------------------------------------------------------------------
# ffmpeg: the one writer of PNG-coded AVI frames under the tag the reader
# takes ("png "), and under its own ("MPNG"); libx264 movies from RGB frames
# marked BT.601, BT.709, full range and not at all, each read as ffmpeg's
# own RGB (which converts with the matrix and range the stream says) and
# exactly as numpy converts ffmpeg's planes so.
def make_ffmpeg():
    src = ['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=%dx%d:r=25' % (MW, MH), '-frames:v', str(MF)]
    for tag, args, matrix, full in (
            ('unmarked', [], 2, False),
            ('bt601', ['-colorspace', 'smpte170m', '-color_primaries', 'smpte170m', '-color_trc', 'smpte170m'], 6,
             False),
            ('bt709', ['-colorspace', 'bt709', '-color_primaries', 'bt709', '-color_trc', 'bt709'], 1, False),
            ('bt709_full', ['-colorspace', 'bt709', '-color_range', 'pc'], 1, True)):
        name = 'ffmpeg_x264_%s.mp4' % tag
        rgb_src = ['ffmpeg', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=%dx%d:r=25,format=rgb24' % (MW, MH),
                   '-frames:v', str(MF)]
        run(*rgb_src, '-c:v', 'libx264', '-bf', '0', '-pix_fmt', 'yuvj420p' if full else 'yuv420p', *args, p(name))
        planes = run('ffmpeg', '-v', 'error', '-i', p(name), '-f', 'rawvideo', '-')
        want = i420_frames(planes, MW, MH, matrix, full)
        raw = run('ffmpeg', '-v', 'error', '-i', p(name), '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-')
        theirs = np.frombuffer(raw, np.uint8).reshape(-1, MH, MW, 3)
        d = np.abs(theirs.astype(np.int64) - want)
        assert d.max() <= 4, (name, d.max())
        row(name, 'ffmpeg (libx264)', 'ffmpeg', 'equal', theirs, 3, 4,
            'ffmpeg rounds where korvane truncates; numpy\'s integer conversion of its planes is %d levels off at most'
            % d.max())
    run(*src, '-c:v', 'png', '-vtag', 'png ', p('ffmpeg_png.avi'))
    raw = run('ffmpeg', '-v', 'error', '-i', p('ffmpeg_png.avi'), '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-')
    row('ffmpeg_png.avi', 'ffmpeg', 'ffmpeg', 'equal', np.frombuffer(raw, np.uint8).reshape(-1, MH, MW, 3), 3)
    run(*src, '-c:v', 'png', p('ffmpeg_mpng.avi'))
    row('ffmpeg_mpng.avi', 'ffmpeg', '-', 'unsupported', note='PNG frames tagged MPNG are not read (README)')


# ---------------------------------------------------------------------------
# DICOM: pydicom's files (grey of 8, 12 and 16 bits, signed 8, 12 and 16,
# RGB by pixel and by plane, frames, MONOCHROME1, other transfer syntaxes)
# decoded by pydicom; dcmtk's img2dcm and dcmconv, decoded by dcmtk.
def make_dicom():
    import pydicom
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom import uid

    def write(name, pixels, bits_stored, signed=False, photometric='MONOCHROME2', frames=None, planar=0,
              syntax=uid.ExplicitVRLittleEndian):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
        meta.MediaStorageSOPInstanceUID = uid.generate_uid()
        meta.TransferSyntaxUID = syntax
        ds = Dataset()
        ds.file_meta = meta
        ds.is_little_endian = syntax != uid.ExplicitVRBigEndian
        ds.is_implicit_VR = syntax == uid.ImplicitVRLittleEndian
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = 'OT'
        ds.Rows, ds.Columns = H, W
        colour = photometric == 'RGB'
        ds.SamplesPerPixel = 3 if colour else 1
        ds.PhotometricInterpretation = photometric
        if colour:
            ds.PlanarConfiguration = planar
        if frames:
            ds.NumberOfFrames = frames
        allocated = pixels.dtype.itemsize * 8
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = allocated, bits_stored, bits_stored - 1
        ds.PixelRepresentation = 1 if signed else 0
        data = pixels
        if colour and planar == 1:
            data = np.moveaxis(pixels, -1, -3)
        ds.PixelData = data.astype(data.dtype.newbyteorder('>' if syntax == uid.ExplicitVRBigEndian else '<')).tobytes()
        ds.save_as(p(name), write_like_original=False)
        return ds

    def decode(name):
        ds = pydicom.dcmread(p(name))
        a = ds.pixel_array
        return a if int(ds.get('NumberOfFrames', 1)) > 1 else a[None]

    cases = (('pydicom_u8.dcm', noise_grey, 8, False, 1),
             ('pydicom_u12.dcm', (noise16 >> 4), 12, False, 2),
             ('pydicom_u16.dcm', noise16, 16, False, 2),
             ('pydicom_s8.dcm', noise_grey.astype(np.int8), 8, True, 1),
             ('pydicom_s12.dcm', (noise16.astype(np.int16) >> 4), 12, True, 2),
             ('pydicom_s16.dcm', noise16.astype(np.int16), 16, True, 2))
    for name, pixels, bits, signed, bpp in cases:
        pixels = pixels.copy()
        if signed:
            pixels.reshape(-1)[:4] = [-(1 << (bits - 1)), (1 << (bits - 1)) - 1, -1, 0]
        write(name, pixels, bits, signed)
        d = decode(name).astype(np.int64)
        allocated = pixels.dtype.itemsize * 8
        if signed:
            d += 1 << (allocated - 1)
            note = 'signed: sign-extended from Bits Stored, + 2^(bits allocated - 1) (README)'
        elif bits < allocated:
            d <<= allocated - bits
            note = 'fewer bits stored than allocated: shifted to the top (README)'
        else:
            note = 'values as stored'
        row(name, 'pydicom', 'pydicom', 'equal', d.astype('u%d' % pixels.dtype.itemsize), bpp, note=note)
    write('pydicom_rgb.dcm', noise_rgb, 8, photometric='RGB')
    row('pydicom_rgb.dcm', 'pydicom', 'pydicom', 'equal', decode('pydicom_rgb.dcm'), 3)
    write('pydicom_rgb_planes.dcm', noise_rgb, 8, photometric='RGB', planar=1)
    row('pydicom_rgb_planes.dcm', 'pydicom', 'pydicom', 'equal', decode('pydicom_rgb_planes.dcm'), 3)
    stack = rng.integers(0, 65536, (4, H, W)).astype(np.uint16)
    write('pydicom_frames.dcm', stack, 16, frames=4)
    row('pydicom_frames.dcm', 'pydicom', 'pydicom', 'equal', decode('pydicom_frames.dcm'), 2)
    write('pydicom_monochrome1.dcm', noise16, 16, photometric='MONOCHROME1')
    row('pydicom_monochrome1.dcm', 'pydicom', 'pydicom', 'equal', decode('pydicom_monochrome1.dcm'), 2,
        note='values as stored: MONOCHROME1 is not inverted (README)')
    write('pydicom_u32.dcm', noise16.astype(np.uint32) * 65537, 32)
    row('pydicom_u32.dcm', 'pydicom', '-', 'unsupported', note='32 bits allocated are not read (README)')
    write('pydicom_implicit.dcm', noise16, 16, syntax=uid.ImplicitVRLittleEndian)
    row('pydicom_implicit.dcm', 'pydicom', '-', 'unsupported', note='implicit VR is not read (README)')
    write('pydicom_big_endian.dcm', noise16, 16, syntax=uid.ExplicitVRBigEndian)
    row('pydicom_big_endian.dcm', 'pydicom', '-', 'unsupported', note='explicit VR big endian is not read (README)')
    ds = pydicom.dcmread(p('pydicom_u16.dcm'))
    ds.compress(uid.RLELossless)
    ds.save_as(p('pydicom_rle.dcm'))
    row('pydicom_rle.dcm', 'pydicom', '-', 'unsupported', note='compressed pixel data is not read (README)')
    cut('pydicom_u16_cut.dcm', 'pydicom_u16.dcm', 'pydicom')

    # dcmtk: a grey and a colour BMP made DICOM by img2dcm, pydicom's 16-bit
    # file written again by dcmconv, and in implicit VR.
    def dcmtk_decode(name, channels):
        run('dcm2pnm', '--write-raw-pnm', p(name), p(name + '.pnm'))
        data = open(p(name + '.pnm'), 'rb').read()
        a = np.frombuffer(data[len(data) - W * H * channels:], np.uint8)
        return a.reshape((1, H, W, 3) if channels == 3 else (1, H, W))

    from PIL import Image
    Image.fromarray(noise_grey).save(p('grey8.bmp'))
    Image.fromarray(noise_rgb).save(p('rgb24.bmp'))
    run('img2dcm', '-i', 'BMP', p('grey8.bmp'), p('dcmtk_grey.dcm'))
    row('dcmtk_grey.dcm', 'dcmtk (img2dcm)', 'dcmtk (dcm2pnm)', 'equal', dcmtk_decode('dcmtk_grey.dcm', 1), 1)
    run('img2dcm', '-i', 'BMP', p('rgb24.bmp'), p('dcmtk_rgb.dcm'))
    row('dcmtk_rgb.dcm', 'dcmtk (img2dcm)', 'dcmtk (dcm2pnm)', 'equal', dcmtk_decode('dcmtk_rgb.dcm', 3), 3)
    run('dcmconv', '+te', p('pydicom_s16.dcm'), p('dcmtk_s16.dcm'))
    row('dcmtk_s16.dcm', 'dcmtk (dcmconv)', 'pydicom (dcm2pnm renders, it does not decode)', 'equal',
        (decode('dcmtk_s16.dcm').astype(np.int64) + 32768).astype(np.uint16), 2, note='signed: value + 2^15')
    run('dcmconv', '+ti', p('pydicom_u16.dcm'), p('dcmtk_implicit.dcm'))
    row('dcmtk_implicit.dcm', 'dcmtk (dcmconv)', '-', 'unsupported', note='implicit VR is not read (README)')


for make in (make_pil, make_tifffile, make_tiff_layouts, make_tiff_pages, make_magick, make_opencv, make_gstreamer,
             make_ffmpeg, make_dicom):
    make()
open(p('manifest.tsv'), 'w').write('\n'.join(rows) + '\n')
