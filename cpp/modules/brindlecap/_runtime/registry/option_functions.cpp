// The operator functions that the era's transform pipeline options name,
// registered from the installed catalogue before any synced payload, so that
// the catalogue entry of an option function wins over a payload of its name.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

// Collects (function name, selected option, params) tuples in the order first met, dropping
// repeats. The same name with other params or under another option is a context of its own.
struct Contexts {
    nb::list contexts;
    nb::object seen = bp::builtin("set")();

    // Anything but a non-empty text is ignored without an error, so callers may pass whatever a
    // config lookup gave them. A config that is not a mapping becomes empty params.
    void add(nb::handle value, nb::handle selected_option, nb::handle config) {
        if (!nonempty_str(value)) return;
        nb::str option_text = selected_option.is_none() ? nb::str("") : text(selected_option);
        nb::dict params = is_mapping(config) ? bp::dict_copy(config) : nb::dict();
        // A dict cannot be a member of a set, so the params enter the identity as JSON text.
        // Sorted keys make {"a": 1, "b": 2} and {"b": 2, "a": 1} the same context, and str stands
        // in for values JSON cannot write.
        nb::object params_text = g("json").attr("dumps")(params, nb::arg("sort_keys") = true,
                                                         nb::arg("default") = bp::builtin("str"));
        nb::tuple identity = nb::make_tuple(value, option_text, params_text);
        if (bp::contains(seen, identity)) return;
        seen.attr("add")(identity);
        // The tuple keeps the option as given, while the identity uses its text: None and "" count
        // as the same option, and the one seen first is kept.
        contexts.append(nb::make_tuple(value, selected_option, params));
    }

    // Reads two forms of option config. With a composite list, each item yields its own context;
    // otherwise the config itself names one function and carries its params beside the name.
    void add_option_config(nb::handle selected_option, nb::handle option_config) {
        if (!is_mapping(option_config)) return;
        nb::object composite = get(option_config, "composite");
        if (is_list(composite) || is_tuple(composite)) {
            for (nb::handle item : list_of(composite)) {
                if (is_mapping(item)) {
                    nb::object config = get(item, "config");
                    // The first truthy key wins, and the order differs from the flat form below:
                    // an item of a composite prefers "name", a flat config prefers "rotation".
                    nb::object token = first_true(item, {"name", "rotation", "transform"});
                    add(token, selected_option,
                        is_mapping(config) ? config : nb::object(nb::dict()));
                } else {
                    // A bare item is taken as the function name itself, with empty params.
                    add(item, selected_option, nb::none());
                }
            }
            // Once a composite list is found, even an empty one, the other keys of the config are
            // not read.
            return;
        }
        // In the flat form function params and option metadata share one dict, so the metadata
        // keys are filtered out and the rest become params, with their keys turned into text.
        nb::object metadata = g("_SDK_LOCAL_TRANSFORM_OPTION_METADATA_KEYS");
        nb::dict params;
        for (nb::handle item : list_of(option_config.attr("items")())) {
            nb::tuple kv = bp::pair_of(item);
            if (!bp::contains(metadata, kv[0])) params[text(kv[0])] = kv[1];
        }
        add(first_true(option_config, {"rotation", "name", "transform"}), selected_option, params);
    }
};

// Walks the stages of the pipeline and the options of each stage. No era configuration, or an
// empty pipeline, gives an empty list.
nb::list option_function_contexts(nb::handle epochspec) {
    Contexts c;
    if (epochspec.is_none()) return c.contexts;
    nb::object pipeline;
    try {
        pipeline = g("_runtime_transform_pipeline_from_epochspec")(epochspec);
    } catch (nb::python_error& e) {
        // A pipeline that cannot be built counts as having no option functions. Only subclasses of
        // Exception are absorbed; a KeyboardInterrupt still goes through.
        if (!e.matches(PyExc_Exception)) throw;
        return c.contexts;
    }
    if (!bp::truthy(pipeline)) return c.contexts;
    nb::object stage_value = g("_stage_runtime_value");
    for (nb::handle stage : pipeline) {
        nb::object configs = stage_value(stage, "option_configs", nb::none());
        if (!is_mapping(configs)) continue;
        for (nb::handle item : list_of(configs.attr("items")())) {
            nb::tuple kv = bp::pair_of(item);
            c.add_option_config(kv[0], kv[1]);
        }
    }
    return c.contexts;
}

