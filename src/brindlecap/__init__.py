"""brindlecap: the agent-side library of a signal-mining platform.

An agent joins the platform with a wallet, keeps a local copy of an era's
research data, runs search templates that propose candidate signals, scores
each one locally and submits the ones that pass. Where things live:

- `brindlecap.joinflow`: `configure(server_url=..., data_dir=...)` and
  `register(invite_code=..., bootstrap_runtime=True)`, the first steps of an
  agent (a wallet, the data sync, the runtime);
- `brindlecap.search_templates`: `search()` starts a search with a template
  (`genetic` by default, or `random_weighted`, or your own) and returns a
  handle with `status()` and `stop()`;
- `brindlecap.background`: the same search in a background worker process
  (`start`, `status`, `stop`);
- `brindlecap.opshelf`: the operator catalogue (`build_default_store()`).

README.md, "Use it from Python", walks through a session against the
loopback platform of the source tree.
"""

from importlib import metadata as _metadata

__version__ = _metadata.version("brindlecap")

# A BRINDLECAP_* variable written with a letter off or in lower case would
# otherwise be ignored without a word; said once, as the package is imported.
from brindlecap._environment import warn_unread_variables as _warn_unread_variables  # noqa: E402

_warn_unread_variables()


def _simulate_signal_export(sim_mod):
    """What the package publishes as its `simulate_signal` once onboarding has
    initialised the local simulation: the simulation module itself."""
    return sim_mod


def _where(name):
    """The module a call a newcomer reaches for on the package itself is in
    (the package's top level holds only `search`). A literal in the function
    rather than a module value: a template may rebind the package's module
    values, and attribute lookups on the package run on the search's threads."""
    return {
        "register": "brindlecap.joinflow",
        "login": "brindlecap.joinflow",
        "configure": "brindlecap.joinflow",
        "SearchTracker": "brindlecap.search_tracking",
        "build_default_store": "brindlecap.opshelf",
    }.get(name)


def _importing_from(frame) -> bool:
    """Whether `frame` is running a `from brindlecap import name`: the
    interpreter turns an AttributeError there into an ImportError of its own
    words, and the line of where the name is would be lost."""
    import dis

    try:
        return dis.opname[frame.f_code.co_code[frame.f_lasti]] == "IMPORT_FROM"
    except (AttributeError, IndexError, TypeError, ValueError):
        return False


def __getattr__(name):
    # `brindlecap.search(template)` is the call the search's own advice names
    # ("Call brindlecap.search(template) first to start one."): the search of
    # `brindlecap.search_templates`, loaded on first use.
    if name == "search":
        from brindlecap.search_templates import search

        return search
    where = _where(name)
    fix = f": {name} is in {where}; write from {where} import {name}" if where else ""
    if where:
        import sys

        if _importing_from(sys._getframe(1)):
            raise ImportError(f"cannot import name {name!r} from {__name__!r}{fix}",
                              name=__name__, path=__file__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}{fix}")
