"""The marginal-improvement facade and the core it loads."""

import importlib
import math
import sys
import types

import numpy as np
import pytest

from brindlecap import _figurecalc as fc
from brindlecap import _gainuplift as gu

GENERATED = "brindlecap._pnl_mi_core_generated"


class TestFacade:
    def test_names_are_the_core_objects(self):
        core = importlib.import_module(GENERATED)
        assert gu._core is core
        for name in gu.__all__:
            assert getattr(gu, name) is getattr(core, name)
        assert gu.__all__ == ("PnlMiInputError", "compute_is_mi", "compute_is_mi_strategy",
                              "compute_strategy_mi", "empty_pool_pnl_mi")

    def test_loads_generated_core_without_fallback(self, monkeypatch):
        fake = types.ModuleType(GENERATED)
        monkeypatch.setitem(sys.modules, GENERATED, fake)
        monkeypatch.setitem(sys.modules, gu._CANONICAL_CORE_MODULE, None)
        assert gu._load_core() is fake

    def test_missing_core_outside_checkout(self, monkeypatch):
        monkeypatch.setitem(sys.modules, GENERATED, None)
        with pytest.raises(ImportError) as e:
            gu._load_core()
        assert str(e.value) == "brindlecap._pnl_mi_core_generated is required outside the project worktree"
        assert type(e.value) is ImportError
        assert isinstance(e.value.__cause__, ModuleNotFoundError) and e.value.__cause__.name == GENERATED

    def test_missing_core_inside_checkout_uses_source_module(self, monkeypatch, tmp_path):
        monkeypatch.setitem(sys.modules, GENERATED, None)
        monkeypatch.setattr(gu, "__file__", str(tmp_path / "cpp" / "modules" / "brindlecap" / "_gainuplift.so"))
        assert gu._in_project_worktree() is True
        assert gu._load_core() is importlib.import_module(gu._CANONICAL_CORE_MODULE)

    def test_two_of_three_directories_is_not_a_checkout(self, monkeypatch, tmp_path):
        monkeypatch.setattr(gu, "__file__", str(tmp_path / "cpp" / "brindlecap" / "_gainuplift.so"))
        assert gu._in_project_worktree() is False

    def test_missing_dependency_of_core_propagates(self, monkeypatch, tmp_path):
        real = importlib.import_module

        def import_module(name, *args):
            if name == GENERATED:
                raise ModuleNotFoundError("No module named 'dep'", name="dep")
            return real(name, *args)

        monkeypatch.setattr(importlib, "import_module", import_module)
        monkeypatch.setattr(gu, "__file__", str(tmp_path / "cpp" / "modules" / "brindlecap" / "x.so"))
        with pytest.raises(ModuleNotFoundError) as e:
            gu._load_core()
        assert e.value.name == "dep"


