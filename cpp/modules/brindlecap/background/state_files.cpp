// The state directory and its files: paths, JSON readers and writers, the
// event log, the lock taken around a start, the platform key and the
// worker's environment.

#include <nanobind/stl/string.h>

#include <string>

#include "background.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::background {

namespace bp = brindlecap::py;
using namespace nb::literals;

namespace {

// The two arrays are paired by index: paths_of joins kPathKeys[i] to kFileNames[i], so index 3
// maps event_jsonl_file to events.jsonl. A new entry goes at the same position in both, and the
// loop bound in paths_of must grow with them. The keys are also spelled out as literals where
// paths are read, here and in the worker, so a rename has to reach those too.
const char* const kPathKeys[] = {"pid_file", "heartbeat_file", "status_json_file",
                                 "event_jsonl_file", "worker_log_path"};
const char* const kFileNames[] = {"background.pid", "heartbeat.json", "status.json", "events.jsonl",
                                  "worker.log"};

// Converting the item accessor to nb::object does the lookup here and returns an owned reference;
// a dict without the key raises KeyError.
nb::object path_of(nb::handle paths, const char* key) { return paths[key]; }

nb::object parent_of(nb::handle path) {
    return bp::call_cached("pathlib.Path", path).attr("parent");
}

}  // namespace

// None selects .brindlecap under the home directory; anything else is taken as the directory
// itself. Nothing is created on disk.
nb::object state_dir(nb::handle data_dir) {
    nb::handle path_cls = bp::cached("pathlib.Path");
    nb::object base =
        data_dir.is_none() ? path_cls.attr("home")() / nb::str(".brindlecap") : path_cls(data_dir);
    // The "~" has to be expanded first, since resolve() would take it for an ordinary directory
    // name under the current one. The absolute result stays valid if the process later changes
    // directory.
    return base.attr("expanduser")().attr("resolve")();
}

nb::dict paths_of(nb::handle data_dir) {
    nb::object root = state_dir(data_dir);
    nb::dict out;
    for (int i = 0; i < 5; ++i) out[kPathKeys[i]] = root / nb::str(kFileNames[i]);
    return out;
}

// paths_of puts its files side by side in one root, so the parent of the status file is the state
// directory itself.
nb::object local_root(nb::handle paths) { return parent_of(paths["status_json_file"]); }

// Returns whatever JSON value the file holds, so a list or a number passes through;
// read_json_object is the reader for callers that need a dict. A failed read and malformed text
// both come back as an empty dict, and a caller cannot tell them apart.
nb::object read_json(nb::handle path) {
    nb::object text;
    try {
        // Never opened when it is not a regular file: a FIFO would block the
        // reader, a device is none of the agent's state.
        text = G("read_private_text")(path);
    } catch (nb::python_error& e) {
        if (is_os_error(e)) return nb::dict();
        throw;
    }
    try {
        return bp::call_cached("json.loads", text);
    } catch (nb::python_error& e) {
        if (e.matches(bp::cached("json.JSONDecodeError"))) return nb::dict();
        // A RecursionError is the one error that neither returns nor rethrows here: control leaves
        // the handler and goes on to the warning below.
        if (!e.matches(PyExc_RecursionError)) throw;
    }
    // Nested deeper than the parser goes: as unreadable as any other
    // malformed state file, and named so that it can be found.
    bp::Message msg;
    msg << "state file " << bp::Repr{bp::str_of(path)}
        << " is nested too deeply to parse; it is read as empty";
    G("warnings").attr("warn")(msg.build(), bp::cached("builtins.RuntimeWarning"));
    return nb::dict();
}

nb::object read_json_object(nb::handle path) {
    nb::object value = G("_read_json")(path);
    // A file holding [1] warns with the type name "list" and reads as empty. A file that read_json
    // could not use arrives here as an empty dict already, so it passes without a second warning.
    if (nb::isinstance<nb::dict>(value)) return value;
    bp::Message msg;
    msg << "state file " << bp::Repr{bp::str_of(path)} << " holds no JSON object (";
    msg.str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
    msg << "); it is read as empty";
    G("warnings").attr("warn")(msg.build(), bp::cached("builtins.RuntimeWarning"));
    return nb::dict();
}

