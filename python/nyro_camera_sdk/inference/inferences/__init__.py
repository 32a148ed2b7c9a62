"""The package's registered inferences; each registers itself when it loads."""
from . import (  # noqa: F401
    align_passthrough,
    cascade_match_coarse,
    cascade_match_full,
    geomono_lite,
    lean_match,
    omni_mono_lite,
    semiglobal,
    window_match,
)

from .align_passthrough import AlignPassthroughInference
from .cascade_match_coarse import CascadeMatchCoarseInference
from .cascade_match_full import CascadeMatchFullInference
from .geomono_lite import GeomonoLiteInference
from .lean_match import LeanMatchInference
from .omni_mono_lite import OmniMonoLiteInference
from .semiglobal import SemiglobalInference
from .window_match import WindowMatchInference

__all__ = [
    "AlignPassthroughInference",
    "CascadeMatchCoarseInference",
    "CascadeMatchFullInference",
    "GeomonoLiteInference",
    "LeanMatchInference",
    "OmniMonoLiteInference",
    "SemiglobalInference",
    "WindowMatchInference",
]
