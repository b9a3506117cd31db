// Liquidity normalisations: rescaling by liquidity tiers, demeaning within
// liquidity buckets, and rescaling to a target gross profile over liquidity
// buckets; with the default-context base of operators callable on bare rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "brindlecap/core/ops/family.hpp"
#include "brindlecap/core/ops/kernel_scratch.hpp"
#include "brindlecap/core/xsec/liquidity.hpp"
#include "brindlecap/core/xsec/sort.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/xsec.hpp"

namespace ew = brindlecap::py::elementwise;
namespace rot = brindlecap::py::rotation;
namespace xs = brindlecap::ops::xsec;
namespace pyx = brindlecap::py::xsec;
namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// The helpers compute_depthbin_weights and make_bucket_target_gross are looked up by name through
// this module's own attributes, so the path must stay equal to the module's import path.
constexpr const char* kModule = "brindlecap.functions.rotations._kernels_24";
// Each of these three defaults is used three times: as a module attribute, in a constructor
// signature, and as the replacement when None is passed.
constexpr int kDefaultBucketCount = 5;
constexpr const char* kDefaultTailShape = "exponential";
constexpr double kDefaultTailDecay = 0.5;

// The route taken when compute is called as a method. Tiers::run does the same work for native
// calls, so a change to the scratch size or the arguments belongs in both.
int tiers_compute(nb::handle self, nb::handle args, nb::handle output_buf, nb::handle n_obj) {
    ew::Buffer w = ew::f64(ew::item(args, 0), "args[0]");
    ew::Buffer r = ew::f64(ew::item(args, 1), "args[1]");
    ew::Buffer out = ew::f64(output_buf, "output_buf");
    // Both vectors are converted before the test for an empty row, so an attribute that cannot be
    // converted raises even when n is 0. The length comparison comes after that test and is
    // skipped for an empty row.
    pyx::Matrix pct = pyx::Matrix::convert(nb::getattr(self, "_tier_percent"));
    pyx::Matrix wt = pyx::Matrix::convert(nb::getattr(self, "_tier_weight"));
    const Py_ssize_t n = ew::ssize_of(n_obj);
    if (n <= 0) return 0;
    ew::require_length(w, n, "args[0]");
    ew::require_length(r, n, "args[1]");
    ew::require_length(out, n, "output_buf");
    // Percents that are not one-dimensional count as zero tiers, which fails the next check unless
    // the weights are a vector of length zero. Three percents with two weights raise as well.
    const Py_ssize_t tiers = pct.ndim() == 1 ? pct.dim(0) : 0;
    if (wt.ndim() != 1 || wt.dim(0) != tiers) {
        bp::raise(bp::ValueError(), "tier percents and weights must have one entry per tier");
    }
    // Two doubles of working space per column, allocated while the GIL is still held, so the block
    // below does nothing but the numeric call.
    std::vector<double> pairs((std::size_t)(2 * n));
    {
        // Inside this block only raw pointers are used and no Python object is touched. The
        // buffers and matrices they come from are locals of the outer scope and so last until the
        // work is done.
        nb::gil_scoped_release nogil;
        xs::liquidity_tiers_row(w.f64(), r.f64(), out.f64(), n, pct.data(), wt.data(), tiers,
                                pairs.data());
    }
    return 0;
}

// The tier rescaling as the call protocol runs it natively: the tier
// percents and weights read as the compute reads them, on every call
// (quietly, so that rows between which no Python code runs keep them).
struct TierParams {
    // Both pointers are borrowed: they point into arrays that read_tiers places in the KeepAlive,
    // and are valid only while it holds them.
    const double* percent;
    const double* weight;
    // One count for both vectors, which is why their lengths have to agree before it is stored.
    std::int64_t tiers;
};

// A float64 array of numpy's own type, which the conversion below hands on
// (or copies) without running Python code.
bool plain_f64(PyObject* v) {
    // numpy's ndarray is a static type, while a subclass written in Python is a heap type, so the
    // flag test turns away subclasses that could run their own code on conversion. The array test
    // comes first because the data check is meant for arrays.
    return bp::np::is_array(v) && !PyType_HasFeature(Py_TYPE(v), Py_TPFLAGS_HEAPTYPE) &&
           bp::np::f64_read_data(v) != nullptr;
}

