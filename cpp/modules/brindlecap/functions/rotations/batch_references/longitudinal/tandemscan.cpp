// Whole-matrix references of the windowed ratio, range, deviation and change
// operators. The loops live in the core (brindlecap::references) and share
// nothing with the streaming kernels; every window is recomputed from the data.

#include "../reference_matrix.hpp"
#include "brindlecap/core/references/longitudinal.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
namespace core = brindlecap::references;
using core::WindowStat;

namespace {

// Exposes windowed ratio, range, deviation and change references to Python, plus two helpers that
// cut out a window and summarise it. The matrix functions go through one frame that converts the
// input, reads the window from the instance, allocates the result and calls a body with the GIL
// still held. Each body first resolves its textual options, which may raise, and only then
// releases the GIL for the core loop. The named references at the end fix those options and reuse
// the same functions.
nb::object window_at(nb::handle data, nb::handle t, nb::handle window) {
    // Works on Python objects throughout, so the result is whatever slicing the caller's data
    // gives. With t = 5 and window 3 the start is 3 and the slice is 3:6.
    nb::object start = t - window + nb::int_(1);
    // Without this clamp a negative start would count from the end of the data. With t = 1 and
    // window 3 the start would be -1; it becomes 0 and the slice is 0:2.
    if (bp::compare(start, nb::int_(0), Py_LT)) start = nb::int_(0);
    return data[nb::slice(start, t + nb::int_(1), nb::none())];
}

// Treats its argument as one complete window and returns a dict of flat arrays with one entry per
// column. The count is stored as int64, the other statistics as doubles.
nb::dict rolling_stats(nb::handle window) {
    refs::Matrix m = refs::as_matrix(window);
    nb::object np = bp::import("numpy");
    // The row count is made signed before the subtraction, so an empty window gives -1 instead of
    // wrapping around to a huge number.
    const std::int64_t last = static_cast<std::int64_t>(m.rows) - 1;
    nb::dict stats;
    nb::object nobs = np.attr("zeros")(m.cols, nb::arg("dtype") = np.attr("int64"));
    for (std::size_t j = 0; j < m.cols; ++j)
        nobs[nb::int_(j)] = nb::int_(static_cast<long long>(
            core::column_window_stat(m.data, m.cols, j, 0, last, WindowStat::Count)));
    stats["nobs"] = nobs;
    struct Named {
        const char* name;
        WindowStat stat;
    };
    // The text is the key in the returned dict, so it is part of what Python callers see. Each
    // statistic is a separate pass over the columns.
    for (Named n : {Named{"mean", WindowStat::Mean}, Named{"min", WindowStat::Min},
                    Named{"max", WindowStat::Max}, Named{"sum", WindowStat::Sum},
                    Named{"median", WindowStat::Median}, Named{"std", WindowStat::Std}}) {
        double* out = nullptr;
        nb::object values = refs::new_result(1, m.cols, &out);
        for (std::size_t j = 0; j < m.cols; ++j)
            out[j] = core::column_window_stat(m.data, m.cols, j, 0, last, n.stat);
        stats[n.name] = values.attr("reshape")(m.cols);
    }
    return stats;
}

// An unrecognised name does not raise here but maps to Unknown, which is handed on to the core.
// The ratio names and the deviation names are checked differently, by their own callers.
core::RangeKind range_kind(const std::string& kind) {
    using core::RangeKind;
    if (kind == "max_min") return RangeKind::MaxMin;
    if (kind == "mean_max") return RangeKind::MeanMax;
    if (kind == "mean_min") return RangeKind::MeanMin;
    if (kind == "min_median") return RangeKind::MinMedian;
    if (kind == "median_max") return RangeKind::MedianMax;
    if (kind == "median_mean") return RangeKind::MedianMean;
    if (kind == "mean_delta_max_min") return RangeKind::MeanDeltaMaxMin;
    if (kind == "min_max_sum_delta_input") return RangeKind::MinMaxSumDeltaInput;
    return RangeKind::Unknown;
}

// Calls the body while the GIL is still held, so it may read Python strings and raise. A body that
// wants to run unlocked must release the GIL itself, after its last use of a Python object. It is
// called before this function returns, which is why the bodies can capture by reference.
template <class F>
nb::object run(nb::handle instance, nb::handle data, F&& body) {
    refs::Matrix m = refs::as_matrix(data);
    std::int64_t window = refs::int_attr(instance, "window");
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    body(m, window, out);
    return result;
}

nb::object rolling_stat_reference(nb::handle instance, nb::handle data, nb::handle mode,
                                  nb::handle kind) {
    return run(instance, data, [&](const refs::Matrix& m, std::int64_t window, double* out) {
        // Only the exact text "ratio" selects the ratio loop; any other mode is treated as a
        // range.
        if (refs::kind_text(mode) == "ratio") {
            WindowStat stat;
            if (!core::window_stat_named(refs::kind_text(kind), &stat)) {
                // With no rows an unknown ratio kind is not an error: the range routine is called
                // with zero rows and the result is returned.
                if (m.rows == 0) {
                    core::rolling_range(m.data, 0, m.cols, window, core::RangeKind::Unknown, out);
                    return;
                }
                // Raises KeyError carrying the caller's own kind object, as a failed dict lookup
                // would.
                bp::raise_instance(nb::handle(PyExc_KeyError)(kind));
            }
            // Released only on the path where the name is known, because building the KeyError
            // above needs the GIL.
            nb::gil_scoped_release unlocked;
            core::rolling_ratio(m.data, m.rows, m.cols, window, stat, out);
            return;
        }
        // The name is parsed before the GIL is released, since reading the text touches a Python
        // object.
        core::RangeKind rk = range_kind(refs::kind_text(kind));
        nb::gil_scoped_release unlocked;
        core::rolling_range(m.data, m.rows, m.cols, window, rk, out);
    });
}

// Serves both the centre and the aggregate, which accept the same two names. The message prefix
// tells the caller which of the two was wrong.
core::Centre centre_of(nb::handle kind, const char* message) {
    std::string k = refs::kind_text(kind);
    if (k == "mean") return core::Centre::Mean;
    if (k == "median") return core::Centre::Median;
    bp::raise(bp::ValueError(), bp::Message().lit(message).str(kind));
}

nb::object deviation_reference(nb::handle instance, nb::handle data, nb::handle center_kind,
                               nb::handle aggregate_kind) {
    return run(instance, data, [&](const refs::Matrix& m, std::int64_t window, double* out) {
        if (m.rows == 0) return;  // no row visited, no kind examined
        // The centre is examined first, so when both names are unknown the error is about the
        // centre.
        core::Centre c = centre_of(center_kind, "Unknown deviation center: ");
        core::Centre a = centre_of(aggregate_kind, "Unknown deviation aggregate: ");
        nb::gil_scoped_release unlocked;
        core::absolute_deviation(m.data, m.rows, m.cols, window, c, a, out);
    });
}

nb::object abs_ratio_reference(nb::handle instance, nb::handle data) {
    return run(instance, data, [&](const refs::Matrix& m, std::int64_t window, double* out) {
        nb::gil_scoped_release unlocked;
        core::abs_over_mean_abs(m.data, m.rows, m.cols, window, out);
    });
}

// The output kind arrives as an enum, so there is no text to check and the GIL can be released at
// once. The three change references and the mode-driven helper differ only in this value.
nb::object change_reference(nb::handle instance, nb::handle data, core::ChangeOutput output) {
    return run(instance, data, [&](const refs::Matrix& m, std::int64_t window, double* out) {
        nb::gil_scoped_release unlocked;
        core::since_change(m.data, m.rows, m.cols, window, output, out);
    });
}

// Only "value" selects the value output. Any other mode, even a misspelt one, gives the delta
// without an error, and the steps output cannot be reached from here.
nb::object previous_change_value_or_delta(nb::handle instance, nb::handle data, nb::handle mode) {
    return change_reference(
        instance, data,
        refs::kind_text(mode) == "value" ? core::ChangeOutput::Value : core::ChangeOutput::Delta);
}

// Centre comes before aggregate, the same order in which deviation_reference takes them. Swapping
// the two strings of a mixed row would silently give the other mixed operator, since both names
// are valid in either place.
struct Deviation {
    const char* name;
    const char* centre;
    const char* aggregate;
};
constexpr Deviation kDeviations[] = {
    {"longitudinal_tandemscan_294464_batch_reference", "mean", "mean"},
    {"longitudinal_tandemscan_c293b0_batch_reference", "median", "mean"},
    {"longitudinal_tandemscan_a52cb7_batch_reference", "mean", "median"},
    {"longitudinal_tandemscan_87599a_batch_reference", "median", "median"},
};

}  // namespace

