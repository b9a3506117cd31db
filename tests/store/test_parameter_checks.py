import math
from types import SimpleNamespace

import pytest

from brindlecap import opshelf
from brindlecap.opshelf import FunctionEntry, FunctionStore


def check(schema, family="numerical", **kwargs):
    e = FunctionEntry(name="op", function_type="rotation", family=family, param_schema=schema)
    return FunctionStore()._validate_and_apply_defaults(e, kwargs)


def refused(schema, family="numerical", **kwargs):
    with pytest.raises(ValueError) as info:
        check(schema, family, **kwargs)
    assert len(info.value.args) == 1
    return str(info.value)


INT = [{"name": "n", "type": "int", "min": 1, "max": 10}]
FLOAT = [{"name": "x", "type": "float", "min": 0.0, "max": 1.0}]


def test_empty_schema_passes_keywords_through_except_for_virtualization():
    assert check([]) == {}
    assert check(None, a=1, b=2) == {"a": 1, "b": 2}
    assert refused({}, "virtualization", zeta=1, alpha=2, N_alloc=5) == "Unknown parameter(s) for 'op': alpha, zeta"
    assert check([], "virtualization", N_alloc=5, A=2) == {"N_alloc": 5, "A": 2}


def test_data_inputs_given_as_keywords_are_allowed_and_unchecked():
    schema = [{"name": "data_0", "type": "data"}, {"name": "w", "type": "int", "default": 3}]
    assert check(schema, "virtualization", data_0="anything") == {"data_0": "anything", "w": 3}


def test_defaults_come_after_the_callers_keywords_in_schema_order():
    schema = [{"name": "a", "type": "int", "default": 1}, {"name": "b", "type": "string", "default": "z"},
              {"name": "c", "type": "float"}]
    out = check(schema, c=0.5, extra=1)
    assert list(out.items()) == [("c", 0.5), ("extra", 1), ("a", 1), ("b", "z")]


@pytest.mark.parametrize(
    "schema, kwargs, message",
    [
        (INT, {}, "Missing required parameter 'n'"),
        (INT, {"n": True}, "Parameter 'n' must be int, got bool"),
        (INT, {"n": 5.0}, "Parameter 'n' must be int, got float"),
        (INT, {"n": 0}, "Parameter 'n' value 0 below minimum 1"),
        (INT, {"n": 11}, "Parameter 'n' value 11 above maximum 10"),
        (FLOAT, {"x": "1"}, "Parameter 'x' must be float, got str"),
        (FLOAT, {"x": False}, "Parameter 'x' must be float, got bool"),
        (FLOAT, {"x": math.nan}, "Parameter 'x' cannot be NaN or infinity"),
        ([{"name": "x", "type": "float"}], {"x": -math.inf}, "Parameter 'x' cannot be NaN or infinity"),
        (FLOAT, {"x": 1.5}, "Parameter 'x' value 1.5 above maximum 1.0"),
        ([{"name": "s", "type": "string"}], {"s": 3}, "Parameter 's' must be string, got int"),
        ([{"name": "s", "type": "string", "values": ["a", "b"]}], {"s": "c"},
         "Parameter 's' value 'c' not in allowed values ['a', 'b']"),
        ([{"name": "b", "type": "bool"}], {"b": 1}, "Parameter 'b' must be bool, got int"),
        ([{"name": "n", "type": "int", "default": 0, "min": 1}], {}, "Parameter 'n' value 0 below minimum 1"),
        ([{"name": "n", "type": "int"}], {"n": None}, "Parameter 'n' must be int, got NoneType"),
        ([{"name": "n", "type": "int", "default": 2}], {"n": None}, "Parameter 'n' must be int, got NoneType"),
        ([{"name": "n", "type": "int"}], {"n": [1]}, "Parameter 'n' must be int, got list"),
    ],
)
def test_refusals_and_their_messages(schema, kwargs, message):
    assert refused(schema, **kwargs) == message


def test_first_failing_parameter_in_schema_order_is_reported():
    schema = [{"name": "a", "type": "int"}, {"name": "b", "type": "bool"}]
    assert refused(schema, b=1, a="x") == "Parameter 'a' must be int, got str"


@pytest.mark.parametrize(
    "schema, kwargs",
    [
        (FLOAT, {"x": 0.0}),
        (FLOAT, {"x": 1.0}),
        (FLOAT, {"x": 1}),
        (INT, {"n": 10}),
        ([{"name": "s", "type": "string"}], {"s": ""}),
        ([{"name": "b", "type": "bool"}], {"b": False}),
        ([{"name": "o", "type": "object"}], {"o": object}),
        ([{"name": "t", "type": ["float", "null"]}], {"t": "anything"}),
    ],
)
def test_accepted_values_are_returned_unconverted(schema, kwargs):
    assert check(schema, **kwargs) == kwargs
    assert type(check(schema, **kwargs)[next(iter(kwargs))]) is type(next(iter(kwargs.values())))


