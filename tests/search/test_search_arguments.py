"""What search() makes of empty arguments: an agent onboarded against the
loopback platform calls it as a user would."""

from __future__ import annotations

import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402

from brindlecap.search_templates import _legacy as L  # noqa: E402


platform = run.two_era_platform("arguments-era")


def test_an_empty_universe_and_pool_search_the_configured_ones(platform, tmp_path):
    with run.onboarded(platform, tmp_path) as agent:
        configured = agent.joinflow._config.get("named_universe")
        assert configured
        handle = L.search(run.Proposals([run.PLANTED]), named_universe="", signal_pool_id="")
        try:
            assert handle._search_named_universe == configured
            assert handle._signal_pool_id == L._first_signal_pool_id_from_epochspec(
                agent.runtime.search_epochspec)
            assert handle._signal_pool_id
            assert L._search_active is True
        finally:
            handle.stop()


async def _awaits(ctx):
    return None


async def _async_yields(ctx):
    yield run.PLANTED


class _AsyncCall:
    async def __call__(self, ctx):
        return None


class _AsyncMethods:
    async def propose(self, ctx):
        yield run.PLANTED


COROUTINE = "is a coroutine function (async def), which the search never awaits"
ASYNC_GENERATOR = "is an async generator function (async def with yield), which the search never iterates"

# A template written with async def, in each form a callable takes, and what
# the refusal names.
ASYNC_TEMPLATES = [
    (_awaits, "'_awaits' " + COROUTINE),
    (_async_yields, "'_async_yields' " + ASYNC_GENERATOR),
    (_AsyncCall(), "the __call__ of '_AsyncCall' " + COROUTINE),
    (_AsyncMethods().propose, "'propose' " + ASYNC_GENERATOR),
]


@pytest.mark.parametrize("template, named", ASYNC_TEMPLATES, ids=["coroutine", "async generator",
                                                                  "async __call__", "async method"])
def test_an_async_template_is_refused_before_anything_starts(platform, tmp_path, template, named):
    with run.onboarded(platform, tmp_path):
        threads = set(threading.enumerate())
        before = (L._active_search_handle, L._search_active, set(L._active_handles))
        with pytest.raises(TypeError) as refused:
            L.search(template)
        assert str(refused.value) == (f"Template must be callable accepting SearchContext; {named}: "
                                      "write the template as a plain def that yields graphs")
        # Nothing started: no new handle, no thread, no search marked active.
        assert (L._active_search_handle, L._search_active, set(L._active_handles)) == before
        assert set(threading.enumerate()) <= threads


def candidates(ctx):
    yield run.PLANTED


def _template_module():
    import types

    module = types.ModuleType("my_template")
    exec("def template(ctx):\n    yield {}\n", module.__dict__)
    return module


CALLABLE = "Template must be callable accepting SearchContext; "
FIXED_GRAPHS = (", not a template (a function of ctx that yields graphs): to search fixed graphs, "
                "yield them from a generator marked once, as template = once(candidates) in the "
                "README does; for a list of graphs: search(once(lambda ctx: graphs))")
WORKER_THREADS = "give the number of worker threads, a whole number of 1 or more"

