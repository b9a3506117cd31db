/*
 * Keeps a fixed number of past rows per operator instance as a ring of float64 rows and hands them
 * back in time order for correlation work. For each input row, advance_history picks the valid
 * columns, bounds the scan, appends the row through append_history and, once the ring is full,
 * turns it into a Window. The ring lives on the Python object, so the functions that touch it
 * fetch it through history(), which checks the array and both counters together. init_history has
 * to run before any of them, and bind_correlation_names supplies the module limits that
 * checked_corr_window and check_scan_size read. State saving, restoring and resizing work on the
 * same three attributes and refuse bad sizes before they change them.
 */
#pragma once
// What the synthetic-instrument operators share: the valid columns of a row,
// structure records, and the rolling correlation history (ring, window, state,
// growth) carried by the two correlation operators. The history lives in
// instance attributes (`_corr_history`, `_history_count`, `_history_pos`) and is
// checked on every use, since Python code may replace them.
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "brindlecap/core/virtual/correlation.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::virt::py {

namespace nb = nanobind;
namespace bp = brindlecap::py;

inline constexpr const char* kBaseModule = "brindlecap.functions.rotations.virtualization.base";

using Owned2 = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
// A window is only read, so a read-only matrix is as good as a writable one.
using View2 = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using In1 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Mask = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Goes through the index protocol, so a float raises here instead of being truncated as int_value
// does. Since -1 is both a legal value and the error return of PyLong_AsLongLong, the pending
// exception decides between them; an integer beyond 64 bits raises OverflowError.
inline std::int64_t as_int(nb::handle o) {
    nb::object i = nb::steal(PyNumber_Index(o.ptr()));
    if (!i) throw nb::python_error();
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// int(x), as the interpreter converts (floats truncate).
inline std::int64_t int_value(nb::handle o) {
    nb::object i = bp::resolve("builtins.int")(o);
    return as_int(i);
}

inline bool is_integer(nb::handle o) { return PyLong_Check(o.ptr()); }

[[noreturn]] inline void fail(const char* cls, std::string_view text) {
    bp::raise(bp::ValueError(), bp::Message() << cls << " " << text);
}

// Entries are converted to bool, so any nonzero value counts as missing. A mask longer than n is
// accepted and its tail ignored, while a shorter one raises, which lets callers index 0..n-1
// without further checks. The returned Mask holds its own reference to the array, so it outlives
// the local object.
inline Mask as_mask(nb::handle o, std::int64_t n) {
    nb::object arr =
        bp::call_cached("numpy.asarray", bp::np::owned_input(o), bp::cached("numpy.bool_"));
    Mask m;
    if (!nb::try_cast(arr, m, true) || static_cast<std::int64_t>(m.shape(0)) < n)
        bp::raise(PyExc_IndexError, "missing-value mask is shorter than the row");
    return m;
}

inline In1 as_values(nb::handle o) {
    // Read through a double*: aligned and C-contiguous (a copy when not).
    nb::object arr =
        bp::call_cached("numpy.asarray", bp::np::owned_input(o), bp::cached("numpy.float64"));
    // Only a one-dimensional array takes this step; any other shape goes on unchanged and is
    // turned down by the cast to In1 below, with a ValueError.
    if (nb::len(nb::object(arr.attr("shape"))) == 1) arr = bp::np::f64_readable(arr);
    In1 v;
    if (!nb::try_cast(arr, v, true)) bp::raise(bp::ValueError(), "row values must be numbers");
    return v;
}

// Columns below min(N, _structure_N_limit) missing neither in the combined
// mask nor in any input's mask, ascending.
inline std::vector<std::int64_t> valid_columns(nb::handle self, nb::handle nan_masks,
                                               nb::handle combined, nb::handle N) {
    std::int64_t n = int_value(N);
    // An absent attribute and a value of None both leave N as the bound. With N = 5 and a limit of
    // 3, only columns 0 to 2 are looked at, and the masks then need just three entries.
    PyObject* limit = PyObject_GetAttrString(self.ptr(), "_structure_N_limit");
    if (!limit) {
        PyErr_Clear();
    } else {
        nb::object l = nb::steal(limit);
        if (!l.is_none()) n = std::min(n, int_value(l));
    }
    std::vector<std::int64_t> out;
    // Returns before any mask is converted, so an empty row never fails on its masks.
    if (n <= 0) return out;
    std::vector<Mask> masks;
    masks.push_back(as_mask(combined, n));
    for (nb::handle m : nb::iter(nan_masks)) masks.push_back(as_mask(m, n));
    for (std::int64_t c = 0; c < n; ++c) {
        bool missing = false;
        for (const Mask& m : masks)
            if (m.data()[c]) {
                missing = true;
                break;
            }
        if (!missing) out.push_back(c);
    }
    return out;
}

inline nb::list as_list(const std::vector<std::int64_t>& v) {
    nb::list l;
    for (std::int64_t c : v) l.append(nb::int_(c));
    return l;
}

// Built by keyword from the base module's VirtualStructure, so the order of that class's
// parameters does not matter here.
inline nb::object structure(nb::handle key, nb::handle legs, double value, nb::handle metadata) {
    nb::dict kw;
    kw["key"] = key;
    kw["legs"] = legs;
    kw["value"] = nb::float_(value);
    kw["metadata"] = metadata;
    return bp::module_attr(kBaseModule, "VirtualStructure")(**kw);
}

// The column is checked against this array's own length, because a column found valid from the
// masks says nothing about how long the values are.
inline double value_at(const In1& v, std::int64_t col) {
    if (col < 0 || col >= static_cast<std::int64_t>(v.shape(0)))
        bp::raise(PyExc_IndexError, "structure input is shorter than the row");
    return v.data()[col];
}

// ---------------------------------------------------------------- history

// The operator's family: its class name (message prefix), its module, and the
// name of its own parameter in the state dictionary.
struct Family {
    const char* name;
    const char* module;
    // Used twice under the same spelling by get_state: as the key in the state dictionary and as
    // the attribute read from the instance. The two must therefore stay equal.
    const char* param_key;
};

inline std::int64_t max_structures_limit() {
    return as_int(bp::module_attr(kBaseModule, "MAX_VIRTUAL_STRUCTURES"));
}

// The product is taken in 128 bits, so two large 64-bit factors cannot wrap round to a small
// number and pass. A width of 0 or less counts as 1, which keeps corr_window itself bounded: 20
// rows of width 0 count as 20 cells. A product equal to the limit passes.
inline void check_allocation(const Family& f, std::int64_t corr_window, std::int64_t n) {
    const std::int64_t width = std::max<std::int64_t>(n, 1);
    const std::int64_t limit = max_structures_limit();
    const __int128 cells = static_cast<__int128>(corr_window) * static_cast<__int128>(width);
    if (cells > static_cast<__int128>(limit))
        fail(f.name, "rolling history allocation exceeds the virtualization limit");
}

// A borrowed look at the ring: data points into the array held by the instance and is good only
// while that array stays in `_corr_history`. The cells are row-major, so row r starts at data + r
// * width. pos is the row written next, and once count reaches rows it is also the oldest row.
struct History {
    double* data;
    std::int64_t rows, width, count, pos;
};

// The history with its counters, checked against corr_window.
inline History history(nb::handle self) {
    const std::int64_t cw = as_int(self.attr("corr_window"));
    // Written through a double*: the toolkit's check of a writable, aligned
    // float64 array first (nanobind's cast does not look at the alignment).
    nb::object held = self.attr("_corr_history");
    Owned2 h;
    // The cast is made without conversion, since a converted copy would take the writes and leave
    // the instance's array unchanged.
    if (!bp::np::f64_data(held) || !nb::try_cast(held, h, false) ||
        static_cast<std::int64_t>(h.shape(0)) != cw)
        bp::raise(bp::ValueError(),
                  "_corr_history must be a writable float64 matrix of corr_window rows");
    History out{h.data(), cw, static_cast<std::int64_t>(h.shape(1)),
                as_int(self.attr("_history_count")), as_int(self.attr("_history_pos"))};
    // count may equal corr_window, meaning full, but pos may not, because it is used directly as a
    // row index for the next write.
    if (out.count < 0 || out.count > cw || out.pos < 0 || out.pos >= cw)
        bp::raise(bp::ValueError(), "history counters are out of range");
    return out;
}

// NaN marks a cell with no observation. The fill value is a Python float, so numpy makes the
// matrix float64, as the casts to Owned2 require.
inline nb::object nan_matrix(std::int64_t rows, std::int64_t cols) {
    return bp::call_cached("numpy.full", nb::make_tuple(rows, cols),
                           std::numeric_limits<double>::quiet_NaN());
}

// Gives the ring exactly n columns, keeping the leading ones. The row stride changes, so rows are
// copied one at a time: going from width 3 to 5, row 1 moves from offset 3 to offset 5 and its
// columns 3 and 4 stay NaN. Shrinking drops the right-hand columns for good; widening again brings
// back NaN, not the old values. Rows keep their index, so both counters remain correct.
inline void ensure_width(const Family& f, nb::handle self, std::int64_t n) {
    const std::int64_t cw = as_int(self.attr("corr_window"));
    check_allocation(f, cw, n);
    History h = history(self);
    if (h.width == n) return;
    nb::object fresh = nan_matrix(cw, n);
    Owned2 dst = nb::cast<Owned2>(fresh, false);
    const std::int64_t keep = std::min(n, h.width);
    for (std::int64_t r = 0; r < cw; ++r)
        std::memcpy(dst.data() + r * n, h.data + r * h.width, static_cast<std::size_t>(keep) * 8U);
    nb::setattr(self, "_corr_history", fresh);
}

inline void append_history(const Family& f, nb::handle self, nb::handle space_input,
                           nb::handle nan_masks, nb::handle combined, nb::handle N) {
    const std::int64_t n = int_value(N);
    ensure_width(f, self, n);
    // Fetched only after ensure_width, which may have put a new array in place; a pointer taken
    // earlier would refer to the replaced one.
    History h = history(self);
    In1 row = as_values(space_input);
    if (static_cast<std::int64_t>(row.shape(0)) < n)
        bp::raise(PyExc_IndexError, "space input is shorter than the row");
    Mask c = as_mask(combined, n);
    // Only the first input's mask joins the combined mask in blanking cells here, whereas
    // valid_columns tests the masks of every input.
    nb::object first = nb::borrow(nb::iter(nan_masks).attr("__next__")());
    Mask m0 = as_mask(first, n);
    double* dst = h.data + h.pos * h.width;
    for (std::int64_t j = 0; j < n; ++j)
        dst[j] = (c.data()[j] || m0.data()[j]) ? std::numeric_limits<double>::quiet_NaN()
                                               : row.data()[j];
    // The counters move after the cells are written, so an exception raised above leaves them at
    // the previous row. With 3 rows, pos 2 wraps to 0, and count goes 2, 3, 3 as it stops at the
    // capacity.
    nb::setattr(self, "_history_pos", nb::int_((h.pos + 1) % h.rows));
    nb::setattr(self, "_history_count", nb::int_(std::min(h.count + 1, h.rows)));
}

// Oldest first: the leading rows while filling, else the two ranges of the ring.
inline nb::object history_window(nb::handle self) {
    History h = history(self);
    nb::object hist = self.attr("_corr_history");
    // While filling, the result is a slice that shares memory with the ring; once full, it is a
    // separate copy. Code that keeps or alters a window has to allow for both.
    if (h.count < h.rows)
        return hist.attr("__getitem__")(
            bp::resolve("builtins.slice")(nb::int_(0), nb::int_(h.count)));
    nb::object out = bp::call_cached("numpy.empty", nb::make_tuple(h.rows, h.width));
    Owned2 dst = nb::cast<Owned2>(out, false);
    const std::size_t row_bytes = static_cast<std::size_t>(h.width) * 8U;
    std::int64_t r = 0;
    // With 3 rows and pos = 1, rows 1 and 2 are copied first and row 0 last, since the row about
    // to be overwritten is the oldest.
    for (std::int64_t s = h.pos; s < h.rows; ++s, ++r)
        std::memcpy(dst.data() + r * h.width, h.data + s * h.width, row_bytes);
    for (std::int64_t s = 0; s < h.pos; ++s, ++r)
        std::memcpy(dst.data() + r * h.width, h.data + s * h.width, row_bytes);
    return out;
}

inline Window window_of(nb::handle w, View2* keep) {
    nb::object arr = bp::np::f64_readable(w);
    // The caller's window may be of any shape; only a matrix is a window.
    const Py_ssize_t ndim = static_cast<Py_ssize_t>(nb::len(nb::object(arr.attr("shape"))));
    if (ndim != 2)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("window must be a two-dimensional array, got ")
                                        .num(static_cast<long long>(ndim))
                                        .lit(" dimensions"));
    if (!nb::try_cast(arr, *keep, false))
        bp::raise(bp::ValueError(), "window must be a float64 matrix");
    // Window carries a bare pointer, and keep holds the array alive behind it. The caller must
    // keep that View2 for as long as it uses the Window.
    return Window{keep->data(), keep->shape(0), keep->shape(1)};
}

