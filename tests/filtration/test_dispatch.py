"""Field preparation, result validation, the dispatch layer, operator loading
and the default category calls."""
import math

import numpy as np
import pytest

from brindlecap.functions import sievetrial as st
from brindlecap.opshelf import FunctionEntry, FunctionStore, UnknownFunctionError

from .conftest import make_pool


def prep(pool, field, op=""):
    return st._preprocess_field(pool, {"field": field}, op)


def test_preprocess_empty_pool_before_params():
    with pytest.raises(st.EmptyPoolError, match="^No useful signals in pool$"):
        st._preprocess_field({}, {}, "gt")


def test_preprocess_numeric_excludes_nan_and_absent():
    pool = make_pool({"a": {"x": 1.5}, "b": {"x": math.nan}, "c": {"y": 2}, "d": {"x": None}})
    pf = prep(pool, "x")
    assert pf.values == [("a", 1.5), ("d", None)]
    assert pf.nan_count == 2 and pf.pool_keys == {"a", "b", "c", "d"}
    assert (pf.field_name, pf.field_type) == ("x", "numeric")


@pytest.mark.parametrize("field, value, expected", [
    ("submission_date", "2024-01-01", "categorical"),
    ("submission_date", 1.7e9, "date"),
    ("created_timestamp", 5, "date"),
    ("is_sharpe", 1.0, "numeric"),
    ("flag", True, "boolean"),
    ("fams", ["a"], "list_str"),
    ("cat", "v", "categorical"),
    ("odd", (1, 2), "numeric"),
    ("odd_date", np.int64(3), "numeric"),
    ("np_flag", np.bool_(True), "numeric"),
])
def test_preprocess_type_inference(field, value, expected):
    pool = make_pool({"a": {"other": 1}, "b": {field: value}, "c": {field: "later"}})
    assert prep(pool, field).field_type == expected


def test_first_holder_decides_and_later_values_pass_unchanged():
    pool = make_pool({"a": {"x": 1}, "b": {"x": "text"}})
    pf = prep(pool, "x")
    assert pf.field_type == "numeric" and pf.values == [("a", 1), ("b", "text")]


def test_missing_field_is_not_treated_as_a_value():
    # A signal without the field must not pass eq False / neq "x" / in_ []
    # just because a stand-in default matches: it is left out and counted.
    pool = make_pool({"a": {"flag": True, "cat": "v", "fams": ["n"]}, "b": {}})
    for field in ("flag", "cat", "fams"):
        pf = prep(pool, field)
        assert pf.values == [("a", pool["a"].metadata[field])] and pf.nan_count == 1


def test_missing_field_never_passes_through_resolution(store):
    pool = make_pool({"a": {"flag": True, "cat": "v"}, "b": {"cat": "w"}})
    node = st.FilterNode("eq", {"field": "flag", "value": False})
    with pytest.raises(st.EmptyFiltrationError):
        st.resolve_filtrations(pool, node, store)
    node = st.FilterNode("neq", {"field": "flag", "value": True})
    with pytest.raises(st.EmptyFiltrationError):
        st.resolve_filtrations(pool, node, store)


def test_preprocess_unknown_field_lists_all_fields():
    pool = make_pool({"a": {"b": 1, "a": 2}, "c": {"z": 3}})
    with pytest.raises(st.FilterValidationError) as err:
        prep(pool, "q")
    assert str(err.value) == "Unknown field 'q'. Valid fields: ['a', 'b', 'z']"


@pytest.mark.parametrize("field, op, ok", [
    ("cat", "gt", False), ("cat", "eq", True), ("cat", "neq", True), ("cat", "in_", True),
    ("fams", "in_", True), ("fams", "eq", False), ("flag", "eq", True), ("flag", "neq", True),
    ("flag", "top_n", False), ("cat", "and_", True), ("cat", "", True), ("cat", "custom", True),
])
def test_preprocess_operator_compatibility(field, op, ok):
    pool = make_pool({"a": {"cat": "v", "fams": ["n"], "flag": True}})
    if ok:
        prep(pool, field, op)
    else:
        with pytest.raises(st.FilterValidationError) as err:
            prep(pool, field, op)
        assert str(err.value).startswith(f"Operator '{op}' not valid for field '{field}' (type ")


@pytest.mark.parametrize("result, expected", [
    (["a", "a", "b"], {"a", "b"}), (("a",), {"a"}), (frozenset({"b"}), {"b"}), ([], set()),
    ({"a": 1}, {"a"}), (np.array(["a", "b"]), {"a", "b"}),
])
def test_postprocess_coerces_to_set(result, expected):
    assert st._postprocess_result(result, {"a", "b"}) == expected


def test_postprocess_returns_the_same_set_object():
    r = {"a"}
    assert st._postprocess_result(r, {"a"}) is r


