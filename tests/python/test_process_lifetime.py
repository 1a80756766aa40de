"""Worker objects where a program meets the rest of the process: interpreter
exit, fork and sub-interpreters (the garbage collector has a file of its
own). Every case runs in a child interpreter with a time limit, so a crash or
a hang is a failure."""

import sys
import textwrap

import pytest

from children import PRELOAD, run_python

# A callback that outlasts the 10 s that exit gives workers outside Python.
SLOW_MODULE = """
import sys, time
entered = set()

def slow(text):
    entered.add(text)
    time.sleep(11)
    sys.stdout.write("done " + text + "\\n")  # one write: the three end together
    sys.stdout.flush()
    return "late"
"""


def child(code, timeout=90, **values):
    return run_python(textwrap.dedent(code).format(**values), timeout=timeout)


def test_exit_waits_for_callbacks_that_run_and_starts_nothing_afterwards(tmp_path):
    (tmp_path / "slowcallback.py").write_text(SLOW_MODULE)
    result = child("""
        import atexit, socket, sys, threading, time
        sys.path.insert(0, {folder!r})

        # Registered before the module, so it runs after the module's own exit hook.
        peer = socket.create_server(("127.0.0.1", 0))
        def transmit_after_exit():
            client.transmit("late\\r\\n")
            peer.settimeout(1.0)
            try:
                peer.accept()
                print("an exchange started after exit", flush=True)
            except socket.timeout:
                print("nothing started after exit", flush=True)
        atexit.register(transmit_after_exit)

        import _brenlo
        import slowcallback
        from nethelpers import start_server

        # Each worker is inside the slow callback when the program ends; the
        # callable lives in another module, so only the object holds it.
        server, port = start_server(serverCallback=slowcallback.slow)
        request = socket.create_connection(("127.0.0.1", port), timeout=30)
        request.sendall(b"server\\r\\n")

        listener = _brenlo.Listener(["127.0.0.1"])
        listener.listenCallback = slowcallback.slow
        listener.start()
        sender = _brenlo.Broadcaster(["127.0.0.1"])
        sender.enableLoopback(True)

        answering = socket.create_server(("127.0.0.1", 0))
        def answer():
            connection, _ = answering.accept()
            connection.recv(100)
            connection.sendall(b"client")
            connection.close()
        threading.Thread(target=answer, daemon=True).start()
        client = _brenlo.Client("127.0.0.1:%d" % answering.getsockname()[1])
        client.clientCallback = slowcallback.slow
        client.transmit("q\\r\\n")

        deadline = time.monotonic() + 30
        while len(slowcallback.entered) < 3 and time.monotonic() < deadline:
            sender.send("listener")
            time.sleep(0.2)
        print("leaving", flush=True)
    """, folder=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert "Fatal Python error" not in result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "leaving"
    # Every callback that was running finished before the interpreter went.
    assert sorted(line for line in lines if line.startswith("done")) == ["done client", "done listener", "done server"]
    assert lines[-1] == "nothing started after exit"


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="the 3.12 and 3.13 builds load into legacy sub-interpreters")
def test_legacy_sub_interpreter_is_refused_at_once():
    result = child("""
        import _testcapi
        code = "import _brenlo"
        print(_testcapi.run_in_subinterp(code), flush=True)
        # The main interpreter still imports the module and calls back into Python.
        import socket, _brenlo
        from nethelpers import start_server
        server, port = start_server(serverCallback=lambda request: "main " + request)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as peer:
            peer.sendall(b"x\\r\\n")
            print(peer.recv(100).decode(), flush=True)
        server.stop()
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["-1", "main x"]
    assert "ImportError: _brenlo cannot be loaded into a sub-interpreter" in result.stderr


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the 3.10 and 3.11 builds refuse sub-interpreters")
def test_a_sub_interpreter_ends_only_its_own_workers(clips, tmp_path):
    result = child("""
        import socket, threading, time, _testcapi
        import _brenlo
        from nethelpers import start_server

        stream = _brenlo.Stream("main", {clip!r})
        ended = threading.Event()
        stream.foolish = lambda name, pts: None
        stream.finish = lambda name: ended.set()
        stream.start()
        deadline = time.monotonic() + 30
        while stream.counter == 0 and time.monotonic() < deadline:
            time.sleep(0.05)

        # The sub-interpreter serves a request through its own callable, then
        # ends, which must stop its server and nothing of the main interpreter.
        code = '''
        import socket, _brenlo
        from nethelpers import start_server
        marker = "sub-interpreter"
        server, port = start_server(serverCallback=lambda request: marker + " " + request)
        with open({port_file!r}, "w") as out:
            out.write(str(port))
        with socket.create_connection(("127.0.0.1", port), timeout=30) as peer:
            peer.sendall(b"x\\\\r\\\\n")
            print(peer.recv(100).decode(), flush=True)
        '''
        print("sub", _testcapi.run_in_subinterp(code), flush=True)
        with open({port_file!r}) as text:
            sub_port = int(text.read())

        counted = stream.counter
        deadline = time.monotonic() + 30
        while stream.counter <= counted and not ended.is_set() and time.monotonic() < deadline:
            time.sleep(0.05)
        print("stream goes on", stream.counter > counted and not ended.is_set(), flush=True)
        try:
            socket.create_connection(("127.0.0.1", sub_port), timeout=5).close()
            print("sub server still answers", flush=True)
        except OSError:
            print("sub server stopped", flush=True)

        server, main_port = start_server(serverCallback=lambda request: "main " + request)
        with socket.create_connection(("127.0.0.1", main_port), timeout=30) as peer:
            peer.sendall(b"y\\r\\n")
            print(peer.recv(100).decode(), flush=True)
        server.stop()
        stream.running = False
        print("finished", ended.wait(30), flush=True)
    """, clip=clips.long, port_file=str(tmp_path / "port"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "sub-interpreter x",
        "sub 0",
        "stream goes on True",
        "sub server stopped",
        "main y",
        "finished True",
    ]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the 3.10 and 3.11 builds refuse sub-interpreters")
def test_exit_stops_a_sub_interpreters_server_while_a_main_callback_still_runs(tmp_path):
    result = child("""
        import atexit, socket, threading
        try:
            import _interpreters as interpreters
            def create_legacy():
                return interpreters.create("legacy")
        except ImportError:  # 3.12
            import _xxsubinterpreters as interpreters
            def create_legacy():
                return interpreters.create(isolated=False)

        # Registered before the module, so it runs after the module's exit
        # hook, once every worker has ended. It ends the sub-interpreter too:
        # one left alive when the main interpreter goes is fatal on 3.12.
        sub = None
        verdict = []
        watched = threading.Event()
        def report_and_end_sub():
            watched.wait(60)
            print(*verdict, flush=True)
            if sub is not None:
                interpreters.destroy(sub)
        atexit.register(report_and_end_sub)

        import _brenlo
        from nethelpers import eventually, exchange, listening, start_server

        # The main interpreter's callback runs until the sub-interpreter's
        # server has stopped, or for 20 s: an exit that waits for it before it
        # asks the sub-interpreter's workers to stop finds them only after it.
        sub_stopped = threading.Event()
        entered = threading.Event()
        main_done = threading.Event()
        def slow(request):
            entered.set()
            sub_stopped.wait(20)
            main_done.set()
            return "late"
        server, port = start_server(serverCallback=slow)
        request = socket.create_connection(("127.0.0.1", port), timeout=30)
        request.sendall(b"x\\r\\n")

        # The legacy sub-interpreter outlives the code that started its
        # server: no thread has to stay inside it to keep it.
        sub = create_legacy()
        interpreters.run_string(sub, '''
        from nethelpers import start_server
        server, port = start_server(serverCallback=lambda request: "sub " + request)
        with open({port_file!r}, "w") as out:
            out.write(str(port))
        ''')
        with open({port_file!r}) as text:
            sub_port = int(text.read())
        print(exchange(sub_port, b"y\\r\\n").decode(), flush=True)
        print("main callback entered", entered.wait(30), flush=True)

        exiting = threading.Event()
        def watch():
            if exiting.wait(60) and eventually(lambda: not listening(sub_port), timeout=40):
                late = main_done.is_set()
                verdict.append("sub server stopped " + ("after" if late else "while") + " the main callback ran")
            else:
                verdict.append("sub server still listens")
            sub_stopped.set()
            watched.set()
        threading.Thread(target=watch, daemon=True).start()
        atexit.register(exiting.set)  # runs as the exit begins, before the module's hook
    """, port_file=str(tmp_path / "port"))
    assert result.returncode == 0, result.stderr
    assert "Fatal Python error" not in result.stderr
    assert result.stdout.splitlines() == [
        "sub y",
        "main callback entered True",
        "sub server stopped while the main callback ran",
    ]


# GCC's AddressSanitizer runtime does not take its allocator's locks across
# fork(): a child of a process whose threads allocate can hang in it.
@pytest.mark.skipif(bool(PRELOAD), reason="the sanitizer runtime's allocator is not fork-safe")
def test_a_forked_child_has_no_worker_of_the_parent(clips):
    result = child("""
        import os, socket, sys, threading, time, warnings
        import _brenlo
        from nethelpers import start_server
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

        server, port = start_server(serverCallback=lambda request: "parent")
        stream = _brenlo.Stream("cam", {clip!r})
        finished = threading.Event()
        stream.foolish = lambda name, pts: None
        stream.finish = lambda name: finished.set()
        stream.start()

        pid = os.fork()
        if pid == 0:
            try:
                # no worker of the child runs either object
                print("child running", server.running, stream.running, flush=True)
                server.stop()  # nothing to wait for: returns as for a stopped server
                print("child stop returned", flush=True)
                finished.clear()
                stream.filename = {short!r}
                stream.start()  # a worker of the child's own
                print("child stream finished", finished.wait(30), flush=True)
            except Exception as error:
                print("child failed:", error, flush=True)
            sys.exit(0)  # a normal exit, which must not wait for the parent's threads

        began = time.monotonic()
        _, status = os.waitpid(pid, 0)
        print("child exit status", os.waitstatus_to_exitcode(status), flush=True)
        print("child took under 8 s", time.monotonic() - began < 8, flush=True)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as peer:
            peer.sendall(b"x\\r\\n")
            print("parent server answers", peer.recv(100).decode(), flush=True)
        server.stop()
        stream.running = False
    """, clip=clips.long, short=clips.short)
    assert result.returncode == 0, result.stderr
    assert [line for line in result.stdout.splitlines() if line != "EOF"] == [
        "child running False False",
        "child stop returned",
        "child stream finished True",
        "child exit status 0",
        "child took under 8 s True",
        "parent server answers parent",
    ]


# A callable from __main__ on a module global: __main__'s namespace holds the
# object, which holds the callable, whose globals are __main__'s namespace.
@pytest.mark.parametrize("make", [
    "_brenlo.Stream('cam', 'none.mp4'); holder.finish = handler",
    "_brenlo.Server('127.0.0.1', 0); holder.serverCallback = handler",
    "_brenlo.Client('127.0.0.1:9'); holder.clientCallback = handler",
    "_brenlo.Broadcaster([]); holder.errorCallback = handler",
    "_brenlo.Listener([]); holder.listenCallback = handler",
], ids=["Stream", "Server", "Client", "Broadcaster", "Listener"])
def test_a_callback_on_a_module_global_does_not_keep_main_alive_at_exit(tmp_path, make):
    log = tmp_path / "log.txt"
    result = child("""
        import _brenlo
        log = open({log!r}, "w")

        def handler(*arguments):
            return ""

        holder = {make}
        log.write("x" * 20)
    """, log=str(log), make=make)
    assert result.returncode == 0, result.stderr
    assert log.read_text() == "x" * 20
