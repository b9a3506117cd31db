// The backtest module's load: the C-level functions it takes from its
// siblings' exported tables, its imports, error class, record classes, the
// resumable streaming state and the engine-registry defaults. The checks live
// in checks.cpp and statistics.cpp.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "brindlecap/core/gates/figures.hpp"
#include "brindlecap/py/capi.hpp"
#include "common.hpp"

namespace bm = brindlecap::backtest_module;
namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;

namespace {

// The exported C functions the module binds, with the exact signature texts
// their exporters publish.
constexpr const char* kFillSignature =
    "void (unsigned char const *, int, uint64_t const *, Py_ssize_t, int64_t *, int64_t *)";
// This text must equal the exporter's capsule name character for character, spaces included,
// because bind_c_function compares the two as strings. Rewording it on one side only makes the
// import fail with a TypeError.
constexpr const char* kOpenSignature = "PyObject *(PyObject *, PyObject *, int, int)";
constexpr const char* kGrossSignature =
    "double (brindlecap_view const *, brindlecap_view const *, brindlecap_view const *, "
    "brindlecap_view const *, brindlecap_view const *, brindlecap_view const *, "
    "brindlecap_view const *)";

// Addresses taken from the exporters' tables; the exporting modules stay
// loaded for the life of the process once imported.
void* g_fill_coordinate_arrays = nullptr;
// Kept as a bare void pointer and handed on in that form to bind_reconstruction; the signature
// comparison done when it was bound is the only evidence here of its real type.
void* g_decrypt_runtime_seed_envelope = nullptr;
void* g_gross_return_core = nullptr;

// The gate evaluator, its result class, the scalar field list and the
// threshold-set builder as bound at load, for the vacuous-family test.
bp::Held g_passmark, g_evaluate_passmark, g_gate_result, g_scalar_fields, g_threshold_set_for;
bool g_initialised = false;

// The record classes and their generated __init__ as made at load, and the
// module's own get_empty_state: what the driver may stand in for while the
// module still holds them.
bp::Held g_stats_class, g_stats_init, g_result_class, g_result_init, g_get_empty_state;

// The statistic mathematics and scoring presets as the package made them:
// the shared module's Sharpe and running-mean functions (and the Sharpe
// helper they call through that module), and the presets' classes, their
// compute and the helpers compute reads from the presets module.
bp::Held g_figurecalc, g_sharpe_from_moments, g_sharpe_from_mean_std, g_running_mean;
bp::Held g_presets, g_finite, g_math, g_sharpe_preset, g_sharpe_compute, g_turnover_preset,
    g_turnover_compute;

// A function of the shared statistic module itself (a native function of
// that module), so that holding it at load holds the package's own.
bool native_of(nb::handle fn, nb::handle module) {
    // PyFunction_Check is true for functions written in Python, so those are refused here together
    // with null handles and objects that cannot be called. What remains can be a compiled
    // function, whose owner is tested next.
    if (!fn.is_valid() || !PyCallable_Check(fn.ptr()) || PyFunction_Check(fn.ptr())) return false;
    nb::object owner = bp::getattr_or(fn, "__module__", nb::none());
    // The owner is matched by name: the function's __module__ must equal the module's __name__. A
    // callable without __module__ yields None and counts as foreign.
    return !owner.is_none() && bp::compare(owner, nb::getattr(module, "__name__"), Py_EQ);
}

// Must run after load has set compute_sharpe_from_moments and finite_running_mean on m, since it
// reads both back from there. A function that fails its test raises nothing; its slot just stays
// unset, and sharpe_from_moments and running_mean compare against these slots before they take
// their native path.
void hold_statistics(nb::handle m) {
    nb::object fig = bp::import("brindlecap._figurecalc");
    g_figurecalc.set(fig);
    nb::object moments = m.attr("compute_sharpe_from_moments");
    nb::object mean_std = fig.attr("compute_sharpe_from_mean_std");
    nb::object running = m.attr("finite_running_mean");
    // The two Sharpe functions are held as a pair or not at all, because the native path replaces
    // both the outer function and the helper it calls. The name published through
    // statistic_engines must also be the very object that the shared module holds, not merely an
    // equal one.
    if (native_of(moments, fig) && moments.is(fig.attr("compute_sharpe_from_moments")) &&
        native_of(mean_std, fig)) {
        g_sharpe_from_moments.set(moments);
        g_sharpe_from_mean_std.set(mean_std);
    }
    if (native_of(running, fig) && running.is(fig.attr("finite_running_mean")))
        g_running_mean.set(running);
    nb::object presets = bp::import("brindlecap.simulator_engine.statistic_engines.presets");
    g_presets.set(presets);
    g_finite.set(presets.attr("_finite"));
    g_math.set(bp::import("math"));
    // Reads compute from the class's own dictionary, which gives the plain function and not a
    // bound method. quality_score later compares it by identity with the function inside a bound
    // method. A preset that only inherited compute would have no such entry, and the lookup would
    // make the load fail.
    auto hold_preset = [&](const char* name, bp::Held& cls, bp::Held& compute) {
        nb::object c = presets.attr(name);
        cls.set(c);
        compute.set(nb::getattr(c, "__dict__")["compute"]);
    };
    hold_preset("SharpePreset", g_sharpe_preset, g_sharpe_compute);
    hold_preset("SharpeTurnoverPreset", g_turnover_preset, g_turnover_compute);
}

// The entry `name` of a namespace dictionary, borrowed, or null.
PyObject* entry_of(PyObject* dict, const char* name) {
    return dict ? PyDict_GetItemString(dict, name) : nullptr;
}

// NaN and both infinities become 0.0; every finite value passes unchanged.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Holds the class and the __init__ entry of its own dictionary, the same place own_record_class
// looks later, so that both sides of that identity test come from one source.
void hold_class(nb::handle m, const char* name, bp::Held& cls, bp::Held& init) {
    nb::object c = nb::getattr(m, name);
    cls.set(c);
    init.set(nb::getattr(c, "__dict__")["__init__"]);
}

// Imports the sibling, finds the function's capsule in its _c_api mapping and returns the address
// inside. The capsule's name carries the C signature. As the address is later called through a
// cast, that name is what guards against a call with the wrong argument types, and a mismatch has
// to stop the load.
void* bind_c_function(const char* module, const char* function, const char* signature) {
    nb::object mod = bp::import(module);
    nb::object table = bp::getattr_or(mod, "_c_api", nb::none());
    PyObject* capsule = nullptr;
    if (!table.is_none() && bp::is_mapping(table)) {
        nb::object found = gs::get(table, nb::str(function), nb::none());
        // The raw pointer outlives found, so it relies on the table keeping its entry alive; table
        // itself stays referenced until this function returns.
        if (!found.is_none()) capsule = found.ptr();
    }
    if (!capsule)
        bp::raise(PyExc_ImportError,
                  bp::Message().lit(module).lit(" does not export C function ").lit(function));
    const char* name = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
    if (!name || std::string_view(name) != signature)
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("C function ")
                                       .lit(module)
                                       .lit(".")
                                       .lit(function)
                                       .lit(" has signature '")
                                       .lit(name ? name : "<none>")
                                       .lit("', expected '")
                                       .lit(signature)
                                       .lit("'"));
    // PyCapsule_GetPointer checks the name it is given against the capsule's own, and on failure
    // returns null with a Python error already set, which the throw then carries on.
    void* pointer = PyCapsule_GetPointer(capsule, name);
    if (!pointer) throw nb::python_error();
    return pointer;
}

