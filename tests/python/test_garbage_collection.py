"""The garbage collector and the objects that hold callbacks: it sees the
callables they hold and collects a cycle through one, stopping the worker,
also while the worker is busy calling back (it clears the objects of a cycle
in no set order, and the object's release lets go of the interpreter lock in
the middle of it). Cases that may crash or hang run in a child interpreter
with a time limit, many rounds each."""

import gc
import textwrap
import weakref

import pytest

import _brenlo  # noqa: F401 - used by the `make` expressions
from children import run_python


@pytest.mark.parametrize("make, callbacks", [
    ("_brenlo.Stream('cam', 'none.mp4')", ["finish", "foolish", "showError"]),
    ("_brenlo.Server('127.0.0.1', 0)", ["serverCallback", "errorCallback"]),
    ("_brenlo.Client('127.0.0.1:9')", ["errorCallback", "clientCallback"]),
    ("_brenlo.Broadcaster([])", ["errorCallback"]),
    ("_brenlo.Listener([])", ["errorCallback", "listenCallback"]),
], ids=["Stream", "Server", "Client", "Broadcaster", "Listener"])
def test_the_collector_sees_the_held_callables_and_collects_a_cycle(make, callbacks):
    obj = eval(make)
    held = [lambda *arguments: None for _ in callbacks]
    for name, callable_ in zip(callbacks, held):
        setattr(obj, name, callable_)
    assert gc.is_tracked(obj)
    assert all(any(r is callable_ for r in gc.get_referents(obj)) for callable_ in held)

    # The object reaches itself through its own callback.
    setattr(obj, callbacks[0], lambda *arguments, obj=obj: obj)
    gone = weakref.ref(obj)
    del obj
    gc.collect()
    assert gone() is None


