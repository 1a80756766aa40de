"""Fork and interpreter exit while other threads are inside the module's
calls that wait without the interpreter lock. Every case runs in child
interpreters with a time limit, so a hang or an abort is a failure."""

import concurrent.futures
import textwrap

import pytest

from children import fork_safe_allocator, last_line, run_python


# The forked child tells by its exit status (10 + index) the first step that
# went wrong: a check that failed or a call that raised.
FORK_STEPS = [
    "server running after fork",
    "listener running after fork",
    "stream running after fork",
    "parent's server parked",
    "server start",
    "server listens",
    "server stop",
    "server closed",
    "listener start",
    "listener runs",
    "listener stop",
    "listener stopped",
    "stream start",
    "stream finished",
]

FORK_STORM = """
import json, os, random, select, threading, time, warnings
import _brenlo
from forks import reap
from nethelpers import BIND_IN_USE, listening, start_server
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

STEPS = {steps!r}
FORKS = {forks}
done = False
errors = []
go = threading.Event()
go.set()
parked = threading.Event()

server, port = start_server(serverCallback=lambda request: "parent")

def server_round():
    # Each child starts the same port: the loop parks, stopped, until it has gone.
    if not go.is_set():
        server.stop()
        parked.set()
        go.wait()
        return
    server.stop()
    try:
        server.start()
    except RuntimeError as error:
        # A child holds its copy of the listening socket until it lets it go.
        if str(error) != BIND_IN_USE:
            raise

rounds = [server_round]
listener = stream = None
if {others}:
    listener = _brenlo.Listener(["127.0.0.1"])
    listener.listenCallback = lambda text: None
    stream = _brenlo.Stream("cam", {clip!r})
    stream.foolish = lambda name, pts: None
    stream.finish = lambda name: None

    def listener_round():
        listener.start()
        listener.stop()

    def stream_round():
        stream.start()
        stream.running = False

    rounds += [listener_round, stream_round]

def loop(body):
    while not done:
        try:
            body()
        except Exception as error:
            errors.append(repr(error))

threads = [threading.Thread(target=loop, args=(body,)) for body in rounds]
for thread in threads:
    thread.start()

step = 0

def at(name, holds=True):
    global step
    step = STEPS.index(name)
    if not holds:
        os._exit(10 + step)

def in_child(ready):
    # No print and no lock of the parent's: another thread may have held it at the fork.
    try:
        at("server running after fork", not server.running)
        if listener is not None:
            at("listener running after fork", not listener.running)
            at("stream running after fork", not stream.running)
        at("parent's server parked", select.select([ready], [], [], 10)[0])
        at("server start")
        server.start()
        at("server listens", server.running and listening(port))
        at("server stop")
        server.stop()
        at("server closed", not server.running and not listening(port))
        if listener is not None:
            at("listener start")
            listener.start()
            at("listener runs", listener.running)
            at("listener stop")
            listener.stop()
            at("listener stopped", not listener.running)
            at("stream start")
            finished = threading.Event()
            stream.finish = lambda name: finished.set()
            stream.start()
            stream.running = False
            at("stream finished", finished.wait(10))
    except BaseException:
        os._exit(10 + step)
    os._exit(0)

hung = 0
failed = {{}}
forks = 0
# A failing run stops early: each hung child costs the whole bound.
while forks < FORKS and hung + sum(failed.values()) < 3:
    ready, release = os.pipe()
    time.sleep(random.uniform(0.001, 0.005))  # the loops are inside their calls again
    pid = os.fork()
    if pid == 0:
        os.close(release)
        in_child(ready)
    forks += 1
    os.close(ready)
    go.clear()
    if parked.wait(10):
        try:
            os.write(release, b"x")
        except BrokenPipeError:
            pass  # the child has given up already
    else:
        errors.append("the server loop did not park")
    status = reap(pid, 10)
    os.close(release)
    if status is None:
        hung += 1
    elif status != 0:
        what = STEPS[status - 10] if 10 <= status < 10 + len(STEPS) else "exit status %d" % status
        failed[what] = failed.get(what, 0) + 1
    parked.clear()
    go.set()

done = True
for thread in threads:
    thread.join(30)
server.stop()
if listener is not None:
    listener.stop()
    stream.running = False
print("summary " + json.dumps(dict(forks=forks, hung=hung, failed=failed, errors=errors)), flush=True)
"""


@fork_safe_allocator
@pytest.mark.parametrize("others, forks", [(False, 100), (True, 60)], ids=["server", "server, listener and stream"])
def test_a_child_forked_while_other_threads_start_and_stop_is_sound(request, others, forks):
    clip = request.getfixturevalue("clips").long if others else None
    code = FORK_STORM.format(steps=FORK_STEPS, forks=forks, others=others, clip=clip)
    result = run_python(code, timeout=150)
    summary = last_line(result, "summary ")
    # Every child read its objects stopped, started and stopped them, and ended.
    assert summary == dict(forks=forks, hung=0, failed={}, errors=[]), f"{summary}\n{result.stderr}"
    assert result.returncode == 0, result.stderr


