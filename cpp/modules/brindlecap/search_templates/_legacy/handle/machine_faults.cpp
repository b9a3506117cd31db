// Faults of the machine under the search's own work, and the counted lines
// of the search's errors.

#include "machine_faults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common.hpp"

namespace brindlecap::search::handle {

namespace {

bool machine_code(int code) {
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS ||
           code == ENOSPC || code == EDQUOT;
}

// SQLite's primary result codes that are the machine's: the disk (or the
// database file's room on it) full, memory gone.
constexpr int kSqliteNomem = 7;
constexpr int kSqliteFull = 13;
// SQLite could not open one of its files, and says no more than that: its
// other refusals to open (a folder in the file's place, a path it cannot
// resolve, no folder for its temporary files) have codes of their own.
constexpr int kSqliteCantopen = 14;

nb::object errno_name(int code) {
    return bp::str_of(
        bp::cached("errno.errorcode")
            .attr("get")(nb::int_(code), nb::str("errno ") + bp::str_of(nb::int_(code))));
}

bool sqlite_cantopen(nb::handle exc) {
    nb::object code = bp::getattr_or(exc, "sqlite_errorcode", nb::none());
    if (PyLong_CheckExact(code.ptr())) {
        long n = PyLong_AsLong(code.ptr());
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        return n == kSqliteCantopen;
    }
    return bp::truthy(bp::str_of(exc).attr("startswith")("unable to open database file"));
}

// The path as the system takes it; false for one it cannot be (a NUL in it).
bool system_path(nb::handle path, std::string& out) {
    nb::object raw = bp::call_cached("os.fsencode", path);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) != 0) throw nb::python_error();
    if (std::strlen(data) != static_cast<std::size_t>(size)) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

nb::object quoted(const std::string& path) {
    return bp::builtin("repr")(bp::call_cached("os.fsdecode", nb::bytes(path.data(), path.size())));
}

nb::object errno_said(int code) {
    return bp::Message()
        .str(errno_name(code))
        .lit(": ")
        .str(bp::call_cached("os.strerror", nb::int_(code)))
        .build();
}

// `what` ("the tracking store '...'") cannot be used as `how` says, for the
// error `code` gives.
nb::object cannot(nb::handle what, const char* how, int code) {
    return bp::Message().str(what).lit(how).lit(" (").str(errno_said(code)).lit(")").build();
}

// What a stat of `what` that failed with `code` says of it.
nb::object unreachable(nb::handle what, int code) {
    if (code == ENOENT || code == ENOTDIR) return bp::Message().str(what).lit(" is gone").build();
    return cannot(what, " cannot be reached", code);
}

// What keeps a file of the store from being opened, said of `what` ("the
// tracking store '...'"), by its state alone: stat and access take no
// descriptor. Invalid when it is there as it must be; `optional` lets it be absent.
nb::object file_refusal(const std::string& path, nb::handle what, bool optional) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        int code = errno;
        if (optional && code == ENOENT) return nb::object();
        return unreachable(what, code);
    }
    if (!S_ISREG(st.st_mode)) return bp::Message().str(what).lit(" is not a regular file").build();
    if (::access(path.c_str(), R_OK | W_OK) != 0)
        return cannot(what, " cannot be read and written", errno);
    return nb::object();
}

// Why the store at `store` cannot be opened, whatever the descriptors: its
// folder, its database file or a side file SQLite keeps beside it gone or
// forbidden. Invalid when every one of them is there and may be opened, so
// that a refusal to open it is the machine's.
nb::object store_state_refusal(nb::handle store) {
    std::string path;
    if (!system_path(store, path))
        return bp::Message()
            .lit("the tracking store ")
            .str(bp::builtin("repr")(store))
            .lit(" is no path")
            .build();
    std::string folder = path;
    std::size_t slash = folder.find_last_of('/');
    folder =
        slash == std::string::npos ? std::string(".") : folder.substr(0, slash == 0 ? 1 : slash);
    nb::object of_folder =
        bp::Message().lit("the tracking store's folder ").str(quoted(folder)).build();
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return unreachable(of_folder, errno);
    if (!S_ISDIR(st.st_mode)) return bp::Message().str(of_folder).lit(" is not a folder").build();
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return cannot(of_folder, " cannot be written", errno);
    nb::object refusal = file_refusal(
        path, bp::Message().lit("the tracking store ").str(quoted(path)).build(), false);
    if (refusal.is_valid()) return refusal;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::string side = path + suffix;
        refusal = file_refusal(
            side, bp::Message().lit("the tracking store's file ").str(quoted(side)).build(), true);
        if (refusal.is_valid()) return refusal;
    }
    return nb::object();
}

