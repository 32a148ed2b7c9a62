"""Paths as the file system names them, at every entry point that takes one.

A path is converted once, as os.fsencode(os.fspath(p)) does: str (surrogate escapes as the bytes
os.listdir found), bytes and os.PathLike alike; an embedded NUL is refused with Python's own
ValueError instead of cutting the name short, and an object that is no path is a TypeError.
"""
import os
import pathlib
import re
import sys

import numpy as np
import pytest

TESTS = pathlib.Path(__file__).resolve().parent.parent
for sub in ("engines", "sources", "pipeline"):
    if str(TESTS / sub) not in sys.path:
        sys.path.insert(0, str(TESTS / sub))

import nyro_camera_sdk as sdk  # noqa: E402
from nyro_camera_sdk.engines.base import InferenceEngine  # noqa: E402
from nyro_camera_sdk.pipeline.capture_director import CaptureDirector  # noqa: E402
from nyro_camera_sdk.pipeline.recorder import MkvRecorder  # noqa: E402
from nyro_camera_sdk.pipeline.types import RecordingResult, RecordingStatus  # noqa: E402
from nyro_camera_sdk.platform import linux  # noqa: E402
from nyro_camera_sdk.sources import resolve_source_arg  # noqa: E402
from nyro_camera_sdk.sources.replay_feed import ReplayFeed  # noqa: E402
from nyro_camera_sdk.sources.types import DeviceProfile  # noqa: E402

OPENVINO_OFF = os.environ.get("NYRO_SANITIZED") == "address"


class _Source:
    def add_fanout(self, cb, key=None):
        pass

    def remove_fanout(self, key):
        pass


def _recorder(path):
    return MkvRecorder(path=path, width=64, height=32, clock_domain="linux_monotonic", device_profile_payload={},
                       t0_monotonic_ns_provider=lambda: 1, camera_controls_provider=dict,
                       capture_mode_slug="32x32@30/MJPG/stereo")


def _graph(path):
    from nyro_camera_sdk.engines.graph_runner import GraphRunner
    return GraphRunner(path)


def _accel(path):
    if OPENVINO_OFF:
        pytest.skip("OpenVINO cannot load under the address sanitizer")
    from nyro_camera_sdk.engines.accel_runner import AccelRunner
    return AccelRunner(path)


def _accel_cache(path):
    if OPENVINO_OFF:
        pytest.skip("OpenVINO cannot load under the address sanitizer")
    from nyro_camera_sdk.engines.accel_runner import AccelRunner
    return AccelRunner("unused.onnx", cache_dir=path)


def _set_cache_dir(path):
    previous = sdk.get_cache_dir()
    try:
        sdk.set_cache_dir(path)
    finally:
        sdk.set_cache_dir(previous)


def _root(name):
    def call(path):
        setattr(linux, name, path)
        try:
            linux.LinuxBackend().list_cameras()
        finally:
            setattr(linux, name, "/dev" if name == "_DEV_ROOT" else "/sys")
    return call


def _chain_recording(path):
    from nyro_camera_sdk.pipeline.range_chain import RangeChain
    from fakes import FakeInference
    from scene import SMALL_H, SMALL_W, ListSource, rig_calibration, small_payload
    src = ListSource([small_payload(2 * SMALL_W, SMALL_H)], 2 * SMALL_W, SMALL_H,
                     rig_calibration(w=SMALL_W, h=SMALL_H))
    RangeChain(src, inference=FakeInference()).start_recording(path)


class _Mode:
    fourcc, width, height, fps = "MJPG", 64, 32, 30


