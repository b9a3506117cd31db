"""Filter-tree resolution against small pools, through the built-in filtrations."""
import math

import numpy as np
import pytest

from brindlecap.functions import sievetrial as st
from brindlecap.functions.filtrations import FiltrationInstance
from brindlecap.opshelf import FunctionEntry, FunctionStore

from .conftest import make_pool

N = st.FilterNode


def leaf(name, **params):
    return N(name, params)


@pytest.mark.parametrize("tree, expected", [
    (leaf("gt", field="is_sharpe", value=1.0), ["s1", "s3"]),
    (leaf("gte", field="is_sharpe", value=1.5), ["s1", "s3"]),
    (leaf("lt", field="is_sharpe", value=0.7), ["s2"]),
    (leaf("lte", field="is_sharpe", value=0.7), ["s2", "s4"]),
    (leaf("eq", field="signal_category", value="value"), ["s1", "s3"]),
    (leaf("neq", field="signal_category", value="value"), ["s2", "s4"]),
    (leaf("eq", field="is_active", value=False), ["s2"]),
    (leaf("between", field="is_returns", low=0.0, high=0.2), ["s1", "s4"]),
    (leaf("in_", field="rotation_families_used", values=["latitudinal"]), ["s2", "s3"]),
    (leaf("in_", field="signal_category", values=["quality", "momentum"]), ["s2", "s4"]),
    (leaf("top_pct", field="is_sharpe", pct=0.5), ["s1", "s3"]),
    (leaf("bottom_pct", field="is_sharpe", pct=0.25), ["s2"]),
    (leaf("top_n", field="is_returns", n=1), ["s2"]),
    (leaf("bottom_n", field="is_returns", n=2), ["s3", "s4"]),
    (N("and_", children=[leaf("gt", field="is_sharpe", value=0.0),
                         leaf("eq", field="signal_category", value="value")]), ["s1", "s3"]),
    (N("or_", children=[leaf("lt", field="is_sharpe", value=0.0),
                        leaf("top_n", field="is_sharpe", n=1)]), ["s2", "s3"]),
    (N("not_", children=[leaf("gt", field="is_sharpe", value=1.0)]), ["s2", "s4"]),
    (N("filtration"), ["s1", "s2", "s3", "s4"]),
])
def test_every_operator_category(pool, store, tree, expected):
    result = st.resolve_filtrations(pool, N("filtration", children=[tree]), store)
    assert result.passing_ids == expected
    assert result.signal_count == len(expected) and result.total_pool_size == 4
    assert result.filter_diagnostics[-1].function_name == "filtration"


def test_worked_order_and_diagnostics(pool, store, dispatched):
    calls = dispatched
    tree = N("filtration", children=[N("and_", children=[
        N("gt", {"field": "is_sharpe", "value": 1.0}),
        N("top_n", {"n": 10, "field": "is_returns"})])])
    result = st.resolve_filtrations(pool, tree, store)
    assert calls == ["gt", "top_n", "and_", "filtration"]
    assert [d.filter_description for d in result.filter_diagnostics] == [
        "gt(is_sharpe, 1.0)", "top_n(is_returns, 10)", "and_(2 children)", "filtration(1 child)"]
    assert [d.passing_count for d in result.filter_diagnostics] == [2, 4, 2, 2]
    assert result.passing_ids == ["s1", "s3"]


def test_single_leaf_tree(pool, store):
    r = st.resolve_filtrations(pool, leaf("gt", field="is_sharpe", value=0.0), store)
    assert len(r.filter_diagnostics) == 1 and r.filter_diagnostics[0].passing_count == r.signal_count


@pytest.mark.parametrize("signals", [{}, None])
def test_empty_pool_before_any_load(store, signals):
    with pytest.raises(st.EmptyPoolError) as err:
        st.resolve_filtrations(signals, N("nonexistent"), store)
    assert str(err.value) == "No useful signals in pool" and err.value.filter_diagnostics is None


def test_nothing_passing_carries_all_diagnostics(pool, store):
    tree = N("filtration", children=[N("and_", children=[
        leaf("gt", field="is_sharpe", value=10.0), leaf("lt", field="is_sharpe", value=0.0)])])
    with pytest.raises(st.EmptyFiltrationError) as err:
        st.resolve_filtrations(pool, tree, store)
    assert str(err.value) == "0 signals pass the complete filter tree (filtration)"
    diags = err.value.filter_diagnostics
    assert [d.function_name for d in diags] == ["gt", "lt", "and_", "filtration"]
    assert diags[-1].passing_count == 0


