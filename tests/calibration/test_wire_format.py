"""The calibration wire dictionary: layout, key order, number kinds, readers."""
import json

import numpy as np
import pytest

from calib_helpers import K_LEFT, PINHOLE, camera_entry, mono_dict, stereo_dict
from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.calibration.pinhole_lens import PinholeLensCalibration


def test_stereo_dictionary_round_trips_with_its_key_order_and_number_kinds():
    d = stereo_dict()
    out = Calibration.from_dict(d).to_dict()
    assert out == d
    # json.dumps keeps key order and tells 0 from 0.0: equal text means equal layout.
    assert json.dumps(out) == json.dumps(d)
    assert list(out) == ["canvas_fit_mode", "rectify_alpha", "cameras"]
    left, right = out["cameras"]
    assert list(left) == ["camera_index", "model", "transform", "role"]
    assert list(left["model"]) == ["ptr_wrapper", "polymorphic_name"]
    assert "polymorphic_name" not in right["model"]
    params = left["model"]["ptr_wrapper"]["data"]["parameters"]
    assert list(params) == ["f", "ar", "cx", "cy", "k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"]
    assert type(params["f"]["state"]) is int and type(params["f"]["val"]) is float
    assert type(left["model"]["ptr_wrapper"]["valid"]) is int


def test_rotation_and_worked_example_values():
    c = Calibration.from_dict(stereo_dict(rvec=(0.01, -0.02, 0.005)))
    rot = c.to_dict()["cameras"][1]["transform"]["rotation"]
    assert [rot["rx"], rot["ry"], rot["rz"]] == pytest.approx([0.01, -0.02, 0.005], abs=1e-12)
    # f 700 with K[1,1] 707 writes ar 1.01; the five coefficients come back with three zeros.
    c.apply_update({"left": {"K": [[700.0, 0, 640.0], [0, 707.0, 360.0], [0, 0, 1]], "D": [-0.1, 0.01, 0.001, -0.002, 0.0005]}})
    p = c.to_dict()["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]
    assert p["ar"]["val"] == 1.01
    assert [p[k]["val"] for k in ("k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2")] == [
        -0.1, 0.01, 0.0005, 0.0, 0.0, 0.0, 0.001, -0.002]
    assert c._D_left.tolist() == [-0.1, 0.01, 0.001, -0.002, 0.0005]


def test_mono_calibration_writes_one_reference_camera(mono):
    out = mono.to_dict()
    assert out == mono_dict()
    (cam,) = out["cameras"]
    assert cam["camera_index"] == 0 and "role" not in cam
    assert cam["model"]["polymorphic_name"] == PINHOLE
    assert cam["transform"] == {"rotation": {"rx": 0.0, "ry": 0.0, "rz": 0.0}, "translation": {"x": 0.0, "y": 0.0, "z": 0.0}}


def test_zero_focal_length_writes_ar_one_and_reads_back_zero():
    c = PinholeLensCalibration()
    entry = c._build_cereal_camera(role=None, index=0, polymorphic_name=None, K=[[0.0, 0, 5], [0, 3.0, 6], [0, 0, 1]],
                                   D=[0.0] * 8, R=None, T=None)
    assert entry["model"]["ptr_wrapper"]["data"]["parameters"]["ar"]["val"] == 1.0
    assert "polymorphic_name" not in entry["model"] and "role" not in entry
    size = entry["model"]["ptr_wrapper"]["data"]["CameraModelCRT"]["CameraModelBase"]["imageSize"]
    assert size == {"width": 0, "height": 0}  # no image size yet
    assert Calibration._extract_K(entry)[1, 1] == 0.0


@pytest.mark.parametrize("D, written", [
    ([1, 2, 3, 4, 5], [1, 2, 5, 0, 0, 0, 3, 4]),
    (list(range(1, 15)), [1, 2, 5, 6, 7, 8, 3, 4]),
    (np.arange(1, 9).reshape(1, 8), [1, 2, 5, 6, 7, 8, 3, 4]),
    (np.arange(1, 9).reshape(8, 1), [1, 2, 5, 6, 7, 8, 3, 4]),
    (np.array([], dtype=np.float64), [0] * 8),
])
def test_pinhole_distortion_entries(D, written):
    out = PinholeLensCalibration()._distortion_params_dict(D)
    assert list(out) == ["k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"]
    assert [e["val"] for e in out.values()] == [float(v) for v in written]
    assert all(type(e["val"]) is float and e["state"] == 0 and list(e) == ["val", "state"] for e in out.values())


def test_unloaded_calibration_cannot_be_written():
    with pytest.raises(RuntimeError, match="^intrinsics not loaded — cannot serialize$"):
        PinholeLensCalibration().to_dict()


def _cams(*entries):
    return {"cameras": list(entries)}


NONE_FOUND = "expected dict with shape {'cameras': [...]} — none found"
L = camera_entry(0, "left", K_LEFT, [0] * 8, name=PINHOLE)
R = camera_entry(1, "right", K_LEFT, [0] * 8)


@pytest.mark.parametrize("d, message", [
    ({}, NONE_FOUND),
    ({"cameras": "x"}, NONE_FOUND),
    ({"cameras": {"a": 1}}, NONE_FOUND),
    ({"calibration": stereo_dict()}, NONE_FOUND),
    (_cams(), "calibration must have 1 (mono) or 2 (stereo) cameras; got 0"),
    (_cams(L, R, R), "calibration must have 1 (mono) or 2 (stereo) cameras; got 3"),
    (_cams(L), "mono calibration must have a single camera with camera_index=0 and no role; got camera_index=0, role='left'"),
    (_cams({k: v for k, v in camera_entry(0, None, K_LEFT, [0] * 8).items() if k != "camera_index"}),
     "mono calibration must have a single camera with camera_index=0 and no role; got camera_index=None, role=None"),
    (_cams(R, L), "stereo calibration's first camera must be role='left', camera_index=0; got role='right', camera_index=1"),
    (_cams(L, L), "stereo calibration's second camera must be role='right', camera_index=1; got role='left', camera_index=0"),
])
def test_shape_errors(d, message):
    with pytest.raises(ValueError) as info:
        PinholeLensCalibration.from_dict(d)
    assert str(info.value) == message


def test_missing_keys_and_wrong_nodes():
    d = stereo_dict()
    del d["cameras"][1]["transform"]
    with pytest.raises(KeyError, match="transform"):
        PinholeLensCalibration.from_dict(d)
    d = stereo_dict()
    del d["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["k5"]
    with pytest.raises(KeyError, match="k5"):
        PinholeLensCalibration.from_dict(d)
    d = mono_dict()
    d["cameras"][0]["model"]["ptr_wrapper"] = "text"
    with pytest.raises(TypeError):
        PinholeLensCalibration.from_dict(d)


def test_reader_tolerance():
    d = stereo_dict()
    d["version"] = 7
    d["cameras"][0]["transform"]["translation"]["x"] = 5.0  # the reference camera's pose is never read
    d["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["fx"] = {"val": 1.0}
    d["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["s1"] = {"val": 1.0}
    del d["cameras"][1]["model"]["ptr_wrapper"]["data"]["CameraModelCRT"]
    mono = mono_dict()
    mono["cameras"][0]["camera_index"] = 0.0
    c = Calibration.from_dict(d)
    assert c.to_dict() == stereo_dict()  # unknown keys are dropped
    assert Calibration.from_dict(mono).is_loaded
    K = c._K_left
    assert K[0, 1] == K[1, 0] == K[2, 0] == K[2, 1] == 0.0 and K[2, 2] == 1.0


def test_wire_values_may_be_numpy_scalars_and_arrays():
    d = stereo_dict()
    p = d["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]
    p["f"]["val"] = np.float32(700.0)
    p["cx"]["val"] = np.int64(640)
    d["cameras"][0]["model"]["ptr_wrapper"]["data"]["CameraModelCRT"]["CameraModelBase"]["imageSize"]["width"] = np.int32(1280)
    assert Calibration.from_dict(d).to_dict() == stereo_dict()
    d["rectify_alpha"] = {1, 2}
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        Calibration.from_dict(d)
