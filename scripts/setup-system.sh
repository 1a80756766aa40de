#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
set -euo pipefail

# build-essential brings gcc's sanitizer runtimes (libasan, libubsan) too.
# python3-dev and python3-venv make the system's own interpreter (3.11 on
# Debian 12, 3.13 on Debian 13) one that can build the module.
packages=(
  build-essential cmake pkg-config ninja-build python3-dev python3-venv
  libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev ffmpeg
  nlohmann-json3-dev libgtest-dev
  iproute2 network-manager socat netcat-openbsd rtsp-server-perl
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
