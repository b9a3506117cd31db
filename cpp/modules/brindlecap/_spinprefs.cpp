// Feature-rotation settings: settings.yaml in the agent's data directory,
// read with duplicate keys refused, validated into one immutable record and
// written back as a short YAML text.
#include <cstdio>
#include <string>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

using bp::compare;
using bp::contains;
using bp::dict_copy;
using bp::is_instance;
using bp::is_mapping;
using bp::truthy;

// Turns a settings mapping, usually parsed from settings.yaml, into a frozen
// FeatureRotationSettings record, and renders such a record back to YAML. load parses the file
// with _UniqueKeyLoader and hands the result to settings_from_mapping, which refuses unknown keys,
// fills gaps from the context or defaults and passes each value through its own rule function.
// write_settings goes the other way, validating a plain mapping first and then replacing the file
// with the text from settings_yaml. The error class, record class, key set and loader live as
// attributes of the Python module, so module initialisation must have set them before these
// functions run.
const char* const kModule = "brindlecap._spinprefs";

// Fetches by name what module initialisation created, so no C++ static has to hold a Python
// object.
nb::object attr(const char* name) { return bp::module_attr(kModule, name); }

// Being noreturn, the refuse helpers may end a function that returns a value, as in boolean,
// without a return after them.
[[noreturn]] void refuse(nb::handle message) {
    bp::raise(attr("FeatureRotationSettingsError"), message);
}
[[noreturn]] void refuse(const bp::Message& message) { refuse(message.build()); }
[[noreturn]] void refuse(const char* message) { refuse(nb::str(message)); }
// Chains the Python error that was caught, so the traceback still shows why the conversion failed.
[[noreturn]] void refuse_from(const char* message, nb::python_error& cause) {
    bp::raise_from(attr("FeatureRotationSettingsError"), nb::str(message), bp::caught_value(cause));
}

// The value as text, blanks stripped at both ends.
nb::str text_form(nb::handle value) {
    // Values that are not text are accepted through their str form: 5 becomes "5".
    return nb::borrow<nb::str>(bp::str_of(value).attr("strip")());
}

// A missing key and a key set to null both come back as None; settings_from_mapping uses its has
// lambda where the two must differ.
nb::object get(nb::handle mapping, const char* key) { return mapping.attr("get")(key); }

// ------------------------------------------------------------ value rules

nb::object optional_text(nb::handle value) {
    // None, "" and "   " all mean "not set" and give None, so a record built here never holds a
    // blank family or subfamily.
    if (value.is_none()) return nb::none();
    nb::str t = text_form(value);
    if (nb::len(t) == 0) return nb::none();
    return t;
}

// `name` serves only the error message; the result is the stripped text, never None.
nb::object required_text(nb::handle value, nb::handle name) {
    nb::object t = optional_text(value);
    if (t.is_none()) refuse(bp::Message().str(name).lit(" is required"));
    return t;
}

// Follows Python's int(): "12" gives 12, 3.9 gives 3 and True gives 1. The result stays a Python
// int, so large values are not cut to a C++ width.
nb::object to_int(nb::handle value, const char* failure) {
    try {
        return bp::builtin("int")(value);
    } catch (nb::python_error& e) {
        // int() raises TypeError for a list, ValueError for "abc" and OverflowError for infinity.
        // These become settings errors; anything else, such as an interrupt, passes through
        // unchanged.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_OverflowError))
            refuse_from(failure, e);
        throw;
    }
}

// Compared as Python objects, so an integer beyond 64 bits is still judged correctly.
bool positive(nb::handle i) { return compare(i, nb::int_(0), Py_GT); }
bool negative(nb::handle i) { return compare(i, nb::int_(0), Py_LT); }

nb::tuple named_universes(nb::handle value) {
    nb::list items;
    // A bare string is one universe; without this case it would have to be refused or would split
    // into characters.
    if (PyUnicode_Check(value.ptr())) {
        items.append(value);
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        items = nb::list(value);
    } else {
        refuse("named_universes must be a list");
    }
    nb::list out;
    nb::str name("named_universe");
    // Each item is stripped and a blank one is refused. Order and duplicates are kept, and both
    // affect a derived seed.
    for (nb::handle item : items) out.append(required_text(item, name));
    if (nb::len(out) == 0) refuse("named_universes must not be empty");
    // A tuple, so that the frozen record does not hold a list that could be changed later.
    return nb::tuple(out);
}

