/*
 * Provides the array holder, argument binder and builders that turn native statistic and scratch
 * kernels into Python functions, methods and classes. The builders attach these to a module or
 * operator class; when called later, the registered lambdas convert arguments to buffers, check
 * lengths and, in the inner loops, run the kernel with the interpreter lock released. A stat
 * family must be defined before its members are added, because a member is built by the factory
 * the family puts on the module. Scratch classes share one process-wide table, filled by
 * scratch_compute and searched by scratch_prepare, which leads from a compute object back to its
 * kernel and vectors.
 */
#include "brindlecap/py/xsec.hpp"

#include <string>
#include <vector>

#include "brindlecap/py/capi.hpp"
#include "brindlecap/py/numpy.hpp"

namespace brindlecap::py::xsec {

// The buffer record is copied and the source's flag cleared, so exactly one of the two objects
// releases the export.
Matrix::Matrix(Matrix&& o) noexcept : arr_(std::move(o.arr_)), view_(o.view_), held_(o.held_) {
    o.held_ = false;
}

Matrix& Matrix::operator=(Matrix&& o) noexcept {
    if (this != &o) {
        // The buffer already held is given back before view_ is overwritten, since the release
        // needs the old record.
        if (held_) PyBuffer_Release(&view_);
        arr_ = std::move(o.arr_);
        view_ = o.view_;
        held_ = o.held_;
        o.held_ = false;
    }
    return *this;
}

Matrix::~Matrix() {
    // The destructor body runs before the members are destroyed, so arr_ still refers to the array
    // while its export is released. A moved-from matrix has held_ false and skips this.
    if (held_) PyBuffer_Release(&view_);
}

// The numpy callables come from the toolkit's table, which is kept under the
// interpreter lock: never from a function-local static, whose first
// initialisation may import (and so let other threads run) while a second
// thread that holds the interpreter lock would wait on its guard for ever.
Matrix Matrix::convert(nb::handle o) {
    nb::object arr = np::f64_readable(o);  // aligned: the kernels load doubles from it
    // A read-only array would fail the PyBUF_WRITABLE request below, so it is replaced by a copy,
    // and writes through the matrix do not reach the read-only original.
    if (!nb::cast<bool>(arr.attr("flags").attr("writeable"))) arr = arr.attr("copy")();
    Matrix m;
    m.arr_ = arr;
    // The request demands row-major data without gaps; an array laid out otherwise is refused here
    // with numpy's own error.
    if (PyObject_GetBuffer(arr.ptr(), &m.view_,
                           PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) < 0) {
        throw nb::python_error();
    }
    // Set only after the request succeeded, because a release must be paired with a successful
    // PyObject_GetBuffer.
    m.held_ = true;
    return m;
}

Matrix Matrix::empty(Py_ssize_t rows, Py_ssize_t cols) {
    // numpy.empty does not initialise its memory, so a caller has to write an element before
    // reading it.
    return convert(cached("numpy.empty")(nb::make_tuple(rows, cols),
                                         nb::arg("dtype") = cached("numpy.float64")));
}

// Binds a call as a Python def would and returns one object per name, in the order of names.
// Positional arguments fill the front, keywords fill by name, and defaults fill what is left. The
// defaults tuple belongs to the trailing names, so it must hold total minus required entries.
std::vector<nb::object> bind_arguments(const char* fn, std::initializer_list<const char*> names,
                                       int required, nb::tuple defaults, nb::args args,
                                       nb::kwargs kwargs) {
    const int total = (int)names.size();
    const int given = (int)args.size();
    // The count reported is that of the positional arguments alone, even when keywords were passed
    // as well.
    auto count_error = [&](const char* how, int n) {
        raise(TypeError(), Message() << fn << "() takes " << how << " " << (long long)n
                                     << " positional argument" << (n == 1 ? "" : "s") << " ("
                                     << (long long)given << " given)");
    };
    // Checked before the copy loop, which would otherwise write past the end of out.
    if (given > total) count_error(total == required ? "exactly" : "at most", total);
    std::vector<nb::object> out((std::size_t)total);
    for (int i = 0; i < given; ++i) out[(std::size_t)i] = nb::borrow(args[(std::size_t)i]);
    for (auto [k, v] : kwargs) {
        // The index stays -1 when no name matches, which is how an unexpected keyword is told
        // apart from one at position 0.
        int idx = -1, i = 0;
        for (const char* n : names) {
            if (nb::str(n).equal(k)) idx = i;
            ++i;
        }
        if (idx < 0) {
            raise(TypeError(), Message()
                                   << fn << "() got an unexpected keyword argument " << Repr{k});
        }
        // A slot that is already filled means the same parameter came by position and by keyword.
        if (out[(std::size_t)idx].is_valid()) {
            raise(TypeError(),
                  Message() << fn << "() got multiple values for keyword argument " << Repr{k});
        }
        out[(std::size_t)idx] = nb::borrow(v);
    }
    for (int i = 0; i < total; ++i) {
        if (out[(std::size_t)i].is_valid()) continue;
        // Missing parameters are found in order, so the first empty slot below required raises
        // before any default is used.
        if (i < required) count_error(total == required ? "exactly" : "at least", required);
        // With three names and two required, slot 2 takes defaults[0].
        out[(std::size_t)i] = nb::borrow(defaults[(std::size_t)(i - required)]);
    }
    return out;
}

// Collects the two inputs, their masks, the combined mask and the output as typed buffers. Lengths
// are checked against n only when n is positive; for zero or less no element is read, so buffers
// of any length pass.
MaskedPair MaskedPair::take(nb::handle args, nb::handle nan_masks, nb::handle combined,
                            nb::handle output_buf, nb::handle n_obj) {
    MaskedPair p;
    p.a = elementwise::f64(elementwise::item(args, 0), "args[0]");
    p.b = elementwise::f64(elementwise::item(args, 1), "args[1]");
    p.missing_a = elementwise::u8(elementwise::item(nan_masks, 0), "nan_masks[0]");
    p.missing_b = elementwise::u8(elementwise::item(nan_masks, 1), "nan_masks[1]");
    p.outside = elementwise::u8(combined, "combined_nan_mask");
    p.out = elementwise::f64(output_buf, "output_buf");
    p.n = elementwise::ssize_of(n_obj);
    if (p.n > 0) {
        elementwise::require_length(p.a, p.n, "args[0]");
        elementwise::require_length(p.b, p.n, "args[1]");
        elementwise::require_length(p.missing_a, p.n, "nan_masks[0]");
        elementwise::require_length(p.missing_b, p.n, "nan_masks[1]");
        elementwise::require_length(p.outside, p.n, "combined_nan_mask");
        elementwise::require_length(p.out, p.n, "output_buf");
    }
    return p;
}

// Builds a boolean array that is true where all three masks are zero, and reports through the
// optional pointer whether at least one element is true. With masks 0,1,0 and 0,0,0 and 0,0,1 the
// result is true, false, false.
nb::object MaskedPair::active(bool* any) const {
    nb::object np = import("numpy");
    // A negative n gives an empty array, in step with the loop below, which then does not run.
    nb::object arr = np.attr("empty")(n < 0 ? 0 : n, nb::arg("dtype") = np.attr("bool_"));
    // The new array is filled through a byte view of its own storage, so arr itself carries the
    // result.
    elementwise::Buffer act = elementwise::u8(arr, "active");
    bool seen = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const bool on = missing_a.u8()[i] == 0 && missing_b.u8()[i] == 0 && outside.u8()[i] == 0;
        act.u8()[i] = on ? 1 : 0;
        seen = seen || on;
    }
    if (any) *any = seen;
    return arr;
}

