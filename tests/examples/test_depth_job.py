"""The README's main job, run as a user runs it."""
import io
import json
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from test_job_outputs import decode_png, read_ply

_JOB = pathlib.Path(__file__).resolve().parents[2] / "examples" / "depth_job.py"
_PROGRESS = re.compile(r"^(depth|recording the sample): \d+(/\d+)? frames, [\d.]+ fps$")


def _run(*args, timeout=600):
    return subprocess.run([sys.executable, str(_JOB), *args], capture_output=True, text=True, timeout=timeout)


def _said(stderr):
    """What the job said on stderr, without its progress lines."""
    return [line for line in stderr.splitlines() if line.strip() and not _PROGRESS.match(line)]


def _assert_outputs_whole(folder):
    """Every PNG and PLY in `folder` decodes whole, and no temporary file is left."""
    for png in folder.glob("*.png"):
        decode_png(png.read_bytes())
    for ply in folder.glob("*.ply"):
        read_ply(ply)
    assert not [p.name for p in folder.iterdir() if p.name.endswith(".part")]


def _manifest_matches_folder(folder):
    files = json.loads((folder / "manifest.json").read_text())["files"]
    own = sorted(p.name for p in folder.iterdir() if p.suffix in (".png", ".ply"))
    return sorted(files) == own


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
    assert _manifest_matches_folder(tmp_path)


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


def test_help_names_the_options_the_inferences_and_their_variants():
    proc = _run("--help", timeout=60)
    assert proc.returncode == 0
    for option in ("--recording", "--inference", "--variant", "--out", "--check"):
        assert option in proc.stdout
    from nyro_camera_sdk.inference import build_inference
    listed = re.findall(r"^  (\S+): (.+?)(?:  \[|$)", proc.stdout, re.M)
    assert ("semiglobal", "256x512, 360x640, 480x720") in listed and len(listed) >= 8
    for slug, variants in listed:  # each pair named is one that the registry builds
        assert build_inference(slug, variants.split(", ")[0]) is not None


def test_a_pipeline_that_ignores_the_recorded_calibration_update_fails_the_check(tmp_path):
    proc = _run("--check", "--replay-calibration", "none", "--save", "1", "--out", str(tmp_path))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    after = next(l for l in proc.stdout.splitlines() if l.startswith("depth error, after it"))
    assert float(after.split("median ")[1].split(" %")[0]) > 5  # the baseline grew by 8 %


def test_any_sdk_recording_plays_without_a_truth_to_check(tmp_path):
    from recordings import make_recording

    path = make_recording(tmp_path / "other.mkv", 5)
    proc = _run("--recording", str(path), "--save", "2", "--out", str(tmp_path / "out"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "5 frames in" in proc.stdout and "depth error" not in proc.stdout
    assert len(list((tmp_path / "out").glob("depth_*.png"))) == 2
    proc = _run("--recording", str(path), "--check", "--out", str(tmp_path / "out"))
    assert proc.returncode == 2 and "no known truth" in proc.stderr


def _not_a_recording(kind, folder):
    path = folder / {"text": "notes.txt", "empty": "empty.mkv"}.get(kind, f"{kind}.mkv")
    if kind == "text":
        path.write_text("a text file, not a recording\n")
    elif kind == "empty":
        path.touch()
    elif kind == "broken":  # begins as Matroska does, then nothing FFmpeg can read
        path.write_bytes(b"\x1a\x45\xdf\xa3" + b"garbage" * 8)
    elif kind == "other-program":  # Matroska, but written by FFmpeg's own muxer from a test pattern
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                        "-t", "1", "-c:v", "mjpeg", str(path)], check=True, timeout=60)
    elif kind == "no-calibration":  # the SDK's recorder, with a device document that has no calibration
        from recordings import make_recording
        make_recording(path, 2, document={"serial_number": "NOCAL-1", "sku": "", "model_name": "x"})
    return path


@pytest.mark.parametrize("kind, reason", [
    ("text", "not a Matroska file"),
    ("empty", "an empty file"),
    ("broken", "unreadable: Invalid data found when processing input"),
    ("other-program", "no calibration"),
    ("no-calibration", "no calibration"),
])
def test_a_file_that_is_not_an_sdk_recording_is_refused_before_anything_is_written(kind, reason, tmp_path):
    path = _not_a_recording(kind, tmp_path)
    proc = _run("--recording", str(path), "--out", str(tmp_path / "new" / "out"), timeout=120)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert _said(proc.stderr) == [f"error: not an SDK recording: {path} ({reason})"], proc.stderr
    assert proc.stdout == "" and not (tmp_path / "new").exists()


@pytest.mark.parametrize("out, message", [
    ("{tmp}/afile", "cannot use {tmp}/afile as the output folder: it is a file"),
    ("{tmp}/afile/out", "cannot use {tmp}/afile/out as the output folder: {tmp}/afile is a file"),
    # sysfs takes no new file or folder, whoever asks (the tests may run as root, who passes any permission check).
    ("/sys", "cannot write to the output folder /sys (Permission denied)"),
    ("/sys/nyro-depth-job/out", "cannot create the output folder /sys/nyro-depth-job/out (Operation not permitted)"),
], ids=["a file", "under a file", "cannot be written", "cannot be created"])
def test_an_unusable_output_folder_is_refused_before_anything_is_played(out, message, tmp_path):
    (tmp_path / "afile").write_text("x")
    before = sorted(tmp_path.rglob("*"))
    proc = _run("--out", out.format(tmp=tmp_path), timeout=120)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert _said(proc.stderr) == ["error: " + message.format(tmp=tmp_path)], proc.stderr
    assert proc.stdout == "" and sorted(tmp_path.rglob("*")) == before


