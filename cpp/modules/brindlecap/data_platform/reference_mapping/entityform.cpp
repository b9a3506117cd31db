// Reference identity records: one option contract, one source catalogue row
// and one resolved instrument. Each record is a frozen dataclass whose
// __post_init__ normalises and checks its fields once, in field order, so a
// record that exists is always in its normal form; the first bad field fails
// construction with a ValueError naming it.

#include <nanobind/stl/string.h>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// ---------------------------------------------------------------- text helpers

nb::str strip(nb::handle text) { return nb::str(text.attr("strip")()); }
nb::str upper(nb::handle text) { return nb::str(text.attr("upper")()); }
nb::str lower(nb::handle text) { return nb::str(text.attr("lower")()); }

// The value as trimmed text; a false value or an all-blank text is refused
// with "<field> is required".
nb::str clean(nb::handle value, nb::handle field_name) {
    nb::object text;
    // A false value is turned into empty text rather than formatted, so None, 0 and False all end
    // in the refusal below instead of becoming the texts "None", "0" or "False". A true value that
    // is not text, such as the number 5, goes on as its text form "5".
    if (!bp::truthy(value)) {
        text = nb::str("");
    } else if (PyUnicode_Check(value.ptr())) {
        text = nb::borrow(value);
    } else {
        text = bp::str_of(value);
    }
    nb::str cleaned = strip(text);
    if (nb::len(cleaned) > 0) return cleaned;
    bp::raise(bp::ValueError(), bp::Message().str(field_name).lit(" is required"));
}

nb::str clean(nb::handle value, const char* field_name) {
    return clean(value, nb::str(field_name));
}

// Accepts the short and long spelling in any case and with blanks around them, and returns the
// long one: " C " is trimmed, lowered to "c" and stored as "call". A blank value fails earlier, in
// clean, with "option_type is required"; any other word fails here, and the message shows the
// value as it was passed in, not the lowered text.
nb::str normalize_option_type(nb::handle value) {
    nb::str text = lower(clean(value, "option_type"));
    // Text with no UTF-8 form becomes an empty std::string here. That matches none of the accepted
    // words, so it is refused like any unknown word instead of raising an encoding error.
    std::string s = bp::utf8_or_none(text).value_or("");
    if (s == "c" || s == "call") return nb::str("call");
    if (s == "p" || s == "put") return nb::str("put");
    bp::raise(bp::ValueError(),
              bp::Message().lit("option_type must be call/put, got ").repr(value));
}

// Unlike the option type there are no short forms: "American" is lowered and accepted, "a" is
// refused. The accepted words are already the stored form, so the lowered text itself is returned.
nb::str normalize_exercise_style(nb::handle value) {
    nb::str text = lower(clean(value, "exercise_style"));
    std::string s = bp::utf8_or_none(text).value_or("");
    if (s == "european" || s == "american") return text;
    bp::raise(bp::ValueError(),
              bp::Message().lit("exercise_style must be european/american, got ").repr(value));
}

// object.__setattr__: the records are frozen, so their own initialisation
// writes past the dataclass guard.
void put(nb::handle self, const char* name, nb::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), nb::str(name).ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

nb::object get(nb::handle self, const char* name) { return self.attr(name); }

// ---------------------------------------------------------------- OptionIdentity

void option_post_init(nb::handle self) {
    // Strike is checked before the text fields, so a record with both a bad strike and a blank
    // underlying reports the strike. Nothing is written to the record until strike, expiry and
    // underlying have been worked out.
    nb::object decimal = bp::resolve("decimal.Decimal");
    nb::object strike = get(self, "strike");
    // A Decimal is kept as it is; anything else goes through the Decimal constructor. The text
    // "0.1" gives exactly 0.1, while the float 0.1 gives its full binary expansion, so the two
    // make different strikes and therefore different identity keys.
    nb::object value = bp::is_instance(strike, decimal) ? strike : decimal(strike);
    if (bp::compare(value, nb::int_(0), Py_LE))
        bp::raise(bp::ValueError(), "strike must be positive");

    nb::object expiry = get(self, "expiry");
    // A time without a zone is labelled as UTC, not converted: 08:00 stays 08:00 and gains the UTC
    // zone. A time that already has a zone keeps it. Python refuses to order zoned against unzoned
    // times, so this also keeps the expiries in identity keys comparable.
    if (expiry.attr("tzinfo").is_none())
        expiry = expiry.attr("replace")(nb::arg("tzinfo") = bp::resolve("datetime.timezone.utc"));

    nb::str underlying = upper(clean(get(self, "underlying"), "underlying"));
    put(self, "underlying", underlying);
    put(self, "expiry", expiry);
    put(self, "strike", value);
    put(self, "option_type", normalize_option_type(get(self, "option_type")));
    put(self, "exercise_style", normalize_exercise_style(get(self, "exercise_style")));
    put(self, "settlement_asset", upper(clean(get(self, "settlement_asset"), "settlement_asset")));
}

