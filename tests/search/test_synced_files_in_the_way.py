"""The synced files no evaluation reads, and what stands where a synced file
goes: the signals index and a universe's vocabulary damaged under a running
search cost it nothing and are restored by the sync; a folder or a link in
place of a synced file is named in `status().errors` while the search runs
(the sync meets it at every sync and removes nothing it did not write), and
by `login()`; the seed envelope damaged is named for what it is, never for
the credentials. Through real searches and real logins against the loopback
platform (the two-era tiny era), with the tracking store as the witness."""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import Store, wait_until  # noqa: E402

import brindlecap.search_templates as templates  # noqa: E402
from brindlecap.search_templates import _legacy as L  # noqa: E402
from brindlecap.search_templates.generation_core import graph_key  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

platform = run.two_era_platform("synced-files-in-the-way-era")

CLOCK = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
COUNT = r"( \(\d+ times\))?"
INDEX = "signals_index.json"
VOCABULARY = "features/core/vocabulary.json"
SEED = "shuffle_seed.enc"
FEATURE = "features/core/signal_is/alpha_a.arrow"
BOOTSTRAP_FAILED = ("Brindlecap registration authenticated, but runtime data bootstrap failed: "
                    "SdkRuntimeNotReadyError: the library runtime is not ready; diagnostic: "
                    "runtime data sync failed: SyncedFileInTheWayError: ")


def ours(errors):
    """The search's lines but the template's own: a template that runs out of
    new graphs says so whenever the machine's pace brings it there, and that
    line is no fault of a file's."""
    return [e for e in errors if not e.startswith("Search template 'Proposals' is exhausted")]


_verdicts = run.verdicts


def _all_passed(store, graphs):
    verdicts = _verdicts(store)
    return all(verdicts.get(graph_key(g), [])[-1:] == [None] for g in graphs)


