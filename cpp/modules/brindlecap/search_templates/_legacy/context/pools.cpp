// The selected signal pool: its synced found-signal membership, the
// candidate's PnL in the forms the pool gates need, the pool correlation and
// marginal-improvement gates, and the failure detail of a rejection.

#include <vector>

#include "brindlecap/py/numpy.hpp"
#include "common.hpp"

namespace brindlecap::search::context {

namespace {

[[noreturn]] void raise_sync_missing(const bp::Message& msg) {
    bp::raise(glob("AgentPoolPnlSyncMissingError"), msg);
}

nb::object pnl_lookup_name(nb::handle pool) {
    return glob("_pool_pnl_lookup_name_from_config_entry")(pool);
}

// The pool's lookup name, else the given id, else "selected": the name a
// message about the pool shows.
nb::object pool_message_name(nb::handle pool, nb::handle signal_pool_id) {
    nb::object name = pnl_lookup_name(pool);
    if (bp::truthy(name)) return name;
    if (bp::truthy(signal_pool_id)) return nb::borrow(signal_pool_id);
    return nb::str("selected");
}

// ------------------------------------------------------------ membership

bool pool_has_field(nb::handle pool, nb::handle name) {
    if (is_dict(pool)) return bp::contains(pool, name);
    return nb::hasattr(pool, name);
}

nb::list pool_found_signal_ids(nb::handle pool) {
    nb::object value =
        pool.is_none() ? nb::object(nb::list()) : pool_field(pool, "found_signal_ids", nb::list());
    nb::list out;
    if (value.is_none()) return out;
    if (is_text(value)) {
        out.append(value);
        return out;
    }
    return nb::borrow<nb::list>(bp::builtin("list")(value));
}

nb::object membership_field() { return glob("_FOUND_SIGNAL_MEMBERSHIP_CONFIRMED_FIELD"); }

bool pool_membership_confirmed(nb::handle pool) {
    if (pool.is_none()) return false;
    return bp::truthy(glob("_pool_field")(pool, membership_field(), nb::bool_(false)));
}

bool mark_pool_membership_confirmed(nb::handle pool) {
    nb::object key = membership_field();
    bool already;
    if (is_dict(pool)) {
        already = bp::truthy(pool.attr("get")(key, nb::bool_(false)));
        pool[key] = nb::bool_(true);
    } else {
        already = bp::truthy(bp::getattr_or(pool, key, nb::bool_(false)));
        nb::setattr(pool, key, nb::bool_(true));
    }
    return !already;
}

void require_membership_confirmed(nb::handle pool, nb::handle signal_pool_id) {
    if (pool_membership_confirmed(pool)) return;
    nb::object name = pool_message_name(pool, signal_pool_id);
    raise_sync_missing(bp::Message()
                           .lit("found signal membership is not confirmed for signal_pool_id=")
                           .repr(name)
                           .lit("; sync the found signal manifest before emitting empty-pool "
                                "correlation or is_pnl_mi sentinels"));
}

// The runtime's own readers of the manifest's membership, as defined when
// the module was loaded (native functions, which only read the manifest).
PyObject* g_own_membership_readers[2] = {nullptr, nullptr};

bool apply_sync_manifest_found_signal_ids(nb::handle epochspec, nb::handle sync_mgr) {
    nb::object get_manifest = callable_attr(sync_mgr, "get_manifest");
    if (!get_manifest.is_valid()) return false;
    nb::object ids_by_pool;
    try {
        // Imported on every call, as the module stands then; found in the
        // interpreter's module cache once loaded, without the import
        // statement's machinery (nor a host's import hook) on every candidate.
        nb::object runtime = bp::loaded_module("brindlecap._runtime");
        nb::object by_pool = nb::getattr(runtime, "_manifest_found_signal_ids_by_pool");
        nb::object has = nb::getattr(runtime, "_manifest_has_found_signal_membership");
        // Read only by the runtime's own readers, the manifest may be the one
        // the manager holds; a replaced reader is handed get_manifest()'s copy.
        nb::object manifest =
            has.ptr() == g_own_membership_readers[0] && by_pool.ptr() == g_own_membership_readers[1]
                ? manifest_to_read(sync_mgr, get_manifest)
                : get_manifest();
        if (!bp::truthy(has(manifest))) return false;
        ids_by_pool = by_pool(manifest);
    } catch (nb::python_error& e) {
        // No manifest, or none with membership: nothing to apply this time.
        if (!ordinary(e)) throw;
        return false;
    }
    bool changed = false;
    nb::object pools = glob("_signal_pools_from_epochspec")(epochspec);
    nb::object lookup_names = glob("_reservoirtag_lookup_names");
    for (nb::handle pool : pools) {
        nb::list found;
        for (nb::handle name : lookup_names(pool, "signal")) {
            nb::object ids = ids_by_pool.attr("get")(name);
            if (ids.is_none()) continue;
            for (nb::handle id : ids)
                if (!bp::contains(found, id)) found.append(id);
        }
        if (is_dict(pool)) {
            if (!bp::compare(pool.attr("get")("found_signal_ids"), found, Py_EQ)) {
                pool["found_signal_ids"] = found;
                changed = true;
            }
        } else if (!bp::compare(attr_or(pool, "found_signal_ids", nb::none()), found, Py_EQ)) {
            nb::setattr(pool, "found_signal_ids", found);
            changed = true;
        }
        if (mark_pool_membership_confirmed(pool)) changed = true;
    }
    return changed;
}

// ------------------------------------------------------------ candidate PnL

// The rows of a float64 matrix as lists of floats: the value its tolist
// gives, made here so that its T small lists start no collection that scans
// them. They hold floats only, which can form no cycle, so each is taken off
// the collector's books as it is made (as the interpreter does of a tuple or
// a dict of such values); made by tolist, every few hundred rows set off a
// collection of the young objects, and the rows it found alive were promoted
// into the older generations and their full collections. The cells are copied
// out first: a collection that the allocations start may run finalisers,
// which could write to or resize the array.
//
// Untracked, each row still counts as a new object towards the collector's
// next young collection: T rows started one every few hundred rows, each
// promoting the road's young objects alive at that moment towards the full
// collections. So the collector is held off while the rows are made: no
// Python code runs in between (the allocations alone can start a
// collection, which this prevents), and the count they leave starts one
// young collection at the next allocation instead of one per few hundred rows.
class CollectorHeldOff {
  public:
    CollectorHeldOff() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorHeldOff() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorHeldOff(const CollectorHeldOff&) = delete;
    CollectorHeldOff& operator=(const CollectorHeldOff&) = delete;

