"""Comparisons against a scalar under their public path."""

from brindlecap.functions.rotations._kernels_32 import (
    comparison_relational_scalar_350481,
    comparison_relational_scalar_92fbe4,
    comparison_relational_scalar_a6a267,
    comparison_relational_scalar_c693dd,
    comparison_relational_scalar_d4c123,
    comparison_relational_scalar_f6b53e,
)

__all__ = [
    "comparison_relational_scalar_d4c123",
    "comparison_relational_scalar_c693dd",
    "comparison_relational_scalar_a6a267",
    "comparison_relational_scalar_92fbe4",
    "comparison_relational_scalar_f6b53e",
    "comparison_relational_scalar_350481",
]