void write_json(nb::handle path, nb::handle payload) {
    // Serialising comes before any file work, so a payload that json.dumps rejects raises while
    // the old file is still untouched. Sorted keys give equal payloads equal text, but keys that
    // cannot be compared, such as a string and None, raise TypeError.
    nb::object text = bp::call_cached("json.dumps", payload, "sort_keys"_a = true);
    // stop() on a directory where no worker ever ran still records its
    // snapshot; the directory is made owner-only like the rest of the state.
    G("ensure_private_dir")(parent_of(path));
    G("write_text_private")(path, text);
}

void write_status(nb::handle paths, nb::handle payload) {
    write_json(path_of(paths, "status_json_file"), payload);
}

// The file holds the bare number as text, 4321 for pid 4321, with no JSON and no newline. The
// directory is not prepared here; worker_main calls _touch_state_files first.
void write_pid(nb::handle paths, nb::handle pid) {
    G("write_text_private")(path_of(paths, "pid_file"), bp::str_of(pid));
}

nb::object write_heartbeat(nb::handle paths, nb::handle pid, nb::handle algorithm) {
    nb::dict payload;
    payload["pid"] = pid;
    payload["time"] = now();
    payload["algorithm"] = algorithm;
    write_json(path_of(paths, "heartbeat_file"), payload);
    return payload;
}

