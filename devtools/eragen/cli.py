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

# Set (to 1) by the shell script that runs a command and waits for it
# (scripts/demo): the script says INTERRUPTED itself once the command has
# ended, also when Ctrl-C ended it before it could say anything, so the
# command leaves the line to it. Read once and dropped, as the name is.
SCRIPT_SAYS_INTERRUPTED_VARIABLE = "BRINDLECAP_SCRIPT_SAYS_INTERRUPTED"
_script_says_interrupted = os.environ.pop(SCRIPT_SAYS_INTERRUPTED_VARIABLE, "") == "1"


def say_interrupted() -> None:
    """The command's line for Ctrl-C, unless the script that runs it says it."""
    if not _script_says_interrupted:
        print(INTERRUPTED, file=sys.stderr)


def program_name(default: str) -> str:
    """The name the user ran the command by: the script's, when a script
    started it, else `default` (the `python -m ...` form)."""
    return os.environ.pop(PROGRAM_NAME_VARIABLE, "") or default


class OneLineParser(argparse.ArgumentParser):
    """Refuses a bad option in one line, before anything starts (the usage
    is one --help away)."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


# The generator's profiles by name (devtools.eragen.era.PROFILES holds them),
# for the command lines that read their options before numpy can be loaded.
ERA_PROFILES = ("demo", "full", "tiny")

# The first line of the simulator-only demo's help (devtools/demo.py).
DEMO_DESCRIPTION = "The demo: a few candidate signals simulated over the synthetic demo era."


def demo_parser(prog: str, profiles=ERA_PROFILES) -> argparse.ArgumentParser:
    """The simulator-only demo's options (devtools.demo), with the standard
    library alone: scripts/demo reads them, and answers --help, before
    anything is built."""
    from pathlib import Path

    parser = OneLineParser(prog=prog, description=DEMO_DESCRIPTION)
    parser.add_argument("--profile", choices=sorted(profiles), default="demo",
                        help="the synthetic era: demo (T 2000 x N 50, the default), tiny "
                             "(T 240 x N 12) or full (the demo era and a second one)")
    parser.add_argument("--seed", type=seed_value, default=7,
                        help="the era generator's seed, a whole number of 0 or more (default 7)")
    parser.add_argument("--root", type=Path, default=None,
                        help="platform root to use (default: a cache under ~/.cache/brindlecap/demo)")
    parser.add_argument("--fresh", action="store_true", help="regenerate the era even when cached")
    return parser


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
    """Yield a function telling whether Ctrl-C was pressed inside the block;
    its `note()` says it was, for a Ctrl-C seen otherwise (a child of the
    command that the terminal's Ctrl-C ended).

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

    class Interrupted:
        def __call__(self) -> bool:
            return bool(seen)

        def note(self) -> None:
            seen.append(signal.SIGINT)

    previous = signal.getsignal(signal.SIGINT)
    if previous is signal.SIG_IGN:
        yield Interrupted()
        return
    signal.signal(signal.SIGINT, handler)
    previous_hook, sys.unraisablehook = sys.unraisablehook, unraisable
    try:
        yield Interrupted()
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