// Accepts an enum member or the text of a member's value, and returns the member in both cases.
nb::object algorithm(nb::handle value) {
    nb::object algo = bp::module_attr("brindlecap._artifact_rotation", "SelectionAlgorithm");
    nb::str text = bp::str_of(value);
    if (text.equal(nb::str("family_weighted"))) return algo.attr("FAMILY_WEIGHTED");
    // Must come before the lookup by text, because the str of an enum member need not be its
    // value.
    if (is_instance(value, algo)) return nb::borrow(value);
    try {
        return algo(text);
    } catch (nb::python_error& e) {
        // An enum call raises ValueError for an unknown value; only that becomes a settings error,
        // and the message shows the caller's value as given.
        if (!e.matches(PyExc_ValueError)) throw;
        bp::raise_from(attr("FeatureRotationSettingsError"),
                       bp::Message().lit("unknown selection algorithm: ").repr(value).build(),
                       bp::caught_value(e));
    }
}

// None stays None and means no budget was given; settings_yaml then leaves the key out.
nb::object budget(nb::handle value) {
    if (value.is_none()) return nb::none();
    nb::object full = bp::module_attr("brindlecap._artifact_rotation", "FULL_DOWNLOAD");
    if (PyUnicode_Check(value.ptr())) {
        // Blanks and upper case are ignored, and the shared constant is returned rather than the
        // caller's spelling, so later comparisons with FULL_DOWNLOAD hold.
        nb::object folded = nb::str(nb::borrow(value)).attr("strip")().attr("lower")();
        if (compare(folded, full, Py_EQ)) return full;
    }
    nb::object n = to_int(value, "feature_budget_gb must be an integer");
    // The check follows the conversion, so 0.5 is refused as well: int() makes it 0.
    if (!positive(n)) refuse("feature_budget_gb must be positive");
    return n;
}

// Only real booleans and the listed words pass. The text "1" is true, but the integer 1 matches
// neither branch and is refused.
nb::object boolean(nb::handle value, nb::handle name) {
    if (PyBool_Check(value.ptr())) return nb::borrow(value);
    if (PyUnicode_Check(value.ptr())) {
        nb::str t = nb::borrow<nb::str>(nb::str(nb::borrow(value)).attr("strip")().attr("lower")());
        for (const char* y : {"true", "yes", "1", "on"})
            if (t.equal(nb::str(y))) return nb::bool_(true);
        for (const char* n : {"false", "no", "0", "off"})
            if (t.equal(nb::str(n))) return nb::bool_(false);
    }
    refuse(bp::Message().str(name).lit(" must be a boolean"));
}

// Checks the form but returns the stripped text itself, so "weekly" stays "weekly" and is not
// turned into hours.
nb::object duration(nb::handle value) {
    nb::str text = nb::borrow<nb::str>(required_text(value, nb::str("rotation_frequency")));
    if (text.equal(nb::str("weekly"))) return text;
    // "PTH" gets past this test; its empty middle then fails in int() below and is refused there.
    if (!truthy(text.attr("startswith")("PT")) || !truthy(text.attr("endswith")("H")) ||
        nb::len(text) < 3)
        refuse("rotation_frequency must be an ISO-8601 hour duration such as PT168H");
    // Drops the first two characters and the last: "PT168H" leaves "168". "PT1.5H" leaves "1.5",
    // which int() refuses.
    nb::object middle = text[nb::slice(nb::int_(2), nb::int_(-1), nb::none())];
    nb::object hours;
    try {
        hours = bp::builtin("int")(middle);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse_from("rotation_frequency hour value is invalid", e);
    }
    // "PT0H" and "PT-5H" parse as integers and are stopped here.
    if (!positive(hours)) refuse("rotation_frequency must be positive");
    return text;
}