// ---------------------------------------------------------------- helpers bound early

nb::object threshold_set_for(nb::kwargs fields) {
    // The default for bypassed_thresholds goes in first, so a caller who passes that key replaces
    // it. A call with sharpe_min=1.0 gives two entries: the scalar field list under
    // bypassed_thresholds, and sharpe_min with 1.0.
    nb::dict out;
    out["bypassed_thresholds"] = bm::attr("SCALAR_THRESHOLD_FIELDS");
    for (auto [k, v] : fields) out[k] = v;
    return out;
}

// Only a missing key is an error. A value that is present is returned as it stands, even None, so
// callers must not read success as proof of a usable number. The error lists the keys that do
// exist, which helps to spot a misspelt rule.
nb::object require_stat_value(nb::handle stats, nb::handle key, nb::handle context) {
    if (bp::contains(stats, key)) return stats[key];
    bp::raise(bm::attr("BacktestError"), bp::Message()
                                             .lit("Missing threshold stat '")
                                             .str(key)
                                             .lit("' while evaluating ")
                                             .str(context)
                                             .lit(". Available stats: ")
                                             .str(bm::sorted_list_text(stats)));
}

// Rejects None alone. An empty sequence, or an object of another type, is returned unchecked.
nb::object require_liquidity_features(nb::handle epochspec) {
    nb::object features = epochspec.attr("liquidity_features");
    if (features.is_none())
        bp::raise(bp::ValueError(), "epochspec.liquidity_features must be a sequence, got None");
    return features;
}

