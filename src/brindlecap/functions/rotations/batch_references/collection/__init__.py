"""Whole-matrix references of the group operators."""
