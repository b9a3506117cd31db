// The lines the program's logging refused (see toolkit.hpp, keep_unlogged):
// kept here, for a search's status, in place of ending the thread that
// logged them.

#include <Python.h>
#include <frameobject.h>

#include <deque>
#include <string>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

namespace {

// The lines kept: the latest ones, as many as a status can show and still be
// read. Each carries its number in the process's count of refused lines.
constexpr std::size_t kMostKept = 100;

struct Unlogged {
    unsigned long long number;
    std::string text;  // UTF-8
};

// Read and written with the interpreter lock held (by the threads that log),
// so it needs no lock of its own; plain C++ text, as it outlives the
// interpreter.
std::deque<Unlogged>& kept() {
    static auto* lines = new std::deque<Unlogged>();  // kept for the process
    return *lines;
}
unsigned long long g_refused = 0;

// Where the refusal was raised: the function, file and line of its innermost
// frame (the handler's emit, the filter), read from the traceback's and the
// code's own records.
nb::object raised_at(nb::handle err) {
    PyObject* tb = PyException_GetTraceback(err.ptr());
    if (tb == nullptr) return nb::object();
    nb::object last = nb::steal(tb);
    while (PyTraceBack_Check(last.ptr())) {
        PyObject* next =
            reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(last.ptr())->tb_next);
        if (next == nullptr || !PyTraceBack_Check(next)) break;
        last = nb::borrow(next);
    }
    if (!PyTraceBack_Check(last.ptr())) return nb::object();
    auto* t = reinterpret_cast<PyTracebackObject*>(last.ptr());
    if (t->tb_frame == nullptr) return nb::object();
    nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(t->tb_frame)));
    auto* c = reinterpret_cast<PyCodeObject*>(code.ptr());
    if (!PyUnicode_Check(c->co_name) || !PyUnicode_Check(c->co_filename)) return nb::object();
    // The traceback type's own reading of its line (the field itself may
    // not be filled in yet).
    nb::object line = last.attr("tb_lineno");
    return Message()
        .lit("in ")
        .str(cut_text(c->co_name, kMostNameChars))
        .lit(", ")
        .str(cut_text(c->co_filename, kMostNameChars))
        .lit(" line ")
        .str(PyLong_CheckExact(line.ptr()) ? line : nb::str("?"))
        .build();
}

// A value given to the line, as text, however its str() fares.
nb::object arg_text(nb::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return cut_text(v);
    try {
        return cut_text(str_of(v));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("<unprintable>");
    }
}

// The line as logging would have written it: args[0] % args[1:], the format
// alone where that fails.
nb::object line_of(nb::handle args) {
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) return nb::str("");
    nb::handle fmt = PyTuple_GET_ITEM(args.ptr(), 0);
    if (!PyUnicode_Check(fmt.ptr())) return arg_text(fmt);
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n == 1) return cut_text(fmt);
    nb::list texts;
    for (Py_ssize_t i = 1; i < n; ++i) texts.append(arg_text(PyTuple_GET_ITEM(args.ptr(), i)));
    PyObject* done = PyUnicode_Format(fmt.ptr(), nb::tuple(texts).ptr());
    if (done == nullptr) {
        PyErr_Clear();
        return cut_text(fmt);
    }
    return cut_text(nb::steal(done));
}

}  // namespace

void keep_unlogged(const char* level, nb::handle err, nb::handle err_text, nb::handle line) {
    nb::object where = raised_at(err);
    Message m;
    m.lit("Not logged: the program's logging raised ")
        .str(cut_type_name(Py_TYPE(err.ptr())))
        .lit(": ")
        .str(err_text);
    if (where.is_valid()) m.lit(" (").str(where).lit(")");
    m.lit(" on this ")
        .lit(level)
        .lit(
            " line of the search, and the search goes on without it: mend that logging "
            "handler or filter so that it does not raise (logging's own handlers keep their "
            "errors with Handler.handleError). The line: ")
        .str(line);
    // Held while its UTF-8 form, which it owns, is copied.
    nb::str built = m.build();
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(built.ptr(), &size);
    std::string text;
    if (utf8 == nullptr) {
        PyErr_Clear();
        text = "Not logged: the program's logging raised on a line of the search";
    } else {
        text.assign(utf8, static_cast<std::size_t>(size));
    }
    std::deque<Unlogged>& lines = kept();
    lines.push_back({++g_refused, std::move(text)});
    while (lines.size() > kMostKept) lines.pop_front();
}

unsigned long long unlogged_mark() { return g_refused; }

nb::list unlogged_since(unsigned long long mark) {
    nb::list out;
    if (g_refused <= mark) return out;
    const std::deque<Unlogged>& lines = kept();
    unsigned long long first_kept = g_refused + 1;
    for (const Unlogged& u : lines)
        if (u.number > mark) {
            first_kept = u.number;
            break;
        }
    if (first_kept > mark + 1)
        out.append(Message()
                       .num(static_cast<long long>(first_kept - mark - 1))
                       .lit(" earlier lines of the search were not logged either, the program's "
                            "logging raising on them as on those below")
                       .build());
    for (const Unlogged& u : lines)
        if (u.number > mark) {
            PyObject* t = PyUnicode_DecodeUTF8(u.text.data(),
                                               static_cast<Py_ssize_t>(u.text.size()), "replace");
            if (t == nullptr) throw nb::python_error();
            out.append(nb::steal(t));
        }
    return out;
}

void log_call(nb::handle logger, const char* level, nb::handle args, nb::handle kwargs) {
    try {
        nb::object method = logger.attr(level);
        PyObject* r =
            PyObject_Call(method.ptr(), args.ptr(),
                          kwargs.is_valid() && !kwargs.is_none() ? kwargs.ptr() : nullptr);
        if (r == nullptr) throw nb::python_error();
        Py_DECREF(r);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object err = caught_value(e);
        keep_unlogged(level, err, arg_text(err), line_of(args));
    }
}

}  // namespace brindlecap::py
