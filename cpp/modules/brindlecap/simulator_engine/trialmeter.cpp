// Off-path telemetry of the simulator engine: run boundaries, gate verdicts
// and missing-universe rejections recorded into one process-wide bounded
// runtime. Nothing is written anywhere; a host snapshots or drains the events.
// The switch, the runtime and the id tables live on the module object.
#include "brindlecap/py/gatesupport.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;

namespace {

// The module, owned; its switch, runtime, tables and records are read from it
// at call time.
bp::Held g_module;

// One row of the call-site table, holding only literals so that the table can be constexpr. Module
// initialisation turns each row into a Python tuple and registers it with the runtime.
struct SiteDef {
    const char* name;
    const char* description;
    const char* message_template;
    // Name of a Severity member, resolved by attribute lookup during initialisation; a misspelt
    // name makes the import fail.
    const char* severity;
    int line;
};

// Names are the lookup keys of _CALL_SITE_IDS. Boundary names must have the form surface, dot,
// phase, because site_name rebuilds them at run time; a new phase needs a row here first.
constexpr SiteDef kSites[] = {
    {"backtest.entry", "Backtest boundary entered before row-core execution.",
     "backtest entry: mode={mode} rows={rows} columns={columns}", "INFO", 22},
    {"backtest.exit", "Backtest boundary exited after row-core execution.",
     "backtest exit: mode={mode} passed={passed} rows={rows} columns={columns}", "INFO", 23},
    {"backtest.error", "Backtest boundary raised before returning a result.",
     "backtest error: mode={mode} error_type={error_type} reason={reason}", "ERROR", 24},
    {"live_evaluation.entry", "Live evaluation boundary entered before row-core execution.",
     "live evaluation entry: mode={mode} rows={rows} columns={columns}", "INFO", 25},
    {"live_evaluation.exit", "Live evaluation boundary exited after row-core execution.",
     "live evaluation exit: mode={mode} passed={passed} rows={rows} columns={columns}", "INFO", 26},
    {"live_evaluation.error", "Live evaluation boundary raised before returning a result.",
     "live evaluation error: mode={mode} error_type={error_type} reason={reason}", "ERROR", 27},
    {"threshold_gate.verdict", "Threshold gate verdict emitted after pure gate evaluation.",
     "threshold gate verdict: gate={gate} passed={passed} failure_count={failure_count}", "INFO",
     28},
    {"liquidity_gate.verdict",
     "Liquidity threshold gate verdict emitted after pure gate evaluation.",
     "liquidity gate verdict: gate={gate} passed={passed} failure_count={failure_count}", "INFO",
     29},
    {"column_gate.verdict", "Column threshold gate verdict emitted after pure gate evaluation.",
     "column gate verdict: gate={gate} passed={passed} failure_count={failure_count}", "INFO", 30},
    {"custom_stat_gate.verdict",
     "Custom-stat threshold gate verdict emitted after pure gate evaluation.",
     "custom stat gate verdict: gate={gate} passed={passed} failure_count={failure_count}", "INFO",
     31},
    {"weight_quality_gate.verdict",
     "Weight-quality threshold gate verdict emitted after pure gate evaluation.",
     "weight quality gate verdict: gate={gate} passed={passed} failure_count={failure_count}",
     "INFO", 32},
};

// Reading through the module on every call means that a value rebound on it, such as a replaced
// _RUNTIME, is picked up by the next event.
nb::object mod(const char* name) { return bp::module_global(g_module.get(), name); }
bool enabled() { return gs::truthy(mod("_ENABLED")); }
// Takes the member's name, not a level value, and returns a new reference. An unknown name
// surfaces as the Python attribute error.
nb::object severity(nb::handle level) {
    PyObject* member = PyObject_GetAttr(mod("Severity").ptr(), level.ptr());
    if (!member) throw nb::python_error();
    return nb::steal(member);
}

// key: value into a fresh plain dict, the key an interned name.
void put(nb::dict& out, nb::handle key, nb::handle value) {
    // PyDict_SetItem takes its own references, so callers may pass borrowed handles and keep
    // ownership of their own.
    if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// Must run after the fixed keys are put in, since an entry with the same key replaces the earlier
// one: a caller's tag "mode" wins over the mode argument.
void merge_tags(nb::dict& out, nb::handle tags) {
    // None and empty tags end here, before the update path, which would raise on None.
    if (tags.is_none() || !gs::truthy(tags)) return;
    // A plain dict merges as its own update would merge it; anything else
    // goes through the target's update, which asks it for its keys or pairs.
    if (PyDict_CheckExact(tags.ptr())) {
        if (PyDict_Update(out.ptr(), tags.ptr()) < 0) throw nb::python_error();
        return;
    }
    out.attr("update")(tags);
}

// runtime.warn(site_id, value, epoch_ns=..., reason=..., tags=..., severity=...),
// the method looked up on the runtime at every call (an instance or class
// override is the one called) and called with interned keyword names.
bool warn(nb::handle site_id, double value, nb::handle reason, nb::handle tags, nb::handle level) {
    nb::object rt = mod("_RUNTIME");
    nb::object epoch = bp::call_time("time_ns");
    nb::object v = nb::float_(value);
    // Built once and then kept for the life of the process, since its reference is released and
    // not dropped. The names must stay in the order of the last four entries of args, because
    // values are matched to them by position.
    static PyObject* kwnames = [] {
        nb::tuple names =
            nb::make_tuple(BRINDLECAP_GS_NAME("epoch_ns"), BRINDLECAP_GS_NAME("reason"),
                           BRINDLECAP_GS_NAME("tags"), BRINDLECAP_GS_NAME("severity"));
        return names.release().ptr();
    }();
    // These are borrowed pointers. rt, v and epoch are held in locals so that the objects outlive
    // the call.
    PyObject* args[] = {rt.ptr(),     site_id.ptr(), v.ptr(),    epoch.ptr(),
                        reason.ptr(), tags.ptr(),    level.ptr()};
    // The 3 counts the positional entries including the receiver: runtime, site id and value. The
    // four keyword values follow them in args and are not counted.
    PyObject* r = PyObject_VectorcallMethod(BRINDLECAP_GS_NAME("warn").ptr(), args, 3, kwnames);
    if (!r) throw nb::python_error();
    return gs::truthy(nb::steal(r));
}

// The text of `surface`, a dot and the text of `phase`, joined: concatenated
// directly, as a joined message would give it without the list it joins.
nb::str site_name(nb::handle surface, nb::handle phase) {
    nb::str head = bp::str_of(surface), tail = bp::str_of(phase);
    nb::object dotted = nb::steal(PyUnicode_Concat(head.ptr(), BRINDLECAP_GS_NAME(".").ptr()));
    if (!dotted.is_valid()) throw nb::python_error();
    PyObject* name = PyUnicode_Concat(dotted.ptr(), tail.ptr());
    if (!name) throw nb::python_error();
    return nb::steal<nb::str>(name);
}

bool record_boundary(nb::handle surface, nb::handle phase, nb::handle mode, nb::handle rows,
                     nb::handle columns, nb::handle passed, nb::handle reason,
                     nb::handle error_type, nb::handle tags) {
    // The switch is tested before any argument is looked at, so a disabled recorder costs one
    // module lookup, and an unknown phase goes unnoticed until recording is on.
    if (!enabled()) return false;
    nb::str name = site_name(surface, phase);
    // A phase without a row in kSites raises KeyError here, before anything reaches the runtime.
    nb::object site_id = mod("_CALL_SITE_IDS")[name];
    nb::dict t;
    put(t, BRINDLECAP_GS_NAME("mode"), mode);
    put(t, BRINDLECAP_GS_NAME("rows"), rows);
    put(t, BRINDLECAP_GS_NAME("columns"), columns);
    put(t, BRINDLECAP_GS_NAME("passed"), passed);
    put(t, BRINDLECAP_GS_NAME("reason"), reason);
    put(t, BRINDLECAP_GS_NAME("error_type"), error_type);
    // Comes last so that caller tags can override the six fields above.
    merge_tags(t, tags);
    // Compares by equality, so a str subclass equal to "error" matches too. The result is 1, 0 or,
    // when the comparison itself raised, -1, which must be handled before the value is used as a
    // flag.
    int is_error = PyObject_RichCompareBool(BRINDLECAP_GS_NAME("error").ptr(), phase.ptr(), Py_EQ);
    if (is_error < 0) throw nb::python_error();
    // An empty or None reason is replaced by the phase: an exit with reason "" is recorded with
    // reason "exit", while its reason tag keeps the "". The value is 1.0 for every boundary, so
    // events can be counted by summing.
    return warn(site_id, 1.0, gs::truthy(reason) ? reason : phase, t,
                severity(is_error ? BRINDLECAP_GS_NAME("ERROR") : BRINDLECAP_GS_NAME("INFO")));
}

// Records that an evaluation was refused for lack of a universe. Unlike the boundary and verdict
// functions it merges no caller tags and uses a site id of its own, kept outside _CALL_SITE_IDS.
bool record_rejection(nb::handle missing_args, nb::handle pool_id, nb::handle universe_tag,
                      nb::handle feature_count) {
    if (!enabled()) return false;
    nb::dict t;
    // Conversion to a tuple fixes the contents, so a list the caller changes later does not alter
    // the recorded event. None is not iterable and raises a TypeError when recording is on.
    put(t, BRINDLECAP_GS_NAME("missing_args"), nb::tuple(nb::borrow(missing_args)));
    put(t, BRINDLECAP_GS_NAME("pool_id"), pool_id);
    put(t, BRINDLECAP_GS_NAME("universe_tag"), universe_tag);
    put(t, BRINDLECAP_GS_NAME("feature_count"), feature_count);
    return warn(mod("_MISSING_UNIVERSE_SITE_ID"), 1.0,
                BRINDLECAP_GS_NAME("missing_simulation_universe"), t,
                severity(BRINDLECAP_GS_NAME("WARN")));
}

// Picks the rejection's fields off an exception object. missing_args marks the kind of error:
// without it nothing is recorded and the result is false, while the other three fields may be
// absent and become None.
bool record_error(nb::handle error) {
    nb::object missing = gs::getattr_or(error, "missing_args", nb::none());
    if (missing.is_none()) return false;
    // Runs before the switch is tested in record_rejection, so a missing_args that cannot be
    // iterated raises even with telemetry off.
    nb::tuple as_tuple(missing);
    return record_rejection(as_tuple, gs::getattr_or(error, "pool_id", nb::none()),
                            gs::getattr_or(error, "universe_tag", nb::none()),
                            gs::getattr_or(error, "feature_count", nb::none()));
}

// Number of events in the runtime's current snapshot. The evaluate wrapper compares two of these
// counts to see whether an event was added in between.
Py_ssize_t held_count() {
    return static_cast<Py_ssize_t>(nb::len(mod("_RUNTIME").attr("snapshot_anomalies")()));
}

}  // namespace

BRINDLECAP_MODULE(trialmeter, m) {
    m.doc() = "Off-path evaluator telemetry for anomaly branches.";
    // The recording functions reach their state through g_module, so it has to be set before any
    // of them can be called.
    g_module.set(m);
    nb::object statistics = bp::import("brindlecap.simulator_engine.statistic_engines");
    m.attr("statistics") = statistics;
    nb::object fieldmeter = bp::import("brindlecap._fieldmeter");
    m.attr("AnomalyRecord") = fieldmeter.attr("AnomalyRecord");
    // Kept as a module attribute because severity() looks it up by this name for every event.
    m.attr("Severity") = fieldmeter.attr("Severity");
    m.attr("TelemetryRuntime") = fieldmeter.attr("TelemetryRuntime");
    m.attr("_STATISTICS_REGISTRY_FACADE") = statistics.attr("STATISTICS_REGISTRY");

    // One runtime serves every call site below and is created before them, since registration is a
    // method on it. Its ring holds 1024 entries.
    nb::object runtime =
        fieldmeter.attr("TelemetryRuntime")(nb::arg("component") = "simulator_engine",
                                            nb::arg("lanes") = 1, nb::arg("ring_capacity") = 1024);
    m.attr("_RUNTIME") = runtime;
    // Recording is on from import until set_evaluator_telemetry_enabled turns it off.
    m.attr("_ENABLED") = true;

    nb::object sev = fieldmeter.attr("Severity");
    nb::list names;
    nb::dict definitions;
    for (const SiteDef& s : kSites) {
        names.append(nb::str(s.name));
        // The order of this tuple is a contract with the registration loop below, which reads
        // description, template, severity and line as d[0] to d[3].
        definitions[s.name] =
            nb::make_tuple(s.description, s.message_template, sev.attr(s.severity), s.line);
    }
    m.attr("SIMULATOR_ENGINE_TELEMETRY_CALL_SITES") = nb::tuple(names);
    m.attr("_CALL_SITE_DEFINITIONS") = definitions;

    // Read once, while the module is being initialised, so __file__ must already be set by then.
    nb::object file = m.attr("__file__");
    nb::dict ids;
    // A dict iterates in insertion order, so sites are registered in the order of kSites.
    for (auto [name, definition] : definitions) {
        nb::tuple d = nb::borrow<nb::tuple>(definition);
        // The id returned is opaque here: it is stored under the site's name and later passed back
        // to warn unchanged.
        ids[name] = runtime.attr("register_call_site")(
            nb::arg("name") = name, nb::arg("description") = d[0],
            nb::arg("message_template") = d[1], nb::arg("value_unit") = "events",
            nb::arg("severity_default") = d[2], nb::arg("file") = file, nb::arg("line") = d[3]);
    }
    m.attr("_CALL_SITE_IDS") = ids;
    // Registered apart from the table because it has a different unit, and record_rejection reads
    // its id directly instead of by name.
    m.attr("_MISSING_UNIVERSE_SITE_ID") = runtime.attr("register_call_site")(
        nb::arg("name") = "evaluator.missing_universe_rejected",
        nb::arg("description") =
            "Expression evaluation rejected execution because both universe inputs were missing.",
        nb::arg("message_template") =
            "evaluator missing universe rejected: "
            "missing_args={missing_args} pool_id={pool_id} "
            "universe_tag={universe_tag}",
        nb::arg("value_unit") = "rejections", nb::arg("severity_default") = sev.attr("WARN"),
        nb::arg("file") = file, nb::arg("line") = 28);

    // EvaluatorTelemetrySnapshot with its computed queue_size.
    {
        nb::dict ns;
        // Computed from events on each access, so it cannot disagree with them. It goes in as a
        // property in the class namespace and not as a field, so the constructor takes only
        // events, dropped_count and capacity.
        ns["queue_size"] = bp::resolve("builtins.property")(nb::cpp_function(
            [](nb::handle self) -> Py_ssize_t {
                return (Py_ssize_t)nb::len(nb::object(self.attr("events")));
            },
            nb::name("queue_size"), nb::arg("self").none()));
        bp::DataclassOptions frozen;
        // Instances cannot have their fields reassigned, so a snapshot already handed out stays as
        // it was taken.
        frozen.frozen = true;
        nb::handle int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
        nb::object cls =
            bp::make_dataclass(m, "EvaluatorTelemetrySnapshot",
                               {bp::field("events", nb::str("tuple[AnomalyRecord, ...]")),
                                bp::field("dropped_count", int_t), bp::field("capacity", int_t)},
                               frozen, nb::handle(), ns);
        m.attr("EvaluatorTelemetrySnapshot") = cls;
    }

    m.def(
        "set_evaluator_telemetry_enabled",
        [](nb::handle value) -> nb::object {
            // The old value must be fetched before the store. Returning it lets a caller switch
            // telemetry off for a while and then pass the result back to restore the earlier
            // state.
            nb::object previous = mod("_ENABLED");
            // Any truthy or falsy value is accepted and stored as a real bool.
            g_module.get().attr("_ENABLED") = nb::bool_(gs::truthy(value));
            return previous;
        },
        nb::arg("enabled").none(),
        "Enable/disable evaluator telemetry and return the previous state.");

    // Binds one public recorder per surface, so that callers supply only the phase. m is captured
    // by reference, which holds because this helper runs only during initialisation.
    auto boundary = [&m](const char* fn_name, const char* surface, const char* doc) {
        // The bound function outlives this scope, so it captures an owned Python string by value
        // instead of the C pointer, and does not build the string again for each event.
        nb::str surface_text(surface);
        m.def(
            fn_name,
            [surface_text](nb::handle phase, nb::handle mode, nb::handle rows, nb::handle columns,
                           nb::handle passed, nb::handle reason, nb::handle error_type,
                           nb::handle tags) {
                return record_boundary(surface_text, phase, mode, rows, columns, passed, reason,
                                       error_type, tags);
            },
            nb::kw_only(), nb::arg("phase").none(), nb::arg("mode").none(),
            nb::arg("rows").none() = nb::none(), nb::arg("columns").none() = nb::none(),
            nb::arg("passed").none() = nb::none(), nb::arg("reason").none() = nb::str(""),
            nb::arg("error_type").none() = nb::str(""), nb::arg("tags").none() = nb::none(), doc);
    };
    boundary("record_backtest_boundary", "backtest",
             "Record a backtest boundary event outside the row-core hot loop.");
    boundary("record_live_evaluation_boundary", "live_evaluation",
             "Record a live-evaluation boundary event outside the row-core hot loop.");
    // General form with the surface as an argument. It has no defaults, so all nine keywords must
    // be given, including those that are None.
    m.def("_record_boundary", &record_boundary, nb::kw_only(), nb::arg("surface").none(),
          nb::arg("phase").none(), nb::arg("mode").none(), nb::arg("rows").none(),
          nb::arg("columns").none(), nb::arg("passed").none(), nb::arg("reason").none(),
          nb::arg("error_type").none(), nb::arg("tags").none());

    m.def(
        "record_gate_verdict",
        [](nb::handle call_site, nb::handle gate, nb::handle passed, nb::handle failure_count,
           nb::handle tags) {
            // The full site name is expected here, such as "column_gate.verdict"; no suffix is
            // added as site_name does for boundaries.
            if (!enabled()) return false;
            nb::object site_id = mod("_CALL_SITE_IDS")[call_site];
            bool ok = gs::truthy(passed);
            // An exact int is used as it is. Other types, including bool, which is a subclass of
            // int, go through to_int so that the tag holds a plain count.
            nb::object count = PyLong_CheckExact(failure_count.ptr())
                                   ? nb::object(nb::borrow(failure_count))
                                   : gs::to_int(failure_count);
            nb::dict t;
            put(t, BRINDLECAP_GS_NAME("gate"), gate);
            put(t, BRINDLECAP_GS_NAME("passed"), ok ? Py_True : Py_False);
            put(t, BRINDLECAP_GS_NAME("failure_count"), count);
            merge_tags(t, tags);
            // The value carries the verdict, so the mean over a site's events is its pass rate.
            // passed=False with failure_count=3 gives value 0.0, reason "failed" and severity
            // WARN; a pass gives 1.0, "passed" and INFO.
            return warn(site_id, ok ? 1.0 : 0.0,
                        ok ? BRINDLECAP_GS_NAME("passed") : BRINDLECAP_GS_NAME("failed"), t,
                        severity(ok ? BRINDLECAP_GS_NAME("INFO") : BRINDLECAP_GS_NAME("WARN")));
        },
        nb::kw_only(), nb::arg("call_site").none(), nb::arg("gate").none(),
        nb::arg("passed").none(), nb::arg("failure_count").none() = 0,
        nb::arg("tags").none() = nb::none(),
        "Record a gate verdict after the pure gate evaluator returns.");

    m.def("record_missing_evaluator_universe_rejection", &record_rejection, nb::kw_only(),
          nb::arg("missing_args").none(), nb::arg("pool_id").none() = nb::none(),
          nb::arg("universe_tag").none() = nb::none(), nb::arg("feature_count").none() = nb::none(),
          "Enqueue a missing-universe evaluator rejection without blocking evaluation.");

    m.def("record_missing_evaluator_universe_error", &record_error, nb::arg("error").none(),
          "Record a missing-universe evaluator error raised by the pure core.");

    m.def(
        "evaluate_with_missing_universe_telemetry",
        [](nb::handle evaluate_fn, nb::args args, nb::kwargs kwargs) -> nb::object {
            // Must be taken before the evaluator runs, since the handler below compares against
            // it. This costs one snapshot per call, even when telemetry is off.
            Py_ssize_t before = held_count();
            try {
                // The evaluator receives its own copy of the keyword dict, so the wrapper's dict
                // is not the object passed on.
                PyObject* kw = PyDict_Copy(kwargs.ptr());
                if (!kw) throw nb::python_error();
                nb::object kw_copy = nb::steal(kw);
                PyObject* r = PyObject_Call(evaluate_fn.ptr(), args.ptr(), kw_copy.ptr());
                if (!r) throw nb::python_error();
                return nb::steal(r);
            } catch (nb::python_error& e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass
                // straight through without any telemetry work.
                if (!e.matches(PyExc_Exception)) throw;
                nb::object exc = nb::borrow(e.value());
                nb::object missing = gs::getattr_or(exc, "missing_args", nb::none());
                // With 5 events held before the call and 6 now, the evaluator has recorded
                // something itself and nothing is added; with 5 and 5 the rejection is recorded
                // here.
                if (!missing.is_none() && held_count() == before) record_error(exc);
                // Rethrows the evaluator's own exception with its traceback, so recording does not
                // turn a failure into a result.
                throw;
            }
        },
        nb::arg("evaluate_fn").none(), nb::arg("args"), nb::arg("kwargs"),
        "Run an evaluator callable and emit telemetry for missing-universe failures.");

    m.def("evaluator_telemetry_snapshot", []() {
        // Held once so that events, drop count and capacity all come from the same runtime, even
        // if _RUNTIME is rebound meanwhile.
        nb::object rt = mod("_RUNTIME");
        return mod("EvaluatorTelemetrySnapshot")(
            nb::arg("events") = rt.attr("snapshot_anomalies")(),
            nb::arg("dropped_count") = rt.attr("dropped_count"),
            nb::arg("capacity") = rt.attr("ring_capacity"));
    });
    // Like the snapshot function, this does not consult _ENABLED, so events recorded earlier can
    // still be collected after telemetry is switched off.
    m.def("drain_evaluator_telemetry", []() { return mod("_RUNTIME").attr("drain_anomalies")(); });
}
