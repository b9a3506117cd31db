// Graph access for the evaluator: node accessors, parameter schemas, node
// identities and per-graph caches, warm-up rows, filter trees and stage data.
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "brindlecap/py/graphwalk.hpp"
#include "brindlecap/py/numpy.hpp"
#include "common.hpp"

namespace formulacalc {

// A value that is not a string compares as unequal without raising, so callers can test a node's
// type or value before knowing what it is. Subclasses of str are accepted; `s` is expected to be
// ASCII.
bool str_eq(nb::handle v, const char* s) {
    if (!PyUnicode_Check(v.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(v.ptr(), s) == 0;
}

nb::object child_path(nb::handle path, Py_ssize_t i) {
    // Paths are ASCII ("root.c0.c2"): written straight into a new str, as the
    // interpreter's formatting would only print the index through the C
    // library's printf.
    PyObject* p = path.ptr();
    // Only an exact str takes the byte copy, since a subclass may print itself differently. ASCII
    // text stores one byte per character, so its length in characters is also its length in bytes.
    if (PyUnicode_CheckExact(p) && PyUnicode_IS_ASCII(p)) {
        // The longest signed 64-bit number takes 20 characters with its sign, so 24 leave room and
        // the conversion result needs no error check.
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, i);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p), nd = written.ptr - digits;
        // A maximum character of 127 asks for an ASCII string, whose data can be filled in
        // directly while nobody else holds it. "root.c0" with index 2 needs 7 + 2 + 1 = 10
        // characters and becomes "root.c0.c2".
        PyObject* out = PyUnicode_New(n + 2 + nd, 127);
        if (!out) throw nb::python_error();
        char* d = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out));
        std::memcpy(d, PyUnicode_1BYTE_DATA(p), (std::size_t)n);
        d[n] = '.';
        d[n + 1] = 'c';
        std::memcpy(d + n + 2, digits, (std::size_t)nd);
        return nb::steal(out);
    }
    // Reached by exact strings holding characters outside ASCII, for which copying single bytes
    // would be wrong.
    if (PyUnicode_CheckExact(path.ptr())) {
        PyObject* p = PyUnicode_FromFormat("%U.c%zd", path.ptr(), i);
        if (!p) throw nb::python_error();
        return nb::steal(p);
    }
    return bp::Message().str(path).lit(".c").num(i).build();
}

