"""A healthy live source plays on for as long as it lasts: the 5 s limit of
the input bounds each blocking operation, not the whole run. Everything is
served on 127.0.0.1 by child processes that the test starts and ends."""

import contextlib
import fcntl
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

import _brenlo
from nethelpers import WAIT, listen_port, listening
from streams import Recorder, wait_until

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


@contextlib.contextmanager
def listening_child(command, count, cwd):
    """A child that listens on `count` TCP ports chosen here, its command line
    being command(*ports); yields the ports. A child that ends at once, as when
    one of them was taken since it was chosen, is started again on others."""
    for _ in range(5):
        ports = [listen_port() for _ in range(count)]
        with child(command(*ports), cwd=cwd) as process:
            wait_until(lambda: all(map(listening, ports)) or process.poll() is not None, 20,
                       "the child to listen", pause=0.05)
            if process.poll() is None:
                yield ports
                return
    pytest.fail("the child never stayed up to listen")


def answers(port, request, expected):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as connection:
            connection.sendall(request)
            return connection.recv(256).startswith(expected)
    except OSError:
        return False


@contextlib.contextmanager
def hls_source(folder):
    with child(["ffmpeg", "-nostdin", "-v", "error", *SOURCE, "-f", "hls", "-hls_time", "1", "-hls_list_size", "5",
                "-hls_flags", "delete_segments", "live.m3u8"], cwd=folder), \
            listening_child(lambda port: [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)], 1,
                            folder) as (port,):  # fmt: skip
        playlist = os.path.join(folder, "live.m3u8")

        def ready():
            if not os.path.exists(playlist):
                return False
            with open(playlist) as text:
                segments = sum(line.strip().endswith(".ts") for line in text)
            return segments >= 2 and answers(port, b"GET /live.m3u8 HTTP/1.0\r\n\r\n", b"HTTP/1.0 200")

        wait_until(ready, 20, "the live playlist", pause=0.1)
        yield f"http://127.0.0.1:{port}/live.m3u8"


# Debian's rtsp-server-perl, receiving on the RTP ports given as the first
# argument. The server's own command cannot be told them for good: it goes
# back to 20000 whenever it has no stream.
RTSP_SERVER = """
use AnyEvent;
use RTSP::Server;
$RTSP::Server::RTP_START_PORT = shift @ARGV;
my $server = RTSP::Server->new_with_options(rtp_start_port => $RTSP::Server::RTP_START_PORT);
$server->listen;
AnyEvent->condvar->recv;
"""


def udp_ports_free(first, count):
    with contextlib.ExitStack() as sockets:
        for port in range(first, first + count):
            probe = sockets.enter_context(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


@contextlib.contextmanager
def rtp_ports_lock():
    """Held from choosing an RTSP server's RTP ports until the server has
    taken them, so that servers started at the same time (pytest -n) never
    choose the same ones."""
    with open(os.path.join(tempfile.gettempdir(), "brenlo-rtsp-ports.lock"), "w") as lock:
        deadline = time.monotonic() + 120  # each holder needs a few seconds at most
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail("timed out waiting for the RTP port lock")
                time.sleep(0.05)
        yield


def free_rtp_ports():
    """The first of four free UDP ports: the server receives on the first two
    and sends to its clients from the next two. Below 5000, where neither
    ffmpeg's RTP ports nor the kernel's own choices lie; a multiple of 4, so
    that two servers' ports never overlap."""
    for _ in range(200):
        port = random.randrange(3000, 5000, 4)
        if udp_ports_free(port, 4):
            return port
    pytest.fail("no four free UDP ports for RTP")


@contextlib.contextmanager
def rtsp_source(folder):
    if shutil.which("rtsp-server-perl") is None:
        pytest.skip("Debian's rtsp-server-perl is not installed")
    with contextlib.ExitStack() as running:
        with rtp_ports_lock():
            rtp_port = free_rtp_ports()
            client_port, source_port = running.enter_context(listening_child(
                lambda client_port, source_port: [
                    "perl", "-e", RTSP_SERVER, str(rtp_port), "--clientport", str(client_port),
                    "--serverport", str(source_port), "--client_listen_address", "127.0.0.1",
                    "--source_listen_address", "127.0.0.1"], 2, folder))  # fmt: skip
            url = f"rtsp://127.0.0.1:{client_port}/live"
            wait_until(lambda: answers(source_port, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", b"RTSP/1.0"), 20,
                       "the RTSP server", pause=0.1)
            running.enter_context(child(["ffmpeg", "-nostdin", "-v", "error", *SOURCE, "-f", "rtsp",
                                         f"rtsp://127.0.0.1:{source_port}/live"], cwd=folder))  # fmt: skip
            describe = f"DESCRIBE {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode()
            wait_until(lambda: answers(client_port, describe, b"RTSP/1.0 200"), 20, "the published stream", pause=0.1)
            # Recording: the server has taken its receiving ports.
            wait_until(lambda: not udp_ports_free(rtp_port, 2), 20, "the server's RTP ports", pause=0.1)
        yield url


@pytest.mark.parametrize("source", [hls_source, rtsp_source], ids=["hls", "rtsp"])
def test_live_source_plays_past_five_seconds(ffmpeg, tmp_path, capfd, source):
    with source(str(tmp_path)) as url:
        stream = _brenlo.Stream("live", url)
        recorder = Recorder(stream)
        started = time.monotonic()
        stream.start()
        try:
            wait_until(lambda: stream.counter > 0 or recorder.finished.is_set(), 20, "the first packet", pause=0.1)
            time.sleep(max(0.0, started + PLAY_FOR - time.monotonic()))
            assert not recorder.finished.is_set(), capfd.readouterr().out
            counted = stream.counter
            # Packets come a segment at a time: give the next one time to come.
            wait_until(lambda: stream.counter > counted or recorder.finished.is_set(), WAIT,
                       "the counter to grow", pause=0.1)
            assert not recorder.finished.is_set(), capfd.readouterr().out
        finally:
            stream.running = False
            # A read blocks for at most one segment, or until the 5 s limit.
            recorder.wait(20)

    assert recorder.finishes == ["live"]
    assert recorder.errors == []
    assert capfd.readouterr().out == ""