// An explicit seed wins, zero included. Otherwise the seed is computed from the directory, market
// and universes, so the same inputs give the same seed on every run.
nb::object seed(nb::handle value, nb::handle data_dir, nb::handle market, nb::handle universes) {
    if (!value.is_none()) {
        nb::object n = to_int(value, "rotation_seed must be an integer");
        if (negative(n)) refuse("rotation_seed must be non-negative");
        return n;
    }
    // Without a data directory the first part of the basis is empty, as in "|crypto|default". With
    // one, expanding the home directory and normalising the path let "~/d/" and its full spelling
    // give one seed; a relative path stays relative.
    nb::object dir = nb::str("");
    if (!data_dir.is_none())
        dir = bp::call("os.path.normpath",
                       bp::call("os.path.expanduser", bp::call("os.fspath", data_dir)));
    nb::list names;
    for (nb::handle u : universes) names.append(bp::str_of(u));
    // For directory /data, market crypto and universes a and b the basis is "/data|crypto|a,b".
    // Changing this layout, or the order of the universes, changes the seed of every setup that
    // does not state one.
    nb::str basis = bp::Message()
                        .str(dir)
                        .lit("|")
                        .str(market)
                        .lit("|")
                        .str(nb::str(",").attr("join")(names))
                        .build();
    nb::object digest =
        bp::call("hashlib.sha256", basis.attr("encode")("utf-8")).attr("hexdigest")();
    // Twelve hex digits are 48 bits, so a derived seed lies between 0 and 281474976710655 and fits
    // a signed 64-bit integer.
    return bp::builtin("int")(digest[nb::slice(nb::int_(0), nb::int_(12), nb::none())], 16);
}

void validate_family_context(nb::handle family, nb::handle subfamily, nb::handle families) {
    // Without a catalog or a family there is nothing to check against; a subfamily given without a
    // family also passes here.
    if (families.is_none() || family.is_none()) return;
    if (!is_mapping(families)) refuse("catalog families context must be a mapping");
    if (!contains(families, family))
        refuse(bp::Message().lit("unknown feature family: ").str(family));
    if (subfamily.is_none()) return;
    // A family listed with no members, or with None, accepts no subfamily: the loop is skipped and
    // the refusal below is reached. Members are compared by their text form, so a member 5 matches
    // "5".
    nb::object members = families[family];
    if (!members.is_none() && truthy(members))
        for (nb::handle member : members)
            if (bp::str_of(member).equal(subfamily)) return;
    refuse(bp::Message().lit("unknown feature subfamily: ").str(subfamily));
}

// First present, non-empty value of the context keys, else `fallback`.
nb::object context_fallback(nb::handle ctx, const char* first, const char* second,
                            nb::handle fallback) {
    for (const char* key : {first, second}) {
        nb::object v = get(ctx, key);
        if (!v.is_none() && truthy(v)) return v;
    }
    return nb::borrow(fallback);
}

