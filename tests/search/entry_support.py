"""Loading the search module for the entry tests.

The runtime names the search module imports at load, and the neighbouring
areas' names the entry calls (`_epochspec_lookup`, `_SearchHandleImpl`), are
landing from other branches. Where the real one is not there yet, a small
stand-in is put in its place; where it is, the real one is used.
"""

from __future__ import annotations

import importlib
import re
import types


def _lookup(epochspec, name, default=None):
    if epochspec is None:
        return default
    if isinstance(epochspec, dict):
        return epochspec.get(name, default)
    return getattr(epochspec, name, default)


def _reservoirtag_name(pool, kind="signal"):
    if pool is None:
        return None
    get = pool.get if isinstance(pool, dict) else (lambda k, d=None: getattr(pool, k, d))
    for key in ("pool_id", "id", "name"):
        value = get(key)
        if isinstance(value, str) and value:
            return value
    return None


class StandInHandle:
    """Records what search() hands to the handle; used only while the real
    handle is not in the module."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self._stopped = False
        self._sync_progress = None
        self.aborted = 0

    def _abort_for_replacement(self):
        self.aborted += 1
        self._stopped = True


def load_legacy():
    runtime = importlib.import_module("brindlecap._runtime")
    if not hasattr(runtime, "_reservoirtag_name"):
        runtime._reservoirtag_name = _reservoirtag_name
    if not hasattr(runtime, "_reservoirtag_lookup_names"):
        runtime._reservoirtag_lookup_names = lambda pool, kind="signal": []
    if not hasattr(runtime, "_FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD"):
        runtime._FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD = "found_signal_membership_confirmed"
    legacy = importlib.import_module("brindlecap.search_templates._legacy")
    if not hasattr(legacy, "_epochspec_lookup"):
        legacy._epochspec_lookup = _lookup
    if not hasattr(legacy, "_SearchHandleImpl"):
        legacy._SearchHandleImpl = StandInHandle
        legacy.SearchHandle = StandInHandle
    return legacy


def joinflow_double(monkeypatch, **attrs):
    """Onboarding's settings on the (not yet built) onboarding module."""
    joinflow = importlib.import_module("brindlecap.joinflow")
    for name, value in attrs.items():
        monkeypatch.setattr(joinflow, name, value, raising=False)
    return joinflow


def runtime_bundle(**fields):
    token = fields.pop("token", "tok")
    auth = types.SimpleNamespace(get_token=lambda: token)
    base = dict(auth_proxy=auth, sync_manager=None, default_named_universe=None,
                load_vocabulary=None, search_tracker=None, search_epochspec=None,
                evaluator=None)
    base.update(fields)
    return types.SimpleNamespace(**base)


# What the sandbox says after a refusal's own words: the refused call (where
# it is known) and the template's line, then what to do instead.
REFUSAL_FIX = ("; read the file, the environment or what else it needs before search() and use "
               "what was read in the template (the template is a closure: it sees the names of "
               "the code that defines it)")
_REFUSAL = re.compile(r"(forbidden .+? access from search template)(?:: .+?)? at \S+:\d+"
                      + re.escape(REFUSAL_FIX))
_UNLOADED = re.compile(r"(forbidden import .+ before calling search\(\)) \(the import is at \S+:\d+\)")


def refusal_words(text):
    """A refusal of the sandbox in its own words alone, once it is said whole
    (its words, the call, the template's line and the fix; for an import of a
    module not loaded, its words and the line). Any other value as it is."""
    if not isinstance(text, str):
        return text
    found = _REFUSAL.fullmatch(text) or _UNLOADED.fullmatch(text)
    return found.group(1) if found else text
