// Replacing a private file's content without waiting for the disk, for files
// rewritten several times a second whose only reader is the next process on
// the same boot (the evaluation attempt marker). The new content goes to a
// fresh temporary file that then trades names with the old file in one step,
// so a process killed at any point leaves the old content or the new one
// under the name, never none and never a mix. Trading names instead of
// renaming over the old file also keeps ext4's replace-by-rename guard from
// writing the new data out at once, which would cost a disk flush per write.
// All the system calls of one write run with the interpreter lock released
// once, not once per call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecap/py/capi.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// The path's bytes as the os module's functions pass them to the system (a
// NUL inside is refused here as os.lstat refuses it: in the converter's
// words up to 3.12, in the os module's own from 3.13 on, which name the
// function).
std::string fs_bytes(nb::handle path) {
    PyObject* fs = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &fs)) {
#if PY_VERSION_HEX >= 0x030D0000
        if (PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_UnicodeError)) {
            PyErr_Clear();
            bp::raise(bp::ValueError(), "lstat: embedded null character in path");
        }
#endif
        throw nb::python_error();
    }
    nb::object held = nb::steal(fs);
    return std::string(PyBytes_AS_STRING(fs), (std::size_t)PyBytes_GET_SIZE(fs));
}

std::string fs_path(nb::handle path) {
    std::string out = fs_bytes(path);
    if (out.empty() || out.find('\0') != std::string::npos)
        bp::raise(bp::ValueError(), "replace_unflushed: invalid path");
    return out;
}

[[noreturn]] void raise_errno_object(int err, nb::handle name) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_errno(int err, const std::string& file) {
    nb::object name =
        nb::steal(PyUnicode_DecodeFSDefaultAndSize(file.data(), (Py_ssize_t)file.size()));
    if (!name.is_valid()) throw nb::python_error();
    raise_errno_object(err, name);
}

// What one attempt to place new content under a name came to.
struct Placement {
    int err = 0;             // errno of the failure, 0 when placed
    bool taken = false;      // the temporary name exists already
    bool at_target = false;  // the failure names the target, not the temporary
};

// Writes `size` bytes to the new file `tmp` (made exclusively, never followed
// as a link) and puts it under `dst`; the temporary file is removed again
// whenever it is not placed. Only system calls: run without the lock.
Placement place_unflushed(const std::string& tmp, const std::string& dst, const char* bytes,
                          std::size_t size, mode_t mode) {
    Placement out;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        out.err = errno;
        out.taken = out.err == EEXIST;
        return out;
    }
    int err = 0;
    // The umask may have narrowed the mode the file was made with.
    if (::fchmod(fd, mode) != 0) err = errno;
    for (std::size_t done = 0; err == 0 && done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno != EINTR) err = errno;
        } else if (n == 0) {
            err = EIO;  // no progress: never loop on it
        } else {
            done += (std::size_t)n;
        }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    bool placed = false;
    if (err == 0) {
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) == 0) {
            // The old file now has the temporary name. Something that is no
            // file of ours (a folder put there since the caller's check) is
            // put back, and the write refused.
            if (::unlink(tmp.c_str()) == 0) {
                placed = true;
            } else {
                err = errno;
                ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE);
            }
            out.at_target = !placed;
        } else if (errno == ENOENT || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // No old file to trade with, or a file system that cannot trade
            // names: a plain rename, still all or nothing.
            if (::rename(tmp.c_str(), dst.c_str()) == 0)
                placed = true;
            else
                err = errno;
            out.at_target = !placed;
        } else {
            err = errno;
            out.at_target = true;
        }
    }
    if (!placed) ::unlink(tmp.c_str());
    out.err = err;
    return out;
}

// Writes `data` to the new file `temporary` (made exclusively, never followed
// as a link) and puts it under `target`. False when `temporary` exists
// already (the caller picks another name); raises OSError for any other
// failure, after removing the temporary file it made.
bool replace_unflushed(nb::handle temporary, nb::handle target, nb::bytes data, int mode) {
    const std::string tmp = fs_path(temporary), dst = fs_path(target);
    // Held by `data` for the whole call: bytes cannot change or go away.
    const char* bytes = data.c_str();
    const std::size_t size = data.size();
    Placement placed;
    {
        nb::gil_scoped_release release;
        placed = place_unflushed(tmp, dst, bytes, size, (mode_t)mode);
    }
    if (placed.taken) return false;
    if (placed.err != 0) raise_errno(placed.err, placed.at_target ? dst : tmp);
    return true;
}

