"""The vocabulary refresh of a running search, and the tracking-database
management calls."""

from __future__ import annotations

import json
import logging
import os
import sqlite3
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from entry_support import joinflow_double, load_legacy  # noqa: E402

L = load_legacy()
import brindlecap._runtime as runtime_mod  # noqa: E402
import brindlecap.obfuscation as obfuscation  # noqa: E402
import brindlecap.search_templates as pkg  # noqa: E402

VOCAB = {"era_number": 3, "metadata": {"named_universe": "A"}, "features": []}


def guard(pending=None, loaded=None):
    snap = types.SimpleNamespace()
    if pending is not None:
        snap.pending_data_artifact_shas = pending
    if loaded is not None:
        snap.loaded_data_artifact_shas = loaded
    return types.SimpleNamespace(snapshot=snap)


def test_guard_queries():
    path = "features/A/vocabulary.json"
    assert L._search_vocabulary_relative_path("A") == path
    assert L._runtime_guard_has_pending_search_vocabulary(guard(pending={path: "x"}, loaded={path: "s"}), "A")
    assert L._runtime_guard_loaded_search_vocabulary_sha(guard(loaded={path: "s"}), "A") == "s"
    for g, name in [(None, "A"), (object(), ""), (types.SimpleNamespace(snapshot=None), "A"),
                    (object(), "A"), (guard(), "A")]:
        assert L._runtime_guard_has_pending_search_vocabulary(g, name) is False
        assert L._runtime_guard_loaded_search_vocabulary_sha(g, name) is None


def test_refusals_before_and_after_the_read(monkeypatch):
    with pytest.raises(L.SearchError) as info:
        L._refresh_search_vocabulary_from_disk("", "A")
    assert info.value.error_code == "VOCABULARY_UNAVAILABLE"
    assert info.value.status == L.SearchStatus(running=False)
    monkeypatch.setattr(obfuscation, "load_vocabulary", lambda d, u: ["list"])
    runtime = types.SimpleNamespace(vocabularies={"A": "old"}, default_named_universe="A",
                                    vocabulary_raw="old")
    with pytest.raises(L.SearchError, match="did not load a vocabulary object"):
        L._refresh_search_vocabulary_from_disk("/d", "A", runtime)
    assert runtime.vocabularies == {"A": "old"} and runtime.vocabulary_raw == "old"


def test_a_refresh_replaces_every_copy(monkeypatch):
    monkeypatch.setattr(obfuscation, "load_vocabulary", lambda d, u: dict(VOCAB))
    built = {}
    monkeypatch.setattr(runtime_mod, "_build_function_registry",
                        lambda v, epochspec: built.setdefault("registry", ("reg", id(v), epochspec)),
                        raising=False)
    monkeypatch.delattr(runtime_mod, "_build_dagaudit", raising=False)
    raw_bt = types.SimpleNamespace(raw_vocabulary=None)
    evaluator = types.SimpleNamespace(raw_vocabulary=None, raw_backtester=raw_bt, registry=None,
                                      dagaudit="old validator")
    runtime = types.SimpleNamespace(vocabularies={}, default_named_universe="A", vocabulary_raw=None)
    view = L._refresh_search_vocabulary_from_disk("/d", "A", runtime, evaluator)
    copies = [runtime.vocabularies["A"], runtime.vocabulary_raw, evaluator.raw_vocabulary,
              raw_bt.raw_vocabulary]
    assert all(c == VOCAB for c in copies) and len({id(c) for c in copies}) == 4
    assert evaluator.registry[0] == "reg" and evaluator.registry[2] == {}
    assert evaluator.dagaudit == "old validator"
    assert view == L._normalize_template_vocabulary(VOCAB)


def test_a_universe_other_than_the_default_leaves_the_default_copy(monkeypatch):
    monkeypatch.setattr(obfuscation, "load_vocabulary", lambda d, u: dict(VOCAB))
    runtime = types.SimpleNamespace(vocabularies="not a dict", default_named_universe="B",
                                    vocabulary_raw="kept")
    evaluator = types.SimpleNamespace(raw_vocabulary=None)  # no registry: no rebuild
    L._refresh_search_vocabulary_from_disk("/d", "A", runtime, evaluator)
    assert runtime.vocabulary_raw == "kept" and evaluator.raw_vocabulary == VOCAB


