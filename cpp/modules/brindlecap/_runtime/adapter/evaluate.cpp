// Graph evaluation: the local fast path for one rotation over one feature,
// the batch orchestrator otherwise, the one-entry evaluation cache (per
// thread), the planning configuration and the substitute orchestrator class.

#include <cstring>
#include <string>
#include <vector>

#include "adapter.hpp"
#include "brindlecap/py/capi.hpp"
#include "brindlecap/py/json.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rotation.hpp"

namespace brindlecap::runtime {

namespace {

nb::object cache_entry_type() { return rt("_EvaluationCacheEntry"); }

// ------------------------------------------------------------ graph keys
//
// The search's graphs are typed nodes, which the encoder cannot represent:
// the key is the JSON text of str(node), the class's own repr. That text is
// written here while the node and every node among its children are exactly
// the package's class, with its own repr (the one it was first met with,
// held) and the object's str and attribute lookup. Each value is read and
// repr'd in the order the repr reads them, with the interpreter's repr for
// every other value, so the text is the same whatever those values are. Any
// error, a structure deeper than kMaxGraphDepth or larger than
// kMaxGraphNodes makes no text: the encoder then runs as before and raises
// what it raises.

constexpr int kMaxGraphDepth = 64;
constexpr int kMaxGraphNodes = 1 << 16;

bp::Held g_node_class, g_node_repr;

// The node class of the loaded typed-shapes module when `type` is it.
bool is_node_class(PyTypeObject* type) {
    if (std::strcmp(type->tp_name, "FunctionGraphNode") != 0) return false;
    if (g_node_class.is((PyObject*)type)) return true;
    nb::object shapes =
        nb::steal(PyImport_GetModule(BRINDLECAP_NAME("brindlecap.functions._typed_shapes").ptr()));
    if (!shapes.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::object cls = bp::getattr_or(shapes, "FunctionGraphNode", nb::none());
    if (!cls.is((PyObject*)type)) return false;
    PyObject* repr =
        PyDict_GetItemWithError(bp::capi::type_dict(type), BRINDLECAP_NAME("__repr__").ptr());
    if (repr == nullptr || !PyFunction_Check(repr)) {
        PyErr_Clear();
        return false;
    }
    g_node_repr.set(repr);
    g_node_class.set(cls);
    return true;
}

// An exact node of the class, repr'd by its own repr, str'd by object's.
bool own_node(PyObject* v) {
    PyTypeObject* type = Py_TYPE(v);
    if (!is_node_class(type) || type->tp_base != &PyBaseObject_Type ||
        type->tp_str != PyBaseObject_Type.tp_str || type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    PyObject* repr =
        PyDict_GetItemWithError(bp::capi::type_dict(type), BRINDLECAP_NAME("__repr__").ptr());
    if (repr == nullptr) PyErr_Clear();
    return repr != nullptr && g_node_repr.is(repr);
}

struct NodeText {
    std::string out;
    int nodes = 0;

    bool put(PyObject* text) {
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
        if (utf8 == nullptr) return false;
        out.append(utf8, static_cast<std::size_t>(n));
        return true;
    }
    bool put_repr(PyObject* v) {
        nb::object r = nb::steal(PyObject_Repr(v));
        return r.is_valid() && put(r.ptr());
    }
    bool put_attr_repr(PyObject* node, nb::handle name) {
        nb::object v = nb::steal(PyObject_GetAttr(node, name.ptr()));
        return v.is_valid() && put_repr(v.ptr());
    }
    // repr(children): a list as the list's repr writes it (the list marked
    // as being written, each item held while it is, the length read again
    // each step), the nodes among its items written here.
    bool put_children(PyObject* children, int depth) {
        if (!PyList_CheckExact(children)) return put_repr(children);
        const int entered = Py_ReprEnter(children);
        if (entered != 0) {
            if (entered < 0) return false;
            out.append("[...]");
            return true;
        }
        bool ok = true;
        out.push_back('[');
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(children); ++i) {
            if (i > 0) out.append(", ");
            nb::object item = nb::borrow(PyList_GET_ITEM(children, i));
            ok = own_node(item.ptr()) ? put_node(item.ptr(), depth + 1) : put_repr(item.ptr());
        }
        out.push_back(']');
        Py_ReprLeave(children);
        return ok;
    }
    bool put_node(PyObject* node, int depth) {
        if (depth >= kMaxGraphDepth || ++nodes > kMaxGraphNodes) return false;
        out.append("FunctionGraphNode(type=");
        if (!put_attr_repr(node, BRINDLECAP_NAME("type"))) return false;
        out.append(", node=");
        if (!put_attr_repr(node, BRINDLECAP_NAME("node"))) return false;
        out.append(", children=");
        nb::object children = nb::steal(PyObject_GetAttr(node, BRINDLECAP_NAME("children").ptr()));
        if (!children.is_valid() || !put_children(children.ptr(), depth)) return false;
        out.append(", config=");
        if (!put_attr_repr(node, BRINDLECAP_NAME("config"))) return false;
        out.push_back(')');
        return true;
    }
};

// The encoder's text of an own node (its str, as a JSON string), or an
// invalid object.
nb::object node_json_key(nb::handle value) {
    if (!own_node(value.ptr())) return nb::object();
    NodeText text;
    if (!text.put_node(value.ptr(), 0)) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object str = nb::steal(
        PyUnicode_DecodeUTF8(text.out.data(), static_cast<Py_ssize_t>(text.out.size()), nullptr));
    if (!str.is_valid()) {
        PyErr_Clear();
        return nb::object();
    }
    return bp::sorted_json_text(str, bp::JsonFloats::any);
}

nb::object json_key(nb::handle value, nb::handle fallback_repr_of) {
    // Plain data is written natively as the encoder writes it; the `default`
    // conversion to text never applies there.
    nb::object text = bp::sorted_json_text(value, bp::JsonFloats::any);
    if (text.is_valid()) return text;
    text = node_json_key(value);
    if (text.is_valid()) return text;
    try {
        return bp::call_cached("json.dumps", value, nb::arg("sort_keys") = true,
                               nb::arg("default") = bp::builtin("str"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return bp::repr_of(fallback_repr_of);
    }
}

nb::object cache_key(nb::handle self, nb::handle graph, nb::handle expression_type,
                     nb::handle metaparameters, nb::handle named_universe) {
    nb::object graph_key = json_key(graph, graph);
    nb::object label = self.attr("string_expression_type")(expression_type);
    nb::object meta =
        bp::truthy(metaparameters) ? nb::borrow(metaparameters) : nb::object(nb::dict());
    nb::object meta_key = json_key(meta, metaparameters);
    return nb::make_tuple(graph_key, label, meta_key, named_universe);
}

void clear_evaluation_cache(nb::handle self) {
    nb::object slot = thread_slot(self);
    nb::object cache = slot.attr("cache");
    if (nb::len(cache) == 0 && slot.attr("last_eval_result").is_none()) return;
    cache.attr("clear")();
    slot.attr("last_eval_result") = nb::none();
    trim_process_heap();
}

void release_evaluation_cache_entry(nb::handle self, nb::handle key, nb::handle entry) {
    nb::object slot = thread_slot(self);
    nb::object removed = slot.attr("cache").attr("pop")(key, nb::none());
    nb::object last = slot.attr("last_eval_result");
    for (nb::handle candidate : {entry, nb::handle(removed)}) {
        nb::object result = attr_or_none(candidate, "result");
        if (!result.is_none() && last.is(result)) {
            slot.attr("last_eval_result") = nb::none();
            break;
        }
    }
    trim_process_heap();
}

// The vocabulary metadata that plan_config reads the shape aliases from.
nb::object plan_metadata(nb::handle self) {
    nb::object vocab = self.attr("raw_vocabulary");
    if (!is_dict(vocab)) return nb::dict();
    nb::object md = vocab.attr("get")("metadata");
    return bp::truthy(md) ? md : nb::object(nb::dict());
}

// plan_config's own work on the merged configuration (consumed: normalised
// in place) and the metadata.
nb::object plan_config_made(nb::dict cfg, nb::handle metadata) {
    nb::object required = rt("_required_search_era_value");
    const char* fields[][2] = {
        {"T", "t_signal_is"}, {"N_alloc", "n_instruments"}, {"P", "pnl_column_count"}};
    for (auto& [field, alias] : fields) {
        if (cfg.get(field, nb::none()).is_none()) {
            nb::object value = cfg.get(alias, nb::none());
            if (!bp::truthy(value)) value = metadata.attr("get")(alias);
            if (!value.is_none()) cfg[field] = value;
        }
        required(cfg, field);
    }
    required(cfg, "max_features_per_signal");
    required(cfg, "max_signals_per_strategy");
    rt("_normalize_runtime_liquidity_names")(cfg);
    cfg["liquidity_features"] =
        rt("_runtime_liquidity_features")(cfg.get("liquidity_features", nb::none()));
    if (!cfg.contains("liquidity_metric_configs")) cfg["liquidity_metric_configs"] = nb::list();
    nb::object evaluated = cfg.get("evaluated_pnl_columns", nb::none());
    if (cfg.get("evaluation_pnl_columns", nb::none()).is_none() && bp::truthy(evaluated))
        cfg["evaluation_pnl_columns"] = nb::list(evaluated);
    nb::object selected = cfg.get("selected_aggregate_pnl_column", nb::none());
    if (cfg.get("evaluation_pnl_column", nb::none()).is_none() && bp::truthy(selected))
        cfg["evaluation_pnl_column"] = selected;
    return rt("_attr_runtime_config")(cfg);
}

// ------------------------------------------------------------ held plan configuration
//
// Every candidate's backtest and search plan make the planning configuration
// afresh from an era configuration and a vocabulary that change only with a
// refresh. The configuration made last is held with private copies of what
// it was made from: exact plain data (dict, list, tuple, str, int, float,
// bool, None), compared type for type and in order, and the runtime module's
// names that making it reads (by identity, and the liquidity name tables by
// value). While all of that is the same, a call is given a new copy of the
// held configuration: new dictionaries, lists and records throughout, the
// same leaves, so the same result as making it again.

// Module names read while making the configuration, directly or through the
// liquidity-name normalisation.
constexpr const char* kPlanNames[] = {
    "_as_dict",
    "_required_search_era_value",
    "_normalize_runtime_liquidity_names",
    "_normalize_liquidity_feature_list",
    "_normalize_liquidity_feature_entry",
    "_normalize_engine_liquidity_fields",
    "_normalize_liquidity_param_map",
    "_published_liquidity_feature_name",
    "_plain_runtime_data",
    "_runtime_liquidity_features",
    "SimpleNamespace",
    "_attr_runtime_config",
    "_AttrDict",
};
// Where the view class and the record class stand among them.
constexpr Py_ssize_t kPlanRecordName = 10, kPlanViewName = 12;
// Module values whose contents (not only identity) decide the result.
constexpr const char* kPlanTables[] = {"_DEFAULT_DOLLAR_VOLUME_FEATURE",
                                       "_DOLLAR_VOLUME_FEATURE_ALIASES"};
constexpr int kPlanDepth = 64;

bool exact_leaf(PyObject* o) {
    return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) ||
           PyFloat_CheckExact(o) || PyBool_Check(o);
}

// a and b: the same exact plain data, dictionaries in the same order. Only
// built-in comparisons of exact str, int and float run: no Python code, so
// nothing changes under the walk.
bool same_plain(PyObject* a, PyObject* b, int depth = 0) {
    if (depth > kPlanDepth || Py_TYPE(a) != Py_TYPE(b)) return false;
    if (exact_leaf(a)) {
        if (a == b) return true;
        int r = PyObject_RichCompareBool(a, b, Py_EQ);
        if (r < 0) {
            PyErr_Clear();
            return false;
        }
        return r == 1;
    }
    if (PyDict_CheckExact(a)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t i = 0, j = 0;
        PyObject *ka, *va, *kb, *vb;
        while (PyDict_Next(a, &i, &ka, &va)) {
            if (!PyDict_Next(b, &j, &kb, &vb)) return false;
            if (!same_plain(ka, kb, depth + 1) || !same_plain(va, vb, depth + 1)) return false;
        }
        return true;
    }
    if (PyList_CheckExact(a) || PyTuple_CheckExact(a)) {
        const bool list = PyList_CheckExact(a);
        Py_ssize_t n = list ? PyList_GET_SIZE(a) : PyTuple_GET_SIZE(a);
        if (n != (list ? PyList_GET_SIZE(b) : PyTuple_GET_SIZE(b))) return false;
        for (Py_ssize_t k = 0; k < n; ++k)
            if (!same_plain(list ? PyList_GET_ITEM(a, k) : PyTuple_GET_ITEM(a, k),
                            list ? PyList_GET_ITEM(b, k) : PyTuple_GET_ITEM(b, k), depth + 1))
                return false;
        return true;
    }
    return false;
}

// A private copy of exact plain data (leaves shared), or an invalid object
// when anything else is met.
nb::object plain_copy(PyObject* o, int depth = 0) {
    if (depth > kPlanDepth) return nb::object();
    if (exact_leaf(o)) return nb::borrow(o);
    if (PyDict_CheckExact(o)) {
        nb::dict out;
        Py_ssize_t i = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &i, &k, &v)) {
            if (!exact_leaf(k)) return nb::object();
            nb::object c = plain_copy(v, depth + 1);
            if (!c.is_valid()) return c;
            if (PyDict_SetItem(out.ptr(), k, c.ptr()) != 0) throw nb::python_error();
        }
        return out;
    }
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        const bool list = PyList_CheckExact(o);
        Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        nb::object out = nb::steal(list ? PyList_New(n) : PyTuple_New(n));
        if (!out.is_valid()) throw nb::python_error();
        for (Py_ssize_t k = 0; k < n; ++k) {
            nb::object c =
                plain_copy(list ? PyList_GET_ITEM(o, k) : PyTuple_GET_ITEM(o, k), depth + 1);
            if (!c.is_valid()) return c;
            if (list)
                PyList_SET_ITEM(out.ptr(), k, c.release().ptr());
            else
                PyTuple_SET_ITEM(out.ptr(), k, c.release().ptr());
        }
        return out;
    }
    return nb::object();
}

// The kinds of object a made configuration consists of.
struct PlanKinds {
    PyTypeObject* view;        // the attribute-access dictionary, filled in place
    PyTypeObject* namespace_;  // the liquidity feature records
};

// A new copy of a made configuration: new views, dictionaries, lists, tuples
// and records throughout, the same leaves; an invalid object when anything
// else is met.
nb::object fresh_copy(PyObject* o, const PlanKinds& kinds, int depth = 0) {
    if (depth > kPlanDepth) return nb::object();
    if (exact_leaf(o)) return nb::borrow(o);
    PyTypeObject* t = Py_TYPE(o);
    // Containers are copied whole (a dictionary's table cloned, a list's
    // items copied at once), then each item that is not a leaf is replaced
    // by its own copy.
    if (t == kinds.view || t == &PyDict_Type) {
        nb::object out;
        if (t == &PyDict_Type) {
            out = nb::steal(PyDict_Copy(o));
        } else {
            nb::tuple none;
            out = nb::steal(t->tp_new(t, none.ptr(), nullptr));
            if (out.is_valid() && PyDict_Update(out.ptr(), o) != 0) throw nb::python_error();
        }
        if (!out.is_valid()) throw nb::python_error();
        Py_ssize_t i = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &i, &k, &v)) {
            if (!exact_leaf(k)) return nb::object();
            if (exact_leaf(v)) continue;
            nb::object c = fresh_copy(v, kinds, depth + 1);
            if (!c.is_valid()) return c;
            if (PyDict_SetItem(out.ptr(), k, c.ptr()) != 0) throw nb::python_error();
        }
        return out;
    }
    if (t == &PyList_Type) {
        Py_ssize_t n = PyList_GET_SIZE(o);
        nb::object out = nb::steal(PyList_GetSlice(o, 0, n));
        if (!out.is_valid()) throw nb::python_error();
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* item = PyList_GET_ITEM(o, k);
            if (exact_leaf(item)) continue;
            nb::object c = fresh_copy(item, kinds, depth + 1);
            if (!c.is_valid()) return c;
            if (PyList_SetItem(out.ptr(), k, c.release().ptr()) != 0) throw nb::python_error();
        }
        return out;
    }
    if (t == &PyTuple_Type) {
        Py_ssize_t n = PyTuple_GET_SIZE(o);
        nb::object out = nb::steal(PyTuple_New(n));
        if (!out.is_valid()) throw nb::python_error();
        for (Py_ssize_t k = 0; k < n; ++k) {
            nb::object c = fresh_copy(PyTuple_GET_ITEM(o, k), kinds, depth + 1);
            if (!c.is_valid()) return c;
            PyTuple_SET_ITEM(out.ptr(), k, c.release().ptr());
        }
        return out;
    }
    if (t == kinds.namespace_) {
        // A record of text fields, made by keywords as the liquidity
        // features are.
        PyObject* fields = PyObject_GenericGetDict(o, nullptr);
        if (fields == nullptr) throw nb::python_error();
        nb::object held_fields = nb::steal(fields);
        if (!PyDict_CheckExact(fields)) return nb::object();
        nb::dict kw;
        Py_ssize_t i = 0;
        PyObject *k, *v;
        while (PyDict_Next(fields, &i, &k, &v)) {
            if (!PyUnicode_CheckExact(k) || !exact_leaf(v)) return nb::object();
            if (PyDict_SetItem(kw.ptr(), k, v) != 0) throw nb::python_error();
        }
        PyObject* made = PyObject_Call((PyObject*)t, nb::tuple().ptr(), kw.ptr());
        if (made == nullptr) throw nb::python_error();
        return nb::steal(made);
    }
    return nb::object();
}

