"""The TCP road: Server against plain socket peers, Client against plain
socket servers, the two against each other and against socat and nc."""

import errno
import os
import re
import shutil
import socket
import subprocess
import textwrap
import threading
import time

import pytest

import _brenlo
from children import PRELOAD, run_python
from nethelpers import (ETIMEDOUT, WAIT, Collector, Relays, closed_port, eventually, exchange, listen_port,
                        listening, python_server, read_request, receive_all, reset, running_server)

BIG = 8 * 1024 * 1024


# --- Server -----------------------------------------------------------------

@pytest.mark.parametrize(
    "chunks, shutdown, request_text",
    [
        ([b"hello\r\n"], False, "hello"),
        ([b"hel", b"lo\r", b"\n"], False, "hello"),  # terminator split over receives
        ([b"a\r\nb"], True, "a\r\nb"),  # CR LF not at the end does not end it
        ([b"abc"], True, "abc"),  # peer closed its side first
        ([], True, ""),
        ([b"ab\x00cd\r\n", b"x\r\n"], False, "abx"),  # a NUL drops the rest of its receive
        ([b"y" * 5000 + b"\r\n"], False, "y" * 5000),
    ],
    ids=["whole", "split", "inner-crlf", "closed", "empty", "nul", "long"],
)
def test_server_reads_request_and_sends_exact_reply(chunks, shutdown, request_text):
    requests = Collector()

    def answer(request):
        requests(request)
        return "re:" + request

    with running_server(answer) as (_, port, reports):
        reply = exchange(port, *chunks, apart=True, shutdown=shutdown)
    assert requests.items == [request_text]
    assert reply == ("re:" + request_text).encode()
    assert reports.items == []


@pytest.mark.parametrize(
    "callback, reply, report_start",
    [
        (lambda r: "\u00e9", b"\xc3\xa9", None),
        (lambda r: b"\xff\x00raw", b"\xff\x00raw", None),
        (lambda r: None, b"", "Server exception: Unable to cast Python instance of type <class 'NoneType'>"),
        (lambda r: 1 / 0, b"", "Server exception: ZeroDivisionError: division by zero"),
        (None, b"", "Server exception: bad_function_call"),
    ],
    ids=["utf8", "bytes", "none", "raises", "unset"],
)
def test_server_callback_results(callback, reply, report_start):
    with running_server(callback) as (_, port, reports):
        assert exchange(port, b"hello\r\n") == reply
        if report_start is None:
            assert reports.items == []
        else:
            items = reports.wait_for(1)
            assert len(items) == 1 and items[0].startswith(report_start), items
        # the worker goes on with the next connection
        reports.items.clear()
        assert exchange(port, b"again\r\n") == reply


