"""Liquidity normalisation operators under their public path."""

from brindlecap.functions.rotations._kernels_24 import (
    latitudinal_normalisation_7c86a5,
    latitudinal_normalisation_d5b00b,
    latitudinal_normalisation_e54edd,
    latitudinal_normalisation_e183cc,
)

__all__ = [
    "latitudinal_normalisation_d5b00b",
    "latitudinal_normalisation_e183cc",
    "latitudinal_normalisation_e54edd",
    "latitudinal_normalisation_7c86a5",
]
