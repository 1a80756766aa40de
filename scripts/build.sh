#!/usr/bin/env bash
# Builds and installs the module into one virtual environment per CPython
# version: .venv/<version>, with its CMake build (native tests included) in
# build/<version>. Usage: scripts/build.sh [VERSION ...]  (default: all four)
# scripts/find-python.sh says where each interpreter is looked for.
#
# scripts/build.sh --sanitize VERSION makes the AddressSanitizer and
# UndefinedBehaviorSanitizer build instead, for that one interpreter, in
# .venv/sanitize and build/sanitize.
#
# BRENLO_WERROR=ON makes every compiler warning an error (the CMake option
# BRENLO_WERROR), in both kinds of build; scripts/test.sh sets it.
set -euo pipefail
cd "$(dirname "$0")/.."

werror=${BRENLO_WERROR:-OFF}

sanitize=false
if [ "${1:-}" = --sanitize ]; then
  sanitize=true
  shift
  if [ $# -ne 1 ]; then
    echo "usage: scripts/build.sh --sanitize VERSION" >&2
    exit 2
  fi
fi

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)

for version in "${versions[@]}"; do
  python=$(scripts/find-python.sh "$version")
  name=$version
  kind=""
  settings=(--config-settings=cmake.define.BRENLO_TESTS=ON --config-settings=cmake.define.BRENLO_WERROR="$werror")
  if $sanitize; then
    name=sanitize
    kind=", with sanitizers"
    # Debug information for the reports' stacks; a Release build would also
    # have its module stripped.
    settings+=(--config-settings=cmake.define.BRENLO_SANITIZE=ON --config-settings=cmake.build-type=RelWithDebInfo)
  fi
  venv=".venv/$name"
  settings+=(--config-settings=build-dir="build/$name")

  # The sanitizer build may have been made for another interpreter before.
  if $sanitize && [ -x "$venv/bin/python" ] &&
    [ "$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$version" ]; then
    rm -rf "$venv" "build/$name"
  fi
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$venv/bin/python" -m pip install -q --disable-pip-version-check pytest numpy
  echo "== building for $("$venv/bin/python" --version)$kind"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check . "${settings[@]}"

  if $sanitize; then
    # Every interpreter of this environment forgets the sanitizer preload as it
    # starts, so the programs it runs (ip, nmcli, ffmpeg ...) never inherit it;
    # the tests hand it to the child interpreters they start.
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    echo 'import os; os.environ.pop("LD_PRELOAD", None)' > "$site/brenlo_sanitize.pth"
  fi
done
