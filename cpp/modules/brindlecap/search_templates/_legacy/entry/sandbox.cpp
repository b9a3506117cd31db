// The template sandbox. A thread is sandboxed while it holds a token pushed by
// a _TemplateSandbox entry; the first entry replaces, for the whole process,
// the interpreter's entry points for files, memory maps, SQLite, sockets, URL
// opening, subprocesses, thread and process start, imports and a list of os
// and posix functions, and registers an audit hook. Every guard asks whether
// the calling thread is sandboxed: if so it refuses with
// TemplateSandboxViolation, otherwise it hands the call to the saved entry
// point unchanged.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brindlecap/py/capi.hpp"
#include "brindlecap/py/checked.hpp"
#include "common.hpp"

namespace brindlecap::search::entry {

namespace {

// ---------------------------------------------------------------- per-thread marks

// Guards the token stacks. Held only for lookups and updates in plain C++
// (never across a Python call), so no guard or audited event can re-enter it.
std::mutex& stacks_lock() {
    static std::mutex lock;
    return lock;
}
// thread identity -> tokens, innermost last. Never freed: the tokens are
// Python objects, and a destructor running after interpreter finalisation
// would release them on a dead interpreter.
using Stacks = std::unordered_map<unsigned long, std::vector<nb::object>>;
Stacks& stacks() {
    static Stacks* s = new Stacks();
    return *s;
}

bool ident_sandboxed(unsigned long thread_ident) {
    std::lock_guard<std::mutex> g(stacks_lock());
    auto it = stacks().find(thread_ident);
    return it != stacks().end() && !it->second.empty();
}

bool is_active() { return ident_sandboxed(PyThread_get_thread_ident()); }

// ---------------------------------------------------------------- refusals

// The folders of the interpreter's own library and of installed packages,
// taken at load (before any template ran). A refused call is said at the
// line of the template's own code that made it, not at the library's line
// it went through (pandas' open() under a template's read_csv()).
std::vector<std::string>& library_folders() {
    static auto* folders = new std::vector<std::string>();  // never freed, as Saved is not
    return *folders;
}

void take_library_folder(nb::handle folder) {
    if (!PyUnicode_Check(folder.ptr())) return;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(folder.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();  // a folder with no UTF-8 form holds no frame's file name we compare
        return;
    }
    std::string f(text, static_cast<size_t>(size));
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    library_folders().push_back(f);
}

// The interpreter's library (sysconfig) and every folder of installed
// packages (the system's dist-packages beside a virtual environment's own).
void take_library_folders() {
    nb::dict paths = nb::borrow<nb::dict>(bp::call("sysconfig.get_paths"));
    for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"})
        take_library_folder(paths.get(key, nb::none()));
    nb::object site = bp::getattr_or(bp::import("site"), "getsitepackages", nb::none());
    if (PyCallable_Check(site.ptr()))
        for (nb::handle folder : nb::iter(site())) take_library_folder(folder);
}

bool library_file(PyObject* filename) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(filename, &size);
    if (text == nullptr) {
        PyErr_Clear();  // a name with a lone surrogate: no library's
        return false;
    }
    std::string_view view(text, static_cast<size_t>(size));
    if (view.substr(0, 7) == "<frozen") return true;
    for (const std::string& f : library_folders())
        if (view.size() > f.size() && view.substr(0, f.size()) == f && view[f.size()] == '/')
            return true;
    return false;
}

// Whether a frame runs code of this package's own modules.
bool package_frame(PyFrameObject* frame) {
    nb::object globals = nb::steal(PyFrame_GetGlobals(frame));
    if (!globals.is_valid() || !PyDict_Check(globals.ptr())) return false;
    PyObject* name = PyDict_GetItemString(globals.ptr(), "__name__");  // borrowed
    if (name == nullptr || !PyUnicode_CheckExact(name)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    std::string_view view(text, static_cast<size_t>(size));
    return view == "brindlecap" || view.substr(0, 11) == "brindlecap.";
}

// "file:line" of the innermost frame of the template's own code on this
// thread (the calling code when all of it is library code), or an invalid
// object where no frame runs.
nb::object refused_at() {
    nb::object frame = nb::steal((PyObject*)PyThreadState_GetFrame(PyThreadState_Get()));
    nb::object first;
    while (frame.is_valid()) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
        nb::object code = nb::steal((PyObject*)PyFrame_GetCode(f));
        PyObject* filename = reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename;
        if (PyUnicode_Check(filename)) {
            nb::object at = nb::steal(
                PyUnicode_FromFormat("%U:%d", bp::cut_text(filename, bp::kMostNameChars).ptr(),
                                     PyFrame_GetLineNumber(f)));
            if (!at.is_valid()) throw nb::python_error();
            if (!library_file(filename) && !package_frame(f)) return at;
            if (!first.is_valid()) first = at;
        }
        frame = nb::steal((PyObject*)PyFrame_GetBack(f));
    }
    return first;
}

// A refused call's argument as the refusal shows it: a text, bytes, a number
// or a short tuple or list of those as written, a path object as its path.
// Invalid for anything else (its repr could be any code of the template's).
nb::object shown_argument(nb::handle value, bool inner = false) {
    constexpr Py_ssize_t kMostShownChars = 200;
    PyObject* p = value.ptr();
    if (PyUnicode_CheckExact(p)) return bp::repr_of(bp::cut_text(value, kMostShownChars));
    if (PyBytes_CheckExact(p)) {
        if (PyBytes_GET_SIZE(p) <= kMostShownChars) return bp::repr_of(value);
        nb::object head =
            nb::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(p), kMostShownChars));
        if (!head.is_valid()) throw nb::python_error();
        return bp::Message().str(bp::repr_of(head)).lit("...").build();
    }
    if (PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) || p == Py_None)
        return bp::repr_of(value);
    if (!inner && (PyTuple_CheckExact(p) || PyList_CheckExact(p))) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        if (n > 8) return nb::object();
        nb::list items;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = shown_argument(nb::borrow(PySequence_Fast_GET_ITEM(p, i)), true);
            if (!item.is_valid()) return nb::object();
            items.append(item);
        }
        nb::object joined = nb::str(", ").attr("join")(items);
        if (PyList_CheckExact(p)) return bp::Message().lit("[").str(joined).lit("]").build();
        return bp::Message().lit("(").str(joined).lit(n == 1 ? ",)" : ")").build();
    }
    static PyObject* const fspath_name = PyUnicode_InternFromString("__fspath__");  // kept
    if (fspath_name == nullptr) throw nb::python_error();
    if (!inner && bp::capi::type_lookup(Py_TYPE(p), fspath_name) != nullptr) {
        // A path object's own __fspath__ runs on the sandboxed thread, as
        // the template's code does; what it cannot give is not shown.
        nb::object path = nb::steal(PyOS_FSPath(p));
        if (!path.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
            return nb::object();
        }
        return shown_argument(path, true);
    }
    return nb::object();
}

// "name(first argument, ...)": the refused call as the template made it.
nb::object call_text(nb::handle name, PyObject* const* args, Py_ssize_t nargs, bool more) {
    bp::Message m;
    m.str(name).lit("(");
    if (nargs > 0) {
        nb::object first = shown_argument(nb::handle(args[0]));
        if (first.is_valid())
            m.str(first);
        else
            m.lit("...");
        if (nargs > 1 || more) m.lit(", ...");
    } else if (more) {
        m.lit("...");
    }
    m.lit(")");
    return m.build();
}

nb::object call_text(nb::handle name, nb::args args, nb::kwargs kwargs) {
    return call_text(name, PySequence_Fast_ITEMS(args.ptr()), PyTuple_GET_SIZE(args.ptr()),
                     PyDict_GET_SIZE(kwargs.ptr()) > 0);
}

// "os.name", the name a template calls an os or posix function by.
nb::object os_name(nb::handle name) { return bp::Message().lit("os.").str(name).build(); }

// A guarded function's name as a template calls it: "module.name" (its
// module as the function gives it), or the name alone.
nb::object function_name(nb::handle function, const char* name) {
    nb::object module = bp::getattr_or(function, "__module__", nb::none());
    if (!PyUnicode_CheckExact(module.ptr())) return nb::str(name);
    return bp::Message().str(module).lit(".").lit(name).build();
}

// What a refusal tells the template's author to do instead: a template runs
// closed off from files, the environment, the network and processes, and
// reaches what was read before the search through the names around it.
constexpr std::string_view kRefusalFix =
    "; read the file, the environment or what else it needs before search() and use what was "
    "read in the template (the template is a closure: it sees the names of the code that "
    "defines it)";

nb::str plain_violation_text(nb::handle operation) {
    return bp::Message()
        .lit("forbidden ")
        .str(operation)
        .lit(" access from search template")
        .build();
}

// The refusal on a sandboxed thread: the refusal's own words, then the
// refused call (when it is known), the template's line and what to do.
[[noreturn]] void violation(nb::handle operation, nb::handle call = nb::handle()) {
    bp::Message m;
    m.str(plain_violation_text(operation));
    if (call.is_valid()) m.lit(": ").str(call);
    nb::object at = refused_at();
    if (at.is_valid()) m.lit(" at ").str(at);
    m.lit(kRefusalFix);
    bp::raise(glob("TemplateSandboxViolation"), m.build());
}
[[noreturn]] void violation(const char* operation, nb::handle call = nb::handle()) {
    violation(nb::str(operation), call);
}

// The refusal of an import that would load the module `missing` anew: the
// policy allows the module, but loading it would read the import path's
// files. Said so, with what helps: the agent's own code loads it first.
// Set while a template file's top-level code runs on this thread: what
// loads the file may be the background worker, where no code of the user's
// runs before it.
thread_local bool t_template_file_load = false;

[[noreturn]] void unloaded_violation(nb::handle missing) {
    bp::Message m;
    m.lit("forbidden import ")
        .str(missing)
        .lit(" access from search template: ")
        .str(missing)
        .lit(
            " is not loaded, and a template may import only modules already loaded "
            "(loading one reads files); import ")
        .str(missing)
        .lit(" before calling search()");
    if (t_template_file_load)
        m.lit(
             " where search(settings_path=...) loads the template file; the background worker "
             "loads no module of yours before the file, and has no way to: for the worker, "
             "put what the file uses of ")
            .str(missing)
            .lit(" in the template file itself");
    nb::object at = refused_at();
    if (at.is_valid()) m.lit(" (the import is at ").str(at).lit(")");
    bp::raise(glob("TemplateSandboxViolation"), m.build());
}

// ---------------------------------------------------------------- saved entry points

