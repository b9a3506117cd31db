"""How many worker processes a search may use, and ending them."""

from __future__ import annotations


def resolve_process_worker_count(*, requested, candidate_count=None, cpu_count=None) -> int:
    """The job count a search runs with: the request, capped at the host's
    processor count and, when known, at the number of candidates; never below 1."""
    count = int(requested)
    if cpu_count is not None and int(cpu_count) > 0:
        count = min(count, int(cpu_count))
    if candidate_count is not None and int(candidate_count) > 0:
        count = min(count, int(candidate_count))
    return max(1, count)


def terminate_process_workers(processes, join_timeout=2.0) -> None:
    """End the search's worker processes: ask each live one to terminate, wait
    up to `join_timeout` seconds for them together, then kill what is left and
    reap it, so that no process outlives the search that started it."""
    import time

    live = [p for p in processes if getattr(p, "is_alive", None) and p.is_alive()]
    for p in live:
        p.terminate()
    deadline = time.monotonic() + max(0.0, float(join_timeout))
    for p in live:
        p.join(max(0.0, deadline - time.monotonic()))
    for p in live:
        if p.is_alive():
            p.kill()
            p.join(1.0)
