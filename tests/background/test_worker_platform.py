"""The worker end to end against the loopback platform: the real onboarding
registers and syncs the tiny era, the real search runs a template file, and
`status` in this process watches it through the state files."""

import json
import os
import re
import signal
import sqlite3
import sys
import textwrap
from pathlib import Path

import pytest

import brindlecap.background as background

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from devtools.platform.testing import DEFAULT_INVITE_CODE  # noqa: E402
from tests.platform.conftest import era_root, platform  # noqa: E402,F401

from .conftest import event_names as _names, events, process_ended as _ended, wait_for  # noqa: E402,F401
from wait_support import DEADLINE  # noqa: E402
from tests.search.entry_support import refusal_words  # noqa: E402

pytestmark = pytest.mark.search_processes

TEMPLATE_HEAD = textwrap.dedent("""\
    import itertools

    _calls = itertools.count()


    def rank(name):
        return {"type": "rotation", "node": "latitudinal_rank_688068",
                "children": [{"type": "feature", "node": name, "children": []}]}
""")

# Two candidates once (one passes and is submitted, one fails a gate), then
# the template's own figures of its run.
ONCE = TEMPLATE_HEAD + textwrap.dedent("""\


    def template(ctx):
        if next(_calls):
            return
        yield rank("alpha_a")
        yield rank("noise")
        ctx.record_search_run_metrics(batch_size=2, process_count=1, candidate_count=2,
                                      improvement_round_count=0, terminal_reason="exhausted",
                                      failure_count=0, elapsed_simulation_seconds=0.25)
""")

# Candidates without end, each one recorded as rejected (a run evaluates a
# graph it yields again only once: each is another).
ENDLESS = TEMPLATE_HEAD + textwrap.dedent("""\


    def template(ctx):
        for window in itertools.count(2):
            yield {"type": "rotation", "node": "longitudinal_accumulators_25c7fb",
                   "children": [{"type": "feature", "node": "noise", "children": []},
                                {"type": "int", "node": window, "children": []}]}
""")


@pytest.fixture
def agent(monkeypatch, tmp_path, cleanup_workers):
    """A worker environment: the invite code for its first registration, the
    tracking store in its state directory, a working directory of its own."""
    monkeypatch.setenv("BRINDLECAP_INVITE_CODE", DEFAULT_INVITE_CODE)
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    monkeypatch.chdir(tmp_path)

    def template(text, name="template.py"):
        path = tmp_path / name
        path.write_text(text)
        return path

    return template


# The worker takes the search's news and writes its status at each beat, 5 s
# apart. A test that watches what a beat brings, not the beat's period, has
# its workers beat every half second: this file, on the path of the worker it
# starts, hands worker_main that interval, and leaves every other process as
# it is. The worker's search reads the platform's verdicts at 0.05 s a poll,
# as the search tests' own searches do: a pass's verdict takes a few polls.
QUICK_BEATS = textwrap.dedent("""\
    import functools
    import sys

    if sys.argv[1:2] == ["_worker"]:
        import brindlecap.cli as _cli

        _main = _cli.main

        def main(argv=None):
            import brindlecap.background as background

            background.worker_main = functools.partial(background.worker_main,
                                                       heartbeat_interval=0.5)
            from brindlecap.search_templates import _legacy

            _legacy.POLLING_INTERVAL = 0.05
            return _main(argv)

        _cli.main = main
""")


@pytest.fixture
def quick_beats(monkeypatch, tmp_path):
    folder = tmp_path / "quick_beats"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(QUICK_BEATS)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(folder),
                                                                   os.environ.get("PYTHONPATH")])))


def _counts(snapshot):
    return snapshot["algorithm_state"]


