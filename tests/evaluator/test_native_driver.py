import importlib
import types
import warnings

import numpy as np
import pytest

from brindlecap.functions.rotations._boilerplate import RotationBase
from brindlecap.opshelf import FunctionEntry, FunctionStore
from brindlecap.simulator_engine import _evaluator_driver as driver
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine._types import FunctionExecutionError

from .conftest import feat, lit, random_data, rot
from wait_support import DEADLINE  # noqa: E402

N_COLS = 17


def kernel_modules():
    import pkgutil

    import brindlecap.functions.rotations as rotations

    return sorted(m.name for m in pkgutil.iter_modules(rotations.__path__) if m.name.startswith("_kernels_"))


def native_operators():
    found = []
    for mod_name in kernel_modules():
        try:
            mod = importlib.import_module("brindlecap.functions.rotations." + mod_name)
        except ImportError:
            continue
        for name in sorted(dir(mod)):
            cls = getattr(mod, name)
            if not (isinstance(cls, type) and issubclass(cls, RotationBase)) or name.startswith("_"):
                continue
            arity = getattr(cls, "arity", None)
            if not isinstance(arity, int) or not 1 <= arity <= 3 or not hasattr(cls, "_name"):
                continue
            # Operators that need a window get one (3) as an int child.
            for window in (None, 3):
                try:
                    cls(N_alloc=N_COLS) if window is None else cls(window=window, N_alloc=N_COLS)
                except Exception:
                    continue
                found.append((mod.__name__, name, arity, window))
                break
    return found


OPERATORS = native_operators()


def store_for(ops, n=N_COLS):
    s = FunctionStore(N_alloc=n)
    for module, name, arity, window in ops:
        schema = [{"name": f"data_{i}", "type": "data"} for i in range(arity)]
        if window is not None:
            schema.append({"name": "window", "type": "int"})
        s.add(FunctionEntry(name=name, function_type="rotation", module_path=module, class_name=name,
                            param_schema=schema))
    return s


def inputs(seed, T=24, N=N_COLS):
    rng = np.random.default_rng(seed)
    feats = {}
    for k in range(3):
        x = random_data(rng, T, N, nan=0.1, inf=0.03)
        x[3, :4] = [0.0, -0.0, 1e300, -1e300]
        x[4] = np.nan
        x[:, 5] = 5e-324
        feats[f"x{k}"] = x
    u = (rng.random((T, N)) < 0.8).astype(np.float64)
    u[rng.random((T, N)) < 0.05] = np.nan
    u[1, 2] = np.inf
    return feats, u


def run(graph, store, feats, u, enabled):
    driver.enabled = enabled
    try:
        ctx = fc.EvaluationContext(tuple(feats.values()), {k: i for i, k in enumerate(feats)}, registry=store,
                                   universe=u)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = fc.evaluate(graph, ctx, data_nan_features=None)
        return result, ctx, [str(w.message) for w in caught], list(driver.last_plan)
    finally:
        driver.enabled = True


def outcome(graph, store, feats, u, enabled):
    try:
        return run(graph, store, feats, u, enabled), None
    except Exception as exc:  # compared between the two paths
        return None, (type(exc), str(exc))


def assert_same_state(a, b):
    # States nest: a window's arrays and counters may sit in a dictionary of their own.
    if isinstance(a, dict):
        assert isinstance(b, dict) and a.keys() == b.keys()
        for k in a:
            assert_same_state(a[k], b[k])
    elif isinstance(a, np.ndarray):
        assert_same(a, b)
    else:
        assert a == b or (a != a and b != b)


def assert_same(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("module, name, arity, window", OPERATORS, ids=[o[1] for o in OPERATORS])
def test_native_driver_equals_the_python_call_path(module, name, arity, window, generic_only):
    store = store_for([(module, name, arity, window)])
    feats, u = inputs(sum(map(ord, name)))
    extra = [] if window is None else [lit(window)]
    leaves = [feat(f"x{i}") for i in range(arity)]
    # Directly over features, and chained over itself with a shared child.
    inner = rot(name, *leaves, *extra)
    for graph in (rot(name, *leaves, *extra), rot(name, *([inner] * arity), *extra)):
        got, failure = outcome(graph, store, feats, u, True)
        got_off, failure_off = outcome(graph, store, feats, u, False)
        # An operator that needs inputs these graphs lack (option quotes, say)
        # must fail the same way on both paths.
        assert failure == failure_off
        if failure is not None:
            continue
        native, nctx, nwarn, plan = got
        python, pctx, pwarn, plan_off = got_off
        assert plan_off == []
        assert_same(native.weights, python.weights)
        assert_same(nctx.registers, pctx.registers)
        assert nwarn == pwarn
        assert native.states.keys() == python.states.keys()
        for key in native.states:
            a, b = native.states[key].data, python.states[key].data
            assert_same_state(a, b)


def test_compute_overridden_in_python_takes_the_python_path(store):
    from brindlecap.functions.rotations import _kernels_29 as k29

    calls = []

    class Spy(k29.numerical_scale_3108bd):
        def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
            calls.append(1)
            return super().compute(args, nan_masks, combined_nan_mask, output_buf, N)

    import sys
    import types
    mod = types.ModuleType("brindlecap_evaluator_spy_ops")
    mod.Spy = Spy
    sys.modules[mod.__name__] = mod
    try:
        store.add(FunctionEntry(name="spy", function_type="rotation", module_path=mod.__name__, class_name="Spy",
                                param_schema=[{"name": "data_0", "type": "data"}]))
        x = np.arange(12.0).reshape(4, 3)
        ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones((4, 3)))
        w = fc.evaluate(rot("spy", feat("x")), ctx).weights
        np.testing.assert_array_equal(w, x)
        assert len(calls) == 4 and driver.last_plan == []
        ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones((4, 3)))
        fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx)
        assert driver.last_plan == ["root"]
    finally:
        del sys.modules[mod.__name__]


