// RuntimeEvaluationAdapter: construction, state, expression-type conversions
// and graph validation.
//
// Several search workers share one adapter. The one-entry evaluation cache,
// the last evaluation result and the last backtest result are therefore kept
// per thread: a worker's evaluate -> backtest -> pool scores always read its
// own candidate, never the one another worker backtested in between. The era
// set-up is serialised by one lock so the vault and the reconstruction are
// initialised once per era identity.

#include "adapter.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::runtime {

nb::object get_of(nb::handle mapping, nb::handle key) { return bp::mapping_get(mapping, key); }

nb::object epochspec_get(nb::handle self, const char* key) {
    return get_of(self.attr("epochspec"), nb::str(key));
}

nb::object thread_slot(nb::handle self) {
    nb::object local = self.attr("_thread_state");
    nb::object generation = self.attr("_data_generation");
    nb::object seen = attr_or_none(local, "generation");
    if (seen.is_none() || bp::compare(seen, generation, Py_NE)) {
        local.attr("generation") = generation;
        local.attr("cache") = nb::dict();
        local.attr("last_backtest_result") = nb::none();
        local.attr("last_eval_result") = nb::none();
    }
    return local;
}

void reset_all_thread_slots(nb::handle self) {
    self.attr("_data_generation") = bp::builtin("next")(self.attr("_generation_counter"));
}

namespace {

void adapter_init(nb::handle self, nb::handle data_dir, nb::handle epochspec,
                  nb::handle raw_backtester, nb::handle vault, nb::handle manifest,
                  nb::handle dagaudit, nb::handle lotrunner_cls, nb::handle compute_search_plan,
                  nb::handle expression_type_cls, nb::handle formulacalc, nb::handle registry,
                  nb::handle raw_vocabulary, nb::handle load_found_signal_pnl,
                  nb::handle named_universe, nb::handle auth, nb::handle freshness_guard) {
    self.attr("data_dir") = data_dir;
    self.attr("epochspec") = bp::builtin("dict")(epochspec);
    self.attr("named_universe") = rt("_validate_named_universe")(named_universe);
    self.attr("_auth") = auth;
    self.attr("runtime_freshness_guard") = freshness_guard;
    self.attr("raw_backtester") = raw_backtester;
    self.attr("vault") = vault;
    self.attr("manifest") = manifest;
    self.attr("dagaudit") = dagaudit;
    self.attr("lotrunner_cls") = lotrunner_cls;
    self.attr("_compute_search_plan") = compute_search_plan;
    self.attr("expression_type_cls") = expression_type_cls;
    self.attr("formulacalc") = formulacalc;
    self.attr("raw_vocabulary") =
        bp::truthy(raw_vocabulary) ? nb::borrow(raw_vocabulary) : nb::object(nb::dict());
    self.attr("registry") = registry.is_none()
                                ? nb::none()
                                : rt("_registry_with_runtime_shape")(
                                      registry, nb::arg("epochspec") = self.attr("epochspec"),
                                      nb::arg("raw_vocabulary") = self.attr("raw_vocabulary"));
    self.attr("_batch_reconstruction_backtester") =
        rt("_RuntimeBatchReconstructionBacktester")(self);
    self.attr("load_found_signal_pnl") = load_found_signal_pnl;
    self.attr("_thread_state") = bp::call_cached("threading.local");
    self.attr("_generation_counter") = bp::call_cached("itertools.count");
    reset_all_thread_slots(self);
    self.attr("_era_strongboxstartialized_era_id") = nb::none();
    self.attr("_era_vault_cache_identity") = nb::none();
    self.attr("_reconstruction_initialized_era_id") = nb::none();
    self.attr("_manifest_universe_mask_cache") = nb::none();
    self.attr("_manifest_universe_mask_cache_key") = nb::none();
    self.attr("_runtime_feature_matrix_cache") = nb::dict();
    self.attr("_reconstruction_cache_identity") = nb::none();
    self.attr("_era_lock") = new_rlock();
}

nb::object coerce_expression_type(nb::handle self, nb::handle expression_type) {
    nb::object cls = self.attr("expression_type_cls");
    if (cls.is_none()) return nb::borrow(expression_type);
    if (bp::is_instance(expression_type, cls)) return nb::borrow(expression_type);
    std::string text = bp::utf8_or_none(bp::str_of(expression_type).attr("lower")()).value_or("");
    if (text == "signal") return cls.attr("SIGNAL");
    if (text == "strategy") return cls.attr("STRATEGY");
    if (text == "feature" && nb::hasattr(cls, "FEATURE")) return cls.attr("FEATURE");
    if (text == "factor" && nb::hasattr(cls, "FACTOR")) return cls.attr("FACTOR");
    return nb::borrow(expression_type);
}

nb::object string_expression_type(nb::handle self, nb::handle expression_type) {
    (void)self;
    nb::object value = bp::getattr_or(expression_type, "value", expression_type);
    nb::object upper = bp::str_of(value).attr("upper")();
    std::string u = bp::utf8_or_none(upper).value_or("");
    if (u == "SIGNAL" || u == "STRATEGY" || u == "FEATURE" || u == "FACTOR") return upper;
    return bp::str_of(expression_type).attr("upper")();
}

nb::object validate_graph(nb::handle self, nb::handle graph, nb::handle expression_type) {
    nb::object validator = self.attr("dagaudit");
    if (validator.is_none()) raise_not_ready();
    return validator.attr("validate")(graph, expression_type);
}

// Per-thread views of the evaluation state.
nb::object get_cache(nb::handle self) { return thread_slot(self).attr("cache"); }
void set_cache(nb::handle self, nb::handle value) { thread_slot(self).attr("cache") = value; }
nb::object get_last_backtest(nb::handle self) {
    return thread_slot(self).attr("last_backtest_result");
}
void set_last_backtest(nb::handle self, nb::handle value) {
    thread_slot(self).attr("last_backtest_result") = value;
}
nb::object get_last_eval(nb::handle self) { return thread_slot(self).attr("last_eval_result"); }
void set_last_eval(nb::handle self, nb::handle value) {
    thread_slot(self).attr("last_eval_result") = value;
}

nb::object make_property(nb::handle scope, const char* name, nb::object (*getter)(nb::handle),
                         void (*setter)(nb::handle, nb::handle)) {
    nb::object get = bp::method_in(scope, name, getter);
    nb::object set = bp::method_in(scope, name, setter, nb::arg("value").none());
    return bp::builtin("property")(get, set);
}

// The methods are defined in one fixed order, whatever order the files that
// implement them add them in: introspection, documentation and anything that
// walks the class body see one stable layout. What the table does not name
// (the per-thread state views) follows it.
constexpr const char* kMethodOrder[] = {
    "__init__",
    "refresh_runtime_module",
    "refresh_manifest",
    "refresh_vocabulary",
    "refresh_data_artifact",
    "_clear_runtime_data_caches",
    "_notify_data_artifact_refresh",
    "coerce_expression_type",
    "string_expression_type",
    "validate_graph",
    "_plan_config",
    "compute_search_plan",
    "_cache_key",
    "_default_universe",
    "_load_manifest_universe_mask",
    "_load_fast_runtime_feature",
    "_load_manifest_matrix_by_substring",
    "_prepare_fast_backtest_vault",
    "_initialize_fast_backtest_runtime",
    "_current_era_number",
    "_current_market_id",
    "_current_era_identity",
    "_runtime_wallet_secret",
    "_evaluate_simple_sdk_transform_graph",
    "evaluate_graph",
    "evaluate_expression",
    "run_backtest",
    "warm_graph_evaluation",
    "bind_backtest_callable",
    "_clear_evaluation_cache",
    "_release_evaluation_cache_entry",
    "initialize_era_vault",
    "init_reconstruction",
    "_reconstruction_identity_from_args",
    "_expected_runtime_feature_shape",
    "_runtime_feature_matrix_cache_key",
    "_reconstruct_feature_for_runtime",
    "reconstruct_feature",
    "backtest",
    "correlate_per_pool",
    "compute_correlation_per_pool",
    "compute_mi_per_pool",
    "_epoch_start_row",
    "_align_pool_pnl_to_candidate_epoch",
    "_pool_config_for_mi",
    "_column_index",
    "_candidate_pnl_column",
    "_candidate_portfolio_returns_column",
    "make_lotrunner_cls",
};

nb::dict in_declared_order(nb::dict ns) {
    nb::dict ordered;
    for (const char* name : kMethodOrder) {
        if (!ns.contains(name))
            bp::raise(bp::RuntimeError(), bp::Message()
                                              << "RuntimeEvaluationAdapter lacks " << name);
        ordered[name] = ns[name];
    }
    for (auto [k, v] : ns)
        if (!ordered.contains(k)) ordered[k] = v;
    return ordered;
}

}  // namespace

