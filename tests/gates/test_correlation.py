"""Candidate correlation against a pool: scores, early stop and errors."""

import sys
import threading
import types

import numpy as np
import pytest

from brindlecap.simulator_engine import correlation as corr

NAN = np.nan


def settings(threshold=0.9, method="pearson", column="pnl"):
    return types.SimpleNamespace(correlation_pnl_column=column, correlation_threshold=threshold,
                                 correlation_similarity_method=method)


@pytest.fixture
def candidate():
    return np.random.default_rng(11).normal(size=400)


def with_score(candidate, r, seed):
    """A pool matrix whose PnL column correlates with the candidate at about r."""
    c = candidate - candidate.mean()
    noise = np.random.default_rng(seed).normal(size=candidate.size)
    noise -= noise.mean()
    noise -= noise @ c / (c @ c) * c  # centred and orthogonal to the candidate
    col = r * c / np.linalg.norm(c) + np.sqrt(1 - r * r) * noise / np.linalg.norm(noise)
    return col[:, None]


def numpy_abs_pearson(a, b):
    return abs(np.corrcoef(a, b)[0, 1])


@pytest.fixture
def scored_registry():
    """A registered similarity that replays given scores in call order."""
    added = []

    def add(name, scores):
        it = iter(scores)
        corr.register_similarity(name, lambda a, b: next(it), replace=True)
        added.append(name)

    yield add
    for name in added:
        del corr.SIMILARITY_REGISTRY[name]


class TestBuiltinPearson:
    def test_scores_match_numpy(self, candidate):
        pool = [np.column_stack([np.zeros(400), np.random.default_rng(i).normal(size=400) + 0.3 * candidate])
                for i in range(5)]
        r = corr.correlate(candidate, pool, 50, settings(threshold=1.0), ["other", "pnl"])
        expected = [numpy_abs_pearson(candidate[50:], p[50:, 1]) for p in pool]
        np.testing.assert_allclose(r.pairwise_correlations, expected, rtol=1e-12)
        assert r.correlation == max(r.pairwise_correlations)
        assert (r.early_terminated, r.signals_checked) == (False, 5)

    def test_early_stop(self, candidate):
        pool = [with_score(candidate, s, i) for i, s in enumerate([0.2, 0.95, 0.3])]
        r = corr.correlate(candidate, pool, 0, settings(0.9), ["pnl"])
        assert r.pairwise_correlations[:2] == pytest.approx([0.2, 0.95])
        assert np.isnan(r.pairwise_correlations[2])
        assert r.correlation == pytest.approx(0.95)
        assert (r.early_terminated, r.signals_checked) == (True, 2)

    def test_anticorrelated_scores_absolute(self, candidate):
        r = corr.correlate(candidate, [with_score(candidate, -0.9, 1)], 0, settings(1.0), ["pnl"])
        assert r.correlation == pytest.approx(0.9)

    def test_constant_pool_signal_scores_zero_even_after_stop(self, candidate):
        pool = [with_score(candidate, 0.95, 1), np.full((400, 1), 3.0)]
        r = corr.correlate(candidate, pool, 0, settings(0.9), ["pnl"])
        assert list(r.pairwise_correlations) == [pytest.approx(0.95), 0.0]
        assert r.signals_checked == 2

    def test_thresholds(self, candidate):
        pool = [with_score(candidate, 0.5, 1), with_score(candidate, 0.6, 2)]
        assert corr.correlate(candidate, pool, 0, settings(1.0), ["pnl"]).signals_checked == 2
        r = corr.correlate(candidate, pool, 0, settings(0.0), ["pnl"])
        assert (r.signals_checked, r.early_terminated) == (1, True)

    def test_score_equal_to_threshold_does_not_stop(self, candidate):
        first = with_score(candidate, 0.7, 1)
        score = corr._pearson_similarity(candidate, first[:, 0].copy())
        r = corr.correlate(candidate, [first, with_score(candidate, 0.2, 2)], 0, settings(score), ["pnl"])
        assert r.pairwise_correlations[0] == score
        assert (r.early_terminated, r.signals_checked) == (False, 2)
        r = corr.correlate(candidate, [candidate[:, None] * 2.0, with_score(candidate, 0.2, 2)], 0, settings(1.0), ["pnl"])
        assert r.pairwise_correlations[0] == 1.0
        assert (r.early_terminated, r.signals_checked) == (False, 2)

    def test_nan_returns_count_as_zero_and_early_inf_ignored(self, candidate):
        c = candidate.copy()
        c[:10] = np.inf
        c[20] = NAN
        pool = [with_score(candidate, 0.5, 3)]
        r = corr.correlate(c, pool, 10, settings(1.0), ["pnl"])
        filled = c[10:].copy()
        filled[np.isnan(filled)] = 0.0
        assert r.correlation == pytest.approx(numpy_abs_pearson(filled, pool[0][10:, 0]), rel=1e-12)

    def test_inf_in_any_pool_signal_raises(self, candidate):
        bad = np.ones((400, 1))
        bad[5] = np.inf
        with pytest.raises(ValueError, match=r"^mi_signal_pnl\[1\] epoch contains Inf values after NaN replacement\.$"):
            corr.correlate(candidate, [with_score(candidate, 0.99, 1), bad], 0, settings(0.5), ["pnl"])

    def test_releases_the_interpreter_lock(self, candidate):
        big = np.random.default_rng(1).normal(size=200_000)
        pool = [np.random.default_rng(i).normal(size=(200_000, 1)) for i in range(20)]
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)

        th = threading.Thread(target=ticker)
        th.start()
        try:
            corr.correlate(big, pool, 0, settings(1.0), ["pnl"])
        finally:
            stop.set()
            th.join()
        assert ticks


