#pragma once
// The waits of the submission and polling paths, in one place: the back-off
// of a path after a failure and the wait a platform asks for (a rate limit,
// a server error with Retry-After). Every one of them is bounded by the same
// longest wait.

#include <algorithm>

namespace brindlecap::search::backoff {

// The first back-off period of a path (and the one restored when it is
// cleared); each failure with back-off waits the period in force and doubles
// it, up to kLongestSeconds: 5, 10, 20, 40, 80, 160, 300, 300, ... s.
constexpr double kFirstSeconds = 5.0;
constexpr double kGrowth = 2.0;

// The longest wait of either path: a back-off period, the wait a platform
// asks for.
constexpr double kLongestSeconds = 300.0;

// The period stored after a failure that waited `period`.
inline double next_period(double period) { return std::min(period * kGrowth, kLongestSeconds); }

// The wait a platform asked for (seconds, not NaN), as a path waits it:
// never less than `floor_seconds` (the path's own pause between two tries,
// so that an answer asking for no wait at all cannot make the path spin), at
// most kLongestSeconds.
inline double asked_wait(double asked, double floor_seconds) {
    return std::clamp(asked, floor_seconds, kLongestSeconds);
}

}  // namespace brindlecap::search::backoff