class TestMarginalImprovement:
    def test_empty_pool_passes_any_threshold(self):
        assert gu.empty_pool_pnl_mi() == math.inf

    def test_against_independent_computation(self):
        rng = np.random.default_rng(12)
        pool = [rng.normal(0.001, 0.01, 500) for _ in range(3)]
        cand = rng.normal(0.002, 0.01, 500)
        cfg = types.SimpleNamespace(mi_pnl_column="pnl", is_pnl_mi_threshold=0.0, annualization_factor=252.0)

        def sharpe(x):
            return x.mean() / x.std() * math.sqrt(252.0)

        expected = sharpe((np.sum(pool, axis=0) + cand) / 4) - sharpe(np.mean(pool, axis=0))
        assert float(gu.compute_is_mi(cand, pool, cfg)) == pytest.approx(expected, rel=1e-9)

    def test_redundant_candidate_adds_nothing(self):
        p = np.random.default_rng(1).normal(0.001, 0.01, 300)
        cfg = {"annualization_factor": fc.MINUTES_PER_YEAR}
        assert gu.compute_is_mi(p.copy(), [p], cfg) == pytest.approx(0.0, abs=1e-9)

    @pytest.mark.parametrize(
        "cfg",
        [types.SimpleNamespace(mi_pnl_column="pnl", is_pnl_mi_threshold=0.0, annualization_factor=None),
         {"mi_pnl_column": "pnl"}],
    )
    def test_config_without_factor_scores_per_minute_returns(self, cfg):
        rng = np.random.default_rng(3)
        pool = [rng.normal(0.001, 0.01, 200)]
        cand = rng.normal(0.002, 0.01, 200)
        per_minute = {"annualization_factor": fc.MINUTES_PER_YEAR}
        assert gu.compute_is_mi(cand, pool, cfg) == gu.compute_is_mi(cand, pool, per_minute)

    def test_strategy_tables_select_the_column(self):
        rng = np.random.default_rng(2)
        cand = {"pnl": rng.normal(size=50)}
        pool = [{"pnl": rng.normal(size=50)}]
        cfg = {"mi_pnl_column": "pnl", "annualization_factor": 1.0}
        assert gu.compute_is_mi_strategy(cand, pool, cfg) == gu.compute_is_mi(cand["pnl"], [pool[0]["pnl"]], cfg)

    @pytest.mark.parametrize(
        "cand,pool",
        [(np.ones(3), [np.ones(4)]), (np.array([]), [np.ones(0)]), (np.ones((2, 2)), [np.ones(2)]),
         (np.array([1.0, np.inf]), [np.ones(2)])],
    )
    def test_unusable_inputs(self, cand, pool):
        with pytest.raises(gu.PnlMiInputError):
            gu.compute_is_mi(cand, pool, {"annualization_factor": 1.0})

    @pytest.mark.parametrize(
        "pool,message",
        [
            # the first offending signal is named, whatever later ones hold; signals
            # of different lengths are refused by the stacking itself
            ([np.array([1.0, np.inf, 0.0]), np.ones(4)], r"pool_pnls\[0\] contains infinite values"),
            ([np.ones(3), np.ones((3, 2)), np.array([np.inf] * 3)], r"pool_pnls\[1\] must be one-dimensional"),
            ([np.ones(3), np.array([]), ["x"] * 3], r"pool_pnls\[1\] must not be empty"),
            ([np.ones(3), ["x"] * 3], r"pool_pnls\[1\] must be numeric PnL values"),
            ([np.ones(3), np.ones(4)], r"input array dimensions"),
        ],
    )
    def test_a_pool_error_names_its_first_offending_signal(self, pool, message):
        with pytest.raises(ValueError, match=message):
            gu.compute_strategy_mi(np.ones(3), pool, 1.0)

    def test_missing_pool_values_count_as_zero(self):
        rng = np.random.default_rng(4)
        cand, pool = rng.normal(size=40), [rng.normal(size=40) for _ in range(3)]
        gappy = [p.copy() for p in pool]
        gappy[1][::3] = np.nan
        zeroed = [np.where(np.isnan(p), 0.0, p) for p in gappy]
        assert gu.compute_strategy_mi(cand, gappy, 1.0) == gu.compute_strategy_mi(cand, zeroed, 1.0)


def _numpy_gain(pool, cand, factor):
    """The gain as the core forms it with numpy and the statistic module."""
    total = pool.sum(axis=0)
    before = total / pool.shape[0]
    after = (total + cand) / (pool.shape[0] + 1)
    return fc.compute_sharpe(after, factor) - fc.compute_sharpe(before, factor)


