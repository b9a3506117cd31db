"""Liquidity-weighted gross PnL engine: the row's weights rebalanced across
liquidity buckets, earning the raw returns."""

from __future__ import annotations

import numpy as np

from brindlecap.functions.shared_utils._depthbin_core import (
    compute_liquidity_weighted_gross_return,
)
from brindlecap.simulator_engine.motorspecs import register_engine
from brindlecap.simulator_engine.pnl_engines._depthaids import (
    _DEFAULT_BUCKET_PARAMS,
    _DEFAULT_LIQUIDITY_FEATURE,
    _resolve_engine_params,
    _resolve_liquidity_row,
    _resolve_target,
)
from brindlecap.simulator_engine.pnl_engines.base import BasePnlEngine


@register_engine(
    registered_name="liquidity_weighted_pnl_gross",
    display_label="Liquidity Weighted Gross Returns",
    engine_type="pnl",
    default_params=_DEFAULT_BUCKET_PARAMS,
    required_liquidity_features=(_DEFAULT_LIQUIDITY_FEATURE,),
)
class LiquidityWeightedGrossEngine(BasePnlEngine):
    """PnL engine: liquidity-bucket-weighted gross returns."""

    name = "liquidity_weighted_pnl_gross"
    column_labels = ("depthscaled_gross",)

    def compute_tick(self, filled_weights_row, returns_row, pnl_row, liquidity_rows,
                     universe_row, epochspec, factor_model, state):
        if state is None:
            state = self.get_empty_state()
        params = _resolve_engine_params(epochspec, self.name)
        target = _resolve_target(params)
        liq_row, _feature = _resolve_liquidity_row(params, liquidity_rows, self.name)
        active = np.asarray(universe_row) > 0.5
        value = compute_liquidity_weighted_gross_return(
            filled_weights_row, returns_row, liq_row, target, active_mask=active)
        state["t"] = int(state.get("t", 0)) + 1
        return np.array([value], dtype=np.float64), state


__all__ = ["LiquidityWeightedGrossEngine"]
