// Linearly weighted means: two O(1) linear-decay operators (weight W for the
// current row, one less per row back) and two bucket means whose effective
// window per instrument comes from its bucket in the row (linear or
// exponential interpolation). The row rules are the core's
// (brindlecap/core/ops/rolling/weighted_mean.hpp); this module binds them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "brindlecap/core/ops/rolling/weighted_mean.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace wm = brindlecap::ops::rolling::weighted;
namespace ops = brindlecap::ops;
namespace st = brindlecap::ops::state;
namespace nb = nanobind;

namespace {

namespace sb = brindlecap::py::streaming;
namespace cls = brindlecap::py::classes;

using rp::int64_attr;

using bp::compare;

constexpr const char* kModule = "brindlecap.functions.rotations._kernels_13";
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.weighted_mean";

constexpr const char* kDoc =
    "Longitudinal weighted-mean rotations.\n\n"
    "Linearly weighted means of the last W rows (weight W for the current row, one less per "
    "row back), updated in O(1), and bucket weighted means whose effective window per "
    "instrument follows its bucket. Missing values follow skip and renormalise: a NaN takes "
    "its ring slot as 0.0, marked invalid, and the weights are renormalised over the valid "
    "slots.";

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window, kN = st::Extent::columns;
constexpr st::ArrayDecl kLinearArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"per_inst_count", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"nobs", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"weighted_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"running_sum_raw", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"weighted_valid_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
};
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window},
                                       {"window_min", st::Range::one_to_window}};
const st::Layout kLinearLayout{kLinearArrays, kScalars};
const st::Layout kBucketLayout{std::span<const st::ArrayDecl>(kLinearArrays, 4), kScalars};

// What each class level allocates: the window base, then the linear sums.
constexpr const char* kBaseKeys[] = {"ring", "valid_ring", "per_inst_count",
                                     "nobs", "head",       "count"};
constexpr const char* kLinearKeys[] = {"weighted_sum", "running_sum_raw", "weighted_valid_sum"};

// ------------------------------------------------------------------ rows

// Each row written once over the named state: the native kernel binds it from
// the instance, the entry point from its arguments.
void linear_row(const sb::Views& v, const double* x, double* out) {
    const wm::LinearViews views{v.f64("ring"),
                                v.get<std::uint8_t>("valid_ring"),
                                v.f64("weighted_sum"),
                                v.f64("running_sum_raw"),
                                v.f64("weighted_valid_sum"),
                                v.get<std::int64_t>("per_inst_count"),
                                v.get<std::int64_t>("nobs"),
                                v.n,
                                v.w,
                                v.pos,
                                v.count};
    wm::linear_decay_row(views, x, out);
}

// The second input is the row's buckets.
template <wm::BucketMode mode>
void bucket_row(const sb::Views& v, const double* x, double* out) {
    const wm::BucketViews views{v.f64("ring"),
                                v.get<std::uint8_t>("valid_ring"),
                                v.get<std::int64_t>("per_inst_count"),
                                v.get<std::int64_t>("nobs"),
                                v.n,
                                v.w,
                                v.scalar("window_min").i,
                                v.pos,
                                v.count};
    const double scale = mode == wm::BucketMode::exponential ? v.scalar("scaling_factor").f : 1.0;
    wm::bucket_row(mode, views, x, v.y, out, scale);
}

constexpr const char* kLinearBound[] = {
    "ring",         "valid_ring",      "per_inst_count",    "nobs",
    "weighted_sum", "running_sum_raw", "weighted_valid_sum"};
constexpr const char* kBucketBound[] = {"ring", "valid_ring", "per_inst_count", "nobs"};
constexpr const char* kWindowMin[] = {"window_min"};
constexpr const char* kWindowMinScale[] = {"window_min", "scaling_factor"};

constexpr sb::ViewsDecl kLinearDecl{kLinearLayout, kLinearBound, {}, 1, true, rp::kCounterDecls};
constexpr sb::ViewsDecl kBucketLinearDecl{kBucketLayout, kBucketBound,     kWindowMin, 2,
                                          true,          rp::kCounterDecls};
constexpr sb::ViewsDecl kBucketExpDecl{kBucketLayout, kBucketBound,     kWindowMinScale, 2,
                                       true,          rp::kCounterDecls};

