"""AccelRunner on the installed OpenVINO (CPU)."""
import logging
import os
import subprocess
import sys

import numpy as np
import pytest

import nyro_camera_sdk as sdk
from nyro_camera_sdk.engines.accel_runner import AccelRunner
from nyro_camera_sdk.engines.base import EventFuture, InferenceEngine

from engine_graphs import add_model, half_output_model, identity_model, scale_model, two_output_model

# OpenVINO's threading library loads a plugin with RTLD_DEEPBIND, which the address sanitizer's
# runtime refuses (the process aborts); OpenVINO is not run in that build.
pytestmark = pytest.mark.skipif(os.environ.get("NYRO_SANITIZED") == "address",
                                reason="OpenVINO cannot load under the address sanitizer (RTLD_DEEPBIND)")


@pytest.fixture
def cache(tmp_path):
    previous = sdk.get_cache_dir()
    sdk.set_cache_dir(tmp_path / "cache")
    yield tmp_path / "cache"
    sdk.set_cache_dir(previous)


@pytest.fixture
def add4(tmp_path):
    return add_model(tmp_path / "add4.onnx", dims=(1, 3, 4, 4))


def test_two_input_add_matches_numpy(cache, add4):
    a = AccelRunner(add4)
    assert isinstance(a, InferenceEngine)
    assert (a._device, a._nireq, a.input_shapes, a._in_names, a._out) == ("CPU", 2, ((1, 3, 4, 4),) * 2,
                                                                           ("a", "b"), "y")
    rng = np.random.default_rng(1)
    xs = [(rng.standard_normal((1, 3, 4, 4), dtype=np.float32), rng.standard_normal((1, 3, 4, 4), dtype=np.float32))
          for _ in range(6)]
    futures = [a.submit(x, y) for x, y in xs]
    assert all(isinstance(f, EventFuture) for f in futures)
    for (x, y), f in zip(xs, futures):
        np.testing.assert_allclose(f.result(), x + y, rtol=1e-6)
    a.shutdown()
    assert (tuple(cache.iterdir()) == (cache / "openvino",)) and any((cache / "openvino").iterdir())


def test_results_own_their_memory(cache, add4):
    a = AccelRunner(add4, nireq=1)
    x = np.ones((1, 3, 4, 4), np.float32)
    first = a.submit(x, x).result()
    assert first.flags.owndata or first.base is None or first.base.flags.owndata
    later = [a.submit(x, x * k) for k in range(3, 8)]
    [f.result() for f in later]
    np.testing.assert_array_equal(first, np.full((1, 3, 4, 4), 2, np.float32))  # untouched by later runs
    a.shutdown()


@pytest.mark.parametrize("nireq, expected", [(0, 1), (-4, 1), (1, 1), (2.9, 2), (3, 3)])
def test_request_count(cache, add4, nireq, expected):
    a = AccelRunner(add4, nireq=nireq)
    assert a._nireq == expected
    a.shutdown()


@pytest.mark.parametrize("output_name, expect", [
    (None, lambda x: x + 1), ("sum", lambda x: x + 1), ("neg", lambda x: -x)])
def test_output_selection(cache, tmp_path, output_name, expect):
    a = AccelRunner(two_output_model(tmp_path / "two.onnx"), output_name=output_name)
    x = np.arange(48, dtype=np.float32).reshape(1, 3, 4, 4)
    np.testing.assert_array_equal(a.submit(x).result(), expect(x))
    a.shutdown()


def test_float16_output(cache, tmp_path):
    a = AccelRunner(half_output_model(tmp_path / "half.onnx"))
    x = np.linspace(-2, 2, 48, dtype=np.float32).reshape(1, 3, 4, 4)
    out = a.submit(x).result()
    assert out.dtype == np.float16
    np.testing.assert_array_equal(out, x.astype(np.float16))
    a.shutdown()


def test_input_shape_fixes_a_dynamic_single_input(cache, tmp_path):
    path = scale_model(tmp_path / "scale.onnx", dims=("n", 3, "h", "w"), factor=3.0)
    with pytest.raises(Exception):  # no fallback: OpenVINO's own error for the open dimension
        AccelRunner(path)
    a = AccelRunner(path, input_shape=(1, 3, 6, 10))
    assert a.input_shapes == ((1, 3, 6, 10),)
    x = np.ones((1, 3, 6, 10), np.float32)
    np.testing.assert_array_equal(a.submit(x).result(), x * 3)
    a.shutdown()


