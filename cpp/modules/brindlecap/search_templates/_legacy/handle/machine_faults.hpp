#pragma once
// Faults of the machine under the search's own work (out of descriptors,
// memory or disk), told apart from faults of the work itself, and the lines
// the status gives of a cause that repeats (machine_faults.cpp). The store's
// writes, the submission and the polling paths all tell them the same way.

#include "../api.hpp"

namespace brindlecap::search::handle {

// The errno of an error of the machine: EMFILE, ENFILE, ENOMEM, ENOBUFS,
// ENOSPC or EDQUOT, found on the error itself or on the errors it was raised
// from; a SQLite error by its own code (a full database file is a full disk).
// SQLite says only that it could not open a file: that is a shortage of
// descriptors when the tracking store at `store` (a path; None: every SQLite
// store the process has open) is there and may be opened, judged by its
// files' and folder's state, and no fault of the machine when it is gone or
// forbidden. 0 for any other error.
int machine_errno(nb::handle exc, nb::handle store);
int machine_errno(nb::handle exc);

// Why SQLite could not open a file of the store at `store` (None: any store
// the process has open) when that is no shortage: "the tracking store '...'
// is gone", its folder forbidden, and so on. Invalid for any other error and
// for a store that is there and may be opened.
nb::object store_refusal(nb::handle exc, nb::handle store);

// The tracking store's own account of its file gone from under the search
// (removed, its folder moved away, another file in its place); invalid when
// it is where it was, or the store cannot tell.
nb::object store_gone_text(nb::handle self);

// The search ends on its store gone, `said` being the store's account: the
// errors' line and the error given to the user name the store (failures.cpp).
void end_for_store(nb::handle self, nb::handle said);

// The search ends on its store when the store is gone (a search that has
// ended already is not ended again); true when it is gone.
bool end_on_store_gone(nb::handle self);

// The path of a tracker's SQLite database (its `_db_path`), None for a store
// of another kind or none.
nb::object store_path_of(nb::handle tracker);
bool disk_errno(int code);
bool descriptor_errno(int code);

// The error by name and what it means ("EMFILE: Too many open files"); a
// full disk names the data directory, where the space is wanted.
nb::object machine_text(int code, nb::handle data_dir);

// The error code and the advice a search ends with when a fault of the
// machine outlasts its wait.
const char* machine_error_code(int code);
nb::object machine_advice(int code, nb::handle data_dir);

// How long a fault of the machine is waited out before the search ends on it.
double machine_fault_give_up_seconds();

// One line per cause in the handle's errors: the first of a kind is added
// (true); a repeat counts on the same line ("... (26 times)"), `times` at
// once. Once the cause is over, `over_line` takes the line's place with its
// count; a repeat after that makes it the cause's line again (the over form
// is true when it changed the line). The `_locked` forms expect the
// handle's `_lock` held.
bool counted_line(nb::handle self, nb::handle kind, nb::handle line);
bool counted_line_locked(nb::handle self, nb::handle kind, nb::handle line, long long times = 1);
void counted_line_over(nb::handle self, nb::handle kind, nb::handle over_line);
bool counted_line_over_locked(nb::handle self, nb::handle kind, nb::handle over_line);

// ------------------------------------------------------------ causes that repeat in the log

// What the search logs of a cause that repeats (a background failure, a
// template that fails at every run, a thread that crashes again), written
// as status().errors counts its lines: the first time in full (`full`, or
// `line` alone: the headline, then a traceback), the repeats folded into
// one line, "<the latest headline> (N times)", written at most once a
// minute while they go on (log_counted_due), and at the search's stop for
// the repeats not yet written. `kind` is the cause, `level` the level of
// its lines ("warning", "error"). Not under the handle's `_lock`.
void log_counted(nb::handle self, const char* level, nb::handle kind, nb::handle line,
                 nb::handle full = nb::handle());
// The same for a report with a traceback (`where`, as traceback_lines
// renders it): written in full as `headline`, a new line and `where`; the
// cause is `kind` and where the error was raised (the innermost frame and
// the error's text: an error raised again grows its traceback at every run,
// and is the same cause).
void log_counted_report(nb::handle self, const char* level, const char* kind, nb::handle headline,
                        nb::handle where);
// The same for an error with its traceback, as log_exc writes it: `event`
// ("worker_loop_crashed"), then the traceback, the first time; the cause is
// the event and where the error was raised, and its count line
// "<event>: <type>: <error> (N times)".
void log_counted_traceback(nb::handle self, const char* level, const char* event, nb::handle err);
// The count lines due: of every cause with repeats not yet written whose
// last line is a minute old or more (`all`: whatever their age, as the
// search stops). Not under the handle's `_lock`.
void log_counted_due(nb::handle self, bool all);
constexpr double kLogRepeatsEverySeconds = 60.0;
constexpr std::size_t kMostLoggedCauses = 512;

// ------------------------------------------------------------ the wait on a fault of the machine

// The paths whose steps meet a fault of the machine and wait it out: the
// submission path (its sends, receipts and queue rows), the polling path
// (its polls, the answers' rows, and the receipts its passes flush) and the
// era poll (the sync manager's, which the era thread reads).
enum class MachinePath { Submission, Polling, Era };

// The caps of a wait: the pause before a path's next try, doubling from the
// first to the longest; how many of the era poll's failures one look counts.
constexpr double kMachineFirstPause = 0.25;
constexpr double kMachineLongestPause = 2.0;
constexpr long long kEraFailuresCountedPerLook = 1000;

// What each path's line says, which of its steps are its own, and whether
// the path waits (pauses its steps and gives up once the fault has lasted
// machine_fault_give_up_seconds()): the era poll does neither, the sync
// manager polls again at its own pace. A path's own step is its try (the
// send; the poll, and the writing of its answer): a fault in which it
// failed is over only once it goes through.
struct MachinePathRules {
    const char* component;  // "submission": the path's name, as its failures give it
    const char* title;      // "Submission", the line's first words
    const char* meanwhile;  // "the search waits and tries again"
    const char* through;    // "the steps go through again"
    const char* own_step;   // the operation of its own step ("send"), or none
    const char* own_write;  // another operation of its own step, or none
    bool waits;
};
const MachinePathRules& machine_path_rules(MachinePath path);
// The path of a component's name ("submission", "polling"); false for another.
bool machine_path_named(nb::handle component, MachinePath& path);

// One path's wait on a fault of the machine: on the handle, one per path,
// read and changed under its `_lock`. It lasts from the path's first
// failure until the path's step goes through (machine_step_through),
// however long each try takes and however far apart they are.
struct MachineWait {
    int code = 0;        // the errno of its latest failure
    nb::object text;     // what the errno says ("EMFILE: Too many open files")
    nb::object kind;     // its counted line's key in the errors
    double since = 0.0;  // its first failure (monotonic clock)
    double last_failure = 0.0;
    bool own = false;                   // the path's own step (the send, the poll) failed in it
    double pause = kMachineFirstPause;  // the pause before the path's next try
    double next_try = 0.0;              // when that try is due (monotonic clock)
};

// A step of the submission or polling path failed on an error of the
// machine (`code`, its errno; `message`, the failure's own text, logged at
// debug level): counted on the path's line, once per try; the path paused
// (`backoff`: its back-off set to the pause), and given up on in time. Raises
// BackgroundInfrastructureError, from `exc`, when the wait ends (given up,
// or the search stopping or failed). `own`: the path's own step failed.
void machine_wait_failure(nb::handle self, MachinePath path, nb::handle exc, int code,
                          nb::handle message, bool backoff, bool own);

// How long until `path`'s next try while it waits on a fault of the
// machine (seconds; 0 when it waits on none, or the try is due): its steps
// taken sooner would meet the fault again before their time.
double machine_wait_left(nb::handle self, MachinePath path);

// The path on which the calling thread takes its steps: its own, except
// where a scope of another is open on the thread (the polling pass's flush
// of the submission path's receipts is the polling path's step).
MachinePath machine_path_here(MachinePath path);
class MachinePathScope {
  public:
    explicit MachinePathScope(MachinePath path);
    ~MachinePathScope();
    MachinePathScope(const MachinePathScope&) = delete;
    MachinePathScope& operator=(const MachinePathScope&) = delete;