// Converts first and checks the dimensions afterwards, so input that cannot be converted raises
// the conversion's error and not the one about shape.
Matrix batch_matrix(nb::handle data, const char* op_name) {
    Matrix m = Matrix::convert(data);
    if (m.ndim() != 2) {
        raise(ValueError(), std::string(op_name) + " batch input must be a 2D matrix");
    }
    return m;
}

// Adds a batch_reference method that forwards to a Python function looked up by module and name.
// The lookup happens at each call, so the reference module is not imported when the class is
// defined.
void batch_reference(elementwise::OperatorClass& c, const char* module, const char* func,
                     int n_data, const char* const* names) {
    static const char* const kOne[] = {"data"};
    static const char* const kMany[] = {"data_x", "data_y", "data_z"};
    // Null names select the defaults: data for a single input, otherwise data_x, data_y and so on,
    // of which the first n_data are used.
    if (!names) names = n_data == 1 ? kOne : kMany;
    // The lambda keeps the two pointers and not copies of the text, so module and func must stay
    // valid as long as the method does, as string literals do.
    auto call = [module, func](nb::handle self, std::initializer_list<nb::handle> data) {
        nb::object fn = nb::getattr(import(module), func);
        nb::list args;
        // The instance is passed as the first positional argument, ahead of the data.
        args.append(self);
        for (nb::handle d : data) args.append(d);
        PyObject* r = PyObject_CallObject(fn.ptr(), nb::tuple(args).ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    };
    if (n_data == 1) {
        c.method(
            "batch_reference",
            [call](nb::handle self, nb::handle data) { return call(self, {data}); },
            nb::arg(names[0]).none());
    } else if (n_data == 2) {
        c.method(
            "batch_reference",
            [call](nb::handle self, nb::handle x, nb::handle y) { return call(self, {x, y}); },
            nb::arg(names[0]).none(), nb::arg(names[1]).none());
    } else {
        // Any n_data other than 1 or 2 ends up here and registers three inputs.
        c.method(
            "batch_reference",
            [call](nb::handle self, nb::handle x, nb::handle y, nb::handle z) {
                return call(self, {x, y, z});
            },
            nb::arg(names[0]).none(), nb::arg(names[1]).none(), nb::arg(names[2]).none());
    }
}

// Adds an __init__ that takes N_alloc, one float parameter and further keywords. The float is
// stored under the parameter's name with an underscore in front, so a parameter called alpha
// becomes the attribute _alpha.
void float_init(elementwise::OperatorClass& c, const char* p1, double d1) {
    // The attribute name is built once and captured as a string by value, because the lambda
    // outlives this function.
    const std::string a1 = std::string("_") + p1;
    c.method(
        "__init__",
        [a1](nb::handle self, nb::handle n_alloc, nb::handle v1, nb::kwargs kwargs) {
            // The base initialiser runs first and receives the remaining keywords; if it raises,
            // the parameter attribute is not set.
            elementwise::init_base(self, n_alloc, kwargs);
            nb::setattr(self, a1.c_str(), elementwise::py_float(v1));
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg(p1).none() = d1, nb::arg("kwargs"));
}

// The two-parameter form sets its attributes in order after the base initialiser, so a second
// value that fails conversion leaves the first one already stored.
void float_init(elementwise::OperatorClass& c, const char* p1, double d1, const char* p2,
                double d2) {
    const std::string a1 = std::string("_") + p1, a2 = std::string("_") + p2;
    c.method(
        "__init__",
        [a1, a2](nb::handle self, nb::handle n_alloc, nb::handle v1, nb::handle v2,
                 nb::kwargs kwargs) {
            elementwise::init_base(self, n_alloc, kwargs);
            nb::setattr(self, a1.c_str(), elementwise::py_float(v1));
            nb::setattr(self, a2.c_str(), elementwise::py_float(v2));
        },
        nb::arg("N_alloc").none() = nb::none(), nb::arg(p1).none() = d1, nb::arg(p2).none() = d2,
        nb::arg("kwargs"));
}

namespace {
[[noreturn]] void bad_index(int which, int count) {
    raise(ValueError(), Message() << "statistic index " << (long long)which
                                  << " is not one of this family's 0.." << (long long)(count - 1));
}
}  // namespace

// Puts three things on the module: the inner function that runs a row kernel, a shared
// batch_reference, and a factory that makes one class per statistic. The suffixes array must hold
// at least f.count entries.
void define_stat_family(nb::module_& m, const StatFamily& f, const char* const* suffixes) {
    nb::list sl;
    for (int i = 0; i < f.count; ++i) sl.append(nb::str(suffixes[i]));
    m.attr("_BATCH_REFERENCE_SUFFIXES_1") = nb::tuple(sl);
    // The lambdas below capture this pointer, so the family must live as long as the module's
    // functions, in practice in static storage.
    const StatFamily* fp = &f;
    m.def(
        "_compute_inner_1",
        [fp](nb::handle args, nb::handle output_buf, nb::handle which_obj, nb::handle n_obj) {
            const int which = elementwise::int32_of(which_obj);
            const Py_ssize_t n = elementwise::ssize_of(n_obj);
            elementwise::Buffer x = elementwise::f64(elementwise::item(args, 0), "args[0]");
            elementwise::Buffer out = elementwise::f64(output_buf, "output_buf");
            // The index is checked before the early return for n, so a bad statistic raises even
            // for an empty row.
            if (which < 0 || which >= fp->count) bad_index(which, fp->count);
            if (n <= 0) return 0;
            elementwise::require_length(x, n, "args[0]");
            elementwise::require_length(out, n, "output_buf");
            // Scratch space is sized to the row only for statistics that ask for it; the others
            // request none.
            Scratch s(fp->needs_scratch(which) ? (std::size_t)n : 0);
            // Failed allocation is reported as the return value 1, not as an exception; success
            // and an empty row both return 0.
            if (!s.ok()) return 1;
            {
                // Only raw pointers and plain numbers are used inside this scope, since Python
                // objects must not be touched without the interpreter lock.
                nb::gil_scoped_release nogil;
                fp->row(x.f64(), out.f64(), n, which, s.d());
            }
            return 0;
        },
        nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("which").none(),
        nb::arg("N").none());
    // A plain function object that binds as a method, as a def at module level
    // would: it is every member's batch_reference.
    nb::object ref_impl = nb::cpp_function(
        [fp](nb::handle self, nb::handle data) {
            // The suffix is read from the instance at call time, which lets one function serve
            // every class of the family: a suffix of x resolves to batch_reference_x.
            nb::object suffix = nb::getattr(self, "_batch_reference_suffix");
            nb::object name = nb::str("batch_reference_{}").attr("format")(suffix);
            nb::object fn = nb::getattr(import(fp->reference_module), name);
            return fn(self, data);
        },
        nb::arg("self").none(), nb::arg("data").none());
    m.attr("_batch_reference_1") = elementwise::function_with_defaults(
        m, "_batch_reference_1", "_batch_reference_1", {"self", "data"}, ref_impl, nb::tuple());
    nb::handle module = m;
    m.def(
        f.factory_name,
        [module, fp](nb::handle class_name, nb::handle rotation_name, nb::handle which) {
            nb::object suffixes_t = nb::getattr(module, "_BATCH_REFERENCE_SUFFIXES_1");
            const Py_ssize_t w = elementwise::ssize_of(which);
            // A negative index would count from the end of the suffixes and
            // give a class whose statistic does not exist.
            if (w < 0) raise(IndexError(), "tuple index out of range");
            // An index past the end is left to this lookup; only the negative case needs the check
            // above.
            nb::object suffix = elementwise::item(suffixes_t, w);
            std::string qual = std::string(fp->factory_name) + ".<locals>.compute";
            std::string mod(fp->module_name);
            nb::object impl = nb::cpp_function(
                [mod](nb::handle, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
                      nb::handle n, nb::handle which_arg) {
                    // The inner function is fetched from the module at each call, so a replacement
                    // assigned to the module attribute takes effect for classes already made.
                    nb::object fn = module_attr(mod.c_str(), "_compute_inner_1");
                    return fn(args, output_buf, which_arg, n);
                },
                nb::name("compute"), nb::arg("self").none(), nb::arg("args").none(),
                nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
                nb::arg("output_buf").none(), nb::arg("N").none(), nb::arg("_which").none());
            // The statistic index becomes the default of the trailing _which parameter. That is
            // how each class remembers its statistic while callers pass only the usual compute
            // arguments.
            nb::object compute = elementwise::function_with_defaults(
                module, qual.c_str(), "compute",
                {"self", "args", "nan_masks", "combined_nan_mask", "output_buf", "N", "_which"},
                impl, nb::make_tuple(which));
            // The kernel is registered for this very function object, which is then placed in the
            // class namespace; wrapping or replacing it afterwards would leave the class with an
            // unregistered compute.
            rotation::register_native(compute, fp->kernel());
            nb::dict ns;
            ns["__module__"] = nb::getattr(module, "__name__");
            ns["_name"] = rotation_name;
            ns["arity"] = 1;
            ns["compute"] = compute;
            ns["batch_reference"] = nb::getattr(module, "_batch_reference_1");
            ns["_batch_reference_suffix"] = suffix;
            return elementwise::make_type(class_name, nb::make_tuple(elementwise::rotation_base()),
                                          ns);
        },
        nb::arg("class_name").none(), nb::arg("rotation_name").none(), nb::arg("which").none());
}

// Makes one class through the family's factory and stores it under its own name, which also serves
// as the rotation name. It needs define_stat_family to have run on the same module.
void add_stat_member(nb::module_& m, const StatFamily& f, const char* name, int which) {
    nb::object factory = m.attr(f.factory_name);
    m.attr(name) = factory(nb::str(name), nb::str(name), which);
}

nb::object group_reference(nb::handle m, const char* qualname, const char* module,
                           const char* name) {
    // Both names are copied into strings that the lambda owns, so the caller's pointers need not
    // outlive this call.
    std::string mod(module), fn(name);
    return method(
        m, qualname, "batch_reference",
        [mod, fn](nb::handle self, nb::args matrices) {
            nb::object runner = nb::getattr(import(mod.c_str()), fn.c_str());
            // The matrices arrive as variadic arguments but are handed on as a single tuple.
            return runner(self, matrices);
        },
        nb::arg("matrices"));
}

// Registers a module function that runs one kernel over up to three input rows. The two extra
// float parameters appear in the Python signature only when both names are given.
void define_group_selector(nb::module_& m, const char* name, int arity, GroupRun run,
                           const char* doc, const char* p1, double d1, const char* p2, double d2) {
    auto body = [arity, run](nb::handle args, nb::handle output_buf, nb::handle which_obj,
                             nb::handle n_obj, double a, double b) {
        const int which = elementwise::int32_of(which_obj);
        const Py_ssize_t n = elementwise::ssize_of(n_obj);
        // Room for three inputs, so arity must not exceed 3. The buffers stay alive until the
        // kernel has returned, which keeps the pointers in ptrs valid.
        elementwise::Buffer in[3];
        for (int i = 0; i < arity; ++i) {
            in[i] = elementwise::f64(elementwise::item(args, i), "args");
        }
        elementwise::Buffer out = elementwise::f64(output_buf, "output_buf");
        // A negative length is an error here, unlike in the stat family, while zero goes on to the
        // kernel.
        if (n < 0) raise(ValueError(), "negative dimensions are not allowed");
        const double* ptrs[3] = {};
        for (int i = 0; i < arity; ++i) {
            elementwise::require_length(in[i], n, "args");
            ptrs[i] = in[i].f64();
        }
        elementwise::require_length(out, n, "output_buf");
        int rc;
        {
            nb::gil_scoped_release nogil;
            rc = run(ptrs, out.f64(), n, which, a, b);
        }
        // The index is not checked beforehand: the kernel signals an unknown statistic with a
        // negative code, which is raised only once the interpreter lock is held again.
        if (rc < 0) {
            raise(ValueError(),
                  Message() << "statistic index " << (long long)which << " has no kernel here");
        }
        rotation::raise_if_no_memory(rc);
        return 0;
    };
    if (p1 && p2) {
        m.def(name, body, nb::arg("args").none(), nb::arg("output_buf").none(),
              nb::arg("which").none(), nb::arg("N").none(), nb::arg(p1) = d1, nb::arg(p2) = d2,
              doc);
    } else {
        m.def(
            name,
            [body](nb::handle args, nb::handle out, nb::handle which, nb::handle n) {
                // Without named parameters the kernel still receives its two floats, both as 0.0.
                return body(args, out, which, n, 0.0, 0.0);
            },
            nb::arg("args").none(), nb::arg("output_buf").none(), nb::arg("which").none(),
            nb::arg("N").none(), doc);
    }
}

// Gives each scratch attribute an array of length zero, so the attributes exist from the start and
// the first positive N makes ensure_scratch replace them.
void init_scratch(nb::handle self, std::span<const ScratchVec> vecs) {
    nb::object np = import("numpy");
    for (const ScratchVec& v : vecs) {
        nb::setattr(self, v.attr, np.attr("empty")(0, nb::arg("dtype") = np.attr(v.dtype)));
    }
}

namespace {

// What a scratch class's native form runs with: the kernel its compute runs
// and the vectors its _ensure_scratch grows.
struct ScratchKernel {
    // A copy of the inner kernel whose hooks scratch_compute adjusts; inner keeps pointing at the
    // original, so its own prepare can still be reached.
    rotation::NativeKernel native;
    const rotation::NativeKernel* inner;
    std::span<const ScratchVec> vecs;
    nb::object compute;  // held: its address keys the table
};

// Registered scratch computes, made at import with the interpreter lock held
// and never removed.
std::vector<const ScratchKernel*>& scratch_kernels() {
    // Allocated once and not destroyed, so no destructor runs for it at process exit, when the
    // interpreter may be gone.
    static auto* v = new std::vector<const ScratchKernel*>();
    return *v;
}

const char* const kEnsureScratch[] = {"_ensure_scratch"};

// A numpy array of numpy's own type, whose length runs no Python code.
bool plain_array(PyObject* v) {
    // Classes written in Python carry the heap-type flag, so an ndarray subclass that could define
    // its own __len__ is turned away.
    return np::is_array(v) && !PyType_HasFeature(Py_TYPE(v), Py_TPFLAGS_HEAPTYPE);
}

PyObject* compute_name() {
    static PyObject* s = PyUnicode_InternFromString("compute");  // kept for the process
    return s;
}

// The package's _ensure_scratch(N) on `self`, natively: when the first
// vector holds fewer than N entries every vector is replaced by a new array
// of N. `keep` notes whether a later call could do anything without Python
// code running first (a vector read through a descriptor, or still short).
void ensure_scratch(nb::handle self, std::span<const ScratchVec> vecs, Py_ssize_t n,
                    rotation::KeepAlive& keep) {
    // A negative N counts as 0, which any length satisfies, so nothing is replaced.
    const std::size_t want = (std::size_t)(n < 0 ? 0 : n);
    nb::object key = nb::steal(PyUnicode_InternFromString(vecs[0].attr));
    if (!key.is_valid()) throw nb::python_error();
    auto first_len = [&](bool note) {
        if (PyObject* quiet = elementwise::quiet_lookup(self.ptr(), key.ptr(), &plain_array))
            return nb::len(quiet);
        if (note) keep.note_python();
        return nb::len(nb::getattr(self, key));
    };
    // Only the first vector is measured; the others are taken to have the same length because they
    // are replaced together. With 100 entries, N = 100 changes nothing and N = 101 replaces them
    // all.
    if (first_len(true) >= want) return;
    nb::object np = import("numpy");
    // All new arrays are made before the first is assigned, so a failed allocation leaves the old
    // set in place.
    std::vector<nb::object> made;
    for (const ScratchVec& v : vecs) {
        made.push_back(np.attr("empty")(n, nb::arg("dtype") = np.attr(v.dtype)));
    }
    for (std::size_t i = 0; i < vecs.size(); ++i) nb::setattr(self, vecs[i].attr, made[i]);
    // Measured again because a descriptor or a custom __setattr__ may not have stored the new
    // array; a vector that is still short would need replacing again on a later call.
    if (first_len(true) < want) keep.note_python();
}

bool scratch_prepare(PyObject* self, const rotation::KernelParams& bound,
                     rotation::KernelParams& kp, rotation::KeepAlive& keep) {
    return elementwise::prepare_guard([&] {
        // The compute the instance resolves is a registered one (the kernel
        // stands for it).
        PyObject* compute = capi::type_lookup(Py_TYPE(self), compute_name());
        const ScratchKernel* sk = nullptr;
        // Matched by object address, so a subclass that overrides compute does not pick up its
        // parent's kernel.
        for (const ScratchKernel* k : scratch_kernels())
            if (k->compute.ptr() == compute) sk = k;
        if (!sk) raise(RuntimeError(), "scratch compute not registered");
        // The size is the instance's allocated capacity, whereas the Python compute uses the N of
        // each call.
        nb::object n_alloc = nb::getattr(nb::handle(self), "_n_alloc");
        ensure_scratch(nb::handle(self), sk->vecs, elementwise::ssize_of(n_alloc), keep);
        // The inner kernel's own preparation comes after the vectors have been grown, so it finds
        // them at full size. A false result means that a Python error is already set.
        if (sk->inner->prepare && !sk->inner->prepare(self, bound, kp, keep))
            throw nb::python_error();
    });
}

}  // namespace

nb::object ensure_scratch_method(nb::handle m, const char* qualname,
                                 std::span<const ScratchVec> vecs) {
    return method(
        m, qualname, "_ensure_scratch",
        [vecs](nb::handle self, nb::handle n_obj) {
            // The Python method has no use for the notes on later calls, so they go to a local
            // object that is dropped.
            rotation::KeepAlive unused;
            ensure_scratch(self, vecs, elementwise::ssize_of(n_obj), unused);
        },
        nb::arg("N").none());
}

// Builds the compute method of a scratch class and registers its native form. The kernel and the
// storage behind vecs are kept by pointer, so both must last for the process.
nb::object scratch_compute(nb::handle m, const char* qualname, const rotation::NativeKernel* kernel,
                           int arity, std::span<const ScratchVec> vecs) {
    nb::object compute = method(
        m, qualname, "compute",
        [kernel, arity](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle,
                        nb::handle output_buf, nb::handle n) {
            // Called through the attribute, so a subclass's own _ensure_scratch is respected, and
            // called before the kernel, which may use the vectors.
            nb::getattr(self, "_ensure_scratch")(n);
            return elementwise::kernel_compute(kernel, arity, false, self, args, nan_masks,
                                               output_buf, n);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    if (kernel->after || !kernel->stands_for.empty())
        raise(RuntimeError(), "a scratch kernel takes no after hook or methods of its own");
    // The table and the native registration both keep pointers into this object, so it is not
    // freed.
    auto* sk = new ScratchKernel{*kernel, kernel, vecs, compute};  // kept for the process
    sk->native.prepare = &scratch_prepare;
    sk->native.stands_for = kEnsureScratch;
    // A kernel without a step of its own gets same_params, so the native form is not left with a
    // null step.
    sk->native.step = kernel->step ? kernel->step : &rotation::same_params;
    sk->native.reads_capacity = true;
    scratch_kernels().push_back(sk);
    rotation::register_native(compute, &sk->native);
    return compute;
}

nb::object default_context(nb::handle first) {
    nb::object np = import("numpy");
    nb::object arr = np.attr("asarray")(np::owned_input(first));
    nb::object shape = arr.attr("shape");
    // A zero-dimensional input has an empty shape and raises IndexError here.
    nb::object n = shape[0];
    nb::object ns = resolve("types.SimpleNamespace");
    nb::object mask = np.attr("ones")(nb::make_tuple(1, n), nb::arg("dtype") = np.attr("float64"));
    return ns(nb::arg("universe_mask") = mask, nb::arg("current_day_index") = 0);
}

nb::object define_default_context_base(nb::module_& m) {
    const char* q = "_DefaultContextRotation";
    nb::dict ns = elementwise::class_namespace(m);
    ns["__call__"] = method(
        m, q, "__call__",
        [](nb::handle self, nb::args args, nb::handle context) {
            nb::object ctx = nb::borrow(context);
            // A default is made only when there is an input to take its size from; a call without
            // positional arguments passes None on.
            if (ctx.is_none() && args.size() > 0) ctx = default_context(args[0]);
            // The base class's __call__ is taken from the class and given self explicitly, since
            // looking it up on the instance would find this method again and recurse.
            nb::object call = nb::getattr(elementwise::rotation_base(), "__call__");
            nb::list full;
            full.append(self);
            for (nb::handle a : args) full.append(a);
            nb::dict kw;
            kw["context"] = ctx;
            PyObject* r = PyObject_Call(call.ptr(), nb::tuple(full).ptr(), kw.ptr());
            if (!r) throw nb::python_error();
            return nb::steal(r);
        },
        nb::arg("args"), nb::kw_only(), nb::arg("context").none() = nb::none());
    rotation::register_forwarding_call(ns["__call__"]);
    nb::object cls =
        elementwise::make_type(nb::str(q), nb::make_tuple(elementwise::rotation_base()), ns);
    m.attr(q) = cls;
    return cls;
}

}  // namespace brindlecap::py::xsec
