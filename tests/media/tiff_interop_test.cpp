// TIFF files as other tools write them: tifffile's signed samples at every
// depth and colour (with tiffcp's compressions, predictor and bit order),
// ImageJ's and tifffile's stacks (one past 4 GiB, sparse), 10- and 14-bit
// pages in the format's packing and in the camera layouts, and samples of
// unequal depths or formats. Each file reads as tifffile decodes it (signed
// samples offset by half their range) or is refused as "not supported".
// A python run writes the files of each section of the script that a test
// uses, once per program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "media/codec.h"
#include "media/codec_formats.h"
#include "media/codec_reason.h"
#include "media/support/media_support.h"
#include "support/testsupport.h"

using kvmedia::Wide;

namespace {

// The fixture script, run by python with the output folder and a section name. The table at its
// end calls the one make_ function that the section names. That function writes the section's
// files and their .expect frames and appends manifest rows of group, file and fields. The
// generator is seeded, so every run writes the same samples. Most expected frames are numpy's work
// on tifffile's own decodes. Manifest paths are relative to the folder because Files splits each
// line at blanks.
const char* kFixtureScript = R"PY(
import os, struct, subprocess, sys
import numpy as np
import tifffile
out, section = sys.argv[1], sys.argv[2]
p = lambda name: os.path.join(out, name)
rng = np.random.default_rng(52)
H, W = 7, 13
manifest = []

def run(*args):
    # Files are named from the fixture folder: tiffcp reads "name,N" as page
    # N of "name", so a comma in the folder's path would cut it.
    args = [os.path.relpath(a, out) if a.startswith(out + os.sep) else a for a in args]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=out)

