"""Synthetic eras and the era-data vault, for running without the platform."""

from .era import PROFILES, CalibrationError, generate, manifest_for_wallet, seal_envelope

__all__ = ["PROFILES", "CalibrationError", "generate", "manifest_for_wallet", "seal_envelope"]
