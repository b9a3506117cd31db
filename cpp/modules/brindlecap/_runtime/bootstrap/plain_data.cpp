// Records, graph nodes and containers turned into plain interpreter data, so
// that graphs, metaparameters and configuration entries travel on without
// depending on the classes that made them.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// hasattr() semantics for the node-shape test: any ordinary failure of the
// read counts as missing. The interpreter's optional lookup makes no
// AttributeError at all for a plain missing attribute, the common answer.
bool has_attr(nb::handle o, nb::handle name) {
    try {
        return bp::optional_attr(o, name).is_valid();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The conversion as this module defines it: while the module's name still
// holds it, the nested values are converted by a direct call rather than a
// call through the interpreter (the same function either way).
bp::Held g_own_plain;

nb::object plain(nb::handle value);

// The nested values go through the module's name, as read at each level.
struct Nested {
    nb::object again = g("_plain_runtime_data");
    bool own = g_own_plain.is(again);
    nb::object operator()(nb::handle v) const { return own ? plain(v) : again(v); }
};

nb::object plain(nb::handle value) {
    // The leaves of graphs and configurations: an instance of exactly one of
    // these built-in types is no mapping or sequence, has no graph-node
    // attributes, is no dataclass and has no attribute dictionary, so the
    // last rule returns it; the tests that would find this are skipped.
    if (plain_leaf(value)) return nb::borrow(value);
    bp::RecursionGuard guard("_plain_runtime_data");
    const Nested again;
    if (is_mapping(value)) {
        nb::dict out;
        if (PyDict_Check(value.ptr())) {
            // A snapshot of the items: the nested calls run interpreter code.
            nb::list items = dict_items(value);
            for (nb::handle item : items) {
                nb::tuple kv = nb::borrow<nb::tuple>(item);
                out[kv[0]] = again(kv[1]);
            }
        } else {
            for (nb::handle item : value.attr("items")()) {
                nb::tuple kv = bp::pair_of(item);
                out[kv[0]] = again(kv[1]);
            }
        }
        return out;
    }
    if (PyList_Check(value.ptr())) {
        nb::list out;
        for (nb::handle item : list_of(value)) out.append(again(item));
        return out;
    }
    if (PyTuple_Check(value.ptr())) {
        nb::list out;
        for (nb::handle item : list_of(value)) out.append(again(item));
        return nb::tuple(out);
    }
    const nb::handle type_name = BRINDLECAP_NAME("type"), node_name = BRINDLECAP_NAME("node"),
                     children_name = BRINDLECAP_NAME("children");
    if (has_attr(value, type_name) && has_attr(value, node_name) &&
        has_attr(value, children_name)) {
        nb::dict out;
        out["type"] = value.attr(type_name);
        out["node"] = value.attr(node_name);
        nb::object children = value.attr(children_name);
        out["children"] = again(bp::truthy(children) ? children : nb::object(nb::list()));
        const nb::handle config_name = BRINDLECAP_NAME("config");
        if (has_attr(value, config_name)) {
            nb::object config = value.attr(config_name);
            if (bp::truthy(config)) out["config"] = again(config);
        }
        for (nb::handle name : {BRINDLECAP_NAME("canonical_id"), BRINDLECAP_NAME("family"),
                                BRINDLECAP_NAME("value")}) {
            if (!has_attr(value, name)) continue;
            nb::object v = value.attr(name);
            if (!v.is_none()) out[name] = again(v);
        }
        return out;
    }
    if (bp::truthy(g("is_dataclass")(value))) return again(g("asdict")(value));
    PyObject* d = PyObject_GetAttrString(value.ptr(), "__dict__");
    if (d && PyDict_Check(d) && !PyCallable_Check(value.ptr())) {
        nb::dict attrs = nb::steal<nb::dict>(d);
        nb::dict out;
        nb::list items = dict_items(attrs);
        for (nb::handle item : items) {
            nb::tuple kv = nb::borrow<nb::tuple>(item);
            if (is_str(kv[0]) && PyUnicode_GET_LENGTH(kv[0].ptr()) > 0 &&
                PyUnicode_READ_CHAR(kv[0].ptr(), 0) == '_')
                continue;
            out[kv[0]] = again(kv[1]);
        }
        return out;
    }
    Py_XDECREF(d);
    PyErr_Clear();
    return nb::borrow(value);
}

nb::dict as_dict(nb::handle value) {
    if (value.is_none()) return nb::dict();
    if (PyDict_Check(value.ptr())) return bp::dict_copy(value);
    PyObject* to_dict = PyObject_GetAttrString(value.ptr(), "to_dict");
    if (to_dict) {
        nb::object fn = nb::steal(to_dict);
        if (PyCallable_Check(fn.ptr())) return bp::dict_copy(fn());
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::dict out;
    for (nb::handle name : bp::builtin("dir")(value)) {
        if (is_str(name) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
            PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            continue;
        PyObject* v = PyObject_GetAttr(value.ptr(), name.ptr());
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            nb::python_error err;
            nb::object cause = nb::borrow(err.value());
            raise_from(bp::make_exception(PyExc_RuntimeError,
                                          bp::Message()
                                              .lit("_as_dict failed to read public attribute ")
                                              .repr(name)
                                              .build()),
                       cause);
        }
        nb::object val = nb::steal(v);
        if (PyCallable_Check(val.ptr())) continue;
        out[name] = val;
    }
    return out;
}

}  // namespace

void init_plain_data(nb::module_& m) {
    m.def("_plain_runtime_data", &plain, nb::arg("value").none());
    g_own_plain.set(m.attr("_plain_runtime_data"));
    m.def("_as_dict", &as_dict, nb::arg("value").none());
}

}  // namespace brindlecap::runtime::boot