// ------------------------------------------------------------ one private write

// What a path written before resolved to: the target's Path and text, its
// bytes, and the start of its temporary names ("<directory>/.<name>.", the
// process id and the serial follow). The last cacheable path is kept (a
// search writes its attempt marker twice per candidate to one path), made
// and replaced with the lock held and never changed once made; a write holds
// its own reference, so what it reads without the lock stays in place.
struct Resolved {
    nb::object key;          // the path object passed: an exact str or an exact PosixPath
    nb::object raw;          // its text
    nb::object target;       // the Path returned
    nb::object target_text;  // the target's text, for messages and errors
    std::string target_fs;
    std::string head_fs;
};
using ResolvedRef = std::shared_ptr<const Resolved>;

// Kept for the life of the process: never destroyed after the interpreter.
ResolvedRef& last_resolved() {
    static auto* kept = new ResolvedRef();
    return *kept;
}

bool is_exact_posix_path(nb::handle path) {
    return (PyObject*)Py_TYPE(path.ptr()) == bp::cached("pathlib.PosixPath").ptr();
}

// The piece of the tuple `target_of` returned, which must be text.
nb::object text_item(nb::handle resolved, Py_ssize_t i) {
    nb::handle item = PyTuple_GET_ITEM(resolved.ptr(), i);
    if (!PyUnicode_CheckExact(item.ptr()))
        bp::raise(bp::TypeError(), "write_private_unflushed: the resolved path is not text");
    return nb::borrow(item);
}

bool same_text(nb::handle a, nb::handle b) {
    const int cmp = PyUnicode_Compare(a.ptr(), b.ptr());
    if (cmp != 0 && PyErr_Occurred()) throw nb::python_error();
    return cmp == 0;
}

// The path resolved as `target_of` (the caller's own resolution, which
// expands a leading "~" and parses the text into a Path) resolves it, read
// from the kept resolution while that is for the same path text. A text
// that begins with "~" is resolved anew every time (the home directory may
// change).
ResolvedRef resolve(nb::handle path, nb::handle target_of) {
    ResolvedRef kept = last_resolved();
    // An exact str or an exact PosixPath cannot change its text.
    if (kept &&
        (kept->key.is(path) || (PyUnicode_CheckExact(path.ptr()) && same_text(path, kept->raw))))
        return kept;
    nb::object raw = nb::steal(PyOS_FSPath(path.ptr()));
    if (!raw.is_valid()) throw nb::python_error();
    const bool cacheable =
        PyUnicode_CheckExact(raw.ptr()) &&
        (PyUnicode_GET_LENGTH(raw.ptr()) == 0 || PyUnicode_READ_CHAR(raw.ptr(), 0) != '~');
    // Read again: __fspath__ is Python code, during which another thread may
    // have replaced the kept resolution.
    kept = last_resolved();
    if (cacheable && kept && same_text(raw, kept->raw)) return kept;
    nb::object resolved = target_of(raw);
    if (!PyTuple_CheckExact(resolved.ptr()) || PyTuple_GET_SIZE(resolved.ptr()) != 4)
        bp::raise(bp::TypeError(), "write_private_unflushed: the resolved path is no 4-tuple");
    auto out = std::make_shared<Resolved>();
    out->raw = raw;
    out->target = nb::borrow(PyTuple_GET_ITEM(resolved.ptr(), 0));
    out->target_text = text_item(resolved, 1);
    nb::object name = text_item(resolved, 2), directory = text_item(resolved, 3);
    out->target_fs = fs_bytes(out->target_text);
    // os.path.join(directory, f".{name}.{pid}-") without the process id,
    // which is added without the lock (text of digits encodes as itself).
    const Py_ssize_t dir_len = PyUnicode_GET_LENGTH(directory.ptr());
    const bool joined = dir_len == 0 || PyUnicode_READ_CHAR(directory.ptr(), dir_len - 1) == '/';
    nb::object head =
        nb::steal(PyUnicode_FromFormat("%U%s.%U.", directory.ptr(), joined ? "" : "/", name.ptr()));
    if (!head.is_valid()) throw nb::python_error();
    out->head_fs = fs_bytes(head);
    if (cacheable) {
        const bool exact_key = PyUnicode_CheckExact(path.ptr()) || is_exact_posix_path(path);
        out->key = exact_key ? nb::borrow(path) : raw;
        last_resolved() = out;  // the one replaced is let go with the lock held
    }
    return out;
}