// The entry points' parameters, in the order the row step passes them; the
// short names stand for the state keys below.
constexpr const char* kLinearDecayArgs[] = {
    "x",    "ring", "valid_ring", "wsum", "rsum_raw", "wvalid", "pic",
    "nobs", "out",  "N",          "W",    "pos",      "count",  "sum_weights"};
constexpr const char* kLinearRawArgs[] = {"x",          "ring", "valid_ring", "wsum", "rsum_raw",
                                          "wvalid_sum", "pic",  "nobs",       "out",  "N",
                                          "W",          "pos",  "count"};
constexpr const char* kBucketArgs[] = {"x",   "buckets", "ring", "valid_ring", "pic", "nobs",
                                       "out", "N",       "W",    "window_min", "pos", "count"};
constexpr const char* kBucketExpArgs[] = {
    "x", "buckets", "ring",       "valid_ring", "pic",   "nobs",          "out",
    "N", "W",       "window_min", "pos",        "count", "scaling_factor"};
constexpr sb::Alias kAliases[] = {
    {"wsum", "weighted_sum"},         {"rsum_raw", "running_sum_raw"},
    {"wvalid", "weighted_valid_sum"}, {"wvalid_sum", "weighted_valid_sum"},
    {"pic", "per_inst_count"},        {"N", "n_alloc"},
    {"sum_weights", "sum_weights"},   {"scaling_factor", "scaling_factor"}};
constexpr const char* kSumWeights[] = {"sum_weights"};
constexpr const char* kScale[] = {"scaling_factor"};

// ------------------------------------------------------------------ classes

nb::object weighted_base(nb::module_& m, nb::handle mixin) {
    const char* q = "_WeightedMeanBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    ns["_CORE_ARRAY_KEYS"] = sb::key_tuple({std::span<const char* const>(kBaseKeys, 4)});
    nb::object mixin_init = nb::borrow(mixin).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [mixin_init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::kwargs kwargs) {
            rp::init_window_base(self, mixin_init, window, n_alloc, kwargs);
            sb::allocate(self, kLinearLayout, kBaseKeys, window, n_alloc);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
    ns["min_periods"] = cls::const_property(m, q, "min_periods", 1);
    ns["_reset"] = ew::method(m, q, "_reset",
                              [](nb::handle self) { sb::reset(self, kLinearLayout, kBaseKeys); });
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", [](nb::handle self) {
        nb::object pic = nb::getattr(self, "_per_inst_count");
        nb::object window = nb::getattr(self, "window");
        PyObject* r = PyObject_RichCompare(pic.ptr(), window.ptr(), Py_GE);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    });
    return cls::define_class(m, q, mixin, ns);
}

void advance_counters(nb::handle self) {
    const std::int64_t w = int64_attr(self, "window");
    std::int64_t head = int64_attr(self, "_head"), count = int64_attr(self, "_count");
    rl::advance(head, count, w);
    nb::setattr(self, "_head", nb::int_(head));
    nb::setattr(self, "_count", nb::int_(count));
}

// One row of an operator: the entry point on the instance's state and the
// row's values (`call`), then, when it returns 0, the window advanced.
nb::object row_step(nb::handle self, const sb::NamedCall& call, const char* entry,
                    std::initializer_list<nb::handle> row) {
    nb::object w = nb::getattr(self, "window");
    PyObject* pos = PyNumber_Remainder(nb::getattr(self, "_head").ptr(), w.ptr());
    if (!pos) throw nb::python_error();
    nb::object p = nb::steal(pos);
    std::vector<nb::handle> values(row);
    values.push_back(w);
    values.push_back(p);
    nb::object status = call.call(bp::module_attr(kModule, entry), self, values);
    if (PyObject_IsTrue(status.ptr())) return status;
    advance_counters(self);
    return nb::object(nb::int_(0));
}

