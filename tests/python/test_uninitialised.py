"""An instance made by __new__ without __init__ has no native object: every
method, attribute and the buffer protocol refuse it with TypeError, and
nothing touches memory that was never constructed. The cases run in a child
interpreter, where a crash is a failure and not the end of the test run."""

import json
import textwrap

from children import run_python

# (class, what is done with `blank`, an instance of the class made by __new__)
ACCESSES = [
    *[("Frame", f"blank.{method}()") for method in
      ["is_null", "pts", "width", "height", "stride", "channels", "mb_samples"]],
    ("Frame", "memoryview(blank)"),
    ("Frame", "_brenlo.Frame(blank)"),
    ("Frame", "_brenlo.Stream('cam', 'clip.mp4').frame = blank"),
    ("Stream", "blank.start()"),
    *[("Stream", f"blank.{name}") for name in
      ["counter", "last_pts", "detections", "frame", "name", "filename", "running", "reconnect", "finish", "foolish",
       "showError"]],
    *[("Stream", f"blank.{name} = {value}") for name, value in
      [("counter", "1"), ("last_pts", "1"), ("detections", "[]"), ("frame", "_brenlo.Frame()"), ("name", "'a'"),
       ("filename", "'a'"), ("running", "True"), ("reconnect", "True"), ("finish", "print"), ("foolish", "print"),
       ("showError", "print")]],
    ("AVRational", "blank.num"), ("AVRational", "blank.den"),
    ("AVRational", "blank.num = 1"), ("AVRational", "blank.den = 1"),
    ("ErrorTag", "int(blank)"), ("ErrorTag", "blank.value"), ("ErrorTag", "blank.name"), ("ErrorTag", "hash(blank)"),
    ("ErrorTag", "blank == 1"), ("ErrorTag", "str(blank)"), ("ErrorTag", "blank.__getstate__()"),
    ("Server", "blank.start()"), ("Server", "blank.stop()"), ("Server", "blank.running"),
    ("Server", "blank.running = False"), ("Server", "blank.serverCallback"), ("Server", "blank.serverCallback = print"),
    ("Server", "blank.errorCallback"), ("Server", "blank.errorCallback = None"),
    ("Client", "blank.transmit('x')"), ("Client", "blank.setEndpoint('127.0.0.1:9')"),
    ("Client", "blank.clientCallback"), ("Client", "blank.clientCallback = print"), ("Client", "blank.errorCallback"),
    ("Broadcaster", "blank.send('x')"), ("Broadcaster", "blank.enableLoopback(True)"),
    ("Broadcaster", "blank.errorCallback"), ("Broadcaster", "blank.errorCallback = print"),
    ("Listener", "blank.start()"), ("Listener", "blank.stop()"), ("Listener", "blank.running"),
    ("Listener", "blank.listenCallback = print"), ("Listener", "blank.errorCallback"),
    *[("Adapter", f"blank.{name}") for name in
      ["name", "description", "ip_address", "gateway", "broadcast", "netmask", "dns", "mac_address", "type", "up",
       "dhcp", "priority"]],
    ("Adapter", "blank.name = 'eth0'"), ("Adapter", "blank.dns = ['a']"), ("Adapter", "blank.priority = 1"),
    ("NetUtil", "blank.getAllAdapters()"),
]


def test_every_access_to_an_uninitialised_instance_raises_type_error():
    result = run_python(textwrap.dedent(f"""
        import json
        import _brenlo
        outcomes = []
        for class_name, access in {ACCESSES!r}:
            blank = getattr(_brenlo, class_name).__new__(getattr(_brenlo, class_name))
            try:
                exec(access)
                outcomes.append("no error")
            except Exception as error:
                outcomes.append(type(error).__name__)
            del blank  # releasing it must not touch the missing object either
        print(json.dumps(outcomes))
    """))
    assert result.returncode == 0, result.stderr
    outcomes = dict(zip((f"{c}: {a}" for c, a in ACCESSES), json.loads(result.stdout)))
    assert outcomes == {case: "TypeError" for case in outcomes}
