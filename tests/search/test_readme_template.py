"""The README's first template, run through a real `search()` against the
loopback platform: it yields its graphs once in the search, and the search,
running it again and again in the workers it starts and replaces, evaluates
each graph once and then nothing more."""

from __future__ import annotations

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, graph_key, wait_until  # noqa: E402

from brindlecap.search_templates import search  # noqa: E402
from devtools.platform.testing import platform_root, running_platform  # noqa: E402
from tests.tooling.doc_pages import first_template, section  # noqa: E402


@pytest.fixture(scope="module")
def platform(tmp_path_factory):
    with running_platform(platform_root(tmp_path_factory.mktemp("readme-era") / "era",
                                        profile="tiny")) as server:
        yield server


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_the_readme_template_ends_its_search_with_each_graph_evaluated_once(platform, tmp_path,
                                                                            n_jobs):
    _, namespace = first_template()
    graphs = list(namespace["candidates"](None))
    with run.onboarded(platform, tmp_path) as agent:
        handle = search(namespace["once"](namespace["candidates"]), n_jobs=n_jobs)
        try:
            # Three generations of workers: the first ones, which used up
            # their 20 runs, the replacements the supervisor started, which
            # ran the template 20 times each again and ended too, and theirs.
            assert wait_until(lambda: len(handle._worker_threads) >= 3 * n_jobs), \
                handle.status()
            status = handle.status()
        finally:
            handle.stop()
        evaluated = [json.loads(e["graph"])
                     for e in Store(agent.runtime.search_tracker).evaluations()]
    assert status.total_evaluated == len(graphs) and status.repeats_skipped == 0, status
    assert sorted(map(graph_key, evaluated)) == sorted(map(graph_key, graphs))
    # The one graph that does not build (its feature is none of the era's),
    # said as the search went on, then the template's end.
    assert len(status.errors) == 2, status.errors
    assert status.errors[0].startswith("Search template 'template' proposes graphs some of which do "
                                       "not build: 1 of its first "), status.errors
    assert "is exhausted: its last" in status.errors[1], status.errors


def test_a_spent_once_template_given_to_a_second_search_is_told_why_it_yields_nothing(platform,
                                                                                    tmp_path):
    _, namespace = first_template()
    template = namespace["once"](namespace["candidates"])
    with run.onboarded(platform, tmp_path):
        first = search(template)
        try:
            assert wait_until(lambda: any("is exhausted" in e for e in first.status().errors)), first.status()
            evaluated = first.status().total_evaluated
        finally:
            first.stop()
        # The same template again: its one yielding call was the first search's.
        second = search(template)
        try:
            # Its count starts from the data directory's evaluations; its
            # found signals from none.
            started = second.status()
            assert (started.total_evaluated, started.total_found) == (evaluated, 0), started
            expected = ("Search template 'template' yielded no graphs: nothing to evaluate (it "
                        "was given to an earlier search of this process, and a template that "
                        "yields only on its first call, as once(...) makes it, is spent after one "
                        "search: pass a new once(...) to each search)")
            assert wait_until(lambda: expected in second.status().errors), \
                second.status().errors
        finally:
            second.stop()
        # A new once(...) of the same graphs is a search of its own.
        third = search(namespace["once"](namespace["candidates"]))
        try:
            assert wait_until(lambda: any("is exhausted" in e for e in third.status().errors)), third.status()
            assert not any("yielded no graphs" in e for e in third.status().errors)
        finally:
            third.stop()


# ------------------------------------------------------------ the templates page's samples

CONTEXT = "The search context, and graphs the search has seen"
REDUCTION_INPUT = ("GraphStructureError: Reduction first input must be a filtration node: "
                   "statistical_quality_ff249d takes no filtration input (its arity is 0, and none of its "
                   "parameters is of the type \"filtration\"), so no graph takes it, whichever way its node is "
                   "written; the graphs search() evaluates are signal graphs, whose operators are rotations")
REDUCTIONS = "Reductions and filtrations"


def searched(platform, tmp_path, template):
    """`template` searched once (with the README's once) until it is
    exhausted: the status and the evaluations recorded."""
    _, namespace = first_template()
    with run.onboarded(platform, tmp_path) as agent:
        handle = search(namespace["once"](template))
        try:
            assert wait_until(lambda: any("is exhausted" in e for e in handle.status().errors)), \
                handle.status()
            status = handle.status()
        finally:
            handle.stop()
        store = Store(agent.runtime.search_tracker)
        try:
            return status, store.evaluations()
        finally:
            store.close()


def test_the_vocabulary_template_of_the_templates_page_builds_every_graph_it_yields(platform,
                                                                                    tmp_path):
    _, blocks = section(CONTEXT)
    assert len(blocks) == 1, "the section holds the template that reads ctx.vocabulary"
    namespace = {}
    exec(blocks[0], namespace)
    seen = []

    def template(ctx):
        seen.append(ctx.vocabulary)
        yield from namespace["windowed_ranks"](ctx)

    status, evaluations = searched(platform, tmp_path, template)
    vocabulary = seen[0]
    # The shape the page gives it.
    assert isinstance(vocabulary, dict)
    for kind in ("features", "functions"):
        assert vocabulary[kind] and all(isinstance(r, dict) for r in vocabulary[kind]), kind
    assert all({"arity", "param_schema", "function_type"} <= set(r) for r in vocabulary["functions"])
    assert {"rotations", "reductions", "filtrations", "era_number", "named_universe",
            "metadata"} <= set(vocabulary)
    # Three operators over each feature, each graph built and judged.
    assert len(evaluations) == 3 * len(vocabulary["features"]) == status.total_evaluated
    refused = {"evaluate_expression_failed", "invalid_input", "unknown_function"}
    assert not [e for e in evaluations if e["rejection_reason"] in refused], evaluations


def test_the_reductions_the_templates_page_describes_are_refused_as_it_says(platform, tmp_path):
    text, _ = section(REDUCTIONS)
    flat = " ".join(text.split())
    written = json.loads("".join(line.strip() for line in text.splitlines()
                                 if line.startswith("    ")))
    assert written["type"] == "reduction"
    without_filtration = dict(written, children=written["children"][1:])
    filtration_below = {"type": "rotation", "node": "latitudinal_rank_688068",
                        "children": [{"type": "filtration", "node": "filtration"}]}
    graphs = [written, without_filtration, filtration_below]
    seen = []

    def template(ctx):
        seen.append(ctx.vocabulary)
        yield from graphs

    _, evaluations = searched(platform, tmp_path, template)
    said = {
        "ArityError: Function statistical_quality_ff249d expects 0 data inputs, got 1",
        REDUCTION_INPUT,
        "UnknownFunctionError: Unknown function: filtration",
    }
    assert all(f'"{line}"' in flat for line in said), said
    assert [(e["failure_reason"], e["failure_detail"]) for e in evaluations] == [
        ("evaluate_expression_failed", line) for line in (
            "ArityError: Function statistical_quality_ff249d expects 0 data inputs, got 1",
            REDUCTION_INPUT,
            "UnknownFunctionError: Unknown function: filtration")]
    # What the page says of the era's vocabulary: no filtration, and five
    # reductions of arity 0 with no filtration among their parameters.
    vocabulary = seen[0]
    reductions = [f for f in vocabulary["functions"] if f["function_type"] == "reduction"]
    assert vocabulary["filtrations"] == [] and len(reductions) == 5
    assert not any(f["function_type"] == "filtration" for f in vocabulary["functions"])
    assert {(f["arity"], "filtration" in [p["type"] for p in f["param_schema"]])
            for f in reductions} == {(0, False)}