  private:
    bool was_enabled_;
};

nb::list matrix_rows(const bp::np::F64Matrix& m) {
    std::vector<double> cells(m.data, m.data + m.rows * m.cols);
    CollectorHeldOff held_off;
    nb::list out = nb::steal<nb::list>(PyList_New(m.rows));
    if (!out.is_valid()) throw nb::python_error();
    for (Py_ssize_t r = 0; r < m.rows; ++r) {
        PyObject* row = PyList_New(m.cols);
        if (row == nullptr) throw nb::python_error();
        PyObject_GC_UnTrack(row);
        PyList_SET_ITEM(out.ptr(), r, row);
        const double* cell = cells.data() + r * m.cols;
        for (Py_ssize_t c = 0; c < m.cols; ++c) {
            PyObject* f = PyFloat_FromDouble(cell[c]);
            if (f == nullptr) throw nb::python_error();
            PyList_SET_ITEM(row, c, f);
        }
    }
    return out;
}

nb::list normalize_pnl_matrix(nb::handle value) {
    auto empty = [] { bp::raise(bp::ValueError(), "BacktestStats.pnl_matrix must not be empty"); };
    // A C-contiguous float64 ndarray (no subclass, so its tolist is numpy's own).
    bp::np::F64Matrix matrix;
    if (bp::np::f64_matrix(value, &matrix)) {
        if (matrix.rows == 0) empty();
        return matrix_rows(matrix);
    }
    if (PyList_Check(value.ptr())) {
        if (PyList_GET_SIZE(value.ptr()) == 0) empty();
        return nb::borrow<nb::list>(bp::builtin("list")(value));
    }
    if (PyTuple_Check(value.ptr())) {
        if (PyTuple_GET_SIZE(value.ptr()) == 0) empty();
        return nb::borrow<nb::list>(bp::builtin("list")(value));
    }
    nb::object tolist = callable_attr(value, "tolist");
    if (tolist.is_valid()) {
        nb::object got;
        try {
            got = tolist();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            bp::raise_from(bp::ValueError(),
                           nb::str("BacktestStats.pnl_matrix could not be converted to a list"),
                           bp::caught_value(e));
        }
        if (PyList_Check(got.ptr())) {
            if (PyList_GET_SIZE(got.ptr()) == 0) empty();
            return nb::borrow<nb::list>(got);
        }
    }
    if (is_numeric_threshold(value)) {
        nb::list out;
        out.append(bp::builtin("float")(value));
        return out;
    }
    bp::raise(bp::ValueError(),
              "BacktestStats.pnl_matrix must be a non-empty list-like or numeric value");
}

// The most rows an era's arrays hold: 2^24 rows are 31 years of one-minute
// rows, and one float64 column of them 128 MiB.
constexpr long long kMaxEraRows = 1LL << 24;

// The era's counts follow the same rule as the search entry's rule ids
// (integer conversion, None for what does not convert or is negative).
nb::object coerce_nonnegative_int(nb::handle value) {
    return glob("_coerce_search_rule_id")(value);
}

nb::list normalize_portfolio_returns(nb::handle value, nb::handle epochspec) {
    nb::list series;
    try {
        series = normalize_pnl_matrix(value);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        bp::raise_from(
            bp::ValueError(),
            nb::str(
                "BacktestStats.portfolio_returns must be a non-empty list-like or numeric value"),
            bp::caught_value(e));
    }
    if (PyList_Check(nb::handle(series[0]).ptr())) {
        nb::list flat;
        for (nb::handle row : series) {
            if (!PyList_Check(row.ptr()) || PyList_GET_SIZE(row.ptr()) != 1)
                bp::raise(bp::ValueError(),
                          "BacktestStats.portfolio_returns must be a 1-D or single-column "
                          "list-like value");
            flat.append(nb::handle(PyList_GET_ITEM(row.ptr(), 0)));
        }
        series = flat;
    }
    nb::object lookup = glob("_epochspec_lookup");
    nb::object total = coerce_nonnegative_int(lookup(epochspec, "T"));
    nb::object start = coerce_nonnegative_int(lookup(epochspec, "epoch_start_row"));
    if (total.is_none() || start.is_none()) return series;
    // Python integers: the era's counts are compared without narrowing.
    if (!bp::compare(start + nb::int_(series.size()), total, Py_EQ)) return series;
    // The padding is a count from the era's record, not from the series in
    // hand, so it must not choose the allocation: no era's arrays hold more
    // rows than kMaxEraRows.
    if (bp::compare(start, nb::int_(kMaxEraRows), Py_GT))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("era epoch_start_row ")
                                        .repr(start)
                                        .lit(" is more rows than an era holds (at most ")
                                        .num(kMaxEraRows)
                                        .lit(")"));
    nb::list zero;
    zero.append(nb::float_(0.0));
    nb::list padded = nb::borrow<nb::list>(zero * start);
    padded.attr("extend")(series);
    return padded;
}

nb::object first_pnl_column_from_sequence(nb::handle columns) {
    if (!is_list_or_tuple(columns) || nb::len(columns) == 0) return nb::none();
    nb::object first = columns[0];
    if (PyUnicode_CheckExact(first.ptr()) && nb::len(first) > 0) return first;
    return nb::none();
}

bool portfolio_returns_can_represent(nb::handle epochspec, nb::handle signal_pool_id) {
    nb::object primary = primary_evaluation_pnl_column(epochspec);
    nb::object pool = selected_pool(epochspec, signal_pool_id);
    nb::list requested;
    requested.append(primary);
    if (!pool.is_none()) {
        requested.append(pool_field(pool, "correlation_pnl_column", primary));
        requested.append(pool_field(pool, "mi_pnl_column", primary));
    }
    nb::str gross("gross_returns");
    for (nb::handle c : requested)
        if (!bp::compare(c, gross, Py_EQ)) return false;
    nb::object labels = epochspec_field(epochspec, "column_labels", nb::none());
    if (is_list_or_tuple(labels) && !bp::contains(labels, gross)) return false;
    nb::object cols = epochspec_field(epochspec, "evaluated_pnl_columns", nb::none());
    if (!is_list_or_tuple(cols))
        cols = epochspec_field(epochspec, "evaluation_pnl_columns", nb::none());
    if (is_list_or_tuple(cols) && !bp::contains(cols, gross)) return false;
    return true;
}

nb::object normalize_required_pool_pnl_matrix(nb::handle bt_stats, nb::handle epochspec,
                                              nb::handle signal_pool_id) {
    try {
        return normalize_pnl_matrix(attr_or(bt_stats, "pnl_matrix", nb::none()));
    } catch (nb::python_error& matrix_error) {
        if (!matrix_error.matches(PyExc_ValueError)) throw;
        nb::object matrix_exc = bp::caught_value(matrix_error);
        bool flag = selected_pool_has_synced_found_signal_ids(epochspec, signal_pool_id);
        nb::object returns = attr_or(bt_stats, "portfolio_returns", nb::none());
        if (!returns.is_none() &&
            (flag || portfolio_returns_can_represent(epochspec, signal_pool_id))) {
            try {
                return normalize_portfolio_returns(returns, epochspec);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                if (flag) {
                    nb::object exc = bp::caught_value(e);
                    PyException_SetCause(exc.ptr(), matrix_exc.inc_ref().ptr());
                    bp::raise_instance(exc);
                }
            }
        }
        if (flag) bp::raise_instance(matrix_exc);
        return nb::none();
    }
}

namespace {
// The module's own `_normalize_required_pool_pnl_matrix`, as defined at load.
PyObject* g_required_pnl = nullptr;
}  // namespace

// Only a pass keeps the candidate's PnL as a list of T rows. When the
// module's own normaliser would take the PnL matrix and the matrix is a
// non-empty numpy array, whose tolist always gives a non-empty list, the
// list cannot fail to be made, so it is made at the pass: a rejected
// candidate makes none. (Those T small lists, alive across the gates, were
// promoted by the collector's young collections and brought on a full
// collection every few dozen candidates.) A normaliser replaced on the
// module, or any other value, is called where it always was.
bool pool_pnl_converts_at_pass(nb::handle bt_stats) {
    if (g_required_pnl == nullptr ||
        !glob("_normalize_required_pool_pnl_matrix").is(g_required_pnl))
        return false;
    nb::object m = attr_or(bt_stats, "pnl_matrix", nb::none());
    if (!Py_IS_TYPE(m.ptr(), (PyTypeObject*)bp::cached("numpy.ndarray").ptr())) return false;
    nb::object shape = m.attr("shape");
    return nb::len(shape) >= 1 && bp::compare(shape[0], nb::int_(0), Py_GT);
}

nb::dict normalize_per_column_stats(nb::handle value) {
    if (is_dict(value)) return bp::dict_copy(value);
    return nb::dict();
}

// ------------------------------------------------------------ pool gates

nb::object pool_metric_verdict(nb::handle metrics, nb::handle pool_thresholds) {
    nb::object result = glob("evaluate_passmark")(
        nb::arg("metrics") = metrics, nb::arg("threshold_set") = glob("_POOL_METRIC_THRESHOLD_SET"),
        nb::arg("pool_thresholds") = pool_thresholds);
    return result.attr("passed");
}

nb::object py_correlation_gate_passed(nb::handle correlation, nb::handle threshold) {
    nb::dict metrics, limits;
    metrics["is_correlation"] = correlation;
    limits["is_correlation_threshold"] = threshold;
    return pool_metric_verdict(metrics, limits);
}

nb::object py_pnl_mi_gate_passed(nb::handle score, nb::handle threshold) {
    nb::dict metrics, limits;
    metrics["is_pnl_mi"] = score;
    limits["is_pnl_mi_threshold"] = threshold;
    return pool_metric_verdict(metrics, limits);
}

nb::tuple correlation_from_backtest_or_compute(nb::handle backtester, nb::handle bt_stats,
                                               nb::handle epochspec, nb::handle signal_pool_id,
                                               nb::handle pnl_files) {
    nb::tuple tp = correlation_threshold_and_pool(epochspec, signal_pool_id);
    nb::object threshold = tp[0], pool = tp[1];
    nb::object existing = attr_or(bt_stats, "is_correlation", nb::none());
    if (!is_finite_number(existing)) existing = attr_or(bt_stats, "correlation", nb::none());
    nb::object compute = callable_attr(backtester, "compute_correlation_per_pool");
    nb::list signals = pool_found_signal_ids(pool);
    nb::object pool_name = pnl_lookup_name(pool);
    nb::object column =
        pool_field(pool, "correlation_pnl_column", primary_evaluation_pnl_column(epochspec));
    auto verdict = [&](double corr) {
        nb::object c = nb::float_(corr);
        return nb::make_tuple(c, py_correlation_gate_passed(c, threshold));
    };
    const char* recompute =
        "BacktestStats.is_correlation must be recomputed against found_signal_ids";
    if (signals.size() > 0) {
        if (!compute.is_valid() || !bp::truthy(pool_name)) bp::raise(bp::ValueError(), recompute);
        nb::object corr = compute(pool_name, column, signals, threshold);
        if (!is_finite_number(corr)) bp::raise(bp::ValueError(), recompute);
        return verdict(finite_or(corr, 0.0));
    }
    require_membership_confirmed(pool, signal_pool_id);
    if (compute.is_valid() && bp::truthy(pool_name)) {
        nb::object corr = compute(pool_name, column, signals, threshold);
        if (is_finite_number(corr)) return verdict(finite_or(corr, 0.0));
    }
    nb::object correlate = callable_attr(backtester, "correlate_per_pool");
    if (correlate.is_valid() && bp::truthy(pool_name) && !pnl_files.is_none() &&
        bp::truthy(pnl_files)) {
        nb::object corr = correlate(pool_name, pnl_files, column, threshold);
        if (is_finite_number(corr)) return verdict(finite_or(corr, 0.0));
    }
    if (is_finite_number(existing)) {
        double e = finite_or(existing, 0.0);
        if (e != 0.0 || !compute.is_valid()) return verdict(e);
    }
    return verdict(0.0);
}

nb::tuple pnl_mi_from_backtest_or_compute(nb::handle backtester, nb::handle bt_stats,
                                          nb::handle epochspec, nb::handle signal_pool_id,
                                          nb::handle thresholds) {
    nb::tuple tp = mi_threshold_and_pool(epochspec, signal_pool_id, thresholds);
    nb::object threshold = tp[0], pool = tp[1];
    nb::object existing = attr_or(bt_stats, "is_pnl_mi", nb::none());
    nb::object compute = callable_attr(backtester, "compute_mi_per_pool");
    const char* scalar = "BacktestStats.is_pnl_mi must be a scalar number or Infinity";
    auto judged = [&](double score) {
        nb::object s = nb::float_(score);
        nb::object passed =
            score > 0.0 ? py_pnl_mi_gate_passed(s, threshold) : nb::object(nb::bool_(false));
        return nb::make_tuple(s, passed);
    };
    if (!pool.is_none()) {
        if (!pool_has_field(pool, nb::str("found_signal_ids")) ||
            pool_field(pool, "found_signal_ids", nb::none()).is_none()) {
            nb::object name = pool_message_name(pool, signal_pool_id);
            raise_sync_missing(
                bp::Message()
                    .lit("found_signal_ids missing for signal_pool_id=")
                    .repr(name)
                    .lit("; sync the found signal manifest before computing is_pnl_mi"));
        }
        nb::list signals = pool_found_signal_ids(pool);
        if (signals.size() == 0) {
            require_membership_confirmed(pool, signal_pool_id);
            if (is_mi_contract_number(existing) && contract_number_value(existing) != 0.0)
                return nb::make_tuple(nb::float_(contract_number_value(existing)), nb::bool_(true));
            return nb::make_tuple(glob("empty_pool_pnl_mi")(), nb::bool_(true));
        }
        if (!compute.is_valid())
            bp::raise(bp::ValueError(),
                      "BacktestStats.is_pnl_mi must be recomputed against found_signal_ids");
        nb::object pool_name = pnl_lookup_name(pool);
        if (!bp::truthy(pool_name)) bp::raise(bp::ValueError(), scalar);
        nb::object column =
            pool_field(pool, "mi_pnl_column", primary_evaluation_pnl_column(epochspec));
        nb::object got = compute(pool_name, column, signals, threshold);
        nb::object score = unpack_pair(got).first;
        if (!is_mi_contract_number(score)) bp::raise(bp::ValueError(), scalar);
        double s = contract_number_value(score);
        if (std::isinf(s))
            bp::raise(bp::ValueError(),
                      "BacktestStats.is_pnl_mi must be finite when found_signal_ids is non-empty");
        return judged(s);
    }
    if (is_mi_contract_number(existing)) {
        double e = contract_number_value(existing);
        if (e != 0.0 || !compute.is_valid()) return judged(e);
    }
    bp::raise(bp::ValueError(), scalar);
}

double is_pnl_mi_from_backtest_stats(nb::handle bt_stats) {
    nb::object v = attr_or(bt_stats, "is_pnl_mi", nb::none());
    if (!is_mi_contract_number(v))
        bp::raise(bp::ValueError(), "BacktestStats.is_pnl_mi must be a scalar number or Infinity");
    return contract_number_value(v);
}

// ------------------------------------------------------------ failures

bool has_concrete_per_column_evidence(nb::handle stats) {
    nb::object pcs = attr_or(stats, "per_column_stats", nb::dict());
    return is_dict(pcs) && bp::truthy(pcs);
}

bool has_recomputable_pool_metric_failure(nb::handle backtester, nb::handle stats,
                                          nb::handle epochspec, nb::handle signal_pool_id,
                                          nb::handle thresholds) {
    if (bp::truthy(attr_or(stats, "passed", nb::bool_(true)))) return false;
    if (has_concrete_per_column_evidence(stats)) return false;
    if (!selected_pool_has_synced_found_signal_ids(epochspec, signal_pool_id)) return false;
    nb::object compute_corr = callable_attr(backtester, "compute_correlation_per_pool");
    nb::object compute_mi = callable_attr(backtester, "compute_mi_per_pool");
    nb::object existing = attr_or(stats, "is_correlation", nb::none());
    if (!is_finite_number(existing)) existing = attr_or(stats, "correlation", nb::none());
    if (is_finite_number(existing) && compute_corr.is_valid()) {
        nb::object threshold = nb::none();
        try {
            threshold = correlation_threshold_and_pool(epochspec, signal_pool_id)[0];
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
        }
        if (!threshold.is_none() && !bp::truthy(py_correlation_gate_passed(
                                        nb::float_(finite_or(existing, 0.0)), threshold)))
            return true;
    }
    nb::object mi = attr_or(stats, "is_pnl_mi", nb::none());
    if (!is_mi_contract_number(mi)) mi = attr_or(stats, "agent_is_pnl_mi", nb::none());
    if (!is_mi_contract_number(mi) || !compute_mi.is_valid()) return false;
    nb::object threshold = nb::none();
    try {
        threshold = mi_threshold_and_pool(epochspec, signal_pool_id, thresholds)[0];
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
    }
    if (threshold.is_none()) return false;
    double score = contract_number_value(mi);
    if (!(score > 0.0)) return true;
    return !bp::truthy(py_pnl_mi_gate_passed(nb::float_(score), threshold));
}

}  // namespace

