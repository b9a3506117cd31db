// Management calls of the tracking database (refused while a search runs,
// each on a tracker of its own), and three small helpers the running search
// shares: the database-write-failure test, the declared-callable lookup and
// the guarded onboarding nudge.

#include "common.hpp"

namespace brindlecap::search::entry {

namespace {

void raise_if_management_blocked() {
    if (bp::truthy(under_search_lock("_search_active")))
        bp::raise(bp::RuntimeError(), glob("_MANAGEMENT_ACTIVE_ERROR"));
}

// get_db_info() is refused while a search runs as the deletions are, but it
// deletes nothing: its refusal says that a read is what is refused, and
// where the running search's counts are read instead.
void raise_if_read_blocked() {
    if (bp::truthy(under_search_lock("_search_active")))
        bp::raise(bp::RuntimeError(),
                  "Cannot read database info while a search is running. Call handle.stop() "
                  "first, or handle.status() for the running search's counts.");
}

nb::object configured_tracking_data_dir() {
    nb::object dir = glob("_joinflow_data_dir")();
    if (dir.is_none())
        bp::raise(bp::OSError(), "data_dir is required for search tracking database management.");
    return bp::call_cached("os.path.expanduser", dir);
}

nb::object new_management_tracker() {
    nb::object cls =
        bp::getattr_or(bp::import("brindlecap.search_templates"), "SearchTracker", nb::none());
    if (cls.is_none()) cls = bp::import_from("brindlecap.search_tracking", "SearchTracker");
    return cls(glob("_configured_tracking_data_dir")());
}

// The management calls take no path: a data directory that is not there is
// refused in the tracker's words, followed by where the call takes its
// folder from (configure(data_dir=...)), as giving a path to the call
// itself is no way out.
void refuse_unless_configured_data_directory(nb::handle method_name) {
    nb::object dir = glob("_configured_tracking_data_dir")();
    try {
        bp::call_cached("brindlecap.search_tracking._refuse_unless_data_directory", dir);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object err = bp::caught_value(e);
        bp::raise_from(nb::borrow(nb::handle((PyObject*)Py_TYPE(err.ptr()))),
                       bp::Message()
                           .str(bp::str_of(err))
                           .lit(" ")
                           .str(bp::str_of(method_name))
                           .lit("() takes no path: call configure(data_dir=...) with that data "
                                "directory first, then ")
                           .str(bp::str_of(method_name))
                           .lit("()")
                           .build(),
                       err);
    }
}

nb::object call_management_tracker(nb::handle method_name, nb::args args, nb::kwargs kwargs) {
    refuse_unless_configured_data_directory(method_name);
    nb::object tracker = glob("_new_management_tracker")();
    nb::object result;
    try {
        result = nb::getattr(tracker, method_name)(*args, **kwargs);
    } catch (...) {
        nb::object close = bp::getattr_or(tracker, "close", nb::none());
        if (PyCallable_Check(close.ptr())) close();
        throw;
    }
    nb::object close = bp::getattr_or(tracker, "close", nb::none());
    if (PyCallable_Check(close.ptr())) close();
    return result;
}

// A deletion in a data directory whose search runs in another process (a
// second terminal, a notebook beside the background worker) is refused as
// in the search's own process: that search holds the folder's lock, and the
// lock is held here for the length of the deletion, so that no search starts
// there meanwhile. The refusal names the process and the way to stop it.
nb::object hold_against_other_search(const char* method) {
    nb::object dir = glob("_configured_tracking_data_dir")();
    try {
        return bp::call_cached("brindlecap._data_dir_lock.hold_for_change", dir,
                               nb::str("deleting evaluations"));
    } catch (nb::python_error& e) {
        if (!e.matches(bp::resolve("brindlecap.errors.DataDirectoryInUseError"))) throw;
        nb::object err = bp::caught_value(e);
        nb::object pid = bp::getattr_or(err, "holder_pid", nb::none());
        nb::object folder = bp::getattr_or(err, "data_dir", dir);
        bp::Message msg;
        msg.str(glob("_MANAGEMENT_ACTIVE_ERROR"))
            .lit(" The search runs in another process (")
            .lit(pid.is_none() ? "of unknown pid" : "pid ");
        if (!pid.is_none()) msg.str(bp::str_of(pid));
        msg.lit(") on the data directory ")
            .str(bp::repr_of(folder))
            .lit(": stop it there first (its handle.stop(), or background.stop(")
            .str(bp::repr_of(folder))
            .lit(") for the background worker), then call ")
            .lit(method)
            .lit("() again. Nothing was deleted.");
        bp::raise_from(bp::RuntimeError(), msg.build(), err);
    }
}

nb::object management_call(const char* method, nb::kwargs kwargs) {
    glob("_raise_if_management_blocked")();
    const bool deletes = std::string_view(method) != "get_db_info";
    nb::object hold = deletes ? hold_against_other_search(method) : nb::object(nb::none());
    try {
        nb::object result = glob("_call_management_tracker")(method, **kwargs);
        if (!hold.is_none()) hold.attr("release")();
        return result;
    } catch (...) {
        if (!hold.is_none()) hold.attr("release")();
        throw;
    }
}

bool is_database_write_exception(nb::handle exc) {
    if (bp::is_instance(exc, PyExc_OSError) || bp::is_instance(exc, bp::cached("sqlite3.Error")))
        return true;
    nb::object module = bp::str_of(
        bp::getattr_or(nb::handle((PyObject*)Py_TYPE(exc.ptr())), "__module__", nb::str("")));
    if (bp::truthy(module.attr("startswith")("psycopg2"))) return true;
    return bp::contains(bp::str_of(exc).attr("lower")(), nb::str("connection already closed"));
}

nb::object declared_callable_attr(nb::handle obj, nb::handle name) {
    if (obj.is_none()) return nb::none();
    try {
        glob("inspect").attr("getattr_static")(obj, name);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return nb::none();
    }
    nb::object v = bp::getattr_or(obj, name, nb::none());
    return PyCallable_Check(v.ptr()) ? v : nb::none();
}

void safe_update_nudge(nb::handle trigger, nb::kwargs context) {
    try {
        bp::import_from("brindlecap.joinflow", "update_nudge")(trigger, **context);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_with("warning", "update_nudge call failed: %s", bp::caught_value(e));
    }
}

}  // namespace

void init_management(nb::module_& m) {
    m.def("_raise_if_management_blocked", &raise_if_management_blocked);
    m.def("_configured_tracking_data_dir", &configured_tracking_data_dir);
    m.def("_new_management_tracker", &new_management_tracker);
    m.def("_call_management_tracker", &call_management_tracker, nb::arg("method_name"),
          nb::arg("args"), nb::arg("kwargs"));
    m.def("_is_database_write_exception", &is_database_write_exception, nb::arg("exc").none());
    m.def("_declared_callable_attr", &declared_callable_attr, nb::arg("obj").none(),
          nb::arg("name"));
    m.def("_safe_update_nudge", &safe_update_nudge, nb::arg("trigger").none(), nb::arg("context"));
    m.def(
        "delete_evaluations",
        [](nb::handle eval_type, nb::handle keep_last) {
            nb::kwargs kw;
            kw["eval_type"] = eval_type;
            kw["keep_last"] = keep_last;
            return management_call("delete_evaluations", kw);
        },
        nb::arg("eval_type").none() = nb::none(), nb::arg("keep_last").none() = 50000,
        "Delete old evaluations from tracking DB. Blocked while search active.");
    m.def(
        "delete_failed_evaluations",
        [](nb::handle eval_type) {
            nb::kwargs kw;
            kw["eval_type"] = eval_type;
            return management_call("delete_failed_evaluations", kw);
        },
        nb::arg("eval_type").none() = nb::none(),
        "Delete failed evaluations from tracking DB. Blocked while search active.");
    m.def(
        "get_db_info",
        []() {
            raise_if_read_blocked();
            return management_call("get_db_info", nb::kwargs());
        },
        "Return database size and row-count information.");
}

}  // namespace brindlecap::search::entry
