"""A RangeChain over a LiveFeed of a paced test source, end to end."""
import threading
import time

import pytest

from nyro_camera_sdk.cameras import CaptureMode
from nyro_camera_sdk.inference.inferences.align_passthrough import AlignPassthroughInference
from nyro_camera_sdk.pipeline.range_chain import RangeChain
import nyro_camera_sdk.sources.live_feed as lf

from live_fixtures import backend, profile

STEREO = CaptureMode(128, 36, 30, "YUYV", True)   # two 64x36 eyes side by side (16:9, as calibrated)


def take(rc, n, timeout=30.0):
    out, end = [], time.monotonic() + timeout
    while len(out) < n and time.monotonic() < end:
        p = rc.get(timeout=0.5)
        if p is not None:
            out.append(p)
    return out


def wait_until(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False


def pumps():
    return [t for t in threading.enumerate() if t.name == "nyro-camera-pump"]


def test_range_chain_streams_and_releases_the_feed(monkeypatch):
    monkeypatch.setattr(lf, "current_backend", backend("testsrc2=s=128x36:r=30,format=yuyv422,realtime", "lavfi"))
    feed = lf.LiveFeed(profile(), STEREO)
    for round_ in range(2):   # stop releases the feed, so a second pipeline opens it again
        rc = RangeChain(feed, inference=AlignPassthroughInference(canvas_size=(24, 32)), enable_raw=True,
                        enable_rectified=True)
        try:
            rc.start()
            packets = take(rc, 3)
            assert len(packets) == 3
            assert all(p.left.shape == (36, 64, 3) and p.right.shape == (36, 64, 3) for p in packets)
            assert all(p.rectified_left is not None for p in packets)
            assert packets[0].pts_us < packets[-1].pts_us
            assert len(pumps()) == 1
        finally:
            rc.stop()
        assert wait_until(lambda: not pumps())
        with pytest.raises(RuntimeError, match="^LiveFeed not open$"):
            feed.grab(timeout=0.01)
    feed.close()