// next(serial) as an f-string formats it, in the file system's encoding.
std::string next_serial(nb::handle serial) {
    if (!PyIter_Check(serial.ptr()))
        bp::raise(bp::TypeError(), "write_private_unflushed: the serial is not an iterator");
    nb::object value = nb::steal(PyIter_Next(serial.ptr()));
    if (!value.is_valid()) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow == 0 && n >= 0) return std::to_string(n);
    }
    return fs_bytes(bp::format_of(value));
}

// "<head><process>-<serial>.tmp"; no lock needed (a getpid per write, so a
// forked child names its own).
std::string temporary_name(const Resolved& r, const std::string& serial) {
    std::string name = r.head_fs;
    name += std::to_string((long long)::getpid());
    name += '-';
    name += serial;
    name += ".tmp";
    return name;
}

enum class Refusal { none, link, not_regular, not_owned };

// write_text_private(path, text, durable=False) in one call: the target is
// refused when it is a link, anything but a regular file, or another user's
// (`refused` is raised with the message the Python writer gives); the text
// (an exact str) goes out as UTF-8 through a fresh temporary file named
// after next(serial) that then trades names with the target. Returns the
// target's Path. The checks and the write run with the lock released once;
// a taken temporary name costs another round for the next serial.
nb::object write_private_unflushed(nb::handle path, nb::handle text, int mode, nb::handle serial,
                                   nb::handle target_of, nb::handle refused) {
    const ResolvedRef r = resolve(path, target_of);
    if (!PyUnicode_CheckExact(text.ptr()))
        bp::raise(bp::TypeError(), "write_private_unflushed: the text must be a str");
    // The text's own UTF-8 form, held by `held` for the whole call. A text
    // that has none (a lone surrogate) fails as str.encode fails, after the
    // target's checks, as the Python writer fails.
    const nb::object held = nb::borrow(text);
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    std::optional<nb::python_error> not_encoded;
    if (bytes == nullptr) not_encoded.emplace();
    std::string serial_text = next_serial(serial), tmp;
    int stat_err = 0;
    Refusal refusal = Refusal::none;
    Placement placed;
    {
        nb::gil_scoped_release release;
        struct stat st;
        if (::lstat(r->target_fs.c_str(), &st) != 0) {
            if (errno != ENOENT) stat_err = errno;
        } else if (S_ISLNK(st.st_mode)) {
            refusal = Refusal::link;
        } else if (!S_ISREG(st.st_mode)) {
            refusal = Refusal::not_regular;
        } else if (st.st_uid != ::getuid()) {
            refusal = Refusal::not_owned;
        }
        if (stat_err == 0 && refusal == Refusal::none && !not_encoded) {
            tmp = temporary_name(*r, serial_text);
            placed = place_unflushed(tmp, r->target_fs, bytes, (std::size_t)size, (mode_t)mode);
        }
    }
    if (stat_err != 0) raise_errno_object(stat_err, r->target_text);
    if (refusal != Refusal::none) {
        const char* why = refusal == Refusal::link          ? ": it is a symbolic link"
                          : refusal == Refusal::not_regular ? ": not a regular file"
                                                            : ": owned by another user";
        bp::raise(refused, bp::Message() << "refusing " << bp::Repr{r->target_text} << why);
    }
    if (not_encoded) throw *not_encoded;
    while (placed.taken) {  // the name is taken: the next serial
        serial_text = next_serial(serial);
        nb::gil_scoped_release release;
        tmp = temporary_name(*r, serial_text);
        placed = place_unflushed(tmp, r->target_fs, bytes, (std::size_t)size, (mode_t)mode);
    }
    if (placed.err != 0) {
        if (placed.at_target) raise_errno_object(placed.err, r->target_text);
        raise_errno(placed.err, tmp);
    }
    return r->target;
}

