// Graph utilities shared by the evaluator and the batch orchestrator: the set
// of feature-leaf names of a typed expression graph.
#include <vector>

#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

PyObject* g_module = nullptr;

nb::object mod(const char* name) { return nb::handle(g_module).attr(name); }

// Walks the subtree of `node` and adds the name of every feature leaf. The walk
// keeps its own stack, so an agent-supplied graph of any depth is walked
// without growing the C stack; each node is read through its fields, and a
// node lacking one fails with the attribute error of that field.
void collect(nb::handle node, nb::handle result) {
    std::vector<nb::object> stack;
    stack.push_back(nb::borrow(node));
    nb::str feature("feature");
    while (!stack.empty()) {
        nb::object cur = std::move(stack.back());
        stack.pop_back();
        if (bp::compare(cur.attr("type"), feature, Py_EQ)) {
            nb::object name = cur.attr("node");
            if (!name.is_none()) {
                if (PySet_Add(result.ptr(), name.ptr()) != 0) throw nb::python_error();
            }
        }
        nb::object children = cur.attr("children");
        if (children.is_none()) continue;
        // Pushed reversed so that nodes are visited before their children and
        // children left to right.
        std::vector<nb::object> kids;
        for (nb::handle child : children) kids.push_back(nb::borrow(child));
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
    }
}

nb::object extract_feature_leaf_names(nb::handle graph) {
    if (!bp::is_instance(graph, mod("FunctionGraphNode"))) {
        bp::raise(mod("SchemaError"),
                  bp::Message() << "extract_feature_leaf_names requires FunctionGraphNode; got "
                                << bp::type_name_of(graph));
    }
    nb::object result = nb::steal(PySet_New(nullptr));
    collect(graph, result);
    return result;
}

}  // namespace

BRINDLECAP_MODULE(_dagaids, m) {
    g_module = m.ptr();
    nb::object shapes = bp::import("brindlecap.functions._typed_shapes");
    m.attr("FunctionGraphNode") = shapes.attr("FunctionGraphNode");
    m.attr("SchemaError") = shapes.attr("SchemaError");

    m.def("extract_feature_leaf_names", &extract_feature_leaf_names, nb::arg("graph").none(),
          "Walk a graph tree and return the set of feature-leaf node names.");
    m.def(
        "_collect", [](nb::handle node, nb::handle result) { collect(node, result); },
        nb::arg("node").none(), nb::arg("result").none());
}
