// Similarity of a candidate's epoch returns with the PnL of a pool's found
// signals. The built-in "pearson" path makes one pass over the pool: every pool
// signal is checked (NaN, infinities, constant) and, until the first score
// above the threshold, scored in pool order without the interpreter lock.
// Other registered similarity functions run one signal at a time.
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "brindlecap/core/gates/pearson.hpp"
#include "brindlecap/py/gatesupport.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace core = brindlecap::gates;
namespace nb = nanobind;

namespace {

// The module, owned; its registry, result record and processor count are
// read from it at call time.
bp::Held g_module;
// A name rebound on the module after load is therefore seen by the next call, which is why
// `result` compares the class it finds with the one kept from load.
nb::object mod_global(const char* name) { return bp::module_global(g_module.get(), name); }

using Vec = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::object shape_of(nb::handle a) { return a.attr("shape"); }

// The pointer is borrowed from the array, so the caller must keep that array alive for as long as
// it writes through it.
double* mutable_f64(nb::handle a) {
    double* p = bp::np::f64_data(a);
    if (!p) bp::raise(bp::RuntimeError(), "internal buffer is not a writable float64 array");
    return p;
}

// The result record as made at load, and numpy's full and float64 as found
// then: while the module and numpy still name them, the record is filled
// directly (its generated __init__ only stores the fields) and a vector of
// NaN is made and filled here, as numpy.full makes it.
bp::Held g_result_class, g_numpy_full, g_numpy_float64;

// Callers must have finished writing scores by now: the array is made read-only here, before
// either way of building the record, so the frozen record also has fixed contents.
nb::object result(double correlation, nb::handle pairwise, bool early, long long checked) {
    pairwise.attr(BRINDLECAP_NAME("setflags"))(nb::arg("write") = false);
    nb::object cls = mod_global("CorrelationResult");
    // If the module's class has been replaced, the call below runs the replacement's own
    // constructor with keyword arguments.
    if (g_result_class.is(cls)) {
        // Kept in locals so that both new objects stay alive until the record has been filled.
        nb::object c = nb::float_(correlation), n = nb::int_(checked);
        return bp::dataclass_record(cls, {{"correlation", c},
                                          {"pairwise_correlations", pairwise},
                                          {"early_terminated", early ? Py_True : Py_False},
                                          {"signals_checked", n}});
    }
    return cls(nb::arg("correlation") = correlation, nb::arg("pairwise_correlations") = pairwise,
               nb::arg("early_terminated") = early, nb::arg("signals_checked") = checked);
}

// NaN marks a signal that has not been scored. `correlate` overwrites slots as it goes and at the
// end counts the ones that are no longer NaN, so a fill value such as 0.0 would turn unscored
// signals into scored ones.
nb::object nan_vector(Py_ssize_t m) {
    nb::handle numpy = bp::numpy();
    nb::object full = bp::getattr_or(numpy, BRINDLECAP_NAME("full"), nb::none());
    nb::object f64 = bp::getattr_or(numpy, BRINDLECAP_NAME("float64"), nb::none());
    if (g_numpy_full.is(full) && g_numpy_float64.is(f64)) {
        nb::object out = bp::np::empty_f64(m);
        double* p = mutable_f64(out);
        std::fill(p, p + m, std::numeric_limits<double>::quiet_NaN());
        return out;
    }
    return numpy.attr("full")(m, std::numeric_limits<double>::quiet_NaN(),
                              nb::arg("dtype") = numpy.attr("float64"));
}

// Equivalent to pool[epoch_start_row:, col]. With 10 rows and a start of 3 it selects 7 values.
nb::object epoch_column(nb::handle pool, nb::handle epoch_start_row, nb::handle col) {
    nb::object rows = nb::steal(PySlice_New(epoch_start_row.ptr(), nullptr, nullptr));
    // PySlice_New returns null with the Python error already set, and python_error picks that
    // error up.
    if (!rows.is_valid()) throw nb::python_error();
    return pool[nb::make_tuple(rows, col)];
}

// Checks shapes, settings and the start row first, then handles two cases without scoring: an
// empty pool gives 0.0 and a constant candidate gives 1.0. Otherwise it scores the pool through
// the block path for "pearson" or one call per signal for other methods, and reports the highest
// score found.
nb::object correlate(nb::handle candidate_returns, nb::handle mi_signal_pnl,
                     nb::handle epoch_start_row, nb::handle epochspec, nb::handle column_labels) {
    const Py_ssize_t m = static_cast<Py_ssize_t>(nb::len(mi_signal_pnl));
    std::int32_t terminated = 0;

    if (nb::cast<long long>(candidate_returns.attr("ndim")) != 1)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("candidate_returns must be 1D, got shape ")
                                        .str(shape_of(candidate_returns))
                                        .lit("."));
    nb::object f64 = bp::numpy().attr("float64");
    // The candidate must already be float64; a float32 array is refused, not converted. The pool's
    // arrays have no such check and are converted when read.
    if (!candidate_returns.attr("dtype").equal(bp::numpy().attr("dtype")(f64)))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("candidate_returns must be float64, got ")
                                        .str(candidate_returns.attr("dtype"))
                                        .lit("."));
    const Py_ssize_t t = static_cast<Py_ssize_t>(nb::len(candidate_returns));
    // All pool shapes are checked before any scoring, so a badly shaped signal raises even when an
    // earlier one would have stopped the search. The block path also relies on each signal having
    // t rows.
    for (Py_ssize_t i = 0; i < m; ++i) {
        nb::object pool = mi_signal_pnl[nb::int_(i)];
        if (nb::cast<long long>(pool.attr("ndim")) != 2)
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("mi_signal_pnl[")
                                            .num(i)
                                            .lit("] must be 2D, got shape ")
                                            .str(shape_of(pool))
                                            .lit("."));
        nb::object rows = shape_of(pool)[0];
        if (!rows.equal(nb::int_(t)))
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("T dimension mismatch: candidate T=")
                                            .num(t)
                                            .lit(", mi_signal_pnl[")
                                            .num(i)
                                            .lit("] T=")
                                            .str(rows)
                                            .lit("."));
    }
    nb::object column = epochspec.attr("correlation_pnl_column");
    // The call answers 1, 0 or -1, where -1 means that a comparison raised, so it has to be told
    // apart from "not found".
    int has_column = PySequence_Contains(column_labels.ptr(), column.ptr());
    if (has_column < 0) throw nb::python_error();
    if (!has_column)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("Unknown correlation_pnl_column '")
                                        .str(column)
                                        .lit("'. Valid: ")
                                        .str(column_labels)
                                        .lit("."));
    const double threshold = gs::to_double(epochspec.attr("correlation_threshold"));
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(threshold >= 0.0 && threshold <= 1.0))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("correlation_threshold must be in [0, 1], got ")
                                        .str(nb::float_(threshold))
                                        .lit("."));
    nb::object method = epochspec.attr("correlation_similarity_method");
    nb::object registry = mod_global("SIMILARITY_REGISTRY");
    // Tested before the registry is indexed, so an unknown method gets a message that lists the
    // registered ones instead of a bare lookup error.
    int known = PySequence_Contains(registry.ptr(), method.ptr());
    if (known < 0) throw nb::python_error();
    if (!known) {
        nb::object sorted_methods = bp::call_cached("builtins.sorted", registry);
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("Unknown similarity method: '")
                                        .str(method)
                                        .lit("'. Registered methods: ")
                                        .str(sorted_methods)
                                        .lit("."));
    }
    {
        // Compared as Python objects, so an integer too large for a C type still gets the range
        // message. For T=10 the values 0 to 9 pass, while -1 and 10 raise. A negative start has to
        // be refused here because a slice would count it from the end. The epoch thus has at least
        // one row.
        int ge = PyObject_RichCompareBool(epoch_start_row.ptr(), nb::int_(0).ptr(), Py_GE);
        if (ge < 0) throw nb::python_error();
        // The upper bound is not compared once the lower one has failed, so lt stays 0 and cannot
        // hide an error.
        int lt = ge ? PyObject_RichCompareBool(epoch_start_row.ptr(), nb::int_(t).ptr(), Py_LT) : 0;
        if (lt < 0) throw nb::python_error();
        if (!ge || !lt)
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("epoch_start_row=")
                                            .str(epoch_start_row)
                                            .lit(" out of bounds for T=")
                                            .num(t)
                                            .lit("."));
    }

    // Placed after the checks, so a wrong setting raises even with an empty pool. The candidate's
    // values have not been looked at by this point.
    if (m == 0) {
        nb::object empty = bp::numpy().attr("empty")(0, nb::arg("dtype") = f64);
        return result(0.0, empty, false, 0);
    }

    // The position of the first matching label; the membership test above ensures that there is
    // one.
    nb::object col_idx = column_labels.attr("index")(column);
    nb::object start_slice = nb::steal(PySlice_New(epoch_start_row.ptr(), nullptr, nullptr));
    // numpy.array copies by default, which gives a private, contiguous buffer. The preparation
    // below takes a writable pointer and replaces NaN, and that must not show in the caller's
    // array.
    nb::object candidate_epoch =
        bp::numpy().attr("array")(bp::np::owned_input(candidate_returns[start_slice]),
                                  nb::arg("dtype") = f64, nb::arg("order") = "C");
    double* cand = mutable_f64(candidate_epoch);
    const Py_ssize_t t_len = static_cast<Py_ssize_t>(nb::len(candidate_epoch));
    core::PearsonColumn candidate_state;
    {
        bp::ReleaseForWork release(t_len);  // the array is the call's own copy
        candidate_state = core::pearson_prepare_candidate(cand, t_len);
    }
    // Tested before `constant`, so an infinity in the candidate raises rather than ending in the
    // constant result below.
    if (candidate_state.has_inf)
        bp::raise(bp::ValueError(), "candidate_epoch contains Inf values after NaN replacement.");
    // A constant candidate has no defined correlation and is reported with the highest score, 1.0,
    // all pairwise values NaN and no signals checked. The pool's values are not read in this case,
    // so an infinity there goes unreported.
    if (candidate_state.constant) return result(1.0, nan_vector(m), false, 0);

    // Called by the general path further down. The "pearson" path works with the block kernels and
    // does not call this object.
    nb::object similarity_fn = registry[method];
    nb::object pairwise = nan_vector(m);
    // Points into `pairwise`, which stays referenced until the return, so the kernel may write
    // through it without the lock.
    double* scores = mutable_f64(pairwise);

    if (method.equal(nb::str("pearson"))) {
        // One pass over the pool, a block of L signals at a time: each block is
        // read where it lies (under the lock, the only time the caller's arrays
        // are touched) into a small private buffer that stays in cache, checked
        // and summed; then, without the lock, scored from that buffer. Every
        // signal is still checked before the result is made, so an infinity
        // anywhere in the pool raises even after an early stop; scoring stops
        // at the first score above the threshold.
        constexpr Py_ssize_t L = core::kPearsonLanes;
        // Ensures that L * t_len doubles can be expressed as a byte count. Dividing the maximum,
        // instead of multiplying the sizes, keeps the test itself from overflowing.
        if (t_len > PY_SSIZE_T_MAX / L / Py_ssize_t(sizeof(double)))
            bp::raise(PyExc_MemoryError, "epoch too long to prepare");
        // Not zero-filled: every block pass writes all L lanes of its t_len
        // rows (a missing lane reads as zeros) and the centring writes every
        // value, before anything reads them.
        std::unique_ptr<double[]> block(new double[static_cast<std::size_t>(L * t_len)]);
        // The candidate is centred once, and this buffer and its sum of squares are then used
        // again for each block.
        std::unique_ptr<double[]> centred(new double[static_cast<std::size_t>(t_len)]);
        // One flag per pool signal, set for constant ones. The scorer receives the flags along
        // with the scores, where 0.0 has already been stored for those signals.
        std::vector<std::int32_t> zero_var(static_cast<std::size_t>(m), 0);
        double cand_sum_sq = 0.0;
        {
            bp::ReleaseForWork release(t_len);
            core::pearson_centre(cand, t_len, centred.get(), &cand_sum_sq);
        }
        const Py_ssize_t start = nb::cast<Py_ssize_t>(epoch_start_row);
        const Py_ssize_t col = nb::cast<Py_ssize_t>(col_idx);
        // Holds a reference to each array behind the raw pointers in src, since indexing the pool
        // may have returned an object that nothing else keeps alive.
        nb::object sources[L];
        for (Py_ssize_t first = 0; first < m; first += L) {
            // The last block may be short: if L were 4, a pool of 10 would be taken as 4, 4 and 2.
            const Py_ssize_t lanes = m - first < L ? m - first : L;
            const double* src[L] = {};
            std::ptrdiff_t step[L] = {};
            Py_ssize_t acquired = 0;
            // A plain aligned float64 array is read in place; anything else is
            // converted as numpy's assignment converts it. An error of signal j
            // is raised only after the signals before it were checked, as in
            // pool order.
            std::optional<nb::python_error> pending;
            try {
                // `acquired` goes up after a signal has been read completely, so if one throws,
                // the count covers exactly the signals before it.
                for (; acquired < lanes; ++acquired) {
                    nb::object pool = mi_signal_pnl[nb::int_(first + acquired)];
                    bp::np::F64Column view;
                    // The view must also have the candidate's epoch length, because the kernel
                    // reads t_len values from each source. Otherwise the slower copy below is
                    // made.
                    if (bp::np::f64_column(pool, t, start, col, &view) && view.length == t_len) {
                        src[acquired] = view.data;
                        step[acquired] = view.stride;
                        sources[acquired] = pool;
                    } else {
                        nb::object copy = bp::np::empty_f64(t_len);
                        nb::object all = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
                        if (!all.is_valid()) throw nb::python_error();
                        copy[all] = epoch_column(pool, epoch_start_row, col_idx);
                        src[acquired] = bp::np::f64_data(copy);
                        // The step counts in doubles, not bytes: a packed copy has step 1.
                        step[acquired] = 1;
                        sources[acquired] = copy;
                    }
                }
            } catch (nb::python_error& e) {
                // Kept, not rethrown, so that an infinity in an earlier signal of this block is
                // reported first.
                pending.emplace(std::move(e));
            }
            core::PearsonColumn prepared[L];
            double sums[L] = {};
            // Runs with the lock held, as src may point into the caller's arrays. It gets
            // `acquired` rather than `lanes`, so after an error it covers just the signals that
            // were read.
            core::pearson_prepare_block(src, step, acquired, t_len, block.get(), prepared);
            // The references can go now because the values are in `block`; src must not be read
            // after this point.
            for (Py_ssize_t j = 0; j < L; ++j) sources[j] = nb::object();
            for (Py_ssize_t j = 0; j < acquired; ++j) {
                const Py_ssize_t i = first + j;
                if (prepared[j].has_inf)
                    bp::raise(bp::ValueError(), bp::Message()
                                                    .lit("mi_signal_pnl[")
                                                    .num(i)
                                                    .lit("] epoch contains Inf values after NaN "
                                                         "replacement."));
                sums[j] = prepared[j].sum;
                // A constant signal scores 0.0, which is not NaN and so counts as checked. This
                // also holds in blocks after an early stop: there a constant signal gets 0.0 while
                // the others keep NaN.
                if (prepared[j].constant) {
                    zero_var[i] = 1;
                    scores[i] = 0.0;
                }
            }
            // Comes after the loop over the signals already read and before the scoring, so a
            // block with a failed read is never scored.
            if (pending) throw std::move(*pending);
            // Once a score has passed the threshold, the remaining blocks are still read and
            // checked but no longer scored.
            if (terminated == 0) {
                bp::ReleaseForWork release(static_cast<long long>(lanes) * t_len);
                // `sums`, `src` and `prepared` are indexed by lane, while scores and zero_var are
                // indexed by pool position, hence the offset by `first` for those two alone.
                core::pearson_score_block(centred.get(), cand_sum_sq, block.get(), sums, lanes,
                                          t_len, scores + first, zero_var.data() + first, threshold,
                                          &terminated);
            }
        }
        nb::object cpu = mod_global("get_cpu_count")();
        std::int32_t num_threads = static_cast<std::int32_t>(nb::cast<long long>(cpu));
        (void)num_threads;  // scoring runs on the calling thread in pool order
    } else {
        // Unlike the block path, this loop ends at the first score above the threshold, so later
        // signals are neither read nor checked for infinities. The lock is held throughout, since
        // each step calls Python.
        for (Py_ssize_t i = 0; i < m && terminated == 0; ++i) {
            // ascontiguousarray may hand back its input when that is already contiguous. The
            // explicit copy makes sure that writing zeros below does not change the pool.
            nb::object found_epoch =
                bp::numpy()
                    .attr("ascontiguousarray")(bp::np::owned_input(
                        epoch_column(mi_signal_pnl[nb::int_(i)], epoch_start_row, col_idx)))
                    .attr("copy")();
            nb::object nan_mask = bp::numpy().attr("isnan")(found_epoch);
            // Has to come before the max and min below, which would both be NaN if a single NaN
            // were left.
            found_epoch[nan_mask] = 0.0;
            if (gs::truthy(bp::numpy().attr("isinf")(found_epoch).attr("any")()))
                bp::raise(bp::ValueError(), bp::Message()
                                                .lit("mi_signal_pnl[")
                                                .num(i)
                                                .lit("] epoch contains Inf values after NaN "
                                                     "replacement."));
            // A span of 0 means a constant epoch, which keeps the score 0.0 without a call to the
            // similarity function. An epoch of nothing but NaN has become zeros by now and ends up
            // here too.
            nb::object span = nb::steal(PyNumber_Subtract(found_epoch.attr("max")().ptr(),
                                                          found_epoch.attr("min")().ptr()));
            if (!span.is_valid()) throw nb::python_error();
            double corr = 0.0;
            if (gs::to_double(span) != 0.0)
                corr = gs::to_double(similarity_fn(candidate_epoch, found_epoch));
            // The negated tests clamp the score to [0, 1] and settle NaN as well: 1.2 becomes 1.0,
            // -0.3 becomes 0.0, and NaN fails `corr < 1.0` and becomes 1.0. A NaN is thus treated
            // as the highest similarity and is not left in the array, where it would read as
            // unscored.
            if (!(corr < 1.0)) corr = 1.0;
            if (!(corr > 0.0)) corr = 0.0;
            scores[i] = corr;
            // The comparison is strict: with a threshold of 0.7 a score of 0.7 goes on and 0.71
            // stops. With a threshold of 1.0 this path never stops early, as scores are clamped to
            // 1.0.
            if (corr > threshold) terminated = 1;
        }
    }

    // Both paths meet here. Scores of 0.2, 0.8 and NaN give a best of 0.8 with 2 signals checked;
    // the NaN is a slot that an early stop left untouched.
    long long checked = 0;
    double best = 0.0;
    for (Py_ssize_t i = 0; i < m; ++i) {
        if (std::isnan(scores[i])) continue;
        if (checked == 0 || scores[i] > best) best = scores[i];
        ++checked;
    }
    return result(checked >= 1 ? best : 0.0, pairwise, terminated != 0, checked);
}

