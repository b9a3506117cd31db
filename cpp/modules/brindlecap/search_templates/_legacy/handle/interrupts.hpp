#pragma once
// Ctrl-C held off while a step of the search on the main thread runs.

#include "common.hpp"

namespace brindlecap::search::handle {

// Ctrl-C held off for the length of a step on the main thread that must not
// be split: a KeyboardInterrupt raised inside one of its waits would end it
// half-way. stop(): inside a join or a sleep, its threads still running and
// writing into the data directory while the caller's clean-up (a temporary
// directory's removal, say) runs beside them. The start of the search's
// threads: inside a thread's start, after the thread runs and before it is
// marked started, where nothing can join it and it runs on past the exit.
// For the length of the step the interpreter's handler of SIGINT is one that
// notes the signal; the caller's handler is put back as the step ends, and
// called then with the signal noted (the usual one raises
// KeyboardInterrupt); a second Ctrl-C while it is held is answered by the
// caller's handler at once. A handler that is no callable (the signal
// ignored, or left to the system) is left as it is.
class InterruptsHeld {
  public:
    // Through the signal module's native functions: nothing of the
    // interpreter's own code runs before the handler is swapped, where a
    // signal that came meanwhile would be raised. The swap itself first
    // runs the handler of a signal already pending: what it raises (the
    // KeyboardInterrupt of a Ctrl-C that came as the step began) is kept
    // for the step's end, and the swap made again.
    // `noted`, when given, is called once the first Ctrl-C is noted, to say
    // so while the step goes on (it must raise nothing).
    explicit InterruptsHeld(nb::object noted = nb::object()) {
        // Only the main thread receives the interpreter's signals, and a
        // template step (where the signal functions are refused) is never
        // where Ctrl-C is held.
        const unsigned long here = PyThread_get_thread_ident();
        if (thread_sandboxed(here) || !main_thread(here)) return;
        nb::object sigint = bp::module_attr("_signal", "SIGINT");
        nb::object previous = bp::call_cached("_signal.getsignal", sigint);
        if (!PyCallable_Check(previous.ptr())) return;
        nb::list pending;
        // The first signal is noted; a second one while the stop still
        // runs is the caller's way out of a stop that waits too long (on a
        // thread in a request with no time limit, say): the caller's
        // handler answers it at once.
        nb::object noter = nb::cpp_function([pending, previous, noted](nb::args args) {
            nb::handle list = pending;
            if (nb::len(list) == 0) {
                list.attr("append")(nb::tuple(args));
                if (noted.is_valid()) noted();
            } else {
                previous(*args);
            }
        });
        for (int tries = 0;; ++tries) {
            try {
                bp::call_cached("_signal.signal", sigint, noter);
                break;
            } catch (nb::python_error& e) {
                // Only the main thread may set a handler: a step on
                // another thread is not where Ctrl-C lands.
                if (e.matches(PyExc_ValueError)) return;
                if (tries >= 8) throw;
                if (!raised_.is_valid()) raised_ = bp::caught_value(e);
            }
        }
        previous_ = previous;
        pending_ = pending;
    }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
    // On the way out of a step that raised: the caller's handler back,
    // nothing else (the step's own error goes on).
    ~InterruptsHeld() {
        if (!previous_.is_valid()) return;
        try {
            put_back();
        } catch (...) {
            PyErr_Clear();
        }
    }
    // The step is done: the caller's handler back, and what the Ctrl-C that
    // came meanwhile raises, raised now.
    void release() {
        nb::object previous = previous_;
        nb::list pending = pending_;
        if (previous.is_valid()) put_back();
        if (raised_.is_valid()) {
            nb::object value = std::move(raised_);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
            throw nb::python_error();
        }
        if (previous.is_valid() && nb::len(pending) > 0)
            previous(*nb::borrow<nb::tuple>(pending[0]));
    }

  private:
    // Whether `ident` is the interpreter's main thread, read from what the
    // threading module keeps of it (plain attributes: none of the
    // interpreter's own code runs, where a signal could be raised).
    static bool main_thread(unsigned long ident) {
        nb::object main = bp::getattr_or(bp::import("threading"), "_main_thread", nb::none());
        nb::object id = main.is_none() ? nb::none() : bp::getattr_or(main, "_ident", nb::none());
        if (!PyLong_Check(id.ptr())) return false;
        unsigned long value = PyLong_AsUnsignedLong(id.ptr());
        if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return value == ident;
    }
    void put_back() {
        nb::object previous = std::move(previous_);
        previous_ = nb::object();
        bp::call_cached("_signal.signal", bp::module_attr("_signal", "SIGINT"), previous);
    }
    nb::object previous_, raised_;
    nb::list pending_;
};

}  // namespace brindlecap::search::handle
