#pragma once
// The Python side of the streaming window engine: the counters every window
// operator binds, the checks that give a kernel the instance's window arrays,
// and the checks of the module-level kernel entry points.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/buffer.hpp"
#include "brindlecap/py/classes.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rotation.hpp"

namespace brindlecap::py::rolling {

namespace rl = ::brindlecap::ops::rolling;

// _head and _count of a window operator, first in its parameter block (the
// instance attributes read and write them there).
struct Counters {
    std::int64_t head;
    std::int64_t count;
};

inline constexpr rotation::ParamDecl kCounterDecls[] = {
    {"_head", rotation::ParamKind::i64, offsetof(Counters, head)},
    {"_count", rotation::ParamKind::i64, offsetof(Counters, count)},
};

// The parameter block of a window operator with K accumulators: counters,
// the family's bound extras, then the window views of one call.
template <std::size_t K, class Extra = ops::NoParams>
struct RowParams {
    Counters counters;
    Extra extra;
    rl::Window<K> win;
};

// The instance attributes holding a family's window arrays.
template <std::size_t K>
struct ArrayNames {
    const char* ring;
    const char* valid;
    const char* nobs;
    std::array<const char*, K> acc;
};

// One instance array, checked: a numpy array of exactly the element type,
// C-contiguous, aligned and writable, of shape (rows, cols) or, with rows < 0,
// (cols). Held in `keep`; its data pointer is returned.
BRINDLECAP_PY_API void* instance_array(PyObject* self, const char* attr, ops::state::DType dtype,
                                       long long rows, long long cols, rotation::KeepAlive& keep);

// The same for an attribute name made once (an interned str), the array held
// in `held`: for a kernel that binds more arrays than a KeepAlive holds.
BRINDLECAP_PY_API void* instance_array(PyObject* self, PyObject* attr, ops::state::DType dtype,
                                       long long rows, long long cols, nb::object& held);

// The window and capacity of an instance, checked (window >= 1, capacity >= 0,
// room for window + 1 and for window * capacity in 64 bits).
BRINDLECAP_PY_API void window_and_columns(PyObject* self, std::int64_t& w, std::int64_t& n);

// Checks the counters against the window: 0 <= count <= w, and head from the
// lowest value a restore accepts for `head` (0 for a plain row counter, the
// layout's negative bound for a head whose slot is its remainder) to one below
// the largest 64-bit integer, so that the row's advance cannot overflow it. A
// head set on the instance directly is held to this as a restored one is;
// above the restore bound only rows can carry a head, and they may (a stream
// restored at the bound keeps running). ValueError "window counters out of
// range" otherwise.
BRINDLECAP_PY_API void check_counters(const Counters& c, std::int64_t w,
                                      ops::state::Range head = ops::state::Range::non_negative);

// A counter that a row steps by one (a row total, a timestep, a delay count)
// or a bound that a length is formed from by adding one (a lag, a window),
// checked before the step, however it came to the instance (set on it
// directly or restored): from `lowest` to one below the largest 64-bit
// integer, so that the step cannot overflow. Returns the value; ValueError
// "<name> out of range: <value>" otherwise. check_counters is the same check
// for a window's _head and _count, which it also holds to the window.
BRINDLECAP_PY_API std::int64_t check_step(std::int64_t value, const char* name,
                                          std::int64_t lowest = 0);

// The per-column counters of a window operator (observations, run lengths,
// rows since an event, timesteps: a one-dimensional int64 array of `n`
// entries), as a row is about to step them, checked as check_step checks a
// counter, whoever wrote them (a caller may write into the instance's array):
// each from the lowest row counter a restore takes to one below the largest
// 64-bit integer, so that no step by one (or difference with a window)
// overflows. A count outside what a window produces is otherwise used as it
// stands. ValueError "<name>[<i>] out of range: <v>"; other element types
// pass.
BRINDLECAP_PY_API void check_counts(const ops::state::ArrayDecl& decl, const void* data,
                                    std::int64_t n, const char* name);
// The same check on `n` int64 counters a caller passed (an entry point's
// buffer: its name is the parameter's).
BRINDLECAP_PY_API void check_counts(const std::int64_t* v, std::int64_t n, const char* name);

// The product of two non-negative sizes (a window or a ring's rows times the
// columns), checked before anything is sized or indexed by it: ValueError
// "<what> overflows: <a> * <b>" when it does not fit in 64 bits.
BRINDLECAP_PY_API std::int64_t checked_product(std::int64_t a, std::int64_t b, const char* what);

// The range `layout` declares for its "head" counter (a plain row counter
// when there is no layout or it declares none).
BRINDLECAP_PY_API ops::state::Range head_range(const ops::state::Layout* layout);

// The instance's counters read from _head and _count and checked against
// `window` as check_counters checks them (the head range from the instance's
// registered layout), for a row step that computes the slot and advances the
// attributes around a Python-level entry: the slot, _head modulo the window.
BRINDLECAP_PY_API nb::object checked_slot(nb::handle self, nb::handle window);

// Window counters restored from outside, checked before anything is written:
// integers (a bool is not one), head from 0 to the counter bound and count
// from 0 to the window; ValueError naming the key otherwise.
BRINDLECAP_PY_API Counters restored_counters(nb::handle head, nb::handle count, std::int64_t w,
                                             const char* head_key = "head",
                                             const char* count_key = "count");

// The interned str of an attribute name, made once per distinct name and kept
// for the life of the process.
BRINDLECAP_PY_API PyObject* interned_attr(const char* attr);

// The window arrays' attribute names as interned strs, in the order of
// window_arrays: made once per family (a static of the caller), so a call
// passes them without looking each name up by its text.
template <std::size_t K>
struct WindowAttrs {
    PyObject* attrs[3 + K];
    explicit WindowAttrs(const ArrayNames<K>& names) {
        attrs[0] = interned_attr(names.ring);
        attrs[1] = interned_attr(names.valid);
        attrs[2] = interned_attr(names.nobs);
        for (std::size_t k = 0; k < K; ++k) attrs[3 + k] = interned_attr(names.acc[k]);
    }
};

// The window arrays of an instance, `attrs` (interned names) being the ring,
// the validity ring, the counts and then the accumulators: each checked as
// instance_array checks it against (w, n) or (n), its data pointer into
// `data`, held in `keep`. An unchanged instance is not looked up again.
BRINDLECAP_PY_API void window_arrays(PyObject* self, PyObject* const* attrs, int count,
                                     std::int64_t w, std::int64_t n, void** data,
                                     rotation::KeepAlive& keep);

// The window views of a call, from the instance: every array checked against
// (window, _n_alloc), the counters against the window.
template <std::size_t K>
void bind_window(PyObject* self, const WindowAttrs<K>& names, const Counters& c, rl::Window<K>& win,
                 rotation::KeepAlive& keep) {
    std::int64_t w, n;
    window_and_columns(self, w, n);
    check_counters(c, w);
    void* data[3 + K];
    window_arrays(self, names.attrs, (int)(3 + K), w, n, data, keep);
    win.ring = static_cast<double*>(data[0]);
    win.valid = static_cast<std::uint8_t*>(data[1]);
    win.nobs = static_cast<std::int64_t*>(data[2]);
    for (std::size_t k = 0; k < K; ++k) win.acc[k] = static_cast<double*>(data[3 + k]);
    win.n = n;
    win.w = w;
    win.pos = rl::slot_of(c.head, w);
    win.count = c.count;
}

// The native-kernel hooks of a window operator: `prepare` binds the window,
// `after` advances the instance's counters.
template <std::size_t K, class Extra, const ArrayNames<K>& Names>
bool prepare_window(PyObject* self, const rotation::KernelParams& bound,
                    rotation::KernelParams& params, rotation::KeepAlive& keep) {
    try {
        auto& p = ops::params_as<RowParams<K, Extra>>(params);
        static const WindowAttrs<K> attrs(Names);
        bind_window(self, attrs, ops::params_as<RowParams<K, Extra>>(bound).counters, p.win, keep);
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

template <std::size_t K, class Extra>
void advance_window(rotation::RotationBase& self, const rotation::KernelParams& used) {
    const auto& u = ops::params_as<RowParams<K, Extra>>(used);
    auto& c = ops::params_as<RowParams<K, Extra>>(self.params).counters;
    c.head = u.counters.head;
    c.count = u.counters.count;
    rl::advance(c.head, c.count, u.win.w);
}

// The step between two rows of a window operator: the counters that
// advance_window left on the instance, and the window position and count
// that bind_window derives from them (the arrays and the rest are those the
// prepare step bound); false when the counters are ones bind_window refuses.
template <std::size_t K, class Extra>
bool step_window(const rotation::KernelParams& bound, rotation::KernelParams& params) noexcept {
    auto& p = ops::params_as<RowParams<K, Extra>>(params);
    const Counters& c = ops::params_as<RowParams<K, Extra>>(bound).counters;
    if (c.head < 0 || c.head == std::numeric_limits<std::int64_t>::max() || c.count < 0 ||
        c.count > p.win.w)
        return false;
    p.counters = c;
    p.win.pos = rl::slot_of(c.head, p.win.w);
    p.win.count = c.count;
    return true;
}

// Arguments of a module-level kernel entry point, checked before any array is
// touched: the buffers' element types, dimensions and layouts (by the
// BufferView), then N >= 0, W >= 1, 0 <= pos < W, 0 <= count <= W, every
// per-column buffer holding at least N entries and every ring W * N.
struct BRINDLECAP_PY_API EntryChecks {
    std::int64_t n, w, pos, count;
    EntryChecks(nb::handle n_obj, nb::handle w_obj, nb::handle pos_obj, nb::handle count_obj);
    void columns(const BufferView& b, const char* what) const;
    void ring(const BufferView& b, const char* what) const;
};

// ---------------------------------------------------------------- classes

// The longest window a window operator accepts, in rows (one week of
// minutes); the window check and the family tables' schemas both come from it.
inline constexpr long long kMaxWindow = 10080;

// The window check of every window operator's constructor, before anything
// else: "Window <window> out of valid range [1, <kMaxWindow>]".
BRINDLECAP_PY_API void check_window(nb::handle window);

// init(self, N_alloc=n_alloc, **kwargs): the next constructor along the bases,
// with the further keywords passed on.
BRINDLECAP_PY_API void call_base_init(nb::handle init, nb::handle self, nb::handle n_alloc,
                                      nb::handle kwargs = nb::handle());

// The first steps of every window operator's constructor: the window check,
// then the state component's constructor (`base_init`, with N_alloc by
// keyword and the further keywords), then `window` set on the instance.
BRINDLECAP_PY_API void init_window_base(nb::handle self, nb::handle base_init, nb::handle window,
                                        nb::handle n_alloc, nb::handle kwargs = nb::handle());

// _inst_ready(self): _nobs >= min_periods, element-wise.
BRINDLECAP_PY_API nb::object inst_ready(nb::handle self);

// The window advance on the instance's attributes: _head + 1, then _count
// capped at `window`.
BRINDLECAP_PY_API void advance_attributes(nb::handle self, nb::handle window);

// {"window": {"type": "int", "min": 1, "max": kMaxWindow}}, a new dictionary.
BRINDLECAP_PY_API nb::dict window_schema();

// Classes made at import and zero-filled state arrays (one copy each, in
// classes.hpp and numpy.hpp).
using classes::define_class;
using classes::read_only;
using np::zeros;

// `fn` of module `module`, imported at each call (ImportError naming both when
// the module lacks it).
BRINDLECAP_PY_API nb::object reference_function(const char* module, const std::string& fn);

// batch_reference(self, data) of class `cls_name`: imports
// `<cls_name>_batch_reference` from `references` at each call (ImportError
// when it is missing) and returns what it returns for (self, data).
BRINDLECAP_PY_API nb::object batch_reference_method(nb::module_& m, const char* cls_name,
                                                    const char* references);

// An integer argument as a signed 64-bit integer (TypeError, OverflowError).
BRINDLECAP_PY_API std::int64_t int64_of(nb::handle o);

// Attribute `name` of `self` as a signed 64-bit integer.
inline std::int64_t int64_attr(nb::handle self, const char* name) {
    return int64_of(nb::getattr(self, name));
}

// The ring slot of a row count: the non-negative remainder, also for a
// negative count restored from outside.
inline std::int64_t slot(std::int64_t head, std::int64_t w) {
    const std::int64_t r = head % w;
    return r < 0 ? r + w : r;
}

// Runs `fn` without the interpreter lock when the row is long enough to be
// worth it.
template <class Fn>
void run_row_unlocked(std::int64_t n, Fn&& fn) {
    if (rotation::worth_releasing_the_lock(n)) {
        nb::gil_scoped_release nogil;
        fn();
    } else {
        fn();
    }
}

}  // namespace brindlecap::py::rolling