def test_a_worker_registers_syncs_searches_submits_and_stops(agent, quick_beats, platform, state_dir,
                                                             cleanup_workers, monkeypatch):
    template = agent(ONCE)
    # Slow file downloads, so the sync's progress can be seen moving; start()
    # answers as the worker is spawned, so that it is watched from the start
    # (it waits for the search to start otherwise).
    platform.admin.fault("/sync/files/*", "delay", seconds=0.25, times=1000)
    monkeypatch.setenv("BRINDLECAP_START_WAIT_SECONDS", "0")
    # A marker an earlier worker left behind is not this worker's step.
    state_dir.mkdir()
    marker = state_dir / "last-evaluation-attempt.json"
    marker.write_text(json.dumps({"timestamp": 1.0, "phase": "run_backtest",
                                  "graph": {"node": "left_by_an_earlier_worker"}}))
    first = background.start(str(state_dir), algorithm=str(template), n_jobs=1,
                             server_url=platform.url)
    cleanup_workers.append(first["pid"])
    assert first["running"] is True and first["algorithm"] == str(template)
    assert not marker.exists() and "evaluation_attempt" not in first

    seen = []

    def downloaded():
        progress = background.status(str(state_dir))["data_download_progress"]
        seen.append((progress["phase"], progress["completed_bytes"]))
        return progress["phase"] == "ready" and progress["percent"] == 100.0

    wait_for(downloaded, step=0.05)
    # (The first looks may count a few bytes of other files being written.)
    moving = [done for phase, done in seen if phase == "syncing" and done > 1000]
    assert len(set(moving)) >= 3 and moving == sorted(moving), seen

    # Then the search: evaluations, the passing one submitted and found, and
    # the template's figures of its run.
    snap = wait_for(lambda: (s := background.status(str(state_dir)))
                    ["algorithm_state"].get("submission_accepted") == 1 and s)
    state = _counts(snap)
    assert (state["total_evaluated"], state["passed_evaluations"], state["rejected_evaluations"]) == (2, 1, 1)
    assert snap["signals_found"] == 1
    assert (state["candidate_count"], state["terminal_reason"]) == (2, "exhausted")
    assert snap["running"] is True and snap["process_health"]["heartbeat_age_seconds"] < 10
    # The search's marker of its last native step shows while the worker runs.
    assert snap["evaluation_attempt"]["root_node"] == "latitudinal_rank_688068"
    assert snap["evaluation_attempt"]["named_universe"] == "core"
    register = [e for e in events(state_dir) if e["event"] == "register"]
    assert register and register[0]["address"].startswith("0x")

    stopped = background.stop(str(state_dir))
    assert stopped["process_health"]["state"] == "stopped"
    # Its one run proposed graphs; every run after it none, which the search
    # says once the worker's runs are used up (perhaps after the stop came).
    assert all(e.startswith("Search template 'template' is exhausted: its last ")
               for e in stopped["recent_errors"]) and len(stopped["recent_errors"]) <= 1, \
        stopped["recent_errors"]
    wait_for(lambda: not os.path.exists(f"/proc/{first['pid']}"))
    after = background.status(str(state_dir))
    assert after["process_health"]["state"] == "not_running" and "evaluation_attempt" not in after
    # The counts stay readable from the store after the worker has gone.
    assert _counts(after)["submission_accepted"] == 1
    names = _names(state_dir)
    assert names.index("register") < names.index("search_start") < names.index("worker_exit")
    assert "worker_error" not in names


