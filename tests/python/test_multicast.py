"""Broadcaster and Listener on the group 239.255.255.247:8080: through the
loopback interface, and across a veth link between two network namespaces
made here. These tests share the fixed port: never run them in parallel."""

import contextlib
import errno
import json
import os
import shutil
import socket
import struct
import subprocess
import textwrap
import threading
import uuid

import pytest

import _brenlo
from children import python_command
from nethelpers import WAIT, Collector, eventually, open_descriptors, udp_sockets

LOOPBACK = "127.0.0.1"
GROUP, PORT = "239.255.255.247", 8080


@contextlib.contextmanager
def listening(interfaces=(LOOPBACK,), callback=True):
    listener = _brenlo.Listener(list(interfaces))
    received, reports = Collector(), Collector()
    if callback:
        listener.listenCallback = received
    listener.errorCallback = reports
    listener.start()
    try:
        yield listener, received, reports
    finally:
        listener.stop()


def broadcaster(interfaces=(LOOPBACK,)):
    sender = _brenlo.Broadcaster(list(interfaces))
    sender.enableLoopback(True)
    return sender


def token():
    return uuid.uuid4().hex[:12]


@contextlib.contextmanager
def group_member():
    """A plain socket in the group on the loopback interface. A datagram that
    it has received has been handed to every socket of the group here."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as member:
        member.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        member.bind(("", PORT))
        member.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(LOOPBACK)))
        member.settimeout(WAIT)
        yield member


# Each case: payload made from a unique token, and what the callback must get.
PAYLOADS = [
    ("hello", lambda t: t + "hello", lambda t: t + "hello"),
    ("empty", lambda t: "", lambda t: ""),
    ("1024", lambda t: (t * 100)[:1024], lambda t: (t * 100)[:1024]),
    ("1500", lambda t: (t * 200)[:1500], lambda t: (t * 200)[:1024]),
    ("nul", lambda t: t + "\0after", lambda t: t),
    # Cut at 1024 bytes inside a character: the part of it that came is dropped.
    ("cut 2-byte", lambda t: t[:11] + "\u00e9" * 600, lambda t: t[:11] + "\u00e9" * 506),
    ("cut 3-byte", lambda t: t[:11] + "\u20ac" * 400, lambda t: t[:11] + "\u20ac" * 337),
    ("cut 4-byte, 1 of 4", lambda t: t[:11] + "\U0001f600" * 300, lambda t: t[:11] + "\U0001f600" * 253),
    ("cut 4-byte, 3 of 4", lambda t: t[:9] + "\U0001f600" * 300, lambda t: t[:9] + "\U0001f600" * 253),
    ("cut between characters", lambda t: t + "\u00e9" * 600, lambda t: t + "\u00e9" * 506),
]


@pytest.mark.parametrize("make, expect", [p[1:] for p in PAYLOADS], ids=[p[0] for p in PAYLOADS])
def test_round_trip_through_loopback(make, expect):
    t = token()
    with listening() as (_, received, reports):
        broadcaster().send(make(t))
        assert expect(t) in received.wait_until(lambda items: expect(t) in items)
    assert reports.items == []


@pytest.mark.parametrize("payload, fault", [
    # exactly 1024 bytes, so nothing was cut: its last character is simply incomplete
    (lambda t: (t[:11] + "\u00e9" * 506).encode() + b"\xc3", "byte 0xc3 in position 1023: unexpected end of data"),
    # cut, but not UTF-8 before the cut either
    (lambda t: t[:11].encode() + b"\xff" + "\u00e9".encode() * 600, "byte 0xff in position 11: invalid start byte"),
], ids=["1024-incomplete", "cut-invalid"])
def test_datagram_that_is_not_utf8_is_reported_not_delivered(payload, fault):
    t, after = token(), token()
    with listening() as (_, received, reports):
        sender = broadcaster()
        sender.send(payload(t))
        sender.send(after)  # the worker takes it after the other
        found = reports.wait_until(lambda items: any(fault in item for item in items))
        assert after in received.wait_until(lambda items: after in items)
    assert any(item.startswith("Listener exception: UnicodeDecodeError: ") and fault in item for item in found)
    assert not any(text.startswith(t[:11]) for text in received.items)


def test_one_datagram_per_socket():
    t, after = token(), token()
    with listening() as (_, received, _):
        sender = broadcaster([LOOPBACK, LOOPBACK])
        sender.send(t)
        sender.send(after)  # taken after the first datagrams
        received.wait_until(lambda items: items.count(after) >= 2)
        assert received.items.count(t) == 2


def test_raising_listen_callback_is_reported_and_the_worker_goes_on():
    t = token()
    seen = Collector()

    def fail_first(text):
        if text != t:
            return
        seen(text)
        if len(seen.items) == 1:
            raise ValueError("listen failed")

    with listening() as (listener, _, reports):
        listener.listenCallback = fail_first
        sender = broadcaster()
        sender.send(t)
        assert reports.wait_for(1)[0].startswith("Listener exception: ValueError: listen failed")
        sender.send(t)
        assert seen.wait_for(2) == [t, t]


def test_datagrams_without_listen_callback_are_dropped_silently():
    others = set(udp_sockets(PORT))
    with listening(callback=False) as (_, _, reports), group_member() as member:
        [worker_socket] = set(udp_sockets(PORT)) - others - {os.fstat(member.fileno()).st_ino}
        sent = [token(), token()]
        sender = broadcaster()
        for text in sent:
            sender.send(text)
        assert [member.recv(2048).decode() for _ in sent] == sent
        # The worker has taken the second too, so its pass for the first is over.
        assert eventually(lambda: udp_sockets(PORT).get(worker_socket) == 0)
        assert reports.items == []
    assert reports.items == []


def test_failed_sends_are_reported_per_socket():
    sender = broadcaster([LOOPBACK, LOOPBACK])
    reports = Collector()
    sender.errorCallback = reports
    sender.send("x" * 70000)  # more than one UDP datagram carries
    assert reports.items == ["Server exception: send error : " + os.strerror(errno.EMSGSIZE)] * 2


def test_raising_error_callback_ends_send_at_the_first_failure():
    sender = broadcaster([LOOPBACK, LOOPBACK])
    calls = Collector()

    def fail(report):
        calls(report)
        raise ValueError("report failed")

    sender.errorCallback = fail
    with pytest.raises(ValueError, match="report failed"):
        sender.send("x" * 70000)
    assert len(calls.items) == 1


def test_broadcaster_failure_leaves_nothing_open():
    before = open_descriptors()
    # not an address: 255.255.255.255, which no interface has
    with pytest.raises(RuntimeError) as failure:
        _brenlo.Broadcaster([LOOPBACK, "eth0"])
    assert str(failure.value) == "IP_MULTICAST_IF error:  : " + os.strerror(errno.EADDRNOTAVAIL)
    assert open_descriptors() == before


def test_listener_membership_failure():
    before = open_descriptors()
    listener = _brenlo.Listener([LOOPBACK, "10.255.255.1"])
    for _ in range(2):
        with pytest.raises(RuntimeError) as failure:
            listener.start()
        assert str(failure.value).startswith("listener add multicast membership error : ")
        assert listener.running is False
    # the second start closed what the first one left
    assert open_descriptors() == before + 1
    del listener
    assert open_descriptors() == before


def test_empty_interface_lists():
    sender = _brenlo.Broadcaster([])
    sender.enableLoopback(True)
    sender.send("nobody")
    with listening([]) as (listener, _, reports):
        assert listener.running is True
    assert reports.items == []


# --- Across a real link ------------------------------------------------------

# Stops once told that everything was sent and the last datagram has come:
# the ones before it came first.
LISTEN_SCRIPT = textwrap.dedent("""
    import json, sys, threading, _brenlo
    received, last = [], threading.Event()

    def take(text):
        received.append(text)
        if text == "on-2":
            last.set()

    listener = _brenlo.Listener([sys.argv[1]])
    listener.listenCallback = take
    listener.start()
    print("ready", flush=True)
    sys.stdin.readline()
    last.wait(30)
    listener.stop()
    print(json.dumps(received), flush=True)
