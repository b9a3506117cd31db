// Transform-pipeline projections: the readers that accept a stage as a
// mapping or a record, the agent pipeline and defaults (agent ids are the
// plain stage and option names, with the options withheld from agents
// removed), the internal simulator-ready expansion of every option through
// the option registry, and the agent-visible id of a transform function.

#include "api.hpp"

namespace brindlecap::epochspec {

// Normalises pipeline stages into dicts and projects them in two directions. The agent side
// filters withheld options, picks replacement defaults and swaps function names for tokens; the
// internal side keeps the plain function names and attaches a resolved payload to each option.
// Both sides get definitions from the registry passed in and turn their steps into the same flat
// or composite shape. No state is kept between calls, and the stage dicts are fresh copies, so
// adding keys to them leaves the caller's pipeline as it was.
nb::object stage_dict(nb::handle stage) {
    if (is_dict(stage)) return builtin("dict")(stage);
    nb::object to_dict = getattr_or(stage, "to_dict", nb::none());
    // The record's own conversion is preferred, but only a dict result is used; anything else
    // falls through to reading the attributes one by one.
    if (!to_dict.is_none() && PyCallable_Check(to_dict.ptr())) {
        nb::object d = to_dict();
        if (is_dict(d)) return builtin("dict")(d);
    }
    nb::dict out;
    out["name"] = getattr_or(stage, "name", nb::none());
    out["default"] = getattr_or(stage, "default", nb::none());
    out["options"] = list_or_new_empty(getattr_or(stage, "options", nb::none()));
    out["per_pool_default"] = getattr_or(stage, "per_pool_default", nb::none());
    nb::object configs = getattr_or(stage, "option_configs", nb::none());
    // The key is added only when the record has configs, so code that tests for its presence can
    // tell "none given" from an empty mapping.
    if (!configs.is_none()) out["option_configs"] = configs;
    return out;
}

// Indexes stages by name in pipeline order and leaves out unnamed ones. When a name occurs twice,
// the later stage's content wins but keeps the position of the first, as a Python dict does.
nb::object pipeline_stage_by_name(nb::handle pipeline) {
    nb::dict out;
    if (is_empty(pipeline)) return out;
    for (nb::handle stage : pipeline) {
        nb::object d = stage_dict(stage);
        nb::object raw = dict_get(d, "name");
        if (is_empty(raw)) continue;
        nb::object name = text_form(raw);
        // A value can be non-empty and still have an empty text form, so the text is tested again
        // before it becomes a key.
        if (PyUnicode_GetLength(name.ptr()) == 0) continue;
        out[name] = d;
    }
    return out;
}

nb::object agent_stage_id(nb::handle stage) { return text_form(stage); }
nb::object agent_option_id(nb::handle, nb::handle option) { return text_form(option); }

// Withholding is decided per (stage, option) pair, so the same option name can be hidden in one
// stage and visible in another.
bool is_agent_removed_option(nb::handle stage, nb::handle option) {
    return contains(A("_AGENT_REMOVED_TRANSFORM_OPTIONS"),
                    nb::make_tuple(text_form(stage), text_form(option)));
}

// Returns a new list of option texts in the original order with the withheld ones left out; empty
// input gives an empty list.
nb::object agent_transform_options(nb::handle stage_name, nb::handle options) {
    nb::list out;
    if (is_empty(options)) return out;
    for (nb::handle option : options) {
        nb::object text = text_form(option);
        if (!is_agent_removed_option(stage_name, text)) out.append(text);
    }
    return out;
}

// Expects options already filtered by agent_transform_options, because the first entry is handed
// out as the replacement. With options ["a", "b"] and a withheld default "x" the result is "a";
// with no options left it is None. A default that is not withheld is returned even if the options
// do not list it.
nb::object agent_transform_default(nb::handle stage_name, nb::handle dflt, nb::handle options) {
    if (dflt.is_none()) return nb::none();
    if (is_agent_removed_option(stage_name, text_form(dflt))) {
        if (is_empty(options)) return nb::none();
        return agent_option_id(stage_name, nb::handle(options)[0]);
    }
    return agent_option_id(stage_name, text_form(dflt));
}

nb::object agent_transform_pipeline(nb::handle pipeline) {
    nb::list out;
    nb::dict stages = nb::borrow<nb::dict>(pipeline_stage_by_name(pipeline));
    for (auto [name, stage] : stages) {
        // Filtering comes first because the stage default and the per-pool defaults below both
        // draw their replacement from this list.
        nb::object options = agent_transform_options(name, dict_get(stage, "options"));
        nb::object ppd = dict_get(stage, "per_pool_default");
        nb::object per_pool = nb::none();
        // An empty or non-mapping value is reported as None, so a reader meets either a filled
        // mapping or None.
        if (is_dict(ppd) && nb::len(ppd) > 0) {
            nb::list keys = to_list(ppd);
            // Sorted pool keys make the output independent of insertion order. Keys that cannot be
            // ordered against each other, such as 1 and "a", raise TypeError here.
            if (PyList_Sort(keys.ptr()) < 0) throw nb::python_error();
            nb::dict mapped;
            for (nb::handle key : keys)
                mapped[text_form(key)] =
                    agent_transform_default(name, dict_get(ppd, key, nb::none()), options);
            per_pool = mapped;
        }
        nb::dict row;
        row["name"] = agent_stage_id(name);
        row["default"] = agent_transform_default(name, dict_get(stage, "default"), options);
        nb::list ids;
        for (nb::handle option : options) ids.append(agent_option_id(name, option));
        row["options"] = ids;
        row["per_pool_default"] = per_pool;
        out.append(row);
    }
    return out;
}

// Explicit defaults are used alone when there are any; the pipeline's own defaults are read only
// if that mapping is empty. The two sources are not merged.
nb::object agent_transform_defaults(nb::handle transform_defaults, nb::handle pipeline) {
    nb::dict defaults;
    if (!is_empty(transform_defaults))
        defaults = nb::borrow<nb::dict>(builtin("dict")(transform_defaults));
    if (nb::len(defaults) == 0 && !is_empty(pipeline)) {
        for (nb::handle stage : pipeline) {
            nb::object name = entry_value(stage, "name", nb::none());
            nb::object dflt = entry_value(stage, "default", nb::none());
            if (!is_empty(name) && !dflt.is_none()) defaults[text_form(name)] = dflt;
        }
    }
    // The stages are needed even with explicit defaults, since a withheld default is replaced from
    // its stage's options.
    nb::object stages = pipeline_stage_by_name(pipeline);
    nb::dict out;
    for (auto [key, option] : defaults) {
        if (is_empty(key) || option.is_none()) continue;
        nb::object name = text_form(key);
        nb::object stage = dict_get(stages, name, nb::none());
        // A default for a stage missing from the pipeline has no options to fall back on: it is
        // kept when visible and dropped when withheld.
        nb::object options = agent_transform_options(
            name, stage.is_none() ? nb::object(nb::none()) : dict_get(stage, "options"));
        nb::object agent_default = agent_transform_default(name, option, options);
        // A stage with no visible default is left out of the result rather than mapped to None.
        if (!agent_default.is_none()) out[agent_stage_id(name)] = agent_default;
    }
    return out;
}

// ---------------------------------------------------------------- function ids

bool looks_like_persisted_function_token(nb::handle value) {
    if (!is_str(value)) return false;
    // Read the characters themselves: a text subclass's own methods play no part.
    Py_ssize_t n = PyUnicode_GetLength(value.ptr());
    if (n < 0) throw nb::python_error();
    // Searches backwards for the last "_". The result -1 means not found and -2 means a Python
    // error, so the two are handled apart.
    Py_ssize_t last = PyUnicode_FindChar(value.ptr(), '_', 0, n, -1);
    if (last == -2) throw nb::python_error();
    // The prefix before the last "_" must be non-empty and hold a "_" itself.
    if (last <= 0) return false;
    Py_ssize_t inner = PyUnicode_FindChar(value.ptr(), '_', 0, last, -1);
    if (inner == -2) throw nb::python_error();
    if (inner < 0) return false;
    if (n - last - 1 != 6) return false;
    for (Py_ssize_t i = last + 1; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(value.ptr(), i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Tries the name itself, then the registry, and otherwise raises. The plain function name is never
// returned as a fallback, so a caller gets a token or an exception.
nb::object agent_function_id(nb::handle name, nb::handle registry) {
    nb::object retired = A("_is_retired_function_token_name");
    // A retired token has the right shape but must not be shown again, so it goes on to the
    // registry lookup like a plain name.
    if (looks_like_persisted_function_token(name) && !truthy(retired(name))) return text_form(name);
    nb::object lookup = registry.is_none() ? nb::object(nb::none())
                                           : getattr_or(registry, "function_token_for", nb::none());
    // A registry without a callable function_token_for is treated like no registry and ends in the
    // error below. An exception from the lookup itself passes straight to the caller.
    if (!lookup.is_none() && PyCallable_Check(lookup.ptr())) {
        nb::object token = lookup(text_form(name));
        // The registry's answer is held to the same two tests as the name, so a malformed or
        // retired token is refused as well.
        if (looks_like_persisted_function_token(token) && !truthy(retired(token)))
            return text_form(token);
    }
    raise_msg(PyExc_RuntimeError,
              Message() << "agent function projection requires an era_obfuscation_map token for "
                        << Repr{name});
}

// ---------------------------------------------------------------- option payloads

namespace {

// Gives each payload its own top-level dict. Callers write into it, and without the copy they
// would change the params of a definition held in the registry. Nested values remain shared.
nb::object params_copy(nb::handle params) {
    if (is_empty(params)) return nb::dict();
    return builtin("dict")(params);
}

// A multi-step option as its list of steps: each step's function id (as the
// caller names functions) and a copy of its params.
template <class IdOf>
nb::list composite_steps(nb::handle steps, IdOf id_of) {
    nb::list composite;
    for (nb::handle step : steps) {
        nb::dict item;
        item["name"] = id_of(nb::getattr(step, "function_canonical"));
        item["config"] = params_copy(nb::getattr(step, "params"));
        composite.append(item);
    }
    return composite;
}

}  // namespace

// Writes the shapes that _metaparameter_definition_from_mapping reads: {} for no steps, a flat
// dict for one, a "composite" list for more. One step "lag" with params {"n": 3} gives {"n": 3,
// "rotation": "lag"}.
nb::object definition_internal_payload(nb::handle definition) {
    nb::object steps = list_or_new_empty(nb::getattr(definition, "steps"));
    nb::dict out;
    size_t n = nb::len(steps);
    if (n == 0) return out;
    if (n == 1) {
        nb::handle step = steps[0];
        out = nb::borrow<nb::dict>(params_copy(nb::getattr(step, "params")));
        // Set after the params are copied, so the step's function wins over a param that is also
        // called "rotation".
        out["rotation"] = text_form(nb::getattr(step, "function_canonical"));
        return out;
    }
    out["composite"] = composite_steps(steps, [](nb::handle name) { return text_form(name); });
    return out;
}

// Same shapes as the internal payload, but each function name goes through agent_function_id, so
// one step without a usable token makes the whole call raise.
nb::object definition_agent_payload(nb::handle definition, nb::handle registry) {
    nb::object steps = list_or_new_empty(nb::getattr(definition, "steps"));
    nb::dict out;
    size_t n = nb::len(steps);
    if (n == 0) return out;
    if (n == 1) {
        nb::handle step = steps[0];
        out["rotation"] = agent_function_id(nb::getattr(step, "function_canonical"), registry);
        out.update(params_copy(nb::getattr(step, "params")));
        return out;
    }
    out["composite"] = composite_steps(
        steps, [registry](nb::handle name) { return agent_function_id(name, registry); });
    return out;
}

// Builds one stage record per entry, with each option's definition resolved and expanded. The
// registry requirement and the record class are settled before the empty-pipeline return, so a
// problem with either shows up even when there are no stages.
nb::object internal_transform_pipeline_options(nb::handle pipeline, nb::handle registry) {
    require_option_registry(registry, "internal_transform_pipeline_options");
    nb::object stage_cls;
    nb::object types_module;
    try {
        types_module = bp::import("brindlecap.simulator_engine._types");
    } catch (nb::python_error& e) {
        // Only a module that cannot be found selects the local stage class. Another error during
        // the import is rethrown, so a failing simulator install is not hidden by the fallback.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        stage_cls = A("AgentTransformStage");
    }
    if (types_module.is_valid()) {
        // A simulator types module without the stage record is a broken
        // install, reported as the failed import it is.
        stage_cls = getattr_or(types_module, "TransformStage", nb::handle());
        if (!stage_cls.is_valid())
            bp::raise(
                PyExc_ImportError,
                "cannot import name 'TransformStage' from 'brindlecap.simulator_engine._types'");
    }
    nb::list out;
    if (is_empty(pipeline)) return out;
    nb::object option_key = A("_OPTION_DEFINITION_KEY");
    for (nb::handle entry : to_list(pipeline)) {
        nb::object d = stage_dict(entry);
        nb::object raw_name = dict_get(d, "name");
        nb::object name = is_empty(raw_name) ? nb::object(S("")) : text_form(raw_name);
        if (PyUnicode_GetLength(name.ptr()) == 0)
            bp::raise(PyExc_ValueError, "transform_pipeline stage is missing required name");
        // "method" is read only when the "default" key is absent; a "default" of None is taken as
        // given. Stages built from plain attributes always carry the key, so the fallback serves
        // mappings.
        nb::object dflt = dict_has(d, "default") ? dict_get(d, "default") : dict_get(d, "method");
        nb::list options;
        nb::object raw_options = dict_get(d, "options");
        if (!is_empty(raw_options))
            for (nb::handle o : raw_options) options.append(text_form(o));
        // The default has to be among the options to receive a config in the loop below: options
        // ["a"] with default "b" become ["a", "b"].
        if (!dflt.is_none() && !contains(options, text_form(dflt))) options.append(text_form(dflt));
        nb::dict configs;
        // Resolving by name makes the registry the source of the expansion; inline configs already
        // on the stage are not read. An error from resolve ends the whole call.
        for (nb::handle option : options)
            configs[option] = definition_internal_payload(registry.attr("resolve")(option));
        nb::dict kwargs;
        kwargs["name"] = name;
        kwargs["options"] = options;
        kwargs["default"] = dflt.is_none() ? nb::object(nb::none()) : text_form(dflt);
        // Stored under the same key that the backfill reads from era payloads, so writer and
        // reader have to keep using one constant.
        kwargs[option_key] = configs;
        kwargs["per_pool_default"] = dict_get(d, "per_pool_default");
        out.append(call_kw(stage_cls, kwargs));
    }
    return out;
}

// Works on a deep copy, so the caller's era keeps its own pipeline; the expansion also reads from
// the copy and shares no stage with the original.
nb::object with_internal_transform_pipeline_options(nb::handle era, nb::handle registry) {
    nb::object copy = bp::call("copy.deepcopy", era);
    nb::setattr(
        copy, "transform_pipeline",
        internal_transform_pipeline_options(nb::getattr(copy, "transform_pipeline"), registry));
    return copy;
}

// Lists, per stage, a row for each visible option with its ids and its payload in token form. A
// stage with no visible options still gets an entry, an empty list.
nb::object agent_pipeline_options(nb::handle pipeline, nb::handle registry) {
    require_option_registry(registry, "agent_pipeline_options");
    nb::dict out;
    nb::dict stages = nb::borrow<nb::dict>(pipeline_stage_by_name(pipeline));
    for (auto [name, stage] : stages) {
        nb::list rows;
        // Filtering happens before the registry is asked, so a withheld option is neither resolved
        // nor does it need a token for its functions.
        for (nb::handle option : agent_transform_options(name, dict_get(stage, "options"))) {
            nb::object id = agent_option_id(name, option);
            nb::dict row;
            row["stage"] = agent_stage_id(name);
            row["option_id"] = id;
            row["display_label"] = id;
            nb::object definition = registry.attr("resolve")(text_form(option));
            row.update(definition_agent_payload(definition, registry));
            rows.append(row);
        }
        out[agent_stage_id(name)] = rows;
    }
    return out;
}

void init_transform_options(nb::module_& m) {
    m.def("_looks_like_persisted_function_token", &looks_like_persisted_function_token,
          nb::arg("value").none());
    m.def("agent_function_id", &agent_function_id, nb::arg("name").none(), nb::kw_only(),
          nb::arg("registry") = nb::none());
    m.def("agent_stage_id", &agent_stage_id, nb::arg("stage").none());
    m.def("agent_option_id", &agent_option_id, nb::arg("stage").none(), nb::arg("option").none());
    m.def("_is_agent_removed_option", &is_agent_removed_option, nb::arg("stage").none(),
          nb::arg("option").none());
    m.def("_agent_transform_options", &agent_transform_options, nb::arg("stage_name").none(),
          nb::arg("options").none());
    m.def("_agent_transform_default", &agent_transform_default, nb::arg("stage_name").none(),
          nb::arg("default").none(), nb::arg("options").none());
    // The cast picks the overload that takes the key as a Python object, since entry_value has
    // more than one. The same function is also exported as _entry_value below.
    m.def("_stage_get", nb::overload_cast<nb::handle, nb::handle, nb::handle>(&entry_value),
          nb::arg("stage").none(), nb::arg("key").none(), nb::arg("default") = nb::none());
    m.def("_stage_dict", &stage_dict, nb::arg("stage").none());
    m.def("_pipeline_stage_by_name", &pipeline_stage_by_name, nb::arg("transform_pipeline").none());
    m.def("agent_transform_pipeline", &agent_transform_pipeline,
          nb::arg("transform_pipeline").none());
    m.def("agent_transform_defaults", &agent_transform_defaults,
          nb::arg("transform_defaults").none(), nb::arg("transform_pipeline").none());
    m.def("_entry_value", nb::overload_cast<nb::handle, nb::handle, nb::handle>(&entry_value),
          nb::arg("entry").none(), nb::arg("key").none(), nb::arg("default") = nb::none());
}

// The functions bound here take the registry as a keyword-only argument with no default, apart
// from the internal payload, which needs none. None is let through the binding so that the
// function bodies decide how to answer it.
void init_pipeline_projections(nb::module_& m) {
    m.def("_definition_internal_payload", &definition_internal_payload,
          nb::arg("definition").none());
    m.def("_definition_agent_payload", &definition_agent_payload, nb::arg("definition").none(),
          nb::kw_only(), nb::arg("registry").none());
    m.def("internal_transform_pipeline_options", &internal_transform_pipeline_options,
          nb::arg("transform_pipeline").none(), nb::kw_only(), nb::arg("registry").none());
    m.def("with_internal_transform_pipeline_options", &with_internal_transform_pipeline_options,
          nb::arg("era").none(), nb::kw_only(), nb::arg("registry").none());
    m.def("agent_pipeline_options", &agent_pipeline_options, nb::arg("transform_pipeline").none(),
          nb::kw_only(), nb::arg("registry").none());
}

}  // namespace brindlecap::epochspec
