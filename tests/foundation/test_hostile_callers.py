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
from interrupting import interrupt_while_waiting

_TESTS = pathlib.Path(__file__).resolve().parents[1]
_PRELUDE = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, %r)
    import numpy as np
    from numpy.lib.stride_tricks import as_strided
    from calib_helpers import stereo_dict
    from nyro_camera_sdk.calibration import Calibration

    def in_threads(fn, args_list):
        import threading
        failures = []
        def run(*a):
            try:
                fn(*a)
            except BaseException as e:
                failures.append(e)
        ts = [threading.Thread(target=run, args=a) for a in args_list]
        for t in ts: t.start()
        for t in ts: t.join()
        if failures:
            raise failures[0]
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
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with Ctrl-C ignored
        from nyro_camera_sdk.engines.base import EventFuture
        f = EventFuture()
        print("waiting", flush=True)
        try:
            %s
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """ % call)
    status, out, err = interrupt_while_waiting(code, 0.3)
    assert status == 0, err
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


# --- one object, several threads -----------------------------------------------------------

def test_one_calibration_converts_depth_on_eight_threads():
    out = run_script("""
        import threading
        c = Calibration.from_dict(stereo_dict())
        c.compute_canvas_remap(320, 240)
        rng = np.random.default_rng(3)
        maps = [rng.uniform(0.5, 30.0, (40 + 20 * i, 60 + 30 * i)).astype(np.float32) for i in range(4)]
        want = [c.depth_to_point_cloud(c.disparity_to_depth(m)) for m in maps]
        bad = []
        def worker(t):
            for r in range(60):
                i = (t + r) % 4
                if not np.array_equal(c.depth_to_point_cloud(c.disparity_to_depth(maps[i])), want[i]):
                    bad.append(i)
        in_threads(worker, [(t,) for t in range(8)])
        assert not bad, bad
        print("ok")
    """, timeout=180)
    assert out.strip() == "ok"


def test_canvas_remap_races_canvas_rebuilds_and_control_changes():
    out = run_script("""
        import threading
        c = Calibration.from_dict(stereo_dict())
        c.compute_canvas_remap(320, 240)
        eye = np.full((720, 1280, 3), 90, np.uint8)
        stop = threading.Event()
        errors = []
        def remapper():
            while not stop.is_set():
                try:
                    l, r = c.canvas_remap(eye, eye)
                    assert l.ndim == 3 and l.shape == r.shape
                except RuntimeError as e:  # between a change and the next canvas there is none
                    assert "compute_canvas_remap not called yet" in str(e), e
        def changer():
            for i in range(40):
                c.compute_canvas_remap(256 if i % 2 else 320, 240)
                c.control_set("rectify_alpha", (i % 3) / 2.0)
        def run(role):
            if role == "change":
                try:
                    changer()
                finally:
                    stop.set()
            else:
                remapper()
        in_threads(run, [("change",), ("remap",), ("remap",), ("remap",)])
        print("ok")
    """, timeout=180)
    assert out.strip() == "ok"


def test_one_postprocessor_on_four_threads_with_maps_of_several_sizes():
    out = run_script("""
        import threading
        from nyro_camera_sdk.filters import default_filter_chain
        from nyro_camera_sdk.inference import build_inference
        from nyro_camera_sdk.pipeline.postprocessor import Postprocessor
        cals = []
        for w, h in ((320, 240), (256, 192), (160, 120), (128, 96)):
            cal = Calibration.from_dict(stereo_dict())
            cal.compute_canvas_remap(w, h)
            cals.append(cal)
        inference = build_inference("semiglobal", "256x512")
        current = threading.local()
        post = Postprocessor(calibration_provider=lambda: cals[current.i],
                             inference=inference, filters=default_filter_chain(),
                             stream_enabled={"raw": False, "rectified": False, "disparity": True,
                                             "depth": True, "cloud": True})
        rng = np.random.default_rng(5)
        def worker(t):
            current.i = t
            lay = cals[t].canvas_layout
            for _ in range(30):
                raw = rng.uniform(1.0, 30.0, (lay.valid_h + 2 * lay.pad_y, lay.valid_w + 2 * lay.pad_x)).astype(np.float32)
                p = post.process(raw, None, None, None, None, 0, 0)
                assert p.depth.shape == (lay.valid_h, lay.valid_w) and p.point_cloud.shape[:2] == p.depth.shape
        in_threads(worker, [(t,) for t in range(4)])
        print("ok")
    """, timeout=180)
    assert out.strip() == "ok"


# --- the end of the interpreter ---------------------------------------------------------------

_EXIT_CALLS = {
    "metrics": ("from nyro_camera_sdk.pipeline.metrics import MetricsCollector\n"
                "m = MetricsCollector()\n", "m.metrics()"),
    "wait": ("from nyro_camera_sdk.engines.base import EventFuture\nf = EventFuture()\n", "f.wait(0.001)"),
    "filter": ("from nyro_camera_sdk.filters import SpeckleFilter\n"
               "sp = SpeckleFilter(); sp.control_set('enabled', True)\n"
               "d = np.random.default_rng(0).uniform(0, 40, (120, 160)).astype(np.float32)\n", "sp.apply(d)"),
    "control_set": ("c = Calibration.from_dict(stereo_dict())\n", "c.control_set('rectify_alpha', 0.5)"),
    "range_chain_get": ("from nyro_camera_sdk.inference.inferences.align_passthrough import AlignPassthroughInference\n"
                        "from nyro_camera_sdk.pipeline.range_chain import RangeChain\n"
                        "from nyro_camera_sdk.sources.base import FrameSource\n"
                        "from nyro_camera_sdk.sources.types import DeviceProfile\n"
                        "class Idle(FrameSource):\n"
                        "    active_calibration = Calibration.from_dict(stereo_dict())\n"
                        "    def open(self):\n"
                        "        return DeviceProfile(os_id='t', camera_name='t', width=2560, height=720, fps=30.0)\n"
                        "    def grab(self, timeout=1.0):\n"
                        "        return None\n"
                        "rc = RangeChain(Idle(), inference=AlignPassthroughInference(canvas_size=(24, 32)))\n"
                        "rc.start()\n", "rc.get(timeout=0.01)"),
    "submit": ("from nyro_camera_sdk.inference import build_inference\n"
               "inf = build_inference('semiglobal', '256x512')\n"
               "l = np.zeros((256, 512, 3), np.uint8)\n", "inf.submit(l, l).result()"),
}


@pytest.mark.parametrize("call", sorted(_EXIT_CALLS))
def test_exit_while_daemon_threads_are_inside_gil_free_calls(call):
    setup, loop = _EXIT_CALLS[call]
    body = setup + (
        "import threading, time\n"
        "def spin():\n"
        "    while True:\n"
        "        %s\n"
        "for _ in range(3):\n"
        "    threading.Thread(target=spin, daemon=True).start()\n"
        "time.sleep(0.2)\n"
        "print('bye')\n" % loop)
    for _ in range(3):  # the abort depended on where the threads were at the end
        assert run_script(body, timeout=120).strip() == "bye"


def test_a_plain_script_ends_silently():
    code = _PRELUDE + textwrap.dedent("""
        from nyro_camera_sdk.filters import default_filter_chain
        from nyro_camera_sdk.inference import build_inference
        from nyro_camera_sdk.pipeline.metrics import MetricsCollector
        from nyro_camera_sdk.pipeline.postprocessor import Postprocessor

        cal = Calibration.from_dict(stereo_dict())
        inference = build_inference("semiglobal", "256x512")
        h, w = inference.input_size
        cal.compute_canvas_remap(w, h)
        post = Postprocessor(calibration_provider=lambda: cal, inference=inference,
                             filters=default_filter_chain(),
                             stream_enabled={"raw": False, "rectified": False, "disparity": True,
                                             "depth": True, "cloud": True})
        eye = np.zeros((720, 1280, 3), np.uint8)
        canvas_l, canvas_r = cal.canvas_remap(eye, eye)
        packet = post.process(inference.submit(canvas_l, canvas_r).result(), None, None, None, None, 0, 0)
        metrics = MetricsCollector()
        metrics.on_camera_drop(2)
        print(packet.depth.shape, metrics.metrics().camera_drops)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[-1] == "2"
    assert proc.stderr == ""


