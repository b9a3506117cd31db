#pragma once
// What the acceptance checks share: their working state, the outcome they
// build and the handling of an exception caught in a guarded section.
#include <string>

#include "common.hpp"

namespace brindlecap::sievetrial {

struct CheckRun {
    nb::dict evidence;
    nb::list details;
    bool passed = true;

    void add(nb::handle text) { details.append(text); }
    void add(const char* text) { details.append(nb::str(text)); }
    void add(const bp::Message& m) { details.append(m.build()); }

    // The outcome: "pass" while `passed` holds, the details joined by "; "
    // (the check's own title when there are none).
    nb::object outcome(const char* title) const {
        nb::object joined = nb::str("; ").attr("join")(details);
        if (nb::len(details) == 0) joined = nb::str(title);
        return mod_attr("CheckOutcome")(nb::arg("status") = passed ? "pass" : "fail",
                                        nb::arg("details") = joined,
                                        nb::arg("evidence") = evidence);
    }
};

// An ordinary exception (the Exception family): the ones a check turns into
// its outcome. Interrupts and exits pass.
inline bool ordinary(nb::python_error& e) { return e.matches(PyExc_Exception); }

// The operator's category; a name that is neither text nor None is refused
// before any check starts.
inline nb::object category_of(nb::handle op_name) {
    if (!op_name.is_none() && !PyUnicode_Check(op_name.ptr()))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("op_name must be a str or None, got ")
                                       .str(bp::type_name_of(op_name)));
    return mod_attr("_get_operator_category")(op_name);
}

inline bool is_str(nb::handle v, const char* s) {
    return PyUnicode_Check(v.ptr()) && bp::compare(v, nb::str(s), Py_EQ);
}

inline bool is_combinator(nb::handle category) {
    return is_str(category, "boolean") || is_str(category, "wrapper");
}

// A new set of the keys of a pool, or of any iterable.
inline nb::object id_set(nb::handle items) { return key_set(items); }

// The checks call the operator through the module's own layers, so that a
// check sees exactly what a pipeline run would.
inline nb::object dispatch(nb::handle op_name, nb::handle impl, nb::handle pool,
                           nb::handle params) {
    return mod_attr("_dispatch_op")(op_name, impl, pool, params);
}
inline nb::object dispatch(nb::handle op_name, nb::handle impl, nb::handle pool, nb::handle params,
                           nb::handle children_results) {
    return mod_attr("_dispatch_op")(op_name, impl, pool, params, children_results);
}
inline nb::object call_default(nb::handle op_name, nb::handle impl, nb::handle pool,
                               nb::handle category) {
    return mod_attr("_call_operator")(op_name, impl, pool, category);
}

// Log through the module's structured logger. A handler or filter of the
// program's that raises refuses the line (kept, not raised): a check that
// logs its case's failure goes on to the next case.
template <class... Args>
void log_event(const char* level, const char* event, Args&&... fields) {
    bp::log_call(mod_attr("log"), level, nb::make_tuple(event),
                 bp::log_fields(std::forward<Args>(fields)...));
}

// A zero-padded index ("{:0Nd}").
inline nb::str padded(long long i, const char* spec) {
    return nb::borrow<nb::str>(bp::builtin("format")(nb::int_(i), spec));
}

// A two-element list.
inline nb::list list_of(nb::handle a, nb::handle b) {
    nb::list l;
    l.append(a);
    l.append(b);
    return l;
}
inline nb::list list_of(nb::handle a) {
    nb::list l;
    l.append(a);
    return l;
}

}  // namespace brindlecap::sievetrial
