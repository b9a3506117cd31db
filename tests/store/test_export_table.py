"""The hashed operator export table: every catalogue entry reachable through
its module path and class name and constructible in its default form."""

import importlib
import json
import pathlib
import sys

import pytest

from brindlecap._opcodex import FUNCTION_CATALOG
from brindlecap.opshelf import build_default_store

EXPORTS = "brindlecap.functions.rotations._obfuscated"
_TABLE = json.loads((pathlib.Path(__file__).with_name("export_table.json")).read_text())
SOURCE_OF = {name: f"brindlecap.functions.rotations._kernels_{digits}"
             for digits, names in _TABLE["sources"] for name in names}


def _statement_order():
    queues = {digits: list(names) for digits, names in _TABLE["sources"]}
    order = []
    for digits, length in _TABLE["runs"]:
        order.extend(queues[digits].pop(0) for _ in range(length))
    assert not any(queues.values())
    return order


def _import_exports():
    try:
        return importlib.import_module(EXPORTS)
    except ModuleNotFoundError as e:
        pytest.xfail(f"source module {e.name} is not built yet")


def test_table_covers_exactly_the_rotation_entries():
    order = _statement_order()
    rotations = {k for k, e in FUNCTION_CATALOG.items() if e["module_path"] == EXPORTS}
    assert len(order) == len(set(order)) == 442 and set(order) == rotations
    assert all(FUNCTION_CATALOG[n]["class_name"] == n for n in order)
    assert order[0] == "latitudinal_normalisation_e54edd" and order[116] == "latitudinal_derive_short_dated_vrp_f842ec"
    assert order[-3:] == ["virtualization_pairs_spread_correlation_2e26e9", "latitudinal_normalisation_7c86a5",
                          "virtualization_top_k_correlated_basket_92681c"]


def test_export_module_binds_the_source_classes_in_statement_order():
    mod = _import_exports()
    assert mod.__doc__ == "Generated token exports for the obfuscated function catalog."
    assert isinstance(mod.__all__, list) and mod.__all__ == _statement_order()
    for name in mod.__all__:
        assert getattr(mod, name) is getattr(importlib.import_module(SOURCE_OF[name]), name)
    for reduction in ["statistical_quality_ff249d", "statistical_sharpe_2e4daa", "statistical_turnover_56582e",
                      "statistical_volatility_f7e034", "weighting_uniform_97b611"]:
        assert not hasattr(mod, reduction)


def test_a_missing_source_module_fails_the_whole_import(monkeypatch):
    monkeypatch.delitem(sys.modules, EXPORTS, raising=False)
    monkeypatch.setitem(sys.modules, "brindlecap.functions.rotations._kernels_58", None)
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(EXPORTS)
    assert EXPORTS not in sys.modules


def _required_arguments(entry):
    """The least a caller must give: a value for each required parameter."""
    # Integers large enough for every capacity bound (max_structures >= N_alloc).
    values = {"int": 8, "float": 0.5, "string": "identity", "bool": True, "object": None, "list": []}
    out = {}
    for p in entry["param_schema"]:
        if "default" not in p:
            v = values[p["type"]]
            if p["type"] == "int" and "min" in p:
                v = max(v, p["min"])
            out[p["name"]] = v
    return out


@pytest.fixture(scope="module")
def store():
    return build_default_store().with_shape(N_alloc=8, A=3)


@pytest.mark.parametrize("name", sorted(FUNCTION_CATALOG))
def test_every_catalogue_entry_is_constructible(store, name):
    entry = FUNCTION_CATALOG[name]
    if entry["function_type"] == "filtration":
        pytest.skip("filtrations are dispatched, not constructed")
    if entry["module_path"] == EXPORTS:
        try:
            importlib.import_module(EXPORTS)
        except ModuleNotFoundError:
            # Until every operator family is built, reach the class through its
            # own module (the export table's source).
            source = SOURCE_OF[name]
            try:
                module = importlib.import_module(source)
            except ModuleNotFoundError:
                pytest.skip(f"{source} is not built yet")
            if not hasattr(module, name):
                pytest.skip(f"{name} is not built yet in {source}")
            store.get_entry(name).factory = getattr(module, name)
    instance = store.create_instance(name, **_required_arguments(entry))
    assert type(instance).__name__ == name
