"""The id a platform's answer gives an accepted submission. Platforms name
submissions as they like ("sig:000001", "signals/000001", "urn:uuid:…", a
number): any id that can be kept is recorded as the platform gave it (a
number as its decimal text), polled under it and replayed from the journal.
An answer whose submission_id is no id at all (NaN, a lone surrogate, a text
of megabytes) or one already given to another submission is the platform's
fault, as an answer without an id is: the platform cannot answer the pass
yet. Nothing of it is stored, the submission path holds back its back-off
step, one counted line names the answer and the wait, and the pass waits in
a retry row behind the other passes, spending no retry, until the platform
names it (or the search stops). The search goes on, and stop() and status()
answer after any end of it, one with BACKGROUND_TASK_FAILED from the
submission path too; so does an interpreter that exits with the search
running (a child process).

Through `search()` with its own threads against the loopback platform (the
tiny era), with the tracking store and the platform's records as witnesses.
"""

from __future__ import annotations

import functools
import json
import os
import re
import subprocess
import sys
import threading
import time
import uuid

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import quick_verdicts  # noqa: E402,F401
from search_run_support import (Proposals, Store, found, graph_key, passing, recorded,  # noqa: E402
                                retries_due, sent_once, short_waits, wait_until)

from brindlecap.search_templates import _legacy as L  # noqa: E402
from wait_support import DEADLINE  # noqa: E402
from child_support import two_at_a_time  # noqa: E402

pytestmark = pytest.mark.search_processes

platform = run.two_era_platform("answer-ids-era")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "answer_ids_driver.py")
COUNT = re.compile(r" \((\d+) times\)$")
HELD = ("The submissions are held back by answers without a usable id (the platform's "
        "submission_id ")


# One agent for every case of the module (on SQLite).
agent = run.sqlite_agent("answer-ids-agent")


def answer_with(platform, text, times):
    """The platform's next `times` answers to a signal submission are `text`
    (status 202), made before the platform records anything. Armed on the
    platform's state directly: an 8 MB text is past what its admin surface
    takes in one request."""
    platform.state.add_fault({"action": "body", "match": {"path": "/signals", "method": "POST"},
                              "times": times, "text": text, "status": 202})


def held_line(what):
    """The line of the path held back by such answers, up to its wait."""
    return HELD + what + ") since "


def held_over(what):
    return (f"The submissions held back by answers without a usable id (the platform's "
            f"submission_id {what}) over at ")


def refusals(errors):
    """How many answers without a usable id the held lines of `errors` count."""
    total = 0
    for line in errors:
        if line.startswith(HELD) or line.startswith(
                "The submissions held back by answers without a usable id"):
            counted = COUNT.search(line)
            total += int(counted.group(1)) if counted else 1
    return total


def eval_of(store, graph):
    found = [e for e in store.evaluations() if graph_key(json.loads(e["graph"])) == graph_key(graph)]
    assert len(found) == 1, found
    return found[0]


def status_of(store, graph):
    eval_id = eval_of(store, graph)["eval_id"]
    return store.statuses().get(eval_id, (None, None))[1]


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


# ------------------------------------------------------------ ids of every form


def _kept_ids():
    one = str(uuid.uuid4())
    return {
        "colon": "sig:000001",
        "path": "signals/000001",
        "urn": f"urn:uuid:{one}",
        "braced uuid": "{" + str(uuid.uuid4()) + "}",
        "base64": "c2lnLTAwMDAwMQ==",
        "underscore first": "_sig-000001",
        "129 characters": "y" * 129,
        "query and fragment": "sig?x=1&y=2#frag",
        "percent and blank": "50%/a b+c",
        "1024 characters": "z" * 1024,
        "300 letters of 2 bytes": "\u00e9" * 300,
        "a number": 4242,
    }


