#pragma once
// Streaming operator families from one declaration.
//
// A family states its state once, as the layout it registers (arrays with
// element type, extents and range; integer counters; optionally an invariant
// that checks the entries together). From that layout, the names of the
// state keys each class level owns, the row methods and the list of each
// entry point's parameter names, this header makes everything a streaming
// module binds: the allocation in __init__ and its refill in _reset, the
// state-key tuples, the kernel's view of the instance arrays, get_state /
// set_state / resize / checkpoint / recover (the shared state code, which
// checks a restore against the layout and its invariant), _advance_window,
// the row methods, the module-level `_dispatch_*` entry points, the operator
// classes with their native kernels, and the family table with its schemas.
//
// Declaring a new window operator (ring, validity ring, valid counts and K
// running accumulators; here one accumulator and one float parameter):
//
//   namespace sb = brindlecap::py::streaming;
//   namespace st = brindlecap::ops::state;
//   namespace rl = brindlecap::ops::rolling;
//
//   // 1. The state: every array and counter, once.
//   constexpr st::ArrayDecl kArrays[] = {
//       {"ring", st::DType::f64, 2, {st::Extent::window, st::Extent::columns}, st::Range::any, 0},
//       {"valid_ring", st::DType::u8, 2, {st::Extent::window, st::Extent::columns},
//        st::Range::flag, 0},
//       {"nobs", st::DType::i64, 1, {st::Extent::columns, st::Extent::columns},
//        st::Range::up_to_window, 0},
//       {"running_sum", st::DType::f64, 1, {st::Extent::columns, st::Extent::columns},
//        st::Range::any, 0},
//   };
//   constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
//                                          {"count", st::Range::up_to_window}};
//   const st::Layout kLayout{kArrays, kScalars};
//
//   // 2. The class levels: the base owns the window, a level its accumulators
//   //    (its _STATE_KEYS, _ARRAY_KEYS, __init__ and _reset come from these).
//   constexpr const char* kCore[] = {"ring", "valid_ring", "nobs", "head", "count"};
//   constexpr sb::Level kBase{"_MyBase", kCore, 1, "Base of my window operators."};
//   constexpr const char* kSumKeys[] = {"running_sum"};
//   constexpr sb::Level kSums{"_MySumBase", kSumKeys};
//   constexpr sb::RowMethod kRow{"_compute_my_rotation", "scale"};  // one float passed on
//
//   // 3. The row, written once: the native kernel and the entry point run it.
//   void scaled_sum(const rl::Window<1>& w, const double* x, double* out, const sb::Floats<1>& e) {
//       rl::sum_row(rl::SumStat::sum_divide_scalar, w, x, out, e[0]);
//   }
//   constexpr sb::FloatParam kScale{"scale", "_scale", 1.0};
//   constexpr const char* kEntryArgs[] = {"x", "ring", "valid_ring", "rsum", "nobs", "out",
//                                         "N", "W", "pos", "count", "scale"};
//
//   BRINDLECAP_MODULE(_my_kernels, m) {
//       sb::Family f(m, "brindlecap.functions.rotations._my_kernels", kReferences, kLayout, kDoc);
//       f.window_entry<1, 1, &scaled_sum>("_dispatch_scaled_sum", kEntryArgs);
//       nb::object base = f.window_base(kBase);
//       nb::object sums = f.level(base, kSums, {&kRow});
//       f.op(sums, {"my_scaled_sum", "_dispatch_scaled_sum", &kRow, "Rolling sum / scale.",
//                   sb::window_kernel<1, &scaled_sum, kSums, kRow, kScale>(), &kScale});
//       m.attr("_WINDOW_SCHEMA") = f.schema_with(kScale);
//       f.publish("MY_ROTATIONS");
//   }
//
// A family whose state is not a window of accumulators (deques, sorted runs,
// decayed sums) uses the same pieces below the window helpers: `allocate`,
// `reset`, `state_methods`, `def_entry`, `Family::window_schema` and
// `Family::add_entry`. One whose row reads its state arrays by key writes the
// row once over `Views`; `views_kernel` and `views_entry` bind it from the
// instance and from the entry point's arguments:
//
//   void update_row(const sb::Views& v, const double* x, double*) {
//       rl::log_update({v.f64("ring"), ..., v.n, v.w, v.pos, v.count}, x);
//   }
//   constexpr const char* kBound[] = {"ring", "valid_ring", ...};
//   constexpr sb::ViewsDecl kDecl{kLayout, kBound};
//   constexpr const char* kArgs[] = {"x", "ring", "valid_ring", ..., "N", "W", "pos", "count"};
//   sb::views_entry<&update_row, int>(m, kLayout, "_dispatch_update", kArgs);
//   ... sb::views_kernel<kDecl, &update_row, &output_row>() ...
//
// An entry point over plain buffers and numbers declares its parameters
// (`ArgDecl`: name and kind) and gets them taken and checked before its row
// runs (`taken_entry`, `TakenArgs`). A constructor with defaults and further
// keywords is `keyword_init`; per-instrument state made on the first row when
// the constructor had no column count is `LazyState` with `lazy_init` /
// `lazy_data` / `lazy_tables` / `lazy_get_state` / `lazy_resize`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "brindlecap/core/ops/rolling/window.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/buffer.hpp"
#include "brindlecap/py/classes.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/rotation.hpp"
#include "brindlecap/py/state.hpp"

namespace brindlecap::py::streaming {

namespace st = ::brindlecap::ops::state;
namespace rl = ::brindlecap::ops::rolling;

// ---------------------------------------------------------------- state from the layout

// The instance attribute of a state key: "_" + key.
BRINDLECAP_PY_API std::string attr_of(const char* key);

// Sets on `self`, in the order of `keys`, an array of the declared element
// type and extents for every array key of `layout` (window rows, n_alloc
// columns; a one-dimensional array takes n_alloc itself as its shape, as
// numpy.zeros(n_alloc) would), filled with the declared fill (the value of a
// column without samples, which a resize gives new columns too), and 0 for
// every counter key.
BRINDLECAP_PY_API void allocate(nb::handle self, const st::Layout& layout,
                                std::span<const char* const> keys, nb::handle window,
                                nb::handle n_alloc);

// Returns the same keys to that state in place: arrays keep their identity.
BRINDLECAP_PY_API void reset(nb::handle self, const st::Layout& layout,
                             std::span<const char* const> keys);

// The data of the instance array of a declared key, checked (see
// rolling::instance_array) against its declared element type and extents
// for window `w` and capacity `n`; held in `keep`.
BRINDLECAP_PY_API void* instance_data(PyObject* self, const st::Layout& layout, const char* key,
                                      std::int64_t w, std::int64_t n, rotation::KeepAlive& keep);

template <class T>
T* instance_data(PyObject* self, const st::Layout& layout, const char* key, std::int64_t w,
                 std::int64_t n, rotation::KeepAlive& keep) {
    return static_cast<T*>(instance_data(self, layout, key, w, n, keep));
}

// A tuple of str from the keys given, in order.
BRINDLECAP_PY_API nb::tuple key_tuple(std::initializer_list<std::span<const char* const>> parts);

// State methods of a family that is not built on the shared state component,
// added to `ns` in the order named: "stateful" (True), "get_state",
// "set_state", "checkpoint", "recover" (the shared state code, brindlecap/py/
// state.hpp, checked against the registered layout and its invariant) and
// "resize" (every declared array with columns last, state::resize_declared).
BRINDLECAP_PY_API void state_methods(nb::module_& m, const char* qualname, nb::dict ns,
                                     std::initializer_list<const char*> names);

// Calls `fn` with one argument per name, in order: a state key of `layout`
// gives the instance's array or counter ("_" + key), any other name the value
// `given` pairs with it (x, out, N, W, ...). The compute of a family whose
// entry points are named after its state keys is this call.
BRINDLECAP_PY_API nb::object call_named(
    nb::handle fn, nb::handle self, const st::Layout& layout, std::span<const char* const> names,
    std::initializer_list<std::pair<const char*, nb::handle>> given);

// ---------------------------------------------------------------- entry points

// str(v), as UTF-8 text.
BRINDLECAP_PY_API std::string text_of(nb::handle v);

// The arguments of an entry point that takes (*args, **kwargs), by position
// or by name, in the order of `names`, into `out`; a missing, repeated or
// unknown one is the interpreter's usual TypeError.
BRINDLECAP_PY_API void gather(const char* fname, nb::args args, nb::kwargs kwargs,
                              std::span<const char* const> names, nb::handle* out);

namespace detail {
template <std::size_t N, class Name, class F>
void def_entry(nb::module_& m, const char* name, Name name_of, F f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        m.def(
            name,
            [f](decltype((void)I, nb::handle())... a) {
                return f(std::array<nb::handle, N>{a...});
            },
            nb::arg(name_of(I)).none()...);
    }(std::make_index_sequence<N>{});
}
}  // namespace detail

