"""The sanitizer run only: a report in a child interpreter must fail the test
that started it, even when the child then exits with status 0."""

import os
import textwrap

import pytest

from children import PRELOAD, run_python

pytestmark = pytest.mark.skipif(not PRELOAD, reason="only the sanitizer run preloads a runtime")

# Each provokes one real report: a read of freed memory through libc's
# memmove (which AddressSanitizer checks), and the handler that instrumented
# code calls on reaching unreachable code (its runtime comes with the module).
FAULTS = {
    "AddressSanitizer: heap-use-after-free": """
        import ctypes
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        block = libc.malloc(16)
        libc.free(ctypes.c_void_p(block))
        ctypes.memmove(ctypes.create_string_buffer(16), block, 16)
    """,
    "runtime error: execution reached an unreachable program point": """
        import ctypes
        import _brenlo

        class Location(ctypes.Structure):
            _fields_ = [("file", ctypes.c_char_p), ("line", ctypes.c_uint32), ("column", ctypes.c_uint32)]

        runtime = ctypes.CDLL("libubsan.so.1")
        runtime.__ubsan_handle_builtin_unreachable(ctypes.byref(Location(b"probe.cpp", 1, 1)))
    """,
}


@pytest.mark.parametrize("report", FAULTS, ids=["AddressSanitizer", "UndefinedBehaviorSanitizer"])
def test_a_report_in_a_child_interpreter_fails_the_test(report):
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env[name] = env.get(name, "") + ":exitcode=0"
    with pytest.raises(pytest.fail.Exception, match=report):
        run_python(textwrap.dedent(FAULTS[report]), env=env)
