from .types import DeviceProfile, RawFrame
from .base import FrameSource, resolve_source_arg

__all__ = ["DeviceProfile", "FrameSource", "RawFrame", "resolve_source_arg"]