DISCOVERY_DURING_FORKS = """
import json, os, signal, threading, time, warnings
import _brenlo
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

stop = threading.Event()
children = []
deadline = time.monotonic() + 4

def fork_often():
    while not stop.is_set() and time.monotonic() < deadline:
        pid = os.fork()
        if pid == 0:
            time.sleep(12)  # outlives a command's 10 s
            os._exit(0)
        children.append(pid)
        stop.wait(0.02)

forker = threading.Thread(target=fork_often)
forker.start()
calls = 0
errors = []
try:
    while time.monotonic() < deadline and not errors:
        try:
            _brenlo.NetUtil().getAllAdapters()
        except RuntimeError as error:
            errors.append(str(error))
        calls += 1
finally:
    stop.set()
    forker.join()
    for pid in children:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
print("summary " + json.dumps(dict(calls=calls, forks=len(children), errors=errors)), flush=True)
"""


@fork_safe_allocator
def test_discovery_is_not_held_up_by_forks_on_another_thread(fake_tools):
    fake_tools.answer(
        addr=[{"ifname": "eth0", "operstate": "UP", "addr_info": [
            {"family": "inet", "local": "10.0.0.5", "prefixlen": 24}]}],
        default=[{"dst": "default", "gateway": "10.0.0.1", "dev": "eth0"}],
        route="default via 10.0.0.1 dev eth0 proto dhcp metric 100\n",
        nmcli={"eth0": "GENERAL.DEVICE: eth0\n"},
    )
    result = run_python(DISCOVERY_DURING_FORKS, timeout=90)
    summary = last_line(result, "summary ")
    assert summary["calls"] > 0 and summary["forks"] > 0, summary
    assert summary["errors"] == [], summary
    assert result.returncode == 0, result.stderr


# What the daemon thread sets up, the call it repeats until the program ends
# (each waits without the interpreter lock somewhere) and the fixture it needs.
DAEMON_LOOPS = [
    pytest.param("server, port = start_server()", "server.stop(); server.start()", None,
                 id="server stop and start"),
    pytest.param("listener = _brenlo.Listener(['127.0.0.1'])", "listener.stop(); listener.start()", None,
                 id="listener stop and start"),
    pytest.param("stream = _brenlo.Stream('cam', {clip!r}); stream.foolish = lambda name, pts: None",
                 "stream.start(); stream.running = False", "clips",
                 id="stream start and running False"),
    pytest.param("", "server, port = start_server(); del server", None,
                 id="started server dropped"),
    pytest.param("", "stream = _brenlo.Stream('cam', {clip!r}); stream.foolish = lambda name, pts: None; "
                 "stream.start(); del stream", "clips",
                 id="started stream dropped"),
    pytest.param("", "_brenlo.NetUtil().getAllAdapters()", "fake_tools",
                 id="adapter discovery"),
]

DAEMON_AT_EXIT = """
import sys, threading, time, types
import _brenlo
from nethelpers import start_server

class SlowCleanup:
    # Finalisation that takes a while, as a real program's may: daemon
    # threads come back from their calls meanwhile.
    def __del__(self, sleep=time.sleep):
        sleep(0.3)

# A module's globals are cleared once the interpreter is finalising; those of
# __main__ may not be, since the daemon thread's function holds them.
cleanup = types.ModuleType("cleanup")
cleanup.value = SlowCleanup()
sys.modules["cleanup"] = cleanup
del cleanup

{setup}
rounds = 0
looping = threading.Event()

def loop():
    global rounds
    while True:
        {body}
        rounds += 1
        if rounds == 3:
            looping.set()

threading.Thread(target=loop, daemon=True).start()
if not looping.wait(30):
    sys.exit(3)
sys.exit(7)
"""

EXITS = 20


def prepare(request, needs):
    """Sets up the fixture a daemon loop needs; the clip to play, if any."""
    if needs == "clips":
        return request.getfixturevalue("clips").long
    if needs == "fake_tools":
        request.getfixturevalue("fake_tools").answer(
            addr=[{"ifname": "eth0", "addr_info": [{"family": "inet", "local": "10.0.0.5", "prefixlen": 24}]}],
            nmcli={"eth0": "GENERAL.DEVICE: eth0\n"},
        )
    return None


@pytest.mark.parametrize("setup, body, needs", DAEMON_LOOPS)
def test_exit_while_a_daemon_thread_is_inside_a_call_keeps_its_status(request, setup, body, needs):
    clip = prepare(request, needs)
    code = DAEMON_AT_EXIT.format(setup=setup.format(clip=clip), body=body.format(clip=clip))
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = list(pool.map(lambda _: run_python(code, timeout=60), range(EXITS)))
    wrong = [(result.returncode, result.stderr[-300:]) for result in results
             if result.returncode != 7 or "terminate called" in result.stderr]
    assert not wrong, f"{len(wrong)} of {EXITS} exits went wrong, the first: {wrong[0]}"


