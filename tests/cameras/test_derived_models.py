"""brisk, corvid, solo and solo lite: shared arden tables, own SKU sets, one-eye modes."""
import pytest

from catalogue_tables import BRISK_SKUS, CORVID_SKUS
from nyro_camera_sdk.cameras import (NYRO_ARDEN, NYRO_BRISK, NYRO_CORVID, NYRO_SOLO, NYRO_SOLO_LITE, REGISTRY,
                                     HardwareSheet, spec_by_sku)
from nyro_camera_sdk.cameras import nyro_brisk, nyro_corvid, nyro_solo


def test_registry_order_and_types():
    assert REGISTRY == (NYRO_ARDEN, NYRO_BRISK, NYRO_CORVID, NYRO_SOLO, NYRO_SOLO_LITE)
    assert isinstance(REGISTRY, tuple) and all(type(s) is HardwareSheet for s in REGISTRY)
    assert all(a is b for a, b in zip(REGISTRY, (NYRO_ARDEN, NYRO_BRISK, NYRO_CORVID, NYRO_SOLO, NYRO_SOLO_LITE)))


def test_tables_are_shared_objects():
    for sheet in (NYRO_BRISK, NYRO_CORVID):
        assert sheet.modes is NYRO_ARDEN.modes
    assert NYRO_SOLO.modes is nyro_solo._SOLO_MODES and NYRO_SOLO_LITE.modes is NYRO_SOLO.modes
    for sheet in (NYRO_BRISK, NYRO_CORVID, NYRO_SOLO, NYRO_SOLO_LITE):
        assert sheet.controls is NYRO_ARDEN.controls
        assert sheet.windows_controls is NYRO_ARDEN.windows_controls
        assert len(sheet.controls) == 13 and len(sheet.windows_controls) == 12


def test_sku_sets():
    assert NYRO_BRISK.skus == tuple(BRISK_SKUS)
    assert NYRO_CORVID.skus == tuple(CORVID_SKUS)
    assert NYRO_SOLO.skus == ("CAMERA-SOLO-REGULAR",)
    assert NYRO_SOLO_LITE.skus == ("CAMERA-SOLO-LITE-REGULAR",)
    assert nyro_brisk._BRISK_LENSES == ("REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE")
    assert nyro_brisk._BRISK_MOUNTS == ("NO-MOUNT", "SIDE-MOUNTS")
    assert nyro_corvid._CORVID_LENSES == ("REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE")
    every = [sku for sheet in REGISTRY for sku in sheet.skus]
    assert len(every) == 80 and len(set(every)) == 80  # disjoint


def test_every_sku_resolves_to_its_sheet():
    for sheet in REGISTRY:
        for sku in sheet.skus:
            assert spec_by_sku(sku) is sheet
            assert spec_by_sku(sku.lower()) is None
            assert spec_by_sku(sku + "-V21") is None


@pytest.mark.parametrize(
    "sku, expect",
    [
        ("STEREO-CAMERA-MODULE-BRISK-FISHEYE-LENSES-SIDE-MOUNTS-V21", "brisk"),
        ("STEREO-CAMERA-MODULE-CORVID-REGULAR-LENSES-NO-MOUNT-V21", None),
        ("STEREO-CAMERA-BRISK-ULTRA-FISHEYE-LENSES-V21", None),
        ("CAMERA-SOLO-LITE-REGULAR", "solo_lite"),
        ("CAMERA-SOLO-REGULAR", "solo"),
        ("CAMERA-SOLO", None),
        ("", None),
        (None, None),
    ],
)
def test_spec_by_sku_cases(sku, expect):
    sheets = {"brisk": NYRO_BRISK, "solo": NYRO_SOLO, "solo_lite": NYRO_SOLO_LITE, None: None}
    assert spec_by_sku(sku) is sheets[expect]


def test_solo_modes_are_one_eye_copies():
    solo = NYRO_SOLO.modes
    assert isinstance(solo, tuple) and len(solo) == 108
    for s, a in zip(solo, NYRO_ARDEN.modes):
        assert s.stereo is False and s.mono is True
        assert s == a.__replace__(stereo=False)
        assert type(s.fps) is type(a.fps)
        assert (s.eye_w, s.eye_h) == (s.width, s.height)
    assert len({m.slug for m in solo}) == 108
    # Copied flags, not derived from the new eye size.
    assert NYRO_SOLO.get_mode("2560x720@30/MJPG").is_supported is True
    assert NYRO_SOLO.get_mode("1280x360@30/MJPG").is_supported is True
    assert NYRO_SOLO.get_mode("1280x480@30/MJPG").is_supported is False


@pytest.mark.parametrize("sheet", [NYRO_SOLO, NYRO_SOLO_LITE], ids=["solo", "solo_lite"])
def test_one_eye_default_and_lookup(sheet):
    assert sheet.default_mode.slug == "1280x360@30/MJPG"
    m = sheet.get_mode("2560x720@30/MJPG")
    assert (m.eye_w, m.eye_h) == (2560, 720)
    with pytest.raises(KeyError) as err:
        sheet.get_mode("640x360@30/MJPG/stereo")
    assert err.value.args[0].startswith(f"no mode '640x360@30/MJPG/stereo' in spec ('{sheet.skus[0]}',); "
                                        "available slugs: ['1280x720@30/MJPG', ")
    assert "/stereo" not in err.value.args[0].split("available slugs: ")[1]


@pytest.mark.parametrize("sheet", [NYRO_BRISK, NYRO_CORVID], ids=["brisk", "corvid"])
def test_stereo_models_name_themselves_in_errors(sheet):
    assert sheet.default_mode is NYRO_ARDEN.default_mode
    with pytest.raises(KeyError) as err:
        sheet.get_mode("nope")
    assert f"in spec ('{sheet.skus[0]}',);" in err.value.args[0]