// A module-level entry point `name(<names...>)`, every parameter required and
// None accepted (the function checks its arguments itself); `f` receives them
// in order as std::array<nb::handle, N>.
template <std::size_t N, class F>
void def_entry(nb::module_& m, const char* name, const char* const (&names)[N], F f) {
    detail::def_entry<N>(m, name, [&](std::size_t k) { return names[k]; }, std::move(f));
}

// The float parameters of an operator, as its kernel receives them.
template <std::size_t E>
using Floats = std::array<double, E>;

// The row of a window operator with K accumulators and E float parameters,
// run on the window views of one call.
template <std::size_t K, std::size_t E>
using WindowRowFn = void (*)(const rl::Window<K>&, const double* x, double* out,
                             const Floats<E>& params);

// The window views of an entry point's arrays, checked against N, W, pos and
// count (see rolling::EntryChecks): ring, validity ring, valid counts and the
// accumulators, each named as its parameter.
template <std::size_t K>
rl::Window<K> entry_window(const rolling::EntryChecks& c, const BufferView& ring,
                           const char* ring_name, const BufferView& valid, const char* valid_name,
                           const BufferView& nobs, const char* nobs_name,
                           const std::array<BufferView, K>& acc,
                           const std::array<const char*, K>& acc_names) {
    c.ring(ring, ring_name);
    c.ring(valid, valid_name);
    c.columns(nobs, nobs_name);
    // The caller's counts, as the row is about to step them.
    rolling::check_counts(nobs.i64(), c.n, nobs_name);
    for (std::size_t k = 0; k < K; ++k) c.columns(acc[k], acc_names[k]);
    rl::Window<K> w{ring.f64(), valid.u8(), nobs.i64(), {}, c.n, c.w, c.pos, c.count};
    for (std::size_t k = 0; k < K; ++k) w.acc[k] = acc[k].f64();
    return w;
}

// The `after` hook of a streaming row: the instance's counters advance from
// the ones the row used (P holds `counters` and the window `w`).
template <class P>
void advance_counters(rotation::RotationBase& self, const rotation::KernelParams& used) {
    const auto& u = ops::params_as<P>(used);
    auto& c = ops::params_as<P>(self.params).counters;
    c = u.counters;
    rl::advance(c.head, c.count, u.w);
}

// ---------------------------------------------------------------- the window family

// One class level: its name, the state keys it allocates in __init__ and
// refills in _reset (after its parent's), its min_periods (0: inherited) and
// its docstring.
struct Level {
    const char* name;
    std::span<const char* const> keys;
    long min_periods = 0;
    const char* doc = nullptr;
};

// A row method of an accumulator level, `name(self, args, output_buf, N,
// dispatch_func[, <extra>])`: the kernel runs on (x, _ring, _valid_ring,
// <the level's accumulators>, _nobs, output_buf, N, window, slot, count[,
// <extra>]), then the window advances (not when the kernel raised). A native
// kernel standing for it stands for _advance_window too.
struct RowMethod {
    const char* name;
    const char* extra = nullptr;
    const char* stands_for[2] = {name, "_advance_window"};
};

// A float constructor parameter of an operator: `<name>=<dflt>` in its
// __init__ and factory, stored as float(<value>) on "_" + name (a property
// over the kernel's bound parameters), passed to the kernel after the
// counters, and {"type": "float", "default": <dflt>} in its schema.
struct FloatParam {
    const char* name;
    const char* attr;  // "_" + name
    double dflt;
};

// The parameter block of a window row with E float parameters.
template <std::size_t K, std::size_t E>
using WindowParams = rolling::RowParams<K, Floats<E>>;

namespace detail {
// The instance attributes of a level's window arrays, made once.
template <const Level& L, std::size_t K>
const rolling::ArrayNames<K>& array_names() {
    static const auto* names = [] {
        static std::string ring = "_ring", valid = "_valid_ring", nobs = "_nobs";
        static std::array<std::string, K> acc;
        auto* n = new rolling::ArrayNames<K>{ring.c_str(), valid.c_str(), nobs.c_str(), {}};
        for (std::size_t k = 0; k < K; ++k) {
            acc[k] = attr_of(L.keys[k]);
            n->acc[k] = acc[k].c_str();
        }
        return n;
    }();
    return *names;
}

// The prepare step of a native kernel: `bind` run, false with the error set
// when it raises.
template <class F>
bool binds(F bind) {
    try {
        bind();
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    }
}

template <std::size_t K, std::size_t E, const Level& L>
bool prepare(PyObject* self, const rotation::KernelParams& bound, rotation::KernelParams& params,
             rotation::KeepAlive& keep) {
    using P = WindowParams<K, E>;
    static const rolling::WindowAttrs<K> attrs(array_names<L, K>());
    return binds([&] {
        rolling::bind_window(self, attrs, ops::params_as<P>(bound).counters,
                             ops::params_as<P>(params).win, keep);
    });
}

template <std::size_t K, std::size_t E, WindowRowFn<K, E> Fn>
struct WindowRow {
    static constexpr int arity = 1;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = WindowParams<K, E>;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        Fn(p.win, io.args[0], io.out, p.extra);
    }
};

// The float parameter where the kernel's bound block holds it.
template <std::size_t K, const FloatParam* P>
struct ParamDecls {
    using Params = WindowParams<K, 1>;
    static constexpr rotation::ParamDecl value[] = {
        {P->attr, rotation::ParamKind::f64, offsetof(Params, extra)}};
};
}  // namespace detail

// The native kernel of a window operator: the instance's window arrays bound
// per call, the row `Fn`, then the counters advanced. With a parameter P its
// typed value is bound from the instance attribute P.attr.
template <std::size_t K, auto Fn, const Level& L, const RowMethod& R, const FloatParam* P = nullptr>
const rotation::NativeKernel* window_kernel() {
    constexpr std::size_t E = P ? 1 : 0;
    std::span<const rotation::ParamDecl> params;
    if constexpr (P != nullptr) params = detail::ParamDecls<K, P>::value;
    return rotation::native<detail::WindowRow<K, E, Fn>>(
        {nullptr, &detail::prepare<K, E, L>, false, false, params,
         &rolling::advance_window<K, Floats<E>>, R.stands_for, false,
         &rolling::step_window<K, Floats<E>>});
}

// An operator class of a family.
struct Op {
    const char* name;
    const char* entry;  // the module-level kernel its compute hands the row
    const RowMethod* row;
    const char* doc;
    const rotation::NativeKernel* kernel;
    const FloatParam* param = nullptr;
};

// The window base of a family over named state, on the state component: its
// state keys in the order they are reported (allocated in __init__ and
// refilled in _reset in that order), its _ARRAY_KEYS and _CORE_ARRAY_KEYS,
// min_periods and the update method `update(self, x)` that runs `entry` on
// the state (N the instance's _n_alloc, W its window, pos its slot) and, when
// that returns 0, advances the window.
struct StateBase {
    const char* name;
    std::span<const char* const> state_keys;
    std::span<const char* const> array_keys;
    std::span<const char* const> core_keys;
    long min_periods;
    const char* doc;
    const char* update;
    const char* entry;
    std::span<const char* const> entry_params;
};

// An operator under a StateBase: __init__(self, window, N_alloc); compute
// runs the base's update on x and, when that returns 0, `entry` on x, the
// state and out (N the instance's _n_alloc, W its window); its native form
// `kernel`.
struct StateOp {
    const char* name;
    const char* entry;
    std::span<const char* const> entry_params;
    const char* doc;
    const rotation::NativeKernel* kernel;
};

class BRINDLECAP_PY_API Family {
  public:
    // Sets the module's docstring and the attributes every streaming module
    // carries: np, RotationBase and (with `state_component`)
    // LongitudinalStateMixin.
    Family(nb::module_& m, const char* module, const char* references, const st::Layout& layout,
           const char* doc, bool state_component = true);

    nb::module_& module() { return m_; }
    const char* references() const { return references_; }
    nb::handle mixin() const { return mixin_; }

    // The window base on the state component: _STATE_KEYS and _ARRAY_KEYS
    // empty, _CORE_ARRAY_KEYS the level's array keys; __init__(self, window,
    // N_alloc, **kwargs) checks the window, runs the component's constructor,
    // sets `window` and allocates the level's keys; min_periods; _reset;
    // _inst_ready; _advance_window; the counters as properties over the
    // kernel's bound block. The layout is registered for it.
    nb::object window_base(const Level& level);

    // An accumulator level under `parent`: _STATE_KEYS ("ring", "valid_ring",
    // <keys>, "nobs", "head", "count"), _ARRAY_KEYS ("ring", <keys>);
    // __init__(self, window, N_alloc) runs the parent's and allocates the
    // keys; min_periods when the level sets one; _reset (the parent's, then
    // the keys refilled); the row methods.
    nb::object level(nb::handle parent, const Level& level,
                     std::initializer_list<const RowMethod*> rows);

