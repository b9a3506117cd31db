#pragma once
// Truth-valued operators: boolean combinations, predicates on the class of a
// value, conditional selection and masking by a second input.
//
// A value is missing when it is a NaN (bit pattern), false when it compares
// equal to 0.0 (either sign) and true otherwise, infinities included.

#include <cstddef>

#include "brindlecap/core/export.hpp"

namespace brindlecap::ops::logic {

BRINDLECAP_CORE_API void logical_not(const double* a, double* out, std::size_t n) noexcept;
BRINDLECAP_CORE_API void logical_and(const double* a, const double* b, double* out,
                                     std::size_t n) noexcept;
BRINDLECAP_CORE_API void logical_or(const double* a, const double* b, double* out,
                                    std::size_t n) noexcept;

enum class Predicate { is_null, is_not_null, is_finite, is_not_finite };

// NaN for a missing value; otherwise the flag of the value's class.
BRINDLECAP_CORE_API void classify(Predicate p, const double* a, double* out,
                                  std::size_t n) noexcept;

// a where neither a nor the gate b is NaN and b is non-zero, else NaN.
BRINDLECAP_CORE_API void keep_where_nonzero(const double* a, const double* b, double* out,
                                            std::size_t n) noexcept;

// v copied unchanged (a NaN value keeps its bits) where the mask m is present
// and non-zero, else NaN.
BRINDLECAP_CORE_API void mask_by(const double* v, const double* m, double* out,
                                 std::size_t n) noexcept;

// c, t, e all present: t where c is non-zero, e where it is zero; else NaN.
BRINDLECAP_CORE_API void if_then_else(const double* c, const double* t, const double* e,
                                      double* out, std::size_t n) noexcept;

// v and c present: v where c is non-zero, +0.0 where it is zero; else NaN.
BRINDLECAP_CORE_API void gate(const double* v, const double* c, double* out,
                              std::size_t n) noexcept;

}  // namespace brindlecap::ops::logic
