"""nyro_camera_sdk: depth from USB stereo cameras and their recordings."""
from . import _controls  # noqa: F401  (control descriptors load before everything else)
from .cache_dir import get_cache_dir, get_model_url, set_cache_dir, set_model_url

__all__ = ["get_cache_dir", "get_model_url", "set_cache_dir", "set_model_url"]