// The SQLite stores this process has open, when the store an error came from
// is not known.
nb::list open_stores() {
    nb::object module = bp::module_if_loaded(nb::str("brindlecap._tracking_db"));
    if (!module.is_valid()) return nb::list();
    nb::object paths = bp::getattr_or(module, "open_sqlite_paths", nb::none());
    if (!PyCallable_Check(paths.ptr())) return nb::list();
    return nb::borrow<nb::list>(bp::builtin("list")(paths()));
}

// The descriptor table full: the process's (EMFILE) unless the system's is
// (ENFILE). A look that may find a descriptor just freed names EMFILE.
int descriptor_shortage() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return EMFILE;
    }
    return errno == ENFILE ? ENFILE : EMFILE;
}

int sqlite_machine_errno(nb::handle exc, nb::handle store) {
    nb::object code = bp::getattr_or(exc, "sqlite_errorcode", nb::none());
    if (PyLong_CheckExact(code.ptr())) {
        long primary = PyLong_AsLong(code.ptr());
        if (primary == -1 && PyErr_Occurred()) throw nb::python_error();
        primary &= 0xff;
        if (primary == kSqliteFull) return ENOSPC;
        if (primary == kSqliteNomem) return ENOMEM;
    } else if (bp::truthy(bp::str_of(exc).attr("startswith")("database or disk is full"))) {
        return ENOSPC;
    }
    // SQLite could not open a file of a store that is there and may be
    // opened: nothing but the descriptors can have refused it. Judged by the
    // files' own state, which takes no descriptor: a look at the descriptor
    // table now may find one that another thread has just freed.
    if (sqlite_cantopen(exc)) {
        nb::list stores;
        if (!store.is_none())
            stores.append(store);
        else
            stores = open_stores();
        if (nb::len(stores) > 0) {
            for (nb::handle s : stores)
                if (store_state_refusal(s).is_valid()) return 0;
            return descriptor_shortage();
        }
    }
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    int code_now = errno;
    return code_now == EMFILE || code_now == ENFILE ? code_now : 0;
}

int own_machine_errno(nb::handle exc, nb::handle store) {
    if (bp::is_instance(exc, PyExc_OSError)) {
        nb::object n = bp::getattr_or(exc, "errno", nb::none());
        if (!PyLong_CheckExact(n.ptr())) return 0;
        long code = PyLong_AsLong(n.ptr());
        if (code == -1 && PyErr_Occurred()) throw nb::python_error();
        return machine_code(static_cast<int>(code)) ? static_cast<int>(code) : 0;
    }
    if (bp::is_instance(exc, bp::resolve("sqlite3.Error"))) return sqlite_machine_errno(exc, store);
    return 0;
}

nb::object counted_text(nb::handle base, long long count) {
    if (count <= 1) return nb::borrow(base);
    return bp::Message().str(base).lit(" (").num(count).lit(" times)").build();
}

// Puts `text` where `was` stands in the errors (or at their end).
void replace_line(nb::handle self, nb::handle was, nb::handle text) {
    nb::object errors = self.attr("_errors");
    if (PyList_Check(errors.ptr())) {
        for (Py_ssize_t i = PyList_GET_SIZE(errors.ptr()); i-- > 0;) {
            if (PyList_GET_ITEM(errors.ptr(), i) != was.ptr()) continue;
            if (PyList_SetItem(errors.ptr(), i, nb::borrow(text).release().ptr()) != 0)
                throw nb::python_error();
            return;
        }
    }
    errors.attr("append")(text);
}

