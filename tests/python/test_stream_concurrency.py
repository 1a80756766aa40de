"""Python threads and the stream's worker at the same time: shared picture,
attributes and callbacks, destruction mid-stream and at interpreter exit.
Every case runs in its own interpreter, so that a crash or a deadlock fails
the test instead of the whole run."""

import json
import textwrap
import time

import pytest

from children import run_python
from clips import video_pts

PRELUDE = """
import gc, json, os, threading, time
import numpy as np
import _brenlo

# Hands every connection of `listener` to `handle`, on a thread of its own,
# until the listener is closed.
def accept_each(listener, handle):
    def serve():
        while True:
            try:
                connection = listener.accept()[0]
            except OSError:
                return
            handle(connection)
    threading.Thread(target=serve, daemon=True).start()

def wait_until(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.005)
"""


def run_case(body, timeout=60, **values):
    """Runs PRELUDE + body with `values` bound as globals; returns the JSON
    object that the body prints on its last line."""
    bindings = "".join(f"{name} = {value!r}\n" for name, value in values.items())
    result = run_python(PRELUDE + bindings + textwrap.dedent(body), timeout=timeout)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.strip().splitlines()[-1]), result


def test_hammering_the_frame_and_attributes_while_the_worker_runs(clips):
    report, _ = run_case(
        """
        stream = _brenlo.Stream("cam", CLIP)
        ended = threading.Event()
        def on_finish(name):
            ended.set()
        stream.finish = on_finish
        stream.foolish = lambda name, pts: None
        kept = []  # views taken along the way, with the bytes they showed then
        rounds = [0, 0]

        def hammer(slot):
            while not ended.is_set():
                n = rounds[slot]
                frame = stream.frame
                frame.width(), frame.height(), frame.pts(), frame.stride()
                copy = _brenlo.Frame(stream.frame)
                view = memoryview(stream.frame)
                if view.ndim == 3 and n % 3 == 0 and len(kept) < 150:
                    kept.append((view, view.tobytes()))
                else:
                    view.release()
                if n % 5 == 0:
                    stream.frame = _brenlo.Frame()
                elif n % 7 == 0:
                    stream.frame = copy
                stream.name = "cam"
                stream.filename = CLIP
                stream.foolish = lambda name, pts: None
                stream.finish = on_finish
                np.asarray(copy).sum()
                rounds[slot] += 1

        threads = [threading.Thread(target=hammer, args=(slot,)) for slot in range(2)]
        stream.start()
        for thread in threads:
            thread.start()
        assert ended.wait(60)
        for thread in threads:
            thread.join(10)
            assert not thread.is_alive()
        changed = sum(view.tobytes() != seen for view, seen in kept)
        distinct = {seen for _, seen in kept}
        print(json.dumps({"rounds": rounds, "kept": len(kept), "changed": changed,
                          "distinct": len(distinct), "counter": stream.counter}))
        """,
        CLIP=clips.h264,
    )
    assert min(report["rounds"]) > 50
    assert report["kept"] > 10 and report["distinct"] > 1  # views of many different pictures
    assert report["changed"] == 0  # none of them was overwritten once newer pictures came
    assert report["counter"] == len(video_pts(clips.h264))


def test_a_view_keeps_the_old_picture(clips):
    report, _ = run_case(
        """
        stream = _brenlo.Stream("cam", CLIP)
        ended = threading.Event()
        stream.finish = lambda name: ended.set()
        stream.foolish = lambda name, pts: None
        stream.start()
        wait_until(lambda: stream.counter >= 5 and stream.frame.width() > 0, 30, "a picture")

        live = stream.frame

        def newer_pictures(seen_pts):
            counted = stream.counter
            wait_until(lambda: stream.counter >= counted + 10 and live.pts() != seen_pts, 30, "newer pictures")

        # Each on its own: a copy alone would keep the old picture alive too.
        view = memoryview(stream.frame)
        seen = view.tobytes()
        newer_pictures(live.pts())
        result = {
            "view intact": view.tobytes() == seen,
            "stream moved on": memoryview(stream.frame).tobytes() != seen,
        }
        view.release()

        copy = _brenlo.Frame(stream.frame)
        seen, seen_pts = memoryview(copy).tobytes(), copy.pts()
        newer_pictures(seen_pts)
        result["copy intact"] = copy.pts() == seen_pts and memoryview(copy).tobytes() == seen
        result["live follows"] = live is stream.frame and live.pts() == stream.frame.pts() != seen_pts
        stream.running = False
        assert ended.wait(30)
        print(json.dumps(result))
        """,
        CLIP=clips.long,  # long enough to still play after a stall of the test
    )
    assert report == {"view intact": True, "copy intact": True, "stream moved on": True, "live follows": True}


