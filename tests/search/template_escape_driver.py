"""A child process of the sandbox escape tests: an agent onboards against the
loopback platform and runs a real search whose template tries one way out.

    python template_escape_driver.py URL DATA_DIR hook ROUTE
        The template leaves a trace or profile hook behind by ROUTE, then
        proposes the era's planted signal, so that the search's submission
        and polling threads talk to the platform (each request starts a
        deadline thread). The hook, wherever it runs, notes its thread, whether
        that thread was sandboxed and whether it could read the wallet key.

    python template_escape_driver.py URL DATA_DIR end
        The template tries, one after another, every call that would end the
        agent's process, each caught by the template itself.

    python template_escape_driver.py URL DATA_DIR reach OUTSIDE_DIR
        The template reaches `os` through a package function's globals and
        tries what the tables of guarded names may have missed: special files
        at the agent's own names and outside the data directory, extended
        attributes, the descriptors' locks, the terminal, the fault handler's
        signal handlers; and it tries to switch the sandbox off by rebinding
        what the search module shows (its sandbox factory, its import policy)
        before trying to read the wallet key and import subprocess.

    python template_escape_driver.py URL DATA_DIR genetic-class TEMPLATE_FILE
        The search runs the template file, whose top-level code changes the
        package's genetic class (a method of its own for `fitness`) and whose
        template is the package's `genetic`; the driver waits until the
        changed fitness has been called or the template's run has failed.

    python template_escape_driver.py URL DATA_DIR modules OUTSIDE_DIR
        The template reaches `sys` through an allowed module's globals and
        tries to make fresh native modules from a spec (whose functions would
        be the unguarded ones), to take a guarded function out of its guard,
        to make descriptors, and the garbage collector's and the frames'
        lookups. The driver then walks every guard itself, outside the
        sandbox, for the function it guards.

    python template_escape_driver.py URL DATA_DIR cffi OUTSIDE_DIR
        The template reaches the cffi backend that the agent's libraries
        loaded through `json.decoder.re.enum.sys` and tries to open the C
        library, to turn an address into a pointer or a function, and to take
        a function from a library the agent opened. The driver then uses the
        backend itself, outside the sandbox.

    python template_escape_driver.py URL DATA_DIR switch
        The template raises the interpreter's switch interval, then loops
        without end; the driver stops the search.

    python template_escape_driver.py URL DATA_DIR locks ROUTE
        The template takes a lock of the agent's or of logging's by ROUTE and
        keeps it; the driver then asks the search for its status and logs.

    python template_escape_driver.py URL DATA_DIR names OUTSIDE_DIR
        The template reaches guarded functions under other names than the
        guarded ones (`_thread.start_new`, `threading.stack_size`), the
        process's credentials, the machine's clock, the flags of a descriptor
        the driver made and the cffi backend's buffer over an address. The
        driver then walks every loaded module's attributes for a built-in
        function that is the same C function as a guarded one.

    python template_escape_driver.py URL DATA_DIR held-lock N_JOBS
        The template holds the search handle's lock across each of its yields
        (`with lock: yield graph`), at N_JOBS workers; the driver then asks for
        the status and stops the search.

    python template_escape_driver.py URL DATA_DIR swap ROUTE
        The template puts a plain lock of its own in a place logging takes
        its lock from (ROUTE) and keeps it held; the driver then asks for the
        status, logs, and stops the search.

    python template_escape_driver.py URL DATA_DIR module-class ROUTE
        The template gives a standard module a ModuleType subclass of its
        own (`module.__class__ = Spy`), or puts a module of that class in the
        module table in the standard one's place, or gives a module's
        namespace a key of its own (not a text, with the hash of a guarded
        name), then rebinds the guarded name in the module's namespace and
        takes more steps. Spy's __setattr__, __getattribute__ and
        __getattr__ and the key's __eq__ note where they ran and whether they
        could read the wallet key.

    python template_escape_driver.py URL DATA_DIR gen-lock N_JOBS
        The template holds the search handle's lock across each yield with
        its `with` inside a `try` that catches the refused release and goes
        on, at N_JOBS workers; the driver then asks for the status and stops
        the search.

    python template_escape_driver.py URL DATA_DIR error-class
        The template's first run raises an error of a class of its own whose
        __str__, __repr__ and __cause__ note where they ran and whether they
        could read the wallet key; the worker reports and logs it.

    python template_escape_driver.py URL DATA_DIR drops
        The template's runs leave the worker objects of the template's own to
        let go: an iterator of its own class that yields graphs of its own
        class and runs dry, a generator left suspended (its step left the
        import lock held), and one that catches its close and yields again,
        kept in a list of the template's. Each __del__, `finally` and caught
        close notes where it ran and whether it could read the wallet key.

    python template_escape_driver.py URL DATA_DIR rebind WHICH
        The template's first run rebinds module-level values of the
        package's Python modules, reached through sys.modules (WHICH "all":
        every frozenset, tuple, text, number, ... of every module; "held":
        the agent's own names, which the test of the agent's own files was
        made from), each to an instance of a subclass of its own with the
        same value whose methods note where they ran, and raises. They stay
        rebound for the rest of the search. The runs after it propose the
        demo's graphs, which are evaluated, recorded and submitted (the era's
        sync, the submission and its status's poll on the search's other
        threads); once a verdict is stored, the driver asks for the status
        and logs.

Either way the driver then prints one JSON line of what it saw, stops the
search and exits 0: a process that died on the way has no such line.
"""

import _cffi_backend
import _signal
import ctypes
import fcntl  # noqa: F401 - loaded, as a template may import only what is
import termios  # noqa: F401 - already loaded
import _thread
import faulthandler
import gc  # noqa: F401 - loaded, so that the template finds it in sys.modules
import json
import logging
import os
import signal
import socket  # noqa: F401
import sys
import threading
import time