nb::dict counted_lines(nb::handle self) {
    nb::object lines = bp::getattr_or(self, "_counted_lines", nb::none());
    if (!nb::isinstance<nb::dict>(lines)) {
        lines = nb::dict();
        nb::setattr(self, "_counted_lines", lines);
    }
    return nb::borrow<nb::dict>(lines);
}

}  // namespace

int machine_errno(nb::handle exc, nb::handle store) {
    // The error itself, then those it was raised from or during (a client
    // that wraps the socket's error in one of its own).
    // The search's own error for a component that failed for good is no
    // new fault, whatever it was raised from.
    if (bp::is_instance(exc, glob("BackgroundInfrastructureError"))) return 0;
    nb::object at = nb::borrow(exc);
    for (int depth = 0; depth < 8 && !at.is_none(); ++depth) {
        int code = own_machine_errno(at, store);
        if (code != 0) return code;
        nb::object next = bp::getattr_or(at, "__cause__", nb::none());
        if (next.is_none()) next = bp::getattr_or(at, "__context__", nb::none());
        at = next;
    }
    return 0;
}

int machine_errno(nb::handle exc) { return machine_errno(exc, nb::none()); }

nb::object store_refusal(nb::handle exc, nb::handle store) {
    if (!bp::is_instance(exc, bp::resolve("sqlite3.Error")) || !sqlite_cantopen(exc))
        return nb::object();
    nb::list stores;
    if (!store.is_none())
        stores.append(store);
    else
        stores = open_stores();
    for (nb::handle s : stores) {
        nb::object refusal = store_state_refusal(s);
        if (refusal.is_valid()) return refusal;
    }
    return nb::object();
}

nb::object store_path_of(nb::handle tracker) {
    if (tracker.is_none()) return nb::none();
    nb::object path = bp::getattr_or(tracker, "_db_path", nb::none());
    if (PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr())) return path;
    return nb::none();
}

bool machine_wait_ended(nb::handle exc) {
    if (!bp::is_instance(exc, glob("BackgroundInfrastructureError"))) return false;
    nb::object cause = bp::getattr_or(exc, "__cause__", nb::none());
    return !cause.is_none() && machine_errno(cause) != 0;
}

bool disk_errno(int code) { return code == ENOSPC || code == EDQUOT; }
bool descriptor_errno(int code) { return code == EMFILE || code == ENFILE; }

nb::object machine_text(int code, nb::handle data_dir) {
    bp::Message m;
    m.str(errno_name(code)).lit(": ").str(bp::call_cached("os.strerror", nb::int_(code)));
    if (disk_errno(code) && !data_dir.is_none())
        m.lit(" in the data directory ").str(bp::builtin("repr")(bp::str_of(data_dir)));
    return m.build();
}

const char* machine_error_code(int code) {
    if (disk_errno(code)) return "DISK_FULL";
    if (code == ENOMEM || code == ENOBUFS) return "OUT_OF_MEMORY";
    return "BACKGROUND_TASK_FAILED";
}

nb::object machine_advice(int code, nb::handle data_dir) {
    bp::Message m;
    if (descriptor_errno(code)) {
        m.lit("The process ran out of file descriptors (")
            .str(errno_name(code))
            .lit(
                "): raise its open-file limit (ulimit -n) or lower n_jobs, then restart the "
                "search.");
    } else if (disk_errno(code)) {
        m.lit("The disk is full (")
            .str(errno_name(code))
            .lit("): free space in the data directory");
        if (!data_dir.is_none()) m.lit(" ").str(bp::builtin("repr")(bp::str_of(data_dir)));
        m.lit(", then restart the search.");
    } else {
        // The memory's advice is built where the memory rule is (below).
        return memory_advice(errno_name(code), 0);
    }
    return m.build();
}

double machine_fault_give_up_seconds() {
    try {
        return nb::cast<double>(bp::builtin("float")(glob("DATA_FAULT_GIVE_UP_SECONDS")));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return 600.0;
    }
}

