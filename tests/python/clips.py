"""Small media files for the stream tests, made with the ffmpeg CLI on first
use. Nothing here is committed: every clip is generated into a temporary
folder."""

import functools
import json
import os
import random
import re
import subprocess

import numpy as np

# Colour of the solid clips, and how far the YUV round trip may move it.
SOLID_RGB = (0x33, 0x66, 0xCC)
TOLERANCE = 8
# The drained clip is red except for its very last picture.
BODY_RGB = (255, 0, 0)
LAST_RGB = (0, 0, 255)


def assert_colour(pixels, rgb):
    difference = np.abs(pixels.astype(np.int16) - np.array(rgb, dtype=np.int16))
    assert difference.max() <= TOLERANCE, f"pixels off {rgb} by up to {difference.max()}"


def ffmpeg(*arguments, timeout=60):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *arguments], check=True, timeout=timeout)


def video_pts(path, stream="v:0"):
    """Time stamps of a video stream's packets (the first by default), in
    demuxing order."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts", "-of", "json", path],
        check=True,
        capture_output=True,
        text=True,
        timeout=60,
    ).stdout
    return [packet.get("pts") for packet in json.loads(out)["packets"]]


def video_packets(path):
    """(pts, byte position) of the first video stream's packets."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,pos", "-of", "json", path],
        check=True,
        capture_output=True,
        text=True,
        timeout=60,
    ).stdout
    return [(packet["pts"], int(packet["pos"])) for packet in json.loads(out)["packets"]]


