"""Search templates: the search, its built-in templates and their helpers.

The search module (``_legacy``) is loaded on first use, not with the package:
it imports the runtime and the package's own helpers, which import this
package first.
"""

import sys

from brindlecap._argument_errors import one_line_argument_errors
from brindlecap.search_templates.genetic import genetic
from brindlecap.search_templates.random_weighted import random_weighted

# The runtime bundle of the session; onboarding installs it.
_library_runtime = None

_FROM_SEARCH_MODULE = frozenset({"_check_memory", "_check_disk", "_poll_status_internal",
                                 "_restart_worker", "_spawn_worker",
                                 "_INFRASTRUCTURE_FAILURE_THRESHOLD", "_submit_signal_payload",
                                 # The look at the tracking store and its pruning, which the
                                 # search's recovery advice names ("Run get_db_info() ...").
                                 "get_db_info", "delete_evaluations",
                                 "delete_failed_evaluations", "status",
                                 # A search whose handle was dropped is stopped here.
                                 "stop"})


# The names are bound as the package loads: the search's threads look hooks
# up here, and a template step that rebinds the module's name runs nothing
# of its own on them.
def __getattr__(name, _from_search_module=_FROM_SEARCH_MODULE):
    if name in _from_search_module:
        from brindlecap.search_templates import _legacy

        return getattr(_legacy, name)
    if name == "ObfuscationManager":
        from brindlecap.obfuscation import ObfuscationManager

        return ObfuscationManager
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@one_line_argument_errors
def search(template=None, *, n_jobs=None, settings_path=None, named_universe=None,
           signal_pool_id=None):
    """Start a search and return its handle at once.

    With `settings_path` the settings file chooses the template (its
    `default_algorithm`, with the genetic knobs it holds) and, when `n_jobs`
    is not given, the job count. A template of this package may be named
    ("genetic", "random_weighted"). `named_universe` and `signal_pool_id`
    go to the search module's own `search`.
    """
    # Inside a template's step the sandbox refuses the search module's import
    # by its name; what the caller meant is said instead, by the search
    # module itself (loaded before any template runs).
    loaded = sys.modules.get("brindlecap.search_templates._legacy")
    if loaded is not None and loaded._template_sandbox_active():
        return loaded.search(template)
    from brindlecap.search_templates import _legacy

    if isinstance(template, str):
        template = _built_in_template(template)

    if settings_path is not None:
        from brindlecap import search_settings

        _check_settings_path(settings_path)

        settings = search_settings.load_search_settings(settings_path)
        if template is None:
            template = _configured_template_from_settings(settings, settings_path=settings_path)
        if n_jobs is None:
            n_jobs = settings.n_jobs
    return _legacy.search(template, n_jobs=1 if n_jobs is None else n_jobs,
                          named_universe=named_universe, signal_pool_id=signal_pool_id)


def _check_settings_path(settings_path):
    """A settings_path that is no path (the settings themselves, as a dict)
    refused by its parameter's name, with what it takes and the ways to give
    the settings, rather than in os.fspath()'s words."""
    import os

    if isinstance(settings_path, (str, bytes, os.PathLike)):
        return
    how = ("pass n_jobs to search() itself, as search(template, n_jobs=2), or write the settings in a "
           "YAML file (docs/python.md, \"Search settings\") and pass its path, "
           "search(settings_path=\"settings.yaml\")")
    raise TypeError(f"search() argument settings_path takes the path of a YAML settings file (a str "
                    f"or a path object), not {type(settings_path).__name__} {settings_path!r}: {how}")


def _configured_template_from_settings(settings, settings_path=None):
    """The template that `settings.default_algorithm` names: a template of
    this package by name, or the `template` callable of a template file
    (a path ending in ".py"). `settings_path`, the settings file it was read
    from, is named where a relative file name was looked for elsewhere."""
    algorithm = str(settings.default_algorithm)
    if algorithm.endswith(".py"):
        return _template_from_file(algorithm, settings_path=settings_path)
    found = globals().get(algorithm) if algorithm in _BUILT_IN_TEMPLATES else None
    if found is None:
        raise ValueError(f"unknown search template {algorithm!r}; name one of "
                         f"{sorted(_BUILT_IN_TEMPLATES)} or a template file ending in .py")
    if found is genetic:
        return genetic.with_settings(settings)
    return found


def _built_in_template(name):
    if name not in _BUILT_IN_TEMPLATES:
        # A template file's path is run by what loads it, never by search().
        how_file = (f"; a template file is not run by search(): start it in the background worker "
                    f"with background.start(data_dir, algorithm={name!r}), name it as a settings "
                    f"file's default_algorithm for search(settings_path=...), or import its "
                    f"function and pass that" if name.endswith(".py") else "")
        raise TypeError(f"Template must be callable accepting SearchContext; {name!r} names no "
                        f"template of the package (by name: {', '.join(sorted(_BUILT_IN_TEMPLATES))};"
                        f" a template of your own is passed as the callable itself){how_file}")
    return globals()[name]


_BUILT_IN_TEMPLATES = frozenset({"genetic", "random_weighted"})


def _template_from_file(path, settings_path=None):
    import hashlib
    import importlib.util
    import os
    import sys

    given = path
    path = os.path.abspath(os.path.expanduser(path))
    if not os.path.isfile(path):
        said = f"search template file {path} does not exist"
        if settings_path is not None and not os.path.isabs(os.path.expanduser(given)):
            # A settings file is often used from another folder than its own,
            # where the name it gives means another file.
            folder = os.path.dirname(os.path.abspath(os.path.expanduser(os.fspath(settings_path))))
            beside = os.path.join(folder, os.path.expanduser(given))
            said += (f": the settings file {os.fspath(settings_path)}'s default_algorithm {given!r} "
                     f"is a relative name, read from the current directory ({os.getcwd()}), not "
                     f"from the settings file's folder ({folder}); give the template file's full "
                     f"path there")
            if os.path.isfile(beside):
                said += f", such as {beside}"
        raise FileNotFoundError(said)
    # One module per file, so two template files never replace each other.
    name = "brindlecap_template_" + hashlib.sha256(path.encode()).hexdigest()[:16]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    # The file is read (and its bytecode cached) out here; its top-level code
    # is the template author's, and runs inside the template sandbox as the
    # template itself does.
    code = spec.loader.get_code(name)
    from brindlecap.search_templates import _legacy

    sys.modules[name] = module
    # Its refusals say what the background worker, which may be what loads
    # it, can do.
    _legacy._template_file_load(True)
    try:
        with _legacy._template_sandbox():
            exec(code, module.__dict__)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    finally:
        _legacy._template_file_load(False)
    template = getattr(module, "template", None)
    if not callable(template):
        raise ValueError(f"search template file {path} defines no callable named 'template'")
    return template
