// The graph validator: checks a typed expression graph against the function
// registry, the vocabulary, the era's size and lookback limits and the
// filtration field schema, before anything evaluates it.
#include <climits>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/close_names.hpp"
#include "brindlecap/py/graph_complexity.hpp"
#include "brindlecap/py/graphwalk.hpp"
#include "brindlecap/py/values.hpp"
#include "brindlecap/py/window_node.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// A record from the vocabulary (a dict with its "name") given as a feature's
// or a function's "node": the node takes the name alone, which is said, with
// the name the record holds. Read from the dict's own storage.
void say_record(bp::Message& m, nb::handle value, const char* kind, const char* from) {
    // A value that is no dict adds nothing, so callers may pass whatever the node held.
    if (!PyDict_Check(value.ptr())) return;
    m << ". A " << kind << " node's \"node\" is the " << kind << "'s name, not its record from "
      << from;
    nb::str key("name");
    PyObject* name = PyDict_GetItemWithError(value.ptr(), key.ptr());  // borrowed
    // A null here means a missing key or a failed lookup. Both leave the hint without its example,
    // and a pending error is cleared so that it does not replace the refusal being written.
    if (name == nullptr) {
        if (PyErr_Occurred()) PyErr_Clear();
        return;
    }
    // Only an exact str is shown; a subclass could bring a repr of its own. The reference taken
    // next keeps the text alive apart from the dict it was borrowed from.
    if (!PyUnicode_CheckExact(name)) return;
    nb::object held = nb::borrow(name);
    m << ": write \"node\": " << bp::Repr{bp::cut_text(held, bp::kMostNameChars)};
}

// Whether `value` is among the feature names. A value that cannot be among
// them (a dict, a list: unhashable, where the names are a set) is no name.
bool names_feature(nb::handle names, nb::handle value) {
    try {
        return bp::contains(names, value);
    } catch (nb::python_error& e) {
        // Only the TypeError of an unhashable value counts as "not a name"; another error raised
        // by the lookup goes on to the caller.
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

}  // namespace

namespace {

// A raw pointer without a reference of its own, set first thing in the module's initialisation.
// mod() depends on it, and so do fail, in_set and expr_is.
PyObject* g_module = nullptr;
// The module's measure_graph_complexity as its import left it.
bp::OwnGraphComplexity own_measure;

// Looks the name up on each call instead of caching it, so a table, class or function replaced on
// the module from Python takes effect at the next check.
nb::object mod(const char* name) { return nb::handle(g_module).attr(name); }
nb::str S(const char* s) { return nb::str(s); }

// False for anything that is no text, and it raises nothing, so callers can compare a type or name
// before knowing what it is.
bool str_eq(nb::handle v, const char* s) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), s) == 0;
}
bool in_set(const char* set_name, nb::handle v) { return bp::contains(mod(set_name), v); }

// Takes the exception class by its name on the module. It does not return, which is why the checks
// below carry on without a return after a refusal.
[[noreturn]] void fail(const char* cls, const bp::Message& msg) { bp::raise(mod(cls), msg); }

// value.get(key, default) of a mapping.
nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    // The fallback covers a missing key. A key that is present with the value None gives None, as
    // dict.get does.
    return mapping.attr("get")(S(key), fallback);
}
bool has_key(nb::handle mapping, const char* key) { return bp::contains(mapping, S(key)); }

nb::object attr_or(nb::handle o, const char* name, nb::handle fallback) {
    return bp::getattr_or(o, name, fallback);
}

bool expr_is(nb::handle expression_type, const char* member) {
    return bp::compare(expression_type, mod("ExpressionType").attr(member), Py_EQ);
}

bool is_number(nb::handle v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());  // bool is an int
}

nb::object value_type_name(nb::handle v) { return bp::type_name_of(v); }

// ---------------------------------------------------------------- payload and field schema

// The payload of a typed graph with its number of nodes as a tree (a node
// reached along several paths counts once per path, as the payload's own
// walks meet it).
struct GraphPayload {
    nb::object payload;
    unsigned long long node_count = 0;  // saturates; see `saturated`
    bool saturated = false;
};

// Each distinct node is converted once (bp::walk_distinct) and its payload
// shared by the parents that hold it, and the tree's node count is summed per
// node: a graph built in-process whose paths double at every level costs its
// distinct nodes, not its paths. A node that is its own descendant is refused:
// no payload or walk of it would end.
GraphPayload graph_payload_sized(nb::handle root) {
    // Walks the graph with four callbacks: the first records a node's type and value, the second
    // lists its children, the third joins the finished children into the parent, the last refuses
    // a cycle. The third relies on the children being complete, since it adds up their counts.
    nb::object cls = mod("FunctionGraphNode");
    struct Sized {
        nb::dict payload;
        unsigned long long count = 1;
        bool saturated = false;
        bool has_children = false;  // `children` true in a truth test
    };
    // Keyed by object identity: two equal but separate nodes are converted separately, while one
    // object held by two parents has a single entry.
    std::unordered_map<PyObject*, Sized> nodes;
    bp::walk_distinct(
        root,
        [&](nb::handle node) {
            // None fails the instance test too, so a missing root or child is refused here with
            // the same words.
            if (!bp::is_instance(node, cls))
                fail("GraphStructureError", bp::Message()
                                                << "Graph must be a non-null FunctionGraphNode");
            Sized& n = nodes[node.ptr()];
            n.payload["type"] = node.attr("type");
            n.payload["node"] = node.attr("node");
        },
        [&](nb::handle node) {
            std::vector<nb::object> kids;
            nb::object children = node.attr("children");
            if (bp::truthy(children)) {
                nodes[node.ptr()].has_children = true;
                for (nb::handle c : children) kids.push_back(nb::borrow(c));
            }
            return kids;
        },
        [&](nb::handle node, const std::vector<nb::object>& kids) {
            Sized& n = nodes[node.ptr()];
            // A node without children gets no "children" key at all, whether its list was empty or
            // None. validate_node reads that absence as the mark of a leaf or of a bare
            // filtration.
            if (!n.has_children) return;
            nb::list payloads;
            for (const nb::object& kid : kids) {
                const Sized& k = nodes[kid.ptr()];
                payloads.append(k.payload);
                // The room left is compared before adding, since unsigned addition would wrap
                // without notice. When each level holds the one below twice, the counts run 1, 3,
                // 7, 15; after 63 such levels the count is exactly ULLONG_MAX, and the 64th
                // saturates. Saturation passes on to each parent.
                n.saturated = n.saturated || k.saturated || n.count > ULLONG_MAX - k.count;
                n.count = n.saturated ? ULLONG_MAX : n.count + k.count;
            }
            n.payload["children"] = payloads;
        },
        [&](nb::handle node) {
            fail("GraphStructureError", bp::Message()
                                            << "Graph contains itself: node '" << node.attr("node")
                                            << "' is its own descendant");
        });
    const Sized& r = nodes[root.ptr()];
    return GraphPayload{r.payload, r.count, r.saturated};
}

// The payload alone, as the module offers it to Python. Shared nodes are the same dict object in
// several places, so a change made through one parent shows under the others.
nb::object graph_payload(nb::handle root) { return graph_payload_sized(root).payload; }

// Builds the table of fields a filtration may name, keyed by the full field name. With the label
// "gross_returns", a float stat "sharpe" gives is_sharpe, os_sharpe, is_gross_returns_sharpe and
// os_gross_returns_sharpe. Stats that do not depend on an epoch keep their bare name, and a name
// built twice keeps its later record.
nb::object build_field_schema(nb::handle backtest_schema, nb::handle column_labels) {
    nb::dict schema;
    nb::object record = mod("FiltrationFieldSchema");
    nb::object type_map = mod("_TYPE_MAP");
    nb::object ops_table = mod("FIELD_TYPE_OPERATORS");
    auto make = [&](nb::handle name, nb::handle ftype, nb::handle epoch, nb::handle column,
                    nb::handle stat) {
        // The operators are copied into a new list for each field, so changing one record's list
        // does not alter the shared table. A type without an entry in the table gets an empty
        // list, which leaves no function valid for it.
        nb::object ops = ops_table.attr("get")(ftype, nb::none());
        nb::list compatible = ops.is_none() ? nb::list() : nb::list();
        if (!ops.is_none())
            for (nb::handle o : ops) compatible.append(o);
        const bool rankable = str_eq(ftype, "numeric") || str_eq(ftype, "date");
        schema[name] =
            record(nb::arg("field_name") = name, nb::arg("field_type") = ftype,
                   nb::arg("epoch") = epoch, nb::arg("column") = column, nb::arg("stat") = stat,
                   nb::arg("compatible_operators") = compatible, nb::arg("rankable") = rankable);
    };
    nb::object items = backtest_schema.attr("items")();
    for (nb::handle kv : items) {
        nb::object stat = kv[0], tname = kv[1];
        // A type name that is not in _TYPE_MAP counts as numeric.
        nb::object ftype = type_map.attr("get")(tname, S("numeric"));
        // The name's ending turns a numeric field into a date. This must come before the epoch
        // test below, because "date" is one of the types without an epoch. A stat typed "str" is
        // categorical by now and stays so, even if its name ends in "_date".
        if (str_eq(ftype, "numeric") && (bp::truthy(stat.attr("endswith")("_date")) ||
                                         bp::truthy(stat.attr("endswith")("_timestamp"))))
            ftype = S("date");
        bool non_epoch = in_set("_NON_EPOCH_TYPES", ftype);
        if (!non_epoch && str_eq(ftype, "numeric")) {
            // Numeric stats that describe the expression and not its performance are recognised by
            // a keyword anywhere in the lowercased name: "node_count" holds "count", so it is
            // listed once, without is_ or os_.
            nb::object lower = stat.attr("lower")();
            for (nb::handle kw : mod("_METADATA_KEYWORDS"))
                if (bp::contains(lower, kw)) {
                    non_epoch = true;
                    break;
                }
        }
        // Without column labels, stats of every type keep their bare names and no prefixed field
        // exists.
        if (!bp::truthy(column_labels) || non_epoch) {
            make(stat, ftype, nb::none(), nb::none(), stat);
            continue;
        }
        for (const char* prefix : {"is_", "os_"})
            make((bp::Message() << prefix << stat).build(), ftype, S(prefix), nb::none(), stat);
        // These stats get the per-label fields in addition to the two prefixed ones above, so one
        // stat with two labels makes six fields.
        if (in_set("_PER_COLUMN_STATS", stat))
            for (nb::handle label : column_labels)
                for (const char* prefix : {"is_", "os_"})
                    make((bp::Message() << prefix << label << "_" << stat).build(), ftype,
                         S(prefix), label, stat);
    }
    return schema;
}