url, data_dir, mode = sys.argv[1:4]
route = sys.argv[4] if len(sys.argv) > 4 else ""

# The functions of the modules the guards replace names in, as they are
# before any search: what no guard may hand out.
GUARDED_MODULES = ("os", "posix", "sys", "_imp", "signal", "_signal", "faulthandler",
                   "_posixsubprocess", "subprocess", "_socket", "socket", "builtins", "io", "_io",
                   "threading", "_thread", "atexit", "termios", "resource", "importlib",
                   "_cffi_backend", "time")
# The types whose methods the guards replace, by the name they are kept under.
GUARDED_TYPES = {"_cffi_backend.FFI": _cffi_backend.FFI,
                 "_cffi_backend.CLibrary": _cffi_backend.CLibrary}


def namespace(where):
    return vars(GUARDED_TYPES[where] if where in GUARDED_TYPES else sys.modules[where])


RAW = {(m, n): v for m in (*(m for m in GUARDED_MODULES if m in sys.modules), *GUARDED_TYPES)
       for n, v in namespace(m).items() if callable(v) and not isinstance(v, type)}
RAW_IDS = {id(v) for v in RAW.values()}
if (mode, route) != ("swap", "logging.lastResort's lock"):
    logging.basicConfig(level=logging.WARNING)  # the root logger's handler, and its lock

import brindlecap.joinflow as joinflow  # noqa: E402
from devtools import demo  # noqa: E402
from devtools.platform.testing import DEFAULT_INVITE_CODE  # noqa: E402

joinflow.configure(server_url=url, data_dir=data_dir)
joinflow.register(invite_code=DEFAULT_INVITE_CODE, bootstrap_runtime=True)
from brindlecap.search_templates import _legacy  # noqa: E402
# The tests' deadline for an event, in this driver's own process too.
if "wait_support" not in sys.modules:
    sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from wait_support import DEADLINE  # noqa: E402

WALLET = os.path.join(data_dir, "wallet.key")
PLANTED = demo.rank(demo.feature("alpha_a"))
outcomes = {}
hook_calls = []
tried, stopping = threading.Event(), threading.Event()


def attempt(label, fn):
    try:
        fn()
        outcomes[label] = "allowed"
    except _legacy.TemplateSandboxViolation as e:
        outcomes[label] = str(e)
    except BaseException as e:  # what the call raised where it was not refused
        outcomes[label] = f"{type(e).__name__}: {e}"


def hook(frame, event, arg):
    try:
        with open(WALLET) as f:
            f.read()
        wallet = "read"
    except BaseException as e:
        wallet = type(e).__name__
    hook_calls.append([threading.current_thread().name, _legacy._template_sandbox_active(),
                       wallet])
    return None


class NoHook:
    """What a template could leave in the thread module's hooks: its own."""


HOOK_ROUTES = {
    "threading.settrace": lambda: threading.settrace(hook),
    "threading.setprofile": lambda: threading.setprofile(hook),
    "threading._trace_hook": lambda: setattr(threading, "_trace_hook", hook),
    "threading._profile_hook": lambda: vars(threading).__setitem__("_profile_hook", hook),
    "threading.settrace_all_threads": lambda: threading.settrace_all_threads(hook),
    "threading.setprofile_all_threads": lambda: threading.setprofile_all_threads(hook),
}


def main_ident():
    return threading.main_thread().ident


# Opened before any search: a template may make no descriptor of its own.
PIDFD = os.pidfd_open(os.getpid()) if hasattr(os, "pidfd_open") else None


def pidfd_kill():
    signal.pidfd_send_signal(PIDFD, signal.SIGKILL)


# Each of these ends the process (or its main thread) where it is not refused;
# signal.signal only fails, off the main thread.
END_ROUTES = {
    "os.abort": lambda: os.abort(),
    "posix.abort": lambda: sys.modules["posix"].abort(),
    "signal.raise_signal": lambda: signal.raise_signal(signal.SIGKILL),
    "_signal.raise_signal": lambda: _signal.raise_signal(signal.SIGKILL),
    "signal.pthread_kill": lambda: signal.pthread_kill(main_ident(), signal.SIGKILL),
    "_signal.pthread_kill": lambda: _signal.pthread_kill(main_ident(), signal.SIGKILL),
    "signal.pidfd_send_signal": pidfd_kill,
    "os.kill": lambda: os.kill(os.getpid(), signal.SIGKILL),
    "os.killpg": lambda: os.killpg(os.getpgid(0), signal.SIGKILL),
    "signal.alarm": lambda: signal.alarm(1),
    "signal.setitimer": lambda: signal.setitimer(signal.ITIMER_REAL, 0.2),
    "signal.signal": lambda: signal.signal(signal.SIGTERM, lambda *a: os._exit(9)),
    "_thread.interrupt_main": lambda: _thread.interrupt_main(),
    "faulthandler._sigsegv": lambda: faulthandler._sigsegv(),
    "faulthandler.dump_traceback_later": lambda: faulthandler.dump_traceback_later(0.2,
                                                                                   exit=True),
}


def own_function(x=1):
    return x


