// Which pool a candidate is evaluated for, which metaparameters apply to it,
// and which pool's weights an evaluation result hands back.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

nb::object resolve(nb::handle pool, nb::handle kind) {
    return g("_resolve_shared_reservoirtag")(pool, kind);
}

nb::object pool_name(nb::handle pool, nb::handle kind) {
    return resolve(pool, kind).attr("selected_pool_id");
}

nb::list lookup_names(nb::handle pool, nb::handle kind) {
    return list_of(resolve(pool, kind).attr("lookup_names"));
}

nb::dict resolve_runtime(nb::handle pool, nb::handle kind) {
    nb::object r = resolve(pool, kind);
    nb::dict out;
    out["selected_pool_id"] = r.attr("selected_pool_id");
    out["member_ids"] = list_of(r.attr("member_ids"));
    out["linked_signal_pool_id"] = r.attr("linked_signal_pool_id");
    return out;
}

// Three direct keys are tried in order and the first truthy value wins, so {"signal_pool_name":
// None, "pool_id": "b"} gives "b". Only when they all fail is signal_pools walked, where the first
// mapping member with a truthy resolved name or pool_id decides. None means that no pool could be
// determined.
nb::object pool_id_from_epochspec(nb::handle epochspec) {
    if (!is_mapping(epochspec)) return nb::none();
    for (const char* key : {"signal_pool_name", "signal_pool_id", "pool_id"}) {
        nb::object v = get(epochspec, key);
        if (bp::truthy(v)) return v;
    }
    nb::object pools = get(epochspec, "signal_pools");
    if (!bp::truthy(pools)) return nb::none();
    nb::object name_of = g("_reservoirtag_name");
    for (nb::handle member : pools) {
        if (!is_mapping(member)) continue;
        nb::object name = name_of(member, "signal");
        if (bp::truthy(name)) return name;
        nb::object own = get(member, "pool_id");
        if (bp::truthy(own)) return own;
    }
    return nb::none();
}

// Tells metaparameters keyed by pool from flat ones: {"p1": {"decay": 3}} has pool shape,
// {"decay": 3} has not. One value that is no mapping makes the whole count as flat, and so does an
// empty mapping.
bool have_pool_shape(nb::handle metaparameters) {
    if (!is_mapping(metaparameters) || nb::len(metaparameters) == 0) return false;
    for (nb::handle v : metaparameters.attr("values")())
        if (!is_mapping(v)) return false;
    return true;
}

nb::object pool_id_from_metaparameters(nb::handle metaparameters, nb::handle epochspec) {
    if (bp::truthy(g("_runtime_metaparameters_have_pool_shape")(metaparameters))) {
        nb::list keys = list_of(metaparameters.attr("keys")());
        // A sole key settles the pool without consulting the epochspec, and is returned as text
        // even if the key was another type.
        if (nb::len(keys) == 1) return text(keys[0]);
        // With several pools the epochspec decides. Its answer may be None or an id absent from
        // the keys, so callers test membership before indexing with it.
        nb::object selected = g("_runtime_pool_id_from_epochspec")(epochspec);
        for (nb::handle k : keys)
            if (eq(selected, k)) return selected;
        return selected;
    }
    return g("_runtime_pool_id_from_epochspec")(epochspec);
}

nb::object metaparameters_for_pool(nb::handle metaparameters, nb::handle pool_id) {
    // Flat metaparameters apply to whichever pool is asked for and come back as the same object,
    // not a copy.
    if (!bp::truthy(g("_runtime_metaparameters_have_pool_shape")(metaparameters)))
        return nb::borrow(metaparameters);
    if (!pool_id.is_none() && bp::contains(metaparameters, pool_id)) return metaparameters[pool_id];
    // A single pool's entry is used even when pool_id names another pool or is None. With pools
    // "a" and "b" and pool_id "c" the result is an empty dict, which leaves each stage on its
    // default option.
    if (nb::len(metaparameters) == 1) return list_of(metaparameters.attr("values")())[0];
    return nb::dict();
}

nb::tuple selected_evaluation_weights(nb::handle result, nb::handle metaparameters,
                                      nb::handle epochspec) {
    nb::object per_pool = attr_or(result, "per_pool_weights");
    nb::object pool_id = g("_runtime_pool_id_from_metaparameters")(metaparameters, epochspec);
    if (is_mapping(per_pool)) {
        if (!pool_id.is_none() && bp::contains(per_pool, pool_id))
            return nb::make_tuple(per_pool[pool_id], pool_id);
        // The sole pool's weights are taken even if another id was selected; the id returned is
        // then that pool's own key, so weights and id still belong together.
        if (nb::len(per_pool) == 1) {
            nb::tuple kv = bp::pair_of(list_of(per_pool.attr("items")())[0]);
            return nb::make_tuple(kv[1], text(kv[0]));
        }
        not_ready_plain("per-pool evaluation returned multiple pools but no selected pool id");
    }
    // Without a per-pool mapping the result's weights attribute is used, or the result itself when
    // it has none, as with a bare array. The id may be None here.
    return nb::make_tuple(attr_or(result, "weights", result), pool_id);
}

}  // namespace

void init_pools(nb::module_& m) {
    // These names are also what g() looks up at run time, here and in sibling files, so a rename
    // must be carried to those strings as well. The none() marks let None reach the function
    // instead of being rejected by the binding.
    m.def("_reservoirtag_name", &pool_name, nb::arg("pool").none(), nb::arg("kind") = "signal");
    m.def("_reservoirtag_lookup_names", &lookup_names, nb::arg("pool").none(),
          nb::arg("kind") = "signal");
    m.def("resolve_runtime_reservoirtag", &resolve_runtime, nb::arg("pool").none(),
          nb::arg("kind") = "signal");
    m.def("_runtime_pool_id_from_epochspec", &pool_id_from_epochspec, nb::arg("epochspec").none());
    m.def("_runtime_metaparameters_have_pool_shape", &have_pool_shape,
          nb::arg("metaparameters").none());
    m.def("_runtime_pool_id_from_metaparameters", &pool_id_from_metaparameters,
          nb::arg("metaparameters").none(), nb::arg("epochspec").none() = nb::none());
    m.def("_runtime_metaparameters_for_pool", &metaparameters_for_pool,
          nb::arg("metaparameters").none(), nb::arg("pool_id").none() = nb::none());
    m.def("_runtime_selected_evaluation_weights", &selected_evaluation_weights,
          nb::arg("result").none(), nb::arg("metaparameters").none(), nb::arg("epochspec").none());
}

}  // namespace brindlecap::runtime::boot