def test_destroying_a_running_stream_lets_other_threads_run(clips):
    report, _ = run_case(
        """
        stream = _brenlo.Stream("cam", CLIP)
        finished = []
        stream.finish = lambda name: finished.append(name)
        ticks = [0]
        inside, dropping = threading.Event(), threading.Event()

        # The worker stays inside its callback until the ticker has counted on
        # while the stream is being destroyed: destruction has to wait for it,
        # and can only get it back if it waits without the interpreter lock.
        def foolish(name, pts):
            inside.set()
            deadline = time.monotonic() + 30
            while not (dropping.is_set() and ticks[0] > before) and time.monotonic() < deadline:
                time.sleep(0.01)

        stream.foolish = foolish
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks[0] += 1

        counter = threading.Thread(target=count)
        counter.start()
        stream.start()
        assert inside.wait(30), "the worker never called back"
        before = ticks[0]
        dropping.set()
        started = time.monotonic()
        del stream
        gc.collect()
        took = time.monotonic() - started
        during = ticks[0] - before
        # The worker lets go of the stream before it reports its end.
        wait_until(lambda: finished, 10, "finish")
        stop.set()
        counter.join(10)
        print(json.dumps({"took": took, "ticks": during, "finished": finished}))
        """,
        CLIP=clips.long,
    )
    # The callback in progress ends at once; a wait holding the lock would sit
    # out the full 10 s grace period.
    assert report["took"] < 5
    assert report["ticks"] > 0
    assert report["finished"] == ["cam"]


def test_dropping_streams_while_they_probe(clips):
    # The source trickles a clip cut between key frames at about its own
    # pace: the probe waits for a key frame, or 7 s of it, when the drop
    # aborts it.
    report, result = run_case(
        """
        import socket
        from nethelpers import wait_read
        data = open(CLIP, "rb").read()
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(30)
        started = threading.Semaphore(0)

        def trickle(connection):
            with connection:
                try:
                    connection.sendall(data[:16384])
                    if wait_read(connection):  # the stream has begun to open it
                        started.release()
                    for start in range(16384, len(data), 188):
                        connection.sendall(data[start:start + 188])
                        time.sleep(0.02)
                except OSError:  # the stream has gone
                    pass

        accept_each(listener, lambda connection: threading.Thread(
            target=trickle, args=(connection,), daemon=True).start())
        finished = []
        for run in range(RUNS):
            stream = _brenlo.Stream("cam%d" % run, "tcp://127.0.0.1:%d" % listener.getsockname()[1])
            stream.finish = finished.append
            stream.foolish = lambda name, pts: None
            stream.start()
            assert started.acquire(timeout=30), "the stream never connected"
            time.sleep(0.3)  # time to open the input and start probing
            del stream
            gc.collect()
        wait_until(lambda: len(finished) == RUNS, 30, "every finish")
        listener.close()
        print(json.dumps({"finished": finished}))
        """,
        CLIP=clips.mid_gop,
        RUNS=10,
    )
    assert report["finished"] == ["cam%d" % run for run in range(10)]
    # Being destroyed is no failure of the input: nothing is reported.
    assert result.stdout.strip().splitlines()[:-1] == []


@pytest.mark.parametrize("inside", ["foolish", "finish"])
def test_dropping_the_last_reference_inside_a_callback(clips, inside):
    report, result = run_case(
        """
        released = threading.Event()
        calls = []

        class Marked:
            # A callable whose collection shows that the native stream was freed.
            def __init__(self, action):
                self.action = action
            def __call__(self, *args):
                calls.append(len(args))
                self.action()
            def __del__(self):
                released.set()

        threads = len(os.listdir("/proc/self/task"))
        holder = [_brenlo.Stream("cam", CLIP)]
        drop = Marked(holder.clear)
        if INSIDE == "foolish":
            holder[0].foolish = drop
            holder[0].finish = lambda name: calls.append("finish")
        else:
            holder[0].foolish = lambda name, pts: None
            holder[0].finish = drop
        holder[0].start()
        del drop
        assert released.wait(30), "the stream was never released"
        # nothing can come once the worker thread has ended
        wait_until(lambda: len(os.listdir("/proc/self/task")) <= threads, 30, "the worker to end")
        print(json.dumps({"calls": calls}))
        """,
        CLIP=clips.short,
        INSIDE=inside,
    )
    if inside == "foolish":
        # Released while its worker ran: the worker stops after that packet
        # and still reports its end.
        assert report["calls"] == [2, "finish"]
        assert "EOF" not in result.stdout
    else:
        assert report["calls"] == [1]
        assert result.stdout.startswith("EOF\n")


