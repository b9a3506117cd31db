#include "brindlecap/py/state.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecap/py/capi.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rotation.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"
#include "numpy_api.hpp"

namespace brindlecap::py::state {

namespace st = ops::state;
using streaming::text_of;

namespace {

struct Registered {
    nb::object cls;  // owned: the address is never reused while registered
    const st::Layout* layout;
};

std::vector<Registered>& registry() {
    static auto* r = new std::vector<Registered>();
    return *r;
}

// The instance attribute of a state key: "_" and the key's text. An exact
// str key gets its name made once and interned, kept with the key (held, so
// its address is never another key's): an attribute read by an interned
// name finds the class's cached lookup, where a new string walks the bases
// on every read. Bounded, past which names are made per read as before.
nb::str field_name(nb::handle key) {
    if (!PyUnicode_CheckExact(key.ptr())) return Message().lit("_").str(key).build();
    static auto* known = new std::unordered_map<PyObject*, PyObject*>();
    auto it = known->find(key.ptr());
    if (it != known->end()) return nb::borrow<nb::str>(it->second);
    nb::str made = Message().lit("_").str(key).build();
    if (known->size() >= 4096) return made;
    PyObject* name = made.release().ptr();
    PyUnicode_InternInPlace(&name);
    known->emplace(nb::handle(key).inc_ref().ptr(), name);  // both kept for the process
    return nb::borrow<nb::str>(name);
}

// array.copy() of a state array: numpy's own copy for an ndarray itself (an
// instance of the exact type has no attributes of its own to shadow it), the
// method as it stands for a subclass.
nb::object copy_of_array(nb::handle value) {
    if (PyArray_CheckExact(value.ptr())) return np::c_order_copy(value);
    return value.attr("copy")();
}

// The window of the instance, or -1 when it has none that is an integer (or
// none that the checks, which form window + 1, could use).
long long window_of(nb::handle self) {
    nb::object w = nb::steal(PyObject_GetAttrString(self.ptr(), "window"));
    nb::object idx = w.is_valid() ? nb::steal(PyNumber_Index(w.ptr())) : nb::object();
    const long long v = idx.is_valid() ? PyLong_AsLongLong(idx.ptr()) : -1;
    if (!PyErr_Occurred()) return v == LLONG_MAX ? -1 : v;
    PyErr_Clear();  // no window, not an integer, or too large
    return -1;
}

[[noreturn]] void refuse(nb::handle key, const Message& why) {
    raise(ValueError(), Message() << "state key " << Repr{key} << ": " << why.build());
}

bool needs_window(st::Range r) {
    return r == st::Range::up_to_window || r == st::Range::one_to_window;
}

// One entry that passed every check, ready to be written.
struct Staged {
    nb::str field;
    nb::object current;  // the instance's array, or None for a plain value
    nb::object value;    // the array to copy in, or the value to set
};

Staged stage_array(nb::handle key, nb::str field, nb::object current, nb::handle value,
                   const st::ArrayDecl* decl, long long window) {
    nb::handle np_ = numpy();
    nb::object want_dtype = current.attr("dtype");
    if (decl) {
        nb::object declared = np_.attr("dtype")(np::dtype_name(decl->dtype));
        if (!want_dtype.equal(declared)) {
            refuse(key, Message() << "the instance array has element type " << want_dtype
                                  << ", expected " << declared);
        }
    }
    nb::object incoming = np_.attr("asarray")(np::owned_input(value));
    nb::object in_dtype = incoming.attr("dtype");
    // Integers of any width may come in for an integer array (a state read
    // back from text is int64 throughout); the lossless check below refuses
    // values that do not fit.
    const char in_kind = text_of(in_dtype.attr("kind"))[0];
    const char want_kind = text_of(want_dtype.attr("kind"))[0];
    const bool integers = (in_kind == 'i' || in_kind == 'u' || in_kind == 'b') &&
                          (want_kind == 'i' || want_kind == 'u');
    const bool castable = integers || nb::cast<bool>(np_.attr("can_cast")(
                                          in_dtype, want_dtype, nb::arg("casting") = "same_kind"));
    if (!castable) {
        refuse(key, Message() << "element type " << in_dtype << " cannot be restored into "
                              << want_dtype);
    }
    nb::object shape = current.attr("shape");
    nb::object staged;
    try {
        nb::object b = np_.attr("broadcast_to")(incoming, shape);
        staged = np_.attr("empty")(shape, nb::arg("dtype") = want_dtype);
        np_.attr("copyto")(staged, b, nb::arg("casting") = "unsafe");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse(key, Message() << "has shape " << incoming.attr("shape") << ", expected " << shape);
    }
    if (want_kind == 'i' || want_kind == 'u' || want_kind == 'b') {
        // Integers that wrapped or lost a fraction on the way in.
        nb::object back = np_.attr("broadcast_to")(incoming, shape);
        if (!nb::cast<bool>(np_.attr("array_equal")(staged, back))) {
            refuse(key, Message() << "values do not fit element type " << want_dtype);
        }
    }
    if (decl && decl->range != st::Range::any) {
        if (window < 0 && needs_window(decl->range)) {
            refuse(key, Message() << "the instance has no integer window to check against");
        }
        PyArrayObject* a = (PyArrayObject*)staged.ptr();
        const long long bad =
            st::first_out_of_range(*decl, PyArray_DATA(a), (std::size_t)PyArray_SIZE(a), window);
        if (bad >= 0) {
            char buf[64];
            refuse(key, Message() << "element " << bad << " is outside "
                                  << st::describe(decl->range, window, buf, sizeof buf));
        }
    }
    return {field, current, staged};
}

// An integer (a bool is not one) within `range`, as a Python int.
nb::object checked_integer(nb::handle key, nb::handle value, st::Range range, long long window) {
    nb::object idx;
    if (!PyBool_Check(value.ptr())) idx = nb::steal(PyNumber_Index(value.ptr()));
    if (!idx.is_valid()) {
        PyErr_Clear();
        refuse(key, Message() << "expected an integer, got " << Repr{value});
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred()) || (needs_window(range) && window < 0) ||
        !st::in_range(range, v, window)) {
        PyErr_Clear();
        char buf[64];
        refuse(key, Message() << Repr{value} << " is outside "
                              << st::describe(range, window, buf, sizeof buf));
    }
    return idx;
}

bool is_integer(nb::handle o) {
    if (PyBool_Check(o.ptr())) return false;
    return PyLong_Check(o.ptr()) || PyArray_IsScalar(o.ptr(), Integer);
}

// `current` is what the instance holds now. An integer entry that no layout
// declares is a counter or an index all the same (the kernels and the next
// row's step read it as one): it takes an integer in the counter range.
Staged stage_scalar(nb::handle key, nb::str field, nb::handle value, nb::handle current,
                    const st::ScalarDecl* decl, long long window) {
    if (decl) return {field, nb::none(), checked_integer(key, value, decl->range, window)};
    if (is_integer(current)) {
        return {field, nb::none(), checked_integer(key, value, st::Range::non_negative, window)};
    }
    return {field, nb::none(), nb::borrow(value)};
}

// The staged entries as the family's invariant reads them; an entry the
// restore does not hold is read from the instance as it stands.
class StagedState final : public st::Restored {
  public:
    StagedState(const st::Layout& layout, const std::vector<Staged>& staged, nb::handle self)
        : layout_(layout), staged_(staged), self_(self) {}

