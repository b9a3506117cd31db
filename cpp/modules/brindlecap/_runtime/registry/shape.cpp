// The era's shape values (N_alloc and A) installed on a registry, and the
// uniform parameter schema of a registry entry built from the loose forms the
// vocabulary and the catalogue use, with the leading data inputs completed
// from the operator's arity.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// Reduces loose era settings and parameter descriptions to uniform Python values for a registry.
// Shape values run from the epochspec and the vocabulary metadata through integer coercion to
// registry_with_shape, which offers them to the registry's own method before it sets attributes.
// Parameter descriptions run through coerce_param, and build_param_schema then tops up the data
// inputs to the arity bounded_arity accepts. The Python-visible steps call one another through g
// by the names init_runtime_shape binds, so both sides must agree.
nb::object coerce_shape_int(nb::handle value) {
    if (value.is_none() || is_bool(value)) return nb::none();
    nb::object n = try_int(value);
    if (!n.is_valid() || !bp::compare(n, nb::int_(0), Py_GT)) return nb::none();
    return n;
}

// Values that do not coerce to an integer above zero are passed over as if missing, so (None, 0,
// 50) gives 50.
nb::object first_shape_int(nb::args values) {
    nb::object coerce = g("_coerce_runtime_shape_int");
    for (nb::handle v : values) {
        nb::object n = coerce(v);
        if (!n.is_none()) return n;
    }
    return nb::none();
}

nb::dict shape_kwargs(nb::handle raw_vocabulary, nb::handle epochspec) {
    nb::object config = g("_as_dict")(epochspec);
    nb::object metadata = nb::dict();
    if (is_dict(raw_vocabulary)) {
        nb::object v = get(raw_vocabulary, "metadata", nb::dict());
        if (!bp::truthy(v)) v = nb::dict();
        if (is_dict(v)) metadata = v;
    }
    nb::object first = g("_first_runtime_shape_int");
    nb::dict result;
    // Order decides: the era's settings win over the metadata, and N_alloc over n_instruments
    // within each. An era with N_alloc 0 and n_instruments 500 yields 500. When nothing fits, the
    // key stays out of the result, so callers test for presence.
    nb::object n_alloc = first(get(config, "N_alloc"), get(config, "n_instruments"),
                               get(metadata, "N_alloc"), get(metadata, "n_instruments"));
    if (!n_alloc.is_none()) result["N_alloc"] = n_alloc;
    nb::object a = first(get(config, "A"), get(metadata, "A"));
    if (!a.is_none()) result["A"] = a;
    return result;
}

// Returns what with_shape gives when the registry accepts the values, else the same registry
// changed in place, so callers must go on with the returned object.
nb::object registry_with_shape(nb::handle registry, nb::handle epochspec,
                               nb::handle raw_vocabulary) {
    if (registry.is_none()) return nb::none();
    nb::dict shape = nb::borrow<nb::dict>(g("_runtime_shape_kwargs")(
        nb::arg("raw_vocabulary") = raw_vocabulary, nb::arg("epochspec") = epochspec));
    nb::object with_shape = attr_or(registry, "with_shape");
    if (nb::len(shape) > 0 && PyCallable_Check(with_shape.ptr())) {
        try {
            return with_shape(**shape);
        } catch (nb::python_error& e) {
            // A TypeError is read as a signature that does not take these keywords and leads to
            // the next attempt; other errors reach the caller.
            if (!e.matches(PyExc_TypeError)) throw;
        }
        // The retry needs both values: without A the same call would repeat, and with A alone
        // nothing is left to pass.
        if (has_key(shape, "A")) {
            nb::dict fallback;
            if (has_key(shape, "N_alloc")) fallback["N_alloc"] = shape["N_alloc"];
            if (nb::len(fallback) > 0) {
                try {
                    return with_shape(**fallback);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_TypeError)) throw;
                }
            }
        }
    }
    for (const char* field : {"N_alloc", "A"}) {
        if (!has_key(shape, field)) continue;
        try {
            nb::setattr(registry, field, shape[field]);
        } catch (nb::python_error& e) {
            // Each field is set on its own, so a registry that refuses N_alloc can still take A. A
            // KeyboardInterrupt is no Exception and goes through.
            if (!e.matches(PyExc_Exception)) throw;
            debug_with_exc(e.value(), "failed to install runtime shape field %s", nb::str(field));
        }
    }
    return nb::borrow(registry);
}

nb::object runtime_param(nb::handle name, nb::handle param_type, nb::handle fallback,
                         nb::handle has_default, nb::handle min_value, nb::handle max_value,
                         nb::handle variadic) {
    return g("SimpleNamespace")(nb::arg("name") = name, nb::arg("type") = param_type,
                                nb::arg("default") = fallback, nb::arg("has_default") = has_default,
                                nb::arg("min") = min_value, nb::arg("max") = max_value,
                                nb::arg("variadic") = variadic);
}

bool starts_with(nb::handle s, const char* prefix) {
    return bp::truthy(text(s).attr("startswith")(prefix));
}

