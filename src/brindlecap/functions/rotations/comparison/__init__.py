"""Public paths of the comparison operators."""