class TestDegenerateInputs:
    def test_empty_pool_after_checks(self, candidate):
        r = corr.correlate(candidate, [], 0, settings(), ["pnl"])
        assert (r.correlation, r.early_terminated, r.signals_checked) == (0.0, False, 0)
        assert r.pairwise_correlations.dtype == np.float64 and r.pairwise_correlations.size == 0
        with pytest.raises(ValueError, match="epoch_start_row"):
            corr.correlate(candidate, [], 400, settings(), ["pnl"])

    @pytest.mark.parametrize(
        "spec,message",
        [(settings(column="x"), "Unknown correlation_pnl_column"), (settings(threshold=2.0), "correlation_threshold"),
         (settings(method="nope"), "Unknown similarity method")],
    )
    def test_empty_pool_still_checks_settings(self, candidate, spec, message):
        with pytest.raises(ValueError, match=message):
            corr.correlate(candidate, [], 0, spec, ["pnl"])

    @pytest.mark.parametrize("values,start", [(np.full(5, 2.0), 0), (np.full(5, NAN), 0), (np.arange(5.0), 4)])
    def test_constant_candidate(self, values, start):
        r = corr.correlate(values, [np.arange(10.0).reshape(5, 2)], start, settings(), ["a", "pnl"])
        assert (r.correlation, r.early_terminated, r.signals_checked) == (1.0, False, 0)
        assert np.isnan(r.pairwise_correlations).all() and r.pairwise_correlations.size == 1

    def test_result_array_is_read_only(self, candidate):
        r = corr.correlate(candidate, [with_score(candidate, 0.3, 1)], 0, settings(), ["pnl"])
        with pytest.raises(ValueError):
            r.pairwise_correlations[0] = 1.0

    def test_duplicate_label_uses_first(self, candidate):
        pool = [np.column_stack([with_score(candidate, 0.3, 1), with_score(candidate, 0.8, 2)])]
        r = corr.correlate(candidate, pool, 0, settings(1.0), ["pnl", "pnl"])
        assert r.correlation == pytest.approx(0.3)


