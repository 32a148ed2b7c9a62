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
