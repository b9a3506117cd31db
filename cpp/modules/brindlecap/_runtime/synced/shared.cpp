#include "shared.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "brindlecap/core/runtime/file_bytes.hpp"
#include "brindlecap/py/capi.hpp"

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
    nb::dict kw;
    kw["exc_info"] = true;
    if (arg.is_valid())
        bp::log_call(logger(), "debug", nb::make_tuple(message, arg), kw);
    else
        bp::log_call(logger(), "debug", nb::make_tuple(message), kw);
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

namespace {

[[noreturn]] void raise_read_error(int err, nb::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

}  // namespace

namespace {

// The length each synced file had at its last read, by path: the next read of
// the file makes its bytes object at that length before it lets the lock go,
// and opens and reads the file in one release. Read and written under the
// interpreter lock only; a few hundred files at most are synced, and the
// table starts again should it ever hold more.
std::unordered_map<std::string, std::size_t>& last_read_lengths() {
    static auto* lengths = new std::unordered_map<std::string, std::size_t>();
    return *lengths;
}

constexpr std::size_t kMaxRememberedLengths = 4096;

nb::object new_bytes_of_length(std::size_t length) {
    if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        throw nb::python_error();
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (raw == nullptr) throw nb::python_error();
    return nb::steal(raw);
}

}  // namespace

nb::bytes read_file_bytes(nb::handle path) {
    // The file is read straight into the bytes object that is returned, with
    // the interpreter lock released: a synced file is megabytes, and a copy
    // made under the lock would also take the page faults of the new object's
    // memory there. The object is made under the lock and held by nothing
    // else until it is returned, so nothing can touch or free it while the
    // read fills it.
    std::string p = path_text(path);
    auto& lengths = last_read_lengths();
    auto known = lengths.find(p);
    const bool remembered = known != lengths.end();
    brindlecap::runtime::WholeFileRead file;
    int err = 0;
    std::size_t capacity = 0;
    if (remembered) {
        capacity = known->second;
    } else {
        // The first read of the path: its length comes from the opened file.
        {
            nb::gil_scoped_release release;
            err = file.open(p);
        }
        if (err != 0) raise_read_error(err, path);
        capacity = file.size_hint();
    }
    nb::object data = new_bytes_of_length(capacity);
    char* buf = PyBytes_AS_STRING(data.ptr());
    std::size_t used = 0;
    std::string rest;
    {
        nb::gil_scoped_release release;
        if (remembered) err = file.open(p);
        if (err == 0) err = file.read(buf, capacity, &used, rest);
    }
    if (err != 0) raise_read_error(err, path);
    if (lengths.size() >= kMaxRememberedLengths) lengths.clear();
    lengths[p] = used + rest.size();
    if (!rest.empty()) {
        // The file grew since its length was taken: the rare case pays for
        // one copy.
        std::string whole(PyBytes_AS_STRING(data.ptr()), used);
        whole += rest;
        return nb::bytes(whole.data(), whole.size());
    }
    if (used != capacity) {
        PyObject* shrunk = data.release().ptr();
        if (brindlecap::py::capi::shrink_bytes(&shrunk, static_cast<Py_ssize_t>(used)) != 0)
            throw nb::python_error();
        data = nb::steal(shrunk);
    }
    return nb::steal<nb::bytes>(data.release());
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

namespace {

void check_digest(nb::handle path, nb::handle actual, nb::handle expected, const char* label) {
    if (bp::compare(actual, expected, Py_NE)) {
        if (label == nullptr) label = file_kind_label(path);
        // The agent's own data at fault, not what is computed from it.
        bp::Message message;
        message << label << " SHA-256 mismatch for " << path << ": expected " << expected
                << ", got " << actual;
        nb::object err = bp::resolve("brindlecap.errors.SyncedFileDigestError")(message.build());
        nb::setattr(err, "filename", path);
        bp::raise_instance(err);
    }
}

}  // namespace

const char* file_kind_label(nb::handle path) {
    std::string p = bp::utf8_of(bp::str_of(path), "synced file path");
    // Where the last folder of that name begins (npos: none).
    auto nearest = [&](const std::string& folder) {
        for (std::size_t i = p.rfind(folder); i != std::string::npos;
             i = i == 0 ? std::string::npos : p.rfind(folder, i - 1))
            if (i == 0 || p[i - 1] == '/') return i;
        return std::string::npos;
    };
    // The folder nearest the file decides: a data directory may itself sit
    // under a folder of any of these names.
    const char* label = "Feature file";
    std::size_t best = nearest("features/");
    for (auto [folder, name] :
         {std::pair<const char*, const char*>{"universe_masks/", "Universe mask file"},
          std::pair<const char*, const char*>{"found_signals/", "Found-signal PnL file"}}) {
        std::size_t at = nearest(folder);
        if (at != std::string::npos && (best == std::string::npos || at > best)) {
            best = at;
            label = name;
        }
    }
    return label;
}

void verify_bytes_sha256(nb::handle path, nb::handle data, nb::handle expected, const char* label) {
    check_digest(path, sha256_of(data), expected, label);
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

namespace {

// The bytes a text path names (os.fsencode), or nothing when it is not an
// exact str, cannot be encoded or holds a NUL.
std::optional<std::string> fs_bytes(nb::handle p) {
    if (!PyUnicode_CheckExact(p.ptr())) return std::nullopt;
    PyObject* raw = PyUnicode_EncodeFSDefault(p.ptr());
    if (raw == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object encoded = nb::steal(raw);
    std::string out(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

nb::object owned(PyObject* made) {
    if (made == nullptr) throw nb::python_error();
    return nb::steal(made);
}

}  // namespace

nb::object file_identity_of(const struct stat& st) {
    // As os.stat reports them: times in whole nanoseconds.
    auto ns = [](const struct timespec& t) {
        return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
    };
    return nb::make_tuple(
        owned(PyLong_FromUnsignedLongLong(st.st_dev)),
        owned(PyLong_FromUnsignedLongLong(st.st_ino)), owned(PyLong_FromLongLong(st.st_size)),
        owned(PyLong_FromLongLong(ns(st.st_mtim))), owned(PyLong_FromLongLong(ns(st.st_ctim))));
}

nb::object file_identity(nb::handle path) {
    // The stamp as os.stat reports it (following links), read without the os
    // module for a plain text path.
    if (std::optional<std::string> raw = fs_bytes(path)) {
        struct stat st;
        if (::stat(raw->c_str(), &st) != 0) return nb::none();
        return file_identity_of(st);
    }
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
    return checked_and_unchanged_at(abs_path(path), expected, now);
}

bool checked_and_unchanged_at(nb::handle key, nb::handle expected, nb::handle now) {
    PyObject* found = PyDict_GetItemWithError(checked_files().ptr(), key.ptr());  // borrowed
    if (found == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object last = nb::borrow(found);
    return bp::compare(last, nb::make_tuple(expected, now), Py_EQ);
}

void note_checked(nb::handle path, nb::handle expected, nb::handle before) {
    nb::object key = abs_path(path);
    nb::dict& checked = checked_files();
    if (PyDict_DelItem(checked.ptr(), key.ptr()) != 0) PyErr_Clear();
    if (before.is_none() || bp::compare(file_identity(path), before, Py_NE)) return;
    const long long now = nb::cast<long long>(bp::call_time("time_ns"));
    const long long mtime = nb::cast<long long>(before[3]), ctime = nb::cast<long long>(before[4]);
    if (now - std::max(mtime, ctime) < kSettledNs) return;
    checked[key] = nb::make_tuple(expected, before);
}

nb::str file_sha256_unlocked(nb::handle path) {
    // Only the digest is wanted: the file is read and hashed with the
    // interpreter lock released, and its bytes never become a Python object
    // (a copy of the whole file made and freed under the lock).
    std::string p = path_text(path);
    char hex[64];
    int err;
    {
        nb::gil_scoped_release release;
        std::string data;
        err = brindlecap::runtime::read_file_bytes(p, data);
        if (err == 0) sha256_hex(data.data(), data.size(), hex);
    }
    if (err != 0) raise_read_error(err, path);
    return nb::str(hex, 64);
}

void verify_file_sha256_again(nb::handle path, nb::handle expected, const char* label) {
    if (checked_and_unchanged(path, expected)) return;
    nb::object before = file_identity(path);
    check_digest(path, file_sha256_unlocked(path), expected, label);
    note_checked(path, expected, before);
}

nb::object path_join(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
        Py_ssize_t na = PyUnicode_GET_LENGTH(a.ptr());
        Py_ssize_t nb_ = PyUnicode_GET_LENGTH(b.ptr());
        if (nb_ > 0 && PyUnicode_READ_CHAR(b.ptr(), 0) == '/') return nb::borrow(b);
        if (na == 0 || PyUnicode_READ_CHAR(a.ptr(), na - 1) == '/')
            return owned(PyUnicode_Concat(a.ptr(), b.ptr()));
        nb::object with_sep = owned(PyUnicode_Concat(a.ptr(), nb::str("/").ptr()));
        return owned(PyUnicode_Concat(with_sep.ptr(), b.ptr()));
    }
    return bp::call_cached("os.path.join", a, b);
}

bool path_exists(nb::handle p) {
    if (PyUnicode_CheckExact(p.ptr())) {
        // os.path.exists is a stat that follows links; a path that cannot
        // even be named does not exist.
        std::optional<std::string> raw = fs_bytes(p);
        if (!raw) return false;
        struct stat st;
        return ::stat(raw->c_str(), &st) == 0;
    }
    return bp::truthy(bp::call_cached("os.path.exists", p));
}

namespace {

struct FreeResolved {
    void operator()(char* p) const { std::free(p); }
};
// What the C library's realpath hands back, freed when it goes.
using Resolved = std::unique_ptr<char, FreeResolved>;

// The text of `p` as the C library resolved it, or os.path.realpath's answer
// when it did not (a missing path, a loop or anything else unusual: that
// resolves what exists and appends the rest).
nb::object resolved_or_realpath(const Resolved& resolved, nb::handle p) {
    if (resolved) return owned(PyUnicode_DecodeFSDefault(resolved.get()));
    return bp::call_cached("os.path.realpath", p);
}

}  // namespace

nb::object real_path(nb::handle p) {
    // An existing path resolves the same through the C library.
    Resolved resolved;
    if (std::optional<std::string> raw = fs_bytes(p); raw && !raw->empty()) {
        // A link looked up per segment of the path, on the bytes alone.
        nb::gil_scoped_release release;
        resolved.reset(::realpath(raw->c_str(), nullptr));
    }
    return resolved_or_realpath(resolved, p);
}

std::pair<nb::object, nb::object> real_paths(nb::handle a, nb::handle b) {
    std::optional<std::string> raw_a = fs_bytes(a), raw_b = fs_bytes(b);
    if (!raw_a || raw_a->empty() || !raw_b || raw_b->empty()) return {real_path(a), real_path(b)};
    Resolved resolved_a, resolved_b;
    {
        nb::gil_scoped_release release;
        resolved_a.reset(::realpath(raw_a->c_str(), nullptr));
        resolved_b.reset(::realpath(raw_b->c_str(), nullptr));
    }
    return {resolved_or_realpath(resolved_a, a), resolved_or_realpath(resolved_b, b)};
}

nb::object abs_path(nb::handle p) {
    if (PyUnicode_CheckExact(p.ptr())) {
        // One leading separator, no empty, "." or ".." segment and no
        // trailing separator (the root itself aside): os.path.normpath
        // leaves such a path as it is, and an absolute one needs no joining.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p.ptr());
        const int kind = PyUnicode_KIND(p.ptr());
        const void* data = PyUnicode_DATA(p.ptr());
        bool normal = n > 0 && PyUnicode_READ(kind, data, 0) == '/';
        Py_ssize_t segment = 1;  // where the current segment starts
        for (Py_ssize_t i = 1; normal && i <= n; ++i) {
            if (i < n && PyUnicode_READ(kind, data, i) != '/') continue;
            const Py_ssize_t len = i - segment;
            const bool dots = (len == 1 && PyUnicode_READ(kind, data, segment) == '.') ||
                              (len == 2 && PyUnicode_READ(kind, data, segment) == '.' &&
                               PyUnicode_READ(kind, data, segment + 1) == '.');
            if ((len == 0 && n > 1) || dots) normal = false;
            segment = i + 1;
        }
        if (normal) return nb::borrow(p);
    }
    return bp::call_cached("os.path.abspath", bp::call_cached("os.fspath", p));
}

bool path_within(nb::handle root, nb::handle path) {
    // Both are resolved absolute paths without "." or ".." segments or
    // doubled separators, so the common path of the two is the root exactly
    // when the path is the root or continues it after a separator.
    if (PyUnicode_CheckExact(root.ptr()) && PyUnicode_CheckExact(path.ptr())) {
        Py_ssize_t nr = PyUnicode_GET_LENGTH(root.ptr());
        Py_ssize_t np_ = PyUnicode_GET_LENGTH(path.ptr());
        if (nr > 0 && PyUnicode_READ_CHAR(root.ptr(), 0) == '/' && np_ > 0 &&
            PyUnicode_READ_CHAR(path.ptr(), 0) == '/') {
            if (np_ < nr) return false;
            Py_ssize_t match = PyUnicode_Tailmatch(path.ptr(), root.ptr(), 0, nr, -1);
            if (match < 0) throw nb::python_error();
            if (match == 0) return false;
            return np_ == nr || PyUnicode_READ_CHAR(root.ptr(), nr - 1) == '/' ||
                   PyUnicode_READ_CHAR(path.ptr(), nr) == '/';
        }
    }
    nb::object common = bp::call_cached("os.path.commonpath", nb::make_tuple(root, path));
    return bp::compare(common, root, Py_EQ);
}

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

nb::object attr_or_pending(nb::handle owner, nb::handle name) {
    return nb::steal(PyObject_GetAttr(owner.ptr(), name.ptr()));
}

nb::object own_attr(nb::handle self, const char* name) {
    nb::object dict = nb::steal(PyObject_GenericGetAttr(self.ptr(), nb::str("__dict__").ptr()));
    if (!dict.is_valid()) throw nb::python_error();
    if (!PyDict_CheckExact(dict.ptr())) return dict.attr("get")(name);
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), nb::str(name).ptr());
    if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
    return value != nullptr ? nb::borrow(value) : nb::none();
}

}  // namespace brindlecap::runtime
