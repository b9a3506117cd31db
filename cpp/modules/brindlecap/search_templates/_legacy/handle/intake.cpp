// What the search takes in of a graph a template proposes: one bounded pass
// reads it into a plain copy (what is evaluated, recorded and sent) and keys
// the copy by what the evaluator reads of it, refusing before evaluation a
// graph with a cycle, anything that is no plain data or that the tracking
// store cannot keep, or a bound passed; and the era's claims on graphs by
// that key, so that one graph is evaluated and sent once.

#include "intake.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../entry/step_locks.hpp"
#include "brindlecap/crypto/sha256.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/graphwalk.hpp"
#include "brindlecap/py/window_node.hpp"
#include "counted_lines.hpp"

namespace brindlecap::search::handle {

namespace {

// json.dumps(value, sort_keys=True, separators=(",", ":")), from one encoder
// of those settings kept for the process (dumps builds one anew on every
// call): the log's text of a graph's values.
const JsonText& graph_encoder() {
    static JsonText* text = nullptr;
    if (text == nullptr) {
        auto* made = new JsonText(bp::cached("json.JSONEncoder")(
            nb::arg("sort_keys") = true, nb::arg("separators") = nb::make_tuple(",", ":")));
        if (text == nullptr) text = made;
    }
    return *text;
}

// ------------------------------------------------------------- the bounds

// How far one graph may go, far above any graph a template means to make
// (an era's graphs have some tens of nodes, a few levels of values each):
// past any of these the graph is refused before anything else reads it, so
// that what it costs the search is bounded whatever a template yields.
// Every part of what a template yields counts, read by the evaluator or not,
// and a value or node shared by several parents counts at each use, as the
// tracking store writes it out at each.
constexpr std::size_t kMostDepth = 200;             // containers nested in one another
constexpr unsigned long long kMostValues = 100000;  // values written out
constexpr unsigned long long kMostChars = 1000000;  // characters of text written out
// A stored graph within those bounds has a text no longer than this: a
// longer one is not read back. The store writes its text as ASCII, so one
// character may take 12 (a character past U+FFFF as a pair of "\uXXXX"
// escapes), and a value at most 32 around it (a float's or an integer's
// digits, the quotes of a key, the separators).
constexpr std::size_t kMostStoredText = 12 * kMostChars + 32 * kMostValues;

// What a refusal records of a refused graph: its first nodes, and of its
// values no more than these.
// Containers nested: a chain of 60 nodes, which the store writes with its
// own encoder past the depth of its native one.
constexpr std::size_t kCutDepth = 120;
constexpr unsigned long long kCutValues = 10000;
constexpr Py_ssize_t kCutText = 1000;           // characters of one text
constexpr unsigned long long kCutNodes = 1000;  // nodes, where the era's limit says none

// ------------------------------------------------------------- the key

// The era knows a graph by a digest of its plain copy (the copy is what is
// evaluated, recorded and sent), built bottom up, each distinct value and
// node once from the digests of what it holds; each part is tagged and its
// length given, so that no two graphs' parts run together. The digest reads
// the copy with the evaluator's own equivalences: a node's "children" as a
// list or a tuple alike, and empty, null or left out alike (a false value
// reads as no children); a tuple anywhere is the list the store keeps.
using Digest = std::array<std::uint8_t, brindlecap::crypto::kSha256DigestSize>;

void put_size(std::string& out, std::size_t n) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xffu));
}

void put_digest(std::string& out, const Digest& d) {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

Digest digest_of(const std::string& bytes) {
    Digest d;
    brindlecap::crypto::sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               d.data());
    return d;
}

// Whether a value is the text `name`, read by its value from its own
// storage: a subclass of str too (an enum member, say), none of its methods
// asked, so that a graph written with such keys is the graph its copy holds.
bool key_named(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

bool is_container(PyObject* p) { return PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p); }

// Whether the text `key` is a slip of the short ASCII name `name`: the same
// letters in another case, or at most two letters changed, added, dropped or
// swapped with their neighbour. Read by code point from its own storage.
bool slip_of(PyObject* key, const char* name) {
    if (!PyUnicode_Check(key)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    const Py_ssize_t m = static_cast<Py_ssize_t>(std::strlen(name));
    if (n == 0 || n > m + 2 || n < m - 2) return false;
    auto at = [&](Py_ssize_t i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(key, i);
        return c < 128 ? static_cast<Py_UCS4>(std::tolower(static_cast<int>(c))) : c;
    };
    // Edit distance with swaps of neighbours, over rows of at most m + 1.
    std::vector<std::vector<int>> d(static_cast<std::size_t>(n + 1),
                                    std::vector<int>(static_cast<std::size_t>(m + 1), 0));
    for (Py_ssize_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (Py_ssize_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (Py_ssize_t i = 1; i <= n; ++i) {
        for (Py_ssize_t j = 1; j <= m; ++j) {
            const int cost = at(i - 1) == static_cast<Py_UCS4>(name[j - 1]) ? 0 : 1;
            int best = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && at(i - 1) == static_cast<Py_UCS4>(name[j - 2]) &&
                at(i - 2) == static_cast<Py_UCS4>(name[j - 1]))
                best = std::min(best, d[i - 2][j - 2] + 1);
            d[i][j] = best;
        }
    }
    return d[n][m] <= 2;
}

// A node's missing key `name`, as the refusal says it, with the key of the
// node that most likely stands for it ("has no key 'type' (it has the key
// 'tpye': did you mean 'type'?)"): a key that is none of a node's own, read
// from its storage.
nb::object quoted(PyObject* text, Py_ssize_t most);

nb::object said_missing(PyObject* node, const char* name) {
    bp::Message said;
    said.lit("has no key '").lit(name).lit("'");
    PyObject *k = nullptr, *x = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(node, &pos, &k, &x)) {
        if (key_named(k, "type") || key_named(k, "node") || key_named(k, "children") ||
            key_named(k, "config") || !slip_of(k, name))
            continue;
        nb::object key = nb::borrow(k);
        said.lit(" (it has the key ")
            .str(quoted(key.ptr(), 200))
            .lit(": did you mean '")
            .lit(name)
            .lit("'?)");
        break;
    }
    return said.build();
}

// A value's truth as the evaluator reads it of the plain value, from its own
// storage: an empty container or text, zero, False and None are false.
// Anything else (which the pass refuses) reads as true.
bool plain_truthy(PyObject* p) {
    if (p == Py_None) return false;
    if (PyBool_Check(p)) return p == Py_True;
    if (PyLong_Check(p)) return PyLong_Type.tp_as_number->nb_bool(p) != 0;
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p) != 0.0;
    if (PyUnicode_Check(p)) return PyUnicode_GET_LENGTH(p) > 0;
    if (PyDict_Check(p)) return PyDict_GET_SIZE(p) > 0;
    if (PyList_Check(p) || PyTuple_Check(p)) return Py_SIZE(p) > 0;
    return true;
}

// A text's first `most` characters, each lone surrogate written as its
// escape ("\ud800") and "..." after a cut: what the store and the log can
// hold of any text.
nb::object shown_text(PyObject* text, Py_ssize_t most) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    nb::object part = nb::steal(PyUnicode_Substring(text, 0, std::min(n, most)));
    if (!part.is_valid()) throw nb::python_error();
    part = bp::escaped_text(part);
    if (n > most) part = nb::steal(PyUnicode_Concat(part.ptr(), nb::str("...").ptr()));
    if (!part.is_valid()) throw nb::python_error();
    return part;
}

// A text as a detail quotes it ('type'): its plain value cut, then written
// as Python writes a text.
nb::object quoted(PyObject* text, Py_ssize_t most) {
    nb::object shown = nb::steal(PyObject_Repr(shown_text(text, most).ptr()));
    if (!shown.is_valid()) throw nb::python_error();
    return shown;
}

// A value's type by its name (the type's own, none of its code run), cut as
// every name the search writes out is: a class a template makes may have a
// name of any length.
nb::object type_name(PyObject* p) { return bp::cut_type_name(Py_TYPE(p)); }

// "a str", "an int", "a collections.deque": a value by its type's name.
nb::object a_type(PyObject* p) {
    nb::object name = type_name(p);
    Py_UCS4 first = PyUnicode_GET_LENGTH(name.ptr()) > 0 ? PyUnicode_READ_CHAR(name.ptr(), 0) : 0;
    bool vowel = first == 'a' || first == 'e' || first == 'i' || first == 'o' || first == 'A' ||
                 first == 'E' || first == 'I' || first == 'O';
    return bp::Message().lit(vowel ? "an " : "a ").str(name).build();
}

