"""What the search writes out of a template's values (the name of a class it
yields, the text of its error, the names in its code objects) is cut where
it is written: in the tracking record, the log and the status. And a pass
whose stored text is as long as a graph within the bounds can make it is
known again after a restart. Each through `search()` with its own threads
against the loopback platform (the tiny era)."""

from __future__ import annotations

import copy
import importlib
import json
import linecache
import logging
import os
import re
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_context_support import Recorder, context, legacy  # noqa: E402,F401
from search_run_support import Store, on_sqlite, quick_verdicts, wait_until  # noqa: E402,F401

from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("texts-era")

# rank(mean(alpha_a, 6)): clears every gate.
BASE = run.passing(5)

NAME_BOUND, TEXT_BOUND = 1000, 10_000
# The longest line a status or a log may hold of a template's texts: a name
# and an error's text cut, a traceback of names cut, and the words around them.
LONGEST_LINE = 2 * (TEXT_BOUND + NAME_BOUND) + 50 * 3 * (NAME_BOUND + 100)


def cut(text, most):
    """`text` as the search writes it out: whole within `most` characters,
    else cut so that with the words saying so it holds `most`."""
    if len(text) <= most:
        return text
    tail = f"\u2026 (cut, {len(text)} characters in all)"
    return text[:most - len(tail)] + tail


def stopped(handle):
    handle.stop()
    return wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads))


def store_bytes(agent):
    path = agent.tracker._db_path
    return sum(os.path.getsize(p) for p in (path, path + "-wal") if os.path.exists(p))


def logged(caplog):
    return [(r.threadName, r.getMessage()) for r in caplog.records]


# ------------------------------------------------------------ a class's name


def _fifty_unbuilt(platform, tmp_path, graphs, n_jobs):
    """The handle, the rows, the status's errors and the store's size once the
    search has recorded 50 graphs that do not build and said so."""
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = L.search(run.Proposals(graphs), n_jobs=n_jobs)
        try:
            assert wait_until(lambda: len(store.evaluations()) >= 50 and any(
                "do not build" in e for e in handle.status().errors)), handle.status()
            errors = handle.status().errors
        finally:
            assert stopped(handle)
        rows, size = store.evaluations(), store_bytes(agent)
        store.close()
    return handle, rows, errors, size




@pytest.mark.parametrize("kind", [str, "Counted"], ids=["str", "str subclass"])
def test_a_class_named_with_two_million_characters_is_named_cut_in_record_log_and_status(
        platform, tmp_path, caplog, kind):
    caplog.set_level(logging.INFO)
    name = "N" * 2_000_000
    # A class's name may be a str subclass of the template's: read from its
    # own storage, none of its methods run.
    big = type(name if kind is str else Counted(name), (), {})
    del calls[:]
    bad = copy.deepcopy(BASE)
    bad["children"][0]["children"][0]["node"] = big()  # read by the evaluator: refused
    _, rows, errors, size = _fifty_unbuilt(platform, tmp_path, [bad] * 50, 2)
    detail = (f"Graph holds a value of type {cut(name, NAME_BOUND)} at "
              "graph['children'][0]['children'][0]['node']; a graph holds only dicts, lists, "
              "tuples, texts, numbers, booleans and None")
    assert len(rows) == 50
    assert all((r["rejection_reason"], r["failure_detail"]) == ("invalid_input", detail)
               for r in rows), rows[0]
    # 50 proposals of a 2 MB name: the store as small as for any 50 refusals.
    assert size < 8_000_000, size
    assert [e for e in errors if "do not build" in e and cut(name, NAME_BOUND) in e], errors
    assert max(map(len, errors)) < LONGEST_LINE
    lines = logged(caplog)
    assert any(cut(name, NAME_BOUND) in m for _, m in lines)
    assert max(len(m) for _, m in lines) < LONGEST_LINE
    assert calls == []


