#pragma once
// The one buffer view through which native kernels see Python objects: a
// writable, C-contiguous, one-dimensional buffer of float64 or of bytes, held
// for the duration of one call.

#include <cstdint>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

class BRINDLECAP_PY_API BufferView {
  public:
    enum class Kind { f64, u8, i64, i8 };

    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView(BufferView&& o) noexcept;
    BufferView& operator=(BufferView&& o) noexcept;
    ~BufferView();

    double* f64() const { return static_cast<double*>(view_.buf); }
    std::uint8_t* u8() const { return static_cast<std::uint8_t*>(view_.buf); }
    std::int64_t* i64() const { return static_cast<std::int64_t*>(view_.buf); }
    std::int8_t* i8() const { return static_cast<std::int8_t*>(view_.buf); }
    // Elements along the first axis (one-dimensional views), or in all.
    Py_ssize_t size() const { return size_; }
    Py_ssize_t total() const { return view_.len / (view_.itemsize ? view_.itemsize : 1); }
    int ndim() const { return view_.ndim; }
    Py_ssize_t shape(int axis) const { return view_.shape ? view_.shape[axis] : total(); }

    // Takes `o` as float64, unsigned bytes or int64, of `ndim` dimensions and
    // C-contiguous as a whole. A buffer of another element
    // type, of other than one dimension, not C-contiguous or read-only raises
    // ValueError (or the object's own TypeError when it offers no buffer at
    // all); so does a float64 buffer whose address is not a multiple of 8,
    // which the kernels could not load or store without undefined behaviour.
    static BufferView take(nb::handle o, Kind kind, const char* what, int ndim = 1);

  private:
    Py_buffer view_{};
    bool held_ = false;
    Py_ssize_t size_ = 0;
};

// With n > 0, a buffer a kernel touches must hold at least n elements.
BRINDLECAP_PY_API void require_length(const BufferView& b, Py_ssize_t n, const char* what);

}  // namespace brindlecap::py
