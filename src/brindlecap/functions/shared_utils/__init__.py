"""Helpers shared by the operator modules."""
