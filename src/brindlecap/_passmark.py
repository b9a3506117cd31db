"""The search-side scalar gate evaluator.

The search, the runtime and the submission path judge candidates with the
same gates the simulator applies, so this is the simulator's evaluator, not a
second copy of its rules.
"""

from brindlecap.simulator_engine.passmark import SCALAR_THRESHOLD_FIELDS, evaluate_passmark

__all__ = ["SCALAR_THRESHOLD_FIELDS", "evaluate_passmark"]
