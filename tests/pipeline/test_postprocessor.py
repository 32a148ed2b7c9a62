"""Postprocessor with call-recording fakes: gates, conversions, filter stages, identity."""
import gc
import pathlib
import subprocess
import sys
import weakref

import numpy as np
import pytest

from nyro_camera_sdk.calibration import CanvasLayout
from nyro_camera_sdk.filters import Filter
from nyro_camera_sdk.pipeline.postprocessor import Postprocessor
from nyro_camera_sdk.pipeline.types import FramePacket

LAYOUT = CanvasLayout(1.0, 6, 4, 0, 0, 4, 6)


class Log(list):
    def names(self):
        return [c[0] for c in self]


class FakeCalibration:
    def __init__(self, log, layout=LAYOUT, tag="base"):
        self.log, self.layout, self.tag = log, layout, tag

    @property
    def canvas_layout(self):
        self.log.append(("canvas_layout", self.tag))
        return self.layout

    def disparity_to_depth(self, disparity):
        out = np.full(disparity.shape, 2.0, np.float32)
        self.log.append(("disparity_to_depth", self.tag, disparity, out))
        return out

    def depth_to_point_cloud(self, depth):
        out = np.zeros(depth.shape + (3,), np.float32)
        self.log.append(("depth_to_point_cloud", self.tag, depth, out))
        return out


class FakeInference:
    def __init__(self, log, outputs_depth=False):
        self.log, self.OUTPUTS_DEPTH = log, outputs_depth
        self.out = np.full((4, 6), 8.0, np.float32)

    def postprocess(self, raw_output, canvas_layout):
        self.log.append(("postprocess", raw_output, canvas_layout))
        return self.out


class FakeFilter:
    """A plain object with the filter protocol; `fresh` makes apply return a new array."""

    def __init__(self, log, name, operates_on, fresh=True):
        self.log, self.name, self.OPERATES_ON, self.fresh = log, name, operates_on, fresh

    def apply(self, array):
        out = array + 1 if self.fresh else array
        self.log.append(("apply", self.name, array, out))
        return out

    def reset(self):
        pass


class Gates(dict):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.lookups = []

    def __getitem__(self, key):
        self.lookups.append(key)
        return super().__getitem__(key)


def gates(disparity=False, depth=False, cloud=False, raw=False):
    return Gates(raw=raw, rectified=False, disparity=disparity, depth=depth, cloud=cloud)


def make(log, streams, outputs_depth=False, filters=None, cal=None):
    cal = cal or FakeCalibration(log)

    def provider():
        log.append(("provider",))
        return cal

    if filters is None:
        filters = [
            FakeFilter(log, "disp", "disparity"),
            FakeFilter(log, "depth", "depth"),
            FakeFilter(log, "cloud", "point_cloud"),
        ]
    inf = FakeInference(log, outputs_depth)
    return Postprocessor(provider, inf, filters, streams), inf


def entries(log, name):
    return [c for c in log if c[0] == name]


def applied(log, stage):
    return [c for c in log if c[0] == "apply" and c[1] == stage]