@pytest.fixture(scope="module")
def truncated_sample(tmp_path_factory):
    """The sample cut off part-way through its stream, as a recording whose writer was killed."""
    import sample_recording
    sample = sample_recording.ensure_sample()
    path = tmp_path_factory.mktemp("truncated") / "truncated.mkv"
    with open(sample, "rb") as src, open(path, "wb") as dst:
        dst.write(src.read(sample.stat().st_size // 12))
    return path


def test_a_truncated_recording_plays_as_far_as_it_goes_and_fails_without_check(truncated_sample, tmp_path):
    # The folder holds an earlier run's files, and a file of the user's.
    for name in ("depth_0007.png", "depth_0030.png", "preview.png", "cloud.ply", ".cloud.ply.99.part"):
        (tmp_path / name).write_bytes(b"earlier run")
    (tmp_path / "manifest.json").write_text('{"files": ["depth_0007.png"]}')
    (tmp_path / "notes.txt").write_text("mine")
    proc = _run("--recording", str(truncated_sample), "--save", "2", "--out", str(tmp_path), timeout=300)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    came = re.search(r"^FAILED: (\d+) of 90 frames came through$", proc.stderr, re.M)
    assert came and 0 < int(came.group(1)) < 90, proc.stderr
    assert "depth check: FAILED" in proc.stdout
    # The stream's cut-off end is no news to the user: FFmpeg's remarks on it are debug records.
    assert "File ended prematurely" not in proc.stderr and "[matroska" not in proc.stderr, proc.stderr
    _assert_outputs_whole(tmp_path)
    assert not (tmp_path / "depth_0007.png").exists() and not (tmp_path / "depth_0030.png").exists()
    assert (tmp_path / "notes.txt").read_text() == "mine" and _manifest_matches_folder(tmp_path)
    assert json.loads((tmp_path / "manifest.json").read_text())["depth_check"] == "FAILED"


def _interrupt(out_dir, when, watch=None, cwd=None, env=None):
    """Run the job on the sample, saving every frame, and send SIGINT once a file matching `when`
    appears in `watch` (default `out_dir`). Returns (exit status, stderr)."""
    # The job gets Ctrl-C as a terminal gives it, even when the tests were started with it ignored
    # (a background job of a shell), which the child would otherwise inherit.
    proc = subprocess.Popen([sys.executable, str(_JOB), "--save", "90", "--out", str(out_dir)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd, env=env,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    watch = watch or out_dir
    deadline = time.monotonic() + 300
    while not list(watch.glob(when)) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    return proc.returncode, err


@pytest.mark.parametrize("when", ["depth_*.png", "preview.png"],
                         ids=["while depth images are written", "while the point cloud is written"])
def test_ctrl_c_stops_with_one_line_and_leaves_only_whole_files(when, tmp_path):
    import sample_recording
    sample_recording.ensure_sample()
    # The point cloud is written for a fraction of a second after the preview appears: a run
    # that finishes before the signal lands is tried again (three runs were always enough here).
    for attempt in range(3):
        out_dir = tmp_path / f"run{attempt}"
        status, err = _interrupt(out_dir, when)
        if status != 0:
            break
    assert status == 130, err
    assert _said(err) == [f"interrupted: stopped by Ctrl-C; {out_dir} holds no complete run (no manifest.json)"], err
    assert list(out_dir.glob("depth_*.png")), "no frame was written before the signal"
    _assert_outputs_whole(out_dir)
    assert not (out_dir / "manifest.json").exists()


def test_ctrl_c_while_the_sample_is_recorded_leaves_neither_a_sample_nor_a_folder(tmp_path):
    import os
    import nyro_camera_sdk
    # A working folder without a sample: the cache root is ./nyro_sdk_cache.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(nyro_camera_sdk.__file__).resolve().parents[1]))
    samples = tmp_path / "nyro_sdk_cache" / "samples"
    samples.mkdir(parents=True)
    status, err = _interrupt(tmp_path / "out", ".*.part", watch=samples, cwd=tmp_path, env=env)
    assert status == 130, err
    assert _said(err) == ["interrupted: stopped by Ctrl-C; nothing was written"], err
    assert not (tmp_path / "out").exists() and list(samples.iterdir()) == []


def test_recording_the_sample_off_a_terminal_prints_a_few_lines(tmp_path):
    import depth_job
    stream = io.StringIO()
    depth_job.record_sample(tmp_path / "sample.mkv", n_frames=6, stream=stream)
    lines = stream.getvalue().splitlines()
    assert (tmp_path / "sample.mkv").is_file()
    assert 1 <= len(lines) <= 2 and lines[-1].startswith("recording the sample: 6/6 frames"), lines
