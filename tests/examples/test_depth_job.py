"""The README's main job, run as a user runs it."""
import pathlib
import subprocess
import sys

import numpy as np
import pytest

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


@pytest.mark.parametrize("args, message", [
    (("--inference", "no-such-model"), "unknown inference 'no-such-model'"),
    (("--variant", "1x1"), "unknown variant '1x1'"),
    (("--recording", "/nonexistent/rec.mkv"), "no recording at /nonexistent/rec.mkv"),
    (("--save", "0"), "--save needs at least 1 frame"),
])
def test_bad_arguments_are_usage_errors(args, message, tmp_path):
    proc = _run(*args, "--out", str(tmp_path), timeout=120)
    assert proc.returncode == 2 and message in proc.stderr, proc.stdout + proc.stderr


def test_help_names_the_options_a_user_needs():
    proc = _run("--help", timeout=60)
    assert proc.returncode == 0
    for option in ("--recording", "--inference", "--variant", "--out", "--check"):
        assert option in proc.stdout


def test_a_pipeline_that_ignores_the_recorded_calibration_update_fails_the_check(tmp_path):
    proc = _run("--check", "--replay-calibration", "none", "--save", "1", "--out", str(tmp_path))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    after = next(l for l in proc.stdout.splitlines() if l.startswith("depth error, after it"))
    assert float(after.split("median ")[1].split(" %")[0]) > 5  # the baseline grew by 8 %


def test_any_sdk_recording_plays_without_a_truth_to_check(tmp_path):
    import sample_recording
    import stereo_scene as scene
    from nyro_camera_sdk.pipeline.recorder import MkvRecorder
    from nyro_camera_sdk.sources.types import RawFrame

    path = tmp_path / "other.mkv"
    doc = dict(sample_recording.device_document(scene.rig_calibration()), serial_number="OTHER-7")
    rec = MkvRecorder(str(path), 2 * scene.EYE_W, scene.EYE_H, "linux_monotonic", doc, lambda: 1, dict,
                      sample_recording.MODE_SLUG, source_fourcc="YUYV")
    rec.start()
    for i in range(5):
        rec.feed(RawFrame(payload=scene.grey_to_yuyv(scene.render_frame(i)), pts_us=i * 33333, sequence=i + 1))
    assert rec.stop().frames == 5
    proc = _run("--recording", str(path), "--save", "2", "--out", str(tmp_path / "out"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "5 frames in" in proc.stdout and "depth error" not in proc.stdout
    assert len(list((tmp_path / "out").glob("depth_*.png"))) == 2
    proc = _run("--recording", str(path), "--check", "--out", str(tmp_path / "out"))
    assert proc.returncode == 2 and "no known truth" in proc.stderr