bool int_in_range(PyObject* p, long long& value) {
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0;
}

// "Graph holds an integer outside the signed 64-bit range: ...": the number's
// own text while it is short, a long one by its size.
nb::object int_out_of_range_reason(PyObject* p) {
    // int's own method, not the value's: an int subclass is template code.
    nb::object bits = bp::builtin("int").attr("bit_length")(nb::handle(p));
    if (nb::cast<long long>(bits) <= 256) {
        nb::object text = nb::steal(PyLong_Type.tp_repr(p));
        if (!text.is_valid()) throw nb::python_error();
        return bp::Message()
            .lit("Graph holds an integer outside the signed 64-bit range: ")
            .str(text)
            .build();
    }
    return bp::Message()
        .lit("Graph holds an integer outside the signed 64-bit range (")
        .str(bits)
        .lit(" bits)")
        .build();
}

// A dict key that is no text, as a refusal names it: by its own type's
// text (none of its methods asked), a tuple by its kind alone.
nb::object key_shown(PyObject* k) {
    long long n = 0;
    if (k == Py_None) return nb::str("None");
    if (PyBool_Check(k)) return nb::str(k == Py_True ? "True" : "False");
    if (PyLong_Check(k))
        return int_in_range(k, n) ? nb::str(std::to_string(n).c_str())
                                  : nb::str("an integer outside the signed 64-bit range");
    if (PyFloat_Check(k)) {
        nb::object shown = nb::steal(PyFloat_Type.tp_repr(k));
        if (!shown.is_valid()) throw nb::python_error();
        return shown;
    }
    return nb::str("a tuple");
}

// ------------------------------------------------------------- the root

// The name a graph's canonical text begins with ("latitudinal_rank_688068"
// of "latitudinal_rank_688068(alpha_a)", as the store and the README print a
// graph), or an invalid object when the text is no such form: a name, then
// "(", and ")" last, blanks around it left aside. Read from the text's own
// storage.
nb::object canonical_text_name(PyObject* p) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    Py_ssize_t i = 0, end = n;
    while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(p, i))) ++i;
    while (end > i && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(p, end - 1))) --end;
    if (end - i < 3 || PyUnicode_READ_CHAR(p, end - 1) != ')') return nb::object();
    const Py_ssize_t first = i;
    for (; i < end; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(p, i);
        const bool ascii_alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!(ascii_alpha || (i > first && c >= '0' && c <= '9'))) break;
    }
    if (i == first || i >= end || PyUnicode_READ_CHAR(p, i) != '(') return nb::object();
    nb::object name = nb::steal(PyUnicode_Substring(p, first, i));
    if (!name.is_valid()) throw nb::python_error();
    return name;
}

// A pair as pandas' DataFrame.iterrows() gives it: (index, row), the row a
// Series, told by its type's own name (none of its code run).
bool iterrows_pair(PyObject* p) {
    return PyTuple_Check(p) && Py_SIZE(p) == 2 &&
           std::string_view(Py_TYPE(PyTuple_GET_ITEM(p, 1))->tp_name) == "Series";
}

// What the template yielded when it is no dict, as the refusal names it.
// `returned_dict`: the template returned a dict, and so yields its keys.
nb::object yielded_no_graph(PyObject* p, bool returned_dict) {
    bp::Message why;
    why.lit("The template yielded ");
    const bool sequence = PyList_Check(p) || PyTuple_Check(p);
    if (p == Py_None) {
        why.lit("None");
    } else if (sequence) {
        // Its length, from its own storage: none of its items is read.
        Py_ssize_t n = Py_SIZE(p);
        why.lit(PyList_Check(p) ? "a list of " : "a tuple of ")
            .num(static_cast<long long>(n))
            .lit(n == 1 ? " value" : " values");
    } else {
        why.str(a_type(p));
    }
    why.lit(", not a graph");
    if (iterrows_pair(p)) {
        why.lit(
            ": an (index, row) pair, as a pandas DataFrame's iterrows() yields, not a batch of "
            "graphs: yield a graph built of each row's values (for _, row in frame.iterrows(): "
            "yield a graph dict that names row[...])");
    } else if (sequence) {
        why.lit(" (a template yields its graphs one at a time)");
    }
    if (!PyUnicode_Check(p)) return why.build();
    if (returned_dict) {
        why.lit(": ")
            .str(quoted(p, 200))
            .lit(
                ", a key of the dict the template returned (a template yields its graphs; a "
                "dict returned yields its keys)");
        // A key that is none of a graph's own: the dict held graphs by name.
        if (!key_named(p, "type") && !key_named(p, "node") && !key_named(p, "children") &&
            !key_named(p, "config"))
            why.lit(
                "; for a dict of graphs, return its values, list(graphs.values()), or yield "
                "from graphs.values()");
        return why.build();
    }
    // A graph's JSON text (one read from a file, say): the graph is what
    // the text holds. Told by its first character that is no blank, read
    // from the text's own storage.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    Py_ssize_t i = 0;
    while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(p, i))) ++i;
    if (i < n && PyUnicode_READ_CHAR(p, i) == '{')
        return why.lit(": it is a graph's JSON text; yield the graph it holds, json.loads(text)")
            .build();
    why.lit(": ").str(quoted(p, 200));
    nb::object name = canonical_text_name(p);
    if (name.is_valid())
        return why
            .lit(
                ", a graph's canonical text (as the store and the README print a graph), which "
                "the search does not read back: yield the graph itself, the dict "
                "{\"type\": \"rotation\", \"node\": \"")
            .str(shown_text(name.ptr(), 200))
            .lit("\", \"children\": [...]}")
            .build();
    // A label: what iterating a dict (its keys) or a pandas DataFrame (its
    // column labels) yields.
    return why
        .lit(
            "; iterating a dict yields its keys, and iterating a pandas DataFrame its column "
            "labels: yield the graphs themselves (yield from graphs.values() for a dict of "
            "graphs; for a DataFrame, a graph built of each row, as for row in "
            "frame.itertuples())")
        .build();
}

// A key of a graph's root that is none of its three, as the refusal names it.
nb::object root_key_shown(PyObject* k) {
    if (PyUnicode_Check(k)) return bp::Message().lit("the key ").str(quoted(k, 200)).build();
    if (k == Py_None || PyBool_Check(k) || PyLong_Check(k) || PyFloat_Check(k))
        return bp::Message().lit("the key ").str(key_shown(k)).build();
    if (PyTuple_Check(k)) return nb::str("a tuple as a key");
    return bp::Message().lit("a key of type ").str(type_name(k)).build();
}

// The evaluation's structure checks of a graph's root, each refusal naming
// what it found: a dict, not empty, with "type" and no key but "type",
// "node" and "children". Read from the root's own storage, by the keys'
// values: nothing of the template's objects runs, and nothing below the
// root is read.
nb::object structure_refusal(nb::handle graph, bool returned_dict) {
    PyObject* p = graph.ptr();
    if (!PyDict_Check(p)) return yielded_no_graph(p, returned_dict);
    if (PyDict_GET_SIZE(p) == 0) return nb::str("The template yielded an empty dict, not a graph");
    bool has_type = false;
    PyObject *k = nullptr, *x = nullptr;
    Py_ssize_t pos = 0;
    // Nothing allocated while the entries are read: the first stray key
    // ends the read.
    while (PyDict_Next(p, &pos, &k, &x)) {
        if (key_named(k, "type")) {
            has_type = true;
        } else if (!key_named(k, "node") && !key_named(k, "children")) {
            nb::object key = nb::borrow(k);
            bp::Message why;
            why.lit("Graph root has ")
                .str(root_key_shown(key.ptr()))
                .lit(", which is not one of 'type', 'node', 'children'");
            // The key the stray one most likely stands for, among those the
            // root lacks ("name" for "node"), as a node below it is told.
            for (const char* name : {"type", "node", "children"}) {
                bool has = false;
                PyObject *k2 = nullptr, *x2 = nullptr;
                Py_ssize_t at = 0;
                while (!has && PyDict_Next(p, &at, &k2, &x2)) has = key_named(k2, name);
                if (has || !slip_of(key.ptr(), name)) continue;
                why.lit(": did you mean '").lit(name).lit("'?");
                break;
            }
            return why.build();
        }
    }
    if (!has_type) return nb::str("Graph root has no key 'type'");
    return nb::object();
}