def test_the_evaluators_words_on_a_long_name_are_recorded_and_logged_cut(platform, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    # Within the bounds; no feature of the era. Three of them: a run
    # evaluates a graph it yields again only once.
    unknown = [run.rank_of(letter * 900_000) for letter in "qrs"]
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = L.search(run.Proposals(unknown), n_jobs=1)
        try:
            assert wait_until(lambda: len(store.evaluations()) >= 3), handle.status()
            errors = handle.status().errors
        finally:
            assert stopped(handle)
        rows = store.evaluations()
        store.close()
    assert all(r["rejection_reason"] == "evaluate_expression_failed" and
               r["failure_detail"].endswith(" characters in all)") and
               len(r["failure_detail"]) < TEXT_BOUND + 100 for r in rows), rows[0]["failure_detail"][-200:]
    assert max(map(len, errors), default=0) < LONGEST_LINE
    assert max(len(m) for _, m in logged(caplog)) < LONGEST_LINE


def test_the_evaluators_words_on_a_twenty_thousand_character_name_are_cut_once(platform, tmp_path, caplog):
    """The road cuts the evaluator's 20,038 characters where they leave the
    evaluator; the row, the thread's last record, the status and the log
    keep that one cut and its count of the whole text."""
    caplog.set_level(logging.INFO)
    # 50 that do not build: the status then names the template, quoting the last.
    unknown = [run.rank_of(f"{i:02d}" + "q" * 19_998) for i in range(50)]
    handle, rows, errors, _ = _fifty_unbuilt(platform, tmp_path, unknown, 1)
    last = handle._template_last_build_error  # taken from the worker's last record
    details = [r["failure_detail"] for r in rows]
    assert {r["rejection_reason"] for r in rows} == {"evaluate_expression_failed"}
    assert all(d.endswith("\u2026 (cut, 20038 characters in all)") and len(d) == TEXT_BOUND
               for d in details), details[0][-200:]
    assert last in details
    assert [e for e in errors if "do not build" in e and e.endswith(f"(last: {last})")], errors
    lines = [m for _, m in logged(caplog)]
    assert sorted(m for m in lines if m.startswith("evaluate_expression_failed: ")) == sorted(
        f"evaluate_expression_failed: {d}" for d in details)
    # No layer cut the cut text again.
    assert all(t.count("characters in all") == 1 for t in details + errors + lines
               if "characters in all" in t)


LONG_DETAIL = "GraphValidationError: Unknown feature '" + "q" * 20_000 + "'"


@pytest.mark.parametrize("detail, kept", [
    (LONG_DETAIL, cut(LONG_DETAIL, TEXT_BOUND)),
    # Cut already, as the road cuts the evaluator's words: kept as it is.
    (cut(LONG_DETAIL, TEXT_BOUND), cut(LONG_DETAIL, TEXT_BOUND)),
    ("x" * TEXT_BOUND, "x" * TEXT_BOUND),
    ("x" * (TEXT_BOUND + 1), cut("x" * (TEXT_BOUND + 1), TEXT_BOUND)),
    # A lone surrogate written as the store writes it, six characters.
    ("lone \ud800 here", "lone \\ud800 here"),
    # Past the bound once escaped: as many whole escapes as fit, then the count.
    ("\udc80" * 2000, None),
], ids=["long", "cut already", "at the bound", "one past", "lone surrogate", "surrogates past the bound"])
def test_the_row_and_the_threads_last_record_hold_one_and_the_same_cut_detail(legacy, detail, kept):
    store = Recorder()
    ctx = context(legacy, store)
    metrics = {"failure_reason": "evaluate_expression_failed", "failure_detail": detail}
    ctx._safe_record({"type": "x"}, False, rejection_reason="evaluate_expression_failed",
                     tracking_metric_kwargs=metrics)
    [(_, sent)] = store.records
    recorded = ctx._last_evaluation_record["tracking_metric_kwargs"]["failure_detail"]
    assert sent["failure_detail"] == recorded and type(recorded) is str
    assert len(recorded) <= TEXT_BOUND and recorded.encode("utf-8")
    if kept is not None:
        assert recorded == kept
    else:
        tail = "\u2026 (cut, 2000 characters in all)"
        head = recorded[:-len(tail)]
        assert recorded.endswith(tail) and head == "\\udc80" * (len(head) // 6)
        assert len(head) > TEXT_BOUND - len(tail) - 6
    # The caller's metrics are the caller's.
    assert metrics["failure_detail"] == detail


# ------------------------------------------------------------ a template's error


def _failed_runs(platform, tmp_path, caplog, template, runs):
    """The search's errors once worker_0 has failed `runs` runs of
    `template` and logged the first. (The same error at every run is one
    cause in the log: its first report in full, then its count, which the
    stop writes.)"""
    with run.onboarded(platform, tmp_path):
        handle = L.search(template, n_jobs=1)
        try:
            assert wait_until(lambda: handle._crash_count >= runs and any(
                "Search template worker 0 failed" in m for _, m in logged(caplog))), handle.status()
            return handle.status().errors
        finally:
            assert stopped(handle)


def _in_full(reports):
    """The reports in full (with their traceback) of a template's error that
    repeats: the first alone; the others are its count lines."""
    full = [m for m in reports if "\n" in m]
    assert len(full) == 1 and reports[0] == full[0], reports
    assert all(re.search(r" \(\d+ times\)$", m) for m in reports[1:]), reports
    return full


@pytest.mark.memory_hungry
@pytest.mark.parametrize("make", [
    lambda text: ValueError(text),
    # A subclass of the plain type: read from its own storage, cut the same.
    lambda text: ValueError(type("Shout", (str,), {})(text)),
], ids=["str", "str subclass"])
def test_a_template_error_of_fifty_million_characters_is_logged_and_reported_cut(
        platform, tmp_path, caplog, make):
    caplog.set_level(logging.INFO)
    text = "e" * 50_000_000
    error = make(text)

    def template(ctx):
        raise error

    errors = _failed_runs(platform, tmp_path, caplog, template, 3)
    shown = cut(text, TEXT_BOUND)
    assert f"Search template 'template' raised ValueError: {shown}" in errors, [e[:200] for e in errors]
    assert max(map(len, errors)) < LONGEST_LINE
    failed = _in_full([m for _, m in logged(caplog) if m.startswith("Search template worker 0 failed: ")])
    assert failed and all(m.startswith(f"Search template worker 0 failed: {shown}\nTraceback") and
                          m.endswith(f"ValueError: {shown}") for m in failed), failed[0][-300:]
    assert max(len(m) for _, m in logged(caplog)) < LONGEST_LINE


# ------------------------------------------------------------ the names of a template's code


calls = []


def _note(what):
    # A call in a step is the template's own business; outside one, it is
    # template code run by the search's thread, with the agent's rights.
    if not L._template_sandbox_active():
        calls.append((what, threading.current_thread().name))


def counted(base, label, names):
    """A subclass of `base` whose methods `names` each note their call (as
    `label` and the name), then do what base's own do."""
    def wrap(name):
        own = getattr(base, name)

        def method(self, *args):
            _note(label + name)
            return own(self, *args)
        return method
    return type("Counted" + base.__name__, (base,), {name: wrap(name) for name in names})


Counted = counted(str, "", ["startswith", "endswith", "__hash__", "__str__", "__len__", "strip"])


def _fill_line_cache(filename, line=None):
    # The line cache is a module's dict, which the template may fill in its
    # step: its file's lines, as the cache writes them, or of its own class.
    line = line or Counted("    raise RuntimeError('boom')\n")
    linecache.cache[filename] = (1, None, [line] * 5000, filename)


def _worker_reports(platform, tmp_path, caplog, monkeypatch, template):
    """What worker_0 and its replacement logged of the template's failed runs,
    once both have failed (worker_0 its 20 runs, its replacement at least
    one): the first report in full, the others' folded into its count (each
    traceback still read, as the count's cause is the traceback). `calls`
    holds what of the template's ran outside a step."""
    caplog.set_level(logging.INFO)
    monkeypatch.setattr(L, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.05)  # worker_0's runs used up, replaced
    monkeypatch.setattr(linecache, "cache", dict(linecache.cache))
    del calls[:]
    with run.onboarded(platform, tmp_path):
        handle = L.search(template, n_jobs=1)
        try:
            assert wait_until(lambda: handle._crash_count >= 21 and any(
                t.name == "worker_restart_0" for t in handle._worker_threads)), \
                handle.status()
        finally:
            assert stopped(handle)
    reports = [(t, m) for t, m in logged(caplog) if m.startswith("Search template worker ")]
    full = _in_full([m for _, m in reports])
    return [(t, m) for t, m in reports if m in full]


@pytest.mark.parametrize("names, fill, shown", [
    ({"co_filename": Counted("/x.py")}, False, 'File "/x.py"'),
    ({"co_name": Counted("named"), "co_qualname": Counted("qualified")}, False, ", in named"),
    ({"co_filename": Counted("/y.py"), "co_name": Counted("g"), "co_qualname": Counted("g")}, False,
     'File "/y.py", line'),
    ({"co_filename": "/z.py"}, "plain", "\n    raise RuntimeError('boom')\n"),
    # A line of the template's own class is no line the cache wrote: left out.
    ({"co_filename": "/z.py"}, "counted", ", in f\nRuntimeError: boom"),
], ids=["file", "name and qualname", "all three", "line cache", "line cache of its own class"])
def test_the_workers_traceback_of_a_template_error_runs_no_method_of_its_code_names(
        platform, tmp_path, caplog, monkeypatch, names, fill, shown):
    def f(ctx):
        if fill:
            _fill_line_cache("/z.py", "    raise RuntimeError('boom')\n" if fill == "plain" else None)
        raise RuntimeError("boom")

    f.__code__ = f.__code__.replace(**names)
    failed = _worker_reports(platform, tmp_path, caplog, monkeypatch, f)
    assert all(shown in m and m.endswith("RuntimeError: boom") for _, m in failed), failed[0]
    assert [c for c in calls if c[1] in ("worker_0", "worker_restart_0")] == []
    assert calls == []


CountedLines = counted(list, "lines ", ["__len__", "__getitem__", "__iter__"])
CountedEntry = counted(tuple, "entry ", ["__len__", "__getitem__", "__iter__"])
CountedCache = counted(dict, "cache ", ["__contains__", "__getitem__", "get", "pop", "keys", "copy"])


class CollidingName(counted(str, "key ", ["__eq__"])):
    """A key with the hash of the file's name, equal to it by its own __eq__."""

    def __hash__(self):
        _note("key __hash__")
        return str.__hash__(str.__str__(self))


SOURCE_LINE = "    raise RuntimeError('boom')\n"


def _lazy_lines():
    _note("lazy loader")
    return SOURCE_LINE * 5000


# How the template fills the line cache for its code's file (the module
# reached without an import, as any template reaches it), and whether the
# worker's report then shows the line: only where the cache holds it as the
# line cache itself writes it.
LINE_CACHE = [
    ("as the cache writes it", lambda lc, fn: lc.cache.__setitem__(fn, (1, None, [SOURCE_LINE] * 5000, fn)),
     True),
    ("a lazy entry", lambda lc, fn: lc.cache.__setitem__(fn, (_lazy_lines,)), False),
    ("lines of a list subclass",
     lambda lc, fn: lc.cache.__setitem__(fn, (1, None, CountedLines([SOURCE_LINE] * 5000), fn)), False),
    ("an entry of a tuple subclass",
     lambda lc, fn: lc.cache.__setitem__(fn, CountedEntry((1, None, [SOURCE_LINE] * 5000, fn))), False),
    ("the cache a dict subclass",
     lambda lc, fn: setattr(lc, "cache", CountedCache(lc.cache, **{fn: (1, None, [SOURCE_LINE] * 5000, fn)})),
     False),
    ("a key of a str subclass with the name's hash",
     lambda lc, fn: lc.cache.__setitem__(CollidingName(fn), (1, None, [SOURCE_LINE] * 5000, fn)), False),
    ("an entry of three", lambda lc, fn: lc.cache.__setitem__(fn, (1, None, [SOURCE_LINE] * 5000)), False),
]


@pytest.mark.parametrize("fill, shown", [c[1:] for c in LINE_CACHE], ids=[c[0] for c in LINE_CACHE])
def test_the_workers_report_reads_the_line_cache_only_as_the_cache_writes_it_and_calls_nothing(
        platform, tmp_path, caplog, monkeypatch, fill, shown):
    # A file that is not there: the line cache would ask a lazy entry's loader.
    missing = str(tmp_path / "no-such-template.py")

    def f(ctx):
        lc = json.decoder.re.enum.sys.modules["linecache"]
        if not isinstance(lc.cache, CountedCache):
            fill(lc, missing)
        raise RuntimeError("boom")

    f.__code__ = f.__code__.replace(co_filename=missing)
    failed = _worker_reports(platform, tmp_path, caplog, monkeypatch, f)
    assert calls == []
    where = f'File "{missing}", line {f.__code__.co_firstlineno + 4}, in f\n'
    assert all(where in m and m.endswith("RuntimeError: boom") for _, m in failed), failed[0]
    assert all((SOURCE_LINE in m) is shown for _, m in failed), failed[0]


# ------------------------------------------------------------ lone surrogates


def test_a_template_error_with_lone_surrogates_is_logged_whole_to_a_utf8_file(
        platform, tmp_path, caplog, capfd):
    """Its text and its code's names are written with each lone surrogate
    escaped, as the store writes it: a UTF-8 log file takes
    every line whole, and the status holds texts that can be encoded."""
    caplog.set_level(logging.INFO)
    log_file = tmp_path / "search.log"
    handler = logging.FileHandler(log_file, encoding="utf-8")
    logging.getLogger("brindlecap").addHandler(handler)

    def f(ctx):
        raise ValueError("lone \ud800 and \udfff here")

    f.__code__ = f.__code__.replace(co_name="f\udc81", co_filename="/tmp/\udc82/t.py")
    try:
        errors = _failed_runs(platform, tmp_path, caplog, f, 2)
    finally:
        logging.getLogger("brindlecap").removeHandler(handler)
        handler.close()
    text = log_file.read_text(encoding="utf-8")
    assert "--- Logging error ---" not in capfd.readouterr().err
    escaped = "lone \\ud800 and \\udfff here"
    assert f"Search template worker 0 failed: {escaped}\nTraceback" in text, text[-2000:]
    assert 'File "/tmp/\\udc82/t.py", line' in text and ", in f\\udc81\n" in text
    assert f"ValueError: {escaped}\n" in text
    assert f"Search template 'f' raised ValueError: {escaped}" in errors, errors
    assert all(e.encode("utf-8") for e in errors)
    # Every line the search logged went to the file.
    assert text.count("\n") >= len([m for _, m in logged(caplog)])


# ------------------------------------------------------------ a long stored text read back


def test_a_pass_stored_as_twelve_characters_a_character_is_known_after_a_restart(
        platform, tmp_path, monkeypatch):
    import devtools.platform.server as server

    # The platform takes the graph's 12 MB body (it refuses past 1 MB).
    monkeypatch.setattr(server, "MAX_REQUEST_BODY", 64 << 20)
    # 990,000 characters past U+FFFF, within the 1,000,000 a graph may hold;
    # the store writes each as a pair of escapes, 12 characters.
    # The rank of BASE's rank, which reads its config's keys as keywords of
    # its own and passes as BASE does.
    wide = {"type": "rotation", "node": run.demo.RANK, "children": [
        dict(copy.deepcopy(BASE), config={"note": "\U0001F600" * 990_000})]}
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        first = L.search(run.Proposals([wide]), n_jobs=1)
        try:
            assert wait_until(lambda: run.settled(store, [wide])), (
                [e["rejection_reason"] for e in store.evaluations()], first.status())
        finally:
            assert stopped(first)
        [row] = store.evaluations()
        assert row["passed"] and len(row["graph"]) > 11_000_000
        assert json.loads(row["graph"]) == wide
        sent = len(run.platform_submissions(platform, agent.address))
        assert sent == 1

        again = run.Proposals([wide])
        second = L.search(again, n_jobs=1)
        try:
            assert wait_until(lambda: again.finished.is_set() and second.status().repeats_skipped >= 1), second.status()
            time.sleep(0.5)
        finally:
            assert stopped(second)
        assert len(store.evaluations()) == 1
        assert len(run.platform_submissions(platform, agent.address)) == sent
        store.close()


# ------------------------------------------------------------ the tracebacks of the search's log lines


def _lazy_entries(lc, files):
    for fn in files:
        lc.cache[fn] = (_lazy_lines,)


# The file the raising functions below say they are in: not there, so the
# line cache would ask a lazy entry's loader for its lines.
MISSING = os.path.join(os.path.dirname(__file__), "no-such-search-file.py")


def _from_missing(f):
    f.__code__ = f.__code__.replace(co_filename=MISSING)
    return f


def _raise(error):
    def raising(*args, **kwargs):
        raise error
    return _from_missing(raising)


class UnreadableThreshold:
    """A failure limit whose comparison raises, here, in this file."""

    def __le__(self, other):
        raise RuntimeError("threshold unreadable")

    _from_missing(__le__)
    __ge__ = __lt__ = __gt__ = __le__


def _context_class(**methods):
    """The search's context class with `methods` of this file in place of its own."""
    return type("FailingContext", (L.SearchContext,), methods)


def _lane_outcome(monkeypatch):
    from brindlecap.search_templates import generation_core

    real, failed = generation_core.outcome_of, []

    def outcome_of(ctx, graph):
        if "_lane_" in threading.current_thread().name and len(failed) < 3:
            failed.append(1)
            raise ValueError("lane trouble")
        return real(ctx, graph)
    monkeypatch.setattr(generation_core, "outcome_of", _from_missing(outcome_of))


def _supervisor_crash(monkeypatch):
    import brindlecap.search_templates as templates

    monkeypatch.setattr(L, "SUPERVISOR_HEALTH_CHECK_INTERVAL", 0.05)
    # Set in the package's own namespace (it hands out the search module's
    # otherwise), and taken out again afterwards.
    monkeypatch.setitem(templates.__dict__, "_spawn_worker", _raise(OSError("no thread")))
    monkeypatch.setitem(templates.__dict__, "_INFRASTRUCTURE_FAILURE_THRESHOLD", UnreadableThreshold())


# Each line of the search's threads that shows a traceback, made to be
# logged: (what is arranged, the template, the level, the line's first line,
# the error's type and text). The line cache holds a lazy entry for the
# missing file of the raising functions above and every module file of the
# package, which logging's own rendering of a traceback (exc_info) would load
# through the entry's loader where the file is not there, on the search's
# thread, outside any step.
LOGGED_TRACEBACKS = [
    ("evaluate_expression_failed, the graph's fault", None, "template", logging.DEBUG,
     "evaluate_expression_failed", "UnknownFeatureError: Unknown feature: no_such_feature"),
    ("evaluate_expression_failed",
     lambda mp: mp.setattr(importlib.import_module("brindlecap._runtime").RuntimeEvaluationAdapter,
                           "evaluate_expression", _raise(ValueError("evaluator down"))),
     "template", logging.ERROR, "evaluate_expression_failed", "ValueError: evaluator down"),
    ("attempt marker not written",
     lambda mp: mp.setattr(importlib.import_module("brindlecap._local_state_permissions"), "write_text_private",
                           _raise(OSError("disk full"))),
     "template", logging.DEBUG, "failed to persist evaluation attempt marker", "OSError: disk full"),
    ("lane failure", _lane_outcome, "random_weighted", logging.WARNING, "Search lane ",
     "ValueError: lane trouble"),
    ("worker_loop_crashed",
     lambda mp: mp.setattr(L, "SearchContext", _raise(ValueError("no context"))), "template",
     logging.ERROR, "worker_loop_crashed", "ValueError: no context"),
    ("supervisor_loop_crashed", _supervisor_crash, "template", logging.ERROR, "supervisor_loop_crashed",
     "RuntimeError: threshold unreadable"),
    ("failure recording failed",
     lambda mp: mp.setattr(L, "SearchContext", _context_class(
         evaluate=_raise(ValueError("no evaluation")), _safe_record=_raise(RuntimeError("no record")))),
     "template", logging.WARNING, "Expression evaluation failure recording failed", "RuntimeError: no record"),
    ("analytics refresh failed",
     lambda mp: mp.setattr(L, "SearchContext", _context_class(refresh_analytics=_raise(KeyError("rows")))),
     "random_weighted", logging.DEBUG, "random_weighted analytics refresh failed", "KeyError: 'rows'"),
]


@pytest.mark.parametrize("arrange, template, level, first, error", [c[1:] for c in LOGGED_TRACEBACKS],
                         ids=[c[0] for c in LOGGED_TRACEBACKS])
def test_a_logged_traceback_is_rendered_without_the_line_cache_or_the_errors_code(
        platform, tmp_path, caplog, monkeypatch, arrange, template, level, first, error):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setattr(linecache, "cache", dict(linecache.cache))
    files = {MISSING} | {m.__file__ for name, m in list(sys.modules.items())
                          if name.startswith("brindlecap") and isinstance(getattr(m, "__file__", None), str)}
    del calls[:]
    if arrange:
        arrange(monkeypatch)
    if template == "template":
        def template(ctx):
            # The template fills the cache in its step, the module reached
            # without an import.
            _lazy_entries(json.decoder.re.enum.sys.modules["linecache"], files)
            yield run.UNKNOWN
    # As a template of an earlier search may have left it, where the failure
    # comes before any step.
    _lazy_entries(linecache, files)

    def lines():
        return [r for r in caplog.records if r.levelno == level and r.getMessage().startswith(first)]

    with run.onboarded(platform, tmp_path):
        import brindlecap.search_templates as templates

        handle = templates.search(template, n_jobs=3) if template == "random_weighted" else \
            L.search(template, n_jobs=1)
        try:
            assert wait_until(lines), (handle.status(), logged(caplog)[-20:])
        finally:
            assert stopped(handle)
    assert calls == []
    # A cause that repeats is written in full once, then as its count.
    full = [r for r in lines() if "\n" in r.getMessage()]
    counted = [r.getMessage() for r in lines() if "\n" not in r.getMessage()]
    assert full and all(re.search(r" \(\d+ times\)$", m) for m in counted), counted
    for record in full:
        assert not record.exc_info
        message = record.getMessage()
        assert message.startswith(first) and "\nTraceback (most recent call last):\n" in message, message
        assert message.endswith("\n" + error), message
    # A frame of this file where the error was raised here (the evaluator's
    # own are native), its line left out: the cache holds none as the cache
    # itself writes it.
    if arrange:
        assert any(f'File "{MISSING}", line ' in r.getMessage() for r in lines()), lines()[0].getMessage()
    assert all(SOURCE_LINE.strip() not in r.getMessage() for r in lines())