// ---------------------------------------------------------------- records

nb::object zeros_factory(int rows, int cols) {
    nb::handle np = gs::numpy();
    return nb::cpp_function([np, rows, cols]() {
        if (rows == 0) return np.attr("zeros")(cols, nb::arg("dtype") = np.attr("float64"));
        return np.attr("zeros")(nb::make_tuple(rows, cols), nb::arg("dtype") = np.attr("float64"));
    });
}

// BacktestStats has to be made before BacktestResult, which uses the class as a default factory.
// Field names are part of the contract with callers: get_empty_state, for one, passes the state's
// fields by keyword, so a renamed field must be changed there too.
void make_records(nb::module_& m) {
    nb::object dict_t = bp::builtin("dict");
    nb::object list_t = bp::builtin("list");
    nb::str f("float");
    nb::str d("Dict[str, float]");
    bp::DataclassOptions frozen;
    // Freezing stops a field from being assigned again, but the three dictionaries a stats record
    // holds can still be changed in place.
    frozen.frozen = true;
    nb::object stats = bp::make_dataclass(
        m, "BacktestStats",
        {bp::field("avg_turnover", f, nb::float_(0.0)),
         bp::field("delta_exposure", f, nb::float_(0.0)),
         bp::field("max_weight", f, nb::float_(0.0)),
         bp::field("abs_weight_sum_mean", f, nb::float_(0.0)),
         bp::field("margin", f, nb::float_(0.0)), bp::field("long_count", f, nb::float_(0.0)),
         bp::field("short_count", f, nb::float_(0.0)), bp::field_factory("depthgauge", d, dict_t),
         bp::field_factory("weight_quality_metrics", d, dict_t),
         bp::field_factory("custom_stats", d, dict_t)},
        frozen);
    m.attr("BacktestStats") = stats;
    nb::str opt_array("Optional[np.ndarray]");
    // The stats field takes the class itself as its factory, so a result built without arguments
    // gets its own zeroed BacktestStats. It also starts with passed as False, so a pass must be
    // stated explicitly.
    m.attr("BacktestResult") = bp::make_dataclass(
        m, "BacktestResult",
        {bp::field_factory("stats", nb::str("BacktestStats"), stats),
         bp::field("passed", nb::str("bool"), nb::bool_(false)),
         bp::field("structural_failed", nb::str("bool"), nb::bool_(false)),
         bp::field("pnl_matrix", opt_array, nb::none()),
         bp::field("portfolio_returns", opt_array, nb::none()),
         bp::field("processed_weights", opt_array, nb::none()),
         bp::field_factory("per_column_stats", d, dict_t),
         bp::field("factor_regressions", nb::str("Optional[Dict]"), nb::none()),
         bp::field_factory("per_pool_stats", nb::str("Dict[str, 'BacktestStats']"), dict_t),
         bp::field("max_backtest_row_elapsed_seconds", nb::str("Optional[float]"), nb::none())});

    // The streaming state: 33 fields, every one optional. Pickling stores the
    // instance's attributes without the cached row context.
    nb::dict state_ns;
    // The row context is cleared in a copy because the instance may still be in use; writing to
    // its own dictionary would drop the cached context from a running stream. Python's copy module
    // goes through the same hook, so copied states start without a context as well.
    state_ns["__getstate__"] = bp::method(m, "BacktestState", "__getstate__", [](nb::handle self) {
        nb::dict copy = bp::dict_copy(self.attr("__dict__"));
        copy["_row_context"] = nb::none();
        return copy;
    });
    // Unpickling does not run __init__, so the attributes come from the stored dictionary. The
    // context is set to None again after the update, which covers a state dictionary that carries
    // one from some other source than __getstate__.
    state_ns["__setstate__"] = bp::method(
        m, "BacktestState", "__setstate__",
        [](nb::handle self, nb::handle state) {
            nb::object own = self.attr("__dict__");
            own.attr("update")(state);
            own["_row_context"] = nb::none();
        },
        nb::arg("state").none());
    nb::str arr("np.ndarray"), i("int"), opt_arr("Optional[np.ndarray]"), any_t("Any");
    // These helpers give plain defaults, which all instances share. That is harmless for floats,
    // integers and None, which cannot be changed in place; arrays, lists and dictionaries use
    // field_factory so that one stream's updates do not show up in another.
    auto zero_f = [&](const char* name) { return bp::field(name, f, nb::float_(0.0)); };
    auto zero_i = [&](const char* name) { return bp::field(name, i, nb::int_(0)); };
    auto none_f = [&](const char* name) { return bp::field(name, opt_arr, nb::none()); };
    // Built without arguments, a state fits one column and a one-row buffer: prev_weights has
    // shape (1,) and position_buffer (1, 1). States for other sizes come from get_empty_state.
    m.attr("BacktestState") = bp::make_dataclass(
        m, "BacktestState",
        {bp::field_factory("prev_weights", arr, zeros_factory(0, 1)),
         bp::field_factory("ffill_last_valid_weights", arr, zeros_factory(0, 1)),
         bp::field_factory("position_buffer", arr, zeros_factory(1, 1)),
         zero_i("position_buffer_index"),
         zero_i("row_count"),
         zero_i("total_rows_processed"),
         zero_i("tick_count"),
         zero_f("return_sum"),
         zero_f("return_sum_sq"),
         zero_f("turnover_sum"),
         zero_f("max_delta_exposure"),
         zero_f("max_weight"),
         zero_f("abs_weight_sum_total"),
         zero_f("long_count_total"),
         zero_f("short_count_total"),
         zero_f("cumulative_return"),
         zero_f("peak_cumulative"),
         bp::field_factory("engine_states", nb::str("list"), list_t),
         bp::field_factory("cost_engine_states", nb::str("list"), list_t),
         bp::field_factory("custom_stat_engine_states", nb::str("list"), list_t),
         bp::field_factory("weight_quality_accumulators", nb::str("dict"), dict_t),
         bp::field_factory("liquidity_accumulators", nb::str("dict"), dict_t),
         none_f("per_column_sums"),
         none_f("per_column_sum_sqs"),
         none_f("per_column_cumsums"),
         none_f("per_column_peaks"),
         none_f("per_column_max_drawdowns"),
         bp::field("per_column_labels", nb::str("Optional[Tuple[str, ...]]"), nb::none()),
         zero_f("turnover_full_sum"),
         zero_i("turnover_full_count"),
         zero_i("epoch_row_count"),
         zero_f("first_epoch_turnover"),
         bp::field("_row_context", any_t, nb::none())},
        bp::DataclassOptions{}, nb::handle(), state_ns);

    m.attr("BarIntermediates") = bp::make_dataclass(
        m, "BarIntermediates",
        {bp::field("portfolio_return", f, nb::float_(0.0)),
         bp::field("turnover", f, nb::float_(0.0)), bp::field("delta_exposure", f, nb::float_(0.0)),
         bp::field("max_weight", f, nb::float_(0.0)),
         bp::field_factory("liquidity_metric_values", d, dict_t),
         bp::field_factory("custom_stat_values", d, dict_t),
         bp::field_factory("weight_quality_values", d, dict_t),
         bp::field("pnl_matrix_row", opt_array, nb::none()),
         bp::field("processed_weights_row", opt_array, nb::none())});

    nb::str obj("object"), b("bool");
    // No field has a default, so a context cannot be built half filled. A field added here must be
    // supplied wherever a context is constructed.
    m.attr("_BacktestRowContext") =
        bp::make_dataclass(m, "_BacktestRowContext",
                           {bp::field("epochspec_id", i),
                            bp::field("factor_model_id", i),
                            bp::field("pnl_registry_id", i),
                            bp::field("cost_registry_id", i),
                            bp::field("context_fingerprint", obj),
                            bp::field("continuity_fingerprint", obj),
                            bp::field("pnl_engine_registry", obj),
                            bp::field("cost_engine_registry", obj),
                            bp::field("column_labels", nb::str("List[str]")),
                            bp::field("custom_stat_names", obj),
                            bp::field("custom_stat_engines", obj),
                            bp::field("weight_quality_checks", obj),
                            bp::field("quality_preset", obj),
                            bp::field("shift", i),
                            bp::field("epoch_start_row", i),
                            bp::field("ann_factor", f),
                            bp::field("P", i),
                            bp::field("needs_masked_liquidity", b),
                            bp::field("needs_auxiliary_rows", b),
                            bp::field("needs_lagged_weights", b),
                            bp::field("needs_pnl_row", b),
                            bp::field("can_defer_result", b)});
}