BRINDLECAP_MODULE(tandemscan, m) {
    m.doc() = "Batch reference implementations for longitudinal windowed rotations.";
    m.attr("np") = bp::import("numpy");
    m.def("_window_at", &window_at, nb::arg("data").none(), nb::arg("t").none(),
          nb::arg("window").none());
    m.def("_rolling_stats", &rolling_stats, nb::arg("window").none());
    m.def("longitudinal_rolling_stat_batch_reference", &rolling_stat_reference,
          nb::arg("instance").none(), nb::arg("data").none(), nb::arg("mode").none(),
          nb::arg("kind").none());
    m.def("_absolute_deviation_reference", &deviation_reference, nb::arg("instance").none(),
          nb::arg("data").none(), nb::arg("center_kind").none(), nb::arg("aggregate_kind").none());
    for (const Deviation& d : kDeviations) {
        // The strings are captured by value, which keeps them alive for the handles that
        // deviation_reference receives at each call.
        nb::str c(d.centre), a(d.aggregate);
        m.def(
            d.name,
            [c, a](nb::handle instance, nb::handle data) {
                return deviation_reference(instance, data, c, a);
            },
            nb::arg("instance").none(), nb::arg("data").none());
    }
    m.def("longitudinal_tandemscan_f92898_batch_reference", &abs_ratio_reference,
          nb::arg("instance").none(), nb::arg("data").none());
    m.def("_previous_change_value_or_delta", &previous_change_value_or_delta,
          nb::arg("instance").none(), nb::arg("data").none(), nb::arg("mode").none());
    m.def(
        "longitudinal_tandemscan_7e3fd4_batch_reference",
        [](nb::handle instance, nb::handle data) {
            return change_reference(instance, data, core::ChangeOutput::Value);
        },
        nb::arg("instance").none(), nb::arg("data").none());
    m.def(
        "longitudinal_tandemscan_2839ae_batch_reference",
        [](nb::handle instance, nb::handle data) {
            return change_reference(instance, data, core::ChangeOutput::Delta);
        },
        nb::arg("instance").none(), nb::arg("data").none());
    m.def(
        "longitudinal_tandemscan_e1ea0e_batch_reference",
        [](nb::handle instance, nb::handle data) {
            // The only entry that asks for the steps output.
            return change_reference(instance, data, core::ChangeOutput::Steps);
        },
        nb::arg("instance").none(), nb::arg("data").none());
}
