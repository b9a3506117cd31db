"""The small outside layers the runtime and the search import at load."""

import itertools
import json
import math
import os
import stat
import sys
import threading
from types import SimpleNamespace

import numpy as np
import pytest
from graph_support import chain

from brindlecap import (
    _backtest_timing,
    _graph_complexity,
    _evaluation_verdicts,
    _feature_catalog,
    _function_token_safety as tokens,
    _local_state_permissions as private,
    _passmark,
    _registry_protocol_conformance as conformance,
    _submitted_stats_payload as submitted,
    errors,
    reason_descriptions,
    skills,
)


# ---------------------------------------------------------------- errors


def test_not_ready_error_text_and_detail():
    plain = errors.SdkRuntimeNotReadyError()
    assert not hasattr(plain, "diagnostic_detail")
    assert str(plain) == "the library runtime is not ready"
    assert str(errors.SdkRuntimeNotReadyError("vault missing")) == "vault missing"

    detailed = errors.SdkRuntimeNotReadyError()
    detailed.diagnostic_detail = "runtime data sync failed: ValueError: bad"
    # The detail is an attribute of its own; the error's text stays the default.
    assert str(detailed) == "the library runtime is not ready"
    try:
        raise detailed from OSError("disk")
    except errors.SdkRuntimeNotReadyError as caught:
        assert isinstance(caught.__cause__, OSError)


@pytest.mark.parametrize(
    "cls", [errors.RuntimeModuleDownloadIncomplete, errors.RuntimeModuleHashMismatch, errors.RuntimeModuleReloadFailed]
)
def test_runtime_module_errors_keep_their_keywords(cls):
    err = cls("Runtime module 'era_data' is missing.", module_name="era_data", relative_path="runtime/x.so",
              expected_sha256="a" * 64)
    assert str(err) == "Runtime module 'era_data' is missing."
    assert (err.module_name, err.relative_path, err.expected_sha256, err.actual_sha256) == (
        "era_data", "runtime/x.so", "a" * 64, None)
    assert isinstance(err, RuntimeError)


# ---------------------------------------------------------------- pass-mark

BYPASS_ALL = {"bypassed_thresholds": _passmark.SCALAR_THRESHOLD_FIELDS}


@pytest.mark.parametrize(
    "metrics, pool, passed",
    [
        ({"is_pnl_mi": 0.5}, {"is_pnl_mi_threshold": 0.1}, True),
        ({"is_pnl_mi": 0.05}, {"is_pnl_mi_threshold": 0.1}, False),
        ({"is_correlation": 0.3}, {"is_correlation_threshold": 0.7}, True),
        ({"is_correlation": 0.9}, {"is_correlation_threshold": 0.7}, False),
    ],
)
def test_pool_gates_with_every_scalar_gate_bypassed(metrics, pool, passed):
    # The runtime and the search judge pool metrics this way; the scalar
    # gates must not fail for metrics that were never given.
    result = _passmark.evaluate_passmark(metrics=metrics, threshold_set=BYPASS_ALL, pool_thresholds=pool)
    assert result.passed is passed


def test_scalar_gate_failure_carries_reason_gate_actual_threshold():
    metrics = {"sharpe": 0.5, "turnover": 0.1, "delta_exposure": 0.0, "max_weight": 0.01, "abs_weight_sum_mean": 1.0}
    thresholds = {"sharpe_min": 1.0, "turnover_max": 2.0, "delta_exposure_max": 1.0, "max_weight_max": 0.5,
                  "abs_weight_sum_mean_min": 0.1}
    result = _passmark.evaluate_passmark(metrics=metrics, threshold_set=thresholds)
    assert not result.passed
    first = result.failures[0]
    assert (first.reason, first.gate, first.actual, first.threshold) == ("sharpe_below_min", "sharpe_min", 0.5, 1.0)
    assert _passmark.evaluate_passmark(metrics=dict(metrics, sharpe=1.5), threshold_set=thresholds).passed


# ---------------------------------------------------------------- feature catalogue