// The one-pair form of the built-in method, which is registered under "pearson" at load. It checks
// its inputs itself because it can be called from Python with any arguments.
double pearson_similarity(nb::handle candidate_epoch, nb::handle found_epoch) {
    if (!bp::np::is_array(candidate_epoch) || !bp::np::is_array(found_epoch))
        bp::raise(bp::ValueError(),
                  "similarity inputs must be one-dimensional contiguous float64 arrays");
    // The lengths are the arrays' own (a subclass may answer len() as it
    // likes), the data aligned (a copy when not: a C-contiguous float64 array
    // may start at an address that is not a multiple of 8, a view into a byte
    // buffer).
    Vec a, b;
    // The first two casts judge the arguments as given, with conversion switched off, so a float32
    // or strided array is refused. The last two point a and b at the aligned data. Each ndarray
    // holds its own reference, so an aligned copy outlives the temporary that made it.
    if (!nb::try_cast(candidate_epoch, a, false) || !nb::try_cast(found_epoch, b, false) ||
        !nb::try_cast(bp::np::f64_readable(candidate_epoch), a, false) ||
        !nb::try_cast(bp::np::f64_readable(found_epoch), b, false))
        bp::raise(bp::ValueError(),
                  "similarity inputs must be one-dimensional contiguous float64 arrays");
    const Py_ssize_t na = static_cast<Py_ssize_t>(a.shape(0));
    const Py_ssize_t nb_ = static_cast<Py_ssize_t>(b.shape(0));
    // The kernel is given a single length for both pointers, so unequal lengths must be stopped
    // before the call.
    if (na != nb_)
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("candidate_epoch and found_epoch must have the same "
                                             "length, got ")
                                        .num(na)
                                        .lit(" and ")
                                        .num(nb_)
                                        .lit("."));
    double r = core::pearson_kernel(a.data(), b.data(), na);
    // The kernel signals a candidate without variance by returning exactly -1.0, a value that an
    // absolute correlation cannot take.
    if (r == -1.0) bp::raise(bp::ValueError(), "Candidate has zero variance; pre-check failed.");
    return r;
}

}  // namespace

