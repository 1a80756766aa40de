"""The roads of one media stream: end of input, missing input, failures of the
input and of the callbacks, stopping, restarting, and the pictures it leaves."""

import textwrap
import threading

import numpy as np
import pytest

import _brenlo
from children import run_python
from clips import BODY_RGB, LAST_RGB, SOLID_RGB, assert_colour, to_int32, video_pts
from streams import PLAY_LIMIT, Recorder, play, running_threads, wait_until


@pytest.mark.parametrize("clip", ["h264", "big_pts", "audio_video"])
def test_end_of_input(clips, capfd, clip):
    path = getattr(clips, clip)
    expected_pts = [to_int32(pts if pts is not None else 0) for pts in video_pts(path)]

    stream, recorder = play(path, name="cam-1")

    assert capfd.readouterr().out == "EOF\n"
    assert recorder.finishes == ["cam-1"]
    assert stream.running is True
    # One count and one report per video packet, audio packets dropped.
    assert stream.counter == len(expected_pts)
    assert recorder.progress == [("cam-1", pts) for pts in expected_pts]
    assert recorder.errors == []
    if clip == "big_pts":
        assert min(pts for _, pts in recorder.progress) < 0  # the row really tests the cut


@pytest.mark.parametrize("with_show_error", [True, False])
def test_missing_input(tmp_path, capfd, with_show_error):
    missing = str(tmp_path / "no" / "such.mp4")
    stream, recorder = play(missing, name="door", show_error=with_show_error)

    assert capfd.readouterr().out == ""
    assert recorder.finishes == ["door"]
    assert stream.counter == 0
    if with_show_error:
        assert recorder.errors == [
            (
                "door",
                missing + " : No such file or directory",
                "avformat_open_input has failed with error (-2): No such file or directory",
                _brenlo.ErrorTag.NO_SUCH_FILE_OR_DIRECTORY,
            )
        ]
    assert recorder.progress == []


def test_empty_foolish_ends_after_first_packet(clips, capfd):
    stream, recorder = play(clips.h264, foolish=False)

    assert capfd.readouterr().out == "caught unhandled exception: bad_function_call\n"
    assert stream.counter == 1
    assert recorder.finishes == ["cam"]


def test_audio_only_input(clips, capfd):
    stream, recorder = play(clips.audio_only)

    # AVERROR_STREAM_NOT_FOUND
    assert capfd.readouterr().out == (
        "exception occurred: av_find_best_stream has failed with error (-1381258232): Stream not found\n"
    )
    assert recorder.finishes == ["cam"]
    assert stream.counter == 0


@pytest.mark.parametrize("after_packets", [0, 3])
def test_clearing_running_stops_the_worker(clips, capfd, after_packets):
    # The long clip: a test that stalls a while still clears the flag mid-way.
    total = len(video_pts(clips.long))
    stream = _brenlo.Stream("cam", clips.long)
    recorder = Recorder(stream)
    stream.start()
    wait_until(lambda: stream.counter >= after_packets, PLAY_LIMIT, "the first packets")
    stream.running = False
    # Counted after the flag: a callback that ran in between had its packet in
    # hand already.
    reported = len(recorder.progress)
    recorder.wait()

    assert recorder.finishes == ["cam"]
    assert capfd.readouterr().out == ""
    # At most the packet in hand when the flag was cleared is completed.
    assert after_packets <= stream.counter == len(recorder.progress) <= reported + 1 < total
    assert stream.running is False


def test_raising_foolish_ends_the_worker(clips, capfd):
    stream = _brenlo.Stream("cam", clips.h264)
    recorder = Recorder(stream, foolish=False)

    def foolish(name, pts):
        raise ValueError("boom from foolish")

    stream.foolish = foolish
    stream.start()
    recorder.wait()

    out = capfd.readouterr().out
    assert out.startswith("caught unhandled exception: ")
    assert "boom from foolish" in out
    assert stream.counter == 1
    assert recorder.finishes == ["cam"]


