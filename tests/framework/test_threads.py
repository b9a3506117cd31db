"""A stateless operator shared between threads: each call's result is made
from its own inputs, although the instance keeps one output buffer."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from brindlecap.functions.rotations import _kernels_29

from .conftest import Context
from wait_support import DEADLINE  # noqa: E402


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


# A child in which the first look-up of a name a native call needs is slow and
# lets other threads run, as a module's own attribute hook or an import
# through a replaced `__import__` (the template sandbox installs one) may. A
# second thread making the same first call meanwhile must wait without holding
# the interpreter lock, or neither call ever ends.
FIRST_CALLS = textwrap.dedent("""
    import builtins, importlib, sys, threading, time, types
    import numpy as np

    module, function, slowed, argument = sys.argv[1:5]
    call_it = getattr(importlib.import_module(module), function)
    value = eval(argument)
    resolving = threading.Event()
    real_import = builtins.__import__
    owner_name, attribute = slowed.rsplit(".", 1)

    def slow_down():
        resolving.set()
        time.sleep(0.5)

    def slow_import(name, *args, **kwargs):
        if name == slowed and not resolving.is_set():
            slow_down()
        return real_import(name, *args, **kwargs)

    class SlowModule(types.ModuleType):
        def __getattribute__(self, name):
            if name == attribute and not resolving.is_set():
                slow_down()
            return super().__getattribute__(name)

    builtins.__import__ = slow_import
    sys.modules[owner_name].__class__ = SlowModule
    results = []

    def call():
        results.append(call_it(value))

    first = threading.Thread(target=call)
    first.start()
    assert resolving.wait(30), "the native call never looked the name up"
    second = threading.Thread(target=call)
    second.start()
    first.join()
    second.join()
    assert len(results) == 2
    print("ok")
""")


@pytest.mark.parametrize("module, function, slowed, argument", [
    ("brindlecap.functions.rotations.latitudinal.rank", "batch_apply_3aa57128a46b",
     "numpy.ascontiguousarray", "np.arange(12).reshape(3, 4)"),  # integers: converted
    ("brindlecap.simulator_engine.backtest", "_fingerprint_value", "dataclasses.is_dataclass",
     "object()"),
], ids=["cross-sectional matrix", "era configuration fingerprint"])
def test_first_calls_on_two_threads_while_a_lookup_lets_others_run(module, function, slowed,
                                                                   argument):
    done = subprocess.run([sys.executable, "-c", FIRST_CALLS, module, function, slowed, argument],
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "ok"
