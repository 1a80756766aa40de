"""The module as Python sees it: namespace, ErrorTag, AVRational, calling
conventions, import and re-import, and the refusals of a wrong interpreter."""

import ast
import operator
import os
import pickle
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import _brenlo
from children import run_python
from surface import TAGS, TYPES, make, row

VERSION = f"{sys.version_info.major}.{sys.version_info.minor}"

# What every extension module has before its body runs.
MODULE_STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

# Public members of each class in registration order.
MEMBERS = {
    "Stream": ["start", "counter", "last_pts", "detections", "frame", "name", "filename", "running",
               "reconnect", "finish", "foolish", "showError"],
    "Frame": ["is_null", "pts", "width", "height", "stride", "channels", "mb_samples"],
    "AVRational": ["num", "den"],
    "Server": ["start", "stop", "errorCallback", "serverCallback", "running"],
    "Client": ["transmit", "setEndpoint", "errorCallback", "clientCallback"],
    "Broadcaster": ["send", "enableLoopback", "errorCallback"],
    "Listener": ["start", "stop", "running", "errorCallback", "listenCallback"],
    "Adapter": ["name", "description", "ip_address", "gateway", "broadcast", "netmask", "dns", "mac_address",
                "type", "up", "dhcp", "priority"],
    "NetUtil": ["getAllAdapters"],
}


def test_namespace_holds_exactly_the_types_tags_and_version_in_order():
    assert _brenlo.__doc__ == "pybind11 parallel processing plugin"
    assert _brenlo.__version__ == "0.0.2"
    present = [name for name in TYPES if hasattr(_brenlo, name)]
    assert present[:4] == ["Stream", "Frame", "AVRational", "ErrorTag"]
    # The tags are exported right after their enumeration, before any later type.
    expected = present[:4] + TAGS + present[4:] + ["__version__"]
    assert [name for name in vars(_brenlo) if name not in MODULE_STANDARD] == expected
    assert all(isinstance(getattr(_brenlo, name), type) for name in present)


@pytest.mark.parametrize("class_name", [row(name, id=name) for name in MEMBERS])
def test_class_members_in_registration_order(class_name):
    cls = getattr(_brenlo, class_name)
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert own == ["_pybind11_conduit_v1_"] + MEMBERS[class_name]


def test_stream_has_no_stop():
    assert not hasattr(_brenlo.Stream, "stop")


# The signature line is each binding's whole documentation. Classes that come
# later in the body show under their native names.
@pytest.mark.parametrize("binding, doc", [
    (lambda: _brenlo.Stream.__init__, "__init__(self: _brenlo.Stream, arg0: str, arg1: str) -> None\n"),
    (lambda: _brenlo.Stream.start, "start(self: _brenlo.Stream) -> None\n"),
    (lambda: _brenlo.Stream.frame.fget, "(self: _brenlo.Stream) -> brenlo::Frame\n"),
    (lambda: _brenlo.Stream.frame.fset, "(self: _brenlo.Stream, arg0: brenlo::Frame) -> None\n"),
    (lambda: _brenlo.Stream.name.fset, "(self: _brenlo.Stream, arg0: str) -> None\n"),
    (lambda: _brenlo.Stream.running.fget, "(self: _brenlo.Stream) -> bool\n"),
    (lambda: _brenlo.Stream.showError.fset,
     "(self: _brenlo.Stream, arg0: collections.abc.Callable[[str, str, str, brenlo::ErrorTag], None]) -> None\n"),
    (lambda: _brenlo.Frame.__init__,
     "__init__(*args, **kwargs)\nOverloaded function.\n\n1. __init__(self: _brenlo.Frame) -> None\n\n"
     "2. __init__(self: _brenlo.Frame, arg0: _brenlo.Frame) -> None\n"),
    (lambda: _brenlo.Frame.width, "width(self: _brenlo.Frame) -> int\n"),
    (lambda: _brenlo.Frame.is_null, "is_null(self: _brenlo.Frame) -> bool\n"),
], ids=["Stream.__init__", "start", "frame get", "frame set", "name set", "running get", "showError set",
        "Frame.__init__", "width", "is_null"])
def test_signature_lines(binding, doc):
    assert binding().__doc__ == doc


# ErrorTag

MEMBERS_OF_TAG = [getattr(_brenlo.ErrorTag, name) for name in TAGS]


