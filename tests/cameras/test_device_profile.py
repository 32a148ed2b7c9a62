"""NyroDeviceProfile and discovery of attached cameras."""
import logging
import pathlib
import sys

import pytest

import nyro_camera_sdk.cameras.device_profile as dprof
from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.cameras import (NYRO_ARDEN, NyroDeviceProfile, get_connected_nyro_camera_by_serial,
                                     get_first_connected_nyro_camera, list_connected_nyro_cameras, spec_by_sku)
from nyro_camera_sdk.platform import VideoDeviceInfo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "calibration"))
from calib_helpers import stereo_dict  # noqa: E402

LOGGER = "nyro_camera_sdk.cameras.device_profile"
SKU = NYRO_ARDEN.skus[0]


def doc(serial="S1", sku=SKU, **extra):
    d = {"serial_number": serial, "sku": sku, "model_name": "NYRO Arden", "base_calibration": stereo_dict()}
    d.update(extra)
    return d


def records(caplog):
    return [(r.levelname, r.msg, r.args, r.exc_info is not None) for r in caplog.records if r.name == LOGGER]


# --- from_dict / to_dict -----------------------------------------------------------------------------

@pytest.mark.parametrize("changes", [
    {"serial_number": None}, {"serial_number": ""}, {"serial_number": 0}, {"serial_number": []},
    {"sku": None}, {"sku": ""}, {"sku": {}}, {"sku": False},
])
def test_missing_identity_rejected_silently(caplog, changes):
    d = doc(**changes)
    assert NyroDeviceProfile.from_dict(d, os_id="/dev/video0") is None
    assert records(caplog) == []


def test_absent_keys_rejected_silently(caplog):
    assert NyroDeviceProfile.from_dict({"sku": SKU}, os_id="x") is None
    assert NyroDeviceProfile.from_dict({"serial_number": "S"}, os_id="x") is None
    assert records(caplog) == []


@pytest.mark.parametrize("cal", ["absent", None, [], "text", 3])
def test_no_calibration_block(caplog, cal):
    d = doc()
    if cal == "absent":
        del d["base_calibration"]
    else:
        d["base_calibration"] = cal
    assert NyroDeviceProfile.from_dict(d, os_id="x") is None
    assert records(caplog) == [("ERROR", "no base_calibration block for serial=%s", ("S1",), False)]


@pytest.mark.parametrize("cal", [{}, {"cameras": []}, {"cameras": [{"model": {}}]}])
def test_calibration_refused(caplog, cal):
    assert NyroDeviceProfile.from_dict(doc(base_calibration=cal), os_id="x") is None
    assert records(caplog) == [("ERROR", "calibration deserialize failed for serial=%s", ("S1",), True)]


def test_unknown_sku_warns_before_reading_calibration(caplog):
    d = doc(sku="NOPE-1")
    del d["base_calibration"]
    assert NyroDeviceProfile.from_dict(d, os_id="x") is None
    ((level, msg, args, _),) = records(caplog)
    assert level == "WARNING" and args == ("S1", "NOPE-1")
    assert caplog.records[0].getMessage().startswith(
        "camera serial=S1 reports SKU 'NOPE-1' which is not in the SDK device registry \u2014 ignoring")


def test_from_dict_builds_profile():
    d = doc(serial=12345, calibrated_at="2024-01-01")
    d["model_name"] = None
    p = NyroDeviceProfile.from_dict(d, os_id="/dev/video4")
    assert (p.os_id, p.serial, p.sku, p.model_name) == ("/dev/video4", "12345", SKU, "")
    assert p.spec is spec_by_sku(SKU)
    assert isinstance(p.base_calibration, Calibration)
    out = p.to_dict()
    assert list(out) == ["serial_number", "sku", "model_name", "base_calibration"]
    assert out["serial_number"] == "12345" and out["base_calibration"] == p.base_calibration.to_dict()
    again = NyroDeviceProfile.from_dict(out, os_id="/dev/video4")
    assert (again.serial, again.sku, again.spec) == (p.serial, p.sku, p.spec)
    assert again.base_calibration.to_dict() == out["base_calibration"]
    assert p.to_dict() is not out


def test_from_dict_os_id_by_name_only_and_mapping_required():
    with pytest.raises(TypeError):
        NyroDeviceProfile.from_dict(doc(), "/dev/video0")
    with pytest.raises(AttributeError):
        NyroDeviceProfile.from_dict([1, 2], os_id="x")


def test_profile_is_immutable():
    p = NyroDeviceProfile("/dev/video0", "S", SKU, "", NYRO_ARDEN, None)
    with pytest.raises(AttributeError):
        p.serial = "T"
    with pytest.raises(AttributeError):
        p.extra = 1
    assert p == NyroDeviceProfile(os_id="/dev/video0", serial="S", sku=SKU, model_name="", spec=NYRO_ARDEN,
                                  base_calibration=None)


