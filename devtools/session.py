"""The agent session: join the loopback platform, search the era, submit.

An agent joins the loopback platform, searches the synthetic era and submits
what passes:

    python -m devtools.session [--profile demo] [--seed 7] [--background]
                               [--root DIR] [--fresh] [--data-dir DIR] [--timeout S]
                               [--template session|genetic|random_weighted] [--evaluations N]
    python -m devtools.session --simulate-only [demo options]

1. generates the era (cached, as the simulator-only demo does) and checks it;
2. starts the loopback platform on 127.0.0.1 as a child process, on a free
   port, with one fault armed: the first signal submission is committed but
   its answer is lost, so the agent must retry with the same idempotency key;
3. in a fresh process (the agent's), configures the library for that platform
   and a new data directory, registers a wallet with the invite code (the data
   sync and the runtime bootstrap run here) and starts a search with the
   session template (devtools/session_template.py); with --background the
   fresh process is the background worker, started with `background.start`;
4. shows the search's progress and status every second until every candidate
   is evaluated and no submission is queued, pending or retrying, then stops
   the search (or the worker);
5. prints the candidates with their verdicts, rejection reasons, submission
   ids and terminal statuses, the tracking counts and the platform's summary,
   and compares the outcome with the profile's golden file
   (devtools/session_golden/<profile>.json).

Exit status 0 when the outcome matches the golden file, 1 when it does not or
the session cannot run (one line on stderr says why), 2 for a mistake in the
command (a bad option, or a --root or --data-dir that cannot serve), 130 when
interrupted.

With `--template genetic` (or `random_weighted`) the search runs that template
of the package instead, and is stopped once it has evaluated `--evaluations`
candidates; a second search, with a template that proposes nothing
(devtools/submissions_template.py), then sends the passing candidates'
submissions and waits (within `--timeout`) for their terminal status. The
session prints the passing candidates (canonical graph string, Sharpe,
submission and its status) and exits 0 when the search evaluated candidates
(the golden file speaks of the session template only).
The platform child is stopped on every way out. `--simulate-only` runs the
offline demo instead (python -m devtools.demo --help).
"""

from __future__ import annotations

import os
import signal
import sys

# Until the command's own handling of Ctrl-C is in place, while it imports
# what it needs, Ctrl-C ends it at once with the line it prints at any other
# moment (a KeyboardInterrupt raised inside an import may come out as another
# error, or a traceback). Nothing has been started yet that needs stopping.
# The agent's own process ends without a word: the session says it; and
# the session that scripts/demo waits for leaves the line to the script.
if __name__ == "__main__" and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    def _interrupted_while_starting(
            signum, frame, _quiet=sys.argv[1:2] == ["_agent"]
            or os.environ.get("BRINDLECAP_SCRIPT_SAYS_INTERRUPTED") == "1"):
        if not _quiet:
            os.write(2, b"interrupted (Ctrl-C)\n")
        os._exit(130)

    signal.signal(signal.SIGINT, _interrupted_while_starting)
if __name__ == "__main__" and os.environ.get("BRINDLECAP_SESSION_CHECK_ONLY") != "1":
    # The agent's process is started with Ctrl-C held back (run_agent), and
    # so is the session by scripts/demo, so that it cannot land in the
    # interpreter's own start-up, which would print a traceback of its own:
    # it is let through here, where the handler above answers it. Only
    # reading the options (scripts/demo, before its build), the command keeps
    # it held back to its end: the script's own line answers it then.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

import _thread
import argparse
import contextlib
import json
import select
import shutil
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
TEMPLATE = Path(__file__).resolve().with_name("session_template.py")
SUBMISSIONS_TEMPLATE = Path(__file__).resolve().with_name("submissions_template.py")
GOLDEN_DIR = Path(__file__).resolve().with_name("session_golden")
PROFILES = ("tiny", "demo")
TEMPLATES = ("session", "genetic", "random_weighted")
COUNT_KEYS = ("total_evaluated", "passed_evaluations", "rejected_evaluations", "submission_queued",
              "submission_pending", "submission_retrying", "submission_accepted",
              "submission_rejected", "signals_found", "signals_submitted")


class SessionError(Exception):
    """Why the session cannot go on, in one line."""


# How the agent's process tells the session that the search refused the
# machine: this status, and the session's line in this file of the session's
# folder.
REFUSED_STATUS, REFUSED_NAME = 3, "machine-refused.txt"


class MachineRefused(SessionError):
    """The search's checks of the machine refuse it: nothing of the session
    is worth keeping for a look."""


# The start of each refusal of the search's machine checks, as the search
# words it (and the background worker records it, after the error's class).
MACHINE_REFUSALS = {
    "Not enough memory:": "memory",
    "Disk space critically low:": "disk",
    "BRINDLECAP_SEARCH_MEMORY_GB must be": "setting",
}


def machine_refusal(text: str):
    """The session's one line for a refusal of the search's machine checks
    (its message, or the worker's record of it), or None for any other
    error. The search's own advice speaks of its tracking store; this says
    what to do about the machine."""
    for prefix, kind in MACHINE_REFUSALS.items():
        at = text.find(prefix)
        if at < 0 or text[:at] not in ("", "SearchError: ", "ValueError: "):
            continue
        message = text[at:]
        if kind == "memory":
            return (f"the search cannot start: {message}; free memory (close programs, stop "
                    f"other searches) and run again, or, on a smaller machine, lower the "
                    f"requirement with BRINDLECAP_SEARCH_MEMORY_GB (see docs/install.md)")
        if kind == "disk":
            return (f"the search cannot start: {message} in the home directory "
                    f"({os.path.expanduser('~')}); free space there and run again")
        return (f"the search cannot start: {message}; set it to a number of GB of 0 or more, "
                f"or unset it for the search's own 4 GB")
    return None


