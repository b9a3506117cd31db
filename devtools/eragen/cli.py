"""What the command lines of the generator and the demo share: the seed
argument, and Ctrl-C."""

from __future__ import annotations

import argparse
import contextlib
import signal


def seed_value(text: str) -> int:
    """A seed argument: the generator's PCG64 takes non-negative integers only."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer, got {value}")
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

    previous = signal.getsignal(signal.SIGINT)
    if previous is signal.SIG_IGN:
        yield lambda: False
        return
    signal.signal(signal.SIGINT, handler)
    try:
        yield lambda: bool(seen)
    finally:
        # After Ctrl-C the command only reports it and exits; a native module
        # may re-deliver the signal it took, which must not end that exit
        # with a traceback or another status.
        signal.signal(signal.SIGINT, signal.SIG_IGN if seen else previous)
