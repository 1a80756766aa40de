"""Watching a Stream from a test: its callbacks recorded, its end awaited."""

import os
import re
import threading
import time

import pytest

import _brenlo

# Generous bound for a worker to play one of the test clips to its end: the
# worker paces itself at 40 ms a video packet.
PLAY_LIMIT = 30

# The worker's report of a packet that fails to decode, its extra line end
# included.
DECODE_FAILURE = re.compile(r"video decode exception: .+\n\n")


def wait_until(condition, limit, what, pause=0.01):
    """Polls `condition` every `pause` seconds; fails the test after `limit`."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(pause)


def running_threads():
    """How many threads this process has; a stream's worker is one of them."""
    return len(os.listdir("/proc/self/task"))


class Recorder:
    """Installs recording callbacks on `stream`. It holds no reference to the
    stream, so dropping the stream destroys it."""

    def __init__(self, stream, foolish=True, show_error=True):
        self.finished = threading.Event()
        self.finishes = []
        self.progress = []
        self.errors = []
        stream.finish = self.on_finish
        if foolish:
            stream.foolish = self.on_foolish
        if show_error:
            stream.showError = self.on_show_error

    def on_finish(self, name):
        self.finishes.append(name)
        self.finished.set()

    def on_foolish(self, name, pts):
        self.progress.append((name, pts))

    def on_show_error(self, name, text, message, tag):
        self.errors.append((name, text, message, tag))

    def wait(self, limit=PLAY_LIMIT):
        assert self.finished.wait(limit), "the worker did not finish in time"


def play(filename, name="cam", **options):
    """Runs a stream over `filename` to its end; returns (stream, recorder)."""
    stream = _brenlo.Stream(name, filename)
    recorder = Recorder(stream, **options)
    stream.start()
    recorder.wait()
    return stream, recorder


def play_watching(filename, name="cam"):
    """Like play(), but `foolish` notes the stream's picture after each video
    packet; returns (stream, recorder, pictures) with (pts, width, height)
    for each packet, an empty picture giving width and height 0."""
    stream = _brenlo.Stream(name, filename)
    recorder = Recorder(stream, foolish=False)
    live = stream.frame
    pictures = []
    stream.foolish = lambda name, pts: pictures.append((live.pts(), live.width(), live.height()))
    stream.start()
    try:
        recorder.wait()
    finally:
        stream.foolish = None  # the callback holds the stream through `live`
    return stream, recorder, pictures
