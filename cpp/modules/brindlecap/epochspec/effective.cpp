// Effective era settings: the allowed options of one transform category, the
// rule ids of the allowed named universes and the instances of the allowed
// PnL engines, read from the engine registry at call time.

#include "api.hpp"

namespace brindlecap::epochspec {

// Goes from category to field name to the field's value: "normalization" reads the attribute
// allowed_normalization. The caller gets a new list, so changing it leaves the era's own setting
// alone.
nb::object effective_transform_options(nb::handle epochspec, nb::handle category) {
    nb::object table = A("_TRANSFORM_CATEGORY_TO_FIELD");
    nb::object text = text_form(category);
    nb::object field = dict_get(table, text, nb::none());
    // None doubles as the missing-key marker. The message lists the table's keys in sorted order:
    // neutralization, normalization, winsorization.
    if (field.is_none())
        raise_msg(PyExc_ValueError, Message()
                                        << "effective_transform_options category must be one of "
                                        << Repr{sorted_list(table)} << "; got " << Repr{category});
    nb::object values = nb::getattr(epochspec, field);
    if (is_empty(values)) return nb::list();
    return to_list(values);
}

namespace {

nb::object effective_universe_rule_ids(nb::handle epochspec) {
    nb::list out;
    // An object without this attribute counts as allowing no universes, whereas the transform and
    // engine lookups raise for a missing one. Order and duplicates of the names carry over to the
    // ids.
    nb::object allowed = getattr_or(epochspec, "allowed_named_universes", nb::none());
    if (is_empty(allowed)) return out;
    for (nb::handle name : allowed)
        out.append(universe_rule_id_for_named_universe(epochspec, name));
    return out;
}

nb::object effective_pnl_engines(nb::handle epochspec) {
    nb::object registry =
        bp::import("brindlecap.simulator_engine.pnl_engines.registry").attr("PNL_ENGINE_REGISTRY");
    nb::dict out;
    nb::object allowed = nb::getattr(epochspec, "allowed_pnl_engines");
    if (is_empty(allowed)) return out;
    nb::object entry_cls = A("PnlEngineAllowlistEntry");
    for (nb::handle entry : to_list(allowed)) {
        // An entry may be an allowlist record or a bare name; both are reduced to the name that
        // keys the registry.
        nb::object name = isinst(entry, entry_cls) ? nb::getattr(entry, "name") : text_form(entry);
        // One unregistered name fails the whole call, so no partial result is returned.
        if (!contains(registry, name))
            raise_msg(PyExc_KeyError,
                      Message() << "era allowed_pnl_engines entry " << Repr{name}
                                << " is not registered in PNL_ENGINE_REGISTRY; registered="
                                << Repr{sorted_list(registry)});
        // Repeats are skipped: ["x", "y", "x"] gives the keys x, y in that order.
        if (!dict_has(out, name)) out[name] = registry[name];
    }
    return out;
}

}  // namespace

void init_effective(nb::module_& m) {
    nb::dict table;
    table["normalization"] = "allowed_normalization";
    table["winsorization"] = "allowed_winsorization";
    table["neutralization"] = "allowed_neutralization";
    m.attr("_TRANSFORM_CATEGORY_TO_FIELD") = table;
    // Letting None through the binding means a None category reaches the function, becomes the
    // text "None" and ends in the ValueError that lists the valid choices. The category has to be
    // passed by keyword.
    m.def("effective_transform_options", &effective_transform_options, nb::arg("epochspec").none(),
          nb::kw_only(), nb::arg("category").none());
    m.def("effective_universe_rule_ids", &effective_universe_rule_ids, nb::arg("epochspec").none());
    m.def("effective_pnl_engines", &effective_pnl_engines, nb::arg("epochspec").none());
}

}  // namespace brindlecap::epochspec