pyx::Matrix tier_vector(nb::handle self, const char* name, rot::KeepAlive& keep) {
    // The call returns a new reference, which steal takes over without adding another.
    nb::object key = nb::steal(PyUnicode_InternFromString(name));
    if (!key.is_valid()) throw nb::python_error();
    nb::object v;
    // The quick route accepts a value only if plain_f64 does. Anything else falls back to an
    // ordinary attribute read.
    if (PyObject* quiet = ew::quiet_lookup(self.ptr(), key.ptr(), &plain_f64)) {
        v = nb::borrow(quiet);
    } else {
        // getattr can run Python code such as a property, so this is recorded before the read
        // happens.
        keep.note_python();
        v = nb::getattr(self, key);
    }
    pyx::Matrix m = pyx::Matrix::convert(v);
    // The converted array is held, not `v`: conversion may have made a copy, and the data pointer
    // belongs to that copy. `m` itself is gone once read_tiers returns.
    keep.hold(m.array());  // what the parameters point into
    return m;
}

// Repeats the shape check of tiers_compute so that both routes refuse the same vectors with the
// same message.
void read_tiers(nb::handle self, TierParams& p, rot::KeepAlive& keep) {
    pyx::Matrix pct = tier_vector(self, "_tier_percent", keep);
    pyx::Matrix wt = tier_vector(self, "_tier_weight", keep);
    const Py_ssize_t tiers = pct.ndim() == 1 ? pct.dim(0) : 0;
    if (wt.ndim() != 1 || wt.dim(0) != tiers) {
        // The compute returns before this check for an empty row.
        if (ew::ssize_of(nb::getattr(self, "_n_alloc")) > 0) {
            bp::raise(bp::ValueError(), "tier percents and weights must have one entry per tier");
        }
    }
    p = {pct.data(), wt.data(), (std::int64_t)tiers};
}

struct Tiers : brindlecap::ops::RowOperator<2, TierParams> {
    // noexcept rules out reporting by exception, so the outcome is the return value: 0 for done, 1
    // when there is no scratch memory.
    static int run(const Params& p, const brindlecap::ops::KernelIO& io) noexcept {
        const std::size_t n = io.n;
        if (n == 0) return 0;
        // 2n doubles, as the compute allocates them.
        const brindlecap::ops::KernelScratch pairs(n, 2 * sizeof(double));
        // tiers_compute gets an exception from std::vector in this situation; here a failed
        // allocation shows as an empty scratch and must be tested before its pointer is used.
        if (!pairs) return 1;
        xs::liquidity_tiers_row(io.args[0], io.args[1], io.out, (std::int64_t)n, p.percent,
                                p.weight, p.tiers, pairs.doubles());
        return 0;
    }
};

const rot::NativeKernel* tiers_kernel() {
    rot::NativeKernel hooks{};
    // prepare_read_quiet wraps read_tiers, which does the actual reading of the instance.
    hooks.prepare = &pyx::prepare_read_quiet<TierParams, &read_tiers>;
    hooks.step = &rot::same_params;
    // read_tiers consults `_n_alloc` when the vectors disagree, so the kernel declares that it
    // depends on the capacity. The demeaning kernel reads no capacity and leaves this out.
    hooks.reads_capacity = true;
    return rot::native<Tiers>(hooks);
}

int demean_compute(nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle combined,
                   nb::handle output_buf, nb::handle n_obj) {
    pyx::MaskedPair io = pyx::MaskedPair::take(args, nan_masks, combined, output_buf, n_obj);
    // Read before the test for an empty row, so a missing or unconvertible `n_buckets` raises even
    // when there is nothing to compute.
    const Py_ssize_t buckets = ew::ssize_of(nb::getattr(self, "n_buckets"));
    if (io.n <= 0) return 0;
    // Three doubles per column, the same amount Demean::run asks for; the two sizes must change
    // together.
    std::vector<double> scratch((std::size_t)(3 * io.n));
    xs::bucket_demean_row(io.a.f64(), io.b.f64(), io.missing_a.u8(), io.missing_b.u8(),
                          io.outside.u8(), io.out.f64(), io.n, buckets, scratch.data());
    return 0;
}

