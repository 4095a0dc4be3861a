# Reads every file of the writers' table with the tools users have and
# prints one line per file and reader: key, reader, result ("ok", "ok: note",
# "n/a: why" or "FAIL: what"). Arguments: the manifest written by the test
# (tab-separated: key, extension, mode, bytes per pixel, frames, interval in
# microseconds, lossy, file or first file, last file, source frames, our
# read-back) and a scratch folder.
#
# Pixels are compared in the file's own terms: lossless files with the frames
# written (32-bit samples as the floats TIFF stores), lossy ones within 3
# levels of korvane's own read-back, GStreamer's H.264 within 8. A reader
# that keeps fewer bits than the file holds is compared at its depth, and the
# result says so.
import os
import re
import shlex
import struct
import subprocess
import urllib.parse
import sys

import numpy as np

W, H = 64, 48
READERS = ['ffmpeg', 'ImageMagick', 'tifffile', 'PIL', 'OpenCV', 'GStreamer', 'numpy']
STILLS = ('png', 'jpg', 'tif', 'bmp')


class NotApplicable(Exception):
    pass


class Row:
    def __init__(self, line):
        f = line.rstrip('\n').split('\t')
        self.key, self.ext, self.mode = f[0], f[1], f[2]
        self.bpp, self.frames, self.interval, self.lossy = int(f[3]), int(f[4]), int(f[5]), f[6] == '1'
        self.file, self.last, self.source, self.ours = f[7], f[8], f[9], f[10]
        self.stem = self.key.replace(' ', '_')
        self.channels = 3 if self.bpp in (3, 6, 12) else 1
        self.files = [self.file]
        if self.mode == 'sequence':
            self.pattern = re.sub(r'_0001\.', '_%04d.', self.file)
            self.files = [self.pattern % (i + 1) for i in range(self.frames)]

    def shape(self, frames=None):
        n = self.frames if frames is None else frames
        return (n, H, W, self.channels)

    def expected(self):
        """The frames as the file holds them, as numpy values: for a lossy
        file our own read-back (whose H.264 pictures are RGB also when the
        source was grey)."""
        raw = open(self.source, 'rb').read()
        if self.mode == 'module':
            return np.frombuffer(raw, np.uint8)
        if self.lossy:
            ours = np.frombuffer(open(self.ours, 'rb').read(), np.uint8)
            a = ours.reshape(self.frames, H, W, -1)
            return a[..., :1] if self.channels == 1 else a
        sample = {1: '<u1', 2: '<u2', 3: '<u1', 4: '<u4', 6: '<u2', 12: '<u4'}[self.bpp]
        a = np.frombuffer(raw, sample).reshape(self.shape())
        if self.bpp in (4, 12) and not self.lossy:
            # TIFF stores 32-bit samples as floats of value / (2^32 - 1).
            a = (a.astype(np.float64) / 4294967295.0).astype(np.float32)
        return a


def run(args, timeout=120):
    """Runs a tool; one that does not end in time (a GStreamer pipeline
    whose branch never starts waits for ever) counts as failed."""
    try:
        return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, -1, b'', b'no end after %d s' % timeout)


def grey_of(a, row):
    """A reader's frames in the row's channel count: grey pictures that a
    reader gives as three equal channels are taken as one. Lossy colour
    codings of grey pictures keep their three channels, each compared."""
    if a.ndim == 3:
        a = a[..., None]
    if row.channels == 1 and a.shape[-1] >= 3:
        if row.lossy:
            return a[..., :3]
        if not (np.array_equal(a[..., 0], a[..., 1]) and np.array_equal(a[..., 0], a[..., 2])):
            raise AssertionError('grey picture with unequal channels')
        a = a[..., :1]
    return a


