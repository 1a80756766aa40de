"""Value attributes: which Python values each kind of attribute takes, what
reads back, and what a refused value leaves behind."""

import re
from decimal import Decimal

import pytest

import _brenlo
from surface import make, row

# (class, attribute, kind) for every value attribute, in registration order.
ATTRIBUTES = [
    row("Stream", "counter", "uint64"),
    row("Stream", "last_pts", "uint64"),
    row("Stream", "detections", "rows"),
    row("Stream", "name", "text"),
    row("Stream", "filename", "text"),
    row("Stream", "running", "flag"),
    row("Stream", "reconnect", "flag"),
    row("AVRational", "num", "int32"),
    row("AVRational", "den", "int32"),
    row("Server", "running", "flag"),
    row("Listener", "running", "flag"),
    *[row("Adapter", name, "text") for name in
      ("name", "description", "ip_address", "gateway", "broadcast", "netmask", "mac_address", "type")],
    row("Adapter", "dns", "text list"),
    row("Adapter", "up", "flag"),
    row("Adapter", "dhcp", "flag"),
    row("Adapter", "priority", "int32"),
]


def attributes_of(*kinds):
    return [case for case in ATTRIBUTES if case.values[2] in kinds]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class OnlyLength:
    def __len__(self):
        return 1


class Boom(Exception):
    pass


class BoolRaises:
    def __bool__(self):
        raise Boom()


class FloatSubclass(float):
    pass


class StrSubclass(str):
    pass


def generator(*items):
    yield from items


# Per kind: (id, make the value, what reads back). Values are made per test,
# since generators and iterators are used up once read.
ACCEPTED = {
    "flag": [
        ("True", lambda: True, True), ("False", lambda: False, False), ("None", lambda: None, False),
        ("2", lambda: 2, True), ("0", lambda: 0, False), ("0.0", lambda: 0.0, False), ("0.5", lambda: 0.5, True),
        ("complex", lambda: 1j, True), ("__bool__ true", lambda: Truth(True), True),
        ("__bool__ false", lambda: Truth(False), False),
    ],
    "int32": [
        ("max", lambda: 2147483647, 2147483647), ("min", lambda: -2147483648, -2147483648),
        ("True", lambda: True, 1), ("__index__", lambda: Index(-7), -7),
        ("Decimal truncated", lambda: Decimal("-3.7"), -3),
    ],
    "uint64": [
        ("0", lambda: 0, 0), ("max", lambda: 2**64 - 1, 2**64 - 1), ("True", lambda: True, 1),
        ("__index__", lambda: Index(7), 7), ("Decimal truncated", lambda: Decimal("3.7"), 3),
    ],
    "text": [
        ("str", lambda: "cam 2", "cam 2"), ("non-ASCII", lambda: "é✓", "é✓"), ("bytes", lambda: b"raw", "raw"),
        ("bytearray", lambda: bytearray(b"xy"), "xy"), ("NUL inside", lambda: "a\0b", "a\0b"),
        ("str subclass", lambda: StrSubclass("sub"), "sub"), ("empty", lambda: "", ""),
    ],
    "text list": [
        ("tuple", lambda: ("a",), ["a"]), ("mixed texts", lambda: ["a", b"b", bytearray(b"c")], ["a", "b", "c"]),
        ("empty", lambda: [], []), ("generator", lambda: generator("a", "b"), ["a", "b"]),
        ("set", lambda: {"a"}, ["a"]), ("dict keys", lambda: {"a": 1}.keys(), ["a"]),
        ("map", lambda: map(str, [1, 2]), ["1", "2"]),
    ],
    "rows": [
        ("lists and tuples", lambda: [[1, 2, 3, 4], (5.5, 6, 7, 8)], [[1.0, 2.0, 3.0, 4.0], [5.5, 6.0, 7.0, 8.0]]),
        ("empty", lambda: [], []),
        ("generator", lambda: generator((1, 2, 3, 4)), [[1.0, 2.0, 3.0, 4.0]]),
        ("set", lambda: {(1, 2, 3, 4)}, [[1.0, 2.0, 3.0, 4.0]]),
        ("dict keys", lambda: {(1, 2, 3, 4): None}.keys(), [[1.0, 2.0, 3.0, 4.0]]),
        ("zip", lambda: zip([1, 5], [2, 6], [3, 7], [4, 8]), [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]]),
        ("range row", lambda: [range(4)], [[0.0, 1.0, 2.0, 3.0]]),
        ("generator row", lambda: [generator(1, 2, 3, 4)], [[1.0, 2.0, 3.0, 4.0]]),
        ("other numbers", lambda: [[True, False, Index(3), Decimal("0.5")]], [[1.0, 0.0, 3.0, 0.5]]),
    ],
}

