// The catalogue of the simulator's PnL and cost engines. Engine modules
// declare their class with register_engine; the decorator makes the one shared
// instance, hands it to the engine registry of its type and records an
// EngineDefinition. Module state (the definitions, the built-ins flag) lives on
// the module object and is read at call time.
#include <array>

#include "brindlecap/py/engines.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace eng = brindlecap::py::engines;
namespace nb = nanobind;

namespace {

// This must be the import path under which the module at the end is loaded, because the shared
// state is looked up through it by name.
constexpr const char* kModule = "brindlecap.simulator_engine.motorspecs";

// The registered_name has to equal the name the module's engine registers under. It is the key of
// the order index, and an engine under a different name would sort behind the built-ins.
struct Builtin {
    const char* registered_name;
    const char* module;
};
// The position in this array is the listing order and also the import order. It runs from 0 for
// betasplit to 5 for dealfriction, so moving a row reorders what motorspecs returns.
constexpr std::array<Builtin, 6> kBuiltins = {{
    {"betasplit", "brindlecap.simulator_engine.pnl_engines.betasplit"},
    {"liquidity_weighted_pnl_gross",
     "brindlecap.simulator_engine.pnl_engines.liquidity_weighted_gross"},
    {"liquidity_weighted_pnl_idio", "brindlecap.simulator_engine.pnl_engines.depthscaled_solo"},
    {"derive_voltenor", "brindlecap.simulator_engine.pnl_engines.voltenor"},
    {"fee_rate", "brindlecap.simulator_engine.cost_engines.fee_rate"},
    {"dealfriction", "brindlecap.simulator_engine.cost_engines.dealfriction"},
}};

nb::object attr(const char* name) { return bp::module_attr(kModule, name); }

bool is_engine_type(nb::handle value) { return bp::contains(attr("_ENGINE_TYPES"), value); }

// The comparison is Python's own ==, so the value need not be known to be a str beforehand.
bool equals(nb::handle a, const char* b) { return bp::compare(a, nb::str(b), Py_EQ); }

// ---------------------------------------------------------------- EngineDefinition

void definition_post_init(nb::handle self) {
    // This runs after the generated __init__ has stored the fields, and it only reads them, since
    // the dataclass is frozen.
    nb::object engine_type = self.attr("engine_type");
    nb::object registered_name = self.attr("registered_name");
    // The type is settled first because the two label checks at the end only cover "pnl" and
    // "cost".
    if (!is_engine_type(engine_type))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("EngineDefinition engine_type must be one of ")
                                        .repr(attr("_ENGINE_TYPES"))
                                        .lit("; got ")
                                        .repr(engine_type));
    // The name is checked before the label and the factory, whose messages quote it to identify
    // the engine.
    if (!bp::truthy(registered_name))
        bp::raise(bp::ValueError(), "EngineDefinition.registered_name must be non-empty");
    // decorate passes "" for a class without a name attribute, so such a class is refused here.
    if (!bp::truthy(self.attr("name")))
        bp::raise(bp::ValueError(), "EngineDefinition.name must be non-empty");
    if (!bp::truthy(self.attr("display_label")))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("EngineDefinition for ")
                                        .repr(registered_name)
                                        .lit(" must declare a non-empty display_label"));
    // decorate stores the engine class itself as the factory, which is callable because calling a
    // class makes an instance.
    if (!PyCallable_Check(self.attr("factory").ptr()))
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("EngineDefinition.factory for ")
                                       .repr(registered_name)
                                       .lit(" must be callable"));
    // Truthiness is tested rather than presence, so the empty tuple that decorate passes for the
    // other kind of label is accepted, while a tuple with one label raises.
    if (equals(engine_type, "pnl") && bp::truthy(self.attr("breakdown_labels")))
        bp::raise(bp::ValueError(),
                  bp::Message()
                      .lit("PnL engine ")
                      .repr(registered_name)
                      .lit(" must not declare breakdown_labels; use column_labels instead"));
    if (equals(engine_type, "cost") && bp::truthy(self.attr("column_labels")))
        bp::raise(bp::ValueError(),
                  bp::Message()
                      .lit("Cost engine ")
                      .repr(registered_name)
                      .lit(" must not declare column_labels; use breakdown_labels instead"));
}

