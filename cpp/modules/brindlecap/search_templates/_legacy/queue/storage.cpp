// The two forms of a submission payload: a dictionary while the handle works
// on it, one line of JSON text in a queue or retry row. Also the row-schema
// check and the payload's kind and table.

#include <cmath>

#include "queue.hpp"

namespace brindlecap::search::queue {

namespace {

// Keys that tie a claimed payload to its source row; they describe the row,
// not the candidate, so they never reach the stored text.
constexpr const char* kBookkeepingKeys[] = {
    "_queue_id",       "retry_id",           "retry_count",         "retry_after",
    "_journal_replay", "_source_created_at", "_source_payload_json"};

// A tracker of None has no _conn attribute and so gives false, as does one whose connection is
// None.
bool tracker_uses_persistent_store(nb::handle tracker) {
    if (!nb::hasattr(tracker, "_conn")) return false;
    return !tracker.attr("_conn").is_none();
}

// Builds a copy that the strict JSON writer accepts, going down through dictionaries, lists and
// tuples. The containers are new; other values are passed on as they are.
nb::object json_safe_value(nb::handle value) {
    bp::RecursionGuard guard("_submission_json_safe_value");
    // Only the interpreter's own float is converted: a subtype (a numpy
    // scalar) is left for the writer, which refuses a non-finite one.
    if (Py_IS_TYPE(value.ptr(), &PyFloat_Type)) {
        // NaN becomes null and the infinities become text, because the writer is called with
        // allow_nan off and would raise on them. Loading does not turn them back: a stored
        // infinity returns as the string "Infinity".
        double v = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isnan(v)) return nb::none();
        if (std::isinf(v)) return nb::str(v > 0 ? "Infinity" : "-Infinity");
        return nb::borrow(value);
    }
    if (PyDict_Check(value.ptr())) {
        nb::dict out;
        // A snapshot of the items: a converted value never changes the source.
        nb::list items = nb::steal<nb::list>(PyDict_Items(value.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle item : items) {
            // Keys are not converted, so a non-finite float used as a key is left to the writer.
            nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
            out[key] = json_safe_value(PyTuple_GET_ITEM(item.ptr(), 1));
        }
        return out;
    }
    // JSON has a single array form, so a tuple is stored as a list and comes back as one.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        nb::list out;
        // A tuple taken up front fixes the elements, so a change to the source list during the
        // conversion does not disturb the loop.
        nb::object seq = nb::steal(PySequence_Tuple(value.ptr()));
        if (!seq.is_valid()) throw nb::python_error();
        for (nb::handle item : seq) out.append(json_safe_value(item));
        return out;
    }
    return nb::borrow(value);
}

// Sorted keys make the text independent of insertion order: {"b": 1, "a": 2} and {"a": 2, "b": 1}
// serialize alike. A value JSON has no form for, such as a datetime, is stored as its str().
nb::object serialize_submission_payload(nb::handle payload) {
    return bp::call_cached("json.dumps", json_safe_value(payload), nb::arg("sort_keys") = true,
                           nb::arg("allow_nan") = false, nb::arg("default") = bp::builtin("str"));
}

// Drops the bookkeeping keys from a new top-level dictionary and leaves the payload untouched.
// Nested dictionaries are shared, not copied, and keys of the same names inside them stay.
nb::object payload_for_storage(nb::handle payload) {
    nb::dict out;
    for (nb::handle item : payload.attr("items")()) {
        nb::object key = item[0];
        bool skip = false;
        if (nb::isinstance<nb::str>(key)) {
            for (const char* k : kBookkeepingKeys)
                if (key.equal(nb::str(k))) {
                    skip = true;
                    break;
                }
        }
        if (!skip) out[key] = item[1];
    }
    return out;
}

// The reverse of serialization, without the bookkeeping keys: whoever claims a row has to add its
// ids and count again.
nb::object load_submission_payload(nb::handle payload_json) {
    if (!truthy(payload_json)) bp::raise(bp::ValueError(), "payload_json must not be empty");
    nb::object payload = bp::call_cached("json.loads", payload_json);
    // Valid JSON is not enough: text such as [1] or 3 decodes but is refused, since the callers
    // look values up by key.
    if (!PyDict_Check(payload.ptr()))
        bp::raise(bp::ValueError(), "payload_json must decode to an object");
    return payload;
}

// Keeps the kind, the missing keys and the row id as attributes for handlers, and writes a text
// from them unless a message is given. For kind "submission_retry", row 7 and missing "eval_id" it
// reads: submission_retry row 7 payload_json schema violation; missing keys: eval_id.
void row_schema_error_init(nb::handle self, nb::handle source_kind, nb::handle missing,
                           nb::handle row_id, nb::handle message) {
    nb::object kind = nb::isinstance<nb::str>(source_kind) ? nb::borrow(source_kind)
                                                           : nb::object(bp::str_of(source_kind));
    nb::object missing_set = bp::builtin("frozenset")(missing);
    nb::setattr(self, "source_kind", kind);
    nb::setattr(self, "missing", missing_set);
    nb::setattr(self, "row_id", row_id);
    nb::object text = nb::borrow(message);
    if (message.is_none()) {
        nb::list parts;
        bp::Message head;
        head << kind << " row " << bp::Repr{row_id} << " payload_json schema violation";
        parts.append(head.build());
        if (truthy(missing_set)) {
            // A frozenset has no fixed order, so the names are sorted to give the same text each
            // time.
            nb::object names = bp::builtin("sorted")(missing_set);
            parts.append(nb::str("missing keys: ") + nb::str(", ").attr("join")(names));
        }
        text = nb::str("; ").attr("join")(parts);
    }
    // Sets the exception's args to the finished text; without it str() would show the
    // constructor's positional argument instead.
    bp::resolve("builtins.ValueError.__init__")(self, text);
}

// Checks that the keys are present, not what they hold: a key whose value is None passes. A
// payload that is no dictionary is reported as lacking all the required keys.
void require_payload_typed_keys(nb::handle payload, nb::handle source_kind, nb::handle row_id) {
    nb::object required = glob("_REQUIRED_ROW_PAYLOAD_KEYS");
    nb::object error = glob("RowSchemaError");
    if (!PyDict_Check(payload.ptr()))
        bp::raise_instance(
            error(source_kind, nb::arg("missing") = required, nb::arg("row_id") = row_id));
    nb::list absent;
    for (nb::handle key : required) {
        int has = PyDict_Contains(payload.ptr(), key.ptr());
        // A negative result is a Python error from hashing or comparing the key, not an absent
        // key.
        if (has < 0) throw nb::python_error();
        if (!has) absent.append(key);
    }
    if (absent.size() > 0)
        bp::raise_instance(
            error(source_kind, nb::arg("missing") = nb::tuple(absent), nb::arg("row_id") = row_id));
}

// An absent type counts as "signal", but a key present with None or another value is refused.
nb::object payload_submission_type(nb::handle payload) {
    nb::object kind = payload.attr("get")("submission_type", "signal");
    if (!kind.equal(nb::str("signal")) && !kind.equal(nb::str("strategy")))
        bp::raise(bp::ValueError(), "submission_type must be 'signal' or 'strategy'");
    return kind;
}

// Here kind is the table's role, such as "retry" or "queue"; whether the submission is a signal or
// a strategy comes from the payload.
nb::object payload_submission_table(nb::handle payload, nb::handle kind) {
    return bp::module_attr("brindlecap.search_tracking", "_submission_table")(
        payload_submission_type(payload), kind);
}

nb::object payload_submission_pool_column(nb::handle payload) {
    return bp::module_attr("brindlecap.search_tracking",
                           "_submission_pool_column")(payload_submission_type(payload));
}

// Returns the submission's own pool and the strategy's signal pool, the second None for anything
// but a strategy. Values in the payload win over the evaluation row, and an empty string counts as
// absent.
nb::object resolve_submission_pool_ids(nb::handle conn, nb::handle payload) {
    nb::object kind = payload.attr("get")("submission_type");
    nb::object eval_id = payload.attr("get")("eval_id");
    if (kind.equal(nb::str("strategy"))) {
        nb::object row = conn.attr("execute")(
                                 "SELECT strategy_pool_id, strategy_signal_pool FROM "
                                 "strategy_evaluations WHERE eval_id=?",
                                 nb::make_tuple(eval_id))
                             .attr("fetchone")();
        nb::object own = payload.attr("get")("strategy_pool_id");
        // With no evaluation row and nothing in the payload, the own pool stays None and is
        // returned so; only the signal pool below is required.
        if (!truthy(own)) own = row.is_none() ? nb::none() : nb::object(row[0]);
        nb::object signal_pool = payload.attr("get")("strategy_signal_pool");
        if (!truthy(signal_pool)) signal_pool = row.is_none() ? nb::none() : nb::object(row[1]);
        if (!truthy(signal_pool))
            bp::raise(bp::ValueError(), "strategy_signal_pool must be a non-empty string");
        return nb::make_tuple(own, signal_pool);
    }
    nb::object row = conn.attr("execute")(
                             "SELECT signal_pool_id FROM signal_evaluations WHERE "
                             "eval_id=?",
                             nb::make_tuple(eval_id))
                         .attr("fetchone")();
    // Tried in order: the pool name, the pool id, then the id stored with the evaluation.
    nb::object own = payload.attr("get")("signal_pool_name");
    if (!truthy(own)) own = payload.attr("get")("signal_pool_id");
    if (!truthy(own)) own = row.is_none() ? nb::none() : nb::object(row[0]);
    return nb::make_tuple(own, nb::none());
}

}  // namespace