def check_machine() -> None:
    """The search's own checks of this machine (available memory, free disk
    in the home directory, the memory setting), made before the era, the
    platform and the sync are started, so that a machine the search would
    refuse ends the session in one line and leaves nothing behind."""
    import brindlecap.search_templates as templates
    from brindlecap.search_templates._legacy import SearchError

    try:
        templates._check_memory()
        templates._check_disk()
    except (SearchError, ValueError) as exc:
        line = machine_refusal(str(exc))
        if line is None:
            raise
        raise MachineRefused(line) from None


def say(text: str = "") -> None:
    print(text, flush=True)


@contextlib.contextmanager
def interrupts_deferred():
    """Ctrl-C inside the block takes effect as the block ends, not inside it:
    for the steps that make something and note that they did (a folder and
    its name, a child and its handle), which an interruption between the two
    would leave made and unknown. The block must be short."""
    previous = signal.getsignal(signal.SIGINT)
    if not callable(previous):
        yield
        return
    pending = []
    signal.signal(signal.SIGINT, lambda signum, frame: pending.append((signum, frame)))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if pending:
            previous(*pending[0])


def child_env(**extra) -> dict:
    """The environment of the session's children: devtools importable."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO), env.get("PYTHONPATH")]))
    env.update(extra)
    return env


def ended_by_ctrl_c(status: int) -> bool:
    """Whether a child of the session ended by the terminal's Ctrl-C, which
    reaches the session's whole group: killed by SIGINT, or its own 130."""
    return status in (-signal.SIGINT, 130)


def ended(status: int) -> BaseException:
    """What a child's end before its work was done raises: the Ctrl-C that
    ended it (the session's own signal may reach its handler later, handed
    to another of its threads), or the error its status says."""
    if ended_by_ctrl_c(status):
        return KeyboardInterrupt()
    return ValueError(f"it exited with status {status}")


# ---------------------------------------------------------------- the platform


class Platform:
    """The loopback platform as a child process, stopped by `close`."""

    def __init__(self):
        self.log = self.process = None

    def start(self, root: Path, log_path: Path, timeout: float = 30.0) -> None:
        """Start the child and wait for its address. Made in two steps, so
        that whoever holds the object can always close it: Ctrl-C may land
        anywhere in here, the child started or not."""
        try:
            with interrupts_deferred():
                self.log = open(log_path, "ab")
                self.process = subprocess.Popen(
                    [sys.executable, "-m", "devtools.platform", "serve", "--root", str(root),
                     "--port", "0"],
                    stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                    env=child_env(), cwd=str(REPO))
            try:
                line = self._first_line(timeout)
                info = json.loads(line)
                self.url, self.admin_token = info["url"], info["admin_token"]
            except (ValueError, KeyError, TypeError) as exc:
                raise SessionError(f"the loopback platform did not start ({exc}); see "
                                   f"{log_path}") from None
            if not self.url.startswith("http://127.0.0.1:"):
                raise SessionError(f"the loopback platform answered with {self.url}, not "
                                   f"127.0.0.1")
            from devtools.platform.admin import AdminClient

            self.admin = AdminClient(self.url, self.admin_token)
        except BaseException:
            self.close()
            raise

    def _first_line(self, timeout: float) -> str:
        deadline = time.monotonic() + timeout
        out = self.process.stdout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([out], [], [], 0.2)
            if ready:
                line = out.readline().decode()
                if not line:
                    raise ended(self.process.wait())
                return line
            if self.process.poll() is not None:
                raise ended(self.process.returncode)
        raise ValueError(f"no address within {timeout:.0f} s")

    def close(self) -> None:
        if self.process is None:
            if self.log is not None:
                self.log.close()
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()
        self.log.close()


# ---------------------------------------------------------------- progress


def settled(counts: dict, proposed: int) -> bool:
    """Every candidate evaluated, and every passing one has its terminal status."""
    if not counts or counts.get("total_evaluated", 0) < proposed:
        return False
    if any(counts.get(k, 0) for k in ("submission_queued", "submission_pending",
                                       "submission_retrying")):
        return False
    return counts.get("passed_evaluations", 0) == (counts.get("submission_accepted", 0)
                                                   + counts.get("submission_rejected", 0))


def store_counts(data_dir: Path) -> dict:
    if not (data_dir / "tracking.db").exists():
        return {}
    from brindlecap.local_server.store import make_store

    store = make_store(str(data_dir))
    try:
        return store.status_counts()
    finally:
        store.close()


def counts_line(counts: dict) -> str:
    return (f"evaluated {counts.get('total_evaluated', 0)} (passed "
            f"{counts.get('passed_evaluations', 0)}), submissions queued "
            f"{counts.get('submission_queued', 0)} pending {counts.get('submission_pending', 0)} "
            f"retrying {counts.get('submission_retrying', 0)} accepted "
            f"{counts.get('submission_accepted', 0)}")


# ---------------------------------------------------------------- the agent


