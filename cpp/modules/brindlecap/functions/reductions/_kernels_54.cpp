// The volatility-weighted reduction.
#include "_stat_class.hpp"

namespace rp = brindlecap::reductions::py;

BRINDLECAP_MODULE(_kernels_54, m) {
    // define_stat_class builds the class from these arguments; Statistic::volatility is what
    // selects the weighting.
    rp::define_stat_class(m, "statistical_volatility_f7e034",
                          "Weight signals by rolling volatility (std, ddof=1) of their PnL.",
                          rp::Statistic::volatility);
}
