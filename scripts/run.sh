#!/usr/bin/env bash
# Sets up (Debian and Python packages, incremental build) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
exec ${PYTHON:-python3} examples/depth_job.py "$@"