// ---------------------------------------------------------------- configuration

void config_init(nb::handle self, nb::handle epochspec, nb::handle backtest_schema,
                 nb::handle column_labels) {
    // The limits are read once, when the configuration is made. validate takes them from here and
    // does not look at the epochspec again.
    self.attr("max_depth") = epochspec.attr("max_depth");
    self.attr("max_node_count") = epochspec.attr("max_node_count");
    self.attr("buffer_duration_minutes") = epochspec.attr("buffer_duration_minutes");
    self.attr("backtest_schema") = backtest_schema;
    self.attr("column_labels") = column_labels;
}

// The arguments are checked before the first attribute is set, so a refused constructor leaves
// none of them on the object. The "gross_returns" label must be present, though further labels may
// stand beside it.
void validator_init(nb::handle self, nb::handle registry, nb::handle feature_names,
                    nb::handle aggregation_names, nb::handle config) {
    if (registry.is_none() || !bp::truthy(registry))
        bp::raise(bp::ValueError(), "Registry must contain at least one function");
    if (feature_names.is_none() || nb::len(feature_names) == 0)
        bp::raise(bp::ValueError(), "Feature names must be provided");
    if (aggregation_names.is_none() || nb::len(aggregation_names) == 0)
        bp::raise(bp::ValueError(), "Aggregation names must be provided");
    nb::object labels = attr_or(config, "column_labels", nb::none());
    if (labels.is_none() || nb::len(labels) == 0 || !bp::contains(labels, S("gross_returns")))
        bp::raise(bp::ValueError(), "column_labels must contain at least ['gross_returns']");
    self.attr("_registry") = registry;
    self.attr("_feature_names") = feature_names;
    self.attr("_aggregation_names") = aggregation_names;
    self.attr("_config") = config;
    // Built once for the validator's life: fields added to the backtest schema afterwards are
    // unknown to validate_filtration_field.
    self.attr("_field_schema") =
        build_field_schema(config.attr("backtest_schema"), config.attr("column_labels"));
}

// Checks that the key is there and nothing more; the value may be of whatever type, None included.
// The context opens the message, so that a parameter is named by the function it belongs to.
nb::object require_node_value(nb::handle, nb::handle node, nb::handle context) {
    if (!has_key(node, "node"))
        fail("GraphStructureError", bp::Message() << context << " missing required key: node");
    return node["node"];
}

// ---------------------------------------------------------------- function, arity and parameters

bool is_config_type(nb::handle t) {
    // Must list the same names as CONFIG_CHILD_TYPES. This test classes the parameters of a schema
    // and that set classes the children of a node; if they differed, validate_arity would compare
    // two different counts.
    return str_eq(t, "int") || str_eq(t, "float") || str_eq(t, "string") || str_eq(t, "bool") ||
           str_eq(t, "list");
}

// ---------------------------------------------------------------- what a refusal says of the fix

// The node types in the order the pages give them, for the names a mistaken
// type likely meant.
nb::list node_type_names() {
    // The same ten names as VALID_NODE_TYPES, kept as a list because a set has no fixed order for
    // the suggestions.
    nb::list l;
    for (const char* t : {"rotation", "reduction", "filtration", "feature", "aggregation", "int",
                          "float", "string", "bool", "list"})
        l.append(S(t));
    return l;
}

// After a type that is no node type: the one it likely meant (by its word,
// such as "operator" for a rotation, else one near it in spelling), then the
// node types there are.
void say_node_types(bp::Message& m, nb::handle given) {
    static constexpr std::pair<const char*, const char*> kMeant[] = {
        {"operator", "rotation"}, {"function", "rotation"}, {"op", "rotation"},
        {"window", "int"},        {"integer", "int"},       {"text", "string"},
        {"str", "string"},        {"double", "float"},      {"boolean", "bool"}};
    nb::list meant;
    if (PyUnicode_Check(given.ptr())) {
        // Uses str's own casefold on an exact str, so a subclass with its own methods is not
        // called. "Operator" folds to "operator" and suggests "rotation"; "Window" suggests "int".
        nb::object casefold =
            nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("casefold");
        nb::object folded = casefold(nb::steal(PyUnicode_FromObject(given.ptr())));
        for (const auto& [word, type] : kMeant)
            if (PyUnicode_CompareWithASCIIString(folded.ptr(), word) == 0) meant.append(S(type));
        // Spelling is tried only when the word table had no match, so "op" suggests "rotation" and
        // is not compared letter by letter with the type names.
        if (nb::len(meant) == 0) meant = bp::close_names(given, node_type_names());
    }
    bp::say_did_you_mean(m, meant);
    // After a suggestion a space is enough to start the next sentence; without one the period has
    // to be written here.
    m << (nb::len(meant) > 0 ? " The" : ". The")
      << " node types are \"rotation\" (an operator of the vocabulary's functions), "
         "\"reduction\" and \"filtration\" (in strategy graphs), \"feature\" and \"aggregation\" "
         "(data leaves), and \"int\", \"float\", \"string\", \"bool\" and \"list\" "
         "(parameters)";
}

// "Reduction first input must be a filtration node", with how the node is
// written, or, for a reduction that lists no filtration input (its arity 0
// and none of its parameters of the type "filtration", as the package's
// own), that no graph takes it and what the search evaluates instead.
[[noreturn]] void fail_reduction_input(nb::handle entry, nb::handle name) {
    bp::Message m;
    m << "Reduction first input must be a filtration node";
    bool filtration_input = false;
    for (nb::handle p : entry.attr("param_schema"))
        if (str_eq(attr_or(p, "type", nb::none()), "filtration")) filtration_input = true;
    nb::object arity = attr_or(entry, "arity", nb::none());
    nb::object shown = bp::cut_text(bp::str_of(name), bp::kMostNameChars);
    // Decides between two explanations. With arity 0 and no filtration parameter, rewriting the
    // node cannot help, so the message says that no graph takes the function. Otherwise it shows
    // how the node is written. A bool arity is not read as 0.
    if (!filtration_input && PyLong_Check(arity.ptr()) && !PyBool_Check(arity.ptr()) &&
        PyLong_AsLong(arity.ptr()) == 0) {
        m << ": " << shown
          << " takes no filtration input (its arity is 0, and none of its parameters is of the "
             "type \"filtration\"), so no graph takes it, whichever way its node is written; "
             "the graphs search() evaluates are signal graphs, whose operators are rotations";
    } else {
        m << ": its node is written {\"type\": \"reduction\", \"node\": \"" << shown
          << "\", \"children\": [...]}, its first child a filtration node, then its "
             "parameters, in a strategy graph";
    }
    fail("GraphStructureError", m);
}

// "; its children are its data inputs, then its parameters (window: int)":
// the order of a function node's children, with the parameters its schema
// names.
void say_parameters(bp::Message& m, nb::handle entry) {
    m << "; its children are its data inputs, then its parameters";
    // The flag does two jobs: it picks the opening parenthesis or a comma, and if it is still true
    // after the loop no parameter was listed, which gives "(it takes none)".
    bool first = true;
    for (nb::handle p : entry.attr("param_schema")) {
        nb::object t = p.attr("type");
        // Data and filtration inputs are passed over, as the sentence before the list already
        // speaks of them. For an input, an int named "window" and a float named "scale", the list
        // reads "(window: int, scale: float)".
        if (!is_config_type(t)) continue;
        m << (first ? " (" : ", ");
        first = false;
        nb::object name = attr_or(p, "name", nb::none());
        if (PyUnicode_Check(name.ptr())) m << bp::cut_text(name, bp::kMostNameChars) << ": ";
        m << t;
    }
    m << (first ? " (it takes none)" : ")");
}