def test_construction_errors(cache, tmp_path, add4):
    with pytest.raises(RuntimeError) as e:
        AccelRunner(add4, input_shape=(1, 3, 4, 4))
    assert str(e.value) == "input_shape= override only supported for single-input models; got 2 inputs"
    with pytest.raises(RuntimeError) as e:
        AccelRunner(identity_model(tmp_path / "three.onnx", [1, 3, 4]))
    assert str(e.value) == "model input 'x' must be 4D NCHW"
    with pytest.raises(RuntimeError) as e:
        AccelRunner(two_output_model(tmp_path / "two.onnx"), output_name="nope")
    assert str(e.value) == "requested output 'nope' not in model outputs ['sum', 'neg']"
    # The device is upper-cased; an unknown one fails in OpenVINO's compilation with its own error.
    with pytest.raises(RuntimeError, match='Device with "NOSUCHDEVICE" name is not registered'):
        AccelRunner(add4, device="nosuchdevice")


def test_submit_errors_and_shutdown(cache, add4):
    a = AccelRunner(add4)
    x = np.ones((1, 3, 4, 4), np.float32)
    with pytest.raises(ValueError) as e:
        a.submit(x)
    assert str(e.value) == "submit expected 2 blobs (model inputs ('a', 'b')); got 1"
    futures = [a.submit(x, x) for _ in range(5)]
    a.shutdown()
    assert all(f.done() for f in futures)
    assert a._queue is None and a._compiled is None
    a.shutdown()
    with pytest.raises(RuntimeError, match="shut down"):
        a.submit(x, x)
    assert a.input_shapes == ((1, 3, 4, 4),) * 2


class _Request:
    def __init__(self, exc):
        self.exc = exc

    def get_tensor(self, name):
        raise self.exc


@pytest.mark.parametrize("kind", [LookupError, KeyboardInterrupt, SystemExit])
def test_a_failed_read_back_completes_its_future(cache, add4, kind):
    exc = kind("read-back failed")
    a = AccelRunner(add4)
    f = EventFuture()
    a._on_done(_Request(exc), f)
    assert f.done()
    with pytest.raises(type(exc)) as e:
        f.result()
    assert e.value is exc
    x = np.ones((1, 3, 4, 4), np.float32)
    np.testing.assert_array_equal(a.submit(x, x).result(), x * 2)  # the engine goes on
    a.shutdown()


def test_cache_folder_choices(cache, tmp_path, add4, monkeypatch):
    AccelRunner(add4, do_models_cache=False).shutdown()
    assert not cache.exists()
    AccelRunner(add4, cache_dir="").shutdown()  # empty: the package's cache root
    assert (cache / "openvino").is_dir()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    AccelRunner(add4, cache_dir="~/ov").shutdown()
    assert (tmp_path / "home" / "ov" / "openvino").is_dir()
    AccelRunner(add4, cache_dir=tmp_path / "as_path").shutdown()
    assert (tmp_path / "as_path" / "openvino").is_dir()


@pytest.mark.parametrize("flag, cached", [(0, False), (np.False_, False), (1, True), (np.True_, True)])
def test_cache_flag_is_taken_by_truth_value(cache, add4, flag, cached):
    AccelRunner(add4, do_models_cache=flag).shutdown()
    assert (cache / "openvino").is_dir() == cached


def test_unwritable_cache_warns_once_and_runs(cache, tmp_path, add4, caplog):
    blocker = tmp_path / "not_a_folder"
    blocker.write_text("x")
    with caplog.at_level(logging.WARNING, logger="nyro_camera_sdk.accel_runner"):
        a = AccelRunner(add4, cache_dir=blocker)
    records = [r for r in caplog.records if r.name == "nyro_camera_sdk.accel_runner"]
    assert len(records) == 1 and records[0].levelno == logging.WARNING
    assert records[0].msg.startswith("OpenVINO cache dir %s is not writable")
    assert records[0].args == (str(blocker / "openvino"),)
    x = np.ones((1, 3, 4, 4), np.float32)
    np.testing.assert_array_equal(a.submit(x, x).result(), x * 2)
    a.shutdown()


def test_without_openvino(tmp_path):
    code = ("import sys\nsys.modules['openvino'] = None\n"
            "from nyro_camera_sdk.engines.accel_runner import AccelRunner\n"
            "try:\n    AccelRunner('m.onnx')\nexcept RuntimeError as e:\n"
            "    assert str(e) == 'openvino package not installed', e\n    print('OK')\n")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=os.environ)
    assert p.returncode == 0 and p.stdout.strip() == "OK", p.stdout + p.stderr


