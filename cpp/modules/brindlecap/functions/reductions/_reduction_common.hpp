#pragma once
// What the stateful reductions share on the Python side: checked access to the
// instance's state arrays, row-argument conversion, the checkpoint file (header,
// atomic write, checked read) and the state-dictionary helpers. Every array a
// kernel touches is re-checked here on each call, since attributes can be
// replaced from Python at any time.
#include <nanobind/ndarray.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "brindlecap/core/reductions/reductions.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::reductions::py {

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace rd = brindlecap::reductions;

static_assert(std::endian::native == std::endian::little,
              "checkpoint payloads are written as the machine holds them");

using Owned = nb::ndarray<double, nb::c_contig, nb::device::cpu>;
using Input2 = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Input1 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A caller's float64 array as a kernel writes it through nanobind's view:
// false unless the toolkit finds it writable, C-contiguous, aligned and in
// native byte order (nanobind's own cast does not look at the alignment).
inline bool writable_f64(nb::handle o, Owned& a) {
    return bp::np::f64_data(o) != nullptr && nb::try_cast(o, a, false);
}

// A caller's value as a float64 array a kernel reads through nanobind's view:
// converted by the toolkit (aligned, C-contiguous), the view taken of that;
// false when it has no such form.
template <class View>
bool readable_f64(nb::handle o, View& v) {
    nb::object a;
    try {
        a = bp::np::f64_readable(o);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
    return nb::try_cast(a, v, false);
}

inline constexpr std::size_t kHeaderSize = 28;
inline constexpr char kMagic[8] = {'R', 'D', 'C', 'N', 'C', 'K', 'P', 'T'};
inline constexpr std::uint32_t kVersion = 1;

inline std::int64_t as_int(nb::handle o) {
    nb::object i = nb::steal(PyNumber_Index(o.ptr()));
    if (!i) throw nb::python_error();
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// A method that reads or changes the instance's state: it holds the instance
// lock for its whole call, so that a call, a restore, a reset or a checkpoint
// of one instance never runs while another thread's is half done.
template <class Func, class... Extra>
nb::object locked_method(nb::handle scope, const char* name, Func&& f, const Extra&... extra) {
    return bp::method_in(scope, name, bp::state::serialised(std::forward<Func>(f)), extra...);
}

// A state array of the instance: float64, C-contiguous, writable, exactly
// (rows,) when cols < 0, else (rows, cols). With `keep`, the array is held
// there, for a caller that reads it after running Python code or without the
// interpreter lock (a restore may replace the attribute meanwhile).
inline double* state_array(nb::handle self, const char* name, std::int64_t rows,
                           std::int64_t cols = -1, nb::object* keep = nullptr) {
    nb::object o = nb::getattr(self, name);
    if (keep) *keep = o;
    Owned a;
    bool ok = writable_f64(o, a);
    if (ok) {
        if (cols < 0)
            ok = a.ndim() == 1 && static_cast<std::int64_t>(a.shape(0)) == rows;
        else
            ok = a.ndim() == 2 && static_cast<std::int64_t>(a.shape(0)) == rows &&
                 static_cast<std::int64_t>(a.shape(1)) == cols;
    }
    if (!ok) {
        bp::Message msg;
        msg << name << " must be a writable float64 array of shape ("
            << static_cast<long long>(rows);
        if (cols >= 0) msg << ", " << static_cast<long long>(cols);
        msg << (cols < 0 ? ",)" : ")");
        bp::raise(bp::ValueError(), msg);
    }
    return a.data();  // the attribute keeps the array alive for the call
}

// Length of a one-dimensional float64 state vector (at least `min_len`).
inline double* state_vector_min(nb::handle self, const char* name, std::int64_t min_len,
                                nb::object* keep = nullptr) {
    nb::object o = nb::getattr(self, name);
    if (keep) *keep = o;
    Owned a;
    if (!writable_f64(o, a) || a.ndim() != 1 || static_cast<std::int64_t>(a.shape(0)) < min_len) {
        bp::Message msg;
        msg << name << " must be a writable float64 vector of at least "
            << static_cast<long long>(min_len) << " entries";
        bp::raise(bp::ValueError(), msg);
    }
    return a.data();
}

inline Input2 input_matrix(nb::handle o, const char* what) {
    Input2 m;
    if (!readable_f64(o, m)) {
        bp::Message msg;
        msg << what << " must be a two-dimensional array of numbers";
        bp::raise(bp::ValueError(), msg);
    }
    return m;
}

inline Input1 input_vector(nb::handle o, const char* what) {
    nb::object flat = bp::call_cached("numpy.ravel", o);
    Input1 v;
    if (!readable_f64(flat, v)) {
        bp::Message msg;
        msg << what << " must be an array of numbers";
        bp::raise(bp::ValueError(), msg);
    }
    return v;
}

// The PnL of the first `a` signals, as numpy assigns signal_pnl[:a]: either at
// least `a` values or one value for all of them.
inline std::size_t pnl_step(const Input1& pnl, std::size_t a) {
    if (a == 0) return 0;
    if (pnl.shape(0) >= a) return 1;
    if (pnl.shape(0) == 1) return 0;
    bp::Message msg;
    msg << "could not broadcast signal_pnl of " << pnl.shape(0) << " values to " << a << " signals";
    bp::raise(bp::ValueError(), msg);
}

inline nb::object zeros(std::int64_t rows, std::int64_t cols = -1) {
    if (cols < 0) return bp::call_cached("numpy.zeros", rows);
    return bp::call_cached("numpy.zeros", nb::make_tuple(rows, cols));
}

inline nb::object nans(std::int64_t rows, std::int64_t cols) {
    return bp::call_cached("numpy.full", nb::make_tuple(rows, cols),
                           std::numeric_limits<double>::quiet_NaN());
}

// A copy of a restored value as a new float64 array of the instance's shape;
// refused before anything is replaced when it cannot be or has another shape.
inline nb::object restored_array(nb::handle value, const char* key, std::int64_t rows,
                                 std::int64_t cols = -1) {
    nb::object arr;
    try {
        nb::dict kw;
        kw["dtype"] = bp::cached("numpy.float64");
        kw["copy"] = true;
        arr = bp::cached("numpy.array")(bp::np::owned_input(value), **kw);
    } catch (nb::python_error& e) {
        bp::Message msg;
        msg << "State " << key << " must be numeric";
        bp::raise_from(bp::ValueError(), msg.build(), bp::caught_value(e));
    }
    nb::object shape = arr.attr("shape");
    nb::object want = cols < 0 ? nb::make_tuple(rows) : nb::make_tuple(rows, cols);
    if (!shape.equal(want)) {
        bp::Message msg;
        msg << "State " << key << " has shape " << shape << ", expected " << want;
        bp::raise(bp::ValueError(), msg);
    }
    return arr;
}

// The largest counter a restore accepts: the checkpoint stores counters as
// signed 32-bit fields and the next row adds one, so a larger one would be
// accepted here and refused by the next checkpoint().
inline constexpr std::int64_t kMaxRestoredCounter = std::numeric_limits<std::int32_t>::max() - 1;

// A counter checked before anything is written: an integer (a bool is not
// one) from 0 to kMaxRestoredCounter.
inline std::int64_t restored_counter(nb::handle value, const char* key) {
    bool ok = !PyBool_Check(value.ptr());
    std::int64_t v = 0;
    if (ok) {
        nb::object i = nb::steal(PyNumber_Index(value.ptr()));
        int overflow = 0;
        if (i.is_valid()) v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        ok = i.is_valid() && overflow == 0 && !(v == -1 && PyErr_Occurred());
        PyErr_Clear();
    }
    if (!ok || v < 0 || v > kMaxRestoredCounter) {
        bp::Message msg;
        msg << "State " << key << " must be an integer between 0 and "
            << static_cast<long long>(kMaxRestoredCounter) << ", got " << bp::Repr{value};
        bp::raise(bp::ValueError(), msg);
    }
    return v;
}

// A counter read back from a checkpoint payload, checked as a restored one.
inline std::int32_t checkpoint_counter(std::int32_t v, const char* key) {
    if (v < 0 || v > kMaxRestoredCounter) {
        bp::Message msg;
        msg << "checkpoint counter " << key << " must be between 0 and "
            << static_cast<long long>(kMaxRestoredCounter) << ", got " << static_cast<long long>(v);
        bp::raise(bp::ValueError(), msg);
    }
    return v;
}

// A counter of the instance before a row advances it: the row adds one.
inline std::int64_t live_counter(nb::handle self, const char* name) {
    const std::int64_t v = as_int(nb::getattr(self, name));
    if (v < 0 || v >= std::numeric_limits<std::int64_t>::max()) {
        bp::Message msg;
        msg << name << " must be >= 0 and leave room for the next row, got "
            << static_cast<long long>(v);
        bp::raise(bp::ValueError(), msg);
    }
    return v;
}

inline void check_signal_count(nb::handle state, nb::handle A) {
    nb::object given = state["A"];
    if (!given.equal(A)) {
        bp::Message msg;
        msg << "State A=" << given << " does not match current A=" << A;
        bp::raise(bp::ValueError(), msg);
    }
}

[[noreturn]] inline void refuse_shrink(nb::handle current, nb::handle requested) {
    bp::Message msg;
    msg << "resize() only supports growth. Current N_alloc=" << current
        << ", requested=" << requested << ".";
    bp::raise(bp::ValueError(), msg);
}

// prev (rows x old_cols) copied into the first columns of a new NaN matrix.
inline nb::object grown(const double* prev, std::int64_t rows, std::int64_t old_cols,
                        std::int64_t new_cols) {
    nb::object out = nans(rows, new_cols);
    Owned a = nb::cast<Owned>(out, false);
    double* dst = a.data();
    for (std::int64_t r = 0; r < rows; ++r)
        std::memcpy(dst + r * new_cols, prev + r * old_cols,
                    static_cast<std::size_t>(old_cols) * sizeof(double));
    return out;
}

// ---------------------------------------------------------------- payload

class Writer {
  public:
    void i32(std::int64_t v, const char* what) {
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max()) {
            bp::Message msg;
            msg << what << " does not fit a signed 32-bit field: " << static_cast<long long>(v);
            bp::raise(PyExc_OverflowError, msg);
        }
        std::int32_t x = static_cast<std::int32_t>(v);
        append(&x, 4);
    }
    void f64(const double* data, std::size_t n) { append(data, n * sizeof(double)); }
    nb::bytes bytes() const { return nb::bytes(buf_.data(), buf_.size()); }

  private:
    void append(const void* p, std::size_t n) {
        const char* c = static_cast<const char*>(p);
        buf_.insert(buf_.end(), c, c + n);
    }
    std::vector<char> buf_;
};

// Reads a payload whose length was checked against the layout first.
class Reader {
  public:
    Reader(const char* data, std::size_t n) : p_(data), n_(n) {}
    std::int32_t i32() {
        std::int32_t x;
        take(&x, 4);
        return x;
    }
    // A new (rows, cols) or (rows,) float64 array from the next bytes.
    nb::object f64(std::int64_t rows, std::int64_t cols = -1) {
        nb::object arr = zeros(rows, cols);
        Owned a = nb::cast<Owned>(arr, false);
        take(a.data(), a.size() * sizeof(double));
        return arr;
    }

  private:
    void take(void* dst, std::size_t n) {
        if (n > n_ - off_) bp::raise(bp::ValueError(), "checkpoint payload is truncated");
        std::memcpy(dst, p_ + off_, n);
        off_ += n;
    }
    const char* p_;
    std::size_t n_;
    std::size_t off_ = 0;
};

// The payload as a byte string of exactly `expected` bytes.
inline std::string_view payload_of(nb::handle data, std::size_t expected) {
    char* buf = nullptr;
    Py_ssize_t len = 0;
    if (!PyBytes_Check(data.ptr()) || PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) {
        PyErr_Clear();
        bp::raise(PyExc_TypeError, "checkpoint payload must be bytes");
    }
    if (static_cast<std::size_t>(len) != expected) {
        bp::Message msg;
        msg << "checkpoint payload is " << static_cast<long long>(len) << " bytes, expected "
            << static_cast<long long>(expected);
        bp::raise(bp::ValueError(), msg);
    }
    return {buf, static_cast<std::size_t>(len)};
}

// Payload size with every product checked: the layout comes from the
// instance, but a huge A or window must not wrap the expected length.
inline std::size_t layout_bytes(
    std::int64_t head_bytes, std::initializer_list<std::pair<std::int64_t, std::int64_t>> parts) {
    unsigned __int128 total = static_cast<unsigned __int128>(head_bytes);
    for (auto [rows, cols] : parts) {
        if (rows < 0 || cols < 0) bp::raise(bp::ValueError(), "negative state dimension");
        total += static_cast<unsigned __int128>(rows) * static_cast<unsigned __int128>(cols) * 8U;
    }
    if (total > std::numeric_limits<std::size_t>::max() / 2)
        bp::raise(PyExc_OverflowError, "checkpoint payload too large");
    return static_cast<std::size_t>(total);
}

// ---------------------------------------------------------------- the file

inline std::uint32_t header_u32(nb::handle value, const char* what) {
    std::int64_t v = as_int(value);
    if (v < 0 || v > 0xFFFFFFFFLL) {
        bp::Message msg;
        msg << what << " does not fit an unsigned 32-bit field: " << value;
        bp::raise(PyExc_OverflowError, msg);
    }
    return static_cast<std::uint32_t>(v);
}

// Header + payload, written atomically: a temporary file beside the target,
// synced, renamed over it, the directory synced; a crash leaves the previous
// complete checkpoint or the new one.
inline void write_checkpoint(nb::handle self, nb::handle utility) {
    if (utility.is_none()) return;
    nb::str path = bp::str_of(utility);
    nb::object data = self.attr("_serialize_state")();
    if (!PyBytes_Check(data.ptr()))
        bp::raise(PyExc_TypeError, "_serialize_state must return bytes");
    char* payload = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &payload, &n) != 0) throw nb::python_error();
    std::uint32_t a = header_u32(self.attr("A"), "A");
    std::uint32_t n_alloc = header_u32(self.attr("N_alloc"), "N_alloc");
    std::uint64_t crc =
        rd::crc64(reinterpret_cast<const std::uint8_t*>(payload), static_cast<std::size_t>(n));
    std::string file(kHeaderSize + static_cast<std::size_t>(n), '\0');
    std::memcpy(file.data(), kMagic, 8);
    std::memcpy(file.data() + 8, &kVersion, 4);
    std::memcpy(file.data() + 12, &a, 4);
    std::memcpy(file.data() + 16, &n_alloc, 4);
    std::memcpy(file.data() + 20, &crc, 8);
    std::memcpy(file.data() + kHeaderSize, payload, static_cast<std::size_t>(n));
    bp::atomic_write(path, nb::bytes(file.data(), file.size()));
}