def test_native_node_state_after_the_run(store):
    x = np.arange(12.0).reshape(4, 3)
    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones((4, 3)))
    calls = {}

    real = store.create_instance

    def keep(name, **kw):
        calls[name] = real(name, **kw)
        return calls[name]

    store.create_instance = keep
    fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx)
    inst = calls["numerical_scale_3108bd"]
    assert inst._n_alloc == 3
    np.testing.assert_array_equal(inst._output_buf, x[-1])
    np.testing.assert_array_equal(inst._combined_nan_buf, np.zeros(3, dtype=np.uint8))


def test_a_bad_mask_fails_as_the_python_path_does(store):
    x = np.ones((3, 4))
    for enabled in (True, False):
        driver.enabled = enabled
        try:
            ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones((3, 4)),
                                       universe_mask=np.ones((3, 2), dtype=np.uint8))
            with pytest.raises(FunctionExecutionError) as info:
                fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx)
            assert str(info.value) == ("Function 'numerical_scale_3108bd' failed at row 0: Rotation "
                                       "'numerical_scale_3108bd' universe_mask columns 2 are smaller than N=4")
        finally:
            driver.enabled = True


class MaskSwitch(RotationBase):
    """A Python-path operator that replaces the context's universe mask on
    row 2 (with columns 0 and 2 outside from then on)."""

    _name = "mask_switch"
    arity = 1

    def __call__(self, x, context=None):
        if context.current_day_index == 2:
            mask = context.universe_mask.copy()
            mask[:, [0, 2]] = 0
            context.universe_mask = mask
        return np.array(x, dtype=np.float64)


def add_python_operator(store, monkeypatch, cls):
    """Registers a one-input operator class of this file under its _name."""
    import sys
    import types

    mod = types.ModuleType("brindlecap_evaluator_" + cls._name + "_ops")
    setattr(mod, cls.__name__, cls)
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    store.add(FunctionEntry(name=cls._name, function_type="rotation", module_path=mod.__name__,
                            class_name=cls.__name__, param_schema=[{"name": "data_0", "type": "data"}]))


def test_mid_run_changes_by_a_python_node_are_seen(store, monkeypatch):
    add_python_operator(store, monkeypatch, MaskSwitch)
    x = np.arange(20.0).reshape(5, 4)
    graph = rot("numerical_combine_d65e04", rot("mask_switch", feat("x")), rot("numerical_scale_3108bd", feat("x")))
    out = {}
    for enabled in (True, False):
        driver.enabled = enabled
        try:
            ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones((5, 4)))
            out[enabled] = fc.evaluate(graph, ctx).weights
        finally:
            driver.enabled = True
    assert_same(out[True], out[False])
    assert np.isnan(out[True][2:, [0, 2]]).all() and not np.isnan(out[True][:2]).any()


def test_threads_with_their_own_contexts(store):
    import threading

    rng = np.random.default_rng(3)
    x = random_data(rng, 30, 9000, nan=0.05, inf=0.01)
    graph = rot("numerical_combine_d65e04", rot("numerical_scale_3108bd", feat("x")),
                rot("numerical_scale_56ff32", feat("x")))
    expected = fc.evaluate(graph, fc.EvaluationContext((x,), {"x": 0}, registry=store,
                                                       universe=np.ones(x.shape))).weights
    results = [None] * 4

    def work(i):
        ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))
        results[i] = fc.evaluate(graph, ctx).weights

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert_same(r, expected)


@pytest.fixture
def protocol_calls(monkeypatch):
    """The class names of the instances the call protocol is called on, in turn."""
    calls = []
    original = RotationBase.__call__

    def spy(self, *args, **kwargs):
        calls.append(type(self).__name__)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(RotationBase, "__call__", spy)
    return calls


def test_a_spy_on_the_call_protocol_sees_every_call(store, protocol_calls):
    calls = protocol_calls
    x = np.arange(6.0).reshape(3, 2)
    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones((3, 2)))
    w = fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx).weights
    np.testing.assert_array_equal(w, x)
    assert calls == ["numerical_scale_3108bd"] * 3 and driver.last_plan == []


def test_compute_in_the_instance_dict_takes_the_python_path(store, monkeypatch):
    made = []
    real = store.create_instance

    def make(name, **kw):
        inst = real(name, **kw)
        inst.compute = lambda args, masks, combined, out, n: (out.__setitem__(slice(None), 7.0), 0)[1]
        made.append(inst)
        return inst

    monkeypatch.setattr(store, "create_instance", make)
    ctx = fc.EvaluationContext((np.ones((2, 2)),), {"x": 0}, registry=store, universe=np.ones((2, 2)))
    w = fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx).weights
    np.testing.assert_array_equal(w, np.full((2, 2), 7.0))
    assert driver.last_plan == []


