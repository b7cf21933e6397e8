import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kivopty  # noqa: E402


@pytest.fixture
def kivos():
    """Starts KIVO programs for one test and ends every one of them afterwards, whatever the
    test's outcome. Call it like Kivo(...)."""
    started = []

    def start(*args, **kwargs):
        k = kivopty.Kivo(*args, **kwargs)
        started.append(k)
        return k

    start.adopt = started.extend
    yield start
    for k in started:
        k.close()


@pytest.fixture
def cable(tmp_path, kivos):
    """Two programs joined by a loopback cable, each in its own directory under tmp_path."""
    def make(cfg_a, cfg_b, **kwargs):
        a, b = kivopty.cable(tmp_path, cfg_a, cfg_b, **kwargs)
        kivos.adopt([a, b])
        return a, b
    return make


def pytest_sessionstart(session):
    assert os.access(kivopty.KIVO_BIN, os.X_OK), "no kivo program at %s" % kivopty.KIVO_BIN
