// What the search module binds when it loads: its imports (with the two
// optional ones and their fallbacks), the logger, the module state, the
// constants, and the records and exception classes the other areas of the
// search build on. Loading starts no thread and installs no sandbox guard.

#include "common.hpp"

namespace brindlecap::search::entry {

// Holds the module object that init_setup() stores on load. The static lives inside the function,
// so it is created on first use and does not depend on the initialisation order of other source
// files. under_search_lock() and module_logger() go through it to reach the module's attributes,
// so init_setup() must have run before either is called.
bp::Held& module_ref() {
    static bp::Held held;
    return held;
}

// Reads or writes one module global while holding _search_active_lock. An invalid (null) handle
// means read, a valid one means write, and Python None counts as valid: passing nb::none() stores
// None and does not read. Either way the caller gets its own reference to the value, which stays
// usable after the lock is released.
nb::object under_search_lock(const char* name, nb::handle value) {
    nb::object lock = glob("_search_active_lock");
    // Acquired outside the try block, so a failing acquire() propagates without reaching the
    // release in the catch, which would give back a lock this call never took.
    lock.attr("acquire")();
    nb::object out;
    try {
        if (value.is_valid()) {
            module_ref().get().attr(name) = value;
            out = nb::borrow(value);
        } else {
            out = glob(name);
        }
    } catch (...) {
        // A failed attribute write or lookup must still give the lock back, or the next caller
        // would wait on it for good. The exception is then passed on unchanged.
        lock.attr("release")();
        throw;
    }
    // The normal release sits after the try block, so an error raised by release() itself does not
    // lead to a second release in the catch.
    lock.attr("release")();
    return out;
}

// Looks the logger up by name on each call, so a logger assigned to the module later is the one
// used. Here fmt is a real format string with arg as its one argument; text that is already
// complete belongs in log_text().
void log_with(const char* level, const char* fmt, nb::handle arg) {
    log_line(glob("logger"), level, fmt, arg);
}

void log_text(const char* level, nb::handle text) {
    // A pre-formatted message: passed as "%s" so that a percent sign in a
    // value is never read as a format directive.
    log_line(glob("logger"), level, "%s", text);
}

}  // namespace brindlecap::search::entry

