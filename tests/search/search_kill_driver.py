"""A whole search process for the search kill-durability test.

    python search_kill_driver.py URL INVITE_CODE DATA_DIR WITNESS TEMPLATE [jobs=N] [poll=SECONDS]
        [leave-running]

Onboards DATA_DIR against the platform at URL (registering a wallet with
INVITE_CODE on the first run, logging in with the stored key afterwards),
starts `search()` with N workers (two by default) and lets the handle's own
worker, submission and polling threads run. TEMPLATE is a number or
"default":

    CANDIDATES  a template that proposes the first CANDIDATES passing graphs
                it has not evaluated yet; when everything is submitted and
                recorded the driver stops the search and prints "finished".
    default     the package's default template (the search is given none).
                It goes on for as long as the era has graphs, so an unkilled
                run stops it once a few more submissions are recorded, then
                runs a search that proposes nothing until the queue is drained
                and every submission has its final status, and prints
                "finished".

With "poll=SECONDS" the search polls its submissions every SECONDS rather
than at the package's interval. With "leave-running" it returns from its main as soon as a few submissions
are recorded, with the search still running, and lets the interpreter exit.
With "until-ended" (a numbered template) the template waits once it has
proposed everything, and the driver waits for the search to end on a fault
of its tracking store, prints "ended" and the end's lines (JSON), and then
waits to be killed; with "then-stop" as well, it stops the search instead,
prints "stopped" and exits.

The environment variable BRINDLECAP_TEST_SEARCH_KILL (read by this driver
alone) arms one kill: "POINT:N" makes the process SIGKILL itself at the N-th
time it reaches POINT. The points are watched from the outside of the search
module: statements on the tracking store's connection (its trace callback),
the signal-service client's send, and the file operations on the receipt
journal.

    claim-open    the claim of a queue row, before its transaction commits
    claim-held    the claim committed, before anything else touches the store
    send-before   the send of a payload, before the request leaves
    send-after    the platform has accepted the payload, nothing is journalled
    journal-tmp   the receipt is in its temporary file, not yet renamed
    journal-done  the receipt entry is durable, its status row not yet written
    status-open   the status row is written, its transaction not committed
    status-done   the status row is committed, the journal entry not removed

WITNESS is a file the driver appends one line to for every event the test
checks afterwards: "ready ADDRESS", "journal SID" for each receipt entry found
at start-up, "record SID replay|live" after each recording of a submission,
"final SID" for each finalisation and "kill POINT N" just before dying.
"""

from __future__ import annotations

import itertools
import json
import os
import signal
import sqlite3
import sys
import threading
import time

# The tests' waits, in this driver's own process too (the test process has
# them from the root conftest.py): the other drivers import this one first.
if "wait_support" not in sys.modules:
    import importlib.util

    _spec = importlib.util.spec_from_file_location(
        "wait_support", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                     "wait_support.py"))
    sys.modules["wait_support"] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules["wait_support"])
import wait_support  # noqa: E402

KILL_ENV = "BRINDLECAP_TEST_SEARCH_KILL"
POINTS = ("claim-open", "claim-held", "send-before", "send-after", "journal-tmp", "journal-done",
          "status-open", "status-done")
# The points told by the statements the store's connection runs.
STATEMENT_POINTS = ("claim-open", "claim-held", "status-open")
JOURNAL = "submission_receipts_pending"
# Cross-sectional ranks and normalisations of the era, and its moving mean.
OUTER = ("latitudinal_rank_688068", "latitudinal_rank_57d03e", "latitudinal_normalize_092871",
         "latitudinal_normalize_40e9e7", "latitudinal_normalize_45413b", "latitudinal_normalize_8370d0",
         "latitudinal_normalize_a546d0", "latitudinal_normalize_c7714e")
SMOOTH = "longitudinal_accumulators_25c7fb"
WINDOWS = 60  # the era's look-back allows no longer window


