// The error texts and tracebacks the search's threads write out (see
// tracebacks.hpp): read from the interpreter's own records, with nothing of
// the template's run outside a sandbox.

#include "tracebacks.hpp"

#include <string_view>
#include <vector>

namespace brindlecap::search {

namespace {

// A frame's file and function names are the template's to set (a code
// object's replace() takes a str subclass), so each is an exact copy read
// from its own storage, and cut as a name, before the message uses it (the
// line cache is searched by the name's storage): no method of such a
// subclass (startswith, __hash__, __str__, __len__) runs here, outside any
// step.
nb::str exact_name(PyObject* name) {
    if (name == nullptr || !PyUnicode_Check(name)) return nb::str("<unknown>");
    return bp::cut_text(name, bp::kMostNameChars);
}

// The value under the key `name` (a str, read from its storage) in an exact
// dict, found by reading its entries: only a key that is an exact str is
// compared, by its storage, so no __eq__ or __hash__ of another key (a str subclass with the
// same hash, say) runs. Null when there is none.
PyObject* exact_entry(PyObject* dict, PyObject* name) {
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) continue;
        int order = PyUnicode_Compare(k, name);
        if (order == 0) return v;
        if (order == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    return nullptr;
}

// Line `lineno` of `file` as the line cache holds it, read only where the
// cache is as the line cache writes it: its module's `cache` an exact dict,
// the file's entry an exact tuple (size, mtime, lines, fullname), its lines
// an exact list of exact texts. Nothing is called: no lazy entry's loader,
// none of the module's functions (which a template may have replaced), no
// method of a subclass. The module is the one held since the search module
// loaded, whatever the module table holds now, and read through its own
// namespace. Invalid when the line is not there so: it is left out.
nb::object cached_source_line(PyObject* file, long long lineno) {
    nb::handle module = bp::cached("linecache");
    if (!PyModule_Check(module.ptr()) || !PyUnicode_Check(file) || lineno < 1) return nb::object();
    PyObject* space = PyModule_GetDict(module.ptr());  // the module's own, an exact dict
    nb::str key("cache");
    PyObject* cache = space == nullptr ? nullptr : exact_entry(space, key.ptr());
    if (cache == nullptr || !PyDict_CheckExact(cache)) return nb::object();
    PyObject* entry = exact_entry(cache, file);
    if (entry == nullptr || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4)
        return nb::object();
    PyObject* lines = PyTuple_GET_ITEM(entry, 2);
    if (!PyList_CheckExact(lines) || lineno > PyList_GET_SIZE(lines)) return nb::object();
    PyObject* line = PyList_GET_ITEM(lines, static_cast<Py_ssize_t>(lineno - 1));
    if (!PyUnicode_CheckExact(line)) return nb::object();
    return nb::borrow(line);
}

}  // namespace

nb::str traceback_lines(nb::handle err, nb::handle text) {
    std::vector<nb::object> frames;
    for (PyObject* tb = PyException_GetTraceback(err.ptr()); tb != nullptr;) {
        nb::object held = nb::steal(tb);
        if (!PyTraceBack_Check(tb)) break;
        frames.push_back(held);
        if (frames.size() > 50) frames.erase(frames.begin());
        PyObject* next =
            reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next);
        tb = next;
        Py_XINCREF(tb);
    }
    bp::Message out;
    out.lit("Traceback (most recent call last):\n");
    for (const nb::object& tb : frames) {
        PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb.ptr())->tb_frame;
        if (frame == nullptr) continue;
        nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        PyCodeObject* c = reinterpret_cast<PyCodeObject*>(code.ptr());
        nb::object line = tb.attr("tb_lineno");  // the traceback type's own
        nb::str file = exact_name(c->co_filename), name = exact_name(c->co_name);
        out.lit("  File \"").str(file).lit("\", line ").str(line).lit(", in ").str(name).lit("\n");
        // The line cache is the template's to fill too (a module it reaches
        // through others' globals): its line is read only as the cache
        // itself writes it, by the file's whole name.
        if (c->co_filename == nullptr || !PyUnicode_Check(c->co_filename)) continue;
        long long lineno = PyLong_AsLongLong(line.ptr());
        if (lineno == -1 && PyErr_Occurred()) throw nb::python_error();
        nb::object source = cached_source_line(c->co_filename, lineno);
        if (!source.is_valid()) continue;
        source = bp::cut_text(source.attr("strip")(), bp::kMostNameChars);
        if (bp::truthy(source)) out.lit("    ").str(source).lit("\n");
    }
    return out.str(bp::cut_type_name(Py_TYPE(err.ptr()))).lit(": ").str(text).build();
}

nb::object error_text(nb::handle err) {
    return template_text([&]() -> nb::object { return bp::str_of(err); });
}

namespace {

// The level's number, as logging names it: the line is rendered only for a
// logger that would write it (logging itself renders a traceback only then).
int level_number(const char* level) {
    const std::string_view name(level);
    if (name == "debug") return 10;
    if (name == "info") return 20;
    if (name == "warning") return 30;
    if (name == "error") return 40;
    return 50;
}

}  // namespace

void log_traceback(nb::handle logger, const char* level, nb::handle first, nb::handle err,
                   nb::handle text) {
    if (!bp::truthy(logger.attr("isEnabledFor")(level_number(level)))) return;
    nb::object told = text.is_valid() ? nb::borrow(text) : error_text(err);
    logger.attr(level)("%s",
                       bp::Message().str(first).lit("\n").str(traceback_lines(err, told)).build());
}

}  // namespace brindlecap::search
