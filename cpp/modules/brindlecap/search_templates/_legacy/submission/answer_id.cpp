// The rule of the id a platform's answer gives an accepted submission, whole:
// what the send pipeline calls an answer without an id (missing, empty, not
// JSON at all), which ids the search keeps and in what form, which it
// refuses and the words that say why.

#include <algorithm>

#include "brindlecap/py/capi.hpp"
#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

// A platform names an accepted submission as it likes ("sig-000042",
// "signals/000042", "urn:uuid:…", a number): the search keeps any text that
// can be stored and sent back in a poll's path, and a number as its decimal
// text. Refused is only what is no id at all or cannot be kept: no text and
// no integer, an empty text, a lone surrogate (it cannot be encoded), a NUL
// (the store's and the file system's texts end there), a text past any
// sensible length, or the form of the agent's own ids of local rejections
// (a row under it could not be told from one of the agent's own).
constexpr Py_ssize_t kMostIdChars = 4096;
constexpr Py_ssize_t kShownIdChars = 40;
constexpr const char* kLocalIdPrefix = "local-rejected-";

// The text as an error line shows it: its first characters written as Python
// writes a text (a lone surrogate or a control character escaped, so the
// line can be encoded), "..." after a cut.
nb::object shown_id(PyObject* text, Py_ssize_t length) {
    nb::object part = nb::steal(PyUnicode_Substring(text, 0, std::min(length, kShownIdChars)));
    if (!part.is_valid()) throw nb::python_error();
    nb::object shown = nb::steal(PyObject_Repr(part.ptr()));
    if (!shown.is_valid()) throw nb::python_error();
    if (length > kShownIdChars) shown = shown + nb::str("...");
    return shown;
}

// The text of an integer id, or an invalid object (and `fault`) when its
// decimal text would pass the longest id. Its length is judged from its
// bits before any text is made: a conversion of a huge integer is costly,
// and past the interpreter's own limit it fails.
nb::object int_id_text(PyObject* v, bp::Message& fault) {
    // 3.33 decimal digits for every 10 bits, at most.
    size_t bits = brindlecap::py::capi::long_bits(v);
    if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) throw nb::python_error();
    nb::object text;
    if (bits / 10 * 3 <= static_cast<size_t>(kMostIdChars)) {
        // The decimal digits of the integer itself, whatever its class says.
        text = nb::steal(PyNumber_ToBase(v, 10));
        if (!text.is_valid()) throw nb::python_error();
        if (PyUnicode_GET_LENGTH(text.ptr()) <= kMostIdChars) return text;
    }
    fault << "is an int of more than " << static_cast<long long>(kMostIdChars) << " digits";
    return nb::object();
}

}  // namespace

nb::object kept_submission_id(nb::handle value, nb::object& fault) {
    PyObject* v = value.ptr();
    bp::Message m;
    fault = nb::object();
    if (v == Py_None) {
        fault = nb::str("is missing");
        return nb::object();
    }
    nb::object text;
    if (PyLong_Check(v) && !PyBool_Check(v)) {
        text = int_id_text(v, m);
        if (!text.is_valid()) {
            fault = m.build();
            return nb::object();
        }
        return text;
    }
    if (!PyUnicode_Check(v)) {
        m << "is ";
        if (PyBool_Check(v)) {
            m << "a bool (" << (v == Py_True ? "True" : "False") << ")";
        } else if (PyFloat_CheckExact(v)) {
            m << "a float (" << bp::Repr{value} << ")";
        } else {
            m << "a value of type '" << bp::cut_type_name(Py_TYPE(v)) << "'";
        }
        m << ", not text";
        fault = m.build();
        return nb::object();
    }
    // A subclass of text is kept as the plain text it holds; none of its
    // methods run.
    text = nb::steal(PyUnicode_FromObject(v));
    if (!text.is_valid()) throw nb::python_error();
    PyObject* t = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    if (n == 0) {
        fault = nb::str("is empty");
        return nb::object();
    }
    if (n > kMostIdChars) {
        m << "is " << static_cast<long long>(n) << " characters long, more than "
          << static_cast<long long>(kMostIdChars) << ": " << shown_id(t, n);
        fault = m.build();
        return nb::object();
    }
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            m << "holds text that cannot be encoded (a lone surrogate): " << shown_id(t, n);
            fault = m.build();
            return nb::object();
        }
        if (c == 0) {
            m << "holds a NUL character: " << shown_id(t, n);
            fault = m.build();
            return nb::object();
        }
    }
    if (PyUnicode_Tailmatch(t, nb::str(kLocalIdPrefix).ptr(), 0, n, -1) == 1) {
        m << "has the form of the agent's own ids of local rejections: " << shown_id(t, n);
        fault = m.build();
        return nb::object();
    }
    return text;
}

