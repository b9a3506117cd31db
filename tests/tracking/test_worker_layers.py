"""The identity of a data directory, the background worker's status counts and
its command-line entry."""

import os
import stat
import subprocess
import sys
import textwrap
import types

import pytest

from brindlecap import cli, identity
from brindlecap.local_server.store import COUNT_KEYS, make_store
from brindlecap.search_tracking import BacktestStats, SearchTracker
from brindlecap.submission_status_notify import notify_submission_status
from wait_support import DEADLINE  # noqa: E402

# ---------------------------------------------------------------- identity


def test_identity_is_stable_per_directory(tmp_path):
    first = identity.resolve_identity_for_data_dir(tmp_path / "a", wallet_address=" 0xAbC ")
    again = identity.resolve_identity_for_data_dir(str(tmp_path / "a"))
    other = identity.resolve_identity_for_data_dir(tmp_path / "b", wallet_address="0xabc")
    assert first.instance_key == again.instance_key != other.instance_key
    assert (first.wallet_address, again.wallet_address) == ("0xabc", identity.ANONYMOUS_WALLET)
    key_file = tmp_path / "a" / identity.INSTANCE_KEY_FILENAME
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert [p.name for p in (tmp_path / "a").iterdir()] == [identity.INSTANCE_KEY_FILENAME]


@pytest.mark.parametrize(
    "setup, error, text",
    [
        (lambda d: (d / identity.INSTANCE_KEY_FILENAME).write_text("not a key"), ValueError, "damaged"),
        (lambda d: (d / identity.INSTANCE_KEY_FILENAME).symlink_to(d / "target"), PermissionError, "symbolic link"),
    ],
)
def test_identity_refuses_damaged_or_linked_key(tmp_path, setup, error, text):
    setup(tmp_path)
    with pytest.raises(error, match=text):
        identity.resolve_identity_for_data_dir(tmp_path)


def test_identity_arguments(tmp_path):
    with pytest.raises(ValueError, match="data_dir"):
        identity.resolve_identity_for_data_dir("")
    with pytest.raises(TypeError, match="wallet_address"):
        identity.resolve_identity_for_data_dir(tmp_path, wallet_address=42)


RACE = textwrap.dedent("""
    import sys
    from brindlecap.identity import resolve_identity_for_data_dir
    print(resolve_identity_for_data_dir(sys.argv[1]).instance_key)
""")


def test_processes_racing_for_a_new_directory_agree(tmp_path):
    procs = [subprocess.Popen([sys.executable, "-c", RACE, str(tmp_path / "new")], stdout=subprocess.PIPE, text=True)
             for _ in range(6)]
    keys = {p.communicate(timeout=DEADLINE)[0].strip() for p in procs}
    assert len(keys) == 1 and all(p.returncode == 0 for p in procs)


# ---------------------------------------------------------------- status counts


def test_status_counts_on_an_empty_directory(backend, tmp_path):
    store = make_store(str(tmp_path))
    try:
        counts = store.status_counts()
    finally:
        store.close()
    assert list(counts) == list(COUNT_KEYS)
    assert all(v == 0 for v in counts.values()) and isinstance(counts["actual_earnings"], float)


