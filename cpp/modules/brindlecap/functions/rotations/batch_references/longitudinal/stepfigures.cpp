// Whole-matrix references of the percent-change statistic operators: a
// rolling statistic of the last W percent changes, each spanning W rows. The
// loops live in the core (brindlecap::references) and share nothing with the
// streaming kernels.

#include "../reference_matrix.hpp"
#include "brindlecap/core/references/longitudinal.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
namespace core = brindlecap::references;
using core::WindowStat;

namespace {

// Exposes percent-change references to Python: the matrix of changes, the reduction of one window
// of changes per column, and the rolling statistic over a whole matrix. The named references are
// thin wrappers that fix the statistic and the minimum number of observations, then call the
// shared rolling function. Statistic names are turned into the core's enum while the GIL is held,
// because an unknown name raises ValueError.
WindowStat stat_of(nb::handle stat) {
    std::string s = refs::kind_text(stat);
    if (s == "mean") return WindowStat::Mean;
    if (s == "std") return WindowStat::Std;
    if (s == "min") return WindowStat::Min;
    if (s == "max") return WindowStat::Max;
    if (s == "median") return WindowStat::Median;
    bp::raise(bp::ValueError(), bp::Message().lit("Unknown pct change statistic: ").str(stat));
}

// Takes the window as a plain argument rather than from an instance, so the changes can be
// inspected on their own. The result has the shape of the input.
nb::object pct_change_matrix(nb::handle data, nb::handle window) {
    refs::Matrix m = refs::as_matrix(data);
    std::int64_t w = refs::int_value(window);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    nb::gil_scoped_release unlocked;
    core::pct_change_matrix(m.data, m.rows, m.cols, w, out);
    return result;
}

// Reduces the rows of an already computed window of changes to one value per column. The 1 x n
// result is reshaped to a flat array of length n.
nb::object pct_change_values(nb::handle pct_window, nb::handle stat) {
    refs::Matrix m = refs::as_matrix(pct_window);
    // Here the name is checked at once, even for an empty window, unlike in stat_reference.
    WindowStat s = stat_of(stat);
    double* out = nullptr;
    nb::object result = refs::new_result(1, m.cols, &out);
    core::pct_change_values(m.data, m.rows, m.cols, s, out);
    return result.attr("reshape")(m.cols);
}

// The minimum number of observations is converted even when no row qualifies, so a bad value there
// raises regardless of the matrix size.
nb::object stat_reference(nb::handle instance, nb::handle data, nb::handle stat,
                          nb::handle min_nobs) {
    refs::Matrix m = refs::as_matrix(data);
    std::int64_t w = refs::int_attr(instance, "window");
    std::int64_t need = refs::int_value(min_nobs);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    // The statistic's name is first met at row W; with no such row nothing is
    // checked.
    bool any_row = w >= 1 && static_cast<std::size_t>(w) < m.rows;
    // Mean is only a filler for the case where no row uses the statistic.
    WindowStat s = any_row ? stat_of(stat) : WindowStat::Mean;
    nb::gil_scoped_release unlocked;
    core::pct_change_stat(m.data, m.rows, m.cols, w, s, need, out);
    return result;
}

// The stat must be a name that stat_of accepts, since it is parsed again on calls that have a
// qualifying row. The standard deviation asks for two observations, the others for one.
struct Ref {
    const char* name;
    const char* stat;
    int min_nobs;
    const char* doc;
};
constexpr Ref kRefs[] = {
    {"longitudinal_stepfigures_e0d868_batch_reference", "mean", 1,
     "Non-streaming ground truth for longitudinal_stepfigures_e0d868."},
    {"longitudinal_stepfigures_9c0a07_batch_reference", "std", 2,
     "Non-streaming ground truth for longitudinal_stepfigures_9c0a07."},
    {"longitudinal_stepfigures_339967_batch_reference", "min", 1,
     "Non-streaming ground truth for longitudinal_stepfigures_339967."},
    {"longitudinal_stepfigures_f6e00f_batch_reference", "max", 1,
     "Non-streaming ground truth for longitudinal_stepfigures_f6e00f."},
    {"longitudinal_stepfigures_dd80dc_batch_reference", "median", 1,
     "Non-streaming ground truth for longitudinal_stepfigures_dd80dc."},
};

}  // namespace

BRINDLECAP_MODULE(stepfigures, m) {
    m.doc() = "Batch reference implementations for stepfigures rotations.";
    m.attr("np") = bp::import("numpy");
    m.def("_pct_change_matrix", &pct_change_matrix, nb::arg("data").none(),
          nb::arg("window").none());
    m.def("_pct_change_values", &pct_change_values, nb::arg("pct_window").none(),
          nb::arg("stat").none());
    m.def("_pct_change_stat_reference", &stat_reference, nb::arg("instance").none(),
          nb::arg("data").none(), nb::arg("stat").none(), nb::arg("min_nobs").none());
    for (const Ref& r : kRefs) {
        // Both values are held as Python objects because stat_reference takes handles, which do
        // not own what they point to. The captured copies keep them alive for as long as the
        // function exists.
        nb::str stat(r.stat);
        nb::int_ need(r.min_nobs);
        m.def(
            r.name,
            [stat, need](nb::handle instance, nb::handle data) {
                return stat_reference(instance, data, stat, need);
            },
            nb::arg("instance").none(), nb::arg("data").none(), r.doc);
    }
}
