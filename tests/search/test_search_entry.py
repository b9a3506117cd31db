"""search(): its preconditions, its errors and the state it leaves behind."""

from __future__ import annotations

import logging
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from entry_support import StandInHandle, joinflow_double, load_legacy, runtime_bundle  # noqa: E402

L = load_legacy()
import brindlecap.search_templates as pkg  # noqa: E402
from brindlecap.search_tracking import SearchTracker  # noqa: E402
from brindlecap.sync import SyncError, SyncUnavailableError  # noqa: E402
from brindlecap.sync_backoff import SyncBackoffCancelled, backoff_context  # noqa: E402


class Tracker:
    def __init__(self):
        self.marks = []

    def set_search_active(self, flag):
        self.marks.append(flag)


class Sync:
    def __init__(self, failures=(), needs=True):
        self.failures = list(failures)
        self.needs = needs
        self.calls = 0

    def needs_sync(self):
        return self.needs

    def sync(self):
        self.calls += 1
        if self.failures:
            raise self.failures.pop(0)


def template(ctx):
    yield from ()


@pytest.fixture
def env(monkeypatch, tmp_path):
    """A ready search start: authenticated runtime, enough memory and disk, a
    configured data directory, and a vocabulary served by the runtime."""
    monkeypatch.setattr(L, "_search_active", False)
    monkeypatch.setattr(L, "_active_search_handle", None)
    monkeypatch.setattr(L, "_active_handles", L.weakref.WeakSet())
    monkeypatch.setattr(pkg, "_check_memory", lambda: None, raising=False)
    monkeypatch.setattr(pkg, "_check_disk", lambda: None, raising=False)
    joinflow_double(monkeypatch, _config={"data_dir": str(tmp_path), "named_universe": ""})
    tracker = Tracker()
    era = types.SimpleNamespace(era_number=7)
    runtime = runtime_bundle(search_tracker=tracker, search_epochspec=era, evaluator=object(),
                             default_named_universe="u1",
                             load_vocabulary=lambda named_universe: {"features": ["a", "b"]})
    monkeypatch.setattr(pkg, "_library_runtime", runtime)
    # These tests are about what search() settles and hands on: a recording
    # handle takes the real one's place (the handle's own tests run it).
    monkeypatch.setattr(L, "_SearchHandleImpl", StandInHandle)
    monkeypatch.setattr(pkg.process_evaluation if hasattr(pkg, "process_evaluation") else
                        __import__("brindlecap.search_templates.process_evaluation",
                                   fromlist=["x"]), "resolve_process_worker_count",
                        lambda *, requested, candidate_count, cpu_count: requested)
    monkeypatch.setattr("time.sleep", lambda s: None)
    return types.SimpleNamespace(runtime=runtime, tracker=tracker, data_dir=str(tmp_path))


def expect_search_error(code, *args, **kwargs):
    with pytest.raises(L.SearchError) as info:
        L.search(*args, **kwargs)
    err = info.value
    assert err.error_code == code and str(err) == err.message
    assert err.status.running is False
    return err


def test_a_ready_start_builds_the_handle_with_the_settled_values(env):
    handle = L.search(template, n_jobs=2, signal_pool_id="p9")
    assert isinstance(handle, StandInHandle)
    kw = handle.kwargs
    assert kw["template"] is template and kw["n_jobs"] == 2
    assert kw["search_named_universe"] == "u1" and kw["data_dir"] == env.data_dir
    assert kw["signal_pool_id"] == "p9" and kw["tracker"] is env.tracker
    assert kw["obf"] is not None and kw["sync_mgr"] is None
    assert L._search_active is True and L._active_search_handle is handle
    assert handle in L._active_handles and env.tracker.marks == [True]


@pytest.mark.parametrize("configured, chosen", [("", "u1"), (None, "u1"), ("cfg", "cfg")])
def test_an_empty_universe_and_pool_let_the_configuration_choose(env, monkeypatch,
                                                                 configured, chosen):
    joinflow_double(monkeypatch, _config={"data_dir": env.data_dir,
                                          "named_universe": configured})
    handle = L.search(template, named_universe="", signal_pool_id="")
    # The universe falls back to the configured one, then to the runtime's
    # default; the pool reaches the handle as given, which picks the era's.
    assert handle.kwargs["search_named_universe"] == chosen
    assert handle.kwargs["signal_pool_id"] == ""
    assert L._active_search_handle is handle


