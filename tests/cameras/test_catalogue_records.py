"""CaptureMode, CameraControl and HardwareSheet as records, and the sheet look-ups."""
import sys

import pytest

from nyro_camera_sdk._controls import Control
from nyro_camera_sdk.cameras.hardware_sheet import CameraControl, CaptureMode, HardwareSheet, spec_by_sku


def mode(w, h, fps=30, fourcc="MJPG", stereo=True, **kw):
    return CaptureMode(w, h, fps, fourcc, stereo, **kw)


@pytest.mark.parametrize(
    "args, eye, is_mono, slug",
    [
        ((2560, 720, 30, "MJPG", True), (1280, 720), False, "1280x720@30/MJPG/stereo"),
        ((2560, 720, 30, "MJPG", False), (2560, 720), True, "2560x720@30/MJPG"),
        ((1280, 360, 7.5, "YUYV", True), (640, 360), False, "640x360@7.5/YUYV/stereo"),
        ((1280, 720, 10, "MJPG", False), (1280, 720), True, "1280x720@10/MJPG"),
        ((1281, 720, 30.0, "MJPG", True), (640, 720), False, "640x720@30/MJPG/stereo"),
        ((640, 480, 29.97, "MJPG", False), (640, 480), True, "640x480@29.97/MJPG"),
        ((640, 480, 12.5, "MJPG", False), (640, 480), True, "640x480@12.5/MJPG"),
        ((640, 480, 1000000, "MJPG", False), (640, 480), True, "640x480@1e+06/MJPG"),
        ((640, 480, 1 / 3, "MJPG", False), (640, 480), True, "640x480@0.333333/MJPG"),
        ((640, 480, 0.00001, "MJPG", False), (640, 480), True, "640x480@1e-05/MJPG"),
    ],
)
def test_mode_geometry_and_slug(args, eye, is_mono, slug):
    m = CaptureMode(*args)
    assert (m.eye_w, m.eye_h) == eye
    assert m.mono is is_mono
    assert m.slug == slug


def test_mode_fields_by_name_and_defaults():
    m = CaptureMode(width=1280, height=360, fps=30, fourcc="MJPG", stereo=True)
    assert (m.is_default, m.is_supported) == (False, True)
    assert m == CaptureMode(1280, 360, 30, "MJPG", True, False, True)
    # Stored, never computed: a 16:9 eye may be flagged unsupported and the reverse.
    assert CaptureMode(1280, 480, 30, "MJPG", True, is_supported=True).is_supported is True
    assert CaptureMode(2560, 720, 30, "MJPG", True, is_supported=False).is_supported is False
    with pytest.raises(TypeError):
        CaptureMode(1280, 360, 30, "MJPG")


def test_whole_rate_stays_whole():
    whole, as_float = mode(1280, 360, 30), mode(1280, 360, 30.0)
    assert type(whole.fps) is int and type(as_float.fps) is float
    assert whole.slug == as_float.slug == "640x360@30/MJPG/stereo"
    assert "fps=30," in repr(whole) and "fps=30.0," in repr(as_float)
    assert whole == as_float and hash(whole) == hash(as_float)
    assert type(whole.__replace__(stereo=False).fps) is int
    assert mode(1280, 360, 7.5).fps == 7.5
    big = mode(1280, 360, 10**20)
    assert type(big.fps) is int and big.fps == 10**20 and big.slug == "640x360@1e+20/MJPG/stereo"
    numpy = pytest.importorskip("numpy")
    assert type(mode(1280, 360, numpy.int64(30)).fps) is int
    assert type(mode(1280, 360, numpy.float64(30)).fps) is float


def row(**kw):
    base = dict(name="gain", label="Gain", kind="number", value_type="int", default=32, min=0, max=130, step=1)
    base.update(kw)
    return CameraControl(**base)


def test_camera_control_is_a_control_that_keeps_its_values():
    c = CameraControl(name="white_balance_auto", label="Auto white balance", kind="boolean", value_type="bool",
                      default=1, min=0, max=1, step=1)
    assert isinstance(c, Control)
    # Kept as given: no coercion to the value type.
    assert type(c.default) is int and c.default == 1
    assert (c.unit, c.enum_values, c.current_value, c.auto_companion) == (None, (), None, None)
    assert (c.updatable_by_auto, c.writable) == (True, True)
    e = row(kind="enum", enum_values=((1, "Manual"), (3, "Aperture Priority")), auto_companion="auto_exposure",
            updatable_by_auto=False, unit="K")
    assert e.enum_values == ((1, "Manual"), (3, "Aperture Priority"))
    assert (e.auto_companion, e.updatable_by_auto, e.unit) == ("auto_exposure", False, "K")
    with pytest.raises(TypeError):
        CameraControl("gain")  # keywords only
    assert CameraControl._fields[-4:] == ("current_value", "auto_companion", "updatable_by_auto", "writable")


def test_snapshot_is_a_copy_with_current_value():
    table_row = row()
    snap = table_row.__replace__(current_value=40)
    assert snap.current_value == 40 and table_row.current_value is None
    assert snap != table_row
    assert snap.__replace__(current_value=None) == table_row
    for f in CameraControl._fields:
        if f != "current_value":
            assert getattr(snap, f) == getattr(table_row, f)


