#pragma once
// A cause that repeats is said once and counted: on one line of the
// handle's errors (status().errors), and on one line of the log, whose
// repeats are folded into a count line at most once a minute.

#include <cstddef>

#include "../api.hpp"

namespace brindlecap::search::handle {

// One line per cause in the handle's errors: the first of a kind is added
// (true); a repeat counts on the same line ("... (26 times)"), `times` at
// once. Once the cause is over, `over_line` takes the line's place with its
// count; a repeat after that makes it the cause's line again (the over form
// is true when it changed the line). The `_locked` forms expect the
// handle's `_lock` held.
bool counted_line(nb::handle self, nb::handle kind, nb::handle line);
bool counted_line_locked(nb::handle self, nb::handle kind, nb::handle line, long long times = 1);
void counted_line_over(nb::handle self, nb::handle kind, nb::handle over_line);
// The same as counted_line_locked, for a cause that was counted as `was`
// until now and is said otherwise from now on (a fault whose account
// changed while it lasts: a lost connection, then a new one refused): its
// line, unless over, takes the new words in its place, with its count, so
// that one line stands for it and is said over once it is.
bool counted_line_renamed_locked(nb::handle self, nb::handle was, nb::handle kind, nb::handle line,
                                 long long times = 1);
bool counted_line_over_locked(nb::handle self, nb::handle kind, nb::handle over_line);
// Puts `text` where the line `was` stands in the errors (by identity), or at
// their end when it stands there no more or `was` is None. Expects the
// handle's `_lock` held.
void replace_line(nb::handle self, nb::handle was, nb::handle text);
// The wall-clock time a fault's line gives ("2026-12-31 14:50:01").
nb::object fault_clock();

// A cause's line is let go: taken from the errors, and its count with it,
// so that the cause said again is a new line counted from one. Expects the
// handle's `_lock` held.
void counted_line_forget_locked(nb::handle self, nb::handle kind);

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

}  // namespace brindlecap::search::handle
