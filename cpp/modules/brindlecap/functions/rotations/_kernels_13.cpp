// Linearly weighted means: two O(1) linear-decay operators (weight W for the
// current row, one less per row back) and two bucket means whose effective
// window per instrument comes from its bucket in the row (linear or
// exponential interpolation). The row rules are the core's
// (brindlecap/core/ops/rolling/weighted_mean.hpp); this module binds them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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
    ns["__init__"] = sb::window_init(m, q, mixin, kLinearLayout, kBaseKeys);
    ns["min_periods"] = cls::const_property(m, q, "min_periods", 1);
    ns["_reset"] = ew::method(m, q, "_reset",
                              [](nb::handle self) { sb::reset(self, kLinearLayout, kBaseKeys); });
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", [](nb::handle self) {
        // one flag per column
        return bp::rich_compare(nb::getattr(self, "_per_inst_count"), nb::getattr(self, "window"),
                                Py_GE);
    });
    return cls::define_class(m, q, mixin, ns);
}

// The linear operators' restore: a state without the weight totals (saved
// before they were kept) gets them rebuilt from its valid flags; then the
// whole state is checked and written at once.
void set_linear_state(nb::handle self, nb::handle state) {
    if (sb::has_key(state, "weighted_valid_sum")) {
        bp::state::set_state(self, state);
        return;
    }
    nb::handle np_ = bp::numpy();
    std::int64_t w, n;
    rp::window_and_columns(self.ptr(), w, n);
    nb::object valid = np_.attr("array")(bp::np::owned_input(state[nb::str("valid_ring")]),
                                         nb::arg("dtype") = "uint8");
    nb::object pic = np_.attr("array")(bp::np::owned_input(state[nb::str("per_inst_count")]),
                                       nb::arg("dtype") = "int64");
    const std::int64_t head = rp::int64_of(state[nb::str("head")]);
    // Copies of the window's shapes (the broadcast views are read-only).
    using Kind = bp::BufferView::Kind;
    valid = np_.attr("array")(np_.attr("broadcast_to")(valid, nb::make_tuple(w, n)));
    pic = np_.attr("array")(np_.attr("broadcast_to")(pic, nb::make_tuple(n)));
    nb::object totals = bp::np::zeros(nb::int_(n), "float64");
    const auto vb = bp::BufferView::take(valid, Kind::u8, "valid_ring", 2);
    const auto pb = bp::BufferView::take(pic, Kind::i64, "per_inst_count");
    const auto tb = bp::BufferView::take(totals, Kind::f64, "weighted_valid_sum");
    const std::int64_t* p = pb.i64();
    for (std::int64_t i = 0; i < n; ++i) {
        // An out-of-range count is refused by the checked restore below.
        const std::int64_t filled = p[i] < 0 ? 0 : (p[i] > w ? w : p[i]);
        tb.f64()[i] = wm::linear_weight_total(vb.u8(), i, n, w, head < 0 ? 0 : head, filled);
    }
    bp::state::set_state(self, sb::state_with(self, state, "weighted_valid_sum", totals));
}

// One operator: its entry point and the parameters the row step passes it
// (state keys are the instance's), the keys its state reports beyond the
// window base's, and its native kernel.
struct Weighted {
    const char* name;
    int arity;
    const char* entry;
    std::span<const char* const> args;
    std::span<const char* const> keys;
    const st::Layout* layout;
    const bp::rotation::NativeKernel* (*kernel)();
};

constexpr const char* kBucketKeys[] = {"window_min", "scaling_factor"};
constexpr const char* kGiven[] = {"x", "out", "N", "W", "pos", "buckets"};

const Weighted kOps[] = {
    {"longitudinal_weighted_mean_09e736", 1, "_dispatch_linear_decay", kLinearDecayArgs,
     kLinearKeys, &kLinearLayout, &sb::views_kernel<kLinearDecl, &linear_row>},
    {"longitudinal_weighted_mean_db0602", 1, "_dispatch_linear_weighted_mean_raw", kLinearRawArgs,
     kLinearKeys, &kLinearLayout, &sb::views_kernel<kLinearDecl, &linear_row>},
    {"longitudinal_weighted_mean_19606e", 2, "_dispatch_bucket_linear", kBucketArgs,
     std::span<const char* const>(kBucketKeys, 1), &kBucketLayout,
     &sb::views_kernel<kBucketLinearDecl, &bucket_row<wm::BucketMode::linear>>},
    {"longitudinal_weighted_mean_6cc728", 2, "_dispatch_bucket_exp", kBucketExpArgs, kBucketKeys,
     &kBucketLayout, &sb::views_kernel<kBucketExpDecl, &bucket_row<wm::BucketMode::exponential>>},
};

// __init__ of a bucket operator after the base's: window_min (an integer in
// [1, window]) and, for the exponential form, scaling_factor (>= 0).
void init_bucket(nb::handle self, nb::handle window_min, nb::handle scaling_factor) {
    nb::object wm_ = nb::steal(PyNumber_Long(window_min.ptr()));
    if (!wm_.is_valid()) throw nb::python_error();
    nb::setattr(self, "_window_min", wm_);
    nb::object w = nb::getattr(self, "window");
    if (compare(wm_, nb::int_(1), Py_LT) || compare(wm_, w, Py_GT)) {
        bp::raise(bp::ValueError(), bp::Message()
                                        << "window_min " << wm_ << " must be in [1, " << w << "]");
    }
    if (!scaling_factor.is_valid()) return;
    nb::object s = ew::py_float(scaling_factor);
    nb::setattr(self, "_scaling_factor", s);
    if (ew::double_of(s) < 0.0) bp::raise(bp::ValueError(), "scaling_factor must be non-negative");
}