@pytest.mark.parametrize("result, message", [
    ([1, 2], "Operator returned non-str element of type int; all elements must be str"),
    ([None], "Operator returned non-str element of type NoneType; all elements must be str"),
    ([np.int64(1)], "Operator returned non-str element of type int64; all elements must be str"),
    (["a", "b", "zz", "yy"], "Operator returned IDs not in pool: ['yy', 'zz']"),
    (["zz", 3], "Operator returned non-str element of type int; all elements must be str"),
])
def test_postprocess_errors(result, message):
    with pytest.raises(st.FiltrationSubsetError) as err:
        st._postprocess_result(result, {"a", "b"})
    assert str(err.value) == message


@pytest.mark.parametrize("bad", [None, 3, True])
def test_postprocess_not_iterable_is_type_error(bad):
    with pytest.raises(TypeError):
        st._postprocess_result(bad, {"a"})


@pytest.mark.parametrize("params, message", [
    ({"pct": 0.0}, "pct must be in (0.0, 1.0], got 0.0"),
    ({"pct": 1.5}, "pct must be in (0.0, 1.0], got 1.5"),
    ({"n": 0}, "Count must be >= 1, got 0"),
    ({"low": 3, "high": 2.5}, "between requires low <= high, got 3 > 2.5"),
])
def test_dispatch_parameter_checks_even_on_empty_pool(params, message):
    called = []
    with pytest.raises(st.FilterValidationError) as err:
        st._dispatch_op("x", lambda *a: called.append(a) or set(), {}, params)
    assert str(err.value) == message and called == []


@pytest.mark.parametrize("params", [{"pct": 1.0}, {"n": 1}, {"low": 2, "high": 2}, {"low": 9}])
def test_dispatch_parameter_bounds_pass(params):
    assert st._dispatch_op("x", lambda keys, p: set(), {}, params) == set()


def test_dispatch_parameter_values_that_cannot_compare():
    with pytest.raises(TypeError):
        st._dispatch_op("x", lambda keys, p: set(), {}, {"pct": "half"})


def test_calling_conventions(pool):
    seen = []

    def op(*args):
        seen.append(args)
        return {"s1"}

    assert st._dispatch_op("custom", op, pool, {"k": 1}) == {"s1"}
    assert seen[-1][0] == set(pool) and seen[-1][1] == {"k": 1} and len(seen[-1]) == 2
    st._dispatch_op("custom", op, pool, {"k": 1}, [])
    assert len(seen[-1]) == 2
    st._dispatch_op("custom", op, pool, {"field": "is_sharpe"})
    assert isinstance(seen[-1][0], st.PreparedField)
    st._dispatch_op("custom", op, pool, {"field": "is_sharpe"}, [{"s1"}, {"s2"}])
    assert seen[-1][0] == set(pool) and seen[-1][2] == [{"s1"}, {"s2"}]
    # the pool keys handed to the operator are the set later used for validation
    keys = []
    st._prepare_and_dispatch(lambda k, p: keys.append(k) or k, pool, {}, [], [])
    assert keys[0] == set(pool)


def test_empty_pool_conventions():
    assert st._dispatch_op("and_", lambda k, p, c: set(k), {}, {}, [set()]) == set()
    assert st._dispatch_op("custom", lambda k, p: set(k), {}, {}) == set()
    with pytest.raises(st.EmptyPoolError):
        st._dispatch_op("gt", lambda f, p: set(), {}, {"field": "x"})


def test_operator_result_outside_pool(pool):
    with pytest.raises(st.FiltrationSubsetError, match=r"IDs not in pool: \['zz'\]"):
        st._dispatch_op("custom", lambda k, p: {"zz"}, pool, {})


# ----------------------------------------------------------------- loading

def test_load_operator_imports_and_caches(store):
    first = st._load_operator(store, "gt")
    from brindlecap.functions.filtrations.comparison import _builtin_gt
    assert first is _builtin_gt and st._load_operator(store, "gt") is first


def test_load_operator_factory_wins_without_import():
    s = FunctionStore()
    marker = lambda k, p: set()
    s.add(FunctionEntry(name="fx", function_type="filtration", module_path="no.such.module",
                        class_name="nope", factory=marker))
    assert st._load_operator(s, "fx") is marker


def test_load_operator_unknown_name_leaves_cache_alone():
    before = dict(st._operator_cache)
    with pytest.raises(UnknownFunctionError) as err:
        st._load_operator(FunctionStore(), "ghost")
    assert str(err.value) == "\"Unknown function: 'ghost'\""
    assert st._operator_cache == before


def test_load_operator_import_failures():
    s = FunctionStore()
    s.add(FunctionEntry(name="m", function_type="filtration", module_path="no.such.module_x",
                        class_name="f"))
    s.add(FunctionEntry(name="a", function_type="filtration",
                        module_path="brindlecap.functions.filtrations.rank", class_name="nope"))
    with pytest.raises(ImportError):
        st._load_operator(s, "m")
    with pytest.raises(AttributeError):
        st._load_operator(s, "a")


