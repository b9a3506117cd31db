"""Calendar constants shared across the package."""

#: Bars per year of a market that trades every minute of every day.
MINUTES_PER_YEAR: int = 365 * 24 * 60