@pytest.mark.parametrize("get_token, authed", [
    (lambda: None, True),
    (lambda: (_ for _ in ()).throw(PermissionError("no")), False),
])
def test_the_auth_probe_reads_the_token_call(get_token, authed):
    mod = types.SimpleNamespace(_library_runtime=types.SimpleNamespace(
        auth_proxy=types.SimpleNamespace(get_token=get_token)))
    assert L._is_authed(mod) is authed
    assert L._is_authed(types.SimpleNamespace()) is False


def test_an_unexpected_error_of_the_token_call_passes_through():
    def boom():
        raise KeyError("k")
    mod = types.SimpleNamespace(_library_runtime=types.SimpleNamespace(
        auth_proxy=types.SimpleNamespace(get_token=boom)))
    with pytest.raises(KeyError):
        L._is_authed(mod)


@pytest.mark.parametrize("text, message", [
    ("  vault locked \n", "Runtime bootstrap failed after authentication. vault locked"),
    ("   ", "Runtime bootstrap failed after authentication."),
])
def test_authentication_failures(env, monkeypatch, text, message):
    monkeypatch.setattr(pkg, "_library_runtime", None)
    expect_search_error("NOT_AUTHENTICATED", template)

    boot = RuntimeError(text)

    def ensure_runtime_bootstrapped(strict):
        assert strict is True
        raise boot
    joinflow_double(monkeypatch, _auth_manager=object(),
                    ensure_runtime_bootstrapped=ensure_runtime_bootstrapped)
    err = expect_search_error("RUNTIME_BOOTSTRAP_FAILED", template)
    assert str(err) == message and err.__cause__ is boot
    assert err.status.error_code == "RUNTIME_BOOTSTRAP_FAILED"


def test_a_bootstrap_that_installs_a_runtime_lets_the_search_start(env, monkeypatch):
    runtime = env.runtime
    monkeypatch.setattr(pkg, "_library_runtime", None)
    joinflow_double(monkeypatch, _auth_manager=object(),
                    ensure_runtime_bootstrapped=lambda strict: setattr(pkg, "_library_runtime",
                                                                      runtime))
    assert L.search(template) is L._active_search_handle


# (setting, available bytes, the message, or None when the check passes).
# Unset or blank, the requirement is 4.0 GB; the setting replaces it, and
# the message names the requirement in force.
@pytest.mark.parametrize("setting, available, message", [
    (None, 4 * 2**30, None),
    (None, 4 * 2**30 - 1, "Not enough memory: requires 4.0 GB, available 4.0 GB"),
    (None, 2**30, "Not enough memory: requires 4.0 GB, available 1.0 GB"),
    ("2", 2 * 2**30, None),
    ("2", int(1.5 * 2**30), "Not enough memory: requires 2.0 GB, available 1.5 GB"),
    ("0.25", 2**27, "Not enough memory: requires 0.2 GB, available 0.1 GB"),
    ("0", 0, None),
])
def test_memory_threshold(monkeypatch, setting, available, message):
    psutil = pytest.importorskip("psutil")
    monkeypatch.setattr(psutil, "virtual_memory", lambda: types.SimpleNamespace(available=available))
    if setting is None:
        monkeypatch.delenv("BRINDLECAP_SEARCH_MEMORY_GB", raising=False)
    else:
        monkeypatch.setenv("BRINDLECAP_SEARCH_MEMORY_GB", setting)
    if message is None:
        assert L._check_memory() is None
        return
    with pytest.raises(L.SearchError) as info:
        L._check_memory()
    assert str(info.value) == message
    assert info.value.error_code == "OUT_OF_MEMORY"
    assert info.value.status == L.SearchStatus(running=False)