bool selected_pool_has_synced_found_signal_ids(nb::handle epochspec, nb::handle signal_pool_id) {
    return pool_found_signal_ids(selected_pool(epochspec, signal_pool_id)).size() > 0;
}

nb::object primary_evaluation_pnl_column(nb::handle epochspec) {
    for (const char* name : {"evaluated_pnl_columns", "evaluation_pnl_columns"}) {
        nb::object col =
            first_pnl_column_from_sequence(epochspec_field(epochspec, name, nb::none()));
        if (!col.is_none()) return col;
    }
    for (const char* name : {"selected_aggregate_pnl_column", "evaluation_pnl_column"}) {
        nb::object col = epochspec_field(epochspec, name, nb::none());
        if (is_text(col) && nb::len(col) > 0) return col;
    }
    nb::object exc =
        bp::make_exception(glob("SdkRuntimeNotReadyError"),
                           nb::str("missing required era config field: evaluated_pnl_columns"));
    // Raised on its own, never chained to whatever was being handled.
    PyException_SetCause(exc.ptr(), nullptr);
    bp::raise_instance(exc);
}

bool correlation_gate_passed(nb::handle correlation, nb::handle threshold) {
    return bp::truthy(py_correlation_gate_passed(correlation, threshold));
}

bool pnl_mi_gate_passed(nb::handle score, nb::handle threshold) {
    return bp::truthy(py_pnl_mi_gate_passed(score, threshold));
}