def compare(row, got, rate, tolerance=None, shift=0, note=''):
    """Checks the frame count, the rate (frames a second; None where the
    reader has none) and the pixels; returns the result text."""
    got = grey_of(np.asarray(got), row)
    want = row.expected().reshape(row.shape())
    if got.shape[0] != want.shape[0]:
        return 'FAIL: %d frames, not %d' % (got.shape[0], want.shape[0])
    if got.shape[-1] == 3 and want.shape[-1] == 1:
        want = np.repeat(want, 3, axis=-1)
    if got.shape != want.shape:
        return 'FAIL: shape %s, not %s' % (got.shape, want.shape)
    if row.interval and rate is not None:
        fps = 1e6 / row.interval
        if abs(rate - fps) > fps * 1e-4:
            return 'FAIL: %.5f frames a second, not %.5f' % (rate, fps)
    if shift:
        want = (want >> shift).astype(got.dtype)
    if tolerance is None:
        tolerance = 3 if row.lossy else 0
    diff = np.abs(got.astype(np.float64) - want.astype(np.float64)).max()
    if diff > tolerance:
        return 'FAIL: pixels up to %g off (%g allowed)' % (diff, tolerance)
    text = 'ok'
    if row.lossy:
        text += ' (within %d)' % tolerance
    return text + (': ' + note if note else '')


def frames_of(raw, row, dtype, channels):
    frame = H * W * channels
    a = np.frombuffer(raw, dtype)
    if a.size % frame:
        raise AssertionError('%d samples are no whole number of frames' % a.size)
    return a.reshape(-1, H, W, channels)


# ---- ffmpeg and ffprobe ------------------------------------------------------

# Grey 8-bit pictures as RGB: a palette of grey levels (raw AVI, BMP) stays
# exact, where ffmpeg's palette-to-grey conversion rounds.
FFMPEG_FORMATS = {1: ('rgb24', '<u1', 3), 2: ('gray16le', '<u2', 1), 3: ('rgb24', '<u1', 3),
                  6: ('rgb48le', '<u2', 3)}


def ffmpeg_applicable(row):
    if row.mode == 'module':
        raise NotApplicable('korvane\'s own container: no ffmpeg demuxer')
    if row.bpp in (4, 12):
        raise NotApplicable('ffmpeg 5.1\'s TIFF decoder takes no floating-point samples')


def ffmpeg_input(row):
    if row.mode == 'sequence':
        return ['-start_number', '1', '-i', row.pattern]
    return ['-i', row.file]


def ffmpeg_outputs(rows, scratch):
    """Decodes every row in one ffmpeg run (one run per row where that
    fails, to tell which)."""
    def args_for(batch):
        args, maps = ['ffmpeg', '-v', 'error', '-nostdin', '-y'], []
        for i, row in enumerate(batch):
            args += ffmpeg_input(row)
        for i, row in enumerate(batch):
            fmt = FFMPEG_FORMATS[row.bpp][0]
            out = os.path.join(scratch, row.stem + '.ffmpeg')
            args += ['-map', '%d:v:0' % i]
            if row.lossy and row.ext != 'mp4':
                args += ['-vf', 'scale=flags=accurate_rnd+full_chroma_int']
            args += ['-f', 'rawvideo', '-pix_fmt', fmt, out]
            if row.ext == 'mp4' and row.channels == 3:
                # The picture as OpenCV's FFmpeg backend converts it (BT.601).
                args += ['-map', '%d:v:0' % i, '-vf', 'scale=in_color_matrix=bt601', '-f', 'rawvideo',
                         '-pix_fmt', fmt, os.path.join(scratch, row.stem + '.bt601')]
        return args
    done = run(args_for(rows))
    errors = {}
    if done.returncode != 0:
        for row in rows:
            one = run(args_for([row]))
            if one.returncode != 0:
                errors[row.key] = one.stderr.decode(errors='replace').strip().splitlines()[-1:]
    return errors


def ffprobe_rate(row):
    out = run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=r_frame_rate',
               '-of', 'csv=p=0', row.file]).stdout.decode().strip()
    num, den = out.split('/')
    return int(num) / int(den)


def read_ffmpeg(row, scratch, errors):
    ffmpeg_applicable(row)
    if row.key in errors:
        return 'FAIL: ffmpeg: %s' % ' '.join(errors[row.key])
    fmt, dtype, channels = FFMPEG_FORMATS[row.bpp]
    got = frames_of(open(os.path.join(scratch, row.stem + '.ffmpeg'), 'rb').read(), row, dtype, channels)
    rate = ffprobe_rate(row) if row.interval else None
    if row.mode == 'pages':
        # ffmpeg takes a TIFF as one picture: its first page is checked.
        want = row.expected()[:1]
        if got.shape[0] != 1 or not np.array_equal(grey_of(got, row), want.reshape(1, H, W, row.channels)):
            return 'FAIL: first page differs'
        return 'ok: first page only (ffmpeg reads a TIFF as one picture)'
    note = 'swscale\'s accurate rounding (its fast default is up to 5 off)' if row.lossy and row.ext != 'mp4' else ''
    return compare(row, got, rate, note=note)


