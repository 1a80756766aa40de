#!/usr/bin/env bash
# Prints the path of a CPython VERSION (3.10 ... 3.13) that can build the
# module: one with its C headers and the venv module. Usage:
# scripts/find-python.sh VERSION
#
# Looks, in this order, at the interpreters named in BRENLO_PYTHONS (a
# colon-separated list of paths or command names), at pyenv's versions, and at
# pythonVERSION and python3 on PATH; the first usable one wins.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: scripts/find-python.sh VERSION" >&2
  exit 2
fi
version=$1

candidates() {
  local entries root
  IFS=: read -r -a entries <<< "${BRENLO_PYTHONS:-}"
  printf '%s\n' "${entries[@]}"
  # pyenv's own folder, even when pyenv is not on PATH; the newest patch first.
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  ls -d "$root"/versions/"$version".*/bin/python3 2>/dev/null | sort -rV || true
  command -v "python$version" python3 2>/dev/null || true
}

# A pyenv shim or a python3 of another version answers too, so each one is
# asked what it is.
usable() {
  "$1" - "$version" > /dev/null 2>&1 << 'EOF'
import os, platform, sys, sysconfig
import ensurepip, venv
sys.exit(not (platform.python_implementation() == "CPython"
              and "%d.%d" % sys.version_info[:2] == sys.argv[1]
              and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))))
EOF
}

while read -r candidate; do
  [ -n "$candidate" ] || continue
  if usable "$candidate"; then
    command -v "$candidate"
    exit 0
  fi
done < <(candidates)

cat >&2 << EOF
no usable CPython $version found: it needs its C headers and the venv module.
Install it with pyenv ("pyenv install $version"), or as Debian's python$version,
python$version-dev and python$version-venv, or name it in BRENLO_PYTHONS
(for example BRENLO_PYTHONS=/opt/python$version/bin/python3).
EOF
exit 1