    const void* array(const char* key) const noexcept override {
        const st::ArrayDecl* decl = st::find_array(layout_, key);
        if (!decl) return nullptr;
        PyObject* o = find(key, true);
        if (!o || !PyArray_Check(o)) return nullptr;
        // Only an array of exactly the declared type and extents is handed
        // on: the invariant indexes it by the window and the capacity.
        auto* a = (PyArrayObject*)o;
        // The extents come from the instance's window and capacity, which a
        // caller may have set to anything: their product is formed checked.
        if (window < 1 || window == LLONG_MAX || columns < 0) return nullptr;
        long long want = 1;
        bool fits = true;
        for (int k = 0; k < decl->ndim; ++k)
            fits = fits &&
                   !__builtin_mul_overflow(want, st::extent(decl->axes[k], window, columns), &want);
        if (!fits || PyArray_TYPE(a) != np::type_num(decl->dtype) || !PyArray_ISCARRAY(a) ||
            !PyArray_ISNOTSWAPPED(a) || PyArray_NDIM(a) != decl->ndim ||
            (long long)PyArray_SIZE(a) != want) {
            return nullptr;
        }
        return PyArray_DATA(a);
    }

    long long scalar(const char* key, long long fallback) const noexcept override {
        PyObject* o = find(key, false);
        if (!o || !PyLong_Check(o)) return fallback;
        const long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return fallback;
        }
        return v;
    }

