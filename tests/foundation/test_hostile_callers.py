"""What a hostile caller can do to the common layer: odd arrays, self-changing sequences,
futures raised many times, long and interrupted waits. Each case runs in its own interpreter,
since the faults it guards against killed the process or hung."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

_TESTS = pathlib.Path(__file__).resolve().parents[1]
_PRELUDE = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, %r)
    import numpy as np
    from numpy.lib.stride_tricks import as_strided
    from calib_helpers import stereo_dict
    from nyro_camera_sdk.calibration import Calibration
    """
    % str(_TESTS / "calibration")
)


def run_script(body, timeout=120):
    """Runs `body` after the prelude in a fresh interpreter; fails on a signal or a time-out."""
    code = _PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode >= 0, "killed by signal %d\n%s" % (-proc.returncode, proc.stderr)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# --- arrays that OpenCV cannot describe as they are -----------------------------------------

@pytest.mark.parametrize("make", [
    # one row repeated by a zero stride
    "as_strided(np.full((1, 455), 10, np.float32), shape=(256, 455), strides=(0, 4), writeable=True)",
    # rows that overlap each other
    "as_strided(np.arange(2000, dtype=np.float32) + 1, shape=(100, 455), strides=(4, 4))",
    # a broadcast view (read-only, zero strides)
    "np.broadcast_to(np.float32(10), (256, 455))",
    # a read-only buffer
    "np.frombuffer(np.full((256, 455), 10, np.float32).tobytes(), np.float32).reshape(256, 455)",
    # misaligned floats
    "np.frombuffer(b'x' + np.full(256 * 455, 10, np.float32).tobytes(), np.float32, offset=1).reshape(256, 455)",
])
def test_disparity_to_depth_reads_odd_views_exactly(make):
    out = run_script("""
        c = Calibration.from_dict(stereo_dict())
        c.compute_canvas_remap(455, 256)
        d = %s
        ref = c.disparity_to_depth(np.ascontiguousarray(d))
        out = c.disparity_to_depth(d)
        assert out.shape == d.shape, out.shape
        assert np.array_equal(out, ref)
        print("ok")
    """ % make)
    assert out.strip() == "ok"


def test_image_views_with_zero_strides_remap_like_their_copies():
    out = run_script("""
        c = Calibration.from_dict(stereo_dict())
        c.compute_canvas_remap(320, 240)
        row = np.random.default_rng(1).integers(0, 255, (1, 1280, 3), dtype=np.uint8)
        raw = np.broadcast_to(row, (720, 1280, 3))
        pixel_repeat = as_strided(row, shape=(720, 1280, 3), strides=(0, 0, 1))
        for img in (raw, pixel_repeat):
            l, r = c.canvas_remap(img, img)
            l, r = l.copy(), r.copy()
            l2, r2 = c.canvas_remap(np.ascontiguousarray(img), np.ascontiguousarray(img))
            assert np.array_equal(l, l2) and np.array_equal(r, r2)
            rl, rr = c.rectify(img, img)
            rl2, rr2 = c.rectify(np.ascontiguousarray(img), np.ascontiguousarray(img))
            assert np.array_equal(rl, rl2) and np.array_equal(rr, rr2)
        print("ok")
    """)
    assert out.strip() == "ok"


def test_filters_and_packets_take_aliasing_views():
    out = run_script("""
        from nyro_camera_sdk.filters import SpeckleFilter, DepthRangeFilter
        from nyro_camera_sdk.pipeline.types import FramePacket
        d = as_strided(np.full((1, 64), 2.0, np.float32), shape=(48, 64), strides=(0, 4))
        for f in (SpeckleFilter(), DepthRangeFilter()):
            assert np.array_equal(f.apply(d), f.apply(np.ascontiguousarray(d)))
        p = FramePacket(frame_number=1, pts_us=0, depth=d)
        assert np.array_equal(p.depth, d)
        print("ok")
    """)
    assert out.strip() == "ok"


# --- sequences changed while they are converted -------------------------------------------

def test_wire_conversion_reads_a_snapshot_of_a_list_its_element_clears():
    out = run_script("""
        victim = []
        class Evil:
            def __float__(self):
                victim.clear()
                return 1.0
        victim.extend([Evil(), 0.0, 2.0] )
        c = Calibration.from_dict(stereo_dict())
        c.apply_update({"T": victim})
        assert victim == [] and c._T.ravel().tolist() == [1.0, 0.0, 2.0], c._T
        print("ok")
    """)
    assert out.strip() == "ok"


