"""Frame sources: the FrameSource base, its records, and resolve_source_arg; the sources are sources.replay_feed.ReplayFeed and sources.live_feed.LiveFeed."""
from .types import DeviceProfile, RawFrame
from .base import FrameSource, resolve_source_arg

__all__ = ["DeviceProfile", "FrameSource", "RawFrame", "resolve_source_arg"]
