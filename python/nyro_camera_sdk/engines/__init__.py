"""Inference engines: the engine interface and its futures; the runtimes are engines.graph_runner (ONNX Runtime) and engines.accel_runner (OpenVINO)."""
from .base import EventFuture, InferenceEngine, InferenceFuture

__all__ = ["EventFuture", "InferenceEngine", "InferenceFuture"]
