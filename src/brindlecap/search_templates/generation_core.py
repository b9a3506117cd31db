"""Shared pieces of graph generation used by the built-in templates."""

from __future__ import annotations

import collections as _collections
import dataclasses as _dataclasses
import hashlib as _hashlib
import json as _json
import math as _math
import threading as _threading

from brindlecap.gui.services.canonical import canonical_graph_string as _canonical_graph_string

#: The family key under which every usable feature is listed; a rotation
#: whose family names no feature family of its own draws from it.
_RANDOM_WEIGHTED_ANY_FEATURE_FAMILY = "*"

#: Rejection reasons of a graph that never reached the backtest: it did not
#: build (a malformed node, an unknown name, an evaluator error). A failure of
#: the search's own machinery ("evaluate_exception") says nothing of the graph.
BUILD_FAILURES = frozenset({"invalid_input", "unknown_function", "evaluate_expression_failed"})

#: Rejection reasons of an evaluation that gave no verdict on its graph: the
#: search's own machinery failed under it (the agent's own data among it, or
#: a runtime that could not evaluate). Such a graph may be proposed again.
MACHINERY_FAILURES = frozenset({"evaluate_exception", "sdk_runtime_not_ready"})

#: Evaluations of one graph in an era that the machinery failed under, after
#: which the graph counts as proposed all the same: one that keeps failing so
#: is not proposed for ever.
_MACHINERY_RETRIES = 3


def _feature_family_for_rotation(function_family) -> str:
    """The feature-family key whose features a rotation of this family takes.

    A rotation family takes the features that list it among their
    ``rotation_families``; a rotation without a family takes any feature.
    """
    if isinstance(function_family, str) and function_family:
        return function_family
    return _RANDOM_WEIGHTED_ANY_FEATURE_FAMILY


@_dataclasses.dataclass(frozen=True)
class Outcome:
    """What the search's evaluation said of one graph."""

    passed: bool
    sharpe: float | None
    rejection_reason: str | None
    correlation: float | None

    @property
    def built(self) -> bool:
        return self.rejection_reason not in BUILD_FAILURES