@pytest.mark.parametrize("case", ["idle", "in_callback", "view_alive", "two_streams"])
def test_interpreter_exit_with_a_running_stream(clips, case):
    code = PRELUDE + textwrap.dedent(
        f"""
        CASE = {case!r}
        streams = [_brenlo.Stream("cam%d" % i, {clips.long!r}) for i in range(2 if CASE == "two_streams" else 1)]
        for stream in streams:
            # The line and its end in one write: the two workers print at once.
            stream.finish = lambda name: print(f"finish {{name}}\\n", end="", flush=True)
            if CASE == "in_callback":
                stream.foolish = lambda name, pts: time.sleep(0.5)
            else:
                stream.foolish = lambda name, pts: None
            stream.start()
        for stream in streams:
            wait_until(lambda: stream.counter >= 3, 30, "the worker")
        if CASE == "view_alive":
            view = memoryview(streams[0].frame)
        print("exiting", flush=True)
        """
    )
    result = run_python(code, timeout=40)  # the clip alone would play for 12 s
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert "exiting" in lines
    # Each worker was stopped, and reported its end, before the interpreter went.
    expected = ["finish cam0", "finish cam1"] if case == "two_streams" else ["finish cam0"]
    assert sorted(line for line in lines if line.startswith("finish")) == expected
    assert "EOF" not in lines


# A TCP source that accepts and then goes quiet: "silent" sends nothing, so
# the open waits; "stalled" sends a short clip and keeps the connection open,
# so the open succeeds and the probe waits in a read for more.
STALLING_SOURCE = """
import socket
data = open(CLIP, "rb").read() if SOURCE == "stalled" else b""
listener = socket.create_server(("127.0.0.1", 0))
held = []

def hold(connection):
    held.append(connection)
    connection.sendall(data)

accept_each(listener, hold)
finished = []
stream = _brenlo.Stream("cam", "tcp://127.0.0.1:%d" % listener.getsockname()[1])
stream.finish = finished.append
stream.foolish = lambda name, pts: None

def start_and_wait_for_the_stall():
    connections = len(held)
    stream.start()
    wait_until(lambda: len(held) > connections, 30, "the connection")
    time.sleep(0.3)  # well into the wait for more

start_and_wait_for_the_stall()
"""


@pytest.mark.parametrize("action", ["drop", "stop_and_start", "exit"])
@pytest.mark.parametrize("source", ["silent", "stalled"])
def test_a_stream_waiting_on_its_input_gives_up_at_once_when_stopped(clips, source, action):
    # The input's own time-out is 5 s; stopping must not wait for it.
    body = STALLING_SOURCE + textwrap.dedent(
        """
        began = time.monotonic()
        if ACTION == "drop":
            del stream
            took = time.monotonic() - began
            wait_until(lambda: finished == ["cam"], 10, "finish")
        elif ACTION == "stop_and_start":
            stream.running = False
            start_and_wait_for_the_stall()  # start() first waits for the old worker
            took = time.monotonic() - began
            stream.running = False
            wait_until(lambda: finished == ["cam", "cam"], 10, "both finishes")
        else:
            # the exit hook stops the worker; the parent times the exit
            print("exiting", began, flush=True)
            raise SystemExit(0)
        print(json.dumps({"took": took, "finished": finished}))
        """)
    bindings = f"CLIP = {clips.big_pts!r}\nSOURCE = {source!r}\nACTION = {action!r}\n"
    result = run_python(PRELUDE + bindings + body, timeout=60)
    ended = time.monotonic()  # the same clock as the child's: CLOCK_MONOTONIC
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    if action == "exit":
        assert lines[0].startswith("exiting ")
        took = ended - float(lines[0].split()[1])
        assert lines[1:] == []
    else:
        report = json.loads(lines[-1])
        took = report["took"]
        assert lines[:-1] == []  # stopped, not failed: nothing is reported
    assert took < 2.5, took  # it took the input's 5 s time-out before
