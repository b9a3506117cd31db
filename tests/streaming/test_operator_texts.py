"""The operator families' own texts: module, class and method documentation
and the refusal messages, word for word as the system states them.

Native functions show their signature first; what follows the blank line
after it is the function's own text, and that is what is compared."""

import importlib

import numpy as np
import pytest

ROT = "brindlecap.functions.rotations."
RED = "brindlecap.functions.reductions."


def resolve(dotted):
    module, _, path = dotted.partition(":")
    obj = importlib.import_module(module)
    for part in path.split(".") if path else ():
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    return obj


def own_text(obj):
    doc = obj.__doc__
    if isinstance(obj, type) or hasattr(obj, "__path__") or type(obj).__name__ == "module":
        return doc
    # a native function: "<signature>\n\n<text>", or the signature alone
    head, sep, text = (doc or "").partition("\n\n")
    return text if sep else None


# Whole texts: the object's documentation is exactly this.
WHOLE = [
    # the deque family
    (ROT + "_kernels_06:_DequeBase", "Base for rotations that keep a ring buffer plus monotonic deques."),
    (ROT + "_kernels_06:longitudinal_deques_b8b74c",
     "Rolling minimum over window W via increasing monotonic deque. O(1) amortized."),
    (ROT + "_kernels_06:longitudinal_deques_197f1d",
     "Rolling maximum over window W via decreasing monotonic deque. O(1) amortized."),
    (ROT + "_kernels_06:longitudinal_deques_63b6fa",
     "Drawdown: (x - max_W) / max_W. Always <= 0. NaN if max_W is NaN or zero."),
    (ROT + "_kernels_06:longitudinal_deques_f64ff4",
     "Number of timesteps since the most recent rolling max. Cast to float64."),
    (ROT + "_kernels_06:longitudinal_deques_eacd65",
     "Number of timesteps since the most recent rolling min. Cast to float64."),
    (ROT + "_kernels_06:longitudinal_deques_0d2e9b",
     "(x - min_W) / (max_W - min_W). NaN if max == min or if min/max are NaN."),
    (ROT + "_kernels_06:longitudinal_deques_6fd57c",
     "2 * ((x - min_W) / (max_W - min_W)) - 1. Normalized to [-1, 1]. NaN if max == min."),
    (ROT + "_kernels_06:longitudinal_deques_88f4bb", "1-based argmin_distance / 1-based argmax_distance."),
    (ROT + "_kernels_06:longitudinal_deques_065543", "1-based argmin_distance - 1-based argmax_distance."),
    # two-input regression
    (ROT + "_kernels_01:_TwoInputBase._evict_and_insert",
     "Evict oldest from both rings, insert new with pairwise validity.\n\n"
     "        Cross-moments and ``nobs_pair`` only update when ``both_valid`` is\n"
     "        True for that instrument. Ring slots store 0.0 for invalid pairs\n"
     "        so eviction subtraction is a mathematically correct no-op.\n"
     "        "),
    (ROT + "_kernels_01:_TwoInputBase._compute_stats",
     "Compute means / variances / covariance / stds per ticker using\n"
     "        ``nobs_pair`` (NOT ``self._count``). Tickers with ``nobs_pair == 0``\n"
     "        get safe (but meaningless) values; the caller masks them with NaN.\n"
     "        "),
    (ROT + "_kernels_01:longitudinal_regression_43cbc1", "Rolling OLS beta: cov(Y,X) / var(X)."),
    (ROT + "_kernels_01:longitudinal_regression_6bfc1a", "Rolling Pearson correlation: cov(A,B) / (std_A * std_B)."),
    (ROT + "_kernels_01:longitudinal_regression_7d7916", "Rolling mean(A) / mean(B)."),
    (ROT + "_kernels_01:longitudinal_regression_f8740c", "Rolling covariance: cov(A, B) = E[AB] - E[A]*E[B]."),
    # deviation and change tracking
    (ROT + "_kernels_02:_OwBase", "Base for O(W) rotations with ring buffer."),
    (ROT + "_kernels_02:longitudinal_tandemscan_294464", "Mean absolute deviation from rolling mean. O(W) scan per step."),
    # two-window
    (ROT + "_kernels_03:_RollingWindowState", "Holds ring buffer + skip-and-renormalize accumulators for one window."),
    (ROT + "_kernels_03:_RollingWindowState.median", "Compute median over the valid subset of ticker j's window."),
    (ROT + "_kernels_03:_MacdBase", "Base for MACD rotations using skip-and-renormalize EWMA internally."),
    # ticks
    (ROT + "_kernels_04:_AccumulatorBase", "Base for Pattern 5 rotations with ring buffer + accumulators."),
    (ROT + "_kernels_04:longitudinal_ticks_5132f3", "Rolling count of NaN values in window W. O(1) per ticker."),
    (ROT + "_kernels_04:_TickDeltaBase._resize_extra", "Override in subclasses to resize additional arrays."),
    # limits
    (ROT + "_kernels_05:_LimitBase", "Base for Pattern 9 rotations: prev_output + initialized arrays, no ring buffer."),
    # sorted windows
    (ROT + "_kernels_10:_SortedBase", "Base for Pattern 6 sorted-container longitudinal rotations."),
    (ROT + "_kernels_10:_SortedBase._update_ring_and_sorted",
     "Insert new values into ring buffer and sorted arrays. Evict oldest if full."),
    # deltas, accumulators, percent-change statistics
    (ROT + "_kernels_07:longitudinal_deltas_d02e4b", "Rolling percent change: (new - old) / old over window W."),
    (ROT + "_kernels_09:longitudinal_accumulators_25c7fb", "Rolling mean over window W. O(1) per ticker."),
    (ROT + "_kernels_11:_DeltaStatsBase._compute_pct_change",
     "Insert x into raw ring, compute pct_change if buffer is full."),
    (ROT + "_kernels_11:longitudinal_stepfigures_339967", "Rolling min of pct_change values over window W."),
    (ROT + "_kernels_11:longitudinal_stepfigures_f6e00f", "Rolling max of pct_change values over window W."),
    (ROT + "_kernels_11:longitudinal_stepfigures_dd80dc", "Rolling median of pct_change values over window W."),
    # EWMA, event trades, logarithmic
    (ROT + "_kernels_12:longitudinal_ewma_67301c", "EWMA with span parameter. alpha = 2/(window+1)."),
    (ROT + "_kernels_15:event_trade_65bd11", "Trade: output = input for `period` timesteps after trigger changes, else 0.0."),
    (ROT + "_kernels_28:longitudinal_logarithmic_732eef",
     "Rolling product over window W. O(1) per ticker via exp(sum(log(|x|)))."),
    # cross-sectional liquidity tiers, groups, virtual instruments, reductions
    (ROT + "_kernels_24:latitudinal_normalisation_d5b00b.compute", "Compute liquidity tier rescaling."),
    (ROT + "_kernels_16:collection_clip_6fc7bd", "Clip values to per-group exposure percentage bounds."),
    (ROT + "_kernels_30:collection_rank_89d9ef", "Rank positives (0, 1], negatives/zero [-1, 0). Requires sorting."),
    (ROT + "_kernels_48:collection_utility_fc6b7a", "Remap sparse group IDs to contiguous integers starting at 0."),
    (ROT + "_kernels_17", "Correlation-selected pair-spread virtualization rotation."),
    (ROT + "_kernels_53:virtualization_naive_pairs_nc2_24511a", "Enumerate every currently valid unordered native pair."),
    (RED + "_kernels_54:statistical_volatility_f7e034", "Weight signals by rolling volatility (std, ddof=1) of their PnL."),
    (RED + "_kernels_57:weighting_uniform_97b611", "Equal-weight reduction: w_k = 1/A for all k in [0, A)."),
]


