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
