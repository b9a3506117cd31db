// The search's rule for memory, in one place: what an error under an
// evaluation says of the memory (a MemoryError, the memory check that could
// not read it), whose fault a MemoryError is (the machine's while every graph
// meets it, the graph's own once another graph goes through and it does not:
// the counts below, which the wait of data_faults.cpp keeps and the worker
// reads), the line of a graph judged so, and the advice and account a search
// ends with when memory is what it ran out of.

#include "memory_rule.hpp"

#include "../tracebacks.hpp"
#include "common.hpp"
#include "counted_lines.hpp"

namespace brindlecap::search::handle {

// The message of an error of the evaluation's memory check, which could
// not read the system's memory ("psutil.virtual_memory() failed", or its
// figure below 0): told by the error's exact type and its own message, never
// by running code of the error's. Invalid for any other error.
nb::object memory_check_message(nb::handle exc) {
    // Kept for the process: a text released at the process's exit, after the
    // interpreter's end, would free memory of an interpreter that is gone.
    static const nb::str& prefix = *new nb::str("psutil.virtual_memory()");
    if (Py_TYPE(exc.ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError))
        return nb::object();
    nb::object args = attr_or_none(exc, "args");
    if (!PyTuple_CheckExact(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 1) return nb::object();
    nb::object text = nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    if (!PyUnicode_Check(text.ptr())) return nb::object();
    Py_ssize_t starts = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) throw nb::python_error();
    return starts == 1 ? text : nb::object();
}

namespace {

// The memory the system reports available now, in GB (2^30 bytes), or a
// negative figure when it cannot be read (no psutil, or its read failed).
double available_memory_gb() {
    try {
        nb::object psutil = bp::import("psutil");
        return nb::cast<double>(
                   bp::builtin("float")(psutil.attr("virtual_memory")().attr("available"))) /
               1073741824.0;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return -1.0;
    }
}

// Below this much available memory, freeing memory is what helps.
constexpr double kShortMemoryGb = 1.0;

long long search_jobs(nb::handle self) {
    nb::object jobs = attr_or_none(self, "_n_jobs");
    return PyLong_CheckExact(jobs.ptr()) ? nb::cast<long long>(jobs) : 0;
}

// ", or lower n_jobs (now 3)" where the search runs several jobs; where it
// is not known how many, the advice names n_jobs without a figure.
void lower_jobs(bp::Message& m, long long jobs, const char* joint) {
    if (jobs == 1) return;
    m.lit(joint).lit("lower n_jobs");
    if (jobs > 1) m.lit(" (now ").num(jobs).lit(")");
}

}  // namespace

// That error, found on the error or on those it was raised from; invalid
// when there is none.
nb::object memory_check_failure(nb::handle exc) {
    nb::object at = nb::borrow(exc);
    for (int depth = 0; depth < 8 && !at.is_none(); ++depth) {
        if (memory_check_message(at).is_valid()) return at;
        nb::object next = attr_or_none(at, "__cause__");
        if (next.is_none()) next = attr_or_none(at, "__context__");
        at = next;
    }
    return nb::object();
}

// A MemoryError by its type and its own message, read from its arguments
// (no code of the error's runs; the message is cut, as it may name what the
// graph holds).
nb::object memory_error_text(nb::handle oom) {
    bp::Message m;
    m.str(bp::cut_type_name(Py_TYPE(oom.ptr())));
    nb::object args = attr_or_none(oom, "args");
    if (PyTuple_CheckExact(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) >= 1) {
        PyObject* first = PyTuple_GET_ITEM(args.ptr(), 0);
        if (PyUnicode_Check(first) && PyUnicode_GET_LENGTH(first) > 0)
            m.lit(": ").str(bp::cut_text(nb::handle(first), bp::kMostNameChars));
    }
    return m.build();
}

long long memory_stops(nb::handle self) {
    return nb::cast<long long>(bp::getattr_or(self, "_memory_stops", nb::int_(0)));
}

bool memory_evidence(nb::handle self, long long stop) {
    return stop > 0 &&
           nb::cast<long long>(bp::getattr_or(self, "_memory_through", nb::int_(0))) >= stop;
}

void own_memory_verdict(nb::handle self, nb::handle err) {
    nb::object oom = memory_error_of(err);
    nb::object line = bp::Message()
                          .lit(
                              "A candidate ran out of memory again while others were "
                              "evaluated, and is recorded as failed: ")
                          .str(memory_error_text(oom.is_valid() ? oom : nb::borrow(err)))
                          .build();
    if (counted_line(self, nb::str("memory:own"), line)) log("warning", "%s", line);
}

void init_memory_rule(nb::handle self) {
    // Whether the graphs not stopped may be evaluated while a wait on a
    // MemoryError lasts, how many graphs a MemoryError has stopped, and the
    // most of those stops that an evaluation which went through had begun
    // after; the latest graph that went through, for a try of the memory's own.
    nb::setattr(self, "_data_fault_probe", nb::bool_(false));
    nb::setattr(self, "_memory_stops", nb::int_(0));
    nb::setattr(self, "_memory_through", nb::int_(0));
    nb::setattr(self, "_memory_probe_graph", nb::none());
}

nb::object memory_advice(nb::handle what, long long jobs) {
    bp::Message m;
    m.lit("The system ran out of memory (").str(what).lit("): free memory");
    lower_jobs(m, jobs, " or ");
    m.lit(", then restart the search.");
    return m.build();
}

MemoryEnd memory_end(nb::handle self, nb::handle state, double lasted) {
    MemoryEnd end;
    const long long jobs = search_jobs(self);
    bool unreadable = !bp::truthy(state.attr("get")("named", false)) &&
                      !bp::truthy(state.attr("get")("memory_error", false));
    if (unreadable) {
        // The check's own account (that there is too little free memory)
        // would say what the search never found out.
        end.advice = nb::str(
            "The search could not read the system's free memory "
            "(psutil.virtual_memory() failed): restart the search once it can.");
        end.description = nb::str(
            "The search could not read the system's free memory, so it could not tell whether "
            "there is enough to go on.");
        return end;
    }
    if (bp::truthy(state.attr("get")("named", false))) {
        // The system itself said so (ENOMEM): its own account stands.
        int code = nb::cast<int>(state["errno"]);
        end.advice = memory_advice(
            bp::str_of(bp::cached("errno.errorcode").attr("get")(nb::int_(code), nb::int_(code))),
            jobs);
        return end;
    }
    // Every graph tried for the while ran out of memory (MemoryError), the
    // one that could not be set aside included: what the search saw is that,
    // and the memory the system reports now, which says whether freeing
    // memory is what helps or a limit of the process's own.
    long long tried = nb::cast<long long>(bp::getattr_or(self, "_data_fault_held", nb::int_(0)));
    double available = available_memory_gb();
    nb::object gb =
        available < 0.0 ? nb::object() : bp::builtin("format")(nb::float_(available), ".1f");
    bp::Message d;
    d.lit("Every candidate the search tried ran out of memory (MemoryError) for ")
        .num(static_cast<long long>(lasted))
        .lit(" s");
    if (tried > 0)
        d.lit(" (")
            .num(tried)
            .lit(tried == 1 ? " candidate" : " candidates")
            .lit(", none went through)");
    if (gb.is_valid()) d.lit(", while the system reported ").str(gb).lit(" GB of memory available");
    d.lit(".");
    end.description = d.build();
    bp::Message a;
    a.lit("The candidates ran out of memory (MemoryError): ");
    if (gb.is_valid() && available < kShortMemoryGb) {
        a.lit("free memory");
        lower_jobs(a, jobs, " or ");
    } else {
        if (gb.is_valid()) a.lit("the system reports ").str(gb).lit(" GB available, so ");
        a.lit(
            "a limit on the process's memory (ulimit -v, a container's or cgroup's limit) or "
            "candidates that need more than it allows are the likely cause: raise the limit or "
            "have the template propose smaller graphs");
        lower_jobs(a, jobs, ", or ");
    }
    a.lit(", then restart the search.");
    end.advice = a.build();
    return end;
}

}  // namespace brindlecap::search::handle

namespace brindlecap::search {

nb::object memory_error_of(nb::handle exc) {
    nb::object at = nb::borrow(exc);
    for (int depth = 0; depth < 8 && !at.is_none(); ++depth) {
        if (PyExceptionInstance_Check(at.ptr()) &&
            PyType_IsSubtype(Py_TYPE(at.ptr()), reinterpret_cast<PyTypeObject*>(PyExc_MemoryError)))
            return at;
        nb::object next = handle::attr_or_none(at, "__cause__");
        if (next.is_none()) next = handle::attr_or_none(at, "__context__");
        at = next;
    }
    return nb::object();
}
}  // namespace brindlecap::search