// os.path.lexists(link_path), and the (st_mtime_ns, st_size, st_ino) that
// os.stat(file_path) gives, or None when it fails: the two looks a reader of
// the synced manifest takes at every read, made with the lock released once.
nb::tuple presence_and_stamp(nb::handle link_path, nb::handle file_path) {
    std::optional<std::string> link;
    try {
        link = fs_bytes(link_path);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // lexists reads a NUL as absent
    }
    const std::string file = fs_bytes(file_path);  // os.stat raises on a NUL
    struct stat link_st, file_st;
    int link_rc = -1, file_rc;
    {
        nb::gil_scoped_release release;
        if (link) link_rc = ::lstat(link->c_str(), &link_st);
        file_rc = ::stat(file.c_str(), &file_st);
    }
    nb::object stamp = nb::none();
    if (file_rc == 0) {
        nb::object ns =
            nb::int_(static_cast<long long>(file_st.st_mtim.tv_sec)) * nb::int_(1000000000) +
            nb::int_(static_cast<long long>(file_st.st_mtim.tv_nsec));
        stamp = nb::make_tuple(ns, nb::int_(static_cast<long long>(file_st.st_size)),
                               nb::int_(static_cast<unsigned long long>(file_st.st_ino)));
    }
    return nb::make_tuple(nb::bool_(link_rc == 0), stamp);
}

// ------------------------------------------------------------ the agent's own names

// The names the test of the agent's own names decides by, as exact texts
// copied when the test is made (as the package loads): nothing a caller or a
// template later puts in the Python module's names, or in what they hold,
// changes what the test answers, and no method of such a value runs when it
// is asked (the search asks it outside any template step, for each file a
// template's error report would read a line of).
struct AgentNames {
    nb::object state_names;  // an exact frozenset of exact texts
    nb::object owned_components;
    std::vector<nb::object> side_prefixes, owned_prefixes;
    nb::object log_head, log_tail;
    nb::object casefold;  // str.casefold, the built-in type's own
};

// An exact copy of a text, read from its own storage (a str subclass's
// methods never run).
nb::object exact_text(nb::handle value, const char* what, const char* who = "agent_name_test") {
    if (!PyUnicode_Check(value.ptr()))
        bp::raise(bp::TypeError(), bp::Message() << who << ": " << what << " must be text");
    const Py_ssize_t n = PyUnicode_GetLength(value.ptr());
    if (n < 0) throw nb::python_error();
    nb::object copy = nb::steal(PyUnicode_Substring(value.ptr(), 0, n));
    if (!copy.is_valid()) throw nb::python_error();
    return copy;
}

std::vector<nb::object> exact_texts(nb::handle values, const char* what) {
    std::vector<nb::object> out;
    for (nb::handle v : values) out.push_back(exact_text(v, what));
    return out;
}

nb::object exact_frozenset(nb::handle values, const char* what) {
    nb::list items;
    for (nb::object& v : exact_texts(values, what)) items.append(v);
    nb::object made = nb::steal(PyFrozenSet_New(items.ptr()));
    if (!made.is_valid()) throw nb::python_error();
    return made;
}

