"""Thread stress of the evaluator's row loop without the interpreter lock.

Worker threads evaluate graphs that share node objects (a sub-graph at two
positions, and across graphs), inputs and operator instances (one instance
per operator and configuration, at several nodes); mutator threads reset,
restore, resize and replace those instances and their buffers; caller
threads call them directly with contexts whose universe mask is a property
that calls another shared instance. Checked:

- no thread waits for ever (a watchdog on the progress of every thread);
- an evaluation whose instances nobody else touches gives, bit for bit,
  what the row-by-row loop of the Python call path gives (computed first,
  on one thread, with the native driver off); so does every evaluation of a
  graph of stateless operators over the shared instances;
- nothing fails but as the call protocol fails on an instance resized
  under it.

A short run is part of the test suite; a long one is run by hand, under
the sanitizer build too:

    python -m tests.evaluator.row_loop_stress --seconds 600 --workers 12
"""

from __future__ import annotations

import argparse
import dataclasses
import faulthandler
import random
import sys
import threading
import time

import numpy as np

from brindlecap.functions.rotations._boilerplate import RotationShapeError
from brindlecap.simulator_engine import _evaluator_driver as driver
from brindlecap.simulator_engine import formulacalc as fc
from brindlecap.simulator_engine._types import FunctionExecutionError

from .conftest import feat, lit, random_data, rot
from .test_native_driver import OPERATORS, store_for

SCALE_A, SCALE_B = "numerical_scale_3108bd", "numerical_scale_56ff32"
PRODUCT, RANK = "numerical_combine_d65e04", "latitudinal_rank_688068"
PYTHON_STEPPED = "longitudinal_ticks_00a7b9"
WINDOWS = ["longitudinal_accumulators_25c7fb", "longitudinal_accumulators_7e8468",
           "longitudinal_higher_moments_0aa509", "longitudinal_higher_moments_f7ea35"]
STATELESS = {SCALE_A, SCALE_B, PRODUCT, RANK}
T = 48
COLUMNS = (24, 4100)  # the wider rows also run without the interpreter lock row by row


@dataclasses.dataclass
class Report:
    seconds: float = 0.0
    checked_evaluations: int = 0
    shared_evaluations: int = 0
    expected_failures: int = 0
    direct_calls: int = 0
    mutations: int = 0
    unlocked_rows: int = 0
    deadlocks: int = 0
    mismatches: list = dataclasses.field(default_factory=list)
    errors: list = dataclasses.field(default_factory=list)


def graphs():
    """Graphs by name, with their sharing: `sub` stands in two graphs and
    twice in one; a window of one configuration stands at two nodes."""
    x0, x1 = feat("x0"), feat("x1")
    w0, w1, w2, w3 = WINDOWS
    sub = rot(w1, rot(SCALE_B, x1), lit(3))
    stateful = {
        "window_twice": rot(PRODUCT, rot(w0, x0, lit(3)), rot(w0, feat("x0"), lit(3))),
        "shared_subgraph": rot(SCALE_A, rot(PRODUCT, sub, sub)),
        "subgraph_again": rot(PRODUCT, sub, rot(w3, x0, lit(3))),
        "rank_and_window": rot(PRODUCT, rot(RANK, x0), rot(w2, x1, lit(3))),
        "python_stepped": rot(PRODUCT, rot(w0, x0, lit(3)), rot(PYTHON_STEPPED, x1, lit(3))),
        "moments_twice": rot(PRODUCT, rot(w2, rot(SCALE_A, x0), lit(3)), rot(w2, x1, lit(3))),
    }
    stateless = {
        "scaled_product": rot(SCALE_B, rot(PRODUCT, rot(SCALE_A, x0), rot(RANK, x1))),
        "scale_twice": rot(PRODUCT, rot(SCALE_A, x0), rot(SCALE_A, x1)),
        "ranks": rot(SCALE_A, rot(PRODUCT, rot(RANK, x0), rot(RANK, rot(SCALE_B, x1)))),
    }
    return stateful, stateless


class PerConfiguration:
    """A registry handing out one instance per operator and configuration:
    of its own (`pool` None) or from a pool shared by every thread."""

    def __init__(self, store, pool=None):
        self._store = store
        self._pool = pool
        self._made = {}

    def __getattr__(self, name):
        return getattr(self._store, name)

    def create_instance(self, name, **config):
        key = (name, tuple(sorted(config.items())))
        if self._pool is not None:
            return self._pool.get(key)
        if key not in self._made:
            self._made[key] = self._store.create_instance(name, **config)
        return self._made[key]


class Pool:
    """The shared instances, replaced now and then by a mutator."""

    def __init__(self, store):
        self.store = store
        self.lock = threading.Lock()
        self.items = {}

    def get(self, key):
        with self.lock:
            if key not in self.items:
                self.items[key] = self.fresh(key)
            return self.items[key]

    def fresh(self, key):
        return self.store.create_instance(key[0], **dict(key[1]))

    def replace(self, key):
        inst = self.fresh(key)
        with self.lock:
            self.items[key] = inst

    def keys(self):
        with self.lock:
            return sorted(self.items, key=repr)


