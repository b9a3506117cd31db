"""Cross-sectional regression and factor-neutralisation operators under their public path."""

from brindlecap.functions.rotations._kernels_19 import (
    latitudinal_regression_1fcf1e,
    latitudinal_regression_3d1240,
    latitudinal_regression_038cfc,
    latitudinal_regression_63d4e1,
    latitudinal_regression_71e823,
    latitudinal_regression_97195c,
    latitudinal_regression_669b43,
    latitudinal_regression_737eba,
    latitudinal_regression_3692f7,
    latitudinal_regression_8695c1,
    latitudinal_regression_a090ca,
    latitudinal_regression_cb24e7,
)

__all__ = [
    "latitudinal_regression_63d4e1",
    "latitudinal_regression_669b43",
    "latitudinal_regression_3692f7",
    "latitudinal_regression_038cfc",
    "latitudinal_regression_737eba",
    "latitudinal_regression_3d1240",
    "latitudinal_regression_71e823",
    "latitudinal_regression_8695c1",
    "latitudinal_regression_1fcf1e",
    "latitudinal_regression_a090ca",
    "latitudinal_regression_cb24e7",
    "latitudinal_regression_97195c",
]
