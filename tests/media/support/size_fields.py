# Every size and offset field of an AVI or MP4 file, checked against the
# format's own rule, independently of our readers. Prints one line per field
# kind and file: "<file>\t<field>\tok" or "<file>\t<field>\tFAIL: what";
# the same field kind checked many times in a file gives one line.
import struct
import sys

results = {}


def check(name, field, good, what=''):
    key = (name, field)
    if key not in results or results[key] == 'ok':
        results[key] = 'ok' if good else 'FAIL: ' + what


# ---- AVI (RIFF, OpenDML) -------------------------------------------------------

def avi(name, data):
    def u32(at):
        return struct.unpack_from('<I', data, at)[0]

    chunks = []  # (fourcc, offset, size, enclosing list types)

    def walk(start, end, parents):
        p = start
        while p + 8 <= end:
            cc, size = data[p:p + 4].decode('latin1'), u32(p + 4)
            if cc in ('RIFF', 'LIST'):
                kind = data[p + 8:p + 12].decode('latin1')
                chunks.append((cc, p, size, parents + [kind]))
                walk(p + 12, p + 8 + size, parents + [kind])
            else:
                chunks.append((cc, p, size, parents))
                if size & 1:
                    check(name, 'chunk pad byte', data[p + 8 + size] == 0, cc)
            p += 8 + size + (size & 1)
        # A list's size holds its children exactly (RIFF: size counts the data).
        check(name, 'list and RIFF sizes', p == end, '%s children end at %d, not %d' % (parents, p, end))

    pos, riffs = 0, []
    while pos + 12 <= len(data) and data[pos:pos + 4] == b'RIFF':
        size = u32(pos + 4)
        riffs.append((pos, size))
        walk(pos + 12, pos + 8 + size, [data[pos + 8:pos + 12].decode('latin1')])
        pos += 8 + size + (size & 1)
    check(name, 'RIFF sizes to the end of the file', pos == len(data), '%d of %d bytes' % (pos, len(data)))

    def find(fourcc, inside=None):
        return [c for c in chunks if c[0] == fourcc and (inside is None or c[3][-1] == inside)]

    def chunk_at(offset):
        for c in chunks:
            if c[1] == offset:
                return c
        return None

    fixed = {'avih': 56, 'strh': 64, 'dmlh': 248}
    for fourcc, size in fixed.items():
        for c in find(fourcc):
            check(name, fourcc + ' size', c[2] == size, '%d' % c[2])
    strf = find('strf')[0]
    bit_count = struct.unpack_from('<H', data, strf[1] + 8 + 14)[0]
    check(name, 'strf size (header and palette)', strf[2] == 40 + (1024 if bit_count == 8 else 0), '%d' % strf[2])
    check(name, 'biSize', u32(strf[1] + 8) == 40)
    width, height = u32(strf[1] + 12), u32(strf[1] + 16)
    compression = data[strf[1] + 24:strf[1] + 28]
    stride = (width * bit_count // 8 + 3) & ~3
    if compression == b'\0\0\0\0':
        check(name, 'biSizeImage', u32(strf[1] + 28) == stride * height, '%d' % u32(strf[1] + 28))
    strn = find('strn')
    for c in strn:
        check(name, 'strn size (name and its zero)', data[c[1] + 8:c[1] + 8 + c[2]].endswith(b'\0'))

    movis = [c for c in chunks if c[0] == 'LIST' and c[3][-1] == 'movi']
    frames = [c for c in chunks if c[3][-1] == 'movi' and c[0][2:] in ('db', 'dc')]
    for c in frames:
        if compression == b'\0\0\0\0':
            check(name, 'raw frame chunk size', c[2] == stride * height, '%d' % c[2])

    # idx1: offsets of the chunk headers from the word "movi", sizes of the
    # chunks' data (as in their own headers), key-frame flags.
    first_movi = movis[0]
    first_riff_frames = [c for c in frames if c[1] < riffs[0][0] + 8 + riffs[0][1]]
    for c in find('idx1'):
        n = c[2] // 16
        check(name, 'idx1 size', c[2] == 16 * len(first_riff_frames), '%d entries' % n)
        for i in range(n):
            ckid, flags, off, size = struct.unpack_from('<4sIII', data, c[1] + 8 + 16 * i)
            target = chunk_at(first_movi[1] + 8 + off)
            check(name, 'idx1 entry offset', target is not None and target[0].encode() == ckid, 'entry %d' % i)
            check(name, 'idx1 entry size (the data alone)', target is not None and size == target[2],
                  'entry %d: %d for %s' % (i, size, target and target[2]))
            check(name, 'idx1 entry flags', flags == 0x10, 'entry %d: %#x' % (i, flags))

    # ix00: standard indexes, data offsets from qwBaseOffset, data sizes.
    ix_chunks = find('ix00')
    for c in ix_chunks:
        longs, sub, kind, n = struct.unpack_from('<HBBI', data, c[1] + 8)
        base = struct.unpack_from('<Q', data, c[1] + 20)[0]
        check(name, 'ix00 size', c[2] == 24 + 8 * n, '%d for %d entries' % (c[2], n))
        check(name, 'ix00 header (2 longs, index of chunks)', (longs, sub, kind) == (2, 0, 1))
        check(name, 'ix00 inside its movi list', c[3][-1] == 'movi')
        segment = [r for r in riffs if r[0] <= c[1] < r[0] + 8 + r[1]][0]
        check(name, 'ix00 qwBaseOffset (its RIFF chunk)', base == segment[0], '%d' % base)
        for i in range(n):
            off, size = struct.unpack_from('<II', data, c[1] + 32 + 8 * i)
            target = chunk_at(base + off - 8)
            check(name, 'ix00 entry offset (to the data)', target is not None, 'entry %d' % i)
            check(name, 'ix00 entry size (the data alone)', target is not None and size & 0x7FFFFFFF == target[2])

    # indx: the super index over the ix00 chunks, each with its size and frames.
    for c in find('indx'):
        longs, sub, kind, n = struct.unpack_from('<HBBI', data, c[1] + 8)
        check(name, 'indx size', c[2] == 24 + 16 * n, '%d for %d entries' % (c[2], n))
        check(name, 'indx inside strl', c[3][-1] == 'strl')
        check(name, 'indx entries (one per ix00)', n == len(ix_chunks))
        for i in range(n):
            off, size, duration = struct.unpack_from('<QII', data, c[1] + 32 + 16 * i)
            target = chunk_at(off)
            check(name, 'indx entry offset (an ix00)', target is not None and target[0] == 'ix00')
            check(name, 'indx entry size (the whole ix00)', target is not None and size == target[2] + 8,
                  '%d' % size)
            entries = u32(off + 12) if target else -1
            check(name, 'indx entry duration (its frames)', duration == entries)
    # Frame counts: avih the first RIFF's, strh and dmlh all of them.
    check(name, 'avih dwTotalFrames (first RIFF)', u32(48) == len(first_riff_frames), '%d' % u32(48))
    strh = find('strh')[0]
    check(name, 'strh dwLength (all frames)', u32(strh[1] + 8 + 32) == len(frames))
    for c in find('dmlh'):
        check(name, 'dmlh dwTotalFrames (all frames)', u32(c[1] + 8) == len(frames))
    # JUNK: the header's reserve up to the first movi list.
    for c in find('JUNK', 'AVI '):
        check(name, 'JUNK size (to the movi list)', c[1] + 8 + c[2] == first_movi[1])


# ---- MP4 -------------------------------------------------------------------------

def mp4(name, data):
    def u32(at):
        return struct.unpack_from('>I', data, at)[0]

    boxes = {}  # type -> list of (data start, end, header size)
    inner = {'moov': 0, 'trak': 0, 'mdia': 0, 'minf': 0, 'stbl': 0, 'stsd': 8, 'avc1': 78}

    def walk(at, end):
        while at < end:
            size, kind = struct.unpack_from('>I4s', data, at)
            kind, head = kind.decode('latin1'), 8
            if size == 1:
                size, head = struct.unpack_from('>Q', data, at + 8)[0], 16
            check(name, 'box size form (32-bit unless past 4 GiB)', head == 8 or size > 0xFFFFFFFF,
                  '%s: 64-bit form for %d bytes' % (kind, size))
            check(name, 'box size (within its parent)', size >= head and at + size <= end, kind)
            boxes.setdefault(kind, []).append((at + head, at + size, head))
            if kind in inner:
                walk(at + head + inner[kind], at + size)
            at += size
        check(name, 'box sizes (children fill their parent)', at == end, 'end %d, not %d' % (at, end))

    walk(0, len(data))
    mdat = boxes['mdat'][0]
    stco = boxes['stco'][0][0]
    n_chunks = u32(stco + 4)
    chunk = u32(stco + 8)
    check(name, 'stco chunk offset (the media data)', n_chunks == 1 and chunk == mdat[0], '%d' % chunk)
    stsz = boxes['stsz'][0][0]
    count = u32(stsz + 8)
    sizes = struct.unpack_from('>%dI' % count, data, stsz + 12)
    check(name, 'stsz size (its entries)', boxes['stsz'][0][1] - stsz == 12 + 4 * count)
    at = chunk
    for i, size in enumerate(sizes):
        end = at + size
        while at < end:
            length = u32(at)
            at += 4 + length
        check(name, 'sample size (its NAL units with their lengths)', at == end, 'sample %d' % i)
    check(name, 'media data within mdat', at <= mdat[1] and mdat[1] - at < 8)
    stsc = boxes['stsc'][0][0]
    check(name, 'stsc (one chunk of all samples)', struct.unpack_from('>IIII', data, stsc + 4) == (1, 1, count, 1))
    stts = boxes['stts'][0][0]
    entries = u32(stts + 4)
    total = sum(struct.unpack_from('>I', data, stts + 8 + 8 * i)[0] for i in range(entries))
    check(name, 'stts sample count', total == count)
    delta = u32(stts + 12) if entries else 0
    stss = boxes['stss'][0]
    check(name, 'stss size (its entries)', stss[1] - stss[0] == 8 + 4 * u32(stss[0] + 4))
    mdhd, mvhd, tkhd = boxes['mdhd'][0][0], boxes['mvhd'][0][0], boxes['tkhd'][0][0]
    check(name, 'mdhd duration (samples x delta)', u32(mdhd + 16) == count * delta)
    check(name, 'mvhd duration (in its timescale)', u32(mvhd + 16) * u32(mdhd + 12) == count * delta * u32(mvhd + 12))
    check(name, 'tkhd duration (in the movie timescale)', u32(tkhd + 20) == u32(mvhd + 16))
    avcc = boxes['avcC'][0]
    a = avcc[0]
    sps_n = data[a + 5] & 31
    p = a + 6
    for _ in range(sps_n):
        p += 2 + struct.unpack_from('>H', data, p)[0]
    pps_n = data[p]
    p += 1
    for _ in range(pps_n):
        p += 2 + struct.unpack_from('>H', data, p)[0]
    check(name, 'avcC size (its parameter sets)', p == avcc[1], '%d, not %d' % (p, avcc[1]))
    for c in boxes.get('colr', []):
        check(name, 'colr size (nclx)', c[1] - c[0] == 11)


for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    name = path.rsplit('/', 1)[-1]
    (avi if data[:4] == b'RIFF' else mp4)(name, data)
for (name, field), result in results.items():
    print('%s\t%s\t%s' % (name, field, result))
