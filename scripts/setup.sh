#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, then Python packages.
# Idempotent: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libopencv-core-dev libopencv-imgproc-dev libopencv-calib3d-dev
  libopencv-dnn-dev libopencv-imgcodecs-dev
  libavformat-dev libavcodec-dev libavdevice-dev libavutil-dev libswscale-dev
  libturbojpeg0-dev nlohmann-json3-dev libcurl4-openssl-dev libarchive-dev libgtest-dev
  ffmpeg clang libclang-rt-14-dev openssl
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
if ! $PY -c "import nanobind, numpy, pytest, mypy, onnx, onnxruntime, openvino, scikit_build_core, cv2" 2>/dev/null; then
  $PY -m pip install -q -r requirements-dev.txt
fi