@pytest.mark.parametrize("own_arity", [2, 1])
def test_an_instance_arity_is_honoured_as_the_call_protocol_honours_it(store, monkeypatch, own_arity):
    # The protocol reads the instance's arity on every call: one that is not
    # the number of inputs fails the call on both paths alike.
    real = store.create_instance

    def make(name, **kw):
        inst = real(name, **kw)
        inst.arity = own_arity
        return inst

    monkeypatch.setattr(store, "create_instance", make)
    graph = rot("numerical_scale_3108bd", feat("x"))
    x, u = np.arange(12.0).reshape(3, 4), np.ones((3, 4))
    got = [outcome(graph, store, {"x": x}, u, enabled) for enabled in (True, False)]
    if own_arity == 1:
        (native, _), (python, _) = got
        assert_same(native[0].weights, python[0].weights)
    else:
        assert got[0][0] is None and got[0][1] == got[1][1]
        assert "expects 2 data args, got 1" in got[0][1][1]


def both_paths(store, monkeypatch, adjust, observe):
    """observe(instances made) with the native driver on and off, each
    instance the store makes passed to adjust(name, instance) first."""
    outcomes = {}
    for enabled in (True, False):
        made = []
        real = store.create_instance

        def make(name, **kw):
            inst = real(name, **kw)
            adjust(name, inst)
            made.append(inst)
            return inst

        monkeypatch.setattr(store, "create_instance", make)
        driver.enabled = enabled
        try:
            outcomes[enabled] = observe(made)
        finally:
            driver.enabled = True
            monkeypatch.undo()
    return outcomes


@pytest.mark.parametrize("tamper, error", [
    (lambda inst: setattr(inst, "_output_buf", np.zeros(3)), None),
    (lambda inst: inst._output_buf is None or inst._output_buf.setflags(write=False), None),
    (lambda inst: setattr(inst, "_n_alloc", 5), FunctionExecutionError),
], ids=["replaced_buffer", "read_only_buffer", "wrong_n_alloc"])
def test_failure_and_buffer_parity(store, monkeypatch, tamper, error):
    x = np.arange(12.0).reshape(4, 3)

    def adjust(name, inst):
        inst(np.zeros(3), context=type("C", (), {"universe_mask": np.ones((1, 3), bool),
                                                  "current_day_index": 0})())
        tamper(inst)

    def observe(made):
        ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones((4, 3)))
        try:
            return ("ok", fc.evaluate(rot("numerical_scale_3108bd", feat("x")), ctx).weights.tobytes(),
                    made[0]._output_buf.tobytes(), made[0]._output_buf.flags.writeable)
        except Exception as exc:  # noqa: BLE001 - compared between the two paths
            return ("error", type(exc).__name__, str(exc), ctx.current_day_index)

    outcomes = both_paths(store, monkeypatch, adjust, observe)
    assert outcomes[True] == outcomes[False]
    if error is not None:
        assert outcomes[True][1] == error.__name__


# Operators whose rows need no Python step: a graph of them runs its whole
# row loop with the interpreter lock released.
def unlocked_graph():
    x = feat("x")
    return rot("numerical_scale_56ff32", rot("numerical_scale_3108bd", rot("numerical_scale_56ff32", x)))


def unlocked_context(store, x):
    return fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))


def test_unlocked_rows_on_several_threads_equal_one_thread_and_the_python_path(store):
    import threading

    rng = np.random.default_rng(11)
    x = random_data(rng, 400, 50, nan=0.1, inf=0.03)
    graph = unlocked_graph()
    ctx = unlocked_context(store, x)
    expected = fc.evaluate(graph, ctx).weights
    assert driver.last_unlocked_rows == 400 and ctx.current_day_index == 399
    python_ctx = unlocked_context(store, x)
    python = run_python_path(graph, python_ctx)
    assert_same(expected, python)
    assert_same(ctx.registers, python_ctx.registers)
    assert ctx.current_day_index == python_ctx.current_day_index
    results = [None] * 6
    barrier = threading.Barrier(len(results))

    def work(i):
        c = unlocked_context(store, x)
        barrier.wait()
        for _ in range(5):
            results[i] = (fc.evaluate(graph, c).weights, c.registers.copy(), c.current_day_index)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for weights, registers, day in results:
        assert_same(weights, expected)
        assert_same(registers, ctx.registers)
        assert day == 399


def run_python_path(graph, ctx):
    driver.enabled = False
    try:
        return fc.evaluate(graph, ctx).weights
    finally:
        driver.enabled = True


def test_another_thread_runs_while_a_long_evaluation_does(store):
    import threading
    import time

    x = np.random.default_rng(5).standard_normal((200_000, 8))
    ctx = unlocked_context(store, x)

    def run_beside_one_evaluation():
        evaluated = threading.Event()
        began = threading.Event()
        progress = {}

        def other():
            # time.sleep(0) hands the interpreter back on every step, so each
            # step needs the lock only briefly: it can progress only while the
            # evaluation does not hold it (the interpreter's own switches, every
            # few milliseconds, would give it a handful of steps, not 200).
            began.set()
            for _ in range(200):
                time.sleep(0)
            progress["before_the_end"] = not evaluated.is_set()

        thread = threading.Thread(target=other)
        thread.start()
        began.wait()
        fc.evaluate(unlocked_graph(), ctx)
        evaluated.set()
        thread.join()
        assert driver.last_unlocked_rows == len(x)
        return progress["before_the_end"]

    # On a busy machine the other thread may be given no core during one
    # evaluation: evaluations follow one another until one has it run
    # through, within a generous bound. With the lock held throughout, none
    # would.
    deadline = time.monotonic() + DEADLINE
    while not run_beside_one_evaluation():
        assert time.monotonic() < deadline, "no other thread ran while an evaluation did"