@pytest.mark.parametrize(
    "features, names",
    [
        (None, []),
        ([], []),
        ([{"name": "close", "feature_family": "price"}, {"name": "ret_1"}], ["close", "ret_1"]),
        (["close", "volume"], ["close", "volume"]),
        ({"alpha_a": {}, "alpha_b": {}}, ["alpha_a", "alpha_b"]),
    ],
)
def test_feature_names(features, names):
    assert _feature_catalog.feature_names_from_liveterms({"features": features}) == names


@pytest.mark.parametrize(
    "features, error, text",
    [
        ("close", TypeError, "features must be a list"),
        ([{"name": "close"}, {"family": "x"}], ValueError, r"features\[1\]"),
        ([{"name": ""}], ValueError, r"features\[0\]"),
    ],
)
def test_feature_names_refuse_malformed_sections(features, error, text):
    with pytest.raises(error, match=text):
        _feature_catalog.feature_names_from_liveterms({"features": features})


# ---------------------------------------------------------------- graph complexity


@pytest.mark.parametrize("graph, count, depth", [
    (None, 0, 0),
    ({"node": "x"}, 1, 1),
    # a missing child is no node; a child that is no mapping counts but has no children
    ({"children": [None, "leaf", {"children": ({"children": []},)}]}, 4, 3),
    ({"children": [{"children": [None]}, {}]}, 3, 2),
    (lambda: chain(20000), 20000, 20000),  # made by the test, not held by every worker
])
def test_graph_complexity_counts_nodes_and_levels(graph, count, depth):
    graph = graph() if callable(graph) else graph
    measured = _graph_complexity.measure_graph_complexity(graph)
    assert (measured.node_count, measured.depth) == (count, depth)


# ---------------------------------------------------------------- retired tokens


@pytest.fixture
def retired(monkeypatch):
    monkeypatch.setattr(tokens, "RETIRED_FUNCTION_TOKEN_NAMES", frozenset({"old_rank"}))
    monkeypatch.setattr(tokens, "RETIRED_RUNTIME_TRANSFORM_TOKEN_NAMES", frozenset({"old_fill"}))


def test_retired_names_and_paths(retired):
    assert tokens.is_retired_public_function_token_name("old_rank")
    assert tokens.is_retired_function_token_name("old_rank")
    for not_a_token in ("rank", None, 3, ["old_rank"]):
        assert not tokens.is_retired_public_function_token_name(not_a_token)
    assert tokens.is_retired_runtime_transform_token_name("old_fill")
    assert tokens.is_retired_runtime_transform_token_name("old_rank")
    assert not tokens.is_retired_runtime_transform_token_name("fill")

    assert tokens.is_retired_transform_package_module_path("runtime_transforms")
    assert tokens.is_retired_transform_package_module_path("src.runtime_transforms.fill")
    assert tokens.is_retired_runtime_transform_module_path("runtime_transforms.fill")
    assert not tokens.is_retired_runtime_transform_module_path("runtime_transforms")
    for live in ("brindlecap.functions.rotations.rank", "runtime_transforms_v2.x", "", None):
        assert not tokens.is_retired_transform_package_module_path(live)
        assert not tokens.is_retired_runtime_transform_module_path(live)


def test_contains_retired_token_at_any_depth(retired):
    assert not tokens.contains_retired_function_token(None)
    assert not tokens.contains_retired_function_token({"rank": {"options": ["rank", "zscore"]}})
    assert tokens.contains_retired_function_token([{"name": "rank"}, {"name": "old_rank"}])
    assert tokens.contains_retired_function_token({"normalization": {"rank": {"function": ("x", "old_fill")}}})
    assert tokens.contains_retired_function_token({"old_rank": {}}), "a retired token used as a key counts"

    # Deep and cyclic structures are walked without recursion.
    deep = current = {}
    for _ in range(5000):
        current["next"] = {}
        current = current["next"]
    current["leaf"] = "old_rank"
    assert tokens.contains_retired_function_token(deep)
    cyclic = {"a": []}
    cyclic["a"].append(cyclic)
    assert not tokens.contains_retired_function_token(cyclic)