# --- matcher parameters OpenCV cannot take ---------------------------------------------------

_WIDE_SEMIGLOBAL = """
from nyro_camera_sdk._controls import IntControl
from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference
class Wide(SemiglobalInference):
    block_size = IntControl("number", default=5, label="Block size", min=1, max=50001, step=1)
eye = np.random.default_rng(0).integers(0, 255, (256, 512, 3), dtype=np.uint8)
"""


@pytest.mark.parametrize("mode, block_size, message", [
    (2.0, 3001, "block_size must be odd and within 1..255, got 3001"),   # three-way mode wrote past its rows
    (0.0, 9001, "P1 648144008 and P2 2592576032 must be below 2147483647"),  # penalties wrapped negative
    (0.0, 257, "block_size must be odd and within 1..255, got 257"),
    (0.0, 4, "block_size must be odd and within 1..255, got 4"),
])
def test_matcher_values_beyond_what_opencv_takes_are_refused(mode, block_size, message):
    out = run_script(_WIDE_SEMIGLOBAL + """
inf = Wide((256, 512))
inf.control_set("mode", %r)
try:
    inf.control_set("block_size", %d)
except ValueError as e:
    print("refused:", e)
assert inf.block_size == 5  # the refused value is rolled back
inf._store_control_raw("block_size", %d)  # stored around the control, then a rebuild
try:
    inf.control_set("speckle_range", 3)
except ValueError as e:
    print("refused:", e)
assert inf.submit(eye, eye).result().shape == (256, 512)  # the previous matcher still runs
""" % (mode, block_size, block_size))
    assert out.splitlines() == ["refused: " + message] * 2


