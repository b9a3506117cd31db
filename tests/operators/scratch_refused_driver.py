"""A group operator whose bucketing scratch the system refuses, in a process
of its own: the address space is capped just before the row runs, leaving
room for what the call itself makes (its result row, an instance's first
buffers) but not for the scratch.

    python scratch_refused_driver.py {call|compute|driver|python}

Prints the repr of (the error chain as "Class: text" lines or None, the
warnings given, the evaluation's native plan)."""

import os
import resource
import sys
import warnings

import numpy as np

N = 1 << 21
_, HARD = resource.getrlimit(resource.RLIMIT_AS)


def vm_size():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def leave_room():
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 12 * N, HARD))


class Mask:
    """A context that caps the address space when its mask is read within a
    row, once the evaluation (or the call) has made what it holds."""

    armed = in_row = False
    _day = 0

    @property
    def current_day_index(self):
        return self._day

    @current_day_index.setter
    def current_day_index(self, value):
        self.in_row = self.armed
        self._day = value

    @property
    def universe_mask(self):
        if self.in_row:
            leave_room()
        return self._mask

    @universe_mask.setter
    def universe_mask(self, value):
        self._mask = value


def outcome(run):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            run()
            chain = None
        except Exception as exc:
            chain = []
            while exc is not None:
                chain.append(f"{type(exc).__name__}: {exc}")
                exc = exc.__cause__
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))
    return chain, [str(w.message) for w in caught]


def main(path):
    from brindlecap.functions.rotations import _kernels_42

    name = "collection_moments_0a61bb"
    x, groups = np.ones(N), np.zeros(N)
    plan = []
    if path == "call":
        op = getattr(_kernels_42, name)(N_alloc=N)
        ctx = Mask()
        ctx.universe_mask = np.ones((1, N), dtype=np.uint8)
        op(x, groups, context=ctx)  # the instance's buffers made at N
        ctx.armed = ctx.in_row = True
        result = outcome(lambda: op(x, groups, context=ctx))
    elif path == "compute":
        op = getattr(_kernels_42, name)(N_alloc=N)
        out, combined = np.empty(N), np.zeros(N, np.uint8)
        masks = [np.zeros(N, np.uint8)] * 2

        def run():
            leave_room()
            op.compute([x, groups], masks, combined, out, N)
        result = outcome(run)
    else:
        from brindlecap.functions._typed_shapes import FunctionGraphNode as Node
        from brindlecap.opshelf import FunctionEntry, FunctionStore
        from brindlecap.simulator_engine import _evaluator_driver as driver
        from brindlecap.simulator_engine import formulacalc as fc

        class Context(Mask, fc.EvaluationContext):
            pass

        store = FunctionStore(N_alloc=N)
        store.add(FunctionEntry(name=name, function_type="rotation", module_path=_kernels_42.__name__,
                                class_name=name, param_schema=[{"name": "data_0", "type": "data"},
                                                               {"name": "data_1", "type": "data"}]))
        graph = Node(type="rotation", node=name, children=[
            Node(type="feature", node="x", children=[]), Node(type="feature", node="g", children=[])])
        driver.enabled = path == "driver"
        ctx = Context((x[None, :], groups[None, :]), {"x": 0, "g": 1}, registry=store,
                      universe=np.ones((1, N)))
        ctx.armed = True
        result = outcome(lambda: fc.evaluate(graph, ctx, data_nan_features=None))
        plan = list(driver.last_plan)
    print(repr((*result, plan)))


if __name__ == "__main__":
    main(sys.argv[1])
