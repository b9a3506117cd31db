"""Effective era settings and era timing."""

import math
import sys
import types

import pytest

from brindlecap import epochspec as es


class TestTransformOptions:
    def test_allowlist_order_is_kept(self, eras):
        era = eras.make(allowed_winsorization=["zeta", "alpha"], transform_pipeline=[])
        result = es.effective_transform_options(era, category="winsorization")
        assert result == ["zeta", "alpha"]
        result.append("x")
        assert era.allowed_winsorization == ["zeta", "alpha"]
        assert es.effective_transform_options(era, category="normalization") == []

    def test_category_refusals(self, era):
        with pytest.raises(ValueError) as info:
            es.effective_transform_options(era, category="Normalization")
        assert str(info.value) == (
            "effective_transform_options category must be one of ['neutralization', 'normalization', "
            "'winsorization']; got 'Normalization'"
        )
        with pytest.raises(TypeError):
            es.effective_transform_options(era, "normalization")


def test_universe_rule_ids(eras):
    era = eras.make(universe_rules=[{"rule_id": 7, "name": "top100"}, {"rule_id": 8, "name": "top500"}])
    era.allowed_named_universes = ["top500", "top100", "top500"]
    assert es.effective_universe_rule_ids(era) == [8, 7, 8]
    bare = eras.make(signal_pools=[eras.signal_pool(allowed_named_universes=[])], strategy_pools=[])
    bare.universe_rules = "never read"
    assert es.effective_universe_rule_ids(bare) == []
    missing = eras.make(allowed_named_universes=["nowhere"])
    with pytest.raises(ValueError, match="^universe_rules does not define named_universe='nowhere'$"):
        es.effective_universe_rule_ids(missing)


class TestPnlEngines:
    @pytest.fixture
    def engines(self, monkeypatch):
        registry = {"gross_pnl": object(), "net_pnl": object()}
        module = types.ModuleType("brindlecap.simulator_engine.pnl_engines.registry")
        module.PNL_ENGINE_REGISTRY = registry
        monkeypatch.setitem(sys.modules, "brindlecap.simulator_engine.pnl_engines.registry", module)
        return registry

    def test_shared_instances_by_first_appearance(self, eras, engines):
        era = eras.make(allowed_pnl_engines=[{"name": "net_pnl"}, {"name": "gross_pnl", "overrides": {"f": 1}},
                                             {"name": "net_pnl"}])
        out = es.effective_pnl_engines(era)
        assert list(out) == ["net_pnl", "gross_pnl"] and out["net_pnl"] is engines["net_pnl"]
        other = eras.make(allowed_pnl_engines=[{"name": "gross_pnl"}])
        assert es.effective_pnl_engines(other)["gross_pnl"] is out["gross_pnl"]
        assert es.effective_pnl_engines(eras.make()) == {}

    def test_unregistered_engine(self, eras, engines):
        era = eras.make(allowed_pnl_engines=[{"name": "gross_pnl"}, {"name": "mystery"}])
        with pytest.raises(KeyError) as info:
            es.effective_pnl_engines(era)
        assert info.value.args[0] == (
            "era allowed_pnl_engines entry 'mystery' is not registered in PNL_ENGINE_REGISTRY; "
            "registered=['gross_pnl', 'net_pnl']"
        )

    def test_missing_registry_component_propagates(self, era, monkeypatch):
        monkeypatch.setitem(sys.modules, "brindlecap.simulator_engine.pnl_engines.registry", None)
        with pytest.raises(ImportError):
            es.effective_pnl_engines(era)


@pytest.mark.parametrize(
    "value, minutes",
    [(None, 1), ("", 1), (0, 1), (False, 1), ("1m", 1), ("5m", 5), ("2H", 120), ("1d", 1440), ("15", 15),
     (15, 15), ("30s", 30), ("2w", 2), ("0m", 1), ("-3h", 1), ("1.5h", 1), ("m", 1), ("abc", 1), (" 4h ", 240)],
)
def test_frequency_duration_minutes(value, minutes):
    assert es._frequency_duration_minutes(value) == minutes


@pytest.mark.parametrize(
    "value, row", [(120, 120), (90.7, 90), ("45", 45), ("45.5", 0), (None, 0), (math.nan, 0), (-10, 0), (True, 1)]
)
def test_derive_epoch_start_row(value, row):
    assert es._derive_epoch_start_row(value, "1h") == row


def test_derive_epoch_start_row_lets_an_infinite_buffer_fail():
    with pytest.raises(OverflowError):
        es._derive_epoch_start_row(math.inf, "1m")


def test_allowlist_conversion_keeps_records_and_blank_names():
    entry = es.PnlEngineAllowlistEntry("x")
    out = es._normalize_pnl_engine_allowlist([entry, {"name": " ", "overrides": None}])
    assert out[0] is entry and out[1] == es.PnlEngineAllowlistEntry(" ", {})
    assert es._normalize_pnl_engine_allowlist(None) == []
    with pytest.raises(TypeError, match=r"^EraConfig allowed_pnl_engines entry 2 uses removed string form"):
        es._normalize_pnl_engine_allowlist([entry, entry, "gross"])
    with pytest.raises(ValueError, match=r"unknown keys \['params', 'weight'\]$"):
        es._normalize_pnl_engine_allowlist([{"name": "n", "params": {}, "weight": 1}])
    assert es._coerce_bypassed_thresholds("L", None) == () and es._coerce_bypassed_thresholds("L", []) == ()
    with pytest.raises(ValueError, match="must be a list of gate names"):
        es._coerce_bypassed_thresholds("L", {"sharpe_min"})