  private:
    PyObject* find(const char* key, bool array) const noexcept {
        const std::string field = std::string("_") + key;
        for (const Staged& s : staged_) {
            const char* name = PyUnicode_AsUTF8(s.field.ptr());
            if (!name) {
                PyErr_Clear();
                continue;
            }
            if (field == name && array == !s.current.is_none()) return s.value.ptr();
        }
        PyObject* current = PyObject_GetAttrString(self_.ptr(), field.c_str());
        if (!current) {
            PyErr_Clear();
            return nullptr;
        }
        held_.emplace_back(nb::steal(current));
        return current;
    }

    const st::Layout& layout_;
    const std::vector<Staged>& staged_;
    nb::handle self_;
    mutable std::vector<nb::object> held_;
};

void check_invariant(const st::Layout& layout, const std::vector<Staged>& staged, long long window,
                     nb::handle self) {
    StagedState state(layout, staged, self);
    state.window = window;
    nb::object cap = nb::getattr(self, "_n_alloc", nb::none());
    state.columns = cap.is_none() ? 0 : nb::cast<long long>(cap);
    char why[160];
    if (const char* bad = layout.invariant(state, why, sizeof why)) raise(ValueError(), bad);
}

// ---------------------------------------------------------------- instance locks

// One lock per live instance, found by the instance's address. The table is
// read and written with the interpreter lock held only. Each entry keeps a
// weak reference to its instance: its callback drops the entry when the
// instance dies, and an entry whose weak reference no longer leads to the
// object at that address (a new object at a reused address) is replaced.
struct LockEntry {
    std::shared_ptr<std::recursive_mutex> mutex;
    nb::object weakref;
};

std::unordered_map<PyObject*, LockEntry>& lock_table() {
    static auto* table = new std::unordered_map<PyObject*, LockEntry>();
    return *table;
}

// Objects that take no weak reference share one of a fixed set of locks,
// chosen by address: still serialised, at the price of sometimes waiting for
// an unrelated instance.
std::shared_ptr<std::recursive_mutex> shared_stripe(PyObject* self) {
    static auto* stripes = [] {
        auto* s = new std::array<std::shared_ptr<std::recursive_mutex>, 64>();
        for (auto& m : *s) m = std::make_shared<std::recursive_mutex>();
        return s;
    }();
    const auto bits = reinterpret_cast<std::uintptr_t>(self);
    return (*stripes)[(bits >> 4) % stripes->size()];
}

// The instance address each entry's weak reference was made for, by the
// weak reference's address: one callback, made once, serves every entry
// (rather than a function object made for each new instance).
std::unordered_map<PyObject*, PyObject*>& ref_owners() {
    static auto* owners = new std::unordered_map<PyObject*, PyObject*>();
    return *owners;
}

void forget_owner(PyObject* ref, PyObject* self) {
    auto& owners = ref_owners();
    auto o = owners.find(ref);
    if (o != owners.end() && o->second == self) owners.erase(o);
}

nb::handle forget_callback() {
    static PyObject* const callback = nb::cpp_function([](nb::handle ref) {
                                          auto& owners = ref_owners();
                                          auto o = owners.find(ref.ptr());
                                          if (o == owners.end()) return;
                                          PyObject* self = o->second;
                                          owners.erase(o);
                                          auto& t = lock_table();
                                          auto found = t.find(self);
                                          if (found != t.end() && found->second.weakref.is(ref))
                                              t.erase(found);
                                      })
                                          .release()
                                          .ptr();  // kept for the process
    return callback;
}

std::shared_ptr<std::recursive_mutex> mutex_of(PyObject* self) {
    auto& table = lock_table();
    auto it = table.find(self);
    if (it != table.end() && nb::steal(capi::weakref_target(it->second.weakref.ptr())).is(self)) {
        return it->second.mutex;
    }
    PyObject* ref = PyWeakref_NewRef(self, forget_callback().ptr());
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return shared_stripe(self);
    }
    LockEntry entry{std::make_shared<std::recursive_mutex>(), nb::steal(ref)};
    auto mutex = entry.mutex;
    if (it != table.end()) forget_owner(it->second.weakref.ptr(), self);
    ref_owners()[ref] = self;
    table[self] = std::move(entry);
    return mutex;
}

}  // namespace

