"""What the depth job writes: 16-bit depth PNGs, a colourised preview PNG, an ASCII PLY point cloud.

Plain NumPy and the standard library (zlib, struct), so the job needs no image library. Every file
is written under a temporary name and renamed when complete, so a stopped job leaves no file that
looks whole but is not; `OutputFolder` checks the folder before a run and names the run's files in
a manifest written last.
"""
import errno
import json
import os
import pathlib
import struct
import sys
import time
import zlib

import numpy as np


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(img):
    """PNG bytes of a 2-D uint8 or uint16 image (grey) or an (h, w, 3) uint8 image (RGB)."""
    img = np.asarray(img)
    if img.ndim == 2 and img.dtype in (np.uint8, np.uint16):
        colour_type = 0
    elif img.ndim == 3 and img.shape[2] == 3 and img.dtype == np.uint8:
        colour_type = 2
    else:
        raise ValueError(f"cannot write a {img.dtype} image of shape {img.shape} as PNG")
    h, w = img.shape[:2]
    if h == 0 or w == 0:
        raise ValueError("cannot write an empty image as PNG")
    bit_depth = 16 if img.dtype == np.uint16 else 8
    rows = np.ascontiguousarray(img, dtype=img.dtype.newbyteorder(">")).reshape(h, -1).view(np.uint8)
    raw = np.zeros((h, rows.shape[1] + 1), np.uint8)  # filter type 0 (none) in front of each row
    raw[:, 1:] = rows
    ihdr = struct.pack(">IIBBBBB", w, h, bit_depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(raw.tobytes(), 6))
            + _chunk(b"IEND", b""))


def _part_name(path):
    path = pathlib.Path(path)
    return path.with_name(f".{path.name}.{os.getpid()}.part")


def write_atomically(path, write, mode="wb", **open_args):
    """Call `write(f)` on a temporary file beside `path`, renamed to `path` once `write` returns.

    Whatever stops it (an error, Ctrl-C) removes the temporary file, and `path` is never partly written.
    Returns what `write` returns.
    """
    tmp = _part_name(path)
    try:
        with open(tmp, mode, **open_args) as f:
            result = write(f)
        os.replace(tmp, path)
    except BaseException:
        try:
            tmp.unlink()
        except FileNotFoundError:
            pass
        raise
    return result


def write_png(path, img):
    data = encode_png(img)
    write_atomically(path, lambda f: f.write(data))


def depth_to_mm(depth):
    """Depth in metres as uint16 millimetres: 0 where there is no depth, 65535 at most."""
    d = np.asarray(depth, np.float64)
    mm = np.where(np.isfinite(d) & (d > 0), np.rint(d * 1000.0), 0.0)
    return np.clip(mm, 0, 65535).astype(np.uint16)


# Colour ramp from near (red) through yellow, green and cyan to far (blue).
_RAMP = np.array([[200, 0, 0], [255, 140, 0], [250, 230, 40], [60, 200, 60], [40, 190, 220], [30, 60, 200]],
                 np.float64)


def colourise_depth(depth, near_m=None, far_m=None):
    """RGB preview of a depth map: colour by distance, black where there is no depth."""
    d = np.asarray(depth, np.float64)
    valid = np.isfinite(d) & (d > 0)
    if not np.any(valid):
        return np.zeros(d.shape + (3,), np.uint8)
    lo = near_m if near_m is not None else float(np.percentile(d[valid], 1))
    hi = far_m if far_m is not None else float(np.percentile(d[valid], 99))
    t = np.clip((np.where(valid, d, lo) - lo) / max(hi - lo, 1e-9), 0.0, 1.0) * (len(_RAMP) - 1)
    i = np.minimum(t.astype(np.int64), len(_RAMP) - 2)
    f = (t - i)[..., None]
    rgb = _RAMP[i] * (1 - f) + _RAMP[i + 1] * f
    rgb[~valid] = 0
    return np.rint(rgb).astype(np.uint8)


