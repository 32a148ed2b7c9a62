"""The operating-system layer of live capture: the platform backend and its records."""
from .base import (
    CameraControls,
    CameraSerialMismatch,
    PlatformBackend,
    VideoDeviceInfo,
    current_backend,
    parse_nyro_iproduct,
)

__all__ = [
    "CameraControls",
    "CameraSerialMismatch",
    "PlatformBackend",
    "VideoDeviceInfo",
    "current_backend",
    "parse_nyro_iproduct",
]