def agent_main(url: str, data_dir: Path, invite: str, proposed: int, timeout: float,
               log: Path, template: str = "session") -> int:
    """The agent's own process: onboarding, search, status until settled, stop."""
    import logging

    # The search's warnings (the unknown feature's failed evaluation among
    # them) go to a log file, so the console shows the session's own lines.
    logging.basicConfig(filename=str(log), level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    import brindlecap.joinflow as joinflow
    import brindlecap.search_templates as templates
    from devtools import session_template, submissions_template

    started = time.monotonic()
    joinflow.configure(server_url=url, data_dir=str(data_dir))
    say(f"  agent: configured for {url}; registering a new wallet (data sync and runtime bootstrap)")
    wallet = joinflow.register(invite_code=invite, bootstrap_runtime=True)
    manifest = json.loads((data_dir / "manifest.json").read_text())
    synced = sum(int(e.get("size") or 0) for e in manifest.get("files", {}).values())
    say(f"  agent: registered {wallet.address}; era {manifest.get('era_number')} synced "
        f"({len(manifest.get('files', {}))} files, {synced / 1e6:.1f} MB) in "
        f"{time.monotonic() - started:.1f}s")
    package_template = template != "session"
    deadline = time.monotonic() + timeout
    seen = []  # the search's errors shown so far
    if package_template:
        handle = templates.search(template, n_jobs=1)
        say(f"  agent: search started with the {template} template, until it has evaluated "
            f"{proposed} candidates")
        try:
            # Watched closely, so that the search is stopped at the number
            # asked for and not a second's evaluations later.
            follow(handle, data_dir, lambda counts: searched(counts, proposed), deadline, seen,
                   quick=lambda: evaluations_recorded(data_dir) >= proposed)
        finally:
            handle.stop()
        counts = store_counts(data_dir)
        say(f"  agent: search stopped{after_evaluations(counts, proposed)}")
        if settled(counts, counts.get("total_evaluated", 0)):
            return 0
        # A search that proposes nothing takes over the submission queue and
        # waits for the platform's verdicts on what was sent.
        handle = templates.search(submissions_template.template, n_jobs=1)
        say("  agent: a search that proposes nothing sends the passing candidates' submissions "
            "and waits for their status")
        proposed = counts.get("total_evaluated", 0)
    else:
        handle = templates.search(session_template.template, n_jobs=1)
        say(f"  agent: search started with the {template} template")
    try:
        if follow(handle, data_dir, lambda counts: settled(counts, proposed), deadline, seen):
            return 0
        say(f"  agent: not settled after {timeout:.0f}s")
        # A package template's run is judged by what it evaluated.
        return 0 if package_template and store_counts(data_dir).get("total_evaluated", 0) else 1
    finally:
        handle.stop()
        say("  agent: search stopped")


# What the search reports that a session expects, and why.
EXPECTED_ERRORS = {
    "is exhausted": "expected: the session template yields its candidates on its first run "
                    "only; the search restarts it, gets no new graph and says so",
    "yielded no graphs": "expected: this search only sends the submissions already queued",
    "some of which do not build": "expected: the session template's rank(no_such_feature) names a "
                                  "feature the era does not have",
    # The fault the session arms, and only that one: another failure of the
    # sends is no part of the session.
    "are held back by sends that get no answer (POST /signals failed: ConnectionResetError":
        "expected: the session armed this fault, the platform committing the first submission "
        "and dropping the connection before it answers; the search sends it again",
}


def follow(handle, data_dir: Path, done, deadline: float, seen: list, quick=None) -> bool:
    """Watch the search until `done(counts)` holds (True) or the deadline
    passes (False); a status line every second, and each error the search
    records once, with what it means. `quick()`, when given, is asked every
    10 ms in between, and ends the watch as soon as it holds."""
    shown = None
    while True:
        status = handle.status()
        counts = store_counts(data_dir)
        for error in status.errors:
            if error not in seen:
                seen.append(error)
                why = next((v for k, v in EXPECTED_ERRORS.items() if k in error), None)
                say(f"  agent: the search records an error: {error}" + (f" ({why})" if why else ""))
        finished = done(counts)
        if finished or shown is None or time.monotonic() - shown >= 1.0:
            shown = time.monotonic()
            say(f"  agent: status running={status.running} evaluated={status.total_evaluated} "
                f"queued={status.submission_queued} pending={status.submission_pending} "
                f"accepted={status.submission_accepted} rejected={status.submission_rejected} "
                f"errors={len(status.errors)} | store: {counts_line(counts)}")
        if finished:
            return True
        if time.monotonic() > deadline:
            return False
        if wait_a_second(quick):
            return True


def wait_a_second(quick) -> bool:
    """A second's wait, cut short (True) as soon as `quick()` holds."""
    if quick is None:
        time.sleep(1.0)
        return False
    until = time.monotonic() + 1.0
    while time.monotonic() < until:
        if quick():
            return True
        time.sleep(0.01)
    return False


def evaluations_recorded(data_dir: Path) -> int:
    """The evaluations in the tracking database: one cheap query, for a watch
    that must notice the count at once."""
    path = data_dir / "tracking.db"
    if not path.exists():
        return 0
    try:
        conn = sqlite3.connect(path.as_uri() + "?mode=ro", uri=True)
        try:
            return conn.execute("SELECT COUNT(*) FROM signal_evaluations").fetchone()[0]
        finally:
            conn.close()
    except sqlite3.Error:  # the store has not made its tables yet
        return 0


def after_evaluations(counts: dict, asked: int) -> str:
    """The words " after N evaluations", saying why N is past the number asked for."""
    evaluated = counts.get("total_evaluated", 0)
    if evaluated <= asked:
        return f" after {evaluated} evaluations"
    return (f" after {evaluated} evaluations ({asked} asked for; the evaluations under way when "
            f"the count reached {asked} were finished and recorded)")


def searched(counts: dict, evaluations: int) -> bool:
    """A package template's run is done: its evaluations made."""
    return counts.get("total_evaluated", 0) >= evaluations


def quietly_interrupted(body) -> int:
    """The agent process's work, ended by Ctrl-C with status 130 and no word:
    the session's own process says "interrupted", once. Ctrl-C reaches both
    (the terminal signals the whole group) and the session may pass it on
    as well, so only the first one interrupts; the search is then stopped
    as on any way out."""
    def handler(signum, frame):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        seen.append(signum)
        raise KeyboardInterrupt

    def interrupt_soon():
        time.sleep(0.05)
        _thread.interrupt_main(signal.SIGINT)

    def unraisable(info, default=sys.unraisablehook):
        # The interruption can land in code whose exceptions the interpreter
        # only reports (a finaliser, an import lock's callback): it is then
        # raised again at the next point that can pass it on, without a word.
        if seen and isinstance(info.exc_value, KeyboardInterrupt):
            signal.signal(signal.SIGINT, handler)
            # From another thread, so that it arrives once this hook is done.
            _thread.start_new_thread(interrupt_soon, ())
            return
        default(info)

    seen = []
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, handler)
        sys.unraisablehook = unraisable
    try:
        return body()
    except BaseException:
        # A native module may turn the interruption into an error of its own.
        if seen:
            return 130
        raise


