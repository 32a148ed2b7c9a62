"""AlignPassthroughInference: canvas validation, variants, label and the two operations that must not be reached."""
import numpy as np
import pytest

from nyro_camera_sdk.calibration import CanvasLayout
from nyro_camera_sdk.inference import DepthInferenceBase, build_inference
from nyro_camera_sdk.inference.inferences.align_passthrough import AlignPassthroughInference
from nyro_camera_sdk.inference.registry import _registry

SUBMIT_MESSAGE = ("AlignPassthroughInference.submit() called — pipeline should have taken the bypass branch. "
                  "This usually means the worker's align-passthrough check is wired wrong; file a bug.")
POSTPROCESS_MESSAGE = "AlignPassthroughInference.postprocess() called — same bug."


def test_class_and_registration():
    assert _registry["align-passthrough"] is AlignPassthroughInference
    assert AlignPassthroughInference.SLUG == "align-passthrough"
    assert AlignPassthroughInference.LABEL == "Align passthrough (no inference)"
    assert AlignPassthroughInference.NEURAL is False and issubclass(AlignPassthroughInference, DepthInferenceBase)


@pytest.mark.parametrize("size", [(360, 640), [360, 640]])
def test_canvas_size_pair_or_list(size):
    inf = AlignPassthroughInference(size)
    assert inf.input_size == (360, 640) and inf.input_size is not inf.input_size
    assert inf.label == "align-passthrough (360x640)"
    assert inf.controls() == () and inf.controls_to_dict() == {}
    inf.warmup()
    inf.set_intrinsics(fx=400.0, fy=400.0, cx=320.0, cy=180.0)
    inf.shutdown()


@pytest.mark.parametrize("size", [(0, 640), (360, -1), (360.5, 640), (360, 640.0), (360, 640, 3), (360,), [0, 1]])
def test_bad_canvas_size(size):
    with pytest.raises(ValueError) as e:
        AlignPassthroughInference(size)
    assert str(e.value) == "canvas_size must be (H, W) of positive ints; got " + str(size)


def test_canvas_size_that_is_no_sequence():
    with pytest.raises(TypeError):
        AlignPassthroughInference(360)


def test_variants(meta_keys):
    variants = AlignPassthroughInference.variants()
    assert [(v.slug, v.label) for v in variants] == [("256x512", "256×512 (fast)"), ("360x640", "360×640 (balanced)"),
                                                     ("480x720", "480×720 (detailed)")]
    for v, size in zip(variants, [(256, 512), (360, 640), (480, 720)]):
        assert v.inference_kwargs == {"canvas_size": size} and v.files_to_download == ()
        assert v.configurations == {"input_size": size, "selector_meta": {
            "task": "stereo", "speed_tier": 5, "accuracy_tier": 0, "min_engine_class": "cpu",
            "recommended_engine_class": "cpu", "size_mb": 0.0, "params_m": 0.0, "published_fps": {},
            "accuracy_metric": "n/a (no inference)",
            "summary": "No depth — emit rectified frames only. For calibration sanity-checks and capture.",
            "tags": ["debug", "capture", "no-inference"], "neural": False, "wizard_visible": False,
            "license": "Apache-2.0", "license_url": ""}}
        assert list(v.configurations) == ["input_size", "selector_meta"]
        assert list(v.configurations["selector_meta"]) == meta_keys
    again = AlignPassthroughInference.variants()
    assert again == variants and again[0] is not variants[0]
    variants[0].configurations["selector_meta"]["tags"].clear()
    assert variants[1].configurations["selector_meta"]["tags"] == ["debug", "capture", "no-inference"]
    assert AlignPassthroughInference.variants()[0].configurations["selector_meta"]["tags"] == [
        "debug", "capture", "no-inference"]


def test_submit_and_postprocess_raise():
    inf = build_inference("align-passthrough", "256x512")
    canvas = np.zeros((256, 512, 3), np.uint8)
    for args, kwargs in [((), {}), ((canvas, canvas), {}), ((), {"canvas_l": canvas})]:
        with pytest.raises(RuntimeError) as e:
            inf.submit(*args, **kwargs)
        assert str(e.value) == SUBMIT_MESSAGE
    layout = CanvasLayout(scale=1.0, valid_w=512, valid_h=256, pad_x=0, pad_y=0, eye_h=256, eye_w=512)
    for args, kwargs in [((np.zeros((1, 1, 256, 512), np.float32), layout), {}), ((None, None), {}),
                         ((), {"raw_output": None, "canvas_layout": None}), (("raw", 0), {})]:
        with pytest.raises(RuntimeError) as e:
            inf.postprocess(*args, **kwargs)
        assert str(e.value) == POSTPROCESS_MESSAGE
