// brindlecap.joinflow: the onboarding helpers for keys and invite codes, and
// the choice of the active named universe from the platform's era endpoint.

#include "common.hpp"

namespace brindlecap::joinflow {

namespace {

// Chooses the named universe the agent works in and prepares keys and invite codes ahead of login.
// A usable name in the settings wins. Otherwise the era table is downloaded with the agent's
// token, one era of the configured market is picked, and the names found in it are gathered in
// order of priority. Names from the settings and from the server pass through the same filter, and
// the chosen one is written to the settings, where the runtime bootstrap reads it. Failures of the
// download or the table lookup end as a RuntimeError raised by the helper below.
[[noreturn]] void bootstrap_error(nb::handle message, nb::handle cause = nb::handle()) {
    if (cause.is_valid()) raise_from(PyExc_RuntimeError, message, cause);
    raise(PyExc_RuntimeError, message);
}

// Serves the texts that carry a value, such as an HTTP status or a market id; no cause is
// attached.
[[noreturn]] void bootstrap_error(const Message& message) { bootstrap_error(message.build()); }

}  // namespace

// Gives the stripped text of a usable name and None for anything else, so callers test only for
// None. The name later becomes one folder under "features" in the data directory, so it must stay
// a single path component. For example, " top " gives "top" and "a/b" gives None.
nb::object safe_named_universe(nb::handle value) {
    if (value.is_none()) return nb::none();
    nb::object text = str_of(value).attr("strip")();
    // Text made only of blanks is empty after the strip. The two dot names would stand for the
    // parent folder's own entry or the one above it once joined into a path.
    if (nb::len(text) == 0 || text.equal(nb::str(".")) || text.equal(nb::str(".."))) {
        return nb::none();
    }
    // The explicit length 1 matters for the NUL: without it the C string would end at once and
    // become an empty text, which every string contains, so every name would be refused.
    if (text.attr("__contains__")("/").is(Py_True) || text.attr("__contains__")("\\").is(Py_True) ||
        text.attr("__contains__")(nb::str("\0", 1)).is(Py_True)) {
        return nb::none();
    }
    // The limit counts UTF-8 bytes, not characters: "é" counts as 2. With "surrogatepass" a lone
    // surrogate is counted instead of raising an encoding error. A name of exactly the limit
    // passes.
    if (nb::len(text.attr("encode")("utf-8", "surrogatepass")) > kMaxNamedUniverseBytes) {
        return nb::none();
    }
    return text;
}

// Changes the caller's list in place and keeps the order of first appearance, which decides the
// choice later. Duplicates are compared after stripping, so "a " adds nothing when "a" is there.
static void append_unique(nb::handle candidates, nb::handle value) {
    nb::object safe = safe_named_universe(value);
    if (!safe.is_none() && !candidates.attr("__contains__")(safe).is(Py_True)) {
        candidates.attr("append")(safe);
    }
}

// A list is taken element by element, any other value as one name. The
// elements are walked in a copy: their text forms may run code that changes
// the caller's list.
static void append_allowed(nb::handle candidates, nb::handle values) {
    if (nb::isinstance<nb::list>(values)) {
        for (nb::handle v : call_cached("builtins.tuple", values)) append_unique(candidates, v);
    } else {
        append_unique(candidates, values);
    }
}

// The order of the sources is their priority: the era's own name, its allowed names, those of its
// signal pools, then its universes. An era with the name "b" and the allowed names "a" and "b"
// gives "b", "a". An era that is no dictionary gives an empty list, which the caller reports.
static nb::list era_candidates(nb::handle era) {
    nb::list out;
    if (!PyDict_Check(era.ptr())) return out;
    // A missing key yields None, which the filter drops, so neither this line nor the next needs a
    // test for presence.
    append_unique(out, era.attr("get")("named_universe"));
    append_allowed(out, era.attr("get")("allowed_named_universes"));
    nb::object pools = era.attr("get")("signal_pools");
    if (nb::isinstance<nb::list>(pools)) {
        for (nb::handle pool : pools) {
            if (PyDict_Check(pool.ptr())) {
                append_allowed(out, pool.attr("get")("allowed_named_universes"));
            }
        }
    }
    // Accepts a list of dictionaries or bare names, or a dictionary whose keys are the names. A
    // missing entry is None and matches neither branch.
    nb::object universes = era.attr("get")("universes");
    if (nb::isinstance<nb::list>(universes)) {
        for (nb::handle u : universes) {
            if (PyDict_Check(u.ptr())) {
                nb::object chosen;
                // The first truthy value decides, even if the filter then refuses it: with "a/b"
                // under "named_universe" and "c" under "id", nothing is added. An "id" of 0 is
                // falsy, so "name" is tried next.
                for (const char* key : {"named_universe", "id", "name"}) {
                    nb::object v = u.attr("get")(key);
                    if (truthy(v)) {
                        chosen = v;
                        break;
                    }
                }
                // Gives append_unique a real object when all three values were falsy; a null
                // handle must not reach it. None is dropped there.
                if (!chosen.is_valid()) chosen = u.attr("get")("name");
                append_unique(out, chosen);
            } else {
                append_unique(out, u);
            }
        }
    } else if (PyDict_Check(universes.ptr())) {
        // Sorting the keys makes the order, and so the first candidate, independent of how the
        // server ordered the dictionary.
        for (nb::handle k : call_cached("builtins.sorted", universes)) append_unique(out, k);
    }
    return out;
}

// Stops at the first usable name instead of gathering them all. A list of "." and "x" gives "x"; a
// list without a usable name gives None.
static nb::object first_from(nb::handle values) {
    if (nb::isinstance<nb::list>(values)) {
        for (nb::handle v : values) {
            nb::object safe = safe_named_universe(v);
            if (!safe.is_none()) return safe;
        }
        return nb::none();
    }
    return safe_named_universe(values);
}

// Looks in the signal pools first, then at the allowed names of the epochspec itself, and at its
// own name last. That differs from era_candidates, where the own name leads. The local bootstrap
// uses this when no universe is configured.
static nb::object first_allowed_from_epochspec(nb::handle spec) {
    if (!PyDict_Check(spec.ptr())) return nb::none();
    nb::object pools = spec.attr("get")("signal_pools");
    if (nb::isinstance<nb::list>(pools)) {
        for (nb::handle pool : pools) {
            if (!PyDict_Check(pool.ptr())) continue;
            nb::object found = first_from(pool.attr("get")("allowed_named_universes"));
            if (!found.is_none()) return found;
        }
    }
    nb::object own = first_from(spec.attr("get")("allowed_named_universes"));
    if (!own.is_none()) return own;
    return safe_named_universe(spec.attr("get")("named_universe"));
}

// The type test comes first, so a None status gives false instead of failing in the comparison.
// Both ends are included: 299 passes, 300 does not.
static bool in_success_range(nb::handle status) {
    return PyLong_Check(status.ptr()) && status >= nb::int_(200) && status <= nb::int_(299);
}

// The error the standard URL opener raises for an answer outside the success
// range, made from the answer itself (headers and body kept), so that a
// caller reads the status from the cause as it would there.
static nb::object http_status_error(nb::handle url, nb::handle answer) {
    nb::object status = answer.attr("status");
    nb::object reason = resolve("http.client.responses").attr("get")(status, "");
    nb::object headers = call("http.client.HTTPMessage");
    nb::object items = call_cached("builtins.list", answer.attr("headers").attr("items")());
    // Item assignment on an HTTPMessage adds a header and does not replace one of the same name,
    // so repeated headers are all kept.
    for (nb::handle item : items) headers.attr("__setitem__")(item[0], item[1]);
    // HTTPError takes its body as a file object; the wrapper lets a caller read it from the error.
    nb::object body = call("io.BytesIO", answer.attr("body"));
    return call("urllib.error.HTTPError", url, status, reason, headers, body);
}

// GET /eras through the platform's HTTP exchange: the transport rule is
// judged on the exact URL at the moment the token is sent, and a redirect is
// an answer like any other (never followed), so the bearer token can never
// travel to an origin the agent did not configure.
static nb::object fetch_eras_payload(nb::handle am) {
    nb::object token = am.attr("get_token")();
    // A missing or empty token ends here, before a request is made.
    if (token.is_none() || !truthy(token)) {
        bootstrap_error(
            nb::str("Registration bootstrap could not fetch /eras without an auth token."));
    }
    // Trailing slashes are removed so that the joined address has exactly one before "eras",
    // whether or not the setting ends in a slash.
    nb::object base = str_of(config()["server_url"]).attr("rstrip")("/");
    nb::object url = base + nb::str("/eras");
    nb::object answer;
    try {
        answer = call("brindlecap._platform_http.request", "GET", url,
                      nb::arg("token") = str_of(token), nb::arg("timeout") = 15.0);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        bootstrap_error(nb::str("Registration bootstrap failed to fetch /eras."), caught_value(e));
    }
    nb::object status = answer.attr("status");
    if (!in_success_range(status)) {
        bootstrap_error(nb::str("Registration bootstrap failed to fetch /eras."),
                        http_status_error(url, answer));
    }
    // Other success codes, such as 204, fail too. They carry the number in the text and have no
    // HTTPError as cause.
    if (!status.equal(nb::int_(200))) {
        bootstrap_error(Message() << "Registration bootstrap failed to fetch /eras: HTTP " << status
                                  << ".");
    }
    nb::object payload;
    try {
        // Decoding and parsing share one try block, so a body that is not UTF-8 is reported as
        // invalid JSON as well.
        payload = call_cached("json.loads", answer.attr("body").attr("decode")("utf-8"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        bootstrap_error(nb::str("Registration bootstrap received invalid /eras JSON."),
                        caught_value(e));
    }
    // Valid JSON may also be a list or a number; the caller needs a dictionary to look up its
    // keys.
    if (!PyDict_Check(payload.ptr())) {
        bootstrap_error(nb::str("Registration bootstrap received invalid /eras payload."));
    }
    return payload;
}

static nb::object resolve_active_named_universe(nb::handle am) {
    nb::dict cfg = config();
    // A setting that the filter refuses counts as unset and leads to the download.
    nb::object configured = safe_named_universe(cfg.attr("get")("named_universe"));
    if (!configured.is_none()) {
        cfg["named_universe"] = configured;
        return configured;
    }
    nb::object payload = fetch_eras_payload(am);
    nb::object table = payload.attr("get")("eras_by_market");
    // The second key is tried when the first is missing or empty. If that is no dictionary either,
    // the error names only the first.
    if (!truthy(table)) table = payload.attr("get")("market_era_groups");
    if (!PyDict_Check(table.ptr())) {
        bootstrap_error(nb::str("Registration bootstrap /eras payload is missing eras_by_market."));
    }
    // JSON object keys are text, so the id is made an integer and then text again: both 1 and "1"
    // look up "1".
    nb::object market_id = call_cached("builtins.int", cfg["market_id"]);
    nb::object eras = table.attr("get")(str_of(market_id));
    if (!nb::isinstance<nb::list>(eras) || nb::len(eras) == 0) {
        bootstrap_error(
            Message() << "Registration bootstrap found no eras for market_id=" << market_id << ".");
    }
    nb::object selected;
    // The first era whose state reads "active" in any letter case is taken. A missing state
    // becomes the text "None" and does not match.
    for (nb::handle era : eras) {
        if (PyDict_Check(era.ptr()) &&
            str_of(era.attr("get")("state")).attr("lower")().equal(nb::str("active"))) {
            selected = nb::borrow(era);
            break;
        }
    }
    // Without an active era the first in the list is used, whatever its state. If it is no
    // dictionary, it yields no candidates and the next check raises.
    if (!selected.is_valid()) selected = eras[0];
    nb::list candidates = era_candidates(selected);
    if (nb::len(candidates) == 0) {
        bootstrap_error(nb::str(
            "Registration bootstrap expected at least one active named universe from /eras."));
    }
    cfg["named_universes"] = nb::list(candidates);
    cfg["named_universe"] = candidates[0];
    return candidates[0];
}

// Both spellings of the prefix are returned unchanged, so "0Xab" stays as it is and "ab" becomes
// "0xab".
static nb::object normalize_key(nb::handle raw) {
    nb::object prefix = nb::borrow(raw)[nb::slice((Py_ssize_t)0, (Py_ssize_t)2, (Py_ssize_t)1)];
    if (prefix.equal(nb::str("0x")) || prefix.equal(nb::str("0X"))) return nb::borrow(raw);
    return nb::str("0x") + nb::borrow(raw);
}

// Only None turns to the environment variable; an empty argument is passed on as given. A None
// from the normalizer means there is no code, and that raises ValueError.
static nb::object resolve_invite_code(nb::handle invite_code) {
    nb::object code = nb::borrow(invite_code);
    if (code.is_none()) code = call_cached("os.environ.get", "BRINDLECAP_INVITE_CODE");
    nb::object canonical = call("brindlecap.auth._normalize_invite_code", code);
    if (canonical.is_none()) {
        raise(PyExc_ValueError,
              "Invite code required. Call register(invite_code=...) or set "
              "BRINDLECAP_INVITE_CODE.");
    }
    return canonical;
}

static nb::object find_heartbeat(nb::handle working_dir) {
    nb::object dir = working_dir.is_none() ? call_cached("os.getcwd") : nb::borrow(working_dir);
    nb::object current = call_cached("os.path.abspath", dir);
    // Four rounds cover the start folder and three parents: from /a/b/c/d/e the folders e, d, c
    // and b are searched, but not a.
    for (int i = 0; i < 4; ++i) {
        nb::object candidate = path_join(current, nb::str("HEARTBEAT.md"));
        if (nb::cast<bool>(call_cached("os.path.isfile", candidate))) return candidate;
        nb::object parent = call_cached("os.path.dirname", current);
        // The parent of the root is the root itself, so the walk ends there early.
        if (parent.equal(current)) break;
        current = parent;
    }
    return nb::none();
}

// The number after the parameter names is how many are required, and the tuple holds the defaults
// of the rest. The runtime hand-off reaches two of these functions by name through global(), so a
// rename here must be made there too.
void bind_support(nb::module_& m) {
    nb::tuple none1 = nb::make_tuple(nb::none());
    def(
        m, "_find_heartbeat", {"working_dir"}, 0, none1,
        [](Bound& a) { return find_heartbeat(a[0]); },
        "_find_heartbeat(working_dir=None)\n\nSearch for HEARTBEAT.md in cwd + up to 3 parent "
        "directories.");
    def(
        m, "_normalize_key", {"raw_key"}, 1, nb::tuple(),
        [](Bound& a) { return normalize_key(a[0]); },
        "_normalize_key(raw_key)\n\nEnsure private key has 0x prefix for AuthManager.");
    def(
        m, "_resolve_invite_code", {"invite_code"}, 1, nb::tuple(),
        [](Bound& a) { return resolve_invite_code(a[0]); },
        "_resolve_invite_code(invite_code)\n\nReturn canonical invite code from argument/env or "
        "raise before AuthManager creation.");
    def(
        m, "_resolve_optional_invite_code", {"invite_code"}, 1, nb::tuple(),
        [](Bound& a) {
            // None stays None and the environment is not consulted, unlike in
            // _resolve_invite_code.
            return a[0].is_none() ? nb::none()
                                  : call("brindlecap.auth._normalize_invite_code", a[0]);
        },
        "_resolve_optional_invite_code(invite_code)\n\nReturn canonical explicit invite code "
        "for existing-wallet re-auth, or None.");
    def(
        m, "_safe_named_universe", {"value"}, 1, nb::tuple(),
        [](Bound& a) { return safe_named_universe(a[0]); }, "_safe_named_universe(value)");
    def(
        m, "_fetch_eras_payload", {"am"}, 1, nb::tuple(),
        [](Bound& a) { return fetch_eras_payload(a[0]); }, "_fetch_eras_payload(am)");
    def(
        m, "_append_unique_named_universe", {"candidates", "value"}, 2, nb::tuple(),
        [](Bound& a) {
            append_unique(a[0], a[1]);
            return nb::none();
        },
        "_append_unique_named_universe(candidates, value)");
    def(
        m, "_append_allowed_named_universes", {"candidates", "values"}, 2, nb::tuple(),
        [](Bound& a) {
            append_allowed(a[0], a[1]);
            return nb::none();
        },
        "_append_allowed_named_universes(candidates, values)");
    def(
        m, "_active_era_named_universe_candidates", {"era"}, 1, nb::tuple(),
        [](Bound& a) { return nb::object(era_candidates(a[0])); },
        "_active_era_named_universe_candidates(era)");
    def(
        m, "_first_allowed_named_universe_from_epochspec", {"epochspec"}, 1, nb::tuple(),
        [](Bound& a) { return first_allowed_from_epochspec(a[0]); },
        "_first_allowed_named_universe_from_epochspec(epochspec)");
    def(
        m, "_resolve_active_named_universe", {"am"}, 1, nb::tuple(),
        [](Bound& a) { return resolve_active_named_universe(a[0]); },
        "_resolve_active_named_universe(am)");
}

}  // namespace brindlecap::joinflow