// Containers are rebuilt depth first and other values are handed back as the same object. For
// example, {1: (2, 3)} becomes {"1": [2, 3]}. A value that is neither mapping, list nor tuple,
// such as a set, is not converted.
nb::object normalize_for_json(nb::handle value) {
    // Each nesting level is a native call, so the guard comes before any other work. A container
    // that holds itself then ends in a Python error instead of exhausting the stack.
    bp::RecursionGuard guard(" while normalising engine metadata");
    if (bp::is_mapping(value)) {
        nb::dict out;
        // Going through items() rather than the dict API also covers mappings that are no dict,
        // such as a MappingProxyType.
        nb::object items = value.attr("items")();
        for (nb::handle pair : items) {
            nb::object key = pair[0];
            // Two keys with the same text, such as 1 and "1", fall together in the output, and the
            // later one wins.
            nb::object k = PyUnicode_Check(key.ptr()) ? key : nb::object(bp::str_of(key));
            out[k] = normalize_for_json(pair[1]);
        }
        return out;
    }
    // Subclasses count too, so a named tuple comes out as a plain list. Text is neither a list nor
    // a tuple and stays whole.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::list out;
        for (nb::handle item : value) out.append(normalize_for_json(item));
        return out;
    }
    return nb::borrow(value);
}

// The output uses fresh containers at the top level, so a consumer that adds or removes entries
// does not alter the frozen definition.
nb::object definition_to_dict(nb::handle self) {
    nb::dict out;
    for (const char* key : {"registered_name", "name", "display_label", "engine_type"})
        out[key] = self.attr(key);
    out["default_params"] = bp::dict_copy(self.attr("default_params"));
    // These fields are held as tuples, and JSON only knows arrays, hence the conversion to lists.
    for (const char* key : {"required_liquidity_features", "column_labels", "breakdown_labels"})
        out[key] = bp::builtin("list")(self.attr(key));
    out["warmup_metadata"] = normalize_for_json(self.attr("warmup_metadata"));
    return out;
}

// ---------------------------------------------------------------- catalogue

void import_builtin_engine_modules() {
    // Each public lookup passes through here, so after the first full load the flag makes the call
    // cheap.
    if (bp::truthy(attr("_BUILTINS_IMPORTED"))) return;
    nb::object import_module = bp::module_attr("importlib", "import_module");
    // The imports are made for their side effect: running an engine module runs its decorator,
    // which fills _MOTORSPECS_BY_NAME.
    for (nb::handle path : attr("_BUILTIN_ENGINE_MODULES")) import_module(path);
    // The flag is set only after the whole loop. If one import raises, it stays false and the next
    // call tries again, while modules that did load come from Python's module cache and do not
    // register twice.
    nb::setattr(bp::import(kModule), "_BUILTINS_IMPORTED", nb::bool_(true));
}

