// The polls under way: each one request in a thread of its own, which says
// in its box what the poll gave or raised and wakes the scheduler as it
// ends. The scheduler alone starts them and reads their ends.

#include <algorithm>

#include "../handle/common.hpp"
#include "polling.hpp"

namespace brindlecap::search::submission::polling {

using namespace poll_record;

namespace {

// The search's poll threads, listed on the handle: the stop lists them to
// end their requests, and waits for them.
nb::list poll_threads(nb::handle self) {
    nb::object threads = bp::getattr_or(self, "_poll_threads", nb::none());
    if (!PyList_CheckExact(threads.ptr())) {
        threads = nb::list();
        nb::setattr(self, "_poll_threads", threads);
    }
    return nb::borrow<nb::list>(threads);
}

// Each poll's thread, named for what it is: the polling thread (the
// scheduler) is "polling_thread", each of its polls a "status_poll".
constexpr const char* kPollThreadName = "status_poll";

bool well_formed(nb::handle box) {
    return PyList_CheckExact(box.ptr()) && nb::len(box) == kBoxSize;
}

// The body of a poll's thread: the poll start guard around the test of a
// replacement abort (a poll that would start after one does not start),
// then the request; what it gave, or raised, kept in `box`.
void poll_worker(nb::handle self, nb::handle poll, nb::list box, nb::handle wake) {
    try {
        bool aborted;
        {
            LockGuard guard(self.attr("_poll_start_guard")());
            aborted = abort_requested(self);
        }
        if (!aborted) {
            box[kStarted] = nb::float_(polling_clock());
            SearchPoll of_the_search;
            box[kResult] = poll(dict_get(box[kPayload], "submission_id"));
        }
    } catch (nb::python_error& e) {
        box[kError] = bp::caught_value(e);
    } catch (const std::exception& e) {
        box[kError] = bp::make_exception(PyExc_RuntimeError, nb::str(e.what()));
    }
    box[kDone].attr("set")();
    wake.attr("set")();
}

}  // namespace

size_t in_flight_count(Scheduler& s) { return nb::len(s.under_way); }

nb::object poll_wake(Scheduler& s) {
    if (!s.wake.is_valid()) s.wake = bp::module_attr("threading", "Event")();
    return s.wake;
}

bool start_poll(nb::handle self, Scheduler& s, nb::handle poll, nb::handle payload,
                nb::handle submission_id, double began) {
    nb::list box;
    box.append(bp::module_attr("threading", "Event")());
    for (size_t i = 1; i < kBoxSize; ++i) box.append(nb::none());
    box[kPayload] = payload;
    box[kBegan] = nb::float_(began);
    nb::object target = nb::cpp_function(&poll_worker);
    nb::object thread = bp::module_attr("threading", "Thread")(
        nb::arg("target") = target, nb::arg("args") = nb::make_tuple(self, poll, box, poll_wake(s)),
        nb::arg("name") = kPollThreadName, nb::arg("daemon") = true);
    box[kThread] = thread;
    {
        // Listed before it starts, with the stop tested under the same
        // lock: a stop lists the search's threads to end their requests.
        LockGuard hold(self.attr("_lock"));
        if (handle::is_set(self.attr("_stop_event")) || abort_requested(self)) return false;
        poll_threads(self).append(thread);
    }
    s.under_way[submission_id] = box;
    try {
        thread.attr("start")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        box[kError] = bp::caught_value(e);
        box[kDone].attr("set")();
    }
    return true;
}

nb::list ended_polls_of(Scheduler& s) {
    nb::list ended;
    for (auto [submission_id, box] : s.under_way)
        if (well_formed(box) && truthy(box[kDone].attr("is_set")()))
            ended.append(nb::make_tuple(submission_id, box));
    return ended;
}

void poll_over(nb::handle self, Scheduler& s, nb::handle submission_id, nb::handle box) {
    (void)self;
    PyObject* found = PyDict_GetItemWithError(s.under_way.ptr(), submission_id.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (found == box.ptr() && PyDict_DelItem(s.under_way.ptr(), submission_id.ptr()) != 0)
        throw nb::python_error();
}

// A poll's thread stays listed until its poll was acted on and it is no
// longer alive: having said its poll ended, it is still in native code on
// its way out, and the polling thread's end (and the exit's) must wait for
// it, or the interpreter's finalisation would tear it down inside its
// native frames.
void threads_done(nb::handle self, Scheduler& s) {
    nb::set under_way;
    for (auto [sid, box] : s.under_way)
        if (well_formed(box)) under_way.add(box[kThread]);
    LockGuard hold(self.attr("_lock"));
    nb::list threads = poll_threads(self);
    nb::list kept;
    for (nb::handle t : threads)
        if (under_way.contains(t) || truthy(t.attr("is_alive")())) kept.append(t);
    if (nb::len(kept) == nb::len(threads)) return;
    threads.attr("clear")();
    threads.attr("extend")(kept);
}

size_t working_count(Scheduler& s, double working_seconds) {
    double now = polling_clock();
    size_t working = 0;
    for (auto [sid, box] : s.under_way) {
        if (!well_formed(box)) continue;
        nb::object began = box[kBegan];
        if (PyFloat_CheckExact(began.ptr()) &&
            now - PyFloat_AS_DOUBLE(began.ptr()) < working_seconds &&
            !truthy(nb::object(box[kDone]).attr("is_set")()))
            ++working;
    }
    return working;
}

size_t under_way_before(Scheduler& s, double before) {
    size_t found = 0;
    for (auto [sid, box] : s.under_way) {
        if (!well_formed(box)) continue;
        nb::object at = box[kBegan];
        if (PyFloat_CheckExact(at.ptr()) && PyFloat_AS_DOUBLE(at.ptr()) < before &&
            !truthy(nb::object(box[kDone]).attr("is_set")()))
            ++found;
    }
    return found;
}

double under_way_longest(Scheduler& s, double now) {
    double longest = 0.0;
    for (auto [sid, box] : s.under_way) {
        if (!well_formed(box)) continue;
        nb::object began = box[kBegan];
        if (PyFloat_CheckExact(began.ptr()))
            longest = std::max(longest, now - PyFloat_AS_DOUBLE(began.ptr()));
    }
    return longest;
}

Polled outcome_of(nb::handle self, nb::handle box, nb::handle submission_id,
                  nb::handle rejected_class) {
    nb::object error = box[kError];
    if (!error.is_none()) {
        // Not an ordinary error (an interruption): it ends the loop, as it
        // would have in the loop's own thread.
        if (!is_instance(error, PyExc_Exception)) bp::raise_instance(error);
        return classify_error(error, rejected_class, record_of(self, submission_id));
    }
    return classify_status(box[kResult]);
}

void join_polls(nb::handle self) {
    nb::list threads;
    {
        LockGuard hold(self.attr("_lock"));
        threads = nb::list(poll_threads(self));
    }
    for (nb::handle t : threads) t.attr("join")();
}

}  // namespace brindlecap::search::submission::polling
