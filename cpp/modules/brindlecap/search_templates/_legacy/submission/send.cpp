// The send pipeline: the idempotency key's body, the client-manifest fields
// of a payload and their refresh after a resync-required refusal, the submit
// contract checked before any request, and the one-payload send itself.

#include <cmath>

#include "held.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

// Subclasses of dict pass as well. Other mappings do not, and the helpers below then treat them as
// objects with attributes or as plain values.
bool is_dict(nb::handle o) { return PyDict_Check(o.ptr()); }

// ------------------------------------------------ key body and metaparameters

nb::object metaparameters_for_submit(nb::handle pool, nb::handle metaparameters) {
    // Metaparameters may be keyed by pool. With pool "a", {"a": {"x": 1}, "b": {"x": 2}} gives
    // {"x": 1}, while a flat {"x": 1} has no dict under "a" and comes back as it is. An empty pool
    // name selects nothing.
    if (!is_dict(metaparameters) || !truthy(pool)) return nb::borrow(metaparameters);
    nb::object entry = metaparameters.attr("get")(pool);
    // The entry is copied, so setting keys on the result does not change the caller's nested dict.
    // The copy is shallow, and nested values stay shared.
    if (is_dict(entry)) return bp::builtin("dict")(entry);
    return nb::borrow(metaparameters);
}

// Gives the form in which one payload field enters the key body. Metaparameters go through the
// same selection as in submit_kwargs_from_payload, so the key describes the entry that is sent and
// not the other pools' entries. Fields other than the two named here pass unchanged.
nb::object idempotency_body_value(nb::handle key, nb::handle value, nb::handle pool) {
    // The submit contract admits Infinity for this field, and standard JSON has no number for it.
    if (key.equal(nb::str("is_pnl_mi"))) return glob("_submission_json_safe_value")(value);
    if (key.equal(nb::str("metaparameters"))) return metaparameters_for_submit(pool, value);
    return nb::borrow(value);
}

// -------------------------------------------------------- client manifest

nb::object manifest_field(nb::handle manifest, nb::handle name, nb::handle fallback) {
    // Lets the callers read a manifest, or a payload holding manifest fields, in the same way
    // whether it is a dict or an object with attributes.
    if (is_dict(manifest)) return manifest.attr("get")(name, fallback);
    return nb::getattr(manifest, name, fallback);
}

// Converts with Python's int(), so "12" gives 12 and 3.9 gives 3. None stands for all that is
// unusable: a missing field, a bool, text that is no number, zero or a negative.
nb::object manifest_positive_int(nb::handle manifest, nb::handle name) {
    nb::object value = manifest_field(manifest, name, nb::none());
    // bool is a subclass of int, so without this test True would be read as version or market 1.
    if (value.is_none() || PyBool_Check(value.ptr())) return nb::none();
    nb::object number;
    try {
        number = bp::builtin("int")(value);
    } catch (nb::python_error& e) {
        // Only the errors that mean "not a number" become None. Others go on to the caller.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
        throw;
    }
    if (!(number > nb::int_(0))) return nb::none();
    return number;
}

// Reads the three manifest fields from the given sync manager, or from the library runtime's own
// when none is given. The result holds all three fields or is empty, and an empty dict is what
// makes annotate_client_manifest try the local manifest.
nb::object client_manifest_state(nb::handle given) {
    nb::object sync_mgr = nb::borrow(given);
    if (sync_mgr.is_none()) {
        try {
            nb::object package = nb::module_::import_("brindlecap.search_templates");
            nb::object runtime = nb::getattr(package, "_library_runtime", nb::none());
            sync_mgr =
                runtime.is_none() ? nb::none() : nb::getattr(runtime, "sync_manager", nb::none());
        } catch (nb::python_error& e) {
            // A runtime that cannot be reached counts as having no sync manager. Errors that
            // ordinary() does not accept are passed on.
            if (!ordinary(e)) throw;
            sync_mgr = nb::none();
        }
    }
    // This also covers a manager of None: the attribute lookup falls back to None, which is not
    // callable, and the result is empty.
    nb::object get_manifest = nb::getattr(sync_mgr, "get_manifest", nb::none());
    if (!PyCallable_Check(get_manifest.ptr())) return nb::dict();
    nb::object manifest = manifest_to_read(sync_mgr, get_manifest);  // only read here
    nb::object version = manifest_positive_int(manifest, nb::str("version"));
    nb::object market = manifest_positive_int(manifest, nb::str("market_id"));
    nb::object era = manifest_positive_int(manifest, nb::str("era_number"));
    nb::dict state;
    // A partial set is never handed out, since version, market and era would then come from
    // different sources once merged into a payload.
    if (version.is_none() || market.is_none() || era.is_none()) return state;
    state["client_manifest_version"] = version;
    state["client_manifest_market_id"] = market;
    state["client_manifest_era_number"] = era;
    return state;
}

