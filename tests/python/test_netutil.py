import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import _brenlo
from children import PRELOAD, python_command, run_python
from nethelpers import WAIT

FIELDS = ["name", "description", "ip_address", "gateway", "broadcast", "netmask",
          "dns", "mac_address", "type", "up", "dhcp", "priority"]

# The JSON library's error for an empty text, as Debian 12's nlohmann JSON 3.11
# words it (3.12 says "attempting to parse an empty input" instead).
EMPTY_INPUT = ("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
               "parsing value - unexpected end of input; expected '[', '{', or a literal")


def record(adapter):
    return {field: getattr(adapter, field) for field in FIELDS}


def default_record(**changes):
    fields = dict(name="", description="", ip_address="", gateway="", broadcast="", netmask="",
                  dns=[], mac_address="", type="", up=False, dhcp=False, priority=-1)
    fields.update(changes)
    return fields


def discover(fake_tools, **outputs):
    fake_tools.answer(**outputs)
    return [record(adapter) for adapter in _brenlo.NetUtil().getAllAdapters()]


def assert_no_child_left():
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


def inet(**members):
    return {"family": "inet", **members}


# Interfaces of the address listing and the records they give (with no
# default route, no device details and no route metric).
INTERFACE_CASES = {
    "every member": (
        [{"ifname": "eth0", "operstate": "UP", "address": "02:00:00:00:00:01", "addr_info": [
            inet(local="10.0.0.5", prefixlen=24, broadcast="10.0.0.255", dynamic=True),
            {"family": "inet6", "local": "fe80::1", "prefixlen": 64}]}],
        [default_record(name="eth0", up=True, mac_address="02:00:00:00:00:01", ip_address="10.0.0.5",
                        netmask="255.255.255.0", broadcast="10.0.0.255", dhcp=True)],
    ),
    "operstate other than UP": (
        [{"ifname": "lo", "operstate": "UNKNOWN"}, {"ifname": "a", "operstate": "up"},
         {"ifname": "b", "operstate": None}, {"ifname": "c"}, {"ifname": "d", "operstate": 1}],
        [default_record(name=name) for name in ("lo", "a", "b", "c", "d")],
    ),
    "only IPv6 addresses": (
        [{"ifname": "v6", "addr_info": [{"family": "inet6", "local": "::1", "prefixlen": 128, "dynamic": True}]}],
        [default_record(name="v6")],
    ),
    "second IPv4 entry overwrites what it holds": (
        [{"ifname": "eth0", "addr_info": [
            inet(local="10.0.0.5", prefixlen=24, broadcast="10.0.0.255", dynamic=True),
            inet(local="10.1.0.5", prefixlen=16)]}],
        [default_record(name="eth0", ip_address="10.1.0.5", netmask="255.255.0.0", broadcast="10.0.0.255")],
    ),
    "null members are not read": (
        [{"ifname": None, "address": None, "addr_info": [
            None, {"family": None}, inet(local=None, prefixlen=None, broadcast=None, dynamic=None)]}],
        [default_record()],
    ),
    "entries of another family or none": (
        [{"ifname": "x", "addr_info": [{"local": "1.1.1.1"}, {"family": 4, "local": "2.2.2.2"}]}],
        [default_record(name="x")],
    ),
    "null element": ([None], [default_record()]),
    "listing that is an object gives its values in key order": (
        {"z": {"ifname": "first"}, "a": {"ifname": "second"}},
        [default_record(name="second"), default_record(name="first")],
    ),
    "listing that is null": ("null", []),
    "empty listing": ([], []),
}


@pytest.mark.parametrize("listing, expected", INTERFACE_CASES.values(), ids=INTERFACE_CASES.keys())
def test_address_listing(fake_tools, listing, expected):
    assert discover(fake_tools, addr=listing) == expected


