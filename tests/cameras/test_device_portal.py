"""The device-info client against a local server on 127.0.0.1."""
import json
import logging
import time
import urllib.error

import pytest

import nyro_camera_sdk.cameras.device_portal as dp

from portal_server import PortalServer


@pytest.fixture
def server(monkeypatch):
    s = PortalServer()
    monkeypatch.setattr(dp, "_DEVICE_PROFILE_URL", s.prefix)
    monkeypatch.setattr(dp, "_REQUEST_DEADLINE_S", 3.0)
    yield s
    s.close()


def test_request_form_and_log(server, caplog):
    caplog.set_level(logging.INFO, logger="nyro_camera_sdk.cameras.device_portal")
    serial = "AB 1/2\u00e9-_.~?&=+#"
    assert dp.fetch_device_profile_json(serial) == {"serial": serial}
    (req,) = server.requests
    assert req["path"] == "/api/public/device-profile?serial_number=AB%201%2F2%C3%A9-_.~%3F%26%3D%2B%23"
    assert req["headers"]["User-Agent"] == dp._USER_AGENT
    assert req["headers"]["Accept"] == "application/json"
    assert "Cookie" not in req["headers"] and "Authorization" not in req["headers"]
    (rec,) = [r for r in caplog.records if r.name == "nyro_camera_sdk.cameras.device_portal"]
    assert rec.levelno == logging.INFO and rec.msg == "fetching device-profile from %s"
    assert rec.args == (server.prefix + "AB%201%2F2%C3%A9-_.~%3F%26%3D%2B%23",)


def test_empty_serial_still_asks(server):
    dp.fetch_device_profile_json("")
    assert server.requests[0]["path"] == "/api/public/device-profile?serial_number="


@pytest.mark.parametrize("serial, expected", [("null", None), ("list", []), ("plain-1", {"serial": "plain-1"})])
def test_answers_returned_unchecked(server, serial, expected):
    assert dp.fetch_device_profile_json(serial) == expected


@pytest.mark.parametrize("body", [
    "1e400", "-1e400", "[1e-400, -0.0, 2.5E3]", "123456789012345678901234567890", "-18446744073709551617",
    '{"b": 18446744073709551615, "a": 1.0, "c": NaN, "d": -Infinity, "b2": 12345678901234567890123}',
])
def test_numbers_come_back_as_python_reads_them(server, body):
    got = dp.fetch_device_profile_json("raw~" + body)
    expected = json.loads(body)
    # repr tells int from float, inf and nan apart and shows the key order.
    assert repr(got) == repr(expected)


@pytest.mark.parametrize("serial, exc, status", [
    ("empty", ValueError, None),
    ("badutf8", ValueError, None),
    ("bom", ValueError, None),
    ("trailing", ValueError, None),
    ("deep", ValueError, None),
    ("404", urllib.error.HTTPError, 404),
    ("500", urllib.error.HTTPError, 500),
    ("redirect", urllib.error.URLError, None),
    ("big", urllib.error.URLError, None),
    ("bigchunked", urllib.error.URLError, None),
])
def test_failed_answers(server, caplog, serial, exc, status):
    caplog.set_level(logging.INFO, logger="nyro_camera_sdk.cameras.device_portal")
    with pytest.raises(exc) as ei:
        dp.fetch_device_profile_json(serial)
    if status is not None:
        assert ei.value.code == status
    # One request, no retry; the request was logged before it failed.
    assert len(server.requests) == 1
    assert [r.msg for r in caplog.records] == ["fetching device-profile from %s"]


@pytest.mark.parametrize("timeout", [0.2, 0.5])
def test_a_fractional_step_limit_is_kept(server, timeout):
    t0 = time.monotonic()
    with pytest.raises(urllib.error.URLError):
        dp.fetch_device_profile_json("hang", timeout)
    elapsed = time.monotonic() - t0
    # A silent server: the wait for the answer ends at the step limit, not at the next whole second
    # (0.2 once took 1.2 s) and not at the 3 s deadline. The margin is generous for a loaded machine.
    assert timeout - 0.05 <= elapsed < timeout + 0.6


@pytest.mark.parametrize("serial", ["trickle", "hang"])
def test_slow_servers_end_within_the_deadline(server, serial):
    t0 = time.monotonic()
    with pytest.raises(urllib.error.URLError):
        dp.fetch_device_profile_json(serial, 1.0)
    # The 3 s deadline (or the 1 s step) ends it; the bound only tells a hang apart.
    assert time.monotonic() - t0 < 30


def test_self_signed_tls_refused(tmp_path, monkeypatch):
    s = PortalServer(tls_dir=tmp_path)
    try:
        monkeypatch.setattr(dp, "_DEVICE_PROFILE_URL", s.prefix)
        with pytest.raises(urllib.error.URLError):
            dp.fetch_device_profile_json("A1", 5.0)
    finally:
        s.close()


@pytest.mark.parametrize("prefix", [
    "http://device-info.example/api/public/device-profile?serial_number=",
    "http://10.0.0.1/api/public/device-profile?serial_number=",
    "https://user:pw@device-info.example/api/public/device-profile?serial_number=",
    "https://device-info.example:99999/api/public/device-profile?serial_number=",
    "https:///api/public/device-profile?serial_number=",
    "ftp://device-info.example/api/public/device-profile?serial_number=",
    "file:///etc/passwd?serial_number=",
    "device-info.example/api/public/device-profile?serial_number=",
])
def test_service_address_checked_before_sending(monkeypatch, prefix):
    monkeypatch.setattr(dp, "_DEVICE_PROFILE_URL", prefix)
    with pytest.raises(ValueError, match="refusing device-info service address"):
        dp.fetch_device_profile_json("A1")


def test_serial_must_be_text(server, caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(TypeError):
        dp.fetch_device_profile_json(1234)
    assert server.requests == [] and caplog.records == []


def test_calls_are_independent(server):
    for _ in range(2):
        with pytest.raises(urllib.error.HTTPError):
            dp.fetch_device_profile_json("500")
    assert len(server.requests) == 2


def test_user_agent(monkeypatch):
    comment = " (+https://device-info.nyro-camera.example)"
    monkeypatch.setattr("importlib.metadata.version", lambda name: "9.8.7" if name == "nyro-camera-sdk" else None)
    assert dp._user_agent() == "nyro-camera-sdk/9.8.7" + comment

    def missing(name):
        raise ImportError("no metadata")

    monkeypatch.setattr("importlib.metadata.version", missing)
    assert dp._user_agent() == "nyro-camera-sdk" + comment
    assert dp._USER_AGENT.startswith("nyro-camera-sdk") and dp._USER_AGENT.endswith(comment)
