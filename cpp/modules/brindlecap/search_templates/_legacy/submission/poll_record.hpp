#pragma once
// The record of each pending submission's polls (poll_record.cpp): its
// back-off and when it is next due (`_poll_backoffs`: [period, until]), and
// its last poll's outcome (`_poll_outcomes`: "answered" or "failed"; none
// for a submission not polled yet), kept under the handle's `_lock` while
// the submission is pending; and the waits a poll's outcome takes.

#include "held.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission::poll_record {

double polling_clock();

// One back-off step of the whole path: wait the current period, then double
// it up to the longest wait.
void polling_backoff_step(nb::handle self);

// A wait the platform asked for with a refusal that takes a back-off step of
// its own (401, 403, 408): polling holds back at least that long, with no
// second step.
void polling_hold_at_least(nb::handle self, nb::handle asked);

// The submissions' back-offs, and one's entry as [period, until] (false for
// none, or for one that is not two finite numbers).
nb::dict poll_backoffs(nb::handle self);
bool poll_backoff_entry(nb::dict all, nb::handle submission_id, double& period, double& until);

// The order a pass polls in: those whose last poll was answered, then the
// new ones, then those whose polls failed.
constexpr int kAnsweredRank = 0, kNewRank = 1, kFailedRank = 2;
int rank_of(nb::handle self, nb::handle submission_id);

// The records of submissions not among `payloads` are let go (after a whole
// listing only).
void forget_records_but(nb::handle self, nb::handle payloads);

// The submission's poll failed on its own (`cause`, said by `what`): it
// alone waits its own back-off's step, said on the line that names it.
void own_fault(nb::handle self, nb::handle submission_id, held::Cause cause, nb::handle what,
               const held::Ask& ask, nb::handle sort = nb::handle());

// The platform fails the polls: the whole path waits (see poll_record.cpp).
void path_wait(nb::handle self, held::Cause cause, nb::handle what, const held::Ask& ask,
               nb::handle sort);

// A poll of the submission was answered as it should: its own back-off, and
// the path's, start afresh.
void polled_answered(nb::handle self, nb::handle submission_id);

}  // namespace brindlecap::search::submission::poll_record