struct Saved {
    bp::Held builtins_open, io_open_code, sqlite_connect, socket_socket, socket_create_connection,
        subprocess_popen, mmap_mmap, thread_start, start_new_thread, process_start, builtins_import,
        import_module, urllib_urlopen;
    bp::Held raw_os, raw_posix;  // dict name -> function
    bp::Held os_replacements, posix_replacements;
    // module name -> {name -> guard}: the interpreter's own settings
    bp::Held interpreter_replacements;
    // [(type, {name -> guard})]: methods of the native backend's types
    bp::Held type_replacements;
    bp::Held audit_operations;
    // The import policy's four sets. Held here, not on the module: code that
    // reaches the module (through sys.modules) cannot rebind or empty them.
    bp::Held forbidden_import_roots, private_modules, public_modules, public_template_names;
    // The interpreter's own test of a module it keeps frozen in itself (plain
    // Python code), taken at load: an import of one that is not loaded yet
    // reads no file, and its own imports pass the same guard.
    bp::Held is_frozen;
    // The sandbox type and the guards as they were defined at load: what the
    // worker enters and what the installer assigns are never looked up under
    // a name that a template could rebind.
    bp::Held sandbox_type;
    bp::Held guards;  // name -> guard
    // The package's genetic template class as it was built (name -> value of
    // its own namespace), taken before any template code ran.
    bp::Held genetic_class, genetic_namespace, random_weighted;
    bool hooks_installed = false;
    bool audit_hook_installed = false;
};
Saved& saved() {
    static Saved* s = new Saved();
    return *s;
}

// Every function the guards stand in, with its guard and the operation word
// it is refused with, so that the function is guarded under every name a
// loaded module gives it, not only under the one the tables list: the
// interpreter's modules keep some of their C functions under two names
// (`_thread.start_new` beside `start_new_thread`), and other modules keep
// their own references to one (`threading.stack_size`, `tokenize`'s open).
// Never freed, as the saved entry points are not.
struct GuardedFunction {
    nb::object raw, guard;
    const char* operation;  // null: its guard stands only for it, not for a copy
};
struct FunctionGuards {
    std::vector<GuardedFunction> all;
    std::unordered_map<PyObject*, size_t> by_object;
    // A built-in function's C function (its PyMethodDef's ml_meth): what two
    // names for the same function, or a fresh module's copy of it, share.
    std::unordered_map<void*, size_t> by_c_function;
    // The module table as the last walk of the loaded modules found it.
    unsigned long long modules_version = 0;
    Py_ssize_t modules_count = -1;
};
FunctionGuards& function_guards() {
    static FunctionGuards* g = new FunctionGuards();
    return *g;
}

// A function of a module, as the interpreter makes it: a built-in function
// whose `self` is its module (or none). A built-in method bound to any other
// object shares its C function with every other object of its type.
bool module_c_function(PyObject* f) {
    if (!PyCFunction_Check(f)) return false;
    PyObject* self = PyCFunction_GET_SELF(f);
    return self == nullptr || PyModule_Check(self);
}

void add_guarded_function(nb::handle raw, nb::handle guard, const char* operation) {
    if (!raw.is_valid() || raw.is_none() || !guard.is_valid()) return;
    FunctionGuards& g = function_guards();
    if (g.by_object.count(raw.ptr())) return;
    g.all.push_back({nb::borrow(raw), nb::borrow(guard), operation});
    g.by_object[raw.ptr()] = g.all.size() - 1;
    if (module_c_function(raw.ptr()))
        g.by_c_function.emplace(reinterpret_cast<void*>(PyCFunction_GET_FUNCTION(raw.ptr())),
                                g.all.size() - 1);
}

// Serialises installation. Installation runs Python code (imports, class
// attribute assignments that raise audit events), and the audit hook takes
// the stacks lock, so the two cannot share one non-reentrant lock; this one
// is taken with the interpreter lock released while waiting.
std::mutex& install_lock() {
    static std::mutex lock;
    return lock;
}

const char* const os_function_names[] = {
    "open",    "fdopen",   "read",      "readv",   "pread",     "preadv",
    "write",   "writev",   "pwrite",    "pwritev", "sendfile",  "copy_file_range",
    "splice",  "tee",      "remove",    "unlink",  "mkdir",     "makedirs",
    "rmdir",   "rename",   "replace",   "link",    "symlink",   "chmod",
    "chown",   "listdir",  "scandir",   "stat",    "fstat",     "lstat",
    "lseek",   "truncate", "ftruncate", "fsync",   "fdatasync", "dup",
    "dup2",    "system",   "popen",     "fork",    "forkpty",   "kill",
    "killpg",  "spawnl",   "spawnle",   "spawnlp", "spawnlpe",  "spawnv",
    "spawnve", "spawnvp",  "spawnvpe",  "execv",   "execve",    "execvp",
    "execvpe", "umask",    "utime"};

// The os functions that make special files or act on a descriptor or the
// terminal and raise no audit event, so that only their names can refuse them.
// The calls that make a descriptor (a pipe, an anonymous file, an event
// counter, a terminal pair, a process handle) are among them: a template that
// keeps thousands open leaves the agent none for its own files.
const char* const os_descriptor_function_names[] = {
    "mknod", "mkfifo", "posix_fallocate", "posix_fadvise", "chroot", "login_tty", "tcsetpgrp",
    "pipe", "pipe2", "memfd_create", "eventfd", "openpty", "pidfd_open", "posix_openpt",
    // The flags of a descriptor, which the user's shell may share with the
    // agent (its terminal among them).
    "set_blocking", "set_inheritable"};

// The os functions that end the process or change its environment (the
// environment mapping's writes go through putenv and unsetenv), the hook a
// fork runs in the agent's own process and its children, and the process's
// credentials: an agent that gave up its user (some of these cannot be taken
// back) can no longer read its own data directory.
const char* const os_process_function_names[] = {
    "_exit",    "abort",     "putenv",    "unsetenv",  "register_at_fork",
    "setuid",   "seteuid",   "setgid",    "setegid",   "setreuid",
    "setregid", "setresuid", "setresgid", "setgroups", "initgroups"};

// The hooks the threading module hands to every thread it starts.
enum class ThreadHook { none, trace, profile };

// What template code could change of the interpreter or process settings
// that the search's own threads run under (limits, tracing, audit hooks, the
// hooks run at exit), and the calls that end the process or its main thread
// (signals, the fault handler's crash and exit timers) or start a thread or a
// process under another name than the guarded ones.
struct InterpreterFunction {
    const char* module;
    const char* name;
    const char* operation;
    // sys.settrace/setprofile: the hook a thread of the threading module sets
    // for itself as it starts. threading.settrace/setprofile: the hook an
    // unmarked caller leaves for the threads started later.
    ThreadHook installs = ThreadHook::none;
    ThreadHook records = ThreadHook::none;
};
const InterpreterFunction interpreter_functions[] = {
    {"sys", "addaudithook", "process"},
    {"sys", "settrace", "process", ThreadHook::trace},
    {"sys", "setprofile", "process", ThreadHook::profile},
    {"sys", "_settraceallthreads", "process"},
    {"sys", "_setprofileallthreads", "process"},
    {"sys", "setrecursionlimit", "process"},
    {"resource", "setrlimit", "process"},
    {"resource", "prlimit", "process"},
    {"threading", "settrace", "process", ThreadHook::none, ThreadHook::trace},
    {"threading", "setprofile", "process", ThreadHook::none, ThreadHook::profile},
    {"threading", "settrace_all_threads", "process"},
    {"threading", "setprofile_all_threads", "process"},
    {"threading", "_register_atexit", "process"},
    {"threading", "_start_new_thread", "thread"},
    {"threading", "_start_joinable_thread", "thread"},
    {"_thread", "start_joinable_thread", "thread"},
    {"_thread", "interrupt_main", "process"},
    {"atexit", "register", "process"},
    {"signal", "signal", "process"},
    {"signal", "raise_signal", "process"},
    {"signal", "pthread_kill", "process"},
    {"signal", "pidfd_send_signal", "process"},
    {"signal", "alarm", "process"},
    {"signal", "setitimer", "process"},
    {"_signal", "signal", "process"},
    {"_signal", "raise_signal", "process"},
    {"_signal", "pthread_kill", "process"},
    {"_signal", "pidfd_send_signal", "process"},
    {"_signal", "alarm", "process"},
    {"_signal", "setitimer", "process"},
    {"faulthandler", "dump_traceback_later", "process"},
    // The fault handler's own signal handlers (one registered for SIGTERM
    // without chaining keeps the worker from ending on stop()), its switch
    // and its writes to any descriptor: none raises an audit event.
    {"faulthandler", "register", "process"},
    {"faulthandler", "unregister", "process"},
    {"faulthandler", "enable", "process"},
    {"faulthandler", "disable", "process"},
    {"faulthandler", "dump_traceback", "process"},
    {"termios", "tcsetattr", "filesystem"},
    {"termios", "tcsendbreak", "filesystem"},
    {"termios", "tcdrain", "filesystem"},
    {"termios", "tcflush", "filesystem"},
    {"termios", "tcflow", "filesystem"},
    {"termios", "tcsetwinsize", "filesystem"},
    {"signal", "siginterrupt", "process"},
    {"_signal", "siginterrupt", "process"},
    {"faulthandler", "_sigsegv", "process"},
    {"faulthandler", "_sigabrt", "process"},
    {"faulthandler", "_sigfpe", "process"},
    {"faulthandler", "_read_null", "process"},
    {"faulthandler", "_fatal_error", "process"},
    {"faulthandler", "_fatal_error_c_thread", "process"},
    {"faulthandler", "_stack_overflow", "process"},
    {"subprocess", "_fork_exec", "process"},
    {"_posixsubprocess", "fork_exec", "process"},
    // The switch interval: a template that raises it keeps the interpreter
    // lock through a busy loop, and the search's stop never runs.
    {"sys", "setswitchinterval", "process"},
    // Modules made from a spec: a fresh posix, _posixsubprocess, _signal or
    // faulthandler holds the functions the guards replaced in the loaded
    // ones. The import machinery's loaders (the built-in and the extension
    // loader, module_from_spec, reload) reach these through the module.
    {"_imp", "create_builtin", "native"},
    {"_imp", "exec_builtin", "native"},
    {"_imp", "create_dynamic", "native"},
    {"_imp", "exec_dynamic", "native"},
    // Descriptors made by the socket module without a socket's audit event.
    {"_socket", "socketpair", "network"},
    {"_socket", "dup", "network"},
    {"socket", "dup", "network"},
    // The machine's clock (an agent run as root would set it for every
    // process) and the stack size of every thread started afterwards.
    {"time", "clock_settime", "process"},
    {"time", "clock_settime_ns", "process"},
    {"_thread", "stack_size", "thread"},
};

// The trace and profile hooks that threads started from here on may inherit:
// what the threading module held when the guards were installed, and after
// that only what an unmarked thread sets through its setters. A hook a
// template writes into the module's variables directly is never inherited.
struct TrustedHooks {
    bp::Held trace, profile;
    bp::Held bootstrap_code;  // the code of threading.Thread._bootstrap_inner
    bp::Held& of(ThreadHook h) { return h == ThreadHook::trace ? trace : profile; }
};
TrustedHooks& trusted_hooks() {
    static TrustedHooks* t = new TrustedHooks();
    return *t;
}