// The result is a snapshot: an engine registered later does not appear in a tuple already
// returned.
nb::tuple all_definitions() {
    import_builtin_engine_modules();
    nb::dict by_name = nb::borrow<nb::dict>(attr("_MOTORSPECS_BY_NAME"));
    nb::dict order_index = nb::borrow<nb::dict>(attr("_BUILTIN_ORDER_INDEX"));
    // Built-ins hold positions 0 to 5, so the count, 6, places any other engine behind them.
    const Py_ssize_t builtin_count = static_cast<Py_ssize_t>(kBuiltins.size());
    // Sort key (built-in position or the count of built-ins, insertion index).
    nb::list keyed;
    Py_ssize_t index = 0;
    // Suppose "mine", "fee_rate" and "betasplit" were registered in that order. Their keys are (6,
    // 0), (4, 1) and (0, 2), which sort to betasplit, fee_rate, mine.
    for (auto [name, definition] : by_name) {
        // A null result means either an absent key or a failed lookup, and only the error
        // indicator tells them apart.
        PyObject* pos = PyDict_GetItemWithError(order_index.ptr(), name.ptr());
        if (!pos && PyErr_Occurred()) throw nb::python_error();
        nb::object position = pos ? nb::borrow(pos) : nb::object(nb::int_(builtin_count));
        // The insertion index is unique, so comparing two entries is decided before it reaches the
        // definitions, which need no ordering of their own.
        keyed.append(nb::make_tuple(position, nb::int_(index), definition));
        ++index;
    }
    keyed.sort();
    nb::list out;
    for (nb::handle entry : keyed) out.append(entry[2]);
    return nb::tuple(out);
}

nb::object iter_motorspecs(nb::handle engine_type) {
    if (engine_type.is_none()) return nb::iter(all_definitions());
    // This is a plain function and not a generator, so a bad type raises at the call and not at
    // the first step of the iteration.
    if (!is_engine_type(engine_type))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("engine_type must be one of ")
                                        .repr(attr("_ENGINE_TYPES"))
                                        .lit(" or None; got ")
                                        .repr(engine_type));
    // The matches are collected up front, so registering an engine while iterating does not
    // disturb the iterator. A type without engines gives an empty one.
    nb::list selected;
    for (nb::handle definition : all_definitions())
        if (bp::compare(definition.attr("engine_type"), engine_type, Py_EQ))
            selected.append(definition);
    return nb::iter(selected);
}

nb::object get_engine_definition(nb::handle registered_name) {
    // Loading comes first so that a built-in is found even if nothing has imported its module yet.
    import_builtin_engine_modules();
    nb::object by_name = attr("_MOTORSPECS_BY_NAME");
    PyObject* found = PyDict_GetItemWithError(by_name.ptr(), registered_name.ptr());
    // The dict lends its reference, so borrow takes one of its own before returning.
    if (found) return nb::borrow(found);
    // An unhashable name ends up here and keeps its TypeError instead of being reported as an
    // unknown engine.
    if (PyErr_Occurred()) throw nb::python_error();
    // The cause is the bare KeyError that a direct dict lookup would give, and the raised one adds
    // the available names.
    nb::object cause = bp::make_exception(bp::KeyError(), registered_name);
    nb::object names = bp::builtin("sorted")(by_name);
    bp::raise_from(bp::KeyError(),
                   bp::Message()
                       .lit("unknown_engine: ")
                       .repr(registered_name)
                       .lit("; available registered names: ")
                       .repr(names)
                       .build(),
                   cause);
}

