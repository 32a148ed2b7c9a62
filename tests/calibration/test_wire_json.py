"""Python values <-> ordered JSON, the conversion under every wire dictionary."""
import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "native"))
import _nyro_testhooks as hooks  # noqa: E402


def test_order_kinds_and_nesting_survive():
    value = {"z": 1, "a": 1.0, "m": [True, None, "text", {"b": -2, "a": 2.5}], "t": (1, 2)}
    back, text = hooks.json_roundtrip(value)
    assert back == {"z": 1, "a": 1.0, "m": [True, None, "text", {"b": -2, "a": 2.5}], "t": [1, 2]}
    assert list(back) == ["z", "a", "m", "t"] and list(back["m"][3]) == ["b", "a"]
    assert type(back["z"]) is int and type(back["a"]) is float and back["m"][0] is True
    assert text == '{"z":1,"a":1.0,"m":[true,null,"text",{"b":-2,"a":2.5}],"t":[1,2]}'
    assert hooks.json_roundtrip(2**64 - 1)[0] == 2**64 - 1


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1, 10**30, -(10**40)])
def test_integers_beyond_64_bits_stay_exact(value):
    back, text = hooks.json_roundtrip({"n": value})
    assert back == {"n": value} and type(back["n"]) is int
    assert text == json.dumps({"n": value}, separators=(",", ":"))


def test_numpy_values_become_plain_numbers():
    back, _ = hooks.json_roundtrip({"f32": np.float32(0.5), "i64": np.int64(7), "arr": np.eye(2), "b": np.bool_(True)})
    assert back == {"f32": 0.5, "i64": 7, "arr": [[1.0, 0.0], [0.0, 1.0]], "b": True}
    assert type(back["i64"]) is int and type(back["f32"]) is float


def test_keys_become_text_as_json_writes_them():
    back, _ = hooks.json_roundtrip({1: "a", 2.5: "b", None: "c", False: "d"})
    assert back == {"1": "a", "2.5": "b", "null": "c", "false": "d"}


@pytest.mark.parametrize("value, exc, message", [
    ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
    ({(1, 2): 0}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
])
def test_refusals(value, exc, message):
    with pytest.raises(exc, match=message):
        hooks.json_roundtrip(value)


def test_self_containing_list_is_refused():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        hooks.json_roundtrip(loop)
