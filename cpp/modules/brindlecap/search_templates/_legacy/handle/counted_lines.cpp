// The counted lines of the search's errors, and the causes that repeat in
// its log, folded into count lines.

#include "counted_lines.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../tracebacks.hpp"
#include "common.hpp"

namespace brindlecap::search::handle {

namespace {

// A count of 1 leaves the line bare; a count of 26 gives "line (26 times)".
nb::object counted_text(nb::handle base, long long count) {
    if (count <= 1) return nb::borrow(base);
    return bp::Message().str(base).lit(" (").num(count).lit(" times)").build();
}

// Maps a kind to a list of four: the base line, the count, the text now shown in the errors, and
// whether the cause is over. The dict may be made here, so the `_lock` must be held.
nb::dict counted_lines(nb::handle self) { return handle::dict_attr(self, "_counted_lines"); }

}  // namespace

// Compares by identity because two causes may have equal texts, and a match by value could
// overwrite the other cause's line. The walk goes from the end backwards.
void replace_line(nb::handle self, nb::handle was, nb::handle text) {
    nb::object errors = self.attr("_errors");
    if (!was.is_none() && PyList_Check(errors.ptr())) {
        for (Py_ssize_t i = PyList_GET_SIZE(errors.ptr()); i-- > 0;) {
            if (PyList_GET_ITEM(errors.ptr(), i) != was.ptr()) continue;
            // PyList_SetItem takes over a reference, even when it fails, so it is given a new one
            // that is released to it.
            if (PyList_SetItem(errors.ptr(), i, nb::borrow(text).release().ptr()) != 0)
                throw nb::python_error();
            return;
        }
    }
    errors.attr("append")(text);
}

// True only when a new line was added. A `times` below 1 changes nothing, and an entry that is not
// a list of four is replaced as if the kind were new.
bool counted_line_locked(nb::handle self, nb::handle kind, nb::handle line, long long times) {
    if (times < 1) return false;
    nb::dict lines = counted_lines(self);
    nb::object entry = lines.attr("get")(kind, nb::none());
    if (!nb::isinstance<nb::list>(entry) || nb::len(entry) != 4) {
        nb::object text = counted_text(line, times);
        nb::list fresh;
        fresh.append(line);
        fresh.append(nb::int_(times));
        // The same text object goes into the entry and into `_errors`; an equal copy would not be
        // found by replace_line, which would then append a second line.
        fresh.append(text);
        fresh.append(nb::bool_(false));
        lines[kind] = fresh;
        self.attr("_errors").attr("append")(text);
        return true;
    }
    nb::list e = nb::borrow<nb::list>(entry);
    long long count = nb::cast<long long>(e[1]) + times;
    // A cause back after it was over is said as it is now.
    nb::object base = bp::truthy(e[3]) ? nb::borrow(line) : nb::object(e[0]);
    // The count runs on through an over: a cause counted 3 times, said over and then back once
    // reads "(4 times)" with its new words.
    nb::object text = counted_text(base, count);
    // Must run while `e[2]` still holds the old text, which is how the line is found.
    replace_line(self, e[2], text);
    e[0] = base;
    e[1] = nb::int_(count);
    e[2] = text;
    e[3] = nb::bool_(false);
    return false;
}

// The line moves only if `was` has a live entry and `kind` has none. A `was` counted 3 times then
// becomes `kind` with "(4 times)" for one more. In the other cases `kind` is counted on its own
// line and that of `was` stays untouched.
bool counted_line_renamed_locked(nb::handle self, nb::handle was, nb::handle kind, nb::handle line,
                                 long long times) {
    if (!was.is_none() && !bp::compare(was, kind, Py_EQ)) {
        nb::dict lines = counted_lines(self);
        nb::object entry = lines.attr("get")(was, nb::none());
        if (nb::isinstance<nb::list>(entry) && nb::len(entry) == 4 && !bp::truthy(entry[3]) &&
            !lines.contains(kind)) {
            nb::list e = nb::borrow<nb::list>(entry);
            long long count = nb::cast<long long>(e[1]) + times;
            nb::object text = counted_text(line, count);
            replace_line(self, e[2], text);
            e[0] = nb::borrow(line);
            e[1] = nb::int_(count);
            e[2] = text;
            lines.attr("pop")(was);
            lines[kind] = e;
            return false;
        }
    }
    return counted_line_locked(self, kind, line, times);
}

bool counted_line(nb::handle self, nb::handle kind, nb::handle line) {
    return locked(self.attr("_lock"), [&] { return counted_line_locked(self, kind, line); });
}

// False when the kind is unknown or already over, so the line is changed once per over. The base
// in `e[0]` is left alone, since the next repeat brings its own.
bool counted_line_over_locked(nb::handle self, nb::handle kind, nb::handle over_line) {
    nb::object entry = counted_lines(self).attr("get")(kind, nb::none());
    if (!nb::isinstance<nb::list>(entry) || nb::len(entry) != 4) return false;
    nb::list e = nb::borrow<nb::list>(entry);
    if (bp::truthy(e[3])) return false;
    nb::object text = counted_text(over_line, nb::cast<long long>(e[1]));
    replace_line(self, e[2], text);
    e[2] = text;
    e[3] = nb::bool_(true);
    return true;
}

void counted_line_over(nb::handle self, nb::handle kind, nb::handle over_line) {
    locked(self.attr("_lock"), [&] { counted_line_over_locked(self, kind, over_line); });
}

namespace {

// One cause the search has logged: its level, the headline of its latest
// repeat, how many times it came and how many of those a line has said.
struct LoggedCause {
    // Taken from the first occurrence and not changed by repeats, so count lines go out at that
    // level.
    std::string level;
    nb::object line;
    long long count = 0;
    // Never above `count`; the difference is the number of repeats not yet written.
    long long said = 0;
    double said_at = 0.0;          // when its last line was written (monotonic clock)
    unsigned long long first = 0;  // the order in which the causes came first
};

// The handle's logged causes (its `_logged_causes`), changed under its `_lock`.
struct LoggedCauses {
    std::unordered_map<std::string, LoggedCause> causes;
    // Only grows, so the order of arrival survives erasures; the unordered map keeps no order
    // itself.
    unsigned long long came = 0;
};

constexpr const char* kLoggedCapsule = "brindlecap.search.logged_causes";

LoggedCauses& logged_causes(nb::handle self) {
    return held_state<LoggedCauses>(self, "_logged_causes", kLoggedCapsule);
}

// A cause's key: its text, every character of it (a lone surrogate too).
std::string cause_key(nb::handle kind) {
    nb::object text = bp::str_of(kind);
    // A strict encoding would raise on a lone surrogate, such as one from an undecodable file
    // name, and the cause could not be logged.
    PyObject* raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (raw == nullptr) throw nb::python_error();
    nb::object bytes = nb::steal(raw);
    // Built with an explicit size, so a null character inside the text does not cut the key short.
    return std::string(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw)));
}

