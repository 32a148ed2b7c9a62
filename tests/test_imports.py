"""Every extension module of the package imports on its own in a fresh interpreter."""
import pathlib
import subprocess
import sys

import pytest

_PKG = pathlib.Path(__file__).resolve().parent.parent / "python" / "nyro_camera_sdk"


def _extension_modules():
    names = []
    for so in sorted(_PKG.rglob("*.so")):
        if so.name.startswith("libnyro"):
            continue
        rel = so.relative_to(_PKG.parent).with_suffix("")
        parts = list(rel.parts)
        parts[-1] = parts[-1].split(".")[0]
        names.append(".".join(parts))
    return names


_MODULES = _extension_modules()


def test_modules_were_built():
    assert "nyro_camera_sdk._controls" in _MODULES


@pytest.mark.parametrize("name", _MODULES)
def test_module_imports_alone(name):
    proc = subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