void define_adapter_class(nb::module_& m) {
    m.attr("_EvaluationCacheEntry") = bp::make_dataclass(
        m, "_EvaluationCacheEntry",
        {bp::field("weights", nb::str("Any")), bp::field("result", nb::str("Any"))});

    const char* q = "RuntimeEvaluationAdapter";
    nb::handle scope = bp::scope_named(m, q);
    nb::dict ns;
    ns["__init__"] = bp::method_in(
        scope, "__init__", &adapter_init, nb::kw_only(), nb::arg("data_dir").none(),
        nb::arg("epochspec").none(), nb::arg("raw_backtester").none(), nb::arg("vault").none(),
        nb::arg("manifest").none() = nb::none(), nb::arg("dagaudit").none() = nb::none(),
        nb::arg("lotrunner_cls").none() = nb::none(),
        nb::arg("compute_search_plan").none() = nb::none(),
        nb::arg("expression_type_cls").none() = nb::none(),
        nb::arg("formulacalc").none() = nb::none(), nb::arg("registry").none() = nb::none(),
        nb::arg("raw_vocabulary").none() = nb::none(),
        nb::arg("load_found_signal_pnl").none() = nb::none(), nb::arg("named_universe").none(),
        nb::arg("auth").none() = nb::none(),
        nb::arg("runtime_freshness_guard").none() = nb::none());
    ns["coerce_expression_type"] =
        bp::method_in(scope, "coerce_expression_type", &coerce_expression_type,
                      nb::arg("expression_type").none());
    ns["string_expression_type"] =
        bp::method_in(scope, "string_expression_type", &string_expression_type,
                      nb::arg("expression_type").none());
    ns["validate_graph"] =
        bp::method_in(scope, "validate_graph", &validate_graph, nb::arg("graph").none(),
                      nb::arg("expression_type").none() = "SIGNAL");
    ns["_cache"] = make_property(scope, "_cache", &get_cache, &set_cache);
    ns["_last_backtest_result"] =
        make_property(scope, "_last_backtest_result", &get_last_backtest, &set_last_backtest);
    ns["_last_eval_result"] =
        make_property(scope, "_last_eval_result", &get_last_eval, &set_last_eval);
    add_era_methods(scope, ns);
    add_evaluate_methods(scope, ns);
    add_backtest_methods(scope, ns);
    add_pool_methods(scope, ns);
    add_data_methods(scope, ns);
    m.attr(q) = bp::make_class(m, q, nb::tuple(), in_declared_order(ns),
                               "Private evaluator/backtester adapter shared by search and "
                               "simulation.");
}

}  // namespace brindlecap::runtime