def context(inputs, registry, n):
    feats, universe = inputs
    return fc.EvaluationContext(feats, {"x0": 0, "x1": 1}, registry=registry, universe=universe)


def make_inputs(rng, n):
    feats = tuple(random_data(rng, T, n, nan=0.1, inf=0.03) for _ in range(2))
    universe = (rng.random((T, n)) < 0.85).astype(np.float64)
    universe[rng.random((T, n)) < 0.03] = np.nan
    for a in (*feats, universe):
        a.setflags(write=False)  # shared by every thread: nobody may write them
    return feats, universe


def expected_results(stores, inputs, all_graphs):
    """Each graph's weights and registers on the Python call path, with
    instances of its own (one per configuration)."""
    expected = {}
    driver.enabled = False
    try:
        for n in COLUMNS:
            for name, graph in all_graphs.items():
                ctx = context(inputs[n], PerConfiguration(stores[n]), n)
                weights = fc.evaluate(graph, ctx).weights
                expected[n, name] = (weights.tobytes(), ctx.registers.tobytes())
    finally:
        driver.enabled = True
    return expected


class Stress:
    def __init__(self, seconds, workers, mutators, callers, seed):
        self.seconds = seconds
        self.report = Report()
        self.stop = threading.Event()
        self.count_lock = threading.Lock()
        self.heartbeat = {}
        self.seed = seed
        rng = np.random.default_rng(seed)
        by_name = {o[1]: o for o in OPERATORS}
        ops = [by_name[k] for k in (SCALE_A, SCALE_B, PRODUCT, RANK, PYTHON_STEPPED, *WINDOWS)]
        self.stores = {n: store_for(ops, n) for n in COLUMNS}
        self.inputs = {n: make_inputs(rng, n) for n in COLUMNS}
        self.pools = {n: Pool(self.stores[n]) for n in COLUMNS}
        self.stateful, self.stateless = graphs()
        self.all_graphs = {**self.stateful, **self.stateless}
        self.expected = expected_results(self.stores, self.inputs, self.all_graphs)
        self.threads = (
            [threading.Thread(target=self.guarded, args=(self.worker,), name=f"worker-{i}", daemon=True)
             for i in range(workers)]
            + [threading.Thread(target=self.guarded, args=(self.mutator,), name=f"mutator-{i}", daemon=True)
               for i in range(mutators)]
            + [threading.Thread(target=self.guarded, args=(self.caller,), name=f"caller-{i}", daemon=True)
               for i in range(callers)]
        )

    # ---------------------------------------------------------------- bookkeeping

    def add(self, field, amount=1):
        with self.count_lock:
            setattr(self.report, field, getattr(self.report, field) + amount)

    def note(self, field, text):
        with self.count_lock:
            items = getattr(self.report, field)
            if len(items) < 20:
                items.append(text)

    def beat(self):
        self.heartbeat[threading.current_thread().name] = time.monotonic()

    def guarded(self, body):
        rng = random.Random(f"{self.seed}:{threading.current_thread().name}")
        try:
            while not self.stop.is_set():
                self.beat()
                body(rng)
        except BaseException as exc:  # noqa: BLE001 - the report names it
            self.note("errors", f"{threading.current_thread().name}: {type(exc).__name__}: {exc}")
        finally:
            self.heartbeat[threading.current_thread().name] = float("inf")

    # ---------------------------------------------------------------- the threads

    def worker(self, rng):
        n = rng.choice(COLUMNS)
        if rng.random() < 0.4:
            # Instances of this evaluation's own: exactly the expected rows.
            name = rng.choice(sorted(self.all_graphs))
            ctx = context(self.inputs[n], PerConfiguration(self.stores[n]), n)
            weights = fc.evaluate(self.all_graphs[name], ctx).weights
            self.add("unlocked_rows", driver.last_unlocked_rows)
            if (weights.tobytes(), ctx.registers.tobytes()) != self.expected[n, name]:
                self.note("mismatches", f"{name} at N={n} with instances of its own")
            self.add("checked_evaluations")
            return
        # The shared instances, which the mutators and callers touch too.
        name = rng.choice(sorted(self.all_graphs))
        ctx = context(self.inputs[n], PerConfiguration(self.stores[n], self.pools[n]), n)
        try:
            weights = fc.evaluate(self.all_graphs[name], ctx).weights
        except FunctionExecutionError as exc:
            # A resized instance refuses rows of the old width, as the call
            # protocol refuses them.
            if not isinstance(exc.__cause__, RotationShapeError):
                raise
            self.add("expected_failures")
            return
        self.add("unlocked_rows", driver.last_unlocked_rows)
        self.add("shared_evaluations")
        if name in self.stateless:
            if weights.tobytes() != self.expected[n, name][0]:
                self.note("mismatches", f"{name} at N={n} on the shared instances")
            self.add("checked_evaluations")
        elif weights.shape != (T, n):
            self.note("mismatches", f"{name} at N={n}: weights of shape {weights.shape}")

    def mutator(self, rng):
        n = rng.choice(COLUMNS)
        pool = self.pools[n]
        keys = pool.keys()
        if not keys:
            time.sleep(0.001)
            return
        key = rng.choice(keys)
        inst = pool.get(key)
        action = rng.random()
        if key[0] in STATELESS:
            # Buffers replaced by ones of the right size, the wrong size, or
            # read-only: the rows still come out as they should.
            if action < 0.3:
                inst._output_buf = np.empty(rng.choice((n, n + 1)))
            elif action < 0.5:
                buf = np.zeros(n)
                buf.setflags(write=False)
                inst._output_buf = buf
            elif action < 0.7:
                inst._combined_nan_buf = np.zeros(rng.choice((n, n - 1)), dtype=np.uint8)
            else:
                pool.replace(key)
        elif action < 0.3:
            inst._reset()
        elif action < 0.6:
            try:
                inst.set_state(rng.choice([inst, pool.fresh(key)]).get_state())
            except ValueError:
                pass  # a state of the old width, refused by an instance resized meanwhile
        elif action < 0.7:
            # Grown for a while, then replaced by an instance of the old width.
            if inst._n_alloc is not None:
                try:
                    inst.resize(inst._n_alloc + 2)
                except ValueError:
                    pass  # the other mutator grew it in between
                time.sleep(0.002)
            pool.replace(key)
        else:
            pool.replace(key)
        self.add("mutations")
        time.sleep(0.0005)

    def caller(self, rng):
        n = rng.choice(COLUMNS)
        pool = self.pools[n]
        keys = [k for k in pool.keys() if k[0] != PRODUCT]
        if len(keys) < 2:
            time.sleep(0.001)
            return
        # The call holds its instance while its context calls one later in a
        # fixed order: direct calls alone never wait in a cycle.
        i = rng.randrange(len(keys) - 1)
        outer, inner = pool.get(keys[i]), pool.get(keys[rng.randrange(i + 1, len(keys))])
        feats, universe = self.inputs[n]
        day = rng.randrange(T)
        row = np.array(feats[0][day])
        plain = Plain(universe != 0, day)
        try:
            outer(row, context=CallsAnother(inner, row, plain))
        except (RotationShapeError, ValueError):
            # Resized under the call, or a restored window refusing its row.
            self.add("expected_failures")
            return
        self.add("direct_calls")

    # ---------------------------------------------------------------- the run

    def run(self, watchdog):
        start = time.monotonic()
        for t in self.threads:
            t.start()
        end = start + self.seconds
        while time.monotonic() < end:
            time.sleep(0.2)
            now = time.monotonic()
            stalled = [k for k, v in list(self.heartbeat.items()) if now - v > watchdog]
            if stalled:
                self.deadlock(f"no progress for {watchdog} s: {sorted(stalled)}")
                break
        self.stop.set()
        deadline = time.monotonic() + watchdog
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))
        stuck = [t.name for t in self.threads if t.is_alive()]
        if stuck and not self.report.deadlocks:
            self.deadlock(f"still running {watchdog} s after the end: {stuck}")
        self.report.seconds = time.monotonic() - start
        return self.report

    def deadlock(self, what):
        self.report.deadlocks += 1
        self.note("errors", what)
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)


