"""The agent opens its own files only as its own: a FIFO or a link put at the
tracking store's side files or at the sync's journal is refused, never waited
on; each reader runs in a child process with a timeout, so a reader that
blocks fails the test instead of hanging the run."""

import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from brindlecap._local_state_permissions import ensure_private_dir  # noqa: E402
from brindlecap._tracking_db import open_tracking_database  # noqa: E402
from tests.platform.conftest import era_root, platform  # noqa: E402,F401
from wait_support import DEADLINE  # noqa: E402


def _child(code, *args, timeout=120):
    env = {k: v for k, v in os.environ.items() if k != "BRINDLECAP_DB_URL"}
    env["PYTHONPATH"] = str(ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


_STORE_AND_STATUS = """
import sys
import brindlecap.background as background
from brindlecap.search_tracking import SearchTracker
state = sys.argv[1]
snap = background.status(state)
print(snap["running"], "search_run_metrics" in str(snap))
try:
    SearchTracker(state).close()
    print("opened")
except PermissionError as e:
    print(e)
"""


def _fifo(path):
    os.mkfifo(path)


def _link(path):
    path.symlink_to(path.parent / "elsewhere")


@pytest.mark.parametrize("make", [_fifo, _link], ids=["fifo", "link"])
@pytest.mark.parametrize("suffix", ["-journal", "-wal", "-shm"])
def test_the_tracking_store_refuses_side_files_that_are_not_its_own(tmp_path, suffix, make):
    state = ensure_private_dir(tmp_path / "state")
    open_tracking_database(state).close()
    side = state / ("tracking.db" + suffix)
    if side.exists():
        side.unlink()
    make(side)
    lines = _child(_STORE_AND_STATUS, state)
    assert lines[0] == "False False"
    assert lines[1] == f"refusing {str(side)!r}: not a regular file"
    assert stat.S_IFMT(os.lstat(side).st_mode) in (stat.S_IFIFO, stat.S_IFLNK)


_LOGIN = """
import sys
import brindlecap.joinflow as joinflow
from devtools.platform.testing import DEFAULT_INVITE_CODE
joinflow.configure(server_url=sys.argv[1], data_dir=sys.argv[2])
print(joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True).address[:2])
"""


@pytest.mark.parametrize("name", [".sync-commit.json", "manifest.json", "sync-progress.json"])
def test_a_fifo_at_a_file_of_the_sync_does_not_hold_up_the_login(platform, tmp_path, name):
    data = ensure_private_dir(tmp_path / "data")
    os.mkfifo(data / name)
    lines = _child(_LOGIN, platform.url, data, timeout=DEADLINE)
    assert lines[-1]
    assert (data / "manifest.json").is_file()