// The root's "type" and "node" as the evaluation's function check reads
// them, in a dict of their plain values; None when either is no plain text,
// number, boolean or None (no function name the vocabulary lists).
nb::object root_view(PyObject* root) {
    nb::dict view;
    PyObject *k = nullptr, *x = nullptr;
    Py_ssize_t pos = 0;
    std::vector<std::pair<const char*, nb::object>> found;
    while (PyDict_Next(root, &pos, &k, &x)) {
        if (key_named(k, "type"))
            found.emplace_back("type", nb::borrow(x));
        else if (key_named(k, "node"))
            found.emplace_back("node", nb::borrow(x));
    }
    for (auto& [name, value] : found) {
        PyObject* v = value.ptr();
        nb::object plain;
        long long n = 0;
        if (v == Py_None || PyBool_Check(v)) {
            plain = value;
        } else if (PyLong_Check(v)) {
            if (!int_in_range(v, n)) return nb::none();
            plain = nb::steal(PyLong_FromLongLong(n));
        } else if (PyFloat_Check(v)) {
            plain = nb::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
        } else if (PyUnicode_Check(v)) {
            plain = nb::steal(PyUnicode_FromObject(v));
        } else {
            return nb::none();
        }
        if (!plain.is_valid()) throw nb::python_error();
        view[name] = plain;
    }
    return view;
}

// ------------------------------------------------------------- the pass

// What the one pass over a proposed graph gives: the plain copy and its key,
// or why the graph is refused. The pass refuses at once what the root's
// structure checks refuse, and what no later step could read or record (a
// cycle, anything that is no plain data or that the store cannot keep, a
// bound passed). A node the typed graph cannot be built from, and a tree past
// the era's node limit, it notes: those are refused after the root's
// function check, as the evaluation orders its checks (`settle`).
struct Intake {
    nb::object copy;
    Digest key{};
    nb::object refusal;     // the detail of a refusal (None: none); invalid when taken in
    nb::object reason;      // "invalid_input", "unknown_function", or the evaluator's own
    bool at_root = false;   // refused by the root's structure checks
    nb::object fault;       // the first node the typed graph cannot be built from
    nb::object node_count;  // the evaluator's reason for a tree past the era's limit
    nb::object root_view;   // the root's "type" and "node", for the function check
};

// One bounded pass over what a template yields: each distinct object read
// once from its own storage (dicts, lists, tuples, texts, integers, floats,
// booleans and None, subclasses too, as their plain values; a key by its
// value), a cycle refused as met, every bound counted as the pass goes (a
// container's length before any of its items is read) and the graph refused
// at the first one passed. It makes, in the same pass, the plain copy and its
// digest. Nothing here runs Python code of any of the graph's objects, and
// each object read is held for the pass's life, so no address kept as a key
// is reused.
//
// The copy is what the store keeps, and what the evaluator reads of the
// graph: a node keeps its "type", "node" and "children", and its "config"
// only where the evaluator reads one (a rotation or a reduction below the
// root whose config is not empty); any other key, "canonical_id" among them,
// is left out (the root has no other, or is refused). What is left out is
// counted for the bounds and read for cycles and for what is no plain data
// (which cannot be counted without its code), but not judged by what the
// store keeps: the store is never given it. Tuples become lists, a
// subclass's value its plain value.
class GraphPass {
  public:
    explicit GraphPass(unsigned long long node_limit) : node_limit_(node_limit) {}

    Intake run(nb::handle graph, bool returned_dict = false) {
        Intake out;
        nb::object structure = structure_refusal(graph, returned_dict);
        if (structure.is_valid()) {
            out.refusal = structure;
            out.reason = nb::str("invalid_input");
            out.at_root = true;
            return out;
        }
        out.root_view = root_view(graph.ptr());
        const Done* root = nullptr;
        if (visit(graph, Role::Node, Step{}, root) && root == nullptr) {
            while (!stack_.empty()) {
                std::size_t top = stack_.size() - 1;
                Frame& f = stack_[top];
                if (f.next < f.values.size()) {
                    std::size_t i = f.next++;
                    --reserved_;  // counted now as it is visited
                    const Done* kd = f.keys.empty() ? nullptr : f.keys[i];
                    Step step{kd == nullptr ? nb::object() : kd->copy, i,
                              kd != nullptr && kd->bare};
                    nb::object v = f.values[i];
                    Role r = f.roles[i];
                    const Done* done = nullptr;
                    if (!visit(v, r, step, done)) break;  // `f` may have moved meanwhile
                    if (done != nullptr) stack_[top].kids[i] = done;
                    continue;
                }
                const Done* done = finish(f);
                if (done == nullptr) break;
                stack_.pop_back();
                if (stack_.empty())
                    root = done;
                else
                    stack_.back().kids[stack_.back().next - 1] = done;
            }
        }
        // Past the era's limit: the node count is the reason, unless the pass
        // met a cycle or a value it cannot take before a bound stopped it.
        if (over_limit_ && (!refused_.is_valid() || at_bound_)) {
            out.node_count = node_count_reason(!refused_.is_valid());
            refused_ = nb::object();
        }
        if (refused_.is_valid()) {
            out.refusal = refused_;
            out.reason = nb::str("invalid_input");
            return out;
        }
        out.fault = fault_;
        if (fault_.is_valid() || out.node_count.is_valid()) return out;
        out.copy = root->copy;
        out.key = root->digest;
        return out;
    }

  private:
    // Value: read as a value the copy keeps; Node: a dict read as a node;
    // Children: a node's list of children; Dropped: below a key the copy
    // leaves out (counted, not kept, not judged by what the store keeps).
    enum class Role : std::uint8_t { Value, Node, Children, Dropped };

    // How a value is reached from its parent: under a key (its plain text,
    // or for a key that is no text the text that names it, `bare`) or at an
    // index.
    struct Step {
        nb::object key;
        std::size_t index = 0;
        bool bare = false;
    };

    // What the pass made of one object in one role.
    struct Done {
        nb::object copy;  // for a key left out that is no text: the text that names it
        Digest digest{};
        unsigned long long values = 1, chars = 0, nodes = 0;  // as written out
        std::size_t height = 0;                               // containers, itself included
        Role role = Role::Value;
        bool bare = false;
        bool parameter = false;          // a node of a parameter's type ("int", "float", ...)
        std::vector<const Done*> items;  // a node's children, each done
    };

    struct Frame {
        nb::object obj;
        Role role;
        Step step;
        std::vector<const Done*> keys;  // a dict's keys, done as texts (null: an item of no key)
        std::vector<nb::object> values;
        std::vector<Role> roles;
        std::vector<const Done*> kids;
        std::size_t next = 0;
        bool root = false;
        bool keeps_config = false;  // a node whose "config" the evaluator reads
    };

    static std::uintptr_t slot(PyObject* p, Role role) {
        return reinterpret_cast<std::uintptr_t>(p) * 4 + static_cast<std::uintptr_t>(role);
    }

    static unsigned long long add(unsigned long long a, unsigned long long b) {
        return a > ULLONG_MAX - b ? ULLONG_MAX : a + b;
    }

    nb::object values_bound() const {
        return bp::Message()
            .lit("Graph holds more than ")
            .num(static_cast<long long>(kMostValues))
            .lit(
                " values, the most a graph may hold (a value shared by several parents counted "
                "at each use)")
            .build();
    }

    // Counts a use of `done` (met again) or of a new object's own part, and
    // refuses the graph at the first bound passed. The items of the
    // containers being read that are still to come count one value each
    // already (`reserved_`): each is at least that when it is reached.
    bool count(unsigned long long values, unsigned long long chars, unsigned long long nodes,
               std::size_t height) {
        values_ = add(values_, values);
        chars_ = add(chars_, chars);
        nodes_ = add(nodes_, nodes);
        // A tree past the era's limit is refused as the evaluator refuses
        // it, after the pass: it goes on (within the other bounds) so that
        // the reason names the count, as the evaluator's own does.
        if (node_limit_ > 0 && nodes_ > node_limit_) over_limit_ = true;
        if (stack_.size() + height > kMostDepth)
            return refuse_at_bound(
                bp::Message()
                    .lit("Graph is nested deeper than ")
                    .num(static_cast<long long>(kMostDepth))
                    .lit(" levels of dicts, lists and tuples, the most a graph may be")
                    .build());
        if (add(values_, reserved_) > kMostValues) return refuse_at_bound(values_bound());
        if (chars_ > kMostChars)
            return refuse_at_bound(
                bp::Message()
                    .lit("Graph holds more than ")
                    .num(static_cast<long long>(kMostChars))
                    .lit(" characters of text, the most a graph may hold (a text "
                         "shared by several parents counted at each use)")
                    .build());
        return true;
    }

