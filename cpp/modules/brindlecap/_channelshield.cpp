// The transport rule for bearer tokens: a token travels only over HTTPS, or
// over cleartext HTTP to the local machine (a development server). There is
// no switch and no list of extra hosts: production and tests share the rule.

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

constexpr const char* kSurface = "Authentication and HTTP transport";

void log_event(const char* event, nb::handle metadata) {
    nb::object log = bp::module_attr("brindlecap.logging_style", "log_library_surface_event");
    log(kSurface, event, nb::arg("sub_service") = "auth", nb::arg("component") = "transport",
        nb::arg("metadata") = metadata);
}

void log_success(nb::handle metadata) {
    nb::object style = bp::import("brindlecap.logging_style");
    style.attr("log_library_surface_success")(kSurface, nb::arg("sub_service") = "auth",
                                              nb::arg("component") = "transport",
                                              nb::arg("metadata") = metadata);
}

using brindlecap::py::truthy;

bool is_loopback_host(nb::handle hostname) {
    if (hostname.is_none() || !truthy(hostname)) return false;
    nb::object host = hostname.attr("lower")();
    if (host.equal(nb::str("localhost"))) return true;

    nb::object address;
    try {
        address = bp::call_cached("ipaddress.ip_address", host);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    // 127.0.0.0/8, or ::1 itself. Decided here rather than by `is_loopback`,
    // so that an IPv6 form mapping an IPv4 loopback address never counts,
    // whatever the interpreter's version thinks of it.
    long version = nb::cast<long>(address.attr("version"));
    if (version == 4) {
        nb::bytes packed = nb::borrow<nb::bytes>(address.attr("packed"));
        return static_cast<unsigned char>(packed.c_str()[0]) == 127;
    }
    return nb::int_(address).equal(nb::int_(1));
}

nb::object validate_bearer_transport_url(nb::handle url) {
    // Asked before every request that carries a token: the parser and the
    // address reader come from the import cache, not from an import search
    // (which tries the dotted name as a module first) on every call.
    nb::object parsed = bp::call_cached("urllib.parse.urlparse", url);
    nb::object scheme = parsed.attr("scheme");
    nb::object hostname = parsed.attr("hostname");

    if (scheme.equal(nb::str("https"))) {
        nb::dict metadata;
        metadata["scheme"] = scheme;
        log_success(metadata);
        return nb::borrow(url);
    }
    if (scheme.equal(nb::str("http"))) {
        nb::object host = truthy(hostname) ? nb::object(hostname.attr("lower")()) : nb::none();
        if (is_loopback_host(host)) {
            nb::dict metadata;
            metadata["scheme"] = scheme;
            metadata["host"] = host;
            log_success(metadata);
            return nb::borrow(url);
        }
    }

    // Only the scheme and the host name are ever reported: user information
    // and the rest of the URL stay out of events and messages.
    nb::object reported = truthy(hostname) ? hostname : nb::object(nb::str("(none)"));
    nb::dict metadata;
    metadata["scheme"] = truthy(scheme) ? scheme : nb::object(nb::str("none"));
    metadata["host"] = reported;
    log_event("error", metadata);
    bp::raise(
        bp::ValueError(),
        bp::Message()
            .lit("bearer tokens require HTTPS except explicit loopback transports; got scheme=")
            .repr(scheme)
            .lit(" host=")
            .repr(reported));
}

}  // namespace

BRINDLECAP_MODULE(_channelshield, m) {
    m.doc() = "Transport rule for bearer tokens: HTTPS, or cleartext HTTP to a loopback host.";
    m.def("validate_bearer_transport_url", &validate_bearer_transport_url, nb::arg("url").none(),
          "Refuse bearer-token transport over cleartext non-local HTTP.");
    m.def("_is_loopback_host", &is_loopback_host, nb::arg("hostname").none());
}
