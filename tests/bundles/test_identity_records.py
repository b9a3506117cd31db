import dataclasses
import datetime as dt
from decimal import Decimal

import pytest

from brindlecap.data_platform.reference_mapping import entityform as ef

UTC = dt.timezone.utc


def option(**changes):
    fields = dict(underlying=" btc ", expiry=dt.datetime(2025, 3, 28, 8), strike="100.50",
                  option_type=" Call ", exercise_style=" European ", settlement_asset="usdc")
    fields.update(changes)
    return ef.OptionIdentity(**fields)


def test_clean():
    assert ef._clean("  abc ", "f") == "abc"
    assert ef._clean(7, "f") == "7"
    assert ef._clean("0", "f") == "0"
    for value in ("   ", None, 0, False):
        with pytest.raises(ValueError, match="^underlying is required$"):
            ef._clean(value, "underlying")


@pytest.mark.parametrize("value, expected", [(" Call ", "call"), ("C", "call"), ("CALL", "call"),
                                             ("p", "put"), ("Put", "put"), (" PUT ", "put")])
def test_option_types(value, expected):
    assert ef._normalize_option_type(value) == expected


@pytest.mark.parametrize(
    "fn, value, message",
    [
        (ef._normalize_option_type, "calls", "option_type must be call/put, got 'calls'"),
        (ef._normalize_option_type, "", "option_type is required"),
        (ef._normalize_exercise_style, " Eu ", "exercise_style must be european/american, got ' Eu '"),
        (ef._normalize_exercise_style, "bermudan", "exercise_style must be european/american, got 'bermudan'"),
    ],
)
def test_option_text_refusals(fn, value, message):
    with pytest.raises(ValueError) as info:
        fn(value)
    assert str(info.value) == message


def test_option_record_normalises_and_freezes():
    o = option()
    assert (o.underlying, o.option_type, o.exercise_style, o.settlement_asset) == ("BTC", "call", "european", "USDC")
    assert o.strike == Decimal("100.50") and str(o.strike) == "100.50"
    assert o.expiry == dt.datetime(2025, 3, 28, 8, tzinfo=UTC) and o.expiry.tzinfo is UTC
    assert o.identity_key == ("BTC", o.expiry, Decimal("100.50"), "call")
    with pytest.raises(dataclasses.FrozenInstanceError):
        o.underlying = "ETH"
    assert o.underlying == "BTC"
    assert ef.OptionIdentity.__doc__ is None
    assert repr(o).startswith("OptionIdentity(underlying='BTC', expiry=")


def test_option_equality_and_keys():
    plus8 = dt.timezone(dt.timedelta(hours=8))
    a = option(expiry=dt.datetime(2025, 3, 28, 16, tzinfo=plus8), strike=100)
    b = option(expiry=dt.datetime(2025, 3, 28, 8, tzinfo=UTC), strike="100.0")
    assert a.expiry.utcoffset() == dt.timedelta(hours=8)
    assert a == b and hash(a) == hash(b) and a.identity_key == b.identity_key
    c = option(exercise_style="american", settlement_asset="usdt")
    assert c != option() and c.identity_key == option().identity_key
    assert option(strike=float("inf")).strike == Decimal("Infinity")
    assert option(strike=0.1).strike == Decimal(0.1)


@pytest.mark.parametrize("strike", ["0", 0, "-1", float("-inf")])
def test_strike_must_be_positive_and_is_checked_first(strike):
    with pytest.raises(ValueError, match="^strike must be positive$"):
        option(strike=strike, underlying="")


def test_catalogue_row_with_defaults():
    row = {"source": "VenueX", "source_symbol": "BTCUSDT", "instrument_type": "Perpetual",
           "base_asset": "btc", "quote_asset": "usdt"}
    e = ef.SourceCatalogueEntry.from_mapping(row)
    assert (e.source, e.exchange, e.source_symbol, e.instrument_type) == ("venuex", "venuex", "BTCUSDT", "perpetual")
    assert (e.asset_class, e.region, e.base_asset, e.quote_asset) == ("crypto", "cefi", "BTC", "USDT")
    assert (e.margin_asset, e.settlement_asset, e.is_active) == ("USDT", "USDT", True)
    assert e.listed_at is None and e.raw_metadata == row and e.raw_metadata is not row
    with pytest.raises(TypeError):
        hash(e)