class Forward(RotationBase):
    """A Python node: forwards its input."""

    _name = "forward"
    arity = 1

    def __call__(self, x, context=None):
        return np.array(x, dtype=np.float64)


@pytest.mark.parametrize("graph, unlocked_rows", [
    (lambda: unlocked_graph(), 6),
    # A Python node anywhere keeps the whole loop on the interpreter.
    (lambda: rot("numerical_scale_3108bd", rot("forward", feat("x"))), 0),
    # Windows and products step their parameters from row to row natively.
    (lambda: rot(PRODUCT, rot(MEAN, feat("x"), lit(3)), rot("latitudinal_rank_688068", feat("x"))), 6),
    # A window whose parameters only its Python-side step can advance keeps
    # the loop on the interpreter.
    (lambda: rot("numerical_scale_3108bd", rot(PYTHON_STEPPED, feat("x"), lit(3))), 0),
], ids=["all_native", "python_node", "stepped_natively", "stepped_by_python"])
def test_which_graphs_run_their_rows_unlocked(monkeypatch, graph, unlocked_rows):
    store = window_store(3)
    add_python_operator(store, monkeypatch, Forward)
    x = np.arange(18.0).reshape(6, 3)
    ctx = unlocked_context(store, x)
    w = fc.evaluate(graph(), ctx).weights
    ran_unlocked = driver.last_unlocked_rows
    python_ctx = unlocked_context(store, x)
    assert_same(w, run_python_path(graph(), python_ctx))
    assert ctx.current_day_index == python_ctx.current_day_index == 5
    assert ran_unlocked == unlocked_rows


PRODUCT = "numerical_combine_d65e04"
MEAN = "longitudinal_accumulators_25c7fb"
PYTHON_STEPPED = "longitudinal_ticks_00a7b9"


def window_store(n):
    """The operators of these graphs, made for n columns."""
    by_name = {o[1]: o for o in OPERATORS}
    return store_for([by_name[k] for k in (PRODUCT, MEAN, PYTHON_STEPPED, "latitudinal_rank_688068",
                                           "numerical_scale_3108bd", "numerical_scale_56ff32")], n)


@pytest.mark.parametrize("head", [0, 2**63 - 4], ids=["fresh", "counter_bound_reached_on_row_3"])
def test_window_stepped_unlocked_equals_the_python_path(monkeypatch, head):
    store = window_store(5)
    x = random_data(np.random.default_rng(2), 8, 5, nan=0.1, inf=0.03)

    def adjust(name, inst):
        if name == MEAN:
            inst._head = head

    def observe(made):
        ctx = unlocked_context(store, x)
        try:
            got = ("ok", fc.evaluate(rot(PRODUCT, rot(MEAN, feat("x"), lit(3)), feat("x")), ctx).weights.tobytes())
        except Exception as exc:  # noqa: BLE001 - compared between the two paths
            got = ("error", type(exc).__name__, str(exc))
        mean = next(i for i in made if type(i).__name__ == MEAN)
        return (got, ctx.current_day_index, ctx.registers.tobytes(), mean._head, mean._count,
                mean._ring.tobytes(), mean._nobs.tobytes())

    outcomes = both_paths(store, monkeypatch, adjust, observe)
    assert outcomes[True] == outcomes[False]
    assert outcomes[True][0][0] == ("ok" if head == 0 else "error")
    if head:
        assert outcomes[True][1] == 3 and "window counters out of range" in outcomes[True][0][2]


def float_mask(kind):
    """A float64 universe mask of 0.0 and 1.0 (as the batch orchestrator
    hands on the universe itself), or one with another value in row 3."""
    mask = np.ones((6, 3))
    mask[1, 0] = mask[4, 2] = 0.0
    mask[2, 1] = -0.0
    if kind != "binary":
        mask[3, 1] = {"half": 0.5, "nan": np.nan, "two": 2.0}[kind]
    return mask


@pytest.mark.parametrize("kind, unlocked_rows", [
    ("binary", 6), ("half", 0),
    # An operator takes a float mask's row through its generic mask step,
    # which stores 1 - row into its uint8 mask as numpy assigns: NaN cast to
    # an integer warns there, on both paths. The NaN is what this case is
    # about.
    pytest.param("nan", 0, marks=pytest.mark.filterwarnings(
        "ignore:invalid value encountered in cast:RuntimeWarning")),
    ("two", 0)])
def test_a_float_mask_of_zeros_and_ones_runs_natively(monkeypatch, kind, unlocked_rows):
    store = window_store(3)
    x = random_data(np.random.default_rng(4), 6, 3, nan=0.1, inf=0.03)
    graph = lambda: rot(PRODUCT, rot(MEAN, feat("x"), lit(3)), rot("latitudinal_rank_688068", feat("x")))  # noqa: E731

    def context():
        return fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones(x.shape),
                                    universe_mask=float_mask(kind))

    ctx = context()
    w = fc.evaluate(graph(), ctx).weights
    ran_unlocked, plan = driver.last_unlocked_rows, list(driver.last_plan)
    python_ctx = context()
    assert_same(w, run_python_path(graph(), python_ctx))
    assert ctx.current_day_index == python_ctx.current_day_index == 5
    assert ran_unlocked == unlocked_rows
    assert len(plan) == 3  # every operator has its native kernel, whichever loop runs it