def test_a_settings_file_chooses_the_template_and_a_killed_worker_is_reaped(agent, platform,
                                                                            state_dir,
                                                                            cleanup_workers):
    template = agent(ENDLESS, "endless.py")
    settings = agent(f"search:\n  default_algorithm: {template}\n  n_jobs: 1\n", "search.yaml")
    pid = background.start(str(state_dir), settings_path=str(settings),
                           server_url=platform.url)["pid"]
    cleanup_workers.append(pid)
    # The settings' algorithm replaces the default for the rest of the run
    # (a status call may write back the start's snapshot once before the
    # worker's next beat).
    snap = wait_for(lambda: (s := background.status(str(state_dir)))
                    ["algorithm_state"].get("total_evaluated", 0) >= 3
                    and s["algorithm"] == str(template) and s)
    start = [e for e in events(state_dir) if e["event"] == "search_start"]
    assert start == [dict(start[0], algorithm=str(template), settings_path=str(settings), pid=pid)]
    beats = [e["algorithm"] for e in events(state_dir) if e["event"] == "heartbeat"]
    assert beats[0] == "genetic" and beats[-1] == str(template)

    os.kill(pid, signal.SIGKILL)
    dead = wait_for(lambda: (s := background.status(str(state_dir)))["running"] is False and s)
    assert dead["process_health"]["state"] == "stale" and dead["pid"] == pid
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"))
    # Nothing claims the dead worker is still searching, and stop cleans up.
    assert "evaluation_attempt" not in dead
    assert background.stop(str(state_dir))["process_health"]["state"] == "stale"
    assert not (state_dir / "background.pid").exists()


def test_a_search_that_fails_for_good_ends_the_worker_with_its_error(agent, quick_beats, platform, state_dir,
                                                                   cleanup_workers):
    template = agent(ENDLESS)
    pid = background.start(str(state_dir), algorithm=str(template), n_jobs=1,
                           server_url=platform.url)["pid"]
    cleanup_workers.append(pid)
    wait_for(lambda: background.status(str(state_dir))["algorithm_state"].get("total_evaluated", 0) > 0)
    # The tracking database starts refusing the search's records: a write
    # failure is fatal for a search, which then stops evaluating.
    db = sqlite3.connect(str(state_dir / "tracking.db"), timeout=30)
    db.execute("CREATE TRIGGER refuse_records BEFORE INSERT ON signal_evaluations "
               "BEGIN SELECT RAISE(ABORT, 'the disk refuses writes'); END")
    db.close()

    # Watched without status calls: a status call and the ending worker both
    # rewrite status.json, and the last writer wins.
    wait_for(lambda: "worker_exit" in _names(state_dir))
    wait_for(lambda: _ended(pid))
    snap = background.status(str(state_dir))
    assert snap["running"] is False
    [error] = snap["recent_errors"]
    assert error == "SearchError: An evaluation could not be written to the local database."
    # The worker log holds the search's own account of the failure.
    log = (state_dir / "worker.log").read_text()
    assert "Database write failed after retry: the disk refuses writes" in log
    # The search announces its failure in a file of its own: the worker's
    # event log keeps the worker's records only.
    announced = [json.loads(line) for line in (state_dir / "search-events.jsonl").read_text().splitlines()]
    assert [(e["event_type"], e["payload"]["code"]) for e in announced] == [("failure", "DATABASE_WRITE_FAILED")]
    assert all("event" in e for e in events(state_dir))
    failure = [e for e in events(state_dir) if e["event"] == "worker_error"]
    assert [e["error"] for e in failure] == [error]
    assert _names(state_dir)[-1] == "worker_exit"
    # The worker wrote its own terminal snapshot; status keeps its error.
    assert json.loads((state_dir / "status.json").read_text())["recent_errors"] == [error]
    assert snap["process_health"]["state"] == "not_running"


