// Signal-metadata ingestion and the acceptance pipeline driver.
#include <cmath>
#include <vector>

#include "common.hpp"

namespace brindlecap::sievetrial {

namespace {

[[noreturn]] void value_error(const bp::Message& m) { bp::raise(bp::ValueError(), m); }

// Python's own comparison is used, so a config value may be an int, a float or another number type
// that compares with a float.
bool lt(nb::handle a, double b) { return bp::compare(a, nb::float_(b), Py_LT); }
bool le(nb::handle a, double b) { return bp::compare(a, nb::float_(b), Py_LE); }
bool eq_str(nb::handle a, const char* s) { return bp::compare(a, nb::str(s), Py_EQ); }

// "<text><value>." as the configuration messages read.
[[noreturn]] void bad_value(const char* text, nb::handle value) {
    value_error(bp::Message().lit(text).str(value).lit("."));
}

// A metadata value that stands for nothing: absent, None or a float NaN.
bool is_null(nb::handle v) {
    // PyFloat_Check also accepts subclasses of float, which includes numpy's float64. Other types,
    // an integer 0 or an empty string among them, count as present.
    return v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr())));
}

// Returns the expected field names that the metadata lacks, sorted because the expected names are
// held in a set, whose iteration order is not stable between runs. With nulls_are_missing a key
// holding None or NaN is reported as well.
nb::object sorted_missing(nb::handle metadata, bool nulls_are_missing) {
    nb::list missing;
    for (nb::handle field : mod_attr("_EXPECTED_METADATA_FIELDS")) {
        if (!bp::contains(metadata, field))
            missing.append(field);
        else if (nulls_are_missing && is_null(nb::object(metadata[field])))
            missing.append(field);
    }
    missing.sort();
    return missing;
}

// Mock ingestion tolerates incomplete metadata: it stores the signals on the config first and then
// warns once for each signal with gaps. Only an empty mock_signals raises. The counterpart for
// real data raises on the same gaps instead.
void ingest_mock(nb::handle config) {
    nb::object mock = config.attr("mock_signals");
    if (!bp::truthy(mock))
        value_error(bp::Message().lit(
            "mock_signals dict is empty. Provide at least one signal with metadata."));
    nb::dict metadata = bp::dict_copy(mock);
    nb::setattr(config, "signal_metadata", metadata);
    // N_signals is overwritten with the number of signals supplied, so a value set by the caller
    // does not survive ingestion. validate_config checks the new number afterwards.
    nb::setattr(config, "N_signals", nb::int_(nb::len(metadata)));
    for (nb::handle item : mock.attr("items")()) {
        nb::tuple kv = pair_of(item);
        nb::object keys = kv[1].attr("keys")();
        nb::list missing;
        // Only the keys are looked at here. A field that is present with the value None or NaN
        // gives no warning in mock mode, while ingest_real treats it as missing.
        for (nb::handle field : mod_attr("_EXPECTED_METADATA_FIELDS"))
            if (!bp::contains(keys, field)) missing.append(field);
        if (nb::len(missing) == 0) continue;
        missing.sort();
        nb::str text = bp::Message()
                           .lit("Signal '")
                           .str(kv[0])
                           .lit("' metadata missing fields: ")
                           .str(nb::str(", ").attr("join")(missing))
                           .lit(
                               ". Operators referencing these fields will be represented as NaN "
                               "in mock-only evaluation.")
                           .build();
        // No Python frame stands between this function and its caller, so
        // level 1 is the code that called the ingestion.
        bp::warn(text, PyExc_UserWarning, 1);
    }
}

