"""Bad input ends the worker with its report line and the finish call, and
the process goes on."""

import re
import textwrap

import pytest

from clips import video_pts
from conftest import free_port, run_python
from streams import play

INVALID_DATA = "exception occurred: avformat_open_input has failed with error (-1094995529): " \
    "Invalid data found when processing input\n"
REFUSED = "exception occurred: avformat_open_input has failed with error (-111): Connection refused\n"
DECODE_FAILURE = re.compile(r"video decode exception: .+\n\n")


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
    if source in ("tcp", "http"):
        path = f"{source}://127.0.0.1:{free_port()}/x"
        packets = 0
    else:
        path = getattr(clips, source)
        packets = len(video_pts(path)) if report == "EOF\n" else 0

    stream, recorder = play(path, name=source)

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
