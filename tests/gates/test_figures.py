"""Sharpe, running-mean and drawdown mathematics and the weight statistics."""

import math

import numpy as np
import pytest

from brindlecap import _figurecalc as fc


def numpy_sharpe(returns, factor):
    r = np.asarray(returns, dtype=np.float64)
    std = r.std()
    return 0.0 if std < 1e-15 else r.mean() / std * math.sqrt(factor)


def numpy_drawdown(series):
    c = np.cumsum(np.asarray(series, dtype=np.float64).ravel())
    if c.size == 0:
        return 0.0
    d = np.max(np.maximum.accumulate(c) - c)
    return float(d) if np.isfinite(d) else 0.0


class TestSharpe:
    def test_mean_std_scales_by_square_root_of_periods(self):
        assert fc.compute_sharpe_from_mean_std(1.0, 2.0) == pytest.approx(0.5 * math.sqrt(525600))
        assert fc.compute_sharpe_from_mean_std(1.0, 2.0, 1) == 0.5

    @pytest.mark.parametrize("std", [0.0, -1.0, 9e-16])
    def test_deviation_below_epsilon_gives_zero(self, std):
        assert fc.compute_sharpe_from_mean_std(3.0, std) == 0.0

    def test_deviation_at_epsilon_and_nan(self):
        assert fc.compute_sharpe_from_mean_std(1e-15, 1e-15, 1.0) == 1.0
        assert math.isnan(fc.compute_sharpe_from_mean_std(1.0, float("nan")))

    def test_negative_factor_raises_square_root_error(self):
        with pytest.raises(ValueError, match="math domain error"):
            fc.compute_sharpe_from_mean_std(1.0, 2.0, -1.0)
        assert fc.compute_sharpe_from_mean_std(1.0, 0.0, -1.0) == 0.0
        with pytest.raises(ValueError, match="math domain error"):
            fc.stats_tuple_from_series([1.0, 2.0], -1.0)

    def test_moments_match_series(self):
        assert fc.compute_sharpe_from_moments(6.0, 14.0, 3, 1.0) == pytest.approx(
            fc.compute_sharpe([1, 2, 3], 1.0), rel=1e-15
        )
        assert fc.compute_sharpe_from_moments(6.0, 14.0, 3) == pytest.approx(1775.84, abs=0.01)

    def test_rounding_level_variance_is_zero(self):
        assert fc.compute_sharpe_from_moments(0.3, 0.03, 3) == 0.0

    @pytest.mark.parametrize("count", [0, -2])
    def test_non_positive_count(self, count):
        assert fc.compute_sharpe_from_moments(1.0, 2.0, count) == 0.0

    def test_float_count_is_truncated(self):
        assert fc.compute_sharpe_from_moments(3.0, 5.0, 2.9, 1.0) == fc.compute_sharpe_from_moments(
            3.0, 5.0, 2, 1.0
        )

    def test_uses_module_mean_std_function_at_call_time(self, monkeypatch):
        monkeypatch.setattr(fc, "compute_sharpe_from_mean_std", lambda m, s, a: 42.0)
        assert fc.compute_sharpe_from_moments(6.0, 14.0, 3) == 42.0
        assert fc.compute_sharpe([1.0, 2.0]) == 42.0

    def test_series_against_numpy(self):
        rng = np.random.default_rng(3)
        r = rng.normal(0.001, 0.01, 1000)
        assert fc.compute_sharpe(r) == pytest.approx(numpy_sharpe(r, 525600), rel=1e-12)

    def test_series_with_nan_is_nan(self):
        assert math.isnan(fc.compute_sharpe([1.0, float("nan")]))

    def test_empty_series_is_nan_with_numpy_warnings(self):
        with pytest.warns(RuntimeWarning):
            assert math.isnan(fc.compute_sharpe([]))

    @pytest.mark.parametrize("count,error", [(float("nan"), ValueError), (float("inf"), OverflowError), ("x", ValueError)])
    def test_count_conversion_errors_propagate(self, count, error):
        with pytest.raises(error):
            fc.compute_sharpe_from_moments(1.0, 2.0, count)
        with pytest.raises(error):
            fc.finite_running_mean(1.0, count)

    def test_default_factor(self):
        assert fc.MINUTES_PER_YEAR == 525600


