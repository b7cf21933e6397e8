"""The receiver-stall run's verdict, from the counters alone: the loss it stops B's game for
(B's receive queue overran), an inconclusive run that is tried again (the stop missed the
exchange, or the loss landed in A's transmit queue), and a failure only when a counter is wrong
(packets gone and nothing counted)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faultrun  # noqa: E402

COUNT = 10000


def figures(read_overruns_b, write_overruns_a, read_overruns_a=0):
    """The statistics of A and B as stats() reads them: (read, write, line errors) each."""
    def side(read_overruns, write_overruns):
        return ({"overruns": read_overruns}, {"overruns": write_overruns}, (0, 0, 0, 0))
    return [side(read_overruns_a, write_overruns_a), side(read_overruns_b, 0)]


def games(received_b, lost_b):
    return [{"received": 300, "lost": COUNT - 300}, {"received": received_b, "lost": lost_b}]


@pytest.mark.parametrize("read_b,write_a,read_a,received_b,lost_b,verdict", [
    (1, 0, 0, 400, COUNT - 400, "pass"),
    (1, 2, 1, 400, COUNT - 400, "pass"),          # A overran too, once B read again
    (0, 3, 0, 400, COUNT - 400, "inconclusive"),  # the loss landed in A's transmit queue
    (0, 0, 1, 400, COUNT - 400, "inconclusive"),  # ... or in A's receive queue
    (0, 0, 0, COUNT, 0, "inconclusive"),          # the stop missed the exchange
    (1, 0, 0, 0, COUNT, "inconclusive"),          # B's game never took a packet
    (0, 0, 0, 400, COUNT - 400, "failure"),       # packets gone, no counter shows where
    (2, 0, 0, COUNT, 0, "pass"),
], ids=["B overran", "all overran", "loss in A's transmit queue", "loss in A's receive queue",
        "stop missed the exchange", "exchange never ran at B", "a loss no counter shows",
        "B overran and lost nothing"])
def test_stall_verdict_reads_the_counters(read_b, write_a, read_a, received_b, lost_b, verdict):
    try:
        faultrun.stall_verdict(games(received_b, lost_b), figures(read_b, write_a, read_a),
                               COUNT)
        got = "pass"
    except faultrun.Inconclusive:
        got = "inconclusive"
    except faultrun.Failure:
        got = "failure"
    assert got == verdict
