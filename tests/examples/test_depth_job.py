"""The README's main job, run as a user runs it."""
import pathlib
import subprocess
import sys

import numpy as np

from test_job_outputs import decode_png

_JOB = pathlib.Path(__file__).resolve().parents[2] / "examples" / "depth_job.py"


def _run(*args, timeout=600):
    return subprocess.run([sys.executable, str(_JOB), *args], capture_output=True, text=True, timeout=timeout)


def test_depth_job_meets_the_depth_check_and_writes_its_outputs(tmp_path):
    proc = _run("--check", "--out", str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "depth check: passed" in proc.stdout and "depth error, all frames" in proc.stdout
    depths = sorted(tmp_path.glob("depth_*.png"))
    assert len(depths) == 4 and (tmp_path / "preview.png").is_file()
    mm = decode_png(depths[0].read_bytes())
    assert mm.dtype == np.uint16 and 1200 < np.median(mm[mm > 0]) < 4600  # the scene's planes, in millimetres
    ply = (tmp_path / "cloud.ply").read_text(encoding="ascii").splitlines()
    n = int(next(l for l in ply if l.startswith("element vertex")).split()[-1])
    assert n > 10000 and len(ply) == ply.index("end_header") + 1 + n


def test_depth_check_fails_when_the_matcher_cannot_reach_the_near_planes(tmp_path):
    # 16 disparities reach no nearer than 3.75 m: the three front planes cannot be matched.
    proc = _run("--check", "--num-disparities", "16", "--save", "1", "--out", str(tmp_path))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "FAILED: the depth is off" in proc.stderr


def test_help_names_the_options_a_user_needs():
    proc = _run("--help", timeout=60)
    assert proc.returncode == 0
    for option in ("--recording", "--inference", "--variant", "--out", "--check"):
        assert option in proc.stdout
