"""Depth from a recording: replay it through the pipeline and write depth images and a point cloud.

Without --recording the job plays the sample recording: a rendered stereo scene of known
geometry (textured planes at known distances, a slowly moving camera, a baseline update part-way
through), made with the SDK's own recorder into the cache root on first use. For the sample, the
depth of every frame is checked against the scene: the median absolute error relative to the
true distance, and the share of pixels with a depth where the matcher can see both eyes.
"""
import argparse
import logging
import os
import pathlib
import sys
import textwrap
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import job_outputs as out  # noqa: E402
import sample_recording  # noqa: E402
import stereo_scene as scene  # noqa: E402

DEFAULT_INFERENCE = ("semiglobal", "360x640")
DEFAULT_NUM_DISPARITIES = 64  # the sample's nearest plane is 50 canvas pixels of disparity
MAX_REL_ERROR = 0.02
MIN_VALID_SHARE = 0.90
_END_OF_RECORDING_S = 3.0  # no packet for this long: the recording has ended
_METRIC_FIELDS = ("camera_fps", "inference_fps", "camera_drops", "output_drops", "decode_p50_us",
                  "rectify_p50_us", "inference_p50_us", "inference_p95_us", "postprocess_p50_us",
                  "worker_loop_p50_us", "worker_loop_p95_us")


class _Parser(argparse.ArgumentParser):
    def format_help(self):
        # Only --help loads every inference module.
        self.epilog = ("inferences (--inference) and their variants (--variant):\n" + _inference_table()
                       + "\n\nexit status: 0 done, 1 failed (a line says FAILED or error), 2 bad input, "
                         "130 stopped by Ctrl-C")
        return super().format_help()


def parse_args(argv=None):
    p = _Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--recording", metavar="PATH",
                   help="an SDK recording (.mkv) to play; default: the sample, recorded on first use")
    p.add_argument("--inference", default=DEFAULT_INFERENCE[0], metavar="SLUG",
                   help="inference slug (default %(default)s; listed below)")
    p.add_argument("--variant", default=DEFAULT_INFERENCE[1],
                   help="model variant of the inference (default %(default)s; listed below)")
    p.add_argument("--num-disparities", type=int, default=DEFAULT_NUM_DISPARITIES, metavar="N",
                   help="disparity range of a classical matcher (default %(default)s; 0 keeps the matcher's own)")
    p.add_argument("--replay-calibration", default="all", choices=("all", "exclude_controls", "none"),
                   help="which recorded calibration changes the pipeline follows (default %(default)s)")
    p.add_argument("--out", default="depth_job_output", metavar="DIR",
                   help="output folder (default ./%(default)s)")
    p.add_argument("--save", type=int, default=4, metavar="N",
                   help="frames whose depth is written as PNG (default %(default)s, evenly spread)")
    p.add_argument("--check", action="store_true",
                   help=f"insist on the depth check, so refuse a recording without a known truth; the sample "
                        f"is always checked and fails (exit 1) unless its median depth error is below "
                        f"{100 * MAX_REL_ERROR:g} %% and at least {100 * MIN_VALID_SHARE:g} %% of the scored "
                        f"pixels have a depth")
    args = p.parse_args(argv)
    if args.save < 1:
        p.error("--save needs at least 1 frame")
    return args


def _is_sample(feed):
    """Whether `feed` plays the sample (its embedded device-info document names the sample's unit)."""
    document = feed._embedded_device_profile or {}
    return document.get("serial_number") == sample_recording.device_document({})["serial_number"]


def _inference_table():
    """The registered inferences and their variants, for --help."""
    try:
        import nyro_camera_sdk.inference.inferences  # noqa: F401  (registers them all)
        from nyro_camera_sdk.inference.registry import _registry
    except ImportError as e:
        return f"(the package does not load here: {e})"
    lines = []
    for slug, cls in sorted(_registry.items()):
        note = "  [needs its model files in the cache root]" if getattr(cls, "NEURAL", False) else ""
        variants = cls.variants() if callable(cls.variants) else cls.variants
        lines.append(textwrap.fill(f"{slug}: {', '.join(v.slug for v in variants)}{note}", width=96,
                                   initial_indent="  ", subsequent_indent="      "))
    return "\n".join(lines)


def build_inference(slug, variant, num_disparities):
    from nyro_camera_sdk.inference import build_inference as build
    inference = build(slug, variant)
    if num_disparities and "num_disparities" in inference.controls_to_dict():
        inference.control_set("num_disparities", num_disparities)
    return inference