// Whether the Python code calling the running C function is the start of a
// thread of the threading module (which installs the module's hooks there).
bool called_from_thread_start() {
    nb::handle code = trusted_hooks().bootstrap_code.get();
    PyFrameObject* frame = PyEval_GetFrame();
    if (!code.is_valid() || frame == nullptr) return false;
    PyCodeObject* running = PyFrame_GetCode(frame);
    bool same = reinterpret_cast<PyObject*>(running) == code.ptr();
    Py_DECREF(running);
    return same;
}

nb::object frozen(std::initializer_list<const char*> items) { return text_set(items, true); }

// ---------------------------------------------------------------- import policy

bool public_import_allowed(nb::handle module, nb::handle fromlist) {
    if (bp::contains(saved().public_modules.get(), module)) return true;
    if (!bp::compare(module, nb::str("brindlecap.search_templates"), Py_EQ)) return false;
    if (fromlist.is_none() || !bp::truthy(fromlist)) return false;
    for (nb::handle item : nb::iter(fromlist)) {
        nb::str text = bp::str_of(item);
        if (bp::compare(text, nb::str("*"), Py_EQ)) return false;
        if (!bp::contains(saved().public_template_names.get(), text)) return false;
    }
    return true;
}

// The import level as a machine integer, with the interpreter's own error for
// a value that is not an integer or does not fit.
long machine_long(nb::handle v) {
    long out = PyLong_AsLong(v.ptr());
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::str name_text(nb::handle name) {
    if (name.is_none() || !bp::truthy(name)) return nb::str("");
    return bp::str_of(name);
}

bool import_forbidden(nb::handle name, nb::handle fromlist, long level) {
    if (level != 0) return true;
    nb::str module_name = name_text(name);
    if (nb::len(module_name) == 0) return true;
    if (bp::contains(saved().private_modules.get(), module_name)) return true;
    if (bp::compare(module_name, nb::str("brindlecap"), Py_EQ) ||
        bp::truthy(module_name.attr("startswith")("brindlecap."))) {
        nb::object f = (fromlist.is_none() || !bp::truthy(fromlist)) ? nb::object(nb::tuple())
                                                                     : nb::borrow(fromlist);
        return !public_import_allowed(module_name, f);
    }
    nb::object root = module_name.attr("partition")(".")[0];
    return bp::contains(saved().forbidden_import_roots.get(), root);
}

}  // namespace

// The read-only stand-in for the package that an allowed template import
// receives: it exports only the public templates that were asked for.
struct PublicImportModule {
    nb::dict exports;
};

namespace {

nb::object public_import_module(nb::handle fromlist) {
    nb::object pkg = saved().import_module.get()("brindlecap.search_templates");
    nb::handle names = saved().public_template_names.get();
    nb::dict exports;
    if (!fromlist.is_none() && bp::truthy(fromlist)) {
        for (nb::handle item : nb::iter(fromlist)) {
            nb::str text = bp::str_of(item);
            if (bp::contains(names, text)) exports[text] = nb::getattr(pkg, text);
        }
    }
    return nb::cast(PublicImportModule{exports});
}

// ---------------------------------------------------------------- guards

// The name an import is decided on is the one it is made with: a str
// subclass is reduced to its own text, so a __str__ of its own cannot show
// the policy one module while the import machinery loads another.
nb::object exact_name(nb::handle name) {
    if (PyUnicode_Check(name.ptr()) && !PyUnicode_CheckExact(name.ptr())) {
        PyObject* copy = PyUnicode_FromObject(name.ptr());
        if (!copy) throw nb::python_error();
        return nb::steal(copy);
    }
    return nb::borrow(name);
}

// The result of a saved entry point called by a guard, or a null object with
// its error set, which the binding hands to the caller as it stands. The
// guards pass on every call of the process to these entry points, many of
// which fail by design (a missing file, an optional module), and an error
// thrown through C++ and caught again at the binding cost more than the call.
nb::object handed_on(PyObject* result) { return nb::steal(result); }

// Whether a template step may import the module named `name` (an exact
// text) as far as its being there goes: it is in the module table (loaded,
// or marked there as missing), or the interpreter keeps it frozen in itself.
// Any other would be looked for among the files of the import path (or, for
// a module built into the interpreter that no one has imported, made anew).
bool loaded_or_kept(nb::handle name) {
    PyObject* modules = PyImport_GetModuleDict();  // the interpreter's own table
    if (modules != nullptr) {
        const int in = PyDict_Contains(modules, name.ptr());
        if (in < 0) throw nb::python_error();
        if (in == 1) return true;
    }
    nb::handle frozen_test = saved().is_frozen.get();
    return frozen_test.is_valid() && bp::truthy(frozen_test(name));
}

// The first module an import otherwise allowed would have to load anew
// (none is loaded or kept frozen under its name): the module itself or one of
// the packages above it, else a submodule its from-list names that the module
// does not hold (`from json import tool`), the names of a from-list "*" being
// those of the module's `__all__`. Such an import would search the import
// path, which the step may not read: it is refused as an import, by that
// module's name ("forbidden import json.tool access from search template"),
// before anything is looked for. Invalid when there is none.
nb::object module_from_files(nb::handle name, nb::handle fromlist) {
    nb::str text = name_text(name);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t at = 0; at <= n; ++at) {
        if (at < n && PyUnicode_READ_CHAR(text.ptr(), at) != '.') continue;
        nb::object head = nb::steal(PyUnicode_Substring(text.ptr(), 0, at));
        if (!head.is_valid()) throw nb::python_error();
        if (!loaded_or_kept(head)) return head;
    }
    if (fromlist.is_none() || !bp::truthy(fromlist)) return nb::object();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* module = modules == nullptr ? nullptr : PyDict_GetItemWithError(modules, text.ptr());
    if (module == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object held = nb::borrow(module);
    // Only a package's from-list loads submodules.
    if (!nb::hasattr(held, "__path__")) return nb::object();
    nb::list wanted;
    for (nb::handle item : nb::iter(fromlist)) {
        if (!PyUnicode_Check(item.ptr())) continue;
        if (PyUnicode_CompareWithASCIIString(item.ptr(), "*") == 0) {
            nb::object all = bp::getattr_or(held, "__all__", nb::none());
            if (PyList_Check(all.ptr()) || PyTuple_Check(all.ptr()))
                for (nb::handle entry : nb::iter(all))
                    if (PyUnicode_Check(entry.ptr())) wanted.append(entry);
            continue;
        }
        wanted.append(item);
    }
    for (nb::handle item : wanted) {
        nb::object sub = nb::steal(PyUnicode_FromFormat("%U.%U", text.ptr(), item.ptr()));
        if (!sub.is_valid()) throw nb::python_error();
        if (nb::hasattr(held, exact_name(item)) || loaded_or_kept(sub)) continue;
        return sub;
    }
    return nb::object();
}

nb::object sandboxed_import(nb::handle name_in, nb::handle globals, nb::handle locals,
                            nb::handle fromlist, nb::handle level_in) {
    nb::object name = nb::borrow(name_in), level = nb::borrow(level_in);
    if (is_active()) {
        name = exact_name(name_in);
        long lvl = machine_long(level_in);
        level = nb::int_(lvl);
        if (import_forbidden(name, fromlist, lvl))
            violation(bp::Message().lit("import ").str(name_text(name)).build());
        if (lvl == 0 && bp::compare(name_text(name), nb::str("brindlecap.search_templates"), Py_EQ))
            return public_import_module((fromlist.is_none() || !bp::truthy(fromlist))
                                            ? nb::object(nb::tuple())
                                            : nb::borrow(fromlist));
        // A name that is no text fails in the import itself, as it does
        // everywhere.
        if (PyUnicode_Check(name.ptr())) {
            nb::object missing = module_from_files(name, fromlist);
            if (missing.is_valid()) unloaded_violation(missing);
        }
    }
    return handed_on(PyObject_CallFunctionObjArgs(saved().builtins_import.get().ptr(), name.ptr(),
                                                  globals.ptr(), locals.ptr(), fromlist.ptr(),
                                                  level.ptr(), nullptr));
}

nb::object sandboxed_import_module(nb::handle name_in, nb::handle package) {
    nb::object name = nb::borrow(name_in);
    if (is_active()) {
        name = exact_name(name_in);
        nb::str text = name_text(name);
        if (!package.is_none() || bp::truthy(text.attr("startswith")(".")) ||
            import_forbidden(name, nb::tuple(), 0))
            violation(bp::Message().lit("import ").str(text).build());
        if (PyUnicode_Check(name.ptr())) {
            nb::object missing = module_from_files(name, nb::tuple());
            if (missing.is_valid()) unloaded_violation(missing);
        }
    }
    return handed_on(PyObject_CallFunctionObjArgs(saved().import_module.get().ptr(), name.ptr(),
                                                  package.ptr(), nullptr));
}

nb::object sandboxed_module_function(nb::handle module_key, nb::handle name, nb::args args,
                                     nb::kwargs kwargs) {
    if (is_active()) violation("filesystem", call_text(os_name(name), args, kwargs));
    static PyObject* posix_key = PyUnicode_InternFromString("posix");  // kept for the process
    if (posix_key == nullptr) throw nb::python_error();
    nb::handle table =
        bp::compare(module_key, posix_key, Py_EQ) ? saved().raw_posix.get() : saved().raw_os.get();
    PyObject* found = PyDict_GetItemWithError(table.ptr(), name.ptr());
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
        throw nb::python_error();
    }
    nb::object raw = nb::borrow(found);
    // Every os.stat and os.lstat of the process passes here (every path
    // lookup, many failing by design).
    return handed_on(PyObject_Call(raw.ptr(), args.ptr(), kwargs.ptr()));
}

// What one os or posix guard stands for: the operation word it refuses with
// and the function it guards, taken from the saved table when the guard is
// made and never changed afterwards. Held in a capsule, the guard's `self`:
// Python code sees an opaque object there (through `__self__`, `__reduce__`
// or the collector's referents), never the function the guard keeps from it.
struct SystemGuardTarget {
    PyObject* operation;
    PyObject* raw;
};
const char* const system_guard_capsule = "brindlecap.sandbox.system_guard";

void free_system_guard_target(PyObject* capsule) {
    auto* t = static_cast<SystemGuardTarget*>(PyCapsule_GetPointer(capsule, system_guard_capsule));
    if (t == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_XDECREF(t->operation);
    Py_XDECREF(t->raw);
    delete t;
}

// The guard of one os or posix function, as the interpreter calls it: its
// arguments handed on as they came, with no tuple or dict made for them.
// Every os.stat and os.lstat of the process passes here (path checks of
// the synced files and of private state on every candidate).
PyObject* system_guard_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    auto* t = static_cast<SystemGuardTarget*>(PyCapsule_GetPointer(self, system_guard_capsule));
    if (t == nullptr) return nullptr;
    if (!bp::run_setting_error([&] {
            if (!is_active()) return;
            nb::object name = bp::getattr_or(nb::handle(t->raw), "__name__", nb::str("function"));
            violation(nb::handle(t->operation),
                      call_text(os_name(name), args, nargs,
                                kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0));
        }))
        return nullptr;
    return PyObject_Vectorcall(t->raw, args, static_cast<size_t>(nargs), kwnames);
}