// Imports `name`; None when that very module is missing (a missing module
// it needs itself still raises).
nb::object import_optional(const char* name) {
    try {
        return nb::module_::import_(name);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object missing = nb::getattr(bp::caught_value(e), "name", nb::none());
        // The error names the module that was not found. If the parent package is missing, it
        // names the parent and not the full dotted path, so that case raises too.
        if (missing.equal(nb::str(name))) return nb::none();
        throw;
    }
}

// The second source of manifest fields, used when the sync manager yields none. It finds the data
// directory in the configuration and passes it on with the payload's market and era. If either
// module is absent, or no data directory is set, the result is empty.
nb::object local_client_manifest_state(nb::handle payload) {
    nb::object onboarding = import_optional("brindlecap.joinflow");
    if (onboarding.is_none()) return nb::dict();
    nb::object config = nb::getattr(onboarding, "_config", nb::dict());
    nb::object data_dir = config.attr("get")("data_dir");
    if (!truthy(data_dir)) return nb::dict();
    nb::object market = dict_get(payload, "client_manifest_market_id");
    // The manifest's own market field is preferred, and the payload's general market_id is read
    // when that field is missing, zero or empty.
    if (!truthy(market)) market = dict_get(payload, "market_id");
    // Only None brings in the configured market. A market_id of 0 from the payload is passed on as
    // it stands. The era below has no such fallback and may be passed as None.
    if (market.is_none()) market = config.attr("get")("market_id");
    nb::object era = dict_get(payload, "client_manifest_era_number");
    if (!truthy(era)) era = dict_get(payload, "era_number");
    nb::object component = import_optional("brindlecap._client_manifest");
    if (component.is_none()) return nb::dict();
    return component.attr("local_client_manifest_metadata")(data_dir, nb::arg("market_id") = market,
                                                            nb::arg("era_number") = era);
}

bool client_manifest_complete(nb::handle payload) {
    for (nb::handle name : glob("_CLIENT_MANIFEST_FIELDS"))
        if (manifest_positive_int(payload, name).is_none()) return false;
    return true;
}

// Fills the payload in place from the sync manager or, failing that, from the local manifest.
// Values already in the payload are overwritten. On false neither source had anything and the
// payload is unchanged.
bool annotate_client_manifest(nb::handle payload, nb::handle sync_mgr) {
    nb::object state = glob("_client_manifest_state")(sync_mgr);
    if (!truthy(state)) state = glob("_local_client_manifest_state")(payload);
    if (!truthy(state)) return false;
    payload.attr("update")(state);
    return true;
}

// A payload that already has every field is left alone, even if the sync manager knows newer
// values. Code that needs fresh values has to call the annotate step directly, as the resync path
// does.
bool ensure_client_manifest(nb::handle payload, nb::handle sync_mgr) {
    if (truthy(glob("_submission_client_manifest_complete")(payload))) return true;
    return truthy(glob("_annotate_submission_client_manifest")(payload, sync_mgr));
}

// Only the top-level "error" entry is looked at. Anything that is not a dict counts as unmarked.
bool marked_resync(nb::handle map) {
    return is_dict(map) && map.attr("get")("error").equal(nb::str("resync_required"));
}