def test_empty_inner_node_is_not_an_error(pool, store):
    tree = N("or_", children=[
        N("and_", children=[leaf("gt", field="is_sharpe", value=10.0)]),
        leaf("eq", field="signal_category", value="quality")])
    assert st.resolve_filtrations(pool, tree, store).passing_ids == ["s4"]


def test_unknown_function(pool, store):
    with pytest.raises(st.FilterValidationError) as err:
        st.resolve_filtrations(pool, N("nope", children=[leaf("gt", field="x")]), store)
    names = sorted(store.list_by_function_type("filtration"))
    assert str(err.value) == "Unknown filtration function 'nope'. Registered functions: " + repr(names)


def test_unknown_name_in_second_child_reported_after_first_subtree(pool, store, monkeypatch):
    ran = []
    real = st._prepare_and_dispatch
    monkeypatch.setattr(st, "_prepare_and_dispatch",
                        lambda *a, **k: ran.append(k["operator_name"]) or real(*a, **k))
    tree = N("and_", children=[leaf("gt", field="is_sharpe", value=0.0), N("mystery")])
    with pytest.raises(st.FilterValidationError, match="Unknown filtration function 'mystery'"):
        st.resolve_filtrations(pool, tree, store)
    assert ran == ["gt"]


@pytest.mark.parametrize("node, message", [
    (leaf("top_pct", field="is_sharpe", pct=0.0), "pct must be in (0.0, 1.0], got 0.0"),
    (leaf("top_pct", field="is_sharpe", pct=-0.1), "pct must be in (0.0, 1.0], got -0.1"),
    (leaf("top_pct", field="is_sharpe", pct=1.5), "pct must be in (0.0, 1.0], got 1.5"),
    (leaf("top_n", field="is_sharpe"), "Count must be >= 1, got 0"),
    (leaf("between", field="is_sharpe", low=5), "between requires low <= high, got 5 > 0"),
    (leaf("gt", field="nope", value=1),
     "Unknown field 'nope'. Valid fields: ['is_active', 'is_returns', 'is_sharpe', "
     "'rotation_families_used', 'signal_category']"),
    (leaf("gt", field="signal_category", value="a"),
     "Operator 'gt' not valid for field 'signal_category' (type categorical)"),
    (leaf("top_n", field="rotation_families_used", n=1),
     "Operator 'top_n' not valid for field 'rotation_families_used' (type list_str)"),
    (leaf("filtration", field="is_sharpe"),
     "Operator 'filtration' not valid for field 'is_sharpe' (type numeric)"),
])
def test_leaf_checks(pool, store, node, message):
    with pytest.raises(st.FilterValidationError) as err:
        st.resolve_filtrations(pool, node, store)
    assert str(err.value) == message


@pytest.mark.parametrize("node", [
    leaf("top_pct", field="is_sharpe", pct=1.0),
    leaf("top_n", field="is_sharpe", n=1),
    leaf("between", field="is_sharpe", low=1.5, high=1.5),
    leaf("between", field="is_sharpe"),
])
def test_leaf_checks_accept_bounds(pool, store, node):
    try:
        st.resolve_filtrations(pool, node, store)
    except st.EmptyFiltrationError:
        pass  # the leaf was accepted and ran; it passed nothing


def test_first_holder_decides_field_type(store):
    pool = make_pool({"a": {"flag": True}, "b": {"flag": 3.0}, "c": {"x": None}, "d": {"x": 1.0}})
    with pytest.raises(st.FilterValidationError, match=r"\(type boolean\)"):
        st.resolve_filtrations(pool, leaf("gt", field="flag", value=1), store)
    assert st.resolve_filtrations(pool, leaf("eq", field="flag", value=True), store).passing_ids == ["a"]
    # None first: the field counts as numeric, and the None signal never passes
    assert st.resolve_filtrations(pool, leaf("gte", field="x", value=0.0), store).passing_ids == ["d"]


def test_node_with_children_skips_leaf_checks(pool, store):
    tree = N("and_", {"pct": 7.0, "field": "missing"}, [leaf("gt", field="is_sharpe", value=0.0)])
    with pytest.raises(st.FilterValidationError, match="pct must be in"):
        # the dispatch layer still checks parameter ranges for every operator
        st.resolve_filtrations(pool, tree, store)
    tree = N("and_", {"field": "missing"}, [leaf("gt", field="is_sharpe", value=0.0)])
    assert st.resolve_filtrations(pool, tree, store).passing_ids == ["s1", "s3", "s4"]


