#pragma once
// How each path of the search (the submission path, the polling path, the
// era poll) waits out a fault of the machine: its pauses, its counted line
// and that line's "over" form, and the give-up that ends the search.

#include "../api.hpp"

namespace brindlecap::search::handle {

// How long a fault of the machine is waited out before the search ends on it.
double machine_fault_give_up_seconds();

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
    int code = 0;           // the errno of its latest failure
    nb::object text;        // what the errno says ("EMFILE: Too many open files")
    nb::object kind;        // its counted line's key in the errors
    double since = 0.0;     // its first failure (monotonic clock)
    nb::object since_said;  // the same, as its line gives it (wall clock)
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

// Whether the submission path waits on a full disk: a step of it that wrote
// nothing (a claim that found nothing to claim) then says nothing of the
// fault, for reads and empty transactions go through on a full disk while
// every write still fails.
bool machine_waits_on_disk(nb::handle self);

// Whether a path of the search waits out another program's write lock on
// the tracking store: the write that waits holds the search's own locks of
// the store all the while. Not under `_lock`.
bool machine_waits_on_store_lock(nb::handle self);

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

}  // namespace brindlecap::search::handle