def run_agent(url: str, data_dir: Path, invite: str, proposed: int, timeout: float,
              work: Path, template: str = "session") -> None:
    log = work / "agent.log"
    say(f"  agent: a fresh process; its log goes to {log}")
    agent = None
    try:
        # Started with Ctrl-C blocked, which the child inherits and lifts
        # once it can answer it (the top of this file).
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            agent = subprocess.Popen(
                [sys.executable, "-m", "devtools.session", "_agent", "--url", url, "--data-dir",
                 str(data_dir), "--invite", invite, "--proposed", str(proposed), "--timeout",
                 str(timeout), "--log", str(log), "--template", template],
                env=child_env(), cwd=str(REPO), stdin=subprocess.DEVNULL)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        code = agent.wait()
    except BaseException:
        # Interrupted: the agent is asked to stop its search and end, and
        # given the time to; only then is it killed.
        if agent is not None and agent.poll() is None:
            agent.send_signal(signal.SIGINT)
            try:
                agent.wait(15)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        raise
    refusal = work / REFUSED_NAME
    if code == REFUSED_STATUS and refusal.is_file():
        raise MachineRefused(refusal.read_text())
    if ended_by_ctrl_c(code):
        raise KeyboardInterrupt
    if code != 0:
        raise SessionError(f"the agent process ended with status {code}")


def run_background(url: str, data_dir: Path, invite: str, proposed: int, timeout: float,
                   work: Path, template: str = "session") -> None:
    """The same session through the background worker: the worker is the
    fresh process that registers, bootstraps and searches."""
    # The worker registers without an invite code of its own: a first
    # registration takes it from the environment, which start() hands on.
    os.environ["BRINDLECAP_INVITE_CODE"] = invite
    deadline = time.monotonic() + timeout
    if template == "session":
        if not worker_run(url, data_dir, str(TEMPLATE), lambda state: settled(state, proposed),
                          deadline):
            raise SessionError(f"the search did not settle within {timeout:.0f}s")
        return
    # Watched closely, so that the worker is stopped at the number asked for.
    worker_run(url, data_dir, template, lambda state: searched(state, proposed), deadline,
               quick=lambda: evaluations_recorded(data_dir) >= proposed)
    counts = store_counts(data_dir)
    evaluated = counts.get("total_evaluated", 0)
    say(f"  worker: stopped{after_evaluations(counts, proposed)}")
    if not evaluated:
        raise SessionError(f"the search evaluated nothing within {timeout:.0f}s")
    if settled(counts, evaluated):
        return
    say("  worker: started again with a template that proposes nothing, to send the passing "
        "candidates' submissions and wait for their status")
    if not worker_run(url, data_dir, str(SUBMISSIONS_TEMPLATE),
                      lambda state: settled(state, evaluated), deadline):
        say(f"  worker: submissions not settled within {timeout:.0f}s")


