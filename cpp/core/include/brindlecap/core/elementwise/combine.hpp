#pragma once
// Two-input numerical combinations, selected by index (0 to 9).

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::combine {

inline constexpr int kCombinationCount = 10;
inline constexpr int kFloorQuotient = 6;

// Writes out[0..n-1] with combination `which`; an index outside 0..9 writes
// nothing. A position is NaN where either mask byte is set.
BRINDLECAP_CORE_API void apply(int which, const double* a, const double* b,
                               const std::uint8_t* mask_a, const std::uint8_t* mask_b, double* out,
                               std::size_t n) noexcept;

}  // namespace brindlecap::ops::combine
