"""The catalogue and its model modules load in any order, each in a fresh interpreter."""
import subprocess
import sys

import pytest

MODULES = ["hardware_sheet", "nyro_arden", "nyro_brisk", "nyro_corvid", "nyro_solo", "nyro_solo_lite"]

# Imports one module first and checks that the catalogue came out whole: one
# object per sheet, shared by its module, REGISTRY and the package.
_CHECK = """
import importlib, sys, types
first = sys.argv[1]
if sys.argv[2] == "bare":
    # Skip the package initialiser, so that nothing else loads the catalogue first.
    import nyro_camera_sdk
    pkg = types.ModuleType("nyro_camera_sdk.cameras")
    pkg.__path__ = [nyro_camera_sdk.__path__[0] + "/cameras"]
    sys.modules[pkg.__name__] = pkg
mod = importlib.import_module("nyro_camera_sdk.cameras." + first)
pkg = sys.modules["nyro_camera_sdk.cameras"]
assert mod is sys.modules["nyro_camera_sdk.cameras." + first]
hs = sys.modules["nyro_camera_sdk.cameras.hardware_sheet"]
models = ["nyro_arden", "nyro_brisk", "nyro_corvid", "nyro_solo", "nyro_solo_lite"]
loaded = [sys.modules["nyro_camera_sdk.cameras." + n] for n in models]
sheets = [getattr(m, n.upper()) for m, n in zip(loaded, models)]
assert all(a is b for a, b in zip(sheets, hs.REGISTRY)), "REGISTRY holds other sheet objects"
assert all(getattr(pkg, n) is m for n, m in zip(models, loaded)), "package attributes"
arden = sheets[0]
assert all(s.controls is arden.controls and len(s.windows_controls) == 12 for s in sheets)
assert sheets[1].modes is arden.modes and sheets[4].modes is sheets[3].modes
assert hs.spec_by_sku("CAMERA-SOLO-LITE-REGULAR") is sheets[4]
assert hasattr(loaded[0], "_build_windows_controls") and hasattr(loaded[1], "_BRISK_MOUNTS")
# Each model module holds the names it takes from the catalogue and from its source model.
takes = [
    {"CameraControl": hs, "HardwareSheet": hs, "CaptureMode": hs},
    {"NYRO_ARDEN": loaded[0], "HardwareSheet": hs},
    {"NYRO_ARDEN": loaded[0], "HardwareSheet": hs},
    {"HardwareSheet": hs, "NYRO_ARDEN": loaded[0]},
    {"HardwareSheet": hs, "NYRO_SOLO": loaded[3]},
]
for m, names in zip(loaded, takes):
    for name, source in names.items():
        assert getattr(m, name) is getattr(source, name), (m.__name__, name)
print("ok")
"""


@pytest.mark.parametrize("how", ["package", "bare"])
@pytest.mark.parametrize("first", MODULES)
def test_any_module_first(first, how):
    proc = subprocess.run([sys.executable, "-c", _CHECK, first, how], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