    // An operator class under `parent`: _name, arity 1, __init__ when it has
    // a parameter, compute (the row method with this module's entry, looked
    // up at each call; its native form `op.kernel`), batch_reference and the
    // parameter's property. Added to the family table.
    nb::object op(nb::handle parent, const Op& op);

    // {"window": {...}}, one dictionary for every operator without
    // parameters; with a parameter, a copy with its entry added (one per
    // parameter declaration).
    nb::dict window_schema();
    nb::dict schema_with(const FloatParam& p);

    // A table entry: factory(window, N_alloc[, <param>=<dflt>], **kwargs) ->
    // cls(window, N_alloc[, <param>=<value>]), and the schema. Without `kwargs` the
    // factory takes no further keywords.
    void add_entry(nb::handle cls, const FloatParam* param, bool kwargs = true);

    // The base and operators of a family over named state (StateBase,
    // StateOp); an operator's factory takes (window, N_alloc) alone.
    nb::object state_base(const StateBase& base);
    nb::object state_op(nb::handle base, const StateBase& decl, const StateOp& op);

    // The window entry point `name(x, ring, valid_ring, <K accumulators>,
    // nobs, out, N, W, pos, count[, <E floats>])`, parameter names as given:
    // the floats converted first, then every buffer checked (rolling::
    // EntryChecks), then `Fn`, without the interpreter lock on long rows.
    template <std::size_t K, std::size_t E, WindowRowFn<K, E> Fn, std::size_t N>
    void window_entry(const char* name, const char* const (&names)[N]) {
        static_assert(N == 9 + K + E, "x, ring, valid, accumulators, nobs, out, N, W, pos, count");
        def_entry(m_, name, names, [names](const std::array<nb::handle, N>& a) {
            Floats<E> floats{};
            for (std::size_t e = 0; e < E; ++e) floats[e] = elementwise::double_of(a[9 + K + e]);
            using Kind = BufferView::Kind;
            auto x = BufferView::take(a[0], Kind::f64, names[0]);
            auto ring = BufferView::take(a[1], Kind::f64, names[1], 2);
            auto valid = BufferView::take(a[2], Kind::u8, names[2], 2);
            std::array<BufferView, K> acc;
            std::array<const char*, K> acc_names;
            for (std::size_t k = 0; k < K; ++k) {
                acc[k] = BufferView::take(a[3 + k], Kind::f64, names[3 + k]);
                acc_names[k] = names[3 + k];
            }
            auto nobs = BufferView::take(a[3 + K], Kind::i64, names[3 + K]);
            auto out = BufferView::take(a[4 + K], Kind::f64, names[4 + K]);
            const rolling::EntryChecks c(a[5 + K], a[6 + K], a[7 + K], a[8 + K]);
            c.columns(x, names[0]);
            c.columns(out, names[4 + K]);
            const rl::Window<K> win = entry_window<K>(c, ring, names[1], valid, names[2], nobs,
                                                      names[3 + K], acc, acc_names);
            rolling::run_row_unlocked(c.n, [&] { Fn(win, x.f64(), out.f64(), floats); });
        });
    }

    // The family table, as module attribute `table`.
    void publish(const char* table);

  private:
    // Adds what every window base of a family carries (_inst_ready, the
    // counters as properties), defines it on the state component and
    // registers the layout for it.
    nb::object window_class(const char* qualname, nb::dict ns, const char* doc);

    nb::module_& m_;
    const char* module_;
    const char* references_;
    const st::Layout& layout_;
    nb::object mixin_;
    nb::dict table_;
    nb::object window_schema_;  // made on first use
    std::vector<std::pair<const FloatParam*, nb::dict>> param_schemas_;
};

// ---------------------------------------------------------------- rows over named state

// A family whose row reads its state by key (logarithmic rings, shift rings,
// weighted sums, ...) writes the row once over Views: the native kernel binds
// them from the instance, the module-level entry point from its arguments.

inline constexpr std::size_t kMaxViews = 8;    // arrays of one row
inline constexpr std::size_t kMaxScalars = 2;  // scalars of one row

// A scalar a row reads: an integer state key (window_min) or a float
// parameter (scaling_factor), in both forms.
struct Scalar {
    std::int64_t i = 0;
    double f = 0.0;
};

// The arrays and scalars of one call by name, the second input of a row that
// takes two (null otherwise), and the window's extents, slot and count (pos
// and count are 0 for a row without a window).
struct Views {
    std::span<const char* const> keys;
    void* const* data;
    std::span<const char* const> scalar_keys;
    const Scalar* scalars;
    const double* y = nullptr;
    std::int64_t n = 0, w = 0, pos = 0, count = 0;

    // The data bound for `key`; a key the row reads is always bound.
    template <class T>
    T* get(const char* key) const {
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (keys[k] == key || std::strcmp(keys[k], key) == 0) return static_cast<T*>(data[k]);
        return nullptr;
    }
    double* f64(const char* key) const { return get<double>(key); }
    Scalar scalar(const char* key) const {
        for (std::size_t k = 0; k < scalar_keys.size(); ++k)
            if (scalar_keys[k] == key || std::strcmp(scalar_keys[k], key) == 0) return scalars[k];
        return {};
    }
};

// The row of such a family: x and out are the call's input and output (out
// is null for an entry point without one).
using ViewsRowFn = void (*)(const Views&, const double* x, double* out);

// Whether `layout` keeps a window's counters (head and count).
BRINDLECAP_PY_API bool windowed(const st::Layout& layout);

// What a native kernel over named state binds, per call, from the instance:
// `arrays` of `layout` (each checked against its declared element type and
// extents for (window, _n_alloc)), `scalars` ("_" + key: an integer when the
// layout declares the key, a float otherwise) and, when the layout keeps a
// window, the counters (checked, and advanced after the row).
struct ViewsDecl {
    const st::Layout& layout;
    std::span<const char* const> arrays;
    std::span<const char* const> scalars = {};
    int arity = 1;
    // A row of another width than the instance's state is refused (status
    // 1: the protocol then outputs NaN).
    bool same_width = false;
    std::span<const rotation::ParamDecl> params = {};
    std::span<const char* const> stands_for = {};
};

// The parameter block of such a kernel.
struct ViewsParams {
    rolling::Counters counters;
    void* data[kMaxViews];
    Scalar scalars[kMaxScalars];
    std::int64_t n, w;
};

BRINDLECAP_PY_API void bind_views(PyObject* self, const ViewsDecl& d, const rolling::Counters& c,
                                  ViewsParams& p, rotation::KeepAlive& keep);

namespace detail {
// With `own_scalars` the scalars are the kernel's bound parameters, not read
// from the instance.
template <const ViewsDecl& D, bool own_scalars>
bool prepare_views(PyObject* self, const rotation::KernelParams& bound,
                   rotation::KernelParams& params, rotation::KeepAlive& keep) {
    return binds([&] {
        const ViewsDecl arrays{D.layout,     D.arrays, {},          D.arity,
                               D.same_width, D.params, D.stands_for};
        bind_views(self, own_scalars ? arrays : D, ops::params_as<ViewsParams>(bound).counters,
                   ops::params_as<ViewsParams>(params), keep);
    });
}

template <const ViewsDecl& D, ViewsRowFn... Fns>
struct ViewsRow {
    static constexpr int arity = D.arity;
    static constexpr bool reads_masks = false;
    static constexpr bool elementwise = false;
    using Params = ViewsParams;
    static int run(const Params& p, const ops::KernelIO& io) noexcept {
        if (D.same_width && (std::int64_t)io.n != p.n) return 1;
        const double* y = arity > 1 ? io.args[1] : nullptr;
        const std::int64_t pos = rl::slot_of(p.counters.head, p.w);
        const Views v{D.arrays, p.data, D.scalars, p.scalars, y, p.n, p.w, pos, p.counters.count};
        (Fns(v, io.args[0], io.out), ...);
        return 0;
    }
};

template <const ViewsDecl& D, bool own_scalars, ViewsRowFn... Fns>
const rotation::NativeKernel* views_native() {
    return rotation::native<ViewsRow<D, Fns...>>(
        {nullptr, &prepare_views<D, own_scalars>, false, false, D.params,
         windowed(D.layout) ? &advance_counters<ViewsParams> : nullptr, D.stands_for});
}
}  // namespace detail

// The native kernel of an operator over named state, as D declares, running
// the rows `Fns` in order.
template <const ViewsDecl& D, ViewsRowFn... Fns>
const rotation::NativeKernel* views_kernel() {
    return detail::views_native<D, false, Fns...>();
}

// An entry point's parameter that takes another state key's array (or, for
// N, another instance attribute) under its own name.
struct Alias {
    const char* param;
    const char* key;
};

