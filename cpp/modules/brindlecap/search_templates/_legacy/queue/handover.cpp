// What a search replaced by a newer search() of the same process leaves for
// it: the claims it held on queue and retry rows given back (the rows are
// kept, never deleted), and what it held only in memory (its in-memory
// queue and retries, and its accepted submissions awaiting a status, when
// its store keeps none of them) handed to the search that replaces it, as
// a stop leaves its rows for the next search.

#include "queue.hpp"

namespace brindlecap::search::queue {

namespace {

// Entries [tracker, data directory, queue items, retry items, pending map,
// taker]: what replaced searches of one store left, and the search that took
// them, to which later hand-overs go at once. The tracker and the taker are
// held by weak reference where they allow one; every entry is read and
// changed under the entries' own lock, which is taken before a handle's
// `_lock` and never while one is held.
constexpr const char* kReplaced = "_replaced_submissions";
constexpr const char* kReplacedLock = "_replaced_submissions_lock";
constexpr Py_ssize_t kTracker = 0, kDataDir = 1, kQueue = 2, kRetry = 3, kPending = 4, kTaker = 5;

// A new list of the items (nb::list of a list is that same list).
nb::list copy_of(nb::handle items) { return nb::borrow<nb::list>(bp::builtin("list")(items)); }

nb::list entries() {
    nb::object list = glob(kReplaced);
    if (!PyList_Check(list.ptr())) bp::raise(bp::RuntimeError(), "replaced submissions: no list");
    return nb::borrow<nb::list>(list);
}

// A weak reference to `o`, or `o` itself where it takes none.
nb::object weak(nb::handle o) {
    try {
        return bp::call_cached("weakref.ref", o);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return nb::borrow(o);
    }
}

nb::object deref(nb::handle held) {
    if (held.is_none()) return nb::none();
    if (bp::is_instance(held, bp::cached("weakref.ref"))) return held();
    return nb::borrow(held);
}

nb::object data_dir_key(nb::handle self) {
    nb::object data_dir = bp::getattr_or(self, "_data_dir", nb::none());
    if (data_dir.is_none() || !truthy(data_dir)) return nb::none();
    return bp::cached("os.path").attr("abspath")(
        bp::cached("os.path").attr("expanduser")(bp::str_of(data_dir)));
}

bool empty(nb::handle e) {
    for (Py_ssize_t i : {kQueue, kRetry, kPending})
        if (nb::len(nb::object(e[i])) != 0) return false;
    return true;
}

// The entry of the handle's store: the same tracker object, or, for a
// persistent store (a runtime rebuilt for a new era has a tracker of its
// own), the same data directory. Entries whose store is gone and that hold
// nothing are dropped on the way.
nb::object entry_of(nb::handle self, bool create) {
    nb::object tracker = self.attr("_tracker");
    nb::object dir = persistent(self) ? data_dir_key(self) : nb::object(nb::none());
    nb::list all = entries();
    nb::object found = nb::none();
    for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(all)); i-- > 0;) {
        nb::object e = all[i];
        nb::object t = deref(e[kTracker]);
        if (t.is_none() && empty(e)) {
            all.attr("pop")(i);
            continue;
        }
        if (found.is_none() &&
            (t.is(tracker) ||
             (!dir.is_none() && !nb::object(e[kDataDir]).is_none() && e[kDataDir].equal(dir))))
            found = e;
    }
    if (!found.is_none() || !create) return found;
    nb::list e;
    e.append(weak(tracker));
    e.append(dir);
    e.append(nb::list());
    e.append(nb::list());
    e.append(nb::dict());
    e.append(nb::none());
    all.append(e);
    return std::move(e);
}

// A search that can still send what it is given.
bool accepting(nb::handle handle) {
    if (handle.is_none()) return false;
    if (truthy(bp::getattr_or(handle, "_stopped", nb::bool_(true)))) return false;
    if (!bp::getattr_or(handle, "_fatal_error", nb::none()).is_none()) return false;
    if (truthy(handle.attr("_stop_event").attr("is_set")())) return false;
    return !truthy(handle.attr("_replacement_abort_requested")());
}

// Puts the items into `handle`'s own in-memory structures and wakes its
// submission thread. Queue items and pending submissions go to a handle
// whose store keeps no rows of them only (with a persistent store its
// in-memory queue holds copies of rows, and its statuses are rows).
void give_to(nb::handle handle, nb::handle queue_items, nb::handle retry_items,
             nb::handle pending) {
    bool store = persistent(handle);
    if (!store)
        for (nb::handle item : queue_items) handle.attr("_submission_queue").attr("put")(item);
    {
        LockGuard hold(handle.attr("_lock"));
        nb::object retries = handle.attr("_retry_queue");
        for (nb::handle item : retry_items) retries.attr("append")(item);
        if (!store) handle.attr("_pending_submissions").attr("update")(pending);
    }
    handle.attr("_submission_wakeup").attr("set")();
    handle.attr("_update_submission_counts")();
}

