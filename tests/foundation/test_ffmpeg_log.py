"""FFmpeg's own messages reach Python's logging on "nyro_camera_sdk.ffmpeg", never stderr."""
import logging
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import nyro_camera_sdk.sources.replay_feed  # noqa: F401  (loads the package: the callback is in place)

NATIVE = pathlib.Path(__file__).resolve().parents[1] / "native"
sys.path.insert(0, str(NATIVE))
import _nyro_testhooks as hooks  # noqa: E402

LOGGER = "nyro_camera_sdk.ffmpeg"
# FFmpeg's levels (libavutil/log.h)
AV_PANIC, AV_FATAL, AV_ERROR, AV_WARNING, AV_INFO, AV_VERBOSE, AV_DEBUG = 0, 8, 16, 24, 32, 40, 48


def _records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def av_level():
    """Sets FFmpeg's own level for one test and puts the old one back."""
    old = []
    yield lambda level: old.append(hooks.ffmpeg_set_level(level))
    if old:
        hooks.ffmpeg_set_level(old[0])


@pytest.mark.parametrize("level, text, expected", [
    (AV_PANIC, "panic\n", logging.ERROR),
    (AV_FATAL, "fatal\n", logging.ERROR),
    (AV_ERROR, "an error\n", logging.ERROR),
    (AV_WARNING, "a warning\n", logging.WARNING),
    (AV_INFO, "some info\n", logging.INFO),
    (AV_VERBOSE, "verbose detail\n", logging.DEBUG),
    (AV_DEBUG, "debug detail\n", logging.DEBUG),
    # What a normal run gives: a recording whose writer stopped inside its last cluster.
    (AV_WARNING, "File ended prematurely\n", logging.DEBUG),
    (AV_ERROR, "Truncating packet of size 11372 to 2\n", logging.DEBUG),
    (AV_ERROR, "100% sure: not formatted again\n", logging.ERROR),
])
def test_levels_map_onto_logging_levels(level, text, expected, caplog, av_level):
    av_level(AV_DEBUG)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    hooks.ffmpeg_log([(level, text)], 1)
    assert _records(caplog) == [(expected, text.rstrip("\n"))]


def test_pieces_of_a_line_make_one_record_as_severe_as_its_worst_piece(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    hooks.ffmpeg_log([(AV_INFO, "Stream #0: "), (AV_ERROR, "bad header"), (AV_INFO, " (skipped)\n")], 2)
    assert _records(caplog) == [(logging.ERROR, "Stream #0: bad header (skipped)")] * 2


def test_ffmpeg_level_filters_before_the_logger(caplog, av_level):
    av_level(AV_INFO)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    hooks.ffmpeg_log([(AV_VERBOSE, "dropped by FFmpeg's own level\n"), (AV_INFO, "kept\n")], 1)
    assert _records(caplog) == [(logging.INFO, "kept")]


def test_a_level_change_is_seen_at_once(caplog):
    # The sink answers "is it enabled?" from a cache; setLevel must clear it.
    caplog.set_level(logging.ERROR, logger=LOGGER)
    hooks.ffmpeg_log([(AV_WARNING, "hidden\n")], 1)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    hooks.ffmpeg_log([(AV_WARNING, "shown\n")], 1)
    logging.disable(logging.WARNING)
    try:
        hooks.ffmpeg_log([(AV_WARNING, "disabled\n")], 1)
    finally:
        logging.disable(logging.NOTSET)
    hooks.ffmpeg_log([(AV_WARNING, "shown again\n")], 1)
    assert _records(caplog) == [(logging.WARNING, "shown"), (logging.WARNING, "shown again")]


def _script(body, env_extra=None):
    code = f"import sys; sys.path.insert(0, {str(NATIVE)!r})\n" + textwrap.dedent(body)
    env = dict(os.environ, **(env_extra or {}))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)


def test_the_gil_is_taken_only_for_records_that_are_emitted():
    """A core thread's GIL acquisitions, counted by a preloaded library: none while the logger's
    level drops FFmpeg's messages, at least one a record when they are emitted."""
    preload = ":".join(p for p in (os.environ.get("LD_PRELOAD", ""), str(NATIVE / "libnyro_gil_count_shim.so")) if p)
    proc = _script("""
        import logging
        import _nyro_testhooks as hooks
        import nyro_camera_sdk.sources.replay_feed
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
        log = logging.getLogger("nyro_camera_sdk.ffmpeg")
        log.addHandler(Keep())
        log.setLevel(logging.ERROR)
        dropped = [(24, "a warning\\n"), (32, "info\\n")]
        hooks.ffmpeg_log(dropped, 1)  # the first look at each level asks the logger
        quiet = hooks.ffmpeg_log(dropped, 200)
        loud = hooks.ffmpeg_log([(16, "an error\\n")], 20)
        print("quiet", quiet, "loud", loud, "records", len(seen))
    """, {"LD_PRELOAD": preload})
    assert proc.returncode == 0, proc.stderr
    words = proc.stdout.split()
    quiet, loud, records = (int(words[words.index(k) + 1]) for k in ("quiet", "loud", "records"))
    assert quiet == 0 and records == 20 and loud >= 20, proc.stdout


def test_a_file_ffmpeg_cannot_read_leaves_nothing_of_ffmpeg_on_stderr(tmp_path):
    text = tmp_path / "notes.mkv"
    text.write_text("not a recording\n")
    proc = _script(f"""
        import logging
        logging.basicConfig(level=logging.DEBUG, format="%(name)s %(levelname)s %(message)s")
        from nyro_camera_sdk.sources.replay_feed import ReplayFeed
        feed = ReplayFeed({str(text)!r})
        print("calibration", feed.base_calibration)
    """)
    assert proc.returncode == 0 and "calibration None" in proc.stdout, proc.stderr
    lines = proc.stderr.splitlines()
    ffmpeg = [l for l in lines if "EBML header parsing failed" in l]
    assert ffmpeg and all(l.startswith(f"{LOGGER} DEBUG [matroska,webm @ ") for l in ffmpeg), proc.stderr
    # Everything on stderr came through logging: FFmpeg wrote nothing there itself.
    assert all(l.startswith("nyro_camera_sdk.") or l.startswith(("RuntimeError", "Traceback", "  "))
               for l in lines), proc.stderr