@pytest.mark.parametrize("prefixlen, netmask", [
    (24, "255.255.255.0"), (0, "0.0.0.0"), (32, "255.255.255.255"), (1, "128.0.0.0"),
    (33, ""), (-1, ""), (True, "128.0.0.0"), (8.9, "255.0.0.0"), (1e30, ""),
])
def test_netmask_from_prefix_length(fake_tools, prefixlen, netmask):
    [adapter] = discover(fake_tools, addr=[{"ifname": "eth0", "addr_info": [inet(prefixlen=prefixlen)]}])
    assert adapter["netmask"] == netmask


@pytest.mark.parametrize("routes, gateway", [
    ([{"dst": "default", "gateway": "10.0.0.1", "dev": "eth0"}], "10.0.0.1"),
    ([{"gateway": "10.0.0.1", "dev": "eth0"}, {"gateway": "10.0.0.2", "dev": "eth0"}], "10.0.0.2"),
    ([{"gateway": "10.0.0.1", "dev": "eth0"}, {"dev": "eth0"}, {"gateway": None, "dev": "eth0"}], "10.0.0.1"),
    ([{"gateway": "10.0.0.1", "dev": "wlan0"}, {"gateway": "10.0.0.2", "dev": "ETH0"}], ""),
    ([{"gateway": "10.0.0.1"}, {"gateway": "10.0.0.2", "dev": None}, None], ""),
    ([], ""),
], ids=["one", "later wins", "route without gateway", "other devices", "no device", "none"])
def test_gateway_from_default_routes(fake_tools, routes, gateway):
    [adapter] = discover(fake_tools, addr=[{"ifname": "eth0"}], default=routes)
    assert adapter["gateway"] == gateway


@pytest.mark.parametrize("details, expected", [
    ("GENERAL.DEVICE:     eth0\nGENERAL.TYPE:       ethernet\nGENERAL.CONNECTION: Wired connection 1\n"
     "IP4.DNS[1]:         192.168.1.1\nIP4.DNS[2]:         8.8.8.8\n",
     dict(type="ethernet", description="Wired connection 1", dns=["192.168.1.1"])),
    ("GENERAL.TYPE: wifi\nIP4.DNS[2]: 8.8.8.8\n", dict(type="wifi", description="", dns=[])),
    ("GENERAL.TYPE:\nGENERAL.CONNECTION:  \nIP4.DNS[1]:\n", dict(type="", description="", dns=[""])),
    ("IP6.DNS[1]: fe80::1\n", dict(type="", description="", dns=[])),
    (None, dict(type="", description="", dns=[])),
], ids=["all keys", "only the first DNS key counts", "present but empty", "no key", "nmcli fails"])
def test_device_details(fake_tools, details, expected):
    nmcli = {} if details is None else {"eth0": details}
    [adapter] = discover(fake_tools, addr=[{"ifname": "eth0"}], nmcli=nmcli)
    assert {key: adapter[key] for key in expected} == expected


@pytest.mark.parametrize("table, priority", [
    ("default via 10.0.0.1 dev eth0 metric 100\n10.0.0.0/24 dev eth0 metric 50\n", 50),
    ("default via 10.0.0.1 dev eth0 metric 0\n", 0),
    ("10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5\n", -1),
    ("default via 10.0.0.1 dev eth1 metric 5\n", -1),
    ("", -1),
], ids=["lowest wins", "zero counts", "no metric", "other device", "empty table"])
def test_priority_from_route_metrics(fake_tools, table, priority):
    [adapter] = discover(fake_tools, addr=[{"ifname": "eth0"}], route=table)
    assert adapter["priority"] == priority


def test_order_and_commands(fake_tools):
    names = ["lo", "eth0", "wlan0"]
    adapters = discover(fake_tools, addr=[{"ifname": name} for name in names])
    assert [adapter["name"] for adapter in adapters] == names
    per_interface = lambda name: [["ip", "-j", "route", "show", "default"],
                                  ["nmcli", "device", "show", name], ["ip", "route"]]
    assert fake_tools.calls() == [["ip", "-j", "addr"]] + sum((per_interface(n) for n in names), [])
    assert_no_child_left()


