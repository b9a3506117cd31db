"""The row kernels of the ratio and spread families: through the call
protocol and the evaluator's rows without the interpreter lock they give,
bit for bit, what each class's own compute gives row by row, and they stand
for that compute only while it would run the package's own code. The
one-sided percentile trims keep their compute (a level that cannot place
the bound must raise at the first row with values, which a row kernel
cannot do); the protocol still gives what that compute gives."""

import sys
import types

import numpy as np
import pytest

from brindlecap.functions._typed_shapes import FunctionGraphNode
from brindlecap.functions.rotations import _kernels_14 as clip
from brindlecap.functions.rotations import _kernels_40 as ratio
from brindlecap.functions.rotations import _kernels_45 as spread
from brindlecap.opshelf import FunctionEntry, FunctionStore
from brindlecap.simulator_engine import _evaluator_driver as driver
from brindlecap.simulator_engine import formulacalc as fc

from .conftest import INF, NAN, assert_bits_equal, call

ONE_SIDED = sorted(n for n in vars(clip) if n.startswith("latitudinal_clip_")
                   and isinstance(getattr(clip, n), type)
                   and issubclass(getattr(clip, n), clip._LatitudinalOneSidePercentile))
RATIOS = sorted(n for n in vars(ratio) if n.startswith("latitudinal_ratio_"))
SPREADS = sorted(n for n in vars(spread) if n.startswith("latitudinal_spread_"))
OPERATORS = ([(clip, n) for n in ONE_SIDED] + [(ratio, n) for n in RATIOS]
             + [(spread, n) for n in SPREADS])
SIZES = [1, 2, 3, 17, 18, 300]
MODULE = "brindlecap_row_kernel_test_operators"


def test_the_families_are_complete():
    assert (len(ONE_SIDED), len(RATIOS), len(SPREADS)) == (12, 14, 11)


def old_compute(cls):
    """The class with its compute called from Python: the call protocol and
    the evaluator then run that compute row by row, as before the kernels."""
    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        return cls.compute(self, args, nan_masks, combined_nan_mask, output_buf, N)

    return type("Old_" + cls.__name__, (cls,), {"compute": compute})


def rows(rng, T, N):
    """Rows of random, tied and special values: NaN, both infinities, both
    zeros, huge and tiny magnitudes, rows with one value or none."""
    x = rng.normal(0.0, 3.0, (T, N))
    x[1::4] = np.round(x[1::4])  # ties
    x[2::4] = rng.choice([-1.0, 0.0, -0.0, 2.0], (len(x[2::4]), N))
    specials = np.array([NAN, INF, -INF, 0.0, -0.0, 1e300, -1e300, 5e-324, -5e-324])
    pick = rng.random((T, N)) < 0.2
    x[pick] = rng.choice(specials, pick.sum())
    x[3] = NAN
    if T > 4:
        x[4] = NAN
        x[4, N // 2] = 1.5
    if T > 5:
        x[5] = INF
    if T > 6:
        x[6] = -0.0
    return x


def universe(rng, T, N):
    u = (rng.random((T, N)) < 0.85).astype(np.float64)
    u[0] = 1.0
    return u


def instance(cls, p):
    return cls(N_alloc=None) if p is None else cls(p=p)


def levels(module):
    return (None, 0.0, 0.3, 0.5, 1.0) if module is clip else (None,)


@pytest.mark.parametrize("module, name", OPERATORS, ids=[n for _, n in OPERATORS])
def test_the_call_protocol_gives_what_the_compute_gives(rng, module, name):
    cls = getattr(module, name)
    old = old_compute(cls)
    for N in SIZES:
        x, u = rows(rng, 8, N), universe(rng, 8, N)
        for p in levels(module):
            new_op, old_op = instance(cls, p), instance(old, p)
            for t in range(x.shape[0]):
                got = call(new_op, x[t], universe=u[t] > 0)
                expected = call(old_op, x[t], universe=u[t] > 0)
                assert_bits_equal(got, expected, f"{name} N={N} p={p} row {t}")


def store_for(classes, n):
    mod = types.ModuleType(MODULE)
    store = FunctionStore(N_alloc=n)
    for key, cls in classes.items():
        setattr(mod, key, cls)
        store.add(FunctionEntry(name=key, function_type="rotation", module_path=MODULE,
                                class_name=key, param_schema=[{"name": "data_0", "type": "data"}]))
    return mod, store


def node(kind, value, *children):
    return FunctionGraphNode(type=kind, node=value, children=list(children), config=None)


def evaluate(graph, store, x, u, enabled):
    driver.enabled = enabled
    try:
        ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=u)
        result = fc.evaluate(graph, ctx, data_nan_features=None)
        return result.weights, driver.last_unlocked_rows
    finally:
        driver.enabled = True


