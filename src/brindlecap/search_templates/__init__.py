"""Search templates: the search, its built-in templates and their helpers.

The search module (``_legacy``) is loaded on first use, not with the package:
it imports the runtime and the package's own helpers, which import this
package first.
"""

from brindlecap.search_templates.genetic import genetic
from brindlecap.search_templates.random_weighted import random_weighted

# The runtime bundle of the session; onboarding installs it.
_library_runtime = None

_FROM_SEARCH_MODULE = frozenset({"_check_memory", "_check_disk", "_poll_status_internal",
                                 "_restart_worker", "_spawn_worker",
                                 "_INFRASTRUCTURE_FAILURE_THRESHOLD", "_submit_signal_payload"})


def __getattr__(name):
    if name in _FROM_SEARCH_MODULE:
        from brindlecap.search_templates import _legacy

        return getattr(_legacy, name)
    if name == "ObfuscationManager":
        from brindlecap.obfuscation import ObfuscationManager

        return ObfuscationManager
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