// The module names of kPlanNames as they are now, and private copies of the
// kPlanTables; invalid when one is missing or not plain.
nb::object plan_names_now() {
    nb::handle module = runtime_module();
    nb::list names;
    for (const char* name : kPlanNames) {
        PyObject* v = PyObject_GetAttrString(module.ptr(), name);
        if (v == nullptr) {
            PyErr_Clear();
            return nb::object();
        }
        names.append(nb::steal(v));
    }
    return names;
}

bool plan_tables_same(nb::handle held) {
    nb::handle module = runtime_module();
    for (std::size_t i = 0; i < std::size(kPlanTables); ++i) {
        PyObject* v = PyObject_GetAttrString(module.ptr(), kPlanTables[i]);
        if (v == nullptr) {
            PyErr_Clear();
            return false;
        }
        bool same = same_plain(v, PyTuple_GET_ITEM(held.ptr(), (Py_ssize_t)i));
        Py_DECREF(v);
        if (!same) return false;
    }
    return true;
}

bool plan_names_same(nb::handle held) {
    nb::handle module = runtime_module();
    const Py_ssize_t n = (Py_ssize_t)std::size(kPlanNames);
    if (!PyList_CheckExact(held.ptr()) || PyList_GET_SIZE(held.ptr()) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyObject_GetAttrString(module.ptr(), kPlanNames[i]);
        if (v == nullptr) {
            PyErr_Clear();
            return false;
        }
        bool same = v == PyList_GET_ITEM(held.ptr(), i);
        Py_DECREF(v);
        if (!same) return false;
    }
    return true;
}

