// The search handle class: one object per running search, owning its
// collaborators, locks, events, counters and threads. Its operations are
// added by the files of this folder; the submission and queue areas, which
// load before it, leave theirs in the module's `_HANDLE_EXTRA_METHODS` map and
// the class takes them in when it is made.

#include "../tracebacks.hpp"
#include "common.hpp"
#include "intake.hpp"

namespace brindlecap::search::handle {

bp::Held& module_ref() {
    static bp::Held held;
    return held;
}

// The loaded package without the import machinery: the runtime bundle is read
// from it before every candidate, and an import (through the template
// sandbox's import guard and the import lock) cost more than the read.
nb::object package() { return bp::loaded_module("brindlecap.search_templates"); }

nb::object runtime_bundle() {
    // The search module's own name first, then the package's, which is where
    // onboarding installs the bundle.
    nb::object rt = bp::getattr_or(module_ref().get(), "_library_runtime", nb::none());
    if (rt.is_none()) rt = bp::getattr_or(package(), "_library_runtime", nb::none());
    return rt;
}

void log_exc(const char* level, const char* fmt, nb::handle exc) {
    // The error may be the template's, and the line cache is the template's
    // to fill: the traceback is rendered here, as the worker's report renders
    // it, not by logging (whose rendering would run the cache's loaders and
    // the error's methods on this thread). No error indicator is left set
    // while logging runs.
    log_traceback(glob("logger"), level, fmt, exc);
}

nb::object make_thread(nb::handle target, nb::handle name, nb::handle args) {
    if (args.is_valid())
        return bp::call_cached("threading.Thread", nb::arg("target") = target,
                               nb::arg("name") = name, nb::arg("args") = args,
                               nb::arg("daemon") = true);
    return bp::call_cached("threading.Thread", nb::arg("target") = target, nb::arg("name") = name,
                           nb::arg("daemon") = true);
}

nb::object new_event() { return bp::call_cached("threading.Event"); }

}  // namespace brindlecap::search::handle

namespace brindlecap::search {

void init_handle(nb::module_& m) {
    namespace h = handle;
    h::module_ref().set(m);
    h::hold_build_failures();
    nb::handle scope = bp::scope_named(m, "_SearchHandleImpl");
    nb::dict ns;
    h::add_lifecycle(scope, ns);
    h::add_failures(scope, ns);
    h::add_threads(scope, ns);
    h::add_shutdown(scope, ns);
    h::add_status(scope, ns);
    nb::object extra = bp::getattr_or(m, "_HANDLE_EXTRA_METHODS", nb::none());
    if (!extra.is_none())
        for (auto [k, v] : nb::cast<nb::dict>(extra)) ns[k] = v;
    // The queue, submission and polling operations live on the queue area's
    // mixin, which loads first: the handle takes it as its base.
    nb::object mixin = bp::getattr_or(m, "_SubmissionQueueMixin", nb::none());
    nb::tuple bases = mixin.is_none() ? nb::tuple() : nb::make_tuple(mixin);
    nb::object cls = bp::make_class(m, "_SearchHandleImpl", bases, ns,
                                    "Concrete SearchHandle returned by search().");
    m.attr("_SearchHandleImpl") = cls;
    m.attr("SearchHandle") = cls;
    h::add_module_functions(m);
    h::add_intake_functions(m);
    h::add_exit_stop(m);
    h::add_fork_rules();
}

}  // namespace brindlecap::search
