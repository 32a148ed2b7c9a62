"""What both engines accept as a model path."""
import os
import subprocess
import sys

import pytest

RUNNERS = {
    "graph": "from nyro_camera_sdk.engines.graph_runner import GraphRunner as Runner",
    "accel": "from nyro_camera_sdk.engines.accel_runner import AccelRunner as Runner",
}


@pytest.mark.parametrize("runner", sorted(RUNNERS))
@pytest.mark.parametrize("target", ["fifo", "/dev/zero", "folder"])
def test_a_model_path_must_name_a_regular_file(tmp_path, runner, target):
    # A runtime's reader blocks for good on a FIFO or a device (Ctrl-C does nothing there), so
    # the child has a time-out.
    if runner == "accel" and os.environ.get("NYRO_SANITIZED") == "address":
        pytest.skip("OpenVINO cannot load under the address sanitizer")
    if target == "fifo":
        path = tmp_path / "model.onnx"
        os.mkfifo(path)
    elif target == "folder":
        path = tmp_path / "model.onnx"
        path.mkdir()
    else:
        path = target
    code = (f"{RUNNERS[runner]}\n"
            "try:\n"
            f"    Runner({str(path)!r})\n"
            "except RuntimeError as e:\n"
            f"    assert str(e) == {f'model path {str(path)!r} is not a regular file'!r}, e\n"
            "    print('OK')\n")
    try:
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=os.environ)
    except subprocess.TimeoutExpired:
        pytest.fail("the engine blocked on a model path that is no regular file")
    assert p.returncode == 0 and p.stdout.strip() == "OK", p.stdout + p.stderr
