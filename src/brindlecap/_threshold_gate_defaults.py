"""Scalar gate thresholds used when a threshold set leaves a field out.

Every default is open in the gate's own direction, so a scalar gate applies
only when the threshold set configures it.
"""

from __future__ import annotations

import math
from types import MappingProxyType

SCALAR_THRESHOLD_DEFAULTS = MappingProxyType(
    {
        "sharpe_min": -math.inf,
        "turnover_max": math.inf,
        "max_weight_max": math.inf,
        "delta_exposure_max": math.inf,
        "abs_weight_sum_mean_min": -math.inf,
    }
)

__all__ = ["SCALAR_THRESHOLD_DEFAULTS"]
