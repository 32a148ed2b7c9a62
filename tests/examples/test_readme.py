"""The README's Python examples run as written, from outside the repository."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import nyro_camera_sdk
from recordings import make_recording

_README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
_BLOCKS = re.findall(r"^```python\n(.*?)^```", _README.read_text(encoding="utf-8"), re.S | re.M)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return make_recording(tmp_path_factory.mktemp("readme") / "recording.mkv", 4)


def test_the_readme_has_python_examples():
    assert len(_BLOCKS) >= 2


@pytest.mark.parametrize("index", range(len(_BLOCKS)))
def test_readme_example_runs_as_written(index, recording, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(_BLOCKS[index], encoding="utf-8")
    # As installed: the package's folder on the path, a working folder of its own, no repository.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(nyro_camera_sdk.__file__).resolve().parents[1]))
    proc = subprocess.run([sys.executable, str(script), str(recording)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.strip() and "Traceback" not in proc.stderr, proc.stdout + proc.stderr
