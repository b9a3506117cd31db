// The road of one candidate through SearchContext.evaluate: structure checks,
// expression evaluation and backtest (with freshness calls and attempt
// markers), statistics and verdicts, the era's gates, found-signal sync, the
// pool correlation and marginal-improvement gates, and for a pass its record
// and submission payload. Every failure of a candidate ends in one recorded
// rejection and None; only failures of the search's own machinery raise.

#include <optional>
#include <tuple>
#include <unordered_map>

#include "../handle/counted_lines.hpp"
#include "../tracebacks.hpp"
#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/close_names.hpp"
#include "brindlecap/py/graphwalk.hpp"
#include "search_context.hpp"

namespace brindlecap::search::context {

namespace {

double monotonic() { return PyFloat_AsDouble(bp::call_time("monotonic").ptr()); }

// The runtime's freshness guard, read anew at each use: the runtime may be
// published or replaced while the search runs.
std::pair<nb::object, nb::object> runtime_and_guard() {
    nb::object runtime = bp::getattr_or(module_ref().get(), "_library_runtime", nb::none());
    nb::object guard = runtime.is_none() ? nb::object(nb::none())
                                         : attr_or(runtime, "runtime_freshness_guard", nb::none());
    return {runtime, guard};
}

// A fault of the candidate itself, which the audit of its graph reports (an
// unknown feature, a wrong arity, a window out of range and the like): an
// expected rejection, not a failure of the search, so it is told in one line
// and its traceback is kept for debugging only.
bool candidate_fault(nb::handle exc) {
    nb::object audit;
    try {
        audit = bp::import("brindlecap.simulator_engine.dagaudit");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    }
    for (const char* name :
         {"GraphStructureError", "UnknownFeatureError", "WindowRangeError", "LookbackExceededError",
          "UnknownAggregationError", "ExpressionTypeError"}) {
        nb::object cls = bp::getattr_or(audit, name, nb::none());
        if (!cls.is_none() && bp::is_instance(exc, cls)) return true;
    }
    return false;
}

// A failure of the agent's own machinery under a candidate: its data (below),
// the system under it (an error of the operating system: out of descriptors,
// a read that failed; a fault of the machine under another error, such as
// the memory check's own failure), or a runtime that cannot evaluate. It
// leaves the road as it came, for the worker to wait out or record as the
// machinery's failure, and the candidate can be evaluated again; recorded
// here, it would read as the candidate's verdict.
bool machinery_fault(nb::handle exc) {
    return agent_data_fault(exc) || bp::is_instance(exc, PyExc_OSError) ||
           bp::is_instance(exc, glob("SdkRuntimeNotReadyError")) ||
           evaluation_machine_fault(exc) != 0;
}

// A step that failed while a synced file the evaluation reads is missing or
// damaged failed for the file, whatever error it met on the way (the
// runtime not ready without the seed, a seed of the wrong length, a found
// signal's PnL refused): it leaves the road as that fault of the agent's
// data, for the worker to wait out. A fault of the candidate's own graph is
// its own, whatever the files.
void leave_on_data_fault(nb::handle ctx, nb::handle exc) {
    if (candidate_fault(exc)) return;
    nb::object fault = evaluation_data_fault(ctx, exc);
    if (fault.is_valid()) bp::raise_instance(fault);
}

// The step under which such a failure left the road on this thread, and the
// expression's elapsed seconds then: a graph that turns out to need more
// memory than it is given is recorded as that step's failure after all
// (record_out_of_memory), once the worker has told.
enum class FaultStep { None, Expression, Backtest };
struct LeftAt {
    FaultStep step = FaultStep::None;
    double elapsed = 0.0;
};
thread_local LeftAt g_left_at;

// The tracking store's shared transaction (its `_transaction()` scope), rolled
// back when the road leaves without committing it.
class StoreTransaction {
  public:
    StoreTransaction() = default;
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;
    ~StoreTransaction() {
        if (!open_) return;
        try {
            rollback();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("rolling back a passing candidate's tracking transaction");
        }
    }
    bool open() const { return open_; }
    void begin(nb::handle factory) {
        scope_ = factory();
        scope_.attr("begin")();
        open_ = true;
    }
    // Raises when the store refused the commit; it has undone the transaction then.
    void commit() {
        open_ = false;
        scope_.attr("commit")();
    }
    // The pass's record goes with the transaction.
    void rollback() {
        if (!open_) return;
        open_ = false;
        g_record_lost = true;
        scope_.attr("rollback")();
    }

  private:
    nb::object scope_;
    bool open_ = false;
};

// Publishes the road's pending pass to the thread's enqueue, and puts back
// whatever an enclosing evaluation on the same thread had published.
class PassTransactionScope {
  public:
    explicit PassTransactionScope(PassTransaction* pass) : saved_(g_pass_transaction) {
        g_pass_transaction = pass;
    }
    ~PassTransactionScope() { g_pass_transaction = saved_; }
    PassTransactionScope(const PassTransactionScope&) = delete;
    PassTransactionScope& operator=(const PassTransactionScope&) = delete;