// Sizes are checked before any array is allocated. With n=3 and shift=2 the two weight arrays have
// shape (3,) and the position buffer has shape (2, 3), one row for each row of lag.
nb::object get_empty_state(nb::handle n, nb::handle shift) {
    if (bp::compare(n, nb::int_(1), Py_LT))
        bp::raise(bp::ValueError(), bp::Message().lit("n must be >= 1, got ").str(n));
    bm::check_shift(shift);
    bm::check_ring(shift, n);
    nb::handle np = gs::numpy();
    nb::object f64 = np.attr("float64");
    // The two weight arrays come from separate zeros calls, so writing to one leaves the other
    // alone. Fields not named here take the class defaults; the per-column arrays, for example,
    // start as None and not as zeros.
    return bm::attr("BacktestState")(
        nb::arg("prev_weights") = np.attr("zeros")(n, nb::arg("dtype") = f64),
        nb::arg("ffill_last_valid_weights") = np.attr("zeros")(n, nb::arg("dtype") = f64),
        nb::arg("position_buffer") =
            np.attr("zeros")(nb::make_tuple(shift, n), nb::arg("dtype") = f64),
        nb::arg("position_buffer_index") = 0, nb::arg("row_count") = 0,
        nb::arg("total_rows_processed") = 0, nb::arg("return_sum") = 0.0,
        nb::arg("return_sum_sq") = 0.0, nb::arg("turnover_sum") = 0.0,
        nb::arg("max_delta_exposure") = 0.0, nb::arg("max_weight") = 0.0,
        nb::arg("abs_weight_sum_total") = 0.0, nb::arg("long_count_total") = 0.0,
        nb::arg("short_count_total") = 0.0, nb::arg("engine_states") = nb::list(),
        nb::arg("cost_engine_states") = nb::list(),
        nb::arg("custom_stat_engine_states") = nb::list(),
        nb::arg("weight_quality_accumulators") = nb::dict());
}

