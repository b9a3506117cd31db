"""The store's reads that a search decides by, in a store that two wallets
write (a database agents of several wallets share, or a store another
wallet wrote): the era's evaluations (what is not evaluated again, what a
template of the package proposes), the count of evaluations (the status's
total until its first count) and the search's statistics (its context's
analytics) are each the tracker's own wallet's; a tracker opened without a
wallet, as a user's `SearchTracker(data_dir)` is, reads every row as
before."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_search_tracking import record  # noqa: E402

from brindlecap.identity import resolve_identity_for_data_dir  # noqa: E402
from brindlecap.search_tracking import SearchTracker  # noqa: E402


def opened(data_dir, wallet=None):
    if wallet is None:
        return SearchTracker(data_dir)
    return SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address=wallet))


def graph(name):
    return {"type": "feature", "node": name, "children": []}


# Each read as the search makes it, reduced to what tells whose rows it read.
READS = {
    "era_signal_evaluations": lambda t: [(row[0], row[1]) for row in t.era_signal_evaluations(7)],
    "get_evaluation_count": lambda t: t.get_evaluation_count(),
    "get_search_stats": lambda t: (lambda s: (s.total_evaluations, [(r["signal_pool_id"], r["evaluations"],
                                                                       r["passed"]) for r in s.rows]))(
        t.get_search_stats()),
}


@pytest.mark.parametrize("read", sorted(READS))
def test_each_read_a_search_decides_by_is_its_own_wallets(backend, data_dir, read):
    import json

    one, two = opened(data_dir, "0xone"), opened(data_dir, "0xtwo")
    reader = opened(data_dir)
    try:
        # One passed a graph and rejected another in era 7, and evaluated one
        # in era 8; two evaluated the graph one passed, and rejected it.
        record(one, graph=graph("a"), passed=True, pool="alpha")
        record(two, graph=graph("a"), passed=False, pool="beta")
        record(one, graph=graph("b"), passed=False, pool="alpha")
        record(one, graph=graph("c"), passed=True, era=8, pool="alpha")
        text = {name: json.dumps(graph(name), sort_keys=True) for name in "abc"}
        stored = {row[0] for row in reader.era_signal_evaluations(7)}
        # The store keeps its own form of the graph: compared by the graph.
        key = {json.dumps(json.loads(s), sort_keys=True): s for s in stored}
        a, b = key[text["a"]], key[text["b"]]
        want = {
            "era_signal_evaluations": {"one": [(a, 1), (b, 0)], "two": [(a, 0)],
                                       "reader": [(a, 1), (a, 0), (b, 0)]},
            "get_evaluation_count": {"one": 3, "two": 1, "reader": 4},
            "get_search_stats": {"one": (3, [("alpha", 3, 2)]), "two": (1, [("beta", 1, 0)]),
                                 "reader": (4, [("alpha", 3, 2), ("beta", 1, 0)])},
        }[read]
        got = {name: READS[read](t) for name, t in (("one", one), ("two", two), ("reader", reader))}
        assert got == want
        # A third wallet, new to the store, has read nothing of theirs.
        three = opened(data_dir, "0xthree")
        try:
            assert READS[read](three) == {"era_signal_evaluations": [], "get_evaluation_count": 0,
                                          "get_search_stats": (0, [])}[read]
        finally:
            three.close()
    finally:
        for tracker in (one, two, reader):
            tracker.close()


def test_an_era_a_wallet_has_nothing_of_says_so_with_the_stores_eras(backend, data_dir):
    one, two = opened(data_dir, "0xone"), opened(data_dir, "0xtwo")
    reader = opened(data_dir)
    try:
        record(one, graph=graph("a"))
        assert repr(two.era_signal_evaluations(7)) == (
            "[]  # no signal evaluations of era 7 by this tracker's wallet: the store holds those of era 7 "
            "(of every wallet)")
        assert repr(reader.era_signal_evaluations(8)) == (
            "[]  # no signal evaluations of era 8: the store holds those of era 7")
        assert len(one.era_signal_evaluations(7)) == 1
    finally:
        for tracker in (one, two, reader):
            tracker.close()


def test_the_package_templates_propose_again_what_only_another_wallet_evaluated(backend, data_dir):
    from brindlecap.search_templates.generation_core import ProposalLedger

    class Context:
        _era_id = 7

        def __init__(self, tracker):
            self._tracker = tracker

    one, two = opened(data_dir, "0xone"), opened(data_dir, "0xtwo")
    try:
        record(one, graph=graph("a"), passed=True)
        record(two, graph=graph("b"), passed=False)
        # Each wallet's ledger holds its own era's graphs alone.
        for tracker, own, other in ((one, "a", "b"), (two, "b", "a")):
            ledger = ProposalLedger(Context(tracker))
            assert [g for g, _outcome, _key in ledger.history] == [graph(own)]
            assert not ledger.claim(graph(own)) and ledger.claim(graph(other))
    finally:
        one.close()
        two.close()
