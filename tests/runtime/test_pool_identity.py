import dataclasses

import pytest

from brindlecap import _reservoirtag as rt
from brindlecap._reservoirtag import (
    PoolIdentityResolutionError,
    PoolIdentityResolutionFailure,
    ResolvedPoolIdentity,
    reservoirtag_dict,
    reservoirtag_lookup_names,
    reservoirtag_name,
    resolve_pool_config,
    resolve_reservoirtag,
    selected_pool_has_found_signal_ids,
    selected_signal_pool_from_epochspec,
)


class Attrs:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Wrapped:
    """Keeps its fields in a `_data` dictionary, as era-configuration wrappers do."""

    def __init__(self, data, **attrs):
        self._data = data
        self.__dict__.update(attrs)


# ---------------------------------------------------------------- records


def test_records_are_frozen_value_records():
    identity = resolve_reservoirtag({"name": "a", "found_signal_ids": ["s1"]})
    assert identity == ResolvedPoolIdentity("a", ("a",), ("s1",), None, {"name": "a", "found_signal_ids": ["s1"]})
    assert [f.name for f in dataclasses.fields(ResolvedPoolIdentity)] == [
        "selected_pool_id",
        "lookup_names",
        "member_ids",
        "linked_signal_pool_id",
        "pool",
    ]
    with pytest.raises(dataclasses.FrozenInstanceError):
        identity.selected_pool_id = "b"
    assert [f.name for f in dataclasses.fields(PoolIdentityResolutionFailure)] == [
        "reason",
        "selected_pool_id",
        "kind",
        "era_number",
        "era_name",
        "available_pool_count",
    ]
    failure = PoolIdentityResolutionFailure("not_found", "x", None)
    assert (failure.era_number, failure.era_name, failure.available_pool_count) == (None, None, 0)


def test_resolution_error_is_a_key_error_carrying_its_failure():
    failure = PoolIdentityResolutionFailure("not_found", "x", "signal")
    error = PoolIdentityResolutionError("gone", failure)
    assert isinstance(error, KeyError)
    assert error.args == ("gone",)
    assert error.failure is failure
    assert error.reason == "not_found"
    assert PoolIdentityResolutionError.__doc__ == "KeyError carrying failure metadata for observer adapters."
    error = PoolIdentityResolutionError(message="m", failure=failure)
    assert error.args == ("m",)
    # The message is the key error's argument, whatever it is.
    error = PoolIdentityResolutionError(None, failure)
    assert error.args == (None,) and error.failure is failure
    with pytest.raises(AttributeError):
        PoolIdentityResolutionError("m", None)


def test_private_steps_take_none_like_any_other_value():
    assert rt._get({None: "v"}, None) == "v"
    assert rt._get(Attrs(), None, "d") == "d"  # no attribute of that name
    for step in (lambda: rt._first_string({}, None), lambda: rt._count_pools({}, None)):
        with pytest.raises(TypeError, match="not iterable"):
            step()


# ---------------------------------------------------------------- identity


def test_absent_pool_is_the_empty_identity():
    assert resolve_reservoirtag(None) == ResolvedPoolIdentity(None, (), (), None, None)
    assert reservoirtag_dict(None, "strategy") == {
        "selected_pool_id": None,
        "member_ids": [],
        "linked_signal_pool_id": None,
    }


@pytest.mark.parametrize("op", [resolve_reservoirtag, reservoirtag_dict, reservoirtag_name, reservoirtag_lookup_names])
@pytest.mark.parametrize("pool", [None, {"name": "a"}])
def test_unknown_kind_is_refused_first(op, pool):
    with pytest.raises(ValueError) as info:
        op(pool, "pool")
    assert str(info.value) == "pool kind must be 'signal' or 'strategy'"
    with pytest.raises(ValueError):
        op(pool=pool, kind=None)


def test_padded_name_is_stripped_into_the_canonical_id():
    pool = {"name": "  alpha  "}
    assert reservoirtag_name(pool) == "alpha"
    assert reservoirtag_lookup_names(pool) == ["alpha"]
    view = reservoirtag_dict(pool)
    assert list(view) == ["selected_pool_id", "member_ids", "linked_signal_pool_id"]
    assert view == {"selected_pool_id": "alpha", "member_ids": [], "linked_signal_pool_id": None}
    assert resolve_reservoirtag(pool).pool is pool