# The group operators that a class factory makes at load: their compute is a
# Python function that hands the row to the module's selector with the
# index the class was made with.
FACTORY_MADE = [(m, n, a, w) for m, n, a, w in OPERATORS
                if m.rsplit(".", 1)[-1] in ("_kernels_31", "_kernels_39", "_kernels_42", "_kernels_47")
                and type(vars(importlib.import_module(m))[n].__dict__.get("compute")).__name__ == "function"]


def group_inputs(seed, T=12, N=N_COLS):
    """Values with NaN, infinities, ties, signed zeros, huge and subnormal
    values; group ids with NaN, infinities, -0.0, fractional, single-member
    groups and groups whose values are all NaN; a universe with NaN holes."""
    rng = np.random.default_rng(seed)
    feats, u = inputs(seed, T, N)
    for k in ("x0", "x1"):
        x = np.round(feats[k] * 4) / 4
        x[2, :6] = [1.5, 1.5, -0.0, 0.0, 1e308, -5e-324]
        feats[k] = x
    g = rng.integers(-2, 4, (T, N)).astype(np.float64)
    g[rng.random((T, N)) < 0.1] = np.nan
    g[g == 0] = -0.0
    g[:, 0] = 99.0  # one member alone in its group on every row
    g[:, 1:3] = 55.0
    feats["x0"][:, 1:3] = np.nan  # a group with no values
    g[3, 4:7] = [0.5, np.inf, -np.inf]
    g[5] = np.nan
    feats[f"x{2}"] = g
    return feats, u


def native_as_python(graph, store, feats, u):
    """Runs the graph on the native road and on the Python path: every row of
    the node unlocked on the first, the same weights, registers and warnings.
    Returns the native result and the plan of the native run."""
    native, nctx, nwarn, plan = run(graph, store, feats, u, True)
    unlocked = driver.last_unlocked_rows
    python, pctx, pwarn, plan_off = run(graph, store, feats, u, False)
    assert plan_off == []
    assert unlocked == feats["x2"].shape[0]
    assert_same(native.weights, python.weights)
    assert_same(nctx.registers, pctx.registers)
    assert nwarn == pwarn
    return native, plan


@pytest.mark.parametrize("module, name, arity, window", FACTORY_MADE, ids=[o[1] for o in FACTORY_MADE])
def test_factory_made_group_operators_run_natively_as_their_python_compute(module, name, arity, window):
    assert len(FACTORY_MADE) == 10 + 11 + 14 + 9
    store = store_for([(module, name, arity, window)])
    feats, u = group_inputs(sum(map(ord, name)))
    leaves = [feat(f"x{i}") for i in range(arity - 1)] + [feat("x2")]
    native, plan = native_as_python(rot(name, *leaves), store, feats, u)
    assert plan != []
    assert np.isfinite(native.weights).any()


def test_a_factory_made_class_with_another_selector_keeps_its_python_compute():
    from brindlecap.functions.rotations import _kernels_42 as k42

    calls = []

    def selector(args, output_buf, which, n):
        calls.append(which)
        return k42._compute_inner_2(args, output_buf, which, n)

    original = k42._compute_inner_2
    k42._compute_inner_2 = selector
    try:
        cls = k42._make_collection_moment_rotation("spied", "spied", 3)
    finally:
        k42._compute_inner_2 = original
    context = types.SimpleNamespace(universe_mask=np.ones((1, 4), dtype=bool), current_day_index=0)
    op = cls(N_alloc=4)
    for _ in range(3):
        got = op(np.array([1.0, 2.0, np.nan, 4.0]), np.array([0.0, 0.0, 1.0, 1.0]), context=context)
    assert calls == [3, 3, 3]
    assert_same(got, k42.collection_moments_ef85c2(N_alloc=4)(
        np.array([1.0, 2.0, np.nan, 4.0]), np.array([0.0, 0.0, 1.0, 1.0]), context=context))


# Operators whose prepare step reads a class or instance attribute on every
# call (a clip's rule, a band's width): rows between which no Python code runs
# keep what the first read, and so run without the interpreter lock.
ATTRIBUTE_READ = [o for o in OPERATORS
                  if o[0].endswith("_kernels_23") or o[1] in ("collection_clip_d87f3e", "collection_clip_6fc7bd")]


@pytest.mark.parametrize("module, name, arity, window", ATTRIBUTE_READ, ids=[o[1] for o in ATTRIBUTE_READ])
def test_attribute_read_operators_run_unlocked_as_their_python_path(module, name, arity, window):
    assert len(ATTRIBUTE_READ) == 22
    store = store_for([(module, name, arity, window)])
    feats, u = group_inputs(sum(map(ord, name)))
    leaves = [feat(f"x{i}") for i in range(arity - 1)] + [feat("x2")]
    _, plan = native_as_python(rot(name, *leaves), store, feats, u)
    assert plan == ["root"]


