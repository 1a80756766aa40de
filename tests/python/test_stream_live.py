"""A healthy live source plays on for as long as it lasts: the 5 s limit of
the input bounds each blocking operation, not the whole run. Everything is
served on 127.0.0.1 by child processes that the test starts and ends."""

import contextlib
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

import _brenlo
from conftest import free_port
from streams import Recorder

# Past the 5-6 s after which a limit counted from the start would end the run.
PLAY_FOR = 9
SOURCE = ["-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
          "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-pix_fmt", "yuv420p"]  # fmt: skip


@contextlib.contextmanager
def child(arguments, cwd=None):
    """A child process that is ended, however the test ends."""
    process = subprocess.Popen(arguments, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        yield process
    finally:
        process.terminate()
        try:
            process.wait(5)  # each of them exits at once on SIGTERM
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.1)


def answers(port, request, expected):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as connection:
            connection.sendall(request)
            return connection.recv(256).startswith(expected)
    except OSError:
        return False


@contextlib.contextmanager
def hls_source(folder):
    port = free_port()
    with child(["ffmpeg", "-nostdin", "-v", "error", *SOURCE, "-f", "hls", "-hls_time", "1", "-hls_list_size", "5",
                "-hls_flags", "delete_segments", "live.m3u8"], cwd=folder), \
            child([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)], cwd=folder):  # fmt: skip
        playlist = os.path.join(folder, "live.m3u8")

        def ready():
            if not os.path.exists(playlist):
                return False
            with open(playlist) as text:
                segments = sum(line.strip().endswith(".ts") for line in text)
            return segments >= 2 and answers(port, b"GET /live.m3u8 HTTP/1.0\r\n\r\n", b"HTTP/1.0 200")

        wait_for(ready, 20, "the live playlist")
        yield f"http://127.0.0.1:{port}/live.m3u8"


@contextlib.contextmanager
def rtsp_source(folder):
    server = shutil.which("rtsp-server-perl")
    if server is None:
        pytest.skip("Debian's rtsp-server-perl is not installed")
    client_port, source_port = free_port(), free_port()
    with child([server, "--clientport", str(client_port), "--serverport", str(source_port),
                "--client_listen_address", "127.0.0.1", "--source_listen_address", "127.0.0.1"], cwd=folder):  # fmt: skip
        wait_for(lambda: answers(source_port, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", b"RTSP/1.0"), 20,
                 "the RTSP server")
        url = f"rtsp://127.0.0.1:{client_port}/live"
        with child(["ffmpeg", "-nostdin", "-v", "error", *SOURCE, "-f", "rtsp",
                    f"rtsp://127.0.0.1:{source_port}/live"], cwd=folder):  # fmt: skip
            describe = f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode()
            wait_for(lambda: answers(client_port, describe, b"RTSP/1.0 200"), 20, "the published stream")
            yield url


@pytest.mark.parametrize("source", [hls_source, rtsp_source], ids=["hls", "rtsp"])
def test_live_source_plays_past_five_seconds(ffmpeg, tmp_path, capfd, source):
    with source(str(tmp_path)) as url:
        stream = _brenlo.Stream("live", url)
        recorder = Recorder(stream)
        started = time.monotonic()
        stream.start()
        try:
            wait_for(lambda: stream.counter > 0 or recorder.finished.is_set(), 20, "the first packet")
            time.sleep(max(0.0, started + PLAY_FOR - time.monotonic()))
            assert not recorder.finished.is_set(), capfd.readouterr().out
            counted = stream.counter
            time.sleep(1.5)
            assert stream.counter > counted, "the counter stopped growing"
            assert not recorder.finished.is_set(), capfd.readouterr().out
        finally:
            stream.running = False
            # A read blocks for at most one segment, or until the 5 s limit.
            recorder.wait(20)

    assert recorder.finishes == ["live"]
    assert recorder.errors == []
    assert capfd.readouterr().out == ""