@pytest.mark.parametrize(
    "pool, kind, expected",
    [
        ({"pool_id": 7}, "signal", None),  # numbers are never ids
        ({"name": "   ", "pool_id": "p"}, "signal", "p"),  # blank strings are skipped
        ({"strategy_pool_id": "sp"}, "signal", "sp"),  # strategy keys as a last resort
        ({"name": "n", "signal_pool_name": "s"}, "signal", "s"),
        ({"name": "n", "signal_pool_id": "i"}, "signal", "n"),
        ({"name": "n", "strategy_pool_name": "S"}, "signal", "n"),
        ({"name": "n", "strategy_pool_name": "S"}, "strategy", "S"),
        ({"signal_pool_name": "P", "pool_id": "q"}, "strategy", "q"),
        ({"signal_pool_name": "P"}, "strategy", None),
    ],
)
def test_selected_id_follows_the_key_order_of_the_kind(pool, kind, expected):
    identity = resolve_reservoirtag(pool, kind)
    assert identity.selected_pool_id == expected
    assert identity.lookup_names == ((expected,) if expected else ())


def test_strategy_pool_links_its_signal_pool_and_reads_found_strategies():
    pool = {
        "strategy_pool_name": "S",
        "signal_pool_name": "P",
        "found_strategy_ids": ["t1", "t2"],
        "found_signal_ids": ["ignored"],
    }
    assert resolve_reservoirtag(pool, kind="strategy") == ResolvedPoolIdentity("S", ("S",), ("t1", "t2"), "P", pool)
    # As a signal pool the same entry has no link and its found signals as members.
    identity = resolve_reservoirtag(pool, "signal")
    assert (identity.selected_pool_id, identity.linked_signal_pool_id, identity.member_ids) == (
        "P",
        None,
        ("ignored",),
    )


@pytest.mark.parametrize(
    "value, expected",
    [
        ("s1", ("s1",)),
        (None, ()),
        (["a", 2, None], ("a", 2, None)),
        (("a",), ("a",)),
        ({"k": 1}, ("k",)),
        (iter(["x", "y"]), ("x", "y")),
    ],
)
def test_member_ids_keep_stored_order_and_values(value, expected):
    assert resolve_reservoirtag({"name": "a", "found_signal_ids": value}).member_ids == expected


def test_member_ids_absent_or_not_iterable():
    assert resolve_reservoirtag({"name": "a"}).member_ids == ()
    with pytest.raises(TypeError):
        resolve_reservoirtag({"name": "a", "found_signal_ids": 5})


# ---------------------------------------------------------------- field access


def test_attribute_objects_and_data_records_resolve_like_mappings():
    mapping = {"strategy_pool_name": " S ", "signal_pool_id": "P", "found_strategy_ids": ["t"]}
    expected = reservoirtag_dict(mapping, "strategy")
    assert reservoirtag_dict(Attrs(**mapping), "strategy") == expected
    assert reservoirtag_dict(Wrapped(mapping), "strategy") == expected


def test_attribute_holding_none_shadows_data_key():
    pool = Wrapped({"name": "from-data", "signal_pool_name": "hidden"}, signal_pool_name=None)
    assert rt._get(pool, "signal_pool_name") is None
    assert rt._get(pool, "signal_pool_name", "dflt") is None
    assert reservoirtag_name(pool) == "from-data"


def test_field_access_order_and_failures():
    class Failing:
        _data = {"name": "data-name"}

        @property
        def name(self):
            raise RuntimeError("broken property")

    assert rt._get(Failing(), "name") == "data-name"
    assert rt._get({"x": None}, "x", 1) is None
    assert rt._get({}, "x", 1) == 1
    assert rt._get(None, "x", 2) == 2
    assert rt._get(Attrs(_data=["not", "a", "dict"]), "x", 3) == 3

    class Sub(dict):
        pass

    assert rt._get(Sub(x=4), "x") == 4

    class BadData:
        @property
        def _data(self):
            raise RuntimeError("data read failed")

    with pytest.raises(RuntimeError, match="data read failed"):
        rt._get(BadData(), "name")


def test_first_string_and_kind_guess():
    assert rt._first_string({"a": 1, "b": " ", "c": " x "}, ["a", "b", "c"]) == "x"
    assert rt._first_string({}, ("a",)) is None
    assert rt._lookup_identity_kind({"strategy_pool_name": "S"}, None) == "strategy"
    assert rt._lookup_identity_kind({"strategy_pool_name": ""}, None) == "signal"
    assert rt._lookup_identity_kind({"strategy_pool_name": "S"}, "signal") == "signal"


# ---------------------------------------------------------------- era lookup

ERA = {
    "era_number": 12,
    "epoch": "E12",
    "name": "era-name",
    "signal_pools": [
        {"signal_pool_name": "A", "name": "B", "found_signal_ids": ["f1"]},
        {"name": "plain", "signal_pool_id": "plain-id"},
        {"signal_pool_name": "A2", "name": " padded "},
        {"name": " lone "},
    ],
    "strategy_pools": [
        {"strategy_pool_name": "plain", "signal_pool_name": "A"},
        {"name": "strategy-only-name", "signal_pool_name": "Q"},
    ],
}


