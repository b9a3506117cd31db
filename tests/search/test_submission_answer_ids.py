"""The id a platform's answer gives an accepted submission, before anything
of it is stored: an answer whose submission_id is no id the store can keep
(NaN, a number, an id given to another submission, a path, a lone surrogate,
a text of megabytes) is the platform's fault. It is named in one counted
error line, nothing of it is stored, and the payload stays queued and is sent
again, so the pass is recorded once the platform answers well, in the same
search or in the next. The search goes on, and stop() and status() answer
after any end of it, one with BACKGROUND_TASK_FAILED from the submission path
too; so does an interpreter that exits with the search running (a child
process).

Through `search()` with its own threads against the loopback platform (the
tiny era), with the tracking store and the platform's records as witnesses.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Proposals, Store, graph_key, passing, wait_until  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("answer-ids-era")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "answer_ids_driver.py")
PLATFORM_ID = re.compile(r"sig-\d{6,}")
COUNT = re.compile(r" \((\d+) times\)$")


# One agent for every case of the module (on SQLite).
agent = run.sqlite_agent("answer-ids-agent")


def answer_with(platform, text, times):
    """The platform's next `times` answers to a signal submission are `text`
    (status 202), made before the platform records anything. Armed on the
    platform's state directly: an 8 MB text is past what its admin surface
    takes in one request."""
    platform.state.add_fault({"action": "body", "match": {"path": "/signals", "method": "POST"},
                              "times": times, "text": text, "status": 202})


def refusal_line(what):
    return (f"submission answer refused: the platform's submission_id {what}; the payload "
            "stays queued and is sent again")


def refusals(errors):
    """How many answers the refusal lines of `errors` count."""
    total = 0
    for line in errors:
        if line.startswith("submission answer refused: "):
            counted = COUNT.search(line)
            total += int(counted.group(1)) if counted else 1
    return total


def short_waits(handle):
    """Keeps the submission back-off short, so that the test runs in seconds;
    the doubling stays the handle's own. Returns True, to sit in a wait."""
    with handle._lock:
        handle._submission_backoff_seconds = min(handle._submission_backoff_seconds, 0.2)
        handle._submission_backoff_until = min(handle._submission_backoff_until,
                                               time.monotonic() + 0.2)
    return True


def eval_of(store, graph):
    found = [e for e in store.evaluations() if graph_key(json.loads(e["graph"])) == graph_key(graph)]
    assert len(found) == 1, found
    return found[0]


def recorded(store, graph):
    """The submission id recorded for `graph`'s pass, or None."""
    evals = {graph_key(json.loads(e["graph"])): e["eval_id"] for e in store.evaluations()}
    eval_id = evals.get(graph_key(graph))
    return None if eval_id is None else store.statuses().get(eval_id, (None, None))[0]


def sent_once(platform, agent, store, graphs):
    """Each graph's pass is one submission at the platform, and its status row
    names that submission; every status row holds an id of the platform's."""
    held = run.platform_submissions(platform, agent.address)
    for graph in graphs:
        ids = [sid for sid, (key, _era, _final) in held.items() if key == graph_key(graph)]
        assert len(ids) == 1, (graph, ids)
        assert recorded(store, graph) == ids[0]
    for sid, _status in store.statuses().values():
        assert PLATFORM_ID.fullmatch(sid) or sid.startswith("local-rejected-"), sid


def assert_answers_after_the_end(handle):
    """stop() returns, a second stop() too, and status() gives the final
    status (running false); the module has no active search."""
    handle.stop()
    handle.stop()
    final = handle.status()
    assert final.running is False
    with pytest.raises(L.SearchError) as raised:
        L.status()
    assert raised.value.error_code == "NO_ACTIVE_SEARCH"
    return final


# ------------------------------------------------------------ every answer NaN


