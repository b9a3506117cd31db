"""FiltrationInstance: one filter tree, resolved against a pool of useful signals."""
from brindlecap.functions.filtrations import BUILTIN_FILTRATIONS


class _Entry:
    """The part of a function-store entry that operator loading reads."""

    __slots__ = ("name", "factory", "module_path", "class_name", "function_type", "data_type")

    def __init__(self, name, module_path, class_name):
        self.name = name
        self.factory = None
        self.module_path = module_path
        self.class_name = class_name
        self.function_type = "filtration"
        self.data_type = None


class _TreeStore:
    """Store view for one resolution: the registry's filtration entries first,
    then the built-in filtrations."""

    def __init__(self, registry):
        self._registry = registry

    def _registry_entry(self, name):
        registry = self._registry
        if registry is None or not registry.has(name):
            return None
        entry = registry.get_entry(name)
        if getattr(entry, "function_type", "filtration") != "filtration":
            return None
        return entry

    def has(self, name):
        return self._registry_entry(name) is not None or name in BUILTIN_FILTRATIONS

    def get_entry(self, name):
        entry = self._registry_entry(name)
        if entry is not None:
            return entry
        if name in BUILTIN_FILTRATIONS:
            module_path, class_name = BUILTIN_FILTRATIONS[name]
            return _Entry(name, module_path, class_name)
        raise KeyError(name)

    def list_by_function_type(self, function_type):
        names = []
        registry = self._registry
        if registry is not None and hasattr(registry, "list_by_function_type"):
            names.extend(registry.list_by_function_type(function_type))
        if function_type == "filtration":
            names.extend(n for n in BUILTIN_FILTRATIONS if n not in names)
        return names


def _as_pool(useful_signals):
    """The signals as a pool the resolver reads. Records without metadata (the
    evaluator's own useful-signal record carries only weights and PnL) take
    part with an empty metadata dictionary, so a leaf that names a field is
    refused as an unknown field rather than failing on the record."""
    if not useful_signals or not isinstance(useful_signals, dict):
        return useful_signals
    if all(getattr(sig, "metadata", None) is not None for sig in useful_signals.values()):
        return useful_signals
    from brindlecap.functions.sievetrial import UsefulSignal

    pool = {}
    for sid, sig in useful_signals.items():
        if getattr(sig, "metadata", None) is None:
            sig = UsefulSignal(weights=getattr(sig, "weights", None),
                               pnl=getattr(sig, "pnl", None), metadata={})
        pool[sid] = sig
    return pool


class FiltrationInstance:
    """A filter tree bound to a registry. Called with the useful signals, it
    returns the ids of the passing signals, sorted, in the order their weights
    are stacked. An empty pool raises EmptyPoolError; a tree that passes no
    signal raises EmptyFiltrationError (both carry filter_diagnostics)."""

    def __init__(self, filter_tree, registry=None):
        self.filter_tree = filter_tree
        self.registry = registry

    def __call__(self, useful_signals):
        from brindlecap.functions.sievetrial import resolve_filtrations

        result = resolve_filtrations(_as_pool(useful_signals), self.filter_tree,
                                     _TreeStore(self.registry))
        self.last_result = result
        return list(result.passing_ids)
