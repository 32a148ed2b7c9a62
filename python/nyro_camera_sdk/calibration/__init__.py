"""Calibrations: the Calibration base, CanvasLayout and the lens models.

Importing the package registers every lens model, so that
Calibration.from_dict finds the one a wire dictionary names.
"""
from .base import Calibration, CanvasLayout

# Lens models register themselves when their module loads; registration order
# is dispatch order.
from . import pinhole_lens  # noqa: F401,E402  ("LENSMODEL_OPENCV8")
from . import wideangle_lens  # noqa: F401,E402  ("LENSMODEL_WIDEANGLE_LENS")

__all__ = ["Calibration", "CanvasLayout"]
