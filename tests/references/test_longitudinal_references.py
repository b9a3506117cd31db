from functools import partial
import math
from types import SimpleNamespace

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.longitudinal import pairspan, tandemscan
from numeric_support import close

NAN = np.nan
INF = np.inf


same = partial(close, rtol=1e-12, atol=1e-14)


def col(values):
    return np.array(values, dtype=float).reshape(-1, 1)


def random_matrix(seed, rows=30, cols=5):
    rng = np.random.default_rng(seed)
    data = np.round(rng.normal(size=(rows, cols)), 1) + 0.0  # ties and repeats; no negative zeros
    data[rng.random((rows, cols)) < 0.2] = NAN
    data[:4, 0] = NAN
    data[10:16, 1] = 2.5
    return data


WINDOWS = [1, 2, 3, 7, 31]  # 31 = T + 1 for the random matrices


def numpy_window(data, window, stat, need=1):
    """stat over each column's trailing window, recomputed directly with numpy."""
    out = np.full(data.shape, NAN)
    for t in range(data.shape[0]):
        block = data[max(0, t - window + 1):t + 1]
        for j in range(data.shape[1]):
            v = block[:, j][~np.isnan(block[:, j])]
            if not np.isnan(data[t, j]) and len(v) >= need:
                out[t, j] = stat(v, data[t, j])
    return out


STATS = {"mean": np.mean, "median": np.median, "min": np.min, "max": np.max,
         "std": lambda v: np.std(v, ddof=1)}

# ---------------------------------------------------------------- two-window deltas

DELTAS = {"146ecc": ("mean", "mean"), "4a15b1": ("median", "median"), "223790": ("min", "min"),
          "fc1c5d": ("max", "max"), "cc03e2": ("std", "std"), "83e5ff": ("mean", "median"),
          "159539": ("min", "mean"), "6889dc": ("max", "mean"), "952db8": ("min", "median"),
          "e2ae26": ("max", "median")}


@pytest.mark.parametrize("hexid", sorted(DELTAS))
@pytest.mark.parametrize("w1, w2", [(1, 2), (3, 7), (7, 3), (31, 2)])
def test_two_window_deltas_match_numpy(hexid, w1, w2):
    data = random_matrix(1)
    k1, k2 = DELTAS[hexid]
    ref = getattr(pairspan, f"longitudinal_pairspan_{hexid}_batch_reference")
    out = ref(SimpleNamespace(window=w1, _window2=w2), data)
    a = numpy_window(data, w1, lambda v, c: STATS[k1](v) if len(v) >= (2 if k1 == "std" else 1) else NAN)
    b = numpy_window(data, w2, lambda v, c: STATS[k2](v) if len(v) >= (2 if k2 == "std" else 1) else NAN)
    same(out, a - b)


def test_two_window_edge_cases():
    inst = SimpleNamespace(window=3, _window2=5)
    same(pairspan.longitudinal_pairspan_83e5ff_batch_reference(inst, col([4.0])), [[0.0]])
    same(pairspan.longitudinal_pairspan_cc03e2_batch_reference(inst, col([4.0, NAN, 5.0])), [[NAN], [NAN], [0.0]])
    same(pairspan.longitudinal_pairspan_cc03e2_batch_reference(SimpleNamespace(window=1, _window2=3),
                                                               col([1.0, 2.0, 3.0])), [[NAN]] * 3)
    same(pairspan.longitudinal_pairspan_146ecc_batch_reference(inst, col([INF, 1.0])), [[NAN], [NAN]])
    assert pairspan.longitudinal_pairspan_146ecc_batch_reference(inst, np.empty((0, 4))).shape == (0, 4)
    with pytest.raises(ValueError, match="^Unknown two-window stat kind: var$"):
        pairspan._pairspan_delta_batch_reference(inst, np.ones((2, 2)), "mean", "var")
    with pytest.raises(ValueError, match="^Unknown two-window stat kind: 3$"):
        pairspan._rolling_stat(np.ones((2, 2)), 3)
    stat, nobs = pairspan._rolling_stat(np.array([[1.0, NAN], [3.0, NAN]]), "std")
    same(stat, [math.sqrt(2), NAN])
    assert list(nobs) == [2, 0]
    with pytest.raises(AttributeError):
        pairspan.longitudinal_pairspan_146ecc_batch_reference(SimpleNamespace(window=2), np.ones((0, 1)))