// The registry's entry for `name` as a function of `node_type`; none where it
// has none of that kind (the name check refuses it in its own words).
nb::object entry_of_kind(nb::handle self, nb::handle node_type, nb::handle name) {
    // A name that is no text is not handed to the registry. Having no entry is a normal answer
    // here, since this only serves the wording of a message.
    if (!PyUnicode_Check(name.ptr())) return nb::none();
    nb::object registry = self.attr("_registry");
    if (!bp::truthy(registry.attr("has")(name))) return nb::none();
    nb::object entry = registry.attr("get_entry")(name);
    if (entry.is_none() || !bp::compare(entry.attr("function_type"), node_type, Py_EQ))
        return nb::none();
    return entry;
}

// The number of data inputs (filtration inputs, for a filtration) an entry's
// schema asks for, as the arity check counts them.
long long data_inputs(nb::handle entry, nb::handle node_type) {
    const bool filtration = str_eq(node_type, "filtration");
    long long n = 0;
    for (nb::handle p : entry.attr("param_schema")) {
        nb::object t = p.attr("type");
        // A filtration counts its filtration parameters alone, while a rotation or reduction
        // counts data and filtration together. A reduction with the parameters (filtration, int)
        // therefore asks for 1.
        if (str_eq(t, "filtration") || (!filtration && str_eq(t, "data"))) ++n;
    }
    return n;
}

// A function node given no children: the graph's copy holds no "children"
// for an empty list, so the node written with `"children": []` meets the
// missing key. Said as what it is, with the inputs the function asks for.
void say_no_children(bp::Message& m, nb::handle self, nb::handle node_type, nb::handle value) {
    // A text is shown in quotes and cut to length; for another value its type name is shown, which
    // keeps a large dict or list out of the message.
    nb::object shown = PyUnicode_Check(value.ptr())
                           ? nb::object(bp::repr_of(bp::cut_text(value, bp::kMostNameChars)))
                           : nb::object(bp::type_name_of(value));
    m << ": the " << node_type << " " << shown
      << " has no children (a \"children\" list left empty is taken as none)";
    nb::object entry = entry_of_kind(self, node_type, value);
    // Without a registered function of this kind there is no schema to quote, so the message ends
    // with the missing children.
    if (entry.is_none()) return;
    m << ": Function " << value << " expects " << data_inputs(entry, node_type)
      << " data inputs, got 0";
    say_parameters(m, entry);
}

// A data child whose "type" is no node type (a parameter written
// "integer"): counted as a data input, which is said, with the type it
// likely meant and the function's parameters.
void say_untyped_child(bp::Message& m, nb::handle entry, nb::handle data_children) {
    for (nb::handle c : data_children) {
        if (!bp::is_mapping(c) || !has_key(c, "type")) continue;
        nb::object t = c["type"];
        // validate_node puts a child into the data group when its type is no parameter type, so a
        // misspelt "integer" lands there. A function of one input and one window then reports
        // "expects 1 data inputs, got 2", and this sentence explains the extra one. The first such
        // child is enough.
        if (!PyUnicode_Check(t.ptr()) || in_set("VALID_NODE_TYPES", t)) continue;
        m << ": its child of type " << bp::repr_of(bp::cut_text(t, bp::kMostNameChars))
          << " is of no node type, and was counted as a data input";
        say_node_types(m, t);
        say_parameters(m, entry);
        return;
    }
}

// A registered function named in a node of another kind: what it is, and
// how its node is written.
void say_other_kind(bp::Message& m, nb::handle entry, nb::handle node_type, nb::handle func_name) {
    // The registry's own kind for the name decides the example, so a rotation node naming a
    // reduction is shown the reduction form, filtration child included.
    nb::object kind = entry.attr("function_type");
    if (!PyUnicode_Check(kind.ptr()) || !PyUnicode_Check(func_name.ptr())) return;
    nb::object name = bp::cut_text(func_name, bp::kMostNameChars);
    m << "; " << name << " is a " << kind << ", not a " << node_type
      << ": its node is written {\"type\": \"" << kind << "\", \"node\": \"" << name
      << "\", \"children\": [...]}";
    if (str_eq(kind, "reduction")) m << ", its first child a filtration node";
    say_parameters(m, entry);
    if (str_eq(kind, "reduction") || str_eq(kind, "filtration"))
        m << ". Reductions and filtrations belong in strategy graphs: the graphs search() "
             "evaluates are signal graphs, whose operators are rotations";
}

// The registry's names of functions of `node_type`, where it lists them
// (list_by_function_type); none where it does not, or cannot: the names only
// help the message, which is the refusal's whatever they are.
nb::object registry_names(nb::handle registry, nb::handle node_type) {
    nb::object list = attr_or(registry, "list_by_function_type", nb::none());
    if (!PyCallable_Check(list.ptr())) return nb::list();
    try {
        nb::object names = list(node_type);
        return nb::list(names);
    } catch (nb::python_error& e) {
        // Ordinary exceptions from the registry give an empty list, so that the refusal still goes
        // out. A KeyboardInterrupt or SystemExit does not derive from Exception and is passed on.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::list();
    }
}

void validate_function_name(nb::handle self, nb::handle node_type, nb::handle func_name) {
    nb::object registry = self.attr("_registry");
    // The refusal's own words, then the registry's names of the node's kind closest
    // to it, as the graph's root is told: a name in the wrong case is
    // otherwise refused without a word of the name it missed.
    auto unknown = [&] {
        bp::Message m;
        m << "Unknown function: " << func_name;
        bp::say_did_you_mean(m, bp::close_names(func_name, registry_names(registry, node_type)));
        fail("UnknownFunctionError", m);
    };
    // The existence test comes first and unknown() throws, so get_entry is asked only for names
    // the registry says it has.
    if (!bp::truthy(registry.attr("has")(func_name))) unknown();
    nb::object entry = registry.attr("get_entry")(func_name);
    // A known name of another kind raises the same exception class as an unknown one, but its
    // message tells the kind instead of offering similar names.
    if (!bp::compare(entry.attr("function_type"), node_type, Py_EQ)) {
        bp::Message m;
        m << "Unknown function: " << func_name;
        say_other_kind(m, entry, node_type, func_name);
        fail("UnknownFunctionError", m);
    }
}

// Compares the children, already split by validate_node into data and parameter groups, with what
// the schema asks for. Filtrations have their own counting, since their inputs may be variadic or
// optional; the other functions need exact numbers in both groups.
void validate_arity(nb::handle, nb::handle entry, nb::handle func_name, nb::handle node_type,
                    nb::handle data_children, nb::handle config_children) {
    nb::object schema = entry.attr("param_schema");
    auto arity_error = [&](const char* what, long long n, long long m) {
        fail("ArityError", bp::Message() << "Function " << func_name << " expects " << n << " "
                                         << what << " inputs, got " << m);
    };
    if (str_eq(node_type, "filtration")) {
        long long expected_filtration = 0, expected_config = 0, total = 0;
        bool variadic = false;
        nb::object min_filtration = nb::none();
        for (nb::handle p : schema) {
            nb::object t = p.attr("type");
            // total counts each filtration parameter and expected_filtration the fixed ones alone,
            // as a variadic one has no exact number. If several parameters set a minimum, the last
            // one read is used.
            if (str_eq(t, "filtration")) {
                ++total;
                if (bp::truthy(attr_or(p, "variadic", nb::bool_(false))))
                    variadic = true;
                else
                    ++expected_filtration;
                nb::object mn = attr_or(p, "min", nb::none());
                if (!mn.is_none()) min_filtration = mn;
            } else if (is_config_type(t)) {
                ++expected_config;
            }
        }
        long long actual_filtration = 0, actual_config = 0;
        // The caller's grouping is set aside and the children are counted anew, as filtrations or
        // as anything else. A feature leaf given to a filtration thus counts as a parameter.
        for (nb::handle group : {data_children, config_children})
            for (nb::handle c : group) {
                if (bp::is_mapping(c) && str_eq(get(c, "type", S("")), "filtration"))
                    ++actual_filtration;
                else
                    ++actual_config;
            }
        // There are three rules. A variadic schema needs at least total: one variadic parameter
        // accepts 1, 2 or more. A minimum of 0 makes the input optional, so 0 or 1 pass. Otherwise
        // the number must match exactly: two fixed parameters take 2 and refuse 1 or 3. A schema
        // without filtration parameters skips this count.
        if (variadic || expected_filtration > 0) {
            if (variadic) {
                if (actual_filtration < total) arity_error("data", total, actual_filtration);
            } else if (!min_filtration.is_none() &&
                       bp::compare(min_filtration, nb::int_(0), Py_EQ)) {
                if (actual_filtration > 1)
                    arity_error("data", expected_filtration, actual_filtration);
            } else if (actual_filtration != expected_filtration) {
                arity_error("data", expected_filtration, actual_filtration);
            }
        }
        if (actual_config != expected_config) arity_error("config", expected_config, actual_config);
        return;
    }
    long long expected_data = 0, expected_config = 0;
    for (nb::handle p : schema) {
        nb::object t = p.attr("type");
        if (str_eq(t, "data") || str_eq(t, "filtration"))
            ++expected_data;
        else if (is_config_type(t))
            ++expected_config;
    }
    const long long n_data = (long long)nb::len(data_children),
                    n_config = (long long)nb::len(config_children);
    // The data count is checked first, so a mistyped parameter, which raises the data count and
    // lowers the other, is reported as the extra data input with its explanation.
    if (n_data != expected_data) {
        bp::Message m;
        m << "Function " << func_name << " expects " << expected_data << " data inputs, got "
          << n_data;
        say_untyped_child(m, entry, data_children);
        fail("ArityError", m);
    }
    if (n_config != expected_config) {
        bp::Message m;
        // A stateful function given no parameters at all gets a message about its window. If it
        // has one parameter out of two, the plain count below applies.
        if (bp::truthy(attr_or(entry, "stateful", nb::bool_(false))) && n_config == 0 &&
            expected_config > 0) {
            long long reported = expected_config;
            // For a reduction the reported number includes its data inputs: one filtration and one
            // window are reported as 2.
            if (str_eq(entry.attr("function_type"), "reduction")) reported += expected_data;
            m << "Stateful function " << func_name << " requires a window parameter: Function "
              << func_name << " expects " << reported << " config inputs, got " << n_config;
            say_parameters(m, entry);
            m << ", each a node such as " << bp::kWindowNodeExample;
        } else {
            m << "Function " << func_name << " expects " << expected_config
              << " config inputs, got " << n_config;
            say_parameters(m, entry);
        }
        fail("ArityError", m);
    }
}