def test_exit_handlers_that_run_after_the_modules_own_still_use_it(fake_tools):
    fake_tools.answer(
        addr=[{"ifname": "eth0", "addr_info": [{"family": "inet", "local": "10.0.0.5", "prefixlen": 24}]}],
        nmcli={"eth0": "GENERAL.DEVICE: eth0\n"},
    )
    result = run_python("""
import atexit, sys

def cleanup():
    # Runs after the module's own exit hook, on the thread that ends the
    # program: each call returns to it, none waits for the process to end.
    server.stop()
    print("stopped", server.running, flush=True)
    server.start()
    print("started again", server.running, flush=True)
    print("adapters", [adapter.name for adapter in _brenlo.NetUtil().getAllAdapters()], flush=True)
    global listener
    del listener
    print("released", flush=True)

atexit.register(cleanup)  # before the module's import: runs after its hook

import _brenlo
from nethelpers import start_server

server, port = start_server(serverCallback=lambda request: request)
listener = _brenlo.Listener(["127.0.0.1"])
listener.start()
sys.exit(7)
""", timeout=60)
    assert result.returncode == 7, result.stderr
    assert result.stdout.splitlines() == [
        "stopped False",
        "started again False",  # no worker starts once the program ends
        "adapters ['eth0']",
        "released",
    ], result.stderr


# A daemon thread that is inside, or about to make, one of the module's calls
# when the program ends: what it sets up, what it repeats until told to finish,
# the fixture it needs, and whether the program imports the module at its top
# or only from the function that sets up.
LOOPS_AFTER_EXIT = [
    pytest.param("server, port = start_server()", "server.stop(); server.start()", None, True,
                 id="server stop and start"),
    pytest.param("server, port = start_server()", "server.stop(); server.start()", None, False,
                 id="server stop and start, imported lazily"),
    pytest.param("server, port = start_server()", "with held:\n    server.stop(); server.start()", None, True,
                 id="lock held across stop and start"),
    pytest.param("""
        entered = threading.Event()

        def answer(request):
            entered.set()
            time.sleep(0.5)
            return "late"

        server, port = start_server(serverCallback=answer)
    """, """
        server.start()
        try:
            peer = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            continue  # nothing listens once the program ends
        peer.sendall(b"x\\r\\n")
        entered.wait(5)
        entered.clear()
        if rounds >= 2:
            looping.set()  # the program ends while stop() waits for the answer
        server.stop()
        peer.close()
    """, None, True, id="stop waiting for a busy callback"),
    pytest.param("stream = _brenlo.Stream('cam', {clip!r}); stream.foolish = lambda name, pts: None",
                 "stream.start(); stream.running = False", "clips", True,
                 id="stream start and running False"),
    pytest.param("", "_brenlo.NetUtil().getAllAdapters()", "fake_tools", True,
                 id="adapter discovery"),
]

LOOP_JOINED_AT_EXIT = """
import atexit, socket, sys, threading, time

finish = threading.Event()
held = threading.Lock()
looping = threading.Event()
thread = None

def join_the_loop():
    # Registered before the module's import, so it runs after the module's
    # own exit hook: the loop's calls must still come back to Python.
    finish.set()
    acquired = held.acquire(timeout=8)
    if acquired:
        held.release()  # a loop that tested `finish` just before may still want it once
    thread.join(8)
    print("handler acquired", acquired, "joined", not thread.is_alive(), flush=True)

atexit.register(join_the_loop)
{eager}

def begin():
    global thread
    import _brenlo
    from nethelpers import start_server
{setup}
    rounds = 0

    def loop():
        nonlocal rounds
        while not finish.is_set():
{body}
            rounds += 1
            if rounds == 3:
                looping.set()

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()

begin()
if not looping.wait(30):
    sys.exit(3)
sys.exit(7)
"""

JOINS = 8


@pytest.mark.parametrize("setup, body, needs, eager", LOOPS_AFTER_EXIT)
def test_exit_handlers_after_the_modules_own_can_join_a_thread_inside_a_call(request, setup, body, needs, eager):
    clip = prepare(request, needs)

    def block(code, depth):
        return textwrap.indent(textwrap.dedent(code.format(clip=clip)).strip(), " " * depth)

    code = LOOP_JOINED_AT_EXIT.format(eager="import _brenlo" if eager else "", setup=block(setup, 4),
                                      body=block(body, 12))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: run_python(code, timeout=60), range(JOINS)))
    handled = "handler acquired True joined True"
    wrong = [(result.returncode, result.stdout[-200:], result.stderr[-300:]) for result in results
             if result.returncode != 7 or "terminate called" in result.stderr
             or [line for line in result.stdout.splitlines() if line.startswith("handler ")] != [handled]]
    assert not wrong, f"{len(wrong)} of {JOINS} exits went wrong, the first: {wrong[0]}"