def test_server_report_goes_to_stdout_without_error_callback():
    result = run_python(textwrap.dedent("""
        import socket
        from nethelpers import start_server
        server, port = start_server()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as peer:
            peer.sendall(b"x\\r\\n")
            assert peer.recv(10) == b""
        server.stop()
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Server exception: bad_function_call\n"


def test_raising_error_callback_loses_reports_but_not_the_worker():
    def fail(report):
        raise RuntimeError("error callback fails")

    with running_server(None) as (server, port, _):
        server.errorCallback = fail
        assert exchange(port, b"a\r\n") == b""
        server.serverCallback = lambda r: "ok"
        assert exchange(port, b"b\r\n") == b"ok"


def test_bind_failure_text():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        server = _brenlo.Server("127.0.0.1", taken.getsockname()[1])
        with pytest.raises(RuntimeError) as failure:
            server.start()
    assert str(failure.value) == "server bind exception : " + os.strerror(errno.EADDRINUSE)
    assert server.running is False


def test_silent_peer_times_out_once_and_client_gets_empty_reply():
    # The one 3 s case: a request without CR LF from a Client.
    with running_server(lambda r: "never") as (_, port, reports):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        replies, errors = Collector(), Collector()
        client.clientCallback, client.errorCallback = replies, errors
        started = time.monotonic()
        client.transmit("abc")
        assert replies.wait_for(1) == [""]
        assert time.monotonic() - started >= 2.5
        assert reports.items == ["Server exception: recv timeout occurred"]
        assert errors.items == []


@pytest.mark.parametrize("slow_reader", [False, True], ids=["prompt", "slow-reader"])
def test_server_sends_a_large_reply_whole(slow_reader):
    body = bytes(range(256)).replace(b"\x00", b"") * (BIG // 255 + 1)
    body = body[:BIG]
    with running_server(lambda r: body) as (_, port, reports):
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as peer:
            peer.sendall(b"big\r\n")
            if slow_reader:
                time.sleep(1.0)  # the server fills the socket and has to wait for room
            assert receive_all(peer) == body
    assert reports.items == []


# UBSan's check of a virtual call probes memory through a pipe of its own; in a
# process out of descriptors that fails, and it reports a bad object falsely.
@pytest.mark.skipif(bool(PRELOAD), reason="the sanitizer runtime needs descriptors of its own")
def test_accept_failures_are_paced_and_serving_resumes():
    # In a child, since it lowers the descriptor limit. The table is filled
    # before start(), while no worker runs: an idle worker's accept takes the
    # lowest free number for a moment, and could leave the fill one short.
    # The one number left free is the listening socket's; from then on every
    # accept fails, the one of the waiting connection included.
    result = run_python(textwrap.dedent("""
        import os, resource, socket, time
        from nethelpers import WAIT, start_server

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
        reports = []

        def ask(peer, text):
            peer.sendall(text)
            data = b""
            while block := peer.recv(1024):
                data += block
            return data

        def wait_for_reports(count):
            deadline = time.monotonic() + WAIT
            while len(reports) < count and time.monotonic() < deadline:
                time.sleep(0.01)
            return len(reports) >= count

        waiting = socket.socket()  # made now: connecting needs no descriptor
        waiting.settimeout(WAIT)
        fillers = []
        try:
            while True:
                fillers.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        os.close(fillers.pop())
        server, port = start_server(errorCallback=reports.append,
                                    serverCallback=lambda request: "served " + request)
        waiting.connect(("127.0.0.1", port))
        assert wait_for_reports(1), "no accept failure"
        # The rate, over at least a second and a few failures.
        before, began = len(reports), time.monotonic()
        time.sleep(1.0)
        assert wait_for_reports(before + 3), "the failures stopped"
        failed, took = len(reports) - before, time.monotonic() - began
        for filler in fillers:
            os.close(filler)
        first = ask(waiting, b"waited\\r\\n")
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as later:
            second = ask(later, b"later\\r\\n")
        server.stop()
        print(failed, took, sorted(set(reports)), first, second)
    """))
    assert result.returncode == 0, result.stderr
    failed, took, rest = result.stdout.split(" ", 2)
    # About ten a second; a worker that spins on the failure makes thousands.
    assert int(failed) <= 30 * float(took) + 5, result.stdout
    assert rest == ("['Server exception: accept exception : %s'] b'served waited' b'served later'\n"
                    % os.strerror(errno.EMFILE))


# --- Client -----------------------------------------------------------------

def reply_with(data):
    def handler(connection):
        read_request(connection)
        connection.sendall(data)
    return handler


def vanish(connection):
    read_request(connection)


def reset_after_request(connection):
    read_request(connection)
    reset(connection)


@pytest.mark.parametrize(
    "handler, reply, report",
    [
        (reply_with(b"pong"), "pong", None),
        (reply_with(b"x" * 3000 + b"y" * 3000), "x" * 3000 + "y" * 3000, None),
        (reply_with(b"ab\x00cd"), "ab", None),
        (vanish, "", None),
        # a reset seen by the wait is the socket's pending error, one seen by
        # the receive its failure
        (reset_after_request, None, re.compile("client receive exception: client (connect|read) exception : "
                                               + os.strerror(errno.ECONNRESET) + "$")),
        # Not UTF-8: the callable is never called, and that costs no report.
        (reply_with(b"\xff\xfe"), None, None),
    ],
    ids=["reply", "long", "nul", "vanish", "reset", "not-utf8"],
)
def test_client_against_python_server(handler, reply, report):
    with python_server(handler) as (port, connections):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        replies, errors, relays = Collector(), Collector(), Relays()
        client.clientCallback, client.errorCallback = relays(replies), relays(errors)
        client.transmit("ping\r\n")
        client.clientCallback = client.errorCallback = None
        assert relays.wait(), "the exchange did not end"
        assert connections.items == [1]
        assert replies.items == ([] if reply is None else [reply])
        if report is None:
            assert errors.items == []
        else:
            assert len(errors.items) == 1 and report.match(errors.items[0]), errors.items


def test_client_sends_the_text_unchanged():
    received = Collector()

    def handler(connection):
        received(read_request(connection))
        connection.sendall(b"ok")

    with python_server(handler) as (port, _):
        client = _brenlo.Client(f"127.0.0.1 {port}")
        replies = Collector()
        client.clientCallback = replies
        client.transmit("caf\u00e9\r\n")
        assert replies.wait_for(1) == ["ok"]
    assert received.items == ["caf\u00e9\r\n".encode()]


def test_refused_connection_is_reported():
    replies, errors, relays = Collector(), Collector(), Relays()
    with closed_port() as port:
        client = _brenlo.Client(f"127.0.0.1:{port}")
        client.clientCallback, client.errorCallback = relays(replies), relays(errors)
        client.transmit("x\r\n")
        client.clientCallback = client.errorCallback = None
        assert relays.wait(), "the exchange did not end"
    assert errors.items == [
        "client receive exception: client connect exception : " + os.strerror(errno.ECONNREFUSED)]
    assert replies.items == []


def test_silent_server_times_out_the_client_once():
    # The one 5 s case of the client.
    done = threading.Event()

    def silent(connection):
        read_request(connection)
        done.wait(15)

    with python_server(silent) as (port, _):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        errors = Collector()
        client.errorCallback = errors
        client.transmit("x\r\n")
        try:
            assert errors.wait_for(1, timeout=15) == [
                "client receive exception: client connection timed out : " + ETIMEDOUT]
        finally:
            done.set()


def test_client_failure_goes_to_stdout_without_error_callback():
    with closed_port() as port:
        result = run_python(textwrap.dedent(f"""
            import _brenlo
            _brenlo.Client("127.0.0.1:{port}").transmit("x")
        """))
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("client receive exception: client connect exception : "
                             + os.strerror(errno.ECONNREFUSED) + "\n")


def test_exchange_keeps_the_callbacks_it_started_with():
    gate = threading.Event()

    def handler(connection):
        read_request(connection)
        gate.wait(WAIT)
        connection.sendall(b"late")

    with python_server(handler) as (port, connections), closed_port() as elsewhere:
        client = _brenlo.Client(f"127.0.0.1:{port}")
        first, second, relays = Collector(), Collector(), Relays()
        client.clientCallback = relays(first)
        client.transmit("a\r\n")
        connections.wait_for(1)
        client.clientCallback = second
        client.setEndpoint(f"127.0.0.1:{elsewhere}")
        gate.set()
        assert relays.wait(), "the exchange did not end"
        assert first.items == ["late"]
        assert second.items == []


def test_failed_set_endpoint_keeps_the_old_one():
    with running_server(lambda r: "still here") as (_, port, _):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        with pytest.raises(RuntimeError, match="^client set endpoint create invalid ip address : "):
            client.setEndpoint("example.org:80")
        replies = Collector()
        client.clientCallback = replies
        client.transmit("q\r\n")
        assert replies.wait_for(1) == ["still here"]


def test_client_and_server_large_request_and_reply():
    # A slow server makes the client wait for room while sending 8 MiB.
    def slow_reader(connection):
        time.sleep(1.0)
        request = read_request(connection)
        connection.sendall(b"%d" % len(request))

    with python_server(slow_reader) as (port, _):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        replies, errors = Collector(), Collector()
        client.clientCallback, client.errorCallback = replies, errors
        client.transmit("r" * BIG + "\r\n")
        assert replies.wait_for(1, timeout=30) == [str(BIG + 2)]
        assert errors.items == []

    with running_server(lambda r: "%d:" % len(r) + r) as (_, port, reports):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        replies = Collector()
        client.clientCallback = replies
        client.transmit("q" * BIG + "\r\n")
        assert replies.wait_for(1, timeout=30) == ["%d:" % BIG + "q" * BIG]
        assert reports.items == []


def test_concurrent_exchanges_each_get_their_reply():
    with running_server(lambda r: r.upper()) as (_, port, reports):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        replies = Collector()
        client.clientCallback = replies
        # as many as the listen backlog holds, so that no connect is retried
        for n in range(6):
            client.transmit(f"m{n}\r\n")
        assert sorted(replies.wait_for(6)) == sorted(f"M{n}" for n in range(6))
        assert reports.items == []


# --- Limits -----------------------------------------------------------------

LIMIT = 64 * 1024 * 1024
REQUEST_TOO_LONG = "Server exception: request longer than the limit of 64 MiB: connection dropped"
REPLY_TOO_LONG = "client receive exception: reply longer than the limit of 64 MiB: connection dropped"
ENDLESS_BOUND = 8 * LIMIT  # a peer that was never dropped gives up here


def send_endlessly(connection):
    """Sends until the other side drops the connection; True when it did."""
    block = b"x" * (1024 * 1024)
    for _ in range(ENDLESS_BOUND // len(block)):
        try:
            connection.sendall(block)
        except OSError:
            return True
    return False


@pytest.mark.parametrize("request_bytes", [b"a" * (LIMIT + 1) + b"\r\n", None],
                         ids=["one byte over", "endless without CR LF"])
def test_server_drops_a_request_over_the_limit_and_serves_the_next(request_bytes):
    with running_server(lambda request: "ok %d" % len(request)) as (_, port, reports):
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as peer:
            if request_bytes is None:
                assert send_endlessly(peer)
            else:
                # Reset, whether the peer still sends or already waits for
                # the reply: an orderly end would read as an empty reply.
                with pytest.raises(ConnectionResetError):
                    peer.sendall(request_bytes)
                    receive_all(peer)
        assert reports.wait_for(1) == [REQUEST_TOO_LONG]
        assert exchange(port, b"next\r\n") == b"ok 4"
        # at the limit, a request is served
        assert exchange(port, b"a" * LIMIT + b"\r\n") == b"ok %d" % LIMIT
        assert reports.items == [REQUEST_TOO_LONG]


def test_client_reports_a_request_the_server_drops_for_the_limit():
    with running_server(lambda request: "ok %d" % len(request)) as (_, port, reports):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        replies, errors, relays = Collector(), Collector(), Relays()
        client.clientCallback, client.errorCallback = relays(replies), relays(errors)
        # All of it is read before the server gives up, so only a reset
        # tells the client that no reply comes.
        client.transmit("a" * (LIMIT + 1) + "\r\n")
        client.clientCallback = client.errorCallback = None
        assert relays.wait(timeout=60), "the exchange did not end"
        assert reports.wait_for(1) == [REQUEST_TOO_LONG]
    assert replies.items == []
    # The system's text of the failure varies with where the reset is met.
    assert len(errors.items) == 1 and errors.items[0].startswith("client "), errors.items


@pytest.mark.parametrize("size", [LIMIT, LIMIT + 1, None], ids=["at the limit", "one byte over", "endless"])
def test_client_drops_a_reply_over_the_limit(size):
    dropped = Collector()

    def handler(connection):
        read_request(connection)
        if size is None:
            dropped(send_endlessly(connection))
        else:
            connection.sendall(b"r" * size)

    with python_server(handler) as (port, _):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        outcomes = Collector()
        client.clientCallback = lambda reply: outcomes(("reply", len(reply)))
        client.errorCallback = lambda report: outcomes(("report", report))
        client.transmit("x\r\n")
        [outcome] = outcomes.wait_for(1, timeout=60)
        if size == LIMIT:
            assert outcome == ("reply", LIMIT)
        else:
            assert outcome == ("report", REPLY_TOO_LONG)
        if size is None:
            assert dropped.wait_for(1, timeout=60) == [True]


# --- Programs nobody here wrote ----------------------------------------------

def test_socat_as_client_of_server():
    socat = shutil.which("socat") or pytest.skip("socat is not installed")
    with running_server(lambda r: "hi " + r) as (_, port, reports):
        out = subprocess.run([socat, "-t", "5", "-", f"TCP:127.0.0.1:{port}"], input=b"socat\r\n",
                             capture_output=True, timeout=WAIT)
    assert out.stdout == b"hi socat"
    assert reports.items == []


def test_nc_as_server_for_client():
    nc = shutil.which("nc") or pytest.skip("nc is not installed")
    for _ in range(10):
        port = listen_port()
        # -N: after sending its input, nc shuts its side down, which ends the reply
        server = subprocess.Popen([nc, "-N", "-l", "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        # nc ends at once if the port was taken since it was chosen: then another one
        eventually(lambda: listening(port) or server.poll() is not None)
        if server.poll() is None:
            break
        server.communicate()
    try:
        assert listening(port), "nc does not listen"
        server.stdin.write(b"from nc")
        server.stdin.close()
        client = _brenlo.Client(f"127.0.0.1:{port}")
        replies = Collector()
        client.clientCallback = replies
        client.transmit("to nc\r\n")
        assert replies.wait_for(1) == ["from nc"]
        assert server.stdout.read() == b"to nc\r\n"
    finally:
        server.kill()
        server.wait(WAIT)
        server.stdout.close()


# --- Bad peers ---------------------------------------------------------------

def garbage_peer(port):
    # not UTF-8: the request cannot reach the Python callable
    assert exchange(port, b"\xff\xfe\xfd\r\n") == b""


def vanishing_peer(port):
    socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()


def resetting_peer(port):
    reset(socket.create_connection(("127.0.0.1", port), timeout=WAIT))


def test_server_survives_hundreds_of_bad_peers():
    requests = Collector()

    def answer(request):
        requests(request)
        return "served " + request

    with running_server(answer) as (_, port, reports):
        rounds = 100
        for _ in range(rounds):
            garbage_peer(port)
            vanishing_peer(port)
            resetting_peer(port)
        # one that never finishes its request, then a normal one behind it
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as stuck:
            stuck.sendall(b"never finished")
            assert exchange(port, b"normal\r\n") == b"served normal"
            assert stuck.recv(10) == b""
        items = reports.items
        decode = [r for r in items if r.startswith("Server exception: UnicodeDecodeError")]
        resets = [r for r in items if r == "Server exception: client recv exception : "
                  + os.strerror(errno.ECONNRESET)]
        assert len(decode) == rounds
        assert len(resets) == rounds
        assert items.count("Server exception: recv timeout occurred") == 1
        assert len(items) == 2 * rounds + 1, set(items)
        # a peer that vanishes is an empty request; nothing fails for it
        assert requests.items == [""] * rounds + ["normal"]


def test_client_survives_hundreds_of_bad_servers():
    behaviours = [reply_with(b"\xff\xfe"), vanish, reset_after_request]
    handled = Collector()

    def handler(connection):
        behaviours[len(handled.items) % len(behaviours)](connection)
        handled(1)

    with python_server(handler) as (port, _):
        client = _brenlo.Client(f"127.0.0.1:{port}")
        outcomes = Collector()
        client.clientCallback = lambda reply: outcomes(("reply", reply))
        client.errorCallback = lambda report: outcomes(("report", report))
        rounds, batch = 99, 9
        for done in range(batch, 3 * rounds + 1, batch):
            for _ in range(batch):
                client.transmit("x\r\n")
            # in batches, so that the server's backlog never overflows
            handled.wait_for(done)
            outcomes.wait_for(done * 2 // 3)
        behaviours[:] = [reply_with(b"fine")]
        client.transmit("x\r\n")
        outcomes.wait_until(lambda items: ("reply", "fine") in items)
    replies = [text for kind, text in outcomes.items if kind == "reply"]
    reports = [text for kind, text in outcomes.items if kind == "report"]
    # vanished servers give empty replies, resets one report each, and text
    # that is not UTF-8 costs the callable only
    assert sorted(replies) == [""] * rounds + ["fine"]
    assert len(reports) == rounds
    assert all(r.startswith("client receive exception: client ") for r in reports)
