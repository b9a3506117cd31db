from functools import partial
from types import SimpleNamespace

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.longitudinal import ticks
from numeric_support import close

NAN = np.nan
INF = np.inf


same = partial(close, rtol=1e-13, atol=0)


def ref(hexid):
    return getattr(ticks, f"longitudinal_ticks_{hexid}_batch_reference")


def col(values):
    return np.array(values, dtype=float).reshape(-1, 1)


W3 = SimpleNamespace(window=3)


def test_count_worked_example():
    data = col([1, 2, NAN, 4, 3, 3, 5])
    same(ref("5a1c5b")(W3, data)[:, 0], [NAN, 1, NAN, 1, 0, 0, 1])
    same(ref("4b7891")(W3, data)[:, 0], [NAN, 0, NAN, 0, 1, 1, 1])
    same(ref("990a2f")(W3, data)[:, 0], [NAN, 1, NAN, 1, -1, -1, 0])
    same(ref("5132f3")(W3, data)[:, 0], [0, 0, NAN, 1, 1, 0, 0])
    same(ref("5132f3")(W3, col([NAN, NAN, 5]))[:, 0], [NAN, NAN, 2])
    two = SimpleNamespace(window=2)
    infs = col([1, INF, INF, 2, -INF])
    same(ref("5a1c5b")(two, infs)[:, 0], [NAN, 1, 1, 0, 0])
    same(ref("4b7891")(two, infs)[:, 0], [NAN, 0, 0, 1, 2])


def test_sum_worked_example():
    data = col([2, -1, NAN, 3, -4, 5])
    same(ref("65d4d4")(W3, data)[:, 0], [2, 0, NAN, 2, 0, 4])
    same(ref("00a7b9")(W3, data)[:, 0], [0, 3, NAN, 0, 7, 0])
    same(ref("32db13")(W3, data)[:, 0], [NAN, 0, NAN, 0, 0, 1])


def test_relative_strength_and_turnover_worked_example():
    data = col([8, 10, 5, 10, 10, NAN, 4, 6, 6, 3])
    rsi = ref("f7599d")(W3, data)[:, 0]
    same(rsi, [NAN, NAN, 33.33333333333333, 55.55555555555556, 66.66666666666666, NAN, NAN, NAN, NAN, 50.0])
    assert rsi[2] == 33.33333333333333 and rsi[4] == 66.66666666666666  # the order of the last step
    same(ref("834454")(W3, data)[:, 0],
         [NAN, 0.25, 0.375, 0.5833333333333334, 0.5, NAN, NAN, NAN, NAN, 0.3333333333333333])


def test_relative_strength_after_a_zero_previous_value():
    # A previous value of 0 makes the relative change infinite: a gain event
    # of +inf against a finite loss gives exactly 100.
    out = ref("f7599d")(SimpleNamespace(window=3), col([2, 1, 0, 5]))[:, 0]
    assert out[3] == 100.0
    assert np.isnan(ref("f7599d")(SimpleNamespace(window=1), col([1, 2, 1]))).all()


VARIANTS = ["count_upticks_pct", "count_downticks_pct", "count_nettick_pct", "sum_upticks_pct",
            "sum_downticks_pct", "sum_ratiotick", "sum_nettick", "sum_nettick_pct"]


def test_variant_worked_examples():
    data = col([2, -1, NAN, 3, -4, 5])
    table = {
        "count_upticks_pct": [NAN, 0, NAN, 0, 0, 1 / 3],
        "count_downticks_pct": [NAN, 0.5, NAN, 0.5, 0.5, 1 / 3],
        "count_nettick_pct": [NAN, -0.5, NAN, -0.5, -0.5, 0],
        "sum_upticks_pct": [1, 0, NAN, 0.5, 0, 1 / 3],
        "sum_downticks_pct": [0, 1, NAN, 0, 1, 0],
        "sum_ratiotick": [INF, 0, NAN, INF, 0, INF],
        "sum_nettick": [2, -3, NAN, 2, -7, 4],
        "sum_nettick_pct": [1, -1, NAN, 0.5, -1, 1 / 3],
    }
    for kind, want in table.items():
        same(ticks.longitudinal_tick_variant_batch_reference(W3, data, kind)[:, 0], want)
    two = SimpleNamespace(window=2)
    data = col([-5, 1, 0, 0])
    table = {
        "count_upticks_pct": [NAN, 0.5, 0.5, 0.0], "count_downticks_pct": [NAN, 0.0, 0.5, 0.5],
        "sum_upticks_pct": [0.0, -2 / 3, 0.0, NAN], "sum_downticks_pct": [1.0, 0.0, 0.0, NAN],
        "sum_ratiotick": [0.0, -INF, NAN, NAN], "sum_nettick": [-5.0, -4.0, 0.0, 0.0],
        "sum_nettick_pct": [-1.0, -2 / 3, 0.0, NAN],
    }
    for kind, want in table.items():
        same(ticks.longitudinal_tick_variant_batch_reference(two, data, kind)[:, 0], want)
    for kind in ("Sum_nettick", "", None, 3, "\ud800"):
        assert np.isnan(ticks.longitudinal_tick_variant_batch_reference(two, data, kind)).all()


