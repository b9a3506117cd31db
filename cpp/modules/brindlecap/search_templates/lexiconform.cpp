// The canonical wire shape of the vocabulary payload and its flat template view.
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

using bp::contains;
using bp::is_mapping;

// Must match the name this module is imported under, as the field tables and the error class are
// looked up through it.
const char* const kModule = "brindlecap.search_templates.lexiconform";

nb::object attr(const char* name) { return bp::module_attr(kModule, name); }

bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }

nb::dict shallow(nb::handle mapping) { return bp::dict_copy(mapping); }

nb::object frozen(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* i : items) l.append(nb::str(i));
    return bp::builtin("frozenset")(l);
}

// Raises VocabSchemaError and does not return. Passing None as `message` leaves error_init to
// compose the text from the two field sets.
[[noreturn]] void fail(nb::handle kind, nb::handle missing, nb::handle unexpected, nb::handle entry,
                       nb::handle message) {
    nb::object cls = attr("VocabSchemaError");
    bp::raise_instance(cls(kind, nb::arg("missing") = missing, nb::arg("unexpected") = unexpected,
                           nb::arg("entry") = entry, nb::arg("message") = message));
}

// Reports a wrong shape rather than wrong fields: both field sets stay empty, and {0} in `pattern`
// is filled with the kind by str.format.
[[noreturn]] void fail_message(nb::handle kind, nb::handle entry, const char* pattern) {
    nb::str msg = nb::borrow<nb::str>(nb::str(pattern).attr("format")(kind));
    fail(kind, nb::tuple(), nb::tuple(), entry, msg);
}

// ------------------------------------------------------------ error class

void error_init(nb::handle self, nb::handle source_kind, nb::handle missing, nb::handle unexpected,
                nb::handle entry, nb::handle message) {
    nb::object frozenset = bp::builtin("frozenset");
    nb::str kind = bp::str_of(source_kind);
    // frozenset drops duplicates and takes any iterable, but a bare string would be split into its
    // characters, so callers pass a tuple, list or set.
    nb::object miss = frozenset(missing);
    nb::object unexp = frozenset(unexpected);
    nb::object text;
    if (message.is_none()) {
        nb::list parts;
        parts.append(
            nb::str("vocabulary {0} entry violates canonical contract").attr("format")(kind));
        // Sets have no fixed order, so the names are sorted to keep the text stable. Kind
        // "rotation" with param_schema and name missing gives "vocabulary rotation entry violates
        // canonical contract; missing fields: name, param_schema".
        nb::object sorted = bp::builtin("sorted");
        if (nb::len(miss) > 0)
            parts.append(bp::Message()
                             .lit("missing fields: ")
                             .str(nb::str(", ").attr("join")(sorted(miss)))
                             .build());
        if (nb::len(unexp) > 0)
            parts.append(bp::Message()
                             .lit("unexpected fields: ")
                             .str(nb::str(", ").attr("join")(sorted(unexp)))
                             .build());
        text = nb::str("; ").attr("join")(parts);
    } else {
        text = nb::borrow(message);
    }
    // The base initialiser gets the finished text alone, so str(err) shows it and not the
    // constructor's arguments.
    bp::resolve("builtins.ValueError.__init__")(self, text);
    nb::setattr(self, "source_kind", kind);
    nb::setattr(self, "missing", miss);
    nb::setattr(self, "unexpected", unexp);
    nb::setattr(self, "entry", entry);
}

// ------------------------------------------------------------ sections