# Every public way a path comes in; a new one belongs here (and the scan below finds it).
ENTRY_POINTS = {
    "ReplayFeed": ReplayFeed,
    "resolve_source_arg": resolve_source_arg,
    "MkvRecorder": _recorder,
    "CaptureDirector.start": lambda p: CaptureDirector(source=_Source(), info_provider=lambda: None,
                                                       camera_controls_provider=dict).start(
                                                           p, device_profile_payload={}),
    "RangeChain.start_recording": _chain_recording,
    "LinuxBackend.open_controls": lambda p: linux.LinuxBackend().open_controls(p),
    "LinuxBackend.av_open_args": lambda p: linux.LinuxBackend().av_open_args(p, _Mode()),
    "linux._read_usb_iproduct": linux._read_usb_iproduct,
    "linux._DEV_ROOT": _root("_DEV_ROOT"),
    "linux._SYSFS_ROOT": _root("_SYSFS_ROOT"),
    "GraphRunner": _graph,
    "AccelRunner": _accel,
    "AccelRunner.cache_dir": _accel_cache,
    "InferenceEngine": InferenceEngine,
    "set_cache_dir": _set_cache_dir,
    "DeviceProfile.os_id": lambda p: DeviceProfile(os_id=p),
    "RecordingStatus.path": lambda p: RecordingStatus(path=p),
    "RecordingResult.path": lambda p: RecordingResult(path=p),
}


class _PathLike:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


NUL = "embedded null byte"
CASES = [pytest.param(entry, bad, error, message, id=f"{entry}-{kind}")
         for entry in sorted(ENTRY_POINTS)
         for kind, bad, error, message in [
             ("nul-str", "rec.mkv\0.txt", ValueError, NUL),
             ("nul-bytes", b"rec.mkv\0.txt", ValueError, NUL),
             ("nul-pathlike", _PathLike("rec.mkv\0.txt"), ValueError, NUL),
             ("int", 42, TypeError, "expected str, bytes or os.PathLike object, not int"),
         ]
         # resolve_source_arg takes other objects than paths: an int is no frame source there.
         if not (entry == "resolve_source_arg" and bad == 42)]


@pytest.mark.parametrize("entry, bad, error, message", CASES)
def test_a_path_is_refused_as_os_refuses_it(tmp_path, monkeypatch, entry, bad, error, message):
    monkeypatch.chdir(tmp_path)  # were the name cut at the NUL, nothing outside tmp_path is touched
    with pytest.raises(error) as e:
        ENTRY_POINTS[entry](bad)
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []


NAME = b"rec\xff\xfe-\xc3\xa9.mkv"  # not UTF-8 (0xff) next to UTF-8 (é)


@pytest.fixture
def odd_dir(tmp_path):
    d = os.path.join(os.fsencode(tmp_path), b"dir\xff")
    os.mkdir(d)
    return d


@pytest.mark.parametrize("form", ["bytes", "str", "pathlike"])
def test_a_recording_round_trips_a_name_that_is_not_utf8(odd_dir, form):
    from recording_helpers import make_jpegs, needs_ffmpeg  # noqa: F401
    path = os.path.join(odd_dir, NAME)
    text = os.fsdecode(path)
    arg = {"bytes": path, "str": text, "pathlike": pathlib.Path(text)}[form]
    jpegs = make_jpegs(pathlib.Path(os.fsdecode(odd_dir)), 3, size="64x32")
    rec = _recorder(arg)
    assert rec._path == text
    rec.start()
    from nyro_camera_sdk.sources.types import RawFrame
    for i, j in enumerate(jpegs):
        rec.feed(RawFrame(payload=j, pts_us=i * 33_333, sequence=i + 1, source_frame_idx=i))
    assert rec.status().path == text
    result = rec.stop()
    assert result.path == text and result.frames == 3
    assert os.path.isfile(path)

    feed = ReplayFeed(arg, replay_mode="every_frame")
    assert feed._path == text
    info = feed.open()
    try:
        assert info.os_id == text and info.camera_name == os.fsdecode(NAME)
        assert feed.grab(5.0) is not None
    finally:
        feed.close()
    assert info.__replace__(width=1).os_id == text


def test_a_missing_file_that_is_not_utf8_is_named_in_the_error(odd_dir):
    path = os.path.join(odd_dir, NAME)
    with pytest.raises(FileNotFoundError) as e:
        ReplayFeed(path).open()
    assert e.value.filename == os.fsdecode(path)