inline nb::object validate_state_history(const Family& f, nb::handle self, nb::handle raw,
                                         nb::handle count_o, nb::handle pos_o) {
    // Checks a saved history against the instance's corr_window and returns a private copy,
    // without writing to the instance. set_state relies on this to reject bad input before it
    // stores anything.
    const std::int64_t cw = as_int(self.attr("corr_window"));
    const std::int64_t count = as_int(count_o), pos = as_int(pos_o);
    if (count < 0 || count > cw) fail(f.name, "history_count must be between 0 and corr_window");
    if (pos < 0 || pos >= cw) fail(f.name, "history_pos must be within corr_window");
    if (raw.is_none()) fail(f.name, "corr_history is required");
    // The claimed shape is examined before the data is copied, so an oversized history is refused
    // before memory is allocated for it.
    PyObject* shape_p = PyObject_GetAttrString(raw.ptr(), "shape");
    if (!shape_p) {
        PyErr_Clear();
        fail(f.name, "corr_history must expose shape");
    }
    nb::object shape = nb::steal(shape_p);
    if (nb::len(nb::tuple(shape)) != 2) fail(f.name, "corr_history must be 2D");
    if (int_value(shape[0]) != cw) fail(f.name, "corr_history rows must equal corr_window");
    check_allocation(f, cw, int_value(shape[1]));
    nb::object arr;
    try {
        nb::dict kw;
        kw["dtype"] = bp::cached("numpy.float64");
        kw["copy"] = true;
        arr = bp::cached("numpy.array")(bp::np::owned_input(raw), **kw);
    } catch (nb::python_error& e) {
        // Only these three exception types become the "must be numeric" message; others, such as a
        // MemoryError, pass through unchanged.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_OverflowError))
            fail(f.name, "corr_history must be numeric");
        throw;
    }
    // numpy.array can preserve a column-major layout, and history() accepts only row-major
    // matrices, so the copy is made contiguous here.
    arr = bp::call_cached("numpy.ascontiguousarray", bp::np::owned_input(arr));
    // Tested again on the converted array, because the first test trusted whatever the object
    // reported as its shape.
    if (nb::len(nb::tuple(arr.attr("shape"))) != 2 || int_value(arr.attr("shape")[0]) != cw)
        fail(f.name, "corr_history must be 2D");
    // Infinity is refused but NaN is let through, as it is the ring's own mark for a missing
    // value.
    if (PyObject_IsTrue(bp::call_cached("numpy.isinf", arr).attr("any")().ptr()) == 1)
        fail(f.name, "corr_history must not contain infinity");
    return arr;
}