PyMethodDef system_guard_def = {
    "_sandboxed_system_function",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&system_guard_call)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

nb::object make_sandboxed_system_function(nb::handle operation, nb::handle module_key,
                                          nb::handle name) {
    static PyObject* posix_key = PyUnicode_InternFromString("posix");  // kept for the process
    if (posix_key == nullptr) throw nb::python_error();
    nb::handle table =
        bp::compare(module_key, posix_key, Py_EQ) ? saved().raw_posix.get() : saved().raw_os.get();
    PyObject* raw = table.is_valid() ? PyDict_GetItemWithError(table.ptr(), name.ptr()) : nullptr;
    if (raw == nullptr && PyErr_Occurred()) throw nb::python_error();
    if (raw != nullptr) {
        auto* target = new SystemGuardTarget{nb::borrow(operation).release().ptr(),
                                             nb::borrow(nb::handle(raw)).release().ptr()};
        PyObject* capsule = PyCapsule_New(target, system_guard_capsule, free_system_guard_target);
        if (capsule == nullptr) {
            Py_DECREF(target->operation);
            Py_DECREF(target->raw);
            delete target;
            throw nb::python_error();
        }
        nb::object held = nb::steal(capsule);
        PyObject* guard = PyCFunction_NewEx(&system_guard_def, held.ptr(), nullptr);
        if (guard == nullptr) throw nb::python_error();
        return nb::steal(guard);
    }
    // A name the saved tables do not hold (yet): looked up at each call.
    nb::object op = nb::borrow(operation), key = nb::borrow(module_key), nm = nb::borrow(name);
    return nb::cpp_function(
        [op, key, nm](nb::args args, nb::kwargs kwargs) -> nb::object {
            if (is_active()) violation(op, call_text(os_name(nm), args, kwargs));
            return sandboxed_module_function(key, nm, args, kwargs);
        },
        nb::name("_sandboxed_system_function"));
}

// The guard of one function of the interpreter's modules: it refuses on a
// marked thread and otherwise calls the function it was made from, which it
// keeps in the binding's own storage, out of Python code's reach.
nb::object interpreter_guard(nb::object original, const char* name, const char* operation,
                             ThreadHook installs = ThreadHook::none,
                             ThreadHook records = ThreadHook::none) {
    // Named now, while no template runs: the refusal reads nothing of the function's.
    nb::object shown = function_name(original, name);
    return nb::cpp_function(
        [original, shown, operation, installs, records](nb::args args,
                                                        nb::kwargs kwargs) -> nb::object {
            if (is_active()) violation(operation, call_text(shown, args, kwargs));
            if (installs != ThreadHook::none && called_from_thread_start()) {
                // A starting thread takes the hook from the guards' own
                // record, never from the module variable it was given.
                nb::handle trusted = trusted_hooks().of(installs).get();
                if (!trusted.is_valid() || trusted.is_none()) return nb::none();
                nb::object hook = nb::borrow(trusted);
                return original(hook);
            }
            nb::object out = original(*args, **kwargs);
            if (records != ThreadHook::none && nb::len(args) == 1 && nb::len(kwargs) == 0)
                trusted_hooks().of(records).set(args[0]);
            return out;
        },
        nb::name(name));
}

// The C-library backend that modules built with cffi share (the agent's
// crypto bindings load it). Each of its functions opens a C library, makes or
// reads native memory or types for it, and none raises an audit event:
// `load_library(None)` and a function type give any function of the C
// library, `cast` turns an integer into a pointer or a callable, and a cell
// made by `newp` or `from_buffer` and filled with an address's bytes does the
// same. So every function of the module, and every method of the types it
// hands those calls out on (the FFI objects of the compiled modules share its
// FFI type; a library opened by the agent is a CLibrary), is refused on a
// marked thread, as the native memory family of the audit events is.
const char* const native_backend = "_cffi_backend";
const char* const native_backend_types[] = {"FFI", "CLibrary"};
// The backend's types that a call makes an object of from an address: a
// buffer over any memory of the process, from a pointer that arithmetic on
// the backend's own `NULL` makes. The module and the FFI type both hold it.
const char* const native_backend_constructors[] = {"buffer"};

// Whether a namespace key is a plain name (a text not of the `__name__` form
// that the interpreter's own protocols use).
bool plain_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) throw nb::python_error();
    std::string_view view(text, static_cast<size_t>(size));
    return !(view.size() > 4 && view.substr(0, 2) == "__" && view.substr(view.size() - 2) == "__");
}

// The guards of the backend, made the first time the sandbox is installed
// (before any template ran) from the functions and methods it has then: its
// module functions under the interpreter's guards, and its types' methods as
// (type, name -> guard) pairs. A guard of a method binds `self` when read
// through an instance, as the method did. A process without the backend has
// nothing to guard; one that has it installed loads it here, so that a
// library loading it later finds it guarded already.
void take_native_backend() {
    Saved& s = saved();
    nb::dict interpreter_rep = nb::borrow<nb::dict>(s.interpreter_replacements.get());
    if (bp::contains(interpreter_rep, nb::str(native_backend))) return;
    PyObject* raw = PyImport_ImportModuleLevel(native_backend, nullptr, nullptr, nullptr, 0);
    if (raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object backend = nb::steal(raw);
    nb::dict functions;
    nb::dict constructors;  // name -> (type, guard)
    for (auto [name, value] : bp::owned_items(nb::getattr(backend, "__dict__"))) {
        if (!plain_name(name)) continue;
        if (PyType_Check(value.ptr())) {
            for (const char* c : native_backend_constructors) {
                if (!bp::compare(name, nb::str(c), Py_EQ)) continue;
                nb::object made = interpreter_guard(value, c, "native");
                functions[name] = made;
                constructors[name] = nb::make_tuple(value, made);
                add_guarded_function(value, made, "native");
            }
            continue;
        }
        if (!PyCFunction_Check(value.ptr())) continue;
        nb::object made = interpreter_guard(value, PyUnicode_AsUTF8(name.ptr()), "native");
        functions[name] = made;
        add_guarded_function(value, made, "native");
    }
    nb::list types;
    for (const char* type_name : native_backend_types) {
        nb::object type = bp::getattr_or(backend, type_name, nb::none());
        if (!PyType_Check(type.ptr())) continue;
        nb::dict methods;
        PyObject* ns = bp::capi::type_dict(reinterpret_cast<PyTypeObject*>(type.ptr()));
        for (auto [name, value] : bp::owned_items(nb::borrow(ns))) {
            if (!plain_name(name)) continue;
            // The constructor types the type holds as its attributes (FFI's
            // `buffer`): the module's guard of the same type.
            nb::object made = constructors.get(name, nb::none());
            if (!made.is_none() && nb::borrow<nb::tuple>(made)[0].is(value)) {
                methods[name] = nb::borrow<nb::tuple>(made)[1];
                continue;
            }
            if (!PyObject_TypeCheck(value.ptr(), &PyMethodDescr_Type)) continue;
            nb::object original = value;
            nb::object shown =
                bp::Message()
                    .str(bp::cut_type_name(reinterpret_cast<PyTypeObject*>(type.ptr())))
                    .lit(".")
                    .str(name)
                    .build();
            methods[name] = nb::cpp_function(
                [original, shown](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
                    if (is_active()) violation("native", call_text(shown, args, kwargs));
                    return original(self, *args, **kwargs);
                },
                nb::name(PyUnicode_AsUTF8(name.ptr())), nb::is_method());
        }
        types.append(nb::make_tuple(type, methods));
    }
    s.type_replacements.set(types);
    interpreter_rep[native_backend] = functions;
}

// A guard as it was defined at load.
nb::object guard(const char* name) { return nb::borrow<nb::dict>(saved().guards.get())[name]; }

// Every audited event of these families is refused on a sandboxed thread,
// whether the table above names it or not: they touch the file system,
// descriptors, processes, signals, threads, the terminal, the network or
// native memory, and a function that the tables forgot is still refused by
// its event. Looked up after the table, so a listed event keeps its word.
struct RefusedFamily {
    const char* prefix;
    const char* operation;
};
const RefusedFamily refused_families[] = {
    {"os.", "filesystem"},     {"posix.", "filesystem"},      {"fcntl.", "filesystem"},
    {"mmap.", "filesystem"},   {"shutil.", "filesystem"},     {"tempfile.", "filesystem"},
    {"glob.", "filesystem"},   {"dbm.", "filesystem"},        {"msvcrt.", "filesystem"},
    {"winreg.", "filesystem"}, {"subprocess.", "process"},    {"signal.", "process"},
    {"resource.", "process"},  {"pty.", "process"},           {"syslog.", "process"},
    {"cpython.", "process"},   {"_winapi.", "process"},       {"webbrowser.", "process"},
    {"pdb.", "process"},       {"builtins.input", "process"}, {"builtins.breakpoint", "process"},
    {"_thread.", "thread"},    {"socket.", "network"},        {"http.", "network"},
    {"urllib.", "network"},    {"ftplib.", "network"},        {"smtplib.", "network"},
    {"poplib.", "network"},    {"imaplib.", "network"},       {"nntplib.", "network"},
    {"telnetlib.", "network"}, {"sqlite3.", "sqlite"},        {"ctypes.", "native"},
};

// Whether an audited attribute change replaces the code or the defaults of
// a function of the package's own (one whose module is the package or in
// it): the package's templates run outside the sandbox, and would run what
// a template put there. A template's own functions stay its own to change.
bool changes_package_function(nb::handle event, nb::handle args) {
    if (!bp::compare(event, nb::str("object.__setattr__"), Py_EQ) &&
        !bp::compare(event, nb::str("object.__delattr__"), Py_EQ))
        return false;
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 1) return false;
    PyObject* target = PyTuple_GET_ITEM(args.ptr(), 0);
    if (!PyFunction_Check(target)) return false;
    PyObject* globals = PyFunction_GET_GLOBALS(target);
    if (globals == nullptr || !PyDict_Check(globals)) return false;
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    if (name == nullptr || !PyUnicode_CheckExact(name)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) throw nb::python_error();
    std::string_view view(text, static_cast<size_t>(size));
    return view == "brindlecap" || view.substr(0, 11) == "brindlecap.";
}

// Whether an audited attribute change gives a module a class of the
// template's (`time.__class__ = Mine`, a ModuleType subclass): from then on
// every look-up of the module's names on every thread (the agent's own
// `time.time()`) would run that class's __getattribute__ or __getattr__,
// and every assignment its __setattr__, outside any template step.
bool changes_module_class(nb::handle event, nb::handle args) {
    if (!bp::compare(event, nb::str("object.__setattr__"), Py_EQ)) return false;
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 2) return false;
    PyObject* name = PyTuple_GET_ITEM(args.ptr(), 1);
    return PyModule_Check(PyTuple_GET_ITEM(args.ptr(), 0)) && PyUnicode_CheckExact(name) &&
           PyUnicode_CompareWithASCIIString(name, "__class__") == 0;
}