@pytest.mark.parametrize(
    "disparity, depth, cloud, conversions",
    [
        (False, False, False, []),
        (True, False, False, []),
        (False, True, False, ["disparity_to_depth"]),
        (False, False, True, ["disparity_to_depth", "depth_to_point_cloud"]),
        (True, True, True, ["disparity_to_depth", "depth_to_point_cloud"]),
    ],
)
def test_disparity_model_gate_table(disparity, depth, cloud, conversions):
    log = Log()
    streams = gates(disparity=disparity, depth=depth, cloud=cloud)
    pp, inf = make(log, streams)
    raw = object()
    rect_l, rect_r = np.zeros((4, 6, 3), np.uint8), np.ones((4, 6, 3), np.uint8)
    p = pp.process(raw, None, None, rect_l, rect_r, 1234, 7)

    assert isinstance(p, FramePacket)
    # The inference sees the raw output and the calibration's layout object themselves.
    (post,) = entries(log, "postprocess")
    assert post[1] is raw and post[2] is LAYOUT
    # Disparity filters always run, on the inference's own array.
    (disp_apply,) = applied(log, "disp")
    assert disp_apply[2] is inf.out
    disp_out = disp_apply[3]
    assert [c[0] for c in log if c[0] in ("disparity_to_depth", "depth_to_point_cloud")] == conversions
    # One provider call for the layout, one per conversion.
    assert len(entries(log, "provider")) == 1 + len(conversions)

    if conversions:
        d2z = entries(log, "disparity_to_depth")[0]
        assert d2z[2] is disp_out
        (depth_apply,) = applied(log, "depth")
        assert depth_apply[2] is d2z[3]
        depth_out = depth_apply[3]
    else:
        assert applied(log, "depth") == []
    if cloud:
        pc = entries(log, "depth_to_point_cloud")[0]
        assert pc[2] is depth_out
        (cloud_apply,) = applied(log, "cloud")
        assert cloud_apply[2] is pc[3]
    else:
        assert applied(log, "cloud") == []

    assert p.rectified_left is rect_l and p.rectified_right is rect_r
    assert p.left is None and p.right is None
    assert (p.disparity is disp_out) if disparity else (p.disparity is None)
    assert (p.depth is depth_out) if depth else (p.depth is None)
    assert (p.point_cloud is cloud_apply[3]) if cloud else (p.point_cloud is None)
    assert (p.frame_number, p.pts_us, p.source_frame_idx, p.is_snapshot) == (7, 1234, None, False)


@pytest.mark.parametrize("depth, cloud", [(False, False), (True, False), (False, True), (True, True)])
def test_depth_model_never_reads_the_disparity_gate(depth, cloud):
    log = Log()
    streams = Gates(raw=False, depth=depth, cloud=cloud)  # no "disparity" key at all
    pp, inf = make(log, streams, outputs_depth=True)
    p = pp.process("raw", None, None, None, None, 0, 0)

    assert "disparity" not in streams.lookups
    assert applied(log, "disp") == []
    (depth_apply,) = applied(log, "depth")  # depth filters run whatever the gate says
    assert depth_apply[2] is inf.out
    assert entries(log, "disparity_to_depth") == []
    assert p.disparity is None
    assert (p.depth is depth_apply[3]) if depth else (p.depth is None)
    if cloud:
        (pc,) = entries(log, "depth_to_point_cloud")
        assert pc[2] is depth_apply[3]
        assert p.point_cloud is applied(log, "cloud")[0][3]
    else:
        assert entries(log, "depth_to_point_cloud") == [] and p.point_cloud is None


def test_gates_are_looked_up_afresh_at_each_use():
    log = Log()
    streams = gates(depth=False, cloud=True, disparity=True, raw=True)
    pp, _ = make(log, streams)
    pp.process(None, None, None, None, None, 0, 0)
    # depth, then (only because depth is off) cloud, cloud again before the projection,
    # then the packet: raw twice, disparity, depth, cloud.
    assert streams.lookups == ["depth", "cloud", "cloud", "raw", "raw", "disparity", "depth", "cloud"]


def test_no_canvas_layout_gives_none_and_calls_nothing_else():
    log = Log()
    pp, _ = make(log, gates(True, True, True), cal=FakeCalibration(log, layout=None))
    assert pp.process(None, None, None, None, None, 0, 0) is None
    assert log.names() == ["provider", "canvas_layout"]


def test_empty_chains_pass_the_inference_array_through():
    log = Log()
    pp, inf = make(log, gates(disparity=True), filters=[])
    assert pp.process(None, None, None, None, None, 0, 0).disparity is inf.out


