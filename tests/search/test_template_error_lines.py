"""The worker's report of a template's error shows the source line of each
frame, read from the frame's file itself where the line cache holds none:
a regular file of at most 4 MiB that is none of the agent's own, read and
decoded with nothing of the template's called and the line cache left as
it was. Each through `search()` with its own threads against the loopback
platform (the tiny era)."""

from __future__ import annotations

import importlib
import linecache
import logging
import os
import re
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import search_run_support as run  # noqa: E402
from search_run_support import on_sqlite, wait_until  # noqa: E402,F401

from brindlecap.search_templates import _legacy as L  # noqa: E402

platform = run.two_era_platform("error-lines-era")

# A template as a user writes it: the error it meets is raised again as its own.
TEMPLATE = b'''\
def template(ctx):
    try:
        int("no number")
    except ValueError as e:
        raise ValueError("no graph to propose") from e
    yield
'''
RAISING = 'raise ValueError("no graph to propose") from e'
MOST_SOURCE_BYTES = 4 << 20


class RecordingLoader:
    """A loader in the template's globals, which the line cache would ask for
    the source of a file it cannot read."""

    def __init__(self):
        self.calls = []

    def get_source(self, name):
        self.calls.append(("get_source", name, threading.current_thread().name))
        return TEMPLATE.decode()


def _template(name, source=TEMPLATE):
    """The template compiled from `source` under the file name `name`, as
    loading it from that file makes it; its loader, and the line the raise
    stands on."""
    loader = RecordingLoader()
    space = {"__name__": "error_lines_template", "__loader__": loader}
    exec(compile(source, str(name), "exec"), space)
    lineno = next(i for i, line in enumerate(source.splitlines(), 1) if b"raise ValueError" in line)
    return space["template"], loader, lineno


def _worker_reports(platform, tmp_path, caplog, monkeypatch, make, count=1, n_jobs=1):
    """The worker reports of a search of the template `make(data_dir)` gives
    (the template, its loader, its raise's line), once the template has
    failed `count` times, with the search's status errors and the loader.
    The same error at every run is one cause in the log: its first report
    in full, then its count, which the search's stop writes."""
    caplog.set_level(logging.INFO)
    monkeypatch.setattr(linecache, "cache", dict(linecache.cache))

    def reports():
        return [r.getMessage() for r in caplog.records
                if r.getMessage().startswith("Search template worker ")]

    with run.onboarded(platform, tmp_path) as agent:
        template, loader, lineno = make(Path(agent.data_dir))
        handle = L.search(template, n_jobs=n_jobs)
        try:
            assert wait_until(lambda: reports() and handle._crash_count >= count), \
                handle.status()
            errors = handle.status().errors
        finally:
            handle.stop()
            assert wait_until(lambda: not any(t.is_alive() for t in handle._worker_threads))
    return reports(), errors, loader, lineno


def _in_full(reports):
    """The one report in full; any other is its count line."""
    full = [m for m in reports if "\n" in m]
    assert len(full) == 1 and reports[0] == full[0], reports
    assert all(re.search(r" \(\d+ times\)$", m) for m in reports[1:]), reports
    return full[0]


def _full_and_counted(reports, count):
    """The one report in full, and the count lines after it: the last of
    them counts at least `count` failures."""
    full, counted = reports[0], reports[1:]
    assert "\nTraceback (most recent call last):\n" in full, full
    assert counted and all("\n" not in m and re.search(r" \(\d+ times\)$", m) for m in counted), reports
    assert int(re.search(r" \((\d+) times\)$", counted[-1]).group(1)) >= count, counted
    return full


def test_every_report_of_a_template_error_shows_the_line_that_raised(
        platform, tmp_path, caplog, monkeypatch):
    path = tmp_path / "mine.py"
    path.write_bytes(TEMPLATE)
    made = []

    def make(data_dir):
        made.append(_template(path))
        return made[-1]

    # Three workers, each through its twenty runs of the template: the
    # report in full once, its traceback showing the line; the other 59
    # runs' failures counted on one line, which the stop writes.
    reports, errors, loader, lineno = _worker_reports(platform, tmp_path, caplog, monkeypatch, make,
                                                      count=60, n_jobs=3)
    where = f'  File "{path}", line {lineno}, in template\n    {RAISING}\nValueError: no graph to propose'
    assert where in _full_and_counted(reports, 60), reports[0]
    assert len(reports) == 2 and re.fullmatch(
        r"Search template worker [012] failed: no graph to propose \(\d+ times\)", reports[1]), reports
    assert "Search template 'template' raised ValueError: no graph to propose" in errors, errors
    # The line came from the file: the line cache was neither asked nor filled.
    assert str(path) not in linecache.cache
    assert loader.calls == []


