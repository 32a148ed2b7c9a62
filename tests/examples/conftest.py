import pathlib
import sys

# The example programs import each other by module name, as they do when run as scripts.
_EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
if str(_EXAMPLES) not in sys.path:
    sys.path.insert(0, str(_EXAMPLES))

