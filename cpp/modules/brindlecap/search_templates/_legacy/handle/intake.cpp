// A graph a template proposes, taken in: read from the template's objects
// into a plain copy, keyed by what the evaluator reads of it, refused before
// evaluation when it is no plain data or too large as a tree, and claimed in
// its era by its key so that one graph is evaluated and sent once.

#include "intake.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "../entry/step_locks.hpp"
#include "brindlecap/crypto/sha256.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/graphwalk.hpp"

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

// The era knows a graph by a digest of exactly what the evaluator reads of
// it, so that two graphs under one key are one graph to the evaluator too.
// The evaluator reads a node as a dict: its "type" and "node" (each may be
// any value, kept with its kind: 5, 5.0, "5" and True are four values), its
// "children" (a list or a tuple alike; empty, null or left out alike, as any
// false value reads as no children), and, below the root, its "config" and
// "canonical_id" (null or left out alike). Any other key of a node below
// the root it never reads: the copy that is keyed and evaluated leaves it
// out. At the root every key is in the key, as the evaluation refuses a
// root with any other.
//
// The digest is built bottom up, each distinct value and node once from the
// digests of what it holds (a node shared by several parents costs one
// digest, however many paths lead to it); each part is tagged and its
// length given, so that no two graphs' parts run together.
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

