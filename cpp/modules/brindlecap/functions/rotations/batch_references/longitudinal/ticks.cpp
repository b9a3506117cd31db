// Whole-matrix references of the tick operators. The loops live in the core
// (brindlecap::references) and share nothing with the streaming kernels.

#include "brindlecap/core/references/ticks.hpp"

#include <cmath>

#include "../reference_matrix.hpp"
#include "brindlecap/core/references/longitudinal.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
namespace core = brindlecap::references;

namespace {

// Exposes whole-matrix tick calculations to Python: every entry point converts its input to a
// two-dimensional float64 matrix and returns a new array of the same shape. Apart from
// count_window, which loops here because it calls a Python predicate, the arithmetic is done by
// core functions while the interpreter lock is released. Most operators pass through counted or
// shape_then_window, which differ in whether the window or the data is read first. Where the lock
// is released, the guard is declared after the Python-owning locals, so it is destroyed first and
// the lock is held again when their references are dropped.
nb::object compute_deltas(nb::handle data) {
    refs::Matrix m = refs::as_matrix(data);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    nb::gil_scoped_release unlocked;
    core::tick_deltas(m.data, m.rows, m.cols, out);
    return result;
}

// The windowed count of changes that pass a caller's test (applied to every
// entry of the change window, NaN entries included).
nb::object count_window(nb::handle data, nb::handle deltas, nb::handle w, nb::handle predicate) {
    refs::Matrix m = refs::as_matrix(data);
    refs::Matrix d = refs::as_matrix(deltas);
    // Both buffers are indexed below with m.rows and m.cols, so a smaller deltas matrix would be
    // read past its end.
    if (d.rows != m.rows || d.cols != m.cols)
        bp::raise(bp::ValueError(), "deltas must have the shape of data");
    // Conversion follows Python's int(), so a window of 2.9 is taken as 2.
    std::int64_t window = refs::int_value(w);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    // numpy.empty leaves the buffer uninitialised, and the loop below writes only the cells that
    // pass both validity tests; all the others keep this NaN.
    for (std::size_t i = 0; i < m.rows * m.cols; ++i) out[i] = NAN;
    for (std::size_t t = 0; t < m.rows; ++t) {
        const std::int64_t ti = static_cast<std::int64_t>(t);
        // The window covers rows first to t inclusive. The row cast below relies on first not
        // being negative; if first were greater than t, the inner loop would not run and the cell
        // would stay NaN.
        const std::int64_t first = core::window_first(ti, window);
        for (std::size_t j = 0; j < m.cols; ++j) {
            double count = 0.0;
            bool has_valid = false;
            for (std::int64_t r = first; r <= ti; ++r) {
                // The layout is row-major: with 3 columns, row 2 of column 1 is at index 2 * 3 + 1
                // = 7.
                double v = d.data[static_cast<std::size_t>(r) * m.cols + j];
                if (!std::isnan(v)) has_valid = true;
                // The predicate is a Python callable run once per window entry, so the interpreter
                // lock has to stay held throughout this function. A test such as v > 0 is false
                // for NaN and adds nothing, while v != 0 is true for NaN and is counted.
                if (bp::truthy(predicate(v))) count += 1.0;
            }
            // A count needs a valid data value in row t and at least one valid change in the
            // window. For changes NaN, 0.5, -1, 2 and the test v > 0 the result is 2; if no change
            // passes the test but one is valid it is 0, and if all changes are NaN it stays NaN.
            if (!std::isnan(m.data[t * m.cols + j]) && has_valid) out[t * m.cols + j] = count;
        }
    }
    return result;
}

// Checks the data before reading the window, so when both are bad the caller sees the data error.
// The body runs without the interpreter lock: it must not touch Python objects, nor copy the
// Matrix, since that would change the reference count of its array.
template <class F>
nb::object shape_then_window(nb::handle instance, nb::handle data, F&& body) {
    refs::Matrix m = refs::as_matrix(data);
    std::int64_t window = refs::int_attr(instance, "window");
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    nb::gil_scoped_release unlocked;
    body(m, window, out);
    return result;
}

// The rising and falling counts read the window before they look at the data.
nb::object counted(nb::handle instance, nb::handle data, core::TickCount what) {
    // Reading an attribute can run Python code and raise, so swapping this line with the next
    // would change which error a caller gets when both arguments are bad.
    std::int64_t window = refs::int_attr(instance, "window");
    refs::Matrix m = refs::as_matrix(data);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    nb::gil_scoped_release unlocked;
    core::tick_count(m.data, m.rows, m.cols, window, what, out);
    return result;
}

// Matching is exact and case-sensitive. Text that matches no name, and a kind that is not text,
// both end as Unknown, which is handed on to core::tick_variant rather than refused here.
core::TickVariant variant_of(nb::handle kind) {
    using core::TickVariant;
    std::string k = refs::kind_text(kind);
    if (k == "count_upticks_pct") return TickVariant::CountUpPct;
    if (k == "count_downticks_pct") return TickVariant::CountDownPct;
    if (k == "count_nettick_pct") return TickVariant::CountNetPct;
    if (k == "sum_upticks_pct") return TickVariant::SumUpPct;
    if (k == "sum_downticks_pct") return TickVariant::SumDownPct;
    if (k == "sum_ratiotick") return TickVariant::SumRatio;
    if (k == "sum_nettick") return TickVariant::SumNet;
    if (k == "sum_nettick_pct") return TickVariant::SumNetPct;
    return TickVariant::Unknown;
}

}  // namespace

