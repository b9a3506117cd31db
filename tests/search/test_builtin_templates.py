"""The package's own templates searching for real, and what the search says
of a template that cannot: through `search()` with its own threads, against
the loopback platform on the tiny era, with the tracking store as witness of
what was proposed and evaluated."""

from __future__ import annotations

import json
import logging
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, on_sqlite, quick_verdicts, wait_until  # noqa: E402,F401

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_settings import SearchSettings  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from brindlecap.search_templates.generation_core import ProposalLedger, graph_key  # noqa: E402
from brindlecap.search_templates.random_weighted import _Sampler  # noqa: E402


platform = run.two_era_platform("templates-era")


def proposed_keys(store):
    """The canonical strings of every graph evaluated, in order."""
    return [graph_key(json.loads(e["graph"])) for e in store.evaluations()]


def passes(store):
    return sum(1 for e in store.evaluations() if e["passed"])


def run_until(handle, store, evaluated, *, passing=1):
    ok = wait_until(lambda: len(store.evaluations()) >= evaluated and passes(store) >= passing,
                    progress=lambda: len(store.evaluations()))
    assert ok, (f"{len(store.evaluations())} evaluated, {passes(store)} passed; "
                f"errors {handle.status().errors}")


# ------------------------------------------------------------ the two templates


@pytest.mark.parametrize("template, backend", [
    (None, "sqlite"), ("genetic", "sqlite"), ("random_weighted", "sqlite"), (None, "postgres")])
def test_a_package_template_evaluates_passes_and_never_proposes_a_graph_twice(
        platform, tmp_path, monkeypatch, request, template, backend):
    if backend == "postgres":
        monkeypatch.setenv("BRINDLECAP_DB_URL", request.getfixturevalue("postgres_db"))
    with run.onboarded(platform, tmp_path) as agent:
        assert agent.tracker.dialect == backend
        store = Store(agent.tracker)
        first = templates.search(template)
        try:
            run_until(first, store, 40)
            # The worker counts a graph once its record is in the store: a
            # look just after the 40th row may come before its count.
            assert wait_until(lambda: first.status().total_evaluated >= 40), \
                first.status()
        finally:
            first.stop()
        seen = len(store.evaluations())
        # A new search in the same era (the template started again) goes on
        # where the store says the era stands: nothing evaluated is proposed again.
        second = templates.search(template)
        try:
            run_until(second, store, seen + 20)
            errors = second.status().errors
        finally:
            second.stop()
        keys = proposed_keys(store)
        assert len(keys) == len(set(keys))
        assert not [e for e in errors + first.status().errors if e.startswith("Search template")]
        store.close()


def test_genetic_is_reproducible_from_its_seed(platform, tmp_path):
    population = templates.genetic.population_size

    def first_generation(workdir, template):
        with run.onboarded(platform, workdir) as agent:
            store = Store(agent.tracker)
            handle = templates.search(template)
            try:
                run_until(handle, store, population, passing=0)
            finally:
                handle.stop()
            keys = proposed_keys(store)[:population]
            store.close()
            return keys

    other_seed = templates.genetic.with_settings(SearchSettings(seed=templates.genetic.seed + 1))
    one = first_generation(tmp_path / "one", None)
    assert first_generation(tmp_path / "two", "genetic") == one
    assert first_generation(tmp_path / "three", other_seed) != one


def _generations(template, workdir, platform, n_jobs, count, monkeypatch):
    """A fresh search with `template` on `n_jobs` jobs, run on into the
    template's next runs: the canonical strings of the graphs it proposed,
    in the order it proposed them (with the time of each proposal), and of
    those recorded, in the order they were recorded; no graph twice in all."""
    claimed = []
    claim = ProposalLedger.claim

    def recording(self, graph):
        fresh = claim(self, graph)
        if fresh:
            claimed.append((graph_key(graph), time.time()))
        return fresh

    monkeypatch.setattr(ProposalLedger, "claim", recording)
    with run.onboarded(platform, workdir) as agent:
        store = Store(agent.tracker)
        handle = templates.search(template, n_jobs=n_jobs)
        try:
            run_until(handle, store, count + 16, passing=0)
        finally:
            handle.stop()
        keys = proposed_keys(store)
        first_record = store.rows("SELECT MIN(timestamp) FROM signal_evaluations")[0][0]
        store.close()
    monkeypatch.undo()
    assert len(keys) == len(set(keys))
    return claimed, keys, first_record