// An import of a module that is not loaded, made by native code straight
// through the interpreter's import (a library's lazy import in C, past the
// import guard): refused as the guard refuses it, by the module's name and
// with the fix, before its files are looked for. The interpreter raises the
// event only for a module that is not in the module table.
void refuse_unloaded_import(nb::handle event, nb::handle args) {
    if (!PyUnicode_Check(event.ptr()) || PyUnicode_CompareWithASCIIString(event.ptr(), "import"))
        return;
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 1) return;
    nb::handle name = PyTuple_GET_ITEM(args.ptr(), 0);
    if (!PyUnicode_CheckExact(name.ptr()) || loaded_or_kept(name)) return;
    unloaded_violation(name);
}

// The audited call as the refusal names it: the event, with its first
// argument where it is plain ("open('/tmp/data.csv')", "os.system(b'ls')").
nb::object audited_call(nb::handle name, nb::handle args) {
    if (!PyTuple_Check(args.ptr())) return call_text(name, nullptr, 0, false);
    return call_text(name, PySequence_Fast_ITEMS(args.ptr()), PyTuple_GET_SIZE(args.ptr()), false);
}

void audit_hook(nb::handle event, nb::handle args) {
    if (!is_active()) return;
    if (changes_package_function(event, args) || changes_module_class(event, args))
        violation("process", audited_call(bp::str_of(event), args));
    refuse_unloaded_import(event, args);
    nb::str name = bp::str_of(event);
    nb::object op = nb::borrow<nb::dict>(saved().audit_operations.get()).get(name, nb::none());
    if (!op.is_none()) violation(op, audited_call(name, args));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) throw nb::python_error();
    std::string_view view(text, static_cast<size_t>(size));
    for (const RefusedFamily& f : refused_families)
        if (view.substr(0, std::strlen(f.prefix)) == f.prefix)
            violation(f.operation, audited_call(name, args));
}

// The hook as the interpreter calls it, on every audited event of the
// process (each id() among them). A plain built-in function: the interpreter
// asks every hook for `__cantrace__`, and a function of the binding answers a
// missing attribute by making an AttributeError, where a built-in's lookup
// makes none. Called as audit_hook(event, args), by position or keyword.
PyObject* audit_hook_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[2] = {nullptr, nullptr};
    static const char* const names[2] = {"event", "args"};
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError,
                     "_template_sandbox_audit_hook() takes 2 positional arguments but %zd were "
                     "given",
                     nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int j = 0; j < 2; ++j)
            if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) slot = j;
        if (slot < 0 || given[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError,
                         slot < 0 ? "_template_sandbox_audit_hook() got an unexpected keyword "
                                    "argument '%U'"
                                  : "_template_sandbox_audit_hook() got multiple values for "
                                    "argument '%U'",
                         key);
            return nullptr;
        }
        given[slot] = args[nargs + k];
    }
    for (int j = 0; j < 2; ++j)
        if (given[j] == nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "_template_sandbox_audit_hook() missing required argument '%s'", names[j]);
            return nullptr;
        }
    if (!bp::run_setting_error([&] { audit_hook(nb::handle(given[0]), nb::handle(given[1])); }))
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef audit_hook_def = {
    "_template_sandbox_audit_hook",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&audit_hook_call)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

void install_audit_hook() {
    Saved& s = saved();
    if (s.audit_hook_installed) return;
    bp::cached("sys.addaudithook")(guard("_template_sandbox_audit_hook"));
    s.audit_hook_installed = true;
}

// What one complete re-application read: every dictionary it looked a
// name up in (the module's globals, the module table, each target's own
// namespace and the guard tables), each with the version it had when read.
// The interpreter gives a dictionary a new version on every change of its
// contents, so while every one of them still has its version, a new walk
// would find each target holding its guard already and assign nothing.
// Kept only for a walk that assigned nothing and whose targets are all
// plain modules or classes (whose namespaces are those dictionaries).
struct ReadDict {
    nb::object dict;
    uint64_t version;
};

struct ApplyWalk {
    std::vector<ReadDict> read;
    // Namespaces read, each with whether it holds a key that is not exactly
    // a text (a look-up there may run that key's own __eq__).
    std::vector<std::pair<PyObject*, bool>> odd_keys;
    bool settled = true;  // nothing assigned, every target a namespace
    // A dictionary without a version (an interpreter that keeps none gives
    // 0) leaves the walk unsettled, so it is made again next time.
    void note(PyObject* d) {
        if (d == nullptr || !PyDict_CheckExact(d) || bp::capi::dict_version(d) == 0) {
            settled = false;
            return;
        }
        for (const ReadDict& r : read)
            if (r.dict.ptr() == d) return;
        read.push_back({nb::borrow(d), bp::capi::dict_version(d)});
    }
    // Whether `name` can be looked up and written in the namespace `d`
    // without comparing it to a key of anyone's class. A namespace where it
    // cannot is neither read nor written, and the walk is made again next
    // time.
    bool plain(PyObject* d, PyObject* name) {
        if (!PyDict_CheckExact(d)) {
            settled = false;
            return false;
        }
        bool odd = false, known = false;
        for (const auto& [dict, has_odd] : odd_keys)
            if (dict == d) {
                odd = has_odd;
                known = true;
            }
        if (!known) {
            PyObject *k = nullptr, *v = nullptr;
            Py_ssize_t pos = 0;
            while (!odd && PyDict_Next(d, &pos, &k, &v)) odd = !PyUnicode_CheckExact(k);
            odd_keys.emplace_back(d, odd);
        }
        if (!odd) return true;
        settled = false;
        return bp::capi::text_lookup_is_plain(d, name);
    }
    // Whether every dictionary read still has the version it had then.
    bool unchanged() const {
        if (!settled) return false;
        for (const ReadDict& r : read)
            if (bp::capi::dict_version(r.dict.ptr()) != r.version) return false;
        return true;
    }
};
// The last walk that found everything in place; empty (and so never
// unchanged) until one has. Touched only with the interpreter lock held.
ApplyWalk& settled_walk() {
    static ApplyWalk* w = new ApplyWalk{{}, {}, false};  // kept for the process
    return *w;
}

// The namespace of a guard's target: a module's dictionary (whatever the
// module's class) or a class's own; null for anything else, which has no
// namespace a guard is written to.
PyObject* namespace_of(PyObject* target) {
    if (PyModule_Check(target)) return PyModule_GetDict(target);
    if (PyType_Check(target)) return bp::capi::type_dict(reinterpret_cast<PyTypeObject*>(target));
    return nullptr;
}

// target.name = value, written straight into the target's own namespace (a
// module's or a class's), unless it holds that very object under the name
// already. Every template step re-applies every guard, nearly always over
// itself: the write would change nothing there, yet costs a dictionary
// write and, on a class, the invalidation of the attribute caches of every
// type. Written as the namespace's own entry, not assigned: a module whose
// class a template chose (a ModuleType subclass of its own) would run that
// class's __setattr__ here, on the worker's thread between template steps.
// Anything else in a guard's place (an object a template put in the module
// table or in a module variable the walk reads) is left as it is.
void put_back(ApplyWalk& walk, nb::handle target, nb::handle name, nb::handle value) {
    PyObject* ns = namespace_of(target.ptr());
    if (ns == nullptr || !PyUnicode_CheckExact(name.ptr())) {
        walk.settled = false;
        return;
    }
    // A module of a class of its own may answer its attributes from
    // elsewhere than its namespace: walked again every time.
    if (PyModule_Check(target.ptr()) && !PyModule_CheckExact(target.ptr())) walk.settled = false;
    walk.note(ns);
    if (!walk.plain(ns, name.ptr())) return;
    PyObject* current = PyDict_GetItemWithError(ns, name.ptr());
    if (current == value.ptr()) return;
    if (current == nullptr && PyErr_Occurred()) throw nb::python_error();
    walk.settled = false;
    if (PyDict_SetItem(ns, name.ptr(), value.ptr()) < 0) throw nb::python_error();
    // A class's attribute caches are reset, as an assignment resets them.
    if (PyType_Check(target.ptr())) PyType_Modified(reinterpret_cast<PyTypeObject*>(target.ptr()));
}
void put_back(ApplyWalk& walk, nb::handle target, const char* name, nb::handle value) {
    put_back(walk, target, nb::str(name), value);
}
// put_back(target, name, guard) for every (name, guard) of a table. Each pair
// is held while it is put back, as an assignment may run code (a module's or
// a class's own __setattr__, an audit hook) that changes the table; the walk
// itself stays valid then, as the dictionary is read afresh at every step.
void put_back_all(ApplyWalk& walk, nb::handle target, nb::handle table) {
    walk.note(table.ptr());
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.ptr(), &pos, &k, &v)) {
        nb::object name = nb::borrow(k), value = nb::borrow(v);
        put_back(walk, target, name, value);
    }
}

