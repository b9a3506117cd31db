// Search analytics read into bounded per-name statistics and weights. The
// read is bounded whatever the analytics hold: rows examined, names per row
// and distinct names per table are all capped.

#include <cmath>

#include "brindlecap/py/checked.hpp"
#include "common.hpp"

namespace brindlecap::search::rw {

namespace {

// Counts rows drawn from the source, including those that yield no entry, so a long run of
// unusable rows also ends the read.
constexpr long long kMaxRows = 10000;
constexpr Py_ssize_t kMaxNamesPerRow = 64;
constexpr Py_ssize_t kMaxUniqueNames = 4096;
// Caps the count one row can give a name. Even 10000 rows, each repeating a name 64 times at this
// cap, sum to 6.4e14, well below 2^53, so the weight total stays exact in a double.
constexpr long long kMaxWeight = 1000000000;

// Keeps the non-empty strings in iteration order, repeats included. A bare string is not an
// accepted container and gives an empty list, so it is never split into characters. The cap
// applies to items drawn, not names kept: 64 blank items followed by a good name give nothing.
nb::list valid_names(nb::handle names) {
    nb::list out;
    if (!(PyList_Check(names.ptr()) || PyTuple_Check(names.ptr()) || PyAnySet_Check(names.ptr())))
        return out;
    nb::object it = nb::steal(PyObject_GetIter(names.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < kMaxNamesPerRow; ++i) {
        nb::object item = nb::steal(PyIter_Next(it.ptr()));
        if (!item.is_valid()) {
            // PyIter_Next returns null both at the end and on failure; only the error indicator
            // tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        if (nonempty_str(item)) out.append(item);
    }
    return out;
}

// None means no filter and stays None. An empty input, or one without a usable name, becomes an
// empty set, which makes skip_name reject every name.
nb::object allowed_name_set(nb::handle names) {
    if (names.is_none()) return nb::none();
    nb::set out;
    for (nb::handle n : names)
        if (nonempty_str(n)) out.add(n);
    return out;
}

// The lazy reader of analytics rows: nothing is read before the first
// entry is asked for, and at most kMaxRows rows are ever examined.
struct Entries {
    nb::object analytics;
    nb::object rows_iter;
    long long examined = 0;
    bool started = false;
    bool done = false;

    // Returns false when there is nothing to iterate: falsy analytics, an unreadable or falsy rows
    // attribute, or a value that is not iterable. next() treats that as an empty read.
    bool start() {
        started = true;
        if (!bp::truthy(analytics)) return false;
        nb::object rows;
        try {
            rows = analytics.attr("rows");
        } catch (nb::python_error& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they still
            // propagate.
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
        if (!bp::truthy(rows)) return false;
        PyObject* it = PyObject_GetIter(rows.ptr());
        if (!it) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                // The pending error must be cleared before returning normally, or later Python
                // calls would run with it still set.
                PyErr_Clear();
                return false;
            }
            throw nb::python_error();
        }
        rows_iter = nb::steal(it);
        return true;
    }

    // Turns a dict row into the tuple analytics_stats reads by position: functions at 1, features
    // at 2, yield rate at 3, count at 4. A row named "f" with yield 0.5, count 4 and no type gives
    // (1, ["f"], [], 0.5, 4). An invalid object tells next() to move on.
    nb::object mapping_entry(nb::handle row) {
        nb::object name = get(row, "name", nb::str(""));
        if (!nonempty_str(name)) return nb::object();
        nb::object yr = rw_float(get(row, "yield_rate", nb::float_(0.0)), nb::float_(0.0));
        nb::object count = rw_int(get(row, "evaluation_count", nb::int_(0)), nb::int_(0));
        nb::object type = get(row, "type", nb::str("function"));
        nb::list one;
        one.append(name);
        // Only the exact type "feature" selects the feature slot; a missing or unknown type counts
        // as a function.
        if (bp::compare(type, nb::str("feature"), Py_EQ))
            return nb::make_tuple(1, nb::list(), one, yr, count);
        return nb::make_tuple(1, one, nb::list(), yr, count);
    }

    // Reads a row by attributes, where group_key pairs function names with feature names. It
    // builds the same tuple as mapping_entry, and every name in the group later receives the full
    // yield and count, not a share of them.
    nb::object grouped_entry(nb::handle row) {
        nb::object key = bp::getattr_or(row, "group_key", nb::none());
        nb::object windows = bp::getattr_or(row, "windows", nb::none());
        if (!bp::truthy(key) || !bp::truthy(windows)) return nb::object();
        if (!(PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) || length(key) != 2)
            return nb::object();
        nb::object first, yr;
        nb::list fn_names, feat_names;
        try {
            first = windows[nb::int_(0)];
            yr = rw_float(bp::getattr_or(first, "yield_rate", nb::float_(0.0)), nb::float_(0.0));
            // The key is a list or tuple of two, read by index as the
            // interpreter does (a list may have been changed by now).
            fn_names = valid_names(key[nb::int_(0)]);
            feat_names = valid_names(key[nb::int_(1)]);
        } catch (nb::python_error& e) {
            // These lookup errors drop only this row, for example when windows is a mapping
            // without key 0. Other errors reach the caller.
            if (e.matches(PyExc_IndexError) || e.matches(PyExc_KeyError) ||
                e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError))
                return nb::object();
            throw;
        }
        if (length(fn_names) == 0 && length(feat_names) == 0) return nb::object();
        nb::object window_count = bp::getattr_or(first, "evaluation_count", nb::int_(0));
        nb::object own = bp::getattr_or(row, "evaluation_count", window_count);
        nb::object count = rw_int(own, nb::int_(0));
        // The row's own count wins only when positive. A row count of 0 with a first-window count
        // of 7 gives 7; if both are 0, the count stays 0 and add_stat gives the row weight 1.
        if (bp::compare(count, nb::int_(0), Py_LE))
            count = rw_int(bp::getattr_or(first, "evaluation_count", nb::int_(0)), nb::int_(0));
        return nb::make_tuple(1, fn_names, feat_names, yr, count);
    }

    // Passes over rows without an entry and returns an invalid object only at the end. Since done
    // stays set, later calls give the same result.
    nb::object next() {
        if (!started && !start()) done = true;
        while (!done) {
            // Checked before drawing, so the source is never asked for row 10001.
            if (examined >= kMaxRows) {
                done = true;
                break;
            }
            nb::object row = nb::steal(PyIter_Next(rows_iter.ptr()));
            if (!row.is_valid()) {
                // Set before the error is raised, so a failed iterator is not advanced again.
                done = true;
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            ++examined;
            nb::object entry = is_dict(row) ? mapping_entry(row) : grouped_entry(row);
            if (entry.is_valid()) return entry;
        }
        // Drops the iterator as soon as the read ends, even if this object lives on.
        rows_iter = nb::object();
        return nb::object();
    }

    nb::object next_or_stop() {
        nb::object entry = next();
        if (!entry.is_valid()) throw nb::stop_iteration();
        return entry;
    }
};

// Also registers the name: a newly accepted one is added to seen. The allowed test comes first, so
// filtered names use up no slots.
bool skip_name(nb::handle name, nb::handle allowed, nb::handle seen) {
    if (!nonempty_str(name)) return true;
    if (!allowed.is_none() && !bp::contains(allowed, name)) return true;
    if (bp::contains(seen, name)) return false;
    // Reached only by new names. Once 4096 are held, newcomers are skipped while known names keep
    // gathering statistics.
    if (length(seen) >= kMaxUniqueNames) return true;
    seen.attr("add")(name);
    return false;
}

// Adds one row to a name's weighted sums. Rates 0.5 with count 4 and 1.0 with count 0 add 2.0 and
// 1.0 to yield_total, 4 and 1 to weight_total, so finalize_stats gets 3/5 = 0.6.
void add_stat(nb::handle stats, nb::handle name, nb::handle yield_rate,
              nb::handle evaluation_count) {
    if (!nonempty_str(name)) return;
    nb::object count = rw_int(evaluation_count, nb::int_(0));
    // Clamped while still a Python integer, because a huge value would not fit the long long cast
    // below.
    if (bp::compare(count, nb::int_(0), Py_LT)) count = nb::int_(0);
    if (bp::compare(count, nb::int_(kMaxWeight), Py_GT)) count = nb::int_(kMaxWeight);
    long long c = nb::cast<long long>(count);
    // A row without evaluations still weighs 1, yet adds 0 to evaluation_count.
    double weight = c > 0 ? static_cast<double>(c) : 1.0;
    double y = safe_yield_rate(yield_rate);
    if (!bp::contains(stats, name)) {
        nb::dict rec;
        rec["yield_total"] = 0.0;
        rec["weight_total"] = 0.0;
        rec["evaluation_count"] = 0;
        stats[name] = rec;
    }
    nb::object rec = stats[name];
    auto add = [&](const char* key, nb::handle v) {
        nb::object sum = nb::steal(PyNumber_Add(rec[key].ptr(), v.ptr()));
        if (!sum.is_valid()) throw nb::python_error();
        rec[key] = sum;
    };
    add("yield_total", nb::float_(y * weight));
    add("weight_total", nb::float_(weight));
    add("evaluation_count", nb::int_(c));
}

// Must run after the last add_stat, which updates the totals but not the rates read by
// record_yield and weight_entry. The totals are kept, so it can run again after more rows. A
// record with no weight gets yield 0 and failure 1.
void finalize_stats(nb::handle stats) {
    for (nb::handle item : nb::list(stats.attr("items")())) {
        nb::tuple kv = bp::pair_of(item);
        nb::object rec = kv[1];
        double wt =
            nb::cast<double>(rw_float(get(rec, "weight_total", nb::float_(0.0)), nb::float_(0.0)));
        double rate = 0.0;
        if (wt > 0.0) {
            double yt = nb::cast<double>(
                rw_float(get(rec, "yield_total", nb::float_(0.0)), nb::float_(0.0)));
            rate = safe_yield_rate(nb::float_(yt / wt));
        }
        if (!std::isfinite(rate)) rate = 0.0;
        rec["yield_rate"] = rate;
        rec["failure_rate"] = std::min(std::max(1.0 - rate, 0.0), 1.0);
    }
}

double record_yield(nb::handle stats, nb::handle name) {
    nb::object rec = stats.attr("get")(name, nb::dict());
    return safe_yield_rate(get(rec, "yield_rate", nb::float_(0.0)));
}

// Yields 1.0 and 0.0 give raw scores 2 and 1: both cold weights are 0.5, the warm weights 2/3 and
// 1/3, the deltas +1/6 and -1/6. Names should be distinct, since a repeat counts in n and total
// but has one entry.
nb::dict normalized_weights(nb::handle names, nb::handle stats) {
    nb::dict out;
    Py_ssize_t n = length(names);
    if (n <= 0) return out;
    double cold = 1.0 / static_cast<double>(n);
    nb::dict raw;
    double total = 0.0;
    for (nb::handle name : names) {
        // The base of 1.0 leaves a name with zero or unrecorded yield a share of the weight.
        double r = std::max(1.0 + record_yield(stats, name), 0.0);
        raw[name] = r;
        total += r;
    }
    // Written as a negation so that NaN also falls back to equal shares.
    bool flat = !(total > 0.0) || !std::isfinite(total);
    for (nb::handle item : nb::list(raw.attr("items")())) {
        nb::tuple kv = bp::pair_of(item);
        double r = nb::cast<double>(kv[1]);
        nb::dict w;
        w["cold_weight"] = cold;
        w["warm_weight"] = flat ? cold : r / total;
        w["warm_delta"] = flat ? 0.0 : r / total - cold;
        out[kv[0]] = w;
    }
    return out;
}

// A name without a record reports yield 0 and failure 1; one without weights reports zeros for all
// three.
nb::dict weight_entry(nb::handle normalized, nb::handle stats, nb::handle name) {
    nb::object rec = stats.attr("get")(name, nb::dict());
    nb::object weights = normalized.attr("get")(name, nb::dict());
    nb::dict e;
    e["yield_rate"] = safe_yield_rate(get(rec, "yield_rate", nb::float_(0.0)));
    e["failure_rate"] = rw_float(get(rec, "failure_rate", nb::float_(1.0)), nb::float_(1.0));
    e["evaluation_count"] = bp::int_of(get(rec, "evaluation_count", nb::int_(0)));
    for (const char* key : {"cold_weight", "warm_weight", "warm_delta"})
        e[key] = rw_float(get(weights, key, nb::float_(0.0)), nb::float_(0.0));
    return e;
}

nb::dict weight_report(nb::handle records, nb::handle normalized, nb::handle stats,
                       const char* family_key, const char* subfamily_key) {
    nb::dict out;
    for (nb::handle rec : records) {
        nb::object name = rec[nb::str("name")];
        nb::dict e = weight_entry(normalized, stats, name);
        // The dict is stored by reference, so the family keys added below also appear in the
        // report. A repeated name keeps its last record.
        out[name] = e;
        e[family_key] = get(rec, family_key, nb::str(""));
        e[subfamily_key] = get(rec, subfamily_key, nb::str(""));
    }
    return out;
}

}  // namespace

// Takes its own reference to the analytics, which the iterator keeps alive; no row is read until
// the first __next__.
nb::object make_entries(nb::handle analytics) { return nb::cast(Entries{nb::borrow(analytics)}); }

nb::tuple analytics_stats(nb::handle analytics, nb::handle allowed_functions,
                          nb::handle allowed_features) {
    // Counts rows that produced an entry, not rows examined: a dict row without a name is left
    // out.
    long long rows_seen = 0;
    nb::dict fn_stats, feat_stats;
    // Separate sets give functions and features their own limit of 4096 names, and one name may
    // appear in both tables.
    nb::set fn_seen, feat_seen;
    nb::object fn_allowed = allowed_name_set(allowed_functions);
    nb::object feat_allowed = allowed_name_set(allowed_features);
    Entries entries{nb::borrow(analytics)};
    for (;;) {
        nb::object entry = entries.next();
        if (!entry.is_valid()) break;
        nb::tuple t = nb::borrow<nb::tuple>(entry);
        rows_seen += 1;
        for (nb::handle name : bp::owned_elements(t[1]))
            if (!skip_name(name, fn_allowed, fn_seen)) add_stat(fn_stats, name, t[3], t[4]);
        for (nb::handle name : bp::owned_elements(t[2]))
            if (!skip_name(name, feat_allowed, feat_seen)) add_stat(feat_stats, name, t[3], t[4]);
    }
    finalize_stats(fn_stats);
    finalize_stats(feat_stats);
    return nb::make_tuple(rows_seen, fn_stats, feat_stats);
}

nb::dict normalized_weights_of(nb::handle names, nb::handle stats) {
    return normalized_weights(names, stats);
}
nb::dict function_weight_report(nb::handle r, nb::handle w, nb::handle s) {
    return weight_report(r, w, s, "function_family", "function_subfamily");
}
nb::dict feature_weight_report(nb::handle r, nb::handle w, nb::handle s) {
    return weight_report(r, w, s, "feature_family", "feature_subfamily");
}

void init_analytics(nb::module_& m) {
    using nb::arg;
    const char* cls = "_RandomWeightedAnalyticsEntries";
    nb::object type = nb::class_<Entries>(m, cls)
                          .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
                          .def("__next__", &Entries::next_or_stop);
    // The iterator type is reached only through the entries function; it is
    // held here, since the type unregisters itself once nothing refers to it.
    static bp::Held held_type;
    held_type.set(type);
    nb::delattr(m, cls);
    m.def("_random_weighted_analytics_entries", &make_entries, arg("analytics").none());
    m.def("_random_weighted_valid_names", &valid_names, arg("names").none());
    m.def("_random_weighted_allowed_name_set", &allowed_name_set, arg("names").none());
    m.def("_random_weighted_analytics_stats", &analytics_stats, arg("analytics").none(),
          arg("allowed_function_names").none() = nb::none(),
          arg("allowed_feature_names").none() = nb::none());
    m.def(
        "_random_weighted_yield_maps",
        [](nb::handle analytics, nb::handle function_names, nb::handle feature_names) {
            nb::tuple st = analytics_stats(analytics, function_names, feature_names);
            auto yield_map = [](nb::handle stats) {
                nb::dict out;
                // Iterating a dict gives its keys, so the maps hold only names that gathered
                // statistics; an allowed name without rows is absent.
                for (nb::handle name : nb::list(stats)) out[name] = record_yield(stats, name);
                return out;
            };
            return nb::make_tuple(yield_map(st[1]), yield_map(st[2]));
        },
        arg("analytics").none(), arg("function_names").none() = nb::none(),
        arg("feature_names").none() = nb::none());
    // The caller's seen_names set is changed in place and must be passed again for each name of
    // the same read.
    m.def("_random_weighted_skip_analytics_name", &skip_name, arg("name").none(),
          arg("allowed_names").none(), arg("seen_names").none());
    m.def("_random_weighted_add_stat", &add_stat, arg("stats").none(), arg("name").none(),
          arg("yield_rate").none(), arg("evaluation_count").none());
    m.def("_random_weighted_finalize_stats", &finalize_stats, arg("stats").none());
    m.def("_random_weighted_normalized_weights", &normalized_weights, arg("names").none(),
          arg("stats").none());
    m.def("_random_weighted_weight_entry", &weight_entry, arg("normalized_weights").none(),
          arg("stats").none(), arg("name").none());
    m.def("_random_weighted_function_weight_report", &function_weight_report,
          arg("safe_rotations").none(), arg("normalized_weights").none(), arg("stats").none());
    m.def("_random_weighted_feature_weight_report", &feature_weight_report,
          arg("feature_specs").none(), arg("normalized_weights").none(), arg("stats").none());
}

}  // namespace brindlecap::search::rw
