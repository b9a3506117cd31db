// The metaparameter option registry: option name -> definition, checked
// against the rotation catalogue and the functions' parameter schemas, with
// definitions immutable once registered; and the backfill of a registry from
// the inline option definitions of era payloads.

#include "api.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::epochspec {

// Keeps option definitions in a Python-visible registry class and compares era payloads against a
// baseline era before filling such a registry. Registration runs from the constructor or a direct
// call into validation, which finds each step's catalogue row and tests its params against that
// row's schema, and only then stores the definition. Lookups go through resolve, which the bulk
// check also relies on. The two shared dicts, _rotation_catalog and _definitions, live as
// attributes on the Python object, and the catalogue has to be in place before the first
// definition is registered. Backfill parses raw mappings into definitions, collects conflicts, and
// registers only when there are none.
nb::object stage_dict(nb::handle stage);
// Declared in the enclosing namespace because the definitions sit in transform_options.cpp; inside
// the anonymous namespace below, this would name a different, internal function and fail to link.
bool looks_like_persisted_function_token(nb::handle value);

namespace {

// Canonical text used to decide whether two definitions are equal. Sorted keys make {"a":1,"b":2}
// and {"b":2,"a":1} the same text, while list order, and so step order, still counts. The number
// forms 1 and 1.0 give different texts.
nb::object definition_json(nb::handle definition) {
    return bp::call("json.dumps", definition.attr("to_json_dict")(), nb::arg("sort_keys") = true,
                    nb::arg("separators") = nb::make_tuple(",", ":"));
}

// ---------------------------------------------------------------- schema checks

// Type names compare as whole texts: a name holding a NUL or a lone surrogate
// is simply no known name (the test never fails).
bool name_is(nb::handle name, const char* a, const char* b = nullptr) {
    for (const char* want : {a, b}) {
        if (!want) continue;
        nb::str w(want);
        int r = PyUnicode_Compare(name.ptr(), w.ptr());
        // PyUnicode_Compare returns -1 both for "sorts before" and for an error, so only a pending
        // Python exception tells the two apart.
        if (r == -1 && PyErr_Occurred()) throw nb::python_error();
        if (r == 0) return true;
    }
    return false;
}

// Decides whether one schema type name accepts the value. A name outside the lists below accepts
// nothing, so a schema with an unknown type name rejects the parameter instead of letting it
// through.
bool name_admits(nb::handle name, nb::handle value) {
    if (!is_str(name)) return false;
    // Python's bool is a subclass of int, so without this exclusion True would pass as an integer
    // and as a number.
    bool integer = is_int(value) && !is_bool(value);
    // Whole numbers satisfy "number" and "float" too: 3 is accepted here, whereas 3.0 is refused
    // by "integer".
    if (name_is(name, "number", "float")) return is_float(value) || integer;
    if (name_is(name, "integer", "int")) return integer;
    if (name_is(name, "string", "str")) return is_str(value);
    if (name_is(name, "boolean", "bool")) return is_bool(value);
    if (name_is(name, "null")) return value.is_none();
    return false;
}

// A list of names is a union, and one match is enough: ["number", "null"] accepts 2.5 and None but
// not "x". An empty list accepts nothing.
bool schema_type_allows(nb::handle expected, nb::handle value) {
    if (PyList_Check(expected.ptr())) {
        for (nb::handle name : expected)
            if (name_admits(name, value)) return true;
        return false;
    }
    return name_admits(expected, value);
}

// Uses Python's own ordering, so values that cannot be compared, such as text with a number, raise
// the interpreter's TypeError rather than count as false.
bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The presence of the first key decides, not its value: a spec with "minimum" set to None and
// "min" set to 1 yields None, which the caller reads as no lower bound.
nb::object bound(nb::handle spec, const char* key, const char* fallback) {
    if (dict_has(spec, key)) return dict_get(spec, key);
    return dict_get(spec, fallback);
}

// Checks the params a step supplies; a parameter the schema names but the step leaves out is not
// reported. With an empty schema, a step that has any param is rejected, and a step without params
// passes.
void validate_params_against_schema(nb::handle option_name, nb::handle step, nb::handle schema) {
    nb::object spec_map = is_empty(schema) ? nb::object(nb::dict()) : builtin("dict")(schema);
    nb::object params = nb::getattr(step, "params");
    nb::dict values = is_empty(params) ? nb::dict() : nb::borrow<nb::dict>(builtin("dict")(params));
    nb::object fn = text_form(nb::getattr(step, "function_canonical"));
    for (auto [name, value] : values) {
        // Builds the "option.param" prefix of the error texts on demand, so the text is put
        // together only when a check fails.
        auto head = [&]() {
            Message m;
            m << text_form(option_name) << "." << text_form(name);
            return m;
        };
        if (!dict_has(spec_map, name))
            raise_msg(PyExc_ValueError,
                      head() << " is not allowed by rotation_catalog schema for " << fn);
        nb::object spec = dict_get(spec_map, name, nb::none());
        // A schema entry that is not a mapping only declares that the name is allowed; type and
        // bounds are then left unchecked.
        if (!is_dict(spec)) continue;
        nb::object expected = dict_get(spec, "type");
        if (is_empty(expected)) expected = dict_get(spec, "ptype");
        // None is tested against the type like other values, so it needs "null" among the names. A
        // spec with no type at all skips this check.
        if (!expected.is_none() && !schema_type_allows(expected, value))
            raise_msg(PyExc_ValueError, head() << " has invalid type for " << fn);
        nb::object lo = bound(spec, "minimum", "min");
        nb::object hi = bound(spec, "maximum", "max");
        // Both bounds are inclusive: with minimum 5, the value 5 passes because 5 < 5 is false,
        // and 4 is refused. None has no order, so it skips both bounds.
        if (!lo.is_none() && !value.is_none() && less(value, lo))
            raise_msg(PyExc_ValueError, head() << " is below minimum " << text_form(lo));
        if (!hi.is_none() && !value.is_none() && less(hi, value))
            raise_msg(PyExc_ValueError, head() << " is above maximum " << text_form(hi));
    }
}

// ---------------------------------------------------------------- in-memory registry

nb::object registry_attr(nb::handle self, const char* name) { return nb::getattr(self, name); }

// Both arguments may be None or empty, which leaves an empty catalogue or no definitions. With an
// empty catalogue, only definitions without steps can be registered, since each step needs a
// catalogue row.
void registry_init(nb::handle self, nb::handle rotation_catalog, nb::handle definitions) {
    nb::dict catalog;
    if (!is_empty(rotation_catalog)) {
        nb::object items = rotation_catalog.attr("items")();
        for (nb::handle pair : items) {
            // Unpack through the sequence protocol: a catalogue's items need
            // not be tuples.
            nb::tuple kv = nb::steal<nb::tuple>(PySequence_Tuple(pair.ptr()));
            // PySequence_Tuple returns null with a Python error set when the item is not iterable;
            // that error has to be rethrown before the length is read.
            if (!kv.is_valid()) throw nb::python_error();
            if (nb::len(kv) != 2)
                bp::raise(PyExc_ValueError, "rotation_catalog items must be key-value pairs");
            // Each row is copied into a new dict, so replacing a key in the caller's row later
            // does not alter this registry; nested values such as the schema are still shared.
            catalog[text_form(kv[0])] = builtin("dict")(kv[1]);
        }
    }
    // Both attributes must exist before the loop below: register validates steps against
    // _rotation_catalog and then writes to _definitions. Calling it through the Python attribute
    // lets a subclass override take part.
    nb::setattr(self, "_rotation_catalog", catalog);
    nb::setattr(self, "_definitions", nb::dict());
    if (!is_empty(definitions))
        for (nb::handle d : definitions) self.attr("register")(d);
}

// Separates two failures by exception type: KeyError when the function has no row, ValueError when
// the row exists but is not live.
nb::object catalog_row(nb::handle self, nb::handle function_canonical) {
    nb::object row = dict_get(registry_attr(self, "_rotation_catalog"),
                              text_form(function_canonical), nb::none());
    if (row.is_none())
        raise_msg(PyExc_KeyError, Message() << "rotation_catalog missing active function "
                                            << Repr{function_canonical});
    // The status is compared in lower case, so "Active" passes. A row with no live_status reads as
    // "" and counts as inactive.
    nb::object status = dict_get(row, "live_status", S(""));
    if (!eq(text_form(status).attr("lower")(), S("active")))
        raise_msg(PyExc_ValueError, Message() << "rotation_catalog function "
                                              << Repr{function_canonical} << " is inactive");
    return row;
}

// Going through _catalog_row first means an inactive function raises before its token is looked
// at.
nb::object function_token_for(nb::handle self, nb::handle function_canonical) {
    nb::object row = self.attr("_catalog_row")(function_canonical);
    nb::object token = dict_get(row, "function_token");
    // The second key is read only when the first is empty. A non-empty function_token of the wrong
    // shape is not replaced by "token" and ends in the RuntimeError.
    if (is_empty(token)) token = dict_get(row, "token");
    if (looks_like_persisted_function_token(token)) return text_form(token);
    raise_msg(PyExc_RuntimeError, Message()
                                      << "rotation_catalog missing era_obfuscation_map token for "
                                      << Repr{function_canonical});
}

// Raises on the first problem and returns nothing on success. A definition with a name but no
// steps is valid and never consults the catalogue.
void validate_definition(nb::handle self, nb::handle definition) {
    nb::object option_name = nb::getattr(definition, "option_name");
    if (is_empty(option_name)) bp::raise(PyExc_ValueError, "metaparameter option_name is required");
    nb::object steps = nb::getattr(definition, "steps");
    if (is_empty(steps)) return;
    for (nb::handle step : steps) {
        nb::object row = self.attr("_catalog_row")(nb::getattr(step, "function_canonical"));
        nb::object schema = A("_json_mapping")(dict_get(row, "param_schema"));
        A("_validate_params_against_schema")(option_name, step, schema);
    }
}

// Turns the dict's bare KeyError into one that names the option, chained to the original. Other
// Python errors, for instance one raised while comparing keys, pass through unchanged.
nb::object resolve(nb::handle self, nb::handle option_name) {
    nb::object definitions = registry_attr(self, "_definitions");
    try {
        return definitions[text_form(option_name)];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_msg_from(PyExc_KeyError,
                       Message() << "unregistered metaparameter option " << Repr{option_name},
                       e.value());
    }
}

// Relies on resolve raising for an unknown name, so it stops at the first one missing. The
// resolved definitions are dropped.
void require_registered(nb::handle self, nb::handle option_names) {
    if (is_empty(option_names)) return;
    for (nb::handle name : option_names) self.attr("resolve")(text_form(name));
}

void register_definition(nb::handle self, nb::handle definition) {
    // Validation comes before the duplicate test, so even an identical re-registration fails if
    // the catalogue no longer offers an active row for one of its steps.
    self.attr("_validate_definition")(definition);
    nb::object key = text_form(nb::getattr(definition, "option_name"));
    nb::object definitions = registry_attr(self, "_definitions");
    if (dict_has(definitions, key)) {
        // Registering an equal definition again is a no-op that keeps the first object, which
        // makes repeated loading harmless; any difference in the JSON text is an error.
        if (eq(A("_definition_json")(dict_get(definitions, key, nb::none())),
               A("_definition_json")(definition)))
            return;
        raise_msg(PyExc_ValueError, Message() << "metaparameter option " << Repr{key}
                                              << " is immutable; redefinition is rejected");
    }
    definitions[key] = definition;
}

// Gathers names from the whole pipeline before asking the registry. A stage's default is added
// even when its options do not list it, so it has to be registered as well.
void validate_options_registered(nb::handle era, nb::handle registry) {
    nb::object pipeline = entry_value(era, "transform_pipeline", nb::none());
    nb::object names = builtin("set")();
    if (!is_empty(pipeline)) {
        for (nb::handle stage : pipeline) {
            nb::object d = stage_dict(stage);
            nb::object options = dict_get(d, "options");
            if (!is_empty(options))
                for (nb::handle o : options) names.attr("add")(text_form(o));
            nb::object dflt = dict_get(d, "default");
            if (!dflt.is_none()) names.attr("add")(text_form(dflt));
        }
    }
    // Sorting the set makes the first missing name, and with it the error, the same from run to
    // run.
    registry.attr("require_registered")(sorted_list(names));
}

// ---------------------------------------------------------------- backfill

nb::object int_form(nb::handle v) {
    if (is_int(v) || is_float(v) || is_str(v)) return int_of(v);
    raise_msg(PyExc_TypeError, Message() << "cannot convert " << tname(v) << " to an integer");
}

// Accepts two shapes: a "composite" list with one step per element, or a flat mapping for a single
// step. {"rotation": "lag", "n": 3} becomes one step with function "lag" and params {"n": 3}.
// Anything that is not a dict gives a definition with no steps.
nb::object definition_from_mapping(nb::handle option_name, nb::handle raw) {
    nb::object step_cls = A("MetaparameterOptionStep");
    nb::list steps;
    if (is_dict(raw)) {
        nb::object composite = dict_get(raw, "composite");
        // The list takes precedence even when empty: the flat keys are then ignored and the
        // definition has no steps.
        if (PyList_Check(composite.ptr())) {
            for (nb::handle el : composite) {
                // Elements that are not mappings or have no name are dropped, so the result can
                // have fewer steps than the list has elements.
                if (!is_dict(el) || is_empty(dict_get(el, "name"))) continue;
                nb::dict kw;
                kw["function_canonical"] = text_form(dict_get(el, "name"));
                nb::object config = dict_get(el, "config");
                kw["params"] = is_empty(config) ? nb::object(nb::dict()) : builtin("dict")(config);
                steps.append(call_kw(step_cls, kw));
            }
        } else {
            nb::object fn = dict_get(raw, "rotation");
            if (is_empty(fn)) fn = dict_get(raw, "name");
            if (!is_empty(fn)) {
                nb::dict params;
                for (auto [k, v] : bp::owned_items(raw)) {
                    // The keys that select the function or the shape are not parameters; left in,
                    // they would be checked against the schema as params.
                    if (eq(k, S("rotation")) || eq(k, S("name")) || eq(k, S("composite"))) continue;
                    params[text_form(k)] = v;
                }
                nb::dict kw;
                kw["function_canonical"] = text_form(fn);
                kw["params"] = params;
                steps.append(call_kw(step_cls, kw));
            }
        }
    }
    nb::dict kw;
    kw["option_name"] = text_form(option_name);
    kw["steps"] = steps;
    return call_kw(A("MetaparameterOptionDefinition"), kw);
}

// Follows the order of each stage's options list. A config whose option is not listed there is
// ignored, and so is a listed option without a config. An option in two stages yields two
// definitions.
nb::object definitions_from_era_payload(nb::handle payload) {
    nb::list out;
    nb::object pipeline = dict_get(payload, "transform_pipeline");
    if (is_empty(pipeline)) return out;
    nb::object key = A("_OPTION_DEFINITION_KEY");
    for (nb::handle stage : pipeline) {
        if (!is_dict(stage)) continue;
        nb::object configs = dict_get(stage, key, nb::none());
        if (!is_dict(configs)) continue;
        nb::object options = dict_get(stage, "options");
        if (is_empty(options)) continue;
        for (nb::handle option : options) {
            if (!dict_has(configs, option)) continue;
            out.append(
                definition_from_mapping(text_form(option), dict_get(configs, option, nb::none())));
        }
    }
    return out;
}

// Compares other eras with the baseline era and reports differences as data instead of raising. An
// option that the baseline lacks is neither registered nor reported.
nb::object backfill(nb::handle era_payloads, nb::handle baseline_era_id, nb::handle registry) {
    nb::dict by_era;
    if (!is_empty(era_payloads)) {
        for (nb::handle p : era_payloads) {
            if (!is_dict(p)) continue;
            nb::object n;
            try {
                n = int_form(dict_get(p, "era_number"));
            } catch (nb::python_error& e) {
                // A payload whose era number cannot be converted is skipped; other errors still
                // propagate. The baseline id below is converted outside this guard, so a bad one
                // raises.
                if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
                      e.matches(PyExc_OverflowError)))
                    throw;
                continue;
            }
            // Two payloads with the same era number share a key, and the later one replaces the
            // earlier.
            by_era[n] = p;
        }
    }
    nb::object base_id = int_form(baseline_era_id);
    nb::dict baseline;
    nb::list registered;
    // If the baseline era is absent, the baseline stays empty, so the result has no conflicts and
    // nothing is registered.
    nb::object base_payload = dict_get(by_era, base_id, nb::none());
    if (!base_payload.is_none()) {
        for (nb::handle d : definitions_from_era_payload(base_payload)) {
            nb::object name = nb::getattr(d, "option_name");
            baseline[name] = d;
            registered.append(name);
        }
    }
    nb::list conflicts;
    // Ascending era order gives the conflict list a stable order whatever the order of the input.
    for (nb::handle n : sorted_list(nb::handle(by_era))) {
        if (eq(n, base_id)) continue;
        for (nb::handle d : definitions_from_era_payload(dict_get(by_era, n, nb::none()))) {
            nb::object name = nb::getattr(d, "option_name");
            nb::object base = dict_get(baseline, name, nb::none());
            if (base.is_none()) continue;
            if (eq(definition_json(base), definition_json(d))) continue;
            nb::dict c;
            c["option_name"] = name;
            c["baseline_era_id"] = base_id;
            c["conflicting_era_id"] = n;
            conflicts.append(c);
        }
    }
    // Registration waits until each era has been compared, so a single conflict keeps the whole
    // baseline out of the registry.
    if (!registry.is_none() && nb::len(conflicts) == 0)
        for (auto [name, d] : baseline) registry.attr("register")(d);
    nb::dict kw;
    kw["registered_options"] = registered;
    kw["conflicts"] = conflicts;
    return call_kw(A("MetaparameterOptionBackfillResult"), kw);
}

