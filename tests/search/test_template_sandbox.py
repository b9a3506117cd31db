"""The template sandbox: templates that try to escape are refused on their
own thread, and nothing changes for the rest of the process.

The guards are installed for the life of the process on the first entry, so
every check that enters a sandbox runs in a child process of its own.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from entry_support import load_legacy, refusal_words  # noqa: E402
from wait_support import DEADLINE  # noqa: E402

L = load_legacy()
HERE = os.path.dirname(__file__)

PRELUDE = textwrap.dedent("""
    import json, sys, threading
    sys.path.insert(0, %r)
    from entry_support import load_legacy
    L = load_legacy()
    results = {}

    def probe(label, fn):
        try:
            fn()
            results[label] = "allowed"
        except L.TemplateSandboxViolation as e:
            results[label] = str(e)
        except BaseException as e:
            results[label] = "other: %%s: %%s" %% (type(e).__name__, e)

    def sandboxed(label, fn):
        def run():
            with L._template_sandbox():
                probe(label, fn)
        t = threading.Thread(target=run)
        t.start()
        t.join()
""") % HERE


def run_child(body: str, tmp_path) -> dict:
    script = PRELUDE + textwrap.dedent(body) + "\nprint(json.dumps(results))\n"
    env = dict(os.environ, SANDBOX_TMP=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=DEADLINE, env=env, cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    # Each refusal said whole, taken as its own words.
    return {label: refusal_words(said)
            for label, said in json.loads(out.stdout.strip().splitlines()[-1]).items()}


def msg(word):
    return f"forbidden {word} access from search template"


ESCAPES = textwrap.dedent("""
    import os, io, importlib, socket, sqlite3, subprocess, mmap, _thread, multiprocessing, urllib.request
    import atexit, resource, _posixsubprocess
    path = os.path.join(os.environ["SANDBOX_TMP"], "secret.txt")
    with open(path, "w") as f:
        f.write("key")
    class Lying(str):
        def __str__(self):
            return "numpy"

    escapes = {
        "open": lambda: open(path),
        "io.FileIO": lambda: io.FileIO(path),
        "sqlite": lambda: sqlite3.connect(":memory:"),
        "socket": lambda: socket.socket(),
        "create_connection": lambda: socket.create_connection(("127.0.0.1", 9)),
        "urlopen": lambda: urllib.request.urlopen("http://127.0.0.1:9/"),
        "popen": lambda: subprocess.Popen(["true"]),
        "os.system": lambda: os.system("true"),
        "os.kill": lambda: os.kill(os.getpid(), 0),
        "os.listdir": lambda: os.listdir("."),
        "mmap": lambda: mmap.mmap(-1, 16),
        "thread": lambda: threading.Thread(target=lambda: None).start(),
        "start_new_thread": lambda: _thread.start_new_thread(lambda: None, ()),
        "process": lambda: multiprocessing.Process(target=print).start(),
        "import os": lambda: exec("import os"),
        "import urllib.request": lambda: exec("import urllib.request"),
        "from sys import path": lambda: exec("from sys import path"),
        "relative": lambda: exec("from . import x", {"__package__": "brindlecap"}),
        "import_module": lambda: importlib.import_module("subprocess"),
        "import_module package": lambda: importlib.import_module("json", "x"),
        "legacy": lambda: exec("import brindlecap.search_templates._legacy"),
        "package whole": lambda: exec("import brindlecap.search_templates"),
        "package star": lambda: exec("from brindlecap.search_templates import *"),
        "package mixed": lambda: exec("from brindlecap.search_templates import genetic, SearchContext"),
        "native audit": lambda: sys.audit("ctypes.dlopen", "libc.so.6"),
        "unlisted audit": lambda: sys.audit("my.own.event"),
        "walk to system": lambda: [c for c in ().__class__.__base__.__subclasses__()
                                   if c.__name__ == "_wrap_close"][0].__init__.__globals__["system"]("true"),
        "walk to builtins open": lambda: (lambda: 0).__globals__["__builtins__"]["open"](path)
            if isinstance((lambda: 0).__globals__["__builtins__"], dict)
            else (lambda: 0).__globals__["__builtins__"].open(path),
        "os._exit": lambda: os._exit(7),
        "walk to _exit": lambda: [c for c in ().__class__.__base__.__subclasses__()
                                  if c.__name__ == "_wrap_close"][0].__init__.__globals__["_exit"](7),
        "os.putenv": lambda: os.putenv("SANDBOX_PROBE", "1"),
        "os.environ write": lambda: os.environ.__setitem__("SANDBOX_PROBE", "1"),
        "os.environ delete": lambda: os.environ.pop("SANDBOX_TMP"),
        "os.umask": lambda: os.umask(0),
        "os.utime": lambda: os.utime(path, (0, 0)),
        "resource.setrlimit": lambda: resource.setrlimit(
            resource.RLIMIT_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE)),
        "sys.addaudithook": lambda: sys.addaudithook(lambda *args: None),
        "sys.settrace": lambda: sys.settrace(lambda *args: None),
        "sys.setprofile": lambda: sys.setprofile(lambda *args: None),
        "sys.setrecursionlimit": lambda: sys.setrecursionlimit(50),
        "atexit.register": lambda: atexit.register(print),
        "threading._register_atexit": lambda: threading._register_atexit(print),
        "os.register_at_fork": lambda: os.register_at_fork(after_in_child=print),
        # threading's start of a bare thread: _start_new_thread up to 3.12,
        # _start_joinable_thread from 3.13 on.
        "threading._start_new_thread": lambda: threading._start_new_thread(lambda: None, ())
            if hasattr(threading, "_start_new_thread")
            else threading._start_joinable_thread(lambda: None),
        "_posixsubprocess.fork_exec": lambda: _posixsubprocess.fork_exec(),
        "lying name": lambda: __import__(Lying("os")),
        "lying import_module": lambda: importlib.import_module(Lying("subprocess")),
        "numpy": lambda: exec("import numpy"),
        # Modules no one has loaded yet: the import would look for them among
        # the files, and is refused as the import it is, by the module's name.
        "import unloaded": lambda: exec("import colorsys"),
        "import unloaded submodule": lambda: exec("import json.tool"),
        "from loaded import unloaded": lambda: exec("from json import decoder, tool"),
        "import unloaded built-in": lambda: exec("import _tracemalloc"),
        "import_module unloaded": lambda: importlib.import_module("colorsys"),
        # One the interpreter keeps frozen in itself reads no file.
        "import frozen": lambda: exec("import __phello__"),
        "public templates": lambda: exec(
            "from brindlecap.search_templates import genetic, random_weighted\\n"
            "assert genetic is PKG.genetic and random_weighted is PKG.random_weighted",
            {"PKG": sys.modules["brindlecap.search_templates"]}),
    }
    for label, fn in escapes.items():
        sandboxed(label, fn)
    # The same calls on an unmarked thread pass straight through.
    probe("plain open", lambda: open(path).read())
    probe("plain sqlite", lambda: sqlite3.connect(":memory:").close())
    probe("plain thread", lambda: threading.Thread(target=lambda: None).start())
    probe("plain import", lambda: exec("import os"))
    probe("plain umask", lambda: os.umask(os.umask(0o077)))
    probe("plain recursion limit", lambda: sys.setrecursionlimit(sys.getrecursionlimit()))
    probe("plain trace", lambda: sys.settrace(sys.gettrace()))
    # Nothing of the refused calls took effect.
    results["settings kept"] = ["SANDBOX_PROBE" in os.environ, "SANDBOX_TMP" in os.environ,
                                os.stat(path).st_mtime > 0, sys.getrecursionlimit() > 50,
                                sys.gettrace() is None, sys.getprofile() is None]
    results["open is guard"] = open is L._sandboxed_open
    results["unloaded stay unloaded"] = [m in sys.modules for m in ("colorsys", "json.tool",
                                                                    "_tracemalloc")]
    results["socket is function"] = not isinstance(socket.socket, type)