// A text's UTF-8 bytes, a lone surrogate passed as it is (the evaluation
// refuses such a text; its key is one form per text as any other's).
void put_text(std::string& out, PyObject* text) {
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!bytes.is_valid()) throw nb::python_error();
    put_size(out, static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    out.append(PyBytes_AS_STRING(bytes.ptr()),
               static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

bool plain_scalar(PyObject* p) {
    return p == Py_None || PyBool_Check(p) || PyUnicode_CheckExact(p) || PyLong_CheckExact(p) ||
           PyFloat_CheckExact(p);
}

bool plain_container(PyObject* p) {
    return PyDict_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p);
}

bool key_named(PyObject* key, const char* name) {
    return PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// What the era reads of one graph: its key, its size as the evaluator counts
// it, and (when asked) the copy to evaluate.
struct GraphReading {
    bool keyed = true;  // false: the graph holds something that is no plain data
    Digest key{};
    unsigned long long tree = 0;  // nodes as a tree, a shared one at each use; saturates
    bool shared = false;          // some node is a child of several parents, or twice of one
    nb::object graph;             // the copy, nested keys the evaluator does not read left out
};

// Reads a graph of exact dicts, lists, tuples and plain values; anything
// else leaves it without a key. Nothing here runs Python code of any value
// (the types are exact), and every value walked is held for the reading's
// life, so no address kept as a key is reused.
class GraphReader {
  public:
    GraphReading read(nb::handle graph, bool copy) {
        GraphReading out;
        root_ = graph.ptr();
        copy_ = copy;
        if (!PyDict_CheckExact(graph.ptr())) {
            // No node at all: the evaluation refuses it; known by its value.
            std::string bytes = "V";
            Digest d;
            out.keyed = value(graph, d);
            put_digest(bytes, d);
            out.key = digest_of(bytes);
            out.tree = 1;
            out.graph = nb::borrow(graph);
            return out;
        }
        bp::walk_distinct(
            graph, [](nb::handle) {},
            [&](nb::handle node) {
                std::vector<nb::object> kids;
                if (!keyed_) return kids;
                PyObject* below = plain_entry(node.ptr(), "children");
                if (below == nullptr || !(PyList_CheckExact(below) || PyTuple_CheckExact(below)))
                    return kids;
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(below); ++i) {
                    PyObject* kid = PySequence_Fast_GET_ITEM(below, i);
                    if (PyDict_CheckExact(kid)) kids.push_back(nb::borrow(kid));
                }
                return kids;
            },
            [&](nb::handle node, const std::vector<nb::object>&) {
                if (keyed_) leave_node(node);
            },
            [&](nb::handle) { keyed_ = false; });
        out.keyed = keyed_;
        if (!keyed_) return out;
        const Node& r = nodes_[root_];
        out.key = r.digest;
        out.tree = r.tree;
        out.shared = uses_ + 1 > nodes_.size();
        out.graph = copy ? r.copy : nb::borrow(graph);
        return out;
    }

    // The digest of a plain value; false for any other.
    bool value(nb::handle root, Digest& out) {
        auto known = values_.find(root.ptr());
        if (known != values_.end()) {
            out = known->second;
            return true;
        }
        bool plain = true;
        bp::walk_distinct(
            root, [](nb::handle) {},
            [&](nb::handle v) {
                std::vector<nb::object> kids;
                PyObject* p = v.ptr();
                if (!plain || values_.count(p) != 0) return kids;
                if (PyDict_CheckExact(p)) {
                    PyObject *k = nullptr, *x = nullptr;
                    Py_ssize_t pos = 0;
                    while (PyDict_Next(p, &pos, &k, &x)) {
                        kids.push_back(nb::borrow(k));
                        kids.push_back(nb::borrow(x));
                    }
                } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
                    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i)
                        kids.push_back(nb::borrow(PySequence_Fast_GET_ITEM(p, i)));
                }
                return kids;
            },
            [&](nb::handle v, const std::vector<nb::object>& kids) {
                if (!plain || values_.count(v.ptr()) != 0) return;
                std::string bytes;
                if (!value_bytes(v.ptr(), kids, bytes)) {
                    plain = false;
                    return;
                }
                values_[v.ptr()] = digest_of(bytes);
                held_.push_back(nb::borrow(v));
            },
            [&](nb::handle) { plain = false; });
        if (!plain) return false;
        out = values_[root.ptr()];
        return true;
    }

  private:
    struct Node {
        Digest digest{};
        unsigned long long tree = 1;
        nb::object copy;
    };

    bool value_bytes(PyObject* p, const std::vector<nb::object>& kids, std::string& out) {
        if (p == Py_None) {
            out = "z";
        } else if (PyBool_Check(p)) {
            out = p == Py_True ? "b1" : "b0";
        } else if (PyLong_CheckExact(p)) {
            // Base 16: the interpreter's limit on decimal digits does not apply.
            nb::object text = nb::steal(PyNumber_ToBase(p, 16));
            if (!text.is_valid()) throw nb::python_error();
            out = "i";
            put_text(out, text.ptr());
        } else if (PyFloat_CheckExact(p)) {
            // Its shortest text tells every float apart (-0.0 from 0.0) and
            // reads back to it from the tracking store's JSON.
            nb::object text = nb::steal(PyFloat_Type.tp_repr(p));
            if (!text.is_valid()) throw nb::python_error();
            out = "f";
            put_text(out, text.ptr());
        } else if (PyUnicode_CheckExact(p)) {
            out = "s";
            put_text(out, p);
        } else if (PyDict_CheckExact(p)) {
            // A dict's entries in no order of their own: sorted by digest.
            std::vector<std::string> pairs;
            for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
                std::string pair;
                put_digest(pair, values_[kids[i].ptr()]);
                put_digest(pair, values_[kids[i + 1].ptr()]);
                pairs.push_back(std::move(pair));
            }
            std::sort(pairs.begin(), pairs.end());
            out = "d";
            put_size(out, pairs.size());
            for (const std::string& pair : pairs) out += pair;
        } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
            out = PyList_CheckExact(p) ? "l" : "t";
            put_size(out, kids.size());
            for (const nb::object& kid : kids) put_digest(out, values_[kid.ptr()]);
        } else {
            return false;
        }
        return true;
    }

    // Appends a value's digest; false (the reading without a key) when it is
    // no plain data.
    bool put_value(std::string& out, PyObject* v) {
        Digest d;
        if (!value(v, d)) {
            keyed_ = false;
            return false;
        }
        put_digest(out, d);
        return true;
    }

    // An entry read as present or absent; `null_is_absent` where the
    // evaluator reads a null as the entry left out.
    bool put_entry(std::string& out, PyObject* node, const char* name, bool null_is_absent) {
        PyObject* v = plain_entry(node, name);
        if (v == nullptr || (null_is_absent && v == Py_None)) {
            out += '-';
            return true;
        }
        out += '+';
        return put_value(out, v);
    }

    void leave_node(nb::handle handle) {
        PyObject* node = handle.ptr();
        bool root = node == root_;
        Node made;
        std::string bytes = root ? "R" : "N";
        if (!put_entry(bytes, node, "type", false) || !put_entry(bytes, node, "node", false))
            return;
        PyObject* below = plain_entry(node, "children");
        nb::object copied_below;
        if (below != nullptr && !plain_scalar(below) && !plain_container(below)) {
            keyed_ = false;
            return;
        }
        int truth = below == nullptr ? 0 : PyObject_IsTrue(below);
        if (truth < 0) throw nb::python_error();
        if (truth == 0) {
            bytes += '0';
        } else if (PyList_CheckExact(below) || PyTuple_CheckExact(below)) {
            Py_ssize_t n = PySequence_Fast_GET_SIZE(below);
            bytes += 'L';
            put_size(bytes, static_cast<std::size_t>(n));
            nb::object kids = nb::steal(copy_ ? PyList_New(n) : nullptr);
            if (copy_ && !kids.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* kid = PySequence_Fast_GET_ITEM(below, i);
                nb::object kid_copy = nb::borrow(kid);
                if (PyDict_CheckExact(kid)) {
                    const Node& k = nodes_[kid];
                    ++uses_;
                    bytes += 'n';
                    put_digest(bytes, k.digest);
                    made.tree = made.tree > ULLONG_MAX - k.tree ? ULLONG_MAX : made.tree + k.tree;
                    kid_copy = k.copy;
                } else {
                    bytes += 'v';
                    if (!put_value(bytes, kid)) return;
                    made.tree = made.tree == ULLONG_MAX ? ULLONG_MAX : made.tree + 1;
                }
                if (copy_) PyList_SET_ITEM(kids.ptr(), i, kid_copy.release().ptr());
            }
            if (copy_)
                copied_below =
                    PyTuple_CheckExact(below) ? nb::object(nb::tuple(kids)) : nb::object(kids);
        } else {
            bytes += 'X';
            if (!put_value(bytes, below)) return;
        }
        if (!root) {
            if (!put_entry(bytes, node, "config", true) ||
                !put_entry(bytes, node, "canonical_id", true))
                return;
        } else {
            // Every other key of the root, each entry by its digests, in no
            // order of the dict's own.
            std::vector<std::string> pairs;
            PyObject *k = nullptr, *v = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node, &pos, &k, &v)) {
                if (key_named(k, "type") || key_named(k, "node") || key_named(k, "children"))
                    continue;
                nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);
                std::string pair;
                if (!put_value(pair, k) || !put_value(pair, v)) return;
                pairs.push_back(std::move(pair));
            }
            std::sort(pairs.begin(), pairs.end());
            bytes += 'E';
            put_size(bytes, pairs.size());
            for (const std::string& pair : pairs) bytes += pair;
        }
        made.digest = digest_of(bytes);
        if (copy_) {
            nb::dict out;
            PyObject *k = nullptr, *v = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node, &pos, &k, &v)) {
                bool read = root || key_named(k, "type") || key_named(k, "node") ||
                            key_named(k, "children") || key_named(k, "config") ||
                            key_named(k, "canonical_id");
                if (!read) continue;
                bool children = key_named(k, "children") && copied_below.is_valid();
                if (PyDict_SetItem(out.ptr(), k, children ? copied_below.ptr() : v) != 0)
                    throw nb::python_error();
            }
            made.copy = out;
        }
        nodes_[node] = std::move(made);
    }

    PyObject* root_ = nullptr;
    bool copy_ = false;
    bool keyed_ = true;
    std::size_t uses_ = 0;  // edges from a node to a child node
    std::unordered_map<PyObject*, Node> nodes_;
    std::unordered_map<PyObject*, Digest> values_;
    std::vector<nb::object> held_;
};

