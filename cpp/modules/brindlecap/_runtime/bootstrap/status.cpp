// runtime_info(): what the library is configured with and what the active
// runtime holds, as JSON-like data. It reads no credentials and no feature
// data.

#include <cstdint>
#include <vector>

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

constexpr const char* kConfigurationSource = "brindlecap.configure(), register(), or login()";

// Gives the report a dict of its own, so changing the report's top-level settings leaves the live
// configuration alone. If the import, the attribute or the copy fails, the result is an empty
// dict; KeyboardInterrupt and SystemExit are not Exceptions and still propagate.
nb::dict settings_copy() {
    try {
        return bp::dict_copy(bp::module_attr("brindlecap.joinflow", "_config"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::dict();
    }
}

// Behaves like Python's "a or b or c": the first truthy value, else the last one as it stands. So
// {None, 0} gives 0, while {0, None} gives None. All sources are evaluated before the call, with
// no short circuit.
nb::object first_set(std::initializer_list<nb::object> sources) {
    nb::object last = nb::none();
    for (const nb::object& v : sources) {
        if (bp::truthy(v)) return v;
        last = v;
    }
    return last;
}

// Leaf entries of a vocabulary section; an explicit stack keeps a deep or
// self-containing payload from exhausting the call depth.
long long count_vocabulary_entries(nb::handle node) {
    long long count = 0;
    // The stack holds owning references, because the lists that the items come from are
    // temporaries.
    std::vector<nb::object> stack{nb::borrow(node)};
    nb::object visited = bp::builtin("set")();
    while (!stack.empty()) {
        nb::object v = std::move(stack.back());
        stack.pop_back();
        if (is_dict(v)) {
            // Any one of these keys makes a dict a leaf, counted once and not searched further.
            // {"a": {"name": "x"}, "b": [{"hash": "h"}, 3]} counts 2, and the 3 is ignored. Leaves
            // are not recorded as visited, so one reached through two containers counts twice.
            if (has_key(v, "name") || has_key(v, "hash") || has_key(v, "feature_hash") ||
                has_key(v, "function_type")) {
                ++count;
                continue;
            }
        }
        if (!is_dict(v) && !is_list(v)) continue;
        // Dicts and lists are not hashable, so the set stores their addresses. This is what ends
        // the walk on a container that holds itself.
        nb::int_ id((long long)(intptr_t)v.ptr());
        if (bp::contains(visited, id)) continue;
        visited.attr("add")(id);
        nb::list items = is_dict(v) ? list_of(v.attr("values")()) : list_of(v);
        for (nb::handle item : items) stack.push_back(nb::borrow(item));
    }
    return count;
}

nb::dict summarize_pool(nb::handle pool, nb::handle pool_id_key) {
    nb::dict out;
    if (!is_dict(pool)) return out;
    // Any other key, None included, means a signal pool. The kind decides how the name is
    // resolved.
    const char* kind = eq(pool_id_key, "strategy_pool_id") ? "strategy" : "signal";
    nb::object name = g("_reservoirtag_name")(pool, kind);
    // The resolved name serves as both id and name, so the two entries are equal.
    out["id"] = name;
    out["name"] = name;
    out["market_id"] = get(pool, "market_id");
    nb::object universes = get(pool, "universes");
    // A missing or non-dict universes value counts as 0 rather than raising.
    out["universe_count"] = nb::int_(is_dict(universes) ? (long long)nb::len(universes) : 0);
    out["is_correlation_threshold"] = get(pool, "is_correlation_threshold");
    out["is_pnl_mi_threshold"] = get(pool, "is_pnl_mi_threshold");
    return out;
}

nb::list summaries(nb::handle pools, const char* key) {
    nb::list out;
    nb::object summarize = g("_summarize_pool");
    // Entries that are not dicts are dropped, so the result can be shorter than the input. The key
    // is passed by name because the binding makes it keyword-only.
    for (nb::handle pool : pools)
        if (is_dict(pool)) out.append(summarize(pool, nb::arg("pool_id_key") = key));
    return out;
}

// Turns None and other falsy values into an empty list, and copies the rest so that the report
// does not share the runtime's own list.
nb::list list_or_empty(nb::handle v) { return bp::truthy(v) ? list_of(v) : nb::list(); }

nb::dict runtime_info() {
    nb::dict configured = settings_copy();
    nb::object runtime = g("get_runtime")();
    nb::dict report;
    // Without an active runtime the report stops at three keys, so readers must test initialized
    // before using any of the others.
    if (runtime.is_none()) {
        report["initialized"] = false;
        report["configured"] = configured;
        nb::dict source;
        source["configuration"] = kConfigurationSource;
        source["synced_files"] = "not loaded until runtime bootstrap completes";
        report["settings_source"] = source;
        return report;
    }
    // Vocabulary, metadata and epochspec are each replaced by an empty dict when they are not
    // dicts, so the lookups below give None or their fallback instead of failing.
    nb::object raw_vocabulary = runtime.attr("vocabulary_raw");
    nb::object vocabulary = is_dict(raw_vocabulary) ? raw_vocabulary : nb::object(nb::dict());
    nb::object raw_metadata = get(vocabulary, "metadata");
    nb::object metadata = is_dict(raw_metadata) ? raw_metadata : nb::object(nb::dict());
    nb::object raw_epochspec = runtime.attr("epochspec");
    nb::object epochspec = is_dict(raw_epochspec) ? raw_epochspec : nb::object(nb::dict());
    // Limits, thresholds, pools and the pipeline are read from this view by attribute, whereas
    // dimensions, engines and PnL columns come from the raw epochspec dict by key.
    nb::object view = runtime.attr("search_epochspec");
    nb::list universes = list_of(runtime.attr("named_universes"));
    nb::object default_universe = runtime.attr("default_named_universe");
    nb::object data_dir = runtime.attr("data_dir");
    nb::object signal_pools = attr_or(view, "signal_pools", nb::list());
    nb::object strategy_pools = attr_or(view, "strategy_pools", nb::list());
    nb::object path = g("os").attr("path");

    report["initialized"] = true;
    report["configured"] = configured;
    report["data_dir"] = data_dir;
    nb::object server_url = runtime.attr("server_url");
    report["server_url"] = server_url;
    report["era_number"] = runtime.attr("era_number");
    report["named_universes"] = universes;
    report["default_named_universe"] = default_universe;
    nb::dict source;
    source["configuration"] = kConfigurationSource;
    // All trailing slashes are stripped before the suffix is added, so "host/" and "host" both
    // give "host/eras".
    source["epochspec"] =
        text(runtime.attr("server_url")).attr("rstrip")("/").attr("__add__")("/eras");
    nb::dict vocab_paths;
    // The paths are only put together, one per universe; nothing is opened or checked for
    // existence.
    for (nb::handle u : universes)
        vocab_paths[u] = path.attr("join")(data_dir, "features", u, "vocabulary.json");
    source["vocabularies"] = vocab_paths;
    source["manifest"] = path.attr("join")(data_dir, "manifest.json");
    report["settings_source"] = source;
    nb::dict dimensions;
    // Vocabulary metadata takes precedence over the epochspec. A zero is passed over like a
    // missing value: with no n_instruments in the metadata, N_alloc 0 and n_instruments 500 in the
    // epochspec, the result is 500.
    dimensions["N_alloc"] = first_set({get(metadata, "n_instruments"), get(epochspec, "N_alloc"),
                                       get(epochspec, "n_instruments")});
    dimensions["t_signal_is"] = first_set({get(metadata, "t_signal_is"), get(epochspec, "T")});
    dimensions["t_strategy_is"] = first_set({get(metadata, "t_strategy_is")});
    dimensions["pnl_column_count"] =
        first_set({get(metadata, "pnl_column_count"), get(epochspec, "P"),
                   get(epochspec, "pnl_column_count")});
    report["dimensions"] = dimensions;
    report["selected_aggregate_pnl_column"] = get(epochspec, "selected_aggregate_pnl_column");
    report["evaluated_pnl_columns"] = list_or_empty(get(epochspec, "evaluated_pnl_columns"));
    nb::dict limits;
    for (const char* key : {"max_depth", "max_node_count", "max_expression_generation_seconds"})
        limits[key] = attr_or(view, key);
    report["limits"] = limits;
    nb::object thresholds = attr_or(view, "thresholds");
    report["thresholds"] = bp::truthy(thresholds) ? bp::dict_copy(thresholds) : nb::dict();
    nb::dict transforms;
    transforms["pipeline"] = list_or_empty(attr_or(view, "transform_pipeline"));
    nb::object defaults = get(epochspec, "transform_defaults");
    transforms["defaults"] = bp::truthy(defaults) ? bp::dict_copy(defaults) : nb::dict();
    report["transforms"] = transforms;
    nb::dict pools;
    // The key strings do more than label: summarize_pool compares them to choose the pool kind, so
    // they must stay in step with its test.
    pools["signal"] = summaries(list_or_empty(signal_pools), "signal_pool_id");
    pools["strategy"] = summaries(list_or_empty(strategy_pools), "strategy_pool_id");
    report["pools"] = pools;
    report["pnl_engines"] = list_or_empty(get(epochspec, "pnl_engines"));
    report["cost_engines"] = list_or_empty(get(epochspec, "cost_engines"));
    nb::dict counts;
    nb::object count = g("_count_vocabulary_entries");
    for (const char* section : {"rotations", "filtrations", "reductions", "features"})
        counts[section] = count(get(vocabulary, section, nb::dict()));
    report["vocabulary_counts"] = counts;
    return report;
}

}  // namespace

void init_status(nb::module_& m) {
    // runtime_info calls both helpers through these registered names, so they have to stay
    // available on the module.
    m.def("_count_vocabulary_entries", &count_vocabulary_entries, nb::arg("node").none());
    m.def("_summarize_pool", &summarize_pool, nb::arg("pool").none(), nb::kw_only(),
          nb::arg("pool_id_key").none());
    m.def("runtime_info", &runtime_info,
          "Return JSON-serializable settings for the active SDK runtime.");
}

}  // namespace brindlecap::runtime::boot
