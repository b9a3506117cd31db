// A rotation's parameter schema, read the way the template builds nodes from
// it: data inputs become sub-graphs, configuration parameters one constant
// child each. Anything doubtful refuses the rotation with a reason.

#include "common.hpp"

namespace brindlecap::search::rw {

namespace {

// function_safety reads exactly these two keys, so each refusal must go through this shape.
nb::dict refused(nb::handle reason) {
    nb::dict d;
    d["safe"] = false;
    d["reason"] = reason;
    return d;
}

// Returns (arity, reason). Two Nones mean that no arity was declared, which is allowed and skips
// the later comparison. An arity that is a bool, unreadable or below 1 gives a reason instead.
nb::tuple declared_arity(nb::handle fn) {
    if (!is_dict(fn)) return pair(nb::none(), nb::none());
    nb::object arity = get(fn, "arity");
    if (arity.is_none()) return pair(nb::none(), nb::none());
    nb::object v = rw_int(arity, nb::none());
    if (v.is_none() || bp::compare(v, nb::int_(1), Py_LT))
        return pair(nb::none(), bp::Message().lit("invalid arity metadata ").repr(arity).build());
    return pair(v, nb::none());
}

// Brings three forms of parameter to one dict: a dict is copied, a bare string is taken as the
// type, and for other objects the known attributes are read. None means the parameter cannot be
// used.
nb::object param_dict(nb::handle raw, nb::handle default_name) {
    nb::dict d;
    if (is_dict(raw)) {
        d = nb::steal<nb::dict>(PyDict_Copy(raw.ptr()));
    } else if (is_str(raw)) {
        d["name"] = default_name;
        d["type"] = raw;
    } else {
        for (const char* key :
             {"name", "type", "min", "max", "default", "variadic", "choices", "options", "enum"}) {
            try {
                // Absent attributes add no key, so the test for type below still notices when it
                // is missing. An ordinary error while reading one attribute skips that attribute
                // only.
                if (!PyObject_HasAttrString(raw.ptr(), key)) continue;
                d[key] = raw.attr(key);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    if (PyDict_GET_SIZE(d.ptr()) == 0) return nb::none();
    nb::object name = get(d, "name");
    if (!nonempty_str(name)) d["name"] = default_name;
    if (!d.contains("type")) return nb::none();
    // A variadic parameter has no fixed number of inputs, while the node counts take one node for
    // each parameter.
    if (d.contains("variadic") && bp::truthy(d["variadic"])) return nb::none();
    return d;
}

// Returns (parameters, reason); the list is empty whenever a reason is given. One unusable entry
// refuses the whole schema, since leaving it out would change the rotation's inputs.
nb::tuple schema_params(nb::handle schema, nb::handle node_limit) {
    nb::object child_limit = nb::none();
    if (!node_limit.is_none()) {
        nb::object less = nb::steal(PyNumber_Subtract(node_limit.ptr(), nb::int_(1).ptr()));
        if (!less.is_valid()) throw nb::python_error();
        // One node is kept for the rotation itself: a limit of 5 leaves 4 children. The floor of 1
        // holds even for a limit of 1, and rotation_schema then makes the exact check.
        child_limit = bp::compare(less, nb::int_(1), Py_GT) ? less : nb::object(nb::int_(1));
    }
    auto fail = [](nb::handle reason) { return pair(nb::list(), reason); };
    if (schema.is_none()) return fail(nb::str("rotation metadata missing param_schema"));
    bool mapping = is_dict(schema);
    bool sequence = is_list(schema) || PyTuple_Check(schema.ptr());
    if (!mapping && !sequence)
        return fail(bp::Message()
                        .lit("unsupported param_schema container ")
                        .str(bp::type_name_of(schema))
                        .build());
    Py_ssize_t n = length(schema);
    if (n == 0) return fail(nb::str("rotation metadata param_schema is empty"));
    // Checked before the entries are converted, so an oversized schema is refused without reading
    // its parameters.
    if (!child_limit.is_none() && bp::compare(nb::int_(n), child_limit, Py_GT))
        return fail(bp::Message()
                        .lit("param_schema size ")
                        .num(n)
                        .lit(" exceeds node budget child limit ")
                        .repr(child_limit)
                        .build());
    nb::list out;
    if (mapping) {
        nb::list items = nb::list(schema.attr("items")());
        for (nb::handle item : items) {
            nb::tuple kv = bp::pair_of(item);
            // The mapping key serves as the name when the entry has none of its own.
            nb::object p = param_dict(kv[1], kv[0]);
            if (p.is_none())
                return fail(
                    bp::Message().lit("unsupported param_schema entry for ").repr(kv[0]).build());
            out.append(p);
        }
    } else {
        nb::list items = nb::list(schema);
        long long i = 0;
        for (nb::handle item : items) {
            // Unnamed entries are named by position, from param_0 on.
            nb::str fallback = bp::Message().lit("param_").num(i).build();
            nb::object p = param_dict(item, fallback);
            if (p.is_none())
                return fail(
                    bp::Message().lit("unsupported param_schema entry at index ").num(i).build());
            out.append(p);
            ++i;
        }
    }
    return pair(out, nb::none());
}

// Arity, then container, then each parameter in order; the first problem ends the work and becomes
// the reason. On success data_params and config_children keep the order of the schema within each
// list.
nb::dict rotation_schema(nb::handle fn, nb::handle window_limit, nb::handle node_limit) {
    nb::tuple arity = declared_arity(fn);
    if (!arity[1].is_none()) return refused(arity[1]);
    nb::tuple params = schema_params(get(fn, "param_schema"), node_limit);
    if (!params[1].is_none()) return refused(params[1]);
    bool stateful = bp::truthy(get(fn, "stateful", nb::bool_(false)));
    nb::object name = get(fn, "name", nb::str("<unknown>"));
    nb::list data, children;
    nb::object child_of = glob("_random_weighted_config_child");
    for (nb::handle p : nb::list(params[0])) {
        if (!node_limit.is_none()) {
            // Counts the rotation and the parameters already taken, before adding the next. With a
            // limit of 4, three parameters see 1, 2 and 3 and pass; a fourth sees 4 and is
            // refused.
            nb::int_ used(length(data) + length(children) + 1);
            if (bp::compare(used, node_limit, Py_GE))
                return refused(bp::Message()
                                   .lit("param_schema minimum node count exceeds node budget ")
                                   .repr(node_limit)
                                   .build());
        }
        nb::object type = get(p, "type");
        if (str_is(type, "data")) {
            data.append(p);
        } else if (str_is(type, "filtration")) {
            return refused(nb::str("rotation requires filtration input, which is not SIGNAL-safe"));
        } else if (str_is(type, "int") || str_is(type, "float") || str_is(type, "string") ||
                   str_is(type, "bool") || str_is(type, "list")) {
            // Only an integer of a stateful rotation is held to the window limit. Other parameters
            // get None, which turns that check off in config_child.
            nb::object limit =
                (stateful && str_is(type, "int")) ? nb::borrow(window_limit) : nb::none();
            nb::tuple got = nb::tuple(child_of(name, p, limit));
            if (!got[1].is_none()) return refused(got[1]);
            children.append(got[0]);
        } else {
            return refused(bp::Message().lit("unsupported param_schema type ").repr(type).build());
        }
    }
    if (length(data) == 0) return refused(nb::str("rotation metadata declares no data input"));
    // Arity counts data inputs only. An arity of 2 fits two data parameters and one int, although
    // the rotation then has three children.
    if (!arity[0].is_none() && !bp::compare(arity[0], nb::int_(length(data)), Py_EQ))
        return refused(bp::Message()
                           .lit("arity metadata ")
                           .repr(arity[0])
                           .lit(" does not match param_schema data inputs ")
                           .num(length(data))
                           .build());
    nb::dict ok;
    ok["safe"] = true;
    ok["data_params"] = data;
    ok["config_children"] = children;
    return ok;
}

}  // namespace

void init_schema(nb::module_& m) {
    using nb::arg;
    m.def("_random_weighted_declared_arity", &declared_arity, arg("fn").none());
    m.def("_random_weighted_param_dict", &param_dict, arg("raw_param").none(),
          arg("default_name").none());
    m.def("_random_weighted_schema_params", &schema_params, arg("schema").none(),
          arg("node_limit").none() = nb::none());
    // Both limits default to None, so a direct call from Python checks the schema without window
    // or node budget.
    m.def("_random_weighted_rotation_schema", &rotation_schema, arg("fn").none(),
          arg("window_limit").none() = nb::none(), arg("node_limit").none() = nb::none());
}

}  // namespace brindlecap::search::rw
