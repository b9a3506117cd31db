// The simulator graph validator wrapped for the evaluation adapter: graphs in
// any form are made plain, refused when they hold an aggregation node, built
// into nodes of the class the validator's own module uses, and validated.

#include <cstdint>
#include <vector>

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// Assembles a graph validator and puts it behind a Python class with a single validate method.
// build_dagaudit imports the validator module, collects the feature names and the configuration,
// constructs the validator and hands it to the adapter class. On each validate call the adapter
// turns the graph into plain data, searches it for a forbidden node type, builds a node from it
// and delegates to the validator it holds.
constexpr const char* kQualname = "_GraphValidatorAdapter";

// Gives the same names twice because the validator's constructor takes two name arguments. A
// vocabulary that is not a mapping gives two empty lists, and empty names are dropped.
nb::tuple dagaudit_names(nb::handle raw_vocabulary) {
    nb::list names;
    if (is_mapping(raw_vocabulary)) {
        nb::object features = get(raw_vocabulary, "features", nb::dict());
        for (nb::handle name : g("_collect_synced_feature_names")(features))
            if (bp::truthy(name)) names.append(name);
    }
    return nb::make_tuple(names, list_of(names));
}

// The limits become attributes of a namespace, each passed through to_int first, so the
// configuration class does not see the raw setting.
nb::object dagaudit_epochspec(nb::handle epochspec) {
    nb::object required = g("_required_search_era_value");
    nb::dict fields;
    for (const char* key : {"max_depth", "max_node_count", "buffer_duration_minutes"})
        fields[key] = to_int(required(epochspec, key));
    return g("SimpleNamespace")(**fields);
}

nb::object dagaudit_config(nb::handle config_cls, nb::handle epochspec) {
    nb::object sizing = g("_dagaudit_epochspec")(epochspec);
    nb::object schema = get(epochspec, "backtest_schema", nb::dict());
    nb::object labels = g("_required_search_era_value")(epochspec, "column_labels");
    // The arguments are positional, so their order must match the configuration class. Only the
    // schema has a default here, an empty dictionary.
    return nb::borrow(config_cls)(sizing, schema, labels);
}

nb::object dagaudit_constructor(nb::handle gv_mod) {
    // The first name wins when the module has both; GraphValidator serves only as the second
    // choice.
    for (const char* name : {"SimulatorGraphValidator", "GraphValidator"}) {
        nb::object cls = attr_or(gv_mod, name);
        if (!cls.is_none()) return cls;
    }
    bp::raise(PyExc_AttributeError, "graph validator module must export SimulatorGraphValidator");
}

nb::object dagaudit_node_cls(nb::handle validator) {
    // The module is taken from the validator's class, which names where that class was defined
    // even if it was imported through another module.
    nb::object module_name = attr_or((PyObject*)Py_TYPE(validator.ptr()), "__module__");
    nb::object loaded = get(g("sys").attr("modules"), module_name);
    if (!loaded.is_none()) {
        nb::object cls = attr_or(loaded, "FunctionGraphNode");
        if (!cls.is_none()) return cls;
    }
    return g("_import_typed_shapes")().attr("FunctionGraphNode");
}

bool graph_contains_node_type(nb::handle graph, nb::handle node_type) {
    // An explicit stack: a deep graph cannot exhaust the call depth. Each
    // mapping is visited once, so a graph that contains itself ends too.
    std::vector<nb::object> stack{nb::borrow(graph)};
    nb::object visited = bp::builtin("set")();
    while (!stack.empty()) {
        nb::object entry = std::move(stack.back());
        stack.pop_back();
        if (!is_mapping(entry)) continue;
        // Nodes are told apart by address: dictionaries cannot be hashed, and two equal but
        // separate nodes are each searched.
        nb::int_ id((long long)(intptr_t)entry.ptr());
        if (bp::contains(visited, id)) continue;
        visited.attr("add")(id);
        if (eq(get(entry, "type"), node_type)) return true;
        for (const char* key : {"children", "arguments"}) {
            nb::object v = get(entry, key);
            if (!is_list(v)) continue;
            for (nb::handle child : list_of(v))
                if (is_mapping(child)) stack.push_back(nb::borrow(child));
        }
        // These keys hold one node rather than a list. For {"type": "add", "left": {"type":
        // "aggregation"}} the root does not match, its left node is pushed, and the next round
        // returns true. Nodes under keys not named in these two loops are not searched.
        for (const char* key : {"subsignal", "left", "right"}) {
            nb::object v = get(entry, key);
            if (is_mapping(v)) stack.push_back(v);
        }
    }
    return false;
}

