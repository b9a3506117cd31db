#pragma once
// The one buffer view through which native kernels see Python objects: a
// writable, C-contiguous, one-dimensional buffer of float64 or of bytes, held
// for the duration of one call.

#include <cstdint>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

class BRINDLECAP_PY_API BufferView {
  public:
    enum class Kind { f64, u8 };

    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView(BufferView&& o) noexcept;
    BufferView& operator=(BufferView&& o) noexcept;
    ~BufferView();

    double* f64() const { return static_cast<double*>(view_.buf); }
    std::uint8_t* u8() const { return static_cast<std::uint8_t*>(view_.buf); }
    Py_ssize_t size() const { return size_; }

    // Takes `o` as float64 or as unsigned bytes. A buffer of another element
    // type, of other than one dimension, not C-contiguous or read-only raises
    // ValueError (or the object's own TypeError when it offers no buffer at
    // all); so does a float64 buffer whose address is not a multiple of 8,
    // which the kernels could not load or store without undefined behaviour.
    static BufferView take(nb::handle o, Kind kind, const char* what);

  private:
    Py_buffer view_{};
    bool held_ = false;
    Py_ssize_t size_ = 0;
};

// With n > 0, a buffer a kernel touches must hold at least n elements.
BRINDLECAP_PY_API void require_length(const BufferView& b, Py_ssize_t n, const char* what);

}  // namespace brindlecap::py
