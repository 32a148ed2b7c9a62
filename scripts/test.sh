#!/usr/bin/env bash
# Sets up (Debian and Python packages, incremental build) and runs every test:
# the core's GoogleTest suite through ctest, then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${NYRO_BUILD_DIR:-build/dev}
if [ -f "$BUILD_DIR/CTestTestfile.cmake" ]; then
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
fi
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
${PYTHON:-python3} -m pytest -q "$@"