void hand_over(nb::handle self, nb::handle queue_items, nb::handle retry_items, nb::handle pending,
               bool always) {
    bool nothing = nb::len(queue_items) == 0 && nb::len(retry_items) == 0 && nb::len(pending) == 0;
    if (nothing && !always) return;
    nb::object taker = nb::none();
    {
        LockGuard hold(glob(kReplacedLock));
        nb::object entry = entry_of(self, true);
        taker = deref(entry[kTaker]);
        if (taker.is(self) || !accepting(taker)) {
            taker = nb::none();
            for (nb::handle item : queue_items) entry[kQueue].attr("append")(item);
            for (nb::handle item : retry_items) entry[kRetry].attr("append")(item);
            entry[kPending].attr("update")(pending);
        }
    }
    if (!taker.is_none() && !nothing) give_to(taker, queue_items, retry_items, pending);
}

// Called by the replacement abort with what it drained and cleared: the
// in-memory queue's items and the pending map count only for a store that
// keeps no rows of them. The store's entry is made even when there is
// nothing to hand over, so that what the replaced search's threads give
// back later finds the search that replaced it.
void hand_over_replaced_submissions(nb::handle self, nb::handle queue_items, nb::handle retry_items,
                                    nb::handle pending) {
    bool store = persistent(self);
    hand_over(self, store ? nb::object(nb::list()) : nb::borrow(queue_items), retry_items,
              store ? nb::object(nb::dict()) : nb::borrow(pending), true);
}

// Gives back the claim this handle holds on a row, its retry time and
// priority untouched: only while this handle still holds it.
void release_row(nb::handle self, nb::handle payload, const char* id_key, const char* id_name,
                 const char* role) {
    nb::object row_id = dict_get(payload, id_key);
    nb::object table = glob("_payload_submission_table")(payload, role);
    LockGuard hold(self.attr("_tracker_write_lock"));
    nb::object conn = self.attr("_tracker").attr("_conn");
    looked_write(self, conn, "ROLLBACK failed during a claim's release: %s", [&] {
        conn.attr("execute")(nb::str("UPDATE ") + table +
                                 nb::str(" SET in_flight_owner=NULL, in_flight_at=NULL WHERE ") +
                                 nb::str(id_name) + nb::str("=? AND in_flight_owner=?"),
                             nb::make_tuple(row_id, self.attr("_submission_owner")));
    });
}

// A payload the replaced search had taken but will not send: the claim on
// its row given back, or, where no row holds it, the payload handed to the
// search that replaces this one. Never deleted.
void release_replaced_payload(nb::handle self, nb::handle payload) {
    bool retry = !dict_get(payload, "retry_id").is_none();
    bool queued = !dict_get(payload, "_queue_id").is_none();
    if (persistent(self) && (retry || queued)) {
        try {
            if (retry)
                release_row(self, payload, "retry_id", "retry_id", "retry");
            else
                release_row(self, payload, "_queue_id", "queue_id", "queue");
        } catch (nb::python_error& e) {
            // The row keeps its claim; the next search of this process on
            // the data directory releases it (the owner is noted ended).
            if (!ordinary(e)) throw;
            record_failure(self, "release_replaced_submission", bp::caught_value(e), false);
        }
        return;
    }
    // With a persistent store a payload without a row is an in-memory copy
    // of one (a queue item) or an in-memory retry; only the retry is its own.
    nb::list none_list, one;
    one.append(bp::builtin("dict")(payload));
    if (contains(payload, "retry_count"))
        hand_over(self, none_list, one, nb::dict(), false);
    else if (!persistent(self))
        hand_over(self, one, none_list, nb::dict(), false);
}

// The new search takes what replaced searches of its store left, and what
// they give back later goes to it directly. Returns how many items it took.
// A search that cannot send (its start failed) takes nothing, and leaves it
// for the next.
long long take_replaced_submissions(nb::handle self) {
    if (!accepting(self)) return 0;
    nb::list queue_items, retry_items;
    nb::dict pending;
    {
        LockGuard hold(glob(kReplacedLock));
        nb::object entry = entry_of(self, false);
        if (entry.is_none()) return 0;
        entry[kTaker] = weak(self);
        queue_items = copy_of(entry[kQueue]);
        retry_items = copy_of(entry[kRetry]);
        pending = nb::borrow<nb::dict>(bp::builtin("dict")(entry[kPending]));
        entry[kQueue].attr("clear")();
        entry[kRetry].attr("clear")();
        entry[kPending].attr("clear")();
    }
    long long n =
        static_cast<long long>(nb::len(queue_items) + nb::len(retry_items) + nb::len(pending));
    if (n > 0) give_to(self, queue_items, retry_items, pending);
    return n;
}

}  // namespace

void init_handover(nb::module_& m) {
    m.attr(kReplaced) = nb::list();
    m.attr(kReplacedLock) = bp::call_cached("threading.Lock");
    nb::handle scope = handle_scope();
    add_handle_method(
        "_hand_over_replaced_submissions",
        bp::method_in(scope, "_hand_over_replaced_submissions", &hand_over_replaced_submissions,
                      nb::arg("queue_items"), nb::arg("retry_items"), nb::arg("pending")));
    add_handle_method("_release_replaced_payload",
                      bp::method_in(scope, "_release_replaced_payload", &release_replaced_payload,
                                    nb::arg("payload")));
    add_handle_method(
        "_take_replaced_submissions",
        bp::method_in(scope, "_take_replaced_submissions", &take_replaced_submissions));
}

}  // namespace brindlecap::search::queue