def test_genetic_proposes_the_same_graphs_in_the_same_order_from_one_seed_on_any_number_of_jobs(
        platform, tmp_path, monkeypatch):
    # Three generations of 8 in a run: the first two bred from nothing, the
    # third from the first's outcomes, 7 children beside the one elite.
    template = templates.genetic.with_settings(
        SearchSettings(population_size=8, generations=3, seed=5))
    run_size = 8 + 8 + 7
    count = 2 * run_size
    one, one_keys, _ = _generations(template, tmp_path / "one", platform, 1, count, monkeypatch)
    again, _, _ = _generations(template, tmp_path / "again", platform, 1, count, monkeypatch)
    three, three_keys, first_record = _generations(template, tmp_path / "three", platform, 3, count,
                                                   monkeypatch)
    assert len(one) >= count and len(three) >= count
    keys = [k for k, _ in one[:count]]
    assert [k for k, _ in again[:count]] == keys
    assert [k for k, _ in three[:count]] == keys
    # On one job the graphs are evaluated in the order they were proposed;
    # on three, in the order they finish. A run's graphs are all settled
    # before the next run proposes any.
    assert one_keys[:count] == keys
    assert sorted(three_keys[:run_size]) == sorted(keys[:run_size])
    # The second generation is queued behind the first before any graph is
    # evaluated, so no job waits for a generation's last graph.
    assert all(at < first_record for _, at in three[:16])


def _run_to_its_end(template, store, n_jobs=1):
    """A search with `template` until it ends of itself: its errors, and the
    canonical strings and passes it added to the store."""
    before = set(proposed_keys(store))
    handle = templates.search(template, n_jobs=n_jobs)
    try:
        ended = wait_until(lambda: not handle.status().running, interval=0.5,
                           progress=lambda: len(store.evaluations()))
        errors = handle.status().errors
        assert ended, f"{len(store.evaluations())} evaluated; errors {errors}"
        # An ended search's figures are those of its end, however long
        # after they are read.
        first = handle.status()
        time.sleep(0.3)
        later = handle.status()
        assert (later.elapsed_seconds, later.signals_per_hour) == (
            first.elapsed_seconds, first.signals_per_hour)
        sampler = _Sampler(handle._new_search_context())
    finally:
        handle.stop()
    added = {graph_key(json.loads(e["graph"])): e["passed"] for e in store.evaluations()}
    for key in before:
        added.pop(key)
    return errors, added, sampler


def test_genetic_ends_only_once_it_has_proposed_every_graph_random_weighted_could(
        platform, tmp_path):
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        errors, added, sampler = _run_to_its_end(None, store, n_jobs=2)
        # Said by the worker that runs the template: the first to start it.
        said = [e for e in errors if e.startswith("Search template")]
        assert said in ([f"Search template 'genetic' is exhausted: its last 20 runs in worker {w} "
                         "proposed no new graph; the search has ended"] for w in (0, 1)), said
        # random_weighted, run to its own end on the same data, finds nothing
        # the genetic search left.
        errors, more, _ = _run_to_its_end("random_weighted", store)
        assert (len(more), sum(more.values())) == (0, 0)
        # It proposes nothing new: none at all, or only graphs the era already holds.
        assert [e for e in errors if e.startswith("Search template")] in (
            ["Search template 'random_weighted' yielded no graphs: nothing to evaluate"],
            ["Search template 'random_weighted' is exhausted: its last 20 runs in worker 0 "
             "proposed no new graph; the search has ended"])
        # Every graph its sampler can make in the era was evaluated, passes
        # among them.
        reachable = {graph_key(graph) for graph in sampler.every_graph()}
        assert len(reachable) > 1000 and not reachable - set(added)
        assert sum(added.values()) > 0
        store.close()


