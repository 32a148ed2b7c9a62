import sys

import numpy as np
import pytest

from nyro_camera_sdk.pipeline.types import FramePacket, PipelineMetrics, RecordingResult, RecordingStatus
from nyro_camera_sdk.sources.types import DeviceProfile, RawFrame

sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__file__), "..", "native"))
import _nyro_testhooks as hooks  # noqa: E402


@pytest.mark.parametrize(
    "make, change",
    [
        (lambda: PipelineMetrics(camera_fps=30.0, decode_p50_us=1200), {"camera_fps": 29.0}),
        (lambda: RecordingStatus(is_recording=True, path="a.mkv", frames_written=3), {"is_paused": True}),
        (lambda: RecordingResult(path="a.mkv", frames=10, bytes=2048, duration_s=1.5), {"dropped": 1}),
        (lambda: RawFrame(payload=b"\xff\xd8", pts_us=-5, sequence=1), {"source_frame_idx": 7}),
        (lambda: DeviceProfile(os_id="/dev/video0", camera_name="cam", width=2560, height=720, fps=30.0,
                               is_live=True, clock_domain="monotonic"), {"sku": "X1"}),
    ],
)
def test_hashable_records(make, change):
    a, b = make(), make()
    assert a == b and hash(a) == hash(b)
    c = a.__replace__(**change)
    assert c != a
    assert {a: 1}[b] == 1
    field = next(iter(change))
    with pytest.raises(AttributeError):
        setattr(a, field, change[field])
    with pytest.raises(TypeError):
        a.__replace__(no_such_field=1)


def test_a_frame_payload_is_one_bytes_object():
    r = RawFrame(payload=b"\xff\xd8ab", pts_us=0, sequence=1)
    p = r.payload
    assert type(p) is bytes and p == b"\xff\xd8ab" and r.payload is p
    for name in ("payload", "other"):        # still an immutable record
        with pytest.raises(AttributeError):
            setattr(r, name, b"x")
    assert r == RawFrame(payload=b"\xff\xd8ab", pts_us=0, sequence=1)


def test_packet_arrays_keep_identity_and_compare_by_content():
    disp = np.arange(12, dtype=np.float32).reshape(3, 4)
    p = FramePacket(frame_number=0, pts_us=0, disparity=disp)
    assert p.disparity is disp
    assert p == FramePacket(frame_number=0, pts_us=0, disparity=disp.copy())
    assert p != FramePacket(frame_number=0, pts_us=0, disparity=disp + 1)
    assert p.depth is None


def test_strided_half_frame_reaches_the_core_without_a_copy():
    frame = np.zeros((8, 20, 3), np.uint8)
    right = frame[:, 10:]
    data, step, rows, cols, ch = hooks.mat_info(right)
    assert data == right.__array_interface__["data"][0]
    assert step == frame.strides[0] and (rows, cols, ch) == (8, 10, 3)
    p = FramePacket(frame_number=0, pts_us=0, right=right)
    assert p.right is right


def test_unsupported_dtype_is_refused():
    with pytest.raises(TypeError):
        FramePacket(frame_number=0, pts_us=0, depth=np.zeros(3, np.int64))


def test_records_copy_and_pickle():
    import copy
    import pickle

    from nyro_camera_sdk.calibration import CanvasLayout

    for rec in (PipelineMetrics(camera_fps=2.0), RawFrame(payload=b"ab", pts_us=1, sequence=2),
                CanvasLayout(0.5, 10, 20, 1, 2, 40, 20)):
        assert copy.copy(rec) is rec and copy.deepcopy(rec) is rec
        assert pickle.loads(pickle.dumps(rec)) == rec
    disp = np.ones((2, 3), np.float32)
    back = pickle.loads(pickle.dumps(FramePacket(frame_number=1, pts_us=2, disparity=disp)))
    assert back.frame_number == 1 and np.array_equal(back.disparity, disp)