REJECTED = {
    "flag": [
        ("str", lambda: "yes"), ("bytes", lambda: b"x"), ("list", lambda: [1]), ("tuple", lambda: ()),
        ("dict", lambda: {}), ("set", lambda: set()), ("only __len__", OnlyLength),
        ("__bool__ raises", BoolRaises), ("__bool__ not a bool", lambda: Truth(1)),
    ],
    "int32": [
        ("above max", lambda: 2147483648), ("below min", lambda: -2147483649), ("float", lambda: 3.0),
        ("float subclass", lambda: FloatSubclass(1.0)), ("str", lambda: "3"), ("None", lambda: None),
        ("bytes", lambda: b"3"), ("list", lambda: [3]),
    ],
    "uint64": [
        ("negative", lambda: -1), ("above max", lambda: 2**64), ("float", lambda: 1.0), ("str", lambda: "1"),
        ("None", lambda: None),
    ],
    "text": [
        ("None", lambda: None), ("int", lambda: 5), ("lone surrogate", lambda: "\udc80"), ("list", lambda: ["a"]),
    ],
    "text list": [
        ("str", lambda: "a"), ("bytes", lambda: b"a"), ("None", lambda: None), ("int", lambda: 5),
        ("dict", lambda: {"a": 1}), ("list iterator", lambda: iter(["a"])), ("filter", lambda: filter(None, ["a"])),
        ("int element", lambda: ["a", 1]), ("None element", lambda: [None]), ("surrogate element", lambda: ["\udc80"]),
    ],
    "rows": [
        ("three items", lambda: [[1, 2, 3]]), ("five items", lambda: [[1, 2, 3, 4, 5]]),
        ("str item", lambda: [[1, 2, 3, "4"]]), ("None item", lambda: [[1, 2, 3, None]]),
        ("int beyond double", lambda: [[1, 2, 3, 2**1024]]), ("list item", lambda: [[1, 2, 3, [4]]]),
        ("one bad row of two", lambda: [[1, 2, 3, 4], [1, 2, 3]]), ("str row", lambda: ["abcd"]),
        ("flat numbers", lambda: [1, 2, 3, 4]), ("list iterator", lambda: iter([[1, 2, 3, 4]])),
        ("dict", lambda: {(1, 2, 3, 4): None}), ("str", lambda: "abcd"), ("None", lambda: None), ("int", lambda: 5),
    ],
}

# A value to hold before a refused assignment, and how it reads back; none
# of them is a new object's value, so that "kept" cannot pass by accident.
PREVIOUS = {
    "flag": (True, True), "int32": (-5, -5), "uint64": (12345, 12345), "text": ("before", "before"),
    "text list": (["before"], ["before"]), "rows": ([[9, 9, 9, 9]], [[9.0, 9.0, 9.0, 9.0]]),
}

# The setter's argument type as the binding library writes it (newer ones add
# "| typing.SupportsIndex" to integers).
INDEX = r"(?: \| typing\.SupportsIndex)?"
TYPE_TEXT = {
    "flag": r"bool",
    "int32": r"typing\.SupportsInt" + INDEX,
    "uint64": r"typing\.SupportsInt" + INDEX,
    "text": r"str",
    "text list": r"collections\.abc\.Sequence\[str\]",
    "rows": r'collections\.abc\.Sequence\[typing\.Annotated\[collections\.abc\.Sequence\[typing\.SupportsFloat'
            + INDEX + r'\], "FixedSize\(4\)"\]\]',
}


def cases(table):
    return [pytest.param(*attribute.values, *case[1:], marks=attribute.marks,
                         id=f"{attribute.id}-{case[0]}")
            for attribute in ATTRIBUTES for case in table[attribute.values[2]]]


@pytest.mark.parametrize("class_name, attribute, kind, make_value, expected", cases(ACCEPTED))
def test_accepted_values_read_back_converted(class_name, attribute, kind, make_value, expected):
    obj = make(class_name)
    setattr(obj, attribute, make_value())
    value = getattr(obj, attribute)
    assert value == expected
    assert type(value) is type(expected)
    if kind == "rows":
        assert all(type(item) is float for row_read in value for item in row_read)


