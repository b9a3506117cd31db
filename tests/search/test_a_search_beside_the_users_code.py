"""A search beside the user's own code in a fresh process against the
loopback platform: a logging handler or filter of the user's that raises
ends no thread of the search and loses no graph, the lines it refused kept
in the status; a child forked under a running search exits cleanly, its
handle saying that the search is the parent's; a run that yields the graphs
it had judged again and again is said within seconds and records each once;
an ended search's figures stay as they were at its end."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_a_newcomers_search import session  # noqa: E402

pytestmark = pytest.mark.search_processes

# ------------------------------------------------------------ a logging handler or filter that raises

RAISING_LOGGING = """
    import logging

    class Raising(logging.Handler):
        def emit(self, record):
            raise RuntimeError("my handler's bug")

    class Picky(logging.Filter):
        def filter(self, record):
            if record.name.startswith("brindlecap"):
                raise ValueError("my filter's bug")
            return True

    from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY
    BETA = PNL_ENGINE_REGISTRY["betasplit"]

    class OneFactor:
        k = 1

        def get_loading_matrix_at(self, t):
            # The second factor's loadings all zero: the solve is singular.
            return __import__("numpy").array([[1.0, 0.0], [1.0, 0.0], [1.0, 0.0]])

    def template(ctx):
        yield rank(feature("no_such"))
        yield rank(feature("alpha_a"))
        yield rank(feature("noise"))

    picky = logging.StreamHandler(sys.stderr)
    picky.addFilter(Picky())
    for label, handler in (("emit", Raising()), ("filter", picky)):
        root = logging.getLogger()
        root.addHandler(handler)
        try:
            handle = search(template)
            try:
                before = handle.status().total_evaluated  # the store's, from the search before
                # Past the worker's 20 runs (two rows each: a run records
                # the graphs it yields again once), its replacement's, and
                # a poll.
                until(lambda: handle.status().total_evaluated >= before + 60
                      and handle.status().last_poll_time is not None)
                # An engine's warning beside the search (a singular factor
                # solve, from this thread): the tick still computed.
                said[label + " tick"] = attempt(lambda: BETA.compute_tick(
                    [1.0, 1.0, 1.0], [0.1, 0.2, 0.3], None, None, [1.0, 1.0, 0.5], None,
                    OneFactor(), {"t": 7}))
                st = handle.status()
                tracker = SearchTracker(work + "/agent")
                rows = tracker.era_signal_evaluations(st.era)
                tracker.close()
                said[label] = {
                    "running": st.running, "crashes": st.crash_count, "errors": list(st.errors),
                    "graphs": sorted({r[0] for r in rows}),
                    "threads": sorted(t.name for t in __import__("threading").enumerate()
                                      if t.name in ("supervisor", "polling_thread",
                                                    "submission_thread")
                                      or t.name.startswith("worker_"))}
            finally:
                handle.stop()
        finally:
            root.removeHandler(handler)