def test_shutdown_right_after_a_result_never_deadlocks(tmp_path):
    # OpenVINO can drop its last hold on the completion callback on one of its own threads, which then
    # needs the GIL; shutting down right after a result must not join that thread while holding the GIL.
    # The race is narrow, so the check is many quick cycles in a fresh interpreter with a time-out.
    code = (f"import sys\nsys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "import numpy as np\nfrom engine_graphs import add_model\n"
            "from nyro_camera_sdk.engines.accel_runner import AccelRunner\n"
            f"p = add_model({str(tmp_path / 'add.onnx')!r}, dims=(1, 3, 64, 64))\n"
            "x = np.ones((1, 3, 64, 64), np.float32)\n"
            "for _ in range(300):\n"
            "    a = AccelRunner(p, do_models_cache=False)\n"
            "    assert float(a.submit(x, x).result()[0, 0, 0, 0]) == 2.0\n"
            "    a.shutdown()\n"
            "print('OK')\n")
    try:
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240, env=os.environ)
    except subprocess.TimeoutExpired:
        pytest.fail("submit/result/shutdown cycles hung")
    assert p.returncode == 0 and p.stdout.strip().endswith("OK"), p.stdout + p.stderr


def _run_child(code, timeout):
    try:
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                           env=os.environ)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert p.returncode == 0 and p.stdout.strip().endswith("OK"), p.stdout + p.stderr


def test_submit_racing_shutdown_leaves_no_future_pending(tmp_path):
    # A submit that got in before shutdown is waited for; one that comes after raises. The race
    # lost about one future in a hundred rounds, so the check is 200 rounds of a submitting thread
    # started together with shutdown(), in a fresh interpreter with a time-out.
    code = (f"import sys, threading\nsys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "import numpy as np\nfrom engine_graphs import add_model\n"
            "from nyro_camera_sdk.engines.accel_runner import AccelRunner\n"
            f"p = add_model({str(tmp_path / 'add.onnx')!r}, dims=(1, 3, 64, 64))\n"
            "x = np.ones((1, 3, 64, 64), np.float32)\n"
            "for _ in range(200):\n"
            "    a = AccelRunner(p, do_models_cache=False, nireq=1)\n"
            "    futures, refused, go = [], [], threading.Event()\n"
            "    def submitter():\n"
            "        go.wait()\n"
            "        for _ in range(4):\n"
            "            try:\n                futures.append(a.submit(x, x))\n"
            "            except RuntimeError as e:\n                refused.append(str(e))\n"
            "    t = threading.Thread(target=submitter)\n    t.start()\n    go.set()\n    a.shutdown()\n    t.join()\n"
            "    assert all(f.done() for f in futures), 'a future was left pending'\n"
            "    assert all(float(f.result()[0, 0, 0, 0]) == 2.0 for f in futures)\n"
            "    assert all('shut down' in r for r in refused), refused\n"
            "print('OK')\n")
    _run_child(code, 240)


@pytest.mark.parametrize("bad", [
    "np.ones((1, 3, 5, 4), np.float32)",        # wrong shape
    "np.ones((3, 4, 4), np.float32)",           # wrong rank
    "np.ones((1, 3, 4, 4)).tolist()",           # right shape, refused by OpenVINO once started
    "None",
    "'abc'",
])
def test_refused_blobs_never_use_up_a_request(tmp_path, bad):
    # Each refusal used to keep one of the nireq requests for good, and the submit after nireq of
    # them blocked forever: so a child with a time-out.
    code = (f"import sys\nsys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "import numpy as np\nfrom engine_graphs import add_model\n"
            "from nyro_camera_sdk.engines.accel_runner import AccelRunner\n"
            f"a = AccelRunner(add_model({str(tmp_path / 'add.onnx')!r}, dims=(1, 3, 4, 4)), do_models_cache=False)\n"
            "x = np.ones((1, 3, 4, 4), np.float32)\n"
            "for _ in range(5):\n"
            "    try:\n"
            f"        a.submit({bad}, x)\n"
            "    except (ValueError, TypeError, RuntimeError):\n        pass\n"
            "    else:\n        raise AssertionError('accepted')\n"
            "assert float(a.submit(x, x).result()[0, 0, 0, 0]) == 2.0\n"
            "a.shutdown()\nprint('OK')\n")
    _run_child(code, 120)


def test_a_wrong_shape_is_refused_before_a_request_is_taken(cache, add4):
    a = AccelRunner(add4, nireq=1)
    x = np.ones((1, 3, 4, 4), np.float32)
    with pytest.raises(ValueError) as e:
        a.submit(x, np.ones((1, 3, 4, 5), np.float32))
    assert str(e.value) == "submit: blob 1 for input 'b' has shape (1, 3, 4, 5); the model input is (1, 3, 4, 4)"
    np.testing.assert_array_equal(a.submit(x, x).result(), x * 2)
    a.shutdown()
