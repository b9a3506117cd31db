"""Settings of the correlation-window operators."""

# Inclusive upper bound of a correlation window, in rows.
MAX_CORR_WINDOW = 2520