def test_one_name_two_operators_in_two_stores():
    # Two stores may give one name to different operators: each must get its
    # own, not whichever was loaded first in the process.
    a, b = FunctionStore(), FunctionStore()
    mod = "brindlecap.functions.filtrations.comparison"
    a.add(FunctionEntry(name="gt", function_type="filtration", module_path=mod,
                        class_name="_builtin_gt"))
    b.add(FunctionEntry(name="gt", function_type="filtration", module_path=mod,
                        class_name="_builtin_lt"))
    assert st._load_operator(a, "gt").__name__ == "_builtin_gt"
    assert st._load_operator(b, "gt").__name__ == "_builtin_lt"
    pool = make_pool({"hi": {"v": 5.0}, "lo": {"v": -5.0}})
    node = st.FilterNode("gt", {"field": "v", "value": 0.0})
    assert st.resolve_filtrations(pool, node, a).passing_ids == ["hi"]
    assert st.resolve_filtrations(pool, node, b).passing_ids == ["lo"]
    # and a store without the name does not reach a cached operator
    with pytest.raises(st.FilterValidationError, match="Unknown filtration function 'gt'"):
        st.resolve_filtrations(pool, node, FunctionStore())


# ----------------------------------------------------------------- category calls

def _recorder():
    calls = []

    def op(*args):
        calls.append(args)
        return set()

    return op, calls


@pytest.mark.parametrize("name, expected", [
    ("top_pct", {"field": "is_sharpe", "pct": 0.5}),
    ("bottom_n", {"field": "is_sharpe", "n": 5}),
    ("between", {"field": "is_sharpe", "low": -10.0, "high": 10.0}),
    ("in_", {"field": "rotation_families_used", "values": ["numerical"]}),
    ("gt", {"field": "is_sharpe", "value": 0.0}),
    ("mystery", {"field": "is_sharpe", "value": 0.0}),
])
def test_call_operator_defaults(name, expected):
    pool = make_pool({"a": {"is_sharpe": 1.0, "rotation_families_used": ["numerical"]}})
    op, calls = _recorder()
    st._call_operator(name, op, pool, st._get_operator_category(name))
    assert calls[0][1] == expected and isinstance(calls[0][0], st.PreparedField)
    assert type(calls[0][1]["n" if "n" in expected else "field"]) is type(
        expected["n" if "n" in expected else "field"])


@pytest.mark.parametrize("size, half", [(5, ["k0", "k1"]), (1, []), (0, [])])
def test_call_operator_combinator_default_child(size, half):
    pool = make_pool({f"k{i}": {"v": i} for i in range(size)})
    op, calls = _recorder()
    st._call_operator("and_", op, pool, "boolean")
    assert calls[0][1] == {} and calls[0][2] == [set(half)]


def test_call_operator_given_params():
    pool = make_pool({"a": {"v": 1.0}, "b": {"v": 2.0}})
    op, calls = _recorder()
    params = {"children_results": [{"a"}], "x": 1}
    st._call_operator("not_", op, pool, "boolean", params)
    assert calls[0][2] == [{"a"}] and params == {"x": 1}
    st._call_operator("filtration", op, pool, "wrapper", {})
    assert calls[-1][2] == [set()]
    from brindlecap.functions.filtrations.combinators import _builtin_not_
    assert st._call_operator("not_", _builtin_not_, pool, "boolean", {}) == {"a", "b"}
    st._call_operator("top_n", op, pool, "rank", {})
    assert len(calls[-1]) == 2 and calls[-1][1] == {}
    kept = {"children_results": [{"a"}], "field": "v", "value": 0}
    st._call_operator("gt", op, pool, "comparison", kept)
    assert "children_results" in kept


class OddItems(dict):
    """A mapping whose items() yields malformed pairs."""

    def __init__(self, items):
        super().__init__({"x": 1})
        self._items = items

    def items(self):
        return iter(self._items)


@pytest.mark.parametrize("items", [[("a",)], [("a", 1, 2)], [5], ["abc"]])
def test_malformed_pairs_raise_instead_of_reading_past_them(items):
    with pytest.raises((ValueError, TypeError)):
        st.flatten_signal_metadata(OddItems(items), OddItems(items), {})
    pool = OddItems(items)
    dict.__setitem__(pool, "x", st.UsefulSignal(None, None, {"x": 1.0}))
    with pytest.raises((ValueError, TypeError)):
        st._preprocess_field(pool, {"field": "x"}, "")
    ref = st._get_reference_operator("gt")
    bad = st.PreparedField(items, "x", "numeric", set(), 0)
    with pytest.raises((ValueError, TypeError)):
        ref(bad, {"value": 0})
    with pytest.raises(IndexError):
        st._get_reference_operator("top_n")(st.PreparedField([], "x", "numeric", set(), 0), {"n": 1})