// What a window that is no positive integer was given, after the refusal's
// own words, and how to write it where that is plain: a text ("5"), a float
// (5.0), a number in a node of another type, a boolean, a number below 1.
void say_window_given(bp::Message& m, nb::handle ctype, nb::handle value) {
    m.lit(": got ");
    if (PyUnicode_Check(value.ptr())) {
        nb::str text = bp::cut_text(value, bp::kMostNameChars);
        m.lit("the text ").str(bp::repr_of(text));
        // A text of decimal digits alone is the number it spells.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
        long long number = 0;
        // Eighteen digits are below 10^18 and so fit a signed 64-bit number, which means the sum
        // below cannot overflow. "5" becomes 5 and "05" also 5, while "5m", " 5" and an empty text
        // are not read as numbers.
        bool digits = n > 0 && n <= 18;
        for (Py_ssize_t i = 0; digits && i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
            digits = c >= '0' && c <= '9';
            if (digits) number = number * 10 + static_cast<long long>(c - '0');
        }
        // "0" is all digits but no usable window, so it gets the general sentence instead of an
        // example written with 0.
        if (digits && number > 0)
            bp::say_window_node(m, number);
        else
            m.lit(": a window is a whole number of 1 or more, written as ")
                .lit(bp::kWindowNodeExample);
        return;
    }
    // Must stand before the integer test, because True and False pass PyLong_Check and would be
    // shown as 1 and 0.
    if (PyBool_Check(value.ptr())) {
        m.lit("the boolean ")
            .str(bp::repr_of(value))
            .lit(": a window is a whole number of 1 or more, written as ")
            .lit(bp::kWindowNodeExample);
        return;
    }
    if (PyFloat_Check(value.ptr())) {
        const double v = PyFloat_AS_DOUBLE(value.ptr());
        m.lit("the float ").str(bp::repr_of(nb::float_(v)));
        // Below 1e15 a double holds whole numbers exactly, so the conversion loses nothing. 5.0 is
        // answered with a node of 5; for 5.5, 0.0 or infinity there is no plain whole number to
        // suggest, and the message ends with the value.
        if (std::isfinite(v) && v >= 1.0 && v < 1e15 && std::floor(v) == v)
            bp::say_window_node(m, static_cast<long long>(v));
        return;
    }
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // Overflow is told by the flag, with no exception set and -1 returned, so it is separate
        // from the error test above. The number is described instead of printed.
        if (overflow != 0) {
            m.lit(overflow < 0 ? "a negative integer" : "an integer").lit(" past 64 bits");
            return;
        }
        m.num(v);
        // A positive number in a node of another type, such as 5 in a "float" node, has the right
        // value in the wrong form, so the node is written out. In an "int" node the number itself
        // is at fault, being below 1, and showing it is enough.
        if (!str_eq(ctype, "int")) {
            m.lit(" in a node of type ");
            if (PyUnicode_Check(ctype.ptr()))
                m.str(bp::repr_of(bp::cut_text(ctype, bp::kMostNameChars)));
            else
                m.str(bp::type_name_of(ctype));
            if (v > 0) bp::say_window_node(m, v);
        }
        return;
    }
    if (value.is_none()) {
        m.lit("None");
        return;
    }
    m.lit("a value of type ").str(bp::type_name_of(value));
}

// Pairs the n-th parameter of the schema with the n-th parameter child, whatever data children
// stand between them. Int parameters are checked as windows; the others just have to hold a value
// here, and their type is checked when validate_node reaches the child.
void validate_parameters(nb::handle self, nb::handle entry, nb::handle func_name,
                         nb::handle config_children) {
    if (str_eq(entry.attr("function_type"), "filtration")) return;
    std::vector<nb::object> params;
    for (nb::handle p : entry.attr("param_schema"))
        if (is_config_type(p.attr("type"))) params.push_back(nb::borrow(p));
    const Py_ssize_t n_children = nb::len(config_children);
    // After validate_arity both lengths agree. The double bound keeps the loop within the shorter
    // list when the method is called from Python on its own.
    for (Py_ssize_t i = 0; i < (Py_ssize_t)params.size() && i < n_children; ++i) {
        nb::object child = config_children[i];
        nb::object ctype = get(child, "type", S(""));
        nb::object value = require_node_value(
            self, child, (bp::Message() << "Config child for '" << func_name << "'").build());
        if (!str_eq(params[i].attr("type"), "int")) continue;
        auto bad = [&] {
            bp::Message m;
            m << "Window must be a positive integer for '" << func_name << "'";
            say_window_given(m, ctype, value);
            fail("ArityError", m);
        };
        // The node's declared type is tested before its value, so 5 in a "float" node is refused
        // although 5 is a good window. The bool test is needed because True is an int to Python.
        if (!str_eq(ctype, "int")) bad();
        if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) bad();
        if (bp::compare(value, nb::int_(0), Py_LE)) bad();
        nb::object mn = attr_or(params[i], "min", nb::none()),
                   mx = attr_or(params[i], "max", nb::none());
        // The range applies only if the schema gives both ends, and both belong to it: with [2,
        // 100] a window of 2 or 100 passes and 101 is refused.
        if (!mn.is_none() && !mx.is_none() &&
            (bp::compare(value, mn, Py_LT) || bp::compare(value, mx, Py_GT)))
            fail("WindowRangeError", bp::Message() << "Window " << value << " out of range [" << mn
                                                   << ", " << mx << "] for '" << func_name << "'");
    }
}

// ---------------------------------------------------------------- expression type, root, lookback

void check_expression_type_node(nb::handle, nb::handle node_type, nb::handle,
                                nb::handle expression_type, nb::handle) {
    // Strategy graphs alone may hold filtrations and reductions, at whatever depth. validate_node
    // calls this for each function node, so a forbidden kind deep in the graph is refused, not
    // just one at the root.
    if ((expr_is(expression_type, "SIGNAL") || expr_is(expression_type, "FEATURE") ||
         expr_is(expression_type, "FACTOR")) &&
        (str_eq(node_type, "filtration") || str_eq(node_type, "reduction")))
        fail("ExpressionTypeError", bp::Message()
                                        << "Node type '" << node_type << "' not allowed in "
                                        << expression_type.attr("value") << " graphs");
}