    bool refuse(nb::object why) {
        if (!refused_.is_valid()) refused_ = std::move(why);
        return false;
    }

    bool refuse_at_bound(nb::object why) {
        if (!refused_.is_valid()) at_bound_ = true;
        return refuse(std::move(why));
    }

    // Notes the first node the typed graph cannot be built from: "Graph node
    // at <where> <what>".
    void fault(const Step& step, nb::handle what) {
        if (fault_.is_valid()) return;
        fault_ = bp::Message().lit("Graph node at ").str(path(&step)).lit(" ").str(what).build();
    }

    // The evaluator's reason for a tree past the era's limit: its count when
    // the pass went through it, else the limit it is over.
    nb::object node_count_reason(bool counted) const {
        bp::Message why;
        why.lit("GraphStructureError: Node count ");
        if (counted)
            why.str(nb::steal(PyLong_FromUnsignedLongLong(nodes_)));
        else
            why.lit("over ").num(static_cast<long long>(node_limit_));
        why.lit(" exceeds limit ").num(static_cast<long long>(node_limit_));
        if (counted && !shared_nodes_) return why.build();
        why.lit(" (each use of a node shared by several parents counted; recorded up to its first ")
            .num(static_cast<long long>(node_limit_ + 1))
            .lit(" nodes)");
        return why.build();
    }

    // Where the pass stands, written as indexing from the root, followed by
    // `step`.
    nb::object path(const Step* step) {
        std::string out = "graph";
        auto put = [&](const Step& s) {
            if (s.key.is_valid()) {
                // The key's plain text, cut: a path stays short whatever the keys.
                nb::object shown = s.bare ? nb::object(s.key) : quoted(s.key.ptr(), 60);
                Py_ssize_t n = 0;
                const char* text = PyUnicode_AsUTF8AndSize(shown.ptr(), &n);
                if (text == nullptr) throw nb::python_error();
                out += '[';
                out.append(text, static_cast<std::size_t>(n));
                out += ']';
            } else {
                out += '[' + std::to_string(s.index) + ']';
            }
        };
        for (std::size_t i = 1; i < stack_.size(); ++i) put(stack_[i].step);
        if (step != nullptr && !stack_.empty()) put(*step);
        return nb::str(out.data(), out.size());
    }

    nb::object not_plain(PyObject* p, const Step& step, bool in_key) {
        bp::Message why;
        why.lit("Graph holds a value of type ")
            .str(bp::cut_type_name(Py_TYPE(p)))
            .lit(" at ")
            .str(path(in_key ? nullptr : &step));
        if (in_key) why.lit(", in one of its keys");
        why.lit("; a graph holds only dicts, lists, tuples, texts, numbers, booleans and None");
        // A number of another library's (numpy's integers and floats): said
        // how it is made a plain one, read from the type's slots alone (no
        // code of the value's own runs). An array is a sequence, and none.
        const PyNumberMethods* number = Py_TYPE(p)->tp_as_number;
        const std::string_view type_name = Py_TYPE(p)->tp_name;
        const bool boolean = type_name.ends_with(".bool") || type_name.ends_with(".bool_");
        if (number != nullptr && !in_key && !PySequence_Check(p)) {
            if (boolean)
                why.lit(": write bool(...) of it in its place, a plain True or False");
            else if (number->nb_index != nullptr)
                why.lit(": write int(...) of it in its place, a plain int");
            else if (number->nb_float != nullptr)
                why.lit(": write float(...) of it in its place, a plain float");
        }
        return why.build();
    }

