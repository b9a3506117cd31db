#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecap/py/json.hpp"

namespace brindlecap::py {

namespace {

// The standard encoder built a string for every key, value and separator and
// a sorted list of items for every dict; this writes into one buffer. Only
// exact built-in types are read, so no Python code runs during the walk and
// nothing it holds borrowed can change or go away under it.
constexpr int kMaxDepth = 64;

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

// Does the exact binary value of the finite, nonzero `d` have a decimal
// expansion of at most 19 significant digits? Only such a value can lie
// exactly halfway between the two nearest decimals of its shortest length:
// for a value m * 2^e (m odd) that needs e < 0, and then the expansion's
// significant digits are those of m * 5^-e. Integers (e >= 0) never do.
bool short_expansion(double d) {
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(d), &exponent);
    auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int e = exponent - 53;
    if (m == 0) return true;
    while ((m & 1) == 0) {
        m >>= 1;
        ++e;
    }
    if (e >= 0) return false;
    if (e < -27) return false;  // 5^28 alone has 20 digits
    unsigned __int128 digits = m;
    for (int i = 0; i < -e; ++i) digits *= 5;
    return digits < static_cast<unsigned __int128>(10'000'000'000'000'000'000ULL);
}

// What float.__repr__ writes, which the standard encoder uses.
bool put_interpreter_repr(std::string& out, double d) {
    char* r = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (r == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.append(r);
    PyMem_Free(r);
    return true;
}

// float.__repr__ of a finite double, which the standard encoder writes. The
// shortest digits that read back as `d`, and among those the nearest to it,
// are the same in the interpreter's dtoa and in std::to_chars; they could
// differ only in breaking a tie between two nearest, which needs a value of
// a short expansion: that one is left to the interpreter's own formatting.
// The digits are then laid out as repr does: positional for a decimal
// exponent from -5 to 15 (".0" after an integral value), else "d.ddde+XX".
bool put_float_repr(std::string& out, double d) {
    if (d == 0.0 || short_expansion(d)) return put_interpreter_repr(out, d);
    char text[40];
    const auto made = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
    if (made.ec != std::errc()) return false;
    const std::string_view all(text, static_cast<std::size_t>(made.ptr - text));
    const std::size_t e_at = all.find('e');
    if (e_at == std::string_view::npos) return false;
    std::string_view mantissa = all.substr(0, e_at);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    char digits[24];
    std::size_t n = 0;
    for (const char c : mantissa) {
        if (c == '.') continue;
        if (c < '0' || c > '9' || n == sizeof digits) return false;
        digits[n++] = c;
    }
    if (n == 0) return false;
    int exponent = 0;
    const std::string_view power = all.substr(e_at + 1);
    if (power.empty()) return false;
    const auto read = std::from_chars(power.data() + (power.front() == '+' ? 1 : 0),
                                      power.data() + power.size(), exponent);
    if (read.ec != std::errc() || read.ptr != power.data() + power.size()) return false;
    const int point = exponent + 1;  // digits before the decimal point
    if (negative) out.push_back('-');
    if (point <= -4 || point > 16) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, n - 1);
        }
        char tail[8];
        const int written = std::snprintf(tail, sizeof tail, "e%+.02d", exponent);
        if (written <= 0 || written >= static_cast<int>(sizeof tail)) return false;
        out.append(tail, static_cast<std::size_t>(written));
    } else if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, n);
    } else if (static_cast<std::size_t>(point) >= n) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(point) - n, '0');
        out.append(".0");
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits + point, n - static_cast<std::size_t>(point));
    }
    return true;
}

// How a walk writes: the sorted encoder's defaults, or the request bodies'
// compact separators with the keys in the dict's order.
struct Style {
    bool sorted;
    std::string_view item_separator;
    std::string_view key_separator;
    JsonFloats floats;
    bool quick_floats;
};

bool put_json(std::string& out, PyObject* v, int depth, const Style& style) {
    const JsonFloats floats = style.floats;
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
        if (!std::isfinite(d) && floats == JsonFloats::finite_only) return false;
        if (std::isnan(d)) {
            out.append("NaN");
        } else if (std::isinf(d)) {
            out.append(d > 0 ? "Infinity" : "-Infinity");
        } else if (style.quick_floats) {
            if (!put_float_repr(out, d)) return false;
        } else {
            if (!put_interpreter_repr(out, d)) return false;
        }
    } else if (depth >= kMaxDepth) {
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
        if (style.sorted)
            std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
                return PyUnicode_Compare(a.first, b.first) < 0;
            });
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : items) {
            if (!first) out.append(style.item_separator);
            first = false;
            put_json_text(out, key);
            out.append(style.key_separator);
            if (!put_json(out, value, depth + 1, style)) return false;
        }
        out.push_back('}');
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        const bool list = PyList_CheckExact(v);
        const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
        out.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) out.append(style.item_separator);
            if (!put_json(out, list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), depth + 1,
                          style))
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
    if (!put_json(out, value.ptr(), 0, Style{true, ", ", ": ", floats, false})) return nb::object();
    PyObject* text =
        PyUnicode_DecodeASCII(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
    if (text == nullptr) throw nb::python_error();
    return nb::steal(text);
}

nb::object compact_json_bytes(nb::handle value) {
    std::string out;
    if (!put_json(out, value.ptr(), 0, Style{false, ",", ":", JsonFloats::finite_only, true}))
        return nb::object();
    PyObject* bytes = PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
    if (bytes == nullptr) throw nb::python_error();
    return nb::steal(bytes);
}

}  // namespace brindlecap::py