// Each expression type has its own rule for the root. A leaf where a function is needed is a
// GraphStructureError and a function of the wrong kind an ExpressionTypeError, so the order of the
// tests decides which one the caller sees. The flags arrive as Python objects because the method
// can also be called from Python.
void validate_root(nb::handle, nb::handle node_type, nb::handle expression_type,
                   nb::handle is_function_h, nb::handle leaf_style_h, nb::handle is_leaf_h) {
    const bool is_function = bp::truthy(is_function_h), leaf_style = bp::truthy(leaf_style_h),
               is_leaf = bp::truthy(is_leaf_h);
    auto leaf_root = [&] {
        fail("GraphStructureError",
             bp::Message() << "Root must be a function node, not '" << node_type << "'");
    };
    auto ete = [&](const bp::Message& m) { fail("ExpressionTypeError", m); };
    if (expr_is(expression_type, "SIGNAL")) {
        if (is_leaf) leaf_root();
        if (!str_eq(node_type, "rotation"))
            ete(bp::Message() << "signal root must be a rotation node");
    } else if (expr_is(expression_type, "STRATEGY")) {
        if (is_leaf) leaf_root();
        // A filtration cannot be the root of a strategy, whether bare or with children, although
        // the graph must contain one somewhere, which validate checks after the walk.
        if (leaf_style || str_eq(node_type, "filtration") ||
            (!str_eq(node_type, "rotation") && !str_eq(node_type, "reduction")))
            ete(bp::Message() << "strategy root must be a rotation or reduction node");
    } else if (expr_is(expression_type, "FEATURE")) {
        // An aggregation leaf is a complete feature graph by itself. A feature leaf is caught
        // before the general leaf test so that its message can point to aggregations.
        if (str_eq(node_type, "aggregation")) return;
        if (str_eq(node_type, "rotation") && is_function) return;
        if (is_leaf && str_eq(node_type, "feature"))
            ete(bp::Message() << "Feature leaves not allowed in feature graphs \xe2\x80\x94 use "
                                 "aggregation leaves");
        if (is_leaf) leaf_root();
        if (leaf_style)
            ete(bp::Message() << "Node type 'filtration' not allowed in feature graphs");
        if (!str_eq(node_type, "rotation"))
            ete(bp::Message() << "Node type '" << node_type << "' not allowed in feature graphs");
    } else if (expr_is(expression_type, "FACTOR")) {
        // Factor graphs are the widest: a single feature or aggregation leaf will do as the root,
        // which a signal graph refuses.
        if (str_eq(node_type, "aggregation") || str_eq(node_type, "feature")) return;
        if (str_eq(node_type, "rotation") && is_function) return;
        if (is_leaf) leaf_root();
        if (leaf_style || str_eq(node_type, "filtration"))
            ete(bp::Message() << "Node type 'filtration' not allowed in factor graphs");
        if (str_eq(node_type, "reduction"))
            ete(bp::Message() << "Node type 'reduction' not allowed in factor graphs");
    }
}

// Lookbacks add as the graph's windows chain; the windows are the caller's
// numbers, so a sum past 64 bits stays at the end it passed (far past any
// budget it is compared with) instead of wrapping.
long long lookback_sum(long long a, long long b) {
    long long out = 0;
    // The builtin returns true when the sum does not fit. That needs both operands to have the
    // same sign, so the sign of b alone tells which end was passed: LLONG_MAX plus 1 stays at
    // LLONG_MAX.
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? LLONG_MAX : LLONG_MIN;
}

// Takes the deepest need among the children and adds the node's own window if it is a stateful
// rotation. A window of 10 over two branches that need 5 and 20 gives 10 + 20 = 30, as the
// branches overlap in time while the chain adds up. The walk follows paths, so the node limit has
// to be checked before it.
long long compute_lookback(nb::handle self, nb::handle node) {
    bp::RecursionGuard guard(" while computing a graph's lookback");
    // A node without the expected keys counts as 0 here; refusing it is the task of validate_node,
    // which validate runs first.
    if (!has_key(node, "type")) return 0;
    nb::object t = get(node, "type", S(""));
    if (in_set("LEAF_NODE_TYPES", t)) return 0;
    if (str_eq(t, "filtration") && !has_key(node, "children")) return 0;
    nb::object children = get(node, "children", nb::list());
    if (!PyList_Check(children.ptr())) return 0;
    nb::object name = get(node, "node", S(""));
    std::vector<nb::object> config;
    long long child_lookback = 0;
    for (nb::handle c : children) {
        if (!bp::is_mapping(c)) continue;
        if (is_config_type(get(c, "type", S("")))) {
            config.push_back(nb::borrow(c));
        } else {
            child_lookback = std::max(child_lookback, compute_lookback(self, c));
        }
    }
    // Reductions and filtrations hand on their children's need unchanged. Reduction windows are
    // collected separately in validate_lookback, so they are not counted twice.
    if (!str_eq(t, "rotation")) return child_lookback;
    nb::object registry = self.attr("_registry");
    if (!bp::truthy(registry.attr("has")(name))) return child_lookback;
    if (!bp::truthy(attr_or(registry.attr("get_entry")(name), "stateful", nb::bool_(false))))
        return child_lookback;
    long long window = 0;
    // The first int child is taken as the window. A second int parameter adds nothing to the
    // lookback.
    for (auto& c : config)
        if (str_eq(get(c, "type", S("")), "int")) {
            window = bp::int64_of(get(c, "node", nb::int_(0)), "window");
            break;
        }
    return lookback_sum(child_lookback, window);
}

// Returns the windows as a Python list, a reduction's own before those of its descendants, with
// one entry per path if a node is shared.
nb::object collect_reduction_windows(nb::handle self, nb::handle node) {
    bp::RecursionGuard guard(" while collecting reduction windows");
    nb::list out;
    if (!bp::is_mapping(node)) return out;
    nb::object t = get(node, "type", S(""));
    nb::object children = get(node, "children", nb::list());
    if (str_eq(t, "reduction")) {
        nb::object registry = self.attr("_registry");
        nb::object name = get(node, "node", S(""));
        if (bp::truthy(registry.attr("has")(name))) {
            nb::object entry = registry.attr("get_entry")(name);
            // A reduction contributes if its registered entry is stateful and has a window range;
            // without a range its int parameter is not taken as a window. As for rotations, the
            // first int child counts.
            if (str_eq(attr_or(entry, "function_type", nb::none()), "reduction") &&
                bp::truthy(attr_or(entry, "stateful", nb::bool_(false))) &&
                bp::truthy(attr_or(entry, "window_range", nb::none())) &&
                PyList_Check(children.ptr())) {
                for (nb::handle c : children)
                    if (bp::is_mapping(c) && str_eq(get(c, "type", S("")), "int")) {
                        out.append(get(c, "node", nb::int_(0)));
                        break;
                    }
            }
        }
    }
    // The search goes on below each node, whatever its type, because reductions can sit under
    // rotations or under other reductions.
    if (PyList_Check(children.ptr()))
        for (nb::handle c : children)
            if (bp::is_mapping(c))
                for (nb::handle w : collect_reduction_windows(self, c)) out.append(w);
    return out;
}

// A strategy needs its largest reduction window plus its rotation lookback: windows of 500 and
// 1000 over rotations that need 30 make 1000 + 30 = 1030. The other expression types need the
// rotation part alone. A need equal to the budget passes, since only a greater one is refused.
void validate_lookback(nb::handle self, nb::handle graph, nb::handle expression_type) {
    nb::object budget = self.attr("_config").attr("buffer_duration_minutes");
    const long long rotation_lookback = compute_lookback(self, graph);
    if (expr_is(expression_type, "STRATEGY")) {
        long long reduction_lookback = 0;
        for (nb::handle w : collect_reduction_windows(self, graph))
            reduction_lookback = std::max(reduction_lookback, bp::int64_of(w, "window"));
        const long long total = lookback_sum(reduction_lookback, rotation_lookback);
        if (bp::compare(nb::int_(total), budget, Py_GT))
            fail("LookbackExceededError",
                 bp::Message() << "strategy requires " << reduction_lookback << " (reduction) + "
                               << rotation_lookback << " (rotation) = " << total
                               << " minutes lookback, max allowed is " << budget);
        return;
    }
    if (bp::compare(nb::int_(rotation_lookback), budget, Py_GT))
        fail("LookbackExceededError", bp::Message()
                                          << "Graph requires " << rotation_lookback
                                          << " minutes lookback, max allowed is " << budget);
}

// ---------------------------------------------------------------- filtration checks

void validate_filtration_children_types(nb::handle, nb::handle entry, nb::handle func_name,
                                        nb::handle children) {
    nb::object schema = entry.attr("param_schema");
    bool expects_filtration = false, expects_config = false;
    std::vector<nb::object> config_params;
    for (nb::handle p : schema) {
        nb::object t = p.attr("type");
        if (str_eq(t, "filtration")) expects_filtration = true;
        if (str_eq(t, "string") || str_eq(t, "float") || str_eq(t, "int") || str_eq(t, "bool"))
            expects_config = true;
        if (is_config_type(t)) config_params.push_back(nb::borrow(p));
    }
    // This check is for schemas that take either filtrations or scalar parameters. If a schema
    // mixes the two, or has neither, no single expected kind could be named, and the counts of
    // validate_arity have to do. A "list" parameter does not count as scalar in this test.
    if (expects_filtration == expects_config) return;
    auto refuse = [&](nb::handle expected, nb::handle got) {
        fail("GraphStructureError", bp::Message()
                                        << "Filtration function '" << func_name << "' expects "
                                        << expected << " children, got '" << got << "'");
    };
    Py_ssize_t i = 0;
    for (nb::handle c : children) {
        // The position advances for skipped children too, which keeps child and parameter aligned
        // by index.
        const Py_ssize_t pos = i++;
        if (!bp::is_mapping(c) || !has_key(c, "type")) continue;
        nb::object ctype = c["type"];
        if (expects_filtration) {
            if (!str_eq(ctype, "filtration")) refuse(S("filtration"), ctype);
            continue;
        }
        // Serves the message alone: a child beyond the last parameter is described as "config".
        nb::object expected = pos < (Py_ssize_t)config_params.size()
                                  ? nb::object(config_params[pos].attr("type"))
                                  : nb::object(S("config"));
        // A parameter type other than the declared one passes here, such as an int where the
        // schema says float. The parameter named "field" is the exception and must match exactly,
        // since its text is looked up in the field schema.
        if (!in_set("CONFIG_CHILD_TYPES", ctype)) refuse(expected, ctype);
        if (pos < (Py_ssize_t)config_params.size() &&
            str_eq(config_params[pos].attr("name"), "field") &&
            !bp::compare(ctype, config_params[pos].attr("type"), Py_EQ))
            refuse(config_params[pos].attr("type"), ctype);
    }
}

