"""The arden sheet: its capture modes, control tables and SKUs."""
import pytest

from catalogue_tables import ARDEN_SKUS, MJPG_SLUGS, YUYV_SLUGS
from nyro_camera_sdk.cameras import NYRO_ARDEN, REGISTRY, CameraControl, spec_by_sku
from nyro_camera_sdk.cameras.nyro_arden import _build_windows_controls

MODES = NYRO_ARDEN.modes
STEREO_RAW = {(2560, 720), (1280, 480), (1280, 360)}
UNSUPPORTED_EYES = {(640, 480), (1280, 712), (640, 472), (640, 352)}


def test_modes_are_the_listed_rows_in_order():
    assert isinstance(MODES, tuple) and len(MODES) == 108
    assert [m.slug for m in MODES] == MJPG_SLUGS + YUYV_SLUGS
    assert [m.fourcc for m in MODES] == ["MJPG"] * 63 + ["YUYV"] * 45
    assert len({m.slug for m in MODES}) == 108
    for i, m in enumerate(MODES):
        assert NYRO_ARDEN.get_mode(m.slug) is m, i


def test_every_row_flags_and_rates():
    for m in MODES:
        # Stored flag; it happens to mark exactly the eyes that are not 16:9.
        assert m.is_supported is ((m.eye_w, m.eye_h) not in UNSUPPORTED_EYES), m.slug
        assert m.eye_w * 9 == m.eye_h * 16 or not m.is_supported
        assert m.stereo is ((m.width, m.height) in STEREO_RAW), m.slug
        if m.fps == 7.5:
            assert "@7.5/" in m.slug and type(m.fps) is float
        else:
            assert type(m.fps) is int
    assert sum(not m.is_supported for m in MODES[:63]) == 35
    assert sum(not m.is_supported for m in MODES[63:]) == 28


def test_one_default_row():
    defaults = [i for i, m in enumerate(MODES) if m.is_default]
    assert defaults == [56]
    d = NYRO_ARDEN.default_mode
    assert d is MODES[56] and d is NYRO_ARDEN.get_mode("640x360@30/MJPG/stereo")
    assert (d.width, d.height, d.fps, d.fourcc, d.stereo, d.eye_w) == (1280, 360, 30, "MJPG", True, 640)


def test_yuyv_rows_are_those_within_the_link_bandwidth():
    yuyv = {(m.width, m.height, m.fps, m.stereo) for m in MODES[63:]}
    for m in MODES[:63]:
        key = (m.width, m.height, m.fps, m.stereo)
        assert (key in yuyv) is (m.width * m.height * m.fps <= 11_520_000), m.slug
    assert NYRO_ARDEN.get_mode("640x360@25/YUYV/stereo").width * 360 * 25 == 11_520_000
    assert MODES[62].slug == "640x360@5/MJPG/stereo" and MODES[107].slug == "640x360@5/YUYV/stereo"


@pytest.mark.parametrize("slug", ["640x360@30/YUYV/stereo", "1280x720@7.5/YUYV/stereo", "1280x720@10.0/YUYV"])
def test_absent_yuyv_slug_lists_all_108(slug):
    with pytest.raises(KeyError) as err:
        NYRO_ARDEN.get_mode(slug)
    listed = ", ".join(f"'{s}'" for s in MJPG_SLUGS + YUYV_SLUGS)
    assert err.value.args[0] == (
        f"no mode '{slug}' in spec ('STEREO-CAMERA-ARDEN-ULTRA-SHORT-BASELINE-NARROW-LENSES-V21',); "
        f"available slugs: [{listed}]"
    )


def test_same_eye_one_eye_and_stereo_rows_differ():
    one, pair = NYRO_ARDEN.get_mode("1280x720@30/MJPG"), NYRO_ARDEN.get_mode("1280x720@30/MJPG/stereo")
    assert (one.width, pair.width, pair.eye_w) == (1280, 2560, 1280)
    assert NYRO_ARDEN.get_mode("1280x720@5/YUYV").width == 1280
    assert NYRO_ARDEN.get_mode("1280x720@5/YUYV/stereo").width == 2560