nb::object reference_method(nb::module_& m, const char* cls_name, bool buckets) {
    std::string fn = std::string(cls_name) + "_batch_reference";
    auto get = [fn]() { return rp::reference_function(kReferences, fn); };
    if (buckets) {
        return ew::method(
            m, cls_name, "batch_reference",
            [get](nb::handle self, nb::handle data, nb::handle b) { return get()(self, data, b); },
            nb::arg("data").none(), nb::arg("buckets").none() = nb::none());
    }
    return ew::method(
        m, cls_name, "batch_reference",
        [get](nb::handle self, nb::handle data) { return get()(self, data); },
        nb::arg("data").none());
}

// The linear operators' restore: a state without the weight totals (saved
// before they were kept) gets them rebuilt from its valid flags; then the
// whole state is checked and written at once.
void set_linear_state(nb::handle self, nb::handle state) {
    nb::object key = nb::str("weighted_valid_sum");
    const int has = PySequence_Contains(state.ptr(), key.ptr());
    if (has < 0) throw nb::python_error();
    if (has) {
        bp::state::set_state(self, state);
        return;
    }
    nb::handle np_ = bp::numpy();
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    nb::object valid = np_.attr("array")(state[nb::str("valid_ring")], nb::arg("dtype") = "uint8");
    nb::object pic =
        np_.attr("array")(state[nb::str("per_inst_count")], nb::arg("dtype") = "int64");
    const std::int64_t head = rp::int64_of(state[nb::str("head")]);
    valid = np_.attr("ascontiguousarray")(np_.attr("broadcast_to")(valid, nb::make_tuple(w, n)));
    pic = np_.attr("ascontiguousarray")(np_.attr("broadcast_to")(pic, nb::make_tuple(n)));
    nb::object totals = bp::np::zeros(nb::int_(n), "float64");
    {
        Py_buffer vb, pb, tb;
        if (PyObject_GetBuffer(valid.ptr(), &vb, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
        if (PyObject_GetBuffer(pic.ptr(), &pb, PyBUF_C_CONTIGUOUS) < 0) {
            PyBuffer_Release(&vb);
            throw nb::python_error();
        }
        if (PyObject_GetBuffer(totals.ptr(), &tb, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) {
            PyBuffer_Release(&vb);
            PyBuffer_Release(&pb);
            throw nb::python_error();
        }
        const auto* v = static_cast<const std::uint8_t*>(vb.buf);
        const auto* p = static_cast<const std::int64_t*>(pb.buf);
        auto* t = static_cast<double*>(tb.buf);
        for (std::int64_t i = 0; i < n; ++i) {
            // An out-of-range count is refused by the checked restore below.
            const std::int64_t filled = p[i] < 0 ? 0 : (p[i] > w ? w : p[i]);
            t[i] = wm::linear_weight_total(v, i, n, w, head < 0 ? 0 : head, filled);
        }
        PyBuffer_Release(&vb);
        PyBuffer_Release(&pb);
        PyBuffer_Release(&tb);
    }
    nb::dict full;
    for (nb::handle k : nb::getattr(self, "_STATE_KEYS")) {
        if (nb::str(k).equal(key)) {
            full[k] = totals;
        } else {
            full[k] = state[k];
        }
    }
    bp::state::set_state(self, full);
}

}  // namespace

BRINDLECAP_MODULE(_kernels_13, m) {
    sb::Family f(m, kModule, kReferences, kLinearLayout, kDoc);

    const sb::EntryDecl linear{kAliases, {}, sb::Rings::whole, kSumWeights};
    sb::views_entry<&linear_row, std::int64_t>(m, kLinearLayout, "_dispatch_linear_decay",
                                               kLinearDecayArgs, linear);
    sb::views_entry<&linear_row, std::int64_t>(
        m, kLinearLayout, "_dispatch_linear_weighted_mean_raw", kLinearRawArgs, {kAliases});
    sb::views_entry<&bucket_row<wm::BucketMode::linear>, std::int64_t>(
        m, kBucketLayout, "_dispatch_bucket_linear", kBucketArgs, {kAliases});
    sb::views_entry<&bucket_row<wm::BucketMode::exponential>, std::int64_t>(
        m, kBucketLayout, "_dispatch_bucket_exp", kBucketExpArgs, {kAliases, kScale});

    nb::object base = weighted_base(m, f.mixin());
    nb::object base_init = base.attr("__init__");
    nb::object base_reset = base.attr("_reset");

    // The two linear-decay operators.
    const char* linear_names[] = {"longitudinal_weighted_mean_09e736",
                                  "longitudinal_weighted_mean_db0602"};
    const char* linear_kernels[] = {"_dispatch_linear_decay", "_dispatch_linear_weighted_mean_raw"};
    for (int k = 0; k < 2; ++k) {
        const char* name = linear_names[k];
        const bool with_total = k == 0;
        nb::dict ns;
        ns["_name"] = nb::str(name);
        ns["arity"] = 1;
        ns["_STATE_KEYS"] =
            nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs", "head", "count",
                           "weighted_sum", "running_sum_raw", "weighted_valid_sum");
        ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs",
                                           "weighted_sum", "running_sum_raw", "weighted_valid_sum");
        ns["__init__"] = ew::method(
            m, name, "__init__",
            [base_init, with_total](nb::handle self, nb::handle window, nb::handle n_alloc,
                                    nb::kwargs) {
                base_init(self, window, n_alloc);
                sb::allocate(self, kLinearLayout, kLinearKeys, window, n_alloc);
                if (with_total) {
                    nb::object w = nb::getattr(self, "window");
                    const double wd = ew::double_of(w);
                    nb::setattr(self, "_sum_weights", nb::float_(wd * (wd + 1.0) / 2.0));
                }
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("kwargs"));
        const char* kernel_name = linear_kernels[k];
        auto call = std::make_shared<sb::NamedCall>(
            kLinearLayout,
            with_total ? std::span<const char* const>(kLinearDecayArgs)
                       : std::span<const char* const>(kLinearRawArgs),
            std::initializer_list<const char*>{"x", "out", "W", "pos"}, kAliases);
        nb::object compute = ew::method(
            m, name, "compute",
            [kernel_name, call](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                nb::handle out, nb::handle) {
                return row_step(self, *call, kernel_name, {ew::item(args, 0), out});
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none());
        rot::register_native(compute, sb::views_kernel<kLinearDecl, &linear_row>());
        ns["compute"] = compute;
        ns["set_state"] = ew::method(
            m, name, "set_state",
            [](nb::handle self, nb::handle state) { set_linear_state(self, state); },
            nb::arg("state").none());
        ns["batch_reference"] = reference_method(m, name, false);
        ns["_reset"] = ew::method(m, name, "_reset", [base_reset](nb::handle self) {
            base_reset(self);
            sb::reset(self, kLinearLayout, kLinearKeys);
        });
        rot::add_param_properties(ns, rp::kCounterDecls);
        nb::object made = cls::define_class(m, name, base, ns);
        bp::state::register_layout(made, &kLinearLayout);
    }

    // The two bucket operators.
    for (int k = 0; k < 2; ++k) {
        const bool exponential = k == 1;
        const char* name =
            exponential ? "longitudinal_weighted_mean_6cc728" : "longitudinal_weighted_mean_19606e";
        nb::dict ns;
        ns["_name"] = nb::str(name);
        ns["arity"] = 2;
        ns["_STATE_KEYS"] = exponential
                                ? nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs",
                                                 "head", "count", "window_min", "scaling_factor")
                                : nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs",
                                                 "head", "count", "window_min");
        ns["_ARRAY_KEYS"] = nb::make_tuple("ring", "valid_ring", "per_inst_count", "nobs");
        auto init_common = [base_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                                       nb::handle window_min) {
            base_init(self, window, n_alloc);
            nb::object wm_ = nb::steal(PyNumber_Long(window_min.ptr()));
            if (!wm_.is_valid()) throw nb::python_error();
            nb::setattr(self, "_window_min", wm_);
            nb::object w = nb::getattr(self, "window");
            if (compare(wm_, nb::int_(1), Py_LT) || compare(wm_, w, Py_GT)) {
                bp::raise(bp::ValueError(),
                          bp::Message() << "window_min " << wm_ << " must be in [1, " << w << "]");
            }
        };
        if (exponential) {
            ns["__init__"] = ew::method(
                m, name, "__init__",
                [init_common](nb::handle self, nb::handle window, nb::handle n_alloc,
                              nb::handle window_min, nb::handle scaling_factor, nb::kwargs) {
                    init_common(self, window, n_alloc, window_min);
                    nb::object s = ew::py_float(scaling_factor);
                    nb::setattr(self, "_scaling_factor", s);
                    if (ew::double_of(s) < 0.0)
                        bp::raise(bp::ValueError(), "scaling_factor must be non-negative");
                },
                nb::arg("window").none(), nb::arg("N_alloc").none(),
                nb::arg("window_min").none() = 2, nb::arg("scaling_factor").none() = 2.0,
                nb::arg("kwargs"));
        } else {
            ns["__init__"] = ew::method(
                m, name, "__init__",
                [init_common](nb::handle self, nb::handle window, nb::handle n_alloc,
                              nb::handle window_min,
                              nb::kwargs) { init_common(self, window, n_alloc, window_min); },
                nb::arg("window").none(), nb::arg("N_alloc").none(),
                nb::arg("window_min").none() = 2, nb::arg("kwargs"));
        }
        auto call = std::make_shared<sb::NamedCall>(
            kBucketLayout,
            exponential ? std::span<const char* const>(kBucketExpArgs)
                        : std::span<const char* const>(kBucketArgs),
            std::initializer_list<const char*>{"x", "buckets", "out", "W", "pos"}, kAliases);
        const char* kernel_name = exponential ? "_dispatch_bucket_exp" : "_dispatch_bucket_linear";
        nb::object compute = ew::method(
            m, name, "compute",
            [kernel_name, call](nb::handle self, nb::handle args, nb::handle, nb::handle,
                                nb::handle out, nb::handle) {
                return row_step(self, *call, kernel_name,
                                {ew::item(args, 0), ew::item(args, 1), out});
            },
            nb::arg("args").none(), nb::arg("nan_masks").none(),
            nb::arg("combined_nan_mask").none(), nb::arg("output_buf").none(), nb::arg("N").none());
        rot::register_native(
            compute,
            exponential
                ? sb::views_kernel<kBucketExpDecl, &bucket_row<wm::BucketMode::exponential>>()
                : sb::views_kernel<kBucketLinearDecl, &bucket_row<wm::BucketMode::linear>>());
        ns["compute"] = compute;
        ns["batch_reference"] = reference_method(m, name, true);
        rot::add_param_properties(ns, rp::kCounterDecls);
        nb::object made = cls::define_class(m, name, base, ns);
        bp::state::register_layout(made, &kBucketLayout);
    }

    auto window_entry = [] { return nb::object(rp::window_schema()["window"]); };
    auto wmin_entry = [] {
        nb::dict e;
        e["type"] = "int";
        e["min"] = 1;
        e["default"] = 2;
        return e;
    };
    nb::dict window_schema, linear_schema, exp_schema, scale_entry;
    window_schema["window"] = window_entry();
    linear_schema["window"] = window_entry();
    linear_schema["window_min"] = wmin_entry();
    exp_schema["window"] = window_entry();
    exp_schema["window_min"] = wmin_entry();
    scale_entry["type"] = "float";
    scale_entry["min"] = 0.0;
    scale_entry["default"] = 2.0;
    exp_schema["scaling_factor"] = scale_entry;
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_BUCKET_LINEAR_SCHEMA") = linear_schema;
    m.attr("_WINDOW_BUCKET_EXP_SCHEMA") = exp_schema;

    nb::dict table;
    auto add = [&](const char* name, nb::object factory, nb::handle schema) {
        nb::dict e;
        e["factory"] = factory;
        e["schema"] = schema;
        table[nb::str(name)] = e;
    };
    for (const char* name : linear_names) add(name, sb::factory(m, name, {}, false), window_schema);
    const sb::FactoryParam window_min{"window_min", nb::int_(2)};
    add("longitudinal_weighted_mean_19606e",
        sb::factory<1>(m, "longitudinal_weighted_mean_19606e", {window_min}, false), linear_schema);
    add("longitudinal_weighted_mean_6cc728",
        sb::factory<2>(m, "longitudinal_weighted_mean_6cc728",
                       {window_min, sb::FactoryParam{"scaling_factor", nb::float_(2.0)}}, false),
        exp_schema);
    m.attr("WEIGHTED_MEAN_ROTATIONS") = table;
}