// Checks the meaning of a field filter: that the field exists, that the function suits its type
// and that the values are in range. It concerns functions whose schema has a string parameter
// named "field", and it takes the first child as that field. Without children there is nothing to
// check.
void validate_filtration_field(nb::handle self, nb::handle func_name, nb::handle children,
                               nb::handle entry) {
    bool has_field = false;
    for (nb::handle p : entry.attr("param_schema"))
        if (str_eq(attr_or(p, "name", nb::none()), "field") &&
            str_eq(attr_or(p, "type", nb::none()), "string"))
            has_field = true;
    if (!has_field || nb::len(children) == 0) return;
    nb::object first = children[0];
    if (!bp::is_mapping(first)) return;
    nb::object ftype_child = get(first, "type", nb::none());
    if (!str_eq(ftype_child, "string"))
        fail("GraphStructureError",
             bp::Message() << "Filtration function '" << func_name
                           << "' expects string children, got '"
                           << (ftype_child.is_none() ? nb::object(S("unknown")) : ftype_child)
                           << "'");
    nb::object field = get(first, "node", S(""));
    nb::object schema = self.attr("_field_schema");
    if (!bp::contains(schema, field))
        fail("UnknownFeatureError", bp::Message() << "Unknown filter field: " << field);
    nb::object rec = schema[field];
    nb::object field_type = rec.attr("field_type");
    // Ranking is tested before the general operator list, so top_n on a boolean field says that
    // the field is not rankable instead of giving the broader message.
    const bool ranking = str_eq(func_name, "top_pct") || str_eq(func_name, "bottom_pct") ||
                         str_eq(func_name, "top_n") || str_eq(func_name, "bottom_n");
    if (ranking && !bp::truthy(rec.attr("rankable")))
        fail("GraphStructureError", bp::Message() << "Field '" << field << "' is not rankable");
    if (!bp::contains(rec.attr("compatible_operators"), func_name))
        fail("GraphStructureError", bp::Message()
                                        << "Function '" << func_name << "' is not valid for field '"
                                        << field << "' of type '" << field_type << "'");
    const Py_ssize_t n = nb::len(children);
    // Dates are compared as numbers, so their filter values must be float or int nodes and a date
    // written as text is refused.
    const bool numeric = str_eq(field_type, "numeric") || str_eq(field_type, "date");
    if (n >= 2 && bp::is_mapping(children[1])) {
        nb::object vc = children[1];
        nb::object vtype = get(vc, "type", S(""));
        nb::object value = require_node_value(
            self, vc, (bp::Message() << "Filter value for field '" << field << "'").build());
        // For the message alone: the type the node declares, or the Python type of its value if
        // the declared one is empty.
        nb::object actual = bp::truthy(vtype) ? vtype : value_type_name(value);
        if (str_eq(func_name, "in_")) {
            if (!str_eq(vtype, "string"))
                fail("GraphStructureError", bp::Message()
                                                << "Filter value must be string for field '"
                                                << field << "', got " << actual);
            // This one field has a closed list of values, so a misspelt family is refused here
            // instead of matching nothing later. Values for other list fields are not compared
            // with a list.
            if (str_eq(field_type, "list_str") && str_eq(field, "rotation_families_used") &&
                !in_set("VALID_ROTATION_FAMILIES", value))
                fail("GraphStructureError", bp::Message() << "Invalid value '" << value
                                                          << "' for 'in' operator on field '"
                                                          << field << "'");
        } else if (numeric && !str_eq(vtype, "float") && !str_eq(vtype, "int")) {
            fail("GraphStructureError", bp::Message() << "Filter value must be float for field '"
                                                      << field << "', got " << actual);
        }
    }
    // The second child, the low bound, was covered by the value check above; this applies the same
    // rule to the third.
    if (str_eq(func_name, "between") && n >= 3 && bp::is_mapping(children[2])) {
        nb::object hc = children[2];
        nb::object htype = get(hc, "type", S(""));
        if (numeric && !str_eq(htype, "float") && !str_eq(htype, "int")) {
            nb::object actual =
                bp::truthy(htype)
                    ? htype
                    : value_type_name(require_node_value(
                          self, hc,
                          (bp::Message() << "High bound for field '" << field << "'").build()));
            fail("GraphStructureError", bp::Message() << "Filter value must be float for field '"
                                                      << field << "', got " << actual);
        }
    }
    if (str_eq(func_name, "between") && n >= 3 && bp::is_mapping(children[1]) &&
        bp::is_mapping(children[2])) {
        nb::object low = require_node_value(
            self, children[1], (bp::Message() << "Low bound for field '" << field << "'").build());
        nb::object high = require_node_value(
            self, children[2], (bp::Message() << "High bound for field '" << field << "'").build());
        // Equal bounds are accepted: 1 to 1 passes, 2 to 1 is refused. Bounds that are not both
        // numbers are not put in order here.
        if (is_number(low) && is_number(high) && bp::compare(low, high, Py_GT))
            fail("GraphStructureError", bp::Message() << "Between filter requires low <= high, got "
                                                      << low << " > " << high);
    }
    if ((str_eq(func_name, "top_pct") || str_eq(func_name, "bottom_pct")) && n >= 2 &&
        bp::is_mapping(children[1])) {
        nb::object v = require_node_value(
            self, children[1], (bp::Message() << "Pct value for '" << func_name << "'").build());
        // The share is a fraction, not a percentage: 0.1 and 1.0 pass, while 0 and 10 are refused.
        if (is_number(v) &&
            (bp::compare(v, nb::float_(0.0), Py_LE) || bp::compare(v, nb::float_(1.0), Py_GT)))
            fail("GraphStructureError",
                 bp::Message() << func_name << " pct must be in (0.0, 1.0], got " << v);
    }
    if ((str_eq(func_name, "top_n") || str_eq(func_name, "bottom_n")) && n >= 2 &&
        bp::is_mapping(children[1])) {
        nb::object v = require_node_value(
            self, children[1], (bp::Message() << "N value for '" << func_name << "'").build());
        // A count must be positive whatever its literal type: a float leaf of
        // -2.0 is refused like the integer -2.
        if (!PyBool_Check(v.ptr()) && is_number(v) && bp::compare(v, nb::int_(0), Py_LE))
            fail("GraphStructureError",
                 bp::Message() << func_name << " n must be a positive integer, got " << v);
    }
}

// ---------------------------------------------------------------- the walk

void validate_node_value_type(nb::handle, nb::handle node_type, nb::handle value) {
    // Appends the record hint only for function nodes, where a whole vocabulary record may have
    // been given in place of the name.
    auto refuse = [&](const char* want, bool function = false) {
        bp::Message m;
        m << "Node value must be " << want << " for type '" << node_type << "', got "
          << value_type_name(value);
        if (function) say_record(m, value, "function", "ctx.vocabulary");
        fail("GraphStructureError", m);
    };
    if (str_eq(node_type, "rotation") || str_eq(node_type, "reduction") ||
        str_eq(node_type, "filtration")) {
        if (!PyUnicode_Check(value.ptr())) refuse("str", true);
    } else if (str_eq(node_type, "feature") || str_eq(node_type, "aggregation") ||
               str_eq(node_type, "string")) {
        if (!PyUnicode_Check(value.ptr())) refuse("str");
    } else if (str_eq(node_type, "float")) {
        // Types are matched strictly, with no conversion between numbers: a "float" node holding 1
        // is refused and needs 1.0, and an "int" node holding True is refused although bool is an
        // int to Python.
        if (!PyFloat_Check(value.ptr())) refuse("float");
    } else if (str_eq(node_type, "int")) {
        if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) refuse("int");
    } else if (str_eq(node_type, "bool")) {
        if (!PyBool_Check(value.ptr())) refuse("bool");
    } else if (str_eq(node_type, "list")) {
        if (!PyList_Check(value.ptr())) refuse("list");
    }
}