@pytest.mark.parametrize("setting", ["abc", "-1", "-0.5", "nan", "inf", "4 GB", "", "  "])
def test_a_memory_requirement_that_is_no_figure_is_refused_by_name(monkeypatch, setting):
    psutil = pytest.importorskip("psutil")
    monkeypatch.setattr(psutil, "virtual_memory", lambda: types.SimpleNamespace(available=2**40))
    monkeypatch.setenv("BRINDLECAP_SEARCH_MEMORY_GB", setting)
    with pytest.raises(ValueError) as info:
        L._check_memory()
    assert str(info.value) == f"BRINDLECAP_SEARCH_MEMORY_GB must be a number of GB >= 0, got {setting!r}"


@pytest.mark.parametrize("free, fails", [(500 * 2**20, False), (int(499.6 * 2**20), True)])
def test_disk_threshold_measures_the_home_directory(monkeypatch, free, fails):
    seen = []
    monkeypatch.setattr("shutil.disk_usage",
                        lambda p: seen.append(p) or types.SimpleNamespace(free=free))
    if fails:
        with pytest.raises(L.SearchError) as info:
            L._check_disk()
        assert str(info.value) == "Disk space critically low: 500 MB remaining"
        assert info.value.error_code == "DISK_FULL"
    else:
        L._check_disk()
    assert seen == [os.path.expanduser("~")]


def test_a_failing_disk_query_only_warns(monkeypatch, caplog):
    monkeypatch.setattr("shutil.disk_usage", lambda p: (_ for _ in ()).throw(OSError("gone")))
    with caplog.at_level(logging.WARNING, logger="brindlecap.search_templates._legacy"):
        L._check_disk()
    assert "Disk check failed: gone" in caplog.text


def test_argument_checks_come_after_resources(env, monkeypatch):
    with pytest.raises(ValueError, match=r"^n_jobs must be >= 1, got 0: "):
        L.search(template, n_jobs=0)
    with pytest.raises(TypeError, match="^Template must be callable accepting SearchContext; got "):
        L.search(42)
    with pytest.raises(TypeError):
        L.search(template, 1)  # one positional argument only

    def no_memory():
        raise L.SearchError("OUT_OF_MEMORY", "a", "m", L.SearchStatus())
    monkeypatch.setattr(pkg, "_check_memory", no_memory)
    expect_search_error("OUT_OF_MEMORY", template, n_jobs=0)


@pytest.mark.parametrize("n_jobs, error, message", [
    ("2", TypeError, "n_jobs must be an integer, got str '2'"),
    (2.5, TypeError, "n_jobs must be an integer, got float 2.5"),
    (1.0, TypeError, "n_jobs must be an integer, got float 1.0"),
    (True, TypeError, "n_jobs must be an integer, got bool True"),
    (None, TypeError, "n_jobs must be an integer, got NoneType None"),
    (2 ** 70, ValueError, "n_jobs must be at most 4096, got 1180591620717411303424"),
    (0, ValueError, "n_jobs must be >= 1, got 0: give the number of worker threads, a whole number "
                    "of 1 or more"),
    (-1, ValueError, "n_jobs must be >= 1, got -1: give the number of worker threads, a whole number "
                     "of 1 or more (a negative one does not mean one per core here: for that, give "
                     "os.cpu_count())"),
])
def test_a_job_count_that_is_not_a_whole_number_of_workers_is_refused_by_name(
        env, n_jobs, error, message):
    with pytest.raises(error) as caught:
        L.search(template, n_jobs=n_jobs)
    assert str(caught.value) == message
    assert L._search_active is False and env.tracker.marks == []


SEARCH_SIGNATURE = ("search(template=None, *, n_jobs=None, settings_path=None, "
                    "named_universe=None, signal_pool_id=None)")


@pytest.mark.parametrize("args, kwargs, fault", [
    ((template,), {"njobs": 2}, "search() got an unexpected keyword argument 'njobs'"),
    ((template,), {"njobs": 2, "universe": "u1"},
     "search() got unexpected keyword arguments 'njobs', 'universe'"),
    ((template, 2), {}, "search() takes at most 1 positional argument (2 given)"),
    ((template,), {"template": template}, "search() got multiple values for argument 'template'"),
    ((), {"n_jobs": 2, "settings": "s.json"},
     "search() got an unexpected keyword argument 'settings'"),
])
def test_a_mistake_in_the_arguments_of_search_is_one_line_with_its_signature(
        env, monkeypatch, args, kwargs, fault):
    checked = []
    monkeypatch.setattr(pkg, "_check_memory", lambda: checked.append("memory"))
    with pytest.raises(TypeError) as caught:
        pkg.search(*args, **kwargs)
    assert str(caught.value) == f"{fault}; {SEARCH_SIGNATURE}"
    # Refused before the search module saw the call: no inner signature, no
    # n_jobs the caller did not give, and nothing checked or started.
    assert caught.value.__context__ is None and caught.value.__cause__ is None
    assert checked == [] and L._active_search_handle is None and env.tracker.marks == []


