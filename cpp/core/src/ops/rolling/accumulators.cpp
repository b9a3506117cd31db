#include "brindlecap/core/ops/rolling/accumulators.hpp"

// The rows' finishes are instantiated on four lanes here and inlined into the
// AVX2 rows; none is called across another vector ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brindlecap::ops::rolling {

// Both run four columns a step where the processor has AVX2.
void sum_row(SumStat stat, const Window<1>& s, const double* x, double* out,
             double scalar) noexcept {
    switch (stat) {
        case SumStat::sum:
            return sum_row_of<SumStat::sum, true>(s, x, out, scalar);
        case SumStat::mean:
            return sum_row_of<SumStat::mean, true>(s, x, out, scalar);
        case SumStat::sum_divide_scalar:
            return sum_row_of<SumStat::sum_divide_scalar, true>(s, x, out, scalar);
    }
}

void variance_row(VarStat stat, const Window<2>& s, const double* x, double* out) noexcept {
    switch (stat) {
        case VarStat::std:
            return variance_row_of<VarStat::std, true>(s, x, out);
        case VarStat::zscore:
            return variance_row_of<VarStat::zscore, true>(s, x, out);
        case VarStat::tstat:
            return variance_row_of<VarStat::tstat, true>(s, x, out);
        case VarStat::mean_over_var:
            return variance_row_of<VarStat::mean_over_var, true>(s, x, out);
        case VarStat::inverse_std:
            return variance_row_of<VarStat::inverse_std, true>(s, x, out);
    }
}

void sum_row(SumStat stat, const Window<1>& s, const double* x, double* out, double scalar,
             const FinishedRow& row) noexcept {
    switch (stat) {
        case SumStat::sum:
            return sum_row_of<SumStat::sum, true>(s, x, out, scalar, row);
        case SumStat::mean:
            return sum_row_of<SumStat::mean, true>(s, x, out, scalar, row);
        case SumStat::sum_divide_scalar:
            return sum_row_of<SumStat::sum_divide_scalar, true>(s, x, out, scalar, row);
    }
}

void variance_row(VarStat stat, const Window<2>& s, const double* x, double* out,
                  const FinishedRow& row) noexcept {
    switch (stat) {
        case VarStat::std:
            return variance_row_of<VarStat::std, true>(s, x, out, row);
        case VarStat::zscore:
            return variance_row_of<VarStat::zscore, true>(s, x, out, row);
        case VarStat::tstat:
            return variance_row_of<VarStat::tstat, true>(s, x, out, row);
        case VarStat::mean_over_var:
            return variance_row_of<VarStat::mean_over_var, true>(s, x, out, row);
        case VarStat::inverse_std:
            return variance_row_of<VarStat::inverse_std, true>(s, x, out, row);
    }
}

}  // namespace brindlecap::ops::rolling
