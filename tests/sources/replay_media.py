"""Recordings for the replay tests, made with the ffmpeg command line.

A recording is built in two steps: the video is encoded with distinct time
stamps, then remuxed (stream copy) with the frame times wanted, the metadata
tracks as SubRip cues, the device-profile attachment and the container tags.
"""
import json
import os
import pathlib
import subprocess
import sys

FFMPEG = "ffmpeg"


def _srt(path, cues):
    """cues: (time_ms, payload bytes) pairs; each cue lasts 1 ms."""
    def stamp(ms):
        h, rem = divmod(ms, 3600000)
        m, rem = divmod(rem, 60000)
        s, ms = divmod(rem, 1000)
        return f"{h:02d}:{m:02d}:{s:02d},{ms:03d}".encode()

    out = bytearray()
    for i, (t, payload) in enumerate(cues, 1):
        out += b"%d\n" % i + stamp(t) + b" --> " + stamp(t + 1) + b"\n" + payload + b"\n\n"
    pathlib.Path(path).write_bytes(bytes(out))


def _payload(p):
    if isinstance(p, bytes):
        return p
    return json.dumps(p, separators=(",", ":"), ensure_ascii=True).encode()


def make_recording(path, *, times_ms=None, n=30, step_ms=33, size=(64, 32), codec="mjpeg", cal=(), state=(),
                   profile=None, profile_bytes=None, tags=None, extra_tracks=()):
    """Writes a Matroska recording at `path` and returns its path.

    times_ms: the video frame times (default n frames, step_ms apart).
    cal, state: (time_ms, dict or raw bytes) entries of the "calibration" and
    "camera_state" tracks. profile: the device-profile document (a dict), or
    profile_bytes for raw attachment data; neither gives no attachment.
    extra_tracks: (title, entries) subtitle tracks with other titles.
    """
    path = pathlib.Path(path)
    work = path.parent / (path.stem + "_work")
    work.mkdir(exist_ok=True)
    uniform = times_ms is None
    if uniform:
        times_ms = [i * step_ms for i in range(n)]
    n = len(times_ms)
    video = work / "video.mkv"
    if codec == "rawvideo":
        enc = ["-c:v", "rawvideo", "-pix_fmt", "yuyv422", "-tag:v", "YUY2"]
    else:
        enc = ["-c:v", codec]
        if codec == "mjpeg":
            enc += ["-q:v", "5"]
    if n:
        subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=size={size[0]}x{size[1]}:rate=30", "-frames:v", str(n)] + enc + [str(video)],
                       check=True)
    inputs, maps, meta = [], [], []
    if n:
        inputs += ["-i", str(video)]
        maps += ["-map", "0:v"]
    else:
        # One frame, voided below: a video track without a single packet.
        subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=size={size[0]}x{size[1]}:rate=30", "-frames:v", "1"] + enc + [str(video)],
                       check=True)
        inputs += ["-i", str(video)]
        maps += ["-map", "0:v"]
    sub_index = 0
    tracks = [("calibration", cal), ("camera_state", state)] + list(extra_tracks)
    for title, entries in tracks:
        if not entries:
            continue
        srt = work / f"track{sub_index}.srt"
        _srt(srt, [(t, _payload(p)) for t, p in entries])
        inputs += ["-i", str(srt)]
        maps += ["-map", str(len(inputs) // 2 - 1)]
        meta += [f"-metadata:s:s:{sub_index}", f"title={title}"]
        sub_index += 1
    attach = []
    if profile is not None or profile_bytes is not None:
        doc = work / "device_profile.json"
        doc.write_bytes(profile_bytes if profile_bytes is not None else json.dumps(profile, indent=2).encode())
        attach = ["-attach", str(doc), "-metadata:s:t", "mimetype=application/json"]
    tag_args = []
    for k, v in (tags or {}).items():
        tag_args += ["-metadata", f"{k}={v}"]
    bsf = []
    if n and uniform:
        bsf = ["-bsf:v", f"setts=ts=N*{step_ms}"]
    elif n:
        expr = "0"
        for i in reversed(range(n)):
            expr = f"if(eq(N,{i}),{times_ms[i]},{expr})" if i < n - 1 else str(times_ms[i])
        # Commas separate filters in a filter list: escape the expression's.
        bsf = ["-bsf:v", "setts=ts=" + expr.replace(",", "\\,")]
    subprocess.run([FFMPEG, "-v", "error", "-y"] + inputs + maps + ["-c", "copy"] + bsf + meta + attach +
                   tag_args + [str(path)], check=True)
    if not n:
        _void_blocks(path)
    return path


def _vint(data, pos, keep_marker):
    first = data[pos]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    value = first if keep_marker else first & (0xFF >> length)
    for b in data[pos + 1:pos + length]:
        value = (value << 8) | b
    return value, pos + length


def _void_blocks(path):
    """Turns every block of every cluster into a Void element: the file keeps
    its structure (and its other tracks' headers) but holds no packet."""
    data = bytearray(pathlib.Path(path).read_bytes())

    def walk(pos, end, depth):
        while pos < end:
            start = pos
            eid, pos = _vint(data, pos, True)
            size, pos = _vint(data, pos, False)
            if eid in (0x18538067, 0x1F43B675, 0xA0):  # Segment, Cluster, BlockGroup
                walk(pos, min(end, pos + size), depth + 1)
            elif eid in (0xA3, 0xA1):  # SimpleBlock, Block
                data[start] = 0xEC  # Void: both IDs are one byte, the size field stays
            pos += size

    walk(0, len(data), 0)
    pathlib.Path(path).write_bytes(bytes(data))


def run_isolated(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns (returncode, stdout, stderr). A
    signal shows as a negative return code, a hang as subprocess.TimeoutExpired."""
    env = dict(os.environ)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    return p.returncode, p.stdout, p.stderr