@pytest.mark.parametrize("function_tokens, transform_tokens", [({"old_rank"}, set()), (set(), {"old_rank"})])
def test_either_set_of_retired_tokens_is_looked_for(monkeypatch, function_tokens, transform_tokens):
    monkeypatch.setattr(tokens, "RETIRED_FUNCTION_TOKEN_NAMES", frozenset(function_tokens))
    monkeypatch.setattr(tokens, "RETIRED_RUNTIME_TRANSFORM_TOKEN_NAMES", frozenset(transform_tokens))
    assert tokens.contains_retired_function_token([{"name": "rank"}, {"options": ("old_rank",)}])
    assert not tokens.contains_retired_function_token([{"name": "rank"}])


# ---------------------------------------------------------------- reasons and verdicts


def test_describe_reason_for_error_codes_and_rejections():
    known = reason_descriptions.describe_reason("DATABASE_WRITE_FAILED")
    assert known["rendered"] and known["machine"]["action"] in reason_descriptions.ACTIONS
    unknown = reason_descriptions.describe_reason("SOMETHING_NEW")
    assert "SOMETHING_NEW" in unknown["rendered"]

    rejection = reason_descriptions.describe_reason(
        "gross_returns_sharpe_below_min", kind="rejection_reason", metric="sharpe", value=0.4, threshold=1.0)
    assert rejection["machine"] == {"action": "revise_candidate", "metric": "sharpe", "value": 0.4, "threshold": 1.0}
    assert "sharpe = 0.4 (threshold 1)" in rejection["rendered"]
    sync = reason_descriptions.describe_reason("agent_pool_pnl_sync_missing", kind="rejection_reason",
                                               metric=None, value=None, threshold=None)
    assert sync["machine"]["action"] == "resync"
    # Detail values reach the tracking store as JSON.
    json.dumps(reason_descriptions.describe_reason("x", kind="rejection_reason", metric="m", value=math.inf,
                                                   threshold=None))


def test_verdicts_are_json_records():
    assert _evaluation_verdicts.not_evaluated_verdict()["evaluated"] is False
    passed = _evaluation_verdicts.gate_verdict(True, value=0.2, threshold=0.7)
    assert (passed["passed"], passed["value"], passed["threshold"], passed["reason"]) == (True, 0.2, 0.7, None)
    failed = _evaluation_verdicts.gate_verdict(False, "correlation_exceeded", detail={"metric": "correlation"})
    assert failed["passed"] is False and failed["reason"] == "correlation_exceeded"
    assert json.loads(json.dumps(failed)) == failed
    assert _evaluation_verdicts.not_evaluated_verdict() is not _evaluation_verdicts.not_evaluated_verdict()


# ---------------------------------------------------------------- submitted statistics


def backtest_result(**overrides):
    stats = SimpleNamespace(turnover=0.2, avg_turnover=0.2, delta_exposure=0.05, max_weight=0.1,
                            abs_weight_sum_mean=1.0, long_count=10.0, short_count=9.0)
    per_column = {"gross_returns_sharpe": 1.7, "gross_returns_returns": 0.3, "gross_returns_drawdown": 0.1,
                  "gross_returns_quality_score": 0.8, "net_returns_sharpe": float("nan")}
    for key, value in overrides.items():
        if key in per_column or key.startswith("gross_returns_"):
            per_column[key] = value
        else:
            setattr(stats, key, value)
    return SimpleNamespace(stats=stats, per_column_stats=per_column)


def test_submitted_stats_from_the_primary_column():
    payload = submitted.build_submitted_stats_from_backtest(backtest_result(), "gross_returns")
    assert payload["sharpe"] == 1.7 and payload["returns"] == 0.3 and payload["quality_score"] == 0.8
    assert payload["turnover"] == 0.2 and payload["abs_weight_sum_mean"] == 1.0
    assert "net_returns_sharpe" not in payload["per_column_stats"], "non-finite figures never travel"
    assert payload["per_column_stats"]["gross_returns_sharpe"] == 1.7
    # Everything the signal service will check: finite numbers only.
    assert all(math.isfinite(v) for v in payload["per_column_stats"].values())
    json.dumps(payload, allow_nan=False)