@pytest.mark.skipif(bool(os.environ.get("NYRO_SANITIZED")),
                    reason="the address sanitizer's shadow memory does not fit an address-space limit")
def test_a_matcher_work_area_beyond_memory_is_a_memory_error():
    out = run_script("""
        import resource
        from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        inf = SemiglobalInference((2000, 3000))
        inf.control_set("mode", 1.0)
        inf.control_set("num_disparities", 512)
        eye = np.zeros((2000, 3000, 3), np.uint8)
        f = inf.submit(eye, eye)
        try:
            f.result()
        except MemoryError:
            print("MemoryError")
    """, timeout=240)
    assert out.strip() == "MemoryError"


# --- values and shapes that gave silent garbage ---------------------------------------------

@pytest.mark.parametrize("value", [1e300, -1.0, 7.0])
def test_wide_angle_fields_of_view_outside_a_turn_are_refused_in_patches(value):
    sys.path.insert(0, str(_TESTS / "calibration"))
    from wide_helpers import wide_dict
    from nyro_camera_sdk.calibration import Calibration

    c = Calibration.from_dict(wide_dict())
    c.compute_canvas_remap(320, 240)
    for key in ("horizontal_fov_rad", "vertical_fov_rad"):
        with pytest.raises(ValueError, match="^%s must lie within 0 and 2π radians, got " % key):
            c.apply_update({key: value})
        assert getattr(c, key) == pytest.approx(3.141592653589793)  # rolled back
        with pytest.raises(ValueError, match="^%s must lie within 0 and 2π radians" % key):
            Calibration.from_dict(wide_dict(controls={key: value}))
    assert c.control_set("horizontal_fov_rad", 1e300) == pytest.approx(6.283185307179586)  # the control clamps


def test_shapes_that_gave_silent_results_are_refused():
    sys.path.insert(0, str(_TESTS / "calibration"))
    import numpy as np
    from calib_helpers import stereo_dict
    from nyro_camera_sdk.calibration import Calibration
    from nyro_camera_sdk.filters import DepthRangeFilter, SpeckleFilter, TemporalFilter
    from nyro_camera_sdk.inference import build_inference

    c = Calibration.from_dict(stereo_dict())
    with pytest.raises(ValueError, match="^rectify needs H x W or H x W x C images; left has 4 dimensions$"):
        c.rectify(np.zeros((1, 720, 1280, 3), np.uint8), None)
    for f in (SpeckleFilter(), DepthRangeFilter(), TemporalFilter()):
        with pytest.raises(ValueError, match="^a filter needs a 2-D map, got an array of 1 dimension"):
            f.apply(np.ones(64, np.float32))
    c.compute_canvas_remap(512, 256)
    inf = build_inference("semiglobal", "256x512")
    with pytest.raises(ValueError, match="^postprocess: the raw output is a 1-D array of 100 values"):
        inf.postprocess(np.zeros(100, np.int16), c.canvas_layout)