@pytest.mark.parametrize("N", [2, 18, 300])
def test_chains_run_their_rows_unlocked_as_the_compute_runs_them(rng, N):
    # Every ratio and spread over the one before it, so that each kernel
    # reads another's output.
    kernels = [(m, n) for m, n in OPERATORS if m is not clip]
    chain = [kernels[i] for i in np.random.default_rng(N).permutation(len(kernels))]
    classes = {}
    for module, name in chain:
        classes["new_" + name] = getattr(module, name)
        classes["old_" + name] = old_compute(getattr(module, name))
    mod, store = store_for(classes, N)
    sys.modules[MODULE] = mod
    try:
        T = 40
        x, u = rows(rng, T, N), universe(rng, T, N)
        for start in range(0, len(chain), 6):
            part = chain[start:start + 6]
            new_graph = old_graph = node("feature", "x")
            for _, name in part:
                new_graph = node("rotation", "new_" + name, new_graph)
                old_graph = node("rotation", "old_" + name, old_graph)
            got, unlocked = evaluate(new_graph, store, x, u, True)
            expected, _ = evaluate(old_graph, store, x, u, False)
            assert unlocked == T, [name for _, name in part]
            assert got.tobytes() == expected.tobytes(), [name for _, name in part]
    finally:
        del sys.modules[MODULE]


@pytest.mark.parametrize("module, name", [(ratio, RATIOS[0]), (spread, SPREADS[0])])
def test_a_replaced_selector_is_the_one_called(monkeypatch, module, name):
    op = getattr(module, name)(N_alloc=4)
    seen = []

    def selector(args, output_buf, which, N):
        seen.append(which)
        output_buf[:N] = 7.0
        return 0

    monkeypatch.setattr(module, "_compute_inner_1", selector)
    got = call(op, np.arange(4.0))
    assert_bits_equal(got, np.full(4, 7.0))
    assert seen == [op.compute.__defaults__[0]]
    monkeypatch.undo()
    assert not np.array_equal(call(op, np.arange(4.0)), np.full(4, 7.0))


def test_a_one_sided_trim_reads_its_attributes_at_every_call():
    x = np.array([5.0, NAN, 1.0, 3.0, 2.0, 4.0, 10.0])
    op = clip.latitudinal_clip_7869cc(p=0.9)
    assert_bits_equal(call(op, x), [5, NAN, 1, 3, 2, 4, NAN])
    op._mode = "clip"
    assert_bits_equal(call(op, x), [5, NAN, 1, 3, 2, 4, 7.5])
    op._method = "nearest"
    assert_bits_equal(call(op, x), [5, NAN, 1, 3, 2, 4, 5])
    op._side, op._p = "lesser", 0.1
    assert_bits_equal(call(op, x), [5, NAN, 1, 3, 2, 4, 10])

    class Text(str):
        # A text whose comparison is Python code still decides the treatment.
        def __eq__(self, other):
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    op._mode = Text("retain")
    assert_bits_equal(call(op, x), [NAN, NAN, 1, NAN, NAN, NAN, NAN])


@pytest.mark.parametrize("p, error", [(NAN, ValueError), (INF, OverflowError), (-INF, OverflowError)])
def test_an_unplaceable_level_raises_through_the_protocol(p, error):
    op = clip.latitudinal_clip_e3e4ce(p=0.5)
    op._p = p
    # A row without values has no bound to place: it comes back all NaN.
    assert_bits_equal(call(op, np.full(3, NAN)), np.full(3, NAN))
    with pytest.raises(error, match="^cannot convert float (NaN|infinity) to integer$"):
        call(op, np.array([1.0, 2.0, 3.0]))