nb::object submission_id_fault(nb::handle value) {
    nb::object fault;
    kept_submission_id(value, fault);
    return fault;
}

namespace {

// The status row of this search's wallet that holds `submission_id`
// already, as (submission type, eval_id), or None: the id is the
// platform's, and another wallet's row of it in a database that agents of
// two platforms share is no other submission of this one's platform. A
// store that cannot be read answers None: the record that follows meets
// the same fault and accounts for it.
nb::object status_row_holding(nb::handle self, nb::handle submission_id) {
    try {
        LockGuard hold(self.attr("_tracker_write_lock"));
        nb::object tracker = self.attr("_tracker");
        nb::object author = tracker.attr("_author_id");
        return tracker.attr("_conn")
            .attr("execute")(
                "SELECT 'signal', eval_id FROM signal_submission_status\n"
                "WHERE submission_id=? AND author_id=?\n"
                "UNION ALL\n"
                "SELECT 'strategy', eval_id FROM strategy_submission_status\n"
                "WHERE submission_id=? AND author_id=?\n"
                "LIMIT 1",
                nb::make_tuple(submission_id, author, submission_id, author))
            .attr("fetchone")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        bp::caught_value(e);
        return nb::none();
    }
}

}  // namespace

// Whether the id of an accepted send can be stored: `kept` is the id as the
// search keeps it (text), `fault` says what is wrong when it cannot be. An id
// whose status row is this very submission's (its type and evaluation) is
// one recorded already.
AnswerId judge_answer_id(nb::handle self, nb::handle payload, nb::handle kind,
                         nb::handle submission_id, nb::object& kept, nb::object& fault) {
    kept = kept_submission_id(submission_id, fault);
    if (!kept.is_valid()) return AnswerId::unusable;
    if (!persistent(self)) return AnswerId::usable;
    nb::object row = status_row_holding(self, kept);
    if (row.is_none()) return AnswerId::usable;
    nb::object kind_held = row[0], eval_held = row[1];
    if (kind_held.equal(kind) &&
        bp::str_of(eval_held).equal(bp::str_of(dict_get(payload, "eval_id"))))
        return AnswerId::recorded;
    bp::Message m;
    m << shown_id(kept.ptr(), PyUnicode_GET_LENGTH(kept.ptr()))
      << " was given to another submission already (" << kind_held << " eval_id " << eval_held
      << ")";
    fault = m.build();
    return AnswerId::unusable;
}