// Exercise style and settlement asset are left out of the key, so two contracts that differ only
// in those share one key. The parts are read after normalisation, which is why "btc" and " BTC "
// as underlying give equal keys.
nb::tuple option_identity_key(nb::handle self) {
    return nb::make_tuple(get(self, "underlying"), get(self, "expiry"), get(self, "strike"),
                          get(self, "option_type"));
}

// ---------------------------------------------------------------- SourceCatalogueEntry

void catalogue_post_init(nb::handle self) {
    put(self, "source", lower(clean(get(self, "source"), "source")));
    put(self, "exchange", lower(clean(get(self, "exchange"), "exchange")));
    put(self, "source_symbol", clean(get(self, "source_symbol"), "source_symbol"));
    put(self, "instrument_type", lower(clean(get(self, "instrument_type"), "instrument_type")));
    put(self, "asset_class", lower(clean(get(self, "asset_class"), "asset_class")));
    put(self, "region", lower(clean(get(self, "region"), "region")));
    put(self, "base_asset", upper(clean(get(self, "base_asset"), "base_asset")));
    put(self, "quote_asset", upper(clean(get(self, "quote_asset"), "quote_asset")));
    nb::object margin = get(self, "margin_asset");
    // None means the asset is not given and is stored as None. An empty or blank text is not the
    // same thing: it reaches clean and fails the construction. The settlement asset below follows
    // the same rule.
    if (!margin.is_none()) put(self, "margin_asset", upper(clean(margin, "margin_asset")));
    nb::object settlement = get(self, "settlement_asset");
    if (!settlement.is_none())
        put(self, "settlement_asset", upper(clean(settlement, "settlement_asset")));
    put(self, "raw_metadata", bp::dict_copy(get(self, "raw_metadata")));
}

// The first true value of the lookups; when none is true, the last one read
// (construction then refuses it like a missing value).
nb::object first_of(std::initializer_list<nb::object> values) {
    nb::object last = nb::none();
    for (const nb::object& v : values) {
        if (bp::truthy(v)) return v;
        last = v;
    }
    return last;
}

// Goes through the mapping's own get method, so a missing key reads as None and first_of can move
// on to the next name.
nb::object lookup(nb::handle mapping, const char* key) { return mapping.attr("get")(nb::str(key)); }

// Builds an entry from a loosely named source row. The row's own normalised columns come first,
// then the alternative spellings in the raw data, then a fixed default where there is one. No
// checking happens here: a required value that was not found is passed on as a false value, and
// the constructor raises the ValueError naming the field.
nb::object catalogue_from_mapping(nb::handle cls, nb::handle row) {
    nb::object raw_value = lookup(row, "raw_metadata");
    // When the row has no raw_metadata, or an empty one, the row itself stands in for it. A flat
    // row such as {"symbol": ..., "baseAsset": ...} is then read through the same rget lookups as
    // a nested one, and the whole row is kept as the entry's raw metadata.
    nb::dict raw = bp::truthy(raw_value) ? bp::dict_copy(raw_value) : bp::dict_copy(row);
    auto rget = [&](const char* key) { return lookup(raw, key); };
    auto get_row = [&](const char* key) { return lookup(row, key); };

    nb::object symbol =
        first_of({get_row("source_symbol"), rget("instrument_name"), rget("symbol"), rget("id")});
    nb::object instrument_type =
        first_of({get_row("instrument_type"), rget("instrument_type"), rget("type")});
    // The contractType key is consulted only when no direct type was found, and only the exact
    // text "PERPETUAL" is recognised. Anything else becomes None, which the constructor refuses
    // with "instrument_type is required".
    if (!bp::truthy(instrument_type)) {
        instrument_type = bp::compare(rget("contractType"), nb::str("PERPETUAL"), Py_EQ)
                              ? nb::object(nb::str("perpetual"))
                              : nb::object(nb::none());
    }
    nb::object base = first_of(
        {get_row("base_asset"), rget("base_currency"), rget("baseAsset"), rget("baseCurrency")});
    nb::object quote = first_of({get_row("quote_asset"), rget("quote_currency"), rget("quoteAsset"),
                                 rget("quoteCurrency")});

    nb::dict kwargs;
    kwargs["source"] = first_of({get_row("source"), rget("source"), nb::str("unknown")});
    // A row without an exchange takes the row's source as its exchange before falling back to
    // "unknown". Only the row's source counts here; a source found in the raw data alone fills the
    // source field but not this one.
    kwargs["exchange"] =
        first_of({get_row("exchange"), rget("exchange"), get_row("source"), nb::str("unknown")});
    kwargs["source_symbol"] = symbol;
    kwargs["instrument_type"] = instrument_type;
    kwargs["asset_class"] =
        first_of({get_row("asset_class"), rget("asset_class"), nb::str("crypto")});
    kwargs["region"] = first_of({get_row("region"), rget("region"), nb::str("cefi")});
    kwargs["base_asset"] = base;
    kwargs["quote_asset"] = quote;
    // Margin and settlement fall back to the quote asset, so an entry built by this path has both
    // set whenever a quote was found. An entry constructed directly may still hold None for them.
    kwargs["margin_asset"] = first_of({get_row("margin_asset"), rget("marginAsset"), quote});
    kwargs["settlement_asset"] =
        first_of({get_row("settlement_asset"), rget("settlement_asset"), quote});
    // Presence of the key decides, not its value: is_active set to None in the row gives False and
    // the raw data is not asked. With the key in neither place the status is used, where a missing
    // status or "TRADING" counts as active and any other status as inactive.
    bool active;
    if (bp::contains(row, nb::str("is_active"))) {
        active = bp::truthy(row[nb::str("is_active")]);
    } else if (bp::contains(raw, nb::str("is_active"))) {
        active = bp::truthy(raw[nb::str("is_active")]);
    } else {
        nb::object status = rget("status");
        active = status.is_none() || bp::compare(status, nb::str("TRADING"), Py_EQ);
    }
    kwargs["is_active"] = nb::bool_(active);
    kwargs["listed_at"] = get_row("listed_at");
    kwargs["delisted_at"] = get_row("delisted_at");
    kwargs["raw_metadata"] = raw;
    // Calling cls rather than a fixed class lets a subclass build its own type, and sends the
    // values through __post_init__, where the trimming, case changes and refusals take place.
    return cls(**kwargs);
}

