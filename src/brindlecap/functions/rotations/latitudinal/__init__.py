"""Public paths of the cross-sectional operators."""
