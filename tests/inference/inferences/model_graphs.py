"""Tiny ONNX stand-ins of the neural models, built with the onnx package: each has its model's input and output
names and shapes and a simple known function of its inputs."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def _vi(name, dims, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, dims)


def _const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


class _Graph:
    def __init__(self):
        self.nodes, self.inits = [], []
        self._n = 0

    def _name(self, stem):
        self._n += 1
        return f"{stem}_{self._n}"

    def channel(self, x, c):
        """x[:, c:c+1] of an NCHW tensor."""
        s, e, a = self._name("s"), self._name("e"), self._name("a")
        self.inits += [_const(s, [c]), _const(e, [c + 1]), _const(a, [1])]
        out = self._name(f"{x}_c{c}")
        self.nodes.append(helper.make_node("Slice", [x, s, e, a], [out]))
        return out

    def op(self, kind, inputs, out=None, **attrs):
        out = out or self._name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def scalar(self, value):
        name = self._name("k")
        self.inits.append(numpy_helper.from_array(np.array(value, np.float32), name))
        return name

    def save(self, path, inputs, outputs, external=False):
        g = helper.make_graph(self.nodes, "stand-in", inputs, outputs, initializer=self.inits)
        model = helper.make_model(g, opset_imports=OPSET)
        model.ir_version = 9
        onnx.checker.check_model(model)
        kw = {}
        if external:
            kw = dict(save_as_external_data=True, all_tensors_to_one_file=True, location="model.onnx_data",
                      size_threshold=1024)  # the index constants stay inline: shape inference reads them
        path.parent.mkdir(parents=True, exist_ok=True)
        onnx.save(model, str(path), **kw)
        return path


def cascade_full(path, h, w):
    """channel 0 = R(next_L) - R(next_R) + (R(init_L) - R(init_R)) brought to full size (nearest); channel 1 =
    B(next_L)."""
    g = _Graph()
    full = g.op("Sub", [g.channel("next_L", 0), g.channel("next_R", 0)])
    half = g.op("Sub", [g.channel("init_L", 0), g.channel("init_R", 0)])
    sizes = g._name("sizes")
    g.inits.append(_const(sizes, [1, 1, h, w]))
    up = g.op("Resize", [half, "", "", sizes], mode="nearest", coordinate_transformation_mode="asymmetric",
              nearest_mode="floor")
    g.op("Concat", [g.op("Add", [full, up]), g.channel("next_L", 2)], out="disparity", axis=1)
    return g.save(path, [_vi("init_L", [1, 3, h // 2, w // 2]), _vi("init_R", [1, 3, h // 2, w // 2]),
                         _vi("next_L", [1, 3, h, w]), _vi("next_R", [1, 3, h, w])],
                  [_vi("disparity", [1, 2, h, w])])


def cascade_coarse(path, h, w):
    """channel 0 = R(left) - R(right); channel 1 = G(left)."""
    g = _Graph()
    g.op("Concat", [g.op("Sub", [g.channel("left", 0), g.channel("right", 0)]), g.channel("left", 1)],
         out="flow", axis=1)
    return g.save(path, [_vi("left", [1, 3, h, w]), _vi("right", [1, 3, h, w])], [_vi("flow", [1, 2, h, w])])


def lean_match(path, h, w):
    """disparity = channel 0 of left minus channel 0 of right, (1, 1, H, W)."""
    g = _Graph()
    g.op("Sub", [g.channel("left", 0), g.channel("right", 0)], out="disparity")
    return g.save(path, [_vi("left", [1, 3, h, w]), _vi("right", [1, 3, h, w])], [_vi("disparity", [1, 1, h, w])])


def constant_disparity(path, h, w, value):
    """lean_match's inputs and output, the disparity `value` everywhere: channel 0 of left times 0, plus value."""
    g = _Graph()
    g.op("Add", [g.op("Mul", [g.op("Sub", [g.channel("left", 0), g.channel("right", 0)]), g.scalar(0.0)]),
                 g.scalar(value)], out="disparity")
    return g.save(path, [_vi("left", [1, 3, h, w]), _vi("right", [1, 3, h, w])], [_vi("disparity", [1, 1, h, w])])


def row_output(path, h, w):
    """Two inputs like lean_match's, one output of shape (W,): the mean of each column of channel 0 of left minus right."""
    g = _Graph()
    g.op("ReduceMean", [g.op("Sub", [g.channel("left", 0), g.channel("right", 0)])], out="disparity",
         axes=[0, 1, 2], keepdims=0)
    return g.save(path, [_vi("left", [1, 3, h, w]), _vi("right", [1, 3, h, w])], [_vi("disparity", [w])])


def geomono(path):
    """A decoy output first (channel 1 of the input), then predicted_depth = 0.01 * channel 0, (1, H, W);
    height and width are left open."""
    g = _Graph()
    g.op("Identity", [g.channel("pixel_values", 1)], out="confidence")
    axis = g._name("axis")
    g.inits.append(_const(axis, [1]))
    g.op("Squeeze", [g.op("Mul", [g.channel("pixel_values", 0), g.scalar(0.01)]), axis], out="predicted_depth")
    return g.save(path, [_vi("pixel_values", [1, 3, "height", "width"])],
                  [_vi("confidence", [1, 1, "height", "width"]), _vi("predicted_depth", [1, "height", "width"])])


def omni_mono(path, gain=2.0, bias=3.0):
    """predicted_depth = gain * channel 0 + bias, (1, 518, 518); the gain, a row of 518 weights, is stored in
    the external-data file."""
    g = _Graph()
    axis = g._name("axis")
    g.inits.append(_const(axis, [1]))
    g.inits.append(numpy_helper.from_array(np.full((1, 1, 1, 518), gain, np.float32), "gain"))
    scaled = g.op("Add", [g.op("Mul", [g.channel("pixel_values", 0), "gain"]), g.scalar(bias)])
    g.op("Squeeze", [scaled, axis], out="predicted_depth")
    return g.save(path, [_vi("pixel_values", [1, 3, 518, 518])], [_vi("predicted_depth", [1, 518, 518])],
                  external=True)