@pytest.mark.parametrize("dotted, text", WHOLE, ids=[d.split(".")[-1] for d, _ in WHOLE])
def test_documentation_reads_exactly(dotted, text):
    assert own_text(resolve(dotted)) == text


# Texts that open a longer documentation, or stand in it as lines of their own.
OPENING = [
    (ROT + "_kernels_01:longitudinal_regression_611999", ["Research-compatible rolling slope."]),
    (ROT + "_kernels_02", ["Longitudinal O(W) operations -- sub-family 6f."]),
    (ROT + "_kernels_02:_ChangeTrackingBase", ["Base for prev_change_* rotations with freeze-on-NaN change detection."]),
    (ROT + "_kernels_03", ["Longitudinal sub-family 6h: two-window operations.", "14 rotations in two groups:",
                           "- Group 1 (10): two-window delta variants: stat(W1) - stat(W2)",
                           "- Group 2 (4): MACD variants (infinite-window EWMA, S/Z normalization)"]),
    (ROT + "_kernels_04", ["Longitudinal O(1) accumulator rotations -- tick subfamily."]),
    (ROT + "_kernels_05", ["Longitudinal sub-family 6i: O(1) limit/rate-limit rotations."]),
    (ROT + "_kernels_10", ["Longitudinal sub-family 6b: O(W) sorted container rotations."]),
    (ROT + "_kernels_11:_DeltaStatsBase", ["Base for compound pct_change -> rolling stat rotations."]),
    (ROT + "_kernels_11:_DeltaStatsBase._insert_pct", ["Insert pct_change value into pct ring."]),
    (ROT + "_kernels_28", ["Longitudinal sub-family 6d: O(1) logarithmic transform rotations."]),
]