// The bucket demeaning as the call protocol runs it natively: the bucket
// count is read as the compute reads it, on every call (quietly, so that rows
// between which no Python code runs keep it).
struct DemeanParams {
    // The constructor stores at least 1, but the attribute is read again later, so a value
    // assigned after construction arrives here without that lower bound.
    std::int64_t buckets;
};

void read_buckets(nb::handle self, DemeanParams& p, rot::KeepAlive& keep) {
    p.buckets = (std::int64_t)ew::ssize_of(ew::param_attr(self, "n_buckets", keep));
}

struct Demean : brindlecap::ops::RowOperator<2, DemeanParams> {
    // run uses both input masks and the combined one, which this flag declares; Tiers works from
    // the values alone and has no such flag.
    static constexpr bool reads_masks = true;
    static int run(const Params& p, const brindlecap::ops::KernelIO& io) noexcept {
        const std::size_t n = io.n;
        if (n == 0) return 0;
        // 3n doubles, as the compute allocates them.
        const brindlecap::ops::KernelScratch scratch(n, 3 * sizeof(double));
        // As in Tiers::run, lack of memory is reported as 1 because nothing may be thrown from
        // here.
        if (!scratch) return 1;
        xs::bucket_demean_row(io.args[0], io.args[1], io.masks[0], io.masks[1], io.combined, io.out,
                              (std::int64_t)n, p.buckets, scratch.doubles());
        return 0;
    }
};

const rot::NativeKernel* demean_kernel() {
    return rot::native<Demean>({}, &pyx::prepare_read_quiet<DemeanParams, &read_buckets>,
                               &rot::same_params);
}

// The weights come from a Python function, so this operator has no native kernel and each
// non-empty row makes a Python call.
int gross_compute(nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle combined,
                  nb::handle output_buf, nb::handle n_obj) {
    pyx::MaskedPair io = pyx::MaskedPair::take(args, nan_masks, combined, output_buf, n_obj);
    const Py_ssize_t n = io.n;
    if (n <= 0) return 0;
    nb::object active = io.active(nullptr);
    nb::object fn = bp::module_attr(kModule, "compute_depthbin_weights");
    // The function receives fresh copies of the first n values, so it can modify or keep its
    // arguments without touching the row's buffers.
    nb::object res = fn(bp::np::copy_f64(io.a.f64(), n), bp::np::copy_f64(io.b.f64(), n),
                        nb::getattr(self, "target_bucket_gross"), nb::arg("active_mask") = active);
    pyx::Matrix r = pyx::Matrix::convert(res);
    // A longer result is accepted and only its first n values are used. For n = 5, shape (7,)
    // passes, while (4,) and (5, 1) both raise. The check stands before the loop, so the output is
    // not partly written on failure.
    if (r.ndim() != 1 || r.dim(0) < n) {
        bp::raise(bp::ValueError(), "compute_depthbin_weights returned fewer values than columns");
    }
    for (Py_ssize_t i = 0; i < n; ++i) io.out.f64()[i] = r.data()[i];
    return 0;
}

// Gives the three operators one compute signature, although the tier rescaling makes no use of the
// two mask arguments. `kind` is captured by value because the body is called long after this
// function has returned.
nb::object compute_fn(nb::module_& m, const char* q, int kind) {
    auto body = [kind](nb::handle self, nb::handle args, nb::handle nan_masks, nb::handle combined,
                       nb::handle out, nb::handle n) {
        if (kind == 0) return tiers_compute(self, args, out, n);
        if (kind == 1) return demean_compute(self, args, nan_masks, combined, out, n);
        return gross_compute(self, args, nan_masks, combined, out, n);
    };
    // The trailing pack is empty or holds one docstring, so the argument list is written once for
    // both cases.
    auto with = [&](const auto&... doc) {
        return ew::method(m, q, "compute", body, nb::arg("args").none(),
                          nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
                          nb::arg("output_buf").none(), nb::arg("N").none(), doc...);
    };
    // Only the tier rescaling documents its compute.
    return kind == 0 ? with("Compute liquidity tier rescaling.") : with();
}

}  // namespace

