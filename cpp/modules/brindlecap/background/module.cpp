// brindlecap.background: runs one search in a detached worker process per
// state directory and reports on it through small files in that directory.

#include <nanobind/nanobind.h>

#include "background.hpp"

namespace brindlecap::background {

namespace {
// Empty until set_module() fills it as the first step of the import; module() and G() both read
// it, so neither may run earlier.
brindlecap::py::Held g_module;
}

nb::handle module() { return g_module.get(); }

nb::object G(const char* name) { return brindlecap::py::module_global(g_module.get(), name); }

double now() { return nb::cast<double>(brindlecap::py::call_time("time")); }

nb::str error_text(nb::handle exc) {
    namespace bp = brindlecap::py;
    // The error may be a search template's: its name and text are cut, as
    // they go to the status and the log.
    bp::Message msg;
    msg.str(bp::cut_text(
        bp::str_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__")),
        bp::kMostNameChars));
    msg << ": ";
    msg.str(bp::cut_text(bp::str_of(exc)));
    return msg.build();
}

// Subclasses match too, so a missing file (FileNotFoundError) counts, which lets read_pid() go on
// to the status record.
bool is_os_error(nb::python_error& e) { return e.matches(PyExc_OSError); }

bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    // The object's own __bool__ or __len__ may raise. Without this check -1 would pass for true
    // and leave the Python error pending.
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::dict dict_of(nb::handle mapping) {
    return nb::borrow<nb::dict>(brindlecap::py::call_cached("builtins.dict", mapping));
}

// Copies even when given a list, so callers can append errors without changing the record they
// read; the entries themselves are shared.
nb::list list_of(nb::handle iterable) {
    return nb::borrow<nb::list>(brindlecap::py::call_cached("builtins.list", iterable));
}

nb::list tail_of(nb::handle seq, size_t n) {
    nb::list items = list_of(seq);
    size_t len = nb::len(items);
    // Also keeps the unsigned len - n below from wrapping. With 7 entries and n = 5 the slice is 2
    // to 7, which drops the two oldest.
    if (len <= n) return items;
    return nb::steal<nb::list>(PyList_GetSlice(items.ptr(), Py_ssize_t(len - n), Py_ssize_t(len)));
}

static void set_module(nb::handle m) { g_module.set(m); }

}  // namespace brindlecap::background

BRINDLECAP_MODULE(background, m) {
    namespace nb = nanobind;
    namespace bg = brindlecap::background;
    namespace bp = brindlecap::py;
    bg::set_module(m);
    m.attr("__doc__") = "Explicit Brindlecap background worker API.";

    // Standard modules, then the package's own helpers, in import order.
    for (const char* name : {"json", "os", "faulthandler", "platform", "signal", "sqlite3",
                             "subprocess", "sys", "threading", "time", "warnings"}) {
        // Bound on the module so that G("os") or G("warnings") finds them.
        m.attr(name) = bp::import(name);
    }
    m.attr("contextmanager") = bp::resolve("contextlib.contextmanager");
    m.attr("Path") = bp::resolve("pathlib.Path");
    m.attr("search_settings") = bp::import("brindlecap.search_settings");
    m.attr("sync_backoff") = bp::import("brindlecap.sync_backoff");
    nb::object perms = bp::import("brindlecap._local_state_permissions");
    for (const char* name : {"ensure_private_dir", "touch_private", "write_text_private",
                             "read_private_text", "open_private_regular", "DATA_DIR_MARK"}) {
        // These are references taken at import: replacing a helper in its home module later does
        // not reach code here that looks it up through G().
        m.attr(name) = perms.attr(name);
    }
    nb::object progress = bp::import("brindlecap._sync_progress");
    m.attr("_manifest_size") = progress.attr("manifest_file_size");
    m.attr("_progress_percent") = progress.attr("progress_percent");
    m.attr("_progress_phase") = progress.attr("progress_phase");
    nb::object style = bp::import("brindlecap.logging_style");
    for (const char* name : {"LIBRARY_SURFACE_SUCCESS_EVENTS", "log_library_surface_event",
                             "log_library_surface_events"}) {
        m.attr(name) = style.attr(name);
    }
    try {
        m.attr("fcntl") = bp::import("fcntl");
    } catch (nb::python_error& e) {
        // fcntl exists only on Unix. Elsewhere the name is still defined, as None; any other
        // import error ends this import.
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("fcntl") = nb::none();
    }

    // Has to be set before def_process(), which copies it as start()'s default. Replacing it later
    // changes the fallback of status() and stop(), but not that default.
    m.attr("DEFAULT_ALGORITHM") = m.attr("search_settings").attr("DEFAULT_ALGORITHM");
    m.attr("_FATAL_LOG_MARKERS") = nb::make_tuple("Fatal Python error:", "Illegal instruction",
                                                  "Segmentation fault", "SIGSEGV", "SIGILL");
    m.attr("_FATAL_LOG_TAIL_BYTES") = 65536;
    // Used when BRINDLECAP_STOP_WAIT_SECONDS is unset or no number; a negative setting gives 0,
    // not this.
    m.attr("DEFAULT_STOP_WAIT_SECONDS") = 10.0;
    // How long start() waits for the worker it spawned to start its search
    // (or to fail) before it answers; BRINDLECAP_START_WAIT_SECONDS replaces it.
    m.attr("DEFAULT_START_WAIT_SECONDS") = 30.0;
    // start() passes this after -c with _worker next, so sys.argv[1:] begins at the subcommand.
    // The text must keep naming the package, as is_worker_pid() looks for it and would otherwise
    // report a live worker as stale.
    m.attr("_WORKER_CLI_BOOTSTRAP") =
        "import sys; from brindlecap.cli import main; raise SystemExit(main(sys.argv[1:]))";
    nb::dict thread_defaults;
    for (const char* name :
         {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS"}) {
        thread_defaults[name] = "1";
    }
    m.attr("_WORKER_NATIVE_THREAD_DEFAULTS") = thread_defaults;

    // Bindings come after the constants because def_process() reads one while it runs.
    bg::def_state_files(m);
    bg::def_progress(m);
    bg::def_snapshot(m);
    bg::def_process(m);
    bg::def_worker(m);
}