def test_a_rule_read_through_python_code_keeps_the_lock(store, monkeypatch):
    from brindlecap.functions.rotations import _kernels_23 as k23

    reads = []

    class Counted(k23.numerical_clip_3ac6b9):
        # A rule only Python code can tell: each row reads it again.
        @property
        def _which(self):
            reads.append(1)
            return 9

    import sys
    mod = types.ModuleType("brindlecap_evaluator_counted_clip")
    mod.Counted = Counted
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    store.add(FunctionEntry(name="counted", function_type="rotation", module_path=mod.__name__,
                            class_name="Counted", param_schema=[{"name": "data_0", "type": "data"}]))
    x = np.linspace(-2.0, 2.0, 24).reshape(6, 4)
    weights, counts = {}, {}
    for enabled in (True, False):
        reads.clear()
        driver.enabled = enabled
        try:
            ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))
            weights[enabled] = fc.evaluate(rot("counted", feat("x")), ctx).weights
            if enabled:
                assert driver.last_plan == ["root"] and driver.last_unlocked_rows == 0
        finally:
            driver.enabled = True
        counts[enabled] = len(reads)
    # Once per row (and once more where the rows without the lock were tried).
    assert counts[False] == 6 and counts[True] in (6, 7)
    assert_same(weights[True], weights[False])


def operator_class(module, name):
    return vars(importlib.import_module(module))[name]


# The group operators whose compute grows the instance's scratch vectors
# through _ensure_scratch before the kernel runs.
SCRATCH = [o for o in OPERATORS if hasattr(operator_class(o[0], o[1]), "_ensure_scratch")]


def scratch_of(inst):
    return {k: (v.dtype, v.shape) for k, v in vars(inst).items() if k.startswith("_scratch")}


@pytest.mark.parametrize("module, name, arity, window", SCRATCH, ids=[o[1] for o in SCRATCH])
def test_scratch_group_operators_run_unlocked_as_their_python_compute(module, name, arity, window, monkeypatch):
    assert len(SCRATCH) == 33
    store = store_for([(module, name, arity, window)])
    feats, u = group_inputs(sum(map(ord, name)))
    graph = rot(name, *[feat(f"x{i}") for i in range(arity - 1)], feat("x2"))
    made = []
    real = store.create_instance
    monkeypatch.setattr(store, "create_instance", lambda n, **kw: made.append(real(n, **kw)) or made[-1])
    _, plan = native_as_python(graph, store, feats, u)
    assert plan == ["root"]
    # The scratch grown as the class's own _ensure_scratch grows it.
    assert scratch_of(made[0]) == scratch_of(made[1])
    assert all(shape == (N_COLS,) for _, shape in scratch_of(made[0]).values())


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_a_replaced_ensure_scratch_keeps_the_python_compute(where, store, monkeypatch):
    from brindlecap.functions.rotations import _kernels_18 as k18

    calls = []

    def ensure(self, n):
        calls.append(n)

    base = k18.collection_fill_c530f3
    cls = type("Replaced", (base,), {"_ensure_scratch": ensure}) if where == "subclass" else base
    mod = types.ModuleType("brindlecap_evaluator_replaced_scratch")
    mod.Replaced = cls
    monkeypatch.setitem(__import__("sys").modules, mod.__name__, mod)
    store.add(FunctionEntry(name="replaced", function_type="rotation", module_path=mod.__name__, class_name="Replaced",
                            param_schema=[{"name": "data_0", "type": "data"}, {"name": "data_1", "type": "data"}]))
    if where == "instance":
        real = store.create_instance

        def make(name, **kw):
            inst = real(name, **kw)
            if name == "replaced":
                inst._ensure_scratch = types.MethodType(ensure, inst)
            return inst

        monkeypatch.setattr(store, "create_instance", make)
    x = np.array([[1.0, np.nan, 3.0, 5.0]] * 3)
    g = np.array([[1.0, 1.0, 1.0, 2.0]] * 3)
    ctx = fc.EvaluationContext((x, g), {"x": 0, "g": 1}, registry=store, universe=np.ones(x.shape))
    w = fc.evaluate(rot("replaced", feat("x"), feat("g")), ctx).weights
    assert calls == [4, 4, 4] and driver.last_plan == []
    assert_same(w, np.array([[1.0, 2.0, 3.0, 5.0]] * 3))


EVENT_TRADES = [o for o in OPERATORS if o[1].startswith("event_trade_")]
LAGGED = [o for o in EVENT_TRADES if hasattr(operator_class(o[0], o[1]), "_count")]
EVENT_TRADE_CASES = [(*o, 0) for o in EVENT_TRADES] + [(*o, 2**63 - 4) for o in LAGGED]


@pytest.mark.parametrize("module, name, arity, window, count", EVENT_TRADE_CASES,
                         ids=[o[1] + ("_count_bound_reached_on_row_3" if o[4] else "") for o in EVENT_TRADE_CASES])
