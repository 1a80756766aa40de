"""Workers and object lifetimes: stop hand-shakes, `running` from Python,
second start(), dropping objects whose workers run, interpreter exit."""

import errno
import os
import socket
import sys
import textwrap
import threading
import time

import pytest

import _brenlo
from children import run_python
from nethelpers import (WAIT, Collector, Relays, exchange, open_descriptors, receive_all, running_server,
                        send_to_listener_until, start_server, udp_sockets, wait_listening)

# Runs in a child: `make()` starts an object whose worker is inside a slow
# Python callback; dropping it must wait for that callback without holding
# the interpreter lock, so the ticker keeps counting. The callback returns
# only once the ticker has counted on while the drop runs.
DROP_WHILE_BUSY = """
import socket, threading, time, _brenlo
from nethelpers import WAIT, start_server
entered, dropping, returned = threading.Event(), threading.Event(), threading.Event()
ticks = before = 0

def slow(text):
    entered.set()
    deadline = time.monotonic() + 3 * WAIT
    while not (dropping.is_set() and ticks >= before + 10) and time.monotonic() < deadline:
        time.sleep(0.01)
    returned.set()
    return "done"

{make}

stop_ticking = threading.Event()
def tick():
    global ticks
    while not stop_ticking.is_set():
        ticks += 1
        time.sleep(0.01)
ticker = threading.Thread(target=tick)
ticker.start()

assert entered.wait(WAIT)
before = ticks
dropping.set()
del obj
waited_for_callback = returned.is_set()
during = ticks - before
stop_ticking.set()
ticker.join(WAIT)
{check}
print("ok", during, waited_for_callback)
"""

MAKE_SERVER = """
obj, port = start_server(serverCallback=slow)
peer = socket.create_connection(("127.0.0.1", port), timeout=10)
peer.sendall(b"x\\r\\n")
"""
CHECK_SERVER = """
reply = peer.recv(100)
peer.close()
assert reply == b"done", reply
"""

MAKE_LISTENER = """
obj = _brenlo.Listener(["127.0.0.1"])
obj.listenCallback = slow
obj.start()
sender = _brenlo.Broadcaster(["127.0.0.1"])
sender.enableLoopback(True)
while not entered.is_set():
    sender.send("wake")
    entered.wait(0.2)
"""


@pytest.mark.parametrize("make, check", [(MAKE_SERVER, CHECK_SERVER), (MAKE_LISTENER, "")],
                         ids=["server", "listener"])
def test_dropping_a_busy_worker_object_lets_other_threads_run(make, check):
    code = DROP_WHILE_BUSY.format(make=textwrap.dedent(make), check=textwrap.dedent(check))
    result = run_python(code, timeout=90)
    assert result.returncode == 0, result.stderr
    word, during, waited_for_callback = result.stdout.split()
    assert word == "ok"
    # The deletion waited for the callback, and the ticker ran meanwhile.
    assert waited_for_callback == "True"
    assert int(during) >= 10


