import os
import pathlib
import sys

# Tests run against the in-tree build (scripts/build.sh places the modules in python/).
_PKG_ROOT = pathlib.Path(__file__).resolve().parent.parent / "python"
if str(_PKG_ROOT) not in sys.path:
    sys.path.insert(0, str(_PKG_ROOT))
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(_PKG_ROOT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
)
# No test sends OpenVINO's usage events anywhere, whatever imports OpenVINO first.
os.environ.setdefault("OPENVINO_TELEMETRY_OPTOUT", "1")


def pytest_collection_modifyitems(config, items):
    # Under the address sanitizer (scripts/sanitize.sh) OpenVINO cannot load its plugins: it opens
    # them with RTLD_DEEPBIND, which the sanitizer's runtime refuses. Its cases are skipped there.
    if os.environ.get("NYRO_SANITIZED") != "address":
        return
    import pytest

    skip = pytest.mark.skip(reason="OpenVINO cannot run under the address sanitizer (RTLD_DEEPBIND)")
    for item in items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        text = (item.nodeid + repr(params)).lower()
        if "openvino" in text or "accel" in text:
            item.add_marker(skip)
