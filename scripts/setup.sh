#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Idempotent: quick when everything is already there.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang libclang-rt-14-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libsdl2-dev libxcb1-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev
  rapidjson-dev libfmt-dev libssl-dev libzip-dev zlib1g-dev libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-onnx python3-numpy
  xvfb xauth xdotool x11-utils
  unzip libarchive-tools
  slurm-wlm munge
)
# npm fetches ONNX Runtime below; machines that ship Node.js keep their own.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A comma-decimal locale, so tests prove that numbers never follow the locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if ! command -v localedef >/dev/null || [ ! -e /usr/share/i18n/locales/de_DE ]; then
    sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends locales >/dev/null || true
  fi
  ${sudo_cmd:-} localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || true
fi

# ONNX Runtime: one shared library out of the onnxruntime-node npm package,
# unpacked without running the package's install scripts; cached outside git.
ort_version=1.30.0
cache="${CORVANEL_CACHE:-$HOME/.cache/corvanel}"
ort_lib="$cache/onnxruntime-$ort_version/libonnxruntime.so.1"
if [ ! -s "$ort_lib" ]; then
  command -v npm >/dev/null || { echo "npm is required to fetch ONNX Runtime" >&2; exit 1; }
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null)
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  mkdir -p "$(dirname "$ort_lib")"
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort_lib.part"
  mv "$ort_lib.part" "$ort_lib"
fi
echo "$ort_lib"