@pytest.mark.parametrize(
    "make, field, value",
    [
        (lambda: mode(1280, 360), "fps", 25),
        (lambda: mode(1280, 360), "slug", "x"),
        (lambda: row(), "current_value", 5),
        (lambda: row(), "default", 5),
        (lambda: HardwareSheet(modes=(), controls=()), "skus", ("A",)),
        (lambda: HardwareSheet(modes=(), controls=()), "extra", 1),
    ],
)
def test_records_cannot_be_assigned_to(make, field, value):
    r = make()
    before = repr(r)
    with pytest.raises(AttributeError):
        setattr(r, field, value)
    assert repr(r) == before


@pytest.mark.parametrize(
    "make, change",
    [
        (lambda: mode(1280, 360), {"fourcc": "YUYV"}),
        (lambda: row(), {"writable": False}),
        (lambda: HardwareSheet(modes=(mode(1280, 360, is_default=True),), controls=(row(),), skus=("A-1",)),
         {"skus": ("A-2",)}),
    ],
)
def test_equal_records_hash_alike_and_variants_differ(make, change):
    a, b = make(), make()
    assert a == b and hash(a) == hash(b) and {a: 1}[b] == 1
    c = a.__replace__(**change)
    assert c != a and type(c) is type(a)
    assert a == b  # the original is unchanged
    with pytest.raises(TypeError):
        a.__replace__(no_such_field=1)


def test_records_of_different_types_are_not_equal():
    assert row() != Control(name="gain", label="Gain", kind="number", value_type="int", default=32, min=0, max=130,
                            step=1)


def test_sheet_keeps_its_sequences_and_defaults():
    modes = (mode(1280, 360, is_default=True),)
    controls = (row(),)
    s = HardwareSheet(modes, controls)
    assert s.modes is modes and s.controls is controls
    assert s.windows_controls == () and s.skus == ()
    assert HardwareSheet._fields == ("modes", "controls", "windows_controls", "skus")
    with pytest.raises(TypeError):
        HardwareSheet(modes=("not a mode",), controls=())


@pytest.mark.parametrize(
    "flags, skus, message",
    [
        ((False, False), ("A-1", "A-2"),
         "HardwareSheet must have exactly one default mode; found 0 (skus=('A-1',)\u2026)"),
        ((True, False, True), ("A-1",),
         "HardwareSheet must have exactly one default mode; found 2 (skus=('A-1',)\u2026)"),
        ((), (), "HardwareSheet must have exactly one default mode; found 0 (skus=()\u2026)"),
    ],
)
def test_default_mode_needs_exactly_one(flags, skus, message):
    modes = tuple(mode(1280, 360, fps=30 - i, is_default=f) for i, f in enumerate(flags))
    sheet = HardwareSheet(modes=modes, controls=(), skus=skus)
    with pytest.raises(RuntimeError) as err:
        sheet.default_mode
    assert str(err.value) == message


def test_default_mode_is_the_flagged_row():
    modes = (mode(2560, 720), mode(1280, 360, is_default=True), mode(1280, 360, fps=15))
    assert HardwareSheet(modes=modes, controls=()).default_mode is modes[1]


def test_get_mode_error_lists_every_slug():
    sheet = HardwareSheet(modes=(mode(1280, 360), mode(2560, 720)), controls=(), skus=("A-1", "B-2"))
    with pytest.raises(KeyError) as err:
        sheet.get_mode("320x240@30/MJPG")
    assert err.value.args[0] == (
        "no mode '320x240@30/MJPG' in spec ('A-1',); available slugs: "
        "['640x360@30/MJPG/stereo', '1280x720@30/MJPG/stereo']"
    )
    with pytest.raises(KeyError) as err:
        HardwareSheet(modes=(), controls=()).get_mode("x")
    assert err.value.args[0] == "no mode 'x' in spec (); available slugs: []"


def test_get_mode_matches_whole_slug_and_first_wins():
    first, twin = mode(1280, 360), mode(1280, 360, is_supported=False)
    sheet = HardwareSheet(modes=(mode(2560, 720), first, twin), controls=())
    assert sheet.get_mode("640x360@30/MJPG/stereo") is first
    for missing in ("640x360@30/MJPG", "640x360@30/mjpg/stereo", "640x360@30.0/MJPG/stereo"):
        with pytest.raises(KeyError):
            sheet.get_mode(missing)


@pytest.mark.parametrize(
    "platform, windows, expect",
    [("linux", True, "controls"), ("win32", True, "windows_controls"), ("win32", False, "controls"),
     ("darwin", True, "controls"), ("cygwin", True, "controls")],
)
def test_platform_controls_follow_sys_platform(monkeypatch, platform, windows, expect):
    v4l2 = (row(),)
    win = (row(unit="log2(s)"),) if windows else ()
    sheet = HardwareSheet(modes=(), controls=v4l2, windows_controls=win)
    monkeypatch.setattr(sys, "platform", platform)
    assert sheet.platform_controls is getattr(sheet, expect)


def test_spec_by_sku_with_a_callers_registry():
    a = HardwareSheet(modes=(), controls=(), skus=("A-1", "SHARED"))
    b = HardwareSheet(modes=(), controls=(), skus=("B-1", "SHARED"))
    assert spec_by_sku("SHARED", [a, b]) is a
    assert spec_by_sku("SHARED", (b, a)) is b
    assert spec_by_sku("B-1", registry=iter([a, b])) is b
    for unknown in ("", None, "a-1", "A-1 ", "A", 5):
        assert spec_by_sku(unknown, [a, b]) is None
    assert spec_by_sku("A-1", []) is None
    with pytest.raises(TypeError):
        spec_by_sku("A-1", [object()])
