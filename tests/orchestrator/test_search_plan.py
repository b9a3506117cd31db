from types import SimpleNamespace as NS

import pytest

from brindlecap.simulator_engine import lotrunner as lr
from brindlecap.simulator_engine._types import ExpressionType


def era(T=10**5, N_alloc=500, P=20, mfs=10, mss=5):
    return NS(T=T, N_alloc=N_alloc, P=P, max_features_per_signal=mfs, max_signals_per_strategy=mss)


@pytest.fixture
def host(monkeypatch):
    """Sets the host's available memory and processor count, recording the
    order in which they are asked."""
    state = {"memory": 16 * 10**9, "cpus": 8, "calls": []}

    def memory():
        state["calls"].append("memory")
        value = state["memory"]
        if isinstance(value, Exception):
            raise value
        return value

    def cpus():
        state["calls"].append("cpus")
        return state["cpus"]

    monkeypatch.setattr(lr.hostsensing, "get_available_memory_bytes", memory)
    monkeypatch.setattr(lr.hostsensing, "get_cpu_count", cpus)
    return state


@pytest.mark.parametrize("memory, T, expected", [
    # (n_workers, t_batch, num_batches, tier_level)
    (16 * 10**9, 10**5, (2, 10**5, 1, 0)),
    (4 * 10**9, 10**5, (1, 50_000, 2, 1)),
    (2 * 10**9, 10**5 + 1, (1, 25_000, 5, 2)),
])
def test_worked_examples(host, memory, T, expected):
    host["memory"] = memory
    plan = lr.compute_search_plan(ExpressionType.SIGNAL, era(T=T))
    assert (plan.n_workers, plan.t_batch, plan.num_batches, plan.tier_level) == expected
    assert plan.full_batch_bytes == 12 * T * 500 * 8
    assert plan == (plan.n_workers, plan.t_batch, plan.num_batches, plan.full_batch_bytes,
                    plan.tier_level, ExpressionType.SIGNAL, T, 20, 500)
    assert type(plan).__name__ == "SearchPlan" and plan._fields[-3:] == ("T", "P", "N_alloc")


def test_not_even_one_row_fits(host):
    host["memory"] = 10**4
    with pytest.raises(MemoryError) as info:
        lr.compute_search_plan(ExpressionType.SIGNAL, era())
    assert str(info.value) == ("Insufficient memory: 7000 bytes available, 48000 bytes needed for "
                               "minimum 1-row batch with 12 arrays of 500 instruments.")


@pytest.mark.parametrize("has_state, expected", [(False, 13_600_000), (True, 14_400_000)])
def test_strategy_counts_member_signals_and_their_pnl(host, has_state, expected):
    plan = lr.compute_search_plan(ExpressionType.STRATEGY, era(T=1000, N_alloc=100, P=20), -1, has_state)
    assert plan.full_batch_bytes == expected


def test_signal_never_reads_the_strategy_fields(host):
    spec = NS(T=1000, N_alloc=100, P=20, max_features_per_signal=10)
    plan = lr.compute_search_plan(ExpressionType.SIGNAL, spec, reduction_has_state=True)
    assert plan.full_batch_bytes == 12 * 1000 * 100 * 8


@pytest.mark.parametrize("jobs", [0, -2])
def test_invalid_job_counts(host, jobs):
    with pytest.raises(ValueError) as info:
        lr.compute_search_plan(ExpressionType.SIGNAL, era(), jobs)
    assert str(info.value) == f"Invalid n_jobs={jobs}. Valid values: -1 (auto) or >= 1."
    assert host["calls"] == []


def test_text_expression_type_is_refused(host):
    with pytest.raises(ValueError) as info:
        lr.compute_search_plan("SIGNAL", era())
    assert str(info.value) == ("Invalid expression_type='SIGNAL'. Must be ExpressionType.SIGNAL or "
                               "ExpressionType.STRATEGY.")


@pytest.mark.parametrize("memory, jobs, expected_workers", [
    (10**12, -1, 8),   # one per processor
    (10**12, 64, 8),   # capped by the processors
    (10**12, 3, 3),
    (10**12, 1, 1),
    (11.2 * 10**9 / 0.7, 64, 2),  # capped by memory
    (4 * 10**9, 64, 1),  # any tier above 0 runs one worker
])
def test_worker_count(host, memory, jobs, expected_workers):
    host["memory"] = memory
    assert lr.compute_search_plan(ExpressionType.SIGNAL, era(), jobs).n_workers == expected_workers


def test_boundaries_are_inclusive(host):
    # usable memory exactly the whole period: tier 0
    host["memory"] = 6_857_143  # floor(x 0.7) = 4_800_000
    plan = lr.compute_search_plan(ExpressionType.SIGNAL, era(T=1000, N_alloc=50, mfs=10))
    assert plan.full_batch_bytes == 4_800_000 and plan.tier_level == 0
    # usable memory exactly one halving's batch: stops there
    host["memory"] = 3_428_572  # floor(x 0.7) = 2_400_000
    plan = lr.compute_search_plan(ExpressionType.SIGNAL, era(T=1000, N_alloc=50, mfs=10))
    assert (plan.t_batch, plan.tier_level) == (500, 1)


def test_no_instruments_is_tier_zero(host):
    plan = lr.compute_search_plan(ExpressionType.SIGNAL, era(N_alloc=0), 3)
    assert (plan.full_batch_bytes, plan.n_workers, plan.t_batch, plan.num_batches) == (0, 3, 10**5, 1)


def test_an_era_without_rows_is_refused(host):
    with pytest.raises(ValueError) as info:
        lr.compute_search_plan(ExpressionType.SIGNAL, era(T=0))
    assert str(info.value) == "T must be at least 1 to plan a search; got 0"


def test_host_errors_pass_through_memory_first(host):
    host["memory"] = RuntimeError("psutil is not installed")
    with pytest.raises(RuntimeError, match="psutil is not installed"):
        lr.compute_search_plan(ExpressionType.SIGNAL, era())
    assert host["calls"] == ["memory"]


def test_constants():
    assert (lr.SAFETY_MARGIN, lr.BYTES_PER_ELEMENT, lr.NUM_CONTEXT_ARRAYS) == (0.7, 8, 2)
    assert lr.compute_search_plan.__doc__.endswith("Compute the batch tier and worker count for a search.")
