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
def preload_library(tmp_path_factory):
    """Builds NAME.c of this folder into a library for a child interpreter to
    preload (run_python(preload=[...])): a function of NAME that returns the
    library's path."""

    def build(name):
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            pytest.skip(f"no C compiler to build {name}.c")
        library = str(tmp_path_factory.mktemp(name) / (name + ".so"))
        built = subprocess.run(
            [compiler, "-shared", "-fPIC", "-O2", "-Wall", "-o", library, os.path.join(HERE, name + ".c"), "-ldl",
             "-lpthread"],
            capture_output=True,
            text=True,
            timeout=120,
        )
        if built.returncode != 0:
            pytest.fail(f"{name}.c does not build:\n" + built.stderr, pytrace=False)
        return library

    return build


@pytest.fixture(scope="session")
def bind_hold(preload_library):
    """bind_hold.c built, for a child to preload: holds the binds to a port
    until the child lets them go."""
    return preload_library("bind_hold")


@pytest.fixture(scope="session")
def thread_refusal(preload_library):
    """thread_refusal.c built, for a child to preload: pthread_create() fails
    with EAGAIN on the thread that arms it."""
    return preload_library("thread_refusal")