def _padded(size):
    """The template, then a comment that makes its file `size` bytes."""
    return TEMPLATE + b"#" * (size - len(TEMPLATE) - 1) + b"\n"


# Where the file the template's code names is, from the test's folder and
# the agent's data directory.
def _at(where):
    def make(tmp_path, data_dir, source):
        path = where(tmp_path, data_dir)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(source)
        return path
    return make


def _link_to(where):
    def make(tmp_path, data_dir, source):
        link = tmp_path / "linked.py"
        link.symlink_to(_at(where)(tmp_path, data_dir, source))
        return link
    return make


def _fifo(tmp_path, data_dir, source):
    path = tmp_path / "fifo.py"
    os.mkfifo(path)
    return path


def _nothing(tmp_path, data_dir, source):
    return tmp_path / "gone.py"


LATIN = b"# -*- coding: latin-1 -*-\n" + TEMPLATE.replace(b"propose", b"caf\xe9")
NO_UTF8 = TEMPLATE.replace(b"from e", b"from e  # \xff")

# How the file the template's code names is there, the template's source
# (the sources of megabytes made by the test that uses them, not kept by every
# worker from the collection on), and the line its report shows of the file
# (None: no line).
FILES = [
    ("the template's file", _at(lambda t, d: t / "mine.py"), TEMPLATE, RAISING),
    ("a file of 4 MiB", _at(lambda t, d: t / "big.py"), lambda: _padded(MOST_SOURCE_BYTES), RAISING),
    ("a file over 4 MiB", _at(lambda t, d: t / "big.py"), lambda: _padded(MOST_SOURCE_BYTES + 1), None),
    # Never opened: an open of a FIFO would wait for a writer.
    ("a FIFO", _fifo, TEMPLATE, None),
    ("a link to the template's file", _link_to(lambda t, d: t / "real" / "mine.py"), TEMPLATE, RAISING),
    ("not there", _nothing, TEMPLATE, None),
    # The agent's own: an archived worker log of its data directory, a link
    # to it, a private copy of a runtime module, a file under the package's
    # name.
    ("an own file of the data directory", _at(lambda t, d: d / "worker-7.log"), TEMPLATE, None),
    ("a link to an own file of the data directory", _link_to(lambda t, d: d / "worker-7.log"), TEMPLATE, None),
    ("a private copy of a runtime module", _at(lambda t, d: t / "cache" / ".brindlecap-runtime-0a1b.py"),
     TEMPLATE, None),
    ("a file under the package's name", _at(lambda t, d: t / "lib" / "brindlecap" / "mine.py"), TEMPLATE, None),
    # Decoded as the interpreter decodes a source, a byte that is no
    # character replaced.
    ("a Latin-1 source", _at(lambda t, d: t / "latin.py"), LATIN, 'raise ValueError("no graph to caf\u00e9") from e'),
    ("a byte that is no UTF-8", _at(lambda t, d: t / "bad.py"), NO_UTF8, RAISING + "  # \ufffd"),
    ("a byte order mark", _at(lambda t, d: t / "marked.py"), b"\xef\xbb\xbf" + TEMPLATE, RAISING),
]


@pytest.mark.parametrize("file, source, shown", [c[1:] for c in FILES], ids=[c[0] for c in FILES])
def test_a_reports_line_is_read_only_from_a_regular_file_within_the_bound_that_is_not_the_agents(
        platform, tmp_path, caplog, monkeypatch, file, source, shown):
    source = source() if callable(source) else source
    named = []

    def make(data_dir):
        named.append(file(tmp_path, data_dir, source))
        return _template(named[0], source)

    reports, _, loader, lineno = _worker_reports(platform, tmp_path, caplog, monkeypatch, make)
    where = f'  File "{named[0]}", line {lineno}, in template\n'
    after = f"    {shown}\n" if shown else ""
    assert where + after + "ValueError: no graph to " in _in_full(reports), reports[0]
    assert str(named[0]) not in linecache.cache
    assert loader.calls == []