def worker_run(url: str, data_dir: Path, algorithm: str, done, deadline: float,
               quick=None) -> bool:
    """A background worker with `algorithm`, watched until `done(counts)`
    (or `quick()`, asked every 10 ms) holds (True) or the deadline passes
    (False), then stopped; a status line every second.

    With `quick`, the count is watched on a thread of its own and the
    worker signalled to stop the moment it holds: the status line's reads
    take tens of milliseconds, longer on a busy machine, and the worker
    evaluates dozens of candidates a second."""
    import threading

    import brindlecap.background as background

    first = background.start(str(data_dir), algorithm=algorithm, n_jobs=1, server_url=url)
    say(f"  worker: started, pid {first['pid']}; log {first['worker_log_path']}")
    reached, ended = threading.Event(), threading.Event()

    def watch():
        while not ended.is_set():
            if quick():
                signal_stop(first["pid"])
                reached.set()
                return
            time.sleep(0.01)

    watcher = None
    if quick is not None:
        watcher = threading.Thread(target=watch, name="session-count-watch", daemon=True)
        watcher.start()
    shown = None
    seen = []
    counted = False  # the watch ended on the count
    try:
        while True:
            snap = background.status(str(data_dir))
            state = snap["algorithm_state"]
            # The worker's recent errors hold the search's own, as they come.
            for error in snap.get("recent_errors") or []:
                if error not in seen:
                    seen.append(error)
                    why = next((v for k, v in EXPECTED_ERRORS.items() if k in error), None)
                    say(f"  worker: an error recorded: {error}" + (f" ({why})" if why else ""))
            finished = done(state)
            if finished or shown is None or time.monotonic() - shown >= 1.0:
                shown = time.monotonic()
                progress = snap["data_download_progress"]
                attempt = snap.get("evaluation_attempt") or {}
                percent = progress.get("percent")
                say(f"  worker: {snap['process_health']['state']}, heartbeat "
                    f"{_age(snap['process_health'].get('heartbeat_age_seconds'))}, download "
                    f"{progress.get('phase')} {'' if percent is None else f'{percent:.0f}% '}"
                    f"({progress.get('completed_bytes', 0)} bytes)"
                    + (f", last step {attempt.get('phase')}" if attempt else "")
                    + f" | {counts_line(state)}")
            if reached.is_set() or (finished and watcher is not None):
                counted = True
                return True
            if not snap["running"]:
                for error in snap.get("recent_errors") or []:
                    if machine_refusal(error):
                        raise MachineRefused(machine_refusal(error))
                errors = "; ".join(snap.get("recent_errors") or []) or "no error recorded"
                raise SessionError(f"the worker ended before the search settled: {errors}")
            if finished:
                return True
            if time.monotonic() > deadline:
                return False
            if wait_a_second(None if watcher is None else reached.is_set):
                counted = True
                return True
    finally:
        ended.set()
        if watcher is not None:
            watcher.join()
        if counted:
            if not reached.is_set():
                signal_stop(first["pid"])
            state = stopped_worker(background, data_dir)
        else:
            state = background.stop(str(data_dir))["process_health"]["state"]
        say(f"  worker: stop -> {state}")


def signal_stop(pid: int) -> None:
    """The signal `background.stop` sends the worker, sent at once: `stop`
    reads the worker's state files and checks its command line first."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def stopped_worker(background, data_dir: Path) -> str:
    """The state for the stop line once a signalled worker has ended, as it
    ends for `background.stop` (it records its end itself); `stop` takes
    over when it has not ended within 10 s."""
    until = time.monotonic() + 10.0
    while time.monotonic() < until:
        if not background.status(str(data_dir))["running"]:
            return "stopped"
        time.sleep(0.05)
    return background.stop(str(data_dir))["process_health"]["state"]


def _age(seconds) -> str:
    return "-" if seconds is None else f"{seconds:.1f}s ago"


# ---------------------------------------------------------------- outcome


def outcome_of(data_dir: Path, labels: dict) -> dict:
    """Each evaluated candidate's fate, read back from the tracking database."""
    conn = sqlite3.connect((data_dir / "tracking.db").as_uri() + "?mode=ro", uri=True)
    try:
        rows = conn.execute(
            "SELECT e.eval_id, e.graph_json, e.passed_thresholds, e.rejection_reason, e.sharpe, "
            "e.failure_detail, s.submission_id, s.status FROM signal_evaluations e "
            "LEFT JOIN signal_submission_status s ON s.eval_id = e.eval_id ORDER BY e.eval_id"
        ).fetchall()
    finally:
        conn.close()
    out = {}
    for eval_id, graph_json, passed, reason, sharpe, detail, submission_id, status in rows:
        graph = json.loads(graph_json)
        label = (graph_string(graph) if labels is None
                 else labels.get(canonical(graph), f"eval {eval_id}"))
        out[label] = {"verdict": "passed" if passed else "rejected", "rejection_reason": reason,
                      "submitted": submission_id is not None, "terminal_status": status,
                      "submission_id": submission_id, "sharpe": sharpe, "detail": detail}
    return out


def canonical(graph) -> str:
    return json.dumps(graph, sort_keys=True)


def graph_string(graph) -> str:
    from brindlecap.search_templates.generation_core import graph_key

    return graph_key(graph)


def print_found(candidates: dict, counts: dict, summary: dict, template: str) -> None:
    """What a package template found: its passing candidates."""
    found = {label: c for label, c in candidates.items() if c["verdict"] == "passed"}
    say(f"the {template} template evaluated {counts.get('total_evaluated', 0)} candidates and "
        f"found {len(found)} passing:")
    width = max([len("candidate")] + [len(label) for label in found])
    header = f"{'candidate':<{width}}  {'Sharpe':>8}  {'submission':<13}status"
    say(header)
    say("-" * len(header))
    for label, c in sorted(found.items(), key=lambda item: -(item[1]["sharpe"] or 0.0)):
        say(f"{label:<{width}}  {c['sharpe'] or 0.0:>8.1f}  {c['submission_id'] or '-':<13}"
            f"{c['terminal_status'] or '-'}")
    say()
    say("tracking counts: " + ", ".join(f"{k} {counts.get(k, 0)}" for k in COUNT_KEYS))
    statuses = ", ".join(f"{k} {v}" for k, v in sorted(summary.get("submission_statuses", {}).items()))
    say(f"platform: {summary.get('submissions')} submissions ({statuses or 'none'})")


