/*
 * Builds the Python classes and entry points of windowed streaming operators at run time, on top
 * of nanobind and numpy. A layout declares the state keys; allocate creates them as instance
 * attributes, reset returns them to fresh values, and instance_data turns them into checked raw
 * pointers for a row kernel. A row runs in a fixed order: find the slot from the head counter, run
 * the kernel, then advance head and count only if it succeeded. The method lambdas capture
 * pointers and spans to layouts, key lists and declarations rather than copies, so those must
 * outlive the classes built from them. Entry points sort their parameters by name once into a plan
 * and reuse it on later calls.
 */
#include "brindlecap/py/streaming.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::py::streaming {

namespace {

using classes::define_class;
using classes::method;
using classes::read_only;

// The raising form of st::find_array, for places where a key has to be an array. Elsewhere in the
// file a null result from find_array is a normal answer meaning that the key is a scalar.
const st::ArrayDecl& declared_array(const st::Layout& layout, const char* key) {
    const st::ArrayDecl* d = st::find_array(layout, key);
    if (!d) raise(RuntimeError(), Message() << "state key " << key << " is not declared");
    return *d;
}

// Goes through PyNumber_Add so the result follows the operand's own type instead of being forced
// to a C integer. PyNumber_Add returns a new reference, which nb::steal takes over without another
// increment.
nb::object add_one(nb::handle v) {
    nb::object one = nb::int_(1);
    PyObject* r = PyNumber_Add(v.ptr(), one.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// _advance_window(self): _head + 1, then _count + 1 capped at the window, in
// the interpreter's own arithmetic (a subclass may hold other number types).
void advance_window(nb::handle self) {
    nb::setattr(self, "_head", add_one(nb::getattr(self, "_head")));
    nb::object next = add_one(nb::getattr(self, "_count"));
    nb::object window = nb::getattr(self, "window");
    // Asks whether window < next. With window 5 and count 5, next is 6 and the window object
    // itself is stored, so the count stays at 5; with count 3, next is 4 and is stored as it is. A
    // result of -1 means the comparison raised.
    const int less = PyObject_RichCompareBool(window.ptr(), next.ptr(), Py_LT);
    if (less < 0) throw nb::python_error();
    nb::setattr(self, "_count", less ? window : next);
}

// The shape of a declared array for `window` and `n_alloc`; a vector's is its
// one extent, as numpy.zeros(n_alloc) takes it.
nb::object shape_of(const st::ArrayDecl& d, nb::handle window, nb::handle n_alloc) {
    auto extent = [&](st::Extent e) -> nb::object {
        if (e == st::Extent::window) return nb::borrow(window);
        if (e == st::Extent::columns) return nb::borrow(n_alloc);
        // Reached by the remaining extent, which needs one row more than the window: a window of
        // 20 gives 21.
        return add_one(window);
    };
    if (d.ndim == 1) return extent(d.axes[0]);
    return nb::make_tuple(extent(d.axes[0]), extent(d.axes[1]));
}

nb::object remainder(nb::handle a, nb::handle b) {
    PyObject* r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The row step of an accumulator level: the kernel on x, the window arrays,
// the output, N, the window, the slot and the count, then the advance.
nb::object row_step(nb::handle self, std::span<const char* const> keys, nb::handle args,
                    nb::handle output_buf, nb::handle n, nb::handle kernel,
                    nb::handle extra = nb::handle()) {
    nb::object x = elementwise::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    // The slot is worked out from the instance's counters before the kernel runs, so bad counters
    // are refused before any state is written.
    nb::object pos = rolling::checked_slot(self, window);
    // Read before the advance, so the kernel sees the number of rows held before this one.
    nb::object count = nb::getattr(self, "_count");
    // The kernel takes its arguments by position, so the order of these appends is its calling
    // convention: x, ring, valid ring, the level's own keys, nobs, output, N, window, slot, count
    // and the optional extra. Reordering the keys of a level changes what its kernels receive.
    nb::list call;
    call.append(x);
    call.append(nb::getattr(self, "_ring"));
    call.append(nb::getattr(self, "_valid_ring"));
    for (const char* key : keys) call.append(nb::getattr(self, attr_of(key).c_str()));
    call.append(nb::getattr(self, "_nobs"));
    for (nb::handle h : {output_buf, n, nb::handle(window), nb::handle(pos), nb::handle(count)})
        call.append(h);
    if (extra.is_valid()) call.append(extra);
    PyObject* r = PyObject_Call(kernel.ptr(), nb::tuple(call).ptr(), nullptr);
    if (!r) throw nb::python_error();
    // The kernel's return value is dropped and the method answers 0; failure is signalled by an
    // exception alone. named_row_step differs, as it passes the kernel's status on.
    Py_DECREF(r);
    // Called through the instance so that a subclass's own _advance_window takes effect. A kernel
    // that raised never gets here, so its row is not counted.
    nb::getattr(self, "_advance_window")();
    return nb::int_(0);
}

// The row method `name` of a level over `keys`; with `extra` (the
// nb::arg of its one extra parameter) it takes that parameter too.
template <class... Extra>
nb::object row_method(nb::module_& m, const char* q, const char* name,
                      std::span<const char* const> keys, Extra... extra) {
    // decltype((void)extra, nb::handle()) yields one nb::handle parameter for each element of the
    // pack. The lambda therefore takes four arguments after self with an empty pack and five with
    // one extra, which must match the number of nb::arg annotations given below.
    return method(
        m, q, name,
        [keys](nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n,
               nb::handle kernel, decltype((void)extra, nb::handle())... e) {
            return row_step(self, keys, args, output_buf, n, kernel, e...);
        },
        nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("N").none(),
        nb::arg("dispatch_func").none(), extra...);
}

// Head and tail are put around a level's own keys to form _STATE_KEYS. For a level with the single
// key "sum" that gives ring, valid_ring, sum, nobs, head, count.
constexpr const char* kLevelHead[] = {"ring", "valid_ring"};
constexpr const char* kLevelTail[] = {"nobs", "head", "count"};
// The prefix of _ARRAY_KEYS, which leaves valid_ring and nobs out: a level with the key "sum"
// lists ring, sum.
constexpr const char* kLevelArrays[] = {"ring"};

// A family table entry: the factory of the class make() returns (with one
// parameter `param`, its default `dflt`, when given) and the schema.
template <class Make>
nb::dict entry_of(Make make, nb::handle schema, const char* param, nb::handle dflt,
                  bool kwargs = true) {
    nb::dict entry;
    // A null param gives a factory without a parameter of its own. Just one branch of the
    // conditional is evaluated, so make is moved from once.
    entry["factory"] =
        param ? factory<1>(std::move(make), {FactoryParam{param, nb::borrow(dflt)}}, kwargs)
              : factory<0>(std::move(make), {}, kwargs);
    entry["schema"] = schema;
    return entry;
}

// _reset(self) of a class that owns its whole state: the keys given returned
// to their fresh values.
nb::object reset_method(nb::module_& m, const char* q, const st::Layout& layout,
                        std::span<const char* const> keys) {
    // The lambda keeps this pointer and the span of keys, not copies, so the layout and the key
    // list have to live as long as the class does.
    const st::Layout* l = &layout;
    return method(m, q, "_reset", [l, keys](nb::handle self) { reset(self, *l, keys); });
}

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N) of class
// `q`; its native form `kernel` when given.
template <class F>
nb::object compute_method(nb::module_& m, const char* q, F f,
                          const rotation::NativeKernel* kernel = nullptr) {
    nb::object compute = method(m, q, "compute", std::move(f), nb::arg("args").none(),
                                nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
                                nb::arg("output_buf").none(), nb::arg("N").none());
    // Ties the native kernel to this very method object. Without a kernel, compute is reachable
    // only as an ordinary Python method.
    if (kernel) rotation::register_native(compute, kernel);
    return compute;
}

// N of an entry point called on the instance: its capacity.
constexpr Alias kNAlloc[] = {{"N", "n_alloc"}};

// resize(self, new_N_alloc) of class `q`: f(self, new_n, the parent's resize).
template <class F>
nb::object resize_over(nb::module_& m, const char* q, nb::handle parent, F f) {
    // The parent's resize is looked up once, when the class is built, and handed to f. It is f
    // that decides when to call it, which lets callers read or build arrays before the parent
    // replaces anything.
    return method(
        m, q, "resize",
        [f, up = nb::object(nb::getattr(parent, "resize"))](nb::handle self, nb::handle new_n) {
            f(self, new_n, up);
        },
        nb::arg("new_N_alloc").none());
}

// `old` as a new array of `shape` and element type `dtype` whose first `kept`
// rows are old's and any others `fill` (a zero fill is +0.0 whatever its sign).
nb::object rows_grown(nb::handle old, nb::handle shape, nb::handle kept, double fill,
                      nb::handle dtype) {
    nb::object g = numpy().attr("full")(shape, fill == 0.0 ? 0.0 : fill, nb::arg("dtype") = dtype);
    // Writes old into the leading rows only. Growing 3 rows to a shape of (5, 20) assigns g[:3] =
    // old and leaves rows 3 and 4 at the fill.
    g[nb::slice(nb::none(), kept, nb::none())] = old;
    return g;
}

// `old` grown to new_n columns along its last axis, the new ones zero.
nb::object grown(nb::handle old, nb::handle new_n) {
    return columns_resized(old, new_n, nb::int_(0), old.attr("dtype"));
}

}  // namespace

// The one rule that links a state key to its instance attribute: "ring" is stored as "_ring". The
// classes made by public_state are the exception and use the bare key.
std::string attr_of(const char* key) { return std::string("_") + key; }

std::string text_of(nb::handle v) {
    // Converts as Python's str() does, so v need not be a string. The UTF-8 buffer belongs to s,
    // which dies on return, hence the copy into a std::string.
    nb::str s(v);
    const char* c = PyUnicode_AsUTF8(s.ptr());
    if (!c) throw nb::python_error();
    return c;
}

// Binds positional and keyword arguments to names in the way Python does: positions first, then
// keywords, then a check for gaps. The handles written to out are borrowed from args and kwargs,
// so they are good only while those two are alive.
void gather(const char* fname, nb::args args, nb::kwargs kwargs, std::span<const char* const> names,
            nb::handle* out) {
    const std::size_t want = names.size();
    // One mark per parameter tells a value that was passed from a slot not yet filled. Up to
    // kMaxEntryParams names use the stack array; the vector allocates only for longer lists.
    unsigned char fixed[kMaxEntryParams] = {};
    std::vector<unsigned char> more(want > kMaxEntryParams ? want : 0, 0);
    unsigned char* given = want > kMaxEntryParams ? more.data() : fixed;
    if (args.size() > want) {
        raise(PyExc_TypeError, Message() << fname << "() takes " << (long long)want
                                         << " arguments (" << (long long)args.size() << " given)");
    }
    for (std::size_t k = 0; k < args.size(); ++k) {
        out[k] = args[k];
        given[k] = true;
    }
    for (auto [key, value] : kwargs) {
        // A keyword is a str; its text is read in place.
        std::string other;
        Py_ssize_t length = 0;
        const char* name =
            PyUnicode_CheckExact(key.ptr()) ? PyUnicode_AsUTF8AndSize(key.ptr(), &length) : nullptr;
        // Taken for a str subclass, or when the text could not be had as UTF-8. Any pending error
        // is cleared and the key is converted afresh; other is declared inside the loop body so
        // that name stays valid until the end of this pass.
        if (!name) {
            PyErr_Clear();
            other = text_of(key);
            name = other.c_str();
            length = (Py_ssize_t)other.size();
        }
        const std::string_view text(name, (std::size_t)length);
        // want doubles as the not-found value, since valid positions run from 0 to want - 1.
        std::size_t at = want;
        for (std::size_t k = 0; k < want; ++k)
            if (text == names[k]) at = k;
        if (at == want) {
            raise(PyExc_TypeError,
                  Message() << fname << "() got an unexpected keyword argument '" << name << "'");
        }
        // Catches a keyword that repeats a positional argument: with names a and b, a call f(1,
        // a=2) marks a in the first loop and is refused here.
        if (given[at]) {
            raise(PyExc_TypeError,
                  Message() << fname << "() got multiple values for argument '" << name << "'");
        }
        out[at] = value;
        given[at] = true;
    }
    // Runs once positions and keywords are both in, and reports the first gap in the order of
    // names. Past this loop every slot of out has been written.
    for (std::size_t k = 0; k < want; ++k) {
        if (!given[k]) {
            raise(PyExc_TypeError,
                  Message() << fname << "() missing required argument '" << names[k] << "'");
        }
    }
}

namespace {

// The instance attribute of a state key as an interned str: set by it, an
// attribute needs no str made and hashed afresh. The keys are the layouts'
// static texts, so a table by the key's address answers them (the text is
// compared too, as another key may come to share an address).
PyObject* key_attr(const char* key) {
    struct Recent {
        const char* key;
        PyObject* name;
    };
    static Recent recent[256];
    const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(key);
    // The shift by 56 keeps the top 8 bits of the 64-bit product, an index from 0 to 255 that
    // matches the 256 slots. The table's size and the shift have to change together.
    Recent& r = recent[((bits >> 3) * 0x9E3779B97F4A7C15ull) >> 56];
    // An unused slot holds a null key, so the address test fails first and r.name is not read. The
    // + 1 skips the leading underscore that attr_of put in front of the key.
    if (r.key == key && std::strcmp(PyUnicode_AsUTF8(r.name) + 1, key) == 0) return r.name;
    PyObject* name = rolling::interned_attr(attr_of(key).c_str());  // kept for the process
    // Two keys that share a slot simply replace each other. Nothing is released, because the names
    // are kept for the process and an evicted one can be looked up again.
    r = {key, name};
    return name;
}

// An extent of a declared array for a plain window `w` and capacity `n`
// (either -1 when it is no plain int), or -1 when it needs one that is not.
Py_ssize_t plain_extent(st::Extent e, Py_ssize_t w, Py_ssize_t n) {
    // Returns n untouched even when it is -1, so the caller's one test for a negative result
    // covers both the window and the capacity. The w + 1 below cannot overflow, as allocate admits
    // no plain window above PY_SSIZE_T_MAX - 1.
    if (e == st::Extent::columns) return n;
    if (w < 0) return -1;
    return e == st::Extent::window ? w : w + 1;
}

// The zero-filled array of `d` as numpy.zeros makes it, made by numpy's C
// call when the window and capacity it needs are plain ints and numpy's
// zeros and the dtype's type are numpy's own; an empty object otherwise.
nb::object plain_zeros(const st::ArrayDecl& d, Py_ssize_t w, Py_ssize_t n) {
    Py_ssize_t dims[2] = {};
    // An extent of 0 is accepted and gives an empty array; only a negative one gives up. With w =
    // 20 and n = -1, an array of window by columns gets 20, then -1, and the empty object sends
    // the caller to numpy's own route.
    for (int k = 0; k < d.ndim; ++k)
        if ((dims[k] = plain_extent(d.axes[k], w, n)) < 0) return nb::object();
    // Checked for every array: setting the previous one may have run a
    // subclass's own code.
    if (!np::allocators_are_numpys({np::Alloc::zeros}, np::dtype_bit(d.dtype))) return nb::object();
    return np::zeros_of(d.dtype, d.ndim, dims);
}

}  // namespace

// Creates the attributes of the given keys in one of three ways: an undeclared key becomes the
// integer 0, a zero-filled array is made by numpy's C call when plain_zeros can do it, and
// whatever remains goes through numpy's Python functions with the caller's original objects.
void allocate(nb::handle self, const st::Layout& layout, std::span<const char* const> keys,
              nb::handle window, nb::handle n_alloc) {
    // A window or capacity that is not a plain int (or whose arrays could not
    // be addressed) goes to numpy as it stands, for numpy's conversion and
    // errors. The window + 1 of a run extent stays addressable.
    Py_ssize_t w = -1, n = -1;
    if (!np::plain_length(window, PY_SSIZE_T_MAX - 1, &w)) w = -1;
    if (!np::plain_length(n_alloc, PY_SSIZE_T_MAX, &n)) n = -1;
    for (const char* key : keys) {
        PyObject* attr = key_attr(key);
        const st::ArrayDecl* d = st::find_array(layout, key);
        // A key that is not a declared array is taken for a scalar counter. A misspelt key would
        // land here too and silently become 0, which is why Family::level checks its keys
        // beforehand.
        if (!d) {
            nb::setattr(self, attr, nb::int_(0));
            continue;
        }
        // True for -0.0 as well as 0.0. A NaN fill compares unequal and goes on to np::full.
        if (d->resize_fill == 0.0) {
            if (nb::object made = plain_zeros(*d, w, n); made.is_valid()) {
                nb::setattr(self, attr, made);
                continue;
            }
        }
        nb::object shape = shape_of(*d, window, n_alloc);
        const char* dtype = np::dtype_name(d->dtype);
        nb::setattr(self, attr,
                    d->resize_fill == 0.0 ? np::zeros(shape, dtype)
                                          : np::full(shape, d->resize_fill, dtype));
    }
}

// The counterpart of allocate with the same fresh values, but arrays are filled in place: the
// objects, their shapes and any outside references to them stay, and only the contents change. The
// attributes must therefore already hold arrays.
void reset(nb::handle self, const st::Layout& layout, std::span<const char* const> keys) {
    for (const char* key : keys) {
        const std::string attr = attr_of(key);
        const st::ArrayDecl* d = st::find_array(layout, key);
        if (!d) {
            nb::setattr(self, attr.c_str(), nb::int_(0));
        } else {
            nb::getattr(self, attr.c_str()).attr("fill")(d->resize_fill);
        }
    }
}

// Fetches one declared array as a raw pointer after checking the attribute against the element
// type and the extents for this w and n. The pointer is good for as long as keep holds the array.
void* instance_data(PyObject* self, const st::Layout& layout, const char* key, std::int64_t w,
                    std::int64_t n, rotation::KeepAlive& keep) {
    const st::ArrayDecl& d = declared_array(layout, key);
    // A vector is described by rows = -1 and its single extent as cols. With w = 20 and n = 3, a
    // window by columns array gives 20 and 3, while a vector over the columns gives -1 and 3.
    const long long rows = d.ndim == 2 ? st::extent(d.axes[0], w, n) : -1;
    const long long cols = st::extent(d.axes[d.ndim - 1], w, n);
    const std::string attr = attr_of(key);
    void* data = rolling::instance_array(self, attr.c_str(), d.dtype, rows, cols, keep);
    // Vectors may hold counts that a kernel goes on to step, so their values are checked along
    // with their shape.
    if (d.ndim == 1) rolling::check_counts(d, data, cols, attr.c_str());
    return data;
}

nb::tuple key_tuple(std::initializer_list<std::span<const char* const>> parts) {
    std::size_t n = 0;
    for (auto part : parts) n += part.size();
    // The tuple starts with null slots, so the loops below have to fill exactly n of them.
    // PyTuple_SET_ITEM takes over a reference, which is why each str is released into it.
    nb::tuple t = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)n));
    std::size_t at = 0;
    for (auto part : parts)
        for (const char* key : part)
            PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)at++, nb::str(key).release().ptr());
    return t;
}