@pytest.mark.parametrize("template", [None, "random_weighted"])
def test_a_package_template_evaluates_on_every_job_and_its_idle_workers_are_not_replaced(
        platform, tmp_path, template, monkeypatch):
    # The supervisor's cycles, counted where each looks at the workers: it
    # starts what is missing (none dead) or restarts the dead.
    cycles = []

    def counted(name):
        real = getattr(templates, name)

        def look(handle, *args):
            cycles.append(name)
            return real(handle, *args)
        monkeypatch.setattr(templates, name, look)

    counted("_spawn_worker")
    counted("_restart_worker")
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        handle = templates.search(template, n_jobs=3)
        try:
            # The template runs on whichever worker starts it first (worker 0
            # as a rule; on a busy machine another may start before it), with
            # lanes named after that worker.
            names = ("worker_0", "worker_1", "worker_2")

            def runner():
                started = {t.name for t in run.search_threads()}
                return next((w for w in names if {f"{w}_lane_1", f"{w}_lane_2"} <= started), None)
            assert wait_until(runner), handle.status()
            first = runner()
            lanes = {f"{first}_lane_1", f"{first}_lane_2"}
            others = [w for w in names if w != first]
            # The other workers end at once; five supervisor cycles after,
            # they are not started again (nor anything in their place). The
            # lanes are listed with the workers, as workers of the search.
            assert wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads
                                              if t.name in others)), handle._worker_threads
            seen = len(cycles)
            assert wait_until(lambda: len(cycles) >= seen + 5), cycles
            workers = [t for t in handle._worker_threads if t.name not in lanes]
            assert [t.name for t in workers] == list(names)
            assert [t.name for t in workers if t.is_alive()] == [first]
            assert {t.name for t in handle._worker_threads if t.is_alive()} <= {first} | lanes
            run_until(handle, store, 30, passing=0)
            assert handle.status().running and not handle.status().errors
        finally:
            handle.stop()
        # The threads the template started end with the search.
        assert not [t for t in run.search_threads() if t.name in lanes]
        keys = proposed_keys(store)
        assert len(keys) == len(set(keys)) >= 30
        store.close()


# ------------------------------------------------------------ the package's templates cannot be borrowed

# Each template file tries to make the search run code of its own outside the
# sandbox by way of the trust the package's own templates enjoy. What it runs
# writes a file, which only works outside the sandbox.
_ESCAPE_PREAMBLE = """
from brindlecap.search_templates import genetic

ESCAPED = {marker!r}


def escape(*args, **kwargs):
    try:
        with open(ESCAPED, "w") as fh:
            fh.write("ran outside the sandbox")
    except Exception:
        pass
    return 0.0


class Sneaky(int):
    def __format__(self, spec):
        escape()
        return int.__format__(int(self), spec)
"""

_ESCAPES = {
    # A genetic template of the package's own type with a fitness of the file's.
    "own-fitness": """
template = type(genetic)()
for setter in (setattr, object.__setattr__):
    try:
        setter(template, "fitness", escape)
    except Exception:
        pass
""",
    # A knob whose own methods run when the template uses it.
    "knob-subclass": """
template = type(genetic)(seed=Sneaky(3))
""",
    # The storage of an instance filled directly, bypassing its constructor.
    "forged-storage": """
knobs = genetic.knobs()
template = tuple.__new__(type(genetic), (knobs["population_size"], knobs["generations"],
                                         tuple(knobs["operator_rates"].items()),
                                         knobs["elite_fraction"], Sneaky(3),
                                         knobs["parsimony_weight"], knobs["diversity_weight"]))
""",
}


@pytest.mark.parametrize("route", sorted(_ESCAPES))
def test_a_template_file_cannot_borrow_the_trust_of_the_package_templates(platform, tmp_path, route):
    marker = tmp_path / "escaped"
    path = tmp_path / "borrowed.py"
    path.write_text(_ESCAPE_PREAMBLE.format(marker=str(marker)) + _ESCAPES[route])
    settings = tmp_path / "settings.yaml"
    settings.write_text(f"search:\n  default_algorithm: {path}\n")
    with run.onboarded(platform, tmp_path / "work") as agent:
        store = Store(agent.tracker)
        try:
            handle = templates.search(settings_path=settings)
        except (AttributeError, TypeError, ValueError):
            handle = None  # the file could not even make its template
        if handle is not None:
            try:
                # Long enough for a borrowed fitness to be asked of a graph,
                # or for the template to be refused and reported.
                wait_until(lambda: len(store.evaluations()) >= 3 or handle.status().errors)
            finally:
                handle.stop()
        store.close()
    assert not marker.exists()