// Real ingestion is all or nothing: unknown ids are reported first, then incomplete ones, and the
// config is written only once both lists are empty. The ids are walked again after being passed to
// the query, so signal_ids must be a collection that can be iterated repeatedly, not a one-shot
// generator.
void ingest_real(nb::handle config) {
    nb::object query = bp::import_from("brindlecap.functions.trialkit", "_query_signal_metadata");
    nb::object ids = config.attr("signal_ids");
    nb::object found = query(ids);
    // The ids are gathered before raising so that one error names every absent signal. It also
    // guarantees that the lookup found[id] in the next loop has an entry to find.
    nb::list absent;
    for (nb::handle id : ids)
        if (!bp::contains(found, id)) absent.append(id);
    if (nb::len(absent) > 0)
        value_error(bp::Message()
                        .lit("Real-mode signal metadata missing for signal_ids: ")
                        .repr(absent)
                        .lit(". Populate signal_service metadata before running filtration "
                             "evaluation in mode='real'."));
    nb::dict collected, incomplete;
    for (nb::handle id : ids) {
        nb::dict copy = bp::dict_copy(found[id]);
        // A statistic stored as null is as absent as a missing key: real
        // evaluation must not run on it.
        nb::object missing = sorted_missing(copy, true);
        if (nb::len(missing) > 0 && !bp::contains(incomplete, id)) incomplete[id] = missing;
        // A repeated id is stored once, at its first position. With signal_ids of a, b, a the
        // result has two entries and N_signals becomes 2, not 3.
        if (!bp::contains(collected, id)) collected[id] = copy;
    }
    if (nb::len(incomplete) > 0)
        value_error(bp::Message()
                        .lit("Real-mode signal metadata is incomplete: ")
                        .repr(incomplete)
                        .lit(". Missing fields must be backfilled; real evaluation will not use "
                             "NaN metadata defaults."));
    nb::setattr(config, "signal_metadata", collected);
    nb::setattr(config, "N_signals", nb::int_(nb::len(collected)));
}

// Accepts an empty or None list, and otherwise raises one error naming the distinct numbers
// outside 1 to max_check. With max_check 9, the list 0, 3, 12, 12 is reported as {0, 12}.
void check_number_list(nb::handle values, const char* label, long long max_check) {
    if (!bp::truthy(values)) return;
    nb::object invalid = nb::steal(PySet_New(nullptr));
    for (nb::handle v : values)
        if (bp::compare(v, nb::int_(1), Py_LT) || bp::compare(v, nb::int_(max_check), Py_GT))
            PySet_Add(invalid.ptr(), v.ptr());
    if (nb::len(invalid) == 0) return;
    nb::list texts;
    for (nb::handle v : bp::builtin("sorted")(invalid)) texts.append(bp::str_of(v));
    value_error(bp::Message()
                    .lit(label)
                    .lit(" values must be in [1, ")
                    .num(max_check)
                    .lit("]. Got invalid: {")
                    .str(nb::str(", ").attr("join")(texts))
                    .lit("}."));
}

// Checks the config and, midway, fills it: the ingestion chosen by mode writes signal_metadata and
// N_signals. Cheap range checks come before ingestion, so a bad T or tolerance is reported without
// querying any metadata. The steps after ingestion rely on the values it derived.
void validate_config(nb::handle config, nb::handle store) {
    nb::object n_signals = config.attr("N_signals");
    // Zero is the field's default and means that the count has not been derived yet, so it passes
    // here. Any other value below 10 is refused before ingestion starts.
    if (bp::compare(n_signals, nb::int_(0), Py_NE) && lt(n_signals, 10))
        bad_value("N_signals must be >= 10, got ", n_signals);
    if (lt(config.attr("T"), 1)) bad_value("T must be >= 1, got ", config.attr("T"));
    if (lt(config.attr("N_alloc"), 1))
        bad_value("N_alloc must be >= 1, got ", config.attr("N_alloc"));
    if (lt(config.attr("N_trials"), 10))
        bad_value("N_trials must be >= 10, got ", config.attr("N_trials"));
    nb::object tol = config.attr("bias_tolerance");
    // Both ends are excluded: 0.05 passes, while 0.0 and 1.0 raise.
    if (le(tol, 0.0) || bp::compare(tol, nb::float_(1.0), Py_GE))
        bad_value("bias_tolerance must be in (0.0, 1.0), got ", tol);
    if (store.is_none()) value_error(bp::Message().lit("store (FunctionStore) is required."));
    nb::object mode = config.attr("mode");
    if (mode.is_none()) value_error(bp::Message().lit("mode is required. Use 'mock' or 'real'."));
    if (!eq_str(mode, "mock") && !eq_str(mode, "real"))
        value_error(bp::Message().lit("mode must be 'mock' or 'real', got '").str(mode).lit("'."));
    if (eq_str(mode, "mock")) {
        if (config.attr("mock_signals").is_none())
            value_error(bp::Message().lit(
                "mock_signals is required when mode='mock'. Provide a Dict[str, Dict[str, Any]] "
                "with signal metadata."));
        // The ingestion function is reached through the module attribute rather than called
        // directly, so a replacement set on the module takes effect here. The same holds for the
        // real-mode branch.
        mod_attr("_ingest_mock_data_filtration")(config);
    } else {
        // Mock signals in real mode are refused rather than ignored, so a run cannot be mistaken
        // about which source its metadata came from.
        if (!config.attr("mock_signals").is_none())
            value_error(bp::Message().lit(
                "mock_signals is only valid when mode='mock'; real-mode filtration evaluation "
                "requires signal_ids backed by DB metadata."));
        if (config.attr("signal_ids").is_none())
            value_error(bp::Message().lit(
                "signal_ids is required when mode='real'. Provide a List[str] of signal IDs."));
        mod_attr("_ingest_real_data_filtration")(config);
    }
    // The derived count is tested again now that ingestion has replaced it. Nine mock signals, for
    // example, pass the first test with N_signals at 0 and are refused here with 9.
    if (lt(config.attr("N_signals"), 10))
        bad_value("N_signals must be >= 10, got ", config.attr("N_signals"));
    // The limit flag selects the rule for a field. A time limit must be greater than zero, so 0.5
    // is valid; a size must be at least 1, so 0.5 is not.
    struct Bound {
        const char* field;
        const char* message;
        bool limit;
    };
    for (const Bound& b :
         {Bound{"speed_small_T", "speed_small_T must be >= 1, got ", false},
          Bound{"speed_small_N", "speed_small_N must be >= 1, got ", false},
          Bound{"speed_small_limit_s", "speed_small_limit_s must be > 0, got ", true},
          Bound{"speed_large_T", "speed_large_T must be >= 1, got ", false},
          Bound{"speed_large_N", "speed_large_N must be >= 1, got ", false},
          Bound{"speed_large_limit_s", "speed_large_limit_s must be > 0, got ", true}}) {
        nb::object v = config.attr(b.field);
        if (b.limit ? le(v, 0.0) : lt(v, 1)) bad_value(b.message, v);
    }
}