// The context supplies only the fallback market and universes and the families to check against.
// Market and universes must be settled before the seed, which is derived from their validated
// forms.
nb::object settings_from_mapping(nb::handle raw, nb::handle context, nb::handle data_dir) {
    nb::dict ctx = (context.is_none() || !truthy(context)) ? nb::dict() : bp::dict_copy((context));
    nb::object knobs = bp::module_attr("brindlecap.search_settings", "REQUIRED_SEARCH_KNOBS");
    // A new set is needed because ROTATION_SETTINGS_KEYS is a frozenset. Keys from
    // REQUIRED_SEARCH_KNOBS are tolerated, but they are never copied into `values` and so have no
    // effect on the record.
    nb::object allowed = bp::builtin("set")(attr("ROTATION_SETTINGS_KEYS"));
    allowed.attr("update")(knobs);

    // All unknown keys are gathered before refusing, so one error names them all. A key that is
    // not text counts as unknown whatever its value.
    nb::list unknown;
    for (nb::handle key : raw)
        if (!PyUnicode_Check(key.ptr()) || !contains(allowed, key)) unknown.append(bp::str_of(key));
    if (nb::len(unknown) > 0) {
        // Sorting makes the message independent of the order in the file: keys foo and bar are
        // reported as ['bar', 'foo'].
        unknown.sort();
        bp::Message m;
        m.lit("unknown feature rotation settings: [");
        bool first = true;
        for (nb::handle n : unknown) {
            if (!first) m.lit(", ");
            m.lit("'").str(n).lit("'");
            first = false;
        }
        m.lit("]");
        refuse(m);
    }

    nb::dict values;
    for (nb::handle key : attr("ROTATION_SETTINGS_KEYS"))
        if (contains(raw, key)) values[key] = raw[key];
    // Tells an absent key from one set to null. An absent rotation_frequency gets its default,
    // while an explicit null goes on to duration and is refused; market and named_universes, by
    // contrast, treat null as absent.
    auto has = [&](const char* k) { return contains(values, nb::str(k)); };

    // The order is the setting, then current_market, then market from the context, then "crypto".
    // A blank market in the file is not None, so it does not fall back and required_text refuses
    // it.
    nb::object market_v = get(values, "market");
    if (market_v.is_none())
        market_v = context_fallback(ctx, "current_market", "market", nb::str("crypto"));
    nb::object market = required_text(market_v, nb::str("market"));

    nb::object universes_v = get(values, "named_universes");
    // Only an absent or null value falls back; an explicit empty list goes on to named_universes
    // and is refused.
    if (universes_v.is_none()) {
        nb::list dflt;
        dflt.append(nb::str("default"));
        universes_v = context_fallback(ctx, "current_universes", "named_universes", dflt);
    }
    nb::tuple universes = named_universes(universes_v);

    nb::object algo_enum = bp::module_attr("brindlecap._artifact_rotation", "SelectionAlgorithm");
    // The default is passed as the enum's value, so it takes the same path through algorithm as a
    // value read from the file.
    nb::object algo =
        algorithm(has("algorithm") ? nb::object(values["algorithm"])
                                   : nb::object(algo_enum.attr("FAMILY_WEIGHTED").attr("value")));
    nb::object budget_v = budget(get(values, "feature_budget_gb"));
    nb::object family = optional_text(get(values, "family"));
    nb::object subfamily = optional_text(get(values, "subfamily"));
    nb::object frequency =
        duration(has("rotation_frequency") ? nb::object(values["rotation_frequency"])
                                           : nb::object(nb::str("PT168H")));
    // Uses the stripped market and universes, so added blanks in the file do not change a derived
    // seed.
    nb::object seed_v = seed(get(values, "rotation_seed"), data_dir, market, universes);
    nb::str opt_name("contributor_stats_upload_opt_out");
    nb::object opt_out =
        boolean(has("contributor_stats_upload_opt_out") ? nb::object(values[opt_name])
                                                        : nb::object(nb::bool_(false)),
                opt_name);
    validate_family_context(family, subfamily, get(ctx, "families"));
    // Enum members are singletons, so identity is enough. These checks run even without a catalog,
    // where validate_family_context returns early.
    if (algo.is(algo_enum.attr("SPECIFIC_FAMILY")) && family.is_none())
        refuse("specific_family requires family");
    if (algo.is(algo_enum.attr("SPECIFIC_SUBFAMILY")) && (family.is_none() || subfamily.is_none()))
        refuse("specific_subfamily requires family and subfamily");

    // Arguments go by keyword, so the order of the dataclass fields does not matter here; their
    // names do.
    return attr("FeatureRotationSettings")(
        nb::arg("feature_budget_gb") = budget_v, nb::arg("market") = market,
        nb::arg("named_universes") = universes, nb::arg("algorithm") = algo,
        nb::arg("family") = family, nb::arg("subfamily") = subfamily,
        nb::arg("rotation_frequency") = frequency, nb::arg("rotation_seed") = seed_v,
        nb::arg("contributor_stats_upload_opt_out") = opt_out);
}

// ------------------------------------------------------------ YAML

nb::object construct_mapping(nb::handle loader, nb::handle node, bool deep) {
    // Stands in for the loader's own mapping constructor, which would let the last of two equal
    // keys win silently. It is registered for the mapping tag, so nested mappings are checked too.
    nb::dict mapping;
    for (nb::handle pair : nb::getattr(node, "value")) {
        // Keys are compared after construction, so a plain and a quoted spelling of the same text
        // count as duplicates.
        nb::object key = loader.attr("construct_object")(pair[0], nb::arg("deep") = deep);
        if (contains(mapping, key)) refuse(bp::Message().lit("duplicate settings key: ").str(key));
        mapping[key] = loader.attr("construct_object")(pair[1], nb::arg("deep") = deep);
    }
    return mapping;
}

