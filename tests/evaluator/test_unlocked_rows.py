"""The row loop that runs without the interpreter lock: the instance locks it
takes must never wait in a cycle with another thread, and every graph must
give what the row-by-row loop gives, also when one instance stands at
several nodes."""

import threading
import time

import numpy as np
import pytest

from brindlecap.simulator_engine import _evaluator_driver as driver
from brindlecap.simulator_engine import formulacalc as fc

from .conftest import feat, lit, random_data, rot
from .test_native_driver import OPERATORS, PRODUCT, assert_same, assert_same_state, store_for
from . import row_loop_stress
from wait_support import DEADLINE  # noqa: E402


def shared_per_configuration(store):
    """Makes the store hand out one instance per operator and configuration,
    as a user's registry may."""
    made = {}
    real = store.create_instance

    def create_instance(name, **config):
        key = (name, tuple(sorted(config.items())))
        if key not in made:
            made[key] = real(name, **config)
        return made[key]

    store.create_instance = create_instance
    return made


def run_with_driver(enabled, fn):
    driver.enabled = enabled
    try:
        return fn()
    finally:
        driver.enabled = True


def finish_within(seconds, *targets):
    """Runs each target on a thread of its own; fails (naming the threads
    still waiting) when they have not all finished in time."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True, name=t.__name__) for t in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + seconds
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stuck = [t.name for t in threads if t.is_alive()]
    assert not stuck, f"still waiting after {seconds} s: {stuck}"
    if errors:
        raise errors[0]


SCALE_A, SCALE_B = "numerical_scale_3108bd", "numerical_scale_56ff32"


def python_path(store, x):
    """What the graph of the two tests below gives with the driver off."""
    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))
    return run_with_driver(False, lambda: fc.evaluate(rot(SCALE_B, rot(SCALE_A, feat("x"))), ctx).weights)


def test_a_direct_call_whose_context_calls_an_instance_the_loop_holds_finishes(store):
    x = np.arange(40.0).reshape(8, 5)
    made = {name: store.create_instance(name) for name in (SCALE_A, SCALE_B)}
    # The loop takes the instances' locks in address order: the first is
    # held by it while it asks for the second, which the direct call holds.
    first, second = sorted(made.values(), key=id)
    store.create_instance = lambda name, **config: made[name]
    plain = type("Plain", (), {"universe_mask": np.ones((1, 5), bool), "current_day_index": 0})()
    second_held = threading.Event()

    class CallsTheFirst:
        current_day_index = 0

        @property
        def universe_mask(self):
            second_held.set()
            time.sleep(0.5)  # the evaluation meanwhile holds the first and asks for the second
            first(np.ones(5), context=plain)
            return np.ones((1, 5), bool)

    def direct_call():
        second(np.ones(5), context=CallsTheFirst())

    results = {}

    def evaluation():
        assert second_held.wait(DEADLINE)
        ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))
        results["weights"] = fc.evaluate(rot(SCALE_B, rot(SCALE_A, feat("x"))), ctx).weights

    finish_within(20, direct_call, evaluation)
    assert_same(results["weights"], python_path(store, x))
    # Without the other thread the same graph still runs its rows unlocked.
    ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))
    fc.evaluate(rot(SCALE_B, rot(SCALE_A, feat("x"))), ctx)
    assert driver.last_unlocked_rows == len(x)


def test_an_evaluation_context_whose_mask_calls_an_instance_another_thread_holds_finishes(store):
    # The evaluation's own context computes its mask, calling a third
    # instance on its second read (the first is the evaluation's check of
    # its inputs); a direct call of that third instance calls one of the
    # graph's.
    x = np.arange(40.0).reshape(8, 5)
    made = {name: store.create_instance(name) for name in (SCALE_A, SCALE_B)}
    third = store.create_instance(SCALE_A)
    store.create_instance = lambda name, **config: made[name]
    plain = type("Plain", (), {"universe_mask": np.ones((1, 5), bool), "current_day_index": 0})()
    third_held, evaluation_calls_third = threading.Event(), threading.Event()

    class CallsTheGraph:
        current_day_index = 0

        @property
        def universe_mask(self):
            third_held.set()
            evaluation_calls_third.wait(10)
            time.sleep(0.3)  # the evaluation meanwhile waits for the third
            made[SCALE_B](np.ones(5), context=plain)
            return np.ones((1, 5), bool)

    reads = []

    class CallsTheThird(fc.EvaluationContext):
        @property
        def universe_mask(self):
            reads.append(1)
            if len(reads) == 2:
                evaluation_calls_third.set()
                third(np.ones(5), context=plain)
            return np.ones((8, 5), np.uint8)

        @universe_mask.setter
        def universe_mask(self, value):
            pass

    def direct_call():
        third(np.ones(5), context=CallsTheGraph())

    results = {}

    def evaluation():
        assert third_held.wait(DEADLINE)
        ctx = CallsTheThird((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))
        results["weights"] = fc.evaluate(rot(SCALE_B, rot(SCALE_A, feat("x"))), ctx).weights

    finish_within(20, direct_call, evaluation)
    assert_same(results["weights"], python_path(store, x))


def test_a_context_that_watches_its_row_sees_every_row_set(store):
    x = np.arange(18.0).reshape(6, 3)

    class Watched(fc.EvaluationContext):
        @property
        def current_day_index(self):
            return self._day

        @current_day_index.setter
        def current_day_index(self, value):
            self.__dict__.setdefault("days", []).append(value)
            self._day = value

    seen = {}
    for enabled in (True, False):
        ctx = Watched((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))
        run_with_driver(enabled, lambda: fc.evaluate(rot(SCALE_B, rot(SCALE_A, feat("x"))), ctx))
        seen[enabled] = ctx.days
    assert seen[True] == seen[False] == [0, 0, 1, 2, 3, 4, 5]


WINDOW_OPERATORS = [o for o in OPERATORS if o[2] == 1 and o[3] == 3]


@pytest.mark.parametrize("module, name, arity, window", WINDOW_OPERATORS, ids=[o[1] for o in WINDOW_OPERATORS])
def test_one_window_instance_at_two_nodes_equals_the_python_path(module, name, arity, window, generic_only):
    x = random_data(np.random.default_rng(sum(map(ord, name))), 12, 6, nan=0.1, inf=0.03)
    x[:, 0] = np.arange(12.0)

    def outcome():
        store = store_for([o for o in OPERATORS if o[1] in (name, PRODUCT)], 6)
        made = shared_per_configuration(store)
        ctx = fc.EvaluationContext((x,), {"x": 0}, registry=store, universe=np.ones(x.shape))
        # Two node objects, one configuration: one instance at both nodes.
        graph = rot(PRODUCT, rot(name, feat("x"), lit(window)), rot(name, feat("x"), lit(window)))
        try:
            result = fc.evaluate(graph, ctx)
        except Exception as exc:  # noqa: BLE001 - compared between the two paths
            return ("error", type(exc), str(exc)), None
        (inst,) = [i for (n, _), i in made.items() if n == name]
        return ("ok", result.weights.tobytes(), ctx.registers.tobytes()), inst.get_state()

    native, native_state = run_with_driver(True, outcome)
    python, python_state = run_with_driver(False, outcome)
    assert native == python
    if native_state is not None:
        assert_same_state(native_state, python_state)


def test_the_thread_stress_of_the_unlocked_rows():
    report = row_loop_stress.run(seconds=4.0, workers=8, seed=7, watchdog=30.0)
    assert report.deadlocks == 0 and report.mismatches == [] and report.errors == [], report
    # Every kind of work ran, and the unlocked rows with it.
    assert report.checked_evaluations > 0 and report.direct_calls > 0 and report.mutations > 0
    assert report.unlocked_rows > 0
