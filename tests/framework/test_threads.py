"""A stateless operator shared between threads: each call's result is made
from its own inputs, although the instance keeps one output buffer."""

import threading

import numpy as np

from brindlecap.functions.rotations import _kernels_29

from .conftest import Context


def test_each_thread_gets_the_result_of_its_own_row():
    n = 1 << 16  # long rows run without the interpreter lock
    op = _kernels_29.numerical_scale_3108bd(0.5, N_alloc=n)
    ctx = Context(np.ones((1, n), dtype=bool))
    wrong = []

    def work(value):
        x = np.full(n, value)
        for _ in range(120):
            out = op(x, context=ctx)
            if not (out == value + 0.5).all():
                wrong.append(value)

    threads = [threading.Thread(target=work, args=(v,)) for v in (1.0, 2.0, 3.0)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not wrong