@pytest.mark.parametrize(
    "overrides, column, reason",
    [
        ({}, "net_returns", "submitted_stats_non_finite"),
        ({"gross_returns_sharpe": float("inf")}, "gross_returns", "submitted_stats_non_finite"),
        ({"max_weight": None}, "gross_returns", "submitted_stats_missing"),
        ({"turnover": None, "avg_turnover": None}, "gross_returns", "submitted_stats_missing"),
        ({"delta_exposure": "0.1"}, "gross_returns", "submitted_stats_non_finite"),
    ],
)
def test_submitted_stats_refusals(overrides, column, reason):
    with pytest.raises(submitted.SubmittedStatsPayloadError) as info:
        submitted.build_submitted_stats_from_backtest(backtest_result(**overrides), column)
    assert info.value.reason == reason


# ---------------------------------------------------------------- backtest timing


def test_timing_extractors():
    result = SimpleNamespace(processed_weights=np.zeros((240, 12)), max_backtest_row_elapsed_seconds=0.002)
    assert _backtest_timing.extract_backtest_row_count(result) == 240
    assert _backtest_timing.extract_max_row_elapsed_seconds(result) == 0.002
    only_pnl = SimpleNamespace(processed_weights=None, pnl_matrix=np.zeros((17, 3)))
    assert _backtest_timing.extract_backtest_row_count(only_pnl) == 17
    for bad in (SimpleNamespace(), SimpleNamespace(max_backtest_row_elapsed_seconds=float("nan"))):
        with pytest.raises(ValueError):
            _backtest_timing.extract_max_row_elapsed_seconds(bad)
    with pytest.raises(ValueError):
        _backtest_timing.extract_backtest_row_count(SimpleNamespace())


def test_timing_recorded_once_per_graph():
    graph = {"type": "rotation", "node": "rank", "children": [{"type": "feature", "node": "timing-test"}]}
    same_graph_other_key_order = {"children": [{"node": "timing-test", "type": "feature"}], "node": "rank",
                                  "type": "rotation"}
    assert _backtest_timing.get_recorded_backtest_timing(graph) is None
    _backtest_timing.record_backtest_timing(graph=graph, frequency="1m", row_count="240", elapsed_seconds=1,
                                            max_row_elapsed_seconds=0.01)
    _backtest_timing.record_backtest_timing(graph=graph, frequency="5m", row_count=1, elapsed_seconds=9.0,
                                            max_row_elapsed_seconds=9.0)
    recorded = _backtest_timing.get_recorded_backtest_timing(same_graph_other_key_order)
    assert recorded == {"frequency": "1m", "row_count": 240, "elapsed_seconds": 1.0, "max_row_elapsed_seconds": 0.01}
    recorded["frequency"] = "changed"
    assert _backtest_timing.get_recorded_backtest_timing(graph)["frequency"] == "1m"


def test_a_timing_record_costs_the_same_whatever_the_size_of_its_graph():
    # A long-running agent keeps up to the bound's records: each the digest
    # of its graph, not the graph's text.
    def footprint():
        return sum(sys.getsizeof(k) for k in _backtest_timing._records)

    before = footprint()
    for name in ("x", "y" * 100_000):
        graph = {"type": "feature", "node": f"timing-size-{name}", "children": []}
        _backtest_timing.record_backtest_timing(graph=graph, frequency="1m", row_count=1, elapsed_seconds=1.0,
                                                max_row_elapsed_seconds=1.0)
        assert _backtest_timing.get_recorded_backtest_timing(graph)["row_count"] == 1
    assert footprint() - before < 200


# ---------------------------------------------------------------- registry conformance


def test_registry_conformance():
    from brindlecap.opshelf import FunctionStore

    conformance.assert_registry_protocol_conformance(FunctionStore(), context="test")

    class Partial:
        def has(self, name):
            return False

        get_entry = None

    with pytest.raises(conformance.RegistryConformanceError) as info:
        conformance.assert_registry_protocol_conformance(Partial(), context="brindlecap._runtime._build")
    text = str(info.value)
    assert "brindlecap._runtime._build" in text and "get_entry" in text and "create_instance_from_state" in text
    assert "has," not in text