    // A value left out of the copy that holds no others: counted, and
    // refused only when it is no plain data at all. A text keeps its plain
    // text, any other the text that names it, for the path of what is below.
    bool left_out(PyObject* p, const Step& step, bool in_key, Done& out) {
        if (PyUnicode_Check(p)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(p);
            if (!count(0, static_cast<unsigned long long>(n), 0, 0)) return false;
            out.copy = PyUnicode_CheckExact(p) ? nb::borrow(p) : nb::steal(PyUnicode_FromObject(p));
            if (!out.copy.is_valid()) throw nb::python_error();
            out.chars = static_cast<unsigned long long>(n);
            return true;
        }
        if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p)) {
            out.copy = key_shown(p);
            out.bare = true;
            return true;
        }
        return refuse(not_plain(p, step, in_key));
    }

    // A value that holds no others: its plain copy and digest; false, the
    // graph refused, for one the store cannot keep or no plain value at all.
    bool scalar(PyObject* p, const Step& step, bool in_key, bool judged, Done& out) {
        if (!judged) return left_out(p, step, in_key, out);
        std::string bytes;
        if (p == Py_None) {
            bytes = "z";
            out.copy = nb::none();
        } else if (PyBool_Check(p)) {
            bytes = p == Py_True ? "b1" : "b0";
            out.copy = nb::borrow(p);
        } else if (PyLong_Check(p)) {
            long long n = 0;
            if (!int_in_range(p, n)) return refuse(int_out_of_range_reason(p));
            out.copy = PyLong_CheckExact(p) ? nb::borrow(p) : nb::steal(PyLong_FromLongLong(n));
            if (!out.copy.is_valid()) throw nb::python_error();
            bytes = "i";
            put_size(bytes, static_cast<std::size_t>(static_cast<std::uint64_t>(n)));
        } else if (PyFloat_Check(p)) {
            double d = PyFloat_AS_DOUBLE(p);
            if (!std::isfinite(d)) {
                nb::object shown = nb::steal(PyFloat_Type.tp_repr(p));
                if (!shown.is_valid()) throw nb::python_error();
                return refuse(bp::Message()
                                  .lit("Graph holds a number the tracking store cannot keep: ")
                                  .str(shown)
                                  .lit(" at ")
                                  .str(path(&step))
                                  .build());
            }
            out.copy = PyFloat_CheckExact(p) ? nb::borrow(p) : nb::steal(PyFloat_FromDouble(d));
            if (!out.copy.is_valid()) throw nb::python_error();
            // Its bits tell every float apart (-0.0 from 0.0); the store's
            // text reads back to the same float.
            std::uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof bits);
            bytes = "f";
            put_size(bytes, static_cast<std::size_t>(bits));
        } else if (PyUnicode_Check(p)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(p);
            // Counted before the text is read: a text far too long costs nothing.
            if (!count(0, static_cast<unsigned long long>(n), 0, 0)) return false;
            if (bp::has_surrogate(p))
                return refuse(bp::Message()
                                  .lit("Graph holds text that is not valid Unicode: '")
                                  .str(shown_text(p, 200))
                                  .lit("'")
                                  .build());
            out.copy = PyUnicode_CheckExact(p) ? nb::borrow(p) : nb::steal(PyUnicode_FromObject(p));
            if (!out.copy.is_valid()) throw nb::python_error();
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(out.copy.ptr(), &size);
            if (utf8 == nullptr) throw nb::python_error();
            bytes = "s";
            put_size(bytes, static_cast<std::size_t>(size));
            bytes.append(utf8, static_cast<std::size_t>(size));
            out.chars = static_cast<unsigned long long>(n);
        } else {
            return refuse(not_plain(p, step, in_key));
        }
        out.digest = digest_of(bytes);
        return true;
    }

    // Visits one object reached by `step`: a scalar or an object met before
    // is done at once (true, `done` set); a new container is pushed (true,
    // `done` left null, set when its frame ends). False: refused.
    bool visit(nb::handle v, Role role, const Step& step, const Done*& done) {
        PyObject* p = v.ptr();
        const bool dict = PyDict_Check(p);
        const bool container = is_container(p);
        if (role == Role::Node && !dict) {
            // An item of a node's children that is no node. A bare whole
            // number there is most often a window: how to write it is said.
            bp::Message why;
            why.lit("is ")
                .str(p == Py_None ? nb::object(nb::str("None")) : a_type(p))
                .lit(", not a dict");
            if (PyLong_CheckExact(p)) {
                int overflow = 0;
                const long long number = PyLong_AsLongLongAndOverflow(p, &overflow);
                if (number == -1 && PyErr_Occurred()) throw nb::python_error();
                if (overflow == 0) bp::say_window_node(why, number);
            }
            fault(step, why.build());
            role = Role::Value;
        }
        if (role != Role::Dropped) {
            if (!container) role = Role::Value;
            if (container && role == Role::Children && dict) role = Role::Value;
        }
        if (container && on_path_.count(p) != 0) {
            // A cycle, met as the pass reaches it: before anything else.
            const bool node_loop =
                role == Role::Node && !stack_.empty() && stack_.back().role == Role::Children;
            if (node_loop) {
                nb::object name;
                PyObject *k = nullptr, *x = nullptr;
                Py_ssize_t pos = 0;
                while (PyDict_Next(p, &pos, &k, &x))
                    if (key_named(k, "node")) name = nb::borrow(x);
                nb::object shown = nb::str("None");
                if (name.is_valid() && PyUnicode_Check(name.ptr()))
                    shown = shown_text(name.ptr(), 200);
                return refuse(bp::Message()
                                  .lit("Graph contains itself: node '")
                                  .str(shown)
                                  .lit("' is its own descendant")
                                  .build());
            }
            return refuse(nb::str("Graph holds a value that contains itself"));
        }
        auto known = done_.find(slot(p, role));
        if (known != done_.end()) {
            const Done& d = known->second;
            if (d.nodes > 0) shared_nodes_ = true;
            if (!count(d.values, d.chars, d.nodes, d.height)) return false;
            done = &d;
            return true;
        }
        if (!container) {
            if (!count(1, 0, 0, 0)) return false;
            Done d;
            d.role = role;
            if (!scalar(p, step, false, role != Role::Dropped, d)) return false;
            held_.push_back(nb::borrow(v));
            done = &(done_[slot(p, role)] = std::move(d));
            return true;
        }
        if (!count(1, 0, role == Role::Node ? 1 : 0, 1)) return false;
        // Bounds before memory: each entry is one value written out at the
        // least (a dict's, its key and its value), so a container longer
        // than what is left of the bound is refused before any of it is read.
        const Py_ssize_t n = dict ? PyDict_GET_SIZE(p) : Py_SIZE(p);
        const unsigned long long entries = static_cast<unsigned long long>(n) * (dict ? 2 : 1);
        if (add(add(values_, reserved_), entries) > kMostValues)
            return refuse_at_bound(values_bound());
        Frame f;
        f.obj = nb::borrow(v);
        f.role = role;
        f.step = step;
        f.root = stack_.empty();
        if (dict) {
            if (!read_dict(p, f, step)) return false;
        } else {
            const Role each = role == Role::Children  ? Role::Node
                              : role == Role::Dropped ? Role::Dropped
                                                      : Role::Value;
            f.values.reserve(static_cast<std::size_t>(n));
            // Read again at each item: the pass allocates, and a collection
            // may run code that changes the list.
            for (Py_ssize_t i = 0; i < n && i < Py_SIZE(p); ++i) {
                f.values.push_back(
                    nb::borrow(PyList_Check(p) ? PyList_GET_ITEM(p, i) : PyTuple_GET_ITEM(p, i)));
                f.roles.push_back(each);
            }
        }
        reserved_ = add(reserved_, f.values.size());
        f.kids.assign(f.values.size(), nullptr);
        on_path_.insert(p);
        stack_.push_back(std::move(f));
        done = nullptr;
        return true;
    }

    // A dict's entries into its frame: each key done (a text, or, below a key
    // left out, any plain value), each value with the role it is read in.
    // The dict's own storage, every entry held: nothing below runs Python
    // code, but the pass allocates, and a collection may.
    bool read_dict(PyObject* p, Frame& f, const Step& step) {
        PyObject *k = nullptr, *x = nullptr;
        Py_ssize_t pos = 0;
        if (f.role == Role::Node) node_entries(p, f, step);
        while (PyDict_Next(p, &pos, &k, &x)) {
            nb::object key = nb::borrow(k), value = nb::borrow(x);
            // Whether the copy keeps this entry: a node keeps the keys the
            // evaluator reads, a value every key, what is left out none.
            bool kept = f.role == Role::Value;
            if (f.role == Role::Node)
                kept = key_named(k, "type") || key_named(k, "node") || key_named(k, "children") ||
                       (f.keeps_config && key_named(k, "config"));
            if (!PyUnicode_Check(k)) {
                bool plain = k == Py_None || PyBool_Check(k) || PyLong_Check(k) ||
                             PyFloat_Check(k) || PyTuple_Check(k);
                if (!plain || kept) {
                    stack_.push_back(std::move(f));  // named in the path
                    on_path_.insert(p);
                    if (!plain) return refuse(not_plain(k, Step{}, true));
                    return refuse(bp::Message()
                                      .lit("Graph holds a dict key that is not text: ")
                                      .str(key_shown(k))
                                      .lit(" at ")
                                      .str(path(nullptr))
                                      .lit("; the tracking store keeps only text keys")
                                      .build());
                }
                if (PyTuple_Check(k)) {
                    // A tuple key left out: read as a value of its own (its
                    // parts counted), then its value.
                    f.keys.push_back(nullptr);
                    f.values.push_back(key);
                    f.roles.push_back(Role::Dropped);
                    f.keys.push_back(nullptr);
                    f.values.push_back(value);
                    f.roles.push_back(Role::Dropped);
                    continue;
                }
            }
            // A key is written out once with its dict's entry.
            const Role key_role = kept ? Role::Value : Role::Dropped;
            const Done* kd = nullptr;
            auto known_key = done_.find(slot(k, key_role));
            if (known_key != done_.end()) {
                kd = &known_key->second;
                if (!count(kd->values, kd->chars, 0, 0)) return false;
            } else {
                Done made;
                made.role = key_role;
                if (!count(1, 0, 0, 0) || !scalar(k, Step{}, true, kept, made)) {
                    stack_.push_back(std::move(f));  // named in the path
                    on_path_.insert(p);
                    return false;
                }
                held_.push_back(key);
                kd = &(done_[slot(k, key_role)] = std::move(made));
            }
            f.keys.push_back(kd);
            f.values.push_back(value);
            Role r = kept ? Role::Value : Role::Dropped;
            if (f.role == Role::Node && kept && key_named(k, "children") &&
                (PyList_Check(x) || PyTuple_Check(x)))
                r = Role::Children;
            f.roles.push_back(r);
        }
        return true;
    }

    // What a node's frame needs of its entries before they are read: whether
    // the evaluator reads its "config", and the first fault that keeps the
    // typed graph from being built of it. Its entries found by their keys'
    // values, each held while it is read.
    void node_entries(PyObject* p, Frame& f, const Step& step) {
        nb::object type, children, config;
        bool has_node = false;
        PyObject *k = nullptr, *x = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(p, &pos, &k, &x)) {
            if (key_named(k, "type"))
                type = nb::borrow(x);
            else if (key_named(k, "node"))
                has_node = true;
            else if (key_named(k, "children"))
                children = nb::borrow(x);
            else if (key_named(k, "config"))
                config = nb::borrow(x);
        }
        // The evaluator reads a config on a rotation or a reduction alone,
        // and an empty one as none.
        f.keeps_config =
            !f.root && type.is_valid() && config.is_valid() &&
            (key_named(type.ptr(), "rotation") || key_named(type.ptr(), "reduction")) &&
            plain_truthy(config.ptr());
        if (!type.is_valid()) {
            fault(step, said_missing(p, "type"));
        } else if (is_container(type.ptr())) {
            fault(step, bp::Message()
                            .lit("has a 'type' that is ")
                            .str(a_type(type.ptr()))
                            .lit(", not a text")
                            .build());
        }
        if (!has_node) fault(step, said_missing(p, "node"));
        // A false value reads as no children; any other but a list or a
        // tuple is none the evaluator can read.
        if (children.is_valid() && plain_truthy(children.ptr()) && !PyList_Check(children.ptr()) &&
            !PyTuple_Check(children.ptr()))
            fault(step, bp::Message()
                            .lit("has a 'children' that is ")
                            .str(a_type(children.ptr()))
                            .lit(", not a list of nodes")
                            .build());
    }

    // The copy and digest of a container whose parts are all done.
    const Done* finish(Frame& f) {
        PyObject* p = f.obj.ptr();
        on_path_.erase(p);
        Done d;
        d.role = f.role;
        std::size_t height = 0;
        for (const Done* k : f.kids) {
            d.values = add(d.values, k->values);
            d.chars = add(d.chars, k->chars);
            d.nodes = add(d.nodes, k->nodes);
            height = std::max(height, k->height);
        }
        for (const Done* k : f.keys) {
            if (k == nullptr) continue;
            d.values = add(d.values, k->values);
            d.chars = add(d.chars, k->chars);
        }
        if (f.role == Role::Node) d.nodes = add(d.nodes, 1);
        d.height = height + 1;
        std::string bytes;
        if (f.role == Role::Dropped) {
            // Left out of the copy: counted, nothing made of it.
            d.copy = nb::none();
            held_.push_back(f.obj);
            return &(done_[slot(p, f.role)] = std::move(d));
        }
        if (f.role == Role::Value && PyDict_Check(p)) {
            // A dict's entries in no order of their own: sorted by digest.
            std::vector<std::string> pairs;
            nb::dict copy;
            for (std::size_t i = 0; i < f.kids.size(); ++i) {
                std::string pair;
                put_digest(pair, f.keys[i]->digest);
                put_digest(pair, f.kids[i]->digest);
                pairs.push_back(std::move(pair));
                if (PyDict_SetItem(copy.ptr(), f.keys[i]->copy.ptr(), f.kids[i]->copy.ptr()) != 0)
                    throw nb::python_error();
            }
            if (!distinct_keys(copy, f.kids.size())) return nullptr;
            std::sort(pairs.begin(), pairs.end());
            bytes = "d";
            put_size(bytes, pairs.size());
            for (const std::string& pair : pairs) bytes += pair;
            d.copy = copy;
        } else if (f.role == Role::Node) {
            if (!node(f, bytes, d)) return nullptr;
        } else {
            // A list, a tuple or a node's children, as the list the store keeps.
            d.copy = listed(f.kids, f.role == Role::Children, bytes);
            if (f.role == Role::Children) d.items = f.kids;
        }
        d.digest = digest_of(bytes);
        held_.push_back(f.obj);
        return &(done_[slot(p, f.role)] = std::move(d));
    }

    // The list the store keeps of `items`, and its digest's bytes into `bytes`
    // (a node's children tagged as such, each as a node or a value).
    static nb::object listed(const std::vector<const Done*>& items, bool children,
                             std::string& bytes) {
        nb::object copy = nb::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!copy.is_valid()) throw nb::python_error();
        bytes = children ? "L" : "l";
        put_size(bytes, items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (children) bytes += items[i]->role == Role::Node ? 'n' : 'v';
            put_digest(bytes, items[i]->digest);
            PyList_SET_ITEM(copy.ptr(), static_cast<Py_ssize_t>(i),
                            nb::object(items[i]->copy).release().ptr());
        }
        return copy;
    }

    // An operator's children as the evaluator reads them: its data inputs in
    // their order, then its parameters (the children of a parameter's type)
    // in theirs, wherever each was written. A rotation or a reduction written
    // with a parameter before a data input is the graph written in that
    // order, and is copied, keyed, recorded and sent so: one graph, one form.
    // Null when they are in that order already (the copy keeps them as
    // they are).
    static const std::vector<const Done*>* in_reading_order(const Done* type, const Done* children,
                                                            std::vector<const Done*>& ordered) {
        if (type == nullptr || children == nullptr || children->role != Role::Children)
            return nullptr;
        PyObject* t = type->copy.ptr();
        if (!key_named(t, "rotation") && !key_named(t, "reduction")) return nullptr;
        bool parameter_met = false, out_of_place = false;
        for (const Done* kid : children->items) {
            if (kid->parameter)
                parameter_met = true;
            else if (parameter_met)
                out_of_place = true;
        }
        if (!out_of_place) return nullptr;
        ordered.clear();
        for (const Done* kid : children->items)
            if (!kid->parameter) ordered.push_back(kid);
        for (const Done* kid : children->items)
            if (kid->parameter) ordered.push_back(kid);
        return &ordered;
    }

    // Keys of a text subclass whose copies meet: the copy could not keep both.
    bool distinct_keys(nb::handle copy, std::size_t keys) {
        if (static_cast<std::size_t>(PyDict_GET_SIZE(copy.ptr())) == keys) return true;
        return refuse(bp::Message()
                          .lit("Graph holds a dict with two keys of one text at ")
                          .str(path(nullptr))
                          .build());
    }

    // A node's copy (its "type", "node" and "children", and the "config" the
    // evaluator reads) and its digest; what it leaves out is not part of it.
    bool node(Frame& f, std::string& bytes, Done& d) {
        const Done *type = nullptr, *name = nullptr, *children = nullptr, *config = nullptr;
        nb::dict copy;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < f.kids.size(); ++i) {
            if (f.roles[i] == Role::Dropped) continue;
            PyObject* k = f.keys[i]->copy.ptr();
            if (key_named(k, "type"))
                type = f.kids[i];
            else if (key_named(k, "node"))
                name = f.kids[i];
            else if (key_named(k, "children"))
                children = f.kids[i];
            else if (key_named(k, "config"))
                config = f.kids[i];
            ++kept;
            if (PyDict_SetItem(copy.ptr(), k, f.kids[i]->copy.ptr()) != 0) throw nb::python_error();
        }
        if (!distinct_keys(copy, kept)) return false;
        if (type != nullptr) {
            PyObject* t = type->copy.ptr();
            d.parameter = key_named(t, "int") || key_named(t, "float") || key_named(t, "string") ||
                          key_named(t, "bool") || key_named(t, "list");
        }
        std::vector<const Done*> ordered;
        Digest children_digest{};
        if (in_reading_order(type, children, ordered) != nullptr) {
            std::string listed_bytes;
            nb::object list = listed(ordered, true, listed_bytes);
            children_digest = digest_of(listed_bytes);
            if (PyDict_SetItemString(copy.ptr(), "children", list.ptr()) != 0)
                throw nb::python_error();
        } else if (children != nullptr) {
            children_digest = children->digest;
        }
        auto entry = [&](const Done* e) {
            if (e == nullptr) {
                bytes += '-';
            } else {
                bytes += '+';
                put_digest(bytes, e->digest);
            }
        };
        bytes = f.root ? "R" : "N";
        entry(type);
        entry(name);
        int below = children == nullptr ? 0 : PyObject_IsTrue(children->copy.ptr());
        if (below < 0) throw nb::python_error();
        if (below == 0) {
            bytes += '0';
        } else {
            bytes += children->role == Role::Children ? 'C' : 'X';
            put_digest(bytes, children_digest);
        }
        entry(config);
        d.copy = copy;
        return true;
    }

    unsigned long long node_limit_;
    unsigned long long values_ = 0, chars_ = 0, nodes_ = 0;
    unsigned long long reserved_ = 0;  // items of open containers not reached yet
    bool over_limit_ = false;          // more tree nodes than the era's limit
    bool shared_nodes_ = false;        // a node met again, at a further use
    bool at_bound_ = false;            // refused at a bound of its size or depth
    nb::object refused_;
    nb::object fault_;
    std::vector<Frame> stack_;
    std::unordered_set<PyObject*> on_path_;
    std::unordered_map<std::uintptr_t, Done> done_;
    std::vector<nb::object> held_;
};

