"""start() and stop() called at the same time from several threads: neither
raises, and once they have returned the object is either serving or
stopped, never half of each; with a start() held inside its bind, or
waiting for a worker that winds down, the call made last decides which.
Each case runs in a child interpreter: a lost race costs a 5 or 10 s wait,
and may leave a worker behind."""

import textwrap

import pytest

from children import run_python

# Each opening sets `obj` (started), `port`, the one its socket binds,
# `socket_open()`, whether the kernel holds a socket of it (looked at without
# connecting), and `works()`, a check that a worker serves.
OPENINGS = {
    "server": """
        from nethelpers import exchange, listening, start_server

        obj, port = start_server(serverCallback=lambda request: "re " + request)

        def socket_open():
            return listening(port)

        def works():
            return exchange(port, b"x\\r\\n") == b"re x"
    """,
    "listener": """
        from nethelpers import listener_probe, udp_sockets

        obj, works = listener_probe()
        port = 8080  # the group's, which every Listener binds

        def socket_open():
            return bool(udp_sockets(8080))
    """,
}

STOP_RACING_START = """
    import threading

    from nethelpers import WAIT

    ROUNDS = 100
    failures = []

    def call(name, ready):
        ready.wait()
        try:
            getattr(obj, name)()
        except Exception as error:
            failures.append(f"{name}() raised {error!r}")

    for done in range(ROUNDS):
        ready = threading.Barrier(2)
        callers = [threading.Thread(target=call, args=(name, ready)) for name in ("stop", "start")]
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join(3 * WAIT)
        assert not any(caller.is_alive() for caller in callers), f"a call hung after {done} rounds"
        assert failures == [], f"after {done} rounds: {failures}"
        running, open_ = obj.running, socket_open()
        assert running == open_, f"after {done} rounds running reads {running}, the socket open: {open_}"
        if running:
            assert works(), f"no worker serves after {done} rounds"

    obj.stop()
    assert obj.running is False
    assert not socket_open()
    print("rounds done")
"""


@pytest.mark.parametrize("kind", sorted(OPENINGS))
def test_stop_racing_start_leaves_the_object_serving_or_stopped(kind):
    code = textwrap.dedent(OPENINGS[kind]) + textwrap.dedent(STOP_RACING_START)
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "rounds done\n" in result.stdout


def test_eight_starts_at_once_on_a_new_server_start_one_worker():
    result = run_python(textwrap.dedent("""
        import os
        import random
        import threading

        import _brenlo
        from nethelpers import BIND_IN_USE, LISTEN_PORTS, WAIT, exchange, listening

        # Everything on two CPUs: a caller is then often held up inside
        # start() while another starts the worker, and must still see that
        # worker as new rather than wait for it to end.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])

        ROUNDS, CALLERS = 1500, 8
        go = threading.Barrier(CALLERS + 1, timeout=3 * WAIT)
        back = threading.Barrier(CALLERS + 1, timeout=3 * WAIT)
        current = [None]
        failures = []

        def caller():
            while True:
                go.wait()
                server = current[0]
                if server is None:
                    return
                try:
                    server.start()
                except Exception as error:
                    failures.append(repr(error))
                back.wait()

        for _ in range(CALLERS):
            threading.Thread(target=caller, daemon=True).start()

        # The servers of the rounds before wind down meanwhile, each on a port
        # of its own: one that still holds its port cannot fail a later bind.
        servers, used = [], set()
        while len(servers) < ROUNDS:
            port = random.choice(LISTEN_PORTS)
            if port in used:
                continue
            used.add(port)
            server = _brenlo.Server("127.0.0.1", port)
            server.serverCallback = lambda request: "re " + request
            current[0] = server
            go.wait()
            back.wait()
            if failures and set(failures) == {repr(RuntimeError(BIND_IN_USE))}:
                failures.clear()  # taken by somebody else: another port
                continue
            assert failures == [], f"after {len(servers)} rounds: {failures}"
            assert server.running is True, f"not running after {len(servers)} rounds"
            assert listening(port), f"not listening after {len(servers)} rounds"
            servers.append(server)
            if len(servers) < ROUNDS:
                server.running = False
        current[0] = None
        go.wait()

        assert exchange(port, b"x\\r\\n") == b"re x"
        for server in servers:
            server.stop()
        print("rounds done")
    """), timeout=180)
    assert result.returncode == 0, result.stderr
    assert "rounds done\n" in result.stdout


# Calls made on threads of their own; what they raise is kept in `failures`.
CALLERS = """
    import threading

    failures = []

    def call(name, action):
        try:
            action()
        except Exception as error:
            failures.append(f"{name} raised {error!r}")

    def in_thread(name, action):
        thread = threading.Thread(target=call, args=(name, action))
        thread.start()
        return thread
"""