def test_event_trades_step_unlocked_as_their_python_path(module, name, arity, window, count, monkeypatch):
    # The trigger windows and holds update their arrays in place, the lagged
    # PnL also steps its row counters: rows run without the lock, and a
    # counter the lagged row would refuse sends that row back to it.
    assert len(EVENT_TRADES) == 5 and len(LAGGED) == 1
    store = store_for([(module, name, arity, window)])
    feats, u = inputs(sum(map(ord, name)), T=8)

    def adjust(_, inst):
        if count:
            inst._count = count

    def observe(made):
        unlocked = None
        try:
            result = run(rot(name, *[feat(f"x{i}") for i in range(arity)]), store, feats, u, driver.enabled)
            got = ("ok", result[0].weights.tobytes(), result[1].registers.tobytes(), result[2])
            unlocked = driver.last_unlocked_rows
        except Exception as exc:  # noqa: BLE001 - compared between the two paths
            got = ("error", type(exc).__name__, str(exc))
        state = made[0].get_state()
        return got, {k: (v.tobytes() if isinstance(v, np.ndarray) else v) for k, v in state.items()}, unlocked

    outcomes = both_paths(store, monkeypatch, adjust, observe)
    assert outcomes[True][:2] == outcomes[False][:2]
    if count:
        assert outcomes[True][0][0] == "error" and "row counters" in outcomes[True][0][2]
    else:
        assert outcomes[True][0][0] == "ok" and outcomes[True][2] == 8


@pytest.mark.parametrize("name", ["latitudinal_normalisation_e183cc", "latitudinal_normalisation_e54edd"])
@pytest.mark.parametrize("buckets", [None, 1, 3, 40])
def test_bucket_demeaning_runs_unlocked_as_its_python_compute(name, buckets, monkeypatch):
    # Its class calls with a default context of its own; given one, the call
    # is the protocol's, so the native road takes it. Against the class's own
    # compute, run through a subclass that calls it.
    import sys

    from brindlecap.functions.rotations import _kernels_24 as k24

    cls = getattr(k24, name)
    spied = type("Spied", (cls,), {"compute": lambda self, *a: cls.compute(self, *a)})
    mod = types.ModuleType("brindlecap_evaluator_demean_compute")
    mod.Spied = spied
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    schema = [{"name": "data_0", "type": "data"}, {"name": "data_1", "type": "data"}]
    if buckets is not None:
        schema.append({"name": "n_buckets", "type": "int"})
    store = FunctionStore(N_alloc=N_COLS)
    for entry, module, class_name in ((name, k24.__name__, name), ("spied", mod.__name__, "Spied")):
        store.add(FunctionEntry(name=entry, function_type="rotation", module_path=module, class_name=class_name,
                                param_schema=schema))
    extra = [] if buckets is None else [lit(buckets)]
    for feats, u in (inputs(5), group_inputs(6)):
        for x, g in (("x0", "x1"), ("x0", "x2")):
            native, nctx, nwarn, plan = run(rot(name, feat(x), feat(g), *extra), store, feats, u, True)
            assert plan == ["root"] and driver.last_unlocked_rows == feats[x].shape[0]
            python, pctx, pwarn, plan_off = run(rot("spied", feat(x), feat(g), *extra), store, feats, u, True)
            assert plan_off == []
            assert_same(native.weights, python.weights)
            assert_same(nctx.registers, pctx.registers)
            assert nwarn == pwarn


def test_a_spy_on_the_call_protocol_sees_default_context_calls(protocol_calls):
    from brindlecap.functions.rotations import _kernels_24 as k24

    calls = protocol_calls
    name = "latitudinal_normalisation_e183cc"
    store = store_for([(k24.__name__, name, 2, None)])
    feats, u = inputs(1, T=6)
    run(rot(name, feat("x0"), feat("x1")), store, feats, u, True)
    assert calls == [name] * 6 and driver.last_plan == []


def python_compute_twin(cls):
    """A subclass of `cls` whose compute is the class's own, called from
    Python: the call protocol runs it on the Python path."""
    return type("Twin", (cls,), {"compute": lambda self, *a: cls.compute(self, *a)})


def twin_store(monkeypatch, classes, schema):
    """A store holding each (entry name, class), the classes importable from a
    module of their own."""
    import sys

    mod = types.ModuleType("brindlecap_evaluator_twins")
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    store = FunctionStore(N_alloc=N_COLS)
    for entry, cls in classes:
        setattr(mod, entry, cls)
        store.add(FunctionEntry(name=entry, function_type="rotation", module_path=mod.__name__, class_name=entry,
                                param_schema=schema))
    return store


def assert_unlocked_as_twin(store, name, twin, leaves, feats, u):
    got, failure = outcome(rot(name, *leaves), store, feats, u, True)
    unlocked = driver.last_unlocked_rows
    want, want_failure = outcome(rot(twin, *leaves), store, feats, u, True)
    assert failure == want_failure
    if failure is not None:
        return None
    native, nctx, nwarn, plan = got
    python, pctx, pwarn, plan_off = want
    assert plan == ["root"] and unlocked == feats["x0"].shape[0]
    assert plan_off == []
    assert_same(native.weights, python.weights)
    assert_same(nctx.registers, pctx.registers)
    assert nwarn == pwarn
    return native


TWO_DATA = [{"name": "data_0", "type": "data"}, {"name": "data_1", "type": "data"}]
PROJECTION_MODULE = "brindlecap.functions.shared_utils._factor_neutralize_helper"


@pytest.mark.parametrize("name", ["latitudinal_regression_a090ca", "latitudinal_regression_cb24e7",
                                  "latitudinal_regression_97195c"])