@pytest.mark.parametrize("ptype", ["int", "float", "string", "bool", "list", "object"])
def test_a_null_default_means_not_set_and_may_be_omitted_or_passed(ptype):
    schema = [{"name": "limit", "type": ptype, "default": None, "min": 0}]
    assert check(schema) == {"limit": None}
    assert check(schema, limit=None) == {"limit": None}


def test_a_given_value_for_a_null_default_is_still_checked():
    schema = [{"name": "limit", "type": "float", "default": None}]
    assert check(schema, limit=2) == {"limit": 2}
    assert refused(schema, limit="2") == "Parameter 'limit' must be float, got str"


def test_check_leaves_its_inputs_unchanged():
    schema = [{"name": "a", "type": "int", "default": 1}]
    kwargs = {}
    e = FunctionEntry(name="op", function_type="rotation", param_schema=schema)
    FunctionStore()._validate_and_apply_defaults(e, kwargs)
    assert kwargs == {} and schema == [{"name": "a", "type": "int", "default": 1}]


@pytest.mark.parametrize(
    "bound, message",
    [
        ({"min": "1"}, "'<' not supported between instances of 'int' and 'str'"),
        ({"max": "9"}, "'>' not supported between instances of 'int' and 'str'"),
    ],
)
def test_incomparable_bound_raises_the_comparison_error(bound, message):
    # The value is compared with the bound (value < min, value > max), so the
    # error is the one that comparison raises.
    with pytest.raises(TypeError) as info:
        check([{"name": "n", "type": "int", **bound}], n=2)
    assert str(info.value) == message


# ---------------------------------------------------------------- schema forms


def test_constraint_iteration_reads_every_schema_form():
    store = FunctionStore()
    record = SimpleNamespace(name="r", type="float", has_default=True, default=None, min=0.0)
    bare = SimpleNamespace(name="q", type="int", default=3)
    nameless = SimpleNamespace(name="", type="int")
    mixed = [{"name": "m", "type": "int", "max": 3}, {"type": "int"}, record, bare, nameless]
    assert list(store._iter_param_constraints(mixed)) == [
        ("m", {"type": "int", "max": 3}),
        ("r", {"type": "float", "default": None, "min": 0.0}),
        ("q", {"type": "int", "default": 3}),
    ]
    assert list(store._iter_param_constraints({"w": {"type": "int"}})) == [("w", {"type": "int"})]
    assert list(store._iter_param_constraints(None)) == []


def test_nameless_mapping_element_is_neither_allowed_nor_checked():
    assert refused([{"type": "int"}], "virtualization", x=1) == "Unknown parameter(s) for 'op': x"


@pytest.mark.parametrize(
    "item, default_name, expected",
    [
        (3, "param_0", None),
        ("int", "window", {"type": "int", "name": "window"}),
        ({"x": 1}, "data_1", {"x": 1, "name": "data_1", "type": "data"}),
        ({"x": 1}, "window", {"x": 1, "name": "window", "type": "string"}),
        ({"name": "", "type": ""}, "data_0", {"name": "data_0", "type": "data"}),
        ({"name": "k", "type": "float", "default": None}, "p", {"name": "k", "type": "float", "default": None}),
    ],
)
def test_catalogue_items_become_parameter_mappings(item, default_name, expected):
    assert opshelf._catalog_param_dict(item, default_name) == expected


def test_catalogue_schema_puts_missing_data_inputs_first():
    window = [{"name": "window", "type": "int"}]
    assert opshelf._catalog_param_schema(window, function_type="rotation", arity=1) == [
        {"name": "data_0", "type": "data"}, {"name": "window", "type": "int"}]
    assert opshelf._catalog_param_schema(None, function_type="rotation", arity=2) == [
        {"name": "data_0", "type": "data"}, {"name": "data_1", "type": "data"}]
    assert opshelf._catalog_param_schema(None, function_type="filtration", arity=1) == [
        {"name": "data_0", "type": "filtration"}]
    assert opshelf._catalog_param_schema(["int"], function_type="rotation", arity=None) == [
        {"type": "int", "name": "param_0"}]
    declared = [{"name": "data_0", "type": "data"}, {"name": "k", "type": "int"}]
    assert opshelf._catalog_param_schema(declared, function_type="rotation", arity=2) == [
        {"name": "data_0", "type": "data"}, {"name": "data_1", "type": "data"}, {"name": "k", "type": "int"}]
    assert opshelf._catalog_param_schema({"w": "int"}, function_type="rotation", arity=0) == [
        {"type": "int", "name": "w"}]


