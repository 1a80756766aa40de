#!/usr/bin/env bash
# Sets everything up, then runs the native tests (CTest) and the Python tests
# (pytest) under each CPython version. Usage: scripts/test.sh [VERSION ...]
#
# scripts/test.sh --sanitize [VERSION] runs both instead on the build with
# AddressSanitizer and UndefinedBehaviorSanitizer, under one interpreter (3.12
# unless named). Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

# A new compiler warning fails the run.
export BRENLO_WERROR=${BRENLO_WERROR:-ON}

scripts/setup-system.sh

if [ "${1:-}" = --sanitize ]; then
  version=${2:-3.12}
  scripts/build.sh --sanitize "$version"
  # Python is not instrumented, so its interpreter must load the sanitizer
  # runtime of the compiler that made the build first, and the C++ runtime
  # with it: the runtime finds the C++ exception entry only among libraries
  # loaded before it starts.
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/sanitize/CMakeCache.txt)
  preload=""
  for library in libasan.so libstdc++.so; do
    path=$("$compiler" -print-file-name="$library")
    if [ ! -e "$path" ]; then
      echo "$compiler has no $library" >&2
      exit 1
    fi
    preload="$preload${preload:+ }$path"
  done

  # Every report halts; the one suppression is explained in the file.
  ubsan="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan-suppressions.txt"

  echo "== native tests, sanitizer build"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS="$ubsan" \
    ctest --test-dir build/sanitize --output-on-failure --timeout 300

  echo "== Python tests under $version, sanitizer build"
  # CPython and numpy leave memory behind at exit by design, so leaks are
  # looked for in the native tests only. Python's own allocator would hide its
  # objects from AddressSanitizer. The interpreters of this build drop
  # LD_PRELOAD as they start; BRENLO_PRELOAD tells the tests what to hand to
  # the child interpreters they start. pytest captures only Python's output,
  # so that a report from its own process, which ends it, is not lost with its
  # captured output; a report anywhere in the log fails the run. The time limit
  # turns a hang into a failure.
  log=build/sanitize/pytest.log
  (cd tests/python &&
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS="$ubsan" PYTHONMALLOC=malloc BRENLO_PRELOAD="$preload" \
      timeout -k 30 30m env LD_PRELOAD="$preload" \
      ../../.venv/sanitize/bin/python -m pytest -q -p no:cacheprovider --capture=sys) 2>&1 | tee "$log"
  if grep -qE '^==[0-9]+==ERROR: [A-Za-z]+Sanitizer|: runtime error: ' "$log"; then
    echo "sanitizer report in the Python tests: the run fails" >&2
    exit 1
  fi
  exit 0
fi

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.10 3.11 3.12 3.13)
scripts/build.sh "${versions[@]}"

# Every build for a CPython version (not the sanitizer build), so that each
# interpreter can be shown the others' modules.
export BRENLO_BUILDS="$(ls -d "$PWD"/build/3.*/python/_brenlo*.so 2>/dev/null | paste -sd: -)"

for version in "${versions[@]}"; do
  echo "== native tests, build for $version"
  ctest --test-dir "build/$version" --output-on-failure --timeout 300
  echo "== Python tests under $version"
  (cd tests/python && "../../.venv/$version/bin/python" -m pytest -q -p no:cacheprovider)
done
