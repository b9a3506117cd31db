// Handing a candidate to the evaluator-backtester: the typed graph, the
// context keywords each method accepts (read from its signature on every
// call, so a replaced method is called as it stands; a native function's once,
// as it cannot change), and the attempt marker
// left on disk before each native step.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

nb::object graph_depth_for_attempt_marker(nb::handle graph) {
    if (graph.is_none()) return nb::int_(0);
    return glob("measure_graph_complexity")(graph).attr("depth");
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

// The marker's text as json.dumps(marker, sort_keys=True) writes it, put
// straight into one buffer for what a marker holds nearly always: dicts with
// text keys, lists, tuples, text, ints, floats, True, False and None, each of
// exactly that type. The standard encoder built a string for every key, value
// and separator and a sorted list of items for every dict, about half of the
// marker's time under the interpreter lock. No Python code runs during the
// walk (exact built-in types only), so nothing it reads can change under it.
// False (the buffer then unused) for anything else: a subclass, a key that is
// not text, an int too long for a machine integer, nesting deeper than
// kMarkerDepth (a cycle among them); the standard encoder then writes the
// text, or refuses what has no JSON form, as it always did.
constexpr int kMarkerDepth = 64;

void put_json_text(std::string& out, PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    static const char hex[] = "0123456789abcdef";
    auto put_u = [&](Py_UCS4 c) {
        const char code[6] = {
            '\\',        'u', hex[(c >> 12) & 0xf], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf],
            hex[c & 0xf]};
        out.append(code, 6);
    };
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\\':
                out.append("\\\\");
                break;
            case '"':
                out.append("\\\"");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c >= 0x10000) {  // a surrogate pair, as the standard encoder writes it
                    put_u(0xD800 + ((c - 0x10000) >> 10));
                    put_u(0xDC00 + ((c - 0x10000) & 0x3ff));
                } else {
                    put_u(c);
                }
        }
    }
    out.push_back('"');
}

bool put_json(std::string& out, PyObject* v, int depth) {
    if (v == Py_None) {
        out.append("null");
    } else if (v == Py_True) {
        out.append("true");
    } else if (v == Py_False) {
        out.append("false");
    } else if (PyUnicode_CheckExact(v)) {
        if (PyUnicode_READY(v) < 0) {
            PyErr_Clear();
            return false;
        }
        put_json_text(out, v);
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char digits[24];
        const auto made = std::to_chars(digits, digits + sizeof digits, n);
        out.append(digits, made.ptr);
    } else if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) {
            out.append("NaN");
        } else if (std::isinf(d)) {
            out.append(d > 0 ? "Infinity" : "-Infinity");
        } else {
            // What float.__repr__ writes, which the standard encoder uses.
            char* r = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (r == nullptr) {
                PyErr_Clear();
                return false;
            }
            out.append(r);
            PyMem_Free(r);
        }
    } else if (depth >= kMarkerDepth) {
        return false;
    } else if (PyDict_CheckExact(v)) {
        if (PyDict_GET_SIZE(v) == 0) {
            out.append("{}");
            return true;
        }
        std::vector<std::pair<PyObject*, PyObject*>> items;
        items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(v)));
        PyObject *k = nullptr, *item = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &k, &item)) {
            if (!PyUnicode_CheckExact(k) || PyUnicode_READY(k) < 0) {
                PyErr_Clear();
                return false;
            }
            items.emplace_back(k, item);
        }
        // Text keys in code point order, as sorted() puts them; a dict holds
        // no two equal keys.
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return PyUnicode_Compare(a.first, b.first) < 0;
        });
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : items) {
            if (!first) out.append(", ");
            first = false;
            put_json_text(out, key);
            out.append(": ");
            if (!put_json(out, value, depth + 1)) return false;
        }
        out.push_back('}');
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        const bool list = PyList_CheckExact(v);
        const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
        out.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) out.append(", ");
            if (!put_json(out, list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), depth + 1))
                return false;
        }
        out.push_back(']');
    } else {
        return false;
    }
    return true;
}

// json.dumps(marker, sort_keys=True): the text above, or the standard
// encoder's, made once; a second one made by a thread that raced this one
// is let go.
nb::object marker_text(nb::handle marker) {
    std::string out;
    if (put_json(out, marker.ptr(), 0)) {
        PyObject* text =
            PyUnicode_DecodeASCII(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
        if (text == nullptr) throw nb::python_error();
        return nb::steal(text);
    }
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
    nb::object data_dir = attr_or(tracker, "_data_dir", nb::none());
    if (data_dir.is_none() || !bp::truthy(data_dir)) return;
    try {
        nb::object path_type = nb::borrow(bp::cached("pathlib.Path"));
        // From the interpreter's module cache once loaded (twice a candidate).
        nb::object write_text_private = nb::getattr(
            bp::loaded_module("brindlecap._local_state_permissions"), "write_text_private");
        nb::dict marker;
        marker["timestamp"] = bp::call_cached("time.time");
        marker["phase"] = phase;
        marker["named_universe"] = named_universe;
        marker["metaparameters"] = metaparameters;
        marker["tree_depth"] = graph_depth_for_attempt_marker(graph);
        marker["graph"] = graph;
        nb::object text = marker_text(marker);
        // The marker only has to outlive a native fault of this process, not
        // a machine crash: the atomic rename and owner-only mode stay, the
        // fsyncs (which would dominate a candidate's time) go.
        write_text_private(marker_path(path_type, data_dir), text, nb::arg("durable") = false);
    } catch (nb::python_error& e) {
        // The marker is best effort: it must never cost the evaluation.
        if (!ordinary(e)) throw;
        glob("logger").attr("debug")("failed to persist evaluation attempt marker",
                                     nb::arg("exc_info") = bp::caught_value(e));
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
    write_evaluation_attempt_marker(tracker, graph, named_universe, metaparameters, nb::str(phase));
}

void init_calls(nb::module_& m) {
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