// The key under which the era knows a graph, as bytes; invalid when the
// pass refuses it.
nb::object graph_key(nb::handle graph) {
    Intake taken = GraphPass(0).run(graph);
    if (taken.refusal.is_valid() || taken.fault.is_valid()) return nb::object();
    return nb::bytes(reinterpret_cast<const char*>(taken.key.data()), taken.key.size());
}

// ------------------------------------------------------------- the cut record

// What a refusal records of a refused graph, as the store can hold it: the
// graph as proposed, written out path by path up to its first `most_nodes`
// nodes and its first values, each text cut and escaped, a number the store
// cannot keep, an edge that closes a cycle and anything that is no plain data
// as None, a key that is no text as its text (or left out); and a node's
// "type" that is a container, or "children" that is a number not zero, as
// None, which the store's reading of a graph's nodes cannot take.
// Read from the containers' own storage with no method of the template's
// objects asked, and no more of a container's items than the values left to
// write: a long container costs no more than the cut.
nb::object cut_record(nb::handle graph, unsigned long long most_nodes) {
    struct Frame {
        nb::object src;
        std::vector<std::pair<nb::object, nb::object>> items;  // a list's with null keys
        std::size_t next = 0;
        nb::object into;
        bool node = false;      // a node dict
        bool children = false;  // a node's children
    };
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> on_path;
    unsigned long long values = 0, nodes = 0;
    unsigned long long pending = 0;  // items read of open containers, not yet written
    auto leaf = [](PyObject* p) -> nb::object {
        long long n = 0;
        if (p == Py_None || PyBool_Check(p)) return nb::borrow(p);
        if (PyLong_Check(p))
            return int_in_range(p, n) ? nb::steal(PyLong_FromLongLong(n)) : nb::object(nb::none());
        if (PyFloat_Check(p)) {
            double d = PyFloat_AS_DOUBLE(p);
            return std::isfinite(d) ? nb::steal(PyFloat_FromDouble(d)) : nb::object(nb::none());
        }
        if (PyUnicode_Check(p)) return shown_text(p, kCutText);
        return nb::none();
    };
    auto key_text = [&](PyObject* k) -> nb::object {
        if (PyUnicode_Check(k)) return shown_text(k, kCutText);
        if (k == Py_None) return nb::str("null");
        if (PyBool_Check(k)) return nb::str(k == Py_True ? "true" : "false");
        long long n = 0;
        if (PyLong_Check(k) && int_in_range(k, n)) return nb::str(std::to_string(n).c_str());
        if (PyFloat_Check(k)) {
            nb::object shown = nb::steal(PyFloat_Type.tp_repr(k));
            if (!shown.is_valid()) throw nb::python_error();
            return shown;
        }
        return nb::object();
    };
    // A container's copy, empty, and its frame pushed; or its leaf value.
    auto open = [&](nb::handle v, bool node, bool children) -> nb::object {
        PyObject* p = v.ptr();
        ++values;
        bool container = PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p);
        if (!container) return leaf(p);
        if (on_path.count(p) != 0 || stack.size() >= kCutDepth) return nb::none();
        Frame f;
        f.src = nb::borrow(v);
        f.node = node && PyDict_Check(p);
        f.children = children && !PyDict_Check(p);
        const unsigned long long taken = values + pending;
        const std::size_t room =
            taken >= kCutValues ? 0 : static_cast<std::size_t>(kCutValues - taken);
        if (PyDict_Check(p)) {
            PyObject *k = nullptr, *x = nullptr;
            Py_ssize_t pos = 0;
            while (f.items.size() < room && PyDict_Next(p, &pos, &k, &x))
                f.items.emplace_back(nb::borrow(k), nb::borrow(x));
            f.into = nb::dict();
        } else {
            // Its length read again at each item: a collection may run code
            // that changes the list.
            for (Py_ssize_t i = 0; i < Py_SIZE(p) && f.items.size() < room; ++i)
                f.items.emplace_back(
                    nb::object(),
                    nb::borrow(PyList_Check(p) ? PyList_GET_ITEM(p, i) : PyTuple_GET_ITEM(p, i)));
            f.into = nb::list();
        }
        pending += f.items.size();
        if (f.node) ++nodes;
        nb::object into = f.into;
        on_path.insert(p);
        stack.push_back(std::move(f));
        return into;
    };
    nb::object top = open(graph, true, false);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.items.size() || values >= kCutValues) {
            pending -= f.items.size() - f.next;
            on_path.erase(f.src.ptr());
            stack.pop_back();
            continue;
        }
        auto [k, x] = f.items[f.next++];
        --pending;
        nb::object into = f.into;
        if (k.is_valid()) {
            nb::object text = key_text(k.ptr());
            if (!text.is_valid() || PyDict_Contains(into.ptr(), text.ptr()) != 0) continue;
            bool kids = f.node && key_named(k.ptr(), "children");
            PyObject* xp = x.ptr();
            // The store reads a node's "type" as a name and walks its
            // "children": a container for the one, a number that is not
            // zero for the other, it cannot take.
            const bool number = PyLong_Check(xp) || PyFloat_Check(xp);
            bool unread = f.node && ((key_named(k.ptr(), "type") && is_container(xp)) ||
                                     (kids && number && plain_truthy(xp)));
            nb::object made = unread ? nb::object(nb::none()) : open(x, false, kids);
            if (PyDict_SetItem(into.ptr(), text.ptr(), made.ptr()) != 0) throw nb::python_error();
        } else {
            bool node = f.children && PyDict_Check(x.ptr());
            if (node && nodes >= most_nodes) continue;  // the rest of the graph is left out
            nb::object made = open(x, node, false);
            if (PyList_Append(into.ptr(), made.ptr()) != 0) throw nb::python_error();
        }
    }
    return top;
}

