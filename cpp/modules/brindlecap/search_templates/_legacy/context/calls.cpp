// Handing a candidate to the evaluator-backtester: the typed graph, the
// context keywords each method accepts (read from its signature on every
// call, so a replaced method is called as it stands; a native function's once,
// as it cannot change), and the attempt marker
// left on disk before each native step.

#include <cstring>
#include <vector>

#include "../tracebacks.hpp"
#include "brindlecap/py/graph_complexity.hpp"
#include "brindlecap/py/json.hpp"
#include "common.hpp"

namespace brindlecap::search::context {

namespace {

// The signature's parameter names, or an invalid handle when every keyword
// is accepted (a catch-all keyword parameter, or a signature that cannot be read).
nb::object read_accepted_names(nb::handle method) {
    nb::object sig;
    try {
        sig = bp::call_cached("inspect.signature", method);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::object();
        throw;
    }
    nb::object var_kw = bp::cached("inspect.Parameter").attr("VAR_KEYWORD");
    nb::object params = sig.attr("parameters");
    for (nb::handle p : params.attr("values")())
        if (bp::compare(p.attr("kind"), var_kw, Py_EQ)) return nb::object();
    return params;
}

bool type_named(nb::handle obj, const char* name) {
    return std::strcmp(Py_TYPE(obj.ptr())->tp_name, name) == 0;
}

// What read_accepted_names found for a native function (bound or not). Its
// parameters are fixed when it is made and it takes no attributes, so the
// answer is read once per function object instead of on every candidate (the
// inspection fails for these, through most of inspect's code). Replacing a
// method gives another object, which is read afresh. Held with the lock.
struct NativeSignature {
    nb::object function;
    bool bound;
    nb::object names;  // invalid: every keyword is accepted
};

nb::object accepted_names(nb::handle method) {
    nb::object function;
    bool bound = type_named(method, "nanobind.nb_bound_method");
    if (bound)
        function = method.attr("__func__");
    else if (type_named(method, "nanobind.nb_func") || type_named(method, "nanobind.nb_method"))
        function = nb::borrow(method);
    else
        return read_accepted_names(method);
    static auto* seen = new std::vector<NativeSignature>();  // kept for the life of the process
    for (const NativeSignature& s : *seen)
        if (s.function.is(function) && s.bound == bound) return s.names;
    nb::object names = read_accepted_names(method);
    // A handful of backtester methods; a caller passing ever new functions
    // is read every time rather than remembered without bound.
    if (seen->size() < 64) seen->push_back({function, bound, names});
    return names;
}

nb::dict filter_by_signature(nb::handle method, nb::dict kwargs) {
    nb::object names = accepted_names(method);
    if (!names.is_valid()) return kwargs;
    nb::dict out;
    for (auto [k, v] : kwargs)
        if (bp::contains(names, k)) out[k] = v;
    return out;
}

nb::dict method_transform_context_kwargs(nb::handle method, nb::handle metaparameters,
                                         nb::handle named_universe, nb::handle extra_kwargs) {
    nb::dict kwargs;
    kwargs["metaparameters"] = metaparameters;
    kwargs["named_universe"] = named_universe;
    if (is_dict(extra_kwargs)) kwargs.attr("update")(extra_kwargs);
    return filter_by_signature(method, kwargs);
}

nb::object call_backtester_with_transform_context(nb::handle backtester, nb::handle method_name,
                                                  nb::handle expr_graph, nb::handle metaparameters,
                                                  nb::handle named_universe,
                                                  nb::handle extra_kwargs) {
    nb::object method = nb::getattr(backtester, method_name);
    nb::dict call_kwargs =
        method_transform_context_kwargs(method, metaparameters, named_universe, extra_kwargs);
    if (bp::truthy(extra_kwargs)) {
        nb::dict merged = bp::dict_copy(call_kwargs);
        merged.attr("update")(bp::builtin("dict")(extra_kwargs));
        call_kwargs = filter_by_signature(method, merged);
    }
    if (call_kwargs.size() == 0) return method(expr_graph);
    try {
        return call_with(method, nb::make_tuple(expr_graph), call_kwargs);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::str message = bp::str_of(bp::caught_value(e));
        if (!bp::contains(message, nb::str("unexpected keyword argument"))) throw;
        bool named = false;
        for (auto [k, v] : call_kwargs)
            if (bp::contains(message, k)) named = true;
        if (!named) throw;
    }
    // The method refused one of the context keywords: call it with the graph alone.
    return method(expr_graph);
}

nb::object import_search_typed_graph_node() {
    nb::object module;
    try {
        // The interpreter's module cache first: an import through
        // importlib (and the sandbox's guard of it) on every candidate cost
        // more than the conversion's own lookups.
        module = bp::loaded_module("brindlecap.functions._typed_shapes");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        bp::raise_from(bp::RuntimeError(),
                       nb::str("Typed graph runtime is required for local search evaluation"),
                       bp::caught_value(e));
    }
    return module.attr("FunctionGraphNode");
}

nb::object typed_search_graph(nb::handle expr_graph) {
    nb::object node_class = import_search_typed_graph_node();
    if (bp::is_instance(expr_graph, node_class)) return nb::borrow(expr_graph);
    return node_class.attr("from_raw")(expr_graph);
}

// The module's measure_graph_complexity as the module's imports left it.
bp::OwnGraphComplexity own_measure;

nb::object graph_depth_for_attempt_marker(nb::handle graph) {
    if (graph.is_none()) return nb::int_(0);
    nb::object measure = glob("measure_graph_complexity");
    // The package's own measure in place: its depth, without its record
    // (the graph is measured twice a candidate here and once more by the
    // validator).
    if (own_measure.is(measure)) {
        nb::object depth = nb::steal(PyLong_FromSize_t(bp::graph_complexity(graph).depth));
        if (!depth.is_valid()) throw nb::python_error();
        return depth;
    }
    return measure(graph).attr("depth");
}

// A name made once for the life of the process.
nb::handle interned(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);
        if (slot == nullptr) throw nb::python_error();
    }
    return slot;
}
#define INTERNED(text)                   \
    ([]() -> nb::handle {                \
        static PyObject* slot = nullptr; \
        return interned(slot, text);     \
    }())

