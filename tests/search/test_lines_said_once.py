"""What a search says of a mistake that repeats, and of a stop that cannot
finish its waits: one line that names it, then a count, never a line at every
proposal, and never silence. Through `search()` with its own threads against
the loopback platform (the tiny era); the stderr of a child process that set
up no logging is what a user who set up none sees."""

from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import wait_until  # noqa: E402

from brindlecap import search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from tests.platform.conftest import era_root, platform  # noqa: E402,F401
from wait_support import DEADLINE  # noqa: E402

# A child process of its runs a search of its own (some 160 MB).
pytestmark = pytest.mark.search_processes

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_stop_says_what_it_waits_for_and_what_it_left_running(platform, tmp_path, caplog,
                                                               monkeypatch, n_jobs):
    # Each worker's join 2 s rather than 5: past the second stop() waits
    # before it says so, and the steps still sleep through every wait.
    join = 2
    monkeypatch.setattr(L, "STOP_WORKER_JOIN_SECONDS", float(join))
    # Every worker asleep in its step (a wait the interruption cannot
    # break) until the test lets them go, after stop() has returned.
    asleep, release = threading.Semaphore(0), threading.Event()

    def sleepy(ctx):
        asleep.release()
        release.wait(300)
        yield run.passing(0)

    workers = f"{n_jobs} worker{'s' if n_jobs > 1 else ''}"
    with run.onboarded(platform, tmp_path) as agent:
        with caplog.at_level(logging.WARNING, logger=L.logger.name):
            handle = L.search(sleepy, n_jobs=n_jobs)
            try:
                for _ in range(n_jobs):
                    assert asleep.acquire(timeout=60), handle.status()
                began = time.monotonic()
                handle.stop()
                returned, took = time.time(), time.monotonic() - began
                said = [r for r in caplog.records if r.getMessage().startswith("stop()")]
                status = handle.status()
            finally:
                release.set()
        # What it waited for, said while it waited, with the wait it may
        # still take: each worker is joined for up to its join, one after
        # the other, then the template is told to stop for 2 s more.
        assert [r.levelno for r in said] == [logging.WARNING, logging.WARNING], said
        each = f" for each of the search's {workers} in turn" if n_jobs > 1 else ""
        waiting = re.fullmatch(
            rf"stop\(\): waiting for the template 'sleepy' to return from its step on {workers} "
            rf"\(up to {join} s{each}, so stop\(\) may take up to (\d+) s more\)",
            said[0].getMessage())
        assert waiting, said[0].getMessage()
        # The steps sleep through every wait: stop() takes them all, and the
        # line said no less than what was left of them after it.
        assert took >= join * n_jobs + 2, took
        assert int(waiting[1]) >= join * (n_jobs - 1) + 2, waiting[1]
        # And no more than it said: from the line on, the waits it named; a
        # stop() that waited twice over takes twice as long, which a busy
        # machine's slower steps between the waits never reach.
        assert returned - said[0].created < 2 * int(waiting[1]), \
            (returned - said[0].created, waiting[1])
        left = said[1].getMessage()
        assert re.fullmatch(
            rf"stop\(\) returned after \d+ s with the template 'sleepy' still in its step on "
            rf"{workers}: the search stops once the step returns; status\(\)\.running stays true "
            r"until then", left), left
        assert status.running and status.errors == [left]
        assert wait_until(lambda: not handle.status().running), handle.status()
        assert wait_until(lambda: not [t for t in handle._worker_threads if t.is_alive()])
        # The steps were ended by the stop, not by a fault of the template.
        assert handle.status().errors == [left]
        assert not [r for r in caplog.records if "Search template" in r.getMessage()]


REFUSAL = ("stop() cannot be called from inside the search's own template: return from the "
           "template to end its run, and call stop() from the code that started the search "
           "(the search goes on)")


