#pragma once
// Entry points shared between the folders of the search module. Each folder
// holds one area of the search and adds its names to the module through its
// init function; the module calls them in load order (module.cpp).

#include <nanobind/nanobind.h>

#include <functional>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace brindlecap::search {

namespace nb = nanobind;
namespace bp = brindlecap::py;

// An ordinary exception (an Exception, not a BaseException such as
// KeyboardInterrupt or SystemExit): the kind the search's loops handle and
// go on after.
inline bool ordinary(nb::python_error& e) { return e.matches(PyExc_Exception); }

// entry/: the module's imports, state, constants and shared records (first)
void init_setup(nb::module_& m);
// entry/: search(), its preconditions and the template sandbox
void init_entry(nb::module_& m);
// context/: SearchContext and the candidate gates
void init_context(nb::module_& m);
// handle/: the search handle and its threads
void init_handle(nb::module_& m);
// submission/: the submission and polling threads, receipts
void init_submission(nb::module_& m);
// queue/: the persistent submission queue
void init_queue(nb::module_& m);
// random_weighted/: the built-in random-weighted template
void init_random_weighted(nb::module_& m);

// entry/: whether the thread of this identity is inside the template sandbox.
bool thread_sandboxed(unsigned long thread_ident);
// handle/: whether any thread of a search handle still runs (its workers,
// its supervisor, era, submission and polling threads, its polls).
bool search_threads_running(nb::handle handle);
// The module's logger as it is looked up at each use, when that is exactly a
// logging.Logger; otherwise the one the module set up as it loaded, so that a
// template step that put an object of its own there has none of its methods
// called by the agent's threads.
nb::object module_logger();
// entry/: the template sandbox type as it was built at load (calling it gives
// a new sandbox), never a module attribute that code could rebind.
nb::object template_sandbox_type();
// entry/: the calling thread's innermost template sandbox (the token its
// entry made), or None on a thread outside every sandbox.
nb::object template_sandbox_step();

// handle/locks.cpp: the search's own locks, whose holder is known, so that a
// template step that took one and kept it is made to let it go
// (handle/threads.cpp). agent_lock() is a plain (non-re-entrant) one,
// agent_rlock() a re-entrant one.
nb::object agent_lock();
nb::object agent_rlock();
// Calls f(lock) for every such lock still alive.
void for_each_search_lock(const std::function<void(nb::handle)>& f);
// Whether the calling thread holds `lock` (one of those locks).
bool search_lock_owned_here(nb::handle lock);
// Lets go of `lock`, which the calling thread holds, every level at once.
void search_lock_let_go(nb::handle lock);
void init_search_locks(nb::module_& m);
// entry/: a JSON text of fixed settings, as `json.JSONEncoder(**settings)`'s
// encode gives it, through the interpreter's native encoder (see setup.cpp).
class JsonText {
  public:
    // `encoder`: a json.JSONEncoder of the settings wanted, kept for life.
    explicit JsonText(nb::object encoder);
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    nb::object operator()(nb::handle value) const;