nb::object outcome(const char* status, nb::handle details, nb::handle evidence) {
    return mod_attr("CheckOutcome")(nb::arg("status") = status, nb::arg("details") = details,
                                    nb::arg("evidence") = evidence);
}

// Only the status "fail" counts against an operator. A skipped check, or any other status a
// plug-in returns, leaves the verdict alone.
bool is_fail(nb::handle outcome_obj) {
    return bp::compare(outcome_obj.attr("status"), nb::str("fail"), Py_EQ);
}

// The key a plug-in's outcome is filed under: its name, unless that is the
// name of a built-in check, whose outcome it would otherwise replace.
nb::object plugin_key(nb::handle plugin, long long number) {
    nb::object name = plugin.attr("name");
    nb::object builtin_names = mod_attr("_CHECK_NAMES").attr("values")();
    if (!bp::contains(builtin_names, name)) return name;
    // The number keeps the renamed key distinct from the built-in one: a plug-in called "bias"
    // that holds number 9 is filed as plugin_9_bias.
    return bp::Message().lit("plugin_").num(number).lit("_").str(name).build();
}

// The pool a plug-in validates on: fresh weights, and copies of the
// configuration's metadata so a plug-in cannot change what later operators see.
nb::object plugin_pool(nb::handle config, nb::handle rng) {
    nb::object metadata = nb::getattr(config, "signal_metadata", nb::none());
    // Metadata is None only when no ingestion has filled the config. The pool generator then
    // decides what to build, or raises in real mode.
    if (metadata.is_none())
        return mod_attr("_generate_synthetic_signals")(config, nb::arg("rng") = rng);
    nb::dict pool;
    for (nb::handle item : metadata.attr("items")()) {
        nb::tuple kv = pair_of(item);
        // Weights are drawn one signal after another from the same generator, so the order of the
        // metadata entries decides which signal receives which numbers.
        nb::object weights = normal_weights(rng, config.attr("T"), config.attr("N_alloc"));
        pool[kv[0]] = useful_signal(weights, bp::builtin("dict")(kv[1]));
    }
    return pool;
}