void adapter_init(nb::handle self, nb::handle validator, nb::handle adapter) {
    nb::setattr(self, "_validator", validator);
    nb::setattr(self, "_adapter", adapter);
}

// Every error of the validator, an attribute error included, reaches the
// caller: a graph that could not be checked is never handed back as valid.
nb::object adapter_validate(nb::handle self, nb::handle graph, nb::handle expression_type) {
    // This must come first: the search below skips whatever is not a mapping, so a graph made of
    // objects would pass it unseen.
    nb::object plain = g("_plain_runtime_data")(graph);
    if (bp::truthy(g("_graph_contains_public_node_type")(plain, "aggregation")))
        bp::raise(PyExc_ValueError, "graph node type 'aggregation' is not allowed");
    nb::object validator = self.attr("_validator");
    nb::object node = g("_dagaudit_node_cls")(validator).attr("from_raw")(plain);
    nb::object validate = validator.attr("validate");
    nb::object converted = self.attr("_adapter").attr("coerce_expression_type")(expression_type);
    return validate(node, converted);
}

nb::object build_dagaudit(nb::handle registry, nb::handle raw_vocabulary, nb::handle epochspec,
                          nb::handle adapter) {
    if (registry.is_none()) {
        // Without a registry, only a call with no adapter and two empty dictionaries counts as
        // nothing configured. A vocabulary of None is not equal to an empty dictionary and so is
        // reported as not ready.
        if (adapter.is_none() && eq(raw_vocabulary, nb::dict()) && eq(epochspec, nb::dict()))
            return nb::none();
        not_ready_bare();
    }
    nb::object module;
    try {
        module = g("_import_first")("brindlecap.simulator_engine.dagaudit");
    } catch (nb::python_error& e) {
        // Only a failed import means not ready; another error raised while the module loads
        // reaches the caller. The code below relies on not_ready_bare not returning, since module
        // would be unset.
        if (!e.matches(PyExc_ImportError)) throw;
        not_ready_bare();
    }
    nb::object names = g("_dagaudit_names")(raw_vocabulary);
    nb::list pair = list_of(names);
    // The helper is looked up by name at run time, so its result is checked before the two entries
    // are indexed.
    if (nb::len(pair) != 2)
        bp::raise(
            PyExc_ValueError,
            bp::Message().lit("expected 2 values to unpack, got ").num((long long)nb::len(pair)));
    nb::object config = g("_dagaudit_config")(module.attr("ValidatorConfig"), epochspec);
    nb::object validator = g("_dagaudit_constructor")(module)(registry, pair[0], pair[1], config);
    return g("_GraphValidatorAdapter")(validator, adapter);
}

}  // namespace

void init_graph_validator(nb::module_& m) {
    nb::dict ns;
    ns["__init__"] = bp::method(m, kQualname, "__init__", &adapter_init,
                                nb::arg("validator").none(), nb::arg("adapter").none());
    ns["validate"] = bp::method(m, kQualname, "validate", &adapter_validate,
                                nb::arg("graph").none(), nb::arg("expression_type").none());
    // build_dagaudit finds the class through g under this name, so it must be bound before the
    // first build.
    m.attr("_GraphValidatorAdapter") = bp::make_class(m, kQualname, nb::tuple(), ns);
    m.def("_dagaudit_node_cls", &dagaudit_node_cls, nb::arg("validator"));
    m.def("_graph_contains_public_node_type", &graph_contains_node_type, nb::arg("graph").none(),
          nb::arg("node_type").none());
    m.def("_dagaudit_names", &dagaudit_names, nb::arg("raw_vocabulary").none());
    m.def("_dagaudit_epochspec", &dagaudit_epochspec, nb::arg("epochspec"));
    m.def("_dagaudit_config", &dagaudit_config, nb::arg("validator_config_cls"),
          nb::arg("epochspec"));
    m.def("_dagaudit_constructor", &dagaudit_constructor, nb::arg("gv_mod"));
    m.def("_build_dagaudit", &build_dagaudit, nb::arg("registry").none(),
          nb::arg("raw_vocabulary").none(), nb::arg("epochspec").none(), nb::arg("adapter").none());
}

}  // namespace brindlecap::runtime::boot
