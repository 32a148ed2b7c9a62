"""The package's registered inferences; each registers itself when it loads."""
from . import align_passthrough, semiglobal, window_match  # noqa: F401

from .align_passthrough import AlignPassthroughInference
from .semiglobal import SemiglobalInference
from .window_match import WindowMatchInference

__all__ = ["AlignPassthroughInference", "SemiglobalInference", "WindowMatchInference"]