// Names are compared in both directions for both kinds, and the first difference found raises, so
// a single call reports one of the four checks at most.
void validate_parity(nb::handle pnl_registry, nb::handle cost_registry) {
    // A registry passed in replaces the live one. It only needs to iterate over its names and
    // answer membership tests.
    nb::object pnl = pnl_registry.is_none()
                         ? bp::module_attr("brindlecap.simulator_engine.pnl_engines.registry",
                                           "PNL_ENGINE_REGISTRY")
                         : nb::borrow(pnl_registry);
    nb::object cost = cost_registry.is_none()
                          ? bp::module_attr("brindlecap.simulator_engine.cost_engines.registry",
                                            "COST_ENGINE_REGISTRY")
                          : nb::borrow(cost_registry);
    nb::tuple definitions = all_definitions();
    nb::set pnl_names, cost_names;
    for (nb::handle d : definitions) {
        nb::object t = d.attr("engine_type");
        if (equals(t, "pnl")) pnl_names.add(d.attr("registered_name"));
        if (equals(t, "cost")) cost_names.add(d.attr("registered_name"));
    }
    nb::object sorted = bp::builtin("sorted");
    // This computes source minus against. With source holding a and b and against holding only a,
    // the error lists ['b'].
    auto check = [&](nb::handle source, nb::handle against, const char* literal) {
        nb::list missing;
        for (nb::handle name : source)
            if (!bp::contains(against, name)) missing.append(name);
        // Sets have no fixed iteration order, so sorting keeps the message the same from run to
        // run.
        nb::object ordered = sorted(missing);
        if (nb::len(ordered) != 0)
            bp::raise(bp::ValueError(), bp::Message().lit(literal).repr(ordered));
    };
    check(pnl, pnl_names, "PNL_ENGINE_REGISTRY contains entries that have no EngineDefinition: ");
    check(cost, cost_names,
          "COST_ENGINE_REGISTRY contains entries that have no EngineDefinition: ");
    check(pnl_names, pnl,
          "motorspecs declares PNL engines that are not registered in PNL_ENGINE_REGISTRY: ");
    check(cost_names, cost,
          "motorspecs declares cost engines that are not registered in COST_ENGINE_REGISTRY: ");
}

// ---------------------------------------------------------------- register_engine

nb::object labels_of(nb::handle cls, const char* attribute) {
    // An absent attribute and one set to None both mean no labels. Anything else is turned into a
    // tuple, so a list on the class is not shared with the definition.
    nb::object value = bp::getattr_or(cls, attribute, nb::none());
    if (value.is_none()) return nb::tuple();
    return bp::builtin("tuple")(value);
}

// The order of steps matters. What can refuse the engine (duplicate name, construction, contract,
// definition) runs before the registry is changed, and the catalogue entry is written last. A
// failure at any step therefore leaves no catalogue entry.
nb::object decorate(nb::handle cls, nb::handle registered_name, nb::handle display_label,
                    nb::handle engine_type, nb::handle default_params,
                    nb::handle required_liquidity_features, nb::handle warmup_metadata) {
    nb::object by_name = attr("_MOTORSPECS_BY_NAME");
    // The duplicate test comes before the constructor call, so a repeated name does not create a
    // second instance.
    if (bp::contains(by_name, registered_name))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("EngineDefinition '")
                                        .str(registered_name)
                                        .lit("' is already registered"));
    // The class is called without arguments, so it must be constructible that way. This instance
    // goes into the registry, while the definition keeps the class.
    nb::object engine = nb::borrow(cls)();
    nb::object name = bp::getattr_or(engine, "name", nb::str(""));
    // Everything that is not "pnl" takes the cost path. That holds because register_engine has
    // already checked the type against _ENGINE_TYPES.
    const bool pnl = equals(engine_type, "pnl");
    nb::object registry_module =
        bp::import(pnl ? "brindlecap.simulator_engine.pnl_engines.registry"
                       : "brindlecap.simulator_engine.cost_engines.registry");
    nb::object base_module = bp::import(pnl ? "brindlecap.simulator_engine.pnl_engines.base"
                                            : "brindlecap.simulator_engine.cost_engines.base");
    nb::object validate =
        base_module.attr(pnl ? "validate_pnl_engine_contract" : "validate_cost_engine_contract");
    nb::object register_fn =
        registry_module.attr(pnl ? "register_pnl_engine" : "register_cost_engine");
    // The return value is ignored, so only an exception from the contract check stops the
    // registration.
    validate(registered_name, engine);
    // Only the label attribute of the engine's own kind is read. The other is passed as an empty
    // tuple, as EngineDefinition demands.
    nb::object column_labels = pnl ? labels_of(cls, "column_labels") : nb::tuple();
    nb::object breakdown_labels = pnl ? nb::tuple() : labels_of(cls, "breakdown_labels");
    // The record is built (and checked) before the engine enters its registry:
    // an engine the catalogue refuses must not stay behind in the registry.
    nb::object definition = attr("EngineDefinition")(
        nb::arg("registered_name") = registered_name, nb::arg("name") = name,
        nb::arg("display_label") = display_label, nb::arg("engine_type") = engine_type,
        nb::arg("factory") = cls, nb::arg("default_params") = bp::dict_copy(default_params),
        nb::arg("required_liquidity_features") = bp::builtin("tuple")(required_liquidity_features),
        nb::arg("column_labels") = column_labels, nb::arg("breakdown_labels") = breakdown_labels,
        nb::arg("warmup_metadata") = bp::dict_copy(warmup_metadata));
    register_fn(registered_name, engine);
    // This comes after register_fn, so an engine its registry rejects does not get a catalogue
    // entry.
    by_name[registered_name] = definition;
    // The class comes back unchanged, so the decorated name still refers to the class and not to
    // the shared instance.
    return nb::borrow(cls);
}