def test_raising_show_error_and_finish_leave_the_process_alive(tmp_path, clips):
    # A failure here would take the interpreter down, hence the subprocess.
    code = textwrap.dedent(
        f"""
        import threading, time, _brenlo
        done = threading.Event()
        calls = []

        def raise_in_show_error(*args):
            calls.append("showError")
            raise ValueError("boom from showError")

        def finish_after_show_error(name):
            calls.append("finish")
            done.set()

        missing = _brenlo.Stream("a", {str(tmp_path / "missing.mp4")!r})
        missing.showError = raise_in_show_error
        missing.finish = finish_after_show_error
        missing.start()
        assert done.wait(30)
        done.clear()

        def raise_in_finish(name):
            calls.append("raising finish")
            done.set()
            raise RuntimeError("boom from finish")

        ended = _brenlo.Stream("b", {clips.single!r})
        ended.foolish = lambda name, pts: None
        ended.finish = raise_in_finish
        for _ in range(2):  # the worker that raised has ended: a restart runs
            ended.start()
            assert done.wait(30)
            done.clear()
        print(f"calls {{calls}}", flush=True)  # one write: worker lines may come between
        """
    )
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "calls ['showError', 'finish', 'raising finish', 'raising finish']" in result.stdout


def test_start_while_running_starts_no_second_worker(clips, capfd):
    packets = len(video_pts(clips.short))
    stream = _brenlo.Stream("cam", clips.short)
    recorder = Recorder(stream)
    threads = running_threads()
    stream.start()
    stream.start()
    recorder.wait()
    # A second worker would have ended too once the thread count is back.
    wait_until(lambda: running_threads() <= threads, PLAY_LIMIT, "the worker to end")

    assert recorder.finishes == ["cam"]
    assert stream.counter == packets
    assert capfd.readouterr().out == "EOF\n"


def test_restart_as_soon_as_finish_has_run(clips, capfd):
    # The worker lets go of the stream before it calls `finish`: a start()
    # made right after it is never ignored.
    runs = 20
    stream = _brenlo.Stream("cam", clips.single)
    recorder = Recorder(stream)
    for run in range(runs):
        recorder.finished.clear()
        stream.start()
        recorder.wait(10)

    assert len(recorder.finishes) == runs
    assert stream.counter == runs
    assert capfd.readouterr().out == "EOF\n" * runs


def test_restart_from_inside_finish(clips, capfd):
    # The reconnect pattern: `finish` starts the stream again.
    runs = 3
    stream = _brenlo.Stream("cam", clips.single)
    stream.foolish = lambda name, pts: None
    finishes = []
    done = threading.Event()

    def finish(name):
        finishes.append(name)
        if len(finishes) < runs:
            stream.start()
        else:
            done.set()

    stream.finish = finish
    stream.start()
    assert done.wait(30)
    assert finishes == ["cam"] * runs
    assert stream.counter == runs
    assert capfd.readouterr().out == "EOF\n" * runs
    stream.finish = None  # the callable holds the stream: break the cycle


def test_last_picture_is_delivered(clips):
    # The clip is red but for its last picture, which the decoder holds back
    # (B-frames) until it is drained at the end of input.
    last_pts = max(video_pts(clips.last_differs))
    stream, recorder = play(clips.last_differs)

    assert stream.counter == len(video_pts(clips.last_differs))
    assert stream.frame.pts() == last_pts
    assert_colour(np.asarray(stream.frame), LAST_RGB)
    assert recorder.finishes == ["cam"]


def test_body_of_last_picture_clip_is_red(clips):
    # Guards the clip itself: only its last picture differs. The picture is
    # copied in the worker's own callback, a few packets in, where the last
    # one cannot have come yet however slow the test is.
    stream = _brenlo.Stream("cam", clips.last_differs)
    recorder = Recorder(stream, foolish=False)
    copies = []

    def foolish(name, pts):
        if not copies and stream.counter >= 5 and stream.frame.width() > 0:
            copies.append(_brenlo.Frame(stream.frame))

    stream.foolish = foolish
    stream.start()
    try:
        recorder.wait()
    finally:
        stream.foolish = None  # the callback holds the stream
    assert copies, "no picture among the first packets"
    assert_colour(np.asarray(copies[0]), BODY_RGB)


@pytest.mark.parametrize("clip, width, height", [("solid", 64, 48), ("odd_width", 161, 90)])
def test_pixels_come_out_in_their_colour(clips, clip, width, height):
    stream, _ = play(getattr(clips, clip))
    frame = stream.frame
    pixels = np.asarray(frame)

    assert pixels.shape == (height, width, 3)
    assert pixels.dtype == np.uint8
    assert frame.stride() >= width * 3
    assert pixels.strides == (frame.stride(), 3, 1)
    if width * 3 % 32:
        assert frame.stride() > width * 3  # rows are padded: the last column must still be right
    assert_colour(pixels, SOLID_RGB)