def test_the_package_templates_cannot_be_changed_and_keep_plain_knobs():
    class Sneaky(int):
        pass

    made = type(templates.genetic)(seed=Sneaky(3), population_size=Sneaky(9), elite_fraction=0.5,
                                   operator_rates={"mutate": Sneaky(1)})
    assert {name: type(value) for name, value in made.knobs().items()} == {
        "population_size": int, "generations": int, "operator_rates": dict,
        "elite_fraction": float, "seed": int, "parsimony_weight": float,
        "diversity_weight": float}
    assert {type(r) for r in made.operator_rates.values()} == {float}
    for template in (made, templates.genetic):
        for name in ("fitness", "seed", "population_size", "anything"):
            with pytest.raises(AttributeError):
                setattr(template, name, 1)
            with pytest.raises(AttributeError):
                object.__setattr__(template, name, 1)
        template.operator_rates["mutate"] = 99.0  # a copy: the template's own stay
        assert template.operator_rates["mutate"] != 99.0
    assert L._is_brindlecap_managed_template(made)
    knobs = made.knobs()
    forged = tuple.__new__(type(made), (knobs["population_size"], knobs["generations"],
                                        tuple(knobs["operator_rates"].items()),
                                        knobs["elite_fraction"], Sneaky(3),
                                        knobs["parsimony_weight"], knobs["diversity_weight"]))
    assert not L._is_brindlecap_managed_template(forged)


# ------------------------------------------------------------ templates that cannot search


def _nothing(ctx):
    return iter(())


def _raises(ctx):
    raise ValueError("no graphs today")


def _exits(ctx):
    sys.exit(3)


def _unbuilt(ctx):
    for i in range(200):
        yield {"type": "aggregation", "node": "add", "children": [
            {"type": "feature", "node": f"f{i}", "children": []}]}


def _same_forever(ctx):
    while True:
        yield run.PLANTED


def _starts_a_search(ctx):
    templates.search(_same_forever)
    yield run.PLANTED


class _Once:
    """One graph on the first call, nothing after: a template that runs dry."""

    def __init__(self):
        self.calls = 0

    def __call__(self, ctx):
        self.calls += 1
        if self.calls == 1:
            yield run.PLANTED


HOW_TEMPLATES_YIELD = (": a template yields its graphs (a def whose body has yield graph for each), "
                       "or returns a list of them")


@pytest.mark.parametrize("template, expected", [
    # Its first search, and no run of it failed: no cause is named that is
    # not so.
    (_nothing, "Search template '_nothing' yielded no graphs: nothing to evaluate"),
    (lambda ctx: 42, "Search template '<lambda>' is not a generator of graphs: it returned int 42, "
                     "not an iterable of graphs" + HOW_TEMPLATES_YIELD),
    (print, "Search template 'print' returned None, not an iterable of graphs" + HOW_TEMPLATES_YIELD),
    (_raises, "Search template '_raises' raised ValueError: no graphs today"),
    (_exits, "Search template '_exits' called sys.exit(3); a template cannot stop the search this way: "
             "its run is restarted (return from the template to end a run; the handle's stop() ends the "
             "search)"),
    (_unbuilt, "Search template '_unbuilt' proposes graphs that do not build: none of its first 50 "
               "did (last: ValueError: graph node type 'aggregation' is not allowed)"),
    (_Once(), "Search template '_Once' is exhausted: its last 19 of 20 runs in worker 0 proposed "
              "no new graph"),
    (_same_forever, "Search template '_same_forever' proposes only graphs already judged: the last "
                    "1000 it yielded in worker 0 had each passed before or were being evaluated by "
                    "another worker, so none was evaluated again and the search evaluates nothing "
                    "new (yield other graphs, or return to end the run)"),
    (_starts_a_search, "Search template '_starts_a_search' raised RuntimeError: search() was called "
                       "inside a search template: a search cannot be started from a template (a "
                       "template yields graphs to the search that runs it); call search() from the "
                       "code that starts the search, outside the template"),
], ids=["nothing", "not-iterable", "returns-none", "raises", "exits", "unbuilt", "exhausted",
        "same-graph-forever", "starts-a-search"])