// The kinds a configuration made with these names consists of, when the view
// class is one that the conversion fills in place (a dict subclass keeping
// dict's own construction) and the records are the interpreter's namespace.
bool plan_kinds(nb::handle names, PlanKinds* kinds) {
    PyObject* view = PyList_GET_ITEM(names.ptr(), kPlanViewName);
    PyObject* ns = PyList_GET_ITEM(names.ptr(), kPlanRecordName);
    if (!PyType_Check(view) || !PyType_IsSubtype((PyTypeObject*)view, &PyDict_Type) ||
        ((PyTypeObject*)view)->tp_new != PyDict_Type.tp_new ||
        ((PyTypeObject*)view)->tp_init != PyDict_Type.tp_init)
        return false;
    if (ns != nb::handle(bp::cached("types.SimpleNamespace")).ptr()) return false;
    kinds->view = (PyTypeObject*)view;
    kinds->namespace_ = (PyTypeObject*)ns;
    return true;
}

// The held record: (configuration copy, metadata copy, module names, table
// copies, made configuration), or invalid.
struct HeldPlan {
    nb::object made;
    PlanKinds kinds{};
};

HeldPlan held_plan_for(nb::handle self, nb::handle cfg, nb::handle metadata) {
    HeldPlan out;
    nb::object held = bp::getattr_or(self, "_held_plan_config", nb::none());
    // Only a record of this file's own making is read (the attribute is
    // reachable from Python).
    if (!PyTuple_CheckExact(held.ptr()) || PyTuple_GET_SIZE(held.ptr()) != 5) return out;
    PyObject** h = &PyTuple_GET_ITEM(held.ptr(), 0);
    if (!PyTuple_CheckExact(h[3]) || PyTuple_GET_SIZE(h[3]) != (Py_ssize_t)std::size(kPlanTables))
        return out;
    if (!plan_names_same(h[2]) || !plan_kinds(h[2], &out.kinds)) return out;
    if (!same_plain(cfg.ptr(), h[0]) || !same_plain(metadata.ptr(), h[1]) ||
        !plan_tables_same(h[3]))
        return out;
    out.made = nb::borrow(h[4]);
    return out;
}

