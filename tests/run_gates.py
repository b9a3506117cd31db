"""Tests that run only one or two at a time across the workers of a run.

The root conftest.py takes the fixture below (and the suite of the
run-gates test takes this file as a plugin, `-p run_gates`). Each gate is a
lock file in the run's own temporary folder, shared by its workers, and goes
with the process that holds it.

- A test marked memory_hungry makes, in its own process or in a child,
  hundreds of MB for a while (a graph or a text of 200 MB, a child that
  fills its address space). One of them at a time in the whole run: a worker
  that comes to one while another runs waits for it, so that the run's
  height is that of one such test above the others', not of several at once.
  What such a test made and left in reference cycles is collected before the
  next one starts (the fixture is torn down after the test's others).
- A test marked many_children starts two or more processes that each run a
  search (some 150 MB each) side by side. One such test at a time: two to
  five of them met at one moment in the workers' shares and made the run's
  height (a lock of their own, apart from the memory-hungry tests').
"""

import contextlib
import fcntl
import gc
import os
import time

import pytest

_CHILDREN_SLOTS = 1


def pytest_configure(config):
    config.addinivalue_line("markers", "memory_hungry: makes hundreds of MB for a while; one such test at a time")
    config.addinivalue_line("markers", "many_children: starts several search processes at once; one such test at a time")


@contextlib.contextmanager
def _one_of(paths):
    """Holds the lock of one of `paths`, the first let go."""
    slots = [open(path, "a") for path in paths]
    try:
        while True:
            for slot in slots:
                try:
                    fcntl.flock(slot, fcntl.LOCK_EX | (fcntl.LOCK_NB if len(slots) > 1 else 0))
                except BlockingIOError:
                    continue
                yield
                return
            time.sleep(0.2)
    finally:
        for slot in slots:
            slot.close()


@pytest.fixture(autouse=True)
def _run_gates(request, tmp_path_factory):
    hungry = request.node.get_closest_marker("memory_hungry") is not None
    many = request.node.get_closest_marker("many_children") is not None
    if not (hungry or many):
        yield
        return
    base = tmp_path_factory.getbasetemp()
    shared = base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base
    with contextlib.ExitStack() as gates:
        if many:
            gates.enter_context(_one_of([shared / f"many-children-{i}.lock" for i in range(_CHILDREN_SLOTS)]))
        if hungry:
            gates.enter_context(_one_of([shared / "memory-hungry.lock"]))
            gates.callback(gc.collect)
        yield