# ---- ImageMagick ---------------------------------------------------------------

def read_imagemagick(row, scratch):
    if row.mode in ('movie', 'module'):
        raise NotApplicable('movies only through its ffmpeg delegate (the ffmpeg column)')
    depth = 16 if row.bpp in (2, 4, 6, 12) else 8
    kind = 'rgb' if row.channels == 3 else 'gray'
    out = os.path.join(scratch, row.stem + '.magick')
    done = run(['convert'] + row.files + ['-depth', str(depth), '%s:%s' % (kind, out)])
    if done.returncode != 0:
        return 'FAIL: convert: %s' % done.stderr.decode(errors='replace').strip()[:120]
    got = frames_of(open(out, 'rb').read(), row, '<u2' if depth == 16 else '<u1', row.channels)
    if row.bpp in (4, 12):
        # Q16 without HDRI: float samples become 16-bit levels.
        want = np.round(row.expected().astype(np.float64) * 65535)
        got = grey_of(got, row)
        if got.shape != row.shape():
            return 'FAIL: shape %s' % (got.shape,)
        diff = np.abs(got - want.reshape(row.shape())).max()
        if diff > 1:
            return 'FAIL: pixels up to %g off' % diff
        return 'ok: at 16 bits (ImageMagick Q16 keeps floats as 16-bit levels)'
    return compare(row, got, None)


# ---- tifffile ------------------------------------------------------------------

def read_tifffile(row, scratch):
    import tifffile
    if row.ext != 'tif':
        raise NotApplicable('TIFF only')
    got = np.stack([p.asarray() for f in row.files for p in tifffile.TiffFile(f).pages])
    return compare(row, got, None)


# ---- PIL -----------------------------------------------------------------------

def read_pil(row, scratch):
    from PIL import Image
    if row.mode in ('movie', 'module'):
        raise NotApplicable('no movie reader')
    if row.bpp == 12:
        raise NotApplicable('no image mode for RGB floating-point samples (PIL cannot identify the file)')
    frames = []
    for f in row.files:
        im = Image.open(f)
        for i in range(getattr(im, 'n_frames', 1)):
            im.seek(i)
            frames.append(np.array(im))
    got = np.stack(frames)
    if row.bpp == 6:
        # PIL has no 48-bit RGB mode: it keeps the high byte of each sample.
        return compare(row, got, None, shift=8, note='8 bits (PIL keeps the high byte of 16-bit RGB)')
    if row.bpp == 2:
        got = got.astype(np.uint16)
    return compare(row, got, None)


# ---- OpenCV --------------------------------------------------------------------

def capture(source, api=None):
    import cv2
    cap = cv2.VideoCapture(source) if api is None else cv2.VideoCapture(source, api)
    frames = []
    while True:
        ok, f = cap.read()
        if not ok:
            break
        frames.append(f[..., ::-1] if f.ndim == 3 else f)
    rate = cap.get(cv2.CAP_PROP_FPS)
    cap.release()
    return np.stack(frames) if frames else np.zeros((0, H, W, 3), np.uint8), rate


