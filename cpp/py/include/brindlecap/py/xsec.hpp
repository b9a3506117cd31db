#pragma once
// Pieces shared by the cross-sectional and group operator modules: whole
// matrices taken for a batch function, the batch_reference methods that hand
// whole matrices to a reference module, and the scratch of one row call.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py::xsec {

// A C-contiguous, writable float64 array held for the duration of a call.
class BRINDLECAP_PY_API Matrix {
  public:
    Matrix() = default;
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
    Matrix(Matrix&& o) noexcept;
    Matrix& operator=(Matrix&& o) noexcept;
    ~Matrix();

    // numpy.ascontiguousarray(o, dtype=float64), copied when not writeable.
    static Matrix convert(nb::handle o);
    // A new uninitialised rows x cols float64 matrix.
    static Matrix empty(Py_ssize_t rows, Py_ssize_t cols);

    const nb::object& array() const { return arr_; }
    int ndim() const { return (int)view_.ndim; }
    Py_ssize_t dim(int i) const { return view_.shape[i]; }
    double* data() const { return static_cast<double*>(view_.buf); }

  private:
    nb::object arr_;
    Py_buffer view_{};
    bool held_ = false;
};

// Per-call scratch of a row kernel from the native heap: all or nothing.
class Scratch {
  public:
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    explicit Scratch(std::size_t n_doubles, std::size_t n_ints = 0) noexcept {
        const std::size_t n_d = n_doubles ? n_doubles : 1, n_i = n_ints ? n_ints : 1;
        d_ = static_cast<double*>(std::malloc(n_d * sizeof(double)));
        i_ = static_cast<std::int64_t*>(std::malloc(n_i * sizeof(std::int64_t)));
    }
    ~Scratch() {
        std::free(d_);
        std::free(i_);
    }
    bool ok() const noexcept { return d_ && i_; }
    double* d() const noexcept { return d_; }
    std::int64_t* i() const noexcept { return i_; }

  private:
    double* d_ = nullptr;
    std::int64_t* i_ = nullptr;
};

// Binds the arguments of a module function with `names` (the first
// `required` of them required, the rest taking `defaults` in order) as the
// interpreter's generated argument parsing does, with its messages:
// "<fn>() takes exactly|at least|at most <n> positional argument[s] (<m>
// given)", "<fn>() got an unexpected keyword argument '<k>'" and "<fn>() got
// multiple values for keyword argument '<k>'".
BRINDLECAP_PY_API std::vector<nb::object> bind_arguments(const char* fn,
                                                         std::initializer_list<const char*> names,
                                                         int required, nb::tuple defaults,
                                                         nb::args args, nb::kwargs kwargs);

// The buffers of a two-input compute that reads the NaN masks and the
// universe complement: both inputs, their masks, the combined mask and the
// output, each checked against N (N <= 0 checks nothing).
struct BRINDLECAP_PY_API MaskedPair {
    elementwise::Buffer a, b, missing_a, missing_b, outside, out;
    Py_ssize_t n = 0;

    static MaskedPair take(nb::handle args, nb::handle nan_masks, nb::handle combined,
                           nb::handle output_buf, nb::handle n_obj);
    // A new numpy bool array of N entries: true where both inputs are present
    // and the column is inside the universe; *any tells whether one is.
    nb::object active(bool* any) const;
};

// The input of a whole-matrix batch function: converted, and refused with
// ValueError("<op_name> batch input must be a 2D matrix") unless it has two
// dimensions.
BRINDLECAP_PY_API Matrix batch_matrix(nb::handle data, const char* op_name);

// The body of a whole-matrix function: the input converted and refused unless
// two-dimensional (batch_matrix), a new output of its shape, and
// `rows(in, out, rows, cols)` run without the interpreter lock.
template <class F>
nb::object batch_rows(nb::handle data, const char* op_name, F&& rows) {
    Matrix x = batch_matrix(data, op_name);
    const Py_ssize_t r = x.dim(0), c = x.dim(1);
    Matrix out = Matrix::empty(r, c);
    {
        nb::gil_scoped_release nogil;
        rows(x.data(), out.data(), (std::int64_t)r, (std::int64_t)c);
    }
    return out.array();
}

