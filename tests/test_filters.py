"""The filter module: the base class, the built-in filters and the default chain."""
import numpy as np
import pytest

from nyro_camera_sdk._controls import ControlOwner, FloatControl
from nyro_camera_sdk.filters import (
    DepthRangeFilter,
    Filter,
    SpeckleFilter,
    TemporalFilter,
    default_filter_chain,
)

BUILTINS = [SpeckleFilter, DepthRangeFilter, TemporalFilter]


def on(cls, **controls):
    f = cls()
    f.control_set("enabled", True)
    for k, v in controls.items():
        f.control_set(k, v)
    return f


def test_default_chain_is_new_filters_every_call():
    a, b = default_filter_chain(), default_filter_chain()
    assert [type(f) for f in a] == BUILTINS
    assert [(f.SLUG, f.OPERATES_ON) for f in a] == [
        ("speckle", "disparity"), ("depth_range", "depth"), ("temporal", "depth")]
    assert all(x is not y for x, y in zip(a, b))
    a[0].control_set("enabled", True)
    assert b[0].enabled is False


@pytest.mark.parametrize("cls", BUILTINS)
def test_builtin_is_a_control_owner_off_by_default_returning_its_input(cls):
    f = cls()
    assert isinstance(f, Filter) and isinstance(f, ControlOwner)
    assert f.LABEL and f.SLUG and f.OPERATES_ON in ("disparity", "depth", "point_cloud")
    assert [c.name for c in f.controls()][0] == "enabled"
    assert f.enabled is False and f.controls_to_dict()["enabled"] is False
    x = np.random.default_rng(0).random((5, 7), dtype=np.float32)
    before = x.copy()
    assert f.apply(x) is x
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("cls", BUILTINS)
def test_enabled_builtin_returns_a_new_map_and_leaves_its_input(cls):
    x = np.full((6, 6), 1.0, np.float32)
    x[2, 2] = 50.0
    before = x.copy()
    out = on(cls).apply(x)
    assert out is not x and out.dtype == np.float32 and out.shape == x.shape
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("cls", BUILTINS)
def test_enabled_builtin_refuses_a_map_it_cannot_read(cls):
    with pytest.raises(TypeError):
        on(cls).apply(np.zeros((4, 4), np.uint8))


def test_speckle_removes_small_regions_only():
    d = np.zeros((20, 20), np.float32)
    d[:, :10] = 30.0                  # a large smooth region (with a gentle slope)
    d[:, :10] += np.arange(20, dtype=np.float32)[:, None] * 0.5
    d[3:5, 14:16] = 12.0              # a 4-pixel speckle
    d[10:14, 13:18] = 20.0            # a 20-pixel region
    d[17, 17] = 0.05                  # at or below 0.1 px: no disparity, kept as it is
    d[8, 3] = 0.0                     # a hole in the large region
    f = on(SpeckleFilter, max_speckle_size=10, max_diff=1.0)
    out = f.apply(d)
    expected = d.copy()
    expected[3:5, 14:16] = 0.0
    np.testing.assert_array_equal(out, expected)
    # A larger threshold takes the 20-pixel region too; a tighter step splits the slope.
    f.control_set("max_speckle_size", 20)
    assert f.apply(d)[10:14, 13:18].max() == 0.0
    f.control_set("max_speckle_size", 1)
    f.control_set("max_diff", 0.1)
    np.testing.assert_array_equal(f.apply(d)[:, :10], d[:, :10])  # rows of 10 pixels survive


def test_speckle_on_float64():
    d = np.zeros((5, 5), np.float64)
    d[2, 2] = 7.0
    out = on(SpeckleFilter).apply(d)
    assert out.dtype == np.float64 and not out.any()


def test_depth_range_keeps_the_closed_interval():
    z = np.array([[0.0, 0.5, 1.0, 2.0], [3.0, 3.5, np.nan, np.inf], [-1.0, 1.5, 2.999, -np.inf]], np.float32)
    out = on(DepthRangeFilter, min_depth_m=1.0, max_depth_m=3.0).apply(z)
    expected = np.array([[0, 0, 1.0, 2.0], [3.0, 0, 0, 0], [0, 1.5, 2.999, 0]], np.float32)
    np.testing.assert_array_equal(out, expected)


def test_temporal_smooths_and_reset_forgets():
    f = on(TemporalFilter, alpha=0.5, max_step_m=0.2)
    first = np.array([[1.0, 1.0, 1.0, 0.0, 1.0]], np.float32)
    second = np.array([[1.1, 2.0, 0.0, 1.0, np.nan]], np.float32)
    np.testing.assert_array_equal(f.apply(first), first)  # no history yet
    out = f.apply(second)
    # blended; a jump taken as it is; a hole stays a hole; no history; NaN passes through
    np.testing.assert_allclose(out[0, :4], [1.05, 2.0, 0.0, 1.0], rtol=1e-6)
    assert np.isnan(out[0, 4])
    third = np.array([[1.05, 2.0, 1.0, 1.0, 1.0]], np.float32)
    # pixel 2 lost its history with the hole, pixel 4 with the NaN
    np.testing.assert_allclose(f.apply(third), [[1.05, 2.0, 1.0, 1.0, 1.0]], rtol=1e-6)
    f.reset()
    np.testing.assert_array_equal(f.apply(second)[0, :4], second[0, :4])


def test_temporal_restarts_on_a_new_size_and_after_running_disabled():
    f = on(TemporalFilter, alpha=0.5)
    f.apply(np.ones((2, 2), np.float32))
    np.testing.assert_array_equal(f.apply(np.full((3, 3), 1.05, np.float32)), np.full((3, 3), 1.05, np.float32))
    f.control_set("enabled", False)
    f.apply(np.ones((3, 3), np.float32))
    f.control_set("enabled", True)
    np.testing.assert_array_equal(f.apply(np.full((3, 3), 1.05, np.float32)), np.full((3, 3), 1.05, np.float32))


def test_controls_are_coerced_and_clamped():
    f = TemporalFilter()
    assert f.control_set("alpha", "7") == 1.0
    assert f.control_set("alpha", 0.0) == 0.05
    assert SpeckleFilter().control_set("max_speckle_size", "12") == 12
    with pytest.raises(KeyError):
        f.control_set("no_such_control", 1)


def test_python_subclass_reaches_the_builtin_through_super_and_adds_controls():
    class Scaled(DepthRangeFilter):
        SLUG = "scaled_range"
        scale = FloatControl("number", default=2.0, label="Scale", min=0.0, max=10.0, step=0.1)
        calls = 0

        def apply(self, array):
            Scaled.calls += 1
            return super().apply(array) * self.scale

    f = Scaled()
    assert [c.name for c in f.controls()] == ["enabled", "min_depth_m", "max_depth_m", "scale"]
    f.control_set("enabled", True)
    out = f.apply(np.array([[0.05, 1.0, 50.0]], np.float32))
    np.testing.assert_array_equal(out, [[0.0, 2.0, 0.0]])
    assert Scaled.calls == 1


def test_control_set_override_runs_once():
    class Counting(Filter):
        calls = 0

        def control_set(self, name, value):
            Counting.calls += 1
            return super().control_set(name, value)

    f = Counting()
    assert f.control_set("enabled", 1) is True and Counting.calls == 1 and f.enabled is True


def test_base_filter_declares_no_stage_and_changes_nothing():
    f = Filter()
    assert (Filter.SLUG, Filter.LABEL, Filter.OPERATES_ON) == ("", "", "")
    x = np.zeros((2, 3), np.float32)
    assert f.apply(x) is x
    f.reset()