// `args` must be a tuple. An invalid handle for `kwargs` means no keywords at all, which is
// different from passing None.
nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs) {
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Calls `fn` with up to four positional arguments and the entries of `kwargs` as keywords, without
// letting the callee get hold of the caller's dict.
nb::object call_with_keywords_of(nb::handle fn, std::initializer_list<nb::handle> args,
                                 nb::handle kwargs) {
    constexpr std::size_t kMax = 4;
    if (args.size() > kMax)
        bp::raise(bp::RuntimeError(), "a call with more arguments than it was written for");
    PyObject* stack[kMax];
    std::size_t n = 0;
    for (nb::handle a : args) stack[n++] = a.ptr();
    PyObject* r = nullptr;
    // A callee with vectorcall support receives the keywords as separate names and values. The
    // other route may hand the dict itself to the callee, so it gets a copy that can be changed
    // without effect on the caller.
    if (PyDict_CheckExact(kwargs.ptr()) && PyVectorcall_Function(fn.ptr())) {
        r = PyObject_VectorcallDict(fn.ptr(), stack, n, kwargs.ptr());
    } else {
        nb::object pos = nb::steal(PyTuple_New((Py_ssize_t)n));
        if (!pos.is_valid()) throw nb::python_error();
        for (std::size_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(pos.ptr(), (Py_ssize_t)i, Py_NewRef(stack[i]));
        r = PyObject_Call(fn.ptr(), pos.ptr(), bp::dict_copy(kwargs).ptr());
    }
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Builds the name tuple that call_kw expects. Each call makes another tuple that is not released,
// so a call site should build its tuple once and keep it.
nb::handle keyword_names(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    // release() gives up ownership of the new name because PyTuple_SET_ITEM takes that reference
    // over; without it the name would be released twice.
    for (const char* n : names) PyTuple_SET_ITEM(t, i++, name_of(n).release().ptr());
    return t;  // kept for the life of the process
}

// The last arguments are the keyword values, in the order of `names`. Everything before them is
// positional.
nb::object call_kw(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle names) {
    constexpr std::size_t kMax = 8;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(names.ptr());
    // The second test also protects the subtraction below: more names than arguments would wrap
    // the unsigned positional count.
    if (args.size() > kMax || nkw > (Py_ssize_t)args.size())
        bp::raise(bp::RuntimeError(), "a call with more arguments than it was written for");
    // One free slot before the arguments lets the callee prepend its self.
    PyObject* stack[kMax + 1];
    std::size_t i = 1;
    for (nb::handle a : args) stack[i++] = a.ptr();
    // Three arguments with one name give npos = 2, so the third value is passed under that name.
    // The offset flag tells the callee that it may use the slot before the first argument during
    // the call.
    const std::size_t npos = args.size() - (std::size_t)nkw;
    PyObject* r = PyObject_Vectorcall(fn.ptr(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      names.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// An absent key gives an invalid object, whereas a stored None gives a valid one, and callers use
// that difference. `d` has to be a real dict, because the C call does no lookup through Python
// methods.
nb::object dict_get(nb::handle d, nb::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        // The lookup returns null both for a missing key and for a failure such as an unhashable
        // key, and only the error indicator separates the two.
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return nb::borrow(v);
}

Py_ssize_t len_of(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// ---------------------------------------------------------------- accessors

nb::object require_instance(nb::handle node, nb::handle path) {
    if (!bp::is_instance(node, mod(S("FunctionGraphNode")))) {
        bp::raise(mod(S("SchemaError")), bp::Message() << "Graph node '" << path
                                                       << "' must be FunctionGraphNode; got "
                                                       << bp::type_name_of(node));
    }
    return nb::borrow(node);
}

void require_instance(nb::handle node, const char* path) {
    // The usual node is the class itself: its test needs no path text.
    if (Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject*>(mod(S("FunctionGraphNode")).ptr()))
        return;
    require_instance(node, name_of(path));
}

bool has_field(nb::handle node, nb::handle key) {
    require_instance(node, "field-check");
    return bp::optional_attr(node, key).is_valid();
}

nb::object require_field(nb::handle node, nb::handle key, nb::handle path) {
    // The value the presence test found is the field's value: one lookup.
    require_instance(node, "field-check");
    // A field that holds None is still present; only a missing attribute gives an invalid object
    // and leads to the error.
    nb::object value = bp::optional_attr(node, key);
    if (!value.is_valid()) {
        bp::raise(mod(S("EvaluationError")),
                  bp::Message() << "Graph node '" << path << "' missing required key: " << key);
    }
    return value;
}

nb::object require_type(nb::handle node, nb::handle path) {
    return require_field(node, S("type"), path);
}
// A node's value sits in the attribute "node". It is the operator name for a rotation, the feature
// name for a leaf and the literal itself for a parameter such as an int.
nb::object require_value(nb::handle node, nb::handle path) {
    return require_field(node, S("node"), path);
}

nb::object graph_children(nb::handle node) {
    require_instance(node, "children");
    nb::object c = node.attr(S("children"));
    // Children that are None or empty become a fresh empty list, so callers can loop without a
    // test. Otherwise the node's own container is returned, not a copy, and changing it changes
    // the graph.
    if (bp::truthy(c)) return c;
    return nb::list();
}

nb::dict graph_config_dict(nb::handle node) {
    require_instance(node, "config");
    nb::object c = node.attr(S("config"));
    if (c.is_none()) return nb::dict();
    // The copy lets a caller edit the settings without changing the node.
    return bp::dict_copy(c);
}

// ---------------------------------------------------------------- caches and identities

nb::object cache_get(nb::handle graph, nb::handle key) {
    require_instance(graph, "cache");
    return bp::getattr_or(graph, key, nb::none());
}

void cache_set(nb::handle graph, nb::handle key, nb::handle value) {
    require_instance(graph, "cache");
    if (PyObject_SetAttr(graph.ptr(), key.ptr(), value.ptr()) != 0) {
        // A node that refuses the attribute just goes without a cache, and the value is computed
        // again on the next request. Other errors are passed on.
        if (PyErr_ExceptionMatches(PyExc_AttributeError) ||
            PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return;
        }
        throw nb::python_error();
    }
}

namespace {

void identities_walk(nb::handle node, nb::handle path, nb::dict& out) {
    bp::RecursionGuard guard(" while walking an expression graph");
    // Entries are keyed by path, so a node shared by two parents appears once per path. A rank
    // over the leaf "close" gives "root" with the rank's name and "root.c0" with "close". A parent
    // is entered before its children.
    out[path] = require_value(node, path);
    nb::object kids = graph_children(node);
    Py_ssize_t i = 0;
    for (nb::handle child : kids) identities_walk(child, child_path(path, i++), out);
}

}  // namespace

// The cached dict itself is returned, so a caller that edits it changes what later calls see.
// After a structural change to the graph, invalidate_caches has to run or the old paths remain.
nb::object generate_node_identities(nb::handle graph) {
    nb::object cached = cache_get(graph, S("_node_identities"));
    if (!cached.is_none()) return cached;
    nb::dict out;
    identities_walk(graph, S("root"), out);
    cache_set(graph, S("_node_identities"), out);
    return out;
}

// Clearing is the same whichever parent reaches a node, so each distinct node
// is cleared once; a graph that contains itself is cleared all the same.
void invalidate_caches(nb::handle graph) {
    // Anything that is not a graph node is ignored without an error, and so are such children
    // below.
    if (!bp::is_instance(graph, mod(S("FunctionGraphNode")))) return;
    bp::walk_distinct(
        graph,
        [](nb::handle node) {
            // None is what cache_get reads as an empty slot, so the next request builds the value
            // again.
            nb::setattr(node, "_collect_nodes_cache", nb::none());
            nb::setattr(node, "_node_identities", nb::none());
        },
        [](nb::handle node) {
            std::vector<nb::object> kids;
            for (nb::handle child : graph_children(node))
                if (bp::is_instance(child, mod(S("FunctionGraphNode"))))
                    kids.push_back(nb::borrow(child));
            return kids;
        },
        [](nb::handle, const std::vector<nb::object>&) {}, [](nb::handle) {});
}

// Every walk of the evaluator follows the graph path by path; a graph that
// contains itself has no end, so it is refused before any of them starts.
// Nodes of another kind are left to the walks, which name them with a path.
void refuse_self_containing(nb::handle graph) {
    nb::object cls = mod(S("FunctionGraphNode"));
    bp::walk_distinct(
        graph, [](nb::handle) {},
        [&](nb::handle node) {
            std::vector<nb::object> kids;
            // A value of another kind ends its branch with no children and no error.
            if (!bp::is_instance(node, cls)) return kids;
            nb::object children = bp::getattr_or(node, S("children"), nb::none());
            if (PyList_Check(children.ptr()) || PyTuple_Check(children.ptr())) {
                // The tuple holds its own references to the children, so the loop does not depend
                // on the node's list staying unchanged.
                nb::object snapshot = nb::steal(PySequence_Tuple(children.ptr()));
                if (!snapshot.is_valid()) throw nb::python_error();
                for (nb::handle c : snapshot) kids.push_back(nb::borrow(c));
            }
            return kids;
        },
        [](nb::handle, const std::vector<nb::object>&) {},
        [](nb::handle node) {
            // Being shared is allowed: a node under two parents is not its own descendant. Only a
            // path that leads from a node back to itself ends here.
            bp::raise(mod(S("EvaluationError")), bp::Message()
                                                     << "Graph contains itself: node '"
                                                     << bp::getattr_or(node, S("node"), nb::none())
                                                     << "' is its own descendant");
        });
}

namespace {

using Seen = std::unordered_map<PyObject*, nb::object>;

// Reads every distinct node as a walk of every path would, left to right and
// a node before its children, so a malformed node fails at the same path.
void check_annotatable(nb::handle node, nb::handle path, Seen& seen) {
    bp::RecursionGuard guard(" while annotating an expression graph");
    // The map keeps a reference to the node, so its address cannot be reused by another object
    // while it serves as a key. A failed insert means that the node was already visited.
    if (!seen.emplace(node.ptr(), nb::borrow(node)).second) return;
    require_type(node, path);
    nb::object kids = graph_children(node);
    Py_ssize_t i = 0;
    for (nb::handle child : kids) check_annotatable(child, child_path(path, i++), seen);
}

// Walked path by path, a node that several parents share would keep the
// last path that reaches it. That is the first path a walk from the right
// (children right to left) reaches, so each distinct node is keyed once.
void annotate_from_the_right(nb::handle node, nb::handle path, Seen& seen) {
    bp::RecursionGuard guard(" while annotating an expression graph");
    if (!seen.emplace(node.ptr(), nb::borrow(node)).second) return;
    nb::object t = require_type(node, path);
    // Only operators get a state identity; leaves and parameters are walked but left unmarked.
    if (str_eq(t, "rotation") || str_eq(t, "reduction"))
        cache_set(node, S("_state_identity"), path);
    // Copying into a list gives indexed access for the backward loop, whatever container the node
    // uses. For a root whose two children are the same node, index 1 comes first, so that node is
    // keyed "root.c1" and the visit at index 0 does nothing.
    nb::list kids = to_list(graph_children(node));
    for (Py_ssize_t i = nb::len(kids) - 1; i >= 0; --i)
        annotate_from_the_right(kids[i], child_path(path, i), seen);
}

}  // namespace

void annotate_state_identities(nb::handle node, nb::handle path) {
    Seen checked, keyed;
    // Checking the whole graph first means that a malformed node raises before any identity is
    // written. Each pass needs its own map, because a shared one would make the second pass skip
    // every node.
    check_annotatable(node, path, checked);
    annotate_from_the_right(node, path, keyed);
}

// ---------------------------------------------------------------- parameter schemas

namespace {

// Only a tuple of two counts as a name with its constraint; a list of two items does not.
bool is_pair(nb::handle item) {
    return PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2;
}
bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }

}  // namespace

// A dict is returned as it is, and looping over it would give names alone. schema_item_list
// therefore turns a dict into its items before it gets here.
nb::object iter_schema_items(nb::handle schema) {
    if (schema.is_none()) return nb::tuple();
    return nb::borrow(schema);
}

namespace {

nb::object fallback_name(Py_ssize_t idx) { return bp::Message().lit("param_").num(idx).build(); }

// The name and type of a schema item. An item without a name is named by
// `fallback`, or, when that is not given, "param_" and its index `idx`,
// made only then.
std::pair<nb::object, nb::object> name_and_type(nb::handle item, nb::handle fallback,
                                                Py_ssize_t idx) {
    // Only an absent name is replaced. A name that is present but None or empty is kept, and the
    // functions that build name lists skip it.
    auto or_fallback = [&](nb::object name) {
        if (name.is_valid()) return name;
        return fallback.is_valid() ? nb::borrow(fallback) : fallback_name(idx);
    };
    nb::object name, type;
    // Three spellings end in the same kind of result. ("window", "int") and ("window", {"type":
    // "int"}) both give "window" and "int", while a bare {"type": "int"} at index 2 gives
    // "param_2" and "int".
    if (is_pair(item)) {
        name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::handle c = PyTuple_GET_ITEM(item.ptr(), 1);
        if (is_dict(c)) {
            type = dict_get(c, S("type"));
            if (!type.is_valid()) type = nb::none();
        } else if (PyUnicode_Check(c.ptr())) {
            type = nb::borrow(c);
        } else {
            type = bp::getattr_or(c, S("type"), nb::none());
        }
    } else if (is_dict(item)) {
        name = or_fallback(dict_get(item, S("name")));
        type = dict_get(item, S("type"));
        if (!type.is_valid()) type = nb::none();
    } else {
        name = or_fallback(bp::optional_attr(item, S("name")));
        type = bp::getattr_or(item, S("type"), nb::none());
    }
    return {std::move(name), std::move(type)};
}

}  // namespace

nb::object schema_param_name_and_type(nb::handle item, nb::handle fallback_name) {
    // The binding's default fallback is None, which is a valid handle, so an unnamed item gets the
    // name None. The index 0 passed here would matter only for an invalid handle.
    auto [name, type] = name_and_type(item, fallback_name, 0);
    return nb::make_tuple(name, type);
}

// For a name and constraint pair this is the second part. Any other item carries its own
// constraint and is returned whole.
nb::object schema_param_constraint(nb::handle item) {
    if (is_pair(item)) return nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
    return nb::borrow(item);
}

bool schema_param_has_default(nb::handle constraint) {
    // The key alone decides, so a default of None still counts as a default.
    if (is_dict(constraint)) return bp::contains(constraint, S("default"));
    // Any failure to read it counts as no default. The optional lookup tells
    // a missing attribute without raising, as most constraints lack one.
    try {
        return bp::optional_attr(constraint, S("default")).is_valid();
    } catch (nb::python_error&) {
        return false;
    }
}

bool schema_param_required(nb::handle constraint) {
    nb::object r;
    if (is_dict(constraint)) {
        r = dict_get(constraint, S("required"));
        if (!r.is_valid()) r = nb::none();
    } else {
        r = bp::getattr_or(constraint, S("required"), nb::none());
    }
    // Only the objects True and False settle the question; None, 1 or "yes" are treated as not
    // stated. Then a parameter is required when it has no default: {"type": "int"} is required,
    // {"type": "int", "default": 20} is not.
    if (r.ptr() == Py_True) return true;
    if (r.ptr() == Py_False) return false;
    return !schema_param_has_default(constraint);
}

namespace {

nb::list schema_item_list(nb::handle entry) {
    nb::object schema = bp::getattr_or(entry, S("param_schema"), nb::none());
    // items() yields two-element tuples, which is_pair recognises, so a dict schema and a list of
    // pairs take the same route afterwards.
    if (is_dict(schema)) return to_list(schema.attr(S("items"))());
    return to_list(iter_schema_items(schema));
}

}  // namespace

nb::object config_param_names(nb::handle entry) {
    nb::list items = schema_item_list(entry);
    nb::list out;
    nb::object child_types = mod(S("_CONFIG_CHILD_TYPES"));
    Py_ssize_t idx = 0;
    for (nb::handle item : items) {
        // The index advances for every item, including those left out below, so a generated name
        // such as "param_2" gives the position in the schema.
        auto [name, type] = name_and_type(item, nb::handle(), idx++);
        if (bp::contains(child_types, type) && bp::truthy(name)) out.append(bp::str_of(name));
    }
    return out;
}

nb::object required_config_param_names(nb::handle entry) {
    nb::list items = schema_item_list(entry);
    nb::list out;
    Py_ssize_t idx = 0;
    for (nb::handle item : items) {
        auto [name, type] = name_and_type(item, nb::handle(), idx++);
        // This list is wider than that of config_param_names: it leaves out only "data" and
        // unnamed items, so a required parameter with an unlisted type, or none, is included.
        if (str_eq(type, "data") || !bp::truthy(name)) continue;
        if (schema_param_required(schema_param_constraint(item))) out.append(bp::str_of(name));
    }
    return out;
}

// ---------------------------------------------------------------- warm-up rows

namespace {

// A value computed once per distinct node of one walk; the node is held, so
// its address stays its own while it is a key.
template <class V>
struct NodeMemo {
    std::unordered_map<PyObject*, std::pair<nb::object, V>> seen;
    // A null pointer means not computed yet, so a stored value of 0 still counts as known.
    const V* find(nb::handle node) const {
        auto it = seen.find(node.ptr());
        return it == seen.end() ? nullptr : &it->second.second;
    }
    const V& keep(nb::handle node, V value) {
        return seen.insert_or_assign(node.ptr(), std::make_pair(nb::borrow(node), std::move(value)))
            .first->second.second;
    }
};

long long size_warmup(nb::handle node, nb::handle registry, nb::handle path,
                      NodeMemo<long long>& memo);

// The warm-up of a node depends on its subtree alone (the path only names it
// in errors): a node shared by several parents is sized once.
long long warmup_rows(nb::handle node, nb::handle registry, nb::handle path,
                      NodeMemo<long long>& memo) {
    if (const long long* known = memo.find(node)) return *known;
    return memo.keep(node, size_warmup(node, registry, path, memo));
}

// Works in two passes. The first sizes the children; the second, reached only by stateful
// operators, looks for the window among the int children. Any other node needs as many rows as its
// most demanding child.
long long size_warmup(nb::handle node, nb::handle registry, nb::handle path,
                      NodeMemo<long long>& memo) {
    bp::RecursionGuard guard(" while sizing the warm-up of an expression graph");
    nb::object kids = graph_children(node);
    struct Kept {
        nb::object child, path;
        long long warmup;
    };
    std::vector<Kept> kept;
    std::vector<nb::object> paths;  // the children's paths, for the second pass
    Py_ssize_t i = 0;
    for (nb::handle child : kids) {
        nb::object cp = child_path(path, i++);
        paths.push_back(cp);
        nb::object ct = require_type(child, cp);
        // These parameter children have no warm-up of their own, so they are not sized. Their
        // paths are still recorded, because the second pass goes over the same positions again.
        if (str_eq(ct, "int") || str_eq(ct, "float") || str_eq(ct, "string")) continue;
        kept.push_back({nb::borrow(child), cp, warmup_rows(child, registry, cp, memo)});
    }
    long long children_max = 0;
    for (auto& k : kept) children_max = std::max(children_max, k.warmup);
    nb::object gt = require_type(node, path);
    const bool rotation = str_eq(gt, "rotation"), reduction = str_eq(gt, "reduction");
    if (!rotation && !reduction) return children_max;
    // Without a registry, or for an operator it does not know or does not mark as stateful, the
    // node adds no rows and passes on the largest child value.
    if (registry.is_none()) return children_max;
    nb::object name = require_value(node, path);
    if (!bp::truthy(registry.attr(S("has"))(name))) return children_max;
    nb::object entry = registry.attr(S("get_entry"))(name);
    if (!bp::truthy(bp::getattr_or(entry, S("stateful"), nb::bool_(false)))) return children_max;
    long long window = 0;
    i = 0;
    nb::object int_fn = bp::builtin("int");
    for (nb::handle child : kids) {
        // A child list that grew meanwhile gets paths of its own.
        nb::object cp = i < (Py_ssize_t)paths.size() ? paths[(std::size_t)i] : child_path(path, i);
        ++i;
        if (!str_eq(require_type(child, cp), "int")) continue;
        nb::object v = require_value(child, cp);
        PyObject* r = PyObject_CallOneArg(int_fn.ptr(), v.ptr());
        if (!r) {
            // An int child whose value cannot be turned into an integer is skipped rather than
            // failing the whole count. Errors of other kinds are passed on.
            if (PyErr_ExceptionMatches(PyExc_TypeError) ||
                PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                continue;
            }
            throw nb::python_error();
        }
        nb::object iv = nb::steal(r);
        int overflow = 0;
        long long w = PyLong_AsLongLongAndOverflow(iv.ptr(), &overflow);
        // A window too large for a long long is taken as 2^62, and one too far below zero as 0,
        // which the maximum below then ignores.
        if (overflow > 0) w = (1LL << 62);
        if (overflow < 0) w = 0;
        // The largest int child is used, so 20 and 5 give 20 in either order. The longitudinal
        // fast path differs in that it reads the first one.
        window = std::max(window, w);
    }
    // Also covers an operator without any int child, whose window is still 0 here.
    if (window <= 1) return children_max;
    long long own = window - 1;
    // A reduction counts only its own window, and the rows of its children are not added.
    if (reduction) return own;
    long long best = 0;
    // Only rotation children stack their warm-up onto this one. A window of 2 over a window of 3
    // over a leaf gives 2 rows for the inner node and 2 + 1 = 3 for the outer.
    for (auto& k : kept)
        if (str_eq(require_type(k.child, k.path), "rotation")) best = std::max(best, k.warmup);
    return best + own;
}

}  // namespace

long long compute_graph_warmup_rows(nb::handle node, nb::handle registry, nb::handle path) {
    // The memo lasts for one call, so a later call sees any change made to the graph or the
    // registry.
    NodeMemo<long long> memo;
    return warmup_rows(node, registry, path, memo);
}

// Reads "count" from the instance's state: {"count": 7} gives 7. No state, an empty one, one
// without the key, or a count that int() refuses gives 0. An error from get_state itself is not
// caught.
long long warmup_count_for_instance(nb::handle instance) {
    nb::object state = instance.attr(S("get_state"))();
    if (state.is_none()) state = nb::dict();
    if (!bp::truthy(state)) return 0;
    PyObject* get = PyObject_GetAttrString(state.ptr(), "get");
    // Clears the pending error and returns true when it only means that the state has no usable
    // count. It has to run right after the failed call, while that error is still set.
    auto absorb = []() -> bool {
        if (PyErr_ExceptionMatches(PyExc_AttributeError) ||
            PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return true;
        }
        return false;
    };
    if (!get) {
        if (absorb()) return 0;
        throw nb::python_error();
    }
    nb::object getter = nb::steal(get);
    nb::object zero = nb::int_(0);
    PyObject* c = PyObject_CallFunctionObjArgs(getter.ptr(), S("count").ptr(), zero.ptr(), nullptr);
    if (!c) {
        if (absorb()) return 0;
        throw nb::python_error();
    }
    nb::object count = nb::steal(c);
    PyObject* iv = PyObject_CallOneArg(bp::builtin("int").ptr(), count.ptr());
    if (!iv) {
        if (absorb()) return 0;
        throw nb::python_error();
    }
    nb::object ival = nb::steal(iv);
    long long v = PyLong_AsLongLong(ival.ptr());
    // -1 is both a possible count and the failure mark, so the error indicator decides. A count
    // beyond the range of long long raises here.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// ---------------------------------------------------------------- filter trees

namespace {
nb::object filter_node(nb::handle node, nb::handle path, NodeMemo<nb::object>& memo);
}  // namespace

// A graph node that several filtration parents share becomes one FilterNode
// that they share: converted once, and resolved once by the resolver.
nb::object dict_to_filter_node(nb::handle node, nb::handle path) {
    // Sharing holds within one conversion; converting the same graph again makes new FilterNode
    // objects.
    NodeMemo<nb::object> memo;
    return filter_node(node, path, memo);
}

namespace {

nb::object filter_node(nb::handle node, nb::handle path, NodeMemo<nb::object>& memo) {
    if (const nb::object* known = memo.find(node)) return *known;
    bp::RecursionGuard guard(" while converting a filter tree");
    nb::object nval = require_value(node, path);
    nb::object raw_children = graph_children(node);
    nb::dict params;
    // Parameters are sorted into lists by type, and the branches below read them by position
    // within a list. The order among strings matters, while the order of a string relative to a
    // number does not.
    nb::list child_nodes, strings, floats, ints;
    nb::object types = mod(S("FILTRATION_NODE_TYPES"));
    Py_ssize_t i = 0;
    for (nb::handle child : raw_children) {
        nb::object cp = child_path(path, i++);
        nb::object ct = require_type(child, cp);
        // Nested filters are converted first, since a FilterNode is built with its finished
        // children. A child that is neither a filter type nor a string, float or int is left out
        // without an error.
        if (bp::contains(types, ct)) {
            child_nodes.append(filter_node(child, cp, memo));
        } else if (str_eq(ct, "string")) {
            strings.append(require_value(child, cp));
        } else if (str_eq(ct, "float")) {
            floats.append(require_value(child, cp));
        } else if (str_eq(ct, "int")) {
            ints.append(require_value(child, cp));
        }
    }
    const Py_ssize_t ns = nb::len(strings), nf = nb::len(floats), ni = nb::len(ints);
    auto is = [&](const char* s) { return str_eq(nval, s); };
    // A part that is missing leaves its key out of params instead of storing None. Names outside
    // these branches, such as "and_" or "filtration", keep params empty and act through their
    // children.
    if (is("gt") || is("lt") || is("gte") || is("lte") || is("eq") || is("neq")) {
        if (ns) params[S("field")] = strings[0];
        // A float wins over an int when both are present. "gt" with the string "close" and the
        // float 5.0 becomes field "close" and value 5.0.
        if (nf)
            params[S("value")] = floats[0];
        else if (ni)
            params[S("value")] = ints[0];
        // Equality can also compare text, and a second string then replaces any number: the
        // strings "sector" and "tech" give field "sector" and value "tech".
        if ((is("eq") || is("neq")) && ns >= 2) params[S("value")] = strings[1];
    } else if (is("between")) {
        if (ns) params[S("field")] = strings[0];
        // The bounds are taken in the order given, so 1.0 and 5.0 become low and high. With fewer
        // than two floats neither key is set.
        if (nf >= 2) {
            params[S("low")] = floats[0];
            params[S("high")] = floats[1];
        }
    } else if (is("in_")) {
        if (ns) {
            params[S("field")] = strings[0];
            // The first string is the field and the rest are the values: "sector", "tech",
            // "energy" gives the field "sector" and the values "tech" and "energy".
            if (ns >= 2) {
                nb::list values;
                for (Py_ssize_t k = 1; k < ns; ++k) values.append(strings[k]);
                params[S("values")] = values;
            }
        }
    } else if (is("top_pct") || is("bottom_pct")) {
        if (ns) params[S("field")] = strings[0];
        if (nf) params[S("pct")] = floats[0];
    } else if (is("top_n") || is("bottom_n")) {
        if (ns) params[S("field")] = strings[0];
        if (ni) params[S("n")] = ints[0];
    }
    return memo.keep(
        node, mod(S("FilterNode"))(nb::arg("function_name") = nval, nb::arg("params") = params,
                                   nb::arg("children") = child_nodes));
}

}  // namespace

nb::object describe_dict_filter(nb::handle node, nb::handle path) {
    bp::RecursionGuard guard(" while describing a filter tree");
    nb::object nval = require_value(node, path);
    nb::object kids = graph_children(node);
    if (str_eq(nval, "filtration")) {
        // A filtration is described by its first child alone. One that wraps "gt" on "close" and
        // 5.0 reads "filtration(gt(close, 5.0))".
        if (len_of(kids) == 0) return S("filtration()");
        nb::object first = kids[0];
        return (bp::Message() << "filtration(" << describe_dict_filter(first, child_path(path, 0))
                              << ")")
            .build();
    }
    // With `describe` set, each child is described as a filter in its own right; otherwise its
    // plain value is printed, which suits the field and number under "gt".
    auto joined = [&](bool describe) {
        bp::Message msg;
        Py_ssize_t i = 0;
        for (nb::handle child : kids) {
            if (i) msg << ", ";
            nb::object cp = child_path(path, i++);
            msg << (describe ? describe_dict_filter(child, cp) : require_value(child, cp));
        }
        return msg.build();
    };
    if (str_eq(nval, "gt")) return (bp::Message() << "gt(" << joined(false) << ")").build();
    if (str_eq(nval, "and_") || str_eq(nval, "or_") || str_eq(nval, "not_"))
        return (bp::Message() << nval << "(" << joined(true) << ")").build();
    // Every other operator is shown by its name without arguments, so an "and_" over a "gt" and an
    // "lt" reads "and_(gt(close, 5.0), lt)".
    return bp::str_of(nval);
}

// ---------------------------------------------------------------- stage data

void attach_stage_data_feature_leaves(nb::handle graph, nb::handle context) {
    nb::object stage_data = context.attr(S("stage_data"));
    if (bp::truthy(stage_data.attr(S("is_empty"))())) return;
    nb::object names = mod(S("extract_feature_leaf_names"))(graph);
    nb::list features = to_list(context.attr(S("features")));
    nb::object index = context.attr(S("feature_index"));
    // Sorting fixes the order in which new features get their positions, whatever order the names
    // were collected in.
    nb::object ordered = bp::builtin("sorted")(names);
    nb::object np = mod(S("np"));
    for (nb::handle name : ordered) {
        // A feature the context already has takes precedence, and stage data fills only the gaps.
        if (bp::contains(index, name)) continue;
        nb::object value = stage_data.attr(S("value"))(name, nb::none());
        // A value that is not a two-dimensional array is skipped, so the name stays out of the
        // index and counts as not loaded.
        if (!bp::np::is_array(value)) continue;
        if (nb::cast<long>(value.attr(S("ndim"))) != 2) continue;
        // The current length is the position that the append below fills, so it must be read
        // first. With three matrices loaded, the first two additions get indices 3 and 4.
        index[name] = nb::int_(nb::len(features));
        features.append(np.attr(S("ascontiguousarray"))(bp::np::owned_input(value),
                                                        nb::arg("dtype") = np.attr(S("float64"))));
    }
    // The index was updated in place, but the matrices were gathered in a separate list, so the
    // new entries resolve only once this tuple has replaced the old one.
    context.attr(S("features")) = nb::steal(PySequence_Tuple(features.ptr()));
}

// ---------------------------------------------------------------- module functions

void define_graph(nb::module_& m) {
    m.def("generate_node_identities", &generate_node_identities, nb::arg("graph").none());
    m.def(
        "invalidate_graph_evaluation_caches", [](nb::handle g) { invalidate_caches(g); },
        nb::arg("graph").none(),
        "Clear graph-local evaluator caches after structural graph mutation.");
    // require_instance has two overloads, and the cast selects the one that takes the path as a
    // Python object and returns the node.
    m.def("_require_graph_node_instance",
          static_cast<nb::object (*)(nb::handle, nb::handle)>(&require_instance),
          nb::arg("node").none(), nb::arg("path").none());
    m.def("_graph_has_field", &has_field, nb::arg("node").none(), nb::arg("key").none());
    m.def("_require_graph_field", &require_field, nb::arg("node").none(), nb::arg("key").none(),
          nb::arg("path").none(),
          "Return a required graph-node field or fail before evaluation proceeds.");
    m.def("_require_graph_type_value", &require_type, nb::arg("node").none(),
          nb::arg("path").none());
    m.def("_require_graph_node_value", &require_value, nb::arg("node").none(),
          nb::arg("path").none());
    m.def("_graph_children", &graph_children, nb::arg("node").none());
    m.def("_graph_config_dict", &graph_config_dict, nb::arg("node").none());
    m.def("_iter_schema_items", &iter_schema_items, nb::arg("schema").none());
    nb::object child_types = nb::steal(PySet_New(nullptr));
    // config_param_names reads this set through the module. A type missing from it, such as
    // "data", is not listed as a configuration parameter.
    for (const char* t : {"float", "int", "string", "bool", "list"})
        PySet_Add(child_types.ptr(), name_of(t).ptr());
    m.attr(S("_CONFIG_CHILD_TYPES")) = child_types;
    m.def("_schema_param_name_and_type", &schema_param_name_and_type, nb::arg("item").none(),
          nb::arg("fallback_name").none() = nb::none());
    m.def("_schema_param_constraint", &schema_param_constraint, nb::arg("item").none());
    m.def("_schema_param_has_default", &schema_param_has_default, nb::arg("constraint").none());
    m.def("_schema_param_required", &schema_param_required, nb::arg("constraint").none());
    m.def("_config_param_names", &config_param_names, nb::arg("entry").none());
    m.def("_required_config_param_names", &required_config_param_names, nb::arg("entry").none());
    m.def("_graph_cache_get", &cache_get, nb::arg("graph").none(), nb::arg("key").none(),
          "Read a per-graph evaluator cache slot.");
    m.def("_graph_cache_set", &cache_set, nb::arg("graph").none(), nb::arg("key").none(),
          nb::arg("value").none(), "Write a per-graph evaluator cache slot.");
    m.def("_compute_graph_warmup_rows", &compute_graph_warmup_rows, nb::arg("graph_node").none(),
          nb::arg("registry").none(), nb::arg("path").none() = "root",
          "Return the number of leading output rows that must remain warmup NaNs.");
    m.def("_get_warmup_count_for_instance", &warmup_count_for_instance, nb::arg("instance").none(),
          "Return the number of rows a stateful instance has already consumed.");
    // filter_node goes down only into children whose type is in this set; a filter type missing
    // here would be dropped from its parent.
    nb::object ftypes = bp::builtin("frozenset")(
        nb::make_tuple("filtration", "gt", "lt", "gte", "lte", "eq", "neq", "between", "in_",
                       "and_", "or_", "not_", "top_pct", "bottom_pct", "top_n", "bottom_n"));
    m.attr(S("FILTRATION_NODE_TYPES")) = ftypes;
    // Error paths of filter trees start at "filtration" by default, while those of the warm-up
    // count start at "root".
    m.def("_dict_to_filter_node", &dict_to_filter_node, nb::arg("graph_node").none(),
          nb::arg("path").none() = "filtration");
    m.def("_describe_dict_filter", &describe_dict_filter, nb::arg("node").none(),
          nb::arg("path").none() = "filtration");
}

}  // namespace formulacalc
