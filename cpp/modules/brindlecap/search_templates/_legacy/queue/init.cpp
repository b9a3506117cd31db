#include "../handle/counted_lines.hpp"
#include "queue.hpp"

namespace brindlecap::search {

namespace queue {

bp::Held& module_ref() {
    static bp::Held held;
    return held;
}

namespace {
bp::Held& mixin_ref() {
    static bp::Held held;
    return held;
}
}  // namespace

nb::handle handle_scope() { return bp::scope_named(module_ref().get(), "_SearchHandleImpl"); }

void add_handle_method(const char* name, nb::object fn) {
    nb::setattr(mixin_ref().get(), name, fn);
}

void record_failure(nb::handle self, const char* operation, nb::handle exc, bool backoff) {
    self.attr("_record_background_failure")("submission", operation, exc,
                                            nb::arg("backoff") = backoff);
}

void rollback_logged(nb::handle self, nb::handle conn, const char* log_format) {
    // A transaction that never began (its BEGIN refused) or that the database
    // ended itself (SQLite rolls back on a full disk) leaves nothing to roll
    // back: a ROLLBACK then only fails, "no transaction is active", and its
    // line would tell of no fault beyond the one the caller records.
    try {
        nb::object open = bp::getattr_or(conn, "in_transaction", nb::none());
        if (open.is(Py_False)) return;
    } catch (nb::python_error& e) {
        if (!e.matches(glob("_sqlite3").attr("Error"))) throw;
    }
    try {
        conn.attr("execute")("ROLLBACK");
    } catch (nb::python_error& e) {
        if (!e.matches(glob("_sqlite3").attr("Error"))) throw;
        nb::object err = bp::caught_value(e);
        // The same failure at every step (a full disk, at each dequeue) is
        // one line, then counted, as every repeated cause of the search.
        nb::object line = nb::str(log_format).attr("__mod__")(nb::make_tuple(err));
        handle::log_counted(self, "warning", line, line);
    }
}

void commit_looked(nb::handle self, nb::handle conn) {
    nb::object tracker = bp::getattr_or(self, "_tracker", nb::none());
    nb::object looked = bp::getattr_or(tracker, "_commit_looked", nb::none());
    if (PyCallable_Check(looked.ptr()) && bp::getattr_or(tracker, "_conn", nb::none()).is(conn)) {
        looked();
        return;
    }
    conn.attr("commit")();
}

nb::object submission_table(nb::handle kind, const char* role) {
    return bp::module_attr("brindlecap.search_tracking", "_submission_table")(kind, role);
}

}  // namespace queue

void init_queue(nb::module_& m) {
    queue::module_ref().set(m);
    // The handle's queue operations live on a mixin that the search handle
    // class takes as a base: the handle area adds no queue code of its own.
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = "Persistent submission queue operations of the search handle.";
    nb::object mixin = bp::builtin("type")("_SubmissionQueueMixin", nb::make_tuple(), ns);
    m.attr("_SubmissionQueueMixin") = mixin;
    queue::mixin_ref().set(mixin);
    queue::init_storage(m);
    queue::init_claims(m);
    queue::init_dequeue(m);
    queue::init_retry(m);
    queue::init_handover(m);
    queue::init_store_check(m);
}

}  // namespace brindlecap::search
