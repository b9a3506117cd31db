// The tracking store's JSON work done natively: the texts of plain values
// (what json.JSONEncoder(sort_keys=True).encode gives them, for values whose
// floats are all finite: the store keeps strict JSON and converts the others
// on its own path), and the named top-level members of a submission payload's
// text (what json.loads(text).get(name) gives, without building the whole
// payload for one pool name). Each answers only where it is sure to give the
// Python form's result, and otherwise leaves the value to the Python form.
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "brindlecap/py/json.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

struct Wanted {
    std::string_view name;
    bool seen = false;
    bool text = false;  // the last member of that name is a string without escapes
    std::string_view value;
};

// The top-level object of the text, its members of the wanted names noted
// (the last one of a name stands, as in the dict json.loads makes); false
// when json.loads has to read the text: what the toolkit's reader leaves to
// it, an escape in a top-level key, or in a wanted member's text.
bool note_members(bp::JsonReader& reader, std::vector<Wanted>& wanted) {
    reader.skip_blanks();
    if (!reader.take('{')) return false;
    reader.skip_blanks();
    if (!reader.take('}')) {
        while (true) {
            reader.skip_blanks();
            std::string_view key;
            bool escaped = false;
            if (!reader.raw_text(key, escaped) || escaped) return false;
            reader.skip_blanks();
            if (!reader.take(':')) return false;
            reader.skip_blanks();
            Wanted* slot = nullptr;
            for (Wanted& w : wanted)
                if (w.name == key) slot = &w;
            if (slot != nullptr) {
                slot->seen = true;
                slot->text = false;
                std::string_view content;
                if (reader.raw_text(content, escaped)) {
                    if (escaped) return false;
                    slot->text = true;
                    slot->value = content;
                } else if (!reader.skip_value()) {
                    return false;
                }
            } else if (!reader.skip_value()) {
                return false;
            }
            reader.skip_blanks();
            if (reader.take('}')) break;
            if (!reader.take(',')) return false;
        }
    }
    reader.skip_blanks();
    return reader.at_end();
}

// (True, the first of `names` whose member is a non-empty string, or None)
// when `text` is a JSON object json.loads reads as this walk does; None when
// the walk leaves it to json.loads.
nb::object first_text_member(nb::handle text, nb::handle names) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyTuple_CheckExact(names.ptr())) return nb::none();
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {  // a lone surrogate has no UTF-8 form
        PyErr_Clear();
        return nb::none();
    }
    std::vector<Wanted> wanted;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        Py_ssize_t n = 0;
        const char* s = PyUnicode_CheckExact(name) ? PyUnicode_AsUTF8AndSize(name, &n) : nullptr;
        if (s == nullptr) {
            PyErr_Clear();
            return nb::none();
        }
        wanted.push_back({std::string_view(s, static_cast<std::size_t>(n))});
    }
    bp::JsonReader reader(std::string_view(utf8, static_cast<std::size_t>(size)));
    if (!note_members(reader, wanted)) return nb::none();
    for (const Wanted& w : wanted) {
        if (!w.seen || !w.text || w.value.empty()) continue;
        PyObject* value =
            PyUnicode_DecodeUTF8(w.value.data(), static_cast<Py_ssize_t>(w.value.size()), nullptr);
        if (value == nullptr) throw nb::python_error();
        return nb::make_tuple(true, nb::steal(value));
    }
    return nb::make_tuple(true, nb::none());
}

// A graph's (operator names, feature names) in order of first use, as the
// store's _graph_usage walks it (depth first, children in order), for a
// graph of exact dicts with text keys, children in exact lists or tuples and
// names and kinds of exact text; None for anything else (a mapping of
// another type, a subclass, another key), which the Python walk reads. Each
// node's members are found by walking its items, so no key's own comparison
// runs; the nodes waiting are held, not borrowed.
bool is_one_of(PyObject* text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (PyUnicode_CompareWithASCIIString(text, w) == 0) return true;
    return false;
}
bool listed(nb::handle names, PyObject* name) {
    for (nb::handle seen : names)
        if (PyUnicode_Compare(seen.ptr(), name) == 0) return true;
    return false;
}

nb::object graph_usage(nb::handle raw) {
    nb::list functions, features;
    std::vector<nb::object> stack{nb::borrow(raw)};
    while (!stack.empty()) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        PyObject* n = node.ptr();
        if (!PyDict_CheckExact(n)) {
            // What is no mapping is passed by; only plain values are known not to be one.
            if (n == Py_None || PyUnicode_CheckExact(n) || PyLong_CheckExact(n) ||
                PyFloat_CheckExact(n) || PyBool_Check(n) || PyList_CheckExact(n) ||
                PyTuple_CheckExact(n))
                continue;
            return nb::none();
        }
        PyObject *kind = nullptr, *name = nullptr, *children = nullptr;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(n, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return nb::none();
            if (PyUnicode_CompareWithASCIIString(key, "type") == 0)
                kind = value;
            else if (PyUnicode_CompareWithASCIIString(key, "node") == 0)
                name = value;
            else if (PyUnicode_CompareWithASCIIString(key, "children") == 0)
                children = value;
        }
        if (kind != nullptr && kind != Py_None && !PyUnicode_CheckExact(kind)) return nb::none();
        if (name != nullptr && PyUnicode_Check(name)) {
            if (!PyUnicode_CheckExact(name)) return nb::none();
            if (PyUnicode_GET_LENGTH(name) > 0 && kind != nullptr && kind != Py_None) {
                if (is_one_of(kind, {"rotation", "reduction", "filtration", "aggregation"})) {
                    if (!listed(functions, name)) functions.append(nb::handle(name));
                } else if (is_one_of(kind, {"feature"})) {
                    if (!listed(features, name)) features.append(nb::handle(name));
                }
            }
        }
        if (children != nullptr && (PyList_Check(children) || PyTuple_Check(children))) {
            if (!PyList_CheckExact(children) && !PyTuple_CheckExact(children)) return nb::none();
            nb::object held = nb::borrow(children);
            const bool list = PyList_CheckExact(children);
            const Py_ssize_t count = list ? PyList_GET_SIZE(children) : PyTuple_GET_SIZE(children);
            for (Py_ssize_t i = count - 1; i >= 0; --i)
                stack.push_back(nb::borrow(list ? PyList_GET_ITEM(children, i)
                                                : PyTuple_GET_ITEM(children, i)));
        }
    }
    return nb::make_tuple(functions, features);
}

}  // namespace

BRINDLECAP_MODULE(_store_json, m) {
    m.doc() = "The tracking store's JSON texts of plain values and payload members, natively.";
    m.def(
        "finite_text",
        [](nb::handle value) -> nb::object {
            nb::object text = bp::sorted_json_text(value, bp::JsonFloats::finite_only);
            return text.is_valid() ? text : nb::none();
        },
        nb::arg("value").none(),
        "The text, or None when the value holds anything but exact dicts with text keys, "
        "lists, tuples, text, 64-bit ints, finite floats, booleans and None.");
    m.def("first_text_member", &first_text_member, nb::arg("text").none(), nb::arg("names").none(),
          "(True, the first of the names whose top-level member is a non-empty string, or "
          "None) for a JSON object text, or None when json.loads has to read it.");
    m.def("graph_usage", &graph_usage, nb::arg("raw").none(),
          "(operator names, feature names) of a plain graph in order of first use, or None "
          "when the Python walk has to read it.");
}