// Checks one node from the outside in: its keys, its name and value, the number and kind of its
// children, the root rule, and then each child by recursion. Later steps read keys without testing
// them again, so the order matters. has_filtration is a one-element list shared by the whole walk,
// which lets a deep node report back to validate.
void validate_node(nb::handle self, nb::handle node, nb::handle expression_type, bool is_root,
                   nb::handle has_filtration) {
    bp::RecursionGuard guard(" while validating an expression graph");
    auto gse = [](const bp::Message& m) { fail("GraphStructureError", m); };
    if (!has_key(node, "type")) gse(bp::Message() << "Node missing required key: type");
    if (!has_key(node, "node")) gse(bp::Message() << "Node missing required key: node");
    nb::object node_type = node["type"];
    if (!in_set("VALID_NODE_TYPES", node_type)) {
        bp::Message m;
        m << "Unknown node type: " << node_type;
        say_node_types(m, node_type);
        gse(m);
    }
    const bool is_function = in_set("FUNCTION_NODE_TYPES", node_type);
    const bool is_leaf = in_set("LEAF_NODE_TYPES", node_type);
    const bool has_children = has_key(node, "children");
    // A filtration may be written bare, as type "filtration" and node "filtration" without
    // children. It skips the arity and parameter checks, but its name still goes through
    // validate_function_name.
    const bool leaf_style = str_eq(node_type, "filtration") &&
                            str_eq(nb::object(node["node"]), "filtration") && !has_children;
    if (is_function && !has_children && !leaf_style) {
        bp::Message m;
        m << "Node missing required key: children";
        say_no_children(m, self, node_type, nb::object(node["node"]));
        gse(m);
    }
    if (is_leaf && has_children)
        gse(bp::Message() << "Leaf node type '" << node_type << "' must not have children");
    // "children" is an allowed key for function nodes alone; a further key, such as a misspelt
    // one, is refused instead of being ignored.
    const bool three = is_function && has_children;
    for (nb::handle key : node) {
        const bool ok =
            str_eq(key, "type") || str_eq(key, "node") || (three && str_eq(key, "children"));
        if (!ok) gse(bp::Message() << "Node has unexpected key: " << key);
    }
    nb::object value = node["node"];
    nb::object children = nb::list();
    if (has_children) {
        nb::object c = node["children"];
        // The list, its length and its elements are checked before the registry is asked, so the
        // code below can index children and read keys from each of them.
        if (!PyList_Check(c.ptr())) gse(bp::Message() << "Children must be a list");
        if (nb::len(c) == 0)
            gse(bp::Message() << "Function node '" << value << "' must have at least one child");
        for (nb::handle e : c)
            if (!bp::is_mapping(e)) gse(bp::Message() << "Each child must be a dict");
        children = c;
    }
    nb::object entry = nb::none();
    if (is_function) {
        // The value's type comes first, so that a record or a number given as a function name is
        // refused for its type and does not reach the registry as a name.
        validate_node_value_type(self, node_type, value);
        validate_function_name(self, node_type, value);
        if (!leaf_style) entry = self.attr("_registry").attr("get_entry")(value);
    }
    if (is_leaf) {
        // For a feature the name is looked up before the type is checked at the end of the branch.
        // An index such as 3 is therefore reported as an unknown feature with a hint, and not
        // merely as a value that is no str.
        if (str_eq(node_type, "feature")) {
            if (expr_is(expression_type, "FEATURE"))
                fail("ExpressionTypeError", bp::Message()
                                                << "Feature leaves not allowed in feature graphs "
                                                   "\xe2\x80\x94 use aggregation leaves");
            if ((expr_is(expression_type, "SIGNAL") || expr_is(expression_type, "STRATEGY") ||
                 expr_is(expression_type, "FACTOR")) &&
                !names_feature(self.attr("_feature_names"), value)) {
                bp::Message m;
                m << "Unknown feature: " << value;
                bp::say_did_you_mean(m, bp::close_names(value, self.attr("_feature_names")));
                say_record(m, value, "feature", "the vocabulary");
                // A feature given by its place in the vocabulary's list.
                if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))
                    m << ". A feature node's \"node\" is the feature's name, not its index: "
                         "each of ctx.vocabulary[\"features\"] has its \"name\", as "
                         "ctx.vocabulary[\"features\"][0][\"name\"]";
                fail("UnknownFeatureError", m);
            }
        } else if (str_eq(node_type, "aggregation")) {
            if ((expr_is(expression_type, "SIGNAL") || expr_is(expression_type, "STRATEGY") ||
                 expr_is(expression_type, "FEATURE") || expr_is(expression_type, "FACTOR")) &&
                !bp::contains(self.attr("_aggregation_names"), value))
                fail("UnknownAggregationError", bp::Message() << "Unknown aggregation: " << value);
        }
        validate_node_value_type(self, node_type, value);
    }
    if (is_function && !leaf_style && !entry.is_none()) {
        // The split keeps the order within each group, which is what lets validate_parameters
        // match by position. A child without a "type" goes to the data group and, if the counts
        // allow it, is refused when the walk reaches it.
        nb::list data, config;
        for (nb::handle c : children) {
            if (has_key(c, "type") && in_set("CONFIG_CHILD_TYPES", nb::object(c["type"])))
                config.append(c);
            else
                data.append(c);
        }
        validate_arity(self, entry, value, node_type, data, config);
        validate_parameters(self, entry, value, config);
        // Comes after the counts, so a reduction with the wrong number of inputs gets the arity
        // error, and this message is left for a right number with the wrong kind in first place.
        if (str_eq(node_type, "reduction") && nb::len(children) > 0 &&
            bp::is_mapping(children[0]) && !str_eq(get(children[0], "type", S("")), "filtration"))
            fail_reduction_input(entry, value);
        if (str_eq(node_type, "filtration"))
            validate_filtration_children_types(self, entry, value, children);
    }
    if (is_root)
        validate_root(self, node_type, expression_type, nb::bool_(is_function),
                      nb::bool_(leaf_style), nb::bool_(is_leaf));
    if (is_function && !leaf_style) {
        check_expression_type_node(self, node_type, value, expression_type, nb::bool_(is_root));
        if (str_eq(node_type, "filtration")) has_filtration[0] = nb::bool_(true);
    } else if (leaf_style) {
        check_expression_type_node(self, S("filtration"), value, expression_type,
                                   nb::bool_(is_root));
        // The bare form counts as a filtration for the strategy rule, just as one with children
        // does.
        has_filtration[0] = nb::bool_(true);
    }
    if (is_function && !leaf_style) {
        for (nb::handle c : children)
            validate_node(self, c, expression_type, false, has_filtration);
        // Runs after the children have been validated, so their types and values are known to fit
        // when the field, bounds and counts are read.
        if (str_eq(node_type, "filtration") && !entry.is_none())
            validate_filtration_field(self, value, children, entry);
    }
}

// Runs the checks from cheap to costly: size per distinct node, complexity, the walk, then the
// lookback. The first refusal ends it by exception. On success the caller gets back the graph it
// passed in, not the payload made from it.
nb::object validate(nb::handle self, nb::handle graph, nb::handle expression_type) {
    GraphPayload sized = graph_payload_sized(graph);
    nb::object payload = sized.payload;
    nb::object cfg = self.attr("_config");
    // Counted per distinct node before anything walks the payload path by
    // path: a graph over the limit is refused at the cost of its distinct
    // nodes, however many paths its shared nodes make.
    nb::object tree_count = nb::steal(PyLong_FromUnsignedLongLong(sized.node_count));
    // A null result means the int could not be created; the Python error already set is then
    // raised as it is.
    if (!tree_count.is_valid()) throw nb::python_error();
    if (bp::compare(tree_count, cfg.attr("max_node_count"), Py_GT))
        fail("GraphStructureError",
             bp::Message() << "Node count " << (sized.saturated ? "over " : "") << tree_count
                           << " exceeds limit " << cfg.attr("max_node_count"));
    nb::object measure = mod("measure_graph_complexity"), count, depth;
    // If the module still holds the function it imported, the count is done directly in C++. If it
    // was replaced from Python, the replacement is called and its node_count and depth are the
    // ones compared.
    if (own_measure.is(measure)) {
        // The package's own measure in place: its numbers, without its record.
        const bp::GraphComplexityCounts c = bp::graph_complexity(payload);
        count = nb::steal(PyLong_FromSize_t(c.node_count));
        depth = nb::steal(PyLong_FromSize_t(c.depth));
        if (!count.is_valid() || !depth.is_valid()) throw nb::python_error();
    } else {
        nb::object complexity = measure(payload);
        count = complexity.attr("node_count");
        depth = complexity.attr("depth");
    }
    // Tested again because a replaced measure may count differently from the tree count above.
    if (bp::compare(count, cfg.attr("max_node_count"), Py_GT))
        fail("GraphStructureError", bp::Message() << "Node count " << count << " exceeds limit "
                                                  << cfg.attr("max_node_count"));
    if (bp::compare(depth, cfg.attr("max_depth"), Py_GT))
        fail("GraphStructureError", bp::Message() << "Graph depth " << depth << " exceeds limit "
                                                  << cfg.attr("max_depth"));
    nb::list has_filtration;
    has_filtration.append(nb::bool_(false));
    validate_node(self, payload, expression_type, true, has_filtration);
    // Can only be answered after the whole walk, since the filtration may sit in the last branch
    // visited.
    if (expr_is(expression_type, "STRATEGY") && !bp::truthy(has_filtration[0]))
        fail("ExpressionTypeError",
             bp::Message() << "strategy graphs must contain at least one filtration node");
    // Comes last because it reads windows as plain integers, which validate_node has by now made
    // sure of for registered functions.
    validate_lookback(self, payload, expression_type);
    return nb::borrow(graph);
}

nb::object make_set(std::initializer_list<const char*> items) {
    nb::object s = nb::steal(PySet_New(nullptr));
    // PySet_Add takes a reference of its own, so the temporary string may go at the end of the
    // statement. Duplicates in the list collapse into one member.
    for (const char* i : items) PySet_Add(s.ptr(), S(i).ptr());
    return s;
}