def test_empty_listing_runs_nothing_more(fake_tools):
    assert discover(fake_tools, addr=[]) == []
    assert fake_tools.calls() == [["ip", "-j", "addr"]]


@pytest.mark.parametrize("name", [
    "two words", "it's", '"quoted"', "a;reboot", "$HOME", "$(id)", "`id`", " lead", "tab\tin", "*",
])
def test_interface_name_reaches_nmcli_as_one_argument(fake_tools, name):
    [adapter] = discover(fake_tools, addr=[{"ifname": name}], nmcli={name: "GENERAL.TYPE: odd\n"})
    assert adapter["name"] == name
    assert adapter["type"] == "odd"
    assert ["nmcli", "device", "show", name] in fake_tools.calls()


def type_error(number, text):
    return f"[json.exception.type_error.{number}] {text}"


ERROR_CASES = {
    "no output from ip -j addr": (dict(addr=None), EMPTY_INPUT),
    "no output from the default routes": (dict(addr=[{"ifname": "eth0"}], default=None), EMPTY_INPUT),
    "name that is a number": (dict(addr=[{"ifname": 5}]), type_error(302, "type must be string, but is number")),
    "address that is a boolean": (dict(addr=[{"address": True}]), type_error(302, "type must be string, but is boolean")),
    "local that is an array": (dict(addr=[{"addr_info": [inet(local=[])]}]),
                               type_error(302, "type must be string, but is array")),
    "dynamic that is a text": (dict(addr=[{"addr_info": [inet(dynamic="yes")]}]),
                               type_error(302, "type must be boolean, but is string")),
    "dynamic that is a number": (dict(addr=[{"addr_info": [inet(dynamic=1)]}]),
                                 type_error(302, "type must be boolean, but is number")),
    "prefixlen that is a text": (dict(addr=[{"addr_info": [inet(prefixlen="24")]}]),
                                 type_error(302, "type must be number, but is string")),
    "gateway that is a number": (dict(addr=[{"ifname": "eth0"}], default=[{"dev": "eth0", "gateway": 1}]),
                                 type_error(302, "type must be string, but is number")),
    "interface that is a text": (dict(addr=["eth0"]),
                                 type_error(305, "cannot use operator[] with a string argument with string")),
    "address entry that is a number": (dict(addr=[{"addr_info": [7]}]),
                                       type_error(305, "cannot use operator[] with a string argument with number")),
    "route that is an array": (dict(addr=[{"ifname": "eth0"}], default=[[]]),
                               type_error(305, "cannot use operator[] with a string argument with array")),
    "a later interface fails": (dict(addr=[{"ifname": "eth0"}, {"ifname": "eth1", "operstate": "UP", "address": 1}]),
                                type_error(302, "type must be string, but is number")),
}


