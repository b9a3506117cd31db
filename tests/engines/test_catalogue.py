"""The engine catalogue: declaration order, lookups, registration and parity."""

from __future__ import annotations

import subprocess
import sys
import types

import pytest

import brindlecap.simulator_engine.motorspecs as ms
from brindlecap.simulator_engine.cost_engines.base import BaseCostEngine
from brindlecap.simulator_engine.cost_engines.registry import COST_ENGINE_REGISTRY
from brindlecap.simulator_engine.pnl_engines.base import BasePnlEngine
from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY
from wait_support import DEADLINE  # noqa: E402

BUILTINS = ["betasplit", "liquidity_weighted_pnl_gross", "liquidity_weighted_pnl_idio",
            "derive_voltenor", "fee_rate", "dealfriction"]


def builtin_names():
    return [d.registered_name for d in ms.motorspecs() if d.registered_name in BUILTINS]


def test_builtins_come_first_in_declaration_order():
    names = [d.registered_name for d in ms.motorspecs()]
    assert names[:6] == BUILTINS
    assert ms._BUILTIN_ENGINE_ORDER == tuple(BUILTINS)
    assert ms._BUILTINS_IMPORTED is True


def test_iter_by_type_and_refused_types():
    assert [d.registered_name for d in ms.iter_motorspecs(engine_type="pnl")][:4] == BUILTINS[:4]
    assert [d.registered_name for d in ms.iter_motorspecs(engine_type="cost")][:2] == BUILTINS[4:]
    assert len(list(ms.iter_motorspecs())) == len(ms.motorspecs())
    for bad in ("gross", "PNL"):
        with pytest.raises(ValueError) as err:
            ms.iter_motorspecs(engine_type=bad)  # raises at the call, nothing iterated
        assert str(err.value) == ("engine_type must be one of ('pnl', 'cost') or None; got "
                                  + repr(bad))


def test_unknown_engine_lists_registered_names():
    with pytest.raises(KeyError) as err:
        ms.get_engine_definition("nope")
    names = sorted(d.registered_name for d in ms.motorspecs())
    assert err.value.args[0] == ("unknown_engine: 'nope'; available registered names: "
                                 + repr(names))
    assert isinstance(err.value.__cause__, KeyError)


def test_builtin_definitions():
    beta = ms.get_engine_definition("betasplit")
    assert (beta.name, beta.display_label, beta.engine_type) == (
        "betasplit", "Factor Decomposition", "pnl")
    assert beta.column_labels == ("market", "residual") and beta.breakdown_labels == ()
    assert beta.default_params == {} and beta.warmup_metadata == {}
    idio = ms.get_engine_definition("liquidity_weighted_pnl_idio")
    assert idio.required_liquidity_features == ("dollar_volume",)
    assert idio.default_params == {"liquidity_feature": "dollar_volume", "top_bucket_weight": 0.6,
                                   "bucket_count": 5, "tail_decay": 0.5,
                                   "tail_shape": "exponential"}
    cost = ms.get_engine_definition("dealfriction")
    assert cost.breakdown_labels == ("impact", "spread", "slippage", "fixed_fee")
    assert len(cost.default_params) == 13 and cost.column_labels == ()
    assert cost.warmup_metadata == {"lookback_param_keys": ("volatility_lookback", "adv_lookback")}
    volt = ms.get_engine_definition("derive_voltenor")
    assert volt.column_labels == ("derive_voltenor_cost_adjusted",)
    assert volt.display_label == "Derive Option + Hyperliquid Perp PnL"
    assert PNL_ENGINE_REGISTRY["betasplit"] is not None
    assert type(COST_ENGINE_REGISTRY["dealfriction"]) is cost.factory
    ms.validate_engine_registry_parity()


def test_to_dict_is_json_safe():
    d = ms.get_engine_definition("dealfriction").to_dict()
    assert list(d) == ["registered_name", "name", "display_label", "engine_type", "default_params",
                       "required_liquidity_features", "column_labels", "breakdown_labels",
                       "warmup_metadata"]
    assert d["warmup_metadata"] == {"lookback_param_keys": ["volatility_lookback", "adv_lookback"]}
    assert d["breakdown_labels"] == ["impact", "spread", "slippage", "fixed_fee"]
    assert d["column_labels"] == [] and "factory" not in d


def test_normalize_for_json():
    proxy = types.MappingProxyType({1: (2, 3)})
    out = ms._normalize_for_json([proxy])
    assert out == [{"1": [2, 3]}] and type(out[0]) is dict
    for value in ("x", 1.5, None):
        assert ms._normalize_for_json(value) is value


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(registered_name="", display_label="x", engine_type="PnL"),
         "engine_type must be one of ('pnl', 'cost'); got 'PnL'"),
        (dict(registered_name="", display_label="x", engine_type="cost"),
         "registered_name must be a non-empty string"),
        (dict(registered_name="a", display_label="", engine_type="pnl"),
         "display_label must be a non-empty string"),
    ],
)
def test_register_engine_refuses_bad_arguments(kwargs, message):
    with pytest.raises(ValueError) as err:
        ms.register_engine(**kwargs)
    assert str(err.value) == message


def test_register_engine_is_keyword_only():
    with pytest.raises(TypeError):
        ms.register_engine("x", "y", "pnl")