def read_opencv(row, scratch):
    import cv2
    if row.mode == 'module':
        raise NotApplicable('korvane\'s own container')
    if row.mode == 'movie':
        got, rate = capture(row.file)
        if row.ext == 'mp4' and row.channels == 3:
            # OpenCV's FFmpeg backend converts every H.264 picture as BT.601,
            # whatever the stream signals: held to ffmpeg's BT.601 reading.
            want = frames_of(open(os.path.join(scratch, row.stem + '.bt601'), 'rb').read(), row, '<u1', 3)
            if got.shape != want.shape:
                return 'FAIL: shape %s, not %s' % (got.shape, want.shape)
            if abs(rate - 1e6 / row.interval) > 1e-4 * 1e6 / row.interval:
                return 'FAIL: %.5f frames a second' % rate
            diff = np.abs(got.astype(int) - want.astype(int)).max()
            if diff > 3:
                return 'FAIL: pixels up to %d off ffmpeg\'s BT.601 reading' % diff
            return ('ok (within 3): as BT.601 (OpenCV\'s FFmpeg backend ignores the stream\'s BT.709 '
                    'signalling)')
        if row.lossy and row.channels == 3:
            # Its FFmpeg backend converts with swscale's fast default, which
            # ffmpeg's accurate rounding (the ffmpeg column) shows off by up to 5.
            return compare(row, got, rate, tolerance=5, note='swscale\'s fast default conversion')
        return compare(row, got, rate)
    if row.mode == 'sequence':
        got, _ = capture(row.pattern, cv2.CAP_IMAGES)
        return compare(row, got, None)
    frames = []
    for f in row.files:
        ok, images = cv2.imreadmulti(f, flags=cv2.IMREAD_UNCHANGED)
        if not ok:
            return 'FAIL: imreadmulti refused %s' % os.path.basename(f)
        frames += [im[..., ::-1] if im.ndim == 3 else im for im in images]
    return compare(row, np.stack(frames), None)


# ---- GStreamer -----------------------------------------------------------------

GST_FORMATS = {1: ('GRAY8', '<u1', 1), 2: ('GRAY16_LE', '<u2', 1), 3: ('RGB', '<u1', 3),
               6: ('ARGB64', '<u2', 4)}


def gst_applicable(row):
    if row.mode == 'module':
        raise NotApplicable('korvane\'s own container: no demuxer')
    if row.ext in ('tif', 'bmp'):
        raise NotApplicable('no TIFF or BMP decoder path in GStreamer 1.22 as installed (any writer\'s file)')
    if row.ext == 'png' and row.bpp == 6:
        raise NotApplicable('reader fault: GStreamer 1.22\'s pngdec misplaces the samples of any 16-bit RGB PNG '
                            '(ImageMagick\'s too) by one')


def gst_branch(row, out):
    fmt = GST_FORMATS[row.bpp][0]
    tail = '! videoconvert ! video/x-raw,format=%s ! filesink location="%s" ' % (fmt, out)
    if row.ext == 'mp4':
        return 'filesrc location="%s" ! qtdemux ! h264parse ! avdec_h264 %s' % (row.file, tail)
    if row.ext == 'avi':
        return 'filesrc location="%s" ! avidemux ! decodebin %s' % (row.file, tail)
    if row.mode == 'sequence':
        caps = {'png': 'image/png', 'jpg': 'image/jpeg'}[row.ext]
        return ('multifilesrc location="%s" index=1 stop-index=%d caps="%s,framerate=(fraction)25/1" ! decodebin %s'
                % (row.pattern, row.frames, caps, tail))
    return 'filesrc location="%s" ! decodebin %s' % (row.file, tail)


def gst_outputs(rows, scratch):
    """Decodes every row in one pipeline of parallel branches (one pipeline
    per row where that fails); discovers every file in one run."""
    def launch(batch):
        text = ' '.join(gst_branch(r, os.path.join(scratch, r.stem + '.gst')) for r in batch)
        # gst-launch takes the pipeline as words and escapes the blanks inside
        # each: split as a shell would, a quoted location is one word and
        # keeps its blanks.
        return run(['gst-launch-1.0', '-q'] + shlex.split(text), timeout=60 if len(batch) > 1 else 20)
    errors = {}
    if launch(rows).returncode != 0:
        for row in rows:
            one = launch([row])
            if one.returncode != 0:
                errors[row.key] = (one.stdout + one.stderr).decode(errors='replace').strip()[-160:]
    found = {}
    files = [r.file for r in rows if r.mode != 'sequence']
    out = run(['gst-discoverer-1.0'] + files).stdout.decode(errors='replace')
    for part in out.split('Analyzing file://')[1:]:
        # The file as a URI: blanks and non-ASCII characters percent-encoded.
        path = urllib.parse.unquote(part.split('\n', 1)[0].strip())
        info = {'error': 'error was encountered' in part}
        m = re.search(r'Frame rate: (\d+)/(\d+)', part)
        if m and int(m.group(2)):
            info['rate'] = int(m.group(1)) / int(m.group(2))
        m = re.search(r'Width: (\d+)\s+Height: (\d+)', part)
        if m:
            info['size'] = (int(m.group(1)), int(m.group(2)))
        found[path] = info
    return errors, found