def _damage(path, how):
    if how == "removed":
        path.unlink()
    elif how == "emptied":
        path.write_bytes(b"")
    elif how == "garbage":
        size = len(path.read_bytes())
        with open(path, "r+b") as fh:  # in place: the same file, its own length
            fh.write(bytes(reversed(range(256))) * (size // 256) + bytes(size % 256))
    elif how == "folder":
        path.unlink()
        path.mkdir()
        (path / "the agent's").write_text("kept")
    else:
        assert how == "link"
        elsewhere = path.parent / (path.name + ".elsewhere")
        elsewhere.write_bytes(path.read_bytes())
        path.unlink()
        path.symlink_to(elsewhere)


def _undo(path, how):
    """What the line tells the agent to do."""
    if how == "folder":
        shutil.rmtree(path)
    else:
        path.unlink()


def _blocked(rel, path, how):
    found = (f"the data directory has a folder at path {str(path)!r} where the manifest lists a "
             f"file" if how == "folder" else
             f"{path.name!r} is a symbolic link at path {str(path)!r}")
    undo = "remove or rename the folder" if how == "folder" else "remove the link"
    return (f"refusing {rel!r}: {found}: the sync does not remove it; {undo}, and the next sync "
            f"restores the file")


def _graphs(n):
    return [run.passing(i) for i in range(1, n + 1)]


# ------------------------------------------------ the files no evaluation reads


@pytest.mark.parametrize("rel, how", [
    (INDEX, "removed"), (INDEX, "emptied"), (INDEX, "garbage"),
    (VOCABULARY, "removed"), (VOCABULARY, "emptied"), (VOCABULARY, "garbage"),
    # The vault keeps the seed it opened as the search began; an evaluation
    # checks only that the envelope is a regular file of 60 bytes.
    (SEED, "garbage"),
])
def test_a_file_whose_damage_no_evaluation_meets_costs_the_search_nothing_and_is_restored(
        platform, tmp_path, rel, how):
    graphs = _graphs(30)
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / rel
        whole = path.read_bytes()
        damaged = threading.Event()
        handle = templates.search(run.Proposals(graphs[:5] + [damaged.wait] + graphs[5:]),
                                  n_jobs=1)
        try:
            assert wait_until(lambda: _all_passed(store, graphs[:5])), handle.status()
            _damage(path, how)
            damaged.set()
            # The sync the passing candidates ask for restores it.
            assert wait_until(lambda: path.is_file() and path.read_bytes() == whole), handle.status()
            assert wait_until(lambda: _all_passed(store, graphs)), _verdicts(store)
            status = handle.status()
        finally:
            handle.stop()
        verdicts = _verdicts(store)
        store.close()
    # No evaluation met it: every graph passed at its one evaluation, and the
    # search had nothing to say.
    assert all(v == [None] for v in verdicts.values()) and len(verdicts) == len(graphs), verdicts
    assert ours(status.errors) == [], status.errors


# ------------------------------------------------ a folder or a link in the way


@pytest.mark.parametrize("rel, how", [(INDEX, "folder"), (VOCABULARY, "folder"), (INDEX, "link")])
def test_a_folder_or_link_where_an_unread_file_goes_is_said_while_the_search_runs(
        platform, tmp_path, rel, how):
    # The sync meets it at every sync the search asks for, and removes
    # nothing it did not write: the line names it and what to do, counted
    # at each sync it refused, and says it over once the sync goes through.
    graphs = _graphs(400)
    with run.onboarded(platform, tmp_path) as agent:
        # The search asks for a sync after each candidate that passes; once
        # its template has run dry only the era polls sync, and they come
        # five times a second here rather than every half minute.
        agent.sync.era_poll_interval = 0.2
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / rel
        whole = path.read_bytes()
        handle = templates.search(run.Proposals(graphs), n_jobs=1)
        blocked = re.escape(f"Data sync blocked: {_blocked(rel, path, how)}")
        try:
            assert wait_until(lambda: store.evaluations()), handle.status()
            _damage(path, how)
            assert wait_until(lambda: any(re.fullmatch(rf"{blocked} \(since {CLOCK}\){COUNT}", e)
                                          for e in handle.status().errors)), handle.status().errors
            during = handle.status().errors
            # Left as it was.
            assert (path / "the agent's").read_text() == "kept" if how == "folder" else \
                path.is_symlink()
            _undo(path, how)
            assert wait_until(lambda: path.is_file() and not path.is_symlink()
                              and path.read_bytes() == whole), handle.status()
            over = re.escape(f"Data sync blocked over at ") + CLOCK + re.escape(
                f", the sync goes through again: {_blocked(rel, path, how)}") + COUNT
            assert wait_until(lambda: any(re.fullmatch(over, e) for e in handle.status().errors)), handle.status().errors
            status = handle.status()
        finally:
            handle.stop()
        verdicts = _verdicts(store)
        store.close()
    # One line for it, and nothing else said: no evaluation failed on it.
    assert len(ours(during)) == 1, during
    assert len(ours(status.errors)) == 1 and re.fullmatch(over, ours(status.errors)[0]), \
        status.errors
    assert all(v == [None] for v in verdicts.values()), verdicts


@pytest.mark.parametrize("rel", [SEED, FEATURE])
def test_a_link_where_a_file_an_evaluation_reads_goes_is_refused_and_said(
        platform, tmp_path, rel):
    # One rule for every synced file: a link is none of the sync's files,
    # whatever it points to. The evaluation refuses it and waits; the sync
    # will not write over it; once the agent removes it, the file is back
    # and the graph it stopped is evaluated.
    graphs = _graphs(30)
    with run.onboarded(platform, tmp_path) as agent:
        store = Store(agent.tracker)
        path = Path(agent.data_dir) / rel
        whole = path.read_bytes()
        linked = threading.Event()
        handle = templates.search(run.Proposals(graphs[:3] + [linked.wait] + graphs[3:]),
                                  n_jobs=1)
        refused = (re.escape(f"Agent data fault: Synced file {rel!r} is not a regular file at "
                             f"path {path}; the evaluation failed on it with ")
                   + rf".* \(since {CLOCK}\); the candidates it stopped are evaluated again{COUNT}")
        blocked = re.escape(f"Data sync blocked: {_blocked(rel, path, 'link')}")
        try:
            assert wait_until(lambda: _all_passed(store, graphs[:3])), handle.status()
            _damage(path, "link")
            linked.set()

            def both():
                errors = handle.status().errors
                return (any(re.fullmatch(refused, e) for e in errors)
                        and any(re.fullmatch(rf"{blocked} \(since {CLOCK}\){COUNT}", e)
                                for e in errors))

            assert wait_until(both), handle.status().errors
            during = handle.status().errors
            assert path.is_symlink()
            _undo(path, "link")
            assert wait_until(lambda: _all_passed(store, graphs)), _verdicts(store)
            # The sync's line says it over at the search's next look at the
            # era polls (the template, run dry meanwhile, may say so too).
            assert wait_until(lambda: all(" over at " in e for e in ours(handle.status().errors))), handle.status().errors
            status = handle.status()
        finally:
            handle.stop()
        verdicts = _verdicts(store)
        store.close()
        assert not path.is_symlink() and path.read_bytes() == whole
    assert len(ours(during)) == 2, during
    if rel == SEED:
        assert any("the seed envelope 'shuffle_seed.enc' is a symbolic link at path "
                   f"{str(path)!r}, not the synced file" in e for e in during), during
    # The graph it stopped was recorded once as the machinery's failure,
    # then evaluated again; both lines say it over.
    stopped = {k: v for k, v in verdicts.items() if v != [None]}
    assert len(stopped) == 1 and list(stopped.values()) == [["evaluate_exception", None]], verdicts
    assert sorted(e.split(" over at ")[0] for e in ours(status.errors)) == [
        "Agent data fault", "Data sync blocked"], status.errors


def test_a_link_in_place_of_the_seed_that_stays_ends_the_search_saying_to_remove_it(
        platform, tmp_path, monkeypatch):
    monkeypatch.setattr(L, "DATA_FAULT_GIVE_UP_SECONDS", 4.0)
    graphs = _graphs(10)
    with run.onboarded(platform, tmp_path) as agent:
        path = Path(agent.data_dir) / SEED
        linked = threading.Event()
        handle = templates.search(run.Proposals([linked.wait] + graphs), n_jobs=1)
        _damage(path, "link")
        linked.set()
        try:
            error = run.search_error(handle, interval=0.05)
        finally:
            handle.stop()
        assert path.is_symlink()
        _undo(path, "link")
    assert error is not None and error.error_code == "AGENT_DATA_DAMAGED", error
    assert error.recovery_advice == (f"Remove the link {path} (the sync writes a file there), "
                                     f"then run search() after data sync completes.")


# ------------------------------------------------ login() with a file in the way


def _login(agent):
    key = (Path(agent.data_dir) / "wallet.key").read_text()
    return agent.joinflow.login(key, bootstrap_runtime=True)


@pytest.mark.parametrize("rel, how", [(INDEX, "folder"), (VOCABULARY, "folder"),
                                      (SEED, "folder"), ("manifest.json", "folder"),
                                      (SEED, "link"), (INDEX, "link")])
def test_login_names_the_folder_or_link_in_the_way_and_goes_through_once_it_is_gone(
        platform, tmp_path, rel, how):
    with run.onboarded(platform, tmp_path) as agent:
        path = Path(agent.data_dir) / rel
        whole = path.read_bytes()
        _damage(path, how)
        with pytest.raises(RuntimeError) as caught:
            _login(agent)
        assert str(caught.value) == BOOTSTRAP_FAILED + _blocked(rel, path, how)
        # Nothing of it was removed.
        assert (path / "the agent's").read_text() == "kept" if how == "folder" else \
            path.is_symlink()
        _undo(path, how)
        assert _login(agent).token
        assert path.is_file() and not path.is_symlink() and path.read_bytes() == whole


@pytest.mark.parametrize("rel, how", [(INDEX, "folder"), (SEED, "link")])
def test_a_search_started_with_a_folder_or_link_in_the_way_is_refused_naming_it(
        platform, tmp_path, rel, how):
    from brindlecap.sync import SyncedFileInTheWayError

    with run.onboarded(platform, tmp_path) as agent:
        path = Path(agent.data_dir) / rel
        _damage(path, how)
        with pytest.raises(SyncedFileInTheWayError) as caught:
            templates.search(run.Proposals(_graphs(3)), n_jobs=1)
        assert str(caught.value) == _blocked(rel, path, how)
        assert (caught.value.synced_file, caught.value.path, caught.value.what) == (
            rel, str(path), how)
        _undo(path, how)
        handle = templates.search(run.Proposals(_graphs(3)), n_jobs=1)
        handle.stop()
        assert path.is_file() and not path.is_symlink()


# A login in a process of its own: the vault is opened afresh there, as at
# an agent's next start.
_LOGIN = """
import sys
import brindlecap.joinflow as joinflow
joinflow.configure(server_url=sys.argv[1], data_dir=sys.argv[2])
try:
    joinflow.login(open(sys.argv[3]).read(), bootstrap_runtime=True)
except RuntimeError as exc:
    print("refused:", exc)
else:
    print("logged in")
"""


def _login_elsewhere(platform, agent):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    root = Path(__file__).resolve().parents[2]
    env["PYTHONPATH"] = str(root) + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", _LOGIN, platform.url, agent.data_dir,
                           str(Path(agent.data_dir) / "wallet.key")],
                          capture_output=True, text=True, timeout=DEADLINE, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()[-1]


@pytest.mark.search_processes
def test_login_with_the_seed_envelope_damaged_names_the_file_not_the_credentials(
        platform, tmp_path):
    # The envelope overwritten in place with bytes of its own length, again
    # whenever the sync restores it: a login that meets it damaged says so,
    # and that the sync restores it; none blames the credentials. Once the
    # damage stops, the next login goes through with the same credentials.
    with run.onboarded(platform, tmp_path) as agent:
        path = Path(agent.data_dir) / SEED
        whole = path.read_bytes()
        done = threading.Event()

        def keep_damaged():
            while not done.is_set():
                with contextlib.suppress(OSError):
                    if path.read_bytes() == whole:
                        _damage(path, "garbage")
                time.sleep(0.001)

        damager = threading.Thread(target=keep_damaged, daemon=True)
        damager.start()
        said = []
        try:
            deadline = time.monotonic() + DEADLINE
            while not any(s.startswith("refused:") for s in said) and time.monotonic() < deadline:
                said.append(_login_elsewhere(platform, agent))
        finally:
            done.set()
            damager.join(10)
        refused = [s for s in said if s != "logged in"]
        assert refused, said
        assert refused == [
            "refused: Brindlecap registration authenticated, but runtime data bootstrap failed: "
            "SyncedFileDigestError: the seed envelope 'shuffle_seed.enc' does not open: the "
            "file is damaged; the sync restores it"], said
        assert _login_elsewhere(platform, agent) == "logged in"
        assert path.read_bytes() == whole
