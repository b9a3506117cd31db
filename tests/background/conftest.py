import os
import pathlib
import signal
import time

import pytest
import wait_support

import brindlecap.background as background

STANDIN = pathlib.Path(__file__).with_name("standin")


@pytest.fixture
def state_dir(tmp_path):
    return tmp_path / "state"


@pytest.fixture
def spawn_with(monkeypatch):
    """Makes the next start() spawn a worker whose search behaves as asked."""

    def apply(mode):
        # A worker in a fresh folder registers it, with an invite code.
        monkeypatch.setenv("BRINDLECAP_INVITE_CODE", "BRINDLE-DEMO-INVITE")
        monkeypatch.setenv("BRINDLECAP_TEST_SEARCH", mode)
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(STANDIN), os.environ.get("PYTHONPATH")])))

    return apply


@pytest.fixture
def cleanup_workers():
    """Kills any worker a test left behind, by its own pid."""
    pids = []
    yield pids
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_for(predicate, timeout=wait_support.DEADLINE, step=0.1, progress=None):
    """`predicate()`'s first true value; AssertionError past the deadline
    (see wait_support)."""
    return wait_support.wait_for(predicate, timeout=timeout, step=step, progress=progress)


def events(state_dir):
    import json

    path = pathlib.Path(state_dir) / "events.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


def event_names(state_dir):
    return [e["event"] for e in events(state_dir)]


def process_ended(pid):
    """The process has exited (gone, or a zombie nobody has waited for yet)."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Reaped before the open, or between the open and the read.
        return True