class TestNativeGain:
    @pytest.mark.parametrize("rows,length", [(1, 1), (1, 7), (2, 129), (3, 2000), (5, 1031), (17, 300)])
    @pytest.mark.parametrize("factor", [1.0, 252.0, float(fc.MINUTES_PER_YEAR)])
    def test_bit_for_bit_with_the_numpy_form(self, rows, length, factor):
        rng = np.random.default_rng(rows * 1000 + length)
        # Mixed magnitudes, so that the order of every sum shows in the last bits.
        pool = rng.normal(0.0005, 0.01, (rows, length)) * rng.choice([1e-6, 1.0, 1e4], (rows, length))
        cand = rng.normal(0.001, 0.02, length)
        got = gu._equal_weight_sharpe_gain(pool, cand, factor)
        want = _numpy_gain(pool, cand, factor)
        assert got == want or (math.isnan(got) and math.isnan(want))

    def test_flat_portfolios_score_as_numpy_does(self):
        pool, cand = np.full((2, 50), 0.25), np.full(50, 0.25)
        assert gu._equal_weight_sharpe_gain(pool, cand, 1.0) == _numpy_gain(pool, cand, 1.0) == 0.0

    @pytest.mark.parametrize(
        "pool,cand",
        [(np.ones((2, 3)), np.ones(4)), (np.ones((2, 3), dtype=np.float32), np.ones(3)),
         (np.ones((3, 2)).T, np.ones(3)), (np.ones((0, 3)), np.ones(3)), ([[1.0, 2.0]], np.ones(2)),
         (np.ones((1, 3)), np.ones((3, 1)))],
    )
    def test_refuses_what_it_cannot_read_as_the_core_made_it(self, pool, cand):
        with pytest.raises(TypeError):
            gu._equal_weight_sharpe_gain(pool, cand, 1.0)

    def test_the_scores_of_a_pool_gate_are_the_numpy_ones(self):
        rng = np.random.default_rng(9)
        pool = [rng.normal(0.001, 0.01, 2000) for _ in range(4)]
        pool[2][::5] = np.nan
        cand = rng.normal(0.002, 0.01, 2000)
        zeroed = np.vstack([np.where(np.isnan(p), 0.0, p) for p in pool])
        assert gu.compute_is_mi(cand, pool, {"annualization_factor": 252.0}) == float(
            _numpy_gain(zeroed, cand, 252.0))

    @pytest.mark.parametrize("target", ["core", "ratio", "mean", "std"])
    def test_a_replaced_sharpe_part_is_called(self, monkeypatch, target):
        core = gu._core
        calls = []

        def spy(real):
            def replaced(*args, **kwargs):
                calls.append(real.__name__)
                return real(*args, **kwargs)
            return replaced

        where = {"core": (core, "compute_sharpe"), "ratio": (fc, "compute_sharpe_from_mean_std"),
                 "mean": (np, "mean"), "std": (np, "std")}[target]
        monkeypatch.setattr(*where, spy(getattr(*where)))
        rng = np.random.default_rng(5)
        cand, pool = rng.normal(size=64), [rng.normal(size=64) for _ in range(2)]
        got = gu.compute_strategy_mi(cand, pool, 1.0)
        monkeypatch.undo()
        assert calls, "the replacement was not called"
        assert got == gu.compute_strategy_mi(cand, pool, 1.0)


class _Sub(np.ndarray):
    pass


def _numpy_mi(monkeypatch, cand, pool, factor):
    """compute_strategy_mi through the core's numpy form alone (a replaced
    compute_sharpe turns every native step off)."""
    core = gu._core
    real = core.compute_sharpe
    with monkeypatch.context() as m:
        m.setattr(core, "compute_sharpe", lambda *a: real(*a))
        return gu.compute_strategy_mi(cand, pool, factor)


