"""Synthetic eras and the era-data vault, for running without the platform."""

__all__ = ["PROFILES", "CalibrationError", "generate", "manifest_for_wallet", "seal_envelope"]


def __getattr__(name):
    # The generator (and numpy with it) loads on first use: the command-line
    # helpers of this package (cli) need none of it, so a command's --help
    # answers before the package and its dependencies are installed.
    if name in __all__:
        from . import era

        return getattr(era, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