# --- discovery ---------------------------------------------------------------------------------------

class FakeBackend:
    def __init__(self, devices):
        self.devices = devices

    def list_cameras(self):
        return [VideoDeviceInfo(os_id=o, name="NYRO Arden", serial=s) for o, s in self.devices]


@pytest.fixture
def attached(monkeypatch):
    """Five cameras: no serial, a failing lookup, a valid one, an unknown SKU, another valid one."""
    answers = {"B": OSError("service down"), "C": doc("C"), "D": doc("D", sku="NOPE-9"), "E": doc("E")}
    asked = []

    def fetch(serial):
        asked.append(serial)
        a = answers[serial]
        if isinstance(a, Exception):
            raise a
        return a

    monkeypatch.setattr(dprof, "current_backend",
                        lambda: FakeBackend([("/dev/video0", ""), ("/dev/video2", "B"), ("/dev/video4", "C"),
                                             ("/dev/video6", "D"), ("/dev/video8", "E")]))
    monkeypatch.setattr(dprof, "fetch_device_profile_json", fetch)
    return answers, asked


def test_listing_five_cameras(attached, caplog):
    answers, asked = attached
    found = list_connected_nyro_cameras()
    assert [(p.os_id, p.serial) for p in found] == [("/dev/video4", "C"), ("/dev/video8", "E")]
    assert asked == ["B", "C", "D", "E"]
    recs = records(caplog)
    assert recs[0] == ("ERROR", "device-info lookup failed for serial=%s", ("B",), True)
    assert [r[:3] for r in recs[1:]] == [("WARNING", recs[1][1], ("D", "NOPE-9"))]
    assert get_first_connected_nyro_camera().serial == "C"


def test_answer_that_is_not_an_object_costs_one_camera(attached, caplog):
    answers, _ = attached
    answers["C"] = ["not", "a", "document"]
    assert [p.serial for p in list_connected_nyro_cameras()] == ["E"]
    assert ("ERROR", "device-info lookup failed for serial=%s", ("C",), True) in records(caplog)


def test_calibration_runtime_error_ends_listing(attached, monkeypatch):
    class Strict:
        @staticmethod
        def from_dict(d):
            raise RuntimeError("calibration invalid")

    monkeypatch.setattr(dprof, "Calibration", Strict)
    with pytest.raises(RuntimeError, match="calibration invalid"):
        list_connected_nyro_cameras()


def test_by_serial(attached, caplog):
    _, asked = attached
    assert get_connected_nyro_camera_by_serial("Z") is None
    assert get_connected_nyro_camera_by_serial("e") is None
    assert asked == []
    assert get_connected_nyro_camera_by_serial("E").os_id == "/dev/video8"
    assert get_connected_nyro_camera_by_serial("B") is None
    assert asked == ["E", "B"]
    assert records(caplog)[-1] == ("ERROR", "device-info lookup failed for serial=%s", ("B",), True)


def test_nothing_found(monkeypatch):
    monkeypatch.setattr(dprof, "current_backend", lambda: FakeBackend([("/dev/video0", None)]))
    with pytest.raises(RuntimeError) as ei:
        get_first_connected_nyro_camera()
    assert str(ei.value).startswith("no NYRO camera connected (or no connected device's serial is registered")


def test_serials_logged_with_controls_escaped(monkeypatch, caplog):
    evil = "X1\nERROR forged line\x1b[31m"

    def fetch(serial):
        raise OSError("down")

    monkeypatch.setattr(dprof, "current_backend", lambda: FakeBackend([("/dev/video0", evil)]))
    monkeypatch.setattr(dprof, "fetch_device_profile_json", fetch)
    assert list_connected_nyro_cameras() == []
    (rec,) = [r for r in caplog.records if r.name == LOGGER]
    assert rec.getMessage() == "device-info lookup failed for serial=X1\\nERROR forged line\\x1b[31m"
    caplog.clear()
    assert NyroDeviceProfile.from_dict(doc(serial="S\r\n2", base_calibration=None), os_id="x") is None
    assert caplog.records[0].getMessage() == "no base_calibration block for serial=S\\r\\n2"


def test_discovery_through_the_client(monkeypatch):
    # The module's own client, against a local service, for one camera.
    from portal_server import PortalServer
    import nyro_camera_sdk.cameras.device_portal as dp

    s = PortalServer({"C7": doc("C7")})
    try:
        monkeypatch.setattr(dp, "_DEVICE_PROFILE_URL", s.prefix)
        monkeypatch.setattr(dprof, "current_backend", lambda: FakeBackend([("/dev/video0", "C7")]))
        (p,) = list_connected_nyro_cameras()
        assert (p.serial, p.model_name) == ("C7", "NYRO Arden")
    finally:
        s.close()
