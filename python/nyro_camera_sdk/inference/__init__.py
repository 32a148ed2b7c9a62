"""Depth inferences: the bases, the variant records and the registry.

The package's own inferences live in ``nyro_camera_sdk.inference.inferences``;
``build_inference`` loads them when it meets a slug it does not know yet.
"""
from .base import (
    ClassicStereoInferenceBase,
    DepthInferenceBase,
    InferenceVariant,
    ModelFile,
    NeuralMonoInferenceBase,
    NeuralStereoInferenceBase,
)
from .registry import build_inference, register_inference

__all__ = [
    "ClassicStereoInferenceBase",
    "DepthInferenceBase",
    "InferenceVariant",
    "ModelFile",
    "NeuralMonoInferenceBase",
    "NeuralStereoInferenceBase",
    "build_inference",
    "register_inference",
]