// The history members and methods of a correlation operator, added to its
// class namespace.
inline void add_history_methods(nb::module_& m, nb::handle scope, nb::dict& ns, const Family* f) {
    // The lambdas here and below capture f as a pointer, so the Family must live as long as the
    // bound functions do.
    m.def(
        "_validate_history_allocation_size",
        [f](nb::handle corr_window, nb::handle N) {
            check_allocation(*f, int_value(corr_window), int_value(N));
        },
        nb::arg("corr_window").none(), nb::arg("N").none());
    ns["_validate_history_allocation"] = bp::method_in(
        scope, "_validate_history_allocation",
        [f](nb::handle self, nb::handle N) {
            check_allocation(*f, as_int(self.attr("corr_window")), int_value(N));
        },
        nb::arg("N").none());
    ns["_ensure_history_width"] = bp::method_in(
        scope, "_ensure_history_width", bp::state::serialised([f](nb::handle self, nb::handle N) {
            ensure_width(*f, self, int_value(N));
        }),
        nb::arg("N").none());
    ns["_append_history"] = bp::method_in(
        scope, "_append_history",
        bp::state::serialised(
            [f](nb::handle self, nb::handle space_input, nb::handle nan_masks, nb::handle combined,
                nb::handle N) { append_history(*f, self, space_input, nan_masks, combined, N); }),
        nb::arg("space_input").none(), nb::arg("nan_masks").none(),
        nb::arg("combined_nan_mask").none(), nb::arg("N").none());
    ns["_history_window"] = bp::method_in(scope, "_history_window", &history_window);
    ns["_current_valid_columns"] = bp::method_in(
        scope, "_current_valid_columns",
        [](nb::handle self, nb::handle nan_masks, nb::handle combined, nb::handle N) {
            return as_list(valid_columns(self, nan_masks, combined, N));
        },
        nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(), nb::arg("N").none());
    ns["_validate_state_history"] = bp::method_in(
        scope, "_validate_state_history",
        [f](nb::handle self, nb::handle raw, nb::handle count, nb::handle pos) {
            return validate_state_history(*f, self, raw, count, pos);
        },
        nb::arg("raw_history").none(), nb::arg("history_count").none(),
        nb::arg("history_pos").none());
    ns["get_state"] =
        bp::method_in(scope, "get_state", bp::state::serialised([f](nb::handle self) {
                          nb::object base = bp::module_attr(kBaseModule, "VirtualizationBase");
                          nb::object state = base.attr("get_state")(self);
                          // Called only for its checks: a damaged array or counter raises here
                          // instead of being written into the state.
                          history(self);
                          // numpy.array copies, so rows appended later do not alter a state
                          // already handed out.
                          state["corr_history"] = bp::call_cached(
                              "numpy.array", bp::np::owned_input(self.attr("_corr_history")),
                              bp::cached("numpy.float64"));
                          state["history_count"] = self.attr("_history_count");
                          state["history_pos"] = self.attr("_history_pos");
                          state["corr_window"] = self.attr("corr_window");
                          state[f->param_key] = nb::getattr(self, f->param_key);
                          return state;
                      }));
    ns["set_state"] = bp::method_in(
        scope, "set_state", bp::state::serialised([f](nb::handle self, nb::handle state) {
            if (!PySequence_Contains(state.ptr(), nb::str("corr_history").ptr()))
                fail(f->name, "corr_history is required");
            nb::object raw = state["corr_history"];
            // The counters index the history: whole numbers only (a bool or a
            // float would be truncated into some other position).
            auto get_or = [&](const char* key, const char* member) {
                // A counter that is absent or None falls back to the instance's current one, which
                // then passes through the same range checks as a supplied value.
                nb::object v = state.attr("get")(key, nb::none());
                if (v.is_none()) return int_value(self.attr(member));
                if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
                    fail(f->name, (std::string(key) + " must be an integer").c_str());
                nb::object idx = nb::steal(PyNumber_Index(v.ptr()));
                if (!idx.is_valid()) throw nb::python_error();
                int overflow = 0;
                const long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
                // Past 64 bits: out of range, as the checks below say.
                return overflow != 0 ? std::int64_t{-1} : static_cast<std::int64_t>(x);
            };
            const std::int64_t count = get_or("history_count", "_history_count");
            const std::int64_t pos = get_or("history_pos", "_history_pos");
            nb::object hist = validate_state_history(*f, self, raw, nb::int_(count), nb::int_(pos));
            // The base's state is restored only after the history has passed validation, and the
            // three history attributes are set last. If the base raises, the ring and its counters
            // stay as they were.
            bp::module_attr(kBaseModule, "VirtualizationBase").attr("set_state")(self, state);
            nb::setattr(self, "_corr_history", hist);
            nb::setattr(self, "_history_count", nb::int_(count));
            nb::setattr(self, "_history_pos", nb::int_(pos));
        }),
        nb::arg("state").none());
    ns["resize"] = bp::method_in(
        scope, "resize", bp::state::serialised([f](nb::handle self, nb::handle new_n_alloc) {
            const std::int64_t n = int_value(new_n_alloc);
            // Checked before the base is resized, so a width over the limit does not leave the
            // base resized with a ring of the old width.
            check_allocation(*f, as_int(self.attr("corr_window")), n);
            bp::module_attr(kBaseModule, "VirtualizationBase").attr("resize")(self, new_n_alloc);
            ensure_width(*f, self, n);
            return true;
        }),
        nb::arg("new_N_alloc").none());
    // Equal to corr_window, because the row that brings the count to corr_window is the first for
    // which advance_history returns true.
    ns["min_periods"] = bp::resolve("builtins.property")(
        nb::cpp_function([](nb::handle self) { return self.attr("corr_window"); }));
}