namespace {

// The reason-description component's describe_reason and its number
// formatter as this module found them at load, and the component itself.
bp::Held g_own_describe_reason, g_own_number_text, g_reason_descriptions;

// A value the component's number text shows without running code of the
// value's own, and without an error: None, a bool, an int a float holds, a
// float, a text (exact types only).
bool plain_number_text(nb::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o))
        return true;
    if (!PyLong_CheckExact(o)) return false;
    // Its ".6g" text goes through a float: an int too large for one raises there.
    PyLong_AsDouble(o);
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();
    return false;
}

// The machine action that the component's own describe_reason gives a
// rejection reason, read from its table as that function reads it, when
// that function and its number formatter are still the component's own, and
// the reason and the values of its text are plain (so that making the text,
// which the detail drops, can raise nothing): the entry's action for a
// reason the table knows, "revise_candidate" for any other. An invalid
// object when any of that is not so; the function is then called.
nb::object own_rejection_action(nb::handle describe, nb::handle reason, nb::handle metric,
                                nb::handle value, nb::handle threshold) {
    if (!g_own_describe_reason.is(describe) || !g_reason_descriptions) return nb::object();
    if (!reason.is_none() && !PyUnicode_CheckExact(reason.ptr())) return nb::object();
    if (!metric.is_none() && (!PyUnicode_CheckExact(metric.ptr()) || !plain_number_text(value) ||
                              (!threshold.is_none() && !plain_number_text(threshold))))
        return nb::object();
    PyObject* ns = PyModule_GetDict(g_reason_descriptions.get().ptr());  // borrowed
    if (ns == nullptr) {
        PyErr_Clear();
        return nb::object();
    }
    PyObject* number_text = PyDict_GetItemWithError(ns, BRINDLECAP_NAME("_number_text").ptr());
    if (number_text == nullptr || !g_own_number_text.is(number_text)) {
        PyErr_Clear();
        return nb::object();
    }
    PyObject* table = PyDict_GetItemWithError(ns, BRINDLECAP_NAME("_REJECTION_REASONS").ptr());
    if (table == nullptr || !PyDict_CheckExact(table)) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object table_ref = nb::borrow(table);
    nb::object code = reason.is_none() ? nb::object(nb::str("")) : nb::borrow(reason);
    PyObject* known = PyDict_GetItemWithError(table, code.ptr());  // borrowed
    if (known == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(BRINDLECAP_NAME("revise_candidate"));
    }
    if (!PyTuple_CheckExact(known) || PyTuple_GET_SIZE(known) != 2) return nb::object();
    return nb::borrow(PyTuple_GET_ITEM(known, 1));
}

}  // namespace

