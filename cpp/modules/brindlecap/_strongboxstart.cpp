// When a second initialisation of the era-data vault may be accepted.
//
// Several paths initialise the vault and may meet its "already initialized"
// error when another path got there first. That error is harmless only when
// the vault itself confirms that it is ready; an error text alone is never
// trusted.

#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// Decides whether an error from initialising the vault again can be taken as success.
// vault_already_initialized_is_ready first looks for the marker in the error text, then runs the
// check that initialized_checker finds on the target or a vault it wraps. There are three
// outcomes: false for an unrelated error, true when the vault confirms it is ready, and otherwise
// a logged RuntimeError.
constexpr const char* kMarker = "vault already initialized";
constexpr const char* kSurface = "Vault initialization";

// `reason` is a short fixed code that tells the three failing cases apart in the log.
void log_error(const char* reason) {
    nb::dict metadata;
    metadata["reason"] = reason;
    nb::object log = bp::module_attr("brindlecap.logging_style", "log_library_surface_event");
    log(kSurface, "error", nb::arg("sub_service") = "vault", nb::arg("component") = "init",
        nb::arg("metadata") = metadata);
}

void log_ready() {
    nb::dict metadata;
    metadata["initialized"] = true;
    nb::object style = bp::import("brindlecap.logging_style");
    style.attr("log_library_surface_events")(
        kSurface, style.attr("LIBRARY_SURFACE_SUCCESS_EVENTS"), nb::arg("sub_service") = "vault",
        nb::arg("component") = "init", nb::arg("metadata") = metadata);
}

// The target's own `is_initialized`, else that of the vault it wraps in
// `_vault` or `vault`; None when none of them offers a callable one.
nb::object initialized_checker(nb::handle target) {
    // Order sets priority: the target itself, then `_vault`, then `vault`.
    nb::list candidates;
    candidates.append(target);
    for (const char* name : {"_vault", "vault"}) {
        PyObject* value = PyObject_GetAttrString(target.ptr(), name);
        if (!value) {
            // A wrapper attribute that is missing or fails to read is skipped, but an interrupt is
            // passed on. The pending error must be cleared before more Python calls are made.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        nb::object v = nb::steal(value);
        if (v.is_none()) continue;
        // Keeps a vault reachable under both names from being tried twice.
        int present = PySequence_Contains(candidates.ptr(), v.ptr());
        if (present < 0) throw nb::python_error();
        if (!present) candidates.append(v);
    }
    for (nb::handle candidate : candidates) {
        PyObject* checker = PyObject_GetAttrString(candidate.ptr(), "is_initialized");
        if (!checker) {
            // Stricter than above: only a missing is_initialized is skipped, and another error
            // raised while reading it reaches the caller.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        nb::object c = nb::steal(checker);
        // An is_initialized that is a plain value, such as a boolean, is passed over and the next
        // candidate is tried.
        if (PyCallable_Check(c.ptr())) return c;
    }
    return nb::none();
}

bool vault_already_initialized_is_ready(nb::handle target, nb::handle exc) {
    // The text is lowered, so kMarker must stay in lower case to match.
    nb::object text = bp::str_of(exc).attr("lower")();
    int has_marker = PySequence_Contains(text.ptr(), nb::str(kMarker).ptr());
    if (has_marker < 0) throw nb::python_error();
    // False means the error is some other failure, which the caller still has to handle; nothing
    // is logged.
    if (!has_marker) return false;

    nb::object checker = initialized_checker(target);
    if (checker.is_none()) {
        log_error("missing_initialized_checker");
        bp::raise_from(bp::RuntimeError(),
                       nb::str("vault second-init guard needs is_initialized() before it can "
                               "treat the initialization error as idempotent"),
                       exc);
    }

    bool ready = false;
    try {
        // The truth test belongs inside the try block, because converting the answer to a boolean
        // can raise as well.
        nb::object answer = checker();
        int r = PyObject_IsTrue(answer.ptr());
        if (r < 0) throw nb::python_error();
        ready = r == 1;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The new error is chained to the checker's failure; the other two refusals are chained to
        // the original `exc`.
        nb::object cause = bp::caught_value(e);
        log_error("checker_failed");
        bp::raise_from(bp::RuntimeError(),
                       nb::str("vault second-init guard could not verify initialized state"),
                       cause);
    }

    if (ready) {
        log_ready();
        return true;
    }
    // Reached when the error text claims initialisation but the vault denies it, so the result is
    // an error and not false.
    log_error("not_initialized");
    bp::raise_from(bp::RuntimeError(),
                   nb::str("vault second-init guard saw an already-initialized error, but "
                           "is_initialized() returned false"),
                   exc);
}

}  // namespace

BRINDLECAP_MODULE(_strongboxstart, m) {
    m.doc() = "Whether a second initialisation of the era-data vault may be accepted.";
    m.attr("_VAULT_ALREADY_INITIALIZED") = kMarker;
    m.def("vault_already_initialized_is_ready", &vault_already_initialized_is_ready,
          nb::arg("target").none(), nb::arg("exc").none(),
          "Return True only when a second-init error is backed by ready state.");
    m.def("_initialized_checker", &initialized_checker, nb::arg("target").none());
}
