import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


def run_python(code, timeout=60, env=None):
    """Runs `code` in a fresh interpreter (the one running the tests), so that a
    crash or a hang becomes a failure here instead of taking pytest down."""
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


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


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on (at this moment)."""
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