def test_stop_called_from_the_template_is_refused_with_nothing_done(platform, tmp_path, caplog):
    box, tried, caught = {}, threading.Event(), []

    def stops_itself(ctx):
        # A pass queued, then the search's own stop() from inside the step:
        # caught once, let through once (the run fails on it), then the
        # template goes on proposing.
        yield run.passing(0)
        handle = box.get("handle")
        while handle is None:
            time.sleep(0.01)
            handle = box.get("handle")
        if not caught:
            try:
                handle.stop()
            except RuntimeError as refused:
                caught.append(str(refused))
            finally:
                tried.set()
        elif len(caught) == 1:
            caught.append("let through")
            handle.stop()
        yield run.passing(1)

    with run.onboarded(platform, tmp_path) as agent:
        with caplog.at_level(logging.DEBUG, logger=L.logger.name):
            handle = L.search(stops_itself, n_jobs=1)
            box["handle"] = handle
            try:
                assert tried.wait(DEADLINE), handle.status()
                assert caught[0] == REFUSAL
                # The search goes on as before: the pass queued before the
                # refusal and the next are both sent, the template run again.
                assert wait_until(lambda: len(caught) >= 2), (caught, handle.status())
                assert wait_until(lambda: handle.status().submission_accepted >= 2), \
                    handle.status()
                status = handle.status()
                assert status.running and status.error_code is None
            finally:
                handle.stop()
        assert not handle.status().running
        messages = [r.getMessage() for r in caplog.records]
        # The refusal let through is the run's error, said with its words.
        assert handle.status().errors[0] == f"Search template 'stops_itself' raised RuntimeError: {REFUSAL}"
        assert not [m for m in messages if "Failed to finalise pending receipts" in m
                    or "cannot join current thread" in m or "during stop" in m], messages


def test_stop_called_on_the_searchs_own_threads_is_refused_and_the_search_goes_on(
        platform, tmp_path):
    # A handler of the agent's that stops the search on a line of the log
    # runs on whichever thread logs it: the search's workers and threads too.
    box, refused = {}, []

    class StopOnALine(logging.Handler):
        def emit(self, record):
            handle = box.get("handle")
            if handle is None or record.thread == threading.main_thread().ident:
                return
            try:
                handle.stop()
            except RuntimeError as error:
                refused.append((record.threadName, str(error)))

    catcher = StopOnALine(level=logging.DEBUG)
    with run.onboarded(platform, tmp_path) as agent:
        L.logger.addHandler(catcher)
        saved = L.logger.level
        L.logger.setLevel(logging.DEBUG)
        try:
            def two(ctx):
                yield run.passing(0)
                yield run.passing(1)

            handle = L.search(two, n_jobs=1)
            box["handle"] = handle
            try:
                assert wait_until(lambda: handle.status().submission_accepted >= 2), \
                    handle.status()
                assert wait_until(lambda: refused)
                status = handle.status()
                assert status.running and status.error_code is None, status
                box.clear()
                # A thread of the caller's, started once workers have ended
                # (each restart ends one), may be given an ended worker's
                # ident: its stop() is the caller's all the same.
                stopped = []
                caller = threading.Thread(target=lambda: stopped.append(handle.stop()))
                caller.start()
                caller.join(120)
                assert stopped == [None], "the caller's stop() was refused"
            finally:
                box.clear()
                handle.stop()
        finally:
            L.logger.removeHandler(catcher)
            L.logger.setLevel(saved)
    assert not handle.status().running
    said = {text for _, text in refused}
    assert {re.fullmatch(r"stop\(\) cannot be called from the search's own "
                         r"(worker|submission|polling|supervisor|era) thread: call stop\(\) from "
                         r"the code that started the search \(the search goes on\)", text)
            is not None for text in said} == {True}, said


# Every thread a search starts, by the name it is given, and the word its
# refusal names it by: the workers, the lanes the package's template runs
# beside its worker (one per further job), and the handle's four threads.
OWN_THREADS = [
    (r"worker_\d+", "worker"),
    (r"worker_\d+_lane_\d+", "lane"),
    (r"supervisor", "supervisor"),
    (r"era_thread", "era"),
    (r"submission_thread", "submission"),
    (r"polling_thread", "polling"),
]


