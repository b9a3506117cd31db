/*
 * Turns the Python-side state of a rolling window (its size, capacity, counters and named arrays)
 * into checked C++ integers and raw pointers. Attribute names become interned strs held in
 * process-wide tables, rotation::instance_attr reads the values, and type, shape and range are
 * tested before a pointer is handed out. Such a pointer is good only while the object stored in
 * the caller's KeepAlive or `held` keeps the array alive. The range checks keep later arithmetic
 * on sizes and counters within 64 bits. The remaining code runs window construction in a fixed
 * order and binds reference functions that are looked up when called.
 */
#include "brindlecap/py/rolling.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/state.hpp"
#include "numpy_api.hpp"

namespace brindlecap::py::rolling {

std::int64_t int64_of(nb::handle o) {
    // Takes ints and whatever offers __index__, such as numpy integers; a float is refused with
    // TypeError instead of being truncated.
    nb::object idx = nb::steal(PyNumber_Index(o.ptr()));
    if (!idx.is_valid()) throw nb::python_error();
    const long long v = PyLong_AsLongLong(idx.ptr());
    // -1 is both a legal value and the error marker, so only the pending exception tells them
    // apart.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

namespace {

// With std::equal_to<> in the map, is_transparent lets find() take a string_view, so a hit builds
// no std::string. The standard guarantees that a string and a string_view of the same text hash
// alike.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// The interned str of an attribute name, made once per distinct name (looked
// up by its text, so a name from a temporary string is found too). A lookup by
// it hits the interpreter's per-type attribute cache, which a str made afresh
// on every call never does. Called with the interpreter lock held.
PyObject* interned_name_by_text(const char* attr);

PyObject* interned_name(const char* attr) {
    // Most names come from the same few static strings on every call: a
    // direct-mapped table by address answers them without hashing the text
    // (the text is compared too, as a temporary string may reuse an address).
    // Two entries per address, so that the few names of one call that fall on
    // the same slot do not keep evicting each other.
    struct Recent {
        const char* text;
        PyObject* name;
    };
    // Static storage starts zeroed: an unused entry has a null text, which matches no real name,
    // so its null `name` is not read.
    static Recent recent[256][2];
    const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(attr);
    // The shift by 56 keeps the top 8 bits of the 64-bit product, an index from 0 to 255.
    // Addresses within the same 8 bytes share a set: 0x1000 and 0x1007 both become 0x200 before
    // the multiplication.
    Recent* set = recent[((bits >> 3) * 0x9E3779B97F4A7C15ull) >> 56];
    for (int i = 0; i < 2; ++i) {
        // The text is compared with the str's own characters, not through the stored pointer's old
        // contents, which may have been overwritten since.
        if (set[i].text == attr && std::strcmp(PyUnicode_AsUTF8(set[i].name), attr) == 0)
            return set[i].name;
    }
    PyObject* name = interned_name_by_text(attr);
    // The newer entry moves to second place and the older one drops out. Nothing is released,
    // because the map in interned_name_by_text holds the reference.
    set[1] = set[0];
    set[0] = {attr, name};
    return name;
}

PyObject* interned_name_by_text(const char* attr) {
    // Allocated once and not deleted, so no destructor runs over the Python objects at process
    // exit.
    static auto* names =
        new std::unordered_map<std::string, PyObject*, NameHash, std::equal_to<>>();
    const std::string_view text(attr);
    if (auto it = names->find(text); it != names->end()) return it->second;
    // The new reference made here goes to the map; callers receive a borrowed pointer and must not
    // release it.
    PyObject* name = PyUnicode_InternFromString(attr);
    if (!name) throw nb::python_error();
    names->emplace(std::string(text), name);  // kept for the life of the process
    return name;
}

nb::object attribute(PyObject* self, const char* attr) {
    return rotation::instance_attr(self, interned_name(attr));
}

}  // namespace

// The returned pointer is valid as long as `keep` lives, since the array's reference moves into
// it.
void* instance_array(PyObject* self, const char* attr, ops::state::DType dtype, long long rows,
                     long long cols, rotation::KeepAlive& keep) {
    nb::object held;
    void* data = instance_array(self, interned_name(attr), dtype, rows, cols, held);
    keep.hold(std::move(held));
    return data;
}

namespace {
// A state array read from the instance, checked: a writable C-contiguous array
// of `dtype` and shape (rows, cols), or (cols,) for rows < 0.
void* checked_array(nb::handle o, PyObject* attr, ops::state::DType dtype, long long rows,
                    long long cols) {
    bool ok = PyArray_Check(o.ptr());
    PyArrayObject* a = (PyArrayObject*)o.ptr();
    if (ok) {
        // The array macros read fields of the object, so they run only once PyArray_Check has
        // passed. PyArray_ISCARRAY also demands alignment.
        ok = PyArray_TYPE(a) == np::type_num(dtype) && PyArray_ISNOTSWAPPED(a) &&
             PyArray_ISCARRAY(a);
        // Zero rows still means two dimensions: with cols = 5, rows = 0 expects (0, 5), while rows
        // = -1 expects (5,). The dimension count is tested before any extent is read.
        if (rows < 0) {
            ok = ok && PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == cols;
        } else {
            ok = ok && PyArray_NDIM(a) == 2 && PyArray_DIM(a, 0) == rows &&
                 PyArray_DIM(a, 1) == cols;
        }
    }
    if (!ok) {
        Message m;
        m << "state array " << nb::handle(attr) << " must be a writable C-contiguous "
          << np::dtype_name(dtype) << " array of shape (";
        if (rows >= 0) m << (long long)rows << ", ";
        // Writes the shape as Python prints it: rows = 3, cols = 5 gives "(3, 5)", and rows = -1
        // gives "(5,)".
        m << (long long)cols << (rows >= 0 ? ")" : ",)") << ", got " << Repr{o};
        raise(ValueError(), m);
    }
    return PyArray_DATA(a);
}
}  // namespace

void* instance_array(PyObject* self, PyObject* attr, ops::state::DType dtype, long long rows,
                     long long cols, nb::object& held) {
    // The PyArray_ macros in checked_array go through the numpy function table, which must be
    // imported first.
    np::ensure();
    nb::object o = rotation::instance_attr(self, attr);
    void* data = checked_array(o, attr, dtype, rows, cols);
    // Handed over only after the check has passed, so a refused array leaves `held` as it was.
    held = std::move(o);
    return data;
}

// The result is borrowed and stays valid for the life of the process.
PyObject* interned_attr(const char* attr) { return interned_name(attr); }

// Position in `attrs` fixes what each array must be: 0 is f64 of shape (w, n), 1 is u8 of shape
// (w, n), 2 is i64 of shape (n,), and later ones are f64 of shape (n,). Reordering the names
// changes the checks applied to them.
void window_arrays(PyObject* self, PyObject* const* attrs, int count, std::int64_t w,
                   std::int64_t n, void** data, rotation::KeepAlive& keep) {
    np::ensure();
    constexpr int kMax = rotation::AttrMemo::kMax;
    // Must come before `held` is filled, as that array has room for kMax objects.
    if (count > kMax) raise(ValueError(), "too many window arrays");
    nb::object held[kMax];
    // All or nothing: a hit fills every entry of `held`, a miss means each is read below. The memo
    // spares only the attribute lookups. The checks still run, because an array can be reshaped or
    // written in place without its instance dictionary changing.
    const bool remembered = rotation::remembered_attrs(self, attrs, count, held);
    // Read and checked one by one, so the first array at fault is the one
    // reported, as instance_array reports it.
    using ops::state::DType;
    for (int i = 0; i < count; ++i) {
        if (!remembered) held[i] = rotation::instance_attr(self, attrs[i]);
        const DType dtype = i == 1 ? DType::u8 : i == 2 ? DType::i64 : DType::f64;
        data[i] = checked_array(held[i], attrs[i], dtype, i < 2 ? (long long)w : -1, n);
        if (i == 2)
            check_counts(static_cast<const std::int64_t*>(data[i]), n, PyUnicode_AsUTF8(attrs[i]));
    }
    // Has to precede the moves below: remember_attrs compares the objects in `held` with the
    // dictionary's entries, and a moved-from entry is empty.
    if (!remembered) rotation::remember_attrs(self, attrs, count, held);
    for (int i = 0; i < count; ++i) keep.hold(std::move(held[i]));
}

// Reads both sizes and accepts them only if w >= 1, n >= 0 and w * n fits in 64 bits. For example
// w = 2^62 with n = 2 gives 2^63, one past the largest value, and is refused; n = 0 is accepted.
void window_and_columns(PyObject* self, std::int64_t& w, std::int64_t& n) {
    static PyObject* const window = interned_name("window");
    static PyObject* const n_alloc = interned_name("_n_alloc");
    w = int64_of(rotation::instance_attr(self, window));
    n = int64_of(rotation::instance_attr(self, n_alloc));
    // A window set on the instance directly is bounded only by 64 bits: the
    // kernels form window + 1 (a run's capacity) and window * capacity.
    std::int64_t cells;
    if (w < 1 || n < 0 || w == std::numeric_limits<std::int64_t>::max() ||
        __builtin_mul_overflow(w, n, &cells)) {
        raise(ValueError(), Message() << "window " << (long long)w << " and capacity "
                                      << (long long)n << " do not describe a window");
    }
}

void check_counters(const Counters& c, std::int64_t w, ops::state::Range head) {
    namespace st = ops::state;
    // A layout that declares a signed head may go down to -kMaxRowCounter; otherwise the head
    // starts at 0.
    const std::int64_t lowest = head == st::Range::signed_counter ? -st::kMaxRowCounter : 0;
    // The largest 64-bit value is refused so that head + 1 can still be represented. A count equal
    // to w is a full window: for w = 5, 5 passes and 6 does not.
    if (c.head < lowest || c.head == std::numeric_limits<std::int64_t>::max() || c.count < 0 ||
        c.count > w) {
        raise(ValueError(), Message() << "window counters out of range: _head=" << (long long)c.head
                                      << ", _count=" << (long long)c.count << " for a window of "
                                      << (long long)w);
    }
}

// `lowest` itself is accepted and the 64-bit maximum is not, which leaves room to add one. The
// value is returned so that the check can sit inside an expression.
std::int64_t check_step(std::int64_t value, const char* name, std::int64_t lowest) {
    if (value < lowest || value == std::numeric_limits<std::int64_t>::max())
        raise(ValueError(), Message() << name << " out of range: " << (long long)value);
    return value;
}

// Only i64 arrays are scanned; data of another dtype is left unread.
void check_counts(const ops::state::ArrayDecl& decl, const void* data, std::int64_t n,
                  const char* name) {
    if (decl.dtype == ops::state::DType::i64)
        check_counts(static_cast<const std::int64_t*>(data), n, name);
}

// `v` must hold n elements. The scan stops at the first bad one and names its index; n = 0 passes
// without reading `v`.
void check_counts(const std::int64_t* v, std::int64_t n, const char* name) {
    for (std::int64_t i = 0; i < n; ++i) {
        if (v[i] < -ops::state::kMaxRowCounter || v[i] == std::numeric_limits<std::int64_t>::max())
            raise(ValueError(), Message() << name << "[" << (long long)i
                                          << "] out of range: " << (long long)v[i]);
    }
}

// Negative factors are refused even when the product would fit: -2 * -3 raises the same error as a
// true overflow.
std::int64_t checked_product(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t r;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r))
        raise(ValueError(), Message()
                                << what << " overflows: " << (long long)a << " * " << (long long)b);
    return r;
}

