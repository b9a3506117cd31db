"""Filtrations: filter trees over pools of useful signals.

A filter tree selects, by their metadata, the signals whose weights a
strategy expression works on. Leaf filtrations compare, range-test, match or
rank one metadata field (`comparison`, `rank`); the combinators (`and_`,
`or_`, `not_` and the root `filtration`) combine the id sets of their
children (`combinators`). `FiltrationInstance` resolves a whole tree.
"""

# Node name -> (module path, callable name) of every built-in filtration.
BUILTIN_FILTRATIONS = {
    "gt": ("brindlecap.functions.filtrations.comparison", "_builtin_gt"),
    "gte": ("brindlecap.functions.filtrations.comparison", "_builtin_gte"),
    "lt": ("brindlecap.functions.filtrations.comparison", "_builtin_lt"),
    "lte": ("brindlecap.functions.filtrations.comparison", "_builtin_lte"),
    "eq": ("brindlecap.functions.filtrations.comparison", "_builtin_eq"),
    "neq": ("brindlecap.functions.filtrations.comparison", "_builtin_neq"),
    "between": ("brindlecap.functions.filtrations.comparison", "_builtin_between"),
    "in_": ("brindlecap.functions.filtrations.comparison", "_builtin_in_"),
    "top_pct": ("brindlecap.functions.filtrations.rank", "_builtin_top_pct"),
    "bottom_pct": ("brindlecap.functions.filtrations.rank", "_builtin_bottom_pct"),
    "top_n": ("brindlecap.functions.filtrations.rank", "_builtin_top_n"),
    "bottom_n": ("brindlecap.functions.filtrations.rank", "_builtin_bottom_n"),
    "and_": ("brindlecap.functions.filtrations.combinators", "_builtin_and_"),
    "or_": ("brindlecap.functions.filtrations.combinators", "_builtin_or_"),
    "not_": ("brindlecap.functions.filtrations.combinators", "_builtin_not_"),
    "filtration": ("brindlecap.functions.filtrations.combinators", "_builtin_filtration"),
}


def builtin_filtration_entries():
    """Function-store entries (function type "filtration") for every built-in
    filtration, naming its module path and callable."""
    from brindlecap.opshelf import FunctionEntry

    entries = []
    for name, (module_path, class_name) in BUILTIN_FILTRATIONS.items():
        arity = 0
        if name in ("and_", "or_"):
            arity = 2
        elif name in ("not_", "filtration"):
            arity = 1
        entries.append(
            FunctionEntry(
                name=name,
                function_type="filtration",
                family="filtration",
                module_path=module_path,
                class_name=class_name,
                arity=arity,
            )
        )
    return entries


def register_builtin_filtrations(store):
    """Add the built-in filtrations to a function store that lacks them."""
    for entry in builtin_filtration_entries():
        if not store.has(entry.name):
            store.add(entry)
    return store


def __getattr__(name):
    # FiltrationInstance is loaded on first use: its module reaches the
    # filtration records, which import this package.
    if name == "FiltrationInstance":
        from brindlecap.functions.filtrations._instance import FiltrationInstance

        return FiltrationInstance
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
