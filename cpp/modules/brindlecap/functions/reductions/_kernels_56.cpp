// The turnover-weighted reduction.
#include "_stat_class.hpp"

namespace rp = brindlecap::reductions::py;

BRINDLECAP_MODULE(_kernels_56, m) {
    // Same class builder as for volatility and Sharpe, here with Statistic::turnover selecting the
    // weighting.
    rp::define_stat_class(
        m, "statistical_turnover_56582e",
        "Weight signals by rolling turnover (abs weight change sum) of their PnL.",
        rp::Statistic::turnover);
}
