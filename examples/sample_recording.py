"""The sample recording: the rendered scene, written by the SDK's own recorder into the cache root.

The frames go in as packed YUYV under an MJPG capture mode, so the recorder re-encodes them to
JPEG and the file holds an MJPEG stream, as a recording of a camera in MJPEG mode does. The
baseline update is written to the calibration track at the frame where it takes effect. The file
is made once, under a temporary name renamed when complete, and reused afterwards.
"""
import os
import pathlib
import time

import stereo_scene as scene

SAMPLE_NAME = "rendered_stereo_scene_v1.mkv"
MODE_SLUG = f"{scene.EYE_W}x{scene.EYE_H}@{scene.FPS}/MJPG/stereo"
JPEG_QUALITY = 90
_QUEUE_AHEAD = 16  # frames handed to the recorder beyond those it has written
_STALL_S = 30.0


def default_sample_path():
    from nyro_camera_sdk.cache_dir import get_cache_dir
    return pathlib.Path(get_cache_dir()) / "samples" / SAMPLE_NAME


def device_document(calibration_dict):
    """The device-info document that the recording embeds."""
    return {
        "serial_number": "SIM-0001",
        "sku": "",
        "model_name": "Rendered stereo scene",
        "base_calibration": calibration_dict,
    }


def write_sample(path, n_frames=scene.N_FRAMES, progress=None):
    """Render the scene and record it to `path`; returns the recorder's `RecordingResult`.

    `progress(done, total)` is called after each frame.
    """
    from nyro_camera_sdk.calibration import Calibration
    from nyro_camera_sdk.pipeline.recorder import MkvRecorder
    from nyro_camera_sdk.sources import RawFrame

    cal = Calibration.from_dict(scene.rig_calibration())
    t0_ns = time.monotonic_ns()
    recorder = MkvRecorder(
        str(path), 2 * scene.EYE_W, scene.EYE_H, "linux_monotonic", device_document(cal.to_dict()),
        lambda: t0_ns, dict, MODE_SLUG, camera_name="Rendered stereo scene", camera_serial="SIM-0001",
        fps_target=float(scene.FPS), source_fourcc="YUYV", jpeg_quality=JPEG_QUALITY)
    recorder.start()
    try:
        for i in range(n_frames):
            pts_us = scene.frame_time_us(i)
            if i == scene.PATCH_FRAME:
                cal.apply_update(scene.baseline_patch())
                recorder.write_calibration_update(cal.to_dict(), pts_us)
            raw = RawFrame(payload=scene.grey_to_yuyv(scene.render_frame(i)), pts_us=pts_us, sequence=i + 1)
            # The recorder drops what its queue cannot hold; a batch writer waits for it instead.
            deadline = time.monotonic() + _STALL_S
            while recorder.is_running and i - recorder.status().frames_written >= _QUEUE_AHEAD:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the recorder wrote no frame of {path} for {_STALL_S:g} s")
                time.sleep(0.005)
            if not recorder.is_running:
                raise RuntimeError(f"the recorder stopped writing {path} (see the log)")
            recorder.feed(raw)
            if progress:
                progress(i + 1, n_frames)
    finally:
        result = recorder.stop() if recorder.is_running else None
    if result is None or result.frames != n_frames or result.dropped:
        raise RuntimeError(f"sample recording incomplete: {result}")
    return result


def ensure_sample(path=None, progress=None, n_frames=scene.N_FRAMES):
    """The sample's path, recording it first when it is not there yet; `progress(done, total)` is
    called after each frame."""
    path = pathlib.Path(path) if path else default_sample_path()
    if path.is_file():
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(f".{path.name}.{os.getpid()}.part")
    try:
        write_sample(tmp, n_frames=n_frames, progress=progress)
        os.replace(tmp, path)
    finally:
        if tmp.exists():
            tmp.unlink()
    return path
