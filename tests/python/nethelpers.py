"""Shared pieces of the network tests: ports to listen on or to be refused
at, bounded waits, a running Server, and plain Python peers."""

import contextlib
import errno
import os
import random
import socket
import struct
import threading
import time
import weakref

import _brenlo

WAIT = 10.0  # generous bound for anything that should happen at once
ETIMEDOUT = os.strerror(errno.ETIMEDOUT)


def open_descriptors():
    """How many descriptors this process has open."""
    return len(os.listdir("/proc/self/fd"))


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as text:
            low, high = map(int, text.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return low, high


def _listen_ports():
    # Outside the range the kernel takes a client's local port from, so that no
    # connection can take one between its choice and the bind; below 20000,
    # where the RTSP server of the live tests falls back for its RTP ports.
    low, high = _ephemeral_range()
    for first, last in ((10000, 19999), (1024, 65535)):
        ports = [port for port in range(first, last + 1) if not low <= port <= high]
        if len(ports) >= 1000:
            return ports
    return list(range(10000, 20000))


LISTEN_PORTS = _listen_ports()
BIND_IN_USE = "server bind exception : " + os.strerror(errno.EADDRINUSE)
# Two sockets bound to one port with SO_REUSEADDR: the second to listen fails.
LISTEN_IN_USE = "server listen exception : " + os.strerror(errno.EADDRINUSE)


def listen_port():
    """A TCP port for a server that the test starts, free right now (checked
    by binding it, as the servers do, with SO_REUSEADDR)."""
    for _ in range(200):
        port = random.choice(LISTEN_PORTS)
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError("no free TCP port to listen on")


def start_server(address="127.0.0.1", **attributes):
    """Starts a Server with the given attributes set (serverCallback=...),
    on another port whenever the one it tried is taken; returns (server, port).
    Server(…, 0) cannot tell its port, and a port probed free can be taken
    before the bind. Needs no descriptor but the server's own."""
    for _ in range(200):
        port = random.choice(LISTEN_PORTS)
        server = _brenlo.Server(address, port)
        for name, value in attributes.items():
            setattr(server, name, value)
        try:
            server.start()
        except RuntimeError as error:
            if str(error) not in (BIND_IN_USE, LISTEN_IN_USE):
                raise
            del server  # its socket goes with it
            continue
        return server, port
    raise AssertionError("no free TCP port for the server")


@contextlib.contextmanager
def closed_port():
    """A TCP port that refuses connections while the block runs: a socket
    bound to it without listening keeps anybody else from listening there."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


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


class Relays:
    """Stand-ins for a Client's callbacks that tell when nobody holds them any
    more. An exchange holds the callbacks it started with until after its last
    call of them: once the client's own are replaced, wait() returning means
    that nothing more can come from those exchanges."""

    def __init__(self):
        self._held = 0
        self._changed = threading.Condition()

    def __call__(self, target):
        def relay(*arguments):
            return target(*arguments)

        with self._changed:
            self._held += 1
        weakref.finalize(relay, self._let_go)
        return relay

    def _let_go(self):
        with self._changed:
            self._held -= 1
            self._changed.notify_all()

    def wait(self, timeout=WAIT):
        with self._changed:
            return self._changed.wait_for(lambda: self._held == 0, timeout)


@contextlib.contextmanager
def running_server(callback, address="127.0.0.1"):
    """A started Server on a free port; yields (server, port, reports)."""
    reports = Collector()
    server, port = start_server(address, errorCallback=reports, serverCallback=callback)
    try:
        yield server, port, reports
    finally:
        server.stop()


def exchange(port, *chunks, apart=False, shutdown=False, timeout=WAIT):
    """Sends the chunks as a plain socket client and returns all bytes up to
    the server's close. With `apart`, each chunk goes once the server has read
    the one before, so that each comes in a receive of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as peer:
        for index, chunk in enumerate(chunks):
            if apart and index:
                assert wait_read(peer, timeout), "the server did not read what was sent"
            peer.sendall(chunk)
        if shutdown:
            peer.shutdown(socket.SHUT_WR)
        return receive_all(peer)


def keep_requesting(port, peers=3):
    """Peers in daemon threads that send requests to the port, one after the
    other, for as long as the process lives, whether anything listens there
    or not."""

    def peer():
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as connection:
                    connection.sendall(b"x\r\n")
                    receive_all(connection)
            except OSError:
                time.sleep(0.001)

    for _ in range(peers):
        threading.Thread(target=peer, daemon=True).start()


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


def udp_sockets(port):
    """This process's UDP sockets bound to the port: {inode: bytes received
    but not yet read}."""
    own = set()
    for descriptor in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink("/proc/self/fd/" + descriptor)
        except OSError:
            continue
        if link.startswith("socket:["):
            own.add(int(link[len("socket:["):-1]))
    found = {}
    for fields in _socket_table_rows("udp"):
        if int(fields[1].rsplit(":", 1)[1], 16) == port and int(fields[9]) in own:
            found[int(fields[9])] = int(fields[4].split(":")[1], 16)
    return found


def _socket_table_rows(protocol):
    """The kernel's rows for every socket of `protocol` ("tcp", "udp") of this
    network namespace, IPv4 and IPv6, each split into its fields."""
    for table in ("/proc/net/" + protocol, "/proc/net/" + protocol + "6"):
        try:
            with open(table) as text:
                rows = text.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            yield row.split()


def _tcp_rows():
    """(local port, remote port, state, bytes sent but not yet acknowledged,
    bytes received but not yet read) of every TCP socket of this network
    namespace."""
    for fields in _socket_table_rows("tcp"):
        local, remote = (int(address.rsplit(":", 1)[1], 16) for address in fields[1:3])
        unsent, unread = (int(count, 16) for count in fields[4].split(":"))
        yield local, remote, fields[3], unsent, unread


def listening(port):
    """Whether a TCP socket listens on the port, found without connecting to it."""
    return any(local == port and state == "0A" for local, _, state, _, _ in _tcp_rows())  # 0A: LISTEN


def eventually(condition, timeout=WAIT):
    """Polls `condition` until it holds or `timeout` has passed; returns whether it holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def wait_sleeping(thread, timeout=WAIT):
    """Waits until the Python thread `thread` has slept for 0.3 s on end, as
    one does that waits inside a call without the interpreter lock (this
    thread lets the lock go meanwhile, so one that wants it gets it at once);
    returns whether it came to that."""
    path = f"/proc/self/task/{thread.native_id}/stat"

    def state():
        try:
            with open(path) as text:
                return text.read().rpartition(")")[2].split()[0]
        except (OSError, IndexError):
            return None

    asleep_since = [time.monotonic()]

    def slept():
        now = time.monotonic()
        if state() != "S":
            asleep_since[0] = now
        return now - asleep_since[0] >= 0.3

    return eventually(slept, timeout)


def wait_listening(port, state=True, timeout=WAIT):
    """Waits until something listens on the TCP port (with state=False, until
    nothing does); returns whether it came to that."""
    return eventually(lambda: listening(port) == state, timeout)


def wait_read(peer, timeout=WAIT):
    """Waits until all that `peer` (a connected socket) sent has reached the
    server end and been read there; returns whether it has."""
    own, server = peer.getsockname()[1], peer.getpeername()[1]

    def read():
        for local, remote, _, unsent, unread in _tcp_rows():
            if ((local, remote) == (own, server) and unsent) or ((local, remote) == (server, own) and unread):
                return False
        return True

    return eventually(read, timeout)


def send_to_listener_until(event, text):
    """Sends `text` to the group through the loopback interface until `event`
    is set (a listener's callback has begun), for at most WAIT seconds."""
    sender = _brenlo.Broadcaster(["127.0.0.1"])
    sender.enableLoopback(True)
    deadline = time.monotonic() + WAIT
    while not event.is_set() and time.monotonic() < deadline:
        sender.send(text)
        event.wait(0.2)
    return event.is_set()


def listener_probe():
    """A started Listener and a check that a worker of it receives."""
    listener = _brenlo.Listener(["127.0.0.1"])
    received = Collector()
    listener.listenCallback = received
    listener.start()
    sender = _brenlo.Broadcaster(["127.0.0.1"])
    sender.enableLoopback(True)

    def receives():
        token = "probe-%d-%f" % (os.getpid(), time.monotonic())
        deadline = time.monotonic() + WAIT
        while token not in received.items and time.monotonic() < deadline:
            sender.send(token)
            received.wait_until(lambda items: token in items, 0.2)
        return token in received.items

    return listener, receives