// The marker may arrive as the reason itself or inside the details or the body, and any one of
// them is enough.
bool is_resync_required_rejection(nb::handle reason, nb::handle details, nb::handle body) {
    if (reason.equal(nb::str("resync_required"))) return true;
    if (marked_resync(details)) return true;
    return marked_resync(body);
}

// Prepares a refused payload for another send. True means that the manifest fields were written
// again and the old key is gone. False means that there was nothing to sync with or no fields were
// found, and the payload keeps its key.
bool refresh_after_resync_required(nb::handle payload, nb::handle sync_mgr) {
    nb::object sync = nb::getattr(sync_mgr, "sync", nb::none());
    if (sync_mgr.is_none() || !PyCallable_Check(sync.ptr())) return false;
    // The sync has to come before the fields are read, or the same refused values would be written
    // back. An error from it leaves the payload untouched.
    sync();
    // Calls annotate and not ensure: the refused payload usually has all its fields, and ensure
    // would return true without replacing them.
    if (!truthy(glob("_annotate_submission_client_manifest")(payload, sync_mgr))) return false;
    // The key was given to the payload before its manifest fields changed, so the changed payload
    // must not go out under it. The None default lets a payload without a key pass.
    payload.attr("pop")("idempotency_key", nb::none());
    return true;
}

// ------------------------------------------------------- submit contract

[[noreturn]] void contract_error(nb::handle message) { bp::raise(bp::ValueError(), message); }
[[noreturn]] void contract_error(const char* message) { bp::raise(bp::ValueError(), message); }

// Raises ValueError at the first broken rule and returns nothing. Retired names are tested before
// required ones, so a caller who passes is_mi and no is_pnl_mi is told which name replaces it, not
// merely that a field is missing.
void validate_submit_contract(nb::handle kwargs) {
    auto has = [&](const char* key) { return contains(kwargs, key); };
    if (has("is_pnl_mi_values"))
        contract_error("is_pnl_mi_values is no longer supported; provide is_pnl_mi as a scalar");
    if (has("is_mi_values"))
        contract_error("is_mi_values is no longer supported; provide is_pnl_mi as a scalar");
    if (has("is_mi")) contract_error("is_mi is no longer supported; provide is_pnl_mi as a scalar");
    if (has("signal_pool_id")) contract_error("signal_pool_id is retired; submit signal_pool_name");
    if (!has("signal_pool_name")) contract_error("signal_pool_name is required");
    nb::object pool = kwargs["signal_pool_name"];
    if (!PyUnicode_Check(pool.ptr()) || !truthy(pool))
        contract_error("signal_pool_name must be a non-empty string");
    if (!has("is_stats")) contract_error("is_stats is required");
    nb::object stats = kwargs["is_stats"];
    if (!is_dict(stats)) contract_error("is_stats must be a dict");
    if (truthy(glob("_has_disallowed_mi_contract_field")(stats)))
        contract_error("is_stats must not contain MI contract fields");
    if (truthy(glob("_has_non_finite_number")(stats)))
        contract_error("is_stats values must be finite numbers");
    if (!has("is_pnl_mi")) contract_error("is_pnl_mi is required");
    if (!truthy(glob("_is_mi_contract_number")(kwargs["is_pnl_mi"])))
        contract_error("is_pnl_mi must be a scalar number or Infinity");
    if (!has("expression_elapsed_seconds"))
        contract_error("expression_elapsed_seconds is required");
    nb::object elapsed = kwargs["expression_elapsed_seconds"];
    // The type must be exactly float: the int 3 is refused, and so are subclasses of float. That
    // test comes first, so PyFloat_AsDouble only sees real floats and cannot fail. NaN, infinity,
    // 0.0 and negatives are then refused.
    if (!PyFloat_CheckExact(elapsed.ptr()) || !std::isfinite(PyFloat_AsDouble(elapsed.ptr())) ||
        !(PyFloat_AsDouble(elapsed.ptr()) > 0.0))
        contract_error("expression_elapsed_seconds must be a positive float");
    for (nb::handle name : glob("_CLIENT_MANIFEST_FIELDS")) {
        // A missing manifest field is accepted here. Whether it is required is settled in
        // submit_kwargs_from_payload, by the allowed names and the defaults.
        if (!contains(kwargs, name)) continue;
        nb::object value = kwargs[name];
        // No conversion is done: "5", True and None are all refused, as is 0. The type test also
        // keeps the comparison from running on something that is not an int.
        if (!PyLong_CheckExact(value.ptr()) || !(value > nb::int_(0)))
            contract_error(nb::str(name) + nb::str(" must be a positive integer"));
    }
}

