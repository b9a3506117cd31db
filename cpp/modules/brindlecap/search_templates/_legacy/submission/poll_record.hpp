#pragma once
// The one record of each pending submission's polls (poll_record.cpp), kept
// in the handle's `_poll_records` by submission id under its `_lock` while
// the submission is pending: its own back-off and when it is next due, how
// its last poll ended, when its last poll began, and the first 404 within
// its grace; and the waits a poll's outcome takes, the submission's own or
// the whole polling path's (decided in path_wait alone).

#include <vector>

#include "held.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission::poll_record {

double polling_clock();

// One back-off step of the whole path: wait the current period, then double
// it up to the longest wait.
void polling_backoff_step(nb::handle self);

// How a submission's last poll ended: answered, not polled yet, failed.
constexpr int kAnsweredRank = 0, kNewRank = 1, kFailedRank = 2;

struct Record {
    double period = 0.0;  // the wait of its next own fault; 0: its first step
    double until = 0.0;   // when it is next due (monotonic): it is not polled before
    int rank = kNewRank;
    double asked = 0.0;  // when its last poll began (monotonic)
    bool not_found = false;
    double not_found_since = 0.0;  // its first 404 within the grace (monotonic)
    bool refused = false;
    double refused_since = 0.0;  // its first 403 of the platform's within the grace
};

// The submission's record (a new one when it has none, or one that does not
// read); its last poll began now (it is due again an interval later at the
// soonest).
Record record_of(nb::handle self, nb::handle submission_id);
void asked_now(nb::handle self, nb::handle submission_id);
// Its first 404 (403) within the grace, from now (kept once).
void not_found_now(nb::handle self, nb::handle submission_id);
void refused_now(nb::handle self, nb::handle submission_id);

// Each listed submission without a record is due from `now`, the moment
// polling first saw it.
void first_listed(nb::handle self, nb::handle payloads, double now);

// When each of `ids` is due (one look under the lock); a submission without
// a record is due at `now`.
std::vector<double> due_times(nb::handle self, const std::vector<nb::handle>& ids, double now);
// Whether each of `ids` was polled before (a submission without a record
// never was).
std::vector<bool> polled_before(nb::handle self, const std::vector<nb::handle>& ids);

// The records of submissions not among `payloads` are let go (after a whole
// listing only).
void forget_records_but(nb::handle self, nb::handle payloads);

// The submission's poll failed on its own (`cause`, said by `what`): it
// alone waits its own back-off's step, or the wait the platform asked for
// (`ask`) when that is longer, said on the line that names it.
void own_fault(nb::handle self, nb::handle submission_id, held::Cause cause, nb::handle what,
               const held::Ask& ask, nb::handle sort = nb::handle());

// The platform asked a wait of the submission's address alone (`ask`): it
// waits what was asked (no sooner than the polling interval), its own
// back-off left as it is; without a readable ask, its own back-off's step.
void own_wait(nb::handle self, nb::handle submission_id, held::Cause cause, nb::handle what,
              const held::Ask& ask, nb::handle sort = nb::handle());

// The submission is due at `at` (again at once: a refusal of the pace, no
// fault of its own).
void due_again_at(nb::handle self, nb::handle submission_id, double at);

// How the whole path waits: the wait the platform asked for in place of a
// step (a rate limit, a server error that asks one); one back-off step (a
// login that fails); the step the deferral of a refused token took already
// (at least the wait asked).
enum class PathWait { Asked, Step, Stepped };

// The platform holds every poll back (`cause`, said by `what`): the one
// place the whole polling path's wait is decided and said. `taken`: the
// step a deferral took already (PathWait::Stepped).
void path_wait(nb::handle self, PathWait how, held::Cause cause, nb::handle what,
               const held::Ask& ask, nb::handle sort, double taken = 0.0);

// A poll of the submission was answered as it should: its own back-off, and
// the path's, start afresh; it is due again after the polling interval.
void polled_answered(nb::handle self, nb::handle submission_id);
// The same for the submission alone, the path's wait and lines kept: a poll
// made before the path's latest wait began answered.
void polled_answered_alone(nb::handle self, nb::handle submission_id);

}  // namespace brindlecap::search::submission::poll_record
