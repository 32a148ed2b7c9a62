from .base import EventFuture, InferenceEngine, InferenceFuture

__all__ = ["EventFuture", "InferenceEngine", "InferenceFuture"]