def compare(golden: dict, candidates: dict, counts: dict, summary: dict) -> list:
    problems = []
    for label, expected in golden["candidates"].items():
        got = candidates.get(label)
        if got is None:
            problems.append(f"{label}: never evaluated")
            continue
        for key in ("verdict", "rejection_reason", "submitted", "terminal_status"):
            if got[key] != expected[key]:
                problems.append(f"{label}: {key} {got[key]!r}, golden says {expected[key]!r}")
    for label in sorted(set(candidates) - set(golden["candidates"])):
        problems.append(f"{label}: evaluated, but not in the golden file")
    for key, value in golden["tracking"].items():
        if counts.get(key) != value:
            problems.append(f"tracking {key}: {counts.get(key)!r}, golden says {value!r}")
    for key, value in golden["platform"].items():
        if summary.get(key) != value:
            problems.append(f"platform {key}: {summary.get(key)!r}, golden says {value!r}")
    return problems


def agrees_with_era(golden: dict, era_golden: dict) -> list:
    """The session's golden verdicts against the era's calibrated reference
    verdicts, so the two cannot drift apart silently."""
    reasons = {"pass": ("passed", None), "correlated": ("rejected", "correlation_exceeded")}
    problems = []
    for label, reference in era_golden.get("candidates", {}).items():
        expected = golden["candidates"].get(label)
        if expected is None:
            problems.append(f"{label} is in the era's golden.json but not in the session's")
            continue
        verdict = reference.get("verdict")
        want = reasons.get(verdict)
        if verdict == "fail" and reference.get("failed_gates") == ["sharpe_min"]:
            want = ("rejected", "gross_returns_sharpe_below_min")
        if want != (expected["verdict"], expected["rejection_reason"]):
            problems.append(f"{label}: the era's reference verdict is {verdict!r}, the session's "
                            f"golden file says {expected['verdict']} "
                            f"({expected['rejection_reason']})")
    return problems


def print_table(candidates: dict, counts: dict, summary: dict) -> None:
    header = (f"{'candidate':<24}{'verdict':<10}{'Sharpe':>8}  {'rejection reason':<32}"
              f"{'submission':<13}terminal status")
    say(header)
    say("-" * len(header))
    for label, c in candidates.items():
        failed = c["rejection_reason"] == "evaluate_expression_failed"
        sharpe = "-" if c["sharpe"] is None or failed else f"{c['sharpe']:.1f}"
        say(f"{label:<24}{c['verdict']:<10}{sharpe:>8}  {c['rejection_reason'] or '-':<32}"
            f"{c['submission_id'] or '-':<13}{c['terminal_status'] or '-'}")
    say()
    say("tracking counts: " + ", ".join(f"{k} {counts.get(k, 0)}" for k in COUNT_KEYS))
    statuses = ", ".join(f"{k} {v}" for k, v in sorted(summary.get("submission_statuses", {}).items()))
    say(f"platform: {summary.get('submissions')} submissions ({statuses or 'none'}), "
        f"{summary.get('requests')} requests, faults left {summary.get('faults_pending')}")


# ---------------------------------------------------------------- main


# The lock of the session that uses a --data-dir, held open (and locked)
# until the process ends.
_data_dir_lock = None


def claim_data_dir(data_dir: Path) -> None:
    """Take the lock file beside `data_dir` (`.<name>.session.lock`) for this
    session's whole life, so that two sessions started together on one new
    directory cannot both find it empty and both register an agent there: the
    second is refused, naming the first. The lock is beside the directory, not
    in it, as the directory must be empty, and the agent's own lock in it is
    held by the agent's process. Where no lock file can be made beside it (a
    parent that cannot be written), the session goes on without one."""
    global _data_dir_lock
    import fcntl

    from devtools.era_cache import DirectoryMistake

    path = data_dir.parent / f".{data_dir.name}.session.lock"
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o600)
    except OSError:
        return
    # The holder writes its pid just after it has taken the lock, so a second
    # session can find the file locked while it is still empty, or still
    # naming the session before it (one that was killed leaves its pid): the
    # lock is tried again, and the pid read again, until the file names a
    # live process, or the lock is free (the holder has just ended).
    deadline = time.monotonic() + HOLDER_PID_WAIT_SECONDS
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            holder = _live_holder_pid(fd)
            if holder is None and time.monotonic() < deadline:
                time.sleep(0.01)
                continue
            os.close(fd)
            who = f" (pid {holder})" if holder is not None else ""
            raise DirectoryMistake(f"--data-dir {data_dir} is in use by another session{who}; "
                                   f"name another directory") from None
        except OSError:
            os.close(fd)
            return
    # Written over the start, padded: a longer pid written before leaves no
    # digits behind, and the file is never empty while it is held.
    os.pwrite(fd, str(os.getpid()).ljust(20).encode("ascii"), 0)
    _data_dir_lock = fd


# How long a second session waits for the first one's pid to appear in the
# lock file; the first writes it right after locking, so only a first session
# held off the processor that long leaves the refusal without its pid.
HOLDER_PID_WAIT_SECONDS = 5.0