def test_a_lazy_line_cache_entry_is_left_as_it_was_and_the_line_read_from_the_file(
        platform, tmp_path, caplog, monkeypatch):
    path = tmp_path / "mine.py"
    path.write_bytes(TEMPLATE)
    loaded = []
    entry = (lambda: loaded.append(1) or TEMPLATE.decode().splitlines(True),)

    def make(data_dir):
        # As a template of an earlier search, or the agent's own code, may have left it.
        linecache.cache[str(path)] = entry
        return _template(path)

    reports, _, loader, lineno = _worker_reports(platform, tmp_path, caplog, monkeypatch, make, count=2)
    where = f'  File "{path}", line {lineno}, in template\n    {RAISING}\nValueError'
    assert where in _full_and_counted(reports, 2), reports[0]
    assert linecache.cache[str(path)] is entry
    assert loaded == [] and loader.calls == []


def test_a_frame_in_the_packages_own_sources_shows_its_line(platform, tmp_path, caplog, monkeypatch):
    """The package's name above its own installed folder is the package
    itself: its sources' lines are shown as any other code's."""
    from brindlecap import _backtest_timing

    source = b"def template(ctx):\n    count_rows(None)\n    yield\n"
    path = tmp_path / "mine.py"
    path.write_bytes(source)

    def make(data_dir):
        loader = RecordingLoader()
        space = {"__name__": "error_lines_template", "__loader__": loader,
                 "count_rows": _backtest_timing.extract_backtest_row_count}
        exec(compile(source, str(path), "exec"), space)
        return space["template"], loader, 2

    reports, _, loader, _ = _worker_reports(platform, tmp_path, caplog, monkeypatch, make)
    package_file = os.path.realpath(_backtest_timing.__file__)
    raised = 'raise ValueError("backtest result carries no per-row arrays to count rows from")'
    full = _in_full(reports)
    assert (f"    count_rows(None)\n  File \"{_backtest_timing.__file__}\"" in full
            or f"    count_rows(None)\n  File \"{package_file}\"" in full), full
    assert f"in extract_backtest_row_count\n    {raised}\n" in full, full
    assert loader.calls == []


# ------------------------------------------------------------ the agent's own names, held

# Paths of a data directory and what the test of the agent's own names says
# of each: the name it would take over, or None.
OWN_NAMES = [
    ("wallet.key", "wallet.key"), ("WALLET.KEY", "wallet.key"), ("worker-7.log", "worker-7.log"),
    ("a/worker-7.log", None), (".wallet.key.1.tmp", ".wallet.key.1.tmp"),
    ("wallet.key.20240101.bak", "wallet.key.20240101.bak"), ("lib/Brindlecap/x.py", "brindlecap"),
    ("cache/.brindlecap-runtime-0a.py", ".brindlecap-runtime-0a.py"),
    ("features/u/vocabulary.json", None), ("Stra\u00dfe/x", None), ("", None),
]
# The module-level names the test is made from.
HELD_NAMES = ("AGENT_STATE_NAMES", "_SIDE_FILE_PREFIXES", "_OWNED_PREFIXES", "_OWNED_COMPONENTS")


def test_the_test_of_the_agents_names_holds_copies_taken_at_load(monkeypatch):
    from brindlecap import _local_state_permissions as lsp

    own = lsp.agent_owned_name
    assert [own(path) for path, _ in OWN_NAMES] == [name for _, name in OWN_NAMES]
    # The names it was made from, emptied afterwards, change nothing it answers.
    for name in HELD_NAMES:
        monkeypatch.setattr(lsp, name, type(getattr(lsp, name))())
    assert [own(path) for path, _ in OWN_NAMES] == [name for _, name in OWN_NAMES]

    class Text(str):
        def __getattribute__(self, name):
            raise AssertionError(f"Text.{name} ran")

        def __eq__(self, other):
            raise AssertionError("Text.__eq__ ran")

        __hash__ = str.__hash__

    # A path of a str subclass is read as its own text: none of its methods run.
    answer = own(Text("Wallet.Key"))
    assert answer == "wallet.key" and type(answer) is str
    with pytest.raises(TypeError, match="agent_owned_name: the path must be text"):
        own(3)


