#!/usr/bin/env python3
"""CPU time per delivered frame and peak memory of a Stream playing a 1080p
H.264 clip, next to the ffmpeg CLI decoding the same clip to rgb24 on one
thread.

The worker paces itself at 40 ms a video packet, so wall time says nothing
about cost: both sides are measured in CPU seconds (user + system, all
threads) and peak resident memory, as getrusage reports them for a child
process.

Usage: python benchmarks/stream_decode.py [--frames N] [--keep DIR]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

STREAM_CHILD = r"""
import json, resource, sys, threading
import _brenlo

def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

stream = _brenlo.Stream("bench", sys.argv[1])
ended = threading.Event()
stream.foolish = lambda name, pts: None
stream.finish = lambda name: ended.set()
before = cpu()
stream.start()
if not ended.wait(float(sys.argv[2])):  # bounded: the clip's length at 25 packets a second, and then some
    sys.exit("the stream did not finish in time")
print(json.dumps({"cpu": cpu() - before, "frames": stream.counter,
                  "width": stream.frame.width(), "height": stream.frame.height()}))
"""

IDLE_CHILD = "import _brenlo; _brenlo.Stream('idle', '')"


def run_measured(arguments):
    """Runs a child to its end; returns (stdout, CPU seconds, peak RSS in MiB)."""
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(arguments, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode()
    if process.returncode != 0:
        sys.exit(f"{arguments[0]} failed with {process.returncode}:\n{text}")
    return text, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def make_clip(folder, frames):
    path = os.path.join(folder, "bench_1080p.mp4")
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
         "-frames:v", str(frames), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", path],
        check=True,
    )  # fmt: skip
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=150, help="length of the clip in frames (default 150)")
    parser.add_argument("--keep", help="make the clip in this folder and keep it")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        folder = options.keep or scratch
        clip = make_clip(folder, options.frames)
        limit = options.frames * 0.04 * 3 + 30

        output, stream_total, stream_rss = run_measured([sys.executable, "-c", STREAM_CHILD, clip, str(limit)])
        stream = json.loads(output.strip().splitlines()[-1])
        _, idle_cpu, idle_rss = run_measured([sys.executable, "-c", IDLE_CHILD])
        _, ffmpeg_cpu, ffmpeg_rss = run_measured(
            ["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", clip,
             "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", "/dev/null"]
        )  # fmt: skip

    frames = stream["frames"]
    stream_per_frame = stream["cpu"] / frames
    ffmpeg_per_frame = ffmpeg_cpu / frames
    print(f"clip: {stream['width']}x{stream['height']} H.264, {frames} frames")
    print(f"{'':28}{'CPU s/frame':>14}{'peak RSS MiB':>14}")
    print(f"{'Stream (decode + rgb24)':28}{stream_per_frame:14.5f}{stream_rss:14.1f}")
    print(f"{'  interpreter + import only':28}{'':14}{idle_rss:14.1f}")
    print(f"{'ffmpeg -threads 1 to rgb24':28}{ffmpeg_per_frame:14.5f}{ffmpeg_rss:14.1f}")
    print(f"CPU ratio Stream / ffmpeg: {stream_per_frame / ffmpeg_per_frame:.2f}")
    print(f"memory ratio (Stream above the idle interpreter) / ffmpeg: {(stream_rss - idle_rss) / ffmpeg_rss:.2f}")
    print(f"(Stream child in all, start-up and import included: {stream_total:.2f} CPU s; idle child {idle_cpu:.2f})")


if __name__ == "__main__":
    main()
