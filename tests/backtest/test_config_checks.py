"""The configuration checks that run before any row of an era is computed."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

import brindlecap.simulator_engine.backtest as bt
from brindlecap.simulator_engine.cost_engines.base import BaseCostEngine
from brindlecap.simulator_engine.pnl_engines.base import BasePnlEngine

from .conftest import entry, make_era


class Pnl(BasePnlEngine):
    def __init__(self, name="p", labels=("x",), warmup=0, bad=None):
        self.name, self.column_labels, self.warmup, self.bad = name, labels, warmup, bad

    def validate_params(self, params):
        if self.bad:
            raise self.bad

    def get_warmup_rows(self, params=None):
        return self.warmup


class Cost(BaseCostEngine):
    def __init__(self, name="c", labels=(), warmup=0, bad=None):
        self.name, self.breakdown_labels, self.warmup, self.bad = name, labels, warmup, bad
        self.seen = []

    def validate_params(self, params):
        self.seen.append(params)
        if self.bad:
            raise self.bad

    def get_warmup_rows(self, params=None):
        return self.warmup


def test_registry_lookups():
    assert bt._registry_get(None, "a") is None and bt._registry_get(None, "a", 5) == 5
    assert bt._registry_get({"a": 1}, "b", 7) == 7 and bt._registry_get({"a": 1}, "a") == 1
    assert bt._registry_get(["a"], "a", 3) == 3

    class Holder:
        _engines = {"x": 1}

    assert bt._registry_keys(Holder()) == ["x"] and bt._registry_get(Holder(), "x", 9) == 9
    assert bt._registry_keys(None) == [] and bt._registry_keys(object()) == []
    with pytest.raises(ValueError) as err:
        bt._require_registry_engine({"b": 1, "a": 2}, "c", "cost")
    assert str(err.value) == "Unknown cost engine 'c'. Registered cost engines: ['a', 'b']"
    with pytest.raises(ValueError, match=r"\['x'\]$"):
        bt._require_registry_engine(Holder(), "x", "PnL")
    assert bt._engine_for_name("") is None and bt._engine_for_name(None) is None
    names = bt._registered_statistic_names()
    assert names == sorted(names) and "sharpe_turnover" in names


def test_default_registries_hold_the_builtin_engines():
    assert {"betasplit", "liquidity_weighted_pnl_idio", "derive_voltenor",
            "liquidity_weighted_pnl_gross"} <= set(bt._registry_keys(bt._PNL_ENGINE_REGISTRY))
    assert bt._registry_get(bt._COST_ENGINE_REGISTRY, "dealfriction").name == "dealfriction"


@pytest.mark.parametrize(
    "engines, registry, fm, message",
    [
        ([entry("a", "nope")], {}, None, "Unknown PnL engine 'nope'. Registered PnL engines: []"),
        ([entry("a")], {"a": Pnl(bad=ValueError("bad k"))}, None,
         "PnL engine 'a' parameter validation failed: bad k"),
        ([entry("a")], {"a": Pnl(warmup=10_001)}, None,
         "PnL engine 'a' warmup_rows (10001) exceeds buffer_duration_minutes (10000). "
         "warmup must be <= buffer_duration_minutes"),
        ([entry("b", "betasplit")], {"betasplit": Pnl()}, None,
         "factor_model is required for betasplit engine"),
        ([entry("a")], {"a": Pnl(labels=("gross_returns",))}, None,
         "PnL engine 'a' uses reserved column label 'gross_returns'. 'gross_returns' is reserved."),
        ([entry("gross")], {"gross": Pnl(labels=("returns",))}, None,
         "Duplicate or reserved column label 'gross_returns' in PnL engine 'gross'"),
        ([entry("p", "e1"), entry("p", "e2")], {"e1": Pnl(), "e2": Pnl()}, None,
         "Duplicate or reserved column label 'p_x' in PnL engine 'p'"),
    ],
)
def test_pnl_engine_check(engines, registry, fm, message):
    with pytest.raises(ValueError) as err:
        bt._validate_pnl_engines(make_era(pnl_engines=engines), fm, registry)
    assert str(err.value) == message


def test_pnl_engine_check_passes():
    bt._validate_pnl_engines(make_era(), None, None)
    bt._validate_pnl_engines(make_era(pnl_engines=[entry("a")]), None, {"a": Pnl(warmup=10_000)})
    with pytest.raises(TypeError):
        bt._validate_pnl_engines(make_era(pnl_engines=[entry("a")]), None,
                                 {"a": Pnl(bad=TypeError("t"))})


@pytest.mark.parametrize(
    "engines, registry, catalog, message",
    [
        ([entry("fee"), entry("fee")], {"fee": Cost()}, [], "Duplicate cost engine name 'fee'"),
        ([entry("gross_returns", "c")], {"c": Cost()}, [],
         "Cost engine 'gross_returns' uses reserved column label 'gross_returns'"),
        ([entry("gross", "c")], {"c": Cost(labels=("returns",))}, [],
         "Cost engine 'gross' uses reserved column label 'gross_returns'"),
        ([entry("a", "c1"), entry("a_b", "c2")],
         {"c1": Cost(labels=("b_c",)), "c2": Cost(labels=("c",))}, [],
         "Duplicate column label 'a_b_c' across cost engines. Column labels must be unique."),
        ([entry("a", "c")], {"c": Cost(warmup=10_001)}, [],
         "Cost engine 'a' warmup_rows (10001) exceeds buffer_duration_minutes (10000). "
         "warmup must be <= buffer_duration_minutes"),
        ([entry("a", "c", required_features=["dv"])], {"c": Cost()}, ["other"],
         "Cost engine 'a' requires feature 'dv' not found in feature_catalog"),
        ([entry("a", "c")], {"c": Cost(bad=ValueError("nope"))}, [],
         "Cost engine 'a' parameter validation failed: nope"),
    ],
)
def test_cost_engine_check(engines, registry, catalog, message):
    with pytest.raises(ValueError) as err:
        bt._validate_cost_engines(make_era(cost_engines=engines, feature_catalog=catalog), registry)
    assert str(err.value) == message


def test_cost_check_copies_params_and_skips_empty_catalogue():
    params = {"k": 1}
    engine = Cost()
    bt._validate_cost_engines(make_era(cost_engines=[entry("a", "c", params, required_features=["x"])]),
                              {"c": engine})
    assert engine.seen == [params] and engine.seen[0] is not params
    bt._validate_cost_engines(
        make_era(cost_engines=[entry("d", "dealfriction",
                                     {"dollar_volume_feature": "dollar_volume",
                                      "volatility_lookback": 10, "adv_lookback": 10})]))


def feature(name):
    return SimpleNamespace(feature_name=name)


def metric(name="m", feature_name="a", lo=0.0, hi=None, transform="rank_weight", params=None,
           target="weights"):
    return SimpleNamespace(name=name, min=lo, max=hi, transform=transform,
                           transform_params=params or {}, liquidity_feature=feature_name,
                           target=target)


@pytest.mark.parametrize(
    "features, metrics, data, message",
    [
        (None, [], None, "epochspec.liquidity_features must be a sequence, got None"),
        ([feature("a"), feature("a")], [], {}, "Duplicate liquidity feature name 'a'"),
        ([feature("a")], [metric(), metric()], {"a": 1}, "Duplicate liquidity metric name 'm'"),
        ([feature("a")], [metric(lo=None)], {"a": 1},
         "Liquidity metric 'm' must have at least one of min or max threshold set."),
        ([feature("a")], [metric(transform="top_n_mask", params={"n": 0})], {"a": 1},
         "Liquidity metric 'm' parameter validation failed: top-N liquidity metric parameter 'n' "
         "must be > 0, got 0"),
        ([], [metric(feature_name="f")], None,
         "Liquidity metric 'm' references unknown feature 'f'. Available liquidity features: []"),
        ([feature("a")], [metric(target="PnL")], {"a": 1},
         "Liquidity metric 'm' has invalid target 'PnL'. Must be one of 'weights' or 'pnl'."),
        ([feature("a"), feature("b")], [], {"c": 1, "a": 2, "b": 3},
         "liquidity_matrices keys do not match liquidity_features: expected ['a', 'b'], "
         "got ['a', 'b', 'c']"),
    ],
)
def test_liquidity_check(features, metrics, data, message):
    with pytest.raises(ValueError) as err:
        bt._validate_liquidity_configs(
            make_era(liquidity_features=features, liquidity_metric_configs=metrics), data)
    assert str(err.value) == message


def test_liquidity_check_passes():
    bt._validate_liquidity_configs(make_era(), None)
    bt._validate_liquidity_configs(
        make_era(liquidity_features=[feature("a"), feature("b")],
                 liquidity_metric_configs=[metric(lo=5, hi=1, target="pnl")]), {"b": 1, "a": 2})


def rule(column, stat, lo=None, hi=0.5):
    return SimpleNamespace(column=column, stat=stat, min=lo, max=hi)


def test_column_threshold_rules():
    labels = ["gross_returns", "p_x"]
    bt._validate_column_threshold_rules(make_era(column_threshold_rules=[rule("p_x", "")]), labels)
    with pytest.raises(ValueError) as err:
        bt._validate_column_threshold_rules(
            make_era(column_threshold_rules=[rule("gross_returns", "sharpe", None, None),
                                             rule("p_x", "vol")]), labels)
    assert str(err.value) == ("engine column_threshold stat 'vol' is unknown. Valid stats: sharpe, "
                              "returns, drawdown, quality_score")
    with pytest.raises(bt.BacktestError) as err:
        bt._validate_column_threshold_rules(make_era(column_threshold_rules=[rule("", "sharpe")]),
                                            labels)
    assert str(err.value) == ("Threshold rule references missing stat key '_sharpe' for unknown "
                              "column ''. Available columns: ['gross_returns', 'p_x']")
    with pytest.raises(ValueError) as err:
        bt._validate_column_threshold_rules(
            make_era(column_threshold_rules=[rule("p_x", "sharpe", None, None)]), labels)
    assert str(err.value) == ("Threshold rule for column 'p_x' stat 'sharpe' must have at least "
                              "one of min or max threshold set.")


def test_column_labels():
    class Model:
        column_labels = ("market", "size", "residual")

    e = make_era(pnl_engines=[entry("beta", "betasplit"), entry("liq", "liquidity_weighted_pnl_idio")],
                 cost_engines=[entry("tc", "dealfriction", breakdown=True)])
    labels = bt._build_column_labels(e, Model())
    assert labels == ["gross_returns", "beta_market", "beta_size", "beta_residual",
                      "liq_depthscaled_solo", "gross_returns_tc", "beta_market_tc", "beta_size_tc",
                      "beta_residual_tc", "liq_depthscaled_solo_tc", "tc_impact", "tc_spread",
                      "tc_slippage", "tc_fixed_fee"]
    cfg = SimpleNamespace(registered_name="x", columns=["c1"])
    assert bt._resolve_pnl_engine_column_labels(cfg, None) == ["c1"]
    cfg.columns = None
    assert bt._resolve_pnl_engine_column_labels(cfg, None) == ["market", "residual"]
    assert bt._build_column_labels(make_era(pnl_engines=[entry("liq_x", "q")]),
                                   None, {"q": Pnl(labels=("liq_x_a", "b"))}) == [
        "gross_returns", "liq_x_a", "liq_x_b"]


class Stat:
    def __init__(self, outputs=(), warmup=0, bad=None, compute=True):
        self.output_names, self.warmup, self.bad = outputs, warmup, bad
        if compute:
            self.compute = lambda *a: 0.0

    def validate_params(self, params):
        if self.bad:
            raise self.bad

    def get_warmup_rows(self, params):
        return self.warmup


@pytest.fixture
def stats(monkeypatch):
    registry = {"one": Stat(("s1",)), "plain": Stat(), "late": Stat(warmup=10_001),
                "bad": Stat(bad=ValueError("no")), "max": Stat(("max_weight",)),
                "nocompute": Stat(compute=False), "sharpe_turnover": Stat()}
    monkeypatch.setattr(bt, "STATISTICS_REGISTRY", registry)
    return registry


def cfg(engine, **kw):
    return SimpleNamespace(engine=engine, **kw)


@pytest.mark.parametrize(
    "configs, message",
    [
        ([cfg("x")], "Unknown custom stat engine 'x'. Registered engines: ['bad', 'late', 'max', "
                     "'nocompute', 'one', 'plain', 'sharpe_turnover']"),
        ([{"engine": "one"}], "Unknown custom stat engine ''. Registered engines: ['bad', 'late', "
                              "'max', 'nocompute', 'one', 'plain', 'sharpe_turnover']"),
        ([cfg("bad")], "Custom stat engine 'bad' parameter validation failed: no"),
        ([cfg("late")], "Custom stat engine 'late' warmup_rows (10001) exceeds "
                        "buffer_duration_minutes (10000). warmup must be <= buffer_duration_minutes"),
        ([cfg("max")], "Custom stat engine 'max' uses reserved stat name 'max_weight'. Reserved "
                       "names: ['avg_turnover', 'delta_exposure', 'max_weight']"),
        ([cfg("plain"), cfg("plain")], "Duplicate custom stat name 'plain' across custom stat engines"),
    ],
)
def test_custom_stat_configs(stats, configs, message):
    with pytest.raises(ValueError) as err:
        bt._validate_custom_stat_configs(make_era(custom_stat_configs=configs))
    assert str(err.value) == message


def test_custom_stat_names_rules_and_results(stats):
    names = bt._validate_custom_stat_configs(
        make_era(custom_stat_configs=[cfg("one"), SimpleNamespace(name="plain")]))
    assert names == {"s1", "plain"}
    assert bt._validate_custom_stat_configs(make_era()) == set()
    bt._validate_custom_stat_threshold_rules(
        make_era(custom_stat_threshold_rules=[SimpleNamespace(stat=None, stat_name="s1", min=1)]),
        names)
    with pytest.raises(ValueError) as err:
        bt._validate_custom_stat_threshold_rules(
            make_era(custom_stat_threshold_rules=[SimpleNamespace(stat="zz", min=1)]), set())
    assert str(err.value) == "Custom stat threshold references unknown stat 'zz'. Available stats: []"
    with pytest.raises(ValueError) as err:
        bt._validate_custom_stat_threshold_rules(
            make_era(custom_stat_threshold_rules=[SimpleNamespace(stat="s1")]), names)
    assert str(err.value) == "Custom stat threshold for 's1' must specify at least one of min or max"
    bt._validate_custom_stat_result("e", ["a"], {"a": 1.0})
    with pytest.raises(ValueError) as err:
        bt._validate_custom_stat_result("e", ["a", "b"], {"a": 1.0, "c": 2.0})
    assert str(err.value) == ("Custom stat engine 'e' returned unexpected keys. Expected ['a', "
                              "'b'], got ['a', 'c']")
    with pytest.raises(ValueError) as err:
        bt._validate_custom_stat_result("e", ["a"], {"a": float("nan")})
    assert str(err.value) == "Custom stat engine 'e' returned non-finite value for stat 'a': nan"


def test_presets(stats):
    assert bt._resolve_quality_score_preset(make_era(quality_score_preset="one")) is stats["one"]
    obj = SimpleNamespace(compute=lambda *a: 1.0)
    assert bt._resolve_quality_score_preset(make_era(quality_score_preset=obj)) is obj
    cases = [
        ("   ", "quality_score_preset must be explicitly configured"),
        (None, "quality_score_preset must be explicitly configured"),
        (" one", "Unknown quality score preset ' one'. Registered presets: ['bad', 'late', 'max', "
                 "'nocompute', 'one', 'plain', 'sharpe_turnover']"),
        ("nocompute", "Statistic engine 'nocompute' cannot compute quality scores"),
        (SimpleNamespace(compute=3), "quality_score_preset must be a registered preset name or an "
                                     "object with callable compute(...)"),
    ]
    for preset, message in cases:
        with pytest.raises(ValueError) as err:
            bt._resolve_quality_score_preset(make_era(quality_score_preset=preset))
        assert str(err.value) == message
    bt._validate_objective_function_preset(make_era(objective_function_preset=None))
    with pytest.raises(ValueError, match=r"^Unknown objective function preset ''\. Registered"):
        bt._validate_objective_function_preset(make_era(objective_function_preset=""))


def test_the_era_default_presets_resolve_against_the_real_registry():
    # The era record's default objective preset must name a registered engine
    # that can compute, or every real era fails the preset checks.
    era = make_era()
    bt._validate_objective_function_preset(era)
    preset = bt._resolve_quality_score_preset(era)
    assert preset.compute(2.0, 1.0, 0.1, 0.05, 1.0) == 1.0


def wq(name=None, metric=None, check="one", lo=0.0, hi=None, category="quality", params=None):
    return SimpleNamespace(name=name, metric=metric, check=check, min=lo, max=hi,
                           category=category, params=params or {})


@pytest.mark.parametrize(
    "rules, message",
    [
        ([wq("a"), wq("a")], "Duplicate weight quality rule name 'a'"),
        ([wq(metric="m"), wq(metric="m")], "Duplicate weight quality rule name 'm'"),
        ([wq("a", lo=None)], "Weight quality rule 'a' must have at least one of min or max "
                             "threshold set."),
        ([wq("a", category="Quality")], "Weight quality rule 'a' has invalid category 'Quality'. "
                                        "Must be one of 'structural' or 'quality'."),
        ([wq("a", check=None)], "Unknown weight quality check 'None'. Registered checks: ['bad', "
                                "'late', 'max', 'nocompute', 'one', 'plain', 'sharpe_turnover']"),
        ([wq("a", check="bad")], "Weight quality check 'bad' parameter validation failed: no"),
    ],
)
def test_weight_quality_rules(stats, rules, message):
    with pytest.raises(ValueError) as err:
        bt._validate_weight_quality_rules(make_era(weight_quality_rules=rules))
    assert str(err.value) == message


def test_weight_quality_rule_identity_is_name_else_metric():
    # The era record carries only `metric`; the same identity is used by the
    # checks and by the gate that reads the rule's value.
    assert bt._weight_quality_rule_name(wq(metric="m")) == "m"
    assert bt._weight_quality_rule_name(wq("n", metric="m")) == "n"
    assert bt._weight_quality_rule_name({"metric": "m"}) == "m"


# ---------------------------------------------------------------- configuration views


def view(**fields):
    """The era configuration as the runtime hands it to the backtest: its
    attribute-reading dicts, nested."""
    import brindlecap._runtime as rt

    plain = {k: (vars(v) if isinstance(v, SimpleNamespace) else v) for k, v in vars(make_era(**fields)).items()}
    plain["pnl_engines"] = [vars(e) for e in plain["pnl_engines"]]
    return rt._attr_runtime_config(plain)


def unknown_engine_checked(era_config):
    with pytest.raises(ValueError, match="Unknown PnL engine 'missing'"):
        bt._validate_pnl_engines(era_config, None, {"a": Pnl(name="a")})


def test_optional_reads_of_a_configuration_view_follow_its_lookup(monkeypatch):
    import brindlecap._runtime as rt

    def labels(config):
        # Reads the optional "registered_name" and "columns" of the configuration.
        return bt._resolve_pnl_engine_column_labels(config, None, None)

    fallback = ["market", "residual"]
    own = rt._AttrDict(columns=["item"])
    object.__setattr__(own, "columns", ["own"])
    Plain = type("Plain", (rt._AttrDict,), {})
    Answers = type("Answers", (rt._AttrDict,), {
        "__getattr__": lambda self, name: ["hook"] if name == "columns" else rt._AttrDict.__getattr__(self, name)})
    Holds = type("Holds", (rt._AttrDict,), {"columns": ["class"]})
    for config, expected in [(rt._AttrDict(), fallback), (rt._AttrDict(columns=["item"]), ["item"]),
                             (own, ["own"]), (Plain(), fallback), (Plain(columns=["sub"]), ["sub"]),
                             (Answers(), ["hook"]), (Holds(columns=["item"]), ["class"])]:
        assert labels(config) == expected, type(config).__name__
    # A __getattr__ that fails otherwise than with AttributeError is not absorbed.
    with pytest.raises(ZeroDivisionError):
        labels(type("Fails", (rt._AttrDict,), {"__getattr__": lambda self, name: 1 / 0})())
    # One replaced on the view's class is what answers a missing name.
    monkeypatch.setattr(rt._AttrDict, "__getattr__", lambda self, name: ["patched"])
    assert labels(rt._AttrDict()) == ["patched"]
    monkeypatch.undo()
    assert labels(rt._AttrDict()) == fallback


def test_configuration_views_are_read_as_their_attributes(monkeypatch):
    import brindlecap._runtime as rt

    with_columns = entry("a")
    with_columns.columns = ["y"]
    engines = [with_columns, entry("b")]
    registry = {"a": Pnl(name="a", labels=()), "b": Pnl(name="b", labels=("u", "v"))}
    as_view = view(pnl_engines=engines)
    assert type(as_view) is rt._AttrDict and type(as_view.pnl_engines[0]) is rt._AttrDict
    assert bt._build_column_labels(as_view, None, registry) == bt._build_column_labels(
        make_era(pnl_engines=engines), None, registry) == ["gross_returns", "a_y", "b_u", "b_v"]
    bt._validate_pnl_engines(view(pnl_engines=[entry("a")]), None, registry)

    # An attribute of the instance itself wins over the item of that name.
    shadowed = view()
    object.__setattr__(shadowed, "pnl_engines", [entry("missing")])
    unknown_engine_checked(shadowed)
    # So do a subclass's own attributes.
    Sub = type("Sub", (rt._AttrDict,), {"pnl_engines": property(lambda self: [entry("missing")])})
    unknown_engine_checked(Sub(view()))
    # A missing item is the view's own error.
    bare = view()
    del bare["pnl_engines"]
    with pytest.raises(AttributeError) as err:
        bt._validate_pnl_engines(bare, None, None)
    assert isinstance(err.value.__cause__, KeyError)
    # A __getattr__ or __getattribute__ replaced on the class is what answers.
    original = rt._AttrDict.__getattr__
    monkeypatch.setattr(rt._AttrDict, "__getattr__",
                        lambda self, name: [entry("missing")] if name == "pnl_engines" else original(self, name))
    unknown_engine_checked(view())
    monkeypatch.undo()
    bt._validate_pnl_engines(view(), None, None)
    monkeypatch.setattr(rt._AttrDict, "__getattribute__",
                        lambda self, name: [entry("missing")] if name == "pnl_engines"
                        else dict.__getattribute__(self, name), raising=False)
    unknown_engine_checked(view())
