"""The samples of coming back to an agent, run as a reader runs them: the
README's platform kept served for the next day and its session on the first
day and the next, each in a new process from a folder outside the checkout;
then, against the same platform, the samples of docs/python.md that come back
to that data directory and log in with its key kept elsewhere; and the page's
samples that need no platform."""

import contextlib
import json
import re
import shlex
import subprocess
import sys

import pytest

from tests.tooling.doc_pages import REPO, indented_samples, section
from tests.tooling.test_readme import CONSOLE, checkout_state, readers_env, searched
from wait_support import DEADLINE  # noqa: E402

pytestmark = pytest.mark.search_processes

ADDRESS = "http://127.0.0.1:8765"


def paste(code, env, cwd):
    """`code` fed to the interpreter's prompt in `cwd`, as a reader pastes it."""
    done = subprocess.run([sys.executable, "-c", CONSOLE], input=code, cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stdout + done.stderr
    return done.stdout


@contextlib.contextmanager
def served(command, env):
    """The README's serve command run in the checkout as written but for its
    port (a free one, so that runs side by side do not meet) and the
    interpreter (the one the tests run with): the address it prints."""
    assert f"--port {ADDRESS.rsplit(':', 1)[1]}" in command, command
    argv = command.replace("--port 8765", "--port 0").replace(
        ".venv/bin/python", shlex.quote(sys.executable), 1)
    proc = subprocess.Popen(["bash", "-c", "exec " + argv], cwd=REPO, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = proc.stdout.readline()
        assert line, proc.stderr.read()
        yield json.loads(line)["url"]
    finally:
        proc.terminate()
        proc.wait(timeout=DEADLINE)
        proc.stdout.close()
        proc.stderr.close()


# What the README says of the graphs of the tiny era, and of a day with none left.
TINY_ERA_GRAPHS = 3040
README_SPENT = section("The next day")[0]


def evaluated(out):
    return int(re.search(r"\btotal_evaluated=(\d+)", out).group(1))


# A session that runs a search beside the platform it serves: two processes
# of some 150 MB each, kept apart from the other tests of several children.
@pytest.mark.slow
@pytest.mark.many_children
def test_the_next_day_session_comes_back_to_its_wallet_at_the_platform_kept_served(tmp_path):
    text, blocks = section("The next day")
    assert len(blocks) == 1, "the section holds the session of each day"
    [command] = [line.strip() for line in text.splitlines()
                 if line.strip().startswith(".venv/bin/python -m devtools.platform serve")]
    coming_back, logging_in = indented_samples((REPO / "docs" / "python.md").read_text())[1:3]
    assert ADDRESS in coming_back and ADDRESS in logging_in
    env, home = readers_env(tmp_path)
    # The session needs nothing of the checkout's: run outside it, without it
    # on the path.
    env.pop("PYTHONPATH", None)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    wallet = home / "agents" / "one" / "wallet.key"
    before = checkout_state()
    with served(command, env) as url:
        session = blocks[0].replace(ADDRESS, url)
        first = paste(session, env, elsewhere)
        key = wallet.read_text()
        # The next day: a new process, the same data directory, no invite
        # code and no bootstrap_runtime=True.
        later = paste(session, env, elsewhere)
        assert wallet.read_text() == key
        # The days after, until the tiny era's graphs are all in the store
        # (how many days that takes is the machine's pace), then one more:
        # nothing is left for it, as the page says.
        days = [later]
        while evaluated(days[-1]) < TINY_ERA_GRAPHS:
            assert len(days) < 60, days[-1]
            days.append(paste(session, env, elsewhere))
        spent = paste(session, env, elsewhere)
        # docs/python.md's two calls come back to it too, and its login
        # with the key kept elsewhere makes a second data directory of it.
        paste(coming_back.replace(ADDRESS, url), env, elsewhere)
        (home / "backup").mkdir()
        (home / "backup" / "wallet.key").write_text(key)
        paste(logging_in.replace(ADDRESS, url), env, elsewhere)
    for out in (first, later):
        assert searched(out.splitlines()[-1]), out
    # The later day's count starts from the evaluations of the first.
    assert evaluated(later) >= evaluated(first), (first, later)
    assert evaluated(spent) == TINY_ERA_GRAPHS, spent
    status = spent.splitlines()[-1]
    assert "total_found=0," in status, status
    # Ended by itself once the template was seen to be spent; a machine too
    # slow to see it within the session's 10 s still found nothing new.
    if "running=False" in status:
        assert ("Search template 'genetic' is exhausted: its last 20 runs in worker 0 proposed no "
                "new graph; the search has ended") in status, status
    assert "total_evaluated=3040, total_found=0," in README_SPENT, README_SPENT
    assert (home / "agents" / "two" / "wallet.key").read_text() == key
    assert (home / "brindlecap-era").is_dir()
    assert checkout_state() == before


def test_the_python_pages_samples_without_a_platform_print_what_they_say(tmp_path):
    catalogue, *_, temporary = indented_samples((REPO / "docs" / "python.md").read_text())
    env, home = readers_env(tmp_path)
    printed = paste(catalogue, env, tmp_path)
    said = [line.removeprefix("# ") for line in catalogue.splitlines() if line.startswith("# ")]
    assert printed.splitlines() == said, printed
    # The temporary folder's sample leaves nothing in $TMPDIR.
    before = sorted(tmp_path.iterdir())
    paste(temporary, env, tmp_path)
    assert sorted(tmp_path.iterdir()) == before
