"""Epoch names, the epochs a category, role or submission type covers, buffers."""

import pytest

from brindlecap import epochspec as es

E = es.EpochName


def test_members_and_text_equality():
    assert [m.value for m in E] == ["signal_is", "signal_is_pool", "signal_os", "strategy_is", "strategy_os"]
    assert E.SIGNAL_IS == "signal_is" and {"signal_is": 1}[E.SIGNAL_IS] == 1
    assert "signal_os" in {E.SIGNAL_OS}
    assert E("signal_os") is E.SIGNAL_OS


@pytest.mark.parametrize("value, member", [("signal_is", E.SIGNAL_IS), (E.STRATEGY_OS, E.STRATEGY_OS),
                                           ("signal_is_pool", E.SIGNAL_IS_POOL)])
def test_from_str(value, member):
    assert E.from_str(value) is member


@pytest.mark.parametrize("value, shown", [("SIGNAL_IS", "SIGNAL_IS"), (" signal_is", " signal_is"), (7, "7")])
def test_from_str_refusals(value, shown):
    with pytest.raises(ValueError) as info:
        E.from_str(value)
    assert str(info.value) == f"Unknown epoch '{shown}'"
    assert isinstance(info.value.__cause__, ValueError)


def test_epoch_tables():
    assert es._ALL_EPOCH_NAMES == frozenset(E)
    assert E.SIGNAL_IS_POOL not in es._STANDARD_EPOCH_NAMES and len(es._STANDARD_EPOCH_NAMES) == 4
    sizes = {k: len(v) for k, v in es._VALID_EPOCHS_BY_CATEGORY.items()}
    assert sizes == {"aggregations": 4, "features": 4, "signals": 5, "universes": 4, "strategies": 2}
    assert es.valid_epochs_for_category("strategies") == {E.STRATEGY_IS, E.STRATEGY_OS}
    assert es.valid_epochs_for_category("signals") is es._ALL_EPOCH_NAMES


@pytest.mark.parametrize("category", ["Signals", " signals", "epochs"])
def test_unknown_category(category):
    with pytest.raises(ValueError) as info:
        es.valid_epochs_for_category(category)
    assert str(info.value) == f"Unknown epoch category '{category}'"
    assert isinstance(info.value.__cause__, KeyError)


def test_partitions():
    assert es._standard_aggregation_epochs() == (E.SIGNAL_IS, E.SIGNAL_OS, E.STRATEGY_IS, E.STRATEGY_OS)
    assert es._epoch_partition("signal") == (E.SIGNAL_IS, E.SIGNAL_OS)
    assert es._epoch_partition("strategy") == (E.STRATEGY_IS, E.STRATEGY_OS)
    assert es._epoch_partition("nothing") == ()
    assert es._normalize_process_role("  Signal_OS_Only ") == "signal-os-only"
    assert es._normalize_process_role(None) == ""


@pytest.mark.parametrize(
    "role, expected",
    [
        (None, (E.SIGNAL_IS, E.SIGNAL_OS, E.STRATEGY_IS, E.STRATEGY_OS)),
        ("  API ", (E.SIGNAL_IS, E.SIGNAL_OS, E.STRATEGY_IS, E.STRATEGY_OS)),
        ("signal_mi", (E.SIGNAL_IS, E.SIGNAL_OS)),
        ("Strategy-Validation", (E.STRATEGY_IS, E.STRATEGY_OS)),
        ("SIGNAL_IS_ONLY", (E.SIGNAL_IS,)),
        ("strategy_os", (E.STRATEGY_OS,)),
        ("Signal_OS_Only", (E.SIGNAL_OS,)),
    ],
)
def test_epochs_for_process_role(role, expected):
    assert es.epochs_for_process_role(role) == expected


@pytest.mark.parametrize("role", ["signal_is_pool", "", "  ", "features"])
def test_unknown_process_role(role):
    with pytest.raises(ValueError) as info:
        es.epochs_for_process_role(role)
    assert str(info.value) == f"Unknown process role '{role}'"


def test_epochs_for_submission_type():
    assert es.epochs_for_submission_type(" Strategy ") == (E.STRATEGY_IS, E.STRATEGY_OS)
    assert es.epochs_for_submission_type("SIGNAL") == (E.SIGNAL_IS, E.SIGNAL_OS)
    for value, shown in ((None, "None"), ("signals", "signals")):
        with pytest.raises(ValueError) as info:
            es.epochs_for_submission_type(value)
        assert str(info.value) == f"Unknown submission type '{shown}'"


def test_buffers():
    first, second = es._default_epoch_buffer_minutes_by_name(), es._default_epoch_buffer_minutes_by_name()
    assert first == {m.value: 20160 for m in E} and list(first) == [m.value for m in E]
    first["signal_is"] = 1
    assert second["signal_is"] == 20160
    assert es.epoch_buffer_minutes("signal_is_pool") == 20160
    assert es.epoch_buffer_minutes(E.STRATEGY_OS) == 20160
    with pytest.raises(ValueError, match="^Unknown epoch 'signal'$"):
        es.epoch_buffer_minutes("signal")