# ---------------------------------------------------------------- MACD


def numpy_macd(data, a_slow, a_fast, a_sig, hist):
    T, N = data.shape
    line, sig, histo, signs = (np.full((T, N), NAN) for _ in range(4))
    for j in range(N):
        ss = zs = sf = zf = s2 = z2 = 0.0
        history = []
        for t in range(T):
            v = data[t, j]
            ss, zs, sf, zf = (1 - a_slow) * ss, (1 - a_slow) * zs, (1 - a_fast) * sf, (1 - a_fast) * zf
            m = NAN
            if not np.isnan(v):
                ss, zs, sf, zf = ss + a_slow * v, zs + a_slow, sf + a_fast * v, zf + a_fast
                m = sf / zf - ss / zs
            s2, z2 = (1 - a_sig) * s2, (1 - a_sig) * z2
            s = NAN
            if not np.isnan(m):
                s2, z2 = s2 + a_sig * m, z2 + a_sig
                s = s2 / z2
            line[t, j], sig[t, j] = m, s
            h = m - s
            histo[t, j] = h
            history = (history + [NAN if np.isnan(h) else float(np.sign(h))])[-hist:]
            kept = [x for x in history if not np.isnan(x)]
            signs[t, j] = sum(kept) if kept and not np.isnan(h) else NAN
    return line, sig, histo, signs


@pytest.mark.parametrize("slow, fast, signal, hist", [(26, 12, 9, 5), (1, 2, 3, 7), (31, 7, 2, 1)])
def test_macd_references_match_a_direct_recursion(slow, fast, signal, hist):
    data = random_matrix(2)
    inst = SimpleNamespace(_alpha_slow=2.0 / (slow + 1.0), _alpha_fast=2.0 / (fast + 1.0),
                           _alpha_signal=2.0 / (signal + 1.0), _window_hist=hist)
    expected = numpy_macd(data, inst._alpha_slow, inst._alpha_fast, inst._alpha_signal, hist)
    for hexid, want in zip(("5c9dcb", "a728b8", "c9d5d2", "75f0f7"), expected):
        same(getattr(pairspan, f"longitudinal_pairspan_{hexid}_batch_reference")(inst, data), want)


def test_macd_worked_examples():
    S, Z = 4.0, 2.0
    s_slow, z_slow, s_fast, z_fast, m = pairspan._macd_step(NAN, 0.5, 0.5, 0.5, 0.5, S, Z, S, Z)
    assert (s_slow, z_slow) == (2.0, 1.0) and math.isnan(m)
    s_slow, z_slow, *_ = pairspan._macd_step(NAN, 0.5, 0.5, 0.5, 0.5, s_slow, z_slow, S, Z)
    s_slow, z_slow, *_ = pairspan._macd_step(6.0, 0.5, 0.5, 0.5, 0.5, s_slow, z_slow, S, Z)
    assert s_slow / z_slow == (0.125 * S + 0.5 * 6.0) / (0.125 * Z + 0.5)
    assert pairspan._signal_step(NAN, 0.5, 0.5, 2.0, 2.0) == (1.0, 1.0, pytest.approx(NAN, nan_ok=True))
    assert pairspan._TINY == 1e-300

    # Histogram-sign sum over +, -, missing, +, + with a history of 3.
    class Inst:
        _alpha_slow = _alpha_fast = _alpha_signal = 0.5
        _window_hist = 3

    data = col([1.0, 9.0, 1.0, NAN, 9.0, 20.0, 50.0])
    h = pairspan.longitudinal_pairspan_c9d5d2_batch_reference(Inst, data)[:, 0]
    s = pairspan.longitudinal_pairspan_75f0f7_batch_reference(Inst, data)[:, 0]
    signs = [NAN if np.isnan(x) else np.sign(x) for x in h]
    for t in range(len(h)):
        window = [x for x in signs[max(0, t - 2):t + 1] if not np.isnan(x)]
        assert (np.isnan(s[t]) and (np.isnan(h[t]) or not window)) or s[t] == sum(window)
    assert np.isnan(s[3]) and s[0] == 0.0


# ---------------------------------------------------------------- rolling ratio and range

