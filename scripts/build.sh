#!/usr/bin/env bash
# Builds and installs the module into one virtual environment per CPython
# version: .venv/<version>, with its CMake build (native tests included) in
# build/<version>. Usage: scripts/build.sh [VERSION ...]  (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)

interpreter_for() {
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  ls -d "$root"/versions/"$1".*/bin/python3 2>/dev/null | sort -V | tail -n 1
}

for version in "${versions[@]}"; do
  python=$(interpreter_for "$version")
  if [ -z "$python" ]; then
    echo "no CPython $version found under pyenv" >&2
    exit 1
  fi
  venv=".venv/$version"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$venv/bin/python" -m pip install -q --disable-pip-version-check pytest numpy
  echo "== building for $("$venv/bin/python" --version)"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check . \
    --config-settings=build-dir="build/$version" --config-settings=cmake.define.BRENLO_TESTS=ON
done