def _live_holder_pid(fd: int) -> int | None:
    """The pid the lock file names, when that process lives; None while the
    file is empty or names a process that has ended."""
    text = os.pread(fd, 32, 0).decode("ascii", "replace").split()
    if not text or not text[0].isdigit():
        return None
    pid = int(text[0])
    if pid <= 0 or pid == os.getpid():
        return None
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):
        return None
    except PermissionError:  # a live process of another user
        pass
    return pid


def release_data_dir() -> None:
    """The session's end: its lock file is left empty, naming no session,
    and unlocked."""
    global _data_dir_lock
    fd, _data_dir_lock = _data_dir_lock, None
    if fd is None:
        return
    try:
        os.ftruncate(fd, 0)
    except OSError:
        pass
    os.close(fd)


def usable_data_dir(arg) -> Path:
    """The agent's data directory named by --data-dir, made when missing;
    refused in one line, as a mistake in the command, when the agent could
    not keep its files there or another session uses it."""
    from devtools.era_cache import DirectoryMistake

    data_dir = Path(arg).expanduser().absolute()
    # A file named as the directory is refused before anything is made
    # beside it.
    if data_dir.exists() and not data_dir.is_dir():
        raise DirectoryMistake(f"--data-dir {data_dir} is not a directory")
    if data_dir.parent.is_dir():
        claim_data_dir(data_dir)
    try:
        if data_dir.exists() and not data_dir.is_dir():
            raise DirectoryMistake(f"--data-dir {data_dir} is not a directory")
        if data_dir.exists() and any(data_dir.iterdir()):
            raise DirectoryMistake(f"{data_dir} is not empty; the session registers a new agent "
                                   f"there")
        if not data_dir.exists():
            made_private(data_dir)
        # A folder of a virtual file system (/proc, /sys) may be made and
        # listed, yet refuses the agent's files.
        probe = data_dir / ".brindlecap-write-probe"
        probe.write_bytes(b"")
        probe.unlink()
    except OSError as exc:
        raise DirectoryMistake(f"--data-dir {data_dir} cannot be used: {exc.strerror or exc}") from None
    return data_dir


def made_private(data_dir: Path) -> Path:
    """The agent's data directory made as the package makes one: its parents
    as needed, itself owner-only and marked as the agent's own."""
    from brindlecap._local_state_permissions import ensure_private_dir

    return ensure_private_dir(data_dir)


def run(args) -> int:
    from devtools.demo import Progress
    from devtools.era_cache import default_root, era_at
    from devtools.eragen import era as eragen
    from devtools.eragen.integrity import read_json
    from devtools.platform.server import DEFAULT_INVITE_CODE
    from devtools import session_template

    started = time.monotonic()
    # Judged first: a machine the search would refuse, or a directory that
    # cannot serve, ends the run before the era is made or anything is left
    # in the temporary folder.
    check_machine()
    chosen_dir = None if args.data_dir is None else usable_data_dir(args.data_dir)
    # The agent keeps its tracking store in its own data directory: a database
    # named by BRINDLECAP_DB_URL is not the session's to write into.
    os.environ.pop("BRINDLECAP_DB_URL", None)
    flavour = "the background worker" if args.background else "a search in the agent's process"
    say(f"brindlecap agent session: profile {args.profile}, seed {args.seed}, through {flavour}, "
        f"{args.template} template")
    package_template = args.template != "session"
    golden = read_json(GOLDEN_DIR / f"{args.profile}.json")
    with era_at(args.root or default_root(args.profile, args.seed), args.profile, args.seed,
                fresh=args.fresh, progress=Progress, say=say) as (root, records):
        era_golden = read_json(root / "eras" / str(eragen.ERA_NUMBER) / "golden.json")
        drift = agrees_with_era(golden, era_golden)
        if drift:
            raise SessionError("the session's golden file disagrees with the era: " + "; ".join(drift))
        core = root / "eras" / str(eragen.ERA_NUMBER) / "data" / "features" / "core" / "vocabulary.json"
        proposed = session_template.proposed(
            session_template.vocabulary_features(json.loads(core.read_text())))
        labels = {canonical(session_template.CANDIDATES[k]): k for k in session_template.CANDIDATES}
        if package_template:
            proposed, labels = [f"{args.evaluations} from the {args.template} template"], None

        # From the moment the folder exists, every way out names it or
        # removes it, Ctrl-C included: the folder is made and noted in one
        # step that an interruption cannot split, and so is the platform.
        work, platform, ok, refused = None, Platform(), False, False
        try:
            with interrupts_deferred():
                work = Path(tempfile.mkdtemp(prefix="brindlecap-session-"))
            data_dir = made_private(work / "agent") if chosen_dir is None else chosen_dir
            platform.start(root, work / "platform.log")
            say(f"  platform: {platform.url} (pid {platform.process.pid}); the first signal "
                f"submission's answer will be lost once")
            platform.admin.fault("/signals", "reset_after_commit", method="POST", times=1)
            say(f"  agent data directory: {data_dir}"
                + (" (temporary; --data-dir keeps one)" if args.data_dir is None else ""))
            say(f"  candidates: {', '.join(proposed)}")
            runner = run_background if args.background else run_agent
            runner(platform.url, data_dir, DEFAULT_INVITE_CODE,
                   args.evaluations if package_template else len(proposed), args.timeout, work,
                   args.template)
            candidates = outcome_of(data_dir, labels)
            counts = store_counts(data_dir)
            summary = platform.admin.summary()
            ok = True
        except MachineRefused:
            refused = True
            raise
        finally:
            # Ctrl-C while the platform stops or the folder goes waits for
            # them: the line that names a kept folder is always printed.
            with interrupts_deferred():
                platform.close()
                if work is None:
                    pass
                elif ok or refused:
                    shutil.rmtree(work, ignore_errors=True)
                else:
                    say(f"  kept for a look: {work} (platform and agent logs, and the agent's "
                        f"data directory unless --data-dir named another)")

    say()
    if package_template:
        print_found(candidates, counts, summary, args.template)
        if not counts.get("total_evaluated", 0):
            say(f"the {args.template} template evaluated nothing")
            return 1
        say(f"the session took {time.monotonic() - started:.1f}s (the build before it not counted)")
        return 0
    print_table(candidates, counts, summary)
    say()
    problems = compare(golden, candidates, counts, summary)
    if problems:
        say(f"the outcome differs from {GOLDEN_DIR.name}/{args.profile}.json:")
        for p in problems:
            say(f"  - {p}")
        return 1
    say(f"outcome matches {GOLDEN_DIR.name}/{args.profile}.json; the session took "
        f"{time.monotonic() - started:.1f}s (the build before it not counted)")
    return 0