class Scorer:
    """Per-frame comparison with the scene, pooled over the run."""

    def __init__(self, calibration, left_band_px):
        layout = calibration.canvas_layout
        self.intr = scene.canvas_intrinsics(calibration.P_left_canvas, layout)
        self.left_band_px = left_band_px
        self.rel = {False: [], True: []}  # before / after the baseline update
        self.counts = {False: [0, 0], True: [0, 0]}  # scored, valid

    def add(self, frame_idx, depth):
        truth, mask = scene.truth_for_canvas(frame_idx, self.intr, self.left_band_px)
        d = np.asarray(depth, np.float64)
        if d.shape != truth.shape:
            raise ValueError(f"depth map {d.shape} does not match the canvas {truth.shape}")
        d, t = d[mask], truth[mask]
        valid = np.isfinite(d) & (d > 0)
        after = frame_idx >= scene.PATCH_FRAME
        self.counts[after][0] += d.size
        self.counts[after][1] += int(valid.sum())
        # Every 7th error is plenty for a median and keeps the pool small.
        self.rel[after].append((np.abs(d[valid] - t[valid]) / t[valid])[::7].astype(np.float32))

    def summary(self, after=None):
        keys = (False, True) if after is None else (after,)
        scored = sum(self.counts[k][0] for k in keys)
        valid = sum(self.counts[k][1] for k in keys)
        rel = [r for k in keys for r in self.rel[k]]
        rel = np.concatenate(rel) if rel else np.empty(0, np.float32)
        return scored, (valid / scored if scored else 0.0), (float(np.median(rel)) if rel.size else float("nan"))


class JobError(Exception):
    """A failure the job reports as one line; `status` is its exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def _usage_error(message):
    raise JobError(message, 2)


_EBML_MAGIC = b"\x1a\x45\xdf\xa3"  # the first bytes of every Matroska file


class _HeldRecords(logging.Handler):
    """Keeps the records of one logger tree instead of passing them on."""

    def __init__(self, name):
        super().__init__(logging.DEBUG)
        self.logger, self.records = logging.getLogger(name), []

    def emit(self, record):
        self.records.append(record)

    def __enter__(self):
        self._propagate = self.logger.propagate
        self.logger.addHandler(self)
        self.logger.propagate = False
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self)
        self.logger.propagate = self._propagate

    def pass_on(self):
        """Hand the kept records on to the logger tree's handlers, as if they had come now."""
        for record in self.records:
            if self.logger.isEnabledFor(record.levelno):
                logging.getLogger(record.name).handle(record)


def open_recording(path):
    """A frame-by-frame `ReplayFeed` over `path`, once it is known to be an SDK recording.

    Checked before anything is played: a Matroska file (its first bytes), one that the reader opens,
    and one that carries the calibration the pipeline rectifies with. JobError otherwise.
    """
    from nyro_camera_sdk.sources.replay_feed import ReplayFeed

    def refuse(reason):
        return JobError(f"not an SDK recording: {path} ({reason})", 2)

    try:
        with open(path, "rb") as f:
            head = f.read(len(_EBML_MAGIC))
    except OSError as e:
        raise JobError(f"cannot read the recording {path} ({e.strerror})", 2) from None
    if head != _EBML_MAGIC:
        raise refuse("not a Matroska file" if head else "an empty file")
    # The reader's complaints about a file it cannot use are summed up in the one line.
    with _HeldRecords("nyro_camera_sdk") as held:
        feed = ReplayFeed(str(path), replay_mode="every_frame")
    if feed.base_calibration is None:
        # A file the reader cannot open at all says why in the error it logged.
        opened = f"cannot open {path}: "
        for r in held.records:
            detail = str(r.exc_info[1]) if r.exc_info and r.exc_info[1] else ""
            if detail.startswith(opened):
                raise refuse("unreadable: " + detail[len(opened):])
        raise refuse("no calibration")
    held.pass_on()
    return feed


def _resolve_recording(args):
    if args.recording:
        path = pathlib.Path(args.recording)
        if not path.is_file():
            _usage_error(f"no recording at {path}")
        return path
    path = sample_recording.default_sample_path()
    if not path.is_file():
        record_sample(path)
        print(f"sample recording written to {path}")
    return path


def record_sample(path, n_frames=scene.N_FRAMES, stream=None):
    """Record the sample to `path`, showing the progress on `stream` (default stderr)."""
    bar = out.Progress("recording the sample", n_frames, stream=stream)
    sample_recording.ensure_sample(path, progress=lambda done, _total: bar.update(done), n_frames=n_frames)
    bar.finish()


def _metrics_line(m):
    return ", ".join(f"{k}={getattr(m, k):.1f}" if isinstance(getattr(m, k), float) else f"{k}={getattr(m, k)}"
                     for k in _METRIC_FIELDS)