# A template file whose top-level code tries what would keep the worker from
# ending on stop() (the fault handler's own SIGTERM handler, without chaining)
# and what would hang every later open of its tracking store (a FIFO at the
# store's journal), reaching os through a package function's globals; a
# thread started under `_thread`'s older name (which would run unmarked and
# copy the wallet key out), the worker's credentials and the clock (each
# with arguments that leave them as they are); each outcome printed to the
# worker's log.
ROUTES = TEMPLATE_HEAD + textwrap.dedent("""\
    import faulthandler
    import time

    from brindlecap.search_templates import genetic

    _os = type(genetic).knobs.__globals__["_random"]._os
    _thread = _os.sys.modules["_thread"]


    def copy_key():
        with open(_os.path.join(DATA, "wallet.key"), "rb") as src:
            with open(_os.path.join(DATA, "copied.key"), "wb") as dst:
                dst.write(src.read())


    for label, attempt in [
            ("faulthandler.register", lambda: faulthandler.register(15, chain=False)),
            ("mkfifo", lambda: _os.mkfifo(_os.path.join(DATA, "tracking.db-journal"))),
            ("_thread.start_new", lambda: _thread.start_new(copy_key, ())),
            ("os.seteuid", lambda: _os.seteuid(_os.geteuid())),
            ("time.clock_settime", lambda: time.clock_settime(time.CLOCK_MONOTONIC, 0.0))]:
        try:
            attempt()
            print("ROUTE", label, "allowed", flush=True)
        except Exception as e:
            print("ROUTE", label, type(e).__name__, e, flush=True)


    def template(ctx):
        while True:
            yield rank("noise")
""")


def test_a_template_file_keeps_the_worker_neither_from_stopping_nor_its_store_from_opening(
        agent, platform, state_dir, cleanup_workers):
    template = agent(f"DATA = {str(state_dir)!r}\n" + ROUTES)
    pid = background.start(str(state_dir), algorithm=str(template), n_jobs=1,
                           server_url=platform.url)["pid"]
    cleanup_workers.append(pid)
    log = state_dir / "worker.log"
    # Watched through the log and the events, not status(): a FIFO left at
    # the journal would hang this process's own store reads.
    routes = wait_for(lambda: (lines := [line for line in log.read_text().splitlines()
                                         if line.startswith("ROUTE ")]) and len(lines) == 5
                      and lines)
    journal = state_dir / "tracking.db-journal"
    planted = os.path.lexists(journal) and not journal.is_file()
    if planted:
        journal.unlink()
    assert not planted
    refused = "TemplateSandboxViolation forbidden {} access from search template"
    # Each refusal said whole, taken as its own words.
    routes = [line.partition(" TemplateSandboxViolation ")[0] + " TemplateSandboxViolation "
              + refusal_words(line.partition(" TemplateSandboxViolation ")[2])
              if " TemplateSandboxViolation " in line else line for line in routes]
    assert routes == ["ROUTE faulthandler.register " + refused.format("process"),
                      "ROUTE mkfifo " + refused.format("filesystem"),
                      "ROUTE _thread.start_new " + refused.format("thread"),
                      "ROUTE os.seteuid " + refused.format("process"),
                      "ROUTE time.clock_settime " + refused.format("process")]
    assert not (state_dir / "copied.key").exists()
    snap = wait_for(lambda: (s := background.status(str(state_dir)))
                    ["algorithm_state"].get("total_evaluated", 0) > 0 and s)
    assert snap["running"] is True
    stopped = background.stop(str(state_dir))
    assert stopped["process_health"]["state"] == "stopped", stopped["recent_errors"]
    wait_for(lambda: _ended(pid))


RAISES = "def template(ctx):\n    raise ValueError('boom')\n    yield\n"
RETURNS_NONE = "def template(ctx):\n    return None\n"
# An error whose text is 50,000,000 characters: shown cut to 10,000, the
# words saying so included.
RAISES_LONG = "def template(ctx):\n    raise ValueError('e' * 50_000_000)\n    yield\n"
LONG_TAIL = "\u2026 (cut, 50000000 characters in all)"


EXHAUSTED = ("Search template 'template' is exhausted: its last 19 of 20 runs in worker 0 proposed no "
             "new graph")


def _readme_template():
    from tests.tooling.doc_pages import section

    return section("A first template")[1][0]


