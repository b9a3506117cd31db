#pragma once
// Helpers shared by the files of the persistent submission queue: the module
// object, globals read at call time, the handle's locks and failure accounting.

#include <cstring>
#include <type_traits>

#include "../api.hpp"
#include "brindlecap/py/checked.hpp"

namespace brindlecap::search::queue {

// The search module, held for the life of the process: module-level names are
// read at call time so that a later rebinding is what a call sees.
bp::Held& module_ref();
inline nb::object glob(const char* name) {
    if (std::strcmp(name, "logger") == 0) return search::module_logger();
    return bp::module_global(module_ref().get(), name);
}

// The scope of the handle methods this folder adds (qualname
// `_SearchHandleImpl.<name>`), and the mixin class that carries them.
nb::handle handle_scope();
void add_handle_method(const char* name, nb::object fn);

// self._record_background_failure("submission", operation, exc, backoff=...)
void record_failure(nb::handle self, const char* operation, nb::handle exc, bool backoff);

// Sends "ROLLBACK" on `conn`; a database error of the rollback itself is
// logged as a warning with `log_format` (folded into a count on the handle
// `self` when it repeats) and otherwise ignored, so that the error that
// caused it is the one the caller raises.
void rollback_logged(nb::handle self, nb::handle conn, const char* log_format);

// Commits the transaction under way on the store's connection `conn`, the
// store looked at first while the transaction holds SQLite's write lock
// (tracker._commit_looked): a store whose files are no longer what its
// commits wrote refuses it, undone, with the store's account of them. A
// connection of no such tracker commits as it stands.
void commit_looked(nb::handle self, nb::handle conn);

// One write of the search's own on the store's connection as a transaction
// committed by commit_looked: begun here (unless one is under way), undone
// on any error (logged with `rollback_log` when the undo fails), which is
// raised again.
template <class Body>
auto looked_write(nb::handle self, nb::handle conn, const char* rollback_log, Body&& body)
    -> decltype(body()) {
    bool began = false;
    nb::object open = bp::getattr_or(conn, "in_transaction", nb::none());
    if (!open.is(Py_True)) {
        conn.attr("execute")("BEGIN IMMEDIATE");
        began = true;
    }
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            commit_looked(self, conn);
        } else {
            auto result = body();
            commit_looked(self, conn);
            return result;
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        if (began) rollback_logged(self, conn, rollback_log);
        throw;
    }
}

// int(payload.get("retry_count", 0)) as a count of attempts: a stored count
// past 64 bits (a row or payload the agent did not write) is past the retry
// limit (or below zero) as the integer itself is, never a cast failure.
long long retry_count_of(nb::handle payload);

// The tracking module's fixed table name for (kind, role).
nb::object submission_table(nb::handle kind, const char* role);

// Truth of a Python value.
inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Whether the handle's tracker keeps its state in the persistent store.
inline bool persistent(nb::handle self) {
    return truthy(self.attr("_tracker_uses_persistent_store"));
}

// `key in container`
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
inline bool contains(nb::handle container, const char* key) {
    return contains(container, nb::str(key));
}

// payload.get(key) for a dictionary payload (None when absent).
inline nb::object dict_get(nb::handle payload, const char* key) { return payload.attr("get")(key); }

void init_storage(nb::module_& m);
void init_claims(nb::module_& m);
void init_dequeue(nb::module_& m);
void init_retry(nb::module_& m);
void init_handover(nb::module_& m);
void init_store_check(nb::module_& m);

}  // namespace brindlecap::search::queue