def _noting_class(base, notes):
    """A subclass of `base` whose methods note the thread they ran on and
    whether it was inside a template step."""
    def noting(name):
        original = getattr(base, name)

        def method(self, *args, **kwargs):
            notes.append((f"{base.__name__}.{name}", threading.current_thread().name,
                          L._template_sandbox_active()))
            return original(self, *args, **kwargs)
        return method

    names = [n for n in ("__contains__", "__iter__", "__len__", "__hash__", "__eq__", "__bool__",
                         "__getitem__", "startswith", "endswith", "casefold", "split")
             if hasattr(base, n)]
    return type(f"Noting{base.__name__}", (base,), {n: noting(n) for n in names})


REBINDING = b'''\
def template(ctx):
    rebind()
    raise ValueError("no graph to propose")
    yield
'''


@pytest.mark.parametrize("where, own", [
    (lambda t, d: t / "mine.py", False),
    (lambda t, d: d / "worker-7.log", True),
    (lambda t, d: t / "lib" / "brindlecap" / "mine.py", True),
], ids=["a file of the template's", "an own file of the data directory", "a file under the package's name"])
def test_a_template_that_rebinds_the_agents_names_changes_nothing_its_report_reads(
        platform, tmp_path, caplog, monkeypatch, where, own):
    """The template's step rebinds the names the test of the agent's own files
    was made from to empty values of classes of its own, then raises: the
    report still leaves out the line of an own file (the test decides by the
    names it holds) and shows the line of any other, and no method of those
    values runs, outside a step or in it."""
    from brindlecap import _local_state_permissions as lsp

    notes = []
    emptied = {name: _noting_class(type(getattr(lsp, name)), notes)() for name in HELD_NAMES}
    for name in HELD_NAMES:  # put back after the test, whatever the template left
        monkeypatch.setattr(lsp, name, getattr(lsp, name))
    named = []

    def rebind():
        for name, value in emptied.items():
            setattr(lsp, name, value)  # the module, as the template's globals hold it

    def make(data_dir):
        path = where(tmp_path, data_dir)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(REBINDING)
        named.append(path)
        space = {"__name__": "error_lines_template", "__loader__": RecordingLoader(), "rebind": rebind}
        exec(compile(REBINDING, str(path), "exec"), space)
        return space["template"], space["__loader__"], 3

    reports, errors, loader, lineno = _worker_reports(platform, tmp_path, caplog, monkeypatch, make, count=2)
    assert all(getattr(lsp, name) is emptied[name] for name in HELD_NAMES)
    shown = "" if own else '    raise ValueError("no graph to propose")\n'
    where_line = f'  File "{named[0]}", line {lineno}, in template\n{shown}ValueError: no graph to propose'
    assert where_line in _full_and_counted(reports, 2), reports[0]
    assert notes == []
    assert loader.calls == []


# ------------------------------------------------------------ errors that are no ordinary exception


class Halt(BaseException):
    """A BaseException of the template's own."""


def _bare_interrupt(ctx):
    raise KeyboardInterrupt


def _interrupt_in_body(ctx):
    yield from ()
    raise KeyboardInterrupt("stop now")


def _bare_exit(ctx):
    raise SystemExit
    yield


def _exit_three(ctx):
    sys.exit(3)


def _own_halt(ctx):
    raise Halt()
    yield


NOT_A_STOP = ("; a template cannot stop the search this way: its run is restarted (return from the "
              "template to end a run; the handle's stop() ends the search)")

# The template, its status line, the worker's headline (the error's text,
# or its type where it has none), and its traceback's last line.
NOT_ORDINARY = [
    (_bare_interrupt, "raised KeyboardInterrupt" + NOT_A_STOP, "KeyboardInterrupt", "KeyboardInterrupt"),
    (_interrupt_in_body, "raised KeyboardInterrupt: stop now" + NOT_A_STOP, "stop now",
     "KeyboardInterrupt: stop now"),
    (_bare_exit, "called sys.exit(None)" + NOT_A_STOP, "SystemExit", "SystemExit"),
    (_exit_three, "called sys.exit(3)" + NOT_A_STOP, "3", "SystemExit: 3"),
    (_own_halt, "raised Halt" + NOT_A_STOP, "Halt", "Halt"),
]