nb::object coerce_param(nb::handle item, nb::handle default_name) {
    nb::object make = g("_runtime_param");
    if (is_dict(item)) {
        nb::object raw_type = get(item, "type");
        if (!bp::truthy(raw_type)) raw_type = get(item, "kind");
        // A type that is not text is derived from default_name, not from the item's own name:
        // data_0 gives data and param_0 gives string.
        nb::object type = is_str(raw_type)                     ? raw_type
                          : starts_with(default_name, "data_") ? nb::object(nb::str("data"))
                                                               : nb::object(nb::str("string"));
        nb::object name = get(item, "name");
        if (!bp::truthy(name)) name = nb::borrow(default_name);
        // Presence of the key decides has_default, so an explicit default of None stays distinct
        // from no default.
        return make(text(name), type, nb::arg("default") = get(item, "default"),
                    nb::arg("has_default") = has_key(item, "default"),
                    nb::arg("min_value") = get(item, "min"),
                    nb::arg("max_value") = get(item, "max"),
                    nb::arg("variadic") = bp::truthy(get(item, "variadic")));
    }
    // A bare text is the type and takes the default name: "float" as the third list item becomes
    // param_2 of type float.
    if (is_str(item)) return make(default_name, item);
    if (PyObject_HasAttrString(item.ptr(), "name") && PyObject_HasAttrString(item.ptr(), "type"))
        return nb::borrow(item);
    return nb::none();
}

}  // namespace

long long bounded_arity(nb::handle arity, nb::handle entry_name) {
    bp::Message where;
    if (entry_name.is_none())
        where.lit("runtime function arity ");
    else
        where.lit("runtime vocabulary entry ").repr(entry_name).lit(" arity ");
    int overflow = 0;
    // Anything but an integer becomes -1 and fails the range check below. An integer such as 2**70
    // sets overflow without raising, so it is refused there too, with the same message as a
    // negative one.
    long long n =
        PyLong_Check(arity.ptr()) ? PyLong_AsLongLongAndOverflow(arity.ptr(), &overflow) : -1;
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!PyLong_Check(arity.ptr()) || overflow != 0 || n < 0 || n > kMaxArity)
        raise_plain(not_ready_error(
            where.repr(arity).lit(" must be an integer from 0 to ").num(kMaxArity).build()));
    return n;
}

namespace {

nb::list build_param_schema(nb::handle raw_schema, nb::handle function_type, nb::handle arity) {
    nb::list out;
    nb::object coerce = g("_coerce_runtime_param");
    if (is_list(raw_schema)) {
        Py_ssize_t position = 0;
        for (nb::handle item : list_of(raw_schema)) {
            // The position advances for dropped items as well, so names follow the place in the
            // raw list: ["float", 7, "int"] gives param_0 and param_2.
            nb::object p =
                coerce(item, bp::Message().lit("param_").num((long long)position++).build());
            if (!p.is_none()) out.append(p);
        }
    } else if (is_dict(raw_schema)) {
        for (nb::handle kv_item : list_of(raw_schema.attr("items")())) {
            nb::tuple kv = bp::pair_of(kv_item);
            nb::object p = coerce(kv[1], text(kv[0]));
            if (!p.is_none()) out.append(p);
        }
    }
    long long existing = 0;
    for (nb::handle p : out) {
        nb::object t = attr_or(p, "type");
        if (eq(t, "data") || eq(t, "filtration")) ++existing;
    }
    long long required = bp::truthy(arity) ? bounded_arity(to_int(arity), nb::none()) : 0;
    long long missing = required - existing;
    // A schema that already declares as many data inputs as the arity, or more, is returned as it
    // stands; an arity of None or 0 asks for none.
    if (missing <= 0) return out;
    nb::str generated = eq(function_type, "filtration") ? nb::str("filtration") : nb::str("data");
    nb::object make = g("_runtime_param");
    // New inputs go in right after the leading ones, before the other parameters. With arity 3 and
    // [x, window], where only x is data, existing is 1 and the result is [x, data_1, data_2,
    // window]. The names start with data_ even when the type is filtration.
    for (long long pos = existing; pos < existing + missing; ++pos)
        out.insert(pos, make(bp::Message().lit("data_").num(pos).build(), generated));
    return out;
}

}  // namespace

void init_runtime_shape(nb::module_& m) {
    m.def("_coerce_runtime_shape_int", &coerce_shape_int, nb::arg("value").none());
    m.def("_first_runtime_shape_int", &first_shape_int);
    // These argument names are part of the contract: registry_with_shape passes raw_vocabulary and
    // epochspec by keyword, so renaming one here breaks that call.
    m.def("_runtime_shape_kwargs", &shape_kwargs, nb::kw_only(),
          nb::arg("raw_vocabulary").none() = nb::none(), nb::arg("epochspec").none() = nb::none());
    m.def("_registry_with_runtime_shape", &registry_with_shape, nb::arg("registry").none(),
          nb::kw_only(), nb::arg("epochspec").none() = nb::none(),
          nb::arg("raw_vocabulary").none() = nb::none());
    m.def("_build_runtime_param_schema", &build_param_schema, nb::arg("raw_schema").none(),
          nb::kw_only(), nb::arg("function_type").none(), nb::arg("arity").none());
    m.def("_coerce_runtime_param", &coerce_param, nb::arg("item").none(),
          nb::arg("default_name").none());
    m.def("_runtime_param", &runtime_param, nb::arg("name").none(), nb::arg("param_type").none(),
          nb::kw_only(), nb::arg("default").none() = nb::none(),
          nb::arg("has_default").none() = false, nb::arg("min_value").none() = nb::none(),
          nb::arg("max_value").none() = nb::none(), nb::arg("variadic").none() = false);
}

}  // namespace brindlecap::runtime::boot