  private:
    PassTransaction* saved_;
};

// The children of a node of a proposed graph (a dict), each held: the walks
// below call back into Python while they run.
std::vector<nb::object> proposed_children(nb::handle node) {
    std::vector<nb::object> kids;
    if (!PyDict_Check(node.ptr())) return kids;
    PyObject* children = PyDict_GetItemString(node.ptr(), "children");
    if (children == nullptr || !(PyList_Check(children) || PyTuple_Check(children))) return kids;
    nb::object snapshot = nb::steal(PySequence_Tuple(children));
    if (!snapshot.is_valid()) throw nb::python_error();
    for (nb::handle c : snapshot) kids.push_back(nb::borrow(c));
    return kids;
}

// The first node found among its own descendants, or an invalid object. A
// node that several parents share is no such node.
nb::object node_containing_itself(nb::handle graph) {
    nb::object found;
    bp::walk_distinct(
        graph, [](nb::handle) {}, &proposed_children,
        [](nb::handle, const std::vector<nb::object>&) {},
        [&](nb::handle node) {
            if (!found.is_valid()) found = nb::borrow(node);
        });
    return found;
}

// Every value a proposed graph holds, at any depth: a dict's keys and values
// (read from its own storage), a list's or tuple's elements. Anything else is
// a leaf. Each is held: the walk calls back into Python while it runs.
std::vector<nb::object> held_values(nb::handle value) {
    std::vector<nb::object> out;
    if (PyDict_Check(value.ptr())) {
        for (auto& [k, v] : bp::owned_items(value)) {
            out.push_back(std::move(k));
            out.push_back(std::move(v));
        }
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (nb::handle x : bp::owned_elements(value)) out.push_back(nb::borrow(x));
    }
    return out;
}

bool unencodable_text(nb::handle v) { return is_text(v) && !bp::utf8_or_none(v); }

bool int_out_of_range(nb::handle v) {
    if (!PyLong_Check(v.ptr())) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow != 0;
}

// What stops a graph from being taken in as it stands: why (the first found,
// or an invalid object), and whether any value contains itself. A text that
// is no valid Unicode (a lone surrogate, which the tracking store cannot
// write), an integer past 64 bits (which no operator takes, and whose text
// may be too long to write), a value that contains itself (whose text has no
// end). Such a graph would be evaluated and then fail to be recorded, and be
// proposed again and again; it is refused before anything runs on it.
struct Unrecordable {
    nb::object why;
    bool contains_itself = false;
};

Unrecordable unrecordable_values(nb::handle graph) {
    Unrecordable found;
    nb::object& why = found.why;
    bp::walk_distinct(
        graph,
        [&](nb::handle v) {
            if (why.is_valid()) return;
            if (unencodable_text(v)) {
                why = bp::Message()
                          .lit("Graph holds text that is not valid Unicode: '")
                          .str(bp::escaped_text(v))
                          .lit("'")
                          .build();
            } else if (int_out_of_range(v)) {
                // int's own methods, not the value's: an int subclass is template code.
                nb::object bits = bp::builtin("int").attr("bit_length")(v);
                // The number's own text while it is short; a long one by its size.
                why = nb::cast<long long>(bits) <= 256
                          ? nb::object(bp::Message()
                                           .lit("Graph holds an integer outside the signed 64-bit "
                                                "range: ")
                                           .str(nb::steal(PyLong_Type.tp_repr(v.ptr())))
                                           .build())
                          : nb::object(bp::Message()
                                           .lit("Graph holds an integer outside the signed 64-bit "
                                                "range (")
                                           .str(bits)
                                           .lit(" bits)")
                                           .build());
            }
        },
        &held_values, [](nb::handle, const std::vector<nb::object>&) {},
        [&](nb::handle) {
            found.contains_itself = true;
            if (!why.is_valid()) why = nb::str("Graph holds a value that contains itself");
        });
    return found;
}

// A copy of a graph's dicts, lists and tuples (as held_values reads them),
// each other value as `leaf` copies it. A child met again while it is still
// being copied (a value that contains itself) goes to `loop`, and its edge
// is copied as None.
template <class Leaf, class Loop>
nb::object copied_graph(nb::handle graph, Leaf&& leaf, Loop&& loop) {
    std::unordered_map<PyObject*, nb::object> copies;
    auto copy_of = [&](const nb::object& v) -> nb::object {
        auto it = copies.find(v.ptr());
        return it == copies.end() ? nb::object(nb::none()) : it->second;
    };
    bp::walk_distinct(
        graph, [](nb::handle) {}, &held_values,
        [&](nb::handle v, const std::vector<nb::object>& kids) {
            nb::object out;
            if (PyDict_Check(v.ptr())) {
                nb::dict d;
                for (std::size_t i = 0; i + 1 < kids.size(); i += 2)
                    d[copy_of(kids[i])] = copy_of(kids[i + 1]);
                out = d;
            } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
                nb::list l;
                for (const nb::object& kid : kids) l.append(copy_of(kid));
                out = PyTuple_Check(v.ptr()) ? nb::object(nb::tuple(l)) : nb::object(l);
            } else {
                out = leaf(v);
            }
            copies[v.ptr()] = out;
        },
        loop);
    return copies[graph.ptr()];
}

// A copy of such a graph that the tracking store can write: its texts
// escaped, an integer past 64 bits and an edge that closes a loop as None,
// every other value as proposed (dicts, lists and tuples copied).
nb::object recordable_copy(nb::handle graph) {
    return copied_graph(
        graph,
        [](nb::handle v) -> nb::object {
            if (unencodable_text(v)) return bp::escaped_text(v);
            if (int_out_of_range(v)) return nb::none();
            return nb::borrow(v);
        },
        [](nb::handle) {});
}

struct Road {
    nb::handle self;
    nb::handle graph;
    // The synced manifest the evaluation began on, as its pass carries it
    // (scored_on_manifest); none when the manager could not tell.
    nb::object scored_on = nb::none();

    nb::object record(bool passed, nb::dict kw) {
        return call_with(self.attr("_safe_record"), nb::make_tuple(graph, nb::bool_(passed)), kw);
    }

    nb::object reject(nb::handle reason, nb::dict kw = nb::dict()) {
        kw["rejection_reason"] = reason;
        record(false, kw);
        return nb::none();
    }