  private:
    nb::object encoder_, make_, default_, strings_, key_sep_, item_sep_, sort_keys_, skip_keys_,
        allow_nan_;
    bool check_circular_ = true;
};
// handle/intake.cpp: why a graph's root fails the evaluation's structure
// checks (a dict, not empty, with "type" and no key but "type", "node" and
// "children"), naming what it found; an invalid object when it passes them.
// Read from the root's own storage, keys by their values, nothing below it.
// `returned_dict`: the template returned a dict, whose keys it yields.
nb::object root_structure_refusal(nb::handle graph, bool returned_dict = false);
// context/road.cpp: the evaluation's function check of a graph's root: false
// when it is a rotation, filtration or reduction whose "node" the vocabulary
// of the context `ctx` does not list.
bool root_function_known(nb::handle ctx, nb::handle graph);
// context/road.cpp: what is recorded and logged of a root that check refuses:
// its name, its kind, and the vocabulary's names close to it.
nb::object unknown_function_detail(nb::handle ctx, nb::handle graph);
// context/: whether an error under a candidate is a fault of the agent's own
// data (a synced file missing or not of its digest), not the candidate's.
bool agent_data_fault(nb::handle exc);
// context/synced_files.cpp: the fault of the agent's own data under an
// evaluation of the context `ctx` that failed with `exc`: `exc` itself when it
// is one, else, when a synced file the evaluation reads (a feature matrix or
// universe mask of its named universe, a found signal's PnL, the seed
// envelope, the signals index) is missing or does not carry its manifest's
// digest, an error of the agent's data naming that file (its `filename` and
// its manifest path `synced_file`), caused by `exc`. Invalid when every such
// file is whole.
nb::object evaluation_data_fault(nb::handle ctx, nb::handle exc);
// context/synced_files.cpp: the synced manifest as an evaluation of the
// context `ctx` begins on it, checked against the data the search has open:
// the fields a pass scored on it carries (its version, market and era as
// client-manifest fields, and `scored_files_sha256`, the digest of what it
// lists of the files the evaluation reads). None when the sync manager cannot
// judge its manifest or the manifest is not whole (judged as the evaluation
// fails). Raises the manifest's fault, an error of the agent's data, when it
// gives another era or market than the search's, or lists none of the files
// the search reads.
nb::object scored_on_manifest(nb::handle ctx);
// context/synced_files.cpp: the digest `scored_files_sha256` of a manifest
// for a pass of the named universe `universe`: two manifests with the same
// digest list the same files, with the same SHA-256, of those an evaluation
// reads. None when it lists none of them.
nb::object manifest_files_digest(nb::handle manifest, nb::handle universe);
// context/synced_files.cpp: what the agent does about a folder or a link
// (`what`: "folder" or "link") at `path`, where the sync writes a synced
// file and removes nothing it did not write, as the search's end advises it.
nb::object remove_advice(const char* what, nb::handle path);
// handle/data_faults.cpp: the errno of a fault of the machine under a
// candidate (out of descriptors, memory or disk), or ENOMEM for a failure of
// the evaluation's own memory check that names no errno; 0 for any other
// error. Like a data fault, it says nothing of the candidate.
int evaluation_machine_fault(nb::handle exc);
// handle/data_faults.cpp: the MemoryError on the error or on those it was
// raised from, found by type alone; invalid when there is none.
nb::object memory_error_of(nb::handle exc);
// context/road.cpp: records a graph whose evaluation on this thread has just
// run out of memory as that graph's own failure, at the step it failed in
// (the expression, or the backtest), its detail saying it ran out of memory.
void record_out_of_memory(nb::handle ctx, nb::handle graph, nb::handle exc);
// context/road.cpp: the expression of a graph evaluated again on the context
// `ctx`, with nothing recorded and no marker written: 1 when it went
// through, 0 when it ran out of memory, -1 when it failed otherwise.
int probe_evaluation(nb::handle ctx, nb::handle graph);
// context/: set on the calling thread when the record of the graph it
// evaluated last was lost (its write given up, or the transaction of its
// pass undone), cleared by each record that reached the store: the worker
// counts a graph as evaluated only with its record.
extern thread_local bool g_record_lost;
// context/: a graph handed over by the template that a stopping search gives
// up without its record (its write refused as the search stops, its pass
// stopped before it was kept, the graph taken and never evaluated) is said
// in one line, "Evaluation record not written, the search stopping: <why>",
// once for the graph: each graph handed over has its row or its line. A
// warning where a write of it met a fault (`fault`), else information: a
// stop that ends a graph's evaluation is the user's own. The graph's own
// start clears `g_record_said`, which the line sets.
void say_record_given_up(nb::handle why, bool fault);
void say_record_given_up(const char* why, bool fault = false);
extern thread_local bool g_record_said;
// context/: what `get_manifest()` of a sync manager gives, for a caller that
// only reads it and keeps nothing of it: the package's own manager lends the
// manifest it holds rather than a copy (its `_manifest_to_read`, which calls
// an overridden get_manifest instead); any other manager is asked
// `get_manifest` (the callable given, looked up by the caller).
nb::object manifest_to_read(nb::handle sync_mgr, nb::handle get_manifest);

// Holds a Python lock (acquire on entry, release on every exit).
class LockGuard {
  public:
    explicit LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    ~LockGuard() {
        if (!lock_.is_valid()) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            lock_.attr("release")();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("releasing a search lock");
        }
        PyErr_Restore(t, v, tb);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    nb::object lock_;
};

// Stops a search that is never handed to anyone who could stop it (its
// start raised), before the error goes on up; a failure of the stop itself is
// reported as unraisable under `what`, so the first error is the one raised.
inline void stop_before_raising(nb::handle handle, const char* what) {
    try {
        handle.attr("stop")();
    } catch (nb::python_error& inner) {
        inner.discard_as_unraisable(what);
    }
}

}  // namespace brindlecap::search

namespace brindlecap::search {

// tracebacks.cpp: a line the program's logging refused by raising `e`, kept
// as bp::keep_unlogged keeps one, its values taken as a template's values
// are (they may be a template's error).
void keep_template_unlogged(const char* level, nb::python_error& e, nb::handle fmt,
                            nb::handle args);

// logger.<level>(fmt, args...) as the search's threads log: a handler or
// filter that raises refuses the line (bp::keep_unlogged), it does not end
// the caller nor what it was doing.
template <class... Args>
void log_line(nb::handle logger, const char* level, const char* fmt, const Args&... args) {
    try {
        logger.attr(level)(fmt, args...);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        keep_template_unlogged(level, e, nb::str(fmt), nb::make_tuple(args...));
    }
}

}  // namespace brindlecap::search
