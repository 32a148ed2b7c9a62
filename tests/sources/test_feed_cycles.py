"""Feeds whose fan-out callbacks or backend refer back to them are freed by the cycle collector."""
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


def subclass(cls):
    return type("Own" + cls.__name__, (cls,), {"on_frame": lambda self, raw: None})


def make_feed(monkeypatch, media, kind, cls=None, **kw):
    if kind == "live":
        monkeypatch.setattr(lf, "current_backend", backend(media["live"], **kw))
        return (cls or lf.LiveFeed)(profile(), MODE)
    return (cls or ReplayFeed)(media["replay"], "every_frame")


@pytest.mark.parametrize("kind", ["live", "replay"])
@pytest.mark.parametrize("callback, opened", [("listener", False), ("listener", True), ("own-method", False)])
def test_feed_with_a_fanout_callback_that_refers_back_is_collected(monkeypatch, freed_check, media, kind, callback,
                                                                  opened):
    if callback == "listener":
        feed = make_feed(monkeypatch, media, kind)
        listener = Listener(feed)
    else:
        # A Python method of the feed itself: a cycle that only the feed can break.
        feed = make_feed(monkeypatch, media, kind, subclass(lf.LiveFeed if kind == "live" else ReplayFeed))
        feed.add_fanout(feed.on_frame)
    if opened:
        feed.open()
        feed.grab(timeout=2.0)
        feed.close()
    freed = freed_check(feed)
    del feed
    listener = None
    monkeypatch.undo()
    assert freed()


def test_live_feed_whose_backend_failure_refers_back_is_collected(monkeypatch, freed_check, media):
    # The control handle fails; the error stays on the backend class with a traceback whose
    # frames lead to the feed.
    feed = make_feed(monkeypatch, media, "live", controls=OSError("no permission"))
    feed.open()
    assert feed.camera_controls is None
    feed.close()
    cls = lf.current_backend
    cls.feed = feed
    freed = freed_check(feed)
    del feed, cls
    monkeypatch.undo()
    assert freed()