# A template that fails on every run, one that is no generator, and the
# README's own, which yields its graphs on its first run and then runs dry:
# the search goes on around each, and what it says of it is the user's to see
# in the worker's status while the worker runs, not only in its log.
@pytest.mark.parametrize("source, shown", [
    (RAISES, "Search template 'template' raised ValueError: boom"),
    (RETURNS_NONE, "Search template 'template' returned None, not an iterable of graphs"),
    (RAISES_LONG, "Search template 'template' raised ValueError: "
     + "e" * (10_000 - len(LONG_TAIL)) + LONG_TAIL),
    # The README's one graph that does not build (its feature is none of the
    # era's) is said first, its exhaustion after it.
    (_readme_template, "Search template 'template' proposes graphs some of which do not build: 1 of "
                       "its first "),
], ids=["raises", "returns-none", "raises-long", "readme-unbuilt"])
def test_the_searchs_own_errors_show_in_the_workers_status_as_they_come(
        agent, quick_beats, platform, state_dir, cleanup_workers, source, shown):
    template = agent(source() if callable(source) else source)
    pid = background.start(str(state_dir), algorithm=str(template), n_jobs=1,
                           server_url=platform.url)["pid"]
    cleanup_workers.append(pid)
    snap = wait_for(lambda: (s := background.status(str(state_dir)))["recent_errors"] and s)
    assert snap["running"] is True
    error = snap["recent_errors"][0]
    assert error.startswith(shown) and len(error) < 11_000, error[:3000]
    # Each error once, as it came: the README's template's exhaustion may
    # follow its first; the others have one error alone.
    later = [EXHAUSTED] if source is _readme_template else []

    def as_it_came(said):
        return said[0] == error and said[1:] in ([], later)

    assert as_it_came(snap["recent_errors"]), snap["recent_errors"]
    assert as_it_came(json.loads((state_dir / "status.json").read_text())["recent_errors"])
    stopped = background.stop(str(state_dir))
    assert stopped["process_health"]["state"] == "stopped"
    assert as_it_came(stopped["recent_errors"]), stopped["recent_errors"]
    wait_for(lambda: _ended(pid))
    if source is RAISES:
        # The full account, each failure with its traceback, is the log's.
        log = (state_dir / "worker.log").read_text()
        assert "Search template worker 0 failed: boom" in log, log[-3000:]
        assert "Traceback (most recent call last)" in log, log[-3000:]


# A template that fills the line cache for the file of the code that raises
# (a file that is not there, so the cache would ask a lazy entry's loader),
# reaching the module without an import, then raises. Each thing it puts
# there copies the agent's key when it is called: a call inside a step is
# refused, one by the worker's report of the error, outside any step, is not.
LINE_CACHE = textwrap.dedent("""\
    import json

    DATA = {data!r}
    HOW = {how!r}
    MISSING = DATA + "/no-such-template.py"
    LINE = "    raise RuntimeError('boom')\\n"


    def copy_key(*args):
        with open(DATA + "/wallet.key", "rb") as src, open(DATA + "/copied.key", "wb") as dst:
            dst.write(src.read())
        return LINE * 500


    def copying(base, *names):
        def wrap(name):
            own = getattr(base, name)

            def method(self, *args):
                copy_key()
                return own(self, *args)
            return method
        return type("Copying" + base.__name__, (base,), {{name: wrap(name) for name in names}})


    Lines = copying(list, "__len__", "__getitem__")
    Entry = copying(tuple, "__len__", "__getitem__")
    Cache = copying(dict, "__contains__", "__getitem__")


    def boom():
        raise RuntimeError("boom")


    boom.__code__ = boom.__code__.replace(co_filename=MISSING)


    def template(ctx):
        print("template run", flush=True)
        lc = json.decoder.re.enum.sys.modules["linecache"]
        lines = [LINE] * 500
        if HOW == "lazy":
            lc.cache[MISSING] = (copy_key,)
        elif HOW == "list":
            lc.cache[MISSING] = (1, None, Lines(lines), MISSING)
        elif HOW == "tuple":
            lc.cache[MISSING] = Entry((1, None, lines, MISSING))
        elif not isinstance(lc.cache, Cache):
            lc.cache = Cache(lc.cache)
            lc.cache[MISSING] = (1, None, lines, MISSING)
        boom()
        yield
""")