// Makes the configuration and, when all it was made from is plain, holds it.
nb::object make_and_hold(nb::handle self, nb::dict cfg, nb::handle metadata) {
    nb::object names = plan_names_now();
    nb::object cfg_copy = plain_copy(cfg.ptr());
    nb::object metadata_copy = plain_copy(metadata.ptr());
    nb::list tables;
    bool plain = names.is_valid() && cfg_copy.is_valid() && metadata_copy.is_valid();
    for (const char* name : kPlanTables) {
        if (!plain) break;
        PyObject* v = PyObject_GetAttrString(runtime_module().ptr(), name);
        if (v == nullptr) {
            PyErr_Clear();
            plain = false;
            break;
        }
        nb::object c = plain_copy(v);
        Py_DECREF(v);
        if (!c.is_valid()) plain = false;
        tables.append(c);
    }
    nb::object made = plan_config_made(cfg, metadata);
    PlanKinds kinds{};
    nb::object held = nb::none();
    // Held only when made with the very names read before (nothing replaced
    // them while it was made), as a private copy of what the caller gets.
    if (plain && plan_names_same(names) && plan_kinds(names, &kinds)) {
        nb::object copy = fresh_copy(made.ptr(), kinds);
        if (copy.is_valid())
            held = nb::make_tuple(cfg_copy, metadata_copy, names, nb::tuple(tables), copy);
    }
    self.attr("_held_plan_config") = held;
    return made;
}

nb::object plan_config(nb::handle self, nb::handle overlay) {
    nb::dict cfg = bp::dict_copy(self.attr("epochspec"));
    cfg.attr("update")(rt("_as_dict")(overlay));
    nb::object metadata = plan_metadata(self);
    HeldPlan held = held_plan_for(self, cfg, metadata);
    if (held.made.is_valid()) {
        nb::object copy = fresh_copy(held.made.ptr(), held.kinds);
        if (copy.is_valid()) return copy;
    }
    return make_and_hold(self, cfg, metadata);
}

