#pragma once
// Pieces shared by the cross-sectional and group operator modules: whole
// matrices taken for a batch function, the batch_reference methods that hand
// whole matrices to a reference module, and the scratch of one row call.

#include <cstdint>
#include <cstdlib>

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

// The input of a whole-matrix batch function: converted, and refused with
// ValueError("<op_name> batch input must be a 2D matrix") unless it has two
// dimensions.
BRINDLECAP_PY_API Matrix batch_matrix(nb::handle data, const char* op_name);

// Adds batch_reference(self, <data names...>) to an operator class: it imports
// `func` from `module` at every call and returns its result for (self, data...).
BRINDLECAP_PY_API void batch_reference(elementwise::OperatorClass& c, const char* module,
                                       const char* func, int n_data = 1);

// __init__(self, N_alloc=None, <p1>=d1[, <p2>=d2], **kwargs): runs the base
// constructor first, then stores float(<p>) as `_<p>` for each parameter.
BRINDLECAP_PY_API void float_init(elementwise::OperatorClass& c, const char* p1, double d1);
BRINDLECAP_PY_API void float_init(elementwise::OperatorClass& c, const char* p1, double d1,
                                  const char* p2, double d2);

// A prepare step reading the float attributes `names` into d[0], d[1], ...
template <const char* const* Names, int Count>
bool prepare_floats(PyObject* self, rotation::KernelParams& kp) {
    return elementwise::prepare_guard([&] {
        for (int i = 0; i < Count; ++i)
            kp.d[i] = elementwise::double_attr(nb::handle(self), Names[i]);
    });
}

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

}  // namespace brindlecap::py::xsec
