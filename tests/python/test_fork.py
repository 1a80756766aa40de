"""fork() beside the module's workers and inside their callbacks: what the
parent's peers see, what its restarts find, and how a child made on a worker
thread ends. Every case runs in child interpreters with a time limit, so a
hang or an abort is a failure."""

import concurrent.futures
import os
import subprocess
import sys

import pytest

from children import fork_safe_allocator, last_line, run_python

pytestmark = fork_safe_allocator

REPLY_WHILE_A_CHILD_HOLDS_THE_CONNECTION = """
import json, os, select, threading, warnings
import _brenlo
from forks import reap
from nethelpers import WAIT, Collector, start_server
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

ROUNDS = 3
entered, answer = threading.Event(), threading.Event()

def serve(request):
    entered.set()
    answer.wait(WAIT)
    return "reply"

server, port = start_server(serverCallback=serve)
rounds = []
while len(rounds) < ROUNDS:
    entered.clear()
    answer.clear()
    outcome = Collector()
    client = _brenlo.Client("127.0.0.1:%d" % port)
    client.clientCallback = lambda reply: outcome(["reply", reply])
    client.errorCallback = lambda report: outcome(["error", report])
    client.transmit("x\\r\\n")
    if not entered.wait(WAIT):
        rounds.append("the request never reached the callback")
        break
    # The child gets a copy of the connection that the callback serves, and
    # keeps it until the pipe closes.
    held, release = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(release)
        select.select([held], [], [], 30)
        os._exit(0)
    os.close(held)
    answer.set()
    seen = outcome.wait_for(1)
    child_alive = os.waitpid(pid, os.WNOHANG)[0] == 0
    os.close(release)
    rounds.append(dict(outcome=seen, child_alive=child_alive, child=reap(pid, WAIT)))
    if rounds[-1] != dict(outcome=[["reply", "reply"]], child_alive=True, child=0):
        break
server.stop()
print("summary " + json.dumps(rounds), flush=True)
"""


def test_a_reply_reaches_the_client_while_a_forked_child_holds_the_connection():
    result = run_python(REPLY_WHILE_A_CHILD_HOLDS_THE_CONNECTION, timeout=120)
    # The reply's end reaches the client while the child, and its copy of the
    # connection, are still there.
    assert last_line(result, "summary ") == [dict(outcome=[["reply", "reply"]], child_alive=True, child=0)] * 3, \
        result.stderr
    assert result.returncode == 0, result.stderr


RESTARTS_BESIDE_FORKS = """
import json, os, threading, warnings
from forks import reap
from nethelpers import BIND_IN_USE, start_server
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

FORKS = 300
server, port = start_server()
done = threading.Event()
counts = dict(starts=0, in_use=0, errors=[], hung=0)

def restart():
    while not done.is_set():
        try:
            server.stop()
            server.start()
            counts["starts"] += 1
        except RuntimeError as error:
            if str(error) == BIND_IN_USE:
                counts["in_use"] += 1
            else:
                counts["errors"].append(str(error))

thread = threading.Thread(target=restart)
thread.start()
try:
    for _ in range(FORKS):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        counts["hung"] += reap(pid, 10) is None
finally:
    done.set()
    thread.join(30)
    server.stop()
print("summary " + json.dumps(counts), flush=True)
"""

BUSY_LOOP = """
import time
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    pass
"""


@pytest.fixture
def busy_processors():
    """A busy loop on every processor while the test runs: a forked child
    waits longer for a processor, and so holds its copies longer."""
    loops = []
    try:
        for _ in os.sched_getaffinity(0):
            loops.append(subprocess.Popen([sys.executable, "-c", BUSY_LOOP]))
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def test_restarts_beside_forks_on_another_thread_find_the_port_free(busy_processors):
    result = run_python(RESTARTS_BESIDE_FORKS, timeout=120)
    counts = last_line(result, "summary ")
    assert counts["starts"] > 0, counts
    # A child holds a copy of the listening socket from the fork to its end:
    # closed in the parent, the port must be free to bind again all the same.
    assert (counts["in_use"], counts["errors"], counts["hung"]) == (0, [], 0), counts
    assert result.returncode == 0, result.stderr


# Streams started and stopped in a loop make threads all the time: the
# workers, and the slice threads of their filter graphs. Each child starts and
# ends threads of its own, and so makes glibc free the cached stacks of the
# parent's threads, with the thread-local blocks that each still lists.
THREADS_MADE_WHILE_FORKING = """
import json, os, threading, time, warnings
import _brenlo
from forks import reap
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

FORKS, STREAMS = {forks}, 8
# Under load the forks are slower: stop early rather than at the time limit.
deadline = time.monotonic() + {seconds}
done = threading.Event()
errors = []

def loop(stream):
    while not done.is_set():
        try:
            stream.start()
            time.sleep(0.002)  # far enough, now and then, to build the graph
            stream.running = False
        except Exception as error:
            errors.append(repr(error))
            return

streams = []
for index in range(STREAMS):
    stream = _brenlo.Stream("cam%d" % index, {clip!r})
    stream.foolish = lambda name, pts: None
    streams.append(stream)
threads = [threading.Thread(target=loop, args=(stream,)) for stream in streams]
for thread in threads:
    thread.start()
ended = {{}}
try:
    for _ in range(FORKS):
        if time.monotonic() > deadline:
            break
        pid = os.fork()
        if pid == 0:
            for _ in range(3):
                own = threading.Thread(target=lambda: None)
                own.start()
                own.join()
            os._exit(0)
        status = str(reap(pid, 10))
        ended[status] = ended.get(status, 0) + 1
finally:
    done.set()
    for thread in threads:
        thread.join(30)
    for stream in streams:
        stream.running = False
print("summary " + json.dumps(dict(ended=ended, errors=errors)), flush=True)
"""


