"""Whole-matrix reference implementations of the operators."""
