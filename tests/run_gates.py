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
- A test of a file marked search_processes (or marked so itself, in a file
  shared out as any other) starts, as a rule, a process
  that runs a search (some 170 MB at its height; two for a test marked
  many_children). Where the test command sets TESTS_HEIGHT_MB (the
  height its processes together keep to), such a test starts only once the
  run's processes as they are, with what the tests let through before it
  have yet to grow to, leave room for its own: late in a run, when the six
  workers together are at some 1.6 GB, three such processes at once with
  any other child made the height, whichever tests they were. The run's
  processes are the process that reports and everything it started, as the
  machine sees them now. A test waits only for others of its kind, never
  for nothing: with none of them let through, it starts whatever the height.
"""

import contextlib
import fcntl
import gc
import os
import time

import pytest

_CHILDREN_SLOTS = 1
# What a process that runs a search holds at its height (its resident set,
# the shared libraries' pages with it, as the run's height counts it).
_SEARCH_PROCESS_KB = 170 * 1024
_HEIGHT_POLL_SECONDS = 0.25
_PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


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


def _processes():
    """{pid: parent pid} of every process the machine shows now."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                text = stat.read()
        except OSError:
            continue
        # The command's name may hold spaces and parentheses: the fields
        # after it start after its last ")".
        fields = text[text.rfind(b")") + 2:].split()
        if len(fields) > 1:
            parents[int(name)] = int(fields[1])
    return parents


def _resident_kb(pid):
    try:
        with open(f"/proc/{pid}/statm", "rb") as statm:
            return int(statm.read().split()[1]) * _PAGE_KB
    except (OSError, IndexError, ValueError):
        return 0


def _descendants(parents, root):
    children = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    found, todo = [], list(children.get(root, ()))
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, ()))
    return found


def _admitted(folder):
    """{worker pid: the KB its test was let through with} of the tests of
    the kind running now (a worker's entry goes with its process)."""
    entries = {}
    for path in folder.iterdir():
        try:
            pid, kb = int(path.name), int(path.read_text() or 0)
        except (OSError, ValueError):
            continue
        if os.path.exists(f"/proc/{pid}"):
            entries[pid] = kb
        else:
            with contextlib.suppress(OSError):
                path.unlink()
    return entries


@contextlib.contextmanager
def _within_height(shared, height_kb, needs_kb):
    """Holds the test back until the run's processes leave room for
    `needs_kb` more below `height_kb` (see the module's text)."""
    folder = shared / "search-processes"
    folder.mkdir(exist_ok=True)
    mine = folder / str(os.getpid())
    # The process that reports: the workers' parent.
    root = os.getppid()
    while True:
        with open(shared / "search-processes.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            others = _admitted(folder)
            others.pop(os.getpid(), None)
            parents = _processes()
            now = _resident_kb(root) + sum(_resident_kb(pid) for pid in _descendants(parents, root))
            # What a test let through has not started yet, or not grown to.
            coming = sum(max(0, kb - sum(_resident_kb(pid) for pid in _descendants(parents, worker)))
                         for worker, kb in others.items())
            if not others or now + coming + needs_kb <= height_kb:
                mine.write_text(str(needs_kb))
                break
        time.sleep(_HEIGHT_POLL_SECONDS)
    try:
        yield
    finally:
        with contextlib.suppress(OSError):
            mine.unlink()


def _height_kb():
    try:
        return int(os.environ.get("TESTS_HEIGHT_MB", "")) * 1024
    except ValueError:
        return None


@pytest.fixture(autouse=True)
def _run_gates(request, tmp_path_factory):
    hungry = request.node.get_closest_marker("memory_hungry") is not None
    many = request.node.get_closest_marker("many_children") is not None
    height_kb = _height_kb() if os.environ.get("PYTEST_XDIST_WORKER") else None
    searches = height_kb is not None and (many or request.node.get_closest_marker("search_processes") is not None)
    if not (hungry or many or searches):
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
        if searches:
            gates.enter_context(_within_height(shared, height_kb, (2 if many else 1) * _SEARCH_PROCESS_KB))
        yield
