"""start() on an object whose worker winds down (`running` cleared, or a
stop() that ran out of time): the new worker starts once the old one has
ended, and from inside the old worker's own callback start() says why it
cannot."""

import socket
import threading
import time

import pytest

import _brenlo
from nethelpers import (WAIT, Collector, exchange, listener_probe, running_server, send_to_listener_until,
                        start_server)
from streams import Recorder


def server_probe():
    server, port = start_server(serverCallback=lambda request: "again " + request)
    return server, lambda: exchange(port, b"x\r\n") == b"again x"


@pytest.mark.parametrize("make", [server_probe, listener_probe], ids=["server", "listener"])
def test_start_right_after_running_is_cleared_starts_a_new_worker(make):
    obj, works = make()
    try:
        assert works()
        for _ in range(3):
            obj.running = False
            obj.start()
            assert obj.running
            assert works()
    finally:
        obj.stop()


def stream_probe(clips):
    """A started Stream and a check that a worker of it delivers pictures."""
    stream = _brenlo.Stream("cam", clips.long)
    pictures = Collector()
    stream.foolish = lambda name, pts: pictures(pts)
    stream.start()

    def plays():
        before = len(pictures.items)
        return len(pictures.wait_for(before + 1)) > before

    return stream, plays


@pytest.mark.parametrize(
    "make, rounds",
    [
        (lambda clips: server_probe(), 60),
        (lambda clips: listener_probe(), 40),
        (stream_probe, 20),  # paced at 40 ms a picture
    ],
    ids=["server", "listener", "stream"],
)
def test_start_running_false_start_at_once_ends_with_a_worker_running(make, rounds, clips):
    obj, works = make(clips)
    try:
        assert works()
        for done in range(rounds):
            obj.running = False
            obj.start()  # waits for the worker that serves, starts a new one
            # The new worker's thread has usually not begun yet: it must be
            # waited for as well, not taken for one that runs.
            obj.running = False
            obj.start()
            assert obj.running is True, f"stopped after {done} rounds"
            assert works(), f"no worker serves after {done} rounds"
    finally:
        if isinstance(obj, _brenlo.Stream):
            obj.running = False
        else:
            obj.stop()


def test_stream_starts_again_right_after_running_is_cleared(clips, capfd):
    short = clips.short  # made now: making it later would give the old worker time to end
    stream = _brenlo.Stream("cam", clips.long)
    recorder = Recorder(stream)
    stream.start()
    deadline = time.monotonic() + WAIT
    while stream.counter == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    stream.running = False
    stream.filename = short
    stream.start()
    deadline = time.monotonic() + 30
    while len(recorder.finishes) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert recorder.finishes == ["cam", "cam"]
    assert capfd.readouterr().out == "EOF\n"  # the second worker played the short clip to its end


def test_start_after_a_stop_that_ran_out_waits_for_the_old_worker():
    entered, released = threading.Event(), threading.Event()

    def answer(request):
        entered.set()
        released.wait(30)  # held past the 5 s that stop() waits
        return "slow " + request

    server, port = start_server(serverCallback=answer)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as peer:
        peer.sendall(b"a\r\n")
        assert entered.wait(WAIT)
        with pytest.raises(RuntimeError, match="server socket close time out error"):
            server.stop()
        server.serverCallback = lambda request: "new " + request
        threading.Timer(0.5, released.set).start()
        server.start()  # waits, without the interpreter lock, for the old worker to end
        assert peer.recv(100) == b"slow a"
    try:
        assert exchange(port, b"b\r\n") == b"new b"
    finally:
        server.stop()


def test_start_inside_the_worker_that_winds_down_raises_and_says_why():
    def answer(request):
        server.running = False
        server.start()
        return "unreachable"

    with running_server(answer) as (server, port, reports):
        assert exchange(port, b"x\r\n") == b""
        [report] = reports.wait_for(1)
        # The text of the Python error, then its traceback.
        assert report.startswith(
            "Server exception: RuntimeError: start() inside the worker that winds down: it cannot wait for itself\n")


# Each maker starts an object whose worker is held inside a callback until
# `release` is set; returns (object, release, a check that a worker serves).
def held_server(clips):
    entered, release = threading.Event(), threading.Event()

    def answer(request):
        if request == "hold":
            entered.set()
            release.wait(WAIT)
        return "again " + request

    server, port = start_server(serverCallback=answer)
    peer = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    peer.sendall(b"hold\r\n")
    assert entered.wait(WAIT)
    return server, release, lambda: exchange(port, b"x\r\n") == b"again x"


def held_listener(clips):
    entered, release = threading.Event(), threading.Event()

    def hold(text):
        if text == "hold":
            entered.set()
            release.wait(WAIT)

    listener, receives = listener_probe()
    probe_callback = listener.listenCallback
    listener.listenCallback = hold
    assert send_to_listener_until(entered, "hold")

    def restore():
        listener.listenCallback = probe_callback
        return receives()

    return listener, release, restore


def held_stream(clips):
    entered, release = threading.Event(), threading.Event()
    stream = _brenlo.Stream("cam", clips.long)
    counted = Collector()

    def hold(name, pts):
        if not entered.is_set():
            entered.set()
            release.wait(WAIT)
        counted(pts)

    stream.foolish = hold
    stream.start()
    assert entered.wait(WAIT)

    def plays():
        before = len(counted.items)
        return len(counted.wait_for(before + 1)) > before

    return stream, release, plays


@pytest.mark.parametrize("make", [held_server, held_listener, held_stream], ids=["server", "listener", "stream"])
def test_two_starts_at_once_while_the_worker_winds_down(make, clips):
    obj, release, works = make(clips)
    failures = Collector()

    def start():
        try:
            obj.start()
        except Exception as error:  # reported to the test below
            failures(repr(error))

    try:
        obj.running = False
        callers = [threading.Thread(target=start) for _ in range(2)]
        for caller in callers:
            caller.start()
        time.sleep(0.2)  # both callers are usually waiting by now
        release.set()
        for caller in callers:
            caller.join(30)
        # One starts the next worker; the other leaves that one alone instead
        # of waiting 10 s for it and raising.
        assert not any(caller.is_alive() for caller in callers)
        assert failures.items == []
        assert obj.running is True
        assert works()
    finally:
        release.set()
        if isinstance(obj, _brenlo.Stream):
            obj.running = False
        else:
            obj.stop()