RANGES = {
    "max_min": lambda v, c: v.max() - v.min(),
    "mean_max": lambda v, c: v.mean() - v.max(),
    "mean_min": lambda v, c: v.mean() - v.min(),
    "min_median": lambda v, c: v.min() - np.median(v),
    "median_max": lambda v, c: np.median(v) - v.max(),
    "median_mean": lambda v, c: np.median(v) - v.mean(),
    "mean_delta_max_min": lambda v, c: v.mean() - (v.max() - v.min()) / 2.0,
    "min_max_sum_delta_input": lambda v, c: (v.max() + v.min()) - 0.5 * c,
}


@pytest.mark.parametrize("window", WINDOWS)
def test_rolling_ratios_and_ranges_match_numpy(window):
    data = random_matrix(3)
    data[20, 2] = 0.0
    inst = SimpleNamespace(window=window)
    ref = tandemscan.longitudinal_rolling_stat_batch_reference
    with np.errstate(divide="ignore", invalid="ignore"):
        for kind in ("mean", "min", "max", "sum", "median", "std"):
            need = 2 if kind == "std" else 1
            stat = np.sum if kind == "sum" else STATS[kind]
            same(ref(inst, data, "ratio", kind), numpy_window(data, window, lambda v, c: c / stat(v), need))
    for kind, fn in RANGES.items():
        same(ref(inst, data, "range", kind), numpy_window(data, window, fn))
    assert np.isnan(ref(inst, data, "range", "nope")).all()


def test_rolling_ratio_edge_cases():
    ref = tandemscan.longitudinal_rolling_stat_batch_reference
    one = SimpleNamespace(window=1)
    same(ref(one, col([2.0, 0.0, NAN]), "ratio", "mean"), [[1.0], [NAN], [NAN]])
    same(ref(one, col([2.0, 3.0]), "ratio", "std"), [[NAN], [NAN]])
    same(ref(one, col([2.0]), "range", "min_max_sum_delta_input"), [[3.0]])
    same(ref(SimpleNamespace(window=3), col([-1.0, 1.0, 5.0]), "ratio", "sum"), [[1.0], [INF], [1.0]])
    with pytest.raises(KeyError):
        ref(one, col([1.0]), "ratio", "var")
    assert ref(one, np.empty((0, 2)), "ratio", "var").shape == (0, 2)
    with pytest.raises(ValueError):
        ref(one, np.ones(3), "ratio", "mean")
    block = tandemscan._window_at(np.arange(10.0).reshape(5, 2), 3, 2)
    same(block, [[4, 5], [6, 7]])
    assert tandemscan._window_at(np.ones((5, 2)), 3, 0).shape == (0, 2)
    stats = tandemscan._rolling_stats(np.array([[1.0, NAN], [3.0, NAN]]))
    assert list(stats["nobs"]) == [2, 0] and stats["sum"][1] == 0.0 and np.isnan(stats["std"][1])


# ---------------------------------------------------------------- deviations


def mad(center, aggregate):
    c = np.mean if center == "mean" else np.median
    a = np.mean if aggregate == "mean" else np.median
    return lambda v, cur: a(np.abs(v - c(v)))


@pytest.mark.parametrize("window", WINDOWS)
def test_deviation_references_match_numpy(window):
    data = random_matrix(4)
    inst = SimpleNamespace(window=window)
    for hexid, (c, a) in {"294464": ("mean", "mean"), "c293b0": ("median", "mean"),
                          "a52cb7": ("mean", "median"), "87599a": ("median", "median")}.items():
        out = getattr(tandemscan, f"longitudinal_tandemscan_{hexid}_batch_reference")(inst, data)
        same(out, numpy_window(data, window, mad(c, a)))

    def abs_ratio(v, cur):
        m = np.abs(v).mean()
        r = abs(cur) / m if m != 0 else NAN
        return NAN if np.isinf(r) else r

    same(tandemscan.longitudinal_tandemscan_f92898_batch_reference(inst, data), numpy_window(data, window, abs_ratio))


