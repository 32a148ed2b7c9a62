"""Feeds whose fan-out callbacks or backend refer back to them are freed by the cycle collector."""
import gc
import weakref

import pytest

import nyro_camera_sdk.sources.live_feed as lf
from nyro_camera_sdk.sources.replay_feed import ReplayFeed

from live_fixtures import MODE, backend, make_mkv, profile
from replay_media import make_recording


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = tmp_path_factory.mktemp("media")
    return {"live": str(make_mkv(d / "ten.mkv")), "replay": str(make_recording(d / "rec.mkv", n=5))}


class Listener:
    """Registers its own bound method on a feed it keeps."""

    def __init__(self, feed):
        self.feed = feed
        feed.add_fanout(self.on_frame)

    def on_frame(self, raw):
        pass


def live_feed(monkeypatch, url, **kw):
    monkeypatch.setattr(lf, "current_backend", backend(url, **kw))
    return lf.LiveFeed(profile(), MODE)


@pytest.mark.parametrize("kind", ["live", "replay"])
@pytest.mark.parametrize("opened", [False, True], ids=["closed", "opened"])
def test_feed_with_a_fanout_callback_that_refers_back_is_collected(monkeypatch, media, kind, opened):
    feed = live_feed(monkeypatch, media["live"]) if kind == "live" else ReplayFeed(media["replay"], "every_frame")
    listener = Listener(feed)
    if opened:
        feed.open()
        feed.grab(timeout=2.0)
        feed.close()
    alive = weakref.ref(listener)
    del listener, feed
    monkeypatch.undo()
    gc.collect()
    assert alive() is None


def test_live_feed_whose_backend_failure_refers_back_is_collected(monkeypatch, media):
    # The control handle fails; the error stays on the backend class with a traceback whose
    # frames lead to the feed.
    feed = live_feed(monkeypatch, media["live"], controls=OSError("no permission"))
    feed.open()
    assert feed.camera_controls is None
    feed.close()
    cls = lf.current_backend
    cls.feed = feed
    alive = weakref.ref(cls)
    del feed, cls
    monkeypatch.undo()
    gc.collect()
    assert alive() is None
