"""Small clips made with the ffmpeg command, and a helper that plays one."""

import subprocess
import threading

import pytest

import _brenlo

# Long enough for a stream to run for a moment (the worker paces each packet
# at 40 ms), short enough to keep the tests quick.
FRAMES = 10


def make_clip(ffmpeg, path, size, pix_fmt):
    subprocess.run(
        [ffmpeg, "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size={size}:rate=25",
         "-frames:v", str(FRAMES), "-c:v", "libx264", "-pix_fmt", pix_fmt, str(path)],
        check=True, timeout=120)
    return str(path)


@pytest.fixture(scope="session")
def clip(ffmpeg, tmp_path_factory):
    """128 x 96: rows of 384 bytes, which need no padding."""
    return make_clip(ffmpeg, tmp_path_factory.mktemp("clips") / "clip.mp4", "128x96", "yuv420p")


@pytest.fixture(scope="session")
def padded_clip(ffmpeg, tmp_path_factory):
    """An odd width (161 x 97, so 4:4:4): its RGB rows are padded."""
    return make_clip(ffmpeg, tmp_path_factory.mktemp("clips") / "odd.mp4", "161x97", "yuv444p")


def play_to_end(source, timeout=30):
    """A stream that has played `source` to its end, holding the last picture."""
    stream = _brenlo.Stream("cam", source)
    ended = threading.Event()
    stream.foolish = lambda name, pts: None
    stream.finish = lambda name: ended.set()
    stream.start()
    # The worker needs well under a second for a clip; the bound only catches a hang.
    assert ended.wait(timeout), "the stream did not finish"
    return stream