// Builds the keyword arguments of the client call. The whole payload is checked first, so a
// retired field raises even though it is not in the allowed list. Other fields outside that list
// are dropped silently.
nb::object submit_kwargs_from_payload(nb::handle payload, nb::handle allowed) {
    nb::dict source = nb::borrow<nb::dict>(bp::builtin("dict")(payload));
    validate_submit_contract(source);
    nb::object defaults = glob("_SUBMIT_KWARG_DEFAULTS");
    nb::dict result;
    for (nb::handle name : allowed) {
        // Presence decides, not value: a field set to None is sent as None and does not take the
        // default.
        if (source.contains(name))
            result[name] = source[name];
        else if (contains(defaults, name))
            result[name] = defaults[name];
        else
            contract_error(nb::str(name) + nb::str(" is required"));
    }
    // Done last, because the selection needs the pool name already placed in the result.
    if (result.contains("metaparameters"))
        result["metaparameters"] = metaparameters_for_submit(result.attr("get")("signal_pool_name"),
                                                             result["metaparameters"]);
    return result;
}

void record_payload_backtest_timing(nb::handle payload) {
    nb::object timing = dict_get(payload, "backtest_timing");
    if (!is_dict(timing)) return;
    nb::object graph = dict_get(payload, "graph");
    nb::object store = nb::module_::import_("brindlecap._backtest_timing");
    // A timing already recorded for this graph is kept, so sending the same payload again does not
    // replace it.
    if (!store.attr("get_recorded_backtest_timing")(graph).is_none()) return;
    store.attr("record_backtest_timing")(
        nb::arg("graph") = graph, nb::arg("frequency") = timing.attr("get")("frequency"),
        nb::arg("row_count") = bp::builtin("int")(timing.attr("get")("row_count")),
        nb::arg("elapsed_seconds") = bp::builtin("float")(timing.attr("get")("elapsed_seconds")),
        nb::arg("max_row_elapsed_seconds") =
            bp::builtin("float")(timing.attr("get")("max_row_elapsed_seconds")));
}