// Python calls a module's __getattr__ only for names missing from its namespace. As load sets
// DecryptionError directly, that branch answers only once the attribute has been removed. Other
// names must end in AttributeError, which hasattr and getattr with a default depend on.
nb::object module_getattr(nb::handle name) {
    if (bm::text_equals(name, "DecryptionError")) return bm::attr("_load_decryption_error_type")();
    bp::raise(bp::AttributeError(), name);
}

// The order matters. The module pointer is stored first, the C functions are bound before any
// attribute is set, and each held object is taken after the attribute or class it comes from
// exists. An exception from any step reaches the module's initialiser, which undoes the pointer
// and the flag.
void load(nb::module_& m) {
    // This reference belongs to the raw pointer stored next; the initialiser's catch block gives
    // it back if the load fails.
    Py_INCREF(m.ptr());
    bm::module_object() = m.ptr();
    // C-level functions of the siblings' exported tables.
    g_fill_coordinate_arrays =
        bind_c_function("brindlecap.veilmix", "fill_coordinate_arrays_c", kFillSignature);
    g_decrypt_runtime_seed_envelope =
        bind_c_function("brindlecap.veilmix", "_decrypt_runtime_seed_envelope", kOpenSignature);
    g_gross_return_core = bind_c_function("brindlecap.functions.shared_utils._depthbin_core",
                                          "liquidity_weighted_gross_return_core", kGrossSignature);
    // Standard modules and names.
    for (const char* name : {"logging", "importlib", "math", "os"}) m.attr(name) = bp::import(name);
    m.attr("Mapping") = bp::resolve("collections.abc.Mapping");
    m.attr("dataclass") = bp::resolve("dataclasses.dataclass");
    m.attr("field") = bp::resolve("dataclasses.field");
    m.attr("_perf_counter") = bp::resolve("time.perf_counter");
    m.attr("SimpleNamespace") = bp::resolve("types.SimpleNamespace");
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Any"})
        m.attr(name) = bp::import_from("typing", name);
    m.attr("np") = bp::import("numpy");
    m.attr("pa") = bp::import("pyarrow");
    // Siblings and outside components.
    m.attr("_veilmix") = bp::import("brindlecap.veilmix");
    m.attr("DecryptionError") = bp::import_from("brindlecap.veilfaults", "DecryptionError");
    m.attr("CostResult") = bp::import_from("brindlecap.functions._typed_shapes", "CostResult");
    // Set well before hold_statistics, which compares this object with the shared module's own
    // function to decide whether the native path may be used.
    m.attr("compute_sharpe_from_moments") = bp::import_from(
        "brindlecap.simulator_engine.statistic_engines", "compute_sharpe_from_moments");
    m.attr("finite_running_mean") =
        bp::import_from("brindlecap.simulator_engine.statistic_engines", "finite_running_mean");
    m.attr("_trialmeter") = bp::import("brindlecap.simulator_engine.trialmeter");
    // The error class.
    m.attr("BacktestError") =
        bp::make_exception_class(m, "BacktestError", nb::handle(PyExc_RuntimeError));
    // Helpers bound early.
    m.def("_require_stat_value", &require_stat_value, nb::arg("stats").none(),
          nb::arg("key").none(), nb::kw_only(), nb::arg("context").none());
    m.def("_threshold_set_for", &threshold_set_for, nb::arg("fields"));
    m.def("_require_liquidity_features", &require_liquidity_features, nb::arg("epochspec").none());
    // Records.
    make_records(m);
    // Taken directly after make_records, while the module's names still refer to the classes just
    // made.
    hold_class(m, "BacktestStats", g_stats_class, g_stats_init);
    hold_class(m, "BacktestResult", g_result_class, g_result_init);
    // Registries, gates and statistics.
    m.attr("_COST_ENGINE_REGISTRY") = bp::import_from(
        "brindlecap.simulator_engine.cost_engines.registry", "COST_ENGINE_REGISTRY");
    m.attr("_PNL_ENGINE_REGISTRY") =
        bp::import_from("brindlecap.simulator_engine.pnl_engines.registry", "PNL_ENGINE_REGISTRY");
    m.attr("_resolve_liquidity_weighted_target") =
        bp::import_from("brindlecap.simulator_engine.pnl_engines._depthaids", "_resolve_target");
    nb::object depthgauge = bp::import("brindlecap.simulator_engine.depthgauge");
    m.attr("compute_liquidity_metric_value") = depthgauge.attr("compute_liquidity_metric_value");
    m.attr("validate_liquidity_metric_transform") =
        depthgauge.attr("validate_liquidity_metric_transform");
    m.attr("statistic_engines") = bp::import("brindlecap.simulator_engine.statistic_engines");
    m.attr("STATISTICS_REGISTRY") = m.attr("statistic_engines").attr("STATISTICS_REGISTRY");
    nb::object passmark = bp::import("brindlecap.simulator_engine.passmark");
    for (const char* name :
         {"COLUMN_THRESHOLD_VALID_STATS_MESSAGE", "SCALAR_THRESHOLD_FIELDS", "evaluate_passmark"})
        m.attr(name) = passmark.attr(name);
    m.attr("_shared_validate_column_threshold_rules") =
        passmark.attr("validate_column_threshold_rules");
    g_passmark.set(passmark);
    g_evaluate_passmark.set(passmark.attr("evaluate_passmark"));
    g_gate_result.set(passmark.attr("ThresholdGateResult"));
    // Read back from the module so that the held object is the callable Python code sees; the
    // later test is by identity and would fail against any other wrapper of the same C++ function.
    g_threshold_set_for.set(m.attr("_threshold_set_for"));
    // Only an immutable list naming every scalar gate lets a family be known
    // to pass unjudged.
    nb::object fields = passmark.attr("SCALAR_THRESHOLD_FIELDS");
    // A list or a tuple subclass fails this exact type test, and one missing name among the five
    // is enough to clear the flag. In either case g_scalar_fields stays unset and
    // family_is_vacuous answers false for every rule set.
    bool covers = PyTuple_CheckExact(fields.ptr());
    for (const char* field : {"sharpe_min", "turnover_max", "max_weight_max", "delta_exposure_max",
                              "abs_weight_sum_mean_min"})
        covers = covers && bp::contains(fields, nb::str(field));
    if (covers) g_scalar_fields.set(fields);
    hold_statistics(m);
    // Registry lookups and configuration checks.
    bm::define_registry_lookups(m);
    bm::define_engine_checks(m);
    bm::define_statistic_checks(m);
    // Row context, the row kernel, stream rows, loaders and the attribute hook.
    bm::define_row_context(m);
    bm::define_kernel(m);
    bm::define_driver(m);
    // The import happens when the function is called, so this module can load without bringing in
    // brindlecap._era_data_capi.
    m.def("_load_era_data_capi", []() {
        return bp::module_attr("importlib", "import_module")("brindlecap._era_data_capi");
    });
    m.def("_load_decryption_error_type", []() {
        return bp::module_attr("importlib", "import_module")("brindlecap.veilfaults")
            .attr("DecryptionError");
    });
    m.def("__getattr__", &module_getattr, nb::arg("name").none());
    // Reconstruction state.
    nb::dict reconstruction;
    // Every key exists from the start, with False or None as its value, so code that reads the
    // dictionary can index it without first testing for presence.
    reconstruction["initialized"] = false;
    for (const char* key : {"shuffle_blob", "wallet_secret", "market_id", "era_number"})
        reconstruction[key] = nb::none();
    m.attr("_reconstruction_state") = reconstruction;
    bm::bind_reconstruction(g_fill_coordinate_arrays, g_decrypt_runtime_seed_envelope);
    bm::define_reconstruction(m);
    // The empty streaming state.
    m.def("get_empty_state", &get_empty_state, nb::arg("n").none(), nb::arg("shift").none(),
          "The empty state of a new stream of n instrument columns and a lag of shift rows.");
    // Held after the definition above, as the object own_get_empty_state compares against.
    g_get_empty_state.set(m.attr("get_empty_state"));
}

}  // namespace

