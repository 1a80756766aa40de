"""Plays a file or URL through _brenlo.Stream, shows progress and writes the
newest picture as a PNG now and then and once more at the end.

    python examples/play_stream.py SOURCE [--output DIR] [--every SECONDS]
"""

import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
from PIL import Image
from tqdm import tqdm

import _brenlo


def count_video_packets(source):
    """The number of video packets of a local file, or None when unknown."""
    if not os.path.isfile(source) or shutil.which("ffprobe") is None:
        return None
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
         "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", source],
        capture_output=True, text=True, timeout=60,
    )
    text = result.stdout.strip()
    return int(text) if text.isdigit() else None


def save_picture(frame, path):
    """Writes the frame's pixels as they are in its buffer (no copy until PIL)."""
    snapshot = _brenlo.Frame(frame)  # own reference: the worker may move on meanwhile
    if snapshot.width() == 0 or snapshot.height() == 0:
        return False
    pixels = np.asarray(snapshot)  # (height, width, 3) view of the picture
    Image.fromarray(pixels, "RGB").save(path)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", help="media file or URL")
    parser.add_argument("--output", default=".", help="folder for the PNG pictures")
    parser.add_argument("--every", type=float, default=2.0, help="seconds between pictures")
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)

    ended = threading.Event()
    problems = []
    stream = _brenlo.Stream("demo", args.source)
    progress = tqdm(total=count_video_packets(args.source), unit="packet", desc="playing")

    stream.foolish = lambda name, pts: progress.update(1)
    stream.showError = lambda name, text, message, tag: problems.append(f"{text} ({message})")
    stream.finish = lambda name: ended.set()
    stream.start()

    written = 0
    next_picture = time.monotonic() + args.every
    try:
        while not ended.wait(0.1):
            if time.monotonic() >= next_picture:
                next_picture += args.every
                path = os.path.join(args.output, f"picture-{written:03d}.png")
                if save_picture(stream.frame, path):
                    written += 1
    except KeyboardInterrupt:
        stream.running = False
        ended.wait(10)
    finally:
        progress.close()

    final = os.path.join(args.output, "last.png")
    if save_picture(stream.frame, final):
        written += 1
        print(f"last picture: {final} ({stream.frame.width()}x{stream.frame.height()})")
    print(f"{stream.counter} video packets, {written} pictures written to {args.output}")
    for problem in problems:
        print(f"error: {problem}", file=sys.stderr)
    return 1 if problems or stream.counter == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
