"""The library's shared errors."""

__all__ = ["SdkRuntimeNotReadyError"]


class SdkRuntimeNotReadyError(RuntimeError):
    """The runtime, or a part of it the call needs, is not ready yet."""