def readable(path):
    # libtiff reads every strip of the file without a complaint.
    r = subprocess.run(['tiffinfo', '-D', path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert r.returncode == 0 and b'rror' not in r.stderr, (path, r.stderr)

def refused_by_libtiff(path):
    r = subprocess.run(['tiffinfo', '-D', path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert r.returncode != 0 or b'rror' in r.stderr, path

def row(group, name, *fields):
    manifest.append(' '.join([group, p(name)] + [str(f) for f in fields]))

def expect(name, data):
    open(p(name + '.expect'), 'wb').write(data)
    return p(name + '.expect')

# A TIFF file written field by field: pages of (tags, strips), each tag a
# (tag, type, values) with type 2 ASCII, 3 SHORT, 4 LONG.
def write_tiff(path, order, pages):
    o = '<' if order == 'ii' else '>'
    data = bytearray((b'II' if o == '<' else b'MM') + struct.pack(o + 'HI', 42, 0))
    link = 4
    for tags, strips in pages:
        offsets = []
        for s in strips:
            data += b'\0' * (len(data) % 2)
            offsets.append(len(data))
            data += s
        tags = sorted(tags + [(273, 4, offsets), (279, 4, [len(s) for s in strips])])
        blobs = {}
        for tag, typ, values in tags:
            raw = bytes(values) if typ == 2 else struct.pack(o + ('H' if typ == 3 else 'I') * len(values), *values)
            if len(raw) > 4:
                data += b'\0' * (len(data) % 2)
                blobs[tag] = len(data)
                data += raw
        data += b'\0' * (len(data) % 2)
        struct.pack_into(o + 'I', data, link, len(data))
        data += struct.pack(o + 'H', len(tags))
        for tag, typ, values in tags:
            raw = bytes(values) if typ == 2 else struct.pack(o + ('H' if typ == 3 else 'I') * len(values), *values)
            field = struct.pack(o + 'I', blobs[tag]) if tag in blobs else raw.ljust(4, b'\0')
            data += struct.pack(o + 'HHI', tag, typ, len(values)) + field
        link = len(data)
        data += struct.pack(o + 'I', 0)
    open(path, 'wb').write(bytes(data))

def grey_tags(w, h, bits, rows, compression=1, samples=1, photometric=1, extra=()):
    tags = [(256, 4, [w]), (257, 4, [h]), (258, 3, list(bits) if isinstance(bits, (list, tuple)) else [bits] * samples),
            (259, 3, [compression]), (262, 3, [photometric]), (277, 3, [samples]), (278, 4, [rows])]
    return tags + list(extra)

def packbits(data):
    a = np.frombuffer(bytes(data), np.uint8)
    out, lit = bytearray(), bytearray()
    def flush():
        for i in range(0, len(lit), 128):
            chunk = lit[i:i + 128]
            out.append(len(chunk) - 1)
            out.extend(chunk)
        lit.clear()
    if len(a) == 0:
        return b''
    edges = np.flatnonzero(np.diff(a)) + 1
    for s, e in zip(np.concatenate([[0], edges]), np.concatenate([edges, [len(a)]])):
        n = int(e - s)
        if n == 1:
            lit.append(int(a[s]))
            continue
        flush()
        while n > 0:
            k = min(n, 128)
            out += bytes([257 - k if k > 1 else 0, int(a[s])])
            n -= k
    flush()
    return bytes(out)

def pack_rows(v, bits):
    # Samples packed as the format packs them: most significant bit first,
    # each row from a fresh byte.
    h, w = v.shape
    b = ((v[:, :, None] >> np.arange(bits - 1, -1, -1)) & 1).astype(np.uint8).reshape(h, w * bits)
    return np.packbits(b, axis=1).tobytes()

def camera_rows(v, bits):
    # 10-bit samples in 12-bit pairs; 14-bit samples in two bytes.
    h, w = v.shape
    if bits == 14:
        return v.astype('>u2').tobytes()
    q = np.zeros((h, w + w % 2), np.uint16)
    q[:, :w] = v
    a, b = q[:, 0::2], q[:, 1::2]
    t = np.stack([a >> 4, ((a & 15) << 4) | (b >> 8), b & 255], axis=2).astype(np.uint8).reshape(h, -1)
    return t[:, :w // 2 * 3 + w % 2 * 2].tobytes()

# ---------------------------------------------------------------------------
# Signed samples: every kind as a file's first page (which sets the frames'
# depth) followed by a page of every kind, in both byte orders, through
# tiffcp's compressions, predictor and bit order. Each frame is tifffile's
# decode plus half the range of the sample's width, taken to the frame's
# depth by the reader's table of values.
def make_signed():
    KINDS = [  # name, dtype, samples, photometric
        ('g8', 'i1', 1, 'minisblack'), ('g16', 'i2', 1, 'minisblack'), ('g32', 'i4', 1, 'minisblack'),
        ('c8', 'i1', 3, 'rgb'), ('c16', 'i2', 3, 'rgb'), ('c32', 'i4', 3, 'rgb'),
        ('w16', 'i2', 1, 'miniswhite'),
        ('g8a', 'i1', 2, 'minisblack'), ('g16a', 'i2', 2, 'minisblack'), ('g32a', 'i4', 2, 'minisblack'),
        ('c8a', 'i1', 4, 'rgb'), ('c16a', 'i2', 4, 'rgb'), ('c32a', 'i4', 4, 'rgb'),
    ]
    BPP = {'g8': 1, 'g16': 2, 'g32': 4, 'c8': 3, 'c16': 6, 'c32': 12, 'w16': 2}
    arrays = {}
    for name, dt, samples, photometric in KINDS:
        info = np.iinfo(dt)
        shape = (H, W) if samples == 1 else (H, W, samples)
        a = rng.integers(info.min, info.max, shape, endpoint=True).astype(dt)
        a.reshape(-1)[:4] = [info.min, info.max, -1, 0]
        arrays[name] = a

    def write_page(tw, name):
        _, dt, samples, photometric = next(k for k in KINDS if k[0] == name)
        extra = {'extrasamples': ['unassalpha']} if samples in (2, 4) else {}
        tw.write(arrays[name], photometric=photometric, planarconfig='contig' if samples > 1 else None, **extra)

    def at_depth(u, bits, depth, colour):
        # The reader's table: a sample of `bits` bits at 8, 16 or 32 bits,
        # spread over a deeper range or keeping its high bits.
        u = u.astype(np.uint64)
        if bits == 8:
            return {8: u, 16: u * 257, 32: u * 257 * 65537}[depth]
        if bits == 16:
            return {8: u >> 8, 16: u, 32: u * 65537}[depth]
        return {8: u >> 24, 16: u >> 16, 32: u}[depth]

    def weighted(c):
        r, g, b = c[..., 0], c[..., 1], c[..., 2]
        return np.where((r == g) & (g == b), r, (299 * r + 587 * g + 114 * b + 500) // 1000)

    def frame(decoded, name, bpp):
        _, dt, samples, photometric = next(k for k in KINDS if k[0] == name)
        bits = np.dtype(dt).itemsize * 8
        u = decoded.astype(np.int64) + (1 << (bits - 1))  # value + 2^(b-1)
        colour = photometric == 'rgb'
        if colour:
            u = u[..., :3]
        elif samples > 1:
            u = u[..., 0]
        def grey(depth):
            x = at_depth(u, bits, depth, False)
            return (1 << depth) - 1 - x if photometric == 'miniswhite' else x
        col = lambda depth: at_depth(u, bits, depth, True)
        if bpp == 1: v, t = (weighted(col(8)) if colour else grey(8)), 'u1'
        if bpp == 2: v, t = (weighted(col(16)) if colour else grey(16)), '<u2'
        if bpp == 3: v, t = (col(8) if colour else np.repeat(grey(8)[..., None], 3, axis=2)), 'u1'
        if bpp == 4: v, t = (weighted(col(16)) * 65537 if colour else grey(32)), '<u4'
        if bpp == 6: v, t = (col(16) if colour else np.repeat(grey(16)[..., None], 3, axis=2)), '<u2'
        if bpp == 12: v, t = (col(32) if colour else np.repeat(grey(32)[..., None], 3, axis=2)), '<u4'
        return v.astype(t).tobytes()

    def signed_file(base, first, names, order):
        path = p(base + '.tif')
        with tifffile.TiffWriter(path, byteorder='<' if order == 'ii' else '>') as tw:
            for name in [first] + names:
                write_page(tw, name)
        bpp = BPP[first.rstrip('a')]
        with tifffile.TiffFile(path) as tf:
            data = b''.join(frame(pg.asarray(), name, bpp) for pg, name in zip(tf.pages, [first] + names))
        return path, bpp, len(names) + 1, expect(base, data)

    names = [k[0] for k in KINDS]
    narrow = [n for n in names if not n.startswith(('g32', 'c32'))]  # 8 and 16 bits: the predictor applies
    for first in names:
        for order in ('ii', 'mm'):
            base = 'signed_%s_%s' % (first, order)
            path, bpp, frames, exp = signed_file(base, first, names, order)
            row('signed', base + '.tif', bpp, frames, exp)
            if first.endswith('a'):
                continue
            variants = [('lzw', ['-c', 'lzw']), ('packbits', ['-c', 'packbits']),
                        ('lsb_none', ['-f', 'lsb2msb', '-c', 'none']), ('lsb_lzw', ['-f', 'lsb2msb', '-c', 'lzw'])]
            for suffix, args in variants:
                run('tiffcp', '-B' if order == 'mm' else '-L', *args, path, p(base + '_' + suffix + '.tif'))
                row('signed', base + '_' + suffix + '.tif', bpp, frames, exp)
            if first in narrow:
                pbase = 'signed_pred_%s_%s' % (first, order)
                ppath, bpp, frames, pexp = signed_file(pbase, first, narrow, order)
                run('tiffcp', '-B' if order == 'mm' else '-L', '-c', 'lzw:2', ppath, p(pbase + '_lzw2.tif'))
                row('signed', pbase + '_lzw2.tif', bpp, frames, pexp)


# ---------------------------------------------------------------------------
# Stacks: ImageJ's (a directory per frame, or the first one alone) and
# tifffile's truncated ones, each frame as tifffile decodes it.
def make_stacks():
    def u32_of_float(f):
        return (np.clip(np.nan_to_num(f.astype(np.float64)), 0, 1) * 4294967295.0).astype(np.uint64).astype('<u4')

    N = 6
    stacks = [
        ('ij_u8', rng.integers(0, 256, (N, H, W)).astype('u1'), dict(imagej=True), 1),
        ('ijt_u8', rng.integers(0, 256, (N, H, W)).astype('u1'), dict(imagej=True, truncate=True), 1),
        ('ijt_u16', rng.integers(0, 65536, (N, H, W)).astype('u2'), dict(imagej=True, truncate=True), 2),
        ('ijt_u16_mm', rng.integers(0, 65536, (N, H, W)).astype('u2'), dict(imagej=True, truncate=True, byteorder='>'), 2),
        ('ijt_f32', rng.uniform(-0.5, 1.5, (N, H, W)).astype('f4'), dict(imagej=True, truncate=True), 4),
        ('ijt_rgb8', rng.integers(0, 256, (N, H, W, 3)).astype('u1'), dict(imagej=True, truncate=True), 3),
        ('ijt_tzyx', rng.integers(0, 65536, (2, 3, H, W)).astype('u2'), dict(imagej=True, truncate=True,
                                                                           metadata={'axes': 'TZYX'}), 2),
        ('tr_u16', rng.integers(0, 65536, (N, H, W)).astype('u2'), dict(truncate=True), 2),
        ('tr_f32', rng.uniform(-0.5, 1.5, (N, H, W)).astype('f4'), dict(truncate=True), 4),
        ('tr_rgb16', rng.integers(0, 65536, (N, H, W, 3)).astype('u2'), dict(truncate=True, photometric='rgb'), 6),
        ('tr_zyx', rng.integers(0, 256, (2, 3, H, W)).astype('u1'), dict(truncate=True, photometric='minisblack'), 1),
    ]
    for name, a, kwargs, bpp in stacks:
        tifffile.imwrite(p(name + '.tif'), a, **kwargs)
        d = tifffile.imread(p(name + '.tif'))
        assert d.shape == a.shape, (name, d.shape)
        d = d.reshape((-1,) + a.shape[-3 if a.shape[-1] == 3 else -2:])
        frames = d.shape[0]
        data = u32_of_float(d).tobytes() if d.dtype == np.float32 else d.astype(d.dtype.newbyteorder('<')).tobytes()
        row('stack', name + '.tif', bpp, frames, expect(name, data))
    # A stack the file does not hold whole: the directory chain, its one page.
    data = open(p('ijt_u16.tif'), 'rb').read()
    open(p('ijt_u16_cut.tif'), 'wb').write(data[:len(data) - 10])
    row('stack', 'ijt_u16_cut.tif', 2, 1, p('ijt_u16_cut.expect'))
    open(p('ijt_u16_cut.expect'), 'wb').write(open(p('ijt_u16.expect'), 'rb').read()[:H * W * 2])


# Past 4 GiB, sparse: ImageJ's stack of 4200 frames of 1 MiB, frames
# around the 4 GiB line written; a BigTIFF, a classic file grown past
# 4 GiB, and the stack cut short of its frames are not supported.
def make_big():
    BIG = 4200
    big = p('big_ij.tif')
    tifffile.imwrite(big, shape=(BIG, 1024, 1024), dtype='u1', imagej=True, truncate=True)
    m = tifffile.memmap(big, mode='r+')
    written = [0, 1, 4095, 4096, BIG - 1]
    for k in written:
        m[k] = rng.integers(0, 256, (1024, 1024))
    m.flush()
    del m
    m = tifffile.memmap(big, mode='r')
    checked = written + [2000]
    open(p('big_ij.expect'), 'wb').write(b''.join(m[k].tobytes() for k in checked))
    del m
    manifest.append('big %s %d %s %s' % (big, BIG, ','.join(map(str, checked)), p('big_ij.expect')))
    tifffile.imwrite(p('big_bigtiff.tif'), shape=(BIG, 1024, 1024), dtype='u1', bigtiff=True)
    tifffile.imwrite(p('small_bigtiff.tif'), rng.integers(0, 256, (H, W)).astype('u1'), bigtiff=True)
    tifffile.imwrite(p('big_classic.tif'), rng.integers(0, 256, (H, W)).astype('u1'))
    os.truncate(p('big_classic.tif'), (1 << 32) + 4096)
    tifffile.imwrite(p('big_ij_cut.tif'), shape=(BIG, 1024, 1024), dtype='u1', imagej=True, truncate=True)
    os.truncate(p('big_ij_cut.tif'), (1 << 32) + 4096)
    for name, reason in (('big_bigtiff', 'bigtiff'), ('small_bigtiff', 'bigtiff'), ('big_classic', 'past_4gib'),
                         ('big_ij_cut', 'past_4gib')):
        row('refuse', name + '.tif', 'unsupported', 'tiff.' + reason)


# ---------------------------------------------------------------------------
# 10- and 14-bit pages: packed as the format packs them (libtiff reads
# them) they are not supported, however large the strip and however many
# pages; in the camera layouts they read, compressed too.
def make_layouts():
    for bits in (10, 14):
        # Bands of rows of all-zero and all-one samples: long runs, small files.
        v = np.where(np.arange(2048)[:, None] // 100 % 2 == 1, (1 << bits) - 1, 0) + np.zeros((1, 2048), np.int64)
        strip = np.repeat(np.where(np.arange(2048) // 100 % 2 == 1, 255, 0).astype('u1'), 2048 * bits // 8).tobytes()
        assert strip == pack_rows(v[:8], bits) + strip[len(pack_rows(v[:8], bits)):]
        name = 'packed%d_big' % bits
        write_tiff(p(name + '_packbits.tif'), 'ii', [(grey_tags(2048, 2048, bits, 2048, 32773), [packbits(strip)])])
        run('tiffcp', '-c', 'lzw', '-r', '2048', p(name + '_packbits.tif'), p(name + '_lzw.tif'))
        for suffix in ('_packbits', '_lzw'):
            readable(p(name + suffix + '.tif'))
            row('refuse', name + suffix + '.tif', 'unsupported', 'tiff.packing')
        pages = [rng.integers(0, 1 << bits, (4, 64)) for _ in range(17)]
        name = 'packed%d_pages17' % bits
        write_tiff(p(name + '_none.tif'), 'ii', [(grey_tags(64, 4, bits, 4), [pack_rows(q, bits)]) for q in pages])
        run('tiffcp', '-c', 'lzw', p(name + '_none.tif'), p(name + '_lzw.tif'))
        readable(p(name + '_lzw.tif'))
        row('refuse', name + '_lzw.tif', 'unsupported', 'tiff.packing')
        scale = 64 if bits == 10 else 4
        for order in ('ii', 'mm'):
            name = 'camera%d_pages17_%s' % (bits, order)
            cam = [camera_rows(q, bits) for q in pages]
            if order == 'ii' and bits == 14:
                cam = [q.astype('<u2').tobytes() for q in pages]
            write_tiff(p(name + '.tif'), order, [(grey_tags(64, 4, bits, 4, 32773), [packbits(c)]) for c in cam])
            row('layout', name + '.tif', 2, 17, expect(name, b''.join((q * scale).astype('<u2').tobytes() for q in pages)))
        # One camera strip of 2048 x 1100: longer than the format's packing.
        # Rows whose bytes are all alike: long runs, small files.
        step = 0x101 if bits == 14 else 0x111
        q = np.zeros((1100, 2048), np.int64) + np.arange(1100)[:, None] % (40 if bits == 14 else 4) * step
        name = 'camera%d_big' % bits
        write_tiff(p(name + '.tif'), 'mm', [(grey_tags(2048, 1100, bits, 1100, 32773), [packbits(camera_rows(q, bits))])])
        row('layout', name + '.tif', 2, 1, expect(name, (q * scale).astype('<u2').tobytes()))
    # Widths where both layouts give rows of the same length: neither is proven.
    for bits, w in ((10, 2), (14, 3)):
        q = rng.integers(0, 1 << bits, (4, w))
        name = 'narrow%d' % bits
        write_tiff(p(name + '.tif'), 'ii', [(grey_tags(w, 4, bits, 4), [camera_rows(q, bits)])])
        row('refuse', name + '.tif', 'unsupported', 'tiff.layout_unproven')


# ---------------------------------------------------------------------------
# Samples of different depths or formats, which libtiff refuses too.
def make_unequal():
    g = rng.integers(0, 256, (H, W * 3)).astype('u1').tobytes()
    unequal = [
        ('unequal_grey_16_8', grey_tags(W, H, [16, 8], H, samples=2, extra=[(338, 3, [2])])),
        ('unequal_rgb_8_8_8_16', grey_tags(W, H, [8, 8, 8, 16], H, samples=4, photometric=2, extra=[(338, 3, [2])])),
    ]
    for name, tags in unequal:
        write_tiff(p(name + '.tif'), 'ii', [(tags, [g[:W * H * 3]])])
        refused_by_libtiff(p(name + '.tif'))
        row('refuse', name + '.tif', 'unsupported', 'tiff.unequal_samples')
    formats = [
        ('format_rgb_signed_unsigned_alpha', grey_tags(W, H, 8, H, samples=4, photometric=2,
                                                       extra=[(338, 3, [2]), (339, 3, [2, 2, 2, 1])]),
         'unequal_samples'),
        ('format_complex_int', grey_tags(W, H, 32, H, extra=[(339, 3, [5])]), 'sample_format'),
        ('format_signed_4bit', grey_tags(W, H, 4, H, extra=[(339, 3, [2])]), 'sample_format'),
        ('format_signed_palette', grey_tags(W, H, 8, H, photometric=3, extra=[(339, 3, [2]), (320, 3, [0] * 768)]),
         'sample_format'),
    ]
    for name, tags, reason in formats:
        write_tiff(p(name + '.tif'), 'ii', [(tags, [g[:W * H * 4]])])
        row('refuse', name + '.tif', 'unsupported', 'tiff.' + reason)


# ---------------------------------------------------------------------------
# Pages left out or converted: what becomes of each page (frame, converted,
# or the key of the reason it is left out for), and the frames, as tifffile
# decodes the pages.
def make_pages():
    def fates(name, fate, frames, bpp):
        row('pages', name + '.tif', bpp, len(frames), ','.join(fate),
            expect(name, b''.join(np.asarray(f).astype(np.asarray(f).dtype.newbyteorder('<')).tobytes()
                                  for f in frames)))

    q = [rng.integers(0, 256, (s, s)).astype('u1') for s in (10, 10, 20, 10)]
    with tifffile.TiffWriter(p('sizes.tif')) as tw:
        for a in q:
            tw.write(a, photometric='minisblack')
    fates('sizes', ['frame', 'frame', 'tiff.page_size', 'frame'], [q[0], q[1], q[3]], 1)
    g = [rng.integers(0, 256, (H, W)).astype('u1') for _ in range(4)]
    with tifffile.TiffWriter(p('deflate_page2.tif')) as tw:
        for k, a in enumerate(g):
            tw.write(a, photometric='minisblack', compression='zlib' if k == 1 else None)
    fates('deflate_page2', ['frame', 'tiff.compression', 'frame', 'frame'], [g[0], g[2], g[3]], 1)
    u16 = rng.integers(0, 65536, (H, W)).astype('u2')
    rgb = rng.integers(0, 256, (H, W, 3)).astype('u1')
    with tifffile.TiffWriter(p('converted.tif')) as tw:
        tw.write(g[0], photometric='minisblack')
        tw.write(u16, photometric='minisblack')
        tw.write(rgb, photometric='rgb')
    c = rgb.astype(np.int64)
    luma = np.where((c[..., 0] == c[..., 1]) & (c[..., 1] == c[..., 2]), c[..., 0],
                    (299 * c[..., 0] + 587 * c[..., 1] + 114 * c[..., 2] + 500) // 1000).astype('u1')
    fates('converted', ['frame', 'converted', 'converted'], [g[0], (u16 >> 8).astype('u1'), luma], 1)
    # A camera page of 10 bits, then one packed as the format packs them
    # (the same size and strips): each page is decided on its own.
    cam = [rng.integers(0, 1024, (4, 64)) for _ in range(3)]
    strips = [camera_rows(cam[0], 10), pack_rows(cam[1], 10), camera_rows(cam[2], 10)]
    write_tiff(p('camera_packed_camera.tif'), 'ii', [(grey_tags(64, 4, 10, 4, 32773), [packbits(d)]) for d in strips])
    fates('camera_packed_camera', ['frame', 'tiff.packing', 'frame'],
          [(cam[0] * 64).astype('u2'), (cam[2] * 64).astype('u2')], 2)


{'signed': make_signed, 'stacks': make_stacks, 'big': make_big, 'layouts': make_layouts, 'pages': make_pages,
 'unequal': make_unequal}[section]()
# The manifest is words: its files are named from the fixture folder, whose
# path may hold blanks.
open(p('manifest.txt'), 'w').write('\n'.join(m.replace(out + os.sep, '') for m in manifest) + '\n')
)PY";

// One line of the manifest: its group, the file and what it should give.
struct Row {
    // The manifest's first word: signed, stack, big, refuse, layout or pages. Rows selects by it,
    // so each test sees only its own kind of row.
    std::string group;
    // Made a full path by Files, which joins the manifest's relative name to the section's folder.
    std::string path;
    // The words after the path, kept as text; those naming .expect files are already full paths.
    // What they mean depends on the group: for signed rows they are bpp, frame count and expected
    // file.
    std::vector<std::string> fields;
};

// The files of one section of the script, written once for the whole
// program and removed at its end.
struct Section {
    // Null until the section is first asked for; the folder is named tiff_ followed by the
    // section.
    std::unique_ptr<kvtest::TempDir> dir;
    // True only when python exited with 0; the rows are still read from whatever manifest the run
    // left.
    bool made = false;
    // In manifest order, the order in which the script wrote them.
    std::vector<Row> rows;
};

// Runs the script for a section the first time it is asked for and parses its manifest; later
// calls return the same Section. Nodes of the static map never move, so the returned reference
// stays valid. A set dir marks the section as tried, so a failed run is not repeated for the next
// test that asks.
const Section& Files(const std::string& name) {
    static std::map<std::string, Section> sections;
    Section& s = sections[name];
    if (!s.dir) {
        s.dir = std::make_unique<kvtest::TempDir>("tiff_" + name);
        // The script reads the folder as argv[1] and the section as argv[2]; only exit status 0
        // counts as made.
        s.made = kvtest::RunPython(kFixtureScript, {s.dir->path(), name}, nullptr) == 0;
        // When the script wrote no manifest, the stream fails at once and rows stays empty, which
        // the tests' row counts then report.
        std::ifstream manifest(s.dir->file("manifest.txt"));
        for (std::string line; std::getline(manifest, line);) {
            std::istringstream words(line);
            Row row;
            // Words split at whitespace, so a relative name must hold no blank; the script's own
            // file names have none.
            words >> row.group >> row.path;
            row.path = s.dir->file(row.path);
            // Fields that name files of the folder (the expected frames).
            for (std::string w; words >> w;)
                row.fields.push_back(w.size() > 7 && w.rfind(".expect") == w.size() - 7 ? s.dir->file(w) : w);
            s.rows.push_back(row);
        }
    }
    return s;
}

// The rows of `group` that the named sections write.
std::vector<Row> Rows(const std::string& group, std::initializer_list<const char*> sections) {
    // Sections are visited in the order given, and their rows are appended in that order. A
    // section whose script failed is only a non-fatal failure, so the test still runs the rows it
    // has, and its count check fails as well.
    std::vector<Row> rows;
    for (const char* name : sections) {
        const Section& s = Files(name);
        EXPECT_TRUE(s.made) << "the fixture script failed for " << name;
        for (const Row& r : s.rows)
            if (r.group == group) rows.push_back(r);
    }
    return rows;
}

// Where two byte strings first differ, for messages.
std::string FirstDifference(const std::string& a, const std::string& b) {
    // Sizes are compared first, since a byte index means little between strings of different
    // lengths. Bytes print as 0 to 255: "byte 12: 90 vs 0" is a byte the reader left at the 0x5a
    // fill.
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(uint8_t(a[i])) + " vs " +
                   std::to_string(uint8_t(b[i]));
    return "equal";
}

std::string ReadFrame(codec_file* f, uint64_t k) {
    // One frame of width x height x bytes_per_pixel, filled with 0x5a, so a byte the reader leaves
    // unwritten shows up instead of passing as a zero.
    std::string pixels(f->info.width * f->info.height * f->info.bytes_per_pixel, '\x5a');
    // The read must return 1; the buffer is returned even on failure, so the comparison that
    // follows still shows what it holds.
    EXPECT_EQ(codec_file_read_frame(f, 0, k, 0, pixels.data()), 1) << "frame " << k;
    return pixels;
}

// Rows "<bpp> <frames> <expected frames>": every frame read in order, then
// again from the last to the first, each read on its own.
void ExpectFrames(const Row& row) {
    // Every failure below names the file.
    SCOPED_TRACE(row.path);
    // The fields are bpp, frame count and the .expect path; any other count stops this row only.
    ASSERT_EQ(row.fields.size(), 3u);
    const uint64_t bpp = std::stoull(row.fields[0]), frames = std::stoull(row.fields[1]);
    const std::string expected = kvtest::ReadFileBytes(row.fields[2]);
    // Opened without a progress callback; on failure the last open error is printed.
    codec_file* f = codec_file_open(Wide(row.path).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr) << "reason " << codec_last_open_error();
    // The first page sets the depth of every frame: for an 8-bit RGB first page this is 3, even
    // when later pages are grey.
    EXPECT_EQ(f->info.bytes_per_pixel, bpp);
    EXPECT_EQ(f->info.frame_count, frames);
    std::string all;
    // Frames 0, 1, 2 and on, joined into one string to compare with the whole .expect file.
    for (uint64_t k = 0; k < f->info.frame_count; ++k) all += ReadFrame(f, k);
    // Compared with == and FirstDifference, so a mismatch prints one byte rather than both frames.
    EXPECT_TRUE(all == expected) << FirstDifference(all, expected);
    // The slices use the row's bpp; if the file reports another, the check above has already
    // failed.
    const uint64_t frame_bytes = f->info.width * f->info.height * bpp;
    // Counts down from frame_count - 1 to 0, and the post-decrement test stops at 0 without
    // wrapping. Each frame is compared with its slice of the forward run, so a frame read after
    // later ones must give the same bytes.
    for (uint64_t k = f->info.frame_count; k-- > 0;)
        EXPECT_TRUE(ReadFrame(f, k) == all.substr(k * frame_bytes, frame_bytes)) << "frame " << k << " alone";
    codec_file_close(f);
}

// Signed 8-, 16- and 32-bit grey and RGB samples, with and without an
// extra sample, white-is-zero, as the first page (which sets the frames'
// depth) and as a page converted to every other depth; both byte orders,
// uncompressed, LZW, PackBits, the predictor, bits stored least
// significant first.
TEST(TiffInterop, SignedSamplesKeepTheirOrderAtEveryDepthAndLayout) {
    const std::vector<Row> rows = Rows("signed", {"signed"});
    for (const Row& row : rows) ExpectFrames(row);
    // 26 plain files (13 kinds in two byte orders), plus 7 kinds without an extra sample in two
    // orders through 4 tiffcp variants (56), plus predictor files for the 5 of those kinds at 8
    // and 16 bits in two orders (10): 92 rows.
    EXPECT_EQ(rows.size(), 26u + 7u * 2u * 4u + 5u * 2u);
}

TEST(TiffInterop, ImageJAndTifffileStacksOpenEveryFrame) {
    const std::vector<Row> rows = Rows("stack", {"stacks"});
    for (const Row& row : rows) ExpectFrames(row);
    // 11 stacks and the cut one. The cut one must read as its first page alone, the first 7 x 13 x
    // 2 bytes of ijt_u16's frames.
    EXPECT_EQ(rows.size(), 12u);
}

// An ImageJ stack of 4200 frames of 1 MiB, kept sparse: the frames on both
// sides of the 4 GiB line read as tifffile reads them, directly and in a
// run.
TEST(TiffInterop, StackPastFourGiBReadsEveryFrame) {
    // One row. Its fields are the frame count (4200), the checked frames as a comma list
    // (0,1,4095,4096,4199,2000) and their .expect file.
    const std::vector<Row> rows = Rows("big", {"big"});
    ASSERT_EQ(rows.size(), 1u);
    const Row& row = rows[0];
    struct stat st;
    ASSERT_EQ(stat(row.path.c_str(), &st), 0);
    // More than 4 GiB long: 4200 frames of 1 MiB each.
    ASSERT_GT(uint64_t(st.st_size), uint64_t{1} << 32);
    // st_blocks counts 512-byte units, so the space actually allocated must stay under 64 MiB;
    // only five frames were written.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t{64} << 20) << "the fixture should be sparse";
    codec_file* f = codec_file_open(Wide(row.path).c_str(), nullptr, nullptr);
    ASSERT_NE(f, nullptr) << "reason " << codec_last_open_error();
    EXPECT_EQ(f->info.frame_count, std::stoull(row.fields[0]));
    EXPECT_EQ(f->info.width, 1024u);
    EXPECT_EQ(f->info.height, 1024u);
    EXPECT_EQ(f->info.bytes_per_pixel, 1u);
    const std::string expected = kvtest::ReadFileBytes(row.fields[2]);
    std::vector<uint64_t> frames;
    std::istringstream list(row.fields[1]);
    // Splits the comma list into frame numbers, in the order of the .expect file.
    for (std::string k; std::getline(list, k, ',');) frames.push_back(std::stoull(k));
    const uint64_t frame_bytes = 1024 * 1024;
    // The .expect file holds exactly the checked frames: six of them, 6 MiB.
    ASSERT_EQ(expected.size(), frames.size() * frame_bytes);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i]);
        // Frame 2000 was never written and must read as the zeros tifffile found there.
        const std::string got = ReadFrame(f, frames[i]);
        const std::string want = expected.substr(i * frame_bytes, frame_bytes);
        EXPECT_TRUE(got == want) << FirstDifference(got, want);
    }
    // Frames 4095 and 4096 (the first wholly past 4 GiB) in one read.
    std::string two(2 * frame_bytes, '\0');
    // Two frames from 4095, as the buffer's size shows. They are the third and fourth entries of
    // the checked list, hence the slice from 2 x frame_bytes. Frame 4096 begins at least 4096 MiB,
    // that is 4 GiB, into the file.
    ASSERT_EQ(codec_tiff_read(f, 0, 4095, 2, two.data()), 1);
    EXPECT_TRUE(two == expected.substr(2 * frame_bytes, 2 * frame_bytes));
    codec_file_close(f);
}

// Files the reader does not take: refused as "not supported" with the
// reason the row names, never opened as garbage nor called damaged.
TEST(TiffInterop, LayoutsNotTakenAreNotSupported) {
    // Refusal rows from three sections; their fields are the word unsupported and the reason key,
    // such as tiff.packing.
    const std::vector<Row> rows = Rows("refuse", {"big", "layouts", "unequal"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ASSERT_EQ(row.fields.size(), 2u);
        codec_file* f = codec_file_open(Wide(row.path).c_str(), nullptr, nullptr);
        // A file opened against the expectation prints its frame count.
        EXPECT_EQ(f, nullptr) << "opened with " << (f ? f->info.frame_count : 0) << " frames";
        codec_file_close(f);
        EXPECT_EQ(codec_last_open_error(), kCodecOpenUnsupported);
        // A null reason stops the test before its key is read.
        ASSERT_NE(codec_last_open_reason(), nullptr);
        EXPECT_EQ(codec_last_open_reason()->key, row.fields[1]);
    }
    // big gives 4. layouts gives, for each depth, the large packed strip in two compressions plus
    // the 17-page packed file (2 x 3), and the two narrow widths. unequal gives 2 files of unequal
    // depths and 4 of formats. That makes 18 rows.
    EXPECT_EQ(rows.size(), 4u + 2u * 3u + 2u + 2u + 4u);
}

// 10- and 14-bit pages in the camera layouts, compressed: 17 pages (the
// first one's verdict holds for the rest) and one strip of 2048 x 1100.
// Pages of another size or of a layout the reader does not take are left
// out, with their reason; pages of another depth or colour are converted;
// each page is decided on its own (a page in the format's own 10-bit
// packing after a camera page too). The pages after keep their pixels.
TEST(TiffInterop, EveryPageIsAFrameConvertedOrLeftOutAndSaid) {
    // Rows hold bpp, frame count, the fates list and the .expect path.
    const std::vector<Row> rows = Rows("pages", {"pages"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ASSERT_EQ(row.fields.size(), 4u);
        // Frames are checked with the fates word dropped, so the .expect path comes third as
        // ExpectFrames wants.
        ExpectFrames({row.group, row.path, {row.fields[0], row.fields[1], row.fields[3]}});
        // Opened again, because ExpectFrames closes its own file.
        codec_file* f = codec_file_open(Wide(row.path).c_str(), nullptr, nullptr);
        ASSERT_NE(f, nullptr);
        // The first call, with no buffer, is used as the number of notes; the second fills them.
        std::vector<codec_page_note> notes(codec_file_page_notes(f, nullptr, 0));
        codec_file_page_notes(f, notes.data(), notes.size());
        codec_file_close(f);
        std::string fates;
        uint64_t frame = 0;
        // Rebuilds the fates list in the manifest's words. Only pages that become frames or are
        // converted take a frame number, counted from 0. In sizes.tif the third page is left out,
        // so the fourth page is frame 2.
        for (const codec_page_note& n : notes) {
            if (!fates.empty()) fates += ",";
            if (n.fate == kCodecPageLeftOut) {
                // A left-out page without a reason shows as "no reason", which no row expects.
                fates += n.reason ? n.reason->key : "no reason";
                continue;
            }
            fates += n.fate == kCodecPageFrame ? "frame" : "converted";
            EXPECT_EQ(n.frame, frame++);
        }
        EXPECT_EQ(fates, row.fields[2]);
    }
    // The four rows are sizes, deflate_page2, converted and camera_packed_camera.
    EXPECT_EQ(rows.size(), 4u);
}

TEST(TiffInterop, CameraLayoutsReadCompressed) {
    const std::vector<Row> rows = Rows("layout", {"layouts"});
    for (const Row& row : rows) ExpectFrames(row);
    // For each depth, the 17-page file in both byte orders and the one 2048 x 1100 strip: 6 rows.
    // Expected samples are scaled to 16 bits, by 64 for 10 bits and by 4 for 14 bits.
    EXPECT_EQ(rows.size(), 6u);
}

}  // namespace