// The private-state component from the interpreter's module cache (imported
// when it is not there). Its import checks are made once per module object:
// one found whole is whole for as long as the cache names that object.
nb::object private_state_module() {
    static bp::Held whole;
    nb::object found =
        nb::steal(PyImport_GetModule(INTERNED("brindlecap._local_state_permissions").ptr()));
    if (found.is_valid() && whole.is(found)) return found;
    if (!found.is_valid() && PyErr_Occurred()) throw nb::python_error();
    nb::object module = bp::loaded_module("brindlecap._local_state_permissions");
    whole.set(module);
    return module;
}

// The marker's path, kept with the data directory text it was made from: a
// search writes the marker twice per candidate into one directory, and a
// path built and parsed anew each time cost more than the rest of the
// write's Python. One tuple (text, path), so a reader on another thread
// never sees the text of one pair with the path of another.
nb::object marker_path(nb::handle path_type, nb::handle data_dir) {
    static bp::Held last;
    bool text = PyUnicode_CheckExact(data_dir.ptr());
    if (text && last) {
        nb::handle kept = last.get();
        nb::handle dir = PyTuple_GET_ITEM(kept.ptr(), 0);
        if (PyUnicode_Compare(dir.ptr(), data_dir.ptr()) == 0)
            return nb::borrow(PyTuple_GET_ITEM(kept.ptr(), 1));
        if (PyErr_Occurred()) throw nb::python_error();
    }
    nb::object path = path_type(data_dir) / nb::str("last-evaluation-attempt.json");
    if (text) last.set(nb::make_tuple(data_dir, path));
    return path;
}

// json.dumps(marker, sort_keys=True). What a marker holds nearly always is
// written straight into one text (the standard encoder built a string for
// every key, value and separator and a sorted item list for every dict:
// about half of the marker's own time under the interpreter lock); anything
// else goes to the standard encoder, made once (a second one made by a
// thread that raced this one is let go), which also refuses what has no
// JSON form.
nb::object marker_text(nb::handle marker) {
    nb::object fast = bp::sorted_json_text(marker, bp::JsonFloats::any);
    if (fast.is_valid()) return fast;
    static JsonText* text = nullptr;
    if (text == nullptr) {
        auto* made = new JsonText(bp::call_cached("json.JSONEncoder", nb::arg("sort_keys") = true));
        if (text == nullptr) text = made;
    }
    return (*text)(marker);
}