def _finite(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if _math.isfinite(number) else None


def _outcome_of_record(record) -> Outcome:
    stats = record.get("stats")
    sharpe = stats.get("sharpe") if isinstance(stats, dict) else getattr(stats, "sharpe", None)
    metrics = record.get("tracking_metric_kwargs")
    correlation = metrics.get("is_correlation") if isinstance(metrics, dict) else None
    reason = record.get("rejection_reason")
    return Outcome(bool(record.get("passed")), _finite(sharpe),
                   None if reason is None else str(reason), _finite(correlation))


def graph_key(graph) -> str:
    """The canonical graph string: one text per distinct graph."""
    return _canonical_graph_string(graph)


def _digest(key: str) -> bytes:
    return _hashlib.blake2b(key.encode("utf-8", "surrogatepass"), digest_size=16).digest()


class ProposalLedger:
    """The graphs of the search's era that are already spoken for.

    A template proposes each graph at most once per era. What it proposed in
    earlier runs (a restarted template, a restarted process) is read from the
    tracking store, which records every evaluation with its era; what it
    proposes in this run is added as it goes. The store's rows come with
    their outcome, so a template can learn from what earlier runs found:
    each row with an outcome is handed to `on_row(graph, outcome, key)`,
    oldest first (`key` its canonical graph string, made once per row), or,
    without `on_row`, kept in `history`. A template that keeps only some of
    the rows says so with `on_row`: the era's rows are read at every run,
    and graphs held for all of them would only be collected later, in full
    collections that stop every job of the search.
    """

    def __init__(self, ctx, on_row=None):
        # The graphs spoken for, by a 16-byte digest of their canonical
        # string: a long era costs some 80 bytes a graph, whatever its size
        # (two graphs alike in their digest, odds of about n^2 / 2^129,
        # would only leave one of them unproposed).
        self._seen: set[bytes] = set()
        #: (graph, Outcome, canonical graph string) of the era's evaluations
        #: found in the store, oldest first; empty with `on_row`.
        self.history: list = []
        if on_row is None:
            on_row = lambda *row: self.history.append(row)  # noqa: E731
        tracker = getattr(ctx, "_tracker", None)
        era = getattr(ctx, "_era_id", None)
        read = getattr(tracker, "era_signal_evaluations", None)
        if era is None or not callable(read):
            return
        machinery: dict[str, int] = {}
        for graph_json, passed, sharpe, reason, correlation in read(era):
            # A row that holds no graph (a refused value, a graph that does
            # not parse or walk) is passed by: one bad row must not keep the
            # template from starting for the rest of the era.
            try:
                graph = _json.loads(graph_json)
                if not isinstance(graph, dict):
                    continue
                key = graph_key(graph)
            except Exception:  # noqa: BLE001 - any failure means: not a graph
                continue
            if reason in MACHINERY_FAILURES and not passed:
                # No verdict on the graph: it is left for a later run, unless
                # the machinery keeps failing under it.
                machinery[key] = machinery.get(key, 0) + 1
                if machinery[key] >= _MACHINERY_RETRIES:
                    self._seen.add(_digest(key))
                continue
            self._seen.add(_digest(key))
            on_row(graph, Outcome(bool(passed), _finite(sharpe),
                                  None if reason is None else str(reason), _finite(correlation)),
                   key)

    def __len__(self) -> int:
        return len(self._seen)

    def claim(self, graph) -> bool:
        """True, once, for a graph not yet proposed in the era."""
        key = _digest(graph_key(graph))
        if key in self._seen:
            return False
        self._seen.add(key)
        return True


def outcome_of(ctx, graph) -> Outcome | None:
    """The outcome of `graph`, just evaluated by the search, as the search
    context recorded it; None when the context recorded nothing for it (the
    search was stopping)."""
    record = getattr(ctx, "_last_evaluation_record", None)
    if not isinstance(record, dict) or record.get("graph") is not graph:
        return None
    return _outcome_of_record(record)


class Batch:
    """Graphs handed to the lanes together, and what their evaluations said:
    `outcomes[i]` is the outcome of `graphs[i]` once it is settled (None when
    the search recorded nothing for it); `left` counts those not settled."""

    __slots__ = ("graphs", "outcomes", "left")

    def __init__(self, graphs):
        self.graphs = list(graphs)
        self.outcomes = [None] * len(self.graphs)
        self.left = len(self.graphs)

    @property
    def settled(self) -> bool:
        return self.left == 0


class Lanes:
    """The search's jobs, for a template of the package that runs on one
    worker only: the graphs it proposes are evaluated on that worker and on
    one thread per further job (a lane), each lane with a search context of
    its own, built as every worker builds one.

    `submit(graphs)` queues graphs, in order, behind those queued before,
    and returns their `Batch`; `settle(batch)` yields graphs for the
    caller's own worker to evaluate (taken from the front of the queue, so
    of any batch submitted so far) while the lanes evaluate the rest, and
    returns once every graph of `batch` is settled, or when the search ends.
    The outcomes of the graphs the caller's worker evaluates are read from
    its context as it resumes. A template may so keep a further batch queued
    while it waits for one: the lanes then never wait for the template at
    the end of a batch. The first graph of a run always goes to the caller's
    worker, so the worker's own account of its runs (what each run took)
    counts every run that proposed anything. A graph a lane could not
    evaluate (the search is stopping, paused for an era change, or has
    failed; or the lane itself failed or died) comes back to the caller's
    worker, which knows what to do with it. What is proposed, and in which
    order, is the caller's alone: the lanes only evaluate.

    Lanes are workers of the search: the handle lists them with its workers
    (so stop, the era change, exit-time parking and status() see them). A
    lane's failure is reported through the handle as the lane's own, and a
    lane that failed or died is replaced when the next graphs are submitted.
    """

    #: Seconds between the checks of a wait on the lanes: the search may end
    #: (or a lane die) while graphs are out.
    _WAIT = 0.5

    def __init__(self, ctx):
        self._ctx = ctx
        self._handle = getattr(ctx, "_search_handle", None)
        try:
            jobs = int(getattr(ctx, "_n_jobs", 1))
        except (TypeError, ValueError):
            jobs = 1
        self.count = max(1, jobs) if self._handle is not None else 1
        self._cond = _threading.Condition()
        # Queued (batch, index, graph), taken from the front: the caller's
        # own first graph, graphs a lane handed back unevaluated, the rest.
        self._mine = _collections.deque()
        self._back = _collections.deque()
        self._todo = _collections.deque()
        self._first = True
        self._closed = False
        self._threads = {}  # lane number -> thread

    def submit(self, graphs) -> Batch:
        batch = Batch(graphs)
        if not batch.graphs:
            return batch
        items = [(batch, i, g) for i, g in enumerate(batch.graphs)]
        if self._first:
            self._first = False
            self._mine.append(items.pop(0))
        if items and self.count > 1:
            self._start()
        with self._cond:
            self._todo.extend(items)
            self._cond.notify_all()
        return batch

    def settle(self, batch):
        while True:
            with self._cond:
                while True:
                    if batch.settled:
                        return
                    queue = self._mine or self._back or self._todo
                    if queue:
                        item = queue.popleft()
                        break
                    if self._ending() or not self._running():
                        return
                    self._cond.wait(self._WAIT)
            owner, index, graph = item
            yield graph
            outcome = outcome_of(self._ctx, graph)
            with self._cond:
                owner.outcomes[index] = outcome
                owner.left -= 1
                self._cond.notify_all()

    def _running(self):
        """Whether any lane runs (one may hold graphs still to settle)."""
        return any(t.is_alive() for t in self._threads.values())

    def _start(self):
        """Starts the lanes not running (all of them at first; later, those
        that failed or died)."""
        missing = [lane for lane in range(1, self.count)
                   if lane not in self._threads or not self._threads[lane].is_alive()]
        if missing and not self._ending():
            # Built here, on the worker, before any lane starts: a context
            # that cannot be built fails the run as the worker's own would.
            contexts = [self._handle._new_search_context() for _ in missing]
            base = _threading.current_thread().name
            for lane, ctx in zip(missing, contexts):
                thread = _threading.Thread(target=self._lane, args=(ctx,), daemon=True,
                                          name=f"{base}_lane_{lane}")
                if not self._handle._start_lane(thread):
                    break
                self._threads[lane] = thread

    def _ending(self):
        handle = self._handle
        if handle is None:
            return False
        return handle._stop_event.is_set() or not getattr(handle, "_running", False)

    def _lane(self, ctx):
        handle = self._handle
        name = _threading.current_thread().name
        while True:
            with self._cond:
                while not self._todo and not self._closed:
                    # Woken at least twice a second: a lane whose template
                    # was dropped without closing it ends with the search.
                    if self._ending():
                        return
                    self._cond.wait(self._WAIT)
                if self._closed:
                    return
                item = self._todo.popleft()
            owner, index, graph = item
            done, outcome = False, None
            try:
                done = bool(handle._evaluate_template_candidate(ctx, graph))
                if done:
                    outcome = outcome_of(ctx, graph)
            except BaseException as exc:  # noqa: BLE001 - the lane's own end, reported
                handle._report_lane_failure(name, exc)
                return
            finally:
                with self._cond:
                    if done:
                        owner.outcomes[index] = outcome
                        owner.left -= 1
                    else:
                        self._back.append(item)
                    self._cond.notify_all()
            if not done:
                return

    def close(self):
        """Ends the lanes, each after the graph it is evaluating."""
        with self._cond:
            self._closed = True
            self._todo.clear()
            self._cond.notify_all()
        for thread in self._threads.values():
            thread.join()
        self._threads = {}