inline nb::object reduction_label(nb::handle self) {
    PyObject* name = PyObject_GetAttrString(self.ptr(), "_reduction_name");
    if (name) return nb::steal(name);
    PyErr_Clear();
    return nb::borrow(nb::type_name(self.type()));
}

// Restores from the file at `utility`, or cold-starts and returns false. A
// missing file, a short or foreign header, another A or N_alloc and a CRC
// mismatch are refused quietly; any other error but MemoryError/OSError is
// logged on `logger_name` and refused the same way.
inline bool read_checkpoint(nb::handle self, nb::handle utility, const char* logger_name) {
    if (utility.is_none()) {
        self.attr("_cold_start")();
        return false;
    }
    nb::str path = bp::str_of(utility);
    nb::object raw;
    try {
        nb::object f = bp::call_cached("io.open", path, "rb");
        try {
            raw = f.attr("read")();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError)) {
            self.attr("_cold_start")();
            return false;
        }
        throw;
    }
    try {
        char* buf = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(raw.ptr(), &buf, &len) != 0) throw nb::python_error();
        if (static_cast<std::size_t>(len) < kHeaderSize) {
            self.attr("_cold_start")();
            return false;
        }
        std::uint32_t version, a, n_alloc;
        std::uint64_t stored;
        std::memcpy(&version, buf + 8, 4);
        std::memcpy(&a, buf + 12, 4);
        std::memcpy(&n_alloc, buf + 16, 4);
        std::memcpy(&stored, buf + 20, 8);
        if (std::memcmp(buf, kMagic, 8) != 0 || version != kVersion ||
            static_cast<std::int64_t>(a) != as_int(self.attr("A")) ||
            static_cast<std::int64_t>(n_alloc) != as_int(self.attr("N_alloc"))) {
            self.attr("_cold_start")();
            return false;
        }
        const std::size_t n = static_cast<std::size_t>(len) - kHeaderSize;
        if (rd::crc64(reinterpret_cast<const std::uint8_t*>(buf + kHeaderSize), n) != stored) {
            self.attr("_cold_start")();
            return false;
        }
        self.attr("_deserialize_state")(nb::bytes(buf + kHeaderSize, n));
        return true;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_MemoryError) || e.matches(PyExc_OSError)) throw;
        nb::object err = bp::caught_value(e);
        nb::object logger = bp::call_cached("logging.getLogger", logger_name);
        bp::log_call(logger, "warning",
                     nb::make_tuple("recover() failed for %s: %s \u2014 cold starting",
                                    reduction_label(self), err));
        self.attr("_cold_start")();
        return false;
    }
}