// The planning configuration of the adapter's own era configuration, for the
// package's own planner, which reads its shape fields and nothing more: the
// held configuration itself behind a view of its own top level.
nb::object own_plan_config(nb::handle self) {
    nb::dict cfg = bp::dict_copy(self.attr("epochspec"));
    cfg.attr("update")(rt("_as_dict")(nb::none()));
    nb::object metadata = plan_metadata(self);
    HeldPlan held = held_plan_for(self, cfg, metadata);
    nb::object made = held.made.is_valid() ? held.made : make_and_hold(self, cfg, metadata);
    return rt("_AttrDict")(made);
}

// Whether `planner` is the package's own: the native function of the batch
// orchestrator module, looked up among the loaded modules and never imported
// here (a runtime may be without its orchestrator, which the search reports).
bool package_planner(nb::handle planner) {
    if (std::strcmp(Py_TYPE(planner.ptr())->tp_name, "nanobind.nb_func") != 0) return false;
    nb::object module =
        nb::steal(PyImport_GetModule(nb::str("brindlecap.simulator_engine.lotrunner").ptr()));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    return bp::getattr_or(module, "compute_search_plan", nb::none()).is(planner);
}

nb::object compute_search_plan(nb::handle self, nb::handle expression_type, nb::handle epochspec,
                               nb::handle requested_n_jobs, nb::kwargs kwargs) {
    nb::object planner = self.attr("_compute_search_plan");
    // An overlay of the adapter's own era configuration adds nothing to it.
    // The held configuration shares its nested values with every call, so it
    // goes only to the package's own planner, which reads them and nothing
    // more; any other planner gets a configuration made for its call alone.
    const bool own_planner = package_planner(planner);
    nb::object cfg = own_planner && (epochspec.is_none() || epochspec.is(self.attr("epochspec")))
                         ? own_plan_config(self)
                         : plan_config(self, epochspec);
    // A missing required field is refused before a missing planner.
    if (planner.is_none()) raise_not_ready();
    nb::dict kw = bp::dict_copy(kwargs);
    kw["expression_type"] = self.attr("coerce_expression_type")(expression_type);
    kw["epochspec"] = cfg;
    kw["requested_n_jobs"] = requested_n_jobs;
    PyObject* r = PyObject_Call(planner.ptr(), nb::tuple().ptr(), kw.ptr());
    if (r == nullptr) throw nb::python_error();
    return nb::steal(r);
}

nb::object evaluate_graph(nb::handle self, nb::handle graph, nb::handle expression_type,
                          nb::handle metaparameters_arg, nb::handle useful_signals,
                          nb::handle universe_arg, nb::handle stage_data, nb::handle registry_arg,
                          nb::handle search_plan_arg, nb::handle named_universe,
                          nb::handle signal_universe_rule_ids, nb::handle column_labels_arg,
                          nb::kwargs kwargs) {
    nb::object plain = rt("_plain_runtime_data");
    nb::object graph_plain = plain(graph);
    nb::object metaparameters = plain(
        bp::truthy(metaparameters_arg) ? nb::borrow(metaparameters_arg) : nb::object(nb::dict()));
    if (kwargs.contains("transform_pipeline"))
        bp::raise(bp::TypeError(),
                  "transform_pipeline is derived from epochspec; pass metaparameters only");
    nb::object epochspec = self.attr("epochspec");
    nb::object pipeline = rt("_runtime_transform_pipeline_from_epochspec")(epochspec);
    nb::object label = self.attr("string_expression_type")(expression_type);
    nb::object node = rt("_require_runtime_function_graph_node")(graph_plain);
    if (!self.attr("dagaudit").is_none()) self.attr("validate_graph")(node, label);
    if (!self.attr("_auth").is_none())
        self.attr("_initialize_fast_backtest_runtime")(self.attr("_current_era_number")());
    nb::object local = self.attr("_evaluate_simple_sdk_transform_graph")(
        node, nb::arg("expression_type") = expression_type, nb::arg("registry") = registry_arg,
        nb::arg("named_universe") = named_universe, nb::arg("metaparameters") = metaparameters,
        nb::arg("transform_pipeline") = pipeline);
    if (!local.is_none()) return local;
    if (self.attr("dagaudit").is_none()) self.attr("validate_graph")(node, label);
    nb::object search_plan = nb::borrow(search_plan_arg);
    if (search_plan.is_none())
        search_plan = self.attr("compute_search_plan")(nb::arg("expression_type") = expression_type,
                                                       nb::arg("epochspec") = epochspec,
                                                       nb::arg("requested_n_jobs") = 1);
    nb::object universe = nb::borrow(universe_arg);
    if (universe.is_none()) universe = self.attr("_default_universe")();
    nb::object orchestrator_cls = self.attr("lotrunner_cls");
    if (orchestrator_cls.is_none()) raise_not_ready();
    nb::object stages = rt("_coerce_runtime_transform_pipeline")(pipeline);
    nb::object checked_stage_data = rt("_runtime_stage_data")(stage_data);
    nb::object registry = registry_arg.is_none() ? self.attr("registry") : nb::borrow(registry_arg);
    nb::object column_labels = column_labels_arg.is_none()
                                   ? rt("_required_search_era_value")(epochspec, "column_labels")
                                   : nb::borrow(column_labels_arg);
    nb::str epoch = feature_epoch_for_expression_type(expression_type);
    nb::object manifest_adapter = rt("_RuntimeManifestAdapter")(
        self.attr("manifest"), nb::arg("feature_epoch") = epoch,
        nb::arg("named_universe") = self.attr("named_universe"), nb::arg("epochspec") = epochspec);
    nb::object effective =
        bp::truthy(named_universe) ? nb::borrow(named_universe) : self.attr("named_universe");
    nb::object feature_dir = manifest_feature_dir(self.attr("data_dir"), self.attr("manifest"),
                                                  expression_type, effective);
    if (!bp::truthy(feature_dir))
        feature_dir =
            bp::call_cached("os.path.join", self.attr("data_dir"), "features", effective, epoch);
    nb::object era_universes = epochspec.attr("get")("era_universes");
    nb::object rule_id = nb::none();
    if (bp::truthy(era_universes)) {
        nb::object first = nb::list(era_universes)[0];
        if (is_dict(first)) {
            nb::object raw = first.attr("get")("universe_rule_id");
            if (!raw.is_none()) rule_id = int_or_none(raw);
        }
    }
    nb::dict construct;
    construct["search_plan"] = search_plan;
    construct["feature_dir"] = feature_dir;
    construct["signal_dir"] = feature_dir;
    construct["universe_rule_id"] = rule_id;
    construct["manifest"] = manifest_adapter;
    construct["backtester"] = self.attr("_batch_reconstruction_backtester");
    construct["formulacalc"] = self.attr("formulacalc");
    construct["universe_mask"] = universe;
    construct["named_universe"] = effective;
    PyObject* made =
        PyObject_Call(orchestrator_cls.ptr(), nb::tuple().ptr(), bp::dict_copy(construct).ptr());
    if (made == nullptr) throw nb::python_error();
    nb::object orchestrator = nb::steal(made);
    nb::object result = orchestrator.attr("evaluate")(
        nb::arg("graph") = node,
        nb::arg("expression_type") = self.attr("coerce_expression_type")(expression_type),
        nb::arg("registry") = registry,
        nb::arg("useful_signals") =
            bp::truthy(useful_signals) ? nb::borrow(useful_signals) : nb::object(nb::dict()),
        nb::arg("universe") = universe, nb::arg("metaparameters") = metaparameters,
        nb::arg("transform_pipeline") = stages, nb::arg("stage_data") = checked_stage_data,
        nb::arg("column_labels") = column_labels,
        nb::arg("signal_universe_rule_ids") = signal_universe_rule_ids);
    thread_slot(self).attr("last_eval_result") = result;
    return result;
}

