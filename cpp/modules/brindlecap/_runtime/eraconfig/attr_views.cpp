// A dictionary readable by attribute, its deep form over nested plain data,
// the read of a value the era configuration must hold, and the era's
// transform pipeline as fresh stage records.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// What attrdict_getattr answers, or an invalid object where it raises.
nb::object attrdict_item(nb::handle self, nb::handle name) {
    PyObject* v = PyDict_GetItemWithError(self.ptr(), name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
}

nb::object attrdict_getattr(nb::handle self, nb::handle name) {
    PyObject* v = PyDict_GetItemWithError(self.ptr(), name.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object key_error = bp::make_exception(PyExc_KeyError, name);
    raise_from(bp::make_exception(PyExc_AttributeError, name), key_error);
}

void attrdict_setattr(nb::handle self, nb::handle name, nb::handle value) {
    if (PyObject_SetItem(self.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// The view class of one conversion, read from the module once per call.
struct AttrViewClass {
    nb::object cls;
    // A dict subclass that keeps dict's own construction (the module's view
    // does) is made empty and filled in place: the same entries in the same
    // order as building a dict and copying it into the view.
    bool fill;
};

// The module's own conversion, owned from import on, so that "is the module's
// name still this conversion" is an identity test on a live object.
bp::Held g_attr_runtime_config;

nb::object attr_convert(nb::handle value, const AttrViewClass& view_class);

// A nested value goes through the module's `_attr_runtime_config` as it stands
// at that moment: a replacement installed there is what converts it. While the
// name still holds this conversion, it runs here directly (a configuration
// holds hundreds of values), with the view class of the outer call.
nb::object attr_convert_nested(nb::handle value, const AttrViewClass& view_class) {
    nb::object fn = g("_attr_runtime_config");
    if (!g_attr_runtime_config.is(fn)) return fn(value);
    return attr_convert(value, view_class);
}

nb::object attr_convert(nb::handle value, const AttrViewClass& view_class) {
    // A leaf of exactly a built-in scalar type is no mapping, list or tuple.
    if (plain_leaf(value)) return nb::borrow(value);
    bp::RecursionGuard guard("_attr_runtime_config");
    if (is_mapping(value)) {
        // A plain dict's items are its own pairs (no items() of a subclass
        // to honour), taken as one snapshot.
        nb::list items =
            PyDict_CheckExact(value.ptr()) ? dict_items(value) : list_of(value.attr("items")());
        nb::object view = view_class.fill ? view_class.cls() : nb::object(nb::dict());
        for (nb::handle item : items) {
            nb::tuple kv = bp::pair_of(item);
            if (PyDict_SetItem(view.ptr(), kv[0].ptr(),
                               attr_convert_nested(kv[1], view_class).ptr()) != 0)
                throw nb::python_error();
        }
        return view_class.fill ? view : view_class.cls(view);
    }
    if (is_list(value) || is_tuple(value)) {
        nb::list out;
        for (nb::handle v : list_of(value)) out.append(attr_convert_nested(v, view_class));
        return is_list(value) ? nb::object(out) : nb::object(nb::tuple(out));
    }
    return nb::borrow(value);
}

nb::object attr_runtime_config(nb::handle value) {
    if (plain_leaf(value)) return nb::borrow(value);
    nb::object cls = g("_AttrDict");
    PyObject* c = cls.ptr();
    const bool fill = PyType_Check(c) && PyType_IsSubtype((PyTypeObject*)c, &PyDict_Type) &&
                      ((PyTypeObject*)c)->tp_new == PyDict_Type.tp_new &&
                      ((PyTypeObject*)c)->tp_init == PyDict_Type.tp_init;
    return attr_convert(value, AttrViewClass{cls, fill});
}

nb::object required_value(nb::handle data, nb::handle field) {
    nb::object v = data.attr("get")(field);
    if (v.is_none())
        raise_from_none(not_ready_error(
            bp::Message().lit("missing required era config field: ").str(field).build()));
    return v;
}

nb::object transform_stage_cls() {
    nb::object importlib = g("importlib");
    nb::object last_error;
    for (int i = 0; i < 2; ++i) {
        nb::object mod;
        try {
            mod = importlib.attr("import_module")("brindlecap.simulator_engine._types");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            last_error = nb::borrow(e.value());
            continue;
        }
        nb::object cls = attr_or(mod, "TransformStage");
        if (!cls.is_none()) return cls;
    }
    if (!last_error.is_valid()) return nb::none();
    not_ready_bare();
}

constexpr const char* kStageFields[] = {"name", "options", "default", "option_configs",
                                        "per_pool_default"};

nb::list coerce_transform_pipeline(nb::handle pipeline) {
    nb::list out;
    if (!bp::truthy(pipeline)) return out;
    nb::object cls = g("_runtime_transform_stage_cls")();
    if (cls.is_none()) not_ready_bare();
    nb::object retired = g("_contains_retired_function_token");
    Py_ssize_t position = 0;
    for (nb::handle stage : pipeline) {
        nb::dict kwargs;
        if (bp::is_instance(stage, cls)) {
            for (const char* f : kStageFields) kwargs[f] = attr_or(stage, f);
        } else if (!is_dict(stage)) {
            bp::raise(PyExc_TypeError,
                      bp::Message()
                          .lit("transform_pipeline entries must be dicts or TransformStage "
                               "instances; entry ")
                          .num(position)
                          .lit(" is ")
                          .str(bp::type_name_of(stage)));
        } else {
            for (const char* f : kStageFields)
                if (has_key(stage, f)) kwargs[f] = stage[f];
        }
        if (bp::truthy(retired(get(kwargs, "option_configs"))))
            not_ready("retired function token in transform pipeline option configs");
        out.append(cls(**kwargs));
        ++position;
    }
    return out;
}

}  // namespace

void init_attr_views(nb::module_& m) {
    nb::dict ns;
    nb::object getattr =
        bp::method(m, "_AttrDict", "__getattr__", &attrdict_getattr, nb::arg("name"));
    // It reads the view's own items: a lookup through the toolkit answers a
    // missing name without the errors the ordinary lookup makes.
    bp::register_getattr_resolver(getattr, &attrdict_item);
    ns["__getattr__"] = getattr;
    ns["__setattr__"] = bp::method(m, "_AttrDict", "__setattr__", &attrdict_setattr,
                                   nb::arg("name"), nb::arg("value").none());
    m.attr("_AttrDict") =
        bp::make_class(m, "_AttrDict", nb::make_tuple(bp::builtin("dict")), ns,
                       "dict with attribute access for simulator/search compatibility.");
    m.def("_attr_runtime_config", &attr_runtime_config, nb::arg("value").none());
    g_attr_runtime_config.set(m.attr("_attr_runtime_config"));
    m.def("_required_search_era_value", &required_value, nb::arg("data"), nb::arg("field").none());
    m.def("_runtime_transform_stage_cls", &transform_stage_cls);
    m.def("_coerce_runtime_transform_pipeline", &coerce_transform_pipeline,
          nb::arg("transform_pipeline").none());
}

}  // namespace brindlecap::runtime::boot