// The numbers are those of Python's logging levels; any other name is taken as critical, 50.
int log_level_number(const std::string& level) {
    if (level == "debug") return 10;
    if (level == "info") return 20;
    if (level == "warning") return 30;
    if (level == "error") return 40;
    return 50;
}

// Owns its level and text, so it stays valid after the cause is erased and the lock is let go.
struct DueLine {
    std::string level;
    nb::object text;
};

// The cause's count line, its repeats said by it from now.
DueLine say_count(LoggedCause& cause, double now) {
    // Marks the repeats as said before anything is written, so the caller must pass the returned
    // line on to write_lines or the count is lost from the log.
    cause.said = cause.count;
    cause.said_at = now;
    return DueLine{cause.level, counted_text(cause.line, cause.count)};
}

// Room for one more cause: those all of whose repeats are said go first,
// the oldest first; else the oldest is said and goes.
void make_room_locked(LoggedCauses& all, double now, std::vector<DueLine>& out) {
    if (all.causes.size() < kMostLoggedCauses) return;
    auto oldest = all.causes.end();
    auto oldest_said = all.causes.end();
    // With causes 1 (count 4, said 2), 2 (3 and 3) and 3 (1 and 1), cause 2 goes silently and 1 is
    // kept. Were none fully said, cause 1 would be written with its count and dropped.
    for (auto it = all.causes.begin(); it != all.causes.end(); ++it) {
        if (oldest == all.causes.end() || it->second.first < oldest->second.first) oldest = it;
        if (it->second.count == it->second.said &&
            (oldest_said == all.causes.end() || it->second.first < oldest_said->second.first))
            oldest_said = it;
    }
    if (oldest_said != all.causes.end()) {
        all.causes.erase(oldest_said);
        return;
    }
    out.push_back(say_count(oldest->second, now));
    all.causes.erase(oldest);
}

void write_lines(const std::vector<DueLine>& lines) {
    for (const DueLine& line : lines) log(line.level.c_str(), "%s", line.text);
}

}  // namespace

