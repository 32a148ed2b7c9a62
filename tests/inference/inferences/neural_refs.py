"""NumPy references of the neural models' input blobs."""
import numpy as np

IMAGENET_MEAN = np.array([123.675, 116.28, 103.53], np.float32)
IMAGENET_SCALE = np.array([1 / 58.395, 1 / 57.12, 1 / 57.375], np.float32)


def ref_blob(canvas, mean=(0.0, 0.0, 0.0), scale=(1.0, 1.0, 1.0)):
    """1 x 3 x H x W float32 RGB of a BGR canvas: (value - mean) * scale per RGB channel, in float32."""
    rgb = canvas[..., ::-1].astype(np.float32)
    return ((rgb - np.asarray(mean, np.float32)) * np.asarray(scale, np.float32)).transpose(2, 0, 1)[None]


def ref_half(canvas):
    """The half-size canvas of an even-sized one as OpenCV's bilinear resize gives it (the mean of each 2 x 2
    block, rounded half up)."""
    h, w, _ = canvas.shape
    s = canvas.astype(np.int32).reshape(h // 2, 2, w // 2, 2, 3).sum(axis=(1, 3))
    return ((s + 2) // 4).astype(np.uint8)
