"""PnL marginal improvement of a candidate over the signals found in a pool.

The marginal improvement is how much the annualised Sharpe ratio of the pool's
equal-weight portfolio rises when the candidate joins it:

    MI = Sharpe(mean of pool PnLs and the candidate) - Sharpe(mean of pool PnLs)

computed over the rows given (the in-sample rows the caller selects). Missing
PnL values count as zero PnL. A pool without found signals is improved by any
candidate without bound, so its score is +inf, which every threshold passes.

The build installs this module as ``brindlecap._pnl_mi_core_generated``; the
facade ``brindlecap._gainuplift`` is the only importer.
"""

from __future__ import annotations

import math
from typing import Any, Mapping, Sequence

import numpy as np

from brindlecap import _figurecalc
from brindlecap._figurecalc import MINUTES_PER_YEAR, compute_sharpe


class PnlMiInputError(ValueError):
    """Raised when a candidate or pool PnL cannot be scored."""


def empty_pool_pnl_mi() -> float:
    """Score of a candidate against a pool without found signals."""
    return math.inf


def _series(values: Any, label: str) -> np.ndarray:
    try:
        array = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise PnlMiInputError(f"{label} must be numeric PnL values") from exc
    if array.ndim == 2 and array.shape[1] == 1:
        array = array[:, 0]
    if array.ndim != 1:
        raise PnlMiInputError(f"{label} must be one-dimensional, got shape {array.shape}")
    if array.size == 0:
        raise PnlMiInputError(f"{label} must not be empty")
    if np.isinf(array).any():
        raise PnlMiInputError(f"{label} contains infinite values")
    # What nan_to_num(array, nan=0.0) gives once no infinity is left, without
    # its Python-level steps (a pool gate converts every found signal's PnL).
    return np.where(np.isnan(array), 0.0, array)


def _pool_matrix(pool_pnls: Sequence[Any]) -> np.ndarray:
    """The pool's PnLs as rows of one matrix, each converted as _series does.

    The infinity test and the zeroing of missing values are made once over
    the matrix instead of once per found signal (a pool gate scores every
    candidate against all of them). A pool that fails any test is converted
    again one series at a time, so the error raised is the one _series gives
    for the first offending signal."""
    rows = []
    for values in pool_pnls:
        try:
            array = np.asarray(values, dtype=np.float64)
        except (TypeError, ValueError):
            break
        if array.ndim == 2 and array.shape[1] == 1:
            array = array[:, 0]
        if array.ndim != 1 or array.size == 0:
            break
        rows.append(array)
    else:
        try:
            pool = np.vstack(rows)
        except ValueError:
            pool = None
        if pool is not None and not np.isinf(pool).any():
            return np.where(np.isnan(pool), 0.0, pool)
    return np.vstack([_series(p, f"pool_pnls[{i}]") for i, p in enumerate(pool_pnls)])


# What the native gain stands in for: this module's compute_sharpe as
# imported, the statistic module's ratio that it calls, and numpy's mean and
# deviation that it takes. While all are these, the facade's native gain gives
# the same number bit for bit without holding the interpreter's lock over the
# pool; a replacement of any of them is called as it stands.
_NATIVE_SHARPE_PARTS = (compute_sharpe, _figurecalc.compute_sharpe_from_mean_std, np.mean, np.std)
_numpy = np
# What the conversions that the direct gain skips call: this module's own
# series and pool conversions and the numpy functions they use.
_CONVERSION_PARTS = (_series, _pool_matrix, np.asarray, np.isinf, np.isnan, np.where, np.vstack)


# Both tests run on the search's worker threads, outside every template step:
# the parts they compare with are bound to them as the module loads, so that a
# step rebinding the module's names changes nothing they read.
def _conversions_are_own(_parts=_CONVERSION_PARTS) -> bool:
    parts, n = _parts, _numpy
    return (_series is parts[0] and _pool_matrix is parts[1] and n.asarray is parts[2]
            and n.isinf is parts[3] and n.isnan is parts[4] and n.where is parts[5] and n.vstack is parts[6])


