// Liquidity metric of a backtest row: the transformed masked liquidity
// averaged over the instruments, weighted by |target|, then averaged over rows.
// The top-N transform runs the less-than-a-scalar comparison operator, looked
// up by module path when first needed.
#include <cmath>

#include "brindlecap/core/gates/liquidity.hpp"
#include "brindlecap/py/gatesupport.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace core = brindlecap::gates;
namespace nb = nanobind;

namespace {

constexpr const char* kTopN = "top_n_mask";
constexpr const char* kRankWeight = "rank_weight";
constexpr const char* kOperatorName = "comparison_relational_scalar_92fbe4";
constexpr const char* kOperatorModule =
    "brindlecap.functions.rotations.comparison.relational_scalar";

// The module, owned; its tables, loader and verdict record are read from it at
// call time.
bp::Held g_module;
// Each lookup goes through the module's attributes, so rebinding a name there from Python, for
// example the operator loader, changes what the native functions below call next.
nb::object mod_global(const char* name) { return bp::module_global(g_module.get(), name); }

// Uses Python equality, so a name that is not a string simply compares unequal and ends up in the
// unknown-transform error. An exception raised by the object's own comparison is passed on instead
// of being read as a mismatch.
bool equals(nb::handle a, const char* b) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::str(b).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Gate configurations: a dict (or subclass) is read by key, anything else by
// attribute.
nb::object field_value(nb::handle value, const char* key, nb::handle fallback) {
    return bp::field_value(value, key, fallback, bp::KeyedRecords::dict);
}

// Returns quietly when the transform can be used and raises ValueError otherwise. The checks on n
// run in a fixed order, since each relies on the one before: present, then an int, then positive.
// For rank_weight the parameters are never looked at.
void validate(nb::handle name, nb::handle params) {
    if (equals(name, kTopN)) {
        // Reading through get makes a missing key and an explicit None end in the same error.
        nb::object n = params.attr("get")("n");
        if (n.is_none())
            bp::raise(bp::ValueError(), "top-N liquidity metric requires parameter 'n'");
        // Accepts Python int and its subclasses only: 5 passes, while 5.0 and a NumPy integer
        // scalar are rejected.
        if (!PyLong_Check(n.ptr()))
            bp::raise(bp::ValueError(),
                      bp::Message()
                          .lit("top-N liquidity metric parameter 'n' must be int, got ")
                          .str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(n.ptr())))
                                   .attr("__name__")));
        // Comparing as Python objects keeps an arbitrarily large n from overflowing a C integer
        // here. The result is three-way: negative means the comparison raised, 1 means n <= 0.
        int le = PyObject_RichCompareBool(n.ptr(), nb::int_(0).ptr(), Py_LE);
        if (le < 0) throw nb::python_error();
        if (le)
            bp::raise(
                bp::ValueError(),
                bp::Message().lit("top-N liquidity metric parameter 'n' must be > 0, got ").str(n));
        return;
    }
    if (equals(name, kRankWeight)) return;
    // Turned into a list so the message shows the names in square brackets.
    nb::object supported =
        bp::call_cached("builtins.list", mod_global("SUPPORTED_LIQUIDITY_METRIC_NAMES"));
    bp::raise(bp::ValueError(), bp::Message()
                                    .lit("Unknown liquidity metric transform ")
                                    .repr(name)
                                    .lit(". Supported metrics: ")
                                    .repr(supported));
}

// Imports the operator's module and returns the class itself, not an instance. A failed import and
// a module that lacks the class give two different RuntimeErrors, so the message tells which of
// the two happened.
nb::object load_operator() {
    nb::object module;
    try {
        module = bp::module_attr("importlib", "import_module")(kOperatorModule);
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // unchanged rather than being reported as a missing operator.
        if (!e.matches(PyExc_Exception)) throw;
        // Takes its own reference to the original exception, which is then chained as the cause of
        // the new error.
        nb::object cause = nb::borrow(e.value());
        bp::raise_from(
            bp::RuntimeError(),
            nb::str("comparison_relational_scalar_92fbe4 compiled rotation is required for "
                    "top-N liquidity metrics; compile "
                    "brindlecap/functions/rotations/comparison/relational_scalar first"),
            cause);
    }
    nb::object cls = gs::getattr_or(module, kOperatorName, nb::none());
    if (cls.is_none())
        bp::raise(bp::RuntimeError(),
                  bp::Message()
                      .lit(kOperatorModule)
                      .lit(".comparison_relational_scalar_92fbe4 is required for "
                           "top-N liquidity metrics"));
    return cls;
}

