// One-line function-call text of an expression graph given as nested mappings.
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// PySet_Contains reports an error as -1, so an unhashable `type`, such as a list, raises TypeError
// here and is not counted as absent.
bool in_set(const char* name, nb::handle type) {
    nb::object s = bp::module_attr("brindlecap.gui.services.canonical", name);
    int r = PySet_Contains(s.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Declared ahead because call_form() and canonical() call each other, one round for each level of
// the graph.
nb::str canonical(nb::handle node);

// A value `add` over two feature children `a` and `b` gives `add(a, b)`; without a "children" key
// the empty default gives `add()`. The default does not cover a key that is present but None,
// which fails on iteration.
nb::str call_form(nb::handle node, nb::handle value) {
    nb::object children = node.attr("get")("children", nb::list());
    nb::list parts;
    for (nb::handle child : children) parts.append(canonical(child));
    return bp::Message()
        .str(value)
        .lit("(")
        .str(nb::str(", ").attr("join")(parts))
        .lit(")")
        .build();
}

nb::str canonical(nb::handle node) {
    // Taken before anything else, as each nested child adds C++ stack frames and a mapping that
    // contains itself would never end.
    bp::RecursionGuard guard(" while building a canonical graph string");
    nb::object get = nb::getattr(node, "get");
    nb::object type = get("type", "");
    nb::object value = get("node", "");
    if (in_set("_LEAF_TYPES", type)) {
        nb::str text = bp::str_of(value);
        if (type.equal(nb::str("string")))
            return bp::Message().lit("\"").str(text).lit("\"").build();
        // Python spells these True and False; the graph text has them in lower case.
        if (type.equal(nb::str("bool"))) return nb::borrow<nb::str>(text.attr("lower")());
        return text;
    }
    if (in_set("_FUNCTION_TYPES", type)) return call_form(node, value);
    // On a mapping this tests the keys, so a node of an unlisted type is written as a call even
    // when its children are empty.
    int has = PySequence_Contains(node.ptr(), nb::str("children").ptr());
    if (has < 0) throw nb::python_error();
    if (has) return call_form(node, value);
    // Only nodes that are no leaf, no function and have no children come here: an empty, None or
    // zero value becomes `?`, while a leaf has already returned its text, zero included.
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t ? bp::str_of(value) : nb::str("?");
}

nb::object frozen(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* i : items) l.append(nb::str(i));
    return bp::builtin("frozenset")(l);
}

}  // namespace

BRINDLECAP_MODULE(canonical, m) {
    m.doc() = "Canonical string builder for expression graph dicts.";
    // in_set() finds both sets by these attribute names, so a rename has to be made in both
    // places.
    m.attr("_LEAF_TYPES") = frozen({"feature", "float", "int", "string", "bool"});
    m.attr("_FUNCTION_TYPES") = frozen({"rotation", "filtration", "reduction", "function"});
    m.def("canonical_graph_string", &canonical, nb::arg("graph_node").none());
}
