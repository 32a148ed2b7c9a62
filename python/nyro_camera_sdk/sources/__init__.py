from .types import DeviceProfile, RawFrame

__all__ = ["DeviceProfile", "RawFrame"]