def test_a_cycle_through_a_callback_is_collected_and_its_worker_stops():
    result = run_python(textwrap.dedent("""
        import gc, os, socket, time
        import _brenlo
        from nethelpers import start_server

        class App:
            def __init__(self):
                self.server, self.port = start_server(serverCallback=self.answer)

            def answer(self, request):
                return "app"

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as peer:
                    peer.sendall(b"x\\r\\n")
                    return peer.recv(10) == b"app"
            except OSError:
                return False

        threads = len(os.listdir("/proc/self/task"))
        app = App()
        port = app.port
        print("answers", answers(), flush=True)
        del app
        gc.collect()
        print("answers after collection", answers(), flush=True)
        deadline = time.monotonic() + 10
        while len(os.listdir("/proc/self/task")) > threads and time.monotonic() < deadline:
            time.sleep(0.05)  # the worker has let go; its thread is on its way out
        print("threads back", len(os.listdir("/proc/self/task")) == threads, flush=True)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["answers True", "answers after collection False", "threads back True"]


# Each kind sets `make(shape)`, which builds an object whose callback reaches
# the object itself (SHAPES), starts it and returns it, and `busy()`, which
# keeps its worker calling back. The handler records every call that the
# worker makes into a cycle the collector has already found unreachable: the
# collector marks such an object finalized before it clears anything.
KINDS = {
    "server": """
        from nethelpers import keep_requesting, listen_port
        PORT = listen_port()

        def handler(owner, request):
            return called(owner, "re " + request)

        def make(shape):
            obj, obj.serverCallback = SHAPES[shape](lambda: _brenlo.Server("127.0.0.1", PORT))
            obj.start()
            return obj

        def busy():
            keep_requesting(PORT)
    """,
    "listener": """
        def handler(owner, text):
            called(owner)

        def make(shape):
            obj, obj.listenCallback = SHAPES[shape](lambda: _brenlo.Listener(["127.0.0.1"]))
            obj.start()
            return obj

        def send():
            sender = _brenlo.Broadcaster(["127.0.0.1"])
            sender.enableLoopback(True)
            while True:
                sender.send("x")
                time.sleep(0.001)

        def busy():
            threading.Thread(target=send, daemon=True).start()
    """,
    "stream": """
        def handler(owner, name, pts):
            called(owner)

        def make(shape):
            obj, obj.foolish = SHAPES[shape](lambda: _brenlo.Stream("cam", CLIP))
            obj.start()
            return obj

        def busy():
            pass  # the clip plays on by itself, a callback every 40 ms
    """,
}

CALLING_BACK = """
    import functools, gc, threading, time, weakref
    import _brenlo

    from nethelpers import eventually

    into_found_cycles = []
    calls = [0]

    def called(owner, value=None):
        calls[0] += 1
        if gc.is_finalized(owner):
            into_found_cycles.append(type(owner).__name__)
        return value

    # Each builds the object and its callback, which calls the kind's
    # `handler`: (object, callback).
    def through_partial(build):
        obj = build()
        return obj, functools.partial(handler, obj)

    def through_attribute(build):
        # A function's own attributes hold its object. The function comes
        # first, so that the collector clears it first: its globals, where
        # it finds `handler`, go before its attributes, whose release
        # releases the object.
        def callback(*arguments):
            return handler(callback.owner, *arguments)
        callback.owner = obj = build()
        return obj, callback

    SHAPES = {"partial": through_partial, "attribute": through_attribute}

    def collected(check):
        # A call in progress holds its callable, and the cycle with it, until
        # it returns: the collection that finds the cycle may come later.
        return eventually(lambda: gc.collect() >= 0 and check())
"""

ROUNDS_OF_COLLECTION = """
    busy()
    for round_ in range(ROUNDS):
        calls[0] = 0
        obj = make(SHAPE)
        gone = weakref.ref(obj)
        assert eventually(lambda: calls[0] > 0), f"round {round_}: the worker never called back"
        del obj  # only its own cycle holds it now
        time.sleep(round_ % 5 * 0.01)  # somewhere in a packet's 40 ms
        assert collected(lambda: gone() is None), f"round {round_}: the cycle was not collected"
    assert into_found_cycles == [], into_found_cycles
    print("rounds", ROUNDS)
"""


@pytest.mark.parametrize("shape", ["partial", "attribute"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_cycle_collected_while_its_worker_calls_back(kind, shape, clips):
    settings = f"CLIP = {clips.long!r}\nSHAPE = {shape!r}\nROUNDS = 60\n"
    code = settings + "".join(textwrap.dedent(part) for part in (CALLING_BACK, KINDS[kind], ROUNDS_OF_COLLECTION))
    result = run_python(code, timeout=240)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-3000:]}"
    # Nothing reported either: an owner being collected has nobody to tell.
    assert result.stdout.splitlines() == ["rounds 60"]


# A finalizer in the cycle brings the server back: it comes back stopped and
# starts again. The collector never finalizes an object twice, so when the
# cycle is collected once more, only the server's release can withdraw its
# callbacks before it lets go of the interpreter lock.
REVIVED = """
    import gc, time, weakref
    import _brenlo
    from nethelpers import WAIT, eventually, keep_requesting, listen_port, listening

    PORT = listen_port()
    revived = []
    calls = [0]

    class Keeper:
        def __init__(self, server):
            self.server = server

        def __del__(self):
            revived.append(self.server)

    def answer(request):
        calls[0] += 1
        return "re " + request

    def make():
        # The function comes first, as the collected shapes above.
        def callback(request):
            return answer(request)
        callback.keeper = Keeper(_brenlo.Server("127.0.0.1", PORT))
        server = callback.keeper.server
        server.serverCallback = callback
        server.start()
        return server

    def called_again():
        calls[0] = 0
        return eventually(lambda: calls[0] > 0)

    def collected(check):
        # As above: a call in progress holds the cycle until it returns.
        return eventually(lambda: gc.collect() >= 0 and check())

    keep_requesting(PORT)
    for round_ in range(ROUNDS):
        server = make()
        assert called_again(), f"round {round_}: never called back"
        del server
        assert collected(lambda: revived), f"round {round_}: the cycle was not collected"
        assert len(revived) == 1, f"round {round_}: {len(revived)} revived"
        server = revived.pop()
        assert server.running is False, f"round {round_}: revived running"
        assert eventually(lambda: not listening(PORT)), f"round {round_}: the revived server still listens"
        server.start()
        assert server.running is True
        assert called_again(), f"round {round_}: the restarted server never called back"
        gone = weakref.ref(server)
        del server
        time.sleep(round_ % 5 * 0.01)
        assert collected(lambda: gone() is None), f"round {round_}: not collected the second time"
        assert not revived, f"round {round_}: revived a second time"
    print("rounds", ROUNDS)
"""


def test_a_revived_object_comes_back_stopped_and_its_second_collection_is_safe():
    result = run_python("ROUNDS = 40\n" + textwrap.dedent(REVIVED), timeout=240)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-3000:]}"
    assert result.stdout.splitlines() == ["rounds 40"]
