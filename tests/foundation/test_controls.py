import pytest

from nyro_camera_sdk._controls import (
    BoolControl,
    Control,
    ControlOwner,
    FloatControl,
    IntControl,
    StrControl,
)
from nyro_camera_sdk.pipeline.types import FramePacket


class Base(ControlOwner):
    enabled = BoolControl(default=False, label="Enabled")
    count = IntControl("number", default=5, label="Count", min=0, max=10, step=1, unit="px")
    mode = StrControl(default="a", label="Mode", enum_values=(("a", "A"), ("b", "B")))


class Derived(Base):
    gain = FloatControl("number", default=0.5, label="Gain", min=0.0, max=1.0, step=0.01)
    level = IntControl("enum", default=1, label="Level", enum_values=((0, "low"), (1, "mid"), (2, "high")))


class Recording(Derived):
    def __init__(self):
        super().__init__()
        self.seen = []

    def control_set(self, name, value):
        applied = super().control_set(name, value)
        self.seen.append((name, applied))
        return applied


def test_descriptors_read_defaults_and_follow_declaration_order():
    d = Derived()
    assert [c.name for c in d.controls()] == ["enabled", "count", "mode", "gain", "level"]
    assert d.controls_to_dict() == {"enabled": False, "count": 5, "mode": "a", "gain": 0.5, "level": 1}
    assert (d.enabled, d.count, d.gain) == (False, 5, 0.5)
    assert isinstance(Derived.gain, Control) and Derived.gain.name == "gain"


@pytest.mark.parametrize(
    "name, value, stored",
    [
        ("count", 42, 10),          # clamped to max
        ("count", -3, 0),           # clamped to min
        ("count", "7", 7),          # int() of text
        ("count", 7.9, 7),          # int() of a float
        ("gain", "0.25", 0.25),     # float() of text
        ("gain", 3, 1.0),           # clamped
        ("enabled", 1, True),
        ("enabled", "false", False),
        ("mode", "b", "b"),
        ("level", 2.0, 2),
    ],
)
def test_control_set_coerces_clamps_and_returns_the_stored_value(name, value, stored):
    d = Derived()
    applied = d.control_set(name, value)
    assert applied == stored and type(applied) is type(stored)
    assert getattr(d, name) == stored
    assert d.controls_to_dict()[name] == stored


@pytest.mark.parametrize(
    "name, value, exc",
    [
        ("mode", "c", ValueError),
        ("level", 7, ValueError),
        ("gain", "abc", ValueError),
        ("gain", float("nan"), ValueError),
        ("nope", 1, KeyError),
    ],
)
def test_refused_values_leave_the_control_unchanged(name, value, exc):
    d = Derived()
    before = d.controls_to_dict()
    with pytest.raises(exc):
        d.control_set(name, value)
    assert d.controls_to_dict() == before


def test_raw_store_and_helpers():
    d = Derived()
    d._store_control_raw("gain", -1.0)  # outside the range: stored unchanged
    assert d.gain == -1.0 and d.control_get("gain") == -1.0
    assert d._resolve_control("gain") is Derived.gain
    assert d._coerce(Derived.count, "99") == 10 and d.count == 5
    d._seed_control_defaults()
    assert d.gain == 0.5
    with pytest.raises(KeyError):
        d._resolve_control("missing")


def test_python_override_of_control_set_calls_the_base():
    r = Recording()
    assert r.control_set("count", 30) == 10
    assert r.seen == [("count", 10)]  # the override ran once


def test_core_callers_reach_the_python_override():
    import os
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "native"))
    import _nyro_testhooks as hooks

    r = Recording()
    assert hooks.core_control_set(r, "gain", 2) == 1.0
    assert r.seen == [("gain", 1.0)]
    plain = Derived()
    assert hooks.core_control_set(plain, "count", -4) == 0 and plain.count == 0


def test_descriptor_to_dict_and_keyword_only_construction():
    assert Base.count.to_dict() == {
        "name": "count", "label": "Count", "kind": "number", "value_type": "int", "unit": "px",
        "enum_values": [], "default": 5, "min": 0, "max": 10, "step": 1,
    }
    assert Derived.level.enum_values == ((0, "low"), (1, "mid"), (2, "high"))
    with pytest.raises(TypeError):
        BoolControl(False, "x")
    with pytest.raises(ValueError):
        IntControl("slider", default=1, label="x")


def test_instances_hold_their_own_values():
    a, b = Derived(), Derived()
    a.control_set("count", 9)
    assert (a.count, b.count) == (9, 5)


def test_records_are_immutable_values():
    p = FramePacket(frame_number=3, pts_us=100)
    with pytest.raises(AttributeError):
        p.frame_number = 4
    q = p.__replace__(frame_number=4)
    assert (q.frame_number, q.pts_us, p.frame_number) == (4, 100, 3)
    assert p == FramePacket(frame_number=3, pts_us=100) and p != q
    assert "frame_number=3" in repr(p)


class _Floaty:
    def __float__(self):
        return 0.75


@pytest.mark.parametrize("value, stored", [(b"0.5", 0.5), (" 0.25 ", 0.25), (_Floaty(), 0.75), (True, 1.0)])
def test_float_controls_convert_like_float(value, stored):
    d = Derived()
    assert d.control_set("gain", value) == stored
