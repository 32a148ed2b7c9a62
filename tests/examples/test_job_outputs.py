"""The depth job's file writers, read back with independent decoders written from the formats."""
import struct
import zlib

import numpy as np
import pytest

import job_outputs as out


def decode_png(data):
    """Minimal PNG reader (grey or RGB, 8 or 16 bits, filter 0), checking every chunk's CRC."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        (crc,) = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, kind
        chunks.append((kind, body))
        pos += 12 + n
    assert [k for k, _ in chunks][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    w, h, depth, ctype, comp, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (comp, filt, interlace) == (0, 0, 0)
    channels = {0: 1, 2: 3}[ctype]
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
    stride = w * channels * depth // 8
    rows = np.frombuffer(raw, np.uint8).reshape(h, stride + 1)
    assert np.all(rows[:, 0] == 0)
    dtype = np.dtype(">u2") if depth == 16 else np.uint8
    img = rows[:, 1:].copy().view(dtype).astype(np.uint16 if depth == 16 else np.uint8)
    return img.reshape(h, w) if channels == 1 else img.reshape(h, w, 3)


@pytest.mark.parametrize("img", [
    np.arange(6 * 5, dtype=np.uint8).reshape(6, 5),
    np.array([[0, 1, 256, 65535], [4660, 43981, 2, 3]], np.uint16),  # byte order shows in 0x1234, 0xABCD
    np.random.default_rng(3).integers(0, 256, (4, 7, 3), dtype=np.uint8),
    np.arange(20, dtype=np.uint16).reshape(4, 5)[:, ::2],  # a strided view
], ids=["grey8", "grey16", "rgb", "strided"])
def test_png_round_trip(img):
    np.testing.assert_array_equal(decode_png(out.encode_png(img)), img)


@pytest.mark.parametrize("img", [np.zeros((3, 3), np.float32), np.zeros((3, 3, 4), np.uint8),
                                 np.zeros((0, 4), np.uint8), np.zeros(5, np.uint8)])
def test_png_refuses_what_it_cannot_store(img):
    with pytest.raises(ValueError):
        out.encode_png(img)


def test_depth_to_mm_rounds_and_marks_missing_depth_zero():
    d = np.array([[1.2344, 1.2346, 0.0, -1.0], [np.nan, np.inf, 70.0, 0.0004]], np.float32)
    np.testing.assert_array_equal(out.depth_to_mm(d), [[1234, 1235, 0, 0], [0, 0, 65535, 0]])


def test_colourise_orders_colours_by_distance_and_blacks_out_holes():
    d = np.array([[1.0, 2.0, 3.0, 0.0, np.nan]])
    rgb = out.colourise_depth(d, near_m=1.0, far_m=3.0)
    assert rgb.shape == (1, 5, 3) and rgb.dtype == np.uint8
    assert rgb[0, 0, 0] > rgb[0, 0, 2] and rgb[0, 2, 2] > rgb[0, 2, 0]  # near is red, far is blue
    assert not rgb[0, 3].any() and not rgb[0, 4].any()
    assert not out.colourise_depth(np.zeros((2, 2))).any()


def read_ply(path):
    lines = path.read_text(encoding="ascii").splitlines()
    end = lines.index("end_header")
    n = int(next(l for l in lines if l.startswith("element vertex")).split()[-1])
    props = [l.split()[-1] for l in lines[:end] if l.startswith("property")]
    body = np.array([[float(v) for v in l.split()] for l in lines[end + 1:]]).reshape(-1, len(props))
    assert lines[:2] == ["ply", "format ascii 1.0"] and len(body) == n
    return props, body


def test_ply_keeps_finite_points_in_front_of_the_camera(tmp_path):
    cloud = np.zeros((2, 3, 3), np.float32)
    cloud[..., 2] = [[1.0, 0.0, np.nan], [2.5, -1.0, 3.0]]
    cloud[..., 0] = [[0.1, 9, 9], [np.inf, 9, -0.25]]
    cols = np.full((2, 3, 3), 7, np.uint8)
    assert out.write_ply(tmp_path / "c.ply", cloud, colours=cols) == 2
    props, body = read_ply(tmp_path / "c.ply")
    assert props == ["x", "y", "z", "red", "green", "blue"]
    np.testing.assert_allclose(body, [[0.1, 0, 1.0, 7, 7, 7], [-0.25, 0, 3.0, 7, 7, 7]])


def test_ply_step_and_shape_checks(tmp_path):
    cloud = np.ones((4, 6, 3))
    assert out.write_ply(tmp_path / "a.ply", cloud, step=2) == 6
    assert read_ply(tmp_path / "a.ply")[0] == ["x", "y", "z"]
    with pytest.raises(ValueError):
        out.write_ply(tmp_path / "b.ply", np.ones((4, 6)))
    with pytest.raises(ValueError):
        out.write_ply(tmp_path / "b.ply", cloud, colours=np.ones((4, 6, 3), np.float32))


def test_progress_reports_frames_and_rate():
    import io
    stream = io.StringIO()
    bar = out.Progress("depth", 90, stream=stream)
    bar.update(10, force=True)
    bar.update(11)  # within the redraw interval: not shown
    bar.update(90)
    bar.finish()
    lines = stream.getvalue().splitlines()
    assert lines[0].startswith("depth: 10/90 frames, ") and lines[0].endswith(" fps")
    assert lines[-1].startswith("depth: 90/90 frames") and not any("11/90" in l for l in lines)


def test_a_write_that_stops_part_way_leaves_the_earlier_file_and_no_temporary(tmp_path):
    target = tmp_path / "cloud.ply"
    target.write_text("the earlier, whole file")

    def write(f):
        f.write("ply\nelement vertex 921600\n")
        raise KeyboardInterrupt  # as Ctrl-C does, between two writes

    with pytest.raises(KeyboardInterrupt):
        out.write_atomically(target, write, "w")
    assert target.read_text() == "the earlier, whole file" and [p.name for p in tmp_path.iterdir()] == ["cloud.ply"]