class TestDirectGain:
    @pytest.mark.parametrize("rows", [1, 2, 5, 17])
    @pytest.mark.parametrize("gaps", [False, True])
    def test_bit_for_bit_with_the_converted_form(self, monkeypatch, rows, gaps):
        rng = np.random.default_rng(rows + 100 * gaps)
        cand = rng.normal(0.001, 0.02, 777)
        pool = [rng.normal(0.0005, 0.01, 777) * rng.choice([1e-5, 1.0, 1e3], 777) for _ in range(rows)]
        if gaps:
            cand[::7] = np.nan
            cand[3] = -0.0
            for p in pool:
                p[rng.integers(0, 777, 50)] = np.nan
        assert gu._pool_sharpe_gain(cand, pool, 252.0) is not None
        got = gu.compute_strategy_mi(cand, pool, 252.0)
        assert got == _numpy_mi(monkeypatch, cand, pool, 252.0)
        assert gu.compute_strategy_mi(cand, tuple(pool), 252.0) == got

    @pytest.mark.parametrize(
        "cand,pool",
        [
            (list(np.ones(4)), [np.arange(4.0)]),                      # a list: converted by the core
            (np.ones((4, 1)), [np.arange(4.0)]),                        # a column: converted by the core
            (np.ones(4, dtype=np.float32), [np.arange(4.0)]),
            (np.ones(4), [np.arange(4.0).astype(np.float32)]),
            (np.ones(4), [np.arange(4.0), list(np.ones(4))]),
            (np.ones(4), [np.ones((4, 2))]),
            (np.ones(4), [np.frombuffer(b"\0" * 33, dtype=np.float64, offset=1)]),  # not aligned
            (np.ones(4), [np.ones(4).astype(">f8")]),
            (np.ones(4), [np.arange(4.0).view(_Sub)]),
            (np.ones(4).view(_Sub), [np.arange(4.0)]),
            (np.ones(4), [np.arange(5.0)]),                             # lengths differ
            (np.array([1.0, np.inf, 0.0, 1.0]), [np.arange(4.0)]),
            (np.ones(4), [np.arange(4.0), np.array([0.0, -np.inf, 1.0, 2.0])]),
            (np.ones(4), []),
            (np.ones(4), ()),
            (np.array([]), [np.array([])]),
            (np.ones(4), iter([np.arange(4.0)])),
            (np.float64(1.0), [np.ones(1)]),
        ],
    )
    def test_anything_else_is_left_to_the_core(self, cand, pool):
        assert gu._pool_sharpe_gain(cand, pool, 1.0) is None

    def test_views_score_as_their_copies(self, monkeypatch):
        # The adapter hands on columns of PnL matrices: strided views.
        rng = np.random.default_rng(11)
        frame = rng.normal(0.001, 0.01, (600, 3))
        frame[::9, 1] = np.nan
        cand, pool = frame[:, 0], [frame[:, 1], frame[::-1, 2], rng.normal(size=1200)[::2]]
        assert not cand.flags["C_CONTIGUOUS"]
        assert gu._pool_sharpe_gain(cand, pool, 252.0) is not None
        copies = [np.ascontiguousarray(p) for p in pool]
        got = gu.compute_strategy_mi(cand, pool, 252.0)
        assert got == gu.compute_strategy_mi(cand.copy(), copies, 252.0) == _numpy_mi(monkeypatch, cand, pool, 252.0)

    @pytest.mark.parametrize(
        "cand,pool",
        [(list(np.linspace(-1, 1, 9)), [np.linspace(0, 1, 9)]),
         (np.linspace(-1, 1, 9)[:, None], [np.linspace(0, 1, 9), list(np.linspace(1, 0, 9))])],
    )
    def test_inputs_the_core_converts_score_as_before(self, monkeypatch, cand, pool):
        assert gu.compute_strategy_mi(cand, pool, 2.0) == _numpy_mi(monkeypatch, cand, pool, 2.0)

    @pytest.mark.parametrize("name", ["_series", "_pool_matrix"])
    def test_a_replaced_conversion_is_called(self, monkeypatch, name):
        core = gu._core
        real, calls = getattr(core, name), []
        monkeypatch.setattr(core, name, lambda *a: calls.append(1) or real(*a))
        rng = np.random.default_rng(8)
        cand, pool = rng.normal(size=30), [rng.normal(size=30)]
        got = gu.compute_strategy_mi(cand, pool, 1.0)
        assert calls
        monkeypatch.undo()
        assert got == gu.compute_strategy_mi(cand, pool, 1.0)

    def test_an_unusable_factor_is_refused_first(self):
        with pytest.raises(gu.PnlMiInputError, match="annualization_factor"):
            gu.compute_strategy_mi(np.ones(3), [np.ones(3)], 0.0)
        with pytest.raises(ValueError):
            gu._pool_sharpe_gain(np.ones(3), [np.ones(3)], -1.0)