// A text written so that YAML reads it back as the same text: plain when the
// plain scalar already does, double-quoted otherwise.
nb::str scalar(nb::handle text) {
    nb::str t = bp::str_of(text);
    // A line break would spread the probe below over several lines, so such text goes straight to
    // quoting.
    bool plain = !contains(t, nb::str("\n")) && !contains(t, nb::str("\r"));
    if (plain) {
        try {
            // Tries the text as a value in a small document instead of listing YAML's special
            // cases. "crypto" comes back unchanged, "no" comes back as a boolean, "12" as an
            // integer and "a #b" loses its tail, so the last three are quoted.
            nb::object back = bp::call("yaml.load", (nb::str("k: ") + t),
                                       nb::arg("Loader") = bp::resolve("yaml.SafeLoader"));
            plain = PyDict_Check(back.ptr()) && nb::len(back) == 1 &&
                    contains(back, nb::str("k")) && PyUnicode_Check(nb::object(back["k"]).ptr()) &&
                    nb::object(back["k"]).equal(t);
        } catch (nb::python_error&) {
            // Text that does not parse, such as "a: b", is quoted too.
            plain = false;
        }
    }
    if (plain) return t;
    // Double-quoted with every character outside printable ASCII escaped by
    // its code point (\U for those beyond the BMP, which a \u surrogate pair
    // would not give back), so the text reads back exactly.
    PyObject* s = t.ptr();
    // Reads whole code points from the string's own storage, so a character beyond the BMP arrives
    // as one unit and not as a surrogate pair.
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::string out = "\"";
    // The longest escape is ten characters, as in \U0001F600, and fits with its terminator.
    char buf[16];
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, c <= 0xffff ? "\\u%04X" : "\\U%08X",
                          static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += '"';
    return nb::str(out.c_str(), out.size());
}

// Writes the keys in a fixed order, so equal records give equal text. Optional fields that are
// None are left out, which reads back as None.
nb::str settings_yaml(nb::handle s) {
    nb::list lines;
    auto line = [&](const char* key, nb::handle value) {
        lines.append(bp::Message().lit(key).lit(": ").str(value).build());
    };
    line("algorithm", scalar(nb::getattr(nb::getattr(s, "algorithm"), "value")));
    nb::object family = nb::getattr(s, "family");
    if (!family.is_none()) line("family", scalar(family));
    nb::object budget_v = nb::getattr(s, "feature_budget_gb");
    // An integer budget is written bare so that it reads back as an integer; a text budget goes
    // through scalar like other text.
    if (!budget_v.is_none())
        line("feature_budget_gb",
             PyUnicode_Check(budget_v.ptr()) ? nb::object(scalar(budget_v)) : budget_v);
    line("market", scalar(nb::getattr(s, "market")));
    lines.append(nb::str("named_universes:"));
    for (nb::handle u : nb::getattr(s, "named_universes"))
        lines.append(bp::Message().lit("  - ").str(scalar(u)).build());
    nb::object subfamily = nb::getattr(s, "subfamily");
    if (!subfamily.is_none()) line("subfamily", scalar(subfamily));
    line("rotation_frequency", scalar(nb::getattr(s, "rotation_frequency")));
    // The seed is written even when it was derived, so later loads take it as explicit and it no
    // longer follows the directory, market or universes.
    line("rotation_seed", nb::getattr(s, "rotation_seed"));
    line("contributor_stats_upload_opt_out",
         nb::str(truthy(nb::getattr(s, "contributor_stats_upload_opt_out")) ? "true" : "false"));
    return nb::borrow<nb::str>(nb::str("\n").attr("join")(lines) + nb::str("\n"));
}

// ------------------------------------------------------------ files

nb::object settings_path(nb::handle data_dir) {
    // Only builds the path; the file and its directory need not exist.
    nb::object path = bp::call("pathlib.Path", data_dir).attr("expanduser")();
    return path / nb::str("settings.yaml");
}