# ---------------------------------------------------------------- management calls

@pytest.fixture
def data_home(monkeypatch, tmp_path):
    monkeypatch.setattr(L, "_search_active", False)
    monkeypatch.setenv("HOME", str(tmp_path))
    joinflow_double(monkeypatch, _config={"data_dir": "~/agent"})
    (tmp_path / "agent").mkdir()
    return tmp_path / "agent"


def test_management_calls_use_a_tracker_of_their_own(data_home, monkeypatch):
    calls = []

    class Recording:
        def __init__(self, data_dir):
            calls.append(("init", data_dir))

        def delete_evaluations(self, **kw):
            calls.append(("delete", kw))
            return 5

        def close(self):
            calls.append(("close",))

    monkeypatch.setattr(pkg, "SearchTracker", Recording, raising=False)
    assert L.delete_evaluations("signal", 10) == 5
    assert calls == [("init", str(data_home)), ("delete", {"eval_type": "signal", "keep_last": 10}),
                     ("close",)]


def test_management_calls_against_the_real_tracker(data_home):
    info = L.get_db_info()
    assert isinstance(info, dict)
    L.delete_failed_evaluations()
    L.delete_evaluations()


def test_management_calls_are_refused_while_a_search_runs(data_home, monkeypatch):
    monkeypatch.setattr(L, "_search_active", True)
    for call in (L.delete_evaluations, L.delete_failed_evaluations):
        with pytest.raises(RuntimeError, match=r"^Cannot delete evaluations while a search is running\. "
                                                r"Call handle\.stop\(\) first\.$"):
            call()
    # It deletes nothing: its refusal says a read is what is refused.
    with pytest.raises(RuntimeError) as caught:
        L.get_db_info()
    assert str(caught.value) == ("Cannot read database info while a search is running. Call handle.stop() "
                                 "first, or handle.status() for the running search's counts.")


@pytest.mark.parametrize("call", ["delete_evaluations", "delete_failed_evaluations"])
def test_a_mistyped_eval_type_is_named_as_eval_type(data_home, call):
    with pytest.raises(ValueError) as caught:
        getattr(L, call)(eval_type="signals")
    assert str(caught.value) == "eval_type must be 'signal' or 'strategy' (None for both), got 'signals'"


def test_a_tracker_is_closed_when_its_method_fails(data_home, monkeypatch):
    closed = []

    class Failing:
        def __init__(self, d):
            pass

        def get_db_info(self):
            raise sqlite3.OperationalError("locked")

        close = lambda self: closed.append(1)  # noqa: E731

    monkeypatch.setattr(pkg, "SearchTracker", Failing, raising=False)
    with pytest.raises(sqlite3.OperationalError):
        L.get_db_info()
    assert closed == [1]
    joinflow_double(monkeypatch, _config={})
    with pytest.raises(OSError, match="data_dir is required for search tracking database management."):
        L.get_db_info()


class PgError(Exception):
    pass


PgError.__module__ = "psycopg2.errors"


@pytest.mark.parametrize("exc, is_write", [
    (sqlite3.IntegrityError("x"), True), (PgError("x"), True), (OSError("x"), True),
    (ValueError("Connection ALREADY closed"), True), (ValueError("other"), False),
])
def test_database_write_failures(exc, is_write):
    assert L._is_database_write_exception(exc) is is_write


def test_declared_callable_lookup():
    class Dynamic:
        def __getattr__(self, name):
            return lambda: name

        def declared(self):
            return 1
        value = 3
    d = Dynamic()
    assert L._declared_callable_attr(d, "declared")() == 1
    assert L._declared_callable_attr(d, "undeclared") is None
    assert L._declared_callable_attr(d, "value") is None
    assert L._declared_callable_attr(None, "x") is None


def test_the_nudge_never_raises(monkeypatch, caplog):
    joinflow_double(monkeypatch, update_nudge=lambda trigger, **ctx: 1 / 0)
    with caplog.at_level(logging.WARNING, logger="brindlecap.search_templates._legacy"):
        assert L._safe_update_nudge("first_signal", n=1) is None
    assert "update_nudge call failed: division by zero" in caplog.text
