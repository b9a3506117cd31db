#pragma once
// The state operations of streaming operators, written once: get_state,
// set_state, resize, checkpoint and recover, driven by the class attributes
// _STATE_KEYS, _ARRAY_KEYS, _CORE_ARRAY_KEYS and _RESIZE_FILL_VALUES, and
// checked against the C++ layout a family registers for its classes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::state {

// Serialises the calls, restores, resets and checkpoints of one instance
// across threads, for as long as the guard lives. A kernel runs without the
// interpreter lock on long rows, reading the instance's counters before and
// writing them after, and reading its arrays throughout: a second call, a
// restore or a reset of the same instance meanwhile would lose rows or free
// what the kernel reads.
//
// Taken with the interpreter lock held. When another thread holds the
// instance, the interpreter lock is released while waiting, so the holder
// (which may be waiting for the interpreter lock itself, after a kernel that
// ran without it) can finish. Re-entrant: a Python override running inside a
// call may call the instance's own methods.
class BRINDLECAP_PY_API InstanceLock {
  public:
    explicit InstanceLock(nb::handle self);
    // Taken only when no other thread holds it (owns() tells), without
    // waiting and without letting other threads run: for a thread that holds
    // other instances already, which must never wait for one (the holder may
    // be waiting for one of those).
    InstanceLock(nb::handle self, std::try_to_lock_t);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    bool owns() const noexcept { return owns_; }

  private:
    nb::object self_;  // the instance outlives the guard, and so does its lock
    std::shared_ptr<std::recursive_mutex> mutex_;
    bool owns_ = true;
};

// Whether a method of this name reads or changes the state of its instance
// (compute, the state operations, the resets, the window advance, the
// rebuilds of derived state): such methods hold the instance lock.
BRINDLECAP_PY_API bool touches_state(const char* method_name);

namespace detail {
template <class T>
struct call_signature;
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) const> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...)> {
    using type = R(A...);
};
template <class F, class = void>
struct signature_of {};
template <class F>
struct signature_of<F, std::void_t<decltype(&F::operator())>> {
    using type = typename call_signature<decltype(&F::operator())>::type;
};
template <class R, class... A>
struct signature_of<R (*)(A...)> {
    using type = R(A...);
};
template <class R, class... A>
struct signature_of<R(A...)> {
    using type = R(A...);
};

template <class F, class Sig>
struct Serialised;
template <class F, class R, class... A>
struct Serialised<F, R(nb::handle, A...)> {
    static constexpr bool possible = true;
    static auto wrap(F f) {
        return [f = std::move(f)](nb::handle self, A... a) -> R {
            InstanceLock guard(self);
            return f(self, std::forward<A>(a)...);
        };
    }
};
template <class F, class Sig>
struct Serialised {
    static constexpr bool possible = false;
};

template <class F, class = void>
struct serialisable : std::false_type {};
template <class F>
struct serialisable<F, std::void_t<typename signature_of<F>::type>>
    : std::bool_constant<Serialised<F, typename signature_of<F>::type>::possible> {};
}  // namespace detail

// True for a callable whose first parameter is the instance (an nb::handle).
template <class F>
inline constexpr bool serialisable_v = detail::serialisable<std::decay_t<F>>::value;

// `f` with the same parameters, holding the instance lock of its first
// argument for the whole call.
template <class F>
auto serialised(F&& f) {
    using D = std::decay_t<F>;
    return detail::Serialised<D, typename detail::signature_of<D>::type>::wrap(
        D(std::forward<F>(f)));
}

// Declares the state layout of `cls` and of its subclasses (the nearest
// registered class in the method resolution order wins). The class is held
// as an owned reference; `layout` must outlive the process (a static).
BRINDLECAP_PY_API void register_layout(nb::handle cls, const ops::state::Layout* layout);

// The layout that applies to an instance, or nullptr.
BRINDLECAP_PY_API const ops::state::Layout* layout_of(nb::handle self);

// A counter or index restored from outside, checked before anything is
// written: an integer (a bool is not one) within `range` (for the given
// window), else ValueError naming the key.
BRINDLECAP_PY_API std::int64_t restored_integer(const char* key, nb::handle value,
                                                ops::state::Range range, long long window = -1);

// A dictionary with one entry per key of _STATE_KEYS, in order: arrays as
// copies, other values as they are.
BRINDLECAP_PY_API nb::dict get_state(nb::handle self);

// Restores every key of _STATE_KEYS from `state`, all or nothing: every entry
// is checked first (present; an array of a castable element type and of the
// instance array's shape, or broadcastable to it, whose values fit the element
// type and the declared range; a declared counter an integer in its range),
// and only then are the arrays copied in place and the other values set.
BRINDLECAP_PY_API void set_state(nb::handle self, nb::handle state);

// The same restore for the keys given (an iterable of str) instead of
// _STATE_KEYS.
BRINDLECAP_PY_API void restore_keys(nb::handle self, nb::handle state, nb::handle keys);

// Grows the column capacity: every array of _CORE_ARRAY_KEYS and _ARRAY_KEYS
// is replaced by one whose last axis is `new_n` long, the old columns copied
// and the new ones filled with the key's _RESIZE_FILL_VALUES entry (or the
// declared fill, else 0); then the framework buffers and _n_alloc follow.
BRINDLECAP_PY_API void resize(nb::handle self, nb::handle new_n);

// The same growth for every array of the registered layout whose last axis
// is the columns, for a family that keeps no key tuples of its arrays; the
// mask buffer is left to the call protocol, which remakes it at the next
// call when its length differs.
BRINDLECAP_PY_API void resize_declared(nb::handle self, nb::handle new_n);

// utility.write(_name, get_state()).
BRINDLECAP_PY_API void checkpoint(nb::handle self, nb::handle utility);

// set_state(utility.read(_name)); on any ordinary failure (no checkpoint
// among them) _reset() and false.
BRINDLECAP_PY_API bool recover(nb::handle self, nb::handle utility);

// ---------------------------------------------------------------- logged restore

// The restore of a family whose set_state never raises on a state it cannot
// take. The keys of `keys` (an iterable of str) that `state` holds are
// restored all or nothing with the checks of restore_keys; a key the state
// lacks, or an array (or a value not yet made) it holds as None, keeps the
// instance's value, and an array is taken only at the instance array's own
// shape. A state that is not a mapping changes nothing; one the checks refuse
// (ValueError, TypeError, AttributeError) changes nothing and is logged: the
// warning `event`, the error as exc_info, on the logger `log` of module
// `module`. Returns whether the state was restored.
BRINDLECAP_PY_API bool restore_logged(nb::handle self, nb::handle state, nb::handle keys,
                                      const char* module, const char* event);

}  // namespace brindlecap::py::state
