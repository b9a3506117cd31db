import math
from types import SimpleNamespace as NS

import numpy as np
import pytest

from brindlecap.functions.rotations.batch_references.longitudinal import regression as rg
from numeric_support import close

NAN = np.nan
INF = np.inf
THIN = {"f8740c": "covariance", "6bfc1a": "correlation", "43cbc1": "beta", "6f3587": "alpha",
        "8cb8bf": "y_est", "1703c2": "error", "5b2afa": "r_squared", "589394": "projection",
        "01604d": "neutralization"}


def ref(hexid):
    return getattr(rg, f"longitudinal_regression_{hexid}_batch_reference")


def col(values):
    return np.array(values, dtype=float).reshape(-1, 1)


def same(a, b, rtol=1e-12):
    close(np.asarray(a, dtype=float).ravel(), np.asarray(b, dtype=float).ravel(), rtol=rtol, atol=1e-12)


W3 = NS(window=3)


def test_pairwise_worked_examples():
    a, b = col([1, 2, 3]), col([1, 2, 4])
    rows1 = {"covariance": 0.5, "beta": 1, "alpha": 0, "y_est": 2, "error": 0, "projection": 2,
             "neutralization": 0, "correlation": 1, "r_squared": 1}
    rows2 = {"covariance": 1.5, "beta": 9 / 14, "alpha": 0.5, "y_est": 43 / 14, "error": -1 / 14,
             "projection": 18 / 7, "neutralization": 3 / 7, "correlation": 1.5 / math.sqrt(7 / 3),
             "r_squared": 27 / 28}
    for hexid, kind in THIN.items():
        out = ref(hexid)(W3, a, b)[:, 0]
        assert math.isnan(out[0])
        assert out[1] == pytest.approx(rows1[kind], abs=1e-12)
        assert out[2] == pytest.approx(rows2[kind], rel=1e-12)

    a, b = col([1, NAN, 3, 4]), col([1, 2, 4, 5])
    assert np.isnan(ref("f8740c")(W3, a, b)[1, 0])
    same(ref("f8740c")(W3, a, b)[2:, 0], [3, 0.5])
    same(ref("43cbc1")(W3, a, b)[2:, 0], [2 / 3, 1])
    same(ref("6f3587")(W3, a, b)[3, 0], -1)

    flat_b = {k: ref(h)(W3, col([1, 2, 3]), col([5, 5, 5]))[2, 0] for h, k in THIN.items()}
    assert flat_b.pop("covariance") == 0.0 and all(np.isnan(v) for v in flat_b.values())
    flat_a = {k: ref(h)(W3, col([2, 2, 2]), col([1, 2, 4]))[2, 0] for h, k in THIN.items()}
    assert flat_a == pytest.approx({"covariance": 0.0, "beta": 0.0, "alpha": 2.0, "y_est": 2.0, "error": 0.0,
                                    "projection": 0.0, "neutralization": 2.0, "correlation": NAN,
                                    "r_squared": NAN}, nan_ok=True)
    assert np.isnan(ref("f8740c")(NS(window=1), a, b)).all()


def test_pairwise_helpers_and_errors():
    stats = rg._pairwise_window_stats(np.array([[1.0, NAN], [2.0, 1.0], [4.0, 2.0]]),
                                      np.array([[1.0, 3.0], [NAN, 1.0], [3.0, 2.0]]))
    assert list(stats) == ["nobs_pair", "both_valid", "mean_a", "mean_b", "var_a", "var_b", "cov", "std_a",
                           "std_b"]
    assert list(stats["nobs_pair"]) == [2, 2] and stats["both_valid"].shape == (3, 2)
    same(stats["mean_a"], [2.5, 1.5])
    same(rg._regression_beta(stats), [1.5, 1.0])
    same(rg._regression_alpha(stats, rg._regression_beta(stats)), [2.5 - 1.5 * 2, 0.0])
    same(rg._pairwise_regression_value("projection", stats, np.array([4.0, 2.0]), np.array([3.0, 2.0])),
         [4.5, 2.0])
    with pytest.raises(ValueError, match="^Unknown pairwise regression batch metric 'slope'$"):
        rg._rolling_pairwise_regression_reference(W3, np.ones((2, 1)), np.ones((2, 1)), "slope")
    assert rg._rolling_pairwise_regression_reference(W3, np.ones((0, 1)), np.ones((0, 1)), "slope").shape == (0, 1)
    with pytest.raises(TypeError):
        ref("f8740c")(W3, np.ones((2, 2)))
    with pytest.raises(AttributeError):
        ref("f8740c")(object(), np.ones((2, 2)), np.ones((2, 2)))


def test_forward_regression():
    a, b = col([1.0, NAN, 3.0, 4.0]), col([1.0, 2.0, 3.0, NAN])
    same(ref("fb5674")(NS(window=1, _total_window=1, _window_fwd=0), a, b), [1.0, NAN, 3.0, NAN])
    x = np.array([1.0, 4.0, 2.0, 8.0, 5.0, 7.0, 3.0])
    y = 2 + 3 * np.concatenate([[NAN, NAN], x[:-2]])
    y[:2] = [10.0, 11.0]
    out = ref("fb5674")(NS(window=3, _total_window=5, _window_fwd=2), col(y), col(x))[:, 0]
    assert np.isnan(out[:3]).all()
    same(out[3:], 2 + 3 * x[3:], rtol=1e-10)
    assert np.isnan(ref("fb5674")(NS(window=1, _total_window=2, _window_fwd=1), col(y), col(x))).all()
    plain = ref("fb5674")(NS(window=3), col(y), col(x))
    same(plain, ref("8cb8bf")(NS(window=3), col(y), col(x)))


