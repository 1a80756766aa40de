"""Fixtures only; the plain helpers live in the helper modules beside this
file (children, clips, streams, nethelpers, fake_tools, surface, forks)."""

import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


@pytest.fixture(scope="session")
def ffmpeg():
    path = shutil.which("ffmpeg")
    if path is None:
        pytest.skip("the ffmpeg command is not installed")
    return path


@pytest.fixture
def fake_tools(tmp_path, monkeypatch):
    """Fake `ip` and `nmcli` alone on PATH (the module looks them up at call
    time); nothing else of the machine is found."""
    from fake_tools import FakeTools

    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", str(folder))
    return FakeTools(str(folder))


@pytest.fixture(scope="session")
def clips(ffmpeg, tmp_path_factory):
    from clips import Clips

    return Clips(tmp_path_factory.mktemp("clips"))


@pytest.fixture(scope="session")
def bind_hold(tmp_path_factory):
    """bind_hold.c built into a library for a child interpreter to preload
    (run_python(preload=[bind_hold])); its path."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build bind_hold.c")
    library = str(tmp_path_factory.mktemp("bind_hold") / "bind_hold.so")
    built = subprocess.run(
        [compiler, "-shared", "-fPIC", "-O2", "-Wall", "-o", library, os.path.join(HERE, "bind_hold.c"), "-ldl",
         "-lpthread"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if built.returncode != 0:
        pytest.fail("bind_hold.c does not build:\n" + built.stderr, pytrace=False)
    return library