@pytest.mark.parametrize("value, name", list(enumerate(TAGS)), ids=TAGS)
def test_error_tag_member(value, name):
    member = getattr(_brenlo.ErrorTag, name)
    assert getattr(_brenlo, name) is member
    assert (int(member), operator.index(member), member.value, member.name, hash(member)) == (value, value, value, name, value)
    assert member == value and member == _brenlo.ErrorTag(value)
    assert [other for other in MEMBERS_OF_TAG if other == member] == [member]
    assert member != None  # noqa: E711
    assert repr(member) == f"<ErrorTag.{name}: {value}>"
    assert str(member) == f"ErrorTag.{name}"
    assert pickle.loads(pickle.dumps(member)) == member


def test_error_tag_members_mapping_and_doc():
    assert list(_brenlo.ErrorTag.__members__) == TAGS
    assert list(_brenlo.ErrorTag.__members__.values()) == MEMBERS_OF_TAG
    assert _brenlo.ErrorTag.__doc__.startswith("Members:")


def test_error_tag_of_an_unnamed_value():
    tag = _brenlo.ErrorTag(7)
    assert int(tag) == 7 and tag == 7
    assert all(tag != member for member in MEMBERS_OF_TAG)
    assert _brenlo.ErrorTag(2**32 - 1) == 2**32 - 1


@pytest.mark.parametrize("value", [-1, 2**32, 1.0, "1", None])
def test_error_tag_refuses_what_is_no_unsigned_32_bit_integer(value):
    with pytest.raises(TypeError):
        _brenlo.ErrorTag(value)


@pytest.mark.parametrize("operation", [
    operator.lt, operator.le, operator.gt, operator.ge, operator.and_, operator.or_, operator.xor,
    lambda a, b: ~a, operator.add,
], ids=["<", "<=", ">", ">=", "&", "|", "^", "~", "+"])
def test_error_tag_has_no_ordering_bit_or_arithmetic_operations(operation):
    with pytest.raises(TypeError):
        operation(_brenlo.END_OF_FILE, _brenlo.NULL_EXCEPTION)


# AVRational (its int32 conversions are in test_attributes.py)

def test_avrational_starts_at_zero_and_keeps_its_fields_apart():
    ratio = _brenlo.AVRational()
    assert (ratio.num, ratio.den) == (0, 0)
    ratio.num, ratio.den = 1, 25
    assert (ratio.num, ratio.den) == (1, 25)
    assert (_brenlo.AVRational().num, _brenlo.AVRational().den) == (0, 0)


def test_avrational_has_no_arithmetic_and_compares_by_identity():
    ratio = _brenlo.AVRational()
    assert ratio == ratio and ratio != _brenlo.AVRational()
    with pytest.raises(TypeError):
        ratio + ratio
    with pytest.raises(TypeError):
        ratio < ratio


# Calling conventions

@pytest.mark.parametrize("class_name, args, kwargs", [
    row("Stream", ("cam", "clip.mp4"), {"name": "cam", "filename": "clip.mp4"}),
    row("Stream", ("cam", "clip.mp4"), {"arg0": "cam", "arg1": "clip.mp4"}, id="Stream-argN"),
    row("Frame", (_brenlo.Frame(),), {"other": _brenlo.Frame()}, id="Frame"),
    row("Frame", (_brenlo.Frame(),), {"arg0": _brenlo.Frame()}, id="Frame-argN"),
    row("Server", ("127.0.0.1", 0), {"address": "127.0.0.1", "port": 0}),
    row("Client", ("127.0.0.1:9",), {"endpoint": "127.0.0.1:9"}),
])
def test_arguments_are_positional_only(class_name, args, kwargs):
    cls = getattr(_brenlo, class_name)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(**kwargs)
    assert isinstance(cls(*args), cls)


@pytest.mark.parametrize("class_name", [row(name, id=name) for name in TYPES])
def test_every_type_can_be_subclassed(class_name):
    cls = getattr(_brenlo, class_name)
    subclass = type("Sub" + class_name, (cls,), {"extra": lambda self: "sub"})
    assert issubclass(subclass, cls)
    arguments = {"Stream": ("cam", "clip.mp4"), "Frame": (), "AVRational": ()}
    if class_name in arguments:
        instance = subclass(*arguments[class_name])
        assert isinstance(instance, cls) and instance.extra() == "sub"


@pytest.mark.parametrize("class_name, make_object", [
    row("Stream", lambda: make("Stream"), id="Stream"),
    row("AVRational", lambda: make("AVRational"), id="AVRational"),
    row("ErrorTag", lambda: _brenlo.END_OF_FILE, id="ErrorTag"),
    row("Adapter", lambda: make("Adapter"), id="Adapter"),
    row("NetUtil", lambda: make("NetUtil"), id="NetUtil"),
])
def test_only_frame_exports_a_buffer(class_name, make_object):
    with pytest.raises(TypeError):
        memoryview(make_object())
    assert memoryview(_brenlo.Frame()).nbytes == 0


# Import