BRINDLECAP_MODULE(correlation, m) {
    m.doc() = "Candidate-to-pool similarity with an early stop above the correlation threshold.";
    // Set first, since mod_global reads through it. The names assigned to m below are the ones
    // that `correlate` and `result` look up later.
    g_module.set(m);
    m.attr("dataclass") = bp::resolve("dataclasses.dataclass");
    nb::object typing = bp::import("typing");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("List") = typing.attr("List");
    m.attr("np") = bp::import("numpy");
    m.attr("get_cpu_count") =
        bp::import("brindlecap.simulator_engine.hostsensing").attr("get_cpu_count");
    nb::object ledgeraid = bp::import("brindlecap.simulator_engine.ledgeraid");
    m.attr("RegistryView") = ledgeraid.attr("RegistryView");
    m.attr("make_single_registry_register") = ledgeraid.attr("make_single_registry_register");

    bp::DataclassOptions frozen;
    // Assigning to a field of a finished record raises. The array inside it is protected
    // separately, by the flag that `result` clears.
    frozen.frozen = true;
    nb::object result_cls = bp::make_dataclass(
        m, "CorrelationResult",
        {bp::field("correlation", reinterpret_cast<PyObject*>(&PyFloat_Type)),
         bp::field("pairwise_correlations", nb::str("np.ndarray")),
         bp::field("early_terminated", reinterpret_cast<PyObject*>(&PyBool_Type)),
         bp::field("signals_checked", reinterpret_cast<PyObject*>(&PyLong_Type))},
        frozen);
    result_cls.attr("__doc__") = "Immutable result struct for correlation computation.";
    m.attr("CorrelationResult") = result_cls;
    // Must be the same object that the module attribute names, because `result` compares by
    // identity and otherwise takes the slower constructor call.
    g_result_class.set(result_cls);
    g_numpy_full.set(m.attr("np").attr("full"));
    g_numpy_float64.set(m.attr("np").attr("float64"));

    m.def("_pearson_similarity", &pearson_similarity, nb::arg("candidate_epoch").none(),
          nb::arg("found_epoch").none(),
          "Absolute Pearson correlation of two contiguous float64 vectors.");
    // Checks a name and a function at registration time. An empty name is a ValueError and an
    // object that cannot be called is a TypeError; the function's signature and the range of its
    // scores are not examined, the latter being clamped in `correlate`.
    m.def(
        "_validate_similarity",
        [](nb::handle registered_name, nb::handle similarity) {
            if (!gs::truthy(registered_name))
                bp::raise(bp::ValueError(), "similarity name must be a non-empty string");
            if (!PyCallable_Check(similarity.ptr()))
                bp::raise(bp::TypeError(), bp::Message()
                                               .lit("similarity '")
                                               .str(registered_name)
                                               .lit("' must be callable"));
        },
        nb::arg("registered_name").none(), nb::arg("similarity").none());

    nb::object registry = ledgeraid.attr("RegistryView")();
    m.attr("SIMILARITY_REGISTRY") = registry;
    // Needs `_validate_similarity` to be defined on the module already, as it is passed by value
    // here and not looked up by name later.
    nb::object register_similarity = ledgeraid.attr("make_single_registry_register")(
        nb::arg("registry") = registry, nb::arg("validator") = m.attr("_validate_similarity"),
        nb::arg("duplicate_label") = "Similarity method");
    m.attr("register_similarity") = register_similarity;
    // The built-in method goes in through the same function as later additions. Without this entry
    // `correlate` would refuse "pearson" as unknown before reaching its block path.
    register_similarity("pearson", m.attr("_pearson_similarity"));

    // As with the similarity functions above, None is let through for each argument, so a wrong
    // one fails inside `correlate` and not on the signature.
    m.def("correlate", &correlate, nb::arg("candidate_returns").none(),
          nb::arg("mi_signal_pnl").none(), nb::arg("epoch_start_row").none(),
          nb::arg("epochspec").none(), nb::arg("column_labels").none(),
          "Compute aggregated similarity between candidate and pool signals.");
}
