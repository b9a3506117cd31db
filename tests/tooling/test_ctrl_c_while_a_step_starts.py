"""A Ctrl-C that lands while a build step of scripts/demo or scripts/test is
being started: the step's process misses it (it was forked and not yet
running its own program, as happens on a loaded machine), and the command
still ends at once with its one line and status 130, the step with it.

The steps run for real in bash (scripts/_install.sh); only the virtual
environment's interpreter is a stand-in, whose pip misses the first Ctrl-C
(SIGINT ignored for its first seconds, as a process being started does),
then answers Ctrl-C as pip does, and otherwise would take 30 minutes."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from child_support import interruptible
from tests.tooling.stand_in_venv import ctrl_c_ends_it_in_one_line, slow_python_step, stand_in_venv
from wait_support import DEADLINE

REPO = Path(__file__).resolve().parents[2]
INSTALL_SH = REPO / "scripts" / "_install.sh"


def venv_whose_pip_misses_the_first_ctrl_c(tmp_path, slow_step):
    return stand_in_venv(tmp_path, ["Collecting pandas>=2.1 (from brindlecap==0.1.0)"],
                         slow_python_step(slow_step, f"""
        import signal, sys, time
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        open("{tmp_path / "missing"}", "w").write(str(__import__("os").getpid()))
        while not __import__("os").path.exists("{tmp_path / "sent"}"):
            time.sleep(0.01)
        time.sleep(1)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            time.sleep(3 * {DEADLINE!r})
        except KeyboardInterrupt:
            open("{tmp_path / "answered"}", "w").close()
            print("ERROR: Operation cancelled by user")
            sys.exit(1)
        sys.exit(3)"""))


def wait_for(path, proc, timeout):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < deadline, f"{path.name} never came"
        time.sleep(0.01)


@pytest.mark.parametrize("slow_step", [
    "tools",   # "installing the build tools into ...", a step of its own
    "build",   # pip's "Collecting ..." of the build, in the progress pipeline
])
def test_a_ctrl_c_the_starting_step_missed_ends_the_command_at_once(tmp_path, slow_step):
    venv = venv_whose_pip_misses_the_first_ctrl_c(tmp_path, slow_step)
    script = (f'cd {str(tmp_path)!r} && source {str(INSTALL_SH)!r} && '
              f'install_package {str(venv)!r} "" build/')
    proc = subprocess.Popen(["bash", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=interruptible)
    try:
        wait_for(tmp_path / "missing", proc, timeout=DEADLINE)
        # The Ctrl-C of a terminal: the whole group, the step that misses it
        # among it.
        # Its end waited for far below the step's 30 minutes, far above a
        # loaded machine's pace.
        out = ctrl_c_ends_it_in_one_line(proc, then=(tmp_path / "sent").touch)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert "error" not in out.lower(), out
    # The step was made to end on the Ctrl-C, and was waited for: it does
    # not outlive the command.
    assert (tmp_path / "answered").exists()
    step = int((tmp_path / "missing").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(step, 0)


def ignored(disposition):
    signal.signal(signal.SIGINT, disposition)


@pytest.mark.parametrize("started, ignores", [
    (signal.SIG_DFL, False),  # a terminal's command: its steps end on Ctrl-C
    (signal.SIG_IGN, True),   # a script's background job, nohup: its steps go on
], ids=["in a terminal", "as a background job"])
def test_the_steps_keep_ctrl_c_as_the_command_was_started_with(tmp_path, started, ignores):
    """Each step (the tools, the build's pip) is run with Ctrl-C answered
    where the command answers it, and ignored where the command was started
    with it ignored, as a step in the foreground would have inherited it."""
    venv = stand_in_venv(tmp_path, [], f"""
        # SIGINT is signal 2: the second bit of the mask of ignored signals.
        mask=$(awk '/^SigIgn:/ {{print $2}}' /proc/$$/status)
        echo "$step $(( (16#$mask >> 1) & 1 ))" >> {str(tmp_path / "seen")!r}""")
    script = (f'cd {str(tmp_path)!r} && source {str(INSTALL_SH)!r} && '
              f'install_package {str(venv)!r} "" build/')
    subprocess.run(["bash", "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, timeout=DEADLINE, preexec_fn=lambda: ignored(started))
    seen = dict(line.split() for line in (tmp_path / "seen").read_text().splitlines())
    assert seen == {"tools": str(int(ignores)), "build": str(int(ignores))}, seen