class TestErrors:
    @pytest.mark.parametrize(
        "args,message",
        [
            (dict(candidate_returns=np.zeros((3, 1))), "candidate_returns must be 1D, got shape (3, 1)."),
            (dict(candidate_returns=np.zeros(3, dtype=np.float32)), "candidate_returns must be float64, got float32."),
            (dict(mi_signal_pnl=[np.zeros(3)]), "mi_signal_pnl[0] must be 2D, got shape (3,)."),
            (dict(mi_signal_pnl=[np.zeros((4, 1))]), "T dimension mismatch: candidate T=3, mi_signal_pnl[0] T=4."),
            (dict(epochspec=settings(column="x")), "Unknown correlation_pnl_column 'x'. Valid: ['pnl']."),
            (dict(epochspec=settings(threshold=1.5)), "correlation_threshold must be in [0, 1], got 1.5."),
            (dict(epochspec=settings(threshold=NAN)), "correlation_threshold must be in [0, 1], got nan."),
            (dict(epochspec=settings(threshold=-0.1)), "correlation_threshold must be in [0, 1], got -0.1."),
            (dict(epochspec=settings(method="nope")), "Unknown similarity method: 'nope'. Registered methods: ['pearson']."),
            (dict(epoch_start_row=3), "epoch_start_row=3 out of bounds for T=3."),
            (dict(epoch_start_row=-1), "epoch_start_row=-1 out of bounds for T=3."),
            (dict(candidate_returns=np.array([1.0, np.inf, 2.0])), "candidate_epoch contains Inf values after NaN replacement."),
        ],
    )
    def test_messages(self, args, message):
        call = dict(candidate_returns=np.array([1.0, 2.0, 4.0]), mi_signal_pnl=[np.ones((3, 1))],
                    epoch_start_row=0, epochspec=settings(), column_labels=["pnl"])
        call.update(args)
        with pytest.raises(ValueError) as e:
            corr.correlate(**call)
        assert str(e.value) == message

    def test_cpu_count_failure_propagates(self, candidate, monkeypatch):
        def boom():
            raise RuntimeError("os.cpu_count() returned None")

        monkeypatch.setattr(corr, "get_cpu_count", boom)
        with pytest.raises(RuntimeError, match="cpu_count"):
            corr.correlate(candidate, [with_score(candidate, 0.3, 1)], 0, settings(), ["pnl"])


class TestRegistry:
    def test_registered_path_clamps(self, candidate, scored_registry):
        scored_registry("replay", [NAN, 1.5, -0.3])
        pool = [with_score(candidate, 0.1, i) for i in range(3)]
        r = corr.correlate(candidate, pool, 0, settings(1.0, "replay"), ["pnl"])
        assert list(r.pairwise_correlations) == [1.0, 1.0, 0.0]

    def test_registered_path_stops_and_skips_constant_later(self, candidate, scored_registry):
        scored_registry("replay2", [0.95])
        pool = [with_score(candidate, 0.1, 1), np.full((400, 1), 1.0)]
        r = corr.correlate(candidate, pool, 0, settings(0.9, "replay2"), ["pnl"])
        assert r.pairwise_correlations[0] == 0.95 and np.isnan(r.pairwise_correlations[1])
        assert r.signals_checked == 1

    def test_registered_path_equal_score_continues_and_constant_is_not_called(self, candidate, scored_registry):
        scored_registry("replay3", [0.5, 0.4])
        pool = [with_score(candidate, 0.1, 1), np.full((400, 1), 2.0), with_score(candidate, 0.1, 2)]
        r = corr.correlate(candidate, pool, 0, settings(0.5, "replay3"), ["pnl"])
        assert list(r.pairwise_correlations) == [0.5, 0.0, 0.4]  # the replay would fail on a third call
        assert (r.early_terminated, r.signals_checked, r.correlation) == (False, 3, 0.5)

    def test_replacing_pearson_keeps_builtin(self, candidate):
        original = corr.SIMILARITY_REGISTRY["pearson"]
        corr.register_similarity("pearson", lambda a, b: 0.0, replace=True)
        try:
            r = corr.correlate(candidate, [with_score(candidate, 0.4, 1)], 0, settings(1.0), ["pnl"])
            assert r.correlation == pytest.approx(0.4)
        finally:
            corr.register_similarity("pearson", original, replace=True)

    def test_register_errors(self):
        with pytest.raises(ValueError, match="^similarity name must be a non-empty string$"):
            corr.register_similarity("", len)
        with pytest.raises(TypeError, match="^similarity 'x' must be callable$"):
            corr.register_similarity("x", 3)
        with pytest.raises(ValueError, match="^Similarity method 'pearson' is already registered$"):
            corr.register_similarity("pearson", len)

    def test_pearson_similarity_function(self):
        with pytest.raises(ValueError, match="^Candidate has zero variance; pre-check failed.$"):
            corr._pearson_similarity(np.array([]), np.array([]))
        assert corr._pearson_similarity(np.array([1.0, 2.0]), np.array([3.0, 3.0])) == 0.0
        with pytest.raises(ValueError, match="same length, got 2 and 3"):
            corr._pearson_similarity(np.zeros(2), np.zeros(3))
        with pytest.raises(ValueError):
            corr._pearson_similarity(np.zeros(4)[::2], np.zeros(2))