// The none() marks let None past the binding's own argument check, so the conversion code in each
// function decides how it is refused.
BRINDLECAP_MODULE(ticks, m) {
    m.doc() = "Batch reference implementations for ticks rotations.";
    m.attr("np") = bp::import("numpy");
    m.def("_compute_deltas", &compute_deltas, nb::arg("data").none(),
          "delta[t] = data[t] - data[t-1]. NaN when either endpoint is NaN.");
    m.def("_count_window", &count_window, nb::arg("data").none(), nb::arg("deltas").none(),
          nb::arg("W").none(), nb::arg("predicate").none(),
          "Helper: per-window raw count where predicate(delta) and delta is valid.");
    m.def(
        "longitudinal_ticks_5a1c5b_batch_reference",
        [](nb::handle i, nb::handle d) { return counted(i, d, core::TickCount::Up); },
        nb::arg("instance").none(), nb::arg("data").none(),
        "Non-streaming ground truth for longitudinal_ticks_5a1c5b.");
    m.def(
        "longitudinal_ticks_4b7891_batch_reference",
        [](nb::handle i, nb::handle d) { return counted(i, d, core::TickCount::Down); },
        nb::arg("instance").none(), nb::arg("data").none(),
        "Non-streaming ground truth for longitudinal_ticks_4b7891.");
    m.def(
        "longitudinal_ticks_990a2f_batch_reference",
        [](nb::handle i, nb::handle d) {
            // Net shares core::tick_count with the rising and falling counts but goes through the
            // adapter that checks the data first.
            return shape_then_window(i, d, [](const refs::Matrix& m, std::int64_t w, double* o) {
                core::tick_count(m.data, m.rows, m.cols, w, core::TickCount::Net, o);
            });
        },
        nb::arg("instance").none(), nb::arg("data").none(),
        "Non-streaming ground truth for longitudinal_ticks_990a2f (upticks - downticks).");
    m.def(
        "longitudinal_ticks_5132f3_batch_reference",
        [](nb::handle i, nb::handle d) {
            return shape_then_window(i, d, [](const refs::Matrix& m, std::int64_t w, double* o) {
                core::tick_count(m.data, m.rows, m.cols, w, core::TickCount::Missing, o);
            });
        },
        nb::arg("instance").none(), nb::arg("data").none(),
        "Non-streaming ground truth for longitudinal_ticks_5132f3.");
    // One row per operator that differs from the others only in its name, its TickSum value and
    // its docstring; adding a row registers another function.
    struct Summed {
        const char* name;
        core::TickSum what;
        const char* doc;
    };
    static const Summed summed[] = {
        {"longitudinal_ticks_65d4d4_batch_reference", core::TickSum::UpSum,
         "Non-streaming ground truth for longitudinal_ticks_65d4d4."},
        {"longitudinal_ticks_00a7b9_batch_reference", core::TickSum::DownAbsSum,
         "Non-streaming ground truth for longitudinal_ticks_00a7b9."},
        {"longitudinal_ticks_32db13_batch_reference", core::TickSum::UpDownRatio,
         "Non-streaming ground truth for longitudinal_ticks_32db13.\n\n"
         "Ratio = up_count / down_count. NaN when down_count == 0."},
    };
    for (const Summed& s : summed) {
        // The lambda outlives this loop, so it captures its own copy of the enum value and not the
        // loop's reference.
        core::TickSum what = s.what;
        m.def(
            s.name,
            [what](nb::handle i, nb::handle d) {
                return shape_then_window(i, d,
                                         [what](const refs::Matrix& m, std::int64_t w, double* o) {
                                             core::tick_sum(m.data, m.rows, m.cols, w, what, o);
                                         });
            },
            nb::arg("instance").none(), nb::arg("data").none(), s.doc);
    }
    m.def(
        "longitudinal_ticks_f7599d_batch_reference",
        [](nb::handle i, nb::handle d) {
            return shape_then_window(i, d, [](const refs::Matrix& m, std::int64_t w, double* o) {
                core::tick_rsi(m.data, m.rows, m.cols, w, o);
            });
        },
        nb::arg("instance").none(), nb::arg("data").none(),
        "Non-streaming ground truth for longitudinal_ticks_f7599d.");
    m.def(
        "longitudinal_ticks_834454_batch_reference",
        [](nb::handle i, nb::handle d) {
            return shape_then_window(i, d, [](const refs::Matrix& m, std::int64_t w, double* o) {
                core::tick_turnover(m.data, m.rows, m.cols, w, o);
            });
        },
        nb::arg("instance").none(), nb::arg("data").none(),
        "Non-streaming ground truth for longitudinal_ticks_834454.");
    m.def(
        "longitudinal_tick_variant_batch_reference",
        [](nb::handle i, nb::handle d, nb::handle kind) {
            // The kind is resolved while the interpreter lock is still held; only the resulting
            // enum value is captured by the body that runs without it.
            core::TickVariant v = variant_of(kind);
            return shape_then_window(i, d, [v](const refs::Matrix& m, std::int64_t w, double* o) {
                core::tick_variant(m.data, m.rows, m.cols, w, v, o);
            });
        },
        nb::arg("instance").none(), nb::arg("data").none(), nb::arg("kind").none(),
        "Ground truth for research tick pct/sum-ratio variants.");
}