nb::list make_list(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* i : items) l.append(S(i));
    return l;
}

}  // namespace

BRINDLECAP_MODULE(dagaudit, m) {
    g_module = m.ptr();
    m.attr("Mapping") = bp::import_from("collections.abc", "Mapping");
    m.attr("FunctionGraphNode") =
        bp::import_from("brindlecap.functions._typed_shapes", "FunctionGraphNode");
    m.attr("FiltrationFieldSchema") =
        bp::import_from("brindlecap.functions.sievetrial", "FiltrationFieldSchema");
    m.attr("EraConfig") = bp::import_from("brindlecap.epochspec", "EraConfig");
    m.attr("ExpressionType") =
        bp::import_from("brindlecap.simulator_engine._types", "ExpressionType");
    m.attr("ExpressionTypeError") =
        bp::import_from("brindlecap.simulator_engine._types", "ExpressionTypeError");
    m.attr("ParamProtocol") =
        bp::import_from("brindlecap.simulator_engine._ledgercontracts", "ParamProtocol");
    m.attr("measure_graph_complexity") =
        bp::import_from("brindlecap._graph_complexity", "measure_graph_complexity");
    // Remembers the function as imported, which is what validate compares with the module's
    // attribute to notice a replacement. It has to follow the import above.
    own_measure.hold(m.attr("measure_graph_complexity"));

    nb::handle exc = PyExc_Exception;
    // Unknown functions and wrong arity derive from GraphStructureError, so a handler for that
    // class catches them too. Unknown features and aggregations, window ranges and lookback derive
    // from Exception directly and have to be caught by their own names.
    nb::object gse = bp::make_exception_class(m, "GraphStructureError", exc);
    m.attr("GraphStructureError") = gse;
    m.attr("UnknownFunctionError") = bp::make_exception_class(m, "UnknownFunctionError", gse);
    m.attr("UnknownFeatureError") = bp::make_exception_class(m, "UnknownFeatureError", exc);
    m.attr("ArityError") = bp::make_exception_class(m, "ArityError", gse);
    m.attr("WindowRangeError") = bp::make_exception_class(m, "WindowRangeError", exc);
    m.attr("LookbackExceededError") = bp::make_exception_class(m, "LookbackExceededError", exc);
    m.attr("UnknownAggregationError") = bp::make_exception_class(m, "UnknownAggregationError", exc);

    // The function and leaf sets divide these ten names between them, and the parameter types are
    // the leaves without "feature" and "aggregation". A new node type has to be added here, in one
    // of the two sets, in node_type_names and in validate_node_value_type, and a parameter type in
    // is_config_type as well.
    m.attr("VALID_NODE_TYPES") =
        make_set({"rotation", "reduction", "filtration", "feature", "aggregation", "float", "int",
                  "string", "bool", "list"});
    m.attr("FUNCTION_NODE_TYPES") = make_set({"rotation", "reduction", "filtration"});
    m.attr("LEAF_NODE_TYPES") =
        make_set({"feature", "aggregation", "float", "int", "string", "bool", "list"});
    m.attr("CONFIG_CHILD_TYPES") = make_set({"float", "int", "string", "bool", "list"});
    m.attr("DATA_CHILD_TYPES") =
        make_set({"rotation", "feature", "aggregation", "reduction", "filtration"});
    nb::dict ops;
    // A function and not a shared list, so that "numeric" and "date" each get a list of their own
    // and changing one leaves the other alone.
    auto numeric_ops = [] {
        return make_list({"gt", "gte", "lt", "lte", "eq", "neq", "between", "top_pct", "bottom_pct",
                          "top_n", "bottom_n"});
    };
    ops["numeric"] = numeric_ops();
    ops["date"] = numeric_ops();
    ops["list_str"] = make_list({"in_"});
    ops["categorical"] = make_list({"eq", "neq", "in_"});
    ops["boolean"] = make_list({"eq", "neq"});
    // The names must be those the registry gives its filtration functions, since
    // validate_filtration_field looks for the function's name in these lists.
    m.attr("FIELD_TYPE_OPERATORS") = ops;
    nb::dict type_map;
    type_map["float"] = "numeric";
    type_map["int"] = "numeric";
    type_map["List[str]"] = "list_str";
    type_map["bool"] = "boolean";
    type_map["str"] = "categorical";
    m.attr("_TYPE_MAP") = type_map;
    // Numeric is the one type left out, so it alone can receive the is_ and os_ prefixes.
    m.attr("_NON_EPOCH_TYPES") = make_set({"list_str", "boolean", "categorical", "date"});
    m.attr("_PER_COLUMN_STATS") = make_set({"sharpe", "returns", "turnover", "drawdown"});
    m.attr("_METADATA_KEYWORDS") = nb::make_tuple("complexity", "count", "num_", "n_");
    m.attr("VALID_ROTATION_FAMILIES") =
        make_set({"numerical", "latitudinal", "longitudinal", "collection", "comparison", "event"});

    {
        nb::handle scope = bp::scope_named(m, "ValidatorConfig");
        nb::dict ns;
        ns["__init__"] =
            bp::method_in(scope, "__init__", &config_init, nb::arg("epochspec").none(),
                          nb::arg("backtest_schema").none(), nb::arg("column_labels").none());
        m.attr("ValidatorConfig") = bp::make_class(m, "ValidatorConfig", nb::tuple(), ns);
    }
    {
        nb::handle scope = bp::scope_named(m, "SimulatorGraphValidator");
        nb::dict ns;
        // Lets None through the binding, so that the functions answer it with their own messages,
        // as validator_init does for a missing registry.
        auto a = [](const char* n) { return nb::arg(n).none(); };
        ns["__init__"] = bp::method_in(scope, "__init__", &validator_init, a("registry"),
                                       a("feature_names"), a("aggregation_names"), a("config"));
        // The C++ functions call one another directly and not through these attributes. Overriding
        // an underscored method in a Python subclass therefore does not change what validate does.
        ns["validate"] =
            bp::method_in(scope, "validate", &validate, a("graph"), a("expression_type"));
        ns["_require_node_value"] = bp::method_in(scope, "_require_node_value", &require_node_value,
                                                  a("node"), a("context"));
        ns["_validate_node"] = bp::method_in(
            scope, "_validate_node",
            [](nb::handle self, nb::handle node, nb::handle et, nb::handle is_root, nb::handle hf) {
                // validate_node takes a C++ bool for the root flag, so this wrapper applies
                // Python's truth test first: 1 or a non-empty list counts as true.
                validate_node(self, node, et, bp::truthy(is_root), hf);
            },
            a("node"), a("expression_type"), a("is_root"), a("has_filtration"));
        ns["_validate_node_value_type"] =
            bp::method_in(scope, "_validate_node_value_type", &validate_node_value_type,
                          a("node_type"), a("node_value"));
        ns["_validate_function_name"] =
            bp::method_in(scope, "_validate_function_name", &validate_function_name, a("node_type"),
                          a("func_name"));
        ns["_validate_arity"] =
            bp::method_in(scope, "_validate_arity", &validate_arity, a("entry"), a("func_name"),
                          a("node_type"), a("data_children"), a("config_children"));
        ns["_validate_parameters"] =
            bp::method_in(scope, "_validate_parameters", &validate_parameters, a("entry"),
                          a("func_name"), a("config_children"));
        ns["_validate_filtration_children_types"] = bp::method_in(
            scope, "_validate_filtration_children_types", &validate_filtration_children_types,
            a("entry"), a("func_name"), a("children"));
        ns["_check_expression_type_node"] =
            bp::method_in(scope, "_check_expression_type_node", &check_expression_type_node,
                          a("node_type"), a("func_name"), a("expression_type"), a("is_root"));
        ns["_validate_root"] = bp::method_in(scope, "_validate_root", &validate_root,
                                             a("node_type"), a("expression_type"), a("is_function"),
                                             a("is_filtration_leaf_style"), a("is_leaf"));
        ns["_compute_lookback"] =
            bp::method_in(scope, "_compute_lookback", &compute_lookback, a("node"));
        ns["_collect_reduction_windows"] = bp::method_in(scope, "_collect_reduction_windows",
                                                         &collect_reduction_windows, a("node"));
        ns["_validate_lookback"] = bp::method_in(scope, "_validate_lookback", &validate_lookback,
                                                 a("graph"), a("expression_type"));
        ns["_validate_filtration_field"] =
            bp::method_in(scope, "_validate_filtration_field", &validate_filtration_field,
                          a("func_name"), a("children"), a("entry"));
        m.attr("SimulatorGraphValidator") =
            bp::make_class(m, "SimulatorGraphValidator", nb::tuple(), ns);
    }
    // The payload builder and the field table work without a validator object, so they are module
    // functions; both are the same code the validator itself runs.
    m.def("_validator_graph_payload", &graph_payload, nb::arg("node").none());
    m.def("build_filtration_field_schema", &build_field_schema, nb::arg("backtest_schema").none(),
          nb::arg("column_labels").none());
}