def test_stop_on_every_thread_the_default_template_search_runs_is_refused(platform, tmp_path):
    # The package's default template at three jobs runs its graphs on its
    # worker and on two lanes. Code of the caller's runs on each thread the
    # search starts (a profiler's hook, set for every new thread, as a
    # logging handler runs on whichever thread logs): its stop() there is
    # refused by the thread's name, and the search goes on.
    started, refused, lock = threading.Event(), {}, threading.Lock()
    box = {}

    def first_call(frame, event, arg):
        sys.setprofile(None)
        name = threading.current_thread().name
        kind = next((k for pattern, k in OWN_THREADS if re.fullmatch(pattern, name)), None)
        if kind is None or not started.wait(120):
            return
        try:
            box["handle"].stop()
            outcome = "stopped"
        except RuntimeError as error:
            outcome = str(error)
        with lock:
            refused.setdefault(kind, set()).add(outcome)

    with run.onboarded(platform, tmp_path) as agent:
        # Set for every thread started from here on: the lanes start once
        # the template proposes.
        threading.setprofile(first_call)
        try:
            handle = templates.search(None, n_jobs=3)
            box["handle"] = handle
            started.set()
            assert wait_until(lambda: len(refused) == len(OWN_THREADS)), \
                (refused, [t.name for t in threading.enumerate()])
            threading.setprofile(None)
            assert wait_until(lambda: handle.status().total_evaluated >= 10), \
                handle.status()
            status = handle.status()
            assert status.running and status.error_code is None, status
            assert not [e for e in status.errors if "cannot join" in e or "stop()" in e], status
        finally:
            threading.setprofile(None)
            if "handle" in box:
                box["handle"].stop()
    assert refused == {kind: {f"stop() cannot be called from the search's own {kind} thread: "
                              f"call stop() from the code that started the search (the search "
                              f"goes on)"} for _, kind in OWN_THREADS}
    assert not handle.status().running
    # stop() waits a while for each thread (2 s); on a busy machine one may
    # end after it has returned, but end it does.
    assert wait_until(lambda: not [t for t in run.handle_threads(handle) if t.is_alive()]), \
        [t for t in run.handle_threads(handle) if t.is_alive()]


# A graph the evaluator refuses, proposed at every run: each cause in full
# once, naming what was wrong, then counted as the search stops.
R, S = "latitudinal_rank_688068", "longitudinal_accumulators_25c7fb"
ALPHA = {"type": "feature", "node": "alpha_a", "children": []}


def _smooth(window, window_type="int"):
    return {"type": "rotation", "node": R, "children": [
        {"type": "rotation", "node": S,
         "children": [ALPHA, {"type": window_type, "node": window, "children": []}]}]}


WINDOW = f"evaluate_expression_failed: ArityError: Window must be a positive integer for '{S}': got "
REFUSED = [
    ({"type": "rotation", "node": R, "children": [dict(ALPHA, node="Alpha_A")]},
     "evaluate_expression_failed: UnknownFeatureError: Unknown feature: Alpha_A; "
     "did you mean 'alpha_a'?"),
    # The vocabulary's record of a feature where its name was meant.
    ({"type": "rotation", "node": R, "children": [
        dict(ALPHA, node={"name": "alpha_a", "feature_family": "demo"})]},
     "evaluate_expression_failed: UnknownFeatureError: Unknown feature: {'name': 'alpha_a', "
     "'feature_family': 'demo'}. A feature node's \"node\" is the feature's name, not its record from the "
     "vocabulary: write \"node\": 'alpha_a'"),
    ({"type": "rotation", "node": R, "children": [
        {"type": "rotation", "node": S.upper(),
         "children": [ALPHA, {"type": "int", "node": 5, "children": []}]}]},
     f"evaluate_expression_failed: UnknownFunctionError: Unknown function: {S.upper()}; "
     f"did you mean '{S}'?"),
    (_smooth("5"), WINDOW + "the text '5': write it as {\"type\": \"int\", \"node\": 5, \"children\": []}"),
    (_smooth(0), WINDOW + "0"),
    (_smooth(-5), WINDOW + "-5"),
    (_smooth(10 ** 12), "evaluate_expression_failed: LookbackExceededError: Graph requires "
                        "1000000000000 minutes lookback, max allowed is 60"),
    ({"type": "rotation", "node": R, "children": [
        {"type": "rotation", "node": S, "children": [ALPHA]}]},
     f"evaluate_expression_failed: ArityError: Stateful function {S} requires a window "
     f"parameter: Function {S} expects 1 config inputs, got 0; its children are its data inputs, "
     'then its parameters (window: int), each a node such as {"type": "int", "node": 5, '
     '"children": []}'),
    ({"type": "rotation", "node": R, "children": [ALPHA, ALPHA]},
     f"evaluate_expression_failed: ArityError: Function {R} expects 1 data inputs, got 2"),
    # The root's operator in the wrong case: refused before the evaluator,
    # told the same way.
    ({"type": "rotation", "node": R.upper(), "children": [ALPHA]},
     f"Search template 'same_every_run' proposed a graph that does not build: unknown function "
     f"'{R.upper()}' at the graph's root (a rotation node): the era's vocabulary has no function "
     f"of that name; did you mean '{R}'?"),
]