// At most `most` characters of a graph as JSON, for the log: written node by
// node and stopped once long enough, so a long graph costs no more.
nb::object shown_graph(nb::handle graph, std::size_t most) {
    std::string out;
    std::vector<nb::object> pending;  // last first; a text is written as it stands
    pending.push_back(nb::borrow(graph));
    auto literal = [](const char* text) { return nb::object(nb::bytes(text)); };
    while (!pending.empty() && out.size() <= most) {
        nb::object v = std::move(pending.back());
        pending.pop_back();
        PyObject* p = v.ptr();
        if (PyBytes_CheckExact(p)) {
            out.append(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
        } else if (PyDict_CheckExact(p)) {
            out += '{';
            pending.push_back(literal("}"));
            std::vector<nb::object> items;
            PyObject *k = nullptr, *x = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(p, &pos, &k, &x)) {
                if (!items.empty()) items.push_back(literal(","));
                items.push_back(nb::borrow(k));
                items.push_back(literal(":"));
                items.push_back(nb::borrow(x));
            }
            pending.insert(pending.end(), items.rbegin(), items.rend());
        } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
            out += '[';
            pending.push_back(literal("]"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
            for (Py_ssize_t i = n - 1; i >= 0; --i) {
                pending.push_back(nb::borrow(PySequence_Fast_GET_ITEM(p, i)));
                if (i > 0) pending.push_back(literal(","));
            }
        } else if (p == Py_None) {
            out += "null";
        } else if (PyBool_Check(p)) {
            out += p == Py_True ? "true" : "false";
        } else if (PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p)) {
            int overflow = 0;
            if (PyLong_CheckExact(p)) {
                long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
                if (n == -1 && PyErr_Occurred()) throw nb::python_error();
                if (overflow == 0)
                    out += std::to_string(n);
                else
                    out += "<integer past 64 bits>";
                continue;
            }
            nb::object text = graph_encoder()(v);  // ASCII, a lone surrogate escaped
            std::string piece = bp::utf8_escaped(text, "graph");
            out += piece;
        } else {
            out += "...";
        }
    }
    if (out.size() > most || !pending.empty()) {
        out.resize(std::min(out.size(), most));
        out += "...";
    }
    return nb::str(out.data(), out.size());
}

// The era's limit on a graph's nodes (its `max_node_count`), or 0 when the
// context names none.
unsigned long long node_limit(nb::handle ctx) {
    for (const char* name : {"epochspec", "_epochspec"}) {
        nb::object spec = attr_or_none(ctx, name);
        if (spec.is_none()) continue;
        nb::object limit = attr_or_none(spec, "max_node_count");
        if (!PyLong_CheckExact(limit.ptr())) continue;
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow == 0 && n > 0) return static_cast<unsigned long long>(n);
    }
    return 0;
}

// A claim's state, one text each kept for the life of the process: a long
// search holds a claim a pass, and a text made anew for each would cost it
// as much again as the claim's key.
nb::object claim_state(bool passed) {
    static PyObject* passed_text = nullptr;
    static PyObject* pending_text = nullptr;
    PyObject*& text = passed ? passed_text : pending_text;
    if (text == nullptr) {
        text = PyUnicode_InternFromString(passed ? "passed" : "pending");  // kept
        if (text == nullptr) throw nb::python_error();
    }
    return nb::borrow(text);
}

// The checks that follow the root's structure, in the evaluation's order, for
// a graph the pass noted a node of that the typed graph cannot be built from,
// or a tree past the era's node limit: the root's function (recorded as the
// evaluation records an unknown one, "unknown_function" naming it),
// then the node that cannot be built ("invalid_input"), then the node count
// (the evaluator's own reason). Without a context, no function is checked.
void settle(Intake& in, nb::handle ctx) {
    if (in.refusal.is_valid() || (!in.fault.is_valid() && !in.node_count.is_valid())) return;
    if (ctx.is_valid() && !in.root_view.is_none()) {
        bool known = true;
        try {
            known = root_function_known(ctx, in.root_view);
        } catch (nb::python_error& e) {
            // A vocabulary the check cannot read fails the evaluation of the
            // next graph that reaches it; this one is refused on its own.
            if (!ordinary(e)) throw;
        }
        if (!known) {
            in.refusal = unknown_function_detail(ctx, in.root_view);
            in.reason = nb::str("unknown_function");
            return;
        }
    }
    if (in.fault.is_valid()) {
        in.refusal = in.fault;
        in.reason = nb::str("invalid_input");
        return;
    }
    in.refusal = in.node_count;
    in.reason = nb::str("evaluate_expression_failed");
}

// What the record of a refused graph holds: none for what is no dict (the
// store keeps no graph of it), else the graph cut after its first nodes (the
// era's limit and one more for a tree past it).
nb::object recorded_of(nb::handle expr, const Intake& taken, unsigned long long limit) {
    if (!PyDict_Check(expr.ptr())) return nb::none();
    return cut_record(expr, taken.node_count.is_valid() ? limit + 1 : kCutNodes);
}

}  // namespace