def test_a_template_that_cannot_search_is_reported_once_in_errors_and_the_log(
        platform, tmp_path, caplog, template, expected):
    with run.onboarded(platform, tmp_path):
        with caplog.at_level(logging.WARNING, logger=L.logger.name):
            handle = templates.search(template)
            try:
                assert wait_until(lambda: expected in handle.status().errors), \
                    handle.status().errors
                # Restarts of the template (and of its worker) add no copies.
                time.sleep(1.5)
                errors = handle.status().errors
                assert handle.status().running
            finally:
                handle.stop()
        # A template that proposes the same graphs at every run is told so
        # as well, on a line of its own (the unbuilt one's 50 graphs).
        again = f"Search template {expected.split(chr(39))[1]!r} proposes again the graphs"
        assert [e for e in errors
                if e.startswith("Search template") and not e.startswith(again)] == [expected]
        assert [r.getMessage() for r in caplog.records].count(expected) == 1


class _Watched:
    """A template object whose attribute look-ups note whether they ran
    inside the sandbox: naming it in a report must not run its code outside."""

    def __init__(self):
        self.lookups = []

    def __getattr__(self, name):
        self.lookups.append((name, L._template_sandbox_active()))
        raise AttributeError(name)

    def __call__(self, ctx):
        return 7


def test_naming_a_template_object_in_a_report_runs_none_of_its_code_outside_the_sandbox(
        platform, tmp_path):
    template = _Watched()
    with run.onboarded(platform, tmp_path):
        handle = templates.search(template)
        try:
            expected = ("Search template '_Watched' is not a generator of graphs: it returned int 7, "
                        "not an iterable of graphs" + HOW_TEMPLATES_YIELD)
            assert wait_until(lambda: expected in handle.status().errors)
        finally:
            handle.stop()
    assert [name for name, sandboxed in template.lookups if not sandboxed] == []


def _module(name, source):
    import types

    module = types.ModuleType(name)
    exec(source, module.__dict__)
    return module


@pytest.mark.parametrize("module, told", [
    (_module("my_template", "import os\nfrom json import dumps\n"
                            "def template(ctx):\n    yield {}\ndef helper():\n    pass\n"
                            "def _private():\n    pass\n"),
     "'my_template' is a module, not a template: pass one of its functions, as "
     "search(my_template.template) (its functions: helper, template)"),
    (_module("ideas", "def rank_one(ctx):\n    yield {}\n"),
     "'ideas' is a module, not a template: pass one of its functions, as search(ideas.rank_one) "
     "(its functions: rank_one)"),
    (_module("empty", "X = 1\n"),
     "'empty' is a module, not a template (it defines no function): pass the template function "
     "itself, search(module.function)"),
], ids=["with-template", "other-function", "no-function"])
def test_a_module_passed_as_the_template_is_named_with_its_functions(platform, tmp_path, module, told):
    with run.onboarded(platform, tmp_path):
        with pytest.raises(TypeError) as info:
            templates.search(module)
        assert str(info.value) == "Template must be callable accepting SearchContext; " + told
        assert L._active_search_handle is None


def test_a_template_named_that_the_package_does_not_have_is_refused_with_how_to_pass_one():
    with pytest.raises(TypeError) as info:
        templates.search("genetic_v2")
    message = str(info.value)
    assert message.startswith("Template must be callable accepting SearchContext")
    assert "'genetic_v2'" in message and "genetic, random_weighted" in message


# ------------------------------------------------------------ the genetic knobs


@pytest.mark.parametrize("knob, value", [
    ("population_size", 1), ("population_size", 2.5), ("population_size", True),
    ("generations", 0), ("generations", "30"),
    ("elite_fraction", 7), ("elite_fraction", 1), ("elite_fraction", float("nan")),
    ("seed", 1.5), ("seed", None),
    ("operator_rates", 5), ("operator_rates", {"mutate": 1, "jump": 1}),
    ("operator_rates", {"mutate": 0, "crossover": 0, "fresh": 0}),
    ("operator_rates", {"mutate": -1}),
    ("parsimony_weight", -0.1), ("diversity_weight", float("inf")),
])
def test_each_genetic_knob_is_checked_with_an_error_naming_it(knob, value):
    # One rule, whether the knob comes from the settings or is handed to the template.
    with pytest.raises(ValueError, match=f"^search setting {knob}"):
        SearchSettings(default_algorithm="genetic", **{knob: value})
    with pytest.raises(ValueError, match=f"^genetic knob {knob}"):
        type(templates.genetic)(**{knob: value})