def test_status_counts_follow_the_tracking_store(tracker, data_dir):
    graph = {"type": "rotation", "node": "rank", "children": [{"type": "feature", "node": "alpha_a"}]}

    def record(passed, reason=None):
        return tracker.record_signal_evaluation(graph, BacktestStats(sharpe=1.0), 7, passed, "core", "{}",
                                                signal_pool_id="alpha", rejection_reason=reason)

    found, useless, waiting = record(True), record(True), record(True)
    record(False, "thresholds_failed")  # a gate, not a failed evaluation
    record(False, "evaluate_expression_failed")
    record(False, "evaluation_timeout")
    queued = record(True)
    tracker.enqueue_submission(queued, "signal", '{"signal_pool_name": "alpha"}', 7)
    tracker.enqueue_retry(queued, "signal", '{"signal_pool_name": "alpha"}', 7, "transport")
    for eval_id, sub in ((found, "s-found"), (useless, "s-useless"), (waiting, "s-wait")):
        tracker.record_submission_once_and_mark_submitted(eval_id, "signal", sub, 7)
    notify_submission_status("s-found", "signal_found", tracker=tracker, payment={"usdc": 4.5})
    notify_submission_status("s-useless", "signal_not_useful", tracker=tracker)

    store = make_store(str(data_dir))
    try:
        counts = store.status_counts()
    finally:
        store.close()
    assert counts == {
        "total_evaluated": 7, "successful_evaluations": 5, "failed_evaluations": 1, "timed_out_evaluations": 1,
        "passed_evaluations": 4, "rejected_evaluations": 3, "submission_queued": 1, "submission_pending": 1,
        "submission_accepted": 1, "submission_rejected": 1, "submission_retrying": 1, "signals_found": 1,
        "signals_submitted": 3, "actual_earnings": 4.5,
    }


def test_status_counts_create_the_schema_on_a_fresh_sqlite_file(monkeypatch, tmp_path):
    monkeypatch.delenv("BRINDLECAP_DB_URL", raising=False)
    make_store(str(tmp_path)).close()
    assert stat.S_IMODE(os.stat(tmp_path / "tracking.db").st_mode) == 0o600
    SearchTracker(tmp_path).close()  # the store's file is the tracker's file


# ---------------------------------------------------------------- command line


@pytest.fixture
def fake_worker(monkeypatch):
    calls = []
    module = types.ModuleType("brindlecap.background")

    def worker_main(**kwargs):
        calls.append(kwargs)
        return 3

    module.worker_main = worker_main
    monkeypatch.setitem(sys.modules, "brindlecap.background", module)
    return calls


def test_worker_subcommand_runs_worker_main(fake_worker):
    status = cli.main(["_worker", "--data-dir", "/tmp/state", "--algorithm", "genetic", "--n-jobs", "4",
                       "--server-url", "http://127.0.0.1:9", "--settings-path", "/tmp/s.json"])
    assert status == 3
    assert fake_worker == [{"data_dir": "/tmp/state", "algorithm": "genetic", "n_jobs": 4,
                            "server_url": "http://127.0.0.1:9", "settings_path": "/tmp/s.json"}]
    cli.main(["_worker", "--data-dir", "/tmp/state"])
    assert fake_worker[1] == {"data_dir": "/tmp/state", "n_jobs": None, "server_url": None, "settings_path": None}


@pytest.mark.parametrize("argv", [[], ["_worker"], ["_worker", "--data-dir", "d", "--n-jobs", "many"], ["serve"]])
def test_bad_command_lines_exit_with_usage(fake_worker, argv, capsys):
    with pytest.raises(SystemExit) as info:
        cli.main(argv)
    assert info.value.code == 2 and fake_worker == []
    assert "usage" in capsys.readouterr().err


def test_worker_bootstrap_line_reaches_main(tmp_path):
    # The exact program the background module spawns; a stand-in background
    # module on the path records the call and sets the exit status.
    stub = tmp_path / "sitecustomize.py"
    stub.write_text(textwrap.dedent("""
        import sys, types
        m = types.ModuleType("brindlecap.background")
        def worker_main(**kw):
            print(sorted(kw.items()))
            return 5
        m.worker_main = worker_main
        sys.modules["brindlecap.background"] = m
    """))
    env = dict(os.environ, PYTHONPATH=str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run(
        [sys.executable, "-c", "import sys; from brindlecap.cli import main; raise SystemExit(main(sys.argv[1:]))",
         "_worker", "--data-dir", str(tmp_path), "--n-jobs", "2"],
        capture_output=True, text=True, env=env, timeout=DEADLINE)
    assert proc.returncode == 5, proc.stderr
    assert f"('data_dir', '{tmp_path}')" in proc.stdout and "('n_jobs', 2)" in proc.stdout