inline nb::object read_only_setter(const char* what) {
    std::string message = std::string(what) + " is read-only";
    return nb::cpp_function(
        [message](nb::handle, nb::handle) { bp::raise(bp::AttributeError(), message); });
}

// The state operations every stateful reduction carries, from its own state
// functions; checkpoint, recover and reset_state dispatch through the
// instance, so a subclass's overrides of the inner steps are used.
struct StateOps {
    nb::dict (*get_state)(nb::handle);
    void (*set_state)(nb::handle, nb::handle);
    nb::bytes (*serialize)(nb::handle);
    void (*deserialize)(nb::handle, nb::handle);
    void (*cold_start)(nb::handle);
    void (*resize)(nb::handle, nb::handle);
};

template <const char* Logger>
void add_state_methods(nb::handle scope, nb::dict& ns, const StateOps& ops) {
    ns["get_state"] = locked_method(scope, "get_state", ops.get_state);
    ns["set_state"] = locked_method(scope, "set_state", ops.set_state, nb::arg("state"));
    ns["resize"] = locked_method(scope, "resize", ops.resize, nb::arg("new_N_alloc"));
    ns["checkpoint"] =
        locked_method(scope, "checkpoint", &write_checkpoint, nb::arg("utility").none());
    ns["recover"] = locked_method(
        scope, "recover",
        [](nb::handle self, nb::handle utility) { return read_checkpoint(self, utility, Logger); },
        nb::arg("utility").none());
    ns["_serialize_state"] = locked_method(scope, "_serialize_state", ops.serialize);
    ns["_deserialize_state"] =
        locked_method(scope, "_deserialize_state", ops.deserialize, nb::arg("data").none());
    ns["_cold_start"] = locked_method(scope, "_cold_start", ops.cold_start);
    ns["reset_state"] =
        locked_method(scope, "reset_state", [](nb::handle self) { self.attr("_cold_start")(); });
    ns["stateful"] =
        bp::resolve("builtins.property")(nb::cpp_function([](nb::handle) { return true; }));
}

}  // namespace brindlecap::reductions::py