def test_stage_split_order_and_foreign_stages():
    log = Log()
    chain = [
        FakeFilter(log, "d1", "disparity"),
        FakeFilter(log, "r", "rectified"),
        FakeFilter(log, "z1", "depth"),
        FakeFilter(log, "n", None),
        FakeFilter(log, "d2", "disparity"),
        FakeFilter(log, "c1", "point_cloud"),
        FakeFilter(log, "z2", "depth"),
    ]
    pp, _ = make(log, gates(depth=True, cloud=True), filters=chain)
    pp.process(None, None, None, None, None, 0, 0)
    assert [c[1] for c in log if c[0] == "apply"] == ["d1", "d2", "z1", "z2", "c1"]
    # Each filter gets what the previous one returned.
    a = [c for c in log if c[0] == "apply"]
    assert a[1][2] is a[0][3] and a[3][2] is a[2][3]


def test_disabled_filter_objects_are_applied_all_the_same():
    log = Log()

    class Off(Filter):
        OPERATES_ON = "disparity"

        def apply(self, array):
            log.append(("apply", "off", self.enabled))
            return array * 3

    off = Off()
    assert off.enabled is False
    pp, inf = make(log, gates(disparity=True), filters=[off])
    p = pp.process(None, None, None, None, None, 0, 0)
    assert ("apply", "off", False) in log
    np.testing.assert_array_equal(p.disparity, inf.out * 3)


def test_raw_gate_change_between_calls_and_both_eyes_together():
    log = Log()
    streams = gates(depth=True)
    pp, _ = make(log, streams)
    left, right = np.zeros((8, 12, 3), np.uint8), np.ones((8, 12, 3), np.uint8)
    first = pp.process(None, left, right, None, None, 0, 0)
    streams["raw"] = True
    second = pp.process(None, left, right, None, None, 0, 1)
    assert first.left is None and first.right is None
    assert second.left is left and second.right is right


def test_calibration_override_takes_effect_at_the_next_call():
    log = Log()
    base, override = FakeCalibration(log, tag="base"), FakeCalibration(log, tag="override")
    active = [base]
    pp = Postprocessor(lambda: active[0], FakeInference(log), [], gates(depth=True, cloud=True))
    pp.process(None, None, None, None, None, 0, 0)
    active[0] = override
    log.clear()
    pp.process(None, None, None, None, None, 0, 1)
    assert {c[1] for c in log if c[0] in ("canvas_layout", "disparity_to_depth", "depth_to_point_cloud")} == {
        "override"
    }


def test_keywords_and_defaults():
    log = Log()
    pp, _ = make(log, gates())
    p = pp.process(raw_output=None, left_raw=None, right_raw=None, rect_l=None, rect_r=None,
                   capture_pts_us=5, frame_number=3, source_frame_idx=11, is_snapshot=True)
    assert (p.source_frame_idx, p.is_snapshot) == (11, True)
    p = pp.process(None, None, None, None, None, 5, 3)
    assert (p.source_frame_idx, p.is_snapshot) == (None, False)
    with pytest.raises(TypeError):
        pp.process(None, None, None, None, None, 5, 3, None, True)  # is_snapshot is keyword-only


def test_errors_propagate_unchanged():
    log = Log()
    boom = ValueError("filter broke")

    class Raising(FakeFilter):
        def apply(self, array):
            raise boom

    pp, _ = make(log, gates(depth=True), filters=[Raising(log, "x", "disparity")])
    with pytest.raises(ValueError) as err:
        pp.process(None, None, None, None, None, 0, 0)
    assert err.value is boom

    # A gate missing from the mapping is the mapping's KeyError.
    pp, _ = make(Log(), Gates(raw=False))
    with pytest.raises(KeyError):
        pp.process(None, None, None, None, None, 0, 0)

    # The calibration's own error (a one-camera calibration cannot make depth).
    class Mono(FakeCalibration):
        def disparity_to_depth(self, disparity):
            raise RuntimeError("calibration is mono")

    pp, _ = make(Log(), gates(depth=True), cal=Mono(Log()))
    with pytest.raises(RuntimeError, match="calibration is mono"):
        pp.process(None, None, None, None, None, 0, 0)