// Turns the client's answer into a receipt or an exception. ConnectionError means that the
// platform gave no verdict on the pass, and rejected_class means that it refused. The order
// matters: status 0, 500 and above, redirects and foreign 4xx pages have to be taken out before
// the general test for non-2xx, which would report them as refusals.
nb::object result_to_receipt(nb::handle result, nb::handle kind, nb::handle receipt_class,
                             nb::handle rejected_class) {
    nb::object code = result.attr("status_code");
    nb::object error = nb::getattr(result, "error", nb::none());
    // Status 0 stands for a send that got no HTTP answer. This error carries no status_code,
    // unlike the ones below.
    if (code.equal(nb::int_(0))) {
        if (truthy(error)) bp::raise(PyExc_ConnectionError, error);
        bp::raise(PyExc_ConnectionError,
                  nb::str("transport error during ") + nb::str(kind) + nb::str(" submission"));
    }
    if ((code >= nb::int_(500))) {
        // The error carries the answer's status: the send reached the
        // platform, which a caller waiting on a fault of the machine needs
        // to know; and the wait the platform asked for, if any.
        nb::object exc = nb::handle(PyExc_ConnectionError)(nb::str("Server error ") +
                                                           bp::str_of(code) + nb::str(" during ") +
                                                           nb::str(kind) + nb::str(" submission"));
        nb::setattr(exc, "status_code", code);
        nb::setattr(exc, "retry_after", answer_retry_after(result));
        held::keep_retry_after_header(exc, result);
        // The instance is set as the current Python error and then picked up by python_error, so
        // the attributes added above reach the caller.
        PyErr_SetObject(PyExc_ConnectionError, exc.ptr());
        throw nb::python_error();
    }
    if ((code >= nb::int_(300)) && (code <= nb::int_(399))) {
        // A redirect is no answer of the platform's, nor its refusal of the
        // pass: the transport follows none (the token stays where it was
        // sent), and the pass is sent again as one that got no answer. The
        // error names the status and where it was sent, for the user to
        // correct server_url.
        nb::object headers = nb::getattr(result, "headers", nb::none());
        nb::object words = bp::call_cached("brindlecap._platform_http.redirect_words", code,
                                           headers, bp::getattr_or(result, "url", nb::none()));
        if (!PyUnicode_Check(words.ptr())) words = nb::str("HTTP ") + bp::str_of(code);
        nb::object exc = nb::handle(PyExc_ConnectionError)(
            nb::str(kind) + nb::str(" submission answered ") + words);
        nb::setattr(exc, "status_code", code);
        nb::setattr(exc, "location",
                    bp::call_cached("brindlecap._platform_http.redirect_location", code, headers));
        bp::raise_instance(exc);
    }
    // 429 is left out, so it becomes a rejection below whatever the form of its page, and keeps
    // the wait that was asked for.
    if ((code >= nb::int_(400)) && (code <= nb::int_(499)) && !code.equal(nb::int_(429))) {
        // A refusal that is not in the platform's form (a gateway's or a
        // firewall's page, a route being deployed) says nothing of the
        // pass: the send got no answer of the platform's.
        nb::object foreign = foreign_refusal(result);
        // An invalid object means that the refusal is in the platform's form. It then falls
        // through to the rejection below.
        if (foreign.is_valid()) {
            nb::object exc = nb::handle(PyExc_ConnectionError)(
                nb::str(kind) +
                nb::str(" submission answered by a page that is not the "
                        "platform's: ") +
                foreign);
            nb::setattr(exc, "status_code", code);
            bp::raise_instance(exc);
        }
    }
    // Of the usual statuses, 1xx, 429 and 4xx refusals in the platform's form get here. A 2xx goes
    // on to the check of its id.
    if ((code < nb::int_(200)) || (code > nb::int_(299))) {
        nb::object body = nb::getattr(result, "body", nb::none());
        nb::object exc = rejected_class(code, truthy(error) ? error : nb::str("unknown"),
                                        glob("_details_from_body")(body), nb::arg("body") = body);
        keep_answer_retry_after(exc, result);
        held::keep_retry_after_header(exc, result);
        PyErr_SetObject(rejected_class.ptr(), exc.ptr());
        throw nb::python_error();
    }
    // A success status alone does not make a receipt: the answer must also carry a usable
    // submission id.
    nb::object fault = missing_answer_id_fault(result);
    if (fault.is_valid()) {
        // What the answer lacked goes with the error, for the submission
        // path's line.
        nb::object exc = glob("SubmissionProtocolError")(
            nb::str(kind) + nb::str(" submission response missing required submission_id"));
        nb::setattr(exc, "submission_id_fault", fault);
        bp::raise_instance(exc);
    }
    return receipt_class(nb::getattr(result, "submission_id", nb::none()));
}

// The client is closed however the send ends.
struct ClientCloser {
    // Holds its own reference, so the client is still alive when the destructor closes it.
    nb::object client;
    ~ClientCloser() {
        PyObject *t, *v, *tb;
        // The destructor may run while a Python error is pending. That error is set aside so that
        // close() starts with none, and is put back afterwards.
        PyErr_Fetch(&t, &v, &tb);
        try {
            nb::object close = nb::getattr(client, "close", nb::none());
            if (PyCallable_Check(close.ptr())) close();
        } catch (nb::python_error& e) {
            // An exception leaving a destructor would end the process, so a failed close is
            // reported as unraisable and the outcome of the send stands.
            e.discard_as_unraisable("closing the signal-service client");
        }
        PyErr_Restore(t, v, tb);
    }
};

