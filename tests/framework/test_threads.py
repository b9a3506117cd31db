"""A stateless operator shared between threads: each call's result is made
from its own inputs, although the instance keeps one output buffer."""

import subprocess
import sys
import textwrap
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


# A child whose first look-up of numpy's contiguous-array call is slow and
# lets other threads run (as an import does). A second thread making the same
# first call meanwhile must wait without the interpreter lock, or neither
# call ever ends.
FIRST_CALLS = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    from brindlecap.functions.rotations.latitudinal.rank import batch_apply_3aa57128a46b as rank

    resolving = threading.Event()

    class SlowFinder:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy.ascontiguousarray":
                resolving.set()
                time.sleep(0.5)
            return None

    sys.meta_path.insert(0, SlowFinder())
    data = np.arange(12.0).reshape(3, 4)
    results = []

    def call():
        results.append(rank(data))

    first = threading.Thread(target=call)
    first.start()
    resolving.wait(30)
    second = threading.Thread(target=call)
    second.start()
    first.join()
    second.join()
    assert len(results) == 2 and all((r == results[0]).all() for r in results)
    print("ok")
""")


def test_first_calls_on_two_threads_while_a_lookup_lets_others_run():
    done = subprocess.run([sys.executable, "-c", FIRST_CALLS], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