nb::object evaluate_expression(nb::handle self, nb::handle expr_graph, nb::handle metaparameters,
                               nb::handle named_universe) {
    self.attr("_clear_evaluation_cache")();
    nb::object epochspec = self.attr("epochspec");
    nb::object pipeline = rt("_runtime_transform_pipeline_from_epochspec")(epochspec);
    nb::object result = self.attr("evaluate_graph")(
        expr_graph, nb::arg("expression_type") = "SIGNAL",
        nb::arg("metaparameters") = metaparameters, nb::arg("named_universe") = named_universe);
    nb::tuple picked =
        bp::pair_of(rt("_runtime_selected_evaluation_weights")(result, metaparameters, epochspec));
    nb::object weights = picked[0], pool_id = picked[1];
    if (bp::truthy(rt("_runtime_pipeline_applies_rescale")(pipeline, metaparameters, pool_id)))
        weights = rt("_finalize_rescaled_runtime_weights")(weights);
    nb::object key = self.attr("_cache_key")(expr_graph, nb::arg("metaparameters") = metaparameters,
                                             nb::arg("named_universe") = named_universe);
    self.attr("_cache")[key] = cache_entry_type()(weights, result);
    return weights;
}

nb::tuple warm_graph_evaluation(nb::handle self, nb::handle graph, nb::handle named_universe) {
    self.attr("_prepare_fast_backtest_vault")();
    self.attr("evaluate_expression")(graph, nb::arg("named_universe") = named_universe);
    self.attr("_clear_evaluation_cache")();
    return nb::make_tuple("fast-backtest-vault", "expression-runtime", "evaluation-cache-cleared");
}

// ------------------------------------------------------------ local fast path

