/*
 * Converts Python containers, integers and text to C++ values, checking the type before reading.
 * Containers come back as copies with their own references, so a caller can run Python code that
 * changes the original while it walks the copy. Integers outside the range are either refused or
 * clamped, and text that has no UTF-8 form is refused, reported as absent or escaped, depending on
 * the function chosen.
 */
#include "brindlecap/py/checked.hpp"

#include <algorithm>
#include <limits>

#include "brindlecap/py/values.hpp"

namespace brindlecap::py {

std::vector<OwnedPair> owned_items(nb::handle dict) {
    if (!PyDict_Check(dict.ptr()))
        raise(TypeError(), Message().lit("expected a dict, got ").str(type_name_of(dict)));
    // PyDict_Items reads the dict's own storage (as PyDict_Next does) and
    // hands back new references in tuples of its own list.
    nb::list items = nb::steal<nb::list>(PyDict_Items(dict.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    std::vector<OwnedPair> out;
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        // Tuple items are borrowed; nb::borrow adds the references that keep key and value alive
        // once the list is gone.
        out.emplace_back(nb::borrow(PyTuple_GET_ITEM(pair, 0)),
                         nb::borrow(PyTuple_GET_ITEM(pair, 1)));
    }
    return out;
}

nb::list owned_elements(nb::handle sequence) {
    PyObject* copy = nullptr;
    if (PyList_Check(sequence.ptr()))
        copy = PyList_GetSlice(sequence.ptr(), 0, PyList_GET_SIZE(sequence.ptr()));
    else if (PyTuple_Check(sequence.ptr())) {
        // Through a slice, which reads the tuple's own storage: a subclass's
        // __iter__ is not asked.
        nb::object whole =
            nb::steal(PyTuple_GetSlice(sequence.ptr(), 0, PyTuple_GET_SIZE(sequence.ptr())));
        if (!whole.is_valid()) throw nb::python_error();
        // For a tuple subclass the slice is a plain tuple, so building the list here iterates over
        // stored items and not through an override.
        copy = PySequence_List(whole.ptr());
    } else
        raise(TypeError(),
              Message().lit("expected a list or tuple, got ").str(type_name_of(sequence)));
    if (!copy) throw nb::python_error();
    return nb::steal<nb::list>(copy);
}

long long int64_of(nb::handle v, std::string_view field) {
    // bool is a subclass of int, so True passes this test and gives 1.
    if (!PyLong_Check(v.ptr()))
        raise(TypeError(),
              Message().lit(field).lit(" must be an integer, got ").str(type_name_of(v)));
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is also a legal value, hence the second test. An overflow returns -1 with no error set
    // and is caught by the next line.
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) raise(ValueError(), Message().lit(field).lit(" is out of range: ").repr(v));
    return out;
}

// Clamps instead of refusing, to one short of each end of the range: both 2**70 and 2**63 - 1 give
// 2**63 - 2. Negating the result or moving it by one therefore cannot overflow.
long long int64_saturated(nb::handle v, std::string_view field) {
    if (!PyLong_Check(v.ptr()))
        raise(TypeError(),
              Message().lit(field).lit(" must be an integer, got ").str(type_name_of(v)));
    constexpr long long kLow = std::numeric_limits<long long>::min() + 1;
    constexpr long long kHigh = std::numeric_limits<long long>::max() - 1;
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return overflow > 0 ? kHigh : kLow;
    return std::clamp(out, kLow, kHigh);
}

std::optional<std::string> utf8_or_none(nb::handle v) {
    if (!PyUnicode_Check(v.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!text) {
        // A lone surrogate has no UTF-8 form and counts as "no text"; other failures, such as lack
        // of memory, are passed on.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    // The explicit size keeps text after an embedded null character.
    return std::string(text, static_cast<std::size_t>(size));
}

namespace {
void require_str(nb::handle v, std::string_view field) {
    if (!PyUnicode_Check(v.ptr()))
        raise(TypeError(),
              Message().lit(field).lit(" must be a string, got ").str(type_name_of(v)));
}
}  // namespace

std::string utf8_of(nb::handle v, std::string_view field) {
    require_str(v, field);
    std::optional<std::string> text = utf8_or_none(v);
    if (!text) raise(ValueError(), Message().lit(field).lit(" is not valid text: ").repr(v));
    return *std::move(text);
}

std::string utf8_escaped(nb::handle v, std::string_view field) {
    require_str(v, field);
    if (std::optional<std::string> text = utf8_or_none(v)) return *std::move(text);
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(v.ptr(), "utf-8", "backslashreplace"));
    if (!bytes.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace brindlecap::py