def decoded_pictures(path):
    """(pts, width, height) of every picture that the ffmpeg command decodes
    from the first video stream, time stamps in the stream's own time base.
    Packets that fail to decode are passed over, however many."""
    result = subprocess.run(
        ["ffmpeg", "-nostdin", "-nostats", "-v", "info", "-copyts", "-i", path, "-map", "0:v:0",
         "-vf", "showinfo", "-max_error_rate", "1", "-f", "null", "-"],
        check=True, capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    found = re.findall(r"Parsed_showinfo.* pts:\s*(-?\d+) .* s:(\d+)x(\d+) ", result.stderr)
    return [tuple(map(int, picture)) for picture in found]


def probed_format(path):
    """(width, height, pixel format) of the first video stream, as the probe finds it."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,pix_fmt",
         "-of", "json", path],
        check=True, capture_output=True, text=True, timeout=60,
    ).stdout  # fmt: skip
    stream = json.loads(out)["streams"][0]
    return stream.get("width", 0), stream.get("height", 0), stream.get("pix_fmt", "unknown")


def to_int32(value):
    """A time stamp cut to its low 32 bits, read as signed."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value >= (1 << 31) else value


def x264(frames, *extra):
    # B-frames on purpose: the decoder then holds pictures back until drained.
    return ["-frames:v", str(frames), "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "25", *extra]


def mutate(data, rng):
    """One random damage: a few flipped bytes, a run of overwritten bytes, or a cut."""
    data = bytearray(data)
    kind = rng.randrange(3)
    if kind == 0:
        for _ in range(rng.randint(1, 16)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif kind == 1:
        start = rng.randrange(len(data))
        run = rng.randint(1, 256)
        data[start : start + run] = bytes(rng.randrange(256) for _ in range(len(data[start : start + run])))
    else:
        data = data[: rng.randrange(len(data))]
    return bytes(data)


class Clips:
    """Each property makes its clip once per session and returns its path."""

    def __init__(self, folder):
        self.folder = str(folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def _testsrc(self, name, frames, *extra, size="160x120", pix_fmt="yuv420p"):
        path = self.path(name)
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size={size}:rate=25", *x264(frames, "-pix_fmt", pix_fmt), *extra, path)
        return path

    @functools.cached_property
    def h264(self):
        """50 pictures of a moving test pattern, H.264 with B-frames in MP4."""
        return self._testsrc("h264.mp4", 50)

    @functools.cached_property
    def unpadded(self):
        """10 pictures of 128 x 96: RGB rows of 384 bytes, which need no padding."""
        return self._testsrc("unpadded.mp4", 10, size="128x96")

    @functools.cached_property
    def padded(self):
        """10 pictures of an odd width (161 x 97, so 4:4:4): their RGB rows are padded."""
        return self._testsrc("padded.mp4", 10, size="161x97", pix_fmt="yuv444p")

    @functools.cached_property
    def short(self):
        return self._testsrc("short.mp4", 8)

    @functools.cached_property
    def single(self):
        return self._testsrc("single.mp4", 1)

    @functools.cached_property
    def long(self):
        """Runs for about 12 s at the worker's pace of 25 packets a second."""
        return self._testsrc("long.mp4", 300)

    @functools.cached_property
    def big_pts(self):
        """MPEG-TS whose time stamps do not fit in 32 signed bits."""
        return self._testsrc("big_pts.ts", 12, "-output_ts_offset", "30000", "-f", "mpegts")

    @functools.cached_property
    def audio_video(self):
        path = self.path("audio_video.mp4")
        ffmpeg(
            "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", "1", "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-pix_fmt", "yuv420p",
            "-c:a", "aac", path,
        )  # fmt: skip
        return path

    @functools.cached_property
    def audio_only(self):
        path = self.path("audio_only.m4a")
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac", path)
        return path

    @functools.cached_property
    def solid(self):
        path = self.path("solid.mp4")
        colour = "0x%02x%02x%02x" % SOLID_RGB
        ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:size=64x48:rate=25", *x264(6, "-pix_fmt", "yuv420p"), path)
        return path

    @functools.cached_property
    def odd_width(self):
        """161 pixels wide, so that each RGB row (483 bytes) is padded."""
        path = self.path("odd_width.mp4")
        colour = "0x%02x%02x%02x" % SOLID_RGB
        # The colour source only makes even sizes, and 4:2:0 needs them too.
        odd = "format=rgb24,crop=161:90:0:0,format=yuv444p"
        ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:size=162x90:rate=25", "-vf", odd,
               *x264(6, "-pix_fmt", "yuv444p"), path)
        return path

    @functools.cached_property
    def last_differs(self):
        """20 red pictures but the last, which is blue."""
        return self._last_differs("last_differs.mp4")

    @functools.cached_property
    def last_differs_ts(self):
        """The same in MPEG-TS, which plays from a stream without seeking."""
        return self._last_differs("last_differs.ts", "-f", "mpegts")

    def _last_differs(self, name, *extra):
        path = self.path(name)
        blue = "drawbox=x=0:y=0:w=iw:h=ih:color=blue:t=fill:enable='eq(n,19)'"
        ffmpeg("-f", "lavfi", "-i", "color=c=red:size=64x48:rate=25", "-vf", blue, *x264(20, "-pix_fmt", "yuv420p"),
               *extra, path)
        return path

    @functools.cached_property
    def mid_gop(self):
        """MPEG-TS cut at a packet 2.5 s into a 10.5 s GOP (5 pictures a
        second): 8 s without a key frame, longer than the probe looks, so it
        learns neither the size nor the pixel format."""
        whole = self.path("long_gop.ts")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=5", "-t", "11.5", "-c:v", "libx264",
               "-preset", "veryfast", "-pix_fmt", "yuv420p", "-x264-params", "keyint=53:scenecut=0",
               "-f", "mpegts", whole)  # fmt: skip
        packets = video_packets(whole)
        start = min(pts for pts, _ in packets)
        # Packets start on 188-byte boundaries of the file.
        cut = min(pos for pts, pos in packets if pts >= start + int(2.5 * 90000))
        return self._write("mid_gop.ts", open(whole, "rb").read()[cut:])

    def joined(self, *parts):
        """MPEG-TS clips of solid colours joined end to end, each part a
        (size, colour, pictures) triple, as a camera that switches profile."""
        name = "joined_" + "_".join(f"{size}_{colour}" for size, colour, _ in parts) + ".ts"
        data = b""
        for index, (size, colour, pictures) in enumerate(parts):
            part = self.path(f"{name}.{index}")
            ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:size={size}:rate=25",
                   *x264(pictures, "-pix_fmt", "yuv420p"), "-f", "mpegts", part)  # fmt: skip
            data += open(part, "rb").read()
        return self._write(name, data)

    @functools.cached_property
    def second_video_decodable(self):
        """Matroska whose first video stream, marked the default, has a fourcc
        no decoder knows (10 pictures), and whose second is H.264 (20
        pictures of the solid colour)."""
        path = self.path("second_video_decodable.mkv")
        colour = "0x%02x%02x%02x" % SOLID_RGB
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.4",
               "-f", "lavfi", "-i", f"color=c={colour}:size=160x120:rate=25:duration=0.8",
               "-map", "0:v", "-map", "1:v", "-c:v:0", "huffyuv", "-tag:v:0", "ZZZZ", "-strict", "unofficial",
               "-c:v:1", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
               "-disposition:v:0", "default", "-disposition:v:1", "0", path)  # fmt: skip
        return path

    @functools.cached_property
    def damaged(self):
        """The 50-picture clip with 2 KiB in the middle overwritten."""
        data = bytearray(open(self.h264, "rb").read())
        middle = len(data) // 2
        data[middle : middle + 2048] = random.Random(2).randbytes(2048)
        return self._write("damaged.mp4", data)

    @functools.cached_property
    def truncated(self):
        # Without faststart the index sits at the end, and is cut off here.
        data = open(self.h264, "rb").read()
        return self._write("truncated.mp4", data[: len(data) // 2])

    @functools.cached_property
    def truncated_ts(self):
        data = open(self.big_pts, "rb").read()
        return self._write("truncated.ts", data[: len(data) // 2])

    @functools.cached_property
    def empty(self):
        return self._write("empty.mp4", b"")

    @functools.cached_property
    def garbage(self):
        return self._write("garbage.mp4", random.Random(1).randbytes(64 * 1024))

    def mutated(self, count, seed=7):
        """`count` damaged copies of two short clips (MP4 and MPEG-TS)."""
        sources = [open(self.short, "rb").read(), open(self._short_ts, "rb").read()]
        rng = random.Random(seed)
        return [self._write(f"mutated_{i}.bin", mutate(sources[i % 2], rng)) for i in range(count)]

    @functools.cached_property
    def _short_ts(self):
        return self._testsrc("short.ts", 8, "-f", "mpegts")

    @property
    def read_eagain(self):
        """12 pictures of H.264 with MP3 in MPEG-TS, a range of bytes zeroed:
        reading it gives EAGAIN part-way (kept in fixtures/, being hard to
        make on demand)."""
        return os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "ts_read_eagain.ts")

    def _write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as out:
            out.write(data)
        return path