# ---------------------------------------------------------------- skills


def test_list_skills(tmp_path, monkeypatch):
    monkeypatch.setattr(skills, "_BUNDLE_ROOT", tmp_path / "missing")
    assert skills.list_skills() == []
    for name in ("search", "onboarding"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "SKILL.md").write_text("# " + name)
    (tmp_path / "empty").mkdir()
    monkeypatch.setattr(skills, "_BUNDLE_ROOT", tmp_path)
    assert skills.list_skills() == [str(tmp_path / "onboarding" / "SKILL.md"), str(tmp_path / "search" / "SKILL.md")]


# ---------------------------------------------------------------- private state


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_private_dir_and_files(tmp_path):
    directory = private.ensure_private_dir(tmp_path / "a" / "state")
    assert directory.is_dir() and mode(directory) == 0o700
    os.chmod(directory, 0o755)
    private.ensure_private_dir(directory)
    assert mode(directory) == 0o700, "an existing directory is made private again"

    events = directory / "events.jsonl"
    events.write_text("line one\n")
    os.chmod(events, 0o644)
    private.touch_private(events)
    assert events.read_text() == "line one\n" and mode(events) == 0o600
    private.touch_private(directory / "lock")
    assert (directory / "lock").read_bytes() == b"" and mode(directory / "lock") == 0o600

    status = directory / "status.json"
    private.write_text_private(status, '{"pid": 1}')
    private.write_text_private(status, "é")
    assert status.read_text(encoding="utf-8") == "é" and mode(status) == 0o600
    assert sorted(p.name for p in directory.iterdir()) == [
        private.DATA_DIR_MARK, "events.jsonl", "lock", "status.json"], "no temporary file is left behind"


def test_private_paths_refuse_links(tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("not ours to change")
    os.chmod(target, 0o644)
    link = tmp_path / "token"
    link.symlink_to(target)
    for call in (lambda: private.touch_private(link), lambda: private.write_text_private(link, "secret"),
                 lambda: private.ensure_private_dir(link)):
        with pytest.raises(private.PrivatePathError, match="symbolic link"):
            call()
    assert target.read_text() == "not ours to change" and mode(target) == 0o644


def test_write_text_private_checks_a_path_it_wrote_before_anew(tmp_path, monkeypatch):
    # The same path text again, as a search rewrites its marker: the file is
    # looked at on every write, and a path under the home directory follows it.
    path = str(tmp_path / "heartbeat.json")
    assert private.write_text_private(path, "one", durable=False) == tmp_path / "heartbeat.json"
    os.replace(path, tmp_path / "kept")
    os.symlink(tmp_path / "kept", path)
    with pytest.raises(private.PrivatePathError, match="symbolic link"):
        private.write_text_private(path, "two", durable=False)
    assert (tmp_path / "kept").read_text() == "one"
    for home in ("a", "b"):
        (tmp_path / home).mkdir()
        monkeypatch.setenv("HOME", str(tmp_path / home))
        assert private.write_text_private("~/status.json", home, durable=False) == tmp_path / home / "status.json"
        assert (tmp_path / home / "status.json").read_text() == home


def test_write_text_private_leaves_old_content_when_encoding_fails(tmp_path):
    path = tmp_path / "heartbeat.json"
    private.write_text_private(path, "old")
    with pytest.raises(UnicodeEncodeError):
        private.write_text_private(path, "\ud800")
    assert path.read_text() == "old" and [p.name for p in tmp_path.iterdir()] == ["heartbeat.json"]


def _owned_by_another_user(path):
    path.write_text("theirs")
    os.chown(path, os.getuid() + 4321, -1)


NOT_OURS = [
    pytest.param(lambda p: p.symlink_to(p.parent / "elsewhere"), "it is a symbolic link", id="dangling link"),
    pytest.param(lambda p: p.mkdir(), "not a regular file", id="directory"),
    pytest.param(lambda p: os.mkfifo(p), "not a regular file", id="fifo"),
    pytest.param(_owned_by_another_user, "owned by another user", id="another user's",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="making another user's file takes root")),
]


