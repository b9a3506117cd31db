"""Era identity shared by the obfuscation scheme's platform and agent sides."""

__all__ = ["era_salt"]


def era_salt(market_id, era_number):
    """Return the 16-byte era-identity salt: market id, then era number, each
    as an unsigned 8-byte big-endian integer."""
    if market_id <= 0:
        raise ValueError(f"market_id must be positive, got {market_id}")
    if era_number <= 0:
        raise ValueError(f"era_number must be positive, got {era_number}")
    return int(market_id).to_bytes(8, "big") + int(era_number).to_bytes(8, "big")