// module.<name> as the guards' walk reads it: the entry of the module's own
// namespace (no module class's __getattr__ runs), noting it; None when the
// namespace has none or cannot be read without a key's own code.
nb::object class_of(ApplyWalk& walk, nb::handle module, const char* name) {
    if (!PyModule_Check(module.ptr())) {
        walk.settled = false;
        return nb::none();
    }
    if (!PyModule_CheckExact(module.ptr())) walk.settled = false;
    PyObject* ns = PyModule_GetDict(module.ptr());
    walk.note(ns);
    nb::str key(name);
    if (!walk.plain(ns, key.ptr())) return nb::none();
    PyObject* found = PyDict_GetItemWithError(ns, key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw nb::python_error();
    return found == nullptr ? nb::object(nb::none()) : nb::borrow(found);
}

// The module's own global `name` (a module it keeps for the guards' targets),
// noting its globals; None, and the walk unsettled, when it has none or it
// cannot be read without a key's own code.
nb::object walk_glob(ApplyWalk& walk, const char* name) {
    PyObject* ns = PyModule_GetDict(module_ref().get().ptr());
    walk.note(ns);
    nb::str key(name);
    if (!walk.plain(ns, key.ptr())) return nb::none();
    PyObject* found = PyDict_GetItemWithError(ns, key.ptr());
    if (found != nullptr) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    walk.settled = false;
    return nb::none();
}

// The guard that stands for `value` where a module keeps it under `name`, or
// an invalid object when it is no guarded function: the guard of the very
// function, that of the same C function of the same module under another
// name, or, for a copy of one in another module (a fresh module's), a guard
// made for the copy, refusing with the same word.
nb::object guard_for(nb::handle value, nb::handle name) {
    FunctionGuards& g = function_guards();
    auto same = g.by_object.find(value.ptr());
    if (same != g.by_object.end()) return g.all[same->second].guard;
    if (!module_c_function(value.ptr())) return nb::object();
    auto c = g.by_c_function.find(reinterpret_cast<void*>(PyCFunction_GET_FUNCTION(value.ptr())));
    if (c == g.by_c_function.end()) return nb::object();
    const GuardedFunction& of = g.all[c->second];
    if (PyCFunction_GET_SELF(value.ptr()) == PyCFunction_GET_SELF(of.raw.ptr())) return of.guard;
    if (of.operation == nullptr) return nb::object();
    // The copy's name, or the guard's own where the name has no UTF-8 form.
    const char* text = PyUnicode_AsUTF8(name.ptr());
    if (text == nullptr) {
        PyErr_Clear();
        text = "_sandboxed_function";
    }
    nb::object made = interpreter_guard(nb::borrow(value), text, of.operation);
    add_guarded_function(value, made, of.operation);
    return made;
}

// Every loaded module's namespace, read as it is stored (no module's own
// __getattr__ or __setattr__ runs), for a guarded function kept under a name
// the tables do not list; each such name is given its guard. Walked again
// only when the module table has changed since the last walk: a module
// loaded after that imports its names from modules that hold guards already.
void guard_every_name(ApplyWalk& walk) {
    FunctionGuards& g = function_guards();
    PyObject* table = PyImport_GetModuleDict();
    unsigned long long version = bp::capi::dict_version(table);
    if (version == 0) {
        // An interpreter that keeps no versions: the table's entries, by
        // identity (a module replaced under its name changes it too).
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        unsigned long long mix = 1469598103934665603ULL;
        while (PyDict_Next(table, &pos, &key, &value)) {
            mix = (mix ^ reinterpret_cast<uintptr_t>(key)) * 1099511628211ULL;
            mix = (mix ^ reinterpret_cast<uintptr_t>(value)) * 1099511628211ULL;
        }
        version = mix | 1;
    }
    const Py_ssize_t count = PyDict_Size(table);
    if (version == g.modules_version && count == g.modules_count) return;
    struct Found {
        nb::object ns, name, guard;
    };
    std::vector<Found> found;
    for (auto [key, module] : bp::owned_items(nb::borrow(table))) {
        if (!PyModule_Check(module.ptr())) continue;
        PyObject* ns = PyModule_GetDict(module.ptr());
        if (ns == nullptr || !PyDict_CheckExact(ns)) continue;
        nb::object held = nb::borrow(ns);
        std::vector<bp::OwnedPair> entries = bp::owned_items(held);
        // A namespace holding a key that is not exactly a text is left as it
        // is: a write's lookup would run that key's own __eq__.
        bool only_texts = true;
        for (const bp::OwnedPair& e : entries)
            if (!PyUnicode_CheckExact(e.first.ptr())) only_texts = false;
        if (!only_texts) continue;
        for (const bp::OwnedPair& e : entries) {
            nb::object guard = guard_for(e.second, e.first);
            if (guard.is_valid()) found.push_back({held, e.first, guard});
        }
    }
    // Written without a second lookup: a name the walk found holding a
    // guarded function gets its guard, whatever was put there since.
    for (const Found& f : found) {
        if (PyDict_SetItem(f.ns.ptr(), f.name.ptr(), f.guard.ptr()) < 0) throw nb::python_error();
        walk.settled = false;
    }
    g.modules_version = version;
    g.modules_count = count;
}

// The module table's entry for `name` as it is stored (no lookup compares
// the name with a key of anyone's class), noting the table; invalid when
// there is none.
nb::object loaded_module(ApplyWalk& walk, nb::handle name) {
    PyObject* table = PyImport_GetModuleDict();
    walk.note(table);
    if (!walk.plain(table, name.ptr())) return nb::object();
    PyObject* found = PyDict_GetItemWithError(table, name.ptr());
    if (found != nullptr) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
}

void apply_walk(ApplyWalk& walk) {
    Saved& s = saved();
    walk.note(s.guards.get().ptr());
    nb::object os = walk_glob(walk, "os");
    put_back_all(walk, os, s.os_replacements.get());
    nb::object posix = walk_glob(walk, "_posix");
    if (!posix.is_none()) put_back_all(walk, posix, s.posix_replacements.get());
    walk.note(s.interpreter_replacements.get().ptr());
    for (auto [module, guards] : bp::owned_items(s.interpreter_replacements.get())) {
        nb::object target = loaded_module(walk, module);
        if (target.is_valid()) put_back_all(walk, target, guards);
    }
    if (s.type_replacements) {
        for (nb::handle pair : nb::borrow<nb::list>(s.type_replacements.get())) {
            nb::object type = nb::borrow(pair)[0], methods = nb::borrow(pair)[1];
            put_back_all(walk, type, methods);
        }
    }
    nb::object open_guard = guard("_sandboxed_open");
    put_back(walk, walk_glob(walk, "_builtins"), "open", open_guard);
    put_back(walk, walk_glob(walk, "_builtins"), "__import__", guard("_sandboxed_import"));
    put_back(walk, walk_glob(walk, "_io"), "open", open_guard);
    put_back(walk, walk_glob(walk, "_raw_io"), "open", open_guard);
    if (s.io_open_code) {
        put_back(walk, walk_glob(walk, "_io"), "open_code", guard("_sandboxed_open_code"));
        put_back(walk, walk_glob(walk, "_raw_io"), "open_code", guard("_sandboxed_open_code"));
    }
    put_back(walk, walk_glob(walk, "_sqlite3"), "connect", guard("_sandboxed_sqlite_connect"));
    put_back(walk, walk_glob(walk, "_socket"), "socket", guard("_sandboxed_socket_socket"));
    put_back(walk, walk_glob(walk, "_socket"), "create_connection",
             guard("_sandboxed_socket_create_connection"));
    put_back(walk, walk_glob(walk, "_subprocess"), "Popen", guard("_sandboxed_subprocess_popen"));
    put_back(walk, walk_glob(walk, "_mmap"), "mmap", guard("_sandboxed_mmap"));
    put_back(walk, class_of(walk, walk_glob(walk, "threading"), "Thread"), "start",
             guard("_sandboxed_thread_start"));
    put_back(walk, walk_glob(walk, "_thread_module"), "start_new_thread",
             guard("_sandboxed_thread_start_new_thread"));
    put_back(walk, class_of(walk, walk_glob(walk, "multiprocessing"), "Process"), "start",
             guard("_sandboxed_multiprocessing_process_start"));
    put_back(walk, walk_glob(walk, "importlib"), "import_module",
             guard("_sandboxed_import_module"));
    guard_every_name(walk);
}

// Every guard assigned to its target again. Each template step comes here,
// and the walk over some two hundred names was most of a sandbox entry's
// time; when no dictionary the last walk read has changed since it found
// every guard in place, this walk would find the same, and is left out.
// Any change to one of them (a rebound name, a module replaced in the
// module table, an entry point put back by anyone) makes the next entry
// walk again.
void apply_hooks() {
    if (settled_walk().settled && settled_walk().unchanged()) return;
    ApplyWalk walk;
    apply_walk(walk);
    // Kept only when the dictionaries read still have the versions they had
    // when read: a lookup cannot change them, so the state the walk found in
    // place is the state now.
    if (!walk.settled || !walk.unchanged()) walk.settled = false;
    ApplyWalk previous = std::move(settled_walk());
    settled_walk() = std::move(walk);
    // `previous` lets its dictionaries go here, after the new record is in.
}

// The package's genetic template class and its namespace, recorded the first
// time the sandbox is installed or a template is judged (both before any
// template code has run): a class changed after that (a method or knob
// replaced, `type(genetic).fitness = f`) no longer lends its trust.
void record_genetic_class() {
    Saved& s = saved();
    if (s.genetic_class) return;
    nb::object module, rw;
    try {
        module = s.import_module.get()("brindlecap.search_templates.genetic");
        rw = s.import_module.get()("brindlecap.search_templates.random_weighted");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    nb::object function = bp::getattr_or(rw, "random_weighted", nb::none());
    if (function.is_none()) return;
    nb::object cls = bp::getattr_or(module, "_GeneticTemplate", nb::none());
    if (!PyType_Check(cls.ptr())) return;
    PyObject* ns = bp::capi::type_dict(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    if (ns == nullptr) return;
    PyObject* copy = PyDict_Copy(ns);
    if (!copy) throw nb::python_error();
    s.genetic_namespace.set(nb::steal(copy));
    s.random_weighted.set(function);
    s.genetic_class.set(cls);
}

// Whether `cls` is the recorded genetic class and its namespace holds the
// very objects it held when it was recorded, no more and no fewer.
bool genetic_class_as_built(PyObject* cls) {
    Saved& s = saved();
    if (!s.genetic_class || cls != s.genetic_class.get().ptr()) return false;
    PyObject* now = bp::capi::type_dict(reinterpret_cast<PyTypeObject*>(cls));
    PyObject* then = s.genetic_namespace.get().ptr();
    if (now == nullptr || PyDict_Size(now) != PyDict_Size(then)) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(then, &pos, &key, &value)) {
        PyObject* current = PyDict_GetItemWithError(now, key);
        if (current == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        if (current != value) return false;
    }
    return true;
}

// What a library loaded by the agent loads only on its first use of a
// feature, which a template would meet as a refused import on its first run
// (the steps read no files): loaded before the sandbox closes, as soon as the
// library is there. pandas loads these on its first string Series, frame,
// describe(), repr() of a frame and to_dict(); pyarrow's part is its pandas
// bridge and the version parser it reads pandas' version with, which it
// imports from native code on the first string Series.
struct LazyImports {
    const char* library;
    const char* modules[5];
};
const LazyImports lazy_imports[] = {
    {"pandas",
     {"pyarrow.pandas_compat", "pyarrow.vendored.version", "pandas.io.formats.string",
      "pandas.core.methods.to_dict", nullptr}},
};
bool lazy_imports_done[std::size(lazy_imports)] = {};

// On a thread outside any sandbox only, under the installer's lock: once
// for each library, once it is loaded. A module that is not there (a
// library of another version, pyarrow not installed, one that fails as it
// loads) is left out: the template meets it as it would have.
void load_lazy_imports() {
    if (is_active()) return;
    for (std::size_t i = 0; i < std::size(lazy_imports); ++i) {
        if (lazy_imports_done[i]) continue;
        PyObject* library = PyImport_GetModule(nb::str(lazy_imports[i].library).ptr());
        if (library == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        Py_DECREF(library);
        lazy_imports_done[i] = true;
        for (const char* name : lazy_imports[i].modules) {
            if (name == nullptr) break;
            PyObject* loaded = PyImport_ImportModule(name);
            if (loaded != nullptr) {
                Py_DECREF(loaded);
                continue;
            }
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
        }
    }
}

void install_hooks() {
    // Every sandbox entry passes here, so the lock is free nearly always and
    // is then taken without giving up the interpreter lock. A release and
    // re-take on each entry starves the process's other threads: a thread
    // waiting for the interpreter lock asks for it only after a switch
    // interval with no hand-over, and a worker that hands it over and takes
    // it back at once on every expression resets that interval each time, so
    // the waiter got in only when it happened to win the race (hundreds of
    // milliseconds on a loaded machine).
    if (!install_lock().try_lock()) {
        // Another installer holds it: wait without holding the interpreter
        // lock, which that installer may need to finish.
        nb::gil_scoped_release release;
        install_lock().lock();
    }
    std::unique_lock<std::mutex> held(install_lock(), std::adopt_lock);
    Saved& s = saved();
    load_lazy_imports();
    install_audit_hook();
    nb::object url_guard = guard("_sandboxed_urllib_urlopen");
    if (s.hooks_installed) {
        apply_hooks();
        // Read from the module table as it stands: an import would run the
        // module's own attribute look-ups (its spec), of whatever class a
        // template gave what it put there.
        ApplyWalk url_walk;
        nb::object request = loaded_module(url_walk, nb::str("urllib.request"));
        if (request.is_valid()) put_back(url_walk, request, "urlopen", url_guard);
        return;
    }
    // Straight through the import machinery, past the import guard, before
    // any template code has run.
    PyObject* raw = PyImport_ImportModuleLevel("urllib.request", nullptr, nullptr, nullptr, 0);
    if (!raw) throw nb::python_error();
    Py_DECREF(raw);
    nb::object request = nb::steal(PyImport_GetModule(nb::str("urllib.request").ptr()));
    if (!request.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        bp::raise(PyExc_ImportError, "urllib.request is not loaded");
    }
    // The threading module's hooks as they stand before any template ran:
    // what the threads started from here on may inherit.
    nb::object threading = glob("threading");
    trusted_hooks().trace.set(bp::getattr_or(threading, "_trace_hook", nb::none()));
    trusted_hooks().profile.set(bp::getattr_or(threading, "_profile_hook", nb::none()));
    record_genetic_class();
    take_native_backend();
    s.urllib_urlopen.set(request.attr("urlopen"));
    add_guarded_function(s.urllib_urlopen.get(), url_guard, nullptr);
    apply_hooks();
    ApplyWalk url_walk;
    put_back(url_walk, request, "urlopen", url_guard);
    s.hooks_installed = true;
}

// ---------------------------------------------------------------- the context manager

struct TemplateSandbox {
    nb::object thread_id = nb::none();
    nb::object token = nb::none();
    bool active = false;
    unsigned long ident = 0;
};

nb::object sandbox_enter(nb::handle self_h) {
    install_hooks();
    TemplateSandbox& self = nb::cast<TemplateSandbox&>(self_h);
    unsigned long id = PyThread_get_thread_ident();
    self.ident = id;
    self.thread_id = nb::int_(id);
    self.token = bp::call_cached("builtins.object");
    self.active = true;
    {
        std::lock_guard<std::mutex> g(stacks_lock());
        stacks()[id].push_back(self.token);
    }
    return nb::borrow(self_h);
}

bool sandbox_exit(nb::handle self_h, nb::handle, nb::handle, nb::handle) {
    TemplateSandbox& self = nb::cast<TemplateSandbox&>(self_h);
    if (!self.active) return false;
    nb::object popped;  // released after the lock is let go
    {
        std::lock_guard<std::mutex> g(stacks_lock());
        auto it = stacks().find(self.ident);
        if (it != stacks().end() && !it->second.empty() && it->second.back().is(self.token)) {
            popped = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) stacks().erase(it);
        }
    }
    self.active = false;
    return false;
}

// ---------------------------------------------------------------- managed templates

// Whether `v` is plain built-in data (an int, float or str of exactly that
// type, or a tuple of exactly that type holding such data): a value whose use
// runs no code of whoever made it. Read from the object's slots only.
bool plain_data(PyObject* v, int depth) {
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v)) return true;
    if (!PyTuple_CheckExact(v) || depth == 0) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i)
        if (!plain_data(PyTuple_GET_ITEM(v, i), depth - 1)) return false;
    return true;
}