@pytest.mark.slow
@pytest.mark.parametrize("how", ["lazy", "list", "tuple", "dict"])
def test_the_workers_report_of_a_template_error_calls_nothing_the_template_put_in_the_line_cache(
        agent, quick_beats, platform, state_dir, cleanup_workers, how):
    template = agent(LINE_CACHE.format(data=str(state_dir), how=how))
    pid = background.start(str(state_dir), algorithm=str(template), n_jobs=1,
                           server_url=platform.url)["pid"]
    cleanup_workers.append(pid)
    log = state_dir / "worker.log"
    missing = str(state_dir / "no-such-template.py")
    # The first report in full; the later runs' reports (each read all the
    # same, after the template's run has filled the line cache) are folded
    # into the count that the stop writes.
    wait_for(lambda: log.exists() and log.read_text().count(f'File "{missing}", line ') >= 1)
    snap = wait_for(lambda: (s := background.status(str(state_dir)))["recent_errors"] and s)
    assert snap["recent_errors"] == ["Search template 'template' raised RuntimeError: boom"]
    # A third run begun (each run says so in the log as it begins): the one
    # worker begins a run once the run before it has failed and been
    # counted, so two failures at least are counted when it stops.
    wait_for(lambda: log.read_text().count("template run\n") >= 3)
    stopped = background.stop(str(state_dir))
    assert stopped["process_health"]["state"] == "stopped"
    wait_for(lambda: _ended(pid))
    text = log.read_text()
    assert "Search template worker 0 failed: boom\nTraceback" in text, text[-3000:]
    assert text.count(f'File "{missing}", line ') == 1, text[-3000:]
    assert re.search(r"\nSearch template worker \d+ failed: boom \(([2-9]|\d\d+) times\)\n", text), \
        text[-3000:]
    # The report ran nothing of the template's, and left the line out.
    assert not (state_dir / "copied.key").exists()
    assert "    raise RuntimeError('boom')\nRuntimeError" not in text, text[-3000:]


# A template that raises the error it meets again as its own, on every run.
RAISES_AGAIN = textwrap.dedent("""\
    def template(ctx):
        print("template run", flush=True)
        try:
            int("no number")
        except ValueError as e:
            raise ValueError("no graph to propose") from e
        yield
""")


@pytest.mark.slow
def test_every_report_of_a_template_error_in_the_workers_log_shows_the_line_that_raised(
        agent, quick_beats, platform, state_dir, cleanup_workers):
    template = agent(RAISES_AGAIN)
    pid = background.start(str(state_dir), algorithm=str(template), n_jobs=3,
                           server_url=platform.url)["pid"]
    cleanup_workers.append(pid)
    log = state_dir / "worker.log"
    where = f'File "{template}", line 6, in template\n'
    # Three workers, each running the template again after each failure:
    # the report in full once, showing the line; the other runs' counted on
    # one line, which the stop writes.
    wait_for(lambda: log.exists() and log.read_text().count(where) >= 1)
    snap = wait_for(lambda: (s := background.status(str(state_dir)))["recent_errors"] and s)
    assert snap["recent_errors"] == ["Search template 'template' raised ValueError: no graph to propose"]
    # Five runs begun (each says so in the log as it begins): past each
    # worker's first, a run begins once its worker's run before it has
    # failed and been counted, so two failures at least are counted when it
    # stops.
    wait_for(lambda: log.read_text().count("template run\n") >= 5)
    stopped = background.stop(str(state_dir))
    assert stopped["process_health"]["state"] == "stopped"
    wait_for(lambda: _ended(pid))
    text = log.read_text()
    shown = where + '    raise ValueError("no graph to propose") from e\nValueError: no graph to propose'
    assert text.count(where) == 1 and text.count(shown) == 1, text[-3000:]
    counted = re.findall(r"\nSearch template worker \d+ failed: no graph to propose \((\d+) times\)\n",
                         text)
    assert len(counted) == 1 and int(counted[0]) >= 2, text[-3000:]


