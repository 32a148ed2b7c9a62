"""Per-frame cost of the neural models' own work: blobs from the canvases and the output map, against the same
transforms written in NumPy.

Run on demand: PYTHONPATH=python python3 bench/bench_neural_models.py
"""
import numpy as np

import harness

from nyro_camera_sdk.calibration import CanvasLayout
from nyro_camera_sdk.inference.inferences import CascadeMatchFullInference, LeanMatchInference

MEAN = np.array([123.675, 116.28, 103.53], np.float32)
SCALE = np.array([1 / 58.395, 1 / 57.12, 1 / 57.375], np.float32)


def best_of(fn):
    return harness.best_us(fn, 50, warm=True)


def numpy_imagenet(canvas):
    return np.ascontiguousarray(((canvas[..., ::-1].astype(np.float32) - MEAN) * SCALE).transpose(2, 0, 1))[None]


def numpy_raw_with_half(canvas):
    h, w, _ = canvas.shape
    s = canvas.astype(np.int32).reshape(h // 2, 2, w // 2, 2, 3).sum(axis=(1, 3))
    half = ((s + 2) // 4).astype(np.uint8)
    return [np.ascontiguousarray(x[..., ::-1].astype(np.float32).transpose(2, 0, 1))[None] for x in (half, canvas)]


def row(name, ours, ref):
    print(f"{name:44s} {ours:8.0f} us   numpy {ref:8.0f} us   ratio {ref / ours:5.2f}x")


def main():
    rng = np.random.default_rng(3)
    for h, w in [(256, 512), (576, 960)]:
        canvas = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        lean = LeanMatchInference((h, w))
        row(f"lean_match preprocess, 2 blobs {h}x{w}", best_of(lambda: lean.preprocess(canvas, canvas)),
            best_of(lambda: (numpy_imagenet(canvas), numpy_imagenet(canvas))))
        raw = rng.random((1, 1, h, w), dtype=np.float32)
        layout = CanvasLayout(scale=1.0, valid_w=w - 32, valid_h=h - 64, pad_x=16, pad_y=32, eye_h=h, eye_w=w)
        row(f"lean_match postprocess, padded {h}x{w}", best_of(lambda: lean.postprocess(raw, layout)),
            best_of(lambda: np.ascontiguousarray(np.squeeze(raw)[32:h - 32, 16:w - 16])))
    canvas = rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)
    full = CascadeMatchFullInference((480, 640))
    row("cascade-match-full preprocess, 4 blobs 480x640", best_of(lambda: full.preprocess(canvas, canvas)),
        best_of(lambda: (numpy_raw_with_half(canvas), numpy_raw_with_half(canvas))))


if __name__ == "__main__":
    main()
