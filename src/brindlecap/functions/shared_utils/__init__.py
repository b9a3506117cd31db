"""Helpers shared by operator families and simulator engines."""