def test_search_by_its_public_keywords_reaches_the_search_module(env, monkeypatch):
    handle = pkg.search(template, n_jobs=2, named_universe="u1", signal_pool_id=None)
    assert handle.kwargs["n_jobs"] == 2 and handle.kwargs["search_named_universe"] == "u1"
    # A wrong value of a valid keyword keeps its own message.
    with pytest.raises(TypeError, match=r"^n_jobs must be an integer, got str 'x'$"):
        pkg.search(template, n_jobs="x")


@pytest.fixture
def era_with_names(env):
    env.runtime.search_epochspec = types.SimpleNamespace(
        era_number=7, named_universe="core", allowed_named_universes=["core", "wide"],
        signal_pools=[{"name": "alpha", "allowed_named_universes": ["core", "deep"]},
                      {"signal_pool_name": "beta"}])
    env.runtime.default_named_universe = "core"
    return env


@pytest.mark.parametrize("arguments, message", [
    ({"named_universe": "nowhere"},
     "named_universe 'nowhere' is not offered by era 7; the era has: 'core', 'wide', 'deep'"),
    ({"named_universe": "../core"},
     "named_universe '../core' is not offered by era 7; the era has: 'core', 'wide', 'deep'"),
    ({"signal_pool_id": "gamma"},
     "signal_pool_id 'gamma' is not a signal pool of era 7; the era has: 'alpha', 'beta'"),
    ({"signal_pool_id": 5},
     "signal_pool_id 5 is not a signal pool of era 7; the era has: 'alpha', 'beta'"),
])
def test_a_universe_or_pool_the_era_does_not_offer_is_refused_listing_the_eras(
        era_with_names, arguments, message):
    with pytest.raises(ValueError) as caught:
        L.search(template, **arguments)
    assert str(caught.value) == message
    assert L._search_active is False and era_with_names.tracker.marks == []


def test_a_universe_and_pool_the_era_offers_start_the_search(era_with_names, monkeypatch):
    handle = L.search(template, named_universe="deep", signal_pool_id="beta")
    assert handle.kwargs["search_named_universe"] == "deep"
    assert handle.kwargs["signal_pool_id"] == "beta"
    # The configured universe is judged as an argument would be.
    joinflow_double(monkeypatch, _config={"data_dir": era_with_names.data_dir,
                                          "named_universe": "stale"})
    with pytest.raises(ValueError, match="^named_universe 'stale' is not offered by era 7"):
        L.search(template)


def test_search_of_none_runs_the_package_default(env):
    handle = L.search(None)
    if hasattr(handle, "kwargs"):
        assert handle.kwargs["template"] is pkg.genetic


@pytest.mark.parametrize("config, code", [({}, "DATA_DIR_REQUIRED")])
def test_data_directory_required(env, monkeypatch, config, code):
    joinflow_double(monkeypatch, _config=config)
    expect_search_error(code, template)


def test_missing_runtime_pieces(env, monkeypatch):
    rt = env.runtime
    monkeypatch.setattr(rt, "default_named_universe", None)
    expect_search_error("NAMED_UNIVERSE_UNAVAILABLE", template)
    monkeypatch.setattr(rt, "default_named_universe", "u1")

    monkeypatch.setattr(rt, "search_tracker", None)
    expect_search_error("EVALUATION_DB_UNAVAILABLE", template)
    monkeypatch.setattr(rt, "search_tracker", env.tracker)

    monkeypatch.setattr(rt, "search_epochspec", None)
    expect_search_error("EPOCHSPEC_UNAVAILABLE", template)
    assert L._search_active is False and env.tracker.marks == [True, False]
    monkeypatch.setattr(rt, "search_epochspec", types.SimpleNamespace(era_number=7))

    monkeypatch.setattr(pkg, "ObfuscationManager", None, raising=False)
    expect_search_error("VOCABULARY_UNAVAILABLE", template)
    assert L._search_active is False