def test_passing_ids_sorted_whatever_the_operator_order(store):
    pool = make_pool({k: {"v": 1.0} for k in ["zeta", "alpha", "mid"]})
    store.add(FunctionEntry(name="rev", function_type="filtration",
                            factory=lambda keys, params: sorted(keys, reverse=True)))
    r = st.resolve_filtrations(pool, N("rev"), store)
    assert r.passing_ids == ["alpha", "mid", "zeta"] and r.total_pool_size == 3


@pytest.mark.parametrize("node, text", [
    (N("or_"), "or_(0 children)"),
    (N("not_", children=[N("x")]), "not_(1 child)"),
    (N("gt", {"value": 2, "field": "f"}), "gt(f, 2)"),
    (N("in_", {"field": "cat", "values": ["a", "b"]}), "in_(cat)"),
    (N("between", {"field": "f", "low": 1e-05, "high": 1e16}), "between(f, 1e-05, 1e+16)"),
    (N("custom", {"other": 1}), "custom()"),
    (N("gt", {"field": "f", "value": ["a", "b"]}), "gt(f, ['a', 'b'])"),
])
def test_filter_descriptions(node, text):
    assert st._build_filter_description(node) == text


@pytest.mark.parametrize("name, category", [
    ("in_", "comparison"), ("between", "comparison"), ("top_pct", "rank"), ("not_", "boolean"),
    ("filtration", "wrapper"), ("", "unknown"), ("GT", "unknown"), (None, "unknown"),
    ("top", "unknown"),
])
def test_operator_category(name, category):
    assert st._get_operator_category(name) == category


def test_non_dict_pool_is_a_type_error(store):
    with pytest.raises(TypeError):
        st.resolve_filtrations([("a", 1)], N("filtration"), store)


def test_deep_tree_resolves_without_exhausting_the_stack(pool, store):
    tree = leaf("gt", field="is_sharpe", value=0.0)
    for _ in range(20000):
        tree = N("filtration", children=[tree])
    result = st.resolve_filtrations(pool, tree, store)
    assert result.passing_ids == ["s1", "s3", "s4"] and len(result.filter_diagnostics) == 20001


def test_pool_and_tree_unchanged(pool, store):
    before = {k: dict(v.metadata) for k, v in pool.items()}
    tree = N("not_", children=[leaf("top_pct", field="is_sharpe", pct=0.5)])
    st.resolve_filtrations(pool, tree, store)
    assert {k: v.metadata for k, v in pool.items()} == before
    assert tree.params == {} and len(tree.children) == 1


def test_filtration_instance_uses_builtins_and_registry(pool):
    tree = N("filtration", children=[leaf("gt", field="is_sharpe", value=1.0)])
    assert FiltrationInstance(tree, None)(pool) == ["s1", "s3"]
    # a registry entry of the same name takes precedence over the built-in
    registry = FunctionStore()
    registry.add(FunctionEntry(name="gt", function_type="filtration",
                               module_path="brindlecap.functions.filtrations.comparison",
                               class_name="_builtin_lt"))
    assert FiltrationInstance(tree, registry)(pool) == ["s2", "s4"]
    with pytest.raises(st.EmptyPoolError):
        FiltrationInstance(tree, None)({})
    with pytest.raises(st.EmptyFiltrationError) as err:
        FiltrationInstance(N("gt", {"field": "is_sharpe", "value": 99.0}), None)(pool)
    assert err.value.filter_diagnostics[0].passing_count == 0


def test_missing_numeric_values_never_pass(store):
    pool = make_pool({"a": {"x": math.nan}, "b": {"x": 2.0}, "c": {"y": 1.0}, "d": {"x": None}})
    for node in (leaf("lt", field="x", value=5.0), leaf("neq", field="x", value=0.0),
                 leaf("bottom_n", field="x", n=3), leaf("between", field="x", low=-9, high=9)):
        assert st.resolve_filtrations(pool, node, store).passing_ids == ["b"]


def test_filtration_instance_on_records_without_metadata():
    class Bare:  # the evaluator's useful-signal record: weights and PnL only
        def __init__(self):
            self.weights = np.zeros((2, 2))
            self.pnl = None

    signals = {"b": Bare(), "a": Bare()}
    assert FiltrationInstance(N("filtration"), None)(signals) == ["a", "b"]
    with pytest.raises(st.FilterValidationError, match="Unknown field 'is_sharpe'"):
        FiltrationInstance(N("gt", {"field": "is_sharpe", "value": 0.0}), None)(signals)
