#pragma once
// The node count and depth of an expression graph given as nested node
// mappings, as brindlecap._graph_complexity.measure_graph_complexity gives
// them, walked in C++: a caller that finds that very function in place (the
// one it held when it was loaded, with the code it had then) takes the
// numbers from here instead of running the interpreter's loop and making its
// record, and calls anything else it finds.

#include <nanobind/nanobind.h>

#include <cstddef>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

namespace nb = nanobind;

struct GraphComplexityCounts {
    std::size_t node_count = 0;
    std::size_t depth = 0;
};

// The Python walk step for step, one level at a time: a None is skipped, any
// other node counted; an exact dict's "children" are looked up as dict.get
// looks them up, any other dict's (isinstance) through its own `get`; children
// that are true in a truth test extend the next level, an exact list's or
// tuple's items directly, anything else through list.extend. Whatever Python
// code the graph's objects run (a key's __eq__, a subclass's get, an
// iterator) runs in the same order, and raises what it raises. Each level
// is an owned list, so nothing that code frees can be read afterwards.
inline GraphComplexityCounts graph_complexity(nb::handle graph) {
    GraphComplexityCounts out;
    static PyObject* children_key = nullptr;  // made once, kept for the life of the process
    if (children_key == nullptr &&
        (children_key = PyUnicode_InternFromString("children")) == nullptr)
        throw nb::python_error();
    nb::object level = nb::steal(PyList_New(0));
    if (!level.is_valid() || PyList_Append(level.ptr(), graph.ptr()) != 0) throw nb::python_error();
    while (PyList_GET_SIZE(level.ptr()) > 0) {
        // A graph that contains itself never ends, here as in the
        // interpreter's loop: an interrupt still stops it.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        nb::object below = nb::steal(PyList_New(0));
        if (!below.is_valid()) throw nb::python_error();
        const std::size_t met = out.node_count;
        // The level is this walk's own list: nothing else can change it.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(level.ptr()); ++i) {
            nb::handle node = PyList_GET_ITEM(level.ptr(), i);
            if (node.is_none()) continue;
            ++out.node_count;
            nb::object children;
            if (PyDict_CheckExact(node.ptr())) {
                PyObject* found = PyDict_GetItemWithError(node.ptr(), children_key);
                if (found == nullptr) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    continue;
                }
                children = nb::borrow(found);
            } else {
                const int is_dict = PyObject_IsInstance(node.ptr(), (PyObject*)&PyDict_Type);
                if (is_dict < 0) throw nb::python_error();
                if (!is_dict) continue;
                children = nb::steal(
                    PyObject_CallMethodOneArg(node.ptr(), nb::str("get").ptr(), children_key));
                if (!children.is_valid()) throw nb::python_error();
            }
            const int truth = PyObject_IsTrue(children.ptr());
            if (truth < 0) throw nb::python_error();
            if (!truth) continue;
            if (PyList_CheckExact(children.ptr()) || PyTuple_CheckExact(children.ptr())) {
                // An exact list or tuple runs no Python code while copied;
                // `children` holds it (and so its items) meanwhile.
                const Py_ssize_t n = PySequence_Fast_GET_SIZE(children.ptr());
                PyObject** items = PySequence_Fast_ITEMS(children.ptr());
                for (Py_ssize_t k = 0; k < n; ++k)
                    if (PyList_Append(below.ptr(), items[k]) != 0) throw nb::python_error();
            } else {
                nb::object done = nb::steal(PyObject_CallMethodOneArg(
                    below.ptr(), nb::str("extend").ptr(), children.ptr()));
                if (!done.is_valid()) throw nb::python_error();
            }
        }
        if (out.node_count > met) ++out.depth;
        level = below;
    }
    return out;
}

// The measure function a module took from brindlecap._graph_complexity when
// it was loaded, with the code it had then: graph_complexity stands for a
// call of it only while the function a caller finds is that one, unchanged.
class OwnGraphComplexity {
  public:
    void hold(nb::handle function) {
        if (!PyFunction_Check(function.ptr())) return;
        function_.set(function);
        code_.set(PyFunction_GET_CODE(function.ptr()));
    }
    bool is(nb::handle found) const {
        return function_.is(found) && code_.is(PyFunction_GET_CODE(found.ptr()));
    }

  private:
    Held function_, code_;
};

}  // namespace brindlecap::py
