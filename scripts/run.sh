#!/usr/bin/env bash
# Sets up (Debian and Python packages, incremental build) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# An up-to-date build says nothing, so the job's own lines stand alone.
bash scripts/build.sh | { grep -v -e '^ninja: no work to do\.$' -e '^\[0/[0-9]*\] Re-checking globbed directories\.\.\.$' || true; }
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
exec ${PYTHON:-python3} examples/depth_job.py "$@"