def test_a_graph_the_evaluator_refuses_at_every_run_is_said_once_then_counted(
        platform, tmp_path, caplog):
    def same_every_run(ctx):
        for graph, _ in REFUSED:
            yield graph

    def lines(line):
        return [r.getMessage() for r in caplog.records
                if r.getMessage() == line or r.getMessage().startswith(line + " (")]

    with run.onboarded(platform, tmp_path) as agent:
        with caplog.at_level(logging.WARNING, logger=L.logger.name):
            handle = L.search(same_every_run, n_jobs=1)
            try:
                # Each graph refused on many runs: once in full while it goes on.
                assert wait_until(lambda: handle.status().total_evaluated >= 5 * len(REFUSED)), handle.status()
                for _, line in REFUSED:
                    said = lines(line)
                    assert said and said[0] == line and said.count(line) == 1, said
            finally:
                handle.stop()
        # As the search stops, each cause's count: the first line in full,
        # every later one its count (once a minute while it goes on, then as
        # the search stops), never the full line again.
        for _, line in REFUSED:
            said = lines(line)
            assert said[0] == line and said.count(line) == 1, said
            counts = [re.fullmatch(re.escape(line) + r" \((\d+) times\)", later)
                      for later in said[1:]]
            assert counts and all(counts), said
            counts = [int(c[1]) for c in counts]
            assert counts == sorted(counts) and counts[-1] >= 5, said
        logged = [m for m in (r.getMessage() for r in caplog.records)
                  if m.startswith(("evaluate_expression_failed",
                                   "Search template 'same_every_run' proposed a graph"))]
        assert len(logged) == sum(len(lines(line)) for _, line in REFUSED), logged


DRIVER = textwrap.dedent("""
    import json, sys, time
    url, data_dir, here = sys.argv[1:4]
    sys.path.insert(0, here)
    import brindlecap.joinflow as joinflow
    from devtools.platform.testing import DEFAULT_INVITE_CODE
    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
    from brindlecap.search_templates import _legacy
    from search_kill_driver import candidate

    good = candidate(0)
    # The slip of a template that misspells a key: refused at every proposal.
    bad = {"typ": "rotation", "node": good["node"], "children": good["children"]}

    def again(ctx):
        while True:
            yield bad
            yield good
            time.sleep(0.01)

    handle = _legacy.search(again, n_jobs=1)
    end = time.monotonic() + 600
    while time.monotonic() < end:
        status = handle.status()
        if status.total_evaluated >= 40 and status.repeats_skipped >= 40:
            break
        time.sleep(0.05)
    handle.stop()
    status = handle.status()
    print(json.dumps({"evaluated": status.total_evaluated, "repeats": status.repeats_skipped,
                      "era": status.era}), flush=True)
""")


def test_a_refused_graph_and_a_passed_graph_proposed_again_are_said_once_then_counted(
        platform, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = str(ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", DRIVER, platform.url, str(tmp_path / "agent"),
                           str(HERE)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=DEADLINE)
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen["evaluated"] >= 40 and seen["repeats"] >= 40, seen
    lines = done.stderr.splitlines()
    refused = [line for line in lines if line.startswith("invalid_input: ")]
    passed = [line for line in lines if line.startswith("Graph already passed in era")]
    detail = ("invalid_input: Graph root has the key 'typ', which is not one of 'type', 'node', "
              "'children': did you mean 'type'?")
    # The first in full, then, as the search stops, how often it came: every
    # refusal but the graph that passed, every repeat of that graph.
    assert refused == [detail, f"{detail} ({seen['evaluated'] - 1} times)"], refused
    head = f"Graph already passed in era {seen['era']}, not evaluated again: "
    assert len(passed) == 2 and all(line.startswith(head) for line in passed), passed
    assert passed[1].endswith(f" ({seen['repeats']} times)"), passed
    assert "alpha_a" in passed[0]