def test_reimport_returns_the_identical_module_without_running_its_body_again():
    result = run_python(textwrap.dedent("""
        import sys
        import _brenlo
        first = _brenlo
        first.marker = "kept"
        first.__version__ = "changed"
        del sys.modules["_brenlo"]
        import _brenlo
        print(_brenlo is first, _brenlo.marker, _brenlo.__version__, _brenlo.Stream is first.Stream)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "kept", "changed", "True"]


def other_builds():
    """The builds in BRENLO_BUILDS (every build's module) made for another Python."""
    found = []
    for path in filter(None, os.environ.get("BRENLO_BUILDS", "").split(":")):
        match = re.search(r"\.cpython-3(\d+)-", os.path.basename(path))
        if match and f"3.{match.group(1)}" != VERSION:
            found.append(pytest.param(path, f"3.{match.group(1)}", id=f"build-3.{match.group(1)}"))
    return found or [pytest.param(None, None, marks=pytest.mark.skip(
        reason="BRENLO_BUILDS names no build for another Python version (scripts/test.sh sets it)"))]


@pytest.mark.parametrize("path, built_for", other_builds())
def test_a_build_for_another_python_is_refused(path, built_for):
    result = run_python(textwrap.dedent(f"""
        import importlib.util, os, sys
        # The other build refers to interpreter functions that this one may
        # lack; bound lazily, its entry point gets to run and refuse.
        sys.setdlopenflags(os.RTLD_LAZY)
        spec = importlib.util.spec_from_file_location("_brenlo", {path!r})
        try:
            importlib.util.module_from_spec(spec)
            print("loaded")
        except ImportError as error:
            print(error)
        import _brenlo
        print(_brenlo.__version__)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"Python version mismatch: module was compiled for Python {built_for}, "
        f"but the interpreter version is incompatible: {sys.version}.",
        "0.0.2",
    ]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="only the 3.12 and 3.13 builds refuse sub-interpreters")
def test_sub_interpreter_is_refused_and_main_interpreter_still_imports(tmp_path):
    report = tmp_path / "report.txt"
    result = run_python(textwrap.dedent(f"""
        import sys
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        code = '''
        import sys
        sys.path[:0] = {sys.path!r}
        import json  # an ordinary module loads in there
        try:
            import _brenlo
            text = "imported"
        except ImportError as error:
            text = str(error)
        with open({str(report)!r}, "w") as out:
            out.write(text)
        '''
        # create() makes an isolated interpreter, which enforces the declaration.
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, code)
        finally:
            interpreters.destroy(interpreter)
        import _brenlo
        print(_brenlo.__version__)
    """))
    assert result.returncode == 0, result.stderr
    assert report.read_text() == "module _brenlo does not support loading in subinterpreters"
    assert result.stdout.split() == ["0.0.2"]


def test_module_definition_slots():
    """Creation and execution, then "not supported in sub-interpreters" for
    3.12 and later only, and never a slot about the GIL."""
    result = run_python(textwrap.dedent("""
        import ctypes
        import _brenlo

        class Slot(ctypes.Structure):
            _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

        class ModuleDef(ctypes.Structure):
            _fields_ = [("refcnt", ctypes.c_ssize_t), ("type", ctypes.c_void_p), ("m_init", ctypes.c_void_p),
                        ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                        ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t), ("m_methods", ctypes.c_void_p),
                        ("m_slots", ctypes.POINTER(Slot))]

        entry = ctypes.PyDLL(_brenlo.__file__).PyInit__brenlo
        entry.restype = ctypes.c_void_p
        definition = ModuleDef.from_address(entry())
        print(definition.m_name.decode(), definition.m_doc, definition.m_size, definition.m_methods)
        slots = []
        while definition.m_slots[len(slots)].slot != 0:
            slots.append(definition.m_slots[len(slots)])
        print([(slot.slot, slot.value is not None) for slot in slots])
    """))
    assert result.returncode == 0, result.stderr
    header, slots = result.stdout.splitlines()
    assert header == "_brenlo None 0 None"
    # 1 creation and 2 execution (both set); 3 multiple interpreters, whose
    # null value means "not supported"; a GIL slot would be 4.
    expected = [(1, True), (2, True)] + ([(3, False)] if sys.version_info >= (3, 12) else [])
    assert ast.literal_eval(slots) == expected


def test_runtime_library_search_path():
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    dynamic = subprocess.run([readelf, "-d", _brenlo.__file__], capture_output=True, text=True, check=True,
                             timeout=60).stdout
    assert re.findall(r"\((?:RUNPATH|RPATH)\)[^\[]*\[([^\]]*)\]", dynamic) == ["$ORIGIN:$ORIGIN/../brenlo.libs"]