nb::object load(nb::handle data_dir, nb::handle catalog_context) {
    nb::object path = settings_path(data_dir);
    nb::dict ctx = (catalog_context.is_none() || !truthy(catalog_context))
                       ? nb::dict()
                       : bp::dict_copy((catalog_context));
    // A missing file counts as an empty mapping, so the result is the defaults, adjusted by the
    // context.
    nb::object raw = nb::dict();
    if (truthy(path.attr("exists")())) {
        // Fetched before the try block, so the handler can compare against it without another
        // lookup.
        nb::object error_cls = attr("FeatureRotationSettingsError");
        try {
            nb::object text = path.attr("read_text")(nb::arg("encoding") = "utf-8");
            raw = bp::call("yaml.load", text, nb::arg("Loader") = attr("_UniqueKeyLoader"));
        } catch (nb::python_error& e) {
            // A duplicate key already raised the settings error and keeps its own message; it has
            // to be tested for because that class is itself an Exception. Interrupts pass too.
            // Read, decoding and YAML errors are wrapped below.
            if (e.matches(error_cls) || !e.matches(PyExc_Exception)) throw;
            nb::object cause = bp::caught_value(e);
            bp::raise_from(error_cls,
                           bp::Message().lit("invalid settings.yaml: ").str(cause).build(), cause);
        }
        // An empty file, or one holding only comments, parses to None and is treated like a
        // missing one.
        if (raw.is_none()) raw = nb::dict();
        if (!is_mapping(raw)) refuse("settings.yaml must contain a mapping");
    }
    return settings_from_mapping(raw, ctx, data_dir);
}

nb::object write_settings(nb::handle data_dir, nb::handle settings) {
    nb::object record;
    // An existing record is written as it stands, without running the rules again. Anything else
    // must convert to a dict and is validated without context or data directory, so a seed it
    // lacks is derived from market and universes alone.
    if (is_instance(settings, attr("FeatureRotationSettings")))
        record = nb::borrow(settings);
    else
        record = settings_from_mapping(bp::builtin("dict")(settings), nb::none(), nb::none());
    nb::object path = settings_path(data_dir);
    nb::object parent = path.attr("parent");
    parent.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // The text is complete before the file is touched, so an error while rendering leaves the old
    // settings in place.
    nb::str text = settings_yaml(record);
    // A crash leaves either the old or the new settings, never an empty or
    // partial file.
    bp::atomic_write(path, text);
    return path;
}

// Gives plain values: the universes as a list and the algorithm as its value. The keys are those
// settings_from_mapping accepts, so a dump of a validated record can be fed back to it.
nb::dict model_dump(nb::handle self) {
    nb::dict d;
    d["feature_budget_gb"] = nb::getattr(self, "feature_budget_gb");
    d["market"] = nb::getattr(self, "market");
    d["named_universes"] = nb::list(nb::getattr(self, "named_universes"));
    d["algorithm"] = nb::getattr(nb::getattr(self, "algorithm"), "value");
    d["family"] = nb::getattr(self, "family");
    d["subfamily"] = nb::getattr(self, "subfamily");
    d["rotation_frequency"] = nb::getattr(self, "rotation_frequency");
    d["rotation_seed"] = nb::getattr(self, "rotation_seed");
    d["contributor_stats_upload_opt_out"] = nb::getattr(self, "contributor_stats_upload_opt_out");
    return d;
}

}  // namespace