// The key under which the era knows a graph of plain data, as bytes;
// invalid when it holds anything else.
nb::object graph_key(nb::handle graph) {
    GraphReading read = GraphReader().read(graph, false);
    if (!read.keyed) return nb::object();
    return nb::bytes(reinterpret_cast<const char*>(read.key.data()), read.key.size());
}

// Where in a proposed graph the first value that is no plain data sits, and
// what it is, as the reason its graph is refused; invalid when there is
// none. Breadth first over the containers' own storage (dicts, lists and
// tuples, their subclasses too), each distinct value once, so the place
// named is one of the shortest paths to it. `unrecordable` tells whether
// any value, under any key, is one the tracking store cannot hold (a text
// that is no valid Unicode, an integer past 64 bits).
nb::object non_plain_reason(nb::handle graph, bool& unrecordable) {
    enum class Step { Root, Value, Key, Element };
    struct Seen {
        nb::object value;
        std::size_t parent;
        Step step;
        nb::object key;  // the dict key a value sits under
        Py_ssize_t index;
    };
    std::vector<Seen> seen;
    std::unordered_map<PyObject*, bool> met;
    auto add = [&](nb::handle v, std::size_t parent, Step step, nb::handle key, Py_ssize_t i) {
        if (!met.emplace(v.ptr(), true).second) return;
        seen.push_back(Seen{nb::borrow(v), parent, step, nb::borrow(key), i});
    };
    add(graph, 0, Step::Root, nb::none(), 0);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        nb::object v = seen[i].value;
        PyObject* p = v.ptr();
        if (PyDict_Check(p)) {
            for (auto& [k, x] : bp::owned_items(v)) {
                add(k, i, Step::Key, nb::none(), 0);
                add(x, i, Step::Value, k, 0);
            }
            continue;
        }
        if (PyList_Check(p) || PyTuple_Check(p)) {
            Py_ssize_t j = 0;
            for (nb::handle x : bp::owned_elements(v)) add(x, i, Step::Element, nb::none(), j++);
            continue;
        }
        if (PyUnicode_Check(p)) {
            // The text's own storage, whatever its class.
            if (PyUnicode_AsUTF8AndSize(p, nullptr) == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
                PyErr_Clear();
                unrecordable = true;
            }
            continue;
        }
        if (PyLong_Check(p) && !PyBool_Check(p)) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow != 0) unrecordable = true;
            continue;
        }
        if (p == Py_None || PyBool_Check(p) || PyFloat_Check(p)) continue;
        // The path from the root, written as indexing; a dict key's own
        // plain copy is shown, no method of it asked.
        std::vector<std::size_t> chain;
        for (std::size_t at = i; seen[at].step != Step::Root; at = seen[at].parent)
            chain.push_back(at);
        bp::Message path;
        path.lit("graph");
        bool in_key = false;
        for (auto it = chain.rbegin(); it != chain.rend() && !in_key; ++it) {
            const Seen& s = seen[*it];
            if (s.step == Step::Element) {
                path.lit("[").num(static_cast<long long>(s.index)).lit("]");
            } else if (s.step == Step::Value) {
                nb::object shown = recordable_plain_graph(s.key);
                path.lit("[")
                    .str(plain_scalar(shown.ptr()) ? bp::builtin("repr")(shown)
                                                   : nb::object(nb::str("...")))
                    .lit("]");
            } else {
                in_key = true;
            }
        }
        bp::Message why;
        why.lit("Graph holds a value of type ")
            .str(nb::str(Py_TYPE(p)->tp_name))
            .lit(" at ")
            .str(path.build());
        if (in_key) why.lit(", in one of its keys");
        why.lit("; a graph holds only dicts, lists, tuples, texts, numbers, booleans and None");
        return why.build();
    }
    return nb::object();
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