def test_factor_neutralisation_runs_unlocked_as_its_python_compute(name, monkeypatch):
    # Its class calls with a default context of its own for up to two inputs;
    # given one, the call is the protocol's, so the native road takes it.
    from brindlecap.functions.rotations import _kernels_19 as k19

    # The kernel stands for the compute once the compute's projection is loaded.
    importlib.import_module(PROJECTION_MODULE)
    cls = getattr(k19, name)
    store = twin_store(monkeypatch, [(name, cls), ("twin", python_compute_twin(cls))], TWO_DATA)
    for feats, u in (inputs(7), group_inputs(8)):
        # A row whose instruments are all missing passes the signal through.
        feats["x1"][6] = np.nan
        for x, f in (("x0", "x1"), ("x0", "x2"), ("x1", "x1")):
            native = assert_unlocked_as_twin(store, name, "twin", [feat(x), feat(f)], feats, u)
            assert np.isfinite(native.weights).any()


def test_a_replaced_projection_takes_the_neutralisation_compute(monkeypatch):
    # The compute looks the projection up on every call that reaches it: a
    # replaced one is called, row by row, with the lock held.
    from brindlecap.functions.rotations import _kernels_19 as k19

    helper = importlib.import_module(PROJECTION_MODULE)
    real = helper.project_orthogonal_to_factors
    calls = []

    def counted(*args):
        calls.append(1)
        return real(*args)

    name = "latitudinal_regression_a090ca"
    store = twin_store(monkeypatch, [(name, k19.latitudinal_regression_a090ca)], TWO_DATA)
    feats, u = inputs(13)
    graph = rot(name, feat("x0"), feat("x1"))
    native = run(graph, store, feats, u, True)
    assert native[3] == ["root"] and not calls
    monkeypatch.setattr(helper, "project_orthogonal_to_factors", counted)
    replaced = run(graph, store, feats, u, True)
    assert replaced[3] == [] and len(calls) == feats["x0"].shape[0]
    assert_same(native[0].weights, replaced[0].weights)


def test_factor_neutralisation_on_three_inputs_keeps_its_own_call(monkeypatch):
    from brindlecap.functions.rotations import _kernels_19 as k19

    name = "latitudinal_regression_a090ca"
    store = twin_store(monkeypatch, [(name, k19.latitudinal_regression_a090ca)],
                       TWO_DATA + [{"name": "data_2", "type": "data"}])
    feats, u = inputs(9)
    graph = rot(name, feat("x0"), feat("x1"), feat("x2"))
    assert outcome(graph, store, feats, u, True) and driver.last_plan == []
    native, python = outcome(graph, store, feats, u, True), outcome(graph, store, feats, u, False)
    assert native[1] == python[1]
    if native[1] is None:
        assert_same(native[0][0].weights, python[0][0].weights)


def tiered(cls, tiers):
    def __init__(self, N_alloc=None, **kwargs):
        cls.__init__(self, N_alloc, tiers=tiers, **kwargs)

    return type("Tiered", (cls,), {"__init__": __init__})


TIERS = [None, [{"percent": 0.3, "weight": 0.5}, {"percent": 0.5, "weight": 0.3}],
         [{"percent": 0.0, "weight": 2.0}, {"percent": 1.5, "weight": -1.0}], [{"percent": 0.1, "weight": 1e300}]]


@pytest.mark.parametrize("tiers", TIERS, ids=["default", "two", "empty_and_over", "huge"])
def test_tier_rescaling_runs_unlocked_as_its_python_compute(tiers, monkeypatch):
    from brindlecap.functions.rotations import _kernels_24 as k24

    cls = tiered(k24.latitudinal_normalisation_d5b00b, tiers)
    store = twin_store(monkeypatch, [("tiers", cls), ("twin", python_compute_twin(cls))], TWO_DATA)
    for feats, u in (inputs(10), group_inputs(11)):
        for w, r in (("x0", "x1"), ("x0", "x2"), ("x1", "x1")):
            native = assert_unlocked_as_twin(store, "tiers", "twin", [feat(w), feat(r)], feats, u)
            assert np.isfinite(native.weights).any()


def test_tier_rescaling_read_through_python_code_keeps_the_lock(monkeypatch):
    # Tier weights that a property tells, or that do not match the percents:
    # each row reads them again, with the lock held, as the compute does.
    from brindlecap.functions.rotations import _kernels_24 as k24

    base = tiered(k24.latitudinal_normalisation_d5b00b, TIERS[1])
    reads = []

    def weights(self):
        reads.append(1)
        return np.array([0.5, 0.3])

    told = type("Told", (base,), {"_tier_weight": property(weights, lambda self, v: None)})
    short = type("Short", (base,), {"_tier_weight": property(lambda self: np.array([1.0]),
                                                             lambda self, v: None)})
    store = twin_store(monkeypatch, [("told", told), ("twin", python_compute_twin(told)), ("short", short),
                                     ("short_twin", python_compute_twin(short))], TWO_DATA)
    feats, u = inputs(12)
    got = run(rot("told", feat("x0"), feat("x1")), store, feats, u, True)
    assert got[3] == ["root"] and driver.last_unlocked_rows == 0 and len(reads) >= feats["x0"].shape[0]
    want = run(rot("twin", feat("x0"), feat("x1")), store, feats, u, True)
    assert_same(got[0].weights, want[0].weights)
    failed, failed_twin = (outcome(rot(n, feat("x0"), feat("x1")), store, feats, u, True) for n in ("short", "short_twin"))
    assert failed[1] == (FunctionExecutionError, "Function 'short' failed at row 0: tier percents and weights must "
                                                 "have one entry per tier")
    assert failed_twin[1] == (failed[1][0], failed[1][1].replace("'short'", "'short_twin'"))