# Every refusal of search()'s own arguments, as a newcomer meets it: the
# refusal's own words first, then what was given and what to write.
REFUSED_ARGUMENTS = [
    ((candidates(None),), {}, TypeError,
     CALLABLE + "got a generator object, what calling candidates(...) returned: pass candidates, "
     "not candidates(...): the search calls the template itself, with its context, at every run"),
    ((42,), {}, TypeError, CALLABLE + "got a value of type 'int': pass a function of ctx that yields "
                                      "graphs, as search(template) in the README"),
    (([run.PLANTED],), {}, TypeError, CALLABLE + "got a list of 1 graph" + FIXED_GRAPHS),
    ((run.PLANTED,), {}, TypeError, CALLABLE + "got a graph (a dict)" + FIXED_GRAPHS),
    ((_template_module(),), {}, TypeError,
     CALLABLE + "'my_template' is a module, not a template: pass one of its functions, as "
     "search(my_template.template) (its functions: template)"),
    ((candidates,), {"n_jobs": -1}, ValueError,
     f"n_jobs must be >= 1, got -1: {WORKER_THREADS} (a negative one does not mean one per core "
     "here: for that, give os.cpu_count())"),
    ((candidates,), {"n_jobs": 0}, ValueError, f"n_jobs must be >= 1, got 0: {WORKER_THREADS}"),
    ((candidates,), {"n_jobs": 2.5}, TypeError, "n_jobs must be an integer, got float 2.5"),
    ((candidates,), {"n_jobs": "4"}, TypeError, "n_jobs must be an integer, got str '4'"),
    ((candidates,), {"n_jobs": 5000}, ValueError, "n_jobs must be at most 4096, got 5000"),
    # The era's own names follow ("..." here).
    ((candidates,), {"named_universe": "nope"}, ValueError,
     "named_universe 'nope' is not offered by era 7; the era has: '..."),
    ((candidates,), {"signal_pool_id": "nope"}, ValueError,
     "signal_pool_id 'nope' is not a signal pool of era 7; the era has: '..."),
]


@pytest.mark.parametrize("args, kwargs, error, message", REFUSED_ARGUMENTS, ids=[
    "generator", "number", "list-of-graphs", "one-graph", "module", "n_jobs-negative", "n_jobs-zero",
    "n_jobs-fraction", "n_jobs-text", "n_jobs-huge", "named_universe", "signal_pool_id"])
def test_each_refused_argument_is_named_with_what_to_write(platform, tmp_path, args, kwargs, error,
                                                          message):
    from brindlecap.search_templates import search

    with run.onboarded(platform, tmp_path):
        before = (L._active_search_handle, L._search_active, set(L._active_handles))
        with pytest.raises(error) as refused:
            search(*args, **kwargs)
        assert type(refused.value) is error
        said = str(refused.value)
        assert said.startswith(message[:-3]) if message.endswith("...") else said == message, said
        # No search started (the universe and the pool are checked after an
        # earlier search is replaced, which a search left by another test may be).
        assert L._active_search_handle in (before[0], None) and L._search_active is before[1]
        assert set(L._active_handles) <= before[2]


# The calls a newcomer reaches for on the package itself, as Python is
# written: by attribute and by from-import, each told where it is.
@pytest.mark.parametrize("name, where", [
    ("register", "brindlecap.joinflow"), ("configure", "brindlecap.joinflow"),
    ("login", "brindlecap.joinflow"), ("SearchTracker", "brindlecap.search_tracking"),
    ("build_default_store", "brindlecap.opshelf"),
])
def test_a_call_asked_of_the_package_says_the_module_it_is_in(name, where):
    import importlib

    import brindlecap

    fix = f": {name} is in {where}; write from {where} import {name}"
    with pytest.raises(AttributeError) as info:
        getattr(brindlecap, name)
    assert str(info.value) == f"module 'brindlecap' has no attribute {name!r}{fix}"
    assert not hasattr(brindlecap, name)
    with pytest.raises(ImportError) as info:
        exec(f"from brindlecap import {name}", {})
    assert str(info.value) == f"cannot import name {name!r} from 'brindlecap'{fix}"
    # What it says to write works.
    namespace = {}
    exec(f"from {where} import {name}", namespace)
    assert namespace[name] is getattr(importlib.import_module(where), name)


def test_a_name_of_nowhere_asked_of_the_package_is_refused_as_python_refuses_it():
    import brindlecap

    with pytest.raises(AttributeError, match="^module 'brindlecap' has no attribute 'regster'$"):
        brindlecap.regster
    with pytest.raises(ImportError, match="^cannot import name 'regster' from 'brindlecap'"):
        exec("from brindlecap import regster", {})
    from brindlecap import search

    assert callable(search)