// A graph's first `most` nodes in depth-first order, each use of a shared
// node written out, the rest left out: what a record can hold of a graph
// whose tree is far larger than its distinct nodes.
nb::object cut_tree(nb::handle root, unsigned long long most) {
    struct Frame {
        nb::object below;  // the node's children as proposed
        Py_ssize_t next;
        nb::object into;  // the list the cut children go to
    };
    std::vector<Frame> stack;
    unsigned long long made = 0;
    auto shell = [&](PyObject* node) -> nb::object {
        nb::dict out;
        PyObject *k = nullptr, *v = nullptr;
        Py_ssize_t pos = 0;
        nb::object below;
        while (PyDict_Next(node, &pos, &k, &v)) {
            if (key_named(k, "children") && (PyList_CheckExact(v) || PyTuple_CheckExact(v))) {
                below = nb::borrow(v);
                nb::list into;
                if (PyDict_SetItem(out.ptr(), k, into.ptr()) != 0) throw nb::python_error();
                stack.push_back(Frame{below, 0, into});
            } else if (PyDict_SetItem(out.ptr(), k, v) != 0) {
                throw nb::python_error();
            }
        }
        ++made;
        return out;
    };
    nb::object top = shell(root.ptr());
    while (!stack.empty() && made < most) {
        Frame& f = stack.back();
        if (f.next >= PySequence_Fast_GET_SIZE(f.below.ptr())) {
            stack.pop_back();
            continue;
        }
        nb::object kid = nb::borrow(PySequence_Fast_GET_ITEM(f.below.ptr(), f.next++));
        nb::object into = f.into;  // shell() may grow the stack
        into.attr("append")(PyDict_CheckExact(kid.ptr()) ? shell(kid.ptr()) : kid);
    }
    return top;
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

}  // namespace

