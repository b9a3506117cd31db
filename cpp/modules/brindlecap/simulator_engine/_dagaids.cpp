// Graph utilities shared by the evaluator and the batch orchestrator: the set
// of feature-leaf names of a typed expression graph.
#include <vector>

#include "brindlecap/py/graphwalk.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

PyObject* g_module = nullptr;

nb::object mod(const char* name) { return nb::handle(g_module).attr(name); }

// Walks the subtree of `node` and adds the name of every feature leaf. The walk
// keeps its own stack, so an agent-supplied graph of any depth is walked
// without growing the C stack; each node is read through its fields, and a
// node lacking one fails with the attribute error of that field. A node that
// several parents share adds the same names each time, so it is walked once;
// a graph that contains itself is refused.
void collect(nb::handle node, nb::handle result) {
    nb::str feature("feature");
    bp::walk_distinct(
        node,
        [&](nb::handle cur) {
            if (!bp::compare(cur.attr("type"), feature, Py_EQ)) return;
            nb::object name = cur.attr("node");
            if (!name.is_none() && PySet_Add(result.ptr(), name.ptr()) != 0)
                throw nb::python_error();
        },
        [](nb::handle cur) {
            std::vector<nb::object> kids;
            nb::object children = cur.attr("children");
            if (!children.is_none())
                for (nb::handle child : children) kids.push_back(nb::borrow(child));
            return kids;
        },
        [](nb::handle, const std::vector<nb::object>&) {},
        [](nb::handle cur) {
            bp::raise(mod("SchemaError"), bp::Message()
                                              << "Graph contains itself: node '" << cur.attr("node")
                                              << "' is its own descendant");
        });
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