"""


@pytest.fixture(scope="module")
def raising_logging(tmp_path_factory):
    return session(tmp_path_factory.mktemp("raising-logging"), RAISING_LOGGING)


@pytest.mark.parametrize("label, raised", [
    ("emit", "RuntimeError: my handler's bug (in emit, <string> line "),
    ("filter", "ValueError: my filter's bug (in filter, <string> line "),
])
def test_a_logging_handler_or_filter_that_raises_ends_no_thread_and_its_lines_are_kept(
        raising_logging, label, raised):
    said, stderr = raising_logging
    seen = said[label]
    assert "Exception in thread" not in stderr, stderr
    assert seen["running"] is True and seen["crashes"] == 0, seen
    # Every thread of the search still runs: the workers, the supervisor
    # that replaces them, the submission and polling threads.
    assert {"supervisor", "polling_thread", "submission_thread"} <= set(seen["threads"]), seen
    assert any(name.startswith("worker_") for name in seen["threads"]), seen
    # No graph lost: each of the three has its row, the refused one too.
    assert len(seen["graphs"]) == 3, seen
    assert any("no_such" in g for g in seen["graphs"]), seen
    # What the logging refused is in the status, with the error, where it
    # was raised, the line itself and the fix.
    refused = [e for e in seen["errors"] if e.startswith("Not logged:")]
    assert refused, seen["errors"]
    assert refused[0].startswith(f"Not logged: the program's logging raised {raised}"), refused
    assert ") on this " in refused[0]
    assert ("the search goes on without it: mend that logging handler or filter so that it does "
            "not raise (logging's own handlers keep their errors with Handler.handleError). "
            "The line: ") in refused[0]
    assert any(e.endswith("The line: evaluate_expression_failed: UnknownFeatureError: Unknown "
                          "feature: no_such") for e in refused), refused
    # A search started after keeps none of an earlier search's lines.
    if label == "filter":
        assert not any("my handler's bug" in e for e in seen["errors"]), seen["errors"]


@pytest.mark.parametrize("label", ["emit", "filter"])
def test_an_engines_line_the_users_logging_refuses_keeps_the_tick_and_is_in_the_status(
        raising_logging, label):
    said, stderr = raising_logging
    assert said[label + " tick"] == ["ok", "(array([0., 0., 0.]), {'t': 8})"], said
    assert any(e.startswith("Not logged: the program's logging raised ")
               and e.endswith("The line: betasplit_singular t=7 error=Singular matrix")
               for e in said[label]["errors"]), said[label]["errors"]


# ------------------------------------------------------------ a child forked under a running search

FORKED = """
    import multiprocessing

    def template(ctx):
        while True:
            for name in ("alpha_a", "noise", "alpha_b"):
                yield rank(feature(name))

    def in_child(handle, touch, w):
        if touch:
            st = handle.status()
            handle.stop()  # does nothing here: the search is the parent's
            os.write(w, json.dumps([st.running, list(st.errors)]).encode())

    def waited(pid, read_end):
        end = time.monotonic() + 120
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            status = "hung"
        out = b""
        while chunk := os.read(read_end, 65536):
            out += chunk
        os.close(read_end)
        return [status, out.decode()]

    handle = search(template)
    try:
        until(lambda: handle.status().total_evaluated >= 2)
        said["parent"] = os.getpid()
        for touch in (True, False):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                in_child(handle, touch, w)
                os.close(w)
                sys.exit(0)
            os.close(w)
            said[f"fork touch={touch}"] = waited(pid, r)
        r, w = os.pipe()
        child = multiprocessing.get_context("fork").Process(target=in_child,
                                                            args=(handle, True, w))
        child.start()
        os.close(w)
        said["multiprocessing"] = waited(child.pid, r)
        # The run goes on taking its graphs (repeats of its own from here on).
        before = handle.status().repeats_skipped
        until(lambda: handle.status().repeats_skipped > before)
        said["parent running"] = handle.status().running
    finally:
        handle.stop()
"""


def test_a_child_forked_under_a_search_exits_cleanly_and_says_the_search_is_the_parents(
        tmp_path):
    said, stderr = session(tmp_path, FORKED)
    parent = said["parent"]
    assert "leaked" not in stderr, stderr
    assert said["fork touch=False"] == [0, ""], said
    for way in ("fork touch=True", "multiprocessing"):
        status, out = said[way]
        assert status == 0, said
        running, errors = __import__("json").loads(out)
        assert running is False
        assert len(errors) == 1 and errors[0].startswith(
            f"This search handle is the search of process {parent}, which this process ("), errors
        assert errors[0].endswith(
            f") was forked from: a forked child has none of the search's threads, and the search "
            f"runs, and is read and stopped, in process {parent} only. Here status() says only "
            "this, and stop() does nothing (the search goes on there); read the search's status "
            "in that process"), errors
    # The parent's search went on through it all.
    assert said["parent running"] is True


# ------------------------------------------------------------ a run that yields its judged graphs again

ENDLESS_RUN = """
    import itertools

    handle = search(lambda ctx: itertools.cycle([rank(feature("alpha_a")), rank(feature("noise"))]))
    try:
        until(lambda: any("already judged" in e for e in handle.status().errors))
        said["errors"] = [e for e in handle.status().errors if "already judged" in e]
        said["skipped"] = handle.status().repeats_skipped
    finally:
        handle.stop()
    st = handle.status()
    tracker = SearchTracker(work + "/agent")
    said["rows"] = sorted(r[0] for r in tracker.era_signal_evaluations(st.era))
    tracker.close()
    said["ended"] = [st.running, st.elapsed_seconds, st.signals_per_hour]
    time.sleep(1.0)
    st = handle.status()
    said["later"] = [st.running, st.elapsed_seconds, st.signals_per_hour]
"""


def test_a_run_yielding_its_judged_graphs_again_is_said_and_records_each_once(tmp_path):
    said, _ = session(tmp_path, ENDLESS_RUN)
    assert said["errors"] == [
        "Search template '<lambda>' proposes only graphs already judged: the last 1000 it yielded "
        "in worker 0 had each been yielded and judged before in the same run (its run 1), passed "
        "before or were being evaluated by another worker, so none was evaluated or recorded "
        "again and the search evaluates nothing new: a run that yields the same graphs again and "
        "again (itertools.cycle over graphs, a while True loop over a list) never ends; yield "
        "each graph once and return at the end, as template = once(candidates) in the README "
        "does"], said
    assert said["skipped"] >= 1000
    # One row for each of the two graphs, however often the run yielded them.
    assert len(said["rows"]) == 2, said["rows"]
    # The ended search's figures are those of its end.
    assert said["ended"][0] is False
    assert said["later"] == said["ended"], said