// The candidate-scan bound, read from the module at call time. The scan count
// of `valid_count` columns (ordered pairs, or unordered ones when `unordered`)
// is counted in the interpreter's integers: a count the caller chooses, of any
// size or sign, never overflows before it is compared with the limit.
inline void check_scan_size(const Family& f, nb::handle valid_count, bool unordered) {
    auto number = [](PyObject* result) {
        if (!result) throw nb::python_error();
        return nb::steal(result);
    };
    // Five columns give 5 * 4 = 20 ordered pairs, or 10 unordered ones; zero or one column gives
    // 0. A count equal to the limit passes.
    nb::object count = bp::resolve("builtins.int")(valid_count);
    nb::object less = number(PyNumber_Subtract(count.ptr(), nb::int_(1).ptr()));
    nb::object scans = number(PyNumber_Multiply(count.ptr(), less.ptr()));
    if (unordered) scans = number(PyNumber_FloorDivide(scans.ptr(), nb::int_(2).ptr()));
    const std::int64_t limit = as_int(bp::module_attr(f.module, "MAX_CORRELATION_CANDIDATE_SCANS"));
    if (bp::compare(scans, nb::int_(limit), Py_GT))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit(f.name)
                                        .lit(" candidate correlation scan count ")
                                        .str(scans)
                                        .lit(" exceeds virtualization limit ")
                                        .num(static_cast<long long>(limit)));
}

