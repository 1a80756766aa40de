"""Shared pieces of the network tests: free ports, bounded waits, a running
Server, and plain Python peers."""

import contextlib
import errno
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

import _brenlo

WAIT = 10.0  # generous bound for anything that should happen at once
ETIMEDOUT = os.strerror(errno.ETIMEDOUT)


def open_descriptors():
    """How many descriptors this process has open."""
    return len(os.listdir("/proc/self/fd"))


def free_port():
    """A TCP port that nobody listens on right now (Server(…, 0) cannot tell
    its port, so the tests pick one this way)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Collector:
    """Thread-safe list for callback results, with bounded waits."""

    def __init__(self):
        self.items = []
        self._changed = threading.Condition()

    def __call__(self, item):
        with self._changed:
            self.items.append(item)
            self._changed.notify_all()

    def wait_for(self, count, timeout=WAIT):
        with self._changed:
            self._changed.wait_for(lambda: len(self.items) >= count, timeout)
            return list(self.items)

    def wait_until(self, predicate, timeout=WAIT):
        with self._changed:
            self._changed.wait_for(lambda: predicate(self.items), timeout)
            return list(self.items)


@contextlib.contextmanager
def running_server(callback, address="127.0.0.1"):
    """A started Server on a free port; yields (server, port, reports)."""
    port = free_port()
    server = _brenlo.Server(address, port)
    reports = Collector()
    server.errorCallback = reports
    server.serverCallback = callback
    server.start()
    try:
        yield server, port, reports
    finally:
        server.stop()


def exchange(port, *chunks, pause=0.0, shutdown=False, timeout=WAIT):
    """Sends the chunks as a plain socket client and returns all bytes up to
    the server's close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as peer:
        for chunk in chunks:
            peer.sendall(chunk)
            if pause:
                time.sleep(pause)
        if shutdown:
            peer.shutdown(socket.SHUT_WR)
        return receive_all(peer)


def receive_all(peer):
    data = bytearray()
    while True:
        block = peer.recv(65536)
        if not block:
            return bytes(data)
        data += block


@contextlib.contextmanager
def python_server(handler):
    """A one-connection-at-a-time TCP server in a thread that runs
    handler(connection) for every connection; yields (port, connections)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.1)
    port = listener.getsockname()[1]
    connections = Collector()
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            connection.settimeout(WAIT)
            connections(1)
            try:
                handler(connection)
            except OSError:
                pass
            finally:
                connection.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield port, connections
    finally:
        stop.set()
        thread.join(WAIT)
        listener.close()


def read_request(connection):
    """Reads up to CR LF (or the peer's close)."""
    data = bytearray()
    while not data.endswith(b"\r\n"):
        block = connection.recv(65536)
        if not block:
            break
        data += block
    return bytes(data)


def reset(connection):
    """Closes with a reset instead of an orderly close."""
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


def wait_listening(port, timeout=WAIT):
    """Waits until something listens on the TCP port, without connecting to it."""
    ss = shutil.which("ss")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = subprocess.run([ss, "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
        if out.strip():
            return True
        time.sleep(0.05)
    return False
