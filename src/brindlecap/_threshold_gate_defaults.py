"""Values a scalar threshold gate takes when an era bypasses it.

A bypassed gate constrains nothing: minimum gates open to negative infinity,
maximum gates to positive infinity. The key order is the order in which the
gates of a threshold set are checked and reported.
"""

SCALAR_THRESHOLD_DEFAULTS: dict = {
    "sharpe_min": float("-inf"),
    "turnover_max": float("inf"),
    "max_weight_max": float("inf"),
    "delta_exposure_max": float("inf"),
    "abs_weight_sum_mean_min": float("-inf"),
}