void flatten_into(nb::handle node, nb::handle kind, nb::list& out) {
    // Recursion follows the nesting of the input, so the guard has to be taken at each level
    // before going deeper.
    bp::RecursionGuard guard(" while flattening a vocabulary section");
    // A list ends the descent: its items are the entries, and a list nested directly in a list is
    // rejected.
    if (is_list(node)) {
        for (nb::handle item : node) {
            if (!is_mapping(item))
                fail_message(kind, item, "vocabulary {0} entry must be an object");
            // The copy keeps later changes to an entry's top-level keys out of the caller's
            // payload; nested values are still shared.
            out.append(shallow(item));
        }
        return;
    }
    // A mapping is a grouping level and its keys are dropped: {"trend": {"fast": [a, b]}, "vol":
    // [c]} flattens to [a, b, c]. An entry placed directly under a key, without a list around it,
    // is taken for another level, and its first string value then fails as a section.
    if (is_mapping(node)) {
        for (nb::handle value : node.attr("values")()) flatten_into(value, kind, out);
        return;
    }
    fail_message(kind, node, "vocabulary {0} section must be a list or object");
}

nb::list flatten(nb::handle node, nb::handle source_kind) {
    nb::list out;
    flatten_into(node, source_kind, out);
    return out;
}

void validate_function_entry(nb::handle entry, nb::handle source_kind) {
    // `forbidden` stays an invalid handle except for filtrations, which is why it is tested with
    // is_valid() before use.
    nb::object required, forbidden;
    // The type test comes first, so a kind that is not a string skips the comparisons and ends in
    // the error below.
    if (PyUnicode_Check(source_kind.ptr()) &&
        nb::str(nb::borrow(source_kind)).equal(nb::str("rotation"))) {
        required = attr("_ROTATION_REQUIRED_FIELDS");
    } else if (PyUnicode_Check(source_kind.ptr()) &&
               nb::str(nb::borrow(source_kind)).equal(nb::str("filtration"))) {
        required = attr("_FILTRATION_REQUIRED_FIELDS");
        forbidden = attr("_FILTRATION_FORBIDDEN_FIELDS");
    } else if (PyUnicode_Check(source_kind.ptr()) &&
               nb::str(nb::borrow(source_kind)).equal(nb::str("reduction"))) {
        required = attr("_REDUCTION_REQUIRED_FIELDS");
    } else {
        // A plain ValueError, as the caller's argument is wrong and not the payload.
        // VocabSchemaError derives from ValueError, so a handler for the latter catches both.
        bp::raise(bp::ValueError(),
                  bp::Message().lit("unknown function source_kind ").repr(source_kind));
    }
    nb::object sorted = bp::builtin("sorted");
    // Something that is not a mapping is reported as lacking all the required fields, with the
    // value itself kept in `entry`.
    if (!is_mapping(entry)) fail(source_kind, required, nb::tuple(), entry, nb::none());
    nb::list missing, unexpected;
    // Faults are gathered before raising, so one error names all the missing and unexpected fields
    // of the entry.
    for (nb::handle f : sorted(required))
        if (!contains(entry, f)) missing.append(f);
    if (forbidden.is_valid())
        for (nb::handle f : sorted(forbidden))
            if (contains(entry, f)) unexpected.append(f);
    nb::str ft("function_type");
    // function_type may be absent, as sectioned entries get it later; if present it must equal the
    // kind, or it is listed as unexpected.
    if (contains(entry, ft) && !nb::borrow(entry[ft]).equal(source_kind)) unexpected.append(ft);
    if (nb::len(missing) > 0 || nb::len(unexpected) > 0)
        fail(source_kind, missing, unexpected, entry, nb::none());
}