nb::object missing_answer_id_fault(nb::handle result) {
    nb::object submission_id = nb::getattr(result, "submission_id", nb::none());
    // A number 0 is an id like any other; what the id is worth otherwise is
    // judged where it is kept.
    if (PyUnicode_Check(submission_id.ptr()) && PyUnicode_GET_LENGTH(submission_id.ptr()) == 0)
        return nb::str("is empty");
    if (!submission_id.is_none()) return nb::object();
    nb::object body = nb::getattr(result, "body", nb::none());
    // An answer that names its submission only in its Location (a 202's
    // "see there") says so: the agent reads no id from a Location.
    nb::object headers = nb::getattr(result, "headers", nb::none());
    nb::object location =
        PyDict_Check(headers.ptr()) ? headers.attr("get")("location") : nb::none();
    auto with_location = [&](const char* what) -> nb::object {
        if (!PyUnicode_Check(location.ptr()) || PyUnicode_GET_LENGTH(location.ptr()) == 0)
            return nb::str(what);
        bp::Message m;
        m << what << "; it names only a Location, "
          << shown_id(location.ptr(), PyUnicode_GET_LENGTH(location.ptr()))
          << ", which the agent does not read as the submission's id";
        return m.build();
    };
    if (PyDict_Check(body.ptr()))
        return contains(body, "submission_id") ? nb::object(nb::str("is null"))
                                               : with_location("is missing");
    if (body.is_none()) return with_location("is missing: the answer has no body");
    bp::Message m;
    if (!PyUnicode_Check(body.ptr())) {
        m << "is missing: the answer is a JSON " << bp::cut_type_name(Py_TYPE(body.ptr()))
          << ", not an object";
        return m.build();
    }
    m << "is missing: " << not_json_answer(result);
    return m.build();
}

nb::object not_json_answer(nb::handle result) {
    nb::object body = nb::getattr(result, "body", nb::none());
    if (!PyUnicode_Check(body.ptr())) return nb::object();
    bp::Message m;
    m << "the answer is not JSON (HTTP " << nb::getattr(result, "status_code", nb::none());
    nb::object headers = nb::getattr(result, "headers", nb::none());
    nb::object encoding = nb::none(), type = nb::none();
    if (PyDict_Check(headers.ptr())) {
        encoding = headers.attr("get")("content-encoding");
        type = headers.attr("get")("content-type");
    }
    if (truthy(encoding) &&
        !nb::str(encoding).attr("strip")().attr("lower")().equal(nb::str("identity"))) {
        m << ", Content-Encoding " << bp::Repr{encoding} << ", which the agent never asked for)";
        return m.build();
    }
    if (truthy(type)) m << ", Content-Type " << bp::Repr{type};
    m << ": " << shown_id(body.ptr(), PyUnicode_GET_LENGTH(body.ptr())) << ")";
    return m.build();
}

nb::object foreign_refusal(nb::handle result) {
    nb::object body = nb::getattr(result, "body", nb::none());
    if (PyDict_Check(body.ptr())) {
        nb::object error = body.attr("get")("error");
        if (PyUnicode_Check(error.ptr()) && PyUnicode_GET_LENGTH(error.ptr()) > 0)
            return nb::object();
    }
    nb::object text = not_json_answer(result);
    if (text.is_valid()) return text;
    bp::Message m;
    m << "the answer ";
    if (body.is_none())
        m << "has no body";
    else
        m << "is JSON without the platform's error";
    m << " (HTTP " << nb::getattr(result, "status_code", nb::none());
    nb::object headers = nb::getattr(result, "headers", nb::none());
    nb::object type =
        PyDict_Check(headers.ptr()) ? headers.attr("get")("content-type") : nb::none();
    if (truthy(type)) m << ", Content-Type " << bp::Repr{type};
    m << ")";
    return m.build();
}

nb::object other_submission_answer(nb::handle body, nb::handle submission_id) {
    if (!PyDict_Check(body.ptr())) return nb::object();
    nb::object named = body.attr("get")("submission_id");
    if (named.is_none()) return nb::object();
    nb::object fault;
    nb::object kept = kept_submission_id(named, fault);
    bp::Message m;
    if (!kept.is_valid()) {
        m << "names no submission of the agent's: its submission_id " << fault;
        return m.build();
    }
    // The polled id as the search keeps it, or as the caller's own text.
    nb::object unused;
    nb::object polled = kept_submission_id(submission_id, unused);
    if (!polled.is_valid()) polled = bp::str_of(submission_id);
    if (kept.equal(polled)) return nb::object();
    m << "names another submission, " << shown_id(kept.ptr(), PyUnicode_GET_LENGTH(kept.ptr()));
    return m.build();
}

}  // namespace brindlecap::search::submission