@pytest.mark.parametrize("outputs, message", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_discovery_errors(fake_tools, outputs, message):
    with pytest.raises(RuntimeError) as caught:
        discover(fake_tools, **outputs)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == message
    assert_no_child_left()


@pytest.mark.parametrize("text", ["[1,]", "[{}] /* note */", "{'a': 1}", "[{\"ifname\": \"eth0\"}"])
def test_output_that_is_no_strict_json(fake_tools, text):
    with pytest.raises(RuntimeError, match=r"^\[json\.exception\.parse_error\.101\] parse error at line 1"):
        discover(fake_tools, addr=text)


def replace_tool(fake_tools, name, script):
    path = os.path.join(fake_tools.folder, name)
    with open(path, "w") as fake:
        fake.write(script)
    os.chmod(path, 0o755)
    return path


NOT_UTF8_NAME = "#!/bin/sh\nprintf '[{\"ifname\": \"br\\377x\"}]'\n"


def test_error_text_that_is_not_utf8_is_still_a_runtime_error(fake_tools):
    # The library's message quotes the byte it stopped at.
    replace_tool(fake_tools, "ip", NOT_UTF8_NAME)
    with pytest.raises(RuntimeError) as caught:
        _brenlo.NetUtil().getAllAdapters()
    assert type(caught.value) is RuntimeError
    text = str(caught.value)
    assert text.startswith("[json.exception.parse_error.101] parse error at line 1")
    assert "ill-formed UTF-8 byte" in text and "br\ufffd" in text


def test_interface_name_that_is_not_utf8_in_a_namespace():
    # A real interface, in a network namespace of this run, named with the byte 0xff.
    if shutil.which("ip") is None:
        pytest.skip("the ip command is not installed")
    namespace = "brodd" + uuid.uuid4().hex[:10]
    made = subprocess.run(["ip", "netns", "add", namespace], capture_output=True, text=True, timeout=30)
    if made.returncode != 0:
        pytest.skip("cannot make a network namespace here: " + made.stderr.strip())
    try:
        link = subprocess.run(["ip", "-n", namespace, "link", "add", "name", b"br\xffodd", "type", "veth",
                               "peer", "name", "brpeer"], capture_output=True, text=True, timeout=30)
        if link.returncode != 0:
            pytest.skip("cannot make a veth pair in the namespace: " + link.stderr.strip())
        code = textwrap.dedent("""
            import _brenlo
            try:
                _brenlo.NetUtil().getAllAdapters()
            except Exception as error:
                print(type(error).__name__, ascii(str(error)))
        """)
        result = subprocess.run(["ip", "netns", "exec", namespace, *python_command("-c", code)],
                                capture_output=True, text=True, timeout=60)
    finally:
        subprocess.run(["ip", "netns", "del", namespace], capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr
    kind, text = result.stdout.split(" ", 1)
    assert kind == "RuntimeError"
    assert text.startswith("'[json.exception.parse_error.101]") and "br\\ufffd" in text, text


# A fake nmcli that writes its process id, then takes its time.
SLOW_NMCLI = """#!{python} -IS
import os, sys, time
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "nmcli.pid"), "w") as pid:
    pid.write(str(os.getpid()))
time.sleep({seconds})
sys.stdout.write("GENERAL.TYPE: slow\\n")
"""


@pytest.mark.parametrize("seconds", [2, 1000], ids=["slow", "never-ends"])
def test_discovery_lets_other_threads_run_and_is_bounded(fake_tools, seconds):
    fake_tools.answer(addr=[{"ifname": "eth0"}])
    replace_tool(fake_tools, "nmcli", SLOW_NMCLI.format(python=sys.executable, seconds=seconds))
    ticks = 0
    stop_ticking = threading.Event()

    def tick():
        nonlocal ticks
        while not stop_ticking.wait(0.01):
            ticks += 1

    ticker = threading.Thread(target=tick)
    ticker.start()
    started = time.monotonic()
    try:
        if seconds < 10:
            [adapter] = _brenlo.NetUtil().getAllAdapters()
            assert adapter.type == "slow"
        else:
            with pytest.raises(RuntimeError) as caught:
                _brenlo.NetUtil().getAllAdapters()
            assert type(caught.value) is RuntimeError
            assert str(caught.value) == "command timed out: nmcli device show eth0"
            assert time.monotonic() - started >= 9.5  # the bound is 10 s
    finally:
        stop_ticking.set()
        ticker.join(WAIT)
    # about 100 a second while the call waits (fewer on a busy machine); one if
    # it held the interpreter
    assert ticks >= 5
    assert_no_child_left()
    with open(os.path.join(fake_tools.folder, "nmcli.pid")) as pid:
        with pytest.raises(ProcessLookupError):
            os.kill(int(pid.read()), 0)


def test_missing_ip(fake_tools):
    fake_tools.remove("ip")
    with pytest.raises(RuntimeError) as caught:
        _brenlo.NetUtil().getAllAdapters()
    assert str(caught.value) == EMPTY_INPUT


def test_missing_nmcli(fake_tools):
    fake_tools.remove("nmcli")
    adapters = discover(fake_tools, addr=[{"ifname": "eth0"}, {"ifname": "lo"}])
    assert adapters == [default_record(name="eth0"), default_record(name="lo")]


def test_results_are_independent(fake_tools):
    fake_tools.answer(addr=[{"ifname": "eth0"}], nmcli={"eth0": "IP4.DNS[1]: 10.0.0.1\n"})
    util = _brenlo.NetUtil()
    first, second = util.getAllAdapters(), util.getAllAdapters()
    assert first[0] is not second[0]
    first[0].name = "changed"
    first[0].dns = ["changed"]
    assert record(second[0]) == record(util.getAllAdapters()[0]) == default_record(name="eth0", dns=["10.0.0.1"])


def test_commands_write_errors_to_our_standard_error(fake_tools):
    # The real nmcli complains on standard error when it cannot reach its
    # service; that text must stay there, out of the parsed output.
    script = os.path.join(fake_tools.folder, "nmcli")
    with open(script, "w") as fake:
        fake.write("#!/bin/sh\necho 'GENERAL.TYPE: ethernet'\necho 'Error: no service' >&2\nexit 8\n")
    fake_tools.answer(addr=[{"ifname": "eth0"}])
    result = run_python("import _brenlo; print(_brenlo.NetUtil().getAllAdapters()[0].type)",
                        env=dict(os.environ), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ethernet\n"
    assert "Error: no service" in result.stderr


def test_real_ip_lists_loopback():
    if shutil.which("ip") is None:
        pytest.skip("the ip command is not installed")
    adapters = _brenlo.NetUtil().getAllAdapters()
    assert_no_child_left()
    loopback = [adapter for adapter in adapters if adapter.name == "lo"]
    assert len(loopback) == 1
    assert (loopback[0].ip_address, loopback[0].netmask) == ("127.0.0.1", "255.0.0.0")
    assert loopback[0].up is False


def test_real_nmcli_without_service(fake_tools, monkeypatch):
    nmcli = shutil.which("nmcli", path=os.defpath + ":/usr/sbin:/sbin")
    if nmcli is None:
        pytest.skip("the nmcli command is not installed")
    service = subprocess.run([nmcli, "-t", "-f", "RUNNING", "general"], capture_output=True, timeout=30)
    if service.returncode == 0:
        pytest.skip("NetworkManager is running on this machine")
    fake_tools.remove("nmcli")
    fake_tools.answer(addr=[{"ifname": "lo"}, {"ifname": "eth0"}])
    monkeypatch.setenv("PATH", fake_tools.folder + ":" + os.path.dirname(nmcli))
    # In a child with a time limit: an nmcli that never ends (as under a
    # sanitizer preload) fails this test instead of hanging the run.
    result = run_python(textwrap.dedent(f"""
        import json, _brenlo
        print(json.dumps([{{field: getattr(adapter, field) for field in {FIELDS!r}}}
                          for adapter in _brenlo.NetUtil().getAllAdapters()]))
    """), timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [default_record(name="lo"), default_record(name="eth0")]


@pytest.mark.skipif(not PRELOAD, reason="only the sanitizer run preloads a runtime")
@pytest.mark.parametrize("in_child", [False, True], ids=["this interpreter", "a child interpreter"])
def test_commands_do_not_inherit_the_sanitizer_preload(fake_tools, in_child):
    script = os.path.join(fake_tools.folder, "nmcli")
    with open(script, "w") as fake:
        fake.write('#!/bin/sh\necho "GENERAL.TYPE: preload=${LD_PRELOAD:-none}"\n')
    fake_tools.answer(addr=[{"ifname": "eth0"}])
    code = "import _brenlo; print(_brenlo.NetUtil().getAllAdapters()[0].type)"
    if in_child:
        result = run_python(code, timeout=60)
        assert result.returncode == 0, result.stderr
        seen = result.stdout.strip()
    else:
        seen = _brenlo.NetUtil().getAllAdapters()[0].type
    assert seen == "preload=none"
