"""Recording through the pipeline: the calls pass to the director, the document the recording embeds."""
import threading
import time

import pytest

from fakes import FakeInference, take, wait_until
from scene import SMALL_H, SMALL_W, ListSource, rig_calibration, small_payload

from nyro_camera_sdk.pipeline import range_chain
from nyro_camera_sdk.pipeline.range_chain import RangeChain

pytest.importorskip("nyro_camera_sdk.pipeline.capture_director")


class Anchored(ListSource):
    """A source with a monotonic anchor, as the recorder needs for its clock tags."""

    t0_monotonic_ns = time.monotonic_ns()


@pytest.fixture
def chain():
    src = Anchored([small_payload(2 * SMALL_W, SMALL_H, seed=i) for i in range(40)], 2 * SMALL_W, SMALL_H,
                   rig_calibration(w=SMALL_W, h=SMALL_H), interval_s=0.01)
    rc = RangeChain(src, inference=FakeInference())
    yield rc
    rc.stop()


def test_recording_calls_pass_to_the_director(chain, tmp_path):
    rc = chain
    rc.pause_recording()  # nothing held: no error
    rc.resume_recording()
    assert rc.recording_status is None
    doc = rc._derive_device_profile_payload()
    assert list(doc) == ["serial_number", "sku", "model_name", "base_calibration"]
    assert doc["serial_number"] == "" and doc["base_calibration"] == rc.active_calibration.to_dict()
    with pytest.raises(RuntimeError, match=r"pipeline.start\(\) must be called first"):
        rc.start_recording(str(tmp_path / "early.mkv"))
    rc.start()
    doc = rc._derive_device_profile_payload()
    assert (doc["serial_number"], doc["sku"], doc["model_name"]) == (None, None, "scene")
    rc.start_recording(tmp_path / "rec.mkv", camera_controls={})
    with pytest.raises(RuntimeError, match="recording already in progress"):
        rc.start_recording(tmp_path / "again.mkv")
    take(rc, 30)
    assert rc.recording_status.is_recording
    result = rc.stop_recording()
    assert result.frames > 0 and (tmp_path / "rec.mkv").stat().st_size > 0
    assert rc.recording_status is None
    with pytest.raises(RuntimeError, match="not recording"):
        rc.stop_recording()


def test_embedded_document_of_a_replay_is_copied(chain):
    rc = chain
    rc._source._embedded_device_profile = emb = {"serial_number": "S1", "sku": "X", "model_name": "M",
                                                 "base_calibration": {}}
    doc = rc._derive_device_profile_payload()
    assert doc == emb and doc is not emb


def test_pipeline_stop_stops_a_running_recording(chain, tmp_path):
    rc = chain
    rc.start()
    rc.start_recording(str(tmp_path / "rec.mkv"))
    take(rc, 10)
    rc.stop()
    assert rc.recording_status is None
    assert (tmp_path / "rec.mkv").stat().st_size > 0


class FeedCounter:
    """A director of its own, put in through the module attribute: notes every frame it is fed."""

    def __init__(self, *, source, info_provider, camera_controls_provider):
        self.fed = []
        self.is_running = False

    def feed_worker_rate(self, raw):
        self.fed.append((raw.pts_us, bytes(raw.payload), threading.current_thread().name))

    def status(self):
        return None


def test_a_replaced_director_is_fed_every_grabbed_frame(monkeypatch):
    monkeypatch.setattr(range_chain, "CaptureDirector", FeedCounter)
    good = small_payload(2 * SMALL_W, SMALL_H)
    payloads = [good, b"not a jpeg", good, good]
    rc = RangeChain(ListSource(payloads, 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H)),
                    inference=FakeInference(), max_output_queue=0)
    rc.start()  # no recording is started through the pipeline
    try:
        assert len(take(rc, 3)) == 3
        assert wait_until(lambda: len(rc._recording.fed) == 4)
        assert rc._recording.fed == [(33_333 * (i + 1), p, "nyro-pipeline-worker") for i, p in enumerate(payloads)]
    finally:
        rc.stop()


def test_a_recording_started_on_the_director_itself_gets_the_frames(chain, tmp_path):
    rc = chain
    rc.start()
    rc._recording.start(str(tmp_path / "direct.mkv"), device_profile_payload=rc._derive_device_profile_payload())
    assert len(take(rc, 40)) == 40
    result = rc._recording.stop()
    assert result.frames >= 30  # all but those grabbed before the recording started