InstanceLock::InstanceLock(nb::handle self)
    : self_(nb::borrow(self)), mutex_(mutex_of(self.ptr())) {
    if (mutex_->try_lock()) return;
    nb::gil_scoped_release wait;
    mutex_->lock();
}

InstanceLock::InstanceLock(nb::handle self, std::try_to_lock_t)
    : self_(nb::borrow(self)), mutex_(mutex_of(self.ptr())), owns_(mutex_->try_lock()) {}

InstanceLock::~InstanceLock() {
    if (owns_) mutex_->unlock();
}

bool touches_state(const char* name) {
    static const char* const exact[] = {
        "compute",     "get_state", "set_state",       "resize",           "checkpoint",
        "recover",     "_reset",    "reset",           "reset_state",      "_advance_window",
        "_cold_start", "__call__",  "compute_weights", "_serialize_state", "_deserialize_state",
        "update",
    };
    for (const char* e : exact)
        if (std::strcmp(name, e) == 0) return true;
    // The rebuilds of derived state (sorted runs, deques) and the Python
    // forms of the kernels.
    return std::strncmp(name, "_rebuild", 8) == 0 || std::strncmp(name, "_compute_", 9) == 0;
}

std::int64_t restored_integer(const char* key, nb::handle value, st::Range range,
                              long long window) {
    nb::object idx = checked_integer(nb::str(key), value, range, window);
    return PyLong_AsLongLong(idx.ptr());
}

void register_layout(nb::handle cls, const st::Layout* layout) {
    registry().push_back({nb::borrow(cls), layout});
}

const st::Layout* layout_of(nb::handle self) {
    auto& reg = registry();
    if (reg.empty()) return nullptr;
    PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* t = PyTuple_GET_ITEM(mro, i);
        for (const Registered& r : reg)
            if (r.cls.ptr() == t) return r.layout;
    }
    return nullptr;
}

nb::dict get_state(nb::handle self) {
    InstanceLock guard(self);
    nb::dict state;
    for (nb::handle key : nb::getattr(self, BRINDLECAP_NAME("_STATE_KEYS"))) {
        nb::object value = nb::getattr(self, field_name(key));
        state[key] = np::is_array(value) ? copy_of_array(value) : value;
    }
    return state;
}

void set_state(nb::handle self, nb::handle state) {
    InstanceLock guard(self);
    restore_keys(self, state, nb::getattr(self, BRINDLECAP_NAME("_STATE_KEYS")));
}

void restore_keys(nb::handle self, nb::handle state, nb::handle keys) {
    InstanceLock guard(self);
    np::ensure();
    const st::Layout* layout = layout_of(self);
    const long long window = window_of(self);
    std::vector<Staged> staged;
    for (nb::handle key : keys) {
        nb::object value = state[key];  // a missing key: KeyError for it
        nb::str field = field_name(key);
        nb::object current = nb::getattr(self, field, nb::none());
        const std::string k = text_of(key);
        if (np::is_array(current)) {
            const st::ArrayDecl* decl = layout ? st::find_array(*layout, k.c_str()) : nullptr;
            staged.push_back(stage_array(key, field, current, value, decl, window));
        } else {
            const st::ScalarDecl* decl = layout ? st::find_scalar(*layout, k.c_str()) : nullptr;
            staged.push_back(stage_scalar(key, field, value, current, decl, window));
        }
    }
    if (layout && layout->invariant) check_invariant(*layout, staged, window, self);
    // Every entry passed: the writes below cannot fail on the values.
    nb::object copyto = numpy().attr("copyto");
    for (Staged& s : staged) {
        if (!s.current.is_none()) {
            copyto(s.current, s.value);
        } else {
            nb::setattr(self, s.field, s.value);
        }
    }
}

