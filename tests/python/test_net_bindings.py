"""The Python surface of Server, Client, Broadcaster and Listener:
registration order, members, argument rules and errors of construction."""

import errno
import os
import socket

import pytest

import _brenlo
from nethelpers import BIND_IN_USE, LISTEN_IN_USE, Collector, exchange, start_server
from surface import make

NETWORK = ["Server", "Client", "Broadcaster", "Listener"]
MEMBERS = {
    "Server": ["__init__", "start", "stop", "errorCallback", "serverCallback", "running"],
    "Client": ["__init__", "transmit", "setEndpoint", "errorCallback", "clientCallback"],
    "Broadcaster": ["__init__", "send", "enableLoopback", "errorCallback"],
    "Listener": ["__init__", "start", "stop", "running", "errorCallback", "listenCallback"],
}
CALLBACKS = {
    "Server": ["errorCallback", "serverCallback"],
    "Client": ["errorCallback", "clientCallback"],
    "Broadcaster": ["errorCallback"],
    "Listener": ["errorCallback", "listenCallback"],
}


def test_network_classes_follow_error_tag_in_order():
    names = list(vars(_brenlo))
    assert [n for n in names if n in NETWORK] == NETWORK
    assert names.index("NO_SUCH_FILE_OR_DIRECTORY") < names.index("Server")


@pytest.mark.parametrize("name", NETWORK)
def test_members_in_order(name):
    members = [m for m in vars(getattr(_brenlo, name)) if m in MEMBERS[name]]
    assert members == MEMBERS[name]


@pytest.mark.parametrize("name, attribute", [(n, a) for n in NETWORK for a in CALLBACKS[n]])
def test_callback_attributes(name, attribute):
    obj = make(name)
    assert getattr(obj, attribute) is None
    seen = Collector()
    setattr(obj, attribute, lambda text: (seen(text), "reply")[1])
    getattr(obj, attribute)("text")
    assert seen.items == ["text"]
    with pytest.raises(TypeError):
        setattr(obj, attribute, 5)
    setattr(obj, attribute, None)
    assert getattr(obj, attribute) is None


@pytest.mark.parametrize("name", ["Server", "Listener"])
def test_running_starts_false_and_takes_the_flag_rule(name):
    obj = make(name)
    assert obj.running is False
    obj.running = 2
    assert obj.running is True
    obj.running = None
    assert obj.running is False
    with pytest.raises(TypeError):
        obj.running = "yes"


@pytest.mark.parametrize(
    "call",
    [
        lambda: _brenlo.Server("", 8080.0),
        lambda: _brenlo.Server("", "8080"),
        lambda: _brenlo.Server("", 2 ** 31),
        lambda: _brenlo.Server(None, 8080),
        lambda: _brenlo.Server(address="", port=8080),
        lambda: _brenlo.Client(None),
        lambda: _brenlo.Listener("127.0.0.1"),
        lambda: _brenlo.Broadcaster("127.0.0.1"),
        lambda: _brenlo.Listener(["127.0.0.1", 1]),
    ],
    ids=["port-float", "port-text", "port-too-large", "address-none", "keywords", "client-none",
         "listener-text", "broadcaster-text", "listener-non-text"],
)
def test_refused_constructor_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_accepted_constructor_arguments():
    _brenlo.Server("", 0)
    _brenlo.Server("", -2 ** 31)
    _brenlo.Listener(("127.0.0.1",))
    _brenlo.Broadcaster(("127.0.0.1",))
    _brenlo.Client(b"127.0.0.1:80")


@pytest.mark.parametrize(
    "endpoint, message",
    [
        ("localhost:8080", "client set endpoint create invalid ip address : " + os.strerror(errno.ENXIO)),
        ("127.0.0.1:port", "client set endpoint create invalid port : stoi : " + os.strerror(errno.EINVAL)),
    ],
)
def test_client_endpoint_errors(endpoint, message):
    with pytest.raises(RuntimeError) as failure:
        _brenlo.Client(endpoint)
    assert str(failure.value) == message
    client = _brenlo.Client("127.0.0.1:1")
    with pytest.raises(RuntimeError) as failure:
        client.setEndpoint(endpoint)
    assert str(failure.value) == message


@pytest.mark.parametrize("port, actual", [(70000, 4464), (-1, 65535)])
def test_server_port_keeps_its_low_16_bits(port, actual):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the server does
        try:
            probe.bind(("127.0.0.1", actual))
        except OSError:
            pytest.skip(f"port {actual} is in use here")
    server = _brenlo.Server("127.0.0.1", port)
    server.serverCallback = lambda r: "low bits"
    try:
        server.start()
    except RuntimeError as error:
        if str(error) not in (BIND_IN_USE, LISTEN_IN_USE):
            raise
        pytest.skip(f"port {actual} was taken meanwhile")
    try:
        assert exchange(actual, b"q\r\n") == b"low bits"
    finally:
        server.stop()


def test_server_with_empty_address_listens_everywhere():
    server, port = start_server("", serverCallback=lambda r: "any")
    try:
        assert exchange(port, b"q\r\n") == b"any"
    finally:
        server.stop()


@pytest.mark.parametrize("value", ["on", [1], object()], ids=["text", "list", "object"])
def test_enable_loopback_refuses_non_flags(value):
    with pytest.raises(TypeError):
        _brenlo.Broadcaster(["127.0.0.1"]).enableLoopback(value)


def test_enable_loopback_takes_none_and_numbers():
    sender = _brenlo.Broadcaster(["127.0.0.1"])
    sender.enableLoopback(None)
    sender.enableLoopback(1)


def test_stop_of_a_server_never_started_returns():
    _brenlo.Server("127.0.0.1", 0).stop()
    _brenlo.Listener([]).stop()


@pytest.mark.parametrize("name", NETWORK)
def test_python_subclasses(name):
    sub = type("Sub" + name, (getattr(_brenlo, name),), {})
    assert issubclass(sub, getattr(_brenlo, name))
