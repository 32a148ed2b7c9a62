"""Tiny ONNX graphs for the engine tests and benchmarks, built with the onnx package."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def _save(graph, path, **save_kw):
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = 9
    onnx.save(model, str(path), **save_kw)
    return str(path)


def _vi(name, dims, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, dims)


def add_model(path, dims=("n", 3, "h", "w")):
    """y = a + b over two inputs."""
    g = helper.make_graph([helper.make_node("Add", ["a", "b"], ["y"])], "add",
                          [_vi("a", list(dims)), _vi("b", list(dims))], [_vi("y", None)])
    return _save(g, path)


def identity_model(path, dims):
    """One input of the given reported dims, passed through."""
    g = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "identity",
                          [_vi("x", list(dims))], [_vi("y", None)])
    return _save(g, path)


def two_output_model(path):
    """sum = x + 1 (first output), neg = -x."""
    one = numpy_helper.from_array(np.array(1.0, np.float32), "one")
    g = helper.make_graph([helper.make_node("Add", ["x", "one"], ["sum"]), helper.make_node("Neg", ["x"], ["neg"])],
                          "two", [_vi("x", [1, 3, 4, 4])], [_vi("sum", None), _vi("neg", None)], initializer=[one])
    return _save(g, path)


def half_output_model(path):
    """y = float16(x)."""
    g = helper.make_graph([helper.make_node("Cast", ["x"], ["y"], to=TensorProto.FLOAT16)], "half",
                          [_vi("x", [1, 3, 4, 4])], [_vi("y", None, TensorProto.FLOAT16)])
    return _save(g, path)


def scale_model(path, dims=(1, 3, "h", "w"), factor=2.0, external=False):
    """y = x * factor, the factor an initializer (stored as external data when asked)."""
    w = numpy_helper.from_array(np.full((1, 3, 1, 1), factor, np.float32), "w")
    g = helper.make_graph([helper.make_node("Mul", ["x", "w"], ["y"])], "scale",
                          [_vi("x", list(dims))], [_vi("y", None)], initializer=[w])
    kw = {}
    if external:
        kw = dict(save_as_external_data=True, all_tensors_to_one_file=True, location="model.onnx_data",
                  size_threshold=0)
    return _save(g, path, **kw)


def slow_model(path, n=256, repeats=40):
    """A chain of matrix products: long enough per run that a queue builds up."""
    m = numpy_helper.from_array((np.eye(n, dtype=np.float32) * 1.0), "m")
    nodes, prev = [], "x"
    for i in range(repeats):
        nodes.append(helper.make_node("MatMul", [prev, "m"], [f"t{i}"]))
        prev = f"t{i}"
    nodes.append(helper.make_node("Identity", [prev], ["y"]))
    g = helper.make_graph(nodes, "slow", [_vi("x", [1, 1, n, n])], [_vi("y", None)], initializer=[m])
    return _save(g, path)


