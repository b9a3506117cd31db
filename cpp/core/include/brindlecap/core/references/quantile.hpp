#pragma once
// Whole-matrix references of the rolling sorted-container (quantile)
// operators: for every present cell, the valid values of its trailing window
// (oldest first, the current value last) are reduced to one number. Nothing
// is carried from cell to cell. Independent of the operators' kernels.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brindlecap/core/export.hpp"

namespace brindlecap::references {

enum class WindowReducer {
    Median,
    Rank,
    QuantileLinear,
    QuantileNearest,
    SignedRank,
    InverseGaussian,
    InverseCauchy,
    InverseUniform,
};

struct ReducerParams {
    double quantile = 0.5;  // level as a fraction
    double sigma = 6.0;     // scale of the Gaussian
};

// Share of the values strictly below `current` among the other n - 1; NaN for n < 2.
BRINDLECAP_CORE_API double rank_position(const std::vector<double>& values, double current);
// 1/W + p (1 - 2/W): the rank position kept away from 0 and 1.
BRINDLECAP_CORE_API double reciprocal_rank_position(const std::vector<double>& values,
                                                    double current, double window);
// The standard normal quantile function (Wichura's AS 241, about 1e-16 relative).
BRINDLECAP_CORE_API double inverse_normal(double p);

// One window's output; `values` may be reordered.
BRINDLECAP_CORE_API double reduce_window(WindowReducer reducer, std::vector<double>& values,
                                         double current, double window,
                                         const ReducerParams& params);

BRINDLECAP_CORE_API void rolling_quantile(const double* data, std::size_t rows, std::size_t cols,
                                          std::int64_t window, WindowReducer reducer,
                                          const ReducerParams& params, double* out);

}  // namespace brindlecap::references