namespace {

// Grows the arrays named by `keys` (an iterable of str; a repeated key once)
// to `new_n` columns, all built before any replaces its old array; then the
// output buffer, the mask buffer when asked, and _n_alloc.
void grow(nb::handle self, nb::handle new_n, nb::handle keys, bool mask_buffer) {
    if (!nb::getattr(self, "_n_alloc").is_none()) streaming::growth_checked(self, new_n);
    nb::object n = nb::steal(PyNumber_Index(new_n.ptr()));
    if (!n.is_valid()) throw nb::python_error();  // not an integer
    const Py_ssize_t cols = static_cast<Py_ssize_t>(int64_of(n, "new_N_alloc"));
    const st::Layout* layout = layout_of(self);
    nb::object fills = nb::getattr(self, "_RESIZE_FILL_VALUES", nb::none());
    std::vector<std::pair<nb::str, nb::object>> grown;
    nb::list seen;
    for (nb::handle key : keys) {
        if (PySequence_Contains(seen.ptr(), key.ptr()) == 1) continue;
        seen.append(key);
        nb::object fill = nb::int_(0);
        const std::string k = text_of(key);
        if (const st::ArrayDecl* d = layout ? st::find_array(*layout, k.c_str()) : nullptr)
            fill = nb::float_(d->resize_fill);
        if (!fills.is_none() && PySequence_Contains(fills.ptr(), key.ptr()) == 1) fill = fills[key];
        nb::str field = field_name(key);
        nb::object old = nb::getattr(self, field);
        grown.emplace_back(field, streaming::columns_resized(old, n, fill, old.attr("dtype")));
    }
    for (auto& [field, arr] : grown) nb::setattr(self, field, arr);
    nb::setattr(self, "_output_buf", np::empty_f64(cols));
    if (mask_buffer) nb::setattr(self, "_combined_nan_buf", np::zeros_u8(cols));
    nb::setattr(self, "_n_alloc", n);
}

}  // namespace

void resize(nb::handle self, nb::handle new_n) {
    InstanceLock guard(self);
    nb::list keys;
    for (const char* tuple : {"_CORE_ARRAY_KEYS", "_ARRAY_KEYS"})
        for (nb::handle key : self.attr(tuple)) keys.append(key);
    grow(self, new_n, keys, true);
}

void resize_declared(nb::handle self, nb::handle new_n) {
    InstanceLock guard(self);
    const st::Layout* layout = layout_of(self);
    nb::list keys;
    if (layout) {
        for (const st::ArrayDecl& d : layout->arrays)
            if (d.axes[d.ndim - 1] == st::Extent::columns) keys.append(nb::str(d.key));
    }
    grow(self, new_n, keys, false);
}

void checkpoint(nb::handle self, nb::handle utility) {
    InstanceLock guard(self);
    nb::object write = nb::getattr(utility, "write");
    nb::object name = nb::getattr(self, "_name");
    nb::object state = self.attr("get_state")();
    write(name, state);
}

bool recover(nb::handle self, nb::handle utility) {
    InstanceLock guard(self);
    try {
        nb::object name = nb::getattr(self, "_name");
        nb::object state = nb::getattr(utility, "read")(name);
        if (state.is_none()) raise(RuntimeError(), "No checkpoint found");
        self.attr("set_state")(state);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("_reset")();
    return false;
}

// ---------------------------------------------------------------- logged restore

bool restore_logged(nb::handle self, nb::handle state, nb::handle keys, const char* module,
                    const char* event) {
    InstanceLock guard(self);
    if (!is_mapping(state)) return false;
    try {
        np::ensure();
        const st::Layout* layout = layout_of(self);
        nb::list present;
        for (nb::handle key : keys) {
            if (!contains(state, key)) continue;
            nb::object value = state[key];
            nb::object current = nb::getattr(self, field_name(key), nb::none());
            const std::string k = text_of(key);
            const bool array = np::is_array(current) || current.is_none() ||
                               (layout && st::find_array(*layout, k.c_str()));
            if (array && value.is_none()) continue;
            if (np::is_array(current)) {
                nb::object shape = numpy().attr("shape")(value);
                nb::object want = current.attr("shape");
                if (!shape.equal(want))
                    refuse(key, Message() << "has shape " << shape << ", expected " << want);
            } else if (array) {
                refuse(key, Message() << "the instance holds no array yet");
            }
            present.append(key);
        }
        restore_keys(self, state, present);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_AttributeError)) {
            throw;
        }
        nb::dict kw;
        kw["exc_info"] = e.value();
        log_call(module_attr(module, "log"), "warning", nb::make_tuple(event), kw);
        return false;
    }
}

}  // namespace brindlecap::py::state
