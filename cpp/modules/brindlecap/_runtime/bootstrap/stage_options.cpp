// Transform-stage options under given metaparameters, whether a pipeline
// rescales the weights, the rescaling itself, the two type checks at the
// evaluation adapter's boundary and the marginal-improvement gate of a pool.

#include <cmath>
#include <vector>

#include "areas.hpp"
#include "brindlecap/core/runtime/rescale.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"

namespace brindlecap::runtime::boot {

namespace {

// Matched with Python equality, so case and spacing count. The same names are recognised as an
// option, as a configured rotation or transform, and as a step of a composite.
constexpr const char* kRescaleNames[] = {"rescale", "latitudinal_fill_c3d683", "l1_resize"};

bool is_rescale_name(nb::handle v) {
    for (const char* name : kRescaleNames)
        if (eq(v, name)) return true;
    return false;
}

// Reads a stage given either as a mapping or as an object with attributes. The fallback stands in
// only for an absent key or attribute; a stored None is returned as None.
nb::object stage_value(nb::handle stage, nb::handle key, nb::handle fallback) {
    if (is_mapping(stage)) return stage.attr("get")(key, fallback);
    return bp::getattr_or(stage, key, fallback);
}

// The metaparameters must already be those of one pool, since they are indexed by stage name. A
// stage {"name": "decay", "default": "off"} under {"decay": "fast"} resolves to "fast", and under
// {} to "off". Membership decides, not truthiness, so a chosen None or False still overrides the
// default.
nb::object resolved_stage_option(nb::handle stage, nb::handle metaparameters) {
    nb::object stage_value_fn = g("_stage_runtime_value");
    nb::object name = stage_value_fn(stage, "name", nb::none());
    if (is_mapping(metaparameters) && bp::contains(metaparameters, name))
        return metaparameters[name];
    return stage_value_fn(stage, "default", nb::none());
}

nb::object pipeline_from_epochspec(nb::handle epochspec) {
    // An attached config object takes precedence over the raw field, whatever kind of object the
    // epochspec is.
    nb::object config = attr_or(epochspec, "transform_pipeline_config");
    if (!config.is_none()) return config;
    if (is_mapping(epochspec))
        return g("_required_search_era_value")(epochspec, "transform_pipeline");
    nb::object pipeline = attr_or(epochspec, "transform_pipeline");
    // Only None counts as missing: an empty pipeline is returned as it is. The error below does
    // not return, so no path falls off the end.
    if (!pipeline.is_none()) return pipeline;
    not_ready("missing required era config field: transform_pipeline");
}

// Looks at the option's own name first, then at its config's rotation or transform, then at the
// steps of its composite. Composites are searched one level deep; a composite nested inside a step
// is not followed.
bool option_uses_rescale(nb::handle option, nb::handle option_config) {
    if (is_rescale_name(option)) return true;
    if (!is_mapping(option_config)) return false;
    nb::object rotation = get(option_config, "rotation");
    // The transform is considered only when rotation is falsy: {"rotation": "rank", "transform":
    // "rescale"} is judged on "rank" here.
    nb::object applied = bp::truthy(rotation) ? rotation : get(option_config, "transform");
    if (is_rescale_name(applied)) return true;
    nb::object composite = get(option_config, "composite");
    // Requiring a list or tuple also keeps a string from being walked character by character.
    if (!is_list(composite) && !is_tuple(composite)) return false;
    for (nb::handle step : list_of(composite)) {
        if (is_str(step)) {
            if (is_rescale_name(step)) return true;
        } else if (is_mapping(step)) {
            // One value speaks for the step, the first truthy of the three, so {"name": "x",
            // "rotation": "rescale"} is judged on "x" and does not match.
            nb::object v = first_true(step, {"name", "rotation", "transform"});
            if (!bp::truthy(v)) v = get(step, "transform");
            if (is_rescale_name(v)) return true;
        }
    }
    return false;
}

// Narrows the metaparameters to the pool once, then resolves each stage's option and that option's
// config, stopping at the first stage that rescales. An empty or None pipeline gives false. The
// helpers are called through the module, so a replacement must accept the positional arguments
// passed here.
bool pipeline_applies_rescale(nb::handle pipeline, nb::handle metaparameters, nb::handle pool_id) {
    if (!bp::truthy(pipeline)) return false;
    nb::object pool_meta = g("_runtime_metaparameters_for_pool")(metaparameters, pool_id);
    for (nb::handle stage : pipeline) {
        nb::object option = g("_resolved_runtime_stage_option")(stage, pool_meta);
        nb::object configs = g("_stage_runtime_value")(stage, "option_configs", nb::none());
        // An option without a config of its own yields None, and is then judged by its name alone.
        nb::object config = is_mapping(configs) ? configs.attr("get")(option) : nb::none();
        if (bp::truthy(g("_runtime_option_uses_rescale")(option, config))) return true;
    }
    return false;
}

nb::object finalize_rescaled_weights(nb::handle weights) {
    nb::object np;
    try {
        np = nb::borrow(bp::numpy());
    } catch (nb::python_error& e) {
        // Only a failed numpy import becomes the not-ready error, with the import error as its
        // explicit cause; other exceptions pass through unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(not_ready_error(), cause);
    }
    nb::object arr =
        np.attr("asarray")(bp::np::owned_input(weights), nb::arg("dtype") = np.attr("float64"));
    const int ndim = nb::cast<int>(arr.attr("ndim"));
    if (ndim == 0) return arr;
    // One native pass over a C-ordered copy of our own: the non-finite values
    // zeroed, then (one or two dimensions) each row of positive gross divided
    // by it. The caller's array is only read; sizes are the converted array's.
    nb::object src = bp::np::f64_readable(arr);
    Py_ssize_t n = 0;
    const double* in = bp::np::f64_read_data(src, &n);
    // One dimension is treated as a single row, so shape (6,) gives 1 by 6 and [1, -3] with gross
    // 4 becomes [0.25, -0.75]. Three or more dimensions keep this flat layout too, but rescale is
    // then off and only non-finite values are changed.
    std::size_t rows = 1, cols = static_cast<std::size_t>(n);
    if (ndim == 2) {
        bp::np::F64Matrix m;
        if (!bp::np::f64_matrix(src, &m)) bp::raise(bp::ValueError(), "expected a float64 matrix");
        rows = static_cast<std::size_t>(m.rows);
        cols = static_cast<std::size_t>(m.cols);
    }
    nb::object out = np.attr("empty")(src.attr("shape"), nb::arg("dtype") = np.attr("float64"));
    // A zero-length dimension ends here, before the buffer pointers are examined.
    if (n == 0) return out;
    Py_ssize_t n_out = 0;
    double* data = bp::np::f64_data(out, &n_out);
    // The native pass works on raw pointers and trusts these sizes, so a mismatch would let it run
    // past a buffer. All of them are checked before it starts.
    if (in == nullptr || data == nullptr || n_out != n ||
        rows * cols != static_cast<std::size_t>(n))
        bp::raise(bp::ValueError(), "expected a float64 buffer");
    const bool rescale = ndim <= 2;
    // From 8192 values on, for example 64 rows of 128, the interpreter lock is released so that
    // other Python threads can run. That is allowed because the pass touches only raw doubles,
    // whose arrays src and out keep alive. The scope takes the lock back before out is returned.
    if (n >= 8192) {
        nb::gil_scoped_release release;
        brindlecap::runtime::finite_unit_gross_rows(in, data, rows, cols, rescale);
    } else {
        brindlecap::runtime::finite_unit_gross_rows(in, data, rows, cols, rescale);
    }
    return out;
}

// A node passes through as the same object. Anything else is first reduced to plain data, and only
// a mapping is then built into a node; the error names the type of the original argument, not of
// the reduced one.
nb::object require_graph_node(nb::handle graph) {
    nb::object shapes = g("_import_typed_shapes")();
    nb::object node_cls = shapes.attr("FunctionGraphNode");
    if (bp::is_instance(graph, node_cls)) return nb::borrow(graph);
    nb::object plain = g("_plain_runtime_data")(graph);
    if (is_mapping(plain)) return node_cls.attr("from_raw")(plain);
    bp::raise(PyExc_TypeError,
              bp::Message()
                  .lit("graph must be FunctionGraphNode at the runtime adapter boundary; got ")
                  .str(bp::type_name_of(graph)));
}

// None becomes a new default StageData. Unlike the graph check above, a mapping is not converted
// but raises TypeError.
nb::object runtime_stage_data(nb::handle stage_data) {
    nb::object shapes = g("_import_typed_shapes")();
    nb::object cls = shapes.attr("StageData");
    if (stage_data.is_none()) return cls();
    if (bp::is_instance(stage_data, cls)) return nb::borrow(stage_data);
    bp::raise(PyExc_TypeError,
              bp::Message()
                  .lit("stage_data must be StageData or None at the runtime adapter boundary; got ")
                  .str(bp::type_name_of(stage_data)));
}

// No comparison is made here: score and threshold are wrapped under the names the shared metric
// threshold set is evaluated with, and that evaluation's passed value is returned unchanged.
// Changing either key would cut the value off from its rule.
nb::object pnl_mi_gate_passed(nb::handle score, nb::handle threshold) {
    nb::dict metrics;
    metrics["is_pnl_mi"] = score;
    nb::dict pool_thresholds;
    pool_thresholds["is_pnl_mi_threshold"] = threshold;
    nb::object result = g("evaluate_passmark")(
        nb::arg("metrics") = metrics, nb::arg("threshold_set") = g("_POOL_METRIC_THRESHOLD_SET"),
        nb::arg("pool_thresholds") = pool_thresholds);
    return result.attr("passed");
}

}  // namespace

void init_stage_options(nb::module_& m) {
    // Several of these are called back by name through g() in this file, so the registered strings
    // and argument order are part of the contract between the functions.
    m.def("_stage_runtime_value", &stage_value, nb::arg("stage").none(), nb::arg("key").none(),
          nb::arg("default").none() = nb::none());
    m.def("_resolved_runtime_stage_option", &resolved_stage_option, nb::arg("stage").none(),
          nb::arg("metaparameters").none());
    m.def("_runtime_transform_pipeline_from_epochspec", &pipeline_from_epochspec,
          nb::arg("epochspec").none());
    m.def("_runtime_option_uses_rescale", &option_uses_rescale, nb::arg("option").none(),
          nb::arg("option_config").none() = nb::none());
    m.def("_runtime_pipeline_applies_rescale", &pipeline_applies_rescale,
          nb::arg("transform_pipeline").none(), nb::arg("metaparameters").none(),
          nb::arg("pool_id").none() = nb::none());
    m.def("_finalize_rescaled_runtime_weights", &finalize_rescaled_weights,
          nb::arg("weights").none(),
          "Return finite weights whose non-zero rows have gross exposure exactly one.");
    m.def("_require_runtime_function_graph_node", &require_graph_node, nb::arg("graph").none());
    m.def("_runtime_stage_data", &runtime_stage_data, nb::arg("stage_data").none());
    m.def("_runtime_pnl_mi_gate_passed", &pnl_mi_gate_passed, nb::arg("score").none(),
          nb::arg("threshold").none());
}

}  // namespace brindlecap::runtime::boot