namespace brindlecap::search {

// encode() builds the interpreter's native encoder anew for every text,
// through two Python frames and a dozen attribute reads; the settings are
// read here once, and each text gets a native encoder of its own with a new
// dict of the containers being written, as encode() makes: a value that
// contains itself is refused the same way, and threads share nothing. A text
// value, an encoder with indentation or an interpreter without the native
// encoder take encode() itself.
JsonText::JsonText(nb::object encoder) : encoder_(std::move(encoder)) {
    // None here is the marker for "use encode()". It is reached in two ways: the interpreter has
    // no c_make_encoder, or the next line finds an indent setting. In both cases the constructor
    // returns early and the remaining members stay unset, so operator() must test make_ before it
    // touches them.
    make_ = bp::getattr_or(bp::import("json.encoder"), "c_make_encoder", nb::none());
    if (!encoder_.attr("indent").is_none()) make_ = nb::none();
    if (make_.is_none()) return;
    default_ = encoder_.attr("default");
    strings_ = bp::truthy(encoder_.attr("ensure_ascii"))
                   ? bp::import_from("json.encoder", "encode_basestring_ascii")
                   : bp::import_from("json.encoder", "encode_basestring");
    key_sep_ = encoder_.attr("key_separator");
    item_sep_ = encoder_.attr("item_separator");
    sort_keys_ = encoder_.attr("sort_keys");
    skip_keys_ = encoder_.attr("skipkeys");
    allow_nan_ = encoder_.attr("allow_nan");
    check_circular_ = bp::truthy(encoder_.attr("check_circular"));
}

// Produces the same text as encoder_.encode(value), by the short route where it can. The type test
// accepts str subclasses as well, and those go to encode() along with plain strings.
nb::object JsonText::operator()(nb::handle value) const {
    if (make_.is_none() || PyUnicode_Check(value.ptr())) return encoder_.attr("encode")(value);
    // The dict records the containers currently open, which is how a list that holds itself is
    // caught. It must be new for each call, since entries shared between two texts could make one
    // see the other's open containers. With check_circular off, None is passed and no such record
    // is kept.
    nb::object marks = check_circular_ ? nb::object(nb::dict()) : nb::object(nb::none());
    // The arguments are positional and their order is fixed by the native encoder: markers,
    // default, string writer, indent, key separator, item separator, sort_keys, skipkeys,
    // allow_nan. Indent can be a constant None because an encoder with indentation never gets this
    // far.
    nb::object native = make_(marks, default_, strings_, nb::none(), key_sep_, item_sep_,
                              sort_keys_, skip_keys_, allow_nan_);
    // The second argument is the starting indent level. The result is a sequence of text pieces,
    // not one string, hence the join that follows: with the default separators, {"a": [1]} joins
    // to exactly that text.
    nb::object chunks = native(value, 0);
    nb::object text = nb::steal(PyUnicode_Join(nb::str("").ptr(), chunks.ptr()));
    // PyUnicode_Join returns null with a Python error already set, and python_error picks that
    // error up. Returning the null object would lose it.
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

}  // namespace brindlecap::search

namespace brindlecap::search::entry {

// Goes through a list to the builtin set or frozenset, so duplicates collapse and order is not
// kept. Each call builds a new object; with frozen false the result can be changed by whoever
// holds it.
nb::object text_set(std::initializer_list<const char*> items, bool frozen) {
    nb::list l;
    for (const char* s : items) l.append(nb::str(s));
    return bp::builtin(frozen ? "frozenset" : "set")(l);
}

// Builds a SearchError with a stopped SearchStatus attached and raises it. With status_with_code
// the code and advice are also written into the status, so a reader holding just the status sees
// them; otherwise its error_code and recovery_advice stay None. Both classes are looked up as
// module globals, so this works only once bind_classes() and bind_records() have run.
void raise_search_error(const char* code, const char* advice, nb::handle message,
                        bool status_with_code, nb::handle cause) {
    nb::object status = status_with_code ? glob("SearchStatus")(nb::arg("running") = false,
                                                                nb::arg("error_code") = code,
                                                                nb::arg("recovery_advice") = advice)
                                         : glob("SearchStatus")(nb::arg("running") = false);
    // The four positional arguments must keep the order search_error_init() declares: code,
    // advice, message, status.
    nb::object err = glob("SearchError")(code, advice, message, status);
    if (cause.is_valid()) {
        // Both setters steal a reference, so each is handed a new one of its own; a single shared
        // reference would be released twice. Setting the cause gives the effect of "raise ... from
        // cause", and setting the context as well makes __context__ name the same exception.
        PyException_SetCause(err.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(err.ptr(), nb::borrow(cause).release().ptr());
    }
    bp::raise_instance(err);
}

namespace {

// Binds standard library modules as attributes of this module. An import that fails in the table
// ends the load; posix alone may be absent.
void bind_imports(nb::module_& m) {
    // Each pair is the module to import and the attribute it is bound to, and the two can cross:
    // the attribute _io holds the public io module, while the low-level _io module is bound as
    // _raw_io. Check the second column before using one of these names.
    static const std::pair<const char*, const char*> host[] = {
        {"atexit", "atexit"},
        {"_thread", "_thread_module"},
        {"_io", "_raw_io"},
        {"builtins", "_builtins"},
        {"importlib", "importlib"},
        {"inspect", "inspect"},
        {"io", "_io"},
        {"json", "json"},
        {"logging", "logging"},
        {"math", "math"},
        {"mmap", "_mmap"},
        {"multiprocessing", "multiprocessing"},
        {"os", "os"},
        {"random", "random"},
        {"sqlite3", "_sqlite3"},
        {"socket", "_socket"},
        {"subprocess", "_subprocess"},
        {"sys", "_sys"},
        {"threading", "threading"},
        {"time", "time"},
        {"uuid", "uuid"},
        {"weakref", "weakref"},
    };
    for (auto& [mod, as] : host) m.attr(as) = bp::import(mod);
    m.attr("dataclass") = bp::import_from("dataclasses", "dataclass");
    m.attr("field") = bp::import_from("dataclasses", "field");
    m.attr("Dict") = bp::import_from("typing", "Dict");
    m.attr("Optional") = bp::import_from("typing", "Optional");
    try {
        m.attr("_posix") = bp::import("posix");
    } catch (nb::python_error& e) {
        // An ImportError alone means the platform has no posix module, and _posix is then None,
        // which users of the attribute must test for. Any other error raised during the import is
        // a real failure and is passed on.
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("_posix") = nb::none();
    }
}

// Binds names from the rest of the package. Several are renamed on the way in, so look them up by
// the third column. This has to run before bind_constants(), which reads SCALAR_THRESHOLD_FIELDS
// back from the module.
void bind_package_imports(nb::module_& m) {
    struct From {
        const char* module;
        const char* name;
        const char* as;
    };
    static const From names[] = {
        {"brindlecap", "sync_backoff", "sync_backoff"},
        {"brindlecap.sync", "SyncManager", "SyncManager"},
        {"brindlecap.search_templates.lexiconform", "VocabSchemaError", "VocabSchemaError"},
        {"brindlecap.search_templates.lexiconform", "flatten_vocabulary_entries",
         "_flatten_vocabulary_entries"},
        {"brindlecap.search_templates.lexiconform", "normalize_template_vocabulary",
         "_normalize_template_vocabulary"},
        {"brindlecap.search_tracking", "BacktestStats", "_BacktestStats"},
        {"brindlecap.search_tracking", "_ensure_submission_sim_parent",
         "_ensure_submission_sim_parent"},
        {"brindlecap.search_tracking", "_eval_table", "_eval_table"},
        {"brindlecap.search_tracking", "_submission_pool_column", "_submission_pool_column"},
        {"brindlecap.search_tracking", "_submission_table", "_submission_table"},
        {"brindlecap.search_tracking", "_synthetic_submission_sim_id",
         "_synthetic_submission_sim_id"},
        {"brindlecap.obfuscation", "ObfuscationManager", "ObfuscationManager"},
        {"brindlecap.errors", "SdkRuntimeNotReadyError", "SdkRuntimeNotReadyError"},
        {"brindlecap.reason_descriptions", "describe_reason", "describe_reason"},
        {"brindlecap._strongboxstart", "vault_already_initialized_is_ready",
         "vault_already_initialized_is_ready"},
        {"brindlecap._passmark", "SCALAR_THRESHOLD_FIELDS", "SCALAR_THRESHOLD_FIELDS"},
        {"brindlecap._passmark", "evaluate_passmark", "evaluate_passmark"},
        {"brindlecap._graph_complexity", "measure_graph_complexity", "measure_graph_complexity"},
        {"brindlecap._evaluation_verdicts", "gate_verdict", "_gate_verdict"},
        {"brindlecap._evaluation_verdicts", "not_evaluated_verdict", "_not_evaluated_verdict"},
        {"brindlecap._submitted_stats_payload", "SubmittedStatsPayloadError",
         "SubmittedStatsPayloadError"},
        {"brindlecap._submitted_stats_payload", "build_submitted_stats_from_backtest",
         "build_submitted_stats_from_backtest"},
        {"brindlecap._runtime", "_FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD",
         "_FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD"},
        {"brindlecap._runtime", "_reservoirtag_lookup_names", "_reservoirtag_lookup_names"},
        {"brindlecap._runtime", "_reservoirtag_name", "_reservoirtag_name"},
        {"brindlecap._gainuplift", "empty_pool_pnl_mi", "empty_pool_pnl_mi"},
        {"brindlecap._reservoirtag", "resolve_reservoirtag", "_resolve_shared_reservoirtag"},
        {"brindlecap._reservoirtag", "selected_signal_pool_from_epochspec",
         "_shared_selected_signal_pool_from_epochspec"},
        {"brindlecap._function_token_safety", "is_retired_runtime_transform_module_path",
         "_is_retired_runtime_transform_module_path"},
        {"brindlecap._function_token_safety", "is_retired_runtime_transform_token_name",
         "_is_retired_runtime_transform_token_name"},
        {"brindlecap._function_token_safety", "is_retired_transform_package_module_path",
         "_is_retired_transform_package_module_path"},
        {"brindlecap.submission_status_notify", "notify_submission_status",
         "notify_submission_status"},
    };
    // There is no fallback for this table: one entry that cannot be imported makes the whole load
    // fail with that error.
    for (const From& f : names) m.attr(f.as) = bp::import_from(f.module, f.name);

    // The metaparameter resolver: its own deliverable, or the outside
    // fallback when (and only when) that cannot be imported.
    static const std::pair<const char*, const char*> meta[] = {
        {"canonicalize", "_canonicalize_metaparameters"},
        {"resolve_metaparameters", "_resolve_metaparameters"},
        {"resolve_metaparameters_per_pool", "_resolve_metaparameters_per_pool"},
    };
    // The three functions are collected here first and bound to the module after both attempts, so
    // they come from one source. If the first two import and the third raises ImportError, the
    // fallback loop starts again at 0 and replaces the two already collected.
    nb::object got[3];
    try {
        for (int i = 0; i < 3; ++i)
            got[i] =
                bp::import_from("brindlecap.simulate_primitives.metaparameters", meta[i].first);
    } catch (nb::python_error& e) {
        // Errors other than ImportError are not hidden by the fallback. A failure in the fallback
        // import itself leaves this handler and ends the load.
        if (!e.matches(PyExc_ImportError)) throw;
        for (int i = 0; i < 3; ++i)
            got[i] = bp::import_from("brindlecap._simulate_primitives", meta[i].first);
    }
    for (int i = 0; i < 3; ++i) m.attr(meta[i].second) = got[i];
}

// The ordered, immutable counterpart of text_set(): items keep the order written and duplicates
// stay.
nb::object tuple_of(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* s : items) l.append(nb::str(s));
    return nb::tuple(l);
}

// Creates the dataclasses that carry search state and results. Each field has a default, so any of
// them can be built with no arguments, and the order of the fields is also the order of positional
// arguments: add new fields at the end to keep positional callers working.
void bind_records(nb::module_& m) {
    nb::object bool_t = bp::builtin("bool"), int_t = bp::builtin("int"),
               float_t = bp::builtin("float"), str_t = bp::builtin("str"),
               list_t = bp::builtin("list"), dict_t = bp::builtin("dict");
    nb::object opt = bp::resolve("typing.Optional");
    nb::object any_t = bp::resolve("typing.Any");
    nb::object opt_float = opt[float_t], opt_str = opt[str_t], opt_bool = opt[bool_t],
               opt_dict = opt[dict_t];
    {
        nb::dict ns;
        ns["__doc__"] = "Current search state snapshot.";
        // status()["running"]: a snapshot is read by its fields, which the
        // interpreter's own TypeError does not say.
        ns["__getitem__"] = bp::method(
            m, "SearchStatus", "__getitem__",
            [](nb::handle, nb::handle key) -> nb::object {
                bp::Message why;
                why.lit("a SearchStatus is read by its fields, not by key: ");
                // The key is quoted back only if it is an exact str of bounded length. A subclass
                // could run its own __str__ or __repr__ here, and a very long key would swamp the
                // message. status()["running"] gives "status().running in place of
                // status()['running']"; status()[0] gets the general wording.
                if (PyUnicode_CheckExact(key.ptr()) &&
                    PyUnicode_GET_LENGTH(key.ptr()) <= bp::kMostNameChars)
                    why.lit("status().").str(key).lit(" in place of status()[").repr(key).lit("]");
                else
                    why.lit("status().running, status().errors, ...");
                why.lit(" (dataclasses.asdict(status()) gives them as a dict)");
                // Reached for every key, existing field names included, so item access on a status
                // never yields a value. The declared return type is there for the binding.
                bp::raise(PyExc_TypeError, why.build());
            },
            nb::arg("key").none());
        // Mutable defaults go through field_factory, which calls list for each new instance; a
        // plain list default would be shared, and dataclasses refuse it. Optional fields start as
        // None, which keeps "no value yet" apart from a real 0 or empty text: last_poll_time is
        // None, not 0.0, until it is set.
        m.attr("SearchStatus") =
            bp::make_dataclass(m, "SearchStatus",
                               {bp::field("running", bool_t, nb::bool_(false)),
                                bp::field("n_jobs", int_t, nb::int_(0)),
                                bp::field("total_evaluated", int_t, nb::int_(0)),
                                bp::field("total_found", int_t, nb::int_(0)),
                                bp::field("signals_per_hour", float_t, nb::float_(0.0)),
                                bp::field("elapsed_seconds", float_t, nb::float_(0.0)),
                                bp::field("memory_usage_mb", float_t, nb::float_(0.0)),
                                bp::field("batch_tier", str_t, nb::str("")),
                                bp::field("t_batch", int_t, nb::int_(0)),
                                bp::field("era", str_t, nb::str("")),
                                bp::field_factory("errors", list_t, list_t),
                                bp::field("crash_count", int_t, nb::int_(0)),
                                bp::field("sync_progress", opt_float, nb::none()),
                                bp::field("error_code", opt_str, nb::none()),
                                bp::field("recovery_advice", opt_str, nb::none()),
                                bp::field("error_description", opt_str, nb::none()),
                                bp::field("submission_queued", int_t, nb::int_(0)),
                                bp::field("submission_pending", int_t, nb::int_(0)),
                                bp::field("submission_accepted", int_t, nb::int_(0)),
                                bp::field("submission_rejected", int_t, nb::int_(0)),
                                bp::field("submission_retrying", int_t, nb::int_(0)),
                                bp::field("submission_discarded", int_t, nb::int_(0)),
                                bp::field("submission_backoff", bool_t, nb::bool_(false)),
                                bp::field("last_poll_time", opt_float, nb::none()),
                                bp::field("repeats_skipped", int_t, nb::int_(0))},
                               {}, nb::handle(), ns);
    }
    m.attr("_AnalyticsSnapshot") =
        bp::make_dataclass(m, "_AnalyticsSnapshot",
                           {bp::field("total_evaluations", int_t, nb::int_(0)),
                            bp::field_factory("rows", list_t, list_t)});
    {
        nb::dict ns;
        ns["__doc__"] = "Result from expression evaluation.";
        // passed is a plain bool that starts False, while mi_passed starts as None, so a missing
        // mi result can be told from a failed one. Test it with "is None" or "is False"; plain
        // truthiness merges the two.
        m.attr("BacktestResult") = bp::make_dataclass(
            m, "BacktestResult",
            {bp::field_factory("expression", dict_t, dict_t),
             bp::field("passed", bool_t, nb::bool_(false)), bp::field("stats", any_t, nb::none()),
             bp::field("pnl_matrix", any_t, nb::none()),
             bp::field("per_column_stats", opt_dict, nb::none()),
             bp::field("portfolio_returns", any_t, nb::none()),
             bp::field("processed_weights", any_t, nb::none()),
             bp::field("mi_score", opt_float, nb::none()),
             bp::field("mi_passed", opt_bool, nb::none()),
             bp::field("stats_verdict", opt_dict, nb::none()),
             bp::field("correlation_verdict", opt_dict, nb::none()),
             bp::field("mi_verdict", opt_dict, nb::none()),
             bp::field("submitted", bool_t, nb::bool_(false)),
             bp::field("structural_failed", bool_t, nb::bool_(false))},
            {}, nb::handle(), ns);
    }
}

// Becomes SearchError.__init__. The four values are stored as attributes, and any of them may be
// None.
void search_error_init(nb::handle self, nb::handle error_code, nb::handle recovery_advice,
                       nb::handle message, nb::handle status) {
    nb::setattr(self, "error_code", error_code);
    nb::setattr(self, "recovery_advice", recovery_advice);
    nb::setattr(self, "message", message);
    nb::setattr(self, "status", status);
    // Only the message goes to the base initialiser. Exception creation first fills args with all
    // four constructor arguments; this call replaces them with the message alone, so str(error)
    // shows the message and not a tuple.
    bp::resolve("builtins.Exception.__init__")(self, message);
}

// Defines the exception classes. Their bases decide which broad handlers also catch them: "except
// RuntimeError" takes the sandbox, protocol and infrastructure errors, "except ValueError" takes
// the missing sync error, and SearchError is reached only by its own name or by Exception.
void bind_classes(nb::module_& m) {
    nb::object cls = bp::make_exception_class(m, "SearchError", PyExc_Exception,
                                              "Raised when a fatal error occurs during search.");
    // __init__ is attached before the class is bound to the module, so the SearchError found there
    // already takes its four arguments.
    nb::setattr(cls, "__init__",
                bp::method_in(cls, "__init__", &search_error_init, nb::arg("error_code").none(),
                              nb::arg("recovery_advice").none(), nb::arg("message").none(),
                              nb::arg("status").none()));
    m.attr("SearchError") = cls;
    m.attr("TemplateSandboxViolation") = bp::make_exception_class(
        m, "TemplateSandboxViolation", PyExc_RuntimeError,
        "Raised when template code attempts forbidden direct system access.");
    // Classes whose behaviour other areas of the search give; the load fixes
    // their base and documentation.
    m.attr("SubmissionProtocolError") = bp::make_exception_class(
        m, "SubmissionProtocolError", PyExc_RuntimeError,
        "Raised when a successful submission response violates the client protocol.");
    m.attr("BackgroundInfrastructureError") = bp::make_exception_class(
        m, "BackgroundInfrastructureError", PyExc_RuntimeError,
        "Raised when background submission or polling infrastructure keeps failing.");
    m.attr("AgentPoolPnlSyncMissingError") =
        bp::make_exception_class(m, "AgentPoolPnlSyncMissingError", PyExc_ValueError,
                                 "Raised when selected found-pool membership has not been synced.");
}

// Publishes limits, timings, locks and shared state as module attributes. The C++ literal decides
// the Python type: 300.0 becomes a float, 10 an int.
void bind_constants(nb::module_& m) {
    m.attr("SUPERVISOR_HEALTH_CHECK_INTERVAL") = 0.5;
    m.attr("SYNC_POLL_INTERVAL") = 1.0;
    m.attr("ERA_POLL_INTERVAL") = 1.0;
    m.attr("SUBMISSION_POLL_INTERVAL") = 0.5;
    m.attr("POLLING_INTERVAL") = 1.0;
    m.attr("SUBMISSION_QUEUE_LEASE_SECONDS") = 300.0;
    m.attr("_INFRASTRUCTURE_FAILURE_THRESHOLD") = 10;
    // Seconds stop() waits on each worker in turn before it returns with
    // the worker still running (and says so).
    m.attr("STOP_WORKER_JOIN_SECONDS") = 5.0;
    // Seconds a fault of the agent's own data may last before the search ends.
    m.attr("DATA_FAULT_GIVE_UP_SECONDS") = 600.0;
    // Polls answered 404 for a submission the platform took are no answer
    // for this long from the first (a replica behind the write).
    m.attr("POLL_NOT_FOUND_GRACE_SECONDS") = 600.0;
    // Polls refused 403 in the platform's own form are a refusal that may
    // lift for this long from the first; after it, the final refusal.
    m.attr("POLL_REFUSED_GRACE_SECONDS") = 600.0;
    m.attr("_REPLACEMENT_ABORT_BOOTSTRAP_LOCK") = agent_lock();

    // Shared flag, false at load. It belongs to the lock on the next line; under_search_lock() is
    // the helper that reads or writes a global while holding it.
    m.attr("_search_active") = false;
    m.attr("_search_active_lock") = agent_lock();
    // Held by search() from its first step until its handle is the active
    // one: one search per process at a time, whatever the threads that call
    // it, each later one replacing the one before.
    m.attr("_search_start_lock") = agent_lock();
    // Weak references: being listed here does not keep a handle alive, and an entry vanishes once
    // its handle is collected. _active_search_handle below is an ordinary attribute and does keep
    // its handle alive.
    m.attr("_active_handles") = bp::call_cached("weakref.WeakSet");
    // The functions given to a search in this process (lifecycle.cpp).
    m.attr("_searched_templates") = bp::call_cached("weakref.WeakSet");
    m.attr("_active_search_handle") = nb::none();
    m.attr("_MANAGEMENT_ACTIVE_ERROR") =
        "Cannot delete evaluations while a search is running. Call handle.stop() first.";

    // Accepted and rejected share no status, which must stay so, or one answer would count as
    // both. union() builds new sets: 4 accepted and 10 rejected give 14 terminal statuses, and the
    // 2 validating ones bring the known set to 16. Adding to the accepted set at run time would
    // not reach the other two, so a new status belongs in these lists.
    nb::object accepted =
        text_set({"signal_found", "signal_useful", "strategy_found", "strategy_useful"}, false);
    nb::object rejected = text_set(
        {"signal_is_rejected", "signal_not_useful", "signal_os_failed", "signal_server_side_error",
         "signal_useful_transition_failed", "strategy_is_rejected", "strategy_not_useful",
         "strategy_os_failed", "strategy_server_side_error", "strategy_useful_transition_failed"},
        false);
    m.attr("_SUBMISSION_ACCEPTED_STATUSES") = accepted;
    m.attr("_SUBMISSION_REJECTED_STATUSES") = rejected;
    m.attr("_SUBMISSION_TERMINAL_STATUSES") = accepted.attr("union")(rejected);
    // Every status the platform gives a submission: the terminal ones and
    // the one of a submission still being judged.
    m.attr("_SUBMISSION_KNOWN_STATUSES") =
        m.attr("_SUBMISSION_TERMINAL_STATUSES")
            .attr("union")(text_set({"signal_is_validating", "strategy_is_validating"}, false));
    m.attr("_REQUIRED_ROW_PAYLOAD_KEYS") = tuple_of({"eval_id", "submission_type", "era_number"});
    m.attr("_CLIENT_MANIFEST_FIELDS") = tuple_of(
        {"client_manifest_version", "client_manifest_market_id", "client_manifest_era_number"});
    nb::dict pool_metric;
    // Stores the very object bound by bind_package_imports(), not a copy, and fails if that
    // attribute has not been bound yet.
    pool_metric["bypassed_thresholds"] = m.attr("SCALAR_THRESHOLD_FIELDS");
    m.attr("_POOL_METRIC_THRESHOLD_SET") = pool_metric;

    // Upper limits for the random weighted code. The integer and float config limits are both one
    // thousand million but differ in type, one an int and the other a float. The row and name
    // limits multiply to 10000 * 64 = 640000 names, of which the unique limit admits 4096
    // different ones.
    m.attr("_RANDOM_WEIGHTED_MAX_RECURSIVE_DEPTH") = 128;
    m.attr("_RANDOM_WEIGHTED_MAX_ANALYTICS_ROWS") = 10000;
    m.attr("_RANDOM_WEIGHTED_MAX_ANALYTICS_NAMES_PER_ROW") = 64;
    m.attr("_RANDOM_WEIGHTED_MAX_ANALYTICS_UNIQUE_NAMES") = 4096;
    m.attr("_RANDOM_WEIGHTED_MAX_ANALYTICS_WEIGHT") = 1000000000;
    m.attr("_RANDOM_WEIGHTED_MAX_ABS_YIELD_RATE") = 1000.0;
    m.attr("_RANDOM_WEIGHTED_MAX_ABS_CONFIG_INT") = 1000000000;
    m.attr("_RANDOM_WEIGHTED_MAX_ABS_CONFIG_FLOAT") = 1e9;
    m.attr("_RANDOM_WEIGHTED_MAX_CONFIG_COLLECTION_ITEMS") = 64;

    // The signal list has 12 names. The strategy list is built from it by tuple concatenation,
    // which leaves this one unchanged and appends referenced_signal_ids as the 13th, so a name
    // added here reaches both.
    nb::object signal_kwargs = tuple_of(
        {"graph", "named_universe", "signal_pool_name", "is_stats", "is_pnl_mi", "metaparameters",
         "expression_elapsed_seconds", "search_state", "idempotency_key", "client_manifest_version",
         "client_manifest_market_id", "client_manifest_era_number"});
    m.attr("_SIGNAL_SUBMIT_KWARGS") = signal_kwargs;
    m.attr("_STRATEGY_SUBMIT_KWARGS") =
        signal_kwargs + nb::make_tuple(nb::str("referenced_signal_ids"));
    // Defaults exist for 7 of the 13 names. The other six, such as graph and is_stats, have no
    // entry, so a lookup here fails for them and their value must come from elsewhere. The empty
    // list is one object held by this dict: copy it before changing it.
    nb::dict defaults;
    for (const char* k :
         {"metaparameters", "search_state", "idempotency_key", "client_manifest_version",
          "client_manifest_market_id", "client_manifest_era_number"})
        defaults[k] = nb::none();
    defaults["referenced_signal_ids"] = nb::list();
    m.attr("_SUBMIT_KWARG_DEFAULTS") = defaults;
}

}  // namespace

namespace {
// The pointer is never deleted, so no destructor runs for it at process exit, when the interpreter
// may already be gone and dropping a Python reference would be invalid.
bp::Held& held_logger() {
    static bp::Held* held = new bp::Held();  // kept for the process
    return *held;
}
// The logging.Logger class as it was at load, kept for the exact type comparison in
// module_logger().
bp::Held& held_logger_type() {
    static bp::Held* held = new bp::Held();
    return *held;
}
}  // namespace

// Runs the load steps in an order that matters: the module reference comes first because lookups
// depend on it, and the package imports come before the constants that read them. An exception in
// any step leaves here at once, with the later names unbound.
void init_setup(nb::module_& m) {
    module_ref().set(m);
    bind_imports(m);
    m.attr("logger") = bp::call_cached("logging.getLogger", "brindlecap.search_templates._legacy");
    // Keeps the original logger apart from the module attribute, which Python code can replace or
    // delete later.
    held_logger().set(m.attr("logger"));
    held_logger_type().set(bp::module_attr("logging", "Logger"));
    m.attr("_NOT_AUTHENTICATED_MESSAGE") =
        "Not authenticated. Run register() or login(private_key) first.";
    m.attr("_SDK_RUNTIME_NOT_READY_REJECTION_DETAIL") =
        "SDK runtime unavailable during local evaluation. This candidate was not evaluated; "
        "complete SDK onboarding or upgrade the brindlecap SDK.";
    bind_package_imports(m);
    init_search_locks(m);
    bind_constants(m);
    bind_classes(m);
    bind_records(m);
}

}  // namespace brindlecap::search::entry

namespace brindlecap::search {

nb::object module_logger() {
    nb::object found = bp::module_global(entry::module_ref().get(), "logger");
    // Compares type pointers and not isinstance, so a subclass with overridden methods does not
    // match. The validity test must come first, since Py_TYPE reads through the pointer.
    if (found.is_valid() && Py_TYPE(found.ptr()) == reinterpret_cast<PyTypeObject*>(
                                                        entry::held_logger_type().get().ptr()))
        return found;
    return nb::borrow(entry::held_logger().get());
}

}  // namespace brindlecap::search
