"""Callback attributes: what they take, what reads back, how the held
callable lives, and how the stream worker calls them."""

import gc
import re
import sys
import textwrap
import threading
import weakref

import pytest

import _brenlo
from children import run_python
from surface import make, row

TEXT = r"collections\.abc\.Callable\[\[str\], None\]"
PROGRESS = r"collections\.abc\.Callable\[\[str, (?:int|typing\.SupportsInt(?: \| typing\.SupportsIndex)?)\], None\]"
STREAM_ERROR = r"collections\.abc\.Callable\[\[str, str, str, brenlo::ErrorTag\], None\]"
REQUEST = r"collections\.abc\.Callable\[\[str\], str\]"

# (class, attribute, arguments of one call, setter type text, what the call
# gives back when the callable returns "reply")
CALLBACKS = [
    row("Stream", "finish", ("cam",), TEXT, None),
    row("Stream", "foolish", ("cam", -7), PROGRESS, None),
    row("Stream", "showError", ("cam", "clip.mp4 : No such file or directory", "why", _brenlo.END_OF_FILE),
        STREAM_ERROR, None),
    row("Server", "errorCallback", ("text",), TEXT, None),
    row("Server", "serverCallback", ("request",), REQUEST, "reply"),
    row("Client", "errorCallback", ("text",), TEXT, None),
    row("Client", "clientCallback", ("reply",), TEXT, None),
    row("Broadcaster", "errorCallback", ("text",), TEXT, None),
    row("Listener", "errorCallback", ("text",), TEXT, None),
    row("Listener", "listenCallback", ("datagram",), TEXT, None),
]

NAMES = "class_name, attribute, arguments, type_text, result"


class Recorder:
    """A callable that remembers its calls; weakly referable, unlike a builtin."""

    def __init__(self):
        self.calls = []

    def __call__(self, *arguments):
        self.calls.append(arguments)
        return "reply"


@pytest.mark.parametrize(NAMES, CALLBACKS)
def test_new_object_reads_none_and_none_leaves_it_empty(class_name, attribute, arguments, type_text, result):
    obj = make(class_name)
    assert getattr(obj, attribute) is None
    setattr(obj, attribute, None)
    assert getattr(obj, attribute) is None
    setattr(obj, attribute, Recorder())
    setattr(obj, attribute, None)
    assert getattr(obj, attribute) is None


@pytest.mark.parametrize(NAMES, CALLBACKS)
def test_read_gives_a_new_callable_that_calls_the_assigned_one(class_name, attribute, arguments, type_text, result):
    obj = make(class_name)
    recorder = Recorder()
    setattr(obj, attribute, recorder)
    read = getattr(obj, attribute)
    assert read is not recorder and read != recorder
    assert getattr(obj, attribute) is not read
    assert read(*arguments) == result
    assert recorder.calls == [arguments]
    assert [type(value) for value in recorder.calls[0]] == [type(value) for value in arguments]


@pytest.mark.parametrize(NAMES, CALLBACKS)
def test_an_exception_of_the_callable_reaches_the_python_caller(class_name, attribute, arguments, type_text, result):
    class Refusal(Exception):
        pass

    def refuse(*_):
        raise Refusal("no")

    obj = make(class_name)
    setattr(obj, attribute, refuse)
    with pytest.raises(Refusal, match="no"):
        getattr(obj, attribute)(*arguments)


@pytest.mark.parametrize(NAMES, CALLBACKS)
@pytest.mark.parametrize("refused", [5, "print", [print], b"x"], ids=["int", "str", "list", "bytes"])
def test_non_callable_is_refused_and_the_previous_callable_stays(class_name, attribute, arguments, type_text, result,
                                                                 refused):
    obj = make(class_name)
    recorder = Recorder()
    setattr(obj, attribute, recorder)
    with pytest.raises(TypeError) as caught:
        setattr(obj, attribute, refused)
    assert re.fullmatch(
        re.escape("(): incompatible function arguments. The following argument types are supported:\n"
                  f"    1. (self: _brenlo.{class_name}, arg0: ")
        + type_text
        + re.escape(f") -> None\n\nInvoked with: {obj!r}, {refused!r}"),
        str(caught.value)), str(caught.value)
    getattr(obj, attribute)(*arguments)
    assert recorder.calls == [arguments]


@pytest.mark.parametrize(NAMES, [case for case in CALLBACKS if case.values[4] is None])
def test_a_class_is_accepted_and_its_new_object_discarded(class_name, attribute, arguments, type_text, result):
    made = []

    class Made:
        def __init__(self, *received):
            made.append(received)

    obj = make(class_name)
    setattr(obj, attribute, Made)
    assert getattr(obj, attribute)(*arguments) is None
    assert made == [arguments]


@pytest.mark.parametrize(NAMES, CALLBACKS)
def test_read_value_outlives_its_owner_and_does_not_keep_it(class_name, attribute, arguments, type_text, result):
    obj = make(class_name)
    recorder = Recorder()
    setattr(obj, attribute, recorder)
    references = sys.getrefcount(obj)
    read = getattr(obj, attribute)
    assert sys.getrefcount(obj) == references
    del obj
    gc.collect()
    read(*arguments)
    assert recorder.calls == [arguments]


