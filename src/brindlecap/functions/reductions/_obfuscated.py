"""Token exports of the reductions of the function catalogue."""

from brindlecap.functions.reductions._kernels_35 import statistical_quality_ff249d
from brindlecap.functions.reductions._kernels_55 import statistical_sharpe_2e4daa
from brindlecap.functions.reductions._kernels_56 import statistical_turnover_56582e
from brindlecap.functions.reductions._kernels_54 import statistical_volatility_f7e034
from brindlecap.functions.reductions._kernels_57 import weighting_uniform_97b611

__all__ = [
    "statistical_quality_ff249d",
    "statistical_sharpe_2e4daa",
    "statistical_turnover_56582e",
    "statistical_volatility_f7e034",
    "weighting_uniform_97b611",
]