    bool root_function_known() {
        nb::object node_type = graph.attr("get")("type", nb::str(""));
        bool checked = false;
        for (const char* t : {"rotation", "filtration", "reduction"})
            if (bp::compare(node_type, nb::str(t), Py_EQ)) checked = true;
        if (!checked) return true;
        nb::object functions = self_attr(self, "_vocabulary").attr("get")("functions", nb::list());
        if (!bp::truthy(functions)) return true;
        // A node that no set can hold (a function's record from the
        // vocabulary, given in place of its name) is no name: the graph's
        // check refuses it with what is to be written instead.
        nb::object node = graph.attr("get")("node", nb::str(""));
        if (!PyUnicode_Check(node.ptr()) && PyObject_Hash(node.ptr()) == -1) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            return true;
        }
        int plain = plain_names_contain(functions);
        if (plain >= 0) return plain != 0;
        // Built anew from the vocabulary in force, as set(entry["name"] for
        // entry in functions) would be, through the C API: a vocabulary has
        // hundreds of functions, and a method lookup and call per entry cost
        // more than the rest of the check.
        nb::object known = nb::steal(PySet_New(nullptr));
        if (!known.is_valid()) throw nb::python_error();
        nb::object entries = nb::steal(PyObject_GetIter(functions.ptr()));
        if (!entries.is_valid()) throw nb::python_error();
        nb::str name_key("name");
        while (PyObject* entry = PyIter_Next(entries.ptr())) {
            nb::object held = nb::steal(entry);
            nb::object name = nb::steal(PyObject_GetItem(entry, name_key.ptr()));
            if (!name.is_valid() || PySet_Add(known.ptr(), name.ptr()) != 0)
                throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return bp::contains(known, node);
    }

    // What the record and the log say of a root whose function the
    // vocabulary does not list: the name as proposed, the kind of node, and
    // the vocabulary's names closest to it, where one is close (a misspelt
    // name is otherwise never shown: the reason alone names nothing).
    nb::object unknown_function_detail() {
        nb::object node = graph.attr("get")("node", nb::str(""));
        nb::object node_type = graph.attr("get")("type", nb::str(""));
        nb::list names;
        nb::object functions = self_attr(self, "_vocabulary").attr("get")("functions", nb::list());
        for (nb::handle entry : nb::iter(functions)) {
            if (!PyDict_Check(entry.ptr())) continue;
            PyObject* name = PyDict_GetItemWithError(entry.ptr(), nb::str("name").ptr());
            if (name == nullptr && PyErr_Occurred()) throw nb::python_error();
            if (name != nullptr && PyUnicode_CheckExact(name)) names.append(nb::handle(name));
        }
        nb::list close = bp::close_names(node, names);
        bp::Message detail;
        detail.lit("unknown function ")
            .str(PyUnicode_Check(node.ptr())
                     ? bp::builtin("repr")(bp::cut_text(node, bp::kMostNameChars))
                     : bp::builtin("repr")(node))
            .lit(" at the graph's root (a ")
            .str(bp::cut_text(bp::str_of(node_type), bp::kMostNameChars))
            .lit(" node): the era's vocabulary has no function of that name");
        bp::say_did_you_mean(detail, close);
        return bp::cut_text(detail.build());
    }

    // The same answer without the set, for the vocabulary as it is loaded: a
    // list of plain dicts whose names are plain texts, and a graph whose node
    // is one. Reading such entries has no effect of its own, and a text is in
    // a set of texts exactly when it equals one of them, so one pass compares
    // the node with each name. -1 for anything else, which the set answers
    // (what was read so far is read again there, to the same effect).
    int plain_names_contain(nb::handle functions) {
        if (!PyList_CheckExact(functions.ptr()) || !PyDict_CheckExact(graph.ptr())) return -1;
        static PyObject* const node_key = PyUnicode_InternFromString("node");
        static PyObject* const name_key = PyUnicode_InternFromString("name");
        if (node_key == nullptr || name_key == nullptr) throw nb::python_error();
        PyObject* node = PyDict_GetItemWithError(graph.ptr(), node_key);  // borrowed
        if (node == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            return -1;  // absent: the empty text, the set's way
        }
        nb::object node_held = nb::borrow(node);
        if (!PyUnicode_CheckExact(node)) return -1;
        bool found = false;
        // Each entry is held while it is read; the list is not changed by
        // anything this pass calls.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functions.ptr()); ++i) {
            nb::object entry = nb::borrow(PyList_GET_ITEM(functions.ptr(), i));
            if (!PyDict_CheckExact(entry.ptr())) return -1;
            PyObject* name = PyDict_GetItemWithError(entry.ptr(), name_key);
            if (name == nullptr && PyErr_Occurred())
                throw nb::python_error();  // the set's error too
            if (name == nullptr || !PyUnicode_CheckExact(name)) return -1;
            if (!found && PyUnicode_Compare(name, node) == 0) found = true;
        }
        return found ? 1 : 0;
    }

    nb::object run();
    nb::object judge(nb::handle bt_stats, double expr_elapsed, nb::handle bt_elapsed);
    nb::object pass(nb::handle stats_dict, nb::handle per_column, nb::handle pool_pnl,
                    nb::handle score, nb::handle tracking, nb::dict metrics, nb::handle bt_stats,
                    double expr_elapsed, nb::handle bt_elapsed);
    bool store_pass(nb::handle stats_dict, nb::handle per_column, nb::handle score,
                    nb::handle tracking, nb::dict metrics, nb::handle bt_stats, double expr_elapsed,
                    nb::handle bt_elapsed, StoreFaultWait& wait);
};

