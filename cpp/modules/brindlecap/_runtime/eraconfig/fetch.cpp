// The current era's configuration, fetched from the platform's /eras listing
// with the agent's bearer token and normalised against the synced manifest.
// The token only ever travels to an address that the bearer transport rule
// accepts (HTTPS, or plain HTTP to an explicit loopback host), and never
// follows a redirect to another address.

#include "areas.hpp"

namespace brindlecap::runtime::boot {

namespace {

constexpr double kTimeoutSeconds = 15.0;

nb::object public_era_candidates(nb::handle payload, nb::handle manifest) {
    nb::object eras = get(payload, "eras");
    if (is_list(eras)) return eras;
    nb::object by_market = get(payload, "eras_by_market");
    if (!is_mapping(by_market)) return nb::list();
    nb::object market_id = is_dict(manifest) ? get(manifest, "market_id") : nb::none();
    if (!market_id.is_none()) {
        nb::object direct = get(by_market, market_id);
        if (is_list(direct)) return direct;
        nb::object by_text = get(by_market, text(market_id));
        if (is_list(by_text)) return by_text;
    }
    nb::list all;
    for (nb::handle v : list_of(by_market.attr("values")()))
        if (is_list(v)) all.attr("extend")(v);
    return all;
}

nb::object fetch_current_epochspec(nb::handle server_url, nb::handle get_token,
                                   nb::handle era_number, nb::handle manifest) {
    if (!bp::truthy(server_url) || !PyCallable_Check(get_token.ptr())) return nb::none();
    // Checked before the token is even asked for.
    bp::call("brindlecap._channelshield.validate_bearer_transport_url", text(server_url));
    nb::object token;
    try {
        token = nb::borrow(get_token)();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object cause = nb::borrow(e.value());
        raise_from(not_ready_error(), cause);
    }
    if (!bp::truthy(token)) return nb::none();
    nb::object url = text(server_url).attr("rstrip")("/").attr("__add__")("/eras");
    // The platform layers' one exchange: the token is checked against the
    // transport rule per request, a redirect comes back as its status, the
    // body is bounded, and the whole request has a total deadline.
    nb::object payload;
    try {
        nb::object answer =
            bp::call("brindlecap._platform_http.request", "GET", url,
                     nb::arg("token") = text(token), nb::arg("timeout") = kTimeoutSeconds);
        if (!eq(answer.attr("status"), nb::int_(200))) return nb::none();
        payload = answer.attr("json")();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError)) return nb::none();
        throw;
    }
    if (!is_mapping(payload)) return nb::none();
    nb::object wanted = to_int(era_number);
    for (nb::handle entry : g("_public_era_candidates")(payload, manifest)) {
        if (!is_mapping(entry)) continue;
        nb::object number = get(entry, "era_number");
        if (!bp::truthy(number)) number = get(entry, "era_id");
        nb::object candidate = try_int(number);
        if (!candidate.is_valid()) continue;
        if (eq(candidate, wanted)) return bp::dict_copy(entry);
    }
    return nb::none();
}

nb::object load_epochspec(nb::handle data_dir, nb::handle era_number, nb::handle vocabulary,
                          nb::handle server_url, nb::handle get_token) {
    nb::object manifest = g("_read_manifest_payload_with_signals_index")(data_dir);
    nb::object era = to_int(era_number);
    nb::object entry =
        g("_fetch_current_epochspec")(server_url, get_token, era, nb::arg("manifest") = manifest);
    if (entry.is_none()) not_ready_bare();
    return g("_normalize_epochspec")(entry, vocabulary, nb::arg("manifest") = manifest);
}

}  // namespace

void init_epochspec_fetch(nb::module_& m) {
    m.def("_load_epochspec", &load_epochspec, nb::arg("data_dir"), nb::arg("era_number").none(),
          nb::arg("vocabulary").none(), nb::kw_only(), nb::arg("server_url").none() = nb::none(),
          nb::arg("get_token").none() = nb::none());
    m.def("_fetch_current_epochspec", &fetch_current_epochspec, nb::arg("server_url").none(),
          nb::arg("get_token").none(), nb::arg("era_number").none(), nb::kw_only(),
          nb::arg("manifest").none());
    m.def("_public_era_candidates", &public_era_candidates, nb::arg("payload"),
          nb::arg("manifest").none());
}

}  // namespace brindlecap::runtime::boot
