// Depth-first resolution of a filter tree against a pool of useful signals,
// with one diagnostic per node, and the category of an operator name.
#include <unordered_map>
#include <vector>

#include "brindlecap/py/graphwalk.hpp"
#include "common.hpp"

namespace brindlecap::sievetrial {

namespace {

// Resolves a tree of filter nodes against a pool and gives back the sorted ids that pass, along
// with a record of what each node let through. resolve_filtrations checks the pool, creates the
// diagnostics list and calls the evaluator by its registered name. The evaluator walks the tree,
// and finish_node runs each operator on copies of its children's sets and appends one entry to the
// shared list. Entries therefore stand in completion order, children before their parent. When
// nothing passes, the same list travels on the error instead of the result.
bool is_name(nb::handle name, const char* s) {
    return PyUnicode_Check(name.ptr()) && bp::compare(name, nb::str(s), Py_EQ);
}

nb::str operator_category(nb::handle name) {
    if (name.is_none()) return nb::str("unknown");
    // The sets are tried in this order, so a name held by two of them gets the earlier category. A
    // name that is not a string can still match here, but never matches "filtration" below.
    if (bp::contains(mod_attr("_COMPARISON_OPS"), name)) return nb::str("comparison");
    if (bp::contains(mod_attr("_RANK_OPS"), name)) return nb::str("rank");
    if (bp::contains(mod_attr("_BOOLEAN_OPS"), name)) return nb::str("boolean");
    if (is_name(name, "filtration")) return nb::str("wrapper");
    return nb::str("unknown");
}

nb::str filter_description(nb::handle node) {
    nb::object name = node.attr("function_name");
    nb::object children = node.attr("children");
    // A node is described by its child count if its operator combines others or if it has children
    // at all. A "filtration" node with an empty list thus reads "filtration(0 children)" and does
    // not fall through to the parameter form.
    bool inner = bp::contains(mod_attr("_BOOLEAN_OPS"), name) || is_name(name, "filtration") ||
                 bp::truthy(children);
    if (inner) {
        size_t count = nb::len(children);
        return bp::Message()
            .str(name)
            .lit("(")
            .num(static_cast<long long>(count))
            .lit(count == 1 ? " child)" : " children)")
            .build();
    }
    nb::object params = node.attr("params");
    nb::list texts;
    // The fixed key order keeps the text independent of the order in which params was filled, and
    // parameters under other keys are left out. For "between" with high 5 and low 1 the result is
    // "between(1, 5)".
    for (const char* key : {"field", "value", "pct", "n", "low", "high"}) {
        nb::str k(key);
        if (bp::contains(params, k)) texts.append(bp::str_of(params[k]));
    }
    return bp::Message().str(name).lit("(").str(nb::str(", ").attr("join")(texts)).lit(")").build();
}

// The checks a leaf gets before its operator runs.
void leaf_checks(nb::handle pool, nb::handle params, nb::handle name) {
    nb::str pct_key("pct");
    if (bp::contains(params, pct_key)) {
        nb::object pct = params[pct_key];
        // The lower bound is exclusive and the upper inclusive: 0.0 is refused, 1.0 is accepted,
        // 1.5 is refused.
        if (bp::compare(pct, nb::float_(0.0), Py_LE) || bp::compare(pct, nb::float_(1.0), Py_GT))
            raise_error("FilterValidationError",
                        bp::Message().lit("pct must be in (0.0, 1.0], got ").str(pct));
    }
    if (is_name(name, "top_n") || is_name(name, "bottom_n")) {
        // A missing count is read as 0, which fails the test below, so these two operators cannot
        // run without an explicit n of at least 1.
        nb::object n = params.attr("get")("n", 0);
        if (bp::compare(n, nb::int_(1), Py_LT))
            raise_error("FilterValidationError",
                        bp::Message().lit("Count must be >= 1, got ").str(n));
    }
    if (is_name(name, "between")) {
        // A missing bound is read as 0. Equal bounds pass: low 3 with high 3 is accepted, low 5
        // with high 3 is refused.
        nb::object low = params.attr("get")("low", 0), high = params.attr("get")("high", 0);
        if (bp::compare(low, high, Py_GT))
            raise_error("FilterValidationError", bp::Message()
                                                     .lit("between requires low <= high, got ")
                                                     .str(low)
                                                     .lit(" > ")
                                                     .str(high));
    }
    nb::str field_key("field");
    // The range checks above apply with or without a field; only the match of operator to field
    // type needs one.
    if (!bp::contains(params, field_key)) return;
    nb::object field = params[field_key];
    check_operator_for_field(name, field, pool_field_type(pool, field, false));
}

// The operator of a node, loaded before any of its children is visited.
nb::object load_node_operator(nb::handle name, nb::handle store) {
    try {
        return mod_attr("_load_operator")(store, name);
    } catch (nb::python_error& e) {
        // Only a KeyError is taken to mean an unregistered name. Any other failure of the loader
        // goes on to the caller unchanged.
        if (!e.matches(PyExc_KeyError)) throw;
        nb::object cause = bp::caught_value(e);
        // The store is asked for the registered names only on this failure path, to fill the
        // message.
        nb::object names = store.attr("list_by_function_type")("filtration");
        nb::str message = bp::Message()
                              .lit("Unknown filtration function '")
                              .str(name)
                              .lit("'. Registered functions: ")
                              .str(sorted_list_display(names))
                              .build();
        bp::raise_with_context(mod_attr("FilterValidationError"), message, cause);
    }
}

// Leaf checks, dispatch and the node's diagnostic, once its children are done.
nb::object finish_node(nb::handle node, nb::handle name, nb::handle impl, nb::handle children,
                       nb::handle children_results, nb::handle pool, nb::handle diagnostics) {
    nb::object params = node.attr("params");
    // The number of children decides what a leaf is, not the operator, so an inner node's params
    // are not checked here. Since this runs on the way up, a bad leaf is reported only after the
    // siblings before it have been resolved.
    if (nb::len(children) == 0) leaf_checks(pool, params, name);
    nb::object result = mod_attr("_prepare_and_dispatch")(
        impl, pool, params, children, children_results, nb::arg("operator_name") = name);
    // A frozenset is refused as well as a list. Without this test a list would be carried on, and
    // its duplicates would inflate passing_count.
    if (!PySet_Check(result.ptr()))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("filtration node '")
                                       .str(name)
                                       .lit("' produced ")
                                       .str(bp::type_name_of(result))
                                       .lit(", expected set"));
    // The entry is made only after the operator has succeeded, so a node that raised leaves none
    // behind.
    nb::object diagnostic = mod_attr("FilterDiagnostic")(
        nb::arg("filter_description") = mod_attr("_build_filter_description")(node),
        nb::arg("passing_count") = nb::len(result), nb::arg("function_name") = name);
    diagnostics.attr("append")(diagnostic);
    return result;
}

// The copy is shallow: the set is new, its members are shared. PySet_New returns a new reference,
// which steal takes over, or null with the Python error already set.
nb::object set_copy(nb::handle s) {
    PyObject* copy = PySet_New(s.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

// A node's children, in order. Trees built in-process may hold a tuple there;
// anything that is not a list or tuple is refused before it is indexed.
std::vector<nb::object> children_of(nb::handle node, nb::handle name) {
    nb::object children = node.attr("children");
    if (!PyList_Check(children.ptr()) && !PyTuple_Check(children.ptr()))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("filter node '")
                                       .str(name)
                                       .lit("': children must be a list of FilterNode, got ")
                                       .str(bp::type_name_of(children)));
    nb::object snapshot = nb::steal(PySequence_Tuple(children.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();
    // The vector owns a reference to each child as listed at this moment, so a later change to the
    // node's list neither alters the walk nor frees a child under it.
    std::vector<nb::object> kids;
    for (nb::handle c : snapshot) kids.push_back(nb::borrow(c));
    return kids;
}

// Depth first, children in order, each node's operator loaded on the way
// down and run on the way up.
//
// Trees built in-process may hand one node object to several parents. The
// operators are pure functions of the pool and the node, so such a node is
// resolved (and diagnosed) once, and each parent gets a copy of its set (an
// operator may change the set it is handed): the cost stays linear in the
// distinct nodes, where walking every path would double with each shared
// level. A node that is its own descendant is refused.
nb::object evaluate_node(nb::handle root, nb::handle pool, nb::handle store,
                         nb::handle diagnostics) {
    // Name and impl are filled on the way down; result stays empty until the node's children are
    // done.
    struct Node {
        nb::object name, impl, result;
    };
    // The key is the object's address, so a shared node has one entry while two equal but separate
    // nodes are resolved apart.
    std::unordered_map<PyObject*, Node> nodes;
    bp::walk_distinct(
        root,
        [&](nb::handle node) {
            Node& n = nodes[node.ptr()];
            n.name = node.attr("function_name");
            n.impl = load_node_operator(n.name, store);
        },
        [&](nb::handle node) { return children_of(node, nodes[node.ptr()].name); },
        [&](nb::handle node, const std::vector<nb::object>& kids) {
            nb::list results;
            // The children have finished by now, so their results exist, and the copies keep child
            // order. A child listed twice yields two separate sets.
            for (const nb::object& kid : kids) results.append(set_copy(nodes[kid.ptr()].result));
            Node& n = nodes[node.ptr()];
            n.result = finish_node(node, n.name, n.impl, node.attr("children"), results, pool,
                                   diagnostics);
        },
        [&](nb::handle node) {
            raise_error("FilterValidationError", bp::Message()
                                                     .lit("Filter tree contains itself: node '")
                                                     .str(node.attr("function_name"))
                                                     .lit("' is its own descendant"));
        });
    // The root's set goes out without a copy, as the map that also holds it ends with this call.
    return nodes[root.ptr()].result;
}

nb::object resolve_filtrations(nb::handle useful_signals, nb::handle filter_tree,
                               nb::handle store) {
    // Emptiness is tested before the type, so an empty list raises EmptyPoolError while a
    // non-empty one raises TypeError.
    if (useful_signals.is_none() || !bp::truthy(useful_signals))
        raise_error("EmptyPoolError", bp::Message().lit("No useful signals in pool"));
    if (!PyDict_Check(useful_signals.ptr()))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("useful_signals must be a dict, got ")
                                       .str(bp::type_name_of(useful_signals)));
    nb::list diagnostics;
    nb::object passing_set =
        mod_attr("_evaluate_node")(filter_tree, useful_signals, store, diagnostics);
    // A set has no order of its own; sorting makes the result repeatable and requires ids that can
    // be compared with each other.
    nb::list passing_ids = nb::borrow<nb::list>(bp::builtin("sorted")(passing_set));
    size_t count = nb::len(passing_ids);
    if (count == 0) {
        nb::str message = bp::Message()
                              .lit("0 signals pass the complete filter tree (")
                              .str(filter_tree.attr("function_name"))
                              .lit(")")
                              .build();
        // The error is built as an instance so that it can carry the diagnostics, where a
        // passing_count of 0 shows the node at which the signals ran out.
        bp::raise_instance(mod_attr("EmptyFiltrationError")(message, diagnostics));
    }
    return mod_attr("FiltrationResult")(nb::arg("passing_ids") = passing_ids,
                                        nb::arg("signal_count") = count,
                                        nb::arg("total_pool_size") = nb::len(useful_signals),
                                        nb::arg("filter_diagnostics") = diagnostics);
}

}  // namespace

void init_resolve(nb::module_& m) {
    // The none() marks let None reach the function, which answers a None pool with EmptyPoolError
    // instead of leaving it to the binding's own argument error.
    m.def("resolve_filtrations", &resolve_filtrations, nb::arg("useful_signals").none(),
          nb::arg("filter_tree").none(), nb::arg("store").none(),
          "Evaluate the filter tree against all useful signal metadata.\n\n"
          "This is a pure function: it keeps no cache and changes neither the pool\n"
          "nor the tree.");
    // resolve_filtrations and finish_node look up this function and the next one by these names,
    // so a rename here must be made there too.
    m.def("_evaluate_node", &evaluate_node, nb::arg("node").none(), nb::arg("pool").none(),
          nb::arg("store").none(), nb::arg("diagnostics").none());
    m.def("_build_filter_description", &filter_description, nb::arg("node").none());
    m.def("_get_operator_category", &operator_category, nb::arg("name").none());
}

}  // namespace brindlecap::sievetrial