@pytest.mark.parametrize("template, line, headline, last", NOT_ORDINARY, ids=[c[0].__name__ for c in NOT_ORDINARY])
def test_a_template_that_raises_a_base_exception_has_one_counted_line_and_no_thread_traceback(
        platform, tmp_path, caplog, monkeypatch, template, line, headline, last):
    """A worker thread's KeyboardInterrupt or SystemExit is the template's
    own (a Ctrl-C reaches the main thread only): its run fails as for any
    error, counted and restarted, and the thread never ends on it."""
    ended = []
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.append(args))
    # Past one worker's twenty runs: the worker goes on restarting them.
    reports, errors, _, _ = _worker_reports(platform, tmp_path, caplog, monkeypatch,
                                            lambda data_dir: (template, None, None), count=25)
    assert ended == []
    assert [e for e in errors if e.startswith("Search template")] == [
        f"Search template '{template.__name__}' {line}"], errors
    full = _full_and_counted(reports, 25)
    assert full.startswith(f"Search template worker 0 failed: {headline}\n"), full
    assert full.endswith(f"\n{last}"), full


class Proposer:
    """A class given as the template: calling it makes the run's object."""

    def __init__(self, ctx):
        raise ValueError("no graph to propose")


def test_a_class_given_as_the_template_is_named_by_its_own_name(platform, tmp_path, caplog, monkeypatch):
    reports, errors, _, _ = _worker_reports(platform, tmp_path, caplog, monkeypatch,
                                            lambda data_dir: (Proposer, None, None))
    assert "Search template 'Proposer' raised ValueError: no graph to propose" in errors, errors
    assert not any("'type'" in e for e in errors), errors


async def _coroutine(ctx):
    return None


def test_a_coroutine_returned_by_a_template_is_told_once_and_left_nothing_to_complain_of(
        platform, tmp_path, caplog, monkeypatch):
    """A plain function that returns an async def's call: the search says it
    returned a coroutine, and the coroutine of every run is closed, so the
    interpreter has no 'never awaited' warning to report as it is let go."""
    import gc

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: unraisable.append(args))
    runs = []

    def template(ctx):
        runs.append(1)
        return _coroutine(ctx)

    expected = ("Search template 'template' is not a generator of graphs: it returned coroutine (the call "
                "of an async def, which the search never awaits: write the template as a plain def that "
                "yields graphs)")
    with caplog.at_level(logging.WARNING, logger=L.logger.name):
        with run.onboarded(platform, tmp_path):
            handle = L.search(template)
            try:
                assert wait_until(lambda: expected in handle.status().errors and len(runs) >= 3), handle.status().errors
            finally:
                handle.stop()
            gc.collect()
        assert [r.getMessage() for r in caplog.records].count(expected) == 1
    assert [(a.exc_type, str(a.object)) for a in unraisable] == []


@pytest.mark.parametrize("module", ["statistics", "colorsys"])
def test_an_import_of_a_module_not_loaded_says_why_and_importing_it_first_lets_it_run(
        platform, tmp_path, monkeypatch, module):
    # Not loaded while the search runs (as in a fresh process); the test's
    # module table is put back afterwards.
    monkeypatch.delitem(sys.modules, module, raising=False)

    def template(ctx):
        __import__(module)
        yield run.PLANTED

    line = (f"Search template 'template' raised TemplateSandboxViolation: forbidden import {module} "
            f"access from search template: {module} is not loaded, and a template may import only "
            f"modules already loaded (loading one reads files); import {module} before calling search() "
            f"(the import is at {__file__}:{template.__code__.co_firstlineno + 1})")
    with run.onboarded(platform, tmp_path) as agent:
        handle = L.search(template)
        try:
            assert wait_until(lambda: line in handle.status().errors), handle.status().errors
        finally:
            handle.stop()
        # What the line says helps: the agent's own import, before search().
        importlib.import_module(module)
        store = run.Store(agent.tracker)
        handle = L.search(template)
        try:
            assert wait_until(lambda: store.evaluations()), handle.status()
            assert not [e for e in handle.status().errors if "forbidden" in e]
        finally:
            handle.stop()
            store.close()
