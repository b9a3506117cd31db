// Resolution of an agent's metaparameters against an era's transform
// pipeline, flat or per signal pool, and the canonical form of the result.
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

using bp::contains;
using bp::truthy;

nb::object error_class() {
    return bp::module_attr("brindlecap.simulate_primitives.errors", "MetaparameterError");
}

// Stages may be dicts or objects with attributes; a mapping that is not a dict is read by
// attribute. The default stands in for an absent key or attribute, not for one that holds None.
nb::object stage_value(nb::handle stage, nb::handle key, nb::handle dflt) {
    if (PyDict_Check(stage.ptr())) return stage.attr("get")(key, dflt);
    return nb::getattr(stage, key, dflt);
}

nb::object stage_value(nb::handle stage, const char* key, nb::handle dflt) {
    return stage_value(stage, nb::str(key), dflt);
}

// Keys follow pipeline order, which the resolved results inherit. If two stages share a name the
// later one wins but keeps the first one's position; a stage without a name is filed under None.
nb::dict stage_map(nb::handle pipeline) {
    nb::dict m;
    for (nb::handle stage : pipeline) m[stage_value(stage, "name", nb::none())] = stage;
    return m;
}

// A stage without options gives an empty list, so any agent value for it other than None is
// refused.
nb::object options_of(nb::handle stage) { return stage_value(stage, "options", nb::list()); }

// The text of a list of options or names as the messages show it.
nb::str list_text(nb::handle items) { return bp::str_of(nb::list(nb::borrow(items))); }

[[noreturn]] void raise_unknown_stage(nb::handle name, nb::handle smap) {
    nb::object cls = error_class();
    nb::str msg = bp::Message()
                      .lit("Unknown stage name: '")
                      .str(name)
                      .lit("' not in transform_pipeline. Available stages: ")
                      .str(list_text(smap))
                      .build();
    bp::raise_instance(cls(msg, nb::arg("code") = cls.attr("UNKNOWN_STAGE")));
}

// `with_pool` decides whether pool_id is passed to the error at all, so the flat path leaves it
// out rather than passing None.
[[noreturn]] void raise_invalid_option(nb::handle value, nb::handle name, nb::handle stage,
                                       bool per_pool_default, nb::handle pool_id, bool with_pool) {
    nb::object cls = error_class();
    bp::Message m;
    m.lit("Invalid option '").str(value).lit("' for stage '").str(name).lit("'");
    if (per_pool_default) m.lit(" in per_pool_default");
    m.lit(". Valid options: ").str(list_text(options_of(stage)));
    nb::str msg = m.build();
    if (with_pool)
        bp::raise_instance(
            cls(msg, nb::arg("code") = cls.attr("INVALID_OPTION"), nb::arg("pool_id") = pool_id));
    bp::raise_instance(cls(msg, nb::arg("code") = cls.attr("INVALID_OPTION")));
}

// Stops at the first bad item in the agent's own order. The name is checked before the value, so
// None passes for a known stage but not for an unknown one.
void check_agent_against_pipeline(nb::handle agent, nb::handle smap) {
    for (nb::handle item : agent.attr("items")()) {
        nb::tuple kv = nb::borrow<nb::tuple>(item);
        nb::object name = kv[0];
        nb::object value = kv[1];
        if (!contains(smap, name)) raise_unknown_stage(name, smap);
        if (value.is_none()) continue;
        nb::object stage = smap[name];
        if (!contains(options_of(stage), value))
            raise_invalid_option(value, name, stage, false, nb::none(), false);
    }
}

nb::dict resolve_metaparameters(nb::handle agent_in, nb::handle pipeline) {
    // Per-pool defaults have no flat answer, so this runs before the agent is looked at and
    // collects every such stage for the message. An empty per_pool_default is falsy and does not
    // count. The pipeline is walked again below, so it must not be a one-shot iterator.
    nb::list guarded;
    for (nb::handle stage : pipeline) {
        nb::object ppd = stage_value(stage, "per_pool_default", nb::none());
        if (truthy(ppd)) guarded.append(stage_value(stage, "name", nb::str("<unknown>")));
    }
    if (nb::len(guarded) > 0)
        bp::raise(
            error_class(),
            bp::Message()
                .lit("transform_pipeline has per_pool_default on stage(s) ")
                .str(guarded)
                .lit(". The flat resolve_metaparameters cannot handle per-pool defaults -- "
                     "call resolve_metaparameters_for_pool(agent, transform_pipeline, pool_id) "
                     "for single-pool resolution or resolve_metaparameters_per_pool(agent, "
                     "transform_pipeline, pool_ids) for per-pool resolution."));
    nb::object agent = agent_in.is_none() ? nb::object(nb::dict()) : nb::borrow(agent_in);
    nb::dict smap = stage_map(pipeline);
    check_agent_against_pipeline(agent, smap);
    nb::dict out;
    // The result has one key per named stage, whatever the agent sets. An explicit None from the
    // agent is kept and does not fall back to the default, and defaults are not checked against
    // the options.
    for (auto [name, stage] : smap) {
        if (contains(agent, name))
            out[name] = agent[name];
        else
            out[name] = stage_value(stage, "default", nb::none());
    }
    return out;
}