// An instance of the genetic template is trusted only as the package's
// constructor makes one: immutable storage (a tuple) of plain data and no
// attributes of its own. Anything else of that type (storage filled with a
// template's own objects) is a template like any other.
bool plain_genetic_instance(nb::handle tmpl) {
    PyObject* o = tmpl.ptr();
    if (!PyTuple_Check(o) || Py_TYPE(o)->tp_dictoffset != 0) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
        if (!plain_data(PyTuple_GET_ITEM(o, i), 2)) return false;
    return true;
}

// The package's own templates, recognised by identity against what they were
// when first recorded (before any template code ran), not against the module
// attributes a template could rebind to its own class or function: the
// genetic class as built (an instance of exactly that class holding plain
// data, the package's `genetic` among them) and the random-weighted function.
bool is_managed_template(nb::handle tmpl) {
    record_genetic_class();
    Saved& s = saved();
    if (!s.genetic_class) return false;
    PyObject* type = (PyObject*)Py_TYPE(tmpl.ptr());
    if (type == s.genetic_class.get().ptr())
        return genetic_class_as_built(type) && plain_genetic_instance(tmpl);
    return s.random_weighted && s.random_weighted.get().is(tmpl);
}

// A guard that refuses on a sandboxed thread and otherwise calls `saved`;
// `name` is the call as a template makes it.
template <bp::Held Saved::* member>
nb::object fixed_guard(const char* operation, const char* name, nb::args args, nb::kwargs kwargs) {
    if (is_active()) violation(operation, call_text(nb::str(name), args, kwargs));
    return handed_on(PyObject_Call((saved().*member).get().ptr(), args.ptr(), kwargs.ptr()));
}

// urlopen is saved only when the hooks are first installed (urllib.request is
// imported then, not at load); until then the module's own function is still
// the one in place and the guard passes a call on to it.
nb::object urlopen_guard(nb::args args, nb::kwargs kwargs) {
    if (is_active())
        violation("network", call_text(nb::str("urllib.request.urlopen"), args, kwargs));
    if (saved().urllib_urlopen) return saved().urllib_urlopen.get()(*args, **kwargs);
    nb::object current = bp::import("urllib.request").attr("urlopen");
    if (current.is(guard("_sandboxed_urllib_urlopen")))
        bp::raise(PyExc_RuntimeError,
                  "urllib.request.urlopen is its sandbox guard, and the original is not saved");
    return current(*args, **kwargs);
}

}  // namespace