// Runs one operator instance over the matrix row by row and stacks the results. The class is
// loaded before the shape is examined, so an unavailable operator is reported even for empty or
// wrongly shaped input.
nb::object apply_operator(nb::handle values, nb::handle scalar) {
    nb::object cls = mod_global("_load_comparison_relational_scalar_92fbe4_rotation")();
    nb::object shape = values.attr("shape");
    if (nb::cast<long long>(values.attr("ndim")) != 2)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit(kOperatorName)
                                        .lit(" liquidity input must be 2-D, got shape ")
                                        .str(shape));
    nb::object rows = shape[0];
    nb::object cols = shape[1];
    // With no rows the output list would stay empty, and vstack raises on an empty list.
    if (nb::cast<long long>(rows) == 0) return values.attr("copy")();
    // The instance is sized by the column count because each call receives one row.
    nb::object op = cls(nb::arg("value") = scalar, nb::arg("N_alloc") = cols);
    // The mask has the full matrix shape with every cell set to 1, so it excludes nothing. The
    // same context object serves all rows.
    nb::object ctx = bp::call_cached("types.SimpleNamespace",
                                     nb::arg("universe_mask") = bp::numpy().attr("ones")(
                                         shape, nb::arg("dtype") = bp::numpy().attr("uint8")),
                                     nb::arg("current_day_index") = 0);
    nb::list out;
    long long n = nb::cast<long long>(rows);
    for (long long i = 0; i < n; ++i) {
        // Must be set before the call, so that the operator sees the index of the row it is given.
        ctx.attr("current_day_index") = i;
        out.append(op(values[nb::int_(i)], nb::arg("context") = ctx));
    }
    return bp::numpy().attr("vstack")(out);
}

// Validation comes first, which is why params["n"] can be read below without another check.
nb::object transformed_values(nb::handle masked, nb::handle name, nb::handle params) {
    validate(name, params);
    if (equals(name, kTopN)) {
        double n = gs::to_double(params["n"]);
        // Goes through the module attribute rather than calling apply_operator directly, so a
        // replacement installed on the module is honoured.
        return mod_global("_apply_comparison_relational_scalar_92fbe4")(masked, n);
    }
    // rank_weight leaves the values as they are; the forced copy gives the caller an array of its
    // own.
    return bp::numpy().attr("array")(bp::np::owned_input(masked), nb::arg("copy") = true);
}

// Rows paired by position as the array library pairs them, for shapes the
// native loop does not cover (its own broadcasting and errors apply).
double metric_numpy(nb::handle transformed, nb::handle target) {
    // Each row gives sum(|target| * liquidity) / sum(|target|). Target [1, -3] with liquidity [10,
    // 20] gives (10 + 60) / 4 = 17.5. If the liquidity were [10, NaN], nansum would drop the
    // second product but the weight 3 would stay in the divisor, giving 10 / 4 = 2.5.
    nb::list values;
    nb::object it_b = nb::iter(target);
    for (nb::handle tr : transformed) {
        // A null result means either the end of the target rows or an error, and only the error
        // indicator tells them apart. Surplus rows on either side are ignored.
        PyObject* tg = PyIter_Next(it_b.ptr());
        if (!tg) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        nb::object target_row = nb::steal(tg);
        nb::object abs_vals = bp::numpy().attr("abs")(target_row);
        double total = gs::to_double(bp::numpy().attr("nansum")(abs_vals));
        if (total > 0.0) {
            // The array library broadcasts here: a one-column liquidity row [2] against target [1,
            // 1, 2] gives [2, 2, 4], so 8 / 4 = 2.
            nb::object prod = nb::steal(PyNumber_Multiply(abs_vals.ptr(), tr.ptr()));
            if (!prod.is_valid()) throw nb::python_error();
            values.append(gs::to_double(bp::numpy().attr("nansum")(prod)) / total);
        } else {
            // A row without weight still counts in the mean: rows of 17.5 and 0.0 average to 8.75.
            values.append(0.0);
        }
    }
    // Avoids the mean of an empty list, which NumPy reports as NaN with a warning.
    if (nb::len(values) == 0) return 0.0;
    return gs::to_double(bp::numpy().attr("mean")(values));
}

