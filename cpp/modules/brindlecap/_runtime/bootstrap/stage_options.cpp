// Transform-stage options under given metaparameters, whether a pipeline
// rescales the weights, the rescaling itself, the two type checks at the
// evaluation adapter's boundary and the marginal-improvement gate of a pool.

#include <cmath>
#include <vector>

#include "areas.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"

namespace brindlecap::runtime::boot {

namespace {

constexpr const char* kRescaleNames[] = {"rescale", "latitudinal_fill_c3d683", "l1_resize"};

bool is_rescale_name(nb::handle v) {
    for (const char* name : kRescaleNames)
        if (eq(v, name)) return true;
    return false;
}

nb::object stage_value(nb::handle stage, nb::handle key, nb::handle fallback) {
    if (is_mapping(stage)) return stage.attr("get")(key, fallback);
    return bp::getattr_or(stage, key, fallback);
}

nb::object resolved_stage_option(nb::handle stage, nb::handle metaparameters) {
    nb::object stage_value_fn = g("_stage_runtime_value");
    nb::object name = stage_value_fn(stage, "name", nb::none());
    if (is_mapping(metaparameters) && bp::contains(metaparameters, name))
        return metaparameters[name];
    return stage_value_fn(stage, "default", nb::none());
}

nb::object pipeline_from_epochspec(nb::handle epochspec) {
    nb::object config = attr_or(epochspec, "transform_pipeline_config");
    if (!config.is_none()) return config;
    if (is_mapping(epochspec))
        return g("_required_search_era_value")(epochspec, "transform_pipeline");
    nb::object pipeline = attr_or(epochspec, "transform_pipeline");
    if (!pipeline.is_none()) return pipeline;
    not_ready("missing required era config field: transform_pipeline");
}

bool option_uses_rescale(nb::handle option, nb::handle option_config) {
    if (is_rescale_name(option)) return true;
    if (!is_mapping(option_config)) return false;
    nb::object rotation = get(option_config, "rotation");
    nb::object applied = bp::truthy(rotation) ? rotation : get(option_config, "transform");
    if (is_rescale_name(applied)) return true;
    nb::object composite = get(option_config, "composite");
    if (!is_list(composite) && !is_tuple(composite)) return false;
    for (nb::handle step : list_of(composite)) {
        if (is_str(step)) {
            if (is_rescale_name(step)) return true;
        } else if (is_mapping(step)) {
            nb::object v = first_true(step, {"name", "rotation", "transform"});
            if (!bp::truthy(v)) v = get(step, "transform");
            if (is_rescale_name(v)) return true;
        }
    }
    return false;
}

bool pipeline_applies_rescale(nb::handle pipeline, nb::handle metaparameters, nb::handle pool_id) {
    if (!bp::truthy(pipeline)) return false;
    nb::object pool_meta = g("_runtime_metaparameters_for_pool")(metaparameters, pool_id);
    for (nb::handle stage : pipeline) {
        nb::object option = g("_resolved_runtime_stage_option")(stage, pool_meta);
        nb::object configs = g("_stage_runtime_value")(stage, "option_configs", nb::none());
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
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(not_ready_error(), cause);
    }
    nb::object arr =
        np.attr("asarray")(bp::np::owned_input(weights), nb::arg("dtype") = np.attr("float64"));
    int ndim = nb::cast<int>(arr.attr("ndim"));
    if (ndim == 0) return arr;
    nb::object out = np.attr("nan_to_num")(arr, nb::arg("copy") = true, nb::arg("nan") = 0.0,
                                           nb::arg("posinf") = 0.0, nb::arg("neginf") = 0.0);
    if (ndim > 2)
        return np.attr("ascontiguousarray")(bp::np::owned_input(out),
                                            nb::arg("dtype") = np.attr("float64"));
    out = np.attr("ascontiguousarray")(bp::np::owned_input(out),
                                       nb::arg("dtype") = np.attr("float64"));
    nb::object matrix = ndim == 1 ? out.attr("reshape")(1, -1) : out;
    // Row sums of absolute values, accumulated left to right in float64.
    nb::object gross = np.attr("abs")(matrix).attr("sum")(nb::arg("axis") = 1);
    nb::object positive = gross.attr("__gt__")(0.0);
    if (bp::truthy(positive.attr("any")())) {
        nb::object rows = matrix.attr("__getitem__")(positive);
        nb::object scale = gross.attr("__getitem__")(positive).attr("__getitem__")(
            nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::none()));
        matrix.attr("__setitem__")(positive, rows.attr("__truediv__")(scale));
    }
    return out;
}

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
