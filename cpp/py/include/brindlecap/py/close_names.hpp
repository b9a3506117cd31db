#pragma once
// The names a mistaken name most likely meant, for the messages that refuse
// a name (an operator, a feature): "; did you mean 'rank'?".

#include <nanobind/nanobind.h>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::py {

// Of `names` (texts; anything else among them is passed over), at most
// `most`: first those that differ from `name` in case alone, in their sorted
// order (difflib's measure counts each changed letter, so "LT" is far from
// "lt" and a long name written in capitals near nothing), then difflib's
// closest. Empty for a `name` that is no text.
inline nb::list close_names(nb::handle name_in, nb::handle names, Py_ssize_t most = 3) {
    nb::list out;
    if (!PyUnicode_Check(name_in.ptr()) || most <= 0) return out;
    // Plain texts, read from their own storage: no method of a str subclass
    // runs (the name may be of a template's making).
    auto plain = [](nb::handle text) {
        PyObject* raw = PyUnicode_FromObject(text.ptr());
        if (raw == nullptr) throw nb::python_error();
        return nb::steal<nb::str>(raw);
    };
    nb::str name = plain(name_in);
    nb::list texts;
    for (nb::handle n : names)
        if (PyUnicode_Check(n.ptr())) texts.append(plain(n));
    if (nb::len(texts) == 0) return out;
    nb::object casefold = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("casefold");
    nb::object folded = casefold(name);
    nb::list same_but_case;
    for (nb::handle n : texts)
        if (!compare(n, name, Py_EQ) && compare(casefold(n), folded, Py_EQ))
            same_but_case.append(n);
    same_but_case.sort();
    for (nb::handle n : same_but_case) {
        if (static_cast<Py_ssize_t>(nb::len(out)) >= most) return out;
        if (!contains(out, n)) out.append(n);
    }
    nb::object closest = call_cached("difflib.get_close_matches", name, texts, nb::int_(most));
    for (nb::handle n : closest) {
        if (static_cast<Py_ssize_t>(nb::len(out)) >= most) break;
        if (!compare(n, name, Py_EQ) && !contains(out, n)) out.append(n);
    }
    return out;
}

// "; did you mean 'a', 'b'?" for the names `close_names` found, each cut as
// a name; nothing for none.
inline void say_did_you_mean(Message& m, nb::handle close) {
    if (nb::len(close) == 0) return;
    m.lit("; did you mean ");
    bool first = true;
    for (nb::handle n : close) {
        if (!first) m.lit(", ");
        first = false;
        m.str(repr_of(cut_text(n, kMostNameChars)));
    }
    m.lit("?");
}

}  // namespace brindlecap::py