// How an entry point checks the rings it takes against the window.
enum class Rings {
    whole,   // every ring holds W * N elements
    at_pos,  // a ring is addressed at row pos only: it holds (pos + 1) * N
};

// An entry point's parameters beyond the state keys it is named after.
struct EntryDecl {
    std::span<const Alias> aliases = {};
    std::span<const char* const> floats = {};  // float parameters, not buffers
    Rings rings = Rings::whole;
    // Float parameters no row reads: converted once the row has run, so that
    // a caller's value that is not a number is still refused.
    std::span<const char* const> unread = {};
};

// The most parameters an entry point over named state takes.
inline constexpr std::size_t kMaxEntryParams = 48;

// Up to Cap values of T built in place, destroyed in reverse order: the
// per-call storage of an entry point's arguments, without allocation.
template <class T, std::size_t Cap>
class Fixed {
  public:
    Fixed() = default;
    Fixed(const Fixed&) = delete;
    Fixed& operator=(const Fixed&) = delete;
    ~Fixed() {
        while (n_ > 0) data()[--n_].~T();
    }
    template <class... A>
    T& emplace_back(A&&... a) {
        if (n_ == Cap) raise(RuntimeError(), "too many parameters for one entry point");
        T* t = new (data() + n_) T(std::forward<A>(a)...);
        ++n_;
        return *t;
    }
    T* data() { return reinterpret_cast<T*>(bytes_); }
    const T* data() const { return reinterpret_cast<const T*>(bytes_); }
    std::size_t size() const { return n_; }
    T& operator[](std::size_t k) { return data()[k]; }
    const T& operator[](std::size_t k) const { return data()[k]; }
    T& back() { return data()[n_ - 1]; }
    std::span<const T> span() const { return {data(), n_}; }

  private:
    alignas(T) unsigned char bytes_[Cap * sizeof(T)];
    std::size_t n_ = 0;
};

// The views of one entry point's call and the storage behind them.
class ViewStore {
  public:
    Views views() const {
        return {keys_.span(), data_.data(), scalar_keys_.span(), scalars_.data(), y_, n_, w_,
                pos_,         count_};
    }

  protected:
    Fixed<const char*, kMaxEntryParams> keys_, scalar_keys_;
    Fixed<void*, kMaxEntryParams> data_;
    Fixed<Scalar, kMaxEntryParams> scalars_;
    Fixed<BufferView, kMaxEntryParams> buffers_;
    const double* y_ = nullptr;
    std::int64_t n_ = 0, w_ = 0, pos_ = 0, count_ = 0;
};

// The arguments of an entry point over named state, taken and checked before
// any array is touched:
// - the float parameters converted, in parameter order;
// - every buffer in parameter order, a state key of the layout (or an alias
//   of one) with its declared element type and dimensions, any other name
//   but N, W, pos, count and the layout's scalars a float64 vector (x, out,
//   the second input);
// - with pos and count among the parameters, the window (rolling::
//   EntryChecks), then the layout's integer scalars, then each buffer against
//   the window in parameter order; without, N >= 0 and every buffer holding N
//   elements.
class BRINDLECAP_PY_API EntryViews : public ViewStore {
  public:
    EntryViews(const st::Layout& layout, std::span<const char* const> params, const EntryDecl& decl,
               const nb::handle* args);
    const double* x() const;
    double* out() const;
};

// The module-level entry point `name(<params>)` of the row `Fn`: arguments
// checked as EntryViews says, then the row without the interpreter lock on
// long rows. R is what it returns: void, or an integer type (0).
template <ViewsRowFn Fn, class R = void, std::size_t N>
void views_entry(nb::module_& m, const st::Layout& layout, const char* name,
                 const char* const (&params)[N], const EntryDecl& decl = {}) {
    static_assert(N <= kMaxEntryParams, "more parameters than an entry point holds");
    const st::Layout* l = &layout;
    def_entry(m, name, params, [l, params, decl](const std::array<nb::handle, N>& a) {
        const EntryViews e(*l, params, decl, a.data());
        const Views v = e.views();
        rolling::run_row_unlocked(v.n, [&] { Fn(v, e.x(), e.out()); });
        for (std::size_t k = 0; k < N; ++k)
            for (const char* unread : decl.unread)
                if (std::strcmp(params[k], unread) == 0) (void)elementwise::double_of(a[k]);
        if constexpr (!std::is_void_v<R>) return R(0);
    });
}

// ---------------------------------------------------------------- calls named once

// The call of call_named with the names resolved once, when a class is made,
// for a compute that makes it every row: a state key of `layout` gives the
// instance's attribute "_" + key (looked up by an interned name), a name
// among `aliases` the attribute of the key it stands for, any other name the
// value at its position among `given`, passed in that order to each call.
//
//   const sb::NamedCall call(kLayout, kEntryArgs, {"x", "out", "N", "W", "pos"});
//   call(entry, self, {x, output_buf, n, window, pos});
class NamedCall {
  public:
    NamedCall(const st::Layout& layout, std::span<const char* const> names,
              std::initializer_list<const char*> given, std::span<const Alias> aliases = {})
        : NamedCall(layout, names, std::span<const char* const>(given.begin(), given.size()),
                    aliases) {}
    NamedCall(const st::Layout& layout, std::span<const char* const> names,
              std::span<const char* const> given, std::span<const Alias> aliases = {}) {
        args_.reserve(names.size());
        for (const char* name : names) {
            Arg a;
            const char* key = name;
            bool aliased = false;
            for (const Alias& al : aliases) {
                if (std::strcmp(al.param, name) == 0) {
                    key = al.key;
                    aliased = true;
                }
            }
            if (aliased || st::find_array(layout, name) || st::find_scalar(layout, name)) {
                a.attr = nb::steal(PyUnicode_InternFromString(attr_of(key).c_str()));
                if (!a.attr.is_valid()) throw nb::python_error();
            } else {
                a.given = given.size();
                for (std::size_t k = 0; k < given.size(); ++k)
                    if (std::strcmp(given[k], name) == 0) a.given = k;
                if (a.given == given.size())
                    raise(RuntimeError(), Message() << "no value for " << name);
            }
            args_.push_back(std::move(a));
        }
        count_ = given.size();
    }

    // fn(<the arguments>) for instance `self`, `values` in the order of `given`.
    nb::object operator()(nb::handle fn, nb::handle self,
                          std::initializer_list<nb::handle> values) const {
        return call(fn, self, std::span<const nb::handle>(values.begin(), values.size()));
    }
    nb::object call(nb::handle fn, nb::handle self, std::span<const nb::handle> values) const {
        if (values.size() != count_) raise(RuntimeError(), "wrong number of values for a call");
        nb::object args = nb::steal(PyTuple_New((Py_ssize_t)args_.size()));
        if (!args.is_valid()) throw nb::python_error();
        for (std::size_t k = 0; k < args_.size(); ++k) {
            const Arg& a = args_[k];
            PyObject* v;
            if (a.attr.is_valid()) {
                v = PyObject_GetAttr(self.ptr(), a.attr.ptr());
                if (!v) throw nb::python_error();
            } else {
                nb::handle given = values[a.given];
                if (!given.is_valid()) raise(RuntimeError(), "a value of a call is missing");
                v = given.inc_ref().ptr();
            }
            PyTuple_SET_ITEM(args.ptr(), (Py_ssize_t)k, v);
        }
        PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }

  private:
    struct Arg {
        nb::object attr;        // the instance attribute, or
        std::size_t given = 0;  // the position of the value given
    };
    std::vector<Arg> args_;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------- constructor parameters

// A constructor parameter after (window, N_alloc) with its default: an
// integer, or None.
struct Defaulted {
    const char* name;
    long value = 0;
    bool none = false;
};

// A parameter of a table factory after (window, N_alloc), with its default.
struct FactoryParam {
    const char* name = nullptr;
    nb::object dflt;
};

namespace detail {
inline nb::object default_of(const Defaulted& d) {
    return d.none ? nb::none() : nb::object(nb::int_(d.value));
}
}  // namespace detail

// __init__(self, window, N_alloc, <params with their defaults>): `f` receives
// (self, window, N_alloc, the parameters in order as std::array<nb::handle, N>).
template <std::size_t N, class F>
nb::object init_method(nb::handle module, const char* qualname, const Defaulted (&params)[N], F f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return classes::method(
            module, qualname, "__init__",
            [f](nb::handle self, nb::handle window, nb::handle n_alloc,
                decltype((void)I, nb::handle())... a) {
                f(self, window, n_alloc, std::array<nb::handle, N>{a...});
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(),
            (nb::arg(params[I].name).none() = detail::default_of(params[I]))...);
    }(std::make_index_sequence<N>{});
}

// A family table factory(window, N_alloc, <params with their defaults>[,
// **kwargs]): the class make() returns, made with (window, N_alloc,
// <param>=<value>...); with `kwargs` any other keyword is taken and dropped.
// Every table factory of the streaming families is this one.
template <std::size_t N, class Make>
nb::object factory(Make make, const std::array<FactoryParam, N>& params, bool kwargs = true) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto call = [make, params](nb::handle window, nb::handle n_alloc,
                                   decltype((void)I, nb::handle())... a) -> nb::object {
            return make()(window, n_alloc, (nb::arg(params[I].name) = a)...);
        };
        if (!kwargs) {
            return nb::cpp_function(call, nb::arg("window").none(), nb::arg("N_alloc").none(),
                                    (nb::arg(params[I].name).none() = params[I].dflt)...);
        }
        return nb::cpp_function(
            [call](nb::handle window, nb::handle n_alloc, decltype((void)I, nb::handle())... a,
                   nb::kwargs) { return call(window, n_alloc, a...); },
            nb::arg("window").none(), nb::arg("N_alloc").none(),
            (nb::arg(params[I].name).none() = params[I].dflt)..., nb::arg("kwargs"));
    }(std::make_index_sequence<N>{});
}

