#!/usr/bin/env bash
# Sanitizer runs, built with clang into their own build directories:
#   bash scripts/sanitize.sh            ASan+UBSan build (build/asan): ctest, then the whole pytest suite
#   bash scripts/sanitize.sh thread     TSan build of the core and its GoogleTest suite (build/tsan)
#   bash scripts/sanitize.sh address -- tests/foundation -k futures   extra arguments go to pytest
# OpenVINO's tests are skipped in the ASan run (tests/conftest.py): OpenVINO loads its plugins
# with RTLD_DEEPBIND, which the address sanitizer's runtime refuses.
# NYRO_JOBS limits the build's parallelism. Python itself is not instrumented: the shared
# sanitizer runtime is preloaded into it, and the tests run from a staged tree (build/asan/stage).
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-address}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
PY=${PYTHON:-python3}
JOBS=${NYRO_JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
RTDIR=$(clang++ -print-runtime-dir 2>/dev/null || true)
[ -d "$RTDIR" ] || RTDIR=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)")

configure() {  # build dir, sanitizers
  local dir=$1 san=$2
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DNYRO_SANITIZE="$san" -DNYRO_OUTPUT_ROOT="$PWD/$dir/stage" \
      -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
  fi
}

# The tests run from a staged copy of python/, tests/ and examples/ that holds the instrumented
# modules, so the in-tree build stays as it is.
stage() {  # build dir
  "$PY" - "$1/stage" <<'PYEOF'
import pathlib, shutil, sys
stage = pathlib.Path(sys.argv[1])
for top in ("python", "tests", "examples", "pyproject.toml", "README.md"):
    top = pathlib.Path(top)
    for src in [top] if top.is_file() else top.rglob("*"):
        if src.is_file() and src.suffix not in (".so", ".pyc") and "__pycache__" not in src.parts:
            dst = stage / src
            if not dst.exists() or dst.stat().st_mtime < src.stat().st_mtime:
                dst.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(src, dst)
PYEOF
}

case "$MODE" in
  address|asan)
    DIR=${NYRO_BUILD_DIR:-build/asan}
    configure "$DIR" address,undefined
    cmake --build "$DIR" -j "$JOBS"
    # Reports go to files as well as stderr: pytest's capture would lose them when a test aborts.
    LOGS="$PWD/$DIR/sanitizer-logs"
    rm -rf "$LOGS" && mkdir -p "$LOGS"
    # Leak checking stays off: CPython and NumPy keep their allocations until exit by design.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:detect_odr_violation=0:log_path=$LOGS/asan}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan}
    status=0
    ctest --test-dir "$DIR" --output-on-failure -j "$JOBS" || status=$?
    stage "$DIR"
    (cd "$DIR/stage" &&
      LD_PRELOAD="$RTDIR/libclang_rt.asan-x86_64.so${LD_PRELOAD:+:$LD_PRELOAD}" \
      PYTHONPATH="$PWD/$DIR/stage/python" NYRO_SANITIZED=address PYTHONMALLOC=malloc \
      "$PY" -m pytest -q -p no:cacheprovider "$@") || status=$?
    if compgen -G "$LOGS/*" >/dev/null; then
      echo "sanitizer reports:" >&2
      cat "$LOGS"/* >&2
      status=1
    fi
    exit $status
    ;;
  thread|tsan)
    DIR=${NYRO_BUILD_DIR:-build/tsan}
    configure "$DIR" thread
    cmake --build "$DIR" -j "$JOBS" --target nyro_core_tests
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
    # OpenCV's own worker pool is not instrumented: run its parallel loops inline.
    export OPENCV_FOR_THREADS_NUM=1
    "$DIR/nyro_core_tests" "$@"
    ;;
  *)
    echo "usage: $0 [address|thread] [-- args]" >&2
    exit 2
    ;;
esac
