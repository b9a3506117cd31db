"""What the command lines of the generator, the demo, the session and the
loopback platform share: refusing a mistake in one line, the name the user
ran the command by, the seed and seconds arguments, and Ctrl-C."""

from __future__ import annotations

import _thread
import argparse
import contextlib
import os
import signal
import sys
import threading
import time

# Set by the shell script that runs a command (scripts/demo), to the name it
# was run by; read once and dropped, so the command's children do not see it.
PROGRAM_NAME_VARIABLE = "BRINDLECAP_PROGRAM_NAME"

# What a command says when Ctrl-C ends it: the line the build steps of
# scripts/demo and scripts/test print too.
INTERRUPTED = "interrupted (Ctrl-C)"


def program_name(default: str) -> str:
    """The name the user ran the command by: the script's, when a script
    started it, else `default` (the `python -m ...` form)."""
    return os.environ.pop(PROGRAM_NAME_VARIABLE, "") or default


class OneLineParser(argparse.ArgumentParser):
    """Refuses a bad option in one line, before anything starts (the usage
    is one --help away)."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def seed_value(text: str) -> int:
    """A seed argument: the generator's PCG64 takes non-negative integers only."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer, got {value}")
    return value


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, got {text!r}") from None
    if not value > 0:  # NaN too
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, got {text}")
    return value


@contextlib.contextmanager
def interrupts():
    """Yield a function telling whether Ctrl-C was pressed inside the block.

    The interpreter's own handler raises KeyboardInterrupt wherever the signal
    lands; when that is inside a native module that is being imported or is
    calling back into Python, the module may turn it into another error or
    drop it. A flag that stays set lets the command line answer "interrupted"
    all the same. Where SIGINT is ignored (a background job), it stays ignored.
    """
    seen = []

    def handler(signum, frame):
        seen.append(signum)
        raise KeyboardInterrupt

    main = threading.main_thread().ident

    def interrupt_soon():
        # A signal of the system's, not a flag: it also ends a wait the main
        # thread is in.
        time.sleep(0.05)
        signal.pthread_kill(main, signal.SIGINT)

    def unraisable(info, default=sys.unraisablehook):
        # The interruption can land in code whose exceptions the interpreter
        # only reports (a finaliser, an import lock's callback): it is then
        # raised again at the next point that can pass it on, without a word.
        if seen and isinstance(info.exc_value, KeyboardInterrupt):
            # From another thread, so that it arrives once this hook is done.
            _thread.start_new_thread(interrupt_soon, ())
            return
        default(info)

    previous = signal.getsignal(signal.SIGINT)
    if previous is signal.SIG_IGN:
        yield lambda: False
        return
    signal.signal(signal.SIGINT, handler)
    previous_hook, sys.unraisablehook = sys.unraisablehook, unraisable
    try:
        yield lambda: bool(seen)
    finally:
        # After Ctrl-C the command only reports it and exits; a native module
        # may re-deliver the signal it took, which must not end that exit
        # with a traceback or another status.
        signal.signal(signal.SIGINT, signal.SIG_IGN if seen else previous)
        if not seen:
            sys.unraisablehook = previous_hook
        else:
            # A KeyboardInterrupt that ended an exec() or eval() of source
            # text (a dataclass being made as a module is imported) leaves
            # the interpreter marked to end itself by SIGINT at exit when run
            # with -m, whatever status the command returns; evaluating source
            # text again clears that mark.
            exec("")
