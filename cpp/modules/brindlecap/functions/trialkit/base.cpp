// The records every evaluation pipeline shares: the outcome of one check, the
// base class of check plug-ins and the base configuration.
#include "common.hpp"

namespace brindlecap::trialkit {

namespace {

// The evidence entries that are not timings, in the dictionary's own order.
// Timings differ from run to run, so outcome equality leaves them out.
nb::dict without_timings(nb::handle evidence) {
    // The result is a new dictionary and the evidence itself is left as it was. With evidence
    // {"median_us": 12, "rows": 5} only {"rows": 5} remains.
    nb::object timing = mod_attr("_TIMING_EVIDENCE_KEYS");
    nb::dict out;
    for (nb::handle pair : evidence.attr("items")()) {
        nb::tuple kv = pair_of(pair);
        if (!bp::contains(timing, kv[0])) out[kv[0]] = kv[1];
    }
    return out;
}

// Two outcomes are equal when status and non-timing evidence agree. The details text takes no
// part, so outcomes that differ only in wording compare equal.
nb::object outcome_eq(nb::handle self, nb::handle other) {
    // NotImplemented, unlike False, lets Python try the other operand's comparison before it
    // settles the answer.
    if (!bp::is_instance(other, mod_attr("CheckOutcome"))) return nb::borrow(Py_NotImplemented);
    if (bp::compare(self.attr("status"), other.attr("status"), Py_NE)) return nb::bool_(false);
    nb::dict mine = without_timings(self.attr("evidence"));
    nb::dict theirs = without_timings(other.attr("evidence"));
    return nb::bool_(bp::compare(mine, theirs, Py_EQ));
}

// Only the status is hashed. Equal outcomes must hash alike, and equality requires equal status,
// so this holds; the evidence is a dictionary and cannot be hashed. Outcomes with the same status
// collide and are told apart by outcome_eq.
Py_hash_t outcome_hash(nb::handle self) {
    Py_hash_t h = PyObject_Hash(self.attr("status").ptr());
    // CPython uses -1 solely as the error mark of a hash.
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    return h;
}

void plugin_init(nb::handle self, nb::handle name, nb::handle check_number, nb::handle data_type,
                 nb::handle default_mode) {
    // Only what is given is stored, so a value set in a subclass body stays
    // in force unless the constructor is handed another.
    if (!name.is_none()) nb::setattr(self, "name", name);
    // The test is for None and not for truth, so an explicit 0 is stored. A subclass that sets
    // check_number to 7 keeps 7 when the argument is left out or passed as None.
    if (!check_number.is_none()) nb::setattr(self, "check_number", check_number);
    if (!data_type.is_none()) nb::setattr(self, "data_type", data_type);
    if (!default_mode.is_none()) nb::setattr(self, "default_mode", default_mode);
}

// A subclass without its own validate can still be constructed; the missing override shows only
// when the check is run.
nb::object plugin_validate(nb::handle, nb::handle, nb::handle, nb::handle) {
    mod_attr("abstract_method_required")("EvaluationCheckPlugin.validate");
    return nb::none();  // not reached: the hook always raises
}

}  // namespace

void init_base(nb::module_& m) {
    // Loaded up front: a missing dependency fails the import of the module.
    m.attr("np") = bp::import("numpy");
    m.attr("pd") = bp::import("pandas");
    nb::object structlog = bp::import("structlog");
    m.attr("structlog") = structlog;
    // Kept as a module attribute because plugin_validate looks it up by this name when called.
    m.attr("abstract_method_required") =
        bp::import_from("brindlecap.functions._virtualstubs", "abstract_method_required");
    m.attr("log") = structlog.attr("get_logger")().attr("bind")(nb::arg("component") = "trialkit");

    // outcome_eq depends on this set. A new timing entry in the evidence has to be added here, or
    // two otherwise equal runs will compare as different.
    nb::object frozen = bp::builtin("frozenset")(
        nb::make_tuple("small_elapsed_s", "small_time_s", "large_elapsed_s", "large_time_s",
                       "median_us", "p99_us", "throughput_per_sec"));
    m.attr("_TIMING_EVIDENCE_KEYS") = frozen;

    // CheckOutcome
    {
        nb::handle scope = bp::scope_named(m, "CheckOutcome");
        nb::dict ns;
        ns["__doc__"] = "Result of a single evaluation check.";
        // In Python a class that defines __eq__ without __hash__ becomes unhashable, so the two
        // are supplied together.
        ns["__eq__"] = bp::method_in(scope, "__eq__", &outcome_eq, nb::arg("other").none());
        ns["__hash__"] = bp::method_in(scope, "__hash__", &outcome_hash);
        // The status has no default and so must come first. The evidence uses a factory, which
        // gives each outcome its own dictionary instead of one shared by all.
        m.attr("CheckOutcome") = bp::make_dataclass(
            m, "CheckOutcome",
            {bp::field("status", nb::str("str")), bp::field("details", nb::str("str"), nb::str("")),
             bp::field_factory("evidence", nb::str("Dict[str, Any]"), bp::builtin("dict"))},
            {}, nb::handle(), ns);
    }

    // EvaluationCheckPlugin
    {
        nb::handle scope = bp::scope_named(m, "EvaluationCheckPlugin");
        nb::dict ns;
        // These are class attributes and serve as the defaults: plugin_init shadows them on the
        // instance only for arguments that are not None.
        ns["name"] = nb::str("");
        ns["check_number"] = nb::int_(0);
        ns["data_type"] = nb::none();
        ns["default_mode"] = nb::str("mandatory");
        // Arguments are accepted by keyword only, and the None defaults stand for "not given".
        ns["__init__"] = bp::method_in(
            scope, "__init__", &plugin_init, nb::kw_only(), nb::arg("name").none() = nb::none(),
            nb::arg("check_number").none() = nb::none(), nb::arg("data_type").none() = nb::none(),
            nb::arg("default_mode").none() = nb::none());
        ns["validate"] =
            bp::method_in(scope, "validate", &plugin_validate, nb::arg("instance").none(),
                          nb::arg("synthetic_data").none(), nb::arg("config").none(),
                          "Run the validation check. Subclasses must override.");
        // The default does nothing, so an evaluator can call it on a plug-in that has no use for
        // the context. The three unnamed handles are self, config and cached_bars.
        ns["set_runtime_context"] = bp::method_in(
            scope, "set_runtime_context", [](nb::handle, nb::handle, nb::handle) {},
            nb::arg("config").none(), nb::arg("cached_bars").none() = nb::none(),
            "Public extension point for evaluator runtime context injection.");
        m.attr("EvaluationCheckPlugin") =
            bp::make_class(m, "EvaluationCheckPlugin", nb::tuple(), ns,
                           "Base class for extensible evaluation check plugins.");
    }

    // BaseEvaluationConfig
    {
        nb::dict ns;
        ns["__doc__"] = "Shared fields for all evaluation pipeline configs.";
        nb::object list = bp::builtin("list");
        // Every field has a default, so the config can be built without arguments. By the
        // dataclass rules a subclass must then give its own positional fields defaults too. The
        // two check lists come from a factory so that configs do not share them.
        m.attr("BaseEvaluationConfig") = bp::make_dataclass(
            m, "BaseEvaluationConfig",
            {bp::field("mode", nb::str("str"), nb::none()),
             bp::field_factory("skip_checks", nb::str("List[int]"), list),
             bp::field_factory("info_checks", nb::str("List[int]"), list),
             bp::field("speed_small_T", nb::str("int"), nb::int_(50)),
             bp::field("speed_small_N", nb::str("int"), nb::int_(20)),
             bp::field("speed_small_limit_s", nb::str("float"), nb::float_(2.0)),
             bp::field("speed_large_T", nb::str("int"), nb::int_(200)),
             bp::field("speed_large_N", nb::str("int"), nb::int_(50)),
             bp::field("speed_large_limit_s", nb::str("float"), nb::float_(10.0)),
             bp::field("T", nb::str("int"), nb::int_(0)),
             bp::field("seed", nb::str("int"), nb::int_(42)),
             bp::field("_progress_callback", nb::str("Optional[Callable]"), nb::none())},
            {}, nb::handle(), ns);
    }
}

}  // namespace brindlecap::trialkit