def write_ply(path, cloud, colours=None, step=1):
    """ASCII PLY of an organised point cloud (h, w, 3), keeping points with a finite, positive Z.

    `colours` is an optional (h, w, 3) uint8 RGB image; `step` keeps every step-th row and column.
    Returns the number of points written.
    """
    cloud = np.asarray(cloud, np.float64)
    if cloud.ndim != 3 or cloud.shape[2] != 3:
        raise ValueError(f"a point cloud is (h, w, 3); got shape {cloud.shape}")
    pts = cloud[::step, ::step].reshape(-1, 3)
    keep = np.all(np.isfinite(pts), axis=1) & (pts[:, 2] > 0)
    pts = pts[keep]
    header = ["ply", "format ascii 1.0", f"element vertex {len(pts)}",
              "property float x", "property float y", "property float z"]
    cols = None
    if colours is not None:
        colours = np.asarray(colours)
        if colours.shape != cloud.shape or colours.dtype != np.uint8:
            raise ValueError("colours must be a uint8 image of the cloud's shape")
        cols = colours[::step, ::step].reshape(-1, 3)[keep]
        header += ["property uchar red", "property uchar green", "property uchar blue"]
    header.append("end_header")

    def write(f):
        f.write("\n".join(header) + "\n")
        if cols is None:
            np.savetxt(f, pts, fmt="%.4f")
        else:
            rows = np.concatenate([pts, cols.astype(np.float64)], axis=1)
            np.savetxt(f, rows, fmt=["%.4f", "%.4f", "%.4f", "%d", "%d", "%d"])

    write_atomically(path, write, "w", encoding="ascii", newline="\n")
    return len(pts)


MANIFEST = "manifest.json"
# The names the job writes; a run removes these (and its own stale temporary files) and nothing else.
_OWN_FILES = ("depth_[0-9]*.png", "preview.png", "cloud.ply", MANIFEST)


class OutputFolderError(Exception):
    """The output folder cannot be used; the message names it and says why."""


class OutputFolder:
    """The job's output folder: checked and created before a run, cleared of the previous run's files.

    The manifest, written last, lists the files of the run that wrote it; a folder without one holds
    no complete run. A folder that `prepare` created is removed again by `discard_if_empty`.
    """

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self._created = []  # folders made by `prepare`, outermost first

    def prepare(self):
        """Create the folder if needed and check that files can be written in it (OutputFolderError)."""
        path = self.path
        if path.exists() and not path.is_dir():
            raise OutputFolderError(f"cannot use {path} as the output folder: it is a file")
        missing = []
        parent = path
        while not parent.exists():
            missing.append(parent)
            if parent.parent == parent:
                break
            parent = parent.parent
        if not parent.is_dir():
            raise OutputFolderError(f"cannot use {path} as the output folder: {parent} is a file")
        for folder in reversed(missing):
            try:
                folder.mkdir()
            except FileExistsError:
                continue
            except OSError as e:
                self.discard_if_empty()
                raise OutputFolderError(f"cannot create the output folder {path} ({_reason(e)})") from None
            self._created.append(folder)
        # Permission bits are not the whole story (root, read-only mounts, special file systems):
        # try it.
        probe = path / f".depth_job-probe.{os.getpid()}"
        try:
            probe.open("xb").close()
            probe.unlink()
        except OSError as e:
            self.discard_if_empty()
            raise OutputFolderError(f"cannot write to the output folder {path} ({_reason(e)})") from None

    def clear_previous(self):
        """Remove what an earlier run of the job left here: its manifest first, then its files."""
        manifest = self.path / MANIFEST
        if manifest.exists():
            manifest.unlink()
        for pattern in _OWN_FILES + tuple(f".{p}.*.part" for p in _OWN_FILES):
            for f in self.path.glob(pattern):
                if f.is_file():
                    f.unlink()

    def write_manifest(self, files, **details):
        """Name the run's `files` (paths in the folder) and its `details`; the last file a run writes."""
        doc = dict(details, files=[pathlib.Path(f).name for f in files])
        text = json.dumps(doc, indent=2) + "\n"
        write_atomically(self.path / MANIFEST, lambda f: f.write(text), "w", encoding="utf-8")

    def discard_if_empty(self):
        """Remove the folders `prepare` created, as far as they are empty."""
        for folder in reversed(self._created):
            try:
                folder.rmdir()
            except OSError:
                break
        self._created = []


def _reason(e):
    return e.strerror or errno.errorcode.get(e.errno, str(e))


class Progress:
    """Frames done out of the total, redrawn a few times a second on a terminal.

    Off a terminal (a log, a pipe) it writes a line every `log_interval_s`, and one at the end.
    """

    def __init__(self, label, total, stream=None, interval_s=0.25, log_interval_s=10.0):
        self.label, self.total = label, total
        self.stream = stream or sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.interval_s = interval_s if self.tty else log_interval_s
        self.t0 = time.perf_counter()
        self._last = -1e9
        self.done = 0

    def update(self, done, *, force=False):
        self.done = done
        now = time.perf_counter()
        if not force and now - self._last < self.interval_s:
            return
        self._last = now
        rate = done / max(now - self.t0, 1e-9)
        total = f"/{self.total}" if self.total else ""
        text = f"{self.label}: {done}{total} frames, {rate:.1f} fps"
        if self.tty:
            self.stream.write("\r" + text + "   ")
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def finish(self):
        self.update(self.done, force=True)
        if self.tty:
            self.stream.write("\n")
            self.stream.flush()