// The arguments are checked when the decorator expression is evaluated, which in Python happens
// before the class body runs. The duplicate check waits for decorate.
nb::object register_engine(nb::handle registered_name, nb::handle display_label,
                           nb::handle engine_type, nb::handle default_params,
                           nb::handle required_liquidity_features, nb::handle warmup_metadata) {
    if (!is_engine_type(engine_type))
        bp::raise(bp::ValueError(), bp::Message()
                                        .lit("engine_type must be one of ")
                                        .repr(attr("_ENGINE_TYPES"))
                                        .lit("; got ")
                                        .repr(engine_type));
    if (!PyUnicode_Check(registered_name.ptr()) || !bp::truthy(registered_name))
        bp::raise(bp::ValueError(), "registered_name must be a non-empty string");
    if (!PyUnicode_Check(display_label.ptr()) || !bp::truthy(display_label))
        bp::raise(bp::ValueError(), "display_label must be a non-empty string");
    // The handles do not own their objects and the returned decorator outlives this call, so the
    // tuple holds the references for it.
    nb::object args = nb::make_tuple(registered_name, display_label, engine_type, default_params,
                                     required_liquidity_features, warmup_metadata);
    return nb::cpp_function(
        [args](nb::handle cls) {
            return decorate(cls, args[0], args[1], args[2], args[3], args[4], args[5]);
        },
        nb::arg("engine_cls"), nb::name("decorator"));
}

}  // namespace

