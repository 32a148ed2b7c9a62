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
# A short seeded fuzzing pass of the recording reader (clang, sanitizers).
if command -v clang++ >/dev/null 2>&1; then
  bash scripts/fuzz.sh "${NYRO_FUZZ_SECONDS:-10}" >"${BUILD_DIR}/fuzz.log" 2>&1 || { tail -50 "${BUILD_DIR}/fuzz.log"; exit 1; }
fi
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
${PYTHON:-python3} -m pytest -q "$@"