nb::object Road::run() {
    g_left_at = LeftAt{};
    // The structure checks, each refusal naming what it found and where,
    // logged and recorded as every refusal of a graph's values is.
    nb::object structure = root_structure_refusal(graph);
    if (structure.is_valid()) {
        // A template proposes the same bad graph again and again: its line
        // comes once, then is counted as every repeated cause of the search.
        nb::object line = bp::Message().lit("invalid_input: ").str(structure).build();
        nb::object search = search_of(self);
        if (search.is_none())
            log_line(glob("logger"), "error", "%s", line);
        else
            handle::log_counted(search, "error", line, line);
        nb::dict metrics, kw;
        metrics["failure_reason"] = "invalid_input";
        metrics["failure_detail"] = structure;
        kw["tracking_metric_kwargs"] = metrics;
        return reject(nb::str("invalid_input"), kw);
    }
    // Every later step walks the graph path by path: one that contains itself
    // would never end (its conversion, its record), and one the tracking store
    // cannot hold would be evaluated again and again, so such a graph is
    // refused here, once, and recorded. One walk over every value; the walk
    // over the nodes alone, for the evaluator's words on a node that is its own
    // descendant, only when some value contains itself.
    Unrecordable found = unrecordable_values(graph);
    if (found.contains_itself) {
        nb::object loop = node_containing_itself(graph);
        if (loop.is_valid())
            found.why = bp::Message()
                            .lit("Graph contains itself: node '")
                            .str(loop.attr("get")("node"))
                            .lit("' is its own descendant")
                            .build();
    }
    if (found.why.is_valid()) {
        nb::dict metrics, kw;
        metrics["failure_reason"] = "invalid_input";
        metrics["failure_detail"] = found.why;
        kw["rejection_reason"] = "invalid_input";
        kw["tracking_metric_kwargs"] = metrics;
        call_with(self.attr("_safe_record"),
                  nb::make_tuple(recordable_copy(graph), nb::bool_(false)), kw);
        return nb::none();
    }
    if (!root_function_known()) {
        // Recorded with its detail; the search's worker logs it, once for
        // each name however often it is proposed.
        nb::object detail = unknown_function_detail();
        nb::dict metrics, kw;
        metrics["failure_reason"] = "unknown_function";
        metrics["failure_detail"] = detail;
        kw["tracking_metric_kwargs"] = metrics;
        return reject(nb::str("unknown_function"), kw);
    }
    nb::object typed;
    try {
        typed = typed_graph(graph);
    } catch (nb::python_error& e) {
        if (!ordinary(e) || machinery_fault(bp::caught_value(e))) throw;
        return reject(nb::str("invalid_input"));
    }
    nb::object eval_meta = self_attr(self, "_evaluation_metaparameters");
    nb::object tracker = self_attr(self, "_tracker");
    nb::object universe = self_attr(self, "_named_universe");
    nb::object meta_db = self_attr(self, "_metaparams_for_db");
    nb::object backtester = self_attr(self, "_backtester");
    // The manifest the graph is scored on, taken before any of the data it
    // describes is read: one that names other data than the search has
    // open leaves here as the manifest's fault, for the worker to wait out.
    scored_on = scored_on_manifest(self);
    double t0 = monotonic();
    try {
        auto [runtime, guard] = runtime_and_guard();
        if (!guard.is_none()) self.attr("_sync_vocabulary_for_freshness")(runtime, guard);
        write_attempt_marker(tracker, graph, universe, meta_db, "evaluate_expression");
        call_backtester(backtester, "evaluate_expression", typed, eval_meta, universe, nb::none());
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        double elapsed = monotonic() - t0;
        nb::object exc = bp::caught_value(e);
        if (machinery_fault(exc)) {
            g_left_at = LeftAt{FaultStep::Expression, elapsed};
            throw;
        }
        leave_on_data_fault(self, exc);
        // The evaluator's words may quote the graph (a name it does not
        // know): cut, as they go to the log and the record.
        nb::object detail =
            bp::cut_text(bp::Message().str(bp::type_name_of(exc)).lit(": ").str(exc).build());
        // A template proposes the same graph at every run: its line comes
        // once, then is counted as every repeated cause of the search.
        nb::object search = search_of(self);
        if (candidate_fault(exc)) {
            nb::object line = bp::Message().lit("evaluate_expression_failed: ").str(detail).build();
            if (search.is_none())
                log_line(glob("logger"), "error", "%s", line);
            else
                handle::log_counted(search, "error", line, line);
            log_traceback(glob("logger"), "debug", "evaluate_expression_failed", exc);
        } else if (search.is_none()) {
            log_traceback(glob("logger"), "error", "evaluate_expression_failed", exc);
        } else {
            handle::log_counted_traceback(search, "error", "evaluate_expression_failed", exc);
        }
        nb::dict metrics, kw;
        metrics["failure_reason"] = "evaluate_expression_failed";
        metrics["failure_detail"] = detail;
        kw["expression_elapsed_seconds"] = nb::float_(elapsed);
        kw["tracking_metric_kwargs"] = metrics;
        return reject(nb::str("evaluate_expression_failed"), kw);
    }
    double expr_elapsed = monotonic() - t0;

    nb::object bt_stats = nb::none(), failure = nb::none(), bt_elapsed = nb::none();
    // An engine the era names that the backtest cannot find is the agent's own
    // fault, not the candidate's: the registries are built (waiting for a load
    // under way on another thread) and the backtest tried once more; failing
    // again, it is the search's failure and the candidate stays unrecorded.
    for (int attempt = 0;; ++attempt) {
        try {
            auto [runtime, guard] = runtime_and_guard();
            if (!guard.is_none()) {
                nb::object ensure = callable_attr(guard, "ensure_fresh_before_backtest");
                if (ensure.is_valid()) ensure();
            }
            write_attempt_marker(tracker, graph, universe, meta_db, "run_backtest");
            double bt0 = monotonic();
            nb::dict extra;
            extra["return_series"] = true;
            bt_stats =
                call_backtester(backtester, "run_backtest", typed, eval_meta, universe, extra);
            bt_elapsed = nb::float_(monotonic() - bt0);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            if (machinery_fault(exc)) {
                g_left_at = LeftAt{FaultStep::Backtest, expr_elapsed};
                throw;
            }
            leave_on_data_fault(self, exc);
            nb::object support = bp::import("brindlecap.simulator_engine._engine_support");
            if (bp::is_instance(exc, support.attr("UnknownEngineError"))) {
                if (attempt == 0) {
                    support.attr("ensure_builtin_engines")();
                    continue;
                }
                bp::raise_from(glob("BackgroundInfrastructureError"),
                               nb::str("backtest engines unavailable: ") + bp::str_of(exc), exc);
            }
            log_with("warning", "Backtest failed: %s", exc);
            failure = nb::str("backtest_failed: ") + bp::str_of(exc);
            bt_stats = nb::none();
        }
        break;
    }
    if (bt_stats.is_none()) {
        nb::dict metrics, kw;
        if (!failure.is_none()) {
            metrics["failure_reason"] = failure;
            metrics["failure_detail"] = failure;
        }
        kw["expression_elapsed_seconds"] = nb::float_(expr_elapsed);
        kw["tracking_metric_kwargs"] = metrics;
        nb::object reason =
            bp::truthy(failure) ? failure : nb::object(nb::str("backtester_unavailable"));
        return reject(reason, kw);
    }
    return judge(bt_stats, expr_elapsed, bt_elapsed);
}

