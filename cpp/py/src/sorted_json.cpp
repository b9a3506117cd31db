/*
 * Turns a Python value into JSON text with dict keys sorted, or reports that it can't. The entry
 * point owns one string buffer, which a recursive walk fills front to back, and strings and dict
 * keys share one escaping routine. A refusal anywhere unwinds the whole walk as false with the
 * Python error cleared, and the partly filled buffer is dropped. The escaping keeps the buffer
 * pure ASCII, which the final decode into a str relies on.
 */
#include "brindlecap/py/sorted_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace brindlecap::py {

namespace {

// The standard encoder built a string for every key, value and separator and
// a sorted list of items for every dict; this writes into one buffer. Only
// exact built-in types are read, so no Python code runs during the walk and
// nothing it holds borrowed can change or go away under it.
constexpr int kMaxDepth = 64;

// Needs a str that is already in ready form, since the kind, data and length macros read its
// storage directly. put_json readies string values and dict keys before they get here.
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
                    // For U+1F600 the offset is 0xF600: its top bits give 0xD83D and its low ten
                    // bits 0xDE00.
                    put_u(0xD800 + ((c - 0x10000) >> 10));
                    put_u(0xDC00 + ((c - 0x10000) & 0x3ff));
                } else {
                    // Also takes DEL, the other control characters and lone surrogates, which are
                    // escaped rather than refused.
                    put_u(c);
                }
        }
    }
    out.push_back('"');
}

// Appends v to out; depth counts the containers around it. On false, out may end in the middle of
// a value, so the caller must discard it.
bool put_json(std::string& out, PyObject* v, int depth, JsonFloats floats) {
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
        // -1 is both a valid value and the error mark, hence the second test. 2**63 - 1 is
        // written, 2**63 is refused.
        if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion can't
        // run out of room.
        char digits[24];
        const auto made = std::to_chars(digits, digits + sizeof digits, n);
        out.append(digits, made.ptr);
    } else if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d) && floats == JsonFloats::finite_only) return false;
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
    } else if (depth >= kMaxDepth) {
        // Scalars were handled above, so only containers are limited: 64 nested lists pass and a
        // 65th is refused, even if empty. This also ends the walk of a list that contains itself.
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
            // One key that isn't an exact str refuses the whole value. Readying keys here lets the
            // sort and the escaping read them without a failure path.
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
            if (!put_json(out, value, depth + 1, floats)) return false;
        }
        out.push_back('}');
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        // Tuples and lists give the same text, so (1, 2) and [1, 2] can't be told apart in the
        // output.
        const bool list = PyList_CheckExact(v);
        const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
        out.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) out.append(", ");
            if (!put_json(out, list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), depth + 1,
                          floats))
                return false;
        }
        out.push_back(']');
    } else {
        return false;
    }
    return true;
}

}  // namespace

nb::object sorted_json_text(nb::handle value, JsonFloats floats) {
    std::string out;
    // A null object with no Python error set means the value was refused; failure to build the
    // final str throws instead.
    if (!put_json(out, value.ptr(), 0, floats)) return nb::object();
    PyObject* text =
        PyUnicode_DecodeASCII(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
    if (text == nullptr) throw nb::python_error();
    return nb::steal(text);
}

}  // namespace brindlecap::py
