"""Child interpreters for the tests: a crash or a hang in one becomes a
failure of the test that started it, instead of taking pytest down."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

# Under `scripts/test.sh --sanitize`: the libraries (the sanitizer runtime
# first) that an interpreter must preload to import the instrumented module.
# That build's interpreters drop LD_PRELOAD as they start, so that ip, nmcli,
# ffmpeg and the rest never run with it (nmcli hangs at exit under it); child
# interpreters get it here.
PRELOAD = os.environ.get("BRENLO_PRELOAD", "")
ENV_COMMAND = shutil.which("env") or "/usr/bin/env"

HERE = os.path.dirname(os.path.abspath(__file__))

# GCC's AddressSanitizer runtime does not take its allocator's locks across
# fork(): a child of a process whose threads allocate can hang in it.
fork_safe_allocator = pytest.mark.skipif(bool(PRELOAD), reason="the sanitizer runtime's allocator is not fork-safe")

SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: \w+Sanitizer|: runtime error: ", re.MULTILINE)


def python_command(*arguments, preload=()):
    """The command line that runs this interpreter with `arguments`, preloading
    the libraries of `preload` too (after the sanitizer's). The preload goes
    through env, so that a program in front of it (`ip netns exec`) does not
    get it too."""
    libraries = " ".join(filter(None, [PRELOAD, *preload]))
    if libraries:
        return [ENV_COMMAND, "LD_PRELOAD=" + libraries, sys.executable, *arguments]
    return [sys.executable, *arguments]


def run_python(code, timeout=60, env=None, preload=()):
    """Runs `code` in a fresh interpreter (the one running the tests), so that a
    crash or a hang becomes a failure here instead of taking pytest down. The
    child can import the helpers of this folder (nethelpers). A sanitizer
    report in the child fails the test, whatever its exit status."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
    result = subprocess.run(
        python_command("-c", code, preload=preload),
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    if SANITIZER_REPORT.search(result.stderr):
        pytest.fail("sanitizer report in the child interpreter:\n" + result.stderr, pytrace=False)
    return result


def last_line(result, prefix):
    """The value printed as JSON after `prefix` on the last such line."""
    lines = [line for line in result.stdout.splitlines() if line.startswith(prefix)]
    assert lines, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    return json.loads(lines[-1][len(prefix):])