// Without a layout, or without a "head" entry in it, the stricter non-negative range applies.
ops::state::Range head_range(const ops::state::Layout* layout) {
    const ops::state::ScalarDecl* d = layout ? ops::state::find_scalar(*layout, "head") : nullptr;
    return d ? d->range : ops::state::Range::non_negative;
}

nb::object checked_slot(nb::handle self, nb::handle window) {
    const Counters c{int64_of(nb::getattr(self, "_head")), int64_of(nb::getattr(self, "_count"))};
    const std::int64_t w = int64_of(window);
    // Tested before check_counters, which takes w as given and uses it as the limit for the count.
    if (w < 1) raise(ValueError(), Message() << "window " << (long long)w << " is not a window");
    check_counters(c, w, head_range(state::layout_of(self)));
    return nb::int_(slot(c.head, w));
}

Counters restored_counters(nb::handle head, nb::handle count, std::int64_t w, const char* head_key,
                           const char* count_key) {
    namespace st = ops::state;
    // Braced initialisers are evaluated left to right, so a bad head is reported before a bad
    // count.
    return {state::restored_integer(head_key, head, st::Range::non_negative, w),
            state::restored_integer(count_key, count, st::Range::up_to_window, w)};
}

EntryChecks::EntryChecks(nb::handle n_obj, nb::handle w_obj, nb::handle pos_obj,
                         nb::handle count_obj)
    : n(int64_of(n_obj)), w(int64_of(w_obj)), pos(int64_of(pos_obj)), count(int64_of(count_obj)) {
    // With W = 4, pos may be 0 to 3 but count 0 to 4, since a full window counts all its rows.
    if (n < 0 || w < 1 || pos < 0 || pos >= w || count < 0 || count > w) {
        raise(ValueError(), Message() << "N=" << (long long)n << ", W=" << (long long)w << ", pos="
                                      << (long long)pos << ", count=" << (long long)count
                                      << " do not describe a window");
    }
    // Dividing avoids forming the product that might overflow, and n > 0 guards the division.
    // ring() relies on this test when it computes w * n.
    if (n > 0 && w > INT64_MAX / n) raise(ValueError(), "W * N overflows");
}