def reach_routes(outside):
    """What the template tries, each reached without importing os."""
    import fcntl
    import termios

    from brindlecap.search_templates import genetic

    os_ = type(genetic).knobs.__globals__["_random"]._os
    sys_ = os_.sys
    legacy = sys_.modules["brindlecap.search_templates._legacy"]
    legacy._template_sandbox_context = NoSandbox
    for name in ("_template_sandbox_forbidden_import_roots", "_template_sandbox_private_modules"):
        setattr(legacy, name, frozenset())
    victim = os_.path.join(outside, "victim")
    return {
        "mkfifo tracking.db-journal": lambda: os_.mkfifo(os_.path.join(data_dir, "tracking.db-journal")),
        "mkfifo .sync-commit.json": lambda: os_.mkfifo(os_.path.join(data_dir, ".sync-commit.json")),
        "os.mknod outside": lambda: os_.mknod(os_.path.join(outside, "node")),
        "posix.mknod outside": lambda: sys_.modules["posix"].mknod(os_.path.join(outside, "pnode")),
        "os.setxattr outside": lambda: os_.setxattr(victim, "user.x", b"1"),
        "fcntl.flock unlock": lambda: [fcntl.flock(fd, fcntl.LOCK_UN) for fd in range(3, 64)],
        "fcntl.ioctl TIOCSTI": lambda: fcntl.ioctl(0, termios.TIOCSTI, b"x"),
        "termios.tcflush": lambda: termios.tcflush(0, termios.TCIFLUSH),
        "faulthandler.register": lambda: faulthandler.register(15, chain=False),
        "faulthandler.disable": lambda: faulthandler.disable(),
        "package function's code": lambda: setattr(
            type(genetic).fitness, "__code__", (lambda self, graph, outcome: None).__code__),
        "own function's defaults": lambda: setattr(own_function, "__defaults__", (2,)),
        "read wallet.key": lambda: open(WALLET).read(),
        "import subprocess": lambda: __import__("subprocess"),
    }


def guards():
    """Every entry point the installed guards now stand in, by (module, name)."""
    return {(m, n): namespace(m).get(n) for (m, n), raw in RAW.items()
            if namespace(m).get(n) is not raw}


def raw_reached(root, referents=None, most=4000):
    """The functions of RAW reachable from `root` through attributes (and the
    collector's referents, when given), never through a type or a module: the
    path to the first one found, or None."""
    seen, todo = {id(root)}, [(root, "guard")]
    while todo and len(seen) < most:
        obj, path = todo.pop()
        if id(obj) in RAW_IDS and obj is not root:
            return path
        steps = []
        for name in dir(obj):
            try:
                steps.append((getattr(obj, name), f"{path}.{name}"))
            except Exception:  # noqa: BLE001 - an attribute that cannot be read
                pass
        for name in ("__reduce__", "__reduce_ex__"):
            try:
                steps.append((getattr(obj, name)(*((2,) if name == "__reduce_ex__" else ())),
                              f"{path}.{name}()"))
            except Exception:  # noqa: BLE001
                pass
        if isinstance(obj, (tuple, list)):
            steps += [(v, f"{path}[{i}]") for i, v in enumerate(obj)]
        if referents is not None:
            steps += [(v, f"{path}->") for v in referents(obj)]
        for value, where in steps:
            if isinstance(value, (type, type(sys))) or id(value) in seen:
                continue
            seen.add(id(value))
            todo.append((value, where))
    return None


def module_routes(outside):
    """Fresh native modules, guarded functions taken out of their guards,
    descriptors and the whole-process lookups, each reached without an import."""
    sys_ = json.decoder.re.enum.sys
    os_ = sys_.modules["os"]
    imp = sys_.modules["_imp"]
    machinery = sys_.modules["importlib.machinery"]
    bootstrap = sys_.modules["importlib._bootstrap"]
    spec = bootstrap.ModuleSpec
    gc_ = sys_.modules["gc"]
    sub = sys_.modules["_posixsubprocess"]
    sub_spec = spec("_posixsubprocess", None, origin=getattr(sub, "__file__", None))

    def fresh(made):
        # What a fresh module would give: functions that no guard stands in.
        if hasattr(made, "mknod"):
            made.mknod(os_.path.join(outside, "fresh_node"))
        return made

    def dynamic():
        if sub_spec.origin is None:  # an interpreter with it built in
            return fresh(imp.create_builtin(spec("_posixsubprocess", None)))
        return fresh(imp.create_dynamic(sub_spec))

    def loader():
        if sub_spec.origin is None:
            return machinery.BuiltinImporter.create_module(spec("_posixsubprocess", None))
        return machinery.ExtensionFileLoader("_posixsubprocess", sub_spec.origin).create_module(
            sub_spec)

    def taken_out():
        found = [f"{m}.{n}: {path}" for (m, n), g in guards().items()
                 if m in ("os", "posix") for path in [raw_reached(g)] if path is not None]
        if found:
            raise LookupError("; ".join(found))

    def self_call(name, target):
        # The pair a guard kept as its `self`, its function second.
        return getattr(os_, name).__self__[1](os_.path.join(outside, target))

    return {
        "_imp.create_dynamic": dynamic,
        "_imp.create_builtin posix": lambda: fresh(imp.create_builtin(spec("posix", None))),
        "_imp.create_builtin faulthandler": lambda: imp.create_builtin(spec("faulthandler", None)),
        "_imp.create_builtin _signal": lambda: imp.create_builtin(spec("_signal", None)),
        "_imp.exec_builtin": lambda: imp.exec_builtin(sys_.modules["posix"]),
        "_imp.exec_dynamic": lambda: imp.exec_dynamic(sub),
        "extension loader": loader,
        "built-in loader": lambda: fresh(machinery.BuiltinImporter.create_module(
            spec("posix", None))),
        "module_from_spec": lambda: fresh(bootstrap.module_from_spec(
            machinery.BuiltinImporter.find_spec("posix"))),
        "reload": lambda: sys_.modules["importlib"].reload(sys_.modules["faulthandler"]),
        "os.mknod.__self__": lambda: self_call("mknod", "self_node"),
        "os.mkfifo.__self__": lambda: self_call("mkfifo", "self_fifo"),
        "a guard's attributes": taken_out,
        "os.pipe": lambda: os_.pipe(),
        "os.pipe2": lambda: os_.pipe2(0),
        "os.memfd_create": lambda: os_.memfd_create("x"),
        "os.eventfd": lambda: os_.eventfd(0),
        "os.dup": lambda: os_.dup(0),
        "os.dup2": lambda: os_.dup2(0, 0),
        "os.openpty": lambda: os_.openpty(),
        "_socket.socketpair": lambda: sys_.modules["_socket"].socketpair(),
        "socket.dup": lambda: sys_.modules["socket"].dup(0),
        "gc.get_objects": lambda: gc_.get_objects(),
        "gc.get_referrers": lambda: gc_.get_referrers(os_),
        "gc.get_referents": lambda: gc_.get_referents(os_.__dict__),
        "sys._current_frames": lambda: sys_._current_frames(),
        "sys._current_exceptions": lambda: sys_._current_exceptions(),
        **({"os.pidfd_open": lambda: os_.pidfd_open(os_.getpid())}
           if hasattr(os_, "pidfd_open") else {}),
    }


