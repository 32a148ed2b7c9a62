#!/usr/bin/env bash
# Sets up (Debian and Python packages, incremental build) and runs the main job.
# The job runs in the folder it was called from, so relative paths (--recording, --out, the
# cache root) are the caller's.
set -euo pipefail
here=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
bash scripts/setup.sh
# An up-to-date build says nothing, so the job's own lines stand alone.
bash scripts/build.sh | { grep -v -e '^ninja: no work to do\.$' -e '^\[0/[0-9]*\] Re-checking globbed directories\.\.\.$' || true; }
export PYTHONPATH="$repo/python${PYTHONPATH:+:$PYTHONPATH}"
cd "$here"
exec ${PYTHON:-python3} "$repo/examples/depth_job.py" "$@"