@pytest.mark.parametrize(
    "selected, kind, index",
    [
        ("A", None, ("signal_pools", 0)),
        ("B", None, ("signal_pools", 0)),  # through the fallback keys
        ("plain-id", "signal", ("signal_pools", 1)),
        (" padded ", None, ("signal_pools", 2)),  # fallback compares unstripped text
        ("lone", None, ("signal_pools", 3)),  # canonical id is stripped
        ("plain", None, ("signal_pools", 1)),  # signal pools win without a kind
        ("plain", "strategy", ("strategy_pools", 0)),
        ("strategy-only-name", None, ("strategy_pools", 1)),
        ("strategy-only-name", "strategy", ("strategy_pools", 1)),
    ],
)
def test_pool_config_lookup(selected, kind, index):
    group, position = index
    assert resolve_pool_config(ERA, selected, kind) is ERA[group][position]


def test_strategy_record_without_strategy_name_matches_through_signal_keys():
    era = {"strategy_pools": [{"name": "N", "signal_pool_name": "Q"}]}
    pool = era["strategy_pools"][0]
    assert resolve_pool_config(era, "Q") is pool
    assert resolve_pool_config(era, "N") is pool
    # With the strategy kind its link is not one of its ids.
    with pytest.raises(PoolIdentityResolutionError):
        resolve_pool_config(era, "Q", "strategy")


@pytest.mark.parametrize("selected", ["padded", 7, "b"])
def test_lookup_misses_raise_not_found(selected):
    with pytest.raises(PoolIdentityResolutionError) as info:
        resolve_pool_config(ERA, selected, "signal")
    error = info.value
    assert error.args == (f"pool config {selected!r} not found in signal_pools or strategy_pools",)
    assert error.reason == "not_found"
    assert error.failure == PoolIdentityResolutionFailure(
        reason="not_found",
        selected_pool_id=selected,
        kind="signal",
        era_number=12,
        era_name="E12",
        available_pool_count=4,  # only the signal pools were searched
    )


@pytest.mark.parametrize("selected", [None, ""])
def test_missing_selected_id(selected):
    with pytest.raises(PoolIdentityResolutionError) as info:
        resolve_pool_config(ERA, selected)
    assert info.value.args == ("selected pool id is required",)
    assert info.value.failure == PoolIdentityResolutionFailure(
        "missing_selected_pool_id", selected, None, 12, "E12", 6
    )


def test_unsupported_kind_is_a_plain_key_error_before_the_id_check():
    with pytest.raises(KeyError) as info:
        resolve_pool_config(ERA, "", "pool")
    assert type(info.value) is KeyError
    assert info.value.args == ("pool",)


def test_failure_record_reads_era_fields_through_the_accessor():
    era = Wrapped({"name": "named", "signal_pools": [{}, {}], "strategy_pools": iter([])}, era_number=3)
    with pytest.raises(PoolIdentityResolutionError) as info:
        resolve_pool_config(era, "x")
    failure = info.value.failure
    # no epoch: the name stands in; a collection without a length counts 0
    assert (failure.era_number, failure.era_name, failure.available_pool_count) == (3, "named", 2)
    # an epoch present with None wins over the name
    assert rt._count_pools({"signal_pools": 5, "strategy_pools": [1]}, ("signal_pools", "strategy_pools")) == 1
    failure = rt._resolution_failure("not_found", {"epoch": None, "name": "n"}, "x", None, ("signal_pools",))
    assert failure.era_name is None


def test_pool_collections_are_read_lazily_in_order():
    reads = []

    class Era:
        def __getattr__(self, name):
            reads.append(name)
            if name == "signal_pools":
                return [1, None]
            if name == "strategy_pools":
                return [3]
            raise AttributeError(name)

    pools = rt._iter_pools(Era(), ("signal_pools", "strategy_pools"))
    assert reads == []
    assert next(pools) == 1
    assert reads == ["signal_pools"]
    assert list(pools) == [None, 3]
    assert list(rt._iter_pools({"signal_pools": None}, ("signal_pools",))) == []


def test_selected_signal_pool():
    assert selected_signal_pool_from_epochspec(ERA) is ERA["signal_pools"][0]
    assert selected_signal_pool_from_epochspec(ERA, "plain") is ERA["signal_pools"][1]
    assert selected_signal_pool_from_epochspec(ERA, "nothing") is None
    assert selected_signal_pool_from_epochspec({"signal_pools": []}) is None
    assert selected_signal_pool_from_epochspec({}) is None
    assert selected_signal_pool_from_epochspec(None) is None


def test_found_signal_test():
    assert selected_pool_has_found_signal_ids(ERA) is True
    assert selected_pool_has_found_signal_ids(ERA, "plain") is False
    assert selected_pool_has_found_signal_ids(ERA, "nothing") is False
    assert selected_pool_has_found_signal_ids({}) is False
