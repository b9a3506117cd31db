"""The evaluation attempt marker outlives a native fault of the process that
wrote it, without paying for disk flushes on every candidate."""

import collections
import enum
import functools
import json
import os
import signal
import stat
import subprocess
import sys
import textwrap

import pytest
from graph_support import chain

import brindlecap._local_state_permissions as private
from brindlecap.search_templates import _legacy as legacy

GRAPH = {"type": "rotation", "node": "rank", "children": [{"type": "feature", "node": "alpha_a", "children": []}]}


def test_marker_written_just_before_a_native_fault_is_on_disk_whole_and_private(tmp_path):
    # The child writes the marker for the backtest step, then dies of a real
    # abort signal, as a fault inside native code would end it.
    script = textwrap.dedent(f"""
        import os, types
        from brindlecap.search_templates import _legacy as legacy
        tracker = types.SimpleNamespace(_data_dir={str(tmp_path)!r})
        legacy._write_evaluation_attempt_marker(tracker, {GRAPH!r}, "core", {{"alpha": {{}}}}, "evaluate_expression")
        legacy._write_evaluation_attempt_marker(tracker, {GRAPH!r}, "core", {{"alpha": {{}}}}, "run_backtest")
        os.abort()
    """)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=DEADLINE)
    assert child.returncode == -signal.SIGABRT, child.stderr.decode()
    marker = tmp_path / "last-evaluation-attempt.json"
    body = json.loads(marker.read_text())
    assert (body["phase"], body["graph"], body["named_universe"]) == ("run_backtest", GRAPH, "core")
    assert stat.S_IMODE(marker.stat().st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["last-evaluation-attempt.json"]  # no temporary left


@pytest.mark.parametrize("write, flushes", [
    (lambda path: private.write_text_private(path, "x"), 2),  # file and directory
    (lambda path: private.write_text_private(path, "x", durable=False), 0),
    (lambda path: legacy._write_evaluation_attempt_marker(
        type("T", (), {"_data_dir": str(path.parent)})(), GRAPH, "core", {}, "run_backtest"), 0),
])
def test_only_durable_writes_flush_to_disk(tmp_path, monkeypatch, write, flushes):
    calls = []
    real = os.fsync
    monkeypatch.setattr(private.os, "fsync", lambda fd: (calls.append(fd), real(fd))[1])
    target = tmp_path / "last-evaluation-attempt.json"
    target.write_text("old")
    target.chmod(0o644)
    write(target)
    assert len(calls) == flushes
    assert target.read_text() != "old" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == [target.name]


@pytest.mark.parametrize("write, over_existing", [
    (lambda path: private.write_text_private(path, "x"), True),
    (lambda path: private.write_text_private(path, "x", durable=False), False),
    (lambda path: legacy._write_evaluation_attempt_marker(
        type("T", (), {"_data_dir": str(path.parent)})(), GRAPH, "core", {}, "run_backtest"), False),
])
def test_only_durable_writes_rename_over_the_old_file(tmp_path, monkeypatch, write, over_existing):
    # Renaming over an existing file makes ext4 write the new data out at
    # once (its replace-by-rename guard): the cost of a flush on every marker.
    seen = []
    real = os.replace
    monkeypatch.setattr(private.os, "replace", lambda src, dst: (seen.append(os.path.exists(dst)), real(src, dst))[1])
    target = tmp_path / "last-evaluation-attempt.json"
    target.write_text("old")
    write(target)
    assert (True in seen) == over_existing
    assert target.read_text() != "old" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == [target.name]


def test_a_rewritten_marker_is_never_missing_nor_partial_and_a_kill_leaves_one_whole(tmp_path):
    # Another process rewrites the marker as fast as it can and is killed
    # while at it; the file is read all along. At no moment may it be
    # missing (the old one taken away before the new one is in place) or
    # hold anything but one of the two texts.
    target = tmp_path / "last-evaluation-attempt.json"
    texts = ("a" * 300, "b" * 3000)
    script = textwrap.dedent(f"""
        import sys
        import brindlecap._local_state_permissions as private
        private.write_text_private({str(target)!r}, {texts[0]!r}, durable=False)
        print("ready", flush=True)
        i = 0
        while True:
            i += 1
            private.write_text_private({str(target)!r}, {texts!r}[i % 2], durable=False)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n"
        missing, other = 0, set()
        for _ in range(20000):
            try:
                got = target.read_text()
            except FileNotFoundError:
                missing += 1
                continue
            if got not in texts:
                other.add(len(got))
        child.kill()
        child.wait(30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(30)
        child.stdout.close()
    assert (missing, other) == (0, set())
    assert target.read_text() in texts and stat.S_IMODE(target.stat().st_mode) == 0o600


def _loop():
    looped = {"a": 1}
    looped["self"] = looped
    return looped


@pytest.mark.parametrize("graph, metaparameters", [
    ({"type": "feature", "node": "pr\u00e9c\U0001F600", "children": []}, {"z": {"b": 1, "a": float("nan")}}),
    ({"type": "rotation", "node": "rank", "children": [{"type": "float", "node": float("inf"), "children": []}]},
     {"pool": {"opt": None, "alpha": [1, 2.5, True]}}),
    (None, {}),
    # Every escape, key order by code point (an astral key after every other),
    # the figures' own spellings, empty and nested containers.
    ({"type": "feature", "node": "a\"b\\c/\x00\x1f\x7f\b\f\n\r\t\u2028\uffff", "children": []},
     {"\U0001F600": 1, "\uffff": 2, "b": 3, "B": 4, "a": 5, "\u00e9": 6, "": 7}),
    (GRAPH, {"f": [0.1, -0.0, 1e16, 1e-05, 1.5e300, 5e-324, -float("inf"), 123456789.0, 1e22, 2.5e-7],
             "i": [0, -1, 2**63 - 1, -2**63, 2**64, -2**70], "e": [{}, [], ()], "t": (1, (2, "x"), [None])}),
    # Kinds the standard encoder has its own ways with: keys that are not
    # text, subclasses of dict, str and int, a nesting deeper than most.
    (GRAPH, {"keys": [{1: "a", 2.5: "b"}, {None: "c"}, {True: "d"}], "sub": collections.OrderedDict(b=1, a=2),
             "text": type("Text", (str,), {})("x"), "flag": enum.IntEnum("Flag", "ON").ON,
             "deep": functools.reduce(lambda inner, _: [inner], range(200), [])}),
])
def test_marker_text_is_the_standard_encoders_text(tmp_path, graph, metaparameters):
    tracker = type("T", (), {"_data_dir": str(tmp_path)})()
    legacy._write_evaluation_attempt_marker(tracker, graph, "core", metaparameters, "run_backtest")
    text = (tmp_path / "last-evaluation-attempt.json").read_text()
    expected = {"timestamp": json.loads(text)["timestamp"], "phase": "run_backtest", "named_universe": "core",
                "metaparameters": metaparameters, "tree_depth": legacy._graph_depth_for_attempt_marker(graph),
                "graph": graph}
    assert text == json.dumps(expected, sort_keys=True)


@pytest.mark.parametrize("metaparameters", [_loop(), {"pool": object()}])
def test_a_marker_that_cannot_be_encoded_writes_nothing_and_logs(tmp_path, caplog, metaparameters):
    tracker = type("T", (), {"_data_dir": str(tmp_path)})()
    with caplog.at_level("DEBUG", logger="brindlecap.search_templates._legacy"):
        legacy._write_evaluation_attempt_marker(tracker, GRAPH, "core", metaparameters, "run_backtest")
    assert os.listdir(tmp_path) == []
    assert [r.getMessage().split("\n")[0] for r in caplog.records] == ["failed to persist evaluation attempt marker"]
    assert all("\nTraceback (most recent call last):\n" in r.getMessage() for r in caplog.records)


# ---------------------------------------------------------------- the marker's tree depth

from brindlecap._graph_complexity import measure_graph_complexity  # noqa: E402
from wait_support import DEADLINE  # noqa: E402


class Logged(dict):
    """A node mapping whose own `get` is logged."""

    def __init__(self, log, **items):
        super().__init__(**items)
        self.log = log

    def get(self, key, default=None):
        self.log.append(("get", dict.get(self, "node")))
        return super().get(key, default)


class Collides:
    """A key that the lookup of "children" must compare (same hash)."""

    def __init__(self, log):
        self.log = log

    def __hash__(self):
        return hash("children")

    def __eq__(self, other):
        self.log.append(("eq", other))
        return False


class Children:
    """Children with a truth test and an iteration of their own."""

    def __init__(self, log, items, truth=True):
        self.log, self.items, self.truth = log, items, truth

    def __bool__(self):
        self.log.append(("bool", len(self.items)))
        return self.truth

    def __iter__(self):
        self.log.append(("iter", len(self.items)))
        return iter(self.items)


class PosingAsDict:
    """Not a dict, but isinstance(node, dict) says it is."""

    __class__ = dict

    def __init__(self, log):
        self.log = log

    def get(self, key):
        self.log.append(("posing", key))
        return [{}, {}]


class Refuses(dict):
    def get(self, key, default=None):
        raise LookupError(f"no {key} here")


# Each makes a fresh graph (iterators are used up) around a log of the
# Python code its objects run.
DEPTH_GRAPHS = [
    pytest.param(lambda log: GRAPH, id="plain"),
    pytest.param(lambda log: chain(5000), id="deep"),
    pytest.param(lambda log: {"children": [None, "leaf", {"children": ({"children": []},)}, 0, [], False]},
                 id="none skipped, other values counted"),
    pytest.param(lambda log: {"children": ({"children": "abc"}, {"children": {"k": {"children": [{}]}}})},
                 id="text and mapping children"),
    pytest.param(lambda log: {"children": iter([{"children": [None]}, {"children": None}, {}])}, id="iterator"),
    pytest.param(lambda log: Logged(log, node="a", children=[Logged(log, node="b", children=[]),
                                                             {"children": [Logged(log, node="c")]}]),
                 id="own get"),
    pytest.param(lambda log: {Collides(log): 1, "children": [{Collides(log): 2, "children": [{}]}]},
                 id="colliding key"),
    pytest.param(lambda log: {"children": [{"children": Children(log, [{}, {}])},
                                           {"children": Children(log, [{}], truth=False)}]},
                 id="own truth and iteration"),
    pytest.param(lambda log: {"children": [PosingAsDict(log), {"children": [PosingAsDict(log)]}]},
                 id="posing as a dict"),
    pytest.param(lambda log: {"children": [{}, Refuses(node="r")]}, id="get raises"),
]


@pytest.mark.parametrize("make", DEPTH_GRAPHS)
def test_marker_depth_is_the_measures_depth_through_the_same_calls(make):
    def outcome(measure):
        log = []
        try:
            return measure(make(log)), log
        except Exception as exc:
            return (type(exc), str(exc)), log

    expected = outcome(lambda graph: measure_graph_complexity(graph).depth)
    assert outcome(legacy._graph_depth_for_attempt_marker) == expected


def test_a_replaced_or_rewritten_measure_gives_the_marker_its_depth(monkeypatch):
    monkeypatch.setattr(legacy, "measure_graph_complexity", lambda graph: type("M", (), {"depth": 42}))
    assert legacy._graph_depth_for_attempt_marker(GRAPH) == 42
    monkeypatch.undo()
    own = legacy.measure_graph_complexity
    monkeypatch.setattr(own, "__code__", (lambda graph: type("M", (), {"depth": 7})).__code__)
    assert legacy._graph_depth_for_attempt_marker(GRAPH) == 7
    monkeypatch.undo()
    assert legacy._graph_depth_for_attempt_marker(GRAPH) == 2
