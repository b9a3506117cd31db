// The liquidity-bucket transform: the bucket-target generator and the
// rebalancing of one row of weights across liquidity buckets.
#include <vector>

#include "brindlecap/core/engines/depthbin.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/engines.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace eng = brindlecap::py::engines;
namespace core = brindlecap::engines;
namespace nb = nanobind;

namespace {

// Provides two Python functions for spreading weights over liquidity buckets. One builds an array
// of per-bucket targets from a few parameters; the other takes such an array with a row of weights
// and liquidity and returns a new row of weights. Both validate their arguments here and leave the
// arithmetic to the core engine. They share no state, so the caller carries the target array from
// one to the other. This module path is used to look up the accepted shape names for an error
// message, so it must match the name the module is imported under.
constexpr const char* kModule = "brindlecap.functions.shared_utils._depthbin";
// The limit is inclusive: 1,048,576 buckets are accepted, which is 8 MiB of doubles.
constexpr long long kMaxBucketCount = 1LL << 20;

// All four arguments are converted before any range is checked, so a tail_decay that is not a
// number fails even when the shape is equal, for which its range is not tested.
nb::object make_bucket_target_gross(nb::handle top_bucket_weight, nb::handle bucket_count,
                                    nb::handle tail_decay, nb::handle tail_shape) {
    const double top = gs::to_double(top_bucket_weight);
    // Kept as a Python integer so that the lower bound is tested at any size: -10**30 gets the
    // message about being at least 1, not an overflow error.
    nb::object n_obj = gs::to_int(bucket_count);
    const double decay = gs::to_double(tail_decay);
    nb::str shape = bp::str_of(tail_shape);
    // Written as a negated range so that NaN, for which every comparison is false, is refused too;
    // testing top <= 0 or top > 1 would let it through.
    if (!(top > 0.0 && top <= 1.0))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("top_bucket_weight must lie in (0, 1]; got ")
                                        .repr(top_bucket_weight));
    if (bp::compare(n_obj, nb::int_(1), Py_LT))
        bp::raise(bp::ValueError(),
                  bp::Message().lit("bucket_count must be >= 1; got ").repr(bucket_count));
    // Left unset here because each branch below either assigns it or raises.
    core::TailShape kind;
    if (bp::compare(shape, nb::str("exponential"), Py_EQ)) {
        kind = core::TailShape::Exponential;
    } else if (bp::compare(shape, nb::str("linear"), Py_EQ)) {
        kind = core::TailShape::Linear;
    } else if (bp::compare(shape, nb::str("equal"), Py_EQ)) {
        kind = core::TailShape::Equal;
    } else {
        // The message reads the tuple from the module while the branches above hold their own
        // literals, so a new shape has to be added in both places.
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("tail_shape must be one of ")
                                        .repr(bp::module_attr(kModule, "_TAIL_SHAPES"))
                                        .lit("; got ")
                                        .repr(tail_shape));
    }
    // Zero is refused for the exponential shape but accepted for the linear one below.
    if (kind == core::TailShape::Exponential && !(decay > 0.0 && decay <= 1.0))
        bp::raise(bp::ValueError(),
                  bp::Message()
                      .lit("tail_decay must lie in (0, 1] for tail_shape='exponential'; got ")
                      .repr(tail_decay));
    if (kind == core::TailShape::Linear && !(decay >= 0.0 && decay <= 1.0))
        bp::raise(bp::ValueError(),
                  bp::Message()
                      .lit("tail_decay must lie in [0, 1] for tail_shape='linear'; got ")
                      .repr(tail_decay));
    // A count past 64 bits is refused naming the argument; an impossible size
    // raises MemoryError.
    const long long n_buckets = bp::int64_of(n_obj, "bucket_count");
    // The count reaches here from an era's configuration too: it never
    // chooses an allocation past what any universe could be split into.
    if (n_buckets > kMaxBucketCount)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("bucket_count must be at most ")
                                        .num(kMaxBucketCount)
                                        .lit("; got ")
                                        .repr(bucket_count));
    // The vector is destroyed on return, so the returned array must not borrow its storage.
    std::vector<double> targets = core::bucket_target_gross(top, n_buckets, decay, kind);
    return bp::np::copy_f64(targets.data(), static_cast<Py_ssize_t>(targets.size()));
}