nb::object Road::judge(nb::handle bt_stats, double expr_elapsed, nb::handle bt_elapsed) {
    nb::object epochspec = self_attr(self, "_epochspec");
    nb::object backtester = self_attr(self, "_backtester");
    nb::object pool_id = self_attr(self, "_signal_pool_id");
    nb::object thresholds = self_attr(self, "_thresholds");
    nb::object gate_verdict = glob("_gate_verdict");
    nb::object not_evaluated = glob("_not_evaluated_verdict");
    nb::object none = nb::none();

    nb::object per_column =
        glob("_normalize_per_column_stats")(attr_or(bt_stats, "per_column_stats", nb::dict()));
    auto [stats_dict, refusal] =
        unpack_pair(glob("_submitted_stats_payload_from_backtest")(bt_stats, epochspec));
    nb::object tracking = none, rejection = none;
    nb::object metric_kwargs = glob("_tracking_metric_kwargs_from_backtest")(bt_stats);
    if (!PyDict_Check(metric_kwargs.ptr()))
        bp::raise(bp::TypeError(), "tracking metric keywords must be a dict");
    nb::dict metrics = nb::borrow<nb::dict>(metric_kwargs);
    for (const char* k : {"stats_verdict", "correlation_verdict", "mi_verdict"})
        metrics[k] = not_evaluated();

    auto record_rejection = [&](nb::handle reason) {
        nb::dict kw;
        kw["rejection_reason"] = reason;
        if (!tracking.is_none()) kw["stats"] = tracking;
        kw["per_column_stats"] = tracking.is_none() ? none : per_column;
        kw["expression_elapsed_seconds"] = nb::float_(expr_elapsed);
        kw["tracking_metric_kwargs"] = metrics;
        record(false, kw);
        return nb::none();
    };

    if (!refusal.is_none()) {
        metrics["failure_reason"] = refusal;
        metrics["failure_detail"] = refusal;
        metrics["stats_verdict"] = gate_verdict(false, refusal);
        nb::dict kw;
        kw["rejection_reason"] = refusal;
        kw["per_column_stats"] = bp::truthy(per_column) ? nb::object(per_column) : none;
        kw["expression_elapsed_seconds"] = nb::float_(expr_elapsed);
        kw["tracking_metric_kwargs"] = metrics;
        record(false, kw);
        return none;
    }
    tracking = glob("_tracking_stats_from_backtest")(bt_stats, stats_dict, per_column, epochspec);
    rejection = glob("_rejection_stats_from_backtest")(bt_stats, tracking, stats_dict);
    nb::handle judged = rejection.is_none() ? bt_stats : nb::handle(rejection);

    // Era gates, first application: a failed pass flag that lies only in pool
    // metrics we recompute below is left aside here.
    bool recomputable = bp::truthy(glob("_has_recomputable_pool_metric_failure")(
        backtester, bt_stats, epochspec, pool_id, thresholds));
    auto era_gates = [&](bool unqualified) -> bool {
        nb::object pair = self.attr("_derive_rejection_reason_detail")(
            judged, nb::arg("include_correlation") = false,
            nb::arg("include_unqualified_passed_failure") = unqualified);
        nb::object reason = pair[0], detail = pair[1];
        if (reason.is_none()) return false;
        metrics["failure_reason"] = reason;
        if (!detail.is_none()) metrics["failure_detail"] = detail;
        metrics["stats_verdict"] = gate_verdict(false, reason, nb::arg("detail") = detail);
        record_rejection(reason);
        return true;
    };
    if (era_gates(!recomputable)) return none;
    metrics["stats_verdict"] = gate_verdict(true);

    // Found-signal membership, as the synced manifest has it now.
    nb::object sync_mgr = self_attr(self, "_sync_mgr");
    nb::object pnl_files = nb::list();
    if (!sync_mgr.is_none()) {
        try {
            pnl_files = sync_mgr.attr("request_for_sync")();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log_with("warning", "Failed to request sync files: %s", bp::caught_value(e));
            pnl_files = nb::list();
        }
        try {
            glob("_apply_sync_manifest_found_signal_ids")(epochspec, sync_mgr);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log_with("warning", "Failed to apply sync manifest found signals: %s",
                     bp::caught_value(e));
        }
    }

    nb::object sync_missing = glob("AgentPoolPnlSyncMissingError");
    // A pool metric that could not be had: recorded under the step's reason.
    auto pool_metric_missing = [&](nb::python_error& e, const char* verdict_key,
                                   std::initializer_list<const char*> cleared,
                                   const char* missing_reason) {
        nb::object exc = bp::caught_value(e);
        nb::object text = bp::str_of(exc);
        nb::object reason = nb::str(bp::caught_is(e, sync_missing) ? "agent_pool_pnl_sync_missing"
                                                                   : missing_reason);
        for (const char* k : cleared) metrics[k] = none;
        metrics["failure_reason"] = reason;
        metrics["failure_detail"] = text;
        metrics[verdict_key] = gate_verdict(false, reason, nb::arg("detail") = text);
        return record_rejection(reason);
    };

    // A gate that judged its metric and failed it.
    auto gate_failed = [&](const char* verdict_key, const char* failure_reason, nb::handle reason,
                           const char* metric, nb::handle value, nb::handle threshold) {
        metrics["failure_reason"] = failure_reason;
        metrics["failure_detail"] =
            recorded_failure_detail(reason, nb::str(metric), value, threshold);
        metrics[verdict_key] =
            gate_verdict(false, reason, nb::arg("value") = value, nb::arg("threshold") = threshold,
                         nb::arg("detail") = metrics["failure_detail"]);
        return record_rejection(reason);
    };

    // Pool correlation gate.
    nb::object pool_pnl, correlation, corr_passed;
    const bool pnl_at_pass = pool_pnl_converts_at_pass(bt_stats);
    try {
        if (!pnl_at_pass)
            pool_pnl = glob("_normalize_required_pool_pnl_matrix")(bt_stats, epochspec, pool_id);
        std::tie(correlation, corr_passed) =
            unpack_pair(glob("_submission_correlation_from_backtest_or_compute")(
                backtester, bt_stats, epochspec, pool_id, pnl_files));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        leave_on_data_fault(self, bp::caught_value(e));
        return pool_metric_missing(e, "correlation_verdict", {"is_correlation"},
                                   "missing_is_correlation");
    }
    stats_dict["correlation"] = correlation;
    metrics["is_correlation"] = correlation;
    if (!tracking.is_none()) nb::setattr(tracking, "correlation", correlation);
    if (!rejection.is_none()) nb::setattr(rejection, "correlation", correlation);
    nb::object corr_limit = self_attr(self, "_is_correlation_threshold");
    if (!bp::truthy(corr_passed))
        return gate_failed("correlation_verdict", "correlation", nb::str("correlation_exceeded"),
                           "correlation", correlation, corr_limit);
    metrics["correlation_verdict"] =
        gate_verdict(true, nb::arg("value") = correlation, nb::arg("threshold") = corr_limit);

    // Pool marginal-improvement gate.
    nb::object score, mi_passed;
    try {
        std::tie(score, mi_passed) =
            unpack_pair(glob("_submission_pnl_mi_from_backtest_or_compute")(
                backtester, bt_stats, epochspec, pool_id, thresholds));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        leave_on_data_fault(self, bp::caught_value(e));
        return pool_metric_missing(e, "mi_verdict", {"is_pnl_mi", "agent_is_pnl_mi"},
                                   "missing_is_pnl_mi");
    }
    metrics["is_pnl_mi"] = score;
    metrics["agent_is_pnl_mi"] = score;
    nb::object mi_threshold =
        glob("_submission_mi_threshold_and_pool")(epochspec, pool_id, thresholds)[0];
    if (!bp::truthy(mi_passed)) {
        bool positive = bp::compare(score, nb::float_(0.0), Py_GT);
        return gate_failed("mi_verdict", "pnl_mi",
                           nb::str(positive ? "pnl_mi_below_threshold" : "pnl_mi_non_positive"),
                           "is_pnl_mi", score,
                           positive ? mi_threshold : nb::object(nb::float_(0.0)));
    }
    metrics["mi_verdict"] =
        gate_verdict(true, nb::arg("value") = score, nb::arg("threshold") = mi_threshold);

    // Era gates, second application, with the pool metrics now judged locally.
    if (recomputable && !rejection.is_none()) nb::setattr(rejection, "passed", nb::bool_(true));
    if (era_gates(true)) return none;
    if (pnl_at_pass)
        pool_pnl = glob("_normalize_required_pool_pnl_matrix")(bt_stats, epochspec, pool_id);
    return pass(stats_dict, per_column, pool_pnl, score, tracking, metrics, bt_stats, expr_elapsed,
                bt_elapsed);
}

