"""Small fake `ip` and `nmcli` programs for adapter discovery tests.

Each fake logs its arguments and prints the text canned for exactly those
arguments; for any other arguments it prints nothing and fails, as the real
programs do when asked about something unknown."""

import json
import os
import sys

FAKE = """#!{python} -IS
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
call = [os.path.basename(sys.argv[0])] + sys.argv[1:]
with open(os.path.join(here, "calls.log"), "a") as log:
    log.write(json.dumps(call) + "\\n")
with open(os.path.join(here, "outputs.json")) as canned:
    outputs = json.load(canned)
text = outputs.get(json.dumps(call))
if text is None:
    sys.exit(1)
sys.stdout.write(text)
"""


class FakeTools:
    def __init__(self, folder):
        self.folder = folder
        for name in ("ip", "nmcli"):
            path = os.path.join(folder, name)
            with open(path, "w") as script:
                script.write(FAKE.format(python=sys.executable))
            os.chmod(path, 0o755)
        self.answer()

    def answer(self, addr=(), default=(), route="", nmcli=None):
        """Cans the outputs. JSON listings may be given as Python values or as
        raw text, None leaves a command without output; `nmcli` maps an
        interface name to its device details."""
        def text(value):
            return value if isinstance(value, str) else json.dumps(value)

        outputs = {}
        if addr is not None:
            outputs[json.dumps(["ip", "-j", "addr"])] = text(addr)
        if default is not None:
            outputs[json.dumps(["ip", "-j", "route", "show", "default"])] = text(default)
        if route is not None:
            outputs[json.dumps(["ip", "route"])] = route
        for name, details in (nmcli or {}).items():
            outputs[json.dumps(["nmcli", "device", "show", name])] = details
        with open(os.path.join(self.folder, "outputs.json"), "w") as canned:
            json.dump(outputs, canned)

    def remove(self, name):
        os.remove(os.path.join(self.folder, name))

    def calls(self):
        try:
            with open(os.path.join(self.folder, "calls.log")) as log:
                return [json.loads(line) for line in log]
        except FileNotFoundError:
            return []