// A one-dimensional float64 array, contiguous (a copy only where needed).
gs::F64 row_of(nb::handle o, const char* what) {
    gs::F64 a = gs::as_f64(o);
    // The row must be exactly one-dimensional: shape (1, 5) is refused, not flattened.
    if (a.ndim() != 1)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit(what)
                                        .lit(" must be a 1D array, got shape ")
                                        .str(a.array.attr("shape")));
    return a;
}

// The target array has one entry per bucket, so its length is independent of the row length and is
// passed to the engine separately.
nb::object compute_depthbin_weights(nb::handle original_weights, nb::handle liquidity,
                                    nb::handle target_bucket_gross, nb::handle active_mask) {
    gs::F64 w = row_of(original_weights, "original_weights");
    gs::F64 liq = row_of(liquidity, "liquidity");
    gs::F64 target = row_of(target_bucket_gross, "target_bucket_gross");
    const Py_ssize_t n = w.size;
    // The rows are read position by position: a liquidity row (or mask) of
    // another length would be read out of bounds, so it is refused.
    if (liq.size != n)
        bp::raise(bp::ValueError(), "original_weights and liquidity must have matching lengths");
    // An empty vector stands for no mask. Bytes are used because std::vector<bool> packs its
    // values into bits and has no bool buffer to point at.
    std::vector<char> active;
    if (!active_mask.is_none()) {
        nb::handle np = gs::numpy();
        // Conversion to bool_ follows NumPy truthiness, so 0.3 and NaN both count as active.
        nb::object mask = np.attr("asarray")(bp::np::owned_input(active_mask),
                                             nb::arg("dtype") = np.attr("bool_"));
        if (nb::cast<long long>(mask.attr("ndim")) != 1 ||
            nb::cast<Py_ssize_t>(mask.attr("size")) != n)
            bp::raise(bp::ValueError(), "active_mask must be a 1D array matching original_weights");
        active = eng::bool_values(mask, n, "active_mask");
    }
    // The array is created and its pointer taken before the interpreter lock is released, because
    // both steps use Python objects.
    nb::object out = bp::np::empty_f64(n);
    double* dst = bp::np::f64_data(out);
    {
        nb::gil_scoped_release release;
        // Only raw pointers and sizes go in; the arrays behind them are owned by locals that
        // outlive this block. Viewing the mask bytes as bool requires each of them to be 0 or 1.
        core::depthbin_weights(
            w.data, liq.data, target.data, static_cast<std::size_t>(target.size),
            active.empty() ? nullptr : reinterpret_cast<const bool*>(active.data()),
            static_cast<std::size_t>(n), dst);
    }
    return out;
}

}  // namespace

BRINDLECAP_MODULE(_depthbin, m) {
    m.doc() = "Canonical liquidity-bucket weight rebalancing helper.";
    m.attr("np") = bp::import("numpy");
    m.attr("_TAIL_SHAPES") = nb::make_tuple("exponential", "linear", "equal");
    // tail_shape is keyword-only and has no default, so a call with just 0.4 and
    // tail_shape="linear" gets 5 buckets and a decay of 0.5.
    m.def("make_bucket_target_gross", &make_bucket_target_gross,
          nb::arg("top_bucket_weight").none(), nb::arg("bucket_count").none() = 5,
          nb::arg("tail_decay").none() = 0.5, nb::kw_only(), nb::arg("tail_shape").none(),
          "Algorithmic bucket-target gross distribution.");
    m.def("compute_depthbin_weights", &compute_depthbin_weights, nb::arg("original_weights").none(),
          nb::arg("liquidity").none(), nb::arg("target_bucket_gross").none(),
          nb::arg("active_mask").none() = nb::none(),
          "Rebalance original weights into the configured bucket gross distribution.");
}