// Sends one payload. The manifest fields must be filled before the keyword arguments are built
// from the payload, and the contract check inside that step runs before any request is made. The
// caller's payload is changed in place by the manifest step.
nb::object submit_signal_payload(nb::handle payload) {
    nb::object receipt_class = bp::module_attr("brindlecap.submit", "SubmissionReceipt");
    nb::object rejected_class = bp::module_attr("brindlecap.submit", "SubmissionRejectedError");
    nb::object client = glob("_build_signal_service_client")();
    // Declared directly after the client is built, so that a failure in any later step still
    // closes it.
    ClientCloser closer{client};
    // The returned flag is not used. A payload still lacking fields goes on to the argument
    // building, which decides whether they are required.
    glob("_ensure_submission_client_manifest")(payload);
    nb::object kwargs = glob("_submit_kwargs_from_payload")(payload, glob("_SIGNAL_SUBMIT_KWARGS"));
    glob("_record_payload_backtest_timing")(payload);
    nb::object result =
        bp::builtin("getattr")(client, "submit_signal")(**nb::borrow<nb::dict>(kwargs));
    return glob("_result_to_receipt")(result, "signal", receipt_class, rejected_class);
}

// " top " gives "top". Blank text and values that are not strings give None, so the caller moves
// on to its next source.
nb::object stripped_name(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return nb::none();
    nb::object text = value.attr("strip")();
    return truthy(text) ? text : nb::none();
}

// The first usable name wins: the argument, then the configuration, then the runtime's default.
// ValueError is raised when none of them has one.
nb::object resolve_submit_named_universe(nb::handle given) {
    nb::object name = stripped_name(given);
    if (!name.is_none()) return name;
    try {
        nb::object config = bp::module_attr("brindlecap.joinflow", "_config");
        name = stripped_name(config.attr("get")("named_universe"));
        if (!name.is_none()) return name;
    } catch (nb::python_error& e) {
        // A configuration that cannot be read is only logged at debug level, since the runtime may
        // still supply the name.
        if (!ordinary(e)) throw;
        nb::object exc = bp::caught_value(e);
        log_line(bp::call("logging.getLogger", glob("__name__")), "debug",
                 "submit named-universe config lookup failed: %s", exc);
    }
    nb::object runtime = glob("_library_runtime");
    if (!runtime.is_none()) {
        name = stripped_name(nb::getattr(runtime, "default_named_universe", nb::none()));
        if (!name.is_none()) return name;
    }
    bp::raise(bp::ValueError(), "named_universe is required");
}

// Gathers the arguments into a payload and passes it to the one-payload send. The universe is
// resolved first, so a missing one raises before anything else is done.
nb::object submit_signal(nb::handle graph, nb::handle named_universe, nb::handle pool,
                         nb::handle stats, nb::handle pnl_mi, nb::handle elapsed,
                         nb::handle metaparameters, nb::handle search_state, nb::handle version,
                         nb::handle market, nb::handle era) {
    nb::object universe = glob("_resolve_submit_named_universe")(named_universe);
    nb::dict payload;
    payload["graph"] = graph;
    payload["named_universe"] = universe;
    payload["signal_pool_name"] = pool;
    payload["is_stats"] = stats;
    payload["is_pnl_mi"] = pnl_mi;
    payload["expression_elapsed_seconds"] = elapsed;
    payload["metaparameters"] = metaparameters;
    payload["search_state"] = search_state;
    // A field that was not given is left out and not stored as None, because the contract check
    // refuses a manifest field that is present and not an int. The search for missing fields below
    // also relies on this.
    if (!version.is_none()) payload["client_manifest_version"] = version;
    if (!market.is_none()) payload["client_manifest_market_id"] = market;
    if (!era.is_none()) payload["client_manifest_era_number"] = era;
    for (nb::handle name : glob("_CLIENT_MANIFEST_FIELDS")) {
        if (!payload.contains(name)) {
            // One call fills the fields together, hence the break. It may replace values the
            // caller gave: with only version 7 given and a sync manager holding version 9, market
            // 1 and era 4, the payload ends with 9, 1 and 4.
            glob("_annotate_submission_client_manifest")(payload);
            break;
        }
    }
    return glob("_submit_signal_payload")(payload);
}

}  // namespace

