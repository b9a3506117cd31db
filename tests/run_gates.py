"""Tests that run only one or two at a time across the workers of a run.

The root conftest.py takes these fixtures (and the suite of the run-gates
test takes them as a plugin, `-p run_gates`). Each gate is a lock file in the
run's own temporary folder, shared by its workers, and goes with the process
that holds it.
"""

import os

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "memory_hungry: makes hundreds of MB for a while; one such test at a time")
    config.addinivalue_line("markers", "many_children: starts several search processes at once; two such tests at a time")


def _shared_folder(tmp_path_factory):
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


# A test marked memory_hungry makes, in its own process or in a child,
# hundreds of MB for a while (a graph or a text of 200 MB, a child that
# fills its address space). One of them at a time in the whole run: a worker
# that comes to one while another runs waits for it, so that the run's
# height is that of one such test above the others', not of several at once.
# The lock is a file of the run's own temporary folder, shared by its
# workers, and goes with the process that holds it. What such a test made
# and left in reference cycles is collected before the next one starts (the
# fixture is torn down after the test's others).
@pytest.fixture(autouse=True)
def _memory_hungry_one_at_a_time(request, tmp_path_factory):
    if request.node.get_closest_marker("memory_hungry") is None:
        yield
        return
    import fcntl
    import gc

    shared = _shared_folder(tmp_path_factory)
    with open(shared / "memory-hungry.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            gc.collect()
            fcntl.flock(lock, fcntl.LOCK_UN)


# A test marked many_children starts two or more processes that each run a
# search (some 150 MB each) side by side. Two such tests at a time in the
# whole run: four or five of them met at one moment in the workers' shares
# and made the run's height. A worker that comes to a third waits for one
# of the two lock files of the run's own temporary folder to be let go.
_CHILDREN_SLOTS = 2


@pytest.fixture(autouse=True)
def _many_children_two_at_a_time(request, tmp_path_factory):
    if request.node.get_closest_marker("many_children") is None:
        yield
        return
    import fcntl
    import time

    shared = _shared_folder(tmp_path_factory)
    slots = [open(shared / f"many-children-{i}.lock", "a") for i in range(_CHILDREN_SLOTS)]
    try:
        held = None
        while held is None:
            for slot in slots:
                try:
                    fcntl.flock(slot, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    continue
                held = slot
                break
            else:
                time.sleep(0.2)
        yield
    finally:
        for slot in slots:
            slot.close()