// Adds batch_reference(self, <data names...>) to an operator class: it imports
// `func` from `module` at every call and returns its result for (self, data...).
// `names` gives the data parameters' names (default: data, or data_x, data_y
// [, data_z]).
BRINDLECAP_PY_API void batch_reference(elementwise::OperatorClass& c, const char* module,
                                       const char* func, int n_data = 1,
                                       const char* const* names = nullptr);

// __init__(self, N_alloc=None, <p1>=d1[, <p2>=d2], **kwargs): runs the base
// constructor first, then stores float(<p>) as `_<p>` for each parameter.
BRINDLECAP_PY_API void float_init(elementwise::OperatorClass& c, const char* p1, double d1);
BRINDLECAP_PY_API void float_init(elementwise::OperatorClass& c, const char* p1, double d1,
                                  const char* p2, double d2);

// The context an operator called without one gets: a SimpleNamespace whose
// universe_mask is a (1, n) float64 array of ones (n the first axis of the
// first data input) and whose current_day_index is 0.
BRINDLECAP_PY_API nb::object default_context(nb::handle first);

// _DefaultContextRotation: a RotationBase subclass whose __call__(*args,
// context=None) supplies the default context when none is given (and a data
// input is) and then runs RotationBase.__call__. Defined as module attribute.
BRINDLECAP_PY_API nb::object define_default_context_base(nb::module_& m);

// An index-selecting family of one-input row statistics: a factory
// `factory(class_name, rotation_name, which)` making classes of one base,
// RotationBase, whose compute(..., _which=which) calls the module's
// `_compute_inner_1(args, output_buf, which, N)`, whose batch_reference is the
// module's `_batch_reference_1` (the reference module's function
// "batch_reference_" + the class's `_batch_reference_suffix`), and the tuple
// `_BATCH_REFERENCE_SUFFIXES_1`. An index outside the family is refused by
// the factory (IndexError) and by `_compute_inner_1` (ValueError), so no class
// can leave its output row unwritten.
struct StatFamily {
    const char* module_name;
    const char* factory_name;
    const char* reference_module;
    int count;
    bool (*needs_scratch)(int which);
    // Runs the statistic `which` on one row; scratch holds n values when
    // needs_scratch says so.
    void (*row)(const double* x, double* out, std::int64_t n, int which, double* scratch);
    const rotation::NativeKernel* (*kernel)();
};

BRINDLECAP_PY_API void define_stat_family(nb::module_& m, const StatFamily& family,
                                          const char* const* suffixes);
// Makes the member `name` (class name and rotation name) with index `which`.
BRINDLECAP_PY_API void add_stat_member(nb::module_& m, const StatFamily& family, const char* name,
                                       int which);

// The native form of a member of an index-selecting family of `Count`
// statistics: the index is read as the compute's bound default and checked
// against the family; the row runs `Row` with per-call scratch of n values
// when `Needs` says the statistic sorts.
template <int Count, bool (*Needs)(int),
          void (*Row)(const double*, double*, std::int64_t, int, double*)>
struct IndexedStat {
    struct Member : ops::RowOperator<1, elementwise::IndexParams> {
        static int run(const Params& p, const ops::KernelIO& io) noexcept {
            Scratch s(Needs(p.which) ? io.n : 0);
            if (!s.ok()) return 1;
            Row(io.args[0], io.out, (std::int64_t)io.n, p.which, s.d());
            return 0;
        }
    };
    static bool prepare(PyObject* self, const rotation::KernelParams& bound,
                        rotation::KernelParams& kp, rotation::KeepAlive& keep) {
        if (!elementwise::prepare_bound_index(self, bound, kp, keep)) return false;
        const int which = ops::params_as<elementwise::IndexParams>(kp).which;
        if (which < 0 || which >= Count) {
            PyErr_Format(PyExc_ValueError, "statistic index %d is not one of this family's 0..%d",
                         which, Count - 1);
            return false;
        }
        return true;
    }
    static const rotation::NativeKernel* kernel() { return rotation::native<Member>({}, &prepare); }
};