""")

SEND_SCRIPT = textwrap.dedent("""
    import sys, time, _brenlo
    sender = _brenlo.Broadcaster([sys.argv[1]])
    for n in range(3):
        sender.send("off-%d" % n)
        time.sleep(0.05)
    sender.enableLoopback(True)
    for n in range(3):
        sender.send("on-%d" % n)
        time.sleep(0.05)
""")


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=WAIT)


@pytest.fixture
def veth_pair():
    """Two namespaces joined by a veth pair: yields [(namespace, address), ...]."""
    if shutil.which("ip") is None:
        pytest.skip("the ip command is not installed")
    tag = "%d" % (os.getpid() % 100000)
    a, b = "brnet%sa" % tag, "brnet%sb" % tag
    made = []
    try:
        for namespace in (a, b):
            result = ip("netns", "add", namespace)
            if result.returncode != 0:
                pytest.skip("cannot make network namespaces here: " + result.stderr.strip())
            made.append(namespace)
        steps = [
            ("link", "add", "brv%sa" % tag, "netns", a, "type", "veth", "peer", "name", "brv%sb" % tag,
             "netns", b),
            ("-n", a, "addr", "add", "10.213.0.1/24", "dev", "brv%sa" % tag),
            ("-n", b, "addr", "add", "10.213.0.2/24", "dev", "brv%sb" % tag),
            ("-n", a, "link", "set", "brv%sa" % tag, "up"),
            ("-n", b, "link", "set", "brv%sb" % tag, "up"),
            ("-n", a, "link", "set", "lo", "up"),
            ("-n", b, "link", "set", "lo", "up"),
        ]
        for step in steps:
            result = ip(*step)
            if result.returncode != 0:
                pytest.skip("cannot set up the veth link: " + result.stderr.strip())
        yield [(a, "10.213.0.1"), (b, "10.213.0.2")]
    finally:
        for namespace in made:  # deleting a namespace deletes its end of the pair
            ip("netns", "del", namespace)


def in_namespace(namespace, script, *args, **popen):
    return subprocess.Popen(["ip", "netns", "exec", namespace, *python_command("-c", script, *args)],
                            text=True, **popen)


def test_loopback_switch_across_a_veth_link(veth_pair):
    (a, address_a), (b, address_b) = veth_pair
    listeners = [in_namespace(ns, LISTEN_SCRIPT, address, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                 for ns, address in veth_pair]
    try:
        for listener in listeners:
            # a child that hangs is ended, which ends the line
            watchdog = threading.Timer(WAIT, listener.kill)
            watchdog.start()
            try:
                assert listener.stdout.readline() == "ready\n"
            finally:
                watchdog.cancel()
        sender = in_namespace(a, SEND_SCRIPT, address_a)
        assert sender.wait(WAIT) == 0
        results = [json.loads(listener.communicate("sent\n", timeout=60)[0]) for listener in listeners]
    finally:
        for listener in listeners:
            listener.kill()
            listener.wait(WAIT)
    own, across = results
    # The sender's own namespace hears it only once loopback is on; the other
    # end of the link hears everything.
    assert own == ["on-0", "on-1", "on-2"]
    assert across == ["off-0", "off-1", "off-2", "on-0", "on-1", "on-2"]