// A graph of the package's own templates is plain data as proposed. Any
// other is copied once, from its containers' own storage, and the copy is
// what is keyed and evaluated: no method of the template's objects decides
// either, and none runs outside the sandbox. A graph that holds anything but
// plain data is refused, naming what and where. A graph whose tree (each use
// of a shared node counted) is over the era's node limit while its distinct
// nodes are fewer is refused as the evaluator would refuse it, before
// anything walks it path by path.
Proposal take_in(nb::handle ctx, nb::handle expr, bool trusted) {
    Proposal out;
    nb::object graph = nb::borrow(expr);
    if (!trusted) {
        bool unrecordable = false;
        nb::object why = non_plain_reason(expr, unrecordable);
        if (why.is_valid()) {
            out.refusal = why;
            out.reason = nb::str("invalid_input");
            out.recorded = recordable_plain_graph(expr);
            return out;
        }
        graph = plain_graph(expr);
        // A value that contains itself: the evaluation refuses it, by its own words.
        if (!graph.is_valid()) {
            out.graph = nb::borrow(expr);
            return out;
        }
        // A graph the tracking store cannot hold as it stands (under any
        // key, one the evaluator reads or not) goes to the evaluation whole,
        // which refuses it and records what the store can hold of it.
        if (unrecordable) {
            out.graph = graph;
            return out;
        }
    }
    GraphReading read = GraphReader().read(graph, !trusted);
    if (!read.keyed) {
        out.graph = graph;
        return out;
    }
    unsigned long long limit = node_limit(ctx);
    if (limit > 0 && read.tree > limit && read.shared) {
        bp::Message why;
        why.lit("GraphStructureError: Node count ");
        if (read.tree == ULLONG_MAX) why.lit("over ");
        why.str(nb::steal(PyLong_FromUnsignedLongLong(read.tree)))
            .lit(" exceeds limit ")
            .num(static_cast<long long>(limit))
            .lit(" (a node shared by several parents counted at each; recorded up to its first ")
            .num(static_cast<long long>(limit + 1))
            .lit(" nodes)");
        out.refusal = why.build();
        out.reason = nb::str("evaluate_expression_failed");
        out.recorded = recordable_plain_graph(cut_tree(read.graph, limit + 1));
        return out;
    }
    out.graph = read.graph;
    out.key = nb::bytes(reinterpret_cast<const char*>(read.key.data()), read.key.size());
    return out;
}

// Records a graph refused before evaluation, as the evaluation records a
// graph it refuses: one rejection with its reason and detail.
void record_refusal(nb::handle ctx, const Proposal& taken) {
    nb::setattr(ctx, "_last_evaluation_record", nb::none());
    nb::dict metrics;
    metrics["failure_reason"] = taken.reason;
    metrics["failure_detail"] = taken.refusal;
    log("error", "%s: %s", taken.reason, taken.refusal);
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
            try {
                nb::object key = graph_key(bp::call_cached("json.loads", row[nb::int_(0)]));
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
// is then counted, and logged once per graph and which of the two it was.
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
        if (!bp::contains(logged, seen)) {
            logged.attr("add")(seen);
            first_repeat = true;
        }
    });
    if (!repeat) return true;
    add_one(self, "_repeats_skipped");
    if (first_repeat) {
        nb::object shown = shown_graph(graph, 200);
        if (passed)
            log("info", "Graph already passed in era %s, not evaluated again: %s",
                attr_or_none(ctx, "_era_id"), shown);
        else
            log("info",
                "Graph being evaluated by another worker in era %s, not evaluated again: %s",
                attr_or_none(ctx, "_era_id"), shown);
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

}  // namespace brindlecap::search::handle
