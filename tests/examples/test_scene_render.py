"""The rendered scene and the depth score that the main job checks the pipeline with."""
import dataclasses

import numpy as np
import pytest

import stereo_scene as scene


def test_frames_are_deterministic_and_span_the_grey_range():
    a, b = scene.render_frame(7), scene.render_frame(7)
    assert a.shape == (scene.EYE_H, 2 * scene.EYE_W) and a.dtype == np.uint8
    np.testing.assert_array_equal(a, b)
    assert a.std() > 20 and not np.array_equal(a, scene.render_frame(8))  # textured, and the camera moves


@pytest.mark.parametrize("index", [0, scene.PATCH_FRAME, scene.N_FRAMES - 1])
def test_an_eye_moved_right_by_the_baseline_sees_the_wall_shifted_left_by_the_disparity(index):
    centre = scene.camera_centre(index)
    b = scene.baseline_at(index)
    wall_z = scene.PLANES[0].z - centre[2]
    d = 30  # choose the focal length that makes the wall's disparity a whole number of pixels
    intr = dataclasses.replace(scene.EYE_INTRINSICS, fx=d * wall_z / b, fy=d * wall_z / b)
    left, right = scene.render_view(intr, centre), scene.render_view(intr, centre + [b, 0, 0])
    wall = scene.depth_view(intr, centre)[:, d:] == np.float32(wall_z)
    wall &= scene.depth_view(intr, centre + [b, 0, 0])[:, :-d] == np.float32(wall_z)
    assert wall.mean() > 0.2
    assert np.abs(right[:, :-d].astype(int) - left[:, d:])[wall].max() <= 1


def test_depth_view_holds_each_planes_distance_from_the_camera():
    centre = scene.camera_centre(30)
    d = scene.depth_view(scene.EYE_INTRINSICS, centre)
    np.testing.assert_allclose(np.unique(d), sorted(p.z - centre[2] for p in scene.PLANES), rtol=1e-6)
    # The nearest plane covers the pixel through which its centre is seen.
    near = scene.PLANES[-1]
    z = near.z - centre[2]
    u = int(scene.FOCAL_PX * ((near.x0 + near.x1) / 2 - centre[0]) / z + scene.EYE_W / 2)
    v = int(scene.FOCAL_PX * ((near.y0 + near.y1) / 2 - centre[1]) / z + scene.EYE_H / 2)
    assert d[v, u] == pytest.approx(z)


def _two_planes(w=120, h=40, split=60, z_near=1.0, z_far=2.0):
    """Left truth: far on the left, near on the right of `split`; the right eye's truth to match."""
    fx, b = 100.0, 0.2  # disparities 20 px (near) and 10 px (far)
    left = np.full((h, w), z_far, np.float32)
    left[:, split:] = z_near
    right = np.full((h, w), z_far, np.float32)
    right[:, split - int(fx * b / z_near):] = z_near  # the near plane moves left by its disparity
    return left, right, fx, b


def test_scoring_mask_leaves_out_the_band_edges_and_what_the_right_eye_cannot_see():
    left, right, fx, b = _two_planes()
    mask = scene.scoring_mask(left, right, fx, b, left_band_px=25, margin_px=3)
    assert not mask[:, :25].any() and not mask[:3].any() and not mask[-3:].any()
    # Far pixels just left of the near plane are hidden behind it in the right eye (20 - 10 px).
    assert not mask[10, 50:63].any()
    assert mask[10, 30:45].all() and mask[10, 66:115].all()


def test_score_depth_measures_relative_error_and_valid_share():
    truth = np.full((10, 10), 2.0, np.float32)
    mask = np.ones_like(truth, bool)
    assert scene.score_depth(truth, truth, mask) == scene.DepthScore(100, 1.0, 0.0, 0.0)
    off = truth * 1.03
    off[:2] = 0.0
    off[2, :5] = np.nan
    s = scene.score_depth(off, truth, mask)
    assert s.valid_share == pytest.approx(0.75) and s.median_rel == pytest.approx(0.03, rel=1e-4)
    assert not s.passes() and s.passes(max_rel=0.05, min_valid=0.7)
    assert not scene.score_depth(np.zeros_like(truth), truth, mask).passes()
    with pytest.raises(ValueError):
        scene.score_depth(truth[:5], truth, mask)


def test_baseline_update_changes_only_the_right_eyes_translation():
    from nyro_camera_sdk.calibration import Calibration

    cal = Calibration.from_dict(scene.rig_calibration())
    assert cal.baseline_m == pytest.approx(scene.BASELINE_M)
    cal.apply_update(scene.baseline_patch())
    assert cal.baseline_m == pytest.approx(scene.PATCHED_BASELINE_M)
    assert cal.to_dict() == Calibration.from_dict(scene.rig_calibration(scene.PATCHED_BASELINE_M)).to_dict()