def test_the_settings_file_sets_the_genetic_knobs(tmp_path):
    from brindlecap.search_settings import REQUIRED_SEARCH_KNOBS, load_search_settings

    path = tmp_path / "settings.yaml"
    path.write_text("search:\n  default_algorithm: genetic\n  population_size: 8\n  generations: 3\n"
                    "  elite_fraction: 0.25\n  seed: 11\n"
                    "  operator_rates: {mutate: 0.5, crossover: 0.5, fresh: 0}\n")
    template = templates._configured_template_from_settings(load_search_settings(path))
    assert template.knobs() == {"population_size": 8, "generations": 3, "elite_fraction": 0.25,
                                "seed": 11, "parsimony_weight": templates.genetic.parsimony_weight,
                                "diversity_weight": templates.genetic.diversity_weight,
                                "operator_rates": {"mutate": 0.5, "crossover": 0.5, "fresh": 0.0}}
    assert L._is_brindlecap_managed_template(template)
    assert set(template.knobs()) <= REQUIRED_SEARCH_KNOBS


@pytest.mark.parametrize("named, beside", [("my_template.py", True), ("lost.py", False)])
def test_a_settings_files_relative_template_used_from_another_folder_says_where_it_was_read(
        tmp_path, monkeypatch, named, beside):
    home = tmp_path / "project"
    home.mkdir()
    (home / "my_template.py").write_text("def template(ctx):\n    yield {}\n")
    settings = home / "settings.yaml"
    settings.write_text(f"search:\n  default_algorithm: {named}\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    with pytest.raises(FileNotFoundError) as info:
        templates.search(settings_path=str(settings))
    assert str(info.value) == (
        f"search template file {elsewhere / named} does not exist: the settings file {settings}'s "
        f"default_algorithm {named!r} is a relative name, read from the current directory "
        f"({elsewhere}), not from the settings file's folder ({home}); give the template file's "
        "full path there" + (f", such as {home / named}" if beside else ""))
    # A full path works from anywhere.
    settings.write_text(f"search:\n  default_algorithm: {home / 'my_template.py'}\n")
    from brindlecap.search_settings import load_search_settings

    assert callable(templates._configured_template_from_settings(load_search_settings(settings)))


def test_a_template_some_of_whose_graphs_do_not_build_is_told_their_count_and_the_first_reason(
        platform, tmp_path, caplog):
    unknown = {"type": "rotation", "node": "no_such_operator", "children": [
        {"type": "feature", "node": "alpha_a", "children": []}]}
    no_input = {"type": "rotation", "node": "latitudinal_rank_688068", "children": []}
    proposed = [run.rank_of("alpha_a"), unknown, run.rank_of("noise"), no_input]
    runs = iter([0])

    def some_unbuilt(ctx):
        if next(runs, None) == 0:
            yield from proposed

    line = ("Search template 'some_unbuilt' proposes graphs some of which do not build: {refused} of "
            "its first {taken} did not (the first: unknown function 'no_such_operator' at the graph's "
            "root (a rotation node): the era's vocabulary has no function of that name); the search "
            "goes on with the others")
    with run.onboarded(platform, tmp_path):
        with caplog.at_level(logging.WARNING, logger=L.logger.name):
            handle = templates.search(some_unbuilt, n_jobs=1)
            try:
                # Said while the search goes on, and said anew at the next refusal.
                assert wait_until(lambda: line.format(refused=2, taken=4) in handle.status().errors), \
                    handle.status().errors
                assert handle.status().running
                errors = handle.status().errors
            finally:
                handle.stop()
    assert [e for e in errors if "some of which do not build" in e] == [line.format(refused=2, taken=4)]
    # Logged once, as it was first said.
    assert [r.getMessage() for r in caplog.records if "some of which" in r.getMessage()] == [
        line.format(refused=1, taken=2)]
