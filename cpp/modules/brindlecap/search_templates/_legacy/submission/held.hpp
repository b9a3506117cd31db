#pragma once
// The lines of a path held back by the platform (held.cpp): while the
// submission or the polling path waits because the platform failed it (a
// 5xx), gave it no answer (a deadline passed, a connection reset, interim
// answers without end), answered a send without a usable id, rate-limits
// it (a 429), refuses it for a while (a 408; for a poll a 401, 403 or
// 408), refuses the agent rather than the pass (a token a new login does
// not make good, a failed login), answers a poll 404 for a submission it
// took, or with a status the agent does not know, one counted line per
// cause says so, with the wait the path
// takes and why it is that long; once the platform answers the path
// otherwise, the line says the wait is over.

#include "submission.hpp"

namespace brindlecap::search::submission::held {

enum class Path { Submission, Polling };

// What keeps a path back, each with its line. `AgentRefused`: the platform
// refuses the agent, not the pass (a token that a new login does not make
// good, a login that fails, a wallet the platform does not know);
// `NotFoundYet`: polls answered 404 for a submission the platform took;
// `UnknownStatus`: poll answers whose status the agent does not know.
enum class Cause {
    ServerError,
    NoAnswer,
    NoUsableId,
    RateLimit,
    Refusal,
    AgentRefused,
    NotFoundYet,
    UnknownStatus
};

// The wait a platform asked for with an answer (its Retry-After header, or
// its body's retry_after), as an error of the answer carries it: `given`
// when it asked at all, `readable` when the ask reads as a number of seconds
// (`seconds`), `raw` the header's own text when it asked in words that do
// not read ("soon", "-5", "").
struct Ask {
    bool given = false;
    bool readable = false;
    double seconds = 0.0;
    nb::object raw;
};
Ask ask_of(nb::handle exc);

// The header's own text of an answer's Retry-After (None when it has none),
// kept on the error made of the answer as its `retry_after_header`.
nb::object answer_retry_after_header(nb::handle result);
void keep_retry_after_header(nb::handle exc, nb::handle result);

// Why a wait of `taken` seconds is that long: the back-off's step
// (`step`), the platform's ask, or the longest wait of a path, and what
// became of an ask that could not be read.
nb::object wait_why(double taken, double step, const Ask& ask);

// A number of seconds as the lines give it: "5", "0.5", "2.4".
nb::object seconds_text(double seconds);

// The path is held back by `cause` (`what` says it: "the platform's server
// errors (HTTP 503)"; a rate limit's line needs none), for `wait` seconds
// (`why`): its counted line, said anew with the latest wait, counted once
// more; logged as a warning when new. `sort` (a short text) keeps apart
// lines of one cause that differ in what holds a pass (an id that is
// missing, one that is a float). On the submission path `pass` (its key) is
// the pass the line now holds: a line lasts while it holds a pass, so that
// each cause that holds one is said; every line of the path that holds no
// pass is over (the platform answered otherwise). On the polling path
// `pass` is the submission id whose polls alone wait (its own back-off):
// the line says so, and lasts while it holds a submission. Without one (a
// wait of the whole polling path) every other line of the path that holds
// no submission is over.
void held_back(nb::handle self, Path path, Cause cause, nb::handle what, double wait,
               nb::handle why, nb::handle pass = nb::handle(), nb::handle sort = nb::handle());

// The platform answered the path as it should (a verdict, an id, a status,
// a rate limit): with `pass` (a pass's key, or on the polling path a
// submission id), that one is held no more, and every line that holds none
// is over; without one, every held line of the path is over.
void answered(nb::handle self, Path path, nb::handle pass = nb::handle());

// The search stopped: no poll follows. Each line of the polling path still
// held says so in place of the poll it promised (the next search polls the
// submissions left pending). True when a line of the path was held.
bool polling_stopped(nb::handle self);

// The search stopped: no send follows. Each line of the submission path
// still held says so in place of the send it promised, and what becomes of
// the passes left unsent (`kept`: the store keeps them for the next search).
// True when a line of the path was held.
bool sending_stopped(nb::handle self, bool kept);

// The pass left the path without the platform's answer (given up): no line
// holds it any more, and a line it alone held is over at the path's next
// answer.
void pass_gone(nb::handle self, nb::handle pass);

// The submissions no longer pending (not in the set `listed`) are held by
// no line of the polling path any more: a line they alone held is over at
// the path's next answer.
void polls_gone_but(nb::handle self, nb::set listed);

// Whether the token the platform refused last (HTTP 401) had been taken
// for a request before: a platform that refuses now and then, not one that
// refuses every token a login gives (false when it cannot be told).
bool refused_token_was_taken();

// A token the platform took for a request, then refused (`reason`): the
// path logs in anew at once and tries again, said on one counted line of
// the path (no wait of the path's follows from it).
void token_taken_then_refused(nb::handle self, Path path, nb::handle reason);

// What refuses in a login that failed before a send or a poll (its
// AuthError `exc`), for the path's line: the platform's refusal with its
// status and the address, a wallet it does not know, an answer without a
// usable token. `sort` keeps apart the lines of a wallet from the others.
nb::object login_refusal(nb::handle exc, const char*& sort);

// A send is under way, or over: while it waits for its answer longer than
// kSlowAnswerSeconds, the status says so (say_slow_answers, which the
// status runs) in a counted line, and the line is over once the request
// ends, whatever its end. (A poll's own deadline is no longer than that,
// and polls go on in threads of their own, several at once: a slow one is
// said on its submission's line once it ends.)
constexpr double kSlowAnswerSeconds = 10.0;
void request_began(nb::handle self, Path path);
void request_ended(nb::handle self, Path path);
void say_slow_answers(nb::handle self);
// The search stopped: each line of a request or of the agent's login still
// under way says, in place of its wait, that the stop ended it; the lines
// that thread's end would have said over are said so now, and none after.
void under_way_stopped(nb::handle self);

// The agent's own login before a send or a poll (with the pause it takes
// before a login that replaces a refused token): while it lasts longer than
// kSlowAnswerSeconds, the status says so, as the agent's wait, not the
// platform's.
void login_began(nb::handle self, Path path);
void login_ended(nb::handle self, Path path);

class LoginUnderWay {
  public:
    LoginUnderWay(nb::handle self, Path path) : self_(self), path_(path) {
        login_began(self_, path_);
    }
    ~LoginUnderWay();
    LoginUnderWay(const LoginUnderWay&) = delete;
    LoginUnderWay& operator=(const LoginUnderWay&) = delete;

  private:
    nb::handle self_;
    Path path_;
};

// The two around a request, however it ends.
class RequestUnderWay {
  public:
    RequestUnderWay(nb::handle self, Path path) : self_(self), path_(path) {
        request_began(self_, path_);
    }
    ~RequestUnderWay();
    RequestUnderWay(const RequestUnderWay&) = delete;
    RequestUnderWay& operator=(const RequestUnderWay&) = delete;

  private:
    nb::handle self_;
    Path path_;
};

}  // namespace brindlecap::search::submission::held