nb::object recorded_failure_detail(nb::handle reason, nb::handle metric, nb::handle value,
                                   nb::handle threshold) {
    nb::object describe = glob("describe_reason");
    nb::object action = own_rejection_action(describe, reason, metric, value, threshold);
    if (!action.is_valid()) {
        nb::object descriptor =
            describe(reason, nb::arg("kind") = "rejection_reason", nb::arg("metric") = metric,
                     nb::arg("value") = value, nb::arg("threshold") = threshold);
        action = descriptor["machine"]["action"];
    }
    nb::dict out;
    out[BRINDLECAP_NAME("metric")] = metric;
    out[BRINDLECAP_NAME("value")] = value;
    out[BRINDLECAP_NAME("threshold")] = threshold;
    out[BRINDLECAP_NAME("action")] = action;
    return out;
}

nb::tuple correlation_threshold_and_pool(nb::handle epochspec, nb::handle signal_pool_id) {
    nb::object pool = selected_pool(epochspec, signal_pool_id);
    if (pool.is_none()) bp::raise(bp::ValueError(), "selected signal pool missing from era config");
    nb::object t = pool_field(pool, "is_correlation_threshold", nb::none());
    if (!is_finite_number(t))
        bp::raise(bp::ValueError(), "is_correlation_threshold missing for selected signal pool");
    return nb::make_tuple(nb::float_(finite_or(t, 0.0)), pool);
}

