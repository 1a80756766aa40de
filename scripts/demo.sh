#!/usr/bin/env bash
# Sets everything up, then plays a source through Stream and writes pictures.
# Usage: scripts/demo.sh [FILE-OR-URL]  (default: a sample clip made here)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-system.sh
# Any one of the four interpreters will do, the newest first.
version=""
for candidate in 3.13 3.12 3.11 3.10; do
  if scripts/find-python.sh "$candidate" > /dev/null 2>&1; then
    version=$candidate
    break
  fi
done
if [ -z "$version" ]; then
  echo "the demo needs one of CPython 3.10 to 3.13, with its C headers and the venv module (see README.md)" >&2
  exit 1
fi
scripts/build.sh "$version"
venv=".venv/$version"
"$venv/bin/python" -m pip install -q --disable-pip-version-check numpy Pillow tqdm

mkdir -p demo-output
source="${1:-}"
if [ -z "$source" ]; then
  source=demo-output/sample.mp4
  [ -f "$source" ] || ffmpeg -loglevel error -y \
    -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 8 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$source"
fi
"$venv/bin/python" examples/play_stream.py "$source" --output demo-output
