// The sharpe-weighted reduction.
#include "_stat_class.hpp"

namespace rp = brindlecap::reductions::py;

BRINDLECAP_MODULE(_kernels_55, m) {
    // Shares define_stat_class with the volatility and turnover reductions; Statistic::sharpe
    // selects the weighting here.
    rp::define_stat_class(m, "statistical_sharpe_2e4daa",
                          "Weight signals by rolling Sharpe ratio (mean/std) of their PnL.",
                          rp::Statistic::sharpe);
}
