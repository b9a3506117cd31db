// Faults of the machine under the search's own work, and the counted lines
// of the search's errors.

#include "machine_faults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../submission/backoff.hpp"
#include "../tracebacks.hpp"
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

bool counted_line_locked(nb::handle self, nb::handle kind, nb::handle line, long long times) {
    if (times < 1) return false;
    nb::dict lines = counted_lines(self);
    nb::object entry = lines.attr("get")(kind, nb::none());
    if (!nb::isinstance<nb::list>(entry) || nb::len(entry) != 4) {
        nb::object text = counted_text(line, times);
        nb::list fresh;
        fresh.append(line);
        fresh.append(nb::int_(times));
        fresh.append(text);
        fresh.append(nb::bool_(false));
        lines[kind] = fresh;
        self.attr("_errors").attr("append")(text);
        return true;
    }
    nb::list e = nb::borrow<nb::list>(entry);
    long long count = nb::cast<long long>(e[1]) + times;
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

// ------------------------------------------------------------ causes that repeat in the log

namespace {

// One cause the search has logged: its level, the headline of its latest
// repeat, how many times it came and how many of those a line has said.
struct LoggedCause {
    std::string level;
    nb::object line;
    long long count = 0;
    long long said = 0;
    double said_at = 0.0;          // when its last line was written (monotonic clock)
    unsigned long long first = 0;  // the order in which the causes came first
};

// The handle's logged causes (its `_logged_causes`), changed under its `_lock`.
struct LoggedCauses {
    std::unordered_map<std::string, LoggedCause> causes;
    unsigned long long came = 0;
};

constexpr const char* kLoggedCapsule = "brindlecap.search.logged_causes";

LoggedCauses& logged_causes(nb::handle self) {
    nb::object held = attr_or_none(self, "_logged_causes");
    if (PyCapsule_IsValid(held.ptr(), kLoggedCapsule))
        return *static_cast<LoggedCauses*>(PyCapsule_GetPointer(held.ptr(), kLoggedCapsule));
    auto fresh = std::make_unique<LoggedCauses>();
    nb::capsule capsule(fresh.get(), kLoggedCapsule,
                        [](void* p) noexcept { delete static_cast<LoggedCauses*>(p); });
    LoggedCauses* kept = fresh.release();
    nb::setattr(self, "_logged_causes", capsule);
    return *kept;
}

// A cause's key: its text, every character of it (a lone surrogate too).
std::string cause_key(nb::handle kind) {
    nb::object text = bp::str_of(kind);
    PyObject* raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (raw == nullptr) throw nb::python_error();
    nb::object bytes = nb::steal(raw);
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

int log_level_number(const std::string& level) {
    if (level == "debug") return 10;
    if (level == "info") return 20;
    if (level == "warning") return 30;
    if (level == "error") return 40;
    return 50;
}

struct DueLine {
    std::string level;
    nb::object text;
};

// The cause's count line, its repeats said by it from now.
DueLine say_count(LoggedCause& cause, double now) {
    cause.said = cause.count;
    cause.said_at = now;
    return DueLine{cause.level, counted_text(cause.line, cause.count)};
}

// Room for one more cause: those all of whose repeats are said go first,
// the oldest first; else the oldest is said and goes.
void make_room_locked(LoggedCauses& all, double now, std::vector<DueLine>& out) {
    if (all.causes.size() < kMostLoggedCauses) return;
    auto oldest = all.causes.end();
    auto oldest_said = all.causes.end();
    for (auto it = all.causes.begin(); it != all.causes.end(); ++it) {
        if (oldest == all.causes.end() || it->second.first < oldest->second.first) oldest = it;
        if (it->second.count == it->second.said &&
            (oldest_said == all.causes.end() || it->second.first < oldest_said->second.first))
            oldest_said = it;
    }
    if (oldest_said != all.causes.end()) {
        all.causes.erase(oldest_said);
        return;
    }
    out.push_back(say_count(oldest->second, now));
    all.causes.erase(oldest);
}

void write_lines(const std::vector<DueLine>& lines) {
    for (const DueLine& line : lines) log(line.level.c_str(), "%s", line.text);
}

}  // namespace

void log_counted(nb::handle self, const char* level, nb::handle kind, nb::handle line,
                 nb::handle full) {
    if (!bp::truthy(glob("logger").attr("isEnabledFor")(log_level_number(level)))) return;
    const std::string key = cause_key(kind);
    const double now = monotonic();
    bool first = false;
    std::vector<DueLine> due;
    locked(self.attr("_lock"), [&] {
        LoggedCauses& all = logged_causes(self);
        auto found = all.causes.find(key);
        if (found == all.causes.end()) {
            make_room_locked(all, now, due);
            LoggedCause cause;
            cause.level = level;
            cause.line = nb::borrow(line);
            cause.count = cause.said = 1;
            cause.said_at = now;
            cause.first = ++all.came;
            all.causes.emplace(key, std::move(cause));
            first = true;
            return;
        }
        LoggedCause& cause = found->second;
        cause.line = nb::borrow(line);
        ++cause.count;
        if (now - cause.said_at >= kLogRepeatsEverySeconds) due.push_back(say_count(cause, now));
    });
    write_lines(due);
    if (first) log(level, "%s", full.is_valid() ? full : line);
}

namespace {

// A report's cause: from its innermost frame on (that frame's place and
// source line, then the error's type and text).
nb::object innermost(nb::handle where) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(where.ptr());
    Py_ssize_t at = PyUnicode_Find(where.ptr(), nb::str("\n  File \"").ptr(), 0, size, -1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return nb::borrow(where);
    nb::object part = nb::steal(PyUnicode_Substring(where.ptr(), at, size));
    if (!part.is_valid()) throw nb::python_error();
    return part;
}

}  // namespace

void log_counted_report(nb::handle self, const char* level, const char* kind, nb::handle headline,
                        nb::handle where) {
    log_counted(self, level, bp::Message().lit(kind).lit(":").str(innermost(where)).build(),
                headline, bp::Message().str(headline).lit("\n").str(where).build());
}

void log_counted_traceback(nb::handle self, const char* level, const char* event, nb::handle err) {
    if (!bp::truthy(glob("logger").attr("isEnabledFor")(log_level_number(level)))) return;
    nb::object text = error_text(err);
    nb::object where = traceback_lines(err, text);
    // Written in full as log_exc writes it: the event, then the traceback.
    log_counted(self, level, bp::Message().lit(event).lit(":").str(innermost(where)).build(),
                bp::Message()
                    .lit(event)
                    .lit(": ")
                    .str(bp::cut_type_name(Py_TYPE(err.ptr())))
                    .lit(": ")
                    .str(text)
                    .build(),
                bp::Message().lit(event).lit("\n").str(where).build());
}

void log_counted_due(nb::handle self, bool all_now) {
    nb::object held = attr_or_none(self, "_logged_causes");
    if (!PyCapsule_IsValid(held.ptr(), kLoggedCapsule)) return;
    const double now = monotonic();
    std::vector<DueLine> due;
    locked(self.attr("_lock"), [&] {
        for (auto& [key, cause] : logged_causes(self).causes)
            if (cause.count > cause.said &&
                (all_now || now - cause.said_at >= kLogRepeatsEverySeconds))
                due.push_back(say_count(cause, now));
    });
    write_lines(due);
}

// ------------------------------------------------------------ the wait on a fault of the machine

namespace {

// The rules of each path, in the order of MachinePath.
constexpr MachinePathRules kPathRules[] = {
    {"submission", "Submission", "the search waits and tries again", "the steps go through again",
     "send", nullptr, true},
    {"polling", "Polling", "the search waits and tries again", "the steps go through again",
     "poll_status", "update_submission_status", true},
    {"era", "Era poll", "the search polls again", "the polls go through again", nullptr, nullptr,
     false},
};
constexpr int kPaths = 3;

int index_of(MachinePath path) { return static_cast<int>(path); }

// Every path's wait, and what the search has read of the era poll's
// account, held by the handle (its `_machine_waits`) and changed under its
// `_lock`.
struct MachineWaits {
    std::optional<MachineWait> wait[kPaths];
    bool given_up = false;  // a wait was given up on: every other wait leaves too
    bool era_seen = false;  // the era poll's account has been looked at
    long long era_failed_seen = 0, era_through_seen = 0;
};

constexpr const char* kWaitsCapsule = "brindlecap.search.machine_waits";

MachineWaits* find_waits(nb::handle self) {
    nb::object held = attr_or_none(self, "_machine_waits");
    if (!PyCapsule_IsValid(held.ptr(), kWaitsCapsule)) return nullptr;
    return static_cast<MachineWaits*>(PyCapsule_GetPointer(held.ptr(), kWaitsCapsule));
}

MachineWaits& waits_of(nb::handle self) {
    if (MachineWaits* found = find_waits(self)) return *found;
    auto fresh = std::make_unique<MachineWaits>();
    nb::capsule held(fresh.get(), kWaitsCapsule,
                     [](void* p) noexcept { delete static_cast<MachineWaits*>(p); });
    MachineWaits* kept = fresh.release();
    nb::setattr(self, "_machine_waits", held);
    return *kept;
}

// The calling thread's path scope (MachinePathScope), -1 for none.
thread_local int t_path_scope = -1;

nb::object wait_kind(MachinePath path, nb::handle text) {
    return bp::Message()
        .lit("machine:")
        .lit(machine_path_rules(path).component)
        .lit(":")
        .str(text)
        .build();
}

nb::object wait_line(MachinePath path, nb::handle text) {
    const MachinePathRules& rules = machine_path_rules(path);
    return bp::Message()
        .lit(rules.title)
        .lit(" failed on an error of the system: ")
        .str(text)
        .lit(" (since ")
        .str(fault_clock())
        .lit("); ")
        .lit(rules.meanwhile)
        .build();
}

// The path's wait on `code` (`text`) counted `times` more on its line,
// begun now when the path had none; under `_lock`. True when the line is new.
bool count_wait_locked(nb::handle self, MachinePath path, int code, nb::handle text,
                       long long times, double now, bool own) {
    std::optional<MachineWait>& slot = waits_of(self).wait[index_of(path)];
    if (!slot) {
        slot.emplace();
        slot->since = now;
    }
    MachineWait& wait = *slot;
    wait.code = code;
    wait.text = nb::borrow(text);
    wait.kind = wait_kind(path, text);
    wait.last_failure = now;
    wait.own = wait.own || own;
    return counted_line_locked(self, wait.kind, wait_line(path, text), times);
}

// The path's wait is over: its line says so, and a path that waits tries
// at its first pause again, its back-off of other failures started over.
void end_wait_locked(nb::handle self, MachinePath path) {
    std::optional<MachineWait>& slot = waits_of(self).wait[index_of(path)];
    if (!slot) return;
    MachineWait wait = std::move(*slot);
    slot.reset();
    const MachinePathRules& rules = machine_path_rules(path);
    counted_line_over_locked(self, wait.kind,
                             bp::Message()
                                 .lit(rules.title)
                                 .lit(" fault of the system over at ")
                                 .str(fault_clock())
                                 .lit(", ")
                                 .lit(rules.through)
                                 .lit(": ")
                                 .str(wait.text)
                                 .build());
    if (!rules.waits) return;
    std::string base = std::string("_") + rules.component;
    nb::setattr(self, (base + "_backoff_seconds").c_str(), nb::float_(backoff::kFirstSeconds));
    nb::setattr(self, (base + "_backoff_until").c_str(), nb::float_(0.0));
}

// A step of `path` went through (see machine_step_through).
void step_through_locked(nb::handle self, MachinePath path, bool own, double began) {
    MachineWaits* all = find_waits(self);
    if (all == nullptr) return;
    const std::optional<MachineWait>& slot = all->wait[index_of(path)];
    if (!slot) return;
    // Another step's success says nothing of the step that failed; nor does
    // the step's own, when a part of it failed again meanwhile.
    if (!own && slot->own) return;
    if (slot->last_failure >= began) return;
    end_wait_locked(self, path);
}

}  // namespace

const MachinePathRules& machine_path_rules(MachinePath path) { return kPathRules[index_of(path)]; }

bool machine_path_named(nb::handle component, MachinePath& path) {
    for (int i = 0; i < kPaths; ++i) {
        if (!kPathRules[i].waits) continue;
        if (bp::compare(component, nb::str(kPathRules[i].component), Py_EQ)) {
            path = static_cast<MachinePath>(i);
            return true;
        }
    }
    return false;
}

MachinePath machine_path_here(MachinePath path) {
    if (path == MachinePath::Submission && t_path_scope >= 0)
        return static_cast<MachinePath>(t_path_scope);
    return path;
}

MachinePathScope::MachinePathScope(MachinePath path) : outer_(t_path_scope) {
    t_path_scope = index_of(path);
}
MachinePathScope::~MachinePathScope() { t_path_scope = outer_; }

void machine_wait_failure(nb::handle self, MachinePath path, nb::handle exc, int code,
                          nb::handle message, bool backoff, bool own) {
    const MachinePathRules& rules = machine_path_rules(path);
    nb::object data_dir = attr_or_none(self, "_data_dir");
    nb::object text = machine_text(code, data_dir);
    nb::object line;
    double now = monotonic(), limit = machine_fault_give_up_seconds();
    double lasted = 0.0;
    bool fresh = false, give_up = false, leave = false;
    std::string base = std::string("_") + rules.component;
    locked(self.attr("_lock"), [&] {
        nb::setattr(self, "_crash_count", self.attr("_crash_count") + nb::int_(1));
        fresh = count_wait_locked(self, path, code, text, 1, now, own);
        MachineWaits& all = waits_of(self);
        MachineWait& wait = *all.wait[index_of(path)];
        if (fresh) line = wait_line(path, text);
        // The pause before the next try, doubling up to the longest.
        const double pause = wait.pause;
        wait.pause = std::min(pause * 2.0, kMachineLongestPause);
        wait.next_try = now + pause;
        if (backoff) {
            if (path == MachinePath::Submission)
                nb::setattr(self, "_submission_backoff", nb::bool_(true));
            nb::setattr(self, (base + "_backoff_seconds").c_str(), nb::float_(pause));
            nb::setattr(self, (base + "_backoff_until").c_str(), nb::float_(now + pause));
        }
        lasted = now - wait.since;
        if (all.given_up) {
            leave = true;
        } else if (lasted >= limit) {
            all.given_up = true;
            give_up = leave = true;
        }
        // A search whose template has ended still sends what it queued: only
        // a stop or a fatal error ends the wait.
        if (!self.attr("_fatal_error").is_none() || is_set(self.attr("_stop_event"))) leave = true;
    });
    if (fresh) log("warning", "%s", line);
    log("debug", "%s", message);
    if (give_up)
        set_fatal_error(self, nb::str(machine_error_code(code)), machine_advice(code, data_dir),
                        bp::Message()
                            .lit(rules.title)
                            .lit(" failed on an error of the system for ")
                            .num(static_cast<long long>(lasted))
                            .lit(" s: ")
                            .str(text)
                            .lit("; the search has ended")
                            .build());
    if (leave)
        bp::raise_from(glob("BackgroundInfrastructureError"),
                       bp::Message()
                           .lit(rules.component)
                           .lit(" stopped on an error of the system: ")
                           .str(text)
                           .build(),
                       exc);
}

double machine_wait_left(nb::handle self, MachinePath path) {
    if (find_waits(self) == nullptr) return 0.0;
    return locked(self.attr("_lock"), [&] {
        MachineWaits* all = find_waits(self);
        if (all == nullptr) return 0.0;
        const std::optional<MachineWait>& slot = all->wait[index_of(path)];
        if (!slot) return 0.0;
        return std::max(0.0, slot->next_try - monotonic());
    });
}

void machine_step_through_locked(nb::handle self, const char* component, bool own, double began) {
    MachinePath path;
    if (!machine_path_named(nb::str(component), path)) return;
    MachinePath here = machine_path_here(path);
    step_through_locked(self, here, own, began);
    // A step of the submission path that the polling pass took (a held
    // receipt recorded) is the same step as the submission path's own
    // tries of it: its success is the submission path's too.
    if (here != path) step_through_locked(self, path, own, began);
}

void machine_step_through(nb::handle self, const char* component, bool own, double began) {
    if (find_waits(self) == nullptr) return;
    locked(self.attr("_lock"), [&] { machine_step_through_locked(self, component, own, began); });
}

bool machine_failed_since(nb::handle self, const char* component, double began) {
    MachinePath path;
    if (!machine_path_named(nb::str(component), path)) return false;
    path = machine_path_here(path);
    if (find_waits(self) == nullptr) return false;
    return locked(self.attr("_lock"), [&] {
        MachineWaits* all = find_waits(self);
        if (all == nullptr) return false;
        const std::optional<MachineWait>& slot = all->wait[index_of(path)];
        return slot.has_value() && slot->last_failure >= began;
    });
}

bool read_era_polls(nb::handle manager, EraPolls& out) {
    if (manager.is_none()) return false;
    nb::object polls = bp::getattr_or(manager, "_era_polls", nb::none());
    if (polls.is_none()) return false;
    nb::object failed = bp::getattr_or(polls, "failed", nb::none());
    nb::object through = bp::getattr_or(polls, "through", nb::none());
    if (!PyLong_CheckExact(failed.ptr()) || !PyLong_CheckExact(through.ptr())) return false;
    out.failed = PyLong_AsLongLong(failed.ptr());
    out.through = PyLong_AsLongLong(through.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out.last_error = bp::getattr_or(polls, "last_error", nb::none());
    out.last_went_through = bp::truthy(bp::getattr_or(polls, "last_went_through", nb::bool_(true)));
    return true;
}

void note_era_polls(nb::handle self, const EraPolls& now) {
    long long failed = 0, through = 0;
    bool first = locked(self.attr("_lock"), [&] {
        MachineWaits& all = waits_of(self);
        bool was_seen = all.era_seen;
        failed = now.failed - all.era_failed_seen;
        through = now.through - all.era_through_seen;
        all.era_seen = true;
        all.era_failed_seen = now.failed;
        all.era_through_seen = now.through;
        return !was_seen;
    });
    // The polls made before the search looked are not its own.
    if (first) return;
    int code = 0;
    nb::object text;
    // The poll itself is the sync manager's, which polls again: nothing is
    // lost meanwhile, and the search does not end on it. Other failures of
    // the poll are the manager's to log.
    if (failed > 0 && !now.last_error.is_none()) {
        code = machine_errno(now.last_error);
        if (code != 0) text = machine_text(code, attr_or_none(self, "_data_dir"));
    }
    locked(self.attr("_lock"), [&] {
        if (code != 0)
            count_wait_locked(self, MachinePath::Era, code, text,
                              std::min(failed, kEraFailuresCountedPerLook), monotonic(), true);
        if (through > 0 && now.last_went_through) end_wait_locked(self, MachinePath::Era);
    });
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