// ------------------------------------------------------------ group operators

// batch_reference(self, *matrices) returning runner(self, matrices), the
// runner `name` imported from `module` at every call.
BRINDLECAP_PY_API nb::object group_reference(nb::handle m, const char* qualname, const char* module,
                                             const char* name);

// A kernel selector selector(args, output_buf, which, N[, p1=d1, p2=d2]):
// `which` to a 32-bit integer and N to a size, the first `arity` args and the
// output as float64 buffers of at least N entries, then `run` (with the
// interpreter lock released). `run` returns 0, ops::kStatusNoMemory for a
// scratch failure (MemoryError), or -1 for an index it has no statistic for
// (ValueError, the output untouched: a selector never returns a row it did
// not write).
using GroupRun = int (*)(const double* const* in, double* out, std::int64_t n, int which, double p1,
                         double p2);
BRINDLECAP_PY_API void define_group_selector(nb::module_& m, const char* name, int arity,
                                             GroupRun run, const char* doc,
                                             const char* p1 = nullptr, double d1 = 0.0,
                                             const char* p2 = nullptr, double d2 = 0.0);

// A class made at import, bound as module attribute (see classes.hpp).
using classes::define_class;

// A prepare step filling the parameter struct P from instance attributes
// (read at every call, as the classes whose statistic or scale lives in a
// class or unconverted attribute require).
template <class P, void (*Read)(nb::handle, P&)>
bool prepare_read(PyObject* self, const rotation::KernelParams&, rotation::KernelParams& kp,
                  rotation::KeepAlive&) {
    return elementwise::prepare_guard([&] { Read(nb::handle(self), ops::params_as<P>(kp)); });
}

// The same for parameters read with elementwise::param_attr, so that a
// kernel given rotation::same_params as its step runs its rows without the
// interpreter lock while no read runs Python code.
template <class P, void (*Read)(nb::handle, P&, rotation::KeepAlive&)>
bool prepare_read_quiet(PyObject* self, const rotation::KernelParams&, rotation::KernelParams& kp,
                        rotation::KeepAlive& keep) {
    return elementwise::prepare_guard([&] { Read(nb::handle(self), ops::params_as<P>(kp), keep); });
}

// Instance scratch vectors of a group class: attribute names and numpy dtype
// names ("float64", "int64", "int8", "intp"); the first is the one whose
// length `_ensure_scratch` tests.
struct ScratchVec {
    const char* attr;
    const char* dtype;
};
// Sets every scratch vector to an empty array of its dtype.
BRINDLECAP_PY_API void init_scratch(nb::handle self, std::span<const ScratchVec> vecs);
// _ensure_scratch(self, N): when the first vector holds fewer than N entries,
// every vector is replaced by a new uninitialised array of exactly N entries
// (all made before any is replaced); otherwise nothing happens.
BRINDLECAP_PY_API nb::object ensure_scratch_method(nb::handle m, const char* qualname,
                                                   std::span<const ScratchVec> vecs);
// compute(...) of a class with scratch: calls the instance's _ensure_scratch
// with N, then runs `kernel` on the first `arity` inputs. It is recorded as
// native: the protocol runs `kernel` after the package's own _ensure_scratch
// (`vecs`, done natively), which a subclass or an instance overriding
// _ensure_scratch takes back to this compute. The kernel's prepare step, if
// any, reads with elementwise::param_attr: rows between which no Python code
// runs keep its parameters (the scratch, once grown, stays).
BRINDLECAP_PY_API nb::object scratch_compute(nb::handle m, const char* qualname,
                                             const rotation::NativeKernel* kernel, int arity,
                                             std::span<const ScratchVec> vecs);

}  // namespace brindlecap::py::xsec
