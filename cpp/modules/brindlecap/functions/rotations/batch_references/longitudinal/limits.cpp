// Whole-matrix references of the limit operators. The per-cell state machines
// live in the core (brindlecap::references) and share nothing with the
// streaming kernels.

#include "brindlecap/core/references/limits.hpp"

#include <limits>

#include "../reference_matrix.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace refs = brindlecap::refs;
namespace core = brindlecap::references;

namespace {

// Collects the rule from the flags and from the instance's attributes. Only the attributes of the
// chosen kind are read: _bound and _change for a rate rule, _limit otherwise, so an instance need
// not carry the others. It reads Python attributes and must run with the GIL held.
core::LimitRule read_rule(nb::handle instance, bool rate, bool limit_change, bool actual_pos) {
    core::LimitRule r;
    r.rate = rate;
    r.limit_change = limit_change;
    r.actual_pos = actual_pos;
    if (rate) {
        r.bound = refs::float_attr(instance, "_bound");
        r.change = refs::float_attr(instance, "_change");
    } else {
        r.limit = refs::float_attr(instance, "_limit");
    }
    return r;
}

// Runs a limit or rate rule over one matrix. All Python work, which is viewing the data,
// allocating the result and reading the rule, comes before the GIL is released.
nb::object single(nb::handle instance, nb::handle data, bool rate, bool limit_change,
                  bool actual_pos) {
    refs::Matrix m = refs::as_matrix(data);
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    core::LimitRule r = read_rule(instance, rate, limit_change, actual_pos);
    // Holds to the end of the function and is destroyed before the other locals, so `m` is
    // released with the GIL held again. The return does not change a reference count.
    nb::gil_scoped_release unlocked;
    core::limit_single(m.data, m.rows, m.cols, r, out);
    return result;
}

// The second matrix must cover every cell of the first; a larger one is read
// in its leading block.
refs::Matrix second(nb::handle other, const refs::Matrix& m, const char* what) {
    refs::Matrix b = refs::as_matrix(other);
    // For data of shape (5, 3), a second matrix of (6, 4) passes and one of (5, 2) raises
    // IndexError. Without the check the core would read past the end of the smaller matrix.
    if (b.rows < m.rows || b.cols < m.cols)
        bp::raise(bp::IndexError(), bp::Message()
                                        .lit(what)
                                        .lit(" of shape ")
                                        .str(b.array.attr("shape"))
                                        .lit(" does not cover data of shape ")
                                        .str(m.array.attr("shape")));
    return b;
}

// Stands in for the whole calculation when the optional second matrix is None: the result has the
// data's shape and NaN in each cell.
nb::object nan_result(const refs::Matrix& m) {
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    for (std::size_t i = 0; i < m.rows * m.cols; ++i)
        out[i] = std::numeric_limits<double>::quiet_NaN();
    return result;
}

// Two-matrix counterpart of single(), with data_b read cell by cell alongside the data.
nb::object dependent(nb::handle instance, nb::handle data, nb::handle data_b, bool rate,
                     bool limit_change, bool actual_pos) {
    refs::Matrix m = refs::as_matrix(data);
    // Tested before read_rule, so a call without data_b returns NaN even if the instance lacks the
    // limit attributes.
    if (data_b.is_none()) return nan_result(m);
    refs::Matrix b = second(data_b, m, "data_b");
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    core::LimitRule r = read_rule(instance, rate, limit_change, actual_pos);
    nb::gil_scoped_release unlocked;
    // b.cols goes along as the row length of b, because b may be wider than the data. With b 4
    // wide and the data 3 wide, row 1 of b starts at element 4, not 3.
    core::limit_dependent(m.data, b.data, b.cols, m.rows, m.cols, r, out);
    return result;
}

// Raises the same exception type and text as Python's math.exp on overflow. It never returns, and
// it needs the GIL.
[[noreturn]] void range_error() { bp::raise(nb::handle(PyExc_OverflowError), "math range error"); }

// Turns the core's success flag into a Python exception; w is read only when the core reports
// success.
double exp_factor(double bucket, double factor, double factor_min, double scaling_factor,
                  double bucket_count) {
    double w;
    if (!core::exp_factor(bucket, factor, factor_min, scaling_factor, bucket_count, &w))
        range_error();
    return w;
}

// Blends over buckets with a linear or an exponential factor. It follows dependent() in its None
// and shape handling, but its core loop can fail, so the result is returned only after the flag is
// checked.
nb::object bucket_lag(nb::handle instance, nb::handle data, nb::handle buckets, bool exponential) {
    refs::Matrix m = refs::as_matrix(data);
    if (buckets.is_none()) return nan_result(m);
    refs::Matrix b = second(buckets, m, "buckets");
    double* out = nullptr;
    nb::object result = refs::new_result(m.rows, m.cols, &out);
    core::BucketLag p;
    p.exponential = exponential;
    // The settings are read only when some cell is blended.
    if (core::bucket_lag_blends(m.data, b.data, b.cols, m.rows, m.cols)) {
        p.factor = refs::float_attr(instance, "_factor");
        p.factor_min = refs::float_attr(instance, "_factor_min");
        // The linear form has no use for _scaling_factor, so a linear instance may lack it.
        if (exponential) p.scaling_factor = refs::float_attr(instance, "_scaling_factor");
        p.bucket_count = static_cast<double>(refs::int_attr(instance, "_bucket_count"));
    }
    // Declared outside the block because the failure must be raised after the GIL is taken back. A
    // result that was only partly written is dropped when the exception unwinds.
    bool ok;
    {
        nb::gil_scoped_release unlocked;
        ok = core::bucket_lag(m.data, b.data, b.cols, m.rows, m.cols, p, out);
    }
    if (!ok) range_error();
    return result;
}

// One registered name with the flags passed on to single() or dependent().
struct Single {
    const char* name;
    bool rate, limit_change, actual_pos;
};
// The flags stand in the order rate, limit_change, actual_pos. The second row is thus the same as
// _limit_ref with limit_change=True and actual_pos=True. Rate rows keep limit_change false, as
// _rate_ref does.
constexpr Single kSingles[] = {
    {"longitudinal_limits_a0e5da_batch_reference", false, false, true},
    {"longitudinal_limits_74d8ba_batch_reference", false, true, true},
    {"longitudinal_limits_02aae4_batch_reference", false, false, false},
    {"longitudinal_limits_1da3c7_batch_reference", false, true, false},
    {"longitudinal_limits_edaeb6_batch_reference", true, false, true},
    {"longitudinal_limits_414d6a_batch_reference", true, false, false},
};
// The same six flag combinations in the same order as kSingles, for the operators that take a
// second matrix.
constexpr Single kDependents[] = {
    {"longitudinal_limits_fd87f7_batch_reference", false, false, true},
    {"longitudinal_limits_58a056_batch_reference", false, true, true},
    {"longitudinal_limits_397641_batch_reference", false, false, false},
    {"longitudinal_limits_1ea152_batch_reference", false, true, false},
    {"longitudinal_limits_0e26f8_batch_reference", true, false, true},
    {"longitudinal_limits_0d425b_batch_reference", true, false, false},
};

}  // namespace

