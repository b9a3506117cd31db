// Signal metadata flattening, the seeded signal pools of the acceptance
// pipeline and the snapshots that show an operator left its pool alone.
#include "common.hpp"

namespace brindlecap::sievetrial {

// An integer seed gives a repeatable stream. With None, numpy seeds from the operating system and
// results differ between runs.
nb::object default_rng(nb::handle seed) {
    return mod_attr("np").attr("random").attr("default_rng")(seed);
}

// The upper end is exclusive, so seeds run from 0 to 2147483647. The bound itself does not fit a
// signed 32-bit integer, hence the LL suffix. Each call advances the generator it draws from.
nb::object draw_seed(nb::handle rng) { return rng.attr("integers")(0, nb::int_(2147483648LL)); }

// Gives an array of T rows and N_alloc columns; the defaults of 50 and 50 consume 2500 normal
// draws.
nb::object normal_weights(nb::handle rng, nb::handle T, nb::handle N_alloc) {
    return rng.attr("standard_normal")(nb::make_tuple(T, N_alloc));
}

nb::object useful_signal(nb::handle weights, nb::handle metadata) {
    return mod_attr("UsefulSignal")(nb::arg("weights") = weights, nb::arg("pnl") = nb::none(),
                                    nb::arg("metadata") = metadata);
}

namespace {

// The order matters as well as the content: a seeded choice picks positions, so reordering the
// names changes the generated metadata for a given seed. The same is true of the categories below.
nb::list families() {
    nb::list l;
    for (const char* f :
         {"numerical", "latitudinal", "longitudinal", "collection", "comparison", "event"})
        l.append(nb::str(f));
    return l;
}

nb::list categories() {
    nb::list l;
    for (const char* c : {"momentum", "value", "volatility", "quality"}) l.append(nb::str(c));
    return l;
}

nb::object as_float(nb::handle v) { return bp::builtin("float")(v); }

}  // namespace

// Builds one signal's metadata and hands its weights back through the reference argument. The
// order of the draws is part of the result: the family count comes first, then the weights, then
// the fields in sequence. Moving, adding or removing a draw changes all values that follow it for
// the same seed.
nb::object synthetic_metadata_and_weights(nb::handle rng, nb::handle T, nb::handle N_alloc,
                                          nb::object& weights) {
    // The upper end is exclusive, so k is 1, 2 or 3, which the six family names can always supply
    // without repetition.
    nb::object k = rng.attr("integers")(1, 4);
    weights = normal_weights(rng, T, N_alloc);
    nb::dict md;
    nb::object normal = rng.attr("standard_normal");
    nb::object abs = bp::builtin("abs");
    md["is_sharpe"] = as_float(normal());
    md["os_sharpe"] = as_float(normal());
    // Returns are scaled down from a standard normal: a draw of 1.2 becomes 0.12. Turnover below
    // takes the absolute value so that it is never negative.
    md["is_returns"] = as_float(normal()) * nb::float_(0.1);
    md["os_returns"] = as_float(normal()) * nb::float_(0.1);
    md["is_turnover"] = abs(as_float(normal()));
    md["os_turnover"] = abs(as_float(normal()));
    // Drawing without replacement keeps the names distinct, and tolist turns the numpy array into
    // a plain Python list of strings.
    md["rotation_families_used"] =
        rng.attr("choice")(families(), nb::arg("size") = k, nb::arg("replace") = false)
            .attr("tolist")();
    // Yields 1 to 20. The conversions to int, bool and str here and below replace numpy scalars
    // with plain Python values.
    md["expression_complexity"] = bp::builtin("int")(rng.attr("integers")(1, 21));
    // Dates fall between 1.7e9 and 1.71e9: a draw of 2500000 gives 1702500000.
    md["submission_date"] =
        as_float(rng.attr("uniform")(0, nb::float_(10000000.0))) + nb::float_(1.7e9);
    nb::list flags;
    flags.append(nb::bool_(true));
    flags.append(nb::bool_(false));
    md["is_active"] = bp::builtin("bool")(rng.attr("choice")(flags));
    md["signal_category"] = bp::str_of(rng.attr("choice")(categories()));
    return md;
}

void keep_pool(nb::handle pool) {
    nb::object keeper = mod_attr("_pool_keeper");
    keeper.attr("append")(pool);
    // The keeper holds the pools of the run in progress; outside a run (checks
    // and generators called directly) it would otherwise grow for the life
    // of the process, so the oldest pools are let go past a fixed count.
    nb::object limit = nb::getattr(bp::import(kModule), "_POOL_KEEPER_LIMIT", nb::none());
    if (limit.is_none() || !PyList_Check(keeper.ptr())) return;
    // A result of -1 is either a real value or a failed conversion, and only the pending Python
    // error tells them apart. A negative limit that converts properly turns trimming off.
    Py_ssize_t cap = PyLong_AsSsize_t(limit.ptr());
    if (cap == -1 && PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t size = PyList_GET_SIZE(keeper.ptr());
    if (cap >= 0 && size > cap) {
        // Passing a null replacement deletes the slice. With a limit of 512 and 513 pools held,
        // the slice 0 to 1 goes, which is the oldest pool, since new ones are appended at the end.
        if (PyList_SetSlice(keeper.ptr(), 0, size - cap, nullptr) < 0) throw nb::python_error();
    }
}

namespace {

// Both statistics mappings must have the same keys, so each statistic appears for both epochs:
// sharpe becomes is_sharpe and os_sharpe. Plain metadata keys are then added without a prefix.
nb::object flatten_signal_metadata(nb::handle is_stats, nb::handle os_stats, nb::handle metadata) {
    nb::object is_keys = key_set(is_stats.attr("keys")());
    nb::object os_keys = key_set(os_stats.attr("keys")());
    if (!bp::compare(is_keys, os_keys, Py_EQ))
        bp::raise(bp::ValueError(),
                  bp::Message()
                      .lit("is_stats and os_stats must have the same key sets. is_stats keys: ")
                      .str(sorted_list_display(is_stats.attr("keys")()))
                      .lit(", os_stats keys: ")
                      .str(sorted_list_display(os_stats.attr("keys")()))
                      .lit(". Key mismatch detected."));
    nb::dict result;
    for (nb::handle item : is_stats.attr("items")()) {
        nb::tuple kv = pair_of(item);
        result[bp::Message().lit("is_").str(kv[0]).build()] = kv[1];
    }
    for (nb::handle item : os_stats.attr("items")()) {
        nb::tuple kv = pair_of(item);
        result[bp::Message().lit("os_").str(kv[0]).build()] = kv[1];
    }
    for (nb::handle item : metadata.attr("items")()) {
        nb::tuple kv = pair_of(item);
        // A clash raises instead of overwriting. Metadata that already contains is_sharpe is
        // refused when is_stats holds sharpe, since the two values could differ.
        if (bp::contains(result, kv[0]))
            bp::raise(bp::ValueError(),
                      bp::Message()
                          .lit("Key collision detected: '")
                          .str(kv[0])
                          .lit("' in metadata collides with prefixed key in result"));
        result[kv[0]] = kv[1];
    }
    return result;
}

// Metadata already on the config wins, then mock_signals, and only without either are signals made
// up. In the first two cases just the weights are random. Every pool returned is also given to the
// keeper.
nb::object generate_synthetic_signals(nb::handle config, nb::handle rng_in) {
    nb::object given = nb::getattr(config, "signal_metadata", nb::none());
    if (given.is_none()) given = nb::getattr(config, "mock_signals", nb::none());
    nb::object rng = nb::borrow(rng_in);
    nb::dict pool;
    if (!given.is_none()) {
        // A caller's generator is used and advanced; without one, the config seed makes repeated
        // calls produce the same pool.
        if (rng.is_none()) rng = default_rng(config.attr("seed"));
        for (nb::handle item : given.attr("items")()) {
            nb::tuple kv = pair_of(item);
            nb::object weights = normal_weights(rng, config.attr("T"), config.attr("N_alloc"));
            pool[kv[0]] = useful_signal(weights, bp::builtin("dict")(kv[1]));
        }
        keep_pool(pool);
        return pool;
    }
    // Real mode must not fall back to invented metadata, so reaching this point without ingested
    // data is an error.
    if (bp::compare(nb::getattr(config, "mode", nb::none()), nb::str("real"), Py_EQ))
        bp::raise(bp::ValueError(),
                  "signal_metadata is required after real-mode ingestion; synthetic signal "
                  "metadata is not allowed in mode='real'.");
    if (rng.is_none()) rng = default_rng(config.attr("seed"));
    nb::object count = config.attr("N_signals");
    nb::object T = config.attr("T"), N_alloc = config.attr("N_alloc");
    nb::object format = bp::builtin("format");
    for (nb::handle i : bp::builtin("range")(count)) {
        nb::object weights;
        nb::object md = synthetic_metadata_and_weights(rng, T, N_alloc, weights);
        // The index is padded to four digits: 7 gives synth_0007, and 12345 simply grows to
        // synth_12345.
        nb::str id = bp::Message().lit("synth_").str(format(i, "04d")).build();
        pool[id] = useful_signal(weights, md);
    }
    keep_pool(pool);
    return pool;
}

// The object's own copy when it has one; the object itself otherwise.
nb::object copy_or_same(nb::handle v) {
    nb::object copy = nb::getattr(v, "copy", nb::none());
    if (copy.is_none()) return nb::borrow(v);
    return copy();
}

// Must be taken before the operator is called, since it records the state that
// pool_matches_snapshot later compares with. Arrays are copied so that a write made in place shows
// up as a difference.
nb::object snapshot_signal_pool(nb::handle pool) {
    nb::object deepcopy = mod_attr("copy").attr("deepcopy");
    nb::dict snapshot;
    for (nb::handle item : pool.attr("items")()) {
        nb::tuple kv = pair_of(item);
        nb::object signal = kv[1];
        nb::dict entry;
        entry["weights"] = copy_or_same(signal.attr("weights"));
        nb::object pnl = signal.attr("pnl");
        entry["pnl"] = pnl.is_none() ? nb::none() : copy_or_same(pnl);
        // Metadata can hold lists, such as the rotation families. With a shallow copy, an in-place
        // change to such a list would alter the snapshot too and go unnoticed.
        entry["metadata"] = deepcopy(signal.attr("metadata"));
        snapshot[kv[0]] = entry;
    }
    return snapshot;
}

bool arrays_equal(nb::handle a, nb::handle b) {
    // NaN values in matching positions count as equal. Without that, an untouched array containing
    // NaN would be reported as changed.
    return bp::truthy(mod_attr("np").attr("array_equal")(a, b, nb::arg("equal_nan") = true));
}

bool pool_matches_snapshot(nb::handle pool, nb::handle snapshot) {
    // Comparing the keys first guarantees that each lookup in the snapshot below finds an entry.
    // Sets ignore order, so reordering the pool alone is not a difference.
    if (!bp::compare(key_set(pool), key_set(snapshot), Py_EQ)) return false;
    for (nb::handle item : pool.attr("items")()) {
        nb::tuple kv = pair_of(item);
        nb::object signal = kv[1];
        nb::object entry = snapshot[kv[0]];
        if (!arrays_equal(signal.attr("weights"), entry["weights"])) return false;
        nb::object pnl = signal.attr("pnl"), old_pnl = entry["pnl"];
        if (pnl.is_none() || old_pnl.is_none()) {
            // Both missing is a match; a pnl that appeared or disappeared is a change.
            if (!(pnl.is_none() && old_pnl.is_none())) return false;
        } else if (!arrays_equal(pnl, old_pnl)) {
            return false;
        }
        // A plain float NaN does not break this test: deepcopy returns the same float object, and
        // dict equality accepts identical values before comparing them.
        if (!bp::compare(signal.attr("metadata"), entry["metadata"], Py_EQ)) return false;
    }
    return true;
}

}  // namespace

void init_pools(nb::module_& m) {
    // Set as a module attribute and read again on each keep_pool call, so a new value applies from
    // the next pool onward.
    m.attr("_POOL_KEEPER_LIMIT") = 512;
    m.def("flatten_signal_metadata", &flatten_signal_metadata, nb::arg("is_stats").none(),
          nb::arg("os_stats").none(), nb::arg("metadata").none(),
          "Merge in-sample, out-of-sample and plain metadata into one epoch-prefixed dict.");
    m.def("_generate_synthetic_signals", &generate_synthetic_signals, nb::arg("config").none(),
          nb::arg("rng").none() = nb::none(), "Generate signal fixtures for evaluation checks.");
    m.def("_snapshot_signal_pool", &snapshot_signal_pool, nb::arg("pool").none(),
          "Capture signal metadata and arrays before an operator call.");
    m.def("_pool_matches_snapshot", &pool_matches_snapshot, nb::arg("pool").none(),
          nb::arg("snapshot").none(), "Compare a pool with a snapshot taken before a call.");
}

}  // namespace brindlecap::sievetrial
