import pytest

import _brenlo

TEXTS = ["name", "description", "ip_address", "gateway", "broadcast", "netmask", "mac_address", "type"]


def test_new_adapter_is_empty():
    adapter = _brenlo.Adapter()
    assert {name: getattr(adapter, name) for name in TEXTS} == dict.fromkeys(TEXTS, "")
    assert (adapter.dns, adapter.up, adapter.dhcp, adapter.priority) == ([], False, False, 0)


def test_attributes_in_registration_order():
    members = [name for name in vars(_brenlo.Adapter) if isinstance(vars(_brenlo.Adapter)[name], property)]
    assert members == ["name", "description", "ip_address", "gateway", "broadcast", "netmask", "dns",
                       "mac_address", "type", "up", "dhcp", "priority"]


@pytest.mark.parametrize("attribute, value, expected", [
    ("priority", 2147483647, 2147483647),
    ("priority", -2147483648, -2147483648),
    ("priority", True, 1),
    ("dns", ("a",), ["a"]),
    ("dns", [b"a"], ["a"]),
    ("dns", (text for text in ["a", "b"]), ["a", "b"]),
    ("dns", {"a": 1}.keys(), ["a"]),
    ("dns", [], []),
    ("name", b"eth0", "eth0"),
    ("name", "a\0b", "a\0b"),
    ("up", None, False),
    ("dhcp", 2, True),
])
def test_accepted_values(attribute, value, expected):
    adapter = _brenlo.Adapter()
    setattr(adapter, attribute, value)
    assert getattr(adapter, attribute) == expected


@pytest.mark.parametrize("attribute, value", [
    ("priority", 2147483648),
    ("priority", -2147483649),
    ("priority", 3.0),
    ("priority", "3"),
    ("dns", "a"),
    ("dns", iter(["a"])),
    ("dns", ["a", 1]),
    ("dns", None),
    ("name", None),
    ("name", "\udc80"),
    ("up", "yes"),
])
def test_refused_values_keep_the_old_one(attribute, value):
    adapter = _brenlo.Adapter()
    old = getattr(adapter, attribute)
    with pytest.raises(TypeError):
        setattr(adapter, attribute, value)
    assert getattr(adapter, attribute) == old


def test_reads_are_copies():
    adapter = _brenlo.Adapter()
    adapter.dns = ["10.0.0.1"]
    adapter.dns.append("x")
    assert adapter.dns == ["10.0.0.1"]
    assert adapter.dns is not adapter.dns


def test_text_that_is_no_utf8_fails_on_read():
    adapter = _brenlo.Adapter()
    adapter.name = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        adapter.name


def test_no_arguments_anywhere():
    with pytest.raises(TypeError):
        _brenlo.Adapter("eth0")
    with pytest.raises(TypeError):
        _brenlo.NetUtil(1)
    with pytest.raises(TypeError):
        _brenlo.NetUtil().getAllAdapters(1)
