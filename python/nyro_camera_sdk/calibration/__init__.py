from .base import CanvasLayout

__all__ = ["CanvasLayout"]