def test_no_evaluator_clears_the_flag(env, monkeypatch):
    monkeypatch.setattr(env.runtime, "evaluator", None)
    expect_search_error("EVALUATION_RUNTIME_UNAVAILABLE", template)
    assert L._search_active is False


def test_a_failing_handle_constructor_leaves_no_search_marked_active(env, monkeypatch, tmp_path):
    """Without a handle nothing could ever clear the mark, and the management
    calls would stay refused for the life of the process."""
    def broken(**kwargs):
        raise RuntimeError("per-era init exploded")
    monkeypatch.setattr(L, "_SearchHandleImpl", broken)
    with pytest.raises(RuntimeError, match="per-era init exploded"):
        L.search(template)
    assert L._search_active is False
    assert env.tracker.marks == [True, False]
    assert L._active_search_handle is None
    info = L.get_db_info()  # not refused
    assert isinstance(info, dict)


def test_a_search_interrupted_before_its_handle_is_handed_back_is_stopped(env, monkeypatch):
    """Nothing else holds a handle that search() never returned: a Ctrl-C
    in its last steps would leave its threads running past the caller's
    way out and the interpreter's exit."""
    made = []
    real = L._SearchHandleImpl

    def interrupted_at_the_last_step(**kwargs):
        handle = real(**kwargs)
        handle.stops = 0

        def stop(*args, **kw):
            handle.stops += 1
        handle.stop = stop

        def take_over():
            raise KeyboardInterrupt("at the last step")
        handle._take_replaced_submissions = take_over
        made.append(handle)
        return handle

    monkeypatch.setattr(L, "_SearchHandleImpl", interrupted_at_the_last_step)
    with pytest.raises(KeyboardInterrupt, match="at the last step"):
        L.search(template)
    [handle] = made
    assert handle.stops == 1
    assert L._active_search_handle is None and handle not in L._active_handles


def test_earlier_handles_are_replaced(env, monkeypatch, caplog):
    class Stoppable:
        _abort_for_replacement = None

        def __init__(self):
            self._stopped = False
            self.stopped_with = None
            self._stop_event = L.threading.Event()

        def stop(self, join_timeout):
            self.stopped_with = join_timeout

    class Failing(Stoppable):
        def _abort_for_replacement(self):
            raise RuntimeError("abort failed")

    done, stoppable, failing = Stoppable(), Stoppable(), Failing()
    done._stopped = True
    for h in (done, stoppable, failing):
        L._active_handles.add(h)
    with caplog.at_level(logging.WARNING, logger="brindlecap.search_templates._legacy"):
        new = L.search(template)
    assert stoppable.stopped_with == 2.0 and done.stopped_with is None
    assert failing._stop_event.is_set()
    assert "Failed to stop previous search handle: abort failed" in caplog.text
    assert set(L._active_handles) == {failing, new}


def test_the_job_count_is_capped_and_logged(env, monkeypatch, caplog):
    import brindlecap.search_templates.process_evaluation as pe
    monkeypatch.setattr(pe, "resolve_process_worker_count",
                        lambda *, requested, candidate_count, cpu_count: 4)
    with caplog.at_level(logging.WARNING, logger="brindlecap.search_templates._legacy"):
        handle = L.search(template, n_jobs=8)
    assert "n_jobs=8 exceeds available worker capacity. Using n_jobs=4." in caplog.text
    if hasattr(handle, "kwargs"):
        assert handle.kwargs["n_jobs"] == 4


def test_the_start_up_hook_is_read_at_each_call(env, monkeypatch, caplog):
    calls = []
    monkeypatch.setattr(L, "inject_heartbeat", lambda: calls.append(1) or 1 / 0)
    with caplog.at_level(logging.WARNING, logger="brindlecap.search_templates._legacy"):
        L.search(template)
    assert calls == [1] and "Heartbeat injection failed: division by zero" in caplog.text


