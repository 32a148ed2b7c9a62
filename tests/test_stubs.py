"""The package's type information: a stub beside every extension module, installed with the
package, and precise enough for mypy to check a user's script and catch a wrong argument."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

_ROOT = pathlib.Path(__file__).resolve().parent.parent
_PKG = _ROOT / "python" / "nyro_camera_sdk"


def _extension_modules(pkg):
    return sorted(so for so in pkg.rglob("*.so") if not so.name.startswith("libnyro"))


def _stub_of(so):
    return so.with_name(so.name.split(".")[0] + ".pyi")


def test_every_extension_module_has_its_stub():
    modules = _extension_modules(_PKG)
    assert modules, "no extension module was built"
    assert [so.name for so in modules if not _stub_of(so).is_file()] == []


def test_install_places_the_stubs_beside_the_modules(tmp_path):
    # The wheel is made from the same install rules, so an install into a fresh prefix shows
    # what a wheel holds.
    build = _ROOT / os.environ.get("NYRO_BUILD_DIR", "build/dev")
    if not (build / "cmake_install.cmake").is_file():
        pytest.skip(f"no CMake build tree at {build}")
    proc = subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path)],
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    installed = _extension_modules(tmp_path / "nyro_camera_sdk")
    assert len(installed) == len(_extension_modules(_PKG))
    assert [so.name for so in installed if not _stub_of(so).is_file()] == []
    stub = (tmp_path / "nyro_camera_sdk" / "pipeline" / "range_chain.pyi").read_text()
    assert "def get(self, timeout: float | None = None) -> nyro_camera_sdk.pipeline.types.FramePacket | None" in stub


# A user's script: every call in it is correct, and it only type-checks when the stubs give the
# results their real types (an `object` result has no .shape, no .frames, no .input_size).
_USER_SCRIPT = '''
import os

import numpy as np
import numpy.typing as npt

from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.inference import build_inference
from nyro_camera_sdk.pipeline import FramePacket, MkvRecorder, RecordingResult
from nyro_camera_sdk.pipeline.range_chain import RangeChain
from nyro_camera_sdk.sources import RawFrame
from nyro_camera_sdk.sources.replay_feed import ReplayFeed


def centre_depth_m(path: str | os.PathLike[str]) -> float:
    with RangeChain(ReplayFeed(path), inference=("semiglobal", "360x640"), enable_cloud=True) as chain:
        packet: FramePacket | None = chain.get(timeout=2.0)
        for later in chain:
            print(later.frame_number, later.pts_us)
            break
    if packet is None or packet.depth is None:
        return 0.0
    depth: npt.NDArray[np.float32] = packet.depth
    h, w = depth.shape[:2]
    return float(depth[h // 2, w // 2])


def record_one(path: str, payload: bytes) -> int:
    rec = MkvRecorder(path, 2560, 720, "linux_monotonic", {"serial_number": "S1"}, lambda: 0, lambda: {},
                      "1280x720@30/MJPG/stereo")
    rec.start()
    rec.feed(RawFrame(payload=payload, pts_us=0, sequence=1))
    result: RecordingResult = rec.stop()
    return result.frames + rec.status().dropped


def copy_of(cal: Calibration) -> tuple[Calibration, float]:
    return Calibration.from_dict(cal.to_dict()), cal.baseline_m


def canvas_label() -> str:
    inference = build_inference("semiglobal", "360x640")
    return inference.label
'''

# Wrong calls, one per line, each of which mypy must report on that line.
_WRONG_CALLS = [
    ("timeout as text", 'RangeChain(None).get(timeout="x")'),
    ("path as a number", "ReplayFeed(3)"),
    ("recorder width as text", 'MkvRecorder("a.mkv", "wide", 720, "c", {}, lambda: 0, lambda: {}, "m")'),
    ("calibration from a string", 'Calibration.from_dict("cameras")'),
    ("variant as a number", 'build_inference("semiglobal", 360)'),
    ("optional packet used as int", "n: int = RangeChain(None).get()"),
    ("frame number as text", 'FramePacket(frame_number="0", pts_us=0)'),
]


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    work = tmp_path_factory.mktemp("typing")
    (work / "user_script.py").write_text(_USER_SCRIPT)
    wrong = _USER_SCRIPT.split("\n\n\n")[0] + "\n\n" + "\n".join(code for _, code in _WRONG_CALLS) + "\n"
    (work / "wrong_calls.py").write_text(wrong)
    first_wrong_line = wrong.count("\n") - len(_WRONG_CALLS) + 1
    env = dict(os.environ, MYPYPATH=str(_PKG.parent))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(work / "cache"), "--show-error-codes",
         "--no-error-summary", "user_script.py", "wrong_calls.py"],
        cwd=work, env=env, capture_output=True, text=True, timeout=280)
    errors = {}
    for m in re.finditer(r"^([\w./-]+\.pyi?):(\d+): error: (.*)$", proc.stdout, re.M):
        errors.setdefault((m.group(1), int(m.group(2))), []).append(m.group(3))
    return proc, errors, first_wrong_line


def test_mypy_accepts_the_user_script_and_the_stubs(mypy_report):
    proc, errors, _ = mypy_report
    assert "Cannot find implementation or library stub" not in proc.stdout
    others = {k: v for k, v in errors.items() if k[0] != "wrong_calls.py"}
    assert others == {}, proc.stdout


@pytest.mark.parametrize("index,case", list(enumerate(_WRONG_CALLS)), ids=[c[0] for c in _WRONG_CALLS])
def test_mypy_reports_a_wrong_call(mypy_report, index, case):
    proc, errors, first = mypy_report
    assert ("wrong_calls.py", first + index) in errors, proc.stdout


def test_mypy_reports_nothing_else_in_the_wrong_calls(mypy_report):
    proc, errors, first = mypy_report
    lines = {line for (f, line) in errors if f == "wrong_calls.py"}
    assert lines <= set(range(first, first + len(_WRONG_CALLS))), proc.stdout


def test_stub_of_a_wrong_call_names_the_parameter(mypy_report):
    proc, errors, first = mypy_report
    text = " ".join(errors.get(("wrong_calls.py", first), []))
    assert '"timeout"' in text and '"get"' in text and "float | None" in text, text