bool counted_line_locked(nb::handle self, nb::handle kind, nb::handle line) {
    nb::dict lines = counted_lines(self);
    nb::object entry = lines.attr("get")(kind, nb::none());
    if (!nb::isinstance<nb::list>(entry) || nb::len(entry) != 4) {
        nb::list fresh;
        fresh.append(line);
        fresh.append(nb::int_(1));
        fresh.append(line);
        fresh.append(nb::bool_(false));
        lines[kind] = fresh;
        self.attr("_errors").attr("append")(line);
        return true;
    }
    nb::list e = nb::borrow<nb::list>(entry);
    long long count = nb::cast<long long>(e[1]) + 1;
    // A cause back after it was over is said as it is now.
    nb::object base = bp::truthy(e[3]) ? nb::borrow(line) : nb::object(e[0]);
    nb::object text = counted_text(base, count);
    replace_line(self, e[2], text);
    e[0] = base;
    e[1] = nb::int_(count);
    e[2] = text;
    e[3] = nb::bool_(false);
    return false;
}

bool counted_line(nb::handle self, nb::handle kind, nb::handle line) {
    return locked(self.attr("_lock"), [&] { return counted_line_locked(self, kind, line); });
}

bool counted_line_over_locked(nb::handle self, nb::handle kind, nb::handle over_line) {
    nb::object entry = counted_lines(self).attr("get")(kind, nb::none());
    if (!nb::isinstance<nb::list>(entry) || nb::len(entry) != 4) return false;
    nb::list e = nb::borrow<nb::list>(entry);
    if (bp::truthy(e[3])) return false;
    nb::object text = counted_text(over_line, nb::cast<long long>(e[1]));
    replace_line(self, e[2], text);
    e[2] = text;
    e[3] = nb::bool_(true);
    return true;
}

void counted_line_over(nb::handle self, nb::handle kind, nb::handle over_line) {
    locked(self.attr("_lock"), [&] { counted_line_over_locked(self, kind, over_line); });
}

nb::object fault_clock() { return bp::call_cached("time.strftime", nb::str("%Y-%m-%d %H:%M:%S")); }

void counted_line_forget_locked(nb::handle self, nb::handle kind) {
    nb::dict lines = counted_lines(self);
    nb::object entry = lines.attr("get")(kind, nb::none());
    if (entry.is_none()) return;
    lines.attr("pop")(kind, nb::none());
    if (!nb::isinstance<nb::list>(entry) || nb::len(entry) != 4) return;
    nb::object errors = self.attr("_errors");
    nb::object text = nb::borrow<nb::list>(entry)[2];
    if (!PyList_Check(errors.ptr())) return;
    for (Py_ssize_t i = PyList_GET_SIZE(errors.ptr()); i-- > 0;) {
        if (PyList_GET_ITEM(errors.ptr(), i) != text.ptr()) continue;
        if (PySequence_DelItem(errors.ptr(), i) != 0) throw nb::python_error();
        return;
    }
}

}  // namespace brindlecap::search::handle

// ------------------------------------------------------------ out of memory
//
// The search's rule for memory, in one place: what an error under an
// evaluation says of the memory (a MemoryError, the memory check that could
// not read it), whose fault a MemoryError is (the machine's while every graph
// meets it, the graph's own once another graph goes through and it does not:
// the counts below, which the wait of data_faults.cpp keeps and the worker
// reads), the line of a graph judged so, and the advice and account a search
// ends with when memory is what it ran out of.