void init_sandbox(nb::module_& m) {
    Saved& s = saved();
    take_library_folders();
    // Entry points saved before anything is replaced.
    s.builtins_open.set(bp::import("builtins").attr("open"));
    nb::object io = bp::import("io");
    s.io_open_code.set(bp::getattr_or(io, "open_code", nb::none()));
    if (s.io_open_code.get().is_none()) s.io_open_code.set(nb::handle());
    s.sqlite_connect.set(bp::import("sqlite3").attr("connect"));
    s.socket_socket.set(bp::import("socket").attr("socket"));
    s.socket_create_connection.set(bp::import("socket").attr("create_connection"));
    s.subprocess_popen.set(bp::import("subprocess").attr("Popen"));
    s.mmap_mmap.set(bp::import("mmap").attr("mmap"));
    s.thread_start.set(bp::import("threading").attr("Thread").attr("start"));
    s.start_new_thread.set(bp::import("_thread").attr("start_new_thread"));
    s.process_start.set(bp::import("multiprocessing").attr("Process").attr("start"));
    s.builtins_import.set(bp::import("builtins").attr("__import__"));
    s.import_module.set(bp::import("importlib").attr("import_module"));

    nb::dict raw_os, raw_posix;
    // Held before the guards are made: each guard takes the function it
    // stands for from these tables.
    s.raw_os.set(raw_os);
    s.raw_posix.set(raw_posix);
    nb::object os = bp::import("os"), posix = m.attr("_posix");
    nb::dict os_rep, posix_rep;
    auto take_os = [&](const char* n, const char* operation) {
        if (nb::hasattr(os, n)) {
            raw_os[n] = os.attr(n);
            os_rep[n] =
                make_sandboxed_system_function(nb::str(operation), nb::str("os"), nb::str(n));
            add_guarded_function(raw_os[n], os_rep[n], operation);
        }
        if (!posix.is_none() && nb::hasattr(posix, n)) {
            raw_posix[n] = posix.attr(n);
            posix_rep[n] =
                make_sandboxed_system_function(nb::str(operation), nb::str("posix"), nb::str(n));
            add_guarded_function(raw_posix[n], posix_rep[n], operation);
        }
    };
    for (const char* n : os_function_names) take_os(n, "filesystem");
    for (const char* n : os_descriptor_function_names) take_os(n, "filesystem");
    for (const char* n : os_process_function_names) take_os(n, "process");
    nb::object bootstrap =
        bp::getattr_or(bp::import("threading").attr("Thread"), "_bootstrap_inner", nb::none());
    nb::object bootstrap_code = bp::getattr_or(bootstrap, "__code__", nb::none());
    if (!bootstrap_code.is_none()) trusted_hooks().bootstrap_code.set(bootstrap_code);
    nb::dict interpreter_rep;
    for (const InterpreterFunction& f : interpreter_functions) {
        nb::object module = bp::import(f.module);
        if (!nb::hasattr(module, f.name)) continue;
        nb::object original = module.attr(f.name);
        nb::object guards = interpreter_rep.get(f.module, nb::none());
        if (guards.is_none()) {
            guards = nb::dict();
            interpreter_rep[f.module] = guards;
        }
        nb::object made = interpreter_guard(original, f.name, f.operation, f.installs, f.records);
        guards[f.name] = made;
        add_guarded_function(original, made, f.operation);
    }
    s.interpreter_replacements.set(interpreter_rep);

    s.forbidden_import_roots.set(frozen({"_io",       "_operator", "_posixsubprocess",
                                         "_socket",   "_sqlite3",  "_thread",
                                         "asyncio",   "atexit",    "builtins",
                                         "cffi",      "ctypes",    "gc",
                                         "http",      "importlib", "inspect",
                                         "io",        "linecache", "logging",
                                         "marshal",   "mmap",      "multiprocessing",
                                         "nt",        "operator",  "os",
                                         "pathlib",   "pkgutil",   "posix",
                                         "runpy",     "sched",     "shutil",
                                         "signal",    "site",      "socket",
                                         "sqlite3",   "string",    "subprocess",
                                         "sys",       "tempfile",  "threading",
                                         "traceback", "types",     "urllib",
                                         "warnings",  "weakref"}));
    s.private_modules.set(frozen(
        {"brindlecap.search_templates._legacy", "brindlecap.search_templates.process_evaluation"}));
    s.public_modules.set(frozen({}));
    s.public_template_names.set(frozen({"genetic", "random_weighted"}));
    {
        nb::object is_frozen = bp::getattr_or(bp::import("_imp"), "is_frozen", nb::none());
        if (!is_frozen.is_none()) s.is_frozen.set(is_frozen);
    }

    nb::dict audit;
    for (const char* e : {"ctypes.call_function", "ctypes.dlopen", "ctypes.dlsym",
                          "ctypes.string_at", "ctypes.wstring_at"})
        audit[e] = "native";
    for (const char* e :
         {"os.exec", "os.fork", "os.forkpty", "os.kill", "os.killpg", "os.posix_spawn", "os.spawn",
          "os.system", "subprocess.Popen", "os.putenv", "os.unsetenv", "resource.setrlimit",
          "resource.prlimit", "sys.addaudithook", "sys.settrace", "sys.setprofile",
          "sys._settraceallthreads", "sys._setprofileallthreads",
          "sys.monitoring.register_callback", "signal.pthread_kill",
          // What the garbage collector and the frames of
          // other threads would hand a template: every
          // object of the process (the agent's locks, the
          // loader's arrays, the guards' own tables).
          "gc.get_objects", "gc.get_referrers", "gc.get_referents", "sys._current_frames",
          "sys._current_exceptions"})
        audit[e] = "process";
    for (const char* e : {"socket.__new__", "socket.connect", "socket.getaddrinfo"})
        audit[e] = "network";
    audit["sqlite3.connect"] = "sqlite";
    for (const char* e : {"open",
                          "mmap.__new__",
                          "mmap.mmap",
                          "os.chdir",
                          "os.chmod",
                          "os.chown",
                          "os.copy_file_range",
                          "os.dup",
                          "os.dup2",
                          "os.fdatasync",
                          "os.fstat",
                          "os.fsync",
                          "os.ftruncate",
                          "os.link",
                          "os.listdir",
                          "os.lseek",
                          "os.mkdir",
                          "os.pread",
                          "os.preadv",
                          "os.pwrite",
                          "os.pwritev",
                          "os.read",
                          "os.readv",
                          "os.remove",
                          "os.rename",
                          "os.rmdir",
                          "os.scandir",
                          "os.sendfile",
                          "os.splice",
                          "os.symlink",
                          "os.tee",
                          "os.truncate",
                          "os.unlink",
                          "os.utime",
                          "os.write",
                          "os.writev",
                          "shutil.copyfile",
                          "shutil.copymode",
                          "shutil.copystat",
                          "shutil.copytree",
                          "shutil.move",
                          "shutil.rmtree"})
        audit[e] = "filesystem";
    s.audit_operations.set(audit);

    m.def("_make_sandboxed_system_function", &make_sandboxed_system_function, nb::arg("operation"),
          nb::arg("module_key"), nb::arg("name"));
    s.os_replacements.set(os_rep);
    s.posix_replacements.set(posix_rep);

    nb::class_<TemplateSandbox>(m, "_TemplateSandbox").def(nb::init<>());
    nb::object sandbox_cls = m.attr("_TemplateSandbox");
    nb::setattr(sandbox_cls, "__enter__",
                nb::cpp_function(&sandbox_enter, nb::name("__enter__"), nb::is_method(),
                                 nb::scope(sandbox_cls)));
    nb::setattr(sandbox_cls, "__exit__",
                nb::cpp_function(&sandbox_exit, nb::name("__exit__"), nb::is_method(),
                                 nb::scope(sandbox_cls), nb::arg("exc_type").none(),
                                 nb::arg("exc").none(), nb::arg("tb").none()));

    // Its entry and exit cannot be replaced from Python once attached: the
    // worker enters a sandbox through them for every template step.
    reinterpret_cast<PyTypeObject*>(sandbox_cls.ptr())->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(sandbox_cls.ptr()));
    s.sandbox_type.set(sandbox_cls);

    nb::class_<PublicImportModule>(m, "_TemplateSandboxPublicImportModule")
        .def(
            "__init__",
            [](PublicImportModule* self, nb::handle exports) {
                new (self) PublicImportModule{bp::dict_copy(exports)};
            },
            nb::arg("exports").none())
        .def("__getattr__",
             [](PublicImportModule& self, nb::handle name) -> nb::object {
                 nb::str text = bp::str_of(name);
                 if (bp::contains(self.exports, text)) return self.exports[text];
                 if (bp::compare(text, nb::str("__name__"), Py_EQ))
                     return nb::str("brindlecap.search_templates");
                 if (bp::compare(text, nb::str("__package__"), Py_EQ)) return nb::str("brindlecap");
                 bp::raise_instance(bp::builtin("AttributeError")(text));
             })
        .def("__repr__", [](PublicImportModule&) {
            return nb::str("<sandboxed brindlecap.search_templates import>");
        });

    m.def("_template_sandbox", []() { return saved().sandbox_type.get()(); });
    m.def("_template_file_load", [](bool loading) { t_template_file_load = loading; });
    m.def("_template_sandbox_active", []() { return is_active(); });
    m.def(
        "_raise_template_sandbox_violation",
        [](nb::handle op) {
            bp::raise(glob("TemplateSandboxViolation"), plain_violation_text(op));
        },
        nb::arg("operation").none());
    m.def(
        "_template_sandbox_import_forbidden",
        [](nb::handle name, nb::handle fromlist, nb::handle level) {
            return import_forbidden(name, fromlist, machine_long(level));
        },
        nb::arg("name").none(), nb::arg("fromlist").none() = nb::tuple(),
        nb::arg("level").none() = 0);
    m.def("_template_sandbox_public_import_allowed", &public_import_allowed,
          nb::arg("module").none(), nb::arg("fromlist").none());

    m.def("_install_template_sandbox_hooks", &install_hooks);
    m.def("_apply_template_sandbox_hooks", &apply_hooks);
    m.def("_install_template_sandbox_audit_hook", &install_audit_hook);
    {
        PyObject* hook = PyCFunction_NewEx(&audit_hook_def, nullptr, m.attr("__name__").ptr());
        if (hook == nullptr) throw nb::python_error();
        m.attr("_template_sandbox_audit_hook") = nb::steal(hook);
    }
    m.def("_sandboxed_module_function", &sandboxed_module_function, nb::arg("module_key"),
          nb::arg("name"), nb::arg("args"), nb::arg("kwargs"));
    m.def("_sandboxed_import", &sandboxed_import, nb::arg("name").none(),
          nb::arg("globals").none() = nb::none(), nb::arg("locals").none() = nb::none(),
          nb::arg("fromlist").none() = nb::tuple(), nb::arg("level").none() = 0);
    m.def("_sandboxed_import_module", &sandboxed_import_module, nb::arg("name").none(),
          nb::arg("package").none() = nb::none());
    m.def("_is_brindlecap_managed_template", &is_managed_template, nb::arg("template").none());

    m.def("_sandboxed_open", [](nb::args a, nb::kwargs k) {
        return fixed_guard<&Saved::builtins_open>("filesystem", "open", a, k);
    });
    m.def("_sandboxed_open_code", [](nb::args a, nb::kwargs k) {
        return fixed_guard<&Saved::io_open_code>("filesystem", "io.open_code", a, k);
    });
    m.def("_sandboxed_sqlite_connect", [](nb::args a, nb::kwargs k) {
        return fixed_guard<&Saved::sqlite_connect>("sqlite", "sqlite3.connect", a, k);
    });
    m.def("_sandboxed_urllib_urlopen", &urlopen_guard);
    m.def("_sandboxed_socket_socket", [](nb::args a, nb::kwargs k) {
        return fixed_guard<&Saved::socket_socket>("network", "socket.socket", a, k);
    });
    m.def("_sandboxed_socket_create_connection", [](nb::args a, nb::kwargs k) {
        return fixed_guard<&Saved::socket_create_connection>("network", "socket.create_connection",
                                                             a, k);
    });
    m.def("_sandboxed_subprocess_popen", [](nb::args a, nb::kwargs k) {
        return fixed_guard<&Saved::subprocess_popen>("process", "subprocess.Popen", a, k);
    });
    m.def("_sandboxed_mmap", [](nb::args a, nb::kwargs k) {
        return fixed_guard<&Saved::mmap_mmap>("filesystem", "mmap.mmap", a, k);
    });
    m.def("_sandboxed_thread_start_new_thread", [](nb::args a, nb::kwargs k) {
        return fixed_guard<&Saved::start_new_thread>("thread", "_thread.start_new_thread", a, k);
    });
    // The two method guards bind `self` when read through an instance.
    m.attr("_sandboxed_thread_start") = nb::cpp_function(
        [](nb::handle self, nb::args a, nb::kwargs k) -> nb::object {
            if (is_active()) violation("thread", nb::str("threading.Thread.start()"));
            return saved().thread_start.get()(self, *a, **k);
        },
        nb::name("_sandboxed_thread_start"), nb::is_method(), nb::scope(m));
    m.attr("_sandboxed_multiprocessing_process_start") = nb::cpp_function(
        [](nb::handle self, nb::args a, nb::kwargs k) -> nb::object {
            if (is_active()) violation("process", nb::str("multiprocessing.Process.start()"));
            return saved().process_start.get()(self, *a, **k);
        },
        nb::name("_sandboxed_multiprocessing_process_start"), nb::is_method(), nb::scope(m));

    nb::dict guards;
    for (const char* n :
         {"_sandboxed_open", "_sandboxed_open_code", "_sandboxed_sqlite_connect",
          "_sandboxed_urllib_urlopen", "_sandboxed_socket_socket",
          "_sandboxed_socket_create_connection", "_sandboxed_subprocess_popen", "_sandboxed_mmap",
          "_sandboxed_thread_start", "_sandboxed_thread_start_new_thread",
          "_sandboxed_multiprocessing_process_start", "_sandboxed_import",
          "_sandboxed_import_module", "_template_sandbox_audit_hook"})
        guards[n] = m.attr(n);
    s.guards.set(guards);
    // The entry points of the fixed guards that are functions (the classes
    // among them are refused by their audit events under any name).
    add_guarded_function(s.builtins_open.get(), guard("_sandboxed_open"), "filesystem");
    if (s.io_open_code)
        add_guarded_function(s.io_open_code.get(), guard("_sandboxed_open_code"), "filesystem");
    add_guarded_function(s.sqlite_connect.get(), guard("_sandboxed_sqlite_connect"), "sqlite");
    add_guarded_function(s.socket_create_connection.get(),
                         guard("_sandboxed_socket_create_connection"), nullptr);
    add_guarded_function(s.start_new_thread.get(), guard("_sandboxed_thread_start_new_thread"),
                         "thread");
    add_guarded_function(s.builtins_import.get(), guard("_sandboxed_import"), nullptr);
    add_guarded_function(s.import_module.get(), guard("_sandboxed_import_module"), nullptr);
}

}  // namespace brindlecap::search::entry

namespace brindlecap::search {

bool thread_sandboxed(unsigned long thread_ident) { return entry::ident_sandboxed(thread_ident); }

nb::object template_sandbox_type() { return nb::borrow(entry::saved().sandbox_type.get()); }

nb::object template_sandbox_step() {
    nb::object token = nb::none();
    {
        std::lock_guard<std::mutex> g(entry::stacks_lock());
        auto it = entry::stacks().find(PyThread_get_thread_ident());
        // A copy of the reference (no Python code runs under the lock).
        if (it != entry::stacks().end() && !it->second.empty()) token = it->second.back();
    }
    return token;
}

}  // namespace brindlecap::search
