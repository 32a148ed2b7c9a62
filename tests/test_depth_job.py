"""The README's main job: a rendered stereo pair of known depth through calibration, matching and post-processing."""
import pathlib
import subprocess
import sys

_JOB = pathlib.Path(__file__).resolve().parent.parent / "examples" / "depth_job.py"


def test_depth_job_measures_the_known_depths():
    proc = subprocess.run([sys.executable, str(_JOB), "--check"], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "near plane" in proc.stdout and "Z equals depth: True" in proc.stdout