def unaligned(values):
    """A C-contiguous float64 array whose data starts one byte off alignment."""
    raw = np.zeros(8 * len(values) + 1, dtype=np.uint8)[1:].view(np.float64)
    raw[:] = values
    assert raw.flags["C_CONTIGUOUS"] and not raw.flags["ALIGNED"]
    return raw


def pool_layouts(rng, t):
    """The same kind of PnL matrix in every layout and dtype the pool may hold."""
    base = rng.normal(size=(t, 3))
    base[rng.random(size=(t, 3)) < 0.05] = np.nan
    odd = np.zeros(t * 3 * 8 + 1, dtype=np.uint8)[1:].view(np.float64).reshape(t, 3)
    odd[:] = base
    return {
        "c order": base.copy(),
        "fortran order": np.asfortranarray(base),
        "strided view": np.repeat(base, 2, axis=1)[:, ::2],
        "reversed rows": base[::-1].copy()[::-1],
        "unaligned": odd,
        "float32": base.astype(np.float32),
        "int64": np.nan_to_num(base * 100).astype(np.int64),
        "big endian": base.astype(">f8"),
    }


class TestBuiltinScanExactness:
    @pytest.mark.parametrize("signals", [1, 3, 4, 5, 9])
    @pytest.mark.parametrize("start", [0, 37])
    def test_scores_are_the_kernel_bit_for_bit(self, signals, start):
        rng = np.random.default_rng(signals * 100 + start)
        t = 301
        cand = rng.normal(size=t)
        cand[rng.random(t) < 0.05] = np.nan
        layouts = list(pool_layouts(rng, t).values())
        pool = [layouts[i % len(layouts)] for i in range(signals)]
        r = corr.correlate(cand, pool, start, settings(threshold=1.0), ["a", "pnl", "b"])
        c = np.nan_to_num(cand[start:], nan=0.0)
        expected = []
        for p in pool:
            col = np.nan_to_num(np.asarray(p[start:, 1], dtype=np.float64), nan=0.0)
            expected.append(0.0 if np.ptp(col) == 0 else min(max(corr._pearson_similarity(c, col), 0.0), 1.0))
        assert r.pairwise_correlations.tolist() == expected

    def test_stop_inside_a_block_leaves_later_lanes_unscored(self, candidate):
        high = with_score(candidate, 0.95, 1)
        low = with_score(candidate, 0.2, 2)
        const = np.ones((400, 1))
        pool = [low, high, low, const, low, low]
        r = corr.correlate(candidate, pool, 0, settings(0.9), ["pnl"])
        got = r.pairwise_correlations
        assert r.early_terminated and r.signals_checked == 3
        assert np.isnan(got[[2, 4, 5]]).all() and got[3] == 0.0 and got[1] == pytest.approx(0.95)

    def test_infinity_of_an_earlier_signal_is_reported_before_a_later_conversion_error(self, candidate):
        bad_inf = with_score(candidate, 0.1, 1).copy()
        bad_inf[5, 0] = np.inf
        unconvertible = np.array([["x"]] * 400, dtype=object)
        good = with_score(candidate, 0.1, 2)
        with pytest.raises(ValueError, match=r"mi_signal_pnl\[1\] epoch contains Inf"):
            corr.correlate(candidate, [good, bad_inf, unconvertible], 0, settings(1.0), ["pnl"])
        with pytest.raises(ValueError, match="could not convert string to float"):
            corr.correlate(candidate, [good, unconvertible, bad_inf], 0, settings(1.0), ["pnl"])

    def test_column_beyond_a_pool_matrix_is_numpys_index_error(self, candidate):
        with pytest.raises(IndexError):
            corr.correlate(candidate, [np.zeros((400, 1))], 0, settings(1.0), ["x", "pnl"])

    def test_pearson_similarity_reads_unaligned_arrays_through_a_copy(self):
        rng = np.random.default_rng(4)
        a, b = rng.normal(size=50), rng.normal(size=50)
        expected = corr._pearson_similarity(a, b)
        assert corr._pearson_similarity(unaligned(a), unaligned(b)) == expected
        assert corr._pearson_similarity(unaligned(a), b) == expected


