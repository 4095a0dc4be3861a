# JPEG pictures of several writers (OpenCV's MJPEG writer, whole and with
# the short scan it makes; cv2.imencode, PIL and cjpeg), each cut at every
# byte of its last row of blocks and at every byte of its last 300, with
# zeros or random bytes written over part of its coded data, with stray
# bytes between its header segments, and pictures carrying each of
# libjpeg's warnings about damaged data. Usage: jpeg_cases.py <folder>.
#
# Writes into the folder:
#   opencv_colour.avi, opencv_grey.avi  OpenCV's MJPEG movies the frames come from
#   <case>.jpg                          every case's bytes
#   <case>.jpg.rgb                      a peer's decode of the ones that may read
#                                       (OpenCV's; PIL's for stray header bytes)
#   <picture>.whole.rgb                 OpenCV's decode of each whole picture
#   cases.tsv                           one line per case:
#     name picture kind verdict reason channels last_mcu_x last_mcu_y message
#   kind: cut (bytes cut off), cut_eoi (cut, then the end marker), short
#   (OpenCV's own short scan), damage (coded data overwritten), header
#   (stray bytes between header segments), warning (a libjpeg warning);
#   verdict: read, fail, or either (a cut of no more than the last 32-bit
#   word of an OpenCV MJPEG frame, which is what that writer itself makes of
#   a picture whose bits fill whole words); reason: the reason key of a
#   failure ("-" otherwise); message: the warning (or error) libjpeg gives
#   first, as OpenCV's decode prints it, "-" for none.
#
# The verdicts come from how each case was made, never from a rule about the
# bytes: a picture the test cut or overwrote is damaged; OpenCV's own short
# frames and pictures with stray header bytes are what their writers wrote.
# What OpenCV's writer makes is checked against OpenCV itself: a short
# frame's scan is the same picture's whole scan (written taller by a row of
# MCUs, whose first MCUs are the picture's own) less exactly its last 32
# bits, a whole number of 32-bit words of data (the writer collects bits in
# words and drops the last word of a scan whose bits fill whole words).
import io
import os
import struct
import subprocess
import sys

import cv2
import numpy as np
from PIL import Image

out = sys.argv[1]
p = lambda name: os.path.join(out, name)
lines = []


def decode(data, channels):
    """OpenCV's decode (R, G, B or grey; None when it fails) and the first
    warning or error libjpeg prints while decoding it, "-" for none."""
    flag = cv2.IMREAD_COLOR if channels == 3 else cv2.IMREAD_GRAYSCALE
    saved = os.dup(2)
    with open(p('stderr.txt'), 'w+b') as err:
        os.dup2(err.fileno(), 2)
        try:
            img = cv2.imdecode(np.frombuffer(data, np.uint8), flag)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        err.seek(0)
        printed = err.read().decode(errors='replace').strip().splitlines()
    if img is not None:
        img = np.ascontiguousarray(img[:, :, ::-1] if channels == 3 else img)
    return img, printed[0] if printed else '-'


# ---- the whole picture, walked ------------------------------------------

def segments(d):
    """(marker, offset of its body, body) up to the first scan, then
    ('scan', start, end) for the first scan's coded data."""
    i = 2
    while True:
        while d[i] == 0xFF:
            i += 1
        m = d[i]
        n = struct.unpack('>H', d[i + 1:i + 3])[0]
        yield m, i + 3, d[i + 3:i + 1 + n]
        i += 1 + n
        if m == 0xDA:
            j = i
            while not (d[j] == 0xFF and d[j + 1] not in (0x00, 0xFF)):
                j += 1
            yield 'scan', i, j
            return


def codes(counts, symbols):
    table, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(counts[length - 1]):
            table[(length, code)] = symbols[k]
            k += 1
            code += 1
        code <<= 1
    return table


