"""Field policy, the missing-fields error and typed field access."""

import dataclasses

import pytest

from brindlecap import epochspec as es


def test_required_and_policy_sets():
    required = es._required_epochspec_field_names()
    assert len(required) == 26 and "state" in required
    policy = es._epochspec_policy_field_names()
    assert len(policy) == 65 and "state" not in policy
    rationales = es._explicit_optional_epochspec_field_rationales()
    assert len(rationales) == 40
    assert list(rationales)[:2] == ["schema_version", "closing_timeout_hours"]
    assert (required - {"state"}) | set(rationales) == policy
    assert es._undocumented_era_policy_default_field_names() == []
    assert "allowed_cost_engines" not in rationales


def test_accessors_hand_out_copies():
    es._epochspec_policy_field_names().add("x")
    es._explicit_optional_epochspec_field_rationales()["x"] = "y"
    es._required_epochspec_field_names().add("x")
    assert "x" not in es._epochspec_policy_field_names()
    assert "x" not in es._explicit_optional_epochspec_field_rationales()
    assert "x" not in es._required_epochspec_field_names()


def test_field_is_required_reads_the_default_factory():
    by_name = {f.name: f for f in dataclasses.fields(es.EraConfig)}
    assert es._field_is_required_epochspec_value(by_name["state"])
    assert not es._field_is_required_epochspec_value(by_name["cost_engines"])
    assert not es._field_is_required_epochspec_value(by_name["frequency"])


def test_undocumented_policy_default_blocks_construction(monkeypatch, eras):
    payload = eras.payload()
    monkeypatch.setattr(
        es, "_EPOCHSPEC_POLICY_FIELD_NAMES", es._EPOCHSPEC_POLICY_FIELD_NAMES | {"universe_feature", "booksize_x"}
    )
    es._raise_undocumented_era_policy_defaults.cache_clear()
    try:
        for _ in range(2):
            with pytest.raises(TypeError) as info:
                es.EraConfig.from_dict(payload)
            assert str(info.value) == (
                "EraConfig era-policy fields must be required or explicitly optional with a "
                "documented rationale; missing=['universe_feature']"
            )
        assert not isinstance(info.value, es.MissingEraConfigFieldsError)
    finally:
        monkeypatch.undo()
        es._raise_undocumented_era_policy_defaults.cache_clear()
    assert es.EraConfig.from_dict(payload).era_number == 3


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"missing": ["b", "a"]}, "['b', 'a'] (era_number=<unknown>, source=<unknown>)"),
        ({"era_number": "12", "missing": ["x"], "source": ""}, "['x'] (era_number=12, source=<unknown>)"),
        ({"era_number": 12, "missing": ("x",), "source": "yaml"}, "['x'] (era_number=12, source=yaml)"),
    ],
)
def test_missing_fields_error_message(kwargs, text):
    err = es.MissingEraConfigFieldsError(**kwargs)
    assert str(err) == (
        "EraConfig producer omitted required fields " + text + ". Fix the producer to supply every "
        "required field; the consumer boundary no longer pads silent defaults."
    )
    assert err.missing == tuple(kwargs["missing"])


def test_missing_fields_error_is_both_type_and_value_error():
    assert es.MissingEraConfigFieldsError.__bases__ == (TypeError, ValueError)
    err = es.MissingEraConfigFieldsError(7, ["base_rate"], "dict")
    assert (err.era_number, err.missing, err.source) == (7, ("base_rate",), "dict")
    for handler in (TypeError, ValueError):
        with pytest.raises(handler):
            raise err


def test_dataclass_is_instance(era):
    assert es.dataclass_is_instance(era)
    assert not es.dataclass_is_instance(es.EraConfig)
    assert not es.dataclass_is_instance(era.to_dict())
    assert not es.dataclass_is_instance(None)


def test_era_config_field_members():
    members = list(es.EraConfigField)
    assert len(members) == 53
    assert members[0] is es.EraConfigField.ERA_NUMBER and members[-1].value == "evaluation_pnl_column"
    assert all(m.name == m.value.upper() for m in members)
    assert es.EraConfigField("era_number") is es.EraConfigField.ERA_NUMBER
    with pytest.raises(ValueError):
        es.EraConfigField("ERA_NUMBER")
    assert len(es._EPOCHSPEC_FIELD_NAMES) == 113
    assert {m.value for m in members} <= es._EPOCHSPEC_FIELD_NAMES
    assert es.EraConfigField.MARKET_ID == "market_id"


def test_epochspec_get(era):
    F = es.EraConfigField
    assert es.epochspec_get(era, F.BASE_RATE) == 0.01
    assert es.epochspec_get(epochspec=era, field=F.MARKET_ID) == 7
    with pytest.raises(TypeError, match=r"^epochspec_get requires field: EraConfigField, got str$"):
        es.epochspec_get(era, "base_rate")
    with pytest.raises(ValueError) as info:
        es.epochspec_get(None, F.MARKET_ID)
    assert str(info.value) == "epochspec is None; cannot read field 'market_id' without a default"
    assert es.epochspec_get(None, F.MARKET_ID, None) is None
    with pytest.raises(TypeError):
        es.epochspec_get(None, "market_id", 5)

    class Bare:
        pass

    assert es.epochspec_get(Bare(), F.FREQUENCY, "1m") == "1m"
    with pytest.raises(AttributeError):
        es.epochspec_get(Bare(), F.FREQUENCY)


def test_sentinels_and_identity_record():
    assert es._MISSING is not es._REQUIRED and es._REQUIRED is not None
    assert es._req() is es._REQUIRED and es._req() is es._req()
    a, b = es.EraIdentity(7, 3), es.EraIdentity(market_id=7, era_number=3)
    assert a == b and hash(a) == hash(b)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.market_id = 8
