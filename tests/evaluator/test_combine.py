from types import SimpleNamespace as NS

import numpy as np
import pytest

from brindlecap.functions._typed_shapes import FunctionGraphNode, SchemaError, StageData
from brindlecap.simulator_engine import _combine as cb
from brindlecap.simulator_engine._dagaids import extract_feature_leaf_names
from brindlecap.simulator_engine._types import EvaluationError, TransformStage

from .conftest import feat, lit, rot


class Reg:
    def __init__(self, *names):
        self.names = set(names)

    def has(self, name):
        return name in self.names


def stage(name="s", options=("a",), default="a", configs=None, per_pool=None):
    return TransformStage(name=name, options=list(options) if options is not None else None, default=default,
                          option_configs=configs, per_pool_default=per_pool)


def test_empty_pipeline_returns_a_copy():
    g = rot("r", feat("x"))
    out = cb.combine_signal_and_transforms(g, [], None, None)
    assert out == g and out is not g
    with pytest.raises(EvaluationError, match="^clear_graph must be FunctionGraphNode; got dict$"):
        cb.combine_signal_and_transforms({}, [], None, None)


def test_composite_steps_nest_in_order():
    st = stage(options=["opt"], default="opt", configs={"opt": {"composite": [
        "a", {"name": "b", "config": {"k": 1}}, {"rotation": "c", "k": 2}]}})
    g = feat("x")
    out = cb.combine_signal_and_transforms(g, [st], None, Reg("a", "b", "c"))
    assert (out.node, out.config) == ("c", {"k": 2})
    b = out.children[0]
    assert (b.node, b.config) == ("b", {"k": 1})
    assert b.children[0].node == "a" and b.children[0].children[0] == g


@pytest.mark.parametrize("configs, registry, message", [
    ({"a": {"composite": []}}, Reg("a"), "composite for option 'a' is empty"),
    ({"a": {"composite": "x"}}, Reg("a"), "composite for option 'a' must be a list; got str"),
    ({"a": {"push": 1, "post_clip_threshold": 2}}, Reg("a"),
     "option 'a' uses removed composite keys ['post_clip_threshold', 'push']; define option_config['composite'] "
     "with explicit ordered steps"),
    ({"a": {"composite": [{"name": 3}]}}, Reg("a"),
     "composite step missing 'name' (or 'rotation'/'transform'); got {'name': 3}"),
    (None, None, "Transform stage 's' option 'a' failed: unknown transform token 'a' (unknown transform option 'a')"),
    ({"a": {"rotation": "rescale"}}, Reg("rescale"),
     "Transform stage 's' option 'a' failed: transform option alias 'rescale' is not executable; transform "
     "pipeline rotations must be canonical registry nodes"),
    ({"a": {"data_requirements": ["q"]}}, Reg("a"), "Missing data requirement 'q' for stage 's' option 'a'"),
])
def test_combination_refusals(configs, registry, message):
    with pytest.raises(EvaluationError) as info:
        cb.combine_signal_and_transforms(feat("x"), [stage(configs=configs)], None, registry)
    assert str(info.value) == message


def test_unknown_metaparameter_stages_are_dropped_and_pools_scoped():
    # Names of stages that this pipeline does not have are ignored: one mapping
    # of choices serves pipelines that differ between pools.
    st = stage(options=["a", "b"], default="a")
    era = NS(pool_id="p1", universe_tag=None, stage_data=None)
    out = cb.combine_signal_and_transforms(feat("x"), [st], {"p1": {"s": "b", "other_stage": "z"}}, Reg("a", "b"),
                                           era)
    assert out.node == "b"
    with pytest.raises(EvaluationError) as info:
        cb.combine_signal_and_transforms(feat("x"), [st], {"s": "b"}, Reg("a", "b"), era)
    assert str(info.value) == ("pool-scoped metaparameters must be nested as {pool_id: {stage: option}} "
                               "for pool_id='p1'")
    with pytest.raises(EvaluationError, match="Available:"):
        cb.combine_signal_and_transforms(feat("x"), [st], {"s": "zz"}, Reg("a", "b"))
    opted_out = cb.combine_signal_and_transforms(feat("x"), [st], {"s": None}, Reg("a", "b"))
    assert opted_out == feat("x")


def test_factor_loading_features_and_stage_data():
    arrays = [np.ones((2, 2)), np.zeros((2, 2))]
    sd = StageData({"strategy_is_factor_loadings": {"3": arrays}})
    era = NS(factor_epoch=None, epoch="strategy_is", stage_data=sd, factor_model=None,
             factor_model_version_id=3)
    names = cb._factor_loadings_features({}, era)
    assert names == ["__brindlecap_factor_loading__strategy_is__3__0", "__brindlecap_factor_loading__strategy_is__3__1"]
    assert sd.value(names[1]) is arrays[1]
    assert cb.factor_loading_feature_name("signal_is", 7, 2.0) == "__brindlecap_factor_loading__signal_is__7__2"
    assert cb.is_synthetic_factor_loading_feature(names[0]) and not cb.is_synthetic_factor_loading_feature(3)
    st = stage(options=["latitudinal_regression_a090ca"], default="latitudinal_regression_a090ca")
    out = cb.combine_signal_and_transforms(feat("x"), [st], None, Reg("latitudinal_regression_a090ca"), era)
    assert [c.node for c in out.children[1:]] == names


@pytest.mark.parametrize("config, message", [
    ({"k_plus_one": 2**40}, "latitudinal_regression_a090ca transform k_plus_one must be at most 65536; "
                            "got 1099511627776"),
    ({"n_factors": "70000"}, "latitudinal_regression_a090ca transform n_factors must be at most 65536; "
                             "got '70000'"),
])
def test_a_factor_count_past_what_a_model_could_have_is_refused_naming_it(config, message):
    era = NS(factor_epoch=None, epoch="strategy_is", stage_data=StageData({}), factor_model=None,
             factor_model_version_id=3)
    with pytest.raises(EvaluationError) as info:
        cb._factor_loadings_features(config, era)
    assert str(info.value) == message
    assert len(cb._factor_loadings_features({"k_plus_one": 65536}, era)) == 65536


def test_liquidity_and_bucket_features():
    assert cb._liquidity_feature({}, None) == "liquidity_ranks"
    era = NS(liquidity_feature_hashes=[], liquidity_features=[{"feature_hash": "", "feature_name": "vol"}])
    assert cb._liquidity_feature({"liquidity_feature": ""}, era) == "vol"
    assert cb._bucket_feature({"feature": "f", "grouping_feature": "g"}) == "g"
    with pytest.raises(EvaluationError, match=r"requires option_config\['feature_hash'\]"):
        cb._bucket_feature({})


def test_feature_leaf_extraction():
    g = rot("r", feat("a"), rot("s", feat("b"), feat("a")), FunctionGraphNode(type="aggregation", node="c"),
            FunctionGraphNode(type="feature", node=None))
    assert extract_feature_leaf_names(g) == {"a", "b"}
    with pytest.raises(SchemaError, match="^extract_feature_leaf_names requires FunctionGraphNode; got dict$"):
        extract_feature_leaf_names({})
