# JPEG pictures of OpenCV (its MJPEG writer's frames, whole and with the
# short scan it makes, and cv2.imencode's stills), each cut at every byte of
# its last row of blocks and at a few before, and pictures carrying each of
# libjpeg's warnings about damaged data. Usage: jpeg_cases.py <folder>.
#
# Writes into the folder:
#   opencv_colour.avi, opencv_grey.avi  OpenCV's MJPEG movies the frames come from
#   <case>.jpg                          every case's bytes
#   <case>.jpg.rgb                      OpenCV's decode of the accepted ones (R, G, B or grey)
#   <picture>.whole.rgb                 OpenCV's decode of each whole picture
#   cases.tsv                           one line per case:
#     name picture kind verdict reason channels last_mcu_x last_mcu_y message
#   kind: cut (bytes cut off), cut_eoi (cut, then the end marker), short
#   (OpenCV's own short scan), warning (a libjpeg warning); verdict: read or
#   fail; reason: the reason key of a failure ("-" for reads); message: the
#   warning (or error) libjpeg gives first, as OpenCV's decode prints it,
#   "-" for none.
#
# What OpenCV's writer makes is checked against OpenCV itself: a short frame's
# scan is the same picture's whole scan (written taller by a row of MCUs,
# whose first MCUs are the picture's own) less exactly its last 32 bits, a
# whole number of 32-bit words of data (the writer collects bits in words
# and drops the last word of a scan whose bits fill whole words).
#
# Where a cut closed by the end marker must read is told here from the whole
# picture, walked code by code with its own Huffman tables: the scan's data
# must be a whole number of 32-bit words, run out inside the last MCU, and
# the rest of that MCU must fit in 32 bits.
import os
import struct
import subprocess
import sys

import cv2
import numpy as np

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
        # The fewest bits a block can take after the one being decoded: a
        # DC value and one AC code.
        least = lambda t, extra: min(length + (s & 15 if extra else 0) for (length, _), s in t.items())
        self.block_least = [least(d, True) + least(a, False) for d, a in layout]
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

    def closed_cut_reads(self, at):
        """Whether the picture cut at byte `at` of its scan and closed with
        the end marker reads: whole, or stopping as OpenCV's writer stops."""
        n = len(self.unstuffed(at))
        if 8 * n >= self.used:
            return True
        if n % 4:
            return False
        start, mcu, b = max(blk for blk in self.blocks if blk[0] <= 8 * n)
        if mcu != self.mcus - 1:
            return False
        return 1 + sum(self.block_least[b + 1:len(self.block_least)]) <= 32


def case(name, picture, kind, data, channels, reads, reason):
    open(p(name), 'wb').write(data)
    img, message = decode(data, channels)
    if reads:
        assert img is not None, name
        open(p(name + '.rgb'), 'wb').write(img.tobytes())
    x = (picture.cols - 1) * picture.mcu_w if picture else 0
    y = (picture.mcus // picture.cols - 1) * picture.mcu_h if picture else 0
    lines.append('\t'.join([name, picture.name if picture else '-', kind, 'read' if reads else 'fail',
                            reason if not reads else '-', str(channels), str(x), str(y), message]))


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
    case(name, None, 'short', short, channels, True, '-')
    assert lines[-1].endswith('premature end of data segment'), lines[-1]

for pic in pictures:
    open(p(pic.name + '.whole.rgb'), 'wb').write(decode(pic.data, pic.channels)[0].tobytes())
    for at in range(max(pic.scan, pic.last_row_start - 8), pic.scan_end + 2):
        case('%s_cut_%d.jpg' % (pic.name, at), pic, 'cut', pic.data[:at], pic.channels, False, 'jpeg.cut')
        if at > pic.scan_end:
            continue
        reads = pic.closed_cut_reads(at)
        case('%s_cut_eoi_%d.jpg' % (pic.name, at), pic, 'cut_eoi', pic.data[:at] + b'\xff\xd9', pic.channels, reads,
             'jpeg.corrupt_data')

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
app0 = 4 + struct.unpack('>H', d[4:6])[0]  # after the JFIF segment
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
    'junk_between_headers': first([d[:app0] + b'\x1f\x3c\x0e' + d[app0:]], 'extraneous bytes before marker'),
    'restart_out_of_order': first([rst[:rst_marker] + b'\xff\xd5' + rst[rst_marker + 2:]], 'instead of RST'),
    'sequential_scan_parameters': first([d[:ss + 1] + b'\x3e' + d[ss + 2:]], 'Invalid SOS parameters'),
    # The last refinement scan (Ah 1, Al 0) claims to follow a scan of
    # Al 2 that was never sent.
    'progression': first([prog[:refine] + b'\x21' + prog[refine + 1:]], 'Inconsistent progression'),
    'bad_arithmetic_code': first((arith[:k] + b'\x7f' + arith[k + 1:] for k in range(arith_scan, len(arith) - 2)
                                  if arith[k] not in (0x7F, 0xFF)), 'bad arithmetic code'),
}
for name, data in warnings.items():
    case(name + '.jpg', None, 'warning', data, 3, False, 'jpeg.corrupt_data')

open(p('cases.tsv'), 'w').write('\n'.join(lines) + '\n')
