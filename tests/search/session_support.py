"""A script run as a new user's process: a fresh interpreter, the test run's
BRINDLECAP_ settings left out (but for the run's caches of eras), a home
folder of its own and no memory floor for its small searches."""

import json
import subprocess
import sys

from child_support import new_users_environment


def run_session(script, tmp_path, cwd, timeout=900, settings=None):
    """Runs `script`; returns the JSON value its last line printed and its
    standard error. A script that fails fails the test with what it said.
    `settings`: environment variables the session is given on top (the
    tracking store's database, say)."""
    env = new_users_environment()
    # A user's home is there before anything of theirs runs: the search
    # checks its free disk as it starts.
    (tmp_path / "home").mkdir(exist_ok=True)
    env.update(HOME=str(tmp_path / "home"), BRINDLECAP_SEARCH_MEMORY_GB="0")
    env.update(settings or {})
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=str(cwd))
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr
