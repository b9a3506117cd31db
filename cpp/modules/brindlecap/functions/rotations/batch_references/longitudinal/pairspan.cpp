// Whole-matrix references of the two-window operators: a statistic over the
// last `window` rows minus one over the last `_window2` rows, and the MACD
// line, signal, histogram and histogram-sign sum. The loops live in the core
// (brindlecap::references) and share nothing with the streaming kernels.

#include "../reference_matrix.hpp"
#include "brindlecap/core/references/longitudinal.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
namespace core = brindlecap::references;
using core::WindowStat;

namespace {

// The two-window operators know five of the window statistics.
bool stat_kind(const std::string& kind, WindowStat* out) {
    // The lookup must come first: *out is compared only once the name is known. For Sum and Count
    // the function returns false although *out has been written, so callers may use it only on
    // true.
    return core::window_stat_named(kind, out) && *out != WindowStat::Sum &&
           *out != WindowStat::Count;
}

// Turns a Python kind into a statistic or raises ValueError, so `stat` is never returned unset.
// "sum" and "count" are refused like unknown names if the core knows them.
WindowStat require_kind(nb::handle kind) {
    WindowStat stat;
    if (!stat_kind(refs::kind_text(kind), &stat))
        bp::raise(bp::ValueError(), bp::Message().lit("Unknown two-window stat kind: ").str(kind));
    return stat;
}

// Treats the whole matrix as one window and returns a pair of one-dimensional arrays, the
// statistic and the count for each column. The GIL stays held, since the loop stores Python
// integers.
nb::tuple rolling_stat(nb::handle window, nb::handle kind) {
    refs::Matrix m = refs::as_matrix(window);
    WindowStat stat = require_kind(kind);
    nb::object np = bp::import("numpy");
    double* out = nullptr;
    // Allocated as a single row so that out[j] is column j; the reshape at the end drops the extra
    // dimension.
    nb::object values = refs::new_result(1, m.cols, &out);
    nb::object counts = np.attr("zeros")(m.cols, nb::arg("dtype") = np.attr("int64"));
    // Index of the last row, as a signed number: 5 rows give 4, and no rows give -1, which leaves
    // the range from 0 empty.
    const std::int64_t last = static_cast<std::int64_t>(m.rows) - 1;
    for (std::size_t j = 0; j < m.cols; ++j) {
        out[j] = core::column_window_stat(m.data, m.cols, j, 0, last, stat);
        counts[nb::int_(j)] = nb::int_(static_cast<long long>(
            core::column_window_stat(m.data, m.cols, j, 0, last, WindowStat::Count)));
    }
    return nb::make_tuple(values.attr("reshape")(m.cols), counts);
}

// Pairs kind1 with `window` and kind2 with `_window2`, and has the core subtract the second
// statistic from the first for each cell.
nb::object delta_reference(nb::handle instance, nb::handle data, nb::handle kind1,
                           nb::handle kind2) {
    refs::Matrix m = refs::as_matrix(data);
    std::int64_t w1 = refs::int_attr(instance, "window");
    std::int64_t w2 = refs::int_attr(instance, "_window2");
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    // Comes before the kinds are checked, so an unknown kind raises only when there are rows. The
    // two window attributes are read in either case.
    if (m.rows == 0) return result;
    WindowStat s1 = require_kind(kind1);
    WindowStat s2 = require_kind(kind2);
    {
        nb::gil_scoped_release unlocked;
        core::two_window_delta(m.data, m.rows, m.cols, w1, w2, s1, s2, out);
    }
    return result;
}

// Advances the MACD recursion by one value without keeping anything between calls. The tuple holds
// the four updated state numbers in argument order and then the MACD value, so a caller passes the
// first four back in with the next value.
nb::tuple macd_step(double v, double a_slow, double lam_slow, double a_fast, double lam_fast,
                    double s_slow, double z_slow, double s_fast, double z_fast) {
    core::MacdState st{s_slow, z_slow, s_fast, z_fast};
    // A separate statement, because the step updates `st` in place and the tuple must be built
    // from the new state.
    double m = core::macd_step(v, a_slow, lam_slow, a_fast, lam_fast, st);
    return nb::make_tuple(st.s_slow, st.z_slow, st.s_fast, st.z_fast, m);
}

// Works like macd_step for the signal line: the first two items are the state for the next call,
// the third is the signal itself.
nb::tuple signal_step(double macd_val, double a_sig, double lam_sig, double s_sig, double z_sig) {
    core::SignalState st{s_sig, z_sig};
    double s = core::signal_step(macd_val, a_sig, lam_sig, st);
    return nb::make_tuple(st.s, st.z, s);
}

nb::object macd_reference(nb::handle instance, nb::handle data, core::MacdOutput output) {
    refs::Matrix m = refs::as_matrix(data);
    // Zero-initialised, so a setting that the chosen output doesn't read is passed to the core as
    // 0 rather than left undefined.
    core::MacdParams p{};
    p.alpha_slow = refs::float_attr(instance, "_alpha_slow");
    p.alpha_fast = refs::float_attr(instance, "_alpha_fast");
    // Only the settings an output needs are read. Line takes the two alphas above, Signal and
    // Histogram add _alpha_signal, and SignSum also needs _window_hist.
    if (output != core::MacdOutput::Line)
        p.alpha_signal = refs::float_attr(instance, "_alpha_signal");
    if (output == core::MacdOutput::SignSum)
        p.window_hist = refs::int_attr(instance, "_window_hist");
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    {
        nb::gil_scoped_release unlocked;
        core::macd(m.data, m.rows, m.cols, p, output, out);
    }
    return result;
}

struct Delta {
    const char* name;
    const char* kind1;
    const char* kind2;
};
// Kinds may differ within a row. For the mean and median pair with window 2 and _window2 3, a
// column ending in 1, 2, 6 gives mean(2, 6) = 4 minus median(1, 2, 6) = 2, so 2. Swapping the
// kinds would also swap the windows they apply to.
constexpr Delta kDeltas[] = {
    {"longitudinal_pairspan_146ecc_batch_reference", "mean", "mean"},
    {"longitudinal_pairspan_4a15b1_batch_reference", "median", "median"},
    {"longitudinal_pairspan_223790_batch_reference", "min", "min"},
    {"longitudinal_pairspan_fc1c5d_batch_reference", "max", "max"},
    {"longitudinal_pairspan_cc03e2_batch_reference", "std", "std"},
    {"longitudinal_pairspan_83e5ff_batch_reference", "mean", "median"},
    {"longitudinal_pairspan_159539_batch_reference", "min", "mean"},
    {"longitudinal_pairspan_6889dc_batch_reference", "max", "mean"},
    {"longitudinal_pairspan_952db8_batch_reference", "min", "median"},
    {"longitudinal_pairspan_e2ae26_batch_reference", "max", "median"},
};

struct Macd {
    const char* name;
    core::MacdOutput output;
};
constexpr Macd kMacds[] = {
    {"longitudinal_pairspan_5c9dcb_batch_reference", core::MacdOutput::Line},
    {"longitudinal_pairspan_a728b8_batch_reference", core::MacdOutput::Signal},
    {"longitudinal_pairspan_c9d5d2_batch_reference", core::MacdOutput::Histogram},
    {"longitudinal_pairspan_75f0f7_batch_reference", core::MacdOutput::SignSum},
};

}  // namespace

BRINDLECAP_MODULE(pairspan, m) {
    m.doc() = "Batch reference implementations for longitudinal two-window rotations.";
    m.attr("np") = bp::import("numpy");
    // Exposes the core's own constant, so Python code that reads it can't drift from the value
    // used there.
    m.attr("_TINY") = core::kTiny;
    m.def("_rolling_stat", &rolling_stat, nb::arg("window").none(), nb::arg("kind").none());
    m.def("_pairspan_delta_batch_reference", &delta_reference, nb::arg("instance").none(),
          nb::arg("data").none(), nb::arg("kind1").none(), nb::arg("kind2").none());
    for (const Delta& d : kDeltas) {
        // Built once at registration and captured by value. The closure's references keep the
        // strings alive, since delta_reference takes only borrowed handles; the kinds are still
        // parsed on each call.
        nb::str k1(d.kind1), k2(d.kind2);
        m.def(
            d.name,
            [k1, k2](nb::handle instance, nb::handle data) {
                return delta_reference(instance, data, k1, k2);
            },
            nb::arg("instance").none(), nb::arg("data").none());
    }
    // The keyword names use capital S and Z, unlike the C++ parameters, so callers that pass the
    // state by name depend on this spelling.
    m.def("_macd_step", &macd_step, nb::arg("v"), nb::arg("a_slow"), nb::arg("lam_slow"),
          nb::arg("a_fast"), nb::arg("lam_fast"), nb::arg("S_slow"), nb::arg("Z_slow"),
          nb::arg("S_fast"), nb::arg("Z_fast"));
    m.def("_signal_step", &signal_step, nb::arg("macd_val"), nb::arg("a_sig"), nb::arg("lam_sig"),
          nb::arg("S_sig"), nb::arg("Z_sig"));
    // The four outputs share macd_reference and differ only in the captured enum, which also
    // decides the attributes an instance must have.
    for (const Macd& d : kMacds) {
        core::MacdOutput output = d.output;
        m.def(
            d.name,
            [output](nb::handle instance, nb::handle data) {
                return macd_reference(instance, data, output);
            },
            nb::arg("instance").none(), nb::arg("data").none());
    }
}