def test_deviation_edge_cases():
    two = SimpleNamespace(window=2)
    for hexid in ("294464", "c293b0", "a52cb7", "87599a"):
        ref = getattr(tandemscan, f"longitudinal_tandemscan_{hexid}_batch_reference")
        same(ref(two, col([1.0, 4.0])), [[0.0], [1.5]])
    ratio = tandemscan.longitudinal_tandemscan_f92898_batch_reference
    same(ratio(two, col([0.0, 0.0, INF, 1.0])), [[NAN], [NAN], [NAN], [0.0]])
    with pytest.raises(ValueError, match="^Unknown deviation center: mode$"):
        tandemscan._absolute_deviation_reference(two, np.ones((1, 1)), "mode", "mean")
    with pytest.raises(ValueError, match="^Unknown deviation aggregate: x$"):
        tandemscan._absolute_deviation_reference(two, np.ones((1, 1)), "mean", "x")
    assert tandemscan._absolute_deviation_reference(two, np.ones((0, 1)), "mode", "x").shape == (0, 1)


# ---------------------------------------------------------------- changes


@pytest.mark.parametrize(
    "window, value, delta, steps",
    [
        (10, [NAN, 1, 1, NAN, 2], [NAN, 1, 1, NAN, 1], [NAN, 0, 1, NAN, 0]),
        (1, [NAN, 1, NAN, NAN, 2], [NAN, 1, NAN, NAN, 1], [NAN, 0, NAN, NAN, 0]),
    ],
)
def test_change_worked_examples(window, value, delta, steps):
    data = col([1, 2, 2, NAN, 3])
    inst = SimpleNamespace(window=window)
    same(tandemscan.longitudinal_tandemscan_7e3fd4_batch_reference(inst, data)[:, 0], value)
    same(tandemscan.longitudinal_tandemscan_2839ae_batch_reference(inst, data)[:, 0], delta)
    same(tandemscan.longitudinal_tandemscan_e1ea0e_batch_reference(inst, data)[:, 0], steps)
    same(tandemscan._previous_change_value_or_delta(inst, data, "value")[:, 0], value)
    same(tandemscan._previous_change_value_or_delta(inst, data, "\ud800")[:, 0], delta)  # not "value"


def direct_changes(data, window):
    T, N = data.shape
    out = {k: np.full((T, N), NAN) for k in ("value", "delta", "steps")}
    for j in range(N):
        prev, before, change_row, steps = NAN, NAN, -1, 0
        for t in range(T):
            v = data[t, j]
            if np.isnan(v):
                continue
            if np.isnan(prev):
                steps += 1
            elif v != prev:
                before, change_row, steps = prev, t, 0
            else:
                steps += 1
            prev = v
            if change_row >= 0 and t - change_row < window:
                out["value"][t, j], out["delta"][t, j], out["steps"][t, j] = before, v - before, steps
    return out


@pytest.mark.parametrize("window", WINDOWS)
def test_change_references_on_random_data(window):
    data = random_matrix(5)
    data[:, 3] = 7.0  # a column that never changes
    inst = SimpleNamespace(window=window)
    want = direct_changes(data, window)
    same(tandemscan.longitudinal_tandemscan_7e3fd4_batch_reference(inst, data), want["value"])
    same(tandemscan.longitudinal_tandemscan_2839ae_batch_reference(inst, data), want["delta"])
    same(tandemscan.longitudinal_tandemscan_e1ea0e_batch_reference(inst, data), want["steps"])
    assert np.isnan(want["steps"][:, 3]).all()


def test_references_leave_inputs_alone_and_return_new_float_arrays():
    data = random_matrix(6)
    before = data.copy()
    inst = SimpleNamespace(window=3, _window2=2, _alpha_slow=0.2, _alpha_fast=0.5, _alpha_signal=0.3,
                           _window_hist=4)
    for module in (pairspan, tandemscan):
        for name in dir(module):
            if name.endswith("_batch_reference") and name.startswith("longitudinal_") \
                    and name != "longitudinal_rolling_stat_batch_reference":
                out = getattr(module, name)(inst, data)
                assert out.dtype == np.float64 and out.shape == data.shape and out is not data
                np.testing.assert_array_equal(data, before)


def test_sign_sum_with_a_history_of_zero_rows_is_all_nan():
    inst = SimpleNamespace(_alpha_slow=0.5, _alpha_fast=0.5, _alpha_signal=0.5, _window_hist=0)
    assert np.isnan(pairspan.longitudinal_pairspan_75f0f7_batch_reference(inst, random_matrix(7))).all()
