#include "brindlecap/core/ops/rolling/accumulators.hpp"

#include "brindlecap/core/simd.hpp"

namespace brindlecap::ops::rolling {

BRINDLECAP_VECTOR_CLONES void sum_row(SumStat stat, const Window<1>& s, const double* x,
                                      double* out, double scalar) noexcept {
    switch (stat) {
        case SumStat::sum:
            return sum_row_of<SumStat::sum>(s, x, out, scalar);
        case SumStat::mean:
            return sum_row_of<SumStat::mean>(s, x, out, scalar);
        case SumStat::sum_divide_scalar:
            return sum_row_of<SumStat::sum_divide_scalar>(s, x, out, scalar);
    }
}

BRINDLECAP_VECTOR_CLONES void variance_row(VarStat stat, const Window<2>& s, const double* x,
                                           double* out) noexcept {
    switch (stat) {
        case VarStat::std:
            return variance_row_of<VarStat::std>(s, x, out);
        case VarStat::zscore:
            return variance_row_of<VarStat::zscore>(s, x, out);
        case VarStat::tstat:
            return variance_row_of<VarStat::tstat>(s, x, out);
        case VarStat::mean_over_var:
            return variance_row_of<VarStat::mean_over_var>(s, x, out);
        case VarStat::inverse_std:
            return variance_row_of<VarStat::inverse_std>(s, x, out);
    }
}

}  // namespace brindlecap::ops::rolling
