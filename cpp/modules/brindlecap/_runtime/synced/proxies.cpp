// The authentication and era-thread proxies handed to the runtime's
// consumers, and the one check of the wallet secret.

#include "synced.hpp"

namespace brindlecap::runtime {

// A callable get_wallet_secret decides alone: if it returns a wrong value, the wallet_secret
// attribute is not tried. The attribute is read only when there is no callable getter.
nb::object runtime_wallet_secret_from_auth(nb::handle auth) {
    nb::object getter = auth.is_none() ? nb::none() : attr_or_none(auth, "get_wallet_secret");
    nb::object secret = nb::none();
    if (is_callable(getter))
        secret = getter();
    else if (!auth.is_none())
        secret = attr_or_none(auth, "wallet_secret");
    // Accepts bytes and its subclasses; a bytearray of 32 bytes is refused, as is the None left by
    // a missing auth.
    if (PyBytes_Check(secret.ptr()) && PyBytes_GET_SIZE(secret.ptr()) == 32) return secret;
    // The message never carries the value or its length.
    raise_not_ready("wallet_secret must be 32 bytes before vault backtest");
}

namespace {

void auth_init(nb::handle self, nb::handle auth) { self.attr("_auth") = auth; }
nb::object auth_get_token(nb::handle self) { return self.attr("_auth").attr("get_token")(); }
nb::object auth_get_wallet_secret(nb::handle self) {
    nb::object auth = self.attr("_auth");
    // Returns what the auth object holds without checking type or length; that check belongs to
    // runtime_wallet_secret_from_auth.
    if (nb::hasattr(auth, "get_wallet_secret")) return auth.attr("get_wallet_secret")();
    return auth.attr("wallet_secret");
}
nb::object auth_getattr(nb::handle self, nb::handle name) {
    // Python calls __getattr__ only after normal lookup fails. Reading _auth from the instance
    // dict keeps a proxy whose __init__ has not run from calling __getattr__ again without end:
    // _auth then reads as None, and the name is looked up on None. A failed lookup returns a null
    // object with the Python error left pending.
    return attr_or_pending(own_attr(self, "_auth"), name);
}

void era_init(nb::handle self, nb::handle sync_manager) {
    self.attr("_sync_manager") = sync_manager;
}
nb::object era_current(nb::handle self) {
    nb::object sync = self.attr("_sync_manager");
    nb::object thread = attr_or_none(sync, "_era_thread");
    nb::object known = thread.is_none() ? nb::none() : attr_or_none(thread, "_last_known_era_id");
    // Only None counts as unknown, so an era of 0 is returned. The manifest is asked for only when
    // the thread has no answer.
    if (!known.is_none()) return known;
    // era_number is read as an attribute, not a dict key; a None manifest gives None here and ends
    // in not-ready.
    nb::object number = attr_or_none(sync.attr("get_manifest")(), "era_number");
    if (!number.is_none()) return number;
    raise_not_ready();
}

}  // namespace

void init_synced_proxies(nb::module_& m) {
    m.def("_runtime_wallet_secret_from_auth", &runtime_wallet_secret_from_auth,
          nb::arg("auth").none());
    {
        const char* q = "_AuthProxy";
        nb::handle scope = bp::scope_named(m, q);
        nb::dict ns;
        ns["__init__"] = bp::method_in(scope, "__init__", &auth_init, nb::arg("auth").none());
        ns["get_token"] = bp::method_in(scope, "get_token", &auth_get_token);
        ns["get_wallet_secret"] =
            bp::method_in(scope, "get_wallet_secret", &auth_get_wallet_secret);
        // The property wraps the same function as the method, so both spellings give the same
        // answer.
        ns["wallet_secret"] =
            bp::builtin("property")(bp::method_in(scope, "wallet_secret", &auth_get_wallet_secret));
        ns["__getattr__"] = bp::method_in(scope, "__getattr__", &auth_getattr, nb::arg("name"));
        m.attr(q) = bp::make_class(m, q, nb::tuple(), ns,
                                   "Expose AuthManager methods plus the wallet_secret attr search "
                                   "expects.");
    }
    {
        const char* q = "_EraThreadProxy";
        nb::handle scope = bp::scope_named(m, q);
        nb::dict ns;
        ns["__init__"] =
            bp::method_in(scope, "__init__", &era_init, nb::arg("sync_manager").none());
        ns["get_current_era_number"] = bp::method_in(scope, "get_current_era_number", &era_current);
        m.attr(q) = bp::make_class(m, q, nb::tuple(), ns,
                                   "Stable current-era accessor backed by SyncManager state.");
    }
}

}  // namespace brindlecap::runtime
