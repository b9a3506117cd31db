#pragma once
// The polling path's own files share this: the scheduler's state, one
// record the scheduler owns (poll_scheduler.cpp); what a poll's outcome
// means (poll_outcome.cpp: the table and `act`); the polls under way, each
// in a thread of its own (polls_under_way.cpp); the pace said
// (poll_pace.cpp). The pending submissions' own records (when each is
// due, its back-off) are poll_record.cpp's.

#include <cstddef>
#include <deque>
#include <utility>

#include "held.hpp"
#include "poll_record.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission::polling {

// How many polls may be under way at once: each one request in a thread of
// its own that ends within the poll's total deadline (poll.cpp), so that a
// submission due waits for a slot at most ceil(A / kPollSlots) deadlines,
// A the submissions due before it, whatever their polls do.
constexpr size_t kPollSlots = 16;

// The polls under way at a search's start, before any answer says how many
// the platform admits at once (a gateway may refuse the excess at once, and
// a slot's worth refused together is most of a small search's polls): one
// more at each answer, so that a platform that admits every poll has every
// slot in use after eight answers.
constexpr double kFirstWindow = 8.0;
// Past the level where polls were refused at once, the first poll more under
// way after kProbeWindows windows' worth of answers (each further one sooner).
constexpr double kProbeWindows = 6.0;

// What the scheduler saw of the pace over the last kPaceWindowSeconds: each
// poll's end and how long it took, each poll's start and how long its
// submission waited for a slot from its due time.
struct Pace {
    std::deque<std::pair<double, double>> answers;  // (ended, took)
    std::deque<std::pair<double, double>> starts;   // (started, waited)
    double next_said = 0.0;
    double next_look = 0.0;
    bool slow = false;
};

// The scheduler's whole state, one record it owns (the handle holds it in a
// capsule, `_poll_scheduler`, and nothing else reads it): read and written
// by the polling thread alone, which holds the interpreter while it does.
struct Scheduler {
    // The polls under way, by submission id: each its box (polls_under_way.cpp).
    nb::dict under_way;
    // Set by each poll's thread as its poll ends: the scheduler takes the
    // free slot at once.
    nb::object wake;
    // The latest wait of the whole path: when it began (monotonic; 0 for
    // none), and how many slots are open since (after a wait of the whole
    // path one poll goes out, the slots opening again, doubled at each
    // answer of a poll made since, so that a platform that asked a wait is
    // not met by a slot's worth of polls the moment it ends).
    double wait_began = 0.0;
    size_t slots_open = kPollSlots;
    // An answer that could not be written (a fault of the machine): while
    // the answers go unwritten, a refusal that writes nothing says nothing
    // of the fault.
    bool answer_unwritten = false;
    // The latest listing of the pending submissions, when the next is due,
    // and no poll starts before `held_until` (a fault of the machine).
    nb::object listed = nb::list();
    double next_listing = 0.0;
    double held_until = 0.0;
    // The end of the latest wait of the whole path seen (from the first
    // look: what was due before polling began waited for no slot).
    double path_clear = -1.0;
    Pace pace;

    // The polls under way the platform admits (a window of at most
    // kPollSlots). It starts at kFirstWindow and opens by one at each answer
    // up to `window_level`; past that level, where polls were refused at
    // once before, it probes slowly (see widen in poll_outcome.cpp), so that
    // a gateway's limit on polls at once costs one refusal now and then, not
    // one for each few answers. When polls come back refused at once while
    // others are answered, it drops to the polls that were admitted (those
    // under way that were made before the refused one), and that becomes the
    // level; a refusal of a poll made before the latest drop lowers it no
    // more (that excess was answered already).
    double window = kFirstWindow;
    double window_cut_at = 0.0;
    double window_level = static_cast<double>(kPollSlots);
    bool window_limited = false;
    // The pace the platform admits when it refuses polls of several
    // submissions without asking a wait (a 429 without Retry-After): polls a
    // second (0: none found, no bound), lowered by kPaceCut at a refusal of
    // a poll made since the latest lowering, raised by kPaceGrowth at each
    // answer; no poll starts before `next_start`.
    double rate = 0.0;
    double rate_cut_at = 0.0;
    double next_start = 0.0;
    // How long the platform takes to answer a poll well (a moving mean of
    // the answers' times, 0 before the first): a refusal that comes back in
    // much less came back at once.
    double answer_took = 0.0;
    // The latest answers of the platform to two different submissions
    // (when, the submission): whether the platform answers others while
    // one submission's polls are refused.
    double answered_at = 0.0, answered_before_at = 0.0;
    nb::object answered_of, answered_before_of;
    // The recent refusals that ask a wait or pace the path (a 429, a 5xx
    // with a Retry-After) and those of the agent's token (a 401): (when,
    // the submission), the oldest first.
    std::deque<std::pair<double, nb::object>> limited, token_refused;
    // The recent server errors that came back at once: (when, the submission).
    std::deque<std::pair<double, nb::object>> at_once;
    // The submissions refused within the latest wait of the whole path the
    // platform asked: polled after the others due, each until its next
    // poll.
    nb::set after_the_wait;
    // The passes waiting to be sent at the latest look at their queue, and
    // whether it grew (or held) since the look before.
    long long queued_seen = 0;
    double queued_seen_at = 0.0;
    bool queue_grows = false;
};

constexpr double kPaceCut = 0.7;
constexpr double kPaceGrowth = 1.02;