nb::object Road::pass(nb::handle stats_dict, nb::handle per_column, nb::handle pool_pnl,
                      nb::handle score, nb::handle tracking, nb::dict metrics, nb::handle bt_stats,
                      double expr_elapsed, nb::handle bt_elapsed) {
    nb::dict rk;
    rk["expression"] = graph;
    rk["passed"] = true;
    rk["stats"] = stats_dict;
    rk["pnl_matrix"] = pool_pnl;
    rk["per_column_stats"] = per_column;
    rk["mi_score"] = score;
    rk["mi_passed"] = true;
    rk["stats_verdict"] = metrics["stats_verdict"];
    rk["correlation_verdict"] = metrics["correlation_verdict"];
    rk["mi_verdict"] = metrics["mi_verdict"];
    rk["submitted"] = false;
    nb::object result = call_with(glob("BacktestResult"), nb::tuple(), rk);
    // Stopped before the pass was kept: it has no record, and a later
    // search evaluates it again.
    if (bp::truthy(self.attr("_submission_cancelled")())) {
        g_record_lost = true;
        say_record_given_up("stopped before the pass was kept");
        return nb::none();
    }
    // A full disk (or memory gone) that refuses the pass's transaction is
    // waited out: the transaction is begun again, and the record and its
    // queue row are written again, together. A stop ends the wait, and the
    // pass, kept nowhere, is said.
    StoreFaultWait wait;
    while (!store_pass(stats_dict, per_column, score, tracking, metrics, bt_stats, expr_elapsed,
                       bt_elapsed, wait)) {
        wait.pause();
        if (bp::truthy(self.attr("_submission_cancelled")())) {
            say_record_given_up("stopped while the pass's write waited out a fault of the machine",
                                true);
            break;
        }
    }
    return result;
}

