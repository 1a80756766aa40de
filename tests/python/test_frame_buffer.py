"""Frame objects and the buffer they export: empty frames, the stream's live
frame, and the layout and lifetime of a picture's pixels."""

import gc
import hashlib
import inspect
import sys
import weakref

import pytest

import _brenlo
from streams import play

NO_PTS = -(2**63)

# Streams that played a clip to its end, holding its last picture

@pytest.fixture(scope="module")
def played(clips):
    return play(clips.unpadded)[0]


@pytest.fixture(scope="module")
def played_padded(clips):
    return play(clips.padded)[0]


EMPTY_FRAMES = {
    "Frame()": lambda: _brenlo.Frame(),
    "new stream's frame": lambda: _brenlo.Stream("cam", "clip.mp4").frame,
    "copy of Frame()": lambda: _brenlo.Frame(_brenlo.Frame()),
    "copy of a new stream's frame": lambda: _brenlo.Frame(_brenlo.Stream("cam", "clip.mp4").frame),
}


def stream_given_empty_frame():
    stream = _brenlo.Stream("cam", "clip.mp4")
    stream.frame = _brenlo.Frame()
    return stream.frame


EMPTY_FRAMES["new stream given Frame()"] = stream_given_empty_frame


@pytest.mark.parametrize("make_frame", EMPTY_FRAMES.values(), ids=EMPTY_FRAMES.keys())
def test_empty_frame_answers_and_exports_an_empty_float_array(make_frame):
    frame = make_frame()
    assert frame.is_null() is False
    assert (frame.width(), frame.height(), frame.stride(), frame.channels(), frame.mb_samples()) == (0, 0, 0, 0, 0)
    assert frame.pts() == NO_PTS
    view = memoryview(frame)
    assert (view.format, view.itemsize, view.ndim, view.shape, view.nbytes, view.readonly) == ("f", 4, 1, (0,), 0,
                                                                                               False)
    assert view.tobytes() == b""


def test_none_where_a_frame_is_required_is_refused_and_the_picture_kept(played):
    # pybind11 3 tries the next overload when None meets a reference argument,
    # so None is refused like any other wrong type.
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        _brenlo.Frame(None)
    pixels = memoryview(played.frame).tobytes()
    with pytest.raises(TypeError, match=r"^\(\): incompatible function arguments"):
        played.frame = None
    assert memoryview(played.frame).tobytes() == pixels


@pytest.mark.parametrize("value", [5, "frame", _brenlo.AVRational()], ids=["int", "str", "AVRational"])
def test_frame_of_another_type_is_refused(value):
    with pytest.raises(TypeError):
        _brenlo.Frame(value)
    with pytest.raises(TypeError):
        _brenlo.Stream("cam", "clip.mp4").frame = value


def test_stream_frame_is_one_live_object_while_it_lives():
    stream = _brenlo.Stream("cam", "clip.mp4")
    frame = stream.frame
    assert frame is stream.frame
    assert isinstance(frame, _brenlo.Frame)


def test_a_frame_read_from_a_stream_keeps_the_stream_alive():
    class Token:
        def __call__(self, name):
            pass

    stream = _brenlo.Stream("cam", "clip.mp4")
    token = Token()
    # The stream holds the only reference to `token`, which goes with the stream.
    stream_alive = weakref.ref(token)
    stream.finish = token
    del token
    frame = stream.frame
    del stream
    gc.collect()
    assert stream_alive() is not None
    assert frame.width() == 0 and memoryview(frame).nbytes == 0
    del frame
    gc.collect()
    assert stream_alive() is None


@pytest.mark.parametrize("which, size", [("played", (128, 96)), ("played_padded", (161, 97))])
def test_picture_layout(request, which, size):
    frame = request.getfixturevalue(which).frame
    width, height = size
    assert (frame.width(), frame.height()) == (width, height)
    view = memoryview(frame)
    assert (view.format, view.itemsize, view.ndim, view.readonly) == ("B", 1, 3, False)
    assert view.shape == (height, width, 3)
    assert view.strides == (frame.stride(), 3, 1)
    assert view.nbytes == height * width * 3 == len(view.tobytes())
    assert view.c_contiguous == (frame.stride() == width * 3)


def simple_request(frame):
    """Asks for a plain run of bytes (a request without strides)."""
    return hashlib.md5(frame).digest()


def contiguous_request(frame):
    """Asks explicitly for a C-contiguous buffer (3.12 and later)."""
    return bytes(frame.__buffer__(inspect.BufferFlags.C_CONTIGUOUS))


REQUESTS = [
    pytest.param(simple_request, id="simple"),
    pytest.param(contiguous_request, id="C-contiguous", marks=pytest.mark.skipif(
        sys.version_info < (3, 12), reason="Python code can ask for a C-contiguous buffer from 3.12 on")),
]


@pytest.mark.parametrize("request_buffer", REQUESTS)
def test_contiguous_request_succeeds_on_unpadded_rows(played, request_buffer):
    frame = played.frame
    assert frame.stride() == frame.width() * 3
    pixels = memoryview(frame).tobytes()
    answer = request_buffer(frame)
    assert answer == (hashlib.md5(pixels).digest() if request_buffer is simple_request else pixels)


@pytest.mark.parametrize("request_buffer", REQUESTS)
def test_contiguous_request_is_refused_on_padded_rows(played_padded, request_buffer):
    frame = played_padded.frame
    assert frame.stride() > frame.width() * 3
    with pytest.raises(BufferError, match="^C-contiguous buffer requested for discontiguous storage$"):
        request_buffer(frame)
    view = memoryview(frame)  # a strided request
    assert not view.c_contiguous
    assert len(view.tobytes()) == frame.height() * frame.width() * 3


def test_a_byte_written_through_a_copy_is_seen_through_the_stream(played):
    copy = _brenlo.Frame(played.frame)
    written = memoryview(copy)
    seen = memoryview(played.frame)
    before = seen[5, 7, 1]
    written[5, 7, 1] = (before + 101) % 256
    assert seen[5, 7, 1] == (before + 101) % 256
    written[5, 7, 1] = before


def test_a_live_frame_follows_the_stream_and_a_copy_keeps_its_picture(clips):
    stream, _ = play(clips.unpadded)
    live = stream.frame
    copy = _brenlo.Frame(stream.frame)
    stream.frame = _brenlo.Frame()
    assert live.width() == 0 and memoryview(live).shape == (0,)
    assert (copy.width(), copy.height()) == (128, 96)
    # ... and back: the stream shares the copy's picture again.
    stream.frame = copy
    assert memoryview(stream.frame).tobytes() == memoryview(copy).tobytes()
    stream.frame = stream.frame
    assert stream.frame.width() == 128


def test_a_view_keeps_its_picture_after_the_frame_lets_go(clips):
    stream, _ = play(clips.unpadded)
    view = memoryview(stream.frame)
    pixels = view.tobytes()
    stream.frame = _brenlo.Frame()
    gc.collect()
    # New pictures of the same size, blanked, would take the old picture's
    # memory if the view did not hold it.
    others = [play(clips.unpadded)[0] for _ in range(2)]
    for other in others:
        flat = memoryview(other.frame).cast("B")
        flat[:] = bytes(len(flat))
    assert view.shape == (96, 128, 3)
    assert view.tobytes() == pixels
    assert any(pixels)
