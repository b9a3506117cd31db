// Binding a signal-service client for one exchange: the configured server,
// the agent's current token (read afresh every time), and the pause taken
// after a failure.

#include "submission.hpp"

namespace brindlecap::search::submission {

namespace {

// The onboarding module, or None when it is not installed at all (a missing
// module that it imports itself is a real failure and propagates).
nb::object joinflow_or_none() {
    try {
        return bp::module_attr("importlib", "import_module")("brindlecap.joinflow");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object exc = bp::caught_value(e);
        nb::object name = nb::getattr(exc, "name", nb::none());
        if (name.equal(nb::str("brindlecap.joinflow"))) return nb::none();
        throw;
    }
}

nb::object module_name_or_none(const char* name) {
    nb::object module = queue::module_ref().get().attr("__dict__");
    return module.attr("get")(name);
}

nb::object resolve_signal_service_url() {
    nb::object joinflow = joinflow_or_none();
    if (joinflow.is_none()) return nb::none();
    nb::object config = nb::getattr(joinflow, "_config", nb::dict());
    nb::object url = config.attr("get")("server_url");
    if (!nb::isinstance<nb::str>(url)) return nb::none();
    if (truthy(url.attr("endswith")(".invalid"))) return nb::none();
    if (!truthy(url)) return nb::none();
    return url;
}

nb::object submission_auth_obj() {
    nb::object runtime = module_name_or_none("_library_runtime");
    if (!runtime.is_none()) {
        nb::object proxy = nb::getattr(runtime, "auth_proxy", nb::none());
        if (!proxy.is_none()) return proxy;
    }
    nb::object auth = module_name_or_none("_auth");
    if (!auth.is_none()) return auth;
    nb::object joinflow = joinflow_or_none();
    if (joinflow.is_none()) return nb::none();
    return nb::getattr(joinflow, "_auth_manager", nb::none());
}

nb::object get_submission_token() {
    nb::object auth_error = bp::module_attr("brindlecap.auth", "AuthError");
    nb::object message = glob("_NOT_AUTHENTICATED_MESSAGE");
    nb::object auth = glob("_submission_auth_obj")();
    if (auth.is_none()) bp::raise(auth_error, message);
    nb::object token;
    try {
        token = auth.attr("get_token")();
    } catch (nb::python_error& e) {
        if (!e.matches(auth_error)) throw;
        nb::object exc = bp::caught_value(e);
        nb::object reason = nb::getattr(exc, "reason", nb::str(""));
        if (!reason.equal(nb::str("not_authenticated"))) throw;
        bp::raise_from(auth_error, message, exc);
    }
    if (!truthy(token)) bp::raise(auth_error, message);
    return token;
}

nb::object build_signal_service_client(nb::handle timeout) {
    nb::object client_class = bp::module_attr("brindlecap.submit", "SignalServiceClient");
    nb::object url = glob("_resolve_signal_service_url")();
    if (!truthy(url)) bp::raise(PyExc_ConnectionError, "No submission server configured");
    nb::object token = glob("_get_submission_token")();
    return client_class(url, token, nb::arg("timeout") = timeout);
}

void submission_backoff_sleep(nb::handle seconds) {
    double wanted = nb::cast<double>(bp::builtin("float")(seconds));
    double cap = nb::cast<double>(bp::builtin("float")(glob("SUBMISSION_POLL_INTERVAL")));
    bp::call("time.sleep", wanted < cap ? wanted : cap);
}

}  // namespace

void init_client(nb::module_& m) {
    m.def("_resolve_signal_service_url", &resolve_signal_service_url);
    m.def("_submission_auth_obj", &submission_auth_obj);
    m.def("_get_submission_token", &get_submission_token);
    m.def("_build_signal_service_client", &build_signal_service_client,
          nb::arg("timeout").none() = 30.0);
    m.def("_submission_backoff_sleep", &submission_backoff_sleep, nb::arg("seconds").none());
    // The builder as the module made it: a send made through it asks for
    // the agent's token before the request (see the send's attempt).
    m.attr("_BUILT_IN_CLIENT_BUILDER") = m.attr("_build_signal_service_client");
}

}  // namespace brindlecap::search::submission
