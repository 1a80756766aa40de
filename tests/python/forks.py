"""For the programs that the fork tests run in child interpreters: their own
forked children, waited for with a bound."""

import os
import signal
import time


def reap(pid, limit):
    """Waits up to `limit` seconds for the forked child `pid` to end; its exit
    code, or None when it did not end and had to be killed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None