// corr_window: an integer (a boolean counts) above 1 and at most MAX_CORR_WINDOW.
inline std::int64_t checked_corr_window(const Family& f, nb::handle corr_window) {
    // The type test comes first, so the comparison is never tried on a non-integer. The conversion
    // to 64 bits waits until both bounds have held, so a huge integer gets the range message
    // rather than an overflow error.
    if (!is_integer(corr_window) || corr_window <= nb::int_(1))
        fail(f.name, "corr_window must be > 1");
    nb::object bound = bp::module_attr(f.module, "MAX_CORR_WINDOW");
    if (corr_window > bound)
        bp::raise(bp::ValueError(), bp::Message() << f.name << " corr_window must be <= " << bound);
    return as_int(corr_window);
}

// Creates the empty history after the base is constructed.
inline void init_history(const Family& f, nb::handle self, std::int64_t corr_window,
                         std::int64_t n_cols) {
    (void)f;
    // The rows start as NaN with a count of 0. n_cols may be 0, as n_cols_of returns for an
    // N_alloc of None; ensure_width then widens the ring when the first row is appended.
    nb::setattr(self, "_corr_history", nan_matrix(corr_window, n_cols));
    nb::setattr(self, "_history_count", nb::int_(0));
    nb::setattr(self, "_history_pos", nb::int_(0));
}

