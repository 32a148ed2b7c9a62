"""Fixtures of the engine tests."""
import pytest

from engine_graphs import add_model, half_output_model, identity_model, slow_model, two_output_model


@pytest.fixture
def models(tmp_path):
    class Models:
        add = add_model(tmp_path / "add.onnx")
        two = two_output_model(tmp_path / "two.onnx")
        half = half_output_model(tmp_path / "half.onnx")
        slow = slow_model(tmp_path / "slow.onnx")

        @staticmethod
        def identity(dims, name="identity"):
            return identity_model(tmp_path / f"{name}.onnx", dims)

    return Models