namespace brindlecap::backtest_module {
// True only when the rules are empty and the evaluator, threshold builder, field list and result
// class are all still the objects held at load. If evaluate_passmark has been replaced, for
// instance, the answer is false even for empty rules, so the replacement is not passed over.
bool family_is_vacuous(nb::handle rules) {
    if (!g_scalar_fields || bp::truthy(rules)) return false;
    nb::handle module = module_object();
    auto bound = [](nb::handle owner, const char* name, const bp::Held& held) {
        // PyObject_GetAttr returns a new reference, released after the comparison. A name that has
        // been deleted raises its AttributeError here and is not reported as a mere mismatch.
        PyObject* v = PyObject_GetAttr(owner.ptr(), interned(name).ptr());
        if (!v) throw nb::python_error();
        const bool same = held.is(v);
        Py_DECREF(v);
        return same;
    };
    return module.is_valid() && bound(module, "evaluate_passmark", g_evaluate_passmark) &&
           bound(module, "_threshold_set_for", g_threshold_set_for) &&
           bound(module, "SCALAR_THRESHOLD_FIELDS", g_scalar_fields) &&
           bound(g_passmark.get(), "ThresholdGateResult", g_gate_result);
}

bool own_record_class(nb::handle cls, const char* name) {
    const bool stats = std::string_view(name) == "BacktestStats";
    const bp::Held& made = stats ? g_stats_class : g_result_class;
    const bp::Held& init = stats ? g_stats_init : g_result_init;
    if (!made.is(cls)) return false;
    // The class's own namespace entry, so a replaced __init__ is called.
    PyObject* own = PyDict_GetItemString(
        bp::capi::type_dict(reinterpret_cast<PyTypeObject*>(cls.ptr())), "__init__");
    // The entry is null if __init__ was deleted from the class; an inherited one would then run,
    // so the class no longer counts as unchanged.
    return own != nullptr && init.is(own);
}

bool own_get_empty_state(nb::handle fn) { return g_get_empty_state.is(fn); }

nb::object sharpe_from_moments(nb::handle fn, double total, double total_sq, long long count,
                               nb::handle ann_factor) {
    // The shared module's function as it runs: its Sharpe helper read from
    // that module at call time, the native form only while both are its own.
    if (!g_sharpe_from_moments.is(fn) || !g_sharpe_from_mean_std.is(bp::module_global(
                                             g_figurecalc.get(), "compute_sharpe_from_mean_std")))
        return fn(total, total_sq, nb::int_(count), ann_factor);
    // An empty stream gives 0.0, which also keeps a zero count out of the mean and deviation
    // below.
    if (count <= 0) return nb::float_(0.0);
    double mean = 0.0, std_value = 0.0;
    brindlecap::gates::moments_mean_std(total, total_sq, static_cast<double>(count), &mean,
                                        &std_value);
    if (!brindlecap::gates::sharpe_needs_sqrt(std_value)) return nb::float_(0.0);
    // The factor is converted only after both early returns, so an unusable ann_factor raises
    // nothing while the count is zero or the deviation has already settled the result.
    const double factor = gs::to_double(ann_factor);
    // A negative factor ends in ValueError, as a Python math.sqrt of it would. NaN is not less
    // than zero and passes on into the calculation.
    if (factor < 0.0) bp::raise(bp::ValueError(), "math domain error");
    return nb::float_(brindlecap::gates::sharpe_from_mean_std(mean, std_value, factor));
}

// Calls fn itself unless it is the function held at load. Natively, a total of 6.0 over 4 rows
// gives 1.5, while a count of zero or a total that is not finite gives 0.0.
nb::object running_mean(nb::handle fn, double total, long long count) {
    if (!g_running_mean.is(fn)) return fn(total, nb::int_(count));
    if (count <= 0) return nb::float_(0.0);
    return nb::float_(finite_or_zero(total / static_cast<double>(count)));
}

nb::object quality_score(nb::handle preset, nb::handle sharpe, double avg_turnover,
                         nb::handle returns, nb::handle drawdown, nb::handle abs_weight_sum_mean) {
    // The package's two presets, computed as their compute does while the
    // instance, its class and the presets module still hold what compute
    // reads; any other preset's compute is called.
    PyTypeObject* type = Py_TYPE(preset.ptr());
    // The exact type is compared, so an instance of a subclass matches neither preset and its own
    // compute is called.
    const bool turnover = g_turnover_preset.is(reinterpret_cast<PyObject*>(type));
    const bool plain = g_sharpe_preset.is(reinterpret_cast<PyObject*>(type));
    bool own = false;
    nb::object compute;
    if (turnover || plain) {
        // compute as the call would find it: the class's own function bound
        // to this instance (an instance attribute or a replaced method is
        // another object).
        compute = nb::getattr(preset, "compute");
        // The Python compute finds its names in this dictionary at call time. A replaced _finite
        // or math, or a module-level float or max hiding the builtin, could change its result, so
        // any of these sends the call back to Python.
        PyObject* globals = PyModule_GetDict(g_presets.get().ptr());
        own = PyMethod_Check(compute.ptr()) && PyMethod_GET_SELF(compute.ptr()) == preset.ptr() &&
              (turnover ? g_turnover_compute : g_sharpe_compute)
                  .is(PyMethod_GET_FUNCTION(compute.ptr())) &&
              g_finite.is(entry_of(globals, "_finite")) && g_math.is(entry_of(globals, "math")) &&
              entry_of(globals, "float") == nullptr && entry_of(globals, "max") == nullptr &&
              PyFloat_CheckExact(sharpe.ptr());
    }
    if (!own)
        return preset.attr("compute")(sharpe, avg_turnover, returns, drawdown, abs_weight_sum_mean);
    // The unchecked macro is allowed here because own already requires sharpe to be an exact
    // Python float.
    const double score = finite_or_zero(PyFloat_AS_DOUBLE(sharpe.ptr()));
    if (plain) return nb::float_(score);
    const double t = finite_or_zero(avg_turnover);
    // Negative turnover counts as zero, so the divisor is at least 1 and can neither vanish nor
    // raise the score's magnitude. A score of 1.5 with turnover 0.5 gives 1.5 / 1.5 = 1.0; with
    // turnover -0.2 it stays 1.5.
    return nb::float_(score / (1.0 + (0.0 > t ? 0.0 : t)));
}

// Null until load has bound the function. The cast is right only while GrossReturnCore and
// kGrossSignature describe the same parameters, so change them together.
GrossReturnCore gross_return_core() {
    return reinterpret_cast<GrossReturnCore>(g_gross_return_core);
}
}  // namespace brindlecap::backtest_module

BRINDLECAP_MODULE(backtest, m) {
    // One initialisation per process: the C-level bindings and the private
    // reconstruction storage belong to one module object.
    if (g_initialised)
        bp::raise(bp::RuntimeError(),
                  "brindlecap.simulator_engine.backtest cannot be initialised a second time");
    // Set before load starts, so an attempt to initialise the module again from within its own
    // imports is refused too.
    g_initialised = true;
    try {
        load(m);
    } catch (...) {
        // The pointer is null if load threw before storing it; otherwise its reference is dropped
        // and the pointer cleared, so that nothing can reach the failed module through it.
        if (bm::module_object()) {
            Py_DECREF(bm::module_object());
            bm::module_object() = nullptr;
        }
        // Clearing the flag lets a later import try again, and the rethrow hands the original
        // error to the importer.
        g_initialised = false;
        throw;
    }
}
