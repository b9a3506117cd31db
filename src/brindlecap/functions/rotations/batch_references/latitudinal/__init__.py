"""Whole-matrix references of the cross-sectional operators."""
