"""Frames to record and the means to read a recording back: ffprobe/ffmpeg and a
small walker over the Matroska elements (tag order and attachment bytes as stored)."""
import json
import pathlib
import shutil
import subprocess

import pytest

from nyro_camera_sdk.sources.types import RawFrame

FFPROBE = shutil.which("ffprobe")
FFMPEG = shutil.which("ffmpeg")
needs_ffmpeg = pytest.mark.skipif(not (FFPROBE and FFMPEG), reason="ffmpeg tools not installed")


def make_jpegs(folder, n, size="256x72"):
    """n distinct JPEG datagrams made by ffmpeg's MJPEG encoder."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=s={size}:r=30",
                    "-frames:v", str(n), "-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "5",
                    str(folder / "%03d.jpg")], check=True, timeout=60)
    return [(folder / f"{i + 1:03d}.jpg").read_bytes() for i in range(n)]


def make_yuyv(width, height, n):
    """n packed YUYV frames of a moving gradient."""
    frames = []
    for k in range(n):
        row = bytes(((x * 4 + k * 16) & 0xFF) if x % 2 == 0 else 128 for x in range(width * 2))
        frames.append(row * height)
    return frames


def raw(payload, pts_us, seq=1):
    return RawFrame(payload=payload, pts_us=pts_us, sequence=seq)


def probe(path):
    out = subprocess.run([FFPROBE, "-v", "error", "-show_format", "-show_streams", "-of", "json", str(path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def packets(path, stream):
    """(pts in ms, size, flags) of every packet of one stream (ffprobe's stream specifier)."""
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", stream, "-show_entries",
                          "packet=pts,size,flags", "-of", "json", str(path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [(int(p["pts"]), int(p["size"]), p["flags"]) for p in json.loads(out.stdout)["packets"]]


def video_bytes(path):
    """The video packets' payloads, concatenated, as the demuxer returns them."""
    out = subprocess.run([FFMPEG, "-v", "error", "-i", str(path), "-map", "0:v", "-c", "copy", "-f", "data", "-"],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def text_packets(path, title):
    """(pts in ms, payload bytes) of the text track with that title."""
    info = probe(path)
    idx = [s["index"] for s in info["streams"] if s.get("tags", {}).get("title") == title]
    assert len(idx) == 1, f"one track titled {title!r}"
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", str(idx[0]), "-show_entries",
                          "packet=pts,data", "-show_data", "-of", "json", str(path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    result = []
    for p in json.loads(out.stdout)["packets"]:
        # ffprobe's hex dump: "%08x: " then eight groups of two bytes, then the text column.
        hexdump = "".join(line[10:50].replace(" ", "") for line in p["data"].strip("\n").splitlines())
        result.append((int(p["pts"]), bytes.fromhex(hexdump)))
    return result


# --- Matroska elements as stored ----------------------------------------------------

def _vint(buf, pos, keep_marker):
    first = buf[pos]
    length = 1
    while length <= 8 and not (first & (0x80 >> (length - 1))):
        length += 1
    value = first if keep_marker else first & (0xFF >> length)
    for b in buf[pos + 1:pos + length]:
        value = (value << 8) | b
    unknown = not keep_marker and value == (1 << (7 * length)) - 1
    return value, pos + length, unknown


def _children(buf, start, end):
    pos = start
    while pos < end:
        eid, pos, _ = _vint(buf, pos, True)
        size, pos, unknown = _vint(buf, pos, False)
        stop = end if unknown else min(pos + size, end)
        yield eid, pos, stop
        pos = stop


def matroska_tags_and_attachments(path):
    """Global tags in stored order [(name, text)] and attachments {file name: (mime, bytes)}."""
    buf = pathlib.Path(path).read_bytes()
    tags, attachments = [], {}
    for eid, s, e in _children(buf, 0, len(buf)):
        if eid != 0x18538067:
            continue
        for cid, cs, ce in _children(buf, s, e):
            if cid == 0x1254C367:
                for tid, ts, te in _children(buf, cs, ce):
                    if tid != 0x7373:  # Tag (CRC-32 and Void elements sit beside them)
                        continue
                    targets_track = False
                    simple = []
                    for sid, ss, se in _children(buf, ts, te):
                        if sid == 0x63C0:  # Targets
                            targets_track = any(x in (0x63C5, 0x63C4, 0x63C6) for x, _, _ in _children(buf, ss, se))
                        elif sid == 0x67C8:
                            name = text = None
                            for fid, fs, fe in _children(buf, ss, se):
                                if fid == 0x45A3:
                                    name = buf[fs:fe].decode()
                                elif fid == 0x4487:
                                    text = buf[fs:fe].decode()
                            simple.append((name, text))
                    if not targets_track:
                        tags.extend(simple)
            elif cid == 0x1941A469:
                for aid, as_, ae in _children(buf, cs, ce):
                    if aid != 0x61A7:  # AttachedFile
                        continue
                    fields = {fid: buf[fs:fe] for fid, fs, fe in _children(buf, as_, ae)}
                    attachments[fields[0x466E].decode()] = (fields[0x4660].decode(), fields[0x465C])
    return tags, attachments