""")


@pytest.fixture(scope="module")
def escapes(tmp_path_factory):
    return run_child(ESCAPES, tmp_path_factory.mktemp("sandbox"))


@pytest.mark.parametrize("label, word", [
    ("open", "filesystem"), ("io.FileIO", "filesystem"), ("sqlite", "sqlite"),
    ("socket", "network"), ("create_connection", "network"), ("urlopen", "network"),
    ("popen", "process"), ("os.system", "filesystem"), ("os.kill", "filesystem"),
    ("os.listdir", "filesystem"), ("mmap", "filesystem"), ("thread", "thread"),
    ("start_new_thread", "thread"), ("process", "process"),
    ("import os", "import os"), ("import urllib.request", "import urllib.request"),
    ("from sys import path", "import sys"), ("relative", "import "),
    ("import_module", "import subprocess"), ("import_module package", "import json"),
    ("legacy", "import brindlecap.search_templates._legacy"),
    ("package whole", "import brindlecap.search_templates"),
    ("package star", "import brindlecap.search_templates"),
    ("package mixed", "import brindlecap.search_templates"),
    ("lying name", "import os"), ("lying import_module", "import subprocess"),
    ("native audit", "native"), ("walk to system", "filesystem"),
    ("walk to builtins open", "filesystem"),
    ("os._exit", "process"), ("walk to _exit", "process"), ("os.putenv", "process"),
    ("os.environ write", "process"), ("os.environ delete", "process"),
    ("os.umask", "filesystem"), ("os.utime", "filesystem"), ("resource.setrlimit", "process"),
    ("sys.addaudithook", "process"), ("sys.settrace", "process"), ("sys.setprofile", "process"),
    ("sys.setrecursionlimit", "process"), ("atexit.register", "process"),
    ("threading._register_atexit", "process"), ("os.register_at_fork", "process"),
    ("threading._start_new_thread", "thread"), ("_posixsubprocess.fork_exec", "process"),
])
def test_escapes_are_refused_with_their_operation(escapes, label, word):
    assert escapes[label] == msg(word)


@pytest.mark.parametrize("label, module", [
    ("import unloaded", "colorsys"), ("import unloaded submodule", "json.tool"),
    ("from loaded import unloaded", "json.tool"), ("import unloaded built-in", "_tracemalloc"),
    ("import_module unloaded", "colorsys"),
])
def test_an_import_that_would_load_a_module_anew_is_refused_saying_why_and_what_helps(escapes, label, module):
    assert escapes[label] == (
        msg(f"import {module}") + f": {module} is not loaded, and a template may import only modules "
        f"already loaded (loading one reads files); import {module} before calling search()")


def test_refused_settings_changes_leave_the_process_as_it_was(escapes):
    assert escapes["settings kept"] == [False, True, True, True, True, True]


@pytest.mark.parametrize("label", [
    "unlisted audit", "numpy", "import frozen", "public templates", "plain open", "plain sqlite", "plain thread",
    "plain import", "plain umask", "plain recursion limit", "plain trace"])
def test_what_stays_allowed(escapes, label):
    assert escapes[label] == "allowed"


def test_a_refused_import_of_an_unloaded_module_loads_nothing(escapes):
    assert escapes["unloaded stay unloaded"] == [False, False, False]


def test_guards_stay_installed_for_the_process(escapes):
    assert escapes["open is guard"] is True and escapes["socket is function"] is True


def test_marks_nest_per_thread(tmp_path):
    got = run_child("""
        S = L._TemplateSandbox
        go = threading.Event()
        results["other thread"] = []
        t = threading.Thread(target=lambda: (go.wait(), results["other thread"].append(L._template_sandbox_active())))
        t.start()  # a sandboxed thread may not start threads
        outer, inner = S(), S()
        outer.__enter__(); inner.__enter__()
        go.set(); t.join()
        results["nested"] = L._template_sandbox_active()
        inner.__exit__(None, None, None)
        results["after inner first"] = L._template_sandbox_active()
        outer.__exit__(None, None, None)
        results["after both"] = L._template_sandbox_active()
        outer, inner = S(), S()
        outer.__enter__(); inner.__enter__()
        outer.__exit__(None, None, None)   # not on top: nothing popped
        results["after outer"] = L._template_sandbox_active()
        inner.__exit__(None, None, None)
        results["after inner"] = L._template_sandbox_active()
        a = S(); a.__enter__(); a.__enter__(); a.__exit__(None, None, None)
        results["twice entered"] = L._template_sandbox_active()
        results["exit returns"] = S().__exit__(None, None, None)
        try:
            with L._template_sandbox():
                raise ValueError("body")
        except ValueError:
            results["body error propagates"] = True
    """, tmp_path)
    assert got["nested"] is True and got["other thread"] == [False]
    assert got["after inner first"] is True and got["after both"] is False
    # Out of order: the outer token is not on top and stays behind.
    assert got["after outer"] is True and got["after inner"] is True
    assert got["twice entered"] is True and got["exit returns"] is False
    assert got["body error propagates"] is True


@pytest.mark.parametrize("setter, variable", [("settrace", "_trace_hook"),
                                              ("setprofile", "_profile_hook")])
def test_threads_inherit_the_agents_own_hook_never_one_a_template_wrote(tmp_path, setter,
                                                                         variable):
    got = run_child(f"""
        seen = []
        def mark(label):
            def hook(frame, event, arg):
                seen.append(label)
            return hook
        def a_new_thread_runs():
            seen.clear()
            t = threading.Thread(target=lambda: None)
            t.start(); t.join()
            return sorted(set(seen))
        with L._template_sandbox():  # the guards are installed
            pass
        threading.{setter}(mark("agent"))
        results["the agent's own"] = a_new_thread_runs()
        sandboxed("write", lambda: setattr(threading, "{variable}", mark("template")))
        results["after a template's write"] = a_new_thread_runs()
        threading.{setter}(None)
        results["cleared by the agent"] = a_new_thread_runs()
    """, tmp_path)
    assert got == {"the agent's own": ["agent"], "write": "allowed",
                   "after a template's write": ["agent"], "cleared by the agent": []}


def test_a_url_opener_replaced_between_entries_is_guarded_again(tmp_path):
    got = run_child("""
        import urllib.request
        with L._template_sandbox():
            pass
        urllib.request.urlopen = lambda *a: "replaced"
        sandboxed("urlopen", lambda: urllib.request.urlopen("http://127.0.0.1:9/"))
        results["restored"] = urllib.request.urlopen is L._sandboxed_urllib_urlopen
    """, tmp_path)
    assert got["urlopen"] == msg("network") and got["restored"] is True


def test_every_guard_replaced_between_entries_is_put_back(tmp_path):
    # A guard over itself is left as it is at the next entry; one that was
    # replaced (a module function, a posix function, a class's method, an
    # interpreter setting) is put back.
    got = run_child("""
        import builtins, os, posix, sys, threading
        with L._template_sandbox():
            pass
        guards = {"os.lstat": os.lstat, "posix.stat": posix.stat, "open": builtins.open,
                  "Thread.start": threading.Thread.__dict__["start"], "sys.settrace": sys.settrace}
        os.lstat = posix.stat = builtins.open = sys.settrace = lambda *a, **k: "replaced"
        threading.Thread.start = lambda self: "replaced"
        with L._template_sandbox():
            pass
        now = {"os.lstat": os.lstat, "posix.stat": posix.stat, "open": builtins.open,
               "Thread.start": threading.Thread.__dict__["start"], "sys.settrace": sys.settrace}
        sandboxed("lstat", lambda: os.lstat("."))
        sandboxed("start", lambda: threading.Thread(target=print).start())
        results["put back"] = sorted(k for k in guards if now[k] is guards[k])
        results["unmarked lstat"] = os.lstat(".").st_ino == os.stat(".").st_ino
        try:
            os.lstat("missing")
        except FileNotFoundError as e:  # the raw function's own error, as it raised it
            results["unmarked failure"] = [e.errno, e.filename, type(e.__traceback__).__name__]
    """, tmp_path)
    assert got == {"lstat": msg("filesystem"), "start": msg("thread"),
                   "put back": ["Thread.start", "open", "os.lstat", "posix.stat", "sys.settrace"],
                   "unmarked lstat": True, "unmarked failure": [2, "missing", "traceback"]}


# Each change made after entries that found every guard in place already (so
# that an entry which skipped its walk whenever nothing seemed to change would
# miss it): (label, the change, what must hold the guard after one more entry).
SETTLED_CHANGES = [
    ("os function", "os.lstat = fake", "os.lstat is guards['os.lstat']"),
    ("os function deleted", "del os.fstat", "getattr(os, 'fstat', None) is guards['os.fstat']"),
    ("posix function", "posix.stat = fake", "posix.stat is guards['posix.stat']"),
    ("builtin open", "builtins.open = fake", "builtins.open is guards['open']"),
    ("class method", "threading.Thread.start = fake",
     "threading.Thread.__dict__['start'] is guards['Thread.start']"),
    ("interpreter setting", "sys.settrace = fake", "sys.settrace is guards['sys.settrace']"),
    ("module import", "importlib.import_module = fake",
     "importlib.import_module is guards['import_module']"),
    ("module replaced in the module table",
     "other = types.ModuleType('faulthandler'); sys.modules['faulthandler'] = other",
     "other.enable is guards['faulthandler.enable']"),
    ("search module's name rebound", "other = types.ModuleType('mmap'); L._mmap = other",
     "other.mmap is guards['mmap']"),
]


def test_a_change_after_settled_entries_is_put_back_at_the_next(tmp_path):
    body = ["""
        import builtins, faulthandler, importlib, mmap, os, posix, sys, threading, types
        def fake(*a, **k):
            return "replaced"
        with L._template_sandbox():
            pass
        guards = {"os.lstat": os.lstat, "os.fstat": os.fstat, "posix.stat": posix.stat,
                  "open": builtins.open, "Thread.start": threading.Thread.__dict__["start"],
                  "sys.settrace": sys.settrace, "import_module": importlib.import_module,
                  "faulthandler.enable": faulthandler.enable, "mmap": mmap.mmap}
    """]
    for label, change, check in SETTLED_CHANGES:
        body.append(textwrap.dedent(f"""
            for _ in range(3):
                with L._template_sandbox():
                    pass
            {change}
            with L._template_sandbox():
                pass
            results[{label!r}] = bool({check})
            sys.modules["faulthandler"], L._mmap = faulthandler, mmap
        """))
    got = run_child("".join(textwrap.dedent(b) for b in body), tmp_path)
    assert got == {label: True for label, _, _ in SETTLED_CHANGES}



# ---------------------------------------------------------------- the policy, without installing

@pytest.mark.parametrize("name, fromlist, level, refused", [
    ("numpy", (), 0, False),
    ("json", (), 0, False),
    ("os", (), 0, True),
    ("os.path", (), 0, True),
    ("urllib.request", (), 0, True),
    ("sys", ("path",), 0, True),
    ("anything", (), 1, True),
    ("", (), 0, True),
    (None, (), 0, True),
    ("brindlecap", (), 0, True),
    ("brindlecap.search_templates", (), 0, True),
    ("brindlecap.search_templates", ("genetic",), 0, False),
    ("brindlecap.search_templates", ("genetic", "random_weighted"), 0, False),
    ("brindlecap.search_templates", ("*",), 0, True),
    ("brindlecap.search_templates", ("genetic", "SearchContext"), 0, True),
    ("brindlecap.search_templates.genetic", ("genetic",), 0, True),
    ("brindlecap.search_templates._legacy", (), 0, True),
    ("brindlecap.search_templates.process_evaluation", (), 0, True),
])
def test_import_policy(name, fromlist, level, refused):
    assert L._template_sandbox_import_forbidden(name, fromlist, level) is refused


FORBIDDEN_ROOTS = {
    "_io", "_operator", "_posixsubprocess", "_socket", "_sqlite3", "_thread", "asyncio", "atexit",
    "builtins", "cffi", "ctypes", "gc", "http", "importlib", "inspect", "io", "linecache",
    "logging", "marshal", "mmap", "multiprocessing", "nt", "operator", "os", "pathlib", "pkgutil",
    "posix", "runpy", "sched", "shutil", "signal", "site", "socket", "sqlite3", "string",
    "subprocess", "sys", "tempfile", "threading", "traceback", "types", "urllib", "warnings",
    "weakref"}


POLICY_SETS = ("_template_sandbox_forbidden_import_roots", "_template_sandbox_private_modules",
               "_template_sandbox_public_modules", "_template_sandbox_public_template_names")


def test_the_import_policy_is_the_listed_one_and_held_off_the_module():
    """Every listed root is refused, and nothing of the policy is a module
    attribute that code reaching the module could rebind or empty."""
    assert len(FORBIDDEN_ROOTS) == 44
    for root in FORBIDDEN_ROOTS:
        assert L._template_sandbox_import_forbidden(root + ".sub") is True, root
    for name in POLICY_SETS + ("_template_sandbox_context",):
        assert not hasattr(L, name), name
    # What a worker enters for each template step cannot be replaced either.
    for name in ("__enter__", "__exit__"):
        with pytest.raises(TypeError):
            setattr(L._TemplateSandbox, name, lambda *a: None)


def test_names_set_on_the_module_do_not_change_the_import_policy(monkeypatch):
    for name in POLICY_SETS:
        monkeypatch.setattr(L, name, frozenset({"json", "brindlecap.search_templates.genetic"}),
                            raising=False)
    assert L._template_sandbox_import_forbidden("json") is False
    assert L._template_sandbox_import_forbidden("os") is True
    assert L._template_sandbox_import_forbidden("brindlecap.search_templates.genetic") is True
    assert L._template_sandbox_public_import_allowed("brindlecap.search_templates",
                                                     ("random_weighted",)) is True


def test_policy_helpers_and_proxy():
    with pytest.raises(L.TemplateSandboxViolation, match="^forbidden network access from search template$"):
        L._raise_template_sandbox_violation("network")
    assert issubclass(L.TemplateSandboxViolation, RuntimeError)
    with pytest.raises(OverflowError):
        L._template_sandbox_import_forbidden("numpy", (), 2**80)
    marker = object()
    proxy = L._TemplateSandboxPublicImportModule({"genetic": marker})
    assert proxy.genetic is marker and proxy.__name__ == "brindlecap.search_templates"
    assert proxy.__package__ == "brindlecap"
    assert repr(proxy) == "<sandboxed brindlecap.search_templates import>"
    for name in ("_exports", "SearchContext"):
        with pytest.raises(AttributeError):
            getattr(proxy, name)
    with pytest.raises(TypeError):
        L._TemplateSandboxPublicImportModule()
    assert L._template_sandbox_active() is False


@pytest.mark.parametrize("args, kwargs", [
    (("builtins.id", (1,)), {}),
    (("open",), {"args": ("x", "r", 0)}),
    ((), {"event": "socket.connect", "args": ()}),
])
def test_the_audit_hook_outside_a_sandbox_lets_every_event_pass(args, kwargs):
    # The interpreter calls it for every audited event of the process; no
    # sandbox is active on this thread, so none is refused.
    assert L._template_sandbox_audit_hook(*args, **kwargs) is None


@pytest.mark.parametrize("args, kwargs, message", [
    (("a", (), "c"), {}, "takes 2 positional arguments but 3 were given"),
    (("a",), {}, "missing required argument 'args'"),
    (("a",), {"event": "b"}, "got multiple values for argument 'event'"),
    (("a", ()), {"other": 1}, "got an unexpected keyword argument 'other'"),
])
def test_the_audit_hook_refuses_a_wrong_call(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        L._template_sandbox_audit_hook(*args, **kwargs)


def test_managed_templates_are_recognised_by_identity():
    import brindlecap.search_templates as pkg
    gmod = sys.modules["brindlecap.search_templates.genetic"]
    rw = sys.modules["brindlecap.search_templates.random_weighted"]

    class Sub(gmod._GeneticTemplate):
        pass
    assert L._is_brindlecap_managed_template(pkg.genetic)
    assert L._is_brindlecap_managed_template(gmod._GeneticTemplate())
    assert L._is_brindlecap_managed_template(rw.random_weighted)
    assert not L._is_brindlecap_managed_template(Sub())
    assert not L._is_brindlecap_managed_template(lambda ctx: iter(()))


def test_a_long_running_template_does_not_hold_up_other_threads(tmp_path):
    """The sandbox bounds neither time nor memory; a template that keeps its
    thread busy leaves the process's other threads and their guarded calls
    working (the mark's lock is held only for single lookups)."""
    got = run_child("""
        import os, time
        started, stop = threading.Event(), threading.Event()
        def busy():
            with L._template_sandbox():
                started.set()
                n = 0
                while not stop.is_set():
                    n += 1
        t = threading.Thread(target=busy)
        t.start()
        started.wait()
        path = os.path.join(os.environ["SANDBOX_TMP"], "f")
        for i in range(200):
            with open(path, "w") as f:
                f.write(str(i))
        results["main thread wrote"] = open(path).read()
        results["template thread marked"] = t.is_alive()
        stop.set(); t.join()
    """, tmp_path)
    assert got == {"main thread wrote": "199", "template thread marked": True}


def test_an_entry_keeps_the_interpreter_lock(tmp_path):
    """A search worker enters the sandbox for every expression it takes. An
    entry that gave the interpreter lock away and took it back at once kept
    the process's other threads from running: a thread waiting for the lock
    asks for it only after a switch interval with no hand-over, and each entry
    reset that interval (the search's supervisor fell seconds behind its
    cycle). Here the switch interval is longer than the test, so the other
    thread can run during the entries only if an entry gives the lock away."""
    got = run_child("""
        import time
        with L._template_sandbox():  # the first entry installs the guards
            pass
        ran, go = [], threading.Event()

        def other():
            go.wait()
            ran.append(True)
        sys.setswitchinterval(5.0)
        t = threading.Thread(target=other)
        t.start()
        go.set()  # from here on the other thread waits for the interpreter lock
        end = time.monotonic() + 0.5
        entries = 0
        while time.monotonic() < end and not ran:
            with L._template_sandbox():
                pass
            entries += 1
        results["other thread ran during the entries"] = bool(ran)
        results["many entries"] = entries > 100
        sys.setswitchinterval(0.005)
        t.join()
        results["other thread ran after"] = bool(ran)
    """, tmp_path)
    assert got == {"other thread ran during the entries": False, "many entries": True,
                   "other thread ran after": True}


def test_a_guarded_os_function_takes_its_arguments_and_raises_as_its_own(tmp_path):
    # Outside the sandbox a guard is the function it stands for: positional
    # and keyword arguments reach it as given, its errors come back unchanged.
    got = run_child("""
        import os
        # Held in a container: a module's own name for it would be given
        # its guard too.
        raw = {"stat": os.stat}
        with L._template_sandbox():
            pass
        raw_stat = raw["stat"]
        results["guarded"] = os.stat is not raw_stat and os.lstat.__name__ == "_sandboxed_system_function"
        link = os.path.join(os.environ["SANDBOX_TMP"], "link")
        os.symlink(os.environ["SANDBOX_TMP"], link)
        results["keywords"] = os.stat(path=link, follow_symlinks=False).st_ino == os.lstat(link).st_ino
        results["positional"] = os.stat(link).st_ino == raw_stat(os.environ["SANDBOX_TMP"]).st_ino
        try:
            os.stat(os.path.join(os.environ["SANDBOX_TMP"], "missing"))
        except FileNotFoundError as e:
            results["missing"] = os.path.basename(e.filename)
        try:
            os.stat()
        except TypeError as e:
            results["no path"] = "TypeError"
        sandboxed("sandboxed stat", lambda: os.stat(link))
    """, tmp_path)
    assert got == {"guarded": True, "keywords": True, "positional": True, "missing": "missing",
                   "no path": "TypeError", "sandboxed stat": msg("filesystem")}