// One intake for what a template yields: the one bounded pass reads it into
// the plain copy that is evaluated, recorded and sent, and keys it; nothing
// reads the template's objects after it. A graph refused here (by the root's
// structure checks, a cycle, anything that is no plain data or that the
// tracking store cannot keep, a bound passed, a node the typed graph cannot
// be built from, a tree past the era's limit) is never evaluated: its one
// record holds what the store can hold of it, cut after its first nodes.
// `returned_dict`: the template returned a dict (whose keys it yields).
Proposal take_in(nb::handle ctx, nb::handle expr, bool trusted, bool returned_dict) {
    Proposal out;
    unsigned long long limit = node_limit(ctx);
    Intake taken = GraphPass(limit).run(expr, returned_dict);
    settle(taken, ctx);
    if (taken.refusal.is_valid()) {
        out.refusal = taken.refusal;
        out.reason = taken.reason;
        out.recorded = recorded_of(expr, taken, limit);
        return out;
    }
    // The package's own templates propose plain data and know each graph's
    // outcome by the object they proposed (the lanes find it in the record
    // by identity): theirs is evaluated as it stands, under the copy's key,
    // which is its own.
    out.graph = trusted ? nb::object(nb::borrow(expr)) : taken.copy;
    out.key = nb::bytes(reinterpret_cast<const char*>(taken.key.data()), taken.key.size());
    return out;
}

// Records a graph refused before evaluation, as the evaluation records a
// graph it refuses: one rejection with its reason and detail, logged (an
// unknown function is logged by the worker's tally, once for each name).
void record_refusal(nb::handle self, nb::handle ctx, const Proposal& taken) {
    nb::setattr(ctx, "_last_evaluation_record", nb::none());
    if (taken.refusal.is_none()) {
        ctx.attr("_safe_record")(taken.recorded, nb::bool_(false),
                                 nb::arg("rejection_reason") = taken.reason);
        return;
    }
    nb::dict metrics;
    metrics["failure_reason"] = taken.reason;
    metrics["failure_detail"] = taken.refusal;
    if (!bp::compare(taken.reason, nb::str("unknown_function"), Py_EQ)) {
        // A template proposes the same refused graph again and again: its
        // line comes once, then is counted as every repeated cause of the
        // search.
        nb::object line = bp::Message()
                              .str(bp::str_of(taken.reason))
                              .lit(": ")
                              .str(bp::str_of(taken.refusal))
                              .build();
        log_counted(self, "error", line, line);
    }
    ctx.attr("_safe_record")(taken.recorded, nb::bool_(false),
                             nb::arg("rejection_reason") = taken.reason,
                             nb::arg("tracking_metric_kwargs") = metrics);
}

namespace {

// The era's graphs that are not to be evaluated again, by their key:
// "passed" for one that passed (and so is queued or submitted), in the store
// or in this search, "pending" while one is evaluated. Read from the tracking
// store once per era, so that a graph whose pass was recorded before the
// process was killed is not evaluated (nor submitted) again; a graph whose
// record was lost with the process is not there and is evaluated again. A
// rejected graph is evaluated again when proposed again, as every proposal
// is recorded. The claims are kept by the graph's key (a digest, 32 bytes
// whatever the graph's size) and an era's are replaced by the next era's.
// Call under `_graph_claims_lock`.
nb::dict era_claims(nb::handle self, nb::handle ctx) {
    nb::object era = attr_or_none(ctx, "_era_id");
    nb::object held = self.attr("_graph_claims");
    if (!held.is_none() && bp::compare(held[0], era, Py_EQ)) return nb::borrow<nb::dict>(held[1]);
    nb::dict claims;
    nb::object read = attr_or_none(attr_or_none(ctx, "_tracker"), "era_signal_evaluations");
    if (!era.is_none() && !read.is_none() && PyCallable_Check(read.ptr())) {
        for (nb::handle row : read(era)) {
            if (!bp::truthy(row[nb::int_(1)])) continue;
            // A text longer than any graph within the bounds could be is
            // no graph the search takes in, and is not read.
            nb::object text = row[nb::int_(0)];
            if (!PyUnicode_Check(text.ptr()) ||
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())) > kMostStoredText)
                continue;
            try {
                nb::object key = graph_key(bp::call_cached("json.loads", text));
                if (key.is_valid()) claims[key] = claim_state(true);
            } catch (nb::python_error& e) {
                // A row that holds no graph is no verdict on one.
                if (!ordinary(e)) throw;
            }
        }
    }
    nb::setattr(self, "_graph_claims", nb::make_tuple(era, claims));
    return claims;
}

}  // namespace

// Claims a graph for evaluation in its era, by its key: false when it has
// passed in the era already, or another worker is evaluating it. The repeat
// is then counted. A graph that passed already is the template's own doing
// (it proposes again what it was told passed), which only the user can
// change: a warning, which reaches a user who set up no logging, said once
// for the era and then counted as every repeated cause is. Another worker
// evaluating the same graph is the ordinary course of a search on several
// jobs: said at info level, once per graph.
bool claim_graph(nb::handle self, nb::handle ctx, nb::handle key, nb::handle graph) {
    bool repeat = false, first_repeat = false, passed = false;
    locked(self.attr("_graph_claims_lock"), [&] {
        nb::dict claims = era_claims(self, ctx);
        if (!claims.contains(key)) {
            claims[key] = claim_state(false);
            return;
        }
        repeat = true;
        passed = bp::compare(claims[key], nb::str("passed"), Py_EQ);
        nb::object logged = attr_or_none(self, "_repeats_logged");
        if (logged.is_none()) {
            logged = bp::builtin("set")();
            nb::setattr(self, "_repeats_logged", logged);
        }
        nb::object seen = nb::make_tuple(key, nb::bool_(passed));
        if (!passed && !bp::contains(logged, seen)) {
            logged.attr("add")(seen);
            first_repeat = true;
        }
    });
    if (!repeat) return true;
    add_one(self, "_repeats_skipped");
    if (passed) {
        nb::object era = bp::str_of(attr_or_none(ctx, "_era_id"));
        log_counted(self, "warning", bp::Message().lit("passed-repeat:").str(era).build(),
                    bp::Message()
                        .lit("Graph already passed in era ")
                        .str(era)
                        .lit(", not evaluated again: ")
                        .str(shown_graph(graph, 200))
                        .build());
    } else if (first_repeat) {
        log("info", "Graph being evaluated by another worker in era %s, not evaluated again: %s",
            attr_or_none(ctx, "_era_id"), shown_graph(graph, 200));
    }
    return false;
}

// After the graph's evaluation: a pass settles the claim; any other outcome
// (a rejection, a failure of the machinery, nothing recorded) gives it up,
// so the graph can be evaluated again.
void settle_claim(nb::handle self, nb::handle ctx, nb::handle key) {
    nb::object record = attr_or_none(ctx, "_last_evaluation_record");
    bool passed = PyDict_Check(record.ptr()) && bp::truthy(record.attr("get")("passed"));
    locked(self.attr("_graph_claims_lock"), [&] {
        nb::object held = self.attr("_graph_claims");
        if (held.is_none()) return;
        nb::dict claims = nb::borrow<nb::dict>(held[1]);
        if (passed)
            claims[key] = claim_state(true);
        else if (claims.contains(key))
            PyDict_DelItem(claims.ptr(), key.ptr());
    });
}

// The intake as a function of the module, for the tests of its rules:
// (copy, key, reason, detail, recorded) of a graph under a node limit (0:
// none); copy and key None for a refused graph, the rest None for one taken in.
nb::object graph_intake(nb::handle graph, unsigned long long limit) {
    Intake taken = GraphPass(limit).run(graph);
    settle(taken, nb::handle());
    if (taken.refusal.is_valid())
        return nb::make_tuple(nb::none(), nb::none(), taken.reason, taken.refusal,
                              recorded_of(graph, taken, limit));
    return nb::make_tuple(
        taken.copy, nb::bytes(reinterpret_cast<const char*>(taken.key.data()), taken.key.size()),
        nb::none(), nb::none(), nb::none());
}

void add_intake_functions(nb::module_& m) {
    m.def("_graph_intake", &graph_intake, nb::arg("graph").none(), nb::arg("node_limit") = 0);
}

}  // namespace brindlecap::search::handle

namespace brindlecap::search {

nb::object root_structure_refusal(nb::handle graph, bool returned_dict) {
    return handle::structure_refusal(graph, returned_dict);
}

}  // namespace brindlecap::search
