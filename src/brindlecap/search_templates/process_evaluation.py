"""How many worker processes a search may use."""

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
