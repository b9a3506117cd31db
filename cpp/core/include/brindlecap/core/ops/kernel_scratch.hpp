#pragma once
// Scratch memory of a row kernel that runs without the interpreter lock: a
// kernel reports a refused allocation by its status (the call protocol then
// gives its internal-error warning and a NaN row), so it never throws.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace brindlecap::ops {

// `bytes_per_value` bytes for each of `n` values, freed on scope exit; empty
// when the size overflows or the system refuses it.
class KernelScratch {
  public:
    KernelScratch(std::size_t n, std::size_t bytes_per_value) noexcept {
        if (bytes_per_value != 0 && n <= SIZE_MAX / bytes_per_value)
            data_ = std::malloc(n * bytes_per_value);
    }
    ~KernelScratch() { std::free(data_); }
    KernelScratch(const KernelScratch&) = delete;
    KernelScratch& operator=(const KernelScratch&) = delete;

    explicit operator bool() const noexcept { return data_ != nullptr; }
    double* doubles() const noexcept { return static_cast<double*>(data_); }

  private:
    void* data_ = nullptr;
};

}  // namespace brindlecap::ops