void state_methods(nb::module_& m, const char* q, nb::dict ns,
                   std::initializer_list<const char*> names) {
    // Adds only the methods asked for. An unknown name raises while the class is being built, not
    // later when somebody calls the method.
    for (const char* name : names) {
        const std::string_view n(name);
        if (n == "stateful") {
            // Wrapped as a read-only property, so instances answer True to plain attribute access
            // without a call.
            ns[name] = read_only(method(m, q, name, [](nb::handle) { return true; }));
        } else if (n == "get_state") {
            ns[name] = method(m, q, name, [](nb::handle self) { return state::get_state(self); });
        } else if (n == "set_state") {
            ns[name] = method(
                m, q, name, [](nb::handle self, nb::handle s) { state::set_state(self, s); },
                nb::arg("state").none());
        } else if (n == "checkpoint") {
            ns[name] = method(
                m, q, name, [](nb::handle self, nb::handle u) { state::checkpoint(self, u); },
                nb::arg("utility").none());
        } else if (n == "recover") {
            ns[name] = method(
                m, q, name, [](nb::handle self, nb::handle u) { return state::recover(self, u); },
                nb::arg("utility").none());
        } else if (n == "resize") {
            ns[name] = method(
                m, q, name, [](nb::handle self, nb::handle n) { state::resize_declared(self, n); },
                nb::arg("new_N_alloc").none());
        } else {
            raise(RuntimeError(), Message() << "no state method " << name);
        }
    }
}

nb::object call_named(nb::handle fn, nb::handle self, const st::Layout& layout,
                      std::span<const char* const> names,
                      std::initializer_list<std::pair<const char*, nb::handle>> given) {
    // Splits the pairs into two lists that stay in step: values[k] belongs to keys[k]. The
    // NamedCall is built again on each use here, whereas state_base and state_op build theirs once
    // and share it.
    std::vector<const char*> keys;
    std::vector<nb::handle> values;
    for (const auto& [key, v] : given) {
        keys.push_back(key);
        values.push_back(v);
    }
    return NamedCall(layout, names, keys).call(fn, self, values);
}

// ---------------------------------------------------------------- rows over named state

// A declared counter that rows step (a row counter, a timestep), as the
// kernel is handed it: checked before the row as rolling::check_step checks
// it, whoever set it. Counters of other ranges are bounded by what they count
// (a window, a flag), which no row steps past.
std::int64_t stepped_scalar(const st::ScalarDecl* decl, std::int64_t v, const std::string& attr) {
    // A non-negative counter uses check_step's default lower bound; a signed one may go down to
    // -st::kMaxRowCounter. Values with no declaration or another range pass through unchanged.
    if (decl && decl->range == st::Range::non_negative) return rolling::check_step(v, attr.c_str());
    if (decl && decl->range == st::Range::signed_counter)
        return rolling::check_step(v, attr.c_str(), -st::kMaxRowCounter);
    return v;
}

// Only a layout that declares both counters is treated as a moving window; bind_views skips the
// counter check for the rest.
bool windowed(const st::Layout& layout) {
    return st::find_scalar(layout, "head") && st::find_scalar(layout, "count");
}

// Fills p, the block of fixed-size arrays a kernel reads, from the instance's attributes. The
// pointers placed in p.data depend on keep, which must stay alive until the kernel is done.
void bind_views(PyObject* self, const ViewsDecl& d, const rolling::Counters& c, ViewsParams& p,
                rotation::KeepAlive& keep) {
    // Checked before the first write, as p has room for kMaxViews pointers and kMaxScalars scalars
    // and the loops below do not test again.
    if (d.arrays.size() > kMaxViews || d.scalars.size() > kMaxScalars)
        raise(RuntimeError(), "too many state keys for one kernel");
    std::int64_t w, n;
    rolling::window_and_columns(self, w, n);
    if (windowed(d.layout)) rolling::check_counters(c, w);
    for (std::size_t k = 0; k < d.arrays.size(); ++k)
        p.data[k] = instance_data(self, d.layout, d.arrays[k], w, n, keep);
    for (std::size_t k = 0; k < d.scalars.size(); ++k) {
        const std::string attr = attr_of(d.scalars[k]);
        // A scalar the layout declares is stored in the integer member, any other in the floating
        // one. The kernel has to read the same member for position k.
        if (const st::ScalarDecl* decl = st::find_scalar(d.layout, d.scalars[k])) {
            p.scalars[k].i = stepped_scalar(decl, rolling::int64_attr(self, attr.c_str()), attr);
        } else {
            p.scalars[k].f = elementwise::double_of(nb::getattr(self, attr.c_str()));
        }
    }
    p.n = n;
    p.w = w;
}

namespace {

// Where a parameter stands among N, W, pos and count; 4 for any other.
std::uint8_t counter_index(std::string_view name) {
    // The order is shared with the counts array in EntryViews and the counters array in
    // GatheredViews, which are indexed by this result: "pos" gives 2, and a name not in the list
    // gives 4.
    constexpr std::string_view counters[] = {"N", "W", "pos", "count"};
    return (std::uint8_t)(std::find(std::begin(counters), std::end(counters), name) -
                          std::begin(counters));
}

bool listed(std::span<const char* const> names, std::string_view name) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// The parameter list a plan was made from, compared before the plan is used
// again: the layout, the list's address and every name's address.
struct PlanList {
    const st::Layout* layout = nullptr;
    const char* const* params = nullptr;
    std::size_t n = 0;
    const char* names[kMaxEntryParams] = {};

    // Compares addresses, not texts. The names are kept one by one because the same list address
    // could later hold other names; equal text at a different address counts as a different list
    // and only costs a new plan.
    bool same(const st::Layout& l, std::span<const char* const> ps) const {
        if (layout != &l || params != ps.data() || n != ps.size()) return false;
        for (std::size_t k = 0; k < n; ++k)
            if (names[k] != ps[k]) return false;
        return true;
    }
    void take(const st::Layout& l, std::span<const char* const> ps) {
        // Has to come before the copy, since names and the plans' own parameter arrays hold
        // kMaxEntryParams entries.
        if (ps.size() > kMaxEntryParams)
            raise(RuntimeError(), "too many parameters for one entry point");
        layout = &l;
        params = ps.data();
        n = ps.size();
        for (std::size_t k = 0; k < n; ++k) names[k] = ps[k];
    }
};

template <class T>
bool same_span(std::span<const T> a, std::span<const T> b) {
    // Equal address and length, with the contents left unread; two separate lists with the same
    // words are not the same span.
    return a.data() == b.data() && a.size() == b.size();
}

// The plan of an entry point's parameter list, made on its first call and
// kept (entry points are declared once, their lists live as long as the
// process); a list that does not match the plan kept under its address gets
// a plan of its own in `local`. Plans are never changed once kept, so a call
// that runs Python code while it takes its arguments (a __float__, an
// __index__) may reach another entry point safely.
template <class Plan, class Decl>
const Plan& kept_plan(const st::Layout& layout, std::span<const char* const> params,
                      const Decl& decl, Plan& local) {
    // Allocated once for each kind of plan and never freed, so no destructor runs at interpreter
    // shutdown.
    static auto* plans = new std::unordered_map<const void*, std::unique_ptr<Plan>>();
    auto it = plans->find(params.data());
    if (it != plans->end() && it->second->made_from(layout, params, decl)) return *it->second;
    // Two cases build into local instead: the address is already taken by a plan that does not
    // match, or 4096 plans are kept. The kept plan is not replaced, because a call further up the
    // stack may still be using it. The returned reference then points at local, which the caller
    // must keep in scope.
    if (it != plans->end() || plans->size() >= 4096) {
        local.make(layout, params, decl);
        return local;
    }
    // Made in full before it is stored, so a list that make refuses leaves nothing behind. The
    // plan sits behind a pointer and keeps its address when the map grows.
    auto plan = std::make_unique<Plan>();
    plan->make(layout, params, decl);
    return *plans->emplace(params.data(), std::move(plan)).first->second;
}

// What each parameter of an entry point over named state is, found once from
// its name: a float, a float no row reads, one of N, W, pos and count, an
// integer scalar of the layout, or a buffer (of the element type and
// dimensions its state key declares).
struct EntryParam {
    // The role decides how EntryViews reads the argument. buffer is the default, so a name that
    // matches nothing else is taken as a buffer.
    enum Role : std::uint8_t { floating, unread, counter, integer, buffer };
    Role role = buffer;
    std::uint8_t counter_at = 0;  // N, W, pos, count
    int ndim = 1;
    BufferView::Kind kind = BufferView::Kind::f64;
    const char* key = nullptr;  // the state key a buffer holds (an alias resolved)
    bool second_input = false;  // a float64 vector other than x and out
};

struct EntryPlan {
    PlanList list;
    std::span<const Alias> aliases;
    std::span<const char* const> floats, unread;
    EntryParam p[kMaxEntryParams];
    bool has_pos = false;