def test_python_filter_subclass_and_builtin_filter_in_the_chain():
    from nyro_camera_sdk.filters import DepthRangeFilter

    class Double(Filter):
        OPERATES_ON = "depth"

        def apply(self, array):
            return array * 2

    rng = DepthRangeFilter()
    rng.control_set("enabled", True)
    rng.control_set("max_depth_m", 3.0)
    log = Log()
    pp, _ = make(log, gates(depth=True), filters=[Double(), rng])
    p = pp.process(None, None, None, None, None, 0, 0)
    # 2.0 m from the calibration, doubled to 4.0 m, then out of range.
    np.testing.assert_array_equal(p.depth, np.zeros((4, 6), np.float32))


def test_a_provider_that_closes_over_its_owner_is_collected():
    class Owner:
        pass

    o = Owner()
    o.pp = Postprocessor(lambda: o, FakeInference(Log()), [FakeFilter(Log(), "x", "depth")], gates())
    ref = weakref.ref(o)
    del o
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "raw",
    [
        np.array([None, 1], object),
        np.array(3.0),
        np.zeros((2, 2), np.complex64),
        np.zeros((4, 6), ">f4"),
        np.zeros((1, 2, 8, 12), np.float32)[..., ::2],
        np.zeros((0, 3), np.float32),
        [np.zeros((4, 6), np.float32)],
        ("head", 1),
    ],
    ids=["object", "0-d", "complex", "big-endian", "strided", "empty", "list", "tuple"],
)
def test_a_python_inference_receives_the_raw_output_itself(raw):
    log = Log()
    pp, _ = make(log, gates(disparity=True))
    pp.process(raw, None, None, None, None, 0, 0)
    (post,) = entries(log, "postprocess")
    assert post[1] is raw


def _native_calibration():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "calibration"))
    from calib_helpers import stereo_dict

    from nyro_camera_sdk.calibration import Calibration

    cal = Calibration.from_dict(stereo_dict())
    cal.compute_canvas_remap(512, 256)
    return cal


def test_native_inference_and_calibration_take_the_raw_output_as_core_data():
    from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference

    class Plain(SemiglobalInference):  # a Python subclass that keeps the core's postprocess
        pass

    seen = []

    class Own(SemiglobalInference):
        def postprocess(self, raw_output, canvas_layout):
            seen.append(raw_output)
            return super().postprocess(raw_output, canvas_layout)

    cal = _native_calibration()
    raw = np.full((256, 512), 16 * 20, np.int16)  # 20 px in 4-bit fixed point
    expected_depth = cal.disparity_to_depth(np.full((256, 455), 20.0, np.float32))
    for inf in (SemiglobalInference((256, 512)), Plain((256, 512)), Own((256, 512))):
        pp = Postprocessor(lambda: cal, inf, [], gates(disparity=True, depth=True))
        for r in (raw, [raw], (raw,), np.asfortranarray(raw)):
            p = pp.process(r, None, None, None, None, 0, 0)
            np.testing.assert_array_equal(p.disparity, np.full((256, 455), 20.0, np.float32))
            np.testing.assert_array_equal(p.depth, expected_depth)
        with pytest.raises(RuntimeError, match="the raw output is not an array"):
            pp.process("not an array", None, None, None, None, 0, 0)
    assert len(seen) == 5 and seen[1][0] is raw and seen[0] is raw


def test_module_takes_its_collaborators_at_import():
    code = (
        "import sys, nyro_camera_sdk.pipeline.postprocessor as m\n"
        "from nyro_camera_sdk.calibration import Calibration\n"
        "from nyro_camera_sdk.inference import DepthInferenceBase\n"
        "from nyro_camera_sdk.filters import Filter\n"
        "from nyro_camera_sdk.pipeline.types import FramePacket\n"
        "assert (m.Calibration, m.DepthInferenceBase, m.Filter, m.FramePacket) == "
        "(Calibration, DepthInferenceBase, Filter, FramePacket)\n"
        "assert 'numpy' in sys.modules\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
