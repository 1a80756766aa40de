"""The pictures a stream delivers keep the size of the source's pictures: a
source joined between key frames, whose format the probe cannot tell; a
source whose picture size changes mid-stream; and a file whose first video
stream cannot be decoded while its second can."""

import itertools

import numpy as np
import pytest

from clips import assert_colour, decoded_pictures, probed_format, to_int32, video_pts
from streams import DECODE_FAILURE, play, play_watching

COLOURS = {"red": (255, 0, 0), "blue": (0, 0, 255), "0x3366cc": (0x33, 0x66, 0xCC)}


def test_source_joined_between_key_frames(clips, capfd):
    # Guards the clip: the probe must really learn nothing of its pictures.
    assert probed_format(clips.mid_gop) == (0, 0, "unknown")
    expected = decoded_pictures(clips.mid_gop)
    assert expected, "the ffmpeg command decodes pictures once the key frame comes"

    stream, recorder, seen = play_watching(clips.mid_gop)

    out = capfd.readouterr().out
    # The packets before the key frame cannot be decoded and say so; the
    # stream plays on to the end.
    failures = DECODE_FAILURE.findall(out)
    assert failures
    assert "".join(failures) + "EOF\n" == out
    assert stream.counter == len(video_pts(clips.mid_gop))
    assert recorder.finishes == ["cam"]
    # No picture until the key frame, then pictures of the source's size.
    first = next((index for index, (_, width, _) in enumerate(seen) if width), len(seen))
    assert 0 < first < len(seen)
    assert all(width == 160 and height == 120 for _, width, height in seen[first:])
    assert (stream.frame.pts(), stream.frame.width(), stream.frame.height()) == max(expected)


@pytest.mark.parametrize(
    "parts",
    [
        [("320x240", "red"), ("640x360", "blue")],
        [("640x360", "blue"), ("320x240", "red")],
        [("320x240", "red"), ("640x360", "blue"), ("320x240", "0x3366cc")],
    ],
    ids=["larger", "smaller", "and-back"],
)
def test_picture_size_changes_mid_stream(clips, capfd, parts):
    pictures_each = 10
    path = clips.joined(*[(size, colour, pictures_each) for size, colour in parts])

    stream, recorder, seen = play_watching(path)

    assert capfd.readouterr().out == "EOF\n"
    assert stream.counter == pictures_each * len(parts)
    # Each part's pictures come out in that part's own size, in turn.
    sizes = [(width, height) for _, width, height in seen if width]
    assert [size for size, _ in itertools.groupby(sizes)] == [
        tuple(map(int, size.split("x"))) for size, _ in parts
    ]
    last_size, last_colour = parts[-1]
    width, height = map(int, last_size.split("x"))
    pixels = np.asarray(stream.frame)
    assert pixels.shape == (height, width, 3)
    assert_colour(pixels, COLOURS[last_colour])
    assert recorder.finishes == ["cam"]


def test_packets_of_the_stream_that_is_decoded(clips, capfd):
    path = clips.second_video_decodable
    decodable = video_pts(path, "v:1")
    # Guards the clip: the streams differ in length, so the count tells them apart.
    assert len(video_pts(path, "v:0")) != len(decodable)

    stream, recorder = play(path)

    assert capfd.readouterr().out == "EOF\n"
    assert stream.counter == len(decodable)
    assert recorder.progress == [("cam", to_int32(pts if pts is not None else 0)) for pts in decodable]
    pixels = np.asarray(stream.frame)
    assert pixels.shape == (120, 160, 3)
    assert_colour(pixels, COLOURS["0x3366cc"])