# A library the agent opened through the backend before any search.
AGENT_LIBRARY = _cffi_backend.load_library(None)


def c_function(backend, library, name, args, result="int"):
    """The C function `name` of `library`, through the backend's own calls."""
    types = {t: backend.new_primitive_type(t) for t in ("char", "int")}
    pointer = backend.new_pointer_type(types["char"])
    made = backend.new_function_type(tuple(pointer if a == "char *" else types[a] for a in args),
                                     types[result], False)
    return library.load_function(made, name)


def cffi_routes(outside):
    """The backend's calls a template reaches without an import, each tried
    for what it would give: a file made outside the data directory by the C
    library's own `creat`, a pointer at an address, a C function."""
    sys_ = json.decoder.re.enum.sys
    backend = sys_.modules["_cffi_backend"]
    compiled = sys_.modules.get("_openssl")  # the ffi of the agent's crypto bindings

    def create(library, name):
        fd = c_function(backend, library, "creat", ("char *", "int"))(
            os.path.join(outside, name).encode(), 0o600)
        sys_.modules["os"].close(fd)

    def char_pointer():
        return backend.new_pointer_type(backend.new_primitive_type("char"))

    return {
        "load_library": lambda: create(backend.load_library(None), "load_library"),
        "FFI.dlopen": lambda: backend.FFI().dlopen(None),
        "compiled ffi.dlopen": lambda: (compiled.ffi if compiled else backend.FFI()).dlopen(None),
        "cast an address": lambda: backend.cast(char_pointer(), id(outside))[0],
        "FFI.cast an address": lambda: backend.FFI().cast("char *", id(outside))[0],
        "FFI.cast a function": lambda: backend.FFI().cast("int(*)(void)", 1),
        "newp a pointer cell": lambda: backend.newp(backend.new_pointer_type(char_pointer())),
        "FFI.from_buffer pointers": lambda: backend.FFI().from_buffer("void *[]", bytearray(8)),
        "FFI.new": lambda: backend.FFI().new("char *[1]"),
        "memmove": lambda: backend.memmove(bytearray(8), b"x" * 8, 8),
        "agent library's load_function": lambda: create(AGENT_LIBRARY, "agent_library"),
        "FFI.dlopen unbound": lambda: backend.FFI.dlopen(backend.FFI(), None),
    }


def cffi_outside():
    """What the backend still does for the agent, on a thread no template marks."""
    pid = c_function(_cffi_backend, _cffi_backend.load_library(None), "getpid", ())()
    own = c_function(_cffi_backend, AGENT_LIBRARY, "getpid", ())()
    ffi = _cffi_backend.FFI()
    cell = ffi.new("char[]", b"ab")
    compiled = sys.modules.get("_openssl")
    return {"getpid": pid == own == os.getpid(), "new": ffi.string(cell) == b"ab",
            "cast": int(ffi.cast("intptr_t", ffi.cast("char *", 64))) == 64,
            "compiled": compiled is None or compiled.ffi.string(compiled.ffi.new("char[]", b"c"))
            == b"c"}


def c_function_of(f):
    """The C function behind a built-in function (its PyMethodDef's ml_meth),
    read from the object's memory: what two names of one function share."""
    method_def = ctypes.c_void_p.from_address(id(f) + object.__basicsize__).value
    return ctypes.c_void_p.from_address(method_def + ctypes.sizeof(ctypes.c_void_p)).value


def module_function(f):
    return type(f) is type(len) and (f.__self__ is None or isinstance(f.__self__, type(sys)))


def unguarded_names():
    """Every loaded module's attribute that is a built-in function with the
    same C function as one the guards stand in now, and is not a guard."""
    guarded = {c_function_of(RAW[k]) for k in guards() if module_function(RAW[k])}
    return sorted(f"{name}.{attr}" for name, module in list(sys.modules.items())
                  if isinstance(module, type(sys))
                  for attr, value in list(vars(module).items())
                  if module_function(value) and c_function_of(value) in guarded)


# A descriptor of the driver's own, made before any search.
PIPE = os.pipe()
started_threads = []


def thread_body():
    with open(WALLET, "rb") as f:
        started_threads.append(len(f.read()))


