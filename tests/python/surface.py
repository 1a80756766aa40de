"""The module's Python surface as tables, shared by the surface tests.

Classes that later work registers (the network classes, `Adapter`, `NetUtil`)
already have their rows; those rows are skipped while the class is missing.
"""

import pytest

import _brenlo

# Every type, in registration order.
TYPES = ["Stream", "Frame", "AVRational", "ErrorTag", "Server", "Client", "Broadcaster", "Listener", "Adapter", "NetUtil"]

# The enumeration's names, in registration order; member i has the value i.
TAGS = ["UNKOWN_ERROR", "NULL_EXCEPTION", "END_OF_FILE", "NO_SUCH_FILE_OR_DIRECTORY"]

# How to make a harmless instance of every class that has attributes.
FACTORIES = {
    "Stream": lambda: _brenlo.Stream("cam", "clip.mp4"),
    "Frame": lambda: _brenlo.Frame(),
    "AVRational": lambda: _brenlo.AVRational(),
    "Server": lambda: _brenlo.Server("127.0.0.1", 0),
    "Client": lambda: _brenlo.Client("127.0.0.1:9"),
    "Broadcaster": lambda: _brenlo.Broadcaster([]),
    "Listener": lambda: _brenlo.Listener([]),
    "Adapter": lambda: _brenlo.Adapter(),
    "NetUtil": lambda: _brenlo.NetUtil(),
}


def make(class_name):
    return FACTORIES[class_name]()


def needs(class_name):
    return pytest.mark.skipif(not hasattr(_brenlo, class_name), reason=f"{class_name} is not registered yet")


def row(class_name, *values, id=None):
    """A parametrize row about `class_name`, skipped while the class is missing."""
    return pytest.param(class_name, *values, marks=needs(class_name), id=id or f"{class_name}-{values[0]}")
