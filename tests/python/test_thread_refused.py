"""A worker whose thread cannot be made (pthread_create() failing with
EAGAIN, as at a thread or memory limit, through thread_refusal.c) ends at
once: start() says why, `running` reads False, the socket is closed, stop()
has nothing to wait for, and a later start() works. Each case runs in a
child interpreter, which preloads the shim; a worker left half-made may
hang it."""

import errno
import os
import textwrap

import pytest

from children import run_python

ROUNDS = 5
EAGAIN = os.strerror(errno.EAGAIN)  # std::thread's std::system_error text

# Each opening sets `obj` (stopped), RAISES, whether a refused start() raises
# (a stream's only writes a line), `held_open()`, whether the kernel still
# holds HELD, its socket (a stream's input file), open, looked at without
# connecting, and `works(done)`, which starts it again, checks that a worker
# serves, and stops it.
OPENINGS = {
    "server": """
        from nethelpers import exchange, listening, start_server

        RAISES, HELD = True, "its listening socket"
        obj, port = start_server(serverCallback=lambda request: "re " + request)
        obj.stop()

        def held_open():
            return listening(port)

        def works(done):
            obj.start()
            try:
                reply = exchange(port, b"x\\r\\n")
                assert reply == b"re x", f"round {done}: the next start() serves {reply!r}"
            finally:
                obj.stop()
    """,
    "listener": """
        from nethelpers import listener_probe, udp_sockets

        RAISES, HELD = True, "its UDP socket"
        obj, receives = listener_probe()
        obj.stop()

        def held_open():
            return bool(udp_sockets(8080))  # the group's port, which every Listener binds

        def works(done):
            obj.start()
            try:
                assert receives(), f"round {done}: the next start() receives nothing"
            finally:
                obj.stop()
    """,
    "stream": """
        import threading

        import _brenlo
        from streams import PLAY_LIMIT

        RAISES, HELD = False, "its input file"
        obj = _brenlo.Stream("cam", CLIP)
        ended = threading.Event()
        pictures = []
        obj.finish = lambda name: ended.set()
        obj.foolish = lambda name, pts: pictures.append(pts)

        def held_open():
            for descriptor in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink("/proc/self/fd/" + descriptor) == CLIP:
                        return True
                except OSError:
                    pass
            return False

        def works(done):
            ended.clear()
            pictures.clear()
            obj.start()
            assert ended.wait(PLAY_LIMIT), f"round {done}: the next start() did not play the clip to its end"
            assert pictures and obj.counter > 0, (
                f"round {done}: the next start() played {len(pictures)} packets, counter {obj.counter}")
    """,
}

REFUSED_ROUNDS = """
    import ctypes
    import errno

    refusal = ctypes.CDLL(THREAD_REFUSAL)  # the preloaded copy
    EAGAIN = os.strerror(errno.EAGAIN)

    for done in range(ROUNDS):
        # Armed for this thread alone: only what start() makes is refused.
        refusal.thread_refusal_arm()
        try:
            obj.start()
        except Exception as error:
            raised = error
        else:
            raised = None
        finally:
            refused = refusal.thread_refusal_disarm()
        assert refused, f"round {done}: start() made no thread, so none was refused"
        if RAISES:
            assert type(raised) is RuntimeError and str(raised) == EAGAIN, (
                f"round {done}: start() raised {raised!r}, not RuntimeError({EAGAIN!r})")
        else:
            assert raised is None, f"round {done}: start() raised {raised!r}"
        running, open_ = obj.running, held_open()
        assert (running, open_) == (False, False), (
            f"round {done}: after the refused start() running reads {running}, {HELD} open: {open_}")
        if RAISES:
            # No worker to wait for: one that waited would raise after 5 s.
            try:
                obj.stop()
            except Exception as error:
                raise AssertionError(f"round {done}: stop() after the refused start() raised {error!r}")
            assert not held_open(), f"round {done}: {HELD} open again after stop()"
        works(done)
    print("rounds done")
"""


@pytest.mark.parametrize("kind", sorted(OPENINGS))
def test_a_worker_whose_thread_cannot_be_made_ends_at_once(kind, thread_refusal, clips):
    clip = clips.short if kind == "stream" else None
    settings = f"import os\nTHREAD_REFUSAL = {thread_refusal!r}\nCLIP = {clip!r}\nROUNDS = {ROUNDS}\n"
    code = settings + textwrap.dedent(OPENINGS[kind]) + textwrap.dedent(REFUSED_ROUNDS)
    result = run_python(code, timeout=120, preload=[thread_refusal])
    assert result.returncode == 0, result.stderr[-3000:]
    assert "rounds done\n" in result.stdout
    if kind == "stream":
        # A refused stream says why on standard output, once each round.
        written = result.stdout.splitlines().count(EAGAIN)
        assert written == ROUNDS, f"{written} lines {EAGAIN!r} for {ROUNDS} refused starts:\n{result.stdout}"