# --- futures -----------------------------------------------------------------------------

def test_a_stored_python_error_is_raised_as_the_same_object_every_time():
    out = run_script("""
        import threading
        from nyro_camera_sdk.engines.base import EventFuture
        f = EventFuture()
        err = ValueError("boom")
        f.set_error(err)
        seen = []
        for _ in range(3):
            try:
                f.result()
            except ValueError as e:
                seen.append(e)
        def worker():
            for _ in range(200):
                try:
                    f.result()
                except ValueError as e:
                    seen.append(e)
        ts = [threading.Thread(target=worker) for _ in range(8)]
        for t in ts: t.start()
        for t in ts: t.join()
        assert len(seen) == 3 + 8 * 200 and all(e is err for e in seen)
        print("ok")
    """)
    assert out.strip() == "ok"


@pytest.mark.parametrize("timeout", ["1e10", "float('inf')", "2**70"])
def test_a_very_long_wait_waits(timeout):
    out = run_script("""
        import threading, time
        from nyro_camera_sdk.engines.base import EventFuture
        f = EventFuture()
        threading.Timer(0.5, f.set_result, (7,)).start()
        t0 = time.monotonic()
        assert f.wait(%s) is True
        assert time.monotonic() - t0 >= 0.4
        assert f.result() == 7
        print("ok")
    """ % timeout)
    assert out.strip() == "ok"


@pytest.mark.parametrize("call", ["f.wait(None)", "f.wait()", "f.result()", "f.wait(1e10)"])
def test_ctrl_c_interrupts_a_wait_on_a_future_that_never_completes(call):
    code = _PRELUDE + textwrap.dedent("""
        from nyro_camera_sdk.engines.base import EventFuture
        f = EventFuture()
        print("waiting", flush=True)
        try:
            %s
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """ % call)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "waiting"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert out.strip() == "interrupted"


# --- values refused where they are declared or counted ------------------------------------

def test_drop_counts_saturate_and_negative_counts_are_refused():
    from nyro_camera_sdk.pipeline.metrics import MetricsCollector

    m = MetricsCollector()
    m.on_camera_drop(2**63 - 1)
    m.on_camera_drop(10)
    m.on_output_drop(2**63 - 1)
    m.on_output_drop()
    snap = m.metrics()
    assert snap.camera_drops == 2**63 - 1 and snap.output_drops == 2**63 - 1
    for call in (lambda: m.on_camera_drop(-1), lambda: m.on_output_drop(-5), lambda: m.set_inflight(-1)):
        with pytest.raises(ValueError, match="must be >= 0"):
            call()
    m.set_inflight(3)
    assert m.metrics().inference_in_flight == 3 and m.metrics().camera_drops == 2**63 - 1


@pytest.mark.parametrize("bound", ["min", "max", "step"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 1e300, -1e300, 2.0**63])
def test_int_control_refuses_bounds_outside_the_integer_range(bound, value):
    from nyro_camera_sdk._controls import IntControl

    with pytest.raises(ValueError, match="IntControl %s must be a finite number within the int64 range" % bound):
        IntControl("number", default=0, label="x", **{bound: value})


def test_int_control_keeps_float_bounds_inside_the_range():
    from nyro_camera_sdk._controls import IntControl

    c = IntControl("number", default=0, label="x", min=-2.0**62, max=9.9, step=1.0)
    assert (c.min, c.max, c.step) == (-(2**62), 9, 1)


@pytest.mark.parametrize("slug, filename", [
    ("/etc", "passwd"), ("..", "model.onnx"), ("a/b", "model.onnx"), ("ok", "../../etc/passwd"),
    ("ok", "/etc/passwd"), ("ok", ".."), ("ok", "sub\\model.onnx"),
])
def test_model_file_names_stay_inside_the_cache(slug, filename):
    from nyro_camera_sdk.inference.base import ModelFile

    with pytest.raises(ValueError, match="must name one entry of the model cache"):
        ModelFile(slug=slug, filename=filename)


def test_model_file_accepts_plain_names():
    from nyro_camera_sdk.inference.base import ModelFile

    f = ModelFile(slug="cascade_match_full_iter2_160x240", filename="model.onnx", archive_member="a/b.onnx")
    assert (f.slug, f.filename, f.archive_member) == ("cascade_match_full_iter2_160x240", "model.onnx", "a/b.onnx")