class Picture:
    def __init__(self, name, data, channels):
        self.name, self.data, self.channels = name, data, channels
        dc, ac, comps = {}, {}, {}
        for m, at, body in segments(data):
            if m == 0xC4:
                q = 0
                while q < len(body):
                    counts = list(body[q + 1:q + 17])
                    table = codes(counts, list(body[q + 17:q + 17 + sum(counts)]))
                    (dc if body[q] >> 4 == 0 else ac)[body[q] & 15] = table
                    q += 17 + sum(counts)
            elif m in (0xC0, 0xC1):
                self.height, self.width = struct.unpack('>HH', body[1:5])
                for c in range(body[5]):
                    cid, hv = body[6 + 3 * c], body[7 + 3 * c]
                    comps[cid] = (hv >> 4, hv & 15)
            elif m == 0xDA:
                order = [(body[1 + 2 * c], body[2 + 2 * c] >> 4, body[2 + 2 * c] & 15) for c in range(body[0])]
            elif m == 'scan':
                self.scan, self.scan_end = at, body
        hmax = max(h for h, v in comps.values())
        vmax = max(v for h, v in comps.values())
        self.mcu_w, self.mcu_h = 8 * hmax, 8 * vmax
        if len(order) == 1:
            self.mcu_w = self.mcu_h = 8
        self.cols = -(-self.width // self.mcu_w)
        rows = -(-self.height // self.mcu_h)
        layout = []
        for cid, td, ta in order:
            h, v = comps[cid] if len(order) > 1 else (1, 1)
            layout += [(dc[td], ac[ta])] * (h * v)
        # Bit positions where each block starts, in the unstuffed data.
        self.bits = ''.join(format(b, '08b') for b in self.unstuffed(self.scan_end))
        self.pos = 0
        self.blocks = []  # (start bit, mcu, index in the mcu)
        self.mcus = self.cols * rows
        try:
            for mcu in range(self.mcus):
                for b, (d, a) in enumerate(layout):
                    self.blocks.append((self.pos, mcu, b))
                    extra = self.symbol(d)
                    self.pos += extra
                    k = 1
                    while k < 64:
                        rs = self.symbol(a)
                        if rs & 15:
                            k += rs >> 4
                            self.pos += rs & 15
                        elif rs >> 4 != 15:
                            break
                        else:
                            k += 15
                        k += 1
        except IndexError:
            self.used = None  # the data runs out: a short scan
            return
        self.used = self.pos
        last_row = next(i for i, (_, mcu, _) in enumerate(self.blocks) if mcu >= self.mcus - self.cols)
        self.last_row_start = self.offset_of_bit(self.blocks[last_row][0])
        self.last_mcu_start = next(start for start, mcu, _ in self.blocks if mcu == self.mcus - 1)

    def symbol(self, table):
        code = 0
        for length in range(1, 17):
            code = code << 1 | int(self.bits[self.pos])
            self.pos += 1
            if (length, code) in table:
                return table[(length, code)]
        raise ValueError('bad code')

    def unstuffed(self, end):
        """The data bytes of the scan's bytes up to `end` as libjpeg reads
        them before a marker: FF 00 is FF, FF bytes before a marker are fill."""
        raw, i, d = bytearray(), self.scan, self.data
        while i < end:
            if d[i] != 0xFF:
                raw.append(d[i])
                i += 1
                continue
            j = i + 1
            while j < end and d[j] == 0xFF:
                j += 1
            if j < end and d[j] == 0:
                raw.append(0xFF)
                i = j + 1
            else:
                break
        return bytes(raw)

    def offset_of_bit(self, bit):
        i, n = self.scan, 0
        while n < bit // 8:
            i += 2 if self.data[i] == 0xFF else 1
            n += 1
        return i


def case(name, picture, kind, data, channels, verdict, reason, peer=None):
    """verdict: 'read', 'fail' or 'either'; peer: the decode to compare
    with, OpenCV's when not given."""
    open(p(name), 'wb').write(data)
    img, message = decode(data, channels)
    if peer is not None:
        img = peer
    if verdict == 'read':
        assert img is not None, name
    if verdict != 'fail' and img is not None:
        open(p(name + '.rgb'), 'wb').write(img.tobytes())
    x = (picture.cols - 1) * picture.mcu_w if picture else 0
    y = (picture.mcus // picture.cols - 1) * picture.mcu_h if picture else 0
    lines.append('\t'.join([name, picture.name if picture else '-', kind, verdict,
                            reason if verdict == 'fail' else '-', str(channels), str(x), str(y), message]))


# ---- OpenCV's pictures ----------------------------------------------------

def opencv_movie(path, frames, colour):
    """Writes the frames with OpenCV's own MJPEG writer; their JPEGs."""
    w = cv2.VideoWriter(path, cv2.CAP_OPENCV_MJPEG, cv2.VideoWriter_fourcc(*'MJPG'), 25,
                        (frames[0].shape[1], frames[0].shape[0]), colour)
    assert w.isOpened()
    for f in frames:
        w.write(np.ascontiguousarray(f))
    w.release()
    movie = open(path, 'rb').read()
    at, jpegs = movie.find(b'movi') + 4, []
    while movie[at:at + 4] != b'idx1':
        size = struct.unpack('<I', movie[at + 4:at + 8])[0]
        if movie[at:at + 4] == b'00dc':
            # OpenCV pads each frame after its end marker to 4 bytes.
            j = movie[at + 8:at + 8 + size]
            jpegs.append(j[:j.rindex(b'\xff\xd9') + 2])
        at += 8 + size + (size & 1)
    return jpegs


W, H = 48, 32
rng = np.random.default_rng(8)
pictures = []
for colour in (True, False):
    channels = 3 if colour else 1
    label = 'colour' if colour else 'grey'
    shape = (H, W, 3) if colour else (H, W)
    frames = [cv2.GaussianBlur(rng.integers(16, 236, shape, dtype=np.uint8), (3, 3), 0) for _ in range(400)]
    path = p('opencv_%s.avi' % label)
    jpegs = opencv_movie(path, frames, colour)
    whole = short = None
    for k, j in enumerate(jpegs):
        pic = Picture('', j, channels)
        if pic.scan_end - pic.scan < 300:
            continue
        if pic.used is None:
            short = short or (k, j)
        else:
            whole = whole or j
    assert whole and short, 'OpenCV made no %s frame of each kind' % label
    # What the short scan lacks: the same picture with a row of MCUs added
    # below codes the picture's own MCUs first, whole; the short frame's
    # data is those bits less the last 32, a whole number of words.
    k, short = short
    pic = Picture('', short, channels)
    mcu = 16 if colour else 8
    taller = np.concatenate([frames[k], frames[k][-mcu:]])
    tall = Picture('', opencv_movie(p('taller.avi'), [taller], colour)[0], channels)
    end = next(start for start, m, b in tall.blocks if m == pic.mcus)
    data = pic.unstuffed(pic.scan_end)
    assert tall.bits.startswith(pic.bits) and end - len(pic.bits) == 32 and len(data) % 4 == 0, label
    pictures.append(Picture('opencv_frame_' + label, whole, channels))
    ok, still = cv2.imencode('.jpg', frames[0], [cv2.IMWRITE_JPEG_QUALITY, 90])
    pictures.append(Picture('imencode_' + label, still.tobytes(), channels))
    # OpenCV's own short scan reads, as OpenCV decodes it.
    name = 'opencv_short_%s.jpg' % label
    case(name, None, 'short', short, channels, 'read', '-')
    assert lines[-1].endswith('premature end of data segment'), lines[-1]

# Whole pictures of libjpeg-based writers: PIL (quality 95, 4:2:0) and
# cjpeg, colour and grey.
rgb = np.ascontiguousarray(cv2.GaussianBlur(rng.integers(16, 236, (96, 128, 3), dtype=np.uint8), (5, 5), 0))
buf = io.BytesIO()
Image.fromarray(rgb).save(buf, 'JPEG', quality=95, subsampling=2)
pictures.append(Picture('pil_colour', buf.getvalue(), 3))
buf = io.BytesIO()
Image.fromarray(rgb[:, :, 1]).save(buf, 'JPEG', quality=95)
pictures.append(Picture('pil_grey', buf.getvalue(), 1))
cv2.imwrite(p('cjpeg_in.ppm'), rgb[:, :, ::-1])
cv2.imwrite(p('cjpeg_in.pgm'), rgb[:, :, 0])
for label, source, channels in (('colour', 'cjpeg_in.ppm', 3), ('grey', 'cjpeg_in.pgm', 1)):
    subprocess.run(['cjpeg', '-quality', '90', '-outfile', p('cjpeg.jpg'), p(source)], check=True)
    pictures.append(Picture('cjpeg_' + label, open(p('cjpeg.jpg'), 'rb').read(), channels))


def mjpeg_frame(pic):
    return pic.name.startswith('opencv_frame')


for pic in pictures:
    open(p(pic.name + '.whole.rgb'), 'wb').write(decode(pic.data, pic.channels)[0].tobytes())
    for at in range(max(pic.scan, min(pic.last_row_start - 8, pic.scan_end - 300)), pic.scan_end + 2):
        case('%s_cut_%d.jpg' % (pic.name, at), pic, 'cut', pic.data[:at], pic.channels, 'fail', 'jpeg.cut')
        if at > pic.scan_end:
            continue
        # Every closed cut is damage, but the whole picture (a cut at its
        # end) and, of an OpenCV MJPEG frame, a cut to a whole number of
        # 32-bit words inside its last MCU: that writer itself stops a scan
        # so, a word before the end of a picture whose bits fill whole words,
        # and the bytes cannot tell its frames from the test's cuts.
        verdict = 'fail'
        kept = len(pic.unstuffed(at))
        if at == pic.scan_end:
            verdict = 'read'
        elif mjpeg_frame(pic) and kept % 4 == 0 and 8 * kept >= pic.last_mcu_start:
            verdict = 'either'
        case('%s_cut_eoi_%d.jpg' % (pic.name, at), pic, 'cut_eoi', pic.data[:at] + b'\xff\xd9', pic.channels,
             verdict, 'jpeg.corrupt_data')
    # Zeros or random bytes written over part of the coded data (never an
    # FF, which would make a marker of them).
    span = pic.scan_end - pic.scan
    for k in range(12):
        length = 4 + (k * 7) % 40
        at = pic.scan + (span - length) * (k + 1) // 13
        fill = bytes(length) if k % 2 == 0 else bytes(int(v) for v in rng.integers(0, 255, length))
        if pic.data[at - 1] == 0xFF or pic.data[at + length - 1] == 0xFF:
            continue  # would split an FF 00 pair
        # When libjpeg itself sees nothing (the damaged codes happen to make
        # whole blocks that end where the picture's did, or within the bytes
        # its decoder has fetched ahead), no decoder can tell: such a case
        # may read, as OpenCV decodes it.
        damaged = pic.data[:at] + fill + pic.data[at + length:]
        seen = decode(damaged, pic.channels)[1] != '-'
        case('%s_damage_%d.jpg' % (pic.name, k), pic, 'damage', damaged, pic.channels, 'fail' if seen else 'either',
             'jpeg.corrupt_data')

# ---- stray bytes between header segments -----------------------------------
# As Photoshop and some cameras leave them: bytes after a segment, an FF 00
# pair, a segment declared shorter than it is (its rest left between
# segments). They read as PIL reads them.


def header_segments(d):
    """Offsets where each header segment before the scan begins, and the
    scan header's own."""
    at, starts = 2, []
    while True:
        starts.append(at)
        n = struct.unpack('>H', d[at + 2:at + 4])[0]
        if d[at + 1] == 0xDA:
            return starts
        at += 2 + n


def pil_decode(data, channels):
    img = Image.open(io.BytesIO(data))
    img = img.convert('RGB' if channels == 3 else 'L')
    return np.ascontiguousarray(np.asarray(img))


for base in (pictures[-4], pictures[-2], pictures[-1]):  # PIL colour, cjpeg colour and grey
    d = base.data
    starts = header_segments(d)
    variants = {}
    for i, at in enumerate(starts[1:], 1):
        variants['junk_%d' % i] = d[:at] + b'\x1f\x3c\x0e' + d[at:]
        variants['ff00_%d' % i] = d[:at] + b'\xff\x00' + d[at:]
    # A segment declared shorter than it is: an APP14 "Adobe" segment whose
    # length leaves its last bytes between segments, and a comment likewise.
    app14 = b'\xff\xee\x00\x0c' + b'Adobe\x00\x64\x00\x00\x00\x00\x00'
    variants['short_app14'] = d[:starts[1]] + app14 + d[starts[1]:]
    com = b'\xff\xfe\x00\x08' + b'written by a camera'
    variants['short_comment'] = d[:starts[1]] + com + d[starts[1]:]
    for label, data in variants.items():
        assert 'extraneous bytes' in decode(data, base.channels)[1], label
        case('%s_header_%s.jpg' % (base.name, label), None, 'header', data, base.channels, 'read', '-',
             pil_decode(data, base.channels))

# ---- libjpeg's warnings about the data --------------------------------------

base = pictures[2]  # OpenCV's colour still
img = decode(base.data, 3)[0][:, :, ::-1]


def encoded(*params):
    return cv2.imencode('.jpg', np.ascontiguousarray(img), [cv2.IMWRITE_JPEG_QUALITY, 90] + list(params))[1].tobytes()


def first(candidates, warning):
    """The first candidate whose decode warns `warning` first."""
    for data in candidates:
        if warning in decode(data, 3)[1]:
            return data
    raise AssertionError('no picture warns: ' + warning)


def scan_parameters(data, last=False):
    """Offset of the spectral selection start (Ss) of the first or last scan."""
    sos = data.rindex(b'\xff\xda') if last else data.index(b'\xff\xda')
    return sos + 5 + 2 * data[sos + 4]


d, mid = base.data, (base.scan + base.scan_end) // 2
rst = encoded(cv2.IMWRITE_JPEG_RST_INTERVAL, 1)
rst_marker = rst.index(b'\xff\xd2')
ss = scan_parameters(d)
prog = encoded(cv2.IMWRITE_JPEG_PROGRESSIVE, 1)
refine = scan_parameters(prog, last=True) + 2
cv2.imwrite(p('base.ppm'), np.ascontiguousarray(img))
subprocess.run(['cjpeg', '-arithmetic', '-outfile', p('arith.jpg'), p('base.ppm')], check=True)
arith = open(p('arith.jpg'), 'rb').read()
arith_scan = scan_parameters(arith) + 3
warnings = {
    # A run of zeros inside the coded data: the blocks end early and the
    # rest is left over before the end marker.
    'zeros_in_data': first([d[:mid] + b'\0' * 64 + d[mid:]], 'extraneous bytes before marker 0xd9'),
    'bad_huffman_code': first((d[:k] + b'\xff\x00' * 3 + d[k:] for k in range(base.scan, base.scan_end)),
                              'bad Huffman code'),
    'stray_marker': first([d[:mid] + b'\xff\xd3' + d[mid:]], 'premature end of data segment'),
    'stray_marker_in_last_mcu': first([d[:base.scan_end - 2] + b'\xff\xd3' + d[base.scan_end - 2:]],
                                      'premature end of data segment'),
    'restart_out_of_order': first([rst[:rst_marker] + b'\xff\xd5' + rst[rst_marker + 2:]], 'instead of RST'),
    'sequential_scan_parameters': first([d[:ss + 1] + b'\x3e' + d[ss + 2:]], 'Invalid SOS parameters'),
    # The last refinement scan (Ah 1, Al 0) claims to follow a scan of
    # Al 2 that was never sent.
    'progression': first([prog[:refine] + b'\x21' + prog[refine + 1:]], 'Inconsistent progression'),
    'bad_arithmetic_code': first((arith[:k] + b'\x7f' + arith[k + 1:] for k in range(arith_scan, len(arith) - 2)
                                  if arith[k] not in (0x7F, 0xFF)), 'bad arithmetic code'),
}
for name, data in warnings.items():
    case(name + '.jpg', None, 'warning', data, 3, 'fail', 'jpeg.corrupt_data')

open(p('cases.tsv'), 'w').write('\n'.join(lines) + '\n')