nb::object evaluate_simple(nb::handle self, nb::handle graph, nb::handle expression_type,
                           nb::handle registry_arg, nb::handle named_universe,
                           nb::handle metaparameters, nb::handle transform_pipeline) {
    if (bp::compare(self.attr("string_expression_type")(expression_type), nb::str("SIGNAL"), Py_NE))
        return nb::none();
    nb::object node = rt("_require_runtime_function_graph_node")(graph);
    nb::object type = node.attr("type");
    if (bp::compare(type, nb::str("rotation"), Py_NE) &&
        bp::compare(type, nb::str("function"), Py_NE))
        return nb::none();
    nb::object function_name = node.attr("node");
    if (!is_str(function_name)) return nb::none();
    // The local road builds the rotation with its default parameters; a
    // rotation that carries parameters of its own is left to the full path,
    // which evaluates it as the graph says.
    if (bp::truthy(attr_or_none(node, "config"))) return nb::none();
    nb::object children = node.attr("children");
    if (!PyList_Check(children.ptr()) || nb::len(children) != 1) return nb::none();
    nb::object child = children[0];
    nb::object graph_node_cls = rt("_import_typed_shapes")().attr("FunctionGraphNode");
    if (!bp::is_instance(child, graph_node_cls) ||
        bp::compare(child.attr("type"), nb::str("feature"), Py_NE))
        return nb::none();
    nb::object feature = child.attr("node");
    if (!is_str(feature) || nb::len(feature) == 0) return nb::none();
    nb::object effective =
        bp::truthy(named_universe) ? nb::borrow(named_universe) : self.attr("named_universe");
    nb::object path = manifest_feature_file_path(self.attr("data_dir"), self.attr("manifest"),
                                                 feature, expression_type, effective);
    nb::object entry =
        manifest_feature_entry(self.attr("manifest"), feature, expression_type, effective);
    if (path.is_none()) return nb::none();
    nb::object registry = registry_arg.is_none() ? self.attr("registry") : nb::borrow(registry_arg);
    nb::object catalogue_entry = nb::none();
    if (!registry.is_none() && bp::truthy(registry.attr("has")(function_name)))
        catalogue_entry = registry.attr("get_entry")(function_name);
    nb::object factory =
        rt("_sdk_local_transform_factory_from_token_entry")(function_name, catalogue_entry);
    if (factory.is_none()) return nb::none();
    if (bp::truthy(rt("_sdk_local_transform_factory_requires_runtime_data")(factory)))
        return nb::none();
    nb::object working =
        bp::truthy(metaparameters) ? nb::borrow(metaparameters) : nb::object(nb::dict());
    nb::object pool_id =
        rt("_runtime_pool_id_from_metaparameters")(working, self.attr("epochspec"));
    bool pool_shape = bp::truthy(rt("_runtime_metaparameters_have_pool_shape")(working));
    if (pool_shape) {
        if (pool_id.is_none()) return nb::none();
        if (!bp::contains(metaparameters, pool_id) && nb::len(metaparameters) != 1)
            return nb::none();
    }
    nb::object selected = rt("_runtime_metaparameters_for_pool")(working, pool_id);
    nb::object steps = rt("_sdk_local_transform_pipeline_steps")(
        transform_pipeline, bp::truthy(selected) ? selected : nb::object(nb::dict()),
        nb::arg("registry") = registry);
    if (steps.is_none()) return nb::none();
    if (bp::truthy(rt("_sdk_local_transform_pipeline_requires_runtime_data")(steps)))
        return nb::none();
    nb::object matrix = np().attr("asarray")(
        bp::np::owned_input(self.attr("_load_fast_runtime_feature")(path, entry)),
        nb::arg("dtype") = "float64");
    if (nb::cast<int>(matrix.attr("ndim")) != 2) return nb::none();
    nb::object universe;
    try {
        universe = np().attr("asarray")(bp::np::owned_input(self.attr("_default_universe")()),
                                        nb::arg("dtype") = "float64");
    } catch (nb::python_error& e) {
        if (e.matches(not_ready_type())) return nb::none();
        throw;
    }
    if (bp::compare(universe.attr("shape"), matrix.attr("shape"), Py_NE)) return nb::none();
    nb::object weights = rt("_apply_sdk_local_transform_batch")(factory, steps, matrix, universe);
    if (!weights.is_none()) {
        weights = bp::np::f64_readable(weights);
    } else {
        nb::object rotation = factory();
        // The rotation, then every step, each made once, in pipeline order.
        nb::list chain;
        chain.append(rotation);
        for (nb::handle step : steps) {
            nb::tuple pair = bp::pair_of(step);
            nb::dict kw = bp::dict_copy(pair[1]);
            PyObject* made = PyObject_Call(pair[0].ptr(), nb::tuple().ptr(), kw.ptr());
            if (made == nullptr) throw nb::python_error();
            chain.append(nb::steal(made));
        }
        const std::size_t stages = nb::len(chain);
        size_t T = nb::cast<size_t>(matrix.attr("shape")[0]);
        nb::object ns_type = nb::borrow(bp::cached("types.SimpleNamespace"));
        nb::handle numpy = np();
        nb::object asarray = numpy.attr("asarray");
        // Every row's mask (in the universe where finite and not 0.0) made in
        // one pass over the whole universe: row r of it is the mask the row's
        // own computation gives, a C-contiguous (1, N) uint8 array, and each
        // row's context gets its own row of it. Four array calls a row fewer
        // on a loop that runs with the interpreter lock held.
        nb::object masks = numpy.attr("ascontiguousarray")(
            numpy.attr("logical_and")(numpy.attr("isfinite")(universe),
                                      numpy.attr("not_equal")(universe, 0.0)),
            nb::arg("dtype") = "uint8");
        // Operators whose calls run a native kernel and nothing else of
        // Python take all their rows in one native run, the interpreter lock
        // released, into the (T, N) result vstack would make of their rows.
        // Where it stops (a row's internal error, whose warning is given
        // here as the call would give it, or a row that needs Python), the
        // rows go on through the instances' calls, the rows already made
        // stacked with theirs.
        nb::list rows;
        size_t from = 0;     // the first row the calls make
        size_t first = 0;    // the instance that row starts with
        nb::object carried;  // the result that instance takes, when not the first
        bp::np::F64Matrix input;
        bp::np::ByteMatrix inside;
        if (T > 0 && bp::np::f64_matrix(matrix, &input) && bp::np::byte_matrix(masks, &inside) &&
            !inside.is_int8 && input.rows == (Py_ssize_t)T && inside.rows == input.rows &&
            inside.cols == input.cols && input.cols > 0) {
            const Py_ssize_t N = input.cols;
            std::vector<nb::handle> instances;
            for (nb::handle inst : chain) instances.push_back(inst);
            nb::object out =
                numpy.attr("empty")(nb::make_tuple(T, N), nb::arg("dtype") = "float64");
            double* out_data = bp::np::f64_data(out);
            if (out_data == nullptr) throw std::logic_error("numpy.empty gave no float64 matrix");
            std::vector<double> stage((stages - 1) * (std::size_t)N);
            const brindlecap::py::rotation::ChainStop stop =
                brindlecap::py::rotation::run_chain_rows(instances, input.data, inside.data,
                                                         out_data, stage.data(), (Py_ssize_t)T, N);
            if (stop.row == (Py_ssize_t)T) {
                weights = out;
            } else if (stop.row > 0 || stop.node > 0) {
                for (Py_ssize_t r = 0; r < stop.row; ++r) rows.append(out[nb::int_(r)]);
                from = (size_t)stop.row;
                first = stop.node;
                if (stop.failed) {
                    brindlecap::py::rotation::raise_if_no_memory(stop.status);
                    static PyObject* name_key = PyUnicode_InternFromString("_name");  // kept
                    if (name_key == nullptr) throw nb::python_error();
                    brindlecap::py::rotation::warn_internal_error(
                        brindlecap::py::rotation::instance_attr(chain[first - 1].ptr(), name_key));
                }
                if (first == stages) {
                    rows.append(out[nb::int_(from)]);
                    ++from;
                    first = 0;
                } else if (first > 0) {
                    carried = bp::np::copy_f64(stage.data() + (first - 1) * (std::size_t)N, N);
                }
            }
        }
        if (!weights.is_valid() || weights.is_none()) {
            for (size_t r = from; r < T; ++r) {
                nb::object mask = masks[nb::slice(nb::int_(r), nb::int_(r + 1), nb::none())];
                nb::object context =
                    ns_type(nb::arg("universe_mask") = mask, nb::arg("current_day_index") = 0);
                nb::object out;
                size_t k = 1;
                if (r == from && first > 0) {
                    out = carried;
                    k = first;
                } else {
                    out = asarray(bp::np::owned_input(
                                      rotation(matrix[nb::int_(r)], nb::arg("context") = context)),
                                  nb::arg("dtype") = "float64");
                }
                for (; k < stages; ++k)
                    out = asarray(bp::np::owned_input(chain[k](out, nb::arg("context") = context)),
                                  nb::arg("dtype") = "float64");
                rows.append(out);
            }
            weights = numpy.attr("vstack")(rows);
        }
    }
    nb::object ns_type = nb::borrow(bp::cached("types.SimpleNamespace"));
    if (pool_shape) {
        nb::dict per_pool;
        per_pool[bp::str_of(pool_id)] = weights;
        return ns_type(nb::arg("weights") = weights, nb::arg("per_pool_weights") = per_pool);
    }
    return ns_type(nb::arg("weights") = weights);
}