void log_counted(nb::handle self, const char* level, nb::handle kind, nb::handle line,
                 nb::handle full) {
    // At a disabled level the occurrence is not even counted, so later count lines leave it out.
    if (!bp::truthy(glob("logger").attr("isEnabledFor")(log_level_number(level)))) return;
    const std::string key = cause_key(kind);
    const double now = monotonic();
    bool first = false;
    std::vector<DueLine> due;
    locked(self.attr("_lock"), [&] {
        LoggedCauses& all = logged_causes(self);
        auto found = all.causes.find(key);
        if (found == all.causes.end()) {
            make_room_locked(all, now, due);
            LoggedCause cause;
            cause.level = level;
            cause.line = nb::borrow(line);
            // The first occurrence is said by the full line below, so a cause that never repeats
            // gets no count line.
            cause.count = cause.said = 1;
            cause.said_at = now;
            cause.first = ++all.came;
            all.causes.emplace(key, std::move(cause));
            first = true;
            return;
        }
        LoggedCause& cause = found->second;
        cause.line = nb::borrow(line);
        ++cause.count;
        // For a cause first seen at 0 s, repeats at 10 and 20 s are only counted, and one at 65 s
        // writes "(4 times)".
        if (now - cause.said_at >= kLogRepeatsEverySeconds) due.push_back(say_count(cause, now));
    });
    // Written after the `_lock` is released, as the logger's handlers can block or run other code.
    // The count line of a cause that made room comes before the new cause's first report.
    write_lines(due);
    if (first) log(level, "%s", full.is_valid() ? full : line);
}

namespace {

// A report's cause: from its innermost frame on (that frame's place and
// source line, then the error's type and text).
nb::object innermost(nb::handle where) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(where.ptr());
    // Direction -1 finds the last frame, so reports that differ only in their outer frames share a
    // cause. A result of -2 is an error and -1 means no frame, when the whole text is the cause.
    Py_ssize_t at = PyUnicode_Find(where.ptr(), nb::str("\n  File \"").ptr(), 0, size, -1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return nb::borrow(where);
    nb::object part = nb::steal(PyUnicode_Substring(where.ptr(), at, size));
    if (!part.is_valid()) throw nb::python_error();
    return part;
}

}  // namespace

void log_counted_report(nb::handle self, const char* level, const char* kind, nb::handle headline,
                        nb::handle where) {
    log_counted(self, level, bp::Message().lit(kind).lit(":").str(innermost(where)).build(),
                headline, bp::Message().str(headline).lit("\n").str(where).build());
}

void log_counted_traceback(nb::handle self, const char* level, const char* event, nb::handle err) {
    // Tested here as well as in log_counted, to spare rendering a traceback that would not be
    // written.
    if (!bp::truthy(glob("logger").attr("isEnabledFor")(log_level_number(level)))) return;
    nb::object text = error_text(err);
    nb::object where = traceback_lines(err, text);
    // Written in full as log_exc writes it: the event, then the traceback.
    log_counted(self, level, bp::Message().lit(event).lit(":").str(innermost(where)).build(),
                bp::Message()
                    .lit(event)
                    .lit(": ")
                    .str(bp::cut_type_name(Py_TYPE(err.ptr())))
                    .lit(": ")
                    .str(text)
                    .build(),
                bp::Message().lit(event).lit("\n").str(where).build());
}

void log_counted_due(nb::handle self, bool all_now) {
    // Looks for the state without making it, so a handle that has logged no cause returns before
    // taking its lock.
    nb::object held = attr_or_none(self, "_logged_causes");
    if (!PyCapsule_IsValid(held.ptr(), kLoggedCapsule)) return;
    const double now = monotonic();
    std::vector<DueLine> due;
    locked(self.attr("_lock"), [&] {
        // `all_now` waives the age but not the need for unsaid repeats, so the final call at a
        // stop does not write a finished count again.
        for (auto& [key, cause] : logged_causes(self).causes)
            if (cause.count > cause.said &&
                (all_now || now - cause.said_at >= kLogRepeatsEverySeconds))
                due.push_back(say_count(cause, now));
    });
    write_lines(due);
}

nb::object fault_clock() { return bp::call_cached("time.strftime", nb::str("%Y-%m-%d %H:%M:%S")); }

// The entry goes first, then the line its text object marks. If that line has already left the
// errors, only the count is dropped.
void counted_line_forget_locked(nb::handle self, nb::handle kind) {
    nb::dict lines = counted_lines(self);
    nb::object entry = lines.attr("get")(kind, nb::none());
    if (entry.is_none()) return;
    lines.attr("pop")(kind, nb::none());
    if (!nb::isinstance<nb::list>(entry) || nb::len(entry) != 4) return;
    nb::object errors = self.attr("_errors");
    nb::object text = nb::borrow<nb::list>(entry)[2];
    if (!PyList_Check(errors.ptr())) return;
    for (Py_ssize_t i = PyList_GET_SIZE(errors.ptr()); i-- > 0;) {
        if (PyList_GET_ITEM(errors.ptr(), i) != text.ptr()) continue;
        // Deleting shifts the later items down, which is harmless because the walk ends right
        // here.
        if (PySequence_DelItem(errors.ptr(), i) != 0) throw nb::python_error();
        return;
    }
}

}  // namespace brindlecap::search::handle
