import math

import pytest

from brindlecap import opshelf
from brindlecap.functions._typed_shapes import InvalidFunctionStateError
from brindlecap.opshelf import (
    DuplicateFunctionError,
    FrozenPluginViolation,
    FunctionEntry,
    FunctionStore,
    UnknownFunctionError,
)


def entry(name="f", function_type="rotation", **fields):
    return FunctionEntry(name=name, function_type=function_type, **fields)


# ---------------------------------------------------------------- registration and lookups


def test_entries_are_found_by_exact_name_and_listed_in_order():
    s = FunctionStore()
    s.add(entry("b", family="fam", arity=2, stateful=True, function_version=3))
    s.add(entry("a", function_type="reduction"))
    assert s.list_all() == ["b", "a"]
    assert s.list_by_function_type("rotation") == ["b"]
    assert s.list_by_function_type("reduction") == ["a"]
    assert (s.get_family("b"), s.get_arity("b"), s.has_state("b"), s.is_stateful("b")) == ("fam", 2, True, True)
    assert s.get_function_version("b") == 3 and s.get_function_type("a") == "reduction"
    assert s.has("b") and not s.has("B")
    listed = s.list_all()
    listed.append("x")
    assert s.list_all() == ["b", "a"]
    by_type = s.list_by_function_type("rotation")
    by_type.append("x")
    assert s.list_by_function_type("rotation") == ["b"] and s._by_type["rotation"] == ["b"]


def test_unknown_names_answer_quietly_or_raise_a_missing_key_error():
    s = FunctionStore()
    assert not s.has("nope") and not s.has_factory("nope")
    assert s.list_by_function_type("feature") == [] and s.list_by_function_type("rotation") == []
    with pytest.raises(KeyError) as info:
        s.get_arity("nope")
    assert isinstance(info.value, UnknownFunctionError)
    assert info.value.args == ("Unknown function: 'nope'",)


def test_has_factory_is_false_even_for_a_resolved_entry():
    s = FunctionStore()
    s.add(entry("f", factory=object))
    assert s.has_factory("f") is False


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"name": "", "function_type": "bogus", "status": "bogus"}, "name must be non-empty"),
        ({"name": "f", "function_type": "feature"}, "function_type must be one of "),
        ({"name": "f", "function_type": "rotation", "status": "rejected"}, "status must be one of "),
    ],
)
def test_add_refuses_bad_entries_in_check_order(fields, message):
    s = FunctionStore()
    with pytest.raises(ValueError) as info:
        s.add(FunctionEntry(**fields))
    assert str(info.value).startswith(message)
    assert s.list_all() == []


def test_add_message_names_the_allowed_set_and_the_value():
    with pytest.raises(ValueError) as info:
        FunctionStore().add(entry(function_type="feature"))
    text = str(info.value)
    assert text.endswith(", got 'feature'")
    members = text[len("function_type must be one of {"):-len("}, got 'feature'")].split(", ")
    assert sorted(members) == ["'aggregation'", "'filtration'", "'reduction'", "'rotation'"]


def test_aggregation_with_reserved_status_is_accepted():
    s = FunctionStore()
    s.add(entry("g", function_type="aggregation", status="reserved"))
    assert s.list_by_function_type("aggregation") == ["g"]


@pytest.mark.parametrize(
    "status, error, message",
    [
        ("submitted", DuplicateFunctionError, "Function 'f' is already registered"),
        ("approved", InvalidFunctionStateError, "Function 'f' is approved and cannot be resubmitted"),
    ],
)
def test_second_add_of_a_name_is_refused_and_keeps_the_first(status, error, message):
    s = FunctionStore()
    first = entry(status=status)
    s.add(first)
    with pytest.raises(error) as info:
        s.add(entry(status="submitted", family="other"))
    assert str(info.value) == message
    assert s.get_entry("f") is first
    assert s.list_by_function_type("rotation") == ["f"]


def test_entry_record_fields_defaults_equality_and_text():
    e = entry()
    assert [f for f in FunctionEntry.__dataclass_fields__] == [
        "name", "function_type", "family", "subfamily", "param_schema", "stateful", "arity",
        "module_path", "class_name", "status", "creator_wallet", "function_version",
        "engine_only", "data_type", "factory", "_template"]
    assert (e.status, e.function_version, e.param_schema, e.factory) == ("approved", 1, {}, None)
    assert e.param_schema is not entry().param_schema
    assert e == entry() and e != entry(factory=int)
    assert "factory" not in repr(e) and "_template" not in repr(e) and "creator_wallet=''" in repr(e)
    assert FunctionEntry.__doc__ == "Unified entry for all function types."


def test_module_surface():
    assert sorted(opshelf.__all__) == ["DuplicateFunctionError", "FrozenPluginViolation", "FunctionEntry",
                                       "FunctionStore", "UnknownFunctionError", "build_default_store"]
    assert opshelf.ENGINE_SHAPE_KWARGS == {"N_alloc", "A"}
    assert opshelf.VALID_STATUSES == {"reserved", "submitted", "evaluating", "passed", "failed", "approved"}
    err = FrozenPluginViolation("p1")
    assert err.plugin_name == "p1"
    assert str(err) == ("FrozenPluginViolation: plugin 'p1' source has changed since approval. "
                        "Re-submit through evaluation before running it again.")


def test_a_subclass_override_of_get_entry_reaches_the_accessors():
    class Aliased(FunctionStore):
        def get_entry(self, name):
            return super().get_entry(name.lower())

    s = Aliased()
    s.add(entry("f", arity=4))
    assert s.get_arity("F") == 4


# ---------------------------------------------------------------- shape values


@pytest.mark.parametrize(
    "value, expected",
    [("12", 12), (" 12 ", 12), (7.9, 7), (0.5, None), (-3, None), (0, None), ("abc", None),
     ("12.5", None), (False, None), (True, None), (None, None), (math.nan, None), ([1], None), (500, 500)],
)
def test_shape_values_are_positive_integers_or_absent(value, expected):
    assert opshelf._coerce_shape_int(value) == expected


def test_infinite_shape_value_is_not_swallowed():
    with pytest.raises(OverflowError):
        opshelf._coerce_shape_int(math.inf)


def test_store_constructor_coerces_its_shape_values():
    s = FunctionStore(N_alloc=500, A=0)
    assert (s.N_alloc, s.A) == (500, None)
    assert FunctionStore(N_alloc=True).N_alloc is None
    assert FunctionStore(N_alloc=7.9).N_alloc == 7
    with pytest.raises(TypeError):
        FunctionStore(500)


def test_with_shape_shares_tables_and_keeps_unset_values():
    s = FunctionStore(N_alloc=10, A=2)
    same = s.with_shape()
    assert (same.N_alloc, same.A) == (10, 2) and same is not s
    assert s.with_shape(N_alloc=0).N_alloc is None
    assert s.with_shape(N_alloc=True).N_alloc is None
    derived = s.with_shape(N_alloc=99)
    derived.add(entry("late"))
    assert s.has("late") and s.list_by_function_type("rotation") == ["late"]
    assert (s.N_alloc, derived.N_alloc, derived.A) == (10, 99, 2)

    class Custom(FunctionStore):
        pass

    assert type(Custom().with_shape(A=4)) is Custom