// Runs the built-in checks 1 to 8, then the registered plug-ins, and derives the verdict only
// after all of them are done. The result therefore holds the outcomes of later checks even when an
// early one fails. An exception that leaves a built-in runner ends the whole run, whereas one
// raised by a plug-in's validation becomes a failed outcome.
nb::object evaluate_operator(nb::handle op_name, nb::handle config, nb::handle store,
                             nb::handle op_test_cases, nb::handle skip_set, nb::handle info_set) {
    nb::object op_impl = mod_attr("_load_operator")(store, op_name);
    nb::object op_data_type =
        nb::getattr(store.attr("get_entry")(op_name), "data_type", nb::none());
    // The generator starts from the config seed again for each operator, so an operator's draws do
    // not depend on which operators ran before it.
    nb::object op_rng = default_rng(config.attr("seed"));
    nb::dict checks;
    nb::list warnings;
    nb::object names = mod_attr("_CHECK_NAMES");
    nb::object runners = mod_attr("_CHECK_RUNNERS");
    // Stays None for an operator configured without test cases.
    nb::object cases = op_test_cases.attr("get")(op_name);
    for (int n = 1; n <= 8; ++n) {
        nb::int_ number(n);
        nb::object check_name = names[number];
        // A skipped check is still recorded, with status "skip". It takes no seed from op_rng:
        // when check 2 is skipped, check 3 receives the second draw instead of the third.
        if (bp::contains(skip_set, number)) {
            checks[check_name] = outcome(
                "skip", bp::Message().lit("Check ").num(n).lit(" skipped").build(), nb::dict());
            continue;
        }
        // Each check gets a generator of its own, so the amount of random data one check consumes
        // does not shift the numbers seen by the next.
        nb::object check_rng = default_rng(draw_seed(op_rng));
        // Test cases are passed to every runner alike; the wrappers built in init_tables hand them
        // on to the correctness check alone.
        checks[check_name] =
            runners[number](op_name, op_impl, config, check_rng, nb::arg("test_cases") = cases);
    }

    nb::object registry = mod_attr("_plugin_registry");
    std::vector<std::pair<nb::object, nb::object>> ran;  // (plugin, key) in registry order
    long long index = 0;
    for (nb::handle plugin : registry) {
        // Plug-ins are numbered after the eight built-in checks, by position in the registry: the
        // first is 9, the second 10. These are the numbers that skip_checks and info_checks refer
        // to. The index advances for skipped plug-ins too, so numbers stay tied to positions.
        long long number = 9 + index++;
        nb::object key = plugin_key(plugin, number);
        // The vector holds its own reference to the plug-in and its key, so the verdict loop below
        // sees the same pairs in the same order even if the registry changes while a plug-in runs.
        ran.emplace_back(nb::borrow(plugin), key);
        if (bp::contains(skip_set, nb::int_(number))) {
            checks[key] = outcome(
                "skip", bp::Message().lit("Plugin check ").num(number).lit(" skipped").build(),
                nb::dict());
            continue;
        }
        nb::object data_type = plugin.attr("data_type");
        // A plug-in whose data_type is None applies to every operator. Otherwise the type must
        // equal the one in the operator's store entry, which is None when the entry has no such
        // attribute.
        if (!data_type.is_none() && !bp::compare(data_type, op_data_type, Py_EQ)) {
            checks[key] = outcome("skip",
                                  bp::Message()
                                      .lit("Plugin data_type '")
                                      .str(data_type)
                                      .lit("' does not match operator")
                                      .build(),
                                  nb::dict());
            continue;
        }
        try {
            // Seeded from the config for each plug-in, so all plug-ins start from the same random
            // state whatever their position.
            nb::object plugin_rng = default_rng(config.attr("seed"));
            nb::object pool = plugin_pool(config, plugin_rng);
            checks[key] = plugin.attr("validate")(op_impl, pool, config);
        } catch (nb::python_error& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception and must go on to stop
            // the run; they are not turned into a failed check.
            if (!e.matches(PyExc_Exception)) throw;
            nb::str text = exc_text(bp::caught_value(e));
            nb::dict evidence;
            evidence["error"] = text;
            checks[key] =
                outcome("fail", bp::Message().lit("Plugin error: ").str(text).build(), evidence);
        }
    }

    // Checks listed in info_checks have run and keep their outcome in the result, but a failure
    // there does not reject the operator.
    bool accepted = true;
    for (int n = 1; n <= 8 && accepted; ++n) {
        nb::int_ number(n);
        if (bp::contains(skip_set, number) || bp::contains(info_set, number)) continue;
        if (is_fail(checks[names[number]])) accepted = false;
    }
    index = 0;
    for (auto& [plugin, key] : ran) {
        if (!accepted) break;
        // Numbering starts at 9 again and advances before any of the continue statements, which
        // keeps it in step with the numbers given in the first loop.
        nb::int_ number(9 + index++);
        if (bp::contains(skip_set, number) || bp::contains(info_set, number)) continue;
        if (!bp::contains(checks, key)) continue;
        nb::object data_type = plugin.attr("data_type");
        if (!data_type.is_none() && !bp::compare(data_type, op_data_type, Py_EQ)) continue;
        if (is_fail(checks[key])) accepted = false;
    }
    return mod_attr("OperatorCheckResult")(
        nb::arg("operator_name") = op_name, nb::arg("accepted") = accepted,
        nb::arg("checks") = checks, nb::arg("warnings") = warnings);
}