@pytest.mark.parametrize("durable", [True, False], ids=["durable", "unflushed"])
@pytest.mark.parametrize("make, why", NOT_OURS)
def test_write_text_private_refuses_what_is_not_a_file_of_ours(tmp_path, make, why, durable):
    # Refused before the text is even encoded: a lone surrogate changes nothing.
    target = tmp_path / "status.json"
    make(target)
    before = sorted(os.listdir(tmp_path))
    for text in ("x", "\ud800"):
        with pytest.raises(private.PrivatePathError) as info:
            private.write_text_private(str(target), text, durable=durable)
        assert str(info.value) == f"refusing {str(target)!r}: {why}"
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("durable", [True, False], ids=["durable", "unflushed"])
def test_write_text_private_failures_name_the_target_and_leave_no_temporary(tmp_path, durable):
    (tmp_path / "file").write_text("a file")
    under_a_file = tmp_path / "file" / "status.json"
    with pytest.raises(NotADirectoryError) as info:
        private.write_text_private(under_a_file, "x", durable=durable)
    assert info.value.filename == str(under_a_file)
    with pytest.raises(FileNotFoundError):
        private.write_text_private(tmp_path / "missing" / "status.json", "x", durable=durable)
    for bad in (str(tmp_path / "a\0b"), str(tmp_path / "\ud800")):
        with pytest.raises((ValueError, UnicodeEncodeError)) as expected:
            os.lstat(bad)
        with pytest.raises(type(expected.value)) as info:
            private.write_text_private(bad, "x", durable=durable)
        assert str(info.value) == str(expected.value)
    target = tmp_path / "status.json"
    private.write_text_private(target, "old", durable=durable)
    with pytest.raises(UnicodeEncodeError) as info:
        private.write_text_private(target, "ok\ud800", durable=durable)
    with pytest.raises(UnicodeEncodeError) as expected:
        "ok\ud800".encode("utf-8")
    assert str(info.value) == str(expected.value)
    assert target.read_text() == "old" and sorted(os.listdir(tmp_path)) == ["file", "status.json"]


@pytest.mark.parametrize("durable", [True, False], ids=["durable", "unflushed"])
def test_write_text_private_skips_a_taken_temporary_name(tmp_path, monkeypatch, durable):
    # Names are ".<name>.<process>-<serial>.tmp" from the module's serial; a
    # name someone took (a file, a link to elsewhere) is passed over untouched.
    monkeypatch.setattr(private, "_temporary_serial", itertools.count(7))
    target = tmp_path / "heartbeat.json"
    file_there = tmp_path / f".heartbeat.json.{os.getpid()}-7.tmp"
    file_there.write_text("someone else's")
    (tmp_path / "elsewhere").write_text("not ours")
    (tmp_path / f".heartbeat.json.{os.getpid()}-8.tmp").symlink_to(tmp_path / "elsewhere")
    assert private.write_text_private(target, "new", durable=durable) == target
    assert next(private._temporary_serial) == 10
    assert target.read_text() == "new" and mode(target) == 0o600
    assert file_there.read_text() == "someone else's" and (tmp_path / "elsewhere").read_text() == "not ours"
    assert len(os.listdir(tmp_path)) == 4


def test_an_unflushed_write_follows_what_the_path_names_at_each_call(tmp_path):
    # A path-like object may name another file every time; an exact str or
    # Path names one. Text that is a str subclass is written as its text.
    class Moving:
        def __init__(self):
            self.where = str(tmp_path / "a.json")

        def __fspath__(self):
            return self.where

    moving = Moving()
    for name, text in (("a.json", "one"), ("b.json", type("Text", (str,), {})("two")), ("a.json", "three")):
        moving.where = str(tmp_path / name)
        assert private.write_text_private(moving, text, durable=False) == tmp_path / name
        assert (tmp_path / name).read_text() == text
    assert sorted(os.listdir(tmp_path)) == ["a.json", "b.json"]
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        private.write_text_private(3, "x", durable=False)


