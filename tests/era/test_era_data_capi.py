import sys
import types

import numpy as np
import pytest

from brindlecap import _era_data_capi as capi
from brindlecap.errors import SdkRuntimeNotReadyError

from .conftest import ERA, MARKET, WALLET


@pytest.fixture
def registered(monkeypatch, vault_files, load_vault):
    """Registers a fresh vault as `era_data`, as the verified loader does."""

    def register(flavor="sealed"):
        vault = load_vault(vault_files[flavor])
        monkeypatch.setitem(sys.modules, "era_data", vault)
        return vault

    return register


@pytest.mark.parametrize(
    "call",
    [capi.get_liquidity_feature_names, capi.get_signal_is_returns,
     lambda: capi.get_signal_is_liquidity("all_dollar_volume")],
)
def test_not_ready_until_a_vault_is_loaded_and_open(monkeypatch, registered, envelope, call):
    monkeypatch.delitem(sys.modules, "era_data", raising=False)
    with pytest.raises(SdkRuntimeNotReadyError, match="^era_data vault module is not loaded$"):
        call()
    monkeypatch.setitem(sys.modules, "era_data", None)
    with pytest.raises(SdkRuntimeNotReadyError, match="^era_data vault module is not loaded$"):
        call()
    vault = registered()
    with pytest.raises(SdkRuntimeNotReadyError, match="^era_data vault is not initialized$"):
        call()
    vault.initialize(envelope, WALLET, MARKET, ERA)
    call()


@pytest.mark.parametrize("flavor", ["sealed", "harness"])
def test_serves_the_arrays_the_backtest_reads(registered, envelope, arrays, flavor):
    registered(flavor).initialize(envelope, WALLET, MARKET, ERA)
    assert capi.get_liquidity_feature_names() == ["all_dollar_volume"]
    returns = capi.get_signal_is_returns()
    np.testing.assert_array_equal(returns, arrays["returns"])
    assert returns.dtype == np.float64 and not returns.flags.writeable
    # The backtest's own live-input loader: one matrix per name, in order.
    live = {n: np.asarray(capi.get_signal_is_liquidity(n)) for n in capi.get_liquidity_feature_names()}
    np.testing.assert_array_equal(live["all_dollar_volume"], arrays["liquidity"]["all_dollar_volume"])
    np.testing.assert_array_equal(
        capi.get_signal_is_liquidity("bid_ask_spread"), arrays["auxiliary"]["bid_ask_spread"]
    )


@pytest.mark.parametrize("name", ["volume", "", "returns", "liquidity/all_dollar_volume", 3, None])
def test_unknown_feature_is_a_key_error(registered, envelope, name):
    registered().initialize(envelope, WALLET, MARKET, ERA)
    with pytest.raises(KeyError):
        capi.get_signal_is_liquidity(name)


def test_follows_the_module_registered_now(monkeypatch, registered, envelope):
    first = registered()
    first.initialize(envelope, WALLET, MARKET, ERA)
    capi.get_signal_is_returns()
    registered()  # a new copy replaces it, not yet opened
    with pytest.raises(SdkRuntimeNotReadyError, match="not initialized"):
        capi.get_signal_is_returns()


def _fake_vault(monkeypatch, table):
    module = types.ModuleType("era_data")
    if table is not None:
        module._c_api = table
    monkeypatch.setitem(sys.modules, "era_data", module)


def test_refuses_a_module_without_the_c_table(monkeypatch, vault_files, load_vault):
    _fake_vault(monkeypatch, None)
    with pytest.raises(RuntimeError, match="publishes no C-level table"):
        capi.get_signal_is_returns()
    _fake_vault(monkeypatch, {})
    with pytest.raises(RuntimeError, match="does not export is_initialized"):
        capi.get_signal_is_returns()
    # A capsule under another signature text is never called.
    real = load_vault(vault_files["sealed"])._c_api
    forged = dict(real)
    forged["is_initialized"] = real["liquidity_feature_names"]
    _fake_vault(monkeypatch, forged)
    with pytest.raises(RuntimeError, match="exports is_initialized with another C signature"):
        capi.get_signal_is_returns()


def test_vault_entries_check_the_module_they_are_given(monkeypatch, vault_files, load_vault):
    # A module that carries a real vault's table but is not that vault.
    _fake_vault(monkeypatch, dict(load_vault(vault_files["sealed"])._c_api))
    with pytest.raises(TypeError, match="expected an era_data vault module"):
        capi.get_signal_is_returns()