@pytest.mark.parametrize("failures, calls", [
    ([SyncUnavailableError("down"), ConnectionError("reset")], 3),
    ([], 1),
])
def test_the_pre_start_sync_retries_transient_failures(env, monkeypatch, failures, calls):
    for f in failures:
        if isinstance(f, SyncUnavailableError):
            f.retryable = None  # only the value False itself stops the retries
    sync = Sync(failures)
    monkeypatch.setattr(env.runtime, "sync_manager", sync)
    handle = L.search(template)
    assert sync.calls == calls and handle._sync_progress == 1.0


def test_sync_failures_that_end_the_start(env, monkeypatch):
    final = SyncUnavailableError("gone")
    final.retryable = False
    sync = Sync([final])
    monkeypatch.setattr(env.runtime, "sync_manager", sync)
    with pytest.raises(SyncUnavailableError) as info:
        L.search(template)
    assert info.value is final and sync.calls == 1

    monkeypatch.setattr(env.runtime, "sync_manager", object())  # no needs_sync
    with pytest.raises(SyncError) as info:
        L.search(template)
    assert str(info.value) == "Data sync failed before search startup. Check network and try again."
    assert isinstance(info.value.__cause__, AttributeError)
    assert L._search_active is False


def test_the_retry_loop_ends_when_a_back_off_scope_is_cancelled(env, monkeypatch):
    """The loop sets no bound of its own; a caller bounds it through the
    back-off scope (the background worker's stop request)."""
    sync = Sync([ConnectionError("down")] * 1000)
    monkeypatch.setattr(env.runtime, "sync_manager", sync)
    with backoff_context(stop_requested=lambda: sync.calls >= 5):
        with pytest.raises(SyncBackoffCancelled):
            L.search(template)
    assert sync.calls == 5


def test_the_vocabulary_falls_back_to_the_data_directory(env, monkeypatch, caplog):
    seen = {}

    class Obf:
        def __init__(self, text, era_number, universe):
            seen.update(text=text, era=era_number, universe=universe)

    monkeypatch.setattr(pkg, "ObfuscationManager", Obf, raising=False)
    monkeypatch.setattr(env.runtime, "load_vocabulary", lambda named_universe: ["not", "a", "dict"])
    import brindlecap.obfuscation as obf
    monkeypatch.setattr(obf, "load_vocabulary", lambda d, u: {"from": "disk", "dir": d, "u": u})
    L.search(template, named_universe="u2")
    assert seen["universe"] == "u2" and seen["era"] == 7
    assert '"from": "disk"' in seen["text"] and env.data_dir in seen["text"]


def test_status_record_defaults():
    a, b = L.SearchStatus(), L.SearchStatus()
    assert a.running is False and a.error_code is None and a.batch_tier == ""
    assert a.errors == [] and a.errors is not b.errors
    assert len(L._SUBMISSION_TERMINAL_STATUSES) == 14
    assert L._STRATEGY_SUBMIT_KWARGS == L._SIGNAL_SUBMIT_KWARGS + ("referenced_signal_ids",)


def test_onboarding_lookups_tolerate_only_what_they_should(monkeypatch):
    called = []
    joinflow_double(monkeypatch, _auth_manager=None,
                    ensure_runtime_bootstrapped=lambda strict: called.append(strict))
    assert L._bootstrap_runtime_from_cached_auth(None) is None and called == []
    joinflow_double(monkeypatch, _config={"data_dir": ""})
    assert L._joinflow_data_dir() == "" and L._joinflow_data_dir("d") == ""
    monkeypatch.setitem(sys.modules, "brindlecap.joinflow", None)  # onboarding not installed
    assert L._joinflow_data_dir() is None and L._joinflow_data_dir("d") == "d"
    assert L._bootstrap_runtime_from_cached_auth(None) is None
    assert L.inject_heartbeat() is None


def test_a_tilde_data_directory_reaches_the_handle_unexpanded(env, monkeypatch):
    joinflow_double(monkeypatch, _config={"data_dir": "~/agent"})
    handle = L.search(template)
    if hasattr(handle, "kwargs"):
        assert handle.kwargs["data_dir"] == "~/agent"
