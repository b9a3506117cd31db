"""Errors raised by the operator call protocol."""


class RotationError(ValueError):
    """Base of the errors an operator call raises about its inputs."""


class RotationArityError(RotationError):
    """An operator was called with the wrong number of data arguments."""


class RotationShapeError(RotationError):
    """An operator input, or the universe mask, has the wrong shape."""