def test_a_platform_answering_nan_ids_leaves_the_pass_queued_and_the_next_search_sends_it(
        platform, agent):
    """The platform answers every submission with {"submission_id": NaN}:
    nothing of the answer is stored (no row, no NOT NULL failure), the
    failure is the platform's, named in one counted line, and no failure of
    the store is counted; the search goes on and stop() answers. The pass
    stays queued, and the next search sends it once the platform answers
    well."""
    graph = passing(60)
    store = Store(agent.tracker)
    answer_with(platform, '{"submission_id": NaN}', times=1_000_000)
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: short_waits(handle) and refusals(handle.status().errors) >= 4,
                          timeout=90), handle.status()
        during = handle.status()
        failures = handle._submission_failures
        fatal = handle._fatal_error
    finally:
        done.set()
        with platform.state.lock:
            platform.state.faults.clear()
    assert fatal is None and during.running is True
    assert failures == 0
    [line] = during.errors
    assert COUNT.sub("", line) == refusal_line("is a float (nan), not text"), line
    passed = eval_of(store, graph)
    assert passed["passed"] and not passed["submitted"]
    assert store.statuses() == {} or passed["eval_id"] not in store.statuses()
    final = assert_answers_after_the_end(handle)
    assert not any("NOT NULL" in e or "NoneType" in e for e in final.errors), final.errors
    assert store.waiting() == 1

    # The next search: the platform answers well now, and the queued pass is
    # sent and recorded under the platform's id.
    done = threading.Event()
    handle = L.search(Proposals([done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: short_waits(handle) and recorded(store, graph), timeout=90), \
            handle.status()
        assert wait_until(lambda: store.waiting() == 0)
        errors = handle.status().errors
    finally:
        done.set()
        assert_answers_after_the_end(handle)
    assert errors == []
    sent_once(platform, agent, store, [graph])
    assert eval_of(store, graph)["submitted"]
    store.close()


# ------------------------------------------------------------ a table of answers


def _number(first_sid, first_eval):
    return '{"submission_id": 12345}', "is an int (12345), not text"


def _given(first_sid, first_eval):
    return (json.dumps({"submission_id": first_sid}),
            f"{first_sid!r} was given to another submission already (signal eval_id {first_eval})")


def _path(first_sid, first_eval):
    return ('{"submission_id": "../../receipts/../../etc/passwd"}',
            "holds a character no id has ('/'): '../../receipts/../../etc/passwd'")


def _surrogate(first_sid, first_eval):
    return ('{"submission_id": "sig-\\ud800"}',
            "holds text that cannot be encoded (a lone surrogate): " + repr("sig-\ud800"))


def _huge(first_sid, first_eval):
    size = 8 * 1024 * 1024
    return ('{"submission_id": "' + "x" * size + '"}',
            f"is {size} characters long, more than 128: " + repr("x" * 40) + "...")


BAD_ANSWERS = {
    "a number": _number,
    "an id it already gave": _given,
    "a path": _path,
    "a lone surrogate": _surrogate,
    "an 8 MB text": _huge,
}


@pytest.mark.parametrize("case", list(BAD_ANSWERS))
def test_an_answer_without_a_usable_id_is_refused_and_the_pass_is_sent_again(platform, agent, case):
    """A first pass is recorded; the platform then answers the second pass's
    sends twice with an unusable id: one line counts both refusals and names
    the field and what was wrong (cut, encodable), no row holds a bad id, and
    the second pass is sent again and recorded under the platform's own id
    once the platform answers well, in the same search."""
    index = 70 + 2 * list(BAD_ANSWERS).index(case)
    first, second = passing(index), passing(index + 1)
    store = Store(agent.tracker)
    gate, done = threading.Event(), threading.Event()
    handle = L.search(Proposals([first, gate.wait, second, done.wait]), n_jobs=1)
    try:
        # The bad answers are armed once the first pass is recorded.
        assert wait_until(lambda: short_waits(handle) and recorded(store, first), timeout=90), \
            handle.status()
        text, what = BAD_ANSWERS[case](recorded(store, first), eval_of(store, first)["eval_id"])
        answer_with(platform, text, times=2)
        gate.set()
        assert wait_until(lambda: short_waits(handle) and recorded(store, second), timeout=120), \
            handle.status()
        errors = handle.status().errors
        failures = handle._submission_failures
    finally:
        gate.set()
        done.set()
        with platform.state.lock:
            platform.state.faults.clear()
        assert_answers_after_the_end(handle)
    assert errors == [refusal_line(what) + " (2 times)"], errors
    assert all(len(e) < 600 and e.encode("utf-8") for e in errors)
    assert failures == 0
    assert store.waiting() == 0
    sent_once(platform, agent, store, [first, second])
    store.close()


# ------------------------------------------------------------ a search the submission path ended


def test_stop_and_status_answer_after_the_submission_path_ended_the_search(
        platform, agent, monkeypatch):
    """The tracking store refuses every status row (a trigger of the
    database's own): the accepted pass's receipt is kept in the journal, and
    the failures of its record end the search with BACKGROUND_TASK_FAILED.
    status() then raises that error, stop() returns (its own finalisation
    fails the same way and is logged), and status() still answers after it;
    the next search, on a store that takes rows again, records the receipt
    from the journal under the platform's id, without sending it again."""
    graph = passing(90)
    # The submission thread ends on the failure accounting's error, as a
    # component that failed ten times in a row does: kept here to be checked.
    ended_threads = []
    monkeypatch.setattr(threading, "excepthook",
                        lambda args: ended_threads.append((args.thread.name, args.exc_value)))
    store = Store(agent.tracker)
    store.rows("CREATE TRIGGER refuse_status_rows BEFORE INSERT ON signal_submission_status "
               "BEGIN SELECT RAISE(ABORT, 'the store refuses status rows'); END")
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: short_waits(handle) and handle._fatal_error is not None,
                          timeout=120), handle.status()
        with pytest.raises(L.SearchError) as ended:
            handle.status()
    finally:
        done.set()
        handle.stop()
        store.rows("DROP TRIGGER refuse_status_rows")
    assert ended.value.error_code == "BACKGROUND_TASK_FAILED"
    with pytest.raises(L.SearchError) as after:
        handle.status()
    assert after.value.error_code == "BACKGROUND_TASK_FAILED"
    handle.stop()
    assert handle._stopped and recorded(store, graph) is None
    assert [(name, str(exc)) for name, exc in ended_threads] == [
        ("submission_thread", "submission infrastructure failed 10 consecutive times")]
    held = [sid for sid, (key, _e, _f) in run.platform_submissions(platform, agent.address).items()
            if key == graph_key(graph)]
    assert len(held) == 1

    since = run.log_position(platform)
    done = threading.Event()
    handle = L.search(Proposals([done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: recorded(store, graph), timeout=90), handle.status()
    finally:
        done.set()
        assert_answers_after_the_end(handle)
    assert recorded(store, graph) == held[0]
    assert run.signal_posts(platform, since) == []
    store.close()


# ------------------------------------------------------------ the interpreter's exit


def _child(folder, mode):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    folder.mkdir()
    return subprocess.Popen([sys.executable, DRIVER, str(folder), mode], cwd=folder, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


EXIT_MODES = {
    # The README's session, its platform answering every submission with NaN.
    "stop": "the session stops the search, then the interpreter exits",
    "exit": "the interpreter exits with the search running",
    # Its store refusing every status row: the search ends with
    # BACKGROUND_TASK_FAILED from the submission path.
    "failed": "the session stops the failed search, then the interpreter exits",
}


def test_the_interpreter_exits_cleanly_after_a_platform_answering_nan_ids(tmp_path):
    procs = {mode: _child(tmp_path / mode, mode) for mode in EXIT_MODES}
    for mode, proc in procs.items():
        try:
            out, err = proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        assert proc.returncode == 0, (mode, proc.returncode, err[-3000:])
        lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        assert lines, (mode, out, err[-3000:])
        got = lines[-1]
        assert "Failed to stop search handle at exit" not in err, (mode, err[-3000:])
        if mode == "failed":
            assert got == {"code": "BACKGROUND_TASK_FAILED", "stopped": True,
                           "code_after_stop": "BACKGROUND_TASK_FAILED"}, got
            continue
        assert got["refused"] >= 2 and got["running"] is True and got["rows"] == 0, (mode, got)
        if mode == "stop":
            assert got["stopped"] is True and got["final_running"] is False, got
        for said in ("Traceback", "NOT NULL", "has no attribute 'execute'",
                     "BackgroundInfrastructureError"):
            assert said not in err, (mode, said, err[-3000:])
