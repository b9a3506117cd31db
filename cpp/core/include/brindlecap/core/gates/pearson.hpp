#pragma once
// Absolute Pearson similarity of a candidate's epoch returns with the PnL of
// pool signals, scanned in pool order with an early stop above a threshold.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::gates {

// |r| of two vectors of length n, two passes in index order. -1.0 when n <= 0
// or `a` is constant; 0.0 when `b` is constant; 1.0 when rounding puts |r| above 1.
BRINDLECAP_CORE_API double pearson_kernel(const double* a, const double* b, std::ptrdiff_t n);

// The pool is prepared and scored in blocks of kPearsonLanes signals whose
// epochs are stored interleaved (element k of every signal of a block side by
// side), so that one pass runs the lanes' sums side by side. Every lane still
// accumulates in index order on its own, so each score is bit for bit the one
// pearson_kernel gives, clamped.
inline constexpr std::ptrdiff_t kPearsonLanes = 4;

// One pool signal's epoch as the preparation leaves it.
struct PearsonColumn {
    bool has_inf = false;   // an infinity remains after NaN became 0.0
    bool constant = false;  // maximum - minimum == 0.0
    double sum = 0.0;       // the prepared values summed in index order
};

// Prepares up to kPearsonLanes epochs in one pass: lane j reads n values from
// src[j] at a step of stride[j] elements, replaces NaN by 0.0 and writes them to
// block[k * kPearsonLanes + j]; lanes from `lanes` on are filled with 0.0.
// A constant lane is written as all 0.0. Allocates nothing.
BRINDLECAP_CORE_API void pearson_prepare_block(const double* const* src,
                                               const std::ptrdiff_t* stride, std::ptrdiff_t lanes,
                                               std::ptrdiff_t n, double* block, PearsonColumn* out);

// The candidate's epoch, prepared in place: NaN becomes 0.0; reports whether
// an infinity remains and whether the values are constant (maximum - minimum
// == 0.0, so also when n is 0 or 1).
BRINDLECAP_CORE_API PearsonColumn pearson_prepare_candidate(double* values, std::ptrdiff_t n);

// The candidate side of the kernel, computed once per scan: its mean, its
// centred values (n of them, into `centred`) and their sum of squares.
// Returns false when n <= 0.
BRINDLECAP_CORE_API bool pearson_centre(const double* candidate, std::ptrdiff_t n, double* centred,
                                        double* sum_sq);

// Scores one prepared block (as pearson_prepare_block leaves it) in lane
// order: lanes flagged constant, and every lane once `*terminated` is set, are
// skipped (their entries keep their value); each other lane's clamped score
// (below 0 -> 0, above 1 -> 1, NaN kept) is stored, and a score above
// `threshold` sets `*terminated`. `sums` are the lanes' prepared sums,
// `pairwise` and `zero_var_flags` point at the block's first signal.
// Allocates nothing and touches no interpreter state.
BRINDLECAP_CORE_API void pearson_score_block(const double* centred, double candidate_sum_sq,
                                             const double* block, const double* sums,
                                             std::ptrdiff_t lanes, std::ptrdiff_t n,
                                             double* pairwise, const std::int32_t* zero_var_flags,
                                             double threshold, std::int32_t* terminated);

}  // namespace brindlecap::gates