def _native_gain(_parts=_NATIVE_SHARPE_PARTS):
    """The facade, whose native gain stands in for the numpy form, or None."""
    parts = _parts
    if (compute_sharpe is not parts[0] or _figurecalc.compute_sharpe_from_mean_std is not parts[1]
            or _numpy.mean is not parts[2] or _numpy.std is not parts[3]):
        return None
    # The facade imports this module as it loads, so it is asked for here.
    from brindlecap import _gainuplift

    return _gainuplift


def _factor(annualization_factor: Any) -> float:
    factor = float(annualization_factor)
    if not math.isfinite(factor) or factor <= 0.0:
        raise PnlMiInputError(f"annualization_factor must be a positive number, got {annualization_factor!r}")
    return factor


def compute_strategy_mi(
    candidate: Any, pool_pnls: Sequence[Any], annualization_factor: Any = MINUTES_PER_YEAR
) -> float:
    """Sharpe gain of the pool's equal-weight portfolio when the candidate joins it."""
    factor = _factor(annualization_factor)
    native = _native_gain()
    if native is not None and _conversions_are_own():
        # Float64 arrays of one length without an infinite value need none of
        # the conversions below: their gain is formed from them directly.
        gain = native._pool_sharpe_gain(candidate, pool_pnls, factor)
        if gain is not None:
            return float(gain) if math.isfinite(gain) else 0.0
    cand = _series(candidate, "candidate")
    if pool_pnls is None or len(pool_pnls) == 0:
        return empty_pool_pnl_mi()
    pool = _pool_matrix(pool_pnls)
    if pool.shape[1] != cand.size:
        raise PnlMiInputError(
            f"pool PnL length {pool.shape[1]} does not match candidate length {cand.size}"
        )
    if native is not None:
        gain = native._equal_weight_sharpe_gain(pool, cand, factor)
    else:
        # The mean is this same sum divided by the count (numpy's mean is
        # exactly that), so one pass over the pool serves both portfolios.
        total = pool.sum(axis=0)
        before = total / pool.shape[0]
        after = (total + cand) / (pool.shape[0] + 1)
        gain = compute_sharpe(after, factor) - compute_sharpe(before, factor)
    return float(gain) if math.isfinite(gain) else 0.0


def _config_value(config: Any, key: str, default: Any) -> Any:
    if isinstance(config, Mapping):
        return config.get(key, default)
    return getattr(config, key, default)


def compute_is_mi(candidate: Any, pool_pnls: Sequence[Any], pool_config: Any) -> float:
    """In-sample marginal improvement with the pool's annualization factor.

    A configuration without a factor, or whose factor is None (an era that
    does not set one), scores per-minute returns.
    """
    factor = _config_value(pool_config, "annualization_factor", None)
    if factor is None:
        factor = MINUTES_PER_YEAR
    return compute_strategy_mi(candidate, pool_pnls, factor)


def compute_is_mi_strategy(
    candidate_pnl: Mapping[str, Any], pool_pnls: Sequence[Mapping[str, Any]], pool_config: Any
) -> float:
    """In-sample marginal improvement of PnL tables keyed by column label.

    The pool configuration's ``mi_pnl_column`` selects the column compared.
    """
    column = _config_value(pool_config, "mi_pnl_column", None)
    if not column:
        raise PnlMiInputError("pool_config.mi_pnl_column is required")
    try:
        cand = candidate_pnl[column]
        pool = [p[column] for p in pool_pnls]
    except (KeyError, IndexError, TypeError) as exc:
        raise PnlMiInputError(f"PnL column {column!r} is missing") from exc
    return compute_is_mi(cand, pool, pool_config)


__all__ = [
    "PnlMiInputError",
    "compute_is_mi",
    "compute_is_mi_strategy",
    "compute_strategy_mi",
    "empty_pool_pnl_mi",
]
