#!/usr/bin/env bash
# Sets everything up, then runs the native tests (CTest) and the Python tests
# (pytest) under each CPython version. Usage: scripts/test.sh [VERSION ...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-system.sh
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)
scripts/build.sh "${versions[@]}"

# Every build, so that each interpreter can be shown the others' modules.
export BRENLO_BUILDS="$(ls -d "$PWD"/build/*/python/_brenlo*.so 2>/dev/null | paste -sd: -)"

for version in "${versions[@]}"; do
  echo "== native tests, build for $version"
  ctest --test-dir "build/$version" --output-on-failure --timeout 300
  echo "== Python tests under $version"
  (cd tests/python && "../../.venv/$version/bin/python" -m pytest -q -p no:cacheprovider)
done
