"""Idle latency and sequential requests per second of _brenlo.Server, next to
Python servers that speak the same protocol (request up to CR LF, reply, close):

  - "socketserver": a plain socketserver.TCPServer;
  - "sleep-loop": a server that, like a non-blocking accept loop, sleeps 100 ms
    whenever nothing is pending (what a readiness wait avoids).

Usage: python benchmarks/net_latency.py [--seconds S] [--idle-samples N]
"""

import argparse
import contextlib
import errno
import socket
import socketserver
import statistics
import threading
import time

import _brenlo


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_request(connection):
    data = bytearray()
    while not data.endswith(b"\r\n"):
        block = connection.recv(1024)
        if not block:
            break
        data += block
    return bytes(data[:-2] if data.endswith(b"\r\n") else data)


@contextlib.contextmanager
def brenlo_server(port):
    server = _brenlo.Server("127.0.0.1", port)
    server.serverCallback = lambda request: request
    server.start()
    try:
        yield
    finally:
        server.stop()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(read_request(self.request))


@contextlib.contextmanager
def socketserver_server(port):
    socketserver.TCPServer.allow_reuse_address = True
    server = socketserver.TCPServer(("127.0.0.1", port), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


@contextlib.contextmanager
def sleep_loop_server(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(5)
    listener.setblocking(False)
    running = True

    def serve():
        while running:
            try:
                connection, _ = listener.accept()
            except BlockingIOError:
                time.sleep(0.1)
                continue
            with connection:
                connection.setblocking(True)
                connection.settimeout(3)
                connection.sendall(read_request(connection))

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield
    finally:
        running = False
        thread.join(10)
        listener.close()


def one_request(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as peer:
        peer.sendall(b"ping\r\n")
        reply = bytearray()
        while True:
            block = peer.recv(1024)
            if not block:
                break
            reply += block
    assert reply == b"ping", reply


def wait_ready(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            one_request(port)
            return
        except OSError as error:
            if error.errno != errno.ECONNREFUSED:
                raise
            time.sleep(0.05)
    raise RuntimeError("server did not come up")


def measure(server, seconds, idle_samples):
    port = free_port()
    with server(port):
        wait_ready(port)
        idle = []
        for _ in range(idle_samples):
            time.sleep(0.25)  # let the server go idle
            started = time.perf_counter()
            one_request(port)
            idle.append(time.perf_counter() - started)
        count = 0
        deadline = time.perf_counter() + seconds
        started = time.perf_counter()
        while time.perf_counter() < deadline:
            one_request(port)
            count += 1
        rate = count / (time.perf_counter() - started)
    return statistics.median(idle), rate


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=2.0, help="length of the sequential run")
    parser.add_argument("--idle-samples", type=int, default=10, help="requests after an idle pause")
    args = parser.parse_args()

    print(f"{'server':<14} {'idle latency (median)':>22} {'sequential requests/s':>22}")
    for name, server in [("_brenlo", brenlo_server), ("socketserver", socketserver_server),
                         ("sleep-loop", sleep_loop_server)]:
        idle, rate = measure(server, args.seconds, args.idle_samples)
        print(f"{name:<14} {idle * 1000:>19.3f} ms {rate:>22.0f}")


if __name__ == "__main__":
    main()
