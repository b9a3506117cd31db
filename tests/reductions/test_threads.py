"""A stateful reduction shared between threads: a row call running without the
interpreter lock never reads arrays that a restore in another thread frees,
and calls and restores are seen whole.

The race runs in a child process: before the reduction held its arrays across
the unlocked section it crashed the interpreter."""

import subprocess
import sys
import textwrap
from wait_support import DEADLINE  # noqa: E402

RACE = textwrap.dedent("""
    import threading
    import numpy as np
    from brindlecap.functions.reductions import _kernels_35, _kernels_54

    def race(make, A, N, rows):
        op = make()
        f, pnl = np.ones((A, N)), np.ones(A)
        for _ in range(3):
            op(f, np.empty(N), pnl)
        saved = op.get_state()
        errors = []

        def calls():
            try:
                out = np.empty(N)
                for _ in range(rows):
                    op(f, out, pnl)
            except BaseException as e:
                errors.append(e)

        def restores():
            try:
                for i in range(rows):
                    op.set_state(saved)
                    if i % 20 == 0:
                        op.reset_state()
            except BaseException as e:
                errors.append(e)

        threads = [threading.Thread(target=calls), threading.Thread(target=restores)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors, errors
        return op

    A, W, N = 4000, 64, 4
    for _ in range(3):
        op = race(lambda: _kernels_54.statistical_volatility_f7e034(window=W, invert=False,
                                                                    N_alloc=N, A=A), A, N, 300)
        # Each call and each restore was seen whole: the running sums are the
        # sums of the ring they belong to.
        assert np.array_equal(op._running_sum, op._pnl_buffer.sum(axis=1))
        op = race(lambda: _kernels_35.statistical_quality_ff249d(W, 8, N, A), A, N, 200)
        assert np.array_equal(op._running_sum, op._pnl_buffer.sum(axis=1))
    print("clean")
""")


def test_calls_and_restores_from_two_threads_run_clean():
    run = subprocess.run([sys.executable, "-c", RACE], capture_output=True, text=True,
                         timeout=DEADLINE)
    assert run.returncode == 0, (run.returncode, run.stderr[-3000:])
    assert run.stdout.strip() == "clean"
