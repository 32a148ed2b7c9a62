"""Camera catalogue: the supported camera models, their capture modes and controls."""
# The catalogue loads first: it defines the record types and then loads the
# five model modules, which take the types back from it.
from .hardware_sheet import REGISTRY, CameraControl, CaptureMode, HardwareSheet, spec_by_sku
from .nyro_arden import NYRO_ARDEN
from .nyro_brisk import NYRO_BRISK
from .nyro_corvid import NYRO_CORVID
from .nyro_solo import NYRO_SOLO
from .nyro_solo_lite import NYRO_SOLO_LITE

# Discovery of attached cameras loads after the catalogue, whose records it uses.
from .device_profile import (  # noqa: E402
    NyroDeviceProfile,
    get_connected_nyro_camera_by_serial,
    get_first_connected_nyro_camera,
    list_connected_nyro_cameras,
)

__all__ = [
    "REGISTRY",
    "CameraControl",
    "CaptureMode",
    "HardwareSheet",
    "NYRO_ARDEN",
    "NYRO_BRISK",
    "NYRO_CORVID",
    "NYRO_SOLO",
    "NYRO_SOLO_LITE",
    "NyroDeviceProfile",
    "get_connected_nyro_camera_by_serial",
    "get_first_connected_nyro_camera",
    "list_connected_nyro_cameras",
    "spec_by_sku",
]