# name, label, kind, value_type, unit, enum_values, auto_companion, updatable_by_auto, default, min, max, step
CONTROL_TABLE = [
    ("auto_exposure", "Auto exposure", "enum", "int", None, ((1, "Manual"), (3, "Aperture Priority")), None, True,
     3, 0, 3, 1),
    ("exposure", "Exposure", "number", "int", "100us", (), "auto_exposure", True, 312, 1, 80000, 1),
    ("gain", "Gain", "number", "int", None, (), "auto_exposure", True, 32, 0, 130, 1),
    ("brightness", "Brightness", "number", "int", None, (), None, True, 0, -64, 64, 1),
    ("contrast", "Contrast", "number", "int", None, (), None, True, 34, 0, 64, 1),
    ("saturation", "Saturation", "number", "int", None, (), None, True, 62, 0, 78, 1),
    ("hue", "Hue", "number", "int", None, (), None, True, 0, -2000, 2000, 1),
    ("gamma", "Gamma", "number", "int", None, (), None, True, 150, 100, 300, 1),
    ("sharpness", "Sharpness", "number", "int", None, (), None, True, 4, 1, 7, 1),
    ("white_balance_auto", "Auto white balance", "boolean", "bool", None, (), None, True, 1, 0, 1, 1),
    ("white_balance", "White balance (K)", "number", "int", "K", (), "white_balance_auto", False, 4600, 2800, 6500,
     1),
    ("power_line_frequency", "Power-line frequency", "enum", "int", None,
     ((0, "Disabled"), (1, "50 Hz"), (2, "60 Hz")), None, True, 1, 0, 2, 1),
    ("backlight_compensation", "Backlight compensation", "number", "int", None, (), None, True, 0, 0, 1, 1),
]
FIELDS = ("name", "label", "kind", "value_type", "unit", "enum_values", "auto_companion", "updatable_by_auto",
          "default", "min", "max", "step")


def test_control_table():
    controls = NYRO_ARDEN.controls
    assert isinstance(controls, tuple) and len(controls) == 13
    for c, expected in zip(controls, CONTROL_TABLE):
        assert type(c) is CameraControl
        assert tuple(getattr(c, f) for f in FIELDS) == expected
        # Numbers are ints, also for the boolean control.
        assert all(type(getattr(c, f)) is int for f in ("default", "min", "max", "step")), c.name
        assert c.current_value is None and c.writable is True


def test_windows_table():
    win, v4l2 = NYRO_ARDEN.windows_controls, NYRO_ARDEN.controls
    assert [c.name for c in win] == [r[0] for r in CONTROL_TABLE if r[0] != "power_line_frequency"]
    exp_win, exp = win[1], v4l2[1]
    assert (exp_win.unit, exp_win.default, exp_win.min, exp_win.max, exp_win.step) == ("log2(s)", -5, -13, 3, 1)
    changed = {f for f in CameraControl._fields if getattr(exp_win, f) != getattr(exp, f)}
    assert changed == {"unit", "default", "min", "max"}
    assert (exp.unit, exp.default, exp.min, exp.max) == ("100us", 312, 1, 80000)
    kept = [c for c in win if c.name != "exposure"]
    assert all(any(c is r for r in v4l2) for c in kept)  # the very rows


def test_build_windows_controls_edge_cases():
    assert _build_windows_controls(()) == ()
    others = tuple(c for c in NYRO_ARDEN.controls if c.name not in ("exposure", "power_line_frequency"))
    out = _build_windows_controls(controls=others)
    assert isinstance(out, tuple) and all(a is b for a, b in zip(out, others)) and len(out) == len(others)
    odd = NYRO_ARDEN.controls[1].__replace__(name="Exposure")
    plf = NYRO_ARDEN.controls[11].__replace__(name="Power_line_frequency")
    assert _build_windows_controls([odd, plf]) == (odd, plf)
    # The exposure copy keeps every other field, a snapshot value included.
    snap = NYRO_ARDEN.controls[1].__replace__(current_value=100, writable=False)
    (w,) = _build_windows_controls([snap])
    assert (w.current_value, w.writable, w.min, w.auto_companion) == (100, False, -13, "auto_exposure")
    assert snap.min == 1


def test_platform_controls(monkeypatch):
    import sys

    assert NYRO_ARDEN.platform_controls is NYRO_ARDEN.controls
    monkeypatch.setattr(sys, "platform", "win32")
    assert NYRO_ARDEN.platform_controls is NYRO_ARDEN.windows_controls
    assert len(NYRO_ARDEN.platform_controls) == 12


def test_skus():
    assert NYRO_ARDEN.skus == tuple(ARDEN_SKUS)
    assert isinstance(NYRO_ARDEN.skus, tuple) and len(set(NYRO_ARDEN.skus)) == 56
    assert NYRO_ARDEN.skus[15] == "STEREO-CAMERA-ARDEN-REGULAR-BASELINE-REGULAR-LENSES-V21"
    for sku in ARDEN_SKUS:
        assert sku.count("-ARDEN-") == 1
        assert spec_by_sku(sku) is NYRO_ARDEN
    first = ARDEN_SKUS[0]
    for near in (first.lower(), first[: -len("-V21")], first + " ", " " + first):
        assert spec_by_sku(near) is None
    assert REGISTRY[0] is NYRO_ARDEN