def test_a_platform_s_ids_of_every_form_are_recorded_polled_and_found(platform, agent):
    """The platform names each pass's submission otherwise than the loopback
    platform's "sig-000042": each pass is sent once, recorded under its id
    (a number as its decimal text), polled under it (the poll's path quotes
    it whole) until the platform's verdict is recorded; nothing is refused
    and the search goes on."""
    ids = _kept_ids()
    graphs = [passing(100 + i) for i in range(len(ids))]
    store = Store(agent.tracker)
    with platform.state.lock:
        platform.state.next_ids = list(ids.values())
    try:
        status, _final = run.search_until_found(store, graphs,
                                                end=assert_answers_after_the_end)
    finally:
        with platform.state.lock:
            platform.state.next_ids = []
    assert status.error_code is None and status.errors == [], status.errors
    assert sorted(recorded(store, g) for g in graphs) == sorted(str(i) for i in ids.values())
    sent_once(platform, agent, store, graphs)
    with platform.state.lock:
        polls = {str(s.submission_id): s.polls for s in platform.state.submissions.values()}
    assert all(polls[str(i)] >= 1 for i in ids.values()), polls
    assert store.waiting() == 0
    store.close()


# ------------------------------------------------------------ every answer NaN


def test_a_platform_answering_nan_ids_defers_the_pass_and_records_it_once_answered_well(
        platform, agent):
    """The platform answers a pass's first three sends with
    {"submission_id": NaN}: nothing of the answer is stored (no row, no NOT
    NULL failure), the failure is the platform's, named in one counted line,
    no failure of the store is counted; the pass waits in its retry row,
    spending no retry. Once the platform answers well the replay records it
    under the platform's id, in the same search, and the line says the wait
    is over."""
    graph = passing(60)
    store = Store(agent.tracker)
    answer_with(platform, '{"submission_id": NaN}', times=3)
    done = threading.Event()
    handle = L.search(Proposals([graph, done.wait]), n_jobs=1)
    counts = set()

    def settle(enough):
        counts.update(c for (c,) in store.rows("SELECT retry_count FROM signal_submission_retry"))
        return short_waits(handle) and retries_due(store) and enough()
    try:
        assert wait_until(lambda: settle(lambda: refusals(handle.status().errors) >= 3)), handle.status()
        during = handle.status()
        failures = handle._submission_failures
        fatal = handle._fatal_error
        assert wait_until(lambda: settle(lambda: recorded(store, graph))), \
            handle.status()
        errors = handle.status().errors
    finally:
        done.set()
        with platform.state.lock:
            platform.state.faults.clear()
        final = assert_answers_after_the_end(handle)
    assert fatal is None and during.running is True
    assert failures == 0 and counts <= {0}, counts
    what = "is a float (nan), not text"
    assert [e.startswith(held_line(what)) for e in during.errors] == [True], during.errors
    assert [e.startswith(held_over(what)) and e.endswith(" (3 times)") for e in errors] == [True], \
        errors
    assert not any("NOT NULL" in e or "NoneType" in e for e in final.errors), final.errors
    sent_once(platform, agent, store, [graph])
    assert eval_of(store, graph)["submitted"] and store.waiting() == 0
    store.close()


# ------------------------------------------------------------ a table of answers


def _given(first_sid, first_eval):
    return (json.dumps({"submission_id": first_sid}),
            f"{first_sid!r} was given to another submission already (signal eval_id {first_eval})")


def _surrogate(first_sid, first_eval):
    return ('{"submission_id": "sig-\\ud800"}',
            "holds text that cannot be encoded (a lone surrogate): " + repr("sig-\ud800"))


def _nul(first_sid, first_eval):
    return ('{"submission_id": "sig-\\u0000-1"}', "holds a NUL character: " + repr("sig-\x00-1"))


def _empty(first_sid, first_eval):
    return ('{"submission_id": ""}', "is empty")


def _true(first_sid, first_eval):
    return ('{"submission_id": true}', "is a bool (True), not text")


def _huge(first_sid, first_eval):
    size = 8 * 1024 * 1024
    return ('{"submission_id": "' + "x" * size + '"}',
            f"is {size} characters long, more than 4096: " + repr("x" * 40) + "...")


BAD_ANSWERS = {
    "an id it already gave": _given,
    "a lone surrogate": _surrogate,
    "a NUL": _nul,
    "an empty id": _empty,
    "a bool": _true,
    "an 8 MB text": _huge,
}


