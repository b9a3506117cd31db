// Windowed deviation and change rotations: the ring-buffer base shared by
// the module's windowed operators, mean and median absolute deviations from
// the window's mean or median, the absolute-to-mean ratio and the
// previous-change operators, with the module's family table. The kernels
// are the core's (ops/rolling/deviation.hpp); this file declares classes
// over them and checks every argument before a kernel runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlecap/core/ops/rolling/deviation.hpp"
#include "brindlecap/core/ops/state_layout.hpp"
#include "brindlecap/py/buffer.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/sorted_runs.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace rp = brindlecap::py::rolling;
namespace dv = brindlecap::ops::rolling::deviation;
namespace sr = brindlecap::py::sorted_runs;
namespace st = brindlecap::ops::state;
namespace sb = brindlecap::py::streaming;
namespace nb = nanobind;

namespace {

using bp::classes::const_property;
using bp::classes::define_class;
using rp::int64_attr;
using Views = sb::Views;

// Also passed to named_entry for each row of OW_ROTATIONS, so the table and the module agree on
// the path.
constexpr const char* kModule = "brindlecap.functions.rotations._kernels_02";
// Module that holds the batch references. The rolling-stat families fetch
// longitudinal_rolling_stat_batch_reference from it when batch_reference is called, not when this
// module is loaded.
constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.tandemscan";

constexpr const char* kDoc =
    "Longitudinal O(W) operations -- sub-family 6f.\n\n"
    "Absolute deviations: mean absolute deviation from the rolling mean and from the rolling "
    "median, median absolute deviation from the rolling mean and from the rolling median "
    "(classic MAD).\n"
    "Ratio: the absolute value of the current input over the window's mean absolute value.\n"
    "Mitigated O(1) change tracking: the value before the previous change, the rows since it "
    "and the delta from it.\n\n"
    "NaN rules: skip and renormalize over the valid samples of the window, with a floor of one "
    "valid sample; a missing current value gives NaN. The change-tracking operators freeze on "
    "NaN: a missing value changes neither the previous value nor the step count.";

// ------------------------------------------------------------------ state

constexpr st::Extent kW = st::Extent::window;
// Extents are symbolic: a declaration says window or columns, and the numbers come from the
// instance or the entry point's W and N. A rank 1 array is one number per column, and its second
// extent is only filler.
constexpr st::Extent kN = st::Extent::columns;
// Starting value of prev_value and last_change_value, so a column that has seen no change holds
// NaN rather than a zero that could pass for data.
constexpr double kNaNFill = __builtin_nan("");

// Name, type, rank, extents, permitted range and fill of every state array in the module.
// Operators pick arrays from here by name, so a name used in a key list below must exist in this
// table. ring and ring_t hold the same kind of data in opposite orders: (W, N) with one slot's
// columns side by side, and (N, W) with one column's slots side by side.
constexpr st::ArrayDecl kArrays[] = {
    {"ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"abs_ring", st::DType::f64, 2, {kW, kN}, st::Range::any, 0.0},
    {"valid_ring", st::DType::u8, 2, {kW, kN}, st::Range::flag, 0.0},
    {"running_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"running_sum_sq", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"running_sum_abs", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"lower_sum", st::DType::f64, 1, {kN, kN}, st::Range::any, 0.0},
    {"nobs", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"sorted_data", st::DType::f64, 2, {kN, kW}, st::Range::any, 0.0},
    {"sorted_lens", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"ring_t", st::DType::f64, 2, {kN, kW}, st::Range::any, 0.0},
    {"valid_ring_t", st::DType::u8, 2, {kN, kW}, st::Range::flag, 0.0},
    {"per_inst_count", st::DType::i64, 1, {kN, kN}, st::Range::up_to_window, 0.0},
    {"prev_value", st::DType::f64, 1, {kN, kN}, st::Range::any, kNaNFill},
    {"last_change_value", st::DType::f64, 1, {kN, kN}, st::Range::any, kNaNFill},
    {"last_change_timestep", st::DType::i64, 1, {kN, kN}, st::Range::any, -1.0},
    {"steps_since_change", st::DType::i64, 1, {kN, kN}, st::Range::any, 0.0},
};
// Integer counters of an instance. count stops at the window length, while head and
// current_timestep are only required not to be negative.
constexpr st::ScalarDecl kScalars[] = {{"head", st::Range::non_negative},
                                       {"count", st::Range::up_to_window},
                                       {"current_timestep", st::Range::non_negative}};
// The one layout behind every class and entry point here. It has static storage because classes
// are registered with its address.
const st::Layout kLayout{kArrays, kScalars};
// The window's counters, reported after an operator's arrays.
constexpr const char* kCounters[] = {"head", "count"};

// The sorted-window layout shared by the median-based operators and the
// rolling-stat window: ring, flags, running sum and sum of squares, count,
// sorted rows and their lengths (and the keys naming them).
constexpr const char* kSortedWindow[] = {"ring", "valid_ring",  "running_sum", "running_sum_sq",
                                         "nobs", "sorted_data", "sorted_lens"};
// The state kept by column rows, grown by resize before the base grows the rest.
constexpr const char* kSortedRows[] = {"sorted_data", "sorted_lens"};
// The classic MAD keeps its ring and flags by column too, so these join the sorted rows in the
// arrays its own resize must grow.
constexpr const char* kColumnRows[] = {"ring_t", "valid_ring_t", "sorted_data", "sorted_lens"};

// ------------------------------------------------------------------ rows

// Each row is written once over the named state: the module-level entry
// points run it on their arguments, the operators' compute on the instance.
dv::Ring ring_of(const Views& v) {
    // Positional initialisation: the order must follow the fields of dv::Ring. The pointers refer
    // to the caller's arrays, so a kernel that writes through them changes the state itself.
    return {v.f64("ring"),
            v.get<std::uint8_t>("valid_ring"),
            v.f64("running_sum"),
            v.get<std::int64_t>("nobs"),
            v.n,
            v.w,
            v.pos,
            v.count};
}

// Extends the ring with what the rolling statistics need. Callers may bind only the first five
// stat keys, in which case the sorted fields must not be read until RingSorted has pointed them at
// its own buffers.
dv::Stats stats_of(const Views& v) {
    return {ring_of(v), v.f64("running_sum_sq"), v.f64("sorted_data"),
            v.get<std::int64_t>("sorted_lens")};
}

// Names all five change arrays although some entry points bind fewer: the previous-value output,
// for example, passes neither prev_value nor steps_since_change. A change kernel may therefore
// rely only on the fields that its parameter string lists.
dv::Change change_of(const Views& v) {
    return {v.get<std::int64_t>("per_inst_count"), v.f64("prev_value"), v.f64("last_change_value"),
            v.get<std::int64_t>("last_change_timestep"), v.get<std::int64_t>("steps_since_change")};
}

// Number of valid entries at the front of each column's sorted row; cells beyond it are not part
// of the window.
std::int64_t* lens(const Views& v) { return v.get<std::int64_t>("sorted_lens"); }
// Step number as seen by the change kernels. Update and output of one step must both read it
// before _finalize adds one.
std::int64_t timestep(const Views& v) { return v.scalar("current_timestep").i; }

// Maps 0 to min, 1 to max and every other number, negative ones included, to median. A code of 7
// thus reads the median instead of being rejected.
dv::Stat ratio_code(std::int64_t code) {
    return code == 0 ? dv::Stat::min : code == 1 ? dv::Stat::max : dv::Stat::median;
}

// Codes 0 to 6 are cast straight to the enum, so they depend on its order. Anything else becomes
// none, 7 included: mean_delta_max_min is the eighth kind in range_named and is reached through
// mean_delta_range, which names it directly.
dv::Range range_code(std::int64_t code) {
    return code >= 0 && code <= 6 ? (dv::Range)code : dv::Range::none;
}

// Update half of a two-step row. The output pointer is unnamed because nothing is written there;
// it is kept so that all rows share the ViewsRowFn signature and can sit in the same tables.
void ring_update(const Views& v, const double* x, double*) { dv::ring_update(ring_of(v), x); }

// Ignores its output pointer, which is why _insert_current can pass null.
void stat_insert(const Views& v, const double* x, double*) { dv::stat_insert(stats_of(v), x); }

// Sorted insert for a window that needs the sum but not the sum of squares: it takes the plain
// ring and the sorted rows and never asks for running_sum_sq.
void sorted_insert_sum(const Views& v, const double* x, double*) {
    dv::sorted_insert_sum(ring_of(v), v.f64("sorted_data"), lens(v), x);
}

void ratio_full(const Views& v, const double* x, double* out) {
    dv::ratio_row(stats_of(v), ratio_code(v.scalar("stat_code").i), x, out);
}

void range_full(const Views& v, const double* x, double* out) {
    dv::range_row(stats_of(v), range_code(v.scalar("range_code").i), x, out);
}

// Fixes the kind in code, so it needs no range_code. It serves both as an entry point and as the
// only row of the mean_delta_max_min operator, hence it has to do the window update as well as the
// output.
void mean_delta_range(const Views& v, const double* x, double* out) {
    dv::range_row(stats_of(v), dv::Range::mean_delta_max_min, x, out);
}

// Reads nothing but the sorted rows, so they must already include the current sample. The code
// goes to the kernel as a plain number, without passing through ratio_code.
void sorted_output(const Views& v, const double*, double* out) {
    dv::sorted_output(v.f64("sorted_data"), lens(v), out, v.n, v.w, (int)v.scalar("stat_code").i);
}

// Output only: neither pos nor count is passed, so the ring, the counts and the sorted rows must
// already include the current sample. x is still needed, since a missing current value has to give
// NaN.
void mean_ad_median_output(const Views& v, const double* x, double* out) {
    dv::mean_ad_median_sorted_output(x, v.f64("ring"), v.get<std::uint8_t>("valid_ring"),
                                     v.get<std::int64_t>("nobs"), v.f64("sorted_data"), lens(v),
                                     out, v.n, v.w);
}

// Update and output in one call, which lets the operator bind a single row. lower_sum is one
// number per column carried from step to step, so it is allocated, reported and reset together
// with the window.
void mean_ad_median_full(const Views& v, const double* x, double* out) {
    dv::mean_ad_median_sorted_full(ring_of(v), v.f64("sorted_data"), lens(v), v.f64("lower_sum"), x,
                                   out);
}

// Takes the running sum and nobs for the mean and the sorted rows for the deviations, and never
// touches the ring. Run it after sorted_insert_sum, as the operator's row order does.
void median_ad_mean_output(const Views& v, const double* x, double* out) {
    dv::median_ad_mean_sorted_output(x, v.f64("running_sum"), v.get<std::int64_t>("nobs"),
                                     v.f64("sorted_data"), lens(v), out, v.n, v.w);
}

void mean_ad_mean_output(const Views& v, const double* x, double* out) {
    // Built only to fetch the fields by name; pos and count are not used, which is why the
    // matching entry point does not list them.
    const dv::Ring r = ring_of(v);
    dv::mean_ad_mean_output(x, r.ring, r.valid, r.sum, r.nobs, out, r.n, r.w);
}

// Variant that works in two scratch rows instead of keeping sorted rows. It is offered as an entry
// point, while the operator in kOwOps uses the sorted variant below.
void median_ad_median_full(const Views& v, const double* x, double* out) {
    dv::median_ad_median_full(x, v.f64("ring_t"), v.get<std::uint8_t>("valid_ring_t"),
                              v.get<std::int64_t>("nobs"), v.f64("scratch1"), v.f64("scratch2"),
                              out, v.n, v.w, v.pos, v.count);
}

// Keeps the sorted rows up to date from the column-major ring, so it needs no scratch but depends
// on sorted_data and sorted_lens matching ring_t at the start of the step.
void median_ad_median_sorted_full(const Views& v, const double* x, double* out) {
    dv::median_ad_median_sorted_full(x, v.f64("ring_t"), v.get<std::uint8_t>("valid_ring_t"),
                                     v.get<std::int64_t>("nobs"), v.f64("sorted_data"), lens(v),
                                     out, v.n, v.w, v.pos, v.count);
}

// Keeps a second ring of absolute values with its own running sum beside the plain one. With 3, a
// missing value and -6 in the window, the mean absolute value is 9 / 2 = 4.5, and a current -6
// gives 6 / 4.5, about 1.33.
void abs_div_mean_ratio(const Views& v, const double* x, double* out) {
    dv::abs_div_mean_ratio(ring_of(v), v.f64("abs_ring"), v.f64("running_sum_abs"), x, out);
}

// Ignores its output pointer: change_row passes null when it is only updating.
void change_update(const Views& v, const double* x, double*) {
    dv::change_update(change_of(v), x, v.n, v.w, timestep(v));
}

// The kind is a template argument, so each instance is an ordinary function that fits ViewsRowFn
// and can be stored in kEntries and kChangeOps. It reads the change state, so it belongs after
// change_update in the same step.
template <dv::ChangeOut kind>
void change_output(const Views& v, const double* x, double* out) {
    dv::change_output<kind>(change_of(v), x, out, v.n, v.w, timestep(v));
}

// ------------------------------------------------------------------ module-level entry points

// Each entry point's parameters, by position or by name: its buffers, named
// after the state keys they hold (x, out and the scratch rows aside), then
// N, W and the window's counters or the step counter, then a statistic's
// code.
constexpr const char* kCodes[] = {"stat_code", "range_code"};
// These names, like the two codes, are not in kLayout, so the parser of the parameter strings has
// to be told about them separately.
constexpr const char* kScratch[] = {"scratch1", "scratch2"};
constexpr sb::GatheredDecl kEntryDecl{kCodes, kScratch};

// A module-level function: its public name, the row it runs and its parameters.
struct EntryRow {
    const char* name;
    sb::ViewsRowFn row;
    // Names separated by spaces, in the order of positional arguments. The string must cover every
    // name that the row needs, and reordering it changes the call for users who pass arguments by
    // position.
    const char* params;
};

// Each string mirrors the lookups of its row. When a row starts to read another array or scalar,
// its name has to be added here as well as to the bound keys of any operator using that row.
constexpr EntryRow kEntries[] = {
    {"_dispatch_ring_update", &ring_update, "x ring valid_ring running_sum nobs N W pos count"},
    {"_dispatch_rolling_stat_sorted_insert", &stat_insert,
     "x ring valid_ring running_sum running_sum_sq nobs sorted_data sorted_lens N W pos count"},
    {"_dispatch_rolling_stat_sorted_insert_sum", &sorted_insert_sum,
     "x ring valid_ring running_sum nobs sorted_data sorted_lens N W pos count"},
    {"_dispatch_rolling_ratio_sorted_full", &ratio_full,
     "x ring valid_ring running_sum running_sum_sq nobs sorted_data sorted_lens out N W pos count "
     "stat_code"},
    {"_dispatch_rolling_range_sorted_full", &range_full,
     "x ring valid_ring running_sum running_sum_sq nobs sorted_data sorted_lens out N W pos count "
     "range_code"},
    {"_dispatch_rolling_stat_sorted_output", &sorted_output,
     "sorted_data sorted_lens out N W stat_code"},
    {"_dispatch_rolling_mean_delta_max_min_range", &mean_delta_range,
     "x ring valid_ring running_sum running_sum_sq nobs sorted_data sorted_lens out N W pos count"},
    {"_dispatch_mean_ad_median_sorted_output", &mean_ad_median_output,
     "x ring valid_ring nobs sorted_data sorted_lens out N W"},
    {"_dispatch_mean_ad_median_sorted_full", &mean_ad_median_full,
     "x ring valid_ring running_sum nobs sorted_data sorted_lens lower_sum out N W pos count"},
    {"_dispatch_median_ad_mean_sorted_output", &median_ad_mean_output,
     "x running_sum nobs sorted_data sorted_lens out N W"},
    {"_dispatch_mean_ad_mean_output", &mean_ad_mean_output,
     "x ring valid_ring running_sum nobs out N W"},
    {"_dispatch_median_ad_median_full", &median_ad_median_full,
     "x ring_t valid_ring_t nobs scratch1 scratch2 out N W pos count"},
    {"_dispatch_median_ad_median_sorted_full", &median_ad_median_sorted_full,
     "x ring_t valid_ring_t nobs sorted_data sorted_lens out N W pos count"},
    {"_dispatch_abs_div_mean_ratio", &abs_div_mean_ratio,
     "x ring abs_ring valid_ring running_sum running_sum_abs nobs out N W pos count"},
    {"_dispatch_change_tracking_update", &change_update,
     "x per_inst_count prev_value last_change_value last_change_timestep steps_since_change N W "
     "current_timestep"},
    {"_dispatch_prev_change_value_output", &change_output<dv::ChangeOut::value>,
     "x per_inst_count last_change_value last_change_timestep out N W current_timestep"},
    {"_dispatch_timesteps_from_prev_change_output", &change_output<dv::ChangeOut::timesteps>,
     "x per_inst_count last_change_timestep steps_since_change out N W current_timestep"},
    {"_dispatch_prev_change_delta_output", &change_output<dv::ChangeOut::delta>,
     "x per_inst_count last_change_value last_change_timestep out N W current_timestep"},
};

// ------------------------------------------------------------------ classes

// Column i's valid values in the slot-major ring, sorted, into `row`;
// returns how many there are.
std::int64_t sort_column(const dv::Ring& r, std::int64_t i, double* row) {
    // sorted_insert advances len itself, so it always equals the number of values placed so far.
    std::int64_t len = 0;
    // Column i occupies every N-th cell. With N = 2 and W = 3, column 1 is read from cells 1, 3
    // and 5; if these hold 5, an invalid cell and 2, the row becomes 2, 5 and the result is 2.
    for (std::int64_t j = 0; j < r.w; ++j)
        if (r.valid[j * r.n + i]) dv::sorted_insert(row, len, r.w, r.ring[j * r.n + i]);
    return len;
}

// Each column's valid ring values, sorted, into the sorted window: from the
// slot-major (W, N) ring (when the instance has one) or, `by_columns`, from
// the instrument-major (N, W) one.
template <bool by_columns>
void rebuild_sorted(nb::handle self) {
    // The positions matter: keys[0] and keys[1] are read below as the ring and its flags,
    // whichever orientation is chosen.
    static constexpr const char* keys[] = {by_columns ? "ring_t" : "ring",
                                           by_columns ? "valid_ring_t" : "valid_ring",
                                           "sorted_data", "sorted_lens"};
    // Every class under _OwBase inherits the slot-major version, including those with no sorted
    // rows or no ring at all, such as the change-tracking ones. For them there is nothing to
    // derive, so the call returns without an error.
    if (!by_columns)
        for (const char* k : {"_sorted_data", "_sorted_lens", "_ring", "_valid_ring"})
            if (!nb::hasattr(self, k)) return;
    // Views straight into the instance's arrays: what is written through them below is the
    // restored state.
    const sb::InstanceViews in(self, kLayout, keys);
    const Views v = in.views();
    const double* ring = v.f64(keys[0]);
    const std::uint8_t* valid = v.get<std::uint8_t>(keys[1]);
    // Strides that let one loop serve both orientations. With N = 3 and W = 4, slot 2 of column 1
    // is cell 2 * 3 + 1 = 7 in the slot-major ring and cell 2 * 1 + 1 * 4 = 6 in the column-major
    // one.
    const std::int64_t at_slot = by_columns ? 1 : in.n, at_column = by_columns ? in.w : 1;
    // The row is built aside first, so the stored one can still be compared with it before being
    // overwritten. The buffer is shared by all columns; len restarts at zero, so leftovers from
    // the previous column are never read.
    std::vector<double> fresh((std::size_t)in.w);
    for (std::int64_t i = 0; i < in.n; ++i) {
        std::int64_t len = 0;
        for (std::int64_t j = 0; j < in.w; ++j) {
            const std::int64_t at = j * at_slot + i * at_column;
            // The flag alone decides whether a slot counts. Whatever number lies in an invalid
            // slot is left out.
            if (valid[at]) dv::sorted_insert(fresh.data(), len, in.w, ring[at]);
        }
        // From the slot-major ring, a window that already holds these values
        // is kept as it stands (see sorted_runs::same_numbers): a restored
        // operator then continues bit for bit, zeros' signs included.
        double* row = v.f64("sorted_data") + i * in.w;
        // A reference, not a copy: the comparison reads the stored length through it and the
        // assignment at the end of the loop writes the new one back.
        std::int64_t& held = lens(v)[i];
        if (!by_columns && sr::same_numbers(row, held, fresh.data(), len)) continue;
        // Cells past the new length are cleared, so nothing from the old window stays behind. With
        // W = 4 and the values 2 and 5, the row becomes 2, 5, 0, 0.
        for (std::int64_t k = 0; k < in.w; ++k) row[k] = k < len ? fresh[(std::size_t)k] : 0.0;
        held = len;
    }
}

// Builds _OwBase, the parent of every operator here: counters, state access, checkpointing, reset
// and resize. Its key tuples are empty; operators and the intermediate bases supply their own,
// which is how the shared methods learn what an instance holds.
nb::object ow_base(nb::module_& m) {
    const char* q = "_OwBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = nb::tuple();
    ns["_ARRAY_KEYS"] = nb::tuple();
    ns["_CORE_ARRAY_KEYS"] = nb::tuple();
    // The window's counters: set by __init__ after the window check, zeroed by _reset.
    ns["__init__"] = sb::window_init(m, q, ew::rotation_base(), kLayout, kCounters);
    sb::state_methods(m, q, ns, {"stateful"});
    // One valid sample is enough by default. The change-tracking base and the std ratio raise this
    // to two.
    ns["min_periods"] = const_property(m, q, "min_periods", 1);
    sb::state_methods(m, q, ns, {"get_state"});
    // A sorted window is always derived from the restored ring: it is a
    // function of the ring, and one that disagreed with it would give wrong
    // statistics for as long as its values stayed.
    ns["set_state"] = sb::set_state_deriving(m, q, kSortedRows, "_rebuild_sorted_window");
    // Registered under the name that set_state was given above, so a subclass can swap the
    // derivation by defining the same method, as the classic MAD does.
    ns["_rebuild_sorted_window"] =
        ew::method(m, q, "_rebuild_sorted_window", &rebuild_sorted<false>);
    sb::state_methods(m, q, ns, {"checkpoint", "recover"});
    ns["_reset"] =
        ew::method(m, q, "_reset", [](nb::handle self) { sb::reset(self, kLayout, kCounters); });
    ns["resize"] = ew::method(
        m, q, "resize",
        [](nb::handle self, nb::handle n) {
            // The state is resized first; then the output buffer is filled with NaN, so that no
            // column shows a result computed before the resize.
            bp::state::resize(self, n);
            nb::getattr(self, "_output_buf").attr("fill")(bp::numpy().attr("nan"));
        },
        nb::arg("new_N_alloc").none());
    nb::object cls =
        define_class(m, q, ew::rotation_base(), ns, "Base for O(W) rotations with ring buffer.");
    // Ties the class to the layout by address, which is valid because kLayout lives as long as the
    // module.
    bp::state::register_layout(cls, &kLayout);
    return cls;
}

// ------------------------------------------------------------------ operators

// The classic MAD's scratch rows, its own state methods and its rebuild.
void classic_mad_more(nb::module_& m, const char* name, nb::handle base, nb::dict ns) {
    // Two rows of window length for each instance. They are working space and do not appear in the
    // operator's state keys.
    static constexpr sb::Scratch scratch[] = {{"_scratch1", kW}, {"_scratch2", kW}};
    // Wraps the __init__ that ow_operator has already stored, so this function must run after that
    // assignment; called earlier, it would find no constructor to extend.
    ns["__init__"] = sb::init_scratch(m, name, ns["__init__"], scratch);
    ns["get_state"] = sb::parent_method(m, name, base, "get_state");
    ns["set_state"] = sb::parent_method(m, name, base, "set_state", "state");
    ns["_rebuild_sorted_window"] =
        ew::method(m, name, "_rebuild_sorted_window", &rebuild_sorted<true>);
}

// An operator on the window base: the arrays it allocates in __init__ and
// refills in _reset (in that order), the keys it reports and its _ARRAY_KEYS,
// the arrays its row reads and the row, the arrays kept by column rows that
// its resize grows before the base grows the rest (or the slot-major ones it
// grows by columns after), its docstring and what it adds to its class
// beyond these.
struct OwOp {
    // The text fields from arrays to bound are lists of names separated by spaces, split by
    // sb::names when the class is built.
    const char* name;
    const char* arrays;
    const char* state_keys;
    // Leaves out the arrays that by_rows or by_columns takes care of: sorted_data and sorted_lens
    // are absent for the median operators, and abs_ring for the ratio.
    const char* array_keys;
    const char* bound;
    // Run in order on the same input: first the update, then the output. The second is null when
    // one row does both.
    sb::ViewsRowFn rows[2];
    std::span<const char* const> by_rows;
    const char* doc;
    // Null for an operator that adds nothing. It runs last, so it can wrap or replace any method
    // already in the namespace.
    void (*more)(nb::module_&, const char* name, nb::handle base, nb::dict ns) = nullptr;
    std::span<const char* const> by_columns = {};
};

// abs_ring has the (W, N) shape, so new columns widen every slot instead of adding rows at the
// end.
constexpr const char* kAbsRing[] = {"abs_ring"};

// The four deviations differ on the same window. For 1, 2, 6 the mean is 3 and the median 2. Mean
// deviation from the mean is (2 + 1 + 3) / 3 = 2, and from the median (1 + 0 + 4) / 3, about 1.67.
// The median deviation from the mean is 2, and from the median 1. The entries follow this order,
// with the absolute ratio last.
const OwOp kOwOps[] = {
    {"longitudinal_tandemscan_294464",
     "ring valid_ring running_sum nobs",
     "ring valid_ring running_sum nobs head count",
     "ring valid_ring running_sum nobs",
     "ring valid_ring running_sum nobs",
     {&ring_update, &mean_ad_mean_output},
     {},
     "Mean absolute deviation from rolling mean. O(W) scan per step."},
    {"longitudinal_tandemscan_c293b0",
     "ring valid_ring running_sum running_sum_sq nobs sorted_data sorted_lens lower_sum",
     "ring valid_ring running_sum running_sum_sq nobs sorted_data sorted_lens lower_sum head count",
     "ring valid_ring running_sum running_sum_sq nobs lower_sum",
     "ring valid_ring running_sum nobs sorted_data sorted_lens lower_sum",
     {&mean_ad_median_full},
     kSortedRows,
     "Mean absolute deviation from rolling median.\n"
     "    O(W) deviation scan + numpy vectorized sort for median.\n"
     "    "},
    {"longitudinal_tandemscan_a52cb7",
     "ring valid_ring running_sum running_sum_sq nobs sorted_data sorted_lens",
     "ring valid_ring running_sum running_sum_sq nobs sorted_data sorted_lens head count",
     "ring valid_ring running_sum running_sum_sq nobs",
     "ring valid_ring running_sum nobs sorted_data sorted_lens",
     {&sorted_insert_sum, &median_ad_mean_output},
     kSortedRows,
     "Median of absolute deviations from rolling mean. O(W log W) per step."},
    {"longitudinal_tandemscan_87599a",
     "ring_t valid_ring_t nobs sorted_data sorted_lens",
     "ring_t valid_ring_t nobs sorted_data sorted_lens head count",
     "nobs",
     "ring_t valid_ring_t nobs sorted_data sorted_lens",
     {&median_ad_median_sorted_full},
     kColumnRows,
     "Median of absolute deviations from rolling median (classic MAD).\n"
     "\n"
     "    The ring is kept instrument-major, (N, W): each instrument's ring cells,\n"
     "    validity flags and sorted values are contiguous; the sorted window is\n"
     "    kept by binary insertion and removal.\n"
     "    ",
     &classic_mad_more},
    // Allocated in this order; abs_ring is reported last, after the counters.
    {"longitudinal_tandemscan_f92898",
     "ring abs_ring valid_ring running_sum running_sum_abs nobs",
     "ring valid_ring running_sum running_sum_abs nobs head count abs_ring",
     "ring valid_ring running_sum running_sum_abs nobs",
     "ring valid_ring running_sum nobs abs_ring running_sum_abs",
     {&abs_div_mean_ratio},
     {},
     "sum(|x|) / mean over window W. O(1) via running_sum + running_sum_abs.\n"
     "    Output: abs(current) / mean(abs(x_valid)).\n"
     "    NaN if mean_abs == 0, nobs < 1, or current x\n"
     "    is NaN.",
     nullptr,
     kAbsRing},
};

// Turns one table entry into a class. The namespace is filled completely before define_class, and
// later assignments to the same key replace earlier ones.
nb::object ow_operator(nb::module_& m, nb::handle base, const OwOp& op) {
    // The same list goes to __init__ and _reset, so a reset refills exactly what the constructor
    // allocated.
    const std::span<const char* const> arrays = sb::names(op.arrays);
    nb::dict ns = sb::operator_ns(op.name);
    ns["_STATE_KEYS"] = sb::key_tuple({sb::names(op.state_keys)});
    ns["_ARRAY_KEYS"] = sb::key_tuple({sb::names(op.array_keys)});
    ns["__init__"] = sb::init_allocating(m, op.name, base, kLayout, arrays);
    // Only the names in bound reach the rows, so this list must cover every array that either row
    // reads.
    ns["compute"] = sb::views_compute(m, op.name, kLayout, sb::names(op.bound),
                                      std::span(op.rows, op.rows[1] ? 2 : 1));
    ns["batch_reference"] = rp::batch_reference_method(m, op.name, kReferences);
    ns["_reset"] = sb::reset_after(m, op.name, base, kLayout, arrays);
    // With neither list set, the class inherits the resize of _OwBase. Each operator in the table
    // sets at most one of them; if both were set, the by_columns version would replace the other.
    if (!op.by_rows.empty())
        ns["resize"] = sb::resize_by_rows(m, op.name, base, kLayout, op.by_rows);
    if (!op.by_columns.empty())
        ns["resize"] = sb::resize_by_columns(m, op.name, base, kLayout, op.by_columns);
    // Comes after all other assignments because classic_mad_more reads back the __init__ stored
    // above.
    if (op.more) op.more(m, op.name, base, ns);
    return define_class(m, op.name, base, ns, op.doc);
}

// ------------------------------------------------------------------ rolling ratios and ranges

bool maintains_sorted(nb::handle self) {
    // A class attribute read through the instance: False on the shared base, True on operators
    // that ask for sorted rows. It must not change in mid-stream, since the rows are only bound to
    // the update while it is true.
    return bp::truthy(nb::getattr(self, "_maintain_sorted_window"));
}

// The rolling-stat window's arrays; the sorted rows (the last two) only when
// the class keeps them.
constexpr const char* kStatKeys[] = {"ring",           "valid_ring",  "running_sum", "nobs",
                                     "running_sum_sq", "sorted_data", "sorted_lens"};

// Relies on the sorted rows being the last two of kStatKeys. A new key has to go before them, and
// the 5 has to grow with it.
sb::InstanceViews stat_views(nb::handle self, bool sorted) {
    return {self, kLayout, sorted ? std::span(kStatKeys) : std::span(kStatKeys).first(5)};
}

// The position in the list is cast to the enum, so the list must keep the order of dv::Stat. An
// unknown name gives none, which is what a range kind such as max_min yields here.
dv::Stat stat_named(const std::string& name) {
    static const char* const stats[] = {"mean", "sum", "std", "min", "max", "median"};
    for (int k = 0; k < 6; ++k)
        if (name == stats[k]) return (dv::Stat)k;
    return dv::Stat::none;
}

// Follows the same rule for dv::Range: positions 0 to 7 are the enum values. mean_max, for
// instance, is position 1.
dv::Range range_named(const std::string& name) {
    static const char* const kinds[] = {"max_min",
                                        "mean_max",
                                        "mean_min",
                                        "min_median",
                                        "median_max",
                                        "median_mean",
                                        "min_max_sum_delta_input",
                                        "mean_delta_max_min"};
    for (int k = 0; k < 8; ++k)
        if (name == kinds[k]) return (dv::Range)k;
    return dv::Range::none;
}

// Tells which statistics need the values in order. The others can be read from the running sums
// and counts, so their classes can skip the cost of keeping sorted rows.
bool is_order(dv::Stat s) {
    return s == dv::Stat::min || s == dv::Stat::max || s == dv::Stat::median;
}

// Order statistics of each column's valid ring values, for a window that
// keeps no sorted rows: the values gathered and sorted, then the same
// reading as from a sorted row.
struct RingSorted {
    // N rows of W values, with row i starting at i * W as in the state's sorted_data, so the
    // kernels read both alike.
    std::vector<double> rows;
    // Number of values used at the front of each row.
    std::vector<std::int64_t> lens;
    // Gathers every column and then redirects the caller's Stats to these buffers. The object must
    // therefore outlive every later read of s.sorted and s.lens; both users keep it in an optional
    // declared in the scope where the kernel runs.
    RingSorted(dv::Stats& s) : rows((std::size_t)(s.r.n * s.r.w)), lens((std::size_t)s.r.n) {
        for (std::int64_t i = 0; i < s.r.n; ++i)
            lens[(std::size_t)i] = sort_column(s.r, i, rows.data() + i * s.r.w);
        s.sorted = rows.data();
        s.lens = lens.data();
    }
};

// Reads one statistic of the window as it stands, without inserting a sample or moving the
// counters.
nb::object compute_stat(nb::handle self, const std::string& name) {
    const dv::Stat stat = stat_named(name);
    // Returns the instance's own array instead of a new one as in the other cases, so a caller
    // that keeps the result shares it with the operator.
    if (stat == dv::Stat::sum) return nb::getattr(self, "_running_sum");
    const bool sorted = maintains_sorted(self);
    const sb::InstanceViews in = stat_views(self, sorted);
    nb::object out = bp::np::empty_f64((Py_ssize_t)in.n);
    double* o = bp::np::f64_data(out);
    dv::Stats s = stats_of(in.views());
    std::optional<RingSorted> from_ring;
    // Only an order statistic without stored rows pays for sorting. The optional lives until the
    // function returns, so the loop below can read through the pointers it has set.
    if (is_order(stat) && !sorted) from_ring.emplace(s);
    for (std::int64_t i = 0; i < s.r.n; ++i) o[i] = dv::stat_of(s, stat, i);
    return out;
}

// Parent of the ratio and range families. The sorted arrays are allocated, reported and reset for
// every class below it, but they are bound to the kernels only when _maintain_sorted_window is
// true.
nb::object stat_base(nb::module_& m, nb::handle base) {
    const char* q = "_RollingStatWindowBase";
    nb::dict ns;
    ns["_maintain_sorted_window"] = false;
    ns["_STATE_KEYS"] = sb::key_tuple({kSortedWindow, kCounters});
    // The first five keys, without the sorted rows: resize_by_rows grows those separately.
    ns["_ARRAY_KEYS"] = sb::key_tuple({std::span(kSortedWindow).first(5)});
    // One number per column, used by _compute_sorted_stat as its output row.
    static constexpr sb::Scratch scratch[] = {{"_stat_scratch", kN}};
    ns["__init__"] =
        sb::init_scratch(m, q, sb::init_allocating(m, q, base, kLayout, kSortedWindow), scratch);
    ns["_insert_current"] = ew::method(
        m, q, "_insert_current",
        [](nb::handle self, nb::handle x) {
            // Inserts a sample but does not advance the counters; that is left to _finalize. All
            // Python objects are turned into views before the row starts, so the lambda works on
            // raw buffers only.
            const sb::InstanceViews in = stat_views(self, maintains_sorted(self));
            const bp::BufferView vx = sb::instance_row(x, "x", in.n);
            rp::run_row_unlocked(in.n, [&] { stat_insert(in.views(), vx.f64(), nullptr); });
            return 0;
        },
        nb::arg("x").none());
    ns["_compute_sorted_stat"] = ew::method(
        m, q, "_compute_sorted_stat",
        [](nb::handle self, nb::handle stat_name) {
            // Binds only the sorted rows, so the answer is right only for a class that maintains
            // them.
            const sb::InstanceViews in(self, kLayout, kSortedRows);
            const std::string name = nb::borrow<nb::str>(nb::str(stat_name)).c_str();
            // Uses the numbering of ratio_code: min is 0, max is 1, and any other name is read as
            // median.
            const int code = name == "min" ? 0 : name == "max" ? 1 : 2;
            // Stays in scope until the function returns, covering the use of the raw scratch
            // pointer taken next.
            rot::KeepAlive keep;
            double* scratch = (double*)rp::instance_array(self.ptr(), "_stat_scratch",
                                                          st::DType::f64, -1, in.n, keep);
            dv::sorted_output(in.views().f64("sorted_data"), lens(in.views()), scratch, in.n, in.w,
                              code);
            // Returns a copy because the next call overwrites the scratch row; without it, an
            // earlier result would change under its holder.
            return nb::getattr(self, "_stat_scratch").attr("copy")();
        },
        nb::arg("stat_name").none());
    sb::window_methods(m, q, ns, kLayout,
                       {"_masked_window", "_active_window", "_dense_active_window", "_finalize"});
    ns["_reset"] = sb::reset_after(m, q, base, kLayout, kSortedWindow);
    // Two layers around the parent's resize: the sorted rows are handled by the inner one, and the
    // per-column scratch by the outer one, since its length follows the number of columns.
    ns["resize"] =
        sb::resize_scratch(m, q, sb::resize_by_rows(m, q, base, kLayout, kSortedRows), scratch);
    ns["_compute_stat"] = ew::method(
        m, q, "_compute_stat",
        [](nb::handle self, nb::handle stat_name) {
            // Any object is turned into text first, and the characters are copied into a
            // std::string for the call, so the temporary Python string need not outlive it.
            return compute_stat(self, nb::borrow<nb::str>(nb::str(stat_name)).c_str());
        },
        nb::arg("stat_name").none());
    return define_class(m, q, base, ns,
                        "Shared rolling-stat window for research ratio/range helpers.");
}

// An operator of such a family: its statistic, whether it keeps the sorted
// rows, its min_periods (0: inherited) and, for one that computes its row
// itself, that row.
struct StatOp {
    // Public name of the class, also its key in OW_ROTATIONS.
    const char* name;
    // Value stored in the family's attribute; it must be a name that stat_named or range_named
    // knows.
    const char* value;
    bool sorted;
    // Zero is a marker, not a limit: no property is defined and the parent's value of 1 applies.
    int min_periods = 0;
    // When set, these rows replace the shared compute of the family for this one operator.
    std::span<const sb::ViewsRowFn> own_row = {};
};

// A ratio or range family under the rolling-stat window: the class attribute
// naming its statistic (`attr`, by default `dflt`), the reference kind
// ("ratio": x over a statistic; "range": a spread of the sorted window) and
// its operators.
struct StatFamily {
    const char* name;
    const char* attr;
    const char* dflt;
    // Used twice: stat_row compares it to choose the branch, and batch_reference passes it on, so
    // both sides must know the same two words.
    const char* kind;
    std::span<const StatOp> ops;
};

// One row of a ratio or range operator: the window update, then the output
// of every column; order statistics from the sorted rows when the class
// keeps them, else gathered from the ring after the update.
nb::object stat_row(nb::handle self, nb::handle args, nb::handle output_buf, const StatFamily& f) {
    // Compares the text, not the pointer, so the result does not depend on how the literals are
    // stored.
    const bool range = std::strcmp(f.kind, "range") == 0;
    const std::string name = sb::text_of(nb::getattr(self, f.attr));
    // The attribute is looked up in both lists, but only the result that belongs to the family is
    // used; the other is normally none.
    const dv::Stat stat = stat_named(name);
    const dv::Range kind = range_named(name);
    nb::object x = ew::item(args, 0);
    const bool sorted = maintains_sorted(self);
    // The views of the state, input and output are all made before the kernel starts, so an
    // argument refused here leaves the window untouched.
    const sb::InstanceViews in = stat_views(self, sorted);
    const bp::BufferView vx = sb::instance_row(x, "x", in.n);
    const bp::BufferView vo = sb::instance_row(output_buf, "output_buf", in.n);
    // For a range family, stat is none and is_order is false, so range has to be tested on its own
    // to make the gathering happen.
    const bool from_ring = (range || is_order(stat)) && !sorted;
    dv::Stats s = stats_of(in.views());
    rp::run_row_unlocked(in.n, [&] {
        // The insert must come first: the ring is gathered afterwards, so the order statistics
        // include the current sample.
        dv::stat_insert(s, vx.f64());
        std::optional<RingSorted> gathered;
        // Lives until the lambda ends, which covers the output call that reads through the
        // redirected pointers.
        if (from_ring) gathered.emplace(s);
        if (range) {
            dv::range_output(s, kind, vx.f64(), vo.f64());
        } else {
            dv::ratio_output(s, stat, vx.f64(), vo.f64());
        }
    });
    // The counters move only once the row is finished, so insert and output both work with the
    // same slot.
    in.advance();
    return nb::int_(0);
}

// Each operator divides the current input by its statistic. For the window 1, 2, 6 with 6 as the
// current value, the ratio is 6 / 3 = 2 over the mean, 6 / 9 over the sum and 6 / 2 = 3 over the
// median. The flag is true exactly for the three that is_order accepts.
constexpr StatOp kRatioOps[] = {{"longitudinal_tandemscan_6565bd", "mean", false},
                                {"longitudinal_tandemscan_3f3e9c", "min", true},
                                {"longitudinal_tandemscan_9e8885", "max", true},
                                {"longitudinal_tandemscan_b23512", "sum", false},
                                {"longitudinal_tandemscan_968d7e", "median", true},
                                {"longitudinal_tandemscan_66ba68", "std", false, 2}};
// A named array because StatOp keeps a span on it, which needs storage that lasts.
constexpr sb::ViewsRowFn kMeanDeltaRows[] = {&mean_delta_range};
// All of these keep sorted rows. Only mean_delta_max_min bypasses stat_row with a row of its own.
constexpr StatOp kRangeOps[] = {
    {"longitudinal_tandemscan_7c4282", "max_min", true},
    {"longitudinal_tandemscan_c9292f", "mean_max", true},
    {"longitudinal_tandemscan_b6bdb1", "mean_min", true},
    {"longitudinal_tandemscan_41146c", "min_median", true},
    {"longitudinal_tandemscan_316e0b", "median_max", true},
    {"longitudinal_tandemscan_ebdb3f", "median_mean", true},
    {"longitudinal_tandemscan_6c52a2", "mean_delta_max_min", true, 0, kMeanDeltaRows},
    {"longitudinal_tandemscan_0c58c8", "min_max_sum_delta_input", true}};

const StatFamily kRatios{"_RollingRatioBase", "_stat_name", "mean", "ratio", kRatioOps};
const StatFamily kRanges{"_RollingRangeBase", "_range_kind", "max_min", "range", kRangeOps};

// The family's base and its operators, whose names are added to `names`.
void stat_family(nb::module_& m, nb::handle base, const StatFamily& f,
                 std::vector<const char*>& names) {
    const char* q = f.name;
    // The lambdas below keep this pointer for as long as the classes exist, so the family must
    // have static storage, as kRatios and kRanges do. A temporary StatFamily would leave it
    // dangling.
    const StatFamily* fp = &f;
    nb::dict ns;
    // The default makes the base usable by itself; each operator overrides the attribute in its
    // own class.
    ns[f.attr] = f.dflt;
    // One compute for the whole family: it reads the attribute from the instance on every call, so
    // operators need only set a value.
    ns["compute"] =
        ew::compute_method(m, q, nullptr,
                           [fp](nb::handle self, nb::handle args, nb::handle, nb::handle output_buf,
                                nb::handle) { return stat_row(self, args, output_buf, *fp); });
    ns["batch_reference"] = ew::method(
        m, q, "batch_reference",
        [fp](nb::handle self, nb::handle data) {
            // The reference gets the instance's current attribute value, so it evaluates the same
            // statistic as compute.
            return bp::module_attr(kReferences, "longitudinal_rolling_stat_batch_reference")(
                self, data, fp->kind, nb::getattr(self, fp->attr));
        },
        nb::arg("data").none());
    nb::object family = define_class(m, q, base, ns);
    for (const StatOp& op : f.ops) {
        // Starts from the operator's own namespace and adds only what differs from the family
        // base.
        nb::dict ons = sb::operator_ns(op.name);
        ons[f.attr] = op.value;
        if (op.sorted) ons["_maintain_sorted_window"] = true;
        if (op.min_periods)
            ons["min_periods"] = const_property(m, op.name, "min_periods", op.min_periods);
        // Binds all seven stat keys, sorted rows included, so such an operator must also set
        // sorted to true.
        if (!op.own_row.empty())
            ons["compute"] = sb::views_compute(m, op.name, kLayout, kStatKeys, op.own_row);
        define_class(m, op.name, family, ons);
        // Stores the pointer, not the text; the names are string literals, so it stays valid.
        names.push_back(op.name);
    }
}

// ------------------------------------------------------------------ change tracking

constexpr const char* kChangeDoc =
    "Base for prev_change_* rotations with freeze-on-NaN change detection.\n"
    "\n"
    "    The state is scalar per instrument: no ring, no validity ring and no\n"
    "    count of valid values. The cold-start counter ``per_inst_count``\n"
    "    advances on every step regardless of validity, and outputs are gated\n"
    "    by the age of the last change within the window, not by full-window\n"
    "    validity.\n"
    "    ";

// The per-column arrays, then the step counter (zeroed with them).
constexpr const char* kChangeFresh[] = {"per_inst_count",     "prev_value",
                                        "last_change_value",  "last_change_timestep",
                                        "steps_since_change", "current_timestep"};
// The five arrays without the step counter, which is a scalar and is bound separately through
// kTimestep.
const std::span<const char* const> kChangeArrays = std::span(kChangeFresh).first(5);
constexpr const char* kTimestep[] = {"current_timestep"};

// Row `row` over the instance's change state on x (and output_buf).
void change_row(nb::handle self, sb::ViewsRowFn row, nb::handle x, nb::handle output_buf) {
    // Both halves of a step go through here, so they see the same arrays and the same
    // current_timestep as long as _finalize has not run.
    const sb::InstanceViews in(self, kLayout, kChangeArrays, kTimestep);
    const bp::BufferView vx = sb::instance_row(x, "x", in.n);
    // Declared outside the condition so that the view is still held while the row writes through
    // its pointer. An invalid handle means there is no output, and the row then gets null.
    bp::BufferView vo;
    if (output_buf.is_valid()) vo = sb::instance_row(output_buf, "output_buf", in.n);
    double* out = output_buf.is_valid() ? vo.f64() : nullptr;
    rp::run_row_unlocked(in.n, [&] { row(in.views(), vx.f64(), out); });
}

// Parent of the change-tracking operators. It splits a step into _do_update, an output row and
// _finalize, and reports the five arrays, the window's counters and the step number as state.
nb::object change_base(nb::module_& m, nb::handle base) {
    const char* q = "_ChangeTrackingBase";
    nb::dict ns;
    ns["_STATE_KEYS"] = sb::key_tuple({kChangeArrays, kCounters, kTimestep});
    ns["_ARRAY_KEYS"] = sb::key_tuple({kChangeArrays});
    ns["__init__"] = sb::init_allocating(m, q, base, kLayout, kChangeFresh);
    // A change takes two values to compare, so one sample is not enough.
    ns["min_periods"] = const_property(m, q, "min_periods", 2);
    ns["_do_update"] = ew::method(
        m, q, "_do_update",
        [](nb::handle self, nb::handle x) {
            // The empty handle marks an update without output; change_update never writes to the
            // pointer.
            change_row(self, &change_update, x, nb::handle());
            return 0;
        },
        nb::arg("x").none());
    ns["_finalize"] = ew::method(m, q, "_finalize", [](nb::handle self) {
        // The step number is read and checked before anything moves, so a refused value leaves
        // head and count as they were.
        const std::int64_t step =
            rp::check_step(int64_attr(self, "_current_timestep"), "_current_timestep");
        // No arrays are bound here: only the window's counters are needed to advance.
        sb::InstanceViews(self, kLayout, {}).advance();
        nb::setattr(self, "_current_timestep", nb::int_(step + 1));
    });
    ns["_reset"] = sb::reset_after(m, q, base, kLayout, kChangeFresh);
    ns["resize"] = sb::parent_method(m, q, base, "resize", "new_N_alloc");
    return define_class(m, q, base, ns, kChangeDoc);
}

// Makes an operator that differs from its siblings only in the output row. It allocates no arrays
// beyond those of _ChangeTrackingBase.
nb::object change_operator(nb::module_& m, nb::handle base, const char* name, sb::ViewsRowFn row) {
    nb::dict ns = sb::operator_ns(name);
    ns["__init__"] = sb::init_allocating(m, name, base, kLayout, {});
    ns["compute"] = ew::compute_method(
        m, name, nullptr,
        [row](nb::handle self, nb::handle args, nb::handle, nb::handle output_buf, nb::handle) {
            nb::object x = ew::item(args, 0);
            // Order matters: the update records the sample, the output then reads the state at the
            // same step number, and _finalize comes last. Finalizing before the output would make
            // every age one step too large.
            nb::getattr(self, "_do_update")(x);
            change_row(self, row, x, output_buf);
            nb::getattr(self, "_finalize")();
            return nb::int_(0);
        });
    ns["batch_reference"] = rp::batch_reference_method(m, name, kReferences);
    return define_class(m, name, base, ns);
}

// Pairs a class name with the change_output instance that it runs.
struct ChangeOp {
    const char* name;
    sb::ViewsRowFn row;
};

constexpr ChangeOp kChangeOps[] = {
    {"longitudinal_tandemscan_7e3fd4", &change_output<dv::ChangeOut::value>},
    {"longitudinal_tandemscan_e1ea0e", &change_output<dv::ChangeOut::timesteps>},
    {"longitudinal_tandemscan_2839ae", &change_output<dv::ChangeOut::delta>},
};

}  // namespace

BRINDLECAP_MODULE(_kernels_02, m) {
    // Also supplies the window schema used for the module attribute and the table below.
    sb::Family f(m, kModule, kReferences, kLayout, kDoc, false);
    m.attr("math") = bp::math();
    m.def("_fast_median_axis0", &sr::fast_median_axis0, nb::arg("arr").none(), nb::arg("W").none(),
          "Median along axis 0 for (W, N) array. 3x faster than np.median.");
    m.def(
        "_fast_median_axis1",
        [](nb::handle arr, nb::handle w) { return sr::fast_median(arr, w, 1); },
        nb::arg("arr").none(), nb::arg("W").none(),
        "Median along axis 1 for a dense (N, W) active window.");
    // Registers the functions in table order; each parameter string is split here, once, at
    // import.
    for (const EntryRow& e : kEntries)
        sb::gathered_entry(m, kLayout, e.name, sb::names(e.params), e.row, kEntryDecl);

    // Bases come before the classes that derive from them, since each define_class call needs its
    // parent object.
    nb::object base = ow_base(m);
    // Collects the operator names in creation order, which becomes the order of OW_ROTATIONS. The
    // bases are left out.
    std::vector<const char*> names;
    for (const OwOp& op : kOwOps) {
        ow_operator(m, base, op);
        names.push_back(op.name);
    }
    // Shared parent of both families, so ratios and ranges have the same state and window methods.
    nb::object stats = stat_base(m, base);
    stat_family(m, stats, kRatios, names);
    stat_family(m, stats, kRanges, names);
    nb::object change = change_base(m, base);
    for (const ChangeOp& op : kChangeOps) {
        change_operator(m, change, op.name, op.row);
        names.push_back(op.name);
    }

    m.attr("_WINDOW_SCHEMA") = f.window_schema();
    nb::dict table;
    // One entry per operator: 5 window operators, 6 ratios, 8 ranges and 3 change operators make
    // 22. The name is the key, so a repeated name would replace the earlier entry instead of
    // adding one.
    for (const char* name : names) table[name] = sb::named_entry(kModule, name, f.window_schema());
    m.attr("OW_ROTATIONS") = table;
}