@pytest.mark.parametrize("status, active", [("TRADING", True), ("BREAK", False), ("trading", False), (None, True)])
def test_catalogue_exchange_listing(status, active):
    listing = {"symbol": "ETHUSDT", "baseAsset": "eth", "quoteAsset": "usdt", "marginAsset": "busd",
               "contractType": "PERPETUAL"}
    if status is not None:
        listing["status"] = status
    e = ef.SourceCatalogueEntry.from_mapping({"raw_metadata": listing})
    assert (e.source_symbol, e.base_asset, e.quote_asset, e.instrument_type) == ("ETHUSDT", "ETH", "USDT", "perpetual")
    assert (e.margin_asset, e.settlement_asset, e.source, e.exchange) == ("BUSD", "USDT", "unknown", "unknown")
    assert e.is_active is active


@pytest.mark.parametrize(
    "extra, field, expected",
    [
        ({"is_active": None, "raw_metadata": {"status": "TRADING", "symbol": "S", "type": "spot",
                                              "baseAsset": "a", "quoteAsset": "b"}}, "is_active", False),
        ({"is_active": "false"}, "is_active", True),
        ({"is_active": 0}, "is_active", False),
        ({"listed_at": "2020-01-01"}, "listed_at", "2020-01-01"),
        ({"source": "VenueY"}, "exchange", "venuey"),
        ({"source_symbol": "", "instrument_name": "FROM-RAW"}, "source_symbol", "FROM-RAW"),
    ],
)
def test_catalogue_lookup_rules(extra, field, expected):
    row = {"source_symbol": "S", "instrument_type": "spot", "base_asset": "a", "quote_asset": "b"}
    row.update(extra)
    assert getattr(ef.SourceCatalogueEntry.from_mapping(row), field) == expected


@pytest.mark.parametrize(
    "row, message",
    [
        ({"source_symbol": "S", "base_asset": "a", "quote_asset": "b", "contractType": "perpetual"},
         "instrument_type is required"),
        ({"source_symbol": "S", "instrument_type": "spot", "base_asset": "a", "quote_asset": "b",
          "margin_asset": "  "}, "margin_asset is required"),
        ({"source_symbol": "S", "instrument_type": "spot", "base_asset": "a"}, "quote_asset is required"),
    ],
)
def test_catalogue_refusals(row, message):
    with pytest.raises(ValueError) as info:
        ef.SourceCatalogueEntry.from_mapping(row)
    assert str(info.value) == message


def test_catalogue_direct_construction_and_metadata_copy():
    meta = {"k": 1}
    args = ("s", "e", "SYM", "spot", "crypto", "cefi", "a", "b", True)
    e = ef.SourceCatalogueEntry(*args, raw_metadata=meta)
    meta["k"] = 2
    assert e.raw_metadata == {"k": 1} and e.margin_asset is None
    with pytest.raises(ValueError, match="^margin_asset is required$"):
        ef.SourceCatalogueEntry(*args, margin_asset="")


def resolved(**changes):
    fields = dict(asset_ticker="Eth", asset_name="Ether", instrument_type="Perpetual", asset_class="Crypto",
                  region="cefi", exchange="VenueX", quote_asset="usdt", settlement_asset="usdt",
                  margin_asset="usdt", active_from=None, active_to=None, is_active=True)
    fields.update(changes)
    return ef.ResolvedInstrumentIdentity(**fields)


def test_resolved_identity_fields_and_keys():
    assert resolved().identity_key == ("crypto", "perpetual", "venuex", "Eth")
    assert resolved(asset_ticker="ETH").identity_key != resolved().identity_key
    for ticker, stored in ((None, ""), (" eth ", "eth"), (0, "")):
        assert resolved(asset_ticker=ticker).asset_ticker == stored
    o = option()
    a = resolved(option=o, exchange="Other", asset_ticker="X", region="tradfi")
    b = resolved(option=option(exercise_style="american"))
    assert a.identity_key == b.identity_key == ("crypto", "perpetual", o.identity_key)
    assert hash(a.identity_key) == hash(b.identity_key)
    early = dt.datetime(2020, 1, 1)
    assert resolved(active_from=early, active_to=early - dt.timedelta(days=1)).active_to < early
    assert resolved(raw_metadata={"a": 1}) != resolved(raw_metadata={"a": 2})
    with pytest.raises(ValueError, match="^settlement_asset is required$"):
        resolved(settlement_asset=None)


def test_resolution_error_is_a_value_error():
    assert issubclass(ef.IdentityResolutionError, ValueError)
    assert ef.IdentityResolutionError.__doc__ == "Raised when a source catalogue row cannot resolve to one identity."
    assert str(ef.IdentityResolutionError("m")) == "m"