bool held_in(const nb::object& names, const nb::object& part) {
    // An exact frozenset of exact texts asked for an exact text: the
    // interpreter's own hash and comparison of texts, nothing else.
    const int found = PySet_Contains(names.ptr(), part.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

bool starts_with_any(const nb::object& part, const std::vector<nb::object>& prefixes) {
    for (const nb::object& prefix : prefixes) {
        const Py_ssize_t r = PyUnicode_Tailmatch(part.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        if (r == 1) return true;
    }
    return false;
}

bool text_edge(const nb::object& part, const nb::object& edge, int direction) {
    const Py_ssize_t r = PyUnicode_Tailmatch(part.ptr(), edge.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The agent's own name that the "/"-separated data-directory path would take
// over, or None: the first part casefolded when it is one of the state names,
// an archived worker log (alone) or a side file of a state name; else the
// first part (casefolded) that is one of the owned components or starts with
// an owned prefix. Case folding maps no character to "/" (nor "/" to another),
// so the whole path is folded once and then cut at its "/".
nb::object agent_owned(const AgentNames& names, nb::handle relative_path) {
    nb::object text = exact_text(relative_path, "the path", "agent_owned_name");
    nb::object folded = names.casefold(text);
    if (!PyUnicode_CheckExact(folded.ptr()))
        bp::raise(bp::TypeError(), "agent_owned_name: casefold gave no text");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(folded.ptr());
    std::vector<nb::object> parts;
    Py_ssize_t start = 0;
    while (true) {
        Py_ssize_t slash = PyUnicode_FindChar(folded.ptr(), '/', start, n, 1);
        if (slash == -2) throw nb::python_error();
        const Py_ssize_t end = slash < 0 ? n : slash;
        nb::object part = nb::steal(PyUnicode_Substring(folded.ptr(), start, end));
        if (!part.is_valid()) throw nb::python_error();
        parts.push_back(std::move(part));
        if (slash < 0) break;
        start = slash + 1;
    }
    const nb::object& top = parts.front();
    if (held_in(names.state_names, top)) return top;
    if (parts.size() == 1 && text_edge(top, names.log_head, -1) &&
        text_edge(top, names.log_tail, 1))
        return top;
    if (starts_with_any(top, names.side_prefixes)) return top;
    for (const nb::object& part : parts)
        if (held_in(names.owned_components, part) || starts_with_any(part, names.owned_prefixes))
            return part;
    return nb::none();
}

// The test of the agent's own names, made from copies of the names given:
// a built-in function `agent_owned_name(relative_path)` that holds them.
nb::object agent_name_test(nb::handle state_names, nb::handle side_prefixes,
                           nb::handle owned_prefixes, nb::handle owned_components,
                           nb::handle log_head, nb::handle log_tail) {
    auto names = std::make_shared<AgentNames>();
    names->state_names = exact_frozenset(state_names, "a state name");
    names->owned_components = exact_frozenset(owned_components, "an owned component");
    names->side_prefixes = exact_texts(side_prefixes, "a side file's prefix");
    names->owned_prefixes = exact_texts(owned_prefixes, "an owned prefix");
    names->log_head = exact_text(log_head, "the worker log's head");
    names->log_tail = exact_text(log_tail, "the worker log's tail");
    // The built-in type's own method, from its own namespace (which no code
    // can change).
    PyObject* casefold = PyDict_GetItemString(bp::capi::type_dict(&PyUnicode_Type), "casefold");
    if (casefold == nullptr) bp::raise(bp::RuntimeError(), "agent_name_test: no str.casefold");
    names->casefold = nb::borrow(casefold);
    return nb::cpp_function(
        [names](nb::handle relative_path) { return agent_owned(*names, relative_path); },
        nb::name("agent_owned_name"), nb::arg("relative_path"),
        "The agent's own name that the data-directory path `relative_path`\n"
        "(\"/\"-separated) would take over, or None when it takes over none.");
}

}  // namespace

BRINDLECAP_MODULE(_private_files, m) {
    m.doc() = "Private files replaced without a disk flush, old or new content at every point.";
    m.def("replace_unflushed", &replace_unflushed, nb::arg("temporary"), nb::arg("target"),
          nb::arg("data"), nb::arg("mode"));
    m.def("write_private_unflushed", &write_private_unflushed, nb::arg("path"), nb::arg("text"),
          nb::arg("mode"), nb::arg("serial"), nb::arg("target_of"), nb::arg("refused"));
    m.def("presence_and_stamp", &presence_and_stamp, nb::arg("link_path"), nb::arg("file_path"));
    m.def("agent_name_test", &agent_name_test, nb::arg("state_names"), nb::arg("side_prefixes"),
          nb::arg("owned_prefixes"), nb::arg("owned_components"), nb::arg("log_head"),
          nb::arg("log_tail"));
}