def test_a_forked_child_names_its_temporaries_after_itself(tmp_path):
    # The parent's write resolved the path first; the child's temporary names
    # carry the child's process id, so it passes over the child's taken name.
    target = tmp_path / "heartbeat.json"
    private.write_text_private(target, "parent", durable=False)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into the test run
        code = 1
        try:
            private._temporary_serial = serial = itertools.count(100)
            (tmp_path / f".heartbeat.json.{os.getpid()}-100.tmp").write_text("taken")
            private.write_text_private(target, "child", durable=False)
            os.write(write_end, str(next(serial)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    _, status = os.waitpid(pid, 0)
    with os.fdopen(read_end, "rb") as got:
        assert (os.waitstatus_to_exitcode(status), got.read()) == (0, b"102")
    assert target.read_text() == "child" and len(os.listdir(tmp_path)) == 2


def test_unflushed_writes_from_threads_to_changing_paths_stay_whole(tmp_path):
    # Threads alternate between two files, so the path kept from one write
    # is replaced while another thread's write runs without the lock.
    targets = [tmp_path / "a" / "marker.json", tmp_path / "b" / "marker.json"]
    for t in targets:
        t.parent.mkdir()
    texts = ["x" * 100, "y" * 5000]
    failures = []

    def writer(k):
        try:
            for i in range(300):
                where = targets[(i + k) % 2]
                assert private.write_text_private(str(where) if i % 3 else where, texts[i % 2],
                                                  durable=False) == where
        except BaseException as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for t in targets:
        assert t.read_text() in texts and os.listdir(t.parent) == ["marker.json"]


# ---------------------------------------------------------------- names the library imports at load

IMPORTED_AT_LOAD = [
    ("brindlecap._passmark", "SCALAR_THRESHOLD_FIELDS evaluate_passmark"),
    ("brindlecap._feature_catalog", "feature_names_from_liveterms"),
    ("brindlecap._function_token_safety",
     "contains_retired_function_token is_retired_public_function_token_name is_retired_source_runtime_transform_module "
     "is_retired_function_token_name is_retired_runtime_transform_module_path is_retired_runtime_transform_token_name "
     "is_retired_transform_package_module_path"),
    ("brindlecap.errors",
     "SdkRuntimeNotReadyError RuntimeModuleDownloadIncomplete RuntimeModuleHashMismatch RuntimeModuleReloadFailed"),
    ("brindlecap.reason_descriptions", "describe_reason"),
    ("brindlecap._evaluation_verdicts", "gate_verdict not_evaluated_verdict"),
    ("brindlecap._submitted_stats_payload", "SubmittedStatsPayloadError build_submitted_stats_from_backtest"),
    ("brindlecap._backtest_timing",
     "extract_backtest_row_count extract_max_row_elapsed_seconds get_recorded_backtest_timing record_backtest_timing"),
    ("brindlecap._registry_protocol_conformance", "assert_registry_protocol_conformance"),
    ("brindlecap.skills", "list_skills"),
    ("brindlecap._local_state_permissions", "ensure_private_dir touch_private write_text_private"),
    ("brindlecap.search_tracking",
     "SearchTracker BacktestStats _ensure_submission_sim_parent _eval_table _submission_pool_column _submission_table "
     "_synthetic_submission_sim_id"),
    ("brindlecap.submission_status_notify", "notify_submission_status"),
    ("brindlecap.identity", "resolve_identity_for_data_dir"),
    ("brindlecap.local_server.store", "make_store"),
    ("brindlecap.cli", "main"),
]


@pytest.mark.parametrize("module, names", IMPORTED_AT_LOAD, ids=[m for m, _ in IMPORTED_AT_LOAD])
def test_names_other_modules_import(module, names):
    import importlib

    loaded = importlib.import_module(module)
    missing = [name for name in names.split() if not hasattr(loaded, name)]
    assert not missing