void validate_feature_entry(nb::handle entry) {
    nb::str kind("feature");
    nb::object required = attr("_FEATURE_REQUIRED_FIELDS");
    nb::object sorted = bp::builtin("sorted");
    if (!is_mapping(entry)) fail(kind, required, nb::tuple(), entry, nb::none());
    nb::list missing, unexpected;
    for (nb::handle f : sorted(required))
        if (!contains(entry, f)) missing.append(f);
    nb::str ft("function_type");
    if (contains(entry, ft) && !nb::borrow(entry[ft]).equal(kind)) unexpected.append(ft);
    nb::str stats_key("stats");
    // An entry with no stats is reported once as "stats", which is among the required fields; the
    // nested keys are looked at when stats is present.
    if (contains(entry, stats_key)) {
        nb::object stats = entry[stats_key];
        // Stats of another type, None included, count as lacking every key: "stats.mean",
        // "stats.pct_nan" and "stats.std" are all reported.
        bool mapping = is_mapping(stats);
        for (nb::handle k : sorted(attr("_FEATURE_STATS_REQUIRED_KEYS")))
            if (!mapping || !contains(stats, k))
                missing.append(bp::Message().lit("stats.").str(k).build());
    }
    if (nb::len(missing) > 0 || nb::len(unexpected) > 0)
        fail(kind, missing, unexpected, entry, nb::none());
}

// Turns the three sectioned trees into one flat list. The order is fixed (rotations, filtrations,
// reductions, each in its tree's own order), and normalize relies on it when it compares this list
// with a given one.
nb::list project_sectioned_functions(nb::handle vocab) {
    nb::list out;
    const char* pairs[3][2] = {
        {"rotations", "rotation"}, {"filtrations", "filtration"}, {"reductions", "reduction"}};
    for (auto& p : pairs) {
        nb::str key(p[0]);
        nb::str kind(p[1]);
        // An absent section counts as empty, while one present as None reaches flatten and fails.
        nb::object section = contains(vocab, key) ? nb::object(vocab[key]) : nb::object(nb::dict());
        for (nb::handle entry : flatten(section, kind)) {
            validate_function_entry(entry, kind);
            nb::dict copy = shallow(entry);
            // Stamped after validation and on a copy, so a conflicting function_type is reported
            // rather than overwritten.
            copy["function_type"] = kind;
            out.append(copy);
        }
    }
    return out;
}

// Finds which field rules apply to an entry of a flat list, where no section name tells the kind.
nb::str flat_function_source_kind(nb::handle entry) {
    nb::str fkind("function");
    nb::object ft_only = nb::make_tuple("function_type");
    if (!is_mapping(entry)) fail(fkind, ft_only, nb::tuple(), entry, nb::none());
    nb::object ft = entry.attr("get")("function_type", nb::none());
    for (const char* k : {"rotation", "filtration", "reduction"})
        if (ft.equal(nb::str(k))) return nb::str(k);
    // An absent function_type and an explicit None both count as missing; another unknown value is
    // reported as unexpected.
    if (ft.is_none()) fail(fkind, ft_only, nb::tuple(), entry, nb::none());
    fail(fkind, nb::tuple(), ft_only, entry, nb::none());
}

nb::dict normalize(nb::handle vocab) {
    // No mapping at all, None included, means an empty vocabulary and not an error.
    if (!is_mapping(vocab)) {
        nb::dict out;
        out["functions"] = nb::list();
        out["features"] = nb::list();
        return out;
    }
    // Changes go to this copy, so the caller's top level is untouched. Keys not rewritten below,
    // the section trees among them, stay in the result.
    nb::dict view = shallow(vocab);
    bool sectioned = false;
    for (const char* k : {"rotations", "filtrations", "reductions"})
        if (!sectioned && contains(view, nb::str(k))) sectioned = true;

    nb::str fkey("functions");
    nb::str fkind("function");
    if (!contains(view, fkey)) {
        // With neither a functions list nor sections this yields an empty list, so "functions" is
        // present in the result either way.
        view[fkey] = project_sectioned_functions(view);
    } else {
        nb::object given = view[fkey];
        if (!is_list(given))
            fail_message(fkind, given, "vocabulary functions section must be a list");
        if (sectioned) {
            nb::list projection = project_sectioned_functions(view);
            // List equality is ordered, and the projection carries function_type, so a given list
            // must have the same order and the stamped field. An empty list beside non-empty
            // sections fails too.
            if (!given.equal(projection))
                fail(fkind, nb::tuple(), nb::tuple(), given,
                     nb::str("vocabulary functions list must match sectioned function trees"));
            view[fkey] = projection;
        } else {
            nb::list flat;
            for (nb::handle entry : given) {
                // The kind must be settled first, as it selects the required fields. No stamping
                // is needed here: the entry already carries its function_type.
                nb::str kind = flat_function_source_kind(entry);
                validate_function_entry(entry, kind);
                flat.append(shallow(entry));
            }
            view[fkey] = flat;
        }
    }

    nb::str feat_key("features");
    nb::str feat_kind("feature");
    nb::object features =
        contains(view, feat_key) ? nb::object(view[feat_key]) : nb::object(nb::dict());
    // A list is taken as it is, so an item that is not an object fails in validate_feature_entry
    // with its required fields listed; in a tree, flatten rejects it first.
    nb::list entries = is_list(features) ? nb::list(features) : flatten(features, feat_kind);
    nb::list out;
    for (nb::handle entry : entries) {
        validate_feature_entry(entry);
        nb::dict copy = shallow(entry);
        copy["function_type"] = feat_kind;
        out.append(copy);
    }
    view[feat_key] = out;
    return view;
}

}  // namespace

