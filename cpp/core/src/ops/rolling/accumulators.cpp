#include "brindlecap/core/ops/rolling/accumulators.hpp"

// The rows' finishes are instantiated on four lanes here and inlined into the
// AVX2 rows; none is called across another vector ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brindlecap::ops::rolling {

namespace {
// The row of one statistic, chosen at run time; `a` is the row's arguments
// after the statistic (with or without the row's own finish).
template <class... A>
void sum_row_for(SumStat stat, const A&... a) noexcept {
    switch (stat) {
        case SumStat::sum:
            return sum_row_of<SumStat::sum, true>(a...);
        case SumStat::mean:
            return sum_row_of<SumStat::mean, true>(a...);
        case SumStat::sum_divide_scalar:
            return sum_row_of<SumStat::sum_divide_scalar, true>(a...);
    }
}

template <class... A>
void variance_row_for(VarStat stat, const A&... a) noexcept {
    switch (stat) {
        case VarStat::std:
            return variance_row_of<VarStat::std, true>(a...);
        case VarStat::zscore:
            return variance_row_of<VarStat::zscore, true>(a...);
        case VarStat::tstat:
            return variance_row_of<VarStat::tstat, true>(a...);
        case VarStat::mean_over_var:
            return variance_row_of<VarStat::mean_over_var, true>(a...);
        case VarStat::inverse_std:
            return variance_row_of<VarStat::inverse_std, true>(a...);
    }
}
}  // namespace

// All run four columns a step where the processor has AVX2.
void sum_row(SumStat stat, const Window<1>& s, const double* x, double* out,
             double scalar) noexcept {
    sum_row_for(stat, s, x, out, scalar);
}

void variance_row(VarStat stat, const Window<2>& s, const double* x, double* out) noexcept {
    variance_row_for(stat, s, x, out);
}

void sum_row(SumStat stat, const Window<1>& s, const double* x, double* out, double scalar,
             const FinishedRow& row) noexcept {
    sum_row_for(stat, s, x, out, scalar, row);
}

void variance_row(VarStat stat, const Window<2>& s, const double* x, double* out,
                  const FinishedRow& row) noexcept {
    variance_row_for(stat, s, x, out, row);
}

}  // namespace brindlecap::ops::rolling