// The handle's scheduler (made on first use).
Scheduler& scheduler_of(nb::handle self);

// ------------------------------------------------------------ a poll's outcome
// (poll_outcome.cpp)

// What a poll's outcome is, decided by classification alone (classify_*,
// which read and write nothing of the search's state); what it means is its
// row of the outcome table, which act() reads and nothing else decides.
enum class Outcome : std::size_t {
    Status,         // a status the agent knows: applied
    Final,          // the platform's final refusal: the submission is rejected
    UnknownStatus,  // an answer whose status the agent does not know
    NotFoundYet,    // a 404 for a submission the platform took, within its grace
    RefusedYet,     // the platform's own 403 for the submission, within its grace
    NoAnswer,       // no answer at all (a time-out, a reset, a refused connection)
    NoStatus,       // an answer that is no status of it (a page, a redirect, another's)
    ServerError,    // a 5xx that asks no wait
    Refused,        // a refusal that lifts by itself (a 408)
    RateLimited,    // a 429: the platform's own wait
    ServerAsked,    // a 5xx with a Retry-After that reads: the platform's own wait
    TokenRefused,   // a 401: the agent's token
    TokenAgain,     // a token taken, then refused: the next poll logs in anew
    // The same refusals of one submission's address alone, while the
    // platform answers the others (of_whom decides, from the answers
    // around them):
    AddressLimited,  // a 429: that submission waits what was asked (or its own step)
    AddressAsked,    // a 5xx with a Retry-After that reads: that submission waits it
    AddressRefused,  // a 401 while the token is taken on the others' polls
    // A 429 without a Retry-After of several submissions: the pace the
    // platform admits is found (fewer polls a second after it, more after
    // answers).
    PaceExceeded,
    // A 5xx without a wait, come back at once while the platform answers
    // others, for several submissions: fewer polls under way at once.
    AtOnceLimited,
    LoginFailed,  // the agent's own login before the poll failed
    Machine,      // a fault of this machine
    Other,        // anything else
    kCount
};

struct Polled {
    Outcome outcome = Outcome::Other;
    nb::object what;    // the line's words
    nb::object sort;    // keeps lines of one cause apart
    held::Ask ask;      // the wait the platform asked for
    nb::object detail;  // what became of a poll that got no answer
    nb::object result, exc, code, reason;
};

Polled classify_login(nb::handle exc);
Polled classify_status(nb::handle result);
// `record` is the submission's (its first 404 or 403 within the grace).
Polled classify_error(nb::handle exc, nb::handle rejected_class, const poll_record::Record& record);

// Acts on a poll's outcome by its row; true when no poll is to start before
// the next listing (a fault of the machine). `began` is when the poll began.
bool act(nb::handle self, Scheduler& s, nb::handle payload, nb::handle submission_id, Polled& p,
         double began);

bool is_instance(nb::handle exc, nb::handle cls);
// A whole number (a status code, a count) as it reads, 0 when it does not.
long long status_number(nb::handle code);

// The handle's methods of the outcomes (a final refusal recorded, a refused
// token's deferral).
void init_outcome_methods();

// ------------------------------------------------------------ polls under way
// (polls_under_way.cpp)

// A poll under way in its own thread: a list shared with that thread.
// Its fields: the event set once it ended, when its request began (None:
// not yet), what it gave or raised, the polled payload, when the scheduler
// began it, its thread.
constexpr size_t kDone = 0, kStarted = 1, kResult = 2, kError = 3, kPayload = 4, kBegan = 5,
                 kThread = 6, kBoxSize = 7;

size_t in_flight_count(Scheduler& s);
// The polls under way that are still at work (see poll_scheduler.cpp).
size_t working_count(Scheduler& s, double working_seconds);
// The polls under way that began before `before` and have not ended (those
// a platform admitted when it refused a poll made then at once).
size_t under_way_before(Scheduler& s, double before);
// The longest a poll under way has been so by `now` (0 for none).
double under_way_longest(Scheduler& s, double now);
nb::object poll_wake(Scheduler& s);
// A poll of the submission started in its own thread; false when the search
// is stopping (nothing started).
bool start_poll(nb::handle self, Scheduler& s, nb::handle poll, nb::handle payload,
                nb::handle submission_id, double began);
// The polls under way that have ended: [(submission id, box)].
nb::list ended_polls_of(Scheduler& s);
// The poll of `box` ended: it is under way no more.
void poll_over(nb::handle self, Scheduler& s, nb::handle submission_id, nb::handle box);
// The threads of polls acted on that have ended are listed no more.
void threads_done(nb::handle self, Scheduler& s);
// What the poll of `box` came to.
Polled outcome_of(nb::handle self, nb::handle box, nb::handle submission_id,
                  nb::handle rejected_class);
// Each poll's thread of this search ended (a stop ends their requests).
void join_polls(nb::handle self);

// ------------------------------------------------------------ the pace said
// (poll_pace.cpp)

// Whether the pace is to be looked at now.
bool pace_due(const Scheduler& s, double now);
// Says (or updates) the line of a slow pace while it lasts, and its over
// line once it does not. `oldest_due`: the longest a submission due now
// waits for a slot (0 for none).
void say_pace(nb::handle self, Scheduler& s, size_t pending, double oldest_due, double now);

// Whether the whole path waits now (the platform's asked wait, a step).
bool path_waits(nb::handle self);

bool abort_requested(nb::handle self);
bool polling_stopping(nb::handle self);

}  // namespace brindlecap::search::submission::polling