// The order matters: SelectionAlgorithm must be set before the dataclass takes a default from it,
// and _construct_mapping before the loader registers it.
BRINDLECAP_MODULE(_spinprefs, m) {
    m.doc() = "Contributor feature-rotation settings stored in settings.yaml.";
    m.attr("FULL_DOWNLOAD") = bp::import_from("brindlecap._artifact_rotation", "FULL_DOWNLOAD");
    m.attr("SelectionAlgorithm") =
        bp::import_from("brindlecap._artifact_rotation", "SelectionAlgorithm");

    // Deriving from ValueError lets callers that catch ValueError handle refused settings too.
    m.attr("FeatureRotationSettingsError") =
        bp::make_exception_class(m, "FeatureRotationSettingsError", PyExc_ValueError,
                                 "Raised when feature-rotation settings are invalid.");

    {
        // The defaults allow a record to be built directly from Python; that skips the rules
        // above, which run only in settings_from_mapping.
        nb::object dc = bp::import("dataclasses");
        nb::object field = dc.attr("field");
        nb::object any_t = bp::resolve("typing.Any");
        nb::object str_t = bp::builtin("str");
        nb::list specs;
        specs.append(
            nb::make_tuple("feature_budget_gb", any_t, field(nb::arg("default") = nb::none())));
        specs.append(nb::make_tuple("market", str_t, field(nb::arg("default") = "")));
        // An empty tuple can be shared between records; dataclasses refuse a list as a plain
        // default.
        specs.append(
            nb::make_tuple("named_universes", any_t, field(nb::arg("default") = nb::tuple())));
        specs.append(nb::make_tuple(
            "algorithm", any_t,
            field(nb::arg("default") = m.attr("SelectionAlgorithm").attr("FAMILY_WEIGHTED"))));
        specs.append(nb::make_tuple("family", any_t, field(nb::arg("default") = nb::none())));
        specs.append(nb::make_tuple("subfamily", any_t, field(nb::arg("default") = nb::none())));
        specs.append(
            nb::make_tuple("rotation_frequency", str_t, field(nb::arg("default") = "PT168H")));
        specs.append(
            nb::make_tuple("rotation_seed", bp::builtin("int"), field(nb::arg("default") = 0)));
        specs.append(nb::make_tuple("contributor_stats_upload_opt_out", bp::builtin("bool"),
                                    field(nb::arg("default") = false)));
        nb::dict ns;
        ns["__doc__"] = "Contributor feature-rotation settings stored in settings.yaml.";
        ns["model_dump"] = bp::method(m, "FeatureRotationSettings", "model_dump", &model_dump);
        // Frozen makes assigning to a field raise, and together with eq it gives records a hash
        // computed from their fields.
        nb::object cls =
            dc.attr("make_dataclass")("FeatureRotationSettings", specs, nb::arg("namespace") = ns,
                                      nb::arg("frozen") = true, nb::arg("eq") = true);
        // Names this module as the class's home, which pickle needs to find the class again.
        nb::setattr(cls, "__module__", nb::str(kModule));
        m.attr("FeatureRotationSettings") = cls;
    }

    // Must match the dataclass fields. A name missing here is refused as unknown in settings.yaml,
    // unless it is also a search knob.
    nb::list keys;
    for (const char* k :
         {"feature_budget_gb", "market", "named_universes", "algorithm", "family", "subfamily",
          "rotation_frequency", "rotation_seed", "contributor_stats_upload_opt_out"})
        keys.append(nb::str(k));
    m.attr("ROTATION_SETTINGS_KEYS") = bp::builtin("frozenset")(keys);

    m.def("_construct_mapping", &construct_mapping, nb::arg("loader").none(),
          nb::arg("node").none(), nb::arg("deep").none() = false);
    {
        nb::dict ns;
        nb::object loader =
            bp::make_class(m, "_UniqueKeyLoader", nb::make_tuple(bp::resolve("yaml.SafeLoader")),
                           ns, "Safe YAML loader that refuses a key repeated in one mapping.");
        // PyYAML copies the constructor table to the subclass before adding to it, so
        // yaml.SafeLoader, which scalar uses for its probe, keeps its usual behaviour.
        loader.attr("add_constructor")(
            bp::resolve("yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG"),
            m.attr("_construct_mapping"));
        m.attr("_UniqueKeyLoader") = loader;
    }

    // none() lets None through to the functions, so their own handling of it applies instead of a
    // binding error.
    m.def("settings_path_for_data_dir", &settings_path, nb::arg("data_dir").none());
    m.def("load_spinprefs", &load, nb::arg("data_dir").none(), nb::kw_only(),
          nb::arg("catalog_context").none() = nb::none());
    m.def("write_spinprefs", &write_settings, nb::arg("data_dir").none(),
          nb::arg("settings").none());
    m.def("_settings_from_mapping", &settings_from_mapping, nb::arg("raw").none(), nb::kw_only(),
          nb::arg("context").none() = nb::none(), nb::arg("data_dir").none() = nb::none());
    // The underscored names expose the rendering and the single rules, so each can be called from
    // Python without a settings file.
    m.def("_settings_yaml", &settings_yaml, nb::arg("settings").none());
    m.def("_optional_text", &optional_text, nb::arg("value").none());
    m.def("_required_text", &required_text, nb::arg("value").none(), nb::arg("name").none());
    m.def("_named_universes", &named_universes, nb::arg("value").none());
    m.def("_algorithm", &algorithm, nb::arg("value").none());
    m.def("_budget", &budget, nb::arg("value").none());
    m.def("_bool", &boolean, nb::arg("value").none(), nb::arg("name").none());
    m.def("_duration", &duration, nb::arg("value").none());
    m.def("_seed", &seed, nb::arg("value").none(), nb::kw_only(), nb::arg("data_dir").none(),
          nb::arg("market").none(), nb::arg("named_universes").none());
    m.def("_validate_family_context", &validate_family_context, nb::arg("family").none(),
          nb::arg("subfamily").none(), nb::kw_only(), nb::arg("families").none());
}