nb::tuple mi_threshold_and_pool(nb::handle epochspec, nb::handle signal_pool_id,
                                nb::handle thresholds) {
    nb::object pool = selected_pool(epochspec, signal_pool_id);
    if (bp::truthy(signal_pool_id) && pool.is_none())
        raise_sync_missing(bp::Message()
                               .lit("selected signal_pool_name does not resolve in era config: ")
                               .repr(signal_pool_id));
    nb::object threshold =
        search_threshold_or_default(thresholds, nb::str("mi_threshold"), nb::none());
    if (!pool.is_none()) {
        nb::object pool_t = pool_field(pool, "is_pnl_mi_threshold", nb::none());
        if (is_finite_number(pool_t)) {
            double p = finite_or(pool_t, 0.0);
            if (threshold.is_none()) {
                threshold = nb::float_(p);
            } else {
                // max(search, pool) over floats: a NaN search value stays, as max() keeps it.
                nb::object s = bp::builtin("float")(threshold);
                threshold = bp::builtin("max")(s, nb::float_(p));
            }
        }
    }
    if (threshold.is_none())
        bp::raise(bp::ValueError(), "is_pnl_mi_threshold missing for selected signal pool");
    return nb::make_tuple(bp::builtin("float")(threshold), pool);
}

void init_pools(nb::module_& m) {
    {
        // The component is loaded already: the module's imports bound its
        // describe_reason before any area was added.
        // Only functions defined in the component itself count as its own.
        nb::object component = bp::loaded_module("brindlecap.reason_descriptions");
        nb::object describe = m.attr("describe_reason");
        nb::object number_text = bp::getattr_or(component, "_number_text", nb::none());
        PyObject* ns =
            PyModule_Check(component.ptr()) ? PyModule_GetDict(component.ptr()) : nullptr;
        auto defined_there = [ns](nb::handle fn) {
            return ns != nullptr && PyFunction_Check(fn.ptr()) &&
                   PyFunction_GetGlobals(fn.ptr()) == ns;
        };
        if (defined_there(describe) && defined_there(number_text)) {
            g_reason_descriptions.set(component);
            g_own_describe_reason.set(describe);
            g_own_number_text.set(number_text);
        }
    }
    m.def("_apply_sync_manifest_found_signal_ids", &apply_sync_manifest_found_signal_ids,
          nb::arg("epochspec").none(), nb::arg("sync_mgr").none() = nb::none());
    {
        // Only a native function is known to read alone: anything else put in
        // a reader's place before this load counts as replaced.
        PyTypeObject* native = Py_TYPE(m.attr("_apply_sync_manifest_found_signal_ids").ptr());
        nb::object runtime = bp::import("brindlecap._runtime");
        int i = 0;
        for (const char* name :
             {"_manifest_has_found_signal_membership", "_manifest_found_signal_ids_by_pool"}) {
            nb::object reader = nb::getattr(runtime, name);
            if (Py_IS_TYPE(reader.ptr(), native))
                g_own_membership_readers[i] = reader.inc_ref().ptr();
            ++i;
        }
    }
    m.def("_pool_found_signal_ids", &pool_found_signal_ids, nb::arg("pool").none());
    m.def("_pool_has_field", &pool_has_field, nb::arg("pool").none(), nb::arg("name").none());
    m.def("_pool_found_signal_membership_confirmed", &pool_membership_confirmed,
          nb::arg("pool").none());
    m.def("_mark_pool_found_signal_membership_confirmed", &mark_pool_membership_confirmed,
          nb::arg("pool").none());
    m.def("_require_found_signal_membership_confirmed", &require_membership_confirmed,
          nb::arg("pool").none(), nb::arg("signal_pool_id").none());
    m.def("_selected_pool_has_synced_found_signal_ids", &selected_pool_has_synced_found_signal_ids,
          nb::arg("epochspec").none(), nb::arg("signal_pool_id").none());
    // The shorter name is the same function, kept for callers that use it.
    m.attr("_selected_pool_has_found_signal_ids") =
        m.attr("_selected_pool_has_synced_found_signal_ids");

    m.def("_normalize_pnl_matrix", &normalize_pnl_matrix, nb::arg("value").none());
    m.def("_normalize_portfolio_returns_pnl_matrix", &normalize_portfolio_returns,
          nb::arg("value").none(), nb::arg("epochspec").none());
    m.def("_coerce_nonnegative_int", &coerce_nonnegative_int, nb::arg("value").none());
    m.def("_portfolio_returns_can_represent_candidate_pnl", &portfolio_returns_can_represent,
          nb::arg("epochspec").none(), nb::arg("signal_pool_id").none());
    m.def("_normalize_required_pool_pnl_matrix", &normalize_required_pool_pnl_matrix,
          nb::arg("bt_stats").none(), nb::arg("epochspec").none(), nb::arg("signal_pool_id").none(),
          "Return candidate PnL when pool metrics need it; allow empty-pool sentinels.");
    g_required_pnl = m.attr("_normalize_required_pool_pnl_matrix").inc_ref().ptr();
    m.def("_normalize_per_column_stats", &normalize_per_column_stats, nb::arg("value").none());
    m.def("_first_pnl_column_from_sequence", &first_pnl_column_from_sequence,
          nb::arg("columns").none());
    m.def("_primary_evaluation_pnl_column", &primary_evaluation_pnl_column,
          nb::arg("epochspec").none());

    m.def("_submission_correlation_threshold_and_pool", &correlation_threshold_and_pool,
          nb::arg("epochspec").none(), nb::arg("signal_pool_id").none());
    m.def("_submission_correlation_from_backtest_or_compute", &correlation_from_backtest_or_compute,
          nb::arg("backtester").none(), nb::arg("bt_stats").none(), nb::arg("epochspec").none(),
          nb::arg("signal_pool_id").none(), nb::arg("pnl_files").none() = nb::none());
    m.def("_correlation_gate_passed", &py_correlation_gate_passed, nb::arg("correlation").none(),
          nb::arg("threshold").none());
    m.def("_pool_metric_gate_passed", &pool_metric_verdict, nb::arg("metrics").none(),
          nb::arg("pool_thresholds").none());

    m.def("_submission_mi_threshold_and_pool", &mi_threshold_and_pool, nb::arg("epochspec").none(),
          nb::arg("signal_pool_id").none(), nb::arg("thresholds").none());
    m.def("_submission_pnl_mi_from_backtest_or_compute", &pnl_mi_from_backtest_or_compute,
          nb::arg("backtester").none(), nb::arg("bt_stats").none(), nb::arg("epochspec").none(),
          nb::arg("signal_pool_id").none(), nb::arg("thresholds").none());
    m.def("_pnl_mi_gate_passed", &py_pnl_mi_gate_passed, nb::arg("score").none(),
          nb::arg("threshold").none());
    m.def("_is_pnl_mi_from_backtest_stats", &is_pnl_mi_from_backtest_stats,
          nb::arg("bt_stats").none());

    m.def("_recorded_failure_detail", &recorded_failure_detail, nb::arg("reason").none(),
          nb::arg("metric").none(), nb::arg("value").none(), nb::arg("threshold").none());
    m.def("_has_recomputable_pool_metric_failure", &has_recomputable_pool_metric_failure,
          nb::arg("backtester").none(), nb::arg("stats").none(), nb::arg("epochspec").none(),
          nb::arg("signal_pool_id").none(), nb::arg("thresholds").none());
    m.def("_has_concrete_per_column_evidence", &has_concrete_per_column_evidence,
          nb::arg("stats").none());
}

}  // namespace brindlecap::search::context

namespace brindlecap::search {

nb::object manifest_to_read(nb::handle sync_mgr, nb::handle get_manifest) {
    nb::object read = bp::getattr_or(sync_mgr, "_manifest_to_read", nb::none());
    return PyCallable_Check(read.ptr()) ? read() : nb::object(nb::borrow(get_manifest)());
}

}  // namespace brindlecap::search
