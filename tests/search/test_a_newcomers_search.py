"""A newcomer's first searches, as the user meets them: a fresh process,
`search()` against the loopback platform, the status and the lines the user
is handed. A template that uses pandas works from its first run; a finite
template run again and again is said within seconds, naming once(...); the
management calls answer in their own words during and after a search."""

import os
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from session_support import run_session  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.search_processes

PRELUDE = textwrap.dedent("""
    import json, os, sys, time
    sys.path.insert(0, {root!r})
    from devtools.platform.testing import platform_root, running_platform
    from brindlecap.joinflow import configure, register
    from brindlecap.search_templates import delete_evaluations, get_db_info, search
    from brindlecap.search_tracking import SearchTracker

    RANK = "latitudinal_rank_688068"
    SMOOTH = "longitudinal_accumulators_25c7fb"

    def feature(name):
        return {{"type": "feature", "node": name, "children": []}}

    def smooth(child, window):
        return {{"type": "rotation", "node": SMOOTH,
                "children": [child, {{"type": "int", "node": window, "children": []}}]}}

    def rank(child):
        return {{"type": "rotation", "node": RANK, "children": [child]}}

    def attempt(call):
        try:
            return ["ok", repr(call())]
        except BaseException as e:
            return [type(e).__name__, str(e)]

    def until(test, deadline=600):
        end = time.monotonic() + deadline
        while not test():
            assert time.monotonic() < end, "never happened"
            time.sleep(0.05)

    work = {work!r}
    said = {{}}
    era = platform_root(work + "/era", profile="tiny")
    with running_platform(era) as platform:
        configure(server_url=platform.url, data_dir=work + "/agent")
        register(invite_code="BRINDLE-DEMO-INVITE", bootstrap_runtime=True)
""")


def session(tmp_path, body):
    work = tmp_path / "work"
    work.mkdir()
    script = (PRELUDE.format(root=str(ROOT), work=str(work))
              + textwrap.indent(textwrap.dedent(body), "    ")
              + "\nprint(json.dumps(said))\n")
    return run_session(script, tmp_path, work)


def test_a_pandas_template_works_from_its_first_run(tmp_path):
    # pandas imported by the agent before search(); the template's first
    # string Series, frame and describe() load modules of pandas' and
    # pyarrow's lazily, which the sandbox lets no step load.
    said, _ = session(tmp_path, """
        import pandas as pd

        def template(ctx):
            names = pd.Series(["alpha_a", "noise"])
            pd.DataFrame({"window": [3, 5]}).describe()
            for name in names:
                yield rank(feature(name))

        handle = search(template)
        try:
            until(lambda: handle.status().total_evaluated >= 2)
            said["errors"] = list(handle.status().errors)
        finally:
            handle.stop()
    """)
    assert not [e for e in said["errors"] if "sandbox" in e.lower() or "forbidden" in e], said


def test_a_finite_template_run_again_is_said_with_once_and_nothing_more_is_claimed(tmp_path):
    # A plain generator of 16 graphs, and three that are refused at each run
    # (numpy integers as windows), run again and again by the search.
    said, stderr = session(tmp_path, """
        import numpy as np

        def plain(ctx):
            for window in range(2, 18):
                yield rank(smooth(feature("noise"), window))

        def refused(ctx):
            for window in (3, 4, 5):
                yield rank(smooth(feature("noise"), np.int64(window)))

        for label, template in (("plain", plain), ("refused", refused)):
            handle = search(template)
            try:
                until(lambda: any("once" in e for e in handle.status().errors))
                said[label] = [e for e in handle.status().errors if "once" in e]
            finally:
                handle.stop()
    """)
    for label, count in (("plain", 16), ("refused", 3)):
        assert said[label] == [
            "Search template 'template' proposes again the graphs it proposed before: its run 2 "
            f"in worker 0 began with the same {count} graphs as its first run, and the search "
            "evaluates and records each again at every run, without end (it runs a template "
            "again whenever its iterable ends). Mark a template with a fixed set of graphs once, "
            "as template = once(candidates) in the README does, so that only its first run "
            "yields them, and stop() the search once they are judged".replace(
                "'template'", f"'{label}'")], said
    # Said in the log as well, once each.
    assert stderr.count("proposes again the graphs it proposed before") == 2, stderr


def test_a_template_whose_runs_differ_is_not_told_to_be_once(tmp_path):
    said, _ = session(tmp_path, """
        import itertools
        windows = itertools.count(2)

        def template(ctx):
            for _ in range(4):
                yield rank(smooth(feature("noise"), next(windows)))

        handle = search(template)
        try:
            until(lambda: handle.status().total_evaluated >= 12)
            said["errors"] = list(handle.status().errors)
        finally:
            handle.stop()
    """)
    assert not [e for e in said["errors"] if "proposes again" in e], said


def test_the_management_calls_during_and_after_a_search_say_what_they_refuse(tmp_path):
    said, _ = session(tmp_path, """
        def template(ctx):
            yield rank(feature("alpha_a"))

        handle = search(template)
        try:
            said["during"] = attempt(get_db_info)
        finally:
            handle.stop()
        said["after"] = attempt(lambda: sorted(get_db_info()))
        said["eval_type"] = attempt(lambda: delete_evaluations(eval_type="signals"))
    """)
    assert said["during"] == ["RuntimeError", (
        "Cannot read database info while a search is running. Call handle.stop() first, or "
        "handle.status() for the running search's counts.")]
    assert said["after"] == ["ok", repr(["dialect", "path", "size_bytes", "tables",
                                         "total_evaluations"])]
    assert said["eval_type"] == ["ValueError",
                                 "eval_type must be 'signal' or 'strategy' (None for both), got 'signals'"]
