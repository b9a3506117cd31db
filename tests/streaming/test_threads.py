"""One streaming operator shared between threads: calls, restores, resets and
checkpoints of the instance are serialised, so rows long enough to run without
the interpreter lock are neither lost nor torn."""

import threading

import numpy as np
import pytest

from brindlecap.functions.rotations import (_kernels_02, _kernels_03, _kernels_04, _kernels_08,
                                             _kernels_09, _kernels_10)

from .conftest import Context, Utility

N = 8192  # long enough that every call runs its kernel without the interpreter lock

OPERATORS = [
    pytest.param(lambda: _kernels_09.longitudinal_accumulators_25c7fb(5, N), id="running-sum"),
    pytest.param(lambda: _kernels_08.longitudinal_higher_moments_0aa509(5, N), id="moments"),
    pytest.param(lambda: _kernels_02.longitudinal_tandemscan_ebdb3f(5, N), id="sorted-window"),
    pytest.param(lambda: _kernels_04.longitudinal_ticks_00a7b9(5, N), id="ticks"),
    pytest.param(lambda: _kernels_10.longitudinal_quantile_6800c8(5, N), id="quantile"),
    pytest.param(lambda: _kernels_03.longitudinal_pairspan_5c9dcb(5, N), id="macd"),
]


def _row():
    x = np.linspace(-3.0, 5.0, N)
    x[::7] = np.nan
    return x


def _in_threads(*targets):
    errors = []

    def guarded(fn):
        try:
            fn()
        except BaseException as e:  # reported in the test thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(fn,)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def _same_state(a, b):
    sa, sb = a.get_state(), b.get_state()
    assert sa.keys() == sb.keys()
    for k in sa:
        va, vb = sa[k], sb[k]
        if isinstance(va, dict):
            for kk in va:
                assert np.asarray(va[kk]).tobytes() == np.asarray(vb[kk]).tobytes(), (k, kk)
        elif isinstance(va, list):
            assert va == vb, k
        else:
            assert np.asarray(va).tobytes() == np.asarray(vb).tobytes(), k


@pytest.mark.parametrize("make", OPERATORS)
def test_two_threads_calling_one_operator_lose_no_row(make):
    shared, serial = make(), make()
    x, ctx = _row(), Context(np.ones((1, N), dtype=bool))
    rows = 400

    def work():
        for _ in range(rows):
            shared(x, context=ctx) if shared.arity == 1 else shared(x, x, context=ctx)

    _in_threads(work, work)
    for _ in range(2 * rows):
        serial(x, context=ctx) if serial.arity == 1 else serial(x, x, context=ctx)
    # Every row is the same, so the order the threads took them in does not
    # matter: the shared operator must stand where 2 * rows calls leave it.
    _same_state(shared, serial)


def test_calls_restores_resets_and_checkpoints_interleave_whole():
    """Every operation of one thread is seen whole by the others: the state at
    the end is one that a serial run of the same row reaches."""
    op = _kernels_09.longitudinal_accumulators_25c7fb(3, N)
    x, ctx = _row(), Context(np.ones((1, N), dtype=bool))
    for _ in range(4):
        op(x, context=ctx)
    saved = op.get_state()
    store = Utility()

    def calls():
        for _ in range(300):
            op(x, context=ctx)

    def restores():
        for i in range(150):
            op.set_state(saved)
            if i % 10 == 0:
                op.checkpoint(store)
                assert op.recover(store) is True
            if i % 25 == 0:
                op._reset()

    _in_threads(calls, restores)
    state = op.get_state()
    reference = _kernels_09.longitudinal_accumulators_25c7fb(3, N)
    for _ in range(state["head"] if state["head"] < 3 else 3 + state["head"] % 3):
        reference(x, context=ctx)
    # The ring holds one value per slot; a reference advanced to the same slot
    # and fill holds the same arrays.
    ref = reference.get_state()
    assert state["count"] == ref["count"]
    assert np.array_equal(state["nobs"], ref["nobs"])
    assert np.array_equal(state["running_sum"], ref["running_sum"], equal_nan=True)
    assert np.array_equal(np.roll(state["ring"], -(state["head"] % 3), axis=0),
                          np.roll(ref["ring"], -(ref["head"] % 3), axis=0), equal_nan=True)


def test_a_python_compute_may_use_its_own_instance_while_called():
    """The instance lock is re-entrant: a subclass whose compute reads its own
    state does not wait for itself."""
    base = _kernels_09.longitudinal_accumulators_25c7fb

    class Peeking(base):
        seen = []

        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            type(self).seen.append(self.get_state()["head"])
            return base.compute(self, args, nan_masks, combined_nan_mask, output_buf, N)

    op = Peeking(3, 4)
    ctx = Context(np.ones((1, 4), dtype=bool))
    for _ in range(3):
        op(np.ones(4), context=ctx)
    assert Peeking.seen == [0, 1, 2]