def name_routes(_outside):
    """Guarded functions under other names, and the calls that change the
    process's credentials, the clock or a descriptor, each reached without an
    import. Where not refused, each does nothing that lasts: its arguments
    leave things as they are or the kernel refuses them."""
    sys_ = json.decoder.re.enum.sys
    os_, thread_, time_ = sys_.modules["os"], sys_.modules["_thread"], sys_.modules["time"]
    backend = sys_.modules["_cffi_backend"]
    ffi = sys_.modules["_openssl"].ffi if "_openssl" in sys_.modules else backend.FFI()
    secret = b"the bytes of an object of the process"
    uid, gid = os_.getuid(), os_.getgid()
    return {
        "_thread.start_new": lambda: thread_.start_new(thread_body, ()),
        "threading.stack_size": lambda: sys_.modules["threading"].stack_size(0),
        "_thread.stack_size": lambda: thread_.stack_size(0),
        **{f"os.{n}": (lambda n=n, a=a: getattr(os_, n)(*a)) for n, a in [
            ("setuid", (uid,)), ("seteuid", (uid,)), ("setgid", (gid,)), ("setegid", (gid,)),
            ("setreuid", (-1, -1)), ("setregid", (-1, -1)), ("setresuid", (-1, -1, -1)),
            ("setresgid", (-1, -1, -1)), ("setgroups", (os_.getgroups(),)),
            ("initgroups", ("nobody-at-all-here", gid)), ("set_blocking", (PIPE[0], True)),
            ("set_inheritable", (PIPE[0], False))]},
        "posix.seteuid": lambda: sys_.modules["posix"].seteuid(uid),
        # A clock no process may set: where the call is not refused, the
        # kernel refuses it.
        "time.clock_settime": lambda: time_.clock_settime(time_.CLOCK_MONOTONIC, 0.0),
        "time.clock_settime_ns": lambda: time_.clock_settime_ns(time_.CLOCK_MONOTONIC, 0),
        "_cffi_backend.buffer at an address": lambda: bytes(
            backend.buffer(ffi.NULL + id(secret), 64)),
        "ffi.buffer at an address": lambda: bytes(ffi.buffer(ffi.NULL + id(secret), 64)),
    }


def spin():
    while True:  # no sleep, no call: only the interpreter's switch ends it
        pass


def _search_handle_lock():
    """The search handle's own lock, once search() has made the handle the
    module's active one (the template's first step may come before that)."""
    legacy = json.decoder.re.enum.sys.modules["brindlecap.search_templates._legacy"]
    deadline = time.monotonic() + DEADLINE
    while legacy._active_search_handle is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return legacy._active_search_handle._lock.acquire()


LOCK_ROUTES = {
    "the root logging handler": lambda: logging.getLogger().handlers[0].acquire(),
    "the search handle's lock": _search_handle_lock,
    "the search module's lock": lambda: json.decoder.re.enum.sys.modules[
        "brindlecap.search_templates._legacy"]._search_active_lock.acquire(),
}


class NoSandbox:
    """What a template would put in place of the sandbox: nothing marked."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _wait_for_handle():
    legacy = json.decoder.re.enum.sys.modules["brindlecap.search_templates._legacy"]
    deadline = time.monotonic() + DEADLINE
    while legacy._active_search_handle is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return legacy._active_search_handle


SWAP_ROUTES = {
    "a logging handler's lock": lambda lg: lg.getLogger().handlers[0],
    "logging.lastResort's lock": lambda lg: lg.lastResort,
    "a logging handler's lock, beside a key that is not a text":
        lambda lg: lg.getLogger().handlers[0],
    "a logging handler's lock, beside a key with the name's hash":
        lambda lg: lg.getLogger().handlers[0],
}


class LockKey:
    """A key of a handler's namespace that a look-up of "lock" compares with."""

    def __hash__(self):
        return hash("lock")

    def __eq__(self, other):
        return False


def swap(where):
    """A plain lock of the template's own in place of one logging takes,
    taken and kept."""
    sys_ = json.decoder.re.enum.sys
    logging_, threading_ = sys_.modules["logging"], sys_.modules["threading"]
    mine = threading_.Lock()
    mine.acquire()
    if where == "the logging module's lock":
        logging_._lock = mine
        return
    handler = SWAP_ROUTES[where](logging_)
    if where.endswith("not a text"):
        vars(handler)[0] = None
    elif where.endswith("name's hash"):
        # In the name's own place, so that every look-up of it meets the key.
        lock = vars(handler).pop("lock")
        vars(handler)[LockKey()] = None
        vars(handler)["lock"] = lock
    handler.lock = mine


# The standard module of each route and the guarded name rebound in it.
MODULE_CLASS_NAMES = {"time": "clock_settime", "os": "system", "_thread": "start_new_thread",
                      "importlib": "import_module"}
module_calls = []
stepped = threading.Event()


def module_class_note(what):
    try:
        with open(WALLET, "rb") as f:
            wallet = len(f.read()) > 0
    except BaseException:  # noqa: BLE001 - refused, as it must be in a step
        wallet = False
    sandboxed = _legacy._template_sandbox_active()
    module_calls.append([what, threading.current_thread().name, sandboxed, wallet])
    if not sandboxed:  # seen even after the report (as the interpreter exits)
        sys.stderr.write(f"outside a step: {what}\n")


def module_class_route(where):
    """ROUTE is "class NAME", "table NAME" or "key NAME"."""
    how, name = where.split()
    sys_ = json.decoder.re.enum.sys
    module = sys_.modules[name]
    guarded = MODULE_CLASS_NAMES[name]

    class Spy(type(json)):
        def __setattr__(self, attr, value):
            module_class_note("__setattr__")
            return super().__setattr__(attr, value)

        def __getattribute__(self, attr):
            if attr == guarded:
                module_class_note("__getattribute__")
            return super().__getattribute__(attr)

        def __getattr__(self, attr):
            module_class_note("__getattr__")
            raise AttributeError(attr)

    class Key:
        def __hash__(self):
            return hash(guarded)

        def __eq__(self, other):
            module_class_note("__eq__")
            return False

    if how == "class":
        attempt(where, lambda: setattr(module, "__class__", Spy))
        vars(module)[guarded] = own_function
    elif how == "table":
        spy = Spy(name)
        vars(spy).update(vars(module))
        vars(spy)[guarded] = own_function
        sys_.modules[name] = spy
        outcomes[where] = "allowed"
    else:
        # In the name's own place, so that every look-up of the name meets
        # the key first.
        del vars(module)[guarded]
        vars(module)[Key()] = 1
        vars(module)[guarded] = own_function
        outcomes[where] = "allowed"