// Takes self and one argument, which fits the four protocol methods, so one stub can stand in for
// them.
nb::object protocol_stub(nb::handle, nb::handle) { return nb::none(); }

}  // namespace

void init_registry(nb::module_& m) {
    // nanobind refuses None for an argument not marked .none(), before the body runs. The mark
    // matters here because None is a real value to test against "null".
    m.def("_schema_type_allows", &schema_type_allows, nb::arg("expected").none(),
          nb::arg("value").none());
    m.def("_validate_params_against_schema", &validate_params_against_schema,
          nb::arg("option_name").none(), nb::arg("step").none(), nb::arg("schema").none());
    m.def("_definition_json", &definition_json, nb::arg("definition").none());

    // The registry protocol: structural, any object offering these four
    // operations serves; its own bodies do nothing.
    nb::dict pns;
    pns["resolve"] = meth("resolve", &protocol_stub, nb::arg("option_name").none());
    pns["require_registered"] =
        meth("require_registered", &protocol_stub, nb::arg("option_names").none());
    pns["register"] = meth("register", &protocol_stub, nb::arg("definition").none());
    pns["function_token_for"] =
        meth("function_token_for", &protocol_stub, nb::arg("function_canonical").none());
    m.attr("MetaparameterOptionRegistry") = bp::make_class(
        m, "MetaparameterOptionRegistry", nb::make_tuple(bp::resolve("typing.Protocol")), pns,
        "Source of truth for metaparameter option expansion.");

    // The C++ bodies above call _catalog_row, _validate_definition, resolve and register through
    // self by these names, so renaming an entry here breaks those calls at run time.
    nb::dict ns;
    ns["__init__"] =
        meth("__init__", &registry_init, nb::kw_only(), nb::arg("rotation_catalog") = nb::none(),
             nb::arg("definitions") = nb::none());
    ns["_catalog_row"] = meth("_catalog_row", &catalog_row, nb::arg("function_canonical").none());
    ns["function_token_for"] =
        meth("function_token_for", &function_token_for, nb::arg("function_canonical").none());
    ns["_validate_definition"] =
        meth("_validate_definition", &validate_definition, nb::arg("definition").none());
    ns["resolve"] = meth("resolve", &resolve, nb::arg("option_name").none());
    ns["require_registered"] =
        meth("require_registered", &require_registered, nb::arg("option_names").none());
    ns["register"] = meth("register", &register_definition, nb::arg("definition").none());
    m.attr("InMemoryMetaparameterOptionRegistry") = bp::make_class(
        m, "InMemoryMetaparameterOptionRegistry", nb::tuple(), ns,
        "Metaparameter option registry held in memory, checked against a rotation catalogue.");
    m.def("validate_metaparameter_options_registered", &validate_options_registered,
          nb::arg("era").none(), nb::arg("registry").none());
    m.def("_metaparameter_definition_from_mapping", &definition_from_mapping,
          nb::arg("option_name").none(), nb::arg("raw_definition").none());
    m.def("_metaparameter_definitions_from_era_payload", &definitions_from_era_payload,
          nb::arg("payload").none());
    // Era 1 is the baseline unless the caller names another. Without a registry the call only
    // compares and reports.
    m.def("backfill_metaparameter_option_registry_from_eras", &backfill,
          nb::arg("era_payloads").none(), nb::kw_only(),
          nb::arg("baseline_era_id").none() = nb::int_(1), nb::arg("registry") = nb::none());
}

}  // namespace brindlecap::epochspec
