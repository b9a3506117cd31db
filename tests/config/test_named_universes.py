"""Named universes of pools and universe rules."""

import pytest

from brindlecap import epochspec as es


@pytest.mark.parametrize("value, expected", [("  alpha  ", "alpha"), (5, "5")])
def test_named_universe_segment_accepts(value, expected):
    assert es._validate_named_universe_segment(value) == expected


@pytest.mark.parametrize(
    "value, message",
    [
        (None, "named_universe must be a non-empty string"),
        ("   ", "named_universe must be a non-empty string"),
        ("a/b", "named_universe must be a single safe path segment, got 'a/b'"),
        (" .. ", "named_universe must be a single safe path segment, got ' .. '"),
        ("a\\b", "named_universe must be a single safe path segment, got 'a\\\\b'"),
    ],
)
def test_named_universe_segment_refuses(value, message):
    with pytest.raises(ValueError) as info:
        es._validate_named_universe_segment(value)
    assert str(info.value) == message


@pytest.mark.parametrize("value", [" pool1", "a\\b", ".", "..", 7, "", "nul\x00byte"])
def test_pool_path_segment_refuses(value):
    with pytest.raises(ValueError, match="^EraConfig L must be a non-empty single path segment$"):
        es._validate_pool_path_segment("L", value)
    assert es._validate_pool_path_segment("L", "pool1") == "pool1"


def test_pool_rule_id_map_pairs_ids_with_names():
    era = {"signal_pools": [
        {"name": "p0", "allowed_named_universes": [], "named_universe": "alpha", "universes": {1: {}}},
        {"name": "p1", "allowed_named_universes": ["x"], "universes": {204: {}, 205: {}}},
        {"name": "p2", "allowed_named_universes": ["alpha", None, "beta"], "universes": {"204": {}, 205: {}}},
        {"name": "p3", "allowed_named_universes": ["gamma", "delta"], "universes": {204: {}, "zz": {}}},
    ]}
    assert es._pool_rule_id_to_allowed_named_universe(era) == {204: "alpha", 205: "beta"}
    assert es._pool_allowed_named_universes(era, era["signal_pools"][0]) == ["alpha"]
    with pytest.raises(ValueError, match="^named_universe must be a non-empty string$"):
        es._pool_allowed_named_universes(era, era["signal_pools"][2])


def test_rule_id_to_named_universe_forms():
    mapping_form = {"universe_rules": {"alpha": {"rule_id": "204"}, "beta": {"universe_rule_id": 9}}}
    assert es._rule_id_to_named_universe(mapping_form, 204) == "alpha"
    assert es.universe_rule_id_for_named_universe(mapping_form, "  alpha ") == 204
    with pytest.raises(ValueError, match=r"^named_universe requires a named universe rule for rule_id=9$"):
        es._rule_id_to_named_universe(mapping_form, 9)
    with pytest.raises(ValueError, match=r"^universe_rules does not define named_universe='beta'$"):
        es.universe_rule_id_for_named_universe(mapping_form, "beta")
    list_form = {
        "universe_rules": [{"rule_id": 0, "universe_rule_id": 9, "name": "gamma"}, {"rule_id": 5}, "skip"],
        "signal_pools": [{"name": "p", "allowed_named_universes": ["beta"], "universes": {5: {}}}],
    }
    assert es._rule_id_to_named_universe(list_form, 9) == "gamma"
    assert es._rule_id_to_named_universe(list_form, "5") == "beta"
    assert es.universe_rule_id_for_named_universe(list_form, "beta") == 5
    with pytest.raises(ValueError, match=r"rule_id='abc'$"):
        es._rule_id_to_named_universe(list_form, "abc")
    no_pool = {"universe_rules": [{"rule_id": 5}]}
    with pytest.raises(ValueError, match=r"rule_id=5$"):
        es._rule_id_to_named_universe(no_pool, 5)


@pytest.mark.parametrize(
    "value, expected",
    [('["alpha", 204, "204", true]', ["alpha", "beta"]), ("[not json", []), (None, []), ({"a": 1}, []),
     ('{"a": 1}', []), ([7, 204], ["beta"])],
)
def test_allowed_universes_db_value(value, expected):
    rules = [{"rule_id": 204, "name": "beta"}]
    assert es._allowed_universes_db_value_to_named_universes(value, rules) == expected


def test_allowed_universes_db_value_checks_names():
    with pytest.raises(ValueError, match="got 'a/b'"):
        es._allowed_universes_db_value_to_named_universes(["a/b"], None)
    rules = {"alpha": {"universe_rule_id": 3}, "bad": 5}
    assert es._allowed_universes_db_value_to_named_universes(["3"], rules) == ["alpha"]


def test_signal_pool_resolvers():
    era = {"signal_pools": [
        {"signal_pool_id": 12, "name": " 12 ", "allowed_named_universes": ["u12"]},
        {"name": "p1", "allowed_named_universes": []},
        {"name": "p1", "allowed_named_universes": ["a", "b"]},
        {"name": "p2", "allowed_named_universes": ["b", "c"]},
    ]}
    assert es.named_universe_for_signal_pool(era, "12") == "u12"
    assert es.named_universe_for_signal_pool(era, " p1 ") == "a"
    assert es.named_universes_for_signal_pools(era, ["p1", "p2"]) == ["a", "b", "c"]
    assert es.named_universes_for_signal_pools(era) == ["u12", "a", "b", "c"]
    cases = [
        (lambda: es.named_universe_for_signal_pool(None, "p"), "named_universe could not be derived for signal_pool_id='p'"),
        (lambda: es.named_universe_for_signal_pool(None, "  "), "signal_pool_id is required to derive named_universe"),
        (lambda: es.named_universe_for_signal_pool(era, "zz"), "named_universe could not be derived for signal_pool_id='zz'"),
        (lambda: es.named_universes_for_signal_pools(era, []), "at least one signal pool is required to derive named_universe"),
        (lambda: es.named_universes_for_signal_pools(None), "at least one signal pool is required to derive named_universe"),
        (lambda: es.named_universes_for_signal_pools(era, ["p1", None]), "signal_pool_id is required to derive named_universe"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


def test_typed_era_resolvers(eras):
    era = eras.make(universe_rules=[{"rule_id": 7, "name": "top100"}])
    assert es.named_universe_for_signal_pool(era, "core") == "top100"
    assert es.universe_rule_id_for_named_universe(era, "top100") == 7