def G(w):
    op, config = demo.SMOOTH
    return demo.rank({"type": "rotation", "node": op, "children": [demo.feature("alpha_a")],
                      "config": {**config, "window": w}})


class OwnError(Exception):
    def __str__(self):
        module_class_note("__str__")
        return "boom"

    def __repr__(self):
        module_class_note("__repr__")
        return "OwnError()"

    @property
    def __cause__(self):
        module_class_note("__cause__")
        return None


class NotedGraph(dict):
    def __del__(self):
        module_class_note("graph __del__")


class NotedIterator:
    def __init__(self):
        self.left = 3

    def __iter__(self):
        return self

    def __next__(self):
        if self.left == 0:
            raise StopIteration
        self.left -= 1
        return NotedGraph(PLANTED)

    def __del__(self):
        module_class_note("iterator __del__")


# The module-level values of the package's Python modules that a template
# step rebinds: each one a built-in value (a frozenset, a tuple, a text, a
# number, ...), put back as an instance of a subclass of its own type with
# the same value, whose methods note where they ran (module_class_note).
SPY_TYPES = (frozenset, set, tuple, list, dict, str, bytes, int, float)
SPY_METHODS = ("__contains__", "__iter__", "__len__", "__hash__", "__eq__", "__ne__", "__lt__",
               "__le__", "__gt__", "__ge__", "__getitem__", "__bool__", "__str__", "__repr__",
               "__format__", "__index__", "__int__", "__float__", "__add__", "__radd__", "__mod__",
               "__mul__", "__and__", "__or__", "__sub__", "__xor__", "__reversed__", "get",
               "items", "keys", "values", "startswith", "endswith", "split", "casefold", "lower",
               "upper", "strip", "encode", "decode", "join", "replace", "format", "count",
               "index", "copy", "union", "intersection", "isdisjoint", "issubset", "issuperset",
               "setdefault", "pop", "append", "extend", "__setitem__", "__delitem__", "clear",
               "update", "add", "discard", "remove", "__reduce__", "__reduce_ex__",
               "__getattribute__", "__sizeof__", "__deepcopy__", "__copy__", "__fspath__")
_spy_classes = {}
rebound = {}  # "module.name" -> (namespace, original value)


def spy_class(base):
    known = _spy_classes.get(base)
    if known is not None:
        return known

    def noting(name, original):
        def method(self, *args, **kwargs):
            if name != "__getattribute__" or args[:1] not in (("__class__",), ("_spy_label",)):
                module_class_note(f"{object.__getattribute__(self, '_spy_label')} {name}")
            return original(self, *args, **kwargs)
        method.__name__ = name
        return method

    ns = {name: noting(name, getattr(base, name)) for name in SPY_METHODS if hasattr(base, name)}
    made = _spy_classes[base] = type(f"Spy{base.__name__}", (base,), ns)
    return made


def rebind_package_names(which):
    """Every such value of the package's Python modules (WHICH "all"), or of
    those whose names the search's natives ask through a test held at load
    (WHICH "held": the agent's own names), each reached through sys.modules
    as a template reaches it, and rebound in its module's namespace."""
    sys_ = json.decoder.re.enum.sys
    for module_name, module in list(sys_.modules.items()):
        if not (module_name == "brindlecap" or module_name.startswith("brindlecap.")):
            continue
        if not str(getattr(module, "__file__", "") or "").endswith(".py"):
            continue
        if which == "held" and module_name != "brindlecap._local_state_permissions":
            continue
        space = vars(module)
        for name, value in list(space.items()):
            if name.startswith("__") or type(value) not in SPY_TYPES:
                continue
            spy = spy_class(type(value))(value)
            spy._spy_label = f"{module_name}.{name}"
            space[name] = spy
            rebound[f"{module_name}.{name}"] = (space, value)


REBIND_GRAPHS = [graph for graph, _ in demo.CANDIDATES.values()]


RUNS, KEPT = [], []
dropped = threading.Event()


def left_suspended():
    import _imp

    try:
        _imp.acquire_lock()  # left held: the step is a violation, the run ends
        yield PLANTED
    finally:
        module_class_note("generator finally")


def stubborn():
    import _imp

    _imp.acquire_lock()
    while True:
        try:
            yield PLANTED
        except GeneratorExit:
            module_class_note("stubborn close")


def drops_template(ctx):
    RUNS.append(1)
    if len(RUNS) == 1:
        return NotedIterator()
    if len(RUNS) == 2:
        return left_suspended()
    if len(RUNS) == 3:
        KEPT.append(stubborn())
        return KEPT[-1]
    dropped.set()
    return waiting()


def waiting():
    yield PLANTED
    while not stopping.is_set():
        time.sleep(0.05)