# A start() held inside its bind (bind_hold.c), a stop request from another
# thread, then, with LATER_START, a third start(): whichever call came last
# decides how the object ends, and every call returns.
STOP_REQUEST_WHILE_START_BINDS = """
    import ctypes

    from nethelpers import WAIT, eventually

    hold = ctypes.CDLL(BIND_HOLD)
    hold.bind_hold_wait.argtypes = (ctypes.c_uint, ctypes.c_int)
    hold.bind_hold_wait.restype = ctypes.c_uint

    ROUNDS = 5
    requests = {"stop()": obj.stop, "running = False": lambda: setattr(obj, "running", False)}
    running_on_return = []

    def later_start():
        obj.start()
        running_on_return.append(obj.running)

    for done in range(ROUNDS):
        obj.stop()
        # Starts nothing on a stopped object. The stop request clears it first
        # thing: that is how this thread sees the request made.
        obj.running = True
        hold.bind_hold_arm(port)
        callers = [in_thread("start()", obj.start)]
        assert hold.bind_hold_wait(1, int(WAIT * 1000)) == 1, f"round {done}: start() did not come to bind"
        assert obj.running is True, f"round {done}: running cleared before the stop request"
        callers.append(in_thread(REQUEST, requests[REQUEST]))
        assert eventually(lambda: obj.running is False), f"round {done}: {REQUEST} left running set"
        if LATER_START:
            callers.append(in_thread("the later start()", later_start))
            # Time for it to get into start() before the bind goes on, as a
            # rule; in either order it must start the next worker.
            callers[-1].join(0.2)
        hold.bind_hold_release(2 if LATER_START else 1)  # the held bind, and the later start()'s
        for caller in callers:
            caller.join(3 * WAIT)
        hold.bind_hold_disarm()
        assert not any(caller.is_alive() for caller in callers), f"a call hung in round {done}"
        assert failures == [], f"round {done}: {failures}"
        running, open_ = obj.running, socket_open()
        if LATER_START:
            # Its call came after the request: the object runs once it returns.
            returned = running_on_return[-1]
            assert (running, open_, returned) == (True, True, True), (
                f"round {done}: running reads {running}, the socket open: {open_}, "
                f"the later start() returned with running {returned}")
            assert works(), f"round {done}: no worker serves"
        else:
            assert (running, open_) == (False, False), f"round {done}: running reads {running}, the socket open: {open_}"

    obj.stop()
    print("rounds done")
"""


@pytest.mark.parametrize("later_start", [False, True], ids=["then-nothing", "then-start"])
@pytest.mark.parametrize("request_", ["stop()", "running = False"], ids=["stop", "running-cleared"])
@pytest.mark.parametrize("kind", sorted(OPENINGS))
def test_stop_request_while_start_binds_the_later_call_decides(kind, request_, later_start, bind_hold):
    settings = f"BIND_HOLD = {bind_hold!r}\nREQUEST = {request_!r}\nLATER_START = {later_start!r}\n"
    parts = (OPENINGS[kind], CALLERS, STOP_REQUEST_WHILE_START_BINDS)
    code = settings + "".join(textwrap.dedent(part) for part in parts)
    result = run_python(code, timeout=120, preload=[bind_hold])
    assert result.returncode == 0, result.stderr
    assert "rounds done\n" in result.stdout


# Each holding sets `obj` (stopped), its callback `hold`, `socket_open()` as
# above, and `enter_callback()`, which makes the worker call `hold`.
HOLDINGS = {
    "server": """
        from nethelpers import exchange, listening, start_server

        obj, port = start_server(serverCallback=lambda request: hold())
        obj.stop()

        def socket_open():
            return listening(port)

        def request():
            try:
                exchange(port, b"x\\r\\n")
            except OSError:
                pass  # a server that stops may drop it

        def enter_callback():
            threading.Thread(target=request, daemon=True).start()
    """,
    "listener": """
        import _brenlo
        from nethelpers import send_to_listener_until, udp_sockets

        obj = _brenlo.Listener(["127.0.0.1"])
        obj.listenCallback = lambda text: hold()

        def socket_open():
            return bool(udp_sockets(8080))

        def enter_callback():
            threading.Thread(target=send_to_listener_until, args=(inside, "x"), daemon=True).start()
    """,
}

# The worker is held inside its callback, so that it winds down for as long
# as the test likes once `running` is cleared; a start() waits for it; then
# a stop request: the later call, which wins over the waiting start().
STOP_REQUEST_WHILE_START_WAITS = """
    from nethelpers import WAIT, eventually, wait_sleeping

    ROUNDS = 5
    inside, release = threading.Event(), threading.Event()

    def hold():
        inside.set()
        release.wait(WAIT)
        return "held"
"""

STOP_REQUEST_WHILE_START_WAITS_ROUNDS = """
    for done in range(ROUNDS):
        obj.start()
        inside.clear()
        release.clear()
        enter_callback()
        assert inside.wait(WAIT), f"round {done}: the worker never called back"
        obj.running = False  # it winds down, inside its callback
        callers = [in_thread("the waiting start()", obj.start)]
        assert wait_sleeping(callers[0]), f"round {done}: start() did not wait for the old worker"
        if REQUEST == "stop()":
            callers.append(in_thread("stop()", obj.stop))
            assert wait_sleeping(callers[1]), f"round {done}: stop() did not wait for the old worker"
        else:
            obj.running = False
        release.set()
        for caller in callers:
            caller.join(3 * WAIT)
        assert not any(caller.is_alive() for caller in callers), f"a call hung in round {done}"
        assert failures == [], f"round {done}: {failures}"
        assert obj.running is False, f"round {done}: the waiting start() started a worker after {REQUEST}"
        assert eventually(lambda: not socket_open()), f"round {done}: the socket stays open"
    print("rounds done")
"""


@pytest.mark.parametrize("request_", ["stop()", "running = False"], ids=["stop", "running-cleared"])
@pytest.mark.parametrize("kind", sorted(HOLDINGS))
def test_stop_request_while_another_start_waits_cancels_it(kind, request_):
    code = f"REQUEST = {request_!r}\n" + "".join(
        textwrap.dedent(part)
        for part in (CALLERS, STOP_REQUEST_WHILE_START_WAITS, HOLDINGS[kind], STOP_REQUEST_WHILE_START_WAITS_ROUNDS))
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "rounds done\n" in result.stdout
