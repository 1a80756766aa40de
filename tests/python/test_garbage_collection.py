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


def passes_every_round(code, rounds, timeout):
    """Runs `code` in a child interpreter, which prints "rounds N" once all
    its rounds have passed, and nothing else on standard output."""
    result = run_python(code, timeout=timeout)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-3000:]}"
    assert result.stdout.splitlines() == [f"rounds {rounds}"]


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


# Each kind sets `make(shape)`, which builds an object (of the class that
# `OWNER` gives, see OWNERS) whose callback reaches the object itself
# (SHAPES), starts it and returns it, and `busy()`, which keeps its worker
# calling back. The handler records every call that the worker makes into a
# cycle the collector has already found unreachable: the collector clears
# every weak reference to such a cycle before it finalizes or clears
# anything of it, the test's own (`witnesses`) included.
KINDS = {
    "server": """
        from nethelpers import keep_requesting, listen_port
        PORT = listen_port()

        def handler(owner, request):
            return called(owner, "re " + request)

        def make(shape):
            obj, obj.serverCallback = SHAPES[shape](lambda: built(_brenlo.Server, "127.0.0.1", PORT))
            obj.start()
            return obj

        def busy():
            keep_requesting(PORT)
    """,
    "listener": """
        def handler(owner, text):
            called(owner)

        def make(shape):
            obj, obj.listenCallback = SHAPES[shape](lambda: built(_brenlo.Listener, ["127.0.0.1"]))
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
            obj, obj.foolish = SHAPES[shape](lambda: built(_brenlo.Stream, "cam", CLIP))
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
    witnesses = {}

    # The class itself, or a subclass whose __del__ takes the place of any
    # finalizer the class has.
    OWNERS = {
        "class": lambda cls: cls,
        "subclass with __del__": lambda cls: type(cls.__name__ + "WithDel", (cls,), {"__del__": lambda self: None}),
    }
    OWNER = functools.lru_cache(None)(OWNERS[OWNER_KIND])

    def built(cls, *arguments):
        obj = OWNER(cls)(*arguments)
        witnesses[id(obj)] = weakref.ref(obj)
        # A clean-up of the program's own, which the collector calls before
        # the module learns that the object was found: it lets go of the
        # interpreter lock, and the worker may come in meanwhile.
        weakref.finalize(obj, time.sleep, 0.001)
        return obj

    def called(owner, value=None):
        calls[0] += 1
        if witnesses[id(owner)]() is not owner:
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


@pytest.mark.parametrize("owner", ["class", "subclass with __del__"])
@pytest.mark.parametrize("shape", ["partial", "attribute"])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_cycle_collected_while_its_worker_calls_back(kind, shape, owner, clips):
    settings = f"CLIP = {clips.long!r}\nSHAPE = {shape!r}\nOWNER_KIND = {owner!r}\nROUNDS = 60\n"
    code = settings + "".join(textwrap.dedent(part) for part in (CALLING_BACK, KINDS[kind], ROUNDS_OF_COLLECTION))
    # Nothing reported either: an owner being collected has nobody to tell.
    passes_every_round(code, 60, timeout=240)


# A finalizer that brings its object back, into `revived`.
BRINGING_BACK = """
    revived = []

    class Keeper:
        def __init__(self, obj):
            self.obj = obj

        def __del__(self):
            revived.append(self.obj)
"""

# A finalizer in the cycle brings the server back: it comes back stopped and
# starts again, with a new callback that holds the server and a running
# listener. The collector never finalizes an object twice. When the cycle is
# collected once more, the new callback (made before the server, so cleared
# before it) lets the listener go, whose release lets go of the interpreter
# lock while the server's worker still calls back.
REVIVED = """
    import gc, time, weakref
    import _brenlo
    from nethelpers import WAIT, eventually, keep_requesting, listen_port, listening

    PORT = listen_port()
    calls = [0]

    def answer(request):
        calls[0] += 1
        return "re " + request

    def make():
        # The function comes first, as the collected shapes above.
        def callback(request):
            return answer(request)
        callback.keeper = Keeper(_brenlo.Server("127.0.0.1", PORT))
        server = callback.keeper.obj
        server.serverCallback = callback
        server.start()
        return server

    def called_again():
        calls[0] = 0
        return eventually(lambda: calls[0] > 0)

    def collected(check):
        # As above: a call in progress holds the cycle until it returns.
        return eventually(lambda: gc.collect() >= 0 and check())

    def early_callback():
        def callback(request):
            return answer(callback.server and request)
        return callback

    keep_requesting(PORT)
    for round_ in range(ROUNDS):
        second_callback = early_callback()  # before the server
        server = make()
        assert called_again(), f"round {round_}: never called back"
        del server
        assert collected(lambda: revived), f"round {round_}: the cycle was not collected"
        assert len(revived) == 1, f"round {round_}: {len(revived)} revived"
        server = revived.pop()
        assert server.running is False, f"round {round_}: revived running"
        assert eventually(lambda: not listening(PORT)), f"round {round_}: the revived server still listens"
        # The listener first: its release comes before the server's.
        second_callback.listener = _brenlo.Listener(["127.0.0.1"])
        second_callback.listener.start()
        second_callback.server = server
        server.serverCallback = second_callback
        del second_callback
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
    passes_every_round("ROUNDS = 40\n" + textwrap.dedent(BRINGING_BACK) + textwrap.dedent(REVIVED), 40, timeout=240)


# A finalizer in the dying cycle calls start() on its server while the
# collection runs: a server that ran, one never started, and one that a
# finalizer brought back in an earlier collection and nobody started since.
# The callback, made first so cleared first, holds a running listener, whose
# release lets go of the interpreter lock in the middle of the collection.
# The start() starts nothing: nothing may call into the cycle while it is
# being cleared.
STARTED_BY_A_FINALIZER = """
    import gc, weakref
    import _brenlo
    from nethelpers import eventually, keep_requesting, listen_port, listening

    PORT = listen_port()
    running_after_start = []
    into_found_cycles = []
    calls = [0]

    class Restarter:
        def __init__(self, server):
            self.server = server

        def __del__(self):
            calls[0] = 0
            self.server.start()
            running_after_start.append(self.server.running)
            # A worker started here would call back at once.
            eventually(lambda: calls[0] > 0, timeout=0.1)

    def early_callback():
        def callback(request):
            calls[0] += 1
            if callback.witness() is None:
                into_found_cycles.append(request)
            return "re " + request
        return callback

    def server_brought_back():
        def keep(request):
            return request
        keep.keeper = Keeper(_brenlo.Server("127.0.0.1", PORT))
        keep.keeper.obj.serverCallback = keep
        del keep
        assert eventually(lambda: gc.collect() >= 0 and revived), "not collected"
        return revived.pop()

    def make():
        callback = early_callback()  # before the server, so cleared before it
        if BEFORE == "brought back":
            server = server_brought_back()
        else:
            server = _brenlo.Server("127.0.0.1", PORT)
        # The listener first: its release comes before the server's.
        callback.listener = _brenlo.Listener(["127.0.0.1"])
        callback.listener.start()
        callback.witness = weakref.ref(server)
        callback.restarter = Restarter(server)
        server.serverCallback = callback
        if BEFORE == "running":
            server.start()
        return weakref.ref(server)

    keep_requesting(PORT)
    for round_ in range(ROUNDS):
        gone = make()
        assert eventually(lambda: gc.collect() >= 0 and gone() is None), f"round {round_}: not collected"
        assert running_after_start == [False], f"round {round_}: {running_after_start}"
        running_after_start.clear()
        assert eventually(lambda: not listening(PORT)), f"round {round_}: a server still listens"
    assert into_found_cycles == [], into_found_cycles
    print("rounds", ROUNDS)
"""


@pytest.mark.parametrize("before", ["running", "never started", "brought back"])
def test_a_finalizer_that_starts_its_dying_server_starts_nothing(before):
    code = (f"ROUNDS = 30\nBEFORE = {before!r}\n"
            + textwrap.dedent(BRINGING_BACK) + textwrap.dedent(STARTED_BY_A_FINALIZER))
    passes_every_round(code, 30, timeout=240)


# A plain release (no cycle) keeps the callbacks until the worker has ended:
# `finish` is called after `del stream`, for a subclass with __del__ too, and
# for a stream that a finalizer once brought back and that started again.
RELEASED_PLAINLY = """
    import gc, threading
    import _brenlo
    from nethelpers import WAIT

    class StreamWithDel(_brenlo.Stream):
        def __del__(self):
            pass

    CLASSES = {"class": _brenlo.Stream, "subclass with __del__": StreamWithDel}
    finished = threading.Event()

    for round_ in range(ROUNDS):
        stream = CLASSES[OWNER_KIND]("cam", CLIP)
        stream.foolish = lambda name, pts: None
        if REVIVED:
            # A cycle through `finish`, found and brought back.
            def finish(name):
                pass
            finish.keeper = Keeper(stream)
            stream.finish = finish
            stream.start()
            del stream, finish
            gc.collect()
            assert len(revived) == 1, f"round {round_}: {len(revived)} revived"
            stream = revived.pop()
            stream.finish = None  # no cycle any more
        finished.clear()
        stream.finish = lambda name: finished.set()
        stream.start()
        assert stream.running
        del stream
        assert finished.wait(WAIT), f"round {round_}: finish was not called"
    print("rounds", ROUNDS)
"""


@pytest.mark.parametrize("revived", [False, True], ids=["new", "revived"])
@pytest.mark.parametrize("owner", ["class", "subclass with __del__"])
def test_a_stream_released_plainly_calls_finish(clips, owner, revived):
    code = (f"ROUNDS = 5\nCLIP = {clips.long!r}\nOWNER_KIND = {owner!r}\nREVIVED = {revived}\n"
            + textwrap.dedent(BRINGING_BACK) + textwrap.dedent(RELEASED_PLAINLY))
    passes_every_round(code, 5, timeout=120)


# Before 3.12 the collector may run inside any allocation. pybind11 allocates
# an instance, which the collector already tracks, with its memory zeroed, and
# lays it out only after it has allocated more for a new subclass: a
# collection in between must find it holding nothing, and a finalizer that
# comes across it (through gc.get_objects(), say) must find it unusable.
FIRST_INSTANCES = """
    import gc
    import _brenlo

    MAKE = {
        "Server": lambda cls: cls("127.0.0.1", 0),
        "Client": lambda cls: cls("127.0.0.1:9"),
        "Broadcaster": lambda cls: cls([]),
        "Listener": lambda cls: cls([]),
        "Stream": lambda cls: cls("cam", "none.mp4"),
    }
    ATTRIBUTE = "finish" if CLASS == "Stream" else "errorCallback"
    base = getattr(_brenlo, CLASS)

    class Probe:
        # Garbage at every collection, whose finalizer looks at every young
        # instance of the class.
        def __init__(self):
            self.cycle = self

        def __del__(self):
            Probe()
            for generation in (0, 1):
                for obj in gc.get_objects(generation):
                    if isinstance(obj, base):
                        try:
                            getattr(obj, ATTRIBUTE)
                        except TypeError:
                            pass  # not made yet

    made = []
    Probe()
    gc.set_threshold(1, 1, 1)
    for count in range(ROUNDS):
        made.append(MAKE[CLASS](type(f"{CLASS}{count}", (base,), {})))
    gc.set_threshold(700, 10, 10)
    print("made", len(made))
"""


@pytest.mark.parametrize("class_name", ["Server", "Client", "Broadcaster", "Listener", "Stream"])
def test_the_first_instances_of_new_subclasses_survive_a_collection_at_every_allocation(class_name):
    code = f"ROUNDS = 20\nCLASS = {class_name!r}\n" + textwrap.dedent(FIRST_INSTANCES)
    result = run_python(code, timeout=120)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-3000:]}"
    assert result.stdout.splitlines() == ["made 20"]
    assert result.stderr == ""