// N is a minimum: a longer buffer is accepted.
void EntryChecks::columns(const BufferView& b, const char* what) const {
    if (b.size() < n) {
        raise(ValueError(), Message() << what << " holds " << (long long)b.size()
                                      << " elements, fewer than N=" << (long long)n);
    }
}

// W = 4 and N = 3 need at least 12 elements in total.
void EntryChecks::ring(const BufferView& b, const char* what) const {
    if (b.total() < w * n) {
        raise(ValueError(), Message() << what << " holds " << (long long)b.total()
                                      << " elements, fewer than W * N=" << (long long)(w * n));
    }
}

// Tests order against the bounds, not type: an object that cannot be compared with an int raises
// its own error.
void check_window(nb::handle window) {
    if (PyLong_CheckExact(window.ptr())) {
        // A plain int compares as its value: the same test without making
        // the bounds as objects.
        int overflow = 0;
        const long long w = PyLong_AsLongLongAndOverflow(window.ptr(), &overflow);
        if (overflow == 0 && !(w == -1 && PyErr_Occurred())) {
            // An int out of range falls through to the object comparison, so the error text is
            // made in one place.
            if (w >= 1 && w <= kMaxWindow) return;
        }
        PyErr_Clear();
    }
    nb::object lo = nb::int_(1), hi = nb::int_(kMaxWindow);
    const int below = PyObject_RichCompareBool(window.ptr(), lo.ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    // Skipped when the window is already too small, so the second comparison cannot raise over a
    // settled answer.
    const int above = below ? 0 : PyObject_RichCompareBool(window.ptr(), hi.ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    if (below || above) {
        raise(ValueError(),
              Message() << "Window " << window << " out of valid range [1, " << kMaxWindow << "]");
    }
}

void call_base_init(nb::handle init, nb::handle self, nb::handle n_alloc, nb::handle kwargs) {
    if (!kwargs.is_valid() ||
        (PyDict_CheckExact(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) == 0)) {
        // No further keywords: the one keyword by name, without a dictionary
        // made for it on every construction.
        static PyObject* const names = [] {
            PyObject* t = PyTuple_Pack(1, BRINDLECAP_NAME("N_alloc").ptr());
            if (!t) throw nb::python_error();
            return t;  // kept for the life of the process
        }();
        PyObject* args[] = {self.ptr(), n_alloc.ptr()};
        // The count of 1 covers positional arguments only: args[0] is self, and args[1] is the
        // value for the single keyword in `names`.
        PyObject* r = PyObject_Vectorcall(init.ptr(), args, 1, names);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        return;
    }
    nb::dict kw = kwargs.is_valid() ? nb::dict(nb::borrow<nb::dict>(kwargs)) : nb::dict();
    // The argument wins over an N_alloc already among the keywords.
    kw["N_alloc"] = n_alloc;
    PyObject* r = PyObject_Call(init.ptr(), nb::make_tuple(self).ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

void init_window_base(nb::handle self, nb::handle base_init, nb::handle window, nb::handle n_alloc,
                      nb::handle kwargs) {
    // Checked before the base constructor, so a bad window is refused before that has any effect.
    // The attribute is set last, and not at all if the base constructor fails.
    check_window(window);
    call_base_init(base_init, self, n_alloc, kwargs);
    nb::setattr(self, BRINDLECAP_NAME("window"), window);
}

nb::object inst_ready(nb::handle self) {
    nb::object nobs = nb::getattr(self, "_nobs");
    nb::object minimum = nb::getattr(self, "min_periods");
    // The comparison's own result is returned, not converted to bool, so operands with their own
    // >= decide its type.
    PyObject* r = PyObject_RichCompare(nobs.ptr(), minimum.ptr(), Py_GE);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void advance_attributes(nb::handle self, nb::handle window) {
    // Both counters and the window are converted before anything is written back, so a failed
    // conversion leaves the attributes unchanged.
    Counters c{int64_of(nb::getattr(self, "_head")), int64_of(nb::getattr(self, "_count"))};
    rl::advance(c.head, c.count, int64_of(window));
    nb::setattr(self, "_head", nb::int_(c.head));
    nb::setattr(self, "_count", nb::int_(c.count));
}

// Builds new dictionaries on each call, so a caller may alter the result. The bounds are those
// check_window enforces and must change together with them.
nb::dict window_schema() {
    nb::dict entry, schema;
    entry["type"] = "int";
    entry["min"] = 1;
    entry["max"] = kMaxWindow;
    schema["window"] = entry;
    return schema;
}

nb::object reference_function(const char* module, const std::string& fn) {
    nb::object mod = import(module);
    PyObject* f = PyObject_GetAttrString(mod.ptr(), fn.c_str());
    if (!f) {
        // Whatever the lookup raised is replaced by an ImportError worded like a failed "from
        // module import name". An error from importing the module itself passes through unchanged.
        PyErr_Clear();
        raise(PyExc_ImportError,
              Message() << "cannot import name '" << fn.c_str() << "' from '" << module << "'");
    }
    return nb::steal(f);
}

nb::object batch_reference_method(nb::module_& m, const char* cls_name, const char* references) {
    std::string fn = std::string(cls_name) + "_batch_reference";
    std::string mod(references);
    return elementwise::method(
        m, cls_name, "batch_reference",
        [fn, mod](nb::handle self, nb::handle data) {
            return reference_function(mod.c_str(), fn)(self, data);
        },
        nb::arg("data").none());
}

}  // namespace brindlecap::py::rolling