double compute_metric(nb::handle masked_liquidity, nb::handle target_values,
                      nb::handle transform_name, nb::handle transform_params) {
    // None and empty parameters both become an empty dict, so top_n_mask then fails validation for
    // its missing n.
    nb::object params = nb::dict();
    if (!transform_params.is_none() && gs::truthy(transform_params))
        params = bp::call("builtins.dict", transform_params);
    nb::object masked = bp::numpy().attr("asarray")(bp::np::owned_input(masked_liquidity),
                                                    nb::arg("dtype") = bp::numpy().attr("float64"));
    nb::object transformed = transformed_values(masked, transform_name, params);
    gs::F64 a = gs::as_f64(transformed);
    gs::F64 b = gs::as_f64(target_values);
    // The native loop takes a single column count for both buffers, so it runs only when the
    // widths match. Other shapes go to metric_numpy.
    if (a.ndim() == 2 && b.ndim() == 2 && a.shape[1] == b.shape[1]) {
        // Extra rows are left out, as in the fallback: 5 and 4 rows are averaged over 4.
        std::size_t rows = static_cast<std::size_t>(std::min(a.shape[0], b.shape[0]));
        return core::liquidity_metric(a.data, b.data, rows, static_cast<std::size_t>(a.shape[1]));
    }
    return metric_numpy(a.array, b.array);
}

nb::object verdict(bool passed, nb::handle reason, nb::handle category, double actual,
                   nb::handle threshold, nb::handle op) {
    return mod_global("LiquidityMetricGateVerdict")(
        nb::arg("passed") = passed, nb::arg("reason") = reason, nb::arg("category") = category,
        nb::arg("actual") = actual, nb::arg("threshold") = threshold, nb::arg("operator") = op);
}

// Both bounds are inclusive and the minimum is tested first, so one verdict carries at most one
// reason. With min 5, an observation of 5 passes and 4.9 fails with threshold 5.0 and operator
// "<".
nb::object evaluate_gate(nb::handle config, nb::handle observed_value) {
    nb::object minimum = field_value(config, "min", nb::none());
    nb::object maximum = field_value(config, "max", nb::none());
    nb::object raw_category = field_value(config, "category", nb::str("quality"));
    // An empty or None category also falls back to quality, not just an absent one.
    nb::object category = gs::truthy(raw_category) ? nb::object(bp::str_of(raw_category))
                                                   : nb::object(nb::str("quality"));
    double actual = gs::to_double(observed_value);
    // A bounded gate cannot judge a NaN observation: it fails as unusable
    // rather than passing because no comparison with NaN holds.
    if (std::isnan(actual) && (!minimum.is_none() || !maximum.is_none()))
        return verdict(false, nb::str("liquidity_invalid"), category, actual, nb::none(),
                       nb::str("exists"));
    if (!minimum.is_none()) {
        double min_value = gs::to_double(minimum);
        if (actual < min_value)
            return verdict(false, nb::str("liquidity_below_min"), category, actual,
                           nb::float_(min_value), nb::str("<"));
    }
    if (!maximum.is_none()) {
        double max_value = gs::to_double(maximum);
        if (actual > max_value)
            return verdict(false, nb::str("liquidity_above_max"), category, actual,
                           nb::float_(max_value), nb::str(">"));
    }
    // A NaN observation reaches this point only when neither bound is set, and it then passes.
    return verdict(true, nb::none(), category, actual, nb::none(), nb::none());
}

}  // namespace

