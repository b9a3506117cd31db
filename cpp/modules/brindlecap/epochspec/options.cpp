// Metaparameter option records: a definition is an ordered list of steps,
// each applying one operator with parameters; its canonical JSON text decides
// whether two definitions are the same.

#include "api.hpp"

namespace brindlecap::epochspec {

namespace {

// Turns a definition into plain dicts and lists in step order, with the two keys of each step
// written in a fixed sequence. A step without usable params still gets a "params" key holding {},
// so readers need not test for the key. Params go through dict(), which copies the outer level
// only; nested values stay shared with the record.
nb::object definition_to_json_dict(nb::handle self) {
    nb::dict out;
    out["option_name"] = nb::getattr(self, "option_name");
    nb::list steps;
    nb::object raw = nb::getattr(self, "steps");
    if (!is_empty(raw)) {
        for (nb::handle step : raw) {
            nb::dict s;
            s["function_canonical"] = nb::getattr(step, "function_canonical");
            nb::object params = nb::getattr(step, "params");
            s["params"] = is_empty(params) ? nb::object(nb::dict()) : builtin("dict")(params);
            steps.append(s);
        }
    }
    out["steps"] = steps;
    return out;
}

// The inverse of definition_to_json_dict. option_name is read by subscript, so a dict without that
// key raises KeyError, while steps is read through get, so a payload without it gives a definition
// with no steps.
nb::object definition_from_json_dict(nb::handle cls, nb::handle payload) {
    nb::object option_name = text_form(payload[nb::str("option_name")]);
    nb::list steps;
    nb::object raw = nb::getattr(payload, "get")("steps");
    nb::object step_cls = A("MetaparameterOptionStep");
    if (!is_empty(raw)) {
        for (nb::handle entry : raw) {
            // An entry that is not a Mapping is passed over without an error: steps of
            // [{"function_canonical": "f"}, 5] produce one step, with params {}.
            if (!isinst(entry, bp::cached("collections.abc.Mapping"))) continue;
            nb::object fn = text_form(entry[nb::str("function_canonical")]);
            nb::object params = nb::getattr(entry, "get")("params");
            nb::dict kw;
            kw["function_canonical"] = fn;
            kw["params"] = is_empty(params) ? nb::object(nb::dict()) : builtin("dict")(params);
            steps.append(call_kw(step_cls, kw));
        }
    }
    nb::dict kw;
    kw["option_name"] = option_name;
    kw["steps"] = steps;
    // Building through cls, not a fixed class, lets a subclass that calls from_json_dict get an
    // instance of itself.
    return call_kw(cls, kw);
}

// Returns quietly when there are no conflicts. A result that has some can still be built and
// inspected; the ValueError comes only when a caller asks by calling this.
void raise_if_conflicts(nb::handle self) {
    if (is_empty(nb::getattr(self, "conflicts"))) return;
    bp::raise(PyExc_ValueError,
              "metaparameter option backfill conflict must be resolved by the user");
}

}  // namespace

void init_option_records(nb::module_& m) {
    nb::object dict_t = builtin("dict");
    nb::object list_t = builtin("list");
    // Frozen blocks rebinding a field but not changing the list or dict it holds, so steps and
    // params must be left alone by those who share a record.
    bp::DataclassOptions frozen{.frozen = true};
    nb::object step =
        bp::make_dataclass(m, "MetaparameterOptionStep",
                           {bp::field("function_canonical", nb::str("str")),
                            bp::field_factory("params", nb::str("Dict[str, Any]"), dict_t)},
                           frozen);
    m.attr("MetaparameterOptionStep") = step;
    nb::dict ns;
    ns["to_json_dict"] = meth("to_json_dict", &definition_to_json_dict);
    ns["from_json_dict"] = builtin("classmethod")(
        nb::cpp_function(&definition_from_json_dict, nb::name("from_json_dict"),
                         nb::arg("cls").none(), nb::arg("payload").none()));
    m.attr("MetaparameterOptionDefinition") = bp::make_dataclass(
        m, "MetaparameterOptionDefinition",
        {bp::field("option_name", nb::str("str")),
         bp::field_factory("steps", nb::str("List[MetaparameterOptionStep]"), list_t)},
        frozen, nb::handle(), ns);
    nb::dict ns2;
    ns2["raise_if_conflicts"] = meth("raise_if_conflicts", &raise_if_conflicts);
    m.attr("MetaparameterOptionBackfillResult") =
        bp::make_dataclass(m, "MetaparameterOptionBackfillResult",
                           {bp::field("registered_options", nb::str("list[str]")),
                            bp::field("conflicts", nb::str("list[dict[str, Any]]"))},
                           frozen, nb::handle(), ns2);
}

}  // namespace brindlecap::epochspec