// The factory of the class `cls` of `module`, looked up at each call.
template <std::size_t N = 0>
nb::object factory(nb::handle module, const char* cls,
                   const std::array<FactoryParam, N>& params = {}, bool kwargs = true) {
    return factory([mod = nb::borrow(module),
                    name = std::string(cls)] { return nb::getattr(mod, name.c_str()); },
                   params, kwargs);
}

// The same with the operator's own integer (or None) parameters.
template <std::size_t N>
nb::object factory(nb::handle module, const char* cls, const Defaulted (&params)[N]) {
    std::array<FactoryParam, N> p;
    for (std::size_t k = 0; k < N; ++k) p[k] = {params[k].name, detail::default_of(params[k])};
    return factory<N>(module, cls, p);
}

// The row step of a family whose entry points take the instance's state by
// name: `call` (given "x", "out", "N", "W", "pos"[, one more]) on the entry
// `entry` of `module`, with x the row's first argument, the output buffer,
// _n_alloc, the window, the slot (_head mod window) and `extra` when given;
// then the window advances (_head, _count) unless the entry returned a true
// status or raised. Returns the entry's status.
BRINDLECAP_PY_API nb::object named_row_step(nb::handle self, nb::handle args, nb::handle output_buf,
                                            const char* module, const char* entry,
                                            const NamedCall& call, nb::handle extra = nb::handle());

// __init__(self, window, N_alloc) of class `qualname` in module `m` (with
// `kwargs`, __init__(self, window, N_alloc, **kwargs), the further keywords
// passed on): the parent's, then the keys given allocated (see allocate).
BRINDLECAP_PY_API nb::object init_allocating(nb::module_& m, const char* qualname,
                                             nb::handle parent, const st::Layout& layout,
                                             std::span<const char* const> keys,
                                             bool kwargs = false);

// __init__(self, window, N_alloc, **kwargs) of the window base `qualname`:
// the window check and `next`'s __init__ (rolling::init_window_base), then
// the keys given allocated.
BRINDLECAP_PY_API nb::object window_init(nb::module_& m, const char* qualname, nb::handle next,
                                         const st::Layout& layout,
                                         std::span<const char* const> keys);

// _reset(self) of class `qualname`: the parent's, then the keys given
// returned to their fresh values (see reset).
BRINDLECAP_PY_API nb::object reset_after(nb::module_& m, const char* qualname, nb::handle parent,
                                         const st::Layout& layout,
                                         std::span<const char* const> keys);

// A family table entry whose factory (see factory) finds the class by its
// name in `module` at each call: factory(window, N_alloc[, <param>=<dflt>],
// **kwargs) -> <name>(window, N_alloc[, <param>=<value>]), and the schema. The
// names are kept, not copied: string literals or other static text.
BRINDLECAP_PY_API nb::dict named_entry(const char* module, const char* name, nb::handle schema,
                                       const char* param = nullptr, nb::handle dflt = nb::handle());

// The same entry for the class `cls` itself.
BRINDLECAP_PY_API nb::dict class_entry(nb::handle cls, nb::handle schema,
                                       const char* param = nullptr, nb::handle dflt = nb::handle());

// ---------------------------------------------------------------- growth by rows

// resize(self, new_N_alloc) of class `qualname` for state kept by column
// rows that the parent's resize does not grow (instrument-major (N, W)
// arrays, the lengths that go with them): growth is checked first (the
// usual ValueError otherwise), the arrays of `keys` grown by rows (a
// two-dimensional one to (new_N_alloc, window), a vector to new_N_alloc;
// old rows kept, new ones zero, element type kept), then the parent's resize
// runs and the grown arrays replace the old ones.
BRINDLECAP_PY_API nb::object resize_by_rows(nb::module_& m, const char* qualname, nb::handle parent,
                                            const st::Layout& layout,
                                            std::span<const char* const> keys);

// The buffer kind that holds a declared array's element type.
BRINDLECAP_PY_API BufferView::Kind buffer_kind(st::DType dtype);

// ---------------------------------------------------------------- class pieces

// batch_reference(self, data[, <second>=None]) of class `cls_name`: imports
// `<cls_name>_batch_reference` from `references` at each call (ImportError
// when it is missing) and returns what it returns for (self, data[, second]).
// Without `second` it is rolling::batch_reference_method.
BRINDLECAP_PY_API nb::object reference_method(nb::module_& m, const char* cls_name,
                                              const char* references, const char* second = nullptr);

// A parameter's schema entry: {"type": <type>, "min": <min>[, "max": <max>],
// "default": <dflt>}.
BRINDLECAP_PY_API nb::dict schema_entry(const char* type, nb::handle min, nb::handle dflt,
                                        nb::handle max = nb::handle());

// Whether `state` holds `key` (`key in state`).
BRINDLECAP_PY_API bool has_key(nb::handle state, const char* key);

// The state to restore when `state` may lack `key` (a state saved before the
// key was kept): the entries of self._STATE_KEYS taken from `state` (KeyError
// for a missing one), `key` given by `value` when that is set.
BRINDLECAP_PY_API nb::dict state_with(nb::handle self, nb::handle state, const char* key,
                                      nb::handle value);

// ---------------------------------------------------------------- rows over bound parameters

// The native kernel of views_kernel whose scalars are the kernel's own bound
// parameters rather than instance attributes read at each call: D.params
// places them in ViewsParams::scalars, in the order of D.scalars (the
// instance's attributes of those names are properties over them).
template <const ViewsDecl& D, ViewsRowFn... Fns>
const rotation::NativeKernel* bound_views_kernel() {
    return detail::views_native<D, true, Fns...>();
}

// The offset in ViewsParams of scalar `k`'s float, for a ParamDecl.
constexpr std::size_t bound_scalar(std::size_t k) {
    return offsetof(ViewsParams, scalars) + k * sizeof(Scalar) + offsetof(Scalar, f);
}

// ---------------------------------------------------------------- rows run from the instance

// The named state of an instance, for a row that a Python-level method runs:
// its window and capacity (window >= 1, _n_alloc >= 0), its counters (as
// rolling::check_counters checks them against the layout's head range; the
// slot is _head modulo the window), the arrays of
// `keys`, each checked against its declared element type and extents, and
// the integer attributes of `scalars` ("_" + key).
class BRINDLECAP_PY_API InstanceViews {
  public:
    InstanceViews(nb::handle self, const st::Layout& layout, std::span<const char* const> keys,
                  std::span<const char* const> scalars = {});
    Views views() const {
        return {keys_, data_.data(), scalar_keys_, scalars_.data(), nullptr, n, w, pos, count};
    }
    // _head + 1, and _count + 1 capped at the window.
    void advance() const;

    nb::handle self;
    std::int64_t w = 1, n = 0, head = 0, count = 0, pos = 0;

  private:
    std::vector<const char*> keys_, scalar_keys_;
    std::vector<void*> data_;
    std::vector<Scalar> scalars_;
    std::vector<rotation::KeepAlive> keep_;  // one per array, reserved up front
};

// A float64 row of an instance's call, `what` holding at least n values.
BRINDLECAP_PY_API BufferView instance_row(nb::handle o, const char* what, std::int64_t n);

// compute(self, args, nan_masks, combined_nan_mask, output_buf, N) of class
// `qualname` whose row is `rows` run in order over the instance's named state
// `keys` (see InstanceViews) on x = args[0] and output_buf, each holding
// _n_alloc values, then the window advanced. The spans are kept, not copied.
BRINDLECAP_PY_API nb::object views_compute(nb::module_& m, const char* qualname,
                                           const st::Layout& layout,
                                           std::span<const char* const> keys,
                                           std::span<const ViewsRowFn> rows);

// ---------------------------------------------------------------- entry points by position or name