@pytest.mark.parametrize("constant", [False, True])
def test_the_result_and_its_nan_scores_as_the_module_and_numpy_make_them(candidate, monkeypatch, constant):
    cand = np.zeros(400) if constant else candidate
    pool = [with_score(candidate, 0.95, 1), with_score(candidate, 0.2, 2)]
    got = corr.correlate(cand, pool, 0, settings(threshold=0.9), ["pnl"])
    assert type(got) is corr.CorrelationResult
    assert not got.pairwise_correlations.flags.writeable and got.pairwise_correlations.dtype == np.float64
    assert got.pairwise_correlations.flags.c_contiguous and got.pairwise_correlations.flags.owndata
    if constant:
        assert (got.correlation, got.early_terminated, got.signals_checked) == (1.0, False, 0)
        assert np.isnan(got.pairwise_correlations).all() and got.pairwise_correlations.shape == (2,)
    else:
        assert got.early_terminated and got.signals_checked == 1 and np.isnan(got.pairwise_correlations[1])
    again = corr.CorrelationResult(got.correlation, got.pairwise_correlations, got.early_terminated,
                                   got.signals_checked)
    # A frozen dataclass's equality, as the interpreter makes it: over the
    # tuple of the fields up to 3.12 (the same array is equal to itself),
    # field by field from 3.13 on (an array's == then has no single truth).
    if sys.version_info < (3, 13):
        assert got == again
    else:
        with pytest.raises(ValueError, match="truth value of an array"):
            got == again
    with pytest.raises(AttributeError):
        got.correlation = 0.0

    made, filled = [], []

    class Result(corr.CorrelationResult):
        def __init__(self, **kw):
            made.append(kw)
            super().__init__(**kw)

    real_full = np.full
    monkeypatch.setattr(corr, "CorrelationResult", Result)
    monkeypatch.setattr(np, "full", lambda *a, **k: filled.append(a) or real_full(*a, **k))
    again = corr.correlate(cand, pool, 0, settings(threshold=0.9), ["pnl"])
    assert type(again) is Result and [sorted(kw) for kw in made] == [
        ["correlation", "early_terminated", "pairwise_correlations", "signals_checked"]]
    assert len(filled) == 1 and filled[0][0] == 2
    np.testing.assert_array_equal(again.pairwise_correlations, got.pairwise_correlations)
    assert again.correlation == got.correlation
