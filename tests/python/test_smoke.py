import _brenlo


def test_module_identity():
    assert _brenlo.__doc__ == "pybind11 parallel processing plugin"
    assert _brenlo.__version__ == "0.0.2"