// What an entry point over named state that takes (*args, **kwargs) reads
// beyond its buffers: integer codes (int32), and the buffers that hold one
// window (W values) rather than one row.
struct GatheredDecl {
    std::span<const char* const> codes = {};
    std::span<const char* const> window_rows = {};
};

// The arguments of such an entry point, by position or by name (see gather),
// in the order of `params`, taken and checked before any row runs: every
// buffer first (a state key of `layout` with its declared element type and
// dimensions, any other name a float64 vector), then the integers (N, W,
// pos, count, the layout's integer scalars and the codes) in order, then the
// window (N >= 0, 1 <= W, 0 <= pos < W, 0 <= count <= W, W * N within
// range; pos and count are 0 when not taken), then every buffer's length:
// W * N for a two-dimensional one, W for a window row, N for any other.
class BRINDLECAP_PY_API GatheredViews : public ViewStore {
  public:
    GatheredViews(const char* fname, const st::Layout& layout, std::span<const char* const> params,
                  const GatheredDecl& decl, nb::args args, nb::kwargs kwargs);
};

// The module-level entry point `name(*args, **kwargs)` of the row `row` over
// the parameters `params`: arguments checked as GatheredViews says, then the
// row on "x" and "out" (null when not taken) without the interpreter lock on
// long rows; returns 0. The names are kept, not copied.
BRINDLECAP_PY_API void gathered_entry(nb::module_& m, const st::Layout& layout, const char* name,
                                      std::span<const char* const> params, ViewsRowFn row,
                                      const GatheredDecl& decl = {});

// ---------------------------------------------------------------- name lists

// The names of a space-separated list ("x ring valid_ring N W"), in order,
// kept for the life of the process: a declaration may hold the span.
BRINDLECAP_PY_API std::span<const char* const> names(const char* spaced);

// ---------------------------------------------------------------- derived state

// set_state(self, state) of class `qualname` whose state keys `derived` are a
// function of the others (a sorted window of its ring): a state may leave
// them out (the instance's own then stand in for the check); every entry of
// _STATE_KEYS is checked before anything is written (the shared state code);
// then, when the class reports any derived key, its method `rebuild` derives
// them from the restored state, so that they never disagree with it.
BRINDLECAP_PY_API nb::object set_state_deriving(nb::module_& m, const char* qualname,
                                                std::span<const char* const> derived,
                                                const char* rebuild);

// ---------------------------------------------------------------- column counts

// The column count N of an entry point without a window, checked: N >= 0
// and every buffer given holding at least N elements (ValueError otherwise).
BRINDLECAP_PY_API std::int64_t columns_of(std::int64_t n,
                                          std::initializer_list<const BufferView*> buffers);

// ---------------------------------------------------------------- constructors from a parameter
// list

// How a constructor parameter after (window, N_alloc) is kept, on "_" + name.
enum class Kept {
    f64,    // float(value)
    i64,    // int(value)
    first,  // taken (stored parameter sets name it), the first parameter's value kept
};

// A constructor parameter: its name, how it is kept, its default (NaN: None)
// and, for a float, its schema's upper bound (NaN: none).
struct ArgParam {
    const char* name;
    Kept kept = Kept::f64;
    double dflt = __builtin_nan("");
    double max = __builtin_nan("");
};

// The default of `p` as its factory and schema give it: a float, an int or None.
BRINDLECAP_PY_API nb::object arg_default(const ArgParam& p);

// __init__(self, *args, **kwargs) of class `qualname`, taking window, N_alloc
// and `params` by position or keyword: a positional surplus, an unknown or
// repeated keyword and a missing window or N_alloc are TypeErrors worded as
// the interpreter words them ("__init__() takes at most 4 positional
// arguments"); then `init`(self, window, N_alloc, **`kwargs`); then each
// parameter kept as declared, its default when not given. The span is kept,
// not copied.
BRINDLECAP_PY_API nb::object args_init(nb::module_& m, const char* qualname, nb::handle init,
                                       std::span<const ArgParam> params,
                                       nb::handle kwargs = nb::handle());

// The window schema with an entry per parameter not kept as the first: a
// float from 0 (up to its max when set) or an integer from 1, with its
// default.
BRINDLECAP_PY_API nb::dict args_schema(std::span<const ArgParam> params);

// A table factory `lambda window, N_alloc, <param>=<default>...: <cls>(window,
// N_alloc, <param>=<param>...)` over the same parameters, made in the
// namespace of `m`, so the class is looked up by name at each call.
BRINDLECAP_PY_API nb::object lambda_factory(nb::module_& m, const char* cls,
                                            std::span<const ArgParam> params);

// ---------------------------------------------------------------- scratch rows

// A float64 work row an instance keeps beside its state (never reported):
// attribute `attr`, holding a window (Extent::window) or a row of columns
// (Extent::columns); its values are never read before a kernel writes them.
struct Scratch {
    const char* attr;
    st::Extent extent;
};

// __init__(self, window, N_alloc) of class `qualname`: `init`, then each
// scratch row made (numpy.empty) for that window and capacity.
BRINDLECAP_PY_API nb::object init_scratch(nb::module_& m, const char* qualname, nb::handle init,
                                          std::span<const Scratch> scratch);

// resize(self, new_N_alloc) of class `qualname`: `resize`, then each scratch
// row of columns made anew for the new capacity. The span is kept, not copied.
BRINDLECAP_PY_API nb::object resize_scratch(nb::module_& m, const char* qualname, nb::handle resize,
                                            std::span<const Scratch> scratch);

// ---------------------------------------------------------------- class namespaces

// The namespace of an operator class: _name (its name) and arity.
BRINDLECAP_PY_API nb::dict operator_ns(const char* name, int arity = 1);

// Method `name` of class `qualname` that runs the one of `parent` (looked up
// once, when the class is made), so that the class holds the method itself.
// Without `arg` it takes self alone and returns what the parent's returns;
// with it (set_state, resize) it takes that one argument and returns None.
BRINDLECAP_PY_API nb::object parent_method(nb::module_& m, const char* qualname, nb::handle parent,
                                           const char* name, const char* arg = nullptr);

// ---------------------------------------------------------------- window helpers

// Methods over the window of a ring family (ring, valid_ring, nobs, head and
// count), added to `ns` in the order named, for Python-level helpers:
// - "_masked_window": the ring with its cells not valid as NaN;
// - "_active_window(eff_count)": the ring's first eff_count rows (the ring
//   itself once eff_count reaches the window);
// - "_dense_active_window": (that active window, eff) when every column holds
//   eff = min(_count + 1, window) valid values, else (None, eff);
// - "_finalize": the window advanced (_head + 1, _count + 1 capped at it).
BRINDLECAP_PY_API void window_methods(nb::module_& m, const char* qualname, nb::dict ns,
                                      const st::Layout& layout,
                                      std::initializer_list<const char*> names);

// ---------------------------------------------------------------- several windows per instance

// A window-like integer (a second window, a span) checked as the window is:
// 1 <= value <= rolling::kMaxWindow, else the ValueError "<name> <value> out
// of valid range [1, <kMaxWindow>]".
BRINDLECAP_PY_API void check_bounded(nb::handle value, const char* name);

// The schema of an operator with the window and further integer parameters:
// {"window": {"type": "int", "min": 1, "max": kMaxWindow}}, then per
// parameter in order the same with its default, or for one whose default is
// None {"type": ["int", "null"], "default": None}.
BRINDLECAP_PY_API nb::dict bounded_schema(std::span<const Defaulted> params);

// A counter of a state that indexes another window than the instance's: a
// restored value is converted by int() and checked against the window held
// in the instance attribute named by `window` before any other entry is read
// (a slot of the window, below it: checked against window - 1).
struct WindowCounter {
    const char* key;
    st::Range range;
    const char* window;
    bool slot = false;
};

// One class level of a family whose arrays live on windows of their own
// (the level's state keys, "_" + key on the instance, after its parent's).
struct StateLevel {
    const st::Layout& layout;
    std::span<const char* const> keys;      // the level's own
    std::span<const char* const> restored;  // every key of the class, in order
    std::span<const WindowCounter> counters = {};
    std::span<const char* const> buffers = {};  // at the root: remade by resize
};

// get_state, set_state, _reset and resize of such a level, added to `ns`,
// with `parent` the level above (None at the root):
// - get_state: the parent's state (an empty one at the root) with the
//   level's keys added, arrays as copies and counters as they are;
// - set_state: every key of `restored` taken from the state (KeyError for a
//   missing one), the counters converted and checked, then the whole state
//   checked before anything is written (state::restore_keys);
// - _reset: the parent's, then the level's keys returned to their fresh
//   values;
// - resize(new_N_alloc): the parent's (at the root: growth checked, the
//   usual ValueError otherwise); the level's arrays grown by columns, old
//   columns kept and new ones zero, element type and rows kept; at the root
//   the buffers remade empty and _n_alloc set.
// The level is kept, not copied: a static.
BRINDLECAP_PY_API void level_state_methods(nb::module_& m, const char* qualname, nb::dict ns,
                                           nb::handle parent, const StateLevel& level);