// ---------------------------------------------------------------- ResolvedInstrumentIdentity

void resolved_post_init(nb::handle self) {
    nb::object ticker = get(self, "asset_ticker");
    // The ticker is the one text field here that may be empty: a false value is stored as ""
    // instead of being refused. It is trimmed but keeps its case. Margin and settlement assets,
    // optional in a catalogue entry, are required in this record.
    put(self, "asset_ticker", bp::truthy(ticker) ? strip(bp::str_of(ticker)) : nb::str(""));
    put(self, "asset_name", clean(get(self, "asset_name"), "asset_name"));
    put(self, "instrument_type", lower(clean(get(self, "instrument_type"), "instrument_type")));
    put(self, "asset_class", lower(clean(get(self, "asset_class"), "asset_class")));
    put(self, "region", lower(clean(get(self, "region"), "region")));
    put(self, "exchange", lower(clean(get(self, "exchange"), "exchange")));
    put(self, "quote_asset", upper(clean(get(self, "quote_asset"), "quote_asset")));
    put(self, "settlement_asset", upper(clean(get(self, "settlement_asset"), "settlement_asset")));
    put(self, "margin_asset", upper(clean(get(self, "margin_asset"), "margin_asset")));
    put(self, "raw_metadata", bp::dict_copy(get(self, "raw_metadata")));
}

// An option is identified by its contract terms, without exchange or ticker, so the same contract
// listed on two exchanges gets the same key. Anything else is keyed by exchange and ticker. The
// first form has three parts and the second four, so a key of one kind cannot equal a key of the
// other.
nb::tuple resolved_identity_key(nb::handle self) {
    nb::object option = get(self, "option");
    if (!option.is_none())
        return nb::make_tuple(get(self, "asset_class"), get(self, "instrument_type"),
                              option.attr("identity_key"));
    return nb::make_tuple(get(self, "asset_class"), get(self, "instrument_type"),
                          get(self, "exchange"), get(self, "asset_ticker"));
}

nb::object property_of(nb::handle module, const char* qualname, const char* name,
                       nb::tuple (*getter)(nb::handle)) {
    // The getter runs on each read and nothing is stored on the record, so the key is built from
    // the fields as they stand at that moment.
    return bp::builtin("property")(bp::method(module, qualname, name, getter));
}

}  // namespace