@pytest.mark.parametrize("class_name, attribute, kind, make_value", cases(REJECTED))
def test_refused_values_raise_type_error_and_keep_the_old_value(class_name, attribute, kind, make_value):
    obj = make(class_name)
    previous, previous_read = PREVIOUS[kind]
    setattr(obj, attribute, previous)
    with pytest.raises(TypeError):
        setattr(obj, attribute, make_value())
    assert getattr(obj, attribute) == previous_read


@pytest.mark.parametrize("class_name, attribute, kind", ATTRIBUTES)
def test_refusal_message_names_the_setter_and_the_values(class_name, attribute, kind):
    obj = make(class_name)
    refused = REJECTED[kind][0][1]()
    with pytest.raises(TypeError) as caught:
        setattr(obj, attribute, refused)
    assert re.fullmatch(
        re.escape("(): incompatible function arguments. The following argument types are supported:\n"
                  f"    1. (self: _brenlo.{class_name}, arg0: ")
        + TYPE_TEXT[kind]
        + re.escape(f") -> None\n\nInvoked with: {obj!r}, {refused!r}"),
        str(caught.value)), str(caught.value)


@pytest.mark.parametrize("class_name, attribute, default", [
    row("Stream", "counter", 0),
    row("Stream", "last_pts", 9223372036854775808),
    row("Stream", "detections", []),
    row("Stream", "name", "cam"),
    row("Stream", "filename", "clip.mp4"),
    row("Stream", "running", False),
    row("Stream", "reconnect", False),
    row("AVRational", "num", 0),
    row("AVRational", "den", 0),
])
def test_new_object_values(class_name, attribute, default):
    value = getattr(make(class_name), attribute)
    assert value == default and type(value) is type(default)


@pytest.mark.parametrize("class_name, attribute, kind", attributes_of("text"))
def test_text_that_is_not_utf8_is_stored_but_cannot_be_read(class_name, attribute, kind):
    obj = make(class_name)
    setattr(obj, attribute, b"\xff")
    with pytest.raises(UnicodeDecodeError):
        getattr(obj, attribute)
    setattr(obj, attribute, "ok")
    assert getattr(obj, attribute) == "ok"


@pytest.mark.parametrize("class_name, attribute, kind", attributes_of("text list"))
def test_one_element_that_is_not_utf8_fails_the_whole_list_read(class_name, attribute, kind):
    obj = make(class_name)
    setattr(obj, attribute, ["fine", b"\xff"])
    with pytest.raises(UnicodeDecodeError):
        getattr(obj, attribute)


class FailingSequence:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise Boom()


# A generator is run to its end before any item is converted, so its own
# exception wins over a bad item that it yielded before.
def failing_generator(*items):
    yield from items
    raise Boom()


@pytest.mark.parametrize("class_name, attribute, kind", attributes_of("text list", "rows"))
@pytest.mark.parametrize("make_failing", [
    lambda good: failing_generator(good, good),
    lambda good: failing_generator(object()),
    lambda good: FailingSequence(),
], ids=["generator", "generator after a bad item", "sequence"])
def test_an_exception_raised_while_reading_a_container_comes_through(class_name, attribute, kind, make_failing):
    obj = make(class_name)
    previous, previous_read = PREVIOUS[kind]
    setattr(obj, attribute, previous)
    with pytest.raises(Boom):
        setattr(obj, attribute, make_failing(previous[0]))
    assert getattr(obj, attribute) == previous_read


@pytest.mark.parametrize("class_name, attribute, kind", attributes_of("text list", "rows"))
def test_every_read_is_a_new_list_that_does_not_change_the_member(class_name, attribute, kind):
    obj = make(class_name)
    previous, previous_read = PREVIOUS[kind]
    setattr(obj, attribute, previous)
    first = getattr(obj, attribute)
    assert first is not getattr(obj, attribute)
    first.append(first[0])
    if kind == "rows":
        first[0][0] = 1.5
    assert getattr(obj, attribute) == previous_read


@pytest.mark.parametrize("class_name, attribute, kind", ATTRIBUTES)
def test_delete_raises_attribute_error_and_keeps_the_value(class_name, attribute, kind):
    obj = make(class_name)
    previous, previous_read = PREVIOUS[kind]
    setattr(obj, attribute, previous)
    with pytest.raises(AttributeError):
        delattr(obj, attribute)
    assert getattr(obj, attribute) == previous_read


@pytest.mark.parametrize("class_name, attribute, kind", ATTRIBUTES)
def test_attributes_are_plain_properties_without_documentation(class_name, attribute, kind):
    prop = vars(getattr(_brenlo, class_name))[attribute]
    assert type(prop) is property and prop.fdel is None and not prop.__doc__
