// What a search start checks before anything else: authentication (with one
// bootstrap from cached credentials), memory, disk and the data directory.

#include <cmath>

#include "common.hpp"

namespace brindlecap::search::entry {

namespace {

bool is_authed(nb::handle mod) {
    nb::object runtime = bp::getattr_or(mod, "_library_runtime", nb::none());
    nb::object proxy =
        runtime.is_none() ? nb::none() : bp::getattr_or(runtime, "auth_proxy", nb::none());
    if (proxy.is_none()) return false;
    try {
        proxy.attr("get_token")();
        return true;
    } catch (nb::python_error& e) {
        if (!(e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError) ||
              e.matches(PyExc_RuntimeError) || e.matches(PyExc_OSError) ||
              e.matches(PyExc_ValueError)))
            throw;
        log_with("debug", "auth probe get_token() raised: %s", bp::caught_value(e));
        return false;
    }
}

nb::object bootstrap_runtime_from_cached_auth(nb::handle) {
    nb::object joinflow;
    try {
        joinflow = bp::import("brindlecap.joinflow");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_with("debug", "joinflow import during auth bootstrap failed: %s", bp::caught_value(e));
        return nb::none();
    }
    if (bp::getattr_or(joinflow, "_auth_manager", nb::none()).is_none()) return nb::none();
    nb::object ensure = bp::getattr_or(joinflow, "ensure_runtime_bootstrapped", nb::none());
    if (ensure.is_none() || !PyCallable_Check(ensure.ptr())) return nb::none();
    try {
        ensure(nb::arg("strict") = true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return bp::caught_value(e);
    }
    return nb::none();
}

// The available memory a search requires, in GB: 4.0 unless
// BRINDLECAP_SEARCH_MEMORY_GB names another figure (0: no check at all). Set to anything else (an
// empty value too: `VAR= cmd` is a setting, most often a slip) it is
// refused, so that a check the user meant to lower never stays 4 GB
// unsaid. The test suite sets it, as its searches are small, so that its
// results do not depend on how much memory the machine has free at the
// moment a test starts a search. Read from the environment at each start, so
// that a search in a child process (the background worker, a script a test
// runs) follows it as well.
nb::object required_memory_gb() {
    nb::object raw = bp::resolve("os.environ").attr("get")("BRINDLECAP_SEARCH_MEMORY_GB");
    if (raw.is_none()) return nb::float_(4.0);
    double value = NAN;
    try {
        value = nb::cast<double>(bp::builtin("float")(raw));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!(std::isfinite(value) && value >= 0.0))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("BRINDLECAP_SEARCH_MEMORY_GB must be a number of GB "
                                             ">= 0, got ")
                                        .repr(raw)
                                        .build());
    return nb::float_(value);
}

void check_memory() {
    nb::object required = required_memory_gb();
    // Set to 0, the check is off: the memory is not read at all, so nothing
    // of the read (a failure of psutil's) can stop the start.
    if (nb::cast<double>(required) == 0.0) return;
    nb::object psutil;
    try {
        psutil = bp::import("psutil");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        log_line(glob("logger"), "warning", "psutil not installed \u2014 memory check skipped");
        return;
    }
    nb::object gb = bp::builtin("float")(psutil.attr("virtual_memory")().attr("available")) /
                    nb::float_(1073741824.0);
    if (bp::compare(gb, required, Py_LT))
        raise_search_error("OUT_OF_MEMORY",
                           "Run get_db_info() then delete_evaluations(). Reduce n_jobs if needed.",
                           bp::Message()
                               .lit("Not enough memory: requires ")
                               .str(bp::builtin("format")(required, ".1f"))
                               .lit(" GB, available ")
                               .str(bp::builtin("format")(gb, ".1f"))
                               .lit(" GB")
                               .build(),
                           false);
}

void check_disk() {
    try {
        nb::object home = bp::call_cached("os.path.expanduser", "~");
        nb::object usage = bp::cached("shutil").attr("disk_usage")(home);
        nb::object mb = usage.attr("free") / nb::float_(1048576.0);
        if (bp::compare(mb, nb::int_(500), Py_LT))
            raise_search_error(
                "DISK_FULL",
                "Run get_db_info() then delete_evaluations() or delete_failed_evaluations().",
                bp::Message()
                    .lit("Disk space critically low: ")
                    .str(bp::builtin("format")(mb, ".0f"))
                    .lit(" MB remaining")
                    .build(),
                false);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception) || e.matches(glob("SearchError"))) throw;
        log_with("warning", "Disk check failed: %s", bp::caught_value(e));
    }
}

}  // namespace

nb::object joinflow_data_dir(nb::handle default_value) {
    nb::object config;
    try {
        config = bp::import_from("brindlecap.joinflow", "_config");
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ModuleNotFoundError)) {
            nb::object name = bp::getattr_or(bp::caught_value(e), "name", nb::none());
            if (!name.is_none() && bp::compare(name, nb::str("brindlecap.joinflow"), Py_EQ))
                return nb::borrow(default_value);
        }
        throw;
    }
    return config.attr("get")("data_dir", default_value);
}

void init_preconditions(nb::module_& m) {
    m.def("_is_authed", &is_authed, nb::arg("mod").none(),
          "Check if the runtime has an authenticated auth object.");
    m.def("_bootstrap_runtime_from_cached_auth", &bootstrap_runtime_from_cached_auth,
          nb::arg("mod").none());
    m.def("_check_memory", &check_memory,
          "Check available memory. Raises SearchError if insufficient.");
    m.def("_check_disk", &check_disk,
          "Check available disk space. Raises SearchError if insufficient.");
    m.def("_joinflow_data_dir", &joinflow_data_dir, nb::arg("default").none() = nb::none());
}

}  // namespace brindlecap::search::entry
