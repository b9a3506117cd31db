"""The BRINDLECAP_* environment variables, and a word for one set that
nothing reads.

A variable written with a letter off or in lower case (BRINDLECAP_DB_ULR,
brindlecap_db_url) is otherwise ignored without a word: the store falls back
to SQLite, the invite code is "required", a deadline keeps its default. The
package looks once, as it is imported, at the names in the environment (a
scan of the names only, never their values, which may hold a password or a
secret) and warns once per such name, with the nearest variable it reads.
A correct setting costs one pass over the names and says nothing.
"""

import os
import warnings

# Read by the package itself (its Python layers and its native modules).
PACKAGE_VARIABLES = (
    "BRINDLECAP_DB_URL",
    "BRINDLECAP_DOWNLOAD_DEADLINE_SECONDS",
    "BRINDLECAP_INVITE_CODE",
    "BRINDLECAP_REQUEST_DEADLINE_SECONDS",
    "BRINDLECAP_SEARCH_MEMORY_GB",
    "BRINDLECAP_SHUFFLE_SECRET",
    "BRINDLECAP_START_WAIT_SECONDS",
    "BRINDLECAP_STOP_WAIT_SECONDS",
    "BRINDLECAP_SYNC_DEADLINE_SECONDS",
    "BRINDLECAP_UNIVERSE_BUNDLE_DIR",
    "BRINDLECAP_UNIVERSE_RULE_ID",
)

# Read by the package with a platform's name after them
# (BRINDLECAP_ERA_BINARY_CC_MANYLINUX_2_17_X86_64).
PACKAGE_PREFIXES = (
    "BRINDLECAP_ERA_BINARY_CC_",
    "BRINDLECAP_ERA_BINARY_LDFLAGS_",
    "BRINDLECAP_ERA_BINARY_STRIP_",
)

# Read by the source tree's tools, scripts and tests, which run beside the
# package in the same environment: set there, they are no mistake.
CHECKOUT_VARIABLES = (
    "BRINDLECAP_CGROUP_ROOT",
    "BRINDLECAP_DEMO_CACHE",
    "BRINDLECAP_ERAGEN_CACHE",
    "BRINDLECAP_PROC_ROOT",
    "BRINDLECAP_PROGRAM_NAME",
    "BRINDLECAP_SANITIZE",
    "BRINDLECAP_SCRIPT_SAYS_INTERRUPTED",
    "BRINDLECAP_SEARCH_KILL_ROUNDS",
    "BRINDLECAP_SESSION_CHECK_ONLY",
    "BRINDLECAP_TEST_ERA_CACHE",
    "BRINDLECAP_TEST_SEARCH",
    "BRINDLECAP_TEST_SEARCH_KILL",
)

_PREFIX = "BRINDLECAP_"
_KNOWN = frozenset(PACKAGE_VARIABLES + CHECKOUT_VARIABLES)
_warned = set()


def _read(name):
    return name in _KNOWN or name.startswith(PACKAGE_PREFIXES)


def unread_variable_line(name):
    """What is said of `name`, a BRINDLECAP_* variable set in the
    environment that nothing reads, or None for one that is read."""
    if _read(name):
        return None
    upper = name.upper()
    nearest = upper if _read(upper) else None
    if nearest is None:
        import difflib  # only for a name nothing reads

        # Matched on what follows the prefix, which every name shares.
        tails = {known[len(_PREFIX):]: known for known in sorted(_KNOWN)}
        close = difflib.get_close_matches(upper[len(_PREFIX):], tails, n=1, cutoff=0.6)
        nearest = tails[close[0]] if close else None
    line = f"The environment variable {name} is set, but brindlecap reads no variable of that name"
    if nearest == upper:
        line += f": did you mean {nearest}? (the names are upper case)"
    elif nearest is not None:
        line += f": did you mean {nearest}?"
    else:
        line += ("; the variables it reads are " + ", ".join(PACKAGE_VARIABLES) + " and "
                 + ", ".join(p + "<platform>" for p in PACKAGE_PREFIXES) + ".")
    return line + " Its value is not used."


def warn_unread_variables(environ=None):
    """Warn once per process for each BRINDLECAP_* name (in any case) set in
    `environ` (the process's environment by default) that nothing reads."""
    for name in list(os.environ if environ is None else environ):
        if len(name) <= len(_PREFIX) or name[:len(_PREFIX)].upper() != _PREFIX or name in _warned:
            continue
        line = unread_variable_line(name)
        if line is not None:
            _warned.add(name)
            warnings.warn(line, UserWarning, stacklevel=2)
