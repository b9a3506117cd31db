"""Native loops over a caller's dict or list hold their own references.

Each case hands a native reader a container whose entry empties that very
container from inside the reader's call-back (a property read, a `get`, a
`__str__`). The reader must go on with the entries it started with; before it
held owned references the entry, or its key, was freed under the loop (a
heap-use-after-free under the sanitizers, garbage or a crash without them).
"""

import os
import sys

import pytest

import brindlecap._runtime as rt
import brindlecap.background as background
from brindlecap import epochspec as es

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "search"))
from entry_support import load_legacy  # noqa: E402

L = load_legacy()


def fresh(text):
    """A str made at run time, so that the container holds its only reference."""
    return "".join(list(text))


class ClearsOnRead:
    """An entry whose `rule_id` read empties the container that holds it."""

    def __init__(self, owner, rule_id=None, universe_rule_id=None):
        self.owner = owner
        self._rule_id = rule_id
        self.universe_rule_id = universe_rule_id

    @property
    def rule_id(self):
        self.owner.clear()
        return self._rule_id


class ClearingDict(dict):
    """A dict entry whose `get` empties its owner and then answers."""

    def __init__(self, owner, answers):
        super().__init__(answers)
        self.owner = owner

    def get(self, key, default=None):
        self.owner.clear()
        return super().get(key, default)


class ClearsOnStr:
    def __init__(self, owner, text):
        self.owner = owner
        self.text = text

    def __str__(self):
        self.owner.clear()
        return self.text


def universe_rules_case():
    rules = {}
    rules[fresh("u1")] = ClearsOnRead(rules, universe_rule_id=3)
    rules[fresh("u2")] = ClearsOnRead(rules, universe_rule_id=4)
    return (lambda: L._search_universe_candidates_from_epochspec({"universe_rules": rules}),
            [("u1", 3), ("u2", 4)])


def universes_dict_case():
    universes = {}
    universes[fresh("u1")] = ClearsOnRead(universes, universe_rule_id=7)
    return (lambda: L._search_universe_candidates_from_epochspec({"universes": universes}),
            [("u1", 7)])


def universes_list_case():
    universes = []
    universes.append(ClearingDict(universes, {"name": fresh("u1"), "rule_id": 2}))
    universes.append(ClearingDict(universes, {"name": fresh("u2"), "rule_id": 5}))
    return (lambda: L._search_universe_candidates_from_epochspec({"universes": universes}),
            [("u1", 2), ("u2", 5)])


def signals_index_case():
    files = {}
    files[fresh("found/index.json")] = ClearingDict(files, {"kind": "signals_index"})
    return lambda: rt._manifest_signals_index_reference({"files": files}), "found/index.json"


def rule_id_to_named_universe_case():
    rules = {}
    rules[fresh("alpha")] = ClearsOnRead(rules, rule_id=204)
    return lambda: es._rule_id_to_named_universe({"universe_rules": rules}, 204), "alpha"


def path_payload_case():
    paths = {}
    paths[fresh("status_file")] = ClearsOnStr(paths, "/tmp/x/status.json")
    paths[fresh("pid_file")] = ClearsOnStr(paths, "/tmp/x/worker.pid")
    return (lambda: background._path_payload(paths),
            {"status_file": "/tmp/x/status.json", "pid_file": "/tmp/x/worker.pid"})


@pytest.mark.parametrize("case", [
    universe_rules_case, universes_dict_case, universes_list_case, signals_index_case,
    rule_id_to_named_universe_case, path_payload_case,
], ids=lambda c: c.__name__)
def test_a_call_back_that_empties_the_container_frees_nothing_under_the_loop(case):
    call, expected = case()
    assert call() == expected