// Validation, ingestion and the lookup of all operator names come before the first check runs, so
// a configuration error costs no evaluation time. The operators are then evaluated in turn, while
// the pool keeper holds the pools they generate, and the keeper is emptied on success and on
// failure alike.
nb::object evaluate(nb::handle config, nb::handle operator_configs_in, nb::handle store) {
    validate_config(config, store);

    // The upper bound follows the registry as it stands now: with two plug-ins registered, 10 is
    // the highest valid number. Plug-ins must be registered before the run that refers to them.
    long long max_check = 8 + static_cast<long long>(nb::len(mod_attr("_plugin_registry")));
    nb::object skip_checks = config.attr("skip_checks");
    nb::object info_checks = config.attr("info_checks");
    check_number_list(skip_checks, "skip_checks", max_check);
    check_number_list(info_checks, "info_checks", max_check);
    // Skipping a check and running it for information contradict each other, so a number in both
    // lists is an error and neither list takes precedence.
    if (bp::truthy(skip_checks) && bp::truthy(info_checks)) {
        nb::object overlap = key_set(skip_checks).attr("intersection")(info_checks);
        if (bp::truthy(overlap)) {
            nb::list texts;
            for (nb::handle v : bp::builtin("sorted")(overlap)) texts.append(bp::str_of(v));
            value_error(bp::Message()
                            .lit("skip_checks and info_checks must not overlap. Overlap: {")
                            .str(nb::str(", ").attr("join")(texts))
                            .lit("}."));
        }
    }

    nb::object operator_configs = nb::borrow(operator_configs_in);
    // None and an empty list both mean every filtration operator in the store, each with a default
    // configuration that has no test cases.
    if (operator_configs.is_none() || nb::len(operator_configs) == 0) {
        nb::object names = store.attr("list_by_function_type")("filtration");
        if (!bp::truthy(names))
            value_error(bp::Message().lit("No filtration operators found in store."));
        nb::list built;
        for (nb::handle name : names)
            built.append(mod_attr("EvalFiltrationConfig")(nb::arg("name") = name));
        operator_configs = built;
    }
    nb::list op_names;
    nb::dict op_test_cases;
    for (nb::handle cfg : operator_configs) {
        nb::object name = cfg.attr("name");
        if (!bp::truthy(store.attr("has")(name)))
            value_error(
                bp::Message().lit("Filtration operator '").str(name).lit("' not found in store."));
        op_names.append(name);
        nb::object cases = cfg.attr("test_cases");
        // Only None counts as having no cases; an empty list is stored and passed on as it is.
        if (!cases.is_none()) op_test_cases[name] = cases;
    }
    // Sets are used for the repeated membership tests in evaluate_operator. An empty collection
    // gives an empty set, which skips or exempts nothing.
    nb::object skip_set = key_set(skip_checks);
    nb::object info_set = key_set(info_checks);

    nb::object keeper = mod_attr("_pool_keeper");
    // Pools left by earlier direct calls to the generator are dropped, so the keeper starts the
    // run empty.
    keeper.attr("clear")();
    nb::dict operator_results;
    try {
        for (nb::handle name : op_names)
            operator_results[name] =
                evaluate_operator(name, config, store, op_test_cases, skip_set, info_set);
    } catch (...) {
        // A failed run must not leave its pools behind either.
        mod_attr("_pool_keeper").attr("clear")();
        throw;
    }
    // The result carries the same config object that ingestion filled in, and the operator list
    // actually used, including one built from the store.
    nb::object result = mod_attr("FiltrationEvaluationResult")(
        nb::arg("operator_results") = operator_results, nb::arg("config") = config,
        nb::arg("operator_configs") = operator_configs);
    mod_attr("_pool_keeper").attr("clear")();
    return result;
}

}  // namespace

void init_pipeline(nb::module_& m) {
    // Both ingestion functions must be registered under these names, because validate_config finds
    // them on the module.
    m.def("_ingest_mock_data_filtration", &ingest_mock, nb::arg("config").none(),
          "Ingest mock signal metadata and set derived fields on config.");
    m.def("_ingest_real_data_filtration", &ingest_real, nb::arg("config").none(),
          "Ingest real signal metadata from database.");
    // A store left out arrives as None and reaches validate_config, which answers with its own
    // message instead of a bare missing-argument error.
    m.def("_evaluate", &evaluate, nb::arg("config").none(), nb::arg("operator_configs").none(),
          nb::arg("store").none() = nb::none(),
          "Run the 8-check acceptance pipeline. Pure computation function.");
}

}  // namespace brindlecap::sievetrial