// The names registered here are the ones retry.cpp reads through glob at call time, so renaming
// one breaks those calls only when they run.
void init_storage(nb::module_& m) {
    m.def("_tracker_uses_persistent_store", &tracker_uses_persistent_store,
          nb::arg("tracker").none());
    m.def("_submission_json_safe_value", &json_safe_value, nb::arg("value").none());
    m.def("_serialize_submission_payload", &serialize_submission_payload, nb::arg("payload"));
    m.def("_submission_payload_for_storage", &payload_for_storage, nb::arg("payload"));
    m.def("_load_submission_payload", &load_submission_payload, nb::arg("payload_json").none());
    m.def("_require_payload_typed_keys", &require_payload_typed_keys, nb::arg("payload").none(),
          nb::arg("source_kind"), nb::arg("row_id").none());
    m.def("_payload_submission_type", &payload_submission_type, nb::arg("payload"));
    m.def("_payload_submission_table", &payload_submission_table, nb::arg("payload"),
          nb::arg("kind"));
    m.def("_payload_submission_pool_column", &payload_submission_pool_column, nb::arg("payload"));
    m.def("_resolve_submission_pool_ids", &resolve_submission_pool_ids, nb::arg("conn"),
          nb::arg("payload"));

    nb::object cls = bp::make_exception_class(
        m, "RowSchemaError", PyExc_ValueError,
        "Raised when a stored submission payload lacks the keys every row must carry.");
    // Only source_kind may be passed by position; the rest are keywords, as in the raises of
    // require_payload_typed_keys.
    nb::setattr(cls, "__init__",
                bp::method_in(
                    cls, "__init__", &row_schema_error_init, nb::arg("source_kind").none(),
                    nb::kw_only(), nb::arg("missing").none() = nb::tuple(),
                    nb::arg("row_id").none() = nb::none(), nb::arg("message").none() = nb::none()));
    m.attr("RowSchemaError") = cls;
}

}  // namespace brindlecap::search::queue