class Plain:
    def __init__(self, mask, day):
        self.universe_mask = mask
        self.current_day_index = day


class CallsAnother:
    """A context whose universe mask is computed: reading it calls another
    instance first."""

    def __init__(self, other, row, plain):
        self._other, self._row, self._plain = other, row, plain
        self.current_day_index = plain.current_day_index

    @property
    def universe_mask(self):
        try:
            self._other(self._row, context=self._plain)
        except (RotationShapeError, ValueError):
            pass  # resized or refused under the call: the outer call goes on
        return self._plain.universe_mask


def run(seconds=5.0, workers=8, mutators=2, callers=2, seed=0, watchdog=60.0):
    return Stress(seconds, workers, mutators, callers, seed).run(watchdog)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--workers", type=int, default=12)
    parser.add_argument("--mutators", type=int, default=2)
    parser.add_argument("--callers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--watchdog", type=float, default=120.0)
    args = parser.parse_args(argv)
    report = run(args.seconds, args.workers, args.mutators, args.callers, args.seed, args.watchdog)
    for field in dataclasses.fields(report):
        print(f"{field.name}: {getattr(report, field.name)}")
    return 0 if not (report.deadlocks or report.mismatches or report.errors) else 1


if __name__ == "__main__":
    sys.exit(main())