    bool made_from(const st::Layout& l, std::span<const char* const> ps, const EntryDecl& d) const {
        return list.same(l, ps) && same_span(aliases, d.aliases) && same_span(floats, d.floats) &&
               same_span(unread, d.unread);
    }

    void make(const st::Layout& l, std::span<const char* const> ps, const EntryDecl& d) {
        // Refuses a list that is too long, so the loop below stays within p.
        list.take(l, ps);
        aliases = d.aliases;
        floats = d.floats;
        unread = d.unread;
        has_pos = false;
        for (std::size_t k = 0; k < ps.size(); ++k) {
            const std::string_view name(ps[k]);
            const std::uint8_t at = counter_index(name);
            EntryParam& e = p[k];
            e = EntryParam{};
            // The order of these tests settles names that fit more than one role: the floats and
            // unread lists win over the counter names, those win over the layout's scalars, and
            // what is left is a buffer. A parameter called "count" that is listed in floats is
            // read as a float.
            if (listed(d.floats, name)) {
                e.role = EntryParam::floating;
            } else if (listed(d.unread, name)) {
                e.role = EntryParam::unread;
            } else if (at < 4) {
                e.role = EntryParam::counter;
                e.counter_at = at;
                // True for pos and count, at 2 and 3, but not for N and W. It selects the full
                // window checks in EntryViews over the plain length checks.
                has_pos |= e.counter_at >= 2;
            } else if (st::find_scalar(l, ps[k])) {
                e.role = EntryParam::integer;
            } else {
                // The parameter's own name is the key unless an alias renames it. The lookup that
                // follows uses the resolved key, so an aliased buffer gets the element type and
                // dimensions of the state it stands for.
                e.key = ps[k];
                for (const Alias& a : d.aliases)
                    if (name == a.param) e.key = a.key;
                const st::ArrayDecl* decl = st::find_array(l, e.key);
                // A name without a declaration, such as x or out, is taken as a float64 vector.
                e.ndim = decl ? decl->ndim : 1;
                e.kind = decl ? buffer_kind(decl->dtype) : BufferView::Kind::f64;
                e.second_input = !decl && name != "x" && name != "out";
            }
        }
    }
};

}  // namespace

EntryViews::EntryViews(const st::Layout& layout, std::span<const char* const> params,
                       const EntryDecl& decl, const nb::handle* args) {
    // Must stay in this scope: plan may refer to it when no kept plan matches.
    EntryPlan local;
    const EntryPlan& plan = kept_plan(layout, params, decl, local);
    // Floats are converted in a pass of their own before any buffer is taken. They therefore come
    // first in scalars_, with the integers after them, and scalar_keys_ follows the same order.
    for (std::size_t k = 0; k < params.size(); ++k) {
        if (plan.p[k].role != EntryParam::floating) continue;
        scalar_keys_.emplace_back(params[k]);
        scalars_.emplace_back(Scalar{0, elementwise::double_of(args[k])});
    }
    // A counter the parameter list does not name leaves its handle invalid, which is how the W
    // test below knows that none was given.
    nb::handle counts[4];  // N, W, pos, count
    std::size_t ints[kMaxEntryParams], n_ints = 0;
    const char* names[kMaxEntryParams];
    bool two_d[kMaxEntryParams], counts_of_columns[kMaxEntryParams];
    for (std::size_t k = 0; k < params.size(); ++k) {
        const EntryParam& e = plan.p[k];
        if (e.role == EntryParam::floating || e.role == EntryParam::unread) continue;
        if (e.role == EntryParam::counter) {
            counts[e.counter_at] = args[k];
            continue;
        }
        if (e.role == EntryParam::integer) {
            ints[n_ints++] = k;
            continue;
        }
        // The three arrays filled below are indexed by buffer, not by parameter. For the
        // parameters N, x, ring the buffer x is number 0 although it is parameter 1.
        const std::size_t b = buffers_.size();
        buffers_.emplace_back(BufferView::take(args[k], e.kind, params[k], e.ndim));
        keys_.emplace_back(e.key);
        names[b] = params[k];
        two_d[b] = e.ndim == 2;
        // A one-dimensional int64 buffer is taken to hold per-column counts and has its values
        // checked at the end.
        counts_of_columns[b] = e.ndim == 1 && e.kind == BufferView::Kind::i64;
        // The first buffer marked as a second input is kept as y_; later ones are still reachable
        // by name.
        if (e.second_input && !y_) y_ = buffers_.back().f64();
    }
    if (plan.has_pos) {
        // Built from all four counters before any buffer is measured, since the lengths required
        // below follow from N, W and pos.
        const rolling::EntryChecks c(counts[0], counts[1], counts[2], counts[3]);
        n_ = c.n;
        w_ = c.w;
        pos_ = c.pos;
        count_ = c.count;
        for (std::size_t i = 0; i < n_ints; ++i) {
            scalar_keys_.emplace_back(params[ints[i]]);
            scalars_.emplace_back(Scalar{rolling::int64_of(args[ints[i]]), 0.0});
        }
        for (std::size_t k = 0; k < buffers_.size(); ++k) {
            const BufferView& b = buffers_[k];
            if (!two_d[k]) {
                c.columns(b, names[k]);
            } else if (decl.rings == Rings::whole) {
                c.ring(b, names[k]);
            } else {
                // When rings need not be whole, only the rows up to and including the current one
                // have to exist: pos = 2 and N = 3 call for (2 + 1) * 3 = 9 elements.
                need(b, (pos_ + 1) * n_, names[k], "(pos + 1) * N=");
            }
        }
    } else {
        // Without pos and count there is no window position to check, so each buffer is only
        // required to hold N elements.
        n_ = rolling::int64_of(counts[0]);
        if (counts[1].is_valid()) w_ = rolling::int64_of(counts[1]);
        if (n_ < 0) raise(ValueError(), "N must not be negative");
        for (std::size_t k = 0; k < buffers_.size(); ++k) {
            const BufferView& b = buffers_[k];
            if (b.size() < n_) {
                raise(ValueError(), Message() << "a buffer holds " << (long long)b.size()
                                              << " elements, fewer than N=" << (long long)n_);
            }
        }
    }
    // The per-column counts a row steps (each holds N, checked above).
    for (std::size_t k = 0; k < buffers_.size(); ++k)
        if (counts_of_columns[k]) rolling::check_counts(buffers_[k].i64(), n_, names[k]);
    // f64() serves here as the plain address whatever the element type. data_ runs parallel to
    // keys_, so a buffer is found by its key and must be read as the type its key declares.
    for (std::size_t k = 0; k < buffers_.size(); ++k)
        data_.emplace_back(static_cast<void*>(buffers_[k].f64()));
}

const double* EntryViews::x() const { return views().f64("x"); }
double* EntryViews::out() const { return views().f64("out"); }

// ---------------------------------------------------------------- Family

Family::Family(nb::module_& m, const char* module, const char* references, const st::Layout& layout,
               const char* doc, bool state_component)
    : m_(m), module_(module), references_(references), layout_(layout) {
    m.doc() = doc;
    m.attr("np") = numpy();
    m.attr("RotationBase") = elementwise::rotation_base();
    // mixin_ is set only for a family that asks for the state component. window_class uses it as
    // the parent, so window_base and state_base depend on this flag.
    if (state_component) {
        mixin_ = module_attr("brindlecap.functions.rotations.longitudinal._state",
                             "LongitudinalStateMixin");
        m.attr("LongitudinalStateMixin") = mixin_;
    }
}

nb::object Family::window_base(const Level& level) {
    const char* q = level.name;
    std::span<const char* const> keys = level.keys;
    nb::dict ns;
    // Left empty at the root; level and state_base set tuples of their own for the classes they
    // define.
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    nb::list core;
    // Keys without an array declaration are left out here, although window_init below still
    // creates them as integers.
    for (const char* key : keys)
        if (st::find_array(layout_, key)) core.append(nb::str(key));
    ns["_CORE_ARRAY_KEYS"] = nb::tuple(core);
    ns["__init__"] = window_init(m_, q, mixin_, layout_, keys);
    ns["min_periods"] = classes::const_property(m_, q, "min_periods", level.min_periods);
    ns["_reset"] = reset_method(m_, q, layout_, keys);
    ns["_advance_window"] = method(m_, q, "_advance_window", &advance_window);
    return window_class(q, ns, level.doc);
}

nb::object Family::window_class(const char* q, nb::dict ns, const char* doc) {
    // Completes the namespace that both window_base and state_base hand over. ns is a reference to
    // the caller's dict, so these entries have to be in place before define_class reads it.
    ns["_inst_ready"] = method(m_, q, "_inst_ready", &rolling::inst_ready);
    rotation::add_param_properties(ns, rolling::kCounterDecls);
    nb::object cls = define_class(m_, q, mixin_, ns, doc);
    // Needs the finished class, hence after define_class. It lets the generic state functions find
    // the layout from the class.
    state::register_layout(cls, &layout_);
    return cls;
}

nb::object Family::level(nb::handle parent, const Level& level,
                         std::initializer_list<const RowMethod*> rows) {
    const char* q = level.name;
    std::span<const char* const> keys = level.keys;
    // Only the check matters here. Without it an unknown key would pass, as allocate and reset
    // treat a key with no array declaration as an integer counter.
    for (const char* key : keys) (void)declared_array(layout_, key);
    nb::dict ns;
    ns["_STATE_KEYS"] = key_tuple({kLevelHead, keys, kLevelTail});
    ns["_ARRAY_KEYS"] = key_tuple({kLevelArrays, keys});
    // Runs the parent's __init__ and then allocates this level's keys alone; reset_after below
    // splits the work in the same way.
    ns["__init__"] = init_allocating(m_, q, parent, layout_, keys);
    // Left unset, the class inherits min_periods from its parent.
    if (level.min_periods)
        ns["min_periods"] = classes::const_property(m_, q, "min_periods", level.min_periods);
    ns["_reset"] = reset_after(m_, q, parent, layout_, keys);
    for (const RowMethod* row : rows) {
        // A row method that names an extra gets one more parameter under that name, which op
        // passes on from the instance.
        ns[row->name] = row->extra ? row_method(m_, q, row->name, keys, nb::arg(row->extra).none())
                                   : row_method(m_, q, row->name, keys);
    }
    return define_class(m_, q, parent, ns, level.doc);
}

