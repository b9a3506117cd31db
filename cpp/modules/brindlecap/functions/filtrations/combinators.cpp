// The built-in combinators of filter trees: set algebra over the id sets that
// a node's children produced. They read no metadata and keep no state.
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// Copies the items into a set of its own, so the caller's pool is never handed out or changed. An
// unhashable item makes PySet_New fail, and that Python error is passed on.
nb::object new_set(nb::handle items) {
    PyObject* s = PySet_New(items.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// None or a sequence of length 0.
bool no_children(nb::handle children_results) {
    return children_results.is_none() || nb::len(children_results) == 0;
}

// The set operators as the interpreter applies them (a list among the child
// results raises the operator's own type error).
nb::object binary(PyObject* (*op)(PyObject*, PyObject*), nb::handle a, nb::handle b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object and_(nb::handle pool_keys, nb::handle, nb::handle children_results) {
    // With nothing to intersect, the whole pool is the answer: pool [1, 2, 3] without children
    // gives {1, 2, 3}, where or_ gives the empty set.
    if (no_children(children_results)) return new_set(pool_keys);
    nb::object running;
    bool first = true;
    for (nb::handle child : children_results) {
        if (first) {
            // The first child starts the intersection as it is, without the pool. A single child
            // is therefore returned as the same object, and ids outside the pool stay in it.
            running = nb::borrow(child);
            first = false;
        } else {
            running = binary(PyNumber_And, running, child);
        }
    }
    return running;
}

nb::object or_(nb::handle, nb::handle, nb::handle children_results) {
    // Starting from a new empty set makes None and an empty sequence give the same result, and {1}
    // with {2, 3} gives {1, 2, 3}.
    nb::object running = nb::steal(PySet_New(nullptr));
    if (children_results.is_none()) return running;
    for (nb::handle child : children_results) running = binary(PyNumber_Or, running, child);
    return running;
}

nb::object not_(nb::handle pool_keys, nb::handle, nb::handle children_results) {
    if (children_results.is_none() || nb::len(children_results) != 1)
        bp::raise(bp::ValueError(), "NOT requires exactly one child");
    nb::object only = children_results[nb::int_(0)];
    // The pool is made a set first because it may be a list, which has no subtraction. Pool [1, 2,
    // 3] with child {2, 5} gives {1, 3}; the 5 has no effect.
    return binary(PyNumber_Subtract, new_set(pool_keys), only);
}

nb::object filtration(nb::handle pool_keys, nb::handle, nb::handle children_results) {
    if (no_children(children_results)) return new_set(pool_keys);
    // Hands on the first child's own object, neither copied nor limited to the pool.
    return children_results[nb::int_(0)];
}

}  // namespace

BRINDLECAP_MODULE(combinators, m) {
    m.doc() = "Built-in boolean combinators of filtration trees: and_, or_, not_, filtration.";
    m.def("_builtin_and_", &and_, nb::arg("pool_keys").none(), nb::arg("params").none(),
          nb::arg("children_results").none(), "and_: set intersection of all children_results.");
    m.def("_builtin_or_", &or_, nb::arg("pool_keys").none(), nb::arg("params").none(),
          nb::arg("children_results").none(), "or_: set union of all children_results.");
    m.def("_builtin_not_", &not_, nb::arg("pool_keys").none(), nb::arg("params").none(),
          nb::arg("children_results").none(), "not_: set complement relative to pool_keys.");
    m.def("_builtin_filtration", &filtration, nb::arg("pool_keys").none(), nb::arg("params").none(),
          nb::arg("children_results").none() = nb::none(),
          "filtration: root wrapper for filtration expressions.");
}