// The capacity _n_alloc of `self` when `new_n` grows it, else the ValueError
// "resize() only supports growth. Current N_alloc=<old>, requested=<new>.".
BRINDLECAP_PY_API nb::object growth_checked(nb::handle self, nb::handle new_n);

// ---------------------------------------------------------------- entry points over plain buffers

// What a parameter of an entry point over plain buffers and numbers takes
// (the buffers first).
enum class Arg {
    f64,       // a float64 vector
    i64,       // an int64 vector
    f64_ring,  // a float64 array of two dimensions (window rows)
    u8_ring,   // a uint8 array of two dimensions
    i64_ring,  // an int64 array of two dimensions
    real,      // a float
    integer,   // an integer
    flag,      // a truth value, taken in its place among the buffers
    unread,    // anything, not converted: a parameter the row does not read,
               // or one the entry converts itself (raw) when its checks run
               // in another order than the parameters'
};

// A parameter: its name (the one a buffer's element-type error gives) and
// what it takes.
struct ArgDecl {
    const char* name;
    Arg kind;
};

// The parameter names of `decl`, in order (for call_named and the like).
template <std::size_t N>
constexpr std::array<const char*, N> arg_names(const ArgDecl (&decl)[N]) {
    std::array<const char*, N> names{};
    for (std::size_t k = 0; k < N; ++k) names[k] = decl[k].name;
    return names;
}

// ValueError "<label> holds <size> elements, fewer than <bound><len>" when
// `b` holds fewer than `len` elements (all axes counted).
BRINDLECAP_PY_API void need(const BufferView& b, std::int64_t len, const char* label,
                            const char* bound = "");

// The arguments of such an entry point, taken before any row runs: every
// buffer and flag in parameter order (a buffer's element type and dimensions
// checked, a flag's truth taken), then every number in parameter order.
// Indexed by parameter position. Made as a Taken<N>, which holds them.
class BRINDLECAP_PY_API TakenArgs {
  public:
    TakenArgs(const TakenArgs&) = delete;
    TakenArgs& operator=(const TakenArgs&) = delete;
    double* f64(std::size_t k) const { return buffers_[k].f64(); }
    std::int64_t* i64(std::size_t k) const { return buffers_[k].i64(); }
    std::uint8_t* u8(std::size_t k) const { return buffers_[k].u8(); }
    // Buffer k itself, for the checks over views (its size, a window's).
    const BufferView& view(std::size_t k) const { return buffers_[k]; }
    double real(std::size_t k) const { return numbers_[k].f; }
    std::int64_t integer(std::size_t k) const { return numbers_[k].i; }
    bool flag(std::size_t k) const { return numbers_[k].i != 0; }
    // Argument k as passed (borrowed for the call).
    nb::handle raw(std::size_t k) const { return args_[k]; }
    // streaming::need on buffer k.
    void need(std::size_t k, std::int64_t len, const char* label, const char* bound = "") const;

  protected:
    // `args` and `values` hold decl.size() entries, `views` room for as
    // many BufferViews, each made there in turn (`made` counts them, for
    // their destruction); all outlive the object (kept, not copied).
    TakenArgs(std::span<const ArgDecl> decl, const nb::handle* args, BufferView* views,
              std::size_t& made, Scalar* values);

  private:
    BufferView* buffers_;
    Scalar* numbers_;
    const nb::handle* args_;
};

namespace detail {
// Room for the views of N arguments, each made in place as it is taken (a
// buffer moved into place would cost a move and a destruction per buffer).
template <std::size_t N>
struct TakenStore {
    TakenStore() = default;
    TakenStore(const TakenStore&) = delete;
    TakenStore& operator=(const TakenStore&) = delete;
    ~TakenStore() {
        for (std::size_t k = 0; k < made; ++k) views()[k].~BufferView();
    }
    BufferView* views() { return std::launder(reinterpret_cast<BufferView*>(room)); }
    alignas(BufferView) unsigned char room[N * sizeof(BufferView)];
    std::size_t made = 0;
    std::array<Scalar, N> numbers;
};
}  // namespace detail

// The N arguments of one call (`args`, kept for the call) taken over `decl`,
// with their buffers and numbers held here, on the caller's stack: no
// allocation per call.
template <std::size_t N>
class Taken : private detail::TakenStore<N>, public TakenArgs {
  public:
    Taken(const ArgDecl* decl, const nb::handle* args)
        : TakenArgs({decl, N}, args, this->views(), this->made, this->numbers.data()) {}
};

// The entry point `name(<params>)` over `decl` (every parameter required,
// None accepted; the names are kept, not copied): `f` receives the
// arguments taken (TakenArgs) and returns the entry's result.
template <std::size_t N, class F>
void taken_entry(nb::module_& m, const char* name, const ArgDecl (&decl)[N], F f) {
    const ArgDecl* d = decl;
    detail::def_entry<N>(
        m, name, [d](std::size_t k) { return d[k].name; },
        [d, f](const std::array<nb::handle, N>& a) { return f(Taken<N>(d, a.data())); });
}

// The same entry point as `name(*args)`, the count of arguments checked
// first (TypeError "expected <N> arguments, got <k>").
template <std::size_t N, class F>
void taken_variadic(nb::module_& m, const char* name, const ArgDecl (&decl)[N], F f) {
    const ArgDecl* d = decl;
    m.def(
        name,
        [d, f](nb::args args) {
            if (args.size() != N) {
                raise(PyExc_TypeError, Message() << "expected " << (long long)N
                                                 << " arguments, got " << (long long)args.size());
            }
            std::array<nb::handle, N> a;
            for (std::size_t k = 0; k < N; ++k) a[k] = args[k];
            return f(Taken<N>(d, a.data()));
        },
        nb::arg("args"));
}

// ---------------------------------------------------------------- classes with public state

// A window's state kept in public attributes named as its keys and fixed by
// __slots__ (window, n_alloc, the arrays, head, count, the flag, the flagged
// arrays): arrays of `layout` (window rows, n_alloc columns, zero), the
// window counters head and count, and arrays kept only when the constructor
// flag is set (None otherwise), which the method `rebuild` derives from the
// others.
struct PublicState {
    const char* name;
    const st::Layout& layout;
    std::span<const char* const> arrays;  // always kept, in state order
    const char* flag;
    std::span<const char* const> flagged;
    const char* rebuild;
};

// The namespace of such a class, holding __slots__, __init__(window,
// N_alloc, <flag>=False), get_state (arrays as copies, then the counters,
// then the flagged arrays when kept), set_state (the counters checked by
// rolling::restored_counters and every array cast to the element type and
// broadcast to the shape of the one it replaces, all before the first
// write; flagged arrays restored when the state holds them all, else
// rebuilt), reset, and resize(new_N) (arrays grown by their columns, old
// ones kept and new ones zero). The caller adds its own methods and defines
// the class. The declaration is kept, not copied: a static.
BRINDLECAP_PY_API nb::dict public_state(nb::module_& m, const PublicState& c);

// ---------------------------------------------------------------- windows held by members

// get_state, set_state, _reset and resize, added to `ns`, of a class whose
// windows are member objects with states of their own (`members`, each on
// "_" + key):
// - get_state: {key: the member's get_state()} in order;
// - set_state: every member's entry taken first (KeyError for a missing
//   one), then each member's set_state in order, all or none: when one
//   refuses, the members before it are put back as they were;
// - _reset: every member's reset();
// - resize(new_N_alloc): growth checked (the usual ValueError otherwise),
//   every member's resize, then `buffers` remade empty and _n_alloc set.
// The spans are kept, not copied.
BRINDLECAP_PY_API void member_state_methods(nb::module_& m, const char* qualname, nb::dict ns,
                                            std::span<const char* const> members,
                                            std::span<const char* const> buffers);

// ---------------------------------------------------------------- growth by columns

// resize(self, new_N_alloc) of class `qualname` for arrays the parent's
// resize does not grow: the parent's resize first (its growth check), then
// each array of `keys` grown to new_N_alloc columns, its other extent kept
// (the window, or the rows of a line of its own length), the old columns
// kept and the new ones given the declared fill. Columns are the first axis
// of an instrument-major array (columns, window), the last of any other.
BRINDLECAP_PY_API nb::object resize_by_columns(nb::module_& m, const char* qualname,
                                               nb::handle parent, const st::Layout& layout,
                                               std::span<const char* const> keys);

// ---------------------------------------------------------------- delay lines

