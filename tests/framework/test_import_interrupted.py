"""Ctrl-C while an extension module of the package initialises. A
KeyboardInterrupt raised inside the initialisation failed it half-way, and
one raised in the import's last steps made the import let go of the module
it had made: either way what the module had made stayed behind, named by
nanobind's leak report as the interpreter ended, and a second import made
its types again, which ended the process. The signal is now answered once
the initialisation is done, and the module made is kept for the process.
Each case runs in a child process whose stderr is read whole; the signal is
sent from a profile hook at the moment named, so that it lands there on any
machine, and Ctrl-C's handling is the default one however the tests were
started."""

import os
import subprocess
import sys

import pytest
from child_support import interruptible
from wait_support import DEADLINE  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CHILD = r"""
import os, signal, sys

MOMENT, HANDLER = sys.argv[1], sys.argv[2]
NAME = "brindlecap.search_templates._legacy"
import brindlecap.search_templates as package

answered = []
if HANDLER == "own":
    def own(signum, frame):
        answered.append(signum)
    signal.signal(signal.SIGINT, own)
before = signal.getsignal(signal.SIGINT)
state = {"in": False, "sent": False}


def executing(frame, arg):
    # The import system runs a module's initialisation through a helper
    # whose arguments are the module: only this module's counts.
    if getattr(arg, "__name__", "") != "exec_dynamic":
        return False
    made = frame.f_locals.get("args") or ()
    return bool(made) and getattr(made[0], "__name__", "") == NAME


def send():
    state["sent"] = True
    os.kill(os.getpid(), signal.SIGINT)


def profile(frame, event, arg):
    if state["sent"]:
        return
    if event == "c_call" and executing(frame, arg):
        state["in"] = True
    elif event == "call" and state["in"] and MOMENT == "inside it":
        send()
    elif event == "c_return" and state["in"] and executing(frame, arg):
        state["in"] = False
        if MOMENT == "as it ends":
            send()


sys.setprofile(profile)
try:
    from brindlecap.search_templates import _legacy
    outcome = "imported"
except KeyboardInterrupt:
    outcome = "interrupted"
sys.setprofile(None)
# Imported again (the module made is taken, not made twice), and usable.
from brindlecap.search_templates import _legacy as again
lock = again._SearchLock()
with lock:
    pass
print(outcome, state["sent"], sys.modules[NAME] is again, package._legacy is again,
      signal.getsignal(signal.SIGINT) is before, answered)
"""


def _child(moment, handler):
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-c", CHILD, moment, handler], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=DEADLINE, preexec_fn=interruptible)


@pytest.mark.parametrize("moment", ["inside it", "as it ends"])
def test_ctrl_c_while_a_module_initialises_is_answered_once_its_import_is_over(moment):
    # Inside it: held off until the initialisation is done. As it ends:
    # raised in the import's last steps, which let go of the module.
    proc = _child(moment, "default")
    # Nothing on stderr: no leak report as the interpreter ends, no type
    # made twice by the second import.
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout + proc.stderr
    # Interrupted, once, by the import statement; the module is the
    # process's (in sys.modules, on its package), and the interpreter's
    # handler is back.
    assert proc.stdout.split() == ["interrupted", "True", "True", "True", "True", "[]"], proc.stdout


def test_a_handler_of_the_callers_is_called_with_the_signal_once_the_import_is_over():
    proc = _child("inside it", "own")
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout + proc.stderr
    assert proc.stdout.split() == ["imported", "True", "True", "True", "True", "[2]"], proc.stdout


def test_an_import_without_ctrl_c_leaves_the_handler_as_it_was():
    proc = _child("never", "default")
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout + proc.stderr
    assert proc.stdout.split() == ["imported", "False", "True", "True", "True", "[]"], proc.stdout


REFUSED = r"""
import _signal, signal, sys

real = _signal.signal


def refused(*args):
    raise PermissionError("signal.signal is not available here")


# A module initialised where the signal functions are refused (as a
# template step's sandbox refuses them), then another where they are not.
_signal.signal = refused
try:
    from brindlecap.search_templates import _legacy
finally:
    _signal.signal = real
try:
    import brindlecap._gridparcel
    print("imported", signal.getsignal(signal.SIGINT) is signal.default_int_handler)
except KeyboardInterrupt:
    print("interrupted by no Ctrl-C")
"""


def test_a_module_initialised_where_the_signal_functions_are_refused_leaves_no_ctrl_c_behind():
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-c", REFUSED], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=DEADLINE, preexec_fn=interruptible)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout + proc.stderr
    assert proc.stdout.split() == ["imported", "True"], proc.stdout
