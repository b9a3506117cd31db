// The pace said: while the polls answer slowly, or a submission due waits
// long for a free slot, one counted line says how many are pending and under
// way, how many polls go out a second and what holds them; and its over line
// once neither holds.

#include <algorithm>
#include <cmath>

#include "../handle/common.hpp"
#include "../handle/counted_lines.hpp"
#include "../handle/fault_waits.hpp"
#include "polling.hpp"

namespace brindlecap::search::submission::polling {

namespace {

// A line that says the pace is said while polls answer slower than
// kSlowPollSeconds, or a submission due waits longer than kSlotWaitSeconds
// for a slot, and within kPaceWindowSeconds of either.
constexpr double kSlowPollSeconds = 5.0;
constexpr double kSlotWaitSeconds = 10.0;
constexpr double kPaceWindowSeconds = 10.0;
// How often the pace is looked at (the look reads the whole listing).
constexpr double kPaceLookSeconds = 1.0;

void pace_forget_before(Pace& pace, double now) {
    while (!pace.answers.empty() && pace.answers.front().first < now - kPaceWindowSeconds)
        pace.answers.pop_front();
    while (!pace.starts.empty() && pace.starts.front().first < now - kPaceWindowSeconds)
        pace.starts.pop_front();
}

// Says (or updates, at most every kPaceWindowSeconds) the line of a slow
// pace while it lasts, and its over line once it does not. `oldest_due`:
// the longest a submission due now waits for a slot (0 for none).
}  // namespace

bool pace_due(const Scheduler& s, double now) { return now + 1e-9 >= s.pace.next_look; }

void say_pace(nb::handle self, Scheduler& s, size_t pending, double oldest_due, double now) {
    Pace& pace = s.pace;
    pace.next_look = now + kPaceLookSeconds;
    pace_forget_before(pace, now);
    double slowest = 0.0;
    for (auto& [ended, took] : pace.answers) slowest = std::max(slowest, took);
    const double longest_under_way = under_way_longest(s, now);
    const size_t flying = in_flight_count(s);
    double waited = oldest_due;
    for (auto& [started, w] : pace.starts) waited = std::max(waited, w);
    bool slow_answers = slowest > kSlowPollSeconds || longest_under_way > kSlowPollSeconds;
    bool slot_waits = waited > kSlotWaitSeconds;
    bool slow = (slow_answers || slot_waits) && !path_waits(self);
    nb::str kind("polling:pace");
    if (!slow) {
        if (pace.slow) {
            pace.slow = false;
            bp::Message over;
            over << "The status polls' slow pace over at " << handle::fault_clock() << ": "
                 << nb::int_(pending) << " submissions pending, each polled within "
                 << held::seconds_text(kSlotWaitSeconds) << " s of its due time, the polls "
                 << "answered within " << held::seconds_text(kSlowPollSeconds) << " s";
            LockGuard hold(self.attr("_lock"));
            handle::counted_line_over_locked(self, kind, over.build());
        }
        return;
    }
    if (pace.slow && now < pace.next_said) return;
    double rate = static_cast<double>(pace.starts.size()) / kPaceWindowSeconds;
    bp::Message line;
    line << "The status polls are slow since " << handle::fault_clock() << ": " << nb::int_(pending)
         << " submissions pending, " << nb::int_(flying) << " polls under way (at most "
         << nb::int_(kPollSlots) << " at once), "
         << (rate < 10.0 ? held::seconds_text(std::round(rate * 10.0) / 10.0)
                         : held::seconds_text(std::round(rate)))
         << " polls a second";
    if (slow_answers)
        line << ", the platform answering a poll in up to "
             << held::seconds_text(std::round(std::max(slowest, longest_under_way) * 10.0) / 10.0)
             << " s (a poll waits at most its deadline)";
    if (slot_waits)
        line << ", a submission due waiting up to " << held::seconds_text(std::round(waited))
             << " s for a free slot";
    line << "; each is polled in turn, the one due longest first; no submission is given up on it";
    nb::object text = line.build();
    {
        LockGuard hold(self.attr("_lock"));
        if (pace.slow) handle::counted_line_over_locked(self, kind, text);
        handle::counted_line_locked(self, kind, text);
    }
    if (!pace.slow) log_line(glob("logger"), "warning", "%s", text);
    pace.slow = true;
    pace.next_said = now + kPaceWindowSeconds;
}

}  // namespace brindlecap::search::submission::polling