  private:
    int outer_;
};

// A step of the submission or polling path ("submission", "polling") went
// through. A fault of the machine runs from its first failure on, however
// far apart its tries, until the path's own step (`own`: the send that
// reached the platform, the poll that answered) goes through; a fault in
// which only the path's other steps failed (a dequeue, a store write) is
// over with the next of them that goes through. `began` is when the step
// began (monotonic clock): a failure of the path since then (the poll's
// answer could not be kept) leaves the fault as it is. Once over, the
// fault's line says so. A step of the submission path taken inside a scope
// of the polling path (a held receipt the polling pass records) goes
// through for both paths.
void machine_step_through(nb::handle self, const char* component, bool own, double began);
void machine_step_through_locked(nb::handle self, const char* component, bool own, double began);

// Whether the component failed on a fault of the machine since `began`
// (monotonic clock): the step it was taking then did not go through.
bool machine_failed_since(nb::handle self, const char* component, double began);

// The era poll's account, as the sync manager keeps it (its `_era_polls`,
// a record of named values): polls that failed and went through since the
// manager began, its latest failure, whether its latest poll went through.
struct EraPolls {
    long long failed = 0;
    long long through = 0;
    nb::object last_error;
    bool last_went_through = true;
};
// The sync manager's account; false for a manager that keeps none.
bool read_era_polls(nb::handle manager, EraPolls& out);
// The era poll's account read since the last look: its failures on a fault
// of the machine counted on the era poll's line (at most
// kEraFailuresCountedPerLook a look), and the line said over once a poll has
// gone through. The first look takes the polls made before it as seen.
void note_era_polls(nb::handle self, const EraPolls& now);

// The error a wait on a fault of the machine ended with (it gave up, or the
// search stopped or failed meanwhile): the failure is on record already.
bool machine_wait_ended(nb::handle exc);

// The wall-clock time a fault's line gives ("2026-12-31 14:50:01").
nb::object fault_clock();

// A cause's line is let go: taken from the errors, and its count with it,
// so that the cause said again is a new line counted from one. Expects the
// handle's `_lock` held.
void counted_line_forget_locked(nb::handle self, nb::handle kind);

// ------------------------------------------------------------ out of memory
// (machine_faults.cpp, the last section)

// The error of the evaluation's memory check that could not read the
// system's memory ("psutil.virtual_memory() failed"), on the error or on
// those it was raised from, told by its exact type and message; invalid when
// there is none. Its message alone, for one such error (invalid otherwise).
nb::object memory_check_failure(nb::handle exc);
nb::object memory_check_message(nb::handle exc);
// A MemoryError by its type and its own message, cut ("MemoryError: ...").
nb::object memory_error_text(nb::handle oom);

// A MemoryError under an evaluation is the machine's while every graph meets
// it, and the graph's own once others are evaluated and it is not. The count
// of stops by a MemoryError so far, read as an evaluation begins; whether an
// evaluation begun after stop `stop` has gone through since (the wait of
// data_faults.cpp keeps both counts).
long long memory_stops(nb::handle self);
bool memory_evidence(nb::handle self, long long stop);
// A graph that ran out of memory again while others were evaluated has its
// own verdict: one counted line says so.
void own_memory_verdict(nb::handle self, nb::handle err);
// The rule's state on a new handle.
void init_memory_rule(nb::handle self);

// The advice for the system out of memory (`what`: "ENOMEM", ...): free
// memory, or lower n_jobs where the search runs several jobs (`jobs` 0: not
// known, n_jobs named without a figure).
nb::object memory_advice(nb::handle what, long long jobs);
// The advice and the account (the error's description; invalid: the code's
// own) a search ends with when the wait on memory outlasts its limit, from
// the wait's record (`state`) and what the search saw: a shortage the
// system named, a check that could not read the memory, or MemoryErrors
// under every graph tried, with the memory the system reports then.
struct MemoryEnd {
    nb::object advice, description;
};
MemoryEnd memory_end(nb::handle self, nb::handle state, double lasted);

}  // namespace brindlecap::search::handle
