// Sentinels, the era identity record, JSON column decoding and the checks
// that keep pool names and named universes single, safe path segments.

#include <cmath>

#include "api.hpp"

namespace brindlecap::epochspec {

namespace {

// Only text whose very first character is [ or { is decoded. Other values come back as the same
// object, so "12", "null" and " [1]" with its leading space stay text.
nb::object normalize_json_field(nb::handle value) {
    if (is_str(value) && PyUnicode_GetLength(value.ptr()) > 0) {
        Py_UCS4 first = PyUnicode_ReadChar(value.ptr(), 0);
        if (first == '[' || first == '{') {
            try {
                return bp::call("json.loads", value);
            } catch (nb::python_error& e) {
                // Only a JSON syntax error is absorbed: it is logged at debug level and the
                // undecoded text is returned. Other errors, such as a RecursionError from very
                // deep nesting, still reach the caller.
                if (!e.matches(bp::cached("json.JSONDecodeError"))) throw;
                nb::dict kw;
                kw["error"] = bp::str_of(e.value());
                log_event("debug", "epochspec.normalize_json_field.parse_failed", kw);
                return nb::borrow(value);
            }
        }
    }
    return nb::borrow(value);
}

// The text must already be a str object. PyUnicode_FindChar gives an index, or a negative number
// when nothing is found, so index 0 has to count as a hit.
bool has_char(nb::handle text, Py_UCS4 c) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    return PyUnicode_FindChar(text.ptr(), c, 0, n, 1) >= 0;
}

nb::object strip(nb::handle text) { return nb::getattr(text, "strip")(); }

}  // namespace

// A pool name becomes a directory name. Besides separators and dot entries,
// the NUL character is refused: the operating system cuts a path at it.
nb::object validate_pool_path_segment(nb::handle label, nb::handle value) {
    bool ok = is_str(value);
    if (ok) {
        nb::object stripped = strip(value);
        // Comparing with the stripped form refuses outer whitespace instead of trimming it: "alpha
        // " fails, and "alpha" is returned as it came. The earlier type test guards these calls,
        // which need a str.
        ok = PyUnicode_GetLength(stripped.ptr()) > 0 && eq(stripped, value) &&
             !has_char(value, '/') && !has_char(value, '\\') && !has_char(value, 0) &&
             !eq(value, nb::str(".")) && !eq(value, nb::str(".."));
    }
    if (!ok)
        raise_msg(PyExc_ValueError, Message() << "EraConfig " << text_form(label)
                                              << " must be a non-empty single path segment");
    return nb::borrow(value);
}

nb::object validate_named_universe_segment(nb::handle named_universe) {
    // Here the input is trimmed, not refused: " us " becomes "us". None is mapped to empty text
    // first, so the length check below rejects it.
    nb::object segment =
        named_universe.is_none() ? nb::object(nb::str("")) : strip(text_form(named_universe));
    if (PyUnicode_GetLength(segment.ptr()) == 0)
        bp::raise(PyExc_ValueError, "named_universe must be a non-empty string");
    // The checks look at the trimmed segment, while the message quotes the argument as the caller
    // gave it.
    if (eq(segment, nb::str(".")) || eq(segment, nb::str("..")) || has_char(segment, '/') ||
        has_char(segment, '\\') || has_char(segment, 0))
        raise_msg(PyExc_ValueError, Message()
                                        << "named_universe must be a single safe path segment, got "
                                        << Repr{named_universe});
    return segment;
}

void init_basics(nb::module_& m) {
    // Loads that the module needs at import; any failure fails the import.
    nb::object structlog = bp::import("structlog");
    m.attr("structlog") = structlog;
    m.attr("_is_retired_function_token_name") =
        bp::resolve("brindlecap._function_token_safety.is_retired_function_token_name");
    // One object is published below under two names, so a change made through either would show
    // through both.
    nb::object scalar_defaults =
        bp::resolve("brindlecap._threshold_gate_defaults.SCALAR_THRESHOLD_DEFAULTS");
    m.attr("SCALAR_THRESHOLD_DEFAULTS") = scalar_defaults;
    m.attr("MINUTES_PER_YEAR") = bp::resolve("brindlecap.utils.constants.MINUTES_PER_YEAR");

    nb::object object_type = bp::resolve("builtins.object");
    // A bare object() equals only itself, so no payload value, None included, can be mistaken for
    // it.
    m.attr("_MISSING") = object_type();
    m.attr("log") = structlog.attr("get_logger")("brindlecap.epochspec");

    {
        nb::dict ns;
        nb::object cls = bp::make_dataclass(
            m, "EraIdentity",
            {bp::field("market_id", nb::str("int")), bp::field("era_number", nb::str("int"))},
            bp::DataclassOptions{.frozen = true});
        m.attr("EraIdentity") = cls;
    }

    m.def("_normalize_json_field", &normalize_json_field, nb::arg("value").none());

    m.attr("_REQUIRED") = object_type();
    // Every finite number lies strictly between these two bounds. A payload cannot supply them
    // itself, because coerce_finite_threshold_value refuses infinities.
    m.attr("_UNBOUNDED_MIN_THRESHOLD") = nb::float_(-HUGE_VAL);
    m.attr("_UNBOUNDED_MAX_THRESHOLD") = nb::float_(HUGE_VAL);
    m.attr("_THRESHOLD_SCALAR_DEFAULTS") = scalar_defaults;

    m.def(
        "_req", []() { return A("_REQUIRED"); }, nb::sig("def _req() -> typing.Any"),
        "Default factory for required fields (no DB default).");
    m.def("_validate_pool_path_segment", &validate_pool_path_segment, nb::arg("label").none(),
          nb::arg("value").none());

    m.attr("_SIMULATOR_RUNTIME_FIELDS") = nb::make_tuple("N_alloc", "T", "P");
    // The one-element tuple matters: frozenset("frequency") would hold single letters.
    m.attr("_EXPLICIT_YAML_IDENTITY_FIELDS") =
        bp::resolve("builtins.frozenset")(nb::make_tuple("frequency"));
    // 20160 minutes is 14 days of 1440 minutes.
    m.attr("_DEFAULT_BUFFER_DURATION_MINUTES") = nb::int_(20160);
    // The set holds a pair, so a lookup must present the option name and its value together;
    // neither half matches alone.
    m.attr("_AGENT_REMOVED_TRANSFORM_OPTIONS") = bp::resolve("builtins.frozenset")(
        nb::make_tuple(nb::make_tuple("neutralization", "latitudinal_regression_97195c")));
    m.attr("_OPTION_DEFINITION_KEY") = nb::str("option_configs");
}

}  // namespace brindlecap::epochspec