@pytest.mark.parametrize("case", list(BAD_ANSWERS))
def test_an_answer_without_an_id_to_keep_defers_the_pass_until_it_is_answered_well(
        platform, agent, case):
    """A first pass is recorded; the platform then answers the second pass's
    sends twice with no id the search keeps: one line counts both answers
    and names the field and what was wrong (cut, encodable), no row holds a
    bad id, and the second pass is sent again and recorded under the
    platform's own id once the platform answers well, in the same search;
    the line then says the wait is over.
    (An empty id is the answer without an id, named as the others are.)"""
    index = 70 + 2 * list(BAD_ANSWERS).index(case)
    first, second = passing(index), passing(index + 1)
    store = Store(agent.tracker)
    gate, done = threading.Event(), threading.Event()
    handle = L.search(Proposals([first, gate.wait, second, done.wait]), n_jobs=1)
    try:
        # The bad answers are armed once the first pass is recorded.
        assert wait_until(lambda: short_waits(handle) and recorded(store, first)), \
            handle.status()
        text, what = BAD_ANSWERS[case](recorded(store, first), eval_of(store, first)["eval_id"])
        answer_with(platform, text, times=2)
        gate.set()
        assert wait_until(lambda: short_waits(handle) and retries_due(store)
                          and recorded(store, second)), handle.status()
        errors = handle.status().errors
        failures = handle._submission_failures
    finally:
        gate.set()
        done.set()
        with platform.state.lock:
            platform.state.faults.clear()
        assert_answers_after_the_end(handle)
    assert [e.startswith(held_over(what)) and e.endswith(" (2 times)") for e in errors] == [True], \
        errors
    assert all(len(e) < 600 and e.encode("utf-8") for e in errors)
    assert failures == 0
    assert store.waiting() == 0
    sent_once(platform, agent, store, [first, second])
    assert recorded(store, second).startswith("sig-")
    store.close()


# ------------------------------------------------------------ one refused pass among others


def test_a_pass_answered_with_another_s_id_holds_back_no_other_pass(platform, agent):
    """The platform answers one pass with an id it already gave another, and
    a replay of that pass's key gives it every time; 4 more passes follow.
    The pass waits in a retry row behind them, so the 4 are sent and
    recorded; it is replayed with its key, spending no retry, and never
    rejected locally: at the stop it waits in its row for the next search,
    and the line names the platform's answer."""
    first, refused_pass = passing(120), passing(121)
    others = [passing(122 + i) for i in range(4)]
    store = Store(agent.tracker)
    gate, done = threading.Event(), threading.Event()
    handle = L.search(Proposals([first, gate.wait, refused_pass] + others + [done.wait]), n_jobs=1)
    try:
        assert wait_until(lambda: recorded(store, first)), handle.status()
        given = recorded(store, first)
        with platform.state.lock:
            platform.state.next_ids = [given]
        since = run.log_position(platform)
        gate.set()
        assert wait_until(lambda: short_waits(handle) and all(recorded(store, g) for g in others)), (handle.status(), store.statuses())
        # Replayed a few times more, each due at once here.
        assert wait_until(lambda: short_waits(handle) and retries_due(store)
                          and refusals(handle.status().errors) >= 7), handle.status()
        status = handle.status()
    finally:
        gate.set()
        done.set()
        with platform.state.lock:
            platform.state.next_ids = []
        assert_answers_after_the_end(handle)
    posts = run.signal_posts(platform, since)
    first_eval = eval_of(store, first)["eval_id"]
    what = f"{given!r} was given to another submission already (signal eval_id {first_eval})"
    assert status.error_code is None
    assert all(e.startswith(held_line(what)) or e.startswith(held_over(what))
               for e in status.errors), status.errors
    assert len(status.errors) == 1, status.errors
    # Past the five retries of a pass, and it waits for the next search.
    assert store.rows("SELECT last_rejection_reason, retry_count FROM signal_submission_retry") \
        == [("no_usable_id", 0)]
    assert status_of(store, refused_pass) is None
    # The platform replays that key with the other's id for good: the row
    # goes, so that the module's later searches are not held back by it.
    store.rows("DELETE FROM signal_submission_retry")
    assert len(posts) >= 7 + len(others), posts
    sent_once(platform, agent, store, [first] + others)
    assert recorded(store, first) == given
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
        assert wait_until(lambda: short_waits(handle) and handle._fatal_error is not None), handle.status()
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
        assert wait_until(lambda: recorded(store, graph)), handle.status()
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


@pytest.mark.many_children
def test_the_interpreter_exits_cleanly_after_a_platform_answering_nan_ids(tmp_path):
    procs = two_at_a_time(functools.partial(_child, tmp_path / mode, mode) for mode in EXIT_MODES)
    for mode, proc in zip(EXIT_MODES, procs):
        try:
            out, err = proc.communicate(timeout=DEADLINE)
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
