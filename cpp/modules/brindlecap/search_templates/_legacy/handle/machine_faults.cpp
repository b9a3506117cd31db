// What counts as a fault of the machine under the search's own work, and
// what such a fault says and advises.

#include "machine_faults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common.hpp"
#include "memory_rule.hpp"

namespace brindlecap::search::handle {

namespace {

bool machine_code(int code) {
    return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS ||
           code == ENOSPC || code == EDQUOT;
}

// SQLite's primary result codes that are the machine's: the disk (or the
// database file's room on it) full, memory gone.
constexpr int kSqliteNomem = 7;
// The store locked by another connection for longer than the connection's
// own wait for it (its busy timeout).
constexpr int kSqliteBusy = 5;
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
        if (primary == kSqliteBusy) return kStoreLocked;
    } else {
        nb::object said = bp::str_of(exc);
        if (bp::truthy(said.attr("startswith")("database or disk is full"))) return ENOSPC;
        if (bp::truthy(said.attr("startswith")("database is locked"))) return kStoreLocked;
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

// An extension module the loader could not map for want of the process's
// descriptors or the system's memory: the loader gives its errno only in its
// words ("<path>: cannot open shared object file: Too many open files").
int import_machine_errno(nb::handle exc) {
    nb::object text = bp::getattr_or(exc, "msg", nb::none());
    if (!PyUnicode_Check(text.ptr())) return 0;
    for (int code : {EMFILE, ENFILE, ENOMEM}) {
        nb::object tail = nb::str("cannot open shared object file: ") +
                          bp::str_of(bp::call_cached("os.strerror", nb::int_(code)));
        if (bp::truthy(text.attr("endswith")(tail))) return code;
    }
    return 0;
}

int own_machine_errno(nb::handle exc, nb::handle store) {
    if (bp::is_instance(exc, PyExc_ImportError)) return import_machine_errno(exc);
    if (bp::is_instance(exc, PyExc_OSError)) {
        nb::object n = bp::getattr_or(exc, "errno", nb::none());
        if (!PyLong_CheckExact(n.ptr())) return 0;
        long code = PyLong_AsLong(n.ptr());
        if (code == -1 && PyErr_Occurred()) throw nb::python_error();
        return machine_code(static_cast<int>(code)) ? static_cast<int>(code) : 0;
    }
    if (bp::is_instance(exc, bp::resolve("sqlite3.Error"))) return sqlite_machine_errno(exc, store);
    if (PyUnicode_Check(bp::getattr_or(exc, "brindlecap_store_locked", nb::none()).ptr()))
        return kPostgresLocked;
    if (PyUnicode_Check(bp::getattr_or(exc, "brindlecap_store_lost", nb::none()).ptr()))
        return kPostgresLost;
    return 0;
}

// What the PostgreSQL store's last lost connection (or refused new one) said.
nb::object postgres_loss_said() {
    return bp::str_of(bp::call_cached("brindlecap._tracking_db.last_connection_loss"));
}

// What the PostgreSQL store's last refused statement said of the session
// holding its lock.
nb::object postgres_lock_said() {
    return bp::str_of(bp::call_cached("brindlecap._tracking_db.last_lock_wait"));
}

// The tracking store a lock is held on: the data directory's, else the
// first SQLite store the process has open; None when none is known.
nb::object locked_store(nb::handle data_dir) {
    if (!data_dir.is_none())
        return bp::call_cached("os.path.join",
                               bp::call_cached("os.path.expanduser", bp::str_of(data_dir)),
                               nb::str("tracking.db"));
    nb::list stores = open_stores();
    if (nb::len(stores) > 0) return nb::borrow(stores[0]);
    return nb::none();
}

nb::object the_locked_store(nb::handle data_dir) {
    nb::object store = locked_store(data_dir);
    bp::Message m;
    m.lit("the tracking store");
    if (!store.is_none()) m.lit(" ").str(bp::builtin("repr")(bp::str_of(store)));
    return m.build();
}

}  // namespace

bool store_locked(int code) { return code == kStoreLocked || code == kPostgresLocked; }
bool store_held(int code) { return store_locked(code) || code == kPostgresLost; }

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

bool disk_errno(int code) { return code == ENOSPC || code == EDQUOT; }
bool descriptor_errno(int code) { return code == EMFILE || code == ENFILE; }

nb::object machine_text(int code, nb::handle data_dir) {
    bp::Message m;
    if (code == kPostgresLocked) return postgres_lock_said();
    if (code == kPostgresLost) return postgres_loss_said();
    if (store_locked(code))
        return m.lit("SQLITE_BUSY: another connection holds a write lock on ")
            .str(the_locked_store(data_dir))
            .build();
    m.str(errno_name(code)).lit(": ").str(bp::call_cached("os.strerror", nb::int_(code)));
    if (disk_errno(code) && !data_dir.is_none())
        m.lit(" in the data directory ").str(bp::builtin("repr")(bp::str_of(data_dir)));
    return m.build();
}

nb::object locked_description(nb::handle data_dir) {
    if (bp::truthy(bp::call_cached("brindlecap._tracking_db.postgres_url")))
        return bp::Message()
            .lit("Another PostgreSQL session held a lock on the tracking store for too long (")
            .str(postgres_lock_said())
            .lit("): end that session's transaction, then search again.")
            .build();
    return bp::Message()
        .lit("Another connection held a write lock on ")
        .str(the_locked_store(data_dir))
        .lit(
            " for too long (another program with it open, such as a database browser with a "
            "change not yet written): commit or undo that change, or close the program, then "
            "search again.")
        .build();
}

const char* machine_error_code(int code) {
    if (store_locked(code)) return "DATABASE_LOCKED";
    if (code == kPostgresLost) return "DATABASE_WRITE_FAILED";
    if (disk_errno(code)) return "DISK_FULL";
    if (code == ENOMEM || code == ENOBUFS) return "OUT_OF_MEMORY";
    return "BACKGROUND_TASK_FAILED";
}

nb::object machine_advice(int code, nb::handle data_dir) {
    bp::Message m;
    if (code == kPostgresLost) {
        m.lit("The tracking store's PostgreSQL server could not be reached (")
            .str(postgres_loss_said())
            .lit(
                "): start the server, or set BRINDLECAP_DB_URL to one that answers, then restart "
                "the search.");
    } else if (code == kPostgresLocked) {
        m.lit("Another PostgreSQL session holds a lock on the tracking store (")
            .str(postgres_lock_said())
            .lit("): end that session's transaction, then restart the search.");
    } else if (store_locked(code)) {
        nb::object store = the_locked_store(data_dir);
        m.lit("Another connection holds a write lock on ")
            .str(store)
            .lit(
                " (another program with it open, such as a database browser with a change not "
                "yet written): commit or undo that change, or close the program, then restart "
                "the search.");
    } else if (descriptor_errno(code)) {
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

}  // namespace brindlecap::search::handle

namespace brindlecap::search {

int evaluation_machine_fault(nb::handle exc) {
    if (bp::is_instance(exc, handle::glob("BackgroundInfrastructureError"))) return 0;
    int code = handle::machine_errno(exc);
    if (code != 0) return code;
    if (handle::memory_check_failure(exc).is_valid()) return ENOMEM;
    return memory_error_of(exc).is_valid() ? ENOMEM : 0;
}
}  // namespace brindlecap::search