@pytest.mark.parametrize("runner", [_graph, _accel])
@pytest.mark.parametrize("name", [b"add.onnx", b"add\xff.onnx"])
def test_engines_load_a_model_whose_path_is_not_utf8(odd_dir, runner, name):
    from engine_graphs import add_model
    path = os.path.join(odd_dir, name)
    add_model(os.fsdecode(path), dims=(1, 3, 4, 4))
    engine = runner(path)
    assert engine.model_path == os.fsdecode(path)
    x = np.ones((1, 3, 4, 4), np.float32)
    np.testing.assert_array_equal(engine.submit(x, x).result(), x * 2)
    engine.shutdown()


def test_the_cache_root_round_trips(odd_dir):
    previous = sdk.get_cache_dir()
    try:
        sdk.set_cache_dir(odd_dir)
        assert sdk.get_cache_dir() == pathlib.Path(os.fsdecode(odd_dir))
    finally:
        sdk.set_cache_dir(previous)


# --- every path parameter of the bindings goes through the common conversion ---------------
BINDINGS = TESTS.parent / "bindings"
PATH_NAME = re.compile(r"^(path|os_id|root|cache_dir|model_path|.*_(path|dir|root|file))$")
# Path parameters a binding passes on, unconverted, to a Python call that converts them.
FORWARDED = {("pipeline/range_chain.cpp", "path")}


def _defs(source):
    """(text of one .def(...)/m.def(...) call) for each binding definition in a source."""
    for m in re.finditer(r"\bdef(?:_static)?\(", source):
        depth, i = 1, m.end()
        while depth and i < len(source):
            depth += {"(": 1, ")": -1}.get(source[i], 0)
            i += 1
        yield source[m.start():i]


def _params(lam):
    depth, cur, out = 0, "", []
    for ch in lam:
        if ch in "(<[{":
            depth += 1
        elif ch in ")>]}":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def test_every_path_parameter_is_converted_through_the_common_helper():
    problems = []
    for cpp in sorted(BINDINGS.rglob("*.cpp")):
        rel = cpp.relative_to(BINDINGS).as_posix()
        if rel.startswith("common/"):
            continue
        source = cpp.read_text()
        for call in ("\"fspath\"", "\"fsdecode\"", "\"fsencode\""):
            if call in source:
                problems.append(f"{rel}: converts a path with os.{call.strip(chr(34))} instead of py::fs_path")
        for d in _defs(source):
            names = re.findall(r'nb::arg\("(\w+)"\)', d)
            paths = [n for n in names if PATH_NAME.match(n) and (rel, n) not in FORWARDED]
            if not paths:
                continue
            lam = re.search(r"\]\s*\(([^{]*)\)\s*(->[^{]*)?\{", d)
            if lam is None:
                problems.append(f"{rel}: {paths} bound to a C++ signature, not converted by py::fs_path")
                continue
            params = _params(lam.group(1))
            params = params[len(params) - len(names):]  # without self
            for n in paths:
                ptype = params[names.index(n)].rsplit(None, 1)[0] if len(params) == len(names) else "?"
                if ptype not in ("nb::handle", "nb::object"):
                    problems.append(f"{rel}: {n} taken as {ptype!r}; take nb::handle and convert with py::fs_path")
    assert problems == []


@pytest.mark.parametrize("runner", [_graph, _accel])
def test_external_data_is_found_in_a_folder_whose_name_is_not_utf8(tmp_path, runner):
    from engine_graphs import scale_model
    (tmp_path / "m").mkdir()
    scale_model(tmp_path / "m" / "scale.onnx", dims=(1, 3, 4, 4), factor=3.0, external=True)
    folder = os.path.join(os.fsencode(tmp_path), b"m\xff")
    os.rename(tmp_path / "m", folder)  # onnx itself cannot save there
    path = os.path.join(folder, b"scale.onnx")
    assert os.path.isfile(os.path.join(folder, b"model.onnx_data"))
    engine = runner(path)
    x = np.ones((1, 3, 4, 4), np.float32)
    np.testing.assert_array_equal(engine.submit(x).result(), x * 3)
    engine.shutdown()