def candidate(index: int) -> dict:
    """The planted signal seen through a moving mean of one of 60 windows and
    one of the cross-sectional maps: each index a distinct graph that clears
    the era's gates."""
    outer, window = OUTER[index // WINDOWS % len(OUTER)], index % WINDOWS + 1
    child = {"type": "feature", "node": "alpha_a", "children": []}
    if window > 1:
        child = {"type": "rotation", "node": SMOOTH,
                 "children": [child, {"type": "int", "node": window, "children": []}]}
    return {"type": "rotation", "node": outer, "children": [child]}


def graph_key(graph) -> str:
    return json.dumps(graph, sort_keys=True, separators=(",", ":"))


def canonical_key(graph) -> str:
    """The graph's canonical form: what makes two proposals one graph."""
    from brindlecap.search_templates.generation_core import graph_key as canonical

    return canonical(graph)


class NonceItems(dict):
    """A graph node whose items() adds a new key at every call."""

    calls = itertools.count()

    def items(self):
        return [*super().items(), ("nonce", next(self.calls))]


_ABSENT = object()


def _leaves(graph: dict, children=_ABSENT) -> dict:
    """`graph` with every leaf's "children" left out, or given as `children`."""
    out = {k: v for k, v in graph.items() if k != "children"}
    if graph.get("children"):
        out["children"] = [_leaves(c, children) for c in graph["children"]]
    elif children is not _ABSENT:
        out["children"] = children
    return out


def _nonce(graph: dict) -> dict:
    return NonceItems({k: [_nonce(c) for c in v] if k == "children" else v
                       for k, v in graph.items()})


def _tuples(graph: dict) -> dict:
    """`graph` with every node's children as a tuple."""
    out = dict(graph)
    if "children" in out:
        out["children"] = tuple(_tuples(c) for c in out["children"])
    return out


_unread_calls = itertools.count()


def _unread(graph: dict, root: bool = True) -> dict:
    """`graph` with what the evaluator does not read below its root, new at
    every call: a canonical_id on every node, a seed as a leaf's config, an
    empty config on an operator."""
    out = dict(graph)
    n = next(_unread_calls)
    if not root:
        out["canonical_id"] = f"node-{n}"
        out["config"] = {} if out.get("children") else {"seed": (n, [n])}
    if out.get("children"):
        out["children"] = [_unread(c, False) for c in out["children"]]
    return out


# Forms of one graph, which the search evaluates and submits as one graph.
FORMS = {
    "as built": lambda g: g,
    "leaves without children": _leaves,
    "leaves with null children": lambda g: _leaves(g, None),
    "items() adds a nonce": _nonce,
    "children as tuples": _tuples,
    "what the evaluator does not read": _unread,
}


def proposal(graph: dict, n: int):
    """`graph` in the n-th of its forms."""
    return list(FORMS.values())[n % len(FORMS)](graph)


class Witness:
    """Appends event lines with one unbuffered write each, so a line written
    before a kill is on disk after it."""

    def __init__(self, path: str):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

    def __call__(self, *words) -> None:
        os.write(self.fd, (" ".join(str(w) for w in words) + "\n").encode())


class KillPoints:
    def __init__(self, spec: str | None, witness: Witness):
        self.point, self.count = None, 0
        if spec:
            point, _, count = spec.partition(":")
            if point not in POINTS or not count.isdigit():
                raise SystemExit(f"{KILL_ENV} must be POINT:N with POINT one of {POINTS}, got {spec!r}")
            self.point, self.count = point, int(count)
        self.seen = dict.fromkeys(POINTS, 0)
        self.witness = witness
        self.statement_state = None

    def reached(self, point: str) -> None:
        self.seen[point] += 1
        if point == self.point and self.seen[point] == self.count:
            self.witness("kill", point, self.count)
            os.kill(os.getpid(), signal.SIGKILL)

    def statement(self, sql: str) -> None:
        """Trace callback of the tracking store's connection: called as each
        statement starts."""
        text = " ".join(sql.split())
        state, self.statement_state = self.statement_state, None
        if state == "claimed":
            self.reached("claim-held")
        if text.startswith("UPDATE signal_submission_queue SET in_flight_owner"):
            self.statement_state = "claim"
        elif text.startswith("INSERT INTO signal_submission_status"):
            self.statement_state = "status"
        elif text == "COMMIT" and state == "claim":
            self.reached("claim-open")
            self.statement_state = "claimed"
        elif text == "COMMIT" and state == "status":
            self.reached("status-open")
        elif state in ("claim", "status") and text != "ROLLBACK":
            self.statement_state = state


def in_journal(data_dir: str, path) -> bool:
    path = os.fspath(path)
    return (isinstance(path, str) and path.endswith(".json")
            and os.path.dirname(os.path.abspath(path)) == os.path.join(data_dir, JOURNAL))


def install_hooks(points: KillPoints, data_dir: str) -> None:
    from brindlecap.submit import SignalServiceClient

    send = SignalServiceClient.submit_signal

    def submit_signal(self, *args, **kwargs):
        points.reached("send-before")
        answer = send(self, *args, **kwargs)
        points.reached("send-after")
        return answer

    SignalServiceClient.submit_signal = submit_signal
    replace, remove = os.replace, os.remove

    def journal_replace(src, dst, *args, **kwargs):
        journal = in_journal(data_dir, dst)
        if journal:
            points.reached("journal-tmp")
        result = replace(src, dst, *args, **kwargs)
        if journal:
            points.reached("journal-done")
        return result

    def journal_remove(path, *args, **kwargs):
        if in_journal(data_dir, path):
            points.reached("status-done")
        return remove(path, *args, **kwargs)

    os.replace, os.remove = journal_replace, journal_remove


def witnessed_handle(legacy, witness: Witness):
    """The search handle class with its recordings and finalisations written
    to the witness; behaviour unchanged."""

    class Witnessed(legacy._SearchHandleImpl):
        def _record_submission_and_delete_queue(self, payload, receipt):
            result = super()._record_submission_and_delete_queue(payload, receipt)
            witness("record", receipt.submission_id,
                    "replay" if payload.get("_journal_replay") else "live")
            return result

        def _finalize_persisted_receipt(self, payload, submission_id):
            result = super()._finalize_persisted_receipt(payload, submission_id)
            witness("final", submission_id)
            return result

    return Witnessed


def journal_entries(data_dir: str) -> list:
    folder = os.path.join(data_dir, JOURNAL)
    out = []
    # The search removes the folder once its last entry is finalised, which
    # may happen between any two of these reads.
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        names = []
    for name in names:
        if not name.endswith(".json"):
            continue
        # A running search finalises and removes entries as it goes: one
        # listed a moment ago may be gone by the time it is opened.
        try:
            with open(os.path.join(folder, name)) as f:
                out.append(json.load(f).get("submission_id"))
        except FileNotFoundError:
            continue
    return out


def open_store(data_dir: str) -> sqlite3.Connection:
    conn = sqlite3.connect(os.path.join(data_dir, "tracking.db"), timeout=30.0, isolation_level=None)
    # The test's own record of every payload that reached the queue, written in
    # the enqueue's own transaction.
    conn.execute("CREATE TABLE IF NOT EXISTS kill_test_enqueued (eval_id INTEGER, queue_id INTEGER)")
    conn.execute("CREATE TRIGGER IF NOT EXISTS kill_test_enqueue AFTER INSERT ON signal_submission_queue "
                 "BEGIN INSERT INTO kill_test_enqueued VALUES (NEW.eval_id, NEW.queue_id); END")
    return conn


def outstanding(conn: sqlite3.Connection, data_dir: str, terminal=None) -> int:
    """Queue and retry rows, journal entries and, given the terminal
    statuses, submissions still waiting for one."""
    count = sum(conn.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
                for t in ("signal_submission_queue", "signal_submission_retry"))
    if terminal is not None:
        marks = ",".join("?" * len(terminal))
        count += conn.execute(f"SELECT COUNT(*) FROM signal_submission_status WHERE status NOT IN ({marks})",
                              tuple(terminal)).fetchone()[0]
    return count + len(journal_entries(data_dir))


def main() -> None:
    import faulthandler

    # A run that hangs shows its threads' stacks before the test gives up on it.
    faulthandler.dump_traceback_later(wait_support.DEADLINE - 30)
    url, invite_code, data_dir, witness_path, template_name = sys.argv[1:6]
    extra = sys.argv[6:]
    leave_running = "leave-running" in extra
    jobs = [int(word.partition("=")[2]) for word in extra if word.startswith("jobs=")]
    n_jobs = jobs[-1] if jobs else 2
    default = template_name == "default"
    witness = Witness(witness_path)
    points = KillPoints(os.environ.get(KILL_ENV), witness)
    # Before the search module loads: its template sandbox keeps the file
    # functions it finds then and hands every unsandboxed call to them.
    install_hooks(points, data_dir)

    # The invite code comes from the command line: importing the platform's
    # package for it would load the whole server into every restart.
    import brindlecap.joinflow as joinflow

    joinflow.configure(server_url=url, data_dir=data_dir)
    joinflow.register(invite_code=invite_code, bootstrap_runtime=True)

    import brindlecap.search_templates as package
    from brindlecap.search_templates import _legacy

    # A dead process's claims lapse quickly here, so that the next process can
    # take its rows over within the test's time.
    _legacy.SUBMISSION_QUEUE_LEASE_SECONDS = 0.5
    for word in extra:
        if word.startswith("poll="):
            _legacy.POLLING_INTERVAL = float(word.partition("=")[2])
    _legacy._SearchHandleImpl = witnessed_handle(_legacy, witness)

    store = open_store(data_dir)
    for sid in journal_entries(data_dir):
        witness("journal", sid)
    # The statement points are watched through the store connection's trace
    # callback, which SQLite calls holding the connection's mutex: a Python
    # callback there waits for the interpreter lock, which another thread of
    # the search may hold as it waits for that mutex (binding a statement's
    # parameters), and the two wait for each other for good. Set only for a
    # run killed at one of those points.
    if points.point in STATEMENT_POINTS:
        package._library_runtime.search_tracker._conn.set_trace_callback(points.statement)
    witness("ready", joinflow._auth_manager.get_wallet_address())
    print("ready", flush=True)
    # The clean run goes on until every submission has its final status; a
    # run that is to be killed needs only the queue drained.
    terminal = None if points.point else sorted(_legacy._SUBMISSION_TERMINAL_STATUSES)
    if default:
        run_default_template(_legacy, store, data_dir, n_jobs, terminal, leave_running)
        return
    total = int(template_name)
    # What an earlier run settled is not proposed again: graphs that failed,
    # and graphs whose payload reached the queue. A passing graph whose
    # process died between its evaluation row and its queue row is proposed
    # once more, since nothing of it was ever queued.
    evaluated = {canonical_key(json.loads(g)) for (g,) in store.execute(
        "SELECT graph_json FROM signal_evaluations WHERE passed_thresholds=0 "
        "OR eval_id IN (SELECT eval_id FROM kill_test_enqueued)")}
    remaining = iter([(i, g) for i, g in enumerate(map(candidate, range(total)))
                      if canonical_key(g) not in evaluated])

    proposed = {"all": False}
    idle = threading.Event()

    def template(ctx):
        # One iterator shared by every run of the template, so that a restart
        # of the template proposes nothing twice, but for a second proposal of
        # each graph in another of its forms, which the search must take for
        # the same graph. The worker asks for the next graph only after it
        # has recorded (and queued) the previous one.
        for i, graph in remaining:
            yield proposal(graph, i)
            yield proposal(graph, i + 1)
        proposed["all"] = True
        if "until-ended" in extra:
            # Idle from here on, the search still running: its workers
            # wait in the template, its submission thread claims at each turn.
            idle.wait(120.0)

    # Two workers or more: the first evaluations after a restart run side by
    # side on a data directory that already exists.
    handle = _legacy.search(template, n_jobs=n_jobs)
    if "until-ended" in extra:
        wait_for_the_end(_legacy, handle, then_stop="then-stop" in extra, idle=idle)
        return
    if not run_until(handle, store, leave_running, lambda: proposed["all"] and outstanding(
            store, data_dir, terminal) == 0):
        return
    handle.stop()
    status = handle.status()
    print("finished", status.total_evaluated, status.total_found, list(status.errors), flush=True)


def wait_for_the_end(legacy, handle, then_stop=False, idle=None) -> None:
    """Prints the lines of the search's end once status() raises it, then
    waits, the search's threads as they are, for the test's kill (or, with
    `then_stop`, stops the search and returns; the template's idle workers,
    told by `idle`, return from it first, so that stop() does not wait out
    each of them in turn)."""
    def ended():
        try:
            handle.status()
        except legacy.SearchError as exc:
            return exc
        return None

    exc = wait_support.wait(ended, step=0.02)
    if exc is None:
        raise SystemExit("the search did not end in time")
    print("ended", exc.error_code, json.dumps(list(exc.status.errors)), flush=True)
    if then_stop:
        if idle is not None:
            idle.set()
        handle.stop()
        print("stopped", flush=True)
        return
    time.sleep(wait_support.DEADLINE)
    raise SystemExit("the test did not end this search in time")


def submissions(store: sqlite3.Connection) -> int:
    return store.execute("SELECT COUNT(*) FROM signal_submission_status").fetchone()[0]


def run_until(handle, store, leave_running, done) -> bool:
    """Waits for `done`; False when the driver is to leave the search
    running (it has printed "leaving"). The deadline moves on while the
    store's submissions grow."""
    start = submissions(store)

    def leaving():
        return leave_running and submissions(store) >= start + 3

    reached = wait_support.wait(lambda: "leaving" if leaving() else done(), step=0.1,
                                progress=lambda: submissions(store))
    if reached == "leaving":
        print("leaving", handle.status().running, flush=True)
        return False
    if reached:
        return True
    raise SystemExit("the search did not reach its end in time")


def run_default_template(legacy, store, data_dir, n_jobs, terminal, leave_running) -> None:
    """The package's default template at `n_jobs`. A run armed with a kill
    searches until it dies; an unarmed one until a few more submissions are
    recorded, and then drains what is left with a search that proposes
    nothing."""
    start = submissions(store)
    handle = legacy.search(None, n_jobs=n_jobs)
    if terminal is None and not leave_running:
        # Armed: a kill point not reached within the time is a run that ends
        # unkilled, which the test does not count.
        time.sleep(60.0)
        handle.stop()
        print("unkilled", flush=True)
        return
    if not run_until(handle, store, leave_running, lambda: submissions(store) >= start + 3):
        return
    handle.stop()
    status = handle.status()
    # The queue's rows outlive the stop; a search of nothing sends them and
    # polls every submission to its final status.

    def nothing(ctx):
        return iter(())

    drain = legacy.search(nothing, n_jobs=1)
    run_until(drain, store, False, lambda: outstanding(store, data_dir, terminal) == 0)
    drain.stop()
    print("finished", status.total_evaluated, status.total_found, list(status.errors), flush=True)


if __name__ == "__main__":
    main()