BRINDLECAP_MODULE(lexiconform, m) {
    m.doc() = "Vocabulary schema normalization for search-template consumers.";
    // These sets are module attributes that the validators fetch by name through attr(), so
    // renaming one here means changing its lookups as well.
    m.attr("_ROTATION_REQUIRED_FIELDS") =
        frozen({"name", "function_family", "function_subfamily", "param_schema"});
    m.attr("_FILTRATION_REQUIRED_FIELDS") = frozen({"name", "function_family", "param_schema"});
    m.attr("_FILTRATION_FORBIDDEN_FIELDS") = frozen({"function_subfamily"});
    m.attr("_REDUCTION_REQUIRED_FIELDS") =
        frozen({"name", "function_family", "function_subfamily", "param_schema"});
    m.attr("_FEATURE_REQUIRED_FIELDS") = frozen({"name", "feature_family", "feature_subfamily",
                                                 "rotation_families", "feature_hash", "stats"});
    m.attr("_FEATURE_STATS_REQUIRED_KEYS") = frozen({"mean", "std", "pct_nan"});
    m.attr("_FUNCTION_SOURCE_KINDS") = frozen({"rotation", "filtration", "reduction"});
    m.attr("_MISSING") = bp::builtin("object")();

    nb::dict ns;
    // `entry` keeps a reference to the offending value, so a handler can inspect it; everything
    // after source_kind is keyword-only.
    ns["__init__"] = bp::method_in(
        m, "__init__", &error_init, nb::arg("source_kind").none(), nb::kw_only(),
        nb::arg("missing").none() = nb::tuple(), nb::arg("unexpected").none() = nb::tuple(),
        nb::arg("entry").none() = nb::none(), nb::arg("message").none() = nb::none());
    m.attr("VocabSchemaError") = bp::make_exception_class(
        m, "VocabSchemaError", PyExc_ValueError,
        "Raised when the canonical /data/vocabulary wire shape is invalid.", ns);

    // The default kind serves the error text alone, as flatten does not check it against the known
    // kinds.
    m.def("flatten_vocabulary_entries", &flatten, nb::arg("node").none(), nb::kw_only(),
          nb::arg("source_kind").none() = "vocabulary");
    m.def("validate_function_entry", &validate_function_entry, nb::arg("entry").none(),
          nb::arg("source_kind").none());
    m.def("validate_feature_entry", &validate_feature_entry, nb::arg("entry").none());
    m.def("_project_sectioned_functions", &project_sectioned_functions, nb::arg("vocab").none());
    m.def("_flat_function_source_kind", &flat_function_source_kind, nb::arg("entry").none());
    m.def("normalize_template_vocabulary", &normalize, nb::arg("vocab").none());
}