nb::object Family::op(nb::handle parent, const Op& op) {
    const char* q = op.name;
    nb::dict ns = operator_ns(q);
    const FloatParam* param = op.param;
    if (param) {
        // Taken from the parent when the class is built. The new __init__ calls it first and then
        // stores the parameter, converted to a float, so the parent's setup cannot overwrite the
        // value.
        nb::object parent_init = nb::borrow(parent).attr("__init__");
        ns["__init__"] = method(
            m_, q, "__init__",
            [parent_init, param](nb::handle self, nb::handle window, nb::handle n_alloc,
                                 nb::handle value) {
                parent_init(self, window, n_alloc);
                nb::setattr(self, param->attr, elementwise::py_float(value));
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(),
            nb::arg(param->name).none() = param->dflt);
    }
    // Plain pointers are copied out so that the lambda does not refer to op. param is captured as
    // a pointer too, so the FloatParam itself must outlive the class.
    const char* module = module_;
    const char* entry = op.entry;
    const char* row = op.row->name;
    ns["compute"] = compute_method(
        m_, q,
        [module, entry, row, param](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                    nb::handle output_buf, nb::handle n) {
            // The kernel is looked up by module and name at each call instead of being held by the
            // class. The row method is likewise looked up on the instance, so a subclass can
            // replace it.
            nb::object kernel = module_attr(module, entry);
            if (param) {
                return nb::getattr(self, row)(args, output_buf, n, kernel,
                                              nb::getattr(self, param->attr));
            }
            return nb::getattr(self, row)(args, output_buf, n, kernel);
        },
        op.kernel);
    ns["batch_reference"] = rolling::batch_reference_method(m_, q, references_);
    // The property is built from the native kernel's own parameter list, so an op with a parameter
    // must also come with a kernel.
    if (param) {
        // The property over the kernel's bound block, as the native kernel
        // declared it.
        rotation::add_param_properties(ns, op.kernel->params);
    }
    nb::object cls = define_class(m_, q, parent, ns, op.doc);
    // Reads the _name that operator_ns put into the namespace, so it has to follow define_class.
    add_entry(cls, param);
    return cls;
}

nb::object Family::state_base(const StateBase& b) {
    const char* q = b.name;
    // The update method reads decl->entry at each call, so b must outlive the class.
    const StateBase* decl = &b;
    nb::dict ns;
    ns["_STATE_KEYS"] = key_tuple({b.state_keys});
    ns["_ARRAY_KEYS"] = key_tuple({b.array_keys});
    ns["_CORE_ARRAY_KEYS"] = key_tuple({b.core_keys});
    ns["__init__"] = window_init(m_, q, mixin_, layout_, b.state_keys);
    ns["min_periods"] = classes::const_property(m_, q, "min_periods", b.min_periods);
    // Made once and shared by later calls. The names x, W and pos fix the order of the values
    // passed below as x, window and slot; the two lists have to change together.
    auto call = std::make_shared<NamedCall>(layout_, b.entry_params,
                                            std::initializer_list<const char*>{"x", "W", "pos"},
                                            std::span<const Alias>(kNAlloc));
    const char* module = module_;
    ns[b.update] = method(
        m_, q, b.update,
        [call, module, decl](nb::handle self, nb::handle x) -> nb::object {
            nb::object window = nb::getattr(self, "window");
            nb::object slot = rolling::checked_slot(self, window);
            nb::object status = (*call)(module_attr(module, decl->entry), self, {x, window, slot});
            // A truthy status goes straight back to the caller with head and count unmoved, so the
            // next row uses the same slot again.
            if (truthy(status)) return status;
            rolling::advance_attributes(self, window);
            return nb::int_(0);
        },
        nb::arg("x").none());
    ns["_reset"] = reset_method(m_, q, layout_, b.state_keys);
    return window_class(q, ns, b.doc);
}

nb::object Family::state_op(nb::handle base, const StateBase& decl, const StateOp& op) {
    const char* q = op.name;
    nb::dict ns = operator_ns(q);
    ns["__init__"] = init_allocating(m_, q, base, layout_, {});
    // A second kernel with its own fixed names, x, out and W. It fills the output, while the
    // base's update method steps the state.
    auto call = std::make_shared<NamedCall>(layout_, op.entry_params,
                                            std::initializer_list<const char*>{"x", "out", "W"},
                                            std::span<const Alias>(kNAlloc));
    const char* module = module_;
    const char* entry = op.entry;
    const char* update = decl.update;
    ns["compute"] = compute_method(
        m_, q,
        [call, module, entry, update](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                      nb::handle output_buf, nb::handle) -> nb::object {
            nb::object x = elementwise::item(args, 0);
            // The state takes in x first, and the output is computed from the stepped state with
            // the counters already advanced. If the update reports a status, the output kernel
            // does not run and output_buf is not touched by this method.
            nb::object status = nb::getattr(self, update)(x);
            if (truthy(status)) return status;
            return (*call)(module_attr(module, entry), self,
                           {x, output_buf, nb::getattr(self, "window")});
        },
        op.kernel);
    ns["batch_reference"] = rolling::batch_reference_method(m_, q, references_);
    nb::object cls = define_class(m_, q, base, ns, op.doc);
    // The entry takes no parameter, and its factory is built with kwargs set to false.
    add_entry(cls, nullptr, false);
    return cls;
}

nb::dict Family::window_schema() {
    // Made on first use and then handed out again, so entries without a parameter share one dict
    // object; a change made through one shows in the others.
    if (!window_schema_.is_valid()) window_schema_ = rolling::window_schema();
    return nb::borrow<nb::dict>(window_schema_);
}

nb::dict Family::schema_with(const FloatParam& p) {
    // Cached by the address of the FloatParam, so operators that share one declaration share one
    // schema. The dict starts from its own call of rolling::window_schema(), not from
    // window_schema_, which entries without a parameter use.
    for (auto& [decl, schema] : param_schemas_)
        if (decl == &p) return schema;
    nb::dict entry;
    entry["type"] = "float";
    entry["default"] = p.dflt;
    nb::dict schema = rolling::window_schema();
    schema[p.name] = entry;
    param_schemas_.emplace_back(&p, schema);
    return schema;
}

void Family::add_entry(nb::handle cls, const FloatParam* param, bool kwargs) {
    nb::handle schema = param ? nb::handle(schema_with(*param)) : nb::handle(window_schema());
    // The lambda holds a reference to the class, which keeps it alive for as long as the table
    // exists.
    table_[cls.attr("_name")] =
        entry_of([c = nb::borrow(cls)] { return c; }, schema, param ? param->name : nullptr,
                 param ? nb::object(nb::float_(param->dflt)) : nb::object(), kwargs);
}

// Publishes the dict itself and not a copy, so entries added afterwards appear under the same
// module attribute.
void Family::publish(const char* table) { m_.attr(table) = table_; }

// ---------------------------------------------------------------- named row step

nb::object named_row_step(nb::handle self, nb::handle args, nb::handle output_buf,
                          const char* module, const char* entry, const NamedCall& call,
                          nb::handle extra) {
    nb::object x = elementwise::item(args, 0);
    nb::object window = nb::getattr(self, "window");
    nb::object slot = rolling::checked_slot(self, window);
    // N comes from the instance's capacity, not from the caller.
    nb::object n = nb::getattr(self, "_n_alloc");
    nb::object fn = module_attr(module, entry);
    // The values follow the order of the names that call was built with: x, output, N, window,
    // slot and then the optional extra.
    nb::object status = extra.is_valid() ? call(fn, self, {x, output_buf, n, window, slot, extra})
                                         : call(fn, self, {x, output_buf, n, window, slot});
    // A truthy status leaves the counters where they were, so the failed row does not count as
    // seen.
    if (!truthy(status)) rolling::advance_attributes(self, window);
    return status;
}

// ---------------------------------------------------------------- class levels and entries

nb::object init_allocating(nb::module_& m, const char* q, nb::handle parent,
                           const st::Layout& layout, std::span<const char* const> keys,
                           bool kwargs) {
    const st::Layout* l = &layout;
    // The parent sets up its part before this level's arrays are made, and extra keywords go to
    // the parent alone. With an empty list of keys the allocation does nothing and just the
    // parent's __init__ runs.
    auto init = [parent_init = nb::object(nb::getattr(parent, "__init__")), l, keys](
                    nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kw) {
        parent_init(self, window, n_alloc, **kw);
        allocate(self, *l, keys, window, n_alloc);
    };
    if (kwargs) {
        return method(m, q, "__init__", init, nb::arg("window").none(), nb::arg("N_alloc").none(),
                      nb::arg("kwargs"));
    }
    // This form has no kwargs parameter, so an unexpected keyword is refused at the call instead
    // of travelling up to the parent.
    return method(
        m, q, "__init__",
        [init](nb::handle self, nb::handle window, nb::handle n_alloc) {
            init(self, window, n_alloc, nb::kwargs());
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
}

nb::object window_init(nb::module_& m, const char* q, nb::handle next, const st::Layout& layout,
                       std::span<const char* const> keys) {
    nb::object next_init = nb::borrow(next).attr("__init__");
    const st::Layout* l = &layout;
    return method(
        m, q, "__init__",
        [next_init, l, keys](nb::handle self, nb::handle window, nb::handle n_alloc,
                             nb::kwargs kwargs) {
            // Sets up the window base and runs the next __init__ with the extra keywords. allocate
            // follows, so the arrays are made only for a window and capacity that got through.
            rolling::init_window_base(self, next_init, window, n_alloc, kwargs);
            allocate(self, *l, keys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
}

nb::object reset_after(nb::module_& m, const char* q, nb::handle parent, const st::Layout& layout,
                       std::span<const char* const> keys) {
    nb::object parent_reset = nb::borrow(parent).attr("_reset");
    const st::Layout* l = &layout;
    return method(m, q, "_reset", [parent_reset, l, keys](nb::handle self) {
        // Parent first, then this level's keys, the same order in which __init__ builds them.
        parent_reset(self);
        reset(self, *l, keys);
    });
}

nb::dict named_entry(const char* module, const char* name, nb::handle schema, const char* param,
                     nb::handle dflt) {
    // The class is looked up by name when the factory needs it, so the entry can be made before
    // the module defines the class. class_entry holds the class object instead.
    return entry_of([module, name] { return module_attr(module, name); }, schema, param, dflt);
}

nb::dict class_entry(nb::handle cls, nb::handle schema, const char* param, nb::handle dflt) {
    return entry_of([c = nb::borrow(cls)] { return c; }, schema, param, dflt);
}

// ---------------------------------------------------------------- growth by rows

nb::object resize_by_rows(nb::module_& m, const char* q, nb::handle parent,
                          const st::Layout& layout, std::span<const char* const> keys) {
    const st::Layout* l = &layout;
    return resize_over(m, q, parent, [l, keys](nb::handle self, nb::handle new_n, nb::handle up) {
        // Raises unless new_n is larger than the current capacity. The old capacity it returns is
        // the number of leading rows to keep.
        nb::object old_n = growth_checked(self, new_n);
        // The grown arrays are built in full before the parent's resize and assigned after it. An
        // allocation that fails here leaves the instance as it was, and the parent's work cannot
        // overwrite the result.
        std::vector<std::pair<std::string, nb::object>> made;
        for (const char* key : keys) {
            const st::ArrayDecl* d = st::find_array(*l, key);
            const std::string attr = attr_of(key);
            nb::object old = nb::getattr(self, attr.c_str());
            // These arrays hold one row per column of the stream: growing from 3 to 5 with a
            // window of 20 takes (3, 20) to (5, 20). A key that is a vector, or not declared,
            // becomes (5,).
            nb::object shape = d && d->ndim == 2
                                   ? nb::object(nb::make_tuple(new_n, nb::getattr(self, "window")))
                                   : nb::object(nb::make_tuple(new_n));
            made.emplace_back(attr, rows_grown(old, shape, old_n, 0.0, old.attr("dtype")));
        }
        up(self, new_n);
        for (auto& [attr, g] : made) nb::setattr(self, attr.c_str(), g);
    });
}

BufferView::Kind buffer_kind(st::DType d) {
    switch (d) {
        case st::DType::u8:
            return BufferView::Kind::u8;
        case st::DType::i64:
            return BufferView::Kind::i64;
        case st::DType::i8:
            return BufferView::Kind::i8;
        // A type without a case above is read as float64, so a new element type that is not a
        // double needs its own case here.
        default:
            return BufferView::Kind::f64;
    }
}

// ---------------------------------------------------------------- class pieces

nb::object reference_method(nb::module_& m, const char* q, const char* references,
                            const char* second) {
    if (!second) return rolling::batch_reference_method(m, q, references);
    // The two-input reference is found by name: class "foo" uses "foo_batch_reference" from the
    // references module, looked up when the method is called. The string is captured by value
    // because fn is a local.
    std::string fn = std::string(q) + "_batch_reference";
    return method(
        m, q, "batch_reference",
        [fn, references](nb::handle self, nb::handle data, nb::handle b) {
            return rolling::reference_function(references, fn)(self, data, b);
        },
        nb::arg("data").none(), nb::arg(second).none() = nb::none());
}

nb::dict schema_entry(const char* type, nb::handle min, nb::handle dflt, nb::handle max) {
    nb::dict d;
    d["type"] = type;
    d["min"] = min;
    // An invalid handle means there is no upper limit, and the key is left out rather than set to
    // None.
    if (max.is_valid()) d["max"] = max;
    d["default"] = dflt;
    return d;
}

bool has_key(nb::handle state, const char* key) {
    // Works for anything that supports Python's "in", not just a dict. A result of -1 means the
    // test itself raised.
    const int r = PySequence_Contains(state.ptr(), nb::str(key).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::dict state_with(nb::handle self, nb::handle state, const char* key, nb::handle value) {
    nb::dict full;
    // Walks the instance's _STATE_KEYS, so the result has exactly those keys in that order and
    // extra entries of state are dropped. A key that state lacks raises from the lookup, except
    // for the one replaced by value.
    for (nb::handle k : nb::getattr(self, "_STATE_KEYS")) {
        if (value.is_valid() && nb::str(k).equal(nb::str(key))) {
            full[k] = value;
            continue;
        }
        full[k] = nb::object(state[k]);
    }
    return full;
}

// ---------------------------------------------------------------- rows run from the instance

InstanceViews::InstanceViews(nb::handle s, const st::Layout& layout,
                             std::span<const char* const> keys,
                             std::span<const char* const> scalars)
    : self(s) {
    rolling::window_and_columns(s.ptr(), w, n);
    head = rolling::int64_attr(s, "_head");
    count = rolling::int64_attr(s, "_count");
    // Has to precede the slot, which is computed from head and the window.
    rolling::check_counters({head, count}, w, rolling::head_range(&layout));
    pos = rolling::slot(head, w);
    // With the capacity reserved, emplace_back below does not move entries that already hold an
    // array, and the reference it returns goes straight to instance_data.
    keep_.reserve(keys.size());
    for (const char* key : keys) {
        keys_.push_back(key);
        data_.push_back(instance_data(s.ptr(), layout, key, w, n, keep_.emplace_back()));
    }
    for (const char* key : scalars) {
        scalar_keys_.push_back(key);
        const std::string attr = attr_of(key);
        const std::int64_t v = rolling::int64_attr(s, attr.c_str());
        scalars_.push_back({stepped_scalar(st::find_scalar(layout, key), v, attr), 0.0});
    }
}

// Writes from the numbers read at construction and does not look at the attributes again. With w =
// 5, a count of 4 becomes 5 and a count of 5 stays at 5, while head goes on growing.
void InstanceViews::advance() const {
    nb::setattr(self, "_head", nb::int_(head + 1));
    nb::setattr(self, "_count", nb::int_(count + 1 < w ? count + 1 : w));
}

BufferView instance_row(nb::handle o, const char* what, std::int64_t n) {
    BufferView v = BufferView::take(o, BufferView::Kind::f64, what);
    require_length(v, (Py_ssize_t)n, what);
    return v;
}

nb::object views_compute(nb::module_& m, const char* q, const st::Layout& layout,
                         std::span<const char* const> keys, std::span<const ViewsRowFn> rows) {
    const st::Layout* l = &layout;
    return compute_method(m, q,
                          [l, keys, rows](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                          nb::handle output_buf, nb::handle) {
                              nb::object x = elementwise::item(args, 0);
                              // Checks the counters and collects the pointers before the lengths
                              // of x and output_buf are tested against its n. It stays alive
                              // through the rows below and so keeps the arrays they write to.
                              const InstanceViews in(self, *l, keys);
                              const BufferView vx = instance_row(x, "x", in.n);
                              const BufferView vo = instance_row(output_buf, "output_buf", in.n);
                              const Views v = in.views();
                              // The row functions run one after the other over the same views, so
                              // a later one sees what an earlier one wrote. They get raw pointers
                              // only and must not touch Python objects.
                              rolling::run_row_unlocked(in.n, [&] {
                                  for (ViewsRowFn row : rows) row(v, vx.f64(), vo.f64());
                              });
                              // Comes after the last row function, so each of them works with the
                              // counters as they stood before this row.
                              in.advance();
                              return nb::int_(0);
                          });
}

// ---------------------------------------------------------------- entry points by position or name

namespace {

// What each parameter of a gathered entry point is, found once from its name
// (see GatheredViews): an integer, or a buffer of the element type and
// dimensions its state key declares holding N, W * N or W elements.
struct GatheredParam {
    // row means N elements, cells W * N and window W; the constructor of GatheredViews turns this
    // into the required length.
    enum class Holds : std::uint8_t { row, cells, window };
    bool integer = false;
    std::uint8_t counter_at = 4;  // N, W, pos, count; 4 for any other integer
    // Marks an integer that has to fit in 32 bits.
    bool code = false;
    int ndim = 1;
    BufferView::Kind kind = BufferView::Kind::f64;
    Holds holds = Holds::row;
};

struct GatheredPlan {
    PlanList list;
    std::span<const char* const> codes, window_rows;
    GatheredParam p[kMaxEntryParams];

    bool made_from(const st::Layout& l, std::span<const char* const> ps,
                   const GatheredDecl& d) const {
        return list.same(l, ps) && same_span(codes, d.codes) &&
               same_span(window_rows, d.window_rows);
    }

    void make(const st::Layout& l, std::span<const char* const> ps, const GatheredDecl& d) {
        list.take(l, ps);
        codes = d.codes;
        window_rows = d.window_rows;
        for (std::size_t k = 0; k < ps.size(); ++k) {
            const char* name = ps[k];
            const std::string_view v(name);
            GatheredParam& e = p[k];
            e = GatheredParam{};
            e.counter_at = counter_index(v);
            // Counter names, layout scalars and listed codes are integers; what remains is a
            // buffer. Aliases play no part here, so a buffer's name has to be its state key to get
            // a declared type.
            if (e.counter_at < 4 || st::find_scalar(l, name) || listed(d.codes, v)) {
                e.integer = true;
                e.code = listed(d.codes, v);
                continue;
            }
            const st::ArrayDecl* a = st::find_array(l, name);
            e.ndim = a ? a->ndim : 1;
            e.kind = a ? buffer_kind(a->dtype) : BufferView::Kind::f64;
            // The window_rows list is looked at first and so overrides the shape from the layout;
            // otherwise a two-dimensional array holds cells, and a vector or an undeclared name
            // holds one row.
            e.holds = listed(d.window_rows, v) ? GatheredParam::Holds::window
                      : a && a->ndim == 2      ? GatheredParam::Holds::cells
                                               : GatheredParam::Holds::row;
        }
    }
};

}  // namespace

GatheredViews::GatheredViews(const char* fname, const st::Layout& layout,
                             std::span<const char* const> params, const GatheredDecl& decl,
                             nb::args args, nb::kwargs kwargs) {
    w_ = 1;  // W when the entry point takes none
    GatheredPlan local;
    const GatheredPlan& plan = kept_plan(layout, params, decl, local);
    nb::handle given[kMaxEntryParams];
    // Puts the arguments in the order of params, so given[k] belongs to plan.p[k] from here on.
    gather(fname, args, kwargs, params, given);
    std::size_t ints[kMaxEntryParams], n_ints = 0;
    GatheredParam::Holds holds[kMaxEntryParams];
    for (std::size_t k = 0; k < params.size(); ++k) {
        const GatheredParam& e = plan.p[k];
        if (e.integer) {
            ints[n_ints++] = k;
            continue;
        }
        // buffers_.size() is the index the next buffer will get, so this line has to stay ahead of
        // the emplace_back.
        holds[buffers_.size()] = e.holds;
        buffers_.emplace_back(BufferView::take(given[k], e.kind, params[k], e.ndim));
        keys_.emplace_back(params[k]);
    }
    for (std::size_t i = 0; i < n_ints; ++i) {
        const std::size_t k = ints[i];
        const GatheredParam& e = plan.p[k];
        const std::int64_t v = rolling::int64_of(given[k]);
        // Listed in the order counter_index uses, so counter_at picks the member to write. A
        // counter the entry point does not take keeps its default.
        std::int64_t* counters[] = {&n_, &w_, &pos_, &count_};
        if (e.counter_at < 4) {
            *counters[e.counter_at] = v;
        } else {
            if (e.code && (v < INT32_MIN || v > INT32_MAX))
                raise(PyExc_OverflowError, "code out of range");
            scalar_keys_.emplace_back(params[k]);
            scalars_.emplace_back(Scalar{v, 0.0});
        }
    }
    // The slot runs from 0 to W - 1 and the count from 0 to W. For W = 5, pos = 4 with count = 5
    // passes, while pos = 5 is refused.
    if (n_ < 0 || w_ < 1 || pos_ < 0 || pos_ >= w_ || count_ < 0 || count_ > w_) {
        raise(ValueError(), Message() << "N=" << (long long)n_ << ", W=" << (long long)w_
                                      << ", pos=" << (long long)pos_ << ", count="
                                      << (long long)count_ << " do not describe a window");
    }
    // Keeps the product n_ * w_ in the loop below within int64. The test for n_ > 0 also avoids a
    // division by zero.
    if (n_ > 0 && w_ > INT64_MAX / n_) raise(ValueError(), "W * N overflows");
    for (std::size_t k = 0; k < buffers_.size(); ++k) {
        // With N = 3 and W = 20, a cells buffer needs 60 elements, a row buffer 3 and a window
        // buffer 20. Longer buffers are accepted.
        need(buffers_[k],
             holds[k] == GatheredParam::Holds::window  ? w_
             : holds[k] == GatheredParam::Holds::cells ? n_ * w_
                                                       : n_,
             keys_[k]);
        data_.emplace_back(static_cast<void*>(buffers_[k].f64()));
    }
}

void gathered_entry(nb::module_& m, const st::Layout& layout, const char* name,
                    std::span<const char* const> params, ViewsRowFn row, const GatheredDecl& decl) {
    const st::Layout* l = &layout;
    m.def(name, [l, name, params, row, decl](nb::args args, nb::kwargs kwargs) -> nb::object {
        // Must stay alive until the row has run, as it holds the buffers behind the pointers. The
        // row is given x and out by name, so params has to contain both.
        const GatheredViews g(name, *l, params, decl, args, kwargs);
        const Views v = g.views();
        rolling::run_row_unlocked(v.n, [&] { row(v, v.f64("x"), v.f64("out")); });
        return nb::int_(0);
    });
}

// ---------------------------------------------------------------- name lists

std::span<const char* const> names(const char* spaced) {
    // Lists are made while modules load, under the interpreter lock, and
    // never freed: the strings and the pointer arrays stay where they are.
    static std::vector<std::unique_ptr<std::string>> words;
    // Both lists store pointers to heap objects, so growing the outer vectors moves neither a
    // string nor a pointer array. Each call adds a new list with a new address, and kept_plan is
    // keyed by that address, so a list should be made once and reused.
    static std::vector<std::unique_ptr<std::vector<const char*>>> lists;
    std::vector<const char*>& list =
        *lists.emplace_back(std::make_unique<std::vector<const char*>>());
    std::string_view rest(spaced);
    // Cuts the text at blanks and ignores repeated, leading and trailing ones: "  ring  nobs "
    // gives ring and nobs. An empty or blank text gives an empty list.
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        std::size_t stop = rest.find(' ');
        if (stop == std::string_view::npos) stop = rest.size();
        list.push_back(
            words.emplace_back(std::make_unique<std::string>(rest.substr(0, stop)))->c_str());
        rest.remove_prefix(stop);
    }
    return list;
}

// ---------------------------------------------------------------- derived state

nb::object set_state_deriving(nb::module_& m, const char* q, std::span<const char* const> derived,
                              const char* rebuild) {
    return method(
        m, q, "set_state",
        [derived, rebuild](nb::handle self, nb::handle state) {
            nb::dict full;
            bool any = false;
            for (nb::handle key : self.attr("_STATE_KEYS")) {
                const std::string k = text_of(key);
                const bool optional = listed(derived, k);
                // Set as soon as the class has a derived key at all, whether or not the state
                // supplies it, so the rebuild below also runs after a complete state.
                any |= optional;
                // A missing derived key is filled with the instance's present value, so that
                // state::set_state still receives a full dict; the rebuild then replaces it. A
                // missing key of any other kind raises at its lookup below.
                if (optional && !has_key(state, k.c_str())) {
                    full[key] = nb::getattr(self, attr_of(k.c_str()).c_str());
                    continue;
                }
                full[key] = nb::object(state[key]);
            }
            state::set_state(self, full);
            // Runs after the restore, since it works from the restored state.
            if (any) nb::getattr(self, rebuild)();
        },
        nb::arg("state").none());
}

std::int64_t columns_of(std::int64_t n, std::initializer_list<const BufferView*> buffers) {
    if (n < 0) raise(ValueError(), "N must not be negative");
    for (const BufferView* b : buffers) need(*b, n, "a buffer", "N=");
    return n;
}

// ---------------------------------------------------------------- constructors from a parameter
// list

nb::object arg_default(const ArgParam& p) {
    // NaN in the declaration stands for "no default" and becomes None in Python. Integer
    // parameters also declare their default as a double, so 20.0 becomes the int 20.
    if (std::isnan(p.dflt)) return nb::none();
    if (p.kept == Kept::i64) return nb::int_((long)p.dflt);
    return nb::float_(p.dflt);
}

nb::object args_init(nb::module_& m, const char* q, nb::handle init,
                     std::span<const ArgParam> params, nb::handle kwargs) {
    return method(
        m, q, "__init__",
        [init = nb::borrow(init), params, extra = nb::borrow(kwargs)](
            nb::handle self, nb::args args, nb::kwargs kw) {
            const char* fixed[] = {"window", "N_alloc"};
            auto name_at = [&](std::size_t k) { return k < 2 ? fixed[k] : params[k - 2].name; };
            const std::size_t all = 2 + params.size();
            // An invalid object marks an argument that was not passed, which differs from one
            // passed as None.
            std::vector<nb::object> values(all);
            if (args.size() > all) {
                // The count includes self, as Python's own messages do: with one parameter, all is
                // 3 and the text says 4.
                raise(PyExc_TypeError, Message() << "__init__() takes at most " << (int)(all + 1)
                                                 << " positional arguments");
            }
            for (std::size_t k = 0; k < args.size(); ++k) values[k] = nb::borrow(args[k]);
            for (auto [key, v] : kw) {
                const std::string name = text_of(key);
                std::size_t k = 0;
                while (k < all && name != name_at(k)) ++k;
                if (k == all) {
                    raise(PyExc_TypeError, Message()
                                               << "__init__() got an unexpected keyword argument '"
                                               << name.c_str() << "'");
                }
                if (values[k].is_valid()) {
                    raise(PyExc_TypeError, Message()
                                               << "__init__() got multiple values for argument '"
                                               << name.c_str() << "'");
                }
                values[k] = nb::borrow(v);
            }
            // Only window and N_alloc are required; the others fall back to arg_default.
            for (std::size_t k = 0; k < 2; ++k) {
                if (!values[k].is_valid()) {
                    raise(PyExc_TypeError, Message() << "__init__() missing required argument: '"
                                                     << fixed[k] << "'");
                }
            }
            // The wrapped __init__ receives self, window and N_alloc plus the fixed keywords of
            // the class, and none of the declared parameters. It runs first, so the attributes set
            // below are not overwritten by it.
            PyObject* r =
                PyObject_Call(init.ptr(), nb::make_tuple(self, values[0], values[1]).ptr(),
                              extra.is_valid() ? extra.ptr() : nullptr);
            if (!r) throw nb::python_error();
            Py_DECREF(r);
            for (std::size_t k = 0; k < params.size(); ++k) {
                const ArgParam& p = params[k];
                const std::string attr = attr_of(p.name);
                // Mirrors the first parameter's stored value, read back after its conversion. This
                // relies on params[0] having been handled in an earlier pass of this loop.
                if (p.kept == Kept::first) {
                    nb::setattr(self, attr.c_str(),
                                nb::getattr(self, attr_of(params[0].name).c_str()));
                    continue;
                }
                nb::object v = values[2 + k].is_valid() ? values[2 + k] : arg_default(p);
                nb::setattr(
                    self, attr.c_str(),
                    p.kept == Kept::i64 ? elementwise::py_int(v) : elementwise::py_float(v));
            }
        },
        nb::arg("args"), nb::arg("kwargs"));
}

nb::dict args_schema(std::span<const ArgParam> params) {
    nb::dict schema = rolling::window_schema();
    for (const ArgParam& p : params) {
        // A parameter that mirrors the first has no value of its own, so it is left out of the
        // schema; lambda_factory leaves it out as well.
        if (p.kept == Kept::first) continue;
        schema[p.name] =
            p.kept == Kept::i64
                ? schema_entry("int", nb::int_(1), arg_default(p))
                : schema_entry("float", nb::float_(0.0), arg_default(p),
                               std::isnan(p.max) ? nb::object() : nb::object(nb::float_(p.max)));
    }
    return schema;
}

nb::object lambda_factory(nb::module_& m, const char* cls, std::span<const ArgParam> params) {
    std::string sig = "window, N_alloc", call = "window, N_alloc";
    for (const ArgParam& p : params) {
        if (p.kept == Kept::first) continue;
        sig += std::string(", ") + p.name + "=" + text_of(nb::repr(arg_default(p)));
        call += std::string(", ") + p.name + "=" + p.name;
    }
    // For a class Foo with an integer parameter k defaulting to 20 the source is "lambda window,
    // N_alloc, k=20: Foo(window, N_alloc, k=k)". The default is written with repr so that it reads
    // back as a Python literal.
    const std::string src = "lambda " + sig + ": " + cls + "(" + call + ")";
    // Evaluated with the module's namespace as its globals. The class name is resolved when the
    // lambda is called, so the class may be added to the module later.
    return resolve("builtins.eval")(nb::str(src.c_str()), m.attr("__dict__"));
}

// ---------------------------------------------------------------- scratch rows

namespace {
void make_scratch(nb::handle self, std::span<const Scratch> scratch, nb::handle window,
                  nb::handle n_alloc, bool columns_only) {
    for (const Scratch& s : scratch) {
        // On a resize only the capacity changes, so arrays sized by the window are kept. This skip
        // also keeps the empty window handle that resize_scratch passes from being used.
        if (columns_only && s.extent != st::Extent::columns) continue;
        nb::handle size = s.extent == st::Extent::columns ? n_alloc : window;
        // numpy.empty leaves the contents undefined, so a kernel has to write a scratch element
        // before it reads it.
        nb::setattr(self, s.attr, numpy().attr("empty")(size, nb::arg("dtype") = "float64"));
    }
}
}  // namespace

nb::object init_scratch(nb::module_& m, const char* q, nb::handle init,
                        std::span<const Scratch> scratch) {
    return method(
        m, q, "__init__",
        [init = nb::borrow(init), scratch](nb::handle self, nb::handle window, nb::handle n_alloc) {
            // The wrapped __init__ goes first, so a window or capacity it refuses leaves no
            // scratch arrays behind.
            init(self, window, n_alloc);
            make_scratch(self, scratch, window, n_alloc, false);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none());
}

nb::object resize_scratch(nb::module_& m, const char* q, nb::handle resize,
                          std::span<const Scratch> scratch) {
    return method(
        m, q, "resize",
        [resize = nb::borrow(resize), scratch](nb::handle self, nb::handle n) {
            resize(self, n);
            make_scratch(self, scratch, nb::handle(), n, true);
        },
        nb::arg("new_N_alloc").none());
}

// ---------------------------------------------------------------- class namespaces

nb::dict operator_ns(const char* name, int arity) {
    nb::dict ns;
    // add_entry uses this name as the key of the family table.
    ns["_name"] = nb::str(name);
    ns["arity"] = arity;
    return ns;
}

nb::object parent_method(nb::module_& m, const char* q, nb::handle parent, const char* name,
                         const char* arg) {
    nb::object f = nb::getattr(parent, name);
    // The two forms differ in their result: without an argument the parent's return value is
    // passed on, with one it is dropped and the method returns None.
    if (!arg) return method(m, q, name, [f](nb::handle self) { return f(self); });
    return method(
        m, q, name, [f](nb::handle self, nb::handle a) { f(self, a); }, nb::arg(arg).none());
}

// ---------------------------------------------------------------- window helpers

namespace {
// The ring's first `eff` rows, the ring itself once eff reaches the window.
nb::object active_window(nb::handle self, std::int64_t eff) {
    nb::object ring = nb::getattr(self, "_ring");
    // With a window of 20 and eff = 5 this is ring[:5], a view that shares memory with the ring,
    // so writing to it changes the state. From 20 on, the ring object itself is returned.
    if (eff < rolling::int64_attr(self, "window"))
        return ring[nb::steal(PySlice_New(nullptr, nb::int_(eff).ptr(), nullptr))];
    return ring;
}
}  // namespace

void window_methods(nb::module_& m, const char* q, nb::dict ns, const st::Layout& layout,
                    std::initializer_list<const char*> names) {
    const st::Layout* l = &layout;
    for (const std::string_view name : names) {
        if (name == "_masked_window") {
            ns["_masked_window"] = method(m, q, "_masked_window", [](nb::handle self) {
                nb::handle np_ = numpy();
                // Compares elementwise, so eq is an array of flags. numpy.where then builds a new
                // array with NaN wherever the flag is not 1 and leaves the ring unchanged.
                PyObject* eq = PyObject_RichCompare(nb::getattr(self, "_valid_ring").ptr(),
                                                    nb::int_(1).ptr(), Py_EQ);
                if (!eq) throw nb::python_error();
                return np_.attr("where")(nb::steal(eq), nb::getattr(self, "_ring"),
                                         np_.attr("nan"));
            });
        } else if (name == "_active_window") {
            ns["_active_window"] = method(
                m, q, "_active_window",
                [](nb::handle self, nb::handle eff) {
                    return active_window(self, rolling::int64_of(eff));
                },
                nb::arg("eff_count").none());
        } else if (name == "_dense_active_window") {
            ns["_dense_active_window"] = method(m, q, "_dense_active_window", [l](nb::handle self) {
                static constexpr const char* keys[] = {"nobs"};
                const InstanceViews in(self, *l, keys);
                // Counts the current row, which is stored before the counters advance: a count of
                // 4 in a window of 20 gives 5, and a full window stays at 20.
                const std::int64_t eff = in.count + 1 < in.w ? in.count + 1 : in.w;
                const std::int64_t* nobs = in.views().get<std::int64_t>("nobs");
                // The window is dense only if each column has an observation in each of its eff
                // rows. With eff = 5, a single column at 4 makes the answer (None, 5), which tells
                // the caller to take the masked route.
                for (std::int64_t i = 0; i < in.n; ++i)
                    if (nobs[i] != eff) return nb::make_tuple(nb::none(), eff);
                return nb::make_tuple(active_window(self, eff), eff);
            });
        } else if (name == "_finalize") {
            // Building the views with no keys still reads and checks head and count, so bad
            // counters are refused before they are advanced.
            ns["_finalize"] = method(
                m, q, "_finalize", [l](nb::handle self) { InstanceViews(self, *l, {}).advance(); });
        } else {
            raise(RuntimeError(), Message() << "no window method " << std::string(name).c_str());
        }
    }
}

// ---------------------------------------------------------------- several windows per instance

void check_bounded(nb::handle value, const char* name) {
    const std::int64_t v = rolling::int64_of(value);
    if (v < 1 || v > rolling::kMaxWindow) {
        raise(ValueError(), Message() << name << " " << value << " out of valid range [1, "
                                      << rolling::kMaxWindow << "]");
    }
}

nb::dict bounded_schema(std::span<const Defaulted> params) {
    nb::dict schema = rolling::window_schema();
    for (const Defaulted& p : params) {
        // A parameter that may be None gets the type list int and null with a None default and no
        // limits; the others get an integer entry from 1 to the largest window.
        if (!p.none) {
            schema[p.name] = schema_entry("int", nb::int_(1), detail::default_of(p),
                                          nb::int_(rolling::kMaxWindow));
            continue;
        }
        nb::list types;
        types.append("int");
        types.append("null");
        nb::dict d;
        d["type"] = types;
        d["default"] = nb::none();
        schema[p.name] = d;
    }
    return schema;
}

nb::object growth_checked(nb::handle self, nb::handle new_n) {
    nb::object old = nb::getattr(self, "_n_alloc");
    const int grows = PyObject_RichCompareBool(new_n.ptr(), old.ptr(), Py_GT);
    if (grows < 0) throw nb::python_error();
    // An equal size is refused too: with a capacity of 5, asking for 5 raises. Returning the old
    // capacity saves callers that need it for copying a second lookup.
    if (!grows) {
        raise(ValueError(), Message() << "resize() only supports growth. Current N_alloc=" << old
                                      << ", requested=" << new_n << ".");
    }
    return old;
}

void level_state_methods(nb::module_& m, const char* q, nb::dict ns, nb::handle parent_cls,
                         const StateLevel& level) {
    const StateLevel* l = &level;
    nb::object parent = nb::borrow(parent_cls);
    ns["get_state"] = method(m, q, "get_state", [l, parent](nb::handle self) {
        // A None parent marks the root level, which starts from an empty dict. Higher levels add
        // their keys to the dict their parent returns.
        nb::object state = parent.is_none() ? nb::dict() : parent.attr("get_state")(self);
        for (const char* key : l->keys) {
            nb::object v = nb::getattr(self, attr_of(key).c_str());
            // Arrays are copied so that later rows do not alter a saved state; scalars are stored
            // as they are.
            state[key] = st::find_array(l->layout, key) ? v.attr("copy")() : v;
        }
        return state;
    });
    ns["set_state"] = method(
        m, q, "set_state",
        [l](nb::handle self, nb::handle state) {
            nb::dict full;
            // a missing key: KeyError for it
            for (const char* key : l->restored) full[key] = nb::object(state[key]);
            // Each converted to an integer, then it must index its window:
            // checked before the arrays, so it is the one refused.
            for (const WindowCounter& c : l->counters) {
                // The window is read from the instance, not from the state. A counter that is a
                // slot may reach w - 1 and any other w: for a window of 20 that is 19 and 20.
                const std::int64_t w = rolling::int64_of(nb::getattr(self, c.window));
                full[c.key] = builtins().attr("int")(full[c.key]);
                state::restored_integer(c.key, full[c.key], c.range, c.slot ? w - 1 : w);
            }
            // Unlike the other three methods this one does not call the parent, so l->restored has
            // to name the inherited keys as well.
            state::restore_keys(self, full, key_tuple({l->restored}));
        },
        nb::arg("state").none());
    ns["_reset"] = method(m, q, "_reset", [l, parent](nb::handle self) {
        if (!parent.is_none()) parent.attr("_reset")(self);
        reset(self, l->layout, l->keys);
    });
    ns["resize"] = method(
        m, q, "resize",
        [l, parent](nb::handle self, nb::handle new_n) {
            // Only the root level checks the growth and, at the end, stores _n_alloc. Other levels
            // call their parent first, so a refused size raises before this level's arrays are
            // touched.
            if (parent.is_none()) {
                growth_checked(self, new_n);
            } else {
                parent.attr("resize")(self, new_n);
            }
            for (const char* key : l->keys) {
                if (!st::find_array(l->layout, key)) continue;
                const std::string attr = attr_of(key);
                nb::setattr(self, attr.c_str(), grown(nb::getattr(self, attr.c_str()), new_n));
            }
            // Output buffers carry no state between rows, so they are replaced by uninitialised
            // arrays and their old contents are dropped.
            for (const char* buffer : l->buffers)
                nb::setattr(self, buffer, numpy().attr("empty")(new_n, "float64"));
            if (parent.is_none()) nb::setattr(self, "_n_alloc", new_n);
        },
        nb::arg("new_N_alloc").none());
}

// ---------------------------------------------------------------- entry points over plain buffers

TakenArgs::TakenArgs(std::span<const ArgDecl> decl, const nb::handle* args, BufferView* views,
                     std::size_t& made, Scalar* values)
    : buffers_(views), numbers_(values), args_(args) {
    using Kind = BufferView::Kind;
    // The element type and dimensions of each kind of buffer, in Arg order.
    static constexpr std::pair<Kind, int> kBuffers[] = {
        {Kind::f64, 1}, {Kind::i64, 1}, {Kind::f64, 2}, {Kind::u8, 2}, {Kind::i64, 2}};
    // Every slot gets a view, empty for an argument that is not a buffer.
    for (std::size_t k = 0; k < decl.size(); ++k) {
        const auto kind = (std::size_t)decl[k].kind;
        if (kind < std::size(kBuffers)) {
            // views points to raw storage, so each element is constructed in place, buffer or not,
            // and the index stays equal to the argument's position.
            new (views + k) BufferView(BufferView::take(args[k], kBuffers[kind].first, decl[k].name,
                                                        kBuffers[kind].second));
        } else {
            new (views + k) BufferView();
        }
        // Raised only after a view is fully constructed. If a later argument raises, the count
        // tells the owner of the storage how many views there are to destroy.
        ++made;
        if (decl[k].kind == Arg::flag) numbers_[k].i = truthy(args[k]);
        // An int64 vector is a row's per-column counts (observations, run
        // lengths): checked as the row is about to step them.
        if (decl[k].kind == Arg::i64)
            rolling::check_counts(views[k].i64(), views[k].total(), decl[k].name);
    }
    // Numbers are converted in a second pass, after the buffers have been taken and checked, so a
    // bad buffer is reported before a bad number.
    for (std::size_t k = 0; k < decl.size(); ++k) {
        if (decl[k].kind == Arg::real) numbers_[k].f = elementwise::double_of(args[k]);
        if (decl[k].kind == Arg::integer) numbers_[k].i = rolling::int64_of(args[k]);
    }
}

void need(const BufferView& b, std::int64_t len, const char* label, const char* bound) {
    // A lower bound only, counted in elements over all dimensions: a 20 by 3 buffer has 60 and
    // satisfies any len up to that.
    if (b.total() < len) {
        raise(ValueError(), Message() << label << " holds " << (long long)b.total()
                                      << " elements, fewer than " << bound << (long long)len);
    }
}

void TakenArgs::need(std::size_t k, std::int64_t len, const char* label, const char* bound) const {
    // The qualifier is needed because the member function of the same name hides the free one.
    streaming::need(buffers_[k], len, label, bound);
}

// ---------------------------------------------------------------- classes with public state

namespace {
// The keys a public state keeps now: its arrays, and the flagged ones when
// the flag is set.
std::vector<const char*> kept_arrays(nb::handle self, const PublicState& c) {
    std::vector<const char*> keys(c.arrays.begin(), c.arrays.end());
    // With the flag unset the flagged attributes hold None, so they must not be filled, copied or
    // resized. The flag is read from the instance each time.
    if (truthy(nb::getattr(self, c.flag)))
        keys.insert(keys.end(), c.flagged.begin(), c.flagged.end());
    return keys;
}
}  // namespace

nb::dict public_state(nb::module_& m, const PublicState& c) {
    const PublicState* p = &c;
    const char* q = c.name;
    // Must list each attribute that __init__ sets, as a class with __slots__ and no instance dict
    // refuses any other. These names carry no leading underscore.
    std::vector<const char*> slots{"window", "n_alloc"};
    slots.insert(slots.end(), c.arrays.begin(), c.arrays.end());
    slots.insert(slots.end(), {"head", "count", c.flag});
    slots.insert(slots.end(), c.flagged.begin(), c.flagged.end());
    nb::dict ns;
    ns["__slots__"] = key_tuple({slots});
    ns["__init__"] = method(
        m, q, "__init__",
        [p](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle flag) {
            nb::setattr(self, "window", window);
            nb::setattr(self, "n_alloc", n_alloc);
            auto zeros = [&](const char* key) {
                const st::ArrayDecl& d = declared_array(p->layout, key);
                return np::zeros(shape_of(d, window, n_alloc), np::dtype_name(d.dtype));
            };
            for (const char* key : p->arrays) nb::setattr(self, key, zeros(key));
            nb::setattr(self, "head", nb::int_(0));
            nb::setattr(self, "count", nb::int_(0));
            nb::setattr(self, p->flag, flag);
            const bool kept = truthy(flag);
            // The flagged attributes exist either way, as arrays or as None, so reading one does
            // not fail when the flag is off.
            for (const char* key : p->flagged)
                nb::setattr(self, key, kept ? zeros(key) : nb::none());
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg(c.flag).none() = false);
    ns["get_state"] = method(m, q, "get_state", [p](nb::handle self) {
        nb::dict state;
        for (const char* key : p->arrays) state[key] = nb::getattr(self, key).attr("copy")();
        state["head"] = nb::getattr(self, "head");
        state["count"] = nb::getattr(self, "count");
        if (truthy(nb::getattr(self, p->flag)))
            for (const char* key : p->flagged) state[key] = nb::getattr(self, key).attr("copy")();
        return state;
    });
    ns["set_state"] = method(
        m, q, "set_state",
        [p](nb::handle self, nb::handle state) {
            // Everything is converted and checked before the first write, so
            // that a refused state leaves the window as it was.
            const rolling::Counters counters = rolling::restored_counters(
                state["head"], state["count"], rolling::int64_of(nb::getattr(self, "window")));
            const bool kept = truthy(nb::getattr(self, p->flag));
            // The flagged arrays count as given only if all of them are there. When some are
            // missing, none is restored from the state and the rebuild at the end makes them
            // instead.
            bool given = true;
            for (const char* key : p->flagged)
                given = given && PyMapping_HasKeyString(state.ptr(), key);
            std::vector<const char*> keys(p->arrays.begin(), p->arrays.end());
            if (kept && given) keys.insert(keys.end(), p->flagged.begin(), p->flagged.end());
            std::vector<std::pair<nb::object, nb::object>> staged;
            for (const char* key : keys) {
                // The current array supplies the element type and shape. Conversion and
                // broadcasting happen here, so a value that does not fit raises while the instance
                // is still unchanged.
                nb::object target = nb::getattr(self, key);
                nb::object value = numpy().attr("asarray")(np::owned_input(state[key]),
                                                           nb::arg("dtype") = target.attr("dtype"));
                value = numpy().attr("broadcast_to")(value, target.attr("shape"));
                staged.emplace_back(target, value);
            }
            nb::object ellipsis = nb::borrow(Py_Ellipsis);
            // Assigning through the ellipsis writes into the existing arrays, so references to
            // them held elsewhere see the restored values.
            for (auto& [target, value] : staged) target[ellipsis] = value;
            nb::setattr(self, "head", nb::int_(counters.head));
            nb::setattr(self, "count", nb::int_(counters.count));
            // Has to come last, because it works from the arrays and counters just restored.
            if (kept && !given) nb::getattr(self, p->rebuild)();
        },
        nb::arg("state").none());
    ns["reset"] = method(m, q, "reset", [p](nb::handle self) {
        for (const char* key : kept_arrays(self, *p)) nb::getattr(self, key).attr("fill")(0);
        nb::setattr(self, "head", nb::int_(0));
        nb::setattr(self, "count", nb::int_(0));
    });
    ns["resize"] = method(
        m, q, "resize",
        [p](nb::handle self, nb::handle new_n) {
            nb::object old = nb::getattr(self, "n_alloc");
            for (const char* key : kept_arrays(self, *p)) {
                nb::object prev = nb::getattr(self, key);
                const st::ArrayDecl& d = declared_array(p->layout, key);
                // Arrays whose last axis is the columns grow along that axis; the rest are stored
                // the other way round and grow by rows.
                if (d.ndim == 1 || d.axes[1] == st::Extent::columns) {
                    nb::setattr(self, key, grown(prev, new_n));
                    continue;
                }
                // Columns by rows: (n_alloc, window).
                nb::object shape = nb::make_tuple(new_n, nb::getattr(self, "window"));
                nb::setattr(self, key,
                            rows_grown(prev, shape, old, 0.0, nb::str(np::dtype_name(d.dtype))));
            }
            nb::setattr(self, "n_alloc", new_n);
        },
        nb::arg("new_N").none());
    return ns;
}

// ---------------------------------------------------------------- windows held by members

void member_state_methods(nb::module_& m, const char* q, nb::dict ns,
                          std::span<const char* const> members,
                          std::span<const char* const> buffers) {
    auto member = [](nb::handle self, const char* key) {
        return nb::getattr(self, attr_of(key).c_str());
    };
    ns["get_state"] = method(m, q, "get_state", [members, member](nb::handle self) {
        nb::dict state;
        for (const char* key : members) state[key] = member(self, key).attr("get_state")();
        return state;
    });
    ns["set_state"] = method(
        m, q, "set_state",
        [members, member](nb::handle self, nb::handle state) {
            std::vector<nb::object> given, before;
            // Looks up the state of each member before changing any, so a missing key raises with
            // nothing touched.
            for (const char* key : members) given.push_back(state[key]);
            for (std::size_t k = 0; k < members.size(); ++k) {
                nb::object w = member(self, members[k]);
                try {
                    // Saves the member's present state for a possible rollback. The last member
                    // needs no copy, since no other member comes after it to fail.
                    if (k + 1 < members.size()) before.push_back(w.attr("get_state")());
                    w.attr("set_state")(given[k]);
                } catch (nb::python_error&) {
                    // Puts back the members changed so far, newest first. If the third of three
                    // fails, k is 2 and members 1 and 0 are restored. The failing member is not
                    // rolled back here, so its own set_state has to leave it unchanged when it
                    // refuses a state.
                    for (std::size_t j = k; j-- > 0;)
                        member(self, members[j]).attr("set_state")(before[j]);
                    throw;
                }
            }
        },
        nb::arg("state").none());
    ns["_reset"] = method(m, q, "_reset", [members, member](nb::handle self) {
        for (const char* key : members) member(self, key).attr("reset")();
    });
    ns["resize"] = method(
        m, q, "resize",
        [members, buffers, member](nb::handle self, nb::handle new_n) {
            // Done once before the loop, so a size that is not larger leaves the members at the
            // old capacity.
            growth_checked(self, new_n);
            for (const char* key : members) member(self, key).attr("resize")(new_n);
            for (const char* buffer : buffers)
                nb::setattr(self, buffer, numpy().attr("empty")(new_n, "float64"));
            // Written last, once the members and buffers have their new size.
            nb::setattr(self, "_n_alloc", new_n);
        },
        nb::arg("new_N_alloc").none());
}

// ---------------------------------------------------------------- growth by columns

nb::object resize_by_columns(nb::module_& m, const char* q, nb::handle parent,
                             const st::Layout& layout, std::span<const char* const> keys) {
    const st::Layout* l = &layout;
    return resize_over(m, q, parent, [l, keys](nb::handle self, nb::handle new_n, nb::handle up) {
        nb::object old_n = nb::getattr(self, "_n_alloc");
        // References to the old arrays are taken before the parent's resize, which may replace
        // those attributes. The new arrays are then built from the old ones, whatever the parent
        // stored.
        std::vector<nb::object> old;
        for (const char* key : keys) old.push_back(nb::getattr(self, attr_of(key).c_str()));
        up(self, new_n);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const st::ArrayDecl& d = declared_array(*l, keys[k]);
            // Turns -0.0 into +0.0 and leaves other fills alone; new columns then start with the
            // same value that reset gives.
            const double fill = d.resize_fill == 0.0 ? 0.0 : d.resize_fill;
            nb::str dtype(np::dtype_name(d.dtype));
            // If the first axis is the columns, the array grows by rows and keeps its second
            // extent: (3, 20) becomes (5, 20). Otherwise the last axis grows, from (20, 3) to (20,
            // 5).
            nb::object g = d.ndim == 2 && d.axes[0] == st::Extent::columns  // instrument-major
                               ? rows_grown(old[k], nb::make_tuple(new_n, old[k].attr("shape")[1]),
                                            old_n, fill, dtype)
                               : columns_resized(old[k], new_n, nb::float_(fill), dtype);
            nb::setattr(self, attr_of(keys[k]).c_str(), g);
        }
    });
}

// ---------------------------------------------------------------- delay lines

void delay_allocate(nb::handle self, const DelayLine& d, std::int64_t lag, nb::handle n_alloc) {
    // At least one row is made, so a lag of 0 still leaves a valid array. The ring starts as NaN
    // and both counters at 0.
    nb::object shape = nb::make_tuple(lag > 1 ? lag : 1, n_alloc);
    nb::setattr(self, attr_of(d.ring).c_str(), np::full(shape, __builtin_nan(""), "float64"));
    nb::setattr(self, attr_of(d.head).c_str(), nb::int_(0));
    nb::setattr(self, attr_of(d.count).c_str(), nb::int_(0));
}

nb::object delay_step(nb::handle self, const DelayLine& d, std::int64_t lag, nb::handle x,
                      const char* what, std::int64_t n) {
    if (lag < 1) {
        raise(ValueError(),
              Message() << "a delay line needs a lag of at least one row, got " << (long long)lag);
    }
    rotation::KeepAlive keep;
    const std::string head_attr = attr_of(d.head), count_attr = attr_of(d.count);
    // The ring must have exactly lag rows of n columns; the attribute is checked against that
    // before the pointer is used.
    double* ring = static_cast<double*>(
        rolling::instance_array(self.ptr(), attr_of(d.ring).c_str(), st::DType::f64, lag, n, keep));
    const std::int64_t head = rolling::int64_attr(self, head_attr.c_str());
    const std::int64_t count = rolling::int64_attr(self, count_attr.c_str());
    // The line's head is a row counter that may be negative (its slot is the
    // remainder), held to the range a restore accepts below and to room for
    // its advance above.
    if (head < -st::kMaxRowCounter || head == std::numeric_limits<std::int64_t>::max()) {
        raise(ValueError(), Message() << "delay counters out of range: " << head_attr.c_str() << "="
                                      << (long long)head);
    }
    rolling::check_step(count, count_attr.c_str());
    const BufferView vx = instance_row(x, what, n);
    nb::object lagged = np::empty_f64((Py_ssize_t)n);
    double* out = np::f64_data(lagged);
    // The row at head's slot is the oldest one, written lag steps ago. With lag = 3 and head = 7
    // the slot is 1, and the row starts at element 1 * n.
    double* row = ring + rolling::slot(head, lag) * n;
    const double* in = vx.f64();
    for (std::int64_t i = 0; i < n; ++i) {
        // The old value has to be read before the next line overwrites it. Until lag rows have
        // been stored the answer is NaN: with lag = 2 the first two calls give NaN, and the third,
        // with count at 2, gives the first row.
        out[i] = count >= lag ? row[i] : __builtin_nan("");
        row[i] = in[i];
    }
    nb::setattr(self, head_attr.c_str(), nb::int_(head + 1));
    // The count stops at lag, since all it has to tell is whether the line is full.
    nb::setattr(self, count_attr.c_str(), nb::int_(count + 1 < lag ? count + 1 : lag));
    return lagged;
}

void delay_state(nb::handle self, const DelayLine& d, nb::dict state) {
    // Saved under the bare keys, with the ring copied so that later steps do not change the saved
    // state.
    state[d.ring] = nb::getattr(self, attr_of(d.ring).c_str()).attr("copy")();
    state[d.head] = nb::getattr(self, attr_of(d.head).c_str());
    state[d.count] = nb::getattr(self, attr_of(d.count).c_str());
}

DelayRestore::DelayRestore(nb::handle self, const DelayLine& d, nb::handle state)
    : self_(self), d_(d) {
    // The restore has three stages: the lookups here, the conversion in check, and the writes in
    // commit. A missing key raises here, and no stage before commit changes the instance, so an
    // owner can check several parts before it commits any of them.
    ring_ = state[d.ring];
    head_ = state[d.head];
    count_ = state[d.count];
}

void DelayRestore::check(std::int64_t lag) {
    nb::handle np_ = numpy();
    nb::object current = nb::getattr(self_, attr_of(d_.ring).c_str());
    // A copy of the current ring fixes the shape and element type of the result. The given ring is
    // then broadcast and cast into this copy, leaving the live one alone.
    staged_ = np_.attr("array")(np::owned_input(current), nb::arg("copy") = true);
    try {
        np_.attr("copyto")(staged_, np_.attr("broadcast_to")(ring_, current.attr("shape")),
                           nb::arg("casting") = "same_kind");
    } catch (nb::python_error& e) {
        // Only a wrong shape or type is reported again as a ValueError naming the key; other
        // errors pass through as they are.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        raise(ValueError(), Message() << "state key '" << d_.ring
                                      << "': cannot be restored into an array of shape "
                                      << current.attr("shape"));
    }
    h_ = state::restored_integer(d_.head, head_, st::Range::signed_counter);
    // The count may be at most lag, the value at which delay_step stops it. head may be negative,
    // as its slot is a remainder.
    c_ = state::restored_integer(d_.count, count_, st::Range::up_to_window, lag);
}

void DelayRestore::commit() const {
    // Relies on check having filled staged_, h_ and c_. The ring is written in place, so the array
    // object stays the same.
    numpy().attr("copyto")(nb::getattr(self_, attr_of(d_.ring).c_str()), staged_);
    nb::setattr(self_, attr_of(d_.head).c_str(), nb::int_(h_));
    nb::setattr(self_, attr_of(d_.count).c_str(), nb::int_(c_));
}

// ---------------------------------------------------------------- int32 buffers

Int32Buffer::Int32Buffer(nb::handle o, const char* what, int ndim) {
    if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) <
        0) {
        // Only a BufferError is reworded as a ValueError. An object without buffer support raises
        // something else, which is passed on unchanged.
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            raise(ValueError(), Message() << what << ": buffer is not writable and C-contiguous");
        }
        throw nb::python_error();
    }
    held_ = true;
    // The buffer protocol reads a missing format as unsigned bytes, "B". The byte-order marks
    // skipped next do not affect the element type.
    const char* f = view_.format ? view_.format : "B";
    while (*f == '@' || *f == '=' || *f == '<') ++f;
    // Accepts a single 32-bit signed integer: "i", or "l" where a C long has 4 bytes. "<i" passes,
    // while "ii" fails because the text must end after one letter. The address must also be a
    // multiple of 4 for reading through an int32 pointer.
    const bool ok = (f[0] == 'i' || (f[0] == 'l' && sizeof(long) == 4)) && f[1] == '\0' &&
                    view_.itemsize == 4 && ((std::uintptr_t)view_.buf % 4) == 0;
    if (!ok) {
        raise(ValueError(), Message() << "Buffer dtype mismatch for " << what
                                      << ": expected 'int32' but got '"
                                      << (view_.format ? view_.format : "B") << "'");
    }
    if (view_.ndim != ndim) {
        raise(ValueError(), Message() << "Buffer has wrong number of dimensions (expected "
                                      << (long long)ndim << ", got " << (long long)view_.ndim
                                      << ") for " << what);
    }
}

Int32Buffer::~Int32Buffer() {
    if (held_) PyBuffer_Release(&view_);
}

// ---------------------------------------------------------------- logged restore

namespace {
// The set_state methods made over a logged restore, kept for the life of the
// process: recover restores through the logged restore only when the class
// has not replaced its set_state.
std::vector<nb::object>& logged_setters() {
    static auto* made = new std::vector<nb::object>();
    return *made;
}
}  // namespace

void logged_state_methods(nb::module_& m, const char* q, nb::dict ns,
                          std::initializer_list<const char*> names, KeysOf keys, const char* module,
                          const char* event) {
    for (const char* name : names) {
        if (std::string_view(name) == "set_state") {
            nb::object set = method(
                m, q, name,
                [keys, module, event](nb::handle self, nb::handle s) {
                    (void)state::restore_logged(self, s, keys(self), module, event);
                },
                nb::arg("state").none());
            // The method object is remembered because recover recognises it by identity.
            logged_setters().push_back(set);
            ns[name] = set;
        } else if (std::string_view(name) == "recover") {
            ns[name] = method(
                m, q, name,
                [keys, module, event](nb::handle self, nb::handle utility) {
                    nb::object s = utility.attr("read")(nb::getattr(self, "_name"));
                    // None or anything that is not a mapping counts as no saved state: the method
                    // returns False and the instance stays as it is.
                    if (s.is_none() || !is_mapping(s)) return false;
                    // Taken from the type rather than the instance, since a lookup on the instance
                    // would give a bound method that is not identical to the recorded function.
                    nb::object set = nb::getattr(nb::handle(Py_TYPE(self.ptr())), "set_state");
                    for (const nb::object& own : logged_setters())
                        if (set.is(own))
                            return state::restore_logged(self, s, keys(self), module, event);
                    // Reached when the class has a set_state of its own, which is then used in
                    // place of the logged restore. True reports that a state was found and handed
                    // over.
                    nb::getattr(self, "set_state")(s);
                    return true;
                },
                nb::arg("utility").none());
        } else {
            raise(RuntimeError(), Message() << "no state method " << name);
        }
    }
}

// ---------------------------------------------------------------- columns resized

nb::object columns_resized(nb::handle old, nb::handle new_n, nb::handle fill, nb::handle dtype) {
    // Raises for a value without a length, such as a plain number, before it is converted to an
    // array.
    if (PyObject_Length(old.ptr()) < 0) throw nb::python_error();
    nb::object a = numpy().attr("asarray")(np::owned_input(old));
    nb::list dims = nb::steal<nb::list>(PySequence_List(a.attr("shape").ptr()));
    if (!dims.is_valid()) throw nb::python_error();
    // A value with a length need not make an array with an axis (a str, a
    // dict or a set makes a 0-dimensional one).
    if (dims.size() == 0)
        raise(PyExc_TypeError, Message()
                                   .lit("old must be an array with at least one axis, got ")
                                   .str(type_name_of(old)));
    const std::size_t last = dims.size() - 1;
    const Py_ssize_t cols = nb::cast<Py_ssize_t>(dims[last]);
    // Only the last extent changes, so the same code serves vectors and matrices.
    dims[last] = new_n;
    nb::object arr = numpy().attr("full")(nb::tuple(dims), fill, nb::arg("dtype") = dtype);
    // The smaller width is copied, so both directions work. From shape (4, 3) to 5 columns the
    // first 3 are copied and 2 keep the fill; to 2 columns only the first 2 are copied.
    nb::object k = nb::int_(std::min<Py_ssize_t>(cols, nb::cast<Py_ssize_t>(nb::int_(new_n))));
    nb::object upto = nb::make_tuple(nb::ellipsis(), nb::slice(nb::none(), k, nb::none()));
    arr[upto] = a[upto];
    return arr;
}

// ---------------------------------------------------------------- state made on first use

namespace {
// The (attribute, fill, dtype) of each array of `s`, and the (key,
// attribute, dtype) of each key.
void lazy_specs(const LazyState& s, nb::list* items, nb::list* specs) {
    for (const char* key : s.keys) {
        nb::str attr(attr_of(key).c_str());
        const st::ArrayDecl* a = st::find_array(s.layout, key);
        // An array is paired with numpy's scalar type and a counter with Python's int.
        nb::object dt = a ? numpy().attr(np::dtype_name(a->dtype)) : resolve("builtins.int");
        if (items) items->append(nb::make_tuple(nb::str(key), attr, dt));
        // Counters have no columns to resize, so they appear in items but not in specs. Either
        // list may be null when the caller does not need it.
        if (!a || !specs) continue;
        // Integer arrays get an integer fill and the others a float.
        nb::object fill = a->dtype == st::DType::i64 ? nb::object(nb::int_((long)a->resize_fill))
                                                     : nb::object(nb::float_(a->resize_fill));
        specs->append(nb::make_tuple(attr, fill, dt));
    }
}

void resize_specs(nb::handle self, nb::handle new_n, nb::handle specs) {
    // The new arrays and the output buffer are all made before the first attribute is set, so a
    // failure on the way leaves the instance at its old size.
    nb::list made;
    for (nb::handle spec : specs) {
        nb::object old = nb::getattr(self, nb::str(spec[0]));
        // None means the array has not been made yet; it stays None and is created later at the
        // size in force then.
        if (old.is_none()) continue;
        made.append(nb::make_tuple(spec[0], columns_resized(old, new_n, spec[1], spec[2])));
    }
    nb::object out = numpy().attr("empty")(new_n, nb::arg("dtype") = numpy().attr("float64"));
    for (nb::handle g : made) nb::setattr(self, nb::str(g[0]), g[1]);
    nb::setattr(self, "_output_buf", out);
    nb::setattr(self, "_n_alloc", new_n);
}
}  // namespace

void lazy_init(nb::handle self, const LazyState& s, nb::handle rows, nb::handle n_alloc) {
    // With a real capacity the state is made at once. A capacity of None or 0 leaves the arrays as
    // None for lazy_data to create, while counters start at 0 either way.
    if (!n_alloc.is_none() && truthy(n_alloc))
        return allocate(self, s.layout, s.keys, rows, n_alloc);
    for (const char* key : s.keys) {
        nb::setattr(self, attr_of(key).c_str(),
                    st::find_array(s.layout, key) ? nb::none() : nb::object(nb::int_(0)));
    }
}

void lazy_data(PyObject* self, const LazyState& s, std::int64_t rows, std::int64_t n, void** data,
               rotation::KeepAlive& keep) {
    nb::handle h(self);
    // The first key stands for all, as the arrays are created together; it therefore has to be an
    // array. Only the arrays are allocated here, so counters already set keep their values.
    if (nb::getattr(h, attr_of(s.keys[0]).c_str()).is_none())
        allocate(h, s.layout, s.array_keys(), nb::int_(rows), nb::int_(n));
    // Takes the first s.arrays keys to be the arrays, so LazyState has to list them ahead of the
    // counters, and data needs room for that many pointers.
    for (std::size_t k = 0; k < s.arrays; ++k)
        data[k] = instance_data(self, s.layout, s.keys[k], rows, n, keep);
}

void lazy_tables(nb::dict ns, const LazyState& s, bool resizes) {
    nb::list items, specs;
    lazy_specs(s, &items, &specs);
    // Class attributes that other methods read from the instance: lazy_get_state walks
    // _STATE_ITEMS, and lazy_resize uses _RESIZE_SPECS when it was given no LazyState.
    ns["_STATE_ITEMS"] = nb::tuple(items);
    if (resizes) ns["_RESIZE_SPECS"] = nb::tuple(specs);
}

nb::object lazy_get_state(nb::module_& m, const char* q) {
    return method(m, q, "get_state", [](nb::handle self) {
        nb::dict d;
        for (nb::handle item : nb::getattr(self, "_STATE_ITEMS")) {
            nb::object v = nb::getattr(self, nb::str(item[1]));
            // An array is copied, while None and plain integers, which have no copy method, are
            // stored as they are. A state saved before the first row thus holds None for its
            // arrays.
            d[item[0]] = (!v.is_none() && nb::hasattr(v, "copy")) ? v.attr("copy")() : v;
        }
        return d;
    });
}

nb::object lazy_resize(nb::module_& m, const char* q, const LazyState* s) {
    // With a LazyState the specs are worked out once and belong to the method. Without one they
    // are read from the instance at each call, so a subclass can supply its own _RESIZE_SPECS.
    nb::object fixed;
    if (s) {
        nb::list specs;
        lazy_specs(*s, nullptr, &specs);
        fixed = nb::tuple(specs);
    }
    return method(
        m, q, "resize",
        [fixed](nb::handle self, nb::handle new_n) {
            resize_specs(self, new_n,
                         fixed.is_valid() ? nb::handle(fixed)
                                          : nb::handle(nb::getattr(self, "_RESIZE_SPECS")));
        },
        nb::arg("new_N_alloc").none());
}

}  // namespace brindlecap::py::streaming