class TestRunningMeanAndDrawdown:
    @pytest.mark.parametrize(
        "total,count,expected",
        [(5.0, 2, 2.5), (5.0, 0, 0.0), (float("inf"), 2, 0.0), (float("nan"), 1, 0.0), (7.0, 1, 7.0)],
    )
    def test_finite_running_mean(self, total, count, expected):
        assert fc.finite_running_mean(total, count) == expected

    @pytest.mark.parametrize(
        "series,expected",
        [([], 0.0), ([1, 2, 3], 0.0), ([-1, -1], 1.0), ([1, -2, 3], 2.0), ([1.0, float("nan"), -3.0], 0.0),
         ([1e308, 1e308, -1.0], 0.0), (5.0, 0.0)],
    )
    def test_drawdown_cases(self, series, expected):
        assert fc.drawdown_from_series(series) == expected

    def test_drawdown_reads_matrix_row_by_row(self):
        assert fc.drawdown_from_series([[1.0, -2.0], [-1.0, 5.0]]) == 3.0

    def test_drawdown_against_numpy(self):
        r = np.random.default_rng(5).normal(0, 1, 5000)
        assert fc.drawdown_from_series(r) == numpy_drawdown(r)

    def test_stats_tuple(self):
        assert fc.stats_tuple_from_series([]) == (0.0, 0.0, 0.0)
        sharpe, ret, dd = fc.stats_tuple_from_series([0.001] * 5)
        assert sharpe == 0.0 and ret == pytest.approx(525.6) and dd == 0.0
        assert fc.stats_tuple_from_series([0.1, float("nan")]) == (0.0, 0.0, 0.0)

    def test_stats_tuple_against_numpy(self):
        r = np.random.default_rng(7).normal(0.0005, 0.01, 2000)
        sharpe, ret, dd = fc.stats_tuple_from_series(r, 252)
        assert sharpe == pytest.approx(numpy_sharpe(r, 252), rel=1e-12)
        assert ret == pytest.approx(r.mean() * 252, rel=1e-12)
        assert dd == numpy_drawdown(r)


class TestWeightStatistics:
    @pytest.mark.parametrize("weights", [[], 3.0, np.zeros((2, 2, 2)), np.zeros((0, 5)), np.zeros((5, 0))])
    def test_distribution_of_empty_or_odd_shapes(self, weights):
        assert fc.weight_distribution_stats(weights) == (0.0, 0.0, 0.0)

    def test_distribution_of_one_row_ignores_non_finite(self):
        assert fc.weight_distribution_stats([0.5, -0.25, 0.0, np.nan, np.inf]) == (0.75, 1.0, 1.0)

    def test_distribution_overflowing_exposure_comes_back_zero(self):
        assert fc.weight_distribution_stats([1e308, 1e308, -1.0]) == (0.0, 2.0, 1.0)
        assert fc.weight_distribution_stats([[1e308, 1e308], [1e308, 0.0]]) == (0.0, 1.5, 0.0)

    def test_distribution_per_row_averages(self):
        assert fc.weight_distribution_stats([[0.5, -0.5], [1.0, np.nan]]) == (1.0, 1.0, 0.5)

    def test_distribution_against_numpy(self):
        w = np.random.default_rng(1).normal(size=(50, 30))
        w[w > 1.5] = np.nan
        f = np.nan_to_num(w, nan=0.0, posinf=0.0, neginf=0.0)
        expected = (np.abs(f).sum() / 50, np.count_nonzero(f > 0) / 50, np.count_nonzero(f < 0) / 50)
        assert fc.weight_distribution_stats(w) == expected

    @pytest.mark.parametrize(
        "rows,expected",
        [([0.2, -0.3], 0.5), ([[0.2, -0.3], [0.2, -0.3]], 0.25), ([[1, 0], [0, 1], [0, 1]], 1.0), (3.0, 0.0), (np.zeros((0, 3)), 0.0)],
    )
    def test_turnover(self, rows, expected):
        assert fc.turnover_from_rows(rows) == pytest.approx(expected)

    def test_turnover_against_numpy_and_nan(self):
        w = np.random.default_rng(2).normal(size=(40, 300))
        prev = np.vstack([np.zeros((1, 300)), w[:-1]])
        assert fc.turnover_from_rows(w) == np.mean(np.abs(w - prev).sum(axis=1))
        w[3, 4] = np.nan
        assert math.isnan(fc.turnover_from_rows(w))

    def test_max_weight(self):
        assert fc.max_weight_from_rows([]) == 0.0
        assert fc.max_weight_from_rows([[0.1, -0.7], [np.nan, np.inf]]) == 0.7
        assert fc.max_weight_from_rows(3.0) == 3.0

    def test_weight_metrics(self):
        t, d, m = fc.weight_metrics_from_rows([[0.2, -0.3], [0.4, 0.1]])
        assert (t, d, m) == (pytest.approx(0.55), 0.5, 0.4)
        assert fc.weight_metrics_from_rows([[0.2, np.nan], [0.4, 0.1]]) == (0.0, 0.0, 0.4)
        assert fc.weight_metrics_from_rows([0.2, 0.3]) == (0.0, 0.0, 0.0)

    def test_read_only_arrays_are_accepted(self):
        w = np.array([[0.2, -0.3], [0.4, 0.1]])
        w.setflags(write=False)
        assert fc.weight_metrics_from_rows(w) == fc.weight_metrics_from_rows(w.copy())
        assert fc.weight_distribution_stats(w) == (0.5, 1.5, 0.5)
        assert fc.turnover_from_rows(w[0]) == 0.5
        assert fc.max_weight_from_rows(w) == 0.4
        assert fc.drawdown_from_series(w) == numpy_drawdown(w)
        assert fc.stats_tuple_from_series(w) == fc.stats_tuple_from_series(w.copy())

    def test_public_names(self):
        assert fc.__all__ == [
            "MINUTES_PER_YEAR", "compute_sharpe", "compute_sharpe_from_mean_std",
            "compute_sharpe_from_moments", "drawdown_from_series", "finite_running_mean",
            "max_weight_from_rows", "stats_tuple_from_series", "turnover_from_rows",
            "weight_metrics_from_rows", "weight_distribution_stats",
        ]