BRINDLECAP_MODULE(limits, m) {
    m.doc() = "Batch reference implementations for limits rotations.";
    m.attr("np") = bp::import("numpy");
    m.attr("math") = bp::import("math");
    m.def("_safe_pct", &core::safe_pct, nb::arg("curr"), nb::arg("prev"));
    // The flags are keyword-only, so two adjacent booleans can't be swapped by position.
    m.def(
        "_limit_ref",
        [](nb::handle i, nb::handle d, bool limit_change, bool actual_pos) {
            return single(i, d, false, limit_change, actual_pos);
        },
        nb::arg("instance").none(), nb::arg("data").none(), nb::kw_only(), nb::arg("limit_change"),
        nb::arg("actual_pos"));
    m.def(
        "_rate_ref",
        [](nb::handle i, nb::handle d, bool actual_pos) {
            return single(i, d, true, false, actual_pos);
        },
        nb::arg("instance").none(), nb::arg("data").none(), nb::kw_only(), nb::arg("actual_pos"));
    m.def(
        "_limit_dep_ref",
        [](nb::handle i, nb::handle d, nb::handle b, bool limit_change, bool actual_pos) {
            return dependent(i, d, b, false, limit_change, actual_pos);
        },
        nb::arg("instance").none(), nb::arg("data").none(), nb::arg("data_b").none(), nb::kw_only(),
        nb::arg("limit_change"), nb::arg("actual_pos"));
    m.def(
        "_rate_dep_ref",
        [](nb::handle i, nb::handle d, nb::handle b, bool actual_pos) {
            return dependent(i, d, b, true, false, actual_pos);
        },
        nb::arg("instance").none(), nb::arg("data").none(), nb::arg("data_b").none(), nb::kw_only(),
        nb::arg("actual_pos"));
    m.def("_linear_factor", &core::linear_factor, nb::arg("bucket"), nb::arg("factor"),
          nb::arg("factor_min"), nb::arg("bucket_count"));
    // Bound through the local wrapper, since the core function reports overflow by its return
    // value and writes the factor through a pointer. The linear factor needs no such step and is
    // bound directly.
    m.def("_exp_factor", &exp_factor, nb::arg("bucket"), nb::arg("factor"), nb::arg("factor_min"),
          nb::arg("scaling_factor"), nb::arg("bucket_count"));
    m.def(
        "_bucket_lag",
        [](nb::handle i, nb::handle d, nb::handle b, bool exponential) {
            return bucket_lag(i, d, b, exponential);
        },
        nb::arg("instance").none(), nb::arg("data").none(), nb::arg("buckets").none(),
        nb::kw_only(), nb::arg("exponential"));
    // Each closure takes a copy of its table row, so the flags are fixed at registration.
    for (const Single& s : kSingles) {
        Single c = s;
        m.def(
            s.name,
            [c](nb::handle i, nb::handle d) {
                return single(i, d, c.rate, c.limit_change, c.actual_pos);
            },
            nb::arg("instance").none(), nb::arg("data").none());
    }
    // data_b defaults to None, so calling one of these with the data alone gives an all-NaN matrix
    // rather than an argument error.
    for (const Single& s : kDependents) {
        Single c = s;
        m.def(
            s.name,
            [c](nb::handle i, nb::handle d, nb::handle b) {
                return dependent(i, d, b, c.rate, c.limit_change, c.actual_pos);
            },
            nb::arg("instance").none(), nb::arg("data").none(),
            nb::arg("data_b").none() = nb::none());
    }
    // Linear form of _bucket_lag; the next registration is the exponential one. Leaving out the
    // buckets gives NaN throughout.
    m.def(
        "longitudinal_limits_a44558_batch_reference",
        [](nb::handle i, nb::handle d, nb::handle b) { return bucket_lag(i, d, b, false); },
        nb::arg("instance").none(), nb::arg("data").none(), nb::arg("buckets").none() = nb::none());
    m.def(
        "longitudinal_limits_639ce9_batch_reference",
        [](nb::handle i, nb::handle d, nb::handle b) { return bucket_lag(i, d, b, true); },
        nb::arg("instance").none(), nb::arg("data").none(), nb::arg("buckets").none() = nb::none());
    m.def(
        "longitudinal_limits_77352a_batch_reference",
        [](nb::handle i, nb::handle d) {
            refs::Matrix mm = refs::as_matrix(d);
            double* out = nullptr;
            nb::object result = refs::new_result(mm.rows, mm.cols, &out);
            // Read before the GIL is released, because attribute access runs Python code. A
            // missing attribute therefore raises before the core loop starts.
            double limit = refs::float_attr(i, "_limit");
            nb::gil_scoped_release unlocked;
            core::limit_hold(mm.data, mm.rows, mm.cols, limit, out);
            return result;
        },
        nb::arg("instance").none(), nb::arg("data").none());
    // Same order as the function above, with _factor as the only setting; it does not share the
    // bucket code.
    m.def(
        "longitudinal_limits_ce9d97_batch_reference",
        [](nb::handle i, nb::handle d) {
            refs::Matrix mm = refs::as_matrix(d);
            double* out = nullptr;
            nb::object result = refs::new_result(mm.rows, mm.cols, &out);
            double factor = refs::float_attr(i, "_factor");
            nb::gil_scoped_release unlocked;
            core::lag_blend(mm.data, mm.rows, mm.cols, factor, out);
            return result;
        },
        nb::arg("instance").none(), nb::arg("data").none());
}
