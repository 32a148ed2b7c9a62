"""The recorded calibration and camera-control history."""
import pytest

from calib_helpers import stereo_dict, K_LEFT
from replay_media import make_recording
from nyro_camera_sdk.sources.replay_feed import ReplayFeed



def arden_sku():
    from nyro_camera_sdk.cameras.nyro_arden import NYRO_ARDEN
    return NYRO_ARDEN.skus[0]


def cal_at(fx):
    K = [row[:] for row in K_LEFT]
    K[0][0] = fx
    return stereo_dict(K_l=K)


def profile(sku=None, base=True):
    doc = {"serial_number": "S-1", "model_name": "Arden"}
    if sku is not None:
        doc["sku"] = sku
    if base:
        doc["base_calibration"] = cal_at(700.0)
    return doc


def frames_under(f):
    """(source_frame_idx, active_calibration) for every frame of an every-frame feed."""
    out = []
    while (r := f.grab()) is not None:
        out.append((r.source_frame_idx, f.active_calibration))
    return out


@pytest.fixture(scope="module")
def two_entries(tmp_path_factory):
    # Frames every 40 ms; calibration entries at 120 ms (a frame's own time) and 280 ms.
    return make_recording(tmp_path_factory.mktemp("h") / "h.mkv", n=10, step_ms=40, profile=profile(),
                          cal=[(120, cal_at(710.0)), (280, cal_at(720.0))])


def test_base_calibration_before_open(two_entries):
    f = ReplayFeed(two_entries, "every_frame")
    assert f.base_calibration is not None and f.active_calibration is f.base_calibration
    assert f.base_calibration._K_left[0, 0] == 700.0


def test_one_object_per_entry(two_entries):
    f = ReplayFeed(two_entries, "every_frame")
    f.open()
    base = f.base_calibration
    seen = frames_under(f)
    assert [c is base for _, c in seen[:3]] == [True] * 3
    first, second = seen[3][1], seen[7][1]
    assert first is not base and second is not first
    assert all(c is first for _, c in seen[3:7]) and all(c is second for _, c in seen[7:])
    assert (first._K_left[0, 0], second._K_left[0, 0]) == (710.0, 720.0)
    # Seeks: already current when the seek returns; an entry built before comes back as the same object.
    f.seek_relative_us(50000)
    assert f.active_calibration is base
    f.seek_relative_us(200000)
    assert f.active_calibration is first
    f.seek_relative_us(300000)
    assert f.active_calibration is second
    # A step (counting from the last delivered frame, not from the seek) moves the
    # history to the frame it lands on before it returns.
    f.step_one_backward()
    f.step_one_backward()
    f.step_one_backward()
    assert f._current_idx == 6 and f.active_calibration is first  # 9 (last delivered), 8, 7, 6: 240 ms
    f.close()


def test_no_history_keeps_the_base_object(tmp_path):
    path = make_recording(tmp_path / "n.mkv", n=4, profile=profile())
    f = ReplayFeed(path, "every_frame")
    f.open()
    base = f.base_calibration
    assert all(c is base for _, c in frames_under(f))
    f.seek_relative_us(0)
    assert f.active_calibration is base
    f.close()


def test_cache_is_emptied_past_sixteen(tmp_path):
    entries = [(i * 40, cal_at(700.0 + i)) for i in range(18)]
    path = make_recording(tmp_path / "c.mkv", n=18, step_ms=40, profile=profile(), cal=entries)
    f = ReplayFeed(path, "every_frame")
    f.open()
    seen = frames_under(f)
    objs = [c for _, c in seen]
    assert len({id(c) for c in objs}) == 18
    assert [c._K_left[0, 0] for c in objs] == [700.0 + i for i in range(18)]
    f.seek_relative_us(0)
    again = f.active_calibration
    assert again is not objs[0] and again.to_dict() == objs[0].to_dict()
    f.close()


def test_entry_that_cannot_be_built_is_logged_once(tmp_path, replay_log):
    bad = {"cameras": "not a list"}
    path = make_recording(tmp_path / "b.mkv", n=6, step_ms=40, profile=profile(), cal=[(80, bad)])
    f = ReplayFeed(path, "every_frame")
    f.open()
    base = f.base_calibration
    seen = frames_under(f)
    assert all(c is base for _, c in seen)
    failures = [r for r in replay_log.records if r.msg == "_advance_calibration_to: from_dict failed"]
    assert len(failures) == 1 and failures[0].exc_info
    f.seek_relative_us(100000)  # remembered: no second attempt
    assert len([r for r in replay_log.records if r.msg == "_advance_calibration_to: from_dict failed"]) == 1
    f.close()


