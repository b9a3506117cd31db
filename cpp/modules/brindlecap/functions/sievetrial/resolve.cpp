// Depth-first resolution of a filter tree against a pool of useful signals,
// with one diagnostic per node, and the category of an operator name.
#include <vector>

#include "common.hpp"

namespace brindlecap::sievetrial {

namespace {

bool is_name(nb::handle name, const char* s) {
    return PyUnicode_Check(name.ptr()) && bp::compare(name, nb::str(s), Py_EQ);
}

nb::str operator_category(nb::handle name) {
    if (name.is_none()) return nb::str("unknown");
    if (bp::contains(mod_attr("_COMPARISON_OPS"), name)) return nb::str("comparison");
    if (bp::contains(mod_attr("_RANK_OPS"), name)) return nb::str("rank");
    if (bp::contains(mod_attr("_BOOLEAN_OPS"), name)) return nb::str("boolean");
    if (is_name(name, "filtration")) return nb::str("wrapper");
    return nb::str("unknown");
}

nb::str filter_description(nb::handle node) {
    nb::object name = node.attr("function_name");
    nb::object children = node.attr("children");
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
        if (bp::compare(pct, nb::float_(0.0), Py_LE) || bp::compare(pct, nb::float_(1.0), Py_GT))
            raise_error("FilterValidationError",
                        bp::Message().lit("pct must be in (0.0, 1.0], got ").str(pct));
    }
    if (is_name(name, "top_n") || is_name(name, "bottom_n")) {
        nb::object n = params.attr("get")("n", 0);
        if (bp::compare(n, nb::int_(1), Py_LT))
            raise_error("FilterValidationError",
                        bp::Message().lit("Count must be >= 1, got ").str(n));
    }
    if (is_name(name, "between")) {
        nb::object low = params.attr("get")("low", 0), high = params.attr("get")("high", 0);
        if (bp::compare(low, high, Py_GT))
            raise_error("FilterValidationError", bp::Message()
                                                     .lit("between requires low <= high, got ")
                                                     .str(low)
                                                     .lit(" > ")
                                                     .str(high));
    }
    nb::str field_key("field");
    if (!bp::contains(params, field_key)) return;
    nb::object field = params[field_key];
    check_operator_for_field(name, field, pool_field_type(pool, field, false));
}

// The operator of a node, loaded before any of its children is visited.
nb::object load_node_operator(nb::handle name, nb::handle store) {
    try {
        return mod_attr("_load_operator")(store, name);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        nb::object cause = bp::caught_value(e);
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
    if (nb::len(children) == 0) leaf_checks(pool, params, name);
    nb::object result = mod_attr("_prepare_and_dispatch")(
        impl, pool, params, children, children_results, nb::arg("operator_name") = name);
    if (!PySet_Check(result.ptr()))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("filtration node '")
                                       .str(name)
                                       .lit("' produced ")
                                       .str(bp::type_name_of(result))
                                       .lit(", expected set"));
    nb::object diagnostic = mod_attr("FilterDiagnostic")(
        nb::arg("filter_description") = mod_attr("_build_filter_description")(node),
        nb::arg("passing_count") = nb::len(result), nb::arg("function_name") = name);
    diagnostics.attr("append")(diagnostic);
    return result;
}

// Depth first, children in order, each node's operator loaded on the way
// down and run on the way up. The walk keeps its own stack, so a tree of any
// depth that callers hand in costs heap, never C stack.
nb::object evaluate_node(nb::handle root, nb::handle pool, nb::handle store,
                         nb::handle diagnostics) {
    struct Frame {
        nb::object node, name, impl, children;
        nb::list results;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](nb::handle node) {
        Frame f;
        f.node = nb::borrow(node);
        f.name = node.attr("function_name");
        f.impl = load_node_operator(f.name, store);
        // A snapshot of the children as they are now, visited in order.
        f.children = nb::list(node.attr("children"));
        stack.push_back(std::move(f));
    };
    enter(root);
    while (true) {
        Frame& top = stack.back();
        if (top.next < nb::len(top.children)) {
            nb::object child = nb::borrow<nb::list>(top.children)[top.next++];
            enter(child);
            continue;
        }
        nb::object result = finish_node(top.node, top.name, top.impl, top.node.attr("children"),
                                        top.results, pool, diagnostics);
        stack.pop_back();
        if (stack.empty()) return result;
        stack.back().results.append(result);
    }
}

nb::object resolve_filtrations(nb::handle useful_signals, nb::handle filter_tree,
                               nb::handle store) {
    if (useful_signals.is_none() || !bp::truthy(useful_signals))
        raise_error("EmptyPoolError", bp::Message().lit("No useful signals in pool"));
    if (!PyDict_Check(useful_signals.ptr()))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("useful_signals must be a dict, got ")
                                       .str(bp::type_name_of(useful_signals)));
    nb::list diagnostics;
    nb::object passing_set =
        mod_attr("_evaluate_node")(filter_tree, useful_signals, store, diagnostics);
    nb::list passing_ids = nb::borrow<nb::list>(bp::builtin("sorted")(passing_set));
    size_t count = nb::len(passing_ids);
    if (count == 0) {
        nb::str message = bp::Message()
                              .lit("0 signals pass the complete filter tree (")
                              .str(filter_tree.attr("function_name"))
                              .lit(")")
                              .build();
        bp::raise_instance(mod_attr("EmptyFiltrationError")(message, diagnostics));
    }
    return mod_attr("FiltrationResult")(nb::arg("passing_ids") = passing_ids,
                                        nb::arg("signal_count") = count,
                                        nb::arg("total_pool_size") = nb::len(useful_signals),
                                        nb::arg("filter_diagnostics") = diagnostics);
}

}  // namespace

void init_resolve(nb::module_& m) {
    m.def("resolve_filtrations", &resolve_filtrations, nb::arg("useful_signals").none(),
          nb::arg("filter_tree").none(), nb::arg("store").none(),
          "Evaluate the filter tree against all useful signal metadata.\n\n"
          "This is a pure function: it keeps no cache and changes neither the pool\n"
          "nor the tree.");
    m.def("_evaluate_node", &evaluate_node, nb::arg("node").none(), nb::arg("pool").none(),
          nb::arg("store").none(), nb::arg("diagnostics").none());
    m.def("_build_filter_description", &filter_description, nb::arg("node").none());
    m.def("_get_operator_category", &operator_category, nb::arg("name").none());
}

}  // namespace brindlecap::sievetrial