BRINDLECAP_MODULE(depthgauge, m) {
    m.doc() = "Internal liquidity metric math for simulator gate evaluation.";
    // Has to happen before any function that uses mod_global is called, since they all read from
    // this reference.
    g_module.set(m);
    m.attr("dataclass") = bp::resolve("dataclasses.dataclass");
    m.attr("importlib") = bp::import("importlib");
    m.attr("types") = bp::import("types");
    m.attr("Any") = bp::resolve("typing.Any");
    m.attr("np") = bp::import("numpy");

    m.attr("_TOP_N_MASK_NAME") = kTopN;
    m.attr("_RANK_WEIGHT_NAME") = kRankWeight;
    m.attr("_COMPARISON_LT_SCALAR_NAME") = kOperatorName;
    // Read back only for the error text. Acceptance is decided by the comparisons in validate, so
    // adding a name here alone does not make it supported.
    m.attr("SUPPORTED_LIQUIDITY_METRIC_NAMES") = nb::make_tuple(kTopN, kRankWeight);

    bp::DataclassOptions frozen;
    // Assigning to a field of a finished verdict raises, so all values are supplied at
    // construction.
    frozen.frozen = true;
    nb::object verdict_cls =
        bp::make_dataclass(m, "LiquidityMetricGateVerdict",
                           {bp::field("passed", reinterpret_cast<PyObject*>(&PyBool_Type)),
                            bp::field("reason", nb::str("str | None")),
                            bp::field("category", reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                            bp::field("actual", reinterpret_cast<PyObject*>(&PyFloat_Type)),
                            bp::field("threshold", nb::str("float | None")),
                            bp::field("operator", nb::str("str | None"))},
                           frozen);
    verdict_cls.attr("__doc__") = "Verdict of one liquidity metric against its bounds.";
    m.attr("LiquidityMetricGateVerdict") = verdict_cls;

    m.def(
        "_field_value",
        [](nb::handle value, const char* key, nb::handle fallback) {
            return field_value(value, key, fallback);
        },
        nb::arg("value").none(), nb::arg("key"), nb::arg("default").none() = nb::none());
    // This name and the next one must match the strings passed to mod_global above, or the top-N
    // path fails at call time.
    m.def("_load_comparison_relational_scalar_92fbe4_rotation", &load_operator);
    m.def("_apply_comparison_relational_scalar_92fbe4", &apply_operator, nb::arg("values").none(),
          nb::arg("scalar").none());
    m.def(
        "_transformed_liquidity_values",
        [](nb::handle masked, nb::handle name, nb::handle params) {
            return transformed_values(masked, name, params);
        },
        nb::arg("masked_liquidity").none(), nb::kw_only(), nb::arg("name").none(),
        nb::arg("params").none());
    // Accepting None lets it reach validate, which answers with its own ValueError instead of a
    // binding type error for the name.
    m.def("validate_liquidity_metric_transform", &validate, nb::arg("name").none(),
          nb::arg("params").none(),
          "Raise ValueError unless the transform and its parameters are usable.");
    // Keyword-only, so the two arrays cannot be swapped by position.
    m.def("compute_liquidity_metric_value", &compute_metric, nb::kw_only(),
          nb::arg("masked_liquidity").none(), nb::arg("target_values").none(),
          nb::arg("transform_name").none(), nb::arg("transform_params").none(),
          "Absolute-target-weighted mean of the transformed liquidity, averaged over rows.");
    m.def("evaluate_liquidity_metric_gate", &evaluate_gate, nb::arg("config").none(),
          nb::arg("observed_value").none(),
          "Judge an observed liquidity metric against its bounds.");

    // The underscored helpers stay reachable as attributes but are left out of a star import.
    nb::list all_names;
    for (const char* n : {"LiquidityMetricGateVerdict", "SUPPORTED_LIQUIDITY_METRIC_NAMES",
                          "compute_liquidity_metric_value", "evaluate_liquidity_metric_gate",
                          "validate_liquidity_metric_transform"})
        all_names.append(nb::str(n));
    m.attr("__all__") = all_names;
}