def test_ctrl_c_while_a_calibration_is_built_is_not_taken_for_a_bad_entry(tmp_path, monkeypatch):
    from nyro_camera_sdk.calibration import Calibration

    def interrupted(d):
        raise KeyboardInterrupt

    path = make_recording(tmp_path / "k.mkv", n=6, step_ms=40, profile=profile(), cal=[(80, cal_at(710.0))])
    monkeypatch.setattr(Calibration, "from_dict", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):  # the base calibration, read by the constructor
        ReplayFeed(path, "every_frame")
    monkeypatch.undo()
    f = ReplayFeed(path, "every_frame")
    f.open()
    monkeypatch.setattr(Calibration, "from_dict", staticmethod(interrupted))
    with pytest.raises(KeyboardInterrupt):  # the entry at 80 ms, met by the grab
        while f.grab() is not None:
            pass
    monkeypatch.undo()
    f.seek_relative_us(120000)  # built now: the interruption did not mark the entry as bad
    assert f.active_calibration._K_left[0, 0] == 710.0
    f.close()


@pytest.mark.parametrize("doc,log", [
    ({"serial_number": "S"}, ("ERROR", "embedded device_profile has no base_calibration block")),
    ({"base_calibration": [1, 2]}, ("ERROR", "embedded device_profile has no base_calibration block")),
    ({"base_calibration": {"cameras": []}}, ("ERROR", "base calibration failed to deserialize")),
])
def test_base_calibration_problems(tmp_path, replay_log, doc, log):
    path = make_recording(tmp_path / "p.mkv", n=2, profile=doc)
    f = ReplayFeed(path, "every_frame")
    assert f.base_calibration is None and f.active_calibration is None
    assert f._embedded_device_profile == doc
    assert log in [(r.levelname, r.msg) for r in replay_log.records]


def test_camera_controls_follow_the_recorded_state(tmp_path, replay_log):
    sku = arden_sku()
    state = [
        (0, {"exposure": 100, "gain": None}),          # the seed
        (0, {"exposure": 200, "gain": 3.5}),           # first snapshot, same time
        (160, {"exposure": "250", "gain": "loud", "brightness": [1], "not_a_control": 1}),
    ]
    path = make_recording(tmp_path / "s.mkv", n=8, step_ms=40, profile=profile(sku=sku), state=state)
    f = ReplayFeed(path, "every_frame")
    assert f.list_camera_controls() == []  # before open
    f.open()
    assert f.camera_controls_snapshot == {"exposure": 100, "gain": None}
    f.grab()
    rows = f.list_camera_controls()
    assert len(rows) == 13 and rows[0].name == "auto_exposure"
    values = {r.name: r.current_value for r in rows}
    assert (values["exposure"], values["gain"], values["auto_exposure"]) == (200.0, 3.5, None)
    f.seek_relative_us(200000)
    values = {r.name: r.current_value for r in f.list_camera_controls()}
    assert (values["exposure"], values["gain"], values["brightness"]) == (250.0, None, None)
    f.list_camera_controls()
    bad = [r for r in replay_log.records if r.levelname == "WARNING" and "not a number" in r.msg]
    assert sorted(r.args[0] for r in bad) == ["brightness", "gain"]  # once each
    assert f.camera_controls_snapshot == {"exposure": 100, "gain": None}
    f.close()


@pytest.mark.parametrize("sku", [None, "", "NO-SUCH-SKU"])
def test_no_controls_without_a_known_sku(tmp_path, sku):
    path = make_recording(tmp_path / "k.mkv", n=3, profile=profile(sku=sku, base=False),
                          state=[(0, {"exposure": 1})])
    f = ReplayFeed(path, "every_frame")
    f.open()
    f.grab()
    assert f.list_camera_controls() == []
    f.close()


def test_camera_state_before_the_first_snapshot(tmp_path):
    path = make_recording(tmp_path / "l.mkv", n=6, step_ms=40, profile=profile(sku=arden_sku(), base=False),
                          state=[(120, {"exposure": 5})])
    f = ReplayFeed(path, "every_frame")
    f.open()
    f.grab()
    assert all(r.current_value is None for r in f.list_camera_controls())
    f.seek_relative_us(120000)
    assert {r.name: r.current_value for r in f.list_camera_controls()}["exposure"] == 5.0
    f.close()