inline std::int64_t n_cols_of(nb::handle N_alloc) {
    if (N_alloc.is_none()) return 0;
    return int_value(N_alloc);
}

inline nb::dict base_kwargs(nb::handle max_structures, nb::handle transformation_expression,
                            nb::handle N_alloc, nb::handle unmap_policy, nb::handle child_factories,
                            nb::handle child_rotations, nb::kwargs kwargs) {
    nb::dict kw;
    kw["max_structures"] = max_structures;
    kw["transformation_expression"] = transformation_expression;
    kw["N_alloc"] = N_alloc;
    kw["unmap_policy"] = unmap_policy;
    kw["child_factories"] = child_factories;
    kw["child_rotations"] = child_rotations;
    // Copied last, so a keyword in kwargs that repeats a name set above replaces that value.
    for (auto [k, v] : kwargs) kw[k] = v;
    return kw;
}

// Module-level names of a correlation operator's module: the base's class,
// record and limit, the window bound, and the candidate-scan bound (equal to
// the base's limit). Returns the base module.
inline nb::object bind_correlation_names(nb::module_& m) {
    nb::object base = bp::import(kBaseModule);
    m.attr("VirtualizationBase") = base.attr("VirtualizationBase");
    m.attr("VirtualStructure") = base.attr("VirtualStructure");
    m.attr("MAX_VIRTUAL_STRUCTURES") = base.attr("MAX_VIRTUAL_STRUCTURES");
    m.attr("MAX_CORR_WINDOW") =
        bp::import("brindlecap.functions.rotations._kernels_59").attr("MAX_CORR_WINDOW");
    // A separate binding taken at this moment. check_scan_size reads this one while
    // check_allocation reads the base module's, so rebinding either name later does not change the
    // other.
    m.attr("MAX_CORRELATION_CANDIDATE_SCANS") = base.attr("MAX_VIRTUAL_STRUCTURES");
    return base;
}