// One attempt at storing a pass; false when a fault of the machine refused
// it and it is to be made again. It has then left nothing of the pass in the
// store, in the in-memory queue or in the collected payloads.
bool Road::store_pass(nb::handle stats_dict, nb::handle per_column, nb::handle score,
                      nb::handle tracking, nb::dict metrics, nb::handle bt_stats,
                      double expr_elapsed, nb::handle bt_elapsed, StoreFaultWait& wait) {
    // A persistent store that can hold a transaction open takes the pass
    // record and its queue row (or, for a collected payload, the record
    // alone) in one: a process that dies, a payload that fails to build or a
    // refused commit leaves neither row, never a pass that nothing will send.
    // The search's write lock is held throughout, so no other writer of the
    // search runs a statement on the store's connection inside it.
    nb::object tracker = self_attr(self, "_tracker");
    std::optional<LockScope> write_lock;
    StoreTransaction tx;
    if (bp::truthy(glob("_tracker_uses_persistent_store")(tracker))) {
        nb::object factory = callable_attr(tracker, "_transaction");
        if (factory.is_valid()) {
            write_lock.emplace(self_attr(self, "_tracker_write_lock"));
            tx.begin(factory);
        }
    }
    PassTransaction pending;
    pending.wait = &wait;
    PassTransactionScope pending_scope(tx.open() ? &pending : nullptr);

    nb::dict kw;
    kw["stats"] = tracking;
    kw["per_column_stats"] = per_column;
    kw["expression_elapsed_seconds"] = nb::float_(expr_elapsed);
    kw["tracking_metric_kwargs"] = metrics;
    g_record_absorbed_write_error = false;
    nb::object eval_id = record(true, kw);
    // A pass whose record was lost to a database write error fails the
    // search; a payload for it would name no evaluation, so none is built.
    // The transaction is undone first and the search ended after: the
    // store's account of what it still holds is made between transactions,
    // and the end is said in it.
    if (g_record_absorbed_write_error) {
        tx.rollback();
        if (pending.failed.is_valid()) report_database_write_failure(self, pending.failed);
        return true;
    }
    // Stopped while the pass was recorded: no payload. Inside a transaction
    // the record goes too, as if the stop had come just before it.
    if (bp::truthy(self.attr("_submission_cancelled")()) &&
        self.attr("_current_deferred_submission_payloads")().is_none()) {
        const bool undone = tx.open();
        tx.rollback();
        if (undone) say_record_given_up("stopped before the pass was kept");
        return true;
    }

    if (eval_id.is_none()) eval_id = bp::str_of(bp::call_cached("uuid.uuid4"));
    nb::dict payload;
    payload["eval_id"] = eval_id;
    payload["submission_type"] = "signal";
    payload["graph"] = graph;
    payload["named_universe"] = self_attr(self, "_named_universe");
    payload["signal_pool_name"] = self_attr(self, "_signal_pool_id");
    payload["is_stats"] = stats_dict;
    payload["is_pnl_mi"] = score;
    payload["metaparameters"] = self_attr(self, "_metaparameters");
    payload["search_state"] = nb::dict();
    payload["era_number"] = self_attr(self, "_era_id");
    payload["expression_elapsed_seconds"] = nb::float_(expr_elapsed);
    nb::object timing = glob("_submission_backtest_timing_payload")(
        bt_stats, self_attr(self, "_epochspec"),
        bt_elapsed.is_none() ? nb::object(nb::float_(0.0)) : nb::borrow(bt_elapsed));
    if (!timing.is_none()) payload["backtest_timing"] = timing;
    // The pass carries the manifest it was scored on, whatever the file
    // says by now. Without one (the manifest was not whole as the
    // evaluation began, another program half way through writing it), the
    // manifest as it stands, its files' digest with it where it agrees
    // with the data the search has open, which the evaluation read: a pass
    // that carries no digest is taken, once the platform refuses its
    // fields, for one scored on other data and given up.
    if (!PyDict_Check(scored_on.ptr())) {
        try {
            scored_on = scored_on_manifest(self);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            scored_on = nb::none();
        }
    }
    if (PyDict_Check(scored_on.ptr()))
        payload.attr("update")(scored_on);
    else
        glob("_annotate_submission_client_manifest")(payload, self_attr(self, "_sync_mgr"));
    nb::object owner = self_attr(self, "_submission_owner");
    if (!owner.is_none()) payload["_submission_owner"] = owner;

    // A write of the transaction, or its commit, refused for a fault of the
    // machine: the transaction is undone (the store has undone a refused
    // commit itself) and the whole pass waits to be made again, or, once the
    // fault has outlasted its wait, the search ends on it.
    auto refused = [&](nb::handle exc, bool at_commit) -> std::optional<bool> {
        StoreFaultWait::Verdict verdict = wait.judge(self, exc);
        if (verdict == StoreFaultWait::other && !at_commit) return std::nullopt;
        // A refused commit has undone the pass's record already.
        if (at_commit) g_record_lost = true;
        tx.rollback();
        if (verdict == StoreFaultWait::again) return false;
        if (verdict != StoreFaultWait::stopping) report_database_write_failure(self, exc);
        return true;
    };
    nb::object collecting = self.attr("_current_deferred_submission_payloads")();
    if (collecting.is_none()) {
        pending.payload = payload.ptr();
        try {
            self.attr("_enqueue_deferred_submission_payload")(payload);
        } catch (nb::python_error& e) {
            // Any other failure of the queue write reaches the caller, as
            // the enqueue's failures do.
            if (!ordinary(e) || !tx.open()) throw;
            nb::object exc = bp::caught_value(e);
            if (!bp::truthy(glob("_is_database_write_exception")(exc))) throw;
            std::optional<bool> done = refused(exc, false);
            if (!done) throw;
            return *done;
        }
        // Stopped before the queue row was stored: the record goes with it.
        if (pending.enqueue_called && !pending.stored) {
            const bool undone = tx.open();
            tx.rollback();
            if (undone) say_record_given_up("stopped before the pass was kept");
            return true;
        }
    }
    if (tx.open()) {
        try {
            tx.commit();
        } catch (nb::python_error& e) {
            // The store has undone the refused transaction: neither row
            // exists, and any other refusal fails the search as for any
            // lost write.
            if (!ordinary(e)) throw;
            nb::object exc = bp::caught_value(e);
            if (!bp::truthy(glob("_is_database_write_exception")(exc))) throw;
            return *refused(exc, true);
        }
        wait.over();
    }
    if (!collecting.is_none()) {
        collecting.attr("append")(bp::dict_copy(payload));
    } else if (pending.hand_on) {
        nb::object queue = self_attr(self, "_submission_queue");
        if (!queue.is_none()) queue.attr("put")(bp::dict_copy(payload));
        nb::object wakeup = self_attr(self, "_submission_wakeup");
        if (!wakeup.is_none()) wakeup.attr("set")();
    }
    return true;
}