// ------------------------------------------------------------ substitute orchestrator

nb::object make_lotrunner_cls(nb::handle self) {
    nb::object adapter = nb::borrow(self);
    const char* q =
        "RuntimeEvaluationAdapter.make_lotrunner_cls.<locals>._RuntimeBatchOrchestrator";
    nb::handle scope = bp::scope_named(runtime_module(), q);
    nb::dict ns;
    ns["__init__"] = bp::method_in(scope, "__init__", [](nb::handle inst, nb::kwargs kwargs) {
        inst.attr("_kwargs") = bp::dict_copy(kwargs);
    });
    ns["evaluate"] =
        bp::method_in(scope, "evaluate", [adapter](nb::handle inst, nb::kwargs kwargs) {
            nb::dict merged = bp::dict_copy(inst.attr("_kwargs"));
            merged.attr("update")(kwargs);
            merged.attr("pop")("transform_pipeline", nb::none());
            nb::object fn = adapter.attr("evaluate_graph");
            PyObject* r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), merged.ptr());
            if (r == nullptr) throw nb::python_error();
            return nb::steal(r);
        });
    nb::object cls = bp::make_class(runtime_module(), "_RuntimeBatchOrchestrator", nb::tuple(), ns);
    cls.attr("__qualname__") = q;
    return cls;
}

}  // namespace

void add_evaluate_methods(nb::handle scope, nb::dict& ns) {
    ns["_cache_key"] = bp::method_in(scope, "_cache_key", &cache_key, nb::arg("graph").none(),
                                     nb::arg("expression_type").none() = "SIGNAL",
                                     nb::arg("metaparameters").none() = nb::none(),
                                     nb::arg("named_universe").none() = nb::none());
    ns["_clear_evaluation_cache"] =
        bp::method_in(scope, "_clear_evaluation_cache", &clear_evaluation_cache);
    ns["_release_evaluation_cache_entry"] =
        bp::method_in(scope, "_release_evaluation_cache_entry", &release_evaluation_cache_entry,
                      nb::arg("key").none(), nb::arg("entry").none());
    ns["_plan_config"] = bp::method_in(scope, "_plan_config", &plan_config,
                                       nb::arg("epochspec").none() = nb::none());
    ns["compute_search_plan"] =
        bp::method_in(scope, "compute_search_plan", &compute_search_plan,
                      nb::arg("expression_type").none(), nb::arg("epochspec").none() = nb::none(),
                      nb::arg("requested_n_jobs").none() = 1, nb::arg("kwargs"));
    ns["evaluate_graph"] = bp::method_in(
        scope, "evaluate_graph", &evaluate_graph, nb::arg("graph").none(), nb::kw_only(),
        nb::arg("expression_type").none() = "SIGNAL", nb::arg("metaparameters").none() = nb::none(),
        nb::arg("useful_signals").none() = nb::none(), nb::arg("universe").none() = nb::none(),
        nb::arg("stage_data").none() = nb::none(), nb::arg("registry").none() = nb::none(),
        nb::arg("search_plan").none() = nb::none(), nb::arg("named_universe").none() = nb::none(),
        nb::arg("signal_universe_rule_ids").none() = nb::none(),
        nb::arg("column_labels").none() = nb::none(), nb::arg("kwargs"));
    ns["evaluate_expression"] = bp::method_in(scope, "evaluate_expression", &evaluate_expression,
                                              nb::arg("expr_graph").none(), nb::kw_only(),
                                              nb::arg("metaparameters").none() = nb::none(),
                                              nb::arg("named_universe").none() = nb::none());
    ns["warm_graph_evaluation"] = bp::method_in(
        scope, "warm_graph_evaluation", &warm_graph_evaluation, nb::arg("graph").none(),
        nb::kw_only(), nb::arg("named_universe").none() = nb::none());
    ns["_evaluate_simple_sdk_transform_graph"] = bp::method_in(
        scope, "_evaluate_simple_sdk_transform_graph", &evaluate_simple, nb::arg("graph").none(),
        nb::kw_only(), nb::arg("expression_type").none() = "SIGNAL",
        nb::arg("registry").none() = nb::none(), nb::arg("named_universe").none() = nb::none(),
        nb::arg("metaparameters").none() = nb::none(),
        nb::arg("transform_pipeline").none() = nb::none());
    ns["make_lotrunner_cls"] = bp::method_in(scope, "make_lotrunner_cls", &make_lotrunner_cls);
}

}  // namespace brindlecap::runtime
