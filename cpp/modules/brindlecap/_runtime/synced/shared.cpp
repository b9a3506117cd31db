#include "shared.hpp"

#include <algorithm>
#include <cerrno>

#include "brindlecap/core/runtime/file_bytes.hpp"

namespace brindlecap::runtime {

namespace {
bp::Held g_module;
}

nb::handle runtime_module() { return g_module.get(); }
void set_runtime_module(nb::handle m) { g_module.set(m); }
nb::object rt(const char* name) { return g_module.get().attr(name); }

nb::object not_ready_type() { return bp::resolve("brindlecap.errors.SdkRuntimeNotReadyError"); }

void raise_suppressed(nb::handle type, nb::handle message) {
    nb::object exc = message.is_valid() ? type(message) : type();
    exc.attr("__suppress_context__") = true;
    bp::raise_instance(exc);
}

void raise_not_ready() { raise_suppressed(not_ready_type(), nb::handle()); }
void raise_not_ready(std::string_view message) {
    raise_suppressed(not_ready_type(), nb::str(message.data(), message.size()));
}
void raise_not_ready(nb::handle message) { raise_suppressed(not_ready_type(), message); }
void raise_not_ready_from(nb::handle cause) {
    nb::object exc = not_ready_type()();
    exc.attr("__cause__") = cause;
    exc.attr("__context__") = cause;
    bp::raise_instance(exc);
}

nb::object attr_or_none(nb::handle o, const char* name) {
    return bp::getattr_or(o, name, nb::none());
}
bool is_callable(nb::handle o) { return o.is_valid() && PyCallable_Check(o.ptr()) == 1; }
bool is_dict(nb::handle o) { return PyDict_Check(o.ptr()); }
bool is_str(nb::handle o) { return PyUnicode_Check(o.ptr()); }
bool is_bytes_like(nb::handle o) {
    return PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()) || PyMemoryView_Check(o.ptr());
}
nb::handle np() { return bp::cached("numpy"); }
nb::object logger() { return bp::call_cached("logging.getLogger", "brindlecap._runtime"); }
void log_debug_exc(const char* message, nb::handle arg) {
    nb::object log = logger();
    if (arg.is_valid())
        log.attr("debug")(message, arg, nb::arg("exc_info") = true);
    else
        log.attr("debug")(message, nb::arg("exc_info") = true);
}

std::string path_text(nb::handle path) {
    nb::object text = bp::call_cached("os.fspath", path);
    if (!is_str(text)) bp::raise(bp::TypeError(), "file path must be text");
    // The file system's bytes of the name: a name read from a directory may
    // carry undecodable bytes as escapes, which UTF-8 alone cannot encode.
    PyObject* raw = PyUnicode_EncodeFSDefault(text.ptr());
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw nb::python_error();
        PyErr_Clear();
        bp::raise(bp::ValueError(), bp::Message().lit("file path is not valid text: ").repr(text));
    }
    nb::bytes bytes = nb::steal<nb::bytes>(raw);
    return std::string(bytes.c_str(), bytes.size());
}

nb::bytes read_file_bytes(nb::handle path) {
    std::string p = path_text(path);
    std::string data;
    int err;
    {
        nb::gil_scoped_release release;
        err = brindlecap::runtime::read_file_bytes(p, data);
    }
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    return nb::bytes(data.data(), data.size());
}

nb::str sha256_of(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    char hex[64];
    {
        nb::gil_scoped_release release;
        sha256_hex(view.buf, static_cast<std::size_t>(view.len), hex);
    }
    PyBuffer_Release(&view);
    return nb::str(hex, 64);
}

void verify_bytes_sha256(nb::handle path, nb::handle data, nb::handle expected, const char* label) {
    nb::str actual = sha256_of(data);
    if (bp::compare(actual, expected, Py_NE)) {
        // The agent's own data at fault, not what is computed from it.
        bp::Message message;
        message << label << " SHA-256 mismatch for " << path << ": expected " << expected
                << ", got " << actual;
        nb::object err = bp::resolve("brindlecap.errors.SyncedFileDigestError")(message.build());
        nb::setattr(err, "filename", path);
        bp::raise_instance(err);
    }
}

namespace {

// Absolute path -> (digest, identity) of the last check it passed. Read and
// written with the interpreter lock held; one entry per synced file.
nb::dict& checked_files() {
    static nb::dict* d = new nb::dict();  // kept for the life of the process
    return *d;
}

// A file changed less than this long before it was checked may change again
// within the file system's clock tick and keep its times, so its identity
// is not trusted: it is read again next time.
constexpr long long kSettledNs = 2'000'000'000LL;

}  // namespace

nb::object file_identity(nb::handle path) {
    nb::object st;
    try {
        st = bp::call_cached("os.stat", path);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
    return nb::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                          st.attr("st_mtime_ns"), st.attr("st_ctime_ns"));
}

bool checked_and_unchanged(nb::handle path, nb::handle expected) {
    nb::object now = file_identity(path);
    if (now.is_none()) return false;
    nb::object last = checked_files().get(bp::call_cached("os.path.abspath", path), nb::none());
    return !last.is_none() && bp::compare(last, nb::make_tuple(expected, now), Py_EQ);
}

void note_checked(nb::handle path, nb::handle expected, nb::handle before) {
    nb::object key = bp::call_cached("os.path.abspath", path);
    nb::dict& checked = checked_files();
    if (PyDict_DelItem(checked.ptr(), key.ptr()) != 0) PyErr_Clear();
    if (before.is_none() || bp::compare(file_identity(path), before, Py_NE)) return;
    const long long now = nb::cast<long long>(bp::call_cached("time.time_ns"));
    const long long mtime = nb::cast<long long>(before[3]), ctime = nb::cast<long long>(before[4]);
    if (now - std::max(mtime, ctime) < kSettledNs) return;
    checked[key] = nb::make_tuple(expected, before);
}

void verify_file_sha256_again(nb::handle path, nb::handle expected, const char* label) {
    if (checked_and_unchanged(path, expected)) return;
    nb::object before = file_identity(path);
    verify_bytes_sha256(path, read_file_bytes(path), expected, label);
    note_checked(path, expected, before);
}

nb::object path_join(nb::handle a, nb::handle b) { return bp::call_cached("os.path.join", a, b); }
bool path_exists(nb::handle p) { return bp::truthy(bp::call_cached("os.path.exists", p)); }

}  // namespace brindlecap::runtime

namespace brindlecap::runtime {

nb::object int_or_none(nb::handle value) {
    try {
        return bp::int_of(value);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
}

nb::object own_attr(nb::handle self, const char* name) {
    nb::object dict = nb::steal(PyObject_GenericGetAttr(self.ptr(), nb::str("__dict__").ptr()));
    if (!dict.is_valid()) throw nb::python_error();
    return dict.attr("get")(name);
}

}  // namespace brindlecap::runtime