BRINDLECAP_MODULE(entityform, m) {
    m.doc() = "Reference identity value objects.";

    // A lambda is needed because clean has two overloads, and its bare address would be ambiguous.
    // Marking the arguments with none() lets None through to clean, so the caller gets the "is
    // required" ValueError rather than an argument type error from the binding.
    m.def(
        "_clean", [](nb::handle value, nb::handle field_name) { return clean(value, field_name); },
        nb::arg("value").none(), nb::arg("field_name").none());
    m.def("_normalize_option_type", &normalize_option_type, nb::arg("value").none());
    m.def("_normalize_exercise_style", &normalize_exercise_style, nb::arg("value").none());

    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
    nb::handle dict_t = reinterpret_cast<PyObject*>(&PyDict_Type);
    nb::object datetime_t = bp::resolve("datetime.datetime");
    nb::object decimal_t = bp::resolve("decimal.Decimal");
    bp::DataclassOptions frozen;
    frozen.frozen = true;

    {
        nb::dict ns;
        ns["__post_init__"] = bp::method(m, "OptionIdentity", "__post_init__", &option_post_init);
        ns["identity_key"] = property_of(m, "OptionIdentity", "identity_key", &option_identity_key);
        nb::object cls = bp::make_dataclass(
            m, "OptionIdentity",
            {bp::field("underlying", str_t), bp::field("expiry", datetime_t),
             bp::field("strike", decimal_t), bp::field("option_type", str_t),
             bp::field("exercise_style", str_t), bp::field("settlement_asset", str_t)},
            frozen, nb::handle(), ns);
        cls.attr("__doc__") = nb::none();
        m.attr("OptionIdentity") = cls;
    }
    {
        nb::dict ns;
        ns["__post_init__"] =
            bp::method(m, "SourceCatalogueEntry", "__post_init__", &catalogue_post_init);
        // The bound function is wrapped in Python's classmethod, which is what supplies cls as its
        // first argument.
        ns["from_mapping"] =
            bp::builtin("classmethod")(bp::method(m, "SourceCatalogueEntry", "from_mapping",
                                                  &catalogue_from_mapping, nb::arg("row").none()));
        nb::object none = nb::none();
        // Fields without a default must come before those with one, as dataclasses require, and
        // this order is also the order of positional arguments. The raw metadata uses a factory,
        // so entries created without it do not share one dict.
        nb::object cls = bp::make_dataclass(
            m, "SourceCatalogueEntry",
            {bp::field("source", str_t), bp::field("exchange", str_t),
             bp::field("source_symbol", str_t), bp::field("instrument_type", str_t),
             bp::field("asset_class", str_t), bp::field("region", str_t),
             bp::field("base_asset", str_t), bp::field("quote_asset", str_t),
             bp::field("is_active", bool_t),
             bp::field("listed_at", nb::str("datetime | None"), none),
             bp::field("delisted_at", nb::str("datetime | None"), none),
             bp::field("margin_asset", nb::str("str | None"), none),
             bp::field("settlement_asset", nb::str("str | None"), none),
             bp::field_factory("raw_metadata", nb::str("dict[str, Any]"), dict_t)},
            frozen, nb::handle(), ns);
        cls.attr("__doc__") = nb::none();
        m.attr("SourceCatalogueEntry") = cls;
    }
    {
        nb::dict ns;
        ns["__post_init__"] =
            bp::method(m, "ResolvedInstrumentIdentity", "__post_init__", &resolved_post_init);
        ns["identity_key"] =
            property_of(m, "ResolvedInstrumentIdentity", "identity_key", &resolved_identity_key);
        nb::object none = nb::none();
        // The two active dates have no default, so a caller must pass them even when they are
        // None. Only the option and the raw metadata may be left out.
        nb::object cls = bp::make_dataclass(
            m, "ResolvedInstrumentIdentity",
            {bp::field("asset_ticker", str_t), bp::field("asset_name", str_t),
             bp::field("instrument_type", str_t), bp::field("asset_class", str_t),
             bp::field("region", str_t), bp::field("exchange", str_t),
             bp::field("quote_asset", str_t), bp::field("settlement_asset", str_t),
             bp::field("margin_asset", str_t), bp::field("active_from", nb::str("datetime | None")),
             bp::field("active_to", nb::str("datetime | None")), bp::field("is_active", bool_t),
             bp::field("option", nb::str("OptionIdentity | None"), none),
             bp::field_factory("raw_metadata", nb::str("dict[str, Any]"), dict_t)},
            frozen, nb::handle(), ns);
        cls.attr("__doc__") = nb::none();
        m.attr("ResolvedInstrumentIdentity") = cls;
    }
    // Deriving from ValueError means a handler written for the records' field refusals also
    // catches this error.
    m.attr("IdentityResolutionError") = bp::make_exception_class(
        m, "IdentityResolutionError", bp::ValueError(),
        "Raised when a source catalogue row cannot resolve to one identity.");
}
