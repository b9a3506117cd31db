"""Short-dated option straddles from option top-of-book rows.

A row is a mapping with "symbol", "underlying", "option_type" ("call" or
"put"), "strike", "expiry" (a datetime, or seconds since the epoch), "bid",
"ask", and optionally "delta" and "venue". A straddle pairs the call and the
put of one underlying, expiry and strike whose tenor (whole days from ``as_of``
to expiry) lies within the bounds."""

from datetime import datetime, timezone


def _seconds(t):
    if isinstance(t, datetime):
        if t.tzinfo is None:
            t = t.replace(tzinfo=timezone.utc)
        return t.timestamp()
    return float(t)


def build_short_dated_straddles(rows, *, as_of, underlyings, min_tenor_days, max_tenor_days, venue):
    wanted = {str(u) for u in underlyings}
    now = _seconds(as_of)
    legs = {}
    for row in rows:
        if str(row.get("venue", venue)) != venue or str(row.get("underlying")) not in wanted:
            continue
        tenor = int((_seconds(row["expiry"]) - now) // 86400)
        if tenor < min_tenor_days or tenor > max_tenor_days:
            continue
        side = str(row.get("option_type", "")).lower()
        if side not in ("call", "put"):
            continue
        key = (str(row["underlying"]), tenor, float(row["strike"]))
        legs.setdefault(key, {})[side] = row
    out = []
    for (underlying, tenor, strike), pair in legs.items():
        if "call" not in pair or "put" not in pair:
            continue
        call, put = pair["call"], pair["put"]
        mid = (float(call["bid"]) + float(call["ask"])) / 2 + (float(put["bid"]) + float(put["ask"])) / 2
        cost = (float(call["ask"]) - float(call["bid"])) / 2 + (float(put["ask"]) - float(put["bid"])) / 2
        out.append({
            "call_symbol": call["symbol"], "put_symbol": put["symbol"], "underlying": underlying,
            "tenor_days": tenor, "strike": strike, "mid": mid, "total_execution_cost": cost,
            "net_delta": float(call.get("delta", 0.0)) + float(put.get("delta", 0.0)),
        })
    return out