void init_send(nb::module_& m) {
    // The functions above reach one another through glob() under the Python names registered here,
    // so a name changed here has to be changed in those calls too.
    m.def("_submission_metaparameters_for_submit", &metaparameters_for_submit,
          nb::arg("signal_pool_id").none(), nb::arg("metaparameters").none());
    m.def("_submission_idempotency_body_value", &idempotency_body_value, nb::arg("key").none(),
          nb::arg("value").none(), nb::arg("signal_pool_id").none());
    m.def("_manifest_field", &manifest_field, nb::arg("manifest").none(), nb::arg("name"),
          nb::arg("default").none() = nb::none());
    m.def("_manifest_positive_int", &manifest_positive_int, nb::arg("manifest").none(),
          nb::arg("name"));
    m.def("_client_manifest_state", &client_manifest_state,
          nb::arg("sync_mgr").none() = nb::none());
    m.def("_local_client_manifest_state", &local_client_manifest_state, nb::arg("payload"));
    m.def("_submission_client_manifest_complete", &client_manifest_complete, nb::arg("payload"));
    m.def("_annotate_submission_client_manifest", &annotate_client_manifest, nb::arg("payload"),
          nb::arg("sync_mgr").none() = nb::none());
    m.def("_ensure_submission_client_manifest", &ensure_client_manifest, nb::arg("payload"),
          nb::arg("sync_mgr").none() = nb::none());
    m.def("_is_resync_required_rejection", &is_resync_required_rejection, nb::arg("reason").none(),
          nb::arg("details").none(), nb::arg("body").none() = nb::none());
    m.def("_refresh_payload_after_resync_required", &refresh_after_resync_required,
          nb::arg("payload"), nb::arg("sync_mgr").none() = nb::none());
    m.def("_validate_submit_contract_kwargs", &validate_submit_contract, nb::arg("kwargs"));
    m.def("_submit_kwargs_from_payload", &submit_kwargs_from_payload, nb::arg("payload"),
          nb::arg("allowed"));
    m.def("_record_payload_backtest_timing", &record_payload_backtest_timing, nb::arg("payload"));
    m.def("_result_to_receipt", &result_to_receipt, nb::arg("result"), nb::arg("submission_type"),
          nb::arg("SubmissionReceipt"), nb::arg("SubmissionRejectedError"));
    m.def("_submit_signal_payload", &submit_signal_payload, nb::arg("payload"));
    m.def("_resolve_submit_named_universe", &resolve_submit_named_universe,
          nb::arg("named_universe").none());
    // The nb::arg entries are matched to the C++ parameters by position, so both lists must keep
    // the same order. From signal_pool_name on, arguments can only be passed by keyword. None is
    // let through even for the required ones, which leaves the refusal and its message to the
    // contract check.
    m.def("submit_signal", &submit_signal, nb::arg("graph").none(),
          nb::arg("named_universe").none() = nb::none(), nb::kw_only(),
          nb::arg("signal_pool_name").none(), nb::arg("is_stats").none(),
          nb::arg("is_pnl_mi").none(), nb::arg("expression_elapsed_seconds").none(),
          nb::arg("metaparameters").none() = nb::none(),
          nb::arg("search_state").none() = nb::none(),
          nb::arg("client_manifest_version").none() = nb::none(),
          nb::arg("client_manifest_market_id").none() = nb::none(),
          nb::arg("client_manifest_era_number").none() = nb::none(),
          "Submit a signal through the ambient authenticated agent session.");
}

}  // namespace brindlecap::search::submission