BRINDLECAP_MODULE(motorspecs, m) {
    m.doc() = "Decorator-owned metadata catalog for simulator PnL and cost engines.";
    nb::object typing = bp::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("Iterator") = typing.attr("Iterator");
    m.attr("Mapping") = bp::resolve("collections.abc.Mapping");
    m.attr("MappingProxyType") = bp::resolve("types.MappingProxyType");

    m.attr("_ENGINE_TYPES") = nb::make_tuple("pnl", "cost");
    m.attr("_EngineClass") = typing.attr("TypeVar")(
        "_EngineClass", nb::arg("bound") = nb::handle((PyObject*)&PyType_Type));

    nb::dict ns;
    // Both methods go into the namespace given to make_dataclass, because the generated __init__
    // calls __post_init__ only if the class has it at creation.
    ns["__post_init__"] = bp::method(m, "EngineDefinition", "__post_init__", &definition_post_init);
    ns["to_dict"] = bp::method(m, "EngineDefinition", "to_dict", &definition_to_dict,
                               "Return a JSON-safe dict for SDK/API consumers.");
    bp::DataclassOptions frozen;
    frozen.frozen = true;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object dict_t = bp::builtin("dict");
    // The order of the fields is the positional order of the constructor, and those without a
    // default must come first. The two mappings use a factory so that definitions do not share one
    // dict.
    nb::object definition = bp::make_dataclass(
        m, "EngineDefinition",
        {bp::field("registered_name", str_t), bp::field("name", str_t),
         bp::field("display_label", str_t), bp::field("engine_type", str_t),
         bp::field("factory", nb::str("Callable[[], Any]")),
         bp::field_factory("default_params", nb::str("Mapping[str, Any]"), dict_t),
         bp::field("required_liquidity_features", nb::str("tuple[str, ...]"), nb::tuple()),
         bp::field("column_labels", nb::str("tuple[str, ...]"), nb::tuple()),
         bp::field("breakdown_labels", nb::str("tuple[str, ...]"), nb::tuple()),
         bp::field_factory("warmup_metadata", nb::str("Mapping[str, Any]"), dict_t)},
        frozen, nb::handle(), ns);
    definition.attr("__doc__") = "One engine entry in the simulator engine catalog.";
    m.attr("EngineDefinition") = definition;

    m.def("_normalize_for_json", &normalize_for_json, nb::arg("value").none(),
          "Convert tuples to lists recursively so the result is JSON-stable.");
    m.attr("_MOTORSPECS_BY_NAME") = nb::dict();
    nb::list order;
    nb::dict order_index;
    nb::list modules;
    for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
        order.append(kBuiltins[i].registered_name);
        // The index stored here is the first part of the sort key in all_definitions.
        order_index[kBuiltins[i].registered_name] = nb::int_(i);
        modules.append(kBuiltins[i].module);
    }
    m.attr("_BUILTIN_ENGINE_ORDER") = nb::tuple(order);
    m.attr("_BUILTIN_ORDER_INDEX") = order_index;

    // The two shared read-only defaults of register_engine.
    nb::object empty_params = bp::resolve("types.MappingProxyType")(nb::dict());
    nb::object empty_warmup = bp::resolve("types.MappingProxyType")(nb::dict());
    // Accepting None on every argument lets it reach the checks in register_engine, which answer a
    // None name, label or type with their own ValueError.
    m.def("register_engine", &register_engine, nb::kw_only(), nb::arg("registered_name").none(),
          nb::arg("display_label").none(), nb::arg("engine_type").none(),
          nb::arg("default_params").none() = empty_params,
          nb::arg("required_liquidity_features").none() = nb::tuple(),
          nb::arg("warmup_metadata").none() = empty_warmup,
          "Class decorator that registers an engine and records its catalogue entry.");
    m.def("motorspecs", &all_definitions,
          "Every registered engine definition, built-in engines first in declaration order.");
    m.def("iter_motorspecs", &iter_motorspecs, nb::kw_only(),
          nb::arg("engine_type").none() = nb::none(),
          "Iterate the engine definitions, all of them or those of one engine type.");
    m.def("get_engine_definition", &get_engine_definition, nb::arg("registered_name").none(),
          "The definition registered under a name.");
    m.def("validate_engine_registry_parity", &validate_parity, nb::kw_only(),
          nb::arg("pnl_registry").none() = nb::none(), nb::arg("cost_registry").none() = nb::none(),
          "Refuse engine registries and catalogue entries that name different engines.");
    m.def("_import_builtin_engine_modules", &import_builtin_engine_modules,
          "Load every built-in engine module once.");
    m.attr("_BUILTIN_ENGINE_MODULES") = nb::tuple(modules);
    // The flag starts false so that the call at the end of this block really loads the engines.
    m.attr("_BUILTINS_IMPORTED") = nb::bool_(false);
    m.attr("__all__") =
        nb::make_tuple("EngineDefinition", "get_engine_definition", "iter_motorspecs", "motorspecs",
                       "register_engine", "validate_engine_registry_parity");

    // The built-ins are loaded while this module is still initialising, and their decorators look
    // it up by name, so it has to be reachable before its own import has finished.
    eng::publish_early(m);
    // This stays last: the decorators it triggers need register_engine, EngineDefinition and the
    // empty name table to be in place.
    import_builtin_engine_modules();
}
