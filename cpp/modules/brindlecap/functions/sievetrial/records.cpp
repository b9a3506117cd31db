// Records, errors, tables and module state of the filtration module, and the
// registry of check plug-ins.
#include <string>

#include "common.hpp"

namespace brindlecap::sievetrial {

// Sorting makes the error text the same whatever order the names come in; keys b and a are shown
// as ['a', 'b'].
nb::str sorted_list_display(nb::handle names) {
    nb::object sorted = bp::builtin("sorted")(names);
    return bp::repr_of(nb::list(sorted));
}

// Iterating a mapping yields its keys, so a pool can be passed directly; a key view or a plain
// list of check numbers works too. The result is a new, independent set, and an argument that
// cannot be iterated raises.
nb::object key_set(nb::handle mapping) {
    PyObject* s = PySet_New(mapping.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

namespace {

nb::object str_set(std::initializer_list<const char*> items) {
    nb::object s = nb::steal(PySet_New(nullptr));
    // The set takes its own reference to the string, so the temporary may be released at the end
    // of the statement.
    for (const char* i : items) PySet_Add(s.ptr(), nb::str(i).ptr());
    return s;
}

nb::list str_list(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* i : items) l.append(nb::str(i));
    return l;
}

// Has to run before the other steps of init_records: the config class takes BaseEvaluationConfig
// from the module and the logger is made from structlog. The functions of the module also reach np
// and copy through these attributes at call time. If one of the imports fails, the module does not
// load.
void init_imports(nb::module_& m) {
    m.attr("importlib") = bp::import("importlib");
    m.attr("copy") = bp::import("copy");
    m.attr("ThreadPoolExecutor") = bp::import_from("concurrent.futures", "ThreadPoolExecutor");
    m.attr("structlog") = bp::import("structlog");
    m.attr("Mapping") = bp::import_from("collections.abc", "Mapping");
    m.attr("dataclass") = bp::import_from("dataclasses", "dataclass");
    m.attr("field") = bp::import_from("dataclasses", "field");
    for (const char* n : {"Any", "Dict", "List", "Optional"})
        m.attr(n) = bp::import_from("typing", n);
    m.attr("FiltrationInstance") =
        bp::import_from("brindlecap.functions.filtrations._instance", "FiltrationInstance");
    for (const char* n : {"CheckOutcome", "EvaluationCheckPlugin", "BaseEvaluationConfig"})
        m.attr(n) = bp::import_from("brindlecap.functions.trialkit", n);
    m.attr("np") = bp::import("numpy");
}

// Creates the filter-tree records as real Python dataclasses. Their annotations are passed as
// strings, which lets FilterNode name itself as the type of its children before the class exists.
void init_tree_records(nb::module_& m) {
    nb::object list = bp::builtin("list");
    nb::object dict = bp::builtin("dict");
    // Wraps a docstring in the namespace dict that the class is created with.
    auto doc = [](const char* text) {
        nb::dict ns;
        ns["__doc__"] = text;
        return ns;
    };
    m.attr("FilterNode") =
        bp::make_dataclass(m, "FilterNode",
                           {bp::field("function_name", nb::str("str")),
                            bp::field_factory("params", nb::str("Dict[str, Any]"), dict),
                            bp::field_factory("children", nb::str("List[FilterNode]"), list)},
                           {}, nb::handle(), doc("Generic filter tree node."));
    m.attr("FilterDiagnostic") = bp::make_dataclass(
        m, "FilterDiagnostic",
        {bp::field("filter_description", nb::str("str")),
         bp::field("passing_count", nb::str("int")), bp::field("function_name", nb::str("str"))},
        {}, nb::handle(), doc("Per-node diagnostic from tree evaluation."));
    m.attr("FiltrationResult") = bp::make_dataclass(
        m, "FiltrationResult",
        {bp::field("passing_ids", nb::str("List[str]")), bp::field("signal_count", nb::str("int")),
         bp::field("total_pool_size", nb::str("int")),
         bp::field("filter_diagnostics", nb::str("List[FilterDiagnostic]"))},
        {}, nb::handle(), doc("Result of resolve_filtrations()."));
    m.attr("UsefulSignal") =
        bp::make_dataclass(m, "UsefulSignal",
                           {bp::field("weights", nb::str("np.ndarray")),
                            bp::field("pnl", nb::str("Optional[np.ndarray]")),
                            bp::field("metadata", nb::str("Dict[str, Any]"))},
                           {}, nb::handle(), doc("A signal with weights and metadata."));
    m.attr("FiltrationFieldSchema") = bp::make_dataclass(
        m, "FiltrationFieldSchema",
        {bp::field("field_name", nb::str("str")), bp::field("field_type", nb::str("str")),
         bp::field("epoch", nb::str("Optional[str]")),
         bp::field("column", nb::str("Optional[str]")), bp::field("stat", nb::str("Optional[str]")),
         bp::field("compatible_operators", nb::str("List[str]")),
         bp::field("rankable", nb::str("bool"))},
        {}, nb::handle(), doc("Schema for a single filterable field."));

    // Maps a field type to the operators it accepts. Each name used here also belongs to
    // _COMPARISON_OPS or _RANK_OPS, so a new operator has to be entered in both places. Ranking is
    // offered for numbers and dates, the types with a useful order.
    nb::dict table;
    table["numeric"] = str_list({"gt", "gte", "lt", "lte", "eq", "neq", "between", "top_pct",
                                 "bottom_pct", "top_n", "bottom_n"});
    table["date"] = str_list({"gt", "gte", "lt", "lte", "eq", "neq", "between", "top_pct",
                              "bottom_pct", "top_n", "bottom_n"});
    table["list_str"] = str_list({"in_"});
    table["categorical"] = str_list({"eq", "neq", "in_"});
    table["boolean"] = str_list({"eq", "neq"});
    m.attr("FIELD_TYPE_OPERATORS") = table;
}

void init_errors(nb::module_& m) {
    nb::handle exc = PyExc_Exception;
    {
        nb::object cls = bp::make_exception_class(
            m, "EmptyPoolError", exc,
            "Raised when useful_signals dict is empty.\n\n"
            "Mirrors EmptyFiltrationError with a filter_diagnostics attribute so that\n"
            "callers read it directly without testing for it. Since the pool is empty\n"
            "before any filter runs, it carries no diagnostics; consumers treat None\n"
            "as \"no diagnostics\".");
        // The constructor is replaced so that diagnostics become an attribute. Here None is stored
        // unchanged, which lets a caller tell an empty pool from a filter run;
        // EmptyFiltrationError stores an empty list in that case.
        nb::setattr(cls, "__init__",
                    bp::method_in(
                        cls, "__init__",
                        [](nb::handle self, nb::handle message, nb::handle diagnostics) {
                            // Passing only the message to the base constructor keeps str(error)
                            // equal to that message, even when diagnostics were given as a second
                            // argument.
                            bp::resolve("builtins.Exception.__init__")(self, message);
                            nb::setattr(self, "filter_diagnostics", diagnostics);
                        },
                        nb::arg("message").none() = nb::str(""),
                        nb::arg("filter_diagnostics").none() = nb::none()));
        m.attr("EmptyPoolError") = cls;
    }
    m.attr("FilterValidationError") = bp::make_exception_class(
        m, "FilterValidationError", exc, "Raised for filter tree validation errors.");
    m.attr("FiltrationSubsetError") = bp::make_exception_class(
        m, "FiltrationSubsetError", exc,
        "Raised when postprocessing detects invalid IDs or non-string elements.");
    {
        nb::object cls = bp::make_exception_class(
            m, "EmptyFiltrationError", exc, "Raised when 0 signals pass the complete filter tree.");
        // Unlike EmptyPoolError, this constructor has no default for the message, so the caller
        // must say which filtration came out empty.
        nb::setattr(
            cls, "__init__",
            bp::method_in(
                cls, "__init__",
                [](nb::handle self, nb::handle message, nb::handle diagnostics) {
                    bp::resolve("builtins.Exception.__init__")(self, message);
                    // The very list when it holds diagnostics; a new empty
                    // list for None or any other false value.
                    nb::object kept =
                        bp::truthy(diagnostics) ? nb::borrow(diagnostics) : nb::object(nb::list());
                    // Because a non-empty list is kept by reference, later changes by its owner
                    // are visible through the exception.
                    nb::setattr(self, "filter_diagnostics", kept);
                },
                nb::arg("message").none(), nb::arg("filter_diagnostics").none() = nb::none()));
        m.attr("EmptyFiltrationError") = cls;
    }
}

// Defines the config together with the records that carry results out of the pipeline. The class
// instances are created and read by attribute name in evaluate and evaluate_operator, so renaming
// a field here means changing those functions as well.
void init_pipeline_records(nb::module_& m) {
    nb::dict ns;
    ns["__doc__"] =
        "Configuration for the filtration evaluation pipeline.\n\n"
        "Ingestion is dual-mode: mode='mock' takes user-supplied signal metadata\n"
        "(mock_signals), mode='real' pulls signal metadata from the database\n"
        "(signal_ids). mode is mandatory and has no default; N_signals is derived\n"
        "from the data.";
    // The base class is read from the module, where init_imports put it. The pipeline also reads
    // mode, seed, skip_checks and info_checks, which are not declared here and have to come from
    // that base. All fields listed here have defaults, so none of them must be given by the
    // caller.
    m.attr("FiltrationEvaluationConfig") = bp::make_dataclass(
        m, "FiltrationEvaluationConfig",
        {bp::field("speed_small_T", nb::str("int"), nb::int_(100)),
         bp::field("speed_small_N", nb::str("int"), nb::int_(50)),
         bp::field("speed_small_limit_s", nb::str("float"), nb::float_(5.0)),
         bp::field("speed_large_T", nb::str("int"), nb::int_(500)),
         bp::field("speed_large_N", nb::str("int"), nb::int_(200)),
         bp::field("speed_large_limit_s", nb::str("float"), nb::float_(30.0)),
         bp::field("T", nb::str("int"), nb::int_(50)),
         bp::field("N_trials", nb::str("int"), nb::int_(100)),
         bp::field("bias_tolerance", nb::str("float"), nb::float_(0.05)),
         bp::field("mock_signals", nb::str("Optional[Dict[str, Dict[str, Any]]]"), nb::none()),
         bp::field("signal_ids", nb::str("Optional[List[str]]"), nb::none()),
         bp::field("signal_metadata", nb::str("Optional[Dict[str, Dict[str, Any]]]"), nb::none()),
         bp::field("N_signals", nb::str("int"), nb::int_(0)),
         bp::field("N_alloc", nb::str("int"), nb::int_(50))},
        {}, nb::make_tuple(m.attr("BaseEvaluationConfig")), ns);

    auto doc = [](const char* text) {
        nb::dict d;
        d["__doc__"] = text;
        return d;
    };
    // Only the name is required, which is what allows evaluate to build one of these for each
    // operator in the store. test_cases stays None unless the caller supplies cases.
    m.attr("EvalFiltrationConfig") = bp::make_dataclass(
        m, "EvalFiltrationConfig",
        {bp::field("name", nb::str("str")),
         bp::field("test_cases", nb::str("Optional[List[Dict[str, Any]]]"), nb::none())},
        {}, nb::handle(), doc("Per-operator configuration for the evaluation pipeline."));
    // The checks mapping is keyed by check name, not by number: built-in names come from
    // _CHECK_NAMES and plug-in names from plugin_key.
    m.attr("OperatorCheckResult") = bp::make_dataclass(
        m, "OperatorCheckResult",
        {bp::field("operator_name", nb::str("str")), bp::field("accepted", nb::str("bool")),
         bp::field("checks", nb::str("Dict[str, CheckOutcome]")),
         bp::field("warnings", nb::str("List[str]"))},
        {}, nb::handle(), doc("Result of evaluating a single operator."));
    m.attr("FiltrationEvaluationResult") = bp::make_dataclass(
        m, "FiltrationEvaluationResult",
        {bp::field("operator_results", nb::str("Dict[str, OperatorCheckResult]")),
         bp::field("config", nb::str("FiltrationEvaluationConfig")),
         bp::field("operator_configs", nb::str("List[EvalFiltrationConfig]"))},
        {}, nb::handle(), doc("Result of evaluate()."));
    m.attr("PreparedField") = bp::make_dataclass(
        m, "PreparedField",
        {bp::field("values", nb::str("list")), bp::field("field_name", nb::str("str")),
         bp::field("field_type", nb::str("str")), bp::field("pool_keys", nb::str("set")),
         bp::field("nan_count", nb::str("int"))},
        {}, nb::handle(),
        doc("Preprocessed field data for leaf operators.\n\n"
            "Produced by _preprocess_field(); leaf operators receive it instead of\n"
            "the raw pool."));
}

void init_tables(nb::module_& m) {
    // The three operator groups do not overlap, so a name belongs to exactly one of them. They are
    // sets because only membership matters, and nothing may rely on their order.
    m.attr("_COMPARISON_OPS") = str_set({"gt", "gte", "lt", "lte", "eq", "neq", "between", "in_"});
    m.attr("_RANK_OPS") = str_set({"top_pct", "bottom_pct", "top_n", "bottom_n"});
    m.attr("_BOOLEAN_OPS") = str_set({"and_", "or_", "not_"});

    // One row ties together a check's number, the name its outcome is filed under and the module
    // function that runs it. evaluate_operator loops over 1 to 8 and numbers plug-ins from 9, so
    // adding or removing a row requires changing those bounds and the limit computed in evaluate.
    struct Check {
        int number;
        const char* name;
        const char* runner;
    };
    static const Check checks[] = {
        {1, "contract", "_run_check_1_contract"},
        {2, "shape", "_run_check_2_shape"},
        {3, "correctness", "_run_check_3_correctness"},
        {4, "nan_handling", "_run_check_4_nan"},
        {5, "determinism", "_run_check_5_determinism"},
        {6, "boundary_family", "_run_check_6_boundary_family"},
        {7, "bias", "_run_check_7_bias"},
        {8, "performance_budget", "_run_check_8_speed"},
    };
    nb::dict names, runners;
    nb::handle scope = bp::scope_named(m, "_CHECK_RUNNERS");
    for (const Check& c : checks) {
        names[nb::int_(c.number)] = nb::str(c.name);
        // The wrapper outlives this loop, so it captures the pointer to the string literal by
        // value and not the loop variable.
        const char* runner = c.runner;
        // Only check 3 takes test cases. The wrapper accepts them as a keyword for every check, so
        // evaluate_operator can call all runners in the same way, and drops them for the other
        // seven.
        bool correctness = c.number == 3;
        // The runner is looked up when the entry is called, so a replaced
        // runner is the one that runs.
        runners[nb::int_(c.number)] = nb::cpp_function(
            [runner, correctness](nb::handle name, nb::handle impl, nb::handle cfg, nb::handle rng,
                                  nb::kwargs kwargs) -> nb::object {
                nb::object fn = mod_attr(runner);
                if (!correctness) return fn(name, impl, cfg, rng);
                // A direct call that leaves out test_cases passes None to the correctness check,
                // the same value evaluate_operator sends for an operator without cases.
                nb::object cases = kwargs.contains("test_cases") ? nb::object(kwargs["test_cases"])
                                                                 : nb::object(nb::none());
                return fn(name, impl, cfg, rng, nb::arg("test_cases") = cases);
            },
            nb::name(runner), nb::scope(scope), nb::arg("name").none(), nb::arg("impl").none(),
            nb::arg("cfg").none(), nb::arg("rng").none(), nb::arg("kwargs"));
        bp::release_scope_name(scope, runner);
    }
    m.attr("_CHECK_NAMES") = names;
    m.attr("_CHECK_RUNNERS") = runners;

    // The fields each ingested signal is expected to have: a gap causes a warning in mock mode and
    // an error in real mode. The synthetic generator fills all of them and adds out-of-sample
    // statistics, which are not demanded here.
    m.attr("_EXPECTED_METADATA_FIELDS") =
        str_set({"is_sharpe", "is_returns", "is_turnover", "rotation_families_used",
                 "expression_complexity", "submission_date", "is_active", "signal_category"});

    // These containers are state shared by the whole process. The registry outlasts a single run,
    // while evaluate empties the pool keeper before and after each one. Both are changed in place,
    // so code holding a reference keeps seeing the current content.
    m.attr("_plugin_registry") = nb::list();
    m.attr("_pool_keeper") = nb::list();
    m.attr("_operator_cache") = nb::dict();
    m.attr("log") = m.attr("structlog").attr("get_logger")(nb::str(kModule));
}

void init_plugin_registry(nb::module_& m) {
    // The plug-in is stored as given. A run later reads its name and data_type and calls validate
    // with the operator, a pool and the config, expecting an outcome with a status back.
    // Registration order fixes its check number, so registering in another order changes which
    // plug-in a given skip number refers to.
    m.def(
        "register_check_plugin",
        [](nb::handle plugin) { mod_attr("_plugin_registry").attr("append")(plugin); },
        nb::arg("plugin").none(),
        "Register a check plugin. Checks numbered 8+, in registration order.");
    m.def(
        "get_registered_plugins",
        []() {
            // The caller gets a new list, so adding to it or clearing it leaves the registry
            // untouched. The plug-in objects inside are the same ones. PySequence_List returns a
            // new reference, which the steal below takes over.
            PyObject* copy = PySequence_List(mod_attr("_plugin_registry").ptr());
            if (!copy) throw nb::python_error();
            return nb::steal<nb::list>(copy);
        },
        "Return the list of registered check plugins.");
    // Empties the existing list instead of replacing it. Numbers above 8 in skip_checks or
    // info_checks are out of range afterwards, until plug-ins are registered again.
    m.def(
        "clear_check_plugins", []() { mod_attr("_plugin_registry").attr("clear")(); },
        "Clear all registered check plugins. Test-only utility.");
}

}  // namespace

// The imports have to come first because later steps read classes and modules from m; the
// remaining steps add their own attributes.
void init_records(nb::module_& m) {
    init_imports(m);
    init_tree_records(m);
    init_errors(m);
    init_pipeline_records(m);
    init_tables(m);
    init_plugin_registry(m);
}

}  // namespace brindlecap::sievetrial
