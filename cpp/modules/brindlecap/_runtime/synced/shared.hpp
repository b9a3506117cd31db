#pragma once
// Helpers shared by the synced-file, transform and adapter areas of the
// runtime module: the module object, the not-ready error, attribute reads of
// outside objects, and the whole-file reads behind every digest check.

#include <nanobind/stl/string.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../api.hpp"

namespace brindlecap::runtime {

// The runtime module itself (set when the module loads). Names that other
// code may replace are read from it at call time.
nb::handle runtime_module();
void set_runtime_module(nb::handle m);
// getattr(runtime module, name) at call time.
nb::object rt(const char* name);

nb::object not_ready_type();
// SdkRuntimeNotReadyError without message, with its context suppressed.
[[noreturn]] void raise_not_ready();
[[noreturn]] void raise_not_ready(std::string_view message);
[[noreturn]] void raise_not_ready(nb::handle message);
// SdkRuntimeNotReadyError without message, chained from `cause`.
[[noreturn]] void raise_not_ready_from(nb::handle cause);
// type(message) raised with __suppress_context__ set.
[[noreturn]] void raise_suppressed(nb::handle type, nb::handle message);

// getattr(o, name, None)
nb::object attr_or_none(nb::handle o, const char* name);
bool is_callable(nb::handle o);
bool is_dict(nb::handle o);
bool is_str(nb::handle o);
bool is_bytes_like(nb::handle o);  // bytes, bytearray or memoryview
// numpy, imported once.
nb::handle np();
// The module logger "brindlecap._runtime".
nb::object logger();
// logger.debug(message, *args, exc_info=True)
void log_debug_exc(const char* message, nb::handle arg = nb::handle());

// os.fspath-like text of a path argument (str only; others raise TypeError).
std::string path_text(nb::handle path);
// The whole file as a bytes object; OSError as open() raises it.
nb::bytes read_file_bytes(nb::handle path);
// Lower-case hex SHA-256 of the whole file, read and hashed with the
// interpreter lock released; OSError as open() raises it.
nb::str file_sha256_unlocked(nb::handle path);
// Lower-case hex SHA-256 of a bytes-like object.
nb::str sha256_of(nb::handle data);
// `expected` (a normalised digest) against the bytes' digest: the mismatch
// error names the file.
// `label` starts the mismatch message ("Synced file"); without one the file
// is named by its kind (file_kind_label).
void verify_bytes_sha256(nb::handle path, nb::handle data, nb::handle expected,
                         const char* label = nullptr);
// How a digest failure names a synced file by its kind, from its path in
// the data directory: "Universe mask file", "Found-signal PnL file", or
// "Feature file".
const char* file_kind_label(nb::handle path);
// The same check for a file already read and checked before: the file is
// read and hashed again unless it is the very file that last passed the
// check against `expected` (same device, inode, size, modification and
// change times, see shared.cpp).
void verify_file_sha256_again(nb::handle path, nb::handle expected, const char* label = nullptr);
// Its parts, for a caller that checks the bytes itself: what os.stat says
// of the file that may change it (device, inode, size, modification and
// change times; None when it cannot be stat'ed); whether the file is the one
// that last passed the check against `expected`; and, after the bytes read
// from it passed that check, noting the identity `before` (taken before the
// read) as checked, when the file did not change meanwhile and its times are
// old enough to be trusted.
nb::object file_identity(nb::handle path);
// That identity of a stat the caller made itself.
nb::object file_identity_of(const struct stat& st);
bool checked_and_unchanged(nb::handle path, nb::handle expected);
// The same for an identity the caller took itself, of the file whose
// absolute path (abs_path) is `key`.
bool checked_and_unchanged_at(nb::handle key, nb::handle expected, nb::handle now);
void note_checked(nb::handle path, nb::handle expected, nb::handle before);

// Path helpers: what os.path.join, os.path.exists and os.path.realpath
// give, without running them for plain text paths (the road resolves the
// synced files of every candidate); anything else is left to os.path.
nb::object path_join(nb::handle a, nb::handle b);
bool path_exists(nb::handle p);
nb::object real_path(nb::handle p);
// real_path of two paths, both resolved by the C library in one release of
// the interpreter lock.
std::pair<nb::object, nb::object> real_paths(nb::handle a, nb::handle b);
// What os.path.abspath(os.fspath(p)) gives: a text path that is already
// absolute and normal is its own answer (the cache keys of every candidate's
// synced files are made of these).
nb::object abs_path(nb::handle p);
// Whether `path` is `root` or lies under it; both resolved by real_path.
bool path_within(nb::handle root, nb::handle path);

}  // namespace brindlecap::runtime

namespace brindlecap::runtime {

// Holds a Python lock (threading.RLock) for a scope. acquire() waits without
// the interpreter lock, so another thread holding the lock can finish.
class LockGuard {
  public:
    explicit LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    ~LockGuard() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    nb::object lock_;
};

// int(v); None when the conversion raises TypeError or ValueError.
nb::object int_or_none(nb::handle value);

// A new threading.RLock.
inline nb::object new_rlock() { return bp::call_cached("threading.RLock"); }

// The attribute `name` that the object stores in its own __dict__ (None when
// absent), for __getattr__ fall-throughs that must not recurse.
nb::object own_attr(nb::handle self, const char* name);

// getattr(owner, name), or an empty object with the lookup's error pending,
// for the __getattr__ fall-throughs of the wrappers: callers probe them for
// optional names on every candidate, and a miss travels back as the Python
// error it is, without a C++ exception on the way (a bound method returning
// the empty object raises the pending error).
nb::object attr_or_pending(nb::handle owner, nb::handle name);

}  // namespace brindlecap::runtime