@pytest.mark.parametrize("dotted, lines", OPENING, ids=[d.split(".")[-1] for d, _ in OPENING])
def test_documentation_opens_with_its_lines(dotted, lines):
    text = own_text(resolve(dotted))
    assert [line for line in text.splitlines() if line.strip()][:len(lines)] == lines


def test_the_change_tracking_group_is_named_in_the_module_documentation():
    text = own_text(resolve(ROT + "_kernels_02"))
    assert any(line.startswith("Mitigated O(1) change tracking") for line in text.splitlines())


def test_the_deque_module_names_its_nine_operators_in_table_order():
    text = own_text(resolve(ROT + "_kernels_06"))
    names = ["min", "max", "drawdown", "argmax_distance", "argmin_distance", "minmax_resize",
             "signed_minmax_resize", "minmax_position_ratio", "minmax_position_delta"]
    import re

    words = re.findall(r"[a-z_]+", text)
    positions = [words.index(n) for n in names]
    assert positions == sorted(positions)


def refusal(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value).__name__, str(info.value)


def rot(module, name):
    return resolve(ROT + module + ":" + name)


PAIRS = "virtualization_pairs_spread_correlation_2e26e9"
BASKET = "virtualization_top_k_correlated_basket_92681c"

MESSAGES = [
    ("deque window", lambda: rot("_kernels_06", "longitudinal_deques_b8b74c")(10081, 2),
     "ValueError", "Window 10081 out of valid range [1, 10080]"),
    ("regression window", lambda: rot("_kernels_01", "longitudinal_regression_43cbc1")(0, 2),
     "ValueError", "Window 0 out of valid range [1, 10080]"),
    ("second window", lambda: rot("_kernels_03", "longitudinal_pairspan_146ecc")(5, 4, window2=0),
     "ValueError", "Window2 0 out of valid range [1, 10080]"),
    ("clip batch", lambda: rot("_kernels_14", "batch_apply_355594a2d2f2")(np.zeros(3)),
     "ValueError", "latitudinal_clip_9953dd batch input must be a 2D matrix"),
    ("fill batch", lambda: rot("_kernels_25", "batch_apply_76f7d1aed2fd")(np.zeros(3)),
     "ValueError", "latitudinal_fill_c3d683 batch input must be a 2D matrix"),
    ("normalize batch", lambda: rot("_kernels_27", "batch_apply_99c9fb1ae216")(np.zeros(3)),
     "ValueError", "latitudinal_normalize_8370d0 batch input must be a 2D matrix"),
    ("pair policy", lambda: rot("_kernels_17", PAIRS)(N_alloc=4, unmap_policy="x"),
     "ValueError", PAIRS + " unmap_policy must be proportional"),
    ("pair window", lambda: rot("_kernels_17", PAIRS)(N_alloc=4, corr_window=1),
     "ValueError", PAIRS + " corr_window must be > 1"),
    ("pair threshold", lambda: rot("_kernels_17", PAIRS)(N_alloc=4, correlation_threshold=2.0),
     "ValueError", PAIRS + " correlation_threshold must be finite and between 0.0 and 1.0"),
    ("basket K", lambda: rot("_kernels_20", BASKET)(N_alloc=4, K=0),
     "ValueError", BASKET + " K must be a positive integer"),
    ("basket structures", lambda: rot("_kernels_20", BASKET)(N_alloc=4, max_structures=2),
     "ValueError", BASKET + " max_structures must be >= N_alloc"),
    ("reduction window", lambda: resolve(RED + "_kernels_54:statistical_volatility_f7e034")(0, False, 4, 3),
     "ValueError", "Window must be >= 1, got 0"),
]


@pytest.mark.parametrize("what, call, kind, message", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_refusals_read_exactly(what, call, kind, message):
    assert refusal(call) == (kind, message)


def test_reduction_refusals_of_a_live_instance():
    cls = resolve(RED + "_kernels_54:statistical_volatility_f7e034")
    reduction = cls(5, False, 4, 3)

    def assign():
        reduction.min_periods = 3

    assert refusal(assign) == ("AttributeError", "min_periods is read-only")
    assert refusal(lambda: reduction.resize(1)) == (
        "ValueError", "resize() only supports growth. Current N_alloc=4, requested=1.")
    assert refusal(lambda: reduction.set_state({**reduction.get_state(), "A": 9})) == (
        "ValueError", "State A=9 does not match current A=3")
