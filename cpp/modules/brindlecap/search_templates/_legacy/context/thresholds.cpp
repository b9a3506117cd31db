// The search's gate thresholds: taken whole from one source with no silent
// defaults, each required value checked once when a context is built, and
// the correlation limit read from the selected signal pool.

#include "common.hpp"

namespace brindlecap::search::context {

namespace {

// Builds the threshold dict a search runs with and fetches single limits for it. The resolver
// picks its source, refuses the old correlation key there, then passes the names below one by one
// through the same required-value check that Python can call directly. The correlation limit takes
// a separate path through the signal pool, so it is not in this list. Failed checks raise
// ValueError.
const char* const kRequired[] = {"sharpe_min", "turnover_max", "delta_exposure_max",
                                 "max_weight_max", "abs_weight_sum_mean_min"};

// Anything that is not a dict passes through silently; the callers deal with wrong types
// themselves. The source text only labels the error, so the user learns which mapping holds the
// old key.
void reject_legacy_alias(nb::handle source, nb::handle mapping) {
    if (is_dict(mapping) && bp::contains(mapping, nb::str("correlation_max")))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("SearchContext ")
                                        .str(source)
                                        .lit(" contains legacy 'correlation_max'; use "
                                             "signal_pools[].is_correlation_threshold"));
}

// The two sources are never merged. With thresholds={"sharpe_min": 1.0} and an epochspec that
// carries all five names, the call still raises for turnover_max, because the epochspec is
// consulted only when thresholds is None.
nb::dict resolve_search_thresholds(nb::handle thresholds, nb::handle epochspec) {
    nb::object era_set = nb::none();
    if (is_dict(epochspec)) {
        if (bp::contains(epochspec, nb::str("thresholds"))) era_set = epochspec["thresholds"];
    } else if (!epochspec.is_none()) {
        era_set = attr_or(epochspec, "thresholds", nb::none());
    }
    nb::dict resolved;
    if (is_dict(thresholds)) {
        reject_legacy_alias(nb::str("thresholds"), thresholds);
        resolved = bp::dict_copy(thresholds);
    } else if (thresholds.is_none()) {
        if (is_dict(era_set)) {
            reject_legacy_alias(nb::str("epochspec.thresholds"), era_set);
            resolved = bp::dict_copy(era_set);
        } else if (!era_set.is_none()) {
            bp::raise(bp::ValueError(), "SearchContext epochspec thresholds must be a dict");
        }
    } else {
        bp::raise(bp::ValueError(), "SearchContext thresholds must be a dict");
    }
    // Reached by an explicit empty dict, which does not fall back to the epochspec, and by None
    // when the epochspec has no thresholds either.
    if (resolved.size() == 0)
        bp::raise(bp::ValueError(), "SearchContext thresholds must be provided");
    // Stops at the first name that is missing or not numeric, in list order. Other keys are kept
    // in the result unchecked.
    for (const char* name : kRequired) require_search_threshold(resolved, nb::str(name));
    return resolved;
}

nb::object require_signal_pool_is_correlation_threshold(nb::handle epochspec,
                                                        nb::handle signal_pool_id) {
    nb::object pool = selected_pool(epochspec, signal_pool_id);
    if (pool.is_none())
        bp::raise(bp::ValueError(),
                  "SearchContext epochspec must contain the selected signal_pool_id under "
                  "signal_pools");
    nb::object value = pool_field(pool, "is_correlation_threshold", nb::none());
    // A field explicitly set to None is refused just like an absent one, so a pool cannot switch
    // the limit off that way.
    if (value.is_none())
        bp::raise(bp::ValueError(),
                  "SearchContext signal_pools entry missing required field "
                  "'is_correlation_threshold'");
    if (!is_numeric_threshold(value))
        bp::raise(bp::ValueError(),
                  "SearchContext signal_pools field 'is_correlation_threshold' must be numeric");
    return value;
}

}  // namespace

nb::object require_search_threshold(nb::handle thresholds, nb::handle name) {
    if (!bp::contains(thresholds, name))
        bp::raise(bp::ValueError(),
                  bp::Message()
                      .lit("SearchContext thresholds missing required threshold '")
                      .str(name)
                      .lit("'"));
    nb::object value = thresholds[name];
    if (!is_numeric_threshold(value))
        bp::raise(
            bp::ValueError(),
            bp::Message().lit("SearchContext threshold '").str(name).lit("' must be numeric"));
    return value;
}

// The fallback covers only an absent key and is returned unchecked. A key that is present but not
// numeric raises instead of yielding the fallback.
nb::object search_threshold_or_default(nb::handle thresholds, nb::handle name,
                                       nb::handle fallback) {
    if (!bp::contains(thresholds, name)) return nb::borrow(fallback);
    return require_search_threshold(thresholds, name);
}

void init_thresholds(nb::module_& m) {
    // The none() marks let None through nanobind's argument check; without them it would raise
    // TypeError before the resolver could treat None as "use the epochspec".
    m.def("_resolve_search_thresholds", &resolve_search_thresholds, nb::arg("thresholds").none(),
          nb::arg("epochspec").none());
    m.def("_reject_legacy_correlation_threshold_alias", &reject_legacy_alias,
          nb::arg("source").none(), nb::arg("mapping").none());
    m.def("_require_search_threshold", &require_search_threshold, nb::arg("thresholds").none(),
          nb::arg("name").none());
    m.def("_search_threshold_or_default", &search_threshold_or_default,
          nb::arg("thresholds").none(), nb::arg("name").none(), nb::arg("default").none());
    m.def("_require_signal_pool_is_correlation_threshold",
          &require_signal_pool_is_correlation_threshold, nb::arg("epochspec").none(),
          nb::arg("signal_pool_id").none());
}

}  // namespace brindlecap::search::context