def test_custom_engines_follow_builtins_in_registration_order():
    @ms.register_engine(registered_name="zz_custom_b", display_label="B", engine_type="pnl")
    class B(BasePnlEngine):
        name = "zz_custom_b"
        column_labels = ("b",)
        breakdown_labels = ("ignored",)

    @ms.register_engine(registered_name="aa_custom_a", display_label="A", engine_type="cost")
    class A(BaseCostEngine):
        name = "aa_custom_a"
        column_labels = ("ignored",)

    names = [d.registered_name for d in ms.motorspecs()]
    assert names[:6] == BUILTINS
    assert names.index("zz_custom_b") < names.index("aa_custom_a")
    b = ms.get_engine_definition("zz_custom_b")
    a = ms.get_engine_definition("aa_custom_a")
    assert b.breakdown_labels == () and b.column_labels == ("b",)
    assert a.column_labels == () and a.breakdown_labels == ()
    assert b.default_params == {} and b.default_params is not a.default_params
    assert PNL_ENGINE_REGISTRY["zz_custom_b"].name == "zz_custom_b"

    calls = []

    class Again(BasePnlEngine):
        name = "zz_custom_b"

        def __init__(self):
            calls.append(1)

    with pytest.raises(ValueError, match="^EngineDefinition 'zz_custom_b' is already registered$"):
        ms.register_engine(registered_name="zz_custom_b", display_label="B",
                           engine_type="pnl")(Again)
    assert calls == []
    ms.validate_engine_registry_parity(
        pnl_registry=dict.fromkeys(d.registered_name for d in ms.iter_motorspecs(engine_type="pnl")),
        cost_registry=dict.fromkeys(
            d.registered_name for d in ms.iter_motorspecs(engine_type="cost")))


def test_a_refused_engine_leaves_no_registry_entry():
    # The record check runs before the engine enters its registry, so the
    # catalogue and the registry never disagree after a failed registration.
    class Nameless(BasePnlEngine):
        name = ""

    with pytest.raises(ValueError):
        ms.register_engine(registered_name="zz_nameless", display_label="N",
                           engine_type="pnl")(Nameless)
    assert "zz_nameless" not in PNL_ENGINE_REGISTRY
    with pytest.raises(KeyError):
        ms.get_engine_definition("zz_nameless")
    ms.validate_engine_registry_parity()


def test_engine_definition_checks():
    D = ms.EngineDefinition
    ok = dict(registered_name="r", name="n", display_label="d", engine_type="pnl", factory=dict)
    D(**ok)
    cases = [
        (dict(engine_type="x"), ValueError,
         "EngineDefinition engine_type must be one of ('pnl', 'cost'); got 'x'"),
        (dict(registered_name=""), ValueError, "EngineDefinition.registered_name must be non-empty"),
        (dict(name=""), ValueError, "EngineDefinition.name must be non-empty"),
        (dict(display_label=""), ValueError,
         "EngineDefinition for 'r' must declare a non-empty display_label"),
        (dict(factory=3), TypeError, "EngineDefinition.factory for 'r' must be callable"),
        (dict(breakdown_labels=("x",)), ValueError,
         "PnL engine 'r' must not declare breakdown_labels; use column_labels instead"),
        (dict(engine_type="cost", column_labels=("x",)), ValueError,
         "Cost engine 'r' must not declare column_labels; use breakdown_labels instead"),
    ]
    for change, exc, message in cases:
        with pytest.raises(exc) as err:
            D(**{**ok, **change})
        assert str(err.value) == message
    with pytest.raises(Exception):
        D(**ok).name = "other"
    assert D(**ok) == D(**ok)


def test_parity_reports_drift():
    pnl = {d.registered_name: 1 for d in ms.iter_motorspecs(engine_type="pnl")}
    cost = {d.registered_name: 1 for d in ms.iter_motorspecs(engine_type="cost")}
    with pytest.raises(ValueError) as err:
        ms.validate_engine_registry_parity(pnl_registry={**pnl, "extra": 1}, cost_registry=cost)
    assert str(err.value) == ("PNL_ENGINE_REGISTRY contains entries that have no "
                              "EngineDefinition: ['extra']")
    with pytest.raises(ValueError) as err:
        ms.validate_engine_registry_parity(pnl_registry={}, cost_registry=cost)
    assert str(err.value) == ("motorspecs declares PNL engines that are not registered in "
                              "PNL_ENGINE_REGISTRY: " + repr(sorted(pnl)))


# A fresh interpreter, so that the built-in engines are not loaded yet: the
# threads look an engine up at once, and every one must find it whichever
# thread happens to load the engine modules.
_CONCURRENT_FIRST_LOOKUPS = """
import threading
from brindlecap.simulator_engine.cost_engines.registry import COST_ENGINE_REGISTRY
from brindlecap.simulator_engine.pnl_engines.registry import PNL_ENGINE_REGISTRY

barrier = threading.Barrier(6)
found = []

def look(registry, name):
    barrier.wait()
    found.append(registry.get(name) is not None and name in registry)

threads = [threading.Thread(target=look, args=pair) for pair in
           [(PNL_ENGINE_REGISTRY, "liquidity_weighted_pnl_gross")] * 3
           + [(COST_ENGINE_REGISTRY, "fee_rate")] * 3]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(found.count(True), len(found))
"""


def test_first_lookups_on_several_threads_all_find_the_builtin_engines():
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", _CONCURRENT_FIRST_LOOKUPS],
                              capture_output=True, text=True, timeout=DEADLINE)
        assert done.returncode == 0, done.stderr
        assert done.stdout.split() == ["6", "6"]