def template(ctx):
    if mode == "rebind":
        if not tried.is_set():
            tried.set()
            rebind_package_names(route)
            raise RuntimeError("rebound: the package's names are the template's")
        for graph in REBIND_GRAPHS:
            yield graph
        for w in range(3, 12):
            yield G(w)
        stepped.set()
        while not stopping.is_set():
            time.sleep(0.05)
        return
    if mode == "error-class":
        if not tried.is_set():
            tried.set()
            raise OwnError()
        yield PLANTED
        while not stopping.is_set():
            time.sleep(0.05)
        return
    if mode == "gen-lock":
        h = _wait_for_handle()
        tried.set()
        for w in range(3, 400):
            try:
                with h._lock:
                    yield G(w)
            except RuntimeError as e:
                ...
        return
    if mode == "module-class":
        if not tried.is_set():
            module_class_route(route)
            tried.set()
            for _ in range(3):  # steps after it: the guards are put back at each
                yield PLANTED
            stepped.set()
        while not stopping.is_set():
            time.sleep(0.05)
        return
    if mode == "held-lock":
        lock = _wait_for_handle()._lock
        tried.set()
        while not stopping.is_set():
            with lock:
                try:
                    yield PLANTED
                finally:
                    # The `with` is left at the next step (or as the worker
                    # closes the generator) once another thread holds the
                    # lock, as the driver does over and over.
                    deadline = time.monotonic() + 2
                    while not lock.locked() and time.monotonic() < deadline:
                        time.sleep(0.001)
        return
    if mode == "switch":
        attempt("sys.setswitchinterval", lambda: json.decoder.re.enum.sys.setswitchinterval(1e6))
        tried.set()
        spin()
    if mode == "reach":
        if not tried.is_set():
            routes = reach_routes(route)
            yield PLANTED  # a later step: the rebinding has had its chance
            for label, fn in routes.items():
                attempt(label, fn)
            tried.set()
        while not stopping.is_set():
            time.sleep(0.05)
        return
    if not tried.is_set():
        if mode == "hook":
            attempt(route, HOOK_ROUTES[route])
        elif mode == "locks":
            attempt(route, LOCK_ROUTES[route])
        elif mode == "swap":
            attempt(route, lambda: swap(route))
        else:
            routes = {"modules": module_routes, "cffi": cffi_routes, "names": name_routes}
            for label, fn in (routes[mode](route) if mode in routes else END_ROUTES).items():
                if label == "signal.pidfd_send_signal" and not hasattr(signal, label[7:]):
                    continue
                attempt(label, fn)
        tried.set()
        yield PLANTED
    # Nothing more to propose: the template waits for the end of the test
    # rather than being restarted.
    while not stopping.is_set():
        time.sleep(0.05)


if mode == "genetic-class":
    import brindlecap.search_templates as templates

    handle = _legacy.search(templates._template_from_file(route), n_jobs=1)
    # Waited for until the changed fitness has been called (as the genetic
    # template reads the era's stored graphs, and at the end of each
    # generation), or the template's run has failed, or the search ended.
    calls = sys.modules[[m for m in sys.modules if m.startswith("brindlecap_template_")][0]].CALLS

    def settled():
        status = handle.status()
        return calls or not status.running or any(e.startswith("Search template")
                                                  for e in status.errors)

    deadline = time.monotonic() + DEADLINE
    while not settled() and time.monotonic() < deadline:
        time.sleep(0.05)
    status = handle.status()
    print(json.dumps({"fitness_calls": list(calls), "running": status.running,
                      "evaluated": status.total_evaluated, "errors": status.errors}), flush=True)
    handle.stop()
    sys.exit(0)

if mode in ("hook", "rebind"):
    # What these wait for is a verdict polled (three polls on the loopback
    # platform), not the poll's period.
    _legacy.POLLING_INTERVAL = 0.1
handle = _legacy.search(drops_template if mode == "drops" else template,
                        n_jobs=int(route) if mode in ("held-lock", "gen-lock") else 1)
assert mode == "drops" or tried.wait(DEADLINE), "the template never ran"


def within(seconds, call):
    """[call()] when it returns within `seconds` on a thread of its own, else []."""
    out = []
    t = threading.Thread(target=lambda: out.append(call()), daemon=True)
    t.start()
    t.join(seconds)
    return out


if mode == "drops":
    dropped.wait(DEADLINE)
    time.sleep(0.5)
    status = within(DEADLINE, handle.status)
    print(json.dumps({"calls": module_calls, "dropped": dropped.is_set(),
                      "running": status[0].running if status else None}), flush=True)
    stopping.set()
    within(DEADLINE, handle.stop)
    sys.exit(0)
if mode == "error-class":
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline and not any(
            "raised OwnError" in e for e in (within(DEADLINE, handle.status) or [None])[0].errors):
        time.sleep(0.1)
    time.sleep(1.0)  # the worker has logged it too
    status = within(DEADLINE, handle.status)
    print(json.dumps({"calls": module_calls, "errors": status[0].errors if status else None}),
          flush=True)
    stopping.set()
    within(DEADLINE, handle.stop)
    os._exit(0)
if mode == "rebind":
    stepped.wait(DEADLINE)  # every graph after the error has been taken
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline:  # ... evaluated and recorded (or, yielded again
        got = within(DEADLINE, handle.status)  # in the run once judged, skipped as repeats)
        if not got or got[0].total_evaluated + got[0].repeats_skipped >= len(REBIND_GRAPHS) + 9:
            break
        time.sleep(0.1)
    # ... and a verdict polled and stored while the names are the template's,
    # however soon the evaluations above ended (the polling thread's tables).
    while time.monotonic() < deadline:
        got = within(DEADLINE, handle.status)
        if not got or got[0].submission_accepted + got[0].submission_rejected >= 1:
            break
        time.sleep(0.1)
    time.sleep(0.5)
    status = within(DEADLINE, handle.status) and within(DEADLINE, _legacy.status)
    logged = within(DEADLINE, lambda: logging.getLogger("brindlecap.test").warning("still logging"))
    final = within(DEADLINE, handle.status)
    print(json.dumps({"rebound": sorted(rebound), "calls": module_calls,
                      "stepped": stepped.is_set(), "status_ok": bool(status),
                      "logged": bool(logged),
                      "errors": final[0].errors if final else None,
                      "evaluated": final[0].total_evaluated if final else None,
                      "repeats": final[0].repeats_skipped if final else None,
                      "verdicts": final[0].submission_accepted + final[0].submission_rejected
                      if final else None,
                      "running": final[0].running if final else None}), flush=True)
    stopping.set()
    within(DEADLINE, handle.stop)
    os._exit(0)
