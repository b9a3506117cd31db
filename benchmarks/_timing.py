"""Timing helpers shared by the benchmark scripts."""

import threading
import time


def best_of(fn, repeat):
    """The shortest of `repeat` wall-clock timings of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def interleaved(contenders, rounds):
    """The best time of each of `contenders` (name -> fn), in seconds, over
    `rounds` rounds that each time every contender once: a load that comes
    and goes on a shared machine then falls on all of them alike."""
    best = {name: float("inf") for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            best[name] = min(best[name], best_of(fn, 1))
    return best


class Timed:
    """Replaces the method `name` of `target` by a wrapper that adds up the
    seconds spent inside it (across threads); `undo()` puts it back."""

    def __init__(self, target, name):
        self.target, self.name = target, name
        self.inner = getattr(target, name)
        self.seconds = 0.0
        self._lock = threading.Lock()
        setattr(target, name, self)

    def __call__(self, *args, **kwargs):
        t0 = time.perf_counter()
        try:
            return self.inner(*args, **kwargs)
        finally:
            with self._lock:
                self.seconds += time.perf_counter() - t0

    def undo(self):
        setattr(self.target, self.name, self.inner)


class RowContext:
    """The evaluation context an operator's call reads: the universe matrix
    and the current row."""

    def __init__(self, universe_mask, current_day_index=0):
        self.universe_mask = universe_mask
        self.current_day_index = current_day_index