@pytest.mark.parametrize(NAMES, CALLBACKS)
def test_the_member_holds_the_callable_until_replaced_or_its_owner_goes(class_name, attribute, arguments, type_text,
                                                                         result):
    obj = make(class_name)
    recorder = Recorder()
    held = weakref.ref(recorder)
    setattr(obj, attribute, recorder)
    del recorder
    gc.collect()
    assert held() is not None
    setattr(obj, attribute, Recorder())
    gc.collect()
    assert held() is None

    second = Recorder()
    held = weakref.ref(second)
    setattr(obj, attribute, second)
    del second, obj
    gc.collect()
    assert held() is None


@pytest.mark.parametrize(NAMES, CALLBACKS)
def test_delete_raises_attribute_error_and_keeps_the_callable(class_name, attribute, arguments, type_text, result):
    obj = make(class_name)
    recorder = Recorder()
    setattr(obj, attribute, recorder)
    with pytest.raises(AttributeError):
        delattr(obj, attribute)
    getattr(obj, attribute)(*arguments)
    assert recorder.calls == [arguments]


@pytest.mark.parametrize(NAMES, CALLBACKS)
def test_own_read_value_assigned_back_still_calls_the_same_callable(class_name, attribute, arguments, type_text,
                                                                    result):
    obj = make(class_name)
    recorder = Recorder()
    setattr(obj, attribute, recorder)
    setattr(obj, attribute, getattr(obj, attribute))
    assert getattr(obj, attribute)(*arguments) == result
    assert recorder.calls == [arguments]


@pytest.mark.parametrize(NAMES, CALLBACKS)
def test_wrong_number_of_parameters_is_accepted_and_fails_when_called(class_name, attribute, arguments, type_text,
                                                                      result):
    obj = make(class_name)
    setattr(obj, attribute, lambda a, b, c, d, e: None)
    with pytest.raises(TypeError):
        getattr(obj, attribute)(*arguments)


def test_read_value_of_another_callback_type_is_accepted_and_fails_when_called():
    stream = make("Stream")
    recorder = Recorder()
    stream.finish = recorder
    stream.foolish = stream.finish
    with pytest.raises(TypeError):
        stream.foolish("cam", 1)
    assert recorder.calls == []


# Calls from the stream worker

def play(stream, timeout=30):
    """Starts `stream` and waits for its `finish` (which the test has wrapped to
    set `stream.ended`)."""
    stream.start()
    # A clip of ten packets takes about half a second; the bound only catches a hang.
    assert stream.ended.wait(timeout), "the stream did not finish"


class EndingStream(_brenlo.Stream):
    def __init__(self, source):
        super().__init__("cam", source)
        self.ended = threading.Event()


def test_callbacks_may_reassign_their_own_attribute_while_they_run(clips, capfd):
    stream = EndingStream(clips.unpadded)
    later = Recorder()
    first_calls = []

    def first(name, pts):
        first_calls.append(name)
        stream.foolish = later

    finished = []

    def finish(name):
        finished.append(name)
        stream.finish = None
        stream.ended.set()

    stream.foolish = first
    stream.finish = finish
    play(stream)
    assert first_calls == ["cam"]
    # The new callable counts from the next packet on.
    assert len(later.calls) == stream.counter - 1 > 0
    assert finished == ["cam"]
    assert stream.finish is None
    assert "caught unhandled exception" not in capfd.readouterr().out


def test_show_error_gets_a_new_tag_equal_to_the_member(tmp_path):
    stream = EndingStream(str(tmp_path / "missing.mp4"))
    reports = []
    stream.showError = lambda *report: reports.append(report)
    stream.finish = lambda name: stream.ended.set()
    play(stream)
    [(name, text, message, tag)] = reports
    assert (name, text) == ("cam", str(tmp_path / "missing.mp4") + " : No such file or directory")
    assert type(tag) is _brenlo.ErrorTag
    assert tag == _brenlo.ErrorTag.NO_SUCH_FILE_OR_DIRECTORY == _brenlo.NO_SUCH_FILE_OR_DIRECTORY
    assert tag is not _brenlo.NO_SUCH_FILE_OR_DIRECTORY


# The worker calls a callable of the wrong shape: it reports the TypeError on
# standard output and ends, and the process goes on. `signal` is the callback
# that tells the test the worker reached its end.
@pytest.mark.parametrize("attribute, wrong, missing_input, signal", [
    ("foolish", "lambda name: None", False, "finish"),
    ("finish", "lambda: None", True, "showError"),
    ("showError", "lambda name: None", True, "finish"),
])
def test_wrong_shaped_callable_on_the_worker_is_reported_without_a_crash(clips, tmp_path, attribute, wrong,
                                                                         missing_input, signal):
    source = str(tmp_path / "missing.mp4") if missing_input else clips.unpadded
    result = run_python(textwrap.dedent(f"""
        import threading
        import _brenlo
        stream = _brenlo.Stream("cam", {source!r})
        reached = threading.Event()
        stream.foolish = lambda name, pts: None
        stream.{signal} = lambda *arguments: reached.set()
        stream.{attribute} = {wrong}
        stream.start()
        # Seconds at most; the bound only catches a hang.
        assert reached.wait(30)
        del stream
        print("went on", flush=True)
    """))
    assert result.returncode == 0, result.stderr
    # The process goes on, and exit waits for the worker's report (the worker
    # lets go of the stream before `finish`, so the report may come later and
    # its line may meet Python's own output).
    assert "went on" in result.stdout
    assert "caught unhandled exception: TypeError" in result.stdout, result.stdout