// __init__(self, window, N_alloc[, window_min=2[, scaling_factor=2.0]],
// **kwargs), the further keywords dropped: the base's, then the linear sums
// (and, for the decay form, sum_weights) or the bucket parameters.
nb::object init_method(nb::module_& m, const Weighted& op, nb::handle base) {
    nb::object init = nb::borrow(base).attr("__init__");
    const bool with_total = op.args.size() == std::size(kLinearDecayArgs);
    auto body = [init, with_total](nb::handle self, const auto& a, nb::kwargs) {
        init(self, a[0], a[1]);  // window, N_alloc
        if (a.size() > 2) {
            init_bucket(self, a[2], a.size() > 3 ? a[3] : nb::handle());
        } else {
            sb::allocate(self, kLinearLayout, kLinearKeys, a[0], a[1]);
            if (with_total) {
                const double wd = ew::double_of(nb::getattr(self, "window"));
                nb::setattr(self, "_sum_weights", nb::float_(wd * (wd + 1.0) / 2.0));
            }
        }
    };
    const sb::KeywordParam window{"window"}, n_alloc{"N_alloc"};
    const sb::KeywordParam wmin{"window_min", nb::int_(2)},
        scale{"scaling_factor", nb::float_(2.0)};
    if (op.arity == 1) return sb::keyword_init<2>(m, op.name, {window, n_alloc}, body);
    if (op.keys.size() == 2)
        return sb::keyword_init<2>(m, op.name, {window, n_alloc, wmin, scale}, body);
    return sb::keyword_init<2>(m, op.name, {window, n_alloc, wmin}, body);
}

// The class of an operator under the window base: its state keys, __init__,
// the row step (the entry point on the instance's state, then the window
// advanced) with its native form, the reference, and for the linear forms
// the restore of the weight totals and the _reset of their sums.
void define(nb::module_& m, const Weighted& op, nb::handle base) {
    const char* q = op.name;
    const bool linear = op.arity == 1;
    const std::span<const char* const> arrays(kBaseKeys, 4);
    nb::dict ns = sb::operator_ns(q, op.arity);
    ns["_STATE_KEYS"] = sb::key_tuple({kBaseKeys, op.keys});
    ns["_ARRAY_KEYS"] = linear ? sb::key_tuple({arrays, op.keys}) : sb::key_tuple({arrays});
    ns["__init__"] = init_method(m, op, base);
    const std::span<const char* const> given(kGiven, linear ? 5 : 6);
    ns["compute"] = ew::compute_method(
        m, q, op.kernel(),
        [entry = op.entry, linear,
         call = std::make_shared<sb::NamedCall>(*op.layout, op.args, given, kAliases)](
            nb::handle self, nb::handle args, nb::handle, nb::handle out, nb::handle) {
            // x is taken before the buckets, as the row gives them.
            nb::object x = ew::item(args, 0);
            nb::object buckets = linear ? nb::object() : ew::item(args, 1);
            return sb::named_row_step(self, args, out, kModule, entry, *call, buckets);
        });
    if (linear) {
        ns["set_state"] = ew::method(m, q, "set_state", &set_linear_state, nb::arg("state").none());
    }
    ns["batch_reference"] = sb::reference_method(m, q, kReferences, linear ? nullptr : "buckets");
    if (linear) ns["_reset"] = sb::reset_after(m, q, base, kLinearLayout, kLinearKeys);
    rot::add_param_properties(ns, rp::kCounterDecls);
    nb::object made = cls::define_class(m, q, base, ns);
    bp::state::register_layout(made, op.layout);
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
    for (const Weighted& op : kOps) define(m, op, base);

    nb::dict window_schema = f.window_schema(), linear_schema = rp::window_schema(),
             exp_schema = rp::window_schema();
    linear_schema["window_min"] = sb::schema_entry("int", nb::int_(1), nb::int_(2));
    exp_schema["window_min"] = sb::schema_entry("int", nb::int_(1), nb::int_(2));
    exp_schema["scaling_factor"] = sb::schema_entry("float", nb::float_(0.0), nb::float_(2.0));
    m.attr("_WINDOW_SCHEMA") = window_schema;
    m.attr("_WINDOW_BUCKET_LINEAR_SCHEMA") = linear_schema;
    m.attr("_WINDOW_BUCKET_EXP_SCHEMA") = exp_schema;

    // Every factory takes its class's parameters and no other keyword.
    const sb::FactoryParam wmin{"window_min", nb::int_(2)};
    const sb::FactoryParam scale{"scaling_factor", nb::float_(2.0)};
    const nb::object factories[] = {sb::factory(m, kOps[0].name, {}, false),
                                    sb::factory(m, kOps[1].name, {}, false),
                                    sb::factory<1>(m, kOps[2].name, {wmin}, false),
                                    sb::factory<2>(m, kOps[3].name, {wmin, scale}, false)};
    const nb::dict schemas[] = {window_schema, window_schema, linear_schema, exp_schema};
    nb::dict table;
    for (int k = 0; k < 4; ++k) {
        nb::dict e;
        e["factory"] = factories[k];
        e["schema"] = schemas[k];
        table[nb::str(kOps[k].name)] = e;
    }
    m.attr("WEIGHTED_MEAN_ROTATIONS") = table;
}