void write_evaluation_attempt_marker(nb::handle tracker, nb::handle graph,
                                     nb::handle named_universe, nb::handle metaparameters,
                                     nb::handle phase) {
    nb::object data_dir = bp::getattr_or(tracker, INTERNED("_data_dir"), nb::none());
    if (data_dir.is_none() || !bp::truthy(data_dir)) return;
    try {
        nb::object path_type = nb::borrow(bp::cached("pathlib.Path"));
        // From the interpreter's module cache once loaded (twice a candidate).
        nb::object write_text_private =
            nb::getattr(private_state_module(), INTERNED("write_text_private"));
        nb::dict marker;
        marker[INTERNED("timestamp")] = bp::call_time("time");
        marker[INTERNED("phase")] = phase;
        marker[INTERNED("named_universe")] = named_universe;
        marker[INTERNED("metaparameters")] = metaparameters;
        marker[INTERNED("tree_depth")] = graph_depth_for_attempt_marker(graph);
        marker[INTERNED("graph")] = graph;
        nb::object text = marker_text(marker);
        // The marker only has to outlive a native fault of this process, not
        // a machine crash: the atomic rename and owner-only mode stay, the
        // fsyncs (which would dominate a candidate's time) go.
        write_text_private(marker_path(path_type, data_dir), text, nb::arg("durable") = false);
    } catch (nb::python_error& e) {
        // The marker is best effort: it must never cost the evaluation.
        if (!ordinary(e)) throw;
        log_traceback(glob("logger"), "debug", "failed to persist evaluation attempt marker",
                      bp::caught_value(e));
    }
}

}  // namespace

// Shared with the candidate road.
nb::object typed_graph(nb::handle expr_graph) { return typed_search_graph(expr_graph); }
nb::object call_backtester(nb::handle backtester, const char* method_name, nb::handle graph,
                           nb::handle metaparameters, nb::handle named_universe,
                           nb::handle extra_kwargs) {
    return call_backtester_with_transform_context(backtester, nb::str(method_name), graph,
                                                  metaparameters, named_universe, extra_kwargs);
}
void write_attempt_marker(nb::handle tracker, nb::handle graph, nb::handle named_universe,
                          nb::handle metaparameters, const char* phase) {
    // The road's two phases, as names made once.
    nb::object text =
        std::strcmp(phase, "evaluate_expression") == 0 ? nb::borrow(INTERNED("evaluate_expression"))
        : std::strcmp(phase, "run_backtest") == 0      ? nb::borrow(INTERNED("run_backtest"))
                                                       : nb::str(phase);
    write_evaluation_attempt_marker(tracker, graph, named_universe, metaparameters, text);
}

void init_calls(nb::module_& m) {
    // The setup's imports have run: the function found here is the package's own.
    own_measure.hold(bp::getattr_or(m, "measure_graph_complexity", nb::none()));
    m.def("_method_transform_context_kwargs", &method_transform_context_kwargs,
          nb::arg("method").none(), nb::arg("metaparameters").none(),
          nb::arg("named_universe").none(), nb::arg("extra_kwargs").none() = nb::none());
    m.def("_call_backtester_with_transform_context", &call_backtester_with_transform_context,
          nb::arg("backtester").none(), nb::arg("method_name").none(), nb::arg("expr_graph").none(),
          nb::arg("metaparameters").none(), nb::arg("named_universe").none(),
          nb::arg("extra_kwargs").none() = nb::none());
    m.def("_import_search_typed_graph_node", &import_search_typed_graph_node);
    m.def("_typed_search_graph", &typed_search_graph, nb::arg("expr_graph").none());
    m.def("_graph_depth_for_attempt_marker", &graph_depth_for_attempt_marker,
          nb::arg("graph").none());
    m.def("_write_evaluation_attempt_marker", &write_evaluation_attempt_marker,
          nb::arg("tracker").none(), nb::arg("graph").none(), nb::arg("named_universe").none(),
          nb::arg("metaparameters").none(), nb::arg("phase").none());
}

}  // namespace brindlecap::search::context