namespace brindlecap::search::handle {

// The message of an error of the evaluation's memory check, which could
// not read the system's memory ("psutil.virtual_memory() failed", or its
// figure below 0): told by the error's exact type and its own message, never
// by running code of the error's. Invalid for any other error.
nb::object memory_check_message(nb::handle exc) {
    static const nb::str prefix("psutil.virtual_memory()");
    if (Py_TYPE(exc.ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError))
        return nb::object();
    nb::object args = attr_or_none(exc, "args");
    if (!PyTuple_CheckExact(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 1) return nb::object();
    nb::object text = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    if (!PyUnicode_Check(text.ptr())) return nb::object();
    Py_ssize_t starts = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) throw nb::python_error();
    return starts == 1 ? text : nb::object();
}

namespace {

// The memory the system reports available now, in GB (2^30 bytes), or a
// negative figure when it cannot be read (no psutil, or its read failed).
double available_memory_gb() {
    try {
        nb::object psutil = bp::import("psutil");
        return nb::cast<double>(
                   bp::builtin("float")(psutil.attr("virtual_memory")().attr("available"))) /
               1073741824.0;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return -1.0;
    }
}

// Below this much available memory, freeing memory is what helps.
constexpr double kShortMemoryGb = 1.0;

long long search_jobs(nb::handle self) {
    nb::object jobs = attr_or_none(self, "_n_jobs");
    return PyLong_CheckExact(jobs.ptr()) ? nb::cast<long long>(jobs) : 0;
}

// ", or lower n_jobs (now 3)" where the search runs several jobs; where it
// is not known how many, the advice names n_jobs without a figure.
void lower_jobs(bp::Message& m, long long jobs, const char* joint) {
    if (jobs == 1) return;
    m.lit(joint).lit("lower n_jobs");
    if (jobs > 1) m.lit(" (now ").num(jobs).lit(")");
}

}  // namespace

// That error, found on the error or on those it was raised from; invalid
// when there is none.
nb::object memory_check_failure(nb::handle exc) {
    nb::object at = nb::borrow(exc);
    for (int depth = 0; depth < 8 && !at.is_none(); ++depth) {
        if (memory_check_message(at).is_valid()) return at;
        nb::object next = attr_or_none(at, "__cause__");
        if (next.is_none()) next = attr_or_none(at, "__context__");
        at = next;
    }
    return nb::object();
}

// A MemoryError by its type and its own message, read from its arguments
// (no code of the error's runs; the message is cut, as it may name what the
// graph holds).
nb::object memory_error_text(nb::handle oom) {
    bp::Message m;
    m.str(bp::cut_type_name(Py_TYPE(oom.ptr())));
    nb::object args = attr_or_none(oom, "args");
    if (PyTuple_CheckExact(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) >= 1) {
        PyObject* first = PyTuple_GET_ITEM(args.ptr(), 0);
        if (PyUnicode_Check(first) && PyUnicode_GET_LENGTH(first) > 0)
            m.lit(": ").str(bp::cut_text(nb::handle(first), bp::kMostNameChars));
    }
    return m.build();
}

long long memory_stops(nb::handle self) {
    return nb::cast<long long>(bp::getattr_or(self, "_memory_stops", nb::int_(0)));
}

bool memory_evidence(nb::handle self, long long stop) {
    return stop > 0 &&
           nb::cast<long long>(bp::getattr_or(self, "_memory_through", nb::int_(0))) >= stop;
}

void own_memory_verdict(nb::handle self, nb::handle err) {
    nb::object oom = memory_error_of(err);
    nb::object line = bp::Message()
                          .lit(
                              "A candidate ran out of memory again while others were "
                              "evaluated, and is recorded as failed: ")
                          .str(memory_error_text(oom.is_valid() ? oom : nb::borrow(err)))
                          .build();
    if (counted_line(self, nb::str("memory:own"), line)) log("warning", "%s", line);
}

void init_memory_rule(nb::handle self) {
    // Whether the graphs not stopped may be evaluated while a wait on a
    // MemoryError lasts, how many graphs a MemoryError has stopped, and the
    // most of those stops that an evaluation which went through had begun
    // after; the latest graph that went through, for a try of the memory's own.
    nb::setattr(self, "_data_fault_probe", nb::bool_(false));
    nb::setattr(self, "_memory_stops", nb::int_(0));
    nb::setattr(self, "_memory_through", nb::int_(0));
    nb::setattr(self, "_memory_probe_graph", nb::none());
}

nb::object memory_advice(nb::handle what, long long jobs) {
    bp::Message m;
    m.lit("The system ran out of memory (").str(what).lit("): free memory");
    lower_jobs(m, jobs, " or ");
    m.lit(", then restart the search.");
    return m.build();
}

MemoryEnd memory_end(nb::handle self, nb::handle state, double lasted) {
    MemoryEnd end;
    const long long jobs = search_jobs(self);
    bool unreadable = !bp::truthy(state.attr("get")("named", false)) &&
                      !bp::truthy(state.attr("get")("memory_error", false));
    if (unreadable) {
        // The check's own account (that there is too little free memory)
        // would say what the search never found out.
        end.advice = nb::str(
            "The search could not read the system's free memory "
            "(psutil.virtual_memory() failed): restart the search once it can.");
        end.description = nb::str(
            "The search could not read the system's free memory, so it could not tell whether "
            "there is enough to go on.");
        return end;
    }
    if (bp::truthy(state.attr("get")("named", false))) {
        // The system itself said so (ENOMEM): its own account stands.
        int code = nb::cast<int>(state["errno"]);
        end.advice = memory_advice(
            bp::str_of(bp::cached("errno.errorcode").attr("get")(nb::int_(code), nb::int_(code))),
            jobs);
        return end;
    }
    // Every graph tried for the while ran out of memory (MemoryError), the
    // one that could not be set aside included: what the search saw is that,
    // and the memory the system reports now, which says whether freeing
    // memory is what helps or a limit of the process's own.
    long long tried = nb::cast<long long>(bp::getattr_or(self, "_data_fault_held", nb::int_(0)));
    double available = available_memory_gb();
    nb::object gb =
        available < 0.0 ? nb::object() : bp::builtin("format")(nb::float_(available), ".1f");
    bp::Message d;
    d.lit("Every candidate the search tried ran out of memory (MemoryError) for ")
        .num(static_cast<long long>(lasted))
        .lit(" s");
    if (tried > 0)
        d.lit(" (")
            .num(tried)
            .lit(tried == 1 ? " candidate" : " candidates")
            .lit(", none went through)");
    if (gb.is_valid()) d.lit(", while the system reported ").str(gb).lit(" GB of memory available");
    d.lit(".");
    end.description = d.build();
    bp::Message a;
    a.lit("The candidates ran out of memory (MemoryError): ");
    if (gb.is_valid() && available < kShortMemoryGb) {
        a.lit("free memory");
        lower_jobs(a, jobs, " or ");
    } else {
        if (gb.is_valid()) a.lit("the system reports ").str(gb).lit(" GB available, so ");
        a.lit(
            "a limit on the process's memory (ulimit -v, a container's or cgroup's limit) or "
            "candidates that need more than it allows are the likely cause: raise the limit or "
            "have the template propose smaller graphs");
        lower_jobs(a, jobs, ", or ");
    }
    a.lit(", then restart the search.");
    end.advice = a.build();
    return end;
}

}  // namespace brindlecap::search::handle

namespace brindlecap::search {

int evaluation_machine_fault(nb::handle exc) {
    if (bp::is_instance(exc, handle::glob("BackgroundInfrastructureError"))) return 0;
    int code = handle::machine_errno(exc);
    if (code != 0) return code;
    if (handle::memory_check_failure(exc).is_valid()) return ENOMEM;
    return memory_error_of(exc).is_valid() ? ENOMEM : 0;
}

nb::object memory_error_of(nb::handle exc) {
    nb::object at = nb::borrow(exc);
    for (int depth = 0; depth < 8 && !at.is_none(); ++depth) {
        if (PyExceptionInstance_Check(at.ptr()) &&
            PyType_IsSubtype(Py_TYPE(at.ptr()), reinterpret_cast<PyTypeObject*>(PyExc_MemoryError)))
            return at;
        nb::object next = handle::attr_or_none(at, "__cause__");
        if (next.is_none()) next = handle::attr_or_none(at, "__context__");
        at = next;
    }
    return nb::object();
}

}  // namespace brindlecap::search