def read_gstreamer(row, scratch, errors, found):
    gst_applicable(row)
    note = ''
    rate = None
    if row.mode != 'sequence':
        info = found.get(row.file)
        if not info or info['error'] or info.get('size') != (W, H):
            return 'FAIL: gst-discoverer-1.0: %s' % ('no playable stream' if info and info['error'] else info)
        if row.interval:
            rate = info.get('rate')
            if rate is None:
                return 'FAIL: gst-discoverer-1.0 gives no frame rate'
    if row.key in errors:
        return 'FAIL: gst-launch-1.0: %s' % errors[row.key]
    fmt, dtype, channels = GST_FORMATS[row.bpp]
    got = frames_of(open(os.path.join(scratch, row.stem + '.gst'), 'rb').read(), row, dtype, channels)
    if fmt == 'ARGB64':
        got = got[..., 1:]
    # GStreamer upsamples 4:2:0 chroma (H.264, and JPEG as jpegdec leaves
    # it) its own way: 8 levels where the pictures have colour.
    tolerance = None
    if row.lossy and (row.ext == 'mp4' or row.channels == 3):
        tolerance = 8
        if row.ext != 'mp4':
            note = 'its own 4:2:0 chroma upsampling, as for H.264'
    return compare(row, got, rate, tolerance=tolerance, note=note)


# ---- numpy over the ozt container ---------------------------------------------

def read_numpy(row, scratch):
    if row.mode != 'module':
        raise NotApplicable('the ozt container only (the other formats have their tools)')
    data = open(row.file, 'rb').read()
    magic, mark, _, bits, w, h, n, time = struct.unpack_from('<4s2sBBIIII', data)
    if magic != b'OZT\0' or mark != b'LH' or (w, h, bits) != (W, H, row.bpp * 8):
        return 'FAIL: header %r' % (data[:24],)
    body = np.frombuffer(data, np.uint8, offset=24)
    if n != row.frames or body.size != n * W * H * row.bpp:
        return 'FAIL: %d frames' % n
    if time * 1000 != row.interval:
        return 'FAIL: %d ms a frame' % time
    if not np.array_equal(body, row.expected()):
        return 'FAIL: pixels differ'
    return 'ok'


def main():
    manifest, scratch = sys.argv[1], sys.argv[2]
    rows = [Row(line) for line in open(manifest) if line.strip()]
    known = [r for r in rows if r.ext in STILLS + ('avi', 'mp4', 'ozt')]
    unknown = [r for r in rows if r not in known]

    def applicable(check, row):
        try:
            check(row)
            return True
        except NotApplicable:
            return False
    ffmpeg_errors = ffmpeg_outputs([r for r in known if applicable(ffmpeg_applicable, r)], scratch)
    gst_errors, gst_found = gst_outputs([r for r in known if applicable(gst_applicable, r)], scratch)
    readers = {
        'ffmpeg': lambda r: read_ffmpeg(r, scratch, ffmpeg_errors),
        'ImageMagick': lambda r: read_imagemagick(r, scratch),
        'tifffile': lambda r: read_tifffile(r, scratch),
        'PIL': lambda r: read_pil(r, scratch),
        'OpenCV': lambda r: read_opencv(r, scratch),
        'GStreamer': lambda r: read_gstreamer(r, scratch, gst_errors, gst_found),
        'numpy': lambda r: read_numpy(r, scratch),
    }
    for row in rows:
        for name in READERS:
            if row in unknown:
                result = 'FAIL: a writer of "%s" files that this table does not know yet' % row.ext
            else:
                try:
                    result = readers[name](row)
                except NotApplicable as why:
                    result = 'n/a: %s' % why
                except Exception as e:  # a reader that breaks is a failed row
                    result = 'FAIL: %s: %s' % (type(e).__name__, str(e)[:160])
            print('%s\t%s\t%s' % (row.key, name, result))


main()
