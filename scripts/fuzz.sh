#!/usr/bin/env bash
# Fuzzes the Matroska reader under AddressSanitizer and UBSan with libFuzzer,
# starting from the seed recordings in tests/fuzz/corpus.
#   bash scripts/fuzz.sh [seconds]     (default 60; CI runs a short seeded pass)
# New inputs go to build/fuzz/corpus; a crash leaves its input in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-60}
BUILD_DIR=${NYRO_FUZZ_BUILD_DIR:-build/fuzz}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DNYRO_BUILD_FUZZERS=ON -DNYRO_BUILD_TESTS=OFF -DPython_EXECUTABLE="$(command -v "${PYTHON:-python3}")" >/dev/null
fi
cmake --build "$BUILD_DIR" --target fuzz_mkv_reader -j "${NYRO_JOBS:-2}"
mkdir -p "$BUILD_DIR/corpus"
cd "$BUILD_DIR"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} ./tests/fuzz/fuzz_mkv_reader -max_total_time="$SECS" -max_len=65536 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 corpus "$ROOT/tests/fuzz/corpus"