def test_rolling_slope():
    ramp = np.tile(np.arange(6.0).reshape(-1, 1), (1, 2))
    same(ref("611999")(NS(window=3), ramp), np.minimum(np.arange(6.0), 3).repeat(2))
    same(ref("611999")(NS(window=2), col([1, NAN, 4])), [0, NAN, 1.5])
    same(ref("611999")(NS(window=1), col([NAN, 2, 5])), [NAN, 0, 3])


def test_rank_ordering():
    out = ref("31ba97")(W3, col([3, 1, 3]), col([1, 2, 3]))[:, 0]
    assert math.isnan(out[0]) and out[2] == pytest.approx(math.sqrt(0.5) - 0.75)
    same(ref("31ba97")(W3, col([1, 2, 3]), col([1, 2, 3]))[1:], [0, 0])
    same(ref("31ba97")(W3, col([1, 2]), col([2, 1]))[1], [-0.5])
    assert np.isnan(ref("31ba97")(NS(window=1), col([1, 2]), col([1, 2]))).all()


def test_statistic_ratios():
    a, b = col([4, NAN, 2]), col([1, 3, 8])
    for hexid, want in (("7d7916", [4, NAN, 0.75]), ("34666d", [4, NAN, 2.0]), ("206a2b", [4, NAN, 0.5])):
        same(ref(hexid)(W3, a, b), want)
    same(ref("7d7916")(W3, col([1, 1]), col([-1, 1])), [-1, NAN])
    same(ref("34666d")(W3, col([2]), col([-4])), [-0.5])
    with pytest.raises(ValueError):
        ref("34666d")(NS(window=0), col([1]), col([1]))
    assert np.isnan(ref("7d7916")(NS(window=0), col([1]), col([1]))).all()


def test_comoments_reduce_to_skew_and_kurtosis_of_one_input():
    x = col([1.0, 4.0, 2.0, 8.0, 5.0])
    w = NS(window=5)
    d = x[:, 0] - x[:, 0].mean()
    skew = (d ** 3).mean() / (d ** 2).mean() ** 1.5
    kurt = (d ** 4).mean() / (d ** 2).mean() ** 2
    assert ref("8bc2ff")(w, x, x)[4, 0] == pytest.approx(skew, rel=1e-12)
    assert ref("f5129e")(w, x, x)[4, 0] == pytest.approx(kurt, rel=1e-12)
    assert np.isnan(ref("8bc2ff")(w, x, x)[:2]).all()
    assert np.isnan(ref("8bc2ff")(w, col([2, 2, 2]), col([1, 2, 3]))[2, 0])


# ---------------------------------------------------------------- random data against numpy


def random_pair(seed, rows=25, cols=3):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(rows, cols))
    b = 0.5 * a + rng.normal(size=(rows, cols))
    a[rng.random(a.shape) < 0.15] = NAN
    b[rng.random(b.shape) < 0.15] = NAN
    return a, b


@pytest.mark.parametrize("window", [1, 2, 3, 7, 26])
def test_two_input_references_match_numpy(window):
    a, b = random_pair(window)
    T, N = a.shape
    inst = NS(window=window)
    want = {k: np.full((T, N), NAN) for k in list(THIN.values()) + ["rank", "mean", "min", "max", "coskew",
                                                                     "cokurt"]}
    for t in range(T):
        s = max(0, t - window + 1)
        for j in range(N):
            if np.isnan(a[t, j]) or np.isnan(b[t, j]):
                continue
            wa, wb = a[s:t + 1, j], b[s:t + 1, j]
            ok = ~np.isnan(wa) & ~np.isnan(wb)
            pa, pb = wa[ok], wb[ok]
            if len(pa) >= 2:
                cov = np.cov(pa, pb, ddof=1)[0, 1]
                va, vb = np.var(pa, ddof=1), np.var(pb, ddof=1)
                beta = cov / vb if vb > 0 else NAN
                alpha = pa.mean() - beta * pb.mean()
                corr = cov / math.sqrt(va * vb) if va * vb > 0 else NAN
                values = {"covariance": cov, "correlation": corr, "beta": beta, "alpha": alpha,
                          "y_est": alpha + beta * b[t, j], "error": a[t, j] - alpha - beta * b[t, j],
                          "r_squared": corr * corr, "projection": beta * b[t, j],
                          "neutralization": a[t, j] - beta * b[t, j]}
                for k, v in values.items():
                    want[k][t, j] = v
            if len(pa) >= 3:
                da, db = pa - pa.mean(), pb - pb.mean()
                sa, sb = math.sqrt((da ** 2).mean()), math.sqrt((db ** 2).mean())
                want["coskew"][t, j] = (da * db ** 2).mean() / (sa * sb ** 2)
                want["cokurt"][t, j] = (da * db ** 3).mean() / (sa * sb ** 3)
            va_, vb_ = wa[~np.isnan(wa)], wb[~np.isnan(wb)]
            ra = (va_ < a[t, j]).sum() / (len(va_) - 1) if len(va_) > 1 else NAN
            rb = (vb_ < b[t, j]).sum() / (len(vb_) - 1) if len(vb_) > 1 else NAN
            want["rank"][t, j] = math.sqrt(ra * rb) - (ra + rb) / 2
            for k, fn in (("mean", np.mean), ("min", np.min), ("max", np.max)):
                den = fn(vb_)
                want[k][t, j] = fn(va_) / den if den != 0 else NAN
    for hexid, kind in THIN.items():
        same(ref(hexid)(inst, a, b), want[kind], rtol=1e-9)
    for hexid, kind in (("31ba97", "rank"), ("7d7916", "mean"), ("34666d", "min"), ("206a2b", "max"),
                        ("8bc2ff", "coskew"), ("f5129e", "cokurt")):
        same(ref(hexid)(inst, a, b), want[kind], rtol=1e-9)