BRINDLECAP_MODULE(_kernels_24, m) {
    ew::begin_module(m,
                     "Latitudinal normalisation rotations.\n\n"
                     "latitudinal_normalisation_d5b00b: 2 inputs (weights, liquidity ranks), "
                     "stateless; `tiers` is a list of {percent, weight}; columns sorted by "
                     "liquidity rank, assigned to tiers by ceiling rounding, each tier group "
                     "rescaled by its absolute sum to its target weight.");
    // These attributes are set before any class is defined. Two of them, compute_depthbin_weights
    // and make_bucket_target_gross, are the names that the kModule lookups resolve later.
    m.attr("np") = bp::import("numpy");
    m.attr("SimpleNamespace") = bp::resolve("types.SimpleNamespace");
    m.attr("RotationBase") = ew::rotation_base();
    nb::object depthbin = bp::import("brindlecap.functions.shared_utils._depthbin");
    m.attr("compute_depthbin_weights") = depthbin.attr("compute_depthbin_weights");
    m.attr("make_bucket_target_gross") = depthbin.attr("make_bucket_target_gross");
    m.attr("DEFAULT_BUCKET_COUNT") = kDefaultBucketCount;
    m.attr("DEFAULT_TAIL_SHAPE") = kDefaultTailShape;
    m.attr("DEFAULT_TAIL_DECAY") = kDefaultTailDecay;
    // Base of the demeaning and gross-profile classes; the tier rescaling derives from the plain
    // rotation base instead.
    nb::object dcr = pyx::define_default_context_base(m);

    {
        const char* q = "latitudinal_normalisation_d5b00b";
        nb::dict ns = bp::streaming::operator_ns(q, 2);
        ns["__init__"] = ew::method(
            m, q, "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle tiers, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                nb::object t = nb::borrow(tiers);
                // With no tiers given, a single one covers everything: the percents become [1.0]
                // and the weights [1.0].
                if (t.is_none()) {
                    nb::dict d;
                    d["percent"] = 1.0;
                    d["weight"] = 1.0;
                    nb::list l;
                    l.append(d);
                    t = l;
                }
                // Kept as passed in. compute reads only the two arrays made below, so a later
                // change to `_tiers` does not alter the results.
                nb::setattr(self, "_tiers", t);
                nb::list pct, wt;
                // The tiers are walked twice, once for each key, so they must be something that
                // can be iterated again, such as a list; a generator would be used up by the first
                // loop.
                for (nb::handle tier : t) pct.append(ew::py_float(tier["percent"]));
                for (nb::handle tier : t) wt.append(ew::py_float(tier["weight"]));
                nb::object np = bp::import("numpy");
                nb::object f64 = np.attr("float64");
                // The explicit float64 dtype yields the kind of array plain_f64 accepts, so later
                // rows can read it without running Python code.
                nb::setattr(self, "_tier_percent",
                            np.attr("array")(bp::np::owned_input(pct), nb::arg("dtype") = f64));
                nb::setattr(self, "_tier_weight",
                            np.attr("array")(bp::np::owned_input(wt), nb::arg("dtype") = f64));
                nb::setattr(self, "_rank_scratch", np.attr("empty")(0, nb::arg("dtype") = f64));
                nb::setattr(self, "_idx_scratch",
                            np.attr("empty")(0, nb::arg("dtype") = np.attr("intp")));
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("tiers").none() = nb::none(),
            nb::arg("kwargs"));
        nb::object compute = compute_fn(m, q, 0);
        // The kernel is registered on the very object that goes into the namespace next; a second
        // compute_fn result would be a different object without that registration.
        rot::register_native(compute, tiers_kernel());
        ns["compute"] = compute;
        ns["batch_reference"] = ew::method(
            m, q, "batch_reference",
            [](nb::handle self, nb::handle w, nb::handle r) {
                // Looked up inside the lambda, so the reference module is needed only when
                // batch_reference is called, not when this module loads.
                nb::object fn = bp::module_attr(
                    "brindlecap.functions.rotations.batch_references.latitudinal.normalisation",
                    "batch_reference_liquidity_tiers");
                return fn(self, w, r);
            },
            nb::arg("data_weights").none(), nb::arg("data_ranks").none());
        pyx::define_class(m, q, ew::rotation_base(), ns);
    }
    nb::object demean;
    {
        const char* q = "latitudinal_normalisation_e183cc";
        nb::dict ns = bp::streaming::operator_ns(q, 2);
        ns["__init__"] = ew::method(
            m, q, "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle n_buckets, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                nb::object b = ew::py_int(n_buckets);
                // The comparison is made on Python integers, so a huge value cannot overflow a C
                // type at this point. It returns -1 if comparing fails, which must be handled
                // before the result is used as a yes or no.
                const int gt = PyObject_RichCompareBool(b.ptr(), nb::int_(1).ptr(), Py_GT);
                if (gt < 0) throw nb::python_error();
                // Clamps to at least one bucket: 4 stays 4, while 1, 0 and -3 all become 1.
                nb::setattr(self, "n_buckets", gt ? b : nb::int_(1));
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("n_buckets").none() = 1,
            nb::arg("kwargs"));
        nb::object compute = compute_fn(m, q, 1);
        rot::register_native(compute, demean_kernel());
        ns["compute"] = compute;
        // Kept in a variable outside the block because the next class is derived from it.
        demean = pyx::define_class(m, q, dcr, ns);
    }
    {
        // Sets no constructor or compute of its own here, so both come from the demeaning class
        // and a change there affects this class too.
        nb::dict ns = bp::streaming::operator_ns("latitudinal_normalisation_e54edd", 2);
        pyx::define_class(m, "latitudinal_normalisation_e54edd", demean, ns);
    }
    {
        const char* q = "latitudinal_normalisation_7c86a5";
        nb::dict ns = bp::streaming::operator_ns(q, 2);
        ns["__init__"] = ew::method(
            m, q, "__init__",
            [](nb::handle self, nb::handle n_alloc, nb::handle top, nb::handle count,
               nb::handle shape, nb::handle decay, nb::kwargs kwargs) {
                ew::init_base(self, n_alloc, kwargs);
                // The function store hands its null defaults through as None for the
                // three profile settings; None means "not given", so the class default
                // applies rather than a conversion error on a default construction.
                nb::object t = ew::py_float(top);
                nb::setattr(self, "top_bucket_weight", t);
                // None is tested before the conversion, since py_int has no default to fall back
                // on; the shape and decay below follow the same pattern.
                nb::object c =
                    count.is_none() ? nb::object(nb::int_(kDefaultBucketCount)) : ew::py_int(count);
                nb::setattr(self, "bucket_count", c);
                nb::object s =
                    shape.is_none() ? nb::object(nb::str(kDefaultTailShape)) : bp::str_of(shape);
                nb::setattr(self, "tail_shape", s);
                nb::object d = decay.is_none() ? nb::object(nb::float_(kDefaultTailDecay))
                                               : ew::py_float(decay);
                nb::setattr(self, "tail_decay", d);
                nb::object make = bp::module_attr(kModule, "make_bucket_target_gross");
                // The profile is worked out once, at construction, from the converted values.
                // gross_compute reads only this result, so assigning a new `bucket_count` or
                // `tail_decay` afterwards does not change the weights.
                nb::setattr(self, "target_bucket_gross",
                            make(t, nb::arg("bucket_count") = c, nb::arg("tail_decay") = d,
                                 nb::arg("tail_shape") = s));
            },
            nb::arg("N_alloc").none() = nb::none(), nb::arg("top_bucket_weight").none() = 0.6,
            nb::arg("bucket_count").none() = kDefaultBucketCount,
            nb::arg("tail_shape").none() = kDefaultTailShape,
            nb::arg("tail_decay").none() = kDefaultTailDecay, nb::arg("kwargs"));
        // No kernel is registered for this compute, unlike the two classes above, so rows go
        // through gross_compute.
        ns["compute"] = compute_fn(m, q, 2);
        pyx::define_class(m, q, dcr, ns);
    }
}