// A delay line: the last `lag` rows of an input, per column, in a ring of
// max(lag, 1) rows by _n_alloc columns (NaN where no row has been delayed
// yet) with its own head and count; its row count is the lag, not the
// window. The keys name the ring and its counters ("_" + key on the
// instance, key in a state).
struct DelayLine {
    const char* ring;
    const char* head;
    const char* count;
};

// The line of `lag` rows for `n_alloc` columns, empty.
BRINDLECAP_PY_API void delay_allocate(nb::handle self, const DelayLine& d, std::int64_t lag,
                                      nb::handle n_alloc);

// The row of `x` (n values, named `what` in errors) delayed by `lag` >= 1
// rows, as a new array (NaN until the line holds `lag` rows); `x` takes its
// place in the line, which advances. The ring is checked against (lag, n)
// first.
BRINDLECAP_PY_API nb::object delay_step(nb::handle self, const DelayLine& d, std::int64_t lag,
                                        nb::handle x, const char* what, std::int64_t n);

// The line's entries added to `state`: a copy of the ring and the counters.
BRINDLECAP_PY_API void delay_state(nb::handle self, const DelayLine& d, nb::dict state);

// A restore of the line from a state, in two steps so that nothing is
// written before every entry of the whole state is checked: the entries are
// read (the mapping's KeyError for a missing one), `check` stages the ring
// into a copy of the instance's (its shape is the instance's own, so a
// restored state cannot make a row index leave it) and checks the counters
// against `lag`, `commit` writes them.
class BRINDLECAP_PY_API DelayRestore {
  public:
    DelayRestore(nb::handle self, const DelayLine& d, nb::handle state);
    void check(std::int64_t lag);
    void commit() const;

  private:
    nb::handle self_;
    DelayLine d_;
    nb::object ring_, head_, count_, staged_;
    std::int64_t h_ = 0, c_ = 0;
};

// ---------------------------------------------------------------- int32 buffers

// A writable, C-contiguous, aligned buffer of 32-bit signed integers of
// `ndim` dimensions (the cursors of deques kept per column), held for the
// life of the view. Another element type or dimension count raises
// ValueError naming `what`.
class BRINDLECAP_PY_API Int32Buffer {
  public:
    Int32Buffer(nb::handle o, const char* what, int ndim = 1);
    Int32Buffer(const Int32Buffer&) = delete;
    Int32Buffer& operator=(const Int32Buffer&) = delete;
    ~Int32Buffer();
    std::int32_t* data() const { return static_cast<std::int32_t*>(view_.buf); }
    Py_ssize_t total() const { return view_.len / 4; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// ---------------------------------------------------------------- logged restore

// The state keys an instance's logged restore takes.
using KeysOf = nb::object (*)(nb::handle self);

// State methods over state::restore_logged (the keys `keys` gives, the
// warning `event` on the logger of `module`), added to `ns` in the order
// named: "set_state" (returns None) and "recover" (the checkpoint of _name
// read back: false when there is none or it is not a mapping; when the
// class's set_state is one made here, the logged restore's answer, else the
// subclass's set_state called and true).
BRINDLECAP_PY_API void logged_state_methods(nb::module_& m, const char* qualname, nb::dict ns,
                                            std::initializer_list<const char*> names, KeysOf keys,
                                            const char* module, const char* event);

// ---------------------------------------------------------------- columns resized

// `old` (an array, or what numpy.asarray takes) as a new array of element
// type `dtype` whose last axis holds new_n columns: the columns both hold
// kept, any others `fill`. A value without a length is the interpreter's
// TypeError.
BRINDLECAP_PY_API nb::object columns_resized(nb::handle old, nb::handle new_n, nb::handle fill,
                                             nb::handle dtype);

// ---------------------------------------------------------------- window rows that finish the row

// The row of a window operator done as the call's row in the same pass
// (ops::KernelIO::finish, rl::FinishedRow): the same statistics as its
// WindowRowFn, an infinite input missing and each output blanked as the
// protocol's finish would, to out and the copy.
template <std::size_t K, std::size_t E>
using FinishedWindowRowFn = void (*)(const rl::Window<K>&, const double* x, double* out,
                                     const Floats<E>& params, const rl::FinishedRow& row);

namespace detail {
template <std::size_t K, std::size_t E, WindowRowFn<K, E> Fn, FinishedWindowRowFn<K, E> Finished>
struct FinishingWindowRow : WindowRow<K, E, Fn> {
    static constexpr bool finishes_row = true;
    using Params = WindowParams<K, E>;
    static void run(const Params& p, const ops::KernelIO& io) noexcept {
        if (io.finish) {
            Finished(p.win, io.args[0], io.out, p.extra, rl::FinishedRow{io.combined, io.copy});
        } else {
            Fn(p.win, io.args[0], io.out, p.extra);
        }
    }
};
}  // namespace detail

// window_kernel for a row that can finish itself: the call protocol runs
// `Finished` where it lets the kernel finish the row, `Fn` otherwise.
template <std::size_t K, auto Fn, auto Finished, const Level& L, const RowMethod& R,
          const FloatParam* P = nullptr>
const rotation::NativeKernel* finishing_window_kernel() {
    constexpr std::size_t E = P ? 1 : 0;
    std::span<const rotation::ParamDecl> params;
    if constexpr (P != nullptr) params = detail::ParamDecls<K, P>::value;
    return rotation::native<detail::FinishingWindowRow<K, E, Fn, Finished>>(
        {nullptr, &detail::prepare<K, E, L>, false, false, params,
         &rolling::advance_window<K, Floats<E>>, R.stands_for, false,
         &rolling::step_window<K, Floats<E>>});
}

// ---------------------------------------------------------------- keyword constructors

// A constructor parameter: its name and its default (none given: required).
struct KeywordParam {
    const char* name;
    nb::object dflt = {};
};

namespace detail {
template <bool Required>
auto keyword_arg(const KeywordParam& p) {
    if constexpr (Required) {
        return nb::arg(p.name).none();
    } else {
        return nb::arg(p.name).none() = p.dflt;
    }
}
}  // namespace detail

// __init__(self, <params>, **kwargs) of class `qualname`, the first R
// parameters required and the others given their defaults, every one taken
// by position or by name and None accepted: `f` receives (self, the
// parameters in order as std::array<nb::handle, N>, the further keywords).
template <std::size_t R, std::size_t N, class F>
nb::object keyword_init(nb::handle module, const char* qualname, const KeywordParam (&params)[N],
                        F f) {
    static_assert(R <= N, "more required parameters than parameters");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return classes::method(
            module, qualname, "__init__",
            [f](nb::handle self, decltype((void)I, nb::handle())... a, nb::kwargs kwargs) {
                f(self, std::array<nb::handle, N>{a...}, kwargs);
            },
            detail::keyword_arg<(I < R)>(params[I])..., nb::arg("kwargs"));
    }(std::make_index_sequence<N>{});
}

// ---------------------------------------------------------------- state made on first use

// The state of a class whose per-instrument arrays wait for the first row
// when its constructor is given no column count: the keys in the order they
// are reported, arrays first (`arrays` of them), then counters; "_" + key on
// the instance.
struct LazyState {
    const st::Layout& layout;
    std::span<const char* const> keys;
    std::size_t arrays;
    std::span<const char* const> array_keys() const { return keys.first(arrays); }
};

// The state of a fresh instance: allocated (see allocate; `rows` the rows of
// a ring) when `n_alloc` is given and true, else every array None and every
// counter 0.
BRINDLECAP_PY_API void lazy_init(nb::handle self, const LazyState& s, nb::handle rows,
                                 nb::handle n_alloc);

// The data of the arrays of `s` for a row of n columns, in key order: made
// first (`rows` the rows of a ring) when the first is still None, then each
// checked against its declared element type and extents (see
// instance_data); held in `keep`.
BRINDLECAP_PY_API void lazy_data(PyObject* self, const LazyState& s, std::int64_t rows,
                                 std::int64_t n, void** data, rotation::KeepAlive& keep);

// The class tables of `s`, added to `ns`: _STATE_ITEMS, (key, attribute,
// dtype) per key (int for a counter), and with `resizes` _RESIZE_SPECS,
// (attribute, fill, dtype) per array.
BRINDLECAP_PY_API void lazy_tables(nb::dict ns, const LazyState& s, bool resizes);

// get_state(self) over the instance's _STATE_ITEMS: {key: the attribute, as
// a copy when it has one}.
BRINDLECAP_PY_API nb::object lazy_get_state(nb::module_& m, const char* qualname);

// resize(self, new_N_alloc) over the arrays of `s` (without `s`: over the
// instance's _RESIZE_SPECS, read at each call), an array not made yet left
// None: every array grown (see columns_resized; its fill in the new columns)
// before any replaces its old one, then _output_buf made anew and _n_alloc
// set.
BRINDLECAP_PY_API nb::object lazy_resize(nb::module_& m, const char* qualname,
                                         const LazyState* s = nullptr);

}  // namespace brindlecap::py::streaming
