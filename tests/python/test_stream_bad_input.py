"""Bad input ends the worker with its report line and the finish call, and
the process goes on."""

import contextlib
import itertools
import socket
import textwrap
import threading

import pytest

from children import run_python
from clips import decoded_pictures, video_pts
from nethelpers import closed_port
from streams import DECODE_FAILURE, play, play_watching

INVALID_DATA = "exception occurred: avformat_open_input has failed with error (-1094995529): " \
    "Invalid data found when processing input\n"
REFUSED = "exception occurred: avformat_open_input has failed with error (-111): Connection refused\n"


@pytest.mark.parametrize(
    "source, report",
    [
        ("empty", INVALID_DATA),
        ("garbage", INVALID_DATA),
        ("truncated", INVALID_DATA),  # an MP4 cut before its index
        ("truncated_ts", "EOF\n"),  # an MPEG-TS plays up to the cut
        ("tcp", REFUSED),
        ("http", REFUSED),
    ],
)
def test_unusable_input_is_reported(clips, capfd, source, report):
    with closed_port() as port:  # refuses the network sources
        path = f"{source}://127.0.0.1:{port}/x" if source in ("tcp", "http") else getattr(clips, source)
        stream, recorder = play(path, name=source)
    packets = len(video_pts(path)) if report == "EOF\n" else 0

    assert capfd.readouterr().out == report
    assert recorder.finishes == [source]
    assert stream.counter == packets
    assert recorder.errors == []


def test_damaged_clip_keeps_playing(clips, capfd):
    packets = len(video_pts(clips.damaged))
    stream, recorder = play(clips.damaged)

    out = capfd.readouterr().out
    assert out.endswith("EOF\n")
    failures = DECODE_FAILURE.findall(out)
    assert failures, "the damage should break some packets"
    # Nothing but decode failures (each followed by an empty line) before the end.
    assert "".join(failures) + "EOF\n" == out
    # A packet that failed to decode is still counted and reported.
    assert stream.counter == packets == len(recorder.progress)
    assert recorder.finishes == ["cam"]


def test_mutated_clips_in_a_row(clips):
    paths = clips.mutated(32)
    code = textwrap.dedent(
        f"""
        import threading, _brenlo
        for index, path in enumerate({paths!r}):
            ended = threading.Event()
            stream = _brenlo.Stream(str(index), path)
            stream.foolish = lambda name, pts: None
            stream.finish = lambda name: ended.set()
            print(f"clip {{index}}", flush=True)
            stream.start()
            if not ended.wait(30):  # each clip has 8 pictures: a few tenths of a second
                print(f"hung {{index}}", flush=True)
                break
            print(f"finished {{index}}", flush=True)
        """
    )
    result = run_python(code, timeout=150)
    assert result.returncode == 0, result.stderr[-2000:]

    ends = ("EOF", "exception occurred: ", "caught unhandled exception: ")
    for index in range(len(paths)):
        segment = result.stdout.split(f"clip {index}\n", 1)[1]
        assert f"finished {index}\n" in segment, result.stdout[-2000:]
        lines = [line for line in segment.split(f"finished {index}\n", 1)[0].splitlines() if line]
        assert lines and lines[-1].startswith(ends), (paths[index], lines)


@contextlib.contextmanager
def served_cut_short(path):
    """An HTTP URL that serves `path` but promises 4 KiB more than it sends,
    so that the read after its last byte fails instead of ending."""
    data = open(path, "rb").read()
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)

    def serve():
        with contextlib.suppress(OSError), listener.accept()[0] as connection:
            connection.settimeout(30)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            header = b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n"
            connection.sendall(header + b"Content-Length: %d\r\n\r\n" % (len(data) + 4096) + data)
            connection.shutdown(socket.SHUT_WR)
            connection.recv(1)  # until the client has closed, so that no reset cuts the data short

    server = threading.Thread(target=serve)
    server.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/clip.ts"
    finally:
        server.join(40)
        listener.close()


@pytest.mark.parametrize(
    "source, report",
    [
        # EAGAIN part-way ("nothing now"): read again and play on to the end.
        ("read_eagain", "EOF\n"),
        # A failure that ends the stream: the pictures the decoder holds back
        # (here the last one, blue) are still delivered before the report.
        ("cut_short", "exception occurred: av_read_frame has failed with error (-5): Input/output error\n"),
    ],
)
def test_read_failure_mid_stream_loses_no_picture(clips, capfd, source, report):
    path = clips.read_eagain if source == "read_eagain" else clips.last_differs_ts
    expected = decoded_pictures(path)
    with contextlib.ExitStack() as server:
        url = path if source == "read_eagain" else server.enter_context(served_cut_short(path))
        stream, recorder, seen = play_watching(url)

    assert capfd.readouterr().out == report
    assert recorder.finishes == ["cam"]
    assert stream.counter == len(expected)  # one picture a packet in both clips
    # In order and none lost, up to the last one. Of the pictures that the
    # final drain hands on at once, only the last can be seen.
    final = (stream.frame.pts(), stream.frame.width(), stream.frame.height())
    delivered = [picture for picture, _ in itertools.groupby(seen + [final]) if picture[1]]
    assert delivered[-1] == expected[-1]
    assert delivered[:-1] == expected[: len(delivered) - 1]