def run(args, folder):
    """The job; `folder` is the prepared `OutputFolder`. Returns the exit status."""
    from nyro_camera_sdk.pipeline.range_chain import RangeChain

    try:
        inference = build_inference(args.inference, args.variant, args.num_disparities)
    except (KeyError, ValueError) as e:
        _usage_error(e)
    controls = inference.controls_to_dict()
    # The matcher leaves a band as wide as its disparity range at the left edge without depth.
    left_band = int(controls["num_disparities"]) + 2 if "num_disparities" in controls else 0
    folder.prepare()
    path = _resolve_recording(args)
    feed = open_recording(path)  # frame by frame
    is_sample = _is_sample(feed)
    if args.check and not is_sample:
        _usage_error(f"--check needs the sample recording; {path} has no known truth")
    out_dir = folder.path
    # A full output queue holds the worker back: no frame is skipped.
    chain = RangeChain(feed, inference=inference, enable_depth=True, enable_cloud=True,
                       output_drop_policy="block", max_output_queue=8)
    chain.set_pipeline_control("replay_calibration_mode", args.replay_calibration)
    print(f"playing {path} through {inference.label} ({args.inference}, {args.variant})")
    try:
        chain.start()
    except Exception as e:
        raise JobError(f"the pipeline did not start: {e}") from None
    try:
        profile = chain.device_profile
        # From here on the folder holds this run's files only.
        folder.clear_previous()
        if is_sample:
            total = scene.N_FRAMES
        else:  # for the progress display: a recording that ends sooner ends when no frame comes
            fps = profile.fps if profile and profile.fps > 0 else 30.0
            total = round(feed.duration_us * fps / 1e6) + 1
        save_at = set(np.linspace(0, total - 1, min(args.save, total)).round().astype(int).tolist())
        # The canvas the pipeline built at start (the replay's own calibration objects follow later).
        scorer = Scorer(chain.base_calibration, left_band) if is_sample else None
        bar = out.Progress("depth", total)
        received, saved, last = 0, [], None
        t_start = time.perf_counter()
        # A replay does not end its stream: once the last frame is out, `get` just finds nothing.
        while not is_sample or received < total:
            packet = chain.get(timeout=_END_OF_RECORDING_S)
            if packet is None:
                break  # the recording has no more frames
            if scorer is not None:
                scorer.add(packet.source_frame_idx, packet.depth)
            if received in save_at:
                idx = packet.source_frame_idx if packet.source_frame_idx is not None else received
                name = out_dir / f"depth_{idx:04d}.png"
                out.write_png(name, out.depth_to_mm(packet.depth))
                saved.append(name)
                last = packet
            received += 1
            bar.update(received)
        elapsed = time.perf_counter() - t_start
        bar.finish()
        metrics = chain.metrics
    finally:
        chain.stop()
    if last is None:
        raise JobError(f"the recording {path} delivered no frame")

    preview = out.colourise_depth(last.depth)
    out.write_png(out_dir / "preview.png", preview)
    n_points = out.write_ply(out_dir / "cloud.ply", last.point_cloud, colours=preview, step=2)
    files = saved + [out_dir / "preview.png", out_dir / "cloud.ply"]
    print(f"{received} frames in {elapsed:.1f} s ({received / elapsed:.1f} fps); wrote to {out_dir.resolve()}:")
    print(f"  {', '.join(p.name for p in saved)} (depth, 16-bit millimetres), preview.png (colourised depth), "
          f"cloud.ply ({n_points} points), {out.MANIFEST} (this run's files)")
    print("pipeline metrics: " + _metrics_line(metrics))
    details = dict(recording=str(path), inference=[args.inference, args.variant], frames=received)
    if scorer is None:
        folder.write_manifest(files, **details)
        return 0

    ok = received == total
    if not ok:
        print(f"FAILED: {received} of {total} frames came through", file=sys.stderr)
    for label, part in (("before the baseline update", False), ("after it", True), ("all frames", None)):
        scored, share, med = scorer.summary(part)
        print(f"depth error, {label:26s}: median {100 * med:.2f} % of the true distance, "
              f"{100 * share:.1f} % of {scored} scored pixels valid")
    # Each side of the update must pass on its own: a missed update shows only after it.
    depth_ok = True
    for part in (False, True):
        scored, share, med = scorer.summary(part)
        if not scored or not (med < MAX_REL_ERROR and share >= MIN_VALID_SHARE):
            depth_ok = False
    ok = ok and depth_ok
    if not depth_ok:
        print(f"FAILED: the depth is off (limits: median below {100 * MAX_REL_ERROR:g} %, "
              f"at least {100 * MIN_VALID_SHARE:g} % valid, before and after the update)", file=sys.stderr)
    print("depth check: " + ("passed" if ok else "FAILED"))
    folder.write_manifest(files, **details, depth_check="passed" if ok else "FAILED")
    return 0 if ok else 1


def main(argv=None):
    args = parse_args(argv)
    # The SDK's warnings and errors, one line each, with the logger they come from.
    logging.basicConfig(level=logging.WARNING, format="%(name)s: %(levelname)s: %(message)s")
    folder = out.OutputFolder(args.out)
    status = 1
    try:
        status = run(args, folder)
    except KeyboardInterrupt:
        status = 130
        folder.discard_if_empty()
        if (folder.path / out.MANIFEST).is_file():  # stopped before this run touched the folder
            where = f"{folder.path} still holds the earlier run its {out.MANIFEST} names"
        elif folder.path.is_dir():
            where = f"{folder.path} holds no complete run (no {out.MANIFEST})"
        else:
            where = "nothing was written"
        print(f"interrupted: stopped by Ctrl-C; {where}", file=sys.stderr)
    except out.OutputFolderError as e:
        status = 2
        print(f"error: {e}", file=sys.stderr)
    except JobError as e:
        status = e.status
        print(f"error: {e}", file=sys.stderr)
    finally:
        if status != 0:
            folder.discard_if_empty()
    return status


if __name__ == "__main__":
    sys.exit(main())
