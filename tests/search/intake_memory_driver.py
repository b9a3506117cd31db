"""A search in a process of its own under a cap on its address space, for the
intake's bounds-before-memory test.

    python intake_memory_driver.py URL WORKDIR ITEMS

Onboards an agent in WORKDIR against the platform at URL, makes a passing
graph whose feature leaf holds a stray list of ITEMS items, caps the
process's address space at what it uses then plus a margin of 16 bytes an
item, far below what reading the list's items into memory of their own would
take (a copy of their pointers alone takes half of it) and some four times
what the search itself maps meanwhile at 12.5 million items (some 50 MB),
and runs `search()` over that graph and then the plain graph. Prints, as its last
line, the JSON list of [passed, rejection_reason, failure_detail] of the
store's rows once both are recorded.
"""

from __future__ import annotations

import copy
import json
import os
import resource
import sys
import types

import search_run_support as run

from brindlecap.search_templates import _legacy as L

MARGIN_PER_ITEM = 16  # bytes of address space left to the search for each item of the list


def address_space() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def main(url, workdir, items):
    base = run.passing(5)
    big = copy.deepcopy(base)
    big["children"][0]["children"][0]["note"] = [0] * items
    with run.onboarded(types.SimpleNamespace(url=url), workdir) as agent:
        store = run.Store(agent.tracker)
        limit = address_space() + MARGIN_PER_ITEM * items
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        handle = L.search(run.Proposals([big, base]), n_jobs=1)
        try:
            done = run.wait_until(lambda: len(store.evaluations()) >= 2)
        finally:
            handle.stop()
        rows = [[e["passed"], e["rejection_reason"], e["failure_detail"]] for e in store.evaluations()]
        store.close()
    if not done:
        print(f"only {len(rows)} rows recorded", file=sys.stderr)
    print(json.dumps(rows))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