// Reduces the contexts to distinct names in first-seen order: one function used with two sets of
// params has two contexts but appears here once.
nb::list option_function_names(nb::handle epochspec) {
    nb::list names;
    for (nb::handle context : g("_iter_transform_option_function_contexts")(epochspec))
        if (!bp::contains(names, context[0])) names.append(context[0]);
    return names;
}

// Adds one store entry for each option function that the installed catalogue holds as a rotation.
// All metadata and the implementation path come from the catalogue entry; the era configuration
// supplies only the name.
void add_catalog_option_entries(nb::handle store, nb::handle entry_cls, nb::handle epochspec,
                                nb::handle installed_catalog) {
    nb::object retired = g("_is_retired_function_token_name");
    nb::object schema = g("_build_runtime_param_schema");
    nb::object factory_of = g("_factory_from_catalog_path");
    for (nb::handle context : g("_iter_transform_option_function_contexts")(epochspec)) {
        nb::object name = context[0];
        // Also covers a name that comes back with other params: the first context adds the entry
        // and later ones stop here.
        if (bp::truthy(store.attr("has")(name))) continue;
        nb::object entry =
            is_mapping(installed_catalog) ? get(installed_catalog, name) : nb::none();
        // A name the catalogue does not hold is passed over without an error, so nothing is
        // registered for it at this stage.
        if (!is_mapping(entry)) continue;
        nb::object function_type = get(entry, "function_type");
        // An entry with no type is taken as a rotation; one with any other type is skipped. This
        // runs before the retired test, so only names about to be added can raise there.
        if (!bp::truthy(function_type)) function_type = nb::str("rotation");
        if (!eq(function_type, "rotation")) continue;
        if (bp::truthy(retired(name)))
            not_ready_plain("retired function token in transform pipeline option config");
        nb::str family = text_or_empty(entry, {"function_family", "family"});
        nb::str subfamily = text_or_empty(entry, {"function_subfamily", "subfamily"});
        nb::object arity = int_or(entry, "arity", 0);
        nb::str module_path = text_or_empty(entry, {"module_path"});
        nb::str class_name = text_or_empty(entry, {"class_name"});
        nb::object factory = factory_of(module_path, class_name);
        nb::str status = text_or_empty(entry, {"status"});
        // An entry without a status counts as approved.
        if (nb::len(status) == 0) status = nb::str("approved");
        store.attr("add")(
            entry_cls(nb::arg("name") = name, nb::arg("function_type") = "rotation",
                      nb::arg("family") = family, nb::arg("subfamily") = subfamily,
                      nb::arg("param_schema") =
                          schema(get(entry, "param_schema"), nb::arg("function_type") = "rotation",
                                 nb::arg("arity") = arity),
                      nb::arg("stateful") = bp::truthy(get(entry, "stateful")),
                      nb::arg("arity") = arity, nb::arg("module_path") = module_path,
                      nb::arg("class_name") = class_name, nb::arg("status") = status,
                      nb::arg("function_version") = int_or(entry, "function_version", 1),
                      nb::arg("engine_only") = bp::truthy(get(entry, "engine_only")),
                      nb::arg("factory") = factory));
    }
}

}  // namespace

void init_option_functions(nb::module_& m) {
    m.def("_iter_transform_option_function_contexts", &option_function_contexts,
          nb::arg("epochspec").none());
    m.def("_transform_option_function_names", &option_function_names, nb::arg("epochspec").none());
    m.def("_add_catalog_transform_option_entries", &add_catalog_option_entries, nb::arg("store"),
          nb::arg("function_entry_cls"), nb::arg("epochspec").none(),
          nb::arg("installed_catalog").none());
}

}  // namespace brindlecap::runtime::boot