void append_event(nb::handle paths, nb::handle event, nb::dict fields) {
    nb::object path = path_of(paths, "event_jsonl_file");
    // Touched before the open below, which would otherwise create a missing file itself, with
    // permissions taken from the umask.
    G("touch_private")(path);
    nb::dict record;
    record["event"] = event;
    record["time"] = now();
    // Merged last, so a field named "event" or "time" replaces the value set above.
    record.attr("update")(fields);
    // json.dumps escapes line breaks inside strings, so the added newline is the only one and each
    // record stays on one physical line.
    nb::object line = bp::call_cached("json.dumps", record, "sort_keys"_a = true) + nb::str("\n");
    nb::object fh = bp::call_cached("io.open", path, "a", "encoding"_a = "utf-8");
    try {
        // One write of one whole line, so concurrent writers never interleave
        // inside a line.
        fh.attr("write")(line);
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    // Buffered text may reach the file only at this point, so a full disk can raise from the close
    // rather than from the write.
    fh.attr("close")();
}

// The directory comes first because the touches need it. Only the two append-only logs are created
// here; the pid, heartbeat and status files appear with their first real content.
void touch_state_files(nb::handle paths) {
    G("ensure_private_dir")(parent_of(path_of(paths, "pid_file")));
    G("touch_private")(path_of(paths, "event_jsonl_file"));
    G("touch_private")(path_of(paths, "worker_log_path"));
}

void clear_evaluation_attempt_marker(nb::handle paths) {
    // The file name is repeated in _evaluation_attempt_marker_path below; the two must stay equal,
    // or the marker cleared is not the one that function names.
    nb::object marker = local_root(paths) / nb::str("last-evaluation-attempt.json");
    try {
        bp::call_cached("os.unlink", marker);
    } catch (nb::python_error& e) {
        // Any operating-system error is ignored: a marker that cannot be
        // removed must not keep a worker from starting.
        if (!is_os_error(e)) throw;
    }
}

// Operating-system errors in the checks and the rename do not reach the caller: a failed check
// returns silently, and a failed rename or touch is recorded as an event. A missing or empty log
// is only touched, with no archive and no event.
static void rotate_worker_log(nb::handle paths, nb::handle previous_pid) {
    nb::object log = bp::call_cached("pathlib.Path", path_of(paths, "worker_log_path"));
    try {
        // exists() is tested first so that stat() is not asked about a missing file.
        if (!truthy(log.attr("exists")()) ||
            nb::cast<long long>(log.attr("stat")().attr("st_size")) == 0) {
            G("touch_private")(log);
            return;
        }
    } catch (nb::python_error& e) {
        if (is_os_error(e)) return;
        throw;
    }
    std::string name = "worker";
    // A previous pid of 4321 gives "worker-pid4321-", then eight date digits, a hyphen, six time
    // digits and ".log"; with None the pid part is left out.
    if (!previous_pid.is_none())
        name += "-pid" + bp::utf8_escaped(bp::str_of(previous_pid), "previous_pid");
    name += "-" + bp::utf8_escaped(bp::call_time("strftime", "%Y%m%d-%H%M%S"), "time stamp");
    name += ".log";
    nb::object archived = log.attr("parent") / nb::str(name.c_str());
    try {
        // The archive stays in the log's own directory. On POSIX a process that still has the log
        // open goes on writing to the renamed file, so rotation belongs before the new worker
        // opens its log.
        log.attr("rename")(archived);
        G("touch_private")(log);
    } catch (nb::python_error& e) {
        if (!is_os_error(e)) throw;
        nb::object exc = bp::caught_value(e);
        nb::dict f;
        f["error"] = error_text(exc);
        f["previous_pid"] = previous_pid;
        append_event(paths, nb::str("worker_log_rotate_failed"), f);
        return;
    }
    nb::dict f;
    // Stored as text because json.dumps in append_event cannot serialise a Path.
    f["archived_path"] = bp::str_of(archived);
    f["previous_pid"] = previous_pid;
    append_event(paths, nb::str("worker_log_rotated"), f);
}

static nb::str detect_platform() {
    nb::object system_name = G("platform").attr("system")().attr("lower")();
    nb::object machine_name = G("platform").attr("machine")().attr("lower")();
    std::string system = bp::utf8_escaped(system_name, "system");
    std::string machine = bp::utf8_escaped(machine_name, "machine");
    // Hosts spell the same architecture differently; the names were lowercased above, so "AMD64"
    // matches too.
    bool x86 = machine == "x86_64" || machine == "amd64";
    bool arm = machine == "aarch64" || machine == "arm64";
    if (system == "linux" && x86) return nb::str("linux_x86_64");
    if (system == "linux" && arm) return nb::str("linux_aarch64");
    if (system == "darwin" && x86) return nb::str("macos_x86_64");
    if (system == "darwin" && arm) return nb::str("macos_arm64");
    // The machine name is not consulted here: every Windows host gets this one key.
    if (system == "windows") return nb::str("windows_amd64");
    // Any other host is named as it names itself, in its own text.
    return bp::Message().str(system_name).lit("_").str(machine_name).build();
}

static nb::dict worker_spawn_env() {
    // os.environ is not a dict, so this is a separate one, and the additions below do not change
    // the environment of the calling process.
    nb::dict env = dict_of(bp::resolve("os.environ"));
    nb::dict defaults = nb::borrow<nb::dict>(G("_WORKER_NATIVE_THREAD_DEFAULTS"));
    for (auto [key, value] : defaults) {
        // A variable the user has already set wins, even when it is set to an empty string.
        if (!env.contains(key)) env[key] = value;
    }
    return env;
}

// The exclusive lock on background.lock, as a context manager object: the
// lock file is opened on entry and the lock released and the file closed on
// exit, whatever the guarded block did.
static nb::object make_lock_class(nb::module_& m) {
    const char* q = "_BackgroundStateLock";
    nb::dict ns;
    ns["__init__"] = bp::method(m, q, "__init__", [](nb::handle self, nb::handle paths) {
        self.attr("_paths") = paths;
        // None means that no lock file is open; __exit__ relies on it.
        self.attr("_fh") = nb::none();
    });
    ns["__enter__"] = bp::method(m, q, "__enter__", [](nb::handle self) {
        nb::object lock_path =
            parent_of(self.attr("_paths")["pid_file"]) / nb::str("background.lock");
        // A first start meets a state directory that does not exist yet.
        G("ensure_private_dir")(lock_path.attr("parent"));
        G("touch_private")(lock_path);
        // Mode "a+" creates or opens the file without truncating it; the contents play no part in
        // the locking.
        nb::object fh = bp::call_cached("io.open", lock_path, "a+", "encoding"_a = "utf-8");
        self.attr("_fh") = fh;
        try {
            nb::object fcntl = G("fcntl");
            // Blocks until the current holder lets go. Each entry opens its own handle and flock
            // belongs to that handle, so nesting two of these locks on one directory in a single
            // process would wait for ever. Where fcntl is None, this step is skipped.
            if (!fcntl.is_none()) fcntl.attr("flock")(fh, fcntl.attr("LOCK_EX"));
        } catch (...) {
            // Python does not call __exit__ when __enter__ raises, so the file has to be closed
            // here.
            fh.attr("close")();
            throw;
        }
        return nb::none();
    });
    ns["__exit__"] = bp::method(m, q, "__exit__", [](nb::handle self, nb::args) {
        nb::object fh = self.attr("_fh");
        // Cleared before the unlock, so a second __exit__, or one without an entry, finds None and
        // does nothing.
        self.attr("_fh") = nb::none();
        if (fh.is_none()) return false;
        try {
            nb::object fcntl = G("fcntl");
            if (!fcntl.is_none()) fcntl.attr("flock")(fh, fcntl.attr("LOCK_UN"));
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
        // False lets an exception from the guarded block go on to the caller.
        return false;
    });
    return bp::make_class(m, q, nb::make_tuple(bp::cached("builtins.object")), ns);
}

void def_state_files(nb::module_& m) {
    m.def("_state_dir", [](nb::handle d) { return state_dir(d); }, "data_dir"_a.none());
    m.def("_paths", [](nb::handle d) { return paths_of(d); }, "data_dir"_a.none());
    m.def(
        "_path_payload",
        [](nb::dict paths) {
            nb::dict out;
            // Paths become text so that the result can be written as JSON.
            for (auto [k, v] : bp::owned_items(paths)) out[k] = bp::str_of(v);
            return out;
        },
        "paths"_a);
    m.def("_read_json", [](nb::handle p) { return read_json(p); }, "path"_a);
    m.def("_read_json_object", [](nb::handle p) { return read_json_object(p); }, "path"_a);
    // Returns the path as given, neither joined to a root nor resolved, or None when it is
    // refused. The test is purely lexical and looks at nothing on disk.
    m.def(
        "_safe_relative_path",
        [](nb::handle raw) -> nb::object {
            nb::object path;
            try {
                path = bp::call_cached("pathlib.Path", bp::str_of(raw));
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
                throw;
            }
            if (truthy(path.attr("is_absolute")())) return nb::none();
            // Whole parts are compared, so "a/../b" is refused while "a..b/c" passes; pathlib
            // keeps ".." in parts instead of collapsing it.
            for (nb::handle part : path.attr("parts")) {
                if (bp::str_of(part).equal(nb::str(".."))) return nb::none();
            }
            return path;
        },
        "raw_path"_a.none());
    m.def(
        "_write_json", [](nb::handle p, nb::handle payload) { write_json(p, payload); }, "path"_a,
        "payload"_a.none());
    m.def(
        "_write_pid", [](nb::handle paths, nb::handle pid) { write_pid(paths, pid); }, "paths"_a,
        "pid"_a);
    m.def(
        "_write_status", [](nb::handle paths, nb::handle p) { write_status(paths, p); }, "paths"_a,
        "payload"_a);
    m.def(
        "_write_heartbeat",
        [](nb::handle paths, nb::handle pid, nb::handle a) {
            return write_heartbeat(paths, pid, a);
        },
        "paths"_a, "pid"_a.none(), "algorithm"_a.none());
    // Extra keyword arguments from Python become further keys of the event record.
    m.def(
        "_append_event",
        [](nb::handle paths, nb::handle event, nb::kwargs fields) {
            append_event(paths, event, dict_of(fields));
        },
        "paths"_a, "event"_a, "fields"_a);
    m.def("_touch_state_files", [](nb::handle paths) { touch_state_files(paths); }, "paths"_a);
    m.def("_rotate_worker_log_for_fresh_start", &rotate_worker_log, "paths"_a,
          "previous_pid"_a.none(), "Archive the active worker log before a fresh worker start.");
    m.def("_detect_platform", &detect_platform);
    m.def("_worker_spawn_env", &worker_spawn_env);
    m.attr("_BackgroundStateLock") = make_lock_class(m);
    m.def(
        "_background_state_lock", [](nb::handle paths) { return G("_BackgroundStateLock")(paths); },
        "paths"_a);
    m.def(
        "_evaluation_attempt_marker_path",
        [](nb::handle root) {
            return bp::call_cached("pathlib.Path", root) / nb::str("last-evaluation-attempt.json");
        },
        "root"_a);
    m.def(
        "_clear_evaluation_attempt_marker",
        [](nb::handle paths) { clear_evaluation_attempt_marker(paths); }, "paths"_a);
}

}  // namespace brindlecap::background