# Set (to 1) by scripts/demo, which reads the options before it builds
# anything: the command then only reads them, refusing a bad one as it
# always does, and ends.
CHECK_ONLY_VARIABLE = "BRINDLECAP_SESSION_CHECK_ONLY"


def positive_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number above 0, got {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a whole number above 0, got {value}")
    return value


def data_dir_text(text: str) -> str:
    # An empty path would mean the current directory.
    if not text:
        raise argparse.ArgumentTypeError("must name a directory, got ''")
    return text


def main(argv=None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["_agent"]:
        parser = argparse.ArgumentParser(prog="python -m devtools.session _agent")
        parser.add_argument("--url", required=True)
        parser.add_argument("--data-dir", type=Path, required=True)
        parser.add_argument("--invite", required=True)
        parser.add_argument("--proposed", type=int, required=True)
        parser.add_argument("--timeout", type=float, required=True)
        parser.add_argument("--log", type=Path, required=True)
        parser.add_argument("--template", default="session")
        a = parser.parse_args(argv[1:])
        try:
            return quietly_interrupted(
                lambda: agent_main(a.url, a.data_dir, a.invite, a.proposed, a.timeout, a.log,
                                   a.template))
        except Exception as exc:
            # The machine's checks, made again by the search itself as it
            # starts, can refuse what the session's own look let through a
            # moment before: the session says so in its one line.
            line = machine_refusal(str(exc))
            if line is None:
                raise
            (a.log.parent / REFUSED_NAME).write_text(line)
            return REFUSED_STATUS
    # Only what the options need is loaded before they are read: --help, and
    # the refusal of a bad option, answer with the standard library alone
    # (scripts/demo asks both of the interpreter that makes .venv before it
    # builds anything; with CHECK_ONLY_VARIABLE set, options that are good
    # end the command there, with status 0).
    from devtools.eragen.cli import (OneLineParser, demo_parser, positive_seconds, program_name,
                                     seed_value)

    check_only = os.environ.pop(CHECK_ONLY_VARIABLE, "") == "1"
    prog = program_name("python -m devtools.session")
    if "--simulate-only" in argv:
        rest, demo_prog = [a for a in argv if a != "--simulate-only"], f"{prog} --simulate-only"
        demo_parser(demo_prog).parse_args(rest)
        if check_only:
            return 0
        from devtools import demo

        return demo.main(rest, prog=demo_prog)

    parser = OneLineParser(prog=prog, description=__doc__.split("\n")[0])
    parser.add_argument("--profile", choices=PROFILES, default="demo",
                        help="the synthetic era: demo (T 2000 x N 50, the default) or tiny "
                             "(T 240 x N 12, the one the tests use)")
    parser.add_argument("--seed", type=seed_value, default=7,
                        help="the era generator's seed, a whole number of 0 or more (default 7)")
    parser.add_argument("--background", action="store_true",
                        help="run the search through the background worker")
    parser.add_argument("--simulate-only", action="store_true",
                        help="run the offline simulator demo instead (no platform, no search)")
    parser.add_argument("--root", type=Path, default=None,
                        help="platform root to use (default: a cache under ~/.cache/brindlecap/demo)")
    parser.add_argument("--fresh", action="store_true", help="regenerate the era even when cached")
    parser.add_argument("--data-dir", type=data_dir_text, default=None,
                        help="the agent's data directory, new or empty (default: a temporary one, "
                             "removed when the session ends well)")
    parser.add_argument("--timeout", type=positive_seconds, default=180.0,
                        help="seconds the search may take to settle (default 180)")
    parser.add_argument("--template", choices=TEMPLATES, default="session",
                        help="the session template (default), or a template of the package, "
                             "run until --evaluations candidates are evaluated")
    parser.add_argument("--evaluations", type=positive_count, default=60,
                        help="candidates a package template evaluates (default 60)")
    args = parser.parse_args(argv)
    if check_only:
        return 0
    from devtools import demo

    try:
        return demo.run_guarded("session", lambda: run(args), errors=(SessionError,))
    finally:
        release_data_dir()


if __name__ == "__main__":
    sys.exit(main())