nb::object evaluate(nb::handle self, nb::handle expr_graph) {
    Road road{self, expr_graph};
    return road.run();
}

nb::dict evaluate_for_template(nb::handle self, nb::handle expr_graph) {
    nb::object state = self_attr(self, "_template_evaluation_state");
    nb::object saved_active = attr_or(state, "active", nb::bool_(false));
    nb::object saved_list = attr_or(state, "deferred_submission_payloads", nb::none());
    nb::object saved_record = attr_or(state, "last_evaluation_record", nb::none());
    auto restore = [&] {
        if (bp::truthy(saved_active)) {
            nb::setattr(state, "active", saved_active);
            nb::setattr(state, "deferred_submission_payloads", saved_list);
            nb::setattr(state, "last_evaluation_record", saved_record);
            return;
        }
        for (const char* k : {"active", "deferred_submission_payloads", "last_evaluation_record"}) {
            if (PyObject_DelAttrString(state.ptr(), k) != 0) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
                PyErr_Clear();
            }
        }
    };
    nb::setattr(state, "active", nb::bool_(true));
    nb::setattr(state, "deferred_submission_payloads", nb::list());
    nb::setattr(state, "last_evaluation_record", nb::none());
    nb::dict out;
    try {
        out["result"] = self.attr("evaluate")(expr_graph);
        out["record"] = attr_or(state, "last_evaluation_record", nb::none());
        out["submission_payloads"] =
            bp::builtin("list")(attr_or(state, "deferred_submission_payloads", nb::list()));
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return out;
}

}  // namespace

void add_road_methods(nb::module_& m, nb::dict& ns) {
    ns["evaluate"] =
        bp::method(m, "SearchContext", "evaluate", &evaluate, nb::arg("expr_graph").none(),
                   "Evaluate expression, track, enqueue if passing.");
    ns["_evaluate_for_template"] = bp::method(m, "SearchContext", "_evaluate_for_template",
                                              &evaluate_for_template, nb::arg("expr_graph").none());
}

}  // namespace brindlecap::search::context

namespace brindlecap::search {

bool root_function_known(nb::handle ctx, nb::handle graph) {
    context::Road road{ctx, graph};
    return road.root_function_known();
}

nb::object unknown_function_detail(nb::handle ctx, nb::handle graph) {
    context::Road road{ctx, graph};
    return road.unknown_function_detail();
}

int probe_evaluation(nb::handle ctx, nb::handle graph) {
    using context::self_attr;
    try {
        nb::object typed = context::typed_graph(graph);
        context::call_backtester(self_attr(ctx, "_backtester"), "evaluate_expression", typed,
                                 self_attr(ctx, "_evaluation_metaparameters"),
                                 self_attr(ctx, "_named_universe"), nb::none());
        return 1;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return memory_error_of(bp::caught_value(e)).is_valid() ? 0 : -1;
    }
}

// Recorded as the step it failed in records any error of its own: the
// expression's failure with the error's class and text as its detail, the
// backtest's with its reason; an error after both steps as the worker
// records an evaluation that raised. Each detail ends saying why it is the
// graph's own.
void record_out_of_memory(nb::handle ctx, nb::handle graph, nb::handle exc) {
    using context::FaultStep;
    const context::LeftAt at = context::g_left_at;
    context::g_left_at = context::LeftAt{};
    static const nb::str& why = *new nb::str(  // kept for the process, as the text constants are
        "; the graph ran out of memory again on its retry while other graphs were evaluated");
    auto with_why = [&](nb::handle text) -> nb::object {
        const Py_ssize_t room = bp::kMostTextChars - static_cast<Py_ssize_t>(nb::len(why));
        return bp::cut_text(text, room) + why;
    };
    nb::object logger = context::glob("logger");
    context::Road road{ctx, graph};
    nb::dict metrics, kw;
    if (at.step == FaultStep::Backtest) {
        context::log_with("warning", "Backtest failed: %s", exc);
        nb::object reason = nb::str("backtest_failed: ") + bp::str_of(exc);
        metrics["failure_reason"] = reason;
        metrics["failure_detail"] = with_why(reason);
        kw["expression_elapsed_seconds"] = nb::float_(at.elapsed);
        kw["tracking_metric_kwargs"] = metrics;
        road.reject(reason, kw);
        return;
    }
    if (at.step == FaultStep::Expression) {
        log_traceback(logger, "error", "evaluate_expression_failed", exc);
        metrics["failure_reason"] = "evaluate_expression_failed";
        metrics["failure_detail"] =
            with_why(bp::Message().str(bp::type_name_of(exc)).lit(": ").str(exc).build());
        kw["expression_elapsed_seconds"] = nb::float_(at.elapsed);
        kw["tracking_metric_kwargs"] = metrics;
        road.reject(nb::str("evaluate_expression_failed"), kw);
        return;
    }
    nb::object text = with_why(bp::str_of(exc));
    log_line(logger, "warning", "Expression evaluation failed: %s", text);
    metrics["failure_reason"] = "evaluate_exception";
    metrics["failure_detail"] = text;
    kw["tracking_metric_kwargs"] = metrics;
    road.reject(nb::str("evaluate_exception"), kw);
}

// A failure of the agent's own data under a candidate, which says nothing of
// the candidate and which a sync mends: a synced file whose digest differs
// from the manifest's, or one missing. Any other error of the operating
// system (out of descriptors, a read that failed) is no damage of the data,
// and no sync would mend it.
bool agent_data_fault(nb::handle exc) {
    if (bp::is_instance(exc, PyExc_FileNotFoundError)) return true;
    if (bp::is_instance(exc, bp::resolve("brindlecap.errors.SyncedFileDigestError"))) return true;
    nb::object integrity = bp::getattr_or(bp::import("brindlecap.simulator_engine._types"),
                                          "FeatureIntegrityError", nb::none());
    return !integrity.is_none() && bp::is_instance(exc, integrity);
}

}  // namespace brindlecap::search