// The agent's value wins, then the stage's per_pool_default for this pool, then its default. With
// default "a" and per_pool_default {"p1": "b"}, pool p1 gets "b" and p2 gets "a"; an agent value
// of "a" gives "a" for both.
nb::dict resolve_for_pool(nb::handle agent_in, nb::handle pipeline, nb::handle pool_id) {
    nb::object agent = agent_in.is_none() ? nb::object(nb::dict()) : nb::borrow(agent_in);
    nb::dict smap = stage_map(pipeline);
    // Names are all checked before any value, so an unknown stage is reported ahead of an invalid
    // option.
    for (nb::handle key : agent)
        if (!contains(smap, key)) raise_unknown_stage(key, smap);
    nb::dict out;
    for (auto [name, stage] : smap) {
        if (contains(agent, name)) {
            nb::object value = agent[name];
            if (!value.is_none() && !contains(options_of(stage), value))
                raise_invalid_option(value, name, stage, false, pool_id, true);
            out[name] = value;
            continue;
        }
        nb::object ppd = stage_value(stage, "per_pool_default", nb::none());
        // A pool listed with None resolves to None; the stage default applies when the pool is not
        // listed.
        if (truthy(ppd) && contains(ppd, pool_id)) {
            nb::object value = ppd[pool_id];
            if (!value.is_none() && !contains(options_of(stage), value))
                raise_invalid_option(value, name, stage, true, pool_id, true);
            out[name] = value;
            continue;
        }
        out[name] = stage_value(stage, "default", nb::none());
    }
    return out;
}

nb::dict resolve_per_pool(nb::handle agent, nb::handle pipeline, nb::handle pool_ids) {
    nb::dict out;
    // The pipeline is read afresh for each pool, so it must allow repeated iteration. A repeated
    // pool id ends as one key, and one failing pool fails the whole call.
    for (nb::handle pid : pool_ids) out[pid] = resolve_for_pool(agent, pipeline, pid);
    return out;
}

void validate_metaparameters(nb::handle agent, nb::handle pipeline) {
    if (agent.is_none()) return;
    check_agent_against_pipeline(agent, stage_map(pipeline));
}

// Dicts keep insertion order, so inserting by sorted key fixes the order of the copy. The keys
// must be comparable with one another, or sorted() raises.
nb::dict sorted_copy(nb::handle mapping) {
    nb::dict out;
    nb::list keys = nb::list(bp::builtin("sorted")(mapping.attr("keys")()));
    for (nb::handle k : keys) out[k] = mapping[k];
    return out;
}

nb::dict canonical_form(nb::handle resolved) {
    if (resolved.is_none() || nb::len(resolved) == 0) return nb::dict();
    // Taken as per-pool when all values are dicts; a single other value means flat, and then the
    // inner dicts are left as they are. {"p2": {"b": 1, "a": 2}, "p1": {"a": 3}} becomes {"p1":
    // {"a": 3}, "p2": {"a": 2, "b": 1}}.
    bool per_pool = true;
    for (nb::handle v : resolved.attr("values")())
        if (!PyDict_Check(v.ptr())) per_pool = false;
    nb::dict out = sorted_copy(resolved);
    // Walks a list of the keys, as `out` is assigned to inside the loop.
    if (per_pool)
        for (nb::handle k : nb::list(out.keys())) out[k] = sorted_copy(out[k]);
    return out;
}

}  // namespace

BRINDLECAP_MODULE(metaparameters, m) {
    m.doc() = "Metaparameter resolution against an era's transform pipeline.";
    // The error class must exist when this module loads.
    m.attr("MetaparameterError") =
        bp::import_from("brindlecap.simulate_primitives.errors", "MetaparameterError");
    m.def("resolve_metaparameters", &resolve_metaparameters, nb::arg("agent_metaparams").none(),
          nb::arg("transform_pipeline").none());
    m.def("resolve_metaparameters_for_pool", &resolve_for_pool, nb::arg("agent_metaparams").none(),
          nb::arg("transform_pipeline").none(), nb::arg("pool_id").none());
    m.def("resolve_metaparameters_per_pool", &resolve_per_pool, nb::arg("agent_metaparams").none(),
          nb::arg("transform_pipeline").none(), nb::arg("pool_ids").none());
    m.def("validate_metaparameters", &validate_metaparameters, nb::arg("agent_metaparams").none(),
          nb::arg("transform_pipeline").none());
    m.def("canonicalize", &canonical_form, nb::arg("resolved").none());
    // stage_value is overloaded, so a lambda picks the form that takes any key object.
    m.def(
        "_stage_value",
        [](nb::handle stage, nb::handle key, nb::handle dflt) {
            return stage_value(stage, key, dflt);
        },
        nb::arg("stage").none(), nb::arg("key").none(), nb::arg("default").none() = nb::none());
    m.def("_stage_map", &stage_map, nb::arg("transform_pipeline").none());
    m.def("_check_agent_against_pipeline", &check_agent_against_pipeline,
          nb::arg("agent_metaparams").none(), nb::arg("stage_map").none());
}