def test_children_forked_while_threads_are_made_end_their_own_threads_cleanly(clips):
    code = THREADS_MADE_WHILE_FORKING.format(clip=clips.long, forks=1200, seconds=90)
    # Several programs at once: the threads are made the more often.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: run_python(code, timeout=300), range(4)))
    for result in results:
        summary = last_line(result, "summary ")
        # Every child exited 0: none aborted in free() or crashed.
        assert (list(summary["ended"]), summary["errors"]) == (["0"], []), (summary, result.stderr[-2000:])
        assert summary["ended"]["0"] >= 100, summary
        assert result.returncode == 0, result.stderr[-2000:]


# ROUNDS rounds, each with a new object whose callback forks at its first
# call. In the child, whose only thread is then that worker, the callback
# returns or raises SystemExit, back into the worker. `one_round()` gives the
# child's exit code (None: killed after it hung) and what the parent saw after
# it; KINDS gives, for each callback, what the parent must see and that code.
FORK_IN_CALLBACK = """
import json, os, sys, threading, warnings
import _brenlo
from forks import reap
from nethelpers import WAIT, Collector, exchange, send_to_listener_until, start_server
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

ROUNDS = 3
PARENT = os.getpid()
PARENT_SEES = {parent_sees!r}

class Fork:
    # Forks at the first call of `in_child()`, which is true in the child,
    # at that call and any later one there.
    def __init__(self):
        self.pid = None
        self.forked = threading.Event()

    def in_child(self):
        if os.getpid() != PARENT:
            return True
        if self.pid is None:
            self.pid = os.fork()
            if self.pid == 0:
                return True
            self.forked.set()
        return False

    def child_status(self):
        if not self.forked.wait(WAIT):
            return "no fork"
        return reap(self.pid, 10)

def child_goes_on(value=None):
    if {raises}:
        sys.exit()
    return value

{kind}

rounds = []
while len(rounds) < ROUNDS:
    try:
        rounds.append(one_round())
    except Exception as error:
        rounds.append(["raised", repr(error)])
    if rounds[-1] != [0, PARENT_SEES]:
        break
print("summary " + json.dumps(rounds), flush=True)
"""

KINDS = {
    "Server.serverCallback": (["parent", "parent", []], """
def one_round():
    fork = Fork()

    def answer(request):
        if fork.in_child():
            return child_goes_on("child")
        return "parent"

    errors = Collector()
    server, port = start_server(serverCallback=answer, errorCallback=errors)
    try:
        first = exchange(port, b"x\\r\\n")  # the child must not answer as well
        status = fork.child_status()
        second = exchange(port, b"y\\r\\n")
    finally:
        server.stop()
    return [status, [first.decode(), second.decode(), errors.items]]
"""),
    "Client.clientCallback": ([["parent x", "parent y"], []], """
def one_round():
    fork = Fork()
    replies, errors = Collector(), Collector()

    def reply(text):
        if fork.in_child():
            return child_goes_on()
        replies(text)

    server, port = start_server(serverCallback=lambda request: "parent " + request)
    client = _brenlo.Client("127.0.0.1:%d" % port)
    client.clientCallback, client.errorCallback = reply, errors
    try:
        client.transmit("x\\r\\n")
        status = fork.child_status()
        client.transmit("y\\r\\n")
        replies.wait_for(2)
    finally:
        server.stop()
    return [status, [replies.items, errors.items]]
"""),
    "Listener.listenCallback": ([True, True, []], """
def one_round():
    fork = Fork()
    heard = dict(wake=threading.Event(), again=threading.Event())

    def listen(text):
        if fork.in_child():
            return child_goes_on()
        if text in heard:
            heard[text].set()

    errors = Collector()
    listener = _brenlo.Listener(["127.0.0.1"])
    listener.listenCallback, listener.errorCallback = listen, errors
    listener.start()
    try:
        woke = send_to_listener_until(heard["wake"], "wake")
        status = fork.child_status()
        again = send_to_listener_until(heard["again"], "again")
    finally:
        listener.stop()
    return [status, [woke, again, errors.items]]
"""),
    "Stream.foolish": ([True, []], """
def one_round():
    fork = Fork()
    finished = threading.Event()
    errors = Collector()

    def foolish(name, pts):
        if fork.in_child():
            return child_goes_on()

    stream = _brenlo.Stream("cam", {clip!r})
    stream.foolish = foolish
    stream.showError = lambda name, text, message, tag: errors(text)
    stream.finish = lambda name: finished.set()
    stream.start()
    try:
        status = fork.child_status()
        ended = finished.wait(30)
    finally:
        stream.running = False
    return [status, [ended, errors.items]]
"""),
}


@pytest.mark.parametrize("raises", [False, True], ids=["returns", "raises SystemExit"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_child_forked_inside_a_callback_ends_and_the_parent_goes_on(request, kind, raises):
    clip = request.getfixturevalue("clips").short if kind.startswith("Stream") else None
    parent_sees, code = KINDS[kind]
    code = FORK_IN_CALLBACK.format(raises=raises, parent_sees=parent_sees, kind=code.format(clip=clip))
    result = run_python(code, timeout=120)
    # Each child ended by itself with status 0, and the parent's object went
    # on as if nothing had forked.
    assert last_line(result, "summary ") == [[0, parent_sees]] * 3, result.stderr
    assert result.returncode == 0, result.stderr
