#!/usr/bin/env bash
# Incremental development build: compiles the core, the extension modules and
# the core tests into build/dev and places the modules in python/ so the
# package imports from the source tree (PYTHONPATH=python).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${NYRO_BUILD_DIR:-build/dev}
PY=${PYTHON:-python3}
# Compiler-cache hits across clones and worktrees: paths below the repo are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNYRO_IN_TREE=ON \
        -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${NYRO_JOBS:-$(nproc)}"