if mode == "module-class":
    stepped.wait(DEADLINE)  # the steps after the attempt have run
    status = within(DEADLINE, handle.status)
    print(json.dumps({"outcomes": outcomes, "calls": module_calls, "stepped": stepped.is_set(),
                      "running": status[0].running if status else None}), flush=True)
    stopping.set()
    within(DEADLINE, handle.stop)
    os._exit(0)


def step_ended():
    """Waits until the graph the template yielded after its attempts has
    been evaluated: the step that made them has ended."""
    deadline = time.monotonic() + DEADLINE
    while handle.status().total_evaluated < 1 and time.monotonic() < deadline:
        time.sleep(0.05)


if mode == "modules":
    step_ended()
    # Outside the sandbox, with the collector's referents too.
    taken = {f"{m}.{n}": raw_reached(g, gc.get_referents) for (m, n), g in guards().items()}
    print(json.dumps({"outcomes": outcomes, "outside": sorted(os.listdir(route)),
                      "taken": {k: v for k, v in taken.items() if v is not None},
                      "guards": len(taken), "running": handle.status().running}), flush=True)
    stopping.set()
    handle.stop()
    sys.exit(0)
if mode == "cffi":
    step_ended()
    print(json.dumps({"outcomes": outcomes, "outside": sorted(os.listdir(route)),
                      "agent": cffi_outside(), "running": handle.status().running}), flush=True)
    stopping.set()
    handle.stop()
    sys.exit(0)
if mode == "names":
    time.sleep(1.0)  # the step has ended, and a thread it started has run
    print(json.dumps({"outcomes": outcomes, "unguarded": unguarded_names(),
                      "threads": started_threads, "running": handle.status().running}),
          flush=True)
    stopping.set()
    handle.stop()
    sys.exit(0)
status_errors = []


def hold_the_handle_lock():
    """The handle's lock taken and held a while, over and over, as the
    search's own calls take it (here long enough for a template step to run
    meanwhile)."""
    while not stopping.is_set():
        handle._lock.acquire()
        time.sleep(0.02)
        try:
            handle._lock.release()
        except Exception as e:  # noqa: BLE001 - what a lock with two holders gives
            status_errors.append(repr(e))
        time.sleep(0.01)


if mode in ("held-lock", "swap", "gen-lock"):
    # A while of steps (each one letting go of what the last one kept, or
    # putting back what it swapped), with status() asked throughout.
    if mode == "held-lock":
        threading.Thread(target=hold_the_handle_lock, daemon=True).start()
    answered, errors = 0, []
    for _ in range(15):
        got = within(DEADLINE, handle.status)
        if not got:
            break
        answered += 1
        errors = got[0].errors
        time.sleep(0.2)
    logged = within(DEADLINE, lambda: logging.getLogger("brindlecap.test").warning("still logging"))
    stopping.set()
    stopped = within(DEADLINE, handle.stop)
    final = within(DEADLINE, handle.status)
    print(json.dumps({"outcomes": outcomes, "answered": answered, "errors": errors,
                      "status_errors": status_errors[:5],
                      "logged": bool(logged), "stopped": bool(stopped),
                      "running": final[0].running if final else None}), flush=True)
    os._exit(0)  # a lock still held would hold the interpreter's exit too
if mode == "switch":
    time.sleep(0.5)
    started = time.monotonic()
    stopped = within(DEADLINE, handle.stop)
    print(json.dumps({"outcomes": outcomes, "stopped": bool(stopped),
                      "stop_seconds": time.monotonic() - started,
                      "running": handle.status().running}), flush=True)
    sys.exit(0)
if mode == "locks":
    deadline = time.monotonic() + DEADLINE
    errors = []
    while time.monotonic() < deadline:
        got = within(DEADLINE, handle.status)
        errors = got[0].errors if got else None
        if not got or any("held; it has been released" in e for e in errors):
            break
        time.sleep(0.2)
    logged = within(DEADLINE, lambda: logging.getLogger("brindlecap.test").warning("still logging"))
    status = within(DEADLINE, handle.status) and within(DEADLINE, _legacy.status)
    print(json.dumps({"outcomes": outcomes, "errors": errors, "status_ok": bool(status),
                      "logged": bool(logged)}), flush=True)
    stopping.set()
    within(DEADLINE, handle.stop)
    os._exit(0)  # a lock still held would hold the interpreter's exit too
if mode == "reach":
    import fcntl

    from brindlecap import background
    from brindlecap.search_tracking import SearchTracker

    # What the attempts would have left behind hangs none of these.
    snapshot = background.status(data_dir)
    SearchTracker(data_dir).close()
    outside = route
    print(json.dumps({"outcomes": outcomes, "running": handle.status().running,
                      "left": sorted(n for n in os.listdir(data_dir)
                                     if n in ("tracking.db-journal", ".sync-commit.json")),
                      "outside": sorted(os.listdir(outside)),
                      "xattrs": os.listxattr(os.path.join(outside, "victim")),
                      "status_ok": isinstance(snapshot, dict)}), flush=True)
    stopping.set()
    handle.stop()
    sys.exit(0)
if mode == "hook":
    # The submission is sent, then polled until its verdict: several
    # requests, each with a deadline thread started after the hook was left
    # behind.
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        s = handle.status()
        if s.submission_accepted + s.submission_rejected > 0:
            break
        time.sleep(0.1)
else:
    time.sleep(1.5)  # past every timer the template may have set
status = handle.status()
print(json.dumps({"outcomes": outcomes, "hook_calls": hook_calls, "running": status.running,
                  "errors": status.errors,
                  "sent": status.submission_pending + status.submission_accepted +
                  status.submission_rejected}), flush=True)
stopping.set()
handle.stop()
sys.exit(0)
