import gc
import os
import pathlib
import sys

import pytest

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



@pytest.fixture
def freed_check():
    """freed_check(obj) gives a check, to call once the test's references to `obj` are gone, that
    a collection really frees it. A weak reference would not do: the collector clears those of
    every object it finds unreachable before it breaks the cycles, even where nothing then breaks
    them and the objects stay."""

    def make(obj):
        assert gc.is_tracked(obj), f"{type(obj).__name__} is not seen by the cycle collector"
        key, cls = id(obj), type(obj)

        def check():
            gc.collect()
            return not any(id(o) == key and type(o) is cls for o in gc.get_objects())

        return check

    return make