# ---------------------------------------------------------------- random data against numpy


def random_matrix(seed, rows=25, cols=4):
    rng = np.random.default_rng(seed)
    data = np.round(rng.normal(size=(rows, cols)) * 2, 0) + 0.0  # repeats give zero changes
    data[rng.random((rows, cols)) < 0.2] = NAN
    data[data == 0.0] = 1.0
    return data


def direct(data, window, cell):
    T, N = data.shape
    deltas = np.full((T, N), NAN)
    deltas[1:] = data[1:] - data[:-1]
    out = np.full((T, N), NAN)
    for t in range(T):
        s = max(0, t - window + 1)
        for j in range(N):
            if not np.isnan(data[t, j]):
                out[t, j] = cell(data[s:t + 1, j], deltas[s:t + 1, j], data[t, j])
    return out


def counts(d):
    valid = d[~np.isnan(d)]
    return (valid > 0).sum(), (valid < 0).sum(), len(valid) > 0


def count_cell(kind):
    def cell(x, d, cur):
        up, down, has = counts(d)
        if kind == "missing":
            return np.isnan(x).sum()
        if not has:
            return NAN
        return {"up": up, "down": down, "net": up - down, "ratio": up / down if down else NAN}[kind]
    return cell


def sum_cell(kind):
    def cell(x, d, cur):
        v = x[~np.isnan(x)]
        s, a = v.sum(), np.abs(v).sum()
        up, down = (s if cur > 0 else 0.0), (a if cur < 0 else 0.0)
        up_n, down_n, has = counts(d)
        with np.errstate(divide="ignore", invalid="ignore"):
            return {
                "65d4d4": up, "00a7b9": down,
                "count_upticks_pct": up_n / len(v) if has else NAN,
                "count_downticks_pct": down_n / len(v) if has else NAN,
                "count_nettick_pct": (up_n - down_n) / len(v) if has else NAN,
                "sum_upticks_pct": np.float64(up) / a, "sum_downticks_pct": np.float64(down) / a,
                "sum_ratiotick": np.float64(up) / down, "sum_nettick": up - down,
                "sum_nettick_pct": np.float64(up - down) / a,
            }[kind]
    return cell


@pytest.mark.parametrize("window", [1, 2, 3, 7, 26])
def test_tick_references_match_numpy_on_random_data(window):
    data = random_matrix(window)
    inst = SimpleNamespace(window=window)
    for hexid, kind in (("5a1c5b", "up"), ("4b7891", "down"), ("990a2f", "net"), ("5132f3", "missing"),
                        ("32db13", "ratio")):
        same(ref(hexid)(inst, data), direct(data, window, count_cell(kind)))
    for hexid in ("65d4d4", "00a7b9"):
        same(ref(hexid)(inst, data), direct(data, window, sum_cell(hexid)))
    for kind in VARIANTS:
        same(ticks.longitudinal_tick_variant_batch_reference(inst, data, kind), direct(data, window, sum_cell(kind)))


@pytest.mark.parametrize("window", [1, 2, 3, 7, 26])
def test_rsi_and_turnover_match_numpy_on_random_data(window):
    data = random_matrix(window + 10)
    T, N = data.shape
    with np.errstate(divide="ignore", invalid="ignore"):
        pct = np.full((T, N), NAN)
        pct[1:] = data[1:] / data[:-1] - 1.0
        filled = np.nan_to_num(data, nan=0.0)
        contrib = np.full((T, N), NAN)
        contrib[1:] = np.abs(filled[1:] - filled[:-1]) / np.abs(filled[:-1])
    rsi = np.full((T, N), NAN)
    turn = np.full((T, N), NAN)
    for t in range(T):
        s = max(0, t - window + 1)
        for j in range(N):
            if np.isnan(data[t, j]):
                continue
            p = pct[s:t + 1, j]
            g, lo = p[p > 0], -p[p < 0]
            if len(g) and len(lo) and lo.mean() > 0:
                rsi[t, j] = 100.0 - 100.0 / (1.0 + g.mean() / lo.mean())
            c = contrib[max(s, 1):t + 1, j]
            if len(c) and np.isfinite(c.mean()):
                turn[t, j] = c.mean()
    inst = SimpleNamespace(window=window)
    same(ref("f7599d")(inst, data), rsi)
    same(ref("834454")(inst, data), turn)


def test_shared_helpers_and_shapes():
    data = col([1, 3, NAN, 2])
    same(ticks._compute_deltas(data)[:, 0], [NAN, 2, NAN, NAN])
    out = ticks._count_window(data, ticks._compute_deltas(data), 2, lambda d: d > 0)
    same(out[:, 0], [NAN, 1, NAN, NAN])
    for name in dir(ticks):
        if name.endswith("_batch_reference"):
            fn = getattr(ticks, name)
            args = (W3, np.empty((0, 3))) + (("sum_nettick",) if "variant" in name else ())
            assert fn(*args).shape == (0, 3)
            with pytest.raises(ValueError):
                fn(W3, np.ones(3), *args[2:])
            with pytest.raises(AttributeError):
                fn(object(), np.ones((2, 2)), *args[2:])