@pytest.mark.parametrize("arity", [65, 10**7, 2**31 - 1, 2**63 - 1])
def test_catalogue_arity_is_bounded_before_data_inputs_are_made(arity):
    with pytest.raises(ValueError, match=rf"^arity must be at most 64, got {arity}$"):
        opshelf._catalog_param_schema([], function_type="filtration", arity=arity)


# A negative arity describes no operator; near the lowest integer the count of
# missing inputs could not even be formed (declared inputs subtracted from it).
@pytest.mark.parametrize("arity", [-1, -5, -2**31, -2**63])
@pytest.mark.parametrize("declared", [[], [{"name": "data_0", "type": "data"}]])
def test_catalogue_arity_below_zero_is_refused(arity, declared):
    with pytest.raises(ValueError, match=rf"^arity must be at least 0, got {arity}$"):
        opshelf._catalog_param_schema(declared, function_type="rotation", arity=arity)


def test_catalogue_arity_up_to_the_bound_makes_every_input():
    declared = [{"name": "data_0", "type": "filtration"}, {"name": "k", "type": "int"}]
    schema = opshelf._catalog_param_schema(declared, function_type="filtration", arity=64)
    assert [p["name"] for p in schema] == [f"data_{i}" for i in range(64)] + ["k"]


def test_catalogue_schema_copies_the_catalogue_records():
    raw = [{"name": "window", "type": "int"}]
    out = opshelf._catalog_param_schema(raw, function_type="rotation", arity=1)
    out[1]["type"] = "float"
    assert raw == [{"name": "window", "type": "int"}]


# ---------------------------------------------------------------- window range


@pytest.mark.parametrize("as_mapping", [False, True])
def test_window_range_spans_every_bounded_int_window(as_mapping):
    params = [
        {"name": "window", "type": "int", "min": 1, "max": 10},
        {"name": "fast_window", "type": "int", "min": 5, "max": 100},
        {"name": "window2", "type": "float", "min": 0, "max": 1000},
        {"name": "signal_window", "type": "int", "min": 0},
    ]
    schema = {p["name"]: {k: v for k, v in p.items() if k != "name"} for p in params} if as_mapping else params
    s = FunctionStore()
    s.add(FunctionEntry(name="w", function_type="rotation", stateful=True, param_schema=schema))
    s.add(FunctionEntry(name="flat", function_type="rotation", stateful=False, param_schema=schema))
    s.add(FunctionEntry(name="none", function_type="rotation", stateful=True, param_schema=params[2:]))
    assert s.get_window_range("w") == (1, 100)
    assert s.get_window_range("flat") is None
    assert s.get_window_range("none") is None
    with pytest.raises(KeyError):
        s.get_window_range("missing")


# ---------------------------------------------------------------- a schema read again


class _ReadThroughOverride(FunctionStore):
    """Reads the pairs through an override, so the check takes its general road."""

    def _iter_param_constraints(self, schema):
        return FunctionStore._iter_param_constraints(self, schema)


def _outcome(store, entry, kwargs):
    try:
        return ("ok", list(store._validate_and_apply_defaults(entry, kwargs).items()))
    except (ValueError, TypeError) as e:
        return (type(e).__name__, str(e))


def _both(entry, kwargs):
    own, general = _outcome(FunctionStore(), entry, kwargs), _outcome(_ReadThroughOverride(), entry, kwargs)
    assert own == general, (entry.param_schema, kwargs)
    return own


class _Rec(SimpleNamespace):
    pass


def _change(schema, how):
    if how == "append":
        schema.append({"name": "extra", "type": "int"})
    elif how == "default in place":
        schema[0]["default"] = 7
    elif how == "type word":
        schema[0]["type"] = "string"
    elif how == "default removed":
        del schema[0]["default"]
    elif how == "element replaced":
        schema[0] = {"name": "n", "type": "int", "default": 2, "max": 1}
    elif how == "bound in place":
        schema[0]["min"] = 9
    elif how == "renamed":
        schema[0]["name"] = "m"
    elif how == "name emptied":
        schema[0]["name"] = ""
    elif how == "allowed values in place":
        schema[1]["values"].remove("a")
    elif how == "record element":
        schema[0] = _Rec(name="n", type="int", default=5)
    elif how == "emptied":
        schema.clear()