def test_dropping_a_server_from_its_own_callback():
    result = run_python(textwrap.dedent("""
        import socket
        from nethelpers import start_server

        def answer(request):
            holder.clear()  # the last reference goes, on the worker thread
            return "bye"

        server, port = start_server(serverCallback=answer)
        holder = [server]
        del server
        with socket.create_connection(("127.0.0.1", port), timeout=10) as peer:
            peer.sendall(b"x\\r\\n")
            assert peer.recv(10) == b"bye"
        print("ok")
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_dropping_a_client_keeps_its_exchanges():
    with running_server(lambda r: (time.sleep(0.3), "answer")[1]) as (_, port, _):
        replies = Collector()
        client = _brenlo.Client(f"127.0.0.1:{port}")
        client.clientCallback = replies
        client.transmit("q\r\n")
        del client
        assert replies.wait_for(1) == ["answer"]


def test_interpreter_exit_with_workers_running():
    result = run_python(textwrap.dedent("""
        import time, _brenlo
        from nethelpers import start_server
        server, port = start_server(serverCallback=lambda r: (time.sleep(0.2), "late")[1])
        listener = _brenlo.Listener(["127.0.0.1"])
        listener.listenCallback = print
        listener.start()
        client = _brenlo.Client("127.0.0.1:%d" % port)
        client.clientCallback = print
        print("leaving", flush=True)  # before the replies, which the callbacks print
        for n in range(3):
            client.transmit("x\\r\\n")
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("leaving\n")
    assert result.stderr == ""


def test_start_stop_cycles_and_exchanges_leave_no_descriptor_open():
    before = open_descriptors()
    server, port = start_server(serverCallback=lambda r: "r")
    listener = _brenlo.Listener(["127.0.0.1"])
    client = _brenlo.Client(f"127.0.0.1:{port}")
    replies, errors, relays = Collector(), Collector(), Relays()
    client.clientCallback, client.errorCallback = relays(replies), relays(errors)
    for cycle in range(3):
        if cycle:
            server.start()
        listener.start()
        for _ in range(5):
            client.transmit("x\r\n")
        assert len(replies.wait_for(5 * (cycle + 1))) == 5 * (cycle + 1)
        server.stop()
        listener.stop()
    client.transmit("refused\r\n")  # fails: its socket must still be closed
    del client
    assert relays.wait(), "the exchanges did not end"  # they close their sockets first
    assert len(errors.items) == 1
    del server, listener
    assert open_descriptors() == before


def test_second_start_starts_no_second_server_worker():
    with running_server(lambda r: "one") as (server, port, reports):
        server.start()  # a second listening socket would fail to bind
        assert server.running
        assert exchange(port, b"a\r\n") == b"one"
        server.stop()
        server.start()  # right after stop(): a new worker
        assert exchange(port, b"b\r\n") == b"one"
    assert reports.items == []


def test_second_start_starts_no_second_listener_worker():
    listener = _brenlo.Listener(["127.0.0.1"])
    received = Collector()
    listener.listenCallback = received
    others = set(udp_sockets(8080))
    listener.start()
    listener.start()
    try:
        # two workers would mean two sockets, each given every datagram
        assert len(set(udp_sockets(8080)) - others) == 1
        sender = _brenlo.Broadcaster(["127.0.0.1"])
        sender.enableLoopback(True)
        token, after = "once-%d" % os.getpid(), "after-%d" % os.getpid()
        sender.send(token)
        sender.send(after)  # taken after the token by every socket
        received.wait_until(lambda items: after in items)
        assert received.items.count(token) == 1
    finally:
        listener.stop()


def test_running_false_from_python_ends_the_server_worker():
    with running_server(lambda r: "x") as (server, port, _):
        server.running = False
        # Looked at without connecting: a connection could be caught in the
        # backlog as the socket closes.
        assert wait_listening(port, state=False), "the listening socket stayed open"
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        assert server.running is False
    # running_server's stop() found the socket closed


def test_running_false_from_python_ends_the_listener_worker():
    listener = _brenlo.Listener(["127.0.0.1"])
    listener.start()
    assert listener.running is True
    listener.running = False
    started = time.monotonic()
    listener.stop()  # raises unless the worker closed its socket
    assert time.monotonic() - started < 4


class Ticker:
    """Another Python thread that counts while it gets the interpreter lock."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(0.005)

    def advanced_by(self, count, since):
        """Waits, bounded, until the ticker has counted `count` beyond `since`."""
        deadline = time.monotonic() + WAIT
        while self.ticks < since + count and time.monotonic() < deadline:
            time.sleep(0.005)
        return self.ticks - since

    def close(self):
        self._stop.set()
        self._thread.join(WAIT)


@pytest.mark.parametrize("kind", ["server", "listener"])
def test_stop_waits_for_a_busy_callback_without_freezing_python(kind):
    # The callback returns only once another Python thread has run after
    # stop() began: a stop() that held the interpreter lock would keep both
    # waiting and give up with its time-out error.
    ticker = Ticker()
    entered, stopping = threading.Event(), threading.Event()
    ticks_at_stop = []
    during_stop = Collector()

    def busy(text):
        entered.set()
        assert stopping.wait(WAIT)
        during_stop(ticker.advanced_by(20, ticks_at_stop[0]))
        return "finally"

    try:
        if kind == "server":
            obj, port = start_server(serverCallback=busy)
            peer = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            peer.sendall(b"x\r\n")
            assert entered.wait(WAIT)
        else:
            obj = _brenlo.Listener(["127.0.0.1"])
            obj.listenCallback = busy
            obj.start()
            assert send_to_listener_until(entered, "wake")
        ticks_at_stop.append(ticker.ticks)
        stopping.set()
        obj.stop()  # raises if the worker has not ended
        assert during_stop.items[0] >= 20
        assert obj.running is False
        if kind == "server":
            assert receive_all(peer) == b"finally"
            peer.close()
    finally:
        ticker.close()


def test_stop_from_inside_the_servers_own_callback_returns_at_once():
    outcomes = Collector()

    def answer(request):
        if request == "quit":
            started = time.monotonic()
            try:
                server.stop()
                outcomes(("returned", time.monotonic() - started))
            except Exception as error:  # reported to the test below
                outcomes(("raised", str(error)))
        return "bye " + request

    with running_server(answer) as (server, port, reports):
        assert exchange(port, b"quit\r\n") == b"bye quit"
        [(outcome, detail)] = outcomes.wait_for(1)
        assert outcome == "returned", detail
        assert detail < 2.0  # it waited for nothing; the old wait took 5 s
        assert server.running is False
    # running_server's stop() raises unless the worker ended after the callback
    assert reports.items == []


@pytest.mark.parametrize("kind", ["server", "listener"])
def test_stop_after_a_failed_start_returns_at_once(kind):
    if kind == "server":
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        obj = _brenlo.Server("127.0.0.1", taken.getsockname()[1])
        expected = "server bind exception : " + os.strerror(errno.EADDRINUSE)
    else:
        taken = None
        obj = _brenlo.Listener(["192.0.2.1"])  # no interface has that address
        expected = "listener add multicast membership error : " + os.strerror(errno.ENODEV)
    try:
        with pytest.raises(RuntimeError) as failure:
            obj.start()
        assert str(failure.value) == expected
        for _ in range(2):
            started = time.monotonic()
            obj.stop()  # no worker ran: nothing to wait for, no error
            assert time.monotonic() - started < 2.0
    finally:
        if taken is not None:
            taken.close()


# Runs in a child, whose standard output gets the worker's reports: a peer keeps
# the worker busy with its connection, then stop() is called. No Python
# callback is involved, so stop() must not wait for the peer.
STOP_WITH_BUSY_PEER = """
import socket, sys, threading, time, _brenlo
from nethelpers import WAIT, start_server, wait_read
report = lambda text: (sys.stdout.write(text + "\\n"), sys.stdout.flush())
server, port = start_server(serverCallback=lambda request: "r" * (16 * 1024 * 1024),
                            errorCallback=report if {with_error_callback} else None)
peer = socket.create_connection(("127.0.0.1", port), timeout=10)
inside, done = threading.Event(), threading.Event()
outcome = []

def slow_reader():
    peer.sendall(b"big\\r\\n")
    received = 0
    try:
        while True:
            block = peer.recv(65536)
            if not block:
                break
            inside.set()  # the worker is sending the reply
            received += len(block)
            time.sleep(0.05)  # about 1 MiB/s: far more than 5 s for the reply
    except OSError:
        pass
    outcome.append("whole" if received == 16 * 1024 * 1024 else "cut")

def drip():
    try:
        peer.sendall(b"a")  # never the CR LF
        if wait_read(peer):
            inside.set()  # the worker is reading the request
        while not done.wait(0.5):
            peer.sendall(b"a")
        outcome.append(peer.recv(10) or b"closed")
    except OSError:
        outcome.append(b"closed")

thread = threading.Thread(target={peer}, daemon=True)  # a failed stop() must not wait for it
thread.start()
assert inside.wait(WAIT), "the worker never took the connection"
server.stop()
# One write a line: print() writes the line end apart, and the errorCallback's
# report could come between the two.
sys.stdout.write("stopped\\n")
sys.stdout.flush()
done.set()
thread.join(30)
sys.stdout.write(f"peer {{outcome}}\\n")
sys.stdout.flush()
"""


@pytest.mark.parametrize("with_error_callback", [False, True], ids=["standard-output", "error-callback"])
@pytest.mark.parametrize("peer, report", [
    ("slow_reader", "Server exception: send exception : " + os.strerror(errno.ECANCELED)),
    ("drip", "Server exception: client recv select exception : " + os.strerror(errno.ECANCELED)),
], ids=["slow-reader", "dripping-request"])
def test_a_busy_peer_does_not_hold_stop(peer, report, with_error_callback):
    # With an errorCallback the worker reports once its socket is closed, so
    # the report may come before or after stop() returns.
    result = run_python(STOP_WITH_BUSY_PEER.format(peer=peer, with_error_callback=with_error_callback))
    # stop() raising its time-out would end the child with a traceback
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines.count(report) == 1, lines
    assert "stopped" in lines
    # the report may come before or after the peer's line
    assert [line for line in lines if line.startswith("peer ")] in (["peer ['cut']"], ["peer [b'closed']"]), lines


COUNT_SOCKETS = """
import os
count = 0
for fd in os.listdir("/proc/self/fd"):
    try:
        count += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
    except OSError:
        pass
"""


def test_child_processes_inherit_no_socket(fake_tools):
    # Inside serverCallback every kind of socket of the module is open: the
    # listening one, the accepted connection, the client's exchange, the
    # broadcaster's and the listener's. Neither a child that Python starts
    # keeping its descriptors nor discovery's nmcli may hold any of them.
    fake_tools.answer(addr=[{"ifname": "eth0"}])
    with open(os.path.join(fake_tools.folder, "nmcli"), "w") as fake:
        fake.write("#!%s -IS\n%s\nprint('GENERAL.TYPE: %%d' %% count)\n" % (sys.executable, COUNT_SOCKETS))
    result = run_python(textwrap.dedent(f"""
        import subprocess, sys, threading, _brenlo
        from nethelpers import start_server
        seen = []

        def answer(request):
            child = subprocess.run([sys.executable, "-c", {COUNT_SOCKETS!r} + "print(count)"], close_fds=False,
                                   capture_output=True, text=True, timeout=30)
            seen.append(child.stdout.strip())
            seen.append(_brenlo.NetUtil().getAllAdapters()[0].type)
            return "ok"

        server, port = start_server(serverCallback=answer)
        listener = _brenlo.Listener(["127.0.0.1"])
        listener.start()
        broadcaster = _brenlo.Broadcaster(["127.0.0.1"])
        done = threading.Event()
        client = _brenlo.Client("127.0.0.1:%d" % port)
        client.clientCallback = client.errorCallback = lambda text: (seen.append(text), done.set())
        client.transmit("x\\r\\n")
        assert done.wait(30)
        server.stop()
        listener.stop()
        print(seen)
    """), env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['0', '0', 'ok']\n"


def test_a_child_started_from_a_callback_keeps_no_socket_open():
    # The child outlives the connection and the server: the client still gets
    # its reply at the close, and the port is free again after stop().
    result = run_python(textwrap.dedent("""
        import subprocess, sys, threading, _brenlo
        from nethelpers import start_server
        children = []

        def answer(request):
            children.append(subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"],
                                             close_fds=False))
            return "ok"

        server, port = start_server(serverCallback=answer)
        outcome = []
        done = threading.Event()
        client = _brenlo.Client("127.0.0.1:%d" % port)
        client.clientCallback = lambda reply: (outcome.append(reply), done.set())
        client.errorCallback = lambda report: (outcome.append(report), done.set())
        client.transmit("x\\r\\n")
        assert done.wait(30)
        server.stop()
        again = _brenlo.Server("127.0.0.1", port)
        try:
            again.start()
            again.stop()
            outcome.append("bound again")
        except RuntimeError as error:
            outcome.append(str(error))
        for child in children:
            child.kill()
            child.wait(10)
        print(outcome)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['ok', 'bound again']\n"


def test_high_descriptor_numbers():
    result = run_python(textwrap.dedent("""
        import os, resource, socket, threading, time, _brenlo
        from nethelpers import WAIT, start_server
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2048:
            print("skip: descriptor limit", hard)
            raise SystemExit
        resource.setrlimit(resource.RLIMIT_NOFILE, (2048, hard))
        fillers = [os.open(os.devnull, os.O_RDONLY) for _ in range(1100)]
        assert min(fillers[-50:]) >= 1024

        server, port = start_server(serverCallback=lambda r: "high " + r)
        done = threading.Event()
        replies = []
        client = _brenlo.Client("127.0.0.1:%d" % port)
        client.clientCallback = lambda r: (replies.append(r), done.set())
        client.errorCallback = lambda e: (replies.append(e), done.set())
        client.transmit("fd\\r\\n")
        assert done.wait(WAIT)
        server.stop()

        listener = _brenlo.Listener(["127.0.0.1"])
        got = threading.Event()
        listener.listenCallback = lambda t: got.set()
        listener.start()
        sender = _brenlo.Broadcaster(["127.0.0.1"])
        sender.enableLoopback(True)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            sender.send("ping")
            if got.wait(0.2):
                break
        listener.stop()
        print(replies, got.is_set())
    """))
    assert result.returncode == 0, result.stderr
    if result.stdout.startswith("skip"):
        pytest.skip(result.stdout.strip())
    assert result.stdout == "['high fd'] True\n"
