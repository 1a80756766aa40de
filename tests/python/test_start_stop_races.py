"""start() and stop() called at the same time from several threads: neither
raises, and once they have returned the object is either serving or
stopped, never half of each. Each case runs in a child interpreter: a lost
race costs a 5 or 10 s wait, and may leave a worker behind."""

import textwrap

import pytest

from children import run_python

# Each opening sets `obj` (started), `socket_open()`, whether the kernel
# holds a socket of it (looked at without connecting), and `works()`, a check
# that a worker serves.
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