@pytest.mark.parametrize(
    "how, after",
    [
        ("append", ("ValueError", "Missing required parameter 'extra'")),
        ("default in place", ("ok", [("s", "a"), ("n", 7)])),
        ("type word", ("ValueError", "Parameter 'n' must be string, got int")),
        ("default removed", ("ValueError", "Missing required parameter 'n'")),
        ("element replaced", ("ValueError", "Parameter 'n' value 2 above maximum 1")),
        ("bound in place", ("ValueError", "Parameter 'n' value 3 below minimum 9")),
        ("renamed", ("ok", [("s", "a"), ("m", 3)])),
        ("name emptied", ("ok", [("s", "a")])),
        ("allowed values in place", ("ValueError", "Parameter 's' value 'a' not in allowed values ['b']")),
        ("record element", ("ok", [("s", "a"), ("n", 5)])),
        ("emptied", ("ok", [("s", "a")])),
    ],
)
def test_a_schema_changed_between_checks_is_read_as_it_now_stands(how, after):
    schema = [{"name": "n", "type": "int", "default": 3, "min": 0},
              {"name": "s", "type": "string", "values": ["a", "b"]}]
    entry = FunctionEntry(name="op", function_type="rotation", param_schema=schema)
    for _ in range(3):  # the same schema object, checked again and again
        assert _both(entry, {"s": "a"}) == ("ok", [("s", "a"), ("n", 3)])
    _change(schema, how)
    assert _both(entry, {"s": "a"}) == after
    assert _both(entry, {"s": "a"}) == after


def test_a_tuple_schema_and_a_replaced_schema_are_read_as_they_stand():
    entry = FunctionEntry(name="op", function_type="rotation",
                          param_schema=({"name": "w", "type": "int", "default": 2},))
    assert _both(entry, {}) == ("ok", [("w", 2)])
    entry.param_schema = [{"name": "w", "type": "float", "default": 0.5}]
    assert _both(entry, {}) == ("ok", [("w", 0.5)])
    entry.param_schema = None
    assert _both(entry, {"w": 1}) == ("ok", [("w", 1)])


class _Meddling(int):
    """An int whose comparison with a bound adds a required parameter to a schema."""

    schema = None

    def __lt__(self, other):
        _Meddling.schema.append({"name": "late", "type": "int"})
        return int(self) < other


def test_a_schema_changed_by_a_value_during_its_check_counts_from_the_next_check():
    for store in (FunctionStore(), _ReadThroughOverride()):
        schema = [{"name": "n", "type": "int", "min": 0}, {"name": "b", "type": "bool", "default": True}]
        _Meddling.schema = schema
        entry = FunctionEntry(name="op", function_type="rotation", param_schema=schema)
        assert list(store._validate_and_apply_defaults(entry, {"n": _Meddling(4)})) == ["n", "b"]
        assert len(schema) == 3
        with pytest.raises(ValueError, match="Missing required parameter 'late'"):
            store._validate_and_apply_defaults(entry, {"n": 4})


class _Text(str):
    pass


def test_the_check_agrees_with_its_general_reading_over_random_schemas():
    import random

    rng = random.Random(20261229)
    names = ["a", "b", "data_0", "", None, _Text("a")]
    types = ["int", "float", "string", "bool", "data", "filtration", "list", None, ["float", "null"], _Text("int"), 3]
    values = [0, 1, 5, -2, 2.5, math.nan, math.inf, True, False, None, "a", "z", _Text("a"), [1], object()]
    for case in range(4000):
        schema = []
        for _ in range(rng.randrange(4)):
            el = {}
            if rng.random() < 0.9:
                el["name"] = rng.choice(names)
            if rng.random() < 0.9:
                el["type"] = rng.choice(types)
            for key, p in (("default", 0.4), ("min", 0.3), ("max", 0.3)):
                if rng.random() < p:
                    el[key] = rng.choice(values[:10])
            if rng.random() < 0.3:
                el["values"] = rng.sample(["a", "b", "z"], rng.randrange(1, 3))
            if rng.random() < 0.05:
                el[_Text("default")] = 1
            schema.append(el if rng.random() < 0.95 else _Rec(**{k: v for k, v in el.items() if isinstance(k, str)}))
        if rng.random() < 0.2:
            schema = tuple(schema)
        kwargs = {n: rng.choice(values) for n in rng.sample(["a", "b", "data_0", "N_alloc", "x"], rng.randrange(4))}
        family = "virtualization" if rng.random() < 0.2 else "numerical"
        entry = FunctionEntry(name="op", function_type="rotation", family=family, param_schema=schema)
        for _ in range(2):  # the second read of one schema object comes from what the first learnt
            _both(entry, kwargs)
