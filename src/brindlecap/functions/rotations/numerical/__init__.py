"""Public paths of the numerical operators."""