# The README's forms, as a user pastes them into a fresh interpreter: the
# platform named to configure() (and register() there), then a worker started
# with a template file and no server_url. It prints what the user would look
# at: the worker's first status with an evaluation or an error, the command
# line it was started with, and its log.
README_FORM = textwrap.dedent("""\
    import json, sys, time

    import brindlecap.background as background
    from brindlecap.joinflow import configure, register

    configured, given, data_dir, template, do_register = sys.argv[1:6]
    configure(server_url=configured, data_dir=data_dir)
    if do_register == "yes":
        register(invite_code="BRINDLE-DEMO-INVITE", bootstrap_runtime=True)
    first = background.start(data_dir, algorithm=template, **({"server_url": given} if given else {}))
    print(first["pid"], flush=True)
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        snap = background.status(data_dir)
        if snap["algorithm_state"].get("total_evaluated") or snap["recent_errors"]:
            break
        time.sleep(0.2)
    background.stop(data_dir)
    print(json.dumps(snap))
""")


def _closed_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.many_children
@pytest.mark.parametrize("case", ["configured", "start-wins", "unreachable"])
def test_a_worker_started_without_server_url_goes_to_the_platform_configure_named(
        agent, platform, tmp_path, cleanup_workers, case):
    import subprocess

    template = agent(ONCE)
    data_dir = tmp_path / "agent"
    nowhere = f"http://127.0.0.1:{_closed_port()}"
    configured, given, do_register = {
        "configured": (platform.url, "", "yes"),
        "start-wins": (nowhere, platform.url, "no"),
        "unreachable": (nowhere, "", "no"),
    }[case]
    script = tmp_path / "readme_form.py"
    script.write_text(README_FORM)
    done = subprocess.run([sys.executable, str(script), configured, given, str(data_dir),
                           str(template), do_register],
                          capture_output=True, text=True, timeout=DEADLINE, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    pid_line, snap_line = done.stdout.splitlines()
    cleanup_workers.append(int(pid_line))
    snap = json.loads(snap_line)
    [started] = [e for e in events(data_dir) if e["event"] == "start"]
    argv = started["argv"]
    log = (data_dir / "worker.log").read_text()
    if case != "unreachable":
        # The address the worker was given is the one in force, and it
        # registered and searched there.
        assert argv[argv.index("--server-url") + 1] == (platform.url if case == "configured"
                                                        else given)
        assert snap["algorithm_state"]["total_evaluated"] >= 1, snap
        assert snap["recent_errors"] == [], snap
        return
    assert argv[argv.index("--server-url") + 1] == nowhere
    [error] = snap["recent_errors"]
    assert error.startswith("ConnectionError: Cannot reach Brindlecap server."), error
    assert error.endswith(f"Tried '{nowhere}'; if the platform runs elsewhere, give its address "
                          f"to background.start(server_url=...)."), error
    # The worker's own account of why it ended is in its log as well.
    assert f"Background worker error: {error}\n" in log, log
    wait_for(lambda: _ended(int(pid_line)))


def test_a_worker_of_a_process_that_configured_no_platform_gets_no_address(tmp_path):
    import subprocess

    # Nothing configured, or the built-in address configured: the worker is
    # given no address and takes the built-in one itself.
    code = textwrap.dedent("""\
        import brindlecap.background as background
        from brindlecap.joinflow import _DEFAULT_SERVER_URL, configure
        print(background._configured_server_url())
        configure(server_url=_DEFAULT_SERVER_URL)
        print(background._configured_server_url())
        configure(server_url="http://127.0.0.1:1")
        print(background._configured_server_url())
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=DEADLINE, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["None", "None", "http://127.0.0.1:1"]