// The row's history step shared by the correlation operators: on a row that
// fills the history, the valid columns and the candidate-scan check come first
// (a failing check stores nothing); then the row is appended. False on warm-up
// rows; otherwise `valid` holds the row's valid columns and `w` the window
// (kept alive by `keep`).
inline bool advance_history(const Family& f, nb::handle self, nb::handle space_input,
                            nb::handle nan_masks, nb::handle combined, nb::handle N,
                            std::vector<std::int64_t>& valid, View2& keep, Window& w) {
    const std::int64_t cw = as_int(self.attr("corr_window"));
    nb::object valid_obj = nb::list();
    // Whether this row fills the history (a count at the largest integer,
    // set on the instance, has filled it long since).
    const std::int64_t count = as_int(self.attr("_history_count"));
    // The count is tested as it will be after this row: with corr_window 3, a count of 2 already
    // qualifies. The largest integer is tested first because adding 1 to it would overflow.
    if (count == INT64_MAX || count + 1 >= cw) {
        // This step, the append and the window are reached through the instance's attributes, so a
        // Python subclass that overrides one of them is honoured.
        valid_obj = self.attr("_current_valid_columns")(nan_masks, combined, N);
        bp::module_attr(f.module, "_validate_candidate_scan_size")(nb::len(valid_obj));
    }
    self.attr("_append_history")(space_input, nan_masks, combined, N);
    // Read again from the instance, since the append has just moved it.
    if (as_int(self.attr("_history_count")) < cw) {
        nb::setattr(self, "_call_child_on_empty", nb::bool_(false));
        return false;
    }
    nb::setattr(self, "_call_child_on_empty", nb::bool_(true));
    w = window_of(self.attr("_history_window")(), &keep);
    // The list may come from an override, so each column is checked against the window's width
    // before it can serve as an index. Columns are added to valid without clearing it, so the
    // caller should pass an empty vector.
    for (nb::handle c : nb::iter(valid_obj)) {
        std::int64_t col = as_int(c);
        if (col < 0 || col >= static_cast<std::int64_t>(w.stride))
            bp::raise(PyExc_IndexError, "valid column outside the history");
        valid.push_back(col);
    }
    return true;
}

// The lookup has three outcomes: present, absent, or an error such as an unhashable key, which is
// raised rather than taken as absent.
inline bool holds_key(nb::handle slot_by_key, nb::handle key) {
    int r = PySequence_Contains(slot_by_key.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace brindlecap::virt::py
