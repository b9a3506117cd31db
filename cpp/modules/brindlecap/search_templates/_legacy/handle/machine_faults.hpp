#pragma once
// Faults of the machine under the search's own work (out of descriptors,
// memory or disk), told apart from faults of the work itself: the errno an
// error stands for, why the tracking store cannot be opened when that is no
// shortage, and what such a fault says and advises. The store's writes, the
// submission and the polling paths all tell them the same way; how each path
// waits one out is fault_waits.hpp, the lines that count it counted_lines.hpp.

#include "../api.hpp"

namespace brindlecap::search::handle {

// No errno: the tracking store locked by another connection (SQLite's
// SQLITE_BUSY once its own wait for the lock has run out: another program
// holds a write transaction on the store). A fault of the machine the search
// works on, waited out as the others are, said and advised by what it is.
constexpr int kStoreLocked = -5;
// The same on PostgreSQL: a statement of the store refused at the
// connection's lock timeout, another session holding a lock it waits for
// (_tracking_db.py names that session).
constexpr int kPostgresLocked = -6;
bool store_locked(int code);
// The connection to the PostgreSQL store's server lost (a restart, a
// failover, the session ended by the server's operator), or a new one
// refused: waited out as the lock is, the store connecting again at the
// next try (_tracking_db.py says what the server and the driver said).
constexpr int kPostgresLost = -7;
// The store held from the search by another session's lock or by a lost
// connection: the status does not wait for it.
bool store_held(int code);

// The errno of an error of the machine: EMFILE, ENFILE, ENOMEM, ENOBUFS,
// ENOSPC or EDQUOT, found on the error itself or on the errors it was raised
// from; a SQLite error by its own code (a full database file is a full disk,
// a store that stayed locked is kStoreLocked).
// SQLite says only that it could not open a file: that is a shortage of
// descriptors when the tracking store at `store` (a path; None: every SQLite
// store the process has open) is there and may be opened, judged by its
// files' and folder's state, and no fault of the machine when it is gone or
// forbidden. 0 for any other error.
int machine_errno(nb::handle exc, nb::handle store);
int machine_errno(nb::handle exc);

// Why SQLite could not open a file of the store at `store` (None: any store
// the process has open) when that is no shortage: "the tracking store '...'
// is gone", its folder forbidden, and so on. Invalid for any other error and
// for a store that is there and may be opened.
nb::object store_refusal(nb::handle exc, nb::handle store);

// The tracking store's own account of its file gone from under the search
// (removed, its folder moved away, another file in its place); invalid when
// it is where it was, or the store cannot tell.
nb::object store_gone_text(nb::handle self);

// The search ends on its store gone, `said` being the store's account: the
// errors' line and the error given to the user name the store (failures.cpp).
void end_for_store(nb::handle self, nb::handle said);

// The search ends on its store when the store is gone (a search that has
// ended already is not ended again); true when it is gone.
bool end_on_store_gone(nb::handle self);

// The search ends on its store when SQLite says, in `exc` or the errors it
// was raised from, that the store's files are damaged or no database
// ("database disk image is malformed", "file is not a database"): in the
// words of a store that does not open, with what to do (a search that has
// ended already is not ended again); true when it did.
bool end_on_store_unreadable(nb::handle self, nb::handle exc);

// The path of a tracker's SQLite database (its `_db_path`), None for a store
// of another kind or none.
nb::object store_path_of(nb::handle tracker);
bool disk_errno(int code);
bool descriptor_errno(int code);

// The error by name and what it means ("EMFILE: Too many open files"); a
// full disk names the data directory, where the space is wanted.
nb::object machine_text(int code, nb::handle data_dir);

// The error code and the advice a search ends with when a fault of the
// machine outlasts its wait.
const char* machine_error_code(int code);
nb::object machine_advice(int code, nb::handle data_dir);
// The message of the error that ends a search on the store's lock: the
// store, and what to do, where the error is raised (its code's own
// description names neither).
nb::object locked_description(nb::handle data_dir);

}  // namespace brindlecap::search::handle
